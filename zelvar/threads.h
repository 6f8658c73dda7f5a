#pragma once
// Stoppable threads that run jobs, the one way to start a thread, main-thread dispatch.
// (Skeleton declarations for the program's start-up; the full module follows.)

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zelvar {

// Called once on the main thread before any other thread exists: records the main thread and
// installs the default handler for errors that escape a thread body.
void setup_thread_excepthook();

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

// Stops every live DaemonThread and joins them within `limit` in total. Returns false when
// one is still running afterwards (the caller then flushes and _exits).
bool stop_all_daemon_threads(std::chrono::milliseconds limit = std::chrono::seconds(5));

} // namespace zelvar
