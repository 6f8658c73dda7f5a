#pragma once
// The wallet's token index: which of its own outputs carry SLP tokens, and which carry a
// minting baton, as the messages in their transactions state them (token histories are not
// validated). The wallet keeps these coins out of ordinary spends, since spending them as
// plain coins would destroy the tokens. The index is changed under the wallet's lock and
// every reader takes that lock too, so it may be read from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"

namespace zelvar {
class Transaction;
class WalletStorage;
} // namespace zelvar

namespace zelvar::slp {

// Tokens held by one output, or its minting baton (stored as −1).
struct TokenQuantity {
    uint64_t amount = 0;
    bool baton = false;

    static TokenQuantity minting_baton() { return {0, true}; }
    bool operator==(const TokenQuantity&) const = default;
};

// The token an output holds and how much of it.
struct TokenInfo {
    std::string token_id; // lower-case hex
    TokenQuantity quantity;
    bool operator==(const TokenInfo&) const = default;
};

// A reference to the owner's re-entrant lock, whatever its type (anything with lock() and
// unlock()). The lock must allow the thread that holds it to take it again: the wallet calls
// into the index while holding it. Type-erased, so invisible to the thread-safety analysis:
// the thunks below take and release a lock the analysis cannot name.
class LockRef {
  public:
    template <class L>
    requires(!std::is_same_v<std::remove_cvref_t<L>, LockRef>) && requires(L& l) {
        l.lock();
        l.unlock();
    }
    LockRef(L& lockable) // NOLINT: implicit on purpose, so a mutex can be passed as it is
        : obj_(&lockable),
          lock_([](void* p) NO_THREAD_SAFETY_ANALYSIS { static_cast<L*>(p)->lock(); }),
          unlock_([](void* p) NO_THREAD_SAFETY_ANALYSIS { static_cast<L*>(p)->unlock(); }) {}

    void lock() const { lock_(obj_); }
    void unlock() const { unlock_(obj_); }

  private:
    void* obj_;
    void (*lock_)(void*);
    void (*unlock_)(void*);
};

class WalletData : public PrintError {
  public:
    static constexpr double DATA_VERSION = 0.1;

    using IsMine = std::function<bool(const Address&)>;
    using Transactions = std::map<std::string, std::shared_ptr<Transaction>>;

    // `wallet_name` is the wallet's diagnostic name; `is_mine` tells own addresses (it is
    // called with the lock held).
    WalletData(std::string wallet_name, LockRef lock, IsMine is_mine);

    std::string diagnostic_name() const override { return wallet_name_ + ".SLP"; }

    // Reads the stored index (during wallet construction, before other threads see the
    // wallet). False when it was missing or unreadable: the index is then empty and
    // need_rebuild() is set, after which the owner rebuilds and saves it. A storage whose
    // file does not exist yet starts with an empty index, which the owner saves.
    bool load(const WalletStorage& storage);
    // Writes the stored form under "slp" and drops the old "slp_data_version".
    void save(WalletStorage& storage) const;
    void clear();
    // clear(), then add_tx for every transaction, each parsed afresh from its raw form so
    // that token outputs are recognised whatever was registered when it was first parsed.
    void rebuild(const Transactions& transactions);

    // Indexes the token outputs of an own transaction (the wallet calls it as it adds one).
    void add_tx(const std::string& txid, const Transaction& tx);
    // Forgets every output of the transaction; returns at once when it never touched the index.
    void rm_tx(const std::string& txid);

    // Readers. "txid:n" names an output.
    std::optional<TokenInfo> token_info_for_txo(const std::string& txo) const;
    bool txo_has_token(const std::string& txo) const;
    // A copy of the outputs of the address that ever received tokens.
    std::set<std::string> get_addr_txo(const Address& address) const;
    // The outputs holding a minting baton of the token, in key order.
    std::vector<std::string> get_batons(const std::string& token_id) const;

    bool need_rebuild() const { return need_rebuild_; }

    // The stored form: {"validity", "token_quantities": token id → [["txid:n", quantity]],
    // "txo_byaddr": address storage text → ["txid:n"], "version": 0.1}.
    json to_storage_form() const;

    // Copies of the maps, for diagnostics and tests.
    std::map<std::string, int> validity() const;
    std::map<std::string, std::map<std::string, TokenQuantity>> token_quantities() const;
    std::map<std::string, std::string> txo_token_id() const;
    std::map<Address, std::set<std::string>> txo_byaddr() const;

  private:
    using Guard = std::lock_guard<LockRef>;

    void clear_locked();
    void add_tx_locked(const std::string& txid, const Transaction& tx);
    // Records output n of txid for the token, when it pays an own address.
    void record(const std::string& txid, const Transaction& tx, size_t n,
                const std::string& token_id, TokenQuantity quantity);
    void load_locked(const json& data);

    const std::string wallet_name_;
    mutable LockRef lock_;
    const IsMine is_mine_;

    std::map<std::string, int> validity_;
    std::map<std::string, std::map<std::string, TokenQuantity>> token_quantities_;
    std::map<std::string, std::string> txo_token_id_;
    std::map<Address, std::set<std::string>> txo_byaddr_;
    bool need_rebuild_ = false;
};

} // namespace zelvar::slp
