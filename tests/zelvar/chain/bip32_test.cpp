// Extended keys: published derivation vectors on both curve backends, import checks,
// chain headers and derivation path texts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "tests/fixtures/test_support.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/secp256k1.h"

namespace zelvar {
namespace {

using boost::multiprecision::cpp_int;

// V1_SEED, V1_M_XPRV and V1_M_XPUB have to stay a matching set. FollowTheChain derives a
// test-network root from the seed and expects the secret and chain code of V1_M_XPRV, and
// PublicDerivationMatchesPrivate compares children of the two root keys.
const std::string V1_SEED = "000102030405060708090a0b0c0d0e0f";
const std::string V1_M_XPRV =
    "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPG"
    "JxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";
const std::string V1_M_XPUB =
    "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJo"
    "Cu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8";
// The public key at m/0'. PrivateDerivation hashes it to get the fingerprint that the child m/0'/1
// has to carry.
const std::string V1_M0H_XPUB =
    "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZe"
    "NK1VTsfTFUHCdrfp1bgwQ9xv5ski8PX9rL2dZXvgGDnw";

using zelvar::test::fast_backend;

// Writes v big-endian, lowest byte last: 258 gives out[31] = 2 and out[30] = 1. The condition
// tests i before decrementing it, so the unsigned index runs from 31 down to 0 without wrapping. v
// is taken by value because the loop shifts it away; bits above 256 would be dropped, which N + 2
// does not reach.
Scalar32 scalar_of(cpp_int v) {
    Scalar32 out{};
    for (size_t i = 32; i-- > 0;) {
        out[i] = uint8_t(v & 0xff);
        v >>= 8;
    }
    return out;
}

// The group order as an integer, so a test can step past it with N + 1 and turn the result back
// into bytes with scalar_of.
const cpp_int N = bytes_to_int(SECP256K1_ORDER);

// Runs each test with the named backend installed as the active one.
class Bip32Backends : public zelvar::test::BackendTest {};

// The vectors write the root as "m"; our path texts always begin "m/".
std::string path_text(const std::string& vector_path) {
    // The bare "m" is refused by bip32_derivation, as the Derivation table below shows, so the
    // root row would throw without this rewrite.
    return vector_path == "m" ? "m/" : vector_path;
}

// The path up to and including its last hardened element ("m/" when there is none).
std::string last_hardened_ancestor(const std::string& path) {
    // Public derivation cannot take a hardened step, so this is the nearest point above the path
    // from which it can start. "m/0'/1/2'/5" gives "m/0'/1/2'", the + 1 keeping the mark itself,
    // and "m/0/1" gives "m/".
    const auto mark = path.rfind('\'');
    return mark == std::string::npos ? "m/" : path.substr(0, mark + 1);
}

// Derives each published key from the root and checks it by independent routes: serialized private
// derivation, conversion from xprv to xpub, derivation on raw keys, and public derivation from the
// last hardened ancestor.
TEST_P(Bip32Backends, PublishedVectors) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(vectors, "bip32.json");
    for (const auto& v : vectors.at("valid")) {
        SCOPED_TRACE(v.at("name").get<std::string>());
        const auto& chains = v.at("chains");
        const auto [root_xprv, root_xpub] =
            bip32_root(bfh(v.at("seed").get<std::string>()), "standard", MainNet);
        EXPECT_EQ(root_xprv, chains.at(0).at("xprv"));
        EXPECT_EQ(root_xpub, chains.at(0).at("xpub"));
        const DecodedXKey root = deserialize_xprv(root_xprv, MainNet);

        // Filled before the checking loop because that loop looks up ancestors by path. The keys
        // go through path_text so that the root is filed as "m/", the text last_hardened_ancestor
        // returns for it.
        std::map<std::string, std::string> xpub_at;
        for (const auto& c : chains)
            xpub_at[path_text(c.at("path"))] = c.at("xpub");

        for (const auto& c : chains) {
            const std::string path = path_text(c.at("path"));
            SCOPED_TRACE(path);
            const auto indices = c.at("indices").get<std::vector<uint32_t>>();
            EXPECT_EQ(bip32_derivation(path), indices);

            const auto [xprv, xpub] = bip32_private_derivation(root_xprv, "m/", path, MainNet);
            EXPECT_EQ(xprv, c.at("xprv"));
            EXPECT_EQ(xpub, c.at("xpub"));
            EXPECT_EQ(xpub_from_xprv(xprv, MainNet), xpub);

            const DecodedXKey d = deserialize_xprv(xprv, MainNet);
            // The root has depth 0 and each index adds one, so the depth equals the number of
            // indices.
            EXPECT_EQ(d.depth, indices.size());
            // The same walk on the bare secret and chain code, without the serialized form in
            // between, must end at the same secret.
            EXPECT_EQ(bip32_private_key(indices, root.key, root.chain_code), d.key);

            const std::string ancestor = last_hardened_ancestor(path);
            // Fatal on purpose: operator[] on the next step would insert an empty string for a
            // missing ancestor, and the failure would then look like a derivation error.
            ASSERT_TRUE(xpub_at.count(ancestor)) << ancestor;
            // When the path itself ends in a hardened element, the ancestor is the path, so this
            // takes no step and must return the same xpub.
            EXPECT_EQ(bip32_public_derivation(xpub_at[ancestor], ancestor, path, MainNet), xpub);
        }
    }
}

// Which outcome an import of a key gives; the zero-depth rows are not checked by design.
struct ImportOutcome {
    const char* error_class; // nullptr: accepted
    // May be null while error_class is set; the class is then checked and the message is not.
    const char* text;
};

// Looks up the outcome by the exact reason text of the vector file. at() throws for a reason that
// is not in the table, so a new kind of row fails the test until its outcome is written down here.
ImportOutcome expected_outcome(const std::string& reason) {
    static const std::map<std::string, ImportOutcome> table = {
        {"pubkey version / prvkey mismatch", {"InvalidXKey", "Cannot derive from key"}},
        {"prvkey version / pubkey mismatch",
         {"InvalidXKey", "Invalid xprv: key data does not begin with 0x00"}},
        {"invalid pubkey prefix 04", {"InvalidXKey", "Cannot derive from key"}},
        {"invalid prvkey prefix 04",
         {"InvalidXKey", "Invalid xprv: key data does not begin with 0x00"}},
        {"invalid pubkey prefix 01", {"InvalidXKey", "Cannot derive from key"}},
        {"invalid prvkey prefix 01",
         {"InvalidXKey", "Invalid xprv: key data does not begin with 0x00"}},
        {"zero depth with non-zero parent fingerprint", {nullptr, nullptr}},
        {"zero depth with non-zero index", {nullptr, nullptr}},
        {"unknown extended key version", {"InvalidXKeyFormat", nullptr}},
        {"private key 0 not in 1..n-1", {"InvalidXKey", "Cannot derive from key"}},
        {"private key n not in 1..n-1", {"InvalidXKey", "Cannot derive from key"}},
        {"invalid pubkey 020000000000000000000000000000000000000000000000000000000000000007",
         {"InvalidXKey", "Cannot derive from key"}},
        {"invalid checksum",
         {"InvalidXKeyNotBase58", "The supplied xkey is not encoded using base58"}},
    };
    return table.at(reason);
}

// Tells the subclasses apart by exact dynamic type, which a handler for the base class would hide.
// Whatever matches none of the three tests is reported as the base class.
std::string class_name(const InvalidXKey& e) {
    if (typeid(e) == typeid(InvalidXKeyFormat))
        return "InvalidXKeyFormat";
    if (typeid(e) == typeid(InvalidXKeyLength))
        return "InvalidXKeyLength";
    if (typeid(e) == typeid(InvalidXKeyNotBase58))
        return "InvalidXKeyNotBase58";
    return "InvalidXKey";
}

TEST_P(Bip32Backends, PublishedInvalidKeys) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(vectors, "bip32.json");
    for (const auto& row : vectors.at("invalid")) {
        const std::string key = row.at("key");
        const std::string reason = row.at("reason");
        SCOPED_TRACE(reason + ": " + key);
        const ImportOutcome want = expected_outcome(reason);
        // Keys of an unknown version are neither kind; the others are tried as what they claim.
        std::vector<bool> kinds;
        if (key.starts_with("xprv"))
            kinds = {true};
        else if (key.starts_with("xpub"))
            kinds = {false};
        else
            kinds = {true, false};
        for (bool prv : kinds) {
            if (!want.error_class) {
                EXPECT_NO_THROW(deserialize_xkey(key, prv, MainNet));
                // Skips the predicate check at the end of the loop, which expects false and holds
                // for refused keys alone.
                continue;
            }
            try {
                deserialize_xkey(key, prv, MainNet);
                // ADD_FAILURE records the failure and lets the loop go on, so one accepted key
                // does not hide the results of the later rows.
                ADD_FAILURE() << "accepted";
            } catch (const InvalidXKey& e) {
                EXPECT_EQ(class_name(e), want.error_class);
                if (want.text) {
                    EXPECT_STREQ(e.what(), want.text);
                }
            }
            // The predicates must answer false for a key the import refuses, and must not let its
            // exception through.
            EXPECT_FALSE(prv ? is_xprv(key, MainNet) : is_xpub(key, MainNet));
        }
    }
}

