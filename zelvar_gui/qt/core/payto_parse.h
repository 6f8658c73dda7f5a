#pragma once
// The pay-to field's syntax as plain text rules: one recipient (address, "name <address>", or
// a script), or one "recipient, amount" line per output, with "!" for everything left, or a
// payment URI. Lines that do not parse are collected, never raised, while the user types.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvar/chain/address.h"
#include "zelvar/wallet/coinchooser.h"

namespace zelvar {
struct ChainParams;
}

namespace zelvar::qt::core {

struct PayToRecipient {
    int type = TYPE_ADDRESS;
    Destination destination = UnknownAddress();
};

struct PayToError {
    int index = 0; // among the non-empty lines
    std::string text;
};

struct PayToParse {
    enum class Kind { uri, single, multi };
    Kind kind = Kind::multi;
    // The recipient of a single line without amount (kind single).
    std::optional<PayToRecipient> single;
    // The good lines (kind multi).
    std::vector<PaymentOutput> outputs;
    std::vector<PayToError> errors;
    bool any_max = false;
    // Total of the amounts when none is "!".
    int64_t sum = 0;
    // The amount field holds a computed value and must not be edited.
    bool freeze_amount = false;
};

// The blanks that separate and end the parts of a line: space, tab, and the line breaks.
bool is_blank(char c);

// Blanks, tabs and carriage returns at both ends removed.
std::string_view trim_line(std::string_view text);

// A recipient: "name <address>" or an address (CashAddr with or without prefix, or legacy),
// else a script in text form. None for an empty text or anything else.
std::optional<PayToRecipient> parse_recipient(std::string_view text, const ChainParams& chain);

// "!" (everything left) or a plain decimal in the unit of `decimal_point`.
std::optional<PaymentValue> parse_payto_amount(std::string_view text, int decimal_point);

// Whether the single line starts with an accepted payment URI scheme and ":".
bool has_uri_scheme(std::string_view line, const ChainParams& chain);

// Whether a line with a URI scheme belongs to the window's URI handling, which fills the form
// from it or says why the URI is refused. One without a query and without a valid address is
// not: that is a prefixed address still being typed, read by the recipient syntax.
bool is_uri_for_window(std::string_view line, const ChainParams& chain);

// A single line is a URI (kind uri) when is_uri_for_window holds. With `allow_uri` false a
// URI-looking line is read as a recipient or a "recipient, amount" line.
PayToParse parse_payto(std::string_view text, int decimal_point, const ChainParams& chain,
                       bool allow_uri = true);

} // namespace zelvar::qt::core
