// The fusion protocol's commitments, proof encryption and proof validation: the properties a
// server and the other players rely on when they check a player's components.

#include <set>

#include <gtest/gtest.h>

#include "tests/fixtures/tx_builder.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/wallet/wallet_network.h"
#include "zelvar_plugins/quorral/encrypt.h"
#include "zelvar_plugins/quorral/pedersen.h"
#include "zelvar_plugins/quorral/protocol.h"
#include "zelvar_plugins/quorral/validation.h"

namespace {

using namespace zelvar;
using namespace zelvar::plugins::quorral;

TEST(FusionPedersen, CommitmentsAddUpAcrossSignsAndZero) {
    const std::vector<int64_t> amounts = {5000, -3000, 0, -1, 1999};
    std::vector<bytes> points;
    Scalar32 total{};
    int64_t sum = 0;
    for (int64_t a : amounts) {
        PedersenCommitment c = PEDERSEN().commit(a);
        ASSERT_EQ(c.P_uncompressed.size(), 65u);
        // The one-argument call picks a nonce and returns it; committing again with that nonce
        // must give the same point. This is what lets another player check a revealed amount.
        EXPECT_EQ(PEDERSEN().commit(a, c.nonce), c.P_uncompressed) << a;
        points.push_back(c.P_uncompressed);
        // Nonces are summed alongside the amounts, because the added points open only with both
        // totals. Here the amounts come to 5000 - 3000 + 0 - 1 + 1999 = 3998.
        total = add_scalars(total, c.nonce);
        sum += a;
    }
    EXPECT_EQ(add_commitments(points), PEDERSEN().commit(sum, total));
    // Another amount does not open the same commitment.
    PedersenCommitment c = PEDERSEN().commit(7);
    EXPECT_NE(PEDERSEN().commit(8, c.nonce), c.P_uncompressed);
    // A negative amount is n − |a|: −1 and n − 1 commit alike.
    EXPECT_EQ(amount_scalar(-1)[31], 0x40);
    // With a zero nonce the point would depend on the amount alone and hide nothing, so it is
    // refused.
    EXPECT_THROW(PEDERSEN().commit(1, bytes(32, 0)), ValueError);
}

TEST(FusionEncrypt, RoundTripTamperAndLimits) {
    CommKeyPair kp = gen_keypair();
    // The longest message that fits a padded size of 80, since four of those bytes are not
    // available to it; 77 bytes are refused further down.
    bytes msg(76, 0x33);
    bytes blob = encrypt(msg, kp.pubkey_compressed, 80);
    // A compressed public key, then the padded message, then a 16-byte authentication tag: 129
    // bytes.
    EXPECT_EQ(blob.size(), 33u + 80u + 16u);
    auto [plain, key] = decrypt(blob, kp.secret);
    EXPECT_EQ(plain, msg);
    // Decryption also returns the symmetric key, which opens this one message without the private
    // key.
    EXPECT_EQ(decrypt_with_symmkey(blob, key), msg);
    // Short messages are padded to the same size.
    EXPECT_EQ(encrypt(bytes(3, 1), kp.pubkey_compressed, 80).size(), blob.size());

    // One changed bit in each region: bytes 0 and 20 lie in the public key, 60 in the encrypted
    // message and the last one in the tag.
    for (size_t i : {size_t(0), size_t(20), size_t(60), blob.size() - 1}) {
        bytes bad = blob;
        bad[i] ^= 0x01;
        EXPECT_THROW(decrypt(bad, kp.secret), DecryptionFailed) << "byte " << i;
    }
    EXPECT_THROW(decrypt(blob, gen_keypair().secret), DecryptionFailed);
    // Forty bytes are fewer than the key and the tag need together, which is 49, so the length
    // must be checked before the parts are read.
    EXPECT_THROW(decrypt(bytes(blob.begin(), blob.begin() + 40), kp.secret), DecryptionFailed);
    EXPECT_THROW(encrypt(bytes(77, 0), kp.pubkey_compressed, 80), EncryptionFailed);
    // An x coordinate of all ones is larger than the field prime, so no curve point has it and the
    // key cannot be used.
    bytes off_curve(33, 0xff);
    off_curve[0] = 0x02;
    EXPECT_THROW(encrypt(msg, off_curve, 80), EncryptionFailed);
}

// One player's component with everything needed to reveal it.
struct Revealed {
    // Held as serialized bytes because the salted hash is taken over exactly these bytes.
    bytes component;
    pb::InitialCommitment commitment;
    pb::Proof proof;
};

// Builds a component with a matching commitment and proof. The index varies the salt and is stored
// as component_idx, so it must equal the component's position in the list later given to the
// validation.
Revealed make_component(const pb::Component& body, int64_t feerate, uint32_t index) {
    Revealed r;
    bytes salt(32, static_cast<uint8_t>(0x40 + index));
    pb::Component c = body;
    // Must be set before serializing: the commitment to the salt is part of the component, and the
    // component's bytes are hashed next.
    c.set_salt_commitment(pb_bytes(sha256(salt)));
    r.component = serialize_pb(c);
    // The fee rate enters the committed amount, so the proof holds only for the rate used here.
    // The test uses rate + 1 to show this.
    PedersenCommitment pc = PEDERSEN().commit(committed_amount(c, feerate));
    bytes salted = salt;
    // The salt comes first, then the component; the validation has to hash them in the same order.
    salted.insert(salted.end(), r.component.begin(), r.component.end());
    r.commitment.set_salted_component_hash(pb_bytes(sha256(salted)));
    r.commitment.set_amount_commitment(pb_bytes(pc.P_uncompressed));
    // The secret half is dropped, as nothing in this test decrypts with it.
    r.commitment.set_communication_key(pb_bytes(gen_keypair().pubkey_compressed));
    r.proof.set_salt(pb_bytes(salt));
    r.proof.set_pedersen_nonce(pb_bytes(pc.nonce));
    r.proof.set_component_idx(index);
    return r;
}

TEST(FusionValidation, EachRefusalHasItsReason) {
    const int64_t rate = 1000;
    pb::Component input, output, blank;
    input.mutable_input()->set_prev_txid(std::string(32, 'x'));
    input.mutable_input()->set_pubkey(pb_bytes(gen_keypair().pubkey_compressed));
    input.mutable_input()->set_amount(100000);
    output.mutable_output()->set_scriptpubkey(std::string(25, 'o'));
    output.mutable_output()->set_amount(60000);
    blank.mutable_blank();
    Revealed in = make_component(input, rate, 0), out = make_component(output, rate, 1),
             bl = make_component(blank, rate, 2);
    // The order matches the indexes 0, 1 and 2 passed above.
    std::vector<bytes> all = {in.component, out.component, bl.component};

    auto proof_bytes = [](const pb::Proof& p) { return serialize_pb(p); };
    // A valid proof of an input returns that input, so that it can be checked against the chain.
    auto good_input = validate_proof_internal(proof_bytes(in.proof), in.commitment, all, {}, rate);
    ASSERT_TRUE(good_input);
    EXPECT_EQ(good_input->amount(), 100000u);
    // An empty result is success here, since there is no input to look up. A refusal is reported
    // by an exception, which would fail the test.
    EXPECT_FALSE(validate_proof_internal(proof_bytes(out.proof), out.commitment, all, {}, rate));
    EXPECT_FALSE(validate_proof_internal(proof_bytes(bl.proof), bl.commitment, all, {}, rate));

    struct Case {
        const char* reason;
        bytes proof;
        pb::InitialCommitment commitment;
        std::set<uint32_t> bad;
        int64_t rate;
    };
    // Changes a copy of the valid output proof, so each case differs from an accepted one in a
    // single respect and the others stay unaffected.
    auto with = [&](auto change) {
        pb::Proof p = out.proof;
        change(p);
        return proof_bytes(p);
    };
    pb::InitialCommitment other_hash = out.commitment;
    other_hash.set_salted_component_hash(std::string(32, 'h'));
    // Index 3 is one past the end of the three components, and the bad set {1} names the output
    // itself. A lone ff byte is the start of an unfinished field tag, so it cannot be parsed.
    std::vector<Case> cases = {
        {"proof does not parse", bfh("ff"), out.commitment, {}, rate},
        {"component index out of range",
         with([](pb::Proof& p) { p.set_component_idx(3); }),
         out.commitment,
         {},
         rate},
        {"component was reported bad by the server",
         proof_bytes(out.proof),
         out.commitment,
         {1},
         rate},
        {"salt does not match the salt commitment",
         with([](pb::Proof& p) { p.set_salt(std::string(32, 'z')); }),
         out.commitment,
         {},
         rate},
        {"salted component hash mismatch", proof_bytes(out.proof), other_hash, {}, rate},
        // A cheat who committed to another amount: a nonce of another commitment, or the fee
        // rate the commitment was not made at.
        {"amount commitment mismatch",
         with([&](pb::Proof& p) { p.set_pedersen_nonce(in.proof.pedersen_nonce()); }),
         out.commitment,
         {},
         rate},
        {"amount commitment mismatch", proof_bytes(out.proof), out.commitment, {}, rate + 1},
        {"bad Pedersen nonce",
         with([](pb::Proof& p) { p.set_pedersen_nonce("short"); }),
         out.commitment,
         {},
         rate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        try {
            validate_proof_internal(c.proof, c.commitment, all, c.bad, c.rate);
            // Reached only when no exception was thrown. The text is compared too, as all refusals
            // share one exception type and a proof could be refused for the wrong reason.
            ADD_FAILURE() << "accepted";
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), c.reason);
        }
    }
}

