/*
 * Turns a wallet's unspent outputs into display rows. build_coin_rows takes the coins, frozen
 * addresses and, if wanted, Cash Accounts from the wallet, then fills each row's CoinState, from
 * which coin_flags and coin_mark derive the flags and the mark. The flags list every lock that
 * applies, while the mark names a single one, so the two can differ in detail.
 */
#include "zelvar_gui/qt/core/coin_rows.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "zelvar/base/i18n.h"
#include "zelvar/chain/bitcoin.h"

namespace zelvar::qt::core {

std::string coin_flags(const CoinState& s) {
    // The letters have a fixed order: a frozen address holding a token coin gives "as".
    std::string flags;
    if (s.address_frozen)
        flags += 'a';
    if (s.coin_frozen)
        flags += 'c';
    if (s.slp)
        flags += 's';
    if (s.immature)
        flags += 'i';
    return flags;
}

CoinMark coin_mark(const CoinState& s) {
    if (s.immature)
        return CoinMark::immature;
    if (s.slp)
        return CoinMark::slp;
    // The pair must be tested before the single kinds, or a coin frozen both ways would be marked
    // as address_frozen.
    if (s.address_frozen && s.coin_frozen)
        return CoinMark::both_frozen;
    if (s.address_frozen)
        return CoinMark::address_frozen;
    if (s.coin_frozen)
        return CoinMark::coin_frozen;
    return CoinMark::none;
}

std::string coin_mark_tooltip(CoinMark mark) {
    switch (mark) {
    case CoinMark::immature:
        return _("Coin is not yet mature");
    case CoinMark::slp:
        return _("Coin contains an SLP token");
    case CoinMark::address_frozen:
        return _("Address is frozen");
    case CoinMark::coin_frozen:
        return _("Coin is frozen");
    case CoinMark::both_frozen:
        return _("Coin & Address are frozen");
    case CoinMark::none:
        break;
    }
    return {};
}

bool coin_is_immature(const Coin& coin, int local_height) {
    // If COINBASE_MATURITY is 100 and the local height 1000, the limit is 901: a coinbase at 901
    // is mature, one at 902 is not.
    return coin.coinbase && coin.height > local_height + 1 - COINBASE_MATURITY;
}

std::string coin_name(const Coin& coin) { return coin.name(); }

std::string coin_name_short(const Coin& coin) {
    return coin.prevout_hash.substr(0, 10) + "...:" + std::to_string(coin.prevout_n);
}

std::string output_point_header(size_t coins) {
    std::string header = _("Output point");
    if (coins)
        header += " (" + std::to_string(coins) + ")";
    return header;
}

namespace {

// The verified accounts of the addresses, by address, each group in (number, collision hash)
// order.
std::map<Address, std::vector<cashacct::Info>> accounts_by_address(const cashacct::CashAcct& ca,
                                                                   const std::set<Address>& addrs) {
    std::map<Address, std::vector<cashacct::Info>> groups;
    if (addrs.empty())
        return groups;
    // The map copies its key before push_back moves info, so `a`, which points into info, is not
    // read after the move. Accounts whose address is of another kind are left out.
    for (cashacct::Info& info :
         ca.get_cashaccounts(std::vector<Address>(addrs.begin(), addrs.end())))
        if (const Address* a = std::get_if<Address>(&info.address()))
            groups[*a].push_back(std::move(info));
    for (auto& [address, infos] : groups)
        std::stable_sort(infos.begin(), infos.end(), [](const auto& x, const auto& y) {
            return std::forward_as_tuple(x.number(), x.collision_hash()) <
                   std::forward_as_tuple(y.number(), y.collision_hash());
        });
    return groups;
}

} // namespace

std::vector<CoinRow> build_coin_rows(Abstract_Wallet& wallet, bool show_cash_accounts) {
    const int local_height = wallet.get_local_height();
    UtxoOptions options;
    options.exclude_slp = false;
    std::set<Address> addrs;
    std::shared_ptr<cashacct::CashAcct> ca =
        show_cash_accounts ? cashacct::cashacct_of(wallet) : nullptr;
    // get_utxos fills addrs through this pointer, so the accounts can be looked up only after that
    // call.
    if (ca)
        options.addrs_out = &addrs;
    std::vector<Coin> coins = wallet.get_utxos(options);
    const auto accounts =
        ca ? accounts_by_address(*ca, addrs) : std::map<Address, std::vector<cashacct::Info>>{};
    const std::set<Address> frozen = wallet.get_frozen_addresses();

    std::vector<CoinRow> rows;
    rows.reserve(coins.size());
    // CoinRow gets a copy, since the lines below still read coin. The local height and the frozen
    // set were read once before the loop, so the rows are all judged against the same values.
    for (Coin& coin : coins) {
        CoinRow row(coin);
        row.name = coin_name(coin);
        row.name_short = coin_name_short(coin);
        row.label = wallet.get_label(coin.prevout_hash);
        row.state.address_frozen = frozen.count(coin.address) > 0;
        row.state.coin_frozen = wallet.is_frozen_coin(coin);
        row.state.slp = coin.slp_token.has_value();
        row.state.immature = coin_is_immature(coin, local_height);
        // Flags and mark are computed from row.state, so its four fields must be set first.
        row.flags = coin_flags(row.state);
        row.mark = coin_mark(row.state);
        // Without `ca` the accounts map is empty, so this branch, which dereferences `ca`, is not
        // entered. An address without a default account leaves the text empty.
        if (auto it = accounts.find(coin.address); it != accounts.end()) {
            row.cash_account = ca->get_address_default(it->second);
            if (row.cash_account)
                row.cash_account_text = ca->fmt_info(*row.cash_account, std::nullopt, true);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace zelvar::qt::core
