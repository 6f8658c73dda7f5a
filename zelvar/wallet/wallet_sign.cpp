// Signing-related wallet operations: completing inputs for the key stores, signing, messages,
// key export, the Schnorr choice, sweeping outside keys and the pruned-output cleaner.

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/outpoint.h"
#include "zelvar/chain/xpubkey.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/schnorr.h"
#include "zelvar/wallet/address_chain.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar {

namespace {

using Guard = WalletGuard;

// Below this a sweep output is refused, whatever the network.
constexpr int64_t SWEEP_DUST_THRESHOLD = 546;

bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The signer name a deterministic key store gives the key at (change, index).
std::string signer_name(const KeyStore& keystore, bool change, int index) {
    auto c = static_cast<uint32_t>(change ? 1 : 0);
    auto i = static_cast<uint32_t>(index);
    if (auto* xpub = dynamic_cast<const Xpub*>(&keystore))
        return xpub->get_xpubkey(c, i);
    if (auto* old = dynamic_cast<const Old_KeyStore*>(&keystore))
        return old->get_xpubkey(c, i);
    throw Error("key store has no signer names");
}

KeyDerivation to_derivation(const AddressIndex& index) {
    if (const auto* p = std::get_if<std::pair<bool, int>>(&index))
        return std::make_pair(static_cast<uint32_t>(p->first ? 1 : 0),
                              static_cast<uint32_t>(p->second));
    return std::get<PublicKey>(index);
}

// The reply of "blockchain.transaction.get" as a parsed transaction whose id is `tx_hash`.
// Error for a reply of another type, bytes that do not parse, or another transaction.
TransactionPtr checked_server_tx(const json& reply, const std::string& tx_hash) {
    if (!reply.is_string())
        throw Error("the server's reply is not transaction hex");
    auto tx = std::make_shared<Transaction>(reply.get<std::string>());
    tx->outputs(); // parses: junk is refused here, not later
    const auto id = tx->txid_fast();
    if (!id || *id != tx_hash)
        throw Error("txid mismatch");
    return tx;
}

} // namespace

namespace sig_info {

void standard(TxInput& txin, const KeyStore& keystore, bool change, int index) {
    txin.x_pubkeys = std::vector<std::string>{signer_name(keystore, change, index)};
    txin.signatures = {""};
    txin.num_sig = 1;
}

void multisig(TxInput& txin, const std::vector<KeyStore*>& keystores, int m, bool change,
              int index) {
    std::vector<std::string> names;
    names.reserve(keystores.size());
    for (const KeyStore* ks : keystores)
        names.push_back(signer_name(*ks, change, index));
    txin.signatures.assign(names.size(), "");
    txin.x_pubkeys = std::move(names);
    txin.pubkeys.reset();
    txin.num_sig = m;
}

void imported_key(TxInput& txin, const PublicKey& pubkey) {
    txin.x_pubkeys = std::vector<std::string>{bh2u(pubkey.pubkey())};
    txin.signatures = {""};
    txin.num_sig = 1;
}

void imported_address(TxInput& txin, const Address& address) {
    txin.x_pubkeys = std::vector<std::string>{"fd" + address.to_script_hex()};
    txin.signatures = {""};
}

} // namespace sig_info

// ---------------------------------------------------------------------------------------------
// Signing

void Abstract_Wallet::give_wallet_advice(const Transaction& tx) {
    Guard g(lock_);
    std::vector<BIP32_KeyStore*> stores;
    for (KeyStore* k : get_keystores())
        if (auto* b = dynamic_cast<BIP32_KeyStore*>(k))
            stores.push_back(b);
    if (stores.empty())
        return;
    for (const TxInput& txin : tx.inputs()) {
        if (!txin.x_pubkeys)
            continue;
        for (const std::string& x_pubkey : *txin.x_pubkeys) {
            std::optional<Address> address;
            try {
                address = xpubkey_to_address(x_pubkey).second;
            } catch (const Error&) {
                continue; // a name this wallet cannot read is not one of its own
            }
            if (!is_mine(*address))
                continue;
            const AddressIndex index = get_address_index(*address);
            const auto* p = std::get_if<std::pair<bool, int>>(&index);
            if (!p)
                continue;
            for (BIP32_KeyStore* b : stores)
                b->set_wallet_advice(*address,
                                     {p->first ? 1u : 0u, static_cast<uint32_t>(p->second)});
        }
    }
}

