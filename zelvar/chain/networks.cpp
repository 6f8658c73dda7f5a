/*
 * Holds the built-in parameter sets, the pointer to the active one and the listeners told when it
 * changes. A set_* or install_chain_params call stores the pointer first and calls the listeners
 * afterwards, so code reached from a listener already gets the new set from net(). Server lists
 * stay unparsed until DefaultServerList::get reads the embedded JSON, and the result is then kept
 * for the process. NetworkConstants reads fields by name through one table of small functions,
 * which decides what can be seen that way.
 */
#include "zelvar/chain/networks.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zelvar {

// ---------------------------------------------------------------------------------------------
// Default server lists

namespace {

// Both callers follow this with an empty map, so a bad list costs its servers but does not stop
// the program.
void report_bad_servers(std::string_view source, std::string_view reason) {
    print_error("[networks]", fmt::format("ignoring server list {}: {}", source, reason));
}

// A name that is not embedded and a damaged file both end as an empty map; only the diagnostic
// tells them apart.
Hostmap load_embedded_servers(const std::string& file_name) {
    const auto& files = embedded_files();
    auto it = files.find(file_name);
    if (it == files.end()) {
        report_bad_servers(file_name, "not built into this program");
        return {};
    }
    return parse_hostmap_text(it->second, file_name);
}

} // namespace

// Walks the document two levels deep and gives up at the first value of the wrong kind. For
// example {"h": {"s": 50002}} is refused as a whole, because the port is a number and not a text.
Hostmap parse_hostmap_text(std::string_view text, std::string_view source) {
    // With exceptions off, a syntax error comes back as a discarded value. It has to be tested
    // before is_object, or broken JSON would be reported merely as "not a JSON object".
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        report_bad_servers(source, "not valid JSON");
        return {};
    }
    if (!doc.is_object()) {
        report_bad_servers(source, "not a JSON object");
        return {};
    }
    // One bad entry means the file is damaged; half a list would hide that.
    Hostmap out;
    for (const auto& [host, entry] : doc.items()) {
        if (!entry.is_object()) {
            report_bad_servers(source, fmt::format("entry for {} is not an object", host));
            return {};
        }
        // operator[] creates the host's entry before its fields are read, so a host with an empty
        // object still appears in the result, without fields.
        auto& fields = out[host];
        for (const auto& [key, value] : entry.items()) {
            if (!value.is_string()) {
                report_bad_servers(source, fmt::format("{} of {} is not a text", key, host));
                return {};
            }
            fields[key] = value.get<std::string>();
        }
    }
    return out;
}

