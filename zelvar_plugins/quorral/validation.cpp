/*
 * Checks one opened proof against what its player committed to earlier, then checks an opened
 * input against the chain. validate_proof_internal parses the proof, uses its index to pick a
 * component from the shared list, and recomputes the salt hash, the component hash and the amount
 * commitment. When the component is an input, the returned value is what check_input_mavrinx takes
 * to compare with the previous transaction. Failures that count against the player are thrown as
 * ValidationError, while a bad server reply is a plain Error, so callers must keep the two apart.
 */
#include "zelvar_plugins/quorral/validation.h"

#include <algorithm>

#include "zelvar/chain/address.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/wallet/wallet_network.h"
#include "zelvar_plugins/quorral/pedersen.h"
#include "zelvar_plugins/quorral/protocol.h"

namespace zelvar::plugins::quorral {

namespace {

// Sizes are compared first because std::equal reads as many bytes from b as a holds. The cast
// makes bytes from 0x80 up match where char is signed.
bool equal_bytes(byte_span a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](uint8_t x, char y) { return x == uint8_t(y); });
}

} // namespace

// With a fee of 100, an input of 5000 gives 4900 and an output of 5000 gives -5100.
int64_t committed_amount(const pb::Component& component, int64_t feerate) {
    if (component.has_input()) {
        const auto& in = component.input();
        return static_cast<int64_t>(in.amount()) -
               component_fee(size_of_input(pb_span(in.pubkey())), feerate);
    }
    if (component.has_output()) {
        const auto& out = component.output();
        return -static_cast<int64_t>(out.amount()) -
               component_fee(size_of_output(pb_span(out.scriptpubkey())), feerate);
    }
    return 0;
}

std::optional<pb::InputComponent> validate_proof_internal(byte_span proof_blob,
                                                          const pb::InitialCommitment& commitment,
                                                          const std::vector<bytes>& all_components,
                                                          const std::set<uint32_t>& bad_components,
                                                          int64_t component_feerate) {
    pb::Proof proof;
    if (!proof.ParseFromArray(proof_blob.data(), static_cast<int>(proof_blob.size())))
        throw ValidationError("proof does not parse");
    // Must come before the index is used as a subscript below; with 5 components, index 5 is
    // already refused.
    if (proof.component_idx() >= all_components.size())
        throw ValidationError("component index out of range");
    if (bad_components.count(proof.component_idx()))
        throw ValidationError("component was reported bad by the server");
    const bytes& raw = all_components[proof.component_idx()];
    pb::Component component;
    if (!component.ParseFromArray(raw.data(), static_cast<int>(raw.size())))
        throw ValidationError("component does not parse");
    // The limit keeps the later cast to int64_t from turning negative and leaves room for
    // subtracting the fee.
    if (component.has_input() && component.input().amount() > INT64_MAX / 2)
        throw ValidationError("amount out of range");
    if (component.has_output() && component.output().amount() > INT64_MAX / 2)
        throw ValidationError("amount out of range");
    if (proof.salt().size() != 32 ||
        !equal_bytes(sha256(pb_span(proof.salt())), component.salt_commitment()))
        throw ValidationError("salt does not match the salt commitment");
    // The hash covers the salt followed by the component's bytes as received, not a new
    // serialization, which could differ.
    bytes salted(proof.salt().begin(), proof.salt().end());
    salted.insert(salted.end(), raw.begin(), raw.end());
    if (!equal_bytes(sha256(salted), commitment.salted_component_hash()))
        throw ValidationError("salted component hash mismatch");
    bytes point;
    // A nonce the commitment code refuses came from the player, so it is turned into a reason to
    // blame.
    try {
        point = PEDERSEN().commit(committed_amount(component, component_feerate),
                                  pb_span(proof.pedersen_nonce()));
    } catch (const ValueError&) {
        throw ValidationError("bad Pedersen nonce");
    }
    if (!equal_bytes(point, commitment.amount_commitment()))
        throw ValidationError("amount commitment mismatch");
    if (component.has_input())
        return component.input();
    return std::nullopt;
}

void check_input_mavrinx(FusionNetwork& network, const pb::InputComponent& input) {
    bytes txid(input.prev_txid().begin(), input.prev_txid().end());
    if (txid.size() != 32)
        throw ValidationError("bad previous txid");
    // The same reversed hex form serves both for the request and for the comparison with
    // txid_fast.
    std::reverse(txid.begin(), txid.end());
    json raw =
        network.synchronous_get({"blockchain.transaction.get", json::array({bh2u(txid)})}, 10.0);
    // A wrong answer is the index server's fault, not the player's: no blame for it.
    if (!raw.is_string())
        throw Error("the index server gave no transaction");
    auto tx = std::make_shared<Transaction>(raw.get<std::string>());
    // Ties the reply to the requested id before its outputs are used to judge the player.
    if (tx->txid_fast() != bh2u(txid))
        throw Error("the index server gave another transaction");
    const auto& outputs = tx->outputs();
    if (input.prev_index() >= outputs.size())
        throw ValidationError("prevout index out of range");
    const TxOutput& out = outputs[input.prev_index()];
    if (out.value != static_cast<int64_t>(input.amount()))
        throw ValidationError("amount mismatch");
    bytes expected;
    // The key comes from the player, so a failure to build its script becomes a ValidationError
    // rather than a plain Error.
    try {
        expected = Script::P2PKH_script(hash160(pb_span(input.pubkey())));
    } catch (const Error&) {
        throw ValidationError("bad public key");
    }
    if (to_script(out.destination) != expected)
        throw ValidationError("scriptpubkey mismatch");
}

} // namespace zelvar::plugins::quorral
