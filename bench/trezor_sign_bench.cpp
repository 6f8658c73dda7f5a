// Signing on a hardware device: a 100-input transaction whose previous transactions have 50
// outputs each, against the in-process scripted device (over 5,000 exchanges). The figure is the
// whole signing; the floor is the device side's framing and parsing for the same number of
// exchanges. Counters: the exchanges, the host's CPU per TxRequest (its own thread's CPU time,
// which leaves out the waits for the device), the device's own time, and the goal (5% of one
// 1 ms HID report interval per exchange).

#include <time.h>

#include <benchmark/benchmark.h>

#include "bench/paired_timing.h"
#include "tests/fixtures/fake_trezor.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar_plugins/trezor/device/client.h"
#include "zelvar_plugins/trezor/device/protocol_v1.h"
#include "zelvar_plugins/trezor/device/registry.h"

namespace {

namespace hw = zelvar::plugins::hw_wallet;
using zelvar::bytes;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct QuietUi : hw::DeviceUi {
    void button_request(hw::ButtonRequestType) override {}
    std::string get_pin(std::optional<hw::PinMatrixRequestType>) override { return "1"; }
    hw::PassphraseAnswer get_passphrase(bool) override { return std::string(); }
};

// The device side of `exchanges` exchanges without the host: a TxRequest framed and a TxAck
// unframed and parsed, each of the sizes the signing sends.
void device_side_floor(size_t exchanges, const std::string& request, const std::string& ack) {
    using namespace zelvar::plugins::trezor;
    std::vector<Chunk> chunks;
    for (size_t i = 0; i < exchanges; ++i) {
        chunks.clear();
        write_message([&](const Chunk& c) { chunks.push_back(c); }, 21, request);
        write_message([&](const Chunk& c) { chunks.push_back(c); }, 22, ack);
        size_t at = 1;
        const WireMessage m = read_message([&] { return chunks[at++]; }, is_known_message);
        benchmark::DoNotOptimize(parse_message(m.id, m.payload));
    }
}

void BM_TrezorSign100Inputs(benchmark::State& state) {
    zelvar::init_ecc();
    const auto signing = zelvar::test::sign_tx_case(100, 50);
    zelvar::bench::PairedTiming timing;
    double host_cpu = 0, device_busy = 0;
    size_t requests = 0, iterations = 0;
    // A TxRequest for one previous output (type, index and the 32-byte hash) and its answer
    // (one output: amount and a 25-byte script), encoded as the exchange carries them.
    const std::string request =
        std::string("\x08\x01\x12\x24\x08\x05\x12\x20", 8) + std::string(32, '\x11');
    const std::string ack =
        std::string("\x0a\x20\x1a\x1e\x08\xe8\x07\x12\x19", 9) + std::string(25, '\x76');
    for (auto _ : state) {
        zelvar::test::FakeTrezor fake;
        QuietUi ui;
        zelvar::plugins::trezor::TrezorDeviceClient client(fake.memory_handle(), ui);
        const double busy0 = fake.busy_seconds();
        hw::SignTxResult result;
        double cpu = 0;
        timing.measured(state, [&] {
            const double t0 = thread_cpu_seconds();
            result =
                client.sign_tx("Bcash", signing.inputs, signing.outputs, {}, signing.prev_txes);
            cpu = thread_cpu_seconds() - t0;
        });
        const size_t n = fake.record().tx_requests + 1; // the TXFINISHED request too
        timing.floor([&] { device_side_floor(n, request, ack); });
        host_cpu += cpu;
        device_busy += fake.busy_seconds() - busy0;
        requests += n;
        ++iterations;
        benchmark::DoNotOptimize(result);
    }
    timing.report(state);
    const double per_iteration = double(requests) / double(iterations);
    state.counters["exchanges"] = per_iteration;
    state.counters["host_cpu_us_per_txrequest"] = host_cpu / double(requests) * 1e6;
    state.counters["host_cpu_ms"] = host_cpu / double(iterations) * 1e3;
    state.counters["device_busy_ms"] = device_busy / double(iterations) * 1e3;
    state.counters["goal_ms"] = 0.05 * per_iteration; // 5% of 1 ms per exchange
}
BENCHMARK(BM_TrezorSign100Inputs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
