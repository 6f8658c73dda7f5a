/*
 * Picks a block explorer for the active chain and turns a transaction, address or block into its
 * web link. BE_URL drives the process: it takes the chain's table from BE_table, looks up the name
 * that BE_from_config reads from the settings, falls back to the table's default, and hands the
 * row to BE_link. The tables are constants that are never changed, so references and row pointers
 * into them stay usable after the lookup.
 */
#include "zelvar/payments/block_explorers.h"

#include <algorithm>

#include "zelvar/base/simple_config.h"
#include "zelvar/chain/networks.h"

namespace zelvar {

namespace {

constexpr int CASHADDR = Address::FMT_CASHADDR;

// Base URLs carry no trailing slash because BE_link puts one between the parts. The default name
// must equal the name of a row in the same table, or BE_URL has nothing to fall back on.
const BlockExplorerTable MAINNET_EXPLORERS = {
    {
        {"Blockchair.com", "https://blockchair.com/bitcoin-cash", CASHADDR, "transaction",
         "address", "block"},
        {"BlockExplorer.one", "https://blockexplorer.one/bitcoin-cash/mainnet", CASHADDR, "tx",
         "address", "blockHash"},
        {"3xpl.com", "https://3xpl.com/bitcoin-cash", CASHADDR, "transaction", "address", "block"},
        {"BitInfoCharts.com", "https://bitinfocharts.com/bitcoin%20cash", CASHADDR, "tx", "address",
         "block"},
        {"Imaginary.cash", "https://explorer.imaginary.cash", CASHADDR, "tx", "address", "block"},
        {"Loping.net", "https://bch.loping.net", CASHADDR, "tx", "address", "block-height"},
        {"SalemKode.com", "https://explorer.salemkode.com", CASHADDR, "tx", "address", "block"},
        {"Tokenview.io", "https://bch.tokenview.io/en", CASHADDR, "tx", "address", "block"},
    },
    "Blockchair.com"};

const BlockExplorerTable TESTNET_EXPLORERS = {
    {
        {"Loping.net", "https://tbch.loping.net", CASHADDR, "tx", "address", "block-height"},
        {"Imaginary.cash", "https://testnet.imaginary.cash", CASHADDR, "tx", "address", "block"},
        {"BlockExplorer.one", "https://blockexplorer.one/bitcoin-cash/testnet", CASHADDR, "tx",
         "address", "blockHash"},
        {"BitcoinUnlimited.info", "https://texplorer.bitcoinunlimited.info", CASHADDR, "tx",
         "address", "block"},
        {"SalemKode.com", "https://texplorer.salemkode.com", CASHADDR, "tx", "address", "block"},
    },
    "Loping.net"};

const BlockExplorerTable TESTNET4_EXPLORERS = {
    {{"Loping.net", "https://tbch4.loping.net", CASHADDR, "tx", "address", "block-height"}},
    "Loping.net"};

const BlockExplorerTable SCALENET_EXPLORERS = {
    {{"Loping.net", "https://sbch.loping.net", CASHADDR, "tx", "address", "block-height"}},
    "Loping.net"};

// Takes the first exact, case-sensitive match. The pointer refers into the table, so the table
// must outlive it.
const BlockExplorer* find_row(const BlockExplorerTable& table, std::string_view name) {
    for (const auto& row : table.rows)
        if (row.name == name)
            return &row;
    return nullptr;
}

} // namespace

const BlockExplorerTable& BE_table(const ChainParams* chain) {
    // The chain is recognised by the address of its parameter object, not by its contents, so a
    // copy of TestNet would get the main network's table.
    const ChainParams* c = chain ? chain : &net();
    if (c == &TestNet)
        return TESTNET_EXPLORERS;
    if (c == &TestNet4)
        return TESTNET4_EXPLORERS;
    if (c == &ScaleNet)
        return SCALENET_EXPLORERS;
    return MAINNET_EXPLORERS;
}

std::optional<std::string> BE_link(const BlockExplorer& row, std::string_view kind,
                                   const std::variant<std::string, Address>& item) {
    // Two kinds of absence meet here: a null pointer means an unknown kind, an empty optional
    // means that this explorer has no such page. The test below handles both.
    const std::optional<std::string>* word = kind == "tx"      ? &row.tx
                                             : kind == "addr"  ? &row.addr
                                             : kind == "block" ? &row.block
                                                               : nullptr;
    if (!word || !*word)
        return std::nullopt;
    std::string text;
    if (kind == "addr") {
        const auto* address = std::get_if<Address>(&item);
        if (!address)
            return std::nullopt;
        text = address->to_string(row.address_format);
    } else {
        const auto* s = std::get_if<std::string>(&item);
        if (!s)
            return std::nullopt;
        text = *s;
    }
    std::string link;
    for (const std::string* part :
         std::initializer_list<const std::string*>{&row.base_url, &**word, &text}) {
        if (part->empty())
            continue;
        if (!link.empty())
            link += "/";
        link += *part;
    }
    return link;
}

std::string BE_from_config(const SimpleConfig& config) {
    // A setting that is missing or not a string selects the default. A string is returned
    // unchecked, even if the active chain has no such explorer.
    const json name = config.get("block_explorer");
    return name.is_string() ? name.get<std::string>() : BE_table().default_name;
}

std::optional<std::string> BE_URL(const SimpleConfig& config, std::string_view kind,
                                  const std::variant<std::string, Address>& item) {
    const BlockExplorerTable& table = BE_table();
    const BlockExplorer* row = find_row(table, BE_from_config(config));
    // For example, "Blockchair.com" stored while on the main network is not in the TestNet table,
    // so "Loping.net" is used there.
    if (!row)
        row = find_row(table, table.default_name);
    if (!row)
        return std::nullopt;
    return BE_link(*row, kind, item);
}

std::vector<std::string> BE_sorted_list() {
    std::vector<std::string> names;
    for (const auto& row : BE_table().rows)
        names.push_back(row.name);
    // Sorts by character code, so digits come before letters and "3xpl.com" leads the main
    // network's list.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace zelvar
