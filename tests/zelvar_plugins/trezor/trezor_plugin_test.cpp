// The plug-in and its key store against the scripted device, reached over its UDP port through
// the device manager as the program reaches a device: signing, messages, set-up of a new device,
// and prompts that never hold the manager's locks.

#include "zelvar_plugins/trezor/plugin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/fake_trezor.h"
#include "tests/fixtures/fixture_kinds.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_plugins/trezor/error_text.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/xpubkey.h"
#include "zelvar/wallet/base_wizard.h"
#include "zelvar/wallet/device_mgr.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_plugins/trezor/device/library.h"

namespace {

namespace fs = std::filesystem;
namespace hw = zelvar::plugins::hw_wallet;
namespace tz = zelvar::plugins::trezor;
using zelvar::Address;
using zelvar::bytes;
using zelvar::json;
using zelvar::Plugins;
using zelvar::SimpleConfig;
using zelvar::Transaction;
using zelvar::TxInput;
using zelvar::TxOutput;
using zelvar::test::error_of;
using zelvar::test::FakeTrezor;
using zelvar::test::FakeTrezorConfig;

// Answers from fixed values and records what it was shown; yes_no_question runs a hook first.
// With `press_cancel` it presses the Cancel of every "act on your device" message, from another
// thread as the user would.
class Handler : public hw::HwPromptHandler, public hw::HandlerParent {
  public:
    Handler() { win = this; }
    ~Handler() override {
        std::vector<std::future<void>> pending;
        {
            zelvar::MutexLock g(mutex);
            pending.swap(presses);
        }
        for (auto& p : pending)
            p.wait();
    }
    void save_keystore() override {}
    void show_message(const std::string& text, std::function<void()> on_cancel) override {
        zelvar::MutexLock g(mutex);
        shown.push_back(text);
        if (press_cancel && on_cancel)
            presses.push_back(std::async(std::launch::async,
                                         [before = before_cancel, cancel = std::move(on_cancel)] {
                                             if (before)
                                                 before();
                                             cancel();
                                         }));
    }
    void show_error(const std::string& text) override {
        zelvar::MutexLock g(mutex);
        errors.push_back(text);
    }
    void finished() override {}
    void update_status(bool) override {}
    bool yes_no_question(const std::string&) override {
        if (on_question)
            on_question();
        return false;
    }
    std::optional<int> query_choice(const std::string& text,
                                    const std::vector<std::string>&) override {
        zelvar::MutexLock g(mutex);
        choices_asked.push_back(text);
        return choice;
    }
    std::string get_pin(const std::string&) override { return ""; }
    std::optional<hw::PassphraseAnswer> get_passphrase(const std::string&, bool) override {
        return std::string();
    }
    std::string get_word(const std::string&) override { return word; }
    char get_matrix(int) override { return 'x'; }

    zelvar::Mutex mutex;
    std::vector<std::string> shown GUARDED_BY(mutex);
    std::vector<std::string> errors GUARDED_BY(mutex);
    std::vector<std::string> choices_asked GUARDED_BY(mutex);
    std::optional<int> choice = 0;
    std::function<void()> on_question;
    std::string word = "abandon";
    bool press_cancel = false;
    // Runs before each press, so that it comes once the device holds, as a user's does.
    std::function<void()> before_cancel;
    std::vector<std::future<void>> presses GUARDED_BY(mutex);
};

class TestTrezorPlugin : public tz::TrezorPlugin {
  public:
    using TrezorPlugin::TrezorPlugin;
    std::shared_ptr<hw::HwPromptHandler> create_handler(hw::HandlerParent&) override {
        return handler;
    }
    hw::TrezorInitSettings request_trezor_init_settings(hw::HandlerParent&, int method,
                                                        const std::string& model) override {
        asked_settings.emplace_back(method, model);
        return settings;
    }
    std::shared_ptr<hw::HwPromptHandler> wizard_handler(zelvar::BaseWizard&) override {
        return handler;
    }

