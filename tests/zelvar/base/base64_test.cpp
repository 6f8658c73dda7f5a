// Base64: the RFC 4648 vectors, wrapped text, and the strict "=" padding.

#include <gtest/gtest.h>

#include "zelvar/base/base64.h"

namespace zelvar {
namespace {

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(base64_encode(to_bytes(plain)), text);
        EXPECT_EQ(base64_decode(text), to_bytes(plain)) << text;
    }
}

TEST(Base64, EveryByteAndLengthRoundTrips) {
    for (size_t len = 0; len <= 260; ++len) {
        bytes data(len);
        for (size_t i = 0; i < len; ++i)
            data[i] = uint8_t(255 - i * 7);
        const std::string text = base64_encode(data);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64_decode(text), data) << len;
    }
    EXPECT_EQ(base64_encode(bfh("fbff")), "+/8=");
}

TEST(Base64, CharactersOutsideTheAlphabetAreSkipped) {
    const char* cases[] = {
        "Zm9v\nYmFy", "Zm9v\r\nYmFy\r\n", " Zm9v YmFy ", "\tZm9vYmFy\n", "Zm9-vYm_Fy",
    };
    for (const char* text : cases)
        EXPECT_EQ(base64_decode(text), to_bytes("foobar")) << text;
    // Blanks inside or after the padding are skipped too.
    EXPECT_EQ(base64_decode("Zm9vYg=\n=\n"), to_bytes("foob"));
    EXPECT_EQ(base64_decode("Zm9vYmE=  "), to_bytes("fooba"));
}

TEST(Base64, PaddingIsStrict) {
    const char* cases[] = {
        "QUI",   // missing "="
        "QUI==", // one too many
        "QU=I",  // "=" before the end
        "QU=",   // one too few
        "Zm9v=", // padding after a whole group
        "=",     // padding alone
        "==",    // padding alone
        "Zg===", // one too many
        "Q",     // a lone sixth of a byte
        "Zm9vY", // the same after a whole group
    };
    for (const char* text : cases)
        EXPECT_THROW(base64_decode(text), Base64Error) << text;
    // Base64Error is a ValueError.
    EXPECT_THROW(base64_decode("QUI"), ValueError);
    EXPECT_EQ(base64_decode("QUI="), to_bytes("AB"));
}

// The strict form refuses what the lenient one skips, and keeps the padding rules.
TEST(Base64, StrictFormRefusesCharactersOutsideTheAlphabet) {
    const char* refused[] = {"Zm9v\nYmFy", " Zm9vYmFy", "Zm9vYmFy ", "Zm9-vYm_Fy", "!!!", "QUI"};
    for (const char* text : refused)
        EXPECT_THROW(base64_decode_strict(text), Base64Error) << text;
    EXPECT_EQ(base64_decode_strict("QWxhZGRpbjpvcGVuIHNlc2FtZQ=="),
              to_bytes("Aladdin:open sesame"));
    EXPECT_EQ(base64_decode_strict(""), bytes());
}

} // namespace
} // namespace zelvar
