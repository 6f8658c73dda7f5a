#pragma once
// Run-time invariants: a condition the code relies on, stated where it is relied upon.
// A broken one throws InvariantError when checks are fatal (test processes, and every
// sanitizer build, where ZELVAR_CHECK_INVARIANTS is defined), else it writes a diagnostic with
// the call stack and the program goes on, as it did before the check existed.

#include <string>

#include "zelvar/base/util.h"

namespace zelvar {

class InvariantError : public Error {
  public:
    using Error::Error;
};

// Whether a broken invariant throws; off by default unless built with ZELVAR_CHECK_INVARIANTS.
void set_invariants_fatal(bool fatal);
bool invariants_fatal();

namespace detail {
[[gnu::cold, gnu::noinline]] void invariant_failed(const char* condition, const std::string& text,
                                                   const char* file, int line);
} // namespace detail

} // namespace zelvar

#define ZELVAR_INVARIANT(cond, text)                                                               \
    do {                                                                                           \
        if (!(cond)) [[unlikely]]                                                                  \
            ::zelvar::detail::invariant_failed(#cond, (text), __FILE__, __LINE__);                 \
    } while (0)

// The run-time half of REQUIRES(lock): the lock's owner is this thread.
#define ZELVAR_ASSERT_HELD(lock)                                                                   \
    ZELVAR_INVARIANT((lock).held_by_this_thread(), "caller holds " #lock)
