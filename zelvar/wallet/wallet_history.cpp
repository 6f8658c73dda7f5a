#include "zelvar/wallet/wallet_history.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "zelvar/chain/formatting.h"
#include "zelvar/chain/outpoint.h"
#include "zelvar/wallet/fetch_wallet_view.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar {

namespace history {

nlohmann::ordered_json export_history_item::to_json() const {
    nlohmann::ordered_json j;
    j["txid"] = txid;
    j["height"] = height;
    j["confirmations"] = confirmations;
    j["timestamp"] = timestamp;
    j["value"] = value;
    j["fee"] = fee;
    j["balance"] = balance;
    j["date"] = date;
    j["label"] = label;
    if (input_addresses)
        j["input_addresses"] = *input_addresses;
    if (output_addresses)
        j["output_addresses"] = *output_addresses;
    if (fiat_value)
        j["fiat_value"] = *fiat_value;
    if (fiat_balance)
        j["fiat_balance"] = *fiat_balance;
    if (fiat_fee)
        j["fiat_fee"] = *fiat_fee;
    return j;
}

} // namespace history

namespace {

using Guard = WalletGuard;
using history::StatusEnum;

const Address* own_candidate(const TxInput& in) {
    if (!in.address)
        return nullptr;
    return std::get_if<Address>(&*in.address);
}

// Well-formed UTF-8 stays as it is; every byte of an ill-formed sequence becomes "?", so a
// label read from an old file can always be written as JSON.
std::string repair_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        }
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        if (ok) {
            static constexpr uint32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= min_for_len[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out.push_back('?');
            ++i;
        }
    }
    return out;
}

// "{conf} confirmation(s)" through the catalogue's plural rules; a translation whose
// placeholder does not fit falls back to the English text.
std::string confirmations_text(int conf) {
    constexpr const char* singular = "{conf} confirmation";
    constexpr const char* plural = "{conf} confirmations";
    const auto n = static_cast<unsigned long>(std::max(conf, 0));
    try {
        return fmt::format(fmt::runtime(ngettext(singular, plural, n)), fmt::arg("conf", conf));
    } catch (const fmt::format_error&) {
        return fmt::format(fmt::runtime(n == 1 ? singular : plural), fmt::arg("conf", conf));
    }
}

// One-shot signal from the fetch thread's done callback to the exporting thread.
struct FetchDoneSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void set() {
        {
            std::lock_guard g(mutex);
            done = true;
        }
        cv.notify_all();
    }
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock g(mutex);
        return cv.wait_until(g, deadline, [this] { return done; });
    }
};

// The wallet as the input fetch sees it. Weak: a fetch left running after the export gave up
// must not keep the wallet alive or reach a destroyed one.
class FetchWalletView : public TxFetchWallet {
  public:
    explicit FetchWalletView(std::weak_ptr<Abstract_Wallet> wallet) : wallet_(std::move(wallet)) {}

    std::optional<std::string> get_raw_tx(const std::string& txid) override {
        auto w = wallet_.lock();
        if (!w)
            return std::nullopt;
        TransactionPtr tx = w->get_transaction(txid);
        if (!tx)
            return std::nullopt;
        if (auto raw = tx->raw())
            return raw;
        return tx->str();
    }
    int get_local_height() override {
        auto w = wallet_.lock();
        return w ? w->get_local_height() : 0;
    }
    std::shared_ptr<TxFetchNetwork> network() override {
        auto w = wallet_.lock();
        return w ? std::dynamic_pointer_cast<TxFetchNetwork>(w->network()) : nullptr;
    }

  private:
    std::weak_ptr<Abstract_Wallet> wallet_;
};

std::optional<int64_t> fee_from_inputs(const Transaction& tx) {
    try {
        return tx.get_fee();
    } catch (const InputValueMissing&) {
        return std::nullopt;
    }
}

int64_t now_seconds() {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
}

} // namespace

std::shared_ptr<TxFetchWallet> make_fetch_wallet_view(std::weak_ptr<Abstract_Wallet> wallet) {
    return std::make_shared<FetchWalletView>(std::move(wallet));
}

// ---------------------------------------------------------------------------------------------
// Deltas and information

