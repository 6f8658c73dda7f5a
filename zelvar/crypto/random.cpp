#include "zelvar/crypto/random.h"

#include <cerrno>
#include <sys/random.h>
#include <zlib.h>

#include "zelvar/base/i18n.h"
#include "zelvar/base/util.h"

namespace zelvar {

namespace {

bool read_kernel_random(uint8_t* out, size_t n) noexcept {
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

class RawKernelRandom : public RandomSource {
  public:
    void fill(std::span<uint8_t> out) override {
        if (!read_kernel_random(out.data(), out.size()))
            throw Error("the secure random source failed");
    }
};

// Checked on the first draw, not at start: a command that draws nothing loads no compression
// library for it.
bool kernel_random_passed_self_test() {
    static const bool passed = [] {
        RawKernelRandom raw;
        return random_source_passes_self_test(raw);
    }();
    return passed;
}

class KernelRandom : public RandomSource {
  public:
    void fill(std::span<uint8_t> out) override {
        if (!kernel_random_passed_self_test())
            throw Error(_("The system's secure random number source failed its self-test; "
                          "refusing to use it."));
        if (!read_kernel_random(out.data(), out.size()))
            throw Error("the secure random source failed");
    }
};

} // namespace

bool draw_secure_random(uint8_t* out, size_t n) noexcept {
    try {
        return kernel_random_passed_self_test() && read_kernel_random(out, n);
    } catch (...) {
        return false; // the test's own allocation
    }
}

bool random_source_passes_self_test(RandomSource& source) {
    bytes sample(1000);
    try {
        source.fill(sample);
    } catch (const Error&) {
        return false;
    }
    uLongf size = compressBound(uLong(sample.size()));
    bytes compressed(size);
    if (compress2(compressed.data(), &size, sample.data(), uLong(sample.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    return size > 900;
}

RandomSource& system_random() {
    static KernelRandom source;
    return source;
}

} // namespace zelvar
