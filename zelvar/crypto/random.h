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
// blocks only until the kernel's pool is first seeded. Shared, safe from any thread. Its first
// use runs the self-test below on it: keys and nonces come from it, so a broken one must fail
// before anything draws from it (Error).
RandomSource& system_random();

// Fills `out` from the platform's secure random source; false when it fails, its self-test
// included.
[[nodiscard]] bool draw_secure_random(uint8_t* out, size_t n) noexcept;

// The check of a random source: 1000 of its bytes, compressed with zlib, must take more than 900
// bytes; a source that fails does not pass either.
bool random_source_passes_self_test(RandomSource& source = system_random());

} // namespace zelvar
