#pragma once
// Collates frequent calls of a GUI method: a call runs the method at once when the last run is
// at least `rate` seconds back; otherwise it is deferred to a single later run with the latest
// arguments. With `ts_after` the gap is measured from the end of a run rather than its start.
//
// RateLimited<R(Args...)> is a member object bound to one owner; ClassRateLimited<Owner,
// R(Args...)> is one state per class and method, running the method once for every living
// instance that called, each with its own latest arguments. Both are GUI-thread only. A call's
// result is the method's (std::optional<R>, absent when deferred; for a void method whether it
// ran at once).
//
// Seams for tests: the clock (seconds, monotonic by default) and the scheduler that runs a
// callback after some milliseconds (by default a single-shot QTimer owned by the owner, so that
// nothing runs once the owner is gone).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include "zelvar/base/util.h"

namespace zelvar::qt {

using Scheduler = std::function<void(int ms, std::function<void()>)>;

struct RateLimitSeams {
    Clock clock;         // empty: a monotonic clock
    Scheduler scheduler; // empty: a single-shot QTimer of the owner
};

namespace detail {
double monotonic_seconds();
void require_gui_thread();
// Milliseconds of a wait in seconds, in whole milliseconds.
int wait_ms(double seconds);
Scheduler owner_timer_scheduler(QPointer<QObject> owner);

template <class R> using RateResult = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;

// The timing shared by both modes: time stamps, the pending timer, the counter.
class RateLimiterCore : public PrintError {
  public:
    RateLimiterCore(double rate, bool ts_after, std::string qualname, RateLimitSeams seams)
        : rate_(rate), ts_after_(ts_after), qualname_(std::move(qualname)),
          clock_(std::move(seams.clock)), scheduler_(std::move(seams.scheduler)) {}

    std::string diagnostic_name() const override { return "rate_limited:" + qualname_; }
    double rate() const { return rate_; }
    bool pending() const { return pending_; }
    // Drops the pending deferred run, if any: a timer already started then does nothing.
    void kill_timer() {
        ++*generation_;
        pending_ = false;
    }

  protected:
    double now() const { return clock_ ? clock_() : monotonic_seconds(); }
    // Counts the call; true when the run is to happen now, else a timer is (or was) started.
    bool admit(const std::function<void()>& on_timer) {
        ++counter_;
        if (pending_)
            return false;
        const double wait = rate_ - (now() - last_ts_);
        if (wait <= 0)
            return true;
        pending_ = true;
        schedule(wait, on_timer);
        return false;
    }
    // Around one run of the method.
    template <class F>
    auto timed_run(bool from_timer, const std::function<void()>& on_timer, F&& body) {
        const double t0 = now();
        const long c0 = counter_;
        auto finish = [&] {
            const double tf = now();
            if (ts_after_) {
                last_ts_ = tf;
            } else if (tf - t0 > rate_) {
                print_error(
                    fmt::format("method took too long: {} > {}. Fudging timestamps to compensate.",
                                tf - t0, rate_));
                last_ts_ = tf;
            } else {
                last_ts_ = t0;
            }
            const bool reentrant = counter_ != c0;
            if (from_timer) {
                if (reentrant) {
                    print_error("*** detected a re-entrant call, re-starting timer");
                    schedule(rate_ - (tf - last_ts_), on_timer);
                } else {
                    pending_ = false;
                }
            } else if (reentrant) {
                print_error("*** detected a re-entrant call");
            }
        };
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            finish();
        } else {
            auto result = body();
            finish();
            return result;
        }
    }
    void set_default_scheduler(QPointer<QObject> owner) {
        if (!scheduler_)
            scheduler_ = owner_timer_scheduler(std::move(owner));
    }

  private:
    void schedule(double seconds, const std::function<void()>& on_timer) {
        scheduler_(wait_ms(seconds), [generation = generation_, at = *generation_, on_timer] {
            if (*generation == at)
                on_timer();
        });
    }

    double rate_;
    bool ts_after_;
    std::string qualname_;
    Clock clock_;
    Scheduler scheduler_;
    double last_ts_ = 0;
    long counter_ = 0;
    bool pending_ = false;
    // Counts kill_timer calls; shared with the started timers, which may outlive this object.
    std::shared_ptr<long> generation_ = std::make_shared<long>(0);
};
} // namespace detail

template <class Sig> class RateLimited;

