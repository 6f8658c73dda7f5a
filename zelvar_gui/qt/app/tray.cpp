/*
 * Picks the tray icon's resource path and turns the window entries and application actions into
 * one menu. Every callback is copied into its connection, so the menu keeps working after the
 * vector and structs it was built from are gone.
 */
#include "zelvar_gui/qt/app/tray.h"

#include <QMenu>

#include "zelvar_gui/qt/core/text.h"

namespace zelvar::qt {

QString tray_icon_path(bool dark) {
    return dark ? QStringLiteral(":icons/zelvar_dark_icon.svg")
                : QStringLiteral(":icons/zelvar_light_icon.svg");
}

QMenu* build_tray_menu(const std::vector<TrayWindowEntry>& windows, const TrayActions& actions) {
    auto* menu = new QMenu();
    for (const TrayWindowEntry& w : windows) {
        QMenu* submenu = menu->addMenu(w.title);
        // The submenu is the connection's context, so deleting the menu ends the connection too.
        // The callback must be set, as calling an empty std::function throws.
        QObject::connect(submenu->addAction(qtr("Show/Hide")), &QAction::triggered, submenu,
                         [f = w.show_or_hide] { f(); });
        QObject::connect(submenu->addAction(qtr("Close")), &QAction::triggered, submenu,
                         [f = w.close] { f(); });
    }
    QObject::connect(menu->addAction(qtr("Dark/Light")), &QAction::triggered, menu,
                     [f = actions.toggle_dark_icon] { f(); });
    menu->addSeparator();
    QObject::connect(menu->addAction(qtr("&Check for updates...")), &QAction::triggered, menu,
                     [f = actions.check_for_updates] { f(); });
    menu->addSeparator();
    QObject::connect(menu->addAction(qtr("Exit Zelvar")), &QAction::triggered, menu,
                     [f = actions.exit] { f(); });
    return menu;
}

} // namespace zelvar::qt
