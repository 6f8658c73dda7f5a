#include "zelvar/crypto/random.h"

#include <openssl/rand.h>

#include "zelvar/base/util.h"

namespace zelvar {

namespace {

class OpenSslRandom : public RandomSource {
  public:
    void fill(std::span<uint8_t> out) override {
        if (!out.empty() && RAND_bytes(out.data(), int(out.size())) != 1)
            throw Error("the secure random source failed");
    }
};

} // namespace

RandomSource& system_random() {
    static OpenSslRandom source;
    return source;
}

} // namespace zelvar
