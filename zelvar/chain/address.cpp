/*
 * Converts payment destinations between text, hashes, public keys and output scripts. Parsing
 * reduces an address text or key to a 20-byte hash plus a kind, and an Address built from these
 * yields legacy or CashAddr text, an output script or the script's sha256. Scripts without an
 * address become ScriptOutput objects, made through a registry of protocols, and the free
 * functions over Destination dispatch to whichever alternative the variant holds. Two pieces of
 * state are process-wide: the display format flag and the protocol registry, which affects only
 * scripts parsed after it is set. Address texts are cached per address, for the active chain
 * alone.
 */
#include "zelvar/chain/address.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/cashaddr.h"
#include "zelvar/crypto/ecc.h"

namespace zelvar {

namespace {

constexpr size_t HASH160_LEN = 20;

// Hashes the bytes in place through a string_view, so no copy is made and zero bytes count like
// any other.
size_t hash_bytes(byte_span b) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Depends on the order of its arguments: the shifted seed is added to v before the xor, so
// swapping seed and v gives another result in general. With seed 0 it is simply v plus the
// constant.
size_t hash_combine(size_t seed, size_t v) {
    return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Characters of a UTF-8 text (code points; bytes of an ill-formed sequence count one each).
size_t utf8_length(std::string_view s) {
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are skipped, so "é", stored as c3 a9,
    // counts as 1.
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80)
            ++n;
    return n;
}

bool has_lower_ascii(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Takes its argument by value because it reverses in place; the caller's bytes keep their order.
// The bytes 01 02 03 give "030201".
std::string reversed_hex(bytes b) {
    std::reverse(b.begin(), b.end());
    return bh2u(b);
}

} // namespace

// =============================================================================================
// Address

struct Address::Memo {
    // The format constants FMT_LEGACY and FMT_CASHADDR index these arrays directly, so both must
    // stay within 0 and 1. Each format has its own flag, so asking for one text does not compute
    // the other.
    std::once_flag once[2];
    std::string text[2];
    // The chain the texts were made for; another chain never reads them.
    const ChainParams* chain[2] = {nullptr, nullptr};
};

// The other constructor and the static factories end here, so an existing Address holds exactly 20
// hash bytes and one of the two kinds. A wrong length and an unknown kind raise the same error.
Address::Address(byte_span hash160, int kind) : hash160_{}, kind_(kind) {
    if (hash160.size() != HASH160_LEN || (kind != ADDR_P2PKH && kind != ADDR_P2SH))
        throw AddressError("hash must be 20 bytes");
    std::copy(hash160.begin(), hash160.end(), hash160_.begin());
    memo_ = std::make_shared<Memo>();
}

Address::Address(const Hash160& hash160, int kind) : Address(byte_span(hash160), kind) {}

// Changes the format for the whole process. Only the UI methods read the flag; calls that name a
// format, and to_storage_string, are unaffected.
void Address::show_cashaddr(bool on) { FMT_UI.store(on ? FMT_CASHADDR : FMT_LEGACY); }

Address Address::from_cashaddr_string(std::string_view text, const ChainParams& chain) {
    std::string prefix = chain.CASHADDR_PREFIX;
    // CashAddr forbids mixing cases in one string, so a text without lower-case letters, such as
    // one read from a QR code, gets the prefix in upper case as well.
    if (!has_lower_ascii(text))
        prefix = upper_ascii(prefix);
    std::string full(text);
    // The prefix is optional in the input. It is added when absent because the CashAddr checksum
    // covers it.
    if (!text.starts_with(prefix + ":"))
        full = prefix + ":" + full;

    cashaddr::DecodedAddress d = cashaddr::decode(full);
    // A text that carries another prefix of its own got ours put in front above, so it must fail
    // in the decoder or at this comparison.
    if (d.prefix != prefix)
        throw AddressError(fmt::format("address has unexpected prefix {}", d.prefix));
    int kind;
    if (d.kind == cashaddr::PUBKEY_TYPE)
        kind = ADDR_P2PKH;
    else if (d.kind == cashaddr::SCRIPT_TYPE)
        kind = ADDR_P2SH;
    else
        throw AddressError(fmt::format("address has unexpected kind {}", d.kind));
    return Address(d.hash, kind);
}

Address Address::from_string(std::string_view text, const ChainParams& chain) {
    // A legacy address is 25 bytes, which take at most 35 Base58 digits, so longer text can only
    // be CashAddr. Characters are counted, not bytes: 12 three-byte characters are 36 bytes but
    // still go to the Base58 branch.
    if (utf8_length(text) > 35) {
        try {
            return from_cashaddr_string(text, chain);
        } catch (const AddressError&) {
            // Passed on unchanged, while other ValueErrors from decoding are turned into
            // AddressError below, so callers have one type to catch for bad address text.
            throw;
        } catch (const ValueError& e) {
            throw AddressError(e.what());
        }
    }
    bytes payload;
    try {
        payload = Base58::decode_check(text);
    } catch (const Base58Error& e) {
        throw AddressError(e.what());
    }
    return from_legacy_payload(payload, text, chain);
}

Address Address::from_legacy_payload(byte_span payload, std::string_view text,
                                     const ChainParams& chain) {
    // The payload is one version byte followed by the hash, 21 bytes in all. The size test must
    // come first, as payload[0] is read next. The text parameter serves only the error message.
    if (payload.size() != 1 + HASH160_LEN)
        throw AddressError(fmt::format("invalid address: {}", text));
    int kind;
    if (payload[0] == chain.ADDRTYPE_P2PKH)
        kind = ADDR_P2PKH;
    else if (payload[0] == chain.ADDRTYPE_P2SH)
        kind = ADDR_P2SH;
    else
        throw AddressError(fmt::format("unknown version byte: {}", payload[0]));
    return Address(payload.subspan(1), kind);
}

// Meant for text that to_storage_string wrote earlier. A short text is decoded without comparing
// its checksum, which saves hashing when many stored addresses are loaded; length and version byte
// are still tested. Text from a user belongs in from_string. Longer text takes the full route
// anyway.
Address Address::from_stored_string_unchecked(std::string_view text, const ChainParams& chain) {
    if (utf8_length(text) > 35)
        return from_string(text, chain);
    bytes raw;
    try {
        raw = Base58::decode(text);
    } catch (const Base58Error& e) {
        throw AddressError(e.what());
    }
    // One version byte, 20 hash bytes and 4 checksum bytes make 25. Only the first 21 go on to
    // from_legacy_payload.
    if (raw.size() != 1 + HASH160_LEN + 4)
        throw AddressError(fmt::format("invalid address: {}", text));
    Address a = from_legacy_payload(byte_span(raw).first(1 + HASH160_LEN), text, chain);
    // Seeds the legacy cache slot with the given text, so that writing the address back needs no
    // encoding. Done only for the active chain, as memoized() consults the cache for no other.
    // Going through call_once marks the slot as filled; a plain assignment would be overwritten by
    // the first memoized() call.
    if (&chain == &net())
        std::call_once(a.memo_->once[FMT_LEGACY], [&] {
            a.memo_->text[FMT_LEGACY] = std::string(text);
            a.memo_->chain[FMT_LEGACY] = &chain;
        });
    return a;
}

// Parses fully and discards the result, so it accepts exactly what from_string accepts. Any
// standard exception counts as invalid.
bool Address::is_valid(std::string_view text, const ChainParams& chain) {
    try {
        from_string(text, chain);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// All or nothing: the first text that fails to parse throws, and the addresses gathered so far are
// dropped. The result keeps the order of the input.
std::vector<Address> Address::from_strings(const std::vector<std::string>& texts,
                                           const ChainParams& chain) {
    std::vector<Address> out;
    out.reserve(texts.size());
    for (const auto& t : texts)
        out.push_back(from_string(t, chain));
    return out;
}

// The hash covers the key bytes as given, so the compressed and uncompressed encodings of one key
// lead to different addresses.
Address Address::from_pubkey(byte_span pubkey) {
    PublicKey::validate(pubkey);
    return Address(zelvar::hash160(pubkey), ADDR_P2PKH);
}

Address Address::from_pubkey(std::string_view pubkey_hex) { return from_pubkey(bfh(pubkey_hex)); }

Address Address::from_P2PKH_hash(byte_span hash160) { return Address(hash160, ADDR_P2PKH); }

Address Address::from_P2SH_hash(byte_span hash160) { return Address(hash160, ADDR_P2SH); }

// The address commits to the hash of the whole script, so any change in it, such as another key
// order, gives another address.
Address Address::from_multisig_script(byte_span script) {
    return Address(zelvar::hash160(script), ADDR_P2SH);
}

std::vector<std::string> Address::to_strings(int fmt, const std::vector<Address>& addresses,
                                             const ChainParams& chain) {
    std::vector<std::string> out;
    out.reserve(addresses.size());
    for (const auto& a : addresses)
        out.push_back(a.to_string(fmt, chain));
    return out;
}

// Answers for the given chain only: an address with another chain's version bytes yields false.
// Bad text gives false rather than an exception, and the size test guards the read of the first
// byte.
bool Address::is_legacy(std::string_view text, const ChainParams& chain) {
    std::optional<bytes> payload = DecodeBase58Check(text);
    return payload && payload->size() == 1 + HASH160_LEN &&
           ((*payload)[0] == chain.ADDRTYPE_P2PKH || (*payload)[0] == chain.ADDRTYPE_P2SH);
}

// Returns the text for one format, which must already be a valid index into the memo; to_string
// checks this. Texts for a chain other than the active one are computed on each call, so they
// never occupy a slot.
std::string Address::memoized(int fmt, const ChainParams& chain) const {
    auto compute = [&] {
        if (fmt == FMT_CASHADDR)
            return cashaddr::encode(
                chain.CASHADDR_PREFIX,
                kind_ == ADDR_P2PKH ? cashaddr::PUBKEY_TYPE : cashaddr::SCRIPT_TYPE, hash160_);
        uint8_t version = kind_ == ADDR_P2PKH ? chain.ADDRTYPE_P2PKH : chain.ADDRTYPE_P2SH;
        bytes payload;
        payload.reserve(1 + HASH160_LEN);
        payload.push_back(version);
        payload.insert(payload.end(), hash160_.begin(), hash160_.end());
        return EncodeBase58Check(payload);
    };
    if (&chain != &net())
        return compute();
    // The first caller fills the slot and concurrent callers wait for it. Once call_once returns,
    // the writes are visible to the calling thread, so the reads below need no lock. If compute()
    // throws, the flag stays unset and the next call tries again.
    std::call_once(memo_->once[fmt], [&] {
        memo_->text[fmt] = compute();
        memo_->chain[fmt] = &chain;
    });
    // Filled for a chain that was active before a switch: do not reuse.
    if (memo_->chain[fmt] != &chain)
        return compute();
    return memo_->text[fmt];
}

std::string Address::to_cashaddr(const ChainParams& chain) const {
    return memoized(FMT_CASHADDR, chain);
}

std::string Address::to_string(int fmt, const ChainParams& chain) const {
    if (fmt != FMT_CASHADDR && fmt != FMT_LEGACY)
        throw AddressError("unrecognised format");
    return memoized(fmt, chain);
}

// Only CashAddr text has a prefix to add; legacy text comes back as to_string gives it.
std::string Address::to_full_string(int fmt, const ChainParams& chain) const {
    std::string text = to_string(fmt, chain);
    if (fmt == FMT_CASHADDR)
        return chain.CASHADDR_PREFIX + ":" + text;
    return text;
}

std::string Address::to_ui_string(const ChainParams& chain) const {
    // Relaxed order is enough because the flag stands alone: no other data is published along with
    // it.
    return to_string(FMT_UI.load(std::memory_order_relaxed), chain);
}

std::string Address::to_full_ui_string(const ChainParams& chain) const {
    return to_full_string(FMT_UI.load(std::memory_order_relaxed), chain);
}

std::pair<std::string, std::string> Address::to_URI_components(const ChainParams& chain) const {
    return {chain.CASHADDR_PREFIX, to_ui_string(chain)};
}

// Always legacy, whatever the UI shows, so stored data does not change when the user switches the
// display format. from_stored_string_unchecked reads this form back.
std::string Address::to_storage_string(const ChainParams& chain) const {
    return to_string(FMT_LEGACY, chain);
}

bytes Address::to_script() const {
    return kind_ == ADDR_P2PKH ? Script::P2PKH_script(hash160_) : Script::P2SH_script(hash160_);
}

std::string Address::to_script_hex() const { return bh2u(to_script()); }

bytes Address::to_scripthash() const { return sha256(to_script()); }

// The hex shows the sha256 bytes in reverse order, last byte first, so it is not the plain hex of
// to_scripthash().
std::string Address::to_scripthash_hex() const { return reversed_hex(to_scripthash()); }

std::string Address::repr() const { return fmt::format("<Address {}>", to_ui_string()); }

size_t Address::hash() const {
    // The hash is already uniform; its first bytes are enough.
    uint64_t v;
    // memcpy reads the eight bytes without alignment or aliasing trouble. Mixing in the kind
    // separates a P2PKH and a P2SH address that share the same hash.
    std::memcpy(&v, hash160_.data(), sizeof v);
    return static_cast<size_t>(v) ^ static_cast<size_t>(kind_);
}

// =============================================================================================
// PublicKey

PublicKey::PublicKey(bytes pubkey)
    : pubkey_((validate(pubkey), std::move(pubkey))),
      address_(zelvar::hash160(pubkey_), Address::ADDR_P2PKH) {}

// Copies the span, since the object owns its bytes. The constructor validates them before moving
// them in, and the address is then hashed from the stored member, not from the moved-from
// argument.
PublicKey PublicKey::from_pubkey(byte_span pubkey) {
    return PublicKey(bytes(pubkey.begin(), pubkey.end()));
}

PublicKey PublicKey::from_pubkey(std::string_view pubkey_hex) { return PublicKey(bfh(pubkey_hex)); }

PublicKey PublicKey::from_string(std::string_view hex) { return from_pubkey(hex); }

// Returns the 32-byte secret and whether its public key is to be encoded compressed. The minikey
// form is tried first; it has no compression flag and always reports false.
std::pair<bytes, bool> PublicKey::privkey_from_WIF_privkey(std::string_view text,
                                                           const ChainParams& chain) {
    // Secrets outside 1..n-1 are refused here, not left to fail later as another key.
    const char* invalid = "invalid private key";
    if (is_minikey(text)) {
        bytes secret = minikey_to_private_key(text);
        if (!is_valid_secret(secret))
            throw ValueError(invalid);
        return {secret, false};
    }
    std::optional<bytes> payload = DecodeBase58Check(text);
    // A payload can decode correctly and still be empty, so this is tested before its first byte
    // is read.
    if (!payload || payload->empty())
        throw ValueError("Private key WIF decode error; unable to decode.");
    const int expected = chain.WIF_PREFIX;
    const int got = (*payload)[0];
    if (got != expected) {
        std::string type_note;
        // Some WIF texts encode a script type by adding an offset to the version byte, modulo 256.
        // With prefix 128 and an offset of 5, a got of 133 matches and the type is named in the
        // error. Such keys are still refused; the note only explains why.
        for (const auto& [name, offset] : SCRIPT_TYPES)
            if (offset != 0 && got == (expected + offset) % 256)
                type_note = fmt::format("; this corresponds to a key of type: '{}' which is "
                                        "unsupported for importing from WIF key.",
                                        name);
        throw ValueError(
            fmt::format("Private key has invalid WIF version byte (expected: 0x{:x} got: 0x{:x}){}",
                        expected, got, type_note));
    }
    bool compressed;
    // Version byte, 32 secret bytes and a trailing 0x01 make 34 bytes for a compressed key;
    // without the trailer it is 33. A 34-byte payload ending in anything else is refused.
    if (payload->size() == 34 && payload->back() == 0x01)
        compressed = true;
    else if (payload->size() == 33)
        compressed = false;
    else
        throw ValueError(invalid);
    bytes secret(payload->begin() + 1, payload->begin() + 33);
    if (!is_valid_secret(secret))
        throw ValueError(invalid);
    return {secret, compressed};
}

PublicKey PublicKey::from_WIF_privkey(std::string_view text, const ChainParams& chain) {
    auto [secret, compressed] = privkey_from_WIF_privkey(text, chain);
    // The flag decides the encoding of the point, and the address hash is taken over that
    // encoding. Losing the flag would therefore give a different address for the same secret.
    return PublicKey(encode_point(ecc().pubkey_create(secret), compressed));
}

// Looks only at length and first byte: 33 bytes starting with 02 or 03, or 65 starting with 04. It
// does no curve arithmetic. The size is compared first, so an empty span is never indexed.
void PublicKey::validate(byte_span pubkey) {
    bool ok = (pubkey.size() == 33 && (pubkey[0] == 0x02 || pubkey[0] == 0x03)) ||
              (pubkey.size() == 65 && pubkey[0] == 0x04);
    if (!ok)
        throw AddressError(fmt::format("invalid pubkey {}", bh2u(pubkey)));
}

std::string PublicKey::to_ui_string() const { return bh2u(pubkey_); }

std::string PublicKey::to_storage_string() const { return bh2u(pubkey_); }

bytes PublicKey::to_script() const { return Script::P2PK_script(pubkey_); }

std::string PublicKey::to_script_hex() const { return bh2u(to_script()); }

bytes PublicKey::to_scripthash() const { return sha256(to_script()); }

std::string PublicKey::to_scripthash_hex() const { return reversed_hex(to_scripthash()); }

// Pays to the hash of the key, unlike to_script(), which puts the key itself in the script. The
// two scripts have different script hashes.
bytes PublicKey::to_P2PKH_script() const { return address_.to_script(); }

std::string PublicKey::repr() const { return fmt::format("<PubKey {}>", to_ui_string()); }

size_t PublicKey::hash() const { return hash_bytes(pubkey_); }

// =============================================================================================
// ScriptOutput

namespace {

// Created on first use, so it can be called during the start-up of other static objects. The order
// of the entries matters, because find_protocol_class takes the first match.
std::vector<ScriptProtocol>& registry() {
    static std::vector<ScriptProtocol> classes;
    return classes;
}

// The fallback for scripts no registered protocol claims. It is kept outside the registry, so
// replacing the registry cannot remove it.
const ScriptProtocol& base_protocol() {
    static const ScriptProtocol base{
        "ScriptOutput", [](byte_span) { return true; },
        [](bytes script) { return std::make_shared<const ScriptOutput>(std::move(script)); }};
    return base;
}

bool is_printable(UChar32 c) {
    // The ordinary space is itself in the space separator category, so it must be let through
    // before the switch. Other spaces, such as U+00A0, are escaped, which keeps them
    // distinguishable on screen.
    if (c == 0x20)
        return true;
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
        return false;
    default:
        return true;
    }
}

// The quoted form of strict UTF-8 data, or its hex when the data is not UTF-8 or the quoted
// form is mostly escapes.
std::string quote_data(const bytes& data) {
    std::vector<UChar32> chars;
    chars.reserve(data.size());
    const auto* s = reinterpret_cast<const uint8_t*>(data.data());
    int32_t len = static_cast<int32_t>(data.size());
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        // U8_NEXT moves i past the character and sets c negative on an ill-formed sequence, in
        // which case the whole data is shown as hex.
        U8_NEXT(s, i, len, c);
        if (c < 0)
            return bh2u(data);
        chars.push_back(c);
    }

    bool has_single = std::find(chars.begin(), chars.end(), U'\'') != chars.end();
    bool has_double = std::find(chars.begin(), chars.end(), U'"') != chars.end();
    // Double quotes are used only when they save escaping: it's becomes "it's", while data holding
    // both kinds is put in single quotes with the inner single ones escaped.
    char quote = (has_single && !has_double) ? '"' : '\'';

    std::string out(1, quote);
    auto escape_code = [&](UChar32 c) {
        if (c < 0x100)
            out += fmt::format("\\x{:02x}", c);
        else if (c < 0x10000)
            out += fmt::format("\\u{:04x}", c);
        else
            out += fmt::format("\\U{:08x}", c);
    };
    for (UChar32 c : chars) {
        if (c == '\\' || c == quote) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (!is_printable(c)) {
            escape_code(c);
        } else {
            // U8_APPEND_UNSAFE does no bounds check. Four bytes hold any code point, and c came
            // from a successful U8_NEXT.
            char buf[4];
            int32_t n = 0;
            U8_APPEND_UNSAFE(buf, n, c);
            out.append(buf, static_cast<size_t>(n));
        }
    }
    out += quote;
    // A backslash byte never occurs inside a multi-byte UTF-8 sequence.
    size_t backslashes = static_cast<size_t>(std::count(out.begin(), out.end(), '\\'));
    // Hex wins once backslashes exceed a third of the characters. Six characters with two newlines
    // stay quoted (2 * 3 is not above 6); with three newlines they turn to hex. A literal
    // backslash counts twice, as it is written doubled. Empty data gives two quotes.
    if (backslashes * 3 > chars.size())
        return bh2u(data);
    return out;
}

} // namespace

ScriptOutput::ScriptOutput(bytes script) : script_(std::move(script)) {}

// Reads words separated by white space: one starting with OP_ adds that opcode, any other is taken
// as hex and added as a data push. Empty text gives an empty script. The result comes from
// protocol_factory, so it may be a more specific type than ScriptOutput.
ScriptOutputPtr ScriptOutput::from_string(std::string_view text) {
    bytes script;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(" \t\n\r\f\v", pos);
        if (start == std::string_view::npos)
            break;
        size_t end = text.find_first_of(" \t\n\r\f\v", start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view word = text.substr(start, end - start);
        pos = end;
        if (word.starts_with("OP_")) {
            std::optional<uint8_t> op = opcode_value(word);
            if (!op)
                throw AddressError(fmt::format("unknown opcode {}", word));
            script.push_back(*op);
        } else {
            bytes pushed = push_script_bytes(bfh(word));
            script.insert(script.end(), pushed.begin(), pushed.end());
        }
    }
    return protocol_factory(script);
}

std::string ScriptOutput::to_ui_string() const {
    std::vector<ScriptOp> ops;
    try {
        // A script that ends inside a push cannot be split into operations, so it is shown as raw
        // hex instead of letting the error reach the UI.
        ops = Script::get_ops(script_);
    } catch (const ScriptError&) {
        return "Invalid script: " + bh2u(script_);
    }
    std::string out;
    for (const auto& [op, data] : ops) {
        if (!out.empty())
            out += ", ";
        // An opcode without a name is shown as its decimal number, such as (200). Pushed data
        // follows its opcode after a space.
        if (auto name = opcode_name(op))
            out += *name;
        else
            out += fmt::format("({})", op);
        if (data) {
            out += ' ';
            out += quote_data(*data);
        }
    }
    return out;
}

bool ScriptOutput::is_opreturn() const { return !script_.empty() && script_[0] == OP_RETURN; }

ScriptOutputPtr ScriptOutput::make_complete(std::optional<int>, std::optional<std::string>,
                                            std::optional<std::string>) const {
    // The arguments are ignored here. An object owned by a shared_ptr returns itself; for one that
    // is not, such as a local variable, lock() yields null and a shared copy is made.
    if (auto self = weak_from_this().lock())
        return self;
    return std::make_shared<const ScriptOutput>(*this);
}

bool ScriptOutput::equals(const ScriptOutput& other) const {
    // The dynamic type must match too, so equal bytes held by two different protocol classes are
    // unequal. hash() covers the bytes alone, which still gives equal objects equal hashes.
    return typeid(*this) == typeid(other) && script_ == other.script_;
}

size_t ScriptOutput::hash() const { return hash_bytes(script_); }

std::string ScriptOutput::repr() const { return fmt::format("<ScriptOutput {}>", to_ui_string()); }

const std::vector<ScriptProtocol>& ScriptOutput::protocol_classes() { return registry(); }

std::vector<ScriptProtocol>
ScriptOutput::set_protocol_classes(std::vector<ScriptProtocol> classes) {
    // After the swap the parameter holds the former list, which is returned so that the caller can
    // put it back later.
    std::swap(registry(), classes);
    return classes;
}

// Entries lacking a matcher or a factory are passed over, since calling an empty std::function
// throws. The result refers into the registry or to the fallback, so do not keep it across
// set_protocol_classes.
const ScriptProtocol& ScriptOutput::find_protocol_class(byte_span script) {
    for (const auto& p : registry())
        if (p.protocol_match && p.factory && p.protocol_match(script))
            return p;
    return base_protocol();
}

ScriptOutputPtr ScriptOutput::protocol_factory(byte_span script) {
    return find_protocol_class(script).factory(bytes(script.begin(), script.end()));
}

// =============================================================================================
// UnknownAddress

std::string UnknownAddress::to_ui_string() const {
    if (std::holds_alternative<std::monostate>(meta_))
        return "<UnknownAddress>";
    std::string text = std::holds_alternative<bytes>(meta_) ? bh2u(std::get<bytes>(meta_))
                                                            : std::get<std::string>(meta_);
    // Cut by characters, so that a multi-byte character is never split.
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80)
            starts.push_back(i);
    size_t n = starts.size();
    // Longer text is cut to its middle eight characters between two ellipses. With 40 characters,
    // n / 2 is 20 and characters 16 to 23 remain; with 11, characters 1 to 8 do. Ten or fewer are
    // shown whole.
    if (n > 10) {
        size_t from = starts[n / 2 - 4];
        size_t to = (n / 2 + 4 < n) ? starts[n / 2 + 4] : text.size();
        text = "\u2026" + text.substr(from, to - from) + "\u2026";
    }
    return fmt::format("<UnknownAddress meta={}>", text);
}

// The seeds 1 and 2 keep bytes and text with the same content from sharing a hash; an address
// without meta hashes to 0.
size_t UnknownAddress::hash() const {
    return std::visit(
        [](const auto& m) -> size_t {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return 0;
            else if constexpr (std::is_same_v<T, bytes>)
                return hash_combine(1, hash_bytes(m));
            else
                return hash_combine(2, std::hash<std::string>{}(m));
        },
        meta_);
}

// =============================================================================================
// Destination

bool operator==(const Destination& a, const Destination& b) {
    // Must come before the visit: std::get<T>(b) throws when b holds another alternative.
    if (a.index() != b.index())
        return false;
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b);
            if constexpr (std::is_same_v<T, ScriptOutputPtr>) {
                // Two null pointers are equal, and a null never equals an object. Otherwise the
                // scripts are compared by value, not by pointer, and destination_hash follows the
                // same rule.
                if (!x || !y)
                    return !x && !y;
                return x->equals(*y);
            } else {
                return x == y;
            }
        },
        a);
}

