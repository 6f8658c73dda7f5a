/*
 * Reads a JSON value as a flag under three rules, each testing the value's type before getting it,
 * so that no `get` throws on a mismatch.
 */
#include "zelvar/base/json_truth.h"

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvar {

using json = nlohmann::json;

bool json_truthy(const json& value) {
    switch (value.type()) {
    case json::value_t::boolean:
        return value.get<bool>();
    case json::value_t::number_integer:
        return value.get<int64_t>() != 0;
    case json::value_t::number_unsigned:
        return value.get<uint64_t>() != 0;
    case json::value_t::number_float:
        return value.get<double>() != 0.0;
    case json::value_t::string:
        // Only emptiness counts, so the strings "0" and "false" are true.
        return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
        return !value.empty();
    case json::value_t::binary:
        return !value.get_binary().empty();
    case json::value_t::null:
    case json::value_t::discarded:
        return false;
    }
    return false;
}

bool json_is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

bool json_is_true_or_nonzero(const json& value) {
    if (value.is_boolean())
        return value.get<bool>();
    // is_number_integer covers unsigned values as well; in the conversion 2^64-1 becomes -1, which
    // is still nonzero.
    if (value.is_number_integer())
        return value.get<int64_t>() != 0;
    return false;
}

} // namespace zelvar