TEST_P(Bip32Backends, SecretsOutsideTheGroupOrderAreRefused) {
    const DecodedXKey root = deserialize_xprv(V1_M_XPRV, MainNet);
    // Valid secrets are 1 to N - 1, so 0 and N are the nearest values outside. N + 1 and N + 2
    // would become the valid secrets 1 and 2 if they were reduced.
    for (const cpp_int& bad : std::vector<cpp_int>{0, N, N + 1, N + 2}) {
        const Scalar32 k = scalar_of(bad);
        SCOPED_TRACE(bh2u(k));
        // The serializer has to let the bad secret through, since the refusal under test is that
        // of the import. Checksum, length and header are therefore valid, and the secret is the
        // one thing left to object to.
        const std::string xprv = serialize_xprv("standard", root.chain_code, k, 0, {}, {}, MainNet);
        try {
            deserialize_xprv(xprv, MainNet);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidXKey& e) {
            EXPECT_EQ(class_name(e), "InvalidXKey");
            EXPECT_STREQ(e.what(), "Cannot derive from key");
        }
        // Never reduced mod n into a valid secret (n+1 would become 1), on either path.
        EXPECT_THROW(CKD_priv(k, root.chain_code, 0), ValueError);
        // Both kinds of index are tried because BIP32 hashes the parent's public key for a plain
        // child but the secret bytes themselves for a hardened one. A range check that relied on
        // computing the public key could miss the second.
        EXPECT_THROW(CKD_priv(k, root.chain_code, BIP32_PRIME), ValueError);
        const std::vector<uint32_t> path = {BIP32_PRIME};
        EXPECT_THROW(bip32_private_key(path, k, root.chain_code), ValueError);
    }
}

