#pragma once
// The plug-ins built into the program, in one explicit table: each entry's name, metadata and
// a factory per interface name. The program hands this table to the plug-in manager at start;
// the desktop library adds its "qt" factories to it before that.

#include "zelvar/base/plugins.h"

namespace zelvar::plugins {

// The internal plug-ins, in the order the manager registers them.
InternalPluginTable internal_plugins();

} // namespace zelvar::plugins
