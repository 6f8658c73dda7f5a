#include "zelvar/crypto/random.h"

#include <cerrno>
#include <sys/random.h>

#include "zelvar/base/util.h"

namespace zelvar {

bool draw_secure_random(uint8_t* out, size_t n) noexcept {
    // Read directly rather than through the cryptographic library's generator: its set-up and
    // self-tests cost more than a short command's whole work, for bytes it seeds from here anyway.
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::getrandom(out + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += size_t(got);
    }
    return true;
}

namespace {

class KernelRandom : public RandomSource {
  public:
    void fill(std::span<uint8_t> out) override {
        if (!draw_secure_random(out.data(), out.size()))
            throw Error("the secure random source failed");
    }
};

} // namespace

RandomSource& system_random() {
    static KernelRandom source;
    return source;
}

} // namespace zelvar
