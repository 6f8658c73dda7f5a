// The fusion protocol's wire format, hashes and crypto against bytes worked out by hand from
// doc/fusion-protocol.md: client and server share this module, so only outside values catch a
// misreading of the document. Also the proof encryption and the proof validation a player runs
// on another player's revealed components.

#include "zelvar_plugins/quorral/protocol.h"

#include <deque>
#include <set>
#include <thread>

#include <google/protobuf/descriptor.h>

#include <gtest/gtest.h>

#include "zelvar/chain/address.h"
#include "zelvar/chain/networks.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/crypto/schnorr.h"
#include "zelvar_plugins/quorral/encrypt.h"
#include "zelvar_plugins/quorral/pedersen.h"
#include "zelvar_plugins/quorral/validation.h"

namespace {

using namespace zelvar;
using namespace zelvar::plugins::quorral;

// Goes through serialize_pb, the same call the framing cases feed to encode_frame, so the hex
// compared here is what a frame would carry as its payload.
std::string hex_of(const google::protobuf::MessageLite& m) { return bh2u(serialize_pb(m)); }

// A stream over a fixed buffer that records what is sent.
class MemoryStream : public MessageStream {
  public:
    explicit MemoryStream(bytes input = {}) : input_(input.begin(), input.end()) {}
    // Appends, so a frame written in several calls still ends up as one run of bytes in `sent`.
    // The timeout is ignored.
    void send_all(byte_span data, double) override {
        sent.insert(sent.end(), data.begin(), data.end());
    }
    // All or nothing: a request for more bytes than are left throws and leaves the buffer as it
    // was, which is how a test plays a peer that goes silent in the middle of a frame.
    bytes recv_exact(size_t size, double) override {
        if (size > input_.size())
            throw TimeoutException("no more bytes");
        bytes out(input_.begin(), input_.begin() + static_cast<long>(size));
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(size));
        return out;
    }
    bytes sent;

  private:
    std::deque<uint8_t> input_;
};

TEST(FusionGoldenBytes, MessagesFramingAndHashesMatchTheDocument) {
    const std::string genesis = "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f";
    pb::ClientHello hello;
    hello.set_version(std::string(Protocol::VERSION));
    hello.set_genesis_hash(pb_bytes(bfh(genesis)));
    // 0a is field 1 with a length, 0f the 15 bytes of the version text; 12 is field 2 and 20 the
    // 32 bytes of the hash.
    EXPECT_EQ(hex_of(hello), "0a0f" + bh2u(to_bytes("zelvar-fusion-1")) + "1220" + genesis);

    pb::ClientMessage msg;
    auto* join = msg.mutable_joinpools();
    join->add_tiers(10000);
    join->add_tiers(1000000);
    auto* tag = join->add_tags();
    tag->set_id(std::string(20, '\x11'));
    tag->set_limit(1);
    MemoryStream out;
    send_pb(out, msg, 1.0);
    // After the 8-byte magic comes a 4-byte big-endian length: 0x23 = 35, the 2 bytes 1221 plus
    // the 33 of the join message. The tiers are packed into one field of 5 bytes, 904e for 10000
    // and c0843d for 1000000. The tag takes 0x18 = 24 bytes: 2 of header and 20 of id, then 1001
    // for the limit. The forty '1' characters are the hex of twenty 0x11 bytes.
    EXPECT_EQ(bh2u(out.sent), bh2u(to_bytes("ZVFUSE01")) + "00000023" + "1221" + "0a05904ec0843d" +
                                  "12180a14" + std::string(40, '1') + "1001");

    EXPECT_EQ(
        bh2u(calc_initial_hash(100000, to_bytes("covert.example.org"), 8787, true, 1700000000)),
        "c63649af0a5025cbe49659bdb7e1478e04514794ac06d67c47056c2438229ef7");
    // 33 bytes in the shape of a compressed public key: the prefix 2, then 1 to 32.
    bytes round_key{2};
    for (uint8_t i = 1; i <= 32; ++i)
        round_key.push_back(i);
    // The first argument is the initial hash checked just above, so the two expectations follow
    // the chain from one hash to the next. The two lists have different lengths and items of
    // unequal size.
    EXPECT_EQ(bh2u(calc_round_hash(
                  bfh("c63649af0a5025cbe49659bdb7e1478e04514794ac06d67c47056c2438229ef7"),
                  round_key, 1700000030, {bfh("aabb"), bfh("cc")}, {bfh("010203")})),
              "5b9d2a3cc6db9bbb175c413971d6bc5b5be328d7040c6b2e0b2a19b5b32ca47d");

    const EcPoint& H = PEDERSEN().H();
    EXPECT_EQ(bh2u(H), "046a8016079831ac83352a92ce4eeead595c8d0669cdfa2b11c044abf741695bef2ca8af2a"
                       "c1b402fafdc847f21fbe4ec1103de588da2d0fade4d9420c5bb75260");
    EXPECT_NO_THROW(check_compatibility());

    EXPECT_EQ(rand_position(bytes(32, 0), 7, 3), 2u);
    // The genesis hash goes out in the order of its hex text, not reversed.
    EXPECT_EQ(bh2u(get_current_genesis_hash()), net().GENESIS);
}

