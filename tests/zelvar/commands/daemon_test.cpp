// The daemon in this process: its lock file and the races around it, an offline daemon served
// over real HTTP on a system-chosen port, its control subcommands, wallet loading, the command
// line's path through it, and the interfaces it can host.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/fixtures/fake_chain.h"
#include "tests/fixtures/index_server.h"
#include "tests/fixtures/network_fixture.h"
#include "tests/fixtures/raw_http.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/base/base64.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/version.h"
#include "zelvar/chain/networks.h"
#include "zelvar/commands/daemon.h"
#include "zelvar/network/network.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace {

namespace fs = std::filesystem;
using zelvar::json;

// Each wallet restored here comes from these words. kA0 and kSigHello go with them: signmessage
// has to find the key of kA0 in the restored wallet, so changing the words means changing both of
// the others.
const char* const kWords = "abandon abandon abandon abandon abandon abandon abandon abandon "
                           "abandon abandon abandon about";
const char* const kA0 = "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6";
// Compared as exact text, so signing the same message with the same key has to give the same
// signature on every run.
const char* const kSigHello =
    "IPoTLontZDVeodWuiJRx+6uURu+vgJgbmlOsUfS+8rHrBzWQZ3FzxDy9jXu6TQgrd/2noDaXRXGtY22VgUH3q8U=";
// The exit text for a lock that is held while nobody can be reached. It is the same whether the
// lock file is still empty or names a port where no connection succeeds.
const char* const kNotAnswering =
    "The daemon of this data directory is running but does not answer; try again, or stop it.";

// Runs fn and returns the text of its exit request. Other exceptions pass through and fail the
// test, and a normal return gives "(no exit)", which matches none of the expected texts.
std::string exit_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const zelvar::ExitRequest& e) {
        return e.text;
    }
    return "(no exit)";
}

