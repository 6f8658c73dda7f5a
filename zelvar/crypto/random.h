#pragma once
// The random source of keys, nonces, new seeds and spends' random choices, injectable so that
// tests can substitute fixed bytes.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelvar {

class RandomSource {
  public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<uint8_t> out) = 0;
};

// The platform's secure random source: the kernel's generator, read with getrandom(2), which
// blocks only until the kernel's pool is first seeded. Shared, safe from any thread.
RandomSource& system_random();

// Fills `out` from the platform's secure random source; false when it fails.
[[nodiscard]] bool draw_secure_random(uint8_t* out, size_t n) noexcept;

} // namespace zelvar
