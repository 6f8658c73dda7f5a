#pragma once
// The desktop half of the cosigner pool: each open multisig window polls the relay for its own
// key hashes and opens what arrives in a transaction dialog; a multisig wallet's transaction
// dialog gets "Send to cosigner", which posts the transaction to each cosigner who can still
// sign. Everything here runs on the GUI thread except the listeners, which reach it only
// through each State's queued signal.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "zelvar/base/plugins.h"
#include "zelvar/base/util.h"
#include "zelvar_plugins/cosigner_pool/listener.h"
#include "zelvar_plugins/cosigner_pool/relay.h"

namespace zelvar {
class Abstract_Wallet;
class KeyStore;
class Transaction;
namespace qt {
class MavrinGui;
class MavrinWindow;
class TxDialog;
class WalletWindowBase;
} // namespace qt
} // namespace zelvar

namespace zelvar::plugins::cosigner_pool {

class CosignerPoolPlugin;

// One served window's relay, listener and keys.
class State : public QObject {
    Q_OBJECT
  public:
    struct Cosigner {
        std::string xpub;
        bytes pubkey; // 33 bytes, the key messages for this cosigner are encrypted to
        std::string key_hash;
    };

    State(const std::shared_ptr<CosignerPoolPlugin>& plugin, qt::MavrinWindow& window,
          std::shared_ptr<RelayClient> server);
    // Stops and joins the listener.
    ~State() override;

    std::shared_ptr<RelayClient> server;
    std::shared_ptr<Listener> listener;
    std::weak_ptr<CosignerPoolPlugin> plugin;
    QPointer<qt::MavrinWindow> window;
    // (key-store name, key hash) of the wallet's own key stores.
    std::vector<std::pair<std::string, std::string>> keys;
    // The other cosigners (watching-only key stores).
    std::vector<Cosigner> cosigner_list;

  signals:
    void cosigner_receive_signal(const QString& key_hash, const QString& message);
};

class CosignerPoolPlugin : public BasePlugin {
  public:
    CosignerPoolPlugin(const std::shared_ptr<Plugins>& parent, std::shared_ptr<SimpleConfig> config,
                       std::string name);
    ~CosignerPoolPlugin() override;

    bool is_available() const override { return true; }
    void on_close() override;

    // Hooks.
    void init_qt(qt::MavrinGui& gui);
    void on_new_window(qt::WalletWindowBase& window);
    void on_close_window(qt::WalletWindowBase& window);
    void transaction_dialog(qt::TxDialog& dialog);
    void transaction_dialog_update(qt::TxDialog& dialog);

    // The button's action.
    void do_send(qt::TxDialog& dialog);
    // A message the window's listener delivered.
    void on_receive(qt::MavrinWindow& window, const std::string& key_hash,
                    const std::string& message);

    // The running instance: the last one whose init_qt ran and that is not closed.
    static std::shared_ptr<CosignerPoolPlugin> instance();

    // The windows served now, and their states (tests look at them).
    std::vector<qt::MavrinWindow*> windows() const;
    State* state_of(qt::MavrinWindow* window) const;

    // How often the listeners poll; tests shorten it before windows attach.
    Listener::Options listener_options;

  private:
    void attach(qt::MavrinWindow& window);
    void detach(qt::MavrinWindow* window);
    void update_keys(State& state);
    // The served window of a wallet, and its state; null when none serves it.
    State* state_for_wallet(const Abstract_Wallet* wallet) const;
    // The buttons of the open dialogs of `wallet` (all wallets when null).
    void set_buttons_enabled(const Abstract_Wallet* wallet, bool enabled);

    bool initialized_ = false;
    bool warned_no_relay_ = false;
    std::map<qt::MavrinWindow*, std::unique_ptr<State>> states_;
    std::map<qt::MavrinWindow*, QMetaObject::Connection> destroyed_connections_;
};

// The "qt" factory of the entry "cosigner_pool".
std::shared_ptr<BasePlugin> make_cosigner_pool_qt(const std::shared_ptr<Plugins>& parent,
                                                  const std::shared_ptr<SimpleConfig>& config,
                                                  const std::string& name);

} // namespace zelvar::plugins::cosigner_pool