size_t destination_hash(const Destination& d) {
    size_t inner = std::visit(
        [](const auto& x) -> size_t {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ScriptOutputPtr>)
                return x ? x->hash() : 0;
            else
                return x.hash();
        },
        d);
    // Mixing in the index makes the hash depend on the alternative as well as on its content, in
    // step with operator==.
    return hash_combine(d.index(), inner);
}

std::string to_ui_string(const Destination& d) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ScriptOutputPtr>)
                return x ? x->to_ui_string() : std::string();
            else
                return x.to_ui_string();
        },
        d);
}

// An UnknownAddress and a null script pointer both give empty bytes, so a caller that needs a real
// output must test for an empty result.
bytes to_script(const Destination& d) {
    return std::visit(
        [](const auto& x) -> bytes {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ScriptOutputPtr>)
                return x ? x->to_script() : bytes();
            else if constexpr (std::is_same_v<T, UnknownAddress>)
                return bytes();
            else
                return x.to_script();
        },
        d);
}

// =============================================================================================
// Script

bytes Script::P2SH_script(byte_span hash160) {
    // The length is fixed as 0x14, which is 20, in the script below, so a hash of another size
    // would shift the opcodes after it. The result is 1 + 1 + 20 + 1 = 23 bytes, the size
    // script_to_address looks for.
    if (hash160.size() != HASH160_LEN)
        throw AddressError("hash must be 20 bytes");
    bytes s{OP_HASH160, 0x14};
    s.insert(s.end(), hash160.begin(), hash160.end());
    s.push_back(OP_EQUAL);
    return s;
}

