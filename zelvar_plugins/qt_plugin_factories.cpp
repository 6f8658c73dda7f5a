#include "zelvar_plugins/qt_plugin_factories.h"

#include <algorithm>
#include <utility>

#include "zelvar_plugins/cosigner_pool/qt/plugin_qt.h"
#include "zelvar_plugins/trezor/qt/plugin_qt.h"

namespace zelvar::plugins {

bool add_plugin_factory(InternalPluginTable& table, const std::string& name,
                        const std::string& gui_name, PluginFactory factory) {
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const InternalPluginEntry& e) { return e.name == name; });
    if (it == table.end())
        return false;
    it->factories[gui_name] = std::move(factory);
    return true;
}

void add_qt_plugin_factories(InternalPluginTable& table) {
    // One line per plug-in with a desktop half.
    add_plugin_factory(table, "cosigner_pool", "qt", cosigner_pool::make_cosigner_pool_qt);
    add_plugin_factory(table, "trezor", "qt", &trezor::qt::make_trezor_plugin_qt);
}

} // namespace zelvar::plugins

// The module's entry point, looked up by name by the program's loader (zelvar_gui/qt_loader).
extern "C" __attribute__((visibility("default"))) void
zelvar_qt_add_plugin_factories(zelvar::InternalPluginTable& table) {
    zelvar::plugins::add_qt_plugin_factories(table);
}