TEST_P(Bip32Backends, PublicDerivationMatchesPrivate) {
    const DecodedXKey xprv = deserialize_xprv(V1_M_XPRV, MainNet);
    const DecodedXKey xpub = deserialize_xpub(V1_M_XPUB, MainNet);
    // The first two indices and the largest plain one; 0x7fffffff + 1 is BIP32_PRIME, where the
    // hardened range begins.
    for (uint32_t n : {0u, 1u, 0x7fffffffu}) {
        const auto [k, c1] = CKD_priv(xprv.key, xprv.chain_code, n);
        const auto [cK, c2] = CKD_pub(xpub.key, xpub.chain_code, n);
        // The second element of the pair is the compressed public key, the form CKD_pub takes and
        // returns.
        EXPECT_EQ(get_pubkeys_from_secret(k).second, cK);
        EXPECT_EQ(c1, c2);
    }
    // A hardened child needs the parent's secret, so public derivation has to refuse both ends of
    // that range, 0x80000000 and 0xffffffff.
    EXPECT_THROW(CKD_pub(xpub.key, xpub.chain_code, BIP32_PRIME), ValueError);
    EXPECT_THROW(CKD_pub(xpub.key, xpub.chain_code, 0xffffffffu), ValueError);
    // Builds the 65-byte form, prefix 04 followed by x and y, of the same valid point. The refusal
    // is therefore about the encoding and not about the point.
    bytes uncompressed = bytes{0x04};
    const auto [xy, compressed] = get_pubkeys_from_secret(xprv.key);
    uncompressed.insert(uncompressed.end(), xy.begin(), xy.end());
    EXPECT_THROW(CKD_pub(uncompressed, xpub.chain_code, 0), ValueError);
}