    std::shared_ptr<Handler> handler = std::make_shared<Handler>();
    hw::TrezorInitSettings settings;
    std::vector<std::pair<int, std::string>> asked_settings;

  protected:
    std::shared_ptr<hw::HwPromptHandler> keystore_handler() override { return handler; }
};

// A wizard whose pages are never shown: the plug-in's steps talk to the handler only.
class NoPages : public zelvar::WizardUi {
  public:
    void choice_dialog(const std::string&, const std::string&,
                       const std::vector<zelvar::WizardChoice>&, zelvar::RunNext,
                       std::optional<zelvar::ExtraButton>) override {}
    void multisig_dialog(zelvar::RunNext) override {}
    void add_xpub_dialog(const std::string&, const std::string&, zelvar::TextTest, zelvar::RunNext,
                         bool) override {}
    void add_cosigner_dialog(zelvar::RunNext, int, zelvar::TextTest) override {}
    void restore_seed_dialog(zelvar::RunNext, zelvar::TextTest) override {}
    void show_seed_dialog(zelvar::RunNext, const std::string&) override {}
    void confirm_seed_dialog(zelvar::RunNext, zelvar::TextTest) override {}
    void line_dialog(zelvar::RunNext, const std::string&, const std::string&, const std::string&,
                     zelvar::TextTest, const std::optional<std::string>&) override {}
    void derivation_path_dialog(zelvar::RunNext, const std::string&, const std::string&,
                                const std::string&, zelvar::TextTest,
                                const std::optional<std::string>&, const std::string&,
                                bool) override {}
    void show_xpub_dialog(const std::string&, zelvar::RunNext) override {}
    void request_password(zelvar::RunNext) override {}
    void confirm_dialog(const std::string&, const std::string&, zelvar::RunNext,
                        std::optional<zelvar::ExtraButton>) override {}
    void waiting_dialog(std::function<void()> task, const std::string&) override { task(); }
    void show_error(const std::string&) override {}
    void terminate() override {}
    std::optional<std::map<std::string, std::pair<std::string, std::string>>>
    bip38_prompt_for_pw(const std::vector<std::string>&) override {
        return std::nullopt;
    }
    zelvar::WizardPlugins* plugins() override { return nullptr; }
};

const char* const DERIVATION = "m/44'/145'/0'";
// The wire id of the host's answer to a button request.
constexpr uint16_t kButtonAck = 27;

// The plug-in manager with the Trezor plug-in over the scripted device's UDP port (or over no
// device at all).
class TrezorRig {
  public:
    explicit TrezorRig(std::optional<FakeTrezorConfig> device = FakeTrezorConfig{}) {
        zelvar::install_device_manager();
        // The program's wallet registries: a "trezor" object is built by the loaded plug-in.
        zelvar::install_wallet_registries();
        json options = {{"zelvar_path", (tmp_.path() / "data").string()}};
        config = SimpleConfig::create(options, {}, [] { return std::optional<fs::path>(); });
        tz::TrezorLibrary::Options lib;
        lib.webusb = false;
        lib.udp_ports.clear();
        lib.reply_timeout = std::chrono::seconds(5);
        if (device) {
            fake = std::make_unique<FakeTrezor>(*device);
            lib.udp_ports.push_back(fake->serve_udp());
        }
        auto library = std::make_shared<tz::TrezorLibrary>(lib);
        zelvar::InternalPluginTable table{
            {"trezor",
             {{"available_for", {"cmdline"}},
              {"registers_keystore", {"hardware", "trezor", "Trezor wallet"}}},
             {{"cmdline", [library](const std::shared_ptr<Plugins>& parent,
                                    const std::shared_ptr<SimpleConfig>& c, const std::string& n) {
                   return std::make_shared<TestTrezorPlugin>(parent, c, n, library);
               }}}}};
        manager = Plugins::create(config, "cmdline", std::move(table));
        plugin = std::dynamic_pointer_cast<TestTrezorPlugin>(
            manager->get_internal_plugin("trezor", true));
    }
    ~TrezorRig() {
        manager->stop();
        manager->join();
    }

