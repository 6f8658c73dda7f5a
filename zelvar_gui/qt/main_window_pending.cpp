// The window operations of areas this build does not have yet. Each does nothing, so that lists,
// dialogs and plug-ins can already call them through the window; an area's own file replaces
// its entries here.

#include "zelvar_gui/qt/main_window.h"

namespace zelvar::qt {

// Transactions: the dialog, loading, input data
void MavrinWindow::show_address(const Address&, QWidget*) {}

} // namespace zelvar::qt
