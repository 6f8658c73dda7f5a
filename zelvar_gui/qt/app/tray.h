#pragma once
// The tray icon's picture and its menu: one submenu per wallet window, then the application's
// own entries. The menu is built apart from the icon, so that it can be checked without a tray.

#include <functional>
#include <vector>

#include <QString>

class QMenu;

namespace zelvar::qt {

QString tray_icon_path(bool dark);

struct TrayWindowEntry {
    QString title; // the wallet file's name
    std::function<void()> show_or_hide;
    std::function<void()> close;
};

struct TrayActions {
    std::function<void()> toggle_dark_icon;
    std::function<void()> check_for_updates;
    std::function<void()> exit;
};

// A new parentless menu; the caller owns it.
QMenu* build_tray_menu(const std::vector<TrayWindowEntry>& windows, const TrayActions& actions);

} // namespace zelvar::qt
