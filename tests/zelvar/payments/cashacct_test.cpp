// Cash Accounts names and scripts: the published registration data, the script reader's rules
// and texts, building registrations, completion from the block, minimal collision hashes, the
// text form, equality and hashing, and recognition wherever transactions are read.

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zelvar/base/unicode.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/payments_init.h"
#include "zelvar/slp/slp.h"

namespace {

using zelvar::Address;
using zelvar::bfh;
using zelvar::bytes;
using zelvar::UnknownAddress;
using zelvar::test::error_of;
namespace cashacct = zelvar::cashacct;
using cashacct::ArgumentError;

// The published example registration, its transaction and its block.
const std::string JONATHAN_SCRIPT =
    "6a0401010101084a6f6e617468616e1501ebdeb6430f3d16a9c6758d6c0d7a400c8e6bbee4";
// Hex in the usual displayed order. The tests turn this text into bytes as it stands, so the hash
// over block and transaction id uses this order and not the reversed one.
const std::string JONATHAN_TXID =
    "590d1fdf7e04af0ee08f9194bb9e8d1971bdcbf55d29303d5bf32d4eae5e7136";
// The block hash, also in displayed order, with its zeroes in front. It is hashed ahead of the
// transaction id.
const std::string JONATHAN_BLOCK =
    "000000000000000002abbeff5f6fb22a0b3b5c2685c6ef4ed2d2257ed54e9dcb";
// Account numbers are the block height less 563620, so this height gives 563720 - 563620 = 100,
// the lowest number the code accepts.
const int JONATHAN_HEIGHT = 563720;
const std::string JONATHAN_ADDRESS = "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst";
const std::string JONATHAN_TX =
    "01000000017cc04d29109cb43a0bfade3993b5840b6f68f22e09d4806f26fe9e7d772fc72f010000006a473044"
    "02207b0da3150bf9a44a8fae7333f4d5b03ba1297dd21c8641880efea9eaa9e1e89d022028d2a8d840771d4a87"
    "c84f0b217d02f17c3f57832fe0c37ac27b5afc27004fbe41210355f64f0ed04944eb477b33dcb46bb45453b898"
    "8bba1862698abe7343c6f0e2c6ffffffff020000000000000000256a0401010101084a6f6e617468616e1501eb"
    "deb6430f3d16a9c6758d6c0d7a400c8e6bbee4c00c1600000000001976a914efd03e75f2aedb19261b39a6c836"
    "1c7bccd9f4f088ac00000000";
// A second entry after Jonathan's: an 80-byte payload of type 3, pushed with OP_PUSHDATA1.
const std::string PAYMENT_CODE_ENTRY =
    "4c5103010002b85034fb08a8bfefd22848238257b252721454bbbfba2c3667f168837ea2cdad671af9f6590463"
    "2e2dcc0c6ad314e11d53fc82fa4c4ea27a4a14eccecc478fee00000000000000000000000000";
// Encoded in UTF-8 as the three bytes e2 98 af. It stands at index 96 of the emoji table, the
// index drawn from the published block and transaction.
const std::string YIN_YANG = "\u262f";

Address jonathan_address() { return Address::from_string(JONATHAN_ADDRESS); }

// Copies the bytes one for one with no check of the encoding, so non-ASCII names reach the reader
// exactly as written in the test.
bytes text_bytes(std::string_view text) { return bytes(text.begin(), text.end()); }

// Joins raw pieces so that a test can lay down length bytes and opcodes by hand, including ones
// that do not fit the data after them. A braced piece such as {0x15} is one byte of that value,
// whereas bytes(20, 1) is twenty bytes of value 1.
bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// OP_RETURN, then a push of four bytes, the protocol code 01010101. These six bytes come before
// the name push, which is why tests look at offset 6 for the name's length byte.
const bytes PREFIX = {0x6a, 0x04, 0x01, 0x01, 0x01, 0x01};

// The prefix, then each item pushed in the explicit length form.
bytes registration(const std::vector<bytes>& pushes) {
    bytes script = PREFIX;
    for (const bytes& p : pushes) {
        // The false asks for the non-minimal form: a one-byte value keeps its length byte and is
        // not folded into a small-number opcode. The expected scripts depend on this.
        const bytes pushed = zelvar::Script::push_data(p, false);
        script.insert(script.end(), pushed.begin(), pushed.end());
    }
    return script;
}

// Builds the content of one address push, without its length byte. The size is the payload plus
// the type byte, so entry(1, 20) has 21 bytes and is pushed with 0x15.
bytes entry(uint8_t type, size_t payload_length, uint8_t fill = 0x11) {
    bytes e(1 + payload_length, fill);
    // The vector is first filled whole, so the type has to overwrite the first byte afterwards;
    // the payload keeps the fill value.
    e[0] = type;
    return e;
}

cashacct::RegistrationPtr completed_jonathan() {
    // The height yields the number, while the block hash and transaction id together yield the
    // collision hash and the emoji. Designated initializers must follow the declaration order of
    // the fields, so reordering CompletionArgs would stop these calls from compiling.
    return cashacct::from_script(
        bfh(JONATHAN_SCRIPT),
        {.block_height = JONATHAN_HEIGHT, .block_hash = JONATHAN_BLOCK, .txid = JONATHAN_TXID});
}

// ---------------------------------------------------------------------------------------------

TEST(CashAcctPublished, JonathanRegistrationReadsBuildsAndCompletes) {
    const bytes script = bfh(JONATHAN_SCRIPT);
    // 6 bytes of prefix, 1 + 8 for the name and 1 + 21 for the address entry make 37. A mistyped
    // constant stops the test here, before the later checks give confusing failures.
    ASSERT_EQ(script.size(), 37u);
    EXPECT_TRUE(cashacct::protocol_match(script));

    const auto parsed = cashacct::parse_script(script);
    EXPECT_EQ(parsed.name, "Jonathan");
    EXPECT_EQ(parsed.address, cashacct::AddressOrUnknown(jonathan_address()));
    EXPECT_EQ(parsed.addresses.size(), 1u);
    // Ties the address text to the hash bytes in the script: the 20 bytes after type byte 01 are
    // this same hash.
    EXPECT_EQ(zelvar::bh2u(jonathan_address().hash160()),
              "ebdeb6430f3d16a9c6758d6c0d7a400c8e6bbee4");

    // Building from name and address must give the published bytes exactly, not just a script that
    // reads back the same.
    EXPECT_EQ(cashacct::create_registration("Jonathan", jonathan_address())->script(), script);

    const auto done = completed_jonathan();
    EXPECT_TRUE(done->is_complete());
    EXPECT_EQ(done->number(), 100);
    EXPECT_EQ(done->block_height(), JONATHAN_HEIGHT);
    // The first four hash bytes, 37f1d9b1, are 938596785 in decimal. Reversed this is 587695839,
    // and a zero on the right fills it up to ten digits: 5876958390.
    EXPECT_EQ(done->collision_hash(), "5876958390");
    EXPECT_EQ(done->emoji(), YIN_YANG);

    const auto info = cashacct::Info::from_script(*done, JONATHAN_TXID);
    // Equality of Info takes in the transaction id too, which the registration itself does not
    // hold; that is why from_script is given it separately.
    EXPECT_EQ(info, cashacct::Info("Jonathan", jonathan_address(), 100, "5876958390", YIN_YANG,
                                   JONATHAN_TXID));
    EXPECT_EQ(cashacct::account_text(info), "Jonathan#100;");
    // The third argument appends the emoji after the semicolon. The second, here empty, is the
    // shortened collision hash and would follow the number after a dot.
    EXPECT_EQ(cashacct::account_text(info, "", true), "Jonathan#100; " + YIN_YANG);
    // Text with the emoji must read back as well: parse_string drops it, and an absent collision
    // part comes back as an empty string.
    EXPECT_EQ(cashacct::parse_string(cashacct::account_text(info, "", true)),
              std::make_tuple(std::string("Jonathan"), 100, std::string()));

    // The Info rebuilds the very registration it was read from.
    const auto [rebuilt, txid] = info.to_script();
    EXPECT_TRUE(rebuilt->equals(*done));
    EXPECT_EQ(txid, JONATHAN_TXID);
}

TEST(CashAcctPublished, CollisionHashAndEmojiFromHexAndFromBytes) {
    // The string_view overloads take hex and the bytes overloads take raw hashes. Both forms must
    // agree, as the checks further down repeat the same values with bytes.
    EXPECT_EQ(cashacct::collision_hash(std::string_view(JONATHAN_BLOCK), JONATHAN_TXID),
              "5876958390");
    // The last four hash bytes, e29a6230, are 3801768496 in decimal; the remainder by 100 is 96.
    EXPECT_EQ(cashacct::emoji_index(std::string_view(JONATHAN_BLOCK), JONATHAN_TXID), 96);
    EXPECT_EQ(cashacct::emoji(std::string_view(JONATHAN_BLOCK), JONATHAN_TXID), YIN_YANG);

    const bytes block = bfh(JONATHAN_BLOCK), txid = bfh(JONATHAN_TXID);
    // The published hash both are drawn from: its first 4 bytes and its last 4.
    EXPECT_EQ(zelvar::bh2u(zelvar::sha256(concat({block, txid}))),
              "37f1d9b19e25be4d310f3d4a798091ad38a2fb4a3fb66a82ff1d12e2e29a6230");
    EXPECT_EQ(cashacct::collision_hash(block, txid), "5876958390");
    EXPECT_EQ(cashacct::emoji_index(block, txid), 96);
    EXPECT_EQ(cashacct::emoji(block, txid), YIN_YANG);
    // Order matters: the block hash comes first.
    EXPECT_NE(cashacct::collision_hash(txid, block), "5876958390");

    // 31 bytes, one short of a SHA-256 hash.
    const bytes short_hash(block.begin(), block.end() - 1);
    // Dropping two hex digits removes one whole byte, so this is still well-formed hex and is
    // refused for its length alone. The case "not hex" covers text that cannot be decoded at all.
    const std::string short_hex = JONATHAN_BLOCK.substr(2);
    // The six calls put the bad value in the block position and in the transaction position, as
    // bytes and as hex, across the three functions. The error text is the same for all of them, so
    // it does not tell which argument was wrong.
    for (auto call : std::vector<std::function<void()>>{
             [&] { cashacct::collision_hash(short_hash, txid); },
             [&] { cashacct::emoji_index(block, short_hash); },
             [&] { cashacct::emoji(short_hash, txid); },
             [&] { cashacct::collision_hash(std::string_view(short_hex), JONATHAN_TXID); },
             [&] { cashacct::emoji_index(std::string_view(JONATHAN_BLOCK), "not hex"); },
             [&] { cashacct::emoji(std::string_view(JONATHAN_BLOCK), short_hex); },
         })
        EXPECT_EQ(error_of<ArgumentError>(call), "Invalid arguments");
}

TEST(CashAcctPublished, TransactionShowsItsRegistrationThroughTheRegistry) {
    zelvar::Transaction tx(JONATHAN_TX);
    // Shows that the transaction constant and the id constant belong together before the decoded
    // outputs are examined.
    EXPECT_EQ(tx.txid(), JONATHAN_TXID);

    // Nothing in this test registers the protocol, so it relies on the CashAcct class already
    // being among the process-wide protocol classes. The registry fixture at the end of the file
    // restores that list for this reason.
    const auto decoded = zelvar::deserialize(JONATHAN_TX);
    ASSERT_EQ(decoded.outputs.size(), 2u);
    const auto* out = std::get_if<zelvar::ScriptOutputPtr>(&decoded.outputs[0].address);
    ASSERT_TRUE(out);
    // The decoded output is held as a pointer to the base script type. Only the cast shows whether
    // the registry built the CashAcct class or left a generic script output.
    const auto reg = std::dynamic_pointer_cast<const cashacct::ScriptOutput>(*out);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->name(), "Jonathan");
    // The JSON form carries the display text of the destination. The check looks for the suffix
    // only, since the text of the script itself comes before it.
    nlohmann::json shown = decoded;
    EXPECT_NE(shown["outputs"][0]["address"].get<std::string>().find(
                  " [CashAcct: name=Jonathan address=" + JONATHAN_ADDRESS + "]"),
              std::string::npos);

