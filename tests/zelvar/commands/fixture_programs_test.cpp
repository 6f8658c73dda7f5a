// The two programs built for tests that run the program as a child process: the stand-alone
// index server and the program on an installed test chain.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/fixtures/fake_chain.h"
#include "tests/fixtures/test_chain_params.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/chain/cashaddr.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child process with pipes on its standard input and output.
class Child {
  public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {}) {
        // Everything the child needs is built before the fork: the test process has threads,
        // and only async-signal-safe calls may follow it.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            envp.push_back(*e);
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(out[1], STDERR_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1]})
                ::close(fd);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Child() {
        close_stdin();
        ::close(out_);
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void close_stdin() {
        if (in_ >= 0)
            ::close(in_);
        in_ = -1;
    }
    // Output up to the next line feed (without it), or the last unfinished line once the output
    // ends; empty at the deadline, when the part of a line read so far is kept for the next call,
    // so that a slow writer never has its line cut in two.
    std::string line(std::chrono::milliseconds wait = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        char c;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                if (::read(out_, &c, 1) != 1 || c == '\n')
                    return std::exchange(partial_, {});
                partial_ += c;
            }
        }
        return {};
    }
    // The exit status, or -1 while it still runs after `wait`.
    int status_within(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        do {
            int st = 0;
            if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            if (status_)
                return *status_;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::optional<int> status_;
    std::string partial_;
};

const std::string kBuildTests = std::string(ZELVAR_BUILD_DIR) + "/tests/";

TEST(FixturePrograms, FakeServerAnnouncesItselfAnswersAndEndsWithItsInput) {
    zelvar::test::TempDir dir;
    Child server(kBuildTests + "zelvar_fake_server",
                 {"--host", "127.0.0.3", "--length", "200", "--checkpoint", "150", "--pay",
                  "76a91401:5000", "--params-out", (dir / "chain.json").string()});
    const std::string ready = server.line();
    ASSERT_EQ(ready.rfind("ready 127.0.0.3 ", 0), 0u) << ready;
    const int port = std::stoi(ready.substr(16));

    const auto params =
        zelvar::test::from_json(zelvar::json::parse(zelvar::test::read_file(dir / "chain.json")));
    EXPECT_EQ(params.VERIFICATION_BLOCK_HEIGHT, 150);
    EXPECT_EQ(params.MAX_BITS, 0x207fffffu);
    EXPECT_EQ(params.DEFAULT_SERVERS.get(),
              (zelvar::Hostmap{{"127.0.0.3", {{"t", std::to_string(port)}}}}));

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string request = R"({"method":"server.version","params":["t","1.4"],"id":7})"
                                "\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 3000) == 1 && ::recv(fd, &c, 1, 0) == 1 && c != '\n')
        reply += c;
    ::close(fd);
    EXPECT_EQ(reply, R"({"id":7,"result":["FakeSrv 1.0","1.4"]})");

    EXPECT_EQ(server.status_within(0ms), -1);
    server.close_stdin();
    EXPECT_EQ(server.status_within(5s), 0);
}

TEST(FixturePrograms, TestChainRunsTheProgramOnTheInstalledSet) {
    zelvar::test::TempDir dir;
    zelvar::test::FakeChain chain({.checkpoint = 150, .length = 160});
    // A prefix of its own shows that the file's set, not a built-in one, is active.
    zelvar::json set = zelvar::test::to_json(zelvar::test::make_test_params(chain, {}));
    set["CASHADDR_PREFIX"] = "fakechain";
    zelvar::test::write_plain(dir / "chain.json", set.dump());
    const zelvar::bytes hash(20, 7);
    const std::string env = "ZELVAR_TEST_CHAIN=" + (dir / "chain.json").string();
    const std::string program = kBuildTests + "zelvar_testchain";
    const std::string data = (dir / "data").string();
    struct Case {
        std::string address;
        std::string answer;
    };
    for (const Case& c : {Case{zelvar::cashaddr::encode_full("fakechain", 0, hash), "true"},
                          Case{zelvar::cashaddr::encode_full("bchtest", 0, hash), "false"},
                          Case{zelvar::cashaddr::encode_full("bitcoincash", 0, hash), "false"}}) {
        Child run(program, {"-D", data, "validateaddress", c.address}, {env});
        EXPECT_EQ(run.line(), c.answer) << c.address;
        EXPECT_EQ(run.status_within(10s), 0);
    }

    zelvar::test::write_plain(dir / "broken.json", "{}");
    for (const std::string& bad : {"ZELVAR_TEST_CHAIN=" + (dir / "missing.json").string(),
                                   "ZELVAR_TEST_CHAIN=" + (dir / "broken.json").string()}) {
        Child run(program, {"-D", data, "version"}, {bad});
        EXPECT_NE(run.line().find("no chain parameter set"), std::string::npos) << bad;
        EXPECT_EQ(run.status_within(10s), 1);
    }
}

} // namespace

