// The wallet window's pure parts: the status line, the new-transaction notice, the
// recent-wallet list and the escaping of outside text for rich text.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "zelvar_gui/qt/core/recent_wallets.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/status_text.h"
#include "zelvar_gui/qt/core/tx_notify.h"

namespace zelvar::qt::core {
namespace {

// Checks the window's text helpers through tables of inputs and expected results, without opening
// a window. Apart from the row with default inputs, the status rows start from one healthy state
// and change a field or two, so a failing row points at the rule that moved. Money formatting and
// the test for a file's existence are passed in as functions, which keeps units and disk contents
// under the test's control. The escaper is checked in both its std::string and its QString form.
std::string amount(int64_t v, bool is_diff) {
    return (is_diff && v > 0 ? "+" : "") + std::to_string(v) + " sat";
}

// The healthy state has equal heights of 800 and neither forks nor proxy set, and yields "Balance:
// 5 sat". The balance carries no plus sign because it is formatted with is_diff false.
StatusInputs connected() {
    StatusInputs in;
    in.has_network = in.running = in.connected = in.up_to_date = true;
    in.local_height = in.server_height = 800;
    in.confirmed = 5;
    return in;
}

TEST(StatusText, Table) {
    struct Case {
        const char* what;
        StatusInputs in;
        std::string text, icon, tip;
    };
    // Starts from a fresh copy for each row, so a change made for one row cannot leak into
    // another.
    auto with = [](auto f) {
        StatusInputs in = connected();
        f(in);
        return in;
    };
    // Lag is the local height minus the server's: 801 against 800 is tolerated, 802 is reported as
    // 2 blocks. A server height of 0 counts as synchronizing even though up_to_date is set.
    // Unverified transactions are mentioned from 10 upwards, so 9 leaves the text alone. When a
    // lagging server and a fork meet, the text names only the lag and the tip names both.
    const Case cases[] = {
        {"no network", StatusInputs{}, "Offline", "status_disconnected.svg", "Offline"},
        {"not running", with([](auto& i) { i.running = false; }), "Offline",
         "status_disconnected.svg", "Offline"},
        {"not connected", with([](auto& i) { i.connected = false; }), "Not connected",
         "status_disconnected.svg", "Offline"},
        {"syncing", with([](auto& i) { i.up_to_date = false; }), "Synchronizing...",
         "status_waiting.svg", "Updating..."},
        {"server height 0", with([](auto& i) { i.server_height = 0; }), "Synchronizing...",
         "status_waiting.svg", "Updating..."},
        {"lag 1 in step", with([](auto& i) { i.local_height = 801; }), "Balance: 5 sat",
         "status_connected.svg", "Connected"},
        {"lag 2", with([](auto& i) { i.local_height = 802; }), "Server is lagging (2 blocks)",
         "status_lagging.svg", "Server is lagging (2 blocks)"},
        {"lag 2 forks", with([](auto& i) { i.local_height = 802, i.forks = true; }),
         "Server is lagging (2 blocks)", "status_lagging_fork.svg",
         "Chain fork(s) detected; Server is lagging (2 blocks)"},
        {"forks", with([](auto& i) { i.forks = true; }), "Balance: 5 sat",
         "status_connected_fork.svg", "Chain fork(s) detected"},
        {"proxy", with([](auto& i) { i.proxy = true; }), "Balance: 5 sat",
         "status_connected_proxy.svg", "Connected via proxy"},
        {"proxy forks", with([](auto& i) { i.proxy = i.forks = true; }), "Balance: 5 sat",
         "status_connected_proxy_fork.svg", "Connected via proxy; Chain fork(s) detected"},
        {"9 unverified", with([](auto& i) { i.unverified = 9; }), "Balance: 5 sat",
         "status_connected.svg", "Connected"},
        {"10 unverified", with([](auto& i) { i.unverified = 10; }),
         "Balance: 5 sat [10 unverified TXs]", "status_connected.svg", "Connected"},
        {"parts", with([](auto& i) { i.unconfirmed = 3, i.unmatured = -2, i.extra = "x"; }),
         "Balance: 5 sat [+3 sat unconfirmed] [-2 sat unmatured] [x]", "status_connected.svg",
         "Connected"},
    };
    for (const Case& c : cases) {
        // The formatter's is_diff flag shows in the "parts" row: unconfirmed 3 becomes "+3 sat",
        // while unmatured -2 keeps just its own minus sign.
        const StatusView v = status_view(c.in, amount);
        EXPECT_EQ(v.text, c.text) << c.what;
        EXPECT_EQ(v.icon, c.icon) << c.what;
        EXPECT_EQ(v.tip, "Network Status - " + c.tip) << c.what;
    }
}

TEST(TxNotify, Table) {
    auto bch = [](int64_t v) { return (v > 0 ? "+" : "") + std::to_string(v) + " u"; };
    struct Case {
        int count;
        int64_t total;
        int regs;
        std::optional<std::string> text;
    };
    // A negative total drops the amount: with no registrations nothing is left to say and the
    // result is nullopt, while -4 with two registrations still announces those. The name appears
    // in brackets for a single registration and is left out for two.
    const Case cases[] = {
        {2, 3, 0, "2 new transactions: +3 u"},
        {1, 1, 0, "New transaction: +1 u"},
        {1, -5, 0, std::nullopt},
        {0, 0, 0, std::nullopt},
        {1, 1, 1, "New transaction: +1 u + 1 Cash Accounts registration (name)"},
        {2, -4, 2, "2 new transactions: 2 Cash Accounts registrations"},
        {1, -4, 1, "New transaction: 1 Cash Accounts registration (name)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tx_notify_text(c.count, c.total, c.regs, "name", bch), c.text)
            << c.count << " " << c.total << " " << c.regs;
}

TEST(RecentWallets, UpdateAndOrder) {
    // Six paths exist, so in the case of the sixth wallet "/w/a" falls out through the limit of
    // five and not because its file is missing.
    const std::set<std::string> on_disk = {"/w/a", "/w/b", "/w/c", "/w/d", "/w/e", "/w/f"};
    auto exists = [&](const std::string& p) { return on_disk.count(p) > 0; };
    // A removed file is dropped, the path moves to the front without repeats.
    EXPECT_EQ(update_recent({"/w/gone", "/w/b", "/w/a"}, "/w/a", exists),
              (std::vector<std::string>{"/w/a", "/w/b"}));
    // A sixth pushes the oldest out.
    EXPECT_EQ(update_recent({"/w/e", "/w/d", "/w/c", "/w/b", "/w/a"}, "/w/f", exists),
              (std::vector<std::string>{"/w/f", "/w/e", "/w/d", "/w/c", "/w/b"}));
    // The menu (and its Ctrl+N keys) follows the sorted paths, not the order of use.
    EXPECT_EQ(recent_menu_order({"/w/c", "/w/a", "/w/b"}),
              (std::vector<std::string>{"/w/a", "/w/b", "/w/c"}));
}

// Names, labels and server texts reach labels and tool tips through one escaper, whose
// output is safe between tags and inside attribute values of either quote.
TEST(HtmlEscaped, EveryMarkupCharacterOnceAndTheRestAsItIs) {
    // The "&amp;" row shows that text which already looks escaped is escaped again, so the user
    // sees exactly what was sent. The "<b>" row would break if ampersands were replaced after the
    // angle brackets, since "&lt;" would then turn into "&amp;lt;".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
        {"a & b", "a &amp; b"},
        {"&amp;", "&amp;amp;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it&#39;s"},
        {"' onmouseover='x", "&#39; onmouseover=&#39;x"},
        {"\u262F name", "\u262F name"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(html_escaped(in), out) << in;
        EXPECT_EQ(html_escaped(QString::fromStdString(in)), QString::fromStdString(out)) << in;
    }
}

} // namespace
} // namespace zelvar::qt::core
