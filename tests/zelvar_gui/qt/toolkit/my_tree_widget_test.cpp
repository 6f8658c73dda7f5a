// The wallet lists' base: editing labels, postponed refreshes, the filter, the order, the sort
// kept in the wallet file and rows updated in place.

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLineEdit>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/toolkit/my_tree_widget.h"

namespace zelvar::qt::test {
namespace {

using zelvar::test::TempDir;

// The behaviour of MyTreeWidget is checked through TestList, a four-column list that counts its
// refreshes and edits, while FakeOwner supplies a real wallet kept in a temporary directory. Rows
// live in a source model, and proxy() gives the filtered and sorted view of them, so checks of the
// shown order read the proxy and map back to items. A changed label travels from the editor
// through on_edited to the wallet and then to the owner's update_labels. The chosen sort goes to
// the wallet's storage, where the next list built under the same name finds it.
class FakeOwner : public TreeWidgetOwner {
  public:
    explicit FakeOwner(const TempDir& dir)
        : wallet_(
              restore_wallet_from_text("1BoatSLRHtKNngkdXEeobR76b53LETtpyT", dir / "w").wallet) {}
    std::shared_ptr<SimpleConfig> config() const override { return nullptr; }
    std::shared_ptr<Abstract_Wallet> wallet() const override { return wallet_; }
    void update_labels() override { ++labels_updated; }
    // Counts the owner's notifications, so a test can tell an edit that reached the wallet from an
    // editor that merely closed.
    int labels_updated = 0;

  private:
    std::shared_ptr<Abstract_Wallet> wallet_;
};

// Text, a number without sort key, an amount with a key, an editable label.
class TestList : public MyTreeWidget {
  public:
    // Columns 0 and 3 are searched by their text and column 1 by its stored data, so a filter test
    // can hit one path without the other. Deferring is off unless asked for, which lets update()
    // on a visible list be counted at once.
    static Options options(bool deferred = false) {
        Options o;
        o.stretch_column = 3;
        o.deferred_updates = deferred;
        o.save_sort_settings = true;
        o.filter_columns = {0, 3};
        o.filter_data_columns = {1};
        return o;
    }
    // The name "TestList" becomes the end of the storage key mytreewidget_default_sort_TestList,
    // so two lists built here share one saved sort.
    explicit TestList(TreeWidgetOwner* owner, Options o = options())
        : MyTreeWidget(owner, {}, {"Text", "Number", "Amount", "Label"}, "TestList", o) {}

