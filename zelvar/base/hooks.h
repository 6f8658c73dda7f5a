#pragma once
// Hooks: typed, named points at which the program calls the enabled plug-ins. A layer that fires
// hooks needs only this header; plug-ins implement them through BasePlugin, in the plug-in
// manager's header (zelvar/base/plugins.h).
//
// Locking: each hook's entry list is guarded by the manager's table mutex, held only to read or
// replace the list; implementations run without it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"

namespace zelvar {

class BasePlugin;

namespace plugins::hw_wallet {
class HwPromptHandler; // the hardware plug-ins' prompt handler, held here only by pointer
}

// Threads a hook is fired on. Hooks of the main thread warn when fired elsewhere; the few that
// are documented to run on other threads are declared `any`.
enum class HookThread { main, any };

namespace detail {
SharedMutex& plugin_tables_mutex();
void warn_hook_off_main_thread(std::string_view hook);
// Inside a catch block: the "Plugin error" diagnostic, and the error with its stack on stdout.
void report_plugin_error(std::string_view hook, const BasePlugin& plugin);
// BasePlugin::is_enabled, out of line: this header sees the plug-in class only declared.
bool plugin_enabled(const BasePlugin& plugin);
void report_multiple_results(std::string_view hook, const std::string& results);

template <class R> struct hook_value {
    using type = R;
    static constexpr bool optional = false;
};
template <class T> struct hook_value<std::optional<T>> {
    using type = T;
    static constexpr bool optional = true;
};

template <class T> std::string describe_results(const std::vector<T>& results) {
    if constexpr (fmt::is_formattable<T>::value)
        return fmt::format("[{}]", fmt::join(results, ", "));
    else
        return fmt::format("{} results", results.size());
}
} // namespace detail

class HookBase {
  public:
    constexpr HookBase(std::string_view name, HookThread thread) : name_(name), thread_(thread) {}
    HookBase(const HookBase&) = delete;
    HookBase& operator=(const HookBase&) = delete;

    std::string_view name() const { return name_; }
    bool any_thread() const { return thread_ == HookThread::any; }
    // One relaxed load: whether any plug-in registered an implementation.
    bool has_entries() const { return has_entries_.load(std::memory_order_relaxed); }

  protected:
    ~HookBase() = default;
    void check_thread() const {
        if (thread_ == HookThread::main && !is_main_thread())
            detail::warn_hook_off_main_thread(name_);
    }
    std::atomic<bool> has_entries_{false};

