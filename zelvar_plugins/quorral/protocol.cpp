/*
 * Frames protobuf messages on a stream, computes the hashes that bind a session and its rounds,
 * and builds one unsigned transaction from a component list. Sending runs from serialize_pb
 * through encode_frame to the stream. Receiving runs through recv_frame, parse_server_message and
 * the case check in recv_pb, so a malformed or out-of-turn message ends in a FusionError before
 * the caller sees it. Field order, integer widths and list order are part of the protocol:
 * changing one makes a client disagree with its peers.
 */
#include "zelvar_plugins/quorral/protocol.h"

#include <algorithm>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "zelvar/chain/address.h"
#include "zelvar/chain/networks.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/crypto/random.h"
#include "zelvar/crypto/wipe.h"
#include "zelvar_plugins/quorral/pedersen.h"

namespace zelvar::plugins::quorral {

namespace {

void put_u32(bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_u64(bytes& out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// A length-prefixed field of the hash inputs.
void put_lp(bytes& out, byte_span data) {
    // The prefix keeps neighbouring fields apart: without it, "ab" then "c" would hash the same as
    // "a" then "bc".
    put_u32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

void put_lp(bytes& out, std::string_view text) { put_lp(out, text_span(text)); }

} // namespace

ProtocolTimings ProtocolTimings::scaled(double factor) const {
    // Starting from a copy keeps whatever is not listed below, such as the integer spare count. A
    // new timing field has to join the list, or scaled runs would keep it at full length.
    ProtocolTimings t = *this;
    for (double* v : {&t.max_clock_discrepancy, &t.warmup_time, &t.warmup_slop, &t.warmup_margin,
                      &t.standard_timeout, &t.blame_verify_time, &t.covert_connect_window,
                      &t.covert_connect_timeout, &t.covert_submit_window, &t.covert_submit_timeout,
                      &t.t_start_comps, &t.ts_expecting_covert_components, &t.t_start_sigs,
                      &t.ts_expecting_covert_signatures, &t.t_expecting_conclusion,
                      &t.t_start_close, &t.t_start_close_blame})
        *v *= factor;
    return t;
}

// ---- Framing --------------------------------------------------------------------------------

bytes encode_frame(byte_span payload) {
    // The header has only four bytes for the length, so a larger payload would be cut to a wrong
    // length by the cast below.
    if (payload.size() > UINT32_MAX)
        throw ValueError("frame too large");
    bytes out(FRAME_MAGIC.begin(), FRAME_MAGIC.end());
    put_u32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

uint32_t parse_frame_header(byte_span header, size_t max_length) {
    // The size is compared first, so that the magic comparison and the length loop stay inside the
    // header.
    if (header.size() != FRAME_HEADER_SIZE ||
        !std::equal(FRAME_MAGIC.begin(), FRAME_MAGIC.end(), header.begin()))
        throw FusionError("bad frame magic");
    // The length follows the eight magic bytes, high byte first: 00 00 01 02 gives 258.
    uint32_t length = 0;
    for (size_t i = 8; i < 12; ++i)
        length = (length << 8) | header[i];
    if (length > max_length)
        throw FusionError("frame too large");
    return length;
}

bytes serialize_pb(const google::protobuf::MessageLite& message) {
    std::string out;
    {
        // The inner block matters: the coded stream hands back its unused buffer space when it is
        // destroyed, so the string has its final length only after the closing brace.
        google::protobuf::io::StringOutputStream raw(&out);
        google::protobuf::io::CodedOutputStream coded(&raw);
        coded.SetSerializationDeterministic(true);
        if (!message.SerializeToCodedStream(&coded) || coded.HadError())
            throw ValueError("could not serialise a protocol message");
    }
    return bytes(out.begin(), out.end());
}

void send_pb(MessageStream& stream, const google::protobuf::MessageLite& envelope, double timeout) {
    stream.send_all(encode_frame(serialize_pb(envelope)), timeout);
}

bytes recv_frame(MessageStream& stream, size_t max_length, double timeout) {
    using clock = std::chrono::steady_clock;
    // One deadline covers both reads: with a time-out of 3 seconds and a header that took 2, the
    // payload has about 1 left. The steady clock keeps changes to the system time out of this, and
    // the remainder never drops below zero.
    const auto deadline = clock::now() + std::chrono::duration<double>(timeout);
    auto remaining = [&] {
        return std::max(0.0, std::chrono::duration<double>(deadline - clock::now()).count());
    };
    try {
        bytes header = stream.recv_exact(FRAME_HEADER_SIZE, remaining());
        uint32_t length = parse_frame_header(header, max_length);
        return stream.recv_exact(length, remaining());
    } catch (const TimeoutException&) {
        throw FusionTimeout("timed out waiting for the server");
    }
}

pb::ServerMessage parse_server_message(byte_span payload) {
    pb::ServerMessage message;
    // Bytes can parse well and still set no message, an empty payload for instance, so the case is
    // tested too.
    if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size())) ||
        message.msg_case() == pb::ServerMessage::MSG_NOT_SET)
        throw FusionError("bad message from server");
    return message;
}

std::string message_name(const pb::ServerMessage& message) {
    // The case value of a oneof is the field number of the member that is set, which lets the
    // descriptor supply its name. With nothing set no field is found and the name is empty.
    const auto* field = pb::ServerMessage::descriptor()->FindFieldByNumber(message.msg_case());
    return field ? field->name() : std::string();
}

std::pair<pb::ServerMessage, std::string>
recv_pb(MessageStream& stream, std::initializer_list<pb::ServerMessage::MsgCase> expected,
        double timeout, size_t max_length) {
    pb::ServerMessage message = parse_server_message(recv_frame(stream, max_length, timeout));
    auto c = message.msg_case();
    // An error message is let through even when it is not in the expected list, so callers have to
    // test for it before they read the message they asked for.
    if (c != pb::ServerMessage::kError &&
        std::find(expected.begin(), expected.end(), c) == expected.end())
        throw FusionError("unexpected message from server");
    std::string name = message_name(message);
    return {std::move(message), std::move(name)};
}

// ---- Hashes ---------------------------------------------------------------------------------

bytes calc_initial_hash(uint64_t tier, byte_span covert_domain, uint32_t covert_port,
                        bool covert_ssl, uint64_t server_time) {
    // Integers go in at fixed width and need no prefix; the domain varies in length and gets one.
    // The leading text keeps this hash apart from the round hash.
    bytes in;
    put_lp(in, std::string_view("zelvar-fusion/initial"));
    put_u64(in, tier);
    put_lp(in, covert_domain);
    put_u32(in, covert_port);
    in.push_back(covert_ssl ? 1 : 0);
    put_u64(in, server_time);
    return sha256(in);
}

bytes calc_round_hash(byte_span last_hash, byte_span round_pubkey, uint64_t round_time,
                      const std::vector<bytes>& all_commitments,
                      const std::vector<bytes>& all_components) {
    bytes in;
    put_lp(in, std::string_view("zelvar-fusion/round"));
    // The previous hash goes in as it is, without the length prefix that the other byte fields
    // have.
    in.insert(in.end(), last_hash.begin(), last_hash.end());
    put_lp(in, round_pubkey);
    put_u64(in, round_time);
    // Each list is preceded by its count, so moving the last commitment to the front of the
    // components changes the hash.
    put_u32(in, static_cast<uint32_t>(all_commitments.size()));
    for (const bytes& c : all_commitments)
        put_lp(in, c);
    put_u32(in, static_cast<uint32_t>(all_components.size()));
    for (const bytes& c : all_components)
        put_lp(in, c);
    return sha256(in);
}

bytes get_current_genesis_hash() { return bfh(net().GENESIS); }

// The point is thrown away; what counts is whether the derivation throws.
void check_compatibility() { (void)PedersenSetup::derive_H(); }

// ---- Sizes, fees, keys ----------------------------------------------------------------------

// An input is outpoint (36), script length (1), the script of two pushes (1 + 65 signature,
// 1 + key) and the sequence (4): 108 bytes beside the key.
size_t size_of_input(byte_span pubkey) { return 108 + pubkey.size(); }

// Value (8) and script length (1) beside the script.
size_t size_of_output(byte_span scriptpubkey) { return 9 + scriptpubkey.size(); }

// Adding 999 before the truncating division rounds up. An input with a 33-byte key has 141 bytes;
// at a rate of 1500 that is 211500 / 1000, charged as 212 satoshis.
int64_t component_fee(size_t size, int64_t feerate) {
    return (static_cast<int64_t>(size) * feerate + 999) / 1000;
}

// Each copy of the pair wipes its own secret when it goes out of scope; bytes copied elsewhere are
// the holder's to wipe.
CommKeyPair::~CommKeyPair() { secure_wipe(secret); }

CommKeyPair gen_keypair() {
    CommKeyPair kp;
    // Draws again until the bytes form a valid secret, rather than reducing them, which keeps the
    // choice uniform.
    do {
        system_random().fill(kp.secret);
    } while (!is_valid_secret(kp.secret));
    EcPoint P = ecc().pubkey_create(kp.secret);
    kp.pubkey_uncompressed = encode_point(P, false);
    kp.pubkey_compressed = encode_point(P, true);
    return kp;
}

// ---- The fusion transaction -----------------------------------------------------------------

std::pair<TransactionPtr, std::vector<size_t>>
tx_from_components(const std::vector<bytes>& all_components, byte_span session_hash) {
    std::vector<TxInput> inputs;
    std::vector<TxOutput> outputs;
    std::vector<size_t> input_indices;

    bytes opreturn{0x6a}; // OP_RETURN
    for (byte_span push : {text_span("ZVF1"), session_hash}) {
        bytes p = Script::push_data(push);
        opreturn.insert(opreturn.end(), p.begin(), p.end());
    }
    // The marker output takes index 0 with no value, so component outputs start at index 1.
    // Players must agree on this order, because their signatures cover the outputs.
    outputs.push_back(TxOutput{TYPE_SCRIPT, ScriptOutput::protocol_factory(opreturn), 0});

    for (size_t i = 0; i < all_components.size(); ++i) {
        pb::Component comp;
        const bytes& raw = all_components[i];
        if (!comp.ParseFromArray(raw.data(), static_cast<int>(raw.size())))
            throw FusionError("bad component from server");
        if (comp.has_input()) {
            const auto& in = comp.input();
            // The amount is unsigned in the message and signed in the transaction; the bound keeps
            // the later cast from turning it negative.
            if (in.prev_txid().size() != 32 || in.amount() > INT64_MAX)
                throw FusionError("bad component from server");
            bytes txid(in.prev_txid().begin(), in.prev_txid().end());
            std::reverse(txid.begin(), txid.end()); // display order
            bytes pubkey(in.pubkey().begin(), in.pubkey().end());
            std::string pubkey_hex = bh2u(pubkey);
            TxInput txin;
            txin.prevout_hash = bh2u(txid);
            txin.prevout_n = in.prev_index();
            txin.sequence = 0xffffffff;
            txin.type = TxInType::p2pkh;
            // A key that the address code refuses is reported like any other malformed component.
            try {
                txin.address = Address::from_pubkey(pubkey);
            } catch (const Error&) {
                throw FusionError("bad component from server");
            }
            txin.x_pubkeys = std::vector<std::string>{pubkey_hex};
            txin.pubkeys = std::vector<std::string>{pubkey_hex};
            txin.signatures = {""};
            txin.num_sig = 1;
            txin.value = static_cast<int64_t>(in.amount());
            inputs.push_back(std::move(txin));
            // Grows in step with the inputs. For the components blank, input, output, input the
            // list is {1, 3}: transaction input 1 belongs to component 3, which tells a player
            // which inputs are its own to sign.
            input_indices.push_back(i);
        } else if (comp.has_output()) {
            const auto& out = comp.output();
            if (out.amount() > INT64_MAX)
                throw FusionError("bad component from server");
            bytes script(out.scriptpubkey().begin(), out.scriptpubkey().end());
            auto [type, destination] = get_address_from_output_script(script);
            outputs.push_back(
                TxOutput{type, std::move(destination), static_cast<int64_t>(out.amount())});
        } else if (!comp.has_blank()) {
            // A component may parse and still be none of the three kinds; it is refused, while a
            // blank is skipped silently.
            throw FusionError("bad component from server");
        }
    }
    auto tx = Transaction::from_io(std::move(inputs), std::move(outputs), 0, true);
    // Signatures also cover the version, so it is fixed here for all players.
    tx->set_version(1);
    return {std::move(tx), std::move(input_indices)};
}

uint64_t rand_position(byte_span random_number, uint64_t n, uint32_t i) {
    if (n == 0)
        throw ValueError("rand_position needs n > 0");
    // Hashing the index with the random number gives a separate position for each i, which anyone
    // holding the number can recompute. The first eight hash bytes are read high byte first and
    // reduced: a value of 261 with n = 100 gives 61.
    bytes in(random_number.begin(), random_number.end());
    put_u32(in, i);
    bytes h = sha256(in);
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k)
        v = (v << 8) | h[k];
    return v % n;
}

} // namespace zelvar::plugins::quorral
