#pragma once
// The text interface's layout rules that need no terminal: the status line, the history
// columns, display-width padding and the proxy text the network dialog edits. Widths are
// display columns (wcwidth under the process's LC_CTYPE), never bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "zelvar/wallet/synchronizer_host.h"

namespace zelvar::text {

// Satoshis as coins with exactly 6 decimals ("%f"), the dropped digits rounded half to even.
std::string coins_6(int64_t sats);

// What the bottom line reports.
struct StatusState {
    bool online = false; // a network exists
    bool connected = false;
    bool up_to_date = false;
    Balance balance;
    int unverified = 0; // confirmed by the server, waiting for their Merkle proof
};
std::string status_text(const StatusState& state);

// The History tab's four column widths at a screen width: 20, 40 + d, 14 + d, 14 + d with
// d = (maxx - 92) / 3, each at least 1.
std::array<int, 4> history_widths(int maxx);
// A description longer than 40 characters becomes its first 37 and "...".
std::string cut_label(const std::string& label);

// Text safe to send to the terminal: control characters in their caret form ("^[" for
// Escape), and "?" for what the terminal cannot show (anything beyond ASCII unless `utf8`, and
// characters without a display width). Ill-formed UTF-8 bytes become "?".
std::string visible(const std::string& text, bool utf8 = true);
// Display columns of visible text.
int display_width(const std::string& text);
// "%-Ns" and "%Ns" in display columns: blanks added up to `width`, never cut.
std::string pad_right(const std::string& text, int width);
std::string pad_left(const std::string& text, int width);
// Exactly `width` columns: padded, or cut (a wide character that would straddle the edge
// gives way to a blank).
std::string fit_width(const std::string& text, int width);

// One history row, each column right-aligned to its width.
std::string history_row(const std::array<std::string, 4>& columns,
                        const std::array<int, 4>& widths);

// The configured proxy text "mode:host:port:user:password" split for the network dialog, so
// that the password is only ever shown masked; and joined back for parsing.
struct ProxyFields {
    std::string proxy;    // mode:host:port:user, or empty
    std::string password; // everything after the fourth ":", colons included
};
ProxyFields split_proxy(const std::optional<std::string>& text);
// mode:host:port:user:password, the password field replacing one typed into the proxy text;
// absent for an empty proxy text.
std::optional<std::string> join_proxy(const ProxyFields& fields);

} // namespace zelvar::text
