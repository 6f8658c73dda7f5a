// Payment URIs, fetched and stored payment requests, paying them, the invoice dialog and
// Donate to Server, on a wallet window over an offline wallet and a fake network.

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <QTest>

#include "tests/zelvar_gui/qt/fixtures/https_server.h"
#include "tests/zelvar_gui/qt/fixtures/scripted_request.h"
#include "tests/zelvar_gui/qt/fixtures/send_flow_fixture.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/payments/invoices.h"
#include "zelvar/payments/paymentrequest.h"
#include "zelvar/wallet/request_status.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/invoice_dialog.h"
#include "zelvar_gui/qt/window/payto_edit.h"

namespace zelvar::qt::test {
namespace {

// Takes the send form through the life of a payment request: filled from a URI or a request,
// checked, stored as an invoice, paid or refused, and cleared. Scripted requests are handed to the
// window by deliver(), while the later fixture has a local server answer the fetch that a URI
// starts. Proofs and fetches run off the window's thread and reach the form through its event
// loop, so tests wait for a text or a box before checking. Answers to boxes are queued before the
// step that opens them, and the fake network records the broadcasts that show who was really paid.
constexpr int Yes = QMessageBox::Yes;
constexpr int Ok = QMessageBox::Ok;

class UriInvoiceTest : public SendFlowFixture {
  protected:
    void SetUp() override { open_window(); }

