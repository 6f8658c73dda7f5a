// The desktop module is loaded by `zelvar gui` alone, from the program's own folder or its
// installation's, and only when its build id is the program's; every failure ends the run with a
// text and status 1.

#include <csignal>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/base/hooks.h"
#include "zelvar/base/plugins.h"
#include "zelvar_gui/qt/app/camera_loader.h"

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

// Runs `argv` (with the data directory dir/data) in the background with the environment's
// `extra` until a second run with the same arguments is answered by the first (its interface is
// up), then ends the first; its standard error so far.
std::string desktop_started_by(const TempDir& dir, const std::vector<std::string>& argv,
                               const std::vector<std::string>& extra) {
    const auto env = child_environment({"DISPLAY", "WAYLAND_DISPLAY"}, extra);
    const pid_t first =
        zelvar::test::spawn_process(argv, dir / "first.out", dir / "first.err", env);
    EXPECT_GT(first, 0);
    if (first <= 0)
        return {};
    // The running daemon's lock file (in dir/data) says the first one is up; until its interface
    // is built it answers that it cannot take the request.
    EXPECT_TRUE(
        zelvar::test::wait_until([&] { return lock_file_left(dir); }, std::chrono::seconds(60)))
        << read_file(dir / "first.err");
    ChildRun second;
    EXPECT_TRUE(zelvar::test::wait_until(
        [&] {
            second = run(dir, argv, env);
            return second.status == 0;
        },
        std::chrono::seconds(60)))
        << second.err << read_file(dir / "first.err");
    int status = 0;
    EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0) << read_file(dir / "first.err");
    ::kill(first, SIGKILL);
    ::waitpid(first, &status, 0);
    return read_file(dir / "first.err");
}

