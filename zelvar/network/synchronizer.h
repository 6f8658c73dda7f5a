#pragma once
// The job that keeps one wallet's history in step with the main server: it subscribes to every
// address, fetches the histories whose server status differs from the wallet's, then the
// transactions the wallet lacks. For wallets with very many change addresses it keeps only a
// limited number of them subscribed and retires old spent ones. A transaction that did not come
// or did not match its id, and a history it refused, are asked for again after a growing
// delay, and at once from a new main server; until then the wallet is not up to date.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/threads.h"
#include "zelvar/network/job_network.h"
#include "zelvar/network/retry_backoff.h"
#include "zelvar/wallet/synchronizer_host.h"
#include "zelvar/wallet/wallet_network.h"

namespace zelvar {

class Synchronizer final : public ThreadJob,
                           public WalletSynchronizer,
                           public std::enable_shared_from_this<Synchronizer> {
  public:
    // The wallet-file key of the retired change script hashes.
    static constexpr const char* RETIRED_KEY = "synchronizer_retired_change_scripthashes";
    // History re-asks for one script hash without a new status notification in between.
    static constexpr int MAX_STATUS_REASKS = 3;
    // Ticks between two checks of the change-subscription limit.
    static constexpr uint64_t LIMIT_CHECK_TICKS = 50;

    // Requests the transactions the wallet's histories lack and subscribes its addresses (the
    // change ones wait when subscriptions are limited). Call it without the wallet lock.
    // `clock` times the retries of what failed.
    static std::shared_ptr<Synchronizer> create(const std::shared_ptr<SynchronizerHost>& wallet,
                                                std::shared_ptr<SynchronizerNetwork> network,
                                                Clock clock = {}, RetryDelays retry = {});

    // The server's status hash of a history; absent for an empty one.
    static std::optional<std::string> get_status(const TxHistory& history);

    // One pass, on the network thread.
    void run() override;

    // Any thread.
    void add(const Address& address, bool for_change) override EXCLUDES(lock);
    bool is_retired_change_scripthash(const std::string& scripthash_hex) const override
        EXCLUDES(lock);
    void save() override EXCLUDES(lock);
    void release() override;
    // No status, history or transaction request outstanding, and none failed waiting to be
    // asked again.
    bool is_up_to_date() const override;
    void clear_retired_change_addrs() override EXCLUDES(lock);
    std::set<std::string> change_scripthashes_that_are_retired() const override EXCLUDES(lock);
    std::string diagnostic_name() const override;

  private:
    Synchronizer(const std::shared_ptr<SynchronizerHost>& wallet,
                 std::shared_ptr<SynchronizerNetwork> network, Clock clock, RetryDelays retry);

    // Everything below runs on the network thread (or in create, before the job is added).
    void make_handles();
    void start(SynchronizerHost& wallet, SynchronizerNetwork& network);
    // Runs a network request now, or after create has set everything up.
    void dispatch(std::function<void()> call);
    void perform_release();
    // True when the answer must be ignored: release was asked. The release is then performed.
    bool stale(const ServerResponse& response);
    void on_status(const ServerResponse& response);
    void on_history(const ServerResponse& response);
    void on_transaction(const ServerResponse& response);

    void subscribe_to_addresses(const std::vector<Address>& addresses, bool for_change,
                                SynchronizerNetwork& network) EXCLUDES(lock);
    bool request_missing_txs(const TxHistory& history, const std::optional<std::string>& sh,
                             SynchronizerHost& wallet, SynchronizerNetwork& network);
    // Asks the history again for the latest status; once the re-asks are spent the history
    // is refused and waits for a retry.
    void reask_history(const std::string& sh, SynchronizerNetwork& network);
    void request_history(const std::string& sh, SynchronizerNetwork& network);
    // What failed and whose wait is over, or all of it for a new main server, is asked again.
    void retry_failed(SynchronizerHost& wallet, SynchronizerNetwork& network);
    void tx_failed(const std::string& tx_hash, int height, const std::optional<std::string>& sh);
    void forget_failed_tx(const std::string& tx_hash);
    void check_change_scripthash(const std::string& sh, SynchronizerHost& wallet);
    void check_change_subs_limit(SynchronizerNetwork& network) EXCLUDES(lock);
    bool is_active_change_sub(const std::string& sh) const;
    void note_progress();

    std::weak_ptr<SynchronizerHost> wallet_;
    std::weak_ptr<SynchronizerNetwork> network_;
    std::string wallet_name_;
    int limit_change_subs_ = 0;
    const Clock clock_;

    // Made once; each captures a weak_ptr to this job, so release cancels exactly these.
    RequestCallback status_cb_, history_cb_, tx_cb_;

    std::atomic<bool> release_requested_{false};
    std::atomic<bool> up_to_date_{false};
    bool cleaned_up_ = false;
    uint64_t tick_ = 0;
    std::vector<std::function<void()>>* held_ = nullptr; // only while create runs

    std::map<std::string, Address> h2addr_;
    std::set<std::string> requested_hashes_;
    // Script hash → the status a history request is outstanding for.
    std::map<std::string, std::optional<std::string>> requested_histories_;
    // The server's latest status of each hash, and the re-asks made since it last said so.
    std::map<std::string, std::optional<std::string>> latest_status_;
    std::map<std::string, int> reasks_;
    std::map<std::string, int> requested_tx_;
    std::map<std::string, std::set<std::string>> requested_tx_by_sh_;
    // The hash each requested transaction was asked for, so that one handle serves all batches.
    std::map<std::string, std::string> requested_tx_sh_;
    // Transactions that did not come or did not match their id: (height, script hash).
    RetryBackoff failed_tx_;
    std::map<std::string, std::pair<int, std::optional<std::string>>> failed_tx_info_;
    // Script hashes whose history was refused (duplicate ids, a status that never matched, an
    // error answer).
    RetryBackoff refused_histories_;
    // The main server the failures were met on.
    std::string server_;
    bool server_lost_ = true;

    std::map<std::string, uint64_t> change_scripthashes_;
    uint64_t change_counter_ = 0;
    std::set<std::string> change_subs_;
    std::set<std::string> change_subs_expiry_candidates_;

    // `add` and `save` come from other threads.
    mutable Mutex lock;
    std::set<Address> new_addresses_ GUARDED_BY(lock);
    std::deque<Address> new_addresses_for_change_ GUARDED_BY(lock);
    std::set<Address> queued_for_change_ GUARDED_BY(lock);
    std::set<std::string> retired_ GUARDED_BY(lock);
};

} // namespace zelvar
