#pragma once
// Byte writers shared by the transaction's serialisation and its signature hashing (defined
// in transaction.cpp).

#include <cstdint>

#include "zelvar/base/util.h"

namespace zelvar {

struct TxInput;

namespace txbytes {

// `width` little-endian bytes of v.
void put_le(bytes& out, uint64_t v, size_t width);
// The network's compact size: 1, 3, 5 or 9 bytes.
void put_compact_size(bytes& out, uint64_t n);
void append(bytes& out, byte_span data);
// The outpoint an input spends: the previous transaction's hash (its hex reversed) and the
// 4-byte output index. An input without one, or with a hash that is not 32 bytes, is an Error.
void put_outpoint(bytes& out, const TxInput& txin);

} // namespace txbytes
} // namespace zelvar
