/*
 * Writes outpoint names and reads them back strictly: a text of any other shape gives no result.
 */
#include "zelvar/chain/outpoint.h"

#include <charconv>

#include <fmt/format.h>

namespace zelvar {

namespace {

constexpr size_t TXID_HEX_LENGTH = 64;

bool is_hex_digits(std::string_view text) {
    return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

} // namespace

std::string outpoint_name(std::string_view txid, uint32_t n) {
    return fmt::format("{}:{}", txid, n);
}

std::optional<std::pair<std::string, uint32_t>> parse_outpoint_name(std::string_view name) {
    const size_t colon = name.find(':');
    // Wanting the first colon at position 64 checks the length of the txid and also refuses a name
    // without a colon, since npos differs from 64.
    if (colon != TXID_HEX_LENGTH || !is_hex_digits(name.substr(0, colon)))
        return std::nullopt;
    // Unlike stoul, from_chars takes no blank, sign or base prefix, and reports overflow.
    const std::string_view digits = name.substr(colon + 1);
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The end test refuses leftovers, as in "1:2" or "1x". An empty index and 4294967296 fail
    // through ec.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return std::make_pair(std::string(name.substr(0, colon)), n);
}

} // namespace zelvar
