// Address chains: growth to the gap limit, the beyond-limit window, gap changes, and the
// address queries shared by every kind.

#include <set>

#include <gtest/gtest.h>

#include "tests/fixtures/tx_builder.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_network.h"

using zelvar::Address;
using zelvar::json;
using zelvar::test::TestDeterministicWallet;
using zelvar::test::TxBuilder;

namespace {

// Gives an address a one-entry history at `height` (the transaction itself is not needed).
void give_history(TestDeterministicWallet& w, const Address& a, int height, int tag = 0) {
    // The id is 63 letters and one digit, so tags 10 apart share an id: 0, 10 and 30 all end in 0.
    // Pass tags with different last digits where the transactions must differ.
    w.receive_history_callback(a, {{std::string(63, 'a') + std::to_string(tag % 10), height}}, {});
}

std::pair<bool, int> index_of(const TestDeterministicWallet& w, const Address& a) {
    // The index comes back as a variant; std::get throws if it holds something other than the
    // chain flag and position, which fails the test. The flag is true for the change chain.
    return std::get<std::pair<bool, int>>(w.get_address_index(a));
}

// The gap limit is 20 by default, so a fresh wallet derives 20 addresses per chain before anything
// has been received.
TEST(AddressChain, NewWalletHasGapAddressesInBothChains) {
    auto w = TestDeterministicWallet::create(100);
    EXPECT_EQ(w->get_receiving_addresses().size(), 20u);
    EXPECT_EQ(w->get_change_addresses().size(), 20u);
    const auto recv = w->get_receiving_addresses();
    EXPECT_EQ(recv[0], Address::from_pubkey(w->pubkey_at(0, 0)));
    EXPECT_TRUE(w->is_mine(recv[19]));
    EXPECT_TRUE(w->is_change(w->get_change_addresses()[0]));
    EXPECT_FALSE(w->is_change(recv[0]));
    EXPECT_EQ(w->get_history_items().size(), 40u); // every added address has an entry

    // The chains survive a reload.
    auto w2 = TestDeterministicWallet::reopen(w->storage_ptr());
    EXPECT_EQ(w2->get_receiving_addresses(), recv);
    EXPECT_EQ(w2->get_change_addresses(), w->get_change_addresses());
}

// A payment to the last receiving address: at 2 confirmations nothing is derived, at 3 the
// chain grows by a full gap.
TEST(AddressChain, OldLastAddressExtendsTheChain) {
    // With the chain at height 100, a transaction at 99 has 100 - 99 + 1 = 2 confirmations and one
    // at 98 has 3. Height 0 stands for unconfirmed, which never counts as old here.
    struct Row {
        int tx_height;
        size_t expected;
    } rows[] = {{99, 20}, {98, 40}, {0, 20}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tx_height);
        auto w = TestDeterministicWallet::create(100);
        give_history(*w, w->get_receiving_addresses()[19], row.tx_height);
        // The history has to be in place before this call, since the chain length is judged from
        // it.
        w->synchronize();
        EXPECT_EQ(w->get_receiving_addresses().size(), row.expected);
        // Use of a receiving address must not lengthen the change chain.
        EXPECT_EQ(w->get_change_addresses().size(), 20u);
    }
}

TEST(AddressChain, AddressAge) {
    auto w = TestDeterministicWallet::create(100);
    const auto recv = w->get_receiving_addresses();
    EXPECT_FALSE(w->address_is_old(recv[0])); // no history
    give_history(*w, recv[1], 0);
    EXPECT_FALSE(w->address_is_old(recv[1]));
    give_history(*w, recv[2], 98);
    EXPECT_TRUE(w->address_is_old(recv[2]));
    // Height 98 gives 3 confirmations, which is old by default but not with a limit of 3: the
    // limit has to be exceeded, not just reached.
    EXPECT_FALSE(w->address_is_old(recv[2], 3));
}

// Receiving chain of 27: used at 0 and 6, 1-5 without history, 20 trailing without history.
std::shared_ptr<TestDeterministicWallet> gap_table_wallet() {
    // The wallet starts with 20 receiving addresses and seven more are added by hand, which makes
    // 27. The last used one is at 6, so 27 - 7 = 20 trail behind it. Tests below rely on these
    // exact positions.
    auto w = TestDeterministicWallet::create(0);
    give_history(*w, w->get_receiving_addresses()[0], 0, 0);
    give_history(*w, w->get_receiving_addresses()[6], 0, 6);
    for (int i = 0; i < 7; ++i)
        w->chain.create_new_address(false);
    return w;
}

