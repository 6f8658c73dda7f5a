#pragma once
// A reader for the literal notation of old wallet files and of typed-in values: JSON's shapes
// plus single-quoted strings, True/False/None, tuples in parentheses, integer suffixes and
// trailing commas. The text is only parsed, never evaluated.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvar/base/util.h"

namespace zelvar {

// A syntax error, nesting deeper than the limit, or (for parse_literal) a value JSON cannot
// hold: bytes, sets, maps with keys other than texts and integers, integers beyond 64 bits.
class LiteralError : public ValueError {
  public:
    explicit LiteralError(const std::string& text) : ValueError(text) {}
};

inline constexpr int LITERAL_MAX_DEPTH = 256;

// The value as JSON. Tuples become arrays and integer map keys their decimal text.
json parse_literal(std::string_view text, int max_depth = LITERAL_MAX_DEPTH);

// One entry of a top-level map: the key as text (the key's source text when it is not a text
// or an integer), and the value, absent when the key or the value cannot be held in JSON.
struct LiteralEntry {
    std::string key;
    std::optional<json> value;
};

// The entries of a text holding one map, in text order. LiteralError on a syntax error, too
// deep nesting, or a text that is not a map.
std::vector<LiteralEntry> parse_literal_map(std::string_view text,
                                            int max_depth = LITERAL_MAX_DEPTH);

} // namespace zelvar
