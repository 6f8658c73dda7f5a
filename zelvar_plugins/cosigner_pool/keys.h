#pragma once
// The two formats the cosigners share: the key hash a message is stored under, and the
// message itself (BIE1 of the transaction's binary partial serialisation, as Base64).

#include <string>
#include <string_view>

#include "zelvar/base/util.h"

namespace zelvar {
class Transaction;
}

namespace zelvar::plugins::cosigner_pool {

// Lower-case hex of the double SHA-256 of the master public key's 33-byte compressed key, in
// the order computed (not reversed).
std::string key_hash(std::string_view xpub);

// True when the master public key occurs among the extended x_pubkeys of the inputs.
bool cosigner_can_sign(const Transaction& tx, std::string_view xpub);

// The message for the holder of `pubkey` (33 bytes).
std::string encrypt_transaction(std::string_view raw_hex, byte_span pubkey);

// The raw transaction (hex) of a message for `secret`. The plaintext is the binary
// serialisation; a plaintext made only of an even number of hex digits is taken as that
// serialisation's hex. Raises what decrypt_message raises, or Error for a non-transaction.
std::string decrypt_transaction(std::string_view message, byte_span secret);

} // namespace zelvar::plugins::cosigner_pool