TEST(AddressChain, TrailingCountAndMinimumGap) {
    auto w = gap_table_wallet();
    // The chain's two counters are called with the wallet lock held, while the tests call
    // change_gap_limit and create_new_address without taking it.
    std::lock_guard g(w->lock());
    ASSERT_EQ(w->get_receiving_addresses().size(), 27u);
    EXPECT_EQ(w->chain.num_unused_trailing_addresses(w->get_receiving_addresses()), 20);
    // The longest unused run between used addresses is 1 to 5, five long. A gap of 5 would stop
    // before address 6, so the smallest acceptable value is 5 + 1 = 6.
    EXPECT_EQ(w->chain.min_acceptable_gap(), 6);
}

// Lowering the limit trims the unused tail to the last used address plus the new gap: 7 + 10 = 17
// and 7 + 6 = 13. Raising it to 25 is accepted but derives nothing by itself, so the length stays
// 27. A value of 5 is under the minimum of 6 and must leave both length and limit alone.
TEST(AddressChain, ChangeGapLimitTable) {
    struct Row {
        int value;
        bool accepted;
        size_t length_after;
        int gap_after;
    } rows[] = {{25, true, 27, 25},
                {20, true, 27, 20},
                {10, true, 17, 10},
                {6, true, 13, 6},
                {5, false, 27, 20}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        auto w = gap_table_wallet();
        EXPECT_EQ(w->chain.change_gap_limit(row.value), row.accepted);
        EXPECT_EQ(w->get_receiving_addresses().size(), row.length_after);
        EXPECT_EQ(w->chain.gap_limit(), row.gap_after);
        if (row.accepted) {
            EXPECT_EQ(w->storage().get("gap_limit"), row.value);
        }
        // A trimmed chain must also be written out, or the dropped addresses would return when the
        // wallet is opened again.
        if (row.length_after < 27) {
            EXPECT_EQ(w->storage().get("addresses")["receiving"].size(), row.length_after);
            auto w2 = TestDeterministicWallet::reopen(w->storage_ptr());
            EXPECT_EQ(w2->get_receiving_addresses().size(), row.length_after);
            EXPECT_EQ(w2->chain.gap_limit(), row.value);
        }
    }
}

// An address is beyond the limit when none of the 20 before it has history. Positions under 20
// have no full window and are never beyond, and an address outside the asked chain gives false.
TEST(AddressChain, BeyondLimitLooksAtThePrecedingWindow) {
    auto w = gap_table_wallet();
    const auto recv = w->get_receiving_addresses();
    EXPECT_FALSE(w->is_beyond_limit(recv[5], false));  // below the limit
    EXPECT_FALSE(w->is_beyond_limit(recv[26], false)); // window 6-25 holds a used address
    const Address a27 = w->chain.create_new_address(false);
    EXPECT_TRUE(w->is_beyond_limit(a27, false)); // window 7-26 has no history
    EXPECT_FALSE(w->is_beyond_limit(a27, true)); // not in the change chain
    EXPECT_FALSE(w->is_beyond_limit(zelvar::test::foreign_address(), false));
    // Once its predecessor is used the new address is inside the gap again.
    give_history(*w, recv[20], 0, 3);
    // Address 20 lies in the window 7-26, so using it is enough to bring address 27 back inside.
    EXPECT_FALSE(w->is_beyond_limit(a27, false));
}

// The batch call must agree with the single query address by address. With a gap of 20, address 30
// is kept inside by address 10 alone, at the far end of its window 10-29, while address 58 is
// beyond because 38-57 is unused. Errors of one position at either end of a window would show
// here.
TEST(AddressChain, BeyondLimitFlagsOfManyAddressesAreThoseOfEachAlone) {
    for (int gap : {20, 6}) {
        SCOPED_TRACE(gap);
        auto w = TestDeterministicWallet::create(0);
        // The limit is changed before any history exists, so lowering it to 6 cannot be refused
        // because of used addresses.
        ASSERT_TRUE(w->chain.change_gap_limit(gap));
        // The false second argument leaves storage alone for each of the 60 additions. The chain
        // ends up with at least 60 addresses, so position 37 below exists.
        for (int i = 0; i < 60; ++i)
            w->chain.create_new_address(false, false);
        const auto recv = w->get_receiving_addresses();
        // Used addresses at both ends of windows and a long unused run after the last.
        for (int i : {0, 3, 9, 10, 30, 37})
            give_history(*w, recv[size_t(i)], 100 + i, i);
        give_history(*w, w->get_change_addresses()[4], 200, 7);
        // Reversed order, a foreign address in the middle and a change address at the end show
        // that the batch neither depends on chain order nor shifts its flags after an address it
        // does not know.
        std::vector<Address> mixed(recv.rbegin(), recv.rend());
        mixed.insert(mixed.begin() + 7, zelvar::test::foreign_address());
        mixed.push_back(w->get_change_addresses().back());
        // Every list is asked for both chains, so most passes include addresses that do not belong
        // to the chain in question.
        for (const std::vector<Address>& addrs : {recv, mixed, w->get_change_addresses()})
            for (bool is_change : {false, true}) {
                const std::vector<bool> flags = w->beyond_limit_flags(addrs, is_change);
                ASSERT_EQ(flags.size(), addrs.size());
                int beyond = 0;
                for (size_t n = 0; n < addrs.size(); ++n) {
                    EXPECT_EQ(flags[n], w->is_beyond_limit(addrs[n], is_change))
                        << n << (is_change ? " as change" : "");
                    beyond += flags[n];
                }
                // If all flags were false the comparison above would prove little, so the
                // receiving list has to contain some that are beyond.
                if (addrs == recv && !is_change) {
                    EXPECT_GT(beyond, 0); // the table has rows of both kinds
                }
            }
    }
}

