/*
 * Stands in for the wallet window behind lists and dialogs under test. Operations pass through
 * record(), which appends to `calls` in the order they are made, and tests read them back with
 * count() and last(); plain queries such as is_alive() and fx() answer from public fields and
 * leave no record. A test sets those fields and fills the answer queues before it drives the code,
 * because sign_tx and broadcast_transaction normally run their callback before they return.
 * Signals travel the other way, from the test to whatever connected to the object that
 * window_signals() hands out.
 */
#pragma once
// A window for lists and dialogs to call: it records every operation by name with its
// arguments as text, answers sign and broadcast from a script, and emits the window signals
// when a test asks.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "zelvar/base/simple_config.h"
#include "zelvar_gui/qt/tabs_host.h"

namespace zelvar::qt::test {

class FakeTabsHost : public WalletTabsHost {
  public:
    // One recorded call. `args` holds only what the method turns into text: parent widgets,
    // transactions and callbacks are left out, and a call with nothing to report leaves it empty.
    struct Call {
        std::string name;
        std::vector<std::string> args;
    };

    // Without a wallet, wallet() answers null, which is enough for code that needs only the
    // configuration.
    explicit FakeTabsHost(std::shared_ptr<SimpleConfig> config,
                          std::shared_ptr<Abstract_Wallet> wallet = {})
        : config_(std::move(config)), wallet_(std::move(wallet)) {}

    // --- What tests set and read ---
    std::vector<Call> calls;
    // Answers of sign_tx and broadcast_transaction, in order; true once they run out.
    std::deque<bool> sign_answers, broadcast_answers;
    // sign_tx runs on_pw_cancel instead of its callback while this is set.
    bool cancel_password = false;
    // While set, sign_tx keeps its callback here: the signing is still going on.
    bool hold_sign = false;
    // Filled by sign_tx; a test ends the signing by calling it with the outcome. There is one
    // slot, so a second held signing replaces the first callback.
    std::function<void(bool)> held_sign;
    std::shared_ptr<FxThread> fx_thread;
    std::filesystem::path wallet_folder;
    QString save_file_name; // what getSaveFileName answers
    bool fetch_input_data = false;
    bool alive = true;
    QWidget* top_level = nullptr;
    // The innermost window is last. While this is empty, top_level_window() falls back to
    // `top_level`.
    std::vector<QWidget*> top_level_stack;
    // The state last given to show_request_in_receive_form, unset until then. Storing it does not
    // change `receive_address`, which a test sets by itself.
    std::optional<ReceiveFormState> receive_form;
    std::optional<Address> receive_address; // what the Receive form shows
    // Unset means the caption was never switched, which a test can tell apart from one that was
    // hidden.
    std::optional<bool> invoices_caption, requests_caption;
    ExternalKeypairs keypairs;
    // Digits after the point in amounts: with 8, an amount of 100000000 is written "1".
    int decimal_point = 8;

