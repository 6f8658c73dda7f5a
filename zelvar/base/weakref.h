#pragma once
// Weak references with which windows avoid keeping wallets and each other alive, weak bound
// methods, destruction callbacks, an ordered list of callbacks (Event), a counter and a value
// computed once. None of these take locks except Event, Monotonic and cachedproperty: they are
// used from the thread that owns the objects involved.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"

namespace zelvar {

// A weak reference to an object owned by std::shared_ptr.
template <class T> using Weak = std::weak_ptr<T>;

namespace detail {
// Text of an object for diagnostics: its diagnostic name when it has one, else its class.
template <class T> std::string object_text(const T& obj) {
    if constexpr (std::is_base_of_v<PrintError, T>)
        return obj.diagnostic_name();
    else if constexpr (std::is_polymorphic_v<T>)
        return demangle(typeid(obj).name());
    else
        return demangle(typeid(T).name());
}
} // namespace detail

// ---------------------------------------------------------------------------------------------
// Weak bound methods

class MethodProxyBase {
  public:
    // Receives the proxy and the text of a call on a dead reference. Empty: print nothing.
    using PrintFunc = std::function<void(const MethodProxyBase&, const std::string&)>;

    // The function used by proxies without their own; the initial one writes a diagnostic.
    static void set_default_print_func(PrintFunc f);
    static PrintFunc default_print_func();
    // This proxy's own function, replacing the default for it (also when empty).
    void set_print_func(PrintFunc f) { own_print_.emplace(std::move(f)); }
    void reset_print_func() { own_print_.reset(); }

    const std::string& qualified_name() const { return qualname_; }
    const std::string& referent_text() const { return referent_; }

  protected:
    MethodProxyBase(std::string qualname, std::string referent)
        : qualname_(std::move(qualname)), referent_(std::move(referent)) {}
    void report_dead() const;

  private:
    std::string qualname_;
    std::string referent_;
    std::optional<PrintFunc> own_print_;
};

// A method of an object held weakly. Calling it while the object lives calls the method and
// returns its result (true for methods returning void); once the object is gone it does nothing,
// returns nothing (false), and reports the call to its print function.
template <class T, class M> class MethodProxy : public MethodProxyBase {
  public:
    MethodProxy(std::weak_ptr<T> obj, M method, std::string qualname, std::string referent)
        : MethodProxyBase(std::move(qualname), std::move(referent)), obj_(std::move(obj)),
          method_(method) {}

    template <class... Args> auto operator()(Args&&... args) const {
        using R = std::invoke_result_t<M, T*, Args&&...>;
        auto obj = obj_.lock();
        if constexpr (std::is_void_v<R>) {
            if (!obj) {
                report_dead();
                return false;
            }
            std::invoke(method_, obj.get(), std::forward<Args>(args)...);
            return true;
        } else {
            using Result = std::optional<std::remove_cvref_t<R>>;
            if (!obj) {
                report_dead();
                return Result();
            }
            return Result(std::invoke(method_, obj.get(), std::forward<Args>(args)...));
        }
    }

    bool alive() const { return !obj_.expired(); }
    const std::weak_ptr<T>& object() const { return obj_; }

  private:
    std::weak_ptr<T> obj_;
    M method_;
};

// The weak form of `obj->*method`; `qualified_name` names it in the dead-reference report
// (e.g. "Window.update_history"). The object's text is taken now, while it lives.
template <class T, class M>
MethodProxy<T, M> weak_method(const std::shared_ptr<T>& obj, M method, std::string qualified_name) {
    std::string text = obj ? detail::object_text(*obj) : std::string("None");
    return MethodProxy<T, M>(obj, method, std::move(qualified_name), std::move(text));
}
template <class T, class M>
MethodProxy<T, M> weak_method(const std::weak_ptr<T>& obj, M method, std::string qualified_name) {
    return weak_method(obj.lock(), method, std::move(qualified_name));
}

// ---------------------------------------------------------------------------------------------
// Destruction callbacks

// Base of objects that run callbacks when destroyed (after their own members are gone).
// Copies and moves start without callbacks.
class Finalizable {
  public:
    Finalizable() = default;
    Finalizable(const Finalizable&) {}
    Finalizable& operator=(const Finalizable&) { return *this; }
    ~Finalizable();