// By default a new address goes to storage at once. Passing false as the second argument skips the
// write, but the address is still registered in memory and recognised as the wallet's own.
TEST(AddressChain, CreateNewAddressSavesAndRegisters) {
    auto w = TestDeterministicWallet::create(0);
    const Address c = w->chain.create_new_address(true);
    EXPECT_EQ(w->get_change_addresses().back(), c);
    EXPECT_TRUE(w->is_change(c));
    EXPECT_EQ(w->storage().get("addresses")["change"].size(), 21u);
    // Positions count from 0, so the 21st change address has index 20.
    EXPECT_EQ(index_of(*w, c), (std::pair<bool, int>{true, 20}));
    const Address r = w->chain.create_new_address(false, false);
    EXPECT_EQ(w->storage().get("addresses")["receiving"].size(), 20u); // not saved
    EXPECT_TRUE(w->is_mine(r));
}

// ---------------------------------------------------------------------------------------------
// Address queries

TEST(AddressQueries, ReceivingAddressSkipsRequestsAndUsedAddresses) {
    // Address 0 is used and address 1 has a request, so 2 is the first fresh one. Frozen addresses
    // are allowed by default; passing false moves on to 3.
    auto w = TestDeterministicWallet::create(0);
    const auto recv = w->get_receiving_addresses();
    give_history(*w, recv[0], 0);
    w->set_receive_request(recv[1], json{{"status", 0}});
    EXPECT_EQ(w->get_receiving_address(), recv[2]);
    EXPECT_TRUE(w->set_frozen_state({recv[2]}, true));
    EXPECT_EQ(w->get_receiving_address(), recv[2]);
    EXPECT_EQ(w->get_receiving_address(false), recv[3]);
    // 20 less the used one and the one with a request is 18; freezing does not take an address out
    // of this list.
    EXPECT_EQ(w->get_unused_addresses().size(), 18u);
    EXPECT_EQ(w->get_unused_address(true), w->get_change_addresses()[0]);
}

// With all 20 used, the query still returns an address and falls back to the start of the chain.
// The frozen rule holds there too, so passing false skips address 0.
TEST(AddressQueries, ReceivingAddressFallsBackWhenNoneIsFresh) {
    auto w = TestDeterministicWallet::create(0);
    const auto recv = w->get_receiving_addresses();
    for (size_t i = 0; i < recv.size(); ++i)
        give_history(*w, recv[i], 0, static_cast<int>(i));
    EXPECT_TRUE(w->set_frozen_state({recv[0]}, true));
    EXPECT_EQ(w->get_receiving_address(), recv[0]);
    EXPECT_EQ(w->get_receiving_address(false), recv[1]);
}

TEST(AddressQueries, IndexOfForeignAddressIsAnError) {
    auto w = TestDeterministicWallet::create(0);
    const Address foreign = zelvar::test::foreign_address();
    try {
        w->get_address_index(foreign);
        FAIL() << "no error";
    } catch (const zelvar::Error& e) {
        // The text is compared whole, so it must name the address in its user-facing form.
        EXPECT_EQ(std::string(e.what()), "Address " + foreign.to_ui_string() + " not found");
    }
    EXPECT_EQ(index_of(*w, w->get_receiving_addresses()[4]), (std::pair<bool, int>{false, 4}));
}

