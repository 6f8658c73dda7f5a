#include "zelvar_plugins/internal_plugins.h"

namespace zelvar::plugins {

InternalPluginTable internal_plugins() {
    // Entries are added here, one per plug-in, as the plug-ins are written.
    return {};
}

} // namespace zelvar::plugins
