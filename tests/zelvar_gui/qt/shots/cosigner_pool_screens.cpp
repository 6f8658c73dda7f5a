// The cosigner pool's screens: a 2-of-3 wallet's transaction dialog, signed once by the wallet,
// with "Send to cosigner" as its first button; the notices of a send that reached the relay and
// of one that did not; and what a window asks or says when a message arrives for it, by the
// wallet it serves. The plug-in runs as in the program: its boxes are taken from the prompt
// seam as it asks them, and shown on their own. The relay is a closed local port (the window's
// listener only logs that it cannot reach it), or an accepting stand-in for a send that works.

#include <filesystem>
#include <memory>
#include <optional>

#include <QMessageBox>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fixtures/cosigner_pool_fixture.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/fixtures/window_fixture.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/base/base64.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/core/tx_exchange.h"
#include "zelvar_gui/qt/dialogs/transaction_dialog.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/password_dialog.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/window/main_window.h"
#include "zelvar_plugins/cosigner_pool/keys.h"
#include "zelvar_plugins/cosigner_pool/qt/plugin_qt.h"
#include "zelvar_plugins/internal_plugins.h"

namespace zelvar::qt::shots {
namespace {

using plugins::cosigner_pool::CosignerPoolPlugin;

// Who holds the wallet's own key: the wallet file (with a password or not), or a device.
enum class Holder { file, file_with_password, device };

// Answers each box with `answer` and keeps the one numbered `keep` (from 0), or the password
// prompt's message; gives no password.
class KeepingPrompts : public Prompts {
  public:
    KeepingPrompts(size_t keep, int answer) : keep_(keep), answer_(answer) {}
    MsgBoxResult message_box(const MsgBoxSpec& spec) override {
        if (seen_++ == keep_)
            kept = spec;
        return {answer_, std::nullopt};
    }
    std::optional<QString> password(QWidget*, const QString& msg) override {
        password_message = msg;
        return std::nullopt;
    }
    std::optional<MsgBoxSpec> kept;
    std::optional<QString> password_message;

  private:
    size_t keep_;
    int answer_;
    size_t seen_ = 0;
};

// Takes every message: a relay that works.
class AcceptingRelay : public plugins::cosigner_pool::RelayClient {
  public:
    void put(const std::string&, const std::string&) override {}
    std::optional<std::string> get(const std::string&) override { return std::nullopt; }
    void del(const std::string&) override {}
};

QWidget* box_alone(MsgBoxSpec spec) {
    spec.parent = nullptr;
    QMessageBoxMixin* box = make_msg_box(spec).box;
    box->setWindowModality(Qt::NonModal);
    return box;
}

// Kept for the program's run, like the other window screens.
struct CosignerShots {
    zelvar::test::TempDir dir;
    std::shared_ptr<SimpleConfig> config =
        SimpleConfig::create({{"zelvar_path", (dir.path() / "data").string()}});
    std::shared_ptr<test::FakeNetworkView> network = std::make_shared<test::FakeNetworkView>();
    std::shared_ptr<Plugins> manager;
    std::unique_ptr<test::WindowHarness> harness;
    // The three cosigners' keys; the first is the windows' own.
    std::vector<std::pair<std::string, std::string>> keys;
    MavrinWindow* window = nullptr;

    CosignerShots() {
        test::register_test_device_keystore();
        config->set_key("use_cosigner_pool", true, false);
        config->set_key("cosigner_pool_url", "http://127.0.0.1:9/", false);
        manager = Plugins::create(config, "qt", test::cosigner_pool_table());
        MavrinWindow::Services services;
        services.network = network;
        MavrinGuiOptions options;
        options.quit = [] {};
        harness =
            std::make_unique<test::WindowHarness>(config, services, manager, std::move(options));
        for (uint8_t n = 1; n <= 3; ++n) {
            const bytes seed(16, n);
            keys.push_back(bip32_root(byte_span(seed), "standard"));
        }
        window = open("shared", Holder::file);
    }

    // A hidden window of a 2-of-3 wallet whose first key is held as `holder` says.
    MavrinWindow* open(const std::string& name, Holder holder) {
        const auto path = standardize_path(dir.path() / "data" / "wallets" / name);
        auto storage = std::make_shared<WalletStorage>(path, false, true);
        storage->put("wallet_type", "2of3");
        for (size_t n = 0; n < keys.size(); ++n) {
            json store = keystore::from_master_key(n == 0 ? keys[n].first : keys[n].second)->dump();
            if (n == 0 && holder == Holder::device)
                store = {{"type", "hardware"},
                         {"hw_type", "testdevice"},
                         {"xpub", keys[n].second},
                         {"derivation", "m/44'/145'/0'"},
                         {"label", "device"}};
            storage->put("x" + std::to_string(n + 1) + "/", store);
        }
        auto wallet = harness->daemon().add_wallet(zelvar::Wallet(storage));
        wallet->synchronize();
        if (holder == Holder::file_with_password)
            wallet->update_password(std::nullopt, std::string("secret"));
        MavrinWindow* w = harness->open_path(path);
        w->hide();
        return w;
    }