std::optional<int64_t> Abstract_Wallet::get_tx_delta(const std::string& tx_hash,
                                                     const Address& address) const {
    Guard g(lock_);
    if (pruned_txo_values_.count(tx_hash))
        return std::nullopt;
    int64_t delta = 0;
    if (auto t = txo_.find(tx_hash); t != txo_.end())
        if (auto a = t->second.find(address); a != t->second.end())
            for (const TxoEntry& e : a->second)
                delta = add_amounts(delta, e.value);
    if (auto t = txi_.find(tx_hash); t != txi_.end())
        if (auto a = t->second.find(address); a != t->second.end())
            for (const auto& [prevout, value] : a->second)
                delta = add_amounts(delta, -value);
    return delta;
}

history::WalletDelta2 Abstract_Wallet::wallet_delta(const Transaction& tx, bool list_spends) const {
    const auto& inputs = tx.inputs();
    const auto& outputs = tx.outputs();
    Guard g(lock_);
    history::WalletDelta2 d;
    bool is_pruned = false, is_partial = false;
    int64_t v_in = 0, v_out = 0, v_out_mine = 0;
    for (const TxInput& in : inputs) {
        const Address* addr = own_candidate(in);
        if (!addr || !is_mine(*addr)) {
            is_partial = true;
            continue;
        }
        d.is_mine = true;
        d.is_relevant = true;
        std::optional<int64_t> value;
        if (in.prevout_hash && in.prevout_n)
            if (auto t = txo_.find(*in.prevout_hash); t != txo_.end())
                if (auto a = t->second.find(*addr); a != t->second.end())
                    for (const TxoEntry& e : a->second)
                        if (e.n == *in.prevout_n) {
                            value = e.value;
                            break;
                        }
        if (!value) {
            is_pruned = true;
            continue;
        }
        v_in = add_amounts(v_in, *value);
        if (list_spends)
            d.spends_coins_mine.push_back(outpoint_name(*in.prevout_hash, *in.prevout_n));
    }
    if (!d.is_mine)
        is_partial = false;
    for (const TxOutput& out : outputs) {
        v_out = add_amounts(v_out, out.value);
        const Address* addr = std::get_if<Address>(&out.destination);
        if (addr && is_mine(*addr)) {
            v_out_mine = add_amounts(v_out_mine, out.value);
            d.is_relevant = true;
        }
    }
    if (is_pruned) {
        d.v = d.is_mine ? v_out_mine - v_out : v_out_mine;
    } else {
        d.v = v_out_mine - v_in;
        if (d.is_mine && !is_partial)
            d.fee = v_in - v_out;
    }
    return d;
}

history::WalletDelta Abstract_Wallet::get_wallet_delta(const Transaction& tx) const {
    const history::WalletDelta2 d = wallet_delta(tx, false);
    return {d.is_relevant, d.is_mine, d.v, d.fee};
}

history::TxInfo2 Abstract_Wallet::tx_info(const Transaction& tx,
                                          const history::WalletDelta2& delta) const {
    history::TxInfo2 info;
    info.fee = delta.fee;
    if (tx.is_complete()) {
        info.tx_hash = tx.txid();
        Guard g(lock_);
        if (info.tx_hash && transactions_.count(*info.tx_hash)) {
            info.label = get_label(*info.tx_hash);
            const TxHeight h = get_tx_height(*info.tx_hash);
            info.height = h.height;
            info.conf = h.conf;
            info.timestamp = h.timestamp;
            if (h.height > 0) {
                if (h.conf > 0) {
                    info.status = confirmations_text(h.conf);
                    info.status_enum = StatusEnum::Confirmed;
                } else {
                    info.status = _("Not verified");
                    info.status_enum = StatusEnum::NotVerified;
                }
            } else {
                info.status = _("Unconfirmed");
                info.status_enum = StatusEnum::Unconfirmed;
                if (!info.fee)
                    if (auto f = tx_fees_.find(*info.tx_hash); f != tx_fees_.end())
                        info.fee = f->second;
                // exp_n stays absent: the configuration never holds dynamic fee estimates.
            }
        } else {
            info.status = _("Signed");
            info.status_enum = StatusEnum::Signed;
            info.can_broadcast = network_ != nullptr;
        }
    } else {
        const auto [s, r] = tx.signature_count();
        if (s == 0) {
            info.status = _("Unsigned");
            info.status_enum = StatusEnum::Unsigned;
        } else {
            info.status = _("Partially signed") + fmt::format(" ({}/{})", s, r);
            info.status_enum = StatusEnum::PartiallySigned;
        }
    }
    if (delta.is_relevant)
        info.amount = delta.is_mine && info.fee ? delta.v + *info.fee : delta.v;
    return info;
}

