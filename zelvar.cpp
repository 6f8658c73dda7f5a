// The zelvar program: process set-up, then the command-line entry (zelvar/commands/entry.h).

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "zelvar/base/i18n.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"
#include "zelvar/commands/entry.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/network/rsakey.h"
#include "zelvar/slp/slp.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_plugins/internal_plugins.h"

int main(int argc, char** argv) {
    // Keys and nonces come from this source: a broken one must stop the program before anything
    // draws from it.
    if (!zelvar::random_source_passes_self_test()) {
        zelvar::print_stderr(zelvar::_(
            "The system's secure random number source failed its self-test; refusing to start."));
        return 1;
    }
    // A closed pipe must surface as a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    zelvar::setup_thread_excepthook();
    // The curve backend is chosen once, before any thread can use it.
    zelvar::init_ecc();
    // Script-output protocols are registered before any transaction is parsed.
    zelvar::slp::register_protocols();
    // Plug-ins reach the wallet-type tables through the manager, which is built later.
    zelvar::install_wallet_registries();
    zelvar::MainThreadToken main_token;

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    zelvar::ProcessIO io;
    int rc = zelvar::run_main(args, io, zelvar::plugins::internal_plugins());

    // Background threads see their parent end, then are stopped and joined within 5 s.
    main_token.reset();
    if (!zelvar::stop_all_daemon_threads()) {
        std::fflush(nullptr);
        _exit(rc);
    }
    return rc;
}
