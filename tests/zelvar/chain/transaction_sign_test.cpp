/*
 * Exercises signing, signature hashes, size estimates and the background lookup of spent outputs
 * for transactions. Small builders make inputs, outputs and key maps from one-byte key numbers, so
 * that a test can name a key by its number and recompute any signature digest itself. The ECDSA
 * and signing suites run once per curve backend, which is process-wide state that their fixture
 * sets before a test and restores afterwards. The fetch tests replace wallet and network with
 * in-memory fakes; since the fetch runs on its own thread, they wait for its done call or for its
 * run record to disappear before they read results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include <boost/multiprecision/cpp_int.hpp>

#include "tests/fixtures/test_support.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/schnorr.h"
#include "zelvar/crypto/secp256k1.h"

namespace {

using boost::multiprecision::cpp_int;
using zelvar::Address;
using zelvar::bfh;
using zelvar::bh2u;
using zelvar::bytes;
using zelvar::CompactSig;
using zelvar::EccBackend;
using zelvar::KeyPair;
using zelvar::KeyPairMap;
using zelvar::Scalar32;
using zelvar::SecretKey;
using zelvar::Transaction;
using zelvar::TransactionPtr;
using zelvar::TxInput;
using zelvar::TxInType;
using zelvar::TxOutput;
using zelvar::test::error_of;

// Writes the low bytes of v first, so le_hex(77, 4) is "4d000000". The width must not exceed 8,
// because shifting a 64-bit value by 64 or more is undefined.
std::string le_hex(uint64_t v, size_t width) {
    bytes b;
    for (size_t i = 0; i < width; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return bh2u(b);
}

// Shared by the built inputs, which therefore differ only in prevout_n. The defaults are 0 for a
// p2pkh input and 1 for a multisig one, so the two can sit in one transaction without naming the
// same output.
const std::string PREV_HASH = "8f4e2fcc20b3aa8a2f4a8a18c1fbbf1b3e4f2b5e6fa5b7fb1b1b4b9b1c3d2e1f";

// The first byte 0x5a keeps the value below the curve order, which begins with 0xff, and above
// zero, so every k gives a valid secret and different k give different keys.
Scalar32 secret_of(uint8_t k) {
    Scalar32 s{};
    s[0] = 0x5a; // well away from tiny scalars
    s[31] = k;
    return s;
}

SecretKey key(uint8_t k) { return SecretKey(secret_of(k)); }

// Uses the backend that is active at the time of the call. The key's hex is also its name in a
// KeyPairMap, so the compressed and the uncompressed form of one secret count as two names.
std::string pub_hex(uint8_t k, bool compressed = true) {
    return bh2u(zelvar::encode_point(zelvar::ecc().pubkey_create(secret_of(k)), compressed));
}

// The address comes from the compressed key, whatever form the inputs of a test use.
TxOutput output_to(uint8_t k, int64_t value) {
    return {zelvar::TYPE_ADDRESS, Address::from_pubkey(pub_hex(k)), value};
}

TxInput p2pkh_input(uint8_t k, int64_t value, uint32_t n = 0, bool compressed = true) {
    TxInput in;
    in.prevout_hash = PREV_HASH;
    in.prevout_n = n;
    in.type = TxInType::p2pkh;
    in.x_pubkeys = std::vector<std::string>{pub_hex(k, compressed)};
    // An empty string marks a slot that is still unsigned; the slot must exist for signing to fill
    // it.
    in.signatures = {""};
    in.num_sig = 1;
    // The amount is part of what gets signed, so an input without a value cannot be hashed.
    in.value = value;
    in.address = Address::from_pubkey(pub_hex(k, compressed));
    return in;
}

// 2-of-3 over the keys 1, 2 and 3, named in an unsorted order.
TxInput multisig_input(int64_t value, uint32_t n = 1) {
    TxInput in;
    in.prevout_hash = PREV_HASH;
    in.prevout_n = n;
    in.type = TxInType::p2sh;
    in.x_pubkeys = std::vector<std::string>{pub_hex(3), pub_hex(1), pub_hex(2)};
    // One slot per key and not per required signature, so a complete 2-of-3 input still has one
    // empty slot.
    in.signatures.assign(3, "");
    in.num_sig = 2;
    in.value = value;
    return in;
}

// Files each secret under its compressed public key. A test with an uncompressed key has to build
// its own map.
KeyPairMap keys_of(std::initializer_list<uint8_t> ks) {
    KeyPairMap m;
    for (uint8_t k : ks)
        m.emplace(pub_hex(k), KeyPair{key(k), true});
    return m;
}

size_t filled(const TxInput& in) {
    return static_cast<size_t>(std::count_if(in.signatures.begin(), in.signatures.end(),
                                             [](const std::string& s) { return !s.empty(); }));
}

// The curve order as a big integer, read from its big-endian bytes; the two helpers below need it
// to tell high S from low S and to change one into the other.
const cpp_int ORDER = [] {
    cpp_int n = 0;
    for (uint8_t b : zelvar::SECP256K1_ORDER)
        n = (n << 8) | b;
    return n;
}();

// The same signature with s replaced by n - s (high S when it was low).
bytes flip_s(const bytes& der) {
    // Dereferences the parse result unchecked, so the input must be valid DER with no hash-type
    // byte behind it. The compact form holds r in bytes 0 to 31 and s in bytes 32 to 63, both
    // big-endian.
    CompactSig sig = *zelvar::parse_der_signature(der);
    cpp_int s = 0;
    for (size_t i = 32; i < 64; ++i)
        s = (s << 8) | sig[i];
    // ECDSA accepts s and n - s alike for the same r, so the result is a different encoding that
    // still verifies.
    s = ORDER - s;
    // Runs from index 63 down to 32, storing the lowest byte of s last in the array; the decrement
    // inside the condition avoids an unsigned index wrapping below zero.
    for (size_t i = 64; i-- > 32;) {
        sig[i] = static_cast<uint8_t>(s & 0xff);
        s >>= 8;
    }
    return zelvar::encode_der_signature(sig);
}

bool is_low_s(const bytes& der) {
    CompactSig sig = *zelvar::parse_der_signature(der);
    cpp_int s = 0;
    for (size_t i = 32; i < 64; ++i)
        s = (s << 8) | sig[i];
    // The order is odd, so the rounded-down half is the largest low S: for any s above it, n - s
    // falls at or below it.
    return s <= ORDER / 2;
}

// Null when the library cannot be loaded. Callers must handle that, either by skipping the test or
// by falling back to the OpenSSL backend.
std::shared_ptr<const EccBackend> fast_backend() {
    auto lib = zelvar::secp256k1::library();
    return lib ? zelvar::secp256k1::make_backend(lib) : nullptr;
}

// Every test of these fixtures runs on both curve backends.
class OnBothBackends : public ::testing::TestWithParam<std::string> {
  protected:
    // Any parameter other than "openssl" takes the second branch, so a misspelt name would
    // silently test libsecp256k1.
    void SetUp() override {
        if (GetParam() == "openssl") {
            zelvar::set_ecc_backend(zelvar::make_openssl_backend());
        } else {
            auto fast = fast_backend();
            // Skipping in SetUp keeps the test body from running, which would otherwise use
            // whatever backend was active before.
            if (!fast)
                GTEST_SKIP() << "libsecp256k1 not available";
            zelvar::set_ecc_backend(fast);
        }
    }
    // Restores libsecp256k1 where it is present and OpenSSL otherwise, because the choice is
    // global and later tests that use no such fixture would inherit it. This runs after a skipped
    // test too.
    void TearDown() override {
        auto fast = fast_backend();
        zelvar::set_ecc_backend(fast ? fast : zelvar::make_openssl_backend());
    }
};

// ---------------------------------------------------------------------------------------------
// ECDSA and verify_signature

class TransactionEcdsa : public OnBothBackends {};

TEST_P(TransactionEcdsa, PublishedSignaturesVerifyAndOursAreLowSAndDeterministic) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "ecdsa_sign.json");
    // With an empty list the loop would check nothing and the test would still pass.
    ASSERT_FALSE(v["ecdsa"].empty());
    for (const auto& row : v["ecdsa"]) {
        SCOPED_TRACE(row["key"].get<std::string>() + ": " + row["message_text"].get<std::string>());
        const bytes pubkey = bfh(row["pubkey"].get<std::string>());
        const bytes digest = bfh(row["message_hash"].get<std::string>());
        const bytes theirs = bfh(row["signature_der"].get<std::string>());
        EXPECT_TRUE(Transaction::verify_signature(pubkey, theirs, digest));

        const bytes secret = bfh(row["privkey"].get<std::string>());
        // Signs with the active backend. Signing the same digest again below must give the same
        // bytes, which holds only if the nonce is derived from the input and not drawn at random.
        const bytes ours = zelvar::encode_der_signature(zelvar::ecc().ecdsa_sign(digest, secret));
        EXPECT_TRUE(Transaction::verify_signature(pubkey, ours, digest));
        EXPECT_TRUE(is_low_s(ours));
        // A signature that is already low-S must come back unchanged, so normalising twice does no
        // harm.
        EXPECT_EQ(zelvar::normalize_der_signature(ours), ours);
        EXPECT_EQ(zelvar::encode_der_signature(zelvar::ecc().ecdsa_sign(digest, secret)), ours);

        // The high-S twin verifies too (consensus would refuse it) and normalises back.
        const bytes high = flip_s(ours);
        EXPECT_TRUE(Transaction::verify_signature(pubkey, high, digest));
        EXPECT_EQ(zelvar::normalize_der_signature(high), ours);

        // Flipping one bit of the digest makes a valid signature wrong without touching its
        // encoding, so the refusal comes from the mathematics and not from the parser.
        bytes other_digest = digest;
        other_digest[0] ^= 1;
        // The list already holds an entry. A refusal puts its reason in front, which makes two,
        // and "older" stays at the back.
        std::deque<std::string> reasons{"older"};
        EXPECT_FALSE(Transaction::verify_signature(pubkey, theirs, other_digest, &reasons));
        ASSERT_EQ(reasons.size(), 2u);
        EXPECT_EQ(reasons.back(), "older");
    }
}

TEST_P(TransactionEcdsa, VerifySignatureRefusals) {
    const bytes digest(32, 0x11);
    const bytes pubkey = bfh(pub_hex(1));
    const bytes good = zelvar::encode_der_signature(zelvar::ecc().ecdsa_sign(digest, secret_of(1)));
    // A compressed key starts with 02 or 03, so 05 makes it malformed while its length stays
    // right.
    bytes bad_key = pubkey;
    bad_key[0] = 0x05;
    // Byte 1 of a DER signature is the length of what follows. Changing its lowest bit makes it
    // disagree with the real size.
    bytes bad_der = good;
    bad_der[1] ^= 0x01;
    // The caller gives verify_signature no hint about the scheme, so the same call must accept
    // ECDSA and Schnorr signatures.
    const bytes schnorr_sig = zelvar::schnorr::sign(secret_of(1), digest);

    struct Case {
        const char* name;
        bytes pubkey, sig;
        bool ok;
    };
    const Case cases[] = {
        {"good ECDSA", pubkey, good, true},
        {"good Schnorr", pubkey, schnorr_sig, true},
        {"Schnorr by another key", bfh(pub_hex(2)), schnorr_sig, false},
        {"ECDSA by another key", bfh(pub_hex(2)), good, false},
        {"malformed key", bad_key, good, false},
        {"malformed DER", pubkey, bad_der, false},
        {"hash-type byte left on", pubkey,
         [&] {
             // Signatures stored in an input end with the byte 0x41. It has to be removed before
             // verification, as sig_bytes does further down; left on, the signature is refused.
             bytes b = good;
             b.push_back(0x41);
             return b;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<std::string> reasons;
        EXPECT_EQ(Transaction::verify_signature(c.pubkey, c.sig, digest, &reasons), c.ok);
        // A reason is recorded exactly when the answer is false, so a caller can rely on finding
        // one after a refusal.
        EXPECT_EQ(reasons.empty(), c.ok);
    }

    // An empty key, an empty signature or a digest that is not 32 bytes long is a mistake of the
    // caller and throws. A bad signature over proper arguments only returns false.
    const std::string msg = "bad arguments to verify_signature";
    EXPECT_EQ(error_of<zelvar::Error>([&] { Transaction::verify_signature({}, good, digest); }),
              msg);
    EXPECT_EQ(error_of<zelvar::Error>([&] { Transaction::verify_signature(pubkey, {}, digest); }),
              msg);
    EXPECT_EQ(
        error_of<zelvar::Error>([&] { Transaction::verify_signature(pubkey, good, bytes(31, 1)); }),
        msg);
}

TEST(TransactionEcdsaBackends, SignaturesAreIdenticalOnBothBackends) {
    auto fast = fast_backend();
    if (!fast)
        GTEST_SKIP() << "libsecp256k1 not available";
    auto generic = zelvar::make_openssl_backend();
    // Each round changes both key and digest. The two backends are called directly, so the active
    // backend is not replaced and no fixture is needed.
    for (uint8_t k = 1; k < 20; ++k) {
        const bytes digest = zelvar::double_sha256(bytes{k, 7, 9});
        EXPECT_EQ(fast->ecdsa_sign(digest, secret_of(k)),
                  generic->ecdsa_sign(digest, secret_of(k)));
    }
}

// The parameter doubles as the test name and as the switch read in SetUp, so it must consist of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Backends, TransactionEcdsa, ::testing::Values("libsecp256k1", "openssl"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------------------------
// Signature hash

TEST(TransactionSighash, NodeVectorsWithForkIdAll) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "sighash.json");
    size_t computed = 0, refused = 0;
    for (const auto& row : v) {
        // Real rows have at least the six columns raw transaction, script, input index, hash type
        // and two hashes; a shorter one is a heading.
        if (row.size() < 6)
            continue; // the header
        const std::string raw = row[0], script = row[1];
        const size_t i = row[2];
        // The vectors store the hash type as a signed number, so it is read as 64 bits and then
        // reduced to 32: -1 becomes 0xffffffff.
        const uint32_t hash_type = static_cast<uint32_t>(row[3].get<int64_t>());
        const std::string regular = row[4];
        SCOPED_TRACE(raw.substr(0, 16) + " input " + std::to_string(i));

        Transaction tx(raw);
        TxInput& in = tx.edit_inputs().at(i);
        // Marking the input as unknown and supplying scriptCode makes the preimage use the script
        // from the vector and not one derived from keys. A value must be present as well, or
        // serialising throws.
        in.type = TxInType::unknown;
        in.scriptCode = script;
        in.value = 0;
        // Only the lowest byte decides. 0x12345641 is hashed, while 0x12345601 must be refused
        // with the fixed message.
        if ((hash_type & 0xff) != 0x41) {
            EXPECT_EQ(error_of<zelvar::Error>([&] { tx.serialize_preimage(i, hash_type); }),
                      "other hashtypes not supported; submit a PR to fix this!");
            ++refused;
            continue;
        }
        bytes preimage = bfh(tx.serialize_preimage(i, hash_type));
        ASSERT_GE(preimage.size(), 4u);
        const bytes ht = bfh(le_hex(hash_type, 4));
        // The preimage ends with the hash type in four bytes. The vectors hash all 32 bits of
        // their type, so those bytes are overwritten with the full value before hashing.
        std::copy(ht.begin(), ht.end(), preimage.end() - 4);
        EXPECT_EQ(zelvar::hash_encode(zelvar::double_sha256(preimage)), regular);
        // The cached common parts give the same preimage.
        EXPECT_EQ(tx.serialize_preimage(i, 0x41, true), tx.serialize_preimage(i, 0x41));
        ++computed;
    }
    // Both counters must move; otherwise a file with no suitable rows would pass without testing
    // either branch.
    EXPECT_GT(computed, 0u) << "no row with hash type 0x41 found";
    EXPECT_GT(refused, 0u);
}

TEST(TransactionSighash, PreimageLayoutAndErrors) {
    auto tx = Transaction::from_io({p2pkh_input(1, 10000, 2)}, {output_to(2, 9000)}, 77);
    const bytes pre = bfh(tx->serialize_preimage(0));
    const auto common = tx->calc_common_sighash();
    const bytes script = Address::from_pubkey(pub_hex(1)).to_script();
    // Rebuilds the preimage by hand in its fixed order: version, hash of the outpoints, hash of
    // the sequences, own outpoint, script with its length, amount and sequence, hash of the
    // outputs, then lock time and hash type. A swapped pair of parts would still have the right
    // length, so the bytes are compared.
    bytes expect = bfh(le_hex(1, 4));
    for (const bytes* part : {&common.hashPrevouts, &common.hashSequence})
        expect.insert(expect.end(), part->begin(), part->end());
    const bytes outpoint = bfh(Transaction::serialize_outpoint(tx->inputs()[0]));
    expect.insert(expect.end(), outpoint.begin(), outpoint.end());
    // A single length byte is enough because a P2PKH script has 25 bytes; from 253 on the length
    // would take a longer form.
    expect.push_back(static_cast<uint8_t>(script.size()));
    expect.insert(expect.end(), script.begin(), script.end());
    // 10000 is 0x2710 and so becomes 1027000000000000. The sequence feffffff is 0xfffffffe, which
    // an input gets here without setting one.
    const bytes tail = bfh(le_hex(10000, 8) + "feffffff");
    expect.insert(expect.end(), tail.begin(), tail.end());
    expect.insert(expect.end(), common.hashOutputs.begin(), common.hashOutputs.end());
    const bytes end = bfh(le_hex(77, 4) + "41000000");
    expect.insert(expect.end(), end.begin(), end.end());
    EXPECT_EQ(bh2u(pre), bh2u(expect));
    // With one input the hash over the outpoints covers just that one, so it can be recomputed
    // from the single part.
    EXPECT_EQ(bh2u(common.hashPrevouts), bh2u(zelvar::double_sha256(outpoint)));

    EXPECT_EQ(error_of<zelvar::Error>([&] { tx->serialize_preimage(0, 0x01); }),
              "other hashtypes not supported; submit a PR to fix this!");
    // A missing amount has its own exception type, apart from the general error for an unsupported
    // hash type.
    tx->edit_inputs()[0].value.reset();
    EXPECT_THROW(tx->serialize_preimage(0), zelvar::InputValueMissing);

    TxInput coinbase;
    coinbase.type = TxInType::coinbase;
    EXPECT_EQ(error_of<zelvar::Error>([&] { Transaction::get_preimage_script(coinbase); }),
              "Unknown txin type");
}

TEST(TransactionSighash, CacheIsKeyedByCountsAndForgotten) {
    auto tx = Transaction::from_io({p2pkh_input(1, 10000)}, {output_to(2, 9000)});
    // Fills the cache for one input and one output, as the first comparison below shows by getting
    // this value back after the amount has changed.
    const auto first = tx->calc_common_sighash();
    // A change that keeps both counts is not seen through the cache until it is forgotten.
    tx->edit_outputs()[0].value = 8000;
    EXPECT_EQ(tx->calc_common_sighash(true).hashOutputs, first.hashOutputs);
    // Passing false bypasses the cache and sees the new amount. Code that edits an input or output
    // in place must do this or invalidate the cache, or it will sign stale hashes.
    EXPECT_NE(tx->calc_common_sighash(false).hashOutputs, first.hashOutputs);
    const auto second = tx->calc_common_sighash(true);
    tx->edit_outputs()[0].value = 7000;
    tx->invalidate_common_sighash_cache();
    EXPECT_NE(tx->calc_common_sighash(true).hashOutputs, second.hashOutputs);
    // Here nothing is invalidated by hand: the second output changes a count, so the cached call
    // has to agree with a fresh calculation.
    tx->add_outputs({output_to(3, 1)});
    EXPECT_EQ(tx->calc_common_sighash(true).hashOutputs,
              tx->calc_common_sighash(false).hashOutputs);
}

// ---------------------------------------------------------------------------------------------
// Signing

class TransactionSigning : public OnBothBackends {
  protected:
    // The 32 bytes that a signature for input i covers. It depends on outpoints, amounts, outputs
    // and scripts but not on signatures already stored, so a digest taken before signing stays
    // valid afterwards.
    static bytes digest(const Transaction& tx, size_t i) {
        return zelvar::double_sha256(bfh(tx.serialize_preimage(i)));
    }
    // Takes a filled slot, since back() on an empty one is undefined. It checks and strips the
    // trailing hash-type byte and returns what verify_signature expects.
    static bytes sig_bytes(const std::string& stored) {
        bytes b = bfh(stored);
        EXPECT_EQ(b.back(), 0x41);
        b.pop_back();
        return b;
    }
    // After a change of signatures the stored raw text must equal a fresh serialisation, or a
    // caller that sends raw would send the old state. A failed assertion leaves only this helper;
    // the calling test goes on.
    static void expect_raw_current(const Transaction& tx) {
        ASSERT_TRUE(tx.raw());
        EXPECT_EQ(*tx.raw(), tx.serialize());
    }
};

TEST_P(TransactionSigning, P2pkhSignedTwiceHasOneSignature) {
    auto tx = Transaction::from_io({p2pkh_input(1, 10000)}, {output_to(2, 9000)});
    tx->sign(keys_of({1}));
    // The second call finds the input already complete and must not add or replace anything.
    tx->sign(keys_of({1}));
    const TxInput& in = tx->inputs()[0];
    ASSERT_EQ(filled(in), 1u);
    EXPECT_TRUE(tx->is_complete());
    EXPECT_FALSE(tx->is_schnorr_signed(0));
    const bytes sig = sig_bytes(in.signatures[0]);
    EXPECT_TRUE(is_low_s(sig));
    EXPECT_TRUE(Transaction::verify_signature(bfh(pub_hex(1)), sig, digest(*tx, 0)));
    expect_raw_current(*tx);
    // The network form reads back as the same complete transaction.
    Transaction back(*tx->raw());
    EXPECT_TRUE(back.is_complete());
    EXPECT_EQ(back.txid(), tx->txid());
}

// Each case signs one transaction and then checks which slots are filled, whether every stored
// signature belongs to the key of its slot, and whether completeness and raw agree. The keys of a
// multisig input are sorted by the transaction, so slots follow that order and not the order in
// multisig_input.
TEST_P(TransactionSigning, Scenarios) {
    struct Case {
        const char* name;
        std::vector<TxInput> inputs;
        KeyPairMap keys;
        bool schnorr;
        std::vector<std::vector<bool>> slots; // per input, per sorted key: signed?
        // Refers to the last input only; for the inputs before it, the check in the loop expects
        // false.
        bool schnorr_signed;
    };
    // With three keys for a 2-of-3, signing stops once two slots are filled, so the third stays
    // empty. An empty inner list means that the expected slot is worked out at run time from the
    // sorted keys.
    const Case cases[] = {
        {"key missing", {p2pkh_input(1, 5000)}, keys_of({2}), false, {{false}}, false},
        {"2-of-3 with all keys",
         {multisig_input(7000)},
         keys_of({1, 2, 3}),
         false,
         {{true, true, false}},
         false},
        {"2-of-3 with one key", {multisig_input(7000)}, keys_of({3}), false, {{}}, false},
        {"Schnorr p2pkh", {p2pkh_input(1, 5000)}, keys_of({1}), true, {{true}}, true},
        {"Schnorr flag on 2-of-3 gives ECDSA",
         {multisig_input(7000)},
         keys_of({1, 2, 3}),
         true,
         {{true, true, false}},
         false},
        {"uncompressed key",
         {p2pkh_input(4, 5000, 0, false)},
         [] {
             KeyPairMap m;
             m.emplace(pub_hex(4, false), KeyPair{key(4), false});
             return m;
         }(),
         false,
         {{true}},
         false},
        {"two inputs, one key",
         {p2pkh_input(1, 5000, 0), p2pkh_input(2, 6000, 1)},
         keys_of({2}),
         true,
         {{false}, {true}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tx = Transaction::from_io(c.inputs, {output_to(9, 1000)}, 0, c.schnorr);
        // Takes the cached common hashes, so signatures that verify below against uncached digests
        // also show that the cache was right.
        tx->sign(c.keys, /*use_cache=*/true);
        bool all_complete = true;
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            const TxInput& in = tx->inputs()[i];
            std::vector<bool> want = c.slots[i];
            if (want.empty()) { // "one key" of a 2-of-3: the slot of that key only
                ASSERT_TRUE(in.pubkeys);
                // Names key 3 because the one case with an empty list signs with that key alone.
                for (const auto& k : *in.pubkeys)
                    want.push_back(k == pub_hex(3));
            }
            ASSERT_EQ(in.signatures.size(), want.size());
            for (size_t j = 0; j < want.size(); ++j) {
                EXPECT_EQ(!in.signatures[j].empty(), want[j]) << "slot " << j;
                if (in.signatures[j].empty())
                    continue;
                const bytes sig = sig_bytes(in.signatures[j]);
                // A Schnorr signature has exactly 64 bytes. The flag applies to p2pkh inputs only,
                // so a multisig input must hold DER signatures even when the flag is set.
                EXPECT_EQ(sig.size() == 64, c.schnorr && in.type == TxInType::p2pkh);
                EXPECT_TRUE(
                    Transaction::verify_signature(bfh((*in.pubkeys)[j]), sig, digest(*tx, i)));
            }
            all_complete = all_complete && Transaction::is_txin_complete(in);
            // For a single input the second condition is true at once. With two inputs and key 2
            // only, input 0 has no signature and must answer false.
            EXPECT_EQ(tx->is_schnorr_signed(i), c.schnorr_signed && i + 1 == c.inputs.size());
        }
        EXPECT_EQ(tx->is_complete(), all_complete);
        expect_raw_current(*tx);
        // An incomplete transaction has no id yet, because signatures are part of what the id
        // hashes.
        if (!all_complete) {
            EXPECT_FALSE(tx->txid()); // raw is the partial form
        }
    }
}