// Tells whether somebody else could take the lock now. flock belongs to the open file description,
// so a fresh open() conflicts with a lock held elsewhere in this same process. A file that cannot
// be opened also gives false, so tests that mean "held" check the file's presence or content as
// well.
bool lockable_by_others(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // LOCK_NB turns a held lock into a failure instead of a wait. If the lock is obtained, closing
    // the descriptor gives it back, so the probe leaves no lock behind.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Gives each test its own data directory, a config file with known credentials and a store made
// from it. Nothing runs until start(), so a test can first rewrite the file, set up plugins or add
// options.
class DaemonTest : public ::testing::Test {
  protected:
    // The file is written before the store is made, because the store takes its credentials from
    // it.
    void SetUp() override {
        fs::create_directories(data / "wallets");
        write_config(json{{"rpcuser", "user"}, {"rpcpassword", "pw-123"}});
        config = make_config();
    }
    void TearDown() override {
        // A test that has already ended its daemon may reset the pointer to skip this. Others stop
        // the daemon over RPC and still get here, so stop() and join() are also called on a daemon
        // that is stopping or has stopped.
        if (daemon) {
            daemon->stop();
            daemon->join();
        }
        // The plugins go after the daemon, which was created with them and may call them until it
        // has been joined.
        if (plugins) {
            plugins->stop();
            plugins->join();
        }
    }
    void write_config(const json& file) { zelvar::test::write_plain(data / "config", file.dump()); }
    // The option map of one run: the data directory, offline, the working directory.
    json options(json extra = json::object()) const {
        // Extra entries replace the defaults of the same name: {"offline", false} turns an online
        // run on, and another "cwd" changes where relative wallet paths start.
        json o = {{"zelvar_path", data.string()}, {"offline", true}, {"cwd", dir.path().string()}};
        o.update(extra);
        return o;
    }
    // Each call makes a separate store. A test that rewrites the config file and calls this again
    // gets a client with credentials other than those the daemon started with.
    std::shared_ptr<zelvar::SimpleConfig> make_config(json extra = json::object()) const {
        return zelvar::SimpleConfig::create(options(std::move(extra)));
    }
    // Takes the lock, hands it to the daemon and starts it. Plugins and options have to be in
    // place before this call, since create() receives them; without plugins the pointer is null.
    void start(zelvar::DaemonOptions o = {}) {
        auto found = zelvar::get_fd_or_server(*config);
        ASSERT_TRUE(found.lock);
        daemon = zelvar::Daemon::create(config, std::move(found.lock), false, plugins, o);
        // create() reports a failed RPC server in server_error rather than by throwing, so the
        // reason is printed here. port() and client() rely on this server being there.
        ASSERT_TRUE(daemon->server) << daemon->server_error.value_or("");
        daemon->start();
    }
    // The port is chosen by the system, so it can be read only from a daemon whose server exists,
    // that is, after start().
    int port() const { return daemon->server->port(); }
    zelvar::JsonRpcClient client(const std::string& password = "pw-123") const {
        return zelvar::JsonRpcClient("127.0.0.1", port(), "user", password);
    }
    // Puts a wallet file into the data directory without loading it into the daemon. With a
    // password the file is encrypted, without one it is plain, and write() stores it before the
    // path is returned.
    fs::path restore(const std::string& name, std::optional<std::string> password = {}) const {
        zelvar::RestoreWalletOptions o;
        o.password = password;
        o.encrypt_file = password.has_value();
        const fs::path path = data / "wallets" / name;
        zelvar::restore_wallet_from_text(kWords, path, o).wallet->storage().write();
        return path;
    }

    // The order matters twice: data and lockfile are computed from dir, and destruction runs
    // backwards, so daemon, plugins and config are gone before dir is.
    zelvar::test::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path lockfile = data / "daemon";
    std::shared_ptr<zelvar::SimpleConfig> config;
    std::shared_ptr<zelvar::Plugins> plugins;
    std::shared_ptr<zelvar::Daemon> daemon;
};

// ---------------------------------------------------------------------------------------------
// Lock file

TEST(LockContent, FormatAndParse) {
    // The time has a fraction that must survive formatting and parsing exactly. The comparison
    // below is of doubles without tolerance, so the text needs enough digits to give the same
    // value back.
    const zelvar::LockContent c{"127.0.0.1", 53211, 1607955123.8261435};
    const std::string text = zelvar::format_lock_content(c);
    EXPECT_EQ(text, "(('127.0.0.1', 53211), 1607955123.8261435)");
    const auto back = zelvar::parse_lock_content(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->host, "127.0.0.1");
    EXPECT_EQ(back->port, 53211);
    EXPECT_EQ(back->created, 1607955123.8261435);
    // Whole seconds keep a fraction, as the reader expects.
    EXPECT_EQ(zelvar::format_lock_content({"::1", 1, 1607955123.0}), "(('::1', 1), 1607955123.0)");
    // The host is anything up to the next quote, the time any run of number characters that
    // parses whole.
    const struct {
        // The rows show the limits: the host may be empty or contain ",) (" because only a quote
        // ends it, 65535 is the highest port, leading zeros are dropped (007 is 7), and -2.5E-1 is
        // -0.25.
        const char* text;
        zelvar::LockContent content;
    } good[] = {{"(('', 5), 1e3)", {"", 5, 1000.0}},
                {"(('a b,) (', 65535), -2.5E-1)", {"a b,) (", 65535, -0.25}},
                {"(('h', 007), 3.)", {"h", 7, 3.0}}};
    for (const auto& [text, content] : good) {
        const auto parsed = zelvar::parse_lock_content(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->host, content.host) << text;
        EXPECT_EQ(parsed->port, content.port) << text;
        EXPECT_EQ(parsed->created, content.created) << text;
    }
    // Near misses must all be refused. "1..0" and "e" consist of number characters but do not
    // parse whole, ports 0 and 99999 are out of range, and the text without its last parenthesis
    // stands for content cut short. Extra or missing spaces and a trailing newline count as errors
    // too.
    for (const char* bad :
         {"", "(('127.0.0.1', 53211), )", "(('127.0.0.1', 0), 1.0)", "(('127.0.0.1', 99999), 1.0)",
          "(('127.0.0.1', 5), 1.0)\n", "((127.0.0.1, 5), 1.0)", "(('h', +5), 1.0)",
          "(('h', 5), 1.0x)", "(('h', 5), 1.0))", "(('h'', 5), 1.0)", "(('h', 5),1.0)",
          "(('h', 5), 1..0)", "(('h', 5), e)", "(('h', 5), 1.0", " (('h', 5), 1.0)",
          "(('h, 5), 1.0)"})
        EXPECT_FALSE(zelvar::parse_lock_content(bad)) << bad;
}

// A file at the lock path that anyone could lock would look stale to another starter, which could
// then remove it. One thread keeps probing the path while this one takes and removes the lock
// again and again.
TEST_F(DaemonTest, LockIsFlockedFromItsFirstVisibleMoment) {
    std::atomic<bool> done{false};
    std::atomic<int> seen{0}, unlocked{0};
    std::thread poller([&] {
        while (!done) {
            const int fd = ::open(lockfile.c_str(), O_RDONLY | O_CLOEXEC);
            // Between two rounds the path does not exist, so a failed open is normal and not
            // counted. seen counts the times the file was really met.
            if (fd < 0)
                continue;
            ++seen;
            // Free is a fault only while the path still names the file: the owner removes it
            // before it lets go.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                struct stat a {};
                struct stat b {};
                // The open descriptor keeps its inode in use, so a newly made lock file cannot
                // have the same number. Equal numbers therefore mean that the path still names the
                // very file the poller has just been able to lock.
                if (::fstat(fd, &a) == 0 && ::stat(lockfile.c_str(), &b) == 0 &&
                    a.st_ino == b.st_ino)
                    ++unlocked;
            }
            ::close(fd);
        }
    });
    // Until the poller has met the file often enough, whatever the scheduler does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Runs at least 300 rounds, then goes on while the poller has met the file fewer than 50
    // times, for up to 20 seconds in total.
    for (int i = 0; i < 300 || (seen < 50 && std::chrono::steady_clock::now() < deadline); ++i) {
        auto found = zelvar::get_fd_or_server(*config);
        ASSERT_TRUE(found.lock);
        // The name has to go before the lock does, or the poller would catch a visible file that
        // is free. It also clears the way for the next round, which expects a lock again and not a
        // running daemon.
        found.lock->remove_and_close();
    }
    // Set before the join, since the poller's loop ends on nothing else.
    done = true;
    poller.join();
    EXPECT_GT(seen, 0);
    EXPECT_EQ(unlocked, 0);
    // No temporary name is left behind.
    for (const auto& e : fs::directory_iterator(data))
        EXPECT_EQ(e.path().filename().string().rfind(".daemon", 0), std::string::npos) << e.path();
}

TEST_F(DaemonTest, StaleLockIsRemovedAndReplaced) {
    // Nobody holds a flock on this file, and that alone makes it stale, whatever address it names.
    zelvar::test::write_plain(lockfile, "(('127.0.0.1', 9), 1.0)");
    auto found = zelvar::get_fd_or_server(*config);
    ASSERT_TRUE(found.lock);
    EXPECT_FALSE(found.server);
    // The replacement is empty: taking the lock does not write an address, which appears once a
    // daemon has its server.
    EXPECT_EQ(zelvar::test::read_file(lockfile), "");
    EXPECT_FALSE(lockable_by_others(lockfile));
    // A client sees no daemon in a stale lock either.
    found.lock->remove_and_close();
    zelvar::test::write_plain(lockfile, "(('127.0.0.1', 9), 1.0)");
    // A client gets null here, while a lock that is held but does not answer makes it exit with
    // kNotAnswering. The flock decides between the two cases.
    EXPECT_EQ(zelvar::find_daemon(*config, 2.0), nullptr);
}