// The controller starts (on a fresh folder its wizard waits for the user); a second `zelvar gui`
// then asks the running one for a window instead of starting another, and the first runs on.
TEST(QtLoading, GuiStartsTheControllerAndASecondRunAsksTheFirst) {
    TempDir dir;
    const std::string err =
        desktop_started_by(dir, {ZELVAR_BINARY, "-D", (dir / "data").string(), "gui", "--offline"},
                           {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(err.find("is not complete in this build yet"), std::string::npos);
}

// "{dir}" in the texts and the environment stands for the test's folder.
TEST(QtLoading, FailuresEndTheRunWithTheirText) {
    struct Case {
        const char* name;
        // Prepares the folder; returns the program to run.
        std::function<fs::path(const TempDir&)> prepare;
        std::vector<std::string> drop, extra;
        std::vector<std::string> texts;
        std::vector<std::string> absent = {};
    };
    const std::string qt_hint =
        "\nOn Debian, install the Qt 5 libraries: apt-get install libqt5widgets5 libqt5svg5";
    const std::vector<Case> cases{
        {"no module beside the program",
         [](const TempDir& d) { return program_copy(d); },
         {},
         {"QT_QPA_PLATFORM=offscreen"},
         {"The desktop interface module zelvar_qt.so is missing (looked in: {dir}/bin, "
          "{dir}/lib/zelvar).\nBuild it with the program (the CMake target zelvar_qt), or "
          "install both with cmake --install.\n"},
         {"Qt 5 libraries"}},
        {"a Qt library that does not fit the module",
         [](const TempDir& d) {
             const fs::path p = program_copy(d);
             fs::copy_file(qt_module_path(), p.parent_path() / "zelvar_qt.so");
             // Another library under Qt's name, found first: Qt's versioned symbols are not in
             // it.
             fs::create_directories(d / "libs");
             fs::copy_file(fs::canonical("/lib/x86_64-linux-gnu/libz.so.1"),
                           d / "libs" / "libQt5Widgets.so.5");
             return p;
         },
         {},
         {"QT_QPA_PLATFORM=offscreen", "LD_LIBRARY_PATH={dir}/libs"},
         {"The desktop interface could not be loaded: ", "libQt5Widgets.so.5", qt_hint}},
        {"a module of another build",
         [](const TempDir& d) {
             const fs::path p = program_copy(d);
             fs::copy_file(qt_badid_module_path(), p.parent_path() / "zelvar_qt.so");
             return p;
         },
         {},
         {"QT_QPA_PLATFORM=offscreen"},
         {"The desktop interface does not belong to this build of the program."},
         {"Qt 5 libraries"}},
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
        auto in_dir = [&](std::string text) {
            for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
                text.replace(at, 5, fs::canonical(dir.path()).string());
            return text;
        };
        const fs::path program = c.prepare(dir);
        std::vector<std::string> extra;
        for (const std::string& e : c.extra)
            extra.push_back(in_dir(e));
        const ChildRun r =
            run(dir, {program.string(), "-D", (dir / "data").string(), "gui", "--offline"},
                child_environment(c.drop, extra));
        EXPECT_FALSE(r.signalled);
        EXPECT_EQ(r.status, 1);
        for (const std::string& text : c.texts)
            EXPECT_NE(r.err.find(in_dir(text)), std::string::npos) << in_dir(text) << "\n" << r.err;
        for (const std::string& text : c.absent)
            EXPECT_EQ(r.err.find(text), std::string::npos) << text << "\n" << r.err;
        EXPECT_FALSE(lock_file_left(dir));
    }
}

// The test-chain program lies one folder below the build's module and runs the desktop with it
// on the chain of a fake server's parameter set.
TEST(QtLoading, TestChainProgramRunsTheDesktop) {
    TempDir dir;
    const std::string tests = std::string(ZELVAR_BUILD_DIR) + "/tests/";
    const fs::path chain = dir / "chain.json";
    // Its standard input is /dev/null: it writes the set and ends.
    const ChildRun server = run(
        dir, {tests + "zelvar_fake_server", "--host", "127.0.0.5", "--params-out", chain.string()},
        child_environment({}, {}));
    ASSERT_TRUE(fs::exists(chain)) << server.out << server.err;
    const std::string err = desktop_started_by(
        dir, {tests + "zelvar_testchain", "-v", "-D", (dir / "data").string(), "gui", "--offline"},
        {"QT_QPA_PLATFORM=offscreen", "ZELVAR_TEST_CHAIN=" + chain.string()});
    const fs::path module = fs::canonical(fs::path(ZELVAR_BUILD_DIR) / "zelvar_qt.so");
    EXPECT_NE(err.find("loading the desktop interface from " + module.string()), std::string::npos)
        << err;
}

// `cmake --install` into a scratch prefix whose name holds a blank, which the menu entry must
// quote: the program runs from there with the module and data installed with it, and the entry
// starts that program for bitcoincash: links.
TEST(QtLoading, InstalledProgramRunsFromItsPrefix) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "scratch prefix";
    ChildRun r =
        run(dir, {cmake_program(), "--install", ZELVAR_BUILD_DIR, "--prefix", prefix.string()},
            child_environment({}, {}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* file :
         {"bin/zelvar", "lib/zelvar/zelvar_qt.so", "lib/zelvar/zelvar_qt_camera.so",
          "share/zelvar/currencies.json", "share/zelvar/data/fonts.xml",
          "share/icons/hicolor/scalable/apps/zelvar.svg"})
        EXPECT_TRUE(fs::exists(prefix / file)) << file;
    const std::string entry = "\n" + read_file(prefix / "share/applications/zelvar.desktop");
    const fs::path program = prefix / "bin" / "zelvar";
    for (const std::string& line : std::vector<std::string>{
             "[Desktop Entry]", "Type=Application", "Exec=\"" + program.string() + "\" %u",
             "Icon=zelvar", "MimeType=x-scheme-handler/bitcoincash;", "Categories=Office;Finance;"})
        EXPECT_NE(entry.find("\n" + line + "\n"), std::string::npos) << line << entry;

    r = run(dir, {program.string(), "-D", (dir / "data").string(), "version"},
            child_environment({}, {}));
    const ChildRun built = run(dir, {ZELVAR_BINARY, "-D", (dir / "data").string(), "version"},
                               child_environment({}, {}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, built.out);

    const std::string err = desktop_started_by(
        dir, {program.string(), "-v", "-D", (dir / "data").string(), "gui", "--offline"},
        {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_NE(err.find("loading the desktop interface from " +
                       (prefix / "lib" / "zelvar" / "zelvar_qt.so").string()),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("data folder: " + (prefix / "share" / "zelvar" / "data").string()),
              std::string::npos)
        << err;
}

// The desktop's start maps the desktop module but none of the camera's multimedia libraries,
// which come with the camera module on the first scan, nor the console's scripting library,
// which comes with its first line.
TEST(QtLoading, GuiStartMapsNeitherTheCameraNorTheConsolesLibraries) {
    TempDir dir;
    const std::string err =
        desktop_started_by(dir, {ZELVAR_BINARY, "-D", (dir / "data").string(), "gui", "--offline"},
                           {"QT_QPA_PLATFORM=offscreen", "LD_DEBUG=files"});
    EXPECT_NE(err.find("zelvar_qt.so"), std::string::npos) << "LD_DEBUG gave no trace";
    EXPECT_EQ(err.find("libQt5Multimedia"), std::string::npos);
    EXPECT_EQ(err.find("zelvar_qt_camera.so"), std::string::npos);
    EXPECT_EQ(err.find("liblua"), std::string::npos);
}

// The camera module is used only when it maps and carries this build's id; otherwise the
// reason is the error's text, which the user is shown.
TEST(QtLoading, CameraModuleIsRefusedWithItsReason) {
    const CameraModule& module = load_camera_module(qt_camera_module_path());
    ASSERT_NE(module.cameras, nullptr);
    ASSERT_NE(module.make_dialog, nullptr);
    static_cast<void>(module.cameras()); // no camera here, but the list can be read

    TempDir dir;
    const fs::path not_a_library = dir / "zelvar_qt_camera.so";
    zelvar::test::write_plain(not_a_library, "not a library");
    struct Case {
        std::string name, path, text;
    } const cases[] = {
        {"a module of another build", qt_badid_module_path(),
         "The camera module does not belong to this build of the program."},
        {"a file that is not a library", not_a_library.string(),
         "The camera module could not be loaded: " + not_a_library.string()},
        {"no file", (dir / "missing.so").string(),
         "The camera module could not be loaded: " + (dir / "missing.so").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            load_camera_module(c.path);
            ADD_FAILURE() << "loaded";
        } catch (const CameraModuleError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
        }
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
