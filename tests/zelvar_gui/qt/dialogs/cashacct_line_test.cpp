// The Receive tab's Cash Account line over a wallet whose companion holds proven registrations.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <QPushButton>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fixtures/fake_tabs_host.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/cashacct_line.h"

namespace zelvar::qt::test {
namespace {

using cashacct::Info;
using zelvar::test::TestDeterministicWallet;

// A wallet whose stored companion state holds proven registrations of these names for its
// receiving address `owner_index` (given back in `owner`), one block each, so each gets its own
// number. Every such wallet has the same addresses.
std::shared_ptr<TestDeterministicWallet> wallet_with_accounts(const std::vector<std::string>& names,
                                                              std::optional<Address>* owner,
                                                              size_t owner_index = 0) {
    // This first wallet only supplies the address and the storage. The caller gets the reopened
    // one.
    auto wallet = TestDeterministicWallet::create();
    *owner = wallet->get_receiving_addresses().at(owner_index);
    json ext = json::object(), verified = json::object();
    // Heights rise with the position in names: the first lands 10 blocks above activation_height,
    // the second 20. Tests rely on this to know which account has the higher number.
    for (size_t i = 0; i < names.size(); ++i) {
        const int height = cashacct::activation_height + 10 * int(i + 1);
        // Two hex digits of i + 1 and 62 zero-padded digits make a 64-digit id, so the first name
        // gets 01 followed by zeros and 5eed. Ids stay distinct and of that length up to 255
        // names.
        const std::string txid = fmt::format("{:02x}{:062x}", i + 1, 0x5eed);
        const std::string block_hash = fmt::format("{:02x}{:062x}", i + 1, 0xb10c);
        ext[txid] =
            cashacct::from_script(cashacct::create_registration(names[i], **owner)->script(),
                                  {.block_height = height, .block_hash = block_hash, .txid = txid})
                ->to_dict();
        // A two-element array of height and block hash, matching the values given to from_script
        // above under the same txid.
        verified[txid] = {height, block_hash};
    }
    // The state has to be in storage before the reopen below, because the returned wallet is built
    // from that storage.
    wallet->storage().put("cash_accounts_data", json{{"wallet_reg_tx", json::object()},
                                                     {"ext_reg_tx", ext},
                                                     {"verified_tx", verified},
                                                     {"minimal_ch_cache", json::array()}});
    auto reopened = TestDeterministicWallet::reopen(wallet->storage_ptr());
    cashacct::LookupOptions none;
    // An explicitly empty list rather than an unset one, so lookups are given no servers to ask.
    none.servers = std::vector<std::string>{};
    cashacct::cashacct_of(*reopened)->set_lookup_options(none);
    return reopened;
}

class CashAccountLineTest : public ::testing::Test {
  protected:
    // Declared before config, which is built from it. Members are destroyed in reverse order, so
    // the directory also outlives config.
    zelvar::test::TempDir dir;
    std::shared_ptr<SimpleConfig> config = zelvar::test::temp_config(dir);
};

TEST_F(CashAccountLineTest, ShowsTheAddressDefaultOrNoneAndCopiesTheNameThenTheEmoji) {
    std::optional<Address> owner;
    auto wallet = wallet_with_accounts({"alice", "bob"}, &owner);
    auto ca = cashacct::cashacct_of(*wallet);
    const Info alice = ca->find_verified("alice").at(0), bob = ca->find_verified("bob").at(0);
    // Guards the expectation below: bob is the fallback only because his number is the higher one.
    ASSERT_LT(alice.number(), bob.number());
    FakeTabsHost host(config, wallet);
    // Set before the line is built, since the line is expected to show an account straight after
    // construction.
    host.receive_address = owner;

    CashAccountLine line(host);
    // Without a stored preference the last after sorting by number.
    ASSERT_EQ(line.shown_account(), bob);
    const QString name = qstr(ca->fmt_info(bob));
    ASSERT_FALSE(bob.emoji().empty());
    EXPECT_EQ(line.text(), qstr(bob.emoji()) + "  " + name);
    EXPECT_FALSE(line.font().italic());
    EXPECT_TRUE(line.copy_button()->isEnabled());
    // The display puts the emoji first with two spaces, while the copied text puts the name first
    // with one space.
    EXPECT_EQ(line.copy_text(), name + " " + qstr(bob.emoji()));
    line.copy_button()->click();
    // Fatal on failure because the next line dereferences the pointer.
    ASSERT_NE(host.last("copy_to_clipboard"), nullptr);
    EXPECT_EQ(host.last("copy_to_clipboard")->args.at(0), sstr(line.copy_text()));

    // The address's chosen default wins.
    ca->set_address_default(alice);
    line.set_cash_acct();
    EXPECT_EQ(line.shown_account(), alice);

    // An address without an account: "None" in italics, nothing to copy; the button still
    // registers one for the shown address.
    host.receive_address = wallet->get_receiving_addresses().at(1);
    line.set_cash_acct();
    EXPECT_FALSE(line.shown_account().has_value());
    EXPECT_EQ(line.text(), "None");
    EXPECT_TRUE(line.font().italic());
    EXPECT_FALSE(line.copy_button()->isEnabled());
    line.register_button()->click();
    ASSERT_NE(host.last("register_new_cash_account"), nullptr);
}

TEST_F(CashAccountLineTest, FollowsOnlyItsCompanionsEventsForTheShownAddressUntilCleanedUp) {
    std::optional<Address> owner;
    auto wallet = wallet_with_accounts({"alice", "bob"}, &owner);
    auto ca = cashacct::cashacct_of(*wallet);
    const Info alice = ca->find_verified("alice").at(0), bob = ca->find_verified("bob").at(0);
    std::optional<Address> other_owner;
    // Index 1 makes carol's account belong to an address other than the shown one at index 0.
    // Leaving the default of 0 would make it match, as the wallets share their addresses.
    auto other = wallet_with_accounts({"carol"}, &other_owner, 1);
    FakeTabsHost host(config, wallet);
    host.receive_address = owner;
    CashAccountLine line(host);
    ASSERT_EQ(line.shown_account(), bob);
    ca->set_address_default(alice); // only a refresh shows it

    WindowSignals& window = host.signals_object();
    const Info carol = cashacct::cashacct_of(*other)->find_verified("carol").at(0);
    struct Case {
        const char* what;
        EventArgs args;
        bool refreshes;
    };
    // Each rejected pair has one thing wrong: the second case has a matching account but the wrong
    // companion, the third the right companion but the wrong address. The refreshing case must
    // stay last, because once alice is shown a wrongly accepted event would no longer change
    // anything.
    const std::vector<Case> cases = {
        {"no arguments", {}, false},
        {"another wallet's companion",
         {std::any(cashacct::cashacct_of(*other)), std::any(alice)},
         false},
        {"an account of another address", {std::any(ca), std::any(carol)}, false},
        {"an account of the shown address", {std::any(ca), std::any(alice)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emit window.network_signal("ca_verified_tx", c.args);
        EXPECT_EQ(line.shown_account(), c.refreshes ? alice : bob);
    }

    // The stored default now differs from the shown alice again, so a refresh after clean_up would
    // reveal itself by switching to bob.
    ca->set_address_default(bob);
    line.clean_up();
    // The companion and address both match, as in the case that refreshed above, so only clean_up
    // can account for the line staying unchanged.
    emit window.network_signal("ca_verified_tx", {std::any(ca), std::any(bob)});
    EXPECT_EQ(line.shown_account(), alice);
}

} // namespace
} // namespace zelvar::qt::test
