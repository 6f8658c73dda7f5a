#pragma once
// Symmetric and public-key encryption of secrets. AES-CBC with PKCS #7 padding; the
// password-encrypted text that key stores keep (pw_encode/pw_decode); and "BIE1" messages:
// ECIES on secp256k1 with AES-128-CBC and HMAC-SHA256, encrypted to a public key.
// Every wrong password or key surfaces as InvalidPassword, so callers show one message.

#include <optional>
#include <string>
#include <string_view>

#include "zelvar/base/util.h"
#include "zelvar/crypto/hash.h"

namespace zelvar {

// Padding removal failed: "invalid length", "invalid padding byte (large)" or
// "invalid padding byte (inconsistent)".
class InvalidPadding : public Error {
  public:
    explicit InvalidPadding(const std::string& text) : Error(text, false) {}
};

bytes append_PKCS7_padding(byte_span data);
bytes strip_PKCS7_padding(byte_span data);

// AES-CBC of the padded plaintext; a 16-byte key selects AES-128, a 32-byte one AES-256
// (ValueError for other key or IV sizes).
bytes aes_encrypt_with_iv(byte_span key, byte_span iv, byte_span data);
// The unpadded plaintext; a ciphertext that does not decrypt to well-padded whole blocks
// raises InvalidPassword.
bytes aes_decrypt_with_iv(byte_span key, byte_span iv, byte_span data);

// A fresh random 16-byte IV followed by the ciphertext; and its Base64.
bytes EncodeAES_bytes(byte_span key, byte_span msg);
std::string EncodeAES_base64(byte_span key, byte_span msg);
// The plaintext of IV ‖ ciphertext; any failure (Base64 included) raises InvalidPassword.
bytes DecodeAES_bytes(byte_span key, byte_span data);
bytes DecodeAES_base64(byte_span key, std::string_view text);

// The text encrypted under the double SHA-256 of the password, as Base64; the text itself when
// the password is absent or empty.
std::string pw_encode(std::string_view text, std::optional<std::string_view> password);
// The plaintext; the text itself when the password is absent. An empty password is a key like
// any other. Any failure raises InvalidPassword.
std::string pw_decode(std::string_view text, std::optional<std::string_view> password);

// "BIE1" message to the recipient's public key (SEC bytes, or their hex), as Base64 text.
// A key that does not decode to a point of the curve raises ValueError "invalid pubkey".
std::string encrypt_message(byte_span message, byte_span pubkey);
std::string encrypt_message(byte_span message, std::string_view pubkey_hex);

// The plaintext of a Base64 "BIE1" message for the holder of the secret. Malformed input
// raises Error "invalid ciphertext: ..." (incorrect padding, length, invalid magic bytes,
// invalid ephemeral pubkey, checked in that order); a message for another key or with a
// changed byte raises InvalidPassword.
bytes decrypt_message(std::string_view ciphertext, byte_span secret);

} // namespace zelvar
