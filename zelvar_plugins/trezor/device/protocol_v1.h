#pragma once
// The device's v1 framing: a message is its 2-byte wire id and its payload, cut into 64-byte
// chunks. The first chunk is "?##", the id and the payload length (both big-endian) and the
// first 55 payload bytes; every later chunk is "?" and the next 63; the last is zero-padded.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zelvar_plugins/trezor/device/transport.h"

namespace zelvar::plugins::trezor {

// Longer payloads are refused before anything is allocated for them.
inline constexpr uint32_t MAX_MESSAGE_LENGTH = 1024 * 1024;

struct WireMessage {
    uint16_t id = 0;
    std::string payload;
};

using ChunkSource = std::function<Chunk()>;
using ChunkSink = std::function<void(const Chunk&)>;
using KnownId = std::function<bool(uint16_t)>;

// The chunks of one message.
void write_message(const ChunkSink& sink, uint16_t id, std::string_view payload);
// One message; TransportError for a chunk without its magic, a length above
// MAX_MESSAGE_LENGTH ("message too long") or an id that `known` refuses.
WireMessage read_message(const ChunkSource& source, const KnownId& known);

// Over a handle: the first chunk waits until `first_deadline`, later chunks follow the first
// closely and get a few seconds each.
void write_message(Handle& handle, uint16_t id, std::string_view payload);
WireMessage read_message(Handle& handle, Deadline first_deadline, const KnownId& known);

} // namespace zelvar::plugins::trezor
