#pragma once
// Secret wiping: key material, passphrases and plaintext are overwritten before their memory
// is given back, in a way the optimiser cannot drop as a dead store. Also the owner of OpenSSL
// big numbers, which clears their digits when it frees them.

#include <cstddef>
#include <memory>
#include <ranges>
#include <tuple>
#include <type_traits>

// OpenSSL's own declaration, repeated so that includers do not get all of <openssl/types.h>,
// whose names (EC_KEY among them) clash with ours.
typedef struct bignum_st BIGNUM;

namespace zelvar {

// Overwrites `size` bytes at `data`; null or empty is a no-op.
void secure_wipe(void* data, size_t size);

// Overwrites the whole of a contiguous buffer of plain values (bytes, std::array, std::string);
// an optional one is wiped when it holds a value.
template <class Buffer> void secure_wipe(Buffer& buffer) {
    if constexpr (requires { buffer.has_value(); }) {
        if (buffer)
            secure_wipe(*buffer);
    } else {
        using Value = std::ranges::range_value_t<Buffer>;
        static_assert(std::ranges::contiguous_range<Buffer> && std::is_trivially_copyable_v<Value>,
                      "only the bytes of a contiguous buffer of plain values can be wiped");
        secure_wipe(std::ranges::data(buffer), std::ranges::size(buffer) * sizeof(Value));
    }
}

// Wipes the buffers it was given when the scope ends, however it ends.
template <class... Buffers> class ScopedWipe {
  public:
    explicit ScopedWipe(Buffers&... buffers) : buffers_(buffers...) {}
    ~ScopedWipe() {
        std::apply([](auto&... b) { (secure_wipe(b), ...); }, buffers_);
    }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

  private:
    std::tuple<Buffers&...> buffers_;
};
template <class... Buffers> ScopedWipe(Buffers&...) -> ScopedWipe<Buffers...>;

// Frees an OpenSSL big number with BN_clear_free, so that a secret's digits do not linger.
struct BnClearFree {
    void operator()(BIGNUM* b) const;
};
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

} // namespace zelvar
