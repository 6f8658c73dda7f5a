#pragma once
// The base of the hardware-wallet plug-ins: what the device manager, the hardware key stores
// and the wallet-creation wizard rely on, and the prompt handler through which a device client
// asks the user for confirmations, PINs, passphrases and recovery words. Each interface (the
// desktop one, the command line) supplies its own handler.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/plugins.h"
#include "zelvar/wallet/device_mgr.h"
#include "zelvar_plugins/hw_wallet/device_library.h"

namespace zelvar::plugins::hw_wallet {

// An error to show to the user as it is (a device's firmware that is too old, for example).
class UserFacingException : public Error {
  public:
    using Error::Error;
};

// The window or wizard a handler serves. The device manager saves a key store whose label it
// changed through it.
class HandlerParent {
  public:
    virtual ~HandlerParent() = default;
    // The save_keystore of the window's wallet; nothing when the window has no wallet yet.
    virtual void save_keystore() = 0;
};

// An event loop of the wizard that a device operation may end early.
class WizardLoop {
  public:
    virtual ~WizardLoop() = default;
    virtual bool is_running() const = 0;
    virtual void exit(int code) = 0;
};

// The interface's bridge to the user for device operations. Prompts may be called from worker
// threads; each interface's handler takes them to its own thread. The device manager's prompts
// (update_status, yes_no_question, query_choice) come from DeviceHandler.
class HwPromptHandler : public DeviceHandler {
  public:
    // Shows `text` until finished(); `on_cancel` (when given) is offered as a cancel action.
    virtual void show_message(const std::string& text, std::function<void()> on_cancel = {}) = 0;
    virtual void show_error(const std::string& text) = 0;
    // Ends what show_message started.
    virtual void finished() = 0;
    // The PIN as matrix positions; empty when the user cancelled.
    virtual std::string get_pin(const std::string& text) = 0;
    // The passphrase, the on-device marker, or absent when the user cancelled.
    virtual std::optional<PassphraseAnswer> get_passphrase(const std::string& text,
                                                           bool creating) = 0;
    // A recovery word; empty when the user cancelled.
    virtual std::string get_word(const std::string& text) = 0;
    // A character of the 6- or 9-position matrix; 'x' cancels.
    virtual char get_matrix(int positions) = 0;
    // Through the window's wallet, when there is a window.
    void save_keystore() override {
        if (win)
            win->save_keystore();
    }

    // Set on the interface's thread before device work starts.
    HandlerParent* win = nullptr; // not owned; the window outlives its handlers
    bool passphrase_on_device = false;
    std::vector<std::shared_ptr<WizardLoop>> loops; // the wizard's loop while it initialises
};

// What the user chose for a new or recovered device.
struct TrezorInitSettings {
    int item = 0; // 0, 1 or 2: the seed length choice
    std::string label;
    bool pin_protection = false;
    bool passphrase_protection = false;
    std::optional<RecoveryDeviceType> recovery_type;
};

class HW_PluginBase : public BasePlugin, public DevicePlugin {
  public:
    // `device` is the display name of the device kind ("Trezor"); `keystore_type` is the
    // hw_type of the key stores this plug-in serves ("trezor").
    HW_PluginBase(const std::shared_ptr<Plugins>& parent, std::shared_ptr<SimpleConfig> config,
                  std::string name, std::string device, std::string keystore_type);

    const std::string device;
    const std::string keystore_type;

    // The manager's device manager; null while there is none.
    std::shared_ptr<DeviceMgr> device_manager() const;

    // DevicePlugin; each device plug-in gives DEVICE_IDS and create_client.
    std::string plugin_name() const override { return name; }
    std::string device_name() const override { return device; }

    // A hardware plug-in is usable whenever it is available: nothing offers the user a switch
    // for it, so requiring its enabling key would leave device wallets without a plug-in.
    bool is_enabled() const override;

    // A handler for the window or wizard (each interface's half supplies it).
    virtual std::shared_ptr<HwPromptHandler> create_handler(HandlerParent& parent) = 0;
    // Asks the user how to set up a new device. `method` is the initialisation method (new
    // seed or recovery), `model` the device model.
    virtual TrezorInitSettings request_trezor_init_settings(HandlerParent& wizard, int method,
                                                            const std::string& model) = 0;

    // Implementation of the hook init_keystore: a key store of this plug-in's kind gets this
    // plug-in and the current interface's handler.
    void init_keystore(HardwareKeyStoreLink& keystore);

  protected:
    // The handler for key stores announced now; absent in the base, which knows no window.
    virtual std::shared_ptr<HwPromptHandler> keystore_handler() { return nullptr; }
};

} // namespace zelvar::plugins::hw_wallet
