#pragma once
// Hands work from any thread to the GUI thread for a widget that may be gone by then.

#include <functional>
#include <utility>

#include <QCoreApplication>
#include <QPointer>

namespace zelvar::qt {

// Runs `fn(target)` on the GUI thread when `target` still exists there; drops it otherwise.
// The pointer is checked on the GUI thread only: a worker never looks at a widget.
template <class T> void post_to_gui(QPointer<T> target, std::function<void(T&)> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [target = std::move(target), fn = std::move(fn)] {
            if (target)
                fn(*target);
        },
        Qt::QueuedConnection);
}

} // namespace zelvar::qt