// A list made from a hostmap answers from its own copy, and that reference lasts only as long as
// this object. Lists that name the same file share one parsed result, so copying a ChainParams
// causes no second parse.
const Hostmap& DefaultServerList::get() const {
    if (servers_)
        return *servers_;
    // Parsed once per file for the whole process. Map nodes never move and are never changed
    // after insertion, so the reference stays valid without the lock.
    static std::mutex mutex;
    static std::map<std::string, Hostmap> parsed;
    // Held during the parse as well, so two threads asking at once cannot both parse a file. The
    // empty map of a failed load is kept like any other: the diagnostic appears once and the file
    // is not tried again.
    std::lock_guard lock(mutex);
    auto it = parsed.find(file_name_);
    if (it == parsed.end())
        it = parsed.emplace(file_name_, load_embedded_servers(file_name_)).first;
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// The parameter sets

const ChainParams MainNet{
    .TESTNET = false,
    .WIF_PREFIX = 0x80,
    .ADDRTYPE_P2PKH = 0,
    .ADDRTYPE_P2SH = 5,
    .CASHADDR_PREFIX = "bitcoincash",
    .GENESIS = "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f",
    .DEFAULT_PORTS = {{"t", "50001"}, {"s", "50002"}},
    .DEFAULT_SERVERS = DefaultServerList("servers.json"),
    .TITLE = "Zelvar",
    .BASE_UNITS = {{"BCH", 8}, {"mBCH", 5}, {"bits", 2}},
    .BITCOIN_CASH_FORK_BLOCK_HEIGHT = 478559,
    .BITCOIN_CASH_FORK_BLOCK_HASH =
        "000000000000000000651ef99cb9fcbe0dadde1d424bd9f15ff20136191a5eec",
    .CW144_HEIGHT = 504031,
    .MAX_BITS = 0x1d00ffff,
    .VERIFICATION_BLOCK_HEIGHT = 717171,
    .VERIFICATION_BLOCK_MERKLE_ROOT =
        "60b3f9f9e439fd5f6c95ae380b91a480359657afd9206a9274f66fd42845273b",
    .asert_daa = {.is_testnet = false,
                  .anchor =
                      AsertAnchor{.height = 661647, .bits = 0x1804dafe, .prev_time = 1605447844}},
    .XPRV_HEADERS = {{"standard", 0x0488ade4}},
    .XPUB_HEADERS = {{"standard", 0x0488b21e}},
};

const ChainParams TestNet{
    .TESTNET = true,
    .WIF_PREFIX = 0xef,
    .ADDRTYPE_P2PKH = 111,
    .ADDRTYPE_P2SH = 196,
    .CASHADDR_PREFIX = "bchtest",
    .GENESIS = "000000000933ea01ad0ee984209779baaec3ced90fa3f408719526f8d77f4943",
    .DEFAULT_PORTS = {{"t", "51001"}, {"s", "51002"}},
    .DEFAULT_SERVERS = DefaultServerList("servers_testnet.json"),
    .TITLE = "Zelvar Testnet",
    .BASE_UNITS = {{"tBCH", 8}, {"mtBCH", 5}, {"tbits", 2}},
    .BITCOIN_CASH_FORK_BLOCK_HEIGHT = 1155876,
    .BITCOIN_CASH_FORK_BLOCK_HASH =
        "00000000000e38fef93ed9582a7df43815d5c2ba9fd37ef70c9a0ea4a285b8f5",
    .CW144_HEIGHT = 1155875,
    .MAX_BITS = 0x1d00ffff,
    .VERIFICATION_BLOCK_HEIGHT = 1476226,
    .VERIFICATION_BLOCK_MERKLE_ROOT =
        "7551842b70e20582390f5693ffce71df5509f5a3f6e32ac0f91123231dbcf97a",
    .asert_daa = {.is_testnet = true,
                  .anchor =
                      AsertAnchor{.height = 1421481, .bits = 0x1d00ffff, .prev_time = 1605445400}},
    .XPRV_HEADERS = {{"standard", 0x04358394}},
    .XPUB_HEADERS = {{"standard", 0x043587cf}},
};

// Defined after TestNet in this file, so TestNet is already built when it is copied.
const ChainParams TestNet4 = [] {
    // Whatever is not assigned below keeps testnet's value: the address and key prefixes, the
    // extended-key headers, the display units and MAX_BITS.
    ChainParams p = TestNet;
    p.GENESIS = "000000001dd410c49a788668ce26751718cc797474d3152a5fc073dd44fd9f7b";
    p.DEFAULT_PORTS = {{"t", "62001"}, {"s", "62002"}};
    p.DEFAULT_SERVERS = DefaultServerList("servers_testnet4.json");
    p.TITLE = "Zelvar Testnet4";
    p.BITCOIN_CASH_FORK_BLOCK_HEIGHT = 6;
    p.BITCOIN_CASH_FORK_BLOCK_HASH =
        "00000000d71b9b1f7e13b0c9b218a12df6526c1bcd1b667764b8693ae9a413cb";
    p.CW144_HEIGHT = 3000;
    p.VERIFICATION_BLOCK_HEIGHT = 68611;
    p.VERIFICATION_BLOCK_MERKLE_ROOT =
        "e4cd956daecf2a1d2894954bb479f09e6d2d488e470ed59e1af6a329170597d6";
    p.asert_daa = {.is_testnet = true,
                   .anchor =
                       AsertAnchor{.height = 16844, .bits = 0x1d00ffff, .prev_time = 1605451779}};
    return p;
}();

const ChainParams ScaleNet = [] {
    // Like TestNet4, this depends on standing after TestNet in the file; moved above it, it would
    // copy an object not yet constructed. TESTNET stays true although asert_daa.is_testnet is
    // false below: the two flags are independent.
    ChainParams p = TestNet;
    p.GENESIS = "00000000e6453dc2dfe1ffa19023f86002eb11dbb8e87d0291a4599f0430be52";
    p.DEFAULT_PORTS = {{"t", "63001"}, {"s", "63002"}};
    p.DEFAULT_SERVERS = DefaultServerList("servers_scalenet.json");
    p.TITLE = "Zelvar Scalenet";
    p.BASE_UNITS = {{"sBCH", 8}, {"msBCH", 5}, {"sbits", 2}};
    p.BITCOIN_CASH_FORK_BLOCK_HEIGHT = 6;
    p.BITCOIN_CASH_FORK_BLOCK_HASH =
        "000000000e16730d293050fc5fe5b0978b858f5d9d91192a5ca2793902493597";
    p.CW144_HEIGHT = 3000;
    p.VERIFICATION_BLOCK_HEIGHT = 2016;
    p.VERIFICATION_BLOCK_MERKLE_ROOT =
        "41eb32849a353fcb408c8b25e84578c714dbdc5ee774d0fbe25e85755250df6a";
    // Scalenet's difficulty follows the main network's half-life; its anchor is found from
    // the chain.
    p.asert_daa = {.is_testnet = false, .anchor = std::nullopt};
    return p;
}();

// Expands the compact form: the top byte is the length of the number in bytes, the low part its
// leading digits. 0x1d00ffff has exponent 29 and mantissa 0xffff, so the result is 0xffff shifted
// left by 8 * 26 = 208 bits.
boost::multiprecision::cpp_int ChainParams::MAX_TARGET() const {
    const unsigned exponent = MAX_BITS >> 24;
    // Bit 23 is the sign in the compact form, so the mask leaves it out of the mantissa.
    boost::multiprecision::cpp_int mantissa = MAX_BITS & 0x007fffff;
    // Up to three bytes the mantissa has digits to spare and is shifted right. The split also
    // keeps the unsigned subtraction from wrapping below zero.
    if (exponent <= 3)
        return mantissa >> (8 * (3 - exponent));
    return mantissa << (8 * (exponent - 3));
}

// ---------------------------------------------------------------------------------------------
// The active set and its listeners

namespace {

// Holds an address only, so it is valid before MainNet itself is constructed.
constinit std::atomic<const ChainParams*> active{&MainNet};
constinit std::atomic<bool> installed{false};

// The mutex guards both other fields. Ids count up from 1 and are not handed out again, so an
// outdated id cannot remove somebody else's listener. Entries are appended, which gives the
// calling order.
struct Listeners {
    std::mutex mutex;
    ChainListenerId next_id = 1;
    std::vector<std::pair<ChainListenerId, ChainListener>> entries;
};

// Built on first use, so modules may register from their own static initialisation.
Listeners& listeners() {
    static Listeners instance;
    return instance;
}

// Only the address is kept, so params must live as long as it can be active: callers pass a static
// set or a copy kept for the process. The pointer is stored before the listeners run, because they
// may call net().
void activate(const ChainParams& params) {
    active.store(&params, std::memory_order_release);
    // The listeners run from a copy, without the lock, so one of them may add or remove listeners
    // without a deadlock. One removed meanwhile still gets this call; one added meanwhile waits
    // for the next switch.
    std::vector<std::pair<ChainListenerId, ChainListener>> copy;
    {
        auto& l = listeners();
        std::lock_guard lock(l.mutex);
        copy = l.entries;
    }
    for (const auto& entry : copy)
        entry.second(params);
}

// The mark is cleared first, so listeners already see chain_params_installed() as false when a
// built-in set arrives.
void activate_builtin(const ChainParams& params) {
    installed.store(false, std::memory_order_release);
    activate(params);
}

} // namespace

// The acquire pairs with the release in activate: a thread that sees the new pointer also sees the
// set behind it completely written.
const ChainParams& net() { return *active.load(std::memory_order_acquire); }

void set_mainnet() { activate_builtin(MainNet); }
void set_testnet() { activate_builtin(TestNet); }
void set_testnet4() { activate_builtin(TestNet4); }
void set_scalenet() { activate_builtin(ScaleNet); }

void install_chain_params(const ChainParams& params) {
    // net() hands out references to the active set, so every installed copy lives as long as
    // the process; a deque never moves what it holds.
    static std::deque<ChainParams> kept;
    // The caller's object may be a temporary, so the kept copy's address is what becomes active.
    kept.push_back(params);
    activate(kept.back());
    installed.store(true, std::memory_order_release);
}

bool chain_params_installed() { return installed.load(std::memory_order_acquire); }

// The listener hears only of later switches and is not called now; a module that needs its tables
// at once must build them from net() itself.
ChainListenerId add_chain_listener(ChainListener listener) {
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    ChainListenerId id = l.next_id++;
    l.entries.emplace_back(id, std::move(listener));
    return id;
}

// An id that was already removed matches nothing and is ignored.
void remove_chain_listener(ChainListenerId id) {
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    std::erase_if(l.entries, [id](const auto& entry) { return entry.first == id; });
}

// ---------------------------------------------------------------------------------------------
// NetworkConstants

namespace {

// A missing anchor is written as null and not left out, so the "anchor" key is there on every
// chain.
json to_json(const AsertDaaParams& a) {
    json anchor = nullptr;
    if (a.anchor)
        anchor = {{"height", a.anchor->height},
                  {"bits", a.anchor->bits},
                  {"prev_time", a.anchor->prev_time}};
    return {{"is_testnet", a.is_testnet}, {"anchor", anchor}};
}

using FieldReader = json (*)(const ChainParams&);

// Shared by get and fields. A new member of ChainParams stays unknown to both until it gets a row
// here. The lambdas capture nothing, which lets them convert to plain function pointers, and the
// keys view string literals, which live as long as the program.
const std::map<std::string_view, FieldReader>& field_readers() {
    static const std::map<std::string_view, FieldReader> table = {
        {"TESTNET", [](const ChainParams& p) { return json(p.TESTNET); }},
        {"WIF_PREFIX", [](const ChainParams& p) { return json(p.WIF_PREFIX); }},
        {"ADDRTYPE_P2PKH", [](const ChainParams& p) { return json(p.ADDRTYPE_P2PKH); }},
        {"ADDRTYPE_P2SH", [](const ChainParams& p) { return json(p.ADDRTYPE_P2SH); }},
        {"CASHADDR_PREFIX", [](const ChainParams& p) { return json(p.CASHADDR_PREFIX); }},
        {"GENESIS", [](const ChainParams& p) { return json(p.GENESIS); }},
        {"DEFAULT_PORTS", [](const ChainParams& p) { return json(p.DEFAULT_PORTS); }},
        {"DEFAULT_SERVERS", [](const ChainParams& p) { return json(p.DEFAULT_SERVERS.get()); }},
        {"TITLE", [](const ChainParams& p) { return json(p.TITLE); }},
        {"BASE_UNITS", [](const ChainParams& p) { return json(p.BASE_UNITS); }},
        {"BITCOIN_CASH_FORK_BLOCK_HEIGHT",
         [](const ChainParams& p) { return json(p.BITCOIN_CASH_FORK_BLOCK_HEIGHT); }},
        {"BITCOIN_CASH_FORK_BLOCK_HASH",
         [](const ChainParams& p) { return json(p.BITCOIN_CASH_FORK_BLOCK_HASH); }},
        {"CW144_HEIGHT", [](const ChainParams& p) { return json(p.CW144_HEIGHT); }},
        {"MAX_BITS", [](const ChainParams& p) { return json(p.MAX_BITS); }},
        {"VERIFICATION_BLOCK_HEIGHT",
         [](const ChainParams& p) { return json(p.VERIFICATION_BLOCK_HEIGHT); }},
        {"VERIFICATION_BLOCK_MERKLE_ROOT",
         [](const ChainParams& p) { return json(p.VERIFICATION_BLOCK_MERKLE_ROOT); }},
        {"asert_daa", [](const ChainParams& p) { return to_json(p.asert_daa); }},
        {"XPRV_HEADERS", [](const ChainParams& p) { return json(p.XPRV_HEADERS); }},
        {"XPUB_HEADERS", [](const ChainParams& p) { return json(p.XPUB_HEADERS); }},
        {"LEGACY_POW_TARGET_TIMESPAN",
         [](const ChainParams&) { return json(ChainParams::LEGACY_POW_TARGET_TIMESPAN); }},
        {"LEGACY_POW_TARGET_INTERVAL",
         [](const ChainParams&) { return json(ChainParams::LEGACY_POW_TARGET_INTERVAL); }},
        {"LEGACY_POW_RETARGET_BLOCKS",
         [](const ChainParams&) { return json(ChainParams::LEGACY_POW_RETARGET_BLOCKS); }},
    };
    return table;
}

} // namespace

// Names match exactly, including case. With the main network active, "TITLE" gives "Zelvar", while
// "title" throws.
json NetworkConstants::get(std::string_view name) {
    const auto& table = field_readers();
    auto it = table.find(name);
    if (it == table.end())
        throw ValueError(fmt::format("NetworkConstants has no attribute '{}'", name));
    return it->second(net());
}

// Reads any set, active or not. The DEFAULT_SERVERS row goes through get(), so the first call may
// parse that set's server file.
json NetworkConstants::fields(const ChainParams& params) {
    json out = json::object();
    for (const auto& [name, read] : field_readers())
        out[std::string(name)] = read(params);
    return out;
}

// A text is shown bare and anything else as JSON, so an attempt to set TITLE to "x" reports
// (TITLE=x).
void NetworkConstants::set(std::string_view name, const json& value) {
    std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
    throw Error(
        fmt::format("NetworkConstants does not support setting attributes! ({}={})", name, shown));
}

} // namespace zelvar