    zelvar::DeviceMgr& devices() { return *manager->device_manager(); }
    // The device's id, once the manager opened its client.
    std::string device_id() {
        auto infos = devices().unpaired_device_infos(plugin->handler, *plugin);
        return infos.empty() ? "" : infos.at(0).device.id_;
    }
    std::shared_ptr<tz::TrezorKeyStore> keystore(const std::string& xpub) {
        auto ks = std::make_shared<tz::TrezorKeyStore>(json{{"type", "hardware"},
                                                            {"hw_type", "trezor"},
                                                            {"xpub", xpub},
                                                            {"derivation", DERIVATION},
                                                            {"label", "fake device"}});
        ks->announce();
        return ks;
    }
    std::string device_xpub(const std::string& path = DERIVATION) {
        auto client =
            std::dynamic_pointer_cast<tz::TrezorClientBase>(devices().client_lookup(device_id()));
        return client->get_xpub(path, "standard");
    }

    std::unique_ptr<FakeTrezor> fake;
    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<Plugins> manager;
    std::shared_ptr<TestTrezorPlugin> plugin;

  private:
    zelvar::test::TempDir tmp_;
};

TEST(TrezorPlugin, FindsTheDeviceAndBuildsItsKeyStores) {
    TrezorRig rig;
    ASSERT_TRUE(rig.plugin);
    EXPECT_TRUE(rig.plugin->libraries_available());
    EXPECT_EQ(rig.plugin->get_coin_name(), "Bcash");
    const auto found = rig.plugin->enumerate();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id_, found[0].path);
    EXPECT_EQ(found[0].interface_number, -1);
    EXPECT_EQ(found[0].product_key, zelvar::ProductKey(std::string("Trezor")));
    EXPECT_EQ(rig.device_id(), found[0].path);
    // A stored "trezor" object becomes this plug-in's key store, with its handler.
    auto ks = zelvar::keystore::hardware_keystore(json{{"type", "hardware"},
                                                       {"hw_type", "trezor"},
                                                       {"xpub", rig.device_xpub()},
                                                       {"derivation", DERIVATION},
                                                       {"label", nullptr}});
    ASSERT_TRUE(std::dynamic_pointer_cast<tz::TrezorKeyStore>(ks));
    EXPECT_EQ(ks->handler, rig.plugin->handler);
    EXPECT_EQ(ks->plugin.lock(), rig.plugin);
    EXPECT_EQ(ks->dump()["hw_type"], "trezor");
    EXPECT_EQ(error_of([&] { ks->decrypt_message(std::pair<uint32_t, uint32_t>(0, 0), "x", {}); }),
              "Encryption and decryption are not implemented by Trezor");
}

// Disabled and enabled again, the plug-in is a new object that registers its enumeration again;
// opening the device's wallets loads it no further. Each device is still listed once, so the
// user is never asked to choose between a device and itself.
TEST(TrezorPlugin, LoadedAgainItListsEachDeviceOnce) {
    TrezorRig rig;
    ASSERT_EQ(rig.devices().scan_devices().size(), 1u);
    rig.manager->disable_internal_plugin("trezor");
    auto again =
        std::dynamic_pointer_cast<TestTrezorPlugin>(rig.manager->enable_internal_plugin("trezor"));
    ASSERT_TRUE(again);
    ASSERT_NE(again, rig.plugin);
    const json stored{{"type", "hardware"},
                      {"hw_type", "trezor"},
                      {"xpub", rig.device_xpub()},
                      {"derivation", DERIVATION},
                      {"label", nullptr}};
    for (int wallet = 0; wallet < 2; ++wallet)
        EXPECT_EQ(zelvar::keystore::hardware_keystore(stored)->plugin.lock(), again);
    EXPECT_EQ(rig.devices().scan_devices().size(), 1u);
    EXPECT_EQ(rig.devices().unpaired_device_infos(again->handler, *again).size(), 1u);
}