bool Abstract_Wallet::can_sign(const Transaction& tx) {
    if (tx.is_complete())
        return false;
    give_wallet_advice(tx);
    for (KeyStore* k : get_keystores())
        if (k->can_sign(tx))
            return true;
    return false;
}

TransactionPtr Abstract_Wallet::get_input_tx(const std::string& tx_hash) {
    if (TransactionPtr tx = get_transaction(tx_hash))
        return tx;
    const std::shared_ptr<WalletNetwork> net = network();
    if (!net)
        return nullptr;
    try {
        return checked_server_tx(
            net->synchronous_get({"blockchain.transaction.get", json::array({tx_hash})}), tx_hash);
    } catch (const Error& e) {
        // Not obtainable: the input keeps no value, which the signature hash reports.
        print_error("get_input_tx:", tx_hash, e.what());
        return nullptr;
    }
}

void Abstract_Wallet::add_input_values_to_tx(Transaction& tx) {
    std::map<std::string, TransactionPtr> funding; // one look-up per funding transaction
    const size_t n_inputs = tx.inputs().size();
    for (size_t i = 0; i < n_inputs; ++i) {
        const TxInput& txin = tx.inputs()[i];
        if (txin.value || txin.type == TxInType::coinbase || !txin.prevout_hash || !txin.prevout_n)
            continue;
        const std::string hash = *txin.prevout_hash;
        const uint32_t n = *txin.prevout_n;
        auto it = funding.find(hash);
        if (it == funding.end())
            it = funding.emplace(hash, get_input_tx(hash)).first;
        const TransactionPtr& prev = it->second;
        if (!prev || n >= prev->outputs().size())
            continue;
        TxInput& edited = tx.edit_inputs()[i];
        edited.value = prev->outputs()[n].value;
        edited.prev_tx = prev;
    }
}

void Abstract_Wallet::add_hw_info(Transaction& tx) {
    bool needs_prevtx = false;
    for (KeyStore* k : get_keystores())
        if (auto* hw = dynamic_cast<Hardware_KeyStore*>(k))
            needs_prevtx = needs_prevtx || (hw->needs_prevtx() && hw->can_sign(tx));
    if (needs_prevtx) {
        std::map<std::string, TransactionPtr> funding;
        const size_t n_inputs = tx.inputs().size();
        for (size_t i = 0; i < n_inputs; ++i) {
            const TxInput& txin = tx.inputs()[i];
            if (txin.prev_tx || !txin.prevout_hash || txin.type == TxInType::coinbase)
                continue;
            const std::string hash = *txin.prevout_hash;
            auto it = funding.find(hash);
            if (it == funding.end())
                it = funding.emplace(hash, get_input_tx(hash)).first;
            if (it->second)
                tx.edit_inputs()[i].prev_tx = it->second;
        }
    }

    json info = json::object();
    const std::vector<std::string> xpubs = get_master_public_keys();
    for (const TxOutput& out : tx.outputs()) {
        const Address* address = std::get_if<Address>(&out.destination);
        if (!address || !is_change(*address))
            continue;
        const AddressIndex index = get_address_index(*address);
        const auto* p = std::get_if<std::pair<bool, int>>(&index);
        if (!p)
            continue;
        const std::vector<std::string> pubkeys = get_public_keys(*address);
        std::vector<std::pair<std::string, std::string>> pairs;
        for (size_t k = 0; k < std::min(pubkeys.size(), xpubs.size()); ++k)
            pairs.emplace_back(pubkeys[k], xpubs[k]);
        std::sort(pairs.begin(), pairs.end());
        json sorted_xpubs = json::array();
        for (const auto& pr : pairs)
            sorted_xpubs.push_back(pr.second);
        const std::optional<int> m = multisig_m();
        info[address->to_storage_string()] = {
            {"index", json::array({p->first ? 1 : 0, p->second})},
            {"xpubs", sorted_xpubs},
            {"m", m ? json(*m) : json(nullptr)},
            {"script_type", std::string(txin_type_name(get_txin_type(*address)))}};
    }
    tx.output_info = std::move(info);
}

