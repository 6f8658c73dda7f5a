/*
 * Ties a hardware-wallet plug-in to the plug-in manager and to its key stores: the constructor
 * registers the init_keystore hook, and each announced key store of the matching kind is then
 * given the plug-in and a prompt handler.
 */
#include "zelvar_plugins/hw_wallet/plugin.h"

namespace zelvar::plugins::hw_wallet {

HW_PluginBase::HW_PluginBase(const std::shared_ptr<Plugins>& parent,
                             std::shared_ptr<SimpleConfig> config, std::string name,
                             std::string device_, std::string keystore_type_)
    : BasePlugin(parent, std::move(config), std::move(name)), device(std::move(device_)),
      keystore_type(std::move(keystore_type_)) {
    add_hook(hooks::init_keystore, &HW_PluginBase::init_keystore);
}

std::shared_ptr<DeviceMgr> HW_PluginBase::device_manager() const {
    const std::shared_ptr<Plugins> manager = parent();
    // The parent may be gone, so callers must expect null.
    return manager ? manager->device_manager() : nullptr;
}

bool HW_PluginBase::is_enabled() const { return is_available(); }

void HW_PluginBase::init_keystore(HardwareKeyStoreLink& keystore) {
    if (keystore.hw_type() != keystore_type)
        return;
    keystore.set_plugin(shared_from_this());
    // Null unless a subclass overrides keystore_handler.
    keystore.set_handler(keystore_handler());
}

} // namespace zelvar::plugins::hw_wallet