TEST_P(TransactionSigning, SignerNamesAreLookedUpWhenKeysAreNot) {
    // A name the system cannot resolve to this key: only the name finds the secret.
    TxInput in = p2pkh_input(1, 5000);
    auto tx = Transaction::from_io({in}, {output_to(9, 1000)});
    KeyPairMap by_name;
    by_name.emplace(pub_hex(1), KeyPair{key(1), true});
    // Replaces the resolved key by its uncompressed form, which the map does not contain.
    // x_pubkeys still holds the compressed name, so the secret can be found through that alone.
    tx->edit_inputs()[0].pubkeys = std::vector<std::string>{pub_hex(1, false)};
    tx->sign(by_name);
    const TxInput& done = tx->inputs()[0];
    ASSERT_EQ(filled(done), 1u);
    EXPECT_EQ((*done.pubkeys)[0], pub_hex(1)); // the key of the secret in its compression
}

TEST_P(TransactionSigning, UpdateSignatures) {
    // Input 0 is p2pkh for key 1 and input 1 is the 2-of-3. Every transaction made here has the
    // same digests, since the Schnorr flag is not part of them, so d0 and d1 also serve the later
    // blocks.
    auto make = [](bool schnorr = false) {
        return Transaction::from_io({p2pkh_input(1, 5000), multisig_input(7000)},
                                    {output_to(9, 1000)}, 0, schnorr);
    };
    auto tx = make();
    const bytes d0 = digest(*tx, 0), d1 = digest(*tx, 1);
    const bytes device0 = zelvar::encode_der_signature(zelvar::ecc().ecdsa_sign(d0, secret_of(1)));
    const bytes device1 = zelvar::encode_der_signature(zelvar::ecc().ecdsa_sign(d1, secret_of(2)));

    {
        SCOPED_TRACE("count mismatch");
        // The list needs one entry per input, in input order; an empty string stands for an input
        // with nothing to add.
        EXPECT_EQ(error_of<zelvar::Error>([&] { tx->update_signatures({bh2u(device0)}); }),
                  "expected 2 signatures; got 1");
    }
    {
        SCOPED_TRACE("an entry that is not hex fails the call and changes nothing");
        const auto before = tx->inputs();
        const std::string raw = tx->serialize();
        // One text with letters outside the hex range, one of odd length and one with a space. The
        // first entry of each call is good, and it must not be stored either, so the list has to
        // be decoded in full before any input changes.
        for (const std::string bad : {"zz", "abc", "30 1"}) {
            EXPECT_EQ(error_of<zelvar::ValueError>([&] {
                          tx->update_signatures({bh2u(device0), bad});
                      }),
                      "non-hexadecimal number found in fromhex() arg")
                << bad;
            EXPECT_EQ(tx->inputs()[0].signatures, before[0].signatures);
            EXPECT_EQ(tx->serialize(), raw);
        }
    }
    {
        SCOPED_TRACE("foreign signatures change nothing but raw");
        // Correct in form and over the right digest, but made by key 7, which belongs to neither
        // input.
        const bytes foreign =
            zelvar::encode_der_signature(zelvar::ecc().ecdsa_sign(d0, secret_of(7)));
        // auto makes a copy of the inputs here, so the comparison is with the state before the
        // call and not with the live list.
        const auto before = tx->inputs();
        tx->update_signatures({bh2u(foreign), ""});
        ASSERT_EQ(tx->inputs().size(), before.size());
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(tx->inputs()[i].signatures, before[i].signatures);
        expect_raw_current(*tx);
    }
    {
        SCOPED_TRACE("high-S device signatures are stored low-S");
        // Both devices hand in the high-S form. What gets stored must be the low-S bytes plus the
        // hash type 41, since nodes refuse to relay high S.
        tx->update_signatures({bh2u(flip_s(device0)), bh2u(flip_s(device1))});
        EXPECT_EQ(tx->inputs()[0].signatures[0], bh2u(device0) + "41");
        EXPECT_TRUE(Transaction::is_txin_complete(tx->inputs()[0]));
        const TxInput& ms = tx->inputs()[1];
        ASSERT_EQ(filled(ms), 1u);
        // The slot is looked up by key because the sorted position of key 2 depends on the key
        // bytes.
        const auto slot =
            std::find(ms.pubkeys->begin(), ms.pubkeys->end(), pub_hex(2)) - ms.pubkeys->begin();
        EXPECT_EQ(ms.signatures[static_cast<size_t>(slot)], bh2u(device1) + "41");
        // The same signature again is a no-op; a DER that does not parse is not stored.
        tx->update_signatures({bh2u(device0), "3001"});
        EXPECT_EQ(filled(tx->inputs()[1]), 1u);
        // Input 0 is done, but the multisig input has one of its two signatures.
        EXPECT_FALSE(tx->is_complete());
        expect_raw_current(*tx);
    }
    {
        SCOPED_TRACE("Schnorr is taken for p2pkh, never for multisig");
        auto t = make(true);
        // The Schnorr signature for input 1 is made by a key that does belong to the multisig, so
        // only the scheme can be the reason for ignoring it.
        const bytes s0 = zelvar::schnorr::sign(secret_of(1), d0);
        const bytes s1 = zelvar::schnorr::sign(secret_of(2), d1);
        t->update_signatures({bh2u(s0), bh2u(s1)});
        EXPECT_EQ(t->inputs()[0].signatures[0], bh2u(s0) + "41");
        EXPECT_TRUE(t->is_schnorr_signed(0));
        EXPECT_EQ(filled(t->inputs()[1]), 0u);
    }
    {
        SCOPED_TRACE("a complete transaction is left alone");
        auto t = Transaction::from_io({p2pkh_input(1, 5000)}, {output_to(9, 1000)});
        t->sign(keys_of({1}));
        const auto sigs = t->inputs()[0].signatures;
        // The empty list does not match the one input, yet no count error is raised: a complete
        // transaction returns before that check.
        t->update_signatures({});
        EXPECT_EQ(t->inputs()[0].signatures, sigs);
    }
}

