/*
 * Encrypts and decrypts byte strings and text with AES-CBC, under a raw key, a password or a
 * secp256k1 public key. These paths meet in one routine that handles whole blocks only, with PKCS
 * #7 padding added before it and removed after it. Password text hashes the password into a key,
 * then carries IV and ciphertext as Base64. A message to a public key combines a one-time secret
 * with the recipient's point, hashes the shared point into IV, AES key and MAC key, and appends a
 * MAC over everything before it. Decryption repeats that derivation from the other side and
 * compares the MAC before it runs AES.
 */
#include "zelvar/crypto/crypto.h"

#include <cstring>
#include <dlfcn.h>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "zelvar/base/base64.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/random.h"
#include "zelvar/crypto/wipe.h"

namespace zelvar {

namespace {

constexpr size_t BLOCK = 16;
constexpr std::string_view MAGIC = "BIE1";
constexpr size_t MAC_SIZE = 32;
constexpr size_t EPHEMERAL_SIZE = 33;
// 4 + 33 + 16 + 32. One cipher block is counted because padding gives even an empty message a full
// block.
constexpr size_t MIN_MESSAGE = MAGIC.size() + EPHEMERAL_SIZE + BLOCK + MAC_SIZE; // 85

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The key length alone selects the cipher. Some callers ignore the result and call this just for
// its ValueError, so that a bad key size is reported ahead of bad data.
const EVP_CIPHER* cbc_cipher(byte_span key) {
    switch (key.size()) {
    case 16:
        return EVP_aes_128_cbc();
    case 32:
        return EVP_aes_256_cbc();
    default:
        throw ValueError("Invalid key size");
    }
}

// Whole blocks through AES-CBC, without EVP's own padding.
bytes cbc_blocks(byte_span key, byte_span iv, byte_span data, bool encrypt) {
    const EVP_CIPHER* cipher = cbc_cipher(key);
    if (iv.size() != BLOCK)
        throw ValueError("Invalid IV size");
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        throw Error("AES is unavailable");
    // With padding left on, EVP would add a second padding on encryption, and on decryption would
    // check and remove the padding before strip_PKCS7_padding could see it.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The spare block is headroom for EVP's writes. For whole blocks without padding the output is
    // as long as the input, and the resize below cuts the rest off.
    bytes out(data.size() + BLOCK);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, data.data(), int(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
        // A failed decryption may already have written plaintext here, so it is wiped before the
        // exception releases the buffer.
        secure_wipe(out);
        throw Error("AES failed");
    }
    out.resize(size_t(n1 + n2));
    return out;
}

bytes hmac_sha256(byte_span key, byte_span data) {
    bytes out(32);
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(),
              &len) ||
        len != out.size())
        throw Error("HMAC-SHA256 failed");
    return out;
}

bytes sha512(byte_span data) {
    bytes out(64);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha512(), nullptr) != 1)
        throw Error("SHA-512 failed");
    return out;
}

void random_bytes(uint8_t* out, size_t n) {
    if (!draw_secure_random(out, n))
        throw Error("The secure random source failed");
}

// A uniformly random secret in 1..n-1.
Scalar32 random_scalar() {
    Scalar32 s;
    // Draws again on zero or a value of n and above. Reducing modulo n instead would favour small
    // values slightly. As n is very close to 2^256, the first draw nearly always passes.
    do
        random_bytes(s.data(), s.size());
    while (!is_valid_secret(s));
    return s;
}

// (IV, AES-128 key, HMAC key) from the shared point, in one 64-byte SHA-512 output.
bytes derive_keys(const EcPoint& point, byte_span secret) {
    // Both sides reach the same point: the sender multiplies the recipient's point by the
    // ephemeral secret, the recipient multiplies the ephemeral point by their own secret, and
    // e·(d·G) = d·(e·G). The callers cut the hash into bytes 0-15 for the IV, 16-31 for the AES
    // key and 32-63 for the HMAC key.
    OptPoint shared = ecc().point_mul(point, secret);
    if (!shared)
        throw InvalidPassword();
    bytes ser = encode_point(*shared, true);
    ScopedWipe wipe_ser{ser};
    secure_wipe(*shared);
    return sha512(ser);
}

