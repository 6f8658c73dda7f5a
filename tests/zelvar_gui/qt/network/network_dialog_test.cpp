// The network settings over a fake network: the field rules, SSL, the server list and its row
// menu, the node tree, the ban list, closing, the proxy tab, navigation and events.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar_gui/qt/network/network_dialog.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"

namespace zelvar::qt {
namespace {

using test::FakeNetworkView;
using test::ScriptedScope;

// The text expected in the box when a click on "Use SSL" is refused.
const QString DISABLE_SSL_SENTENCE =
    "Due to potential security risks, you may only disable SSL when using a Tor Proxy.";

// Drives the real dialog with everything outside it replaced: the network is a fake that records
// calls, the clock stands still until a test moves it, and deferred work waits in `scheduled`.
// Tests act on the widgets and then read the fake, the config or the scripted prompts.
class NetworkDialogTest : public ::testing::Test {
  protected:
    // The dialog over the fake; `cmdline` makes its keys non-modifiable.
    NetworkDialog& open(json cmdline = json::object()) {
        config = zelvar::test::temp_config(dir, std::move(cmdline));
        NetworkDialogSeams seams;
        // Without the detector no background scan reports Tor on its own; tests call
        // on_tor_detected() with the result they want.
        seams.layout.run_detector = false;
        seams.rate.clock = [this] { return clock.load(); };
        // Keeps the deferred call and ignores its delay, so a test decides when it runs and can
        // count how many were asked for.
        seams.rate.scheduler = [this](int, std::function<void()> fn) {
            scheduled.push_back(std::move(fn));
        };
        // The new dialog is built before reset() destroys the old one, so a test that opens twice
        // drops the first dialog itself.
        dialog.reset(new NetworkDialog(fake, config, seams));
        return *dialog;
    }
    NetworkChoiceLayout& layout() { return dialog->layout(); }
    // Goes through `dialog` on each call, so it is usable only after open().
    const NetworkChoiceLayout::Widgets& w() { return layout().widgets(); }

