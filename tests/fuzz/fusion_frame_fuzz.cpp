// Fuzz target: the coin-fusion client's reader of server messages, the framing and the envelope
// parser together, as bytes arrive from a server. A message that is read must be one of the
// accepted kinds and must survive a round trip through the deterministic serialisation.

#include <algorithm>
#include <deque>

#include "tests/fuzz/fuzz_common.h"
#include "zelvar_plugins/quorral/protocol.h"

namespace {

using namespace zelvar::plugins::quorral;

class BufferStream : public MessageStream {
  public:
    BufferStream(const uint8_t* data, size_t size) : data_(data), left_(size) {}
    void send_all(zelvar::byte_span, double) override {}
    zelvar::bytes recv_exact(size_t size, double) override {
        if (size > left_)
            throw zelvar::TimeoutException("end of input");
        zelvar::bytes out(data_, data_ + size);
        data_ += size;
        left_ -= size;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t left_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelvar::fuzz::start_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    BufferStream stream(data, size);
    for (int i = 0; i < 4; ++i) {
        try {
            auto [message, name] =
                recv_pb(stream,
                        {pb::ServerMessage::kServerhello, pb::ServerMessage::kTierstatusupdate,
                         pb::ServerMessage::kFusionbegin, pb::ServerMessage::kStartround},
                        1.0, MAX_COVERT_FRAME);
            if (name.empty())
                zelvar::fuzz::fail("a message without a name", "");
            zelvar::bytes again = serialize_pb(message);
            pb::ServerMessage reparsed = parse_server_message(again);
            if (serialize_pb(reparsed) != again)
                zelvar::fuzz::fail("serialisation is not a fixed point", zelvar::bh2u(again));
        } catch (const FusionError&) {
            return 0;
        }
    }
    return 0;
}
