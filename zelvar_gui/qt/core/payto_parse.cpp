/*
 * Turns the text of the pay-to field into recipients, amounts and errors. The parser drops empty
 * lines, offers a lone line first to the URI check and then to the recipient reader, and reads
 * whatever is left as "recipient, amount" lines. Text that does not parse comes back as an empty
 * optional or an error entry, so exceptions from the address, script and URI readers are caught on
 * the way. The helpers pass views into the caller's text, which must therefore stay alive while
 * they are in use.
 */
#include "zelvar_gui/qt/core/payto_parse.h"

#include <algorithm>
#include <cctype>

#include "zelvar/chain/networks.h"
#include "zelvar/payments/payment_uri.h"
#include "zelvar_gui/qt/core/amount_text.h"

namespace zelvar::qt::core {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

namespace {

// The colon is let through for addresses written with a CashAddr prefix. This only screens
// characters; the address reader decides validity.
bool is_address_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':';
}

// The address of "name <address>": 26 or more address characters between the last "<" and a
// final ">", blanks allowed inside the brackets.
std::optional<std::string_view> bracketed_address(std::string_view t) {
    if (t.empty() || t.back() != '>')
        return std::nullopt;
    const size_t open = t.rfind('<');
    if (open == std::string_view::npos)
        return std::nullopt;
    // The length leaves out both brackets: in "Bob <abc>" the size is 9 and "<" is at 4, so 9 - 4
    // - 2 = 3 characters remain. It cannot underflow, because the final ">" lies after the "<".
    const std::string_view inner = trim_line(t.substr(open + 1, t.size() - open - 2));
    if (inner.size() < 26 || !std::all_of(inner.begin(), inner.end(), is_address_char))
        return std::nullopt;
    return inner;
}

// Keeps empty pieces, so n separators give n + 1 parts: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty part. Callers rely on this when they count parts.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(sep, from);
        parts.push_back(
            text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos)
            return parts;
        from = at + 1;
    }
}

} // namespace

std::string_view trim_line(std::string_view text) {
    size_t first = 0, last = text.size();
    while (first < last && is_blank(text[first]))
        ++first;
    while (last > first && is_blank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

std::optional<PayToRecipient> parse_recipient(std::string_view text, const ChainParams& chain) {
    const std::string_view t = trim_line(text);
    // A blank field is no recipient: as a script it would be an empty, anyone-can-spend one.
    if (t.empty())
        return std::nullopt;
    // The address reading comes first and its failure is not final: the exception is dropped and
    // the text is tried as a script. The script reader gets the whole trimmed text, not the part
    // inside the brackets.
    try {
        return PayToRecipient{TYPE_ADDRESS,
                              Address::from_string(bracketed_address(t).value_or(t), chain)};
    } catch (const std::exception&) {
    }
    try {
        return PayToRecipient{TYPE_SCRIPT, ScriptOutput::from_string(t)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<PaymentValue> parse_payto_amount(std::string_view text, int decimal_point) {
    const std::string_view t = trim_line(text);
    if (t == "!")
        return SpendMax{};
    if (auto satoshis = parse_coin_amount(t, decimal_point))
        return *satoshis;
    return std::nullopt;
}

bool has_uri_scheme(std::string_view line, const ChainParams& chain) {
    std::string lower(line);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 127 can be in a plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // The strict size comparison makes the index of the colon valid. The line is not trimmed here,
    // so one that starts with a blank has no scheme.
    for (const std::string& scheme : parseable_schemes(&chain))
        if (lower.size() > scheme.size() && lower.compare(0, scheme.size(), scheme) == 0 &&
            lower[scheme.size()] == ':')
            return true;
    return false;
}

bool is_uri_for_window(std::string_view line, const ChainParams& chain) {
    if (!has_uri_scheme(line, chain))
        return false;
    const std::string_view uri = trim_line(line);
    // Until a query begins, a URI without a valid address is a prefixed address being typed:
    // handing it over would empty the field or raise a box at each keystroke.
    const bool has_query = uri.find('?') != std::string_view::npos;
    try {
        // With a query the answer is already true and the URI is not parsed. Without one, it
        // depends on whether parsing finds an address.
        return has_query || parse_URI(uri, nullptr, &chain).address.has_value();
    } catch (const BadURIParameter& e) {
        // A complaint about the address alone means it is still being typed, so the line stays
        // with the recipient syntax.
        return has_query || e.parameter != "address";
    } catch (const std::exception&) {
        // Its own error (a bad amount, a repeated key, ...) tells the user why it is refused.
        return true;
    }
}

PayToParse parse_payto(std::string_view text, int decimal_point, const ChainParams& chain,
                       bool allow_uri) {
    PayToParse out;
    std::vector<std::string_view> lines;
    for (std::string_view line : split(text, '\n'))
        if (!line.empty()) // a line of blanks counts
            lines.push_back(line);

    // A lone line that is neither a URI nor a bare recipient falls through to the loop below,
    // which is how "address, amount" on one line becomes an output. For a URI just the kind is set
    // and the other fields keep their defaults. The URI check has to come before the recipient
    // reading, or the script and address readers would get the line first.
    if (lines.size() == 1) {
        if (allow_uri && is_uri_for_window(lines[0], chain)) {
            out.kind = PayToParse::Kind::uri;
            return out;
        }
        if (auto recipient = parse_recipient(lines[0], chain)) {
            out.kind = PayToParse::Kind::single;
            out.single = std::move(recipient);
            return out;
        }
    }

    bool amount_given = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trim_line(lines[i]);
        // Blank lines make neither an output nor an error, but they keep their place in the
        // numbering. For the lines "", "  " and "bad" the empty one is dropped earlier, so "bad"
        // is reported with index 1.
        if (line.empty())
            continue;
        const std::vector<std::string_view> parts = split(line, ',');
        std::optional<PayToRecipient> recipient;
        std::optional<PaymentValue> amount;
        // With any other number of parts both optionals stay empty and the line becomes an error.
        // An amount with a decimal comma, as in "address, 1,5", gives three parts and is refused.
        if (parts.size() == 2) {
            recipient = parse_recipient(parts[0], chain);
            amount = parse_payto_amount(parts[1], decimal_point);
        }
        if (!recipient || !amount) {
            out.errors.push_back({int(i), std::string(line)});
            continue;
        }
        if (std::holds_alternative<SpendMax>(*amount)) {
            out.any_max = true;
        } else {
            amount_given = true;
            out.sum += std::get<int64_t>(*amount);
        }
        out.outputs.push_back({recipient->type, recipient->destination, *amount});
    }
    // A total means nothing once one output takes everything left, so the amounts summed from
    // other lines are discarded.
    if (out.any_max)
        out.sum = 0;
    // Blank lines count here too: an address followed by a line of two spaces is two lines, so the
    // amount is frozen and the address is an error for lack of an amount. With one line, "!"
    // leaves the field editable, while a nonzero amount freezes it.
    out.freeze_amount = lines.size() > 1 || (out.any_max ? amount_given : out.sum != 0);
    return out;
}

} // namespace zelvar::qt::core
