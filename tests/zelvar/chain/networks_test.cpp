/*
 * Checks the four built-in chain parameter sets, the switch that makes one of them active, and the
 * server lists that belong to them. One table row per chain feeds two parameterised tests: the
 * first reads the constants through the row's pointer, the second selects the chain and reads them
 * again by name as JSON. The active set and the listener list are process-wide state, so both
 * fixtures go back to the main network after a test, and a test that adds a listener removes it
 * before its captured locals go away. The remaining tests cover an installed custom set, the
 * refusal to set constants, and how host maps are parsed, copied and shipped.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "zelvar/base/util.h"
#include "zelvar/chain/networks.h"

namespace {

using zelvar::ChainParams;
using zelvar::json;

// Every test leaves the process on the main network, as the other suites expect.
class Networks : public ::testing::Test {
  protected:
    void TearDown() override { zelvar::set_mainnet(); }
};

// ---------------------------------------------------------------------------------------------
// Block 0: the parameter sets must name the hash of the published genesis headers.

std::string block_hash_hex(const std::string& header_hex) {
    // The header stays in wire order for hashing. The double SHA-256 digest is then reversed,
    // because block hashes are displayed with their bytes in the opposite order, which puts the
    // leading zeros first.
    zelvar::bytes header = zelvar::bfh(header_hex);
    uint8_t once[SHA256_DIGEST_LENGTH];
    uint8_t twice[SHA256_DIGEST_LENGTH];
    SHA256(header.data(), header.size(), once);
    SHA256(once, sizeof once, twice);
    std::reverse(std::begin(twice), std::end(twice));
    return zelvar::bh2u(twice);
}

TEST_F(Networks, GenesisIsHashOfPublishedHeader) {
    // Version 1, no previous block, the genesis Merkle root; then time, bits and nonce.
    const std::string common = "01000000"
                               "0000000000000000000000000000000000000000000000000000000000000000"
                               "3ba3edfd7a7b12b27ac72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a";
    const std::string main_header = common + "29ab5f49ffff001d1dac2b7c";
    const std::string test_header = common + "dae5494dffff001d1aa4ae18";
    // An 80-byte header is 160 hex digits: 8 for the version, 64 for the previous hash, 64 for the
    // Merkle root and 24 for time, bits and nonce. The length is asserted first, so a literal of
    // the wrong length is reported as such and not as a hash mismatch.
    ASSERT_EQ(main_header.size(), 160u);
    EXPECT_EQ(block_hash_hex(main_header), zelvar::MainNet.GENESIS);
    // The two headers share everything but time and nonce; the bits, ffff001d in wire order, are
    // 0x1d00ffff in both, the same value as max_bits in the table below.
    EXPECT_EQ(block_hash_hex(test_header), zelvar::TestNet.GENESIS);
}

// ---------------------------------------------------------------------------------------------
// One row per chain: every field, read directly and through NetworkConstants once active.

struct ChainRow {
    // Also becomes the suffix of the generated test names, so it must be unique among the rows and
    // made of letters and digits only.
    const char* name;
    // Points at the global set itself and not at a copy, since the selection test compares this
    // address with that of the active set.
    const ChainParams* params;
    // The function that makes this row's set active. It must belong to the same chain as params,
    // or the address check after the selection fails.
    void (*select)();
    bool testnet;
    int wif, p2pkh, p2sh;
    const char* cashaddr;
    const char* genesis;
    const char* port_t;
    const char* port_s;
    const char* servers_file;
    const char* title;
    std::map<std::string, int> units;
    int fork_height;
    const char* fork_hash;
    int cw144;
    uint32_t max_bits;
    int verification_height;
    const char* verification_root;
    bool asert_testnet;
    // Empty for a chain without a fixed anchor, as in the ScaleNet row; NetworkConstants then
    // shows it as a JSON null.
    std::optional<zelvar::AsertAnchor> anchor;
    // Expected under the key "standard", which must be the only entry of each header map.
    uint32_t xprv, xpub;
};

// GoogleTest finds this overload by the argument's type and uses it to print the parameter.
// Without it, a failure would show the row as a dump of raw bytes.
void PrintTo(const ChainRow& row, std::ostream* os) { *os << row.name; }

// The table is built on the first call, so it is ready when the suite asks for its parameters,
// whatever the order in which static objects are initialised. A new chain needs a row here and an
// entry in the list of ShippedServerFilesAreValidHostmaps.
const std::vector<ChainRow>& chain_rows() {
    static const std::vector<ChainRow> rows = {
        {
            .name = "MainNet",
            .params = &zelvar::MainNet,
            .select = zelvar::set_mainnet,
            .testnet = false,
            .wif = 128,
            .p2pkh = 0,
            .p2sh = 5,
            .cashaddr = "bitcoincash",
            .genesis = "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f",
            .port_t = "50001",
            .port_s = "50002",
            .servers_file = "servers.json",
            .title = "Zelvar",
            .units = {{"BCH", 8}, {"mBCH", 5}, {"bits", 2}},
            .fork_height = 478559,
            .fork_hash = "000000000000000000651ef99cb9fcbe0dadde1d424bd9f15ff20136191a5eec",
            .cw144 = 504031,
            .max_bits = 0x1d00ffff,
            .verification_height = 717171,
            .verification_root = "60b3f9f9e439fd5f6c95ae380b91a480359657afd9206a9274f66fd42845273b",
            .asert_testnet = false,
            .anchor = zelvar::AsertAnchor{661647, 402971390, 1605447844},
            .xprv = 76066276,
            .xpub = 76067358,
        },
        {
            .name = "TestNet",
            .params = &zelvar::TestNet,
            .select = zelvar::set_testnet,
            .testnet = true,
            .wif = 239,
            .p2pkh = 111,
            .p2sh = 196,
            .cashaddr = "bchtest",
            .genesis = "000000000933ea01ad0ee984209779baaec3ced90fa3f408719526f8d77f4943",
            .port_t = "51001",
            .port_s = "51002",
            .servers_file = "servers_testnet.json",
            .title = "Zelvar Testnet",
            .units = {{"tBCH", 8}, {"mtBCH", 5}, {"tbits", 2}},
            .fork_height = 1155876,
            .fork_hash = "00000000000e38fef93ed9582a7df43815d5c2ba9fd37ef70c9a0ea4a285b8f5",
            .cw144 = 1155875,
            .max_bits = 0x1d00ffff,
            .verification_height = 1476226,
            .verification_root = "7551842b70e20582390f5693ffce71df5509f5a3f6e32ac0f91123231dbcf97a",
            .asert_testnet = true,
            .anchor = zelvar::AsertAnchor{1421481, 486604799, 1605445400},
            .xprv = 70615956,
            .xpub = 70617039,
        },
        {
            .name = "TestNet4",
            .params = &zelvar::TestNet4,
            .select = zelvar::set_testnet4,
            .testnet = true,
            .wif = 239,
            .p2pkh = 111,
            .p2sh = 196,
            .cashaddr = "bchtest",
            .genesis = "000000001dd410c49a788668ce26751718cc797474d3152a5fc073dd44fd9f7b",
            .port_t = "62001",
            .port_s = "62002",
            .servers_file = "servers_testnet4.json",
            .title = "Zelvar Testnet4",
            .units = {{"tBCH", 8}, {"mtBCH", 5}, {"tbits", 2}},
            .fork_height = 6,
            .fork_hash = "00000000d71b9b1f7e13b0c9b218a12df6526c1bcd1b667764b8693ae9a413cb",
            .cw144 = 3000,
            .max_bits = 0x1d00ffff,
            .verification_height = 68611,
            .verification_root = "e4cd956daecf2a1d2894954bb479f09e6d2d488e470ed59e1af6a329170597d6",
            .asert_testnet = true,
            .anchor = zelvar::AsertAnchor{16844, 486604799, 1605451779},
            .xprv = 70615956,
            .xpub = 70617039,
        },
        {
            .name = "ScaleNet",
            .params = &zelvar::ScaleNet,
            .select = zelvar::set_scalenet,
            .testnet = true,
            .wif = 239,
            .p2pkh = 111,
            .p2sh = 196,
            .cashaddr = "bchtest",
            .genesis = "00000000e6453dc2dfe1ffa19023f86002eb11dbb8e87d0291a4599f0430be52",
            .port_t = "63001",
            .port_s = "63002",
            .servers_file = "servers_scalenet.json",
            .title = "Zelvar Scalenet",
            .units = {{"sBCH", 8}, {"msBCH", 5}, {"sbits", 2}},
            .fork_height = 6,
            .fork_hash = "000000000e16730d293050fc5fe5b0978b858f5d9d91192a5ca2793902493597",
            .cw144 = 3000,
            .max_bits = 0x1d00ffff,
            .verification_height = 2016,
            .verification_root = "41eb32849a353fcb408c8b25e84578c714dbdc5ee774d0fbe25e85755250df6a",
            .asert_testnet = false,
            .anchor = std::nullopt,
            .xprv = 70615956,
            .xpub = 70617039,
        },
    };
    return rows;
}

// A fixture of its own because value-parameterised tests need TestWithParam as their base. It
// repeats the reset, since the selection test leaves the row's chain active.
class ChainSets : public ::testing::TestWithParam<ChainRow> {
  protected:
    void TearDown() override { zelvar::set_mainnet(); }
};

// Reads the constants through the row's pointer and selects nothing, so the result does not depend
// on which chain is active.
TEST_P(ChainSets, FieldsMatchTable) {
    const ChainRow& row = GetParam();
    const ChainParams& p = *row.params;
    EXPECT_EQ(p.TESTNET, row.testnet);
    EXPECT_EQ(p.WIF_PREFIX, row.wif);
    EXPECT_EQ(p.ADDRTYPE_P2PKH, row.p2pkh);
    EXPECT_EQ(p.ADDRTYPE_P2SH, row.p2sh);
    EXPECT_EQ(p.CASHADDR_PREFIX, row.cashaddr);
    EXPECT_EQ(p.GENESIS, row.genesis);
    // Whole maps are compared, so an extra protocol in a parameter set fails here just as a
    // missing one does.
    EXPECT_EQ(p.DEFAULT_PORTS,
              (std::map<std::string, std::string>{{"t", row.port_t}, {"s", row.port_s}}));
    EXPECT_EQ(p.DEFAULT_SERVERS.file_name(), row.servers_file);
    EXPECT_EQ(p.TITLE, row.title);
    EXPECT_EQ(p.BASE_UNITS, row.units);
    EXPECT_EQ(p.BITCOIN_CASH_FORK_BLOCK_HEIGHT, row.fork_height);
    EXPECT_EQ(p.BITCOIN_CASH_FORK_BLOCK_HASH, row.fork_hash);
    EXPECT_EQ(p.CW144_HEIGHT, row.cw144);
    // In this compact form the top byte, 0x1d or 29, is the length of the expanded number in
    // bytes, and the lower three bytes are its leading ones. That leaves 29 - 3 = 26 bytes below
    // them, a shift of 8 * 26 = 208 bits.
    EXPECT_EQ(p.MAX_BITS, row.max_bits);
    // 0x1d00ffff expands to 0xffff followed by 26 zero bytes.
    EXPECT_EQ(p.MAX_TARGET(), boost::multiprecision::cpp_int(0xffff) << 208);
    EXPECT_EQ(p.VERIFICATION_BLOCK_HEIGHT, row.verification_height);
    EXPECT_EQ(p.VERIFICATION_BLOCK_MERKLE_ROOT, row.verification_root);
    EXPECT_EQ(p.asert_daa.is_testnet, row.asert_testnet);
    // Compares two optionals: they match when both are empty or when both hold equal anchors, so
    // ScaleNet fails if it ever gains one.
    EXPECT_EQ(p.asert_daa.anchor, row.anchor);
    EXPECT_EQ(p.XPRV_HEADERS, (std::map<std::string, uint32_t>{{"standard", row.xprv}}));
    EXPECT_EQ(p.XPUB_HEADERS, (std::map<std::string, uint32_t>{{"standard", row.xpub}}));
    // The three legacy values are literals and not columns because they are the same on the four
    // chains. They also fit together: 2016 blocks of 600 seconds make 1209600.
    EXPECT_EQ(p.LEGACY_POW_TARGET_TIMESPAN, 1209600);
    EXPECT_EQ(p.LEGACY_POW_TARGET_INTERVAL, 600);
    EXPECT_EQ(p.LEGACY_POW_RETARGET_BLOCKS, 2016);
}

TEST_P(ChainSets, SelectionMakesSetActiveForNetAndNetworkConstants) {
    const ChainRow& row = GetParam();
    row.select();
    // Compares addresses: selecting a built-in set must expose the global object itself. An equal
    // copy would not do.
    EXPECT_EQ(&zelvar::net(), row.params);

    using NC = zelvar::NetworkConstants;
    EXPECT_EQ(NC::get("TESTNET"), row.testnet);
    EXPECT_EQ(NC::get("WIF_PREFIX"), row.wif);
    EXPECT_EQ(NC::get("ADDRTYPE_P2PKH"), row.p2pkh);
    EXPECT_EQ(NC::get("ADDRTYPE_P2SH"), row.p2sh);
    EXPECT_EQ(NC::get("CASHADDR_PREFIX"), row.cashaddr);
    EXPECT_EQ(NC::get("GENESIS"), row.genesis);
    // JSON objects compare by content, so the order in which the ports are written does not
    // matter.
    EXPECT_EQ(NC::get("DEFAULT_PORTS"), json({{"s", row.port_s}, {"t", row.port_t}}));
    EXPECT_EQ(NC::get("DEFAULT_SERVERS"), json(row.params->DEFAULT_SERVERS.get()));
    EXPECT_EQ(NC::get("TITLE"), row.title);
    EXPECT_EQ(NC::get("BASE_UNITS"), json(row.units));
    EXPECT_EQ(NC::get("BITCOIN_CASH_FORK_BLOCK_HEIGHT"), row.fork_height);
    EXPECT_EQ(NC::get("BITCOIN_CASH_FORK_BLOCK_HASH"), row.fork_hash);
    EXPECT_EQ(NC::get("CW144_HEIGHT"), row.cw144);
    EXPECT_EQ(NC::get("MAX_BITS"), row.max_bits);
    EXPECT_EQ(NC::get("VERIFICATION_BLOCK_HEIGHT"), row.verification_height);
    EXPECT_EQ(NC::get("VERIFICATION_BLOCK_MERKLE_ROOT"), row.verification_root);
    // Starts as null and becomes an object only for a chain with an anchor, so a ScaleNet lookup
    // must still contain the "anchor" key, holding null.
    json anchor = nullptr;
    if (row.anchor)
        anchor = {{"height", row.anchor->height},
                  {"bits", row.anchor->bits},
                  {"prev_time", row.anchor->prev_time}};
    // The difficulty settings come back as one nested object, while the direct test reads
    // is_testnet and anchor as separate members.
    EXPECT_EQ(NC::get("asert_daa"), json({{"is_testnet", row.asert_testnet}, {"anchor", anchor}}));
    EXPECT_EQ(NC::get("XPRV_HEADERS"), json({{"standard", row.xprv}}));
    EXPECT_EQ(NC::get("XPUB_HEADERS"), json({{"standard", row.xpub}}));
    EXPECT_EQ(NC::get("LEGACY_POW_TARGET_TIMESPAN"), 1209600);
    EXPECT_EQ(NC::get("LEGACY_POW_TARGET_INTERVAL"), 600);
    EXPECT_EQ(NC::get("LEGACY_POW_RETARGET_BLOCKS"), 2016);
}

// The lambda turns the row name into the test suffix, as in
// AllChains/ChainSets.FieldsMatchTable/TestNet4. Without it the tests would be numbered, and a
// filter would hit another chain once rows are reordered.
INSTANTIATE_TEST_SUITE_P(AllChains, ChainSets, ::testing::ValuesIn(chain_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Selection and its listeners

TEST_F(Networks, MainNetIsActiveBeforeAnySelection) {
    // The fixture restores the main network after every test, so this also checks that reset.
    EXPECT_EQ(&zelvar::net(), &zelvar::MainNet);
}

// Both listeners hear the ScaleNet selection, only the second hears TestNet4, and nobody is left
// for the main network, which gives three entries in all.
TEST_F(Networks, ListenersSeeEachNewSetInOrderUntilRemoved) {
    std::vector<std::string> seen;
    // The lambda holds a reference to the local vector, so it must be removed before the test
    // returns. Otherwise the fixture's own set_mainnet would call it after the vector is gone.
    auto first =
        zelvar::add_chain_listener([&](const ChainParams& p) { seen.push_back("1:" + p.TITLE); });
    auto second = zelvar::add_chain_listener([&](const ChainParams& p) {
        // The new set is already active when listeners run.
        EXPECT_EQ(&zelvar::net(), &p);
        seen.push_back("2:" + p.TITLE);
    });
    zelvar::set_scalenet();
    zelvar::remove_chain_listener(first);
    zelvar::set_testnet4();
    // Removed before the next selection, so that "2:Zelvar" must be absent from the result.
    zelvar::remove_chain_listener(second);
    zelvar::set_mainnet();
    EXPECT_EQ(seen, (std::vector<std::string>{"1:Zelvar Scalenet", "2:Zelvar Scalenet",
                                              "2:Zelvar Testnet4"}));
}

TEST_F(Networks, ScaleNetHasOwnUnitsButTestnetPrefixes) {
    std::map<std::string, int> units_seen;
    auto id = zelvar::add_chain_listener([&](const ChainParams& p) { units_seen = p.BASE_UNITS; });
    zelvar::set_scalenet();
    // units_seen keeps its value after the removal, and the listener must not outlive that local.
    zelvar::remove_chain_listener(id);
    EXPECT_EQ(units_seen, (std::map<std::string, int>{{"sBCH", 8}, {"msBCH", 5}, {"sbits", 2}}));
    // The prefix, address type and key type are compared with TestNet's own fields and not with
    // literals, so this states that the two chains agree, whatever the values are.
    EXPECT_EQ(zelvar::net().CASHADDR_PREFIX, zelvar::TestNet.CASHADDR_PREFIX);
    EXPECT_EQ(zelvar::net().ADDRTYPE_P2PKH, zelvar::TestNet.ADDRTYPE_P2PKH);
    EXPECT_EQ(zelvar::net().WIF_PREFIX, zelvar::TestNet.WIF_PREFIX);
}

TEST_F(Networks, InstalledSetIsACopyActiveUntilAnySelection) {
    // A real copy, so the edits below leave the global TestNet as the other tests expect it.
    ChainParams custom = zelvar::TestNet;
    custom.TITLE = "Installed";
    custom.MAX_BITS = 0x207fffff;
    // Built from a map in memory, which lets the lookup below check the installed list without a
    // server file.
    custom.DEFAULT_SERVERS =
        zelvar::DefaultServerList(zelvar::Hostmap{{"127.0.0.2", {{"t", "1"}}}});
    std::vector<std::string> seen;
    auto id = zelvar::add_chain_listener([&](const ChainParams& p) { seen.push_back(p.TITLE); });
    zelvar::install_chain_params(custom);
    // Changes the caller's object after the installation. The active set must still say
    // "Installed", which proves that install_chain_params kept its own copy.
    custom.TITLE = "changed after install";
    EXPECT_TRUE(zelvar::chain_params_installed());
    EXPECT_EQ(zelvar::net().TITLE, "Installed");
    // 0x20 is a length of 32 bytes, of which 0x7fffff fills three, so the shift is 8 * (32 - 3) =
    // 232 bits.
    EXPECT_EQ(zelvar::net().MAX_TARGET(), boost::multiprecision::cpp_int(0x7fffff) << 232);
    EXPECT_EQ(zelvar::NetworkConstants::get("MAX_BITS"), 0x207fffff);
    EXPECT_EQ(zelvar::NetworkConstants::get("DEFAULT_SERVERS"),
              json({{"127.0.0.2", {{"t", "1"}}}}));
    // An ordinary selection drops the installed set. The listener is still registered here, so the
    // title "Zelvar" must follow "Installed" in what it saw.
    zelvar::set_mainnet();
    zelvar::remove_chain_listener(id);
    EXPECT_FALSE(zelvar::chain_params_installed());
    EXPECT_EQ(&zelvar::net(), &zelvar::MainNet);
    EXPECT_EQ(seen, (std::vector<std::string>{"Installed", "Zelvar"}));
}

// ---------------------------------------------------------------------------------------------
// NetworkConstants is read-only

TEST_F(Networks, NetworkConstantsRefusesSetting) {
    struct Case {
        const char* name;
        // The message shows a string without quotes, as in TITLE=X, while true and 5 appear as
        // they would in JSON.
        json value;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"TESTNET", true, "NetworkConstants does not support setting attributes! (TESTNET=true)"},
        {"TITLE", "X", "NetworkConstants does not support setting attributes! (TITLE=X)"},
        {"NEW_FIELD", 5, "NetworkConstants does not support setting attributes! (NEW_FIELD=5)"},
    };
    // Catches the exception by hand because the exact text matters and not just the type. An
    // exception of another type escapes the loop and fails the test.
    for (const auto& c : cases) {
        try {
            zelvar::NetworkConstants::set(c.name, c.value);
            // Reached only when set returns normally; without this line a setter that silently did
            // nothing would pass.
            ADD_FAILURE() << "set did not fail for " << c.name;
        } catch (const zelvar::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The refused call with "X" must not have touched the title, and NEW_FIELD above shows that a
    // name unknown to the sets is refused in the same way.
    EXPECT_EQ(zelvar::NetworkConstants::get("TITLE"), "Zelvar");
}

// Lookup is case-sensitive: "testnet" is refused although "TESTNET" exists. An unknown name throws
// and does not give a null value that a caller might take for a real one.
TEST_F(Networks, NetworkConstantsRejectsUnknownNames) {
    EXPECT_THROW(zelvar::NetworkConstants::get("NOT_A_FIELD"), zelvar::ValueError);
    EXPECT_THROW(zelvar::NetworkConstants::get("testnet"), zelvar::ValueError);
}

// ---------------------------------------------------------------------------------------------
// Default server lists

TEST_F(Networks, HostmapTextParses) {
    zelvar::Hostmap m = zelvar::parse_hostmap_text(R"({
        "a.example": {"s": "50002", "t": "50001", "pruning": "-", "version": "1.4"},
        "b.onion": {"t": "50001", "display": "b"},
        "c.example": {}
    })");
    // Asserted before the lookups below, because operator[] on a map would quietly add a missing
    // host with no fields.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m["a.example"],
              (std::map<std::string, std::string>{
                  {"s", "50002"}, {"t", "50001"}, {"pruning", "-"}, {"version", "1.4"}}));
    EXPECT_EQ(m["b.onion"]["display"], "b");
    // A host without fields stays in the map with an empty entry. An empty object as the whole
    // text is valid as well and gives an empty map.
    EXPECT_TRUE(m["c.example"].empty());
    EXPECT_TRUE(zelvar::parse_hostmap_text("{}").empty());
}

TEST_F(Networks, MalformedHostmapTextGivesEmptyMap) {
    // One bad entry voids the whole text: "b.example": 5 also loses the valid "a.example" before
    // it. Field values must be strings, so the number 50002 and null are refused, and so is
    // anything after the closing brace.
    const std::vector<std::string> texts = {
        "",
        "{",
        "not json",
        "[]",
        "\"servers\"",
        R"({"a.example": {"s": "50002"}, "b.example": 5})",
        R"({"a.example": {"s": 50002}})",
        R"({"a.example": {"s": "50002", "version": null}})",
        R"({"a.example": {"s": "50002"}} trailing)",
    };
    for (const auto& t : texts)
        EXPECT_TRUE(zelvar::parse_hostmap_text(t, "test").empty()) << t;
}

TEST_F(Networks, MissingServersFileGivesEmptyMap) {
    // Naming a file that does not exist is not an error when the list is built; it shows only as
    // an empty map on the first get.
    zelvar::DefaultServerList missing("servers_nowhere.json");
    EXPECT_TRUE(missing.get().empty());
    EXPECT_EQ(&missing.get(), &missing.get()); // looked up once, then kept
}

TEST_F(Networks, ServerListFromHostmapNamesNoFile) {
    const zelvar::Hostmap servers = {{"127.0.0.2", {{"s", "5"}}}, {"127.0.0.3", {{"t", "6"}}}};
    zelvar::DefaultServerList list(servers);
    // An empty file name marks a list that was built from a map.
    EXPECT_EQ(list.file_name(), "");
    EXPECT_EQ(list.get(), servers);
    // A copy holds its own map rather than one shared through the file cache.
    zelvar::DefaultServerList copy = list;
    EXPECT_EQ(copy.get(), servers);
    // The contents are equal but the addresses must differ.
    EXPECT_NE(&copy.get(), &list.get());
}

TEST_F(Networks, ShippedServerFilesAreValidHostmaps) {
    for (const ChainParams* p :
         {&zelvar::MainNet, &zelvar::TestNet, &zelvar::TestNet4, &zelvar::ScaleNet}) {
        // The name is used as the key into the embedded files, so a renamed file has to change in
        // the parameter set too.
        const std::string& file = p->DEFAULT_SERVERS.file_name();
        auto it = zelvar::embedded_files().find(file);
        // Has to be an assertion that ends the test, because the iterator is dereferenced next.
        ASSERT_NE(it, zelvar::embedded_files().end()) << file;
        // With the last argument false, malformed text gives a discarded value and no exception.
        // Such a value is not an object, so the next assertion reports it together with the file
        // name.
        json doc = json::parse(it->second, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << file;
        const zelvar::Hostmap& servers = p->DEFAULT_SERVERS;
        // The host map parser turns one malformed entry into an empty map, so a file of ten hosts
        // with one bad field would give 0 against 10 here. This comparison catches what a loop
        // over the parsed hosts alone would miss.
        EXPECT_EQ(servers.size(), doc.size()) << file;
        for (const auto& [host, fields] : servers) {
            // A host needs at least one of the two ports; one that offers just "s" or just "t" is
            // fine, and the loop below skips the protocol it lacks.
            EXPECT_TRUE(fields.count("s") || fields.count("t")) << file << " " << host;
            for (const char* proto : {"s", "t"}) {
                auto port = fields.find(proto);
                if (port == fields.end())
                    continue;
                // The test for an empty string is needed because all_of is true for an empty
                // range.
                EXPECT_TRUE(!port->second.empty() &&
                            std::all_of(port->second.begin(), port->second.end(),
                                        [](char c) { return c >= '0' && c <= '9'; }))
                    << file << " " << host << " " << proto;
            }
        }
    }
    // Only the main network is required to ship at least one server. For the other chains an empty
    // but valid file passes the loop above.
    EXPECT_FALSE(zelvar::MainNet.DEFAULT_SERVERS.get().empty());
}

} // namespace
