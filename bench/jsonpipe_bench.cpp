// One 32-MiB line through the line pipe over a socket pair, against nlohmann's parse of the same
// bytes from memory: the pipe should add little to the parse (its reads and its one scan for
// the line end), where a rescan from the buffer start on every read would dominate.

#include <thread>

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include "zelvar/network/jsonpipe.h"

namespace {

using zelvar::json;

// A reply of the size the manager allows: an array of hash-like texts.
const std::string& big_line() {
    static const std::string line = [] {
        std::string s = R"({"id":1,"result":[)";
        const std::string item = "\"" + std::string(64, 'a') + "\",";
        while (s.size() + item.size() + 3 < (32u << 20))
            s += item;
        s.back() = ']';
        s += "}\n";
        return s;
    }();
    return line;
}

void BM_PipeOneLine(benchmark::State& state) {
    const std::string& line = big_line();
    for (auto _ : state) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        zelvar::JSONSocketPipe pipe(std::make_unique<zelvar::PlainStream>(zelvar::Socket(fds[0])),
                                    int64_t(33554432));
        zelvar::Socket writer_end(fds[1]);
        std::thread writer([&] {
            size_t off = 0;
            while (off < line.size()) {
                ssize_t n =
                    ::send(writer_end.get(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
        });
        std::optional<json> v;
        while (!v) {
            pollfd p{pipe.fileno(), POLLIN, 0};
            ::poll(&p, 1, 1000);
            v = pipe.get();
        }
        writer.join();
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_PipeOneLine)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseFloor(benchmark::State& state) {
    const std::string& line = big_line();
    for (auto _ : state) {
        json v = json::parse(line.data(), line.data() + line.size() - 1, nullptr, false);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_NlohmannParseFloor)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
