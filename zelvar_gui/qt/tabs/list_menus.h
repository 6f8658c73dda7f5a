#pragma once
// Small pieces the wallet lists share: the header title of a column, the "Copy {}" entry of
// their context menus, and sorting by header with no initial sort.

#include <functional>

#include <QPoint>
#include <QString>

class QMenu;

namespace zelvar::qt {

class MyTreeWidget;
class WalletTabsHost;

QString column_title(const MyTreeWidget& list, int column);
// "Copy {title}" (`pattern` with the title), copying `text` trimmed.
void add_copy_entry(QMenu& menu, WalletTabsHost& host, const QString& title, const QString& text,
                    const char* pattern = "Copy {}");
// Sorting by header click, keeping the rows in their built order until one is clicked (Qt would
// otherwise sort at once by column 0, descending).
void enable_sorting_without_default(MyTreeWidget& list);
// The base's context-menu callback: the menu `make` builds (none for no menu), run at the
// clicked position of `list`'s viewport and deleted afterwards.
std::function<void(const QPoint&)> exec_menu(MyTreeWidget* list,
                                             std::function<QMenu*(const QPoint&)> make);

} // namespace zelvar::qt
