/*
 * Default clock, thread check, wait conversion and scheduler behind the rate limiters. Each timer
 * is a child of the owner, so destroying the owner cancels its deferred run.
 */
#include "zelvar_gui/qt/toolkit/rate_limited.h"

#include <cmath>

#include "zelvar/base/threads.h"

namespace zelvar::qt::detail {

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void require_gui_thread() {
    const QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no Qt thread to compare with, so is_main_thread()
    // decides.
    if (app ? QThread::currentThread() != app->thread() : !is_main_thread())
        throw std::logic_error("rate_limited: called from a thread other than the GUI thread");
}

// Truncates, then clamps: 0.0125 s gives 12, a negative wait 0.
int wait_ms(double seconds) { return std::max(0, int(seconds * 1000)); }

Scheduler owner_timer_scheduler(QPointer<QObject> owner) {
    return [owner](int ms, std::function<void()> callback) {
        if (!owner)
            return;
        auto* timer = new QTimer(owner.data());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, callback = std::move(callback)] {
            timer->deleteLater();
            callback();
        });
        timer->start(ms);
    };
}

} // namespace zelvar::qt::detail
