/*
 * Builds the strings the terminal interface draws: amounts, the status line, history rows, padded
 * text and the two editable proxy fields. Text is first decoded leniently, so ill-formed bytes
 * become markers instead of stopping a draw. Padding and cutting both measure through
 * char_width(), so they agree on columns. Run visible() before padding or cutting, because it can
 * change a string's width.
 */
#include "zelvar_gui/text/text_layout.h"

#include <algorithm>
#include <cwchar>

#include "zelvar/base/unicode.h"
#include "zelvar/network/server_list.h"

namespace zelvar::text {

namespace {

// Code points of possibly ill-formed UTF-8; a byte that starts no well-formed sequence counts
// as U+FFFD, which visible() then shows as "?".
std::u32string lenient_code_points(const std::string& text) {
    if (unicode::is_valid_utf8(text))
        return unicode::decode_utf8(text);
    std::u32string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        const size_t len = b < 0x80         ? 1
                           : (b >> 5) == 6  ? 2
                           : (b >> 4) == 14 ? 3
                           : (b >> 3) == 30 ? 4
                                            : 0;
        // The first byte only suggests a length; validation still rejects bad continuation bytes.
        // On failure one byte is skipped, so E2 41 gives U+FFFD and then "A".
        if (len && i + len <= text.size() &&
            unicode::is_valid_utf8(std::string_view(text).substr(i, len))) {
            out += unicode::decode_utf8(std::string_view(text).substr(i, len));
            i += len;
        } else {
            out += U'\uFFFD';
            ++i;
        }
    }
    return out;
}

// Wide characters count 2, combining marks 0, and characters wcwidth() rejects count 1.
int char_width(char32_t c) {
    const int w = ::wcwidth(static_cast<wchar_t>(c));
    return w < 0 ? 1 : w;
}

std::string blanks(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

} // namespace

std::string coins_6(int64_t sats) {
    // 8 decimals to 6: divide by 100 with the remainder rounded half to even, on the magnitude
    // (as unsigned, so that the lowest int64_t has one too).
    const bool negative = sats < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(sats) : static_cast<uint64_t>(sats);
    uint64_t micros = magnitude / 100;
    const uint64_t rest = magnitude % 100;
    // An exact half goes to the even neighbour: 150 and 250 satoshis both give 0.000002.
    if (rest > 50 || (rest == 50 && micros % 2 == 1))
        ++micros;
    std::string fraction = std::to_string(micros % 1000000);
    fraction.insert(0, 6 - fraction.size(), '0');
    // The sign depends on the rounded value, so -50 satoshis prints 0.000000 without a minus.
    return (negative && micros ? "-" : "") + std::to_string(micros / 1000000) + "." + fraction;
}

// The first unmet condition decides the text; a balance appears only once all three hold.
std::string status_text(const StatusState& s) {
    if (!s.online)
        return "Offline";
    if (!s.connected)
        return "Not connected";
    if (!s.up_to_date)
        return "Synchronizing...";
    std::string msg = "Balance: " + coins_6(s.balance.confirmed) + "  ";
    if (s.balance.unconfirmed)
        msg += "  [" + coins_6(s.balance.unconfirmed) + " unconfirmed]";
    if (s.balance.unmatured)
        msg += "  [" + coins_6(s.balance.unmatured) + " unmatured]";
    if (s.unverified)
        msg += "  [" + std::to_string(s.unverified) + " unverified]";
    return msg;
}

std::array<int, 4> history_widths(int maxx) {
    // At 80 columns d is -4, giving 20, 36, 10 and 10.
    const int d = (maxx - 92) / 3; // C++ division truncates toward zero, as the layout asks
    return {20, std::max(40 + d, 1), std::max(14 + d, 1), std::max(14 + d, 1)};
}

// Counts code points, not columns, so wide characters may still fill more than 40 columns.
std::string cut_label(const std::string& label) {
    const std::u32string cps = lenient_code_points(label);
    if (cps.size() <= 40)
        return label;
    return unicode::encode_utf8(cps.substr(0, 37)) + "...";
}

std::string visible(const std::string& text, bool utf8) {
    std::u32string out;
    for (char32_t c : lenient_code_points(text)) {
        if (c < 0x20 || c == 0x7f) {
            out += U'^';
            // Flipping bit 0x40 maps 0x1B to "[" and 0x7F to "?"; the result takes two columns.
            out += static_cast<char32_t>(c ^ 0x40);
        } else if (c >= 0x80 &&
                   (!utf8 || c == U'\uFFFD' || ::wcwidth(static_cast<wchar_t>(c)) < 0)) {
            out += U'?';
        } else {
            out += c;
        }
    }
    return unicode::encode_utf8(out);
}

int display_width(const std::string& text) {
    int w = 0;
    for (char32_t c : lenient_code_points(text))
        w += char_width(c);
    return w;
}

std::string pad_right(const std::string& text, int width) {
    return text + blanks(width - display_width(text));
}

std::string pad_left(const std::string& text, int width) {
    return blanks(width - display_width(text)) + text;
}

std::string fit_width(const std::string& text, int width) {
    std::u32string out;
    int used = 0;
    for (char32_t c : lenient_code_points(text)) {
        const int w = char_width(c);
        // A zero-width mark still passes when the width is used up, so it stays with its base
        // character.
        if (used + w > width)
            break;
        out += c;
        used += w;
    }
    return unicode::encode_utf8(out) + blanks(width - used);
}

// Nothing separates the columns, and text wider than its column pushes the later ones right.
std::string history_row(const std::array<std::string, 4>& columns,
                        const std::array<int, 4>& widths) {
    std::string row;
    for (size_t i = 0; i < columns.size(); ++i)
        row += pad_left(columns[i], widths[i]);
    return row;
}

ProxyFields split_proxy(const std::optional<std::string>& text) {
    const std::optional<ProxySettings> p = deserialize_proxy(text ? json(*text) : json());
    if (!p)
        return {};
    return {p->mode + ":" + p->host + ":" + p->port + ":" + p->user, p->password};
}

std::optional<std::string> join_proxy(const ProxyFields& fields) {
    if (fields.proxy.empty())
        return std::nullopt;
    // Parsed first, so that a proxy typed with fewer fields cannot make the password its user.
    std::optional<ProxySettings> p = deserialize_proxy(json(fields.proxy));
    // Text that does not parse is returned as typed, without the password field.
    if (!p)
        return fields.proxy;
    // An empty password field keeps any password typed into the proxy text.
    if (!fields.password.empty())
        p->password = fields.password;
    return serialize_proxy(p);
}

} // namespace zelvar::text
