/*
 * Runs queued jobs one after another on a worker thread and posts each outcome back as a single
 * closure, which calls on_done first and then the success or error callback. An empty queue entry
 * is the end marker, so jobs queued before stop() still run. The waiting dialog and the threaded
 * button each start such a thread for one task and use on_done to close or re-enable themselves
 * and to stop the thread.
 */
#include "zelvar_gui/qt/toolkit/task_thread.h"

#include <cxxabi.h>

#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "zelvar_gui/qt/core/text.h"

namespace zelvar::qt {

// Call it only while an exception is being handled: the bare rethrow below would otherwise end the
// program through std::terminate.
CapturedFailure capture_current_failure() {
    CapturedFailure f;
    f.error = std::current_exception();
    f.trace = boost::stacktrace::stacktrace();
    if (const std::type_info* type = abi::__cxa_current_exception_type())
        f.type_name = demangle(type->name());
    try {
        // Rethrowing is how the text is reached without knowing the type; for an exception not
        // derived from std::exception, such as a thrown int, what stays empty.
        throw;
    } catch (const std::exception& e) {
        f.what = e.what();
    } catch (...) {
    }
    return f;
}

TaskThread::TaskThread(QObject* parent, ErrorCallback on_error, const QString& name)
    : QThread(parent), on_error_(std::move(on_error)) {
    static const int registered = qRegisterMetaType<CapturedFailure>();
    (void)registered;
    if (!name.isEmpty())
        setObjectName(name);
    start();
}

TaskThread::~TaskThread() {
    stop();
    wait();
}

std::string TaskThread::diagnostic_name() const {
    const QString name = objectName();
    return name.isEmpty() ? std::string("TaskThread") : "TaskThread/" + sstr(name);
}

void TaskThread::enqueue(std::optional<Job> job) {
    {
        MutexLock lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

std::optional<TaskThread::Job> TaskThread::take() {
    UniqueLock lock(mutex_);
    // The predicate covers a job queued before the wait began as well as spurious wake-ups, so
    // front() is not called on an empty queue.
    wake_.wait(lock.native(), [this]() REQUIRES(mutex_) { return !queue_.empty(); });
    std::optional<Job> job = std::move(queue_.front());
    queue_.pop_front();
    return job;
}

// The marker goes behind the waiting jobs, so the wait covers them too. A waitTime of 0.5 waits
// 500 ms; a timeout is only logged, and the thread runs on.
void TaskThread::stop(std::optional<double> waitTime) {
    enqueue(std::nullopt);
    if (waitTime && !wait(static_cast<unsigned long>(*waitTime * 1000)))
        print_error(fmt::format("wait timed out after {} seconds", *waitTime));
}

void TaskThread::run() {
    print_error("started");
    while (std::optional<Job> job = take()) {
        std::function<void()> deliver;
        try {
            auto on_success = job->run();
            deliver = [done = job->on_done, on_success = std::move(on_success)] {
                if (done)
                    done();
                on_success();
            };
        } catch (...) {
            // The failure is captured while the catch block is still active, since the closure
            // itself runs later on another thread.
            deliver = [done = job->on_done, on_error = job->on_error,
                       failure = capture_current_failure()] {
                if (done)
                    done();
                if (on_error)
                    on_error(failure);
            };
        }
        // Runs on the thread this object belongs to, the GUI thread; dropped if it is gone.
        QMetaObject::invokeMethod(this, std::move(deliver), Qt::QueuedConnection);
    }
    print_error("exiting");
}

QWidget* WaitingDialog::parent_window(QWidget* parent) {
    Q_ASSERT(parent);
    if (MessageBoxMixin* mixin = message_box_mixin(parent))
        return mixin->top_level_window();
    return parent;
}

void WaitingDialog::build(const QString& message, const WaitingOptions& options) {
    setWindowTitle(options.title.isEmpty() ? qtr("Please wait") : options.title);
    auto* vbox = new QVBoxLayout(this);
    label_ = new QLabel(message, this);
    vbox->addWidget(label_);
    if (options.progress_bar) {
        bar_ = new QProgressBar(this);
        bar_->setRange(options.progress_min, options.progress_max);
        vbox->addWidget(bar_);
        connect(this, &WaitingDialog::progress_updated, bar_, &QProgressBar::setValue,
                Qt::QueuedConnection);
    }
    if (options.auto_show && !options.auto_exec)
        open();
    // Without a parent the thread can outlive the dialog. Once it has deleted itself the QPointer
    // turns null, hence the tests of thread_ elsewhere.
    thread_ = new TaskThread(nullptr);
    connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
}

void WaitingDialog::wait() {
    if (thread_)
        thread_->wait();
}

void WaitingDialog::update_progress(int value) { emit progress_updated(value); }

void WaitingDialog::accept() {
    WindowModalDialog::accept();
    if (thread_)
        thread_->stop();
    // Called from on_done, the task is already over, so this wait lasts only until the worker
    // reads the end marker. reject() does not wait, as its task may still be running.
    if (auto_cleanup_) {
        wait();
        release();
    }
}

void WaitingDialog::reject() {
    WindowModalDialog::reject();
    // The task runs on and its callbacks still come; the thread ends after it.
    if (thread_)
        thread_->stop();
    if (auto_cleanup_)
        release();
}

void WaitingDialog::release() {
    setParent(nullptr);
    // Deletion is deferred because the dialog's own methods are still on the call stack.
    deleteLater();
}

void WaitingDialog::keyPressEvent(QKeyEvent* event) {
    if (disable_escape_key_ && event->key() == Qt::Key_Escape) {
        event->ignore();
        return;
    }
    WindowModalDialog::keyPressEvent(event);
}

void ThreadedButton::run_task() {
    // Disabled before the start, so a second click cannot replace thread_ while a task runs.
    setEnabled(false);
    starter_();
}

void ThreadedButton::finish() {
    if (thread_) {
        thread_->stop();
        thread_->wait();
        // This runs inside a closure delivered through the thread object, with on_success or
        // on_error still to come, so the object must not be deleted on the spot.
        thread_->deleteLater();
    }
    setEnabled(true);
}

} // namespace zelvar::qt