// A P2PKH spend of `n` coins of the device's receiving keys, each from its own previous
// transaction; change goes back to the device's change key.
struct Spend {
    zelvar::TransactionPtr tx;
    std::vector<std::string> prev_ids;
};

Spend spend(const std::string& xpub, int n, bool with_prev_tx = true) {
    Spend s;
    std::vector<TxInput> inputs;
    for (int i = 0; i < n; ++i) {
        const std::string x_pubkey = zelvar::get_xpubkey(xpub, 0, uint32_t(i));
        const std::string pubkey = zelvar::xpubkey_to_pubkey(x_pubkey);
        const Address own = Address::from_pubkey(std::string_view(pubkey));
        zelvar::test::TxBuilder prev;
        prev.add_p2pkh_input(std::string(63, 'c') + char('0' + i), 0,
                             zelvar::test::test_pubkey(uint32_t(50 + i)))
            .add_output(Address::from_pubkey(zelvar::test::test_pubkey(99)), 700)
            .add_output(own, 20000 + i);
        TxInput in;
        in.prevout_hash = prev.txid();
        in.prevout_n = 1;
        in.type = zelvar::TxInType::p2pkh;
        in.address = own;
        in.x_pubkeys = std::vector<std::string>{x_pubkey};
        in.pubkeys = std::vector<std::string>{pubkey};
        in.signatures = {""};
        in.num_sig = 1;
        in.value = 20000 + i;
        if (with_prev_tx)
            in.prev_tx = prev.build();
        inputs.push_back(in);
        s.prev_ids.push_back(prev.txid());
    }
    const std::string change_key = zelvar::get_pubkey_from_xpub(xpub, std::vector<uint32_t>{1, 0});
    const Address change = Address::from_pubkey(std::string_view(change_key));
    std::vector<TxOutput> outputs{
        {zelvar::TYPE_ADDRESS, Address::from_pubkey(zelvar::test::test_pubkey(7)), 15000},
        {zelvar::TYPE_ADDRESS, change, 4000}};
    s.tx = Transaction::from_io(inputs, outputs);
    s.tx->output_info = {
        {change.to_storage_string(),
         {{"index", {1, 0}}, {"xpubs", {xpub}}, {"m", nullptr}, {"script_type", "p2pkh"}}}};
    return s;
}