    // A plain OP_RETURN, and one that carries the prefix but no valid registration, stay plain.
    const std::string plain =
        zelvar::test::TxBuilder()
            .add_coinbase_input()
            .add_script_output(bfh("6a0568656c6c6f"))
            .add_script_output(concat({PREFIX, bfh("0841414141414141411401"), bytes(20, 1)}))
            .hex();
    // A failed match must not make decoding fail: both outputs are still script destinations, and
    // std::get would throw if they were not.
    for (const auto& o : zelvar::deserialize(plain).outputs) {
        const auto& so = std::get<zelvar::ScriptOutputPtr>(o.address);
        EXPECT_FALSE(std::dynamic_pointer_cast<const cashacct::ScriptOutput>(so));
        EXPECT_EQ(zelvar::to_ui_string(o.address).find("CashAcct"), std::string::npos);
    }
}

TEST(CashAcctPublished, PaymentCodeEntryAndTheChoiceOfAddress) {
    const bytes two = bfh(JONATHAN_SCRIPT + PAYMENT_CODE_ENTRY);
    // 37 bytes of the first registration plus 83: opcode, length byte 0x51 = 81, type byte and 80
    // payload bytes.
    ASSERT_EQ(two.size(), 120u);
    const auto parsed = cashacct::parse_script(two);
    EXPECT_EQ(parsed.address, cashacct::AddressOrUnknown(jonathan_address()));
    ASSERT_EQ(parsed.addresses.size(), 2u);
    // OP_PUSHDATA1, the length, the type byte, then the payload.
    const bytes pushed = bfh(PAYMENT_CODE_ENTRY);
    // The type byte is left out of an UnknownAddress, so skipping three bytes leaves just the 80
    // payload bytes to compare.
    const bytes payment_code(pushed.begin() + 3, pushed.end());
    EXPECT_EQ(parsed.addresses[1], cashacct::AddressOrUnknown(UnknownAddress(payment_code)));

    // The same two entries the other way round still choose Jonathan's address.
    const bytes swapped = concat({bfh("6a0401010101084a6f6e617468616e"), bfh(PAYMENT_CODE_ENTRY),
                                  bfh(JONATHAN_SCRIPT.substr(30))});
    EXPECT_EQ(cashacct::parse_script(swapped).address,
              cashacct::AddressOrUnknown(jonathan_address()));

    // The entry alone: its address is an UnknownAddress and the registration still counts.
    const bytes alone = concat({bfh("6a0401010101084a6f6e617468616e"), bfh(PAYMENT_CODE_ENTRY)});
    const auto only = cashacct::parse_script(alone);
    // With no entry of a known type to prefer, the first address stands in as the chosen one
    // instead of the registration being refused.
    EXPECT_EQ(only.address, cashacct::AddressOrUnknown(UnknownAddress(payment_code)));
    EXPECT_TRUE(cashacct::protocol_match(alone));

    // Number and collision hash are given directly, so no emoji can be derived and the text below
    // has none. The count of addresses appears here because there are two; texts for a single
    // address leave it out.
    const auto done = cashacct::from_script(two, {.number = 100, .collision_hash = "5876958390"});
    EXPECT_TRUE(
        done->to_ui_string().ends_with(" [CashAcct: name=Jonathan address=" + JONATHAN_ADDRESS +
                                       " num_addresses=2 number=100 collision_hash=5876958390]"))
        << done->to_ui_string();
}

