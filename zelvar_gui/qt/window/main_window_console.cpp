// The console tab's set-up: its history from the configuration and its namespace bound to this
// window's wallet, network, plug-ins and commands.

#include <memory>

#include <QPointer>

#include "zelvar/base/simple_config.h"
#include "zelvar/commands/commands.h"
#include "zelvar/network/network.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/console_bindings.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/tabs/console.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt {

// Reads the saved history into the console, then fills a context with the wallet, network,
// plug-ins and callbacks and hands it to the console's engine. The callbacks can run long after
// this method returns, so they capture guarded or weak pointers and check them on each call
// instead of capturing this.
void MavrinWindow::update_console() {
    QStringList history;
    const json stored = config_->get("console-history");
    // A stored value that is not an array gives an empty history, and entries that are not strings
    // are dropped: ["a", 1, "b"] loads as a, b.
    if (stored.is_array())
        for (const json& line : stored)
            if (line.is_string())
                history << qstr(line.get<std::string>());
    console->set_history(history);

    std::shared_ptr<Network> network_object;
    // Both must be set before the daemon is asked; otherwise the pointer stays null and
    // has_network is false.
    if (network && gui_object_)
        network_object = gui_object_->daemon().network();
    core::ConsoleContext context;
    context.wallet = wallet_;
    context.network = network_object;
    context.has_network = network_object != nullptr;
    if (gui_object_)
        context.plugins = gui_object_->plugins();

    // QPointer turns null when the window is destroyed, which is what the checks in the callbacks
    // below rely on.
    QPointer<MavrinWindow> self(this);
    context.window.show_message = [self](const std::string& text) {
        if (!self)
            throw Error("window is closed");
        self->show_message(qstr(text));
    };
    context.window.update_tabs = [self] {
        if (!self)
            throw Error("window is closed");
        self->update_tabs();
    };
    context.password_getter = [self]() -> std::optional<std::string> {
        // A closed window gives the same empty result as a prompt that returned no password,
        // whereas the two callbacks above throw.
        if (!self)
            return std::nullopt;
        const std::optional<QString> password = self->password_dialog();
        if (!password)
            return std::nullopt;
        return password->toStdString();
    };
    // Each call builds its runner from weak references: the namespace keeps no wallet or
    // network alive. (The configuration is the application's and outlives every window.)
    std::weak_ptr<Abstract_Wallet> weak_wallet = wallet_;
    std::weak_ptr<Network> weak_network = network_object;
    std::shared_ptr<SimpleConfig> config = config_;
    QPointer<Console> target(console);
    context.commands = core::command_table_runner([=]() {
        // The lock keeps the wallet alive while the runner is built. A missing wallet is an error,
        // but an expired or absent network is passed on as null.
        auto wallet = weak_wallet.lock();
        if (!wallet)
            throw Error("wallet is closed");
        return std::make_unique<Commands>(config, wallet, weak_network.lock(), [target] {
            if (target)
                target->set_json(true);
        });
    });
    core::bind_console_namespace(console->engine(), std::move(context));
}

} // namespace zelvar::qt
