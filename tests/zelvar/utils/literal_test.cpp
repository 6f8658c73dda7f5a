// The literal-notation reader: the shapes old wallet files and typed-in values use, what JSON
// cannot hold, and hostile input (deep nesting, names that would be evaluated elsewhere).

#include <gtest/gtest.h>

#include "zelvar/utils/literal.h"

namespace {

using zelvar::json;
using zelvar::LiteralError;
using zelvar::parse_literal;
using zelvar::parse_literal_map;

// JSON has no tuple and no integer map key, so tuples come back as arrays and integer keys as
// text: -2 turns into "-2". The comma alone makes a tuple of one: "(1,)" gives an array, while
// "(1)" is only a grouped 1.
TEST(Literal, ReadsTheNotation) {
    struct Case {
        const char* text;
        json expected;
    };
    const std::vector<Case> cases = {
        {"{}", json::object()},
        {"[]", json::array()},
        {"()", json::array()},
        {"(1,)", json::array({1})},
        {"(1)", 1},
        {"((1, 2))", json::array({1, 2})},
        {"[1, 2, ]", json::array({1, 2})},
        {"{'a': 1, }", {{"a", 1}}},
        {"{1: 'x', -2: 'y'}", {{"1", "x"}, {"-2", "y"}}},
        {"True", true},
        {"False", false},
        {"None", nullptr},
        {"840L", 840},
        {"-7", -7},
        {"18446744073709551615", 18446744073709551615ull},
        {"-9223372036854775808", INT64_MIN},
        {"1.5", 1.5},
        {"-2e3", -2000.0},
        {"'single'", "single"},
        {"\"double\"", "double"},
        {"u'prefixed'", "prefixed"},
        {"r'a\\nb'", "a\\nb"},
        {"'''tri'ple'''", "tri'ple"},
        {"'it\\'s'", "it's"},
        {"'\\\\ \\\" \\n \\t \\r'", "\\ \" \n \t \r"},
        {"'caf\\xe9'", "caf\xc3\xa9"},
        {"u'\\u20ac \\U0001F600'", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        {"'\\101\\0'", std::string("A\0", 2)},
        {"'\\q'", "\\q"},
        {"'\\ud800x'", "\xef\xbf\xbdx"},
        {"'\\ud83d\\ude00'", "\xf0\x9f\x98\x80"},
        {"'raw \xc3\xa9'", "raw \xc3\xa9"},
        {" {'n': [1, (2, 3), {'k': None}]}\n",
         {{"n", json::array({1, json::array({2, 3}), {{"k", nullptr}}})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_literal(c.text), c.expected);
    }
}

// The number rows mark the range: 18446744073709551615 is read above, 99999999999999999999 no
// longer fits 64 bits, and 1e999 exceeds a double. Lower-case true and null are refused too, since
// the notation spells them True and None.
TEST(Literal, RefusesWhatItCannotReadOrJsonCannotHold) {
    for (const char* text : {"",
                             "{",
                             "[1 2]",
                             "'open",
                             "'line\nbreak'",
                             "{'a' 1}",
                             "__import__('os')",
                             "x",
                             "true",
                             "null",
                             "1 2",
                             "{'a': 1, 2}",
                             "b'bytes'",
                             "{1, 2}",
                             "{(1, 2): 'v'}",
                             "{None: 1}",
                             "{1.5: 'x'}",
                             "99999999999999999999",
                             "'\\N{DASH}'",
                             "0x10",
                             "f'x'",
                             "1e999"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_literal(text), LiteralError);
    }
}

// The limit must trigger between 200 nested lists, which still parse, and a map holding 300.
TEST(Literal, DeepNestingIsAnErrorNotACrash) {
    for (const std::string& text :
         {std::string(10000, '['), std::string(10000, '(') + "1" + std::string(10000, ')'),
          std::string(5000, '{'), "{'a': " + std::string(300, '[') + std::string(300, ']') + "}"}) {
        try {
            parse_literal(text);
            ADD_FAILURE() << "parsed";
        } catch (const LiteralError& e) {
            // Two of the texts are also unclosed, so the message is checked to prove that depth
            // stopped the reader and not the absent bracket.
            EXPECT_NE(std::string(e.what()).find("nesting too deep"), std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(parse_literal(std::string(200, '[') + std::string(200, ']')).size(), 1u);
}

// Unlike parse_literal, one unreadable value does not fail the whole text. The entry stays in its
// place with an empty value, even when the offending part sits deeper, as the set inside 'deep'
// does. A tuple key is kept as its source text.
TEST(LiteralMap, KeepsEntriesInOrderAndMarksTheOnesJsonCannotHold) {
    const auto entries = parse_literal_map(
        "{'labels': {'a': 'x'}, 'blob': b'\\x00', 3: (1, 2), (1, 2): 'tuple key', "
        "'deep': [{'s': {1, 2}}], 'big': 123456789012345678901234567890}");
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].key, "labels");
    EXPECT_EQ(entries[0].value, (json{{"a", "x"}}));
    EXPECT_EQ(entries[1].key, "blob");
    EXPECT_FALSE(entries[1].value);
    EXPECT_EQ(entries[2].key, "3");
    EXPECT_EQ(entries[2].value, json::array({1, 2}));
    EXPECT_EQ(entries[3].key, "(1, 2)");
    EXPECT_FALSE(entries[3].value);
    EXPECT_EQ(entries[4].key, "deep");
    EXPECT_FALSE(entries[4].value);
    EXPECT_EQ(entries[5].key, "big");
    EXPECT_FALSE(entries[5].value);
}

// "{1, 2}" has the braces of a map but is a set, and text after the closing brace is refused as
// well.
TEST(LiteralMap, RefusesATextThatIsNoMap) {
    for (const char* text : {"[1]", "{1, 2}", "'x'", "{'a': 1} extra", ""}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_literal_map(text), LiteralError);
    }
}

} // namespace