void Abstract_Wallet::sign_transaction(Transaction& tx, const std::optional<std::string>& password,
                                       bool use_cache) {
    if (is_watching_only())
        return;
    add_input_values_to_tx(tx);
    give_wallet_advice(tx);
    const std::vector<KeyStore*> keystores = get_keystores();
    if (std::any_of(keystores.begin(), keystores.end(), [&](KeyStore* k) {
            return dynamic_cast<Hardware_KeyStore*>(k) && k->can_sign(tx);
        }))
        add_hw_info(tx);
    // A wrong password must fail before any store has signed, so that no half-signed
    // transaction is left behind.
    for (KeyStore* k : keystores)
        if (k->may_have_password() && k->can_sign(tx))
            k->check_password(password);
    for (KeyStore* k : keystores) {
        try {
            if (k->can_sign(tx))
                k->sign_transaction(tx, password, use_cache);
        } catch (const UserCancelled&) {
            continue;
        }
    }
}

void Abstract_Wallet::check_password(const std::optional<std::string>& password) const {
    if (KeyStore* k = get_keystore())
        k->check_password(password);
}

// ---------------------------------------------------------------------------------------------
// Messages and keys

namespace {

// Refuses `address` unless the key store's keys at the index the wallet lists for it (and the
// exported key, when given) make that very address in the kind's form. The listed index is only
// as good as the wallet file, and a file changed by someone else must not hand out, or sign
// with, a key of another address.
void require_own_keys(const Abstract_Wallet& w, const Address& address,
                      const std::optional<std::string>& key_pubkey_hex = std::nullopt) {
    const std::vector<std::string> pubkeys = w.get_public_keys(address);
    bool ok = !pubkeys.empty();
    if (ok && key_pubkey_hex)
        ok = std::find(pubkeys.begin(), pubkeys.end(), *key_pubkey_hex) != pubkeys.end();
    if (ok) {
        // Deterministic kinds know how their keys make an address (P2PKH or m-of-n P2SH);
        // imported keys are one P2PKH key each. Making an address changes no state.
        if (auto* deriver = dynamic_cast<AddressDeriver*>(const_cast<Abstract_Wallet*>(&w)))
            ok = deriver->pubkeys_to_address(pubkeys) == address;
        else
            ok = pubkeys.size() == 1 &&
                 Address::from_pubkey(std::string_view(pubkeys[0])) == address;
    }
    if (!ok)
        throw Error(
            fmt::format(fmt::runtime(_("The keys of this wallet do not belong to address {}")),
                        address.to_ui_string()));
}

} // namespace

bytes Abstract_Wallet::sign_message(const Address& address, std::string_view message,
                                    const std::optional<std::string>& password) {
    KeyStore* k = get_keystore();
    if (!k)
        throw Error(_("This wallet has no keys"));
    const KeyDerivation derivation = to_derivation(get_address_index(address));
    require_own_keys(*this, address);
    const bytes text(message.begin(), message.end());
    return k->sign_message(derivation, text, password);
}

bytes Abstract_Wallet::decrypt_message(const std::string& pubkey_hex, std::string_view message,
                                       const std::optional<std::string>& password) {
    KeyStore* k = get_keystore();
    if (!k)
        throw Error(_("This wallet has no keys"));
    const std::optional<Address> address = pubkey_to_address(pubkey_hex);
    if (!address)
        throw Error(fmt::format("Public key {} not found", pubkey_hex));
    return k->decrypt_message(to_derivation(get_address_index(*address)), message, password);
}

std::string Abstract_Wallet::export_private_key(const Address& address,
                                                const std::optional<std::string>& password) const {
    if (is_watching_only())
        return {};
    const auto* k = dynamic_cast<const Software_KeyStore*>(get_keystore());
    if (!k)
        return {};
    const PrivateKey key = k->get_private_key(to_derivation(get_address_index(address)), password);
    require_own_keys(*this, address, public_key_from_private_key(key.first.get(), key.second));
    return serialize_privkey(key.first.get(), key.second, txin_type_name(get_txin_type(address)));
}

// ---------------------------------------------------------------------------------------------
// Schnorr choice

bool Abstract_Wallet::is_schnorr_possible(std::deque<std::string>* reasons) const {
    bool device = is_hardware();
    for (KeyStore* k : get_keystores())
        device = device || dynamic_cast<Hardware_KeyStore*>(k) != nullptr;
    const bool possible = !is_multisig() && !device;
    if (!possible && reasons)
        reasons->push_front(_("Schnorr signatures are disabled for this wallet type."));
    return possible;
}

