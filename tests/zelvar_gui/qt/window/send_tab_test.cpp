// The Send tab of a wallet window over a funded offline wallet: the pay-to field, the deferred
// fee preview, name resolution with fake resolvers, the spend-from list and the fee row.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QClipboard>
#include <QCompleter>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QStringListModel>
#include <QStyleOptionViewItem>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/fixtures/fake_tabs_host.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/send_fixture.h"
#include "zelvar/chain/networks.h"
#include "zelvar/payments/contacts.h"
#include "zelvar_gui/qt/toolkit/my_tree_widget.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/fee_slider.h"
#include "zelvar_gui/qt/window/payto_edit.h"

namespace zelvar::qt::test {
namespace {

using zelvar::test::TempDir;

// The tests put text into a live wallet window, by setText or by key events, and read the effects
// back from the neighbouring fields, the status bar and the spend-from list. An edit usually marks
// the fee preview as due and a later timer pass computes it, so the tests run that pass by hand
// between an edit and its checks. The shared fixture funds a wallet with two coins, 60,000,000 and
// 40,000,000 satoshis, and most expected amounts follow from their sum of 1 BCH. The last two
// tests build their own config, because they need options in place before the widgets exist.
const QString kA = "qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";
const QString kB = "qr95sy3j9xwd2ap32xkykttr4cvcu7as4y0qverfuy";

// The temporary directory is the first member and so the last destroyed, after the config and the
// wallet whose files lie in it. The window pointer is borrowed from the harness and is dead once
// the harness is reset.
class SendTabTest : public ::testing::Test {
  protected:
    // The network has to be in the services before the harness is built, since the harness takes
    // them in its constructor. The assertion on the window stops the set-up before a null pointer
    // is used.
    void SetUp() override {
        config = SimpleConfig::create({{"zelvar_path", (dir.path() / "data").string()}});
        MavrinWindow::Services services;
        services.network = network;
        harness = std::make_unique<WindowHarness>(config, services);
        wallet = funded_wallet(dir.path() / "w", {60'000'000, 40'000'000});
        w = harness->open(wallet);
        ASSERT_NE(w, nullptr);
        w->tabs->setCurrentWidget(w->send_tab);
    }
    // Closes the window while the fixture still holds its wallet. Left to the destructors, the
    // wallet member, declared after the harness, would be released first.
    void TearDown() override { harness.reset(); }

    // One pass of the window's periodic work, run at once on the test's own thread. It carries out
    // a pending fee preview and also starts the resolving of names in the pay-to field, so a test
    // can check the state just before and just after it.
    void tick() { w->timer_actions(); }

