// The daemon as real processes of the built program: background start and its report, the
// command line forwarded to it, the lock file across kills and races, and the start-up
// failures. Every daemon a test starts is stopped and reaped, also when the test fails.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <regex>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/fixtures/raw_http.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/commands/daemon.h"
#include "zelvar/commands/entry.h"
#include "zelvar/commands/jsonrpc.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"

#ifdef ZELVAR_BINARY
namespace {

namespace fs = std::filesystem;
using zelvar::json;
using namespace std::chrono_literals;

// The restored wallets are built from these words, and the password test also searches for the
// same text in the output of `getseed`, so the seed and the expected output change together.
const char* const kWords = "abandon abandon abandon abandon abandon abandon abandon abandon "
                           "abandon abandon abandon about";
// Written without a prefix; the payment URI test puts `bitcoincash:` in front of it.
const char* const kA0 = "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6";

// What one finished run of the program left behind. A status of -1 means that it did not exit by
// itself: wait_for() gives this value for death by a signal and for a timeout, and no exit status
// (0 to 255) can equal it.
struct Result {
    int status = -1;
    std::string out, err;
};

// Gives each test its own home and data directory, handed to the program through HOME and `-D`.
// Processes that may still run are listed in `daemons`. A test that reaps one itself must also
// take it off the list, since TearDown would otherwise send SIGKILL to a PID that no longer
// belongs to the test.
class DaemonProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Daemons forked by `daemon start` become our children when their parent ends, so
        // that TearDown can reap every one of them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directories(home);
        fs::create_directories(data / "wallets");
    }
    void TearDown() override {
        for (pid_t pid : daemons) {
            // With WNOHANG the call returns the PID if the process has already ended, which also
            // reaps it, and 0 if it still runs. In the second case SIGKILL makes the blocking wait
            // that follows short.
            if (::waitpid(pid, nullptr, WNOHANG) == pid)
                continue;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Starts the program and returns at once, so the caller must wait for the PID or put it in
    // `daemons`. `-D` comes before `args`, and `data` is read at each call, which lets a test
    // point the program at another path for a single run.
    pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
                const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> all = {ZELVAR_BINARY, "-D", data.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> env = {"HOME=" + home.string(), "LC_ALL=C", "PATH=/usr/bin:/bin"};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return zelvar::test::spawn_process(all, out, err, env);
    }

    // Waits at most `limit`; a process still running then is killed and reported as -1.
    static int wait_for(pid_t pid, std::chrono::milliseconds limit = 60s) {
        // The steady clock keeps the limit correct when the system time is changed during the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (true) {
            // This works for a background daemon too, although the test did not fork it: as child
            // subreaper, the test process inherits it once the `daemon start` process has ended.
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // A negative result means that there is no such child to wait for, for example because
            // it was already reaped. Polling further could not succeed, so this is reported as -1
            // like a timeout.
            if (r < 0 || std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    // Runs one command to its end and collects its output. The counter gives each run its own pair
    // of files (out0 and err0, then out1 and err1), so a later command does not write over what an
    // earlier one, or a process it left running, has written.
    Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        const fs::path out = dir / ("out" + std::to_string(counter)),
                       err = dir / ("err" + std::to_string(counter));
        ++counter;
        const pid_t pid = spawn(args, out, err, env);
        Result r;
        // The files are read after the process has ended, so its own output is complete by then.
        r.status = wait_for(pid);
        r.out = zelvar::test::read_file(out);
        r.err = zelvar::test::read_file(err);
        // A started daemon is remembered for TearDown.
        static const std::regex started(R"(starting daemon \(PID (\d+)\))");
        std::smatch m;
        // A start that finds a daemon already running prints no PID, so nothing is added and
        // `daemons` keeps one entry per process. The entry is made whatever the exit status was,
        // so a daemon announced by a failing command is cleaned up too.
        if (std::regex_search(r.err, m, started))
            daemons.push_back(std::stoi(m[1]));
        return r;
    }

    // Stops the daemon through its own command and waits until its process is gone.
    void stop_daemon() {
        const Result r = run({"daemon", "stop"});
        EXPECT_EQ(r.out, "Daemon stopped\n") << r.err;
        // The answer to `daemon stop` does not prove that the process has ended. Waiting here lets
        // callers check the lock file, the config and the logs afterwards without racing the
        // shutdown. Status 0 is required, so a daemon that crashes while stopping fails the test.
        for (pid_t pid : daemons)
            EXPECT_EQ(wait_for(pid, 30s), 0);
        daemons.clear();
    }

    // Creates the wallet inside the test process, not through the program. Without a password the
    // file stays unencrypted, because `encrypt_file` follows from whether a password was given.
    void restore(const fs::path& path, std::optional<std::string> password = {}) {
        zelvar::RestoreWalletOptions o;
        o.password = password;
        o.encrypt_file = password.has_value();
        // The explicit write puts the wallet on disk before the program is started on it.
        zelvar::restore_wallet_from_text(kWords, path, o).wallet->storage().write();
    }

    // Reads the file anew at each call, so a test sees what the program has saved up to then. A
    // missing or damaged file makes the parse throw, which fails the test.
    json config_file() { return json::parse(zelvar::test::read_file(data / "config")); }

    // The order of these members matters: `home` and `data` are initialised from `dir`, and
    // `lockfile` from `data`.
    zelvar::test::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path data = dir.path() / "data";
    // Computed once, so it keeps naming the lock in the original data directory even while a test
    // has changed `data`.
    fs::path lockfile = data / "daemon";
    std::vector<pid_t> daemons;
    int counter = 0;
};

// An empty `part` is found in any text. The password cases rely on this where they expect no
// particular output.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(DaemonProcessTest, OfflineDaemonServesTheCommandLine) {
    restore(data / "wallets" / "default_wallet");
    restore(data / "wallets" / "locked", "secret");
    // Set before the start, so that the daemon comes up offline and the test needs no network; the
    // status text and the address history error below depend on it.
    ASSERT_EQ(run({"setconfig", "offline", "true"}).status, 0);

    const Result start = run({"daemon", "start"});
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_TRUE(std::regex_search(start.err, std::regex(R"(starting daemon \(PID \d+\))")))
        << start.err;
    // An assertion that ends the test, as the rest needs the daemon. run() filled the list from
    // the PID in the report.
    ASSERT_EQ(daemons.size(), 1u);
    // The lock file holds the host and port at which the daemon listens; the direct clients
    // further down connect with these values.
    const auto content = zelvar::parse_lock_content(zelvar::test::read_file(lockfile));
    ASSERT_TRUE(content);
    EXPECT_EQ(content->host, "127.0.0.1");

    EXPECT_EQ(run({"daemon", "start"}).out, "Daemon already running\n");
    EXPECT_EQ(run({"daemon", "status"}).out, "Daemon offline\n");

    // A running daemon does not open the default wallet by itself. The same command fails here and
    // succeeds once `load_wallet` has been run.
    Result r = run({"getbalance"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Wallet \"default_wallet\" is not loaded")) << r.err;

    EXPECT_EQ(run({"daemon", "load_wallet"}).out, "true\n");
    r = run({"getbalance"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Compared as parsed JSON, so spacing and line breaks in the output do not matter. The amount
    // is a string, not a number.
    EXPECT_EQ(json::parse(r.out), (json{{"confirmed", "0"}}));
    r = run({"daemon", "load_wallet", "-w", (data / "wallets" / "locked").string(), "-wp", "bad"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Incorrect password")) << r.err;

    r = run({"getaddresshistory", kA0});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Daemon offline")) << r.err;

    // Local scripts: libcurl with the generated credentials, never through a proxy.
    const json file = config_file();
    const std::string user = file.at("rpcuser"), password = file.at("rpcpassword");
    EXPECT_EQ(password.size(), 24u);
    // This client talks to the daemon directly, without starting the program, so it checks the
    // credentials as saved in the config file.
    zelvar::JsonRpcClient script(content->host, content->port, user, password);
    EXPECT_EQ(script.request("validateaddress", json{{"address", kA0}}), json(true));
    // One character too many is enough to be refused, and the refusal has its own exception type,
    // apart from other request errors.
    zelvar::JsonRpcClient wrong(content->host, content->port, user, password + "x");
    EXPECT_THROW(wrong.request("ping", json::array()), zelvar::RPCAuthRefused);
    const int port = content->port;
    // Sent as raw HTTP in order to leave out the Authorization header altogether, which gets a
    // different answer from wrong credentials.
    const auto bare = zelvar::test::raw_http(
        port, zelvar::test::http_post(port, R"({"id":1,"method":"ping","params":[]})",
                                      "Content-Type: application/json\r\n"));
    EXPECT_EQ(bare.status, 401);
    EXPECT_EQ(bare.body, "Authentication failed (missing credentials)");

    // The change is made while the daemon runs and checked after it has stopped, so a config
    // written at shutdown must still contain it.
    EXPECT_EQ(run({"setconfig", "fee_per_kb", "3000"}).status, 0);
    stop_daemon();
    EXPECT_EQ(config_file().at("fee_per_kb"), 3000);
    EXPECT_FALSE(fs::exists(lockfile));
    r = run({"daemon", "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Daemon not running")) << r.err;
}

// The global -wp is the password of any command that needs one when the command's -W is absent,
// offline and through the daemon, after the warning that others can see it; standard input is
// /dev/null, so a prompt would end the run with its end-of-input error.
TEST_F(DaemonProcessTest, WalletPasswordOptionServesEveryCommand) {
    const fs::path locked = data / "wallets" / "locked";
    restore(locked, "secret");
    // Taken from the program's own function, so the expected text follows any rewording of the
    // warning.
    const std::string warning = zelvar::secret_warning("--walletpassword");
    // `out` and `err` are parts that the output must contain, not the whole of it.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // In the third case the command's `-W` is right and the global `-wp` is wrong: it succeeds,
    // which shows that `-W` wins, yet the warning still appears because `-wp` was given. The last
    // case has the wrong password alone and must fail.
    const std::vector<Case> cases{
        {{"getbalance", "-wp", "secret"}, 0, R"("confirmed": "0")", warning},
        {{"-wp", "secret", "getseed"}, 0, kWords, warning},
        {{"getseed", "-W", "secret", "-wp", "wrong"}, 0, kWords, warning},
        {{"getseed", "-wp", "wrong"}, 1, "", "Incorrect password"},
    };
    auto check = [&](const Case& c, const std::string& where) {
        std::vector<std::string> args = {"-w", locked.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(where + ": " + fmt::format("{}", fmt::join(c.args, " ")));
        const Result r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.out, c.out)) << r.out;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_FALSE(contains(r.err, "Password:")) << r.err;
        EXPECT_FALSE(contains(r.err, "end of input")) << r.err;
    };
    // This pass must come before the daemon is started, since the same commands are forwarded to
    // it once it runs.
    for (const Case& c : cases)
        check(c, "offline");

    ASSERT_EQ(run({"setconfig", "offline", "true"}).status, 0);
    ASSERT_EQ(run({"daemon", "start"}).status, 0);
    // The wallet is now open in the daemon, and the last case must still be refused: a loaded
    // wallet does not make a wrong password acceptable for `getseed`.
    ASSERT_EQ(run({"daemon", "load_wallet", "-w", locked.string(), "-wp", "secret"}).out, "true\n");
    for (const Case& c : cases)
        check(c, "through the daemon");
    stop_daemon();
}

TEST_F(DaemonProcessTest, TwoForegroundDaemonsStartedTogether) {
    ASSERT_EQ(run({"setconfig", "offline", "true"}).status, 0);
    const pid_t a = spawn({"daemon"}, dir / "a.out", dir / "a.err");
    const pid_t b = spawn({"daemon"}, dir / "b.out", dir / "b.err");
    // Both are listed before the first check that can end the test, so neither is left running if
    // no loser appears.
    daemons = {a, b};
    // The one that lost answers at once; the other runs until stopped.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<pid_t> loser;
    while (!loser && std::chrono::steady_clock::now() < deadline) {
        for (pid_t p : {a, b}) {
            int status = 0;
            if (::waitpid(p, &status, WNOHANG) == p) {
                loser = p;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(loser);
    // The loser's PID selects the file to read, because either process may win the race.
    const fs::path out = dir / (*loser == a ? "a.out" : "b.out");
    EXPECT_EQ(zelvar::test::read_file(out), "Daemon already running\n");
    const pid_t winner = *loser == a ? b : a;
    // The loser has been reaped by the loop above, so it must leave the list.
    daemons = {winner};
    EXPECT_EQ(run({"daemon", "stop"}).out, "Daemon stopped\n");
    EXPECT_EQ(wait_for(winner, 30s), 0);
    daemons.clear();
}

TEST_F(DaemonProcessTest, KilledDaemonLeavesALockTheNextStartReplaces) {
    ASSERT_EQ(run({"setconfig", "offline", "true"}).status, 0);
    ASSERT_EQ(run({"daemon", "start"}).status, 0);
    ASSERT_EQ(daemons.size(), 1u);
    ::kill(daemons[0], SIGKILL);
    ::waitpid(daemons[0], nullptr, 0);
    daemons.clear();
    // SIGKILL cannot be caught, so the daemon had no chance to remove its lock file. This confirms
    // the starting point for the second start.
    EXPECT_TRUE(fs::exists(lockfile));
    const auto since = std::chrono::steady_clock::now();
    const Result r = run({"daemon", "start"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The bound shows that the stale lock is recognised quickly and not waited on for long.
    EXPECT_LT(std::chrono::steady_clock::now() - since, 10s);
    stop_daemon();
}

TEST_F(DaemonProcessTest, LockHeldWithoutAnswerIsNeverTakenOver) {
    restore(data / "wallets" / "default_wallet");
    // An empty file with a lock held on it looks like a daemon that is alive but has not written
    // where it listens.
    zelvar::test::write_plain(lockfile, "");
    // A flock belongs to the open file description, which child processes share through inherited
    // descriptors. O_CLOEXEC closes this one when the program is executed, so the test alone holds
    // the lock.
    const int holder = ::open(lockfile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const Result r = run({"getbalance"});
    ::close(holder);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "The daemon of this data directory is running but does not "
                                "answer; try again, or stop it."))
        << r.err;
    // The client must leave the file in place, because its lock was held by a live process.
    EXPECT_TRUE(fs::exists(lockfile));
}

TEST_F(DaemonProcessTest, UnsavedCredentialsWarnAndClientsFailClearly) {
    ASSERT_EQ(run({"setconfig", "offline", "true"}).status, 0);
    Result r = run({"--forgetconfig", "daemon", "start"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Warning: the RPC credentials could not be saved; clients cannot "
                                "authenticate."))
        << r.err;
    ASSERT_EQ(daemons.size(), 1u);
    // The client looks for the credentials in the config file, where `--forgetconfig` kept the
    // daemon from saving them.
    r = run({"daemon", "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "No RPC credentials found in " + (data / "config").string()))
        << r.err;
    // The daemon and its lock survive the failed client.
    EXPECT_EQ(::kill(daemons[0], 0), 0);
    EXPECT_TRUE(fs::exists(lockfile));
    ::kill(daemons[0], SIGTERM);
    // The daemon was ended by a signal because a client command has no credentials to stop it
    // with.
    wait_for(daemons[0], 30s);
    daemons.clear();
}

TEST_F(DaemonProcessTest, StartFailuresReportAndLeaveNoDaemon) {
    const fs::path plain = dir.path() / "plain";
    zelvar::test::write_plain(plain, "x");
    {
        // -D names the file itself.
        const fs::path saved = data;
        // spawn() passes `data` as `-D`. The real directory is put back right after the run and
        // before the checks, so the second half of the test works on it again.
        data = plain;
        const Result r = run({"daemon", "start"});
        data = saved;
        EXPECT_EQ(r.status, 1);
        // Only the fixed beginning is compared; the system's own error text follows it.
        EXPECT_TRUE(contains(r.err, "Zelvar directory location at " + plain.string() +
                                        " is not a directory. Error was: "))
            << r.err;
        EXPECT_TRUE(daemons.empty());
    }
    ASSERT_EQ(run({"setconfig", "offline", "true"}).status, 0);
    fs::create_directories(dir.path() / "requests");
    // The directory exists but is empty, so the start fails on its contents and not on a missing
    // path.
    ASSERT_EQ(run({"setconfig", "requests_dir", (dir.path() / "requests").string()}).status, 0);
    const Result no_index = run({"daemon", "start"});
    EXPECT_EQ(no_index.status, 1);
    EXPECT_TRUE(contains(no_index.err, "Requests directory not configured.")) << no_index.err;
    // The failure must come before a PID is announced. Otherwise the caller would be told of a
    // daemon that does not stay up.
    EXPECT_FALSE(contains(no_index.err, "starting daemon"));
    EXPECT_TRUE(daemons.empty());
    EXPECT_FALSE(fs::exists(lockfile));
}

TEST_F(DaemonProcessTest, PermissionProblemIsNamed) {
    // Root may write to a folder whatever its mode, so the expected failure would not occur.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores the folder's mode";
    ASSERT_EQ(run({"setconfig", "offline", "true"}).status, 0);
    // Reading and entering the folder stay allowed, so the config can still be read; creating a
    // new file in it, such as the lock, is refused.
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
    const Result r = run({"daemon", "start"});
    // Restored before the checks, so that a failing one does not leave a folder that cannot be
    // emptied.
    fs::permissions(data, fs::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Unable to create lockfile due to file system permission "
                                "problems: "))
        << r.err;
}

TEST_F(DaemonProcessTest, ProxyInTheEnvironmentAndVerboseOutput) {
    restore(data / "wallets" / "default_wallet", "hidden-pass");
    ASSERT_EQ(run({"setconfig", "offline", "true"}).status, 0);
    // The daemon listens on the local machine. A client that obeyed these variables would send its
    // request to the proxy address and not to the daemon.
    const std::vector<std::string> env = {"http_proxy=http://127.0.0.1:9",
                                          "HTTP_PROXY=http://127.0.0.1:9",
                                          "all_proxy=http://127.0.0.1:9"};
    ASSERT_EQ(run({"daemon", "start"}, env).status, 0);
    Result r = run({"-v", "daemon", "load_wallet", "-wp", "hidden-pass"}, env);
    EXPECT_EQ(r.out, "true\n") << r.err;
    const std::string password = config_file().at("rpcpassword");
    // Verbose output may describe the request but must contain neither the RPC password nor the
    // wallet password.
    EXPECT_FALSE(contains(r.err, password)) << r.err;
    EXPECT_FALSE(contains(r.err, "hidden-pass")) << r.err;
    r = run({"-v", "getbalance"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), (json{{"confirmed", "0"}}));
    EXPECT_FALSE(contains(r.err, password)) << r.err;
    stop_daemon();
}

// What a command changed is in the file as soon as the daemon answered, and each of the stop
// signals ends the daemon as `daemon stop` does: wallets saved, lock file removed, status 0.
TEST_F(DaemonProcessTest, ChangesAreSavedAtOnceAndSignalsStopInOrder) {
    const fs::path wallet = data / "wallets" / "default_wallet";
    restore(wallet);
    ASSERT_EQ(run({"setconfig", "offline", "true"}).status, 0);
    // Reads the wallet file from disk at each call, so the checks see what was saved and not what
    // the daemon holds in memory.
    auto file = [&] { return json::parse(zelvar::test::read_file(wallet)); };
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // The signal number as 64 hex digits: SIGTERM is 15, which gives 63 zeros and an `f`. Each
        // round thus has its own key, and a label left by an earlier round cannot satisfy a check.
        const std::string key = fmt::format("{:064x}", sig);
        ASSERT_EQ(run({"daemon", "start"}).status, 0);
        ASSERT_EQ(daemons.size(), 1u);
        ASSERT_EQ(run({"daemon", "load_wallet"}).out, "true\n");
        Result r = run({"setlabel", key, "before any stop"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = run({"freeze", kA0});
        ASSERT_EQ(r.status, 0) << r.err;
        // Checked while the daemon still runs, so a save made at shutdown cannot be what put the
        // label there. A missing key reads as an empty string and fails the comparison.
        EXPECT_EQ(file()["labels"].value(key, ""), "before any stop");
        EXPECT_EQ(file()["frozen_addresses"].size(), 1u) << file().dump();
        // Overwrites the label just before the signal; the check after the exit shows that the
        // stop did not bring the older text back.
        r = run({"setlabel", key, "then a signal"});
        ASSERT_EQ(r.status, 0) << r.err;
        ::kill(daemons[0], sig);
        EXPECT_EQ(wait_for(daemons[0], 30s), 0);
        daemons.clear();
        EXPECT_FALSE(fs::exists(lockfile));
        EXPECT_EQ(file()["labels"].value(key, ""), "then a signal");
        // Runs with no daemon, directly on the wallet file. It empties the frozen list again, so
        // the next round also expects a size of exactly 1.
        ASSERT_EQ(run({"unfreeze", kA0}).status, 0);
    }
}

// `daemon start` lets go of its caller's streams and session once the daemon is up, so that a
// command substitution returns; the daemon keeps serving.
TEST_F(DaemonProcessTest, DaemonStartLetsGoOfItsCaller) {
    ASSERT_EQ(run({"setconfig", "offline", "true"}).status, 0);
    const fs::path out = dir / "substituted";
    // The two arguments after the script become `$0` (the program) and `$1` (the data directory).
    // The shell's `$(...)` returns when the last writer closes the pipe, and `2>&1` puts both
    // streams on it, so a daemon that kept either one open would hold the shell.
    const pid_t shell = zelvar::test::spawn_process(
        {"/bin/sh", "-c", "out=$(\"$0\" -D \"$1\" daemon start 2>&1); echo \"$out\"", ZELVAR_BINARY,
         data.string()},
        out, dir / "shell.err",
        std::vector<std::string>{"HOME=" + home.string(), "LC_ALL=C", "PATH=/usr/bin:/bin"});
    // A bound, not a measure: a caller held by the daemon would wait for as long as it runs.
    const int status = wait_for(shell, 30s);
    const std::string said = zelvar::test::read_file(out);
    std::smatch m;
    // run() was not used here, so the PID has to be picked out of the shell's output for TearDown.
    if (std::regex_search(said, m, std::regex(R"(starting daemon \(PID (\d+)\))")))
        daemons.push_back(std::stoi(m[1]));
    // If no PID could be read but a lock file exists, TearDown would not know of the daemon. It is
    // stopped by command before the assertions can end the test.
    if (daemons.empty() && fs::exists(lockfile))
        run({"daemon", "stop"});
    ASSERT_EQ(status, 0) << said;
    ASSERT_EQ(daemons.size(), 1u) << said;
    // A session of its own: a hang-up of the caller's terminal does not reach it.
    EXPECT_EQ(::getsid(daemons[0]), daemons[0]);
    EXPECT_EQ(run({"daemon", "status"}).out, "Daemon offline\n");
    stop_daemon();
}

// Whatever sits at a lock's path that is not a regular file (a FIFO blocks a plain open) ends
// the command at once with the path named; nothing waits on it.
TEST_F(DaemonProcessTest, LockPathsThatAreNoRegularFileAreRefused) {
    restore(data / "wallets" / "default_wallet");
    ASSERT_EQ(run({"setconfig", "offline", "true"}).status, 0);
    ASSERT_EQ(::mkfifo(lockfile.c_str(), 0600), 0);
    const std::string daemon_text =
        "The daemon's lock file " + lockfile.string() + " is not a regular file";
    // A forwarded command, a start and a status query must each refuse the path before opening it
    // in a way that blocks; a run stuck on the FIFO would come back as -1 from wait_for().
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"getbalance"}, std::vector<std::string>{"daemon", "start"},
          std::vector<std::string>{"daemon", "status"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 1) << args.back();
        EXPECT_TRUE(contains(r.err, daemon_text)) << r.err;
    }
    EXPECT_TRUE(daemons.empty());
    // With the FIFO gone, the next `getbalance` gets past the daemon's lock and reaches the
    // wallet's own.
    fs::remove(lockfile);

    const fs::path wallet_lock = data / "wallets" / "default_wallet.lock";
    // mkfifo() fails if the path exists, and a lock file may be there already. Removing an absent
    // file is no error.
    fs::remove(wallet_lock);
    ASSERT_EQ(::mkfifo(wallet_lock.c_str(), 0600), 0);
    const Result r = run({"getbalance"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "The wallet's lock file '" + wallet_lock.string() +
                                    "' is not a regular file"))
        << r.err;
}

// A client's malformed credentials cost the daemon one diagnostic line, not a stack trace.
TEST_F(DaemonProcessTest, MalformedBasicHeaderIsOneDiagnosticLine) {
    ASSERT_EQ(run({"setconfig", "offline", "true"}).status, 0);
    const fs::path err = dir / "foreground.err";
    // Run in the foreground, so that the daemon's diagnostics go to a file the test can read.
    const pid_t pid = spawn({"-v", "daemon"}, dir / "foreground.out", err);
    daemons.push_back(pid);
    std::optional<zelvar::LockContent> content;
    // Up to 300 pauses of 100 ms, about 30 s, until the lock file has content that can be parsed.
    for (int i = 0; i < 300 && !content; ++i) {
        std::this_thread::sleep_for(100ms);
        content = zelvar::parse_lock_content(zelvar::test::read_file(lockfile));
    }
    ASSERT_TRUE(content);
    const auto answer = zelvar::test::raw_http(
        content->port,
        zelvar::test::http_post(content->port, R"({"id":1,"method":"ping","params":[]})",
                                "Content-Type: application/json\r\n"
                                "Authorization: Basic !!not-base64!!\r\n"));
    EXPECT_NE(answer.status, 200);
    // Stopped before the log is read, so the log is complete. The stop command writes to files of
    // its own and adds no client output here.
    stop_daemon();
    const std::string log = zelvar::test::read_file(err);
    // Matches a numbered stack frame at the start of a line, such as ` 3# name`.
    EXPECT_FALSE(std::regex_search(log, std::regex(R"((^|\n) *\d+# )"))) << log;
    size_t lines = 0;
    // Counts the occurrences of the tag; each search starts one character after the previous hit.
    for (size_t at = log.find("[jsonrpc]"); at != std::string::npos;
         at = log.find("[jsonrpc]", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

// A payment URI alone asks for the desktop interface; where none can open a window (not in
// this build, no display, or a daemon without an interface runs), the reason is said and the
// status is 1.
TEST_F(DaemonProcessTest, PaymentUriAloneSaysWhyItFails) {
    const std::string uri = std::string("bitcoincash:") + kA0;
    Result r = run({uri});
    EXPECT_EQ(r.status, 1);
    // Which reason depends on the build and the environment: no desktop built, no display, or
    // a desktop that cannot open wallet windows yet.
    EXPECT_TRUE(contains(r.err, "is not available in this build") ||
                contains(r.err, "No display found") ||
                contains(r.err, "is not complete in this build yet"))
        << r.err;
    // The failed request must not leave a daemon's lock behind, and the second half needs to start
    // without one.
    EXPECT_FALSE(fs::exists(lockfile));

    ASSERT_EQ(run({"setconfig", "offline", "true"}).status, 0);
    ASSERT_EQ(run({"daemon", "start"}).status, 0);
    r = run({uri});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "Error: Zelvar is running in daemon mode. Please stop the daemon "
                                "first."))
        << r.err;
    stop_daemon();
}

TEST_F(DaemonProcessTest, StalledAndDeepClientsLeaveTheDaemonServing) {
    ASSERT_EQ(run({"setconfig", "offline", "true"}).status, 0);
    daemons = {spawn({"daemon"}, dir / "d.out", dir / "d.err")};
    std::optional<zelvar::LockContent> content;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!content && std::chrono::steady_clock::now() < deadline) {
        // The file can exist before its content is complete, so an unsuccessful parse means trying
        // again until the deadline.
        if (fs::exists(lockfile))
            content = zelvar::parse_lock_content(zelvar::test::read_file(lockfile));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(content);
    const int port = content->port;
    const json file = config_file();
    const std::string user = file.at("rpcuser"), password = file.at("rpcpassword");
    zelvar::JsonRpcClient client(content->host, port, user, password);

    // Sockets that send nothing, and sockets that drip a header byte every 2 s.
    const zelvar::test::StallingClients stall(port, 200, 20, 2s);
    EXPECT_EQ(client.request("ping", json::array()), json(true));

    // A request nested 100,000 lists deep is a parse error, and the next one is served.
    const std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[)" +
                             std::string(100000, '[') + std::string(100000, ']') + "]}";
    const auto refused = zelvar::test::raw_http(
        port, zelvar::test::http_post(port, deep,
                                      "Content-Type: application/json\r\n" +
                                          zelvar::test::basic_auth_line(user, password)));
    // The credentials are valid, so the request gets past authentication. The failure is reported
    // in the JSON-RPC body as -32700, the code for a parse error, while the HTTP status stays 200.
    EXPECT_EQ(refused.status, 200);
    EXPECT_NE(refused.body.find("-32700"), std::string::npos) << refused.body.substr(0, 200);
    EXPECT_EQ(client.request("ping", json::array()), json(true));

    stop_daemon();
}

} // namespace
#endif