bool Abstract_Wallet::is_schnorr_enabled() const {
    if (!is_schnorr_possible())
        return false;
    const json stored = storage().get("sign_schnorr");
    if (stored.is_number())
        return stored.get<double>() != 0;
    if (stored.is_boolean())
        return stored.get<bool>();
    // The slow generic signer is still used for Schnorr; only a fast curve library without
    // fast Schnorr signing makes Schnorr the slower choice.
    return !is_watching_only() && (schnorr::has_fast_sign() || !is_using_fast_ecc());
}

void Abstract_Wallet::set_schnorr_enabled(bool flag) {
    storage().put("sign_schnorr", flag ? 2 : 0);
}

// ---------------------------------------------------------------------------------------------
// Sweeping outside keys

std::pair<std::vector<TxInput>, KeyPairMap>
Abstract_Wallet::sweep_preparations(const std::vector<std::string>& privkeys,
                                    WalletNetwork& network, size_t imax) {
    std::vector<TxInput> inputs;
    KeyPairMap keypairs;

    // Asks for the coins of one (type, key) pair; false once the input limit is reached.
    auto find_utxos = [&](TxInType type, const bytes& secret, bool compressed) {
        const std::string pubkey = public_key_from_private_key(secret, compressed);
        const PublicKey key = PublicKey::from_pubkey(std::string_view(pubkey));
        const std::string scripthash =
            type == TxInType::p2pkh ? key.address().to_scripthash_hex() : key.to_scripthash_hex();
        const json unspent = network.synchronous_get(
            {"blockchain.scripthash.listunspent", json::array({scripthash})});
        if (!unspent.is_array())
            throw Error("listunspent: the server's reply is not a list");
        keypairs.insert_or_assign(pubkey, KeyPair{SecretKey(secret), compressed});
        for (const json& item : unspent) {
            if (inputs.size() >= imax)
                return false;
            if (!item.is_object() || !item.contains("tx_hash") || !item["tx_hash"].is_string() ||
                !item.contains("tx_pos") || !item["tx_pos"].is_number_integer() ||
                !item.contains("value") || !item["value"].is_number_integer())
                throw Error("listunspent: malformed item");
            const std::string tx_hash = item["tx_hash"].get<std::string>();
            // Read as signed: a too-large unsigned value becomes negative and is refused.
            const int64_t tx_pos = item["tx_pos"].get<int64_t>();
            const int64_t value = item["value"].get<int64_t>();
            if (tx_hash.size() != 64 ||
                !std::all_of(tx_hash.begin(), tx_hash.end(), is_lower_hex_digit) || tx_pos < 0 ||
                tx_pos > 0xffffffffLL || value < 0)
                throw Error("listunspent: malformed item");
            TxInput txin;
            txin.type = type;
            if (type == TxInType::p2pkh)
                txin.address = key.address();
            txin.prevout_hash = tx_hash;
            txin.prevout_n = static_cast<uint32_t>(tx_pos);
            txin.value = value;
            txin.pubkeys = std::vector<std::string>{pubkey};
            txin.x_pubkeys = std::vector<std::string>{pubkey};
            txin.signatures = {""};
            txin.num_sig = 1;
            inputs.push_back(std::move(txin));
        }
        return inputs.size() < imax;
    };

    for (size_t i = 0; i < privkeys.size(); ++i) {
        const std::string& sec = privkeys[i];
        DeserializedPrivkey key = deserialize_privkey(sec, net(), i + 1);
        ScopedWipe wipe{key.secret};
        // The position, never the key: these texts reach logs and replies.
        if (key.txin_type == "p2sh")
            throw ValueError(fmt::format(
                fmt::runtime(_("The specified WIF key #{} is a p2sh WIF key. These key types "
                               "cannot be swept.")),
                i + 1));
        if (!find_utxos(TxInType::p2pkh, key.secret, key.compressed))
            break;
        bool more = true;
        if (is_minikey(sec)) // minikeys carry no compression flag: try both
            more = find_utxos(TxInType::p2pkh, key.secret, !key.compressed);
        else // WIF does not tell P2PKH from P2PK coins
            more = find_utxos(TxInType::p2pk, key.secret, key.compressed);
        if (!more)
            break;
    }
    if (inputs.empty())
        throw ValueError(_("No inputs found. (Note that inputs need to be confirmed)"));
    return {std::move(inputs), std::move(keypairs)};
}

