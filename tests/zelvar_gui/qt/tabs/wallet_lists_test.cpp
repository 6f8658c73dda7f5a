// The wallet lists: history, coins, invoices and requests, over an offline fixture wallet and
// the recording window fake. Row values are checked without widgets; behaviour, menus and
// settings through the lists themselves.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fixtures/fake_tabs_host.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/wallet_lists_fixture.h"
#include "zelvar/base/plugins.h"
#include "zelvar/payments/invoices.h"
#include "zelvar/payments/paymentrequest.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/core/coin_rows.h"
#include "zelvar_gui/qt/core/history_rows.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/tabs/invoice_list.h"
#include "zelvar_gui/qt/tabs/request_list.h"
#include "zelvar_gui/qt/tabs/utxo_list.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"

namespace zelvar::qt::test {
namespace {

using core::CoinMark;
using core::CoinState;

// ---------------------------------------------------------------------------------------------
// Row values

class FakeRates : public history::FiatHistory {
  public:
    // Returns both arguments as readable text instead of a price, such as "20000@1600003000", so a
    // test can see which amount and which moment a row asked for; a missing amount becomes "?".
    std::string historical_value_str(std::optional<int64_t> satoshis,
                                     int64_t timestamp) const override {
        return (satoshis ? std::to_string(*satoshis) : std::string("?")) + "@" +
               std::to_string(timestamp);
    }
};

TEST(HistoryRows, StatusIconsTooltipsAndOrder) {
    // The index is the state. States 0 and 1 share the warning icon and 2 and 3 the unconfirmed
    // one, so those pairs can't be told apart by icon.
    const char* icons[] = {"warning.png", "warning.png",  "unconfirmed.svg", "unconfirmed.svg",
                           "clock1.svg",  "clock2.svg",   "clock3.svg",      "clock4.svg",
                           "clock5.svg",  "confirmed.svg"};
    for (int state = 0; state < 10; ++state)
        EXPECT_EQ(std::string(core::history_status_icon(state)),
                  std::string(":icons/") + icons[state])
            << state;
    EXPECT_EQ(core::confirmations_tooltip(0), "0 confirmations");
    EXPECT_EQ(core::confirmations_tooltip(1), "1 confirmation");
    EXPECT_EQ(core::confirmations_tooltip(7), "7 confirmations");
    // (state, confirmations) in that order; a negative count sorts as none.
    const std::vector<std::pair<int, int>> ordered = {{0, 0}, {2, 0}, {4, 1},      {4, 2},
                                                      {8, 5}, {9, 6}, {9, 1000000}};
    // Neighbours are compared for strict order. {0, 0} before {2, 0} shows that the state counts
    // when confirmations are equal, and {4, 1} before {4, 2} that confirmations count within a
    // state.
    for (size_t i = 1; i < ordered.size(); ++i)
        EXPECT_LT(core::history_sort_key(ordered[i - 1].first, ordered[i - 1].second),
                  core::history_sort_key(ordered[i].first, ordered[i].second))
            << i;
    EXPECT_EQ(core::history_sort_key(3, -1), core::history_sort_key(3, 0));
}

TEST(HistoryRows, FixtureWalletRows) {
    zelvar::test::UtcCLocale utc;
    WalletListsFixture f;
    FakeRates rates;
    const int64_t now = 1700000000;
    const core::HistoryRows built =
        core::build_history_rows(*f.wallet(), std::nullopt, &rates, now);
    EXPECT_FALSE(built.has_unknown_balances);
    std::map<std::string, const core::HistoryRow*> by_id;
    for (const core::HistoryRow& r : built.rows)
        by_id[r.item.tx_hash] = &r;
    ASSERT_EQ(built.rows.size(), 7u);
    // Newest first: the unconfirmed one leads.
    EXPECT_EQ(built.rows.front().item.tx_hash, f.history.h3);

    const core::HistoryRow& t3 = *by_id.at(f.history.h3);
    EXPECT_LE(t3.status, 3);
    EXPECT_EQ(t3.conf_tooltip, "0 confirmations");
    // With no block time to use, the row's one satoshi is valued at the now passed in, giving
    // "1@1700000000".
    EXPECT_EQ(t3.fiat_value, "1@" + std::to_string(now)); // unconfirmed: at "now"
    const core::HistoryRow& t5 = *by_id.at(f.h5);
    EXPECT_EQ(t5.conf_tooltip, "1 confirmation");
    EXPECT_EQ(t5.status, 4);
    EXPECT_EQ(t5.label, "<b>x</b>");
    EXPECT_EQ(t5.fiat_value, "20000@1600003000"); // confirmed: at its block time
    const core::HistoryRow& t6 = *by_id.at(f.h6);
    EXPECT_EQ(t6.conf_tooltip, "7 confirmations");
    // The outgoing transaction is matched to the invoice it paid; a row without one has an empty
    // optional, as t5 shows.
    const core::HistoryRow& t2 = *by_id.at(f.history.h2);
    EXPECT_TRUE(t2.withdrawal());
    EXPECT_EQ(t2.invoice_key, f.paid_invoice_key);
    EXPECT_FALSE(t5.withdrawal());
    EXPECT_FALSE(t5.invoice_key);

    // Without fiat history no fiat texts.
    const core::HistoryRows plain =
        core::build_history_rows(*f.wallet(), std::nullopt, nullptr, now);
    EXPECT_FALSE(plain.rows.front().fiat_value);
}

TEST(HistoryRows, UnknownValueMarksUnknownBalances) {
    zelvar::test::HistoryFixture h;
    // Spends an own-address coin whose funding transaction the wallet never saw.
    auto tx = zelvar::test::TxBuilder()
                  .add_p2pkh_input(std::string(64, '9'), 0, h.pubkey(h.recv2))
                  .add_output(h.foreign, 1000)
                  .build();
    h.deliver(tx, 0);
    // The wallet recognises the spent coin as its own by address but can't know its value, so
    // neither the amount nor the balances after it can be worked out; the flag reports this for
    // the whole set of rows.
    const core::HistoryRows built = core::build_history_rows(*h.wallet, std::nullopt, nullptr, 0);
    EXPECT_TRUE(built.has_unknown_balances);
}

TEST(CoinRows, FlagsAndMarks) {
    struct Case {
        CoinState state;
        std::string flags;
        CoinMark mark;
        std::string tooltip;
    };
    // The state lists address frozen, coin frozen, token and immature in that order. Flags keep a
    // letter for each that is set, while the mark picks one: {true, true, true, false} gives "acs"
    // but the mark slp.
    const Case cases[] = {
        {{}, "", CoinMark::none, ""},
        {{true, false, false, false}, "a", CoinMark::address_frozen, "Address is frozen"},
        {{false, true, false, false}, "c", CoinMark::coin_frozen, "Coin is frozen"},
        {{true, true, false, false}, "ac", CoinMark::both_frozen, "Coin & Address are frozen"},
        {{false, false, true, false}, "s", CoinMark::slp, "Coin contains an SLP token"},
        {{true, true, true, false}, "acs", CoinMark::slp, "Coin contains an SLP token"},
        // Immature wins over the token.
        {{false, false, true, true}, "si", CoinMark::immature, "Coin is not yet mature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(core::coin_flags(c.state), c.flags);
        EXPECT_EQ(core::coin_mark(c.state), c.mark);
        EXPECT_EQ(core::coin_mark_tooltip(c.mark), c.tooltip);
    }
    EXPECT_EQ(core::output_point_header(0), "Output point");
    EXPECT_EQ(core::output_point_header(12), "Output point (12)");

    // A coinbase coin from height 7 with value 50000. At height 106 it has 106 - 7 + 1 = 100
    // confirmations and is mature; at 105 it has 99 and is not.
    Coin cb{zelvar::test::foreign_address(3),
            50000,
            std::string(64, 'c'),
            0,
            7,
            true,
            false,
            std::nullopt};
    EXPECT_TRUE(core::coin_is_immature(cb, 105));
    EXPECT_FALSE(core::coin_is_immature(cb, 106)); // height + 99
    // Maturity applies to coinbase coins alone: the same coin without the mark counts as mature at
    // height 8, one block after its own.
    cb.coinbase = false;
    EXPECT_FALSE(core::coin_is_immature(cb, 8));
}

TEST(CoinRows, FixtureWalletCoins) {
    WalletListsFixture f;
    const std::vector<core::CoinRow> rows = core::build_coin_rows(*f.wallet(), false);
    // Flags are collected by "txid:index", the name of a coin; at() throws for a coin that was not
    // built, so a missing row fails the test too.
    std::map<std::string, std::string> flags;
    for (const core::CoinRow& r : rows)
        flags[r.name] = r.flags;
    EXPECT_EQ(flags.at(f.h6 + ":0"), "ac");
    EXPECT_EQ(flags.at(f.h7 + ":0"), "i");
    EXPECT_EQ(flags.at(f.h8 + ":1"), "s");
    EXPECT_EQ(flags.at(f.h5 + ":0"), "");
    EXPECT_EQ(flags.at(f.history.h2 + ":1"), "");
    for (const core::CoinRow& r : rows) {
        if (r.name == f.h6 + ":0") {
            EXPECT_EQ(core::coin_mark_tooltip(r.mark), "Coin & Address are frozen");
        }
    }
    // The short name keeps ten characters of the transaction hash and the full output number, for
    // instance "cccccccccc...:0" for a hash of c's and output 0.
    EXPECT_EQ(core::coin_name_short(rows.front().coin),
              rows.front().coin.prevout_hash.substr(0, 10) +
                  "...:" + std::to_string(rows.front().coin.prevout_n));
}

// ---------------------------------------------------------------------------------------------
// The lists

class FilterPlugin : public BasePlugin {
  public:
    // Registers one member for each of the four list hooks, so the lists' calls reach this object;
    // what it adds or records is what the tests look for.
    FilterPlugin(const std::shared_ptr<Plugins>& parent, std::shared_ptr<SimpleConfig> config,
                 std::string name)
        : BasePlugin(parent, std::move(config), std::move(name)) {
        add_hook(hooks::history_list_filter, &FilterPlugin::filter);
        add_hook(hooks::receive_list_menu, &FilterPlugin::receive_menu);
        add_hook(hooks::history_list_context_menu_setup, &FilterPlugin::history_menu);
        add_hook(hooks::utxo_list_context_menu_setup, &FilterPlugin::coin_menu);
    }
    void history_menu(HistoryList&, QMenu& menu, SortableTreeWidgetItem*, const std::string& txid) {
        menu.addAction(QString::fromStdString("Plug-in on " + txid));
    }
    // Writes each selected coin as "name=flags", joined by commas, so the menu text shows exactly
    // what the list handed over.
    void coin_menu(UTXOList&, QMenu& menu, const std::map<std::string, std::string>& selected) {
        QStringList names;
        for (const auto& [name, flags] : selected)
            names << QString::fromStdString(name + "=" + flags);
        menu.addAction("Plug-in on " + names.join(","));
    }
    // Answers whether a row is to be hidden: true for the label "hide me", false for others. The
    // list passes a null item when a label was just edited and the transaction when it builds
    // rows, so edited_labels collects edits alone.
    std::optional<bool> filter(HistoryList&, const history::TxHistory* item,
                               const std::string& label) {
        if (!item)
            edited_labels.push_back(label);
        return label == "hide me";
    }
    void receive_menu(QMenu& menu, const Address&) { menu.addAction("From plug-in"); }
    std::vector<std::string> edited_labels;
};

class WalletListsTest : public ::testing::Test {
  protected:
    WalletListsTest() : host(f.config, f.wallet()) {}

    // Turns the plug-in on in the config before the manager is created from it, and describes it
    // by an entry whose factory builds a FilterPlugin for "qt". A test that calls this ends with
    // stop().
    std::shared_ptr<Plugins> load_plugin() {
        f.config->set_key("use_listfilter", true);
        InternalPluginEntry e{
            "listfilter",
            {{"fullname", "List filter"}, {"description", "d"}, {"available_for", {"qt"}}},
            {{"qt", [](const std::shared_ptr<Plugins>& parent,
                       const std::shared_ptr<SimpleConfig>& cfg, const std::string& n) {
                  return std::make_shared<FilterPlugin>(parent, cfg, n);
              }}}};
        return Plugins::create(f.config, "qt", {e});
    }
    // Asks the manager to stop before waiting for it; the tests do this last, after the lists that
    // call its hooks have done their work.
    static void stop(const std::shared_ptr<Plugins>& plugins) {
        plugins->stop();
        plugins->join();
    }
    static QAction* action(QMenu& menu, const QString& text) {
        for (QAction* a : menu.actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }
    static QStringList texts(QMenu& menu) {
        QStringList out;
        for (QAction* a : menu.actions())
            if (!a->isSeparator())
                out << a->text();
        return out;
    }
    // Shown and rebuilt at once.
    template <class L> void show_built(L& list) {
        // Calls on_update directly instead of waiting for an update to be scheduled, then waits
        // until the window system shows the list. A failed ASSERT_TRUE here leaves this helper,
        // not the calling test.
        list.show();
        list.on_update();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    }

    WalletListsFixture f;
    FakeTabsHost host;
};

TEST_F(WalletListsTest, HistoryUpdatesWaitWhileHiddenAndStopAfterCleanUp) {
    HistoryList list(&host);
    for (int i = 0; i < 3; ++i)
        list.update();
    // The pending flag is shared by the class, and update() does its work later. Waiting for it to
    // clear makes the zero below mean that the updates were put off, not that they had yet to run.
    ASSERT_TRUE(wait_until([] { return !HistoryList::update_pending(); }));
    EXPECT_EQ(list.rebuild_count(), 0);
    EXPECT_GT(list.deferred_update_ct(), 0);
    list.show();
    // Showing the list makes up for all three updates with one rebuild.
    ASSERT_TRUE(wait_until([&] { return list.rebuild_count() == 1; }));
    EXPECT_EQ(list.topLevelItemCount(), 7);

    list.clean_up();
    list.update();
    // The update after clean_up() is let through to its end here as well, so an unchanged count
    // proves that it did nothing.
    ASSERT_TRUE(wait_until([] { return !HistoryList::update_pending(); }));
    EXPECT_EQ(list.rebuild_count(), 1);
}

TEST_F(WalletListsTest, HistoryRowsAndAbsentRowsWhileHidden) {
    HistoryList list(&host);
    // on_update builds the rows even for a hidden list; it is update() that waits for the list to
    // be shown. This is rebuild number one.
    list.on_update();
    SortableTreeWidgetItem* t2 = list.item_of_txid(QString::fromStdString(f.history.h2));
    ASSERT_TRUE(t2);
    EXPECT_EQ(t2->text(HistoryList::amount).trimmed(), "-0.00901");
    EXPECT_EQ(t2->foreground(HistoryList::amount).color(), QColor("#BC1E1E"));
    EXPECT_FALSE(t2->icon(HistoryList::description).isNull()); // the paid invoice's seal
    EXPECT_TRUE(list.isColumnHidden(HistoryList::txid));
    // Built newest first, shown by (state, confirmations): the unconfirmed row on top.
    EXPECT_EQ(list.proxy()->index(0, 0).data(Qt::UserRole).toString(),
              QString::fromStdString(f.history.h3));

    const int deferred = list.deferred_update_ct();
    // No row has this transaction hash, so there is nothing to change in place: the call returns
    // false and, the list being hidden, leaves one more update for show(), which gives the second
    // rebuild.
    EXPECT_FALSE(list.update_item(std::string(64, 'e'), 100, 6, 1600000000));
    EXPECT_EQ(list.deferred_update_ct(), deferred + 1);
    list.show();
    ASSERT_TRUE(wait_until([&] { return list.rebuild_count() == 2; }));
}

TEST_F(WalletListsTest, TypingAWholeTxidShowsItsRow) {
    HistoryList list(&host);
    show_built(list);
    const QString id = QString::fromStdString(f.h5);
    // The hash is typed in capitals and its column is hidden, yet its row must match. The filter
    // takes effect later, hence the wait.
    list.filter(id.toUpper());
    ASSERT_TRUE(wait_until([&] { return list.proxy()->rowCount() == 1; }));
    EXPECT_TRUE(list.is_shown(list.item_of_txid(id)));
}

// A verification changes the row in place: it stays the same row, selected, current and shown.
TEST_F(WalletListsTest, VerificationUpdatesTheRowInPlace) {
    HistoryList list(&host);
    show_built(list);
    const QString id = QString::fromStdString(f.history.h3);
    SortableTreeWidgetItem* row = list.item_of_txid(id);
    ASSERT_TRUE(row);
    list.setCurrentItem(row);
    // The amount is one satoshi, 0.00000001 with eight decimals. Leaving the filter on during the
    // update shows that the changed row is still let through.
    list.filter("0.00000001"); // T3's amount
    ASSERT_TRUE(wait_until([&] { return list.proxy()->rowCount() == 1; }));
    ASSERT_TRUE(list.is_shown(row));

    // The arguments after the hash are the height 105, one confirmation and the block time. True
    // means that a row was found and changed.
    EXPECT_TRUE(list.update_item(f.history.h3, 105, 1, 1600004000));
    EXPECT_EQ(list.item_of_txid(id), row);
    EXPECT_EQ(list.currentItem(), row);
    ASSERT_EQ(list.selectedItems().size(), 1u);
    EXPECT_EQ(list.selectedItems().front(), row);
    EXPECT_TRUE(list.is_shown(row));
    EXPECT_EQ(row->toolTip(0), "1 confirmation");
    EXPECT_NE(row->text(HistoryList::date), "Unconfirmed");
    // The expected text and sort key come from core::history_status itself, so no date has to be
    // spelled out for a time zone or locale.
    const core::HistoryStatus expected =
        core::history_status(*f.wallet(), f.history.h3, 105, 1, 1600004000);
    EXPECT_EQ(row->text(HistoryList::date), QString::fromStdString(expected.text));
    // The sort key has to follow the text, or the row would keep its place among the unconfirmed
    // ones.
    EXPECT_EQ(row->data(0, DataRole).toLongLong(), expected.sort_key);
}

TEST_F(WalletListsTest, LabelEditStoresAndPluginsMayHideTheRow) {
    auto plugins = load_plugin();
    HistoryList list(&host);
    show_built(list);
    SortableTreeWidgetItem* row = list.item_of_txid(QString::fromStdString(f.history.h1));
    list.setCurrentItem(row, HistoryList::description);
    list.on_doubleclick(row, HistoryList::description);
    auto* editor = qobject_cast<QLineEdit*>(list.editor());
    ASSERT_TRUE(editor);
    // Selecting the text makes the typed label replace the old one; without it the keys would add
    // to what is there.
    editor->selectAll();
    QTest::keyClicks(editor, "hide me");
    QTest::keyClick(editor, Qt::Key_Return);
    // Return commits the text, and the editor is gone only after events have run; the label and
    // the hidden state are read after that.
    ASSERT_TRUE(wait_until([&] { return !list.editor(); }));
    EXPECT_EQ(f.wallet()->get_label(f.history.h1), "hide me");
    EXPECT_TRUE(row->isHidden());
    EXPECT_FALSE(list.is_shown(row));
    auto plugin =
        std::dynamic_pointer_cast<FilterPlugin>(plugins->get_internal_plugin("listfilter"));
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->edited_labels, std::vector<std::string>{"hide me"});

    // A rebuild asks the plug-in too: the row is built hidden.
    list.on_update();
    EXPECT_TRUE(list.item_of_txid(QString::fromStdString(f.history.h1))->isHidden());
    stop(plugins);
}

// Built on a task thread, the rows are those a rebuild on the GUI thread makes, and come in one
// piece: nothing is attached before they are all there.
TEST_F(WalletListsTest, RowsBuiltOnTheTaskThreadAreThoseOfTheGuiThread) {
    HistoryList here(&host);
    show_built(here);
    // Holds back the tasks given to its thread until release(), which makes the moment between
    // starting a build and getting its rows last long enough to check. Declared before the list
    // that uses it, it outlives that list.
    HeldTaskThread held;
    HistoryList there(&host);
    there.set_task_thread(&held.thread);
    there.show();
    // The base class's update() is called by name because HistoryList's own puts the work off;
    // this way the build has begun by the next line.
    there.MyTreeWidget::update();
    EXPECT_TRUE(there.building());
    EXPECT_EQ(there.topLevelItemCount(), 0);
    held.release();
    ASSERT_TRUE(wait_until([&] { return !there.building(); }));
    EXPECT_EQ(there.topLevelItemCount(), 7);
    EXPECT_EQ(cells_of(there), cells_of(here));
}

// The rows built again are attached only when they show something new: a label, another unit,
// rows changed in place meanwhile (the wallet's rows then replace them).
TEST_F(WalletListsTest, RowsBuiltAgainAreAttachedOnlyWhenTheyDiffer) {
    TaskThread thread(nullptr);
    HistoryList list(&host);
    list.set_task_thread(&thread);
    list.show();
    // Starts a build and waits for its end, whether or not its rows were attached; false means it
    // did not end in time.
    const auto rebuilt = [&] {
        list.MyTreeWidget::update();
        return wait_until([&] { return !list.building(); });
    };
    const QString h1 = QString::fromStdString(f.history.h1);
    ASSERT_TRUE(rebuilt());
    SortableTreeWidgetItem* row = list.item_of_txid(h1);
    ASSERT_TRUE(row);
    ASSERT_TRUE(rebuilt());
    EXPECT_EQ(list.item_of_txid(h1), row) << "the same rows stay";
    EXPECT_EQ(list.unchanged_count(), 1);

    struct Case {
        const char* what;
        std::function<void()> change;
        QString h1_amount;
    };
    // The cases build on one another: the label and the unit stay changed for the later ones. The
    // amount is 1,000,000 satoshis, which is 0.01 with eight decimals and 10 with five.
    const std::vector<Case> cases = {
        {"a label set in the wallet", [&] { f.wallet()->set_label(f.history.h1, "rent"); },
         "+0.01"},
        {"another unit", [&] { host.decimal_point = 5; }, "+10"},
        {"a row changed in place",
         [&] { ASSERT_TRUE(list.update_item(f.history.h1, 100, 9, 1600000000)); }, "+10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        ASSERT_TRUE(rebuilt());
        SortableTreeWidgetItem* now = list.item_of_txid(h1);
        ASSERT_TRUE(now);
        EXPECT_NE(now, row);
        row = now;
        EXPECT_EQ(now->text(HistoryList::amount).trimmed(), c.h1_amount);
        EXPECT_EQ(now->text(HistoryList::description), "rent");
        // The change in place had claimed 9 confirmations; the rebuild brings back the wallet's 6,
        // although the wallet's own rows had not changed since the last build.
        EXPECT_EQ(now->toolTip(0), "6 confirmations") << "as the wallet has it";
    }
    EXPECT_EQ(list.unchanged_count(), 1);
}

// A verification and a label refresh that come after the rows were read from the wallet, and
// before they are attached, reach the new rows; the selected transaction stays selected.
TEST_F(WalletListsTest, ChangesInPlaceWhileRowsAreBuiltReachTheNewRows) {
    TaskThread thread(nullptr);
    HistoryList list(&host);
    // The first rows are built before the task thread is set, so the old rows are in place while
    // the next build runs on the thread.
    show_built(list);
    list.set_task_thread(&thread);
    const QString h3 = QString::fromStdString(f.history.h3);
    const QString h5 = QString::fromStdString(f.h5);
    list.setCurrentItem(list.item_of_txid(h5));
    list.MyTreeWidget::update();
    // Built, and waiting for the GUI thread to take the rows.
    wait_until_run(thread);
    ASSERT_TRUE(list.building());
    SortableTreeWidgetItem* old = list.item_of_txid(h3);
    // This changes the row now shown, which is about to be replaced by rows read before the
    // change; the list has to repeat it on the new ones.
    EXPECT_TRUE(list.update_item(f.history.h3, 105, 1, 1600004000));
    f.wallet()->set_label(f.history.h1, "late");
    list.update_labels();

    ASSERT_TRUE(wait_for_deliveries(thread));
    EXPECT_FALSE(list.building());
    SortableTreeWidgetItem* verified = list.item_of_txid(h3);
    ASSERT_TRUE(verified);
    EXPECT_NE(verified, old) << "new rows";
    EXPECT_EQ(verified->toolTip(0), "1 confirmation");
    EXPECT_EQ(verified->text(HistoryList::date),
              QString::fromStdString(
                  core::history_status(*f.wallet(), f.history.h3, 105, 1, 1600004000).text));
    EXPECT_EQ(
        list.item_of_txid(QString::fromStdString(f.history.h1))->text(HistoryList::description),
        "late");
    ASSERT_TRUE(list.currentItem());
    // The selection is carried over by transaction, since the item that was current is gone.
    EXPECT_EQ(list.currentItem(), list.item_of_txid(h5));
}

// Updates asked for while rows are built give one more build after them, not one each.
TEST_F(WalletListsTest, UpdatesAskedWhileRowsAreBuiltGiveOneMoreBuild) {
    HeldTaskThread held;
    HistoryList list(&host);
    list.set_task_thread(&held.thread);
    list.show();
    // The first call starts the build, which counts at its start; the other two find it running
    // and leave a single request for later.
    for (int i = 0; i < 3; ++i)
        list.MyTreeWidget::update();
    EXPECT_EQ(list.rebuild_count(), 1);
    held.release();
    ASSERT_TRUE(wait_until([&] { return list.rebuild_count() == 2 && !list.building(); }));
    // Draining the deliveries once more gives a third build the chance to show itself before the
    // count is checked again.
    ASSERT_TRUE(wait_for_deliveries(held.thread));
    EXPECT_EQ(list.rebuild_count(), 2);
    EXPECT_EQ(list.topLevelItemCount(), 7);
}

// Rows that come after the window's clean-up, or after the list is gone, are dropped.
TEST_F(WalletListsTest, RowsThatComeAfterTheCleanUpOrTheListAreDropped) {
    HeldTaskThread held;
    {
        HistoryList list(&host);
        show_built(list);
        SortableTreeWidgetItem* row = list.item_of_txid(QString::fromStdString(f.history.h1));
        list.set_task_thread(&held.thread);
        list.MyTreeWidget::update();
        ASSERT_TRUE(list.building());
        list.clean_up();
        held.release();
        ASSERT_TRUE(wait_for_deliveries(held.thread));
        // The old item is still there, so the late rows did not replace it after clean_up().
        EXPECT_EQ(list.item_of_txid(QString::fromStdString(f.history.h1)), row);
    }
    held.hold();
    auto list = std::make_unique<HistoryList>(&host);
    list->set_task_thread(&held.thread);
    list->show();
    list->MyTreeWidget::update();
    ASSERT_TRUE(list->building());
    list.reset();
    held.release();
    // There is no list left to look at; the check is that the late delivery is handled without it.
    EXPECT_TRUE(wait_for_deliveries(held.thread));
}

TEST_F(WalletListsTest, DoubleClickOutsideDescriptionOpensTheTransaction) {
    HistoryList list(&host);
    show_built(list);
    list.on_doubleclick(list.item_of_txid(QString::fromStdString(f.h5)), HistoryList::amount);
    ASSERT_EQ(host.count("show_transaction"), 1);
    // The label goes along with the transaction as plain text, markup included; a transaction
    // without a label passes an empty one.
    EXPECT_EQ(host.last("show_transaction")->args, std::vector<std::string>{"<b>x</b>"});
    list.on_doubleclick(list.item_of_txid(QString::fromStdString(f.h6)), HistoryList::date);
    EXPECT_EQ(host.last("show_transaction")->args, std::vector<std::string>{""});
    EXPECT_FALSE(list.editor());
}

TEST_F(WalletListsTest, HistoryMenu) {
    HistoryList list(&host);
    show_built(list);
    SortableTreeWidgetItem* t2 = list.item_of_txid(QString::fromStdString(f.history.h2));
    // menu_for_column takes the row from the current item, so this has to come before it.
    list.setCurrentItem(t2, 0);
    std::unique_ptr<QMenu> menu(list.menu_for_column(0));
    ASSERT_TRUE(menu);
    const QStringList entries = texts(*menu);
    ASSERT_GE(entries.size(), 3);
    EXPECT_EQ(entries[0], "&Copy ID");
    EXPECT_EQ(entries[1], "&Details");
    EXPECT_EQ(entries[2], "View invoice");
    action(*menu, "&Copy ID")->trigger();
    EXPECT_EQ(host.last("copy_to_clipboard")->args, std::vector<std::string>{f.history.h2});
    action(*menu, "View invoice")->trigger();
    EXPECT_EQ(host.last("show_invoice")->args, std::vector<std::string>{f.paid_invoice_key});

    // On the Description column: copy the text and edit it.
    std::unique_ptr<QMenu> on_label(list.menu_for_column(HistoryList::description));
    EXPECT_TRUE(action(*on_label, "&Edit Description"));
    EXPECT_FALSE(action(*on_label, "View invoice") == nullptr);
    SortableTreeWidgetItem* t5 = list.item_of_txid(QString::fromStdString(f.h5));
    list.setCurrentItem(t5, HistoryList::amount);
    std::unique_ptr<QMenu> plain(list.menu_for_column(HistoryList::amount));
    EXPECT_FALSE(action(*plain, "View invoice"));
    EXPECT_FALSE(action(*plain, "&Edit Amount"));
    action(*plain, "&Copy Amount")->trigger();
    // 20000 satoshis are 0.0002 with eight decimals, and the copied text has no padding.
    EXPECT_EQ(host.last("copy_to_clipboard")->args, std::vector<std::string>{"+0.0002"});
}

// Plug-ins add to both menus, seeing the row's transaction or the selected coins and their
// flags; the history menu links the transaction to the configured explorer.
TEST_F(WalletListsTest, MenuHooksAndTheExplorerEntry) {
    auto plugins = load_plugin();
    {
        // The inner blocks destroy each list before the plug-in manager is stopped.
        HistoryList list(&host);
        show_built(list);
        list.setCurrentItem(list.item_of_txid(QString::fromStdString(f.history.h2)), 0);
        std::unique_ptr<QMenu> menu(list.menu_for_column(0));
        EXPECT_TRUE(action(*menu, "View on block explorer"));
        EXPECT_TRUE(action(*menu, QString::fromStdString("Plug-in on " + f.history.h2)))
            << texts(*menu).join("|").toStdString();
    }
    {
        UTXOList list(&host);
        show_built(list);
        const std::string frozen = f.h6 + ":0";
        list.setCurrentItem(list.item_of_name(frozen), 0);
        std::unique_ptr<QMenu> menu(list.menu_for(list.item_of_name(frozen), 0));
        // The expected flags come from the list's own selection; the check that they are not empty
        // keeps the comparison from passing on a coin without flags.
        const std::string flags = list.get_selected().at(frozen);
        EXPECT_FALSE(flags.empty());
        EXPECT_TRUE(action(*menu, QString::fromStdString("Plug-in on " + frozen + "=" + flags)))
            << texts(*menu).join("|").toStdString();
    }
    stop(plugins);
}

TEST_F(WalletListsTest, CoinListRowsAndLabelTooltipAsText) {
    UTXOList list(&host);
    show_built(list);
    EXPECT_EQ(list.topLevelItemCount(), 6);
    EXPECT_EQ(list.tree_model()
                  ->headerData(UTXOList::Col::output_point, Qt::Horizontal, Qt::DisplayRole)
                  .toString(),
              "Output point (6)");
    SortableTreeWidgetItem* labelled = list.item_of_name(f.h5 + ":0");
    ASSERT_TRUE(labelled);
    EXPECT_EQ(labelled->text(UTXOList::Col::label), "<b>x</b>");
    // Qt may render a tool tip as rich text, so the label is escaped there; the cell itself shows
    // the label unchanged.
    EXPECT_EQ(labelled->toolTip(UTXOList::Col::label), "&lt;b&gt;x&lt;/b&gt;");
    SortableTreeWidgetItem* frozen = list.item_of_name(f.h6 + ":0");
    EXPECT_EQ(frozen->toolTip(0), "Coin & Address are frozen");
    EXPECT_EQ(frozen->data(0, UTXOList::DataRoles::frozen_flags).toString(), "ac");
    EXPECT_EQ(list.item_of_name(f.h7 + ":0")->toolTip(0), "Coin is not yet mature");
    EXPECT_EQ(list.item_of_name(f.h8 + ":1")->toolTip(0), "Coin contains an SLP token");
    // No sort keys: the default sort (Amount, descending) compares the amount texts as numbers.
    EXPECT_EQ(list.proxy()->index(0, 0).data(UTXOList::DataRoles::name).toString(),
              QString::fromStdString(f.history.h2 + ":1"));
}

TEST_F(WalletListsTest, CoinMenus) {
    UTXOList list(&host);
    show_built(list);
    // Replaces the selection with whole rows of the named coins. Indexes are those of the view,
    // which sorts and filters, not of the underlying items.
    auto select = [&](std::vector<std::string> names) {
        list.selectionModel()->clearSelection();
        for (const std::string& n : names)
            list.selectionModel()->select(list.view_index(list.item_of_name(n)),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    const std::string spendable = f.h5 + ":0", frozen = f.h6 + ":0", slp = f.h8 + ":1";

    // One spendable and one frozen: Spend takes only the spendable one; the four entries.
    select({spendable, frozen});
    std::unique_ptr<QMenu> multi(list.menu_for(list.item_of_name(spendable), 0));
    QAction* spend = action(*multi, "Spend");
    ASSERT_TRUE(spend);
    EXPECT_TRUE(spend->isEnabled());
    spend->trigger();
    EXPECT_EQ(host.last("spend_coins")->args, std::vector<std::string>{spendable});
    for (const char* entry :
         {"Freeze Coins", "Unfreeze Coins", "Freeze Addresses", "Unfreeze Addresses"})
        EXPECT_TRUE(action(*multi, entry)) << entry;
    action(*multi, "Unfreeze Addresses")->trigger();
    std::vector<std::string> unfrozen = host.last("set_frozen_state")->args;
    ASSERT_EQ(unfrozen.size(), 3u);
    EXPECT_EQ(unfrozen.back(), "unfreeze");
    // The list sends the addresses of both coins, frozen or not, followed by the action. The
    // action is taken off before sorting, because the order of the addresses is left open.
    unfrozen.pop_back();
    std::sort(unfrozen.begin(), unfrozen.end());
    std::vector<std::string> both{f.history.recv2.to_cashaddr(), f.recv3.to_cashaddr()};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(unfrozen, both);

    // The frozen coin alone: both frozen states and their unfreeze entries.
    select({frozen});
    // The column matters: the copy entry takes its name from that column's header, which includes
    // the coin count, while the copied text is the coin's full name.
    std::unique_ptr<QMenu> one(
        list.menu_for(list.item_of_name(frozen), UTXOList::Col::output_point));
    const QStringList entries = texts(*one);
    for (const char* entry : {"Coin is frozen", "Unfreeze Coin", "Address is frozen",
                              "Unfreeze Address", "Copy Output point (6)", "Details"})
        EXPECT_TRUE(entries.contains(entry)) << entry;
    // This entry states the condition and can't be chosen; the change is made through the separate
    // unfreeze entry.
    EXPECT_FALSE(action(*one, "Coin is frozen")->isEnabled());
    EXPECT_FALSE(action(*one, "Spend")->isEnabled());
    action(*one, "Unfreeze Coin")->trigger();
    EXPECT_EQ(host.last("set_frozen_coin_state")->args,
              (std::vector<std::string>{frozen, "unfreeze"}));
    action(*one, "Copy Output point (6)")->trigger();
    EXPECT_EQ(host.last("copy_to_clipboard")->args, std::vector<std::string>{frozen});

    // A token coin alone: spending is locked.
    select({slp});
    std::unique_ptr<QMenu> token(list.menu_for(list.item_of_name(slp), 0));
    QAction* locked = action(*token, "SLP Token: Spend Locked");
    ASSERT_TRUE(locked);
    EXPECT_FALSE(locked->isEnabled());
    EXPECT_TRUE(action(*token, "Freeze Coin"));
    EXPECT_TRUE(action(*token, "Freeze Address"));
    EXPECT_TRUE(action(*token, "Show Cash Accounts")->isCheckable());
}

TEST_F(WalletListsTest, CoinListSortAndCashAccountsSettingArePerWallet) {
    const auto path = f.wallet()->storage().path();
    {
        // The list is destroyed before the storage is written, so whatever it saves by then is in
        // the file.
        UTXOList list(&host);
        list.sortByColumn(UTXOList::Col::height, Qt::AscendingOrder);
        list.set_show_cash_accounts(true);
    }
    // Closed and opened again: a copy of the written file, as another run would read it.
    f.wallet()->storage().write();
    const auto copy = f.dir / "reopened_wallet";
    std::filesystem::copy_file(path, copy);
    auto reopened = Wallet(std::make_shared<WalletStorage>(copy));
    // Both hosts share the config, so what sets them apart is the wallet storage; the last check
    // reads the setting there directly.
    FakeTabsHost again(f.config, reopened);
    UTXOList list(&again);
    EXPECT_EQ(list.header()->sortIndicatorSection(), int(UTXOList::Col::height));
    EXPECT_EQ(list.header()->sortIndicatorOrder(), Qt::AscendingOrder);
    EXPECT_TRUE(list.show_cash_accounts());
    // The value is the column and the sort order, with 0 for Qt::AscendingOrder.
    EXPECT_EQ(reopened->storage().get("mytreewidget_default_sort_UTXOList"),
              json::array({int(UTXOList::Col::height), 0}));
}

TEST_F(WalletListsTest, InvoiceList) {
    InvoiceList list(&host);
    list.on_update();
    ASSERT_EQ(list.topLevelItemCount(), 1); // the paid one is not listed
    SortableTreeWidgetItem* row = list.topLevelItem(0);
    EXPECT_EQ(row->text(InvoiceList::expires), "Never");
    EXPECT_EQ(row->text(InvoiceList::description), "Coffee beans");
    EXPECT_EQ(row->text(InvoiceList::status), "Pending");
    EXPECT_EQ(host.invoices_caption, true);

    std::unique_ptr<QMenu> menu(list.menu_for(row, InvoiceList::description));
    EXPECT_EQ(texts(*menu), (QStringList{"Copy Description", "Details", "Pay Now", "Delete"}));
    action(*menu, "Pay Now")->trigger();
    action(*menu, "Delete")->trigger();
    EXPECT_EQ(host.last("do_pay_invoice")->args, std::vector<std::string>{f.unpaid_invoice_key});
    EXPECT_EQ(host.last("delete_invoice")->args, std::vector<std::string>{f.unpaid_invoice_key});
}

TEST_F(WalletListsTest, InvoiceListKeepsItsBuiltOrderAndImportFailureIsShown) {
    // The memos are out of alphabetical order, so a sort by text would show. The first letter also
    // seeds the address, 98 for 'b' and 97 for 'a', which gives each of these invoices a different
    // payee.
    for (const char* memo : {"b second", "a third", "c fourth"})
        f.wallet()->invoices->add(
            std::make_shared<paymentrequest::PaymentRequest>(paymentrequest::make_unsigned_request(
                {{"address", zelvar::test::foreign_address(uint32_t(memo[0])).to_ui_string()},
                 {"amount", 1000},
                 {"memo", memo},
                 {"time", 1600000000},
                 {"exp", 0}})));
    InvoiceList list(&host);
    list.on_update();
    // -1 means that no column sorts the list; the rows then keep the order in which they were
    // built, with the fixture's invoice first.
    EXPECT_EQ(list.header()->sortIndicatorSection(), -1);
    QStringList shown;
    for (int i = 0; i < list.proxy()->rowCount(); ++i)
        shown << list.proxy()->index(i, InvoiceList::description).data().toString();
    EXPECT_EQ(shown, (QStringList{"Coffee beans", "b second", "a third", "c fourth"}));

    const auto bad = f.dir / "invoices.json";
    // The array is cut off, so parsing fails after the file was opened; the stream closes at the
    // end of the statement, before the import reads it.
    std::ofstream(bad) << "[1, 2";
    ScriptedScope scope;
    scope.prompts.answer_path(QString::fromStdString(bad.string()));
    scope.prompts.answer_box(QMessageBox::Ok);
    list.import_invoices();
    ASSERT_EQ(scope.prompts.choosers.size(), 1u);
    EXPECT_EQ(scope.prompts.choosers[0].title, "Select your wallet file");
    ASSERT_EQ(scope.prompts.boxes.size(), 1u);
    EXPECT_FALSE(scope.prompts.boxes[0].text.isEmpty());
    EXPECT_EQ(list.topLevelItemCount(), 4);
}

TEST_F(WalletListsTest, RequestList) {
    auto plugins = load_plugin();
    // The list lives inside a real window that is shown, because a child of a hidden window
    // reports isVisible() as false whatever its own state; the check at the end depends on it.
    QWidget window;
    host.top_level = &window;
    window.show();
    RequestList list(&host, &window);
    list.on_update();
    // The change-address request is left out; the form got a fresh receiving address.
    ASSERT_EQ(list.topLevelItemCount(), 2);
    EXPECT_EQ(host.requests_caption, true);
    EXPECT_EQ(host.count("set_receive_address"), 1);

    SortableTreeWidgetItem* raw = nullptr;
    for (int i = 0; i < list.topLevelItemCount(); ++i)
        if (list.topLevelItem(i)->text(RequestList::description) == "Raw data")
            raw = list.topLevelItem(i);
    ASSERT_TRUE(raw);
    // Making a request the current row fills the receive form through the host, with its address,
    // amount and data.
    list.setCurrentItem(raw);
    ASSERT_TRUE(host.receive_form);
    EXPECT_EQ(host.receive_form->address, f.recv6);
    EXPECT_TRUE(host.receive_form->opreturn_raw);
    EXPECT_EQ(host.receive_form->opreturn_text, "6a0401020304");
    EXPECT_EQ(host.receive_form->amount, 25000);

    std::unique_ptr<QMenu> menu(list.menu_for(raw, RequestList::description));
    EXPECT_EQ(texts(*menu), (QStringList{"Copy Description", "Copy URI", "Save as BIP70 file",
                                         "Delete", "From plug-in"}));
    action(*menu, "Copy URI")->trigger();
    EXPECT_EQ(host.last("view_and_paste")->args,
              (std::vector<std::string>{"URI", "", "uri:" + f.recv6.to_cashaddr()}));
    action(*menu, "Save as BIP70 file")->trigger();
    EXPECT_EQ(host.last("export_payment_request")->args,
              std::vector<std::string>{f.recv6.to_cashaddr()});

    // Editing the description saves the request again.
    list.editItem(raw, RequestList::description);
    auto* editor = qobject_cast<QLineEdit*>(list.editor());
    ASSERT_TRUE(editor);
    editor->setText("Raw data, renamed");
    QTest::keyClick(editor, Qt::Key_Return);
    // Waiting for the recorded save ensures that the edit has been carried through before the
    // label is read.
    ASSERT_TRUE(wait_until([&] { return host.count("save_payment_request") == 1; }));
    EXPECT_EQ(f.wallet()->get_label_text(f.recv6.to_storage_string()), "Raw data, renamed");

    // Without requests the list and its caption hide.
    for (const Address& a : {f.recv6, f.recv7, f.change1})
        f.wallet()->remove_payment_request(a, *f.config);
    // All three requests are gone by now, the unlisted change-address one included, so this update
    // finds nothing to show.
    list.on_update();
    EXPECT_FALSE(list.isVisible());
    EXPECT_EQ(host.requests_caption, false);
    stop(plugins);
}

} // namespace
} // namespace zelvar::qt::test
