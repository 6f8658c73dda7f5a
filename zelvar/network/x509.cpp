/*
 * Reads PEM text into DER bytes, walks the DER as nodes that are only positions into one byte
 * string, and fills an X509 object from that walk in a single pass. PEM functions yield the bytes,
 * ASN1_Node finds and bounds-checks nodes within them, and the X509 constructor steps through the
 * certificate's fields in their fixed order, copying out what it keeps. Node positions mean
 * something only to the ASN1_Node that produced them, so content holding DER of its own, such as
 * an RSA key or an extension value, gets a new walker. Malformed input leaves by exception;
 * load_certificates catches these for each certificate and goes on with the next.
 */
#include "zelvar/network/x509.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include "zelvar/base/base64.h"
#include "zelvar/base/unicode.h"
#include "zelvar/crypto/hash.h"

namespace zelvar {

const bytes PREFIX_RSA_SHA1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const bytes PREFIX_RSA_SHA1_NO_NULL = {0x30, 0x1f, 0x30, 0x07, 0x06, 0x05, 0x2b,
                                       0x0e, 0x03, 0x02, 0x1a, 0x04, 0x14};
const bytes PREFIX_RSA_SHA256 = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const bytes PREFIX_RSA_SHA384 = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const bytes PREFIX_RSA_SHA512 = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// ---------------------------------------------------------------------------------------------
// PEM

namespace {

std::string pem_begin(std::string_view name) { return fmt::format("-----BEGIN {}-----", name); }
std::string pem_end(std::string_view name) { return fmt::format("-----END {}-----", name); }

// Turns a Base64Error into SyntaxError, so that callers meet the same kind of exception for a bad
// body as for a missing BEGIN or END line.
bytes decode_pem_body(std::string_view body) {
    try {
        return base64_decode(body);
    } catch (const Base64Error& e) {
        throw SyntaxError(std::string("base64 error: ") + e.what());
    }
}

// The body of the block whose BEGIN line starts at `start`, and the position after its END line.
std::pair<bytes, size_t> pem_block_at(std::string_view text, size_t start, std::string_view name) {
    const std::string prefix = pem_begin(name);
    const std::string postfix = pem_end(name);
    const size_t body = start + prefix.size();
    // The search starts behind the BEGIN line, so an END line standing earlier in the text is not
    // taken for this block's. The body is cut out with its line breaks still in it.
    const size_t end = text.find(postfix, body);
    if (end == std::string_view::npos)
        throw SyntaxError("Missing PEM postfix");
    return {decode_pem_body(text.substr(body, end - body)), end + postfix.size()};
}

} // namespace

bytes dePem(std::string_view text, std::string_view name) {
    const size_t start = text.find(pem_begin(name));
    if (start == std::string_view::npos)
        throw SyntaxError("Missing PEM prefix");
    return pem_block_at(text, start, name).first;
}

std::vector<bytes> dePemList(std::string_view text, std::string_view name) {
    const std::string prefix = pem_begin(name);
    std::vector<bytes> out;
    size_t pos = 0;
    // Each search resumes after the END line of the block before, which guarantees progress and
    // keeps the order of the text. A block without its END line or with a bad body throws out of
    // the whole call, and the blocks already collected are lost with it.
    for (size_t start; (start = text.find(prefix, pos)) != std::string_view::npos;) {
        auto [der, after] = pem_block_at(text, start, name);
        out.push_back(std::move(der));
        pos = after;
    }
    return out;
}

bool pemSniff(std::string_view text, std::string_view name) {
    return text.find(pem_begin(name)) != std::string_view::npos;
}

std::string pem_encode(byte_span der, std::string_view name) {
    const std::string b64 = base64_encode(der);
    std::string out = pem_begin(name) + "\n";
    // The append stops at the end of the string, so the last line may be shorter: 75 bytes give
    // 100 Base64 characters, written as lines of 64 and 36. Empty input writes no body line at
    // all.
    for (size_t i = 0; i < b64.size(); i += 64)
        out.append(b64, i, 64).push_back('\n');
    return out + pem_end(name) + "\n";
}

// ---------------------------------------------------------------------------------------------
// DER

namespace {

constexpr uint8_t TAG_CONSTRUCTED = 0x20;

// The numbers are compared with the whole tag byte. SEQUENCE and SET therefore carry the
// constructed bit: 0x30 is type 16 with 0x20 added, 0x31 is type 17.
std::optional<uint8_t> asn1_type_number(std::string_view name) {
    static const std::pair<std::string_view, uint8_t> types[] = {
        {"BOOLEAN", 1},      {"INTEGER", 2},     {"BIT STRING", 3},
        {"OCTET STRING", 4}, {"NULL", 5},        {"OBJECT IDENTIFIER", 6},
        {"ENUMERATED", 10},  {"UTF8String", 12}, {"PrintableString", 19},
        {"IA5String", 22},   {"UTCTime", 23},    {"GeneralizedTime", 24},
        {"SEQUENCE", 0x30},  {"SET", 0x31},
    };
    for (const auto& [type_name, number] : types)
        if (type_name == name)
            return number;
    return std::nullopt;
}

} // namespace

// Reads the tag and length at `pos` and returns the node only when all of it lies before `limit`,
// which is exclusive. The other walking methods get their nodes from here, so this is where bounds
// are enforced. For the bytes 30 03 at position 0 the content starts at 2 and ends at 4.
ASN1_Node::Node ASN1_Node::node_at(size_t pos, size_t limit) const {
    limit = std::min(limit, der_.size());
    // Testing `pos >= limit` first keeps the unsigned subtraction from wrapping. The checks below
    // likewise compare what is left with what is needed, instead of adding a length from the input
    // to a position.
    if (pos >= limit || limit - pos < 2)
        throw SyntaxError("DER node runs past its container");
    const uint8_t first_length_byte = der_[pos + 1];
    size_t length = first_length_byte;
    size_t first = pos + 2;
    if (first_length_byte == 0x80)
        throw SyntaxError("DER indefinite length is not allowed");
    // In the long form the low seven bits count the length bytes that follow, most significant
    // first. 82 01 0a means two bytes and a length of 1 * 256 + 10 = 266, with the content
    // starting four bytes after the tag.
    if (first_length_byte > 0x80) {
        // Four length bytes cover every certificate; more would only serve to overflow.
        const size_t count = first_length_byte & 0x7f;
        if (count > 4)
            throw SyntaxError("DER length too long");
        if (limit - first < count)
            throw SyntaxError("DER node runs past its container");
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | der_[first + i];
        first += count;
    }
    if (limit - first < length)
        throw SyntaxError("DER node runs past its container");
    // With length 0, `last` is `first - 1`, the form Node::empty tests for. It cannot wrap, since
    // `first` is at least 2, and `last + 1` is still where the next node begins.
    return Node{pos, first, first + length - 1};
}

ASN1_Node::Node ASN1_Node::root() const { return node_at(0, der_.size()); }

// Asking for a node after the last one raises SyntaxError; there is no end marker to test for.
ASN1_Node::Node ASN1_Node::next_node(const Node& node) const {
    return node_at(node.last + 1, der_.size());
}

// The limit is one past the enclosing node, so callers pass `parent.last + 1`; passing
// `parent.last` would cut off the final byte.
ASN1_Node::Node ASN1_Node::next_node(const Node& node, size_t limit) const {
    return node_at(node.last + 1, limit);
}

// An empty constructed node has no first child, and node_at raises SyntaxError for it. Callers for
// which empty is legitimate use get_children, which tests for that first.
ASN1_Node::Node ASN1_Node::first_child(const Node& node) const {
    if (!(der_[node.tag] & TAG_CONSTRUCTED))
        throw TypeError("Can only open constructed types.");
    return node_at(node.first, node.last + 1);
}

std::vector<ASN1_Node::Node> ASN1_Node::get_children(const Node& node) const {
    std::vector<Node> children;
    if (!(der_[node.tag] & TAG_CONSTRUCTED))
        throw TypeError("Can only open constructed types.");
    if (node.empty())
        return children;
    Node child = first_child(node);
    children.push_back(child);
    // A child cannot end beyond its parent, because node_at is given the parent's end, and each
    // node takes at least two bytes, so the loop ends exactly on `node.last`. A single stray byte
    // at the end of the parent raises SyntaxError.
    while (child.last < node.last) {
        child = next_node(child, node.last + 1);
        children.push_back(child);
    }
    return children;
}

// The range starts at the tag, so the result is itself a complete DER node; get_value leaves the
// tag and length out. Both return views into this object's bytes, so a result kept beyond the
// walker's life has to be copied.
byte_span ASN1_Node::get_all(const Node& node) const {
    return byte_span(der_).subspan(node.tag, node.last + 1 - node.tag);
}

byte_span ASN1_Node::get_value(const Node& node) const {
    return byte_span(der_).subspan(node.first, node.last + 1 - node.first);
}

byte_span ASN1_Node::get_value_of_type(const Node& node, std::string_view type_name) const {
    const std::optional<uint8_t> wanted = asn1_type_number(type_name);
    if (!wanted)
        throw TypeError(fmt::format("Unknown type: {}", type_name));
    // The whole tag byte has to match, class and constructed bits included, so a context-specific
    // tag such as 0x80 never passes for a universal type. The message gives the tag found first
    // and the wanted one second.
    if (der_[node.tag] != *wanted)
        throw TypeError(fmt::format("Wrong type: {:#x} {:#x}", der_[node.tag], *wanted));
    return get_value(node);
}

// Only the contents are copied, so a caller can no longer tell the types of the children apart.
std::vector<bytes> ASN1_Node::get_sequence() const {
    std::vector<bytes> out;
    for (const Node& child : get_children(root()))
        out.push_back(to_bytes(get_value(child)));
    return out;
}

std::vector<std::pair<std::string, bytes>> ASN1_Node::get_dict(const Node& node) const {
    std::vector<std::pair<std::string, bytes>> out;
    // A Name is a sequence of sets of attributes, each an identifier followed by a value; the set
    // level is flattened away here. The value's own tag is not looked at, so every string type is
    // taken as raw bytes.
    for (const Node& set : get_children(node)) {
        for (const Node& attribute : get_children(set)) {
            const Node id = first_child(attribute);
            std::string oid = decode_OID(get_value_of_type(id, "OBJECT IDENTIFIER"));
            bytes value = to_bytes(get_value(next_node(id, attribute.last + 1)));
            // With attributes A=1, B=2, A=3 the result is A=3, B=2. A vector is used and not a map
            // because render_name depends on the order.
            auto same = std::find_if(out.begin(), out.end(),
                                     [&](const auto& entry) { return entry.first == oid; });
            if (same != out.end())
                same->second = std::move(value);
            else
                out.emplace_back(std::move(oid), std::move(value));
        }
    }
    return out;
}

// The first byte of a BIT STRING counts the unused bits at its end. Keys are whole bytes, so any
// other count is refused. Key usage bits do have unused ones, which is why the constructor reads
// that extension without this function.
bytes bitstr_to_bytestr(byte_span b) {
    if (b.empty() || b[0] != 0)
        throw TypeError("no padding");
    return bytes(b.begin() + 1, b.end());
}

std::string decode_OID(byte_span b) {
    // Arcs are base 128, most significant group first; the first one also carries the first
    // two arcs (40·x + y, where x = 2 allows y ≥ 40, so it may span several bytes). Arcs past
    // 64 bits occur (UUID arcs), hence the big-number fallback.
    std::vector<cpp_int> arcs;
    cpp_int value = 0;
    bool open = false;
    // The top bit says that another group follows. For 2a 86 48 the first arc is 42, giving "1.2",
    // and the next is 6 * 128 + 72 = 840, so the text is "1.2.840".
    for (uint8_t byte : b) {
        // A leading 0x80 would add only zero bits and give one arc several encodings. Within an
        // arc the same byte is valid, so the test applies only where an arc starts: 81 80 00 is
        // 16384.
        if (!open && byte == 0x80)
            throw SyntaxError("object identifier arc with a leading zero group");
        value = (value << 7) | (byte & 0x7f);
        open = byte & 0x80;
        if (!open) {
            arcs.push_back(value);
            value = 0;
        }
    }
    // `open` still set here means that the last byte announced a group that never came.
    if (arcs.empty() || open)
        throw SyntaxError("truncated object identifier");
    std::string out;
    // Below 80 the first arc is 0 or 1 and the division recovers both numbers. From 80 on it must
    // be 2, and the rest may be large: 88 37 is 1079, which gives "2.999".
    if (arcs[0] < 80)
        out = fmt::format("{}.{}", int(arcs[0] / 40), int(arcs[0] % 40));
    else
        out = "2." + cpp_int(arcs[0] - 80).str();
    for (size_t i = 1; i < arcs.size(); ++i)
        out += "." + arcs[i].str();
    return out;
}

// ---------------------------------------------------------------------------------------------
// X.509

namespace {

constexpr uint8_t TAG_UTC_TIME = 23;
// A context-specific tag numbered 0 in its constructed form, wrapping a complete node. The key
// identifier below is the primitive form of the same number: its content is the identifier itself,
// with nothing further to open.
constexpr uint8_t TAG_EXPLICIT_VERSION = 0xa0;
constexpr uint8_t TAG_KEY_IDENTIFIER = 0x80;
constexpr uint8_t TAG_BOOLEAN = 1;
constexpr std::string_view OID_COMMON_NAME = "2.5.4.3";
constexpr std::string_view OID_BASIC_CONSTRAINTS = "2.5.29.19";
constexpr std::string_view OID_SUBJECT_KEY_ID = "2.5.29.14";
constexpr std::string_view OID_AUTHORITY_KEY_ID = "2.5.29.35";
constexpr std::string_view OID_KEY_USAGE = "2.5.29.15";

// Only the "…Z" forms: UTCTime's two-digit year is 2000–2068 for 00–68, 1969–1999 for 69–99.
int64_t parse_time(const ASN1_Node& der, const ASN1_Node::Node& node) {
    const bool utc = der.tag_byte(node) == TAG_UTC_TIME;
    const byte_span text =
        utc ? der.get_value(node) : der.get_value_of_type(node, "GeneralizedTime");
    const size_t year_digits = utc ? 2 : 4;
    // The size has to be exact, 13 characters for UTCTime and 15 for GeneralizedTime. This also
    // keeps each digit read below within the text, so `number` needs no bounds check of its own.
    if (text.size() != year_digits + 11 || text.back() != 'Z')
        throw SyntaxError("unsupported certificate time format");
    auto number = [&](size_t pos, size_t count) {
        int v = 0;
        for (size_t i = pos; i < pos + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                throw SyntaxError("unsupported certificate time format");
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    int year = number(0, year_digits);
    if (utc)
        year += year < 69 ? 2000 : 1900;
    const size_t p = year_digits;
    const int month = number(p, 2), day = number(p + 2, 2), hour = number(p + 4, 2);
    const int minute = number(p + 6, 2), second = number(p + 8, 2);
    // A second of 60 is let through for leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        throw SyntaxError("unsupported certificate time format");
    return utc_seconds(year, month, day, hour, minute, second);
}

std::string oid_of(const ASN1_Node& der, const ASN1_Node::Node& node) {
    return decode_OID(der.get_value_of_type(node, "OBJECT IDENTIFIER"));
}

// The identifier of an AlgorithmIdentifier sequence.
std::string algorithm_of(const ASN1_Node& der, const ASN1_Node::Node& node) {
    return oid_of(der, der.first_child(node));
}

// Turns a missing field into SyntaxError instead of an out-of-range read, so the constructor can
// index optional or truncated lists directly.
const ASN1_Node::Node& child_at(const std::vector<ASN1_Node::Node>& children, size_t i) {
    if (i >= children.size())
        throw SyntaxError("certificate structure is incomplete");
    return children[i];
}

// Stands in for a key identifier when a certificate has none. An issuer's name and its subject
// counterpart give the same text only if they hold the same attributes with the same raw values in
// the same order.
std::string render_name(const X509Name& name) {
    std::string out;
    for (const auto& [oid, value] : name) {
        if (!out.empty())
            out += ',';
        out += oid + '=' + bh2u(value);
    }
    return out;
}

std::string local_time_text(int64_t seconds) {
    const std::time_t t = std::time_t(seconds);
    std::tm tm{};
    // Fails for a time whose year does not fit std::tm; the plain number of seconds then goes into
    // the message.
    if (!localtime_r(&t, &tm))
        return std::to_string(seconds);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

} // namespace

X509::X509(byte_span der_bytes) : bytes_(der_bytes.begin(), der_bytes.end()) {
    const ASN1_Node der(bytes_);
    const ASN1_Node::Node root = der.root();
    const ASN1_Node::Node tbs = der.first_child(root);
    // The tag and length are kept because the signature is made over the complete encoding of this
    // node, not over its content alone.
    data = to_bytes(der.get_all(tbs));

    // 2. The version is explicit and optional; the serial number comes first without it.
    const std::vector<ASN1_Node::Node> fields = der.get_children(tbs);
    // `i` is the cursor for all that follows: each step takes one field and moves on, so the
    // statements must stay in the order of the certificate. With a version the serial number is
    // field 1, without one it is field 0.
    size_t i = !fields.empty() && der.tag_byte(fields[0]) == TAG_EXPLICIT_VERSION ? 1 : 0;
    serial_number = bytestr_to_int(der.get_value_of_type(child_at(fields, i++), "INTEGER"));
    sig_algo = algorithm_of(der, child_at(fields, i++));
    issuer = der.get_dict(child_at(fields, i++));

    // 3. Validity.
    const std::vector<ASN1_Node::Node> validity = der.get_children(child_at(fields, i++));
    notBefore = parse_time(der, child_at(validity, 0));
    notAfter = parse_time(der, child_at(validity, 1));

    subject = der.get_dict(child_at(fields, i++));

    // 4. The public key. Only RSA keys are decoded into numbers; any other kind is kept as its
    // bytes, so that a certificate with such a key still parses (it just never verifies).
    const std::vector<ASN1_Node::Node> spki = der.get_children(child_at(fields, i++));
    public_key_algo = algorithm_of(der, child_at(spki, 0));
    bytes key = bitstr_to_bytestr(der.get_value_of_type(child_at(spki, 1), "BIT STRING"));
    if (public_key_algo == OID_RSA_ENCRYPTION || public_key_algo == OID_RSASSA_PSS) {
        // The key's bytes are a DER sequence of their own, modulus then exponent. They need a
        // separate walker, and nodes of `der` must not be used with it.
        const ASN1_Node rsa(std::move(key));
        const std::vector<ASN1_Node::Node> numbers = rsa.get_children(rsa.root());
        modulus = bytestr_to_int(rsa.get_value_of_type(child_at(numbers, 0), "INTEGER"));
        exponent = bytestr_to_int(rsa.get_value_of_type(child_at(numbers, 1), "INTEGER"));
    } else if (public_key_algo == OID_EC_PUBLIC_KEY) {
        ec_public_key = std::move(key);
    } else {
        public_key = std::move(key);
    }

    // 5. Every later node holds extensions: identifier, optional critical flag, OCTET STRING.
    for (; i < fields.size(); ++i) {
        // The field is a context-specific wrapper around one sequence; first_child opens the
        // wrapper and get_children lists the extensions inside.
        for (const ASN1_Node::Node& ext : der.get_children(der.first_child(fields[i]))) {
            const std::vector<ASN1_Node::Node> parts = der.get_children(ext);
            const std::string oid = oid_of(der, child_at(parts, 0));
            size_t v = 1;
            // The value is at index 1, or at 2 when the critical flag is written out; DER omits
            // the flag when it is false.
            if (der.tag_byte(child_at(parts, v)) == TAG_BOOLEAN)
                ++v;
            // The OCTET STRING encloses another DER node, so each extension value is walked from
            // position 0 with its own ASN1_Node.
            const ASN1_Node value(der.get_value_of_type(child_at(parts, v), "OCTET STRING"));
            if (oid == OID_BASIC_CONSTRAINTS) {
                const std::vector<ASN1_Node::Node> bc = value.get_children(value.root());
                // DER leaves out a false flag, so an empty sequence, or one that does not start
                // with a BOOLEAN, leaves CA at false.
                if (!bc.empty() && value.tag_byte(bc[0]) == TAG_BOOLEAN) {
                    const byte_span flag = value.get_value(bc[0]);
                    CA = !flag.empty() && flag[0] != 0;
                }
            } else if (oid == OID_SUBJECT_KEY_ID) {
                SKI = bh2u(value.get_value_of_type(value.root(), "OCTET STRING"));
            } else if (oid == OID_KEY_USAGE) {
                // DER drops trailing zero bytes, so the second byte is usually absent.
                const byte_span bits = value.get_value_of_type(value.root(), "BIT STRING");
                uint16_t usage = 0;
                // bits[0] is the count of unused bits, so the usage starts at bits[1]. Content 01
                // 06 gives usage 0x06, which includes KEY_USAGE_KEY_CERT_SIGN (0x04). An extension
                // without any bits stores 0, which differs from the empty optional that means no
                // extension.
                if (bits.size() > 1)
                    usage = bits[1];
                if (bits.size() > 2)
                    usage |= uint16_t(bits[2] << 8);
                key_usage = usage;
            } else if (oid == OID_AUTHORITY_KEY_ID) {
                // Only the [0] key identifier is one; a name or serial first means there is none.
                const std::vector<ASN1_Node::Node> aki = value.get_children(value.root());
                if (!aki.empty() && value.tag_byte(aki[0]) == TAG_KEY_IDENTIFIER)
                    AKI = bh2u(value.get_value(aki[0]));
            }
        }
    }

    // 6. The outer signature algorithm and the signature, without the bit-count byte.
    const ASN1_Node::Node outer_algo = der.next_node(tbs, root.last + 1);
    cert_sig_algo = algorithm_of(der, outer_algo);
    const byte_span sig =
        der.get_value_of_type(der.next_node(outer_algo, root.last + 1), "BIT STRING");
    // Without this check the line below would step past the end of an empty span.
    if (sig.empty())
        throw SyntaxError("empty certificate signature");
    signature = bytes(sig.begin() + 1, sig.end());
}

// The result matches another certificate's get_issuer_keyID only when both sides use the same
// form: key identifiers on both, or names on both.
std::string X509::get_keyID() const { return SKI ? *SKI : render_name(subject); }

std::string X509::get_issuer_keyID() const { return AKI ? *AKI : render_name(issuer); }

std::string X509::get_common_name() const {
    for (const auto& [oid, value] : subject) {
        if (oid != OID_COMMON_NAME)
            continue;
        std::string text = to_string(value);
        // The raw value goes into error messages, so bytes that are not valid UTF-8 are replaced
        // by a fixed word. get_dict keeps one entry per identifier, so there is no second common
        // name to try.
        return unicode::is_valid_utf8(text) ? text : "unknown";
    }
    return "unknown";
}

X509::Signature X509::get_signature() const { return {cert_sig_algo, signature, data}; }

void X509::check_date(int64_t now) const {
    if (notBefore > now)
        throw CertificateError(
            fmt::format("Certificate for {} has not yet entered its valid date range. ({})",
                        get_common_name(), local_time_text(notBefore)));
    if (notAfter <= now)
        throw CertificateError(fmt::format("Certificate for {} has expired at {}",
                                           get_common_name(), local_time_text(notAfter)));
}

bytes X509::getFingerprint() const { return sha1(bytes_); }

std::pair<std::map<bytes, X509>, std::map<std::string, bytes>>
load_certificates(const std::string& ca_path) {
    auto load = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw FileNotFoundError("No such file or directory: " + path);
        std::ostringstream text;
        text << in.rdbuf();
        std::map<bytes, X509> ca_list;
        std::map<std::string, bytes> ca_keyID;
        // The PEM blocks are split before the try block, so a damaged block ends the whole load
        // with an exception, while an error in parsing or dates costs only the certificate
        // concerned.
        for (const bytes& der : dePemList(text.str(), "CERTIFICATE")) {
            try {
                X509 x(der);
                x.check_date();
                bytes fingerprint = x.getFingerprint();
                // The order matters: the fingerprint is copied into this map and the key
                // identifier read from `x` before the next line moves both away. A certificate
                // that appears twice in the bundle ends up as one entry.
                ca_keyID[x.get_keyID()] = fingerprint;
                ca_list.insert_or_assign(std::move(fingerprint), std::move(x));
            } catch (const Error& e) {
                print_error("cert error:", e.what());
            }
        }
        return std::make_pair(std::move(ca_list), std::move(ca_keyID));
    };
    return profiler("load_certificates", load)(ca_path);
}

} // namespace zelvar
