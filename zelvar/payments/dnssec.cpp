/*
 * Looks up a DNS record set and proves it by a chain of signatures from a root trust anchor down
 * to the zone holding the name; when the proof fails, query() gives an unvalidated answer with a
 * false flag. Walk::run accepts the root keys, then the keys of each zone on the way through a DS
 * set the parent signed, and checks the answer with the last accepted keys. validate() tries a
 * set's signatures one by one, and validate_one() checks one against the bytes signed_data()
 * rebuilds. Fetched keys may vouch for other sets only after validate() has accepted them.
 */
#include "zelvar/payments/dnssec.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

// Before ldns, which would otherwise define bool, true and false as macros.
#include <stdbool.h>

#include <ldns/ldns.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include "zelvar/base/atomic_file.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/network/dialer.h"
#include "zelvar/network/rsakey.h"
#include "zelvar/network/x509.h"
#include "zelvar/payments/dns_client.h"

namespace zelvar::dnssec {

namespace {

constexpr uint8_t ALGO_RSASHA1 = 5;
constexpr uint8_t ALGO_RSASHA1_NSEC3 = 7;
constexpr uint8_t ALGO_RSASHA256 = 8;
constexpr uint8_t ALGO_RSASHA512 = 10;
constexpr uint8_t ALGO_ECDSAP256 = 13;
constexpr uint8_t ALGO_ECDSAP384 = 14;
// Key flags: the zone bit is tested alone in validate_one, while 257 (the zone bit 256 plus the
// entry-point bit 1) is compared whole in root_keys, so a key with a further bit set, such as 385,
// does not match a DS anchor there.
constexpr uint16_t FLAG_ZONE = 0x0100;
constexpr uint16_t FLAGS_KSK = 257;

class DnssecLog : public PrintError {
  public:
    std::string diagnostic_name() const override { return "DNSSEC"; }
};
const DnssecLog& dnssec_log() {
    static const DnssecLog log;
    return log;
}

void append(bytes& out, byte_span more) { out.insert(out.end(), more.begin(), more.end()); }

// Reads record data front to back; running past the end is a failure, never a read beyond it.
class Reader {
  public:
    explicit Reader(byte_span data) : data_(data) {}
    uint8_t u8() { return take(1)[0]; }
    uint16_t u16() {
        byte_span b = take(2);
        return static_cast<uint16_t>(b[0] << 8 | b[1]);
    }
    uint32_t u32() {
        byte_span b = take(4);
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    }
    byte_span take(size_t n) {
        // pos_ stays within the data, so the subtraction cannot wrap; pos_ + n could overflow for
        // a large n.
        if (n > data_.size() - pos_)
            throw DnssecError("record data too short");
        byte_span out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    byte_span rest() { return take(data_.size() - pos_); }
    size_t pos() const { return pos_; }

  private:
    byte_span data_;
    size_t pos_ = 0;
};

// A name in uncompressed wire form, read from record data.
bytes read_name(Reader& reader) {
    bytes out;
    for (;;) {
        // The limit of 63 also shuts out compression pointers, whose first byte is 192 or more:
        // record data has to carry its names in full here.
        uint8_t length = reader.u8();
        if (length > 63)
            throw DnssecError("malformed name in record data");
        out.push_back(length);
        if (length == 0)
            return out;
        byte_span label = reader.take(length);
        out.insert(out.end(), label.begin(), label.end());
    }
}

// Lower-cases a wire name in place: length bytes are below 64, so only label bytes change.
bytes canonical(bytes wire) {
    for (uint8_t& b : wire)
        if (b >= 'A' && b <= 'Z')
            b = static_cast<uint8_t>(b - 'A' + 'a');
    return wire;
}

bytes name_wire(const std::string& name) { return canonical(wire_name(name)); }

// The labels of a wire name, the root's empty one left out.
std::vector<byte_span> labels_of(const bytes& wire) {
    std::vector<byte_span> labels;
    for (size_t i = 0; i < wire.size() && wire[i] != 0; i += wire[i] + 1)
        labels.push_back(byte_span(wire).subspan(i, wire[i] + 1));
    return labels;
}

// The RRSIG label count of an owner: a leading "*" label does not count.
size_t label_count(const std::vector<byte_span>& labels) {
    // Two bytes, the length 1 and '*', make a wildcard label: *.example.org counts 2, not 3.
    bool wildcard = !labels.empty() && labels[0].size() == 2 && labels[0][1] == '*';
    return labels.size() - (wildcard ? 1 : 0);
}

// One RRSIG record taken apart. signature is a view of the record data passed to read_rrsig, so
// that data must outlive this object; signer is a copy of its own.
struct Rrsig {
    uint16_t type_covered = 0;
    uint8_t algorithm = 0;
    uint8_t labels = 0;
    uint32_t original_ttl = 0;
    uint32_t expiration = 0;
    uint32_t inception = 0;
    uint16_t key_tag = 0;
    bytes signer;           // canonical wire form
    size_t signed_part = 0; // bytes of the data before the signature
    byte_span signature;
};

Rrsig read_rrsig(const bytes& rdata) {
    Reader r(rdata);
    Rrsig sig;
    // The fields up to key_tag take 2+1+1+4+4+4+2 = 18 bytes, the count signed_data copies
    // unchanged; a shorter record throws from the Reader.
    sig.type_covered = r.u16();
    sig.algorithm = r.u8();
    sig.labels = r.u8();
    sig.original_ttl = r.u32();
    sig.expiration = r.u32();
    sig.inception = r.u32();
    sig.key_tag = r.u16();
    sig.signer = canonical(read_name(r));
    sig.signed_part = r.pos();
    sig.signature = r.rest();
    return sig;
}

struct Dnskey {
    uint16_t flags = 0;
    uint8_t protocol = 0;
    uint8_t algorithm = 0;
    byte_span key;
};

Dnskey read_dnskey(const bytes& rdata) {
    Reader r(rdata);
    Dnskey key;
    key.flags = r.u16();
    key.protocol = r.u8();
    key.algorithm = r.u8();
    key.key = r.rest();
    return key;
}

// RFC 1982: a is before b in 32-bit serial arithmetic.
bool serial_before(uint32_t a, uint32_t b) { return a != b && static_cast<int32_t>(a - b) < 0; }

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

bytes digest(const EVP_MD* md, byte_span data) {
    bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1)
        throw DnssecError("digest failure");
    out.resize(size);
    return out;
}

// The key's exponent length is one byte, or 0 and then two bytes.
bool rsa_verify(uint8_t algorithm, byte_span key, byte_span signature, byte_span data) {
    // A first byte of 3 means a three-byte exponent next; 0 means the two bytes after it hold the
    // length, as exponents over 255 bytes need. What follows the exponent is the modulus.
    Reader r(key);
    size_t exponent_length = r.u8();
    if (exponent_length == 0)
        exponent_length = r.u16();
    byte_span exponent = r.take(exponent_length);
    byte_span modulus = r.rest();
    cpp_int n = bytes_to_int(modulus), e = bytes_to_int(exponent);
    if (n == 0 || e == 0)
        return false;
    // The expected value is the hash's fixed prefix followed by the digest of the data, so the
    // hash is set by the algorithm number and not taken from the signature.
    bytes info;
    switch (algorithm) {
    case ALGO_RSASHA1:
    case ALGO_RSASHA1_NSEC3:
        info = PREFIX_RSA_SHA1;
        append(info, digest(EVP_sha1(), data));
        break;
    case ALGO_RSASHA256:
        info = PREFIX_RSA_SHA256;
        append(info, digest(EVP_sha256(), data));
        break;
    default:
        info = PREFIX_RSA_SHA512;
        append(info, digest(EVP_sha512(), data));
        break;
    }
    return RSAKey(n, e).verify(signature, info);
}

// x‖y of the key and r‖s of the signature, each half the curve's size.
bool ecdsa_verify(uint8_t algorithm, byte_span key, byte_span signature, byte_span data) {
    const size_t half = algorithm == ALGO_ECDSAP256 ? 32 : 48;
    // Exact lengths, 64 bytes each for P-256 and 96 for P-384, make the split into two halves
    // below valid.
    if (key.size() != 2 * half || signature.size() != 2 * half)
        return false;
    bytes point{0x04};
    point.insert(point.end(), key.begin(), key.end());
    // OSSL_PARAM_construct_utf8_string takes a non-const char*, so the curve name is copied into a
    // writable buffer that outlives params.
    char group[16];
    std::snprintf(group, sizeof group, "%s", half == 32 ? "prime256v1" : "secp384r1");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(made);

    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr);
    // ECDSA_SIG_set0 takes r and s over only when it succeeds; on this path they are still ours.
    // BN_free accepts null.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // DNS carries r and s as raw halves, but EVP_DigestVerify wants the DER form.
    unsigned char* der = nullptr;
    int der_length = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_length <= 0)
        return false;
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
        der, [](unsigned char* p) { OPENSSL_free(p); });

    // EVP_DigestVerify hashes the data itself, so the signed bytes are passed and not their
    // digest.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    const EVP_MD* hash = half == 32 ? EVP_sha256() : EVP_sha384();
    return md && EVP_DigestVerifyInit(md.get(), nullptr, hash, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_length), data.data(),
                            data.size()) == 1;
}

