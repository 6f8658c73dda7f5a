// Signer names: the number encodings of the "ff" and "fe" forms, resolution of every form to a
// public key and address, and the old-style derivation checked against its own algebra.

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"

#include <random>
#include <string>
#include <vector>

#include "zelvar/chain/address.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/chain/xpubkey.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/secp256k1.h"

namespace zelvar {
namespace {

using boost::multiprecision::cpp_int;

// Test vector 1 of BIP 32: m/0' and m/0'/1.
const std::string V1_M0H_XPUB =
    "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZe"
    "NK1VTsfTFUHCdrfp1bgwQ9xv5ski8PX9rL2dZXvgGDnw";
const std::string V1_M0H1_XPUB =
    "xpub6ASuArnXKPbfEwhqN6e3mwBcDTgzisQN1wXN9BJcM47sSikHjJf3UFHKkNAWbW"
    "MiGj7Wf5uMash7SyYq527Hqck2AxYysAA7xmALppuCkwQ";

// An old-style master public key with one name resolved independently.
const std::string OLD_MPK = "7a4a6acb200cb895e5c518fe1d5c094de578cf4e86daf61e4e283a22456551cf3a25f2"
                            "8e9ed6316de40e5cb6e33313e80898e1f3e0011e84dcaeb6c6e260328a";
// Uncompressed key for change 0, index 0: the byte 04, then X and Y. Old-style names resolve to
// this 65-byte form, so their address is the hash of these bytes and not of the compressed key.
const std::string OLD_MPK_0_0 =
    "044b0fc7cae0714579479ea9f2c940445a1a806f628807429d792f071d2d8dc81d69"
    "0aae8b535cc54f4b9f973b571a9352bc48bd8c95fe6fa6bbb5c973d87a433b";

using zelvar::test::fast_backend;

// Gives the payload as hex with the checksum removed. The optional is dereferenced unchecked, so
// the argument must be valid Base58Check.
std::string payload_hex(const std::string& xpub) { return bh2u(*DecodeBase58Check(xpub)); }

TEST(XPubkeyNames, ExtendedNumbersTakeTheLongFormFrom65535) {
    struct Case {
        uint32_t change, index;
        const char* tail;
    };
    // Numbers are little-endian, two bytes each while they are below 65535. 65534 is 0xfffe and
    // becomes "feff". The two bytes ffff mark the long form, so 65535 itself cannot be written
    // short: it becomes the marker and then four bytes, "ffff" + "ffff0000". 65536 gives "ffff" +
    // "00000100". The last row uses the long form for both numbers.
    const std::vector<Case> cases = {
        {0, 0, "00000000"},
        {1, 65534, "0100feff"},
        {0, 65535, "0000ffffffff0000"},
        {1, 65536, "0100ffff00000100"},
        {65535, 0xffffffffu, "ffffffff0000ffffffffffff"},
    };
    const std::string head = "ff" + payload_hex(V1_M0H_XPUB);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        const std::string name = get_xpubkey(V1_M0H_XPUB, c.change, c.index);
        EXPECT_EQ(name, head + c.tail);
        EXPECT_TRUE(is_xpubkey(name));
        // Reading the name back must return the same numbers, which shows that the parser tells a
        // short number from a marker followed by four bytes.
        const auto [xpub, numbers] = parse_xpubkey(name);
        EXPECT_EQ(xpub, V1_M0H_XPUB);
        EXPECT_EQ(numbers, (std::vector<uint32_t>{c.change, c.index}));
    }
}

TEST(XPubkeyNames, MalformedNamesAreRefused) {
    const std::string ff = "ff" + payload_hex(V1_M0H_XPUB);
    const std::string fe = "fe" + OLD_MPK;
    // A valid name has a 78-byte payload and exactly two numbers. In the cut-short row the second
    // number opens with the marker ffff but has two bytes after it where four are needed. In the
    // 77-byte row the payload takes its missing byte from the numbers, which leaves three bytes,
    // one and a half short numbers.
    const std::vector<std::string> extended = {
        ff,                                       // no numbers
        ff + "0000",                              // one
        ff + "000000000000",                      // three
        ff + "0000ffff0000",                      // long form cut short
        ff + "000000",                            // half a number
        ff.substr(0, ff.size() - 2) + "00000000", // 77-byte payload
        "fe" + ff.substr(2) + "00000000",         // wrong first byte
        ff + "0000000g",                          // not hex
    };
    for (const auto& name : extended) {
        SCOPED_TRACE(name);
        EXPECT_THROW(parse_xpubkey(name), ValueError);
    }
    // The old form has a fixed length: fe, 64 key bytes and two numbers of two bytes. A missing,
    // extra or half number changes that length, and so does a key that is one byte short. The last
    // row has the right length but the wrong first byte.
    const std::vector<std::string> old = {
        fe,
        fe + "0000",
        fe + "000000000000",
        fe + "000000",
        fe.substr(0, fe.size() - 2) + "00000000",
        "ff" + OLD_MPK + "00000000",
    };
    for (const auto& name : old) {
        SCOPED_TRACE(name);
        EXPECT_THROW(old_keystore::parse_xpubkey(name), ValueError);
    }
    // The resolver must pass the refusal on for both forms instead of deriving a key from fewer or
    // more numbers than two.
    EXPECT_THROW(xpubkey_to_address(fe + "0000"), ValueError);
    EXPECT_THROW(xpubkey_to_address(ff + "000000000000"), ValueError);
}

TEST(XPubkeyNames, OldNumbersAreTwoBytes) {
    // The old form has no long-form marker, so 65535 is written plainly as ffff. An extended name
    // would need "ffffffff0000" for the same index.
    const std::string name = old_keystore::get_xpubkey(OLD_MPK, 1, 65535);
    EXPECT_EQ(name, "fe" + OLD_MPK + "0100ffff");
    EXPECT_FALSE(is_xpubkey(name));
    const auto [mpk, numbers] = old_keystore::parse_xpubkey(name);
    EXPECT_EQ(mpk, OLD_MPK);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 65535}));
    // Truncating to 2 bytes would name another key.
    EXPECT_THROW(old_keystore::get_xpubkey(OLD_MPK, 0, 65536), ValueError);
    EXPECT_THROW(old_keystore::get_xpubkey(OLD_MPK, 65536, 0), ValueError);
    // Dropping two hex digits leaves a 63-byte key, which the writer must refuse since the parser
    // relies on a fixed length.
    EXPECT_THROW(old_keystore::get_xpubkey(OLD_MPK.substr(2), 0, 0), ValueError);
}