history::TxInfo Abstract_Wallet::get_tx_info(const Transaction& tx) const {
    Guard g(lock_);
    const history::TxInfo2 i = tx_info(tx, wallet_delta(tx, false));
    return {i.tx_hash, i.status, i.label, i.can_broadcast, i.amount,
            i.fee,     i.height, i.conf,  i.timestamp,     i.exp_n};
}

std::pair<history::WalletDelta2, history::TxInfo2>
Abstract_Wallet::get_tx_extended_info(const Transaction& tx) const {
    Guard g(lock_);
    history::WalletDelta2 d = wallet_delta(tx, true);
    history::TxInfo2 i = tx_info(tx, d);
    return {std::move(d), std::move(i)};
}

// ---------------------------------------------------------------------------------------------
// History

namespace {

// The rows of a history, each a transaction met in the domain's histories, with what the
// wallet's maps hold of it.
struct HistoryRowRefs {
    std::string_view tx_hash; // into the wallet's history, which the lock keeps in place
    const Abstract_Wallet::TxoMap::mapped_type* outputs = nullptr;
    const Abstract_Wallet::TxiMap::mapped_type* spends = nullptr;
    bool pruned = false;
    const TxMinedInfo* verified = nullptr;
    const int* unverified = nullptr;
    std::optional<int64_t> amount;
    bool met = false; // the amount holds the first pair's delta
};

const std::string& key_of(const std::string& key) { return key; }
template <class K, class V> const std::string& key_of(const std::pair<const K, V>& entry) {
    return entry.first;
}

// Calls fn(row, entry) for each row whose transaction the ordered map (or set) holds: a few
// rows look their entries up, many rows go through the map once and find each entry's row by
// hash, so that neither costs a tree search per row of a large history.
template <class Map, class Fn>
void join_rows(const Map& map, std::vector<HistoryRowRefs>& rows,
               const std::unordered_map<std::string_view, uint32_t>& row_of, Fn&& fn) {
    if (rows.size() * 16 < map.size()) {
        std::string key;
        for (HistoryRowRefs& row : rows) {
            key.assign(row.tx_hash);
            if (auto it = map.find(key); it != map.end())
                fn(row, *it);
        }
        return;
    }
    for (const auto& entry : map)
        if (auto r = row_of.find(key_of(entry)); r != row_of.end())
            fn(rows[r->second], entry);
}

} // namespace

