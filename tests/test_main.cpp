// Test processes start up the way the program does: thread hook, main-thread token, and the
// end-of-main stop of background threads.

#include <csignal>

#include <gtest/gtest.h>

#include "zelvar/base/invariant.h"
#include "zelvar/base/threads.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/payments/payments_init.h"
#include "zelvar/slp/slp.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
#ifdef ZELVAR_CHECK_INVARIANTS
    zelvar::set_invariants_fatal(true);
#endif
    zelvar::setup_thread_excepthook();
    // The curve backend is chosen once, before any thread can use it.
    zelvar::init_ecc();
    // Script-output protocols are registered before any transaction is parsed.
    zelvar::slp::register_protocols();
    zelvar::init_payments();
    zelvar::MainThreadToken main_token;
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    main_token.reset();
    zelvar::stop_all_daemon_threads();
    return rc;
}
