#pragma once
// Background threads: the one way to start a thread (named, with a liveness token, with escaping
// errors routed to a process-wide handler), stoppable threads whose loop runs a list of jobs,
// the end-of-main stop of those threads, and dispatch of work to the main thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"

namespace zelvar {

// ---------------------------------------------------------------------------------------------
// Thread identity, liveness and uncaught errors

// Called once on the main thread before any other thread exists: records the main thread and
// installs the default handler for errors that escape a thread body.
void setup_thread_excepthook();

// True on the thread that called setup_thread_excepthook (or, before that, the thread that ran
// static initialisation).
bool is_main_thread();

// The calling thread's name: the one given to start_thread, "MainThread" on the main thread,
// otherwise the system's name for it.
std::string current_thread_name();

// Liveness token of the calling thread. It expires when the thread ends (for the main thread:
// when its MainThreadToken is reset).
std::weak_ptr<void> current_thread_token();

// The main thread's liveness token; an explicit object in main, reset before main returns so
// that background threads see their parent end.
class MainThreadToken {
  public:
    MainThreadToken();
    ~MainThreadToken();
    MainThreadToken(const MainThreadToken&) = delete;
    MainThreadToken& operator=(const MainThreadToken&) = delete;
    void reset();

  private:
    std::shared_ptr<void> token_;
};

// The process-wide handler of errors that escape a thread body started by start_thread. It runs
// on the failing thread, so current_thread_name() names it.
using ThreadExceptHook = std::function<void(std::exception_ptr)>;
// Writes "Exception in thread <name>:" and the error's description to standard error.
void default_thread_excepthook(std::exception_ptr error);
// Installs `hook` (empty: the default) and returns the one it replaces.
ThreadExceptHook set_thread_excepthook(ThreadExceptHook hook);
ThreadExceptHook get_thread_excepthook();

// Starts a thread named `name` (the system name keeps its first 15 bytes) running `body`. The
// thread gets its own liveness token; an exception escaping `body` goes to the thread hook.
// The caller owns the returned thread and joins it, unless keeps_process_alive is off.
struct ThreadOptions {
    // Off for helper threads that must not save wallet files (look-ups, cleaners, fetches);
    // a wallet write from such a thread is skipped and left for a later one.
    bool may_write_wallet = true;
    // Off for short-lived helpers nobody waits for (look-ups): the thread is detached, and
    // counted while it runs so that stop_all_daemon_threads waits for it within its limit
    // (and reports it when it outlives the limit). The returned thread is then not joinable.
    bool keeps_process_alive = true;
};
std::thread start_thread(std::string name, std::function<void()> body, ThreadOptions options = {});

// Whether the calling thread may write wallet files: true on the main thread, on threads not
// started by start_thread, and on those started without clearing ThreadOptions::may_write_wallet.
bool this_thread_may_write_wallet();

// ---------------------------------------------------------------------------------------------
// Jobs and stoppable threads

// One operation run on every turn of the owning thread's loop, in that thread. A job keeps its
// own state between turns and must return quickly.
class ThreadJob : public PrintError {
  public:
    virtual void run() = 0;
};

// A stoppable thread that runs its jobs on every turn. It must be owned by a std::shared_ptr
// (the running thread keeps it alive). It runs from start() until the first turn on which
// is_running() is false: after stop(), or once the thread that created it has ended.
class DaemonThread : public PrintError, public std::enable_shared_from_this<DaemonThread> {
  public:
    using JobPtr = std::shared_ptr<ThreadJob>;

    DaemonThread();
    ~DaemonThread() override;
    DaemonThread(const DaemonThread&) = delete;
    DaemonThread& operator=(const DaemonThread&) = delete;

    // From another thread the list changes at once (under the job lock); from the thread itself
    // the change is recorded and applied after the current turn.
    void add_jobs(const std::vector<JobPtr>& jobs);
    void remove_jobs(const std::vector<JobPtr>& jobs);
    // Runs every job once in list order; an error escaping a job is written to standard error
    // and the next job runs. Then applies the changes recorded by the thread itself.
    void run_jobs();

