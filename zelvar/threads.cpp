/*
 * Keeps the main thread's liveness token, a shared pointer that reset() or the destructor
 * releases.
 */
#include "zelvar/threads.h"

namespace zelvar {

void setup_thread_excepthook() {}

MainThreadToken::MainThreadToken() : token_(std::make_shared<int>(0)) {}
MainThreadToken::~MainThreadToken() { reset(); }
void MainThreadToken::reset() { token_.reset(); }

bool stop_all_daemon_threads(std::chrono::milliseconds) { return true; }

} // namespace zelvar
