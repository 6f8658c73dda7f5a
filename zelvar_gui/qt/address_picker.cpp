#include "zelvar_gui/qt/address_picker.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/main_window.h"
#include "zelvar_gui/qt/text.h"
#include "zelvar_gui/qt/widgets.h"

namespace zelvar::qt {

namespace {

constexpr int kAddressRole = Qt::UserRole + 1;

} // namespace

std::optional<Address> run_address_picker(MavrinWindow* window, const QString& title,
                                          const QIcon& icon) {
    const QString caption = qtr("Choose an address");
    WindowModalDialog d(window, title.isEmpty() ? caption : title);
    d.setObjectName("address_picker");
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
    auto* list = new QTreeWidget();
    list->setObjectName("picker_list");
    list->setHeaderLabels({qtr("Address"), qtr("Label")});
    list->setRootIsDecorated(false);
    const std::shared_ptr<Abstract_Wallet> wallet = window->wallet();
    for (const auto& addresses :
         {wallet->get_receiving_addresses(), wallet->get_change_addresses()})
        for (const Address& a : addresses) {
            auto* item = new QTreeWidgetItem(
                {qstr(a.to_ui_string()),
                 qstr(wallet->get_label_text(a.to_storage_string()).value_or(std::string()))});
            item->setData(0, kAddressRole, qstr(a.to_storage_string()));
            list->addTopLevelItem(item);
        }
    vbox->addWidget(list);
    auto* ok = new OkButton(&d);
    ok->setEnabled(false);
    QObject::connect(list, &QTreeWidget::currentItemChanged, ok, [ok](QTreeWidgetItem* item) {
        ok->setEnabled(item && !item->data(0, kAddressRole).toString().isEmpty());
    });
    vbox->addLayout(Buttons({new CancelButton(&d), ok}));
    std::optional<Address> chosen;
    if (d.exec() == QDialog::Accepted && list->currentItem())
        chosen = Address::from_string(sstr(list->currentItem()->data(0, kAddressRole).toString()));
    return chosen;
}

} // namespace zelvar::qt
