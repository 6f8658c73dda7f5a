#pragma once
// The wallet's own receive requests: one record per address (amount, memo, time, expiry and
// extras), its status derived from the coins the address received, and the seam through which
// the payments layer turns a record into a BIP 70 message for the published request files.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "zelvar/base/simple_config.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"

namespace zelvar {

// A request record over its address. `data` is the stored record with every key kept; a view
// (get_payment_request) is the same type with the status keys added.
struct receive_request {
    Address address;
    json data;
};

// The readers every status and message uses: a "time" or a truthy "exp" that is not an integer
// counts as 0, an "exp" of null or false, below zero or beyond the 64-bit range means none, an
// "amount" of null or 0 means none.
int64_t request_time(const json& data);
std::optional<int64_t> request_exp(const json& data);
std::optional<int64_t> request_amount(const json& data);
// When an unpaid request expires, "time" + "exp" in seconds since the epoch; none when it never
// does, also when the sum lies past the range.
std::optional<int64_t> request_expiry(const json& data);

// The first 10 digits of the hex double SHA-256 of the storage text followed by the time.
std::string request_id(const Address& address, int64_t time);
// The payment URI of the address, with "?amount=" only for a non-zero amount. Written by the
// payments layer, which owns the URI format (set_request_uri_builder, from init_payments);
// std::logic_error when nothing installed it.
std::string request_uri(const Address& address, std::optional<int64_t> amount);
using RequestUriBuilder = std::function<std::string(const Address&, std::optional<int64_t>)>;
// Installed once at start-up, before any thread reads it, like the codec below.
void set_request_uri_builder(RequestUriBuilder builder);
// The record with "address" as display text, for the ".json" file and the commands.
json to_json(const receive_request& request);

// Filled by the payments layer (init_payments); the wallet layer cannot build BIP 70 messages.
struct ReceiveRequestCodec {
    // The serialised message of a record whose "address" is storage text, signed with the
    // configured X.509 certificate when there is one.
    std::function<bytes(const SimpleConfig& config, const json& request)> make_request;
    // The 65-byte "dnssec+btc" signature of the record's unsigned message under `alias`.
    std::function<bytes(const json& request, const std::string& alias, const std::string& wif)>
        sign_with_alias;
};
void set_receive_request_codec(ReceiveRequestCodec codec);
bool has_receive_request_codec();
// std::logic_error when nothing installed it.
const ReceiveRequestCodec& receive_request_codec();

// Optional extras of make_payment_request.
struct RequestExtras {
    std::optional<std::string> op_return = std::nullopt;
    std::optional<std::string> op_return_raw = std::nullopt;
    std::optional<std::string> payment_url = std::nullopt;
    std::optional<std::string> index_url = std::nullopt;
};

} // namespace zelvar
