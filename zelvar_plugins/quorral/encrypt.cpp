/*
 * Seals a padded message under a key hashed from an ephemeral shared point, and opens it again.
 * encrypt() multiplies the recipient's point by a fresh scalar, while decrypt() reaches the same
 * point from the blob's leading point and its own secret, then passes the key to
 * decrypt_with_symmkey(), which also serves holders of the key alone. Both directions meet in
 * gcm().
 */
#include "zelvar_plugins/quorral/encrypt.h"

#include <memory>

#include <openssl/evp.h>

#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/crypto/random.h"
#include "zelvar/crypto/wipe.h"

namespace zelvar::plugins::quorral {

namespace {

// One prefix byte and the 32-byte x coordinate. With pad_to = 80 a blob has 33 + 80 + 16 = 129
// bytes, whatever the message length.
constexpr size_t POINT_SIZE = 33;
constexpr size_t TAG_SIZE = 16;
// Each session key encrypts exactly one message, so a fixed nonce is safe.
constexpr uint8_t ZERO_NONCE[12] = {};

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Both sides get the same key because e·(d·G) equals d·(e·G).
bytes session_key(const OptPoint& shared) {
    if (!shared)
        throw DecryptionFailed("shared point at infinity");
    return sha256(encode_point(*shared, true));
}

// AES-256-GCM; `decrypting` checks the tag at the end of `data`. Any failure gives absent.
std::optional<bytes> gcm(byte_span key, byte_span data, bool decrypting) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || key.size() != 32)
        return std::nullopt;
    byte_span body = data;
    if (decrypting) {
        if (data.size() < TAG_SIZE)
            return std::nullopt;
        // The size test above keeps this subtraction from wrapping.
        body = data.first(data.size() - TAG_SIZE);
    }
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), ZERO_NONCE,
                          decrypting ? 0 : 1) != 1)
        return std::nullopt;
    bytes out(body.size() + TAG_SIZE);
    int len = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &len, body.data(), static_cast<int>(body.size())) !=
        1)
        return std::nullopt;
    if (decrypting) {
        bytes tag(data.end() - TAG_SIZE, data.end());
        // The expected tag must be set before the final call, which compares it.
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1)
            return std::nullopt;
    }
    int final_len = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + len, &final_len) != 1) {
        // The update step has already written plaintext that the tag did not confirm, so it is
        // wiped and not returned.
        secure_wipe(out);
        return std::nullopt;
    }
    if (decrypting) {
        out.resize(body.size());
    } else if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE,
                                   out.data() + body.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

} // namespace

bytes encrypt(byte_span message, byte_span pubkey, size_t pad_to) {
    // Testing pad_to first keeps pad_to - 4 from wrapping; a pad_to of 80 leaves room for 76
    // bytes.
    if (pad_to < 4 || message.size() > pad_to - 4)
        throw EncryptionFailed("message too long for its padding");
    auto P = ecc().parse_point(pubkey);
    if (!P)
        throw EncryptionFailed("public key is not a curve point");
    Scalar32 e{};
    ScopedWipe wipe_e(e);
    do {
        system_random().fill(e);
    } while (!is_valid_secret(e));
    bytes key = session_key(ecc().point_mul(*P, e));
    ScopedWipe wipe_key(key);

    bytes plain;
    // Reserving the full size avoids a reallocation, which would leave an unwiped copy of the
    // plaintext behind.
    plain.reserve(pad_to);
    // Big-endian length: 300 becomes 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8)
        plain.push_back(static_cast<uint8_t>(message.size() >> shift));
    plain.insert(plain.end(), message.begin(), message.end());
    plain.resize(pad_to, 0);
    ScopedWipe wipe_plain(plain);

    auto sealed = gcm(key, plain, false);
    if (!sealed)
        throw EncryptionFailed("cipher failure");
    bytes out = encode_point(ecc().pubkey_create(e), true);
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

bytes decrypt_with_symmkey(byte_span blob, byte_span key) {
    // At least 33 + 4 + 16 = 53 bytes, so the opened plaintext always holds its length field.
    if (blob.size() < POINT_SIZE + 4 + TAG_SIZE)
        throw DecryptionFailed("blob too short");
    auto plain = gcm(key, blob.subspan(POINT_SIZE), true);
    if (!plain)
        throw DecryptionFailed("bad tag");
    ScopedWipe wipe_plain(*plain);
    uint32_t length = 0;
    for (size_t i = 0; i < 4; ++i)
        length = (length << 8) | (*plain)[i];
    if (length > plain->size() - 4)
        throw DecryptionFailed("bad length");
    // The copy is made before wipe_plain clears the padded plaintext.
    return bytes(plain->begin() + 4, plain->begin() + 4 + length);
}

std::pair<bytes, bytes> decrypt(byte_span blob, byte_span secret) {
    if (blob.size() < POINT_SIZE + 4 + TAG_SIZE)
        throw DecryptionFailed("blob too short");
    auto R = ecc().parse_point(blob.first(POINT_SIZE));
    if (!R)
        throw DecryptionFailed("bad ephemeral key");
    if (secret.size() != 32 || !is_valid_secret(secret))
        throw DecryptionFailed("bad secret");
    bytes key = session_key(ecc().point_mul(*R, secret));
    bytes message = decrypt_with_symmkey(blob, key);
    // The key is handed out unwiped, for the caller to disclose or discard.
    return {std::move(message), std::move(key)};
}

} // namespace zelvar::plugins::quorral
