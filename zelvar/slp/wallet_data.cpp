/*
 * Keeps an index of the wallet's own outputs that carry tokens or minting batons. It is filled
 * either from storage by load or from transactions by add_tx and rebuild, which both end in
 * record; rm_tx takes one transaction out again. Four maps share the same output names and one
 * lock, so a change to one has to be matched in the others. Public methods take the lock, while
 * those ending in _locked, and record, expect it to be held. A failed load leaves the index empty
 * and flagged until rebuild has run.
 */
#include "zelvar/slp/wallet_data.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "zelvar/chain/outpoint.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/slp/slp.h"
#include "zelvar/wallet/storage.h"

namespace zelvar::slp {

namespace {

// Every output name of the transaction lies in [txid + ":", txid + ";") in key order.
template <class Map> auto txo_range(Map& map, const std::string& txid) {
    // This works because ';' directly follows ':' in ASCII. For txid "ab", the name "ab:7" falls
    // inside the range and "abc:0" outside, as 'c' sorts after ';'.
    return std::make_pair(map.lower_bound(txid + ":"), map.lower_bound(txid + ";"));
}

// A baton is stored as -1, which no unsigned amount can equal, so one number is enough to tell the
// two apart.
json quantity_to_json(const TokenQuantity& q) {
    if (q.baton)
        return -1;
    return q.amount;
}

TokenQuantity quantity_from_json(const json& j) {
    // The unsigned case has to come first: is_number_integer is true for unsigned numbers as well,
    // and reading one of 2^63 or more as int64_t would turn it negative.
    if (j.is_number_unsigned())
        return {j.get<uint64_t>(), false};
    if (j.is_number_integer()) {
        if (j.get<int64_t>() == -1)
            return TokenQuantity::minting_baton();
        // Reached by non-negative numbers held as signed, such as a json value built from an int.
        // Negative values other than -1 fall through to the error.
        if (j.get<int64_t>() >= 0)
            return {static_cast<uint64_t>(j.get<int64_t>()), false};
    }
    throw ValueError(fmt::format("bad token quantity {}", j.dump()));
}

// The version number, whether stored as a number or as its text.
bool is_current_version(const json& v) {
    if (v.is_number())
        return v.get<double>() == WalletData::DATA_VERSION;
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        // strtod stops at the first character it cannot use, so the end test refuses a number
        // followed by other text. The empty test is needed because there the end would match too.
        return !s.empty() && end == s.c_str() + s.size() && d == WalletData::DATA_VERSION;
    }
    return false;
}

// The reference points into data, so data has to outlive its use.
const json& require_object(const json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_object())
        throw ValueError(fmt::format("\"{}\" is not a map", key));
    return *it;
}

// Whether the hex text of a serialized transaction holds the protocol prefix at a byte boundary,
// in either letter case. Every output script is a run of the transaction's bytes, so one
// without it carries no message: a large wallet's rebuild parses only the few that may.
bool may_hold_message(std::string_view hex) {
    static const std::string prefix = bh2u(protocol_prefix);
    const size_t m = prefix.size();
    // '0'-'9' have the 0x20 bit already; it maps 'A'-'F' onto 'a'-'f'.
    for (size_t i = 0; i + m <= hex.size(); i += 2) {
        size_t k = 0;
        while (k < m && (hex[i + k] | 0x20) == prefix[k])
            ++k;
        if (k == m)
            return true;
    }
    return false;
}

} // namespace

// is_mine is later called with the lock held, so it must not wait for another thread that needs
// the same lock.
WalletData::WalletData(std::string wallet_name, LockRef lock, IsMine is_mine)
    : wallet_name_(std::move(wallet_name)), lock_(lock), is_mine_(std::move(is_mine)) {}

// ---------------------------------------------------------------------------------------------
// Stored form

bool WalletData::load(const WalletStorage& storage) {
    Guard g(lock_);
    try {
        // Read inside the try, so a failing storage read also ends in the rebuild flag instead of
        // reaching the caller.
        json stored = storage.get("slp");
        // A wallet whose file is yet to be written holds no transactions, so its index is
        // complete while empty; the owner stores it with the file's first write.
        if (stored.is_null() && !storage.file_exists()) {
            clear_locked();
            need_rebuild_ = false;
            return true;
        }
        load_locked(stored);
        need_rebuild_ = false;
        return true;
    } catch (const std::exception& e) {
        print_error("Error loading slp data; will flag for rebuild:", e.what());
        // The caller gets false rather than an exception, and has to run rebuild before the index
        // can be relied on.
        clear_locked();
        need_rebuild_ = true;
        return false;
    }
}