    // Names are compared exactly, so a misspelt one gives 0 rather than an error.
    int count(const std::string& name) const {
        int n = 0;
        for (const Call& c : calls)
            n += c.name == name;
        return n;
    }
    // Searches from the newest call back. The pointer leads into `calls`, and the next recorded
    // call may move the vector's storage, so read the result before driving more code.
    const Call* last(const std::string& name) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->name == name)
                return &*it;
        return nullptr;
    }
    // The same object as window_signals() returns, so a signal emitted here reaches the code
    // connected there.
    WindowSignals& signals_object() { return signals_; }

    // --- TreeWidgetOwner ---
    std::shared_ptr<SimpleConfig> config() const override { return config_; }
    std::shared_ptr<Abstract_Wallet> wallet() const override { return wallet_; }
    void update_labels() override { record("update_labels"); }

    // --- WalletTabsHost ---
    WindowSignals* window_signals() override { return &signals_; }
    MavrinGui* gui_object() const override { return nullptr; }
    std::shared_ptr<FxThread> fx() const override { return fx_thread; }
    bool is_alive() const override { return alive; }
    QWidget* top_level_window() override {
        return top_level_stack.empty() ? top_level : top_level_stack.back();
    }
    void push_top_level_window(QWidget* window) override {
        top_level_stack.push_back(window);
        record("push_top_level_window");
    }
    void pop_top_level_window(QWidget* window, bool) override {
        // Removes the window wherever it stands, not just from the top, and every entry of it if
        // it was pushed twice. With A then B pushed, popping A leaves B as the top-level window.
        std::erase(top_level_stack, window);
        record("pop_top_level_window");
    }
    QString format_amount(int64_t satoshis, bool is_diff, bool whitespaces = false) const override {
        QString text = format_amount_text(satoshis, is_diff);
        // Columns as the window pads them: the point at a fixed place.
        if (!whitespaces)
            return text;
        // Text without a point counts as having one at its end, so whole and fractional amounts
        // line up. With decimal_point 8, "1.5" gets 7 spaces before and 7 after, while "2" gets 7
        // and 9: both are 17 wide with the point's place at index 8.
        const int point = text.contains('.') ? int(text.indexOf('.')) : int(text.size());
        // max() stops the count from going negative when a part is wider than its column; that
        // side then gets no padding.
        return QString(std::max(0, 16 - decimal_point - point), ' ') + text +
               QString(std::max(0, decimal_point + 1 - (int(text.size()) - point)), ' ');
    }
    // Integer arithmetic throughout, so no digit is lost to rounding. With decimal_point 8,
    // 150000000 splits into 1 and 50000000, whose trailing zeros go, giving "1.5", or "+1.5" as a
    // difference.
    QString format_amount_text(int64_t satoshis, bool is_diff) const {
        const bool negative = satoshis < 0;
        // Adding 1 before negating keeps the lowest int64_t in range, as its plain negation would
        // overflow; the 1 is put back once the value is unsigned.
        const uint64_t v = negative ? uint64_t(-(satoshis + 1)) + 1 : uint64_t(satoshis);
        uint64_t unit = 1;
        for (int i = 0; i < decimal_point; ++i)
            unit *= 10;
        QString text = QString::number(v / unit);
        if (decimal_point > 0) {
            // The remainder loses its leading zeros as a number and needs them back: 100000005
            // leaves 5, which must read "00000005" to give "1.00000005".
            QString frac = QString::number(v % unit).rightJustified(decimal_point, '0');
            while (frac.endsWith('0'))
                frac.chop(1);
            // Empty when the remainder was zero, and then the point is dropped as well.
            if (!frac.isEmpty())
                text += "." + frac;
        }
        if (negative)
            return "-" + text;
        // Zero counts as not negative, so as a difference it reads "+0".
        return is_diff ? "+" + text : text;
    }
    QString format_fee_rate(int64_t sats_per_kb) const override {
        // The rate comes per thousand bytes and is shown per byte: 2500 gives "2.5 sats/B".
        return QString::number(double(sats_per_kb) / 1000.0, 'f', 1) + " sats/B";
    }
    QString base_unit() const override { return "BCH"; }
    void update_tabs() override { record("update_tabs"); }
    void copy_to_clipboard(const QString& text, const QString& = {}, QWidget* = nullptr) override {
        record("copy_to_clipboard", {text.toStdString()});
    }
    QString getSaveFileName(const QString& title, const QString& filename,
                            const QString& = {}) override {
        record("getSaveFileName", {title.toStdString(), filename.toStdString()});
        // Empty until a test sets it.
        return save_file_name;
    }
    std::filesystem::path get_wallet_folder() const override { return wallet_folder; }
    void show_qrcode(const QString& data, const QString& title = {}, QWidget* = nullptr) override {
        record("show_qrcode", {data.toStdString(), title.toStdString()});
    }
    void view_and_paste(const QString& title, const QString& msg, const QString& data) override {
        record("view_and_paste", {title.toStdString(), msg.toStdString(), data.toStdString()});
    }
    MsgBoxResult show_error(const QString& msg, QWidget* = nullptr, const QString& = {},
                            const MsgBoxOptions& = {}) override {
        record("show_error", {msg.toStdString()});
        // No box opens, so the caller goes on at once with a default result.
        return {};
    }
    MsgBoxResult show_message(const QString& msg, QWidget* = nullptr, const QString& = {},
                              const MsgBoxOptions& = {}) override {
        record("show_message", {msg.toStdString()});
        return {};
    }
    void show_transaction(std::shared_ptr<const Transaction>,
                          const QString& tx_desc = {}) override {
        // Only the description is recorded; the transaction itself is not kept.
        record("show_transaction", {tx_desc.toStdString()});
    }
    void sign_tx(std::shared_ptr<Transaction>, std::function<void(bool)> callback,
                 std::function<void()> on_pw_cancel = {}) override {
        record("sign_tx");
        // Checked first, so a cancelled password wins over `hold_sign`. Neither this path nor the
        // held one takes an answer from `sign_answers`, which stays lined up with the signings
        // that finish here.
        if (cancel_password) {
            if (on_pw_cancel)
                on_pw_cancel();
            return;
        }
        if (hold_sign) {
            held_sign = std::move(callback);
            return;
        }
        // The answer is taken even when there is no callback to hear it, so each finished signing
        // uses up one entry.
        const bool ok = next(sign_answers);
        if (callback)
            callback(ok);
    }
    void broadcast_transaction(std::shared_ptr<Transaction>, const QString& tx_desc,
                               std::function<void(bool)> callback = {}) override {
        record("broadcast_transaction", {tx_desc.toStdString()});
        // The callback runs inside this call, so a caller sees the outcome before
        // broadcast_transaction returns.
        const bool ok = next(broadcast_answers);
        if (callback)
            callback(ok);
    }
    void do_process_from_txid(const std::string& txid = {}, QWidget* = nullptr,
                              const QString& = {}) override {
        record("do_process_from_txid", {txid});
    }
    bool is_fetch_input_data() const override { return fetch_input_data; }
    void set_fetch_input_data(bool on) override {
        fetch_input_data = on;
        record("set_fetch_input_data", {on ? "true" : "false"});
    }
    // Handed out by reference, so what the code under test adds is visible to the test in
    // `keypairs`.
    ExternalKeypairs& tx_external_keypairs() override { return keypairs; }

    void spend_coins(const std::vector<std::string>& coins) override {
        record("spend_coins", coins);
    }
    void set_frozen_coin_state(const std::vector<std::string>& coins, bool freeze) override {
        std::vector<std::string> args = coins;
        // The direction follows the coins as the last argument: freezing "a" and "b" records "a",
        // "b", "freeze".
        args.push_back(freeze ? "freeze" : "unfreeze");
        record("set_frozen_coin_state", args);
    }
    void set_frozen_state(const std::vector<Address>& addresses, bool freeze) override {
        std::vector<std::string> args = texts(addresses);
        args.push_back(freeze ? "freeze" : "unfreeze");
        record("set_frozen_state", args);
    }
    void show_address(const Address& address, QWidget* = nullptr) override {
        record("show_address", {address.to_cashaddr()});
    }
    void receive_at(const Address& address) override {
        record("receive_at", {address.to_cashaddr()});
    }
    void remove_address(const Address& address) override {
        record("remove_address", {address.to_cashaddr()});
    }
    void show_private_key(const Address& address, std::optional<std::string>) override {
        // The optional string is left out of the record; only the address is kept.
        record("show_private_key", {address.to_cashaddr()});
    }
    void sign_verify_message(const std::optional<Address>& address = std::nullopt) override {
        // A missing address gives an empty argument list, so a test can tell it from a call with
        // an address.
        record("sign_verify_message", texts(address));
    }
    void encrypt_message(const std::optional<Address>& address = std::nullopt) override {
        record("encrypt_message", texts(address));
    }

    void show_invoice(const std::string& key) override { record("show_invoice", {key}); }
    void do_pay_invoice(const std::string& key) override { record("do_pay_invoice", {key}); }
    void delete_invoice(const std::string& key) override { record("delete_invoice", {key}); }
    void save_payment_request() override { record("save_payment_request"); }
    void delete_payment_request(const Address& address) override {
        record("delete_payment_request", {address.to_cashaddr()});
    }
    void export_payment_request(const Address& address) override {
        record("export_payment_request", {address.to_cashaddr()});
    }
    void set_receive_address(const Address& address) override {
        // Recorded only: receive_form_address() keeps answering what the test put in
        // `receive_address`.
        record("set_receive_address", {address.to_cashaddr()});
    }
    void show_request_in_receive_form(const ReceiveFormState& state) override {
        receive_form = state;
        record("show_request_in_receive_form", {state.address.to_cashaddr()});
    }
    std::optional<Address> receive_form_address() const override { return receive_address; }
    QString get_request_URI(const Address& address) override {
        // A recognisable text built from the address; asking for it is not recorded.
        return QString::fromStdString("uri:" + address.to_cashaddr());
    }
    void show_invoices_caption(bool shown) override {
        invoices_caption = shown;
        record("show_invoices_caption", {shown ? "shown" : "hidden"});
    }
    void show_requests_caption(bool shown) override {
        requests_caption = shown;
        record("show_requests_caption", {shown ? "shown" : "hidden"});
    }

    // The contacts by name.
    void payto_contacts(const std::vector<Contact>& contacts) override {
        record("payto_contacts", names(contacts));
    }
    void payto_payees(const std::vector<std::string>& payees) override {
        record("payto_payees", payees);
    }
    void delete_contacts(const std::vector<Contact>& contacts) override {
        record("delete_contacts", names(contacts));
    }
    // The last argument is "add", or "replace" and the name of the contact replaced.
    bool set_contact(const QString& label, const QString& address, const QString& typ = "address",
                     const std::optional<Contact>& replace = std::nullopt) override {
        record("set_contact", {label.toStdString(), address.toStdString(), typ.toStdString(),
                               replace ? "replace " + replace->name : "add"});
        // Reports success whatever the input, so a caller's handling of a refused contact is not
        // reached through this host.
        return true;
    }
    void new_contact_dialog() override { record("new_contact_dialog"); }
    void register_new_cash_account(const std::optional<Address>& address = std::nullopt) override {
        record("register_new_cash_account", texts(address));
    }

  private:
    // Both parts are taken by value and moved in, so the record does not depend on the caller's
    // data afterwards.
    void record(std::string name, std::vector<std::string> args = {}) {
        calls.push_back({std::move(name), std::move(args)});
    }
    // Takes the oldest answer off the queue. An empty queue means success, so a test scripts
    // answers only up to its last failure: with {false}, the first call fails and later ones
    // succeed.
    static bool next(std::deque<bool>& answers) {
        if (answers.empty())
            return true;
        const bool ok = answers.front();
        answers.pop_front();
        return ok;
    }
    static std::vector<std::string> texts(const std::vector<Address>& addresses) {
        std::vector<std::string> out;
        for (const Address& a : addresses)
            out.push_back(a.to_cashaddr());
        return out;
    }
    // Zero or one entry, in the same form as the list overload gives.
    static std::vector<std::string> texts(const std::optional<Address>& address) {
        if (!address)
            return {};
        return {address->to_cashaddr()};
    }
    static std::vector<std::string> names(const std::vector<Contact>& contacts) {
        std::vector<std::string> out;
        for (const Contact& c : contacts)
            out.push_back(c.name);
        return out;
    }

    // Shared with whoever else holds them, so both stay alive at least as long as this host.
    std::shared_ptr<SimpleConfig> config_;
    std::shared_ptr<Abstract_Wallet> wallet_;
    WindowSignals signals_;
};

} // namespace zelvar::qt::test
