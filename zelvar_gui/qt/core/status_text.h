#pragma once
// The wallet window's status line as plain data: what the network and the wallet report in,
// the text, icon name and tip out. No widget is involved, so the table is tested on its own.

#include <cstdint>
#include <functional>
#include <string>

namespace zelvar::qt::core {

struct StatusInputs {
    bool has_network = false;
    bool running = false;
    bool connected = false;
    bool up_to_date = false;
    int local_height = 0;
    int server_height = 0;
    bool forks = false;
    bool proxy = false;
    int64_t confirmed = 0;
    int64_t unconfirmed = 0;
    int64_t unmatured = 0;
    std::string extra; // what plug-ins add, empty for none
    std::string fiat;  // the exchange-rate text of the whole balance, empty for none
    int unverified = 0;
};

struct StatusView {
    std::string text;
    std::string icon; // the icon's file name
    std::string tip;  // the whole status tip
};

// Amount formatting of the window: (satoshis, is_diff) → the amount with its unit.
using AmountText = std::function<std::string(int64_t satoshis, bool is_diff)>;

StatusView status_view(const StatusInputs& in, const AmountText& amount_and_units);

// Proofs still missing at which the status line starts to mention them.
inline constexpr int UNVERIFIED_SHOWN_FROM = 10;

} // namespace zelvar::qt::core
