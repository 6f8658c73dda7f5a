#pragma once
// The bound on nesting in JSON read from outside (index servers, RPC clients, payment
// processors, rate sources, look-up servers, plug-in manifests, imported files). nlohmann parses
// without recursion, but copying, comparing and writing a value recurse once per level, so a
// document a few hundred kilobytes deep would overflow the stack. No real document comes near
// the bound; json_decode applies it too.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvar {

inline constexpr size_t max_json_depth = 256;

// Whether the arrays and objects of `text` nest at most `limit` deep (a scalar is depth 0, "[]"
// depth 1). Brackets inside strings, escaped quotes included, do not count. One pass without
// recursion, meant to run before any parser that builds a tree; it says nothing else about
// whether `text` is JSON.
bool json_depth_within(std::string_view text, size_t limit = max_json_depth);

// json::parse for text from outside: text that nests deeper than max_json_depth fails like text
// that is not JSON, with json::parse_error when `allow_exceptions`, else as a discarded value.
nlohmann::json parse_outside_json(std::string_view text, bool allow_exceptions = true);

} // namespace zelvar