TEST(TrezorPlugin, SignsAStandardSpendWithEveryPreviousTransactionStreamed) {
    TrezorRig rig;
    const std::string xpub = rig.device_xpub();
    auto ks = rig.keystore(xpub);
    Spend s = spend(xpub, 3);
    ks->sign_transaction(*s.tx, std::nullopt);
    // update_signatures keeps a signature only when it verifies against the input's key.
    EXPECT_TRUE(s.tx->is_complete());
    const auto record = rig.fake->record();
    ASSERT_EQ(record.prev_txids.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(record.prev_txids[i], zelvar::bfh(s.prev_ids[i]));
    ASSERT_EQ(record.outputs.size(), 2u);
    EXPECT_EQ(record.outputs[1].address_n,
              (std::vector<uint32_t>{0x8000002c, 0x80000091, 0x80000000, 1, 0}));
    EXPECT_EQ(record.inputs.at(2).address_n,
              (std::vector<uint32_t>{0x8000002c, 0x80000091, 0x80000000, 0, 2}));
}

// A 2-of-3 wallet of the device and two watched cosigners spends a coin of one of its receiving
// addresses to a foreign address, with change to its own 1/0; the second cosigner's key store,
// with its private key, signs beside the wallet, before or after the device.
TEST(TrezorPlugin, SignsItsSlotOfAMultisigInput) {
    const zelvar::Password pw = std::string("cosigner");
    for (const bool cosigner_first : {true, false}) {
        SCOPED_TRACE(cosigner_first ? "a cosigner signed first" : "the device signs first");
        TrezorRig rig;
        const std::string xpub = rig.device_xpub();
        auto wallet = zelvar::test::FixtureDeterministicWallet::create(
            {rig.keystore(xpub), zelvar::test::fixture_bip32_keystore(2, std::nullopt, true),
             zelvar::test::fixture_bip32_keystore(3, std::nullopt, true)},
            2);
        auto cosigner = zelvar::test::fixture_bip32_keystore(2, pw);
        // The wallet names an input's keys in key-store order; the coin's address is one whose
        // script orders them otherwise, so that the device must be sent the script's order.
        uint32_t n = 0;
        for (;; ++n) {
            std::vector<std::string> keys =
                wallet->get_public_keys(wallet->get_receiving_addresses().at(n));
            if (!std::is_sorted(keys.begin(), keys.end()))
                break;
        }
        const Address coin_address = wallet->get_receiving_addresses().at(n);
        const Address change = wallet->get_change_addresses().at(0);
        zelvar::test::TxBuilder funding;
        funding.add_p2pkh_input(std::string(64, 'e'), 0, zelvar::test::test_pubkey(60))
            .add_output(Address::from_pubkey(zelvar::test::test_pubkey(61)), 1000)
            .add_output(coin_address, 50000);
        const zelvar::TransactionPtr prev = funding.build();
        const std::string prev_id = *prev->txid();
        wallet->add_transaction(prev_id, prev);
        wallet->receive_history_callback(coin_address, {{prev_id, 100}}, {});
        auto tx = Transaction::from_io(
            {wallet->add_input_info(
                zelvar::Coin{coin_address, 50000, prev_id, 1, 100, false, false, std::nullopt})},
            {TxOutput{zelvar::TYPE_ADDRESS, Address::from_pubkey(zelvar::test::test_pubkey(7)),
                      30000},
             TxOutput{zelvar::TYPE_ADDRESS, change, 19000}});

        // The script's keys in script order, and the signature in the slot of `pubkey`.
        auto script_keys = [&] {
            TxInput in = tx->inputs().at(0);
            return Transaction::get_sorted_pubkeys(in).first;
        };
        auto slot_of = [&](const std::string& pubkey) {
            const std::vector<std::string> keys = script_keys();
            const auto it = std::find(keys.begin(), keys.end(), pubkey);
            return it == keys.end() ? std::string("no slot")
                                    : tx->inputs().at(0).signatures.at(size_t(it - keys.begin()));
        };
        const std::vector<uint32_t> at{0, n};
        const std::string device_key = zelvar::get_pubkey_from_xpub(xpub, at);
        const std::string cosigner_key = zelvar::get_pubkey_from_xpub(cosigner->xpub, at);

        if (cosigner_first) {
            cosigner->sign_transaction(*tx, pw);
            ASSERT_NE(slot_of(cosigner_key), "");
        }
        const std::string cosigner_sig = slot_of(cosigner_key);
        wallet->sign_transaction(*tx, std::nullopt);
        // update_signatures keeps the device's signature only in a slot whose key it verifies
        // against.
        EXPECT_NE(slot_of(device_key), "");
        if (!cosigner_first)
            cosigner->sign_transaction(*tx, pw);
        EXPECT_EQ(zelvar::test::signature_faults(*tx), "");

        // The device was shown the script's keys in script order and the signature present,
        // without its hash type; the change went by its path.
        const auto record = rig.fake->record();
        ASSERT_EQ(record.inputs.size(), 1u);
        const auto& seen = record.inputs[0];
        EXPECT_EQ(seen.address_n,
                  (std::vector<uint32_t>{0x8000002c, 0x80000091, 0x80000000, 0, n}));
        EXPECT_EQ(seen.multisig_m, 2u);
        std::vector<bytes> keys, signatures;
        for (const std::string& key : script_keys()) {
            keys.push_back(zelvar::bfh(key));
            bytes sig = key == cosigner_key ? zelvar::bfh(cosigner_sig) : bytes();
            if (!sig.empty())
                sig.pop_back();
            signatures.push_back(sig);
        }
        EXPECT_EQ(seen.multisig_pubkeys, keys);
        EXPECT_EQ(seen.multisig_signatures, signatures);
        ASSERT_EQ(record.outputs.size(), 2u);
        EXPECT_EQ(record.outputs[1].address_n,
                  (std::vector<uint32_t>{0x8000002c, 0x80000091, 0x80000000, 1, 0}));
    }
}

// A device whose signature does not verify has not signed: an error, not a quiet half-signed
// transaction.
TEST(TrezorPlugin, ASignatureThatDoesNotVerifyIsAnError) {
    TrezorRig rig;
    const std::string xpub = rig.device_xpub();
    auto ks = rig.keystore(xpub);
    Spend s = spend(xpub, 2);
    rig.fake->set_fault({zelvar::test::FakeTrezorFault::ForeignSignature});
    EXPECT_EQ(error_of([&] { ks->sign_transaction(*s.tx, std::nullopt); }),
              "the device's signature for input 0 does not verify");
    EXPECT_FALSE(s.tx->is_complete());
}

TEST(TrezorPlugin, OfflineSigningFailsBeforeAnyDeviceTraffic) {
    TrezorRig rig;
    const std::string xpub = rig.device_xpub();
    auto ks = rig.keystore(xpub);
    Spend s = spend(xpub, 2, /*with_prev_tx=*/false);
    const size_t before = rig.fake->record().message_ids.size();
    EXPECT_EQ(error_of([&] { ks->sign_transaction(*s.tx, std::nullopt); }),
              "Offline signing with Trezor is not supported.");
    EXPECT_EQ(rig.fake->record().message_ids.size(), before);
    EXPECT_FALSE(s.tx->is_complete());
}

TEST(TrezorPlugin, SignsAMessageWithTheKeyAtItsPath) {
    TrezorRig rig;
    const std::string xpub = rig.device_xpub();
    auto ks = rig.keystore(xpub);
    const std::string text = "a message to sign";
    const bytes message(text.begin(), text.end());
    const bytes sig = ks->sign_message(std::pair<uint32_t, uint32_t>(0, 5), message, {});
    const Address at_path = Address::from_pubkey(
        std::string_view(zelvar::get_pubkey_from_xpub(xpub, std::vector<uint32_t>{0, 5})));
    const Address elsewhere = Address::from_pubkey(
        std::string_view(zelvar::get_pubkey_from_xpub(xpub, std::vector<uint32_t>{0, 4})));
    EXPECT_TRUE(zelvar::verify_message(at_path, sig, message));
    EXPECT_FALSE(zelvar::verify_message(elsewhere, sig, message));
}

// A stored device wallet opens with the plug-in's key store, and its address at (0, 5) is the one
// the device shows for the key store's path.
TEST(TrezorPlugin, AWalletOpensWithTheDevicesKeyStoreAndShowsItsAddress) {
    TrezorRig rig;
    const std::string xpub = rig.device_xpub();
    auto storage = std::make_shared<zelvar::WalletStorage>(fs::path("device_wallet"), false, true);
    storage->put("wallet_type", "standard");
    storage->put("keystore", json{{"type", "hardware"},
                                  {"hw_type", "trezor"},
                                  {"xpub", xpub},
                                  {"derivation", DERIVATION},
                                  {"label", "fake device"}});
    std::shared_ptr<zelvar::Abstract_Wallet> wallet = zelvar::Wallet(storage);
    auto* ks = dynamic_cast<tz::TrezorKeyStore*>(wallet->get_keystore());
    ASSERT_TRUE(ks);
    EXPECT_EQ(ks->handler, rig.plugin->handler);
    wallet->synchronize();
    const std::vector<Address> receiving = wallet->get_receiving_addresses();
    ASSERT_GT(receiving.size(), 5u);
    const std::string shown = rig.plugin->show_address(*wallet, receiving[5]);
    EXPECT_EQ(Address::from_string(shown), receiving[5]) << shown;
}

TEST(TrezorPlugin, SetUpRefusesMissingAndOutdatedDevicesAndInitialisesAWipedOne) {
    NoPages pages;
    {
        TrezorRig rig(std::nullopt);
        zelvar::BaseWizard wizard(rig.config, nullptr, pages);
        zelvar::DeviceInfo info;
        info.device.id_ = "udp:127.0.0.1:1";
        EXPECT_EQ(error_of([&] { rig.plugin->setup_device(info, wizard); }),
                  "Failed to create a client for this device.\nMake sure it is in the correct "
                  "state.");
    }
    {
        FakeTrezorConfig old;
        old.firmware = {1, 5, 1};
        TrezorRig rig(old);
        zelvar::BaseWizard wizard(rig.config, nullptr, pages);
        zelvar::DeviceInfo info;
        info.device.id_ = rig.device_id();
        EXPECT_EQ(error_of([&] { rig.plugin->setup_device(info, wizard); }),
                  "Outdated Trezor firmware for device labelled fake device. Please download the "
                  "updated firmware from https://trezor.io/");
    }
    {
        FakeTrezorConfig wiped;
        wiped.initialized = false;
        TrezorRig rig(wiped);
        rig.plugin->settings.item = 1;
        rig.plugin->settings.label = "new one";
        zelvar::BaseWizard wizard(rig.config, nullptr, pages);
        zelvar::DeviceInfo info;
        info.device.id_ = rig.device_id();
        rig.plugin->setup_device(info, wizard);
        ASSERT_EQ(rig.plugin->asked_settings.size(), 1u);
        EXPECT_EQ(rig.plugin->asked_settings[0], std::pair(tz::TIM_NEW, std::string("1")));
        {
            zelvar::MutexLock g(rig.plugin->handler->mutex);
            ASSERT_EQ(rig.plugin->handler->choices_asked.size(), 1u);
            EXPECT_EQ(rig.plugin->handler->choices_asked[0].substr(0, 45),
                      "Choose how you want to initialize your Trezor");
        }
        // The loop list is gone once the step ends.
        EXPECT_TRUE(rig.plugin->handler->loops.empty());
        EXPECT_FALSE(rig.fake->record().entropy.empty());
    }
}

// Recovering a device through the plug-in, and the ways a set-up ends without a wallet: a word
// left empty, a device failure (its text shown), a cancel on the device. The first model takes
// the words from the computer in a scrambled order and is warned about the 24 words; every
// later model, whatever it calls itself, takes them on the device and is not.
TEST(TrezorPlugin, InitialisationByRecoveryAndItsEndings) {
    const std::string warning =
        "You will be asked to enter 24 words regardless of your seed's actual length.  If you "
        "enter a word incorrectly or misspell it, you cannot change it or go back - you will need "
        "to start again from the beginning.\n\nSo please enter the words carefully!";
    struct Case {
        const char* name;
        std::string model;
        int method;
        std::string word;
        zelvar::test::FakeTrezorFault fault;
        bool press_cancel;
        std::string asked_model;
        std::vector<std::string> errors; // shown to the user
        bool initialised;
    };
    using Fault = zelvar::test::FakeTrezorFault;
    const std::vector<Case> cases = {
        {"model 1", "1", tz::TIM_RECOVER, "abandon", {}, false, "1", {warning}, true},
        {"model T", "T", tz::TIM_RECOVER, "abandon", {}, false, "T", {}, true},
        {"a later model", "Safe 3", tz::TIM_RECOVER, "abandon", {}, false, "T", {}, true},
        {"a model of one letter", "R", tz::TIM_RECOVER, "abandon", {}, false, "T", {}, true},
        {"a word left empty", "1", tz::TIM_RECOVER, "", {}, false, "1", {warning}, false},
        {"a device failure",
         "1",
         tz::TIM_RECOVER,
         "abandon",
         {Fault::Failure, 99, "Recovery refused by the fixture"},
         false,
         "1",
         {warning, "Recovery refused by the fixture"},
         false},
        {"a cancel on the device",
         "1",
         tz::TIM_NEW,
         "abandon",
         {Fault::HoldAfterButton},
         true,
         "1",
         {},
         false},
    };
    NoPages pages;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTrezorConfig wiped;
        wiped.initialized = false;
        wiped.model = c.model;
        if (c.model != "1")
            wiped.firmware = {2, 6, 0}; // current for the later models
        TrezorRig rig(wiped);
        rig.plugin->handler->choice = c.method == tz::TIM_NEW ? 0 : 1;
        rig.plugin->handler->word = c.word;
        rig.plugin->handler->press_cancel = c.press_cancel;
        rig.plugin->handler->before_cancel = [&rig] {
            // The device holds once it has the acknowledgement of its button request.
            zelvar::test::wait_until([&] {
                const auto ids = rig.fake->record().message_ids;
                return !ids.empty() && ids.back() == kButtonAck;
            });
        };
        rig.plugin->settings.item = 2;
        rig.plugin->settings.recovery_type = hw::RecoveryDeviceType::ScrambledWords;
        zelvar::BaseWizard wizard(rig.config, nullptr, pages);
        zelvar::DeviceInfo info;
        info.device.id_ = rig.device_id();
        if (c.fault.kind != Fault::None)
            rig.fake->set_fault(c.fault);
        bool cancelled = false;
        try {
            rig.plugin->setup_device(info, wizard);
        } catch (const zelvar::UserCancelled&) {
            cancelled = true;
        }
        EXPECT_EQ(cancelled, !c.initialised);
        ASSERT_EQ(rig.plugin->asked_settings.size(), 1u);
        EXPECT_EQ(rig.plugin->asked_settings[0], std::pair(c.method, c.asked_model));
        {
            zelvar::MutexLock g(rig.plugin->handler->mutex);
            EXPECT_EQ(rig.plugin->handler->errors, c.errors);
        }
        EXPECT_TRUE(rig.plugin->handler->loops.empty());
        const zelvar::test::FakeTrezorRecord record = rig.fake->record();
        if (c.initialised) {
            EXPECT_EQ(record.words, std::vector<std::string>(24, "abandon"));
        } else if (c.method == tz::TIM_RECOVER && c.word.empty()) {
            EXPECT_TRUE(record.words.empty());
        }
    }
}

// The user is asked to plug a device in while the worker is inside get_client; a device scan on
// another thread meanwhile must not wait for that worker.
TEST(TrezorPlugin, APromptInsideGetClientHoldsNoManagerLock) {
    TrezorRig rig(std::nullopt);
    auto ks = rig.keystore(
        "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZeNK1VTsfTFUHCdrfp1bgwQ9"
        "xv5ski8PX9rL2dZXvgGDnw");
    std::promise<void> asked, scanned;
    std::shared_future<void> scanned_future = scanned.get_future().share();
    std::atomic<bool> scan_seen{false};
    rig.plugin->handler->on_question = [&] {
        asked.set_value();
        scan_seen = scanned_future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    };
    auto worker = std::async(std::launch::async, [&] {
        try {
            ks->get_client();
        } catch (const zelvar::UserCancelled&) {
            return std::string("cancelled");
        }
        return std::string("no cancel");
    });
    asked.get_future().wait();
    rig.devices().scan_devices();
    scanned.set_value();
    EXPECT_EQ(worker.get(), "cancelled");
    EXPECT_TRUE(scan_seen);
}

} // namespace