TransactionPtr Abstract_Wallet::sweep(const std::vector<std::string>& privkeys,
                                      WalletNetwork& network, const SimpleConfig& config,
                                      const Address& recipient, std::optional<int64_t> fee,
                                      size_t imax, bool sign_schnorr) {
    auto [inputs, keypairs] = sweep_preparations(privkeys, network, imax);
    int64_t total = 0;
    for (const TxInput& txin : inputs)
        total = add_amounts(total, txin.value.value_or(0));
    if (!fee) {
        auto estimate = Transaction::from_io(inputs, {TxOutput{TYPE_ADDRESS, recipient, total}}, 0,
                                             sign_schnorr);
        fee = config.estimate_fee(static_cast<int64_t>(estimate->estimated_size()));
    }
    const int64_t left = total - *fee;
    if (left < 0)
        throw NotEnoughFunds(_("Not enough funds on address.") +
                             fmt::format("\nTotal: {} satoshis\nFee: {}", total, *fee));
    if (left < SWEEP_DUST_THRESHOLD)
        throw NotEnoughFunds(_("Not enough funds on address.") +
                             fmt::format("\nTotal: {} satoshis\nFee: {}\nDust Threshold: {}", total,
                                         *fee, SWEEP_DUST_THRESHOLD));
    const int height = network.get_local_height();
    auto tx = Transaction::from_io(std::move(inputs), {TxOutput{TYPE_ADDRESS, recipient, left}},
                                   static_cast<uint32_t>(std::max(height, 0)), sign_schnorr);
    tx->BIP_LI01_sort();
    tx->sign(keypairs);
    return tx;
}

// ---------------------------------------------------------------------------------------------
// The pruned-output cleaner

struct Abstract_Wallet::PrunedTxoCleaner {
    // What the thread shares with the wallet.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::string> queue; // "" ends the thread
        bool finished = false;
        CleanerOptions options;
    };

    std::shared_ptr<State> state;
    std::thread thread;

    ~PrunedTxoCleaner() {
        if (!thread.joinable())
            return;
        {
            std::lock_guard g(state->mutex);
            state->queue.push_back("");
        }
        state->cv.notify_all();
        // Never block here: this may run on the thread itself when it held the last reference.
        thread.detach();
    }

    static void run(const std::weak_ptr<Abstract_Wallet>& weak, const std::shared_ptr<State>& st);
};

namespace {
// A name the cleaner cannot read comes from a damaged file or a wrong message: the thread stops.
std::pair<std::string, uint32_t> watched_outpoint(const std::string& ser) {
    auto outpoint = parse_outpoint_name(ser);
    if (!outpoint)
        throw ValueError("bad prevout '" + ser + "': expected txid:n");
    return *std::move(outpoint);
}
} // namespace

