/*
 * Checks CashAddr encoding and decoding at two levels: the raw layer, which handles a prefix,
 * 5-bit values and a checksum, and the full layer, which adds an address type and a hash. The
 * vector tests load cashaddr.json and run its rows through encode, decode or both, comparing
 * against the recorded text, type or hash. The later tests use one fixed address and its hash,
 * plus payloads built with encode_raw so that their checksum is valid and decoding gets as far as
 * the rule being tested. Refusals must be ValueError, and many are compared by exact message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "tests/fixtures/test_support.h"
#include "zelvar/chain/cashaddr.h"

namespace {

using namespace zelvar;

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

using zelvar::test::error_of;

// ------------------------------------------------------------------------------------------
// Published vectors

TEST(CashAddrVectors, ChecksumValidRoundTripsOnRawLayer) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "cashaddr.json");
    // An empty list would let the loop below pass without checking a single row, so the test stops
    // here instead.
    ASSERT_FALSE(v["checksum_valid"].empty());
    for (const auto& row : v["checksum_valid"]) {
        std::string text = row["address"];
        SCOPED_TRACE(text);
        cashaddr::RawAddress raw = cashaddr::decode_raw(text);
        // Both sides are lowercased so that a row written in capitals still matches, whatever case
        // the encoder emits.
        EXPECT_EQ(lower(raw.prefix + ":" + cashaddr::encode_raw(raw.prefix, raw.values)),
                  lower(text));
    }
}

TEST(CashAddrVectors, ChecksumInvalidRefused) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "cashaddr.json");
    ASSERT_FALSE(v["checksum_invalid"].empty());
    for (const auto& row : v["checksum_invalid"]) {
        std::string text = row["address"];
        SCOPED_TRACE(text);
        EXPECT_THROW(cashaddr::decode(text), ValueError);
    }
    // A digit is a legal prefix character; that row fails for its checksum-only payload.
    EXPECT_NO_THROW(cashaddr::decode_raw("pref1x:6m8cxv73"));
    // The 8 payload characters are all checksum, so the raw layer accepts the text while the full
    // decoder has no version byte to read and refuses it.
    EXPECT_EQ(error_of<ValueError>([] { cashaddr::decode("pref1x:6m8cxv73"); }),
              "address payload has invalid length: 8");
}

TEST(CashAddrVectors, DecodeWithoutPrefix) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "cashaddr.json");
    for (const auto& row : v["decode_without_prefix"]) {
        std::string prefix = row["default_prefix"];
        std::string bare = row["address_without_prefix"];
        SCOPED_TRACE(bare);
        // The checksum covers the prefix as well as the payload, so a bare address can only be
        // verified once its prefix is put back.
        cashaddr::RawAddress raw = cashaddr::decode_raw(prefix + ":" + bare);
        EXPECT_EQ(raw.prefix, prefix);
        EXPECT_EQ(lower(raw.prefix + ":" + cashaddr::encode_raw(raw.prefix, raw.values)),
                  lower(row["expected_full_address"].get<std::string>()));
    }
}

TEST(CashAddrVectors, RawEncodeRoundTrip) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "cashaddr.json");
    for (const auto& row : v["raw_encode_roundtrip"]) {
        std::string prefix = row["prefix"];
        // These are bare 5-bit values with no version byte or padding rules applied, so they must
        // come back unchanged, element by element.
        std::vector<uint8_t> values = row["values5bit"].get<std::vector<uint8_t>>();
        std::string text = prefix + ":" + cashaddr::encode_raw(prefix, values);
        cashaddr::RawAddress raw = cashaddr::decode_raw(text);
        EXPECT_EQ(raw.prefix, prefix);
        EXPECT_EQ(raw.values, values);
    }
}

TEST(CashAddrVectors, EncodeAndDecodeKnownKinds) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "cashaddr.json");
    int checked = 0;
    for (const auto& row : v["encode"]) {
        int type = row["type"];
        // Rows of other types are left to OtherTypesRefusedBothWays, which uses the opposite
        // condition; together the two tests cover each row once.
        if (type != 0 && type != 1)
            continue;
        std::string prefix = row["prefix"];
        std::string address = row["address"];
        bytes hash = bfh(row["hash"].get<std::string>());
        SCOPED_TRACE(address);
        EXPECT_EQ(cashaddr::encode_full(prefix, type, hash), address);
        EXPECT_EQ(prefix + ":" + cashaddr::encode(prefix, type, hash), address);
        cashaddr::DecodedAddress d = cashaddr::decode(address);
        EXPECT_EQ(d.prefix, prefix);
        EXPECT_EQ(d.kind, type);
        EXPECT_EQ(d.hash, hash);
        ++checked;
    }
    // Guards against a filter that skips every row, which would otherwise pass with nothing
    // tested.
    EXPECT_GT(checked, 0);
}

TEST(CashAddrVectors, OtherTypesRefusedBothWays) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "cashaddr.json");
    int checked = 0;
    for (const auto& row : v["encode"]) {
        int type = row["type"];
        if (type == 0 || type == 1)
            continue;
        std::string address = row["address"];
        bytes hash = bfh(row["hash"].get<std::string>());
        SCOPED_TRACE(address);
        std::string expected = fmt::format("unrecognised address type {}", type);
        EXPECT_EQ(error_of<ValueError>(
                      [&] { cashaddr::encode(row["prefix"].get<std::string>(), type, hash); }),
                  expected);
        // Decoding must name the same type number as encoding does, which shows that the type was
        // read from the version byte and that no earlier check refused the address.
        EXPECT_EQ(error_of<ValueError>([&] { cashaddr::decode(address); }), expected);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

TEST(CashAddrVectors, LegacyTranslationHashes) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "cashaddr.json");
    for (const auto& row : v["legacy_translation"]) {
        cashaddr::DecodedAddress d = cashaddr::decode(row["cashaddr"].get<std::string>());
        EXPECT_EQ(d.kind, row["type"].get<int>());
        EXPECT_EQ(bh2u(d.hash), row["hash"].get<std::string>());
    }
}

// ------------------------------------------------------------------------------------------
// Decoding rules and their messages

const std::string MAIN_P2PKH = "bitcoincash:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2";
// The 20-byte hash inside MAIN_P2PKH. Tests compare the pair in both directions, so the two
// constants must change together.
const bytes MAIN_HASH = bfh("f5bf48b397dae70be82b3cca4793f8eb2b6cdac9");

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// An address wholly in capitals is accepted, and its prefix comes back in capitals too, so code
// comparing prefixes has to allow for case.
TEST(CashAddrDecode, CapitalsKeepTheirPrefixCase) {
    cashaddr::DecodedAddress d = cashaddr::decode(upper(MAIN_P2PKH));
    EXPECT_EQ(d.prefix, "BITCOINCASH");
    EXPECT_EQ(d.kind, cashaddr::PUBKEY_TYPE);
    EXPECT_EQ(d.hash, MAIN_HASH);
}

TEST(CashAddrDecode, ErrorMessages) {
    // A checksum-valid payload of the given 5-bit values under "bitcoincash".
    auto with_values = [](std::vector<uint8_t> values) {
        return "bitcoincash:" + cashaddr::encode_raw("bitcoincash", values);
    };
    std::string long_payload(125, 'q');
    std::vector<uint8_t> nonzero_pad(34, 0); // 34 values = 170 bits: 21 bytes and 2 padding bits
    // The last value holds 3 data bits followed by the 2 padding bits, so 1 (00001) sets only the
    // lowest padding bit and leaves the data at zero.
    nonzero_pad.back() = 1;
    // 35 values give 21 whole bytes (168 bits) with 7 bits over. That is more than one 5-bit
    // value, so the last value carries no data.
    std::string excess = with_values(std::vector<uint8_t>(35, 0)); // 175 bits: 7 padding bits
    std::string nonzero = with_values(nonzero_pad);
    // Version 3 announces 32 bytes, but only 20 follow.
    std::vector<uint8_t> bad_size(34, 0);
    // The version byte takes all 5 bits of the first value and the top 3 of the second: 3 << 2 is
    // 01100, giving 00000 011. Its type bits stay 0, so only the size is wrong.
    bad_size[1] = 3 << 2; // version byte 0b00000011 spread over the first two values
    std::string wrong_len = with_values(bad_size);

    struct Case {
        std::string text, message;
    };
    const Case cases[] = {
        {"bitcoincash:Qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2",
         "mixed case in address: bitcoincash:Qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2"},
        {"qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2",
         "address missing ':' separator: qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2"},
        {":qr6m7j9n", "address prefix is missing: :qr6m7j9n"},
        {"bit coin:qr6m7j9n", "invalid address prefix: bit coin"},
        {"bitcoincash:qr6m7j9", "address payload has invalid length: 7"},
        {"bitcoincash:" + long_payload, "address payload has invalid length: 125"},
        {"bitcoincash:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekgb",
         "invalid characters in address: qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekgb"},
        {"bitcoincash:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg3",
         "invalid checksum in address: bitcoincash:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg3"},
        {excess, "excess padding in address " + excess},
        {nonzero, "non-zero padding in address " + nonzero},
        {wrong_len, "address hash has length 20 but expected 32"},
        // Only the checksum: no version byte to read.
        {with_values({}), "address payload has invalid length: 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Matching the whole message also fixes which check fires first: 125 'q' characters must
        // be refused for length, not for their checksum.
        EXPECT_EQ(error_of<ValueError>([&] { cashaddr::decode(c.text); }), c.message);
    }
}

TEST(CashAddrEncode, RefusesBadInput) {
    EXPECT_EQ(error_of<ValueError>([] { cashaddr::encode("bitcoincash", 2, MAIN_HASH); }),
              "unrecognised address type 2");
    // The version byte can express only certain hash sizes; 20 bytes is one of them, 21 and 0 are
    // not.
    EXPECT_THROW(cashaddr::encode("bitcoincash", 0, bytes(21, 0)), ValueError);
    EXPECT_THROW(cashaddr::encode("bitcoincash", 0, bytes()), ValueError);
    // 32 is the first number that no longer fits in 5 bits, where the highest value is 31.
    const uint8_t too_big[] = {1, 32};
    EXPECT_THROW(cashaddr::encode_raw("p", too_big), ValueError);
}

TEST(CashAddrEncode, PrefixCaseDoesNotChangeChecksum) {
    // CashAddr feeds only the low 5 bits of each prefix character into the checksum: 'B' (0x42)
    // and 'b' (0x62) both give 2.
    EXPECT_EQ(cashaddr::encode("BITCOINCASH", 0, MAIN_HASH),
              cashaddr::encode("bitcoincash", 0, MAIN_HASH));
    EXPECT_EQ(cashaddr::encode_full("bitcoincash", 0, MAIN_HASH), MAIN_P2PKH);
}

} // namespace
