#include "zelvar/base/expiring_cache.h"

#include <cmath>
#include <limits>
#include <new>

#include <pthread.h>

namespace zelvar {

// Process-wide state shared by all caches and managers. Allocated once and never destroyed, so
// caches that are static objects can still deregister during static destruction.
//
// Lock order: `lock` before any cache's mutex. No cache mutex is held while `lock` is taken.
struct ExpiringCacheRegistry {
    std::recursive_mutex lock;
    std::vector<ExpiringCacheBase*> caches; // every live cache, registered or not
    // Registrations count against this generation; `live` is the number of caches whose
    // generation_ equals it.
    uint64_t registered_generation = 0;
    size_t live = 0;
    uint64_t generation_counter = 0;
    std::shared_ptr<_ExpiringCacheMgr> mgr;
    // The running manager's generation, 0 when no manager thread runs; read by every put.
    std::atomic<uint64_t> active_generation{0};
    std::atomic<uint64_t> tick{0};
    std::atomic<bool> paused{false};

    static ExpiringCacheRegistry& get() {
        static ExpiringCacheRegistry* r = [] {
            auto* p = new ExpiringCacheRegistry;
            pthread_atfork(&prepare_fork, &parent_after_fork, &child_after_fork);
            return p;
        }();
        return *r;
    }

    bool is_live(const ExpiringCacheBase* c) const {
        return std::find(caches.begin(), caches.end(), c) != caches.end();
    }

    // With `lock` held: a new manager and thread; caches registered with the previous one
    // carry over (they were registered when its thread died, not when the last cache went).
    void start_manager_locked() {
        const uint64_t g = ++generation_counter;
        for (auto* c : caches) {
            if (registered_generation != 0 &&
                c->generation_.load(std::memory_order_relaxed) == registered_generation)
                c->generation_.store(g, std::memory_order_relaxed);
        }
        registered_generation = g;
        // The previous manager, if any, has finished its loop; its thread lets go of it.
        mgr = std::make_shared<_ExpiringCacheMgr>(g);
        mgr->start();
        active_generation.store(g, std::memory_order_release);
    }

