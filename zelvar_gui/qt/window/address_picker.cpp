/*
 * Builds a modal dialog around an AddressList in picker mode and turns the row selected at OK into
 * an address. address_picker_dialog only assembles the widgets and returns raw pointers to them;
 * run_address_picker owns the dialog, runs it, reads the list's current row and cleans the list up
 * before both are destroyed. The OK button follows the selection, so it stays off for a row
 * without an address.
 */
#include "zelvar_gui/qt/window/address_picker.h"

#include <memory>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt {

AddressPickerParts address_picker_dialog(MavrinWindow* window, const QString& title,
                                         const QIcon& icon) {
    const QString caption = qtr("Choose an address");
    AddressPickerParts parts;
    parts.dialog = new WindowModalDialog(window, title.isEmpty() ? caption : title);
    WindowModalDialog& d = *parts.dialog;
    d.setObjectName("address_picker");
    // 150 pixels narrower than the window but at least 300: a window of 1000 gives 850, one of 400
    // gives 300 rather than 250.
    d.setMinimumWidth(std::max(300, window->width() - 150));
    auto* vbox = new QVBoxLayout(&d);
    if (!icon.isNull()) {
        auto* row = new QHBoxLayout();
        auto* picture = new QLabel();
        picture->setPixmap(icon.pixmap(50, 50));
        row->addWidget(picture);
        row->addSpacing(10);
        auto* heading = new QLabel(title);
        QFont f = heading->font();
        f.setBold(true);
        f.setPointSize(f.pointSize() + 1);
        heading->setFont(f);
        row->addWidget(heading);
        row->addStretch(1);
        vbox->addLayout(row);
    }
    vbox->addWidget(new QLabel(caption + ":"));
    auto* list = new AddressList(window, /*picker=*/true);
    list->setObjectName("picker_list");
    list->update();
    vbox->addWidget(list);
    auto* ok = new OkButton(&d);
    ok->setEnabled(false);
    // Group rows carry no address.
    QObject::connect(list, &MyTreeWidget::currentItemChanged, ok,
                     [ok, list](SortableTreeWidgetItem* item) {
                         ok->setEnabled(list->row_of(item) != nullptr);
                     });
    vbox->addLayout(Buttons({new CancelButton(&d), ok}));
    parts.list = list;
    parts.ok = ok;
    return parts;
}

std::optional<Address> run_address_picker(MavrinWindow* window, const QString& title,
                                          const QIcon& icon) {
    AddressPickerParts parts = address_picker_dialog(window, title, icon);
    // Deleting the dialog deletes the list and the button laid out in it, so nothing in `parts`
    // may be used after this function returns.
    const std::unique_ptr<WindowModalDialog> owned(parts.dialog);
    std::optional<Address> chosen;
    if (parts.dialog->exec() == QDialog::Accepted)
        if (const core::AddressRow* row = parts.list->row_of(parts.list->currentItem()))
            chosen = row->address;
    // Has to run before `owned` goes out of scope and deletes the list; it runs after a cancel
    // too.
    parts.list->clean_up();
    return chosen;
}

} // namespace zelvar::qt