std::vector<history::TxHistory>
Abstract_Wallet::get_history(const std::optional<std::vector<Address>>& domain_arg, bool reverse) {
    Guard g(lock_);
    std::vector<const Address*> domain;
    const std::vector<Address> all = domain_arg ? std::vector<Address>() : get_addresses();
    {
        std::set<Address> seen;
        for (const Address& a : domain_arg ? *domain_arg : all)
            if (seen.insert(a).second)
                domain.push_back(&a);
    }
    // Rows in the order first met (domain order, then history order), each (row, address)
    // pair as met.
    std::vector<HistoryRowRefs> rows;
    std::vector<std::pair<uint32_t, const Address*>> pairs;
    std::unordered_map<std::string_view, uint32_t> row_of;
    {
        size_t count = 0;
        std::vector<const TxHistory*> histories(domain.size(), nullptr);
        for (size_t i = 0; i < domain.size(); ++i)
            if (auto h = history_.find(*domain[i]); h != history_.end()) {
                histories[i] = &h->second;
                count += h->second.size();
            }
        pairs.reserve(count);
        row_of.reserve(count);
        for (size_t i = 0; i < domain.size(); ++i) {
            if (!histories[i])
                continue;
            for (const auto& [tx_hash, height] : *histories[i]) {
                auto [it, fresh] = row_of.try_emplace(tx_hash, static_cast<uint32_t>(rows.size()));
                if (fresh)
                    rows.emplace_back().tx_hash = tx_hash;
                pairs.emplace_back(it->second, domain[i]);
            }
        }
    }
    join_rows(txo_, rows, row_of, [](HistoryRowRefs& r, const auto& e) { r.outputs = &e.second; });
    join_rows(txi_, rows, row_of, [](HistoryRowRefs& r, const auto& e) { r.spends = &e.second; });
    join_rows(pruned_txo_values_, rows, row_of,
              [](HistoryRowRefs& r, const auto&) { r.pruned = true; });
    join_rows(verified_tx_, rows, row_of,
              [](HistoryRowRefs& r, const auto& e) { r.verified = &e.second; });
    join_rows(unverified_tx_, rows, row_of,
              [](HistoryRowRefs& r, const auto& e) { r.unverified = &e.second; });

    // Amounts: each pair's delta (own outputs less own coins spent), summed per row; the amount
    // of a pruned spender is unknown.
    for (const auto& [r, addr] : pairs) {
        HistoryRowRefs& row = rows[r];
        std::optional<int64_t> delta;
        if (!row.pruned) {
            int64_t d = 0;
            if (row.outputs)
                if (auto a = row.outputs->find(*addr); a != row.outputs->end())
                    for (const TxoEntry& e : a->second)
                        d = add_amounts(d, e.value);
            if (row.spends)
                if (auto a = row.spends->find(*addr); a != row.spends->end())
                    for (const auto& [prevout, value] : a->second)
                        d = add_amounts(d, -value);
            delta = d;
        }
        if (!row.met) {
            row.met = true;
            row.amount = delta;
        } else if (row.amount) {
            row.amount = delta ? std::optional(add_amounts(*row.amount, *delta)) : std::nullopt;
        }
    }

    // Heights and order: as get_tx_height and get_txpos give them, newest first; ties keep the
    // order of first meeting.
    const int local_height = get_local_height();
    std::vector<history::TxHistory> out(rows.size());
    std::vector<std::pair<std::pair<int64_t, int64_t>, uint32_t>> keyed(rows.size());
    for (uint32_t i = 0; i < rows.size(); ++i) {
        const HistoryRowRefs& row = rows[i];
        const TxHeight h = tx_height_of(row.verified, row.unverified, local_height);
        out[i].height = h.height;
        out[i].conf = h.conf;
        out[i].timestamp = h.timestamp;
        keyed[i] = {txpos_of(row.verified, row.unverified), i};
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });

    // Balances: walk back from the current one; past an unknown amount none is known. The
    // whole wallet's balance is kept between calls.
    Balance b;
    if (domain_arg) {
        std::vector<Address> addrs;
        addrs.reserve(domain.size());
        for (const Address* a : domain)
            addrs.push_back(*a);
        b = get_balance(addrs);
    } else {
        b = get_balance();
    }
    std::optional<int64_t> balance =
        add_amounts(add_amounts(b.confirmed, b.unconfirmed), b.unmatured);
    std::vector<history::TxHistory> sorted;
    sorted.reserve(rows.size());
    for (const auto& [pos, i] : keyed) {
        history::TxHistory& item = out[i];
        item.tx_hash = rows[i].tx_hash;
        item.amount = rows[i].amount;
        item.balance = balance;
        if (balance && item.amount)
            balance = add_amounts(*balance, -*item.amount);
        else
            balance.reset();
        sorted.push_back(std::move(item));
    }
    if (!reverse)
        std::reverse(sorted.begin(), sorted.end());
    return sorted;
}

// ---------------------------------------------------------------------------------------------
// Labels and status

std::string Abstract_Wallet::get_default_label(const std::string& tx_hash) const {
    Guard g(lock_);
    if (auto t = txi_.find(tx_hash); t != txi_.end() && !t->second.empty())
        return {};
    if (auto t = txo_.find(tx_hash); t != txo_.end())
        return default_label_of(t->second);
    return {};
}

std::string Abstract_Wallet::default_label_of(const TxoMap::mapped_type& outputs) const {
    std::vector<std::string_view> labels;
    for (const auto& [addr, entries] : outputs)
        if (auto l = labels_.find(addr.to_storage_string());
            l != labels_.end() && !l->second.empty())
            labels.push_back(l->second);
    return fmt::format("{}", fmt::join(labels, ", "));
}

