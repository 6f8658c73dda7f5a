#pragma once
// The desktop halves of the internal plug-ins live in the desktop module, which the program maps
// only for `zelvar gui`. Before the plug-in manager is built, the module's entry point
// zelvar_qt_add_plugin_factories gives the table's entries their "qt" factories.

#include <string>

#include "zelvar/base/plugins.h"

namespace zelvar::plugins {

// Adds `factory` under `gui_name` to the table's entry `name`; false when there is no such
// entry (a plug-in this build does not carry), which is left alone.
bool add_plugin_factory(InternalPluginTable& table, const std::string& name,
                        const std::string& gui_name, PluginFactory factory);

// The "qt" factories of every plug-in with a desktop half.
void add_qt_plugin_factories(InternalPluginTable& table);

} // namespace zelvar::plugins
