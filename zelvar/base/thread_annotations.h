#pragma once
// Clang's thread-safety annotations, and a mutex and a scoped lock that carry them, so that
// `clang -Wthread-safety` checks which lock guards which member. Other compilers see no-ops.

#include <mutex>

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
#define EXCLUDES(...) ZELVAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZELVAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZELVAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace zelvar {

// std::mutex under the annotations (libstdc++'s own carries none).
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    std::mutex& native() { return m_; }

  private:
    std::mutex m_;
};

// std::lock_guard for Mutex.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& m_;
};

} // namespace zelvar