// The choice runs in tiers, whatever the order of entries: types 1 and 2 first, then 129 and 130,
// which are the same kinds with 128 added, and an unknown address last. The two different hashes
// show which entry won, not merely which kind.
TEST(CashAcctScript, ChosenAddressPrefersTypeOneOrTwo) {
    const bytes a(20, 0xaa), b(20, 0xbb);
    auto with = [](uint8_t type, const bytes& hash) { return concat({{type}, hash}); };
    const Address p2pkh_a(a, Address::ADDR_P2PKH), p2pkh_b(b, Address::ADDR_P2PKH);
    const Address p2sh_b(b, Address::ADDR_P2SH);
    // Its payload has the 80 bytes that type 3 requires, so the entry is valid yet yields an
    // UnknownAddress.
    const bytes unknown = entry(3, 80);
    struct Row {
        std::vector<bytes> entries;
        cashacct::AddressOrUnknown chosen;
    };
    // The third row sets type 129 before type 2 with the same hash, so only the address kind tells
    // them apart: P2SH must win. In the next two rows 130 and 129 win only because their rival is
    // of unknown kind.
    const std::vector<Row> rows = {
        {{with(1, a), with(129, b)}, p2pkh_a}, {{with(129, b), with(1, a)}, p2pkh_a},
        {{with(129, b), with(2, b)}, p2sh_b},  {{unknown, with(130, b)}, p2sh_b},
        {{unknown, with(129, b)}, p2pkh_b},    {{unknown}, UnknownAddress(bytes(80, 0x11))},
    };
    for (const auto& row : rows) {
        // The reader takes the first push as the name, so it has to be in place before the address
        // entries are appended.
        std::vector<bytes> pushes{text_bytes("name")};
        pushes.insert(pushes.end(), row.entries.begin(), row.entries.end());
        const auto parsed = cashacct::parse_script(registration(pushes));
        EXPECT_EQ(parsed.address, row.chosen) << cashacct::to_ui_string(row.chosen);
        // Entries that were not chosen must still be kept in the list.
        EXPECT_EQ(parsed.addresses.size(), row.entries.size());
    }
}

