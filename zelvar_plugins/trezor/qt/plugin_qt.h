#pragma once
// The Trezor plug-in's desktop half: handlers that carry the device's prompts to dialogs, the
// wizard's device steps run off the GUI thread, the initialisation settings dialog, and the
// window of each loaded wallet given to the handlers of its device key stores.

#include <memory>
#include <string>

#include "zelvar_plugins/hw_wallet/qt/handler_qt.h"
#include "zelvar_plugins/trezor/plugin.h"

namespace zelvar::qt {
class MavrinWindow;
}

namespace zelvar::plugins::hw_wallet::qt {

// The desktop part every hardware plug-in shares.
class HwPluginQtBase {
  public:
    explicit HwPluginQtBase(std::string keystore_type) : keystore_type_(std::move(keystore_type)) {}
    virtual ~HwPluginQtBase() = default;

    // The hook load_wallet: the handlers of the wallet's key stores of this kind show their
    // dialogs over the window and save through its wallet.
    void load_wallet(Abstract_Wallet& wallet, zelvar::qt::MavrinWindow& window);
    // The install wizard whose flow this is; null when none is open.
    static QWidget* wizard_widget(BaseWizard& wizard);

  private:
    const std::string keystore_type_;
};

} // namespace zelvar::plugins::hw_wallet::qt

namespace zelvar::plugins::trezor::qt {

class TrezorPluginQt : public TrezorPlugin, public hw_wallet::qt::HwPluginQtBase {
  public:
    TrezorPluginQt(const std::shared_ptr<Plugins>& parent, std::shared_ptr<SimpleConfig> config,
                   std::string name, std::shared_ptr<hw::DeviceLibrary> library = nullptr);

    std::shared_ptr<hw::HwPromptHandler> create_handler(hw::HandlerParent& parent) override;
    hw::TrezorInitSettings request_trezor_init_settings(hw::HandlerParent& wizard, int method,
                                                        const std::string& model) override;

  protected:
    std::shared_ptr<hw::HwPromptHandler> keystore_handler() override;
    std::shared_ptr<hw::HwPromptHandler> wizard_handler(BaseWizard& wizard) override;
    void run_device_step(BaseWizard& wizard, const std::function<void()>& fn) override;
    int run_init_loop(BaseWizard& wizard, hw::HwPromptHandler& handler,
                      const std::function<void(hw::WizardLoop&)>& work) override;
    std::optional<int> choose_init_method(BaseWizard& wizard,
                                          hw::HwPromptHandler& handler) override;

  private:
    void on_load_wallet(Abstract_Wallet& wallet, zelvar::qt::MavrinWindow& window);
};

// The factory of the "qt" entry.
std::shared_ptr<BasePlugin> make_trezor_plugin_qt(const std::shared_ptr<Plugins>& parent,
                                                  const std::shared_ptr<SimpleConfig>& config,
                                                  const std::string& name);

} // namespace zelvar::plugins::trezor::qt
