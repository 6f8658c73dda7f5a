#pragma once
// What the Merkle-proof verifier asks of the object whose transactions it proves: the wallet,
// or a wallet's Cash Accounts companion. No wallet or network header is needed to implement it.

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "zelvar/chain/block_header.h"

namespace zelvar {

class Blockchain;

// (height, block timestamp, position in block)
struct TxMinedInfo {
    int height = 0;
    int64_t timestamp = 0;
    int txpos = 0;
    bool operator==(const TxMinedInfo&) const = default;
};

// Unverified transactions that changed since a point, and the point now.
struct UnverifiedChanges {
    std::map<std::string, int> txs;
    bool complete = true; // `txs` is the whole map, not only what changed
    // Absent when the delegate keeps no record of changes: every answer is then complete.
    std::optional<uint64_t> generation;
};

// Called by the verifier on the network thread; each operation takes the delegate's own lock.
class SPVDelegate {
  public:
    virtual ~SPVDelegate() = default;
    // Transaction id (hex) → height; heights of 0 or less are unconfirmed. The caller's copy.
    virtual std::map<std::string, int> get_unverified_txs() const = 0;
    // The entries added, or whose height changed, after generation `since`, so that the
    // verifier need not copy the whole map on every pass; the whole map when `since` is absent
    // or older than the delegate remembers, or when an entry was dropped unproven since.
    virtual UnverifiedChanges get_unverified_txs_since(std::optional<uint64_t> /*since*/) const {
        return {get_unverified_txs(), true, std::nullopt};
    }
    // A proof held.
    virtual void add_verified_tx(const std::string& tx_hash, const TxMinedInfo& info,
                                 const BlockHeader& header) = 0;
    // No more work for the verifier is expected soon.
    virtual bool is_up_to_date() const = 0;
    // Persists the proven transactions, writing the file when asked.
    virtual void save_verified_tx(bool write = false) = 0;
    // After the followed chain changed: forgets the proofs at or above `height` that no longer
    // hold on `chain` and answers their ids.
    virtual std::set<std::string> undo_verifications(const Blockchain& chain, int height) = 0;
    // A server answered but the transaction could not be proven; `reason` is one of the
    // verifier's failure reasons.
    virtual void verification_failed(const std::string& tx_hash, const std::string& reason) = 0;
    virtual std::string diagnostic_name() const = 0;
    // The argument of the "wallet_updated" event the verifier fires for this delegate.
    virtual std::any event_object() = 0;
};

} // namespace zelvar