TEST_F(DaemonTest, LockedEmptyLockIsWaitedForAndNeverRemoved) {
    zelvar::test::write_plain(lockfile, "");
    // This separate descriptor plays the other process: its flock conflicts with later opens of
    // the same file even though everything runs in one process.
    const int holder = ::open(lockfile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    // An empty but held lock may belong to a daemon that is still starting, so the call waits for
    // content. With 0.3 given it must not give up before 300 ms have passed, and then it exits
    // instead of taking the lock.
    EXPECT_EQ(exit_text([&] { zelvar::get_fd_or_server(*config, 0.3); }), kNotAnswering);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(exit_text([&] { zelvar::find_daemon(*config, 0.2); }), kNotAnswering);
    // Its content names a port where nothing listens: no connection, so no daemon to talk to.
    zelvar::test::write_plain(lockfile, "(('127.0.0.1', 9), 1.0)");
    EXPECT_EQ(exit_text([&] { zelvar::find_daemon(*config, 0.2); }), kNotAnswering);
    EXPECT_TRUE(fs::exists(lockfile));
    ::close(holder);
}

TEST_F(DaemonTest, DataDirectoryThatIsAFile) {
    const fs::path file = dir.path() / "plain";
    zelvar::test::write_plain(file, "x");
    // Making a store on such a path succeeds; the exit comes when the lock is looked for.
    auto c = zelvar::SimpleConfig::create(json{{"zelvar_path", file.string()}});
    const std::string text = exit_text([&] { zelvar::get_fd_or_server(*c); });
    // rfind(text, 0) gives 0 exactly when the message begins with the text. What follows "Error
    // was: " is left open.
    EXPECT_EQ(text.rfind("Zelvar directory location at " + file.string() +
                             " is not a directory. Error was: ",
                         0),
              0u)
        << text;
}

// ---------------------------------------------------------------------------------------------
// Credentials

TEST_F(DaemonTest, GeneratedCredentialsAreSavedOnlyByTheDaemonSide) {
    // Starts from a file without credentials, so that reading finds nothing and the daemon's side
    // has to generate them.
    write_config(json::object());
    auto c = make_config();
    EXPECT_FALSE(zelvar::read_rpc_credentials(*c)) << "a client never generates";
    const auto made = zelvar::get_rpc_credentials(*c);
    EXPECT_EQ(made.user, "user");
    // 16 bytes in base64 take 24 characters: five groups of three bytes give 20, and the last byte
    // gives 4 more, two of which are padding.
    ASSERT_EQ(made.password.size(), 24u);
    EXPECT_EQ(made.password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789-_="),
              std::string::npos);
    // The password uses the URL-safe alphabet, while the strict decoder takes the standard one, so
    // '-' and '_' are changed back before the length in bytes is checked.
    std::string standard = made.password;
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    EXPECT_EQ(zelvar::base64_decode_strict(standard).size(), 16u);
    // Read through a new store, so the password has to come from the file and not from the memory
    // of the store that made it.
    const auto read = zelvar::read_rpc_credentials(*make_config());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->password, made.password);
    // A stored number (an old setconfig) counts as its text.
    c.reset();
    write_config(json{{"rpcuser", "user"}, {"rpcpassword", 12345}});
    EXPECT_EQ(zelvar::get_rpc_credentials(*make_config()).password, "12345");
    // Both sides must convert the number alike, or the daemon would expect a password its clients
    // do not send.
    EXPECT_EQ(zelvar::read_rpc_credentials(*make_config())->password, "12345");

    write_config(json::object());
    testing::internal::CaptureStderr();
    // With forget_config the generated password is not saved. Clients read theirs from the file,
    // so this daemon could not be reached by them, and the warning says so.
    auto forgetful = make_config(json{{"forget_config", true}});
    zelvar::get_rpc_credentials(*forgetful);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Warning: the RPC credentials could not be saved; clients cannot authenticate."),
              std::string::npos);
}

TEST_F(DaemonTest, RpcRefusedWithoutPasswordOrOnARemoteHost) {
    struct Row {
        json file;
        json extra;
        std::string error_part;
    };
    // Each row breaks one rule: an empty password would mean no authentication, and a host that is
    // not loopback needs rpc_allow_remote, which the second row leaves out.
    const std::vector<Row> rows = {
        {json{{"rpcuser", "user"}, {"rpcpassword", ""}}, json::object(),
         "RPC authentication cannot be disabled: rpcpassword is empty."},
        {json{{"rpcuser", "user"}, {"rpcpassword", "x"}}, json{{"rpchost", "10.1.2.3"}},
         "rpchost 10.1.2.3 is not a loopback address; set rpc_allow_remote to true to allow it"},
    };
    for (const auto& row : rows) {
        write_config(row.file);
        auto c = make_config(row.extra);
        auto found = zelvar::get_fd_or_server(*c);
        ASSERT_TRUE(found.lock);
        auto d = zelvar::Daemon::create(c, std::move(found.lock), false, nullptr);
        // A refused server does not stop create(): the daemon object exists without a server and
        // keeps the reason in server_error.
        EXPECT_FALSE(d->server);
        ASSERT_TRUE(d->server_error);
        EXPECT_NE(d->server_error->find("Warning: cannot initialize RPC server on host"),
                  std::string::npos);
        EXPECT_NE(d->server_error->find(row.error_part), std::string::npos) << *d->server_error;
        // The lock is still held (an interface would run on without RPC), and empty.
        EXPECT_FALSE(lockable_by_others(lockfile));
        EXPECT_EQ(zelvar::test::read_file(lockfile), "");
        // Destroying a daemon that was never started must also remove its lock file. The next row
        // depends on it, because it asks for the lock again.
        d.reset();
        c.reset();
        EXPECT_FALSE(fs::exists(lockfile));
    }
}

