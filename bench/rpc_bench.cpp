// Round trips to the daemon's JSON-RPC interface over loopback, through one reused libcurl
// handle: `ping`, answered by the server's worker, and `version`, which goes through the daemon
// thread's queue. Two floors: the same client against a bare HTTP server that answers a
// constant body without authentication or queue, and a raw socket that sends a fixed request
// to a raw server and reads its fixed answer, a connection each, as the daemon closes each.
// The four run in turn in blocks, so that all see the same machine. Prints p50 and p99 of
// each, and the ratios to the raw floor.

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/offline_daemon.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/commands/daemon.h"
#include "zelvar/network/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 10000;

struct Percentiles {
    double p50_ms, p99_ms;
};

constexpr int kBlock = 250;

// Calls each function in turn, a block at a time, and gives each one's percentiles.
std::vector<Percentiles> measure_interleaved(const std::vector<std::function<void()>>& calls) {
    std::vector<std::vector<double>> ms(calls.size());
    for (const auto& call : calls)
        for (int i = 0; i < 100; ++i)
            call(); // warm-up
    for (int done = 0; done < kCalls; done += kBlock)
        for (size_t k = 0; k < calls.size(); ++k)
            for (int i = 0; i < kBlock; ++i) {
                const auto t0 = Clock::now();
                calls[k]();
                ms[k].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
    std::vector<Percentiles> out;
    for (auto& v : ms) {
        std::sort(v.begin(), v.end());
        out.push_back({v[v.size() / 2], v[v.size() * 99 / 100]});
    }
    return out;
}

void report(const char* name, Percentiles p, Percentiles floor) {
    std::printf("%-10s p50 %.3f ms (x%.2f)  p99 %.3f ms (x%.2f)\n", name, p.p50_ms,
                p.p50_ms / floor.p50_ms, p.p99_ms, p.p99_ms / floor.p99_ms);
}

// Reads until the peer closes or `done(text)` says the message is whole.
template <class Done> bool read_message(int fd, std::string& text, Done&& done) {
    char buf[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0)
            return got == 0;
        text.append(buf, size_t(got));
        if (done(text))
            return true;
    }
}

// A whole request: its headers and the body their Content-Length gives.
bool whole_request(const std::string& text) {
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    const size_t cl = text.find("Content-Length: ");
    const size_t length = cl < end ? std::stoul(text.substr(cl + 16)) : 0;
    return text.size() >= end + 4 + length;
}

constexpr std::string_view kRawAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                        "Content-Length: 38\r\nConnection: close\r\n\r\n"
                                        R"({"jsonrpc":"2.0","id":1,"result":true})";

// A server of one thread that answers every request with the fixed answer and closes.
class RawServer {
  public:
    RawServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    int port() const { return port_; }

  private:
    void serve() {
        for (;;) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                return;
            std::string request;
            if (read_message(fd, request, whole_request))
                ::send(fd, kRawAnswer.data(), kRawAnswer.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    }

    int listen_fd_ = -1, port_ = 0;
    std::thread thread_;
};

// One round trip of a fixed request over a new connection, read until the server closes.
void raw_round_trip(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        std::string answer;
        read_message(fd, answer, [](const std::string&) { return false; });
    }
    ::close(fd);
}

} // namespace

int main() {
    zelvar::http_client_global_init();
    const auto dir =
        std::filesystem::temp_directory_path() / ("zelvar-rpc-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    zelvar::MainThreadToken token;

    // The floors: a bare server with the same client, and a raw socket to a raw server.
    httplib::Server bare;
    bare.new_task_queue = [] { return new httplib::ThreadPool(4); };
    bare.set_keep_alive_max_count(1);
    bare.set_tcp_nodelay(true);
    bare.Post(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"jsonrpc":"2.0","id":1,"result":true})", "application/json");
    });
    const int bare_port = bare.bind_to_any_port("127.0.0.1");
    std::thread bare_thread([&] { bare.listen_after_bind(); });
    zelvar::HttpClient http;
    zelvar::HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(bare_port) + "/";
    r.headers = {"Content-Type: application/json"};
    r.body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})";
    r.route = zelvar::HttpRequest::Route::direct;
    const RawServer raw;
    const std::string raw_request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(r.body.size()) + "\r\n\r\n" + r.body;

    auto [config, daemon] = zelvar::bench::start_offline_daemon(dir);
    const auto credentials = zelvar::get_rpc_credentials(*config);
    zelvar::JsonRpcClient client("127.0.0.1", daemon->server->port(), credentials.user,
                                 credentials.password);
    const std::vector<Percentiles> p = measure_interleaved({
        [&] { raw_round_trip(raw.port(), raw_request); },
        [&] { http.post(r); },
        [&] { client.request("ping", zelvar::json::array()); },
        [&] { client.request("version", zelvar::json::array()); },
    });
    daemon->stop();
    daemon->join();
    daemon.reset();
    bare.stop();
    bare_thread.join();
    std::filesystem::remove_all(dir);

    std::printf("%d calls each over loopback in blocks of %d taken in turn\n", kCalls, kBlock);
    report("raw floor", p[0], p[0]);
    report("bare HTTP", p[1], p[0]);
    report("ping", p[2], p[0]);
    report("version", p[3], p[0]);
    return 0;
}