TEST(XPubkeyNames, ExtendedWriterChecksTheKey) {
    EXPECT_THROW(get_xpubkey("not base58 0OIl", 0, 0), InvalidXKeyNotBase58);
    // The root is made for TestNet, so the key is valid Base58Check but belongs to another chain.
    // That is why a different exception is expected than for text that cannot be decoded at all.
    const auto [tprv, tpub] =
        bip32_root(bfh("000102030405060708090a0b0c0d0e0f"), "standard", TestNet);
    EXPECT_THROW(get_xpubkey(tpub, 0, 0), InvalidXKeyFormat); // the active chain is MainNet
}

struct Resolution {
    std::string name;
    std::string pubkey;
    Address address;
};

// Both encodings of one point are hashed as written, so they give two different addresses. A
// script name has no key to return: its pubkey is the name itself, fd included, and the address
// comes from the hash inside the script.
TEST(XPubkeyNames, PlainAndScriptForms) {
    const std::string compressed = bh2u(deserialize_xpub(V1_M0H_XPUB).key);
    const EcPoint point = *ecc().parse_point(bfh(compressed));
    const std::string uncompressed = bh2u(point);
    const bytes h(20, 0x11);
    // The two standard script templates around a 20-byte hash: 76 a9 14 … 88 ac pays to a key
    // hash, a9 14 … 87 pays to a script hash.
    const std::string p2pkh = "76a914" + bh2u(h) + "88ac";
    const std::string p2sh = "a914" + bh2u(h) + "87";
    const std::vector<Resolution> cases = {
        {compressed, compressed, Address::from_P2PKH_hash(hash160(bfh(compressed)))},
        {uncompressed, uncompressed, Address::from_P2PKH_hash(hash160(point))},
        {"fd" + p2pkh, "fd" + p2pkh, Address::from_P2PKH_hash(h)},
        {"fd" + p2sh, "fd" + p2sh, Address::from_P2SH_hash(h)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [pubkey, address] = xpubkey_to_address(c.name);
        EXPECT_EQ(pubkey, c.pubkey);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(xpubkey_to_pubkey(c.name), c.pubkey);
    }
    EXPECT_THROW(xpubkey_to_address("fd6a0568656c6c6f"), AddressError); // OP_RETURN script
}

TEST(XPubkeyNames, UnknownFormIsRefused) {
    // The empty and one-character names check that the prefix is not assumed to be there, and
    // "zz00" that a prefix which is not hex gets the same answer. The exact message is compared,
    // so an error from a deeper hex or key parser would not pass.
    for (const std::string name : {"", "0", "05aa", "00", "fc00", "zz00"}) {
        SCOPED_TRACE(name);
        try {
            xpubkey_to_address(name);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Cannot parse pubkey");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Derivations, on both backends.

class XPubkeyBackends : public zelvar::test::BackendTest {};

// The expected key is built by hand in two steps, change 0 first and then index 5, each step using
// the chain code of the one before. Swapping the numbers would give another key.
TEST_P(XPubkeyBackends, ExtendedNameResolvesAlongBothNumbers) {
    const DecodedXKey m0h = deserialize_xpub(V1_M0H_XPUB);
    const auto [k0, c0] = CKD_pub(m0h.key, m0h.chain_code, 0);
    const auto [k05, c05] = CKD_pub(k0, c0, 5);

    const std::string name = get_xpubkey(V1_M0H_XPUB, 0, 5);
    const auto [pubkey, address] = xpubkey_to_address(name);
    EXPECT_EQ(pubkey, bh2u(k05));
    EXPECT_EQ(address, Address::from_P2PKH_hash(hash160(k05)));

    // The published child m/0'/1 of m/0'.
    const std::vector<uint32_t> one = {1};
    EXPECT_EQ(get_pubkey_from_xpub(V1_M0H_XPUB, one), bh2u(deserialize_xpub(V1_M0H1_XPUB).key));
    // A hardened child needs the parent's private key, so an extended public key cannot derive it
    // and the call must fail instead of returning a wrong key.
    const std::vector<uint32_t> hardened = {BIP32_PRIME};
    EXPECT_THROW(get_pubkey_from_xpub(V1_M0H_XPUB, hardened), ValueError);
}

TEST_P(XPubkeyBackends, OldNameResolvesToTheIndependentResult) {
    const std::string name = "fe" + OLD_MPK + "0000" + "0000";
    EXPECT_EQ(old_keystore::get_xpubkey(OLD_MPK, 0, 0), name);
    const auto [pubkey, address] = xpubkey_to_address(name);
    EXPECT_EQ(pubkey, OLD_MPK_0_0);
    EXPECT_EQ(address, Address::from_P2PKH_hash(hash160(bfh(OLD_MPK_0_0))));
}

// The public side adds sequence·G to the master point, and the secret side adds the sequence to x
// modulo the curve order n. Both must meet at the same key, because (x + s)·G = x·G + s·G.
TEST_P(XPubkeyBackends, OldDerivationAddsTheSequenceToTheSecret) {
    const cpp_int n = bytes_to_int(SECP256K1_ORDER);
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(20240101);
    for (int round = 0; round < 3; ++round) {
        Scalar32 x;
        // Draws again until the 32 bytes form a valid secret, since zero and values from n upwards
        // are not usable as keys.
        do {
            for (auto& b : x)
                b = uint8_t(rng());
        } while (!is_valid_secret(x));
        const std::string mpk = bh2u(get_pubkeys_from_secret(x).first);
        for (auto [change, index] : {std::pair{0u, 0u}, {1u, 7u}, {0u, 65535u}}) {
            SCOPED_TRACE(fmt::format("{} {} {}", mpk, change, index));
            const cpp_int child =
                (bytes_to_int(x) + old_keystore::get_sequence(mpk, change, index)) % n;
            bytes k = int_to_bytes(child);
            // The integer may convert to fewer than 32 bytes when its leading bytes are zero, so
            // it is padded on the left. Reduction modulo n keeps it from being longer than 32.
            k.insert(k.begin(), 32 - k.size(), 0);
            EXPECT_EQ(old_keystore::get_pubkey_from_mpk(mpk, change, index),
                      bh2u(ecc().pubkey_create(k)));
        }
    }
}

TEST_P(XPubkeyBackends, OldSequenceIsTheDoubleHashOfIndexChangeAndKey) {
    // The index comes before the change in the hashed text, the reverse of the argument order:
    // change 1, index 7 gives "7:1:". The key follows as 64 raw bytes, not as hex.
    bytes data = to_bytes("7:1:");
    const bytes mpk = bfh(OLD_MPK);
    data.insert(data.end(), mpk.begin(), mpk.end());
    EXPECT_EQ(old_keystore::get_sequence(OLD_MPK, 1, 7), bytes_to_int(Hash(data)));
    EXPECT_THROW(old_keystore::get_sequence(OLD_MPK + "00", 0, 0), ValueError);
    // X with a Y that is not on the curve.
    EXPECT_THROW(old_keystore::get_pubkey_from_mpk(OLD_MPK.substr(0, 126) + "00", 0, 0),
                 ValueError);
}

// Runs each TEST_P above once per backend and uses the backend's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Backends, XPubkeyBackends, zelvar::test::backend_names(),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace zelvar
