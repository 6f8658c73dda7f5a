#pragma once
// What the address synchronizer asks of the wallet it keeps in step with the server. The
// wallet implements it; tests fake it. No wallet or network header is needed to implement it.

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/chain/address.h"
#include "zelvar/chain/transaction.h"

namespace zelvar {

class WalletStorage;

using TxHistory = std::vector<std::pair<std::string, int>>; // (tx hash, height)

struct Balance {
    int64_t confirmed = 0;
    int64_t unconfirmed = 0;
    int64_t unmatured = 0;
    bool operator==(const Balance&) const = default;
    Balance& operator+=(const Balance& o) {
        confirmed += o.confirmed;
        unconfirmed += o.unconfirmed;
        unmatured += o.unmatured;
        return *this;
    }
};

// Called by the synchronizer on the network thread; each operation takes the wallet lock
// inside, so none may be called with another lock of the caller held.
class SynchronizerHost {
  public:
    virtual ~SynchronizerHost() = default;
    virtual WalletStorage& storage() const = 0;
    // 0 means no limit on change-address subscriptions.
    virtual int limit_change_addr_subs() const = 0;
    virtual std::vector<std::pair<Address, TxHistory>> get_history_items() const = 0;
    virtual std::vector<TxHistory> get_history_values() const = 0;
    virtual std::vector<Address> get_receiving_addresses() const = 0;
    virtual std::vector<Address> get_change_addresses() const = 0;
    virtual bool has_transaction(const std::string& tx_hash) const = 0;
    virtual TxHistory get_address_history(const Address& address) const = 0;
    virtual Balance get_addr_balance(const Address& address, bool exclude_frozen_coins = false) = 0;
    virtual void receive_history_callback(const Address& address, const TxHistory& hist,
                                          const std::map<std::string, int64_t>& tx_fees) = 0;
    virtual void receive_tx_callback(const std::string& tx_hash, const TransactionPtr& tx,
                                     int tx_height) = 0;
    // Derives addresses as the gap limit requires; may throw InvalidXKeyFormat.
    virtual void synchronize() = 0;
    virtual bool is_up_to_date() const = 0;
    virtual void set_up_to_date(bool flag) = 0;
    virtual std::string diagnostic_name() const = 0;
    // The wallet argument of "new_transaction" and "wallet_updated".
    virtual std::any event_object() = 0;
};

} // namespace zelvar
