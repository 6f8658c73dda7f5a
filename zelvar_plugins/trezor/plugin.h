#pragma once
// The Trezor plug-in: it finds devices for the device manager, opens their clients, sets up a
// device while a wallet is created, and turns transactions into the device's signing messages.
// The interface halves supply the prompt handler and the wizard's dialogs (TrezorPlugin stays
// abstract).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/wallet/base_wizard.h"
#include "zelvar_plugins/hw_wallet/plugin.h"
#include "zelvar_plugins/trezor/clientbase.h"
#include "zelvar_plugins/trezor/keystore.h"
#include "zelvar_plugins/trezor/tx_convert.h"

namespace zelvar::plugins::trezor {

inline constexpr const char* TREZOR_PRODUCT_KEY = "Trezor";

// Settings naming the two pages the plug-in sends the user to.
inline constexpr const char* FIRMWARE_URL_KEY = "trezor_firmware_url";
inline constexpr const char* FIRMWARE_URL_DEFAULT = "https://trezor.io/";
inline constexpr const char* LIBRARY_URL_KEY = "trezor_library_url";
inline constexpr const char* LIBRARY_URL_DEFAULT = "https://zelvar.invalid/hardware-wallets";

// A wizard loop without an interface: exit() wakes wait(); the first code wins.
class BlockingWizardLoop : public hw::WizardLoop {
  public:
    bool is_running() const override EXCLUDES(mutex_);
    void exit(int code) override EXCLUDES(mutex_);
    int wait() EXCLUDES(mutex_);

  private:
    mutable Mutex mutex_;
    std::condition_variable cv_;
    std::optional<int> code_ GUARDED_BY(mutex_);
};

class TrezorPlugin : public hw::HW_PluginBase,
                     public TrezorClientPlugin,
                     public WizardDevicePlugin,
                     public HardwareKeyStoreProvider {
  public:
    // The library the devices are reached through; null: the built-in one over the system's
    // USB libraries.
    TrezorPlugin(const std::shared_ptr<Plugins>& parent, std::shared_ptr<SimpleConfig> config,
                 std::string name, std::shared_ptr<hw::DeviceLibrary> library = nullptr);

    static constexpr hw::FirmwareVersion MINIMUM_FIRMWARE{1, 5, 2};
    static constexpr size_t MAX_LABEL_LEN = 32;

    bool is_available() const override { return libraries_available_; }
    bool libraries_available() const override { return libraries_available_; }
    // Why the library is unusable; empty when it is usable or simply missing.
    const std::string& libraries_available_message() const { return libraries_message_; }
    std::string firmware_URL() const;
    std::string library_URL() const;

    std::vector<ProductKey> DEVICE_IDS() const override {
        return {ProductKey(std::string(TREZOR_PRODUCT_KEY))};
    }
    std::vector<Device> enumerate();
    std::shared_ptr<DeviceClient> create_client(const Device& device,
                                                std::shared_ptr<DeviceHandler> handler) override;
    // The key store's client, paired with the user's help when `force_pair`; marked used.
    std::shared_ptr<TrezorClientBase> get_client(TrezorKeyStore& keystore, bool force_pair = true);

    std::string get_coin_name() const override;
    hw::FirmwareVersion minimum_firmware() const override { return MINIMUM_FIRMWARE; }

    // The wizard's device steps.
    void setup_device(const DeviceInfo& info, BaseWizard& wizard) override;
    std::string get_xpub(const std::string& device_id, const std::string& derivation,
                         const std::string& xtype, BaseWizard& wizard) override;
    void initialize_device(const std::string& device_id, BaseWizard& wizard,
                           const std::shared_ptr<hw::HwPromptHandler>& handler);

    // `prev_txs`: previous id → raw hex; `xpub_paths`: this device's xpubs → derivation.
    void sign_transaction(TrezorKeyStore& keystore, Transaction& tx,
                          const std::map<std::string, std::string>& prev_txs,
                          const XpubPaths& xpub_paths);
    // Shows the wallet's address on the device; `keystore` defaults to the wallet's. The
    // address as the device gives it.
    std::string show_address(Abstract_Wallet& wallet, const Address& address,
                             TrezorKeyStore* keystore = nullptr);

    // The key store of a stored "trezor" object.
    std::shared_ptr<Hardware_KeyStore> make_keystore(const nlohmann::json& d) override;

  protected:
    // The handler the wizard's device work answers through (the interface half's).
    virtual std::shared_ptr<hw::HwPromptHandler> wizard_handler(BaseWizard& wizard) = 0;
    // Runs `fn` off the interface's thread while the interface stays responsive, and returns
    // (or rethrows) when it ends. Without an interface it runs `fn` here.
    virtual void run_device_step(BaseWizard& wizard, const std::function<void()>& fn);
    // Runs `work` on a worker until it (or a cancel on the device) ends the loop it is given,
    // which sits in `handler.loops` meanwhile; returns the loop's code after the worker ends.
    virtual int run_init_loop(BaseWizard& wizard, hw::HwPromptHandler& handler,
                              const std::function<void(hw::WizardLoop&)>& work);
    // Asks how to set up a device without a seed; absent when the user declines.
    virtual std::optional<int> choose_init_method(BaseWizard& wizard, hw::HwPromptHandler& handler);

  private:
    std::shared_ptr<hw::DeviceLibrary> library_;
    bool libraries_available_ = false;
    std::string libraries_message_;
};

} // namespace zelvar::plugins::trezor
