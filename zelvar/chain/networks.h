#pragma once
// The parameter sets of the four chains this program can serve, and the one active set.
//
// Everything that differs between the main network, testnet, testnet4 and scalenet lives in
// one read-only ChainParams. The entry point selects the set before the configuration store,
// the network or any wallet exists; nothing switches it afterwards.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "zelvar/base/util.h"

namespace zelvar {

// Server list keyed by host: "s"/"t" → port text, "pruning", "version", and for onion hosts an
// optional "display" text. Keys other than these are kept as they are.
using Hostmap = std::map<std::string, std::map<std::string, std::string>>;

// The data files built into the program, keyed by file name (generated at build time).
const std::map<std::string, std::string_view>& embedded_files();

// A server-list data file in hostmap form. Text that is not a JSON object of objects holding
// texts gives an empty map and a diagnostic naming `source`.
Hostmap parse_hostmap_text(std::string_view text, std::string_view source = "servers text");

// The default servers of a chain: the data file shipped (embedded) with the program, parsed on
// first use. A file that is missing or does not parse gives an empty map. A list made from a
// hostmap holds it directly and names no file.
class DefaultServerList {
  public:
    explicit DefaultServerList(std::string file_name) : file_name_(std::move(file_name)) {}
    explicit DefaultServerList(Hostmap servers) : servers_(std::move(servers)) {}
    const std::string& file_name() const { return file_name_; }
    const Hostmap& get() const;
    operator const Hostmap&() const { return get(); }

  private:
    std::string file_name_;
    std::optional<Hostmap> servers_;
};

// Fixed starting point of the ASERT difficulty rule.
struct AsertAnchor {
    int height;
    uint32_t bits;
    int64_t prev_time; // timestamp of the block before the anchor
    bool operator==(const AsertAnchor&) const = default;
};

// What the chain's ASERT difficulty object is built from; the header logic builds the object
// itself (and finds the anchor from the chain when none is fixed here).
struct AsertDaaParams {
    bool is_testnet;
    std::optional<AsertAnchor> anchor;
};

struct ChainParams {
    bool TESTNET;
    uint8_t WIF_PREFIX;
    uint8_t ADDRTYPE_P2PKH;
    uint8_t ADDRTYPE_P2SH;
    std::string CASHADDR_PREFIX;
    std::string GENESIS;
    std::map<std::string, std::string> DEFAULT_PORTS; // "t" and "s" → port text
    DefaultServerList DEFAULT_SERVERS;
    std::string TITLE;
    std::map<std::string, int> BASE_UNITS; // unit name → decimal places
    int BITCOIN_CASH_FORK_BLOCK_HEIGHT;
    std::string BITCOIN_CASH_FORK_BLOCK_HASH;
    int CW144_HEIGHT;
    uint32_t MAX_BITS; // compact form of the proof-of-work limit
    int VERIFICATION_BLOCK_HEIGHT;
    std::string VERIFICATION_BLOCK_MERKLE_ROOT; // hex, display order
    AsertDaaParams asert_daa;
    std::map<std::string, uint32_t> XPRV_HEADERS; // "standard" → 4-byte header
    std::map<std::string, uint32_t> XPUB_HEADERS;

    // The proof-of-work limit as a number, expanded from MAX_BITS.
    boost::multiprecision::cpp_int MAX_TARGET() const;

    // The same on every chain.
    static constexpr int64_t LEGACY_POW_TARGET_TIMESPAN = 14 * 24 * 60 * 60;
    static constexpr int64_t LEGACY_POW_TARGET_INTERVAL = 10 * 60;
    static constexpr int64_t LEGACY_POW_RETARGET_BLOCKS =
        LEGACY_POW_TARGET_TIMESPAN / LEGACY_POW_TARGET_INTERVAL;
    // The 144-block rule counts its window's time span as at least half a day and at most two
    // days: one window moves the target by at most a factor of two either way.
    static constexpr int64_t CW144_MIN_TIMESPAN = 12 * 60 * 60;
    static constexpr int64_t CW144_MAX_TIMESPAN = 48 * 60 * 60;
};

extern const ChainParams MainNet;
extern const ChainParams TestNet;
// TestNet4 and ScaleNet are TestNet with their own overrides.
extern const ChainParams TestNet4;
extern const ChainParams ScaleNet;

// The active set; MainNet until a selection is made.
const ChainParams& net();

// Make that set active, then tell the chain listeners. Called once at start-up, before other
// threads run.
void set_mainnet();
void set_testnet();
void set_testnet4();
void set_scalenet();

// Only tests and test programs call this: makes a copy of `params`, kept for the rest of the
// process, the active set, then tells the chain listeners. Like set_*, it runs while the
// process is single-threaded; tests restore the main network afterwards with set_mainnet().
void install_chain_params(const ChainParams& params);
// Whether the active set came from install_chain_params; any set_* call clears the mark.
bool chain_params_installed();

// Modules whose tables follow the chain (the display units) register here; each set_* calls
// every listener, in order of registration, with the new active set.
using ChainListener = std::function<void(const ChainParams&)>;
using ChainListenerId = uint64_t;
ChainListenerId add_chain_listener(ChainListener listener);
void remove_chain_listener(ChainListenerId id);

// Read-only view of the active set by field name, for plug-ins.
class NetworkConstants {
  public:
    NetworkConstants() = delete;
    // The active set's value of the field; ValueError for a name that is not a field.
    static json get(std::string_view name);
    // Every field of `params` by name, as get() reads them from the active set.
    static json fields(const ChainParams& params);
    // Always fails: the parameter sets are read-only.
    [[noreturn]] static void set(std::string_view name, const json& value);
};

} // namespace zelvar
