// Fuzz target: what a hardware device sends. The input is cut into 64-byte chunks (the last
// zero-padded) and read as one framed message; a message that frames is parsed as its type and,
// since the framing is the device's to choose, as every reply type the client reads.

#include <algorithm>

#include "tests/fuzz/fuzz_common.h"
#include "zelvar_plugins/trezor/device/protocol_v1.h"
#include "zelvar_plugins/trezor/device/registry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelvar::fuzz::start_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelvar::plugins::trezor;
    if (size > 64 * 1024)
        return 0;
    size_t at = 0;
    const ChunkSource source = [&] {
        if (at >= size)
            throw zelvar::plugins::hw_wallet::TransportError("end of input");
        Chunk chunk{};
        const size_t n = std::min(CHUNK_SIZE, size - at);
        std::copy_n(data + at, n, chunk.begin());
        at += n;
        return chunk;
    };
    try {
        const WireMessage message = read_message(source, is_known_message);
        if (message.payload.size() > MAX_MESSAGE_LENGTH)
            zelvar::fuzz::fail("a payload above the cap was read", "");
        parse_message(message.id, message.payload);
    } catch (const zelvar::plugins::hw_wallet::TransportError&) {
    }
    // Every reply type over the raw bytes, without the framing.
    const std::string_view raw = zelvar::fuzz::as_text(data, size);
    for (uint16_t id : {2, 3, 12, 17, 18, 21, 26, 30, 35, 40, 41, 46, 77}) {
        try {
            parse_message(id, raw);
        } catch (const zelvar::plugins::hw_wallet::TransportError&) {
        }
    }
    return 0;
}