bytes Script::P2PKH_script(byte_span hash160) {
    if (hash160.size() != HASH160_LEN)
        throw AddressError("hash must be 20 bytes");
    // Three bytes before the hash and two after it give 25 in all, with the hash at offset 3,
    // where script_to_address reads it.
    bytes s{OP_DUP, OP_HASH160, 0x14};
    s.insert(s.end(), hash160.begin(), hash160.end());
    s.push_back(OP_EQUALVERIFY);
    s.push_back(OP_CHECKSIG);
    return s;
}

bytes Script::P2PK_script(byte_span pubkey) {
    bytes s = push_data(pubkey);
    s.push_back(OP_CHECKSIG);
    return s;
}

// Keys go in exactly in the order given. A caller that wants the same address for the same set of
// keys must fix the order first, as the script hash depends on it.
bytes Script::multisig_script(int m, const std::vector<bytes>& pubkeys) {
    int n = static_cast<int>(pubkeys.size());
    // Also rejects an empty key list, since m must be at least 1 and at most n. The upper bound
    // lets both counts fit in the single bytes used below.
    if (!(1 <= m && m <= n && n <= 15))
        throw ScriptError(fmt::format("{:d} of {:d} multisig script not possible", m, n));
    for (const auto& k : pubkeys)
        PublicKey::validate(k);
    const uint8_t m_byte = static_cast<uint8_t>(m), n_byte = static_cast<uint8_t>(n);
    bytes s = push_data(byte_span(&m_byte, 1));
    for (const auto& k : pubkeys) {
        bytes p = push_data(k);
        s.insert(s.end(), p.begin(), p.end());
    }
    bytes pn = push_data(byte_span(&n_byte, 1));
    s.insert(s.end(), pn.begin(), pn.end());
    s.push_back(OP_CHECKMULTISIG);
    return s;
}

