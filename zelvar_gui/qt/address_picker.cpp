/*
 * Builds a modal dialog around an address list, runs it, and returns the address of the row that
 * is current when the dialog is accepted. The list's current-item signal switches the OK button,
 * and the same row lookup is repeated after the dialog ends, so a row without an address gives no
 * result either way.
 */
#include "zelvar_gui/qt/address_picker.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "zelvar_gui/qt/address_list.h"
#include "zelvar_gui/qt/main_window.h"
#include "zelvar_gui/qt/text.h"
#include "zelvar_gui/qt/widgets.h"

namespace zelvar::qt {

std::optional<Address> run_address_picker(MavrinWindow* window, const QString& title,
                                          const QIcon& icon) {
    const QString caption = qtr("Choose an address");
    WindowModalDialog d(window, title.isEmpty() ? caption : title);
    d.setObjectName("address_picker");
    // The dialog is 150 pixels narrower than the main window but never under 300: a 1000-pixel
    // window gives 850, a 400-pixel one gives 300 instead of 250.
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
    std::optional<Address> chosen;
    if (d.exec() == QDialog::Accepted)
        if (const core::AddressRow* row = list->row_of(list->currentItem()))
            chosen = row->address;
    // Runs after OK and after cancel alike; `chosen` already holds its own copy of the address by
    // now.
    list->clean_up();
    return chosen;
}

} // namespace zelvar::qt
