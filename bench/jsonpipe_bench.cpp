// One 32-MiB line through the line pipe over a socket pair, against nlohmann's parse of the same
// bytes from memory: the pipe should add little to the parse (its reads and its one scan for
// the line end), where a rescan from the buffer start on every read would dominate.

#include <stdexcept>
#include <thread>

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include "bench/paired_timing.h"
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

// One line through a fresh pipe, as a connection receives a large reply.
json receive_through_pipe(const std::string& line) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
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
    return std::move(*v);
}

json parse_from_memory(const std::string& line) {
    return json::parse(line.data(), line.data() + line.size() - 1, nullptr, false);
}

void BM_PipeOneLine(benchmark::State& state) {
    const std::string& line = big_line();
    for (auto _ : state) {
        json v = receive_through_pipe(line);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_PipeOneLine)->MinTime(2)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseFloor(benchmark::State& state) {
    const std::string& line = big_line();
    for (auto _ : state) {
        json v = parse_from_memory(line);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_NlohmannParseFloor)->MinTime(2)->Unit(benchmark::kMillisecond);

// The pipe and the parse from memory in turn (the parse alone varies by half between runs on a
// shared host). The trees are released outside the timed parts.
void BM_PipeOverFloor(benchmark::State& state) {
    const std::string& line = big_line();
    zelvar::bench::PairedTiming timing;
    json tree;
    for (auto _ : state) {
        timing.floor([&] { tree = parse_from_memory(line); });
        tree = json();
        timing.measured(state, [&] { tree = receive_through_pipe(line); });
        benchmark::DoNotOptimize(tree);
        tree = json();
    }
    timing.report(state);
}
BENCHMARK(BM_PipeOverFloor)->UseManualTime()->MinTime(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