bytes Script::push_data(byte_span data, bool minimal) { return push_script_bytes(data, minimal); }

// Splits a script into opcodes with optional data. Pushes always carry data, even if empty, as for
// opcode 0; other opcodes carry nullopt. With synthesize_minimal_data, the opcodes that stand for
// small numbers get the equivalent bytes, so callers can treat them like pushes.
std::vector<ScriptOp> Script::get_ops(byte_span script, bool synthesize_minimal_data) {
    std::vector<ScriptOp> ops;
    size_t i = 0;
    const size_t n = script.size();
    auto need = [&](size_t count) {
        // Written as a subtraction because i never exceeds n, so it cannot wrap, whereas i + count
        // could for a large count.
        if (count > n - i)
            throw ScriptError("truncated script");
    };
    auto read_le = [&](size_t width) {
        need(width);
        uint64_t v = 0;
        // Lengths are stored lowest byte first: the bytes 00 01 after OP_PUSHDATA2 mean 256.
        for (size_t k = 0; k < width; ++k)
            v |= static_cast<uint64_t>(script[i + k]) << (8 * k);
        i += width;
        return v;
    };
    while (i < n) {
        uint8_t op = script[i++];
        if (op <= OP_PUSHDATA4) {
            uint64_t len = op;
            if (op == OP_PUSHDATA1)
                len = read_le(1);
            else if (op == OP_PUSHDATA2)
                len = read_le(2);
            else if (op == OP_PUSHDATA4)
                len = read_le(4);
            // Tested before the copy, as the length comes from the script itself and may point
            // past its end.
            if (len > n - i)
                throw ScriptError("truncated script");
            ops.push_back({op, bytes(script.begin() + static_cast<std::ptrdiff_t>(i),
                                     script.begin() + static_cast<std::ptrdiff_t>(i + len))});
            i += static_cast<size_t>(len);
        } else if (synthesize_minimal_data && op >= OP_1 && op <= OP_16) {
            // OP_3, for instance, gives the byte 03, as the opcodes from OP_1 to OP_16 are
            // consecutive.
            ops.push_back({op, bytes{static_cast<uint8_t>(op - OP_1 + 1)}});
        } else if (synthesize_minimal_data && op == OP_1NEGATE) {
            // 0x81 is -1 as a script number: magnitude 1 with the sign in the top bit.
            ops.push_back({op, bytes{0x81}});
        } else {
            ops.push_back({op, std::nullopt});
        }
    }
    return ops;
}