std::string Abstract_Wallet::get_label(const std::string& tx_hash) const {
    Guard g(lock_);
    if (auto l = labels_.find(tx_hash); l != labels_.end() && !l->second.empty())
        return l->second;
    return get_default_label(tx_hash);
}

std::vector<std::string>
Abstract_Wallet::get_labels_of(const std::vector<history::TxHistory>& rows) const {
    Guard g(lock_);
    std::vector<std::string> out(rows.size());
    if (rows.size() * 16 < txo_.size()) {
        for (size_t i = 0; i < rows.size(); ++i)
            out[i] = get_label(rows[i].tx_hash);
        return out;
    }
    std::unordered_map<std::string_view, uint32_t> row_of;
    row_of.reserve(rows.size());
    for (uint32_t i = 0; i < rows.size(); ++i)
        row_of.try_emplace(rows[i].tx_hash, i);
    // What decides each row's label: its own, else none when it spends an own coin, else the
    // labels of its own outputs.
    enum : uint8_t { OUTPUTS, NONE, OWN };
    std::vector<uint8_t> kind(rows.size(), OUTPUTS);
    for (const auto& [key, text] : labels_)
        if (auto r = row_of.find(key); r != row_of.end() && !text.empty()) {
            out[r->second] = text;
            kind[r->second] = OWN;
        }
    for (const auto& [tx_hash, spends] : txi_)
        if (auto r = row_of.find(tx_hash);
            r != row_of.end() && kind[r->second] == OUTPUTS && !spends.empty())
            kind[r->second] = NONE;
    for (const auto& [tx_hash, outputs] : txo_)
        if (auto r = row_of.find(tx_hash); r != row_of.end() && kind[r->second] == OUTPUTS)
            out[r->second] = default_label_of(outputs);
    // A transaction listed twice: the label of its first row.
    for (uint32_t i = 0; i < rows.size(); ++i)
        if (const uint32_t first = row_of.find(rows[i].tx_hash)->second; first != i)
            out[i] = out[first];
    return out;
}

std::pair<int, std::string> Abstract_Wallet::get_tx_status(const std::string& tx_hash, int height,
                                                           int conf, int64_t timestamp) const {
    int status = 0;
    if (conf == 0) {
        Guard g(lock_);
        auto t = transactions_.find(tx_hash);
        if (t == transactions_.end() || !t->second)
            return {3, "unknown"};
        bool low_fee = false;
        if (auto f = tx_fees_.find(tx_hash); f != tx_fees_.end()) {
            // fee / size < 1 sat/byte, in integers.
            const auto size = static_cast<int64_t>(t->second->str().size() / 2);
            low_fee = f->second < size;
        }
        if (height < 0)
            status = 0;
        else if (height == 0)
            status = low_fee ? 1 : 2;
        else
            status = 3;
    } else {
        status = 3 + std::min(conf, 6);
    }
    if (status < 4)
        return {status, _(history::TX_STATUS[static_cast<size_t>(status)])};
    return {status, timestamp ? format_time(timestamp) : _("unknown")};
}

// ---------------------------------------------------------------------------------------------
// Export

std::optional<int64_t> Abstract_Wallet::export_fee(const std::string& tx_hash,
                                                   const TransactionPtr& tx,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   bool download_inputs) {
    std::optional<int64_t> fee = fee_from_inputs(*tx);
    const auto now = std::chrono::steady_clock::now();
    // A caller holding the wallet lock would keep the fetch from reading the wallet's own
    // transactions, so the wait could only run out the budget.
    if (!fee && now < deadline && !lock_.held_by_this_thread()) {
        auto signal = std::make_shared<FetchDoneSignal>();
        // Each answer may take at most what is left of the budget (and the fetch's own 10 s).
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const auto per_answer =
            std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(10000));
        const bool started = tx->fetch_input_data(
            std::make_shared<FetchWalletView>(weak_from_this()), [signal] { signal->set(); }, {},
            false, download_inputs, per_answer);
        if (started)
            signal->wait_until(deadline);
        fee = fee_from_inputs(*tx);
    }
    if (fee) {
        Guard g(lock_);
        tx_fees_.emplace(tx_hash, *fee);
    }
    return fee;
}