// RFC 4034 §3.1.8.1: the RRSIG data before the signature, then each record of the set in
// canonical order and form.
bytes signed_data(const RRset& rrset, const bytes& rrsig_rdata, const Rrsig& sig) {
    // read_rrsig has run over the same data, so the 18 bytes exist. The signer is appended from
    // its lower-cased copy, because the signature covers the canonical name and not the spelling
    // in the reply.
    bytes data(rrsig_rdata.begin(), rrsig_rdata.begin() + 18);
    append(data, sig.signer);
    bytes owner = name_wire(rrset.owner);
    std::vector<byte_span> labels = labels_of(owner);
    // Fewer labels in the signature than in the owner mean the record came from a wildcard, and
    // the signature covers the wildcard's name. For a.b.example.org with sig.labels 2, the loop
    // runs from 4 - 2 = 2 and gives *.example.org. labels points into owner, so owner is replaced
    // after the loop.
    if (sig.labels < label_count(labels)) {
        bytes wildcard{1, '*'};
        for (size_t i = labels.size() - sig.labels; i < labels.size(); ++i)
            wildcard.insert(wildcard.end(), labels[i].begin(), labels[i].end());
        wildcard.push_back(0);
        owner = std::move(wildcard);
    }
    std::vector<bytes> rdatas = rrset.rdatas;
    // The signer hashed the records sorted by their bytes and without duplicates, whereas a server
    // may send them in any order.
    std::sort(rdatas.begin(), rdatas.end());
    rdatas.erase(std::unique(rdatas.begin(), rdatas.end()), rdatas.end());
    for (const bytes& rdata : rdatas) {
        if (rdata.size() > 0xffff)
            throw DnssecError("record data too long");
        append(data, owner);
        // Type, class, TTL and data length, high byte first. The TTL is the signature's original
        // one: caches count the TTL in a reply down, which would change the signed bytes.
        bytes fixed{static_cast<uint8_t>(rrset.type >> 8),
                    static_cast<uint8_t>(rrset.type),
                    static_cast<uint8_t>(rrset.rrclass >> 8),
                    static_cast<uint8_t>(rrset.rrclass),
                    static_cast<uint8_t>(sig.original_ttl >> 24),
                    static_cast<uint8_t>(sig.original_ttl >> 16),
                    static_cast<uint8_t>(sig.original_ttl >> 8),
                    static_cast<uint8_t>(sig.original_ttl),
                    static_cast<uint8_t>(rdata.size() >> 8),
                    static_cast<uint8_t>(rdata.size())};
        append(data, fixed);
        append(data, rdata);
    }
    return data;
}