// One table drives three entry points, so the two yes-or-no checks cannot drift from the reader
// that throws. The texts are compared in full, which makes their wording part of the contract.
TEST(CashAcctScript, ReaderRulesAndTheirTexts) {
    const bytes p2pkh = entry(1, 20);
    const std::string invalid_name =
        "Invalid name specified: must be an alphanumeric ascii string of length 1-99";
    struct Row {
        const char* what;
        bytes script;
        std::string error; // empty: valid
    };
    // A script under 30 bytes fails the first check whatever else is wrong. Hence bad entries are
    // paired with "name": type 1 with 19 bytes then takes 6 + 5 + 21 = 32 bytes and reaches the
    // address check, while with "a" it has 29 and gets the general text. In the truncated push,
    // 0x16 announces 22 bytes and 21 follow. The length 1500 after OP_PUSHDATA2 is little-endian,
    // 21.
    const std::vector<Row> rows = {
        {"shortest valid", registration({text_bytes("a"), p2pkh}), ""},
        {"29 bytes", registration({text_bytes("a"), entry(1, 19)}),
         "Not a valid CashAcct registration script"},
        {"other protocol code",
         concat({{0x6a, 0x04, 0x01, 0x01, 0x01, 0x02}, bfh("0161"), {0x15}, p2pkh}),
         "Not a valid CashAcct registration script"},
        {"OP_PUSHDATA2 entry", concat({PREFIX, bfh("0161"), bfh("4d1500"), p2pkh}), ""},
        {"P2SH, type 130, type 131",
         registration({text_bytes("a"), entry(2, 20), entry(130, 20), entry(131, 80)}), ""},
        {"type 4 of 65 bytes", registration({text_bytes("a"), entry(4, 65)}), ""},
        {"type 132 of 66 bytes", registration({text_bytes("a"), entry(132, 66)}), ""},
        {"type 5", registration({text_bytes("name"), entry(5, 20)}),
         "Bad address or address could not be parsed"},
        {"type 1 of 19 bytes", registration({text_bytes("name"), entry(1, 19)}),
         "Bad address or address could not be parsed"},
        {"type 2 of 21 bytes", registration({text_bytes("name"), entry(2, 21)}),
         "Bad address or address could not be parsed"},
        {"type 3 of 79 bytes", registration({text_bytes("name"), entry(3, 79)}),
         "Bad address or address could not be parsed"},
        {"bad second entry", registration({text_bytes("name"), p2pkh, entry(0, 20)}),
         "Bad address or address could not be parsed"},
        {"OP_1 as entry", concat({PREFIX, bfh("17"), bytes(23, 'a'), {0x51}}),
         "Bad address or address could not be parsed"},
        {"truncated push", concat({PREFIX, bfh("0161"), {0x16}, p2pkh}), "Bad CashAcct script"},
        {"truncated OP_PUSHDATA1", concat({PREFIX, bfh("0161"), {0x15}, p2pkh, {0x4c}}),
         "Bad CashAcct script"},
        {"empty push", concat({PREFIX, bfh("0161"), {0x00}, {0x15}, p2pkh}),
         "CashAcct script parse error"},
        {"non-push opcode", concat({PREFIX, bfh("0161"), {0x15}, p2pkh, {0x76}}),
         "CashAcct script parse error"},
        {"name alone", registration({bytes(30, 'a')}), "CashAcct script parse error"},
        {"non-ASCII name", registration({text_bytes("Jon\xc3\xa4than"), p2pkh}),
         "CashAcct names must be ascii encoded"},
        {"name with dashes", registration({text_bytes("-Jonathan-"), p2pkh}), invalid_name},
        {"name of 100 characters", registration({bytes(100, 'a'), p2pkh}), invalid_name},
        {"name with a blank", registration({text_bytes("Jon athan"), p2pkh}), invalid_name},
        {"name of 99 characters", registration({bytes(99, 'a'), p2pkh}), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(cashacct::protocol_match(row.script), row.error.empty());
        EXPECT_EQ(cashacct::is_valid(row.script), row.error.empty());
        // error_of gives an empty string when nothing is thrown, so valid rows are checked by the
        // same comparison.
        EXPECT_EQ(error_of<ArgumentError>([&] { cashacct::parse_script(row.script); }), row.error);
    }
    // The smallest valid script: 6 for the prefix, 2 for a one-letter name and 22 for a pushed
    // 20-byte hash with its type.
    EXPECT_EQ(registration({text_bytes("a"), p2pkh}).size(), 30u);
}

TEST(CashAcctScript, OddLengthOfTypeFourIsLoggedAndKept) {
    // The capture has to exist before the script is read, and finish is called afterwards to
    // collect the text.
    zelvar::test::VerboseCapture capture;
    const auto parsed = cashacct::parse_script(registration({text_bytes("a"), entry(4, 65)}));
    const std::string log = capture.finish();
    EXPECT_EQ(parsed.address, cashacct::AddressOrUnknown(UnknownAddress(bytes(65, 0x11))));
    // Only the type, the length found and the length expected are looked for, so the rest of the
    // message may change freely.
    EXPECT_NE(log.find("0x04"), std::string::npos) << log;
    EXPECT_NE(log.find("65"), std::string::npos) << log;
    EXPECT_NE(log.find("66"), std::string::npos) << log;
}

TEST(CashAcctScript, CreateRegistration) {
    const auto long_name = cashacct::create_registration(std::string(99, 'x'), jonathan_address());
    const bytes& s = long_name->script();
    // A push of more than 75 bytes cannot use a plain length byte, so the name starts with
    // OP_PUSHDATA1, 4c, and then 63, which is 99.
    EXPECT_EQ(bytes(s.begin() + 6, s.begin() + 8), bfh("4c63"));
    EXPECT_EQ(long_name->name(), std::string(99, 'x'));

    const Address p2sh(bytes(20, 0x22), Address::ADDR_P2SH);
    // The address kind alone decides the type byte: a P2SH address is written as type 2.
    EXPECT_EQ(cashacct::create_registration("a", p2sh)->script(),
              registration({text_bytes("a"), concat({{0x02}, bytes(20, 0x22)})}));
    // A small value is still written with its length byte, never as OP_1.
    EXPECT_EQ(cashacct::create_registration("1", p2sh)->script()[6], 0x01);

    const std::string invalid_name =
        "Invalid name specified: must be an alphanumeric ascii string of length 1-99";
    // The builder reports a non-ASCII name with the general name text, whereas the reader has a
    // separate text for that case.
    for (const std::string& bad :
         {std::string(), std::string(100, 'a'), std::string("a-b"), std::string("J\xc3\xa4")})
        EXPECT_EQ(error_of<ArgumentError>(
                      [&] { cashacct::create_registration(bad, jonathan_address()); }),
                  invalid_name);
    // Reading accepts an unknown address, but building does not: without a known kind there is no
    // type byte to write.
    EXPECT_EQ(error_of<ArgumentError>(
                  [] { cashacct::create_registration("a", UnknownAddress(bytes(80, 1))); }),
              "Invalid or unsupported address type");
}

// ---------------------------------------------------------------------------------------------

TEST(CashAcctCompletion, NumbersAndHeights) {
    // Both directions use the offset 563620, so they are exact inverses: 100 + 563620 = 563720.
    EXPECT_EQ(cashacct::number_from_block_height(563720), 100);
    EXPECT_EQ(cashacct::number_to_block_height(100), 563720);
    EXPECT_EQ(cashacct::bh2num(563721), 101);
    EXPECT_EQ(cashacct::num2bh(101), 563721);
    // Adding the offset to the largest int, or subtracting it from the smallest, would overflow,
    // which is undefined for signed integers. Both must be reported as errors instead.
    EXPECT_THROW(cashacct::num2bh(std::numeric_limits<int>::max()), ArgumentError);
    EXPECT_THROW(cashacct::bh2num(std::numeric_limits<int>::min()), ArgumentError);
}

TEST(CashAcctCompletion, FromScriptRefusesMixedArguments) {
    const bytes script = bfh(JONATHAN_SCRIPT);
    // Number and height are two sources for one value, as are the collision hash and the pair of
    // block hash and transaction id, so giving both is refused. Half of that pair is refused too,
    // because the hash needs both parts.
    const std::vector<cashacct::CompletionArgs> forbidden = {
        {.number = 100, .block_height = JONATHAN_HEIGHT},
        {.block_hash = JONATHAN_BLOCK},
        {.txid = JONATHAN_TXID},
        {.collision_hash = "5876958390", .block_hash = JONATHAN_BLOCK, .txid = JONATHAN_TXID},
    };
    for (const auto& args : forbidden)
        EXPECT_THROW(cashacct::from_script(script, args), ArgumentError);

    // Number with collision hash, and height alone, are fine.
    const auto given =
        cashacct::from_script(script, {.number = 100, .collision_hash = "5876958390"});
    // Completeness asks for number and collision hash only; the emoji may be missing.
    EXPECT_TRUE(given->is_complete());
    EXPECT_FALSE(given->emoji());
    const auto height_only = cashacct::from_script(script, {.block_height = 563721});
    // 563721 - 563620 = 101. The number is known from the height, but with no collision hash the
    // registration stays incomplete.
    EXPECT_EQ(height_only->number(), 101);
    EXPECT_FALSE(height_only->is_complete());
    EXPECT_EQ(height_only->block_height(), 563721);
    // Without a number there is no height to report, and 0 stands for that.
    EXPECT_EQ(cashacct::from_script(script)->block_height(), 0);
    EXPECT_THROW(cashacct::from_script(bfh("6a0568656c6c6f")), ArgumentError);
}

TEST(CashAcctCompletion, CompletingGivesNewInstancesAndChecksValues) {
    const auto plain = std::make_shared<const cashacct::ScriptOutput>(bfh(JONATHAN_SCRIPT));
    EXPECT_FALSE(plain->is_complete());

    const auto done = completed_jonathan();
    // The second member of the result tells whether both number and collision hash were given in
    // this call.
    auto [kept, both] = done->make_complete2(101, "1234567890");
    EXPECT_TRUE(both);
    EXPECT_EQ(kept->number(), 101);
    EXPECT_EQ(kept->collision_hash(), "1234567890");
    EXPECT_EQ(kept->emoji(), YIN_YANG); // absent emoji keeps the old one
    EXPECT_EQ(done->number(), 100);     // the original is untouched

    // An absent number clears the old one, unlike an absent emoji, which leaves it in place.
    // Callers who want to keep the number must pass it again.
    auto [cleared, given] = done->make_complete2(std::nullopt, "1234567890", "x");
    EXPECT_FALSE(given);
    EXPECT_FALSE(cleared->number());
    EXPECT_FALSE(cleared->is_complete());
    EXPECT_EQ(cleared->emoji(), "x");

    EXPECT_EQ(error_of<ArgumentError>([&] { done->make_complete2(99, "1234567890"); }),
              "Number must be an int >= 100");
    EXPECT_EQ(error_of<ArgumentError>([&] { done->make_complete2(100, "123"); }),
              "Collision hash must be a number string, right-padded with zeroes, of length 10");
    EXPECT_EQ(error_of<ArgumentError>([&] { done->make_complete2(100, "12345678x0"); }),
              "Collision hash must be a number string, right-padded with zeroes, of length 10");
    // Far above the minimum of 100, yet refused: the matching block height would not fit an int.
    EXPECT_THROW(done->make_complete2(std::numeric_limits<int>::max(), std::nullopt),
                 ArgumentError);

    // make_complete through the base interface: a missing block hash clears the collision hash.
    const zelvar::ScriptOutput& base = *plain;
    const auto via_base = std::dynamic_pointer_cast<const cashacct::ScriptOutput>(
        base.make_complete(JONATHAN_HEIGHT, JONATHAN_BLOCK, JONATHAN_TXID));
    ASSERT_TRUE(via_base);
    EXPECT_TRUE(via_base->equals(*done));
    // A transaction id without a block hash is accepted here, though from_script refuses it. The
    // new height gives 563730 - 563620 = 110, and the old collision hash is dropped since it
    // belonged to another block.
    const auto height_only = std::dynamic_pointer_cast<const cashacct::ScriptOutput>(
        done->make_complete(563730, std::nullopt, JONATHAN_TXID));
    EXPECT_EQ(height_only->number(), 110);
    EXPECT_FALSE(height_only->collision_hash());
    // One block too early: 563719 gives 99, below the lowest number.
    EXPECT_THROW(plain->make_complete(563719), ArgumentError);
}

TEST(CashAcctCompletion, ConstructionFromAnotherScriptOutput) {
    const auto done = completed_jonathan();
    // With no further arguments, number, collision hash and emoji are all taken over from the
    // source.
    const cashacct::ScriptOutput same(*done);
    EXPECT_TRUE(same.equals(*done));
    const cashacct::ScriptOutput renumbered(*done, 101, "1234567890");
    EXPECT_EQ(renumbered.number(), 101);

    const zelvar::ScriptOutput generic(bfh(JONATHAN_SCRIPT));
    // A generic output has no completion values to take over, so all three are passed in; name and
    // address are read from its script.
    const cashacct::ScriptOutput from_generic(generic, 100, "5876958390", YIN_YANG);
    EXPECT_TRUE(from_generic.equals(*done));
    // The argument's type promises nothing about its content: a script that is no registration
    // still fails.
    EXPECT_THROW(cashacct::ScriptOutput(zelvar::ScriptOutput(bfh("6a0568656c6c6f"))),
                 ArgumentError);
}

TEST(CashAcctCompletion, DictionaryRoundTrip) {
    const auto done = completed_jonathan();
    // Name and address are not stored, since the script already holds them and storing them twice
    // could let them disagree.
    EXPECT_EQ(done->to_dict(), nlohmann::json({{"script", JONATHAN_SCRIPT},
                                               {"number", 100},
                                               {"collision_hash", "5876958390"},
                                               {"emoji", YIN_YANG}}));
    const auto plain = cashacct::from_script(bfh(JONATHAN_SCRIPT));
    // Unknown values leave their keys out altogether; they are not written as null.
    EXPECT_EQ(plain->to_dict(), nlohmann::json({{"script", JONATHAN_SCRIPT}}));
    for (const auto& r : {done, plain})
        EXPECT_TRUE(cashacct::ScriptOutput::from_dict(r->to_dict())->equals(*r));

    // A collision hash stored as a number means its decimal text.
    EXPECT_EQ(cashacct::ScriptOutput::from_dict(
                  {{"script", JONATHAN_SCRIPT}, {"number", 100}, {"collision_hash", 5876958390}})
                  ->collision_hash(),
              "5876958390");

    // These fail on shape: not an object, no script, a script that is not text or not hex, or a
    // value of the wrong JSON type. The numbers 1e20 and 2^40 are included because they do not fit
    // an int, and a silent narrowing could turn them into some other account number.
    const std::vector<nlohmann::json> bad = {
        nlohmann::json::array(),
        {{"number", 100}},
        {{"script", 5}},
        {{"script", "zz"}},
        {{"script", JONATHAN_SCRIPT}, {"number", "100"}},
        {{"script", JONATHAN_SCRIPT}, {"number", 1e20}},
        {{"script", JONATHAN_SCRIPT}, {"number", int64_t(1) << 40}},
        {{"script", JONATHAN_SCRIPT}, {"collision_hash", nlohmann::json::array()}},
        {{"script", JONATHAN_SCRIPT}, {"emoji", 1}},
    };
    for (const auto& d : bad)
        EXPECT_EQ(error_of<ArgumentError>([&] { cashacct::ScriptOutput::from_dict(d); }),
                  "Bad CashAcct dictionary")
            << d.dump();
    // Values of the right shape are still checked.
    EXPECT_THROW(cashacct::ScriptOutput::from_dict({{"script", JONATHAN_SCRIPT}, {"number", 5}}),
                 ArgumentError);
    EXPECT_THROW(cashacct::ScriptOutput::from_dict({{"script", "6a0568656c6c6f"}}), ArgumentError);
}

TEST(CashAcctCompletion, EqualityAndHash) {
    const bytes script = bfh(JONATHAN_SCRIPT);
    const auto done = completed_jonathan();
    const auto again = completed_jonathan();
    const auto plain = cashacct::from_script(script);
    // Differs from the completed one in the emoji alone, so the comparison below shows that the
    // emoji counts towards equality.
    const auto other_emoji = done->make_complete2(100, "5876958390", "x").first;
    const zelvar::ScriptOutput generic(script);

    EXPECT_TRUE(done->equals(*again));
    EXPECT_FALSE(done->equals(*plain));
    EXPECT_FALSE(plain->equals(*done));
    EXPECT_FALSE(done->equals(*other_emoji));
    // Values of different kinds are never equal, whichever side asks.
    EXPECT_FALSE(plain->equals(generic));
    EXPECT_FALSE(generic.equals(*plain));

    // The hash is that of the script, so equal values always hash equal.
    for (const zelvar::ScriptOutput* s : std::initializer_list<const zelvar::ScriptOutput*>{
             again.get(), plain.get(), other_emoji.get(), &generic})
        EXPECT_EQ(s->hash(), done->hash());

    const zelvar::Destination d_done = zelvar::ScriptOutputPtr(done);
    // The two pointers come from separate calls and differ, so this holds only if a Destination
    // compares what they point to.
    EXPECT_TRUE(d_done == zelvar::Destination(zelvar::ScriptOutputPtr(again)));
    EXPECT_FALSE(d_done == zelvar::Destination(zelvar::ScriptOutputPtr(plain)));
    // These destinations are unequal yet share a hash. That is allowed in a hash table, where
    // equality decides between them.
    EXPECT_EQ(zelvar::destination_hash(d_done),
              zelvar::destination_hash(zelvar::ScriptOutputPtr(plain)));
}

TEST(CashAcctCompletion, UiStringListsTheKnownFields) {
    // The generic class supplies the leading text, so the test does not depend on how a script is
    // shown, only on what CashAcct appends.
    const std::string script_text = zelvar::ScriptOutput(bfh(JONATHAN_SCRIPT)).to_ui_string();
    EXPECT_EQ(cashacct::from_script(bfh(JONATHAN_SCRIPT))->to_ui_string(),
              script_text + " [CashAcct: name=Jonathan address=" + JONATHAN_ADDRESS + "]");
    // Each completion value is appended only when known, in the fixed order number, collision
    // hash, emoji.
    EXPECT_EQ(completed_jonathan()->to_ui_string(),
              script_text + " [CashAcct: name=Jonathan address=" + JONATHAN_ADDRESS +
                  " number=100 collision_hash=5876958390 emoji=" + YIN_YANG + "]");
}

TEST(CashAcctInfo, NeedsACompleteRegistrationAndAnAddressToRebuild) {
    const auto plain = cashacct::from_script(bfh(JONATHAN_SCRIPT));
    // An Info needs a number and a collision hash, and a script just read has neither.
    EXPECT_EQ(error_of<ArgumentError>([&] { cashacct::Info::from_script(*plain, JONATHAN_TXID); }),
              "Registration is not complete");

    // An Info may hold an unknown address, for instance for display; the refusal comes only when a
    // script has to be built from it.
    const cashacct::Info unknown("Jonathan", UnknownAddress(bytes(80, 1)), 100, "5876958390", "",
                                 JONATHAN_TXID);
    EXPECT_EQ(error_of<ArgumentError>([&] { unknown.to_script(); }),
              "Invalid or unsupported address type");

    // Without an emoji the rebuilt registration carries none.
    const cashacct::Info no_emoji("Jonathan", jonathan_address(), 100, "5876958390", "",
                                  JONATHAN_TXID);
    // An empty string in Info means that there is no emoji, and it must come back as an absent
    // value, not as a present but empty one.
    EXPECT_FALSE(no_emoji.to_script().first->emoji());
    // "58" follows the number after a dot. Although the emoji is asked for, nothing comes after
    // the semicolon, not even a blank.
    EXPECT_EQ(cashacct::account_text(no_emoji, "58", true), "Jonathan#100.58;");
}

// ---------------------------------------------------------------------------------------------

TEST(CashAcctNames, MinimalCollisionHashes) {
    // The published block of "bv1" with ten registrations of that name.
    const std::vector<std::string> bv1 = {"0321123151", "2501905124", "0736985563", "3806873923",
                                          "3401870692", "0627868303", "8419948552", "5363727682",
                                          "1939867611", "4677311172"};
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& h : bv1)
        pairs.emplace_back("bv1", h);
    // Begins with 0321 like one of the hashes above, but under another name, so it must not
    // lengthen any result for "bv1".
    pairs.emplace_back("other", "0321999999");
    const auto minimal = cashacct::minimal_collision_hashes(pairs);
    // Each hash maps to its shortest leading part that no other hash of the same name shares.
    // Three begin with 0, so they need a second digit: 03, 06 and 07. Likewise 34 and 38, while
    // 1939867611 is the only one with a leading 1 and needs just that.
    EXPECT_EQ(minimal.at("bv1"), (std::map<std::string, std::string>{{"0321123151", "03"},
                                                                     {"0627868303", "06"},
                                                                     {"0736985563", "07"},
                                                                     {"1939867611", "1"},
                                                                     {"2501905124", "2"},
                                                                     {"3401870692", "34"},
                                                                     {"3806873923", "38"},
                                                                     {"4677311172", "4"},
                                                                     {"5363727682", "5"},
                                                                     {"8419948552", "8"}}));
    // Alone under its name, whatever the other names hold.
    EXPECT_EQ(minimal.at("other").at("0321999999"), "");
    // The caller looks up the short form and passes it on; account_text does not work it out from
    // the full hash held in the Info.
    EXPECT_EQ(cashacct::account_text(
                  cashacct::Info("bv1", jonathan_address(), 242, "0321123151", "", JONATHAN_TXID),
                  minimal.at("bv1").at("0321123151")),
              "bv1#242.03;");

    using Block = std::vector<std::pair<std::string, std::string>>;
    using Map = std::map<std::string, std::string>;
    // In the second row 1234560000 and 1234500000 share 12345 and need six digits, while
    // 1230000000 already differs at the fourth. Two equal hashes can never be told apart, so they
    // share one entry with all ten digits. A hash that is alone needs none.
    const std::vector<std::pair<Block, Map>> rows = {
        {{{"a", "1000000000"}, {"a", "2000000000"}}, {{"1000000000", "1"}, {"2000000000", "2"}}},
        {{{"a", "1234560000"}, {"a", "1230000000"}, {"a", "1234500000"}},
         {{"1230000000", "1230"}, {"1234500000", "123450"}, {"1234560000", "123456"}}},
        {{{"a", "5555555555"}, {"a", "5555555555"}}, {{"5555555555", "5555555555"}}},
        {{{"a", "1234567890"}}, {{"1234567890", ""}}},
    };
    for (const auto& [block, expected] : rows)
        EXPECT_EQ(cashacct::minimal_collision_hashes(block).at("a"), expected);
    EXPECT_TRUE(cashacct::minimal_collision_hashes({}).empty());
}

