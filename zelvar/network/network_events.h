#pragma once
// What the network hands to the layers above: a server's answer or notification, the callback
// handles requests and events are registered with, and the event-argument helpers.
//
// Event arguments, in the order of the event table (callbacks get (event, arguments)):
//   "status"                   std::string: "connecting", "connected" or "disconnected"
//   "banner"                   std::string: the main server's banner, as received (cut)
//   "blockchain_updated"       std::pair<int, int>: (local height, main server height)
//   "interfaces"               std::vector<std::string>: the connected server keys
//   "servers"                  Hostmap: the server hostmap
//   "proxy"                    std::optional<ProxySettings>: a copy of the proxy settings
//   "fee"                      std::map<int, int64_t>: the fee estimates (never fired)
//   "new_transaction"          std::shared_ptr<const Transaction>, std::shared_ptr<Abstract_Wallet>
//   "wallet_updated"           std::shared_ptr<Abstract_Wallet> (or the Cash Accounts store)
//   "verified2"                std::shared_ptr<Abstract_Wallet>, std::string txid, int height,
//                              int confirmations, int64_t timestamp
//   "payment_received"         std::shared_ptr<Abstract_Wallet>, Address, the request status
//   "on_quotes"                none
//   "on_history"               none, or std::shared_ptr<Abstract_Wallet>
//   "ca_verified_tx"           the Cash Accounts store, its registration info
//   "ca_verification_failed"   the Cash Accounts store, std::string txid, the failure reason
//   "ca_updated_minimal_chash" the Cash Accounts store, its registration info, the hash
//   "updated" (legacy)         none
//   "verified" (legacy)        std::tuple<std::string, int, int, int64_t>: (txid, height,
//                              confirmations, timestamp)
// std::any lets events carry the types of higher layers without this header knowing them.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include <nlohmann/json.hpp>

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

// A notification as the subscription's callbacks expect it: "blockchain.scripthash.subscribe"
// gets params [script hash] and the status as result, "blockchain.headers.subscribe" the header
// map as result and no params; others keep their params.
ServerResponse reshape_notification(const json& notification);

// The key of a subscription: the method, then ":" and the first parameter's text when there is
// one. Params that are empty or no list give the bare method.
std::string subscription_index(const std::string& method, const json& params);

// A server's error as text: a text as itself, any other value as its compact JSON.
std::string error_text(const json& error);

// Callbacks are handles compared by pointer, so that the one registered can be cancelled or
// unregistered. Their functions capture only weak references to their owners (or a waiting
// caller's shared state): an answer arriving late touches nothing dead.
struct RequestHandler {
    std::function<void(const ServerResponse&)> fn;
    std::string name; // for diagnostics
};
using RequestCallback = std::shared_ptr<const RequestHandler>;
inline RequestCallback make_request_callback(std::function<void(const ServerResponse&)> fn,
                                             std::string name = "") {
    return std::make_shared<const RequestHandler>(RequestHandler{std::move(fn), std::move(name)});
}

// Event listeners (EventCallback, make_event_callback) are declared with the wallet's view of
// the network, which registers them too.
using EventArgs = WalletNetwork::CallbackArgs;

// Argument `i` of an event; std::logic_error naming the event and the index when it is missing
// or of another type.
template <class T> const T& event_arg(const EventArgs& args, size_t i, const std::string& event) {
    if (i >= args.size())
        throw std::logic_error("event '" + event + "': argument " + std::to_string(i) + " missing");
    const T* value = std::any_cast<T>(&args[i]);
    if (!value)
        throw std::logic_error("event '" + event + "': argument " + std::to_string(i) + " is a " +
                               args[i].type().name() + ", not a " + typeid(T).name());
    return *value;
}

// An event argument as stored: texts as std::string (never a character pointer), anything
// else as itself.
template <class T> std::any to_event_arg(T&& value) {
    if constexpr (std::is_convertible_v<T, const char*>)
        return std::any(std::string(value));
    else
        return std::any(std::forward<T>(value));
}

} // namespace zelvar
