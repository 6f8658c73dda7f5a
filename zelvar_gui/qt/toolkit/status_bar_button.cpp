/*
 * Runs one stored function from two paths, the clicked signal and the Return or Enter key, each
 * testing first that the function is set.
 */
#include "zelvar_gui/qt/toolkit/status_bar_button.h"

#include <QKeyEvent>

namespace zelvar::qt {

StatusBarButton::StatusBarButton(const QIcon& icon, const QString& tooltip,
                                 std::function<void()> func, QWidget* parent)
    : QPushButton(icon, QString(), parent), func_(std::move(func)) {
    setToolTip(tooltip);
    setFlat(true);
    setMaximumWidth(25);
    setIconSize(QSize(25, 25));
    setCursor(Qt::PointingHandCursor);
    connect(this, &QPushButton::clicked, this, [this] {
        if (func_)
            func_();
    });
}

void StatusBarButton::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (func_)
            func_();
        // Returning here keeps QPushButton from turning the key into a click as well, which could
        // call func_ twice.
        return;
    }
    QPushButton::keyPressEvent(event);
}

} // namespace zelvar::qt
