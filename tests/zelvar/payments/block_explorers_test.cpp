/*
 * Checks how block explorer links are built for the chain in use. The active chain picks a table
 * of explorers, the config names one row of it or falls back to the table's default, and the row's
 * base address and path word are joined with the value into a link. The active chain is global
 * state, so the test that switches it goes through ActiveChain.
 */
#include "zelvar/payments/block_explorers.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/networks.h"

namespace zelvar {
namespace {

const std::string A = "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6";
const std::string TX = "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b";

// Makes a chain active for the test and puts the main network back afterwards.
struct ActiveChain {
    explicit ActiveChain(void (*select)()) { select(); }
    ~ActiveChain() { set_mainnet(); }
};

TEST(BlockExplorers, TablesPerChain) {
    struct Row {
        void (*select)();
        const ChainParams* chain;
        size_t rows;
        const char* foreign; // a name of another chain's table only
    };
    for (const Row& r : {Row{set_mainnet, &MainNet, 8, "BitcoinUnlimited.info"},
                         Row{set_testnet, &TestNet, 5, "Blockchair.com"},
                         Row{set_testnet4, &TestNet4, 1, "Blockchair.com"},
                         Row{set_scalenet, &ScaleNet, 1, "Blockchair.com"}}) {
        // Has to come before BE_table(), which depends on the active chain. It is destroyed at the
        // end of each pass, also when an ASSERT leaves the test early, so later tests find the
        // main network active.
        ActiveChain active(r.select);
        const BlockExplorerTable& table = BE_table();
        // Compares addresses: both calls have to return the same table object, not an equal copy.
        EXPECT_EQ(&table, &BE_table(r.chain));
        EXPECT_EQ(table.rows.size(), r.rows) << r.chain->CASHADDR_PREFIX;
        const auto names = BE_sorted_list();
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
        EXPECT_EQ(names.size(), r.rows);
        // The default has to name a row of its own table, since the fallback below looks it up
        // there.
        EXPECT_NE(std::find(names.begin(), names.end(), table.default_name), names.end());

        // A name only another chain knows falls back to this chain's default explorer.
        test::TempDir dir;
        auto config = test::temp_config(dir);
        config->set_key("block_explorer", r.foreign, false);
        const auto link = BE_URL(*config, "tx", TX);
        ASSERT_TRUE(link);
        const auto& base =
            std::find_if(table.rows.begin(), table.rows.end(), [&](const BlockExplorer& e) {
                return e.name == table.default_name;
            })->base_url;
        // The slash keeps a longer address that merely begins with the base from matching.
        EXPECT_EQ(link->rfind(base + "/", 0), 0u) << *link;
        EXPECT_EQ(link->substr(link->size() - TX.size()), TX);
        for (const auto& row : table.rows)
            EXPECT_EQ(row.address_format, Address::FMT_CASHADDR) << row.name;
    }
}

TEST(BlockExplorers, Links) {
    test::TempDir dir;
    auto config = test::temp_config(dir);
    const Address a = Address::from_string(A, MainNet);
    EXPECT_EQ(BE_from_config(*config), "Blockchair.com");
    EXPECT_EQ(BE_URL(*config, "tx", TX), "https://blockchair.com/bitcoin-cash/transaction/" + TX);
    EXPECT_EQ(BE_URL(*config, "addr", a), "https://blockchair.com/bitcoin-cash/address/" + A);
    EXPECT_EQ(BE_URL(*config, "block", "100"), "https://blockchair.com/bitcoin-cash/block/100");
    config->set_key("block_explorer", "BlockExplorer.one", false);
    EXPECT_EQ(BE_URL(*config, "block", "00ab"),
              "https://blockexplorer.one/bitcoin-cash/mainnet/blockHash/00ab");
    // An address given as text, and a kind nobody has, give no link.
    EXPECT_EQ(BE_URL(*config, "addr", A), std::nullopt);
    EXPECT_EQ(BE_URL(*config, "wallet", TX), std::nullopt);

    // An empty word is left out; an absent one means no page of that kind.
    const BlockExplorer row{"X", "https://x.test/bch", Address::FMT_LEGACY, "", std::nullopt, "b"};
    // The empty tx word takes its slash along, so the value follows the base directly; below, an
    // empty block value likewise leaves no trailing slash.
    EXPECT_EQ(BE_link(row, "tx", TX), "https://x.test/bch/" + TX);
    EXPECT_EQ(BE_link(row, "addr", a), std::nullopt);
    EXPECT_EQ(BE_link(row, "block", ""), "https://x.test/bch/b");
    const BlockExplorer legacy{"L", "https://l.test", Address::FMT_LEGACY, "t", "a", "b"};
    // The address is written in the row's own format, here legacy, whatever form it was parsed
    // from.
    EXPECT_EQ(BE_link(legacy, "addr", a), "https://l.test/a/" + a.to_string(Address::FMT_LEGACY));
}

} // namespace
} // namespace zelvar