    std::shared_ptr<CosignerPoolPlugin> plugin() const {
        return std::dynamic_pointer_cast<CosignerPoolPlugin>(
            manager->get_internal_plugin("cosigner_pool"));
    }

    std::shared_ptr<Transaction> share() {
        auto wallet = window->wallet();
        const Coin coin{wallet->get_receiving_addresses().at(0),
                        150000,
                        std::string(64, 'c'),
                        0,
                        700,
                        false,
                        false,
                        std::nullopt};
        auto tx = Transaction::from_io({wallet->add_input_info(coin)},
                                       {{TYPE_ADDRESS, zelvar::test::foreign_address(3), 140000}});
        wallet->sign_transaction(*tx, std::nullopt);
        return tx;
    }

    QWidget* dialog() {
        // The input's value is known: nothing is downloaded.
        return new TxDialog(*share(), window, "Shared expenses");
    }

    // The first notice of a press of "Send to cosigner", the relay working or not.
    QWidget* send_notice(bool relay_works) {
        auto* d = new TxDialog(*share(), window, "Shared expenses");
        auto* state = plugin()->state_of(window);
        const auto closed = state->server;
        if (relay_works)
            state->server = std::make_shared<AcceptingRelay>();
        auto* prompts = new KeepingPrompts(0, QMessageBox::Ok);
        {
            ScopedPrompts scope{std::unique_ptr<Prompts>(prompts)};
            plugin()->do_send(*d);
            state->server = closed;
            d->deleteLater();
            return box_alone(*prompts->kept);
        }
    }

    // What a window asks or says at the arrival of the share for its own key: box `keep`
    // (answering every box with `answer`), or the password prompt. A message changed on the
    // relay has one of its bytes flipped.
    QWidget* arrival(Holder holder, size_t keep, int answer, bool changed = false) {
        static int opened = 0;
        MavrinWindow* w =
            holder == Holder::file ? window : open("arrival" + std::to_string(opened++), holder);
        const bytes pubkey = deserialize_xpub(keys[0].second).key;
        std::string message =
            plugins::cosigner_pool::encrypt_transaction(tx_exchange_hex(*share()), pubkey);
        if (changed) {
            bytes sealed = base64_decode(message);
            sealed[sealed.size() / 2] ^= 0x01;
            message = base64_encode(byte_span(sealed));
        }
        auto* prompts = new KeepingPrompts(keep, answer);
        ScopedPrompts scope{std::unique_ptr<Prompts>(prompts)};
        plugin()->on_receive(*w, plugins::cosigner_pool::key_hash(keys[0].second), message);
        if (prompts->password_message) {
            auto* d = new PasswordDialog(nullptr, *prompts->password_message);
            d->setWindowModality(Qt::NonModal);
            return d;
        }
        return box_alone(*prompts->kept);
    }
};

CosignerShots& cosigner_shots() {
    static CosignerShots s;
    return s;
}

} // namespace

std::vector<Screen> cosigner_pool_screens() {
    return {
        {"cosigner-pool-send", "multisig transaction dialog: signed 1 of 2, Send to cosigner",
         [] { return cosigner_shots().dialog(); }},
        {"cosigner-pool-sent", "Send to cosigner: the share reached the relay",
         [] { return cosigner_shots().send_notice(true); }},
        {"cosigner-pool-send-failed", "Send to cosigner: the relay did not take the share",
         [] { return cosigner_shots().send_notice(false); }},
        {"cosigner-pool-open-question", "A share arrived for a wallet without a password",
         [] { return cosigner_shots().arrival(Holder::file, 0, QMessageBox::No); }},
        {"cosigner-pool-password", "A share arrived for a wallet with a password",
         [] { return cosigner_shots().arrival(Holder::file_with_password, 0, QMessageBox::Ok); }},
        {"cosigner-pool-device-warning", "A share arrived for a wallet whose key is on a device",
         [] { return cosigner_shots().arrival(Holder::device, 0, QMessageBox::Ok); }},
        {"cosigner-pool-undecryptable", "A share changed on the relay, opened",
         [] { return cosigner_shots().arrival(Holder::file, 1, QMessageBox::Yes, true); }},
    };
}

} // namespace zelvar::qt::shots