    // The fork handlers. A fork copies only the forking thread: the child must not find a lock
    // held by a thread that no longer exists, nor wait for a manager thread it does not have.
    static void prepare_fork() {
        auto& r = get();
        r.lock.lock();
        for (auto* c : r.caches)
            c->mutex_.lock();
    }
    static void parent_after_fork() {
        auto& r = get();
        for (auto it = r.caches.rbegin(); it != r.caches.rend(); ++it)
            (*it)->mutex_.unlock();
        r.lock.unlock();
    }
    static void child_after_fork() {
        auto& r = get();
        // A recursive mutex records its owner's thread id, which differs in the child, so the
        // locks are built anew rather than unlocked.
        for (auto* c : r.caches)
            new (&c->mutex_) std::mutex;
        new (&r.lock) std::recursive_mutex;
        // The manager object is kept alive on purpose: its thread does not exist here, and
        // destroying it would wait for that thread forever.
        if (r.mgr)
            new std::shared_ptr<_ExpiringCacheMgr>(std::move(r.mgr));
        r.mgr.reset();
        // Forget every registration; the next put in the child starts a fresh manager.
        r.registered_generation = ++r.generation_counter;
        r.live = 0;
        r.active_generation.store(0, std::memory_order_relaxed);
    }
};

namespace {

std::optional<uint64_t> ticks_for(std::optional<double> timeout) {
    if (!timeout || !std::isfinite(*timeout) || !(*timeout > 0))
        return std::nullopt;
    const double ticks = std::ceil(*timeout / _ExpiringCacheMgr::tick_interval);
    if (ticks >= static_cast<double>(std::numeric_limits<uint64_t>::max()))
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(ticks);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ExpiringCacheBase

ExpiringCacheBase::ExpiringCacheBase(size_t maxlen, std::string name, std::optional<double> timeout)
    : maxlen_(maxlen), name_(std::move(name)),
      timeout_(ticks_for(timeout) ? timeout : std::nullopt), timeout_ticks_(ticks_for(timeout)) {
    if (maxlen_ < 1)
        throw ValueError("maxlen must be >= 1");
    auto& r = ExpiringCacheRegistry::get();
    std::lock_guard g(r.lock);
    r.caches.push_back(this);
}

ExpiringCacheBase::~ExpiringCacheBase() {
    // Normally done by the derived destructor already; this covers a derived constructor that
    // threw after the base was built.
    deregister();
}

uint64_t ExpiringCacheBase::current_tick() {
    return ExpiringCacheRegistry::get().tick.load(std::memory_order_relaxed);
}

uint64_t ExpiringCacheBase::current_generation() {
    return ExpiringCacheRegistry::get().active_generation.load(std::memory_order_acquire);
}

void ExpiringCacheBase::register_with_manager() {
    auto& r = ExpiringCacheRegistry::get();
    std::lock_guard g(r.lock);
    if (deregistered_)
        return;
    if (!r.mgr || !r.mgr->is_running()) {
        // A thread that has ended (the main thread after its token is reset, at shutdown) may
        // not start a manager: that thread would outlive the end-of-main stop.
        if (!current_thread_token().expired())
            r.start_manager_locked();
    }
    if (generation_.load(std::memory_order_relaxed) != r.registered_generation) {
        generation_.store(r.registered_generation, std::memory_order_relaxed);
        ++r.live;
    }
}

void ExpiringCacheBase::deregister() {
    auto& r = ExpiringCacheRegistry::get();
    std::shared_ptr<_ExpiringCacheMgr> last;
    {
        std::lock_guard g(r.lock);
        if (deregistered_)
            return;
        deregistered_ = true;
        std::erase(r.caches, this);
        if (r.registered_generation != 0 &&
            generation_.load(std::memory_order_relaxed) == r.registered_generation) {
            generation_.store(0, std::memory_order_relaxed);
            if (--r.live == 0 && r.mgr) {
                last = std::move(r.mgr);
                r.active_generation.store(0, std::memory_order_release);
            }
        }
    }
    if (last) {
        // Joined without the lock: the thread may be waiting for it to finish a tick.
        last->stop();
        if (last->thread_id_.load() != std::this_thread::get_id())
            last->join();
    }
}

std::string ExpiringCacheBase::to_string() const {
    const size_t n = size();
    std::string timeout = timeout_ ? fmt::format("{:.1f} s", *timeout_) : "none";
    return fmt::format("<ExpiringCache \"{}\" {} {} {}, maxlen {}, timeout {}>", name_,
                       static_cast<const void*>(this), n, n == 1 ? "item" : "items", maxlen_,
                       timeout);
}

// ---------------------------------------------------------------------------------------------
// _ExpiringCacheMgr

uint64_t _ExpiringCacheMgr::tick() {
    return ExpiringCacheRegistry::get().tick.load(std::memory_order_relaxed);
}

uint64_t _ExpiringCacheMgr::generation() {
    auto& r = ExpiringCacheRegistry::get();
    std::lock_guard g(r.lock);
    return r.generation_counter;
}

bool _ExpiringCacheMgr::running() {
    auto& r = ExpiringCacheRegistry::get();
    std::lock_guard g(r.lock);
    return r.mgr && r.mgr->is_running();
}

size_t _ExpiringCacheMgr::live_count() {
    auto& r = ExpiringCacheRegistry::get();
    std::lock_guard g(r.lock);
    return r.live;
}

void _ExpiringCacheMgr::tick_once() {
    auto& r = ExpiringCacheRegistry::get();
    std::lock_guard g(r.lock);
    trim_all_locked(r.tick.fetch_add(1, std::memory_order_relaxed) + 1);
}

void _ExpiringCacheMgr::set_ticks_paused(bool paused) {
    ExpiringCacheRegistry::get().paused.store(paused);
}

void _ExpiringCacheMgr::trim_all_locked(uint64_t tick) {
    auto& r = ExpiringCacheRegistry::get();
    if (r.registered_generation == 0)
        return; // nothing registered yet (generation_ 0 means "not registered")
    std::vector<ExpiringCacheBase*> registered;
    for (auto* c : r.caches)
        if (c->generation_.load(std::memory_order_relaxed) == r.registered_generation)
            registered.push_back(c);
    for (auto* c : registered) {
        // Freeing a value may have destroyed another cache during this pass.
        if (!r.is_live(c))
            continue;
        try {
            c->trim(tick);
        } catch (...) {
            zelvar::print_stderr("[_ExpiringCacheMgr]", "trimming", c->name(),
                                 "failed:", describe_current_exception());
        }
    }
}

void _ExpiringCacheMgr::report(const std::string& text) {
    zelvar::print_error("[_ExpiringCacheMgr]", text);
}

std::chrono::milliseconds _ExpiringCacheMgr::turn_interval() const {
    return std::chrono::milliseconds(static_cast<int64_t>(tick_interval * 1000));
}

void _ExpiringCacheMgr::run() {
    thread_id_ = std::this_thread::get_id();
    auto& r = ExpiringCacheRegistry::get();
    while (wait_turn(turn_interval())) {
        if (r.paused.load())
            continue;
        std::lock_guard g(r.lock);
        if (r.mgr.get() != this)
            break; // replaced or retired while waiting for the lock
        trim_all_locked(r.tick.fetch_add(1, std::memory_order_relaxed) + 1);
    }
    {
        std::lock_guard g(r.lock);
        if (r.mgr.get() == this)
            r.active_generation.store(0, std::memory_order_release);
    }
    on_stop();
}

} // namespace zelvar
