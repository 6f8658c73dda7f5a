// The window's side of the transaction dialog: opening one and remembering it, so that closing
// the window closes it too.

#include "zelvar/chain/transaction.h"
#include "zelvar_gui/qt/main_window.h"
#include "zelvar_gui/qt/transaction_dialog.h"

namespace zelvar::qt {

void MavrinWindow::show_transaction(std::shared_ptr<const Transaction> tx, const QString& tx_desc) {
    if (!tx)
        return;
    std::erase_if(tx_dialogs_, [](const QPointer<QWidget>& d) { return !d; });
    tx_dialogs_.emplace_back(qt::show_transaction(*tx, this, tx_desc));
}

} // namespace zelvar::qt
