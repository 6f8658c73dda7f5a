#pragma once
// What the cosigner pool's tests and screen share: the program's plug-in table with the desktop
// module's factories, and windows over the settings' fake network.

#include <memory>
#include <utility>

#include "tests/zelvar_gui/qt/fake_network_view.h"
#include "zelvar/base/plugins.h"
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

} // namespace zelvar::qt::test
