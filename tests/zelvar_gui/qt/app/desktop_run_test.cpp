// The real desktop run, as `zelvar gui` starts it: the signals that end a session close its
// windows and save the wallets, and the first window's show tells once of automatic high-DPI
// scaling.

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace zelvar::qt::test {
namespace {

namespace fs = std::filesystem;
using zelvar::test::read_file;
using zelvar::test::TempDir;

// A desktop on a data folder of its own, with one plain wallet.
struct Desktop {
    TempDir dir;
    fs::path data = dir / "data";
    fs::path wallet = dir / "keys_wallet";
    pid_t pid = -1;

    explicit Desktop(const nlohmann::json& config) {
        fs::create_directories(data);
        if (!config.empty())
            zelvar::test::write_plain(data / "config", config.dump());
        RestoreWalletOptions o;
        o.encrypt_file = false;
        // A spending wallet, so that no watching-only notice stands in the way.
        restore_wallet_from_text(serialize_privkey(bytes(32, 0x01), true, "p2pkh"), wallet, o);
    }
    ~Desktop() {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::vector<std::string> env() const {
        return child_environment({"DISPLAY", "WAYLAND_DISPLAY"}, {"QT_QPA_PLATFORM=offscreen"});
    }
    std::string log() const { return read_file(dir / "gui.out") + read_file(dir / "gui.err"); }
    // Started and in its event loop (the crash hook is installed just before it).
    bool start() {
        pid = zelvar::test::spawn_process(
            {ZELVAR_BINARY, "-D", data.string(), "-v", "gui", "--offline", "-w", wallet.string()},
            dir / "gui.out", dir / "gui.err", env());
        return pid > 0 &&
               zelvar::test::wait_until(
                   [&] {
                       return read_file(dir / "gui.err").find("Exception hook installed") !=
                              std::string::npos;
                   },
                   std::chrono::seconds(60));
    }
    // The exit status once the desktop ended, or absent when it did not within a minute.
    std::optional<int> wait_end() {
        int status = 0;
        if (!zelvar::test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                      std::chrono::seconds(60)))
            return std::nullopt;
        pid = -1;
        if (!WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
    nlohmann::json config_file() const { return json_file(data / "config"); }
    // The wallet file as it is on disk, read without its lock (the desktop holds that).
    nlohmann::json wallet_file() const { return json_file(wallet); }
    static nlohmann::json json_file(const fs::path& path) {
        try {
            return nlohmann::json::parse(read_file(path));
        } catch (const std::exception&) {
            return nlohmann::json::object();
        }
    }
};

// `kill`, a closed terminal and Ctrl-C end the desktop as its Quit does: the window closes and
// what the wallet holds only in memory until then (the window's place) reaches the file.
TEST(DesktopRun, EndingSignalsSaveEveryWallet) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Desktop desk(nlohmann::json{{"qt_enable_highdpi", true}});
        ASSERT_TRUE(desk.start()) << desk.log();
        EXPECT_FALSE(desk.wallet_file().contains("winpos-qt"));
        ASSERT_EQ(::kill(desk.pid, sig), 0);
        EXPECT_EQ(desk.wait_end(), 0) << desk.log();
        EXPECT_TRUE(desk.wallet_file()["winpos-qt"].is_array()) << desk.log();
        EXPECT_FALSE(fs::exists(desk.data / "daemon"));
    }
}

// The first window's show sets `qt_enable_highdpi` once it has told the user that automatic
// high-DPI scaling is on; with the scaling turned off nothing is told or set.
TEST(DesktopRun, TheFirstShowTellsOfAutomaticHighDpi) {
    struct Case {
        const char* name;
        nlohmann::json config;
        bool told;
    };
    const Case cases[] = {
        {"a fresh data folder", nlohmann::json::object(), true},
        {"scaling turned off", {{"qt_disable_highdpi", true}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desk(c.config);
        ASSERT_TRUE(desk.start()) << desk.log();
        if (c.told) {
            EXPECT_TRUE(zelvar::test::wait_until(
                [&] { return desk.config_file().value("qt_enable_highdpi", false); },
                std::chrono::seconds(60)))
                << desk.log();
        }
        ASSERT_EQ(::kill(desk.pid, SIGTERM), 0);
        EXPECT_EQ(desk.wait_end(), 0) << desk.log();
        EXPECT_EQ(desk.config_file().contains("qt_enable_highdpi"), c.told);
    }
}

} // namespace
} // namespace zelvar::qt::test