// Reading and writing treat odd values differently. A negative number already in storage reads as
// the default of 1000, while the setter turns negative numbers and no value into a stored 0.
TEST(AddressQueries, LimitChangeAddrSubs) {
    auto w = TestDeterministicWallet::create(0);
    EXPECT_EQ(w->limit_change_addr_subs(), 1000);
    w->storage().put("limit_change_addr_subs", -5);
    EXPECT_EQ(w->limit_change_addr_subs(), 1000);
    struct Row {
        std::optional<int> written;
        int read;
    } rows[] = {{0, 0}, {-3, 0}, {std::nullopt, 0}, {250, 250}};
    for (const Row& row : rows) {
        w->set_limit_change_addr_subs(row.written);
        EXPECT_EQ(w->limit_change_addr_subs(), row.read);
        EXPECT_EQ(w->storage().get("limit_change_addr_subs"), row.read);
    }
}

// Counts the calls that forget the retired change addresses.
class CountingSynchronizer : public zelvar::WalletSynchronizer {
  public:
    void add(const Address&, bool) override {}
    bool is_retired_change_scripthash(const std::string&) const override { return false; }
    void save() override {}
    void release() override {}
    bool is_up_to_date() const override { return true; }
    // Only this call is counted; the other overrides are inert answers that keep the wallet
    // content.
    void clear_retired_change_addrs() override { ++clears; }
    std::set<std::string> change_scripthashes_that_are_retired() const override { return {}; }
    int clears = 0;
};

// The limit starts at its default of 1000, so writing 1000 changes nothing. Writing 0 clears once,
// -4 is stored as 0 and so does not clear, 250 clears again, and its repeat does not. No value
// means 0, which makes the third clear.
TEST(AddressQueries, AChangedLimitForgetsTheRetiredChangeAddresses) {
    auto w = TestDeterministicWallet::create(0);
    auto sync = std::make_shared<CountingSynchronizer>();
    w->set_synchronizer(sync);
    // Only a limit that reads differently afterwards counts.
    const std::pair<std::optional<int>, int> steps[] = {{1000, 0}, {0, 1},   {-4, 1},
                                                        {250, 2},  {250, 2}, {std::nullopt, 3}};
    for (const auto& [written, clears] : steps) {
        w->set_limit_change_addr_subs(written);
        // The -99 only labels the step without a value in a failure message.
        EXPECT_EQ(sync->clears, clears) << written.value_or(-99);
    }
    // Changing the limit must also work with no synchronizer attached.
    w->set_synchronizer(nullptr);
    w->set_limit_change_addr_subs(5);
}

// Both settings are looked up in storage when asked for, so a put takes effect on the open wallet.
TEST(AddressQueries, ChangeSettingsApplyWithoutReopening) {
    auto w = TestDeterministicWallet::create(0);
    EXPECT_TRUE(w->use_change());
    EXPECT_FALSE(w->multiple_change());
    w->storage().put("use_change", false);
    w->storage().put("multiple_change", true);
    EXPECT_FALSE(w->use_change());
    EXPECT_TRUE(w->multiple_change());
    // A value that is not a boolean leaves the one loaded with the wallet.
    w->storage().put("use_change", "no");
    w->storage().put("multiple_change", nullptr);
    // The values seen here are those from loading, true and false, not the ones put just before.
    EXPECT_TRUE(w->use_change());
    EXPECT_FALSE(w->multiple_change());
}

// No synchronizer is set, so there is nothing that could report the address as retired.
TEST(AddressQueries, RetiredChangeAddressIsFalseOffline) {
    auto w = TestDeterministicWallet::create(0);
    EXPECT_FALSE(w->is_retired_change_addr(w->get_change_addresses()[0]));
}

// An address counts as used when it has history and holds nothing any more. Address 1 received 50
// and still has them, so it is neither used nor empty. Address 2 has history but no known
// transaction, hence a zero balance, and is both. Address 0 is empty without ever being used.
TEST(AddressQueries, UsedAndEmpty) {
    auto w = TestDeterministicWallet::create(100);
    const auto recv = w->get_receiving_addresses();
    TxBuilder b;
    b.add_p2pkh_input(std::string(64, 'c'), 0, zelvar::test::test_pubkey(2))
        .add_output(recv[1], 50);
    // The history names the transaction first and the transaction follows under the same id and
    // height, which lets the wallet credit the output.
    w->receive_history_callback(recv[1], {{b.txid(), 50}}, {});
    w->receive_tx_callback(b.txid(), b.build(), 50);
    give_history(*w, recv[2], 50);
    struct Row {
        size_t index;
        bool used, empty;
    } rows[] = {{0, false, true}, {1, false, false}, {2, true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        EXPECT_EQ(w->is_used(recv[row.index]), row.used);
        EXPECT_EQ(w->is_empty(recv[row.index]), row.empty);
    }
}

} // namespace