  private:
    template <class F> friend void finalize(Finalizable& obj, F&& callback);
    std::vector<std::function<void()>> finalizers_;
};

// Runs `callback` when `obj` is destroyed. A callback must not throw (errors are written to
// standard error).
template <class F> void finalize(Finalizable& obj, F&& callback) {
    obj.finalizers_.emplace_back(std::forward<F>(callback));
}

// When `obj` is destroyed, writes `message` as a diagnostic; by default "[<name>] finalized"
// with the object's diagnostic name (its class's name for objects without one), taken now.
template <class T>
void finalization_print_error(T& obj, std::optional<std::string> message = std::nullopt) {
    static_assert(std::is_base_of_v<Finalizable, T>, "finalization needs a Finalizable object");
    std::string text = message ? *message : "[" + detail::object_text(obj) + "] finalized";
    finalize(obj, [text = std::move(text)] { print_error(text); });
}

// ---------------------------------------------------------------------------------------------
// Weak containers

namespace weak {

template <class T> using ref = std::weak_ptr<T>;
template <class T, class M> using Method = MethodProxy<T, M>;

// A set of objects held weakly; an object leaves it when destroyed.
template <class T> class Set {
  public:
    void add(const std::shared_ptr<T>& obj) { items_.insert(obj); }
    void discard(const std::shared_ptr<T>& obj) { items_.erase(std::weak_ptr<T>(obj)); }
    bool contains(const std::shared_ptr<T>& obj) const {
        auto it = items_.find(std::weak_ptr<T>(obj));
        return it != items_.end() && !it->expired();
    }
    size_t size() {
        prune();
        return items_.size();
    }
    bool empty() { return size() == 0; }
    void clear() { items_.clear(); }
    // The living members, in no particular order.
    std::vector<std::shared_ptr<T>> items() {
        std::vector<std::shared_ptr<T>> out;
        for (auto it = items_.begin(); it != items_.end();) {
            if (auto p = it->lock()) {
                out.push_back(std::move(p));
                ++it;
            } else {
                it = items_.erase(it);
            }
        }
        return out;
    }

  private:
    void prune() {
        std::erase_if(items_, [](const auto& w) { return w.expired(); });
    }
    std::set<std::weak_ptr<T>, std::owner_less<std::weak_ptr<T>>> items_;
};

// A map whose values are held weakly; an entry leaves it when its value is destroyed.
template <class K, class V> class ValueDictionary {
  public:
    void set(const K& key, const std::shared_ptr<V>& value) { items_[key] = value; }
    // The value, or null when absent or destroyed (the entry is then dropped).
    std::shared_ptr<V> get(const K& key) {
        auto it = items_.find(key);
        if (it == items_.end())
            return nullptr;
        auto p = it->second.lock();
        if (!p)
            items_.erase(it);
        return p;
    }
    bool contains(const K& key) { return get(key) != nullptr; }
    bool erase(const K& key) { return items_.erase(key) > 0; }
    size_t size() {
        prune();
        return items_.size();
    }
    bool empty() { return size() == 0; }
    void clear() { items_.clear(); }
    std::vector<std::pair<K, std::shared_ptr<V>>> items() {
        std::vector<std::pair<K, std::shared_ptr<V>>> out;
        for (auto it = items_.begin(); it != items_.end();) {
            if (auto p = it->second.lock()) {
                out.emplace_back(it->first, std::move(p));
                ++it;
            } else {
                it = items_.erase(it);
            }
        }
        return out;
    }

  private:
    void prune() {
        std::erase_if(items_, [](const auto& kv) { return kv.second.expired(); });
    }
    std::map<K, std::weak_ptr<V>> items_;
};

// A map whose keys are held weakly; an entry leaves it when its key is destroyed.
template <class K, class V> class KeyDictionary {
  public:
    void set(const std::shared_ptr<K>& key, V value) { items_[key] = std::move(value); }
    // The value for a living key, or absent.
    std::optional<V> get(const std::shared_ptr<K>& key) const {
        if (!key)
            return std::nullopt;
        auto it = items_.find(std::weak_ptr<K>(key));
        if (it == items_.end())
            return std::nullopt;
        return it->second;
    }
    bool contains(const std::shared_ptr<K>& key) const { return get(key).has_value(); }
    bool erase(const std::shared_ptr<K>& key) { return items_.erase(std::weak_ptr<K>(key)) > 0; }
    size_t size() {
        prune();
        return items_.size();
    }
    bool empty() { return size() == 0; }
    void clear() { items_.clear(); }
    std::vector<std::pair<std::shared_ptr<K>, V>> items() {
        std::vector<std::pair<std::shared_ptr<K>, V>> out;
        for (auto it = items_.begin(); it != items_.end();) {
            if (auto p = it->first.lock()) {
                out.emplace_back(std::move(p), it->second);
                ++it;
            } else {
                it = items_.erase(it);
            }
        }
        return out;
    }

  private:
    void prune() {
        std::erase_if(items_, [](const auto& kv) { return kv.first.expired(); });
    }
    std::map<std::weak_ptr<K>, V, std::owner_less<std::weak_ptr<K>>> items_;
};

} // namespace weak

// ---------------------------------------------------------------------------------------------
// Event

// An ordered list of callbacks, some held weakly through their object. Calling it calls every
// entry in order with the arguments, over a copy of the list, so entries added or removed during
// a call take effect on the next one. A weak entry whose object is gone is dropped and skipped.
// An exception from an entry propagates and the remaining entries are not called.
// The list has a lock of its own, held only while it is read or changed, never during a call:
// connection threads fire shared events while the network thread attaches to them.
template <class... Args> class Event {
  public:
    using Function = std::function<void(Args...)>;
    // Identifies an entry for remove().
    using Id = uint64_t;

    Id append(Function fn, std::string description = "function") EXCLUDES(mutex_) {
        return add(SIZE_MAX, std::move(fn), std::nullopt, std::move(description));
    }
    Id insert(size_t pos, Function fn, std::string description = "function") EXCLUDES(mutex_) {
        return add(pos, std::move(fn), std::nullopt, std::move(description));
    }
    // A weak entry: `obj->*method(args...)` while the object lives.
    template <class T, class M>
    Id append_weak(const std::shared_ptr<T>& obj, M method, std::string qualified_name)
        EXCLUDES(mutex_) {
        return insert_weak(SIZE_MAX, obj, method, std::move(qualified_name));
    }
    template <class T, class M>
    Id insert_weak(size_t pos, const std::shared_ptr<T>& obj, M method, std::string qualified_name)
        EXCLUDES(mutex_) {
        std::weak_ptr<T> w = obj;
        Function fn = [w, method](Args... args) {
            if (auto p = w.lock())
                std::invoke(method, p.get(), args...);
        };
        return add(pos, std::move(fn), std::weak_ptr<void>(w), std::move(qualified_name));
    }

    bool remove(Id id) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [id](const Entry& e) { return e.id == id; });
        if (it == entries_.end())
            return false;
        entries_.erase(it);
        return true;
    }
    void clear() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        entries_.clear();
    }
    size_t size() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return entries_.size();
    }
    bool empty() const EXCLUDES(mutex_) { return size() == 0; }

    void operator()(Args... args) EXCLUDES(mutex_) {
        std::vector<Entry> snapshot;
        {
            MutexLock lock(mutex_);
            snapshot = entries_;
        }
        for (const Entry& e : snapshot) {
            if (e.guard && e.guard->expired()) {
                remove(e.id);
                continue;
            }
            e.fn(args...);
        }
    }

    // "Event([" descriptions "])".
    std::string to_string() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        std::string out = "Event([";
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (i)
                out += ", ";
            out += entries_[i].description;
        }
        return out + "])";
    }

  private:
    struct Entry {
        Function fn;
        std::optional<std::weak_ptr<void>> guard;
        std::string description;
        Id id;
    };
    Id add(size_t pos, Function fn, std::optional<std::weak_ptr<void>> guard, std::string desc)
        EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        Id id = next_id_++;
        pos = std::min(pos, entries_.size());
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(pos),
                        Entry{std::move(fn), std::move(guard), std::move(desc), id});
        return id;
    }
    mutable Mutex mutex_;
    std::vector<Entry> entries_ GUARDED_BY(mutex_);
    Id next_id_ GUARDED_BY(mutex_) = 1;
};

// ---------------------------------------------------------------------------------------------

// A counter returning 0, 1, 2, ... on successive calls, from any thread.
class Monotonic {
  public:
    uint64_t operator()() { return next_.fetch_add(1, std::memory_order_relaxed); }

  private:
    std::atomic<uint64_t> next_{0};
};

// A value computed on first access and then kept, for values derived once from immutable
// objects. Safe to read from several threads; copies keep a computed value.
template <class T> class cachedproperty {
  public:
    cachedproperty() = default;
    cachedproperty(const cachedproperty& other) {
        if (other.done_.load(std::memory_order_acquire)) {
            std::call_once(once_, [&] { value_.emplace(*other.value_); });
            done_.store(true, std::memory_order_release);
        }
    }
    cachedproperty& operator=(const cachedproperty&) = delete;

    template <class F> const T& get(F&& compute) const {
        std::call_once(once_, [&] {
            value_.emplace(std::forward<F>(compute)());
            done_.store(true, std::memory_order_release);
        });
        return *value_;
    }

  private:
    mutable std::once_flag once_;
    mutable std::optional<T> value_;
    mutable std::atomic<bool> done_{false};
};

} // namespace zelvar
