// Screens of the network settings, over the tests' fake network.

#include <memory>

#include <QMenu>
#include <QTabWidget>
#include <QTreeWidget>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/base/simple_config.h"
#include "zelvar_gui/qt/network/network_dialog.h"

namespace zelvar::qt::shots {

namespace {

// The dialog on `tab`, with two chains and Tor detected; on the Server tab Tor is in use (so
// that the onion host shows) unless `tor` is off.
NetworkDialog* network_dialog(int tab, bool tor = true) {
    // The dialog gets this fake by shared pointer, so it outlives this function along with
    // whatever keeps a copy. It is filled before the dialog is built, so that the dialog starts
    // from the two chains.
    auto fake = std::make_shared<test::FakeNetworkView>();
    fake->two_chains();
    fake->params.auto_connect = false;
    NetworkDialogSeams seams;
    // With the detector off, the only detection is the one reported by hand below, and the screen
    // does not depend on what runs on the machine.
    seams.layout.run_detector = false;
    auto* dialog = new NetworkDialog(fake, shot_config(), seams);
    NetworkChoiceLayout& layout = dialog->layout();
    layout.on_tor_detected(std::make_pair(QString("127.0.0.1"), 9050));
    // A click goes through the button's clicked signal as a user's press would, which setChecked()
    // would not. It comes after the detection is reported, and is skipped on other tabs even
    // though `tor` defaults to true.
    if (tab == NetworkChoiceLayout::ServerTab && tor)
        layout.widgets().tor_cb->click();
    layout.tabs()->setCurrentIndex(tab);
    dialog->resize(640, 520);
    return dialog;
}

// Finds a row by an exact match on the data in column 1. Only top-level items are searched, so a
// row nested under another is not found, and the result is then null.
QTreeWidgetItem* server_row(NetworkChoiceLayout& layout, const QString& host) {
    QTreeWidget* list = layout.widgets().servers;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->data(1, Qt::UserRole).toString() == host)
            return list->topLevelItem(i);
    return nullptr;
}

} // namespace

std::vector<Screen> network_screens() {
    std::vector<Screen> rows;
    rows.push_back({"network_overview",
                    "Network: the Overview tab with a chain split and the node tree",
                    [] { return static_cast<QWidget*>(network_dialog(0)); }});
    rows.push_back({"network_servers",
                    "Network: the Server tab with the six servers, Tor in use, the legend",
                    [] { return static_cast<QWidget*>(network_dialog(1)); }});
    rows.push_back({"network_servers_ssl",
                    "Network: the Server tab without Tor, \"Use SSL\" ticked and fixed",
                    [] { return static_cast<QWidget*>(network_dialog(1, false)); }});
    rows.push_back({"network_proxy", "Network: the Proxy tab with a local Tor detected",
                    [] { return static_cast<QWidget*>(network_dialog(2)); }});
    // The static dialog is built on the first call and reused when a second theme builds this row,
    // while the menu and its row are looked up afresh each time.
    rows.push_back({"network_banned_menu", "Network: the row menu of a banned server", [] {
                        // The menu's entries act on the dialog, which stays for the program.
                        static NetworkDialog* dialog = network_dialog(1);
                        // release() gives up ownership of the menu, because the screenshot program
                        // deletes the widget it is handed.
                        QMenu* menu =
                            dialog->layout()
                                .server_menu(server_row(dialog->layout(), "delta.example"))
                                .release();
                        return static_cast<QWidget*>(menu);
                    }});
    rows.push_back({"network_ban_list", "Network: the ban list window", [] {
                        auto fake = std::make_shared<test::FakeNetworkView>();
                        fake->blacklist.push_back("bravo.example:50002:s");
                        auto* dialog = new BanListDialog(nullptr, *fake, {});
                        // Set before the window is shown, since Qt applies a change of modality
                        // only at the next show.
                        dialog->setWindowModality(Qt::NonModal);
                        // The window reads the list once; the fake goes with it.
                        QObject::connect(dialog, &QObject::destroyed, [fake] {});
                        return static_cast<QWidget*>(dialog);
                    }});
    return rows;
}

} // namespace zelvar::qt::shots
