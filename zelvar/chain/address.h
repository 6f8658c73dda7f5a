#pragma once
// Destinations: the immutable values that name where coins go. `Address` (a 20-byte hash and
// a kind, shown as CashAddr or legacy text) keys almost every wallet map; `PublicKey` is a
// pay-to-public-key destination; `ScriptOutput` holds any other output script, and a registry
// lets higher modules make their own kinds of script recognised wherever scripts are parsed;
// `UnknownAddress` stands for an input whose script cannot be classified. Also the script
// builder and parser (`Script`) and the legacy address text helpers.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelvar/base/util.h"
#include "zelvar/chain/networks.h"

namespace zelvar {

// Output type codes: what the destination of a transaction output is.
inline constexpr int TYPE_ADDRESS = 0; // an Address
inline constexpr int TYPE_PUBKEY = 1;  // a PublicKey
inline constexpr int TYPE_SCRIPT = 2;  // a ScriptOutput or a registered subclass

// Bad address text, prefix, kind, version byte, format, public key or opcode name.
class AddressError : public Error {
  public:
    explicit AddressError(const std::string& text) : Error(text) {}
};

// Truncated script or impossible multisig.
class ScriptError : public Error {
  public:
    explicit ScriptError(const std::string& text) : Error(text) {}
};

// ---------------------------------------------------------------------------------------------

class Address {
  public:
    static constexpr int ADDR_P2PKH = 0;
    static constexpr int ADDR_P2SH = 1;
    static constexpr int FMT_CASHADDR = 0;
    static constexpr int FMT_LEGACY = 1;
    // Display format of the whole process; written only from the GUI thread.
    static inline std::atomic<int> FMT_UI{FMT_CASHADDR};

    using Hash160 = std::array<uint8_t, 20>;

    // AddressError "hash must be 20 bytes" for another length or an unknown kind.
    Address(byte_span hash160, int kind);
    Address(const Hash160& hash160, int kind);
    // Copy only: a moved-from Address would lose its text memo.
    Address(const Address&) = default;
    Address& operator=(const Address&) = default;

    static void show_cashaddr(bool on);

    // CashAddr text with or without the chain's prefix (all-capital text takes it in capitals).
    static Address from_cashaddr_string(std::string_view text, const ChainParams& chain = net());
    // CashAddr (longer than 35 characters) or legacy Base58Check text; failures are
    // AddressError.
    static Address from_string(std::string_view text, const ChainParams& chain = net());
    // As from_string, without hashing a legacy text's Base58 checksum (its length and version
    // byte are still checked), for texts a wallet file holds; the address keeps the text as its
    // legacy form, so that saving writes back the very text that was read, never a newly
    // checksummed one. Hashing loads the cryptographic library, which a single command reading a
    // balance otherwise never opens.
    static Address from_stored_string_unchecked(std::string_view text,
                                                const ChainParams& chain = net());
    static bool is_valid(std::string_view text, const ChainParams& chain = net());
    static std::vector<Address> from_strings(const std::vector<std::string>& texts,
                                             const ChainParams& chain = net());
    // P2PKH address of the key's HASH160; the key must be a valid SEC encoding shape.
    static Address from_pubkey(byte_span pubkey);
    static Address from_pubkey(std::string_view pubkey_hex);
    static Address from_P2PKH_hash(byte_span hash160);
    static Address from_P2SH_hash(byte_span hash160);
    static Address from_multisig_script(byte_span script);
    static std::vector<std::string> to_strings(int fmt, const std::vector<Address>& addresses,
                                               const ChainParams& chain = net());
    // Base58Check of 21 bytes whose first byte is one of the chain's legacy version bytes.
    static bool is_legacy(std::string_view text, const ChainParams& chain = net());

    const Hash160& hash160() const { return hash160_; }
    int kind() const { return kind_; }

    std::string to_cashaddr(const ChainParams& chain = net()) const;
    // CashAddr without prefix or legacy text; AddressError "unrecognised format" otherwise.
    std::string to_string(int fmt, const ChainParams& chain = net()) const;
    // As to_string, with "prefix:" in front for CashAddr.
    std::string to_full_string(int fmt, const ChainParams& chain = net()) const;
    std::string to_ui_string(const ChainParams& chain = net()) const;
    std::string to_full_ui_string(const ChainParams& chain = net()) const;
    // (URI scheme, text): the chain's CashAddr prefix and the display text.
    std::pair<std::string, std::string> to_URI_components(const ChainParams& chain = net()) const;
    // The legacy text kept in wallet files, whatever the display format.
    std::string to_storage_string(const ChainParams& chain = net()) const;
    bytes to_script() const;
    std::string to_script_hex() const;
    // SHA-256 of the script and its reversed hex: the index-server key of the address.
    bytes to_scripthash() const;
    std::string to_scripthash_hex() const;
    // "<Address {}>" with the display text.
    std::string repr() const;