  private:
    std::string_view name_;
    HookThread thread_;
};

template <class Sig> class Hook;

// A named hook with the signature its implementations have. R is void (nothing comes back),
// std::optional<T> (an implementation may answer absent), or a plain T (always an answer).
// The layer that fires a hook declares it, as an inline object in namespace zelvar::hooks.
template <class R, class... Args> class Hook<R(Args...)> : public HookBase {
    static_assert((!std::is_rvalue_reference_v<Args> && ...),
                  "hook arguments are passed to several implementations");

  public:
    using Fn = std::function<R(Args...)>;
    using Value = typename detail::hook_value<R>::type;

    constexpr explicit Hook(std::string_view name, HookThread thread = HookThread::main)
        : HookBase(name, thread) {}

    // Number of registered implementations.
    std::size_t entry_count() const {
        SharedLockGuard lock(detail::plugin_tables_mutex());
        return entries_ ? entries_->size() : 0;
    }

  private:
    struct Entry {
        uint64_t id;
        std::weak_ptr<BasePlugin> plugin;
        Fn fn;
    };
    using Entries = std::vector<Entry>;

    // The entry list is replaced whole, so a caller's snapshot stays valid without the lock.
    // The caller holds the table mutex exclusively.
    void insert_locked(uint64_t id, std::weak_ptr<BasePlugin> plugin, Fn fn)
        REQUIRES(detail::plugin_tables_mutex()) {
        auto next = entries_ ? std::make_shared<Entries>(*entries_) : std::make_shared<Entries>();
        next->push_back(Entry{id, std::move(plugin), std::move(fn)});
        entries_ = std::move(next);
        has_entries_.store(true, std::memory_order_relaxed);
    }
    void erase_locked(uint64_t id) REQUIRES(detail::plugin_tables_mutex()) {
        if (!entries_)
            return;
        auto next = std::make_shared<Entries>();
        for (const Entry& e : *entries_)
            if (e.id != id)
                next->push_back(e);
        has_entries_.store(!next->empty(), std::memory_order_relaxed);
        entries_ = next->empty() ? nullptr : std::move(next);
    }
    std::shared_ptr<const Entries> snapshot() const {
        SharedLockGuard lock(detail::plugin_tables_mutex());
        return entries_;
    }

    // Calls every enabled implementation in registration order; `collect` receives each result.
    template <class Collect, class... A> void call_all(Collect&& collect, A&... args) const;

    std::shared_ptr<const Entries> entries_ GUARDED_BY(detail::plugin_tables_mutex());

    friend class BasePlugin;
    template <class R2, class... Args2, class... A>
    friend auto run_hook(const Hook<R2(Args2...)>& hook, A&&... args);
    template <class R2, class... Args2, class... A>
    friend auto run_hook_multi(const Hook<R2(Args2...)>& hook, A&&... args);
};

// Fires the hook: every enabled plug-in that implements it is called in registration order. An
// error inside an implementation is reported and the next one still runs. For a void hook
// nothing comes back; otherwise the first present result, or absent (when several came back, a
// diagnostic lists them).
template <class R, class... Args, class... A>
auto run_hook(const Hook<R(Args...)>& hook, A&&... args) {
    using H = Hook<R(Args...)>;
    if constexpr (std::is_void_v<R>) {
        if (!hook.has_entries())
            return;
        hook.check_thread();
        hook.call_all([] {}, args...);
    } else {
        using Value = typename H::Value;
        if (!hook.has_entries())
            return std::optional<Value>();
        hook.check_thread();
        std::vector<Value> results;
        hook.call_all([&](Value&& v) { results.push_back(std::move(v)); }, args...);
        if (results.empty())
            return std::optional<Value>();
        if (results.size() > 1)
            detail::report_multiple_results(hook.name(), detail::describe_results(results));
        return std::optional<Value>(std::move(results.front()));
    }
}

// Fires the hook and returns every present result, in registration order.
template <class R, class... Args, class... A>
auto run_hook_multi(const Hook<R(Args...)>& hook, A&&... args) {
    static_assert(!std::is_void_v<R>, "a void hook has no results");
    using Value = typename Hook<R(Args...)>::Value;
    std::vector<Value> results;
    if (!hook.has_entries())
        return results;
    hook.check_thread();
    hook.call_all([&](Value&& v) { results.push_back(std::move(v)); }, args...);
    return results;
}

template <class R, class... Args>
template <class Collect, class... A>
void Hook<R(Args...)>::call_all(Collect&& collect, A&... args) const {
    const std::shared_ptr<const Entries> entries = snapshot();
    if (!entries)
        return;
    (void)collect; // unused by void hooks
    for (const Entry& e : *entries) {
        // Holding the plug-in here keeps it alive until its call returns, even when it is
        // closed meanwhile on another thread.
        const std::shared_ptr<BasePlugin> plugin = e.plugin.lock();
        if (!plugin)
            continue;
        try {
            if (!detail::plugin_enabled(*plugin))
                continue;
            if constexpr (std::is_void_v<R>) {
                e.fn(args...);
            } else if constexpr (detail::hook_value<R>::optional) {
                R r = e.fn(args...);
                if (r)
                    collect(std::move(*r));
            } else {
                collect(e.fn(args...));
            }
        } catch (...) {
            detail::report_plugin_error(name(), *plugin);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Hooks of the foundation

// A hardware key store as the plug-ins see it when it announces itself (hook init_keystore).
class HardwareKeyStoreLink {
  public:
    virtual ~HardwareKeyStoreLink() = default;
    // The key store's device kind ("trezor" …).
    virtual std::string hw_type() const = 0;
    virtual void set_plugin(std::shared_ptr<BasePlugin> plugin) = 0;
    virtual void set_handler(std::shared_ptr<plugins::hw_wallet::HwPromptHandler> handler) = 0;
    // What the device manager pairs by, and the label it asks the user to choose by.
    virtual std::string get_xpub() const = 0;
    virtual std::string get_derivation() const = 0;
    virtual std::optional<std::string> get_label() const = 0;
    virtual void set_label(std::string text) = 0;
};

namespace hooks {
// Fired by a hardware key store at the end of its construction, while its handler is absent.
inline Hook<void(HardwareKeyStoreLink&)> init_keystore{"init_keystore"};
} // namespace hooks

} // namespace zelvar
