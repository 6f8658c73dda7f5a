// Send and Preview of a wallet window: the confirmation, signing, broadcast and labelling, the
// errors that stop a send with the form kept, the broadcast's own checks, and the scope of swept
// keys.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QPushButton>
#include <QTest>

#include "tests/zelvar_gui/qt/fixtures/send_flow_fixture.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/plugins.h"
#include "zelvar/chain/networks.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/payments/block_explorers.h"
#include "zelvar_gui/qt/dialogs/transaction_dialog.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/fee_slider.h"
#include "zelvar_gui/qt/window/payto_edit.h"

namespace zelvar::qt::test {
namespace {

// QMessageBox enumerators are narrowed to int because answer_box() takes plain numbers. The tests
// also pass 0 and 1 for boxes with custom buttons: in the "Payment sent." box, 0 is "Copy link"
// and 1 is Ok.
constexpr int Yes = QMessageBox::Yes;
constexpr int No = QMessageBox::No;
constexpr int Ok = QMessageBox::Ok;

// Goes through Address, so the result is the same destination in another notation and outputs can
// still be compared with the CashAddr form.
std::string legacy_of(const QString& cashaddr) {
    return Address::from_string(cashaddr.toStdString()).to_string(Address::FMT_LEGACY);
}

// Scripted send tests on an open, connected window. A test queues its answers first and then acts,
// because a box can be asked for while do_send() is still running. Answers are used in the order
// they were queued, and every box shown is recorded in prompts().boxes. Signing and broadcasting
// finish later, so their results are awaited with wait_boxes() or wait_until(), while refusals
// made before signing can be checked at once.
class SendFlowTest : public SendFlowFixture {
  protected:
    void SetUp() override { open_window(); }
    // Sets all three fields, so a description left over from an earlier step is replaced by an
    // empty one when the argument is omitted.
    void fill(const QString& payto, const QString& amount, const QString& description = {}) {
        w->payto_e->setText(payto);
        w->amount_e->setText(amount);
        w->message_e->setText(description);
    }
    // The transaction the fake network received last.
    std::shared_ptr<Transaction> broadcast_tx() {
        // The network keeps raw transactions as hex text, so each call parses a fresh object. The
        // result is null when nothing was broadcast; callers check the list size before they
        // dereference it.
        const auto list = network->broadcast_list();
        return list.empty() ? nullptr : std::make_shared<Transaction>(list.back());
    }
};

TEST_F(SendFlowTest, SendConfirmsSignsBroadcastsLabelsAndClears) {
    fill(kPayee, "0.5", "rent");
    prompts().answer_box(Yes); // Proceed?
    prompts().answer_box(0);   // "Copy link"
    w->do_send();
    // The second box appears after signing and broadcast have finished, so it has to be awaited.
    // The clearing of the form is awaited separately, so the test does not depend on which of the
    // two comes first.
    ASSERT_TRUE(wait_boxes(2));
    ASSERT_TRUE(wait_until([&] { return w->payto_e->toPlainText().isEmpty(); }));

    const auto texts = box_texts();
    // rfind(text, 0) == 0 is a "starts with" test. It stops before the fee amount, which the exact
    // transaction below pins anyway.
    EXPECT_EQ(texts[0].rfind("Amount to be sent: 0.5 BCH\n\nMining fee: ", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find("\n\nProceed?"), std::string::npos);
    ASSERT_EQ(network->broadcast_list().size(), 1u);
    const auto tx = broadcast_tx();
    const auto outputs = tx->get_outputs();
    ASSERT_EQ(outputs.size(), 2u);
    const Address payee = Address::from_string(kPayee.toStdString());
    // The payment is looked up by destination, not by index, because the other output is the
    // change and its position is not what is being tested here.
    const auto paid = std::find_if(outputs.begin(), outputs.end(),
                                   [&](const auto& o) { return o.first == Destination(payee); });
    ASSERT_NE(paid, outputs.end());
    // One BCH is 100,000,000 satoshis, so the 0.5 typed into the form must arrive as 50,000,000.
    EXPECT_EQ(paid->second, 50'000'000);
    // The chooser is seeded from the coins: the whole transaction is fixed.
    EXPECT_EQ(
        network->broadcast_list().back(),
        "010000000144931a5bb47129cd3644fd6f17aaf2386bdb864e435f63ac8520ba3b25493d3d000000006441"
        "9d40b651f740557178d0d9a8b5eda8219d76f447fb37cfa9c2c3e998b983670485ccf649a446211f1df5"
        "a3af1f5aeafccf184fec3ed74a99d99bead07271d812412102bbe7dbcdf8b2261530a867df7180b17a90"
        "b482f74f2736b8a30d3f756e42e217feffffff0254959800000000001976a914cfdcdfa3e0483ddd3c7b"
        "6ab6ee13c5087c26d5f188ac80f0fa02000000001976a91476a04053bda0a88bda5177b86a15c3b29f55"
        "987388ac00000000");
    EXPECT_EQ(texts[1], "Payment sent.\n" + *tx->txid());
    // Titled as the window it belongs to, not left to the window manager's program name.
    EXPECT_EQ(prompts().boxes[1].title, w->windowTitle());
    // Without this, the title comparison above would also hold if both titles were empty.
    EXPECT_FALSE(w->windowTitle().isEmpty());
    EXPECT_EQ(wallet->get_label(*tx->txid()), "rent");
    // Answer 0 pressed "Copy link", so the clipboard must hold the explorer link of this very
    // transaction. value_or turns a missing link into a plain mismatch instead of an exception.
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
              BE_URL(*config, "tx", *tx->txid()).value_or("none"));
    EXPECT_TRUE(w->message_e->text().isEmpty());
    EXPECT_TRUE(w->amount_e->text().isEmpty());
}

// The question comes before any signing, so do_send() has already returned with the outcome and
// nothing needs to be awaited.
TEST_F(SendFlowTest, NoAtTheConfirmationKeepsTheForm) {
    fill(kPayee, "0.5", "rent");
    prompts().answer_box(No);
    w->do_send();
    EXPECT_EQ(prompts().boxes.size(), 1u);
    EXPECT_TRUE(network->broadcast_list().empty());
    EXPECT_EQ(w->payto_e->toPlainText(), kPayee);
    EXPECT_EQ(w->amount_e->text(), "0.5");
    EXPECT_EQ(w->message_e->text(), "rent");
}

TEST_F(SendFlowTest, ErrorsStopTheSendAndKeepTheForm) {
    // Any 20-byte hash will do. What matters is the p2sh kind written in legacy format, the
    // combination that the two segwit rows below expect to be refused.
    const QString legacy_p2sh = QString::fromStdString(
        Address(bytes(20, 7), Address::ADDR_P2SH).to_string(Address::FMT_LEGACY));
    // An empty amount leaves the amount field as the pay-to text left it, since rows with
    // "address, amount" lines carry their own amounts. An empty fee hides the fee field.
    struct Case {
        const char* name;
        QString payto;
        QString amount;
        QString fee; // typed into a shown fee field
        std::string first_box;
    };
    // Each row expects exactly one box. In the "fee" row, 0.5 BCH is 50,000,000 satoshis; at the
    // limit of 50 sat/byte, that would take a transaction of 1,000,000 bytes, far larger than this
    // payment.
    const Case cases[] = {
        {"funds", kPayee, "2", {}, "Insufficient funds"},
        {"fee", kPayee, "0.01", "0.5", "Your fee is too high.  Max is 50 sat/byte."},
        {"no outputs", {}, {}, {}, "No outputs"},
        {"amount", kPayee, {}, {}, "Invalid Amount"},
        // One bad line stops all: paying the others would pay fewer outputs than meant.
        {"lines",
         kPayee + ", 0.1\nfoo\n" + kPayee + ", 0.2",
         {},
         {},
         "Invalid lines found:\n\nLine #2: foo"},
        {"segwit",
         legacy_p2sh + ", 0.1",
         {},
         {},
         "Possible BTC Segwit address in 'Pay to' field. Please use CashAddr format for p2sh "
         "addresses.\n\n" +
             legacy_p2sh.toStdString()},
        {"segwit in a completion",
         "Shop  <" + legacy_p2sh + ">",
         "0.1",
         {},
         "Possible BTC Segwit address in 'Pay to' field. Please use CashAddr format for p2sh "
         "addresses.\n\n" +
             legacy_p2sh.toStdString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one window, so the form and the recorded boxes are reset first. Otherwise
        // a field from the previous row could cause the error, and the count of one box would be
        // wrong.
        w->do_clear();
        prompts().boxes.clear();
        w->payto_e->setText(c.payto);
        if (!c.amount.isEmpty())
            w->amount_e->setText(c.amount);
        // Set in both directions, so that the fee field shown for the "fee" row is hidden again
        // for the rows after it.
        w->fee_e->setVisible(!c.fee.isEmpty());
        if (!c.fee.isEmpty()) {
            w->fee_e->setText(c.fee);
            // In a Qt line edit, setText() resets the modified flag, so the flag must be set
            // afterwards for the fee to count as typed by the user.
            w->fee_e->setModified(true);
        }
        prompts().answer_box(Ok);
        w->do_send();
        ASSERT_EQ(prompts().boxes.size(), 1u) << c.name;
        EXPECT_EQ(box_texts()[0], c.first_box);
        EXPECT_EQ(w->payto_e->toPlainText(), c.payto);
    }
    EXPECT_TRUE(network->broadcast_list().empty());
    // The segwit box explains itself and is skipped once legacy p2sh is allowed.
    EXPECT_NE(prompts().boxes.back().detail_text.indexOf("Legacy '3...' p2sh address support"), -1);
    // The form still holds the last row, a legacy p2sh address with 0.1, and is sent again as it
    // stands. The general legacy address warning is switched off too, because it would otherwise
    // take the first box ahead of the confirmation.
    config->set_key("allow_legacy_p2sh", true);
    config->set_key("warn_legacy_address", false);
    prompts().boxes.clear();
    prompts().answer_box(No);
    w->do_send();
    ASSERT_EQ(prompts().boxes.size(), 1u);
    EXPECT_EQ(box_texts()[0].rfind("Amount to be sent", 0), 0u);
}

TEST_F(SendFlowTest, WhatAUriOrAScriptAddsIsConfirmed) {
    // OP_RETURN entry is off, yet a URI filled the line: the output is sent, so it is named.
    ASSERT_FALSE(json_truthy(config->get("enable_opreturn", false)));
    w->pay_to_URI("bitcoincash:" + kPayee + "?amount=0.1&op_return=hello");
    prompts().answer_box(No);
    w->do_send();
    ASSERT_EQ(prompts().boxes.size(), 1u);
    EXPECT_NE(box_texts()[0].find("You are using an OP_RETURN message. This gets permanently "
                                  "written to the blockchain."),
              std::string::npos)
        << box_texts()[0];

    // A script that is no address, paid with value.
    w->do_clear();
    // The boxes of the first half are not cleared, so this confirmation is the second one, at
    // index 1.
    w->payto_e->setText("cafe");
    w->amount_e->setText("0.001");
    prompts().answer_box(No);
    w->do_send();
    ASSERT_EQ(prompts().boxes.size(), 2u);
    EXPECT_NE(box_texts()[1].find("You are sending 0.001 BCH to a raw script that is not an "
                                  "address; these coins may be unspendable or spendable by "
                                  "anyone."),
              std::string::npos)
        << box_texts()[1];
}

TEST_F(SendFlowTest, SendRightAfterAnAliasWaitsForItsLookUp) {
    const Address target = Address::from_string(kPayee.toStdString());
    // Atomic because the resolver runs outside the GUI thread: the test has to go on and set this
    // flag while the resolver is still blocked on it.
    std::atomic<bool> release{false};
    std::atomic<int> lookups{0};
    // A slow name server.
    w->payto_e->set_alias_resolver(
        [&](const std::string& key) -> std::optional<std::tuple<Address, std::string, bool>> {
            ++lookups;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Unknown names get an empty answer, which the last part of the test relies on.
            if (key != "shop.example.com")
                return std::nullopt;
            return std::make_tuple(target, "Shop", true);
        });
    // Visibility is checked because a dialog from an earlier pass may still be a child of the
    // window after it was hidden.
    auto waiting_dialog_shown = [&] {
        for (WaitingDialog* d : w->findChildren<WaitingDialog*>())
            if (d->isVisible())
                return true;
        return false;
    };
    struct Case {
        const char* name;
        // The window's own per-tick resolution started the look-up before Send.
        bool tick_first;
    };
    for (const Case c :
         {Case{"typed and sent at once", false}, Case{"a look-up already running", true}}) {
        SCOPED_TRACE(c.name);
        w->do_clear();
        prompts().boxes.clear();
        release = false;
        fill("shop.example.com", "0.1");
        if (c.tick_first) {
            w->payto_e->clearFocus();
            w->payto_e->resolve();
            // Makes sure the look-up is really pending before Send is pressed; otherwise this case
            // would test the same thing as the first one.
            ASSERT_TRUE(w->payto_e->is_resolving());
        }
        // The network keeps its list across both cases, so each case compares with the count at
        // its own start: 0 to 1, then 1 to 2.
        const size_t broadcasts = network->broadcast_list().size();
        prompts().answer_box(Yes);
        prompts().answer_box(1);
        QTest::mouseClick(w->send_button, Qt::LeftButton);
        // The look-up holds the send, not the window: it waits under a dialog, events flow.
        ASSERT_TRUE(wait_until(waiting_dialog_shown));
        // The confirmation must not appear before the name has an address, as the user would be
        // asked about a payment without a known destination.
        EXPECT_TRUE(prompts().boxes.empty());
        release = true;
        ASSERT_TRUE(wait_boxes(2));
        EXPECT_EQ(box_texts()[0].rfind("Amount to be sent: 0.1 BCH", 0), 0u) << box_texts()[0];
        ASSERT_EQ(network->broadcast_list().size(), broadcasts + 1);
        const auto outputs = broadcast_tx()->get_outputs();
        // The output must pay the address the resolver returned, with 0.1 BCH being 10,000,000
        // satoshis.
        EXPECT_TRUE(std::any_of(outputs.begin(), outputs.end(), [&](const auto& o) {
            return o.first == Destination(target) && o.second == 10'000'000;
        }));
        // Lets the look-up end before the next case, so that its state does not carry over into a
        // form that starts afresh.
        ASSERT_TRUE(wait_until([&] { return !w->payto_e->is_resolving(); }));
    }

    // A name with no record is still refused once its look-up answered.
    w->do_clear();
    prompts().boxes.clear();
    // The release flag is still set from the last case, so this look-up is answered without being
    // held.
    fill("nobody.example.com", "0.1");
    prompts().answer_box(Ok);
    QTest::mouseClick(w->send_button, Qt::LeftButton);
    ASSERT_TRUE(wait_boxes(1));
    EXPECT_EQ(box_texts()[0], "Invalid lines found:\n\nLine #1: nobody.example.com");
}

TEST_F(SendFlowTest, LegacyAddressWarnsOnceTickedAway) {
    fill(QString::fromStdString(legacy_of(kPayee)), "0.1");
    // The second argument ticks the checkbox of the box being answered. That tick is what stores
    // warn_legacy_address as false.
    prompts().answer_box(Ok, true); // "Never show this again"
    prompts().answer_box(No);       // Proceed?
    w->do_send();
    ASSERT_EQ(prompts().boxes.size(), 2u);
    const MsgBoxSpec& warning = prompts().boxes[0];
    EXPECT_EQ(warning.title, "You are sending to a legacy address");
    EXPECT_TRUE(warning.rich_text);
    EXPECT_EQ(warning.checkbox_text, "Never show this again");
    // The default passed here is true, so the check fails if the setting was not written at all.
    EXPECT_EQ(config->get("warn_legacy_address", true), false);
    // The send went on to the confirmation; next time there is no warning.
    prompts().answer_box(No);
    w->do_send();
    // Two boxes from the first send plus a single one now: the confirmation at index 2, with no
    // warning before it.
    EXPECT_EQ(prompts().boxes.size(), 3u);
    EXPECT_EQ(prompts().boxes[2].text.left(17), "Amount to be sent");
}

TEST_F(SendFlowTest, RefusalIsShownWithoutItsPrefix) {
    // Must be set before the send, as it replaces the network's answer to the broadcast. The pair
    // holds the success flag and the server's message.
    network->answer_broadcast(std::pair<bool, std::string>{false, "error: x"});
    fill(kPayee, "0.5", "rent");
    prompts().answer_box(Yes);
    prompts().answer_box(Ok);
    w->do_send();
    ASSERT_TRUE(wait_boxes(2));
    EXPECT_EQ(box_texts()[1], "x");
    EXPECT_EQ(w->payto_e->toPlainText(), kPayee);
    EXPECT_EQ(w->message_e->text(), "rent");
}

TEST_F(SendFlowTest, BroadcastChecksTheNetworkAndLowFeesOfLoadedTransactions) {
    const Address payee = Address::from_string(kPayee.toStdString());
    // Builds and signs through the wallet alone, so the window has shown no confirmation for the
    // result and treats it like a loaded transaction. The fee is an absolute amount in satoshis:
    // such a payment takes over 200 bytes, so 100 is below 1 sat/byte and 1000 is well above it.
    auto signed_tx = [&](int64_t fee) {
        auto tx = wallet->make_unsigned_transaction(
            wallet->get_spendable_coins(std::nullopt, *config),
            {{TYPE_ADDRESS, payee, PaymentValue(int64_t{10'000'000})}}, *config, fee);
        wallet->sign_transaction(*tx, std::nullopt);
        return tx;
    };
    // Collects every callback. Staying empty shows that the two stopped broadcasts did not call
    // back, and a final content of exactly one true shows that the successful one called back
    // once.
    std::vector<bool> results;
    auto record = [&](bool ok) { results.push_back(ok); };

    // A low fee from elsewhere is asked about; "No" sends nothing and makes no call.
    prompts().answer_box(No);
    w->broadcast_transaction(signed_tx(100), {}, record);
    ASSERT_EQ(prompts().boxes.size(), 1u);
    EXPECT_EQ(prompts().boxes[0].title, "Low Fee");
    EXPECT_EQ(prompts().boxes[0].text,
              "Warning: You're using a fee of less than 1.0 sats/B. It may take a very long time "
              "to confirm.\n\nProceed?");
    EXPECT_TRUE(network->broadcast_list().empty());

    // Not connected.
    network->main.clear();
    prompts().answer_box(Ok);
    w->broadcast_transaction(signed_tx(1000), {}, record);
    EXPECT_EQ(box_texts().back(), "Not connected");
    EXPECT_TRUE(results.empty());

    // Connected: the callback learns the outcome.
    network->main = "bravo.example:50002:s";
    prompts().answer_box(1); // Ok
    w->broadcast_transaction(signed_tx(1000), {}, record);
    ASSERT_TRUE(wait_until([&] { return !results.empty(); }));
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_EQ(network->broadcast_list().size(), 1u);
}

// The low fee warning is part of the form's confirmation. If broadcasting asked again, the second
// box would be the "Low Fee" question and not "Payment sent.".
TEST_F(SendFlowTest, AFormTransactionThatWarnedIsNotAskedAgain) {
    fill(kPayee, "0.1");
    w->fee_e->setVisible(true);
    w->fee_e->setText("0.000001"); // 100 sat
    w->fee_e->setModified(true);
    prompts().answer_box(Yes);
    prompts().answer_box(1);
    w->do_send();
    ASSERT_TRUE(wait_boxes(2));
    EXPECT_NE(box_texts()[0].find("Warning: You're using a fee of less than 1.0 sats/B."),
              std::string::npos);
    EXPECT_EQ(box_texts()[1].rfind("Payment sent.", 0), 0u);
    EXPECT_EQ(network->broadcast_list().size(), 1u);
}

class SendFlowOfflineTest : public SendFlowFixture {
  protected:
    // The argument opens the window offline. The refusal then has the title "Offline", unlike the
    // "Not connected" text shown when the network merely has no server.
    void SetUp() override { open_window(false); }
};

TEST_F(SendFlowOfflineTest, BroadcastShowsTheControllersWarning) {
    const Address payee = Address::from_string(kPayee.toStdString());
    // Building and signing work without a network, so the broadcast is the first step that can be
    // refused. The fee of 1000 rules out the low fee question as the source of the box.
    auto tx = wallet->make_unsigned_transaction(
        wallet->get_spendable_coins(std::nullopt, *config),
        {{TYPE_ADDRESS, payee, PaymentValue(int64_t{10'000'000})}}, *config, int64_t{1000});
    wallet->sign_transaction(*tx, std::nullopt);
    bool called = false;
    prompts().answer_box(Ok);
    w->broadcast_transaction(tx, {}, [&](bool) { called = true; });
    ASSERT_EQ(prompts().boxes.size(), 1u);
    EXPECT_EQ(prompts().boxes[0].title, "Offline");
    EXPECT_FALSE(called);
}

class SendFlowPasswordTest : public SendFlowFixture {
  protected:
    // Opens a connected window whose wallet is encrypted with the password that the last step of
    // the test enters.
    void SetUp() override { open_window(true, std::string("secret")); }
};

TEST_F(SendFlowPasswordTest, ThePromptCarriesTheLinesAndAWrongPasswordFailsTheSigning) {
    ASSERT_TRUE(wallet->has_password());
    w->payto_e->setText(kPayee);
    w->amount_e->setText("0.5");

    // Cancel: nothing happens.
    prompts().answer_password(std::nullopt);
    w->do_send();
    ASSERT_EQ(prompts().password_messages.size(), 1u);
    const QString msg = prompts().password_messages[0];
    // The prompt joins its lines with a single line break, while the confirmation box of a wallet
    // without a password puts a blank line between them.
    EXPECT_TRUE(msg.startsWith("Amount to be sent: 0.5 BCH\nMining fee: ")) << msg.toStdString();
    EXPECT_TRUE(msg.endsWith("\n\nEnter your password to proceed")) << msg.toStdString();
    EXPECT_TRUE(prompts().boxes.empty());

    // A wrong one fails the signing and keeps the form.
    prompts().answer_password(QString("wrong"));
    prompts().answer_box(Ok);
    w->do_send();
    // The prompt accepts whatever is typed. The wrong password is noticed during signing, so the
    // error arrives later and has to be awaited.
    ASSERT_TRUE(wait_boxes(1));
    EXPECT_EQ(box_texts()[0], "Incorrect password");
    EXPECT_EQ(w->payto_e->toPlainText(), kPayee);
    EXPECT_TRUE(network->broadcast_list().empty());

    // The right one sends.
    prompts().answer_password(QString("secret"));
    prompts().answer_box(1);
    w->do_send();
    ASSERT_TRUE(wait_boxes(2));
    // The box with "Incorrect password" is still recorded at index 0, so the successful result is
    // at index 1.
    EXPECT_EQ(box_texts()[1].rfind("Payment sent.", 0), 0u);
    EXPECT_EQ(network->broadcast_list().size(), 1u);
}

// The transaction dialog opened since `before` was taken.
std::vector<TxDialog*> tx_dialogs() {
    std::vector<TxDialog*> found;
    // Transaction dialogs are searched for among the application's top-level widgets, so the
    // result also includes dialogs opened earlier that still exist.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* d = dynamic_cast<TxDialog*>(widget))
            found.push_back(d);
    return found;
}
// Returns the first dialog that is missing from the snapshot, or null if none was opened. Take the
// snapshot right before the action, or an older dialog may be returned.
TxDialog* new_tx_dialog(const std::vector<TxDialog*>& before) {
    for (TxDialog* d : tx_dialogs())
        if (std::find(before.begin(), before.end(), d) == before.end())
            return d;
    return nullptr;
}

// Counts inputs, not signatures: any_of yields 0 or 1 for each input. Empty strings are skipped,
// so an input that only has room reserved for a signature counts as unsigned.
size_t signed_inputs(const Transaction& tx) {
    size_t n = 0;
    for (const TxInput& in : tx.inputs())
        n += std::any_of(in.signatures.begin(), in.signatures.end(),
                         [](const std::string& s) { return !s.empty(); });
    return n;
}

TEST_F(SendFlowTest, SweptKeysSignOnlyTheSweep) {
    // The "swept" key is the one of the first coin only: a transaction signed with the swept
    // keys alone stays half signed, one signed by the wallet is complete.
    const Address first = wallet->get_receiving_addresses().at(0);
    const std::string wif = wallet->export_private_key(first, std::nullopt);
    // The keys are stored under the address in its display format, so the entry has to use
    // to_ui_string() to be found.
    w->tx_external_keypairs()[first.to_ui_string()] = {wif, true};
    // The amount is chosen to need two coins. Only one belongs to the swept key, so signing with
    // that key alone leaves one of the two inputs unsigned.
    fill(kPayee, "0.9");

    const auto before = tx_dialogs();
    w->do_preview();
    TxDialog* dialog = new_tx_dialog(before);
    ASSERT_NE(dialog, nullptr);
    std::shared_ptr<Transaction> previewed = dialog->tx;
    ASSERT_EQ(previewed->inputs().size(), 2u);
    // An optional tells "not called back yet" from a callback that reported false.
    std::optional<bool> result;
    w->sign_tx(previewed, [&](bool ok) { result = ok; });
    ASSERT_TRUE(wait_until([&] { return result.has_value(); }));
    // Success means that signing ran without an error, not that the transaction is complete: here
    // it is true with one input of two signed.
    EXPECT_TRUE(*result);
    EXPECT_EQ(signed_inputs(*previewed), 1u);
    EXPECT_FALSE(previewed->is_complete());

    // Another transaction is the wallet's to sign, even while the keys are set.
    auto other = wallet->make_unsigned_transaction(
        wallet->get_spendable_coins(std::nullopt, *config),
        {{TYPE_ADDRESS, Address::from_string(kPayee.toStdString()),
          PaymentValue(int64_t{90'000'000})}},
        *config, int64_t{1000});
    // Without the reset, the value from the first signing would end the wait before the second one
    // has finished.
    result.reset();
    w->sign_tx(other, [&](bool ok) { result = ok; });
    ASSERT_TRUE(wait_until([&] { return result.has_value(); }));
    EXPECT_TRUE(other->is_complete());

    // Send of the sweep's form: half signed, so the dialog shows it and nothing is broadcast.
    const auto before_send = tx_dialogs();
    prompts().answer_box(Yes);
    w->do_send();
    ASSERT_TRUE(wait_until([&] { return w->payto_e->toPlainText().isEmpty(); }));
    TxDialog* sent = new_tx_dialog(before_send);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(signed_inputs(*sent->tx), 1u);
    EXPECT_TRUE(network->broadcast_list().empty());
}

// A plug-in on every hook of the send flow.
class SendHooksPlugin : public BasePlugin {
  public:
    SendHooksPlugin(const std::shared_ptr<Plugins>& parent, std::shared_ptr<SimpleConfig> config,
                    std::string name)
        : BasePlugin(parent, std::move(config), std::move(name)) {
        add_hook(hooks::abort_send, &SendHooksPlugin::abort_send);
        add_hook(hooks::get_tx_extra_fee, &SendHooksPlugin::extra_fee);
        add_hook(hooks::window_sign_tx, &SendHooksPlugin::sign_tx);
        add_hook(hooks::donation_address, &SendHooksPlugin::donation_address);
    }
    std::optional<bool> abort_send(MavrinWindow&) { return abort; }
    std::optional<std::pair<Address, int64_t>> extra_fee(Abstract_Wallet&, const Transaction&) {
        // 1234 satoshis, which the confirmation shows as 0.00001234 BCH.
        return std::pair<Address, int64_t>{Address::from_string(kPayee.toStdString()), 1234};
    }
    void sign_tx(MavrinWindow&, Transaction&) { ++signings; }
    std::optional<std::pair<std::string, Address>> donation_address(MavrinWindow&) {
        return std::pair<std::string, Address>{"Fusion server",
                                               Address::from_string(kPayee.toStdString())};
    }
    // Starts as true, so the first send is stopped. Returning false lets the send go on.
    bool abort = true;
    int signings = 0;
};

TEST_F(SendFlowTest, PluginsAbortAddFeesSeeSigningAndOfferDonations) {
    // Set before the plug-ins are created, as nothing later in the test enables this one. The key
    // is "use_" followed by the name in the entry below.
    config->set_key("use_sendhooks", true);
    InternalPluginEntry e{
        "sendhooks",
        {{"fullname", "Send hooks"}, {"description", "d"}, {"available_for", {"qt"}}},
        {{"qt",
          [](const std::shared_ptr<Plugins>& parent, const std::shared_ptr<SimpleConfig>& cfg,
             const std::string& n) { return std::make_shared<SendHooksPlugin>(parent, cfg, n); }}}};
    std::shared_ptr<Plugins> plugins = Plugins::create(config, "qt", {e});
    auto plugin =
        std::dynamic_pointer_cast<SendHooksPlugin>(plugins->get_internal_plugin("sendhooks"));
    ASSERT_NE(plugin, nullptr);

    fill(kPayee, "0.5");
    w->do_send();
    // An abort comes before the confirmation, so no answer was queued for this send.
    EXPECT_TRUE(prompts().boxes.empty());

    plugin->abort = false;
    prompts().answer_box(Yes);
    prompts().answer_box(1);
    w->do_send();
    ASSERT_TRUE(wait_boxes(2));
    EXPECT_NE(box_texts()[0].find("\n\nAdditional fees: 0.00001234 BCH\n\n"), std::string::npos)
        << box_texts()[0];
    // One signed send means one hook call; the aborted send did not get as far as signing.
    EXPECT_EQ(plugin->signings, 1);

    // The server's announced address and the plug-in's: the user chooses.
    network->donation_address = wallet->get_receiving_addresses().at(1).to_ui_string();
    // Index 1 picks the second offer, the plug-in's. Its name then appears in the description.
    prompts().answer_choice(1);
    w->donate_to_server();
    ASSERT_EQ(prompts().choice_messages.size(), 1u);
    EXPECT_EQ(prompts().choice_messages[0],
              "Please select which server you would like to donate to:");
    EXPECT_EQ(w->payto_e->toPlainText(), kPayee);
    EXPECT_EQ(w->message_e->text(), "Donation for Fusion server");

    // Stopped and joined before the test returns, so no plug-in work outlives the window and the
    // configuration.
    plugins->stop();
    plugins->join();
}

TEST_F(SendFlowTest, FeeRatesKeepTheirFractionInTheSliderAndTheTransaction) {
    // The setting is per 1000 bytes: 1500 / 1000 gives the 1.5 sat/byte of the tooltip, which
    // integer division would cut to 1. The slider is then updated by hand to show the new value.
    config->set_key("fee_per_kb", 1500, false);
    w->fee_slider->update();
    EXPECT_EQ(w->fee_slider->toolTip(), "Fixed rate: 1.5 sat/byte");

    const std::vector<TxDialog*> before = tx_dialogs();
    fill(kPayee, "0.1");
    QTest::mouseClick(w->preview_button, Qt::LeftButton);
    TxDialog* d = new_tx_dialog(before);
    ASSERT_NE(d, nullptr);
    // The chooser's 400 satoshis over the transaction's 226 bytes: 1.77 per byte, not 1.
    EXPECT_EQ(d->fee_label()->text(), "Fee: 0.000004 BCH ( 1.8 sat/byte )");
    d->close();
}

} // namespace
} // namespace zelvar::qt::test
