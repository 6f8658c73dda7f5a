#include "zelvar/base/threads.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <pthread.h>

#include <boost/stacktrace.hpp>

namespace zelvar {

namespace {

std::atomic<std::thread::id> main_thread_id{std::this_thread::get_id()};

// A thread's own name (the system name is cut to 15 bytes); empty when not given.
thread_local std::string t_name;
// Liveness token of this thread; set by start_thread and MainThreadToken, created on first use
// for threads started by other means (it then dies with the thread's thread_locals).
thread_local std::shared_ptr<void> t_token;
thread_local bool t_token_installed = false;
thread_local bool t_may_write_wallet = true;

template <class T> using Slot = std::atomic<std::shared_ptr<const T>>;

Slot<ThreadExceptHook>& thread_hook_slot() {
    static Slot<ThreadExceptHook> slot{
        std::make_shared<const ThreadExceptHook>(&default_thread_excepthook)};
    return slot;
}

Slot<Handlers::MainThreadHandler>& main_handler_slot() {
    static Slot<Handlers::MainThreadHandler> slot{
        std::make_shared<const Handlers::MainThreadHandler>(&Handlers::default_do_in_main_thread)};
    return slot;
}

// Live DaemonThreads, for the end-of-main stop and for waking loops when a parent ends.
struct Registry {
    Mutex mutex;
    std::vector<std::weak_ptr<DaemonThread>> threads GUARDED_BY(mutex);
};
Registry& registry() {
    // Never destroyed: a thread that ends during static destruction still wakes the loops.
    static Registry* r = new Registry;
    return *r;
}

void register_daemon_thread(const std::shared_ptr<DaemonThread>& t) {
    auto& r = registry();
    MutexLock g(r.mutex);
    std::erase_if(r.threads, [](const auto& w) { return w.expired(); });
    r.threads.push_back(t);
}

std::vector<std::shared_ptr<DaemonThread>> live_daemon_threads() {
    auto& r = registry();
    std::vector<std::shared_ptr<DaemonThread>> out;
    MutexLock g(r.mutex);
    for (const auto& w : r.threads)
        if (auto t = w.lock())
            out.push_back(std::move(t));
    return out;
}

// A thread's token expired: loops whose parent it was must notice without waiting out a turn.
void wake_daemon_threads() {
    for (const auto& t : live_daemon_threads())
        t->wake();
}

void set_system_thread_name(const std::string& name) {
    // The kernel keeps 15 bytes; cut at a character boundary so the name stays valid UTF-8.
    std::string cut = name.substr(0, 15);
    if (name.size() > 15) {
        size_t n = cut.size();
        while (n > 0 && (static_cast<unsigned char>(cut[n - 1]) & 0xC0) == 0x80)
            --n;
        if (n > 0 && (static_cast<unsigned char>(cut[n - 1]) & 0x80))
            --n; // drop the lead byte whose continuation was cut
        cut.resize(n);
    }
    pthread_setname_np(pthread_self(), cut.c_str());
}

void report_thread_exception(std::exception_ptr e) {
    try {
        auto hook = thread_hook_slot().load();
        if (hook && *hook)
            (*hook)(e);
        else
            default_thread_excepthook(e);
    } catch (...) {
        // The handler itself failed; nothing may escape a thread body.
        print_stderr("Exception in thread excepthook:", describe_current_exception());
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

void setup_thread_excepthook() {
    main_thread_id = std::this_thread::get_id();
    t_name = "MainThread";
    set_thread_excepthook(nullptr);
}

bool is_main_thread() { return std::this_thread::get_id() == main_thread_id.load(); }

std::string current_thread_name() {
    if (!t_name.empty())
        return t_name;
    if (is_main_thread())
        return "MainThread";
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 && buf[0])
        return buf;
    return fmt::format("Thread-{}", thread_number());
}

std::weak_ptr<void> current_thread_token() {
    if (!t_token_installed) {
        t_token = std::make_shared<char>(0);
        t_token_installed = true;
    }
    return t_token;
}

MainThreadToken::MainThreadToken() : token_(std::make_shared<char>(0)) {
    t_token = token_;
    t_token_installed = true;
}

MainThreadToken::~MainThreadToken() { reset(); }

void MainThreadToken::reset() {
    if (!token_)
        return;
    if (t_token == token_)
        t_token.reset();
    token_.reset();
    wake_daemon_threads();
}

void default_thread_excepthook(std::exception_ptr error) {
    print_stderr("Exception in thread " + current_thread_name() + ":\n" +
                 describe_exception(error));
}

ThreadExceptHook set_thread_excepthook(ThreadExceptHook hook) {
    if (!hook)
        hook = &default_thread_excepthook;
    auto old =
        thread_hook_slot().exchange(std::make_shared<const ThreadExceptHook>(std::move(hook)));
    return old ? *old : ThreadExceptHook(&default_thread_excepthook);
}

ThreadExceptHook get_thread_excepthook() {
    auto h = thread_hook_slot().load();
    return h ? *h : ThreadExceptHook(&default_thread_excepthook);
}

bool this_thread_may_write_wallet() { return t_may_write_wallet; }

namespace {

std::thread launch_thread(std::string name, std::function<void()> body, ThreadOptions options) {
    return std::thread([name = std::move(name), body = std::move(body), options]() mutable {
        t_name = name;
        t_may_write_wallet = options.may_write_wallet;
        set_system_thread_name(name);
        t_token = std::make_shared<char>(0);
        t_token_installed = true;
        try {
            body();
            body = nullptr; // captured state goes while errors can still be reported
        } catch (...) {
            report_thread_exception(std::current_exception());
        }
        try {
            body = nullptr;
        } catch (...) {
            report_thread_exception(std::current_exception());
        }
        t_token.reset();
        wake_daemon_threads();
    });
}

// The body of a registered detached thread: it reports its end after what it holds is gone.
std::function<void()> counted_body(DetachedThreadId id, std::function<void()> body) {
    return [id, body = std::move(body)]() mutable {
        struct Finished {
            DetachedThreadId id;
            ~Finished() { detached_thread_finished(id); }
        } finished{id};
        // Declared after `finished`, so released before the report.
        const std::function<void()> run = std::move(body);
        run();
    };
}

} // namespace

std::thread start_thread(std::string name, std::function<void()> body, ThreadOptions options) {
    if (options.keeps_process_alive)
        return launch_thread(std::move(name), std::move(body), options);
    // Nothing can stop such a thread early; the end of the process only waits for it.
    const DetachedThreadId id = register_detached_thread([] {});
    try {
        launch_thread(std::move(name), counted_body(id, std::move(body)), options).detach();
    } catch (...) {
        detached_thread_finished(id);
        throw;
    }
    return std::thread();
}

// ---------------------------------------------------------------------------------------------

DaemonThread::DaemonThread() : parent_token_(current_thread_token()) {}

DaemonThread::~DaemonThread() {
    {
        MutexLock g(running_mutex_);
        running_ = false;
    }
    MutexLock g(thread_mutex_);
    if (thread_.joinable()) {
        // The running thread holds a reference, so reaching here elsewhere means it has
        // finished its loop; on the thread itself it can only be let go.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

bool DaemonThread::is_own_thread() const {
    auto me = std::this_thread::get_id();
    return me == thread_id_.load() || me == runner_id_.load();
}

void DaemonThread::add_jobs(const std::vector<JobPtr>& jobs) {
    if (is_own_thread()) {
        for (const auto& job : jobs) {
            std::erase(jobs_to_remove_, job);
            jobs_to_add_.push_back(job);
        }
        return;
    }
    MutexLock g(job_mutex_);
    for (const auto& job : jobs) {
        if (std::find(jobs_.begin(), jobs_.end(), job) != jobs_.end()) {
            print_error("add_jobs: FIXME job already added", job->diagnostic_name());
            continue;
        }
        jobs_.push_back(job);
        print_error("Job added", job->diagnostic_name());
    }
}

void DaemonThread::remove_jobs(const std::vector<JobPtr>& jobs) {
    if (is_own_thread()) {
        for (const auto& job : jobs) {
            std::erase(jobs_to_add_, job);
            if (std::find(jobs_to_remove_.begin(), jobs_to_remove_.end(), job) ==
                jobs_to_remove_.end())
                jobs_to_remove_.push_back(job);
        }
        return;
    }
    MutexLock g(job_mutex_);
    for (const auto& job : jobs) {
        bool removed = false;
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (*it == job) {
                it = jobs_.erase(it);
                removed = true;
                print_error("Job removed", job->diagnostic_name());
            } else {
                ++it;
            }
        }
        if (!removed)
            print_error("remove_jobs: FIXME job not found", job->diagnostic_name());
    }
}

void DaemonThread::run_jobs() {
    MutexLock g(job_mutex_);
    // Code running in a job on this thread must record its list changes, not take the lock.
    auto previous_runner = runner_id_.exchange(std::this_thread::get_id());
    for (const auto& job : jobs_) {
        try {
            job->run();
        } catch (...) {
            print_stderr("[" + diagnostic_name() + "]", "Exception in job",
                         job->diagnostic_name() + ":", describe_current_exception());
        }
    }
    for (const auto& job : jobs_to_add_) {
        if (std::find(jobs_.begin(), jobs_.end(), job) != jobs_.end())
            continue;
        jobs_.push_back(job);
        print_error("Job added", job->diagnostic_name());
    }
    for (const auto& job : jobs_to_remove_) {
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (*it == job) {
                it = jobs_.erase(it);
                print_error("Job removed", job->diagnostic_name());
            } else {
                ++it;
            }
        }
    }
    jobs_to_add_.clear();
    jobs_to_remove_.clear();
    runner_id_ = previous_runner;
}

void DaemonThread::start() {
    std::shared_ptr<DaemonThread> self = weak_from_this().lock();
    if (!self)
        throw std::logic_error("DaemonThread must be owned by a std::shared_ptr to start");
    {
        MutexLock g(running_mutex_);
        if (started_)
            throw std::logic_error("DaemonThread can only be started once");
        started_ = true;
        running_ = true;
    }
    register_daemon_thread(self);
    std::string name = diagnostic_name();
    MutexLock g(thread_mutex_);
    try {
        thread_ = start_thread(name, [self]() mutable {
            self->thread_main();
            self.reset();
        });
    } catch (...) {
        MutexLock r(running_mutex_);
        running_ = false;
        finished_ = true;
        throw;
    }
}

void DaemonThread::thread_main() {
    thread_id_ = std::this_thread::get_id();
    struct Finish {
        DaemonThread* t;
        ~Finish() {
            MutexLock g(t->running_mutex_);
            t->running_ = false;
            t->finished_ = true;
            // The id may be reused by a later thread, which must not count as this one.
            t->thread_id_ = std::thread::id();
            t->cv_.notify_all();
        }
    } finish{this};
    run();
}

bool DaemonThread::running_locked() const { return running_ && !parent_token_.expired(); }

bool DaemonThread::is_running() const {
    MutexLock g(running_mutex_);
    return running_locked();
}

void DaemonThread::stop() {
    MutexLock g(running_mutex_);
    running_ = false;
    cv_.notify_all();
}

void DaemonThread::wake() {
    MutexLock g(running_mutex_);
    cv_.notify_all();
}

bool DaemonThread::wait_turn(std::chrono::milliseconds d) {
    UniqueLock lock(running_mutex_);
    cv_.wait_for(lock.native(), d, [this]() REQUIRES(running_mutex_) { return !running_locked(); });
    return running_locked();
}

void DaemonThread::run() {
    while (is_running()) {
        if (!wait_turn(turn_interval()))
            break;
        run_jobs();
    }
    on_stop();
}

void DaemonThread::on_stop() { print_error("stopped"); }

void DaemonThread::join() {
    if (thread_id_.load() == std::this_thread::get_id())
        throw std::logic_error("DaemonThread cannot join itself");
    MutexLock g(thread_mutex_);
    if (thread_.joinable())
        thread_.join();
}

bool DaemonThread::join_until(std::chrono::steady_clock::time_point deadline) {
    {
        UniqueLock lock(running_mutex_);
        if (!started_)
            return true;
        if (!cv_.wait_until(lock.native(), deadline,
                            [this]() REQUIRES(running_mutex_) { return finished_; }))
            return false;
    }
    join();
    return true;
}

namespace {

struct DetachedRegistry {
    Mutex mutex;
    std::condition_variable finished; // with `mutex`
    std::map<DetachedThreadId, std::function<void()>> stops GUARDED_BY(mutex);
    DetachedThreadId next GUARDED_BY(mutex) = 0;
};
DetachedRegistry& detached_registry() {
    // Never destroyed: threads may report their end during static destruction.
    static DetachedRegistry* r = new DetachedRegistry;
    return *r;
}

} // namespace

DetachedThreadId register_detached_thread(std::function<void()> stop) {
    DetachedRegistry& r = detached_registry();
    MutexLock g(r.mutex);
    const DetachedThreadId id = ++r.next;
    r.stops.emplace(id, std::move(stop));
    return id;
}

void detached_thread_finished(DetachedThreadId id) {
    DetachedRegistry& r = detached_registry();
    {
        MutexLock g(r.mutex);
        r.stops.erase(id);
    }
    r.finished.notify_all();
}

std::thread start_stoppable_thread(std::string name, std::function<void()> body,
                                   std::function<void()> stop, ThreadOptions options) {
    const DetachedThreadId id = register_detached_thread(std::move(stop));
    try {
        return start_thread(std::move(name), counted_body(id, std::move(body)), options);
    } catch (...) {
        detached_thread_finished(id);
        throw;
    }
}

bool stop_all_daemon_threads(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto threads = live_daemon_threads();
    for (const auto& t : threads)
        t->stop();
    DetachedRegistry& detached = detached_registry();
    std::vector<std::function<void()>> stops;
    {
        MutexLock g(detached.mutex);
        for (const auto& [id, stop] : detached.stops)
            stops.push_back(stop);
    }
    // Called without the registry's lock: a stop may end its thread at once.
    for (const auto& stop : stops)
        stop();
    bool all = true;
    for (const auto& t : threads)
        if (!t->join_until(deadline))
            all = false;
    UniqueLock lock(detached.mutex);
    if (!detached.finished.wait_until(lock.native(), deadline, [&]() REQUIRES(detached.mutex) {
            return detached.stops.empty();
        }))
        all = false;
    return all;
}

// ---------------------------------------------------------------------------------------------

void Handlers::default_do_in_main_thread(std::function<void()> call) {
    print_stderr("Warning: do_in_main_thread called with the default handler from outside the "
                 "main thread (thr: " +
                 current_thread_name() +
                 "); such usage may lead to undefined behavior.  Traceback:\n" +
                 boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
    call();
}

Handlers::MainThreadHandler Handlers::set_do_in_main_thread(MainThreadHandler handler) {
    if (!handler)
        handler = &Handlers::default_do_in_main_thread;
    auto old =
        main_handler_slot().exchange(std::make_shared<const MainThreadHandler>(std::move(handler)));
    return old ? *old : MainThreadHandler(&Handlers::default_do_in_main_thread);
}

Handlers::MainThreadHandler Handlers::get_do_in_main_thread() {
    auto h = main_handler_slot().load();
    return h ? *h : MainThreadHandler(&Handlers::default_do_in_main_thread);
}

void do_in_main_thread(std::function<void()> call) {
    if (is_main_thread()) {
        call();
        return;
    }
    auto h = main_handler_slot().load();
    if (h && *h)
        (*h)(std::move(call));
    else
        Handlers::default_do_in_main_thread(std::move(call));
}

} // namespace zelvar

// Under the thread sanitizer: an exception handed between threads (a promise's error, read by
// the waiting thread and freed by the one that drops the last reference) is counted by the
// standard library's own atomics, which the sanitizer does not see, so it would report the free
// as a race with the waiter's read.
#if defined(__SANITIZE_THREAD__)
#define ZELVAR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELVAR_TSAN 1
#endif
#endif
#ifdef ZELVAR_TSAN
extern "C" const char* __tsan_default_suppressions() {
    return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
#endif
