#pragma once
// Byte writers shared by the transaction's serialisation and its signature hashing.

#include <cstdint>

#include "zelvar/base/util.h"

namespace zelvar::txbytes {

// `width` little-endian bytes of v.
void put_le(bytes& out, uint64_t v, size_t width);
// The network's compact size: 1, 3, 5 or 9 bytes.
void put_compact_size(bytes& out, uint64_t n);
void append(bytes& out, byte_span data);

} // namespace zelvar::txbytes
