#include "zelvar_plugins/internal_plugins.h"

namespace zelvar::plugins {

InternalPluginTable internal_plugins() {
    // Entries are added here, one per plug-in, as the plug-ins are written. An entry whose
    // interface half lives in the desktop module gets its "qt" factory from that module. The
    // texts are translated by the manager.
    InternalPluginTable table;
    // It picks the multisig windows itself, so it asks for no wallet type.
    table.push_back(
        {"cosigner_pool",
         {{"fullname", "Cosigner Pool"},
          {"description",
           {"Passes partially signed transactions between the cosigners of a multisig wallet.",
            "Each transaction is encrypted to the cosigner it is meant for and left on a relay "
            "server until that cosigner's wallet collects it."}},
          {"description_delimiter", "\n"},
          {"available_for", {"qt"}}},
         {}});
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
