#pragma once
// The coin-fusion protocol shared by the client and any server that speaks it: the framing of
// messages on a stream, the constants and timings, the hashes that bind a round, component
// sizes and fees, and the one transaction every player builds from the component list.
// doc/fusion-protocol.md is the reference; everything here must match it byte for byte.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvar/base/util.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar_plugins/quorral/fusion.pb.h"

namespace zelvar::plugins::quorral {

// A protocol or validation failure of an attempt; its text becomes the "failed" status.
class FusionError : public Error {
  public:
    explicit FusionError(const std::string& text) : Error(text, false) {}
};

// A server message that did not come in time; a round maps it to the text of its phase.
class FusionTimeout : public FusionError {
  public:
    explicit FusionTimeout(const std::string& text) : FusionError(text) {}
};

struct Protocol {
    static constexpr std::string_view VERSION = "zelvar-fusion-1";
    static constexpr int64_t MIN_OUTPUT = 10000; // satoshis
    static constexpr double MAX_CLOCK_DISCREPANCY = 5.0;
    static constexpr double WARMUP_TIME = 30;
    static constexpr double WARMUP_SLOP = 3;
    static constexpr double STANDARD_TIMEOUT = 3;
    static constexpr double BLAME_VERIFY_TIME = 5;
    static constexpr double COVERT_CONNECT_WINDOW = 15;
    static constexpr int COVERT_CONNECT_SPARES = 6;
    static constexpr double COVERT_CONNECT_TIMEOUT = 15;
    static constexpr double COVERT_SUBMIT_WINDOW = 5;
    static constexpr double COVERT_SUBMIT_TIMEOUT = 3;
    // Seconds from the start of a round.
    static constexpr double T_START_COMPS = 5;
    static constexpr double TS_EXPECTING_COVERT_COMPONENTS = 15;
    static constexpr double T_START_SIGS = 20;
    static constexpr double TS_EXPECTING_COVERT_SIGNATURES = 30;
    static constexpr double T_EXPECTING_CONCLUSION = 35;
    static constexpr double T_START_CLOSE = 45;
    static constexpr double T_START_CLOSE_BLAME = 80;
    // Bounds on what a server may ask for, so that it cannot make a client build any number
    // of components and connections.
    static constexpr uint32_t MAX_NUM_COMPONENTS = 128;
    static constexpr size_t MAX_TIERS = 32;
};

// Every timing of an attempt in one value (seconds), so that tests can run a round quickly.
struct ProtocolTimings {
    double max_clock_discrepancy = Protocol::MAX_CLOCK_DISCREPANCY;
    double warmup_time = Protocol::WARMUP_TIME;
    double warmup_slop = Protocol::WARMUP_SLOP;
    // The covert warm-up ends this long before the latest expected round start.
    double warmup_margin = 1;
    double standard_timeout = Protocol::STANDARD_TIMEOUT;
    double blame_verify_time = Protocol::BLAME_VERIFY_TIME;
    double covert_connect_window = Protocol::COVERT_CONNECT_WINDOW;
    int covert_connect_spares = Protocol::COVERT_CONNECT_SPARES;
    double covert_connect_timeout = Protocol::COVERT_CONNECT_TIMEOUT;
    double covert_submit_window = Protocol::COVERT_SUBMIT_WINDOW;
    double covert_submit_timeout = Protocol::COVERT_SUBMIT_TIMEOUT;
    double t_start_comps = Protocol::T_START_COMPS;
    double ts_expecting_covert_components = Protocol::TS_EXPECTING_COVERT_COMPONENTS;
    double t_start_sigs = Protocol::T_START_SIGS;
    double ts_expecting_covert_signatures = Protocol::TS_EXPECTING_COVERT_SIGNATURES;
    double t_expecting_conclusion = Protocol::T_EXPECTING_CONCLUSION;
    double t_start_close = Protocol::T_START_CLOSE;
    double t_start_close_blame = Protocol::T_START_CLOSE_BLAME;

