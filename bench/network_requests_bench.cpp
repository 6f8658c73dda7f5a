// The request tables at the synchronizer's scale: one handle with 20,000 address subscriptions
// and 2,000 waiting client requests. Releasing them (unsubscribe every hash, cancel the handle)
// must cost about what filling them did; a release that searched the tables per entry would
// take seconds. The main server is a local fixture that never answers, so every entry stays.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/fixtures/index_server.h"
#include "tests/fixtures/test_chain_params.h"
#include "zelvar/network/network.h"

namespace {

namespace fs = std::filesystem;
using zelvar::json;
using zelvar::Network;

constexpr int kSubscriptions = 20000;
constexpr int kWaiting = 2000;

struct Fixture {
    Fixture() {
        server.set_fault(zelvar::test::Fault::Silent);
        std::string port = std::to_string(server.port());
        zelvar::install_chain_params(zelvar::test::make_test_params(
            chain, {{"127.0.0.1", {{"t", port}, {"pruning", "-"}, {"version", "1.4"}}}}));
        std::string templ = (fs::temp_directory_path() / "zelvar-bench-XXXXXX").string();
        dir = ::mkdtemp(templ.data());
        for (int i = 0; i < kSubscriptions; ++i)
            hashes.push_back(fmt::format("{:064x}", i));
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A network whose main server is the silent fixture.
    std::shared_ptr<Network> connect() {
        auto config = zelvar::SimpleConfig::create(
            {{"zelvar_path", (dir / "data").string()}, {"oneserver", true}}, {},
            [] { return std::optional<fs::path>(); });
        config->set_key("server", server.key(), false);
        zelvar::NetworkOptions o;
        o.tor.integrated_binary = dir / "no-tor";
        o.tor.search_path = "";
        auto network = Network::create(config, o);
        for (int i = 0; i < 500 && !network->is_connected(); ++i)
            network->run_pass();
        return network;
    }

    // The tables as the synchronizer leaves them: the subscriptions handed to the main server,
    // the client requests waiting.
    void fill(Network& network, const zelvar::RequestCallback& cb) {
        network.subscribe_to_scripthashes(hashes, cb);
        for (int i = 0; i < kWaiting; ++i)
            network.queue_request("blockchain.scripthash.get_history", json::array({hashes[i]}),
                                  zelvar::MainServer{}, cb);
        network.interrupt_wait(); // the pass hands the pending batch over without waiting
        network.run_pass();
    }

    zelvar::test::FakeChain chain;
    zelvar::test::IndexServer server{chain};
    fs::path dir;
    std::vector<std::string> hashes;
};

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

void BM_FillTables(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto network = fixture().connect();
        auto cb = zelvar::make_request_callback([](const zelvar::ServerResponse&) {}, "bench");
        state.ResumeTiming();
        fixture().fill(*network, cb);
        state.PauseTiming();
        network.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FillTables)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReleaseTables(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto network = fixture().connect();
        auto cb = zelvar::make_request_callback([](const zelvar::ServerResponse&) {}, "bench");
        fixture().fill(*network, cb);
        state.ResumeTiming();
        network->unsubscribe_from_scripthashes(fixture().hashes, cb);
        network->cancel_requests(cb);
        state.PauseTiming();
        if (!network->is_up_to_date())
            state.SkipWithError("requests left in the table");
        network.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ReleaseTables)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
