#pragma once
// Encryption of blame proofs to a player's communication key: an ephemeral key agreement on
// secp256k1 and AES-256-GCM, with the plaintext padded to a fixed length so that every proof
// looks alike on the wire. The session key can be disclosed to let a third party check what a
// proof said without revealing the recipient's secret.

#include <stdexcept>
#include <utility>

#include "zelvar/base/util.h"

namespace zelvar::plugins::quorral {

class EncryptionFailed : public Error {
  public:
    explicit EncryptionFailed(const std::string& text) : Error(text, false) {}
};

class DecryptionFailed : public Error {
  public:
    explicit DecryptionFailed(const std::string& text) : Error(text, false) {}
};

// compressed e·G ‖ ciphertext of (u32 length ‖ message ‖ zeros to `pad_to`) ‖ 16-byte tag.
// EncryptionFailed when the message is longer than pad_to − 4 or the key is not a point.
bytes encrypt(byte_span message, byte_span pubkey, size_t pad_to);
// (message, session key); DecryptionFailed for anything that does not decrypt cleanly.
std::pair<bytes, bytes> decrypt(byte_span blob, byte_span secret);
// The message, with the 32-byte session key a decrypter disclosed.
bytes decrypt_with_symmkey(byte_span blob, byte_span key);

} // namespace zelvar::plugins::quorral
