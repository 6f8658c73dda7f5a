#pragma once
// The relay's XML-RPC: calls whose parameters are texts (or absent), answers that are one
// text, nothing, or a fault. Answers come from outside: a document type, an entity declaration
// or a body above max_answer_bytes is refused.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvar/base/util.h"

namespace zelvar::plugins::cosigner_pool {

// Any failure of a relay call. Its text never carries the relay's answer.
class RelayError : public Error {
  public:
    using Error::Error;
};

inline constexpr size_t max_answer_bytes = 1024 * 1024;

// <methodCall> with one <string> per parameter, <nil/> for an absent one.
std::string encode_call(std::string_view method,
                        const std::vector<std::optional<std::string>>& params);

// The text of a <methodResponse>; nullopt for <nil/>, an empty value, or a <boolean>/<int>
// answer. A fault raises RelayError "relay fault <code>"; anything else malformed raises
// RelayError too.
std::optional<std::string> decode_response(std::string_view body);

} // namespace zelvar::plugins::cosigner_pool
