// Screens of the send flow: the confirmation before signing, a verified payment request in the
// Send tab, a request of several outputs and its confirmation, and the invoice dialog.

#include <QMessageBox>
#include <QTabWidget>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/scripted_request.h"
#include "tests/zelvar_gui/qt/fixtures/send_fixture.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/invoice_dialog.h"
#include "zelvar_gui/qt/window/payto_edit.h"

namespace zelvar::qt::shots {

namespace {

const QString kA = "qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";

// One harness serves every window of this file. It is made on first use and never deleted, so it
// outlives the windows it opened.
test::WindowHarness& harness() {
    static zelvar::test::TempDir dir;
    static auto* h = new test::WindowHarness(zelvar::test::temp_config(dir));
    return *h;
}

// Opens a funded wallet with the Send tab in front. The counter is shared by all names, so no two
// calls use the same file: when every screen here runs in two themes, the first confirmation opens
// "confirm0", the other four screens take 1 to 4, and the second theme starts at "confirm5".
MavrinWindow* flow_window(const std::string& name) {
    static zelvar::test::TempDir dir;
    static int opened = 0;
    auto wallet = test::funded_wallet(dir.path() / (name + std::to_string(opened++)),
                                      {60'000'000, 40'000'000});
    MavrinWindow* w = harness().open(wallet);
    w->tabs->setCurrentWidget(w->send_tab);
    w->resize(900, 520);
    return w;
}

// Keeps the first box asked and answers "No", so that the flow stops there.
class CapturingPrompts : public Prompts {
  public:
    // Later boxes also get "No", but do not replace the stored one.
    MsgBoxResult message_box(const MsgBoxSpec& spec) override {
        if (!captured)
            captured = spec;
        return {QMessageBox::No, std::nullopt};
    }
    // Empty until a box is asked.
    std::optional<MsgBoxSpec> captured;
};

// The request is verified against the contacts of the window that will show it, so each window
// needs a request of its own.
std::shared_ptr<test::ScriptedRequest> verified_request(MavrinWindow& w) {
    auto pr = std::make_shared<test::ScriptedRequest>(
        kA.toStdString(), "Two candles and a box of matches", test::unix_now(), 3600);
    pr->verify(*w.contacts);
    return pr;
}

// An unsigned request of two outputs, loaded into the window's Send form.
void load_two_output_request(MavrinWindow& w) {
    // Needs at least five receiving addresses in the wallet. This output pays the wallet itself an
    // amount of 0, so the request's total is 0 + 5'000'000.
    const std::string own = w.wallet()->get_receiving_addresses().at(4).to_ui_string();
    const std::string message =
        test::unsigned_request_bytes({{own, 0}, {kA.toStdString(), 5'000'000}},
                                     "Two candles and a box of matches", test::unix_now(), 3600);
    // Unlike the scripted request above, this one is parsed from its serialised bytes by the
    // program's own class.
    auto pr =
        std::make_shared<paymentrequest::PaymentRequest>(bytes(message.begin(), message.end()));
    pr->verify(*w.contacts);
    // The order matters: the form is prepared for a request first, then the field is set, and
    // payment_request_ok() comes last because it takes no argument and relies on that field.
    w.prepare_for_payment_request();
    w.payment_request = pr;
    w.payment_request_ok();
}

// The first box of Send on the window's form, alone.
QWidget* confirmation_of(MavrinWindow* w) {
    auto* capture = new CapturingPrompts();
    // The scope owns the prompts object, so the raw pointer is good only until this function
    // returns; the box's description is copied out before that.
    ScopedPrompts scope{std::unique_ptr<Prompts>(capture)};
    w->do_send();
    // The program grabs the area of all visible windows, so one left open here would end up in the
    // picture beside the box.
    w->hide();
    // Holds a value only if do_send() asked something, so callers must fill the form well enough
    // to reach the confirmation.
    MsgBoxSpec spec = *capture->captured;
    // Without a parent the box is a top-level widget of its own, not tied to the hidden window.
    spec.parent = nullptr;
    return make_msg_box(spec).box;
}

} // namespace

// Nothing is opened here: each build function runs once per theme and makes a new window.
std::vector<Screen> send_flow_screens() {
    std::vector<Screen> rows;
    rows.push_back({"send-confirm", "Send: the confirmation of amount and fee before signing", [] {
                        MavrinWindow* w = flow_window("confirm");
                        w->payto_e->setText(kA);
                        w->amount_e->setText("0.25");
                        w->message_e->setText("Rent for March");
                        // Only the box is the screen.
                        return confirmation_of(w);
                    }});
    rows.push_back({"send-payment-request",
                    "Send tab: a verified payment request, frozen and shown green", [] {
                        MavrinWindow* w = flow_window("request");
                        w->prepare_for_payment_request();
                        // Already verified when it is stored, so payment_request_ok() finds the
                        // outcome in place.
                        w->payment_request = verified_request(*w);
                        w->payment_request_ok();
                        return static_cast<QWidget*>(w);
                    }});
    rows.push_back({"send-request-outputs",
                    "Send tab: an unsigned request of two outputs, each listed in Pay to", [] {
                        MavrinWindow* w = flow_window("outputs");
                        load_two_output_request(*w);
                        return static_cast<QWidget*>(w);
                    }});
    rows.push_back({"send-confirm-request",
                    "Send: the confirmation of a request names every address it pays", [] {
                        MavrinWindow* w = flow_window("confirm-request");
                        load_two_output_request(*w);
                        return confirmation_of(w);
                    }});
    rows.push_back({"invoice-dialog", "Invoice: requestor, amount, memo, signature and expiry", [] {
                        MavrinWindow* w = flow_window("invoice");
                        // Hidden so that the grab holds the dialog alone, though the dialog still
                        // refers to this window.
                        w->hide();
                        return static_cast<QWidget*>(new InvoiceDialog(*w, verified_request(*w)));
                    }});
    return rows;
}

} // namespace zelvar::qt::shots