// The daemon of the program on the test chain, against the stand-alone server that paid 1 BCH
// to the first address of the "abandon" wallet: it connects, the loaded wallet synchronises,
// and stopping the daemon leaves the synchronised state in the file.
TEST(FixturePrograms, DaemonSynchronisesALoadedWalletAndSavesItOnStop) {
    zelvar::test::TempDir dir;
    const std::string words = "abandon abandon abandon abandon abandon abandon abandon abandon "
                              "abandon abandon abandon about";
    const fs::path chain_file = dir / "chain.json";
    const fs::path data = dir / "data";
    const fs::path wallet_path = data / "wallets" / "default_wallet";
    fs::create_directories(data / "wallets");

    // The wallet file and its first address under the test chain's parameters: a first server
    // only writes the parameter set, the second one pays.
    std::string script_hex, address, wif;
    {
        Child probe(kBuildTests + "zelvar_fake_server",
                    {"--host", "127.0.0.4", "--params-out", chain_file.string()});
        ASSERT_EQ(probe.line().rfind("ready", 0), 0u);
        zelvar::install_chain_params(
            zelvar::test::from_json(zelvar::json::parse(zelvar::test::read_file(chain_file))));
        zelvar::RestoreWalletOptions o;
        o.encrypt_file = false;
        auto wallet = zelvar::restore_wallet_from_text(words, wallet_path, o).wallet;
        wallet->storage().write();
        script_hex = zelvar::bh2u(wallet->get_receiving_addresses().at(0).to_script());
        address = wallet->get_receiving_addresses().at(0).to_full_ui_string();
        wif = wallet->export_private_key(wallet->get_receiving_addresses().at(0), std::nullopt);
        zelvar::set_mainnet();
    }
    Child server(kBuildTests + "zelvar_fake_server",
                 {"--host", "127.0.0.4", "--pay", script_hex + ":100000000", "--params-out",
                  chain_file.string()});
    const std::string ready = server.line();
    ASSERT_EQ(ready.rfind("ready 127.0.0.4 ", 0), 0u) << ready;
    const std::string port = ready.substr(16);

    const std::string env = "ZELVAR_TEST_CHAIN=" + chain_file.string();
    const std::string program = kBuildTests + "zelvar_testchain";
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-D", data.string()});
        Child c(program, args, {env});
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string l = c.line(100ms);
            if (l.empty() && c.status_within(0ms) >= 0)
                break;
            out += l + "\n";
        }
        EXPECT_EQ(c.status_within(20s), 0) << out;
        return out;
    };
    const std::string started = run({"daemon", "start", "-1", "-s", "127.0.0.4:" + port + ":t"});
    ASSERT_NE(started.find("starting daemon"), std::string::npos) << started;
    // A failed check must not leave the background daemon running.
    struct StopDaemon {
        std::function<void()> stop;
        ~StopDaemon() { stop(); }
    } stop_daemon{[&] {
        Child c(program, {"-D", data.string(), "daemon", "stop"}, {env});
        c.status_within(20s);
    }};
    auto status = [&] {
        const std::string out = run({"daemon", "status"});
        const auto brace = out.find('{');
        return brace == std::string::npos ? zelvar::json() : zelvar::json::parse(out.substr(brace));
    };
    auto poll = [&](const std::function<bool(const zelvar::json&)>& done) {
        for (int i = 0; i < 100; ++i) {
            const zelvar::json s = status();
            if (s.is_object() && done(s))
                return s;
            std::this_thread::sleep_for(100ms);
        }
        return zelvar::json();
    };
    const zelvar::json connected =
        poll([](const zelvar::json& s) { return s.value("connected", false); });
    ASSERT_TRUE(connected.is_object());
    EXPECT_EQ(connected["server"], "127.0.0.4");
    EXPECT_EQ(connected["spv_nodes"], 1);
    EXPECT_EQ(connected["auto_connect"], false);
    EXPECT_EQ(connected["version"], "4.2.7");
    EXPECT_TRUE(connected["fee_per_kb"].is_number_integer());

    run({"daemon", "load_wallet"});
    const zelvar::json synced = poll(
        [&](const zelvar::json& s) { return s["wallets"].value(wallet_path.string(), false); });
    ASSERT_TRUE(synced.is_object()) << status().dump();
    // The default chain's 400 headers and the block that mined the payment.
    EXPECT_EQ(synced["blockchain_height"], 400);
    const std::string balance = run({"getbalance"});
    EXPECT_NE(balance.find(R"("confirmed": "1")"), std::string::npos) << balance;
    EXPECT_NE(run({"is_synchronized"}).find("true"), std::string::npos);
    // Payments the funded wallet cannot make fail with their reason on standard error and
    // status 1: through the daemon here, offline once it has stopped.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
        {{"payto", address, "5000"}, "Insufficient funds"},
        {{"payto", address, "0.01", "--fee", "0.5"}, "Your fee is too high.  Max is 50 sat/byte."}};
    auto check_refused = [&](const std::string& where) {
        for (const auto& [args, text] : refused) {
            SCOPED_TRACE(where + ": " + text);
            std::vector<std::string> argv = {program, "-D", data.string()};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<std::string> child_env = {env};
            for (char** e = environ; *e; ++e)
                child_env.push_back(*e);
            const pid_t pid = zelvar::test::spawn_process(argv, dir / "refused.out",
                                                          dir / "refused.err", child_env);
            int st = 0;
            ASSERT_TRUE(
                zelvar::test::wait_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 20s));
            EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1);
            EXPECT_EQ(zelvar::test::read_file(dir / "refused.out"), "");
            const std::string err = zelvar::test::read_file(dir / "refused.err");
            EXPECT_NE(err.find(text + "\n"), std::string::npos) << err;
        }
    };
    check_refused("through the daemon");
    // A server question through the daemon, for any address.
    const std::string server_balance = run({"getaddressbalance", address});
    EXPECT_NE(server_balance.find(R"("confirmed": "1")"), std::string::npos) << server_balance;

    // An unsigned payment from the wallet, then, with no wallet loaded, signed with the one key
    // alone and broadcast through the daemon.
    auto json_of = [](const std::string& out) {
        const auto brace = out.find('{');
        return brace == std::string::npos ? zelvar::json() : zelvar::json::parse(out.substr(brace));
    };
    const zelvar::json unsigned_tx =
        json_of(run({"payto", address, "0.5", "--fee", "0.00001", "--unsigned"}));
    ASSERT_TRUE(unsigned_tx.is_object());
    EXPECT_EQ(unsigned_tx["complete"], false);
    run({"daemon", "close_wallet"});
    const zelvar::json signed_tx =
        json_of(run({"signtransaction", unsigned_tx["hex"].get<std::string>(), "--privkey", wif}));
    ASSERT_TRUE(signed_tx.is_object());
    EXPECT_EQ(signed_tx["complete"], true);
    const std::string sent = run({"broadcast", signed_tx["hex"].get<std::string>()});
    EXPECT_NE(sent.find("true"), std::string::npos) << sent;
    run({"daemon", "load_wallet"});

    stop_daemon.stop();
    stop_daemon.stop = [] {};
    // The daemon saves its wallets before it lets go of its lock; give it that time.
    zelvar::json file;
    for (int i = 0; i < 100 && !file.contains("stored_height"); ++i) {
        std::this_thread::sleep_for(100ms);
        file = zelvar::json::parse(zelvar::test::read_file(wallet_path));
    }
    EXPECT_EQ(file.value("stored_height", 0), synced["blockchain_height"].get<int>());
    EXPECT_FALSE(file.at("verified_tx3").empty());
    check_refused("offline");
}