TEST_F(DaemonTest, RemoteRpcHostWhenAllowedIsWarnedAbout) {
    // The opt-in comes from the config file, the host from the options of this run.
    write_config(json{{"rpcuser", "user"}, {"rpcpassword", "x"}, {"rpc_allow_remote", true}});
    // An address of no interface here: nothing listens beyond this machine.
    auto c = make_config(json{{"rpchost", "192.0.2.1"}});
    auto found = zelvar::get_fd_or_server(*c);
    ASSERT_TRUE(found.lock);
    // The capture surrounds create(), which writes the warning whether or not binding then
    // succeeds.
    testing::internal::CaptureStderr();
    auto d = zelvar::Daemon::create(c, std::move(found.lock), false, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING: the RPC interface listens on 192.0.2.1 without encryption; "
                       "credentials and wallet passwords cross the network in clear."),
              std::string::npos)
        << err;
    // Past the opt-in the server is tried; only binding can stop it.
    if (!d->server) {
        // A system can be set to let sockets bind to addresses no interface has, so a working
        // server is accepted as well. Without one, the reason must be the binding and not the
        // loopback rule.
        ASSERT_TRUE(d->server_error);
        EXPECT_EQ(d->server_error->find("is not a loopback address"), std::string::npos);
        EXPECT_NE(d->server_error->find("cannot bind"), std::string::npos) << *d->server_error;
    }
}

// ---------------------------------------------------------------------------------------------
// A running daemon

TEST_F(DaemonTest, LockContentPointsAtTheServerAndEveryFdIsCloseOnExec) {
    auto fds = [] {
        std::set<int> out;
        for (const auto& e : fs::directory_iterator("/proc/self/fd"))
            out.insert(std::stoi(e.path().filename().string()));
        return out;
    };
    // Taken before the daemon starts, so that descriptors inherited from whatever launched the
    // tests are left out of the check.
    const std::set<int> before = fds();
    start();
    // The lock names the server as soon as start() returns, so no waiting is needed before reading
    // it.
    const auto content = zelvar::parse_lock_content(zelvar::test::read_file(lockfile));
    ASSERT_TRUE(content);
    EXPECT_EQ(content->host, "127.0.0.1");
    EXPECT_EQ(content->port, port());
    for (int fd : fds()) {
        if (before.count(fd))
            continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0)
            continue; // the directory listing's own descriptor, closed meanwhile
        // Without this flag a program started by the daemon would inherit the descriptor. For the
        // lock that would be serious: an inherited copy keeps the flock held after the daemon is
        // gone.
        EXPECT_TRUE(flags & FD_CLOEXEC)
            << "fd " << fd << " → " << fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    }
    // A second finder talks to it.
    auto other = zelvar::get_fd_or_server(*make_config());
    // A caller gets either the lock, meaning that it may become the daemon, or a connection to the
    // one that runs. The stale lock test shows the opposite outcome.
    EXPECT_FALSE(other.lock);
    ASSERT_TRUE(other.server);
    EXPECT_EQ(other.server->call("daemon", options()), json("Daemon already running"));
}

TEST_F(DaemonTest, RefusedCredentialsLeaveTheLock) {
    start();
    // The running daemon keeps the password it started with, so rewriting the file changes only
    // what new clients send.
    write_config(json{{"rpcuser", "user"}, {"rpcpassword", "not-it"}});
    // Finding the daemon costs no request: the first call meets the refusal.
    EXPECT_EQ(
        exit_text([&] { zelvar::find_daemon(*make_config(), 2.0)->call("daemon", options()); }),
        "The running daemon refused the RPC credentials: Authentication failed (bad "
        "credentials)");
    EXPECT_EQ(exit_text([&] {
                  zelvar::get_fd_or_server(*make_config()).server->call("daemon", options());
              }),
              "The running daemon refused the RPC credentials: Authentication failed (bad "
              "credentials)");
    // With no credentials in the file, a client exits while looking for the daemon, before any
    // call. With wrong ones it gets as far as the first call.
    write_config(json::object());
    EXPECT_NE(exit_text([&] {
                  zelvar::find_daemon(*make_config(), 2.0);
              }).find("No RPC credentials found in " + (data / "config").string()),
              std::string::npos);
    // A refusal proves that a daemon is alive, so its lock must not be treated as stale.
    EXPECT_TRUE(fs::exists(lockfile));
    EXPECT_FALSE(lockable_by_others(lockfile));
}

TEST_F(DaemonTest, SilentConnectionStallsNobody) {
    start();
    restore("default_wallet");
    // Connects first and sends nothing. A server that read its connections one after another would
    // wait on this one and answer none of the calls below.
    const int idle = zelvar::test::connect_loopback(port());
    ASSERT_GE(idle, 0);
    auto c = client();
    EXPECT_EQ(c.request("ping", json::array()), json(true));
    // No wallet path is given, so this loads default_wallet, which then also serves the direct
    // getbalance call.
    EXPECT_EQ(c.call("daemon", options({{"subcommand", "load_wallet"}})), json(true));
    EXPECT_EQ(c.request("getbalance", json::array()), (json{{"confirmed", "0"}}));
    EXPECT_EQ(c.call("daemon", options({{"subcommand", "stop"}})), json("Daemon stopped"));
    // The stop call may be answered before the shutdown has finished, so the checks below wait
    // until the daemon has been joined and destroyed.
    daemon->join();
    daemon.reset();
    // The server drops the silent connection itself, before the socket's own 10 s guard.
    const auto since = std::chrono::steady_clock::now();
    char b;
    // recv() returns 0 when the other end has closed the connection and -1 when the socket's own
    // timeout runs out, so 0 shows that the server closed it.
    EXPECT_EQ(::recv(idle, &b, 1, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(10));
    ::close(idle);
    EXPECT_FALSE(fs::exists(lockfile));
}

TEST_F(DaemonTest, PingAnswersWhileTheDaemonThreadIsBusy) {
    start();
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    // Declared before releaser and so destroyed after it. The destructor of a future from
    // std::async waits for its task, which cannot finish while the daemon thread is held.
    std::future<std::optional<json>> queued;
    // Whatever fails below, the daemon thread is let go (before `queued` waits for it), so that
    // the daemon can stop.
    std::shared_ptr<void> releaser(nullptr, [release](void*) { release->set_value(); });
    // The job goes straight into the queue of calls for the daemon thread and occupies that thread
    // until released. It holds the promise and the future by value, so it does not depend on
    // locals of this test.
    auto blocker =
        daemon->server->queue().push([entered, released = release->get_future().share()] {
            entered->set_value();
            released.wait();
            return std::optional<json>(true);
        });
    // Waits until the job is really running. Otherwise ping could be answered before the thread
    // was held, and that would prove nothing.
    ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A call of the daemon thread is held up meanwhile, while ping is answered.
    queued = std::async(std::launch::async,
                        [this] { return client().request("version", json::array()); });
    EXPECT_EQ(client().request("ping", json::array()), json(true));
    EXPECT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Runs the deleter, which fulfils the promise and lets the job end. It has to come before
    // blocker.get(), which would otherwise wait without end.
    releaser.reset();
    EXPECT_EQ(blocker.get(), json(true));
    EXPECT_EQ(queued.get(), json(zelvar::PACKAGE_VERSION));
}

TEST_F(DaemonTest, StopRemovesTheLockOnlyAfterTheWalletsAreStopped) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    zelvar::DaemonOptions o;
    // Holds up the stopping of the wallet until the test says go. The hook refers to locals of
    // this test, so the daemon has to be finished before they go out of scope.
    o.stop_wallet_threads = [&](const std::shared_ptr<zelvar::Abstract_Wallet>&) {
        std::unique_lock l(m);
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
    };
    start(o);
    restore("default_wallet");
    ASSERT_EQ(client().call("daemon", options({{"subcommand", "load_wallet"}})), json(true));
    // The answer arrives although the wallet is about to block in the hook: the reply to stop does
    // not wait for the shutdown.
    EXPECT_EQ(client().call("daemon", options({{"subcommand", "stop"}})), json("Daemon stopped"));
    {
        std::unique_lock l(m);
        // Once the hook has been entered, the daemon is surely in the middle of stopping its
        // wallet. The lock must still be there and held, or a new daemon could open the same
        // wallet file at this moment.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return entered; }));
    }
    EXPECT_TRUE(fs::exists(lockfile));
    EXPECT_FALSE(lockable_by_others(lockfile));
    {
        // Changed under the mutex, so that the change cannot fall between the hook's test of
        // release and its going to sleep, which would lose the notification.
        std::lock_guard l(m);
        release = true;
    }
    cv.notify_all();
    daemon->join();
    EXPECT_FALSE(fs::exists(lockfile));
    daemon.reset();
}

