#pragma once
// Bounded key/value caches for many small, often repeated results (formatted amounts, parsed
// scripts, fetched transactions). Reads and writes are single map operations; keeping each
// cache within its size and dropping entries unused for a while is the work of one shared
// background thread that wakes every 10 seconds, so a cache may exceed its limit for up to one
// tick.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"

namespace zelvar {

class _ExpiringCacheMgr;
struct ExpiringCacheRegistry;

// The part of a cache the manager sees: size limit, time-out and the trimming pass.
class ExpiringCacheBase {
  public:
    ExpiringCacheBase(const ExpiringCacheBase&) = delete;
    ExpiringCacheBase& operator=(const ExpiringCacheBase&) = delete;
    virtual ~ExpiringCacheBase();

    size_t maxlen() const { return maxlen_; }
    const std::string& name() const { return name_; }
    // The time-out in ticks, rounded up; absent when the cache has none.
    std::optional<uint64_t> timeout_ticks() const { return timeout_ticks_; }
    std::optional<double> timeout() const { return timeout_; }

    virtual size_t size() const = 0;
    // Text for diagnostics: class, name, identity, entry count, maxlen and time-out.
    std::string to_string() const;

  protected:
    // Fails with ValueError on a maxlen below 1. A time-out that is not a positive number of
    // seconds means none.
    ExpiringCacheBase(size_t maxlen, std::string name, std::optional<double> timeout);

    // Called by the manager with its lock held: drops timed-out entries, then the least
    // recently used ones beyond maxlen.
    virtual void trim(uint64_t tick) = 0;

    // The tick to stamp entries with.
    static uint64_t current_tick();
    // Registers the cache with the running manager, starting one when none runs. Cheap when
    // nothing has changed since the last call.
    void note_put() {
        const uint64_t g = current_generation();
        if (g == 0 || generation_.load(std::memory_order_relaxed) != g)
            register_with_manager();
    }
    // Must be called first thing by the most derived destructor, before the entries go, so
    // that no trimming pass can reach a half-destroyed cache.
    void deregister();

    // Held for one map operation at a time.
    mutable std::mutex mutex_;

  private:
    friend class _ExpiringCacheMgr;
    friend struct ExpiringCacheRegistry;
    static uint64_t current_generation();
    void register_with_manager();

    const size_t maxlen_;
    const std::string name_;
    const std::optional<double> timeout_;
    const std::optional<uint64_t> timeout_ticks_;
    // Generation of the manager this cache is registered with (0: none); guarded by the
    // manager lock, read without it on the fast path.
    std::atomic<uint64_t> generation_{0};
    bool deregistered_ = false;
};

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class ExpiringCache final : public ExpiringCacheBase {
  public:
    using Entry = std::pair<uint64_t, V>; // tick of last use, value
    using Map = std::unordered_map<K, Entry, Hash, KeyEqual>;

    explicit ExpiringCache(size_t maxlen = 10000, std::string name = "An Unnamed Cache",
                           std::optional<double> timeout = std::nullopt)
        : ExpiringCacheBase(maxlen, std::move(name), timeout) {}
    ~ExpiringCache() override {
        deregister();
        // Values may own other caches; they go without this cache's lock held.
        Map doomed;
        {
            std::lock_guard g(mutex_);
            doomed.swap(map_);
        }
    }

    // The value, after stamping the entry with the current tick (recently read entries survive
    // trimming); absent or `default_value` when the key is missing.
    std::optional<V> get(const K& key) {
        const uint64_t tick = current_tick();
        std::lock_guard g(mutex_);
        auto it = map_.find(key);
        if (it == map_.end())
            return std::nullopt;
        it->second.first = tick;
        return it->second.second;
    }
    V get(const K& key, V default_value) {
        auto v = get(key);
        return v ? std::move(*v) : std::move(default_value);
    }

    void put(const K& key, V value) {
        const uint64_t tick = current_tick();
        std::optional<V> replaced;
        {
            std::lock_guard g(mutex_);
            auto [it, inserted] = map_.try_emplace(key, tick, std::move(value));
            if (!inserted) {
                replaced.emplace(std::move(it->second.second));
                it->second = Entry(tick, std::move(value));
            }
        }
        note_put();
    }

    // A copy of the entries (key → tick of last use, value).
    Map copy_dict() const {
        std::lock_guard g(mutex_);
        return map_;
    }

    size_t size() const override {
        std::lock_guard g(mutex_);
        return map_.size();
    }

  protected:
    void trim(uint64_t tick) override;

  private:
    // Removes the keys whose stamp is still the one seen in the snapshot (an entry used since
    // then stays); returns how many went.
    size_t remove_unchanged(const std::vector<std::pair<K, uint64_t>>& victims);
    std::vector<std::pair<K, uint64_t>> snapshot() const {
        std::lock_guard g(mutex_);
        std::vector<std::pair<K, uint64_t>> out;
        out.reserve(map_.size());
        for (const auto& [k, e] : map_)
            out.emplace_back(k, e.first);
        return out;
    }

    Map map_;
};

// The process's cache manager: one background thread that trims every registered cache once
// per tick. Created with the first put, stopped when the last registered cache is destroyed or
// by the end-of-main stop of daemon threads; a later put starts a fresh one.
class _ExpiringCacheMgr final : public DaemonThread {
  public:
    static constexpr double tick_interval = 10.0; // seconds