template <class R, class... Args> class RateLimited<R(Args...)> : public detail::RateLimiterCore {
  public:
    using Result = detail::RateResult<R>;

    template <class Owner>
    RateLimited(Owner* owner, R (Owner::*method)(Args...), double rate, std::string qualname,
                bool ts_after = false, RateLimitSeams seams = {})
        : RateLimiterCore(rate, ts_after, std::move(qualname), std::move(seams)), owner_(owner),
          method_([owner, method](Args... args) -> R {
              return (owner->*method)(std::forward<Args>(args)...);
          }) {
        set_default_scheduler(owner_);
        // The timer's callback may outlive a deferred call but never this object's owner; the
        // owner is checked before the method runs.
        alive_ = std::make_shared<RateLimited*>(this);
    }
    ~RateLimited() override { *alive_ = nullptr; }
    RateLimited(const RateLimited&) = delete;
    RateLimited& operator=(const RateLimited&) = delete;

    // Calls the method now or later (see the header).
    Result operator()(Args... args) {
        detail::require_gui_thread();
        saved_.emplace(std::forward<Args>(args)...);
        if (!admit(timer_callback()))
            return Result{};
        return run(false);
    }

  private:
    std::function<void()> timer_callback() {
        return [alive = alive_] {
            if (RateLimited* self = *alive)
                self->run(true);
        };
    }
    Result run(bool from_timer) {
        if (!owner_ || !saved_)
            return Result{};
        auto args = std::move(*saved_);
        saved_.reset();
        return timed_run(from_timer, timer_callback(), [&]() -> Result {
            if constexpr (std::is_void_v<R>) {
                std::apply(method_, std::move(args));
                return true;
            } else {
                return std::apply(method_, std::move(args));
            }
        });
    }

    QPointer<QObject> owner_;
    std::function<R(Args...)> method_;
    std::optional<std::tuple<std::decay_t<Args>...>> saved_;
    std::shared_ptr<RateLimited*> alive_;
};

template <class Owner, class Sig> class ClassRateLimited;

template <class Owner, class R, class... Args>
class ClassRateLimited<Owner, R(Args...)> : public detail::RateLimiterCore {
    static_assert(std::is_base_of_v<QObject, Owner>, "instances are held by QPointer");

  public:
    using Result = detail::RateResult<R>;

    ClassRateLimited(R (Owner::*method)(Args...), double rate, std::string qualname,
                     bool ts_after = false, RateLimitSeams seams = {})
        : RateLimiterCore(rate, ts_after, std::move(qualname), std::move(seams)), method_(method) {
        // The class's state lives as long as the program: the timer needs no owner.
        set_default_scheduler(QPointer<QObject>(QCoreApplication::instance()));
    }
    ClassRateLimited(const ClassRateLimited&) = delete;
    ClassRateLimited& operator=(const ClassRateLimited&) = delete;

    // The result is the calling instance's, when the run happened at once.
    Result operator()(Owner* self, Args... args) {
        detail::require_gui_thread();
        store(self, std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...));
        if (!admit([this] { run(nullptr, true); }))
            return Result{};
        return run(self, false);
    }

    // Drops an instance's pending run (its clean-up); the others keep theirs.
    void forget(Owner* self) {
        std::erase_if(saved_, [self](const auto& entry) { return entry.first == self; });
        if (saved_.empty())
            kill_timer();
    }

  private:
    void store(Owner* self, std::tuple<std::decay_t<Args>...> args) {
        for (auto& entry : saved_)
            if (entry.first == self) {
                entry.second = std::move(args);
                return;
            }
        saved_.emplace_back(QPointer<Owner>(self), std::move(args));
    }
    Result run(Owner* caller, bool from_timer) {
        auto batch = std::move(saved_);
        saved_.clear();
        return timed_run(
            from_timer, [this] { run(nullptr, true); },
            [&]() -> Result {
                Result result{};
                for (auto& [instance, args] : batch) {
                    if (!instance)
                        continue; // destroyed meanwhile
                    Owner* obj = instance.data();
                    if constexpr (std::is_void_v<R>) {
                        std::apply([&](auto&&... a) { (obj->*method_)(a...); }, std::move(args));
                        if (obj == caller)
                            result = true;
                    } else {
                        auto r = std::apply([&](auto&&... a) { return (obj->*method_)(a...); },
                                            std::move(args));
                        if (obj == caller)
                            result = std::move(r);
                    }
                }
                return result;
            });
    }

    R (Owner::*method_)(Args...);
    std::vector<std::pair<QPointer<Owner>, std::tuple<std::decay_t<Args>...>>> saved_;
};

} // namespace zelvar::qt
