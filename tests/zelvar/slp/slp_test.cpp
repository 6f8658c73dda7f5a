// Token messages: the strict push reader, the validation table with its texts and order, the
// accessors, protocol matching with its cache, and the registered script-output kind.

#include <gtest/gtest.h>

#include "tests/fixtures/tx_builder.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/slp/slp.h"

namespace {

using zelvar::bytes;
namespace slp = zelvar::slp;

// Copies the characters by the view's own length, so nothing is appended at the end and a NUL
// inside the view survives. The other builders here turn their text fields into chunks with it.
bytes b(std::string_view text) { return bytes(text.begin(), text.end()); }
bytes rep(uint8_t v, size_t n) { return bytes(n, v); }

// Gives the eight big-endian bytes a quantity chunk must have; the tables below show 7, 9 and 0
// bytes being refused.
bytes u64be(uint64_t v) { return zelvar::test::slp_script::be64(v); }

using zelvar::test::slp_script::op_return;

// A push the way token messages write it: an empty field is OP_PUSHDATA1 with length 0.
void push(bytes& script, const bytes& data) {
    // op_return builds a whole script, so the copy starts one byte in to drop the leading
    // OP_RETURN (0x6a) and append just the push.
    const bytes one = op_return({data});
    script.insert(script.end(), one.begin() + 1, one.end());
}

// The length 4 has to be given: a view made from the bare literal would stop at the NUL and yield
// three bytes, and no message built from it would pass the id check.
const bytes LOKAD = b(std::string_view("SLP\0", 4));
const bytes TOKEN_ID = rep(0xab, 32);

// Builds the ten GENESIS chunks. The parameters are ordered by how often tests vary them, not by
// chunk position: baton lands in chunk 8, decimals in 7, doc_hash in 6 and qty in 9. An argument
// written as {} is an empty field, not the default, so genesis(1, {}, {}) has an empty decimals
// chunk instead of 0x08.
std::vector<bytes> genesis(int type = 1, bytes baton = {}, bytes decimals = {0x08},
                           bytes doc_hash = {}, bytes qty = u64be(1000)) {
    // The cast keeps one byte, so type 129 becomes 0x81. A two-byte token type cannot be made
    // here; tests overwrite chunk 1 through with() for that.
    return {LOKAD,        {static_cast<uint8_t>(type)},
            b("GENESIS"), b("TKN"),
            b("Token"),   b("url"),
            doc_hash,     decimals,
            baton,        qty};
}

// Amounts start at chunk 4, and chunk 4 + i holds i + 1. So send(3) carries 1, 2 and 3 in chunks
// 4, 5 and 6, and tests that replace c[4], c[5] or c[7] hit the first, second or fourth amount.
std::vector<bytes> send(size_t n_amounts, int type = 1) {
    std::vector<bytes> c = {LOKAD, {static_cast<uint8_t>(type)}, b("SEND"), TOKEN_ID};
    // The amounts differ from one another so that a shifted or swapped one shows up in a
    // comparison.
    for (size_t i = 0; i < n_amounts; ++i)
        c.push_back(u64be(i + 1));
    return c;
}

// Builds six chunks with the baton in chunk 4 and the quantity in chunk 5. Unlike genesis(), the
// default names a baton output (2); pass {} for a message without one.
std::vector<bytes> mint(int type = 1, bytes baton = {0x02}, bytes qty = u64be(50)) {
    return {LOKAD, {static_cast<uint8_t>(type)}, b("MINT"), TOKEN_ID, baton, qty};
}

// Takes the chunks by value, so f edits a private copy and one table row cannot affect another.
template <class F> std::vector<bytes> with(std::vector<bytes> c, F f) {
    f(c);
    return c;
}

// ---------------------------------------------------------------------------------------------

struct PushCase {
    // Goes to SCOPED_TRACE, so a failure inside the shared loop says which row it came from.
    const char* name;
    // The complete script with its opcode bytes written out, since op_return could not produce the
    // malformed ones.
    bytes script;
    const char* error; // nullptr: accepted
};

TEST(SlpPushes, StrictReaderTable) {
    // The opcode rows sit on the edges of the ranges: 0x4f, 0x51 and 0x60 share one text, while
    // 0x50, which lies between them, counts as a non-push opcode. In the truncated row 0x05
    // announces five bytes and one follows. In the accepted row 4c 00 is an empty push, 4d 01 00 a
    // push with the two-byte little-endian length 1, and 02 a direct push of two bytes.
    const std::vector<PushCase> cases = {
        {"truncated push", {0x6a, 0x05, 0x01}, "Script error"},
        {"empty script", {}, "No OP_RETURN"},
        {"starts with OP_1", {0x51, 0x6a}, "No OP_RETURN"},
        {"non-push opcode", {0x6a, 0x01, 0x01, 0x76}, "Non-push opcode"},
        {"OP_RESERVED", {0x6a, 0x50}, "Non-push opcode"},
        {"OP_1NEGATE", {0x6a, 0x4f}, "OP_1NEGATE to OP_16 not allowed"},
        {"OP_1", {0x6a, 0x51}, "OP_1NEGATE to OP_16 not allowed"},
        {"OP_16", {0x6a, 0x60}, "OP_1NEGATE to OP_16 not allowed"},
        {"OP_0", {0x6a, 0x01, 0x01, 0x00}, "OP_0 not allowed"},
        {"pushdata forms", {0x6a, 0x4c, 0x00, 0x4d, 0x01, 0x00, 0x07, 0x02, 0x08, 0x09}, nullptr},
        {"OP_RETURN alone", {0x6a}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Accepted rows stop after the reader, because well-formed pushes need not form a token
        // message: the lone OP_RETURN gives no chunks, which Message refuses as "Empty OP_RETURN".
        if (!c.error) {
            EXPECT_NO_THROW(slp::parse_pushes(c.script));
            continue;
        }
        try {
            slp::parse_pushes(c.script);
            // ADD_FAILURE records the failure without throwing, so the handler below does not
            // swallow it. An exception of another type leaves the test and fails it too.
            ADD_FAILURE() << "accepted";
        } catch (const slp::OpreturnError& e) {
            // Compares the characters; EXPECT_EQ on two C strings would compare addresses.
            EXPECT_STREQ(e.what(), c.error);
        }
        // The message constructor reports every push fault as one text.
        try {
            slp::Message m(c.script);
            ADD_FAILURE() << "message accepted";
        } catch (const slp::InvalidOutputMessage& e) {
            EXPECT_STREQ(e.what(), "Bad OP_RETURN");
        }
    }
    // The loop showed merely that this script is accepted. Here the chunks are checked, including
    // that the empty push is kept as an empty chunk and not dropped.
    EXPECT_EQ(slp::parse_pushes(bytes{0x6a, 0x4c, 0x00, 0x4d, 0x01, 0x00, 0x07, 0x02, 0x08, 0x09}),
              (std::vector<bytes>{{}, {0x07}, {0x08, 0x09}}));
}

TEST(SlpPushes, ErrorsFormOneHierarchy) {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument. Callers rely on these relations when they catch a base class, for example
    // slp::ParsingError for both an unsupported type and an invalid message.
    EXPECT_TRUE((std::is_base_of_v<zelvar::Error, slp::Error>));
    EXPECT_TRUE((std::is_base_of_v<slp::Error, slp::OpreturnError>));
    EXPECT_TRUE((std::is_base_of_v<slp::ParsingError, slp::UnsupportedSlpTokenType>));
    EXPECT_TRUE((std::is_base_of_v<slp::ParsingError, slp::InvalidOutputMessage>));
    EXPECT_TRUE((std::is_base_of_v<slp::SerializingError, slp::OPReturnTooLarge>));
    EXPECT_TRUE((std::is_base_of_v<slp::Error, slp::NoMintingBatonFound>));
}

// ---------------------------------------------------------------------------------------------

struct MessageCase {
    const char* name;
    // Handed to Message as they are and also packed into a script, so a row tests both
    // constructors.
    std::vector<bytes> chunks;
    const char* error; // nullptr: accepted; "" with unsupported_type: UnsupportedSlpTokenType
    // Set just for rows whose token type is refused. The type is read big-endian, so {0x01, 0x00}
    // is 1 * 256 + 0 = 256.
    std::optional<int> unsupported_type = std::nullopt;
};

// Rows with two or more faults pin the order of the checks, because the expected text is that of
// the check that runs first. For example, the row with a 5-byte hash, 10 decimals and baton 1 must
// report the hash, and 20 amounts with a short one among them must report the length, not the
// count. Reordering checks in the parser changes these texts.
std::vector<MessageCase> message_cases() {
    return {
        // Common head
        {"no chunks", {}, "Empty OP_RETURN"},
        {"other lokad id", {b("SLQ"), {0x01}}, "Not SLP"},
        {"lokad id only", {LOKAD}, "Missing token_type"},
        {"empty token type", {LOKAD, {}, b("SEND")}, "Field has wrong length"},
        {"3-byte token type", {LOKAD, {0, 0, 1}, b("SEND")}, "Field has wrong length"},
        {"token type 2", {LOKAD, {0x02}, b("SEND")}, "", 2},
        {"token type 0x0100", {LOKAD, {0x01, 0x00}}, "", 256},
        {"unsupported before missing command", {LOKAD, {0x02}}, "", 2},
        {"no command", {LOKAD, {0x01}}, "Missing SLP command"},
        {"non-ASCII command", {LOKAD, {0x01}, {0x80}}, "Bad transaction type"},
        {"unknown command", {LOKAD, {0x01}, b("BURN")}, "Bad transaction type"},
        {"lower-case command",
         {LOKAD, {0x01}, b("send"), TOKEN_ID, u64be(1)},
         "Bad transaction type"},
        // GENESIS
        {"genesis", genesis(), nullptr},
        {"genesis, two-byte token type",
         with(genesis(),
              [](auto& c) {
                  // Two bytes that read as 1, so the message is the same token type as the
                  // one-byte form.
                  c[1] = {0x00, 0x01};
              }),
         nullptr},
        {"genesis, baton 2", genesis(1, {0x02}), nullptr},
        {"genesis, baton 255", genesis(1, {0xff}), nullptr},
        {"genesis, NFT parent with baton", genesis(129, {0x02}), nullptr},
        {"genesis, NFT child without baton", genesis(65), nullptr},
        {"genesis, 32-byte document hash", genesis(1, {}, {8}, rep(1, 32)), nullptr},
        {"genesis, 9 decimals", genesis(1, {}, {9}), nullptr},
        {"genesis, 9 chunks", with(genesis(), [](auto& c) { c.pop_back(); }),
         "GENESIS with incorrect number of parameters"},
        {"genesis, 11 chunks", with(genesis(), [](auto& c) { c.push_back({1}); }),
         "GENESIS with incorrect number of parameters"},
        {"genesis, 31-byte document hash", genesis(1, {}, {8}, rep(1, 31)),
         "Token document hash is incorrect length"},
        {"genesis, 10 decimals", genesis(1, {}, {10}), "Too many decimals"},
        {"genesis, empty decimals", genesis(1, {}, {}), "Field has wrong length"},
        {"genesis, 2-byte decimals", genesis(1, {}, {0, 8}), "Field has wrong length"},
        {"genesis, baton 1", genesis(1, {0x01}), "Mint baton cannot be on vout=0 or 1"},
        {"genesis, baton 0", genesis(1, {0x00}), "Mint baton cannot be on vout=0 or 1"},
        {"genesis, 2-byte baton", genesis(1, {0x00, 0x02}), "Field has wrong length"},
        {"genesis, NFT child with baton", genesis(65, {0x02}),
         "Cannot have a minting baton in a NFT_CHILD token."},
        {"genesis, 7-byte quantity", genesis(1, {}, {8}, {}, rep(1, 7)), "Field has wrong length"},
        {"genesis, empty quantity", genesis(1, {}, {8}, {}, {}), "Field has wrong length"},
        // Order within GENESIS
        {"genesis: hash before decimals", genesis(1, {0x01}, {10}, rep(1, 5)),
         "Token document hash is incorrect length"},
        {"genesis: decimals before baton", genesis(1, {0x01}, {10}), "Too many decimals"},
        {"genesis: low baton before NFT child", genesis(65, {0x01}),
         "Mint baton cannot be on vout=0 or 1"},
        // SEND
        {"send, one amount", send(1), nullptr},
        {"send, 19 amounts", send(19), nullptr},
        {"send, 20 amounts", send(20), "More than 19 output amounts"},
        {"send, no amounts", send(0), "Missing output amounts"},
        {"send, no token id", {LOKAD, {0x01}, b("SEND")}, "SEND with too few parameters"},
        {"send, 31-byte token id", with(send(1), [](auto& c) { c[3] = rep(1, 31); }),
         "token_id is wrong length"},
        {"send, 7-byte amount", with(send(2), [](auto& c) { c[5] = rep(1, 7); }),
         "Field has wrong length"},
        {"send, empty amount", with(send(2), [](auto& c) { c[4] = {}; }), "Field has wrong length"},
        {"send: token id before amounts", with(send(0), [](auto& c) { c[3] = {}; }),
         "token_id is wrong length"},
        {"send: amount length before count", with(send(20), [](auto& c) { c[7] = {1}; }),
         "Field has wrong length"},
        // MINT
        {"mint", mint(), nullptr},
        {"mint without baton", mint(1, {}), nullptr},
        {"mint, NFT parent", mint(129), nullptr},
        {"mint, NFT child", mint(65), "Cannot have MINT with NFT_CHILD"},
        {"mint: NFT child before count", with(mint(65), [](auto& c) { c.pop_back(); }),
         "Cannot have MINT with NFT_CHILD"},
        {"mint, 5 chunks", with(mint(), [](auto& c) { c.pop_back(); }),
         "MINT with incorrect number of parameters"},
        {"mint, 33-byte token id", with(mint(), [](auto& c) { c[3] = rep(1, 33); }),
         "token_id is wrong length"},
        {"mint, baton 1", mint(1, {0x01}), "Mint baton cannot be on vout=0 or 1"},
        {"mint, 9-byte quantity", mint(1, {0x02}, rep(1, 9)), "Field has wrong length"},
        // COMMIT
        {"commit", {LOKAD, {0x01}, b("COMMIT")}, nullptr},
        {"commit with data", {LOKAD, {0x01}, b("COMMIT"), rep(3, 40), {}}, nullptr},
    };
}

TEST(SlpMessage, ValidationTable) {
    for (const auto& c : message_cases()) {
        SCOPED_TRACE(c.name);
        // The same result from the chunks and from the script that carries them.
        const bytes script = op_return(c.chunks);
        for (int from_script = 0; from_script < 2; ++from_script) {
            // Construction is deferred to the call, so that the throw happens inside the
            // expectation or the try block below.
            auto make = [&] { return from_script ? slp::Message(script) : slp::Message(c.chunks); };
            if (!c.error) {
                EXPECT_NO_THROW(make());
                EXPECT_EQ(slp::protocol_match(script), !c.chunks.empty());
                continue;
            }
            try {
                make();
                ADD_FAILURE() << "accepted";
            } catch (const slp::UnsupportedSlpTokenType& e) {
                // Must be an ASSERT, since the next lines dereference the optional. It also fails
                // a row that expected a text but got the unsupported-type error.
                ASSERT_TRUE(c.unsupported_type) << e.what();
                EXPECT_EQ(e.token_type(), *c.unsupported_type);
                // The message of this exception is the bare decimal number, which is why such rows
                // leave their error text empty.
                EXPECT_EQ(std::string(e.what()), std::to_string(*c.unsupported_type));
            } catch (const slp::InvalidOutputMessage& e) {
                // The reverse check: a row that names an unsupported type must not end in the
                // general error.
                EXPECT_FALSE(c.unsupported_type);
                EXPECT_STREQ(e.what(), c.error);
            }
            // For the same faults protocol_match answers false and does not throw, so callers can
            // probe an arbitrary script.
            EXPECT_FALSE(slp::protocol_match(script));
        }
    }
}

TEST(SlpMessage, OpZeroForAnEmptyFieldSpoilsTheMessage) {
    const bytes good = op_return(genesis());
    // push() appends pushes without an OP_RETURN, so the script has to begin with that byte. The
    // default genesis has two empty fields, the document hash and the baton, and both become OP_0
    // below.
    bytes bad{0x6a};
    for (const auto& c : genesis())
        if (c.empty())
            bad.push_back(0x00); // OP_0 instead of an empty OP_PUSHDATA1
        else
            push(bad, c);
    // The correctly encoded twin must match, which ties the refusal of the other script to OP_0
    // alone.
    EXPECT_TRUE(slp::protocol_match(good));
    EXPECT_FALSE(slp::protocol_match(bad));
    // The braces matter: slp::Message(bad); would be read as the declaration of a new variable
    // called bad, not as a construction from it.
    EXPECT_THROW(slp::Message{bad}, slp::InvalidOutputMessage);
}

TEST(SlpMessage, GenesisAccessors) {
    // The fields have distinct values, so an accessor that reads a neighbouring chunk fails.
    const slp::Message m(genesis(1, {0x02}, {0x08}, rep(7, 32), u64be(21000000)));
    EXPECT_EQ(m.lokad_id(), LOKAD);
    EXPECT_EQ(m.token_type(), 1);
    EXPECT_EQ(m.transaction_type(), "GENESIS");
    EXPECT_EQ(m.nft_flag(), std::nullopt);
    EXPECT_EQ(m.ticker(), b("TKN"));
    EXPECT_EQ(m.token_name(), b("Token"));
    EXPECT_EQ(m.token_doc_url(), b("url"));
    EXPECT_EQ(m.token_doc_hash(), rep(7, 32));
    EXPECT_EQ(m.decimals(), 8);
    EXPECT_EQ(m.mint_baton_vout(), 2);
    // The quantity is the raw number from the chunk; the 8 decimals are not applied to it.
    EXPECT_EQ(m.initial_token_mint_quantity(), 21000000u);
    EXPECT_EQ(
        m.valid_properties(),
        (std::vector<std::string>{"token_type", "transaction_type", "lokad_id", "nft_flag",
                                  "ticker", "token_name", "token_doc_url", "token_doc_hash",
                                  "decimals", "mint_baton_vout", "initial_token_mint_quantity"}));
    // A property of another transaction type is refused, not read from the wrong chunk.
    EXPECT_THROW(m.token_id(), zelvar::ValueError);
    EXPECT_THROW(m.token_output(), zelvar::ValueError);

    // An empty baton chunk means no baton and comes back as nullopt, not as output 0.
    EXPECT_EQ(slp::Message(genesis()).mint_baton_vout(), std::nullopt);
    EXPECT_EQ(slp::Message(genesis(65)).nft_flag(), "NFT_CHILD");
    EXPECT_EQ(slp::Message(genesis(129)).nft_flag(), "NFT_PARENT");
    EXPECT_EQ(slp::Message(with(genesis(), [](auto& c) { c[1] = {0x00, 0x01}; })).token_type(), 1);
}

TEST(SlpMessage, SendMintCommitAccessors) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    auto chunks = send(3);
    // Chunk 6 is the third amount, so the largest 64-bit value must come back as element 3,
    // without sign or width loss.
    chunks[6] = u64be(max);
    const slp::Message s(chunks);
    EXPECT_EQ(s.token_id(), TOKEN_ID);
    std::string hex;
    for (int i = 0; i < 32; ++i)
        hex += "ab";
    EXPECT_EQ(s.token_id_hex(), hex);
    // Element n belongs to transaction output n; output 0 is the OP_RETURN itself.
    EXPECT_EQ(s.token_output(), (std::vector<uint64_t>{0, 1, 2, max}));
    EXPECT_EQ(s.valid_properties().back(), "token_output");

    // Eight different bytes, so a wrong byte order in the quantity would be seen.
    const slp::Message m(mint(129, {0x03}, u64be(0x0102030405060708ULL)));
    EXPECT_EQ(m.mint_baton_vout(), 3);
    EXPECT_EQ(m.additional_token_quantity(), 0x0102030405060708ULL);
    EXPECT_EQ(m.token_id_hex(), zelvar::bh2u(TOKEN_ID));
    EXPECT_EQ(m.nft_flag(), "NFT_PARENT");
    EXPECT_EQ(slp::Message(mint(1, {})).mint_baton_vout(), std::nullopt);
    EXPECT_THROW(m.ticker(), zelvar::ValueError);

    const slp::Message c({LOKAD, {0x01}, b("COMMIT")});
    // Checks just that there is some text; its wording is left free.
    EXPECT_FALSE(c.info().empty());
    EXPECT_EQ(c.valid_properties(), (std::vector<std::string>{"token_type", "transaction_type",
                                                              "lokad_id", "nft_flag", "info"}));
}

// ---------------------------------------------------------------------------------------------

TEST(SlpProtocol, MatchNeedsTheExactPrefix) {
    // The lokad id pushed with OP_PUSHDATA1 reads as the same chunks, but is not the prefix.
    bytes script = op_return(send(1));
    EXPECT_TRUE(slp::protocol_match(script));
    // Replaces the first two bytes, 6a 04, by 6a 4c 04: the same length written through
    // OP_PUSHDATA1. The copy therefore resumes at offset 2, with the id itself.
    bytes long_form{0x6a, 0x4c, 0x04};
    long_form.insert(long_form.end(), script.begin() + 2, script.end());
    EXPECT_NO_THROW(slp::Message{long_form});
    EXPECT_FALSE(slp::protocol_match(long_form));
    // One byte short of the prefix, so the comparison has to respect the script's length.
    EXPECT_FALSE(slp::protocol_match(bytes{0x6a, 0x04, 'S', 'L', 'P'}));
    EXPECT_FALSE(slp::protocol_match(bytes{}));
}

TEST(SlpProtocol, MatchedMessagesAreCached) {
    const bytes script = op_return(send(2));
    ASSERT_TRUE(slp::protocol_match(script));
    const auto first = slp::cached_message(script);
    // Compares the returned pointers, so a second look-up must yield the very message of the
    // first, not an equal copy. The output built below has to share it as well.
    EXPECT_EQ(slp::cached_message(script), first);
    const slp::ScriptOutput out(script);
    EXPECT_EQ(out.message_ptr(), first);
    EXPECT_EQ(out.message().token_output(), (std::vector<uint64_t>{0, 1, 2}));
    // Constructing the output directly lets the parse error through. The registered factory,
    // tested further down, falls back to a plain output for such scripts.
    EXPECT_THROW(slp::ScriptOutput(op_return(send(20))), slp::InvalidOutputMessage);
    EXPECT_THROW(slp::ScriptOutput(op_return({LOKAD, {0x02}})), slp::UnsupportedSlpTokenType);
}

class SlpRegistry : public ::testing::Test {
  protected:
    void SetUp() override {
        // The registry is static and shared by the whole test program. The call swaps in an empty
        // list and returns the old one, so each test starts with exactly the SLP entry, whatever
        // was registered before.
        saved_ = zelvar::ScriptOutput::set_protocol_classes({});
        slp::register_protocols();
    }
    // Puts the earlier list back, so that later tests do not inherit this fixture's registration.
    void TearDown() override { zelvar::ScriptOutput::set_protocol_classes(std::move(saved_)); }

