#pragma once
// The search beyond a deterministic wallet's gap limit, without widgets: derive further
// addresses without adding them, ask the server for each one's history, then add every address
// up to the furthest one with a history.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "zelvar/base/util.h"

namespace zelvar {
class Abstract_Wallet;
class AddressChain;
class AddressDeriver;
class WalletNetwork;
} // namespace zelvar

namespace zelvar::qt {

// The wallet to scan and its derivation; `wallet` keeps the other two alive.
struct GapScanTarget {
    std::shared_ptr<Abstract_Wallet> wallet;
    AddressDeriver* deriver = nullptr;
    AddressChain* chain = nullptr;
};
// Absent for a wallet that is not deterministic.
std::optional<GapScanTarget> gap_scan_target(const std::shared_ptr<Abstract_Wallet>& wallet);

// The history of the address with this script hash (hex), as the server gives it.
using HistoryFetcher = std::function<json(const std::string& scripthash_hex)>;
// "blockchain.scripthash.get_history" with a 5 s limit (TimeoutException past it).
HistoryFetcher network_history_fetcher(std::shared_ptr<WalletNetwork> network);

enum class GapScanChains { Both = 0, ReceivingOnly = 1, ChangeOnly = 2 };

struct GapScanProgress {
    int percent = 0;
    long long done = 0;
    long long total = 0;
    std::optional<long long> found; // stage 1 only
};

struct GapScanResult {
    std::vector<std::pair<bool, int>> found; // (for change, index), in the order found
    std::optional<long long> added;          // absent when stopped while adding
};

struct GapScanFlags {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stage2 = std::make_shared<std::atomic<bool>>(false);
};

// Runs both stages on the calling thread; absent when stopped during the scan. Progress is
// reported after each address, coalesced to one report per `progress_interval_ms` except the
// first and last of each stage. The addresses added are saved once at the end, also after a
// stop. Failures of the fetcher propagate.
std::optional<GapScanResult>
run_gap_scan(const GapScanTarget& target, long long count, GapScanChains chains,
             const HistoryFetcher& fetch, const GapScanFlags& flags,
             const std::function<void(const GapScanProgress&)>& progress,
             int progress_interval_ms = 50);

// The sentence of the done report: how many addresses with a history were found and how many
// addresses were added in all, or that none was found.
QString gap_scan_message(size_t found, long long added);

} // namespace zelvar::qt
