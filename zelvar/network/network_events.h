#pragma once
// What the network hands to the layers above: a server's answer or notification, the callback
// handles requests and events are registered with, and the event-argument helpers.

#include <cstdint>
#include <optional>
#include <string>

#include "zelvar/base/util.h"
#include "zelvar/wallet/wallet_network.h"

namespace zelvar {

// One answer or notification, with the method and params of the request it belongs to.
struct ServerResponse {
    std::optional<int64_t> id;
    std::string method;
    json params = json::array();
    json result;
    json error;

    // The error is present and not null, not empty text and not an empty object.
    bool has_error() const {
        if (error.is_null())
            return false;
        if (error.is_string())
            return !error.get_ref<const std::string&>().empty();
        if (error.is_object() || error.is_array())
            return !error.empty();
        return true;
    }
    // {"id", "method", "params", "result" or "error"}.
    json to_json() const {
        json j{{"method", method}, {"params", params}};
        if (id)
            j["id"] = *id;
        if (has_error())
            j["error"] = error;
        else
            j["result"] = result;
        return j;
    }
};

} // namespace zelvar
