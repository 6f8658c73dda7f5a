// The Addresses tab over the offline fixture wallet and the recording window fake: the tree's
// shape and order, marks, the filter, the context menus and picker mode.

#include <set>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QMenu>
#include <QTest>
#include <QTextDocument>

#include "tests/zelvar_gui/qt/fixtures/fake_tabs_host.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/wallet_lists_fixture.h"
#include "zelvar/chain/networks.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_network.h"
#include "zelvar_gui/qt/core/address_rows.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt::test {
namespace {

// Tests the Addresses tab at two levels. The first tests call plain functions on an AddressRow,
// without a widget, for tooltips and filter text. The others build an AddressList over the fixture
// wallet and a fake host that records calls by name, so a menu entry is checked by triggering it
// and reading the host's last call. Rows are looked up by address again after a rebuild, because
// the items may have been replaced. With a task thread set, the tree arrives later, and those
// tests wait for it before they read it.
const Address row_address(Address::Hash160{}, Address::ADDR_P2PKH);

// What a tooltip shows, line by line: Qt reads it as rich text when it looks like markup.
QString shown_tooltip(const QString& tip) {
    QTextDocument doc;
    // Decides as Qt does for a real tooltip, so markup in a name is lost here exactly when a user
    // would lose it.
    if (Qt::mightBeRichText(tip))
        doc.setHtml(tip);
    else
        doc.setPlainText(tip);
    return doc.toPlainText();
}

TEST(AddressRows, TooltipOfMarksShowsEachOnItsOwnLine) {
    core::AddressRow row(row_address);
    // The name carries a tag on purpose: left unescaped in a rich-text tooltip, "<b>" would vanish
    // from the shown text and the comparison would fail.
    cashacct::Info info("alice<b>", row_address, 100, "1234567890", "", std::string(64, 'a'));
    row.cash_accounts.push_back({info, "1", "alice<b>#100.1;"});
    row.default_account = 0;
    // Freezing hides the Cash Account line, while the retired line is added below whichever text
    // is there. With both flags set the result is two lines, without the account.
    struct Case {
        bool frozen, retired;
        QString shown;
    } cases[] = {
        {false, false, "Cash Account:\n  alice<b>#100.1;"},
        {true, false, "Address is frozen, right-click to unfreeze"},
        {true, true, "Address is frozen, right-click to unfreeze\nChange address is retired"},
        {false, true, "Cash Account:\n  alice<b>#100.1;\nChange address is retired"},
    };
    // One row serves all four cases; just the two flags change, and the account stays set
    // throughout.
    for (const Case& c : cases) {
        row.frozen = c.frozen;
        row.retired_change = c.retired;
        EXPECT_EQ(shown_tooltip(qstr(core::address_tooltip(row))), c.shown)
            << c.frozen << c.retired;
    }
    // Without an account the retired line must stand alone, with no empty line above it, and a row
    // with no marks gives an empty tooltip.
    core::AddressRow plain(row_address);
    plain.retired_change = true;
    EXPECT_EQ(shown_tooltip(qstr(core::address_tooltip(plain))), "Change address is retired");
    plain.retired_change = false;
    EXPECT_EQ(core::address_tooltip(plain), "");
}

TEST(AddressRows, FilterTextDropsTheChainPrefix) {
    // Blanks around the text go and the prefix matches in any letter case, but the rest keeps its
    // case: "BitcoinCash:QPABC" gives "QPABC". A prefix with nothing after it, a prefix without
    // its colon and the prefix of another chain are left alone.
    const std::pair<std::string, std::string> cases[] = {
        {"  bitcoincash:qpabc ", "qpabc"},
        {"BitcoinCash:QPABC", "QPABC"},
        {"bitcoincash:", "bitcoincash:"},
        {"bitcoincash", "bitcoincash"},
        {"qpabc", "qpabc"},
        {"bchtest:qp", "bchtest:qp"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(core::address_filter_text(in, "bitcoincash"), out) << in;
}

class AddressListTest : public ::testing::Test {
  protected:
    AddressListTest() : host(f.config, f.wallet()) {}

    // Finds an entry by its exact text, including a count such as "(2)". Null means the menu does
    // not offer it, which some tests check for.
    static QAction* action(QMenu& menu, const QString& text) {
        for (QAction* a : menu.actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }
    // Makes the selection exactly these addresses. Items are turned into view indexes first,
    // because the view shows the tree through a proxy, and the Rows flag takes in the whole row
    // instead of one cell.
    void select(AddressList& list, const std::vector<Address>& addrs) {
        list.selectionModel()->clearSelection();
        for (const Address& a : addrs)
            list.selectionModel()->select(list.view_index(list.item_of(a)),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Calls on_update directly so the rows exist when the helper returns. The ASSERT ends just
    // this helper on failure, not the test that called it.
    void show_built(AddressList& list) {
        list.show();
        list.on_update();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    }

    // Must stay above host, which is built from its config and wallet and has to be destroyed
    // before it.
    WalletListsFixture f;
    FakeTabsHost host;
};

TEST_F(AddressListTest, TreeShapeOrderAndStateAcrossRebuilds) {
    AddressList list(&host);
    show_built(list);
    Abstract_Wallet& w = *f.wallet();
    ASSERT_EQ(list.topLevelItemCount(), 2);
    SortableTreeWidgetItem* recv = list.topLevelItem(0);
    SortableTreeWidgetItem* change = list.topLevelItem(1);
    EXPECT_EQ(recv->text(0), "Receiving");
    EXPECT_EQ(change->text(0), "Change");
    EXPECT_TRUE(list.isExpanded(list.view_index(recv)));
    EXPECT_FALSE(recv->flags() & Qt::ItemIsEditable);
    // Group rows carry no address; this is how they differ from address rows in the data.
    EXPECT_FALSE(recv->data(0, AddressList::DataRoles::address).isValid());
    // The folding rows come first, holding used receiving and empty change addresses.
    ASSERT_EQ(recv->child(0)->text(0), "Used");
    EXPECT_EQ(change->child(0)->text(0), "Empty");
    SortableTreeWidgetItem* used = recv->child(0);
    for (int i = 0; i < used->childCount(); ++i) {
        ASSERT_TRUE(list.row_of(used->child(i)));
        EXPECT_TRUE(w.is_used(list.row_of(used->child(i))->address));
    }
    // The used receiving address sits inside the folding row, while the change address, not being
    // empty, hangs directly under its group.
    EXPECT_EQ(list.item_of(f.history.recv0)->parent(), used);
    EXPECT_EQ(list.item_of(f.history.change0)->parent(), change);
    // Sorting is on but nothing was sorted: the proxy shows the built order.
    EXPECT_TRUE(list.isSortingEnabled());
    EXPECT_EQ(list.proxy()->index(0, 0).data().toString(), "Receiving");
    EXPECT_EQ(list.proxy()->index(0, 0, list.proxy()->index(0, 0)).data().toString(), "Used");
    // Index and count columns; without fiat the count is the fifth.
    SortableTreeWidgetItem* r5 = list.item_of(f.recv5);
    EXPECT_EQ(r5->text(1), "5");
    ASSERT_EQ(list.tree_model()->columnCount(), 5);
    EXPECT_EQ(list.tree_model()->headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(), "Tx");
    // Confirms that the wallet really has one transaction here, so the "1" in the next check is a
    // count and not a chance match.
    ASSERT_EQ(w.get_address_history(f.recv5).size(), 1u);
    EXPECT_EQ(r5->text(4), "1");

    // Expanded state and selection survive a rebuild.
    list.setExpanded(list.view_index(used), true);
    list.setExpanded(list.view_index(change), false);
    select(list, {f.recv5});
    list.on_update();
    EXPECT_TRUE(list.isExpanded(list.view_index(list.topLevelItem(0)->child(0))));
    EXPECT_FALSE(list.isExpanded(list.view_index(list.topLevelItem(1))));
    ASSERT_EQ(list.selected_addresses().size(), 1u);
    EXPECT_EQ(list.selected_addresses().front(), f.recv5);
}

// Built on a task thread, the tree is the one a rebuild on the GUI thread makes; built again it
// is attached only when it shows something new, with the selection kept.
TEST_F(AddressListTest, TheTreeBuiltOnTheTaskThreadIsThatOfTheGuiThread) {
    // The reference tree: it gets no task thread, so it is built on the GUI thread.
    AddressList here(&host);
    show_built(here);
    // Declared before the list that uses it, so the list is destroyed first and never holds a
    // pointer to a thread that is gone.
    TaskThread thread(nullptr);
    AddressList there(&host);
    there.set_task_thread(&thread);
    there.show();
    const auto rebuilt = [&] {
        // The qualified name picks the update of MyTreeWidget itself, whatever the derived class
        // declares under that name.
        there.MyTreeWidget::update();
        return wait_until([&] { return !there.building(); });
    };
    ASSERT_TRUE(rebuilt());
    EXPECT_EQ(cells_of(there), cells_of(here));
    EXPECT_TRUE(there.isExpanded(there.view_index(there.topLevelItem(0))));
    SortableTreeWidgetItem* r5 = there.item_of(f.recv5);
    select(there, {f.recv5});
    ASSERT_TRUE(rebuilt());
    // Comparing item pointers shows that the old rows were kept; equal text alone would not tell
    // them from a fresh copy.
    EXPECT_EQ(there.item_of(f.recv5), r5) << "the same rows stay";
    EXPECT_EQ(there.unchanged_count(), 1);
    // A new label makes the built tree differ from the attached one, so this time the rows are
    // replaced and the count of unchanged builds stays at 1.
    f.wallet()->set_label(f.recv5, "shop");
    ASSERT_TRUE(rebuilt());
    ASSERT_NE(there.item_of(f.recv5), r5);
    EXPECT_EQ(there.item_of(f.recv5)->text(2), "shop");
    EXPECT_EQ(there.selected_addresses(), std::vector<Address>{f.recv5});
    EXPECT_EQ(there.unchanged_count(), 1);
}

// A label refresh after the rows were read from the wallet, before they are attached, reaches
// the new rows.
TEST_F(AddressListTest, ALabelRefreshWhileTheTreeIsBuiltReachesTheNewRows) {
    TaskThread thread(nullptr);
    AddressList list(&host);
    show_built(list);
    // Set after the first build, which therefore ran on the GUI thread and left rows in place to
    // compare with.
    list.set_task_thread(&thread);
    list.MyTreeWidget::update();
    // Waits until the task has run, but not for its result to be delivered, so the list still
    // counts as building. The label change below falls into exactly that gap.
    wait_until_run(thread);
    ASSERT_TRUE(list.building());
    // Remembered from the tree still attached, to prove later that the row carrying the label is a
    // new one.
    SortableTreeWidgetItem* old = list.item_of(f.recv6);
    f.wallet()->set_label(f.recv6, "late");
    list.update_labels();
    ASSERT_TRUE(wait_for_deliveries(thread));
    ASSERT_NE(list.item_of(f.recv6), old);
    EXPECT_EQ(list.item_of(f.recv6)->text(2), "late");
}

TEST_F(AddressListTest, FrozenMarkAndFilter) {
    AddressList list(&host);
    show_built(list);
    // 0/3 is frozen in the fixture.
    SortableTreeWidgetItem* frozen = list.item_of(f.recv3);
    ASSERT_TRUE(frozen);
    EXPECT_EQ(frozen->toolTip(0), "Address is frozen, right-click to unfreeze");
    EXPECT_EQ(frozen->background(0).color(), color_scheme().BLUE.as_color(true));

    const QString full = QString::fromStdString(f.recv5.to_full_string(Address::FMT_CASHADDR));
    // Only the prefix is put in upper case, the address itself stays as it was, so the filter has
    // to recognise the prefix whatever its case.
    list.filter(full.left(int(net().CASHADDR_PREFIX.size())).toUpper() +
                full.mid(int(net().CASHADDR_PREFIX.size())));
    EXPECT_TRUE(list.is_shown(list.item_of(f.recv5)));
    EXPECT_FALSE(list.is_shown(list.item_of(f.recv6)));
    // The prefix alone stays the search text (stripped, it would show every row).
    list.filter(QString::fromStdString(net().CASHADDR_PREFIX) + ":");
    EXPECT_FALSE(list.is_shown(list.item_of(f.recv5)));
    list.filter("");
    EXPECT_TRUE(list.is_shown(list.item_of(f.recv6)));
}

// The synchronizer's word on which change addresses are retired; nothing else.
class RetiringSynchronizer : public WalletSynchronizer {
  public:
    explicit RetiringSynchronizer(std::set<std::string> retired) : retired_(std::move(retired)) {}
    void add(const Address&, bool) override {}
    bool is_retired_change_scripthash(const std::string& scripthash_hex) const override {
        return retired_.count(scripthash_hex) != 0;
    }
    void save() override {}
    void release() override {}
    bool is_up_to_date() const override { return true; }
    void clear_retired_change_addrs() override {}
    std::set<std::string> change_scripthashes_that_are_retired() const override { return retired_; }

  private:
    std::set<std::string> retired_;
};

// Gives the wallet a network that drops callbacks and reports the fixture's stored height, so
// nothing in the test depends on a connection.
class QuietNetwork : public WalletNetwork {
  public:
    void trigger_callback(const std::string&, const CallbackArgs&) override {}
    bool has_callbacks(const std::string&) const override { return false; }
    int get_local_height() const override { return zelvar::test::HistoryFixture::stored_height; }
};

TEST_F(AddressListTest, AFrozenRetiredChangeAddressTellsBothOnTwoLines) {
    Abstract_Wallet& w = *f.wallet();
    const Address change = f.history.change0;
    w.set_network(std::make_shared<QuietNetwork>());
    // The synchronizer names change addresses by script hash, so the address is converted before
    // it goes into the set.
    w.set_synchronizer(
        std::make_shared<RetiringSynchronizer>(std::set<std::string>{change.to_scripthash_hex()}));
    w.set_frozen_state({change}, true);
    {
        // The inner block destroys the list before the synchronizer and network are taken from the
        // wallet again.
        AddressList list(&host);
        show_built(list);
        SortableTreeWidgetItem* item = list.item_of(change);
        ASSERT_TRUE(item);
        EXPECT_EQ(shown_tooltip(item->toolTip(0)),
                  "Address is frozen, right-click to unfreeze\nChange address is retired");
        EXPECT_EQ(item->foreground(0).color(), color_scheme().GRAY.as_color(false));
    }
    w.set_synchronizer(nullptr);
    w.set_network(nullptr);
}

TEST_F(AddressListTest, Menus) {
    AddressList list(&host);
    show_built(list);
    // A group row toggles and shows no menu.
    SortableTreeWidgetItem* change = list.topLevelItem(1);
    list.selectionModel()->clearSelection();
    list.selectionModel()->select(list.view_index(change),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Compared with the state before, so the check holds whether the group starts open or closed.
    const bool was = list.isExpanded(list.view_index(change));
    EXPECT_EQ(list.menu_for(change, 0), nullptr);
    EXPECT_NE(list.isExpanded(list.view_index(change)), was);

    // One address with history (0/2 holds one plain coin): "Request payment" disabled; freeze
    // offered, not unfreeze.
    select(list, {f.history.recv2});
    // The caller owns the menu that menu_for returns; the unique_ptr frees it, also when it is
    // reset to the next one.
    std::unique_ptr<QMenu> m(list.menu_for(list.item_of(f.history.recv2), 0));
    ASSERT_TRUE(m);
    ASSERT_TRUE(action(*m, "Request payment"));
    EXPECT_FALSE(action(*m, "Request payment")->isEnabled());
    EXPECT_TRUE(action(*m, "Freeze"));
    EXPECT_FALSE(action(*m, "Unfreeze"));
    EXPECT_TRUE(action(*m, "No Cash Accounts"));
    // trigger() runs the entry's handler at once, so the host's record can be read on the next
    // line.
    action(*m, "Details...")->trigger();
    EXPECT_EQ(host.last("show_address")->args.front(), f.history.recv2.to_cashaddr());
    action(*m, "Spend from")->trigger();
    // Checked first, as there may be no recorded call and the next line reads through the result.
    ASSERT_TRUE(host.last("spend_coins"));
    EXPECT_EQ(host.last("spend_coins")->args.size(), 1u);

    // A fresh receiving address: payment can be requested.
    select(list, {f.recv7});
    m.reset(list.menu_for(list.item_of(f.recv7), 0));
    // The expected value is worked out from the wallet by the rule itself: no history and no
    // payment request yet.
    EXPECT_EQ(action(*m, "Request payment")->isEnabled(),
              f.wallet()->get_address_history(f.recv7).empty() &&
                  !f.wallet()->get_payment_request(f.recv7, *f.config));

    // A frozen and an unfrozen one: both entries, each for the whole selection.
    select(list, {f.recv3, f.recv5});
    // Opened on one of the two selected rows, yet its entries act on both, as the count of three
    // arguments below shows.
    m.reset(list.menu_for(list.item_of(f.recv3), 0));
    ASSERT_TRUE(action(*m, "Unfreeze") && action(*m, "Freeze"));
    action(*m, "Unfreeze")->trigger();
    EXPECT_EQ(host.last("set_frozen_state")->args.size(), 3u); // two addresses and the flag
    EXPECT_TRUE(action(*m, "Copy Address (2)"));
    EXPECT_TRUE(action(*m, "Copy Address, Balance (2)"));

    // Copy with the platform shortcut puts the first selected address on the clipboard.
    select(list, {f.recv5});
    // Changing the current index also changes the selection, so the row is selected once more
    // afterwards.
    list.setCurrentIndex(list.view_index(list.item_of(f.recv5), 0));
    select(list, {f.recv5});
    QTest::keySequence(&list, QKeySequence::Copy);
    EXPECT_EQ(host.last("copy_to_clipboard")->args.front(), f.recv5.to_full_ui_string());
}

TEST_F(AddressListTest, PickerModeHasNoMenuAndNoEditing) {
    AddressList list(&host, true);
    show_built(list);
    EXPECT_EQ(list.selectionMode(), QAbstractItemView::SingleSelection);
    select(list, {f.recv5});
    // The same address and column are used as in the check on the ordinary list below, where
    // editing is allowed, so the refusal comes from picker mode.
    EXPECT_EQ(list.menu_for(list.item_of(f.recv5), 2), nullptr);
    EXPECT_FALSE(list.permit_edit(list.item_of(f.recv5), 2));
    AddressList tab(&host);
    // This list is never shown; calling on_update directly is enough to give it rows.
    tab.on_update();
    EXPECT_TRUE(tab.permit_edit(tab.item_of(f.recv5), 2));
    EXPECT_FALSE(tab.permit_edit(tab.topLevelItem(0), 2));
}

// The address dialog's own history list shows every column whole: date, amount, balance.
TEST_F(AddressListTest, TheAddressDialogsHistoryColumnsFitTheirContents) {
    AddressDialog dialog(&host, f.history.recv0);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    HistoryList* hist = dialog.history_list();
    const int rows = hist->tree_model()->rowCount();
    // Without rows the loops below would check nothing and the test would pass empty.
    ASSERT_GT(rows, 0);
    const QFontMetrics metrics(hist->font());
    for (int col = 0; col < hist->tree_model()->columnCount(); ++col) {
        // The description column is exempt from having to fit, and hidden columns have no width to
        // compare.
        if (col == HistoryList::description || hist->isColumnHidden(col))
            continue;
        for (int row = 0; row < rows; ++row) {
            const QString text = hist->tree_model()->index(row, col).data().toString();
            // Strictly greater, because a cell needs some space around its text: a column exactly
            // as wide as the text would cut it off.
            EXPECT_GT(hist->columnWidth(col), metrics.horizontalAdvance(text))
                << "column " << col << ": " << sstr(text);
        }
    }
}

// Addresses and keys in monospace stand at the size of the text around them, not at the 12
// points of a font made from its family alone.
TEST_F(AddressListTest, MonospaceTextHasTheSizeOfTheTextAroundIt) {
    // Puts the application font back when the test ends, even if an ASSERT returns early. Declared
    // first, it is destroyed last, after the widgets.
    struct AppFont {
        QFont before = QApplication::font();
        ~AppFont() { QApplication::setFont(before); }
    } app_font;
    QFont small = app_font.before;
    // A size that differs from 12 and has an exact binary form, so the sizes below can be compared
    // for equality.
    small.setPointSizeF(9.5);
    // Comes before the widgets are made, so they are built under the small font.
    QApplication::setFont(small);

    AddressList list(&host);
    show_built(list);
    const QFont cell = list.item_of(f.recv5)->font(0);
    EXPECT_EQ(cell.family(), MONOSPACE_FONT);
    EXPECT_EQ(cell.pointSizeF(), 9.5);

    AddressDialog dialog(&host, f.recv5);
    // An address without public key lines would leave just the address line to check.
    ASSERT_FALSE(dialog.pubkey_lines().empty());
    std::vector<QLineEdit*> lines = dialog.pubkey_lines();
    lines.push_back(dialog.address_line());
    for (QLineEdit* line : lines) {
        SCOPED_TRACE(sstr(line->text()));
        EXPECT_EQ(line->font().family(), MONOSPACE_FONT);
        EXPECT_EQ(line->font().pointSizeF(), 9.5);
    }
}

} // namespace
} // namespace zelvar::qt::test