// Checks one signature and throws on any failure; returning means the set is proved by a key in
// keys. The cheap field checks come before the public-key work. The keys must already be accepted
// or narrowed by the caller, as nothing here asks where they come from.
void validate_one(const RRset& rrset, const bytes& rrsig_rdata, const RRset& keys,
                  const bytes& zone, uint32_t now) {
    Rrsig sig = read_rrsig(rrsig_rdata);
    // The signer must be the zone whose keys are used, or a zone's keys could vouch for another
    // zone's records.
    if (sig.signer != zone || sig.type_covered != rrset.type ||
        sig.labels > label_count(labels_of(name_wire(rrset.owner))))
        throw DnssecError("verify failure");
    // Times are 32-bit serial numbers: an expiration of 0x00000010 and a now of 0xfffffff0 differ
    // by 0x20 across the wrap, so the signature has not expired.
    if (serial_before(sig.expiration, now))
        throw DnssecError("expired");
    if (serial_before(now, sig.inception))
        throw DnssecError("not yet valid");
    std::optional<Dnskey> key;
    for (const bytes& candidate : keys.rdatas) {
        Dnskey k = read_dnskey(candidate);
        // The tag is just a checksum; together with the algorithm it selects a key, and the
        // signature decides. Keys without the zone bit or with a protocol other than 3 may not
        // sign zone data.
        if (k.algorithm == sig.algorithm && key_tag(candidate) == sig.key_tag &&
            (k.flags & FLAG_ZONE) && k.protocol == 3) {
            key = k;
            break;
        }
    }
    if (!key)
        throw DnssecError("verify failure");
    bytes data = signed_data(rrset, rrsig_rdata, sig);
    bool good = false;
    switch (sig.algorithm) {
    case ALGO_RSASHA1:
    case ALGO_RSASHA1_NSEC3:
    case ALGO_RSASHA256:
    case ALGO_RSASHA512:
        good = rsa_verify(sig.algorithm, key->key, sig.signature, data);
        break;
    case ALGO_ECDSAP256:
    case ALGO_ECDSAP384:
        good = ecdsa_verify(sig.algorithm, key->key, sig.signature, data);
        break;
    default:
        throw DnssecError("unknown algorithm");
    }
    if (!good)
        throw DnssecError("verify failure");
}

} // namespace

