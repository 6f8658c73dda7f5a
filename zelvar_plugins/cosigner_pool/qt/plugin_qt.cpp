/*
 * Links multisig wallet windows and transaction dialogs to the relay. Attaching a window creates a
 * State whose listener thread fetches messages; its queued signal brings them to on_receive, which
 * asks the user, decrypts with the key store the hash names, shows the transaction and then
 * deletes the message. In the other direction a dialog button calls do_send, which encrypts the
 * transaction for each cosigner that can sign. Buttons can outlast the plugin instance that made
 * them, so the running instance and each dialog's wallet are kept in function-local statics.
 * Prompts run the event loop, so guarded pointers are checked again after them.
 */
#include "zelvar_plugins/cosigner_pool/qt/plugin_qt.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <QPushButton>
#include <QVariant>

#include "zelvar/base/hooks.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/core/tx_exchange.h"
#include "zelvar_gui/qt/dialogs/transaction_dialog.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/main_window.h"
#include "zelvar_plugins/cosigner_pool/keys.h"

namespace zelvar::plugins::cosigner_pool {

using qt::qstr;
using qt::qtr;
using qt::sstr;

namespace {

constexpr const char* kButtonProperty = "cosigner_send_button";

// Everything below is touched on the GUI thread only.
std::weak_ptr<CosignerPoolPlugin>& running_instance() {
    // Weak, so this static does not keep a plugin alive; instance() returns null once the plugin
    // is gone.
    static std::weak_ptr<CosignerPoolPlugin> instance;
    return instance;
}

// The wallet of each dialog that has a button, whichever instance made the button.
std::map<const qt::TxDialog*, std::weak_ptr<Abstract_Wallet>>& button_wallets() {
    static std::map<const qt::TxDialog*, std::weak_ptr<Abstract_Wallet>> wallets;
    return wallets;
}

// Null when the dialog has no button: a missing property yields an empty QVariant, whose QObject
// pointer is null, and the cast passes null through.
QPushButton* button_of(const QObject& dialog) {
    return qobject_cast<QPushButton*>(dialog.property(kButtonProperty).value<QObject*>());
}

std::shared_ptr<Abstract_Wallet> button_wallet(const qt::TxDialog& dialog) {
    auto it = button_wallets().find(&dialog);
    // A wallet that has already been freed gives null as well, the same as a dialog without an
    // entry.
    return it == button_wallets().end() ? nullptr : it->second.lock();
}

// The open transaction dialogs that carry a button.
std::vector<qt::TxDialog*> dialogs_with_button() {
    std::vector<qt::TxDialog*> out;
    for (const QPointer<QWidget>& w : qt::dialogs())
        if (auto* d = qobject_cast<qt::TxDialog*>(w.data()); d && button_of(*d))
            out.push_back(d);
    return out;
}

// A multisig wallet's key stores with their names ("x1/" …): get_keystores lists them in the
// order of their names compared as text.
std::vector<std::pair<std::string, KeyStore*>> named_keystores(const Multisig_Wallet& wallet) {
    std::vector<std::string> names;
    for (int i = 1; i <= wallet.n(); ++i)
        names.push_back("x" + std::to_string(i) + "/");
    // Text order departs from numeric order from ten key stores on: with n = 10 the names become
    // x1/, x10/, x2/ and so on, so stores[1] is paired with x10/. Pairing by number would attach
    // names to the wrong stores.
    std::sort(names.begin(), names.end());
    const std::vector<KeyStore*> stores = wallet.get_keystores();
    std::vector<std::pair<std::string, KeyStore*>> out;
    for (size_t i = 0; i < names.size() && i < stores.size(); ++i)
        out.emplace_back(names[i], stores[i]);
    return out;
}

QString two_lines(const char* first, const char* second) { return qtr(first) + "\n" + qtr(second); }

constexpr const char* kRetrieved = "An encrypted transaction was retrieved from cosigning pool.";

} // namespace

// ---------------------------------------------------------------------------------------------

State::State(const std::shared_ptr<CosignerPoolPlugin>& owner, qt::MavrinWindow& win,
             std::shared_ptr<RelayClient> relay)
    : server(std::move(relay)), plugin(owner), window(&win) {
    // The listener's thread only emits; the window is dereferenced on the GUI thread.
    listener = std::make_shared<Listener>(
        server,
        [this](const std::string& key_hash, const std::string& message) {
            // Runs on the listener's thread and uses the raw `this`, so the listener has to be
            // joined before the State is destroyed.
            emit cosigner_receive_signal(qstr(key_hash), qstr(message));
        },
        owner->listener_options);
    connect(
        this, &State::cosigner_receive_signal, this,
        [this](const QString& key_hash, const QString& message) {
            // The State holds its plugin weakly because the plugin owns the State; a strong
            // pointer would form a cycle. The locked copy keeps the plugin alive until on_receive
            // returns, even if a prompt's event loop releases the other references.
            auto p = plugin.lock();
            if (p && window)
                p->on_receive(*window, sstr(key_hash), sstr(message));
        },
        Qt::QueuedConnection);
}

// After detach the listener is already stopped and joined, so both calls then run a second time.
// They still matter for a State destroyed by another path, since the thread's callback points at
// this object.
State::~State() {
    listener->stop();
    listener->join();
}

// ---------------------------------------------------------------------------------------------

CosignerPoolPlugin::CosignerPoolPlugin(const std::shared_ptr<Plugins>& parent,
                                       std::shared_ptr<SimpleConfig> config, std::string name)
    : BasePlugin(parent, std::move(config), std::move(name)) {
    add_hook(hooks::init_qt, &CosignerPoolPlugin::init_qt);
    add_hook(hooks::on_new_window, &CosignerPoolPlugin::on_new_window);
    add_hook(hooks::on_close_window, &CosignerPoolPlugin::on_close_window);
    add_hook(hooks::transaction_dialog, &CosignerPoolPlugin::transaction_dialog);
    add_hook(hooks::transaction_dialog_update, &CosignerPoolPlugin::transaction_dialog_update);
}

CosignerPoolPlugin::~CosignerPoolPlugin() {
    // detach erases the entry, so the loop starts from begin() each time instead of advancing an
    // iterator that is no longer valid.
    while (!states_.empty())
        detach(states_.begin()->first);
}

std::shared_ptr<CosignerPoolPlugin> CosignerPoolPlugin::instance() {
    return running_instance().lock();
}

std::vector<qt::MavrinWindow*> CosignerPoolPlugin::windows() const {
    std::vector<qt::MavrinWindow*> out;
    for (const auto& [w, s] : states_)
        out.push_back(w);
    return out;
}

State* CosignerPoolPlugin::state_of(qt::MavrinWindow* window) const {
    auto it = states_.find(window);
    return it == states_.end() ? nullptr : it->second.get();
}

State* CosignerPoolPlugin::state_for_wallet(const Abstract_Wallet* wallet) const {
    if (!wallet)
        return nullptr;
    // Compares with the wallet each window holds now, so nothing has to be updated here if a
    // window's wallet changes.
    for (const auto& [w, s] : states_)
        if (s->window && s->window->wallet().get() == wallet)
            return s.get();
    return nullptr;
}

void CosignerPoolPlugin::init_qt(qt::MavrinGui& gui) {
    if (initialized_)
        return;
    // Windows opened before the plugin started get no on_new_window hook from it, so they are
    // attached here. A repeated init_qt does nothing until on_close resets the flag.
    for (qt::WalletWindowBase* w : gui.windows())
        on_new_window(*w);
    initialized_ = true;
    running_instance() = std::static_pointer_cast<CosignerPoolPlugin>(shared_from_this());
}

void CosignerPoolPlugin::on_new_window(qt::WalletWindowBase& base) {
    auto* window = dynamic_cast<qt::MavrinWindow*>(&base);
    if (!window)
        return;
    const std::shared_ptr<Abstract_Wallet> wallet = window->wallet();
    if (!wallet) {
        print_error("WARNING: Window " + window->diagnostic_name() +
                    " lacks a wallet -- startup race condition likely. FIXME!");
        return;
    }
    if (!dynamic_cast<Multisig_Wallet*>(wallet.get()))
        return;
    // attach comes first because enabling the buttons also recomputes their visibility, which
    // needs the window's State. If attach finds no relay there is no State, and the buttons end up
    // hidden.
    attach(*window);
    set_buttons_enabled(wallet.get(), true);
}

void CosignerPoolPlugin::attach(qt::MavrinWindow& window) {
    // A window that is already served keeps its State and listener; only its keys are read again.
    if (State* existing = state_of(&window)) {
        update_keys(*existing);
        return;
    }
    const json setting = config->get("cosigner_pool_url", "");
    // A setting that is not a string counts as empty, which means no relay. The message about it
    // is printed once per plugin instance, not once per window.
    const std::string url = relay_url(setting.is_string() ? setting.get<std::string>() : "");
    if (url.empty()) {
        if (!warned_no_relay_)
            print_error("no relay configured");
        warned_no_relay_ = true;
        return;
    }
    auto self = std::static_pointer_cast<CosignerPoolPlugin>(shared_from_this());
    auto state = std::make_unique<State>(self, window, std::make_shared<XmlRpcRelay>(url));
    // A window destroyed without on_close_window still releases its state.
    std::weak_ptr<CosignerPoolPlugin> weak = self;
    // The pointer serves only as a map key; by the time destroyed is emitted the window must not
    // be used as a MavrinWindow. With the State as context object, the connection ends when the
    // State is deleted.
    qt::MavrinWindow* key = &window;
    QObject::connect(&window, &QObject::destroyed, state.get(), [weak, key] {
        if (auto p = weak.lock())
            p->detach(key);
    });
    State& s = *state;
    states_.emplace(&window, std::move(state));
    update_keys(s);
}

// Rebuilds both key lists from the wallet. A wallet with one own key store and two watching-only
// ones gives one entry in keys, which the listener polls, and two in cosigner_list, which do_send
// can post to.
void CosignerPoolPlugin::update_keys(State& state) {
    if (!state.window)
        return;
    const auto wallet = state.window->wallet();
    const auto* multisig = dynamic_cast<const Multisig_Wallet*>(wallet.get());
    if (!multisig)
        return;
    state.keys.clear();
    state.cosigner_list.clear();
    std::vector<std::string> own;
    for (const auto& [name, store] : named_keystores(*multisig)) {
        const std::optional<std::string> xpub = store->get_master_public_key();
        if (!xpub)
            continue;
        try {
            const std::string hash = key_hash(*xpub);
            if (store->is_watching_only()) {
                state.cosigner_list.push_back({*xpub, deserialize_xpub(*xpub).key, hash});
            } else {
                state.keys.emplace_back(name, hash);
                own.push_back(hash);
            }
        } catch (const std::exception&) {
            // A key store whose key cannot be read is left out of both lists; the others are still
            // served.
            print_exception("cannot read the master public key of", name);
        }
    }
    state.listener->set_keyhashes(std::move(own));
    // The first call starts the thread; later calls find it running and only replace its hashes.
    if (!state.listener->is_running()) {
        print_error("Starting listener for", state.window->diagnostic_name());
        state.listener->start();
    }
}

// Does nothing for an unknown window, so on_close_window and the window's destroyed signal can
// both lead here. Joining blocks the GUI thread until the listener finishes, and cannot deadlock
// on the delivery because the listener's callback only queues a signal.
void CosignerPoolPlugin::detach(qt::MavrinWindow* window) {
    auto it = states_.find(window);
    if (it == states_.end())
        return;
    std::unique_ptr<State> state = std::move(it->second);
    states_.erase(it);
    // The listener ends now; the object goes once the signal that may be running returns.
    state->listener->stop();
    state->listener->join();
    // This can be reached from a prompt inside on_receive, which was itself called from a slot of
    // this State, so deleting it at once would destroy an object still in use further up the
    // stack.
    state.release()->deleteLater();
}

void CosignerPoolPlugin::on_close_window(qt::WalletWindowBase& base) {
    auto* window = dynamic_cast<qt::MavrinWindow*>(&base);
    if (!window)
        return;
    detach(window);
    // The wallet's open dialogs keep their buttons but disabled; on_new_window enables them again
    // when a window for that wallet is attached.
    if (const auto wallet = window->wallet())
        set_buttons_enabled(wallet.get(), false);
}

void CosignerPoolPlugin::on_close() {
    while (!states_.empty())
        detach(states_.begin()->first);
    for (qt::TxDialog* d : dialogs_with_button())
        button_of(*d)->hide();
    initialized_ = false;
    // Another instance may have registered itself since; its registration must survive the closing
    // of this one.
    if (running_instance().lock().get() == this)
        running_instance().reset();
}

void CosignerPoolPlugin::set_buttons_enabled(const Abstract_Wallet* wallet, bool enabled) {
    for (qt::TxDialog* d : dialogs_with_button()) {
        if (wallet && button_wallet(*d).get() != wallet)
            continue;
        button_of(*d)->setEnabled(enabled);
        // Disabling leaves visibility as it was, but enabling recomputes it, because the State or
        // the transaction may have changed in the meantime.
        if (enabled)
            transaction_dialog_update(*d);
    }
}

void CosignerPoolPlugin::transaction_dialog(qt::TxDialog& dialog) {
    const std::shared_ptr<Abstract_Wallet> wallet = dialog.wallet.lock();
    // Adds a button only when a served window holds the dialog's wallet, and at most once per
    // dialog.
    if (!state_for_wallet(wallet.get()) || button_of(dialog))
        return;
    auto* button = new QPushButton(qtr("Send to cosigner"), &dialog);
    QPointer<qt::TxDialog> target(&dialog);
    // The handler looks up the running instance at each click instead of capturing `this`, so a
    // button made by one instance works with a later one. The guarded pointer covers a dialog that
    // is already gone.
    QObject::connect(button, &QPushButton::clicked, button, [target] {
        if (!target)
            return;
        auto p = CosignerPoolPlugin::instance();
        if (!p) {
            zelvar::print_error("[cosigner_pool] No plugin.");
            return;
        }
        p->do_send(*target);
    });
    dialog.buttons.insert(dialog.buttons.begin(), button);
    dialog.setProperty(kButtonProperty, QVariant::fromValue<QObject*>(button));
    button_wallets()[&dialog] = wallet;
    const qt::TxDialog* key = &dialog;
    // The dialog's address is used only as a key, never dereferenced; the entry goes with the
    // dialog so that the map does not collect dead pointers.
    QObject::connect(&dialog, &QObject::destroyed, [key] { button_wallets().erase(key); });
    transaction_dialog_update(dialog);
}

void CosignerPoolPlugin::transaction_dialog_update(qt::TxDialog& dialog) {
    QPushButton* button = button_of(dialog);
    if (!button)
        return;
    const std::shared_ptr<Abstract_Wallet> wallet = button_wallet(dialog);
    const State* state = state_for_wallet(wallet.get());
    const std::shared_ptr<Transaction> tx = dialog.tx;
    bool show = false;
    // A non-null state implies a non-null wallet, since state_for_wallet returns null for a null
    // wallet; can_sign relies on that. The button stays hidden for a complete transaction and
    // while this wallet can itself still sign.
    if (state && tx && !tx->is_complete() && !wallet->can_sign(*tx))
        show =
            std::any_of(state->cosigner_list.begin(), state->cosigner_list.end(),
                        [&](const State::Cosigner& c) { return cosigner_can_sign(*tx, c.xpub); });
    button->setVisible(show);
}

void CosignerPoolPlugin::do_send(qt::TxDialog& dialog) {
    // The shared pointer keeps the transaction usable in the loop even if the dialog closes during
    // a message box.
    const std::shared_ptr<Transaction> tx = dialog.tx;
    const State* state = state_for_wallet(button_wallet(dialog).get());
    if (!tx || !state || !state->window) {
        print_error("Missing tx or window or state");
        return;
    }
    // Copies: the boxes below run the event loop, which may close the window or the dialog.
    const std::shared_ptr<RelayClient> server = state->server;
    const std::vector<State::Cosigner> cosigners = state->cosigner_list;
    QPointer<qt::MavrinWindow> window = state->window;
    QPointer<qt::TxDialog> target(&dialog);
    const std::string raw = qt::tx_exchange_hex(*tx);
    for (const State::Cosigner& c : cosigners) {
        if (!cosigner_can_sign(*tx, c.xpub))
            continue;
        try {
            // Each cosigner gets a separate message under its own hash. The first failure ends the
            // loop: if the second of three posts fails, the first message stays on the relay and
            // the third is not attempted.
            server->put(c.key_hash, encrypt_transaction(raw, byte_span(c.pubkey)));
        } catch (const std::exception&) {
            print_exception("cannot send to cosigner pool");
            if (window)
                window->show_error(qtr("Failed to send transaction to cosigning pool."));
            return;
        }
        if (!target)
            return;
        target->show_message(two_lines("Your transaction was sent to the cosigning pool.",
                                       "Open your cosigner wallet to retrieve it."));
    }
}

// Loops until the private key is unlocked or the user declines, looking up the state, key and
// store anew on each turn. An early return leaves the message on the relay and its hash marked as
// received, so the same listener does not prompt for it again.
void CosignerPoolPlugin::on_receive(qt::MavrinWindow& win, const std::string& key_hash,
                                    const std::string& message) {
    // The prompts run the event loop: the window, its state or this key may go meanwhile.
    QPointer<qt::MavrinWindow> window(&win);
    std::optional<SecureString> xprv;
    std::string store_name;
    std::shared_ptr<RelayClient> server;
    std::shared_ptr<Listener> listener;
    for (;;) {
        if (!window)
            return;
        const State* state = state_of(window.data());
        if (!state) {
            print_error("Error: state object not found");
            return;
        }
        // The keys may have been rebuilt while the signal was queued or a prompt was open, so the
        // hash may no longer belong to this window.
        auto own = std::find_if(state->keys.begin(), state->keys.end(),
                                [&](const auto& k) { return k.second == key_hash; });
        if (own == state->keys.end()) {
            print_error("keyhash not found");
            return;
        }
        store_name = own->first;
        // Shared copies, so that the message can still be deleted and its hash cleared after a
        // prompt during which the State was detached.
        server = state->server;
        listener = state->listener;
        // Held for the whole turn, so closing the window during the prompt does not free the
        // wallet.
        const std::shared_ptr<Abstract_Wallet> wallet = window->wallet();
        const auto* multisig = dynamic_cast<const Multisig_Wallet*>(wallet.get());
        KeyStore* store = nullptr;
        if (multisig)
            for (const auto& [name, s] : named_keystores(*multisig))
                if (name == store_name)
                    store = s;

        // The key store the key hash names, not always the first one.
        if (dynamic_cast<const Hardware_KeyStore*>(store)) {
            window->show_warning(two_lines(kRetrieved, "However, hardware wallets do not support "
                                                       "message decryption, which makes them not "
                                                       "compatible with the current design of "
                                                       "cosigner pool."));
            return;
        }
        std::optional<std::string> password;
        if (wallet->has_password()) {
            const std::optional<QString> answer =
                window->password_dialog(two_lines(kRetrieved, "Please enter your password to "
                                                              "decrypt it."));
            if (!answer)
                return;
            password = sstr(*answer);
        } else {
            qt::MsgBoxOptions options;
            options.detail_text =
                qtr("If you choose 'Yes', it will be decrypted and a transaction window will be "
                    "shown, giving you the opportunity to sign the transaction.") +
                "\n\n" +
                qtr("If you choose 'No', you will be asked again later (the next time this wallet "
                    "window is opened).");
            const qt::QuestionResult answer =
                window->question(two_lines(kRetrieved, "Do you want to open it now?"), nullptr,
                                 qtr("Cosigner Pool"), options);
            if (!answer.yes)
                return;
        }
        if (!window)
            return;
        const auto* bip32 = dynamic_cast<const BIP32_KeyStore*>(store);
        if (!bip32 || !bip32->xprv) {
            window->show_error(qtr("Unknown Error"));
            return;
        }
        try {
            // The password is empty for a wallet without one. A wrong password shows an error and
            // starts another turn, which asks again.
            xprv = bip32->get_master_private_key(password);
            break;
        } catch (const InvalidPassword& e) {
            window->show_error(qstr(e.what()));
        }
    }

    // Outside input: a message that does not decrypt or parse stays on the relay, unshown.
    std::string raw;
    try {
        const SecureBytes secret(deserialize_xprv(xprv->get()).key);
        raw = decrypt_transaction(message, byte_span(secret.get()));
    } catch (const std::exception&) {
        print_exception("cannot decrypt message for", key_hash);
        // The password has just opened the key: a message that does not decrypt with it was
        // changed on the way or never made for it, and its error ("Incorrect password" for a
        // failed check) would blame the user.
        if (window)
            window->show_error(
                two_lines("The transaction retrieved from the cosigning pool could not be "
                          "decrypted.",
                          "It may have been changed on the relay."));
        return;
    }
    std::shared_ptr<Transaction> tx;
    try {
        tx = std::make_shared<Transaction>(raw);
        // The result is discarded; the call makes a failure to read the inputs surface inside this
        // try block, before the transaction is shown.
        tx->inputs();
    } catch (const std::exception& e) {
        print_exception("cannot read the transaction for", key_hash);
        if (window)
            window->show_error(qstr(e.what()));
        return;
    }
    if (!window)
        return;
    // Shown before the relay call, so that a failing relay cannot lose what was opened.
    qt::show_transaction(*tx, window.data(), {}, true);
    try {
        // Deletion precedes clearing: if del throws, the hash stays marked and the listener does
        // not fetch the same message again. Clearing first would let it be delivered a second time
        // while still on the relay.
        server->del(key_hash);
        listener->clear_received(key_hash);
    } catch (const RelayError& e) {
        print_error("cannot delete message on cosigner pool:", e.what());
    }
}

std::shared_ptr<BasePlugin> make_cosigner_pool_qt(const std::shared_ptr<Plugins>& parent,
                                                  const std::shared_ptr<SimpleConfig>& config,
                                                  const std::string& name) {
    // The plugin has to be owned by a shared_ptr, because init_qt and attach call
    // shared_from_this.
    return std::make_shared<CosignerPoolPlugin>(parent, config, name);
}

} // namespace zelvar::plugins::cosigner_pool
