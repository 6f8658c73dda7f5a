// Signing on a hardware device: a 100-input transaction whose previous transactions have 50
// outputs each, against the in-process scripted device (over 5,000 exchanges). The figure is the
// host's CPU for the whole signing (its own thread's CPU time, which leaves out the waits for
// the device, whose speed is not the host's to change), beside its goal: 5% of one 1 ms HID
// report interval per exchange; "ratio" is the one over the other. Counters also give the
// exchanges, the host's CPU per TxRequest, the wall time and the scripted device's own time.

#include <time.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include "tests/fixtures/fake_trezor.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar_plugins/trezor/device/client.h"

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

void BM_TrezorSign100Inputs(benchmark::State& state) {
    zelvar::init_ecc();
    const auto signing = zelvar::test::sign_tx_case(100, 50);
    double host_cpu = 0, device_busy = 0, wall = 0;
    size_t requests = 0, iterations = 0;
    for (auto _ : state) {
        zelvar::test::FakeTrezor fake;
        QuietUi ui;
        zelvar::plugins::trezor::TrezorDeviceClient client(fake.memory_handle(), ui);
        const double busy0 = fake.busy_seconds();
        const auto w0 = std::chrono::steady_clock::now();
        const double t0 = thread_cpu_seconds();
        hw::SignTxResult result =
            client.sign_tx("Bcash", signing.inputs, signing.outputs, {}, signing.prev_txes);
        const double cpu = thread_cpu_seconds() - t0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        state.SetIterationTime(cpu);
        host_cpu += cpu;
        device_busy += fake.busy_seconds() - busy0;
        requests += fake.record().tx_requests + 1; // the TXFINISHED request too
        ++iterations;
        benchmark::DoNotOptimize(result);
    }
    const double per_iteration = double(requests) / double(iterations);
    const double goal_ms = 0.05 * per_iteration; // 5% of 1 ms per exchange
    const double host_cpu_ms = host_cpu / double(iterations) * 1e3;
    state.counters["exchanges"] = per_iteration;
    state.counters["host_cpu_us_per_txrequest"] = host_cpu / double(requests) * 1e6;
    state.counters["goal_ms"] = goal_ms;
    state.counters["ratio"] = host_cpu_ms / goal_ms;
    state.counters["wall_ms"] = wall / double(iterations) * 1e3;
    state.counters["device_busy_ms"] = device_busy / double(iterations) * 1e3;
}
BENCHMARK(BM_TrezorSign100Inputs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