    TempDir dir;
    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<FakeNetworkView> network = std::make_shared<FakeNetworkView>();
    // Holds the prepared answers for message boxes and records the boxes shown. It is declared
    // before the harness so that it outlives the window that may still ask something while
    // closing.
    ScriptedScope scripted;
    std::unique_ptr<WindowHarness> harness;
    std::shared_ptr<Abstract_Wallet> wallet;
    MavrinWindow* w = nullptr;
};

// One bare address leaves the amount to the user; several lines carry their own amounts, so the
// amount field turns into a read-only total and Max is switched off.
TEST_F(SendTabTest, PayToLinesDriveTheAmountField) {
    w->payto_e->setText(kA);
    EXPECT_TRUE(w->payto_e->get_recipient());
    EXPECT_FALSE(w->amount_e->isReadOnly());
    EXPECT_TRUE(w->max_button->isEnabled());

    // Measured while the field holds a single line, as the base for the growth check below.
    const int one_line = w->payto_e->height();
    w->payto_e->setText(kA + ", 0.5\n" + kB + ", 0.25");
    EXPECT_GT(w->payto_e->height(), one_line); // the field grows with its lines
    EXPECT_FALSE(w->payto_e->get_recipient());
    // The total of both lines: 0.5 + 0.25 = 0.75.
    EXPECT_EQ(w->amount_e->text(), "0.75");
    EXPECT_TRUE(w->amount_e->isReadOnly());
    EXPECT_TRUE(w->fiat_send_e->isReadOnly());
    EXPECT_FALSE(w->max_button->isEnabled());
    EXPECT_EQ(w->payto_e->get_outputs(false).size(), 2u);

    // "!" ticks Max and previews at once: the amount shows what is left after the other line.
    w->payto_e->setText(kA + ", 0.5\n" + kB + ", !");
    EXPECT_TRUE(w->max_button->isChecked());
    const std::optional<int64_t> fee = w->fee_e->get_amount();
    ASSERT_TRUE(fee);
    // The field holds the total of both outputs, not the share of the "!" line: of 100,000,000
    // satoshis less the fee, 50,000,000 go to the first address and the remainder to the second.
    EXPECT_EQ(w->amount_e->get_amount(), 100'000'000 - *fee);

    // A blank field has no recipient: the preview pays the dummy address.
    w->do_clear();
    // Blanks alone must not count as a faulty line either, so the error list is checked along with
    // the recipient and the outputs.
    w->payto_e->setText("   ");
    EXPECT_FALSE(w->payto_e->get_recipient());
    EXPECT_TRUE(w->payto_e->get_outputs(false).empty());
    EXPECT_TRUE(w->payto_e->get_errors().empty());
}

// The require_fee_update flag is the link between the two halves: edits raise it, and the timer
// pass computes the fee and lowers it.
TEST_F(SendTabTest, ThePreviewWaitsForTheTickAndATypedFeeSurvives) {
    w->payto_e->setText(kA);
    // Replays the states of a field while "0.12" is typed, the unfinished "0." among them. Four
    // edits leave one raised flag and no fee, so a single tick serves them all.
    for (const char* t : {"0", "0.", "0.1", "0.12"})
        w->amount_e->setText(t);
    EXPECT_TRUE(w->require_fee_update);
    EXPECT_EQ(w->fee_e->get_amount(), std::nullopt);
    tick();
    EXPECT_FALSE(w->require_fee_update);
    ASSERT_TRUE(w->fee_e->get_amount());
    EXPECT_GT(*w->fee_e->get_amount(), 0);

    // Asking for more than there is: red, and said in the status bar.
    w->amount_e->setText("2");
    // 2 BCH are asked of a wallet that holds 1. The fee of the earlier preview has to go as well,
    // or it would stand beside an amount that cannot be sent.
    tick();
    EXPECT_TRUE(w->not_enough_funds);
    EXPECT_EQ(w->statusBar()->currentMessage(), "Not enough funds");
    EXPECT_EQ(w->fee_e->get_amount(), std::nullopt);

    // The "!" shortcut runs the preview without waiting.
    w->amount_e->setText("!");
    EXPECT_TRUE(w->max_button->isChecked());
    ASSERT_TRUE(w->fee_e->get_amount());
    // No tick comes before this check. With one recipient the whole wallet goes to it, so the
    // amount is 100,000,000 less the fee just previewed.
    EXPECT_EQ(*w->amount_e->get_amount(), 100'000'000 - *w->fee_e->get_amount());

    // A fee the user typed stays when the amount is emptied.
    w->do_clear();
    w->payto_e->setText(kA);
    // A hidden widget cannot take the keyboard focus, and the fee has to be typed into this one.
    w->fee_e->show();
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    w->fee_e->setFocus();
    QTRY_VERIFY(w->fee_e->hasFocus());
    // Real key presses matter here: a line edit marks itself modified for typed input, while
    // setText clears that mark. The mark is what tells a fee of the user's from a previewed one.
    QTest::keyClicks(w->fee_e, "0.0001");
    EXPECT_TRUE(w->fee_e->isModified());
    w->amount_e->setText("0.1");
    tick();
    // 0.0001 BCH is 10,000 satoshis; the preview for 0.1 BCH must not replace it with its own
    // figure.
    EXPECT_EQ(w->fee_e->get_amount(), 10'000);
    w->amount_e->setText("");
    tick();
    EXPECT_EQ(w->fee_e->get_amount(), 10'000);
}

// A payment URI pasted into Pay to fills the form, or is refused with the URI's own reason;
// a prefixed address being typed raises nothing.
TEST_F(SendTabTest, APastedUriFillsTheFormOrSaysWhyItIsRefused) {
    const QString uri = "bitcoincash:" + kA;
    // The last three strings are what the form must hold afterwards. A refused URI stays in the
    // pay-to field as pasted and leaves the amount and the description empty.
    struct Case {
        const char* name;
        QString text;
        bool typed;
        QString box; // empty: none
        QString payto, amount, description;
    };
    // The refusals fail at different points: "-1" is a number with the wrong sign, "1e-3" is not a
    // plain decimal, and the repeated key is rejected whatever its values are. The good URI loses
    // its prefix and is split into address, amount and description.
    const Case cases[] = {
        {"a good one", uri + "?amount=0.5&message=tea", false, {}, kA, "0.5", "tea"},
        {"a negative amount",
         uri + "?amount=-1",
         false,
         "Bad parameter: amount\n\na payment amount cannot be negative: -1",
         uri + "?amount=-1",
         {},
         {}},
        {"an exponent amount",
         uri + "?amount=1e-3",
         false,
         "Bad parameter: amount\n\ninvalid amount: 1e-3 (a plain decimal number is expected)",
         uri + "?amount=1e-3",
         {},
         {}},
        {"a repeated amount",
         uri + "?amount=1&amount=2",
         false,
         "Duplicate key in URI:\n\namount",
         uri + "?amount=1&amount=2",
         {},
         {}},
        {"an address being typed", "bitcoincash:qpm2qsz", true, {}, "bitcoincash:qpm2qsz", {}, {}},
    };
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w->do_clear();
        // Recorded boxes pile up over the loop, so they are dropped here to let each case be
        // compared with its own box alone.
        scripted.prompts.boxes.clear();
        // The answer is queued before the paste because the box opens while the paste is being
        // handled. Cases that expect no box queue nothing, so no answer is left over for a later
        // one.
        if (!c.box.isEmpty())
            scripted.prompts.answer_box(QMessageBox::Ok);
        w->payto_e->setFocus();
        QTRY_VERIFY(w->payto_e->hasFocus());
        if (c.typed) {
            QTest::keyClicks(w->payto_e, c.text);
        } else {
            // Pasting goes through the clipboard and the key shortcut, so the field sees a whole
            // URI arrive at once; the typed case delivers it letter by letter.
            QGuiApplication::clipboard()->setText(c.text);
            QTest::keySequence(w->payto_e, QKeySequence::Paste);
        }
        if (c.box.isEmpty())
            EXPECT_TRUE(scripted.prompts.boxes.empty());
        else
            EXPECT_EQ(scripted.prompts.box_texts(), std::vector<QString>{c.box});
        EXPECT_EQ(w->payto_e->toPlainText(), c.payto);
        EXPECT_EQ(w->amount_e->text(), c.amount);
        EXPECT_EQ(w->message_e->text(), c.description);
    }
}

// Freezing the address of the second coin leaves 0.6 BCH to spend. The 0.8 asked for would fit
// into the full 1 BCH, so the message names the 0.4 BCH that are held back.
TEST_F(SendTabTest, FrozenFundsAreNamedInTheStatusBar) {
    w->set_frozen_state({wallet->get_receiving_addresses()[1]}, true);
    w->payto_e->setText(kA);
    w->amount_e->setText("0.8");
    tick();
    EXPECT_TRUE(w->not_enough_funds);
    EXPECT_EQ(w->statusBar()->currentMessage(), "Not enough funds (0.4 BCH are frozen)");
}

TEST_F(SendTabTest, TypingCompletesWholeLinesAndOneLineNeverScrolls) {
    // Fills the completion model directly, so the test needs no stored contacts.
    w->completions->setStringList({"Bob  <" + kA + ">", "Carol  <" + kB + ">"});
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    w->payto_e->setFocus();
    QTRY_VERIFY(w->payto_e->hasFocus());
    // Lower-case letters on purpose: "bo" has to find "Bob", so matching ignores case.
    QTest::keyClicks(w->payto_e, "bo");
    QTRY_VERIFY(w->payto_e->completer()->popup()->isVisible());
    EXPECT_EQ(w->payto_e->completer()->currentCompletion(), "Bob  <" + kA + ">");
    // Takes the completion without going through the popup. The typed "bo" is replaced, not
    // extended, and a blank follows the inserted entry; the line must still parse as a recipient.
    w->payto_e->insertCompletion(w->payto_e->completer()->currentCompletion());
    EXPECT_EQ(w->payto_e->toPlainText(), "Bob  <" + kA + "> ");
    EXPECT_TRUE(w->payto_e->get_recipient());

    w->payto_e->setText("Bob");
    QScrollBar* bar = w->payto_e->verticalScrollBar();
    // One line of text gives the scroll bar no range of its own. With a range of 0 to 1 forced on
    // it, the value 1 would stick unless the field puts it back to 0.
    bar->setRange(0, 1);
    bar->setValue(1);
    EXPECT_EQ(bar->value(), 0);

    w->payto_e->setFrozen(true);
    EXPECT_TRUE(w->payto_e->isReadOnly());
    // Only the end of the style sheet is compared, so other rules may stand before the border
    // rule.
    EXPECT_TRUE(w->payto_e->styleSheet().endsWith("PayToEdit { border:none;}"));
    EXPECT_FALSE(w->payto_e->overlay()->isVisible());
    w->payto_e->setFrozen(false);
    EXPECT_TRUE(w->payto_e->styleSheet().endsWith("PayToEdit { }"));
}

TEST_F(SendTabTest, OpenAliasLooksUpOffTheGuiThreadAndOnlyOnce) {
    // Both are atomic because the resolver runs on a worker thread while the test reads the count
    // and opens the gate from the GUI thread.
    std::atomic<int> lookups{0};
    std::atomic<bool> release{false};
    // A plain bool is enough: it is changed once, at a moment when no look-up is running.
    bool validated = true;
    const Address target = Address::from_string(sstr(kA), net());
    // The resolver refers to locals of this test, so no look-up may still be running when the test
    // returns; the last wait below sees to that.
    w->payto_e->set_alias_resolver(
        [&](const std::string& key) -> std::optional<std::tuple<Address, std::string, bool>> {
            ++lookups;
            // Holds the look-up open until the test lets it go, which makes the state in between
            // observable.
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (key != "alice.example.com" && key != "bob.example.com")
                return std::nullopt;
            return std::make_tuple(target, key == "alice.example.com" ? "Alice" : "Bob", validated);
        });
    w->payto_e->setText("alice.example.com");
    w->payto_e->clearFocus();
    w->payto_e->resolve();
    // The look-up blocks, the window does not: ticks go on and start no second look-up.
    EXPECT_TRUE(w->payto_e->is_resolving());
    tick();
    tick();
    // The worker starts in its own time, so the count is waited for, not read at once. Two ticks
    // have passed by then and must not have added a second look-up.
    EXPECT_TRUE(wait_until([&] { return lookups == 1; }));
    EXPECT_EQ(w->payto_e->toPlainText(), "alice.example.com");
    release = true;
    ASSERT_TRUE(wait_until([&] { return !w->payto_e->is_resolving(); }));
    EXPECT_EQ(w->payto_e->toPlainText(), "alice.example.com <" + qstr(target.to_ui_string()) + ">");
    EXPECT_TRUE(w->payto_e->is_alias);
    EXPECT_TRUE(w->payto_e->validated);
    EXPECT_TRUE(w->payto_e->isReadOnly());
    EXPECT_TRUE(w->payto_e->get_recipient());
    // The contact's name is the one the resolver returned, while its address part is the alias as
    // typed.
    const Contact alice{"Alice", "alice.example.com", "openalias"};
    EXPECT_TRUE(w->contacts->has(alice));
    // Unchanged text: no new look-up, the marks come back.
    tick();
    tick();
    EXPECT_EQ(lookups, 1);
    EXPECT_TRUE(w->payto_e->is_alias);
    const std::vector<Contact> all = w->contacts->get_all();
    EXPECT_EQ(std::count(all.begin(), all.end(), alice), 1);

    // Not validated: red, and the contact is added once however often it resolves.
    w->do_clear();
    validated = false;
    w->payto_e->setText("bob.example.com");
    tick();
    // The count rises before the answer has reached the field, so the end of the resolving is
    // awaited too. The gate is still open from the first look-up, so this one does not block.
    ASSERT_TRUE(wait_until([&] { return lookups == 2 && !w->payto_e->is_resolving(); }));
    EXPECT_TRUE(w->payto_e->is_alias);
    EXPECT_FALSE(w->payto_e->validated);

    // A text with a blank or without a dot is never looked up.
    for (const char* text : {"carol example.com", "carol"}) {
        w->do_clear();
        w->payto_e->setText(text);
        tick();
        EXPECT_FALSE(w->payto_e->is_resolving()) << text;
    }
    EXPECT_EQ(lookups, 2);

    // A field edited while the answer was on its way keeps what the user typed.
    w->do_clear();
    // Closes the gate again, so the text can be changed while the look-up for "alice.example.com"
    // hangs.
    release = false;
    w->payto_e->setText("alice.example.com");
    tick();
    ASSERT_TRUE(w->payto_e->is_resolving());
    w->payto_e->setText("dave.example.com");
    release = true;
    ASSERT_TRUE(wait_until([&] { return !w->payto_e->is_resolving(); }));
    // The late answer belongs to a text that is no longer there and is dropped. The resolver has
    // no entry for the new name, so looking that up could not rewrite it either.
    EXPECT_EQ(w->payto_e->toPlainText(), "dave.example.com");
}

TEST_F(SendTabTest, CashAccountsRewriteVerifiedNamesAndVerifyEachSetOnce) {
    // Stands in for the store of verified accounts. The look-up reads it by reference, so entries
    // added later in the test are found.
    std::map<std::string, core::ResolvedAccount> verified;
    w->payto_e->set_account_lookup([&](std::string name) -> std::optional<core::ResolvedAccount> {
        // The companion reads "Alice#101;" as "Alice#101".
        if (!name.empty() && name.back() == ';')
            name.pop_back();
        auto it = verified.find(name);
        return it == verified.end() ? std::nullopt : std::optional(it->second);
    });
    std::vector<std::vector<int>> asked;
    // Records the block numbers asked for and reports back without adding to the map. The names
    // therefore stay unverified, which is what a repeated request would need to show itself.
    w->verify_multiple_blocks = [&](const std::vector<int>& numbers, QWidget*) {
        asked.push_back(numbers);
        return std::optional<int>(0);
    };
    network->main = "alpha.example";
    verified["Alice#101"] = {"Alice#101;", "\xF0\x9F\x90\xB8", "bitcoincash:" + sstr(kA)};

    w->payto_e->setText("Alice#101, 0.5\nBob#102, 1");
    tick();
    // Alice is in the map, so her name is rewritten with its ending, emoji and address while ",
    // 0.5" is kept. Bob is not, so his line stays and block 102 is asked for.
    EXPECT_EQ(w->payto_e->toPlainText(),
              "Alice#101; \xF0\x9F\x90\xB8 <bitcoincash:" + kA + ">, 0.5\nBob#102, 1");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::vector<int>{102});
    // Bob's line has no address yet and yields no output.
    EXPECT_EQ(w->payto_e->get_outputs(false).size(), 1u);
    // The same unverifiable set is not verified again.
    tick();
    tick();
    EXPECT_EQ(asked.size(), 1u);
    w->payto_e->setText("Bob#102, 1\nCarol#103, 2");
    tick();
    ASSERT_EQ(asked.size(), 2u);
    // Repeats are judged by the whole set: {102} has become {102, 103}, so 102 is asked for again
    // together with 103.
    EXPECT_EQ(asked[1], (std::vector<int>{102, 103}));

    // Without a verifier the text stays as typed.
    w->verify_multiple_blocks = nullptr;
    w->payto_e->setText("Dan#104");
    tick();
    EXPECT_EQ(w->payto_e->toPlainText(), "Dan#104");
}

TEST_F(SendTabTest, SpendFromListKeepsPluginCoinsAndItsSelection) {
    const std::vector<Coin> coins = wallet->get_utxos();
    ASSERT_EQ(coins.size(), 2u);
    w->spend_coins({coins[0].name()});
    EXPECT_EQ(w->pay_from.size(), 1u);
    EXPECT_FALSE(w->from_list->isHidden());
    ASSERT_EQ(w->from_list->topLevelItemCount(), 1);
    // A plug-in that insists on the other coin too: it is listed, not removable.
    w->redraw_from_list(coins);
    ASSERT_EQ(w->from_list->topLevelItemCount(), 2);
    SortableTreeWidgetItem* first = w->from_list->topLevelItem(0);
    SortableTreeWidgetItem* added = w->from_list->topLevelItem(1);
    EXPECT_FALSE(first->data(0, Qt::UserRole + 2).toBool());
    EXPECT_TRUE(added->data(0, Qt::UserRole + 2).toBool());
    EXPECT_EQ(added->data(0, Qt::UserRole).toString(), qstr(coins[1].name()));
    // A row's first column joins its parts with tabs, and the address is the second part.
    EXPECT_EQ(first->text(0).split('\t').at(1), qstr(coins[0].address.to_ui_string()));

    w->from_list->setCurrentItem(added);
    w->from_list->selectionModel()->select(w->from_list->view_index(added),
                                           QItemSelectionModel::Select);
    // A redraw may replace the items, so the selection is compared below by the coin name stored
    // in the row, not by the item pointers taken before.
    w->redraw_from_list(coins);
    const auto selected = w->from_list->selectedItems();
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0]->data(0, Qt::UserRole).toString(), qstr(coins[1].name()));

