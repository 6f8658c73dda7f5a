/*
 * Joins what the wallet knows about its transactions into self-contained rows. build_history_rows
 * makes one pass over the wallet's history, and history_status supplies the status part of each
 * row. That helper is also usable alone, so one row can be refreshed by the same rules when its
 * confirmations change. The sort key and the icon both follow from the status number, which the
 * wallet decides.
 */
#include "zelvar_gui/qt/core/history_rows.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "zelvar/payments/invoices.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar::qt::core {

// Out-of-range states are clamped to the ends of the table: -1 gives the first icon, 12 the last.
const char* history_status_icon(int status) {
    static constexpr std::array<const char*, history_status_count> icons = {
        ":icons/warning.png",     ":icons/warning.png", ":icons/unconfirmed.svg",
        ":icons/unconfirmed.svg", ":icons/clock1.svg",  ":icons/clock2.svg",
        ":icons/clock3.svg",      ":icons/clock4.svg",  ":icons/clock5.svg",
        ":icons/confirmed.svg"};
    return icons[size_t(std::clamp(status, 0, history_status_count - 1))];
}

std::string confirmations_tooltip(int conf) {
    return std::to_string(conf) + " confirmation" + (conf == 1 ? "" : "s");
}

// Status outranks confirmations: status 9 with 7 confirmations gives 9 * 2^32 + 7 = 38654705671,
// above any key of status 8.
int64_t history_sort_key(int status, int conf) {
    // Confirmations fill the low 32 bits; a negative count sorts as none.
    const int64_t c = std::clamp<int64_t>(conf, 0, std::numeric_limits<uint32_t>::max());
    return (int64_t(status) << 32) | c;
}

HistoryStatus history_status(const Abstract_Wallet& wallet, const std::string& txid, int height,
                             int conf, int64_t timestamp) {
    auto [status, text] = wallet.get_tx_status(txid, height, conf, timestamp);
    return {status, std::move(text), history_sort_key(status, conf), confirmations_tooltip(conf)};
}

HistoryRows build_history_rows(Abstract_Wallet& wallet,
                               const std::optional<std::vector<Address>>& domain,
                               const history::FiatHistory* fiat, int64_t now) {
    HistoryRows out;
    const std::map<std::string, std::string> paid =
        wallet.invoices ? wallet.invoices->paid() : std::map<std::string, std::string>{};
    std::vector<history::TxHistory> items = wallet.get_history(domain, /*reverse=*/true);
    // Labels are matched to items by index, so they are fetched while the items are still whole;
    // the loop moves each item away.
    std::vector<std::string> labels = wallet.get_labels_of(items);
    out.rows.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        history::TxHistory& item = items[i];
        HistoryRow row;
        if (!item.amount || !item.balance)
            out.has_unknown_balances = true;
        HistoryStatus st =
            history_status(wallet, item.tx_hash, item.height, item.conf, item.timestamp);
        row.status = st.status;
        row.status_text = std::move(st.text);
        row.sort_key = st.sort_key;
        row.conf_tooltip = std::move(st.conf_tooltip);
        row.label = std::move(labels[i]);
        if (fiat) {
            const int64_t when = item.conf > 0 ? item.timestamp : now;
            row.fiat_value = fiat->historical_value_str(item.amount, when);
            row.fiat_balance = fiat->historical_value_str(item.balance, when);
        }
        if (auto it = paid.find(item.tx_hash); it != paid.end())
            row.invoice_key = it->second;
        // The move comes last because the status, fiat and invoice lookups above still read the
        // item.
        row.item = std::move(item);
        out.rows.push_back(std::move(row));
    }
    return out;
}

} // namespace zelvar::qt::core
