/*
 * Keeps a wallet's receiving and change addresses as two lists, with an index from address to
 * position, and extends, cuts and stores them. load_addresses() fills the lists from storage,
 * synchronize() grows them through the deriver until enough addresses follow the last old one, and
 * save_addresses() puts them back. Code that erases or replaces list entries must call reindex()
 * afterwards. Methods holding the wallet lock call others that take it again, so the lock has to
 * be re-entrant.
 */
#include "zelvar/wallet/address_chain.h"

#include <algorithm>
#include <mutex>

#include "zelvar/wallet/wallet.h"

namespace zelvar {

namespace {
using Guard = WalletGuard;
thread_local bool t_checks_deferred = false;
} // namespace

// The earlier value is kept so that scopes can nest: when an inner one ends, the flag stays true
// if an outer one is still alive.
StoredAddressChecksDeferred::StoredAddressChecksDeferred() : outer_(t_checks_deferred) {
    t_checks_deferred = true;
}
StoredAddressChecksDeferred::~StoredAddressChecksDeferred() { t_checks_deferred = outer_; }
bool StoredAddressChecksDeferred::active() { return t_checks_deferred; }

AddressChain::AddressChain(Abstract_Wallet& wallet, AddressDeriver& deriver)
    : wallet_(wallet), deriver_(deriver) {}

void AddressChain::load_addresses() {
    Guard g(wallet_.lock());
    const json d = wallet_.storage().get("addresses", json::object());
    receiving_.clear();
    change_.clear();
    const bool unchecked = StoredAddressChecksDeferred::active();
    // A value that isn't a list leaves its chain empty, and an entry that isn't a text or fails to
    // parse is passed over, so one bad entry doesn't stop the load.
    auto read = [unchecked](const json& list, std::vector<Address>& out) {
        if (!list.is_array())
            return;
        for (const auto& v : list) {
            if (!v.is_string())
                continue;
            try {
                const std::string& text = v.get_ref<const std::string&>();
                out.push_back(unchecked ? Address::from_stored_string_unchecked(text)
                                        : Address::from_string(text));
            } catch (const Error&) {
                print_error("[AddressChain]", "skipping bad stored address", v.dump());
            }
        }
    };
    if (d.is_object()) {
        read(d.value("receiving", json::array()), receiving_);
        read(d.value("change", json::array()), change_);
    }
    const json gap = wallet_.storage().get("gap_limit", 20);
    gap_limit_ = gap.is_number_integer() ? gap.get<int>() : 20;
    reindex();
}

void AddressChain::save_addresses() {
    Guard g(wallet_.lock());
    json d = json::object();
    json r = json::array(), c = json::array();
    for (const auto& a : receiving_)
        r.push_back(a.to_storage_string());
    for (const auto& a : change_)
        c.push_back(a.to_storage_string());
    d["receiving"] = r;
    d["change"] = c;
    wallet_.storage().put("addresses", d);
}

// try_emplace keeps the first entry for an address, so one present in both lists is found as
// receiving, at its lowest index.
void AddressChain::reindex() {
    index_.clear();
    for (size_t i = 0; i < receiving_.size(); ++i)
        index_.try_emplace(receiving_[i], false, static_cast<int>(i));
    for (size_t i = 0; i < change_.size(); ++i)
        index_.try_emplace(change_[i], true, static_cast<int>(i));
}

std::vector<Address> AddressChain::receiving_addresses() const {
    Guard g(wallet_.lock());
    return receiving_;
}

std::vector<Address> AddressChain::change_addresses() const {
    Guard g(wallet_.lock());
    return change_;
}

size_t AddressChain::count(bool for_change) const {
    Guard g(wallet_.lock());
    return chain(for_change).size();
}

std::optional<std::pair<bool, int>> AddressChain::find(const Address& address) const {
    Guard g(wallet_.lock());
    auto it = index_.find(address);
    if (it == index_.end())
        return std::nullopt;
    return it->second;
}

int AddressChain::gap_limit() const {
    Guard g(wallet_.lock());
    return gap_limit_;
}

// The new index is the list's present length: with 20 addresses held, at positions 0 to 19, the
// next is derived at 20. synchronize_sequence() passes save = false, so whoever calls
// synchronize() has to save the result.
Address AddressChain::create_new_address(bool for_change, bool save) {
    Guard g(wallet_.lock());
    auto& list = chain(for_change);
    const int n = static_cast<int>(list.size());
    const Address address = deriver_.pubkeys_to_address(deriver_.derive_pubkeys(for_change, n));
    list.push_back(address);
    index_.try_emplace(address, for_change, n);
    if (save)
        save_addresses();
    wallet_.add_address(address, for_change);
    return address;
}

void AddressChain::synchronize_sequence(bool for_change) {
    const int lim = limit(for_change);
    while (static_cast<int>(chain(for_change).size()) < lim)
        create_new_address(for_change, false);
    // Grows one address at a time until the last `lim` hold no old one. With a limit of 20 and 20
    // addresses, of which only position 5 is old, it stops at 26, when the tail is positions 6 to
    // 25. A limit of zero or less gives an empty tail and stops at once.
    for (;;) {
        const auto& list = chain(for_change);
        const size_t start = list.size() - static_cast<size_t>(std::max(lim, 0));
        const bool old_in_tail =
            std::any_of(list.begin() + static_cast<std::ptrdiff_t>(start), list.end(),
                        [&](const Address& a) { return wallet_.address_is_old(a); });
        if (!old_in_tail)
            break;
        create_new_address(for_change, false);
    }
}

void AddressChain::synchronize() {
    Guard g(wallet_.lock());
    synchronize_sequence(false);
    synchronize_sequence(true);
}

bool AddressChain::is_beyond_limit(const Address& address, bool is_change) const {
    Guard g(wallet_.lock());
    auto it = index_.find(address);
    if (it == index_.end() || it->second.first != is_change)
        return false;
    const int i = it->second.second;
    const int lim = limit(is_change);
    if (i < lim)
        return false;
    // The window of `lim` addresses just before this one: one of them used means this address
    // is still inside the gap a restore would scan.
    const auto& list = chain(is_change);
    for (int k = i - lim; k < i; ++k)
        if (wallet_.has_history(list[static_cast<size_t>(k)]))
            return false;
    return true;
}

// Running counts replace the window scan of is_beyond_limit(): with lim 20 and i 25,
// used_before[25] == used_before[5] says that positions 5 to 24 have no history. An address that
// isn't in this chain leaves i at -1 and gets false.
std::vector<bool> AddressChain::beyond_limit_flags(const std::vector<Address>& addresses,
                                                   bool is_change) const {
    Guard g(wallet_.lock());
    const auto& list = chain(is_change);
    const int lim = limit(is_change);
    // used_before[k]: how many of the first k addresses of the chain have a history.
    std::vector<int> used_before(list.size() + 1, 0);
    const std::vector<bool> used = wallet_.have_history(list);
    for (size_t k = 0; k < list.size(); ++k)
        used_before[k + 1] = used_before[k] + int(used[k]);
    std::vector<bool> flags(addresses.size());
    for (size_t n = 0; n < addresses.size(); ++n) {
        const Address& a = addresses[n];
        // The addresses usually come in the chain's own order.
        int i = -1;
        if (n < list.size() && list[n] == a) {
            i = int(n);
        } else if (auto it = index_.find(a); it != index_.end() && it->second.first == is_change) {
            i = it->second.second;
        }
        flags[n] = i >= 0 && (lim <= 0 ||
                              (i >= lim && used_before[size_t(i)] == used_before[size_t(i - lim)]));
    }
    return flags;
}

void AddressChain::cut_to_gap_limits() {
    Guard g(wallet_.lock());
    for (bool for_change : {false, true}) {
        auto& list = chain(for_change);
        const size_t keep = static_cast<size_t>(std::max(limit(for_change), 0));
        if (list.size() > keep)
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
    }
    reindex();
    wallet_.invalidate_address_set_cache();
}

int AddressChain::num_unused_trailing_addresses(const std::vector<Address>& addresses) const {
    Guard g(wallet_.lock());
    int k = 0;
    for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) {
        if (wallet_.has_history(*it))
            break;
        ++k;
    }
    return k;
}

