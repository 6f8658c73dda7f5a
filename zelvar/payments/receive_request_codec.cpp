/*
 * Connects the wallet's receive requests to the BIP 70 code by installing two functions, one that
 * builds a request and one that signs it under an alias.
 */
#include "zelvar/payments/receive_request_codec.h"

#include "zelvar/payments/paymentrequest.h"
#include "zelvar/wallet/receive_requests.h"

namespace zelvar {

void install_receive_request_codec() {
    if (has_receive_request_codec())
        return;
    set_receive_request_codec(ReceiveRequestCodec{
        [](const SimpleConfig& config, const json& request) {
            return paymentrequest::make_request(config, request);
        },
        [](const json& request, const std::string& alias, const std::string& wif) {
            // Signing works on the serialized unsigned request, so it is built first.
            bytes message = paymentrequest::make_unsigned_request(request);
            return paymentrequest::sign_request_with_alias(message, alias, wif);
        }});
}

} // namespace zelvar