// Reads everything into local maps and moves them into place at the end, so an exception midway
// leaves the members as they were.
void WalletData::load_locked(const json& data) {
    if (!data.is_object())
        throw ValueError("stored index is not a map");
    auto version = data.find("version");
    if (version == data.end() || !is_current_version(*version))
        throw ValueError(fmt::format("unsupported version {}",
                                     version == data.end() ? "(none)" : version->dump()));

    std::map<std::string, int> validity;
    // Ids are folded to lower case throughout, because later lookups compare them exactly. Two
    // keys that differ only in case become one, and the later one wins.
    for (const auto& [k, v] : require_object(data, "validity").items())
        validity[ascii_lower(k)] = v.get<int>();

    std::map<std::string, std::map<std::string, TokenQuantity>> quantities;
    std::map<std::string, std::string> txo_token_id;
    for (const auto& [token_id, entries] : require_object(data, "token_quantities").items()) {
        const std::string tid = ascii_lower(token_id);
        auto& per_txo = quantities[tid];
        for (const auto& entry : entries) {
            if (!entry.is_array() || entry.size() != 2)
                throw ValueError(fmt::format("bad token entry {}", entry.dump()));
            const std::string txo = ascii_lower(entry[0].get<std::string>());
            per_txo[txo] = quantity_from_json(entry[1]);
            // The map from output to token is not stored; it is derived here from the quantities.
            txo_token_id[txo] = tid;
        }
    }

    std::map<Address, std::set<std::string>> byaddr;
    for (const auto& [addr_text, txos] : require_object(data, "txo_byaddr").items()) {
        auto& set = byaddr[Address::from_string(addr_text)];
        for (const auto& txo : txos)
            set.insert(ascii_lower(txo.get<std::string>()));
    }

    // Nothing from here on parses input, so the four maps are replaced together.
    validity_ = std::move(validity);
    token_quantities_ = std::move(quantities);
    txo_token_id_ = std::move(txo_token_id);
    txo_byaddr_ = std::move(byaddr);
}

// Leaves out txo_token_id_, which load_locked works out again.
json WalletData::to_storage_form() const {
    Guard g(lock_);
    json validity = json::object();
    for (const auto& [k, v] : validity_)
        validity[k] = v;
    json quantities = json::object();
    for (const auto& [tid, per_txo] : token_quantities_) {
        json list = json::array();
        // Each output becomes a pair of name and number: a quantity of 500 gives [name, 500], a
        // baton [name, -1].
        for (const auto& [txo, q] : per_txo)
            list.push_back(json::array({txo, quantity_to_json(q)}));
        quantities[tid] = std::move(list);
    }
    json byaddr = json::object();
    for (const auto& [addr, txos] : txo_byaddr_)
        byaddr[addr.to_storage_string()] = json(std::vector<std::string>(txos.begin(), txos.end()));
    return json{{"validity", std::move(validity)},
                {"token_quantities", std::move(quantities)},
                {"txo_byaddr", std::move(byaddr)},
                {"version", DATA_VERSION}};
}

void WalletData::save(WalletStorage& storage) const {
    // to_storage_form takes the same lock again, so the lock has to be re-entrant.
    Guard g(lock_);
    storage.put("slp_data_version", nullptr);
    storage.put("slp", to_storage_form());
}

void WalletData::clear() {
    Guard g(lock_);
    clear_locked();
}

// Leaves need_rebuild_ alone; load and rebuild set it themselves, according to why they cleared
// the maps.
void WalletData::clear_locked() {
    validity_.clear();
    token_quantities_.clear();
    txo_token_id_.clear();
    txo_byaddr_.clear();
}

