#pragma once
// PEM texts, a bounds-checked DER walker and X.509 certificates read far enough to check dates,
// authority flags, key identifiers and signatures; the trusted-root bundle as fingerprint maps.
// Payment requests and server pinning use it; only RSA keys ever verify anything.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvar/base/iso8601.h" // utc_seconds, for the dates check_date takes
#include "zelvar/base/util.h"
#include "zelvar/chain/bitcoin.h"

namespace zelvar {

// Signature algorithm identifiers (dotted text).
inline constexpr std::string_view ALGO_RSA_SHA1 = "1.2.840.113549.1.1.5";
inline constexpr std::string_view ALGO_RSA_SHA256 = "1.2.840.113549.1.1.11";
inline constexpr std::string_view ALGO_RSA_SHA384 = "1.2.840.113549.1.1.12";
inline constexpr std::string_view ALGO_RSA_SHA512 = "1.2.840.113549.1.1.13";
// Recognised, but never verified.
inline constexpr std::string_view ALGO_ECDSA_SHA256 = "1.2.840.10045.4.3.2";
// Public-key algorithm identifiers.
inline constexpr std::string_view OID_RSA_ENCRYPTION = "1.2.840.113549.1.1.1";
inline constexpr std::string_view OID_RSASSA_PSS = "1.2.840.113549.1.1.10";
inline constexpr std::string_view OID_EC_PUBLIC_KEY = "1.2.840.10045.2.1";

// DER DigestInfo prefixes of PKCS#1 v1.5, with NULL parameters; SHA-1 also exists without them.
extern const bytes PREFIX_RSA_SHA1;
extern const bytes PREFIX_RSA_SHA1_NO_NULL;
extern const bytes PREFIX_RSA_SHA256;
extern const bytes PREFIX_RSA_SHA384;
extern const bytes PREFIX_RSA_SHA512;

// The keyUsage bit that allows a key to sign certificates.
inline constexpr uint16_t KEY_USAGE_KEY_CERT_SIGN = 0x04;

class CertificateError : public Error {
  public:
    explicit CertificateError(const std::string& text) : Error(text) {}
};

// ---------------------------------------------------------------------------------------------
// PEM: a block runs from "-----BEGIN name-----" to "-----END name-----"; its body is Base64.

// Bytes of the first block named `name`; SyntaxError "Missing PEM prefix" / "Missing PEM postfix".
bytes dePem(std::string_view text, std::string_view name);
// Bytes of every block named `name`, in order; text around the blocks is ignored.
std::vector<bytes> dePemList(std::string_view text, std::string_view name);
bool pemSniff(std::string_view text, std::string_view name);
// The PEM text of `der`: 64-column Base64 lines, a line break before the END line and after it.
std::string pem_encode(byte_span der, std::string_view name);

// ---------------------------------------------------------------------------------------------
// DER

// The byte string of a DER encoding with operations on node triples. Every read is checked
// against the enclosing node (or the whole string), so truncated input raises SyntaxError and
// never reads past the bytes.
class ASN1_Node {
  public:
    // Positions of the tag byte, the first content byte and the last content byte (for empty
    // content, the one before the first).
    struct Node {
        size_t tag = 0;
        size_t first = 0;
        size_t last = 0;
        bool empty() const { return last + 1 == first; }
        bool operator==(const Node&) const = default;
    };

    explicit ASN1_Node(bytes der) : der_(std::move(der)) {}
    explicit ASN1_Node(byte_span der) : der_(der.begin(), der.end()) {}

    const bytes& data() const { return der_; }
    uint8_t tag_byte(const Node& node) const { return der_[node.tag]; }

    Node root() const;
    // The node right after `node`, which must end before `limit` (the enclosing node's end, by
    // default the end of the bytes).
    Node next_node(const Node& node) const;
    Node next_node(const Node& node, size_t limit) const;
    // Only constructed nodes (tag bit 0x20) have children: TypeError otherwise.
    Node first_child(const Node& node) const;
    std::vector<Node> get_children(const Node& node) const;
    byte_span get_all(const Node& node) const;
    byte_span get_value(const Node& node) const;
    // The content bytes when the tag byte equals the named type's number, else TypeError
    // "Wrong type:" with both tag values.
    byte_span get_value_of_type(const Node& node, std::string_view type_name) const;
    // The content bytes of each child of the root.
    std::vector<bytes> get_sequence() const;
    // A Name: (attribute identifier, raw value) per attribute, in order; a repeated identifier
    // replaces its earlier value in place.
    std::vector<std::pair<std::string, bytes>> get_dict(const Node& node) const;

  private:
    Node node_at(size_t pos, size_t limit) const;
    bytes der_;
};

inline cpp_int bytestr_to_int(byte_span b) { return bytes_to_int(b); }
// Drops the leading bit-count byte of a BIT STRING, which must be 0 (TypeError "no padding").
bytes bitstr_to_bytestr(byte_span b);
// Object identifier content bytes to dotted text.
std::string decode_OID(byte_span b);

// ---------------------------------------------------------------------------------------------
// X.509

// A certificate name: (attribute identifier, raw value), insertion-ordered.
using X509Name = std::vector<std::pair<std::string, bytes>>;

class X509 {
  public:
    // Parses the DER bytes, or raises SyntaxError/TypeError.
    explicit X509(byte_span der);

    std::string get_keyID() const;
    std::string get_issuer_keyID() const;
    std::string get_common_name() const;
    struct Signature {
        std::string algo;
        bytes signature;
        bytes data;
    };
    Signature get_signature() const;
    bool check_ca() const { return CA; }
    // CertificateError when `now` is before notBefore or at or after notAfter.
    void check_date(int64_t now = int64_t(std::time(nullptr))) const;
    bytes getFingerprint() const; // SHA-1 of the certificate

    bytes bytes_; // the whole certificate (`bytes` names the byte type here)
    bytes data;   // the to-be-signed part, tag and length included
    cpp_int serial_number;
    std::string sig_algo;
    X509Name issuer;
    X509Name subject;
    int64_t notBefore = 0;
    int64_t notAfter = 0;
    std::string public_key_algo;
    cpp_int modulus;     // RSA keys
    cpp_int exponent;    // RSA keys
    bytes ec_public_key; // elliptic-curve keys
    // Any other kind of key (Ed25519, DSA …): kept as the BIT STRING's bytes, never used.
    bytes public_key;
    bool CA = false;
    std::optional<std::string> SKI;
    std::optional<std::string> AKI;
    // The keyUsage bits when the extension is present: the first byte of the BIT STRING in the
    // low eight bits, the second (decipherOnly, 0x8000) above them.
    std::optional<uint16_t> key_usage;
    std::string cert_sig_algo;
    bytes signature;
};

// The certificates of a PEM bundle that parse and are within their dates, by fingerprint, and
// each one's `get_keyID` mapped to its fingerprint (a later one replaces an earlier mapping).
// Others are skipped with the diagnostic "cert error:".
std::pair<std::map<bytes, X509>, std::map<std::string, bytes>>
load_certificates(const std::string& ca_path);

} // namespace zelvar
