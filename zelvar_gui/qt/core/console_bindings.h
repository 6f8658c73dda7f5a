#pragma once
// What the console's namespace holds for one wallet window: "wallet", "network", "plugins",
// "window", "util", "bitcoin", and one function per command of the command table. Each bound
// member is one line of the tables in console_bindings.cpp; objects are held weakly, so a
// member of a closed wallet fails with "wallet is closed" instead of keeping it alive.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/util.h"
#include "zelvar/commands/commands.h"
#include "zelvar_gui/qt/core/console_engine.h"

namespace zelvar {
class Abstract_Wallet;
class Network;
class Plugins;
} // namespace zelvar

namespace zelvar::qt::core {

// The commands bound as functions, and how one runs (Commands::_run, or a fake in tests).
struct ConsoleCommands {
    std::vector<std::string> names;
    std::function<std::optional<json>(const std::string& name, std::vector<json> args,
                                      const Commands::PasswordGetter& password_getter,
                                      std::map<std::string, json> kwargs)>
        run;
};

// Every entry of the command table, each call run through a `Commands` that `make` builds for
// it (so that the namespace holds no wallet or network); `make` throws when they are gone.
ConsoleCommands command_table_runner(std::function<std::unique_ptr<Commands>()> make);

// The window's operations, each holding the window weakly; an empty one means no window.
struct ConsoleWindowOps {
    std::function<void(const std::string&)> show_message;
    std::function<void()> update_tabs;
};

struct ConsoleContext {
    std::weak_ptr<Abstract_Wallet> wallet;
    std::weak_ptr<Network> network; // expired or empty offline
    bool has_network = false;
    std::weak_ptr<Plugins> plugins;
    ConsoleWindowOps window;
    ConsoleCommands commands;
    // The window's password dialog: absent when cancelled.
    Commands::PasswordGetter password_getter;
};

// Binds the namespace of `context` into `engine`, replacing earlier entries of the same names.
void bind_console_namespace(ConsoleEngine& engine, ConsoleContext context);

} // namespace zelvar::qt::core