    // Sets the running flag and starts the thread. Only once per object.
    void start();
    bool is_running() const;
    // Clears the running flag and wakes the loop.
    void stop();
    // Waits for the thread to end (no-op when never started or already joined).
    void join();
    // Waits at most until `deadline` for the thread to end; joins it and returns true if it did.
    bool join_until(std::chrono::steady_clock::time_point deadline);
    bool join_for(std::chrono::milliseconds limit) {
        return join_until(std::chrono::steady_clock::now() + limit);
    }
    // Wakes the loop so that it re-checks is_running() (used when a parent thread ends).
    void wake();

    // Writes the diagnostic "stopped"; loops call it after tidying up.
    void on_stop();

  protected:
    // The loop, run on the thread: by default, while is_running: wait one turn, run the jobs;
    // then on_stop. Subclasses with their own loop override it.
    virtual void run();
    // Pause between turns of the default loop.
    virtual std::chrono::milliseconds turn_interval() const {
        return std::chrono::milliseconds(100);
    }
    // Waits up to `d`, returning early on stop or when the parent thread ends; returns
    // is_running().
    bool wait_turn(std::chrono::milliseconds d);

  private:
    bool is_own_thread() const;
    bool running_locked() const REQUIRES(running_mutex_);
    void thread_main();

    std::weak_ptr<void> parent_token_;

    mutable Mutex running_mutex_; // also the mutex of cv_
    std::condition_variable cv_;
    bool running_ GUARDED_BY(running_mutex_) = false;
    bool started_ GUARDED_BY(running_mutex_) = false;
    bool finished_ GUARDED_BY(running_mutex_) = false;

    Mutex thread_mutex_; // join may come from several threads
    std::thread thread_ GUARDED_BY(thread_mutex_);
    std::atomic<std::thread::id> thread_id_{};
    std::atomic<std::thread::id> runner_id_{}; // the thread inside run_jobs, if any

    Mutex job_mutex_;
    std::vector<JobPtr> jobs_ GUARDED_BY(job_mutex_);
    // Used only by the thread itself.
    std::vector<JobPtr> jobs_to_add_;
    std::vector<JobPtr> jobs_to_remove_;
};

// A detached thread (one that must never keep its caller waiting) registers how to stop it, and
// reports when it has finished, so that the end of the process can stop it before the static
// objects it uses are destroyed.
using DetachedThreadId = uint64_t;
DetachedThreadId register_detached_thread(std::function<void()> stop);
void detached_thread_finished(DetachedThreadId id);
// start_thread for such a thread: registered with `stop` while `body` runs. What the body holds
// is released before the thread reports its end.
std::thread start_stoppable_thread(std::string name, std::function<void()> body,
                                   std::function<void()> stop, ThreadOptions options = {});

// Stops every live DaemonThread and every registered detached thread, and waits for them and
// for the threads started without keeps_process_alive within `limit` in total. Returns false when
// one is still running afterwards (the caller then flushes and _exits).
bool stop_all_daemon_threads(std::chrono::milliseconds limit = std::chrono::seconds(5));

// ---------------------------------------------------------------------------------------------
// Main-thread dispatch

// The way background threads reach interface objects. The handler receives the call and must
// run it on the main thread, in the order posted. An interface with an event loop installs its
// own at start and may put the previous one back.
class Handlers {
  public:
    using MainThreadHandler = std::function<void(std::function<void()>)>;
    // Runs the call at once on the calling thread after writing a warning with the thread's name
    // and the call stack.
    static void default_do_in_main_thread(std::function<void()> call);
    // Installs `handler` (empty: the default) and returns the one it replaces.
    static MainThreadHandler set_do_in_main_thread(MainThreadHandler handler);
    static MainThreadHandler get_do_in_main_thread();
};

// On the main thread, calls `call` at once; elsewhere hands it to the installed handler.
void do_in_main_thread(std::function<void()> call);

template <class F, class A, class... More> void do_in_main_thread(F&& f, A&& a, More&&... more) {
    do_in_main_thread(std::function<void()>(
        [f = std::forward<F>(f), a = std::forward<A>(a),
         ... more = std::forward<More>(more)]() mutable { std::invoke(f, a, more...); }));
}

// A wrapper of `f` whose every call goes through do_in_main_thread.
template <class F> auto in_main_thread(F f) {
    return [f = std::move(f)](auto&&... args) {
        do_in_main_thread(f, std::forward<decltype(args)>(args)...);
    };
}

} // namespace zelvar
