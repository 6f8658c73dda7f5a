#pragma once
// Work that must not block the GUI: a worker thread that runs queued tasks in order and hands
// each result (or failure) back to the GUI thread, the please-wait dialog that runs one task
// under it, and a button that runs its task on a thread of its own.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/stacktrace.hpp>

#include <QMetaType>
#include <QPointer>
#include <QPushButton>
#include <QThread>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar_gui/qt/toolkit/message_box.h"

class QLabel;
class QProgressBar;

namespace zelvar::qt {

// A task's failure as the error callback receives it: the exception, its type and text, and
// the stack where it was caught.
struct CapturedFailure {
    std::exception_ptr error;
    std::string type_name;
    std::string what;
    boost::stacktrace::stacktrace trace;
};

using DoneCallback = std::function<void()>;
using ErrorCallback = std::function<void(const CapturedFailure&)>;

namespace detail {
template <class R> struct success_callback { using type = std::function<void(R)>; };
template <> struct success_callback<void> { using type = std::function<void()>; };
} // namespace detail
// The success callback of a task `F`: it receives the task's result (nothing for void).
template <class F>
using SuccessCallback = typename detail::success_callback<std::invoke_result_t<F&>>::type;

class TaskThread : public QThread, public PrintError {
    Q_OBJECT
  public:
    // Starts at once. `on_error` serves the tasks that bring no error callback of their own.
    explicit TaskThread(QObject* parent, ErrorCallback on_error = {}, const QString& name = {});
    // Stops and waits: a running thread is never destroyed.
    ~TaskThread() override;

    // Queues a task. On the GUI thread, once it ended: on_done, then on_success with the
    // result or on_error with the failure.
    template <class F>
    void add(F task, SuccessCallback<F> on_success = {}, DoneCallback on_done = {},
             ErrorCallback on_error = {}) {
        using R = std::invoke_result_t<F&>;
        Job job;
        job.run = [task = std::move(task),
                   on_success = std::move(on_success)]() mutable -> std::function<void()> {
            if constexpr (std::is_void_v<R>) {
                task();
                return [on_success] {
                    if (on_success)
                        on_success();
                };
            } else {
                return [on_success, result = task()]() mutable {
                    if (on_success)
                        on_success(std::move(result));
                };
            }
        };
        job.on_done = std::move(on_done);
        job.on_error = on_error ? std::move(on_error) : on_error_;
        enqueue(std::move(job));
    }

    // Queues the end marker; with a wait time, then waits that many seconds for the end.
    void stop(std::optional<double> waitTime = std::nullopt);

    std::string diagnostic_name() const override;

  protected:
    void run() override;

  private:
    struct Job {
        // Runs on the worker; returns the delivery of the result for the GUI thread.
        std::function<std::function<void()>()> run;
        DoneCallback on_done;
        ErrorCallback on_error;
    };
    void enqueue(std::optional<Job> job) EXCLUDES(mutex_);
    std::optional<Job> take() EXCLUDES(mutex_);

    ErrorCallback on_error_;
    Mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::optional<Job>> queue_ GUARDED_BY(mutex_);
};

// The failure being handled, inside a catch block.
CapturedFailure capture_current_failure();

struct WaitingOptions {
    bool auto_show = true;
    bool auto_exec = false;
    QString title; // default "Please wait"
    bool disable_escape_key = false;
    bool progress_bar = false;
    int progress_min = 0;
    int progress_max = 0;
};

// A window-modal dialog with a message (and a progress bar) shown while one task runs on a
// worker thread. It owns no thread: the thread deletes itself after the task, so a dialog
// closed with Escape is gone while the task runs on, and on_success or on_error still run.
class WaitingDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    template <class F>
    WaitingDialog(QWidget* parent, const QString& message, F task, SuccessCallback<F> on_success,
                  ErrorCallback on_error, bool auto_cleanup = true,
                  const WaitingOptions& options = {})
        : WindowModalDialog(parent_window(parent)), auto_cleanup_(auto_cleanup),
          disable_escape_key_(options.disable_escape_key) {
        build(message, options);
        QPointer<WaitingDialog> self(this);
        thread_->add(
            std::move(task), std::move(on_success),
            [self] {
                if (self)
                    self->accept();
            },
            std::move(on_error));
        if (options.auto_exec)
            exec();
    }

    // Blocks until the worker thread has ended.
    void wait();
    // Any thread may call it; the bar moves on the GUI thread.
    void update_progress(int value);
    QProgressBar* progress_bar() const { return bar_; }

    void accept() override;
    void reject() override;

  signals:
    void progress_updated(int value);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    static QWidget* parent_window(QWidget* parent);
    void build(const QString& message, const WaitingOptions& options);
    void release();

    bool auto_cleanup_;
    bool disable_escape_key_;
    QLabel* label_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPointer<TaskThread> thread_;
};

// Disables itself while its task runs on a thread of its own, and enables itself again after.
class ThreadedButton : public QPushButton {
    Q_OBJECT
  public:
    template <class F>
    ThreadedButton(const QString& text, F task, SuccessCallback<F> on_success = {},
                   ErrorCallback on_error = {}, QWidget* parent = nullptr)
        : QPushButton(text, parent) {
        starter_ = [this, task = std::move(task), on_success = std::move(on_success),
                    on_error = std::move(on_error)] {
            thread_ = new TaskThread(this);
            QPointer<ThreadedButton> self(this);
            thread_->add(
                task, on_success,
                [self] {
                    if (self)
                        self->finish();
                },
                on_error);
        };
        connect(this, &QPushButton::clicked, this, &ThreadedButton::run_task);
    }

  private:
    void run_task();
    void finish();

    std::function<void()> starter_;
    QPointer<TaskThread> thread_;
};

} // namespace zelvar::qt

Q_DECLARE_METATYPE(zelvar::qt::CapturedFailure)
