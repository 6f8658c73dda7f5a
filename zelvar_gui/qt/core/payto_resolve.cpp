/*
 * Prepares pay-to text for name lookup and writes the result back as a line. One function picks
 * out texts worth an OpenAlias lookup, another splits a line into an account name and an optional
 * amount, and the last joins that amount to the resolved account. No lookup happens here; the
 * functions work on text alone.
 */
#include "zelvar_gui/qt/core/payto_resolve.h"

#include "zelvar/chain/address.h"
#include "zelvar_gui/qt/core/payto_parse.h"

namespace zelvar::qt::core {

namespace {

bool is_amount_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; }

} // namespace

std::optional<std::string> openalias_key(std::string_view text, const ChainParams& chain) {
    const std::string_view key = trim_line(text);
    if (key.find('.') == std::string_view::npos || key.find('<') != std::string_view::npos)
        return std::nullopt;
    for (char c : key)
        if (is_blank(c))
            return std::nullopt;
    // The dot may come from an amount instead of a name: in "address,1.5" the part before the
    // comma is a valid address, so the text is no key. Without a comma the whole text is checked.
    const std::string_view first = key.substr(0, key.find(','));
    if (Address::is_valid(first, chain))
        return std::nullopt;
    return std::string(key);
}

CashAcctLine cashacct_split_line(std::string_view line) {
    const std::string_view t = trim_line(line);
    CashAcctLine out;
    // The first run of blanks, or the first comma with the blanks around it, ends the name.
    size_t end = 0;
    while (end < t.size() && !is_blank(t[end]) && t[end] != ',')
        ++end;
    std::string_view name = t.substr(0, end);
    while (!name.empty() && name.back() == ',')
        name.remove_suffix(1);
    out.name = std::string(name);
    // An amount: the text after the last comma, when only amount characters and blanks follow.
    const size_t comma = t.rfind(',');
    if (comma != std::string_view::npos && comma >= end) {
        // Just the shape is checked, so the amount is kept as typed and its value is left to the
        // amount parser. For "bob , 1.5" the name is "bob" and the amount "1.5"; for "bob, x"
        // there is no amount.
        const std::string_view tail = trim_line(t.substr(comma + 1));
        bool amount = !tail.empty();
        for (char c : tail)
            amount = amount && is_amount_char(c);
        if (amount)
            out.amount = std::string(tail);
    }
    return out;
}

// The angle brackets let the recipient reader find the address again behind the name and emoji.
// They also keep the new line from being taken for an OpenAlias key, since a "<" rules that out.
std::string cashacct_rewrite_line(const CashAcctLine& line, const ResolvedAccount& account) {
    std::string out = account.formatted_name;
    if (!account.emoji.empty())
        out += " " + account.emoji;
    out += " <" + account.address + ">";
    if (line.amount)
        out += ", " + *line.amount;
    return out;
}

} // namespace zelvar::qt::core
