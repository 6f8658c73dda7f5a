/*
 * Locks a private key under a passphrase and unlocks it again with scrypt, AES-256 and secp256k1
 * arithmetic. The constructor parses the text into fields, and decrypt follows the branch for the
 * parsed type; both branches end in finish, which derives the address from the recovered key and
 * compares its hash with the four bytes stored in the payload. Creation runs the steps in reverse,
 * builds a payload and passes its Base58Check text to the same constructor. createECMult goes
 * through an intermediate code, so owner and third party share one writer for EC-multiply keys.
 * ScopedWipe guards clear the main secret buffers, also when an exception leaves the function.
 */
#include "zelvar/wallet/bip38.h"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "zelvar/base/unicode.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/random.h"
#include "zelvar/crypto/wipe.h"

namespace zelvar {

namespace {

// The passphrase stage needs 128 * r * N = 16 MiB (plus a little); leave head-room without
// letting a bad parameter exhaust memory.
constexpr uint64_t SCRYPT_MAXMEM = 64ull * 1024 * 1024;

constexpr std::array<uint8_t, 7> INTERMEDIATE_MAGIC = {0x2c, 0xe9, 0xb3, 0xe1, 0xff, 0x39, 0xe2};
constexpr uint8_t MAGIC_LOT_SEQUENCE = 0x51;
constexpr uint8_t MAGIC_NO_LOT_SEQUENCE = 0x53;

constexpr uint8_t FLAG_COMPRESSED_EC = 0x20;
constexpr uint8_t FLAG_LOT_SEQUENCE = 0x04;

// The result sits in a function-local static, which C++ initialises once even when several threads
// arrive together. A failed probe is remembered as well, so scrypt then stays unavailable until
// the process restarts.
bool scrypt_available() {
    static const bool ok = [] {
        uint8_t out[16];
        const char pass[] = "p";
        const uint8_t salt[] = {0};
        return EVP_PBE_scrypt(pass, 1, salt, 1, 16, 1, 1, SCRYPT_MAXMEM, out, sizeof out) == 1;
    }();
    return ok;
}

// Failures are reported as Bip38Key::Error and not as PasswordError, so bip38_decrypt does not
// take a missing or refused scrypt for a wrong passphrase. OpenSSL requires N to be a power of two
// and refuses a run that needs more than SCRYPT_MAXMEM.
bytes scrypt(byte_span pass, byte_span salt, uint64_t N, uint64_t r, uint64_t p, size_t length) {
    if (!scrypt_available())
        throw Bip38Key::Error("No scrypt implementation is available");
    // An empty span may carry a null pointer. Passing a real address with length zero keeps the
    // result from depending on how the library reads null.
    static const char empty = 0;
    const char* pw = pass.empty() ? &empty : reinterpret_cast<const char*>(pass.data());
    const uint8_t* s = salt.empty() ? reinterpret_cast<const uint8_t*>(&empty) : salt.data();
    bytes out(length);
    if (EVP_PBE_scrypt(pw, pass.size(), s, salt.size(), N, r, p, SCRYPT_MAXMEM, out.data(),
                       out.size()) != 1)
        throw Bip38Key::Error("scrypt failed");
    return out;
}

// The costly stage, used for both key types. Its three cost parameters belong to the key format:
// changing one would make existing keys undecryptable. Callers ask for 64 bytes when the result
// masks and encrypts the key directly, and for 32 when it becomes the pass factor.
bytes passphrase_scrypt(const std::string& pass, byte_span salt, size_t length) {
    return scrypt(text_span(pass), salt, 16384, 8, 8, length);
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One block of AES-256 in ECB mode.
std::array<uint8_t, 16> aes256_block(byte_span key, byte_span block, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // OpenSSL may let an update write the input length plus one cipher block, here 16 + 16 = 32
    // bytes, so the scratch buffer is twice as large as the result.
    std::array<uint8_t, 32> out{};
    int n1 = 0, n2 = 0;
    // Padding is off because the input is exactly one block. With padding, encryption would emit a
    // second block, and decryption would hold the block back and test it for padding bytes. The
    // calls read 32 bytes of key and 16 of block whatever the spans' lengths, so callers must
    // supply at least that.
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n1, block.data(), 16) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1 || n1 + n2 != 16)
        throw Bip38Key::Error("AES failed");
    std::array<uint8_t, 16> result;
    std::copy_n(out.begin(), 16, result.begin());
    secure_wipe(out);
    return result;
}

// Reads 16 bytes from both spans without a bounds check. XOR undoes itself, so encryption and
// decryption use the same helper.
std::array<uint8_t, 16> xor16(byte_span a, byte_span b) {
    std::array<uint8_t, 16> out;
    for (size_t i = 0; i < 16; ++i)
        out[i] = a[i] ^ b[i];
    return out;
}

// Reserved up front so that no reallocation leaves an unwiped copy behind.
bytes concat(byte_span a, byte_span b) {
    bytes out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// First 4 bytes of the double SHA-256 of the key's legacy P2PKH address text.
bytes address_hash(byte_span pubkey, uint8_t version) {
    // The hash covers the address text, so both the version byte and the pubkey encoding affect
    // it. A key made for a chain with another version byte therefore fails the check in finish
    // just as a wrong passphrase does.
    const std::string text = hash160_to_b58_address(hash_160(pubkey), version);
    bytes h = Hash(std::string_view(text));
    h.resize(4);
    return h;
}

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
// BN_secure_new uses OpenSSL's secure heap where one is set up, and BN_FLG_CONSTTIME asks the
// arithmetic for its constant-time paths. mul_mod_order sends the public group order through here
// too, so the modulus carries the flag as well.
BnPtr secret_bn(byte_span b) {
    BnPtr x(BN_secure_new());
    if (!x || !BN_bin2bn(b.data(), int(b.size()), x.get()))
        throw Bip38Key::Error("big-number arithmetic failed");
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    return x;
}

// a * b mod n for two secret 32-byte factors.
bytes mul_mod_order(byte_span a, byte_span b) {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
    BnPtr x = secret_bn(a), y = secret_bn(b), n = secret_bn(SECP256K1_ORDER), r(BN_secure_new());
    if (!ctx || !r || BN_mod_mul(r.get(), x.get(), y.get(), n.get(), ctx.get()) != 1)
        throw Bip38Key::Error("big-number arithmetic failed");
    bytes out(32);
    // BN_bn2binpad fills the front with zeros. A plain conversion would drop leading zero bytes,
    // and the remaining ones would land at the wrong offsets of the 32-byte key.
    if (BN_bn2binpad(r.get(), out.data(), int(out.size())) != 32)
        throw Bip38Key::Error("big-number arithmetic failed");
    return out;
}

// The pass factor of an EC-multiply key: the passphrase-stage scrypt of the owner salt,
// hashed with the owner entropy when lot and sequence are present.
bytes pass_factor(const std::string& pass, byte_span owner_salt, byte_span entropy,
                  bool lot_sequence) {
    // With lot and sequence, the salt is just the first 4 entropy bytes, so this scrypt result
    // does not yet depend on them; the hash over all 8 bytes below brings them in. Without them,
    // the salt already was the whole entropy and no hash is added.
    bytes prefactor = passphrase_scrypt(pass, owner_salt, 32);
    if (!lot_sequence)
        return prefactor;
    // The guard starts after the early return, where the prefactor is itself the result and wiping
    // it falls to the caller.
    ScopedWipe wipe{prefactor};
    bytes data = concat(prefactor, entropy);
    ScopedWipe wipe_data{data};
    return Hash(byte_span(data));
}

// scrypt of the pass point over the address hash and owner entropy: the cheap stage.
bytes point_scrypt(byte_span pass_point, byte_span addresshash, byte_span entropy) {
    // The passphrase has already been stretched by passphrase_scrypt on the way to the pass point.
    // The salt is 4 + 8 = 12 bytes. Of the 64 bytes returned, the first 32 serve as XOR pads and
    // the last 32 as the AES key.
    return scrypt(pass_point, concat(addresshash, entropy), 1024, 1, 1, 64);
}

std::string hex0x(byte_span b) { return b.empty() ? std::string() : "0x" + bh2u(b); }

} // namespace

const char* Bip38Key::PasswordError::what() const noexcept {
    return "Supplied password failed to decrypt bip38 key.";
}

// The two prefixes are copied, while chain_ stays a pointer that finish uses to write the WIF.
// When parse throws, no object comes into being.
Bip38Key::Bip38Key(std::string_view text, const ChainParams& chain)
    : networkVersion(chain.ADDRTYPE_P2PKH), privateKeyPrefix(chain.WIF_PREFIX), chain_(&chain) {
    parse(text);
}

Bip38Key::Bip38Key(byte_span ascii, const ChainParams& chain)
    : networkVersion(chain.ADDRTYPE_P2PKH), privateKeyPrefix(chain.WIF_PREFIX), chain_(&chain) {
    parse(std::string_view(reinterpret_cast<const char*>(ascii.data()), ascii.size()));
}

void Bip38Key::parse(std::string_view text) {
    Bip38KeyForm form;
    try {
        form = parse_bip38_form(text);
    } catch (const ValueError& e) {
        // The form parser's ValueError is turned into a DecodeError, so handlers for
        // Bip38Key::Error or AnyError see malformed text too.
        throw DecodeError(e.what());
    }
    enc = std::string(text);
    dec = std::move(form.payload);
    // Byte 2 is the flag and bytes 3 to 6 the address hash. An EC-multiply payload goes on with
    // the owner entropy at 7 to 14, half a cipher block at 15 to 22 and a full one at 23 to 38;
    // the other type has full blocks at 7 and 23. The fixed offsets here and in decrypt depend on
    // a 39-byte payload.
    flag = dec[2];
    compressed = form.compressed;
    if (form.ec_multiply) {
        typ = Type::ECMult;
        hasLotSequence = (flag & FLAG_LOT_SEQUENCE) != 0;
        entropy.assign(dec.begin() + 7, dec.begin() + 15);
        // The salt is a prefix of the entropy: 4 bytes when the other 4 pack lot and sequence,
        // otherwise all 8, which makes the two fields equal.
        salt.assign(entropy.begin(), entropy.begin() + (hasLotSequence ? 4 : 8));
    } else {
        typ = Type::NonECMult;
        salt.assign(dec.begin() + 3, dec.begin() + 7);
    }
}

std::optional<uint32_t> Bip38Key::lot() const {
    if (!hasLotSequence)
        return std::nullopt;
    // The last four entropy bytes are one big-endian number, lot * 4096 + sequence. Lot 100000
    // with sequence 1 is stored as 18 6a 00 01 in hex, and 24 * 4096 + 106 * 16 + 0 gives 100000
    // again.
    return uint32_t(entropy[4]) * 4096 + uint32_t(entropy[5]) * 16 + entropy[6] / 16;
}

std::optional<uint32_t> Bip38Key::sequence() const {
    if (!hasLotSequence)
        return std::nullopt;
    // Byte 6 is shared: its high half ends the lot and its low half starts the sequence. Sequence
    // 4095 reads back as 15 * 256 + 255.
    return uint32_t(entropy[6] % 16) * 256 + entropy[7];
}

std::string Bip38Key::typeString() const {
    switch (typ) {
    case Type::NonECMult:
        return "NonECMultKey";
    case Type::ECMult:
        return "ECMultKey";
    default:
        return "UnknownKey";
    }
}

// Neither the passphrase nor the decrypted key is ever a member, so neither can turn up in this
// text.
std::string Bip38Key::repr() const {
    return fmt::format("<Bip38Key enc={}, dec={}, typ={}, flag=0x{:02x}, compressed={}, salt={}, "
                       "entropy={}, hasLotSequence={}, networkVersion=0x{:02x}, "
                       "privateKeyPrefix=0x{:02x}>",
                       enc, hex0x(dec), typeString(), flag, compressed, hex0x(salt), hex0x(entropy),
                       hasLotSequence, networkVersion, privateKeyPrefix);
}

bool Bip38Key::isBip38(std::string_view text, const ChainParams&) { return is_bip38_form(text); }

bool Bip38Key::isFast() { return scrypt_available(); }
bool Bip38Key::canDecrypt() { return scrypt_available(); }
bool Bip38Key::canEncrypt() { return scrypt_available(); }

// The address check that tells a right passphrase from a wrong one, then the result.
std::pair<std::string, Address> Bip38Key::finish(const bytes& secret) const {
    // Zero or a number at or above the group order has no public key. Such a result can come from
    // a wrong passphrase, so it is reported as one before pubkey_create sees it.
    if (!is_valid_secret(secret))
        throw PasswordError();
    const bytes pubkey = encode_point(ecc().pubkey_create(secret), compressed);
    // A wrong passphrase nearly always yields a valid scalar, so this comparison is the real test.
    // With 4 bytes, a wrong one slips through about once in 4294967296 tries.
    const bytes check = address_hash(pubkey, networkVersion);
    if (!std::equal(check.begin(), check.end(), dec.begin() + 3))
        throw PasswordError();
    // The WIF carries the same compressed flag that shaped the pubkey; a wallet importing it with
    // the other encoding would derive a different address.
    return {serialize_privkey(secret, compressed, "p2pkh", *chain_),
            Address::from_P2PKH_hash(hash_160(pubkey))};
}

std::pair<std::string, Address> Bip38Key::decrypt(std::string_view passphrase) const {
    // The same visible passphrase can be typed as different code points, such as U+00E9 or e
    // followed by U+0301. Without normalisation scrypt would see two different passphrases.
    std::string pass = unicode::nfc(passphrase);
    ScopedWipe wipe_pass{pass};
    const byte_span d(dec);
    bytes secret(32);
    ScopedWipe wipe_secret{secret};

    if (typ == Type::NonECMult) {
        bytes derived = passphrase_scrypt(pass, salt, 64);
        ScopedWipe wipe{derived};
        const byte_span half1 = byte_span(derived).first(32), key = byte_span(derived).last(32);
        // Encryption applies the pad before AES, so here AES is undone first and the pad removed
        // after. The two halves have pads of their own, which keeps equal halves of a key from
        // giving equal cipher blocks under ECB.
        auto p1 = xor16(aes256_block(key, d.subspan(7, 16), false), half1.first(16));
        auto p2 = xor16(aes256_block(key, d.subspan(23, 16), false), half1.subspan(16));
        std::copy(p1.begin(), p1.end(), secret.begin());
        std::copy(p2.begin(), p2.end(), secret.begin() + 16);
        secure_wipe(p1);
        secure_wipe(p2);
        return finish(secret);
    }

    bytes passfactor = pass_factor(pass, salt, entropy, hasLotSequence);
    ScopedWipe wipe_passfactor{passfactor};
    if (!is_valid_secret(passfactor))
        throw PasswordError();
    // The point is compressed whatever the key's own flag says, because its 33 bytes feed scrypt
    // and the intermediate code carries the compressed form.
    const bytes passpoint = encode_point(ecc().pubkey_create(passfactor), true);
    bytes derived = point_scrypt(passpoint, d.subspan(3, 4), entropy);
    ScopedWipe wipe_derived{derived};
    const byte_span dv(derived), key = dv.last(32);

    // The second block has to be opened first. The payload holds just 8 bytes of the first cipher
    // block; the other 8 are the front of this block's plain text, followed by the last 8 bytes of
    // seedb.
    auto decrypted2 = xor16(aes256_block(key, d.subspan(23, 16), false), dv.subspan(16, 16));
    std::array<uint8_t, 16> encpart1;
    std::copy_n(d.begin() + 15, 8, encpart1.begin());
    std::copy_n(decrypted2.begin(), 8, encpart1.begin() + 8);
    auto decrypted1 = xor16(aes256_block(key, encpart1, false), dv.first(16));

    bytes seedb(24);
    ScopedWipe wipe_seedb{seedb};
    std::copy_n(decrypted1.begin(), 16, seedb.begin());
    std::copy_n(decrypted2.begin() + 8, 8, seedb.begin() + 16);
    secure_wipe(decrypted1);
    secure_wipe(decrypted2);
    // The private key is passfactor * factorb modulo the group order. The creator multiplied the
    // pass point by factorb, which gives the public key of this same product, so both sides arrive
    // at one address.
    bytes factorb = Hash(byte_span(seedb));
    ScopedWipe wipe_factorb{factorb};
    bytes product = mul_mod_order(passfactor, factorb);
    std::copy(product.begin(), product.end(), secret.begin());
    secure_wipe(product);
    return finish(secret);
}

Bip38Key Bip38Key::encrypt(std::string_view wif, std::string_view passphrase,
                           const ChainParams& chain) {
    DeserializedPrivkey key = deserialize_privkey(wif, chain);
    ScopedWipe wipe_secret{key.secret};
    // The format stores the hash of a legacy address and finish writes a p2pkh WIF, so another
    // script type would be lost on the way.
    if (key.txin_type != "p2pkh")
        throw Error("Only p2pkh WIF keys may be encrypted using BIP38 at this time.");
    std::string pass = unicode::nfc(passphrase);
    ScopedWipe wipe_pass{pass};

    const bytes pubkey = encode_point(ecc().pubkey_create(key.secret), key.compressed);
    // Needed before scrypt because it is the salt. It also goes into the payload in clear, since
    // decrypt needs it before the key is known.
    const bytes addresshash = address_hash(pubkey, chain.ADDRTYPE_P2PKH);
    bytes derived = passphrase_scrypt(pass, addresshash, 64);
    ScopedWipe wipe_derived{derived};
    const byte_span dv(derived), s(key.secret), aes_key = dv.last(32);

    auto block1 = xor16(s.first(16), dv.first(16));
    auto block2 = xor16(s.subspan(16), dv.subspan(16, 16));
    const auto enc1 = aes256_block(aes_key, block1, true);
    const auto enc2 = aes256_block(aes_key, block2, true);
    secure_wipe(block1);
    secure_wipe(block2);

    // The two flag values differ in the bit 0x20, FLAG_COMPRESSED_EC. The payload comes to 3 + 4 +
    // 16 + 16 = 39 bytes.
    bytes payload = {0x01, 0x42, uint8_t(key.compressed ? 0xe0 : 0xc0)};
    payload.insert(payload.end(), addresshash.begin(), addresshash.end());
    payload.insert(payload.end(), enc1.begin(), enc1.end());
    payload.insert(payload.end(), enc2.begin(), enc2.end());
    return Bip38Key(EncodeBase58Check(payload), chain);
}

Bip38Key Bip38Key::createECMult(std::string_view passphrase,
                                std::optional<std::pair<uint32_t, uint32_t>> lot_sequence,
                                bool compressed, const ChainParams& chain) {
    bytes owner_salt(lot_sequence ? 4 : 8);
    if (lot_sequence) {
        if (lot_sequence->first > 1048575)
            throw ValueError("Lot number out of range");
        if (lot_sequence->second > 4095)
            throw ValueError("Sequence number out of range");
    }
    // The buffer starts as zeros, so ignoring a failed draw would give a fixed, predictable salt.
    if (!draw_secure_random(owner_salt.data(), owner_salt.size()))
        throw Error("The secure random source failed");
    bytes entropy = owner_salt;
    if (lot_sequence) {
        // The limits above make this fit 32 bits exactly: 1048575 * 4096 + 4095 = 4294967295. A
        // sequence of 4096 would spill into the lot. The bytes are pushed most significant first,
        // the order in which lot() and sequence() read them.
        const uint32_t v = lot_sequence->first * 4096 + lot_sequence->second;
        for (int shift : {24, 16, 8, 0})
            entropy.push_back(uint8_t(v >> shift));
    }

    std::string pass = unicode::nfc(passphrase);
    ScopedWipe wipe_pass{pass};
    bytes passfactor = pass_factor(pass, owner_salt, entropy, lot_sequence.has_value());
    ScopedWipe wipe_passfactor{passfactor};
    const bytes passpoint = encode_point(ecc().pubkey_create(passfactor), true);

    // The intermediate code stands for the passphrase: it is wiped and never logged.
    bytes code(INTERMEDIATE_MAGIC.begin(), INTERMEDIATE_MAGIC.end());
    ScopedWipe wipe_code{code};
    code.push_back(lot_sequence ? MAGIC_LOT_SEQUENCE : MAGIC_NO_LOT_SEQUENCE);
    code.insert(code.end(), entropy.begin(), entropy.end());
    code.insert(code.end(), passpoint.begin(), passpoint.end());
    std::string text = EncodeBase58Check(code);
    ScopedWipe wipe_text{text};
    // From here the work rests on the code alone, as it would for a third party: the pass factor
    // is not handed over and the private key is not computed.
    return ec_mult_from_intermediate_passphrase_string(text, compressed, chain);
}

Bip38Key Bip38Key::ec_mult_from_intermediate_passphrase_string(std::string_view code,
                                                               bool compressed,
                                                               const ChainParams& chain) {
    std::optional<bytes> decoded = DecodeBase58Check(code);
    if (!decoded || decoded->size() < INTERMEDIATE_MAGIC.size() + 1 ||
        !std::equal(INTERMEDIATE_MAGIC.begin(), INTERMEDIATE_MAGIC.end(), decoded->begin()))
        throw DecodeError("Bad intermediate string");
    bytes& data = *decoded;
    ScopedWipe wipe_data{data};
    const uint8_t ls_byte = data[7];
    if (ls_byte != MAGIC_LOT_SEQUENCE && ls_byte != MAGIC_NO_LOT_SEQUENCE)
        throw DecodeError("Bad has_lot_seq byte");
    // 49 bytes in all: 7 of magic, the marker, 8 of entropy and a 33-byte point. The first test
    // guaranteed 8 bytes, which is why the marker at index 7 could be read before this check.
    if (data.size() != 16 + 33)
        throw DecodeError("Bad passpoint length");
    const bool lot_sequence = ls_byte == MAGIC_LOT_SEQUENCE;
    const byte_span entropy = byte_span(data).subspan(8, 8), passpoint = byte_span(data).last(33);
    const std::optional<EcPoint> pass_point = ecc().parse_point(passpoint);
    if (!pass_point)
        throw DecodeError("Bad intermediate string");

    // A compressed key with lot and sequence gets 0x20 | 0x04 = 0x24; an uncompressed one without
    // them gets 0.
    const uint8_t flag =
        uint8_t((compressed ? FLAG_COMPRESSED_EC : 0) | (lot_sequence ? FLAG_LOT_SEQUENCE : 0));

    // factorb must be a valid scalar; draw seedb again in the (negligible) case it is not.
    bytes seedb(24), factorb;
    ScopedWipe wipe_seedb{seedb};
    ScopedWipe wipe_factorb{factorb};
    do {
        if (!draw_secure_random(seedb.data(), seedb.size()))
            throw Error("The secure random source failed");
        factorb = Hash(byte_span(seedb));
    } while (!is_valid_secret(factorb));

    // Multiplying the public pass point by factorb gives the public key directly, so the address
    // is known here although the pass factor is not.
    const OptPoint point = ecc().point_mul(*pass_point, factorb);
    if (!point)
        throw DecodeError("Bad intermediate string");
    const bytes pubkey = encode_point(*point, compressed);
    const bytes addresshash = address_hash(pubkey, chain.ADDRTYPE_P2PKH);

    bytes derived = point_scrypt(passpoint, addresshash, entropy);
    ScopedWipe wipe_derived{derived};
    const byte_span dv(derived), key = dv.last(32);
    const byte_span sb(seedb);
    auto block1 = xor16(sb.first(16), dv.first(16));
    const auto encpart1 = aes256_block(key, block1, true);
    std::array<uint8_t, 16> half;
    // Folding the tail of the first cipher block into the second plain block lets 24 bytes of seed
    // travel in 8 + 16 = 24 bytes of cipher text. It also fixes the order in which decrypt must
    // open the blocks.
    std::copy_n(encpart1.begin() + 8, 8, half.begin());
    std::copy_n(sb.begin() + 16, 8, half.begin() + 8);
    auto block2 = xor16(half, dv.subspan(16, 16));
    const auto encpart2 = aes256_block(key, block2, true);
    secure_wipe(block1);
    secure_wipe(block2);
    secure_wipe(half);

    bytes payload = {0x01, 0x43, flag};
    payload.insert(payload.end(), addresshash.begin(), addresshash.end());
    payload.insert(payload.end(), entropy.begin(), entropy.end());
    payload.insert(payload.end(), encpart1.begin(), encpart1.begin() + 8);
    payload.insert(payload.end(), encpart2.begin(), encpart2.end());
    return Bip38Key(EncodeBase58Check(payload), chain);
}

// ---------------------------------------------------------------------------------------------

bool is_bip38_available(bool require_fast) {
    return Bip38Key::canDecrypt() && (!require_fast || Bip38Key::isFast());
}

bool is_bip38_key(std::string_view text, const ChainParams& chain) {
    return Bip38Key::isBip38(text, chain);
}

std::optional<Bip38Decrypted> bip38_decrypt(std::string_view text, std::string_view passphrase,
                                            bool require_fast, const ChainParams& chain) {
    if (!is_bip38_available(require_fast))
        return std::nullopt;
    // A wrong passphrase is an answer, while malformed text or a crypto failure counts as no
    // answer. Exceptions outside both handlers, such as std::bad_alloc, reach the caller.
    try {
        auto [wif, address] = Bip38Key(text, chain).decrypt(passphrase);
        return Bip38Decrypted{false, std::move(wif), std::move(address)};
    } catch (const Bip38Key::PasswordError&) {
        return Bip38Decrypted{true, {}, std::nullopt};
    } catch (const zelvar::Error& e) {
        print_error("[bip38_decrypt]", e.what());
        return std::nullopt;
    }
}

} // namespace zelvar