// =============================================================================================
// Legacy address texts

std::string hash160_to_b58_address(byte_span h160, uint8_t addrtype) {
    bytes payload;
    payload.reserve(1 + h160.size());
    payload.push_back(addrtype);
    payload.insert(payload.end(), h160.begin(), h160.end());
    return EncodeBase58Check(payload);
}

std::pair<uint8_t, bytes> b58_address_to_hash160(std::string_view text) {
    std::optional<bytes> raw;
    try {
        // Asks for 25 bytes: the version at 0, the hash at 1 to 20, then the checksum, which is
        // not part of the result.
        raw = base_decode(text, 25, 58);
    } catch (const ValueError& e) {
        throw AddressError(e.what());
    }
    if (!raw)
        throw AddressError(fmt::format("invalid address: {}", text));
    return {(*raw)[0], bytes(raw->begin() + 1, raw->begin() + 21)};
}

std::string hash160_to_p2pkh(byte_span h160, const ChainParams& chain) {
    return hash160_to_b58_address(h160, chain.ADDRTYPE_P2PKH);
}

std::string hash160_to_p2sh(byte_span h160, const ChainParams& chain) {
    return hash160_to_b58_address(h160, chain.ADDRTYPE_P2SH);
}

std::string public_key_to_p2pkh(byte_span pubkey, const ChainParams& chain) {
    return hash160_to_p2pkh(zelvar::hash160(pubkey), chain);
}