// ---- Record data -------------------------------------------------------------------------------

std::vector<std::string> txt_strings(const bytes& rdata) {
    std::vector<std::string> out;
    Reader r(rdata);
    // The bytes 2 'a' 'b' 1 'c' give "ab" and "c". A length that runs past the data throws instead
    // of giving a cut string.
    while (r.pos() < rdata.size()) {
        byte_span text = r.take(r.u8());
        out.emplace_back(text.begin(), text.end());
    }
    return out;
}

// Joins without a separator, as one string holds at most 255 bytes and longer texts are split over
// several.
std::string txt_text(const bytes& rdata) {
    std::string out;
    for (const std::string& s : txt_strings(rdata))
        out += s;
    return out;
}

// ---- The validator's steps ---------------------------------------------------------------------

uint16_t key_tag(const bytes& dnskey_rdata) {
    return ldns_calc_keytag_raw(dnskey_rdata.data(), dnskey_rdata.size());
}

// The digest covers the lower-cased owner name and then the whole DNSKEY data, so the same key
// under another zone gives another digest. An unknown digest type yields nullopt, which ds_matches
// counts as no match.
std::optional<bytes> ds_digest(const std::string& owner, const bytes& dnskey_rdata,
                               uint8_t digest_type) {
    const EVP_MD* md = digest_type == 1   ? EVP_sha1()
                       : digest_type == 2 ? EVP_sha256()
                       : digest_type == 4 ? EVP_sha384()
                                          : nullptr;
    if (!md)
        return std::nullopt;
    bytes data = name_wire(owner);
    append(data, dnskey_rdata);
    return digest(md, data);
}

bool ds_matches(const std::string& owner, const bytes& ds_rdata, const bytes& dnskey_rdata) {
    try {
        Reader r(ds_rdata);
        uint16_t tag = r.u16();
        uint8_t algorithm = r.u8();
        uint8_t digest_type = r.u8();
        byte_span expected = r.rest();
        if (tag != key_tag(dnskey_rdata) || algorithm != read_dnskey(dnskey_rdata).algorithm)
            return false;
        std::optional<bytes> got = ds_digest(owner, dnskey_rdata, digest_type);
        // Both ranges have an end, so a digest of another length does not match; a truncated one
        // would otherwise pass on its first bytes.
        return got && std::equal(got->begin(), got->end(), expected.begin(), expected.end());
    } catch (const DnssecError&) {
        return false; // a short record vouches for nothing
    }
}