TEST(CashAcctNames, ParseString) {
    using Parsed = std::tuple<std::string, int, std::string>;
    const Parsed jonathan{"Jonathan", 100, ""};
    // Emoji, outer blanks and closing semicolons are dropped before reading. Leading zeroes in the
    // number are harmless, so 0100 is 100, but the collision part stays text because its zeroes
    // count, as in 03. The largest number is 2146920027: adding 563620 gives 2147483647, the top
    // of a 32-bit int.
    const std::vector<std::pair<std::string, Parsed>> accepted = {
        {"Jonathan#100;", jonathan},
        {"Jonathan#100", jonathan},
        {YIN_YANG + " Jonathan#100;", jonathan},
        {"Jonathan#100; " + YIN_YANG, jonathan},
        {"Jonathan#100;;;", jonathan},
        {" \t Jonathan#100; " + YIN_YANG + " \xf0\x9f\x8d\x9e ", jonathan},
        {"Jonathan#100.58", {"Jonathan", 100, "58"}},
        {"Jonathan#100.58;", {"Jonathan", 100, "58"}},
        {"Jonathan#100.", jonathan},
        {"bv1#242.03;", {"bv1", 242, "03"}},
        {"a_B_9#0100.0123456789", {"a_B_9", 100, "0123456789"}},
        {std::string(99, 'n') + "#2146920027", {std::string(99, 'n'), 2146920027, ""}},
    };
    for (const auto& [text, expected] : accepted)
        EXPECT_EQ(cashacct::parse_string(text), std::optional<Parsed>(expected)) << text;

    // A collision part of eleven digits is one too many. Signs and full-width digits are refused,
    // although a lenient number parser might take them, and a blank is tolerated at the ends only.
    // The bytes c0 bb are an overlong spelling of a semicolon and must not be read as one.
    const std::vector<std::string> refused = {
        "",
        "Jonathan",
        "Jonathan#99",
        "Jonathan#10",
        "Jonathan#100.12345678901",
        "Jonathan#100#101",
        "\xd8\xae\xd8\xb1\xd8\xac\xd9\x85\xd9\x86#102",
        "Alice#76;",
        "-Jonathan-#100",
        std::string(100, 'n') + "#100",
        "Jonathan #100",
        "#100",
        "Jonathan#+100",
        "Jonathan#-100",
        "Jonathan#100.5a",
        "Jonathan#100.-5",
        "Jonathan#1 00",
        "Jonathan#\xef\xbc\x91\xef\xbc\x90\xef\xbc\x90", // full-width digits
        "Jonathan#2147483648",                           // past int
        "Jonathan#99999999999999999999",
        "Jonathan#2146920028", // fits an int, its block height does not
        "Jonathan#100;\xff",
        "\xe2\x98 Jonathan#100;", // a truncated character
        "Jonathan#100\xc0\xbb",   // an overlong form
    };
    for (const auto& text : refused)
        EXPECT_EQ(cashacct::parse_string(text), std::nullopt) << text;
}

