// The cosigner pool's desktop half over a relay of another XML-RPC implementation: 2-of-3
// wallets from three fixed BIP32 keys (one own key each, in windows of one application) send
// a partially signed transaction to each other, and the receiving side's prompts, key stores
// and relay failures decide what opens and what stays on the relay.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "tests/fixtures/fake_relay.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fixtures/cosigner_pool_fixture.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/window_fixture.h"
#include "zelvar/base/base64.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/crypto/crypto.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/storage.h"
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
#include "zelvar_plugins/cosigner_pool/qt/plugin_qt.h"
#include "zelvar_plugins/internal_plugins.h"

namespace zelvar::qt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugins::cosigner_pool::CosignerPoolPlugin;
using plugins::cosigner_pool::key_hash;
using zelvar::test::TempDir;

// Runs whole send and receive rounds between wallet windows, one plugin manager and a fake relay,
// then checks what was asked, what opened and what the relay still holds. The fixture builds
// wallets from slots and opens them in windows. Answers to message boxes and password prompts are
// queued before the action that raises them. Listeners deliver later through the event loop, so
// their outcomes are awaited with wait_until and then compared with the relay's calls and
// messages, the recorded prompts and the open dialogs. Messages are filed on the relay under
// key_hash of the recipient's xpub, which is how one wallet's upload finds another's listener.
const int kYes = QMessageBox::Yes;
const int kNo = QMessageBox::No;
const char* kRetrieved = "An encrypted transaction was retrieved from cosigning pool.";

// The three cosigners' keys.
struct Cosigner {
    // Both halves stay as strings because the wallets need different ones: the owner's key store
    // is made from xprv, the cosigners' stores from xpub.
    std::string xprv, xpub;
};
// The seed is 16 bytes all equal to n, so the same n gives the same pair on every run, and so the
// same addresses and relay hashes.
Cosigner cosigner(uint8_t n) {
    const bytes seed(16, n);
    auto [xprv, xpub] = bip32_root(byte_span(seed), "standard");
    return {xprv, xpub};
}
// A, B and C make up the shared 2-of-3 wallet. D has a wallet of its own that names B and C as
// cosigners, so it overlaps with theirs without being the same wallet.
const Cosigner kA = cosigner(1), kB = cosigner(2), kC = cosigner(3), kD = cosigner(4);

// One slot of a wallet: an own key (private), a cosigner (public), or a device holding `key`.
struct Slot {
    // Only `own` puts a private key into the wallet. `other` and `device` both store just the
    // xpub, the second as a hardware record.
    enum Kind { own, other, device } kind;
    Cosigner key;
};

// Gives the stored form of one key store, which add_wallet writes under "x1/", "x2/" and so on.
json slot_json(const Slot& s) {
    // A device record is written out by hand because from_master_key makes stores from a key
    // string only. Loading it relies on the key store registration done in SetUpTestSuite.
    if (s.kind == Slot::device)
        return {{"type", "hardware"},
                {"hw_type", "testdevice"},
                {"xpub", s.key.xpub},
                {"derivation", "m/44'/145'/0'"},
                {"label", "device"}};
    // The same factory takes either half: from an xprv comes a store that can sign, from an xpub
    // one that can only watch.
    return keystore::from_master_key(s.kind == Slot::own ? s.key.xprv : s.key.xpub)->dump();
}

// Each test gets a fresh relay, configuration, plugin manager and window harness. Wallets can be
// merely held by the daemon, which is enough for signing, or also opened in a window, which is
// what the plugin serves.
class CosignerPoolQtTest : public ::testing::Test {
  protected:
    // Runs once, ahead of the first test, so the device type is known before a wallet with a
    // device slot is loaded.
    static void SetUpTestSuite() { register_test_device_keystore(); }