TEST_F(DaemonTest, DirectCommandsByPositionAndByName) {
    start();
    restore("default_wallet");
    auto c = client();
    ASSERT_EQ(c.call("daemon", options({{"subcommand", "load_wallet"}})), json(true));
    // An array gives the parameters by position, an object by name. The named call below lists
    // message before address, but with names the order does not matter.
    EXPECT_EQ(c.request("validateaddress", json::array({kA0})), json(true));
    EXPECT_EQ(c.request("signmessage", json{{"message", "hello"}, {"address", kA0}}),
              json(kSigHello));
    // A missing parameter is reported by its name and comes back as an error, not as a result.
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>([&] {
                  c.request("signmessage", json{{"address", kA0}});
              }),
              "signmessage is missing parameters: 'message'");
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>([&] { c.request("nosuch", json::array()); }),
              "Method not found: nosuch");
}

TEST_F(DaemonTest, DaemonSubcommands) {
    start();
    struct Row {
        json extra;
        json want;
    };
    // Wrong usage is answered with an ordinary text result, not an error. Arguments are listed in
    // single quotes and a missing subcommand appears as None. The first row also shows that stop
    // with stray arguments stops nothing, since the following rows are still answered.
    const std::vector<Row> rows = {
        {{{"subcommand", "stop"}, {"subargs", {"a"}}},
         "Unexpected arguments: ['a']. 'stop' takes no options."},
        {{{"subargs", {"a", "b"}}}, "Unexpected arguments: ['a', 'b']. None takes no options."},
        {{{"subcommand", "load_wallet"}, {"subargs", {"x"}}},
         "Unexpected arguments: ['x']. Provide options to 'load_wallet' using the -w and -wp "
         "options."},
        {{{"subcommand", "close_wallet"}, {"subargs", {"x"}}},
         "Unexpected arguments: ['x']. Provide options to 'close_wallet' using the -w and -wp "
         "options."},
        {{{"subcommand", "start"}}, "Daemon already running"},
        {json::object(), "Daemon already running"},
        {{{"subcommand", "status"}}, "Daemon offline"},
        {{{"subcommand", "close_wallet"}}, false},
        {{{"subcommand", "x"}}, "Unrecognized subcommand 'x'"},
    };
    auto c = client();
    for (const auto& row : rows)
        EXPECT_EQ(c.call("daemon", options(row.extra)), row.want) << row.extra.dump();
    // Comes last because every row needs the running daemon.
    EXPECT_EQ(c.call("daemon", options({{"subcommand", "stop"}})), json("Daemon stopped"));
}

// Claims a word of its own and one the daemon answers itself.
class ProbePlugin : public zelvar::BasePlugin {
  public:
    ProbePlugin(const std::shared_ptr<zelvar::Plugins>& parent,
                std::shared_ptr<zelvar::SimpleConfig> config, std::string name)
        : BasePlugin(parent, std::move(config), std::move(name)) {
        // Ties a subcommand to a member function, which is then called with the daemon as its host
        // and with the store made for that one request.
        add_daemon_command("probe", &ProbePlugin::probe);
        add_daemon_command("status", &ProbePlugin::probe);
    }
    json probe(zelvar::DaemonCommandHost& host, zelvar::SimpleConfig& request) {
        // If the host were not a Daemon the cast would give null, and the checks of d below would
        // report false instead of crashing.
        auto* d = dynamic_cast<zelvar::Daemon*>(&host);
        return json{{"host_holds_this_plugin", d && d->plugins == parent()},
                    {"request_store", d && &request != d->config.get()},
                    {"asked", request.get("probe_arg")}};
    }
};