// The cleaner's thread. A pruned spend waits for its funding output, which may not be ours
// (an input script not understood says nothing), and until it is settled its spender shows no
// delta. The thread keeps its own set of watched outputs: pruned_txo at the start, then the
// wallet's "h:n" and "r_h:n" messages. It wakes on a message, or after 5 s with work waiting
// (20 s without), and makes a pass at most once a second and only while the wallet is up to
// date. A pass unwatches what the wallet settled meanwhile, then looks up each watched funding
// transaction: the wallet's copy, the shared cache, else the server, a failed look-up being
// retried on the next pass. An output that is not ours, or does not exist, ends its pruned
// spend; an own one stays pruned until its transaction reaches add_transaction. The wallet lock
// is held only for short reads and updates, never across a server call, which the network
// thread answers while needing that lock. The thread holds the wallet weakly and ends when told
// to, or once the wallet is gone, has no network or no longer runs this cleaner. Removals reach
// the file only with the wallet's next save.
void Abstract_Wallet::PrunedTxoCleaner::run(const std::weak_ptr<Abstract_Wallet>& weak,
                                            const std::shared_ptr<State>& st) {
    const std::string me = "clean_pruned_txo_thread";
    const CleanerOptions& opt = st->options;
    auto log = [&](const std::string& text) { opt.log(me + text); };
    std::map<std::string, std::set<uint32_t>> watched; // funding hash → output indices

    auto unwatch = [&](const std::string& h, uint32_t n) {
        auto it = watched.find(h);
        if (it == watched.end())
            return;
        it->second.erase(n);
        if (it->second.empty())
            watched.erase(it);
    };
    auto watch = [&](const std::string& ser) {
        const auto [h, n] = watched_outpoint(ser);
        watched[h].insert(n);
    };
    auto keep_running = [&] {
        auto w = weak.lock();
        if (!w)
            return false;
        Guard g(w->lock_);
        return w->network_ && w->pruned_txo_cleaner_ && w->pruned_txo_cleaner_->state == st;
    };
    auto can_do_work = [&] { return !watched.empty() && opt.is_up_to_date(); };
    struct OnExit {
        std::function<void()> fn;
        ~OnExit() { fn(); }
    } on_exit{[&] {
        log(": thread exiting");
        {
            std::lock_guard g(st->mutex);
            st->finished = true;
        }
        st->cv.notify_all();
    }};

    try {
        log(": thread started");
        {
            auto w = weak.lock();
            if (!w)
                return;
            Guard g(w->lock_);
            for (const auto& entry : w->pruned_txo_)
                watch(entry.first);
        }
        double last = opt.clock();
        while (keep_running()) {
            const double timeout = can_do_work() ? 5.0 : 20.0;
            std::optional<std::string> message;
            {
                std::unique_lock lk(st->mutex);
                opt.wait(lk, st->cv, timeout, [&] { return !st->queue.empty(); });
                if (!st->queue.empty()) {
                    message = std::move(st->queue.front());
                    st->queue.pop_front();
                }
            }
            if (message) {
                if (message->empty())
                    return;
                if (message->starts_with("r_")) {
                    const auto [h, n] = watched_outpoint(message->substr(2));
                    unwatch(h, n);
                } else {
                    watch(*message);
                }
            }
            if (!can_do_work())
                continue;
            const double t0 = opt.clock();
            if (t0 - last < 1.0) // at most one pass a second
                continue;
            last = t0;

            // Spends resolved meanwhile need no look-up.
            {
                auto w = weak.lock();
                if (!w)
                    return;
                Guard g(w->lock_);
                for (auto& [h, outs] : std::map(watched))
                    for (uint32_t n : outs)
                        if (!w->pruned_txo_.count(outpoint_name(h, n)))
                            unwatch(h, n);
            }

            size_t removed = 0;
            for (const auto& [h, outs] : std::map(watched)) {
                TransactionPtr tx;
                std::shared_ptr<WalletNetwork> net;
                {
                    auto w = weak.lock();
                    if (!w)
                        return;
                    tx = w->get_transaction(h);
                    net = w->network();
                }
                try {
                    if (!tx)
                        tx = Transaction::tx_cache_get(h);
                    if (tx) {
                        tx->outputs();
                    } else {
                        if (!net)
                            throw Error("no network");
                        // Without the wallet lock: the network thread needs it meanwhile.
                        tx = checked_server_tx(
                            net->synchronous_get({"blockchain.transaction.get", json::array({h})}),
                            h);
                        Transaction::tx_cache_put(*tx, h);
                    }
                } catch (const std::exception& e) {
                    log(fmt::format(": Error retrieving txid {} : {}", h, e.what()));
                    if (!keep_running())
                        return;
                    continue;
                }
                if (!keep_running())
                    return;
                const auto& outputs = tx->outputs();
                for (uint32_t n : outs) {
                    const std::string ser = outpoint_name(h, n);
                    if (n >= outputs.size()) {
                        log(": ERROR -- could not find output " + ser);
                        unwatch(h, n);
                        auto w = weak.lock();
                        if (!w)
                            return;
                        Guard g(w->lock_);
                        if (w->drop_pruned(ser))
                            ++removed;
                        continue;
                    }
                    {
                        auto w = weak.lock();
                        if (!w)
                            return;
                        Guard g(w->lock_);
                        const Address* a = std::get_if<Address>(&outputs[n].destination);
                        const bool mine = a && w->is_mine(*a);
                        // Own outputs are resolved when their transaction arrives.
                        if (!mine && w->drop_pruned(ser))
                            ++removed;
                    }
                    unwatch(h, n);
                }
            }
            if (removed) {
                {
                    auto w = weak.lock();
                    if (!w)
                        return;
                    Guard g(w->lock_);
                    json pruned = json::object();
                    for (const auto& [k, v] : w->pruned_txo_)
                        pruned[k] = v;
                    // Put only: this thread may not write the file; the next save does.
                    w->storage_->put("pruned_txo", std::move(pruned));
                    // The spenders' amounts are known now: windows that showed them as
                    // unknown redraw instead of waiting for some later change.
                    w->fire_network_event("wallet_updated", {});
                }
                log(fmt::format(": removed {} (non-relevant) pruned_txo's in {:.2f} seconds",
                                removed, opt.clock() - t0));
            }
        }
    } catch (...) {
        log(": " + describe_current_exception());
    }
}

