#pragma once
// The hooks the desktop fires. Each is declared by the code that fires it (the convention of
// zelvar/base/hooks.h); plug-ins with a desktop half implement them.

#include <string>

#include "zelvar/base/hooks.h"

namespace zelvar::qt {
class NetworkChoiceLayout;
class MavrinGui;
class NetworkDialog;
class WalletWindowBase;
} // namespace zelvar::qt

namespace zelvar::hooks {

// A place in the network settings that the dialog does not know (the lower-cased, trimmed
// word); a plug-in that shows it answers true.
inline Hook<bool(qt::NetworkChoiceLayout&, const std::string&)> on_network_dialog_jumpto{
    "on_network_dialog_jumpto"};
// The application object, once it is built.
inline Hook<void(qt::MavrinGui&)> init_qt{"init_qt", HookThread::main};
// A wallet window, after it joined the list of windows, and after it left it.
inline Hook<void(qt::WalletWindowBase&)> on_new_window{"on_new_window", HookThread::main};
inline Hook<void(qt::WalletWindowBase&)> on_close_window{"on_close_window", HookThread::main};
// The network dialog, each time it is shown.
inline Hook<void(qt::NetworkDialog*)> on_network_dialog{"on_network_dialog", HookThread::main};

} // namespace zelvar::hooks