TEST(CashAcctNames, StripEmoji) {
    // Only the emoji go; the blanks beside them stay, so trimming is left to the caller.
    EXPECT_EQ(cashacct::strip_emoji(YIN_YANG + " Jonathan#100; \xf0\x9f\x8d\x9e"),
              " Jonathan#100; ");
    // Characters outside the table, and bytes that are not UTF-8, stay.
    EXPECT_EQ(cashacct::strip_emoji("a\xff" + YIN_YANG + "\xf0\x9f\x98\x80\xe2\x98"),
              "a\xff\xf0\x9f\x98\x80\xe2\x98");
    // Encodes the whole table as one run of text, so an entry that is missed, or a fault where two
    // emoji touch, would leave something between x and y.
    const std::string all = zelvar::unicode::encode_utf8(
        std::u32string(cashacct::emoji_list.begin(), cashacct::emoji_list.end()));
    EXPECT_EQ(cashacct::strip_emoji("x" + all + "y"), "xy");
}

// ---------------------------------------------------------------------------------------------

class CashAcctRegistry : public ::testing::Test {
  protected:
    // The protocol list is shared by the whole process. The call installs an empty list and hands
    // back the previous one, so each test starts from a known state.
    void SetUp() override { saved_ = zelvar::ScriptOutput::set_protocol_classes({}); }
    // Puts the previous list back even when an assertion has ended the test early; otherwise later
    // tests that decode registrations would find no CashAcct class.
    void TearDown() override { zelvar::ScriptOutput::set_protocol_classes(std::move(saved_)); }

