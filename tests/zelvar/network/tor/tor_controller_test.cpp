/*
 * Tests the controller against a missing binary, hand-fed log lines, a scripted child process and,
 * where installed, a real Tor. In the scripted cases the child prints Tor-style log lines, the
 * controller takes the ports from them, and it then talks to a control server living inside the
 * test. That server has to exist before the script is written, because its port number is part of
 * the printed text. Status and port events are static and shared by all controllers, so each log
 * filters for one controller and is declared after it, to be destroyed first.
 */
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fixtures/fake_tor.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/network/tor/controller.h"

namespace {

namespace fs = std::filesystem;
using zelvar::json;
using zelvar::SimpleConfig;
using zelvar::TorController;
using zelvar::TorOptions;
using Status = zelvar::TorController::Status;
using zelvar::test::FakeTorControl;
using zelvar::test::FakeTorControlOptions;
using zelvar::test::FakeTorScript;

// Entries in `extra` override the base option, since update overwrites equal keys. The callback
// yields no path, so the data directory comes from `dir`.
std::shared_ptr<SimpleConfig> make_config(const fs::path& dir, json extra = json::object()) {
    json options = {{"zelvar_path", dir.string()}};
    options.update(extra);
    return SimpleConfig::create(options, {}, [] { return std::optional<fs::path>(); });
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Signal 0 delivers nothing and only tests whether the process exists. A missing or empty pid file
// gives 0, which the first condition rejects because kill(0, 0) would address the test's own
// process group. A child that has exited but has not been waited for still exists, so true also
// means it was reaped.
bool process_gone(const fs::path& pid_file) {
    int pid = std::atoi(read_text(pid_file).c_str());
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Records what the two shared events report for one controller.
struct EventLog {
    explicit EventLog(TorController* only) : only_(only) {
        // The handler keeps `this`, so the log must stay at one address until its destructor
        // removes the handler.
        status_id = TorController::status_changed().append([this](TorController* c) {
            if (c == only_) {
                std::lock_guard<std::mutex> l(m);
                // The status is read when the event is delivered, not when the change happened.
                // Two changes delivered late can therefore both record the final value.
                statuses.push_back(c->status());
            }
        });
        port_id = TorController::active_port_changed().append([this](TorController* c) {
            if (c == only_) {
                std::lock_guard<std::mutex> l(m);
                ports.push_back({c->active_socks_port(), c->active_control_port()});
            }
        });
    }
    // Without the removal, the static events would keep calling handlers that point at a destroyed
    // log.
    ~EventLog() {
        TorController::status_changed().remove(status_id);
        TorController::active_port_changed().remove(port_id);
    }
    // Returns a copy made under the lock, so the caller can compare it while more events arrive.
    std::vector<Status> status_list() {
        std::lock_guard<std::mutex> l(m);
        return statuses;
    }
    std::vector<std::pair<std::optional<int>, std::optional<int>>> port_list() {
        std::lock_guard<std::mutex> l(m);
        return ports;
    }
    TorController* only_;
    // Guards both vectors, as events may be delivered on another thread while the test is reading.
    std::mutex m;
    std::vector<Status> statuses;
    // Each entry holds the SOCKS port first and the control port second; nullopt means not known
    // or cleared.
    std::vector<std::pair<std::optional<int>, std::optional<int>>> ports;
    uint64_t status_id, port_id;
};

// Polls every 10 ms and tries once more at the end: the default 3000 gives up to 300 sleeps and
// then a last check. Only the sleeps count towards the limit, so a slow predicate makes the wait
// longer. Below 10 ms it checks once without sleeping.
template <class F> bool eventually(F&& f, int ms = 3000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// Neither path is created here. Setting the search path explicitly keeps a tor installed on the
// host from being found.
TorOptions no_tor_anywhere(const fs::path& dir) {
    TorOptions o;
    o.integrated_binary = dir / "no-such-tor";
    o.search_path = (dir / "empty-bin").string();
    return o;
}

TEST(TorControllerConfig, BinaryPortsAndTheStoredSettings) {
    zelvar::test::TempDir dir;
    EXPECT_EQ(zelvar::test::error_of<std::logic_error>([] { TorController c(nullptr); }),
              "TorController: config must be set");

    // Enabled without any binary: turned off at construction, ERRORED when enabled later.
    auto config = make_config(dir / "data");
    // Both values are stored before construction because it is the constructor that corrects them:
    // with no binary it turns the setting off, and port 80, below 1024, becomes 0.
    config->set_key("tor_enabled", true);
    config->set_key("tor_socks_port", 80);
    TorController c(config, no_tor_anywhere(dir.path()));
    // Subscribed after construction, so the list below holds only what set_enabled causes.
    EventLog log(&c);
    EXPECT_FALSE(c.is_available());
    EXPECT_EQ(c.tor_binary_type(), TorController::BinaryType::MISSING);
    EXPECT_FALSE(c.is_enabled());
    EXPECT_EQ(c.status(), Status::STOPPED);
    EXPECT_EQ(config->get("tor_socks_port"), 0);
    c.set_enabled(true);
    EXPECT_EQ(c.status(), Status::ERRORED);
    EXPECT_EQ(log.status_list(), std::vector<Status>{Status::ERRORED});

    // Covers both sides of the range 1024 to 65535 and the wrong types: "9050" is refused although
    // its digits form a valid port, and 1.5 because it is not an integer.
    for (json bad : {json(80), json(1023), json(65536), json(-1), json("9050"), json(1.5)})
        EXPECT_EQ(zelvar::test::error_of<zelvar::ValueError>([&] { c.set_socks_port(bad); }),
                  "TorController: invalid port")
            << bad;
    // 0 is accepted although it lies outside the range; 1024 and 65535 are its inclusive ends.
    for (int good : {0, 1024, 65535}) {
        c.set_socks_port(good);
        EXPECT_EQ(c.get_socks_port(), good);
    }
    // Writing straight to the config bypasses the check in set_socks_port, so the getter has to
    // validate what it reads as well.
    config->set_key("tor_socks_port", "x");
    EXPECT_THROW(c.get_socks_port(), zelvar::ValueError);

    // The integrated binary comes before the search path; the search path gives SYSTEM.
    fs::create_directories(dir / "bin");
    zelvar::test::FakeTorScript s;
    s.halt_file = dir / "halt";
    zelvar::test::write_fake_tor(dir / "bin" / "tor", s);
    TorOptions o = no_tor_anywhere(dir.path());
    // The first entry does not exist; the search must go on to the next one instead of giving up.
    o.search_path = "/nonexistent:" + (dir / "bin").string();
    TorController found(make_config(dir / "data2"), o);
    EXPECT_EQ(found.tor_binary_type(), TorController::BinaryType::SYSTEM);
    EXPECT_EQ(found.tor_binary(), dir / "bin" / "tor");
    o.integrated_binary = dir / "bin" / "tor";
    o.search_path = "";
    TorController integrated(make_config(dir / "data3"), o);
    EXPECT_EQ(integrated.tor_binary_type(), TorController::BinaryType::INTEGRATED);
}

TEST(TorControllerMessages, ListenerLinesSetThePortsAndVerboseOutputSkipsProbeNoise) {
    zelvar::test::TempDir dir;
    // No process is needed: the lines go directly into handle_message, as if Tor had printed them.
    TorController c(make_config(dir / "data"), no_tor_anywhere(dir.path()));
    EventLog log(&c);
    // The cases build on each other, so their order matters: ports carry over from line to line
    // and `port_events` is the running total. The first line sets SOCKS to 9150 without an event;
    // the control line then fires one event covering both. Later, SOCKS moving to 9250 again fires
    // nothing until the control port changes to 9251, which brings the total to 2. Repeating 9151
    // fires nothing.
    struct Case {
        std::string line;
        std::optional<int> socks, control;
        size_t port_events;
    } cases[] = {
        {"Dec 15 [notice] Socks listener listening on port 9150.", 9150, std::nullopt, 0},
        {"Dec 15 [notice] Control listener listening on port 9151.", 9150, 9151, 1},
        {"Dec 15 [notice] Control listener listening on port 9151", 9150, 9151, 1},
        {"Dec 15 [notice] DNS listener listening on port 53.", 9150, 9151, 1},
        {"Dec 15 [notice] Opened Socks listener connection (ready) on 127.0.0.1:9250", 9250, 9151,
         1},
        {"Dec 15 [notice] Opened Control listener connection (ready) on 127.0.0.1:9251", 9250, 9251,
         2},
        {"Dec 15 [notice] Bootstrapped 5% (conn): Connecting", 9250, 9251, 2},
        {"Socks listener listening on port 1.", 9250, 9251, 2}, // no "[notice]"
        {"Dec 15 [warn] Socks listener listening on port 2.", 9250, 9251, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        c.handle_message(k.line);
        EXPECT_EQ(c.active_socks_port(), k.socks);
        EXPECT_EQ(c.active_control_port(), k.control);
        EXPECT_EQ(log.port_list().size(), k.port_events);
    }

    // The flag is global to the process, so it is set back below before other tests run. The
    // expectations wait until both captures have ended, since a failure message printed during a
    // capture would be swallowed by it.
    zelvar::is_verbose = true;
    testing::internal::CaptureStdout();
    c.handle_message("Dec 15 [notice] hello there");
    c.handle_message("Dec 15 [warn] Socks port: This port is not an HTTP proxy; ...");
    std::string out = testing::internal::GetCapturedStdout();
    zelvar::is_verbose = false;
    testing::internal::CaptureStdout();
    c.handle_message("Dec 15 [notice] quiet now");
    std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("hello there"), std::string::npos);
    EXPECT_EQ(out.find("not an HTTP proxy"), std::string::npos);
    EXPECT_EQ(quiet, "");
}

// A fake Tor: the script prints its lines and waits; the control port is in the test.
class FakeTorTest : public ::testing::Test {
  protected:
    // The halt file is the same one that script() names, which links the control server in the
    // test to the separate script process.
    FakeTorControlOptions control_options() {
        FakeTorControlOptions o;
        o.cookie_file = cookie;
        o.halt_file = dir / "halt";
        return o;
    }
    FakeTorScript script(int control_port, int socks_port = 9999) {
        FakeTorScript s;
        // Tests remove lines by position: index 1 is the SOCKS line and the last one is the
        // bootstrap line. Keep that order when adding lines.
        s.lines = {"Dec 15 [notice] Tor 0.4.8.fake opening log file.",
                   "Dec 15 [notice] Socks listener listening on port " +
                       std::to_string(socks_port) + ".",
                   "Dec 15 [notice] Control listener listening on port " +
                       std::to_string(control_port) + ".",
                   "Dec 15 [notice] Bootstrapped 0% (starting): Starting"};
        s.args_file = dir / "args";
        s.pid_file = dir / "pid";
        s.halt_file = dir / "halt";
        // The 32 cookie bytes of 0x5c must come back as 64 hex digits in the AUTHENTICATE command.
        s.cookie = std::string(32, '\x5c');
        return s;
    }
    // Only builds the controller; the test calls start itself. Each call overwrites the script at
    // the same path and reuses the fixture's config, so several controllers in one test share
    // stored settings and files.
    std::unique_ptr<TorController>
    controller(const FakeTorScript& s,
               std::chrono::milliseconds bootstrap = std::chrono::seconds(10)) {
        zelvar::test::write_fake_tor(dir / "tor", s);
        TorOptions o;
        o.integrated_binary = dir / "tor";
        o.bootstrap_timeout = bootstrap;
        // Has to be stored before construction, because the new controller reads it from the
        // config.
        config->set_key("tor_enabled", true);
        return std::make_unique<TorController>(config, o);
    }

    // These members initialise in declaration order and each path builds on the one before, so
    // they cannot be reordered. The directory comes first and is therefore removed last.
    zelvar::test::TempDir dir;
    fs::path data = dir / "data";
    fs::path tor_dir = data / "tor";
    fs::path cookie = tor_dir / "control_auth_cookie";
    std::shared_ptr<SimpleConfig> config = make_config(data);
};

TEST_F(FakeTorTest, StartsLearnsPortsFollowsLivenessAndStops) {
    // Declared before the controller so that it outlives it and can still answer during shutdown.
    FakeTorControl control(control_options());
    auto c = controller(script(control.port()));
    EventLog log(c.get());
    zelvar::test::VerboseCapture capture;
    c->start();
    std::string started = capture.finish();
    EXPECT_EQ(c->status(), Status::STARTED);
    EXPECT_EQ(c->active_socks_port(), 9999);
    EXPECT_EQ(c->active_control_port(), control.port());
    EXPECT_NE(started.find("started (Tor version 0.4.8.fake)"), std::string::npos) << started;
    EXPECT_EQ(log.status_list(), std::vector<Status>{Status::STARTED});
    // Two listener lines give one event, because the SOCKS line comes first and fires nothing
    // alone.
    ASSERT_EQ(log.port_list().size(), 1u);

    std::string args = read_text(dir / "args");
    std::string empty = (tor_dir / "torrc-empty").string();
    // The script records one argument per line, so each string matches an option directly followed
    // by its value. Pointing both configuration options at an empty file keeps settings of an
    // installed Tor out, and the last option ties Tor's life to this process.
    for (const std::string& want : std::vector<std::string>{
             "-f\n" + empty + "\n", "--defaults-torrc\n" + empty + "\n", "SocksPort\nauto\n",
             "ControlPort\nauto\n", "CookieAuthentication\n1\n",
             "DataDirectory\n" + tor_dir.string() + "\n", "Log\nNOTICE stdout\n",
             "__OwningControllerProcess\n" + std::to_string(::getpid()) + "\n"})
        EXPECT_NE(args.find(want), std::string::npos) << want << " in\n" << args;
    // The data directory holds the authentication cookie, so only the owner may have access.
    EXPECT_EQ(fs::status(tor_dir).permissions() & fs::perms::all, fs::perms::owner_all);
    std::vector<std::string> sent = control.commands();
    // Stops here if commands are missing, since the checks below index up to the seventh.
    ASSERT_GE(sent.size(), 7u);
    EXPECT_EQ(sent[0], "PROTOCOLINFO 1");
    std::string cookie_hex;
    for (int i = 0; i < 32; ++i)
        cookie_hex += "5c";
    EXPECT_EQ(sent[1], "AUTHENTICATE " + cookie_hex);
    // The order matters: subscribing to liveness events before asking for the current liveness
    // means a change between the two is still reported.
    EXPECT_EQ(
        (std::vector<std::string>(sent.begin() + 2, sent.begin() + 7)),
        (std::vector<std::string>{"TAKEOWNERSHIP", "SETEVENTS NETWORK_LIVENESS", "GETINFO version",
                                  "GETINFO network-liveness", "GETINFO net/listeners/socks"}));

    // Liveness events change the status, and fire only on a change.
    struct Step {
        std::string event;
        Status status;
        // Running total that includes the STARTED event from start, hence 2 after the first UP.
        size_t events;
    } steps[] = {{"NETWORK_LIVENESS UP", Status::READY, 2},
                 {"NETWORK_LIVENESS UP", Status::READY, 2},
                 {"NETWORK_LIVENESS DOWN", Status::STARTED, 3},
                 {"CIRC 1 BUILT", Status::STARTED, 3},
                 {"NETWORK_LIVENESS UP", Status::READY, 4}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.event);
        ASSERT_TRUE(control.push_event(s.event));
        // A marker command: its reply comes after the event, which is then handled.
        ASSERT_TRUE(eventually([&] { return c->status() == s.status; }));
        // In steps that change nothing the wait above succeeds at once, so this pause gives an
        // unwanted extra event time to appear.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(log.status_list().size(), s.events);
    }

    // Stop clears both ports, fires, and ends the process.
    c->stop();
    EXPECT_EQ(c->status(), Status::STOPPED);
    EXPECT_FALSE(c->active_socks_port());
    EXPECT_FALSE(c->active_control_port());
    auto ports = log.port_list();
    // Both ports are cleared in a single event, not one for each.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[1], std::make_pair(std::optional<int>(), std::optional<int>()));
    // STOPPING and STOPPED; listeners hear of both once stop has let go of its lock.
    auto statuses = log.status_list();
    // Four from the start and the steps, plus two from stop. Only the count and the last value are
    // checked, because both late deliveries may read STOPPED.
    EXPECT_EQ(statuses.size(), 6u);
    EXPECT_EQ(statuses.back(), Status::STOPPED);
    EXPECT_TRUE(process_gone(dir / "pid"));
    // The process was ended through the control connection, so no signal was needed.
    EXPECT_EQ(control.commands().back(), "SIGNAL HALT");
}

TEST_F(FakeTorTest, InitialLivenessAndAFixedSocksPortFromGetinfo) {
    FakeTorControlOptions o = control_options();
    // No liveness event is pushed in this test, so READY can come only from the GETINFO reply.
    o.liveness = "up";
    o.socks_listeners = "\"127.0.0.1:9350\"";
    FakeTorControl control(o);
    // The fixed port appears only in the "Opened ... (ready)" form, as Tor prints it.
    FakeTorScript s = script(control.port());
    // Drops the SOCKS line, leaving the GETINFO listener reply as the only source of that port.
    s.lines.erase(s.lines.begin() + 1);
    auto c = controller(s);
    // Stored after construction to show that start reads the port at launch.
    config->set_key("tor_socks_port", 9350);
    EventLog log(c.get());
    c->start();
    EXPECT_EQ(c->status(), Status::READY);
    EXPECT_EQ(c->active_socks_port(), 9350);
    EXPECT_NE(read_text(dir / "args").find("SocksPort\n9350\n"), std::string::npos);
    // The control port fired once; the port learned from GETINFO fired again.
    auto ports = log.port_list();
    // The first event carries the control port while SOCKS is still unknown; the second adds 9350.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[1].first, 9350);
    EXPECT_EQ(log.status_list().size(), 2u); // STARTED, then READY

    // A new port restarts Tor with it.
    fs::remove(dir / "halt");
    // The arguments are read right after this without waiting, so the call must return only once
    // the new process has recorded them.
    c->set_socks_port(2048);
    EXPECT_NE(read_text(dir / "args").find("SocksPort\n2048\n"), std::string::npos);
    c->stop();
}

TEST_F(FakeTorTest, FailedStartsEndTheChild) {
    {
        SCOPED_TRACE("refused authentication stops Tor");
        FakeTorControlOptions o = control_options();
        o.refuse_authentication = true;
        FakeTorControl control(o);
        auto c = controller(script(control.port()));
        zelvar::test::VerboseCapture capture;
        c->start();
        EXPECT_NE(capture.finish().find("Failed to connect to Tor control port"),
                  std::string::npos);
        // Tor itself came up and was then stopped on purpose, so this ends as STOPPED, unlike the
        // launch failures below, which end as ERRORED.
        EXPECT_EQ(c->status(), Status::STOPPED);
        EXPECT_TRUE(process_gone(dir / "pid"));
        // The blocks share one directory, so the halt file is cleared before the next script
        // starts.
        fs::remove(dir / "halt");
    }
    {
        SCOPED_TRACE("a script that exits before bootstrapping");
        FakeTorScript s = script(1);
        // Removes the bootstrap line, the one start waits for.
        s.lines.pop_back();
        s.exit_early = true;
        auto c = controller(s);
        zelvar::test::VerboseCapture capture;
        c->start();
        EXPECT_NE(capture.finish().find("Failed to start Tor"), std::string::npos);
        EXPECT_EQ(c->status(), Status::ERRORED);
    }
    {
        SCOPED_TRACE("no bootstrap line within the time-out");
        FakeTorScript s = script(1);
        s.lines.pop_back();
        // This script stays alive without reporting, so only the 300 ms limit can end the wait.
        // The 3 s bound below leaves room for ending the child and is still well under the default
        // of 10 s.
        auto c = controller(s, std::chrono::milliseconds(300));
        auto t0 = std::chrono::steady_clock::now();
        c->start();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        EXPECT_EQ(c->status(), Status::ERRORED);
        EXPECT_TRUE(process_gone(dir / "pid"));
    }
    {
        SCOPED_TRACE("an ignored halt takes the SIGTERM path");
        FakeTorControlOptions o = control_options();
        o.ignore_halt = true;
        FakeTorControl control(o);
        auto c = controller(script(control.port()));
        c->start();
        ASSERT_EQ(c->status(), Status::STARTED);
        auto t0 = std::chrono::steady_clock::now();
        c->stop();
        // The lower bound shows that stop gave Tor time to obey the halt before it turned to a
        // signal.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
        EXPECT_EQ(c->status(), Status::STOPPED);
        EXPECT_TRUE(process_gone(dir / "pid"));
    }
}

// Debian's tor, kept to 127.0.0.1: a bridge on the discard port that nothing answers, and no
// other address reachable.
std::optional<fs::path> real_tor() {
    // Looks in fixed directories, not in PATH; the first executable match wins.
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"})
        if (::access((fs::path(dir) / "tor").c_str(), X_OK) == 0)
            return fs::path(dir) / "tor";
    return std::nullopt;
}

// Binding with port 0 lets the kernel choose a free port, which getsockname then reads back in
// network byte order. The socket is closed before returning so that Tor can bind the port itself.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(RealTor, StartsOnLoopbackLearnsItsPortsAndStops) {
    std::optional<fs::path> tor = real_tor();
    if (!tor)
        GTEST_SKIP() << "no tor binary installed";
    for (bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "fixed SOCKS port" : "automatic ports");
        zelvar::test::TempDir dir;
        auto config = make_config(dir / "data");
        config->set_key("tor_enabled", true);
        int port = free_port();
        if (fixed)
            config->set_key("tor_socks_port", port);
        TorOptions o;
        o.integrated_binary = *tor;
        // A real Tor has more to do before its first bootstrap line than the script, hence the
        // longer limit.
        o.bootstrap_timeout = std::chrono::seconds(30);
        o.extra_options = {{"UseBridges", "1"},
                           {"Bridge", "127.0.0.1:9"},
                           {"ReachableAddresses", "accept 127.0.0.1:*, reject *:*"}};
        TorController c(config, o);
        zelvar::test::VerboseCapture capture;
        c.start();
        std::string log = capture.finish();
        // STARTED and not READY, because with the only bridge silent Tor never reports the network
        // as live.
        ASSERT_EQ(c.status(), Status::STARTED) << log;
        EXPECT_NE(log.find("started (Tor version "), std::string::npos) << log;
        ASSERT_TRUE(c.active_socks_port());
        EXPECT_TRUE(c.active_control_port());
        // With automatic ports the number cannot be known beforehand, so only its presence is
        // checked in that round.
        if (fixed) {
            EXPECT_EQ(c.active_socks_port(), port);
        }
        c.stop();
        EXPECT_EQ(c.status(), Status::STOPPED);
        EXPECT_FALSE(c.active_socks_port());
    }
}

} // namespace