    bool operator==(const Address& other) const {
        return kind_ == other.kind_ && hash160_ == other.hash160_;
    }
    auto operator<=>(const Address& other) const {
        if (auto c = kind_ <=> other.kind_; c != 0)
            return c;
        return hash160_ <=> other.hash160_;
    }
    size_t hash() const;

  private:
    struct Memo;
    std::string memoized(int fmt, const ChainParams& chain) const;
    // The version byte and HASH160 of a legacy text (named in the errors).
    static Address from_legacy_payload(byte_span payload, std::string_view text,
                                       const ChainParams& chain);

    Hash160 hash160_;
    int kind_;
    // Texts for the active chain, filled on first use; shared by copies.
    std::shared_ptr<Memo> memo_;
};

// ---------------------------------------------------------------------------------------------

class PublicKey {
  public:
    static PublicKey from_pubkey(byte_span pubkey);
    static PublicKey from_pubkey(std::string_view pubkey_hex);
    // (secret, compressed) of a WIF or minikey text. ValueError with the documented messages;
    // a secret outside 1..n-1 is "invalid private key".
    static std::pair<bytes, bool> privkey_from_WIF_privkey(std::string_view text,
                                                           const ChainParams& chain = net());
    // The public key of that secret, in that compression.
    static PublicKey from_WIF_privkey(std::string_view text, const ChainParams& chain = net());
    static PublicKey from_string(std::string_view hex);
    // AddressError "invalid pubkey {}" unless 33 bytes starting 02/03 or 65 starting 04.
    static void validate(byte_span pubkey);

    const bytes& pubkey() const { return pubkey_; }
    const Address& address() const { return address_; }
    bool is_compressed() const { return pubkey_.size() == 33; }
    std::string to_ui_string() const;
    std::string to_storage_string() const;
    bytes to_script() const; // P2PK
    std::string to_script_hex() const;
    bytes to_scripthash() const;
    std::string to_scripthash_hex() const;
    bytes to_P2PKH_script() const;
    std::string repr() const; // "<PubKey {}>"

    bool operator==(const PublicKey& other) const { return pubkey_ == other.pubkey_; }
    size_t hash() const;

  private:
    explicit PublicKey(bytes pubkey);
    bytes pubkey_;
    Address address_;
};

// ---------------------------------------------------------------------------------------------

class ScriptOutput;
using ScriptOutputPtr = std::shared_ptr<const ScriptOutput>;

// One entry of the script-protocol registry: a test on script bytes and the constructor of
// the subclass that handles the scripts it accepts.
struct ScriptProtocol {
    std::string name;
    std::function<bool(byte_span script)> protocol_match;
    std::function<ScriptOutputPtr(bytes script)> factory;
};

class ScriptOutput : public std::enable_shared_from_this<ScriptOutput> {
  public:
    explicit ScriptOutput(bytes script);
    virtual ~ScriptOutput() = default;

    // Words "OP_…" by opcode name (AddressError "unknown opcode {}"), others hex data pushed
    // minimally; the result goes through protocol_factory.
    static ScriptOutputPtr from_string(std::string_view text);

    // Opcode names and quoted or hex data, joined with ", ".
    virtual std::string to_ui_string() const;
    const bytes& to_script() const { return script_; }
    const bytes& script() const { return script_; }
    bool is_opreturn() const;
    // The object completed with block data (hashes as hex). Destinations never change, so a
    // subclass that completes itself returns a new object; the base returns itself.
    virtual ScriptOutputPtr make_complete(std::optional<int> block_height = std::nullopt,
                                          std::optional<std::string> block_hash = std::nullopt,
                                          std::optional<std::string> txid = std::nullopt) const;
    virtual bool is_complete() const { return true; }
    // Same class and same script; subclasses may compare more.
    virtual bool equals(const ScriptOutput& other) const;
    virtual size_t hash() const;
    std::string repr() const; // "<ScriptOutput {}>"

