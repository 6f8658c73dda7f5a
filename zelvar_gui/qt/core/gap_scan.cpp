#include "zelvar_gui/qt/core/gap_scan.h"

#include <algorithm>
#include <chrono>

#include "zelvar/wallet/address_chain.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar/wallet/wallet_network.h"
#include "zelvar_gui/qt/core/text.h"

namespace zelvar::qt {

namespace {

template <class Kind>
std::optional<GapScanTarget> target_of(const std::shared_ptr<Abstract_Wallet>& wallet) {
    auto* kind = dynamic_cast<Kind*>(wallet.get());
    if (!kind)
        return std::nullopt;
    return GapScanTarget{wallet, kind, &kind->chain()};
}

// Passes on the first and last report of a stage and at most one per interval in between.
class Coalescer {
  public:
    Coalescer(const std::function<void(const GapScanProgress&)>& sink, int interval_ms)
        : sink_(sink), interval_(std::chrono::milliseconds(interval_ms)) {}
    void report(const GapScanProgress& p) {
        const auto now = std::chrono::steady_clock::now();
        if (p.done != 0 && p.done != p.total && now - last_ < interval_)
            return;
        last_ = now;
        if (sink_)
            sink_(p);
    }

  private:
    const std::function<void(const GapScanProgress&)>& sink_;
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point last_{};
};

int percent(long long done, long long total) { return total > 0 ? int(done * 100 / total) : 0; }

} // namespace

std::optional<GapScanTarget> gap_scan_target(const std::shared_ptr<Abstract_Wallet>& wallet) {
    if (auto t = target_of<Standard_Wallet>(wallet))
        return t;
    return target_of<Multisig_Wallet>(wallet);
}

HistoryFetcher network_history_fetcher(std::shared_ptr<WalletNetwork> network) {
    return [network](const std::string& scripthash_hex) {
        return network->synchronous_get(
            {"blockchain.scripthash.get_history", json::array({scripthash_hex})}, 5.0);
    };
}

std::optional<GapScanResult>
run_gap_scan(const GapScanTarget& target, long long count, GapScanChains chains,
             const HistoryFetcher& fetch, const GapScanFlags& flags,
             const std::function<void(const GapScanProgress&)>& progress,
             int progress_interval_ms) {
    AddressChain& chain = *target.chain;
    const long long start[2] = {(long long)chain.receiving_addresses().size(),
                                (long long)chain.change_addresses().size()};
    std::vector<bool> scanned; // the chains in order, as change flags
    if (chains != GapScanChains::ChangeOnly)
        scanned.push_back(false);
    if (chains != GapScanChains::ReceivingOnly)
        scanned.push_back(true);
    const long long total = count * (long long)scanned.size();

    Coalescer reports(progress, progress_interval_ms);
    GapScanResult result;
    long long checked = 0;
    reports.report({0, 0, total, 0});
    for (long long i = 0; !*flags.stop && checked < total; ++i) {
        for (bool change : scanned) {
            const int index = int(start[change] + i);
            const Address address = target.deriver->pubkeys_to_address(
                target.deriver->derive_pubkeys(change ? 1 : 0, index));
            if (*flags.stop)
                return std::nullopt;
            const json history = fetch(address.to_scripthash_hex());
            if (history.is_array() && !history.empty())
                result.found.emplace_back(change, index);
            ++checked;
            reports.report(
                {percent(checked, total), checked, total, (long long)result.found.size()});
        }
    }
    if (*flags.stop)
        return std::nullopt;
    if (result.found.empty()) {
        result.added = 0;
        return result;
    }

    *flags.stage2 = true;
    std::optional<int> highest[2];
    for (const auto& [change, index] : result.found)
        highest[change] = std::max(highest[change].value_or(index), index);
    // The wallet may have grown meanwhile: what it already holds is not added again.
    const long long now[2] = {(long long)chain.receiving_addresses().size(),
                              (long long)chain.change_addresses().size()};
    long long to_add = 0;
    for (int c = 0; c < 2; ++c)
        if (highest[c])
            to_add += std::max(0LL, *highest[c] - now[c] + 1);
    reports.report({0, 0, to_add, std::nullopt});
    long long added = 0;
    bool stopped = false;
    for (int c = 0; c < 2 && !stopped; ++c) {
        if (!highest[c] || *highest[c] < now[c])
            continue;
        for (;;) {
            if (*flags.stop) {
                stopped = true;
                break;
            }
            // Saved once below: each save copies the whole list.
            const Address address = chain.create_new_address(c == 1, /*save=*/false);
            ++added;
            reports.report({percent(added, to_add), added, to_add, std::nullopt});
            const auto where = chain.find(address);
            if (!where || where->second >= *highest[c])
                break;
        }
    }
    if (added > 0)
        chain.save_addresses();
    if (stopped)
        result.added.reset();
    else
        result.added = added;
    return result;
}

QString gap_scan_message(size_t found, long long added) {
    if (found == 0)
        return qtr("No addresses with transaction histories were found in the specified scan "
                   "range.");
    // The second figure is every address added: the span from the old end of the chain up to
    // and including the furthest find, which is what the dialog's own text promises to add.
    return fill_braces(qtr("{} address(es) with a history and {} in-between address(es) were "
                           "added to your wallet."),
                       {QString::number(found), QString::number(added)});
}

} // namespace zelvar::qt
