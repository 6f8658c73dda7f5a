#pragma once
// Chain primitives: integer/hex/byte conversions of the transaction format, script opcodes and
// data pushes, the Base58/Base58Check and Base43 text codecs, private keys in WIF and minikey
// form, the ECDSA key object and 65-byte recoverable message signatures. The hashes of
// zelvar/crypto/hash.h come with it, for every caller.

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "zelvar/base/util.h"
#include "zelvar/chain/networks.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/hash.h"

namespace zelvar {

class Address;

// ---------------------------------------------------------------------------------------------
// Chain-wide constants

constexpr int64_t COIN = 100000000;    // satoshis per coin
constexpr int COINBASE_MATURITY = 100; // confirmations before a coinbase output may be spent

// ---------------------------------------------------------------------------------------------
// Byte and hex conversions. Hex output is lower case; hex input may be either case.

std::string hash_encode(byte_span h);        // hex of the reversed bytes (display form)
bytes hash_decode(std::string_view hex);     // bytes of the hex, reversed
std::string hash_to_hex_str(byte_span h);    // as hash_encode
bytes hex_str_to_hash(std::string_view hex); // as hash_decode
std::string rev_hex(std::string_view hex);

namespace detail {
std::string int_to_hex_u64(uint64_t value, size_t length);
std::string var_int_u64(uint64_t value);
template <std::integral T> uint64_t checked_non_negative(T value, const char* what) {
    if constexpr (std::is_signed_v<T>) {
        if (value < 0)
            throw std::logic_error(std::string(what) + ": negative integer");
    }
    return static_cast<uint64_t>(value);
}
} // namespace detail

// Little-endian hex of a non-negative integer, zero-padded to exactly `length` bytes. A value
// that does not fit in `length` bytes, or a negative one, is a std::logic_error.
template <std::integral T> std::string int_to_hex(T value, size_t length = 1) {
    return detail::int_to_hex_u64(detail::checked_non_negative(value, "int_to_hex"), length);
}

// Hex of the compact-size encoding of a non-negative integer.
template <std::integral T> std::string var_int(T value) {
    return detail::var_int_u64(detail::checked_non_negative(value, "var_int"));
}

using boost::multiprecision::cpp_int;

cpp_int bytes_to_int(byte_span b);    // big-endian unsigned
bytes int_to_bytes(const cpp_int& v); // shortest big-endian form; zero gives empty; v >= 0

// ---------------------------------------------------------------------------------------------
// Script opcodes (Bitcoin Cash numbering)

enum OpCodes : uint8_t {
    OP_0 = 0x00,
    OP_FALSE = OP_0,
    OP_PUSHDATA1 = 0x4c,
    OP_PUSHDATA2 = 0x4d,
    OP_PUSHDATA4 = 0x4e,
    OP_1NEGATE = 0x4f,
    OP_RESERVED = 0x50,
    OP_1 = 0x51,
    OP_TRUE = OP_1,
    OP_2 = 0x52,
    OP_3 = 0x53,
    OP_4 = 0x54,
    OP_5 = 0x55,
    OP_6 = 0x56,
    OP_7 = 0x57,
    OP_8 = 0x58,
    OP_9 = 0x59,
    OP_10 = 0x5a,
    OP_11 = 0x5b,
    OP_12 = 0x5c,
    OP_13 = 0x5d,
    OP_14 = 0x5e,
    OP_15 = 0x5f,
    OP_16 = 0x60,
    OP_NOP = 0x61,
    OP_VER = 0x62,
    OP_IF = 0x63,
    OP_NOTIF = 0x64,
    OP_VERIF = 0x65,
    OP_VERNOTIF = 0x66,
    OP_ELSE = 0x67,
    OP_ENDIF = 0x68,
    OP_VERIFY = 0x69,
    OP_RETURN = 0x6a,
    OP_TOALTSTACK = 0x6b,
    OP_FROMALTSTACK = 0x6c,
    OP_2DROP = 0x6d,
    OP_2DUP = 0x6e,
    OP_3DUP = 0x6f,
    OP_2OVER = 0x70,
    OP_2ROT = 0x71,
    OP_2SWAP = 0x72,
    OP_IFDUP = 0x73,
    OP_DEPTH = 0x74,
    OP_DROP = 0x75,
    OP_DUP = 0x76,
    OP_NIP = 0x77,
    OP_OVER = 0x78,
    OP_PICK = 0x79,
    OP_ROLL = 0x7a,
    OP_ROT = 0x7b,
    OP_SWAP = 0x7c,
    OP_TUCK = 0x7d,
    OP_CAT = 0x7e,
    OP_SPLIT = 0x7f,
    OP_NUM2BIN = 0x80,
    OP_BIN2NUM = 0x81,
    OP_SIZE = 0x82,
    OP_INVERT = 0x83,
    OP_AND = 0x84,
    OP_OR = 0x85,
    OP_XOR = 0x86,
    OP_EQUAL = 0x87,
    OP_EQUALVERIFY = 0x88,
    OP_RESERVED1 = 0x89,
    OP_RESERVED2 = 0x8a,
    OP_1ADD = 0x8b,
    OP_1SUB = 0x8c,
    OP_2MUL = 0x8d,
    OP_2DIV = 0x8e,
    OP_NEGATE = 0x8f,
    OP_ABS = 0x90,
    OP_NOT = 0x91,
    OP_0NOTEQUAL = 0x92,
    OP_ADD = 0x93,
    OP_SUB = 0x94,
    OP_MUL = 0x95,
    OP_DIV = 0x96,
    OP_MOD = 0x97,
    OP_LSHIFT = 0x98,
    OP_RSHIFT = 0x99,
    OP_BOOLAND = 0x9a,
    OP_BOOLOR = 0x9b,
    OP_NUMEQUAL = 0x9c,
    OP_NUMEQUALVERIFY = 0x9d,
    OP_NUMNOTEQUAL = 0x9e,
    OP_LESSTHAN = 0x9f,
    OP_GREATERTHAN = 0xa0,
    OP_LESSTHANOREQUAL = 0xa1,
    OP_GREATERTHANOREQUAL = 0xa2,
    OP_MIN = 0xa3,
    OP_MAX = 0xa4,
    OP_WITHIN = 0xa5,
    OP_RIPEMD160 = 0xa6,
    OP_SHA1 = 0xa7,
    OP_SHA256 = 0xa8,
    OP_HASH160 = 0xa9,
    OP_HASH256 = 0xaa,
    OP_CODESEPARATOR = 0xab,
    OP_CHECKSIG = 0xac,
    OP_CHECKSIGVERIFY = 0xad,
    OP_CHECKMULTISIG = 0xae,
    OP_CHECKMULTISIGVERIFY = 0xaf,
    OP_NOP1 = 0xb0,
    OP_CHECKLOCKTIMEVERIFY = 0xb1,
    OP_NOP2 = OP_CHECKLOCKTIMEVERIFY,
    OP_CHECKSEQUENCEVERIFY = 0xb2,
    OP_NOP3 = OP_CHECKSEQUENCEVERIFY,
    OP_NOP4 = 0xb3,
    OP_NOP5 = 0xb4,
    OP_NOP6 = 0xb5,
    OP_NOP7 = 0xb6,
    OP_NOP8 = 0xb7,
    OP_NOP9 = 0xb8,
    OP_NOP10 = 0xb9,
    OP_CHECKDATASIG = 0xba,
    OP_CHECKDATASIGVERIFY = 0xbb,
    OP_REVERSEBYTES = 0xbc,
    OP_INPUTINDEX = 0xc0,
    OP_ACTIVEBYTECODE = 0xc1,
    OP_TXVERSION = 0xc2,
    OP_TXINPUTCOUNT = 0xc3,
    OP_TXOUTPUTCOUNT = 0xc4,
    OP_TXLOCKTIME = 0xc5,
    OP_UTXOVALUE = 0xc6,
    OP_UTXOBYTECODE = 0xc7,
    OP_OUTPOINTTXHASH = 0xc8,
    OP_OUTPOINTINDEX = 0xc9,
    OP_INPUTBYTECODE = 0xca,
    OP_INPUTSEQUENCENUMBER = 0xcb,
    OP_OUTPUTVALUE = 0xcc,
    OP_OUTPUTBYTECODE = 0xcd,
};

// The first declared name of an opcode value ("OP_0", "OP_1", "OP_CHECKLOCKTIMEVERIFY", ...);
// absent for direct pushes 0x01-0x4b and the unassigned values.
std::optional<std::string_view> opcode_name(uint8_t value);
// The value of an opcode name, aliases included ("OP_FALSE", "OP_TRUE", "OP_NOP2", "OP_NOP3").
std::optional<uint8_t> opcode_value(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Script data pushes

bytes op_push_bytes(size_t length); // the opcode bytes announcing a push of `length` bytes
std::string op_push(size_t length); // hex of the same
// Bytes that push `data` onto a script; `minimal` applies the BIP 62 single-opcode forms.
bytes push_script_bytes(byte_span data, bool minimal = true);
std::string push_script(std::string_view data_hex, bool minimal = true);

// ---------------------------------------------------------------------------------------------
// Base58 / Base43

extern const std::string_view BASE58_ALPHABET;
extern const std::string_view BASE43_ALPHABET;

// The longest text the Base58 decoders accept, far beyond any key, address or extended key.
// Decoding takes time quadratic in the length, so longer input is refused unread.
inline constexpr size_t MAX_BASE58_TEXT = 1024;

// Text of the bytes in base 58 or 43; any other base is a std::invalid_argument.
std::string base_encode(byte_span v, int base);
// Bytes of the text; absent when `length` is given and the result has another length. A
// character outside the alphabet throws ValueError "Forbidden character '{}' for base {}", as
// does a base 58 text longer than MAX_BASE58_TEXT.
std::optional<bytes> base_decode(std::string_view v, std::optional<size_t> length, int base);

// Base58 of the bytes followed by the first 4 bytes of their double SHA-256.
std::string EncodeBase58Check(byte_span payload);
// The payload, or absent for a foreign character, a checksum mismatch or an overlong text;
// never throws.
std::optional<bytes> DecodeBase58Check(std::string_view text);

class Base58Error : public Error {
  public:
    explicit Base58Error(const std::string& text) : Error(text) {}
};

// The same Base58 codec, reporting failures as Base58Error. decode_check's message carries the
// input text: key decoding never uses it.
class Base58 {
  public:
    static std::optional<int> char_value(char c);
    static bytes decode(std::string_view text);
    static std::string encode(byte_span data);
    static bytes decode_check(std::string_view text);
    static std::string encode_check(byte_span payload);
};

// ---------------------------------------------------------------------------------------------
// Private keys: WIF and minikeys

// Script-type names and the offsets they add to the chain's WIF prefix.
extern const std::map<std::string, int, std::less<>> SCRIPT_TYPES;

// deserialize_privkey was given BIP38 text: callers switch to the BIP38 dialog.
class KeyIsBip38Error : public ValueError {
  public:
    KeyIsBip38Error() : ValueError("bip38") {}
};

// The outer form of a BIP38 key, read without decrypting it.
struct Bip38KeyForm {
    bool ec_multiply;
    bool compressed;
    bytes payload; // the 39 bytes under the Base58Check
};
// Reads a BIP38 key's outer form; ValueError with the reason when the text is not one.
Bip38KeyForm parse_bip38_form(std::string_view text);
bool is_bip38_form(std::string_view text);

struct DeserializedPrivkey {
    std::string txin_type; // "p2pkh" or "p2sh"
    bytes secret;          // 32 bytes, in 1..n-1
    bool compressed;
};

// WIF text of a 32-byte secret in 1..n-1 for the script type "p2pkh" or "p2sh".
std::string serialize_privkey(byte_span secret, bool compressed, std::string_view txin_type,
                              const ChainParams& chain = net());
// Reads WIF or minikey text. BIP38 text raises KeyIsBip38Error; other failures are ValueError.
// Messages never contain the text: with `position` (1-based, for lists of keys) they name it
// as "#N".
DeserializedPrivkey deserialize_privkey(std::string_view text, const ChainParams& chain = net(),
                                        std::optional<size_t> position = std::nullopt);
bool is_private_key(std::string_view text, const ChainParams& chain = net());
bool is_compressed(std::string_view text, const ChainParams& chain = net());
bool is_minikey(std::string_view text);
bytes minikey_to_private_key(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Public keys

// SEC bytes of a point: 33 bytes compressed, 65 uncompressed.
bytes GetPubKey(const EcPoint& pubkey, bool compressed = false);
bytes point_to_ser(const EcPoint& point, bool compressed = true);
// The point of a SEC encoding (02/03 with 33 bytes, 04 with 65); ValueError "invalid public
// key" for another prefix or length, or a point not on the curve.
EcPoint ser_to_point(byte_span ser);
std::string public_key_from_private_key(byte_span secret, bool compressed);
// (X ‖ Y without prefix, 33-byte compressed key) of a 32-byte secret.
std::pair<bytes, bytes> get_pubkeys_from_secret(byte_span secret);

// ---------------------------------------------------------------------------------------------
// Signed messages

// 0x18 "Bitcoin Signed Message:\n", the compact-size length, the message.
bytes msg_magic(byte_span message);

// (public key, compressed flag) recovered from a 65-byte signature over a 32-byte digest.
// ValueError "Wrong encoding" for another length, "Bad encoding" for a header outside 27..34,
// "Bad signature" when no key can be obtained.
std::pair<EcPoint, bool> pubkey_from_signature(byte_span sig, byte_span digest32);

// Is `sig` a signature of `message` by the key of the P2PKH address? Bad address text raises
// AddressError and a signature of the wrong length or header raises as pubkey_from_signature;
// any other failure is false.
bool verify_message(std::string_view address, byte_span sig, byte_span message,
                    const ChainParams& chain = net());
bool verify_message(const Address& address, byte_span sig, byte_span message);

// The key object: an immutable secret in 1..n-1 and its public point. (OpenSSL declares a
// global EC_KEY too: write zelvar::EC_KEY where both are visible.)
class EC_KEY {
  public:
    // ValueError unless the secret is 32 bytes in 1..n-1.
    explicit EC_KEY(byte_span secret);

    const cpp_int& secret() const { return secret_; }
    const Scalar32& privkey() const { return privkey_; }
    const EcPoint& pubkey() const { return pubkey_; }

    bytes GetPubKey(bool compressed) const;
    std::string get_public_key(bool compressed = true) const;
    // r ‖ s over a 32-byte digest: RFC 6979 nonce, low S, checked against our own key.
    CompactSig sign(byte_span digest32) const;
    // 65-byte recoverable signature of the framed message.
    bytes sign_message(byte_span message, bool compressed) const;
    bytes sign_message(std::string_view message, bool compressed) const;
    // Throws ValueError "Bad signature" (or the encoding errors) unless `sig` is our signature
    // of the framed message.
    void verify_message(byte_span sig, byte_span message) const;
    // "BIE1" messages (Base64 text) to a public key, and their decryption with this key.
    static std::string encrypt_message(byte_span message, byte_span pubkey);
    bytes decrypt_message(std::string_view encrypted) const;

  private:
    Scalar32 privkey_;
    cpp_int secret_;
    EcPoint pubkey_;
};

EC_KEY regenerate_key(byte_span secret);

// The plaintext of a Base64 "BIE1" message for the holder of the key (zelvar/crypto/crypto.h).
bytes decrypt_message(std::string_view ciphertext, const EC_KEY& key);

} // namespace zelvar