    // The order is fixed by what each step takes in: the configuration is filled before the
    // manager is created from it, and the manager exists before the harness that receives it.
    void SetUp() override {
        fs::create_directories(wallets);
        config = SimpleConfig::create({{"zelvar_path", data.string()}});
        config->set_key("use_cosigner_pool", true, false);
        config->set_key("cosigner_pool_url", relay.url(), false);
        manager = Plugins::create(config, "qt", cosigner_pool_table());
        // Done before a window opens, so that the listeners started for the windows run with the
        // short intervals.
        shorten(plugin());
        MavrinWindow::Services services;
        services.network = network;
        MavrinGuiOptions options;
        // Quitting does nothing here, so a quit request from the GUI leaves the test process and
        // its event loop alone.
        options.quit = [] {};
        harness = std::make_unique<WindowHarness>(config, services, manager, std::move(options));
        gui = &harness->gui();
    }
    // Works backwards through SetUp: the windows go while the plugin is still there to let go of
    // them, then the plugin is closed, and the manager is stopped last.
    void TearDown() override {
        // Points into the harness, so it is cleared before the harness is destroyed.
        gui = nullptr;
        harness.reset();
        // plugin() is null when the manager holds no instance, and then there is nothing to close.
        if (auto p = plugin())
            p->close();
        // stop comes before join, since join waits for the manager to end and would otherwise wait
        // on one that was never told to.
        manager->stop();
        manager->join();
        // Qt destroys an object passed to deleteLater only when its DeferredDelete event is
        // delivered. Sending those events here lets the widgets go before the fixture's members
        // do.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Looked up on each call and not kept, because disabling and enabling the plugin replaces the
    // instance.
    std::shared_ptr<CosignerPoolPlugin> plugin() const {
        return std::dynamic_pointer_cast<CosignerPoolPlugin>(
            manager->get_internal_plugin("cosigner_pool"));
    }
    // Options belong to one instance, so a test that enables the plugin again has to call this for
    // the new one as well.
    static void shorten(const std::shared_ptr<CosignerPoolPlugin>& p) {
        if (p)
            p->listener_options = {20ms, 50ms};
    }

    // A 2-of-n wallet held by the daemon (not opened).
    std::shared_ptr<Abstract_Wallet> add_wallet(const std::string& name,
                                                const std::vector<Slot>& stores,
                                                const std::optional<std::string>& password = {}) {
        const fs::path path = standardize_path(wallets / name);
        auto storage = std::make_shared<WalletStorage>(path, false, true);
        // The threshold is fixed at two and the slot count gives the rest, so three stores make
        // "2of3". Slot index i is written under x(i+1)/: stores[0] becomes "x1/".
        storage->put("wallet_type", "2of" + std::to_string(stores.size()));
        for (size_t i = 0; i < stores.size(); ++i)
            storage->put("x" + std::to_string(i + 1) + "/", slot_json(stores[i]));
        auto wallet = zelvar::Wallet(storage);
        // Needed even for wallets that are never opened: spend takes receiving address 0 with
        // at(), which throws if no address has been made.
        wallet->synchronize();
        if (password)
            wallet->update_password(std::nullopt, password);
        // Tests compare dialogs by wallet pointer, so they have to go on with the instance the
        // daemon hands back.
        return harness->daemon().add_wallet(wallet);
    }
    // EXPECT records a null window without ending the test, so a caller that goes on to use the
    // result needs an ASSERT of its own.
    MavrinWindow* open(const std::shared_ptr<Abstract_Wallet>& wallet) {
        MavrinWindow* w = harness->open_path(wallet->storage().path());
        EXPECT_NE(w, nullptr);
        return w;
    }
    MavrinWindow* open(const std::string& name, const std::vector<Slot>& stores,
                       const std::optional<std::string>& password = {}) {
        return open(add_wallet(name, stores, password));
    }
    // Deferred deletions are carried out at once, so nothing of the old window lingers when the
    // wallet is reopened or the next case starts.
    void close(MavrinWindow* w) {
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Cosigner `own`'s wallet in its own order: its key first, then the other two.
    std::vector<Slot> slots_of(const Cosigner& own, const Cosigner& second, const Cosigner& third) {
        // The order differs from wallet to wallet, yet A's and B's wallets can sign the same
        // transaction, which the button test relies on.
        return {{Slot::own, own}, {Slot::other, second}, {Slot::other, third}};
    }

    // A spend of a coin of `wallet`'s first receiving address, signed by the wallet or not.
    static std::shared_ptr<Transaction> spend(Abstract_Wallet& wallet, bool sign,
                                              const std::optional<std::string>& password = {}) {
        // An invented coin of 100000, of which spend pays out 90000 and leaves 10000 as the fee.
        // The id is 63 ones and a two, which makes the 64 hex digits of a transaction hash.
        const Coin coin{wallet.get_receiving_addresses().at(0),
                        100000,
                        std::string(63, '1') + "2",
                        1,
                        100,
                        false,
                        false,
                        std::nullopt};
        // The wallet adds what it knows about the input. A cosigner's wallet later signs from the
        // transaction alone, so these details have to travel with it.
        auto tx = Transaction::from_io({wallet.add_input_info(coin)},
                                       {{TYPE_ADDRESS, zelvar::test::foreign_address(7), 90000}});
        // Signing adds one of the two signatures needed, so a signed spend is still incomplete.
        // Left unsigned, the wallet itself can still sign.
        if (sign)
            wallet.sign_transaction(*tx, password);
        return tx;
    }

    // The open dialogs of a wallet.
    static std::vector<TxDialog*> dialogs_of(const std::shared_ptr<Abstract_Wallet>& wallet) {
        std::vector<TxDialog*> out;
        // The list covers the whole application and holds QPointers, which turn null once a widget
        // is destroyed. qobject_cast gives null for those and for dialogs of another type, so both
        // drop out before the wallet is compared.
        for (const QPointer<QWidget>& w : dialogs())
            if (auto* d = qobject_cast<TxDialog*>(w.data()); d && d->wallet.lock() == wallet)
                out.push_back(d);
        return out;
    }
    static QPushButton* send_button(TxDialog* d) {
        // The plugin leaves its button in a dynamic property of the dialog. If the property was
        // never set, the empty variant yields null and the cast passes it on, so null means the
        // dialog got no button.
        return qobject_cast<QPushButton*>(d->property("cosigner_send_button").value<QObject*>());
    }
    // isHidden tells whether the button itself was hidden. isVisible would also be false whenever
    // a parent is not on screen.
    static bool shown(QPushButton* b) { return b && !b->isHidden(); }

    // Keeps the order in which the boxes came up, so one comparison checks texts, count and
    // sequence together.
    std::vector<QString> box_texts() const {
        std::vector<QString> out;
        for (const MsgBoxSpec& s : scripted.prompts.boxes)
            out.push_back(s.text);
        return out;
    }

    // Members are destroyed in reverse order, so the directory and the relay outlive the manager
    // and the harness, which work with both.
    TempDir dir;
    // This path and the next are built from earlier members, so the three must stay in this order.
    fs::path data = dir.path() / "data";
    fs::path wallets = data / "wallets";
    zelvar::test::FakeRelay relay;
    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<Plugins> manager;
    std::shared_ptr<FakeNetworkView> network = std::make_shared<FakeNetworkView>();
    ScriptedScope scripted;
    std::unique_ptr<WindowHarness> harness;
    // Borrowed from the harness and valid only while it lives.
    MavrinGui* gui = nullptr;
};

// The relay logs its calls as text, such as "put " followed by a key hash, so counting one string
// counts the uploads for one cosigner.
size_t count_of(const std::vector<std::string>& calls, const std::string& call) {
    return std::count(calls.begin(), calls.end(), call);
}

// ---------------------------------------------------------------------------------------------
// Sending and receiving end to end

TEST_F(CosignerPoolQtTest, ASignedShareReachesTheCosignerWhoOpensItAndItLeavesTheRelay) {
    MavrinWindow* a = open("a", slots_of(kA, kB, kC));
    MavrinWindow* b = open("b", slots_of(kB, kA, kC));
    ASSERT_TRUE(a && b);
    // Both windows belong to one application and are served by a single plugin instance.
    EXPECT_EQ(plugin()->windows().size(), 2u);

    auto tx = spend(*a->wallet(), true);
    ASSERT_FALSE(tx->is_complete());
    // One signature is present and two are required, which is the state in which sending to a
    // cosigner makes sense.
    EXPECT_EQ(tx->signature_count(), (std::pair<int64_t, int64_t>{1, 2}));
    TxDialog* d = show_transaction(*tx, a);
    ASSERT_FALSE(d->buttons.empty());
    QPushButton* button = send_button(d);
    ASSERT_EQ(d->buttons.front(), button) << "the first of the dialog's buttons";
    EXPECT_EQ(button->text(), "Send to cosigner");
    EXPECT_TRUE(shown(button));

    // One notice per cosigner sent to; then B's window asks (no password) and opens it.
    scripted.prompts.answer_box(kOk);
    scripted.prompts.answer_box(kOk);
    scripted.prompts.answer_box(kYes);
    // The notices come up during the click and B's listener may ask at any time after the upload,
    // so all three answers have to be queued beforehand.
    button->click();
    const std::string hash_b = key_hash(kB.xpub), hash_c = key_hash(kC.xpub);
    const auto calls = relay.calls();
    EXPECT_EQ(count_of(calls, "put " + hash_b), 1u);
    EXPECT_EQ(count_of(calls, "put " + hash_c), 1u);
    EXPECT_EQ(count_of(calls, "put " + key_hash(kA.xpub)), 0u);
    // B's question may already be recorded by now, so only the two notices are certain. The exact
    // count of three is checked once B's dialog is open.
    ASSERT_GE(scripted.prompts.boxes.size(), 2u);
    EXPECT_EQ(scripted.prompts.boxes[0].text,
              "Your transaction was sent to the cosigning pool.\nOpen your cosigner wallet to "
              "retrieve it.");

    // B's listener fetches the message on its own schedule, so the dialog appears some time after
    // the click has returned.
    ASSERT_TRUE(wait_until([&] { return !dialogs_of(b->wallet()).empty(); }, 10000));
    TxDialog* opened = dialogs_of(b->wallet()).front();
    // Comparing the exchange form shows that A's signature and the input details both came through
    // encryption and relay unchanged.
    EXPECT_EQ(tx_exchange_hex(*opened->tx), tx_exchange_hex(*tx));
    EXPECT_TRUE(opened->prompt_if_unsaved);
    EXPECT_TRUE(opened->sign_button()->isEnabled()) << "B can add the second signature";
    EXPECT_FALSE(shown(send_button(opened))) << "B can sign it itself";

    ASSERT_EQ(scripted.prompts.boxes.size(), 3u);
    const MsgBoxSpec& asked = scripted.prompts.boxes[2];
    EXPECT_EQ(asked.title, "Cosigner Pool");
    EXPECT_EQ(asked.text, QString(kRetrieved) + "\nDo you want to open it now?");
    EXPECT_TRUE(asked.detail_text.startsWith("If you choose 'Yes', it will be decrypted"));
    EXPECT_TRUE(asked.detail_text.contains("\n\nIf you choose 'No', you will be asked again"));

    // Opened, it is deleted; C's copy waits for C.
    ASSERT_TRUE(wait_until([&] { return !relay.messages().count(hash_b); }));
    EXPECT_EQ(relay.messages().count(hash_c), 1u);
    // This is the dialog A sent from. Nothing was filed under A's own hash, so A has received
    // nothing.
    EXPECT_EQ(dialogs_of(a->wallet()).size(), 1u);
}

TEST_F(CosignerPoolQtTest, ARelayThatDoesNotAnswerFailsTheSendWithItsMessage) {
    MavrinWindow* a = open("a", slots_of(kA, kB, kC));
    ASSERT_TRUE(a);
    auto tx = spend(*a->wallet(), true);
    TxDialog* d = show_transaction(*tx, a);
    // The stall has to outlast the sender's wait for a reply, or the upload would succeed late
    // instead of failing.
    relay.stall(10s);
    // One answer is enough: the send ends at its first failure, so there is one box and not one
    // each for B and C.
    scripted.prompts.answer_box(kOk);
    send_button(d)->click();
    // Lifted straight away, so that A's listener, which talks to the same relay, is not held up
    // during teardown.
    relay.stall(0ms);
    EXPECT_EQ(box_texts(), std::vector<QString>{"Failed to send transaction to cosigning pool."});
    EXPECT_TRUE(relay.messages().empty());
}

// ---------------------------------------------------------------------------------------------
// The button

TEST_F(CosignerPoolQtTest, TheButtonShowsOnlyWhileACosignerInTheInputsMustStillSign) {
    MavrinWindow* a = open("a", slots_of(kA, kB, kC));
    MavrinWindow* d = open("d", slots_of(kD, kB, kC));
    ASSERT_TRUE(a && d);
    auto wallet_a = a->wallet();
    auto wallet_b = add_wallet("b", slots_of(kB, kA, kC));
    // A 2-of-3 of none of A's cosigners.
    auto unrelated = add_wallet(
        "u", {{Slot::own, cosigner(9)}, {Slot::other, cosigner(10)}, {Slot::other, cosigner(11)}});
    auto complete = spend(*wallet_a, true);
    // A's signature and B's make the two required. B's wallet has no window, since signing needs
    // only the wallet.
    wallet_b->sign_transaction(*complete, std::nullopt);
    ASSERT_TRUE(complete->is_complete());

    struct Case {
        const char* name;
        std::shared_ptr<Transaction> tx;
        bool shown;
    };
    const Case cases[] = {
        {"signed once by this wallet", spend(*wallet_a, true), true},
        {"complete", complete, false},
        {"this wallet can still sign", spend(*wallet_a, false), false},
        {"no cosigner in the inputs", spend(*unrelated, true), false},
    };
    // All four dialogs belong to A's window, so only the transaction varies. The button shows when
    // signatures are missing, A can add none, and a cosigner of A's wallet is among the inputs'
    // keys.
    for (const Case& c : cases) {
        TxDialog* dialog = show_transaction(*c.tx, a);
        QPushButton* button = send_button(dialog);
        // In a served window the button is there even when hidden. A null one means the window is
        // not served at all, as with the standard wallet further down.
        ASSERT_NE(button, nullptr) << c.name;
        EXPECT_EQ(shown(button), c.shown) << c.name;
        dialog->close();
    }

    // A window of another multisig wallet gets its own button; a standard wallet's none.
    TxDialog* other = show_transaction(*spend(*wallet_a, true), d);
    // D has no key in these inputs and cannot sign, but B or C could still add the missing
    // signature.
    EXPECT_TRUE(shown(send_button(other))) << "B and C are D's cosigners too";
    other->close();
    // Built step by step because add_wallet makes only 2-of-n wallets.
    auto storage =
        std::make_shared<WalletStorage>(standardize_path(wallets / "standard"), false, true);
    storage->put("wallet_type", "standard");
    // Even with A's own key in it, the wallet gets no button: the plugin goes by the kind of
    // wallet, not by whose keys it holds.
    storage->put("keystore", keystore::from_master_key(kA.xprv)->dump());
    auto standard = zelvar::Wallet(storage);
    standard->synchronize();
    MavrinWindow* s = open(harness->daemon().add_wallet(standard));
    ASSERT_TRUE(s);
    TxDialog* plain = show_transaction(*spend(*wallet_a, true), s);
    EXPECT_EQ(send_button(plain), nullptr);
    // With nothing added by the plugin, four buttons of the dialog itself remain.
    EXPECT_EQ(plain->buttons.size(), 4u);
    // Three windows are open, and only the two multisig ones count.
    EXPECT_EQ(plugin()->windows().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Receiving

enum class Receiver { plain, password, second_slot, device };
// The bad messages fail at different stages: not_base64 before decryption, tampered in the
// integrity check during it, and not_a_transaction after it, when the decrypted text is parsed.
enum class Message { good, not_base64, not_a_transaction, tampered };

// One row gives the receiver, the message, the scripted answers and the expected result. `opens`
// and `stays_on_relay` are separate because a failing delete leads to both.
struct ReceiveCase {
    const char* name;
    Receiver wallet;
    Message message;
    bool fail_delete;
    // The answers to the boxes and to the password prompts, each in the order asked.
    std::vector<int> box_answers;
    // An empty entry stands for a prompt closed without a password.
    std::vector<std::optional<QString>> password_answers;
    bool opens;
    bool stays_on_relay;
    // The texts of the boxes ("*": any) and of the password prompts, in order.
    std::vector<QString> boxes;
    std::vector<QString> password_prompts;
};

// Each row puts a message under B's hash and opens a new wallet holding B's key. The row passes
// only if exactly the listed prompts came up and the message ended where the row says.
TEST_F(CosignerPoolQtTest, AReceivedMessageOpensOrStaysAsTheAnswersAndKeyStoresDecide) {
    const QString question = QString(kRetrieved) + "\nDo you want to open it now?";
    const QString password_prompt = QString(kRetrieved) + "\nPlease enter your password to "
                                                          "decrypt it.";
    const QString device_warning = QString(kRetrieved) +
                                   "\nHowever, hardware wallets do not support message decryption, "
                                   "which makes them not compatible with the current design of "
                                   "cosigner pool.";
    const QString undecryptable =
        "The transaction retrieved from the cosigning pool could not be decrypted.\nIt may have "
        "been changed on the relay.";
    // `right` has to equal the password the receiving wallet is encrypted with, which is set as
    // "secret" inside the loop.
    const QString wrong = "wrong", right = "secret";
    const std::optional<QString> none;
    // clang-format off
    const ReceiveCase cases[] = {
        {"yes opens", Receiver::plain, Message::good, false, {kYes}, {}, true, false,
         {question}, {}},
        {"no leaves it", Receiver::plain, Message::good, false, {kNo}, {}, false, true,
         {question}, {}},
        {"a wrong password asks again", Receiver::password, Message::good, false, {kOk},
         {wrong, right}, true, false, {"Incorrect password"}, {password_prompt, password_prompt}},
        {"no password given", Receiver::password, Message::good, false, {}, {none}, false, true,
         {}, {password_prompt}},
        {"own key in the second slot", Receiver::second_slot, Message::good, false, {kYes}, {},
         true, false, {question}, {}},
        {"a device cannot decrypt", Receiver::device, Message::good, false, {kOk}, {}, false, true,
         {device_warning}, {}},
        {"a failing delete still shows it", Receiver::plain, Message::good, true, {kYes}, {}, true,
         true, {question}, {}},
        {"not base64", Receiver::plain, Message::not_base64, false, {kYes, kOk}, {}, false, true,
         {question, undecryptable}, {}},
        // A byte changed on the relay fails the message's check: not the password's fault.
        {"changed on the relay", Receiver::plain, Message::tampered, false, {kYes, kOk}, {},
         false, true, {question, undecryptable}, {}},
        {"changed on the relay, the right password", Receiver::password, Message::tampered,
         false, {kOk}, {right}, false, true, {undecryptable}, {password_prompt}},
        {"decrypts to no transaction", Receiver::plain, Message::not_a_transaction, false,
         {kYes, kOk}, {}, false, true, {question, "*"}, {}},
    };
    // clang-format on
    // The sender's side: a share A signed, for B.
    auto sender = add_wallet("sender", slots_of(kA, kB, kC));
    const std::string raw = tx_exchange_hex(*spend(*sender, true));
    // Two different values derive from B's xpub: the public key inside it encrypts the message,
    // and the hash of the xpub says where on the relay it is filed.
    const bytes pubkey_b = deserialize_xpub(kB.xpub).key;
    const std::string hash_b = key_hash(kB.xpub);

    // Numbers the wallet files recv0, recv1 and so on, so no case loads a wallet that an earlier
    // one left behind.
    int n = 0;
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Slot> stores = slots_of(kB, kA, kC);
        // B's own key sits second here, so the plugin has to find the key that can decrypt by what
        // it is and not by its place.
        if (c.wallet == Receiver::second_slot)
            stores = {{Slot::other, kA}, {Slot::own, kB}, {Slot::other, kC}};
        // The device slot has the same xpub and therefore the same relay hash, so the message is
        // found although the wallet has no private key to decrypt it with.
        if (c.wallet == Receiver::device)
            stores = {{Slot::device, kB}, {Slot::other, kA}, {Slot::other, kC}};
        std::string message;
        const std::string noise = "not a transaction at all";
        switch (c.message) {
        case Message::good:
            message = plugins::cosigner_pool::encrypt_transaction(raw, byte_span(pubkey_b));
            break;
        case Message::not_base64:
            message = "%%%% definitely not base64 %%%%";
            break;
        case Message::tampered: {
            // The change is made to the decoded bytes. Altering a base64 character could break the
            // encoding instead and end up testing the not_base64 path.
            bytes sealed = base64_decode(
                plugins::cosigner_pool::encrypt_transaction(raw, byte_span(pubkey_b)));
            // Flipping a bit with XOR is sure to change the byte, whatever its value was.
            sealed[sealed.size() / 2] ^= 0x01; // inside the ciphertext, past magic and key
            message = base64_encode(byte_span(sealed));
            break;
        }
        case Message::not_a_transaction:
            // This is properly encrypted for B, so decryption succeeds and the failure comes only
            // from reading the result as a transaction.
            message = encrypt_message(
                byte_span(reinterpret_cast<const uint8_t*>(noise.data()), noise.size()),
                byte_span(pubkey_b));
            break;
        }
        // Set before the window opens, so the message is already waiting when the new listener
        // starts.
        relay.set_message(hash_b, message);
        relay.fail_delete(c.fail_delete);
        // The recordings of the previous case are dropped because texts and counts are compared
        // exactly.
        scripted.prompts.boxes.clear();
        scripted.prompts.password_messages.clear();
        for (int a : c.box_answers)
            scripted.prompts.answer_box(a);
        for (const auto& a : c.password_answers)
            scripted.prompts.answer_password(a);
        const std::optional<std::string> password =
            c.wallet == Receiver::password ? std::optional<std::string>("secret") : std::nullopt;

        // Capture starts before the window opens, since the listener may log as soon as it runs.
        // finish() returns the collected text.
        zelvar::test::VerboseCapture log;
        MavrinWindow* w = open("recv" + std::to_string(n++), stores, password);
        ASSERT_TRUE(w);
        const auto wallet = w->wallet();
        auto* state = plugin()->state_of(w);
        ASSERT_NE(state, nullptr);
        const auto listener = state->listener;
        // Every answer used and the outcome reached (an opened message is no longer marked).
        const bool settled = wait_until(
            [&] {
                // Used-up answers alone could be seen before the dialog opens, and the received
                // mark alone while a prompt is still to come, so both are awaited.
                return scripted.prompts.box_answers.empty() &&
                       scripted.prompts.password_answers.empty() &&
                       (c.opens ? !dialogs_of(wallet).empty() : listener->was_received(hash_b));
            },
            10000);
        // A case that hangs is reported with its log and closed, and the remaining rows still run.
        if (!settled) {
            ADD_FAILURE() << "not settled:\n" << log.finish();
            close(w);
            continue;
        }
        // Lets events already queued run, so that a surplus box or dialog would show up in the
        // counts below.
        QCoreApplication::processEvents();

        const auto opened = dialogs_of(wallet);
        ASSERT_EQ(opened.size(), c.opens ? 1u : 0u);
        if (c.opens) {
            EXPECT_EQ(tx_exchange_hex(*opened.front()->tx), raw);
        }
        EXPECT_EQ(relay.messages().count(hash_b), c.stays_on_relay ? 1u : 0u);
        // Delivered once per run unless it was opened and deleted.
        EXPECT_EQ(listener->was_received(hash_b), c.stays_on_relay);

        const auto texts = box_texts();
        // The lists must be equally long before the loop indexes both with the same i.
        ASSERT_EQ(texts.size(), c.boxes.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            // A "*" entry still counts as a box and still has to pass the two checks that message
            // content is not shown.
            if (c.boxes[i] != "*") {
                EXPECT_EQ(texts[i], c.boxes[i]);
            }
            EXPECT_FALSE(texts[i].contains(qstr(message))) << "never the message text";
            EXPECT_FALSE(texts[i].contains(qstr(noise)));
        }
        EXPECT_EQ(scripted.prompts.password_messages, c.password_prompts);
        const std::string out = log.finish();
        // A failed delete appears only in the log. The exact list of boxes above has already shown
        // that the user is not told, and the other rows must not log it.
        EXPECT_EQ(out.find("cannot delete message on cosigner pool:") != std::string::npos,
                  c.fail_delete);

        for (TxDialog* d : opened) {
            scripted.prompts.answer_box(kYes); // close it unsaved
            d->close();
        }
        // Every receiver in this test listens on B's hash, so a window left open would pick up the
        // next case's message too.
        close(w);
        relay.fail_delete(false);
    }
}

TEST_F(CosignerPoolQtTest, AMessageLeftOnTheRelayComesBackWhenTheWindowReopens) {
    relay.set_message(
        key_hash(kB.xpub),
        plugins::cosigner_pool::encrypt_transaction(
            tx_exchange_hex(*spend(*add_wallet("sender", slots_of(kA, kB, kC)), true)),
            byte_span(deserialize_xpub(kB.xpub).key)));
    auto wallet = add_wallet("b", slots_of(kB, kA, kC));
    scripted.prompts.answer_box(kNo);
    MavrinWindow* w = open(wallet);
    ASSERT_TRUE(wait_until([&] { return scripted.prompts.boxes.size() == 1; }));
    // Not asked again in this run.
    wait_until([] { return false; }, 300);
    // The condition above never holds, so that wait simply runs the event loop for 300 ms. That is
    // several times the shortened intervals of 20 and 50 ms, enough for a repeated question to
    // appear.
    EXPECT_EQ(scripted.prompts.boxes.size(), 1u);
    // The marks for received messages belong to the window's listener. Closing ends it, and
    // reopening starts a new one that has seen nothing.
    close(w);

    scripted.prompts.answer_box(kYes);
    open(wallet);
    ASSERT_TRUE(wait_until([&] { return !dialogs_of(wallet).empty(); }));
    // The recordings were not cleared in between, so two means one question for each opening.
    EXPECT_EQ(scripted.prompts.boxes.size(), 2u);
    // Awaited because the message is deleted after the dialog has been shown.
    EXPECT_TRUE(wait_until([&] { return relay.messages().empty(); }));
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST_F(CosignerPoolQtTest, ClosingAWindowStopsAndJoinsItsListenerAndDisablesItsButtons) {
    MavrinWindow* a = open("a", slots_of(kA, kB, kC));
    ASSERT_TRUE(a);
    auto wallet = a->wallet();
    // Copied out before closing, so the checks below can still look at the listener after the
    // window has let go of it.
    const auto listener = plugin()->state_of(a)->listener;
    EXPECT_TRUE(listener->is_running());
    // A dialog the window does not own outlives it.
    auto tx = spend(*wallet, true);
    auto* dialog = new TxDialog(*tx, a);
    dialogs().emplace_back(dialog);
    // A QPointer turns null if the button is destroyed along with the window, so the later ASSERT
    // fails cleanly and no dead pointer is read.
    QPointer<QPushButton> button = send_button(dialog);
    ASSERT_TRUE(button && button->isEnabled());

    // Called on the window directly, because the fixture's close would also run the deferred
    // deletions, and those have to wait until the checks are done.
    a->close();
    EXPECT_TRUE(plugin()->windows().empty());
    EXPECT_FALSE(listener->is_running());
    // A zero timeout does not wait, so true means the thread had already ended when close()
    // returned.
    EXPECT_TRUE(listener->join_for(0ms)) << "the thread has ended";
    ASSERT_TRUE(button);
    EXPECT_FALSE(button->isEnabled());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(CosignerPoolQtTest, DisablingDetachesEveryWindowAndAnOldButtonReachesTheNextInstance) {
    MavrinWindow* a = open("a", slots_of(kA, kB, kC));
    MavrinWindow* b = open("b", slots_of(kB, kA, kC));
    ASSERT_TRUE(a && b);
    // Holding the first instance keeps it readable after it is disabled. It also means the second
    // one cannot reuse its address, so comparing the two is meaningful.
    const auto first = plugin();
    ASSERT_EQ(CosignerPoolPlugin::instance(), first);
    const auto listener_a = first->state_of(a)->listener;
    auto tx = spend(*a->wallet(), true);
    TxDialog* d = show_transaction(*tx, a);
    QPushButton* button = send_button(d);
    ASSERT_TRUE(shown(button));

    manager->disable_internal_plugin("cosigner_pool");
    EXPECT_TRUE(first->windows().empty());
    EXPECT_TRUE(listener_a->join_for(0ms));
    EXPECT_FALSE(shown(button));
    EXPECT_EQ(CosignerPoolPlugin::instance(), nullptr);
    {
        zelvar::test::VerboseCapture log;
        // click() works on a hidden button as long as it is enabled. The handler looks for the
        // current instance at that moment, finds none and only logs.
        button->click();
        EXPECT_NE(log.finish().find("[cosigner_pool] No plugin."), std::string::npos);
    }
    EXPECT_EQ(count_of(relay.calls(), "put " + key_hash(kB.xpub)), 0u);

    // Enabled again, the new instance attaches to the open windows through init_qt.
    auto second = std::dynamic_pointer_cast<CosignerPoolPlugin>(
        manager->enable_internal_plugin("cosigner_pool"));
    ASSERT_TRUE(second);
    ASSERT_NE(second, first);
    // A new instance starts with its default intervals, and they must be shortened before the hook
    // below attaches the windows and their listeners start.
    shorten(second);
    run_hook(hooks::init_qt, *gui);
    EXPECT_EQ(CosignerPoolPlugin::instance(), second);
    EXPECT_EQ(second->windows().size(), 2u);
    EXPECT_TRUE(shown(button));
    EXPECT_TRUE(button->isEnabled());
    scripted.prompts.answer_box(kOk);
    scripted.prompts.answer_box(kOk);
    scripted.prompts.answer_box(kNo); // B's window is asked
    button->click();
    // The count covers the relay's whole log, so one upload also confirms that the click made
    // while the plugin was disabled sent nothing.
    EXPECT_EQ(count_of(relay.calls(), "put " + key_hash(kB.xpub)), 1u);
    // Two notices for B and C, then the question in B's window, which comes later from its
    // listener.
    EXPECT_TRUE(wait_until([&] { return scripted.prompts.boxes.size() == 3; }));
}

TEST_F(CosignerPoolQtTest, WithoutARelayNoWindowIsServedAndThatIsLoggedOnce) {
    // The plugin was created in SetUp with a working URL. Emptying it now still has an effect
    // because the URL is looked at when a window is to be served.
    config->set_key("cosigner_pool_url", "", false);
    zelvar::test::VerboseCapture log;
    MavrinWindow* a = open("a", slots_of(kA, kB, kC));
    MavrinWindow* b = open("b", slots_of(kB, kA, kC));
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(plugin()->windows().empty());
    TxDialog* d = show_transaction(*spend(*a->wallet(), true), a);
    EXPECT_EQ(send_button(d), nullptr);
    const std::string out = log.finish();
    const auto first = out.find("no relay configured");
    ASSERT_NE(first, std::string::npos);
    // Searching again from just past the first hit finds only a second occurrence, so npos means
    // two windows produced a single line.
    EXPECT_EQ(out.find("no relay configured", first + 1), std::string::npos);
}

} // namespace
} // namespace zelvar::qt::test