TEST_F(DaemonTest, PluginSubcommandGetsTheDaemonAndTheRequestStore) {
    // The order here is key, then plugins, then start(): the plugins are created on this store,
    // and start() passes them to the daemon.
    config->set_key("use_probe", true);
    zelvar::PluginFactory factory = [](const auto& parent, const auto& c, const std::string& n) {
        return std::make_shared<ProbePlugin>(parent, c, n);
    };
    plugins = zelvar::Plugins::create(
        config, "cmdline",
        {{"probe",
          json{{"fullname", "Probe"}, {"description", "test"}, {"available_for", {"cmdline"}}},
          {{"cmdline", factory}}}});
    start();
    auto c = client();
    // The answer shows three things: the host is the daemon holding this plugin, the request has a
    // store apart from the daemon's own, and that store carries the caller's option probe_arg.
    EXPECT_EQ(
        c.call("daemon", options({{"subcommand", "probe"}, {"probe_arg", "hello"}})),
        (json{{"host_holds_this_plugin", true}, {"request_store", true}, {"asked", "hello"}}));
    // The daemon's own words come first.
    EXPECT_EQ(c.call("daemon", options({{"subcommand", "status"}})), json("Daemon offline"));
    EXPECT_EQ(c.call("daemon", options({{"subcommand", "x"}})),
              json("Unrecognized subcommand 'x'"));
}

TEST_F(DaemonTest, LoadWalletAnswersFalseWhenNothingWasLoaded) {
    start();
    restore("plain");
    restore("locked", "secret");
    const fs::path old = data / "wallets" / "old";
    // The first case of the fixture is a wallet that needs an upgrade. It is written out
    // unchanged, so loading must stop at that point instead of converting it.
    const json c0 = json::parse(zelvar::test::read_file(fs::path(ZELVAR_TEST_SOURCE_DIR) /
                                                        "fixtures/wallets/upgrades.json"))
                        .at("cases")
                        .at(0);
    zelvar::test::write_plain(old, c0.at("input").dump(4));
    auto c = client();
    // Gives the absolute path, so the working directory in the options plays no part.
    auto load = [&](const std::string& name, json extra = json::object()) {
        extra["subcommand"] = "load_wallet";
        extra["wallet_path"] = (data / "wallets" / name).string();
        return c.call("daemon", options(extra));
    };
    // The caller gets just false for three different causes; the causes themselves go to the
    // diagnostics, so these are captured while the three loads run.
    zelvar::test::VerboseCapture diagnostics;
    EXPECT_EQ(load("missing"), json(false));
    EXPECT_EQ(load("locked"), json(false));
    EXPECT_EQ(load("old"), json(false));
    const std::string said = diagnostics.finish();
    for (const char* reason : {"not found", "encrypted and no password given", "needs an upgrade"})
        EXPECT_NE(said.find(reason), std::string::npos) << reason << " in " << said;
    // A wrong password is an error, unlike a missing one, which answers false above.
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>([&] {
                  load("locked", json{{"password", "wrong"}});
              }),
              "Incorrect password");
    EXPECT_EQ(load("locked", json{{"password", "secret"}}), json(true));
    // Loaded after "locked", so this becomes the wallet of the direct commands. Closing it does
    // not bring "locked" back into that place, as the getbalance error below shows.
    EXPECT_EQ(load("plain"), json(true));
    ASSERT_TRUE(daemon->cmd_runner().wallet());
    EXPECT_EQ(c.request("getbalance", json::array()), (json{{"confirmed", "0"}}));
    // Closing the runner's wallet leaves direct commands without one.
    EXPECT_EQ(c.call("daemon", options({{"subcommand", "close_wallet"},
                                        {"wallet_path", (data / "wallets" / "plain").string()}})),
              json(true));
    EXPECT_EQ(
        zelvar::test::error_of<zelvar::Error>([&] { c.request("getbalance", json::array()); }),
        "Wallet not loaded. Use 'zelvar daemon load_wallet'");
    // The other wallet is still loaded.
    EXPECT_TRUE(daemon->get_wallet(data / "wallets" / "locked"));
}

// An interface opens its wallet itself (asking for the password) and adds it; loading the
// same file through the daemon must answer with that object, never a second copy.
TEST_F(DaemonTest, LoadingAnAddedWalletAnswersWithThatWallet) {
    start();
    const fs::path path = restore("shown", "secret");
    // Opens the file outside the daemon, as an interface would. Decryption comes before the wallet
    // is built, because the wallet needs the readable content.
    auto storage = std::make_shared<zelvar::WalletStorage>(path);
    storage->decrypt("secret");
    const std::shared_ptr<zelvar::Abstract_Wallet> wallet = zelvar::Wallet(storage);
    daemon->add_wallet(wallet);
    // No password is needed: the file is open already.
    EXPECT_EQ(daemon->load_wallet(path, std::nullopt).first, wallet);
    // The detour through ".." names the same file, so paths have to be brought to one form before
    // they are looked up; otherwise a second copy would be loaded.
    EXPECT_EQ(
        daemon->load_wallet(data / "wallets" / ".." / "wallets" / "shown", std::nullopt).first,
        wallet);
    EXPECT_EQ(client().call("daemon", options({{"subcommand", "load_wallet"},
                                               {"wallet_path", path.string()}})),
              json(true));
    // Loading over RPC also makes the wallet the one for direct commands, and it must be the added
    // object itself.
    EXPECT_EQ(daemon->cmd_runner().wallet(), wallet);
    EXPECT_EQ(daemon->get_wallet(path), wallet);
}

