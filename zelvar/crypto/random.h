#pragma once
// The random source of new seeds and of spends' random choices, injectable so that tests can
// substitute fixed bytes.

#include <cstdint>
#include <span>

namespace zelvar {

class RandomSource {
  public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<uint8_t> out) = 0;
};

// The platform's secure random source (OpenSSL RAND_bytes); shared, safe from any thread.
RandomSource& system_random();

} // namespace zelvar
