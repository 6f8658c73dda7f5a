#include <gtest/gtest.h>

#include "zelvar/base/unicode.h"
#include "zelvar/base/util.h"

namespace {

using namespace zelvar;

TEST(Unicode, NormalisationAndLowerCase) {
    // Composed é (U+00E9) against e + combining acute (U+0301).
    EXPECT_EQ(unicode::nfc("e\xcc\x81"), "\xc3\xa9");
    EXPECT_EQ(unicode::nfkd("\xc3\xa9"), "e\xcc\x81");
    // Full-width letters and the ideographic space are compatibility characters.
    EXPECT_EQ(unicode::nfkd("\xef\xbc\xa1\xe3\x80\x80"), "A ");
    // Final sigma: ΣΑΣ lower-cases to σας.
    EXPECT_EQ(unicode::to_lower("\xce\xa3\xce\x91\xce\xa3"), "\xcf\x83\xce\xb1\xcf\x82");
    // U+0000 survives: lengths are passed, never C strings.
    EXPECT_EQ(unicode::nfc(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Unicode, IllFormedUtf8IsRefused) {
    for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80"})
        EXPECT_THROW(unicode::nfkd(bad), ValueError) << bad;
}

} // namespace