// The interface's thread and an RPC call may load one file at the same moment: one object
// comes out, it is held once, and a second object added for the path gives way to it.
TEST_F(DaemonTest, ConcurrentLoadsOfOnePathShareOneWallet) {
    std::mutex stopped_mutex;
    std::vector<std::shared_ptr<zelvar::Abstract_Wallet>> stopped;
    zelvar::DaemonOptions o;
    // Records which wallets the daemon stops. This shows at the end what it really held, including
    // an object that get_wallet() would not reveal.
    o.stop_wallet_threads = [&](const std::shared_ptr<zelvar::Abstract_Wallet>& w) {
        std::lock_guard g(stopped_mutex);
        stopped.push_back(w);
    };
    start(o);
    const fs::path path = restore("shared");
    // One list for each thread, so the loaders need no lock to store their results.
    std::vector<std::shared_ptr<zelvar::Abstract_Wallet>> seen[2];
    std::vector<std::thread> loaders;
    for (auto& out : seen)
        loaders.emplace_back([&, &out = out] {
            // The early rounds may meet while the wallet is still being loaded, and the later ones
            // find it there. All 100 results must be the same object.
            for (int i = 0; i < 50; ++i)
                out.push_back(daemon->load_wallet(path, std::nullopt).first);
        });
    for (auto& t : loaders)
        t.join();
    const auto held = daemon->get_wallet(path);
    ASSERT_TRUE(held);
    for (const auto& out : seen)
        for (const auto& w : out)
            EXPECT_EQ(w, held);
    // A second object for the same file, made outside the daemon. add_wallet() has to return the
    // one already held, and the caller must go on with that one.
    const std::shared_ptr<zelvar::Abstract_Wallet> other =
        zelvar::Wallet(std::make_shared<zelvar::WalletStorage>(path));
    EXPECT_EQ(daemon->add_wallet(other), held);
    EXPECT_EQ(daemon->get_wallet(path), held);
    daemon->stop();
    daemon->join();
    daemon.reset();
    // Read after the join, when no daemon thread can still add to the list. One entry means that
    // the path was held once and that the rejected object was never taken over.
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0], held);
}

TEST_F(DaemonTest, CommandLineThroughTheDaemon) {
    start();
    auto c = client();
    // Sends a command the way the command line does, with the whole option map of the run instead
    // of bare parameters.
    auto cmdline = [&](json extra) { return c.call("run_cmdline", options(extra)); };
    // A failure the command line exits 1 on, not a result.
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>([&] {
                  // No wallet path is given, so the command looks for default_wallet, which has
                  // not been loaded.
                  cmdline({{"cmd", "getbalance"}});
              }),
              "Wallet \"default_wallet\" is not loaded. Use \"zelvar daemon load_wallet\"");
    // A relative wallet path is found again from the same working directory.
    fs::create_directories(dir.path() / "here");
    const fs::path rel_target = dir.path() / "here" / "mine";
    {
        zelvar::RestoreWalletOptions o;
        o.encrypt_file = false;
        zelvar::restore_wallet_from_text(kWords, rel_target, o).wallet->storage().write();
    }
    // Replaces the default working directory, so "mine" stands for here/mine. Loading and using
    // the wallet must both resolve it this way, or getbalance would not find the loaded wallet.
    const json here = {{"cwd", (dir.path() / "here").string()}, {"wallet_path", "mine"}};
    json load = here;
    load["subcommand"] = "load_wallet";
    ASSERT_EQ(c.call("daemon", options(load)), json(true));
    json balance = here;
    balance["cmd"] = "getbalance";
    EXPECT_EQ(cmdline(balance), (json{{"confirmed", "0"}}));
    // An argument of the wrong type names its cause.
    json bad = here;
    bad["cmd"] = "signmessage";
    // A list where text is expected, so that converting the arguments fails before anything is
    // signed.
    bad["address"] = json::array({1});
    bad["message"] = "hello";
    const std::string text = zelvar::test::error_of<zelvar::Error>([&] { cmdline(bad); });
    EXPECT_NE(text.find("signmessage: invalid arguments: "), std::string::npos) << text;
    // Longer than the fixed beginning, so a cause does follow it. Its wording is left open.
    EXPECT_GT(text.size(), std::string("signmessage: invalid arguments: ").size());
    // setconfig keeps text as text, so a numeric password still locks nobody out.
    EXPECT_EQ(cmdline({{"cmd", "setconfig"}, {"key", "rpcpassword"}, {"value", "12345"}}),
              json(true));
    // Stored as the text "12345" and not as the number, read back from the file itself.
    EXPECT_EQ(zelvar::read_user_config(data)["rpcpassword"], json("12345"));
}

TEST_F(DaemonTest, RequestStoresShareTheDaemonsFileLayer) {
    start();
    auto c = client();
    EXPECT_EQ(
        c.call("run_cmdline", options({{"cmd", "setconfig"}, {"key", "k1"}, {"value", "v1"}})),
        json(true));
    // The daemon's long-lived store saves next, and keeps what the request wrote.
    config->set_key("k2", "v2");
    // If each store kept its own copy of the file's content, saving k2 from a copy taken before
    // the request would erase k1. Both are there because the stores write through one shared
    // layer.
    const json file = zelvar::read_user_config(data);
    EXPECT_EQ(file.value("k1", json()), "v1") << file.dump();
    EXPECT_EQ(file.value("k2", json()), "v2") << file.dump();
    EXPECT_EQ(config->get("k1"), "v1");
    // Requests never took the current store's place.
    EXPECT_EQ(zelvar::get_config(), config);
}

// ---------------------------------------------------------------------------------------------
// Online, on the fixture server

class DaemonOnlineTest : public DaemonTest {
  protected:
    // Runs the offline setup first for the directory, then replaces both the file and the store:
    // the server's key is known only once the test chain is being served.
    void SetUp() override {
        DaemonTest::SetUp();
        server = zelvar::test::serve_test_chain(chain);
        // A current version: upgrading an older file would turn the plain server into TLS.
        write_config(json{{"config_version", zelvar::FINAL_CONFIG_VERSION},
                          {"rpcuser", "user"},
                          {"rpcpassword", "pw-123"},
                          {"server", server->key()},
                          {"oneserver", true},
                          {"auto_connect", false}});
        // This makes only the daemon's store online. Requests built with options() still say
        // offline unless they override it.
        config = make_config(json{{"offline", false}});
    }
    // The daemon is stopped and destroyed while the server still exists. The factory may refer to
    // locals of the finished test, so it is cleared, and the network choice is reset for later
    // tests in this process.
    void TearDown() override {
        DaemonTest::TearDown();
        daemon.reset();
        zelvar::history_fx_factory = nullptr;
        zelvar::set_mainnet();
    }
    // Declared before the server, which serves it, and so destroyed after it.
    zelvar::test::FakeChain chain;
    std::unique_ptr<zelvar::test::IndexServer> server;
};

