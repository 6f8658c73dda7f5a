#pragma once
// The states of a payment request, shared by the requests the wallet receives (invoices) and
// the ones it publishes, with their display texts. The texts are stored untranslated and
// translated where they are shown.

#include <map>
#include <string>

namespace zelvar {

inline constexpr int PR_UNPAID = 0;
inline constexpr int PR_EXPIRED = 1;
inline constexpr int PR_UNKNOWN = 2;
inline constexpr int PR_PAID = 3;
inline constexpr int PR_UNCONFIRMED = 7;

inline const std::map<int, std::string> pr_tooltips = {
    {PR_UNPAID, "Pending"}, {PR_EXPIRED, "Expired"},         {PR_UNKNOWN, "Unknown"},
    {PR_PAID, "Paid"},      {PR_UNCONFIRMED, "Unconfirmed"},
};

} // namespace zelvar
