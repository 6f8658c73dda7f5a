// `ping` round trips to the daemon's JSON-RPC interface while other connections stall it: N that
// never send a byte and N that drip a header byte every 2 s, each opened again at once when the
// server closes it. The floor is the same raw-socket round trip to a bare loopback HTTP server
// that answers a constant body at once, timed in turn with each ping so that both see the same
// machine. Prints p50 and p99 of both for N = 0, 4, 50 and 200.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/offline_daemon.h"
#include "tests/fixtures/raw_http.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar/commands/daemon.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRowTime = std::chrono::seconds(12); // beyond the 10 s request deadline

// Sends `request`, reads until the server closes; false when the answer is not HTTP 200.
bool round_trip(int port, const std::string& request) {
    const int fd = zelvar::test::connect_loopback(port);
    if (fd < 0)
        return false;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, size_t(n));
    ::close(fd);
    return answer.rfind("HTTP/1.1 200", 0) == 0;
}

// The floor: accepts one connection at a time, reads the request up to its body's end and
// answers a constant body.
class BareServer {
  public:
    BareServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 128);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~BareServer() {
        stop_ = true;
        round_trip(port_, "x"); // wakes accept
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

  private:
    void serve() {
        const std::string body = R"({"jsonrpc":"2.0","id":1,"result":true})";
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                   body;
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string got;
            char buf[4096];
            ssize_t n;
            while (!stop_ && (n = ::recv(c, buf, sizeof buf, 0)) > 0) {
                got.append(buf, size_t(n));
                const size_t end = got.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                const size_t at = got.find("Content-Length: ");
                const size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
                if (got.size() >= end + 4 + length)
                    break;
            }
            (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Percentiles {
    double p50_ms, p99_ms;
};

Percentiles percentiles(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

} // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("zelvar-rpc-load-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    zelvar::MainThreadToken token;
    zelvar::set_verbosity(false);

    auto [config, daemon] = zelvar::bench::start_offline_daemon(dir);
    const auto credentials = zelvar::get_rpc_credentials(*config);
    const int port = daemon->server->port();
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})";
    const std::string ping = zelvar::test::http_post(
        port, body,
        "Content-Type: application/json\r\n" +
            zelvar::test::basic_auth_line(credentials.user, credentials.password));
    BareServer bare;
    const std::string floor_request = zelvar::test::http_post(bare.port(), body, "");

    std::printf("ping with N idle and N dripping connections open, %lld s each, raw sockets\n",
                static_cast<long long>(kRowTime.count()));
    std::printf("%5s %8s %10s %10s %10s %10s %8s %8s\n", "N", "calls", "floor p50", "floor p99",
                "ping p50", "ping p99", "failed", "cut");
    for (int n : {0, 4, 50, 200}) {
        zelvar::test::StallingClients stall(port, n, n, std::chrono::seconds(2), true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<double> floor_ms, ping_ms;
        int failed = 0;
        const auto end = Clock::now() + kRowTime;
        while (Clock::now() < end) {
            auto t0 = Clock::now();
            round_trip(bare.port(), floor_request);
            floor_ms.push_back(ms_since(t0));
            t0 = Clock::now();
            if (!round_trip(port, ping))
                ++failed;
            ping_ms.push_back(ms_since(t0));
        }
        const Percentiles f = percentiles(floor_ms), p = percentiles(ping_ms);
        std::printf("%5d %8zu %7.3f ms %7.3f ms %7.3f ms %7.3f ms %8d %8d\n", n, ping_ms.size(),
                    f.p50_ms, f.p99_ms, p.p50_ms, p.p99_ms, failed, stall.closed_by_server());
    }
    std::printf("cut: stalling connections the server closed (deadline or per-peer cap), each "
                "opened again\n");
    daemon->stop();
    daemon->join();
    daemon.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