  private:
    std::vector<zelvar::ScriptProtocol> saved_;
};

TEST_F(SlpRegistry, RegistersOnceAndMakesTokenOutputs) {
    // SetUp has registered the kind already; this second call must leave one entry, not two.
    slp::register_protocols();
    ASSERT_EQ(zelvar::ScriptOutput::protocol_classes().size(), 1u);
    EXPECT_EQ(zelvar::ScriptOutput::protocol_classes()[0].name, "SLP");

    const bytes token = op_return(genesis());
    auto out = zelvar::ScriptOutput::protocol_factory(token);
    // The factory returns the base type. The cast yields null if the script was taken for an
    // ordinary one, hence the ASSERT before use.
    auto as_slp = std::dynamic_pointer_cast<const slp::ScriptOutput>(out);
    ASSERT_TRUE(as_slp);
    EXPECT_EQ(as_slp->message().transaction_type(), "GENESIS");

    // Equal and hashed as the script bytes.
    const auto again = zelvar::ScriptOutput::protocol_factory(token);
    EXPECT_TRUE(out->equals(*again));
    // The right-hand side is a plain ScriptOutput, so the token kind must not mix anything of its
    // own into the hash.
    EXPECT_EQ(out->hash(), zelvar::ScriptOutput(token).hash());

    // An unsupported type, a script without the id and a message with too many amounts: none may
    // throw, and each must keep its script unchanged.
    for (const bytes& other :
         {op_return({LOKAD, {0x02}, b("SEND")}), op_return({b("abc")}), op_return(send(20))}) {
        auto plain = zelvar::ScriptOutput::protocol_factory(other);
        EXPECT_FALSE(std::dynamic_pointer_cast<const slp::ScriptOutput>(plain));
        EXPECT_EQ(plain->script(), other);
    }
}

TEST_F(SlpRegistry, ParsedTransactionsCarryTheMessage) {
    // The script length is written below as a single byte, which holds for scripts shorter than
    // 0xfd bytes. This one is far below that, with one 32-byte id and one amount.
    const bytes token = op_return(send(1));
    // version 1, one input with an empty script, outputs: the message and nothing else
    std::string raw = "01000000"
                      "01" +
                      std::string(64, '1') +
                      "00000000"
                      "00"
                      "ffffffff"
                      "01" +
                      "0000000000000000" + zelvar::bh2u(bytes{static_cast<uint8_t>(token.size())}) +
                      zelvar::bh2u(token) + "00000000";
    const zelvar::Transaction tx(raw);
    ASSERT_EQ(tx.outputs().size(), 1u);
    EXPECT_EQ(tx.outputs()[0].type, zelvar::TYPE_SCRIPT);
    // get_if returns null when the variant holds another kind of destination, so it is checked
    // before being dereferenced.
    const auto* dest = std::get_if<zelvar::ScriptOutputPtr>(&tx.outputs()[0].destination);
    ASSERT_TRUE(dest);
    auto as_slp = std::dynamic_pointer_cast<const slp::ScriptOutput>(*dest);
    ASSERT_TRUE(as_slp);
    EXPECT_EQ(as_slp->message().token_id(), TOKEN_ID);
}

} // namespace
