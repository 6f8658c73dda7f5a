#include "zelvar_plugins/internal_plugins.h"

namespace zelvar::plugins {

InternalPluginTable internal_plugins() {
    InternalPluginTable table;
    // Its desktop half is the only one: the desktop module adds the "qt" factory. Without the
    // desktop a device wallet fails to open as for any plug-in unavailable to the interface.
    table.push_back({"trezor",
                     {{"fullname", "Trezor Wallet"},
                      {"description", "Provides support for Trezor hardware wallet"},
                      {"available_for", json::array({"qt"})},
                      {"registers_keystore", json::array({"hardware", "trezor", "Trezor wallet"})}},
                     {}});
    return table;
}

} // namespace zelvar::plugins
