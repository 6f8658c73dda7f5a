#pragma once
// Block-explorer links for transactions, addresses and blocks on the active chain: one table
// of public explorers per chain, the user's choice in the "block_explorer" setting, and each
// chain's default when that choice belongs to another chain.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelvar/chain/address.h"

namespace zelvar {

class SimpleConfig;
struct ChainParams;

// One explorer. A path word that is absent means the explorer has no page of that kind; an
// empty one means the item follows the base URL directly.
struct BlockExplorer {
    std::string name; // shown in the preferences, and the value stored in "block_explorer"
    std::string base_url;
    int address_format = Address::FMT_CASHADDR; // without the prefix
    std::optional<std::string> tx;
    std::optional<std::string> addr;
    std::optional<std::string> block;
};

struct BlockExplorerTable {
    std::vector<BlockExplorer> rows;
    std::string default_name;
};

// The table of a chain: TestNet, TestNet4 and ScaleNet have their own, every other set uses
// the main network's. Null: the active set.
const BlockExplorerTable& BE_table(const ChainParams* net = nullptr);

// The link of one explorer: base URL, path word and item joined with "/", each empty part left
// out. "tx" and "block" take a text, "addr" an Address; any other pairing gives none.
std::optional<std::string> BE_link(const BlockExplorer& row, std::string_view kind,
                                   const std::variant<std::string, Address>& item);

// The configured explorer's link on the active chain, or the chain's default explorer's when
// the configured name is not in its table.
std::optional<std::string> BE_URL(const SimpleConfig& config, std::string_view kind,
                                  const std::variant<std::string, Address>& item);
// The configured explorer name, or the active chain's default.
std::string BE_from_config(const SimpleConfig& config);
// The active chain's explorer names, sorted.
std::vector<std::string> BE_sorted_list();

} // namespace zelvar