void validate(const RRset& rrset, const RRset& rrsigs, const RRset& keys, const std::string& zone,
              const Clock& clock) {
    const auto now = static_cast<uint32_t>(static_cast<uint64_t>(clock_now(clock)));
    const bytes zone_wire = name_wire(zone);
    std::optional<DnssecError> first_error;
    // One good signature is enough, so a set signed by an old and a new key passes if either
    // verifies. When all fail, the first failure is reported; with no signature at all it is
    // "verify failure".
    for (const bytes& rrsig : rrsigs.rdatas) {
        try {
            validate_one(rrset, rrsig, keys, zone_wire, now);
            return;
        } catch (const DnssecError& e) {
            if (!first_error)
                first_error = e;
        }
    }
    throw first_error.value_or(DnssecError("verify failure"));
}

// ---- Trust anchors -----------------------------------------------------------------------------

std::vector<TrustAnchor> parse_trust_anchors(std::string_view text) {
    std::vector<TrustAnchor> out;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        // Directives such as $TTL are dropped here because parse_records would try to read them as
        // records. Records of other owners or types are ignored, but a line that does not parse
        // throws.
        std::string_view body = strip(line);
        if (body.empty() || body.front() == ';' || body.front() == '$')
            continue;
        for (RRset& set : parse_records(body))
            if (same_name(set.owner, ".") && (set.type == TYPE_DS || set.type == TYPE_DNSKEY))
                for (bytes& rdata : set.rdatas)
                    out.push_back(TrustAnchor{set.type, std::move(rdata)});
    }
    return out;
}

std::vector<TrustAnchor> builtin_trust_anchors() {
    return parse_trust_anchors(
        ". IN DS 20326 8 2 E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D\n"
        ". IN DS 19036 8 2 49AAC11D7B6F6446702E54A1607371607A1A41855200FD2CE1CDDE32F24E8FB5\n"
        ". IN DS 38696 8 2 683D2D0ACB8C9B712A1948B27F741219298D0A450D612C483AF444A4C0FB2B16\n");
}

namespace {

std::vector<TrustAnchor> read_anchor_file(const std::string& path) {
    std::optional<std::string> text;
    // Turns both outcomes, an exception and an absent text, into DnssecError, so trust_anchors has
    // one type to catch.
    try {
        text = read_whole_file(path);
    } catch (const Error&) {
        throw DnssecError("cannot read the file");
    }
    if (!text)
        throw DnssecError("cannot open the file");
    return parse_trust_anchors(*text);
}

} // namespace

std::vector<TrustAnchor> trust_anchors(const DnssecOptions& options) {
    if (!options.trust_anchors.empty()) {
        // The user chose these anchors: failing them, there are none, never others.
        try {
            std::vector<TrustAnchor> anchors = read_anchor_file(options.trust_anchors);
            if (anchors.empty())
                dnssec_log().print_error("no trust anchor in", options.trust_anchors);
            return anchors;
        } catch (const DnssecError& e) {
            dnssec_log().print_error("cannot read the trust anchors in", options.trust_anchors,
                                     e.what());
            return {};
        }
    }
    // Without a configured file the first system file that yields an anchor wins; a missing,
    // unreadable or empty one leads to the next, and the built-in set comes last.
    for (const char* path : {"/usr/share/dns/root.key", "/usr/share/dns/root.ds"}) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec))
            continue;
        try {
            std::vector<TrustAnchor> anchors = read_anchor_file(path);
            if (!anchors.empty())
                return anchors;
        } catch (const DnssecError& e) {
            dnssec_log().print_error("cannot read the trust anchors in", path, e.what());
        }
    }
    return builtin_trust_anchors();
}

// ---- The chain walk ----------------------------------------------------------------------------

namespace {

struct SignedSet {
    RRset rrset;
    RRset rrsigs;
};

// Walks one name from the root to its zone. It keeps a reference to the options, which must
// outlive it.
class Walk {
  public:
    explicit Walk(const DnssecOptions& options)
        : options_(options), server_(parse_server(options.resolver)) {}

