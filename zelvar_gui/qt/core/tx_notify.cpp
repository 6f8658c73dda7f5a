/*
 * Builds the text from two independent parts, the payments' sum and the Cash Accounts
 * registrations, joins them with a plus sign when both exist and gives nullopt when neither does.
 */
#include "zelvar_gui/qt/core/tx_notify.h"

#include <algorithm>

#include <fmt/format.h>

#include "zelvar/base/i18n.h"

namespace zelvar::qt::core {

std::optional<std::string> tx_notify_text(int count, int64_t total, int registrations,
                                          const std::string& last_name,
                                          const std::function<std::string(int64_t)>& amount) {
    std::string ca_text;
    if (registrations > 1)
        ca_text =
            fmt::format(fmt::runtime(_("{number_of_cashaccounts} Cash Accounts registrations")),
                        fmt::arg("number_of_cashaccounts", registrations));
    else if (registrations == 1)
        ca_text =
            fmt::format(fmt::runtime(_("1 Cash Accounts registration ({cash_accounts_name})")),
                        fmt::arg("cash_accounts_name", last_name));
    // Empty without registrations, so the payment texts below can append it unconditionally.
    const std::string suffix = ca_text.empty() ? "" : " + " + ca_text;
    if (total > 0) {
        const std::string signed_total = amount(total);
        if (std::max(count, registrations) > 1)
            return fmt::format(fmt::runtime(_("{} new transactions: {}")), count, signed_total) +
                   suffix;
        return fmt::format(fmt::runtime(_("New transaction: {}")), signed_total) + suffix;
    }
    // Reached only when the total is zero or negative: no amount is shown, and the number comes
    // from `registrations`, not `count`. With a total of -500 and 2 registrations the text says 2
    // new transactions.
    if (registrations > 0) {
        if (registrations > 1)
            return fmt::format(fmt::runtime(_("{} new transactions: {}")), registrations, ca_text);
        return fmt::format(fmt::runtime(_("New transaction: {}")), ca_text);
    }
    return std::nullopt;
}

} // namespace zelvar::qt::core
