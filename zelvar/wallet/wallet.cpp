#include "zelvar/wallet/wallet.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <numeric>
#include <string_view>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "zelvar/base/perf_timers.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/outpoint.h"
#include "zelvar/slp/wallet_data.h"
#include "zelvar/wallet/json_cursor.h"

namespace zelvar {

// ---------------------------------------------------------------------------------------------
// WalletLock

namespace {
// Read by the network to refuse a blocking server question under any wallet lock.
thread_local int wallet_locks_held = 0;
} // namespace

int WalletLock::thread_hold_count() { return wallet_locks_held; }

void WalletLock::lock() {
    mutex_.lock();
    taken();
}

bool WalletLock::try_lock() {
    if (!mutex_.try_lock())
        return false;
    taken();
    return true;
}

void WalletLock::taken() {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++wallet_locks_held;
    if (++depth_ == 1 && perf::enabled && perf::this_thread_watched()) {
        held_since_ = std::chrono::steady_clock::now();
        perf::enter(perf::Phase::bookkeeping);
    }
}

void WalletLock::unlock() {
    --wallet_locks_held;
    if (--depth_ > 0) {
        mutex_.unlock();
        return;
    }
    if (perf::enabled && perf::this_thread_watched()) {
        perf::leave();
        perf::note_lock_hold(std::chrono::steady_clock::now() - held_since_);
    }
    std::vector<std::function<void()>> pending;
    pending.swap(deferred_);
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
    for (auto& fn : pending) {
        try {
            fn();
        } catch (const std::exception& e) {
            print_stderr("[WalletLock]", "deferred call failed:", e.what());
        }
    }
}

bool WalletLock::held_by_this_thread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void WalletLock::defer(std::function<void()> fn) {
    if (held_by_this_thread()) {
        deferred_.push_back(std::move(fn));
        return;
    }
    fn();
}

// ---------------------------------------------------------------------------------------------

std::string Coin::name() const { return outpoint_name(prevout_hash, prevout_n); }

namespace {

using Guard = WalletGuard;

std::optional<Address> parse_storage_address(const std::string& text) {
    try {
        return Address::from_string(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Addresses of the stored maps by their text, each decoded once.
class StorageAddresses {
  public:
    // Null for a text that is no address.
    const Address* find(std::string_view text) {
        auto it = known_.find(text);
        if (it == known_.end())
            it = known_.emplace(std::string(text), parse_storage_address(std::string(text))).first;
        return it->second ? &*it->second : nullptr;
    }

  private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, std::optional<Address>, Hash, std::equal_to<>> known_;
};

constexpr int64_t INT_LO = std::numeric_limits<int>::min(),
                  INT_HI = std::numeric_limits<int>::max();

// The readers of a stored entry's text in its usual shape. Each answers false, with `out` to
// be discarded, where the general reader must decide (see JsonCursor); with true, `out` is what
// the general reading of the same entry gives.

// A history: [[tx hash, height], ...].
bool read_history_text(std::string_view text, TxHistory& out) {
    JsonCursor c(text);
    if (!c.take('['))
        return false;
    if (!c.take(']')) {
        do {
            std::string_view tx_hash;
            int64_t height;
            if (!c.take('[') || !c.plain_string(tx_hash) || !c.take(',') ||
                !c.integer(height, INT_LO, INT_HI) || !c.take(']'))
                return false;
            out.emplace_back(std::string(tx_hash), int(height));
        } while (c.take(','));
        if (!c.take(']'))
            return false;
    }
    return c.at_end();
}

// {address: list, ...}, each list read by read_item(cursor, items); an address that does not
// decode is skipped, as is an empty list.
template <class Item, class ReadItem>
bool read_by_address_text(std::string_view text, StorageAddresses& addresses,
                          std::map<Address, std::vector<Item>>& out, ReadItem&& read_item) {
    JsonCursor c(text);
    if (!c.take('{'))
        return false;
    if (c.take('}'))
        return c.at_end();
    do {
        std::string_view addr_text;
        if (!c.plain_string(addr_text) || !c.take(':') || !c.take('['))
            return false;
        std::vector<Item> items;
        if (!c.take(']')) {
            do {
                if (!read_item(c, items))
                    return false;
            } while (c.take(','));
            if (!c.take(']'))
                return false;
        }
        if (const Address* a = addresses.find(addr_text); a && !items.empty())
            out[*a] = std::move(items);
    } while (c.take(','));
    return c.take('}') && c.at_end();
}

// A txi entry: {address: [[prevout "h:n", value], ...], ...}.
bool read_txi_text(std::string_view text, StorageAddresses& addresses,
                   std::map<Address, std::vector<std::pair<std::string, int64_t>>>& out) {
    return read_by_address_text(text, addresses, out, [](JsonCursor& c, auto& items) {
        std::string_view prevout;
        int64_t value;
        if (!c.take('[') || !c.plain_string(prevout) || !c.take(',') || !c.integer(value) ||
            !c.take(']'))
            return false;
        items.emplace_back(std::string(prevout), value);
        return true;
    });
}

// A txo entry: {address: [[n, value, coinbase], ...], ...}.
bool read_txo_text(std::string_view text, StorageAddresses& addresses,
                   std::map<Address, std::vector<TxoEntry>>& out) {
    return read_by_address_text(text, addresses, out, [](JsonCursor& c, auto& items) {
        int64_t n, value;
        bool coinbase;
        if (!c.take('[') || !c.integer(n, 0, std::numeric_limits<uint32_t>::max()) ||
            !c.take(',') || !c.integer(value) || !c.take(',') || !c.boolean(coinbase) ||
            !c.take(']'))
            return false;
        items.push_back({uint32_t(n), value, coinbase});
        return true;
    });
}

std::vector<Address> read_address_list(const json& j) {
    std::vector<Address> out;
    if (!j.is_array())
        return out;
    for (const auto& v : j)
        if (v.is_string())
            if (auto a = parse_storage_address(v.get<std::string>()))
                out.push_back(*a);
    return out;
}

json address_list_json(const std::vector<Address>& addresses) {
    json out = json::array();
    for (const auto& a : addresses)
        out.push_back(a.to_storage_string());
    return out;
}

// The SLP wallet data behind the wallet's token-index seam. It shares the wallet lock.
class SlpTokenIndex : public WalletTokenIndex {
  public:
    explicit SlpTokenIndex(Abstract_Wallet& wallet)
        : wallet_(wallet), data_(wallet.diagnostic_name(), wallet.lock(),
                                 [&wallet](const Address& a) { return wallet.is_mine(a); }) {}

    void add_tx(const std::string& txid, const Transaction& tx) override { data_.add_tx(txid, tx); }
    void rm_tx(const std::string& txid) override { data_.rm_tx(txid); }
    void clear() override { data_.clear(); }
    void load() override { data_.load(wallet_.storage()); }
    void save() override { data_.save(wallet_.storage()); }
    bool needs_rebuild() const override { return data_.need_rebuild(); }
    void rebuild() override { data_.rebuild(wallet_.get_transactions()); }
    std::optional<SlpTokenInfo> token_info_for_txo(const std::string& txo) const override {
        auto info = data_.token_info_for_txo(txo);
        if (!info)
            return std::nullopt;
        return SlpTokenInfo{info->token_id, info->quantity.amount, info->quantity.baton};
    }

  private:
    Abstract_Wallet& wallet_;
    slp::WalletData data_;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and loading

Abstract_Wallet::Abstract_Wallet(std::shared_ptr<WalletStorage> storage)
    : storage_(std::move(storage)) {
    if (!storage_)
        throw ValueError("wallet needs a storage");
    cashacct = cashacct_factory ? cashacct_factory(*this) : nullptr;
    if (!cashacct)
        cashacct = std::make_shared<CashAcctCompanion>();
    slp = token_index_factory ? token_index_factory(*this) : nullptr;
    if (!slp)
        slp = std::make_shared<SlpTokenIndex>(*this);
}

Abstract_Wallet::~Abstract_Wallet() = default;

std::string Abstract_Wallet::diagnostic_name() const {
    return storage_->path().filename().string();
}

void Abstract_Wallet::load_from_storage() {
    Guard g(lock_);
    WalletStorage& st = *storage_;
    use_change_ = st.get("use_change", true).get<bool>();
    multiple_change_ = st.get("multiple_change", false).get<bool>();

    labels_.clear();
    st.read("labels", [&](const json& labels) REQUIRES(lock_) {
        if (labels.is_object())
            for (const auto& [k, v] : labels.items())
                if (v.is_string())
                    labels_[k] = v.get<std::string>();
    });

    frozen_addresses_.clear();
    for (const Address& a : read_address_list(st.get("frozen_addresses", json::array())))
        frozen_addresses_.insert(a);
    frozen_coins_.clear();
    const json fc = st.get("frozen_coins", json::array());
    if (fc.is_array())
        for (const auto& v : fc)
            if (v.is_string())
                frozen_coins_.insert(v.get<std::string>());

    change_reserved_ = read_address_list(st.get("change_reserved", json::array()));
    change_reserved_default_ = read_address_list(st.get("change_reserved_default", json::array()));
    change_unreserved_ = read_address_list(st.get("change_unreserved", json::array()));

    history_.clear();
    drop_all_caches();
    // The large maps entry by entry: each entry's text is read straight into the typed map
    // where it has the usual shape, and parsed by the general reader otherwise.
    st.read_entries(
        "addr_history",
        [&](const std::string& k, json&& v) REQUIRES(lock_) {
            auto a = parse_storage_address(k);
            if (!a || !v.is_array())
                return;
            TxHistory h;
            h.reserve(v.size());
            for (auto& item : v)
                if (item.is_array() && item.size() == 2 && item[0].is_string() &&
                    item[1].is_number_integer())
                    h.emplace_back(std::move(item[0].get_ref<std::string&>()), item[1].get<int>());
            history_[*a] = std::move(h);
        },
        [&](const std::string& k, std::string_view text) REQUIRES(lock_) {
            TxHistory h;
            if (!read_history_text(text, h))
                return false;
            if (auto a = parse_storage_address(k))
                history_[*a] = std::move(h);
            return true;
        });

    receive_requests_.clear();
    const json reqs = st.get("payment_requests", json::object());
    if (reqs.is_object()) {
        for (const auto& [k, v] : reqs.items()) {
            auto a = parse_storage_address(k);
            if (!a)
                continue;
            json rec = v;
            if (rec.is_object())
                rec["address"] = a->to_storage_string();
            receive_requests_[*a] = std::move(rec);
        }
    }

    unverified_tx_.clear();
    unverified_reset();
    verified_tx_.clear();
    st.read_entries(
        "verified_tx3",
        [&](const std::string& k, json&& v) REQUIRES(lock_) {
            if (!v.is_array() || v.size() < 3 || !v[0].is_number_integer() || !v[1].is_number() ||
                !v[2].is_number_integer())
                return;
            verified_tx_.emplace_hint(
                verified_tx_.end(), k,
                TxMinedInfo{v[0].get<int>(), v[1].get<int64_t>(), v[2].get<int>()});
        },
        [&](const std::string& k, std::string_view text) REQUIRES(lock_) {
            JsonCursor c(text);
            int64_t height, timestamp, txpos;
            if (!c.take('[') || !c.integer(height, INT_LO, INT_HI) || !c.take(',') ||
                !c.integer(timestamp) || !c.take(',') || !c.integer(txpos, INT_LO, INT_HI) ||
                !c.take(']') || !c.at_end())
                return false;
            verified_tx_.emplace_hint(verified_tx_.end(), k,
                                      TxMinedInfo{int(height), timestamp, int(txpos)});
            return true;
        });

    if (st.get("wallet_type").is_null())
        if (auto type = wallet_type_name())
            st.put("wallet_type", *type);

    if (invoice_store_factory)
        invoices = invoice_store_factory(*this);
    if (contacts_factory)
        contacts = contacts_factory(*this);

    cashacct->load();
    slp->load();
    load_keystore();
    load_addresses();
    load_transactions();
    build_reverse_history();
    check_history();
    const bool rebuild_slp = slp->needs_rebuild();
    if (rebuild_slp)
        slp->rebuild();
    // A new wallet's file gets its empty index with the first write, so that it loads later.
    if (rebuild_slp || !st.file_exists())
        slp->save();
}

void Abstract_Wallet::load_transactions() {
    ZELVAR_ASSERT_HELD(lock_);
    WalletStorage& st = *storage_;
    txi_.clear();
    txo_.clear();
    tx_fees_.clear();
    pruned_txo_.clear();
    pruned_txo_values_.clear();
    pruned_spend_count_.clear();
    spent_by_.clear();
    transactions_.clear();

    // The stored maps are read in place (a copy costs as much as their parse), and in key
    // order, so each entry goes in at the end of the typed map. The few thousand addresses recur
    // in every map, and each decoding costs a checksum.
    StorageAddresses addresses;
    // txi and txo: spender or funder → own address → entries, each list read by item().
    auto read_by_address = [&](const std::string& key, auto& out, auto&& item,
                               auto&& read_text) REQUIRES(lock_) {
        using ByAddress = typename std::decay_t<decltype(out)>::mapped_type;
        auto keep = [&out](const std::string& tx_hash, ByAddress&& m) {
            if (!m.empty())
                out.emplace_hint(out.end(), tx_hash, std::move(m));
        };
        st.read_entries(
            key,
            [&](const std::string& tx_hash, json&& by_addr) {
                if (!by_addr.is_object())
                    return;
                ByAddress m;
                for (auto& [addr_text, list] : by_addr.items()) {
                    const auto* a = addresses.find(addr_text);
                    if (!a || !list.is_array())
                        continue;
                    typename ByAddress::mapped_type entries;
                    for (auto& e : list)
                        item(e, entries);
                    if (!entries.empty())
                        m[*a] = std::move(entries);
                }
                keep(tx_hash, std::move(m));
            },
            [&](const std::string& tx_hash, std::string_view text) {
                ByAddress m;
                if (!read_text(text, addresses, m))
                    return false;
                keep(tx_hash, std::move(m));
                return true;
            });
    };
    read_by_address(
        "txi", txi_,
        [](json& e, std::vector<std::pair<std::string, int64_t>>& entries) {
            if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_number())
                entries.emplace_back(std::move(e[0].get_ref<std::string&>()), e[1].get<int64_t>());
        },
        read_txi_text);
    read_by_address(
        "txo", txo_,
        [](const json& e, std::vector<TxoEntry>& entries) {
            if (e.is_array() && e.size() == 3 && e[0].is_number_integer() && e[1].is_number())
                entries.push_back({e[0].get<uint32_t>(), e[1].get<int64_t>(),
                                   e[2].is_boolean() ? e[2].get<bool>() : e[2].get<int>() != 0});
        },
        read_txo_text);
    st.read_entries(
        "tx_fees",
        [&](const std::string& k, json&& v) REQUIRES(lock_) {
            if (v.is_number_integer())
                tx_fees_.emplace_hint(tx_fees_.end(), k, v.get<int64_t>());
        },
        [&](const std::string& k, std::string_view text) REQUIRES(lock_) {
            JsonCursor c(text);
            int64_t fee;
            if (!c.integer(fee) || !c.at_end())
                return false;
            tx_fees_.emplace_hint(tx_fees_.end(), k, fee);
            return true;
        });
    st.read("pruned_txo", [&](const json& pruned) REQUIRES(lock_) {
        if (pruned.is_object())
            for (const auto& [k, v] : pruned.items())
                if (v.is_string())
                    put_pruned(k, v.get<std::string>());
    });
    for (const auto& [spender, by_addr] : txi_)
        for (const auto& [addr, entries] : by_addr)
            for (const auto& [prevout, value] : entries)
                index_spend(prevout, spender);

    std::vector<std::string> unreferenced;
    auto add_stored = [&](const std::string& tx_hash, std::string_view hex) REQUIRES(lock_) {
        if (!txi_.count(tx_hash) && !txo_.count(tx_hash) && !pruned_txo_values_.count(tx_hash)) {
            unreferenced.push_back(tx_hash);
            return;
        }
        // Parsed on first use: the parse is guarded, so readers on several threads may share it,
        // and a large wallet opens without parsing every transaction. One that does not read as
        // a transaction is still left out now, as a full parse here would.
        try {
            auto tx = std::make_shared<Transaction>(hex);
            if (!reads_as_complete_transaction(hex))
                tx->inputs(); // partial-form inputs, or an error
            transactions_.emplace_hint(transactions_.end(), tx_hash, std::move(tx));
        } catch (const Error& e) {
            print_error("cannot parse stored tx", tx_hash, e.what());
        }
    };
    st.read_entries(
        "transactions",
        [&](const std::string& tx_hash, json&& raw) REQUIRES(lock_) {
            if (raw.is_string())
                add_stored(tx_hash, raw.get_ref<const std::string&>());
        },
        [&](const std::string& tx_hash, std::string_view text) REQUIRES(lock_) {
            JsonCursor c(text);
            std::string_view hex;
            if (!c.plain_string(hex) || !c.at_end())
                return false;
            add_stored(tx_hash, hex);
            return true;
        });
    // Outside the storage lock: the companions take their own locks before the storage's.
    for (const std::string& tx_hash : unreferenced) {
        print_error("removing unreferenced tx", tx_hash);
        cashacct->remove_transaction_hook(tx_hash);
        slp->rm_tx(tx_hash);
    }
}

void Abstract_Wallet::build_reverse_history() {
    ZELVAR_ASSERT_HELD(lock_);
    tx_addr_hist_.clear();
    // Sorted first, so that every transaction goes in at the end of the map.
    std::vector<std::pair<std::string_view, const Address*>> pairs;
    for (const auto& [addr, hist] : history_)
        for (const auto& [tx_hash, height] : hist)
            pairs.emplace_back(tx_hash, &addr);
    std::sort(pairs.begin(), pairs.end());
    for (const auto& [tx_hash, addr] : pairs) {
        auto it = tx_addr_hist_.end();
        if (it == tx_addr_hist_.begin() || std::prev(it)->first != tx_hash)
            it = tx_addr_hist_.emplace_hint(it, std::string(tx_hash), std::set<Address>());
        else
            --it;
        it->second.insert(it->second.end(), *addr);
    }
}

void Abstract_Wallet::check_history() {
    ZELVAR_ASSERT_HELD(lock_);
    bool save = false;
    std::vector<Address> foreign;
    // The sets once, not the address lists copied for every history entry.
    refresh_address_sets();
    for (const auto& [addr, hist] : history_)
        if (!receiving_set_.count(addr) && !change_set_.count(addr))
            foreign.push_back(addr);
    for (const Address& a : foreign) {
        history_.erase(a);
        drop_cache(a);
        save = true;
    }
    // Which history entries no map knows, found in one ordered pass over the maps (the reverse
    // history holds every history transaction, sorted) instead of three look-ups per entry.
    std::set<std::string_view> unknown;
    {
        auto in = txi_.begin();
        auto out = txo_.begin();
        auto pruned = pruned_txo_values_.begin();
        for (const auto& entry : tx_addr_hist_) {
            const std::string& tx_hash = entry.first;
            auto reaches = [&tx_hash](auto& it, const auto& map, auto key) {
                while (it != map.end() && key(*it) < tx_hash)
                    ++it;
                return it != map.end() && key(*it) == tx_hash;
            };
            const auto first = [](const auto& entry) -> const std::string& { return entry.first; };
            const auto self = [](const std::string& entry) -> const std::string& { return entry; };
            if (!reaches(pruned, pruned_txo_values_, self) && !reaches(in, txi_, first) &&
                !reaches(out, txo_, first))
                unknown.insert(tx_hash);
        }
    }
    std::vector<std::pair<std::string, TransactionPtr>> to_add;
    if (!unknown.empty())
        for (const auto& [addr, hist] : history_) {
            for (const auto& [tx_hash, height] : hist) {
                if (!unknown.count(tx_hash))
                    continue;
                auto it = transactions_.find(tx_hash);
                if (it != transactions_.end())
                    to_add.emplace_back(tx_hash, it->second);
            }
        }
    for (const auto& [tx_hash, tx] : to_add) {
        if (txi_.count(tx_hash) || txo_.count(tx_hash))
            continue;
        add_transaction(tx_hash, tx);
        save = true;
    }
    if (save) {
        if (!foreign.empty())
            build_reverse_history();
        save_transactions(false);
        cashacct->save(false);
    }
}

// ---------------------------------------------------------------------------------------------
// Events

void Abstract_Wallet::defer_event(std::function<void(Abstract_Wallet&)> fn) {
    std::weak_ptr<Abstract_Wallet> weak = weak_from_this();
    lock_.defer([weak, fn = std::move(fn)] {
        if (auto self = weak.lock())
            fn(*self);
    });
}

std::weak_ptr<WalletWindow> Abstract_Wallet::weak_window() const {
    WalletGuard g(lock_);
    return weak_window_;
}

void Abstract_Wallet::set_weak_window(std::weak_ptr<WalletWindow> window) {
    WalletGuard g(lock_);
    weak_window_ = std::move(window);
}

void Abstract_Wallet::fire_network_event(const std::string& event,
                                         WalletNetwork::CallbackArgs args) {
    auto net = network();
    if (!net)
        return;
    std::weak_ptr<Abstract_Wallet> weak = weak_from_this();
    lock_.defer([weak, net, event, args = std::move(args)]() mutable {
        auto self = weak.lock();
        if (!self)
            return;
        args.insert(args.begin(), std::any(self));
        net->trigger_callback(event, args);
    });
}

void Abstract_Wallet::payment_received_step(const std::string& tx_hash) {
    Guard g(lock_);
    auto net = network_;
    if (!net || !net->has_callbacks("payment_received"))
        return;
    auto it = transactions_.find(tx_hash);
    if (it == transactions_.end())
        return;
    for (const auto& out : it->second->outputs()) {
        const Address* a = std::get_if<Address>(&out.destination);
        if (!a || !receive_requests_.count(*a))
            continue;
        if (auto status = receive_request_status(*a))
            fire_network_event("payment_received", {std::any(*a), std::any(*status)});
    }
}

// ---------------------------------------------------------------------------------------------
// Recording and removing transactions

void Abstract_Wallet::drop_cache(const Address& address) {
    ZELVAR_ASSERT_HELD(lock_);
    addr_bal_cache_.erase(address);
    addr_io_cache_.erase(address);
    total_bal_cache_.reset();
}

void Abstract_Wallet::drop_all_caches() {
    ZELVAR_ASSERT_HELD(lock_);
    addr_bal_cache_.clear();
    addr_io_cache_.clear();
    total_bal_cache_.reset();
}

void Abstract_Wallet::drop_caches_listing(const std::string& tx_hash) {
    ZELVAR_ASSERT_HELD(lock_);
    if (auto rev = tx_addr_hist_.find(tx_hash); rev != tx_addr_hist_.end())
        for (const Address& address : rev->second)
            drop_cache(address);
}

void Abstract_Wallet::index_spend(const std::string& prevout, const std::string& spender) {
    ZELVAR_ASSERT_HELD(lock_);
    if (auto p = parse_outpoint_name(prevout))
        spent_by_[p->first].insert(spender);
}

void Abstract_Wallet::unindex_spend(const std::string& prevout_hash, const std::string& spender) {
    ZELVAR_ASSERT_HELD(lock_);
    auto it = spent_by_.find(prevout_hash);
    if (it == spent_by_.end())
        return;
    it->second.erase(spender);
    if (it->second.empty())
        spent_by_.erase(it);
}

void Abstract_Wallet::put_pruned(const std::string& prevout, const std::string& spender) {
    ZELVAR_ASSERT_HELD(lock_);
    auto [it, fresh] = pruned_txo_.try_emplace(prevout, spender);
    if (!fresh) {
        if (it->second == spender)
            return;
        unmark_pruned_spender(it->second);
        it->second = spender;
    }
    ++pruned_spend_count_[spender];
    pruned_txo_values_.insert(spender);
}

void Abstract_Wallet::add_pruned(const std::string& prevout, const std::string& spender) {
    ZELVAR_ASSERT_HELD(lock_);
    put_pruned(prevout, spender);
    pruned_txo_cleaner_send(prevout);
}

// A spender with several unresolved spends stays marked until the last one is resolved:
// loading keeps a transaction only while something, this set included, references it. The
// count spares a scan of every pruned spend for each one resolved.
void Abstract_Wallet::unmark_pruned_spender(const std::string& spender) {
    ZELVAR_ASSERT_HELD(lock_);
    auto it = pruned_spend_count_.find(spender);
    if (it != pruned_spend_count_.end() && --it->second > 0)
        return;
    if (it != pruned_spend_count_.end())
        pruned_spend_count_.erase(it);
    pruned_txo_values_.erase(spender);
}

// Records what a transaction means to the wallet, or records it afresh when it is held already
// and an address history lists it without entries for that address. Runs under the wallet
// lock and changes memory only; the next save point writes it. The maps it keeps: txi_
// (spender → own address → spent "h:n" and value), txo_ (funder → own address → own outputs),
// spent_by_ (txi_ indexed by funding hash, for removal) and pruned_txo_ (a spend not matched to
// a held own output, "h:n" → spender, the spender marked in pruned_txo_values_).
// An input is ours when its address is, or, for a script not understood, when the funding
// transaction paid one of our addresses. A spend that may be ours but is not matched to an own
// output held is pruned until the funding transaction arrives or the cleaner finds the output
// was not ours. The outputs then resolve the pruned spends that waited for this transaction: a
// spend of an own output moves into the spender's txi_, one of a foreign output is only
// dropped. The cash-account and token companions see the transaction last, once it is held.
void Abstract_Wallet::add_transaction(const std::string& tx_hash, const TransactionPtr& tx) {
    if (!tx)
        return;
    const auto& inputs = tx->inputs(); // parses now, before the transaction is shared
    const auto& outputs = tx->outputs();
    if (inputs.empty()) {
        print_error("add_transaction: WARNING a tx came in from the network with 0 inputs! Bad "
                    "server? Ignoring tx:",
                    tx_hash);
        return;
    }
    const bool is_coinbase = inputs.front().type == TxInType::coinbase;

    Guard g(lock_);
    // Inputs. A re-recorded transaction starts afresh, so its old spends leave the index.
    if (auto old = txi_.find(tx_hash); old != txi_.end()) {
        for (const auto& [addr, entries] : old->second)
            for (const auto& [prevout, value] : entries)
                if (auto p = parse_outpoint_name(prevout))
                    unindex_spend(p->first, tx_hash);
    }
    auto& d = txi_[tx_hash];
    d.clear();
    for (const TxInput& in : inputs) {
        if (in.type == TxInType::coinbase || !in.prevout_hash || !in.prevout_n)
            continue;
        const std::string& prevout_hash = *in.prevout_hash;
        const uint32_t prevout_n = *in.prevout_n;
        const std::string ser = outpoint_name(prevout_hash, prevout_n);
        const Address* addr = nullptr;
        if (in.address)
            addr = std::get_if<Address>(&*in.address);
        if (in.address && !addr)
            continue; // an unknown kind of input: never ours
        auto funding = txo_.find(prevout_hash);
        if (addr) {
            if (!is_mine(*addr))
                continue;
            bool found = false;
            if (funding != txo_.end()) {
                if (auto ai = funding->second.find(*addr); ai != funding->second.end())
                    for (const TxoEntry& e : ai->second)
                        if (e.n == prevout_n) {
                            d[*addr].emplace_back(ser, e.value);
                            index_spend(ser, tx_hash);
                            found = true;
                            break;
                        }
            }
            if (!found)
                add_pruned(ser, tx_hash);
            drop_cache(*addr);
        } else {
            // The input script was not understood: the funding transaction tells the address.
            bool found = false;
            if (funding != txo_.end()) {
                for (const auto& [a, entries] : funding->second) {
                    for (const TxoEntry& e : entries)
                        if (e.n == prevout_n && is_mine(a)) {
                            d[a].emplace_back(ser, e.value);
                            index_spend(ser, tx_hash);
                            drop_cache(a);
                            found = true;
                            break;
                        }
                    if (found)
                        break;
                }
            }
            if (!found)
                add_pruned(ser, tx_hash);
        }
    }
    if (d.empty())
        txi_.erase(tx_hash);

    // Outputs, and the pruned spends of them that can now be resolved.
    auto& o = txo_[tx_hash];
    o.clear();
    int op_return_count = 0;
    std::optional<std::pair<size_t, ScriptOutputPtr>> cashacct_out;
    for (size_t n = 0; n < outputs.size(); ++n) {
        const TxOutput& out = outputs[n];
        const std::string ser = outpoint_name(tx_hash, static_cast<uint32_t>(n));
        const Address* addr = std::get_if<Address>(&out.destination);
        if (const auto* so = std::get_if<ScriptOutputPtr>(&out.destination); so && *so) {
            if ((*so)->is_opreturn())
                ++op_return_count;
            if (cashacct->is_registration_output(**so))
                cashacct_out = std::make_pair(n, *so);
        }
        const bool mine = addr && is_mine(*addr);
        if (mine) {
            o[*addr].push_back({static_cast<uint32_t>(n), out.value, is_coinbase});
            drop_cache(*addr);
        }
        if (auto pit = pruned_txo_.find(ser); pit != pruned_txo_.end()) {
            const std::string spender = pit->second;
            pruned_txo_.erase(pit);
            unmark_pruned_spender(spender);
            pruned_txo_cleaner_send("r_" + ser);
            if (mine) {
                txi_[spender][*addr].emplace_back(ser, out.value);
                index_spend(ser, spender);
            }
        }
    }
    if (o.empty())
        txo_.erase(tx_hash);

    // Companions. A registration counts only as the transaction's sole OP_RETURN output.
    transactions_[tx_hash] = tx;
    if (op_return_count == 1 && cashacct_out)
        cashacct->add_transaction_hook(tx_hash, *tx, cashacct_out->first, *cashacct_out->second);
    slp->add_tx(tx_hash, *tx);
}

// Undoes add_transaction for a transaction no address history lists any more (a
// reorganisation, a replaced unconfirmed transaction, a deleted imported address). Under the
// wallet lock, memory only. Transactions that spent its outputs stay: those spends go back to
// pruned, to be resolved again should it return. The raw transaction is left to the caller;
// loading drops one that nothing references.
void Abstract_Wallet::remove_transaction(const std::string& tx_hash) {
    Guard g(lock_);
    print_error("removing tx from history", tx_hash);

    // Its own pruned spends go; the cleaner unwatches them on its next pass.
    std::vector<std::string> stale;
    for (const auto& [ser, spender] : pruned_txo_)
        if (spender == tx_hash)
            stale.push_back(ser);
    for (const auto& ser : stale)
        pruned_txo_.erase(ser);
    pruned_spend_count_.erase(tx_hash);
    pruned_txo_values_.erase(tx_hash);

    // Spenders of its outputs: those spends become unresolved again.
    if (auto idx = spent_by_.find(tx_hash); idx != spent_by_.end()) {
        const std::set<std::string> spenders = idx->second;
        spent_by_.erase(idx);
        for (const std::string& spender : spenders) {
            auto sit = txi_.find(spender);
            if (sit == txi_.end())
                continue;
            std::vector<Address> emptied;
            for (auto& [addr, entries] : sit->second) {
                std::vector<std::pair<std::string, int64_t>> kept;
                bool moved = false;
                for (const auto& entry : entries) {
                    auto p = parse_outpoint_name(entry.first);
                    if (p && p->first == tx_hash) {
                        add_pruned(entry.first, spender);
                        moved = true;
                    } else {
                        kept.push_back(entry);
                    }
                }
                if (moved) {
                    drop_cache(addr);
                    entries = std::move(kept);
                    if (entries.empty())
                        emptied.push_back(addr);
                }
            }
            for (const Address& a : emptied)
                sit->second.erase(a);
        }
    }

    // Its own spends and outputs, with their index entries and the cached balances.
    if (auto it = txi_.find(tx_hash); it != txi_.end()) {
        for (const auto& [addr, entries] : it->second) {
            drop_cache(addr);
            for (const auto& [prevout, value] : entries)
                if (auto p = parse_outpoint_name(prevout))
                    unindex_spend(p->first, tx_hash);
        }
        txi_.erase(it);
    } else {
        print_error("tx was not in input history", tx_hash);
    }
    if (auto it = txo_.find(tx_hash); it != txo_.end()) {
        for (const auto& [addr, entries] : it->second)
            drop_cache(addr);
        txo_.erase(it);
    } else {
        print_error("tx was not in output history", tx_hash);
    }

    // Companions.
    cashacct->remove_transaction_hook(tx_hash);
    slp->rm_tx(tx_hash);
}

void Abstract_Wallet::receive_history_callback(const Address& address, const TxHistory& hist,
                                               const std::map<std::string, int64_t>& tx_fees) {
    {
        Guard g(lock_);
        const TxHistory old = get_address_history(address);
        for (const auto& pair : old) {
            if (std::find(hist.begin(), hist.end(), pair) != hist.end())
                continue;
            const std::string& tx_hash = pair.first;
            auto rev = tx_addr_hist_.find(tx_hash);
            bool orphaned = rev == tx_addr_hist_.end();
            if (!orphaned) {
                rev->second.erase(address);
                orphaned = rev->second.empty();
            }
            if (orphaned) {
                tx_addr_hist_.erase(tx_hash);
                remove_transaction(tx_hash);
            }
        }
        drop_cache(address);
        history_[address] = hist;
        for (const auto& [tx_hash, height] : hist) {
            add_unverified_tx(tx_hash, height);
            tx_addr_hist_[tx_hash].insert(address);
            auto it = transactions_.find(tx_hash);
            if (it == transactions_.end())
                continue;
            auto ti = txi_.find(tx_hash);
            auto to = txo_.find(tx_hash);
            const bool in_txi = ti != txi_.end() && ti->second.count(address);
            const bool in_txo = to != txo_.end() && to->second.count(address);
            if (!in_txi && !in_txo)
                add_transaction(tx_hash, it->second);
        }
        for (const auto& [k, v] : tx_fees)
            tx_fees_[k] = v;
        fire_network_event("on_history", {});
    }
}

void Abstract_Wallet::receive_tx_callback(const std::string& tx_hash, const TransactionPtr& tx,
                                          int tx_height) {
    Guard g(lock_);
    add_transaction(tx_hash, tx);
    add_unverified_tx(tx_hash, tx_height);
    payment_received_step(tx_hash);
}

void Abstract_Wallet::add_tx_to_history(const std::string& tx_hash) {
    Guard g(lock_);
    std::set<Address> addrs;
    if (auto it = txi_.find(tx_hash); it != txi_.end())
        for (const auto& [a, e] : it->second)
            addrs.insert(a);
    if (auto it = txo_.find(tx_hash); it != txo_.end())
        for (const auto& [a, e] : it->second)
            addrs.insert(a);
    for (const Address& a : addrs) {
        auto& h = history_[a];
        const bool present =
            std::any_of(h.begin(), h.end(), [&](const auto& p) { return p.first == tx_hash; });
        if (!present) {
            h.emplace_back(tx_hash, 0);
            tx_addr_hist_[tx_hash].insert(a);
            drop_cache(a);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// History readers

std::vector<TxHistory> Abstract_Wallet::get_history_values() const {
    Guard g(lock_);
    std::vector<TxHistory> out;
    for (const auto& [a, h] : history_)
        out.push_back(h);
    return out;
}

std::vector<std::pair<Address, TxHistory>> Abstract_Wallet::get_history_items() const {
    Guard g(lock_);
    return {history_.begin(), history_.end()};
}

TxHistory Abstract_Wallet::get_address_history(const Address& address) const {
    Guard g(lock_);
    auto it = history_.find(address);
    return it == history_.end() ? TxHistory{} : it->second;
}

std::vector<bool> Abstract_Wallet::beyond_limit_flags(const std::vector<Address>& addresses,
                                                      bool is_change) {
    std::vector<bool> flags(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i)
        flags[i] = is_beyond_limit(addresses[i], is_change);
    return flags;
}

bool Abstract_Wallet::has_history(const Address& address) const {
    Guard g(lock_);
    auto it = history_.find(address);
    return it != history_.end() && !it->second.empty();
}

namespace {

// The entry of each key in a map keyed by address, or end(), in the keys' order. Many keys are
// matched in one walk of the map in key order: a search from the root for each of 100,000
// addresses spends most of its time waiting for memory.
template <class Map>
std::vector<typename Map::const_iterator> find_each(const Map& map,
                                                    const std::vector<Address>& keys) {
    std::vector<typename Map::const_iterator> found(keys.size(), map.end());
    if (keys.size() * 16 < map.size()) {
        for (size_t i = 0; i < keys.size(); ++i)
            found[i] = map.find(keys[i]);
        return found;
    }
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    auto it = map.begin();
    for (const size_t i : order) {
        while (it != map.end() && it->first < keys[i])
            ++it;
        if (it != map.end() && !(keys[i] < it->first))
            found[i] = it;
    }
    return found;
}

} // namespace

std::vector<bool> Abstract_Wallet::have_history(const std::vector<Address>& addresses) const {
    Guard g(lock_);
    const auto found = find_each(history_, addresses);
    std::vector<bool> out(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i)
        out[i] = found[i] != history_.end() && !found[i]->second.empty();
    return out;
}

bool Abstract_Wallet::is_found() const {
    Guard g(lock_);
    return std::any_of(history_.begin(), history_.end(),
                       [](const auto& p) { return !p.second.empty(); });
}

size_t Abstract_Wallet::get_num_tx(const Address& address) const {
    return get_address_history(address).size();
}

TransactionPtr Abstract_Wallet::get_transaction(const std::string& tx_hash) const {
    Guard g(lock_);
    auto it = transactions_.find(tx_hash);
    return it == transactions_.end() ? nullptr : it->second;
}

std::map<std::string, TransactionPtr> Abstract_Wallet::get_transactions() const {
    Guard g(lock_);
    return transactions_;
}

bool Abstract_Wallet::has_transaction(const std::string& tx_hash) const {
    Guard g(lock_);
    return transactions_.count(tx_hash) != 0;
}

Abstract_Wallet::TxiMap Abstract_Wallet::get_txi() const {
    Guard g(lock_);
    return txi_;
}
Abstract_Wallet::TxoMap Abstract_Wallet::get_txo() const {
    Guard g(lock_);
    return txo_;
}
std::map<std::string, std::string> Abstract_Wallet::get_pruned_txo() const {
    Guard g(lock_);
    return pruned_txo_;
}
std::set<std::string> Abstract_Wallet::get_pruned_txo_values() const {
    Guard g(lock_);
    return pruned_txo_values_;
}
std::map<std::string, std::set<Address>> Abstract_Wallet::get_tx_addr_hist() const {
    Guard g(lock_);
    return tx_addr_hist_;
}
std::map<std::string, int64_t> Abstract_Wallet::get_tx_fees() const {
    Guard g(lock_);
    return tx_fees_;
}
std::map<std::string, std::string>
Abstract_Wallet::get_spends_of(const std::set<std::string>& outpoints) const {
    Guard g(lock_);
    std::map<std::string, std::string> spends;
    for (const std::string& outpoint : outpoints) {
        if (auto pruned = pruned_txo_.find(outpoint); pruned != pruned_txo_.end()) {
            spends.emplace(outpoint, pruned->second);
            continue;
        }
        const auto p = parse_outpoint_name(outpoint);
        if (!p)
            continue;
        const auto spenders = spent_by_.find(p->first);
        if (spenders == spent_by_.end())
            continue;
        for (const std::string& spender : spenders->second) {
            const auto it = txi_.find(spender);
            if (it == txi_.end())
                continue;
            const bool spends_it =
                std::any_of(it->second.begin(), it->second.end(), [&](const auto& a) {
                    return std::any_of(a.second.begin(), a.second.end(),
                                       [&](const auto& entry) { return entry.first == outpoint; });
                });
            if (spends_it) {
                spends.emplace(outpoint, spender);
                break;
            }
        }
    }
    return spends;
}

std::map<std::string, std::set<std::string>> Abstract_Wallet::get_spend_index() const {
    Guard g(lock_);
    return spent_by_;
}
std::map<std::string, std::set<std::string>> Abstract_Wallet::rebuild_spend_index() const {
    Guard g(lock_);
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [spender, by_addr] : txi_)
        for (const auto& [addr, entries] : by_addr)
            for (const auto& [prevout, value] : entries)
                if (auto p = parse_outpoint_name(prevout))
                    out[p->first].insert(spender);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Coins and balances

AddrIO Abstract_Wallet::get_addr_io(const Address& address) const {
    Guard g(lock_);
    return addr_io(address);
}

const AddrIO& Abstract_Wallet::addr_io(const Address& address) const {
    ZELVAR_ASSERT_HELD(lock_);
    const CachedAddrIO& cached = cached_addr_io(address);
    if (!cached.io)
        addr_io_cache_[address].io = build_addr_io(address);
    return *cached.io;
}

AddrIO Abstract_Wallet::build_addr_io(const Address& address) const {
    ZELVAR_ASSERT_HELD(lock_);
    AddrIO io;
    auto hit = history_.find(address);
    if (hit == history_.end())
        return io;
    std::map<std::string_view, int> heights;
    for (const auto& [tx_hash, height] : hit->second)
        heights[tx_hash] = height;
    // Each entry costs look-ups in maps of every wallet transaction, which in a large wallet
    // are cache misses: the answer is kept until the address's entries change.
    std::string key;
    for (const auto& [tx_hash, height] : heights) {
        key.assign(tx_hash);
        if (auto it = txo_.find(key); it != txo_.end())
            if (auto ai = it->second.find(address); ai != it->second.end())
                for (const TxoEntry& e : ai->second)
                    io.received.insert_or_assign(outpoint_name(key, e.n),
                                                 std::make_tuple(height, e.value, e.coinbase));
        if (auto it = txi_.find(key); it != txi_.end())
            if (auto ai = it->second.find(address); ai != it->second.end()) {
                const bool proven = is_proven(key);
                for (const auto& [prevout, value] : ai->second) {
                    io.sent.insert_or_assign(prevout, height);
                    if (proven)
                        io.sent_proven.insert(prevout);
                    else
                        io.sent_proven.erase(prevout);
                }
            }
    }
    return io;
}

namespace {

// The transaction part of a coin's name "h:n".
std::string_view funding_hash(std::string_view txo) { return txo.substr(0, txo.rfind(':')); }

} // namespace

void Abstract_Wallet::CachedAddrIO::summarise(const std::map<std::string, TxMinedInfo>& verified) {
    outputs.clear();
    unspent.clear();
    for (const auto& [txo, r] : io->received) {
        const auto& [height, value, coinbase] = r;
        const bool proven = verified.count(std::string(funding_hash(txo))) != 0;
        Output out{height, value, coinbase, proven, std::nullopt, false};
        if (auto s = io->sent.find(txo); s != io->sent.end()) {
            out.spent_height = s->second;
            out.spend_proven = io->sent_proven.count(txo) != 0;
        } else {
            unspent.push_back({txo, height, value, coinbase, proven});
        }
        outputs.push_back(out);
    }
}

const Abstract_Wallet::CachedAddrIO& Abstract_Wallet::cached_addr_io(const Address& address) const {
    ZELVAR_ASSERT_HELD(lock_);
    if (auto c = addr_io_cache_.find(address); c != addr_io_cache_.end())
        return c->second;
    CachedAddrIO& cached = addr_io_cache_[address];
    cached.io = build_addr_io(address);
    cached.summarise(verified_tx_);
    return cached;
}

namespace {

// A spent coin's name as (funding transaction, output number), when it is one that
// outpoint_name forms: only such a name can be that of a coin received. Not parse_outpoint_name:
// the pass must match exactly the names build_addr_io compares as texts, so a stored name whose
// number has a leading zero spends no coin, and a stored key that is no txid still funds its
// own; and it gives views, so that the pass forms no string.
std::optional<std::pair<std::string_view, uint32_t>> split_outpoint_name(std::string_view name) {
    const size_t colon = name.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string_view digits = name.substr(colon + 1);
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return std::make_pair(name.substr(0, colon), n);
}

// A transaction's name in a form that orders and compares as the text does, without reaching
// its bytes, which in the wallet's maps are scattered over the heap: a name of 64 lower-case
// hex digits, as every txid is, is held as the 256-bit number it spells, whose big-endian words
// order as the digits do. Any other name is compared as text.
struct TxKey {
    std::array<uint64_t, 4> words{};
    std::string_view text;
    bool packed = false;
};

#if defined(__SSE2__)

// The 64-bit number that sixteen lower-case hex digits from `at` spell, or nothing for other
// bytes: all sixteen at once, since every name of the wallet's maps is parsed in a first call.
std::optional<uint64_t> hex_word(const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed comparisons: a byte from 0x80 up is below both ranges.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(v, _mm_set1_epi8('f' + 1)));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xffff)
        return std::nullopt;
    // A letter's low four bits are 1 to 6.
    const __m128i nibbles = _mm_add_epi8(_mm_and_si128(v, _mm_set1_epi8(0x0f)),
                                         _mm_and_si128(letter, _mm_set1_epi8(9)));
    // Each pair of digits, the first the higher, as one byte; the bytes in text order.
    const __m128i pairs =
        _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00ff)), 4),
                     _mm_srli_epi16(nibbles, 8));
    uint64_t x;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&x), _mm_packus_epi16(pairs, pairs));
    if constexpr (std::endian::native == std::endian::little)
        x = __builtin_bswap64(x);
    return x;
}

#else

// Eight bytes of a text from `at`, the first the highest.
uint64_t load_big_endian(const char* at) {
    uint64_t x;
    std::memcpy(&x, at, 8);
    if constexpr (std::endian::native == std::endian::little)
        x = __builtin_bswap64(x);
    return x;
}

// Bytes in [lo, hi] of a word whose bytes are all below 0x80: 0x80 in each such byte's place.
constexpr uint64_t bytes_in(uint64_t x, uint8_t lo, uint8_t hi) {
    constexpr uint64_t ones = 0x0101010101010101;
    return (x + ones * (0x80 - lo)) & ~(x + ones * (0x7f - hi)) & ones * 0x80;
}

// The 32-bit number that eight lower-case hex digits spell, or nothing for other bytes.
std::optional<uint32_t> hex_half(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101;
    if ((x & ones * 0x80) != 0 || (bytes_in(x, '0', '9') | bytes_in(x, 'a', 'f')) != ones * 0x80)
        return std::nullopt;
    // A letter's low four bits are 1 to 6, and it alone has bit 6 set.
    uint64_t v = (x & ones * 0x0f) + 9 * ((x >> 6) & ones);
    v = (v | (v >> 4)) & 0x00ff00ff00ff00ff;
    v = (v | (v >> 8)) & 0x0000ffff0000ffff;
    return static_cast<uint32_t>(v | (v >> 16));
}

// The 64-bit number that sixteen lower-case hex digits from `at` spell, or nothing for other
// bytes.
std::optional<uint64_t> hex_word(const char* at) {
    const auto high = hex_half(load_big_endian(at));
    const auto low = hex_half(load_big_endian(at + 8));
    if (!high || !low)
        return std::nullopt;
    return uint64_t{*high} << 32 | *low;
}

#endif

TxKey tx_key(std::string_view text) {
    TxKey key;
    key.text = text;
    if (text.size() != 64)
        return key;
    for (size_t w = 0; w < 4; ++w) {
        const auto word = hex_word(text.data() + 16 * w);
        if (!word)
            return key;
        key.words[w] = *word;
    }
    key.packed = true;
    return key;
}

// The order of two names: negative, zero or positive.
int compare_tx(const TxKey& a, const TxKey& b) {
    if (a.packed && b.packed) {
        for (size_t w = 0; w < 4; ++w)
            if (a.words[w] != b.words[w])
                return a.words[w] < b.words[w] ? -1 : 1;
        return 0;
    }
    const int c = a.text.compare(b.text);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

} // namespace

// Fills the cache for every address with a history in one ordered pass over `txo` and `txi`,
// which touches memory in sequence instead of looking up each transaction: each map entry's
// addresses are found among the addresses to fill, and the transaction in that address's
// history, sorted once. The coins are matched with their spends by (transaction, output
// number), without forming a name for each, and give what build_addr_io and summarise would.
void Abstract_Wallet::fill_addr_io_cache() const {
    ZELVAR_ASSERT_HELD(lock_);
    // The addresses to fill, by slot: in address order, as the maps' inner maps are.
    std::map<Address, CachedAddrIO> fresh;
    std::vector<std::pair<const Address*, CachedAddrIO*>> slots;
    struct Entry {
        TxKey tx;
        int height;
        uint32_t order; // in the address's history: a later entry for the same transaction wins
    };
    // Each slot's history entries, from its start in `entries` to its end.
    std::vector<Entry> entries;
    std::vector<std::pair<size_t, size_t>> slot_entries;
    size_t count = 0;
    for (const auto& [addr, hist] : history_)
        count += hist.size();
    entries.reserve(count);
    for (const auto& [addr, hist] : history_) {
        if (addr_io_cache_.count(addr))
            continue;
        slots.emplace_back(&addr, &fresh.emplace_hint(fresh.end(), addr, CachedAddrIO())->second);
        const size_t start = entries.size();
        for (size_t i = 0; i < hist.size(); ++i)
            entries.push_back({tx_key(hist[i].first), hist[i].second, static_cast<uint32_t>(i)});
        // One entry per transaction: the first of each run, the latest in the history.
        const auto begin = entries.begin() + static_cast<ptrdiff_t>(start);
        std::sort(begin, entries.end(), [](const Entry& x, const Entry& y) {
            if (int c = compare_tx(x.tx, y.tx))
                return c < 0;
            return x.order > y.order;
        });
        entries.erase(std::unique(begin, entries.end(),
                                  [](const Entry& later, const Entry& earlier) {
                                      return compare_tx(later.tx, earlier.tx) == 0;
                                  }),
                      entries.end());
        slot_entries.emplace_back(start, entries.size());
    }
    if (slots.empty())
        return;
    // Slots by address: open addressing on the first eight bytes of the hash, which for
    // distinct addresses almost never agree; the address itself settles a match.
    constexpr uint32_t no_slot = std::numeric_limits<uint32_t>::max();
    const size_t mask = std::bit_ceil(2 * slots.size()) - 1;
    std::vector<uint32_t> slot_table(mask + 1, no_slot);
    const auto bucket = [mask](const Address& a) {
        uint64_t h;
        std::memcpy(&h, a.hash160().data(), sizeof h);
        return static_cast<size_t>(h ^ static_cast<uint64_t>(a.kind())) & mask;
    };
    for (uint32_t slot = 0; slot < slots.size(); ++slot) {
        size_t i = bucket(*slots[slot].first);
        while (slot_table[i] != no_slot)
            i = (i + 1) & mask;
        slot_table[i] = slot;
    }
    const auto slot_of = [&](const Address& a) {
        for (size_t i = bucket(a); slot_table[i] != no_slot; i = (i + 1) & mask)
            if (*slots[slot_table[i]].first == a)
                return slot_table[i];
        return no_slot;
    };
    // Calls fn(slot, tx hash, key, height, the map's entries for the address) for each history
    // entry the map holds, in the map's order and then the addresses'. A map gives each slot's
    // transactions in the order its entries are sorted: one cursor per slot finds each in turn.
    std::vector<size_t> cursor(slots.size());
    auto walk = [&](const auto& map, auto&& fn) {
        for (size_t slot = 0; slot < slots.size(); ++slot)
            cursor[slot] = slot_entries[slot].first;
        for (const auto& [tx_hash, by_addr] : map) {
            std::optional<TxKey> key; // parsed for the first address to fill
            for (const auto& [addr, items] : by_addr) {
                const uint32_t slot = slot_of(addr);
                if (slot == no_slot)
                    continue;
                if (!key)
                    key = tx_key(tx_hash);
                size_t& at = cursor[slot];
                const size_t end = slot_entries[slot].second;
                while (at < end && compare_tx(entries[at].tx, *key) < 0)
                    ++at;
                if (at < end && compare_tx(entries[at].tx, *key) == 0)
                    fn(slot, tx_hash, *key, entries[at].height, items);
            }
        }
    };
    // Coins received and spent, numbered in the order the maps give them: of two with the same
    // name for one address the later counts, as it would in the AddrIO maps.
    struct Coin {
        TxKey tx;
        uint32_t slot, n, seq;
        int height;
        int64_t value;
        bool coinbase;
        bool proven; // the funding transaction, or for a spend the spending one
    };
    // Whether a transaction is proven, asked in the maps' order: one pass over verified_tx_.
    const auto proven_in_order = [this]() REQUIRES(lock_) {
        return [it = verified_tx_.begin(),
                end = verified_tx_.end()](const std::string& tx_hash) mutable {
            while (it != end && it->first < tx_hash)
                ++it;
            return it != end && it->first == tx_hash;
        };
    };
    std::vector<Coin> received, spent;
    received.reserve(txo_.size());
    spent.reserve(txi_.size());
    walk(txo_, [&, proven = proven_in_order()](uint32_t slot, const std::string& tx_hash,
                                               const TxKey& key, int height,
                                               const auto& outputs) mutable {
        const bool is_proven = proven(tx_hash);
        for (const TxoEntry& e : outputs)
            received.push_back({key, slot, e.n, static_cast<uint32_t>(received.size()), height,
                                e.value, e.coinbase, is_proven});
    });
    walk(txi_, [&, proven = proven_in_order()](uint32_t slot, const std::string& tx_hash,
                                               const TxKey&, int height,
                                               const auto& spends) mutable {
        const bool is_proven = proven(tx_hash);
        for (const auto& [prevout, value] : spends)
            if (auto p = split_outpoint_name(prevout))
                spent.push_back({tx_key(p->first), slot, p->second,
                                 static_cast<uint32_t>(spent.size()), height, 0, false, is_proven});
    });
    // (address, transaction, output number): negative, zero or positive.
    const auto compare_coins = [](const Coin& x, const Coin& y) {
        if (x.slot != y.slot)
            return x.slot < y.slot ? -1 : 1;
        if (int c = compare_tx(x.tx, y.tx))
            return c;
        return x.n == y.n ? 0 : x.n < y.n ? -1 : 1;
    };
    const auto by_coin = [&](const Coin& x, const Coin& y) {
        const int c = compare_coins(x, y);
        return c != 0 ? c < 0 : x.seq > y.seq;
    };
    const auto same_coin = [&](const Coin& x, const Coin& y) { return compare_coins(x, y) == 0; };
    // Grouped by slot in their order, then each slot's few coins sorted: the sorts stay in
    // cache, and the coins received, which come in transaction order, are nearly sorted.
    std::vector<size_t> slot_start(slots.size() + 1);
    std::vector<Coin> grouped;
    for (auto* coins : {&received, &spent}) {
        std::fill(slot_start.begin(), slot_start.end(), 0);
        for (const Coin& c : *coins)
            ++slot_start[c.slot + 1];
        std::partial_sum(slot_start.begin(), slot_start.end(), slot_start.begin());
        std::vector<size_t> next(slot_start.begin(), slot_start.end() - 1);
        grouped.resize(coins->size());
        for (const Coin& c : *coins)
            grouped[next[c.slot]++] = c;
        for (size_t i = 0; i < slots.size(); ++i)
            std::sort(grouped.begin() + static_cast<ptrdiff_t>(slot_start[i]),
                      grouped.begin() + static_cast<ptrdiff_t>(slot_start[i + 1]), by_coin);
        coins->swap(grouped);
        coins->erase(std::unique(coins->begin(), coins->end(), same_coin), coins->end());
    }
    // Both sorted alike: each coin meets its spend, if any, in one pass.
    std::vector<size_t> per_slot(slots.size());
    for (const Coin& r : received)
        ++per_slot[r.slot];
    for (size_t i = 0; i < slots.size(); ++i)
        slots[i].second->outputs.reserve(per_slot[i]);
    auto s = spent.begin();
    for (const Coin& r : received) {
        while (s != spent.end() && compare_coins(*s, r) < 0)
            ++s;
        CachedAddrIO& cached = *slots[r.slot].second;
        CachedAddrIO::Output out{r.height, r.value, r.coinbase, r.proven, std::nullopt, false};
        if (s != spent.end() && same_coin(*s, r)) {
            out.spent_height = s->height;
            out.spend_proven = s->proven;
        } else {
            cached.unspent.push_back(
                {outpoint_name(r.tx.text, r.n), r.height, r.value, r.coinbase, r.proven});
        }
        cached.outputs.push_back(out);
    }
    for (auto& [addr, cached] : fresh)
        std::sort(cached.unspent.begin(), cached.unspent.end(),
                  [](const auto& x, const auto& y) { return x.txo < y.txo; });
    addr_io_cache_.merge(fresh);
}

Coin Abstract_Wallet::make_coin(const Address& address, const std::string& txo, int height,
                                int64_t value, bool coinbase) const {
    ZELVAR_ASSERT_HELD(lock_);
    auto p = parse_outpoint_name(txo);
    Coin c{address,
           value,
           p ? p->first : txo,
           p ? p->second : 0,
           height,
           coinbase,
           frozen_coins_.count(txo) || frozen_coins_tmp_.count(txo),
           std::nullopt};
    c.slp_token = slp->token_info_for_txo(txo);
    return c;
}

std::map<std::string, Coin> Abstract_Wallet::get_addr_utxo(const Address& address) {
    Guard g(lock_);
    std::map<std::string, Coin> out;
    for_each_addr_utxo(address, [&](const std::string& txo, int height, int64_t value,
                                    bool coinbase, bool) REQUIRES(lock_) {
        out.emplace(txo, make_coin(address, txo, height, value, coinbase));
    });
    return out;
}

template <class F> void Abstract_Wallet::for_each_addr_utxo(const Address& address, F&& fn) {
    ZELVAR_ASSERT_HELD(lock_);
    const CachedAddrIO& cached = cached_addr_io(address);
    // Freezes of spent coins are dropped: a spent coin can never be unfrozen by the user.
    if (!frozen_coins_.empty() || !frozen_coins_tmp_.empty())
        for (const auto& [txo, height] : addr_io(address).sent) {
            frozen_coins_.erase(txo);
            frozen_coins_tmp_.erase(txo);
        }
    for (const auto& coin : cached.unspent)
        fn(coin.txo, coin.height, coin.value, coin.coinbase, coin.proven);
}

int64_t Abstract_Wallet::get_addr_received(const Address& address) const {
    Guard g(lock_);
    int64_t total = 0;
    for (const auto& out : cached_addr_io(address).outputs)
        total += out.value;
    return total;
}

Balance Abstract_Wallet::get_addr_balance(const Address& address, bool exclude_frozen_coins) {
    Guard g(lock_);
    if (!exclude_frozen_coins)
        if (auto it = addr_bal_cache_.find(address); it != addr_bal_cache_.end())
            return it->second;
    const int mempool_height = get_local_height() + 1;
    Balance b;
    bool had_coinbase = false;
    // Confirmed means proven against the wallet's own headers: a height the server claims
    // counts for nothing until then. Maturity still counts from the height.
    auto add = [&](int height, int64_t value, bool coinbase, bool proven, bool spent,
                   bool spend_proven) {
        had_coinbase = had_coinbase || coinbase;
        if (coinbase && height + COINBASE_MATURITY > mempool_height)
            b.unmatured += value;
        else if (proven)
            b.confirmed += value;
        else
            b.unconfirmed += value;
        if (spent) {
            if (spend_proven)
                b.confirmed -= value;
            else
                b.unconfirmed -= value;
        }
    };
    if (exclude_frozen_coins && (!frozen_coins_.empty() || !frozen_coins_tmp_.empty())) {
        // Frozen coins are known by name.
        const AddrIO& io = addr_io(address);
        for (const auto& [txo, r] : io.received) {
            if (frozen_coins_.count(txo) || frozen_coins_tmp_.count(txo))
                continue;
            const auto& [height, value, coinbase] = r;
            add(height, value, coinbase, is_proven(std::string(funding_hash(txo))),
                io.sent.count(txo) != 0, io.sent_proven.count(txo) != 0);
        }
    } else {
        for (const auto& out : cached_addr_io(address).outputs)
            add(out.height, out.value, out.coinbase, out.proven, out.spent_height.has_value(),
                out.spend_proven);
    }
    if (!exclude_frozen_coins && !had_coinbase)
        addr_bal_cache_[address] = b;
    return b;
}

std::vector<Balance> Abstract_Wallet::get_addr_balances(const std::vector<Address>& addresses) {
    Guard g(lock_);
    // A balance computed for a miss joins the cache; the other entries found stay valid.
    const auto found = find_each(addr_bal_cache_, addresses);
    std::vector<Balance> out(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i)
        out[i] =
            found[i] != addr_bal_cache_.end() ? found[i]->second : get_addr_balance(addresses[i]);
    return out;
}

Balance Abstract_Wallet::get_balance(const std::optional<std::vector<Address>>& domain,
                                     bool exclude_frozen_coins, bool exclude_frozen_addresses) {
    Guard g(lock_);
    const bool whole = !domain && !exclude_frozen_coins && !exclude_frozen_addresses;
    if (whole && total_bal_cache_)
        return *total_bal_cache_;
    if (!domain)
        fill_addr_io_cache();
    const std::vector<Address> addrs = domain ? *domain : get_addresses();
    Balance total;
    bool cacheable = whole;
    for (const Address& a : addrs) {
        if (exclude_frozen_addresses && frozen_addresses_.count(a))
            continue;
        total += get_addr_balance(a, exclude_frozen_coins);
        // Coinbase balances depend on the local height, so they are never cached.
        cacheable = cacheable && addr_bal_cache_.count(a);
    }
    if (cacheable)
        total_bal_cache_ = total;
    return total;
}

Balance Abstract_Wallet::get_frozen_balance() {
    Guard g(lock_);
    if (frozen_coins_.empty() && frozen_coins_tmp_.empty())
        return get_balance(
            std::vector<Address>(frozen_addresses_.begin(), frozen_addresses_.end()));
    const Balance all = get_balance();
    const Balance spendable = get_balance(std::nullopt, true, true);
    return {all.confirmed - spendable.confirmed, all.unconfirmed - spendable.unconfirmed,
            all.unmatured - spendable.unmatured};
}

std::vector<Coin> Abstract_Wallet::get_utxos(const UtxoOptions& options) {
    Guard g(lock_);
    const std::vector<Address> domain = options.domain ? *options.domain : get_addresses();
    if (!options.domain)
        fill_addr_io_cache();
    const int mempool_height = get_local_height() + 1;
    std::vector<Coin> coins;
    for (const Address& addr : domain) {
        if (options.exclude_frozen && frozen_addresses_.count(addr))
            continue;
        // Coins in key order, as get_addr_utxo gives them; filters run before a Coin is built.
        for_each_addr_utxo(addr, [&](const std::string& txo, int height, int64_t value,
                                     bool coinbase, bool proven) REQUIRES(lock_) {
            if (options.confirmed_only && !proven)
                return;
            if (options.mature && coinbase && mempool_height - height < COINBASE_MATURITY)
                return;
            Coin coin = make_coin(addr, txo, height, value, coinbase);
            if (options.exclude_slp && coin.slp_token)
                return;
            if (options.exclude_frozen && coin.is_frozen_coin)
                return;
            coins.push_back(std::move(coin));
            if (options.addrs_out)
                options.addrs_out->insert(addr);
        });
    }
    return coins;
}

// ---------------------------------------------------------------------------------------------
// Addresses

std::vector<Address> Abstract_Wallet::get_addresses() const {
    Guard g(lock_);
    std::vector<Address> out = get_receiving_addresses();
    const std::vector<Address> change = get_change_addresses();
    out.insert(out.end(), change.begin(), change.end());
    return out;
}

AddressIndex Abstract_Wallet::get_address_index(const Address& address) const {
    Guard g(lock_);
    const auto recv = get_receiving_addresses();
    if (auto it = std::find(recv.begin(), recv.end(), address); it != recv.end())
        return std::make_pair(false, static_cast<int>(it - recv.begin()));
    const auto change = get_change_addresses();
    if (auto it = std::find(change.begin(), change.end(), address); it != change.end())
        return std::make_pair(true, static_cast<int>(it - change.begin()));
    throw Error(fmt::format("Address {} not found", address.to_ui_string()));
}

void Abstract_Wallet::refresh_address_sets() const {
    // Asked for every input and output a transaction brings: the lists are copied only when
    // their lengths show a change.
    if (receiving_address_count() != receiving_set_.size()) {
        const auto recv = get_receiving_addresses();
        receiving_set_ = std::set<Address>(recv.begin(), recv.end());
    }
    if (change_address_count() != change_set_.size()) {
        const auto change = get_change_addresses();
        change_set_ = std::set<Address>(change.begin(), change.end());
    }
}

bool Abstract_Wallet::is_mine(const Address& address) const {
    Guard g(lock_);
    refresh_address_sets();
    return receiving_set_.count(address) || change_set_.count(address);
}

bool Abstract_Wallet::is_change(const Address& address) const {
    Guard g(lock_);
    refresh_address_sets();
    return change_set_.count(address) != 0;
}

void Abstract_Wallet::invalidate_address_set_cache() {
    Guard g(lock_);
    receiving_set_.clear();
    total_bal_cache_.reset();
    change_set_.clear();
}

void Abstract_Wallet::add_address(const Address& address, bool for_change) {
    Guard g(lock_);
    drop_cache(address);
    receiving_set_.clear();
    change_set_.clear();
    history_.try_emplace(address);
    if (synchronizer_)
        synchronizer_->add(address, for_change);
    else if (jobs_starting_)
        addresses_awaiting_synchronizer_.emplace_back(address, for_change);
    cashacct->on_address_addition(address);
}

bool Abstract_Wallet::address_is_old(const Address& address, int age_limit) const {
    Guard g(lock_);
    auto it = history_.find(address);
    if (it == history_.end() || it->second.empty())
        return false;
    const int local_height = get_local_height();
    int age = -1;
    for (const auto& [tx_hash, height] : it->second) {
        const int tx_age = height == 0 ? 0 : local_height - height + 1;
        age = std::max(age, tx_age);
    }
    return age > age_limit;
}

std::vector<Address> Abstract_Wallet::get_unused_addresses(bool for_change, bool frozen_ok) {
    Guard g(lock_);
    std::vector<Address> domain = get_receiving_addresses();
    if (for_change) {
        auto change = get_change_addresses();
        if (!change.empty())
            domain = std::move(change);
    }
    std::vector<Address> out;
    for (const Address& a : domain) {
        if (has_history(a) || receive_requests_.count(a))
            continue;
        if (!frozen_ok && frozen_addresses_.count(a))
            continue;
        out.push_back(a);
    }
    return out;
}

std::optional<Address> Abstract_Wallet::get_unused_address(bool for_change, bool frozen_ok) {
    auto all = get_unused_addresses(for_change, frozen_ok);
    if (all.empty())
        return std::nullopt;
    return all.front();
}

std::optional<Address> Abstract_Wallet::get_receiving_address(bool frozen_ok) {
    Guard g(lock_);
    if (auto a = get_unused_address(false, frozen_ok))
        return a;
    for (const Address& a : get_receiving_addresses())
        if (frozen_ok || !frozen_addresses_.count(a))
            return a;
    return std::nullopt;
}

bool Abstract_Wallet::is_used(const Address& address) {
    Guard g(lock_);
    return has_history(address) && is_empty(address);
}

bool Abstract_Wallet::is_empty(const Address& address) {
    return get_addr_balance(address) == Balance{};
}

int Abstract_Wallet::limit_change_addr_subs() const {
    const json v = storage_->get("limit_change_addr_subs", DEFAULT_CHANGE_ADDR_SUBS_LIMIT);
    if (!v.is_number_integer())
        return DEFAULT_CHANGE_ADDR_SUBS_LIMIT;
    const int64_t n = v.get<int64_t>();
    if (n < 0)
        return DEFAULT_CHANGE_ADDR_SUBS_LIMIT;
    return static_cast<int>(std::min<int64_t>(n, std::numeric_limits<int>::max()));
}

void Abstract_Wallet::set_limit_change_addr_subs(std::optional<int> value) {
    const int before = limit_change_addr_subs();
    storage_->put("limit_change_addr_subs", std::max(value.value_or(0), 0));
    if (limit_change_addr_subs() == before)
        return;
    // Addresses retired under the old limit would stay unsubscribed until the wallet reopens.
    std::shared_ptr<WalletSynchronizer> synchronizer;
    {
        Guard g(lock_);
        synchronizer = synchronizer_;
    }
    if (synchronizer)
        synchronizer->clear_retired_change_addrs();
}

bool Abstract_Wallet::is_retired_change_addr(const Address& address) const {
    Guard g(lock_);
    if (!network_ || !synchronizer_)
        return false;
    return synchronizer_->is_retired_change_scripthash(address.to_scripthash_hex());
}

std::map<Address, json> Abstract_Wallet::get_receive_requests() const {
    Guard g(lock_);
    return receive_requests_;
}

void Abstract_Wallet::set_receive_request(const Address& address, json record) {
    Guard g(lock_);
    if (record.is_null())
        receive_requests_.erase(address);
    else
        receive_requests_[address] = std::move(record);
}

// ---------------------------------------------------------------------------------------------
// Frozen state

bool Abstract_Wallet::is_frozen(const Address& address) const {
    Guard g(lock_);
    return frozen_addresses_.count(address) != 0;
}

bool Abstract_Wallet::is_frozen_coin(const std::string& txo) const {
    Guard g(lock_);
    return frozen_coins_.count(txo) || frozen_coins_tmp_.count(txo);
}

bool Abstract_Wallet::is_frozen_coin(Coin& coin) const {
    const std::string name = coin.name();
    const bool frozen = is_frozen_coin(name);
    if (coin.is_frozen_coin != frozen) {
        print_error("*** WARNING: utxo has stale is_frozen_coin flag", name);
        coin.is_frozen_coin = frozen;
    }
    return frozen;
}

std::set<std::string> Abstract_Wallet::is_frozen_coin(const std::set<std::string>& txos) const {
    Guard g(lock_);
    std::set<std::string> out;
    for (const auto& t : txos)
        if (frozen_coins_.count(t) || frozen_coins_tmp_.count(t))
            out.insert(t);
    return out;
}

bool Abstract_Wallet::set_frozen_state(const std::vector<Address>& addresses, bool freeze) {
    Guard g(lock_);
    for (const Address& a : addresses)
        if (!is_mine(a))
            return false;
    for (const Address& a : addresses) {
        if (freeze)
            frozen_addresses_.insert(a);
        else
            frozen_addresses_.erase(a);
    }
    storage_->put("frozen_addresses",
                  address_list_json({frozen_addresses_.begin(), frozen_addresses_.end()}));
    return true;
}

namespace {
void apply_coin_freeze(std::set<std::string>& persistent, std::set<std::string>& tmp,
                       const std::string& txo, bool freeze, bool temporary) {
    if (freeze) {
        (temporary ? tmp : persistent).insert(txo);
    } else {
        persistent.erase(txo);
        tmp.erase(txo);
    }
}
} // namespace

int Abstract_Wallet::set_frozen_coin_state(const std::vector<std::string>& txos, bool freeze,
                                           bool temporary) {
    Guard g(lock_);
    const size_t before = frozen_coins_.size();
    int applied = 0;
    for (const auto& t : txos) {
        apply_coin_freeze(frozen_coins_, frozen_coins_tmp_, t, freeze, temporary);
        ++applied;
    }
    if (frozen_coins_.size() != before)
        storage_->put("frozen_coins",
                      json(std::vector<std::string>(frozen_coins_.begin(), frozen_coins_.end())));
    return applied;
}

int Abstract_Wallet::set_frozen_coin_state(std::vector<Coin>& coins, bool freeze, bool temporary) {
    Guard g(lock_);
    const size_t before = frozen_coins_.size();
    int applied = 0;
    for (Coin& c : coins) {
        apply_coin_freeze(frozen_coins_, frozen_coins_tmp_, c.name(), freeze, temporary);
        c.is_frozen_coin = freeze;
        ++applied;
    }
    if (frozen_coins_.size() != before)
        storage_->put("frozen_coins",
                      json(std::vector<std::string>(frozen_coins_.begin(), frozen_coins_.end())));
    return applied;
}

std::set<Address> Abstract_Wallet::get_frozen_addresses() const {
    Guard g(lock_);
    return frozen_addresses_;
}
std::set<std::string> Abstract_Wallet::get_frozen_coins() const {
    Guard g(lock_);
    return frozen_coins_;
}
std::set<std::string> Abstract_Wallet::get_frozen_coins_tmp() const {
    Guard g(lock_);
    return frozen_coins_tmp_;
}

// ---------------------------------------------------------------------------------------------
// Labels

bool Abstract_Wallet::set_label(const std::string& key, const std::optional<std::string>& text,
                                bool save) {
    Guard g(lock_);
    bool changed = false;
    std::optional<std::string> stored;
    if (text && !text->empty()) {
        std::string clean = *text;
        std::replace(clean.begin(), clean.end(), '\n', ' ');
        std::replace(clean.begin(), clean.end(), '\r', ' ');
        auto it = labels_.find(key);
        if (it == labels_.end() || it->second != clean) {
            labels_[key] = clean;
            changed = true;
        }
        stored = clean;
    } else if (labels_.erase(key)) {
        changed = true;
    }
    if (changed) {
        if (save)
            save_labels();
        defer_event(
            [key, stored](Abstract_Wallet& w) { run_hook(hooks::set_label, w, key, stored); });
    }
    return changed;
}

bool Abstract_Wallet::set_label(const Address& key, const std::optional<std::string>& text,
                                bool save) {
    return set_label(key.to_storage_string(), text, save);
}

void Abstract_Wallet::save_labels() {
    Guard g(lock_);
    json j = json::object();
    for (const auto& [k, v] : labels_)
        j[k] = v;
    storage_->put("labels", j);
}

std::optional<std::string> Abstract_Wallet::get_label_text(const std::string& key) const {
    Guard g(lock_);
    auto it = labels_.find(key);
    if (it == labels_.end())
        return std::nullopt;
    return it->second;
}

std::map<std::string, std::string> Abstract_Wallet::get_labels() const {
    Guard g(lock_);
    return labels_;
}

// Read from the file each time, so that a setting changed by the interface applies to the next
// spend; the values loaded with the wallet stand in for anything that is not a boolean.
bool Abstract_Wallet::use_change() const {
    bool loaded;
    {
        Guard g(lock_);
        loaded = use_change_;
    }
    const json v = storage_->get("use_change", loaded);
    return v.is_boolean() ? v.get<bool>() : loaded;
}
bool Abstract_Wallet::multiple_change() const {
    bool loaded;
    {
        Guard g(lock_);
        loaded = multiple_change_;
    }
    const json v = storage_->get("multiple_change", loaded);
    return v.is_boolean() ? v.get<bool>() : loaded;
}

// ---------------------------------------------------------------------------------------------
// Save points

namespace {

// The history maps as a save takes them, for turning into the file's JSON after the wallet
// lock is released: building and packing that text is the longest part of a save.
struct HistoryMaps {
    std::map<std::string, TransactionPtr> transactions;
    Abstract_Wallet::TxiMap txi;
    Abstract_Wallet::TxoMap txo;
    std::map<std::string, int64_t> tx_fees;
    std::map<std::string, std::string> pruned_txo;
    std::map<Address, TxHistory> history;
};

// The history maps as the file holds them, stored together: a write never pairs one taken now
// with another taken before.
void put_history(WalletStorage& storage, uint64_t sequence,
                 const std::map<std::string, TransactionPtr>& transactions,
                 const Abstract_Wallet::TxiMap& txi_map, const Abstract_Wallet::TxoMap& txo_map,
                 const std::map<std::string, int64_t>& tx_fees,
                 const std::map<std::string, std::string>& pruned_txo,
                 const std::map<Address, TxHistory>& history) {
    // Each map is turned into its text as soon as it is built, so that only one exists twice
    // at a time.
    WalletStorage::PutBatch batch;
    {
        json txs = json::object();
        for (const auto& [h, tx] : transactions)
            txs[h] = tx->str();
        batch.add("transactions", std::move(txs));
    }
    json txi = json::object();
    for (const auto& [h, by_addr] : txi_map) {
        json m = json::object();
        for (const auto& [a, entries] : by_addr) {
            if (entries.empty())
                continue;
            json l = json::array();
            for (const auto& [prevout, value] : entries)
                l.push_back(json::array({prevout, value}));
            m[a.to_storage_string()] = l;
        }
        if (!m.empty())
            txi[h] = m;
    }
    batch.add("txi", std::move(txi));
    json txo = json::object();
    for (const auto& [h, by_addr] : txo_map) {
        json m = json::object();
        for (const auto& [a, entries] : by_addr) {
            if (entries.empty())
                continue;
            json l = json::array();
            for (const TxoEntry& e : entries)
                l.push_back(json::array({e.n, e.value, e.coinbase}));
            m[a.to_storage_string()] = l;
        }
        if (!m.empty())
            txo[h] = m;
    }
    batch.add("txo", std::move(txo));
    json fees = json::object();
    for (const auto& [h, f] : tx_fees)
        fees[h] = f;
    json pruned = json::object();
    for (const auto& [k, v] : pruned_txo)
        pruned[k] = v;
    json hist = json::object();
    for (const auto& [a, h] : history) {
        json l = json::array();
        for (const auto& [tx_hash, height] : h)
            l.push_back(json::array({tx_hash, height}));
        hist[a.to_storage_string()] = l;
    }
    batch.add("tx_fees", std::move(fees));
    batch.add("pruned_txo", std::move(pruned));
    batch.add("addr_history", std::move(hist));
    storage.put(std::move(batch), sequence);
}

} // namespace

void Abstract_Wallet::save_transactions(bool write) {
    Guard g(lock_);
    put_history(*storage_, storage_->reserve_put_sequence(), transactions_, txi_, txo_, tx_fees_,
                pruned_txo_, history_);
    save_small_history_parts();
    if (write)
        storage_->write();
}

std::function<void()> Abstract_Wallet::save_transactions_after_release() {
    Guard g(lock_);
    // The sequence is taken with the copy, so that a save made meanwhile under the lock, which
    // holds newer maps, is not replaced by this one.
    auto maps = std::make_shared<const HistoryMaps>(
        HistoryMaps{transactions_, txi_, txo_, tx_fees_, pruned_txo_, history_});
    save_small_history_parts();
    return [storage = storage_, sequence = storage_->reserve_put_sequence(), maps] {
        put_history(*storage, sequence, maps->transactions, maps->txi, maps->txo, maps->tx_fees,
                    maps->pruned_txo, maps->history);
    };
}

void Abstract_Wallet::save_small_history_parts() {
    slp->save();
    // Reservations ride along with every save point, so that none is lost on exit.
    save_change_reservations();
}

void Abstract_Wallet::clear_history() {
    Guard g(lock_);
    txi_.clear();
    txo_.clear();
    tx_fees_.clear();
    pruned_txo_.clear();
    pruned_txo_values_.clear();
    pruned_spend_count_.clear();
    spent_by_.clear();
    slp->clear();
    save_transactions(false);
    drop_all_caches();
    history_.clear();
    tx_addr_hist_.clear();
    cashacct->on_clear_history();
}

} // namespace zelvar
