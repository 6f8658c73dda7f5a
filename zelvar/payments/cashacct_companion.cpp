// The wallet companion: registration maps, proofs and their indexes, the wallet-file state, the
// wallet hooks and the companion's own verifier delegate.

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "zelvar/chain/block_header.h"
#include "zelvar/chain/blockchain.h"
#include "zelvar/network/verifier.h"
#include "zelvar/payments/cashacct.h"

namespace zelvar::cashacct {

namespace {

using Guard = LockGuard<CompanionLock>;

// The wallet file keeps the companion's state under this key as one object with four sections.
// state_json builds it and load reads it back, so a change to a section's name or layout must be
// made in both.
constexpr const char* DATA_KEY = "cash_accounts_data";
constexpr const char* DEFAULTS_KEY = "cash_accounts_address_defaults";
constexpr size_t MINIMAL_CACHE_SIZE = 10000;
constexpr size_t PROCESSED_BLOCKS_SIZE = 5000;
constexpr double PROCESSED_BLOCKS_TIMEOUT = 3600.0;

// A new cache replaces the old one; the old one is not emptied. Code that took the shared pointer
// earlier and computes without the lock, as get_minimal_chash does, then puts its late result into
// the discarded cache and leaves the new one untouched.
std::shared_ptr<CashAcct::MinimalHashCache> new_minimal_cache() {
    return std::make_shared<CashAcct::MinimalHashCache>(MINIMAL_CACHE_SIZE,
                                                        "CashAcct minimal collision hashes");
}

std::shared_ptr<CashAcct::ProcessedBlockCache> new_processed_blocks() {
    return std::make_shared<CashAcct::ProcessedBlockCache>(
        PROCESSED_BLOCKS_SIZE, "CashAcct processed blocks", PROCESSED_BLOCKS_TIMEOUT);
}

RegistrationPtr as_registration(const zelvar::ScriptOutputPtr& script) {
    return std::dynamic_pointer_cast<const ScriptOutput>(script);
}

// Tests the form alone and does not change letter case, so code that uses the text as a map key
// lowers it first. load applies the same test to a block hash, which has the same form.
bool is_txid(std::string_view text) { return text.size() == 64 && is_hex_text(text); }

// The failure reason's position in the verifier's list; absent for any other text.
std::optional<size_t> reason_index(const std::string& reason) {
    // verification_failed decides by this position, so its cases depend on the order of the
    // verifier's list and not just on its texts.
    const auto& reasons = SPV::failure_reasons;
    auto it = std::find(reasons.begin(), reasons.end(), reason);
    if (it == reasons.end())
        return std::nullopt;
    return size_t(it - reasons.begin());
}

void erase_from_index(auto& index, const auto& key, const std::string& txid) {
    auto it = index.find(key);
    if (it == index.end())
        return;
    it->second.erase(txid);
    if (it->second.empty())
        index.erase(it);
}

void erase_everywhere(auto& index, const std::string& txid) {
    // The fallback for a transaction whose address and name are no longer known: it visits the
    // whole index. Erasing yields the next iterator, which is why the loop header does not
    // advance.
    for (auto it = index.begin(); it != index.end();) {
        it->second.erase(txid);
        it = it->second.empty() ? index.erase(it) : std::next(it);
    }
}

} // namespace

size_t MinimalHashKeyHash::operator()(const MinimalHashKey& key) const {
    const auto& [name, number, chash] = key;
    // The name is hashed as given, so code that builds a key lowers the name first, as
    // get_minimal_chash and verify_block_synch do; otherwise Bob and bob would be two entries.
    // Overflow in the multiplications just wraps.
    size_t h = std::hash<std::string>()(name);
    h = h * 1000003u ^ std::hash<int>()(number);
    return h * 1000003u ^ std::hash<std::string>()(chash);
}

CashAcct::CashAcct(Abstract_Wallet& wallet)
    : loading_wallet_(&wallet), name_(wallet.diagnostic_name() + ".CashAcct"),
      minimal_ch_cache_(new_minimal_cache()), processed_blocks_(new_processed_blocks()) {}

std::string CashAcct::diagnostic_name() const { return name_; }

std::shared_ptr<CashAcct> cashacct_of(const Abstract_Wallet& wallet) {
    return std::dynamic_pointer_cast<CashAcct>(wallet.cashacct);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void CashAcct::start(std::shared_ptr<WalletNetwork> network) {
    if (!network)
        return;
    {
        // network_ is tested and claimed in one locked step, before a verifier exists, so of two
        // simultaneous calls one goes on and the other returns. Until the second locked section
        // below, verifier_ can be empty although the companion counts as started.
        Guard g(lock_);
        if (network_) {
            print_error("start: already started");
            return;
        }
        network_ = network;
    }
    // Outside the lock: building the job asks for this delegate's name.
    auto verifier = network->start_verifier(shared_from_this());
    // Between the two locked sections stop may have cleared network_, or another start may have
    // set a different one. The verifier just built then has no owner, so it is released here and
    // not stored.
    bool stopped_meanwhile = false;
    {
        Guard g(lock_);
        if (network_ == network)
            verifier_ = verifier;
        else
            stopped_meanwhile = true;
    }
    if (stopped_meanwhile && verifier)
        verifier->release();
}

// Both members are taken under the lock, and the verifier is released after it. Clearing network_
// allows a later start and also tells a start still in progress that it was overtaken.
void CashAcct::stop() {
    std::shared_ptr<WalletVerifier> verifier;
    {
        Guard g(lock_);
        verifier = std::move(verifier_);
        verifier_.reset();
        network_.reset();
    }
    if (verifier)
        verifier->release();
}

// Needs lock_ held, as load and on_clear_history do. The proofs and their two indexes are emptied
// together, because an index entry without its proof would make find_verified meet a txid it
// cannot use. The wallet file keeps the old state until the next save.
void CashAcct::reset() {
    wallet_reg_tx_.clear();
    ext_reg_tx_.clear();
    ext_incomplete_tx_.clear();
    v_tx_.clear();
    v_by_addr_.clear();
    v_by_name_.clear();
    ext_unverif_.clear();
    minimal_ch_cache_ = new_minimal_cache();
    processed_blocks_ = new_processed_blocks();
}

// Works in two phases: the file's sections are checked and copied into locals, then the
// companion's lock is taken, the state in memory is dropped and the locals move in. The indexes
// and the proof queue are not in the file and are rebuilt here. A missing section, or one of the
// wrong type, counts as empty.
void CashAcct::load() {
    wallet_ = loading_wallet_->weak_from_this();

    // Read into locals under the storage lock alone: the companion's lock comes before it.
    std::map<std::string, RegTx> wallet_regs, ext_regs;
    std::vector<VerifTx> proofs;
    std::vector<std::pair<MinimalHashKey, std::string>> minimal;
    auto read_regs = [this](const json& section, std::map<std::string, RegTx>& out,
                            const char* what) {
        if (!section.is_object())
            return;
        for (const auto& [key, dict] : section.items()) {
            // Lowered before the check and the insert, so that the key matches the lowered ones
            // used elsewhere. Two stored keys that differ in letter case become one entry, the
            // later one winning. The try block sits inside the loop, so a rejected entry costs
            // just itself.
            const std::string txid = ascii_lower(key);
            try {
                if (!is_txid(txid))
                    throw ArgumentError("not a transaction id");
                out.insert_or_assign(txid, RegTx{txid, ScriptOutput::from_dict(dict)});
            } catch (const Error& e) {
                print_error("load: skipping", what, "entry", key + ":", e.what());
            }
        }
    };
    loading_wallet_->storage().read(DATA_KEY, [&](const json& data) {
        if (!data.is_object())
            return;
        if (auto it = data.find("wallet_reg_tx"); it != data.end())
            read_regs(*it, wallet_regs, "wallet_reg_tx");
        if (auto it = data.find("ext_reg_tx"); it != data.end())
            read_regs(*it, ext_regs, "ext_reg_tx");
        if (auto it = data.find("verified_tx"); it != data.end() && it->is_object())
            for (const auto& [key, v] : it->items()) {
                // The range is tested on 64 bits before the height is narrowed to int: 3000000000
                // exceeds INT32_MAX (2147483647), so that entry is skipped and does not become
                // some other height. The key is not checked here; one without a complete
                // registration is dropped further down.
                if (v.is_array() && v.size() == 2 && v[0].is_number_integer() &&
                    v[0].get<int64_t>() >= 0 && v[0].get<int64_t>() <= INT32_MAX &&
                    v[1].is_string() && is_txid(v[1].get_ref<const std::string&>()))
                    proofs.push_back({ascii_lower(key), v[0].get<int>(), v[1].get<std::string>()});
                else
                    print_error("load: skipping verified_tx entry", key);
            }
        if (auto it = data.find("minimal_ch_cache"); it != data.end() && it->is_array())
            for (const json& e : *it) {
                if (e.is_array() && e.size() == 4 && e[0].is_string() && e[1].is_number_integer() &&
                    e[1].get<int64_t>() >= 100 && e[1].get<int64_t>() <= INT32_MAX &&
                    e[2].is_string() && e[3].is_string())
                    minimal.emplace_back(MinimalHashKey{e[0].get<std::string>(), e[1].get<int>(),
                                                        e[2].get<std::string>()},
                                         e[3].get<std::string>());
                else
                    print_error("load: skipping minimal_ch_cache entry", e.dump());
            }
    });

    Guard g(lock_);
    reset();
    wallet_reg_tx_ = std::move(wallet_regs);
    ext_reg_tx_ = std::move(ext_regs);
    for (const VerifTx& proof : proofs) {
        // Only a registration that was complete when stored can carry its proof.
        auto script = lookup_script(proof.txid);
        // A proof needs its registration's address and name for the indexes, so without a complete
        // one it is dropped. An incomplete copy that has a usable number is queued below, and its
        // proof is asked for again.
        if (!script)
            continue;
        v_tx_.insert_or_assign(proof.txid, proof);
        index_proof(proof, *script->script);
    }
    for (auto& [key, value] : minimal)
        minimal_ch_cache_->put(key, std::move(value));
    // What is not proven yet waits for the companion's own verifier; the wallet's copy wins.
    auto queue = [this](const std::map<std::string, RegTx>& regs) REQUIRES(lock_) {
        // The queue is not stored but worked out from the registrations that have no proof. The
        // block height to ask for comes from the number, so a registration without a number cannot
        // be queued.
        for (const auto& [txid, reg] : regs) {
            const auto number = reg.script->number();
            if (!v_tx_.count(txid) && number && *number >= 100)
                ext_unverif_.try_emplace(txid, num2bh(*number));
        }
    };
    queue(wallet_reg_tx_);
    queue(ext_reg_tx_);
}

// Needs lock_ held. Two maps are left out: ext_unverif_, which load derives again, and
// ext_incomplete_tx_, whose entries do not survive a restart unless a proof has moved them to
// ext_reg_tx_ by then.
json CashAcct::state_json() const {
    json wallet_regs = json::object(), ext_regs = json::object(), verified = json::object();
    for (const auto& [txid, reg] : wallet_reg_tx_)
        wallet_regs[txid] = reg.script->to_dict();
    for (const auto& [txid, reg] : ext_reg_tx_)
        ext_regs[txid] = reg.script->to_dict();
    for (const auto& [txid, proof] : v_tx_)
        verified[txid] = json::array({proof.block_height, proof.block_hash});
    // Sorted, so that the same state always writes the same text.
    std::vector<std::pair<MinimalHashKey, std::string>> minimal;
    // A key can be cached with an empty value, which verify_block_synch puts there to invalidate a
    // hash. Such entries are skipped, so the file holds real hashes alone.
    for (const auto& [key, entry] : minimal_ch_cache_->copy_dict())
        if (entry.second)
            minimal.emplace_back(key, *entry.second);
    std::sort(minimal.begin(), minimal.end());
    json cache = json::array();
    for (const auto& [key, value] : minimal) {
        const auto& [name, number, chash] = key;
        cache.push_back(json::array({name, number, chash, value}));
    }
    return json{{"wallet_reg_tx", std::move(wallet_regs)},
                {"ext_reg_tx", std::move(ext_regs)},
                {"verified_tx", std::move(verified)},
                {"minimal_ch_cache", std::move(cache)}};
}

void CashAcct::save(bool write) {
    auto w = wallet();
    if (!w)
        return;
    json data;
    {
        Guard g(lock_);
        data = state_json();
    }
    WalletStorage& storage = w->storage();
    const bool nothing = data["wallet_reg_tx"].empty() && data["ext_reg_tx"].empty() &&
                         data["verified_tx"].empty() && data["minimal_ch_cache"].empty();
    bool stored = false;
    // An empty state must still be written if the file already has one. Otherwise, after the last
    // registration is forgotten, the next load would bring the old ones back.
    if (nothing)
        storage.read(DATA_KEY, [&](const json& v) { stored = !v.is_null(); });
    // A wallet that never met a registration keeps its file as it was.
    if (!nothing || stored)
        storage.put(DATA_KEY, std::move(data));
    if (write)
        storage.write();
}

// ---------------------------------------------------------------------------------------------
// Finding, proving and dropping

std::optional<RegTx> CashAcct::lookup_script(const std::string& txid, bool incomplete) const {
    // The wallet's copy is preferred, except when it is incomplete and the external one is
    // complete. Without the incomplete flag, an incomplete copy counts as not found. With the
    // flag, the waiting queue is tried last and is reached just when neither map has the txid. The
    // result is a copy, so it stays valid when the caller then changes the maps.
    const RegTx* w = nullptr;
    const RegTx* e = nullptr;
    if (auto it = wallet_reg_tx_.find(txid); it != wallet_reg_tx_.end())
        w = &it->second;
    if (auto it = ext_reg_tx_.find(txid); it != ext_reg_tx_.end())
        e = &it->second;
    const RegTx* best = w ? w : e;
    if (w && e && e->script->is_complete() && !w->script->is_complete())
        best = e;
    if (best && !best->script->is_complete() && !incomplete)
        best = nullptr;
    if (!best && incomplete)
        if (auto it = ext_incomplete_tx_.find(txid); it != ext_incomplete_tx_.end())
            best = &it->second;
    if (!best)
        return std::nullopt;
    return *best;
}

// Looks a registration up and, unless giveto is none, moves the chosen copy to that side and
// erases the other side's, so that one of the two maps holds it. Giving a complete external copy
// to the wallet thereby replaces an incomplete wallet copy.
std::optional<RegTx> CashAcct::find_script(const std::string& txid, bool incomplete, Side giveto) {
    auto found = lookup_script(txid, incomplete);
    if (!found || giveto == Side::none)
        return found;
    // Compares script pointers, not contents. lookup_script copies the stored pointer, so equality
    // tells whether the result came from this map or from the waiting queue.
    auto held_in = [&](const std::map<std::string, RegTx>& m) {
        auto it = m.find(txid);
        return it != m.end() && it->second.script == found->script;
    };
    // An entry of the incomplete queue stays there until its proof completes it.
    if (!held_in(wallet_reg_tx_) && !held_in(ext_reg_tx_))
        return found;
    auto& to = giveto == Side::wallet ? wallet_reg_tx_ : ext_reg_tx_;
    auto& from = giveto == Side::wallet ? ext_reg_tx_ : wallet_reg_tx_;
    from.erase(txid);
    to.insert_or_assign(txid, *found);
    return found;
}

// The script passed in must be the one stored under the proof's txid: remove_verified_tx later
// reads the address and name from the stored script to find these entries again. The name is
// lowered here and in find_verified, which makes the search ignore letter case.
void CashAcct::index_proof(const VerifTx& proof, const ScriptOutput& script) {
    v_by_addr_[script.address()].insert(proof.txid);
    v_by_name_[ascii_lower(script.name())].insert(proof.txid);
}

// Takes back a proof and its index entries but leaves the registration and the proof queue alone.
// The entries are found through the stored script's address and name, so this must run before that
// script is erased or replaced. With force, the indexes are cleaned even if no proof was recorded,
// and both are searched in full if the script is unknown.
void CashAcct::remove_verified_tx(const std::string& txid, bool force, bool remove_spv) {
    const bool proven = v_tx_.erase(txid) != 0;
    if (proven || force) {
        if (auto found = lookup_script(txid, true)) {
            erase_from_index(v_by_addr_, found->script->address(), txid);
            erase_from_index(v_by_name_, ascii_lower(found->script->name()), txid);
        } else if (force) {
            erase_everywhere(v_by_addr_, txid);
            erase_everywhere(v_by_name_, txid);
        }
    }
    if (remove_spv && verifier_)
        verifier_->remove_spv_proof_for_tx(txid);
}

// The proof goes first, because its index entries are found through the registration that the
// following lines erase. Afterwards the hooks that begin with lookup_script ignore this txid until
// it is added again.
void CashAcct::forget_txid(const std::string& txid, bool remove_spv) {
    remove_verified_tx(txid, true, remove_spv);
    wallet_reg_tx_.erase(txid);
    ext_reg_tx_.erase(txid);
    ext_incomplete_tx_.erase(txid);
    ext_unverif_.erase(txid);
}

// Turns a block header into a recorded proof: it picks the registration, completes it from the
// block, replaces any older proof and returns the account's data. The result is empty if the
// height is below activation, no registration is known or completing it fails. Both callers hold
// lock_ and fire the event after releasing it.
std::optional<Info> CashAcct::record_proof(const std::string& txid, int height,
                                           const BlockHeader& header, Side giveto) {
    if (height < activation_height) {
        print_error(fmt::format("Warning: Got a tx {} with height {} < activation height {}!", txid,
                                height, activation_height));
        forget_txid(txid, false);
        return std::nullopt;
    }
    auto found = find_script(txid, true, giveto);
    if (!found) {
        print_error("_find_script: could not find script for txid", txid);
        return std::nullopt;
    }
    const VerifTx proof{txid, height, hash_header_hex(header)};
    auto waiting = ext_incomplete_tx_.find(txid);
    // Number, collision hash and emoji always come from the local chain's block.
    auto complete = [&](const RegistrationPtr& script) {
        return as_registration(script->make_complete(height, proof.block_hash, txid));
    };
    // Both scripts are completed before any proof or script is replaced, so an ArgumentError
    // leaves an earlier proof and its index entries as they were.
    RegistrationPtr completed, completed_waiting;
    try {
        completed = complete(found->script);
        if (waiting != ext_incomplete_tx_.end())
            completed_waiting = waiting->second.script == found->script
                                    ? completed
                                    : complete(waiting->second.script);
    } catch (const ArgumentError& e) {
        print_error("could not complete the registration", txid + ":", e.what());
        return std::nullopt;
    }
    // Old index entries go first: they are found through the script being replaced.
    remove_verified_tx(txid, false, false);
    // Replaces the script wherever the chosen one is stored; a different script under the same
    // txid on the other side is left alone. If the chosen one came from the waiting queue, neither
    // map matches, and the block below files it as external.
    for (auto* m : {&wallet_reg_tx_, &ext_reg_tx_})
        if (auto it = m->find(txid); it != m->end() && it->second.script == found->script)
            it->second.script = completed;
    if (waiting != ext_incomplete_tx_.end()) {
        ext_incomplete_tx_.erase(waiting);
        if (!wallet_reg_tx_.count(txid) && !ext_reg_tx_.count(txid))
            ext_reg_tx_.insert_or_assign(txid, RegTx{txid, completed_waiting});
    }
    v_tx_.insert_or_assign(txid, proof);
    index_proof(proof, *completed);
    return Info::from_script(*completed, txid);
}

// ---------------------------------------------------------------------------------------------
// Events

void CashAcct::fire(std::vector<Event> events) {
    if (events.empty())
        return;
    std::shared_ptr<WalletNetwork> network;
    {
        // The pointer is copied and the lock released before delivery, because a listener may call
        // back into the companion: the one in verify_block_synch calls is_verified, which takes
        // this lock.
        Guard g(lock_);
        network = network_;
    }
    if (!network)
        return; // offline no window listens
    auto deliver = [network, self = shared_from_this(), events = std::move(events)] {
        for (const auto& [event, args] : events) {
            WalletNetwork::CallbackArgs with_self = args;
            // The companion goes in front of the arguments, so a listener for
            // ca_verification_failed finds the txid at position 1 and the reason at position 2.
            // is_from reads position 0 to tell companions apart.
            with_self.insert(with_self.begin(), std::any(self));
            network->trigger_callback(event, with_self);
        }
    };
    // The wallet hooks run under the wallet's lock: the events wait for its release.
    if (auto w = wallet())
        w->lock().defer(std::move(deliver));
    else
        deliver();
}

// ---------------------------------------------------------------------------------------------
// Queries

std::vector<Info> CashAcct::get_cashaccounts(const std::optional<std::vector<Address>>& addresses,
                                             bool inv) const {
    Guard g(lock_);
    std::set<std::string> txids;
    // With inv the given addresses are the ones left out: for an index of A, B and C and a request
    // for A, the result covers B and C. Without addresses everything is returned, whatever inv
    // says. The ordered set lists a transaction once and sorts by txid.
    if (!addresses || inv) {
        std::unordered_set<AddressOrUnknown> excluded;
        if (addresses)
            excluded.insert(addresses->begin(), addresses->end());
        for (const auto& [address, set] : v_by_addr_)
            if (!excluded.count(address))
                txids.insert(set.begin(), set.end());
    } else {
        for (const Address& address : *addresses)
            if (auto it = v_by_addr_.find(address); it != v_by_addr_.end())
                txids.insert(it->second.begin(), it->second.end());
    }
    std::vector<Info> out;
    for (const std::string& txid : txids)
        if (auto found = lookup_script(txid); found && v_tx_.count(txid))
            out.push_back(Info::from_script(*found->script, txid));
    return out;
}

std::vector<Info> CashAcct::get_wallet_cashaccounts() const {
    auto w = wallet();
    if (!w)
        return {};
    // The wallet's lock is taken and released before the companion's.
    return get_cashaccounts(w->get_addresses());
}

std::vector<Info>
CashAcct::find_verified(const std::string& name, std::optional<int> number,
                        const std::optional<std::string>& collision_prefix) const {
    Guard g(lock_);
    std::vector<Info> out;
    auto it = v_by_name_.find(ascii_lower(name));
    if (it == v_by_name_.end())
        return out;
    for (const std::string& txid : it->second) {
        auto found = lookup_script(txid);
        if (!found || !v_tx_.count(txid)) {
            print_error("_find_script: could not find script for txid", txid);
            continue;
        }
        const ScriptOutput& s = *found->script;
        if (number && s.number() != number)
            continue;
        // The collision hash can be read without a test, because lookup_script without the
        // incomplete flag returns complete registrations. A prefix of 12 accepts 1234567890 and
        // refuses 2134567890; an empty prefix accepts both.
        if (collision_prefix && !s.collision_hash()->starts_with(*collision_prefix))
            continue;
        out.push_back(Info::from_script(s, txid));
    }
    return out;
}

// Answers just when exactly one proven registration fits. If two share the name, the number and
// the given prefix, the text is ambiguous and the result is as empty as for no match.
std::optional<Info> CashAcct::get_verified(std::string_view account) const {
    auto parsed = parse_string(account);
    if (!parsed)
        return std::nullopt;
    const auto& [name, number, prefix] = *parsed;
    auto found = find_verified(name, number, prefix);
    if (found.size() != 1)
        return std::nullopt;
    return found.front();
}

bool CashAcct::is_verified(const std::string& txid) const {
    Guard g(lock_);
    return v_tx_.count(txid) != 0;
}

std::string CashAcct::fmt_info(const Info& info, const std::optional<std::string>& minimal_chash,
                               bool emoji) {
    // Passing the minimal hash avoids get_minimal_chash, which may start a network look-up and
    // meanwhile returns the full collision hash. The text can then turn out shorter when it is
    // built again after ca_updated_minimal_chash.
    const std::string minimal =
        minimal_chash ? *minimal_chash
                      : get_minimal_chash(info.name(), info.number(), info.collision_hash());
    return account_text(info, minimal, emoji);
}

// Returns the account stored by set_address_default if it is still among infos, and the last
// element otherwise. The address comes from that last element alone, so the list should hold the
// accounts of one address.
std::optional<Info> CashAcct::get_address_default(const std::vector<Info>& infos) const {
    if (infos.empty())
        return std::nullopt;
    const Info& last = infos.back();
    const Address* address = std::get_if<Address>(&last.address());
    auto w = wallet();
    if (!address || !w)
        return last;
    const json defaults = w->storage().get(DEFAULTS_KEY);
    if (!defaults.is_object())
        return last;
    auto pref = defaults.find(address->to_storage_string());
    if (pref == defaults.end() || !pref->is_array() || pref->size() != 3 ||
        !(*pref)[0].is_string() || !(*pref)[1].is_number_integer() || !(*pref)[2].is_string())
        return last;
    const std::string name = ascii_lower((*pref)[0].get<std::string>());
    const int64_t number = (*pref)[1].get<int64_t>();
    const std::string chash = (*pref)[2].get<std::string>();
    for (const Info& info : infos)
        if (ascii_lower(info.name()) == name && info.number() == number &&
            info.collision_hash() == chash)
            return info;
    return last;
}

void CashAcct::set_address_default(const Info& info) {
    const Address* address = std::get_if<Address>(&info.address());
    if (!address) {
        print_error("Warning: Info object does not have an Address");
        return;
    }
    auto w = wallet();
    if (!w)
        return;
    // The whole object is read, changed and put back, so the choices for other addresses survive.
    // A stored value of another type is replaced by a new object.
    json defaults = w->storage().get(DEFAULTS_KEY);
    if (!defaults.is_object())
        defaults = json::object();
    defaults[address->to_storage_string()] =
        json::array({info.name(), info.number(), info.collision_hash()});
    w->storage().put(DEFAULTS_KEY, std::move(defaults));
}

std::map<std::string, RegTx> CashAcct::wallet_reg_tx() const {
    Guard g(lock_);
    return wallet_reg_tx_;
}

std::map<std::string, RegTx> CashAcct::ext_reg_tx() const {
    Guard g(lock_);
    return ext_reg_tx_;
}

std::map<std::string, RegTx> CashAcct::ext_incomplete_tx() const {
    Guard g(lock_);
    return ext_incomplete_tx_;
}

std::map<std::string, VerifTx> CashAcct::v_tx() const {
    Guard g(lock_);
    return v_tx_;
}

// Hands out the shared cache itself, not a copy of its contents. After a reset or
// undo_verifications_hook the pointer refers to the discarded cache, so it should be fetched anew
// for each use.
std::shared_ptr<CashAcct::MinimalHashCache> CashAcct::minimal_ch_cache() const {
    Guard g(lock_);
    return minimal_ch_cache_;
}

std::shared_ptr<CashAcct::ProcessedBlockCache> CashAcct::processed_blocks() const {
    Guard g(lock_);
    return processed_blocks_;
}

// ---------------------------------------------------------------------------------------------
// Feeding from outside the wallet

void CashAcct::add_ext_tx(const std::string& txid_in, const zelvar::ScriptOutputPtr& script) {
    RegistrationPtr reg = as_registration(script);
    if (!reg || !reg->is_complete())
        throw ArgumentError("Please pass an 'is_complete' script to add_ext_tx");
    const std::string txid = ascii_lower(txid_in);
    Guard g(lock_);
    auto proven = v_tx_.find(txid);
    if (proven != v_tx_.end()) {
        // The caller's number and collision hash may come from a block the local chain does
        // not hold; a proven registration keeps those of the block that proved it.
        reg = as_registration(
            reg->make_complete(proven->second.block_height, proven->second.block_hash, txid));
    }
    if (!wallet_reg_tx_.count(txid)) {
        if (proven != v_tx_.end()) {
            // The proof is copied out because remove_verified_tx erases the entry that the
            // iterator points to. The old index entries go while the old script is still stored,
            // and new ones are made from the new script, whose address or name may differ.
            const VerifTx proof = proven->second;
            remove_verified_tx(txid, false, false);
            ext_reg_tx_.insert_or_assign(txid, RegTx{txid, reg});
            v_tx_.insert_or_assign(txid, proof);
            index_proof(proof, *lookup_script(txid)->script);
        } else {
            ext_reg_tx_.insert_or_assign(txid, RegTx{txid, reg});
        }
    }
    if (!v_tx_.count(txid))
        ext_unverif_.insert_or_assign(txid, reg->block_height());
}

void CashAcct::add_ext_incomplete_tx(const std::string& txid_in, int block_height,
                                     const zelvar::ScriptOutputPtr& script) {
    RegistrationPtr reg = as_registration(script);
    const std::string txid = ascii_lower(txid_in);
    if (!reg || !is_txid(txid))
        throw ArgumentError("bad args to add_ext_incomplete_tx");
    if (block_height < activation_height)
        throw ArgumentError("bad block height");
    // The number follows from the height, but the collision hash needs the block's hash and stays
    // open. record_proof fills it in when the proof arrives; until then lookup_script finds the
    // entry just with its incomplete flag set.
    RegistrationPtr incomplete = reg->make_complete2(bh2num(block_height), std::nullopt).first;
    Guard g(lock_);
    ext_incomplete_tx_.insert_or_assign(txid, RegTx{txid, incomplete});
    ext_unverif_.insert_or_assign(txid, block_height);
}

// ---------------------------------------------------------------------------------------------
// Wallet hooks

bool CashAcct::is_registration_output(const zelvar::ScriptOutput& script) const {
    return dynamic_cast<const ScriptOutput*>(&script) != nullptr;
}

void CashAcct::add_transaction_hook(const std::string& txid, const Transaction& /*tx*/,
                                    size_t /*out_n*/, const zelvar::ScriptOutput& script) {
    const auto* reg = dynamic_cast<const ScriptOutput*>(&script);
    if (!reg)
        return;
    // The script is passed by reference, so the map gets its own copy. It is not stored over a
    // wallet copy that is already complete, as that would lose the number and collision hash.
    auto copy = std::make_shared<const ScriptOutput>(*reg);
    Guard g(lock_);
    // An external copy that is complete replaces the wallet's incomplete one.
    if (auto it = wallet_reg_tx_.find(txid);
        it == wallet_reg_tx_.end() || !it->second.script->is_complete())
        wallet_reg_tx_.insert_or_assign(txid, RegTx{txid, std::move(copy)});
    find_script(txid, true, Side::wallet);
}

void CashAcct::remove_transaction_hook(const std::string& txid) {
    Guard g(lock_);
    // The proof is removed while the wallet's entry still tells its address and name. In the
    // reverse order an unforced removal could leave both index entries behind.
    remove_verified_tx(txid, false, false);
    wallet_reg_tx_.erase(txid);
}

void CashAcct::add_unverified_tx_hook(const std::string& txid, int /*height*/) {
    Guard g(lock_);
    if (!lookup_script(txid, true))
        return;
    remove_verified_tx(txid, false, false);
    find_script(txid, true, Side::wallet);
}

void CashAcct::add_verified_tx_hook(const std::string& txid, const TxMinedInfo& info,
                                    const BlockHeader& header) {
    std::vector<Event> events;
    {
        Guard g(lock_);
        if (!lookup_script(txid, true))
            return;
        if (auto proven = record_proof(txid, info.height, header, Side::wallet))
            events.push_back({"ca_verified_tx", {std::any(*proven)}});
    }
    fire(std::move(events));
}

void CashAcct::verification_failed_hook(const std::string& txid, const std::string& reason) {
    {
        Guard g(lock_);
        if (!lookup_script(txid, true))
            return;
        find_script(txid, true, Side::wallet);
    }
    fire({{"ca_verification_failed", {std::any(txid), std::any(reason)}}});
}

void CashAcct::undo_verifications_hook(const std::set<std::string>& txids) {
    Guard g(lock_);
    for (const std::string& txid : txids) {
        if (!lookup_script(txid, true))
            continue;
        remove_verified_tx(txid, false, false);
        find_script(txid, true, Side::wallet);
    }
    // Cached blocks and the hashes computed from them may describe blocks no longer followed.
    minimal_ch_cache_ = new_minimal_cache();
    processed_blocks_ = new_processed_blocks();
}

void CashAcct::on_clear_history() {
    Guard g(lock_);
    reset();
}

// ---------------------------------------------------------------------------------------------
// The companion's own verifier

std::map<std::string, int> CashAcct::get_unverified_txs() const {
    Guard g(lock_);
    return ext_unverif_;
}

void CashAcct::add_verified_tx(const std::string& txid, const TxMinedInfo& info,
                               const BlockHeader& header) {
    // The wallet's lock alone, released before the companion's is taken.
    auto w = wallet();
    const bool wallet_tx = w && w->has_transaction(txid);
    std::vector<Event> events;
    {
        Guard g(lock_);
        // Leaves the queue even if record_proof then yields nothing; otherwise is_up_to_date would
        // stay false and get_unverified_txs would go on offering the transaction.
        ext_unverif_.erase(txid);
        if (auto proven =
                record_proof(txid, info.height, header, wallet_tx ? Side::wallet : Side::ext))
            events.push_back({"ca_verified_tx", {std::any(*proven)}});
    }
    fire(std::move(events));
}

bool CashAcct::is_up_to_date() const {
    Guard g(lock_);
    return ext_unverif_.empty();
}

void CashAcct::save_verified_tx(bool write) { save(write); }

// Takes back external proofs at or above the given height whose block has changed, and queues them
// again at the same height. Transactions held in wallet_reg_tx_ are left out;
// undo_verifications_hook deals with those. A missing header counts as a change. With height
// 600003, a proof at 600000 is not even examined.
std::set<std::string> CashAcct::undo_verifications(const Blockchain& chain, int height) {
    std::vector<VerifTx> candidates;
    {
        Guard g(lock_);
        for (const auto& [txid, proof] : v_tx_)
            if (proof.block_height >= height && !wallet_reg_tx_.count(txid))
                candidates.push_back(proof);
    }
    // Headers are read without the companion's lock: the chain has its own.
    std::vector<VerifTx> changed;
    for (const VerifTx& proof : candidates) {
        auto header = chain.read_header(proof.block_height);
        if (!header || hash_header_hex(*header) != proof.block_hash)
            changed.push_back(proof);
    }
    std::set<std::string> undone;
    Guard g(lock_);
    for (const VerifTx& proof : changed) {
        // While the headers were read without the lock, the proof may have been removed, replaced
        // by one for another block or taken over by the wallet. Comparing with the earlier copy
        // undoes it just if it is unchanged.
        auto it = v_tx_.find(proof.txid);
        if (it == v_tx_.end() || it->second != proof || wallet_reg_tx_.count(proof.txid))
            continue; // changed meanwhile
        remove_verified_tx(proof.txid, false, false);
        ext_unverif_.insert_or_assign(proof.txid, proof.block_height);
        undone.insert(proof.txid);
    }
    return undone;
}

void CashAcct::verification_failed(const std::string& txid, const std::string& reason) {
    {
        Guard g(lock_);
        // The position decides how much goes. Position 5 forgets the transaction on both sides.
        // Positions 0 to 2 drop the proof and the external entries but keep the wallet's
        // registration. At other positions a complete registration stays as it is, while one that
        // is not complete is treated like 0 to 2. An unknown text changes nothing, yet the event
        // is still fired.
        const auto index = reason_index(reason);
        if (!index) {
            print_error("verification_failed: unknown reason", reason, "for", txid);
        } else if (*index == 5) {
            // The server does not know it: nothing of it can ever be proven.
            forget_txid(txid, true);
        } else if (*index <= 2 || !lookup_script(txid)) {
            // Nothing asks for this proof again: a registration still waiting for its collision
            // hash goes too, or the wallet hooks would keep finding it.
            remove_verified_tx(txid, false, false);
            ext_unverif_.erase(txid);
            ext_reg_tx_.erase(txid);
            ext_incomplete_tx_.erase(txid);
        }
        // error_response and misc_failure keep everything: the proof is tried at the next start.
    }
    fire({{"ca_verification_failed", {std::any(txid), std::any(reason)}}});
}

std::any CashAcct::event_object() { return std::any(wallet()); }

} // namespace zelvar::cashacct
