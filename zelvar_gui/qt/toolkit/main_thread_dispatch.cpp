#include "zelvar_gui/qt/toolkit/main_thread_dispatch.h"

#include <utility>

#include <QCoreApplication>
#include <QEvent>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/threads.h"

namespace zelvar::qt {

namespace {

const QEvent::Type kCallEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class CallEvent : public QEvent {
  public:
    explicit CallEvent(std::function<void()> call) : QEvent(kCallEvent), call(std::move(call)) {}
    std::function<void()> call;
};

} // namespace

// Shared with the installed handler, which may run on any thread after the object is gone.
struct MainThreadDispatch::State {
    Mutex mutex;
    MainThreadDispatch* target GUARDED_BY(mutex) = nullptr;
    // Written before any call can find the target cleared, read only after that.
    Handlers::MainThreadHandler previous;
};

MainThreadDispatch::MainThreadDispatch(QObject* parent)
    : QObject(parent), state_(std::make_shared<State>()) {
    {
        MutexLock g(state_->mutex);
        state_->target = this;
    }
    state_->previous =
        Handlers::set_do_in_main_thread([state = state_](std::function<void()> call) {
            {
                MutexLock g(state->mutex);
                // postEvent is thread-safe and keeps the order; the destructor waits for the
                // mutex before the object goes, and the object's pending events die with it.
                if (state->target) {
                    QCoreApplication::postEvent(state->target, new CallEvent(std::move(call)));
                    return;
                }
            }
            if (state->previous)
                state->previous(std::move(call));
            else
                Handlers::default_do_in_main_thread(std::move(call));
        });
}

MainThreadDispatch::~MainThreadDispatch() {
    {
        MutexLock g(state_->mutex);
        state_->target = nullptr;
    }
    Handlers::set_do_in_main_thread(state_->previous);
}

bool MainThreadDispatch::event(QEvent* event) {
    if (event->type() != kCallEvent)
        return QObject::event(event);
    auto call = std::move(static_cast<CallEvent*>(event)->call);
    call();
    return true;
}

} // namespace zelvar::qt