    w->do_clear();
    EXPECT_TRUE(w->pay_from.empty());
    EXPECT_TRUE(w->from_list->isHidden());
}

// A spend-from row shows its whole text: the coin takes the width the value leaves, whenever the
// rows come (the list was fitted while it was empty).
TEST_F(SendTabTest, SpendFromRowsAreNotCutShort) {
    w->resize(900, 560);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    std::vector<std::string> names;
    for (const Coin& c : wallet->get_utxos())
        names.push_back(c.name());
    ASSERT_EQ(names.size(), 2u);
    w->spend_coins(names);
    MyTreeWidget* list = w->from_list;
    ASSERT_EQ(list->topLevelItemCount(), 2);
    // Column widths mean nothing until the list has been laid out; the event pass that follows
    // lets any fitting still queued finish.
    ASSERT_TRUE(wait_until([&] { return list->isVisible() && list->columnWidth(1) > 0; }));
    QCoreApplication::processEvents();
    QStyleOptionViewItem option;
    // The size hint depends on the font and style of the view, which the option takes from the
    // viewport.
    option.initFrom(list->viewport());
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        // The coin's text, its tab drawn as a few blanks at the least.
        const QString coin = list->topLevelItem(row)->text(0).replace('\t', "    ");
        EXPECT_LT(list->fontMetrics().horizontalAdvance(coin), list->columnWidth(0));
        const QModelIndex value = list->view_index(list->topLevelItem(row), 1);
        EXPECT_LE(list->itemDelegate(value)->sizeHint(option, value).width(), list->columnWidth(1));
    }
    // Together the columns fill the viewport, with one pixel of tolerance, so no strip is left
    // unused while the coin text is narrow.
    EXPECT_GE(list->columnWidth(0) + list->columnWidth(1), list->viewport()->width() - 1);
}

