// The text interface's layout rules, without a terminal: the status line, the history columns,
// display-width padding and the proxy text of the network dialog.

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

#include "zelvar/network/server_list.h"
#include "zelvar_gui/text/text_layout.h"

namespace {

using namespace zelvar::text;

// Display widths follow the character type of the locale; the interface runs under the user's
// (UTF-8 in these tests).
class TextLayout : public ::testing::Test {
  protected:
    void SetUp() override {
        // A null locale only queries the current setting. The result is copied into saved_ because
        // the next setlocale call may overwrite the string it points to, and TearDown needs the
        // old name.
        saved_ = std::setlocale(LC_CTYPE, nullptr);
        // The locale belongs to the whole process, hence the restore in TearDown. A failure here
        // skips the test body, but TearDown still runs.
        ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    }
    void TearDown() override { std::setlocale(LC_CTYPE, saved_.c_str()); }
    std::string saved_;
};

TEST_F(TextLayout, StatusLineStatesAndAmounts) {
    struct Case {
        StatusState state;
        std::string text;
    };
    // The checks have an order: a false first flag gives "Offline" whatever the others say, then
    // the second and third flags are looked at, and amounts show only when all three are true. The
    // balance always ends in two spaces, and each non-zero part adds two more and its bracket, so
    // 100 unconfirmed stands four spaces after the balance.
    const Case cases[] = {
        {{false, true, true, {100000000, 0, 0}}, "Offline"},
        {{true, false, true, {100000000, 0, 0}}, "Not connected"},
        {{true, true, false, {100000000, 0, 0}}, "Synchronizing..."},
        {{true, true, true, {100000000, 0, 0}}, "Balance: 1.000000  "},
        {{true, true, true, {100000000, 100, 0}}, "Balance: 1.000000    [0.000001 unconfirmed]"},
        {{true, true, true, {0, -250, 150}},
         "Balance: 0.000000    [-0.000002 unconfirmed]  [0.000002 unmatured]"},
        // Claimed by the server, not yet proven: unconfirmed, and counted.
        {{true, true, true, {0, 1000, 0}, 2},
         "Balance: 0.000000    [0.000010 unconfirmed]  [2 unverified]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(status_text(c.state), c.text);

    // Two digits dropped, halves to even, never through a double.
    const std::pair<int64_t, std::string> amounts[] = {
        {0, "0.000000"},
        {49, "0.000000"},
        {50, "0.000000"},
        {51, "0.000001"},
        {150, "0.000002"},
        {250, "0.000002"},
        {-150, "-0.000002"},
        {-50, "0.000000"},
        {2100000000000000, "21000000.000000"},
        {123456789012345678, "1234567890.123457"},
        {std::numeric_limits<int64_t>::min(), "-92233720368.547758"},
    };
    // Amounts have eight decimals and show six. 150 is 1.5 units of the last digit shown and goes
    // to 2, while 250 is 2.5 and also goes to 2. -50 rounds to zero and loses its sign. The
    // smallest int64_t is included because negating it would overflow.
    for (const auto& [sats, text] : amounts)
        EXPECT_EQ(coins_6(sats), text) << sats;
}

TEST_F(TextLayout, HistoryColumnsFollowTheScreenWidth) {
    // The expected widths fit a base of 40, 14 and 14 at 92 columns, with (maxx - 92) / 3 added to
    // each. At 100 that is 8 / 3 = 2, giving 42, 16 and 16; at 60 it is -32 / 3 = -10, giving 30,
    // 4 and 4. The date column stays at 20.
    const std::pair<int, std::array<int, 4>> widths[] = {
        {100, {20, 42, 16, 16}}, {92, {20, 40, 14, 14}},
        {91, {20, 40, 14, 14}},                        // -1 / 3 truncates toward zero
        {60, {20, 30, 4, 4}},    {20, {20, 16, 1, 1}}, // narrow screens clamp at 1
        {0, {20, 10, 1, 1}},
    };
    for (const auto& [maxx, w] : widths)
        EXPECT_EQ(history_widths(maxx), w) << maxx;

    const std::string row =
        history_row({"2020-09-13 12:36", "café 中", "0.01", "0.00999"}, history_widths(100));
    // Every column is padded on the left. "café 中" takes 7 display columns, so 35 spaces fill its
    // 42; counting its 9 bytes would leave the row two columns short.
    EXPECT_EQ(row, "    2020-09-13 12:36" + std::string(35, ' ') + "café 中" +
                       std::string(12, ' ') + "0.01" + std::string(9, ' ') + "0.00999");
    EXPECT_EQ(display_width(row), 94);
    // A column wider than its width pushes the rest along, never cut.
    EXPECT_EQ(history_row({"unconfirmed", "x", "1", "2"}, {1, 1, 1, 1}), "unconfirmedx12");
}

// A label of 40 characters still fits and stays whole. From 41 on, 37 characters and three dots
// make 40 again.
TEST_F(TextLayout, LongDescriptionsAreCutAfter37Characters) {
    const std::string forty(40, 'd');
    // Each "é" is two bytes, so a cut that counted bytes would shorten this string too early and
    // could split a character.
    const std::string accented = [] {
        std::string s;
        for (int i = 0; i < 41; ++i)
            s += "é";
        return s;
    }();
    std::string accented_cut;
    for (int i = 0; i < 37; ++i)
        accented_cut += "é";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {forty, forty},
        {forty + "e", std::string(37, 'd') + "..."},
        {"Groceries for the week at the market, paid", "Groceries for the week at the market,..."},
        {accented, accented_cut + "..."},
    };
    for (const auto& [label, shown] : cases)
        EXPECT_EQ(cut_label(label), shown) << label;
}

TEST_F(TextLayout, PaddingCountsDisplayColumns) {
    struct Case {
        std::string text;
        int width;
        std::string right, left, fit;
    };
    // The two pad functions never shorten, while fit_width both pads and cuts. "中文字" needs 6
    // columns: in 5, two characters take 4 and a space fills the last one. A zero or negative
    // width leaves padded text as it is and makes fitted text empty.
    const Case cases[] = {
        {"é", 3, "é  ", "  é", "é  "},
        {"中", 3, "中 ", " 中", "中 "},
        {"中文字", 5, "中文字", "中文字", "中文 "}, // the straddling character gives way
        {"abcdef", 4, "abcdef", "abcdef", "abcd"},
        {"ab", 0, "ab", "ab", ""},
        {"ab", -3, "ab", "ab", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pad_right(c.text, c.width), c.right) << c.text << " " << c.width;
        EXPECT_EQ(pad_left(c.text, c.width), c.left) << c.text << " " << c.width;
        EXPECT_EQ(fit_width(c.text, c.width), c.fit) << c.text << " " << c.width;
    }
}

TEST_F(TextLayout, UntrustedTextReachesTheTerminalAsVisibleCharacters) {
    struct Case {
        std::string text;
        bool utf8;
        std::string shown;
    };
    // A control byte is shown as a caret and the byte with bit 0x40 flipped: 0x1b becomes "^[" and
    // 0x7f becomes "^?". An undecodable byte gives one "?" each, but without UTF-8 a whole
    // character gives just one. Some literals are split because a hex escape would otherwise take
    // in the digits or the "e" that follow.
    const Case cases[] = {
        {"plain", true, "plain"},
        {"\x1b[2J\x1b]0;title\x07", true, "^[[2J^[]0;title^G"},
        {"tab\there\x7f", true, "tab^Ihere^?"},
        {"\xc2\x9b"
         "31m",
         true, "?31m"}, // C1 control
        {"caf\xc3\xa9 \xe4\xb8\xad", true, "café 中"},
        {"caf\xc3\xa9 \xe4\xb8\xad", false, "caf? ?"},
        {"bad\xff\xfe"
         "end",
         true, "bad??end"},
        {"\xe4\xb8", true, "??"}, // truncated sequence
    };
    for (const Case& c : cases)
        EXPECT_EQ(visible(c.text, c.utf8), c.shown) << c.shown;
    EXPECT_EQ(display_width("^[x"), 3);
}

TEST_F(TextLayout, ProxyPasswordIsSplitOffAndJoinedBack) {
    struct Case {
        std::optional<std::string> stored;
        std::string proxy, password;
    };
    // The fourth colon separates the password, so later colons belong to it, as in "pa:ss:".
    const Case cases[] = {
        {"socks5:127.0.0.1:1080:u:secret", "socks5:127.0.0.1:1080:u", "secret"},
        {"socks5:127.0.0.1:1080:u:pa:ss:", "socks5:127.0.0.1:1080:u", "pa:ss:"},
        {"http:proxy.example:3128::", "http:proxy.example:3128:", ""},
        {"none", "", ""},
        {std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        const ProxyFields f = split_proxy(c.stored);
        EXPECT_EQ(f.proxy, c.proxy) << c.stored.value_or("(absent)");
        EXPECT_EQ(f.password, c.password) << c.stored.value_or("(absent)");
        // Joined and read again, the settings are those stored.
        const std::optional<std::string> joined = join_proxy(f);
        const zelvar::json stored = c.stored ? zelvar::json(*c.stored) : zelvar::json();
        // The parsed settings are compared, not the text, because "none" and an absent value both
        // split into empty fields and can't be told apart afterwards.
        EXPECT_EQ(joined ? zelvar::deserialize_proxy(zelvar::json(*joined)) : std::nullopt,
                  zelvar::deserialize_proxy(stored))
            << c.stored.value_or("(absent)");
    }

    // A proxy typed without its user field never turns the password into the user.
    const auto p = zelvar::deserialize_proxy(
        zelvar::json(join_proxy({"socks5:127.0.0.1:1080", "pw"}).value()));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->user, "");
    EXPECT_EQ(p->password, "pw");
    EXPECT_EQ(join_proxy({"", "pw"}), std::nullopt);
    // The last colon is written even for an empty password, so the user field stays in its place
    // when the text is split again.
    EXPECT_EQ(join_proxy({"socks4:10.0.0.1:9050:me", ""}), "socks4:10.0.0.1:9050:me:");
}

} // namespace