// Serves one previous transaction by id; anything else is the network's own failure.
class PrevTxNetwork : public FusionNetwork {
  public:
    std::string broadcast_transaction2(const Transaction&, double) override { return {}; }
    json synchronous_get(const ServerRequest& request, double) override {
        // Answers only the exact request, with the transaction id as its single parameter, so a
        // check that asked in another form would fail.
        if (request.method == "blockchain.transaction.get" && request.params.size() == 1 &&
            request.params[0] == txid)
            return hex;
        throw ServerError("not found");
    }
    // Set by the test once its transaction is built; they must belong to the same transaction.
    std::string txid, hex;
};

TEST(FusionValidation, InputsAreCheckedAgainstTheChain) {
    bytes key = test::test_pubkey(7);
    PrevTxNetwork network;
    test::TxBuilder b;
    // Output 0 pays 1000 to another key and output 1 pays 250000 to the key under test. The cases
    // below rely on this order.
    b.add_p2pkh_input(std::string(64, '1'), 0, test::test_pubkey(1))
        .add_output(Address::from_pubkey(test::test_pubkey(9)), 1000)
        .add_output(Address::from_pubkey(key), 250000);
    network.txid = b.txid();
    network.hex = b.hex();

    auto input_for = [&](uint32_t index, uint64_t amount, const bytes& pubkey) {
        pb::InputComponent in;
        bytes txid = bfh(network.txid);
        // The text form of a transaction id is the reverse of its byte order, so the bytes are
        // turned round before they go into the component.
        std::reverse(txid.begin(), txid.end());
        in.set_prev_txid(pb_bytes(txid));
        in.set_prev_index(index);
        in.set_pubkey(pb_bytes(pubkey));
        in.set_amount(amount);
        return in;
    };
    // The unaltered input must pass first; otherwise the refusals below could have a common cause.
    EXPECT_NO_THROW(check_input_mavrinx(network, input_for(1, 250000, key)));
    struct Case {
        pb::InputComponent input;
        const char* reason;
    };
    // Index 2 is one past the two outputs, and the second amount is off by one. The third case
    // names output 0 with its true amount of 1000, so only the key is wrong.
    for (const Case& c : std::vector<Case>{
             {input_for(2, 250000, key), "prevout index out of range"},
             {input_for(1, 250001, key), "amount mismatch"},
             {input_for(0, 1000, key), "scriptpubkey mismatch"},
         }) {
        try {
            check_input_mavrinx(network, c.input);
            ADD_FAILURE() << c.reason << " accepted";
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), c.reason);
        }
    }
    // A transaction the index server cannot give is no reason to blame the player.
    pb::InputComponent unknown = input_for(1, 250000, key);
    // An id the network does not know. Its ServerError must come through unchanged and not turn
    // into a ValidationError.
    unknown.set_prev_txid(std::string(32, 'q'));
    EXPECT_THROW(check_input_mavrinx(network, unknown), ServerError);
}

} // namespace
