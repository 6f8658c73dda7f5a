// Round trips to the daemon's JSON-RPC interface over loopback, through one reused libcurl
// handle: `ping`, answered by the server's worker, and `version`, which goes through the daemon
// thread's queue. The floor is the same client against a bare HTTP server that answers a
// constant body without authentication or queue. Prints p50 and p99 of each, and the ratios.

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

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

Percentiles measure(const std::function<void()>& call) {
    std::vector<double> ms;
    ms.reserve(kCalls);
    for (int i = 0; i < 100; ++i)
        call(); // warm-up
    for (int i = 0; i < kCalls; ++i) {
        const auto t0 = Clock::now();
        call();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

void report(const char* name, Percentiles p, Percentiles floor) {
    std::printf("%-8s p50 %.3f ms (x%.2f)  p99 %.3f ms (x%.2f)\n", name, p.p50_ms,
                p.p50_ms / floor.p50_ms, p.p99_ms, p.p99_ms / floor.p99_ms);
}

} // namespace

int main() {
    zelvar::http_client_global_init();
    const auto dir =
        std::filesystem::temp_directory_path() / ("zelvar-rpc-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    zelvar::MainThreadToken token;

    // The floor: a bare server, the same client.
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
    const Percentiles floor = measure([&] { http.post(r); });
    bare.stop();
    bare_thread.join();

    auto [config, daemon] = zelvar::bench::start_offline_daemon(dir);
    const auto credentials = zelvar::get_rpc_credentials(*config);
    zelvar::JsonRpcClient client("127.0.0.1", daemon->server->port(), credentials.user,
                                 credentials.password);
    const Percentiles ping = measure([&] { client.request("ping", zelvar::json::array()); });
    const Percentiles version = measure([&] { client.request("version", zelvar::json::array()); });
    daemon->stop();
    daemon->join();
    daemon.reset();
    std::filesystem::remove_all(dir);

    std::printf("%d calls each over loopback, one reused handle\n", kCalls);
    report("floor", floor, floor);
    report("ping", ping, floor);
    report("version", version, floor);
    return 0;
}
