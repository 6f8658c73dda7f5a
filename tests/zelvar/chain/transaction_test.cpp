/*
 * Checks transaction bytes in both directions: hex built by hand or taken from vector files is
 * parsed into a Transaction, its fields are inspected, and it is serialized again and compared
 * with the starting hex. The same path is run for partially signed inputs, malformed bytes, edits
 * and the JSON forms. Small helpers assemble the expected hex field by field, so a wrong length,
 * byte order or placeholder shows up as a plain string difference. Parsing a Transaction is put
 * off until its contents are asked for, which is why the failure tests call inputs() after
 * construction. Error cases compare the exact message as well as the exception type.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "tests/fixtures/real_block.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/chain/xpubkey.h"

namespace {

using zelvar::Address;
using zelvar::BCDataStream;
using zelvar::bfh;
using zelvar::bh2u;
using zelvar::byte_span;
using zelvar::bytes;
using zelvar::Destination;
using zelvar::OPReturn;
using zelvar::PublicKey;
using zelvar::Script;
using zelvar::ScriptError;
using zelvar::ScriptOutputPtr;
using zelvar::SerializationError;
using zelvar::Transaction;
using zelvar::TransactionPtr;
using zelvar::TxInput;
using zelvar::TxInType;
using zelvar::TxOutput;
using zelvar::UnknownAddress;
using zelvar::ValueError;

using zelvar::test::error_of;

// Emits the lowest byte first, so le_hex(5000, 4) gives 88130000. A signed amount has to be cast
// to uint64_t by the caller, which keeps its two's complement bits. A width above 8 would shift a
// 64-bit value by 64 or more, which is undefined.
std::string le_hex(uint64_t v, size_t width) {
    bytes b;
    for (size_t i = 0; i < width; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return bh2u(b);
}

// BIP 32 test vector 1: the master key and its child m/0'.
constexpr const char* XPUB_M =
    "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265"
    "TMg7usUDFdp6W1EGMcet8";
constexpr const char* XPUB_M_0H =
    "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZeNK1VTsfTFUHCdrfp1bgwQ9x"
    "v5ski8PX9rL2dZXvgGDnw";

// Written in display order, which is the reverse of the order inside a transaction. Wherever
// expected bytes are built it goes through hash_decode first.
const std::string PREV_HASH = "8f4e2fcc20b3aa8a2f4a8a18c1fbbf1b3e4f2b5e6fa5b7fb1b1b4b9b1c3d2e1f";
const std::string GENESIS_H160 = "62e907b15cbf27d5425399ebf6f0fb50ebb88f18";

TxOutput address_output(int64_t value) {
    // The pay-to-public-key-hash script for this address is the same 25 bytes that simple_tx_hex
    // writes by hand: 76a914, the hash, then 88ac.
    return {zelvar::TYPE_ADDRESS, Address::from_P2PKH_hash(bfh(GENESIS_H160)), value};
}

// A one-input, one-output transaction in network form, put together by hand.
std::string simple_tx_hex(const std::string& script_sig_hex, uint32_t sequence = 0xffffffff,
                          const std::string& after_sequence = "") {
    // Version 1, an input count of one, the previous hash in wire order and output index 3. These
    // take 8 + 2 + 64 + 8 = 82 hex digits, an offset the truncation test relies on.
    std::string h = le_hex(1, 4) + "01" + bh2u(zelvar::hash_decode(PREV_HASH)) + le_hex(3, 4);
    // The length prefix counts bytes, hence half the number of hex digits. An odd number of digits
    // in script_sig_hex would make the prefix disagree with the script.
    h += zelvar::var_int(script_sig_hex.size() / 2) + script_sig_hex + le_hex(sequence, 4);
    // An unsigned input carries its 8-byte value right after the sequence, so this is where a
    // partial transaction passes it in. A complete one leaves it empty.
    h += after_sequence;
    // One output of 5000 to the shared hash. 0x19 is 25, the length of the script that follows,
    // and the last four bytes are a zero locktime.
    h += "01" + le_hex(5000, 8) + "1976a914" + GENESIS_H160 + "88ac" + le_hex(0, 4);
    return h;
}

// A fake DER-shaped signature with the hash-type byte; nothing here verifies signatures.
std::string fake_sig(uint8_t fill) {
    // 0x44 announces 68 bytes and 136 hex digits supply them, giving 71 bytes with the header and
    // the hash-type byte. Only the low four bits of fill matter, so fills 1 and 2 give different
    // signatures while 1 and 17 give the same one.
    return "3044" + std::string(136, "0123456789abcdef"[fill & 15]) + "41";
}

// ---------------------------------------------------------------------------------------------
// Byte stream

TEST(TransactionStream, CompactSizeBoundaries) {
    struct Case {
        int64_t n;
        std::string hex;
    };
    // Values sit on both sides of each change of width: one byte up to 252, then a marker of fd,
    // fe or ff followed by 2, 4 or 8 little-endian bytes. 253 needs the marker because the byte fd
    // is itself a marker.
    const Case cases[] = {
        {0, "00"},
        {252, "fc"},
        {253, "fdfd00"},
        {65535, "fdffff"},
        {65536, "fe00000100"},
        {4294967295LL, "feffffffff"},
        {4294967296LL, "ff0000000001000000"},
    };
    for (const auto& c : cases) {
        BCDataStream s;
        s.write_compact_size(c.n);
        EXPECT_EQ(bh2u(s.input), c.hex) << c.n;
        EXPECT_EQ(s.read_compact_size(), static_cast<uint64_t>(c.n));
        // Proves the reader used up the whole encoding, so a wrong width cannot hide behind a
        // correct number.
        EXPECT_FALSE(s.can_read_more());
    }
    BCDataStream s;
    EXPECT_EQ(error_of<SerializationError>([&] { s.write_compact_size(-1); }),
              "attempt to write size < 0");
}

TEST(TransactionStream, IntegersStringsAndReadsPastTheEnd) {
    BCDataStream s;
    s.write_int16(-2);
    s.write_uint16(0xbeef);
    s.write_int32(-3);
    s.write_uint32(0xdeadbeef);
    s.write_int64(std::numeric_limits<int64_t>::min());
    s.write_uint64(0x0102030405060708ULL);
    s.write_string("abc");
    // Reads must follow the order and widths of the writes, since the stream stores no type marks.
    // The extreme values catch lost sign extension and swapped bytes.
    EXPECT_EQ(s.read_int16(), -2);
    EXPECT_EQ(s.read_uint16(), 0xbeef);
    EXPECT_EQ(s.read_int32(), -3);
    EXPECT_EQ(s.read_uint32(), 0xdeadbeefU);
    EXPECT_EQ(s.read_int64(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(s.read_uint64(), 0x0102030405060708ULL);
    EXPECT_TRUE(s.can_read_more());
    EXPECT_EQ(s.read_string(), "abc");
    EXPECT_FALSE(s.can_read_more());
    EXPECT_EQ(error_of<SerializationError>([&] { s.read_uint32(); }),
              "attempt to read past end of buffer");

    // A length far beyond the buffer fails without wrapping around.
    BCDataStream big;
    // The marker ff followed by eight ff bytes is a length of 2^64 - 1. With the cursor at 9, a
    // plain 64-bit sum of cursor and length would wrap to 8 and look as if it lay inside the
    // buffer.
    big.write(bfh("ffffffffffffffffff"));
    EXPECT_EQ(error_of<SerializationError>([&] { big.read_string(); }),
              "attempt to read past end of buffer");

    BCDataStream empty;
    EXPECT_FALSE(empty.can_read_more());
    // A stream that was never written to reports its own message, distinct from running off the
    // end of existing data.
    EXPECT_EQ(error_of<SerializationError>([&] { empty.read_string(); }),
              "call write(bytes) before trying to deserialize");
    // Clearing has to reset the cursor together with the bytes, or the next write would be read
    // from a stale position.
    s.clear();
    EXPECT_TRUE(s.input.empty());
    EXPECT_EQ(s.read_cursor, 0u);
}

// ---------------------------------------------------------------------------------------------
// Published vectors

// The non-comment rows of a node vector file: [inputs, hex, flags].
std::vector<std::string> vector_hexes(const nlohmann::json& rows) {
    // Comment rows are arrays too, so being an array is not enough. A row counts only with at
    // least two elements and a string in second place, which is the transaction hex.
    std::vector<std::string> out;
    for (const auto& row : rows)
        if (row.is_array() && row.size() >= 2 && row[1].is_string())
            out.push_back(row[1].get<std::string>());
    return out;
}

TEST(TransactionVectors, ValidTransactionsRoundTrip) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(rows, "tx_valid.json");
    const auto hexes = vector_hexes(rows);
    // Pins the number of rows that pass the filter. Without it, a filter that dropped rows would
    // make the loop below pass while testing less.
    EXPECT_EQ(hexes.size(), 88u);
    for (const auto& hex : hexes) {
        SCOPED_TRACE(hex.substr(0, 80));
        Transaction tx(hex);
        EXPECT_EQ(tx.serialize(), hex);
        EXPECT_TRUE(tx.is_complete());
        // The value travels only with incomplete inputs, so a complete transaction from the
        // network must parse without one.
        for (const auto& txin : tx.inputs())
            EXPECT_FALSE(txin.value.has_value());
        const auto id = tx.txid();
        ASSERT_TRUE(id);
        // The id computed from the parsed object must equal the one hashed straight from the
        // original bytes, and txid_fast must agree with both.
        EXPECT_EQ(*id, Transaction::_txid(bfh(hex)));
        EXPECT_EQ(tx.txid_fast(), id);
        // The decoded form gives back each output's script.
        const auto d = zelvar::deserialize(hex);
        ASSERT_EQ(d.outputs.size(), tx.outputs().size());
        for (size_t i = 0; i < d.outputs.size(); ++i) {
            // For an output, prevout_n is its own position in the list, the index a later input
            // would use to spend it.
            EXPECT_EQ(d.outputs[i].prevout_n, i);
            EXPECT_EQ(d.outputs[i].scriptPubKey,
                      Transaction::pay_script(tx.outputs()[i].destination));
        }
    }
}

TEST(TransactionVectors, InvalidTransactionsRoundTripOrFailCleanly) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(rows, "tx_invalid.json");
    int junk = 0, other_errors = 0;
    bool negative = false, above_max_money = false;
    for (const auto& hex : vector_hexes(rows)) {
        SCOPED_TRACE(hex.substr(0, 80));
        // These vectors break validity rules, which parsing does not judge. Most therefore have to
        // round-trip, and the only accepted failure is bytes left over after the locktime.
        try {
            Transaction tx(hex);
            EXPECT_EQ(tx.serialize(), hex);
            for (const auto& o : tx.outputs()) {
                // The flags confirm that the file really exercised an output below zero and one
                // exactly a single unit above the 21 million coin limit, and that both were parsed
                // and not rejected.
                negative |= o.value < 0;
                above_max_money |= o.value == 21000000 * zelvar::COIN + 1;
            }
        } catch (const SerializationError& e) {
            if (std::string(e.what()) == "extra junk at the end")
                ++junk;
            else
                ++other_errors;
        }
    }
    EXPECT_EQ(junk, 2);
    EXPECT_EQ(other_errors, 0);
    EXPECT_TRUE(negative);
    EXPECT_TRUE(above_max_money);
}

TEST(TransactionVectors, RealBlockParsesAndMatchesItsHeader) {
    auto block = zelvar::test::read_block();
    if (!block)
        GTEST_SKIP() << "vectors not available (ZELVAR_VECTORS): "
                     << zelvar::test::REAL_BLOCK_VECTOR;
    // A block header is 80 bytes. Its hash is compared in display order, so hash_encode reverses
    // the digest and the zeros come first.
    const byte_span header(block->data(), 80);
    EXPECT_EQ(zelvar::hash_encode(zelvar::Hash(header)),
              "0000000000000000025aff8be8a55df8f89c77296db6198f272d6577325d4069");

    const auto txs = zelvar::test::block_transactions(*block);
    ASSERT_GT(txs.size(), 1u);
    std::vector<bytes> level;
    for (size_t i = 0; i < txs.size(); ++i) {
        const std::string hex = bh2u(txs[i]);
        Transaction tx(hex);
        ASSERT_EQ(tx.serialize(), hex) << "transaction " << i;
        ASSERT_TRUE(tx.is_complete()) << "transaction " << i;
        // The comparison works both ways: the first transaction has to be a coinbase and no later
        // one may be.
        EXPECT_EQ(tx.inputs()[0].type == TxInType::coinbase, i == 0);
        const auto id = tx.txid();
        ASSERT_TRUE(id);
        // Turns the displayed id back into raw digest order, because the tree hashes raw bytes and
        // the root in the header is stored that way.
        level.push_back(zelvar::hash_decode(*id));
    }
    // Folds the ids into the Merkle root, halving the list on each pass. An odd level repeats its
    // last hash first: three ids a, b, c become the pairs ab and cc, then two hashes, then one.
    // The padding also keeps level[i + 1] in range.
    while (level.size() > 1) {
        if (level.size() % 2)
            level.push_back(level.back());
        std::vector<bytes> next;
        for (size_t i = 0; i < level.size(); i += 2) {
            bytes pair = level[i];
            pair.insert(pair.end(), level[i + 1].begin(), level[i + 1].end());
            next.push_back(zelvar::Hash(pair));
        }
        level = std::move(next);
    }
    // The root follows the 4-byte version and the 32-byte previous hash, hence offset 36. A match
    // ties every parsed id, and the order of the transactions, to the header.
    EXPECT_EQ(bh2u(level[0]), bh2u(header.subspan(36, 32)));
}

// ---------------------------------------------------------------------------------------------
// Partial form

class PartialForm : public ::testing::Test {
  protected:
    static std::string name(const char* xpub, uint32_t index) {
        return zelvar::get_xpubkey(xpub, 0, index);
    }
    // Builds an input with one empty signature slot per key name. The sequence is left unset,
    // which is why the expected bytes in these tests carry feffffff, the default written for it.
    static TxInput unsigned_input(TxInType type, std::vector<std::string> names, int num_sig,
                                  int64_t value) {
        TxInput in;
        in.prevout_hash = PREV_HASH;
        in.prevout_n = 1;
        in.type = type;
        // Has to run before the move on the next line, since names can no longer be relied on for
        // its size afterwards.
        in.signatures.assign(names.size(), "");
        in.x_pubkeys = std::move(names);
        in.num_sig = num_sig;
        in.value = value;
        return in;
    }
    // The input part of a one-input transaction's hex: after version and input count.
    static std::string input_hex(const std::string& tx_hex) { return tx_hex.substr(10); }
};

TEST_F(PartialForm, UnsignedP2pkhCarriesPlaceholderNameAndValue) {
    const std::string x = name(XPUB_M_0H, 5);
    const auto [pubkey, address] = zelvar::xpubkey_to_address(x);
    auto tx =
        Transaction::from_io({unsigned_input(TxInType::p2pkh, {x}, 1, 0)}, {address_output(900)});
    const std::string hex = tx->serialize();
    // A one-byte push of ff stands where the signature will go, and the extended key name stands
    // where the public key will go. The script is followed by the sequence and then the 8-byte
    // value, which a network transaction does not have.
    const std::string script = "01ff" + zelvar::push_script(x);
    const std::string expect_input = bh2u(zelvar::hash_decode(PREV_HASH)) + le_hex(1, 4) +
                                     zelvar::var_int(script.size() / 2) + script + "feffffff" +
                                     le_hex(0, 8);
    EXPECT_EQ(input_hex(hex).substr(0, expect_input.size()), expect_input);
    EXPECT_FALSE(tx->is_complete());
    // No id is given while a signature is missing, because filling it in changes the bytes that
    // are hashed.
    EXPECT_FALSE(tx->txid());

    // Value 0 is a value: it is written and read back.
    Transaction back(hex);
    ASSERT_EQ(back.inputs().size(), 1u);
    const TxInput& in = back.inputs()[0];
    EXPECT_EQ(in.type, TxInType::p2pkh);
    EXPECT_EQ(in.value, 0);
    EXPECT_EQ(in.signatures, std::vector<std::string>{""});
    EXPECT_EQ(in.x_pubkeys, std::vector<std::string>{x});
    // Parsing resolves the name to the actual public key and address, so both forms are available
    // while x_pubkeys keeps the name needed to write the same bytes again.
    EXPECT_EQ(in.pubkeys, std::vector<std::string>{pubkey});
    ASSERT_TRUE(in.address);
    EXPECT_EQ(std::get<Address>(*in.address), address);
    EXPECT_FALSE(in.scriptSig);
    EXPECT_EQ(back.serialize(), hex);
    // The pair is signatures present, then signatures required: none of one here.
    EXPECT_EQ(back.signature_count(), std::make_pair(int64_t{0}, int64_t{1}));
}

TEST_F(PartialForm, TwoOfThreeFillsUpInKeyOrder) {
    TxInput in = unsigned_input(
        TxInType::p2sh, {name(XPUB_M, 7), name(XPUB_M_0H, 7), name(XPUB_M_0H, 8)}, 2, 50000);
    // Sorts by the derived public keys and also reorders the names inside the input, as the check
    // on in.x_pubkeys shows. This must come before a signature is placed, because slot i belongs
    // to key i of the sorted list.
    const auto [keys, names] = Transaction::get_sorted_pubkeys(in);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(in.x_pubkeys, names);
    in.signatures[1] = fake_sig(1);
    auto tx = Transaction::from_io({in}, {address_output(1000)});
    const std::string hex = tx->serialize();

    // The leading 00 is the empty element that CHECKMULTISIG consumes. Then come the three slots
    // in key order, with 01ff for each missing one, so the middle signature keeps its position.
    // The script at the end is built from names, not keys, so a cosigner can derive its own key.
    const std::string partial_script = "0001ff" + zelvar::push_script(fake_sig(1)) + "01ff" +
                                       zelvar::push_script(zelvar::multisig_script(names, 2));
    const std::string expect_input = bh2u(zelvar::hash_decode(PREV_HASH)) + le_hex(1, 4) +
                                     zelvar::var_int(partial_script.size() / 2) + partial_script +
                                     "feffffff" + le_hex(50000, 8);
    EXPECT_EQ(input_hex(hex).substr(0, expect_input.size()), expect_input);

    auto back = std::make_shared<Transaction>(hex);
    const TxInput& parsed = back->inputs()[0];
    EXPECT_EQ(parsed.type, TxInType::p2sh);
    EXPECT_EQ(parsed.num_sig, 2);
    EXPECT_EQ(parsed.signatures, (std::vector<std::string>{"", fake_sig(1), ""}));
    EXPECT_EQ(parsed.x_pubkeys, names);
    EXPECT_EQ(parsed.pubkeys, keys);
    std::vector<bytes> key_bytes;
    for (const auto& k : keys)
        key_bytes.push_back(bfh(k));
    // The parsed redeem script and address come from the resolved keys, not from the names in the
    // bytes. The address would otherwise differ from the one that holds the coins.
    const bytes redeem = Script::multisig_script(2, key_bytes);
    EXPECT_EQ(parsed.redeemScript, redeem);
    EXPECT_EQ(std::get<Address>(*parsed.address), Address::from_multisig_script(redeem));
    EXPECT_EQ(parsed.value, 50000);
    EXPECT_EQ(back->serialize(), hex);

    // The second signature completes the input: the value goes and the real script appears.
    back->edit_inputs()[0].signatures[2] = fake_sig(2);
    EXPECT_TRUE(back->is_complete());
    const std::string full = back->serialize();
    // Once two signatures exist the empty slot vanishes altogether, leaving the signatures in key
    // order and the real redeem script. A leftover 01ff would count as a signature and spoil the
    // script.
    const std::string full_script = "00" + zelvar::push_script(fake_sig(1)) +
                                    zelvar::push_script(fake_sig(2)) +
                                    zelvar::push_script(bh2u(redeem));
    // The trailing 01 is the output count. Finding it directly after the sequence shows that the
    // 8-byte value is no longer written.
    const std::string expect_full = bh2u(zelvar::hash_decode(PREV_HASH)) + le_hex(1, 4) +
                                    zelvar::var_int(full_script.size() / 2) + full_script +
                                    "feffffff" + "01";
    EXPECT_EQ(input_hex(full).substr(0, expect_full.size()), expect_full);
    ASSERT_TRUE(back->txid());
    EXPECT_EQ(*back->txid(), Transaction::_txid(full));
    Transaction again(full);
    EXPECT_EQ(again.inputs()[0].type, TxInType::p2sh);
    EXPECT_TRUE(again.is_complete());
    EXPECT_FALSE(again.inputs()[0].value);
    EXPECT_EQ(again.serialize(), full);
}

TEST_F(PartialForm, CoinbaseIsCompleteAndKeepsItsScript) {
    // An all-zero previous hash with index ffffffff marks a coinbase. Its script is four arbitrary
    // bytes, kept as they are and not read as pushes of signatures and keys.
    std::string h = le_hex(1, 4) + "01" + std::string(64, '0') + "ffffffff" + "0403a6b10c" +
                    "ffffffff" + "01" + le_hex(5000000000, 8) + "1976a914" + GENESIS_H160 + "88ac" +
                    le_hex(0, 4);
    Transaction tx(h);
    const TxInput& in = tx.inputs()[0];
    EXPECT_EQ(in.type, TxInType::coinbase);
    EXPECT_EQ(in.scriptSig, "03a6b10c");
    ASSERT_TRUE(in.address);
    EXPECT_EQ(std::get<UnknownAddress>(*in.address), UnknownAddress());
    EXPECT_TRUE(tx.is_complete());
    EXPECT_EQ(tx.serialize(), h);

    // A coinbase or unknown script cannot be rebuilt from keys and signatures, so removing the
    // stored bytes must raise an error and not yield an empty script.
    TxInput bare = in;
    bare.scriptSig.reset();
    EXPECT_EQ(error_of<zelvar::Error>([&] { Transaction::input_script(bare); }),
              "Attempted to serialize coinbase with missing scriptSig");
    bare.type = TxInType::unknown;
    EXPECT_EQ(error_of<zelvar::Error>([&] { Transaction::input_script(bare); }),
              "Cannot serialize unknown input with missing scriptSig");
}

TEST_F(PartialForm, UnclassifiableScriptsBecomeUnknownAndStayVerbatim) {
    const std::string x = name(XPUB_M, 1);
    // Each script fails at a different stage: splitting into pushes, finding a push at all,
    // resolving the key name, and matching a sensible multisig pattern. None may throw, and the
    // result is the same for all.
    const std::string scripts[] = {
        "4c",                                   // truncated push
        "51",                                   // OP_1, no push
        "01ff" + zelvar::push_script("ee" + x), // two pushes, unresolvable name
        "00" + zelvar::push_script("52" + zelvar::push_script(x) + "51ae"), // 2-of-1
        "00" + zelvar::push_script("5151ae"),                               // not multisig
    };
    for (const auto& s : scripts) {
        SCOPED_TRACE(s.substr(0, 20));
        // No value follows the sequence here. If one of these scripts were taken for an unsigned
        // input, the parser would read the outputs as a value and the round trip would break.
        const std::string h = simple_tx_hex(s);
        Transaction tx(h);
        const TxInput& in = tx.inputs()[0];
        EXPECT_EQ(in.type, TxInType::unknown);
        EXPECT_EQ(in.scriptSig, s);
        // An unknown input counts as complete because its script is already final bytes, with no
        // slot waiting for a signature.
        EXPECT_TRUE(tx.is_complete());
        EXPECT_EQ(tx.serialize(), h);
    }
}

TEST_F(PartialForm, SizeEstimateUsesDummyKeysAndSignatures) {
    // Returns bytes, half the hex length. The second argument of input_script and the third of
    // serialize_input ask for an estimate, so the 8-byte value of an unsigned input is left out.
    auto estimated_input_bytes = [](const TxInput& in, bool schnorr) {
        const std::string script = Transaction::input_script(in, true, schnorr);
        return Transaction::serialize_input(in, script, true).size() / 2;
    };
    TxInput p2pkh = unsigned_input(TxInType::p2pkh, {name(XPUB_M, 0)}, 1, 1000);
    // 36 bytes of outpoint, 1 of script length, 107 of script and 4 of sequence make 148. The
    // script is a 72-byte signature and a 33-byte key, each with a push byte. A 65-byte Schnorr
    // signature saves 7, giving 141.
    EXPECT_EQ(estimated_input_bytes(p2pkh, false), 148u);
    EXPECT_EQ(estimated_input_bytes(p2pkh, true), 141u);
    p2pkh.x_pubkeys = std::vector<std::string>{"04" + std::string(128, '1')};
    // An uncompressed key has 65 bytes instead of 33, which adds 32 to the 148.
    EXPECT_EQ(estimated_input_bytes(p2pkh, false), 180u);
    const TxInput p2sh = unsigned_input(
        TxInType::p2sh, {name(XPUB_M, 0), name(XPUB_M, 1), name(XPUB_M, 2)}, 2, 1000);
    // The redeem script is 3 + 3 * 34 = 105 bytes and needs a two-byte push prefix. With the
    // leading 00 and two 73-byte signature pushes the script is 1 + 146 + 107 = 254 bytes, so its
    // length takes 3 bytes: 36 + 3 + 254 + 4 = 297.
    EXPECT_EQ(estimated_input_bytes(p2sh, false), 297u);
}

// ---------------------------------------------------------------------------------------------
// Malformed bytes

TEST(TransactionMalformed, TruncationsFailAsReadsPastTheEnd) {
    const std::string good = simple_tx_hex("0151");
    const std::string partial =
        simple_tx_hex("01ff" + zelvar::push_script(zelvar::get_xpubkey(XPUB_M, 0, 0)), 0xfffffffe,
                      le_hex(777, 8));
    // Guards the "value" case below: if this input were not recognised as partial, its value would
    // not be read and cutting it short would test something else.
    ASSERT_EQ(Transaction(partial).inputs()[0].value, 777);
    struct Case {
        const char* what;
        std::string hex;
    };
    // Offset of the script length in hex digits: 10 for version and count, 64 for the hash, 8 for
    // the index. The script 0151 takes 2 + 4 digits from here, so the sequence starts at +6 and
    // ends at +14, exactly where the output count is cut off.
    const size_t script_at = 10 + 64 + 8;
    const Case cases[] = {
        {"version", good.substr(0, 6)},
        {"input count", good.substr(0, 8)},
        {"inputs promised", good.substr(0, 10)},
        {"script", good.substr(0, script_at + 2)},
        {"sequence", good.substr(0, script_at + 4 + 4)},
        {"value", partial.substr(0, partial.find(le_hex(777, 8)) + 6)},
        {"output count", good.substr(0, script_at + 14)},
        {"output script", good.substr(0, good.size() - 20)},
        {"locktime", good.substr(0, good.size() - 2)},
        // A version, then 0xff and 2^64 - 1 inputs: refused before anything is reserved.
        {"huge count", "01000000ffffffffffffffffff"},
        {"huge script", le_hex(1, 4) + "01" + std::string(72, '0') + "ffffffffffffffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Constructing from hex does not parse yet, so inputs() is needed to trigger the failure.
        // The exception is expected from that call, whichever field was cut.
        EXPECT_EQ(error_of<SerializationError>([&] { Transaction(c.hex).inputs(); }),
                  "attempt to read past end of buffer");
    }
    EXPECT_EQ(error_of<SerializationError>([&] { Transaction(good + "00").inputs(); }),
              "extra junk at the end");
    EXPECT_EQ(error_of<SerializationError>([&] { zelvar::deserialize(good + "0000"); }),
              "extra junk at the end");
    EXPECT_THROW(zelvar::deserialize("0g"), ValueError);
}

TEST(TransactionMalformed, AmountsOutOfRange) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    // Builds one input with the script 51 and one output per amount, each with the one-byte script
    // 51. The amounts are written as raw 64-bit patterns, so negative ones reach the parser
    // unchanged.
    auto tx_with = [](std::vector<int64_t> values) {
        std::string h = le_hex(1, 4) + "01" + bh2u(zelvar::hash_decode(PREV_HASH)) + le_hex(0, 4) +
                        "0151ffffffff" + zelvar::var_int(values.size());
        for (int64_t v : values)
            h += le_hex(static_cast<uint64_t>(v), 8) + "0151";
        return h + le_hex(0, 4);
    };
    // Each amount fits in 64 bits but their sum does not. The limit applies to the running total,
    // since signed overflow would be undefined behaviour in C++.
    EXPECT_EQ(error_of<SerializationError>([&] {
                  zelvar::deserialize(tx_with({max, 1}));
              }),
              "transaction amounts out of range");
    EXPECT_EQ(error_of<SerializationError>([&] {
                  zelvar::deserialize(tx_with({-max, -max, -max}));
              }),
              "transaction amounts out of range");
    // A negative amount alone still parses.
    EXPECT_EQ(zelvar::deserialize(tx_with({-1, max})).outputs[0].value, -1);
    // The largest total is still allowed, and one step below the smallest is refused, which fixes
    // both ends of the range.
    EXPECT_EQ(zelvar::add_amounts(max - 1, 1), max);
    EXPECT_THROW(zelvar::add_amounts(std::numeric_limits<int64_t>::min(), -1), SerializationError);
}

// ---------------------------------------------------------------------------------------------
// Small tables

TEST(TransactionScripts, OutputScriptClassification) {
    const std::string h = GENESIS_H160;
    const std::string key33 = "02" + std::string(64, 'a');
    const std::string key65 = "04" + std::string(128, 'b');
    struct Case {
        std::string script;
        int type;
        std::string destination; // display or key hex
    };
    // The templates must match to the byte. 88ad in place of 88ac, a missing final 87, or the
    // prefix 04 on a 33-byte key all fall back to a raw script, as does an empty one.
    const Case cases[] = {
        {"a914" + h + "87", zelvar::TYPE_ADDRESS, Address::from_P2SH_hash(bfh(h)).to_ui_string()},
        {"76a914" + h + "88ac", zelvar::TYPE_ADDRESS,
         Address::from_P2PKH_hash(bfh(h)).to_ui_string()},
        {"21" + key33 + "ac", zelvar::TYPE_PUBKEY, key33},
        {"41" + key65 + "ac", zelvar::TYPE_PUBKEY, key65},
        {"76a914" + h + "88ad", zelvar::TYPE_SCRIPT, ""}, // wrong last byte
        {"a914" + h + "88", zelvar::TYPE_SCRIPT, ""},
        {"21" + ("04" + std::string(64, 'a')) + "ac", zelvar::TYPE_SCRIPT, ""},
        {"", zelvar::TYPE_SCRIPT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const bytes s = bfh(c.script);
        const auto [type, dest] = zelvar::get_address_from_output_script(s);
        EXPECT_EQ(type, c.type);
        if (c.type == zelvar::TYPE_SCRIPT)
            EXPECT_EQ(std::get<ScriptOutputPtr>(dest)->script(), s);
        else if (c.type == zelvar::TYPE_PUBKEY)
            EXPECT_EQ(bh2u(std::get<PublicKey>(dest).pubkey()), c.destination);
        else
            EXPECT_EQ(std::get<Address>(dest).to_ui_string(), c.destination);
        // Whatever kind was chosen, turning the destination back into a script must give the
        // original bytes, or spending to a parsed output would change it.
        EXPECT_EQ(bh2u(zelvar::to_script(dest)), c.script);
    }
}

TEST(TransactionScripts, MultisigScriptLimits) {
    const std::vector<std::string> keys(15, "ff00");
    // 51 and 52 are the opcodes for the numbers 1 and 2, here one signature out of two keys. Each
    // key is preceded by its length in bytes, and ae is CHECKMULTISIG. Key contents are not
    // checked, which is why short dummies work.
    EXPECT_EQ(zelvar::multisig_script({"ab", "cdef"}, 1), "5101ab02cdef52ae");
    EXPECT_NO_THROW(zelvar::multisig_script(keys, 15));
    auto sixteen = keys;
    sixteen.push_back("ff01");
    // The count of keys is limited to 15, and the required number has to lie between 1 and the
    // number of keys.
    EXPECT_THROW(zelvar::multisig_script(sixteen, 1), ScriptError);
    EXPECT_THROW(zelvar::multisig_script({"ab"}, 2), ScriptError);
    EXPECT_THROW(zelvar::multisig_script({"ab"}, 0), ScriptError);
}

TEST(TransactionScripts, OpReturnLimits) {
    // Empty text gives the bare opcode 6a with no push after it, not a push of zero bytes.
    EXPECT_EQ(bh2u(zelvar::to_script(OPReturn::output_for_stringdata("").destination)), "6a");
    const auto hi = OPReturn::output_for_stringdata("hi");
    EXPECT_EQ(hi.type, zelvar::TYPE_SCRIPT);
    EXPECT_EQ(hi.value, 0);
    EXPECT_EQ(bh2u(zelvar::to_script(hi.destination)), "6a026869");
    // 220 bytes of UTF-8 (two-byte characters) fit; one more byte does not.
    std::string text;
    // The limit is on encoded bytes, not characters: 110 characters of two bytes each make 220.
    // With the opcode and a two-byte push prefix the script is 223 bytes, the same ceiling the raw
    // form has.
    for (int i = 0; i < 110; ++i)
        text += "\xc3\xa9";
    EXPECT_NO_THROW(OPReturn::output_for_stringdata(text));
    EXPECT_EQ(error_of<OPReturn::TooLarge>([&] { OPReturn::output_for_stringdata(text + "x"); }),
              "OP_RETURN message too large, needs to be no longer than 220 bytes");
    EXPECT_EQ(error_of<zelvar::Error>([] { OPReturn::output_for_stringdata(nlohmann::json(5)); }),
              "OP_RETURN parameter needs to be of type str!");

    // 444 hex digits are 222 bytes, and the opcode 6a brings the script to 223. The space and
    // newline around it must be stripped before decoding.
    const std::string data222(444, 'a');
    EXPECT_EQ(
        zelvar::to_script(OPReturn::output_for_rawhex(" " + data222 + "\n").destination).size(),
        223u);
    EXPECT_EQ(error_of<OPReturn::TooLarge>([&] { OPReturn::output_for_rawhex(data222 + "aa"); }),
              "OP_RETURN script too large, needs to be no longer than 223 bytes");
    EXPECT_EQ(bh2u(zelvar::to_script(OPReturn::output_for_rawhex("empty").destination)), "6a");
    // Raw hex is appended after 6a as given, with no push added, so the caller supplies the push
    // byte, here 04 for four bytes of data.
    EXPECT_EQ(bh2u(zelvar::to_script(OPReturn::output_for_rawhex("0401020304").destination)),
              "6a0401020304");
    EXPECT_EQ(error_of<OPReturn::Error>([] { OPReturn::output_for_rawhex("zz"); }),
              "OP_RETURN script expected to be hexadecimal bytes");
    EXPECT_EQ(
        error_of<OPReturn::Error>([] { OPReturn::output_for_rawhex(nlohmann::json::array()); }),
        "OP_RETURN parameter needs to be of type str!");
}

TEST(TransactionText, FromStrAndConstruction) {
    const std::string h = simple_tx_hex("0151");
    EXPECT_EQ(zelvar::tx_from_str("  " + h + "\n"), h);
    auto tx = std::make_shared<Transaction>(h);
    // The text form accepts either bare hex or a JSON object with a "hex" member, so the output of
    // as_dict can be fed straight back in.
    const std::string dict = tx->as_dict().dump();
    EXPECT_EQ(zelvar::tx_from_str(dict), h);
    EXPECT_EQ(error_of<ValueError>([] { zelvar::tx_from_str(" \t"); }), "empty string");
    EXPECT_THROW(zelvar::tx_from_str("{\"hex2\": \"00\"}"), ValueError);
    EXPECT_THROW(zelvar::tx_from_str("not hex"), ValueError);

    // The double braces make nlohmann build an object with the single member "hex", not an array
    // of two strings.
    EXPECT_EQ(Transaction(nlohmann::json{{"hex", h}}).serialize(), h);
    // Blank text and JSON null both give a transaction with no raw bytes, while odd-length hex, a
    // number or an object without "hex" is an error.
    EXPECT_FALSE(Transaction("   ").raw());
    EXPECT_FALSE(Transaction(nlohmann::json()).raw());
    EXPECT_THROW(Transaction("abc"), ValueError);
    EXPECT_EQ(error_of<zelvar::Error>([] { (void)Transaction(nlohmann::json(3)); }),
              "cannot initialize transaction");
    EXPECT_EQ(error_of<zelvar::Error>([] { (void)Transaction(nlohmann::json::object()); }),
              "cannot initialize transaction");

    const auto d = tx->as_dict();
    EXPECT_EQ(d["hex"], h);
    EXPECT_EQ(d["complete"], true);
    EXPECT_EQ(d["final"], true);
}

TEST(TransactionText, IsFinal) {
    struct Case {
        uint32_t sequence;
        bool final_;
    };
    // The border lies between 0xfffffffd and 0xfffffffe: only the two highest sequence numbers
    // count as final.
    for (const Case c : {Case{0xffffffff, true}, Case{0xfffffffe, true}, Case{0xfffffffd, false},
                         Case{0, false}}) {
        Transaction tx(simple_tx_hex("0151", c.sequence));
        EXPECT_EQ(tx.is_final(), c.final_) << c.sequence;
    }
    TxInput absent;
    absent.prevout_hash = PREV_HASH;
    absent.prevout_n = 0;
    absent.scriptSig = "51";
    TxInput early = absent;
    early.sequence = 1;
    // An input without a sequence counts as final, and one low sequence among several inputs is
    // enough to make the whole transaction not final.
    EXPECT_TRUE(Transaction::from_io({absent}, {})->is_final());
    EXPECT_FALSE(Transaction::from_io({absent, early}, {})->is_final());
}

TEST(TransactionEdit, Bip69OrderAndEditing) {
    auto in = [](std::string hash, uint32_t n) {
        TxInput t;
        t.prevout_hash = std::move(hash);
        t.prevout_n = n;
        t.scriptSig = "51";
        return t;
    };
    const std::string a(64, 'a'), b(64, 'b');
    auto script_out = [](const std::string& hex, int64_t value) {
        return TxOutput{zelvar::TYPE_SCRIPT, zelvar::ScriptOutput::protocol_factory(bfh(hex)),
                        value};
    };
    // The inputs test both sort keys: the hash first, then the index as a number, so 2 comes
    // before 10, which a text comparison would reverse. Two outputs share the value 10, so their
    // scripts decide, and 53 goes before 5351 because it is a prefix of it.
    auto tx = Transaction::from_io(
        {in(b, 0), in(a, 10), in(a, 2), in(b, 1)},
        {script_out("52", 20), script_out("5351", 10), script_out("53", 10), script_out("51", 30)});
    // Forces the bytes to be written before the sort, so there is a stored form that the edit has
    // to discard.
    const std::string before = tx->str();
    tx->BIP_LI01_sort();
    EXPECT_FALSE(tx->raw()); // edited: written again on demand
    std::vector<std::pair<std::string, uint32_t>> order;
    for (const auto& t : tx->inputs())
        order.emplace_back(*t.prevout_hash, *t.prevout_n);
    EXPECT_EQ(order,
              (std::vector<std::pair<std::string, uint32_t>>{{a, 2}, {a, 10}, {b, 0}, {b, 1}}));
    std::vector<std::string> scripts;
    for (const auto& o : tx->outputs())
        scripts.push_back(Transaction::pay_script(o.destination));
    EXPECT_EQ(scripts, (std::vector<std::string>{"53", "5351", "52", "51"}));
    EXPECT_NE(tx->str(), before);

    EXPECT_THROW(tx->add_outputs({TxOutput{zelvar::TYPE_ADDRESS, UnknownAddress(), 1}}),
                 zelvar::Error);
    tx->add_outputs({address_output(5)});
    // Four original outputs plus the one just added. The refused call with an unknown address must
    // have left nothing behind.
    EXPECT_EQ(tx->outputs().size(), 5u);
    EXPECT_TRUE(tx->has_address(Address::from_P2PKH_hash(bfh(GENESIS_H160))));
    // The hash is the same but the address kind is not, so comparing the hash alone would give a
    // wrong match.
    EXPECT_FALSE(tx->has_address(Address::from_P2SH_hash(bfh(GENESIS_H160))));
    tx->set_locktime(500000);
    Transaction back(tx->str());
    EXPECT_EQ(back.locktime(), 500000u);
    EXPECT_EQ(back.serialize(), tx->serialize());
}

TEST(TransactionEdit, LazyParseFromManyThreads) {
    const std::string h = simple_tx_hex("0151");
    for (int round = 0; round < 20; ++round) {
        // A new object is needed in each round, because the parse happens once per object and only
        // the first accesses can race. The const type limits the threads to the reading methods.
        auto tx = std::make_shared<const Transaction>(h);
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                if (tx->inputs().size() == 1 && tx->outputs().size() == 1 && tx->str() == h)
                    ++ok;
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(ok.load(), 4);
    }
    auto tx = std::make_shared<Transaction>(h);
    // Replacing the bytes has to drop what was parsed before, so inputs() shows the new script and
    // not the old one.
    tx->update(simple_tx_hex("52"));
    EXPECT_EQ(tx->inputs()[0].scriptSig, "52");
    EXPECT_FALSE(tx->deserialize()); // already parsed
    auto copy = tx->clone();
    EXPECT_NE(copy.get(), tx.get());
    EXPECT_EQ(copy->serialize(), tx->serialize());
}

TEST(TransactionJson, InputRecordsRoundTrip) {
    // In these raw strings the double quote just before each closing parenthesis is part of the
    // JSON text, so the inserted hash and address end up quoted. Three signatures against two
    // names is accepted, as reading does not compare the lengths.
    const std::string text = R"({
        "prevout_hash": ")" + PREV_HASH +
                             R"(",
        "prevout_n": 4294967295,
        "sequence": 7,
        "height": 100,
        "type": "p2sh",
        "address": ")" + Address::from_P2SH_hash(bfh(GENESIS_H160)).to_ui_string() +
                             R"(",
        "x_pubkeys": ["02aa", "03bb"],
        "signatures": [null, "3041", ""],
        "num_sig": 2,
        "value": 0,
        "redeemScript": "51ae",
        "coinbase": false
    })";
    const auto j = nlohmann::ordered_json::parse(text);
    TxInput in = j.get<TxInput>();
    // The largest 32-bit index has to survive, which it would not if it passed through a signed
    // 32-bit integer.
    EXPECT_EQ(in.prevout_n, 4294967295u);
    EXPECT_EQ(in.type, TxInType::p2sh);
    // JSON null and an empty string both mean a missing signature and become "". On the way out
    // both are written as null, so the first output differs from this text but is stable from then
    // on.
    EXPECT_EQ(in.signatures, (std::vector<std::string>{"", "3041", ""}));
    EXPECT_EQ(in.value, 0);
    EXPECT_FALSE(in.pubkeys);
    EXPECT_EQ(in.redeemScript, bfh("51ae"));
    EXPECT_EQ(std::get<Address>(*in.address), Address::from_P2SH_hash(bfh(GENESIS_H160)));
    // Keys that TxInput has no field for are kept in the order they arrived and written again, so
    // reading and saving a record loses nothing.
    EXPECT_EQ(in.extra.dump(), R"({"height":100,"coinbase":false})");

    const nlohmann::ordered_json out(in);
    EXPECT_EQ(out["signatures"].dump(), R"([null,"3041",null])");
    EXPECT_EQ(out["redeemScript"], "51ae");
    EXPECT_EQ(out.back(), false); // unknown keys come last, in their order
    EXPECT_EQ(nlohmann::ordered_json(out.get<TxInput>()), out);
    // The unordered JSON form reads the same.
    EXPECT_EQ(nlohmann::json(nlohmann::json(in).get<TxInput>()), nlohmann::json(in));

    EXPECT_EQ(nlohmann::ordered_json::parse("{}").get<TxInput>().type, TxInType::unknown);
    EXPECT_EQ(error_of<zelvar::Error>(
                  [] { nlohmann::ordered_json::parse(R"({"type":"p2wpkh"})").get<TxInput>(); }),
              "Unknown txin type");
    for (const char* bad :
         {R"({"prevout_n":"1"})", R"({"value":1.5})", R"({"x_pubkeys":"02"})",
          R"({"signatures":[1]})", R"({"redeemScript":"xyz"})", R"({"prevout_n":-1})"}) {
        // Each object has a single member, so its first key is the faulty one. The message has to
        // name it in quotes, to tell the reader which field of a record was wrong.
        const std::string key = nlohmann::json::parse(bad).begin().key();
        EXPECT_NE(error_of<zelvar::Error>([&] {
                      nlohmann::ordered_json::parse(bad).get<TxInput>();
                  }).find("\"" + key + "\""),
                  std::string::npos)
            << bad;
    }
}

TEST(TransactionJson, DecodedForm) {
    // The script 51 holds no push, so the input is decoded as unknown with its script kept, and
    // the output is the one paying the shared hash.
    const std::string h = simple_tx_hex("51");
    const nlohmann::json d(zelvar::deserialize(h));
    EXPECT_EQ(d["version"], 1);
    EXPECT_EQ(d["lockTime"], 0);
    EXPECT_EQ(d["inputs"][0]["type"], "unknown");
    EXPECT_EQ(d["inputs"][0]["scriptSig"], "51");
    EXPECT_EQ(d["inputs"][0]["prevout_hash"], PREV_HASH);
    EXPECT_EQ(d["outputs"][0]["value"], 5000);
    EXPECT_EQ(d["outputs"][0]["type"], zelvar::TYPE_ADDRESS);
    EXPECT_EQ(d["outputs"][0]["prevout_n"], 0);
    EXPECT_EQ(d["outputs"][0]["scriptPubKey"], "76a914" + GENESIS_H160 + "88ac");
    EXPECT_EQ(d["outputs"][0]["address"],
              Address::from_P2PKH_hash(bfh(GENESIS_H160)).to_ui_string());
    Transaction tx(h);
    // The first call does the parse and returns the decoded form, equal to what the free function
    // gives. A second call returns nothing, because the transaction is already parsed.
    const auto once = tx.deserialize();
    ASSERT_TRUE(once);
    EXPECT_EQ(nlohmann::json(*once), d);
    EXPECT_FALSE(tx.deserialize());
}

} // namespace