// The fee row holds the slider, or in its place the custom rate's label, from the start: the
// empty form shows no gap, and the absolute fee field stays put through the first preview.
TEST(SendTabFeeRow, TheSliderOrTheCustomRateFromTheStart) {
    // The custom rate is kept per 1000 bytes and shown per byte: 1500 becomes "1.5 sats/B".
    struct Row {
        const char* what;
        std::optional<int> customfee;
        bool slider;
        QString label;
    } rows[] = {
        {"no custom rate", std::nullopt, true, ""},
        {"a custom rate", 1500, false, "1.5 sats/B"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        // The fee row must be switched on in the config before the window is built, since the test
        // looks at the form as it first appears.
        json options = {{"show_fee", true}};
        if (row.customfee)
            options["customfee"] = *row.customfee;
        WindowHarness harness(zelvar::test::temp_config(dir, options));
        MavrinWindow* w = harness.open(funded_wallet(dir.path() / "w", {60'000'000}));
        ASSERT_NE(w, nullptr);
        w->tabs->setCurrentWidget(w->send_tab);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        QCoreApplication::processEvents();
        EXPECT_EQ(w->fee_slider->isVisible(), row.slider);
        EXPECT_EQ(w->fee_custom_lbl->isVisible(), !row.slider);
        EXPECT_EQ(w->fee_custom_lbl->text(), row.label);
        // The position is taken in window coordinates, so a shift of a parent widget would show as
        // well.
        const int before = w->fee_e->mapTo(w, QPoint()).x();

        w->payto_e->setText(kA);
        QTest::keyClicks(w->amount_e, "0.1");
        w->timer_actions();
        QCoreApplication::processEvents();
        EXPECT_FALSE(w->fee_e->text().trimmed().isEmpty());
        EXPECT_EQ(w->fee_slider->isVisible(), row.slider);
        EXPECT_EQ(w->fee_e->mapTo(w, QPoint()).x(), before);
    }
}

TEST(FeeSlider, MovingStoresTheRateAndReReadingWritesNothing) {
    TempDir dir;
    auto config = SimpleConfig::create({{"zelvar_path", (dir.path() / "data").string()}});
    config->set_key("fee_per_kb", 1500, false);
    std::vector<std::tuple<bool, int, int64_t>> calls;
    FakeTabsHost host(config);
    FeeSlider slider(host, *config, [&](bool d, int p, int64_t r) { calls.emplace_back(d, p, r); });
    // The stored 1500 puts the slider at its first position. Setting that position must not count
    // as a move, or the rate would be overwritten by the slider's own step.
    EXPECT_EQ(slider.value(), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(config->fee_per_kb(), 1500);
    slider.setValue(4);
    ASSERT_EQ(calls.size(), 1u);
    // A move reports three values: the dynamic flag is false, the position is 4 and the rate is
    // 5000.
    EXPECT_EQ(calls[0], std::make_tuple(false, 4, int64_t(5000)));
    EXPECT_TRUE(slider.toolTip().startsWith("Fixed rate: "));
    config->set_key("customfee", 2000, false);
    // The range shrinks to a maximum of 1 while the slider stands at 4, so its value is forced
    // down. That change must not reach the callback, and the count stays at 1.
    slider.update();
    EXPECT_FALSE(slider.isEnabled());
    EXPECT_EQ(slider.maximum(), 1);
    EXPECT_TRUE(slider.toolTip().startsWith("Custom rate: "));
    EXPECT_EQ(calls.size(), 1u);
}

} // namespace
} // namespace zelvar::qt::test
