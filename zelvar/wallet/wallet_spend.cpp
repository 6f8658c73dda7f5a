// Spending: spendable coins, completing own inputs, change-address policy and reservations,
// and building unsigned transactions through the privacy coin chooser.

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "zelvar/base/hooks.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/invariant.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/outpoint.h"
#include "zelvar/crypto/random.h"
#include "zelvar/wallet/address_chain.h"
#include "zelvar/wallet/coinchooser.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar {

namespace {

// Wide enough for products of two amounts.
__extension__ typedef __int128 i128;

using Guard = WalletGuard;

// Copies just what the coin itself knows. The callers add the wallet's type and the signer info
// afterwards, through own_input_address and add_input_sig_info.
TxInput input_of_coin(const Coin& coin) {
    TxInput txin;
    txin.prevout_hash = coin.prevout_hash;
    txin.prevout_n = coin.prevout_n;
    txin.address = coin.address;
    txin.value = coin.value;
    // A coin of a foreign P2PKH address still needs a type for size estimates; own coins get
    // the wallet's type.
    if (coin.address.kind() == Address::ADDR_P2PKH)
        txin.type = TxInType::p2pkh;
    return txin;
}

// A uniform index below n from the random source.
size_t uniform_index(RandomSource& random, size_t n) {
    // The caller must pass a non-zero n, because range is used as a divisor here.
    const uint64_t range = n;
    // Reject the top values that would favour small indices.
    const uint64_t limit =
        std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % range;
    for (;;) {
        uint8_t buf[8];
        random.fill(std::span<uint8_t>(buf, sizeof buf));
        uint64_t v = 0;
        for (uint8_t b : buf)
            v = (v << 8) | b;
        if (v < limit)
            return static_cast<size_t>(v % range);
    }
}

bool contains(const std::vector<Address>& list, const Address& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
}

json address_texts(const std::vector<Address>& addresses) {
    json out = json::array();
    for (const Address& a : addresses)
        out.push_back(a.to_storage_string());
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Fees and coins

int64_t Abstract_Wallet::relayfee(std::optional<int64_t> server_relay_fee) {
    // A missing, zero or negative server fee counts as not reported and gives the default. The cap
    // is applied afterwards, so a server cannot push the result above MAX_RELAY_FEE.
    const int64_t fee =
        server_relay_fee && *server_relay_fee > 0 ? *server_relay_fee : DEFAULT_RELAY_FEE;
    return std::min(fee, MAX_RELAY_FEE);
}

// The network seam does not report the server's relay fee yet.
int64_t Abstract_Wallet::relayfee() const { return relayfee(std::nullopt); }

std::vector<Coin>
Abstract_Wallet::get_spendable_coins(const std::optional<std::vector<Address>>& domain,
                                     const SimpleConfig& config, bool isInvoice) {
    // An invoice demands confirmed coins whatever the setting says. Otherwise the setting decides,
    // and a missing setting admits unconfirmed coins.
    const bool confirmed_only = isInvoice || json_truthy(config.get("confirmed_only", false));
    UtxoOptions options;
    options.domain = domain;
    options.exclude_frozen = true;
    options.mature = true;
    options.confirmed_only = confirmed_only;
    options.exclude_slp = true;
    return get_utxos(options);
}

// Finds or creates the memo's record for an address. Foreign addresses get a record too, without
// the mine mark, so a list with many coins of one address asks is_mine once. The io pointer refers
// to the wallet's own address data and may be used only while lock_ is held.
Abstract_Wallet::OwnInputMemo::Entry& Abstract_Wallet::memo_entry(OwnInputMemo& memo,
                                                                  const Address& address) const {
    ZELVAR_ASSERT_HELD(lock_);
    if (OwnInputMemo::Entry* known = memo.find(address))
        return *known;
    auto [it, fresh] = memo.by_address.try_emplace(address);
    if (fresh && is_mine(address)) {
        it->second.mine = true;
        it->second.type = get_txin_type(address);
        it->second.io = &addr_io(address);
    }
    memo.last_address = &it->first;
    memo.last_entry = &it->second;
    return it->second;
}

// Fills in type and value for an input of the wallet, and returns null for a foreign or incomplete
// one. The result points into txin.address, so it must be used before the input is moved or its
// address changed. An own input whose coin is not among the received ones still returns its
// address and keeps the value it came with.
const Address* Abstract_Wallet::own_input_address(TxInput& txin, OwnInputMemo& memo) const {
    ZELVAR_ASSERT_HELD(lock_);
    if (!txin.address || !txin.prevout_hash || !txin.prevout_n)
        return nullptr;
    const Address* address = std::get_if<Address>(&*txin.address);
    if (!address)
        return nullptr;
    OwnInputMemo::Entry& m = memo_entry(memo, *address);
    if (!m.mine)
        return nullptr;
    txin.type = m.type;
    // Received coins are keyed as hash:index, for example "ab12:0". The string lives in the memo
    // so that its buffer is reused from coin to coin.
    memo.name.assign(*txin.prevout_hash);
    memo.name += ':';
    memo.name += std::to_string(*txin.prevout_n);
    const auto& received = m.io->received;
    // The wallet lists an address's coins in key order: the next one is most often the answer.
    auto it = m.next_received && *m.next_received != received.end() &&
                      (*m.next_received)->first == memo.name
                  ? *m.next_received
                  : received.find(memo.name);
    if (it != received.end()) {
        txin.value = std::get<1>(it->second);
        // Remembers the following entry as the guess for the next coin of this address. The guess
        // is compared with the wanted key before use, so coins in another order only cost a normal
        // lookup.
        m.next_received = std::next(it);
    }
    return address;
}

TxInput Abstract_Wallet::add_input_info(const Coin& coin) const {
    TxInput txin = input_of_coin(coin);
    add_input_info(txin);
    return txin;
}

// An input that is not the wallet's own, or that lacks its address or outpoint, is left unchanged.
// The lock covers both steps because the memo points into guarded wallet data.
void Abstract_Wallet::add_input_info(TxInput& txin) const {
    Guard g(lock_);
    OwnInputMemo memo;
    if (const Address* address = own_input_address(txin, memo))
        add_input_sig_info(txin, *address);
}

std::vector<TxInput> Abstract_Wallet::add_input_info(const std::vector<Coin>& coins) const {
    Guard g(lock_);
    // One memo serves the whole list, so ownership and type are looked up once per address instead
    // of once per coin.
    OwnInputMemo memo;
    std::vector<TxInput> inputs;
    inputs.reserve(coins.size());
    for (const Coin& coin : coins) {
        inputs.push_back(input_of_coin(coin));
        if (const Address* address = own_input_address(inputs.back(), memo))
            add_input_sig_info(inputs.back(), *address);
    }
    return inputs;
}

// ---------------------------------------------------------------------------------------------
// Change reservations

std::vector<Address> Abstract_Wallet::reserve_change_addresses(int count, bool temporary) {
    // Candidates come from three sources in turn: released addresses, the newest change addresses,
    // then freshly derived ones. The result may hold fewer than count addresses when derivation
    // yields no more, so callers must check its size.
    if (count <= 0)
        return {};
    Guard g(lock_);
    const std::vector<Address> change = get_change_addresses();
    if (change.empty())
        return {}; // a wallet without address derivation
    const size_t limit = AddressChain::gap_limit_for_change;
    // The minimum keeps the start of the range inside the vector: with two change addresses and a
    // larger limit, both are taken.
    const std::vector<Address> last(
        change.end() - static_cast<std::ptrdiff_t>(std::min(limit, change.size())), change.end());

    std::vector<Address> result;
    const auto wanted = static_cast<size_t>(count);
    // True once enough are picked.
    auto consider = [&](const Address& a) REQUIRES(lock_) {
        if (contains(change_reserved_, a) || change_reserved_tmp_.count(a) || has_history(a) ||
            contains(result, a))
            return false;
        // A label means the user has given the address a purpose, so it is not handed out as
        // change.
        if (auto label = get_label_text(a.to_storage_string()); label && !label->empty())
            return false;
        // Picking and reserving happen together under the lock, so no other caller can be given
        // the same address in between.
        result.push_back(a);
        if (temporary)
            change_reserved_tmp_.insert(a);
        else
            change_reserved_.push_back(a);
        return result.size() >= wanted;
    };

    while (!change_unreserved_.empty()) {
        // The address is copied before the erase, which would invalidate a reference to it. It
        // leaves the queue even if consider then rejects it, so used or labelled entries drop out
        // here.
        const Address a = change_unreserved_.front();
        change_unreserved_.erase(change_unreserved_.begin());
        if (consider(a))
            return result;
    }
    for (const Address& a : last)
        if (consider(a))
            return result;
    while (auto a = create_new_change_address())
        if (consider(*a))
            return result;
    return result;
}

void Abstract_Wallet::unreserve_change_address(const Address& address) {
    Guard g(lock_);
    // The check comes before any change, so a throw leaves the reservations as they were.
    if (!is_change(address))
        throw ValueError(fmt::format("{} is not a change address", address.to_ui_string()));
    change_reserved_.erase(std::remove(change_reserved_.begin(), change_reserved_.end(), address),
                           change_reserved_.end());
    change_reserved_tmp_.erase(address);
    // The queue holds an address once, even if it is released repeatedly.
    if (!contains(change_unreserved_, address))
        change_unreserved_.push_back(address);
}

// Returns the same addresses on repeated calls until they gain history, so drafts that are never
// sent do not use up new ones. With count 3 and defaults A (used) and B, A is dropped, B is kept
// and two more are reserved.
std::vector<Address> Abstract_Wallet::get_default_change_addresses(int count) {
    Guard g(lock_);
    std::vector<Address> result;
    const auto wanted = static_cast<size_t>(std::max(count, 0));
    for (auto it = change_reserved_default_.begin();
         it != change_reserved_default_.end() && result.size() < wanted;) {
        if (has_history(*it)) {
            it = change_reserved_default_.erase(it);
            continue;
        }
        result.push_back(*it);
        ++it;
    }
    if (result.size() < wanted) {
        // reserve_change_addresses takes the lock again on this thread, so the guard has to permit
        // nested locking.
        const auto more = reserve_change_addresses(static_cast<int>(wanted - result.size()));
        change_reserved_default_.insert(change_reserved_default_.end(), more.begin(), more.end());
        result.insert(result.end(), more.begin(), more.end());
    }
    return result;
}

void Abstract_Wallet::save_change_reservations() {
    Guard g(lock_);
    storage_->put("change_reserved_default", address_texts(change_reserved_default_));
    storage_->put("change_reserved", address_texts(change_reserved_));
    // Temporary reservations are stored as unreserved, so they do not outlast the session. Working
    // on a copy keeps them reserved in the running wallet.
    std::vector<Address> unreserved = change_unreserved_;
    unreserved.insert(unreserved.end(), change_reserved_tmp_.begin(), change_reserved_tmp_.end());
    storage_->put("change_unreserved", address_texts(unreserved));
}

std::set<Address> Abstract_Wallet::get_change_reserved_tmp() const {
    // Returns a copy made under the lock, so the caller can walk it while reservations change.
    Guard g(lock_);
    return change_reserved_tmp_;
}

std::optional<Address> Abstract_Wallet::dummy_address() const {
    const std::vector<Address> receiving = get_receiving_addresses();
    if (receiving.empty())
        return std::nullopt;
    return receiving.front();
}

// ---------------------------------------------------------------------------------------------
// Transaction construction

namespace {

// The change addresses of a spend without a "max" output, first non-empty answer wins.
std::vector<Address> choose_change_addresses(Abstract_Wallet& wallet,
                                             const std::vector<TxInput>& inputs,
                                             const std::optional<Address>& change_addr,
                                             RandomSource* random) {
    // An address named by the caller overrides everything else, including hooks and the wallet's
    // change settings.
    if (change_addr)
        return {*change_addr};
    if (auto hooked = run_hook(hooks::get_change_addrs, wallet); hooked && !hooked->empty())
        return *hooked;
    const int max_change = wallet.multiple_change() ? Abstract_Wallet::max_change_outputs : 1;
    // This can come back empty, for instance in a wallet without address derivation, and the
    // search then goes on below.
    if (wallet.use_change())
        if (auto addrs = wallet.get_default_change_addresses(max_change); !addrs.empty())
            return addrs;
    // Without a change address, the change returns to the first input address that belongs to the
    // wallet.
    for (const TxInput& txin : inputs) {
        if (!txin.address)
            continue;
        if (const Address* a = std::get_if<Address>(&*txin.address); a && wallet.is_mine(*a))
            return {*a};
    }
    // Reached when no input is the wallet's own. It looks through the newest change addresses for
    // ones without history, and does not reserve them.
    std::vector<Address> unused;
    const std::vector<Address> change = wallet.get_change_addresses();
    const size_t limit = AddressChain::gap_limit_for_change;
    for (auto it = change.end() - static_cast<std::ptrdiff_t>(std::min(limit, change.size()));
         it != change.end() && unused.size() < static_cast<size_t>(max_change); ++it)
        if (!wallet.has_history(*it))
            unused.push_back(*it);
    if (!unused.empty())
        return unused;
    // Last resort: any wallet address, used or not. The emptiness check also meets uniform_index's
    // need for a non-zero n.
    const std::vector<Address> all = wallet.get_addresses();
    if (!all.empty())
        return {all[uniform_index(random ? *random : system_random(), all.size())]};
    throw Error(_("Can't find a change address!"));
}

// A fixed amount ignores the size, a callable is used as it is, and an empty callable falls back
// to the configuration. That last estimator holds config by reference and must not outlive it.
FeeEstimator make_fee_estimator(const Abstract_Wallet::FeeArg& fee, const SimpleConfig& config) {
    if (const int64_t* fixed = std::get_if<int64_t>(&fee)) {
        const int64_t f = *fixed;
        return [f](size_t) { return f; };
    }
    if (const auto* fn = std::get_if<std::function<int64_t(size_t)>>(&fee); fn && *fn)
        return *fn;
    return [&config](size_t size) { return config.estimate_fee(static_cast<int64_t>(size)); };
}

} // namespace

// Without a max output the coin chooser picks among the coins and adds change; with one, all coins
// are spent and that output takes what is left after the other outputs and the fee. Both ways meet
// again for the fee checks, sorting and locktime.
TransactionPtr Abstract_Wallet::make_unsigned_transaction(
    const std::vector<Coin>& coins, const std::vector<PaymentOutput>& payment,
    const SimpleConfig& config, const FeeArg& fixed_fee, const std::optional<Address>& change_addr,
    std::optional<bool> sign_schnorr_arg, RandomSource* random) {
    const bool sign_schnorr = sign_schnorr_arg ? *sign_schnorr_arg : is_schnorr_enabled();

    std::optional<size_t> i_max;
    std::vector<TxOutput> outputs;
    outputs.reserve(payment.size());
    for (size_t i = 0; i < payment.size(); ++i) {
        const PaymentOutput& o = payment[i];
        if (std::holds_alternative<SpendMax>(o.value)) {
            if (i_max)
                throw Error(_("More than one output set to spend max"));
            i_max = i;
        }
        const int64_t* v = std::get_if<int64_t>(&o.value);
        // The max output enters with value 0, so the draft's output total counts just the fixed
        // payments.
        outputs.push_back(TxOutput{o.type, o.destination, v ? *v : 0});
    }
    if (coins.empty())
        throw NotEnoughFunds();

    // Every coin gets the wallet's type and value; the signer info, which names the keys, only
    // the coins spent: a list of many coins pays with a few of them.
    std::vector<TxInput> inputs;
    OwnInputMemo memo;
    {
        Guard g(lock_);
        inputs.reserve(coins.size());
        for (const Coin& coin : coins) {
            inputs.push_back(input_of_coin(coin));
            own_input_address(inputs.back(), memo);
        }
        // The memo is used further on without the lock, so its pointers into wallet data are
        // cleared. What stays is the ownership mark, the type and the cached size.
        for (auto& [address, entry] : memo.by_address) {
            entry.io = nullptr; // the lock ends here
            entry.next_received.reset();
        }
    }
    // Applies the same conditions as own_input_address but reads only the memo, so it needs no
    // lock.
    const auto own = [&memo](const TxInput& txin) -> const Address* {
        const Address* a = txin.address ? std::get_if<Address>(&*txin.address) : nullptr;
        if (!a || !txin.prevout_hash || !txin.prevout_n)
            return nullptr;
        const OwnInputMemo::Entry* e = memo.find(*a);
        return e && e->mine ? a : nullptr;
    };
    const auto complete = [&](TxInput& txin) {
        if (const Address* a = own(txin))
            add_input_sig_info(txin, *a);
    };
    const FeeEstimator fee_estimator = make_fee_estimator(fixed_fee, config);

    TransactionPtr tx;
    if (!i_max) {
        // This must run before the inputs are moved into the chooser, since it may pick one of
        // their addresses.
        const std::vector<Address> change_addrs =
            choose_change_addresses(*this, inputs, change_addr, random);
        // The signer info of an address's inputs depends on the address alone, and so does
        // their size: one completed input of each address gives it.
        CoinCompletion completion;
        // Completes a copy, so estimating a size leaves the chooser's input without signer info.
        // Foreign inputs are estimated one by one and not cached.
        completion.estimated_size = [&](const TxInput& txin) {
            const Address* a = own(txin);
            if (!a)
                return Transaction::estimated_input_size(txin, sign_schnorr);
            std::optional<size_t>& size = memo.find(*a)->size;
            if (!size) {
                TxInput completed = txin;
                add_input_sig_info(completed, *a);
                size = Transaction::estimated_input_size(completed, sign_schnorr);
            }
            return *size;
        };
        completion.complete = complete;
        CoinChooserPrivacy chooser;
        tx = chooser.make_tx(std::move(inputs), outputs, change_addrs, fee_estimator,
                             dust_threshold(), sign_schnorr, &completion);
    } else {
        // All coins are spent here, so each is completed before the size is estimated; the fee
        // depends on that size.
        for (TxInput& txin : inputs)
            complete(txin);
        int64_t sendable = 0;
        for (const TxInput& txin : inputs)
            sendable = add_amounts(sendable, txin.value.value_or(0));
        // The draft takes copies because both vectors are needed again for the final transaction.
        // Amounts have a fixed width in a transaction, so filling in the max value later does not
        // alter the size.
        tx = Transaction::from_io(inputs, outputs, 0, sign_schnorr);
        const int64_t fee = fee_estimator(tx->estimated_size());
        // With coins worth 100000, other outputs of 30000 and a fee of 250, the max output gets
        // 69750. The wide type lets the result go negative without overflow, and the dust check
        // then catches it.
        const i128 amount = static_cast<i128>(sendable) - tx->output_value() - fee;
        // A max output below dust would be refused by the network: report it as a shortage.
        if (amount < dust_threshold())
            throw NotEnoughFunds();
        outputs[*i_max].value = static_cast<int64_t>(amount);
        tx = Transaction::from_io(std::move(inputs), std::move(outputs), 0, sign_schnorr);
    }

    // Every coin carries its value, and both branches leave the fee on top of the outputs.
    ZELVAR_INVARIANT(tx->get_fee() >= 0, "a spend never pays out more than its coins");
    const size_t size = tx->estimated_size();
    // Multiplying the ceiling by the size avoids the rounding of a division, and the wide type
    // keeps the product from overflowing. A fee exactly at the ceiling passes.
    if (static_cast<i128>(tx->get_fee()) > static_cast<i128>(SPEND_FEE_RATE_CEILING) * size)
        throw ExcessiveFee();

    // Sorting can move outputs, so i_max must not be used as an index after this point.
    tx->BIP_LI01_sort();
    // A negative height is raised to 0 first; cast directly, -1 would become 4294967295.
    tx->set_locktime(static_cast<uint32_t>(std::max(get_local_height(), 0)));
    // Hooks run last and so receive the transaction already sorted and with its locktime set.
    run_hook(hooks::make_unsigned_transaction, *this, *tx);
    return tx;
}

} // namespace zelvar
