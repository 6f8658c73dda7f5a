/*
 * Guards JSON parsing with a linear scan that counts open brackets; the parser is called only on
 * text that passes the scan.
 */
#include "zelvar/base/json_depth.h"

#include <fmt/format.h>

namespace zelvar {

bool json_depth_within(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i; // the escaped character, a quote included, cannot end the string
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With limit 2, "[[[" fails at the third bracket, when depth becomes 3, and the rest
            // of the text is not read.
            if (++depth > limit)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closer at depth 0 is skipped, so the unsigned count cannot wrap; rejecting such
            // text is left to the parser.
            --depth;
        }
    }
    return true;
}

nlohmann::json parse_outside_json(std::string_view text, bool allow_exceptions) {
    using json = nlohmann::json;
    if (!json_depth_within(text)) {
        if (!allow_exceptions)
            return json(json::value_t::discarded);
        throw json::parse_error::create(
            101, 0, fmt::format("nesting deeper than {} levels", max_json_depth), nullptr);
    }
    return json::parse(text, nullptr, allow_exceptions);
}

} // namespace zelvar
