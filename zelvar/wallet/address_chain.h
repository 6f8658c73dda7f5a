#pragma once
// The receiving and change chains of a deterministic wallet: derivation of the next address,
// growth to the gap limit, which addresses lie beyond it, and the receiving gap the user may
// choose. The wallet kind owns one chain component and supplies the derivation.
//
// Every operation takes the owning wallet's lock; an address counts as used when its history
// list is non-empty.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/chain/address.h"

namespace zelvar {

class Abstract_Wallet;

// What a deterministic kind contributes: its keys at a position, and their address.
class AddressDeriver {
  public:
    virtual ~AddressDeriver() = default;
    virtual std::vector<std::string> derive_pubkeys(int change, int index) = 0;
    virtual Address pubkeys_to_address(const std::vector<std::string>& pubkeys) = 0;
};

// While one lives on a thread, the chains that thread loads read their stored texts without
// hashing the Base58 checksums (Address::from_stored_string_unchecked). Only for a single command
// whose result depends on the addresses through their coins alone: a text damaged in the file
// then stands for an address that has no coins, adds nothing, and is written back unchanged,
// while every other command drops it as before.
class StoredAddressChecksDeferred {
  public:
    StoredAddressChecksDeferred();
    ~StoredAddressChecksDeferred();
    StoredAddressChecksDeferred(const StoredAddressChecksDeferred&) = delete;
    StoredAddressChecksDeferred& operator=(const StoredAddressChecksDeferred&) = delete;
    static bool active();

  private:
    bool outer_;
};

class AddressChain {
  public:
    static constexpr int gap_limit_for_change = 20;

    AddressChain(Abstract_Wallet& wallet, AddressDeriver& deriver);

    // "addresses" ({"receiving": [...], "change": [...]}) and "gap_limit" (default 20).
    void load_addresses();
    void save_addresses();

    std::vector<Address> receiving_addresses() const;
    std::vector<Address> change_addresses() const;
    size_t count(bool for_change) const;
    // (for change, index) of an own address.
    std::optional<std::pair<bool, int>> find(const Address& address) const;
    int gap_limit() const;

    void synchronize();
    Address create_new_address(bool for_change = false, bool save = true);
    bool is_beyond_limit(const Address& address, bool is_change) const;
    // is_beyond_limit of each of `addresses`: the chain's history read once, not once per
    // address and window place.
    std::vector<bool> beyond_limit_flags(const std::vector<Address>& addresses,
                                         bool is_change) const;
    bool change_gap_limit(int value);
    // The receiving chain cut to the gap limit and the change chain to its 20 (not saved).
    void cut_to_gap_limits();
    int num_unused_trailing_addresses(const std::vector<Address>& addresses) const;
    // Caller holds the wallet lock.
    int min_acceptable_gap() const;

  private:
    std::vector<Address>& chain(bool for_change) { return for_change ? change_ : receiving_; }
    const std::vector<Address>& chain(bool for_change) const {
        return for_change ? change_ : receiving_;
    }
    int limit(bool for_change) const { return for_change ? gap_limit_for_change : gap_limit_; }
    void synchronize_sequence(bool for_change);
    void reindex();

    Abstract_Wallet& wallet_;
    AddressDeriver& deriver_;
    std::vector<Address> receiving_, change_;
    std::map<Address, std::pair<bool, int>> index_;
    int gap_limit_ = 20;
};

} // namespace zelvar
