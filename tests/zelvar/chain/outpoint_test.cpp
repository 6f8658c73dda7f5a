/*
 * Checks the text form of an outpoint, a transaction id and an output number joined by a colon. A
 * table pins which texts the parser accepts, and a round trip shows that it reads back what the
 * formatter writes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/chain/outpoint.h"

namespace {

using zelvar::outpoint_name;
using zelvar::parse_outpoint_name;
using Parsed = std::optional<std::pair<std::string, uint32_t>>;

// Exactly 64 hex digits. The parser takes either letter case and returns the id as it was written,
// so the UPPER case expects UPPER back.
const std::string TXID = "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b";
const std::string UPPER = "4A5E1E4BAAB89F3A32518A88C31BC87F618F76673E2CC77AB2127B7AFDEDA33B";

TEST(OutpointName, ParsesOnlyTheStrictForm) {
    struct Case {
        std::string text;
        Parsed want;
    };
    // The number must fit 32 bits: 4294967295 passes and 4294967296 does not. Leading zeros are
    // allowed, so 007 is 7. Ids of 63 and 65 digits are refused.
    const std::vector<Case> cases = {
        {TXID + ":0", std::pair{TXID, 0u}},
        {TXID + ":4294967295", std::pair{TXID, 4294967295u}},
        {TXID + ":007", std::pair{TXID, 7u}},
        {UPPER + ":1", std::pair{UPPER, 1u}},
        {"", std::nullopt},
        {":", std::nullopt},
        {":1", std::nullopt},
        {TXID, std::nullopt},
        {TXID + ":", std::nullopt},
        {TXID + ":1:2", std::nullopt},
        {"a:b:1", std::nullopt},
        {TXID + ":+1", std::nullopt},
        {TXID + ":-1", std::nullopt},
        {TXID + ": 1", std::nullopt},
        {" " + TXID + ":1", std::nullopt},
        {TXID.substr(1) + ":1", std::nullopt},
        {TXID + "0:1", std::nullopt},
        {"x:1", std::nullopt},
        {std::string(63, 'a') + "g:1", std::nullopt},
        {TXID + ":1 ", std::nullopt},
        {TXID + ":4294967296", std::nullopt},
        {TXID + ":99999999999999999999", std::nullopt},
        {TXID + ":0x1", std::nullopt},
        {TXID + ":1a", std::nullopt},
        {TXID + ":one", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_outpoint_name(c.text), c.want) << '"' << c.text << '"';
}

TEST(OutpointName, FormatsWhatTheParserReadsBack) {
    EXPECT_EQ(outpoint_name(TXID, 3), TXID + ":3");
    // Zero and the largest 32-bit value are the two ends of the range.
    for (uint32_t n : {0u, 1u, 4294967295u})
        EXPECT_EQ(parse_outpoint_name(outpoint_name(TXID, n)), (std::pair{TXID, n}));
}

} // namespace
