// The desktop tests' main: offscreen unless a platform is chosen, a private runtime folder, the
// program's start-up, and one application object for every test: the desktop's own, so that a
// failure thrown in a slot reaches the crash hook as it does in the program.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QApplication>

#include "tests/fixtures/test_startup.h"
#include "zelvar_gui/qt/app/application.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt wants its runtime folder private; the user's may not exist in a build container.
    std::string runtime = (std::filesystem::temp_directory_path() / "zelvar-qt-XXXXXX").string();
    if (!mkdtemp(runtime.data()))
        return 1;
    chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const int rc = zelvar::test::run_test_process(argc, argv, [&] {
        zelvar::qt::ZelvarApplication app(argc, argv);
        return RUN_ALL_TESTS();
    });
    std::error_code ec;
    std::filesystem::remove_all(runtime, ec);
    return rc;
}
