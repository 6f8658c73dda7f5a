// The window's side of the transaction dialog: opening one and remembering it, so that closing
// the window closes it too.

#include "zelvar/chain/transaction.h"
#include "zelvar_gui/qt/dialogs/transaction_dialog.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt {

void MavrinWindow::show_transaction(std::shared_ptr<const Transaction> tx, const QString& tx_desc) {
    if (!tx)
        return;
    std::erase_if(tx_dialogs_, [](const QPointer<QWidget>& d) { return !d; });
    tx_dialogs_.emplace_back(qt::show_transaction(*tx, this, tx_desc));
}

} // namespace zelvar::qt
