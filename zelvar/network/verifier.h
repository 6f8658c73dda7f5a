#pragma once
// The Merkle-proof verifier: a network-thread job that asks the main server for the branch of
// each transaction its delegate reports as confirmed, checks it against the stored header at
// that height, and hands the proven position back. When the followed chain changes it has the
// delegate undo the proofs above the fork and proves those transactions again. A proof that
// fails is asked for again after a growing delay, and at once from a new main server.
//
// Threads: run and the proof answers execute on the network thread; release, is_up_to_date and
// remove_spv_proof_for_tx may come from any thread (the wallet calls the last one under its
// lock). The job's mutex is taken after the wallet's and never held while the delegate or the
// network is called.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"
#include "zelvar/network/job_network.h"
#include "zelvar/network/retry_backoff.h"
#include "zelvar/wallet/spv_delegate.h"
#include "zelvar/wallet/wallet_network.h"

namespace zelvar {

class SPV final : public ThreadJob,
                  public WalletVerifier,
                  public std::enable_shared_from_this<SPV> {
  public:
    // Indexes matter: the Cash Accounts companion treats those below 3 as hard failures and 5
    // as a transaction the server does not know.
    static constexpr std::array<std::string_view, 6> failure_reasons{
        "inner_node_tx",  "missing_header", "merkle_mismatch",
        "error_response", "misc_failure",   "tx_not_found"};

    // std::logic_error when `delegate` is null. `clock` paces the "no server" diagnostics and
    // the retries of failed proofs.
    static std::shared_ptr<SPV> create(std::shared_ptr<VerifierNetwork> network,
                                       const std::shared_ptr<SPVDelegate>& delegate,
                                       Clock clock = {}, RetryDelays retry = {});

    // One pass, network thread.
    void run() override;
    // Any thread: only asks; the next pass cancels the proof requests and leaves the network.
    void release() override;
    // No proof request outstanding, and none failed waiting to be asked again.
    bool is_up_to_date() const override EXCLUDES(mutex_);
    void remove_spv_proof_for_tx(const std::string& tx_hash) override EXCLUDES(mutex_);
    // The answer to "blockchain.transaction.get_merkle", network thread.
    void verify_merkle(const ServerResponse& response) EXCLUDES(mutex_);

    // The root (reversed hex) that `tx_hash` proves at `leaf_pos_in_tree` with the branch (each
    // element reversed hex). Position bits beyond the branch are ignored. ValueError for an
    // element or id that is not 64 hex digits.
    static std::string hash_merkle_root(const std::vector<std::string>& merkle_branch,
                                        const std::string& tx_hash, uint64_t leaf_pos_in_tree);

    std::string diagnostic_name() const override;

  private:
    SPV(const std::shared_ptr<VerifierNetwork>& network,
        const std::shared_ptr<SPVDelegate>& delegate, Clock clock, RetryDelays retry);

    void perform_release(VerifierNetwork* network);
    // Logs at most once a second by the job's clock.
    void rate_limited(const char* text, double& last);
    void request_proofs(VerifierNetwork& network, SPVDelegate& delegate, const Blockchain& chain)
        EXCLUDES(mutex_);
    void undo_if_chain_changed(VerifierNetwork& network, SPVDelegate& delegate) EXCLUDES(mutex_);
    // Failed proofs whose wait is over, or all of them for a new main server, are asked again.
    void retry_failed(VerifierNetwork& network) EXCLUDES(mutex_);
    // `asked_height` is that of the answer's request, when it names one.
    void fail(SPVDelegate& delegate, const std::optional<std::string>& tx_hash, size_t reason,
              std::optional<int> asked_height = std::nullopt) EXCLUDES(mutex_);
    // The save point: proofs made since the last one, and nothing in flight.
    void save_if_settled(VerifierNetwork& network, SPVDelegate& delegate) EXCLUDES(mutex_);

    const std::weak_ptr<VerifierNetwork> network_;
    const std::weak_ptr<SPVDelegate> delegate_;
    const std::string delegate_name_;
    const Clock clock_;
    // The one handle every proof request goes under, so that release cancels exactly these.
    RequestCallback proof_handle_;

    std::atomic<bool> release_requested_{false};

    // Network thread only.
    bool cleaned_up_ = false;
    uint64_t ticks_ = 0;
    double last_no_interface_log_ = -1e300;
    double last_no_blockchain_log_ = -1e300;
    // The main server the failures were met on; a new one (or the same after a gap) gets every
    // failed proof asked at once.
    std::string server_;
    bool server_lost_ = true;
    // The followed chain when last looked at; a restart in place moves its generation.
    std::shared_ptr<Blockchain> blockchain_;
    uint64_t blockchain_generation_ = 0;
    // The delegate's unverified transactions not yet asked for (above the local height,
    // waiting for a chunk or for room in the queue), kept up to date from its changes, so that
    // a pass need not copy its whole map. Read whole again when the followed chain changes.
    std::map<std::string, int> pending_;
    std::optional<uint64_t> pending_generation_;
    std::pair<const Blockchain*, uint64_t> pending_chain_{nullptr, 0};

    mutable Mutex mutex_;
    std::map<std::string, std::string> merkle_roots_ GUARDED_BY(mutex_);
    // Outstanding: id → the height asked at, so that a late answer to an older question about
    // a transaction that has moved since is not taken for a failure of the current one.
    std::map<std::string, int> requested_merkle_ GUARDED_BY(mutex_);
    // Failed ids wait here to be asked again, with a growing delay.
    RetryBackoff failed_ GUARDED_BY(mutex_);
    // A proof was made since the last save point.
    bool unsaved_ GUARDED_BY(mutex_) = false;
    // The last request could not be queued because too many client requests were waiting.
    bool qbusy_ GUARDED_BY(mutex_) = false;
    // A proof was removed, so a transaction no longer pending may need asking for again: the
    // next pass reads the delegate's whole map.
    bool rescan_ GUARDED_BY(mutex_) = false;
};

} // namespace zelvar
