#pragma once
// Lock rules the compiler checks: clang's -Wthread-safety reads these attributes (a CTest test
// runs it over every file that uses them); under g++ they expand to nothing.
//
// libstdc++'s mutexes and guards carry no attributes, so a lock that should bind is one of the
// wrappers below (or a class marked CAPABILITY of its own), taken through LockGuard/UniqueLock.
// Lock order is left to the thread sanitizer: clang's ordering checks are weak.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ZELVAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELVAR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZELVAR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZELVAR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZELVAR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZELVAR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZELVAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZELVAR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ZELVAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZELVAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZELVAR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZELVAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZELVAR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZELVAR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZELVAR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ZELVAR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZELVAR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zelvar {

// std::mutex as a capability. `native()` is for a condition variable's wait only.
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    std::mutex& native() { return m_; }

  private:
    std::mutex m_;
};

// std::recursive_mutex as a capability. The analysis treats it as exclusive: code that takes it
// again while holding it is marked NO_THREAD_SAFETY_ANALYSIS with its reason.
class CAPABILITY("mutex") RecursiveMutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    void unlock() RELEASE() { m_.unlock(); }

  private:
    std::recursive_mutex m_;
};

// std::shared_mutex as a capability.
class CAPABILITY("mutex") SharedMutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

  private:
    std::shared_mutex m_;
};

// std::lock_guard for any capability with lock()/unlock().
template <class M> class SCOPED_CAPABILITY LockGuard {
  public:
    explicit LockGuard(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~LockGuard() RELEASE() { m_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    M& m_;
};

// Two distinct locks taken together, always in address order, so that code holding the locks
// of two objects never takes them in opposite orders, whichever roles the objects play.
class SCOPED_CAPABILITY PairLock {
  public:
    PairLock(Mutex& a, Mutex& b) ACQUIRE(a, b)
        : first_(std::less<Mutex*>()(&b, &a) ? &b : &a), second_(first_ == &a ? &b : &a) {
        first_->lock();
        second_->lock();
    }
    ~PairLock() RELEASE() {
        second_->unlock();
        first_->unlock();
    }
    PairLock(const PairLock&) = delete;
    PairLock& operator=(const PairLock&) = delete;

  private:
    Mutex* first_;
    Mutex* second_;
};

// std::shared_lock for a SharedMutex.
class SCOPED_CAPABILITY SharedLockGuard {
  public:
    explicit SharedLockGuard(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    ~SharedLockGuard() RELEASE() { m_.unlock_shared(); }
    SharedLockGuard(const SharedLockGuard&) = delete;
    SharedLockGuard& operator=(const SharedLockGuard&) = delete;

  private:
    SharedMutex& m_;
};

// std::unique_lock over a Mutex, for condition variables: `native()` goes to wait(), which
// releases and retakes the mutex, so the analysis sees it held throughout.
class SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& m) ACQUIRE(m) : lock_(m.native()) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;
    std::unique_lock<std::mutex>& native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

// The plain lock of a Mutex.
using MutexLock = LockGuard<Mutex>;

} // namespace zelvar
