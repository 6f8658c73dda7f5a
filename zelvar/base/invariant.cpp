#include "zelvar/base/invariant.h"

#include <atomic>

#include <boost/stacktrace.hpp>

namespace zelvar {

namespace {
#ifdef ZELVAR_CHECK_INVARIANTS
std::atomic<bool> fatal_flag{true};
#else
std::atomic<bool> fatal_flag{false};
#endif
} // namespace

void set_invariants_fatal(bool fatal) { fatal_flag.store(fatal, std::memory_order_relaxed); }
bool invariants_fatal() { return fatal_flag.load(std::memory_order_relaxed); }

namespace detail {
void invariant_failed(const char* condition, const std::string& text, const char* file, int line) {
    std::string what = std::string("invariant broken: ") + text + " (" + condition + ") at " +
                       file + ":" + std::to_string(line);
    // The Error carries its own stack; the report names the caller of this function.
    if (invariants_fatal())
        throw InvariantError(what);
    print_error(what + "\n" + boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64)));
}
} // namespace detail

} // namespace zelvar
