/*
 * Turns a stored request into its payment URI: create_URI makes the base, then the stored extras
 * are appended as query parameters in a fixed order.
 */
#include "zelvar_gui/qt/core/request_uri.h"

#include "zelvar/base/util.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/payments/payment_uri.h"

namespace zelvar::qt::core {

namespace {

// A missing key and a value that is no string both read as empty, so callers treat either as
// absent.
std::string text_of(const json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::string saved_request_uri(const receive_request& request, const std::string& label,
                              const ChainParams* net) {
    const json& data = request.data;
    const std::string op_return = text_of(data, "op_return");
    const std::string op_return_raw = op_return.empty() ? text_of(data, "op_return_raw") : "";
    std::string uri =
        create_URI(request.address, request_amount(data), label, op_return, op_return_raw, net);
    auto add = [&uri](const std::string& key, const std::string& value) {
        // Tested on each call: the first parameter may need "?", and later ones find it and take
        // "&".
        uri += uri.find('?') == std::string::npos ? '?' : '&';
        uri += key + "=" + value;
    };
    if (data.contains("time"))
        add("time", std::to_string(request_time(data)));
    if (const auto exp = request_exp(data))
        add("exp", std::to_string(*exp));
    const std::string name = text_of(data, "name");
    const std::string sig = text_of(data, "sig");
    if (!name.empty() && !sig.empty()) {
        add("name", name);
        // The stored signature is hex and is decoded to bytes before the Base58 encoding.
        add("sig", base_encode(bfh(sig), 58));
    }
    return uri;
}

} // namespace zelvar::qt::core
