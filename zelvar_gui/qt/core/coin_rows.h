#pragma once
// The rows of the Coins tab as plain values: each unspent output with its names, label, the
// flags that lock it ("a" address frozen, "c" coin frozen, "s" SLP token, "i" immature
// coinbase), the one mark that colours it, and its Cash Account when those are shown.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/payments/cashacct.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar::qt::core {

enum class CoinMark { none, immature, slp, address_frozen, coin_frozen, both_frozen };

struct CoinState {
    bool address_frozen = false;
    bool coin_frozen = false;
    bool slp = false;
    bool immature = false;
};

// The flags text; empty exactly when the coin may be spent from the list.
std::string coin_flags(const CoinState& state);
// The first matching mark: immature, SLP, then the frozen kinds.
CoinMark coin_mark(const CoinState& state);
// The tooltip of a mark (translated); empty for none.
std::string coin_mark_tooltip(CoinMark mark);
// A coinbase coin above the local height + 1 - COINBASE_MATURITY.
bool coin_is_immature(const Coin& coin, int local_height);

// "txid:n" and "0123456789...:n".
std::string coin_name(const Coin& coin);
std::string coin_name_short(const Coin& coin);
// "Output point", with " (N)" when there are coins.
std::string output_point_header(size_t coins);

struct CoinRow {
    explicit CoinRow(Coin c) : coin(std::move(c)) {}
    Coin coin;
    std::string name, name_short;
    std::string label;
    CoinState state;
    std::string flags;
    CoinMark mark = CoinMark::none;
    // The default Cash Account of the address, when accounts are shown and it has one, and its
    // text with emoji.
    std::optional<cashacct::Info> cash_account;
    std::string cash_account_text;
};

// Every coin of the wallet, token coins included.
std::vector<CoinRow> build_coin_rows(Abstract_Wallet& wallet, bool show_cash_accounts);

} // namespace zelvar::qt::core