    // The record set of exactly that name and type, with its RRSIG set.
    SignedSet fetch(const std::string& name, uint16_t type) const {
        DnsReply reply = ask(server_, {name, type, true}, Transport::tcp, options_.fetch_timeout);
        if (reply.rcode != LDNS_RCODE_NOERROR)
            throw DnssecError("No answer");
        if (reply.answer.empty())
            throw DnssecError("No DNS record found");
        if (reply.answer.size() == 1)
            throw DnssecError("No DNSSEC record found");
        // Exactly two sets are accepted, the records and their signatures; a reply that follows a
        // CNAME to its target, for example, holds more and is refused.
        if (reply.answer.size() > 2)
            throw DnssecError("record set does not answer the query");
        SignedSet out;
        if (reply.answer[0].type == TYPE_RRSIG)
            out = {reply.answer[1], reply.answer[0]};
        else if (reply.answer[1].type == TYPE_RRSIG)
            out = {reply.answer[0], reply.answer[1]};
        else
            throw DnssecError("No signature set in record");
        // Only the set that was asked for counts: a validly signed set of another name or type
        // would otherwise stand in for it.
        bool answers = out.rrset.type == type && same_name(out.rrset.owner, name) &&
                       same_name(out.rrsigs.owner, name);
        // The first two bytes of an RRSIG are the type it covers; one signature for another type
        // spoils the whole set.
        for (const bytes& rdata : out.rrsigs.rdatas)
            answers = answers && rdata.size() >= 2 && (rdata[0] << 8 | rdata[1]) == type;
        if (!answers)
            throw DnssecError("record set does not answer the query");
        return out;
    }

    // Whether the suffix is a zone of its own: its NS question is not answered with an SOA.
    bool is_zone(const std::string& suffix) const {
        // With a proxy configured, TCP goes through it by way of the dialer; a UDP packet would go
        // around it.
        Transport transport = get_process_proxy() ? Transport::tcp : Transport::udp;
        DnsReply reply = ask(server_, {suffix, TYPE_NS, false}, transport, options_.ns_timeout);
        if (reply.rcode != LDNS_RCODE_NOERROR)
            throw DnssecError("query error");
        // At a name inside a zone there are no NS records and the server puts the zone's SOA in
        // the authority section; at a zone cut the first set is an NS set, whether as answer or as
        // referral. Both sections empty is an error, not a no.
        const std::vector<RRset>& section =
            reply.authority.empty() ? reply.answer : reply.authority;
        if (section.empty())
            throw DnssecError("query error");
        return section.front().type != TYPE_SOA;
    }

    RRset root_keys() const {
        SignedSet keys = fetch(".", TYPE_DNSKEY);
        for (const TrustAnchor& anchor : trust_anchors(options_)) {
            for (const bytes& key : keys.rrset.rdatas) {
                bool vouched = anchor.type == TYPE_DS ? read_dnskey(key).flags == FLAGS_KSK &&
                                                            ds_matches(".", anchor.rdata, key)
                                                      : anchor.rdata == key;
                if (!vouched)
                    continue;
                try {
                    // Validated with the vouched key alone: with the full set, a signature by some
                    // other key in it would be accepted. On success the full set is returned,
                    // since the root's other keys are now proved by this one.
                    validate(keys.rrset, keys.rrsigs, only(keys.rrset, key), ".", options_.clock);
                    return keys.rrset;
                } catch (const DnssecError& e) {
                    dnssec_log().print_error("trust anchor", key_tag(key),
                                             "does not sign the root keys:", e.what());
                }
            }
        }
        throw DnssecError("None of the trust anchors found in DNS");
    }

    // The zone's key set, accepted only when a key its parent vouches for signed it.
    RRset zone_keys(const std::string& zone, const RRset& parent_keys,
                    const std::string& parent) const {
        SignedSet keys = fetch(zone, TYPE_DNSKEY);
        SignedSet ds = fetch(zone, TYPE_DS);
        // The DS set must be proved by the parent first, because the keys are picked by it below.
        validate(ds.rrset, ds.rrsigs, parent_keys, parent, options_.clock);
        RRset vouched = keys.rrset;
        vouched.rdatas.clear();
        for (const bytes& key : keys.rrset.rdatas)
            for (const bytes& record : ds.rrset.rdatas)
                if (ds_matches(zone, record, key)) {
                    vouched.rdatas.push_back(key);
                    break;
                }
        // This compares tags and algorithms without any cryptography and gives a clearer error;
        // the proof is the validate() after it, restricted to the keys the DS set names.
        if (!signed_by_one_of(keys.rrsigs, vouched))
            throw DnssecError("DS does not match DNSKEY");
        validate(keys.rrset, keys.rrsigs, vouched, zone, options_.clock);
        return keys.rrset;
    }

