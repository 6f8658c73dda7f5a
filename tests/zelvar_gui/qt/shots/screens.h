#pragma once
// The table of screens the screenshot program shows: each row builds one widget from fixtures.
// Every desktop area adds its own rows in a function of its own, listed in screens.cpp.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace zelvar {
class SimpleConfig;
}

namespace zelvar::qt {
class InstallWizard;
}

namespace zelvar::qt::shots {

// A configuration in a temporary folder of the program's run, never the user's own.
std::shared_ptr<SimpleConfig> shot_config();

struct Screen {
    std::string name; // the PNG's file name, without ".png"
    std::string what; // one line for index.txt
    // A top-level widget, not yet shown; the program deletes it after the grab.
    std::function<QWidget*()> build;
    // Runs once the widget is shown and exposed (popups that must follow their target, a
    // progress bar to move).
    std::function<void(QWidget*)> after_show = {};
};

std::vector<Screen> all_screens();

// The rows of the shared window toolkit and the popup and layout utilities.
std::vector<Screen> toolkit_screens();
// The wallet list base, QR codes and boxes, password and seed dialogs.
std::vector<Screen> list_qr_password_screens();

// The rows of the network settings.
std::vector<Screen> network_screens();

// The application's own windows: the update checker and the crash reporter.
std::vector<Screen> application_screens();

// The wallet wizard's pages.
std::vector<Screen> wizard_screens();
// A screen of a new wallet's wizard showing the page `show` puts up.
Screen wizard_page(std::string name, std::string what, std::function<void(InstallWizard&)> show);
// The feature dialogs: camera scanner, BIP38 import, gap scan, plug-in preview, device rules.
std::vector<Screen> feature_dialog_screens();
// The wallet window: its tabs, the status bar and the search box.
std::vector<Screen> main_window_screens();
// The transaction dialog.
std::vector<Screen> tx_dialog_screens();
// The wallet lists: history and coins.
std::vector<Screen> wallet_lists_screens();
// The console tab: its risk warning and a few lines run.
std::vector<Screen> console_screens();
// The Addresses tab, the address dialog and the Contacts tab.
std::vector<Screen> address_contacts_screens();

// The wallet window's Send tab.
std::vector<Screen> send_tab_screens();
// The send flow: the confirmation, a payment request and the invoice dialog.
std::vector<Screen> send_flow_screens();
// The wallet's key dialogs and exports.
std::vector<Screen> wallet_dialog_screens();
// The cosigner pool's button in a multisig transaction dialog.
std::vector<Screen> cosigner_pool_screens();
// The sweep of outside keys.
std::vector<Screen> tx_loading_screens();
// Preferences and the Cash Account registration's name dialog.
std::vector<Screen> prefs_contacts_screens();
// A hardware device's dialogs.
std::vector<Screen> hw_wallet_screens();

} // namespace zelvar::qt::shots