    void on_update() override { ++updates; }
    // Counts the edit and then passes it on. Without the call to the base class the label would
    // not be written to the wallet and the owner would not be told.
    void on_edited(SortableTreeWidgetItem* item, int column, const QString& prior) override {
        ++edits;
        MyTreeWidget::on_edited(item, column, prior);
    }
    // The amount key does double duty: its text is what column 2 shows and, when valid, the value
    // itself is the sort key under DataRole. The new item is handed over to the list.
    SortableTreeWidgetItem* add(const QString& text, const QString& number = {},
                                QVariant amount_key = {}, const QString& label = {}) {
        auto* item = new SortableTreeWidgetItem({text, number, amount_key.toString(), label});
        // This is the key of the row's label: an edit of column 3 is stored in the wallet under
        // this value.
        item->setData(0, Qt::UserRole, text);
        // An invalid key is not stored, which leaves the row without a sort key, so sorting falls
        // back to the cell's text.
        if (amount_key.isValid())
            item->setData(2, DataRole, amount_key);
        addTopLevelItem(item);
        return item;
    }
    // Reads the proxy, so hidden rows are absent and the rest come in the order shown. Child rows
    // are not visited.
    QStringList column_order(int column) const {
        QStringList out;
        for (int r = 0; r < proxy()->rowCount(); ++r)
            out << proxy()->index(r, column).data().toString();
        return out;
    }
    int updates = 0;
    int edits = 0;
};

// The view commits and closes an editor from the event loop.
void press_in_editor(MyTreeWidget& list, Qt::Key key) {
    // An editor must be open when this is called. The wait of up to two seconds lets callers check
    // the edit and refresh counts right afterwards, when the editor is already gone.
    QTest::keyClick(list.editor(), key);
    EXPECT_TRUE(wait_until([&] { return list.editor() == nullptr; }, 2000));
}

class ListTest : public ::testing::Test {
  protected:
    // Declared before owner, which is built from it. Members are destroyed in reverse order, so
    // the owner lets go of its wallet before the directory goes.
    TempDir dir;
    FakeOwner owner{dir};
};

TEST_F(ListTest, OnlyEditableColumnsOpenAnEditorAndOnlyChangesReachTheWallet) {
    TestList list(&owner);
    list.show();
    SortableTreeWidgetItem* item = list.add("1BoatSLRHtKNngkdXEeobR76b53LETtpyT", "1", 5, "old");
    // Column 0 is not editable, so the double click must leave no editor behind.
    list.on_doubleclick(item, 0);
    EXPECT_EQ(list.editor(), nullptr);

    list.on_doubleclick(item, 3);
    auto* editor = qobject_cast<QLineEdit*>(list.editor());
    ASSERT_NE(editor, nullptr);
    // Return with the text still "old" closes the editor without counting as an edit, so neither
    // the wallet nor the owner hears of it.
    press_in_editor(list, Qt::Key_Return);
    EXPECT_EQ(list.editor(), nullptr);
    EXPECT_EQ(list.edits, 0);
    EXPECT_EQ(owner.labels_updated, 0);

    list.on_doubleclick(item, 3);
    // Fetched again for each round, because the editor of the round before has been closed.
    editor = qobject_cast<QLineEdit*>(list.editor());
    ASSERT_NE(editor, nullptr);
    editor->setText("savings");
    press_in_editor(list, Qt::Key_Return);
    EXPECT_EQ(list.edits, 1);
    EXPECT_EQ(owner.labels_updated, 1);
    EXPECT_EQ(owner.wallet()->get_label_text("1BoatSLRHtKNngkdXEeobR76b53LETtpyT"), "savings");
    // Escape discards the typed text: nothing was edited.
    list.on_doubleclick(item, 3);
    editor = qobject_cast<QLineEdit*>(list.editor());
    ASSERT_NE(editor, nullptr);
    editor->setText("discarded");
    press_in_editor(list, Qt::Key_Escape);
    EXPECT_EQ(list.editor(), nullptr);
    EXPECT_EQ(list.edits, 1);
}

// Refreshing during an edit would pull the row from under the editor, so update() just leaves a
// mark. Two requests leave a single mark and therefore cause one refresh.
TEST_F(ListTest, ARefreshAskedDuringAnEditRunsOnceWhenItEnds) {
    TestList list(&owner);
    list.show();
    SortableTreeWidgetItem* item = list.add("a", "1", 1, "x");
    list.on_doubleclick(item, 3);
    ASSERT_NE(list.editor(), nullptr);
    list.update();
    list.update();
    EXPECT_EQ(list.updates, 0);
    EXPECT_TRUE(list.pending_update());
    // The label is committed unchanged, so the one refresh seen here comes from the postponed
    // request and not from an edit.
    press_in_editor(list, Qt::Key_Return);
    EXPECT_EQ(list.updates, 1);
    EXPECT_FALSE(list.pending_update());
    list.update();
    EXPECT_EQ(list.updates, 2);
}

// While hidden, the three requests are counted but none rebuilds the list. Showing it rebuilds
// once and sets the count back to zero, after which a request on the visible list runs at once.
TEST_F(ListTest, AHiddenDeferringListCountsAndRebuildsOnceWhenShown) {
    TestList list(&owner, TestList::options(true));
    for (int i = 0; i < 3; ++i)
        list.update();
    EXPECT_EQ(list.updates, 0);
    EXPECT_EQ(list.deferred_update_ct(), 3);
    list.show();
    EXPECT_EQ(list.updates, 1);
    EXPECT_EQ(list.deferred_update_ct(), 0);
    list.update();
    EXPECT_EQ(list.updates, 2);
}

TEST_F(ListTest, FilterMatchesTextColumnsAndExactDataAndKeepsParentsOfMatches) {
    TestList list(&owner);
    SortableTreeWidgetItem* text_hit = list.add("xABCy");
    SortableTreeWidgetItem* label_hit = list.add("q", {}, {}, "my abc label");
    SortableTreeWidgetItem* data_hit = list.add("r");
    // Data is compared whole, after trimming and lowering the case: "  ABC " becomes "abc" and
    // matches, while "abcd" below does not, although it contains the filter.
    data_hit->setData(1, Qt::UserRole, "  ABC ");
    SortableTreeWidgetItem* data_miss = list.add("s");
    data_miss->setData(1, Qt::UserRole, "abcd");
    // The group's own text does not match. It has to stay visible because a hidden parent would
    // hide its matching child too, while the child that does not match is still dropped.
    auto* parent = new SortableTreeWidgetItem({"group"});
    auto* child_hit = new SortableTreeWidgetItem({"child abc"});
    auto* child_miss = new SortableTreeWidgetItem({"child"});
    parent->addChild(child_hit);
    parent->addChild(child_miss);
    list.addTopLevelItem(parent);

    // The filter is kept in lower case, so "AbC" finds "xABCy" as well as "my abc label".
    list.filter("AbC");
    EXPECT_EQ(list.current_filter(), "abc");
    struct Case {
        SortableTreeWidgetItem* item;
        bool shown;
    };
    for (const Case& c :
         {Case{text_hit, true}, Case{label_hit, true}, Case{data_hit, true}, Case{data_miss, false},
          Case{parent, true}, Case{child_hit, true}, Case{child_miss, false}})
        EXPECT_EQ(list.is_shown(c.item), c.shown) << c.item->text(0).toStdString();

    // An empty filter brings back every kind of row hidden above, children included.
    list.filter("");
    for (SortableTreeWidgetItem* item : {data_miss, child_miss, parent})
        EXPECT_TRUE(list.is_shown(item));
}

TEST_F(ListTest, UnreadableDataStopsDataMatchingForThatPassOnly) {
    TestList list(&owner);
    SortableTreeWidgetItem* bad = list.add("a");
    // A QSize has no text form, so data matching stops at this row. It must be added before the
    // other row: that one holds exactly "abc" and stays hidden just because the pass gave up
    // earlier.
    bad->setData(1, Qt::UserRole, QVariant::fromValue(QSize(1, 1)));
    SortableTreeWidgetItem* later = list.add("b");
    later->setData(1, Qt::UserRole, "abc");
    list.filter("abc");
    EXPECT_FALSE(list.is_shown(later));
    // A new pass, once the unreadable row is gone, matches by data again.
    delete list.takeTopLevelItem(0);
    list.filter("abc");
    EXPECT_TRUE(list.is_shown(later));
}

TEST_F(ListTest, OrderFollowsKeysThenNumbersThenTexts) {
    TestList list(&owner);
    list.add("a", "10", 3);
    list.add("b", "9", 20);
    list.add("c", "x", 100);
    list.setSortingEnabled(true);
    // The number column has no keys, so its texts are read as numbers: 9 comes before 10, where a
    // comparison as text would put "10" first. "x" is no number and ends up last.
    list.sortByColumn(1, Qt::AscendingOrder);
    EXPECT_EQ(list.column_order(1), (QStringList{"9", "10", "x"}))
        << "numbers as numbers; a text that is no number compares as text";
    // No new sort is asked for: the changed cell is enough to have the order worked out again. As
    // text "100" would stand before "9".
    list.topLevelItem(2)->setText(1, "100");
    EXPECT_EQ(list.column_order(1), (QStringList{"9", "10", "100"}));
    // The amount column's texts would order 100 < 20 < 3; its keys decide.
    list.sortByColumn(2, Qt::AscendingOrder);
    EXPECT_EQ(list.column_order(0), (QStringList{"a", "b", "c"}));

    // Keys under another role while DataRole holds unrelated values.
    const int other = Qt::UserRole + 100;
    // The new keys are 10, 9 and 8 for a, b and c, which reverses the order. The DataRole values
    // are made equal, so they could not produce that order themselves.
    for (int i = 0; i < 3; ++i) {
        list.topLevelItem(i)->setData(2, other, 10 - i);
        list.topLevelItem(i)->setData(2, DataRole, QString("unrelated"));
    }
    // Changing the role sorts again by itself, without another sortByColumn.
    list.set_sort_key_role(other);
    EXPECT_EQ(list.column_order(0), (QStringList{"c", "b", "a"}));
}

TEST_F(ListTest, NumbersWrittenWithAnExponentSortAsNumbers) {
    TestList list(&owner);
    for (const char* text : {"2e3", "5", "1E2", "-7.5e-1", "30"})
        list.add(text, text);
    list.setSortingEnabled(true);
    list.sortByColumn(1, Qt::AscendingOrder);
    // Read as numbers these are -0.75, 5, 30, 100 and 2000. Both spellings of the exponent letter
    // count.
    EXPECT_EQ(list.column_order(1), (QStringList{"-7.5e-1", "5", "30", "1E2", "2e3"}));
}

TEST_F(ListTest, NumbersAreReadInTheUsersLocale) {
    // A default-constructed QLocale takes on the current default, so this keeps the old one for
    // restoring at the end.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    {
        // The comma is the decimal sign here, so the texts mean 1.5, 1.25 and 12. The inner block
        // ends the list's life before the old locale returns.
        TestList list(&owner);
        list.add("a", "1,5");
        list.add("b", "1,25");
        list.add("c", "12");
        list.setSortingEnabled(true);
        list.sortByColumn(1, Qt::AscendingOrder);
        EXPECT_EQ(list.column_order(1), (QStringList{"1,25", "1,5", "12"}));
    }
    QLocale::setDefault(saved);
}

TEST_F(ListTest, TheSortChosenIsKeptInTheWalletFile) {
    WalletStorage& storage = owner.wallet()->storage();
    {
        TestList list(&owner);
        list.show();
        // Setting the indicator on the header is enough to have the choice saved. The stored pair
        // is column and order, where 1 is the value of Qt::DescendingOrder.
        list.header()->setSortIndicator(2, Qt::DescendingOrder);
        EXPECT_EQ(storage.get("mytreewidget_default_sort_TestList"), json::array({2, 1}));
    }
    // The first list is gone by now, so what this one shows can come from the wallet file alone.
    TestList again(&owner);
    EXPECT_TRUE(again.isSortingEnabled());
    EXPECT_EQ(again.header()->sortIndicatorSection(), 2);
    EXPECT_EQ(again.header()->sortIndicatorOrder(), Qt::DescendingOrder);

    // Values from the file that are not a column and an order are ignored.
    for (const json& bad : {json::array({"a", 1}), json::array({9, 0}), json::array({1, 7}),
                            json::array({-1, 0}), json(5)}) {
        // Stored before the list is built, because the saved sort is read during construction. The
        // values fail in different ways: a text as column, column 9 of four, 7 as an order, a
        // negative column, and a number that is no pair.
        storage.put("mytreewidget_default_sort_TestList", bad);
        TestList list(&owner);
        EXPECT_FALSE(list.isSortingEnabled()) << bad.dump();
    }
    // Absent, the list kind's default applies.
    storage.put("mytreewidget_default_sort_TestList", nullptr);
    TestList::Options o = TestList::options();
    o.default_sort = SortSpec{1, Qt::AscendingOrder};
    TestList defaulted(&owner, o);
    EXPECT_TRUE(defaulted.isSortingEnabled());
    EXPECT_EQ(defaulted.header()->sortIndicatorSection(), 1);
}

TEST_F(ListTest, ChangingARowUnderAFilterUpdatesItsCellInPlace) {
    TestList list(&owner);
    std::vector<SortableTreeWidgetItem*> items;
    for (int i = 0; i < 50; ++i)
        items.push_back(new SortableTreeWidgetItem({QString("row %1").arg(i)}));
    list.addTopLevelItems(items);
    list.filter("row 1");
    const int shown = list.proxy()->rowCount();
    ASSERT_EQ(shown, 11); // row 1, row 10 … row 19

    // The spies watch the source model, not the proxy: there a changed text must be a single
    // dataChanged, even though the row enters or leaves the filtered view as a result.
    QSignalSpy changed(list.tree_model(), &QAbstractItemModel::dataChanged);
    QSignalSpy removed(list.tree_model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(list.tree_model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(list.tree_model(), &QAbstractItemModel::modelReset);
    // Row 30 is hidden by the filter "row 1" until its new text contains it, which takes the
    // visible rows from 11 to 12.
    items[30]->setText(0, "row 1 again");
    ASSERT_EQ(changed.count(), 1);
    const QModelIndex cell = changed.front().at(0).value<QModelIndex>();
    // The two corners of the reported range are the same index, so exactly one cell was announced
    // as changed.
    EXPECT_EQ(cell, changed.front().at(1).value<QModelIndex>());
    EXPECT_EQ(cell.row(), 30);
    EXPECT_EQ(cell.column(), 0);
    EXPECT_EQ(removed.count() + inserted.count() + reset.count(), 0);
    EXPECT_TRUE(list.is_shown(items[30]));
    EXPECT_EQ(list.proxy()->rowCount(), shown + 1);
    items[30]->setText(0, "gone");
    EXPECT_FALSE(list.is_shown(items[30]));
}

// Enough rows that the order is kept as ranks: equal keys keep the order shown before a sort
// (both ways) and the built order after a filter pass; rows changed or added after a sort
// take their places.
TEST_F(ListTest, ALargeListKeepsEqualKeysInOrderAndPlacesChangedRows) {
    TestList list(&owner);
    std::vector<SortableTreeWidgetItem*> items;
    // A hundred rows share seven numbers and three keys, so most of the order is decided by how
    // ties are treated. The odd and even labels serve the filter pass at the end.
    for (int i = 0; i < 100; ++i) {
        auto* item = new SortableTreeWidgetItem(
            {QString("r%1").arg(i), QString::number(i % 7), {}, i % 2 ? "odd" : "even"});
        item->setData(2, DataRole, qint64(i % 3));
        items.push_back(item);
    }
    list.addTopLevelItems(items);
    list.setSortingEnabled(true);
    // Gives the items in the order shown, by mapping each proxy row back to the source model. It
    // is used to record the order before a sort.
    const auto shown = [&] {
        std::vector<SortableTreeWidgetItem*> rows;
        for (int r = 0; r < list.proxy()->rowCount(); ++r)
            rows.push_back(
                MyTreeModel::item_of(list.proxy()->mapToSource(list.proxy()->index(r, 0))));
        return rows;
    };
    // Computes the order the list should have. The rows are taken by value, so the caller's vector
    // stays as it was, and their incoming order settles ties.
    const auto expected = [&](std::vector<SortableTreeWidgetItem*> sorted, int column,
                              Qt::SortOrder order) {
        const auto key = [column](SortableTreeWidgetItem* i) {
            return column == 2 ? i->data(2, DataRole).toLongLong() : i->text(1).toLongLong();
        };
        // Descending swaps the two arguments instead of reversing the result: a reversal would
        // also turn equal keys around, and those must keep their order both ways.
        std::stable_sort(sorted.begin(), sorted.end(), [&](auto* a, auto* b) {
            return order == Qt::AscendingOrder ? key(a) < key(b) : key(b) < key(a);
        });
        QStringList texts;
        for (SortableTreeWidgetItem* i : sorted)
            texts << i->text(0);
        return texts;
    };
    for (const int column : {1, 2})
        for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            // Taken anew before each sort, since ties follow the order left by the sort before it.
            const std::vector<SortableTreeWidgetItem*> before = shown();
            list.sortByColumn(column, order);
            EXPECT_EQ(list.column_order(0), expected(before, column, order))
                << column << " " << order;
        }

    list.sortByColumn(2, Qt::AscendingOrder);
    // The keys so far are 0, 1 and 2, so -1 must move this row to the front and the 5 given to the
    // added row must put that one at the end, both without a new sort call.
    items[50]->setData(2, DataRole, qint64(-1));
    EXPECT_EQ(list.column_order(0).front(), "r50");
    auto* added = new SortableTreeWidgetItem({"new", "0"});
    added->setData(2, DataRole, qint64(5));
    list.addTopLevelItem(added);
    // Keeps the built order complete for the last check, which starts from items and not from the
    // order shown, because a filter pass brings ties back to the built order.
    items.push_back(added);
    EXPECT_EQ(list.column_order(0).back(), "new");
    // A filter pass and its clearing keep the order.
    list.filter("odd");
    list.filter("");
    EXPECT_EQ(list.column_order(0), expected(items, 2, Qt::AscendingOrder));
}

// Rows without a key or text in the sorted column (a History row of unknown amount) among many
// keyed ones: the order is the rows' own pairwise one, blank rows first ascending and in the
// order shown before the sort, also for keys that are texts, reals or cell numbers alone.
TEST_F(ListTest, RowsWithoutKeyOrTextKeepThePairwiseOrderInALargeList) {
    struct Case {
        const char* what;
        std::function<void(SortableTreeWidgetItem&, int)> fill; // column 2 of row i
    };
    const std::vector<Case> cases = {{"integer keys",
                                      [](SortableTreeWidgetItem& item, int i) {
                                          // Text and key differ on purpose: row 3 shows "+3" but
                                          // sorts by 1, so an order taken from the texts can be
                                          // told from one taken from the keys.
                                          item.setText(2, QString("+%1").arg(i % 5));
                                          item.setData(2, DataRole, qint64(i % 5 - 2));
                                      }},
                                     {"real keys",
                                      [](SortableTreeWidgetItem& item, int i) {
                                          item.setText(2, "x");
                                          // The keys are 0, 1/3, 2/3 and 1. Cutting them to whole
                                          // numbers would make the first three equal and lose
                                          // their order.
                                          item.setData(2, DataRole, double(i % 4) / 3);
                                      }},
                                     {"text keys",
                                      [](SortableTreeWidgetItem& item, int i) {
                                          item.setText(2, "shown");
                                          item.setData(2, DataRole, QString("k%1").arg(i % 6));
                                      }},
                                     {"cell numbers", [](SortableTreeWidgetItem& item, int i) {
                                          // No key is set, so the cell's text decides. The values
                                          // run from 4 to 10, and "10" has to come last as a
                                          // number, though as text it would come first.
                                          item.setText(2, QString::number(10 - i % 7));
                                      }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestList list(&owner);
        std::vector<SortableTreeWidgetItem*> items;
        for (int i = 0; i < 120; ++i) {
            auto* item = new SortableTreeWidgetItem({QString("r%1").arg(i)});
            // Rows 4, 13, 22 and so on stay without text or key in column 2, which spreads 13
            // blank rows among the 120.
            if (i % 9 != 4)
                c.fill(*item, i);
            items.push_back(item);
        }
        list.addTopLevelItems(items);
        list.setSortingEnabled(true);
        for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            std::vector<SortableTreeWidgetItem*> expected;
            for (int r = 0; r < list.proxy()->rowCount(); ++r)
                expected.push_back(
                    MyTreeModel::item_of(list.proxy()->mapToSource(list.proxy()->index(r, 0))));
            // The items' own pairwise comparison is the yardstick for the order the large list
            // reaches. It has to run before sortByColumn, because ties and blank rows follow the
            // order shown until then.
            std::stable_sort(expected.begin(), expected.end(), [&](auto* a, auto* b) {
                return order == Qt::AscendingOrder ? a->lessThan(*b, 2, DataRole)
                                                   : b->lessThan(*a, 2, DataRole);
            });
            QStringList texts;
            for (SortableTreeWidgetItem* i : expected)
                texts << i->text(0);
            list.sortByColumn(2, order);
            EXPECT_EQ(list.column_order(0), texts) << order;
        }
        // The loop ended with the descending pass, so the blank rows, which come first when
        // ascending, are now at the bottom.
        EXPECT_EQ(list.column_order(2).back(), "") << "blank rows last when descending";
    }
}

// Selection and current row survive a sort and a filter that keeps them; a filter hiding the
// current row moves it to the nearest row left above it, or reports that none is left.
TEST_F(ListTest, CurrentRowAndSelectionFollowSortsAndFilters) {
    TestList list(&owner);
    list.setSelectionMode(QAbstractItemView::ExtendedSelection);
    std::vector<SortableTreeWidgetItem*> items;
    for (int i = 0; i < 60; ++i) {
        // Column 3 holds "a" for multiples of three and "b" for the others. No text in column 0
        // contains either letter, so the filters below choose rows by this label alone.
        auto* item = new SortableTreeWidgetItem({QString("r%1").arg(i), {}, {}, i % 3 ? "b" : "a"});
        item->setData(2, DataRole, qint64(100 - i));
        items.push_back(item);
    }
    list.addTopLevelItems(items);
    list.show();
    list.setSortingEnabled(true);
    list.sortByColumn(0, Qt::AscendingOrder);
    list.setCurrentItem(items[9], 3);
    // Select adds row 12 to the selection without clearing it, so row 9, selected when it became
    // current, stays selected and the count is 2.
    list.selectionModel()->select(list.view_index(items[12]),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const std::vector<SortableTreeWidgetItem*> selected = list.selectedItems();
    ASSERT_EQ(selected.size(), 2u);

    list.sortByColumn(2, Qt::AscendingOrder);
    // Rows 9 and 12 are both multiples of three, so they stay visible throughout and nothing about
    // them may change.
    list.filter("a");
    list.filter("");
    EXPECT_EQ(list.currentItem(), items[9]);
    EXPECT_EQ(list.currentColumn(), 3);
    EXPECT_EQ(list.selectedItems().size(), 2u);

    // Ascending by the key 100 - i the rows run 59 … 0: "b" hides rows 9 and 12 and leaves
    // row 10 nearest above row 9.
    std::vector<SortableTreeWidgetItem*> current;
    // Connected after the sorts and filters above, so the recorded list holds just the moves
    // caused by the two filters that follow.
    QObject::connect(&list, &MyTreeWidget::currentItemChanged,
                     [&](SortableTreeWidgetItem* item) { current.push_back(item); });
    QSignalSpy selection(&list, &MyTreeWidget::itemSelectionChanged);
    list.filter("b");
    EXPECT_EQ(list.currentItem(), items[10]);
    EXPECT_EQ(list.currentColumn(), 3);
    EXPECT_EQ(current, std::vector<SortableTreeWidgetItem*>{items[10]});
    // At least one signal is asked for, not an exact number, since hiding several selected rows
    // may be reported in more than one step.
    EXPECT_GE(selection.count(), 1);
    // The current row moved to row 10 without selecting it, and the two selected rows are hidden,
    // so the selection is empty.
    EXPECT_EQ(list.selectedItems(), std::vector<SortableTreeWidgetItem*>{});
    // With no row left to move to, the current item becomes null, and this is signalled too, so
    // that listeners can drop the row they hold.
    list.filter("nothing matches");
    EXPECT_EQ(list.currentItem(), nullptr);
    EXPECT_EQ(current, (std::vector<SortableTreeWidgetItem*>{items[10], nullptr}));
}

TEST_F(ListTest, LeavesComeDepthFirstWithoutTheRoot) {
    TestList list(&owner);
    auto* a = new SortableTreeWidgetItem({"a"});
    auto* a1 = new SortableTreeWidgetItem({"a1"});
    auto* a2 = new SortableTreeWidgetItem({"a2"});
    a->addChild(a1);
    a->addChild(a2);
    auto* b = new SortableTreeWidgetItem({"b"});
    list.addTopLevelItems({a, b});
    // A row with children is no leaf, so a itself is left out and its children stand in its place
    // before b. Given a start item, the walk stays below it and leaves b out.
    EXPECT_EQ(list.get_leaves(), (std::vector<SortableTreeWidgetItem*>{a1, a2, b}));
    EXPECT_EQ(list.get_leaves(a), (std::vector<SortableTreeWidgetItem*>{a1, a2}));
}

} // namespace
} // namespace zelvar::qt::test