void Abstract_Wallet::start_pruned_txo_cleaner_thread(CleanerOptions options) {
    stop_pruned_txo_cleaner_thread();
    if (!options.clock)
        options.clock = [] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    if (!options.wait)
        options.wait = [](std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          double seconds, const std::function<bool()>& ready) {
            cv.wait_for(lock, std::chrono::duration<double>(seconds), ready);
        };
    if (!options.is_up_to_date)
        options.is_up_to_date = [] { return true; };
    if (!options.log)
        options.log = [name = "[" + diagnostic_name() + "]"](const std::string& line) {
            zelvar::print_error(name, line);
        };

    auto cleaner = std::make_shared<PrunedTxoCleaner>();
    cleaner->state = std::make_shared<PrunedTxoCleaner::State>();
    cleaner->state->options = std::move(options);

    Guard g(lock_);
    if (!network_)
        return;
    pruned_txo_cleaner_ = cleaner;
    // Started under the lock: its first step waits for it, by then the wallet knows it. A
    // cleaner that outlives its wallet is let go, so the end of the process must be able to end
    // it.
    cleaner->thread = start_stoppable_thread(
        "clean_pruned_txo_thread",
        [weak = weak_from_this(), st = cleaner->state] { PrunedTxoCleaner::run(weak, st); },
        [st = cleaner->state] {
            {
                std::lock_guard lk(st->mutex);
                st->queue.push_back("");
            }
            st->cv.notify_all();
        },
        ThreadOptions{.may_write_wallet = false});
}

void Abstract_Wallet::stop_pruned_txo_cleaner_thread() {
    std::shared_ptr<PrunedTxoCleaner> cleaner;
    {
        Guard g(lock_);
        cleaner = std::move(pruned_txo_cleaner_);
        pruned_txo_cleaner_.reset();
    }
    if (!cleaner || !cleaner->thread.joinable())
        return;
    auto& st = *cleaner->state;
    if (cleaner->thread.get_id() == std::this_thread::get_id()) {
        cleaner->thread.detach();
        return;
    }
    bool finished = false;
    {
        std::unique_lock lk(st.mutex);
        st.queue.push_back("");
        st.cv.notify_all();
        const double end = st.options.clock() + 3.0;
        while (!st.finished) {
            const double left = end - st.options.clock();
            if (left <= 0)
                break;
            st.options.wait(lk, st.cv, left, [&] { return st.finished; });
        }
        finished = st.finished;
    }
    if (finished)
        cleaner->thread.join();
    else
        cleaner->thread.detach(); // it ends at its next check, holding only weak references
}

void Abstract_Wallet::pruned_txo_cleaner_send(const std::string& message) {
    std::shared_ptr<PrunedTxoCleaner> cleaner;
    {
        Guard g(lock_);
        cleaner = pruned_txo_cleaner_;
    }
    if (!cleaner)
        return;
    {
        std::lock_guard g(cleaner->state->mutex);
        cleaner->state->queue.push_back(message);
    }
    cleaner->state->cv.notify_all();
}

bool Abstract_Wallet::pruned_txo_cleaner_running() const {
    Guard g(lock_);
    return pruned_txo_cleaner_ != nullptr;
}

TransactionPtr Abstract_Wallet::mktx(const std::vector<PaymentOutput>& outputs,
                                     const std::optional<std::string>& password,
                                     const SimpleConfig& config, const FeeArg& fee,
                                     const std::optional<Address>& change_addr,
                                     const std::optional<std::vector<Address>>& domain,
                                     std::optional<bool> sign_schnorr) {
    const std::vector<Coin> coins = get_spendable_coins(domain, config);
    TransactionPtr tx =
        make_unsigned_transaction(coins, outputs, config, fee, change_addr, sign_schnorr);
    sign_transaction(*tx, password);
    return tx;
}

bool Abstract_Wallet::drop_pruned(const std::string& ser) {
    ZELVAR_ASSERT_HELD(lock_);
    auto it = pruned_txo_.find(ser);
    if (it == pruned_txo_.end())
        return false;
    const std::string spender = it->second;
    pruned_txo_.erase(it);
    unmark_pruned_spender(spender);
    return true;
}

} // namespace zelvar