// The rows of get_history, newest first, as export items, keeping those whose time falls in
// [from, to) (a row without a timestamp counts as now). The history is read under the wallet
// lock in one go; each row then takes the lock again only briefly, so that the network thread
// goes on and the input fetch, which reads the wallet from its own thread, can run. A fee not
// yet known is computed from the input values, fetching the missing ones (from the servers only
// with download_inputs) within one budget for the whole export; the fees found join the
// wallet's fee map, written with its next save. The fetch works on private copies, so the
// wallet's own transactions never carry fetch state.
std::vector<history::export_history_item>
Abstract_Wallet::export_history(const history::ExportOptions& o) {
    const std::vector<history::TxHistory> rows = get_history(o.domain, true);
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(o.fee_calc_timeout);
    const auto amount_text = [&o](std::optional<int64_t> x, bool is_diff) -> std::string {
        if (!x)
            return "--";
        return format_satoshis(x, 0, o.decimal_point, std::nullopt, is_diff);
    };
    // Private parsed copies, at most one per transaction; never kept in the wallet.
    std::map<std::string, TransactionPtr> parsed;
    const auto private_copy = [this, &parsed](const std::string& tx_hash) -> TransactionPtr {
        if (auto it = parsed.find(tx_hash); it != parsed.end())
            return it->second;
        TransactionPtr copy = Transaction::tx_cache_get(tx_hash);
        if (!copy) {
            TransactionPtr held = get_transaction(tx_hash);
            if (!held)
                throw Error(
                    fmt::format("txid {} dropped out of wallet history while exporting", tx_hash));
            const std::optional<std::string> raw = held->raw();
            copy = raw ? std::make_shared<Transaction>(*raw) : held->clone();
        }
        copy->outputs();
        parsed.emplace(tx_hash, copy);
        return copy;
    };

    std::vector<history::export_history_item> out;
    const size_t n = rows.size();
    for (size_t i = 0; i < n; ++i) {
        if (o.progress_callback)
            o.progress_callback(static_cast<double>(i) /
                                static_cast<double>(std::max<size_t>(1, n)));
        const history::TxHistory& row = rows[i];
        const int64_t timestamp = row.timestamp ? row.timestamp : now_seconds();
        if (o.from_timestamp && timestamp < *o.from_timestamp)
            continue;
        if (o.to_timestamp && timestamp >= *o.to_timestamp)
            continue;
        try {
            std::optional<int64_t> fee;
            std::string label;
            {
                Guard g(lock_);
                if (auto f = tx_fees_.find(row.tx_hash); f != tx_fees_.end())
                    fee = f->second;
                label = get_label(row.tx_hash);
            }
            TransactionPtr tx;
            if (!fee || o.show_addresses)
                tx = private_copy(row.tx_hash);
            if (!fee)
                fee = export_fee(row.tx_hash, tx, deadline, o.download_inputs);

            history::export_history_item item;
            item.txid = row.tx_hash;
            item.height = row.height;
            item.confirmations = row.conf;
            item.timestamp = timestamp;
            item.value = amount_text(row.amount, true);
            item.fee = amount_text(fee, false);
            item.balance = amount_text(row.balance, false);
            if (row.height > 0)
                item.date = row.timestamp ? format_time(row.timestamp) : _("unverified");
            else
                item.date = _("unconfirmed");
            item.label = repair_utf8(label);
            if (o.show_addresses) {
                std::vector<std::string> ins, outs;
                for (const TxInput& in : tx->inputs()) {
                    if (in.type == TxInType::coinbase || !in.address)
                        continue;
                    if (const Address* a = std::get_if<Address>(&*in.address))
                        ins.push_back(a->to_ui_string());
                }
                for (const TxOutput& out_ : tx->outputs())
                    outs.push_back(to_ui_string(out_.destination));
                item.input_addresses = std::move(ins);
                item.output_addresses = std::move(outs);
            }
            if (o.fx) {
                item.fiat_value = o.fx->historical_value_str(row.amount, timestamp);
                item.fiat_balance = o.fx->historical_value_str(row.balance, timestamp);
                item.fiat_fee = o.fx->historical_value_str(fee, timestamp);
            }
            out.push_back(std::move(item));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            // The network thread may drop a transaction while the export runs; its row goes.
            print_error(e.what());
        }
    }
    if (o.progress_callback)
        o.progress_callback(1.0);
    return out;
}

} // namespace zelvar
