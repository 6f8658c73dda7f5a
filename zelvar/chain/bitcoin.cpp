/*
 * Turns bytes into the texts and scripts a Bitcoin-style wallet exchanges, and back: reversed hex,
 * variable-length integers, data pushes, Base58 and Base43, private key texts and signed messages.
 * Higher layers reuse lower ones: key texts go through the checksummed Base58 codec, and message
 * signatures go through the big-integer conversions and the curve backend returned by ecc().
 * Lookup tables and curve constants are built once and then read without change. Many operations
 * come in two forms, one reporting bad input by exception and one by an absent or false result, so
 * callers choose by how they handle failure.
 */
#include "zelvar/chain/bitcoin.h"

#include <algorithm>
#include <unordered_map>
#include <variant>

#include "zelvar/chain/address.h"
#include "zelvar/crypto/crypto.h"

namespace zelvar {

// ---------------------------------------------------------------------------------------------
// Byte and hex conversions

std::string hash_encode(byte_span h) {
    // Reverses the bytes before hex encoding, so 01 02 03 becomes "030201". hash_decode applies
    // the same reversal after decoding, which makes the two inverses of each other.
    bytes r(h.rbegin(), h.rend());
    return bh2u(r);
}

bytes hash_decode(std::string_view hex) {
    bytes b = bfh(hex);
    std::reverse(b.begin(), b.end());
    return b;
}

std::string hash_to_hex_str(byte_span h) { return hash_encode(h); }
bytes hex_str_to_hash(std::string_view hex) { return hash_decode(hex); }

std::string rev_hex(std::string_view hex) { return hash_encode(bfh(hex)); }

namespace detail {

// Writes the value little-endian into exactly `length` bytes, then as hex: 1000 in 2 bytes is e8
// 03, giving "e803". Lengths above 8 are padded with zero bytes on the right.
std::string int_to_hex_u64(uint64_t value, size_t length) {
    // The length test must come first: with 8 or more bytes every value fits, and shifting a
    // 64-bit value by 64 or more would be undefined. A value that does not fit throws instead of
    // losing its high bytes.
    if (length < 8 && (value >> (8 * length)) != 0)
        throw std::logic_error(
            fmt::format("int_to_hex: {} does not fit in {} bytes", value, length));
    bytes b(length, 0);
    for (size_t i = 0; i < length && i < 8; ++i)
        b[i] = uint8_t(value >> (8 * i));
    return bh2u(b);
}

// Picks the shortest form: one byte below 253, otherwise a marker byte and a 2, 4 or 8 byte
// little-endian number. 252 gives "fc", 253 gives "fdfd00" and 65536 gives "fe00000100". The
// values 253 to 255 cannot stand alone because those bytes are the markers.
std::string var_int_u64(uint64_t value) {
    if (value < 253)
        return int_to_hex_u64(value, 1);
    if (value <= 0xffff)
        return "fd" + int_to_hex_u64(value, 2);
    if (value <= 0xffffffff)
        return "fe" + int_to_hex_u64(value, 4);
    return "ff" + int_to_hex_u64(value, 8);
}

} // namespace detail

// Reads the bytes as an unsigned big-endian number. An empty span gives zero, matching what
// int_to_bytes produces for zero.
cpp_int bytes_to_int(byte_span b) {
    cpp_int v;
    if (!b.empty())
        boost::multiprecision::import_bits(v, b.begin(), b.end(), 8, true);
    return v;
}

// Gives the shortest big-endian form, with no leading zero bytes, and an empty vector for zero.
// Code that needs a fixed width has to pad the result, as to_scalar32 does.
bytes int_to_bytes(const cpp_int& v) {
    if (v < 0)
        throw std::logic_error("int_to_bytes: negative integer");
    bytes out;
    if (v == 0)
        return out;
    boost::multiprecision::export_bits(v, std::back_inserter(out), 8, true);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Opcodes

namespace {

// One name for one opcode value. Several entries may share a value, which is how aliases such as
// OP_FALSE and OP_TRUE are held.
struct OpEntry {
    uint8_t value;
    std::string_view name;
};

// Builds an entry from the constant and its own spelling, so the text cannot drift from the
// identifier. It is undefined again straight after the list.
#define ZELVAR_OP(name)                                                                            \
    OpEntry { name, #name }
// Declaration order matters: the first name given for a value is its display name.
constexpr OpEntry OPCODE_LIST[] = {
    ZELVAR_OP(OP_0),
    ZELVAR_OP(OP_FALSE),
    ZELVAR_OP(OP_PUSHDATA1),
    ZELVAR_OP(OP_PUSHDATA2),
    ZELVAR_OP(OP_PUSHDATA4),
    ZELVAR_OP(OP_1NEGATE),
    ZELVAR_OP(OP_RESERVED),
    ZELVAR_OP(OP_1),
    ZELVAR_OP(OP_TRUE),
    ZELVAR_OP(OP_2),
    ZELVAR_OP(OP_3),
    ZELVAR_OP(OP_4),
    ZELVAR_OP(OP_5),
    ZELVAR_OP(OP_6),
    ZELVAR_OP(OP_7),
    ZELVAR_OP(OP_8),
    ZELVAR_OP(OP_9),
    ZELVAR_OP(OP_10),
    ZELVAR_OP(OP_11),
    ZELVAR_OP(OP_12),
    ZELVAR_OP(OP_13),
    ZELVAR_OP(OP_14),
    ZELVAR_OP(OP_15),
    ZELVAR_OP(OP_16),
    ZELVAR_OP(OP_NOP),
    ZELVAR_OP(OP_VER),
    ZELVAR_OP(OP_IF),
    ZELVAR_OP(OP_NOTIF),
    ZELVAR_OP(OP_VERIF),
    ZELVAR_OP(OP_VERNOTIF),
    ZELVAR_OP(OP_ELSE),
    ZELVAR_OP(OP_ENDIF),
    ZELVAR_OP(OP_VERIFY),
    ZELVAR_OP(OP_RETURN),
    ZELVAR_OP(OP_TOALTSTACK),
    ZELVAR_OP(OP_FROMALTSTACK),
    ZELVAR_OP(OP_2DROP),
    ZELVAR_OP(OP_2DUP),
    ZELVAR_OP(OP_3DUP),
    ZELVAR_OP(OP_2OVER),
    ZELVAR_OP(OP_2ROT),
    ZELVAR_OP(OP_2SWAP),
    ZELVAR_OP(OP_IFDUP),
    ZELVAR_OP(OP_DEPTH),
    ZELVAR_OP(OP_DROP),
    ZELVAR_OP(OP_DUP),
    ZELVAR_OP(OP_NIP),
    ZELVAR_OP(OP_OVER),
    ZELVAR_OP(OP_PICK),
    ZELVAR_OP(OP_ROLL),
    ZELVAR_OP(OP_ROT),
    ZELVAR_OP(OP_SWAP),
    ZELVAR_OP(OP_TUCK),
    ZELVAR_OP(OP_CAT),
    ZELVAR_OP(OP_SPLIT),
    ZELVAR_OP(OP_NUM2BIN),
    ZELVAR_OP(OP_BIN2NUM),
    ZELVAR_OP(OP_SIZE),
    ZELVAR_OP(OP_INVERT),
    ZELVAR_OP(OP_AND),
    ZELVAR_OP(OP_OR),
    ZELVAR_OP(OP_XOR),
    ZELVAR_OP(OP_EQUAL),
    ZELVAR_OP(OP_EQUALVERIFY),
    ZELVAR_OP(OP_RESERVED1),
    ZELVAR_OP(OP_RESERVED2),
    ZELVAR_OP(OP_1ADD),
    ZELVAR_OP(OP_1SUB),
    ZELVAR_OP(OP_2MUL),
    ZELVAR_OP(OP_2DIV),
    ZELVAR_OP(OP_NEGATE),
    ZELVAR_OP(OP_ABS),
    ZELVAR_OP(OP_NOT),
    ZELVAR_OP(OP_0NOTEQUAL),
    ZELVAR_OP(OP_ADD),
    ZELVAR_OP(OP_SUB),
    ZELVAR_OP(OP_MUL),
    ZELVAR_OP(OP_DIV),
    ZELVAR_OP(OP_MOD),
    ZELVAR_OP(OP_LSHIFT),
    ZELVAR_OP(OP_RSHIFT),
    ZELVAR_OP(OP_BOOLAND),
    ZELVAR_OP(OP_BOOLOR),
    ZELVAR_OP(OP_NUMEQUAL),
    ZELVAR_OP(OP_NUMEQUALVERIFY),
    ZELVAR_OP(OP_NUMNOTEQUAL),
    ZELVAR_OP(OP_LESSTHAN),
    ZELVAR_OP(OP_GREATERTHAN),
    ZELVAR_OP(OP_LESSTHANOREQUAL),
    ZELVAR_OP(OP_GREATERTHANOREQUAL),
    ZELVAR_OP(OP_MIN),
    ZELVAR_OP(OP_MAX),
    ZELVAR_OP(OP_WITHIN),
    ZELVAR_OP(OP_RIPEMD160),
    ZELVAR_OP(OP_SHA1),
    ZELVAR_OP(OP_SHA256),
    ZELVAR_OP(OP_HASH160),
    ZELVAR_OP(OP_HASH256),
    ZELVAR_OP(OP_CODESEPARATOR),
    ZELVAR_OP(OP_CHECKSIG),
    ZELVAR_OP(OP_CHECKSIGVERIFY),
    ZELVAR_OP(OP_CHECKMULTISIG),
    ZELVAR_OP(OP_CHECKMULTISIGVERIFY),
    ZELVAR_OP(OP_NOP1),
    ZELVAR_OP(OP_CHECKLOCKTIMEVERIFY),
    ZELVAR_OP(OP_NOP2),
    ZELVAR_OP(OP_CHECKSEQUENCEVERIFY),
    ZELVAR_OP(OP_NOP3),
    ZELVAR_OP(OP_NOP4),
    ZELVAR_OP(OP_NOP5),
    ZELVAR_OP(OP_NOP6),
    ZELVAR_OP(OP_NOP7),
    ZELVAR_OP(OP_NOP8),
    ZELVAR_OP(OP_NOP9),
    ZELVAR_OP(OP_NOP10),
    ZELVAR_OP(OP_CHECKDATASIG),
    ZELVAR_OP(OP_CHECKDATASIGVERIFY),
    ZELVAR_OP(OP_REVERSEBYTES),
    ZELVAR_OP(OP_INPUTINDEX),
    ZELVAR_OP(OP_ACTIVEBYTECODE),
    ZELVAR_OP(OP_TXVERSION),
    ZELVAR_OP(OP_TXINPUTCOUNT),
    ZELVAR_OP(OP_TXOUTPUTCOUNT),
    ZELVAR_OP(OP_TXLOCKTIME),
    ZELVAR_OP(OP_UTXOVALUE),
    ZELVAR_OP(OP_UTXOBYTECODE),
    ZELVAR_OP(OP_OUTPOINTTXHASH),
    ZELVAR_OP(OP_OUTPOINTINDEX),
    ZELVAR_OP(OP_INPUTBYTECODE),
    ZELVAR_OP(OP_INPUTSEQUENCENUMBER),
    ZELVAR_OP(OP_OUTPUTVALUE),
    ZELVAR_OP(OP_OUTPUTBYTECODE),
};
#undef ZELVAR_OP

// Display names indexed by opcode value, filled at compile time. A slot is written while it is
// still empty, so later aliases do not replace the first name. With 256 slots, any uint8_t is a
// valid index.
constexpr std::array<std::string_view, 256> OPCODE_NAMES = [] {
    std::array<std::string_view, 256> names{};
    for (const auto& e : OPCODE_LIST)
        if (names[e.value].empty())
            names[e.value] = e.name;
    return names;
}();

// Stops the build if reordering the list changes a display name: 0xb1 must show as
// OP_CHECKLOCKTIMEVERIFY and not its alias OP_NOP2. The value 0x01 must stay unnamed, since it is
// a direct push of one byte.
static_assert(OPCODE_NAMES[0x00] == "OP_0" && OPCODE_NAMES[0x51] == "OP_1" &&
              OPCODE_NAMES[0xb1] == "OP_CHECKLOCKTIMEVERIFY" &&
              OPCODE_NAMES[0xb2] == "OP_CHECKSEQUENCEVERIFY" && OPCODE_NAMES[0x01].empty());

} // namespace

std::optional<std::string_view> opcode_name(uint8_t value) {
    if (OPCODE_NAMES[value].empty())
        return std::nullopt;
    return OPCODE_NAMES[value];
}

// Looks names up in a hash map built on the first call. Unlike opcode_name it accepts every alias,
// so OP_TRUE gives 0x51 although that value displays as OP_1. The keys view string literals, which
// live as long as the program.
std::optional<uint8_t> opcode_value(std::string_view name) {
    static const std::unordered_map<std::string_view, uint8_t> by_name = [] {
        std::unordered_map<std::string_view, uint8_t> m;
        for (const auto& e : OPCODE_LIST)
            m.emplace(e.name, e.value);
        return m;
    }();
    auto it = by_name.find(name);
    if (it == by_name.end())
        return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// Pushes

bytes op_push_bytes(size_t length) {
    // Lengths below OP_PUSHDATA1 (0x4c, or 76) are their own opcode, so 75 gives the single byte
    // 4b. From 76 on, an opcode is followed by a little-endian length: 76 gives 4c 4c, and 256
    // gives 4d 00 01.
    if (length < OP_PUSHDATA1)
        return {uint8_t(length)};
    if (length <= 0xff)
        return {OP_PUSHDATA1, uint8_t(length)};
    if (length <= 0xffff)
        return {OP_PUSHDATA2, uint8_t(length), uint8_t(length >> 8)};
    // The length field of OP_PUSHDATA4 has four bytes, so a larger size is refused here instead of
    // being cut to its low 32 bits.
    if (length > 0xffffffffULL)
        throw std::logic_error("op_push_bytes: push longer than 4 GiB");
    return {OP_PUSHDATA4, uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
            uint8_t(length >> 24)};
}

std::string op_push(size_t length) { return bh2u(op_push_bytes(length)); }

// Puts the push prefix in front of the data. With `minimal`, some short values become a single
// opcode that carries no data bytes; everything else falls through to the ordinary push. Without
// it, empty data still yields the one byte 00, because the prefix for length 0 is 00.
bytes push_script_bytes(byte_span data, bool minimal) {
    if (minimal) {
        if (data.empty() || (data.size() == 1 && data[0] == 0))
            return {OP_0};
        // The opcodes OP_1 to OP_16 are consecutive, so the value is added to OP_1: data 05
        // becomes 0x51 + 5 - 1 = 0x55, which is OP_5.
        if (data.size() == 1 && data[0] >= 1 && data[0] <= 16)
            return {uint8_t(OP_1 + data[0] - 1)};
        // 0x81 is -1 as a script number: magnitude 1 with the sign in the top bit.
        if (data.size() == 1 && data[0] == 0x81)
            return {OP_1NEGATE};
    }
    bytes out = op_push_bytes(data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::string push_script(std::string_view data_hex, bool minimal) {
    return bh2u(push_script_bytes(bfh(data_hex), minimal));
}

// ---------------------------------------------------------------------------------------------
// Base58 / Base43: one positional codec. Leading zero bytes map one-to-one to leading
// alphabet-zero characters; the remaining value (if non-zero) is converted by long division.

const std::string_view BASE58_ALPHABET =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
const std::string_view BASE43_ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ$*+-./:";

namespace {

// The gate for supported bases: anything but 58 and 43 throws. digits_for makes no such check and
// treats every base other than 58 as 43, so a base has to pass through here too.
std::string_view alphabet_for(int base) {
    if (base == 58)
        return BASE58_ALPHABET;
    if (base == 43)
        return BASE43_ALPHABET;
    throw std::invalid_argument(fmt::format("not supported base: {}", base));
}

// Index table: -1 for characters outside the alphabet.
struct DigitTable {
    std::array<int8_t, 256> value;
    // Characters are cast to uint8_t before indexing because a plain char may be signed, and a
    // byte of 0x80 or above would then give a negative index. Digits reach at most 57, so int8_t
    // holds them along with -1.
    explicit DigitTable(std::string_view alphabet) {
        value.fill(-1);
        for (size_t i = 0; i < alphabet.size(); ++i)
            value[uint8_t(alphabet[i])] = int8_t(i);
    }
};

const DigitTable& digits_for(int base) {
    static const DigitTable t58(BASE58_ALPHABET);
    static const DigitTable t43(BASE43_ALPHABET);
    return base == 58 ? t58 : t43;
}

// Each input byte multiplies the number held in `digits` by 256 and adds itself. For 00 01 00 in
// base 58, the leading zero is set aside, 01 gives digit 1, and the last 00 makes 256 = 4 * 58 +
// 24, stored as {24, 4}. Reversed and prefixed with the zero character, this reads "15R".
std::string encode_core(byte_span v, std::string_view alphabet) {
    const unsigned base = unsigned(alphabet.size());
    size_t zeros = 0;
    while (zeros < v.size() && v[zeros] == 0)
        ++zeros;
    // Digits of the value in `base`, least significant first.
    std::vector<uint8_t> digits;
    // A byte needs about 1.37 digits in base 58 and 1.47 in base 43, so three halves of the length
    // plus one covers both without reallocation.
    digits.reserve((v.size() - zeros) * 3 / 2 + 1);
    for (size_t i = zeros; i < v.size(); ++i) {
        unsigned carry = v[i];
        for (auto& d : digits) {
            carry += unsigned(d) << 8;
            d = uint8_t(carry % base);
            carry /= base;
        }
        while (carry) {
            digits.push_back(uint8_t(carry % base));
            carry /= base;
        }
    }
    std::string out(zeros, alphabet[0]);
    out.reserve(zeros + digits.size());
    for (auto it = digits.rbegin(); it != digits.rend(); ++it)
        out += alphabet[*it];
    return out;
}

// The whole UTF-8 sequence starting at `pos`, so that error texts show the character typed.
std::string char_at(std::string_view s, size_t pos) {
    // The lead byte gives the sequence length; a stray continuation or invalid lead byte counts as
    // one character. substr stops at the end of the text, so a truncated sequence is not read past
    // its end.
    uint8_t c = uint8_t(s[pos]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    return std::string(s.substr(pos, n));
}

// Decodes, or returns the position of the first foreign character.
std::variant<bytes, size_t> decode_core(std::string_view text, int base) {
    const auto& table = digits_for(base);
    const uint8_t zero_char = uint8_t(alphabet_for(base)[0]);
    size_t zeros = 0;
    while (zeros < text.size() && uint8_t(text[zeros]) == zero_char)
        ++zeros;
    // Bytes of the value, least significant first.
    std::vector<uint8_t> b256;
    b256.reserve(text.size());
    for (size_t i = zeros; i < text.size(); ++i) {
        int d = table.value[uint8_t(text[i])];
        if (d < 0)
            return i;
        unsigned carry = unsigned(d);
        for (auto& b : b256) {
            carry += unsigned(b) * unsigned(base);
            b = uint8_t(carry & 0xff);
            carry >>= 8;
        }
        while (carry) {
            b256.push_back(uint8_t(carry & 0xff));
            carry >>= 8;
        }
    }
    bytes out(zeros, 0);
    out.insert(out.end(), b256.rbegin(), b256.rend());
    return out;
}

bytes checksum4(byte_span payload) {
    bytes h = double_sha256(payload);
    h.resize(4);
    return h;
}

// Splits off the last four bytes and compares them with the checksum of the rest. Exactly four
// bytes can pass and leave an empty payload, so callers that index into the result must test for
// that.
std::optional<bytes> split_checked(bytes raw) {
    if (raw.size() < 4)
        return std::nullopt;
    byte_span body(raw.data(), raw.size() - 4);
    bytes sum = checksum4(body);
    if (!std::equal(sum.begin(), sum.end(), raw.end() - 4))
        return std::nullopt;
    // `body` views the buffer of `raw`, so the shortening comes after the checksum has been
    // computed.
    raw.resize(raw.size() - 4);
    return raw;
}

} // namespace

std::string base_encode(byte_span v, int base) { return encode_core(v, alphabet_for(base)); }

// Reports problems in two ways: an overlong base 58 text or a foreign character throws ValueError,
// while a wrong decoded length returns nothing. Empty text decodes to empty bytes.
std::optional<bytes> base_decode(std::string_view v, std::optional<size_t> length, int base) {
    alphabet_for(base); // refuses other bases
    if (base == 58 && v.size() > MAX_BASE58_TEXT)
        throw ValueError(fmt::format("Text too long for base 58: {} characters", v.size()));
    auto r = decode_core(v, base);
    if (auto* pos = std::get_if<size_t>(&r))
        throw ValueError(
            fmt::format("Forbidden character '{}' for base {}", char_at(v, *pos), base));
    bytes& out = std::get<bytes>(r);
    if (length && out.size() != *length)
        return std::nullopt;
    // `out` is a reference into the variant, so without the explicit move the bytes would be
    // copied.
    return std::move(out);
}

std::string EncodeBase58Check(byte_span payload) {
    bytes raw(payload.begin(), payload.end());
    bytes sum = checksum4(payload);
    raw.insert(raw.end(), sum.begin(), sum.end());
    return encode_core(raw, BASE58_ALPHABET);
}

// Overlong text, foreign characters, too few bytes and a wrong checksum all give the same empty
// result, without an exception. Base58::decode_check is the counterpart that throws and says what
// failed.
std::optional<bytes> DecodeBase58Check(std::string_view text) {
    if (text.size() > MAX_BASE58_TEXT)
        return std::nullopt;
    auto r = decode_core(text, 58);
    if (!std::holds_alternative<bytes>(r))
        return std::nullopt;
    return split_checked(std::move(std::get<bytes>(r)));
}

std::optional<int> Base58::char_value(char c) {
    int d = digits_for(58).value[uint8_t(c)];
    if (d < 0)
        return std::nullopt;
    return d;
}

// Unlike base_decode, this refuses empty text. Its errors are Base58Error and name the offending
// character.
bytes Base58::decode(std::string_view text) {
    if (text.empty())
        throw Base58Error("string cannot be empty");
    if (text.size() > MAX_BASE58_TEXT)
        throw Base58Error(fmt::format("text too long for base 58: {} characters", text.size()));
    auto r = decode_core(text, 58);
    if (auto* pos = std::get_if<size_t>(&r))
        throw Base58Error(fmt::format("invalid base 58 character \"{}\"", char_at(text, *pos)));
    return std::move(std::get<bytes>(r));
}

std::string Base58::encode(byte_span data) { return encode_core(data, BASE58_ALPHABET); }

bytes Base58::decode_check(std::string_view text) {
    auto payload = split_checked(decode(text));
    if (!payload)
        throw Base58Error(fmt::format("invalid base 58 checksum for {}", text));
    return std::move(*payload);
}

std::string Base58::encode_check(byte_span payload) { return EncodeBase58Check(payload); }

// ---------------------------------------------------------------------------------------------
// Private keys

namespace {

// Converted on the first call and kept, so the constant is not turned into a big integer for every
// signature.
const cpp_int& curve_order() {
    static const cpp_int n = bytes_to_int(SECP256K1_ORDER);
    return n;
}

const cpp_int& field_prime() {
    static const cpp_int p = bytes_to_int(SECP256K1_FIELD_PRIME);
    return p;
}

// Right-aligns the number in 32 bytes: 0x0102 becomes thirty zero bytes followed by 01 02. The
// padding is needed because int_to_bytes drops leading zeros.
Scalar32 to_scalar32(const cpp_int& v) {
    bytes b = int_to_bytes(v);
    if (b.size() > 32)
        throw std::logic_error("scalar does not fit 32 bytes");
    Scalar32 out{};
    std::copy(b.begin(), b.end(), out.end() - b.size());
    return out;
}

// The size is tested first, so is_valid_secret sees spans of exactly 32 bytes here.
bool is_valid_secret32(byte_span secret) { return secret.size() == 32 && is_valid_secret(secret); }

} // namespace

// Offsets added to the chain's WIF prefix to form the first byte of a key text. The transparent
// comparator lets a string_view be looked up without building a string.
const std::map<std::string, int, std::less<>> SCRIPT_TYPES = {{"p2pkh", 0}, {"p2sh", 5}};

// Checks the outer form of a passphrase-protected key without decrypting it. The tests run from
// cheap to specific: prefix, checksum, length of 39 bytes, then the two type bytes with the flag
// rules of each type. The whole payload is kept in the result for later decryption.
Bip38KeyForm parse_bip38_form(std::string_view text) {
    if (!text.starts_with("6P"))
        throw ValueError(
            "Provided bip38 key string appears to not be valid. Expected a '6P' prefix!");
    auto payload = DecodeBase58Check(text);
    if (!payload)
        throw ValueError("Cannot decode bip38 key: Failed Base58 Decode Check");
    if (payload->size() != 39)
        throw ValueError(fmt::format("Cannot decode bip38 key: Resulting decoded bytes are of the "
                                     "wrong length (should be 39, is {})",
                                     payload->size()));
    // The flag is copied out before the payload is moved into `form`; afterwards the type bytes
    // have to be read from form.payload.
    const uint8_t flag = (*payload)[2];
    Bip38KeyForm form{false, false, std::move(*payload)};
    if (form.payload[0] == 0x01 && form.payload[1] == 0x42) {
        if (flag != 0xe0 && flag != 0xc0)
            throw ValueError("Invalid BIP38 compression flag");
        form.compressed = flag == 0xe0;
    } else if (form.payload[0] == 0x01 && form.payload[1] == 0x43) {
        // Bits 0x20 and 0x04 may be set and no others. 0x24 passes as compressed, 0x04 passes as
        // uncompressed, and 0x01 is refused.
        if (flag & ~0x24)
            throw ValueError("Invalid BIP38 ECMultKey flag");
        form.ec_multiply = true;
        form.compressed = (flag & 0x20) != 0;
    } else {
        throw ValueError("Malformed byte slice -- the specified key appears to be invalid");
    }
    return form;
}

bool is_bip38_form(std::string_view text) {
    try {
        parse_bip38_form(text);
        return true;
    } catch (const ValueError&) {
        return false;
    }
}

// A minikey has at least 20 Base58 characters, begins with 'S', and has a SHA-256 whose first byte
// is zero once '?' is appended. That zero byte is its typo check: about one random candidate in
// 256 passes.
bool is_minikey(std::string_view text) {
    if (text.size() < 20 || text[0] != 'S')
        return false;
    for (char c : text)
        if (!Base58::char_value(c))
            return false;
    std::string checked(text);
    checked += '?';
    return sha256(std::string_view(checked))[0] == 0x00;
}

// The secret is the hash of the text itself, without the '?' used in the check. Nothing is
// validated here, so callers test is_minikey beforehand and the secret's range afterwards.
bytes minikey_to_private_key(std::string_view text) { return sha256(text); }

// Lays out one prefix byte, the 32-byte secret and, for compressed keys, a trailing 01, then adds
// the checksum. The payload is therefore 33 or 34 bytes, and deserialize_privkey tells compression
// from that length.
std::string serialize_privkey(byte_span secret, bool compressed, std::string_view txin_type,
                              const ChainParams& chain) {
    auto type = SCRIPT_TYPES.find(txin_type);
    if (type == SCRIPT_TYPES.end())
        throw ValueError(fmt::format("unknown script type: {}", txin_type));
    if (!is_valid_secret32(secret))
        throw ValueError("invalid private key");
    // The sum wraps to one byte. With a prefix of 0x80, p2pkh gives 0x80 and p2sh gives 0x85.
    bytes raw{uint8_t((chain.WIF_PREFIX + type->second) & 0xff)};
    raw.insert(raw.end(), secret.begin(), secret.end());
    if (compressed)
        raw.push_back(0x01);
    return EncodeBase58Check(raw);
}

DeserializedPrivkey deserialize_privkey(std::string_view text, const ChainParams& chain,
                                        std::optional<size_t> position) {
    // Key text never goes into a message: these reach diagnostics and crash reports.
    auto not_valid = [&] {
        return ValueError(position ? fmt::format("Not a valid private key: #{}", *position)
                                   : std::string("Not a valid private key"));
    };
    // The absent-returning decoder: Base58::decode_check would echo the text.
    const auto payload = DecodeBase58Check(text);
    // Protected keys and minikeys are recognised before a missing payload is refused. A minikey
    // carries no Base58 checksum, so it would ordinarily fail that test.
    if (is_bip38_form(text))
        throw KeyIsBip38Error();
    if (is_minikey(text)) {
        bytes secret = minikey_to_private_key(text);
        if (!is_valid_secret32(secret))
            throw not_valid();
        return {"p2pkh", std::move(secret), false};
    }
    // A text holding nothing but a valid checksum decodes to an empty payload, and reading its
    // first byte below would be out of range.
    if (!payload || payload->empty())
        throw not_valid();

    // Undoes the wrapped addition in serialize_privkey: prefix 0xfe with offset 5 is written as
    // 0x03, and (0x03 - 0xfe) & 0xff is 5 again. A first byte from another prefix usually gives an
    // offset that is not in SCRIPT_TYPES.
    const int offset = ((*payload)[0] - chain.WIF_PREFIX) & 0xff;
    auto type = std::find_if(SCRIPT_TYPES.begin(), SCRIPT_TYPES.end(),
                             [&](const auto& entry) { return entry.second == offset; });
    if (type == SCRIPT_TYPES.end())
        throw not_valid();
    if (payload->size() != 33 && payload->size() != 34)
        throw ValueError(position ? fmt::format("Key #{} has invalid length", *position)
                                  : std::string("Key has invalid length"));
    if (payload->size() == 34 && payload->back() != 0x01)
        throw ValueError(fmt::format("Invalid WIF key. Length suggests compressed pubkey, but last "
                                     "byte is 0x{:02x} != 0x01",
                                     payload->back()));
    bytes secret(payload->begin() + 1, payload->begin() + 33);
    // A secret of zero or at least n would pass here and fail (or wrap) later.
    if (!is_valid_secret32(secret))
        throw not_valid();
    return {type->first, std::move(secret), payload->size() == 34};
}

bool is_private_key(std::string_view text, const ChainParams& chain) {
    try {
        deserialize_privkey(text, chain);
        return true;
    } catch (const Error&) {
        return false;
    }
}

// Failures of deserialize_privkey pass through to the caller; a false result means a valid
// uncompressed key or minikey.
bool is_compressed(std::string_view text, const ChainParams& chain) {
    return deserialize_privkey(text, chain).compressed;
}

// ---------------------------------------------------------------------------------------------
// Public keys

bytes GetPubKey(const EcPoint& pubkey, bool compressed) { return encode_point(pubkey, compressed); }

bytes point_to_ser(const EcPoint& point, bool compressed) {
    return encode_point(point, compressed);
}

// Turns the backend's absent result into ValueError, so callers get a usable point or an
// exception.
EcPoint ser_to_point(byte_span ser) {
    auto point = ecc().parse_point(ser);
    if (!point)
        throw ValueError("invalid public key");
    return *point;
}

std::string public_key_from_private_key(byte_span secret, bool compressed) {
    return bh2u(encode_point(ecc().pubkey_create(secret), compressed));
}

// Returns the same point twice: first without its leading byte, then in compressed form.
std::pair<bytes, bytes> get_pubkeys_from_secret(byte_span secret) {
    const EcPoint p = ecc().pubkey_create(secret);
    return {bytes(p.begin() + 1, p.end()), encode_point(p, true)};
}

// ---------------------------------------------------------------------------------------------
// Signed messages

bytes msg_magic(byte_span message) {
    // The first byte is the length of the text after it, 0x18 = 24. The literal is split because
    // 'B' is a hex digit and would otherwise be taken into the \x escape.
    static constexpr std::string_view magic = "\x18"
                                              "Bitcoin Signed Message:\n";
    bytes out(magic.begin(), magic.end());
    // var_int returns hex, so it is turned back into bytes. The message "abc" is thus followed
    // into the hash as 03 61 62 63, after the magic text.
    bytes length = bfh(var_int(message.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

namespace {

// Length and header checks shared by recovery and the module-level verifier.
bool header_is_compressed(byte_span sig) {
    if (sig.size() != 65)
        throw ValueError("Wrong encoding");
    // Headers 27 to 30 stand for an uncompressed key and 31 to 34 for a compressed one, each with
    // four recovery numbers.
    if (sig[0] < 27 || sig[0] > 34)
        throw ValueError("Bad encoding");
    return sig[0] >= 31;
}

} // namespace

// Finds the public key Q for which the signature holds, by solving Q = (s * R - e * G) / r, where
// R is the signer's nonce point. The header supplies what r and s leave open: which of up to four
// points R was. This does not prove who signed; callers compare the key with the one they expect.
std::pair<EcPoint, bool> pubkey_from_signature(byte_span sig, byte_span digest32) {
    const bool compressed = header_is_compressed(sig);
    if (digest32.size() != 32)
        throw std::invalid_argument("pubkey_from_signature: digest must be 32 bytes");
    // Header 32 means compressed, with recid 32 - 27 - 4 = 1. Bit 0 is the parity of R's y
    // coordinate, and bit 1 says that its x was at least n.
    const int recid = sig[0] - 27 - (compressed ? 4 : 0);
    const cpp_int& n = curve_order();
    const cpp_int r = bytes_to_int(sig.subspan(1, 32));
    const cpp_int s = bytes_to_int(sig.subspan(33, 32));
    // Values outside the group, or an x beyond the field, name no point: a remote party can
    // send them, so they are an invalid signature rather than undefined arithmetic.
    if (r == 0 || r >= n || s == 0 || s >= n)
        throw ValueError("Bad signature");
    // r is R's x coordinate reduced modulo n, so recid 2 and 3 add n back. Few x values lie
    // between n and the field prime, hence the check that follows.
    const cpp_int x = r + cpp_int(recid / 2) * n;
    if (x >= field_prime())
        throw ValueError("Bad signature");
    const Scalar32 x32 = to_scalar32(x);
    const auto R = point_from_x(x32, (recid & 1) != 0);
    if (!R)
        throw ValueError("Bad signature");

    const cpp_int e = bytes_to_int(digest32) % n;
    // n is prime, so r to the power n - 2 is the inverse of r modulo n.
    const cpp_int r_inv = boost::multiprecision::powm(r, n - 2, n);
    // Subtracting from n keeps the value non-negative; the inner remainder turns n into 0 when e
    // is 0.
    const cpp_int u1 = ((n - e) % n) * r_inv % n; // -e / r
    const cpp_int u2 = s * r_inv % n;             //  s / r
    const auto& backend = ecc();
    const OptPoint q = backend.point_add(backend.point_mul(SECP256K1_GENERATOR, int_to_bytes(u1)),
                                         backend.point_mul(*R, int_to_bytes(u2)));
    // The two products can cancel to the point at infinity, which is no public key.
    if (!q)
        throw ValueError("Bad signature");
    return {*q, compressed};
}

bool verify_message(std::string_view address, byte_span sig, byte_span message,
                    const ChainParams& chain) {
    return verify_message(Address::from_string(address, chain), sig, message);
}

// Recovers the key, rebuilds its address and compares, then verifies the signature against that
// key. The header check stands outside the try block, because the same check inside
// pubkey_from_signature would be caught there and read as false.
bool verify_message(const Address& address, byte_span sig, byte_span message) {
    header_is_compressed(sig); // malformed signatures raise rather than read as "false"
    const bytes h = Hash(msg_magic(message));
    std::pair<EcPoint, bool> recovered;
    try {
        recovered = pubkey_from_signature(sig, h);
    } catch (const ValueError&) {
        return false;
    }
    const auto& [key, compressed] = recovered;
    // The key is encoded as the header says, because the compressed and uncompressed forms of one
    // key hash to different addresses.
    if (!(Address::from_pubkey(encode_point(key, compressed)) == address))
        return false;
    try {
        return ecc().ecdsa_verify(sig.subspan(1), h, key);
    } catch (const Error&) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// EC_KEY

EC_KEY::EC_KEY(byte_span secret) {
    // Validation comes before any member is filled, so a constructed key holds a secret in range.
    // The secret is then kept both as bytes and as an integer, beside its public point.
    if (!is_valid_secret32(secret))
        throw ValueError("invalid private key");
    std::copy(secret.begin(), secret.end(), privkey_.begin());
    secret_ = bytes_to_int(secret);
    pubkey_ = ecc().pubkey_create(secret);
}

EC_KEY regenerate_key(byte_span secret) { return EC_KEY(secret); }

bytes EC_KEY::GetPubKey(bool compressed) const { return encode_point(pubkey_, compressed); }

std::string EC_KEY::get_public_key(bool compressed) const { return bh2u(GetPubKey(compressed)); }

// Each signature is verified with the key's own public point before it is returned, so a faulty
// computation ends in an exception and not in a bad signature leaving the object.
CompactSig EC_KEY::sign(byte_span digest32) const {
    const CompactSig sig = ecc().ecdsa_sign(digest32, privkey_);
    if (!ecc().ecdsa_verify(sig, digest32, pubkey_))
        throw Error("ECDSA signature failed verification against its own key");
    return sig;
}

bytes EC_KEY::sign_message(std::string_view message, bool compressed) const {
    return sign_message(text_span(message), compressed);
}

// The signer gives r and s but not the recovery number, so the four headers are tried until this
// object's verify_message recovers its own key. For a compressed key with recid 1 the header is 27
// + 1 + 4 = 32.
bytes EC_KEY::sign_message(byte_span message, bool compressed) const {
    const CompactSig rs = sign(Hash(msg_magic(message)));
    bytes candidate(65);
    std::copy(rs.begin(), rs.end(), candidate.begin() + 1);
    for (int recid = 0; recid < 4; ++recid) {
        candidate[0] = uint8_t(27 + recid + (compressed ? 4 : 0));
        try {
            // This call reports a mismatch by throwing ValueError, which the empty handler turns
            // into a try with the next header.
            verify_message(candidate, message);
            return candidate;
        } catch (const ValueError&) {
        }
    }
    throw Error("error: cannot sign message");
}

// Success is a plain return and failure is ValueError. The two keys are encoded in the form named
// by the header, so a signature made with either compression setting is accepted for this key.
void EC_KEY::verify_message(byte_span sig, byte_span message) const {
    const bytes h = Hash(msg_magic(message));
    const auto [key, compressed] = pubkey_from_signature(sig, h);
    if (encode_point(key, compressed) != encode_point(pubkey_, compressed))
        throw ValueError("Bad signature");
    if (!ecc().ecdsa_verify(sig.subspan(1), h, pubkey_))
        throw ValueError("Bad signature");
}

std::string EC_KEY::encrypt_message(byte_span message, byte_span pubkey) {
    // The qualification reaches the free function; the bare name would find this member and call
    // it again without end.
    return zelvar::encrypt_message(message, pubkey);
}

bytes EC_KEY::decrypt_message(std::string_view encrypted) const {
    return zelvar::decrypt_message(encrypted, byte_span(privkey()));
}

bytes decrypt_message(std::string_view ciphertext, const EC_KEY& key) {
    return decrypt_message(ciphertext, byte_span(key.privkey()));
}

} // namespace zelvar
