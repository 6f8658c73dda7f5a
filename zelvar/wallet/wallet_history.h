#pragma once
// What users see of a wallet's bookkeeping: the value a transaction moved, its fee when it can
// be known, its status, the history with a running balance, and the export of that history with
// exact amount texts. The views themselves are members of Abstract_Wallet (wallet_history.cpp);
// this header holds their records.
//
// The records live in namespace `history` because `zelvar::TxHistory` already names an
// address's server history (a list of (tx hash, height)).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvar/base/i18n.h"
#include "zelvar/chain/address.h"

namespace zelvar::history {

// How a transaction touches the wallet.
struct WalletDelta {
    bool is_relevant = false;   // some input or output is own
    bool is_mine = false;       // some input is own
    int64_t v = 0;              // value change of the wallet
    std::optional<int64_t> fee; // absent when it cannot be known
    bool operator==(const WalletDelta&) const = default;
};

struct WalletDelta2 {
    bool is_relevant = false;
    bool is_mine = false;
    int64_t v = 0;
    std::optional<int64_t> fee;
    std::vector<std::string> spends_coins_mine; // "h:n" of own coins the transaction spends
    bool operator==(const WalletDelta2&) const = default;
};

enum class StatusEnum { Unconfirmed, NotVerified, Confirmed, Signed, Unsigned, PartiallySigned };

// History-list status texts by status number (0 to 3); translated where they are shown.
inline constexpr std::array<const char*, 4> TX_STATUS{N_("Unconfirmed parent"), N_("Low fee"),
                                                      N_("Unconfirmed"), N_("Not Verified")};

struct TxInfo {
    std::optional<std::string> tx_hash; // absent while the transaction is incomplete
    std::string status;
    std::string label;
    bool can_broadcast = false;
    std::optional<int64_t> amount; // absent when the transaction is not relevant
    std::optional<int64_t> fee;
    std::optional<int> height; // these three only for a transaction the wallet holds
    std::optional<int> conf;
    std::optional<int64_t> timestamp;
    std::optional<int> exp_n; // confirmation target of the fee level; needs fee estimates
    bool operator==(const TxInfo&) const = default;
};

struct TxInfo2 {
    std::optional<std::string> tx_hash;
    std::string status;
    std::string label;
    bool can_broadcast = false;
    std::optional<int64_t> amount;
    std::optional<int64_t> fee;
    std::optional<int> height;
    std::optional<int> conf;
    std::optional<int64_t> timestamp;
    std::optional<int> exp_n;
    StatusEnum status_enum = StatusEnum::Unconfirmed;
    bool operator==(const TxInfo2&) const = default;
};

// One row of the wallet history.
struct TxHistory {
    std::string tx_hash;
    int height = 0;
    int conf = 0;
    int64_t timestamp = 0;          // 0: none (not verified)
    std::optional<int64_t> amount;  // value change over the domain; absent for a pruned spender
    std::optional<int64_t> balance; // running balance after the row; absent below a pruned row
    bool operator==(const TxHistory&) const = default;
};

// One row of the history export; every amount is already a display text ("--" when absent).
struct export_history_item {
    std::string txid;
    int height = 0;
    int confirmations = 0;
    int64_t timestamp = 0;
    std::string value;
    std::string fee;
    std::string balance;
    std::string date;
    std::string label;
    std::optional<std::vector<std::string>> input_addresses;
    std::optional<std::vector<std::string>> output_addresses;
    std::optional<std::string> fiat_value;
    std::optional<std::string> fiat_balance;
    std::optional<std::string> fiat_fee;

    // The row's keys in their fixed order; absent groups leave their keys out.
    nlohmann::ordered_json to_json() const;
};

// Historical fiat values for the export, implemented by the exchange-rate subsystem.
class FiatHistory {
  public:
    virtual ~FiatHistory() = default;
    // The fiat text of an amount at a time (seconds since the epoch).
    virtual std::string historical_value_str(std::optional<int64_t> satoshis,
                                             int64_t timestamp) const = 0;
};

struct ExportOptions {
    std::optional<std::vector<Address>> domain; // default: every address
    std::optional<int64_t> from_timestamp;      // rows before it are left out
    std::optional<int64_t> to_timestamp;        // rows at or after it are left out
    const FiatHistory* fx = nullptr;            // null: no fiat keys
    bool show_addresses = false;
    int decimal_point = 8;
    // One budget for all the input fetches of the export.
    std::chrono::duration<double> fee_calc_timeout{10.0};
    // Lets the input fetch ask the servers for the coins a transaction spends.
    bool download_inputs = false;
    // Fraction done, from 0 to 1, called on the exporting thread.
    std::function<void(double)> progress_callback;
};

} // namespace zelvar::history