// Runs every Bip32Backends test once for each backend name; the lambda puts that name into the
// test's name, so a failure shows which backend it came from.
INSTANTIATE_TEST_SUITE_P(Backends, Bip32Backends, zelvar::test::backend_names(),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------------------------

bytes payload_of(const std::string& xkey) { return *DecodeBase58Check(xkey); }

TEST(Bip32Headers, FollowTheChain) {
    EXPECT_EQ(bh2u(xprv_header("standard", MainNet)), "0488ade4");
    EXPECT_EQ(bh2u(xpub_header("standard", MainNet)), "0488b21e");
    EXPECT_EQ(bh2u(xpub_header("standard", TestNet)), "043587cf");
    // A script type without a header on this chain raises an error and does not fall back to the
    // standard header.
    EXPECT_THROW(xpub_header("p2wpkh", MainNet), ValueError);

    const auto [tprv, tpub] = bip32_root(bfh(V1_SEED), "standard", TestNet);
    EXPECT_TRUE(tprv.starts_with("tprv"));
    EXPECT_TRUE(tpub.starts_with("tpub"));
    EXPECT_EQ(xpub_type(tpub, TestNet), "standard");
    EXPECT_EQ(xpub_from_xprv(tprv, TestNet), tpub);
    // The same key material as on the main network; only the header differs.
    const DecodedXKey main = deserialize_xprv(V1_M_XPRV, MainNet);
    const DecodedXKey test = deserialize_xprv(tprv, TestNet);
    EXPECT_EQ(main.key, test.key);
    EXPECT_EQ(main.chain_code, test.chain_code);
}

TEST(Bip32Headers, KeyOfAnotherChainOrKind) {
    try {
        deserialize_xpub(V1_M_XPUB, TestNet);
        FAIL() << "accepted";
    } catch (const InvalidXKeyFormat& e) {
        // The message quotes the four header bytes found in the key, here the main network's xpub
        // header, and not the header that was expected.
        EXPECT_STREQ(e.what(), "Invalid xpub format: 0x0488b21e");
    }
    EXPECT_THROW(deserialize_xprv(V1_M_XPUB, MainNet), InvalidXKeyFormat);
    EXPECT_THROW(deserialize_xpub(V1_M_XPRV, MainNet), InvalidXKeyFormat);
    EXPECT_FALSE(is_xpub(V1_M_XPUB, TestNet));
    EXPECT_TRUE(is_xpub(V1_M_XPUB, MainNet));
    EXPECT_FALSE(is_xprv(V1_M_XPUB, MainNet));
    EXPECT_TRUE(is_xprv(V1_M_XPRV, MainNet));
    EXPECT_FALSE(is_xpub(V1_M_XPRV, MainNet));
}

TEST(Bip32Headers, LengthAndEncoding) {
    bytes p = payload_of(V1_M_XPUB);
    // The payload is cut or extended and then encoded again, so its checksum is valid and the
    // length rule is what refuses it. A serialized BIP32 key has 78 bytes, which makes these 77
    // and 79.
    const bytes short_payload(p.begin(), p.end() - 1);
    bytes long_payload = p;
    long_payload.push_back(0);
    for (const bytes& wrong : {short_payload, long_payload}) {
        try {
            deserialize_xpub(EncodeBase58Check(wrong), MainNet);
            FAIL() << "accepted " << wrong.size() << " bytes";
        } catch (const InvalidXKeyLength& e) {
            EXPECT_STREQ(e.what(), "Invalid length");
        }
    }
    EXPECT_THROW(deserialize_xpub("xpub0OIl", MainNet), InvalidXKeyNotBase58);
    EXPECT_THROW(deserialize_xpub("", MainNet), InvalidXKeyNotBase58);
    EXPECT_FALSE(is_xpub("not a key", MainNet));
}

// A bare public key brings no derivation data, so depth, chain code, fingerprint and child number
// must all come out as zero.
TEST(Bip32Headers, XpubFromPubkey) {
    const DecodedXKey m = deserialize_xpub(V1_M_XPUB, MainNet);
    const std::string xpub = xpub_from_pubkey("standard", m.key, MainNet);
    const DecodedXKey d = deserialize_xpub(xpub, MainNet);
    EXPECT_EQ(d.key, m.key);
    EXPECT_EQ(d.depth, 0);
    EXPECT_EQ(d.chain_code, ChainCode{});
    EXPECT_EQ(d.fingerprint, XKeyBytes4{});
    EXPECT_EQ(d.child_number, XKeyBytes4{});

    const EcPoint point = *ecc().parse_point(m.key);
    const bytes uncompressed(point.begin(), point.end());
    EXPECT_THROW(xpub_from_pubkey("standard", uncompressed, MainNet), ValueError);
    // It has the right length and a valid prefix, but no curve point has x = 7, so refusing it
    // takes a real curve check.
    bytes off_curve = bfh("020000000000000000000000000000000000000000000000000000000000000007");
    EXPECT_THROW(xpub_from_pubkey("standard", off_curve, MainNet), ValueError);
}

// ---------------------------------------------------------------------------------------------

struct PathCase {
    const char* text;
    std::optional<std::vector<uint32_t>> indices; // absent: refused
};

TEST(Bip32Paths, Derivation) {
    const uint32_t H = BIP32_PRIME;
    // The hardened mark adds 2^31 to the number: 2147483647' becomes 0xffffffff, and 2147483648
    // without a mark is the same index as 0'. With a mark 2147483648 would reach 2^32 and is
    // refused. 18446744073709551617 is 2^64 + 1, which would pass as 1 if a 64-bit parser wrapped.
    const std::vector<PathCase> cases = {
        {"m/44'/145'/0'", std::vector<uint32_t>{44 + H, 145 + H, 0 + H}},
        {"m/", std::vector<uint32_t>{}},
        {"m//0", std::vector<uint32_t>{0}},
        {"m/0/", std::vector<uint32_t>{0}},
        {"m/0'/1", std::vector<uint32_t>{H, 1}},
        {"m/007", std::vector<uint32_t>{7}},
        {"m/2147483647'", std::vector<uint32_t>{0xffffffffu}},
        {"m/2147483648", std::vector<uint32_t>{H}},
        {"m/4294967295", std::vector<uint32_t>{0xffffffffu}},
        {"m/2147483648'", std::nullopt},
        {"m/4294967296", std::nullopt},
        {"m/18446744073709551617", std::nullopt},
        {"44'/0", std::nullopt},
        {"m", std::nullopt},
        {"", std::nullopt},
        {"M/0", std::nullopt},
        {"m/-1", std::nullopt},
        {"m/+1", std::nullopt},
        {"m/1h", std::nullopt},
        {"m/1H", std::nullopt},
        {"m/ 1", std::nullopt},
        {"m/1 ", std::nullopt},
        {"m/1''", std::nullopt},
        {"m/'", std::nullopt},
        {"m/0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_bip32_derivation(c.text), c.indices.has_value());
        if (c.indices) {
            EXPECT_EQ(bip32_derivation(c.text), *c.indices);
        } else {
            EXPECT_THROW(bip32_derivation(c.text), ValueError);
        }
    }
}

TEST(Bip32Paths, PrivateDerivation) {
    // Equal start and target paths mean no steps, so the given key and its public form come back
    // unchanged.
    const auto [same_xprv, same_xpub] = bip32_private_derivation(V1_M_XPRV, "m/", "m/", MainNet);
    EXPECT_EQ(same_xprv, V1_M_XPRV);
    EXPECT_EQ(same_xpub, V1_M_XPUB);

    const auto [xprv, xpub] = bip32_private_derivation(V1_M_XPRV, "m/", "m/0'/1", MainNet);
    const DecodedXKey d = deserialize_xprv(xprv, MainNet);
    EXPECT_EQ(d.depth, 2);
    EXPECT_EQ(d.child_number, (XKeyBytes4{0, 0, 0, 1}));
    // The fingerprint is that of m/0', the parent of the last step.
    const bytes parent = deserialize_xpub(V1_M0H_XPUB, MainNet).key;
    // The fingerprint is the first four bytes of the hash160 of the parent's compressed public
    // key.
    const bytes h = hash_160(parent);
    EXPECT_EQ(d.fingerprint, (XKeyBytes4{h[0], h[1], h[2], h[3]}));
    // Empty elements change nothing.
    EXPECT_EQ(bip32_private_derivation(V1_M_XPRV, "m/", "m/0'//1/", MainNet).first, xprv);
    // From an intermediate branch, given the key at that branch.
    const auto m0h = bip32_private_derivation(V1_M_XPRV, "m/", "m/0'", MainNet).first;
    // Comparing whole texts also proves that depth, fingerprint and child number are the same when
    // derivation resumes halfway.
    EXPECT_EQ(bip32_private_derivation(m0h, "m/0'", "m/0'/1", MainNet).first, xprv);

    // The target has to lie below the starting path, and m/0'/1 is not below m/1'.
    EXPECT_THROW(bip32_private_derivation(V1_M_XPRV, "m/1'", "m/0'/1", MainNet), ValueError);
    EXPECT_THROW(bip32_private_derivation(V1_M_XPRV, "m/", "m/1h", MainNet), ValueError);
    EXPECT_THROW(bip32_private_derivation(V1_M_XPRV, "m/", "m/2147483648'", MainNet), ValueError);
}

TEST(Bip32Paths, PublicDerivation) {
    EXPECT_EQ(bip32_public_derivation(V1_M_XPUB, "m/", "m/", MainNet), V1_M_XPUB);
    EXPECT_EQ(bip32_public_derivation(V1_M_XPUB, "", "", MainNet), V1_M_XPUB);
    EXPECT_THROW(bip32_public_derivation(V1_M_XPUB, "", "/0'", MainNet), ValueError);
    // The number 2147483648 is the hardened index 0' written without a mark, so it is refused just
    // as "/0'" is.
    EXPECT_THROW(bip32_public_derivation(V1_M_XPUB, "", "/2147483648", MainNet), ValueError);
    EXPECT_THROW(bip32_public_derivation(V1_M_XPUB, "", "/1h", MainNet), ValueError);
    EXPECT_THROW(bip32_public_derivation(V1_M_XPUB, "/1", "/0", MainNet), ValueError);

    // The key stores' form: an empty branch and "/0" or "/1".
    const DecodedXKey m = deserialize_xpub(V1_M_XPUB, MainNet);
    for (uint32_t n : {0u, 1u}) {
        const DecodedXKey d = deserialize_xpub(
            bip32_public_derivation(V1_M_XPUB, "", "/" + std::to_string(n), MainNet), MainNet);
        const auto [cK, c] = CKD_pub(m.key, m.chain_code, n);
        EXPECT_EQ(d.key, cK);
        EXPECT_EQ(bytes(d.chain_code.begin(), d.chain_code.end()), c);
        EXPECT_EQ(d.depth, 1);
        EXPECT_EQ(d.child_number, (XKeyBytes4{0, 0, 0, uint8_t(n)}));
    }
    // Matches the private path below the same key.
    EXPECT_EQ(bip32_public_derivation(V1_M_XPUB, "m/", "m/3/4", MainNet),
              bip32_private_derivation(V1_M_XPRV, "m/", "m/3/4", MainNet).second);
}

// The depth is stored in a single byte, so a child of a key at depth 255 would wrap to 0 and look
// like a root. Derivation has to refuse that step.
TEST(Bip32Paths, DepthCannotWrap) {
    const DecodedXKey m = deserialize_xpub(V1_M_XPUB, MainNet);
    const std::string deep = serialize_xpub("standard", m.chain_code, m.key, 255, {}, {}, MainNet);
    EXPECT_THROW(bip32_public_derivation(deep, "", "/0", MainNet), ValueError);
    const std::string almost =
        serialize_xpub("standard", m.chain_code, m.key, 254, {}, {}, MainNet);
    // The step from 254 to 255 is the last one that fits, and it must still work.
    EXPECT_EQ(deserialize_xpub(bip32_public_derivation(almost, "", "/0", MainNet), MainNet).depth,
              255);
}

} // namespace
} // namespace zelvar
