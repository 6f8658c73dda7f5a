#pragma once
// Outpoint names: "txid:n", the text by which the wallet file, the spend index and the coin
// lists name a transaction output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelvar {

std::string outpoint_name(std::string_view txid, uint32_t n);

// (txid, n) of a name: a txid of 64 hex digits, one colon, and the output index in plain
// decimal digits that fit 32 bits. Absent for anything else: no sign, blank or other form.
std::optional<std::pair<std::string, uint32_t>> parse_outpoint_name(std::string_view name);

} // namespace zelvar