    // The registry, in search order. Set once at start-up (and by tests) before any parsing.
    static const std::vector<ScriptProtocol>& protocol_classes();
    // Replaces the registry and returns the previous one. Single-threaded use only.
    static std::vector<ScriptProtocol> set_protocol_classes(std::vector<ScriptProtocol> classes);
    // The first entry whose protocol_match accepts the bytes, else the entry of ScriptOutput.
    static const ScriptProtocol& find_protocol_class(byte_span script);
    // An object of that class over the bytes.
    static ScriptOutputPtr protocol_factory(byte_span script);

  private:
    bytes script_;
};

// ---------------------------------------------------------------------------------------------

// An input whose script could not be classified, with optional bytes or text about it.
class UnknownAddress {
  public:
    using Meta = std::variant<std::monostate, bytes, std::string>;

    UnknownAddress() = default;
    explicit UnknownAddress(bytes meta) : meta_(std::move(meta)) {}
    explicit UnknownAddress(std::string meta) : meta_(std::move(meta)) {}

    const Meta& meta() const { return meta_; }
    // "<UnknownAddress meta={}>", bytes as hex, text over 10 characters cut to its middle 8.
    std::string to_ui_string() const;
    std::string repr() const { return to_ui_string(); }

    bool operator==(const UnknownAddress& other) const { return meta_ == other.meta_; }
    size_t hash() const;

  private:
    Meta meta_;
};

// ---------------------------------------------------------------------------------------------

using Destination = std::variant<Address, PublicKey, ScriptOutputPtr, UnknownAddress>;

// Equal when of the same kind with equal contents (scripts by value, not by pointer).
bool operator==(const Destination& a, const Destination& b);
size_t destination_hash(const Destination& d);
std::string to_ui_string(const Destination& d);
bytes to_script(const Destination& d); // UnknownAddress has none: empty

// ---------------------------------------------------------------------------------------------

// One parsed script element: the opcode and, for pushes, the data (absent differs from empty).
struct ScriptOp {
    uint8_t op;
    std::optional<bytes> data;
    bool operator==(const ScriptOp&) const = default;
};

class Script {
  public:
    Script() = delete;
    static bytes P2SH_script(byte_span hash160);
    static bytes P2PKH_script(byte_span hash160);
    static bytes P2PK_script(byte_span pubkey);
    // m of the keys; ScriptError "{m} of {n} multisig script not possible" unless
    // 1 <= m <= n <= 15; every key must pass PublicKey::validate.
    static bytes multisig_script(int m, const std::vector<bytes>& pubkeys);
    static bytes push_data(byte_span data, bool minimal = true);
    // ScriptError "truncated script" for a push or read past the end. With `synthesize`,
    // OP_1..OP_16 carry 1..16 and OP_1NEGATE carries 0x81.
    static std::vector<ScriptOp> get_ops(byte_span script, bool synthesize_minimal_data = true);
};

// ---------------------------------------------------------------------------------------------
// Legacy address texts, where a plain text is wanted instead of an Address.

std::string hash160_to_b58_address(byte_span h160, uint8_t addrtype);
// (version byte, hash) of a text that Base58-decodes to exactly 25 bytes; the checksum is not
// verified. AddressError otherwise.
std::pair<uint8_t, bytes> b58_address_to_hash160(std::string_view text);
std::string hash160_to_p2pkh(byte_span h160, const ChainParams& chain = net());
std::string hash160_to_p2sh(byte_span h160, const ChainParams& chain = net());
std::string public_key_to_p2pkh(byte_span pubkey, const ChainParams& chain = net());
// Only "p2pkh" is supported (ValueError otherwise).
std::string pubkey_to_address(std::string_view txin_type, std::string_view pubkey_hex,
                              const ChainParams& chain = net());
// The Address of a P2PKH or P2SH output script; AddressError for any other script.
Address script_to_address(std::string_view script_hex);
std::string public_key_to_p2pk_script(std::string_view pubkey_hex);

} // namespace zelvar

template <> struct std::hash<zelvar::Address> {
    size_t operator()(const zelvar::Address& a) const noexcept { return a.hash(); }
};
template <> struct std::hash<zelvar::PublicKey> {
    size_t operator()(const zelvar::PublicKey& k) const noexcept { return k.hash(); }
};
template <> struct std::hash<zelvar::UnknownAddress> {
    size_t operator()(const zelvar::UnknownAddress& u) const noexcept { return u.hash(); }
};
template <> struct std::hash<zelvar::Destination> {
    size_t operator()(const zelvar::Destination& d) const noexcept {
        return zelvar::destination_hash(d);
    }
};
template <> struct std::equal_to<zelvar::Destination> {
    bool operator()(const zelvar::Destination& a, const zelvar::Destination& b) const {
        return zelvar::operator==(a, b);
    }
};
