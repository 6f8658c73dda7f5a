// The zelvar program. This build knows only the `version` command; the full command line,
// daemon, text and desktop interfaces are connected as they are built.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "zelvar/ecc.h"
#include "zelvar/slp/slp.h"
#include "zelvar/threads.h"
#include "zelvar/util.h"
#include "zelvar/version.h"

namespace {

int run(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
        zelvar::print_msg(zelvar::PACKAGE_VERSION);
        return 0;
    }
    zelvar::print_stderr("zelvar: this build knows only the command 'version'");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // A closed pipe must surface as a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    zelvar::setup_thread_excepthook();
    // The curve backend is chosen once, before any thread can use it.
    zelvar::init_ecc();
    // Script-output protocols are registered before any transaction is parsed.
    zelvar::slp::register_protocols();
    zelvar::MainThreadToken main_token;

    int rc = run(argc, argv);

    // Background threads see their parent end, then are stopped and joined within 5 s.
    main_token.reset();
    if (!zelvar::stop_all_daemon_threads()) {
        std::fflush(nullptr);
        _exit(rc);
    }
    return rc;
}