    // Compares the host stored in the row's data, not the visible text: an onion host is shown
    // under a display name and would not be found by its address. Returns null for a host that is
    // not listed.
    QTreeWidgetItem* server_row(const QString& host) {
        for (int i = 0; i < w().servers->topLevelItemCount(); ++i)
            if (w().servers->topLevelItem(i)->data(1, Qt::UserRole).toString() == host)
                return w().servers->topLevelItem(i);
        return nullptr;
    }
    // Gives the visible names in the order shown, so comparisons cover sorting and display names.
    QStringList hosts_listed() {
        QStringList out;
        for (int i = 0; i < w().servers->topLevelItemCount(); ++i)
            out << w().servers->topLevelItem(i)->text(1);
        return out;
    }
    static QStringList entries(QMenu& menu) {
        QStringList out;
        for (QAction* a : menu.actions())
            if (!a->isSeparator())
                out << a->text();
        return out;
    }
    // The whole text must match, including a symbol or a leading space, as in " Remove pinned
    // certificate".
    static QAction* entry(QMenu& menu, const QString& text) {
        for (QAction* a : menu.actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }
    // Clearing and typing only change the text. Return is what makes the line edit signal that
    // editing has finished, which is the moment the settings are applied.
    void finish_editing(QLineEdit* edit, const QString& text) {
        edit->clear();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }
    // Tor detected at `port` and "Use Tor Proxy" clicked on.
    void use_tor(int port = 9050) {
        // Detection comes first because the Tor box is disabled until then, and a click on a
        // disabled box does nothing. The click toggles, so a second call would switch Tor off
        // again.
        layout().on_tor_detected(std::make_pair(QString("127.0.0.1"), port));
        w().tor_cb->click();
    }

    zelvar::test::TempDir dir;
    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<FakeNetworkView> fake = std::make_shared<FakeNetworkView>();
    std::unique_ptr<NetworkDialog> dialog;
    // Time for the rate limiter; it moves only when a test assigns it.
    std::atomic<double> clock{1000};
    // Calls the limiter put off, in the order they were asked for.
    std::vector<std::function<void()>> scheduled;
    ScriptedScope scope;
};

// ---------------------------------------------------------------------------------------------
// Field rules

TEST_F(NetworkDialogTest, AutomaticSelectionDisablesTheServerFieldsAndUsingAServerTurnsItOff) {
    open();
    EXPECT_TRUE(w().autoconnect_cb->isChecked());
    EXPECT_FALSE(w().server_host->isEnabled());
    EXPECT_FALSE(w().server_port->isEnabled());

    auto menu = layout().server_menu(server_row("alpha.example"));
    entry(*menu, "Use as server")->trigger();
    // Choosing a server must apply the settings once, even though it changes host, port and the
    // automatic box together.
    ASSERT_EQ(fake->set_calls.size(), 1u);
    const auto& call = fake->set_calls[0];
    EXPECT_EQ(call.host, "alpha.example");
    EXPECT_EQ(call.port, "50002");
    EXPECT_EQ(call.protocol, "s");
    // Picking a server by hand ends automatic selection, which is also what enables the host field
    // again below.
    EXPECT_FALSE(call.auto_connect);
    EXPECT_EQ(w().server_host->text(), "alpha.example");
    EXPECT_FALSE(w().autoconnect_cb->isChecked());
    EXPECT_TRUE(w().server_host->isEnabled());
}

TEST_F(NetworkDialogTest, KeysGivenOnTheCommandLineDisableTheirControls) {
    // Automatic selection would disable the server fields by itself, so it is turned off to leave
    // the command line as the only cause.
    fake->params.auto_connect = false;
    open({{"server", "bravo.example:50002:s"}, {"proxy", "none"}});
    EXPECT_FALSE(w().server_host->isEnabled());
    EXPECT_FALSE(w().server_port->isEnabled());
    EXPECT_FALSE(w().autoconnect_cb->isEnabled());
    // The box still toggles, but the host field stays disabled because the proxy key came from the
    // command line.
    w().proxy_cb->click();
    EXPECT_TRUE(w().proxy_cb->isChecked());
    EXPECT_FALSE(w().proxy_host->isEnabled());
    // A server that may not be set is shown, not offered.
    auto menu = layout().server_menu(server_row("alpha.example"));
    // The first entry is the bare host name in place of "Use as server", and it cannot be
    // triggered.
    EXPECT_EQ(entries(*menu).front(), "alpha.example");
    EXPECT_FALSE(menu->actions().front()->isEnabled());
}

// ---------------------------------------------------------------------------------------------
// SSL

TEST_F(NetworkDialogTest, SslCannotBeTurnedOffWithoutTor) {
    open();
    EXPECT_TRUE(w().ssl_cb->isChecked());
    // With SSL on and no Tor, the box is locked, so it cannot be switched off.
    EXPECT_FALSE(w().ssl_cb->isEnabled());
    use_tor();
    EXPECT_TRUE(w().ssl_cb->isEnabled());
}

TEST_F(NetworkDialogTest, TypingAnOnionHostForcesTcp) {
    // Typing needs an enabled host field, which automatic selection would prevent.
    fake->params.auto_connect = false;
    open();
    // Capturing starts before the typing so that the line logged on Return falls inside it.
    zelvar::test::VerboseCapture capture;
    finish_editing(w().server_host, FakeNetworkView::ONION);
    const std::string log = capture.finish();
    ASSERT_FALSE(fake->set_calls.empty());
    EXPECT_EQ(fake->set_calls.back().host, FakeNetworkView::ONION);
    // "t" is TCP and "s" is SSL in these parameters; the onion host changes the protocol without a
    // click on the SSL box.
    EXPECT_EQ(fake->set_calls.back().protocol, "t");
    EXPECT_FALSE(w().ssl_cb->isChecked());
    EXPECT_NE(log.find("Onion/TCP hack: detected .onion, forcing TCP (non-SSL) mode"),
              std::string::npos);
}

// Clicking "Use SSL" never applies one protocol with the other's port, and the box shows the
// protocol applied; where that would mean SSL off without Tor, nothing is applied.
TEST_F(NetworkDialogTest, UseSslPairsTheProtocolWithItsOwnPort) {
    struct Case {
        const char* name;
        std::string host, port, protocol;
        bool tor;
        // Both are set or both absent; absent means that a box is shown and no settings are
        // applied.
        std::optional<std::string> applied_protocol, applied_port; // absent: refused
        bool box_after;
    };
    // In the alpha case the dialog starts on TCP with 50001. The click asks for SSL, so "s" has to
    // travel with 50002 and not with the port still in the field. Charlie has no SSL port and echo
    // no TCP port, so a click there leaves the protocol as it was.
    const std::vector<Case> cases = {
        {"tcp-only host, no Tor: refused", "charlie.example", "50001", "t", false, {}, {}, false},
        {"tcp-only host with Tor: stays TCP", "charlie.example", "50001", "t", true, "t", "50001",
         false},
        {"both ports: SSL on", "alpha.example", "50001", "t", true, "s", "50002", true},
        {"ssl-only host with Tor: stays SSL", "echo.example", "50002", "s", true, "s", "50002",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake for each case, so lists and calls changed by one case cannot reach the
        // next.
        fake = std::make_shared<FakeNetworkView>();
        // In order: host, port, protocol, proxy and automatic selection. The last is off so that
        // the named server is used.
        fake->params = {c.host, c.port, c.protocol, std::nullopt, false};
        open();
        if (c.tor)
            use_tor();
        // Switching Tor on applies the settings too; that call is dropped so that only the click
        // on the SSL box is counted.
        fake->set_calls.clear();
        scope.prompts.boxes.clear();
        if (!c.applied_protocol)
            scope.prompts.answer_box(QMessageBox::Ok);
        // A click on a disabled box would do nothing, and the refusal cases would then fail for
        // the wrong reason.
        ASSERT_TRUE(w().ssl_cb->isEnabled());
        w().ssl_cb->click();
        if (c.applied_protocol) {
            ASSERT_EQ(fake->set_calls.size(), 1u);
            EXPECT_EQ(fake->set_calls[0].protocol, *c.applied_protocol);
            EXPECT_EQ(fake->set_calls[0].port, *c.applied_port);
            EXPECT_TRUE(scope.prompts.boxes.empty());
        } else {
            EXPECT_TRUE(fake->set_calls.empty());
            ASSERT_EQ(scope.prompts.boxes.size(), 1u);
            EXPECT_EQ(scope.prompts.boxes[0].text, DISABLE_SSL_SENTENCE);
        }
        // After a refusal the box has to return to its old state, although the click had already
        // toggled it.
        EXPECT_EQ(w().ssl_cb->isChecked(), c.box_after);
        // Ends this dialog before the next round replaces the fake and opens another.
        dialog.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// Server list

TEST_F(NetworkDialogTest, OnionHostsAreListedOnlyWithTorAndByTheirDisplayName) {
    open();
    // charlie.example, the TCP-only host, is missing because the list is filtered by the SSL
    // protocol in use.
    EXPECT_EQ(hosts_listed(),
              QStringList({"alpha.example", "bravo.example", "delta.example", "echo.example"}));
    use_tor();
    EXPECT_TRUE(hosts_listed().contains("Onion Node (.onion)"));
    // The row is found by its onion address although its text is the display name.
    EXPECT_FALSE(server_row(FakeNetworkView::ONION)->icon(2).isNull());
    EXPECT_EQ(hosts_listed().size(), 5);
}

TEST_F(NetworkDialogTest, MarksFollowTheirPriorityAndBannedRowsAreLightened) {
    // Banned beats a changed certificate, which beats preferred.
    fake->whitelist.push_back("delta.example:50002:s");
    // echo is now both preferred and marked for its certificate, while delta is preferred, marked
    // and banned, so each shows which mark wins.
    fake->whitelist.push_back("echo.example:50002:s");
    fake->bad_certificates.push_back("delta.example:50002:s");
    open();
    struct Row {
        QString host, symbol, tip;
    };
    for (const Row& r :
         {Row{"alpha.example", "⭐", "This is a preferred server"}, Row{"bravo.example", "", ""},
          Row{"delta.example", "⛔", "This server is banned"},
          Row{"echo.example", "❗️",
              "This server's pinned certificate mismatches its current certificate"}}) {
        SCOPED_TRACE(r.host.toStdString());
        QTreeWidgetItem* row = server_row(r.host);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->text(0), r.symbol);
        EXPECT_EQ(row->toolTip(0), r.tip);
    }
    const QColor normal = server_row("alpha.example")->foreground(1).color();
    const QColor banned = server_row("delta.example")->foreground(1).color();
    // Only a difference from the normal colour is checked, so the exact shade is free to change;
    // columns 1 and 3 must share it.
    EXPECT_NE(banned, normal);
    EXPECT_EQ(server_row("delta.example")->foreground(3).color(), banned);
}

TEST_F(NetworkDialogTest, TheSelectedServerSurvivesARefresh) {
    open();
    w().servers->setCurrentItem(server_row("delta.example"));
    // The new host sorts ahead of the others. Delta was row 2 after alpha and bravo; with aardvark
    // in front, row 2 is bravo, so keeping the selection by row number would pick the wrong
    // server.
    fake->servers["aardvark.example"] = {{"s", "50002"}};
    layout().update();
    ASSERT_TRUE(w().servers->currentItem());
    EXPECT_EQ(w().servers->currentItem()->data(1, Qt::UserRole).toString(), "delta.example");
}

TEST_F(NetworkDialogTest, TheRowMenuOffersWhatTheServersMarksAllow) {
    struct Case {
        QString host;
        QStringList entries;
    };
    // The second entry follows the preferred mark and the last one appears only for a changed
    // certificate. A banned server offers nothing but its unban entry.
    const std::vector<Case> cases = {
        {"delta.example", {"Server banned", "✅ Unban server"}},
        {"alpha.example", {"Use as server", "❌ Remove from preferred", "⛔ Ban server"}},
        {"bravo.example", {"Use as server", "⭐ Add to preferred", "⛔ Ban server"}},
        {"echo.example",
         {"Use as server", "⭐ Add to preferred", "⛔ Ban server", " Remove pinned certificate"}},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        auto menu = layout().server_menu(server_row(c.host));
        EXPECT_EQ(entries(*menu), c.entries);
        // For the banned server the first entry is a label and not an action, so it is disabled.
        EXPECT_EQ(menu->actions().front()->isEnabled(), c.host != "delta.example");
    }
}

TEST_F(NetworkDialogTest, ListEntriesChangeTheNetworksListsAndApplyTheFieldsAgain) {
    open();
    // The row is looked up by host before each action instead of being kept, since an action
    // refreshes the list. The temporary menu lasts until the end of the statement, so the entry is
    // triggered while it still exists.
    entry(*layout().server_menu(server_row("bravo.example")), "⛔ Ban server")->trigger();
    entry(*layout().server_menu(server_row("delta.example")), "✅ Unban server")->trigger();
    entry(*layout().server_menu(server_row("alpha.example")), "❌ Remove from preferred")->trigger();
    // The fake writes "+" for an addition and "-" for a removal, then the list's name and the
    // server. The order is the order of the clicks.
    EXPECT_EQ(fake->list_calls, (std::vector<std::string>{"+banned bravo.example:50002:s",
                                                          "-banned delta.example:50002:s",
                                                          "-preferred alpha.example:50002:s"}));
    EXPECT_EQ(fake->saves, 3);
    // Each of the three list changes also applies the current fields once.
    EXPECT_EQ(fake->set_calls.size(), 3u);
    EXPECT_EQ(server_row("bravo.example")->text(0), "⛔");
}

TEST_F(NetworkDialogTest, AFailedCertificateRemovalIsReported) {
    fake->certificate_removal_works = false;
    open();
    // The box opens inside trigger(), so its answer has to be queued beforehand.
    scope.prompts.answer_box(QMessageBox::Ok);
    entry(*layout().server_menu(server_row("echo.example")), " Remove pinned certificate")
        ->trigger();
    ASSERT_EQ(scope.prompts.boxes.size(), 1u);
    EXPECT_EQ(scope.prompts.boxes[0].title, "Remove pinned certificate");
    EXPECT_EQ(scope.prompts.boxes[0].text,
              "Failed to remove the pinned certificate. Check the log for errors.");
}

// ---------------------------------------------------------------------------------------------
// Overview and the node tree

TEST_F(NetworkDialogTest, OverviewShowsTheServerHeightAndStatus) {
    open();
    EXPECT_EQ(w().status_label->text(), "Connected to 2 nodes.  [SSL]");
    EXPECT_EQ(w().server_label->text(), "bravo.example");
    EXPECT_EQ(w().height_label->text(), "800 blocks");
    EXPECT_EQ(w().req_pending_label->text(), "7");
    // An empty server means no connection. The pending count then shows 0 although the test did
    // not change the number the fake reports.
    fake->main.clear();
    layout().update();
    EXPECT_EQ(w().status_label->text(), "Not connected");
    EXPECT_EQ(w().server_label->text(), "None");
    EXPECT_EQ(w().req_pending_label->text(), "0");
}

TEST_F(NetworkDialogTest, OneChainListsTheNodesAndTwoChainsShowTheSplit) {
    open();
    ASSERT_EQ(w().nodes->topLevelItemCount(), 2);
    EXPECT_EQ(w().nodes->topLevelItem(0)->text(0), "alpha.example");
    // The arrow marks the server in use, here bravo. With one chain there is no branch level and
    // the nodes sit at the top.
    EXPECT_EQ(w().nodes->topLevelItem(1)->text(0), "bravo.example ◀");
    EXPECT_EQ(w().nodes->topLevelItem(1)->text(2), "800");
    EXPECT_EQ(w().split_label->text(), "");

    fake->two_chains();
    layout().update();
    ASSERT_EQ(w().nodes->topLevelItemCount(), 2);
    QTreeWidgetItem* branch = w().nodes->topLevelItem(1);
    // A branch is named by part of its hash and the height at which it splits off, here 700.
    EXPECT_EQ(branch->text(0), "00000fe9d8@700");
    EXPECT_EQ(branch->text(2), "804");
    ASSERT_EQ(branch->childCount(), 1);
    EXPECT_EQ(branch->child(0)->text(0), "bravo.example ◀");
    // The length counts both ends: from 700 to 804 is 804 - 700 + 1 = 105 blocks.
    EXPECT_EQ(w().split_label->text(), "Chain split detected at block 700\nYou are following "
                                       "branch 00000fe9d8 (105 blocks)");

    // The first sentence stays and the second changes: with automatic selection the user follows a
    // branch, without it the chosen server is on one.
    fake->params.auto_connect = false;
    layout().update();
    EXPECT_EQ(w().split_label->text(), "Chain split detected at block 700\nYour server is on "
                                       "branch 00000fe9d8 (105 blocks)");

    // The refresh rebuilt the tree.
    auto menu = layout().node_menu(w().nodes->topLevelItem(1));
    EXPECT_EQ(entries(*menu), QStringList{"Follow this branch"});
    menu->actions().front()->trigger();
    // The branch is identified to the network by its base height, the 700 from its name.
    EXPECT_EQ(fake->followed_bases, std::vector<int>{700});

    fake->params.auto_connect = true;
    // Unlike the same entry in the server list, this one leaves automatic selection on.
    entry(*layout().node_menu(w().nodes->topLevelItem(0)->child(0)), "Use as server")->trigger();
    ASSERT_EQ(fake->set_calls.size(), 1u);
    EXPECT_EQ(fake->set_calls[0].host, "alpha.example");
    EXPECT_TRUE(fake->set_calls[0].auto_connect);
}

// ---------------------------------------------------------------------------------------------
// Legend and ban list

TEST_F(NetworkDialogTest, TheLegendCountsAndTheBanListClearsOnceSaved) {
    // delta is banned from the start in the fake, so this makes two.
    fake->blacklist.push_back("bravo.example:50002:s");
    open();
    // alpha is the one preferred server eligible over SSL and not banned.
    EXPECT_TRUE(w().legend->text().startsWith("⭐=Preferred (1)"));
    EXPECT_TRUE(w().legend->text().contains("⛔=Banned (2) <a href=\"ViewBanList\">"
                                            "View ban list...</a>"));

    BanListDialog* bans = layout().view_ban_list();
    ASSERT_TRUE(bans);
    ASSERT_EQ(bans->tree()->topLevelItemCount(), 2);
    // bravo was banned after delta but is listed first, so the rows follow the host names and not
    // the order of banning.
    EXPECT_EQ(bans->tree()->topLevelItem(0)->text(0), "bravo.example");
    EXPECT_EQ(bans->tree()->topLevelItem(1)->text(0), "delta.example");
    EXPECT_EQ(bans->tree()->topLevelItem(1)->text(1), "50002");

    scope.prompts.answer_box(QMessageBox::Yes);
    // The ban list dialog is deleted after clearing, so `bans` must not be used from then on; the
    // guard tells when it is gone.
    QPointer<BanListDialog> guard(bans);
    bans->clear_button()->click();
    EXPECT_EQ(scope.prompts.boxes.back().text, "Clear all 2 servers from the ban list?");
    EXPECT_TRUE(fake->blacklist.empty());
    // Both servers are removed with a single save, not one for each.
    EXPECT_EQ(fake->saves, 1);
    EXPECT_TRUE(w().legend->text().endsWith("⛔=Banned (0)"));
    // The deletion does not happen during the click but later, so the test waits for it.
    EXPECT_TRUE(test::wait_until([&] { return guard.isNull(); }));

    scope.prompts.answer_box(QMessageBox::Ok);
    // With nothing to list no dialog is built; the caller gets null after the message.
    EXPECT_EQ(layout().view_ban_list(), nullptr);
    EXPECT_EQ(scope.prompts.boxes.back().text, "Server ban list is empty!");
}

// ---------------------------------------------------------------------------------------------
// Closing

TEST_F(NetworkDialogTest, ClosingOverTcpAsksUntilToldNotTo) {
    // TCP with no proxy is the combination that brings up the warning.
    fake->params = {"charlie.example", "50001", "t", std::nullopt, false};
    open();
    dialog->show();
    // "No" cancels the closing, so the dialog has to stay visible.
    scope.prompts.answer_box(QMessageBox::No);
    dialog->reject();
    ASSERT_EQ(scope.prompts.boxes.size(), 1u);
    EXPECT_EQ(scope.prompts.boxes[0].title, "Security Warning");
    EXPECT_EQ(scope.prompts.boxes[0].checkbox_text, "Don't ask me again");
    EXPECT_TRUE(dialog->isVisible());

    // The second argument ticks the box's "Don't ask me again".
    scope.prompts.answer_box(QMessageBox::Yes, true);
    dialog->reject();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(config->get("non_ssl_noprompt"), true);

    dialog->show();
    dialog->reject();
    // Still two boxes: the stored answer lets this third attempt close without a question.
    EXPECT_EQ(scope.prompts.boxes.size(), 2u);
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(NetworkDialogTest, ClosingOverSslOrTorAsksNothing) {
    // The dialog opens with SSL in use, and no answer is queued because none should be needed.
    open();
    dialog->show();
    dialog->reject();
    EXPECT_TRUE(scope.prompts.boxes.empty());
}

// ---------------------------------------------------------------------------------------------
// Proxy tab

TEST_F(NetworkDialogTest, TheStoredProxyFillsTheFields) {
    open();
    EXPECT_FALSE(w().proxy_cb->isChecked());
    // With no stored proxy the fields still show a usable suggestion, but they stay disabled until
    // the proxy box is ticked.
    EXPECT_EQ(w().proxy_host->text(), "localhost");
    EXPECT_EQ(w().proxy_port->text(), "9050");
    EXPECT_FALSE(w().proxy_host->isEnabled());
    EXPECT_EQ(w().proxy_password->echoMode(), QLineEdit::Password);
    // The first dialog goes before the parameters change, so the second reads them from a clean
    // start.
    dialog.reset();

    fake->params.proxy = ProxySettings{"http", "proxy.example", "3128", "ann", "secret"};
    open();
    EXPECT_TRUE(w().proxy_cb->isChecked());
    // The mode is stored in lower case and shown in capitals.
    EXPECT_EQ(w().proxy_mode->currentText(), "HTTP");
    EXPECT_EQ(w().proxy_host->text(), "proxy.example");
    EXPECT_EQ(w().proxy_port->text(), "3128");
    EXPECT_EQ(w().proxy_user->text(), "ann");
    EXPECT_EQ(w().proxy_password->text(), "secret");
    EXPECT_TRUE(w().proxy_host->isEnabled());
}

TEST_F(NetworkDialogTest, AProxyHostAppliesOnceWhenFinishedNotPerKeystroke) {
    open();
    w().proxy_cb->click();
    ASSERT_EQ(fake->set_calls.size(), 1u);
    // Ticking the box applies the suggested values at once, with the port as text and empty
    // credentials.
    EXPECT_EQ(fake->set_calls[0].proxy, (ProxySettings{"socks4", "localhost", "9050", "", ""}));
    finish_editing(w().proxy_host, "10.0.0.9");
    // Eight characters were typed, but only the Return added a call: the count goes from 1 to 2.
    ASSERT_EQ(fake->set_calls.size(), 2u);
    EXPECT_EQ(fake->set_calls[1].proxy->host, "10.0.0.9");
    // Changing the proxy passes the current server along unchanged.
    EXPECT_EQ(fake->set_calls[1].host, "bravo.example");
    // Finishing again without a change restarts nothing.
    QTest::keyClick(w().proxy_host, Qt::Key_Return);
    EXPECT_EQ(fake->set_calls.size(), 2u);
    w().proxy_cb->click();
    EXPECT_EQ(fake->set_calls.back().proxy, std::nullopt);
}

TEST_F(NetworkDialogTest, UseTorProxyFillsTheDetectedPortAndSwitchesTorUse) {
    open();
    EXPECT_FALSE(w().tor_cb->isEnabled());
    // A detected Tor only enables the box and puts the port in its label; using it is left to the
    // user.
    layout().on_tor_detected(std::make_pair(QString("127.0.0.1"), 9150));
    EXPECT_TRUE(w().tor_cb->isEnabled());
    EXPECT_EQ(w().tor_cb->text(), "Use Tor proxy at port 9150");
    EXPECT_FALSE(w().tor_cb->isChecked());

    w().tor_cb->click();
    EXPECT_TRUE(w().proxy_cb->isChecked());
    // While Tor is in use the proxy fields are filled from the detected address, so the user
    // cannot edit them or untick the proxy.
    EXPECT_FALSE(w().proxy_cb->isEnabled());
    EXPECT_FALSE(w().proxy_host->isEnabled());
    EXPECT_EQ(config->get("tor_use"), true);
    ASSERT_EQ(fake->set_calls.size(), 1u);
    EXPECT_EQ(fake->set_calls[0].proxy, (ProxySettings{"socks5", "127.0.0.1", "9150", "", ""}));

    // The next scan finds it again: Tor use stays; a scan without Tor switches it off.
    layout().on_tor_detected(std::make_pair(QString("127.0.0.1"), 9150));
    EXPECT_TRUE(w().tor_cb->isChecked());
    // An empty result stands for a scan that found no Tor.
    layout().on_tor_detected(std::nullopt);
    EXPECT_FALSE(w().tor_cb->isChecked());
    EXPECT_FALSE(w().tor_cb->isEnabled());
    EXPECT_EQ(config->get("tor_use"), false);
    // The proxy fields are handed back to the user once Tor use ends.
    EXPECT_TRUE(w().proxy_host->isEnabled());
}

TEST_F(NetworkDialogTest, TheCustomTorPortAcceptsZeroOrUserPorts) {
    open();
    const QValidator* v = w().tor_socks_port->validator();
    ASSERT_TRUE(v);
    // Accepted are 0 and the range 1024 to 65535. The values sit on both sides of each limit: 1023
    // and 65536 are just outside.
    for (auto [text, ok] : std::vector<std::pair<QString, bool>>{
             {"0", true}, {"1024", true}, {"65535", true}, {"1023", false}, {"65536", false}}) {
        int pos = 0;
        SCOPED_TRACE(text.toStdString());
        // A validator may also answer Intermediate for text that could still become valid. Only
        // Acceptable counts as accepted here, so 1023 is expected to fail either way.
        EXPECT_EQ(v->validate(text, pos) == QValidator::Acceptable, ok);
    }
}

TEST_F(NetworkDialogTest, StartingTorRunsOffTheGuiThreadWithTheBoxDisabled) {
    open();
    EXPECT_TRUE(w().tor_enabled->isEnabled());
    EXPECT_EQ(w().tor_enabled->text(), "Start system Tor client");
    w().tor_enabled->click();
    // Disabled as soon as the click returns, so it cannot be clicked again while the start is
    // under way.
    EXPECT_FALSE(w().tor_enabled->isEnabled());
    ASSERT_TRUE(test::wait_until([&] { return w().tor_enabled->isEnabled(); }));
    EXPECT_TRUE(w().tor_enabled->isChecked());
    EXPECT_TRUE(w().tor_custom_port_cb->isEnabled());
    // The fake's call list is written from the thread that starts Tor, so reading it takes the
    // same mutex.
    std::lock_guard<std::mutex> lock(fake->tor_mutex);
    EXPECT_EQ(fake->tor_enable_calls, std::vector<bool>{true});
}

TEST_F(NetworkDialogTest, ATorErrorWhileVisibleShowsTheCriticalBox) {
    // The kind of Tor program sets the wording of the box, here "integrated".
    fake->tor_type = TorController::BinaryType::INTEGRATED;
    open();
    fake->status = TorController::Status::ERRORED;
    layout().on_tor_status_changed(); // hidden: nothing
    EXPECT_TRUE(scope.prompts.boxes.empty());
    dialog->show();
    // From here on the dialog is visible, so the same status change that was silent before needs
    // an answer.
    scope.prompts.answer_box(QMessageBox::Ok);
    layout().on_tor_status_changed();
    ASSERT_EQ(scope.prompts.boxes.size(), 1u);
    EXPECT_EQ(scope.prompts.boxes[0].title, "Tor Client Error");
    EXPECT_EQ(scope.prompts.boxes[0].text,
              "The integrated Tor client experienced an error or could not be started.");
}

TEST_F(NetworkDialogTest, ThrottleResetStoresTheDefaults) {
    open();
    w().req_max->setValue(50);
    w().req_chunk->setValue(5);
    // Stored as the maximum first and the chunk size second, as soon as a spin box changes.
    EXPECT_EQ(config->get("network_unanswered_requests_throttle"), json::array({50, 5}));
    w().req_reset->click();
    EXPECT_EQ(config->get("network_unanswered_requests_throttle"), json::array({2000, 100}));
    // The reset must also bring the widgets back, or the screen would go on showing 50.
    EXPECT_EQ(w().req_max->value(), 2000);
}

// ---------------------------------------------------------------------------------------------
// Navigation

class JumpPlugin : public BasePlugin {
  public:
    JumpPlugin(const std::shared_ptr<Plugins>& parent, std::shared_ptr<SimpleConfig> config,
               std::string name)
        : BasePlugin(parent, std::move(config), std::move(name)) {
        // Registered in the constructor, so the plug-in can answer jumps as soon as it has been
        // built.
        add_hook(hooks::on_network_dialog_jumpto, &JumpPlugin::jump);
    }
    // True claims the location and ends the search; false leaves it to be reported as unknown.
    bool jump(NetworkChoiceLayout&, const std::string& where) {
        seen.push_back(where);
        return where == "fusion";
    }
    std::vector<std::string> seen;
};

TEST_F(NetworkDialogTest, JumptoSelectsTabsAndOffersOtherPlacesToPlugins) {
    open();
    struct Case {
        std::string location;
        int tab;
    };
    // The spellings show that a location is trimmed and compared without regard to case, and that
    // "tor" leads to the proxy tab.
    for (const Case& c : std::vector<Case>{{"Proxy", NetworkChoiceLayout::ProxyTab},
                                           {" tor ", NetworkChoiceLayout::ProxyTab},
                                           {"servers", NetworkChoiceLayout::ServerTab},
                                           {"MAIN", NetworkChoiceLayout::OverviewTab}}) {
        SCOPED_TRACE(c.location);
        // Starts on a tab other than the expected one, so a jump that does nothing cannot pass.
        layout().tabs()->setCurrentIndex(c.tab == 0 ? 1 : 0);
        dialog->jumpto(c.location);
        EXPECT_EQ(layout().tabs()->currentIndex(), c.tab);
    }

    {
        zelvar::test::VerboseCapture capture;
        // No plug-in is loaded at this point, so nobody can claim the location and the log line
        // must appear.
        dialog->jumpto("x");
        EXPECT_NE(capture.finish().find("jumpto: unknown location 'x'"), std::string::npos);
    }

    // The plug-in counts as enabled through its "use_" key, which is set before the manager is
    // created.
    config->set_key("use_jump", true);
    // An entry has a name, a description and factories by interface name. The manager below is
    // created for "qt", so it takes the factory under that key.
    InternalPluginEntry e{
        "jump",
        {{"fullname", "Jump"}, {"description", "d"}, {"available_for", {"qt"}}},
        {{"qt",
          [](const std::shared_ptr<Plugins>& parent, const std::shared_ptr<SimpleConfig>& cfg,
             const std::string& n) { return std::make_shared<JumpPlugin>(parent, cfg, n); }}}};
    auto plugins = Plugins::create(config, "qt", {e});
    auto plugin = std::dynamic_pointer_cast<JumpPlugin>(plugins->get_internal_plugin("jump"));
    ASSERT_TRUE(plugin);
    {
        zelvar::test::VerboseCapture capture;
        dialog->jumpto(" Fusion ");
        EXPECT_EQ(capture.finish().find("unknown location"), std::string::npos);
    }
    // The plug-in receives the trimmed lower-case form of " Fusion ", and receives it once.
    EXPECT_EQ(plugin->seen, std::vector<std::string>{"fusion"});
    // join() waits for the manager to end, so it has to be told to stop first.
    plugins->stop();
    plugins->join();
}

// ---------------------------------------------------------------------------------------------
// Events

class MainThreadPosting {
  public:
    // Sends main-thread calls through Qt's event queue for the length of a test. They are queued
    // even when posted from the GUI thread, so nothing runs until events are processed.
    MainThreadPosting()
        : previous_(Handlers::set_do_in_main_thread([](std::function<void()> call) {
              // A functor invoked on qApp runs in the thread qApp belongs to, whichever thread
              // posts it.
              QMetaObject::invokeMethod(qApp, std::move(call), Qt::QueuedConnection);
          })) {}
    // The handler is shared by the whole program, so leaving it in place would affect the tests
    // that follow.
    ~MainThreadPosting() { Handlers::set_do_in_main_thread(previous_); }

  private:
    Handlers::MainThreadHandler previous_;
};

TEST_F(NetworkDialogTest, EventsFromAnotherThreadRefreshOnTheGuiThreadAtTheLimitersPace) {
    MainThreadPosting posting;
    open();
    std::thread t([&] {
        for (int i = 0; i < 20; ++i)
            fake->fire("status");
    });
    // After the join all twenty events have been posted, so the zero below cannot be a matter of
    // timing.
    t.join();
    EXPECT_EQ(dialog->updates(), 0); // nothing ran on the firing thread
    QCoreApplication::processEvents();
    // The first ran at once; the other nineteen collapsed into one deferred run.
    EXPECT_EQ(dialog->updates(), 1);
    // Events that arrive while a deferred run is waiting join it and ask for no run of their own.
    ASSERT_EQ(scheduled.size(), 1u);
    // Moves the time from 1000 to 1000.4 so that the limiter's interval is over when the deferred
    // call runs.
    clock = clock + 0.4;
    scheduled[0]();
    EXPECT_EQ(dialog->updates(), 2);
    fake->fire("banner");
    QCoreApplication::processEvents();
    // A "banner" event causes no refresh, so the count stays where it was.
    EXPECT_EQ(dialog->updates(), 2);
}

TEST_F(NetworkDialogTest, AnEventAfterTheDialogIsGoneDoesNothing) {
    MainThreadPosting posting;
    open();
    // A strong reference to the dialog's callback, as a network thread might hold while the dialog
    // is being destroyed.
    EventCallback callback = fake->first_callback();
    ASSERT_TRUE(callback);
    dialog.reset();
    // Destroying the dialog unregisters it from the network.
    EXPECT_FALSE(fake->first_callback());
    // The late call goes through the reference still held and must find that the dialog no longer
    // exists instead of touching it.
    std::thread t([&] { callback->fn("status", {}); });
    t.join();
    QCoreApplication::processEvents();
    // The list event's sink went with the layout as well.
    fake->list_event();
    QCoreApplication::processEvents();
}

TEST_F(NetworkDialogTest, TheWizardOpensOnTheServerTab) {
    config = zelvar::test::temp_config(dir);
    QWidget page;
    NetworkLayoutSeams seams;
    seams.run_detector = false;
    // Built without a dialog around it, so the fixture's layout() and w() do not apply here. The
    // fourth argument selects the wizard form.
    NetworkChoiceLayout l(&page, fake, config, true, seams);
    EXPECT_EQ(l.tabs()->currentIndex(), NetworkChoiceLayout::ServerTab);
    l.accept();
    // Accepting without an edit must not apply anything, so the network is not restarted for
    // nothing.
    EXPECT_TRUE(fake->set_calls.empty());
}

} // namespace
} // namespace zelvar::qt