// The longest run of unused addresses before the last used one, plus one. If only positions 0 and
// 4 are used, the run is 1 to 3 and the answer is 4: with a limit of 3, growth would stop before
// position 4. With no used address the answer is 1.
int AddressChain::min_acceptable_gap() const {
    Guard g(wallet_.lock());
    const int trailing = num_unused_trailing_addresses(receiving_);
    const size_t upto = receiving_.size() - static_cast<size_t>(trailing);
    int longest = 0, run = 0;
    for (size_t i = 0; i < upto; ++i) {
        if (wallet_.has_history(receiving_[i])) {
            run = 0;
        } else {
            ++run;
            longest = std::max(longest, run);
        }
    }
    return longest + 1;
}

// Raising the limit only stores the number; the chain grows at the next synchronize(). Lowering it
// also cuts the chain, and a value below min_acceptable_gap() returns false with nothing changed.
bool AddressChain::change_gap_limit(int value) {
    Guard g(wallet_.lock());
    if (value >= gap_limit_) {
        gap_limit_ = value;
        wallet_.storage().put("gap_limit", gap_limit_);
        return true;
    }
    if (value >= min_acceptable_gap()) {
        const int trailing = num_unused_trailing_addresses(receiving_);
        // Keeps the addresses up to the last used one and `value` unused ones after it. 30
        // addresses with 20 trailing unused and a value of 5 give n = 15, so positions 15 to 29
        // are erased. If n reaches the present length, nothing is cut.
        const int n = static_cast<int>(receiving_.size()) - trailing + value;
        if (n >= 0 && n < static_cast<int>(receiving_.size()))
            receiving_.erase(receiving_.begin() + n, receiving_.end());
        gap_limit_ = value;
        reindex();
        wallet_.invalidate_address_set_cache();
        wallet_.storage().put("gap_limit", gap_limit_);
        save_addresses();
        return true;
    }
    return false;
}

} // namespace zelvar