TEST_P(TransactionSigning, PartialReaderStoresHighSSlotsLowS) {
    auto tx = Transaction::from_io({multisig_input(7000)}, {output_to(9, 1000)});
    tx->sign(keys_of({2}));
    const TxInput& in = tx->inputs()[0];
    ASSERT_EQ(filled(in), 1u);
    // The position of key 2 among the sorted keys is not known in advance, so the filled slot is
    // searched for.
    const size_t slot =
        static_cast<size_t>(std::find_if(in.signatures.begin(), in.signatures.end(),
                                         [](const std::string& s) { return !s.empty(); }) -
                            in.signatures.begin());
    const std::string low = in.signatures[slot];
    // Puts the high-S twin into the slot by hand, which signing itself would not do, so that the
    // serialised partial form carries it to the reader.
    tx->edit_inputs()[0].signatures[slot] = bh2u(flip_s(sig_bytes(low))) + "41";
    const std::string partial = tx->serialize();

    Transaction back(partial);
    EXPECT_EQ(back.inputs()[0].signatures[slot], low);
    // A complete input keeps its script byte for byte, whatever its signatures.
    tx->edit_inputs()[0].signatures[slot] = low;
    // Key 3 supplies the second signature, next to the restored one of key 2, and so completes the
    // 2-of-3.
    tx->sign(keys_of({3}));
    ASSERT_TRUE(tx->is_complete());
    Transaction full(*tx->raw());
    EXPECT_EQ(full.serialize(), *tx->raw());
}

