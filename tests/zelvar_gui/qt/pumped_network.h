#pragma once
// An index server over a fake chain and a real Network on it, run pass by pass on a thread of
// the test, for the windows that ask a server.

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/fixtures/network_fixture.h"
#include "zelvar/chain/networks.h"

namespace zelvar::qt::test {

class PumpedNetwork {
  public:
    // Connected when the constructor returns; `dir` is made when missing.
    explicit PumpedNetwork(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        net = std::make_unique<zelvar::test::OneServerNetwork>(chain, dir);
        pump = std::thread([this] {
            while (!stop)
                net->network->run_pass();
        });
    }
    ~PumpedNetwork() {
        stop = true;
        pump.join();
        net.reset();
        set_mainnet();
    }
    PumpedNetwork(const PumpedNetwork&) = delete;
    PumpedNetwork& operator=(const PumpedNetwork&) = delete;

    zelvar::test::FakeChain chain;
    std::unique_ptr<zelvar::test::OneServerNetwork> net;

  private:
    std::atomic<bool> stop{false};
    std::thread pump;
};

} // namespace zelvar::qt::test