    // Every value multiplied by `factor` (the spare count kept).
    ProtocolTimings scaled(double factor) const;
};

// Protobuf keeps `bytes` fields in std::string: the two views of the same bytes.
inline std::string pb_bytes(byte_span b) { return std::string(b.begin(), b.end()); }
inline byte_span pb_span(const std::string& s) {
    return byte_span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// ---- Framing --------------------------------------------------------------------------------

inline constexpr std::string_view FRAME_MAGIC = "ZVFUSE01";
inline constexpr size_t FRAME_HEADER_SIZE = 12; // magic and a 4-byte big-endian length
inline constexpr size_t MAX_CONTROL_FRAME = 4 * 1024 * 1024;
inline constexpr size_t MAX_COVERT_FRAME = 64 * 1024;

// Magic, length, payload.
bytes encode_frame(byte_span payload);
// The payload length of a 12-byte frame header. FusionError for another magic ("bad frame
// magic") or a length above `max_length` ("frame too large"), before anything more is read.
uint32_t parse_frame_header(byte_span header, size_t max_length);

// A byte stream to a peer with per-call time-outs (seconds). Implementations raise
// TimeoutException on time-out and another Error when the stream fails or ends.
class MessageStream {
  public:
    virtual ~MessageStream() = default;
    virtual void send_all(byte_span data, double timeout) = 0;
    // Exactly `size` bytes.
    virtual bytes recv_exact(size_t size, double timeout) = 0;
};

// The deterministic serialisation the protocol hashes and relays.
bytes serialize_pb(const google::protobuf::MessageLite& message);
// Sends one envelope (ClientMessage, ServerMessage, CovertMessage or CovertResponse).
void send_pb(MessageStream& stream, const google::protobuf::MessageLite& envelope, double timeout);
// Reads one frame of at most `max_length` payload bytes. The whole exchange shares the
// time-out; FusionTimeout "timed out waiting for the server" when it passes.
bytes recv_frame(MessageStream& stream, size_t max_length, double timeout);

// A ServerMessage from its bytes; FusionError "bad message from server" when they do not
// parse or set no message.
pb::ServerMessage parse_server_message(byte_span payload);
// The envelope's message name as the protocol spells it ("serverhello" …).
std::string message_name(const pb::ServerMessage& message);
// One server message whose case is one of `expected` or "error"; FusionError "unexpected
// message from server" for any other. Gives the message and its name.
std::pair<pb::ServerMessage, std::string>
recv_pb(MessageStream& stream, std::initializer_list<pb::ServerMessage::MsgCase> expected,
        double timeout, size_t max_length = MAX_CONTROL_FRAME);

// ---- Hashes ---------------------------------------------------------------------------------

bytes calc_initial_hash(uint64_t tier, byte_span covert_domain, uint32_t covert_port,
                        bool covert_ssl, uint64_t server_time);
bytes calc_round_hash(byte_span last_hash, byte_span round_pubkey, uint64_t round_time,
                      const std::vector<bytes>& all_commitments,
                      const std::vector<bytes>& all_components);

// The genesis hash of the active chain, 32 bytes in the order of its hex text.
bytes get_current_genesis_hash();

// Recomputes the commitment generator; Error with the reason when the curve code cannot.
void check_compatibility();

// ---- Sizes, fees, keys ----------------------------------------------------------------------

size_t size_of_input(byte_span pubkey);
size_t size_of_output(byte_span scriptpubkey);
// ceil(size × rate / 1000) satoshis, `rate` in satoshis per 1000 bytes.
int64_t component_fee(size_t size, int64_t feerate);

struct CommKeyPair {
    Scalar32 secret{};
    bytes pubkey_uncompressed; // 65 bytes
    bytes pubkey_compressed;   // 33 bytes
    ~CommKeyPair();
};
CommKeyPair gen_keypair();

// ---- The fusion transaction -----------------------------------------------------------------

// OP_RETURN "ZVF1" ‖ session hash, then the input components as inputs and the output
// components as outputs, in list order; blanks contribute nothing. Inputs are P2PKH of the
// component's key, sequence 0xffffffff, unsigned; the second list gives the component index
// of each input. FusionError "bad component from server" when a component does not parse.
std::pair<TransactionPtr, std::vector<size_t>>
tx_from_components(const std::vector<bytes>& all_components, byte_span session_hash);

// A position below n from the random number and the index i.
uint64_t rand_position(byte_span random_number, uint64_t n, uint32_t i);

} // namespace zelvar::plugins::quorral
