#pragma once
// The rows of the History tab as plain values: for each wallet transaction its status, texts,
// sort key, fiat values and paid invoice, newest first. The list turns them into cells; the
// values are built (and tested) without widgets.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/chain/address.h"
#include "zelvar/wallet/wallet_history.h"

namespace zelvar {
class Abstract_Wallet;
}

namespace zelvar::qt::core {

// The number of status states of get_tx_status (0 to 9).
inline constexpr int history_status_count = 10;

struct HistoryRow {
    history::TxHistory item;
    std::string label;
    int status = 0;
    std::string status_text;
    // "1 confirmation", "7 confirmations" (not translated).
    std::string conf_tooltip;
    // Orders by (status, confirmations).
    int64_t sort_key = 0;
    // The fiat texts of the amount and the balance; absent when fiat history is off.
    std::optional<std::string> fiat_value, fiat_balance;
    // The key of the paid invoice the transaction settled, if any.
    std::optional<std::string> invoice_key;
    bool withdrawal() const { return item.amount && *item.amount < 0; }
};

struct HistoryRows {
    std::vector<HistoryRow> rows;
    // Some row had no value or no balance.
    bool has_unknown_balances = false;
};

// The status icon's resource name of a state (":icons/…").
const char* history_status_icon(int status);
std::string confirmations_tooltip(int conf);
int64_t history_sort_key(int status, int conf);

// The history over `domain` (default every wallet address), newest first. `fiat` is the rate
// service when fiat history is shown, else null; an unconfirmed row takes its fiat value at
// `now` (seconds since the epoch), a confirmed one at its block time.
HistoryRows build_history_rows(Abstract_Wallet& wallet,
                               const std::optional<std::vector<Address>>& domain,
                               const history::FiatHistory* fiat, int64_t now);

// One row's status after a verification: (status, text, sort key, tooltip).
struct HistoryStatus {
    int status = 0;
    std::string text;
    int64_t sort_key = 0;
    std::string conf_tooltip;
};
HistoryStatus history_status(const Abstract_Wallet& wallet, const std::string& txid, int height,
                             int conf, int64_t timestamp);

} // namespace zelvar::qt::core