std::string pubkey_to_address(std::string_view txin_type, std::string_view pubkey_hex,
                              const ChainParams& chain) {
    // Any type but p2pkh raises ValueError before the key is decoded.
    if (txin_type != "p2pkh")
        throw ValueError(fmt::format("unsupported script type {}", txin_type));
    return public_key_to_p2pkh(bfh(pubkey_hex), chain);
}

// Recognises only the exact layouts that P2SH_script and P2PKH_script build. The size is compared
// first, so the fixed indexes stay in range; every other script, including a bare public key one,
// throws.
Address script_to_address(std::string_view script_hex) {
    bytes s = bfh(script_hex);
    if (s.size() == 23 && s[0] == OP_HASH160 && s[1] == 0x14 && s[22] == OP_EQUAL)
        return Address::from_P2SH_hash(byte_span(s).subspan(2, 20));
    if (s.size() == 25 && s[0] == OP_DUP && s[1] == OP_HASH160 && s[2] == 0x14 &&
        s[23] == OP_EQUALVERIFY && s[24] == OP_CHECKSIG)
        return Address::from_P2PKH_hash(byte_span(s).subspan(3, 20));
    throw AddressError(fmt::format("not an address script: {}", script_hex));
}

std::string public_key_to_p2pk_script(std::string_view pubkey_hex) {
    return bh2u(Script::P2PK_script(bfh(pubkey_hex)));
}

} // namespace zelvar