TEST(FusionFraming, HeadersAndMessageCasesAreChecked) {
    pb::ServerMessage hello;
    hello.mutable_serverhello()->set_num_components(20);
    // MemoryStream takes its input by value, so this one frame can be read again by each block
    // below.
    bytes frame = encode_frame(serialize_pb(hello));

    {
        MemoryStream in(frame);
        auto [m, name] = recv_pb(in, {pb::ServerMessage::kServerhello}, 1.0);
        EXPECT_EQ(name, "serverhello");
        EXPECT_EQ(m.serverhello().num_components(), 20u);
    }
    {
        MemoryStream in(frame);
        EXPECT_THROW(
            {
                try {
                    recv_pb(in, {pb::ServerMessage::kFusionbegin}, 1.0);
                } catch (const FusionError& e) {
                    // The text is checked here and the exception thrown on, because EXPECT_THROW
                    // sees the type only.
                    EXPECT_STREQ(e.what(), "unexpected message from server");
                    throw;
                }
            },
            FusionError);
    }
    {
        pb::ServerMessage error;
        error.mutable_error()->set_message("no");
        MemoryStream in(encode_frame(serialize_pb(error)));
        // A server error is returned under the name "error" although the caller asked only for
        // kFusionbegin; the caller has to look at the name before using the message.
        EXPECT_EQ(recv_pb(in, {pb::ServerMessage::kFusionbegin}, 1.0).second, "error");
    }

    struct Case {
        const char* name;
        bytes header;
        size_t max;
        const char* error;
    };
    bytes big = to_bytes("ZVFUSE01");
    // The length is big-endian: 00 01 00 01 is 65536 + 1 = 65537.
    for (uint8_t b : {0x00, 0x01, 0x00, 0x01}) // 64 KiB + 1
        big.push_back(b);
    bytes wrong = big;
    // Changes only the last byte of the magic, from '1' to '2'.
    wrong[7] = '2';
    // One length is tried against two limits: 65537 is over the covert cap here and accepted under
    // the control cap below. The short case has 11 of the 12 header bytes and is reported as bad
    // magic, not as a size error.
    std::vector<Case> cases = {
        {"covert cap", big, MAX_COVERT_FRAME, "frame too large"},
        {"magic", wrong, MAX_CONTROL_FRAME, "bad frame magic"},
        {"short", bytes(big.begin(), big.begin() + 11), MAX_CONTROL_FRAME, "bad frame magic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_frame_header(c.header, c.max);
            ADD_FAILURE() << "accepted";
        } catch (const FusionError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    EXPECT_EQ(parse_frame_header(big, MAX_CONTROL_FRAME), 65537u);

    // A frame cut short and a payload that is no message.
    MemoryStream cut(bytes(frame.begin(), frame.end() - 1));
    // With the last byte gone recv_exact throws TimeoutException, and code that catches
    // FusionError must still see the failure.
    EXPECT_THROW(recv_frame(cut, MAX_CONTROL_FRAME, 1.0), FusionError);
    EXPECT_THROW(parse_server_message(bfh("ff")), FusionError);
    // An empty buffer is a valid protobuf message with no case set, so the parser alone would
    // accept it; parse_server_message has to refuse it itself.
    EXPECT_THROW(parse_server_message({}), FusionError);
}

TEST(FusionSizes, InputOutputAndFeeRounding) {
    // 36 bytes of outpoint, 1 of script length, 100 of script (a push of 65 and a push of 33) and
    // 4 of sequence make 141. The output is 8 of value, 1 of script length and 25 of script, 34 in
    // all.
    EXPECT_EQ(size_of_input(bytes(33, 2)), 141u);
    EXPECT_EQ(size_of_output(bytes(25, 0)), 34u);
    struct Case {
        size_t size;
        int64_t rate;
        int64_t fee;
    };
    // The rate is per 1000 bytes and the fee rounds up: 34 * 5000 / 1000 is exactly 170, 141 at
    // rate 1 is 0.141 and costs 1, and 1001 at rate 1 costs 2. Size 0 costs nothing.
    for (auto c : std::vector<Case>{{141, 1000, 141},
                                    {34, 5000, 170},
                                    {141, 1, 1},
                                    {1, 1, 1},
                                    {0, 5000, 0},
                                    {1000, 1, 1},
                                    {1001, 1, 2}})
        EXPECT_EQ(component_fee(c.size, c.rate), c.fee) << c.size << " at " << c.rate;
}

// A private key equal to the small number `b`, as a 32-byte big-endian scalar. `b` must not be 0,
// which is no valid key.
bytes secret_of(uint8_t b) {
    bytes s(32, 0);
    s[31] = b;
    return s;
}

bytes input_component(uint8_t key, uint32_t index, uint64_t amount) {
    pb::Component c;
    c.set_salt_commitment(std::string(32, 's'));
    auto* in = c.mutable_input();
    bytes txid(32, key);
    txid[0] = 0xab; // natural order: the last byte of the display form
    in->set_prev_txid(pb_bytes(txid));
    in->set_prev_index(index);
    in->set_pubkey(pb_bytes(encode_point(ecc().pubkey_create(secret_of(key)))));
    in->set_amount(amount);
    return serialize_pb(c);
}

TEST(FusionTransaction, ComponentsBecomeOneSignableTransactionInListOrder) {
    pb::Component out, blank;
    bytes script = Script::P2PKH_script(bytes(20, 0x22));
    out.mutable_output()->set_scriptpubkey(pb_bytes(script));
    out.mutable_output()->set_amount(70000);
    blank.mutable_blank();
    // The inputs stand at 0 and 3 with an output and a blank between them, so the returned indices
    // must count places in this list, not inputs. The blank adds nothing to the transaction.
    std::vector<bytes> comps = {input_component(5, 1, 50000), serialize_pb(out),
                                serialize_pb(blank), input_component(6, 0, 40000)};
    bytes session(32, 0x5e);

    auto [tx, input_indices] = tx_from_components(comps, session);
    EXPECT_EQ(input_indices, (std::vector<size_t>{0, 3}));
    EXPECT_EQ(tx->version(), 1);
    EXPECT_EQ(tx->locktime(), 0u);
    // One output component gives two outputs: the first, worth 0, is added by tx_from_components
    // and carries the session hash, which moves the component's own output to index 1.
    ASSERT_EQ(tx->outputs().size(), 2u);
    EXPECT_EQ(tx->outputs()[0].value, 0);
    // 6a is OP_RETURN, 04 pushes the four bytes "ZVF1", and 20 pushes the 32 bytes of the session
    // hash.
    EXPECT_EQ(bh2u(to_script(tx->outputs()[0].destination)), "6a045a564631"
                                                             "20" +
                                                                 bh2u(session));
    EXPECT_EQ(bh2u(to_script(tx->outputs()[1].destination)), bh2u(script));
    EXPECT_EQ(tx->outputs()[1].value, 70000);
    ASSERT_EQ(tx->inputs().size(), 2u);
    // The display form is the component's txid reversed, so its first byte, ab, comes last.
    EXPECT_EQ(tx->inputs()[0].prevout_hash, bh2u(bytes(31, 5)) + "ab");
    EXPECT_EQ(tx->inputs()[0].prevout_n, 1u);
    EXPECT_EQ(tx->inputs()[1].value, 40000);
    EXPECT_EQ(tx->inputs()[1].sequence, 0xffffffffu);

    // Every player signs its own inputs over the FORKID preimage; the result is complete and
    // its input scripts are a 65-byte signature push and the key push.
    auto& inputs = tx->edit_inputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
        // 0x41 is SIGHASH_ALL with the FORKID bit; the same byte is appended to the signature
        // below, and the two must agree for it to verify.
        bytes digest = Hash(bfh(tx->serialize_preimage(i, 0x41, true)));
        // Inputs 0 and 1 were built with keys 5 and 6 in that order, which is why 5 + i finds the
        // right secret.
        bytes sig = schnorr::sign(secret_of(static_cast<uint8_t>(5 + i)), digest);
        inputs[i].signatures = {bh2u(sig) + "41"};
    }
    std::string raw = tx->serialize();
    // Read back from the serialized hex, so completeness is judged by what would go out and not by
    // fields set in memory.
    auto signed_tx = std::make_shared<Transaction>(raw);
    EXPECT_TRUE(signed_tx->is_complete());
    const std::string pub5 = bh2u(encode_point(ecc().pubkey_create(secret_of(5))));
    // 64 is the script length, 100 = 1 + 65 + 1 + 33; 41 pushes the 64-byte signature with its
    // hash type, and 21 pushes the 33-byte key.
    EXPECT_NE(raw.find("6441" + inputs[0].signatures[0] + "21" + pub5), std::string::npos);

    EXPECT_THROW(tx_from_components({bfh("ff")}, session), FusionError);
}

TEST(FusionRandPosition, StaysBelowNAndSpreads) {
    bytes r(32, 0x42);
    std::set<uint64_t> seen;
    // The seed is fixed and only the counter changes, so the 200 positions are the same on each
    // run and the check that all five values occur cannot fail by chance.
    for (uint32_t i = 0; i < 200; ++i) {
        uint64_t pos = rand_position(r, 5, i);
        EXPECT_LT(pos, 5u);
        seen.insert(pos);
    }
    EXPECT_EQ(seen.size(), 5u);
    // No position lies below 0, so n = 0 is an error and not a division by zero.
    EXPECT_THROW(rand_position(r, 0, 0), ValueError);
}

// No file's descriptor is added to protobuf's pool at start; the first descriptor a message
// asks for, on any thread, adds every file of the program first, so that look-ups by name find
// the types of files no message has used yet. Run in a new process ("threadsafe" re-runs this
// test alone), where no earlier test has touched the pool.
TEST(MessageDescriptors, FirstDescriptorAddsEveryFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, 0 when each of the four names was found; the empty
    // pattern accepts whatever it writes to stderr. The thread is joined before the look-ups, so
    // they run after its first descriptor call has finished.
    EXPECT_EXIT(
        {
            std::thread first([] { (void)pb::ServerMessage::descriptor(); });
            first.join();
            const auto* pool = google::protobuf::DescriptorPool::generated_pool();
            bool all = true;
            for (const char* name :
                 {"google.protobuf.FileOptions", "payments.PaymentRequest",
                  "zelvar.trezor.HDNodeType", "zelvar.plugins.quorral.pb.ClientMessage"})
                all = all && pool->FindMessageTypeByName(name) != nullptr;
            std::_Exit(all ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