    explicit _ExpiringCacheMgr(uint64_t generation) : generation_(generation) {}
    std::string diagnostic_name() const override { return "_ExpiringCacheMgr"; }

    // The shared tick counter; it only grows, also across managers and forks, so stamps stay
    // comparable.
    static uint64_t tick();
    // Manager generation: increased each time a new manager starts (0 before the first).
    static uint64_t generation();
    // Whether a manager thread is running now.
    static bool running();
    // Number of caches registered with the current manager.
    static size_t live_count();

    // For tests: performs one tick on the calling thread (counter increase and trimming pass).
    static void tick_once();
    // For tests: while paused, the thread's wake-ups do nothing, so only tick_once ticks.
    static void set_ticks_paused(bool paused);

    // Writes a trimming diagnostic prefixed with the manager's name.
    static void report(const std::string& text);

  protected:
    void run() override;
    std::chrono::milliseconds turn_interval() const override;

  private:
    friend struct ExpiringCacheRegistry;
    friend class ExpiringCacheBase;
    // One trimming pass over the registered caches, with the manager lock held.
    static void trim_all_locked(uint64_t tick);

    const uint64_t generation_;
    std::atomic<std::thread::id> thread_id_{};
};

template <class K, class V, class Hash, class KeyEqual>
size_t ExpiringCache<K, V, Hash, KeyEqual>::remove_unchanged(
    const std::vector<std::pair<K, uint64_t>>& victims) {
    Map doomed;
    size_t removed = 0;
    {
        std::lock_guard g(mutex_);
        for (const auto& [key, stamp] : victims) {
            auto it = map_.find(key);
            if (it == map_.end() || it->second.first != stamp)
                continue; // gone already, or used since the snapshot
            doomed.insert(map_.extract(it));
            ++removed;
        }
    }
    return removed; // `doomed` frees the values outside the cache lock
}

template <class K, class V, class Hash, class KeyEqual>
void ExpiringCache<K, V, Hash, KeyEqual>::trim(uint64_t tick) {
    using clock = std::chrono::steady_clock;
    auto msec_since = [](clock::time_point t0) {
        return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    };

    if (auto tt = timeout_ticks(); tt && tick % *tt == 0 && tick >= *tt && size() > 0) {
        const auto t0 = clock::now();
        const uint64_t cutoff = tick - *tt;
        auto snap = snapshot();
        std::erase_if(snap, [cutoff](const auto& e) { return e.second >= cutoff; });
        if (!snap.empty()) {
            size_t n = remove_unchanged(snap);
            if (n)
                _ExpiringCacheMgr::report(fmt::format(
                    "{}: flushed {} timed-out items in {:.02f} msec", name(), n, msec_since(t0)));
        }
    }

    if (size() > maxlen()) {
        const auto t0 = clock::now();
        auto snap = snapshot();
        if (snap.size() <= maxlen())
            return; // shrank meanwhile
        const size_t excess = snap.size() - maxlen();
        // Oldest stamps first; within one tick the order does not matter.
        std::nth_element(snap.begin(), snap.begin() + static_cast<ptrdiff_t>(excess - 1),
                         snap.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        snap.resize(excess);
        size_t n = remove_unchanged(snap);
        if (n)
            _ExpiringCacheMgr::report(
                fmt::format("{}: flushed {} items in {:.02f} msec", name(), n, msec_since(t0)));
    }
}

} // namespace zelvar
