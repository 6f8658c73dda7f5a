#pragma once
// Our own RIPEMD-160, used when OpenSSL's providers do not offer the algorithm (it lives in the
// legacy provider on some builds). It checks three published digests before its first use and
// refuses to run if one differs.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelvar/base/util.h"

namespace zelvar::ripemd {

constexpr size_t digest_size = 20;
constexpr size_t block_size = 64;

class RIPEMD160 {
  public:
    RIPEMD160();
    explicit RIPEMD160(byte_span data);
    explicit RIPEMD160(std::string_view text);

    void update(byte_span data);
    void update(std::string_view text);
    // The digest of everything so far; the object stays usable and later updates continue from
    // the state before the digest.
    bytes digest() const;
    std::string hexdigest() const;
    RIPEMD160 copy() const { return *this; }

  private:
    struct Unchecked {};
    explicit RIPEMD160(Unchecked);
    friend bool self_test();

    std::array<uint32_t, 5> h_;
    std::array<uint8_t, block_size> buffer_{};
    uint64_t length_ = 0; // bytes processed, including those still in buffer_
};

// A new hash object with optional initial data ("new" itself is a C++ keyword).
RIPEMD160 new_(byte_span data = {});
RIPEMD160 new_(std::string_view text);

// Checks the three known digests; true when all match. Construction runs it once and throws
// zelvar::Error on a mismatch.
bool self_test();

} // namespace zelvar::ripemd
