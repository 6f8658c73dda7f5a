// Secret wiping: the guard overwrites every buffer it holds when its scope ends, however it
// ends, and the big-number owner gives the number's memory back.

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "zelvar/base/util.h"
#include "zelvar/crypto/wipe.h"

namespace zelvar {
namespace {

template <class Buffer> bool all_zero(const Buffer& b) {
    return std::all_of(b.begin(), b.end(), [](auto c) { return c == 0; });
}

TEST(ScopedWipe, OverwritesEveryBufferInPlaceWhenTheScopeEnds) {
    bytes secret(40, 0xa5);
    std::array<uint8_t, 32> scalar;
    scalar.fill(0x5a);
    // Longer than the short-string buffer, so the text lives on the heap.
    std::string passphrase = "correct horse battery staple, and then some more";
    const size_t passphrase_length = passphrase.size();
    std::optional<bytes> held = bytes(16, 0x33);
    std::optional<bytes> absent;
    bytes empty;
    { ScopedWipe wipe(secret, scalar, passphrase, held, absent, empty); }
    // The buffers stay usable at their size; only their contents are gone.
    EXPECT_EQ(secret.size(), 40u);
    EXPECT_TRUE(all_zero(secret));
    EXPECT_TRUE(all_zero(scalar));
    EXPECT_EQ(passphrase.size(), passphrase_length);
    EXPECT_TRUE(all_zero(passphrase));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->size(), 16u);
    EXPECT_TRUE(all_zero(*held));
    EXPECT_FALSE(absent);
    EXPECT_TRUE(empty.empty());
}

TEST(ScopedWipe, WipesWhenAnExceptionLeavesTheScope) {
    std::array<uint8_t, 32> key;
    key.fill(0x77);
    EXPECT_THROW(
        {
            ScopedWipe wipe{key};
            throw std::runtime_error("signing failed");
        },
        std::runtime_error);
    EXPECT_TRUE(all_zero(key));
}

TEST(BnPtr, GivesTheNumbersMemoryBack) {
    // Only OpenSSL's secure heap counts the bytes in use, so the test sets one up for itself
    // and takes it down again, which succeeds only when nothing is left allocated in it.
    if (CRYPTO_secure_malloc_initialized() || CRYPTO_secure_malloc_init(16 * 1024, 16) == 0)
        GTEST_SKIP() << "no secure heap of our own";
    const size_t before = CRYPTO_secure_used();
    {
        BnPtr n(BN_secure_new());
        ASSERT_TRUE(n);
        const std::array<uint8_t, 32> secret{0x42, 0x42, 0x42, 0x42};
        ASSERT_TRUE(BN_bin2bn(secret.data(), int(secret.size()), n.get()));
        EXPECT_GT(CRYPTO_secure_used(), before);
    }
    EXPECT_EQ(CRYPTO_secure_used(), before);
    EXPECT_EQ(CRYPTO_secure_malloc_done(), 1);
}

} // namespace
} // namespace zelvar
