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

TEST(Unicode, CodePoints) {
    const std::string text = "a\xc3\xa9\xe3\x80\x80\xf0\x9f\x98\x80"; // a, é, U+3000, U+1F600
    const std::u32string cps = {U'a', 0xE9, 0x3000, 0x1F600};
    EXPECT_EQ(unicode::decode_utf8(text), cps);
    EXPECT_EQ(unicode::encode_utf8(cps), text);
    EXPECT_TRUE(unicode::is_valid_utf8(text));
    EXPECT_EQ(unicode::decode_utf8(std::string("\0", 1)), std::u32string(1, 0));
    // Stray and truncated bytes, a surrogate, an overlong form.
    for (const char* bad : {"\x85", "a\xc3", "\xed\xa0\x80", "\xc0\xa0"}) {
        EXPECT_FALSE(unicode::is_valid_utf8(bad)) << bad;
        EXPECT_THROW(unicode::decode_utf8(bad), ValueError) << bad;
    }
}

TEST(Unicode, WhiteSpaceSet) {
    const std::pair<char32_t, bool> cases[] = {
        {0x08, false},  {0x09, true},    {0x0D, true},    {0x0E, false},   {0x1B, false},
        {0x1C, true},   {0x1F, true},    {0x20, true},    {0x21, false},   {0x84, false},
        {0x85, true},   {0xA0, true},    {0x1680, true},  {0x1FFF, false}, {0x2000, true},
        {0x200A, true}, {0x200B, false}, {0x2028, true},  {0x2029, true},  {0x202F, true},
        {0x205F, true}, {0x3000, true},  {0xFEFF, false},
    };
    for (const auto& [c, space] : cases) {
        EXPECT_EQ(unicode::is_whitespace(c), space) << std::hex << uint32_t(c);
        // The byte form finds the same set, with the character's length.
        const std::string text = "x" + unicode::encode_utf8(std::u32string(1, c)) + "x";
        EXPECT_EQ(unicode::whitespace_at(text, 1), space ? text.size() - 2 : 0)
            << std::hex << uint32_t(c);
    }
    // Inside a character, and ill-formed bytes (stray, truncated, an overlong blank): none.
    EXPECT_EQ(unicode::whitespace_at("\xe3\x80\x80", 1), 0u);
    for (const char* bad : {"\x85", "\xc2", "\xe2\x80", "\xc0\xa0", "\xe0\x80\xa0"})
        EXPECT_EQ(unicode::whitespace_at(bad, 0), 0u) << bad;
}

} // namespace
