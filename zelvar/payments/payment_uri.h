#pragma once
// Payment URIs: the text form in which a destination travels through QR codes, the clipboard,
// the command line and links. create_URI writes the URI of one of our receive requests;
// parse_URI reads one for a payment, and fetches or rebuilds the BIP 70 request it carries on
// a background thread. Every function takes the chain parameter set, null meaning the active
// one.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"

namespace zelvar {

struct ChainParams;

namespace paymentrequest {
class PaymentRequest;
}

// The schemes a URI may use: the chain's CashAddr prefix and "cashacct".
std::vector<std::string> parseable_schemes(const ChainParams* net = nullptr);

// What parse_URI read. Only the recognised keys have members; any other key lands in `extra`.
struct parsed_uri {
    std::optional<std::string> address;
    std::optional<int64_t> amount; // satoshis
    std::optional<std::string> message;
    std::optional<std::string> memo;
    std::optional<std::string> label;
    std::optional<std::string> r;
    std::optional<std::string> sig; // lower-case hex
    std::optional<std::string> name;
    std::optional<int64_t> time;
    std::optional<int64_t> exp;
    std::optional<std::string> op_return;
    std::optional<std::string> op_return_raw;
    std::map<std::string, std::string> extra;

    // The map form: each present key with its value, the extra keys as texts.
    json to_json() const;
};

// The scheme is not one of parseable_schemes: "Not a ('bitcoincash', 'cashacct') URI".
class BadSchemeError : public Error {
  public:
    using Error::Error;
};

// "Duplicate key in URI" (translated); `keys` names the duplicated key or keys.
class DuplicateKeyInURIError : public Error {
  public:
    explicit DuplicateKeyInURIError(std::vector<std::string> keys);
    std::vector<std::string> keys;
};

// A recognised key whose value cannot be read; `error` is the underlying failure's text.
class BadURIParameter : public Error {
  public:
    BadURIParameter(std::string parameter, std::optional<std::string> error = std::nullopt);
    std::string parameter;
    std::optional<std::string> error;
};

// A strict parse met keys outside the recognised set. `result` is the complete parse, usable
// as a successful one; `keys` are the unrecognised keys.
class ExtraParametersInURIWarning : public Error {
  public:
    ExtraParametersInURIWarning(parsed_uri result, std::vector<std::string> keys);
    parsed_uri result;
    std::vector<std::string> keys;
};

using OnPr = std::function<void(std::shared_ptr<paymentrequest::PaymentRequest>)>;
using OnExc = std::function<void(std::exception_ptr)>;

// Reads a URI, or a bare address. When the URI carries a payment request (a non-empty "r", or
// both "name" and "sig") and `on_pr` is given, a background thread fetches or rebuilds it and
// hands it to `on_pr` there; a failure to obtain it goes to `on_exc` on the main thread instead.
// Raises the errors above; in a strict parse the extra-keys warning comes after the fetch has
// started. Keeps no state: any thread may call it.
parsed_uri parse_URI(std::string_view uri, OnPr on_pr = {}, const ChainParams* net = nullptr,
                     bool strict = false, OnExc on_exc = {});

// The URI of a receive request. A text destination must be a Cash Account name; anything else
// gives empty text. cashacct::ArgumentError when both OP_RETURN kinds are given.
std::string create_URI(const std::variant<Address, std::string>& addr,
                       std::optional<int64_t> amount = std::nullopt,
                       const std::string& message = "", const std::string& op_return = "",
                       const std::string& op_return_raw = "", const ChainParams* net = nullptr);

// Percent-coding of URI parts. Encoding writes every byte outside ASCII letters, digits and
// "_.-~/" as %XX in upper case. Decoding keeps an invalid escape as written, reads "+" as a blank
// when asked, and replaces what is not UTF-8 afterwards with U+FFFD.
std::string percent_encode(std::string_view text);
std::string percent_decode(std::string_view text, bool plus_is_blank);

// Makes the wallet's receive requests write their URIs with create_URI.
void install_request_uri();

} // namespace zelvar