    // The expired kind was made 7200 seconds ago with a life of 60, so it ended 7140 seconds ago;
    // the other is good for an hour from now. With verifies false the proof runs and answers no,
    // which differs from a proof that throws.
    std::shared_ptr<ScriptedRequest> request(const std::string& memo = "two candles",
                                             bool verifies = true, bool expired = false) {
        const std::string payee = kPayee.toStdString();
        return expired
                   ? std::make_shared<ScriptedRequest>(payee, memo, unix_now() - 7200, 60, verifies)
                   : std::make_shared<ScriptedRequest>(payee, memo, unix_now(), 3600, verifies);
    }
    // Hands the request to the window from another thread, as the URI parser's fetch does once
    // the URI prepared the form.
    void deliver(const std::shared_ptr<PaymentRequest>& pr) {
        // The form has to be put into its waiting state first, as the URI step would do. The
        // thread is joined before returning, but callers still have to wait for the form or a box
        // to change.
        w->prepare_for_payment_request();
        std::thread fetch([this, pr] { w->on_pr(pr); });
        fetch.join();
    }
    // The form as it is with no request: empty, open for typing and no longer tied to a payee.
    void expect_cleared() {
        EXPECT_TRUE(w->payto_e->toPlainText().isEmpty());
        EXPECT_FALSE(w->payto_e->isReadOnly());
        EXPECT_FALSE(w->payto_e->is_pr);
        EXPECT_EQ(w->payment_request, nullptr);
    }
};

TEST_F(UriInvoiceTest, PayToUriFillsTheFormOrRefusesTheUri) {
    const std::string uri = "bitcoincash:" + kPayee.toStdString();
    // The box text is compared as a beginning only, so a case may leave out the detail that
    // follows. A payto equal to the kept text means that the URI was refused before the form was
    // touched.
    struct Case {
        const char* name;
        std::string uri;
        std::string box; // empty: none
        QString payto, amount, description, op_return;
        bool raw = false;
    };
    const QString keep = "kept text";
    // Message wins over label, and message with memo counts as the same key given twice. Ignored
    // parameters are listed in sorted order, so foo=1&bar=2 reads "bar, foo", and the rest of the
    // URI is still used. An op_return_raw without data shows as "empty" with the raw box ticked.
    // Fields left as {} must be empty, since a null QString equals an empty one.
    const Case cases[] = {
        {"amount and label", uri + "?amount=0.25&label=lbl", {}, kPayee, "0.25", "lbl", {}},
        {"message over label", uri + "?message=m&label=lbl", {}, kPayee, {}, "m", {}},
        {"raw op_return", uri + "?op_return_raw=", {}, kPayee, {}, {}, "empty", true},
        {"text op_return", uri + "?op_return=hi", {}, kPayee, {}, {}, "hi", false},
        {"extra",
         uri + "?amount=1&foo=bar",
         "Extra parameter in URI was ignored:\n\nfoo",
         kPayee,
         "1",
         {},
         {}},
        {"extras",
         uri + "?foo=1&bar=2",
         "Extra parameters in URI were ignored:\n\nbar, foo",
         kPayee,
         {},
         {},
         {}},
        {"bad amount", uri + "?amount=abc", "Bad parameter: amount", keep, {}, {}, {}},
        // Never the opposite of what the link asks, nor a number read another way.
        {"negative amount",
         uri + "?amount=-1",
         "Bad parameter: amount\n\na payment amount cannot be negative: -1",
         keep,
         {},
         {},
         {}},
        {"exponent amount",
         uri + "?amount=1e-3",
         "Bad parameter: amount\n\ninvalid amount: 1e-3",
         keep,
         {},
         {},
         {}},
        {"duplicate", uri + "?message=a&memo=b", "Duplicate key in URI:\n\n", keep, {}, {}, {}},
        {"bad address", "bitcoincash:nonsense", "Bad parameter: address\n\n", keep, {}, {}, {}},
        {"invalid",
         "othercoin:" + kPayee.toStdString(),
         "Invalid bitcoincash URI:\n\n",
         keep,
         {},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the last case left, then puts in a known text, so that an untouched form can
        // be told from one that was emptied.
        w->do_clear();
        w->payto_e->setText(keep);
        prompts().boxes.clear();
        // An answer is queued only where a box is expected; the good URIs must pass without asking
        // anything.
        if (!c.box.empty())
            prompts().answer_box(Ok);
        w->pay_to_URI(QString::fromStdString(c.uri));
        if (c.box.empty()) {
            EXPECT_TRUE(prompts().boxes.empty());
        } else {
            ASSERT_EQ(prompts().boxes.size(), 1u);
            EXPECT_EQ(box_texts()[0].rfind(c.box, 0), 0u) << box_texts()[0];
        }
        EXPECT_EQ(w->payto_e->toPlainText(), c.payto);
        EXPECT_EQ(w->amount_e->text(), c.amount);
        EXPECT_EQ(w->message_e->text(), c.description);
        EXPECT_EQ(w->message_opreturn_e->text(), c.op_return);
        // The raw tick box is compared only for cases that carry an op_return.
        if (!c.op_return.isEmpty()) {
            EXPECT_FALSE(w->message_opreturn_e->isHidden());
            EXPECT_EQ(w->opreturn_rawhex_cb->isChecked(), c.raw);
        }
    }
}

TEST_F(UriInvoiceTest, FetchedRequestIsStoredShownFrozenAndPaidThroughTheNetwork) {
    // The memo claims another amount in markup; the form must show it letter for letter beside the
    // real 0.25.
    auto pr = request("<b>Amount</b> 9 BCH");
    deliver(pr);
    ASSERT_TRUE(wait_until([&] { return w->payto_e->toPlainText() == "Merchant Example"; }));
    EXPECT_EQ(w->payment_request, pr);
    EXPECT_TRUE(w->payto_e->is_pr);
    EXPECT_TRUE(w->payto_e->isReadOnly());
    // The amount is fixed by the payee, so neither typing nor Max may change it.
    EXPECT_TRUE(w->amount_e->isReadOnly());
    EXPECT_FALSE(w->max_button->isEnabled());
    EXPECT_EQ(w->amount_e->text(), "0.25");
    EXPECT_EQ(w->message_e->text(), "<b>Amount</b> 9 BCH");
    const std::string key = *pr->get_id();
    // Stored as unpaid as soon as it is shown, before anything is sent.
    EXPECT_EQ(w->invoices->get_status(key), PR_UNPAID);

    // The payee has no payment address: the network carries it and the invoice is paid.
    prompts().answer_box(Yes);
    // The first answer confirms the payment, the second closes the box that reports it as sent.
    prompts().answer_box(1);
    w->do_send();
    ASSERT_TRUE(wait_boxes(2));
    EXPECT_EQ(box_texts()[1].rfind("Payment sent.", 0), 0u);
    EXPECT_EQ(pr->payments, 1);
    ASSERT_EQ(network->broadcast_list().size(), 1u);
    EXPECT_EQ(w->invoices->get_status(key), PR_PAID);
    expect_cleared();
}

TEST_F(UriInvoiceTest, PayeeAnswersDecideTheBroadcast) {
    struct Case {
        const char* name;
        // Whether the payee accepts, with its message. An acceptance leads to a broadcast and a
        // paid invoice even though the network answers with an error; a refusal leaves the invoice
        // unpaid.
        std::pair<bool, std::string> payee;
        std::optional<std::pair<bool, std::string>> network_answer;
        std::string box;
        size_t broadcasts;
        bool paid;
    };
    const Case cases[] = {
        // A refusal ends it: the network never sees the transaction.
        {"refused",
         {false, "refused by the payee"},
         std::nullopt,
         "refused by the payee",
         0,
         false},
        // The payee acknowledged: paid, whatever the network says.
        {"acknowledged",
         {true, "thank you"},
         std::pair<bool, std::string>{false, "error: x"},
         "Payment sent.\nthank you",
         1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w->do_clear();
        prompts().boxes.clear();
        network->answer_broadcast(c.network_answer);
        auto pr = request(c.name);
        pr->answer = c.payee;
        // The list of broadcasts grows over the cases, so each case compares the difference.
        const size_t before = network->broadcast_list().size();
        deliver(pr);
        ASSERT_TRUE(wait_until([&] { return w->payment_request == pr; }));
        prompts().answer_box(Yes);
        // A payment that went through ends in the closing box, answered with 1; a refusal ends in
        // a plain message answered with Ok.
        prompts().answer_box(c.paid ? 1 : Ok);
        w->do_send();
        ASSERT_TRUE(wait_boxes(2));
        EXPECT_EQ(box_texts()[1], c.box);
        EXPECT_EQ(network->broadcast_list().size() - before, c.broadcasts);
        EXPECT_EQ(w->invoices->get_status(*pr->get_id()), c.paid ? PR_PAID : PR_UNPAID);
        // A refusal keeps the request in the form for another try.
        EXPECT_EQ(w->payment_request == pr, !c.paid);
    }
}

TEST_F(UriInvoiceTest, PaidOrUnverifiedRequestsClearTheForm) {
    // Paid before: not loaded.
    auto paid = request();
    paid->verify(*w->contacts);
    w->invoices->add(paid);
    // Any id will do here: the invoice only has to count as paid before the same request is
    // delivered again.
    w->invoices->set_paid(paid, std::string(64, 'a'));
    prompts().answer_box(Ok);
    deliver(paid);
    ASSERT_TRUE(wait_boxes(1));
    EXPECT_EQ(box_texts()[0], "invoice already paid");
    expect_cleared();

    // A failed proof: one error box with the reason as detail.
    prompts().answer_box(Ok);
    deliver(request("x", false));
    // Boxes add up within the test, so the second one belongs to the failed proof.
    ASSERT_TRUE(wait_boxes(2));
    EXPECT_EQ(box_texts()[1], "There was an error processing the payment request");
    EXPECT_FALSE(prompts().boxes[1].rich_text);
    EXPECT_EQ(prompts().boxes[1].detail_text, "the signature does not match");
    expect_cleared();
}

TEST_F(UriInvoiceTest, AFailingCheckIsAnErrorNotARequest) {
    auto pr = request();
    // The check does not answer no, it fails to run. For a delivered request the exception's text
    // is the box itself, without the general sentence used for a failed proof, and no invoice is
    // stored.
    pr->verify_throws = "the name server did not answer";
    prompts().answer_box(Ok);
    deliver(pr);
    ASSERT_TRUE(wait_boxes(1));
    EXPECT_EQ(box_texts()[0], "the name server did not answer");
    EXPECT_EQ(w->payment_request, nullptr);
    EXPECT_TRUE(w->invoices->keys().empty());
}

TEST_F(UriInvoiceTest, AnExpiredInvoiceIsRedAndRefusedAtSend) {
    auto pr = request("late", true, true);
    pr->verify(*w->contacts);
    const std::string key = *w->invoices->add(pr);
    // The request is attached to the form at once, while the payee's name appears only when the
    // proof has come back.
    w->do_pay_invoice(key);
    EXPECT_EQ(w->payment_request, pr);
    ASSERT_TRUE(wait_until([&] { return w->payto_e->toPlainText() == "Merchant Example"; }));
    // Kept as a sample of the expired look; the fresh invoice below must be painted in some other
    // style.
    const QString red = w->payto_e->styleSheet();
    prompts().answer_box(Ok);
    // The refusal is the only box: the user is not asked to confirm, and nothing is broadcast.
    w->do_send();
    ASSERT_EQ(prompts().boxes.size(), 1u);
    EXPECT_EQ(box_texts()[0], "Payment request has expired");
    EXPECT_TRUE(network->broadcast_list().empty());

    // A fresh one is painted otherwise.
    w->do_clear();
    auto fresh = request("fresh");
    fresh->verify(*w->contacts);
    w->do_pay_invoice(*w->invoices->add(fresh));
    ASSERT_TRUE(wait_until([&] { return w->payto_e->toPlainText() == "Merchant Example"; }));
    EXPECT_NE(w->payto_e->styleSheet(), red);
}

// Runs a call when a box is shown, before it is answered: what a real box's event loop lets in.
class ReentrantPrompts : public ScriptedPrompts {
  public:
    MsgBoxResult message_box(const MsgBoxSpec& spec) override {
        // The hook is emptied before it runs, so a box opened from inside it goes straight to the
        // scripted answer instead of running the hook again.
        if (while_shown)
            std::exchange(while_shown, {})(spec);
        return ScriptedPrompts::message_box(spec);
    }
    std::function<void(const MsgBoxSpec&)> while_shown;
};

TEST_F(UriInvoiceTest, ARequestAnsweredDuringTheExtraParameterWarningIsNotOverwritten) {
    // The scope takes ownership; the plain pointer is kept to set the hook and read the boxes, and
    // is good only while the scope lives.
    auto* reentrant = new ReentrantPrompts();
    ScopedPrompts scope{std::unique_ptr<Prompts>(reentrant)};
    auto pr = request();
    // Plays a request that arrives while the warning is still on the screen: it is attached,
    // verified and shown before the warning returns.
    reentrant->while_shown = [&](const MsgBoxSpec&) {
        w->payment_request = pr;
        pr->verify(*w->contacts);
        w->payment_request_ok();
    };
    reentrant->answer_box(Ok);
    // An unreadable request address fails at once in the fetch thread, without a network.
    w->pay_to_URI("bitcoincash:?r=ftp://example.invalid/x&foo=1");
    // One box so far: the fetch has failed in its thread, but its report waits for the event loop.
    ASSERT_EQ(reentrant->boxes.size(), 1u);
    EXPECT_EQ(reentrant->boxes[0].text, "Extra parameter in URI was ignored:\n\nfoo");
    // What the hook put into the form must survive the return from the warning; writing the
    // waiting text afterwards would wipe out the request.
    EXPECT_EQ(w->payto_e->toPlainText(), "Merchant Example");
    EXPECT_EQ(w->payment_request, pr);
    // The failed fetch arrives later and is reported as a request error.
    reentrant->answer_box(Ok);
    // The late failure is reported without being allowed to clear anything that is checked above.
    ASSERT_TRUE(wait_until([&] { return reentrant->boxes.size() == 2; }));
    EXPECT_EQ(reentrant->boxes[1].text, "There was an error processing the payment request");
    EXPECT_NE(reentrant->boxes[1].detail_text.indexOf("ftp"), -1);
}

TEST_F(UriInvoiceTest, StoredInvoicesAreVerifiedOffTheWindowsThread) {
    auto pr = request("stored");
    pr->verify(*w->contacts);
    const std::string key = *w->invoices->add(pr);
    // The verify call above ran on this thread and was logged; without clearing, the check of the
    // threads at the end would fail.
    pr->verify_log->threads.clear();

    // Paying it: the form waits for the proof, which runs elsewhere, then shows the request.
    w->do_pay_invoice(key);
    // Read before the event loop has run, so the form is seen in its waiting state.
    EXPECT_EQ(w->payto_e->toPlainText(), "please wait...");
    ASSERT_TRUE(wait_until([&] { return w->payto_e->toPlainText() == "Merchant Example"; }));
    EXPECT_EQ(w->payment_request, pr);

    // Its details: the dialog opens once the proof answered, with the proof's status.
    QString status;
    // Reads the status while the dialog is open and then rejects it, which lets its modal loop
    // end; the filled status is also what the test waits for.
    when_modal([&](QWidget* modal) {
        if (auto* d = dynamic_cast<InvoiceDialog*>(modal)) {
            status = d->status_label->text();
            d->reject();
        }
    });
    w->show_invoice(key);
    ASSERT_TRUE(wait_until([&] { return !status.isEmpty(); }));
    EXPECT_EQ(status, "Signed by the example root");

    const std::vector<std::thread::id> threads = pr->verify_log->snapshot();
    // One proof for paying and one for showing the details: a stored invoice is checked again each
    // time, not taken on its earlier result.
    ASSERT_EQ(threads.size(), 2u);
    for (const std::thread::id& t : threads)
        EXPECT_NE(t, std::this_thread::get_id());
}

TEST_F(UriInvoiceTest, AStoredInvoiceWhoseCheckFailsToRunIsAFailedRequest) {
    auto pr = request("stored");
    pr->verify(*w->contacts);
    const std::string key = *w->invoices->add(pr);
    // Set after the first check passed and the invoice was stored, so it is the second check that
    // fails to run. Unlike a delivered request, a stored one gets the general sentence in the box
    // and the exception's text as detail.
    pr->verify_throws = "the name server did not answer";
    prompts().answer_box(Ok);
    w->do_pay_invoice(key);
    ASSERT_TRUE(wait_boxes(1));
    EXPECT_EQ(box_texts()[0], "There was an error processing the payment request");
    EXPECT_EQ(prompts().boxes[0].detail_text, "the name server did not answer");
    expect_cleared();
}

TEST_F(UriInvoiceTest, InvoiceDialogShowsPayeeTextsPlainSavesAndDeletes) {
    auto pr = request("<b>Amount</b>: 999 BCH");
    pr->verify(*w->contacts);
    const std::string key = *w->invoices->add(pr);
    // Built directly on the stack and never run as a modal loop; save and delete are called by
    // hand.
    InvoiceDialog d(*w, pr);
    EXPECT_EQ(d.windowTitle(), "Invoice");
    EXPECT_EQ(d.requestor_label->text(), "Merchant Example");
    EXPECT_EQ(d.amount_label->text(), "0.25BCH @ " + kPayee);
    EXPECT_EQ(d.memo_label->text(), "<b>Amount</b>: 999 BCH");
    EXPECT_EQ(d.status_label->text(), "Signed by the example root");
    // A QLabel left at its default format would render a text that looks like markup, and a payee
    // could then dress up the memo. Plain text shows the tags as they are.
    for (QLabel* label : {d.requestor_label, d.memo_label, d.status_label})
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    ASSERT_NE(d.expires_label, nullptr);

    const QString path = QString::fromStdString((dir.path() / "saved.bip70").string());
    prompts().answer_path(path);
    prompts().answer_box(Ok);
    d.save();
    ASSERT_EQ(prompts().choosers.size(), 1u);
    EXPECT_EQ(prompts().choosers[0].title, "Save invoice to file");
    EXPECT_TRUE(prompts().choosers[0].folder.endsWith("*.bip70"));
    EXPECT_EQ(box_texts().back(), "Invoice saved as " + path.toStdString());
    // Binary mode keeps the bytes as written, so they can be compared one to one with the exported
    // data.
    std::ifstream in(path.toStdString(), std::ios::binary);
    const bytes saved{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(saved, pr->export_file_data());
    // Parsing the saved bytes again shows that the file stands on its own: 25,000,000 sat is the
    // 0.25 BCH shown in the dialog.
    const paymentrequest::PaymentRequest reread(saved);
    EXPECT_FALSE(reread.error);
    EXPECT_EQ(reread.get_amount(), 25'000'000);

    // Confirms the question; the invoice is then gone from the store and the dialog closes as
    // accepted.
    prompts().answer_box(Yes);
    d.delete_invoice();
    EXPECT_EQ(box_texts().back(), "Delete invoice?");
    EXPECT_EQ(w->invoices->get(key), nullptr);
    EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST_F(UriInvoiceTest, DonateToServerPaysTheServersAddress) {
    // Without an address from the server there is just a message. Once the address is set, the
    // second call fills in payee and description and leaves the amount and the sending to the
    // user.
    prompts().answer_box(Ok);
    w->donate_to_server();
    EXPECT_EQ(box_texts().back(), "No donation address for this server");

    network->donation_address = kPayee.toStdString();
    w->donate_to_server();
    EXPECT_EQ(w->payto_e->toPlainText(), kPayee);
    EXPECT_EQ(w->message_e->text(), "Donation for Blockchain Server: bravo.example");
}

// ---------------------------------------------------------------------------------------------
// Requests fetched from a local merchant server through the real URI parser, then paid.

// The address of later URIs and typed recipients: not the request's payee.
const QString kOther = "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6";

// Adds a local server with three requests: a plain one, one whose first output is a decoy, and one
// that is held back until the test lets it go. The helpers type and send like a user and read the
// payees from the broadcast transaction, not from the form.
class FetchedRequestTest : public UriInvoiceTest {
  protected:
    void SetUp() override {
        // The window comes first, because the decoy needs a receiving address of the opened
        // wallet.
        UriInvoiceTest::SetUp();
        serve("/ok", {{kPayee.toStdString(), 25'000'000}});
        // Outputs of a decoy: nothing to the wallet's own address, the money to another.
        own = QString::fromStdString(wallet->get_receiving_addresses().at(5).to_ui_string());
        serve("/decoy", {{own.toStdString(), 0}, {kOther.toStdString(), 5'000'000}});
        // Holds the reply until release_slow is set, so a test can change the form while the fetch
        // is under way. The server must call this off the test's thread, or the two would block
        // each other.
        server.route("GET", "/slow", [this](const LocalHttpsServer::Request&) {
            while (!release_slow)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return request_reply({{kPayee.toStdString(), 25'000'000}});
        });
        server.start();
    }
    void TearDown() override {
        // Lets a handler that is still waiting return, whatever way the test ended; otherwise it
        // would go on sleeping while the server is being taken down.
        release_slow = true;
        UriInvoiceTest::TearDown();
    }

    // An unsigned request of these outputs, as a merchant's server sends it.
    static LocalHttpsServer::Reply
    request_reply(const std::vector<std::pair<std::string, int64_t>>& outputs) {
        LocalHttpsServer::Reply reply;
        reply.content_type = "application/bitcoincash-paymentrequest";
        // Carries no signature, so the form has no verified name to show and uses the address
        // instead. Valid for one hour from the moment of the reply.
        reply.body = unsigned_request_bytes(outputs, "two candles", unix_now(), 3600);
        return reply;
    }
    void serve(const std::string& path, std::vector<std::pair<std::string, int64_t>> outputs) {
        // The outputs are captured by value, since the handler runs long after this call has
        // returned.
        server.route("GET", path, [outputs](const LocalHttpsServer::Request&) {
            return request_reply(outputs);
        });
    }
    QString request_uri(const std::string& path) {
        // The URI has no address, amount or label of its own; what the form shows must come from
        // the request.
        return QString::fromStdString("bitcoincash:?r=" + server.http_url(path));
    }
    // Hands the URI over and waits until the form shows the request it points to.
    void load_request(const std::string& path = "/ok") {
        // The form must hold no request on entry, or the wait would end at once on the old one;
        // the loop over several cases clears it first.
        w->pay_to_URI(request_uri(path));
        ASSERT_TRUE(wait_until([&] { return w->payment_request != nullptr; }));
        ASSERT_TRUE(w->payto_e->is_pr);
    }
    // Types a payment to kOther of 12,345 sat into the active window, as the user does.
    void type_other_payment() {
        w->show();
        w->activateWindow();
        // Focus can only be given inside an active window, so the typing waits for both.
        ASSERT_TRUE(QTest::qWaitForWindowActive(w));
        w->payto_e->setFocus();
        ASSERT_TRUE(wait_until([&] { return w->payto_e->hasFocus(); }));
        QTest::keyClicks(w->payto_e, kOther);
        w->amount_e->setFocus();
        QTest::keyClicks(w->amount_e, "0.00012345");
    }
    // Clicks Send, answers "Proceed?" and the closing box; what the broadcast paid to whom.
    std::map<std::string, int64_t> send_and_read_payees() {
        // Boxes and broadcasts pile up over a test, so both are counted from here: two more boxes
        // and one more transaction.
        const size_t boxes = prompts().boxes.size();
        const size_t broadcasts = network->broadcast_list().size();
        prompts().answer_box(Yes);
        prompts().answer_box(1);
        QTest::mouseClick(w->send_button, Qt::LeftButton);
        EXPECT_TRUE(wait_boxes(boxes + 2));
        std::map<std::string, int64_t> paid;
        const std::vector<std::string> list = network->broadcast_list();
        if (list.size() != broadcasts + 1) {
            ADD_FAILURE() << "no broadcast";
            return paid;
        }
        const Transaction tx(list.back());
        // Maps address to value, with the change output included; if two outputs pay one address,
        // the last value stays.
        for (const auto& [destination, value] : tx.get_outputs())
            paid[to_ui_string(destination)] = value;
        return paid;
    }
    // An address that is absent is not the same as one paid 0, which is why the entry is looked up
    // instead of read with the index operator.
    bool pays(const std::map<std::string, int64_t>& paid, const QString& address, int64_t value) {
        const auto it = paid.find(address.toStdString());
        return it != paid.end() && it->second == value;
    }

    LocalHttpsServer server;
    QString own;
    // Atomic because the test's thread sets it while the server's handler polls it.
    std::atomic<bool> release_slow{false};
};

TEST_F(FetchedRequestTest, ALaterUriPaysItsOwnRecipientNotTheRequests) {
    load_request();
    EXPECT_EQ(w->payto_e->toPlainText(), kPayee);

    // The user scans another code: the form shows it, and it is what is paid.
    w->pay_to_URI("bitcoincash:" + kOther + "?amount=0.00012345&message=coffee");
    // The new URI detaches the request at once, without an event loop in between. A request still
    // attached here could send the money to its own payee while the form shows another.
    EXPECT_EQ(w->payment_request, nullptr);
    EXPECT_EQ(w->payto_e->toPlainText(), kOther);
    EXPECT_EQ(w->amount_e->text(), "0.00012345");
    EXPECT_EQ(w->message_e->text(), "coffee");
    EXPECT_FALSE(w->payto_e->isReadOnly());
    const auto paid = send_and_read_payees();
    EXPECT_TRUE(pays(paid, kOther, 12'345));
    // Checked in the transaction itself: the request's payee must get nothing, not even as a
    // further output.
    EXPECT_FALSE(paid.count(kPayee.toStdString()));
}

TEST_F(FetchedRequestTest, ClearOrNewRecipientsLetGoOfTheRequest) {
    struct Case {
        const char* name;
        std::function<void()> replace;
    };
    // The first case clears by a click before typing; the second sets new payees on top of the
    // loaded request, so the replacement alone has to let go of it.
    const Case cases[] = {
        {"Clear, then typed",
         [&] {
             QTest::mouseClick(w->clear_button, Qt::LeftButton);
             type_other_payment();
         }},
        {"a contact's Pay to",
         [&] {
             w->payto_payees({kOther.toStdString()});
             w->amount_e->setText("0.00012345");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w->do_clear();
        load_request();
        c.replace();
        EXPECT_EQ(w->payment_request, nullptr);
        EXPECT_EQ(w->payto_e->toPlainText(), kOther);
        const auto paid = send_and_read_payees();
        EXPECT_TRUE(pays(paid, kOther, 12'345));
        EXPECT_FALSE(paid.count(kPayee.toStdString()));
    }
}

TEST_F(FetchedRequestTest, ARequestThatArrivesAfterTheFormMovedOnIsDropped) {
    w->pay_to_URI(request_uri("/slow"));
    EXPECT_EQ(w->payto_e->toPlainText(), "please wait...");
    // Makes sure that the fetch has reached the server before the form moves on; otherwise the
    // test might pass without any late answer.
    ASSERT_TRUE(wait_until([&] { return !server.requests().empty(); }));
    w->pay_to_URI("bitcoincash:" + kOther + "?amount=0.00012345");
    EXPECT_FALSE(w->payto_e->is_pr);
    // Released only now, so the reply is bound to arrive after the second URI has taken over the
    // form.
    release_slow = true;
    const auto paid = send_and_read_payees();
    EXPECT_TRUE(pays(paid, kOther, 12'345));
    EXPECT_FALSE(paid.count(kPayee.toStdString()));
    // The request never reached the form or the invoices.
    EXPECT_FALSE(wait_until([&] { return !w->invoices->keys().empty(); }, 1500));
    EXPECT_EQ(w->payment_request, nullptr);
    // Empty because the payment was sent; a late request would have filled it again.
    EXPECT_TRUE(w->payto_e->toPlainText().isEmpty());
}

// A request that never arrives, or whose check cannot run, gives the form back: the user can
// type another payment and send it.
TEST_F(FetchedRequestTest, AFailedRequestLeavesAFormTheUserCanPayFrom) {
    struct Case {
        const char* name;
        std::function<void()> start;
        std::string box;
    };
    // The first failure comes from the check of a delivered request, the second from the fetch
    // thread before there is a request at all. Both must end in one box and a usable form.
    const Case cases[] = {
        {"its check throws",
         [&] {
             auto pr = request();
             pr->verify_throws = "the name server did not answer";
             deliver(pr);
         },
         "the name server did not answer"},
        // Signed in the URI but without the fields it is rebuilt from: the fetch thread fails.
        {"it cannot be obtained", [&] { w->pay_to_URI("bitcoincash:?name=alice.example&sig=abc"); },
         "a signed payment request needs an address, an amount and a message"},
    };
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w->do_clear();
        // Cleared so that the first box in the list is the one of this case.
        prompts().boxes.clear();
        prompts().answer_box(Ok);
        c.start();
        ASSERT_TRUE(wait_boxes(1));
        EXPECT_EQ(box_texts()[0], c.box);
        expect_cleared();
        EXPECT_NE(w->payto_e->toPlainText(), "please wait...");
        // The fields were locked for the request; leaving them so after the failure would keep the
        // user from entering another payment.
        EXPECT_FALSE(w->amount_e->isReadOnly());
        EXPECT_FALSE(w->message_e->isReadOnly());
        EXPECT_TRUE(w->max_button->isEnabled());

        // Real key events are used because a field that is still read-only would swallow them,
        // which setting the text from code would hide.
        type_other_payment();
        QTest::keyClicks(w->message_e, "tea");
        const auto paid = send_and_read_payees();
        EXPECT_TRUE(pays(paid, kOther, 12'345));
        EXPECT_FALSE(paid.count(kPayee.toStdString()));
    }
}

TEST_F(FetchedRequestTest, EveryAddressARequestPaysIsShownBeforeConfirming) {
    load_request("/decoy");
    // No single address stands for the request: it names its outputs and lists each.
    EXPECT_EQ(w->payto_e->toPlainText(), "2 outputs\n" + own + ", 0\n" + kOther + ", 0.05");
    EXPECT_TRUE(w->payto_e->isReadOnly());
    EXPECT_EQ(w->amount_e->text(), "0.05");
    const auto paid = send_and_read_payees();
    // The last box reports the result, so the one before it is the confirmation. It must list both
    // payees with their amounts.
    const std::string confirmation = box_texts().at(box_texts().size() - 2);
    EXPECT_NE(confirmation.find("Pay to:\n" + own.toStdString() + ": 0. BCH\n" +
                                kOther.toStdString() + ": 0.05 BCH"),
              std::string::npos)
        << confirmation;
    EXPECT_TRUE(pays(paid, kOther, 5'000'000));
    // The output of 0 is kept in the transaction as the request asked, not dropped.
    EXPECT_TRUE(pays(paid, own, 0));
}

} // namespace
} // namespace zelvar::qt::test
