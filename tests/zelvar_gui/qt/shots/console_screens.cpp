// Screens of the console tab: the risk warning over a new console, and a console after a few
// lines (a command's JSON, a value, a completion list).

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/base/util.h"
#include "zelvar_gui/qt/core/console_bindings.h"
#include "zelvar_gui/qt/tabs/console.h"

namespace zelvar::qt::shots {

namespace {

QWidget* overlay_console() {
    auto* console = new Console(nullptr, shot_config());
    console->resize(720, 480);
    console->warning_overlay()->input()->setText("i understand");
    return console;
}

QWidget* getbalance_console() {
    auto* console = new Console(nullptr, shot_config());
    console->resize(720, 480);
    core::ConsoleContext context;
    context.commands.names = {"getbalance"};
    // Ignores its arguments and returns a fixed balance, so no wallet or daemon is needed.
    context.commands.run = [console](const std::string&, std::vector<json>,
                                     const Commands::PasswordGetter&,
                                     std::map<std::string, json>) -> std::optional<json> {
        // Set during the call, so JSON output is already on when the console prints the returned
        // value.
        console->set_json(true);
        return json{{"confirmed", "1.25"}, {"unconfirmed", "0.005"}};
    };
    core::bind_console_namespace(console->engine(), std::move(context));
    // Taken from the overlay's own constant so it follows any change of the phrase; it must be in
    // place before the click.
    console->warning_overlay()->input()->setText(ConsoleWarningOverlay::CONFIRM_TEXT());
    console->warning_overlay()->confirm_button()->click();
    for (const char* line : {"getbalance", "getbalance()", "bitcoin.COIN * 21000000",
                             "for i = 1, 3 do print('line ' .. i) end"}) {
        console->setCommand(line);
        console->runCommand();
    }
    // Left unrun, as the prefix that completions() works on.
    console->setCommand("wallet.get_");
    console->completions();
    return console;
}

} // namespace

std::vector<Screen> console_screens() {
    return {
        {"console-overlay", "Console tab: the risk warning until the phrase is typed",
         overlay_console},
        {"console-getbalance", "Console tab: a command's JSON, a value, printed lines, completion",
         getbalance_console},
    };
}

} // namespace zelvar::qt::shots