// Starts from nothing, so validity numbers from before are lost and each recorded entry begins at
// 0 again. A transaction that throws is logged and left out, and the loop goes on with the next.
void WalletData::rebuild(const Transactions& transactions) {
    Guard g(lock_);
    clear_locked();
    for (const auto& [txid, tx] : transactions) {
        if (!tx)
            continue;
        try {
            const std::string raw = tx->str();
            if (!may_hold_message(raw))
                continue;
            // Indexes a transaction parsed anew from the text, not the shared object in the map.
            const Transaction fresh(raw);
            add_tx_locked(ascii_lower(txid), fresh);
        } catch (const std::exception& e) {
            print_error(fmt::format("ERROR: tx {}; exc =", txid), e.what());
        }
    }
    need_rebuild_ = false;
}

// ---------------------------------------------------------------------------------------------
// Maintenance

void WalletData::add_tx(const std::string& txid, const Transaction& tx) {
    Guard g(lock_);
    add_tx_locked(ascii_lower(txid), tx);
}

// First looks for a message in output 0, then records the outputs it names. Standard exceptions
// are logged and not passed on. txid must already be in lower case, as both callers ensure,
// because it becomes part of the keys.
void WalletData::add_tx_locked(const std::string& txid, const Transaction& tx) {
    MessagePtr msg;
    try {
        const auto& outputs = tx.outputs();
        if (outputs.empty())
            return;
        // get_if yields null when the destination is of another kind, and the script pointer
        // itself may be null, so both are tested.
        const auto* script = std::get_if<ScriptOutputPtr>(&outputs[0].destination);
        if (!script || !*script)
            return;
        if (auto so = std::dynamic_pointer_cast<const slp::ScriptOutput>(*script))
            msg = so->message_ptr();
        else if (protocol_match((*script)->script())) // parsed before registration
            msg = cached_message((*script)->script());
        else
            return;
    } catch (const std::exception& e) {
        print_error(fmt::format("ERROR: tx {}; exc =", txid), e.what());
        return;
    }

    try {
        const auto& outputs = tx.outputs();
        const std::string& type = msg->transaction_type();
        if (type == "GENESIS" || type == "MINT") {
            const bool genesis = type == "GENESIS";
            // A token is named after the transaction that creates it, so GENESIS uses its own txid
            // while MINT carries the id in the message.
            const std::string token_id = genesis ? txid : msg->token_id_hex();
            // Tested before the first record call, so a transaction refused here leaves no trace
            // in the index.
            if (outputs.size() < 2 || outputs[1].type != TYPE_ADDRESS)
                throw Error("Token genesis/mint: output 1 != TYPE_ADDRESS, ignoring tx");
            if (auto baton = msg->mint_baton_vout())
                record(txid, tx, static_cast<size_t>(*baton), token_id,
                       TokenQuantity::minting_baton());
            const uint64_t qty =
                genesis ? msg->initial_token_mint_quantity() : msg->additional_token_quantity();
            // Output 1 takes the whole quantity. It is recorded even when that is 0, unlike the
            // zero amounts of a SEND.
            record(txid, tx, 1, token_id, {qty, false});
        } else if (type == "SEND") {
            const std::string token_id = msg->token_id_hex();
            auto amounts = msg->token_output();
            // More amounts than outputs name nothing: cut them off.
            amounts.resize(std::min(amounts.size(), outputs.size()));
            // Element 0 is always 0, so the OP_RETURN output is passed over. With three outputs
            // and amounts 0, 5, 0, 8, the list is cut to 0, 5, 0 and only output 1 is recorded.
            for (size_t n = 0; n < amounts.size(); ++n)
                if (amounts[n] > 0)
                    record(txid, tx, n, token_id, {amounts[n], false});
        }
        // COMMIT: nothing to index.
    } catch (const std::exception& e) {
        print_error(fmt::format("ERROR: tx {}; exc =", txid), e.what());
    }
}

// Enters one output in all four maps, or in none if it does not pay an address of this wallet. An
// output number past the end throws, and add_tx_locked then drops the rest of that transaction.
void WalletData::record(const std::string& txid, const Transaction& tx, size_t n,
                        const std::string& token_id, TokenQuantity quantity) {
    const auto& outputs = tx.outputs();
    if (n >= outputs.size())
        throw Error(fmt::format("output {} is missing", n));
    const auto* addr = std::get_if<Address>(&outputs[n].destination);
    if (outputs[n].type != TYPE_ADDRESS || !addr || !is_mine_(*addr))
        return;
    // try_emplace keeps a number that is already there, so adding a transaction again does not
    // reset its validity. The token id gets an entry too; for a GENESIS it is the same key.
    validity_.try_emplace(txid, 0);
    validity_.try_emplace(token_id, 0);
    const std::string txo = outpoint_name(txid, static_cast<uint32_t>(n));
    txo_byaddr_[*addr].insert(txo);
    txo_token_id_[txo] = token_id;
    token_quantities_[token_id][txo] = quantity;
}