bool is_utf8(byte_span s) {
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = s[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the loop below, which would otherwise read past the end on a sequence
        // cut short.
        if (i + len > s.size())
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        // Indexed by sequence length, this refuses overlong forms: C1 81 decodes to 0x41, below
        // the 0x80 that two bytes must reach. The same test refuses surrogates and values above
        // 0x10ffff.
        static constexpr uint32_t MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN_FOR_LEN[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

bytes password_key(std::string_view password) { return Hash(password); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Padding and AES

bytes append_PKCS7_padding(byte_span data) {
    // Always 1 to 16, never 0: 5 bytes get eleven bytes of 0x0b, and 16 bytes get a whole extra
    // block of 0x10. The last byte can therefore always be read as the count.
    const size_t padlen = BLOCK - data.size() % BLOCK;
    bytes out(data.begin(), data.end());
    out.insert(out.end(), padlen, uint8_t(padlen));
    return out;
}

bytes strip_PKCS7_padding(byte_span data) {
    if (data.empty() || data.size() % BLOCK != 0)
        throw InvalidPadding("invalid length");
    const size_t padlen = data.back();
    if (padlen > BLOCK)
        throw InvalidPadding("invalid padding byte (large)");
    if (padlen == 0)
        throw InvalidPadding("invalid padding byte (inconsistent)");
    // The checks above leave a non-empty multiple of 16 and a count of 1 to 16, so the start index
    // cannot wrap below zero.
    for (size_t i = data.size() - padlen; i < data.size(); ++i)
        if (data[i] != padlen)
            throw InvalidPadding("invalid padding byte (inconsistent)");
    return bytes(data.begin(), data.end() - ptrdiff_t(padlen));
}

bytes aes_encrypt_with_iv(byte_span key, byte_span iv, byte_span data) {
    bytes padded = append_PKCS7_padding(data);
    ScopedWipe wipe{padded};
    return cbc_blocks(key, iv, padded, true);
}

bytes aes_decrypt_with_iv(byte_span key, byte_span iv, byte_span data) {
    cbc_cipher(key); // argument errors stay ValueError
    // Padding makes at least one block, so an empty ciphertext cannot come from
    // aes_encrypt_with_iv.
    if (data.empty() || data.size() % BLOCK != 0)
        throw InvalidPassword();
    bytes plain = cbc_blocks(key, iv, data, false);
    ScopedWipe wipe{plain};
    try {
        return strip_PKCS7_padding(plain);
    } catch (const InvalidPadding&) {
        throw InvalidPassword();
    }
}

bytes EncodeAES_bytes(byte_span key, byte_span msg) {
    bytes out(BLOCK);
    random_bytes(out.data(), out.size());
    // The IV must be drawn before this call, and the ciphertext is appended only afterwards,
    // because growing the vector may move the bytes the span points to. A 5-byte message gives 16
    // + 16 = 32 bytes.
    bytes ct = aes_encrypt_with_iv(key, byte_span(out), msg);
    out.insert(out.end(), ct.begin(), ct.end());
    return out;
}

std::string EncodeAES_base64(byte_span key, byte_span msg) {
    return base64_encode(EncodeAES_bytes(key, msg));
}

bytes DecodeAES_bytes(byte_span key, byte_span data) {
    // Guards the split below, which needs a full IV. Exactly 16 bytes pass here and are refused by
    // aes_decrypt_with_iv as an empty ciphertext.
    if (data.size() < BLOCK) {
        cbc_cipher(key);
        throw InvalidPassword();
    }
    return aes_decrypt_with_iv(key, data.first(BLOCK), data.subspan(BLOCK));
}

bytes DecodeAES_base64(byte_span key, std::string_view text) {
    bytes data;
    try {
        data = base64_decode(text);
    } catch (const Base64Error&) {
        throw InvalidPassword();
    }
    return DecodeAES_bytes(key, data);
}

// ---------------------------------------------------------------------------------------------
// Password-encrypted text

std::string pw_encode(std::string_view text, std::optional<std::string_view> password) {
    // An empty password leaves the text as it is, whereas pw_decode treats one as a real key. Such
    // text is read back by passing no password.
    if (!password || password->empty())
        return std::string(text);
    bytes key = password_key(*password);
    ScopedWipe wipe{key};
    bytes plain = to_bytes(text);
    ScopedWipe wipe_plain{plain};
    return EncodeAES_base64(key, plain);
}

std::string pw_decode(std::string_view text, std::optional<std::string_view> password) {
    if (!password)
        return std::string(text);
    bytes key = password_key(*password);
    ScopedWipe wipe_key{key};
    bytes plain = DecodeAES_base64(key, text);
    ScopedWipe wipe_plain{plain};
    // A wrong key can leave valid padding by chance, since a final byte of 0x01 is enough, about
    // once in 256 tries. Garbage that is not UTF-8 is then still reported as a wrong password.
    if (!is_utf8(plain))
        throw InvalidPassword();
    return std::string(plain.begin(), plain.end());
}

// ---------------------------------------------------------------------------------------------
// "BIE1" messages

std::string encrypt_message(byte_span message, byte_span pubkey) {
    const std::optional<EcPoint> recipient = ecc().parse_point(pubkey);
    if (!recipient)
        throw ValueError("invalid pubkey");

    // Drawn anew for each message. The IV and both keys are derived from it, so a reused value
    // would repeat all three for the same recipient.
    Scalar32 ephemeral = random_scalar();
    ScopedWipe wipe_ephemeral{ephemeral};
    const bytes ephemeral_pub = encode_point(ecc().pubkey_create(ephemeral), true);
    bytes keys = derive_keys(*recipient, ephemeral);
    ScopedWipe wipe_keys{keys};
    const byte_span k(keys);

    const bytes ct = aes_encrypt_with_iv(k.subspan(16, 16), k.first(16), message);
    bytes out(MAGIC.begin(), MAGIC.end());
    out.insert(out.end(), ephemeral_pub.begin(), ephemeral_pub.end());
    out.insert(out.end(), ct.begin(), ct.end());
    // Computed once magic, ephemeral key and ciphertext are in place and before the tag is added,
    // the same range decrypt_message covers with body.
    const bytes mac = hmac_sha256(k.subspan(32, 32), out);
    out.insert(out.end(), mac.begin(), mac.end());
    return base64_encode(out);
}

std::string encrypt_message(byte_span message, std::string_view pubkey_hex) {
    bytes pubkey;
    try {
        pubkey = bfh(pubkey_hex);
    } catch (const ValueError&) {
        throw ValueError("invalid pubkey");
    }
    return encrypt_message(message, byte_span(pubkey));
}

bytes decrypt_message(std::string_view ciphertext, byte_span secret) {
    bytes data;
    try {
        data = base64_decode(ciphertext);
    } catch (const Base64Error&) {
        throw Error("invalid ciphertext: incorrect padding");
    }
    // The fixed offsets below rely on this minimum: at 85 bytes, body has 53 and leaves 16 bytes
    // of ciphertext after the 37-byte header.
    if (data.size() < MIN_MESSAGE)
        throw Error("invalid ciphertext: length");
    const byte_span d(data);
    if (!std::equal(MAGIC.begin(), MAGIC.end(), d.begin()))
        throw Error("invalid ciphertext: invalid magic bytes");
    const std::optional<EcPoint> ephemeral =
        ecc().parse_point(d.subspan(MAGIC.size(), EPHEMERAL_SIZE));
    if (!ephemeral)
        throw Error("invalid ciphertext: invalid ephemeral pubkey");

    bytes keys = derive_keys(*ephemeral, secret);
    ScopedWipe wipe_keys{keys};
    const byte_span k(keys);
    const byte_span body = d.first(d.size() - MAC_SIZE);
    const bytes mac = hmac_sha256(k.subspan(32, 32), body);
    const byte_span tag = d.last(MAC_SIZE);
    // Compared before any decryption, so a wrong secret or a changed byte stops here and never
    // reaches the padding check.
    if (!constant_time_compare(
            std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()),
            std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size())))
        throw InvalidPassword();
    return aes_decrypt_with_iv(k.subspan(16, 16), k.first(16),
                               body.subspan(MAGIC.size() + EPHEMERAL_SIZE));
}

} // namespace zelvar

// The cryptographic library's first call where it is opened on first use (the stubs of
// scripts/lazy_library.cmake call this right after opening it), so that it registers no
// clean-up at exit: freeing its tables one by one costs as much as a short command's own work,
// for memory the ending process returns anyway. Its configuration file is still read, as on any
// first use. Through the handle: the library's stubs are still being bound.
extern "C" __attribute__((visibility("hidden"))) void zelvar_lazy_crypto_opened(void* handle) {
    using Init = int (*)(uint64_t, const OPENSSL_INIT_SETTINGS*);
    // If the symbol is not found, the call is skipped.
    if (auto init = reinterpret_cast<Init>(::dlsym(handle, "OPENSSL_init_crypto")))
        init(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
}
