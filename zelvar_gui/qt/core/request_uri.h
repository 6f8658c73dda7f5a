#pragma once
// The payment URI of a saved receive request, as the Receive tab shows and copies it: the
// request's own URI followed by its creation time, expiry, and alias signature.

#include <string>

#include "zelvar/chain/networks.h"
#include "zelvar/wallet/receive_requests.h"

namespace zelvar::qt::core {

// create_URI of the address, amount, `label` as message and the request's OP_RETURN value
// ("op_return", else "op_return_raw"); then "time", "exp", and "name" with "sig" (its bytes in
// Base58) when both are stored. The first of these follows "?" when the URI has no query yet.
std::string saved_request_uri(const receive_request& request, const std::string& label,
                              const ChainParams* net = nullptr);

} // namespace zelvar::qt::core