// Undoes record for each output of one transaction. record always enters the txid in validity_, so
// without an entry there is nothing to remove.
void WalletData::rm_tx(const std::string& txid_in) {
    Guard g(lock_);
    const std::string txid = ascii_lower(txid_in);
    auto v = validity_.find(txid);
    if (v == validity_.end())
        return;
    validity_.erase(v);

    auto [first, last] = txo_range(txo_token_id_, txid);
    txo_token_id_.erase(first, last);

    // This map is keyed by address, so every set has to be searched. Emptied sets are dropped,
    // leaving no key for an address without token outputs.
    for (auto it = txo_byaddr_.begin(); it != txo_byaddr_.end();) {
        auto& set = it->second;
        auto [a, b] = txo_range(set, txid);
        set.erase(a, b);
        it = set.empty() ? txo_byaddr_.erase(it) : std::next(it);
    }

    for (auto it = token_quantities_.begin(); it != token_quantities_.end();) {
        auto& per_txo = it->second;
        auto [a, b] = txo_range(per_txo, txid);
        per_txo.erase(a, b);
        if (per_txo.empty()) {
            // The token's last known output is gone, so its validity entry goes as well. This must
            // happen before the next line, which destroys the key being read.
            validity_.erase(it->first);
            it = token_quantities_.erase(it);
        } else {
            ++it;
        }
    }
    // A genesis leaves, but outputs of its token made by other transactions remain: the token
    // keeps its entry, as a rebuild would record it.
    if (token_quantities_.contains(txid))
        validity_.try_emplace(txid, 0);
}

// ---------------------------------------------------------------------------------------------
// Readers

std::optional<TokenInfo> WalletData::token_info_for_txo(const std::string& txo) const {
    // Goes from output to token, then from token to quantity; a miss at either step answers with
    // nothing. The name must be in the lower-case form used for storing, as it is not folded here.
    Guard g(lock_);
    auto t = txo_token_id_.find(txo);
    if (t == txo_token_id_.end())
        return std::nullopt;
    auto tok = token_quantities_.find(t->second);
    if (tok == token_quantities_.end())
        return std::nullopt;
    auto q = tok->second.find(txo);
    if (q == tok->second.end())
        return std::nullopt;
    return TokenInfo{t->second, q->second};
}

bool WalletData::txo_has_token(const std::string& txo) const {
    Guard g(lock_);
    return txo_token_id_.contains(txo);
}

std::set<std::string> WalletData::get_addr_txo(const Address& address) const {
    Guard g(lock_);
    auto it = txo_byaddr_.find(address);
    // Returns a copy, so the caller can use the set after the lock is released. An unknown address
    // gives an empty set.
    return it == txo_byaddr_.end() ? std::set<std::string>{} : it->second;
}

std::vector<std::string> WalletData::get_batons(const std::string& token_id) const {
    Guard g(lock_);
    std::vector<std::string> out;
    auto it = token_quantities_.find(token_id);
    if (it == token_quantities_.end())
        return out;
    // Batons come out in the text order of their output names. An unknown token and one without
    // batons both give an empty list.
    for (const auto& [txo, q] : it->second)
        if (q.baton)
            out.push_back(txo);
    return out;
}

// This and the next three return copies made under the lock. Two separate calls may straddle a
// change, so their results need not agree unless the caller holds the lock across both.
std::map<std::string, int> WalletData::validity() const {
    Guard g(lock_);
    return validity_;
}
std::map<std::string, std::map<std::string, TokenQuantity>> WalletData::token_quantities() const {
    Guard g(lock_);
    return token_quantities_;
}
std::map<std::string, std::string> WalletData::txo_token_id() const {
    Guard g(lock_);
    return txo_token_id_;
}
std::map<Address, std::set<std::string>> WalletData::txo_byaddr() const {
    Guard g(lock_);
    return txo_byaddr_;
}

} // namespace zelvar::slp
