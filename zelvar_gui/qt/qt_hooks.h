#pragma once
// The hooks the desktop fires. Each is declared by the code that fires it (the convention of
// zelvar/base/hooks.h); plug-ins with a desktop half implement them.

#include <string>

#include "zelvar/base/hooks.h"

namespace zelvar::qt {
class NetworkChoiceLayout;
} // namespace zelvar::qt

namespace zelvar::hooks {

// A place in the network settings that the dialog does not know (the lower-cased, trimmed
// word); a plug-in that shows it answers true.
inline Hook<bool(qt::NetworkChoiceLayout&, const std::string&)> on_network_dialog_jumpto{
    "on_network_dialog_jumpto"};

} // namespace zelvar::hooks