    RRset run(const std::string& name, uint16_t type) const {
        RRset keys = root_keys();
        std::string zone = ".";
        std::vector<std::string> labels = split_labels(name);
        // From the right: for pay.example.org the suffixes are org., example.org. and
        // pay.example.org. in turn. A suffix that is no zone keeps the keys of the zone above, so
        // keys and zone change together and belong to the deepest zone found.
        for (size_t i = labels.size(); i-- > 0;) {
            std::string suffix;
            for (size_t j = i; j < labels.size(); ++j)
                suffix += labels[j] + ".";
            if (!is_zone(suffix))
                continue;
            keys = zone_keys(suffix, keys, zone);
            zone = suffix;
        }
        SignedSet answer = fetch(name, type);
        validate(answer.rrset, answer.rrsigs, keys, zone, options_.clock);
        return answer.rrset;
    }

  private:
    static RRset only(const RRset& keys, const bytes& key) {
        RRset out = keys;
        out.rdatas = {key};
        return out;
    }

    // Some RRSIG names a key of the set by tag and algorithm.
    static bool signed_by_one_of(const RRset& rrsigs, const RRset& keys) {
        for (const bytes& rdata : rrsigs.rdatas) {
            Rrsig sig = read_rrsig(rdata);
            for (const bytes& key : keys.rdatas)
                if (key_tag(key) == sig.key_tag && read_dnskey(key).algorithm == sig.algorithm)
                    return true;
        }
        return false;
    }

    static std::vector<std::string> split_labels(const std::string& name) {
        std::vector<std::string> labels;
        std::string_view rest = name;
        if (!rest.empty() && rest.back() == '.')
            rest.remove_suffix(1);
        // A name of just "." gives no labels, and run() then uses the root keys alone; an empty
        // label, as in a..b, throws.
        while (!rest.empty()) {
            size_t dot = rest.find('.');
            labels.emplace_back(rest.substr(0, dot));
            if (labels.back().empty())
                throw DnssecError("invalid domain name: " + name);
            rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
        }
        return labels;
    }

    const DnssecOptions& options_;
    ServerAddress server_;
};

// Without a proxy the system's resolver answers; with one, no local question may leave the
// program, so the configured resolver is asked over TCP through the proxy.
RRset unvalidated(const DnssecOptions& options, const std::string& name, uint16_t type) {
    if (!get_process_proxy()) {
        std::shared_ptr<SystemResolver> resolver =
            options.system_resolver ? options.system_resolver : make_system_resolver();
        return resolver->query(name, type);
    }
    DnsReply reply = ask(parse_server(options.resolver), {name, type, false}, Transport::tcp,
                         options.fetch_timeout);
    if (reply.rcode != LDNS_RCODE_NOERROR)
        throw DnssecError("No answer");
    for (RRset& set : reply.answer)
        if (set.type == type && same_name(set.owner, name))
            return std::move(set);
    throw DnssecError("No DNS record found");
}

} // namespace

DnssecOptions options_from_config(const SimpleConfig& config) {
    DnssecOptions options;
    if (std::optional<std::string> resolver = json_string(config.get("dnssec_resolver"));
        resolver && !resolver->empty())
        options.resolver = *resolver;
    // An empty text is taken over here, unlike for the resolver: trust_anchors() reads it as not
    // configured.
    if (std::optional<std::string> anchors = json_string(config.get("dnssec_trust_anchors")))
        options.trust_anchors = *anchors;
    return options;
}

RRset get_and_validate(const DnssecOptions& options, const std::string& name, uint16_t type) {
    return Walk(options).run(name, type);
}

// Any failure of the walk, a bad signature as much as a time-out, is logged and leads to the
// unvalidated look-up, so callers must look at the flag. Errors of that second look-up reach the
// caller.
std::pair<RRset, bool> query(const DnssecOptions& options, const std::string& name, uint16_t type) {
    try {
        return {get_and_validate(options, name, type), true};
    } catch (const std::exception& e) {
        print_error("DNSSEC error:", e.what());
    }
    return {unvalidated(options, name, type), false};
}

std::pair<RRset, bool> query(const std::string& name, uint16_t type) {
    std::shared_ptr<SimpleConfig> config = get_config();
    return query(config ? options_from_config(*config) : DnssecOptions{}, name, type);
}

} // namespace zelvar::dnssec
