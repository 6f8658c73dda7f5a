#pragma once
// What the cosigner pool's tests and screens share: the program's plug-in table with the
// desktop module's factories, windows over the settings' fake network, and a device key-store
// kind ("testdevice") that is never asked to sign or decrypt.

#include <memory>
#include <utility>

#include "tests/zelvar_gui/qt/fake_network_view.h"
#include "zelvar/base/plugins.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar_gui/qt/application.h"
#include "zelvar_gui/qt/main_window.h"
#include "zelvar_plugins/internal_plugins.h"
#include "zelvar_plugins/qt_plugin_factories.h"

namespace zelvar::qt::test {

inline InternalPluginTable cosigner_pool_table() {
    InternalPluginTable table = plugins::internal_plugins();
    plugins::add_qt_plugin_factories(table);
    return table;
}

// Wallet windows over `network`, which may be replaced between windows.
inline GuiParts fake_network_window_parts(const std::shared_ptr<FakeNetworkView>* network) {
    GuiParts parts;
    parts.make_wallet_window = [network](MavrinGui& g,
                                         std::shared_ptr<Abstract_Wallet> w) -> WalletWindowBase* {
        MavrinWindow::Services services;
        services.network = *network;
        return new MavrinWindow(g, std::move(w), std::move(services));
    };
    return parts;
}

class TestDeviceKeyStore : public Hardware_KeyStore {
  public:
    using Hardware_KeyStore::Hardware_KeyStore;
    std::string hw_type() const override { return "testdevice"; }
    bytes sign_message(const KeyDerivation&, byte_span, const Password&) override {
        throw Error("no device");
    }
    bytes decrypt_message(const KeyDerivation&, std::string_view, const Password&) override {
        throw Error("no device");
    }
    void sign_transaction(Transaction&, const Password&, bool) override {}
};

inline void register_test_device_keystore() {
    keystore::register_keystore(
        "testdevice", [](const json& d) { return std::make_shared<TestDeviceKeyStore>(d); });
}

} // namespace zelvar::qt::test