  private:
    // Holds the process-wide list between SetUp and TearDown and is moved out at the end, so it is
    // good for one restore.
    std::vector<zelvar::ScriptProtocol> saved_;
};

TEST_F(CashAcctRegistry, InitPaymentsRegistersOnceBesideTokens) {
    // Tokens are registered first so that they take position 0 and CashAcct lands at position 1.
    zelvar::slp::register_protocols();
    zelvar::init_payments();
    // The second call must add nothing, as the size of 2 below confirms; a duplicate entry would
    // make it 3.
    zelvar::init_payments();
    const auto& classes = zelvar::ScriptOutput::protocol_classes();
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_EQ(classes[1].name, "CashAcct");

    // With both protocols present, each script has to reach its own class. Checking one of each
    // kind shows that neither protocol claims the other's scripts.
    const auto reg = zelvar::ScriptOutput::protocol_factory(bfh(JONATHAN_SCRIPT));
    EXPECT_TRUE(std::dynamic_pointer_cast<const cashacct::ScriptOutput>(reg));
    const auto token = zelvar::ScriptOutput::protocol_factory(
        zelvar::test::slp_script::genesis(1, "T", "Token", "", {}, 0, std::nullopt, 1));
    EXPECT_TRUE(std::dynamic_pointer_cast<const zelvar::slp::ScriptOutput>(token));

    // With the list emptied, the same script is no longer recognised, which proves that the
    // earlier result came from the registry and not from a fixed check in the factory.
    zelvar::ScriptOutput::set_protocol_classes({});
    EXPECT_FALSE(std::dynamic_pointer_cast<const cashacct::ScriptOutput>(
        zelvar::ScriptOutput::protocol_factory(bfh(JONATHAN_SCRIPT))));
}

} // namespace