TEST_P(TransactionSigning, AmountsAndFees) {
    auto tx = Transaction::from_io({p2pkh_input(1, 5000), multisig_input(7000)},
                                   {output_to(9, 1000), output_to(8, 10000)});
    // 5000 + 7000 = 12000 goes in and 1000 + 10000 = 11000 goes out, which leaves a fee of 1000.
    EXPECT_EQ(tx->input_value(), 12000);
    EXPECT_EQ(tx->output_value(), 11000);
    EXPECT_EQ(tx->get_fee(), 1000);
    tx->edit_inputs()[1].value = 0; // 0 is a value, not a missing one
    // 5000 - 11000 = -6000. Outputs above inputs give a negative fee and no exception, so callers
    // have to look at the sign.
    EXPECT_EQ(tx->get_fee(), -6000);
    tx->edit_inputs()[1].value.reset();
    EXPECT_THROW(tx->input_value(), zelvar::InputValueMissing);
    EXPECT_THROW(tx->get_fee(), zelvar::InputValueMissing);

    // The largest 64-bit amount plus 1 would overflow, so the sum must throw and not wrap to a
    // negative total.
    tx->edit_inputs()[0].value = INT64_MAX;
    tx->edit_inputs()[1].value = 1;
    EXPECT_THROW(tx->input_value(), zelvar::SerializationError);

    // A coinbase transaction written out by hand: version, one input with a zero hash and index
    // ffffffff, a 4-byte script, the sequence, one P2PKH output and the lock time.
    const std::string coinbase = le_hex(1, 4) + "01" + std::string(64, '0') + "ffffffff" +
                                 "0403a6b10c" + "ffffffff" + "01" + le_hex(5000000000, 8) +
                                 "1976a914" + std::string(40, '1') + "88ac" + le_hex(0, 4);
    Transaction cb(coinbase);
    // The fee of a coinbase is zero by definition, so it is available although its input has no
    // known amount.
    EXPECT_EQ(cb.get_fee(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, TransactionSigning, ::testing::Values("libsecp256k1", "openssl"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------------------------
// Sizes

TEST(TransactionSizes, InputEstimates) {
    struct Case {
        const char* name;
        TxInput in;
        bool schnorr;
        size_t size;
    };
    // A compressed p2pkh input is 36 bytes of outpoint, 1 for the script length, 73 for the pushed
    // signature, 34 for the pushed key and 4 for the sequence: 148. A 65-byte Schnorr signature in
    // place of 72 saves 7, and an uncompressed key adds 32. The 2-of-3 script has 1 + 2 * 73 + 2 +
    // 105 = 254 bytes, so its length takes 3 bytes and the total is 36 + 3 + 254 + 4 = 297.
    const Case cases[] = {
        {"p2pkh compressed ECDSA", p2pkh_input(1, 1), false, 148},
        {"p2pkh compressed Schnorr", p2pkh_input(1, 1), true, 141},
        {"p2pkh uncompressed ECDSA", p2pkh_input(1, 1, 0, false), false, 180},
        {"2-of-3 ECDSA", multisig_input(1), false, 297},
        // Multisig is always signed with ECDSA, so the flag does not shrink it.
        {"2-of-3 with the Schnorr flag", multisig_input(1), true, 297},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Transaction::estimated_input_size(c.in, c.schnorr), c.size);
    }
}

TEST(TransactionSizes, EstimatedSizeOfIncompleteAndComplete) {
    auto tx = Transaction::from_io({p2pkh_input(1, 5000)}, {output_to(9, 1000)});
    // version 4, counts 1 + 1, the input, one P2PKH output of 34, locktime 4
    EXPECT_EQ(tx->estimated_size(), 4u + 1 + 148 + 1 + 34 + 4);
    tx->sign(keys_of({1}));
    ASSERT_TRUE(tx->is_complete());
    // Once complete, the size is the real one: two hex digits of raw per byte.
    EXPECT_EQ(tx->estimated_size(), tx->raw()->size() / 2);
    // The estimate counts 72 bytes for a signature with its hash type, the longest a low-S one can
    // be, so signing can only keep the size or shrink it.
    EXPECT_LE(tx->estimated_size(), 4u + 1 + 148 + 1 + 34 + 4);
}

// ---------------------------------------------------------------------------------------------
// Background input fetch

// A complete transaction paying `values` to key 1, distinct per tag.
std::string prev_tx_hex(uint8_t tag, const std::vector<int64_t>& values) {
    // The input has a coinbase's zero hash and a 2-byte script that pushes the tag. The tag
    // changes the serialised bytes and so the id; equal tags with equal values give the same
    // transaction.
    std::string h = le_hex(1, 4) + "01" + std::string(64, '0') + "ffffffff" + "02" + "01" +
                    bh2u(bytes{tag}) + "ffffffff" + zelvar::var_int(values.size());
    const std::string script = Address::from_pubkey(pub_hex(1)).to_script_hex();
    for (int64_t v : values)
        h += le_hex(static_cast<uint64_t>(v), 8) + zelvar::var_int(script.size() / 2) + script;
    return h + le_hex(0, 4);
}

// A complete transaction spending (txid, n) with scripts the reader cannot classify.
std::string spending_tx_hex(const std::vector<std::pair<std::string, uint32_t>>& prevouts) {
    // The script "0151" is one byte long and holds no key or signature, and the amounts are absent
    // from the text, so they can only come from a fetch. The single output pays 1000, which the
    // fee checks below rely on.
    std::string h = le_hex(1, 4) + zelvar::var_int(prevouts.size());
    for (const auto& [txid, n] : prevouts)
        h += bh2u(zelvar::hash_decode(txid)) + le_hex(n, 4) + "0151" + "ffffffff";
    const std::string script = Address::from_pubkey(pub_hex(9)).to_script_hex();
    return h + "01" + le_hex(1000, 8) + zelvar::var_int(script.size() / 2) + script + le_hex(0, 4);
}

// Stands in for the server connection: it records every request and cancellation, and answers from
// a table at once or, when deferred, on release. Requests arrive on the fetch thread while the
// test reads the lists, hence the lock and the snapshot methods.
class FakeNetwork : public zelvar::TxFetchNetwork {
  public:
    struct Request {
        std::string method;
        nlohmann::json params;
        bool random_server;
        CallbackPtr callback;
    };
    std::map<std::string, nlohmann::json> answers; // txid → response
    // When empty, the request for the transaction's own details gets no answer at all, as from a
    // silent server.
    std::optional<int> confirmations;
    int server_height = 0;
    // Atomic because the test sets it while a fetch thread may be reading it in queue_request.
    std::atomic<bool> defer = false; // hold the answers until release()

    void queue_request(const std::string& method, const nlohmann::json& params, bool random_server,
                       CallbackPtr callback) override {
        Request r{method, params, random_server, callback};
        {
            std::lock_guard lock(mutex_);
            requests.push_back(r);
            if (defer)
                return;
            // Marked before the answer is looked up, so a request with nothing in the table counts
            // as answered and a later release does not try it again.
            answered.push_back(callback);
        }
        // Called with the lock released: the callback may lead to another request or a
        // cancellation, which would block on the same mutex.
        answer(r);
    }
    int get_server_height() override { return server_height; }
    void cancel_requests(const CallbackPtr& callback) override {
        std::lock_guard lock(mutex_);
        cancelled.push_back(callback);
    }
    // Answers, once, every request not yet answered or cancelled.
    void release() {
        // Walks over a copy, so requests queued meanwhile are left for the next call and the lock
        // is not held while callbacks run.
        for (const auto& r : requests_snapshot()) {
            {
                std::lock_guard lock(mutex_);
                auto has = [&](const std::vector<CallbackPtr>& v) {
                    return std::find(v.begin(), v.end(), r.callback) != v.end();
                };
                if (has(cancelled) || has(answered))
                    continue;
                // Recorded under the same lock as the check above, so two overlapping calls cannot
                // both answer one request.
                answered.push_back(r.callback);
            }
            answer(r);
        }
    }
    std::vector<Request> requests_snapshot() {
        std::lock_guard lock(mutex_);
        return requests;
    }
    std::vector<CallbackPtr> cancelled_snapshot() {
        std::lock_guard lock(mutex_);
        return cancelled;
    }

  private:
    void answer(const Request& r) {
        // Answers come from another thread, as they would from the network.
        nlohmann::json response;
        // Two parameters mark the request for details of the transaction itself, which yields a
        // confirmation count. One parameter asks for the raw bytes of an earlier transaction.
        if (r.params.size() == 2) {
            if (!confirmations)
                return;
            response = {{"result", {{"confirmations", *confirmations}}}};
        } else {
            auto it = answers.find(r.params[0].get<std::string>());
            if (it == answers.end())
                return;
            response = it->second;
        }
        // Joining makes the callback finish before answer returns, while still running it on a
        // thread other than the requester's. A requester that held a lock needed by its own
        // callback would hang here.
        std::thread([cb = r.callback, response] { (*cb)(response); }).join();
    }

    // Guards the three lists below; the public settings above are outside it and are filled in by
    // the tests.
    std::mutex mutex_;
    std::vector<Request> requests;
    std::vector<CallbackPtr> cancelled;
    std::vector<CallbackPtr> answered;
};

class FakeWallet : public zelvar::TxFetchWallet {
  public:
    std::map<std::string, std::string> txs;
    // Null stands for a wallet that is offline; then only the wallet's own transactions and the
    // shared cache can supply amounts.
    std::shared_ptr<FakeNetwork> net;
    int local_height = 0;
    std::optional<std::string> get_raw_tx(const std::string& txid) override {
        auto it = txs.find(txid);
        return it == txs.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    int get_local_height() override { return local_height; }
    std::shared_ptr<zelvar::TxFetchNetwork> network() override { return net; }
};

// Counts done calls and lets the test wait for them.
struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    // The returned function keeps a pointer to this object, so the object must outlive any fetch
    // that may still call it.
    Transaction::FetchDone callback() {
        return [this] {
            std::lock_guard lock(mutex);
            ++calls;
            cv.notify_all();
        };
    }
    bool wait() {
        std::unique_lock lock(mutex);
        // The predicate covers a done call that came before the wait, and the 30 seconds keep a
        // lost call from hanging the run.
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; });
    }
    int count() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

bool fetch_running(const Transaction& tx) {
    // The fetch thread changes _fetch, so it is read under the mutex that belongs to it. A
    // non-null value means that a run is registered.
    std::lock_guard lock(tx.ephemeral.fetch->mutex);
    return tx.ephemeral.fetch->_fetch != nullptr;
}

// Waits (bounded) for the fetch to end one way or the other.
void wait_not_running(const Transaction& tx) {
    // At most 3000 rounds of 10 ms, about 30 seconds. A fetch that is abandoned does not call
    // done, so polling is the only way to see its end; a run that never stops falls through to the
    // checks that follow.
    for (int i = 0; i < 3000 && fetch_running(tx); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class TransactionFetch : public ::testing::Test {
  protected:
    void SetUp() override {
        wallet->net = net;
        for (uint8_t t = 0; t < 3; ++t) {
            // prev[t] pays 1000 + t at output 0 and 2000 + t at output 1, so an amount seen in a
            // test tells which output it came from: 1001 is output 0 of prev[1].
            prev.push_back(prev_tx_hex(salt(), {1000 + t, 2000 + t}));
            prev_id.push_back(Transaction::_txid(prev.back()));
        }
    }
    // Each test gets its own transactions, so the shared cache does not carry over.
    static uint8_t salt() {
        // Three tags are used up per test, and the counter is static because every test gets a new
        // fixture object.
        static uint8_t next = 0;
        return ++next; // wraps only after many repeats
    }
    std::shared_ptr<FakeWallet> wallet = std::make_shared<FakeWallet>();
    std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
    std::vector<std::string> prev, prev_id;
};

TEST_F(TransactionFetch, InputsFoundLocally) {
    wallet->net.reset();
    wallet->txs = {{prev_id[0], prev[0]}, {prev_id[1], prev[1]}};
    // Spends output 1 of prev[0], worth 2000, and output 0 of prev[1], worth 1001. That makes 3001
    // in and, with the output of 1000, a fee of 2001.
    Transaction tx(spending_tx_hex({{prev_id[0], 1}, {prev_id[1], 0}}));
    // Before the fetch the amounts are unknown; afterwards the same call uses the fetched ones.
    EXPECT_THROW(tx.input_value(), zelvar::InputValueMissing);
    Done done;
    ASSERT_TRUE(tx.fetch_input_data(wallet, done.callback()));
    ASSERT_TRUE(done.wait());
    wait_not_running(tx);
    const auto fetched = tx.fetched_inputs(true);
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(fetched[0].value, 2000);
    EXPECT_EQ(fetched[1].value, 1001);
    ASSERT_TRUE(fetched[0].address);
    EXPECT_EQ(std::get<Address>(*fetched[0].address), Address::from_pubkey(pub_hex(1)));
    EXPECT_EQ(tx.input_value(), 3001);
    EXPECT_EQ(tx.get_fee(), 2001);
    // Complete: nothing more to do unless forced.
    EXPECT_FALSE(tx.fetch_input_data(wallet, done.callback()));
    // Nothing is running any more, so there is nothing to cancel and the answer is false.
    EXPECT_FALSE(tx.fetch_cancel());

    // A wallet copy that does not parse counts as not found; offline, the value stays missing.
    wallet->txs[prev_id[2]] = "0100";
    Transaction broken(spending_tx_hex({{prev_id[2], 0}, {prev_id[0], 0}}));
    Done done_broken;
    ASSERT_TRUE(broken.fetch_input_data(wallet, done_broken.callback()));
    ASSERT_TRUE(done_broken.wait());
    const auto partly = broken.fetched_inputs(true);
    // The list keeps one entry per input even where nothing was found. The gap shows as a missing
    // value, and the input after it is still resolved.
    ASSERT_EQ(partly.size(), 2u);
    EXPECT_FALSE(partly[0].value);
    EXPECT_EQ(partly[1].value, 1000);

    // A transaction without inputs has nothing to look up, so the call returns false and starts no
    // run.
    Transaction none(le_hex(1, 4) + "00" + "00" + le_hex(0, 4));
    EXPECT_FALSE(none.fetch_input_data(wallet));
    EXPECT_TRUE(none.fetched_inputs().empty());
}

TEST_F(TransactionFetch, NetworkAnswersAreCheckedAndBlockHeightLearnt) {
    // The server answers prev 1 with the bytes of prev 2: neither used nor cached.
    net->answers[prev_id[0]] = {{"result", prev[0]}};
    net->answers[prev_id[1]] = {{"result", prev[2]}};
    net->confirmations = 3;
    // Three confirmations at height 100 put the block at 100 - 3 + 1 = 98. The wallet's lower
    // height of 50 would have given 48.
    net->server_height = 100;
    wallet->local_height = 50;
    // Three inputs but only two different earlier transactions; the last input asks for an output
    // number that prev[0] does not have.
    Transaction tx(spending_tx_hex({{prev_id[0], 0}, {prev_id[1], 1}, {prev_id[0], 5}}));
    Done done;
    std::vector<int> progress;
    ASSERT_TRUE(
        tx.fetch_input_data(wallet, done.callback(), [&](int p) { progress.push_back(p); }));
    ASSERT_TRUE(done.wait());
    wait_not_running(tx);

    const auto fetched = tx.fetched_inputs();
    ASSERT_EQ(fetched.size(), 3u);
    EXPECT_EQ(fetched[0].value, 1000);
    EXPECT_FALSE(fetched[1].value);
    EXPECT_FALSE(fetched[2].value); // output 5 does not exist
    EXPECT_TRUE(Transaction::tx_cache_get(prev_id[0]));
    EXPECT_FALSE(Transaction::tx_cache_get(prev_id[1]));
    // The wrong bytes are not stored under their true id either, so a server cannot fill the cache
    // with transactions nobody asked for.
    EXPECT_FALSE(Transaction::tx_cache_get(Transaction::_txid(prev[2])));
    EXPECT_EQ(tx.fetched_block_height(), 98);

    const auto requests = net->requests_snapshot();
    // prev[0] is needed by two inputs but downloaded once.
    ASSERT_EQ(requests.size(), 3u); // two downloads and the verbose one
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "blockchain.transaction.get");
        if (r.params.size() == 2) {
            EXPECT_EQ(r.params, nlohmann::json::array({*tx.txid(), true}));
            // The request about the transaction itself goes to the regular server, while the
            // downloads of earlier transactions go to random ones.
            EXPECT_FALSE(r.random_server);
        } else {
            EXPECT_TRUE(r.random_server);
        }
    }
    const auto cancelled = net->cancelled_snapshot();
    // Every request is cancelled at the end, answered or not, so no callback stays registered with
    // the network after the run.
    EXPECT_EQ(cancelled.size(), requests.size());
    for (const auto& r : requests)
        EXPECT_NE(std::find(cancelled.begin(), cancelled.end(), r.callback), cancelled.end());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);

    // Later lookups use the cache.
    Transaction again(spending_tx_hex({{prev_id[0], 1}}));
    // With no network, and nothing in the wallet's own table, the amount of 2000 can come only
    // from the cache filled by the first fetch.
    wallet->net.reset();
    Done done2;
    ASSERT_TRUE(again.fetch_input_data(wallet, done2.callback()));
    ASSERT_TRUE(done2.wait());
    wait_not_running(again);
    EXPECT_EQ(again.fetched_inputs()[0].value, 2000);
}

TEST_F(TransactionFetch, ProgressRisesInStepsOfMoreThanFive) {
    // Fresh transactions on every run, so none is in the shared cache yet.
    static int64_t run = 0;
    // The amount changes with each repetition in one process and with it the ids, so all 30
    // downloads really happen every time.
    const int64_t value = 500 + run++;
    std::vector<std::pair<std::string, uint32_t>> prevouts;
    for (uint8_t t = 0; t < 30; ++t) {
        const std::string raw = prev_tx_hex(static_cast<uint8_t>(200 + t), {value});
        const std::string id = Transaction::_txid(raw);
        net->answers[id] = {{"result", raw}};
        prevouts.emplace_back(id, 0);
    }
    net->confirmations = 1;
    Transaction tx(spending_tx_hex(prevouts));
    Done done;
    std::vector<int> progress;
    ASSERT_TRUE(
        tx.fetch_input_data(wallet, done.callback(), [&](int p) { progress.push_back(p); }));
    ASSERT_TRUE(done.wait());
    wait_not_running(tx);
    // 31 requests: 0, then 6, 12, ... (each more than 5 above the last report), 100 not reached.
    ASSERT_GE(progress.size(), 10u);
    // One request of 31 is about 3.2 percent, so it takes two of them to get more than 5 above the
    // last report.
    EXPECT_EQ(progress.front(), 0);
    EXPECT_GT(progress.back(), 90);
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_GT(progress[i] - progress[i - 1], 5);
    EXPECT_EQ(tx.input_value(), 30 * value);
}

TEST_F(TransactionFetch, SecondCallSupersedesTheFirst) {
    // Holding the answers back keeps the first run waiting until the second call arrives.
    net->defer = true;
    net->confirmations = 1;
    net->answers[prev_id[0]] = {{"result", prev[0]}};
    Transaction tx(spending_tx_hex({{prev_id[0], 0}}));
    Done first, second;
    ASSERT_TRUE(tx.fetch_input_data(wallet, first.callback()));
    // While it runs the list has one entry per input, the own record standing in.
    EXPECT_EQ(tx.fetched_inputs().size(), 1u);
    // With the argument true the list is handed out only once the fetch has finished, so it is
    // empty here while the plain call has an entry.
    EXPECT_TRUE(tx.fetched_inputs(true).empty());
    ASSERT_TRUE(tx.fetch_input_data(wallet, second.callback()));
    // The second run may queue its requests after any single release, so the answers are released
    // again and again until it ends.
    for (int i = 0; i < 3000 && fetch_running(tx); ++i) {
        net->release();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(second.wait());
    // The superseded run must end silently; its caller hears nothing, even though the transaction
    // does get its amounts.
    EXPECT_EQ(first.count(), 0);
    EXPECT_EQ(tx.fetched_inputs(true).at(0).value, 1000);
}

TEST_F(TransactionFetch, CancelAndShortTimeOut) {
    // Nothing answers: a short time-out still ends the fetch normally.
    Transaction tx(spending_tx_hex({{prev_id[2], 0}}));
    Done done;
    // The last argument limits the wait to 20 ms. The table of answers is empty, so the run can
    // end only by that limit, and it still calls done.
    ASSERT_TRUE(tx.fetch_input_data(wallet, done.callback(), {}, false, true,
                                    std::chrono::milliseconds(20)));
    ASSERT_TRUE(done.wait());
    wait_not_running(tx);
    const auto fetched = tx.fetched_inputs(true);
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_FALSE(fetched[0].value);
    // Forced, it runs again; cancelled, it ends without done.
    net->defer = true;
    Done cancelled;
    ASSERT_TRUE(tx.fetch_input_data(wallet, cancelled.callback(), {}, true));
    // True means that a run was stopped, so the second call returns false. The run is no longer
    // registered as soon as the first call returns, even if its thread is still finishing.
    EXPECT_TRUE(tx.fetch_cancel());
    EXPECT_FALSE(tx.fetch_cancel());
    EXPECT_FALSE(fetch_running(tx));
    // The run may have published its first look before the cancel; nothing it learns later
    // reaches the transaction, nor does it call done.
    const auto at_cancel = tx.fetched_inputs();
    EXPECT_TRUE(at_cancel.empty() || !at_cancel[0].value);
    // The answer becomes available only after the cancellation. Releasing before and after a pause
    // also reaches a request that the cancelled run queued late.
    net->answers[prev_id[2]] = {{"result", prev[2]}};
    net->release();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    net->release();
    const auto after = tx.fetched_inputs();
    EXPECT_EQ(after.size(), at_cancel.size());
    EXPECT_TRUE(after.empty() || !after[0].value);
    EXPECT_EQ(cancelled.count(), 0);
}

TEST_F(TransactionFetch, RecordWithoutOutpointAbandonsTheFetch) {
    wallet->txs = {{prev_id[0], prev[0]}};
    TxInput good;
    good.prevout_hash = prev_id[0];
    good.prevout_n = 0;
    good.scriptSig = "51";
    TxInput broken = good;
    // An input without a previous hash cannot be looked up. It stands second, so the good one
    // before it has been reached when the run gives up.
    broken.prevout_hash.reset();
    auto tx = Transaction::from_io({good, broken}, {output_to(9, 10)});
    Done done;
    // The call still returns true, because the fault is met by the run and not when it is started.
    ASSERT_TRUE(tx->fetch_input_data(wallet, done.callback()));
    wait_not_running(*tx);
    EXPECT_FALSE(fetch_running(*tx));
    // The run discards everything, including what it could have found for the first input, and
    // done stays uncalled, so a caller cannot count on done after a successful start.
    EXPECT_TRUE(tx->fetched_inputs().empty());
    EXPECT_EQ(done.count(), 0);
    // The next call starts over from the first input.
    ASSERT_TRUE(tx->fetch_input_data(wallet, done.callback()));
    wait_not_running(*tx);
    EXPECT_EQ(done.count(), 0);
}

TEST(TransactionFetchCache, PutAndGet) {
    // The tag and the amount differ from those of the fetch tests, so this entry cannot be one
    // they left behind.
    const std::string raw = prev_tx_hex(250, {42});
    Transaction tx(raw);
    Transaction::tx_cache_put(tx);
    const TransactionPtr copy = Transaction::tx_cache_get(Transaction::_txid(raw));
    ASSERT_TRUE(copy);
    // The cache returns an object of its own, so it stays valid after the local transaction is
    // gone.
    EXPECT_NE(copy.get(), &tx);
    EXPECT_EQ(copy->raw(), raw);
    // An id passed by the caller is used as the key without comparing it with the transaction's
    // hash, so whoever passes one must have checked it.
    Transaction::tx_cache_put(tx, std::string(64, 'a'));
    EXPECT_TRUE(Transaction::tx_cache_get(std::string(64, 'a')));
    EXPECT_FALSE(Transaction::tx_cache_get(std::string(64, 'b')));
    // A transaction without raw bytes has nothing to store and is refused with an exception, not
    // ignored.
    Transaction empty;
    EXPECT_EQ(error_of<zelvar::Error>([&] { Transaction::tx_cache_put(empty); }),
              "Please pass a tx which has a valid .raw attribute!");
}

} // namespace
