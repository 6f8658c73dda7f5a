/*
 * Holds the arithmetic and text rules behind the preferences: fee rates, the zeros limit and the
 * change of unit in pay-to lines. The rewriting uses the same recipient and amount readers as the
 * pay-to field and goes through whole satoshis, so a change of unit alters the notation and not
 * the value.
 */
#include "zelvar_gui/qt/core/prefs_model.h"

#include <variant>
#include <vector>

#include "zelvar/chain/formatting.h"
#include "zelvar/chain/networks.h"
#include "zelvar_gui/qt/core/amount_text.h"
#include "zelvar_gui/qt/core/payto_parse.h"

namespace zelvar::qt::core {

std::optional<int64_t> custom_fee_from_text(std::string_view text) {
    const std::string_view t = trim_line(text);
    if (t.empty())
        return std::nullopt;
    // Whole satoshis per byte and three decimals make satoshis per 1000 bytes exactly.
    const std::optional<int64_t> milli = parse_coin_amount(t, 3);
    if (!milli || *milli <= 0)
        return std::nullopt;
    return milli;
}

// A negative number of places is treated as none, so the limit is never below zero.
int zeros_max(int decimal_point) { return decimal_point < 0 ? 0 : decimal_point; }

std::string rewrite_payto_amounts(std::string_view text, int old_decimal_point,
                                  int new_decimal_point, const ChainParams& chain) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        // Empty lines are kept, unlike in the pay-to parser, so that joining the pieces with line
        // breaks gives back the same layout.
        lines.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i)
            out += '\n';
        const std::string_view line = lines[i];
        const size_t comma = line.find(',');
        // Exactly one comma and a readable recipient are required, matching what the pay-to parser
        // accepts as an output. Other lines are copied untouched.
        if (comma == std::string_view::npos ||
            line.find(',', comma + 1) != std::string_view::npos ||
            !parse_recipient(line.substr(0, comma), chain)) {
            out += line;
            continue;
        }
        const std::string_view amount_text = line.substr(comma + 1);
        const std::optional<PaymentValue> amount =
            parse_payto_amount(amount_text, old_decimal_point);
        // "!" has no unit, so there is nothing to convert.
        if (!amount || std::holds_alternative<SpendMax>(*amount)) {
            out += line;
            continue;
        }
        // Keep the blanks the user typed after the comma.
        const size_t lead = amount_text.find_first_not_of(" \t");
        // The text up to the comma is copied as typed and the amount alone is formatted anew.
        // Going from 8 places to 5, "address, 1.5" is read as 150000000 satoshis and written as
        // 1500 in the new unit. Blanks after the old amount are not carried over.
        out += line.substr(0, comma + 1);
        out += amount_text.substr(0, lead == std::string_view::npos ? 0 : lead);
        out += format_satoshis_plain(std::get<int64_t>(*amount), new_decimal_point);
    }
    return out;
}

} // namespace zelvar::qt::core
