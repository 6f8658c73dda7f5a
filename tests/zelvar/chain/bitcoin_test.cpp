/*
 * Pins the byte-level helpers of the chain code to fixed answers: digests, hex and integer
 * conversions, script opcodes and pushes, and the base 58 and base 43 text forms. Most cases feed
 * a literal in and compare with a literal, and encoders are paired with their decoders so that
 * both directions are held. The cases share no state and can run in any order. They also keep two
 * kinds of failure apart: an empty optional where a caller is expected to carry on, and a typed
 * exception, often with its exact message, where input is refused.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tests/fixtures/test_support.h"
#include "zelvar/chain/bitcoin.h"

namespace {

using zelvar::bfh;
using zelvar::bh2u;
using zelvar::bytes;

// ---------------------------------------------------------------------------------------------
// Hashes

TEST(BitcoinHashes, KnownDigests) {
    EXPECT_EQ(bh2u(zelvar::sha256(std::string_view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The text and byte overloads are compared with each other, so the literal above vouches for
    // both.
    EXPECT_EQ(zelvar::sha256(std::string_view("abc")), zelvar::sha256(bytes{'a', 'b', 'c'}));
    // Double SHA-256 of the empty string, and of "hello".
    EXPECT_EQ(bh2u(zelvar::Hash(std::string_view(""))),
              "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    EXPECT_EQ(bh2u(zelvar::Hash(std::string_view("hello"))),
              "9595c9df90075148eb06860365df33584b75bff782a510c6cd4883a419833d50");
    EXPECT_EQ(zelvar::double_sha256(bytes{'h', 'e', 'l', 'l', 'o'}),
              zelvar::Hash(std::string_view("hello")));
    // HASH160 of the generator point, compressed (the P2PKH hash of secret 1).
    const bytes g = bfh("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    EXPECT_EQ(bh2u(zelvar::hash_160(g)), "751e76e8199196d454941c45d1b3a323f1433bd6");
    // Both spellings must stay interchangeable; only `hash_160` is pinned to a literal, and
    // `hash160` inherits it through this comparison.
    EXPECT_EQ(zelvar::hash160(g), zelvar::hash_160(g));
    EXPECT_EQ(bh2u(zelvar::ripemd160(bytes{})), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
}

TEST(BitcoinHashes, HmacSha512Rfc4231) {
    // RFC 4231 test cases 1 and 2.
    EXPECT_EQ(bh2u(zelvar::hmac_sha_512(bytes(20, 0x0b), zelvar::to_bytes("Hi There"))),
              "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
              "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854");
    EXPECT_EQ(bh2u(zelvar::hmac_sha_512(zelvar::to_bytes("Jefe"),
                                        zelvar::to_bytes("what do ya want for nothing?"))),
              "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
              "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
    // An empty key and an empty message are valid input, and the digest still has its full 512
    // bits, or 64 bytes.
    EXPECT_EQ(zelvar::hmac_sha_512(bytes{}, bytes{}).size(), 64u);
}

// ---------------------------------------------------------------------------------------------
// Conversions

TEST(BitcoinConversions, HexAndHashOrder) {
    // Hashes are displayed in the reverse of their stored byte order, so 01 02 ff is written as
    // ff0201. The decoder undoes this and accepts upper-case digits, while the encoder writes
    // lower case.
    EXPECT_EQ(zelvar::hash_encode(bfh("0102ff")), "ff0201");
    EXPECT_EQ(zelvar::hash_decode("FF0201"), bfh("0102ff"));
    EXPECT_EQ(zelvar::hash_to_hex_str(bfh("abcd")), "cdab");
    EXPECT_EQ(zelvar::hex_str_to_hash("cdab"), bfh("abcd"));
    // The reversal moves whole bytes, not single digits: 0a 0B 0c becomes 0c 0b 0a, with the case
    // normalised on the way.
    EXPECT_EQ(zelvar::rev_hex("0a0B0c"), "0c0b0a");
    EXPECT_EQ(zelvar::rev_hex(""), "");
}

TEST(BitcoinConversions, IntToHexAndVarInt) {
    // The second argument is a width in bytes and the output is little-endian, so 1 in four bytes
    // is 01 00 00 00. Without it the width is one byte.
    EXPECT_EQ(zelvar::int_to_hex(1, 4), "01000000");
    EXPECT_EQ(zelvar::int_to_hex(0), "00");
    EXPECT_EQ(zelvar::int_to_hex(0xffffffffffffffffULL, 8), "ffffffffffffffff");
    // The width may exceed the integer's own eight bytes; the rest is padding, here 34 12 followed
    // by eight zero bytes.
    EXPECT_EQ(zelvar::int_to_hex(0x1234, 10), "34120000000000000000");
    // 256 needs two bytes, so a width of one is refused instead of being cut down to 00.
    EXPECT_THROW(zelvar::int_to_hex(256, 1), std::logic_error);
    EXPECT_THROW(zelvar::int_to_hex(-1, 4), std::logic_error);

    // Rows sit on both sides of each change of form. Values up to 252 are a single byte; then fd,
    // fe and ff announce two, four and eight little-endian bytes. 253 is the first that needs a
    // marker, giving fd followed by fd00.
    struct Row {
        uint64_t value;
        const char* hex;
    };
    const Row rows[] = {
        {0, "00"},
        {252, "fc"},
        {253, "fdfd00"},
        {65535, "fdffff"},
        {65536, "fe00000100"},
        {4294967295ULL, "feffffffff"},
        {4294967296ULL, "ff0000000001000000"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(zelvar::var_int(r.value), r.hex) << r.value;
    EXPECT_THROW(zelvar::var_int(-5), std::logic_error);
}

TEST(BitcoinConversions, BigEndianIntegers) {
    using zelvar::cpp_int;
    // Zero and the empty vector stand for each other, so leading zero bytes do not survive a round
    // trip: 000102 reads as 258, which is written back as 0102.
    EXPECT_EQ(zelvar::bytes_to_int(bytes{}), 0);
    EXPECT_EQ(zelvar::bytes_to_int(bfh("000102")), 258);
    EXPECT_EQ(zelvar::int_to_bytes(0), bytes{});
    EXPECT_EQ(zelvar::int_to_bytes(258), bfh("0102"));
    const bytes n = bfh("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    // A 32-byte value shows that nothing on the way is narrowed to a machine integer.
    EXPECT_EQ(zelvar::int_to_bytes(zelvar::bytes_to_int(n)), n);
    EXPECT_EQ(zelvar::bytes_to_int(n) % 1000, cpp_int(337)); // n ends in ...494337
    EXPECT_THROW(zelvar::int_to_bytes(cpp_int(-1)), std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// Opcodes and pushes

TEST(BitcoinOpcodes, NamesBothWays) {
    EXPECT_EQ(zelvar::opcode_name(0x00), "OP_0");
    EXPECT_EQ(zelvar::opcode_name(0x51), "OP_1");
    EXPECT_EQ(zelvar::opcode_name(0x60), "OP_16");
    EXPECT_EQ(zelvar::opcode_name(0xb1), "OP_CHECKLOCKTIMEVERIFY");
    EXPECT_EQ(zelvar::opcode_name(0xb2), "OP_CHECKSEQUENCEVERIFY");
    EXPECT_EQ(zelvar::opcode_name(0xbc), "OP_REVERSEBYTES");
    EXPECT_EQ(zelvar::opcode_name(0xcd), "OP_OUTPUTBYTECODE");
    // Values on the edges of the unnamed ranges: 0x01 and 0x4b are direct pushes, 0xbd and 0xbf
    // lie in the gap between the two named blocks, and 0xce and 0xff come after the last name.
    for (int v : {0x01, 0x4b, 0xbd, 0xbf, 0xce, 0xff})
        EXPECT_FALSE(zelvar::opcode_name(uint8_t(v))) << v;

    // Several names may lead to one value, but a value has one display name: OP_NOP2 resolves to
    // 0xb1, which is shown as OP_CHECKLOCKTIMEVERIFY.
    EXPECT_EQ(zelvar::opcode_value("OP_FALSE"), 0x00);
    EXPECT_EQ(zelvar::opcode_value("OP_TRUE"), 0x51);
    EXPECT_EQ(zelvar::opcode_value("OP_NOP2"), 0xb1);
    EXPECT_EQ(zelvar::opcode_value("OP_NOP3"), 0xb2);
    EXPECT_EQ(zelvar::opcode_value("OP_CHECKDATASIG"), 0xba);
    EXPECT_FALSE(zelvar::opcode_value("OP_NOPE"));
    // The lookup is case-sensitive.
    EXPECT_FALSE(zelvar::opcode_value("op_dup"));

    // Every named value maps back to itself through its display name.
    int named = 0;
    for (int v = 0; v < 256; ++v) {
        if (auto name = zelvar::opcode_name(uint8_t(v))) {
            // The round trip alone would pass over a name that went missing, so the names are
            // counted too: 1 + 113 + 14 makes 128.
            ++named;
            EXPECT_EQ(zelvar::opcode_value(*name), v) << *name;
        }
    }
    // 0x00, 0x4c-0xbc and 0xc0-0xcd.
    EXPECT_EQ(named, 1 + (0xbc - 0x4c + 1) + (0xcd - 0xc0 + 1));
}

TEST(BitcoinPushes, MinimalAndNonMinimal) {
    // The minimal form replaces a push by a single opcode where one exists: 0x01 becomes 51, 0x10
    // becomes 60 and 0x81, the script number -1, becomes 4f. 0x11 is 17, one past the small
    // numbers, so both forms need the length byte.
    struct Row {
        bytes data;
        const char* minimal;
        const char* non_minimal;
    };
    const Row rows[] = {
        {{}, "00", "00"},
        {{0x00}, "00", "0100"},
        {{0x01}, "51", "0101"},
        {{0x10}, "60", "0110"},
        {{0x11}, "0111", "0111"},
        {{0x81}, "4f", "0181"},
        {{0x00, 0x01}, "020001", "020001"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(bh2u(zelvar::push_script_bytes(r.data)), r.minimal) << bh2u(r.data);
        EXPECT_EQ(bh2u(zelvar::push_script_bytes(r.data, false)), r.non_minimal) << bh2u(r.data);
    }

    // Lengths on each side of a change of prefix. Up to 75 the length is the opcode itself; after
    // that 4c, 4d and 4e carry one, two and four little-endian length bytes, so 256 gives 4d 0001.
    struct Size {
        size_t length;
        const char* prefix;
    };
    const Size sizes[] = {{75, "4b"},      {76, "4c4c"},      {255, "4cff"},
                          {256, "4d0001"}, {65535, "4dffff"}, {65536, "4e00000100"}};
    for (const auto& s : sizes) {
        bytes data(s.length, 0xab);
        bytes pushed = zelvar::push_script_bytes(data);
        bytes expected = bfh(s.prefix);
        EXPECT_EQ(zelvar::op_push(s.length), s.prefix);
        // This has to stop the case on failure, because the comparisons below read `pushed` at
        // offsets that exist only when the size is right.
        ASSERT_EQ(pushed.size(), expected.size() + s.length) << s.length;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pushed.begin())) << s.length;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), pushed.begin() + expected.size()));
    }
    // Here the data is hex text. 0x0A is 10, so its minimal form is the opcode 0x50 + 10 = 5a,
    // while 0x11 has no such opcode.
    EXPECT_EQ(zelvar::push_script("11"), "0111");
    EXPECT_EQ(zelvar::push_script("0A"), "5a");
    EXPECT_EQ(zelvar::push_script("0a", false), "010a");
}

// ---------------------------------------------------------------------------------------------
// Base58 / Base43

TEST(BitcoinBase58, PublishedVectorsBothWays) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(rows, "base58_encode_decode.json");
    // With no rows the loop would pass without having compared anything.
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        const bytes data = bfh(row[0].get<std::string>());
        const std::string text = row[1].get<std::string>();
        EXPECT_EQ(zelvar::base_encode(data, 58), text) << row;
        EXPECT_EQ(zelvar::base_decode(text, std::nullopt, 58), data) << row;
        EXPECT_EQ(zelvar::Base58::encode(data), text) << row;
        // The class decoder throws on empty text where `base_decode` returns an empty vector, so
        // the empty row is left out for it alone.
        if (!text.empty()) {
            EXPECT_EQ(zelvar::Base58::decode(text), data) << row;
        }
    }
}

TEST(BitcoinBase58, ZerosAndEmpty) {
    // One alphabet-zero character per leading zero byte, nothing more.
    EXPECT_EQ(zelvar::base_encode(bytes{}, 58), "");
    EXPECT_EQ(zelvar::base_encode(bytes{0}, 58), "1");
    EXPECT_EQ(zelvar::base_encode(bytes(10, 0), 58), "1111111111");
    // The zero byte becomes '1', the first character of the alphabet, and the value 1 becomes '2',
    // the second.
    EXPECT_EQ(zelvar::base_encode(bytes{0x00, 0x01}, 58), "12");
    EXPECT_EQ(zelvar::base_decode("", std::nullopt, 58), bytes{});
    EXPECT_EQ(zelvar::base_decode("1111111111", std::nullopt, 58), bytes(10, 0));
    EXPECT_EQ(zelvar::base_encode(bytes{0, 0}, 43), "00");
    EXPECT_EQ(zelvar::base_decode("00", std::nullopt, 43), bytes(2, 0));

    EXPECT_EQ(zelvar::Base58::decode("1"), bytes{0});
    // A try block is used instead of EXPECT_THROW so that the message can be compared as well;
    // ADD_FAILURE runs only if nothing was thrown.
    try {
        zelvar::Base58::decode("");
        ADD_FAILURE() << "empty text decoded";
    } catch (const zelvar::Base58Error& e) {
        EXPECT_STREQ(e.what(), "string cannot be empty");
    }
}

// Decoding is quadratic in the length, so text far longer than any key is refused unread.
TEST(BitcoinBase58, OverlongTextRefusedQuickly) {
    // The bound is inclusive: text of exactly this length is still decoded.
    const std::string longest(zelvar::MAX_BASE58_TEXT, 'z');
    EXPECT_TRUE(zelvar::base_decode(longest, std::nullopt, 58).has_value());
    // Started after the permitted decode, so that the time limit covers the refusals alone.
    const auto start = std::chrono::steady_clock::now();
    // One character over the bound, then about four million. Each entry point refuses in its own
    // way: an empty optional, a Base58Error or a ValueError.
    for (size_t size : {zelvar::MAX_BASE58_TEXT + 1, size_t(4) << 20}) {
        SCOPED_TRACE(size);
        const std::string text(size, 'z');
        EXPECT_EQ(zelvar::DecodeBase58Check(text), std::nullopt);
        EXPECT_THROW(zelvar::Base58::decode(text), zelvar::Base58Error);
        EXPECT_THROW(zelvar::base_decode(text, std::nullopt, 58), zelvar::ValueError);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Base 43 carries whole transactions and keeps no such bound.
    EXPECT_TRUE(zelvar::base_decode(std::string(2000, '1'), std::nullopt, 43).has_value());
}

TEST(BitcoinBase58, LengthAndForeignCharacters) {
    // The second argument is the byte length the caller expects. "12" decodes to two bytes, so
    // asking for three gives an empty optional, not an exception.
    EXPECT_EQ(zelvar::base_decode("12", 2, 58), bfh("0001"));
    EXPECT_EQ(zelvar::base_decode("12", 3, 58), std::nullopt);
    try {
        zelvar::base_decode("12l4", std::nullopt, 58);
        ADD_FAILURE() << "foreign character accepted";
    } catch (const zelvar::ValueError& e) {
        EXPECT_STREQ(e.what(), "Forbidden character 'l' for base 58");
    }
    try {
        // The colon belongs to the base 43 alphabet, so the first character refused is the 'c'.
        zelvar::base_decode("AB:c", std::nullopt, 43);
        ADD_FAILURE() << "lower-case character accepted in base 43";
    } catch (const zelvar::ValueError& e) {
        EXPECT_STREQ(e.what(), "Forbidden character 'c' for base 43");
    }
    try {
        zelvar::Base58::decode("1O1");
        ADD_FAILURE() << "foreign character accepted";
    } catch (const zelvar::Base58Error& e) {
        EXPECT_STREQ(e.what(), "invalid base 58 character \"O\"");
    }
    // A multi-byte character is shown whole.
    EXPECT_THROW(
        {
            try {
                zelvar::Base58::decode("1\xc3\xa9");
            } catch (const zelvar::Base58Error& e) {
                EXPECT_STREQ(e.what(), "invalid base 58 character \"\xc3\xa9\"");
                // Rethrown so that the surrounding EXPECT_THROW sees the exception; swallowing it
                // here would fail the case even with the right message.
                throw;
            }
        },
        zelvar::Base58Error);
    EXPECT_EQ(zelvar::Base58::char_value('1'), 0);
    EXPECT_EQ(zelvar::Base58::char_value('z'), 57);
    EXPECT_FALSE(zelvar::Base58::char_value('0'));

    // An unsupported base is a caller's mistake, reported as std::invalid_argument and kept apart
    // from the errors for bad text.
    EXPECT_THROW(zelvar::base_encode(bytes{1}, 64), std::invalid_argument);
    EXPECT_THROW(zelvar::base_decode("1", std::nullopt, 10), std::invalid_argument);
}

TEST(BitcoinBase58, CheckedForm) {
    // Version 0 plus the HASH160 of the compressed generator: a well-known P2PKH address.
    bytes payload = bfh("00751e76e8199196d454941c45d1b3a323f1433bd6");
    const std::string text = zelvar::EncodeBase58Check(payload);
    EXPECT_EQ(text, "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH");
    EXPECT_EQ(zelvar::Base58::encode_check(payload), text);
    EXPECT_EQ(zelvar::DecodeBase58Check(text), payload);
    EXPECT_EQ(zelvar::Base58::decode_check(text), payload);

    std::string changed = text;
    // The replacement always differs from the old character and always belongs to the alphabet, so
    // only the checksum can reject the text.
    changed[10] = changed[10] == 'a' ? 'b' : 'a';
    EXPECT_EQ(zelvar::DecodeBase58Check(changed), std::nullopt);
    try {
        zelvar::Base58::decode_check(changed);
        ADD_FAILURE() << "changed text passed the checksum";
    } catch (const zelvar::Base58Error& e) {
        EXPECT_EQ(std::string(e.what()), "invalid base 58 checksum for " + changed);
    }
    // Foreign characters, too-short payloads and empty text are absent, never thrown.
    EXPECT_EQ(zelvar::DecodeBase58Check("1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAM0"), std::nullopt);
    // Four zero bytes are read as a bare checksum over an empty payload, whose real checksum
    // starts with 5d.
    EXPECT_EQ(zelvar::DecodeBase58Check("1111"), std::nullopt);
    EXPECT_EQ(zelvar::DecodeBase58Check(""), std::nullopt);
    // An empty payload is valid and its text holds only the checksum. The result is an empty
    // vector, which differs from an empty optional.
    EXPECT_EQ(zelvar::DecodeBase58Check(zelvar::EncodeBase58Check(bytes{})), bytes{});
}

TEST(BitcoinBase43, TransactionsRoundTrip) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(rows, "tx_valid.json");
    int checked = 0;
    for (const auto& row : rows) {
        if (row.size() != 3 || !row[1].is_string())
            continue; // comment rows
        const bytes raw = bfh(row[1].get<std::string>());
        const std::string text = zelvar::base_encode(raw, 43);
        ASSERT_EQ(text.find_first_not_of(zelvar::BASE43_ALPHABET), std::string::npos);
        ASSERT_EQ(zelvar::base_decode(text, std::nullopt, 43), raw) << row[1];
        ++checked;
    }
    // Guards the filter above: if it skipped every row, the loop would pass without checking a
    // transaction.
    EXPECT_GT(checked, 50);
}

TEST(BitcoinBase43, LeadingZerosKept) {
    const bytes raw = bfh("000000ff10");
    const std::string text = zelvar::base_encode(raw, 43);
    EXPECT_EQ(text.substr(0, 3), "000");
    // The fourth character must not be zero, or the encoder would have written more zeros than
    // there are leading zero bytes.
    EXPECT_NE(text[3], '0');
    EXPECT_EQ(zelvar::base_decode(text, std::nullopt, 43), raw);
    EXPECT_EQ(zelvar::base_encode(bfh("2a"), 43), ":"); // 42 is the last character
    // 43 is the first value that needs a second digit: one times 43 plus zero.
    EXPECT_EQ(zelvar::base_encode(bfh("2b"), 43), "10");
}

} // namespace
