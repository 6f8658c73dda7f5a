// The rounds of a fusion attempt: covert set-up, commitments, blind signatures, covert
// submission of components and signatures, the broadcast, and the blame phase of a failed
// round.

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/formatting.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/crypto/random.h"
#include "zelvar/crypto/schnorr.h"
#include "zelvar/crypto/wipe.h"
#include "zelvar_plugins/quorral/covert.h"
#include "zelvar_plugins/quorral/encrypt.h"
#include "zelvar_plugins/quorral/fusion.h"

namespace zelvar::plugins::quorral {

namespace {

using Clock = std::chrono::steady_clock;

// The cast is needed because a duration in floating-point seconds does not convert implicitly to
// the clock's own tick type; anything below one tick is cut off toward zero.
Clock::duration round_seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Returns at once when `t` has already passed, so a late caller runs on without waiting.
void sleep_until(Clock::time_point t) {
    if (t > Clock::now())
        std::this_thread::sleep_until(t);
}

// Takes the vector by value because it sorts it: the caller's order, on which later index look-ups
// depend, stays as it was. Sorting brings equal items side by side, so {b, a, b} becomes {a, b, b}
// and the neighbours match.
template <class T> bool has_duplicates(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return std::adjacent_find(v.begin(), v.end()) != v.end();
}

// The position of each of `mine` in `all`; absent when one is missing.
std::optional<std::vector<size_t>> positions_in(const std::vector<bytes>& all,
                                                const std::vector<bytes>& mine) {
    // `emplace` keeps the first entry for a key, so an item that occurs twice in `all` is reported
    // at its lower position; {x, y, x} gives 0 for x.
    std::map<bytes, size_t> index;
    for (size_t i = 0; i < all.size(); ++i)
        index.emplace(all[i], i);
    std::vector<size_t> out;
    // The result runs parallel to `mine`: entry i is the position of mine[i]. `run_round` and
    // `encrypt_proofs` rely on this to pair own sorted index i with an index in the full list.
    for (const bytes& m : mine) {
        auto it = index.find(m);
        if (it == index.end())
            return std::nullopt;
        out.push_back(it->second);
    }
    return out;
}

std::vector<bytes> to_bytes_list(const google::protobuf::RepeatedPtrField<std::string>& field) {
    std::vector<bytes> out;
    for (const std::string& s : field)
        out.emplace_back(s.begin(), s.end());
    return out;
}

bool is_ascii(const std::string& s) {
    // Without the cast, a platform with signed `char` would see bytes from 0x80 up as negative
    // numbers and let them pass the comparison.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

} // namespace

// Both index vectors must come from `positions_in` on the lists of the same round, so that entry i
// of `my_component_idxes` belongs to gen.proofs[i].
pb::MyProofsList encrypt_proofs(const GeneratedComponents& gen,
                                const std::vector<bytes>& all_commitments,
                                const std::vector<size_t>& my_commitment_idxes,
                                const std::vector<size_t>& my_component_idxes,
                                byte_span random_number) {
    std::set<size_t> mine(my_commitment_idxes.begin(), my_commitment_idxes.end());
    // The draw picks from this ascending list and not from `all_commitments` itself. With six
    // commitments of which 1 and 4 are own, `others` is {0, 2, 3, 5}, and a drawn 2 means
    // commitment 3.
    std::vector<size_t> others;
    for (size_t i = 0; i < all_commitments.size(); ++i)
        if (!mine.count(i))
            others.push_back(i);
    // Has to come before the loop, since a position cannot be drawn among zero others.
    if (others.empty())
        throw FusionError("Fusion failed with only me as player -- I can only blame myself.");
    pb::MyProofsList list;
    for (size_t i = 0; i < gen.proofs.size(); ++i) {
        // The destination follows from the random number and i alone. The hash of that number went
        // out with the player commit, so a destination cannot be picked to suit once the round has
        // failed.
        size_t dst = others[rand_position(random_number, others.size(), static_cast<uint32_t>(i))];
        pb::InitialCommitment commitment;
        const bytes& raw = all_commitments[dst];
        if (!commitment.ParseFromArray(raw.data(), static_cast<int>(raw.size())))
            throw FusionError("Server relayed a bad commitment; can't proceed with blame.");
        // Works on a copy: the component's place in the full list is not known until the server
        // has shared that list, so it is filled in here while `gen` stays unchanged.
        pb::Proof proof = gen.proofs[i];
        proof.set_component_idx(static_cast<uint32_t>(my_component_idxes[i]));
        bytes blob;
        try {
            blob = encrypt(serialize_pb(proof), pb_span(commitment.communication_key()), 80);
        } catch (const EncryptionFailed&) {
            // An empty proof in its place: the player who gave that key is blamed for it.
        }
        // Appended even when empty, because the list is positional: leaving an entry out would
        // shift the later proofs onto the wrong commitments.
        list.add_encrypted_proofs(pb_bytes(blob));
    }
    // Reveals the number whose SHA-256 was committed earlier, so that the draws above can be
    // repeated by whoever receives the list.
    list.set_random_number(pb_bytes(random_number));
    return list;
}

// Schedules the covert connections and then watches them until shortly before the first round may
// start. The submitter it returns is passed to `run_round`, and any error on the way stops it
// before the error goes on.
std::unique_ptr<CovertSubmitter> Fusion::start_covert() {
    set_status("running", "Setting up Tor connections");
    // A check of its own, because the host check below is skipped when local hosts are allowed.
    if (!is_ascii(covert_domain_))
        throw FusionError("badly encoded covert domain");
    // The name comes from the server, so it is refused here, before any connection to it is
    // scheduled.
    if (!options_.allow_local_hosts && !is_public_covert_host(covert_domain_))
        throw FusionError(std::string(LOCAL_COVERT_HOST_TEXT));
    // Stays empty without a Tor host, and the submissions then go out directly; `tor_port_` must
    // be set whenever `tor_host_` is.
    std::optional<ProxySettings> tor;
    if (tor_host_)
        tor = ProxySettings{"socks5", *tor_host_, std::to_string(*tor_port_), "", ""};
    // The slot count equals the number of components, the same size as the message lists that
    // `run_round` hands over in each phase.
    auto covert = std::make_unique<CovertSubmitter>(covert_domain_, covert_port_, covert_ssl_, tor,
                                                    num_components_, t_.covert_submit_window,
                                                    t_.covert_submit_timeout);
    try {
        covert->schedule_connections(t_fusionbegin_, t_.covert_connect_window,
                                     t_.covert_connect_spares, t_.covert_connect_timeout);
        // Ends ahead of the earliest start that `run_round` accepts, which is `warmup_slop` before
        // the expected time, with the margin on top. Were the warm-up 30 s and slop and margin 3 s
        // each, waiting would end 24 s after the fusion began.
        const auto end =
            t_fusionbegin_ + round_seconds(t_.warmup_time - t_.warmup_slop - t_.warmup_margin);
        for (;;) {
            set_status("running", fmt::format("Setting up Tor connections ({}+{} out of {})",
                                              covert->connected_slots(), covert->connected_spares(),
                                              num_components_));
            // The checks stand before the time test, so they run at least once, even when `end`
            // has already passed, and once more on the last turn.
            covert->check_ok();
            check_stop();
            check_coins();
            auto now = Clock::now();
            if (now >= end)
                break;
            // Wakes at least about once a second to notice a stop or a spent coin, and does not
            // aim past `end`.
            std::this_thread::sleep_until(std::min(end, now + std::chrono::seconds(1)));
        }
    } catch (...) {
        covert->stop();
        throw;
    }
    return covert;
}

std::pair<pb::ServerMessage, std::string>
Fusion::recv_before(std::initializer_list<pb::ServerMessage::MsgCase> expected,
                    Clock::time_point deadline, const char* late_text) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    try {
        // A deadline already behind gives a timeout of zero and not a negative one. Only the
        // timeout is given the late text; other errors pass through unchanged.
        return recv(expected, std::max(0.0, left));
    } catch (const FusionTimeout&) {
        throw FusionError(late_text);
    }
}

// Plays one round. True means that the joint transaction was built and handed to the network;
// false means that the round failed, the blame phase was completed and the server announced a
// restart, so another round can follow with the same covert submitter. Everything else ends the
// attempt by an exception. The arrays in `gen` share one sorted order, and own index i is used
// across all phases.
bool Fusion::run_round(CovertSubmitter& covert) {
    set_status("running", fmt::format("Starting round {}", roundcount_));
    // Twice the slop spans the gap from the earliest to the latest start that is accepted below;
    // the standard timeout comes on top.
    auto [start_msg, start_name] =
        recv({pb::ServerMessage::kStartround}, 2 * t_.warmup_slop + t_.standard_timeout);
    // Read straight after the message arrives, before any other work, because every phase deadline
    // of the round is counted from it.
    const Clock::time_point T0 = Clock::now();
    // The phases' deadlines, all counted from the round's start.
    auto at = [T0](double seconds) { return T0 + round_seconds(seconds); };
    const pb::StartRound& sr = start_msg.startround();
    check_clock(sr.server_time());
    const bytes round_pubkey(sr.round_pubkey().begin(), sr.round_pubkey().end());
    const uint64_t round_time = sr.server_time();

    // Only the first round has a start time known in advance. With a warm-up of 30 s and a slop of
    // 3 s, a start 34 s after the fusion began gives a lag of 4 s and fails; one that comes too
    // early fails in the same way.
    if (roundcount_ == 1) {
        double lag = std::chrono::duration<double>(T0 - t_fusionbegin_).count() - t_.warmup_time;
        if (std::fabs(lag) > t_.warmup_slop)
            throw FusionError(
                fmt::format("Warmup period too different from expectation (|{:.3f}s| > {:.3f}s)",
                            lag, t_.warmup_slop));
    }

    // The funds once more, against the copies kept at allocation: a fault anywhere between
    // must not pay more than the server's stated fees.
    int64_t sum_in = 0, input_fees = 0, sum_out = 0;
    for (const FusionInput& in : inputs_) {
        sum_in += in.value;
        input_fees += component_fee(size_of_input(in.pubkey), component_feerate_);
    }
    for (const auto& [value, address] : outputs_)
        sum_out += value;
    // The fee is worked out for one output and then multiplied, so any rounding in `component_fee`
    // counts once per output, just as it does per input above.
    const int64_t output_fees =
        static_cast<int64_t>(outputs_.size()) * component_fee(34, component_feerate_);
    // For example, 100000 in and 99000 out make a total fee of 1000; with input fees of 141 and
    // output fees of 34, the excess fee is 825.
    const int64_t total_fee = sum_in - sum_out;
    const int64_t excess_fee = total_fee - input_fees - output_fees;
    // The first two compare with values fixed at allocation, the last two with constants built
    // into the program, so these hold whatever fees the server states. MAX_FEE comes to 5000 * 7 +
    // 10000 = 45000 satoshis.
    const bool checks[4] = {sum_in == safety_sum_in_, excess_fee == safety_excess_fee_,
                            excess_fee <= MAX_EXCESS_FEE, total_fee <= MAX_FEE};
    if (!std::all_of(std::begin(checks), std::end(checks), [](bool b) { return b; }))
        throw std::runtime_error(
            fmt::format("(BUG!) Funds re-check failed -- aborting for safety. ({}, {}, {}, {})",
                        checks[0], checks[1], checks[2], checks[3]));

    // The nonce points are read by component index further down, so their number must be right
    // before that loop.
    if (static_cast<uint32_t>(sr.blind_nonce_points_size()) != num_components_)
        throw FusionError("blind nonce miscount");
    // Blanks fill the player up to the common component count, so that the count does not tell how
    // many coins take part. With 23 components, 5 inputs and 8 outputs there are 10 blanks. The
    // casts keep the subtraction signed.
    const int num_blanks = static_cast<int>(num_components_) - static_cast<int>(inputs_.size()) -
                           static_cast<int>(outputs_.size());
    GeneratedComponents gen = gen_components(num_blanks, inputs_, outputs_, component_feerate_);
    if (gen.excess_fee != excess_fee)
        throw std::runtime_error("(BUG!) committed amounts do not add up to the excess fee");
    // Own components are later found in the shared list by their value; two equal ones would be
    // given the same position.
    if (has_duplicates(gen.components))
        throw std::runtime_error("(BUG!) generated components are not distinct");

    // Request i blinds the hash of component i, so response i, once finalized, is the signature
    // for that component. The order must not change between here and the submission.
    std::vector<schnorr::BlindSignatureRequest> requests;
    for (size_t i = 0; i < gen.components.size(); ++i) {
        try {
            requests.emplace_back(round_pubkey, pb_span(sr.blind_nonce_points(static_cast<int>(i))),
                                  sha256(gen.components[i]));
        } catch (const ValueError&) {
            throw FusionError("server sent a bad round key or nonce point");
        }
    }
    // Drawn anew each round. Only its hash is sent with the commit; the number itself is revealed
    // if the round comes to the blame phase.
    bytes random_number(32);
    system_random().fill(random_number);

    // The last checks before the commit, so that a stop, a spent coin or a failing covert
    // connection ends the attempt before the server receives this round's commitments.
    covert.check_ok();
    check_stop();
    check_coins();
    {
        pb::ClientMessage msg;
        auto* pc = msg.mutable_playercommit();
        for (const bytes& c : gen.commitments)
            pc->add_initial_commitments(pb_bytes(c));
        pc->set_excess_fee(static_cast<uint64_t>(excess_fee));
        pc->set_pedersen_total_nonce(pb_bytes(gen.total_nonce));
        pc->set_random_number_commitment(pb_bytes(sha256(random_number)));
        for (const auto& r : requests)
            pc->add_blind_sig_requests(pb_bytes(r.get_request()));
        send(msg);
    }

    static constexpr const char* too_slow_for_comps =
        "Arrived at covert-component phase too slowly.";
    auto [bsr, bsr_name] = recv_before({pb::ServerMessage::kBlindsigresponses},
                                       at(t_.t_start_comps), too_slow_for_comps);
    const auto& scalars = bsr.blindsigresponses().scalars();
    // Must hold before the loop, which reads one scalar per request by index.
    if (static_cast<size_t>(scalars.size()) != requests.size())
        throw FusionError("wrong number of blind signatures");
    std::vector<bytes> signatures;
    for (size_t i = 0; i < requests.size(); ++i) {
        try {
            signatures.push_back(requests[i].finalize(pb_span(scalars[static_cast<int>(i)])));
        } catch (const Error& e) {
            throw FusionError(e.what());
        }
    }

    // `recv_before` limits only the wait for the message; finalizing the signatures takes time as
    // well, so the clock is read again.
    if (Clock::now() > at(t_.t_start_comps))
        throw FusionError(too_slow_for_comps);
    // Responses may come early, but nothing is submitted before the phase begins.
    sleep_until(at(t_.t_start_comps));
    covert.check_connected();
    check_coins();
    set_status("running", "covert submission: components");
    covert.set_stop_time(at(t_.t_start_close));
    {
        std::vector<std::optional<bytes>> messages(num_components_);
        for (size_t i = 0; i < gen.components.size(); ++i) {
            pb::CovertMessage m;
            auto* cc = m.mutable_component();
            cc->set_round_pubkey(pb_bytes(round_pubkey));
            cc->set_signature(pb_bytes(signatures[i]));
            cc->set_component(pb_bytes(gen.components[i]));
            // The slot is the creation position, not the sorted index. With 3 inputs and 4
            // outputs, slots 0 to 2 carry inputs, 3 to 6 outputs and the rest blanks. An input's
            // signature later uses the same slot as its component.
            messages[gen.positions[i]] = serialize_pb(m);
        }
        covert.schedule_submissions(at(t_.t_start_comps), std::move(messages));
    }

    static constexpr const char* commitments_too_slow =
        "took too long to download commitments list";
    auto [acm, acm_name] = recv_before({pb::ServerMessage::kAllcommitments}, at(t_.t_start_sigs),
                                       commitments_too_slow);
    const std::vector<bytes> all_commitments =
        to_bytes_list(acm.allcommitments().initial_commitments());
    // With duplicates, the look-up of own commitments would be ambiguous, and a second copy of an
    // own one would count as another player in `encrypt_proofs`.
    if (has_duplicates(all_commitments))
        throw FusionError("Commitments list includes duplicates.");
    auto my_commitment_idxes = positions_in(all_commitments, gen.commitments);
    if (!my_commitment_idxes)
        throw FusionError("One or more of my commitments missing.");
    if (Clock::now() > at(t_.t_start_sigs))
        throw FusionError(commitments_too_slow);

    static constexpr const char* components_too_slow =
        "Shared components message arrived too slowly.";
    auto [scm, scm_name] = recv_before({pb::ServerMessage::kSharecovertcomponents},
                                       at(t_.t_start_sigs), components_too_slow);
    if (Clock::now() > at(t_.t_start_sigs))
        throw FusionError(components_too_slow);
    covert.check_done(at(t_.t_start_sigs));
    const pb::ShareCovertComponents& shared = scm.sharecovertcomponents();
    const std::vector<bytes> all_components = to_bytes_list(shared.components());
    auto my_component_idxes = positions_in(all_components, gen.components);
    if (!my_component_idxes)
        throw FusionError("One or more of my components missing.");

    // Computed from what this player received, and chained to the previous hash. It goes into the
    // transaction below, so players who were shown different lists do not end up signing the same
    // transaction. The server's own value is merely compared, when it sends one.
    const bytes session_hash =
        calc_round_hash(last_hash_, round_pubkey, round_time, all_commitments, all_components);
    if (shared.has_session_hash() && pb_span(shared.session_hash()).size() &&
        bytes(shared.session_hash().begin(), shared.session_hash().end()) != session_hash)
        throw FusionError("Session hash mismatch (bug!)");
    // Stored before the outcome is known, so the next round's hash also builds on a round that
    // failed.
    last_hash_ = session_hash;

    std::set<uint32_t> bad_components;
    // When the server skips the signatures, control goes straight to the blame phase with
    // `bad_components` empty.
    if (!shared.skip_signatures()) {
        set_status("running", "covert submission: signatures");
        if (has_duplicates(all_components))
            throw FusionError("Server component list includes duplicates.");
        auto [tx, input_indices] = tx_from_components(all_components, session_hash);
        std::map<size_t, size_t> mine; // index in the full list → sorted own index
        for (size_t i = 0; i < my_component_idxes->size(); ++i)
            mine[(*my_component_idxes)[i]] = i;
        // Only the slots of own inputs are filled below; those of outputs and blanks stay absent,
        // as they have nothing to sign.
        std::vector<std::optional<bytes>> messages(num_components_);
        (void)tx->calc_common_sighash(true);
        // Leads from transaction input to slot: if input 2 comes from component 17 of the full
        // list, and that is own sorted component 4, created at position 1, then its signature goes
        // into slot 1 and names input 2.
        for (size_t j = 0; j < input_indices.size(); ++j) {
            auto it = mine.find(input_indices[j]);
            if (it == mine.end())
                continue;
            const std::string& pubkey = tx->inputs()[j].pubkeys->front();
            auto kp = keypairs_.find(pubkey);
            if (kp == keypairs_.end())
                throw FusionError("missing private key for " + pubkey);
            // 0x41 is the Bitcoin Cash hash type ALL with FORKID: the signature covers all inputs
            // and outputs of the joint transaction, so it is of no use for a changed one. The same
            // byte is appended to the relayed signatures below.
            bytes digest = Hash(bfh(tx->serialize_preimage(j, 0x41, true)));
            pb::CovertMessage m;
            auto* sig = m.mutable_signature();
            sig->set_txsignature(pb_bytes(schnorr::sign(kp->second.secret.data(), digest)));
            sig->set_which_input(static_cast<uint32_t>(j));
            messages[gen.positions[it->second]] = serialize_pb(m);
        }
        covert.schedule_submissions(at(t_.t_start_sigs), std::move(messages));

        static constexpr const char* result_too_slow = "Fusion result message arrived too slowly.";
        auto [frm, frm_name] = recv_before({pb::ServerMessage::kFusionresult},
                                           at(t_.t_expecting_conclusion), result_too_slow);
        if (Clock::now() > at(t_.t_expecting_conclusion))
            throw FusionError(result_too_slow);
        covert.check_done(at(t_.t_expecting_conclusion));
        const pb::FusionResult& result = frm.fusionresult();
        if (result.ok()) {
            // Checked before the loop, which takes one signature per input by index.
            if (static_cast<size_t>(result.txsignatures_size()) != tx->inputs().size())
                throw FusionError("Server gave wrong number of signatures.");
            auto& inputs = tx->edit_inputs();
            for (size_t j = 0; j < inputs.size(); ++j) {
                const std::string& sig = result.txsignatures(static_cast<int>(j));
                if (sig.size() != 64)
                    throw FusionError("server relayed bad signature");
                // The 64 signature bytes gain the hash type byte, 65 bytes or 130 hex digits in
                // all. Own inputs also take the signature from the server's list.
                inputs[j].signatures = {bh2u(pb_span(sig)) + "41"};
            }
            label_and_broadcast(*tx, total_fee);
            return true;
        }
        // These are indices into the full component list, hence the comparison with the positions
        // of the own components there. A player accused here leaves the attempt instead of going
        // on to blame others.
        bad_components.insert(result.bad_components().begin(), result.bad_components().end());
        for (size_t idx : *my_component_idxes)
            if (bad_components.count(static_cast<uint32_t>(idx)))
                throw FusionError("server thinks one of my components is bad!");
    }

    // ---- Blame ----
    covert.set_stop_time(at(t_.t_start_close_blame));
    set_status("running", "round failed - sending proofs");
    {
        pb::ClientMessage msg;
        *msg.mutable_myproofslist() = encrypt_proofs(gen, all_commitments, *my_commitment_idxes,
                                                     *my_component_idxes, random_number);
        send(msg);
    }

    set_status("running", "round failed - checking proofs");
    // From here on the waits are plain timeouts and no longer deadlines counted from the round's
    // start.
    auto [tpl, tpl_name] = recv({pb::ServerMessage::kTheirproofslist}, 2 * t_.standard_timeout);
    const auto& proofs = tpl.theirproofslist().proofs();
    // Another player's commitment yields at most one proof, so with 92 commitments of which 23 are
    // own, 69 is the limit.
    if (static_cast<size_t>(proofs.size()) > all_commitments.size() - my_commitment_idxes->size())
        throw FusionError("Server relayed too many proofs");
    pb::ClientMessage blames_msg;
    auto* blames = blames_msg.mutable_blames();
    for (int i = 0; i < proofs.size(); ++i) {
        const auto& rp = proofs[i];
        // Two different index spaces: the first counts the own sorted keys, the second the full
        // commitment list. Both come from the server and must be checked before use.
        if (rp.dst_key_idx() >= gen.communication_secrets.size() ||
            rp.src_commitment_idx() >= all_commitments.size())
            throw FusionError("Server relayed bad proof indices");
        const Scalar32& secret = gen.communication_secrets[rp.dst_key_idx()];
        std::pair<bytes, bytes> opened;
        try {
            opened = decrypt(pb_span(rp.encrypted_proof()), secret);
        } catch (const DecryptionFailed&) {
            auto* b = blames->add_blames();
            b->set_which_proof(static_cast<uint32_t>(i));
            b->set_privkey(pb_bytes(secret)); // disclosed so that the server can check
            b->set_blame_reason("undecryptable");
            continue;
        }
        // Covers every way out of this turn of the loop, including `continue` and an exception.
        ScopedWipe wipe_key(opened.second);
        pb::InitialCommitment commitment;
        const bytes& raw = all_commitments[rp.src_commitment_idx()];
        if (!commitment.ParseFromArray(raw.data(), static_cast<int>(raw.size())))
            throw FusionError("Server relayed bad commitment");
        std::optional<pb::InputComponent> input;
        try {
            input = validate_proof_internal(opened.first, commitment, all_components,
                                            bad_components, component_feerate_);
        } catch (const ValidationError& e) {
            auto* b = blames->add_blames();
            b->set_which_proof(static_cast<uint32_t>(i));
            // The proof did open, so its session key is enough as evidence and the communication
            // secret stays undisclosed, unlike in the undecryptable case.
            b->set_session_key(pb_bytes(opened.second));
            b->set_blame_reason(e.what());
            continue;
        }
        // Without an input component there is nothing to look up on the blockchain, and the proof
        // has passed.
        if (!input)
            continue;
        try {
            check_input_mavrinx(*network_, *input);
        } catch (const ValidationError& e) {
            auto* b = blames->add_blames();
            b->set_which_proof(static_cast<uint32_t>(i));
            b->set_session_key(pb_bytes(opened.second));
            b->set_blame_reason(std::string("input does not match blockchain: ") + e.what());
            b->set_need_lookup_blockchain(true);
        } catch (const std::exception& e) {
            // A look-up that fails for another reason, such as the network, proves nothing against
            // the other player, so it is logged and no blame is added.
            print_error("blockchain check failed:", e.what());
        }
    }
    // Sent even when it holds no blame at all.
    send(blames_msg);
    set_status("running", "awaiting restart");
    // The longer wait leaves the server time to verify the blames that the players sent.
    recv({pb::ServerMessage::kRestartround}, 2 * (t_.standard_timeout + t_.blame_verify_time));
    return false;
}

// Publishes the txid, queues the labels and only then broadcasts. A value in `txid_` therefore
// does not by itself mean that the broadcast succeeded.
void Fusion::label_and_broadcast(Transaction& tx, int64_t total_fee) {
    std::string txid = tx.txid().value_or("");
    {
        // The lock is held for the assignment alone, as `txid()` may be called from other threads
        // meanwhile.
        MutexLock lock(status_mutex_);
        txid_ = txid;
    }
    int64_t sum_in = 0;
    for (const FusionInput& in : inputs_)
        sum_in += in.value;
    // The figures are this player's own: its inputs, its outputs and what it paid, not the totals
    // of the joint transaction.
    std::string label =
        fmt::format("Quorral {}\u21e2{}, {} BCH (\u2212{} sats {})", inputs_.size(),
                    outputs_.size(), format_satoshis(sum_in, 8), total_fee, _("fee"));
    std::vector<std::shared_ptr<Abstract_Wallet>> wallets;
    std::vector<std::string> source_names;
    for (const SourceWallet& s : source_wallets_) {
        source_names.push_back(s.wallet->diagnostic_name());
        if (std::find(wallets.begin(), wallets.end(), s.wallet) == wallets.end())
            wallets.push_back(s.wallet);
    }
    if (std::find(wallets.begin(), wallets.end(), target_wallet_) == wallets.end())
        wallets.push_back(target_wallet_);
    // Names are added only when a wallet other than the target took part. Sources b and a with
    // target c give ['a', 'b'] before the arrow and 'c' after it.
    if (wallets.size() > 1) {
        std::sort(source_names.begin(), source_names.end());
        std::string list;
        for (size_t i = 0; i < source_names.size(); ++i)
            list += (i ? ", '" : "'") + source_names[i] + "'";
        label += " [" + list + "] \u27a1 '" + target_wallet_->diagnostic_name() + "'";
    }
    // Captures copies, and the shared pointers keep the wallets alive, because the task may run
    // after this function has returned or thrown.
    do_in_main_thread([wallets, txid, label] {
        for (const auto& w : wallets) {
            WalletGuard guard(w->lock());
            // An existing label is kept and the new one is added after "; ". The wallet lock spans
            // both the read and the write.
            std::optional<std::string> existing = w->get_label_text(txid);
            w->set_label(txid, existing && !existing->empty() ? *existing + "; " + label : label);
        }
    });

    TransactionPtr copy = std::make_shared<Transaction>(tx.serialize());
    try {
        network_->broadcast_transaction2(*copy, 30.0);
    } catch (const TimeoutException&) {
        throw FusionError("could not broadcast the transaction due to timeout");
    } catch (const ServerError& e) {
        std::string server_text =
            e.server_msg.is_string() ? e.server_msg.get<std::string>() : e.server_msg.dump();
        // Every player who completes the round has the same transaction to broadcast, so another
        // one may have been first; these replies count as success.
        for (const char* known :
             {"txn-already-in-mempool", "txn-already-known", "transaction already in block chain"})
            if (server_text.find(known) != std::string::npos) {
                print_error("broadcast: already known:", txid);
                return;
            }
        std::string hex = copy->serialize();
        // Cuts the echoed transaction out of the text before it is logged. The test for an empty
        // `hex` is needed because an empty string is found at position 0 every time, and the loop
        // would not end.
        for (size_t at; !hex.empty() && (at = server_text.find(hex)) != std::string::npos;)
            server_text.replace(at, hex.size(), "<...tx hex...>");
        print_error("broadcast failed:", sanitize_server_text(server_text));
        throw FusionError(std::string("could not broadcast the transaction: ") + e.what());
    }
    print_error("Fusion successful! txid:", txid);
}

} // namespace zelvar::plugins::quorral
