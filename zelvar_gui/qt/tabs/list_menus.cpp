/*
 * Builds the parts of a list's header and context menu that do not depend on its rows. A list
 * passes its menu builder to exec_menu at construction, and the builder can use column_title and
 * add_copy_entry.
 */
#include "zelvar_gui/qt/tabs/list_menus.h"

#include <QHeaderView>
#include <QMenu>

#include "zelvar_gui/qt/app/tabs_host.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/my_tree_widget.h"

namespace zelvar::qt {

QString column_title(const MyTreeWidget& list, int column) {
    return list.tree_model()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
}

void add_copy_entry(QMenu& menu, WalletTabsHost& host, const QString& title, const QString& text,
                    const char* pattern) {
    menu.addAction(fill_braces(qtr(pattern), {title}),
                   [&host, t = text.trimmed()] { host.copy_to_clipboard(t); });
}

void enable_sorting_without_default(MyTreeWidget& list) {
    // The indicator is cleared first because enabling sorting sorts at once by the indicated
    // column.
    list.header()->setSortIndicator(-1, Qt::AscendingOrder);
    list.setSortingEnabled(true);
}

std::function<void(const QPoint&)> exec_menu(MyTreeWidget* list,
                                             std::function<QMenu*(const QPoint&)> make) {
    return [list, make = std::move(make)](const QPoint& pos) {
        if (QMenu* menu = make(pos)) {
            menu->exec(list->viewport()->mapToGlobal(pos));
            // exec returns once the menu closes; deletion then waits for the event loop.
            menu->deleteLater();
        }
    };
}

} // namespace zelvar::qt