// Sees the store of the command it is built for.
class StoreProbeFx : public zelvar::HistoryFxService {
  public:
    // Does no work of its own; what counts is the moment it is made, when the factory can look at
    // the store it was given.
    void run_once() override {}
    bool is_enabled() const override { return false; }
    bool get_history_config() const override { return false; }
    std::string historical_value_str(std::optional<int64_t>, int64_t) const override { return ""; }
};

TEST_F(DaemonOnlineTest, CommandLineRequestsGetTheNetworksFeeEstimates) {
    start();
    ASSERT_TRUE(daemon->network);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The connection is made in the background, so its state is polled every 10 ms, for at most 20
    // seconds.
    while (!daemon->network->is_connected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(daemon->network->is_connected());
    config->update_fee_estimates(2, 4000);
    config->update_fee_estimates(25, 1000);
    std::map<int, int64_t> estimates;
    {
        // Copied under the store's lock, because the daemon's threads use the same map. The whole
        // map is taken for the comparison, since a connected server may have added entries besides
        // the two set here.
        std::lock_guard g(config->lock);
        estimates = config->fee_estimates;
    }

    std::vector<std::map<int, int64_t>> seen;
    std::vector<bool> own_store;
    // Notes which estimates the request's store holds and whether it is the daemon's own store. It
    // reads under that store's lock, as with any other use of the map.
    zelvar::history_fx_factory = [&](zelvar::SimpleConfig& request,
                                     std::shared_ptr<zelvar::WalletNetwork>) {
        std::lock_guard g(request.lock);
        seen.push_back(request.fee_estimates);
        own_store.push_back(&request == config.get());
        return std::make_unique<StoreProbeFx>();
    };
    restore("default_wallet");
    auto c = client();
    // options() says offline by default, so both requests have to override it to count as online.
    const json online = {{"offline", false}};
    json load = online;
    load["subcommand"] = "load_wallet";
    ASSERT_EQ(c.call("daemon", options(load)), json(true));
    json history = online;
    history["cmd"] = "history";
    history["show_fiat"] = true;
    EXPECT_EQ(c.call("run_cmdline", options(history)), json::array());
    // One entry means that the factory was called once, and it saw the same estimates as the
    // daemon's store.
    EXPECT_EQ(seen, (std::vector<std::map<int, int64_t>>{estimates}));
    // False shows that the command had a store of its own, so the estimates must have been handed
    // over to it.
    EXPECT_EQ(own_store, std::vector<bool>{false});
}

// A data directory given relative to the working directory is reported as the absolute path.
TEST_F(DaemonOnlineTest, StatusReportsTheAbsoluteDataDirectory) {
    // Relative to the real working directory of this process, which is not the "cwd" entry in the
    // options.
    const fs::path relative = fs::relative(data, fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    config = make_config(json{{"offline", false}, {"zelvar_path", relative.string()}});
    start();
    // The call may return no value. That becomes null here and fails the object check below,
    // rather than throwing.
    const json status =
        client().call("daemon", options({{"subcommand", "status"}})).value_or(json());
    ASSERT_TRUE(status.is_object()) << status.dump();
    EXPECT_EQ(status.at("path"), zelvar::standardize_path(data).string());
}

// ---------------------------------------------------------------------------------------------
// Interfaces

struct TestGui : zelvar::GuiBase {
    explicit TestGui(bool windows) : windows(windows) {}
    // Returns at once, so init_gui() comes back and the test can go on to send requests.
    void main() override { ran = true; }
    bool supports_new_window() const override { return windows; }
    // Keeps the url for the test to inspect. Returning nothing means there is no text to report,
    // and the client then gets "ok".
    std::optional<std::string> new_window(const std::optional<std::string>& url) override {
        urls.push_back(url);
        return std::nullopt;
    }
    bool windows;
    bool ran = false;
    std::vector<std::optional<std::string>> urls;
};

TEST_F(DaemonTest, GuiRequestsFollowTheInterface) {
    start();
    // No interface has been started yet, so the request is turned away with a text result.
    EXPECT_EQ(daemon->run_gui(options()),
              json("Error: Zelvar is running in daemon mode. Please stop the daemon first."));
    std::shared_ptr<TestGui> last;
    for (bool windows : {true, false}) {
        const std::string name = windows ? "test-windows" : "test-plain";
        // windows is captured by value because the loop variable ends with each round, while last
        // is shared so that the test can reach whichever interface was built most recently.
        zelvar::register_gui(name, [&, windows](auto, zelvar::Daemon&, auto) {
            last = std::make_shared<TestGui>(windows);
            return last;
        });
    }
    {
        // The options are changed under the store's lock, since the daemon's threads may be
        // reading them. init_gui() then picks the interface by this entry.
        std::lock_guard g(config->lock);
        config->cmdline_options["gui"] = "test-windows";
    }
    daemon->init_gui();
    ASSERT_TRUE(last && last->ran);
    EXPECT_EQ(client().call("gui", options({{"url", "bitcoincash:x"}})), json("ok"));
    // The url of the request arrives unchanged, and exactly one window was asked for.
    EXPECT_EQ(last->urls, (std::vector<std::optional<std::string>>{"bitcoincash:x"}));
    {
        std::lock_guard g(config->lock);
        config->cmdline_options["gui"] = "test-plain";
    }
    daemon->init_gui();
    // The second interface has taken the place of the first, so the answer now follows its
    // supports_new_window().
    EXPECT_EQ(client().call("gui", options()),
              json("error: current GUI does not support multiple windows"));
    {
        std::lock_guard g(config->lock);
        config->cmdline_options["gui"] = "classic";
    }
    // "classic" is looked up as "qt", the name the message gives. No interface of that name is
    // registered here, so init_gui() exits instead of keeping the previous one.
    EXPECT_EQ(exit_text([&] { daemon->init_gui(); }),
              "The interface \"qt\" is not available in this build.");
}

} // namespace
