/*
 * Cuts a message into fixed-size chunks and joins it again. The first chunk carries "?##", a
 * two-byte id and a four-byte length, both with the high byte first; the following ones carry "?"
 * and more payload. The overloads on a sink or source hold the format, and those on a Handle add
 * the device and its deadlines.
 */
#include "zelvar_plugins/trezor/device/protocol_v1.h"

#include <algorithm>

#include <fmt/format.h>

namespace zelvar::plugins::trezor {

using hw_wallet::TransportError;

namespace {

// Nine bytes go to the header: three of magic, two of id, four of length.
constexpr size_t FIRST_PAYLOAD = CHUNK_SIZE - 9;
constexpr size_t NEXT_PAYLOAD = CHUNK_SIZE - 1;
constexpr auto CONTINUATION_WAIT = std::chrono::seconds(5);

} // namespace

void write_message(const ChunkSink& sink, uint16_t id, std::string_view payload) {
    if (payload.size() > MAX_MESSAGE_LENGTH)
        throw TransportError("message too long");
    Chunk chunk{};
    chunk[0] = '?';
    chunk[1] = '#';
    chunk[2] = '#';
    chunk[3] = uint8_t(id >> 8);
    chunk[4] = uint8_t(id);
    const auto length = uint32_t(payload.size());
    // A length of 300 is written as 0, 0, 1, 44.
    for (int i = 0; i < 4; ++i)
        chunk[5 + i] = uint8_t(length >> (24 - 8 * i));
    size_t n = std::min(payload.size(), FIRST_PAYLOAD);
    std::copy_n(payload.begin(), n, chunk.begin() + 9);
    sink(chunk);
    // `n` is the size of the piece just sent. Clearing the chunk keeps the previous piece's bytes
    // out of the last one's padding. An empty payload skips the loop and goes out as one chunk.
    for (size_t at = n; at < payload.size(); at += n) {
        chunk.fill(0);
        chunk[0] = '?';
        n = std::min(payload.size() - at, NEXT_PAYLOAD);
        std::copy_n(payload.begin() + ptrdiff_t(at), n, chunk.begin() + 1);
        sink(chunk);
    }
}

WireMessage read_message(const ChunkSource& source, const KnownId& known) {
    const Chunk first = source();
    if (first[0] != '?' || first[1] != '#' || first[2] != '#')
        throw TransportError("unexpected magic characters");
    WireMessage message;
    message.id = uint16_t((first[3] << 8) | first[4]);
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length = (length << 8) | first[5 + i];
    // Checked before the reserve below, so a corrupt length cannot cause a huge allocation.
    if (length > MAX_MESSAGE_LENGTH)
        throw TransportError("message too long");
    if (!known(message.id))
        throw TransportError(fmt::format("unknown message type {}", message.id));
    message.payload.reserve(length);
    size_t n = std::min<size_t>(length, FIRST_PAYLOAD);
    message.payload.append(first.begin() + 9, first.begin() + 9 + ptrdiff_t(n));
    while (message.payload.size() < length) {
        const Chunk next = source();
        if (next[0] != '?')
            throw TransportError("unexpected magic characters");
        // Takes no more than is still missing, which drops the padding of the last chunk.
        n = std::min<size_t>(length - message.payload.size(), NEXT_PAYLOAD);
        message.payload.append(next.begin() + 1, next.begin() + 1 + ptrdiff_t(n));
    }
    return message;
}

void write_message(Handle& handle, uint16_t id, std::string_view payload) {
    write_message([&](const Chunk& chunk) { handle.write_chunk(chunk); }, id, payload);
}

WireMessage read_message(Handle& handle, Deadline first_deadline, const KnownId& known) {
    bool first = true;
    return read_message(
        [&] {
            // Only the first chunk may have to wait for the user; once a message has begun, each
            // further chunk gets its own short limit.
            const Deadline deadline =
                first ? first_deadline : std::chrono::steady_clock::now() + CONTINUATION_WAIT;
            first = false;
            return handle.read_chunk(deadline);
        },
        known);
}

} // namespace zelvar::plugins::trezor
