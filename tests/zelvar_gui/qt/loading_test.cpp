// The desktop module is loaded by `zelvar gui` alone, from the program's own folder, and only
// when its build id is the program's; every failure ends the run with a text and status 1.

#include <csignal>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/gui_test_support.h"
#include "zelvar/base/hooks.h"
#include "zelvar/base/plugins.h"

namespace zelvar::qt::test {
namespace {

namespace fs = std::filesystem;
using zelvar::test::read_file;
using zelvar::test::TempDir;

struct ChildRun {
    int status = -1;
    bool signalled = false;
    std::string out, err;
};

ChildRun run(const TempDir& dir, const std::vector<std::string>& argv,
             const std::vector<std::string>& env) {
    const fs::path out = dir / "stdout", err = dir / "stderr";
    const pid_t pid = zelvar::test::spawn_process(argv, out, err, env);
    ChildRun r;
    if (pid < 0)
        return r;
    int status = 0;
    EXPECT_TRUE(zelvar::test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                         std::chrono::seconds(60)))
        << argv[0];
    r.signalled = WIFSIGNALED(status);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// A copy of the program in its own folder (a hard link where the file system allows it), so
// that what lies beside it is the test's choice.
fs::path program_copy(const TempDir& dir) {
    const fs::path target = dir / "bin" / "zelvar";
    fs::create_directories(target.parent_path());
    std::error_code ec;
    fs::create_hard_link(ZELVAR_BINARY, target, ec);
    if (ec)
        fs::copy_file(ZELVAR_BINARY, target);
    return target;
}

bool lock_file_left(const TempDir& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir / "data", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename() == "daemon")
            return true;
    return false;
}

// The program maps and needs no Qt library, and not the console's Lua (the desktop module's).
TEST(QtLoading, VersionMapsNoQtLibrary) {
    TempDir dir;
    const ChildRun r = run(dir, {ZELVAR_BINARY, "-D", (dir / "data").string(), "version"},
                           child_environment({}, {"LD_DEBUG=files"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("calling init"), std::string::npos) << "LD_DEBUG gave no trace";
    EXPECT_EQ(r.err.find("libQt5"), std::string::npos);
    EXPECT_EQ(r.err.find("liblua"), std::string::npos);

    const ChildRun elf =
        run(dir, {"/usr/bin/readelf", "-d", ZELVAR_BINARY}, child_environment({}, {}));
    ASSERT_EQ(elf.status, 0) << elf.err;
    EXPECT_NE(elf.out.find("(NEEDED)"), std::string::npos);
    EXPECT_EQ(elf.out.find("libQt5"), std::string::npos) << elf.out;
    EXPECT_EQ(elf.out.find("liblua"), std::string::npos) << elf.out;
}

// The controller starts (on a fresh folder its wizard waits for the user); a second `zelvar gui`
// then asks the running one for a window instead of starting another, and the first runs on.
TEST(QtLoading, GuiStartsTheControllerAndASecondRunAsksTheFirst) {
    TempDir dir;
    const auto env =
        child_environment({"DISPLAY", "WAYLAND_DISPLAY"}, {"QT_QPA_PLATFORM=offscreen"});
    const std::vector<std::string> argv = {ZELVAR_BINARY, "-D", (dir / "data").string(), "gui",
                                           "--offline"};
    const pid_t first =
        zelvar::test::spawn_process(argv, dir / "first.out", dir / "first.err", env);
    ASSERT_GT(first, 0);
    // The running daemon's lock file says the first one is up.
    EXPECT_TRUE(zelvar::test::wait_until([&] { return fs::exists(dir / "data" / "daemon"); },
                                         std::chrono::seconds(60)))
        << read_file(dir / "first.err");
    // Until its interface is built the first answers that it cannot take the request.
    ChildRun second;
    EXPECT_TRUE(zelvar::test::wait_until(
        [&] {
            second = run(dir, argv, env);
            return second.status == 0;
        },
        std::chrono::seconds(60)))
        << second.err;
    int status = 0;
    EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0) << read_file(dir / "first.err");
    EXPECT_EQ(read_file(dir / "first.err").find("is not complete in this build yet"),
              std::string::npos);
    ::kill(first, SIGKILL);
    ::waitpid(first, &status, 0);
}

TEST(QtLoading, FailuresEndTheRunWithTheirText) {
    struct Case {
        const char* name;
        // Prepares the folder; returns the program to run.
        std::function<fs::path(const TempDir&)> prepare;
        std::vector<std::string> drop, extra;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases{
        {"no module beside the program",
         [](const TempDir& d) { return program_copy(d); },
         {},
         {"QT_QPA_PLATFORM=offscreen"},
         {"The desktop interface could not be loaded: ", "zelvar_qt.so",
          "\nOn Debian, install the Qt 5 libraries: apt-get install libqt5widgets5 libqt5svg5"}},
        {"a module of another build",
         [](const TempDir& d) {
             const fs::path p = program_copy(d);
             fs::copy_file(qt_badid_module_path(), p.parent_path() / "zelvar_qt.so");
             return p;
         },
         {},
         {"QT_QPA_PLATFORM=offscreen"},
         {"The desktop interface does not belong to this build of the program."}},
        {"no display",
         [](const TempDir&) { return fs::path(ZELVAR_BINARY); },
         {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"},
         {},
         {"No display found: set DISPLAY, or QT_QPA_PLATFORM=offscreen for a display-less "
          "run."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path program = c.prepare(dir);
        const ChildRun r =
            run(dir, {program.string(), "-D", (dir / "data").string(), "gui", "--offline"},
                child_environment(c.drop, c.extra));
        EXPECT_FALSE(r.signalled);
        EXPECT_EQ(r.status, 1);
        for (const std::string& text : c.texts)
            EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
        EXPECT_FALSE(lock_file_left(dir));
    }
}

// The module links no core of its own: its references to the core's globals bind to the one
// copy of the program that maps it (here this test binary, which exports the core as the
// program does).
TEST(QtLoading, ModuleSharesTheProgramsCore) {
    void* handle = dlopen(qt_module_path(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    using Probe = const void* (*)();
    auto probe = reinterpret_cast<Probe>(dlsym(handle, "zelvar_qt_hook_probe"));
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe(), static_cast<const void*>(&hooks::init_keystore));
}

// The module's table step gives "qt" factories to the plug-ins whose desktop half it carries and
// leaves every other entry as it was.
TEST(QtLoading, ModuleAddsItsPluginFactoriesByName) {
    void* handle = dlopen(qt_module_path(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    using AddFactories = void (*)(InternalPluginTable&);
    auto add = reinterpret_cast<AddFactories>(dlsym(handle, "zelvar_qt_add_plugin_factories"));
    ASSERT_NE(add, nullptr);
    InternalPluginTable table{{"not_a_desktop_plugin", json::object(), {}}};
    add(table);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_TRUE(table[0].factories.empty());
}

// With the cosigner pool enabled, the desktop's run builds the plug-in's desktop half at start:
// the module gave its entry the "qt" factory before the manager loaded it.
TEST(QtLoading, GuiBuildsAnEnabledPluginsDesktopHalf) {
    TempDir dir;
    fs::create_directories(dir / "data");
    zelvar::test::write_plain(dir / "data" / "config", R"({"use_cosigner_pool": true})");
    const auto env =
        child_environment({"DISPLAY", "WAYLAND_DISPLAY"}, {"QT_QPA_PLATFORM=offscreen"});
    const std::vector<std::string> argv = {ZELVAR_BINARY,           "-v",  "-D",
                                           (dir / "data").string(), "gui", "--offline"};
    const pid_t pid = zelvar::test::spawn_process(argv, dir / "gui.out", dir / "gui.err", env);
    ASSERT_GT(pid, 0);
    const auto log = [&] { return read_file(dir / "gui.out") + read_file(dir / "gui.err"); };
    EXPECT_TRUE(zelvar::test::wait_until(
        [&] { return log().find("loaded internal plugin cosigner_pool") != std::string::npos; },
        std::chrono::seconds(60)))
        << log();
    EXPECT_EQ(log().find("implementation for cosigner_pool plugin not found"), std::string::npos);
    int status = 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

// A wallet whose keys live on a device opens in `zelvar gui` with the device plug-in's desktop
// half, which the module's table step gave the plug-in manager; a command-line run, which maps
// no module, has no plug-in for it and says so.
TEST(QtLoading, ADeviceWalletLoadsThePluginsDesktopHalf) {
    TempDir dir;
    const fs::path wallet = dir / "device_wallet";
    zelvar::test::write_plain(
        wallet, json{{"wallet_type", "standard"},
                     {"seed_version", 17},
                     {"keystore",
                      {{"type", "hardware"},
                       {"hw_type", "trezor"},
                       {"xpub", "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwB"
                                "ZeNK1VTsfTFUHCdrfp1bgwQ9xv5ski8PX9rL2dZXvgGDnw"},
                       {"derivation", "m/44'/145'/0'"},
                       {"label", "device"}}}}
                    .dump());
    const auto env =
        child_environment({"DISPLAY", "WAYLAND_DISPLAY"}, {"QT_QPA_PLATFORM=offscreen"});
    const std::vector<std::string> argv = {
        ZELVAR_BINARY,   "-v",  "-D",       (dir / "data").string(), "-w",
        wallet.string(), "gui", "--offline"};
    const pid_t gui = zelvar::test::spawn_process(argv, dir / "gui.out", dir / "gui.err", env);
    ASSERT_GT(gui, 0);
    EXPECT_TRUE(zelvar::test::wait_until(
        [&] {
            return read_file(dir / "gui.err").find("loaded internal plugin trezor") !=
                   std::string::npos;
        },
        std::chrono::seconds(60)))
        << read_file(dir / "gui.err");
    EXPECT_EQ(read_file(dir / "gui.err").find("implementation for trezor plugin not found"),
              std::string::npos);
    int status = 0;
    ::kill(gui, SIGKILL);
    ::waitpid(gui, &status, 0);

    TempDir other;
    const ChildRun r = run(
        other,
        {ZELVAR_BINARY, "-D", (other / "data").string(), "-w", wallet.string(), "listaddresses"},
        child_environment({}, {}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("trezor"), std::string::npos) << r.out << r.err;
}

} // namespace
} // namespace zelvar::qt::test
