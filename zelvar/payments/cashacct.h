#pragma once
// Cash Accounts: human-readable names registered on the chain. A registration is an OP_RETURN
// output carrying a name and one or more payment destinations; the block that mines it gives
// the account its number, and the block hash with the txid gives its collision hash and emoji,
// so an account reads name#number.collisionhash. This module holds the registration script
// format and its script-output kind, the arithmetic of numbers, collision hashes, emoji and
// minimal collision hashes, and the text form of account names, all without state; then the
// wallet companion, which keeps the registrations a wallet has seen and proves them.

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvar/base/expiring_cache.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/wallet/spv_delegate.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar::cashacct {

// Payment-URI scheme of account names.
inline constexpr std::string_view URI_SCHEME = "cashacct";
// Pushed right after OP_RETURN.
inline constexpr std::array<uint8_t, 4> protocol_code = {0x01, 0x01, 0x01, 0x01};
// OP_RETURN, a push of 4 bytes, the protocol code: how every registration script starts.
inline constexpr std::array<uint8_t, 6> protocol_prefix = {0x6a, 0x04, 0x01, 0x01, 0x01, 0x01};
// The prefix, a one-byte name and one P2PKH entry: the shortest valid registration.
inline constexpr size_t min_script_length = 30;
// First block whose registrations count; it holds the accounts numbered 100.
inline constexpr int activation_height = 563720;
inline constexpr int height_modification = activation_height - 100;
inline constexpr int collision_hash_length = 10;
// What a valid account name is, written as a pattern; is_valid_name applies it.
inline constexpr std::string_view name_accept_re = "^[a-zA-Z0-9_]{1,99}$";

// A bad registration script, name, address or completion value.
class ArgumentError : public ValueError {
  public:
    explicit ArgumentError(const std::string& text) : ValueError(text) {}
};

// Block height minus height_modification, and back. ArgumentError when the result does not
// fit an int.
int number_from_block_height(int block_height);
int number_to_block_height(int number);
inline int bh2num(int block_height) { return number_from_block_height(block_height); }
inline int num2bh(int number) { return number_to_block_height(number); }

// 1 to 99 characters, each an ASCII letter, digit or underscore.
bool is_valid_name(std::string_view name);

// The destination of one payment entry: entry kinds without an address type of their own are
// kept as an UnknownAddress holding the payload.
using AddressOrUnknown = std::variant<Address, UnknownAddress>;

std::string to_ui_string(const AddressOrUnknown& address);

struct ParsedScript {
    std::string name;
    // The first entry of type 1 or 2 that is an Address; else the first Address; else the first
    // entry.
    AddressOrUnknown address;
    // Every entry's destination, in script order.
    std::vector<AddressOrUnknown> addresses;
};

// ArgumentError with the documented texts when the script is not a valid registration. A
// type-4 or type-132 entry of an unexpected length is accepted with a diagnostic.
ParsedScript parse_script(byte_span script);

// Whether the script parses as a registration. It runs for every script output of every
// transaction read, so the length and the prefix are tested first, before anything allocates.
bool protocol_match(byte_span script);
inline bool is_valid(byte_span script) { return protocol_match(script); }

// The emoji of each index a registration can draw.
inline constexpr std::array<char32_t, 100> emoji_list = {
    0x1F47B, 0x1F412, 0x1F415, 0x1F408, 0x1F40E, 0x1F404, 0x1F416, 0x1F410, 0x1F42A, 0x1F418,
    0x1F400, 0x1F407, 0x1F43F, 0x1F987, 0x1F413, 0x1F427, 0x1F986, 0x1F989, 0x1F422, 0x1F40D,
    0x1F41F, 0x1F419, 0x1F40C, 0x1F98B, 0x1F41D, 0x1F41E, 0x1F577, 0x1F33B, 0x1F332, 0x1F334,
    0x1F335, 0x1F341, 0x1F340, 0x1F347, 0x1F349, 0x1F34B, 0x1F34C, 0x1F34E, 0x1F352, 0x1F353,
    0x1F95D, 0x1F965, 0x1F955, 0x1F33D, 0x1F336, 0x1F344, 0x1F9C0, 0x1F95A, 0x1F980, 0x1F36A,
    0x1F382, 0x1F36D, 0x1F3E0, 0x1F697, 0x1F6B2, 0x26F5,  0x2708,  0x1F681, 0x1F680, 0x231A,
    0x2600,  0x2B50,  0x1F308, 0x2602,  0x1F388, 0x1F380, 0x26BD,  0x2660,  0x2665,  0x2666,
    0x2663,  0x1F453, 0x1F451, 0x1F3A9, 0x1F514, 0x1F3B5, 0x1F3A4, 0x1F3A7, 0x1F3B8, 0x1F3BA,
    0x1F941, 0x1F50D, 0x1F56F, 0x1F4A1, 0x1F4D6, 0x2709,  0x1F4E6, 0x270F,  0x1F4BC, 0x1F4CB,
    0x2702,  0x1F511, 0x1F512, 0x1F528, 0x1F527, 0x2696,  0x262F,  0x1F6A9, 0x1F463, 0x1F35E,
};

// Collision hash (10 digits), emoji index (0-99) and emoji (UTF-8) of a registration, from the
// hash of the block that mined it and its txid. Hex is taken in its displayed byte order, as
// the raw bytes are. ArgumentError "Invalid arguments" unless each gives exactly 32 bytes.
std::string collision_hash(std::string_view block_hash, std::string_view txid);
std::string collision_hash(byte_span block_hash, byte_span txid);
int emoji_index(std::string_view block_hash, std::string_view txid);
int emoji_index(byte_span block_hash, byte_span txid);
std::string emoji(std::string_view block_hash, std::string_view txid);
std::string emoji(byte_span block_hash, byte_span txid);

// The text without any character of emoji_list; bytes that are not UTF-8 are kept as they are.
std::string strip_emoji(std::string_view text);

// (name as written, number, collision prefix or "") of an account text such as
// "Jonathan#100.58;", optionally with an emoji before the name or after the text. None for
// anything else, text that is not UTF-8 included; never raises.
std::optional<std::tuple<std::string, int, std::string>> parse_string(std::string_view text);

// Lower-cased name -> collision hash -> minimal collision hash, over one block's registrations
// given as (lower-cased name, collision hash) pairs: the shortest prefix that tells each hash
// from those of the same name in the block, empty for a name alone in it.
using MinimalHashes = std::map<std::string, std::map<std::string, std::string>>;
MinimalHashes minimal_collision_hashes(std::vector<std::pair<std::string, std::string>> pairs);

// ---------------------------------------------------------------------------------------------

class ScriptOutput;
using RegistrationPtr = std::shared_ptr<const ScriptOutput>;

// The script-output kind of registrations. Immutable like every destination: completing it
// gives a new instance. Equal to another instance of this kind with the same script and the
// same fields; the hash is the base's, of the script alone, so equal values hash equal.
class ScriptOutput final : public zelvar::ScriptOutput {
  public:
    // ArgumentError for a script that is not a valid registration or a bad completion value.
    explicit ScriptOutput(bytes script, std::optional<int> number = std::nullopt,
                          std::optional<std::string> collision_hash = std::nullopt,
                          std::optional<std::string> emoji = std::nullopt);
    // The same from any script output; a registration given without completion values keeps
    // its own.
    explicit ScriptOutput(const zelvar::ScriptOutput& other,
                          std::optional<int> number = std::nullopt,
                          std::optional<std::string> collision_hash = std::nullopt,
                          std::optional<std::string> emoji = std::nullopt);

    const std::string& name() const { return name_; }
    const AddressOrUnknown& address() const { return address_; }
    const std::vector<AddressOrUnknown>& addresses() const { return addresses_; }
    std::optional<int> number() const { return number_; }
    const std::optional<std::string>& collision_hash() const { return collision_hash_; }
    const std::optional<std::string>& emoji() const { return emoji_; }

    // A number and a collision hash are known.
    bool is_complete() const override;
    // The height of the block that mined it, 0 without a number.
    int block_height() const;

    // Number from the height, collision hash and emoji from the block hash and txid (both
    // needed), stored through make_complete2, so an absent input clears its value.
    zelvar::ScriptOutputPtr
    make_complete(std::optional<int> block_height = std::nullopt,
                  std::optional<std::string> block_hash = std::nullopt,
                  std::optional<std::string> txid = std::nullopt) const override;
    // The instance with these values (ArgumentError for bad ones): an absent number or
    // collision hash clears the old one, an absent emoji keeps it. The flag: both were given.
    std::pair<RegistrationPtr, bool>
    make_complete2(std::optional<int> number, std::optional<std::string> collision_hash,
                   std::optional<std::string> emoji = std::nullopt) const;

    // {"script": hex} and, when known, "number", "collision_hash" and "emoji".
    nlohmann::json to_dict() const;
    // ArgumentError for a dictionary of another shape.
    static RegistrationPtr from_dict(const nlohmann::json& dict);

    // The script text, then " [CashAcct: " and the known fields as key=value, then "]".
    std::string to_ui_string() const override;
    bool equals(const zelvar::ScriptOutput& other) const override;

  private:
    void complete_with(std::optional<int> number, std::optional<std::string> collision_hash,
                       std::optional<std::string> emoji);

    std::string name_;
    AddressOrUnknown address_;
    std::vector<AddressOrUnknown> addresses_;
    std::optional<int> number_;
    std::optional<std::string> collision_hash_;
    std::optional<std::string> emoji_;
};

// A new registration of the name for a P2PKH or P2SH address, every push in its explicit
// length form. ArgumentError for a bad name or any other destination.
RegistrationPtr create_registration(std::string_view name, const AddressOrUnknown& address);

// What from_script completes a registration with: a number or a block height, and a collision
// hash or both the block hash and the txid.
struct CompletionArgs {
    std::optional<int> number = std::nullopt;
    std::optional<int> block_height = std::nullopt;
    std::optional<std::string> collision_hash = std::nullopt;
    std::optional<std::string> block_hash = std::nullopt;
    std::optional<std::string> txid = std::nullopt;
};

// Parses and completes in one step. ArgumentError for a number with a block height, only one
// of block hash and txid, or a collision hash with both of them.
RegistrationPtr from_script(byte_span script, const CompletionArgs& args = {});

// ---------------------------------------------------------------------------------------------

// One proven registration as the rest of the program passes it around. A value: never changed
// once made.
class Info {
  public:
    Info(std::string name, AddressOrUnknown address, int number, std::string collision_hash,
         std::string emoji, std::string txid);

    // ArgumentError "Registration is not complete" for a registration without number or
    // collision hash.
    static Info from_script(const ScriptOutput& script, std::string txid);
    // A freshly built registration of the same name and address completed with the same
    // values, and the txid. ArgumentError as create_registration's for an UnknownAddress.
    std::pair<RegistrationPtr, std::string> to_script() const;

    const std::string& name() const { return name_; }
    const AddressOrUnknown& address() const { return address_; }
    int number() const { return number_; }
    const std::string& collision_hash() const { return collision_hash_; }
    // Empty when the registration carried none.
    const std::string& emoji() const { return emoji_; }
    const std::string& txid() const { return txid_; }

    bool operator==(const Info&) const = default;

  private:
    std::string name_;
    AddressOrUnknown address_;
    int number_;
    std::string collision_hash_;
    std::string emoji_;
    std::string txid_;
};

// The text form of an account: "name#number;", with ".minimal" before the ";" when the minimal
// collision hash is not empty, and " emoji" after it when asked for and known.
std::string account_text(const Info& info, std::string_view minimal_chash = {},
                         bool with_emoji = false);

// =============================================================================================
// Look-ups: a block's registrations fetched from look-up servers. Nothing a server sends is
// trusted here; the companion proves every registration against the local header chain before
// using it.

// One registration transaction and its registration script.
struct RegTx {
    std::string txid;
    RegistrationPtr script;
};

// Every registration of one looked-up block, with the hash of the header that came with them.
struct ProcessedBlock {
    std::string hash; // block hash hex
    int height = 0;
    std::map<std::string, RegTx> reg_txs; // by txid
    std::string status_hash;

    ProcessedBlock() = default;
    // The status hash is computed when not given.
    ProcessedBlock(std::string hash, int height, std::map<std::string, RegTx> reg_txs,
                   std::optional<std::string> status_hash = std::nullopt);

    // Double SHA-256 of the height (4 bytes little-endian), the block hash's bytes and each
    // txid's bytes in ascending txid order (both as their hex reads), in display hex.
    static std::string compute_status_hash(std::string_view hash, int height,
                                           const std::map<std::string, RegTx>& reg_txs);

    bool operator==(const ProcessedBlock& o) const {
        return hash == o.hash && height == o.height && status_hash == o.status_hash;
    }
};

// The shipped look-up servers (base URLs), or the "cashacct_lookup_servers" setting of the
// running configuration when that is a list of texts.
std::vector<std::string> lookup_servers();

// For each HTTP request of a look-up, and for the wait for a looked-up block's proofs.
inline constexpr std::chrono::milliseconds lookup_timeout{12500};

// What the look-ups take from their surroundings; tests inject their own.
struct LookupOptions {
    // Absent: lookup_servers() at the time of the call.
    std::optional<std::vector<std::string>> servers;
    std::chrono::milliseconds timeout = lookup_timeout;
    // How long the fan-out waits for an answer before it asks the next server.
    std::chrono::milliseconds stagger{200};
    // Orders the servers; absent: seeded from std::random_device on each call.
    std::optional<std::mt19937_64> generator;
};

// (block hash hex, the block's registrations completed from it)
using LookupResult = std::pair<std::string, std::vector<RegTx>>;
using LookupSuccess = std::function<void(const LookupResult&)>;
using LookupAllSuccess = std::function<void(const LookupResult&, const std::string& server)>;
using LookupFailure = std::function<void(std::exception_ptr)>;

// Asks one server for the registrations of account number `number` (optionally of one name,
// and of collision hashes starting with the prefix). Blocking; on failure the error (an Error)
// is appended to `errors` and none returned.
std::optional<LookupResult> lookup(const std::string& server, int number,
                                   const std::string& name = "",
                                   const std::string& collision_prefix = "",
                                   std::chrono::milliseconds timeout = lookup_timeout,
                                   std::vector<std::exception_ptr>* errors = nullptr);

// lookup on a background thread of its own, which keeps no process alive and writes no wallet;
// exactly one of the callbacks runs there.
void lookup_asynch(const std::string& server, int number, LookupSuccess on_success,
                   LookupFailure on_error, const std::string& name = "",
                   const std::string& collision_prefix = "",
                   std::chrono::milliseconds timeout = lookup_timeout);

// Asks the servers in random order, one more each stagger until one answers. On background
// threads, success runs once with the first answer and its server, or error once with the last
// error when every server failed. With no usable server, error runs at once with "no Cash
// Accounts look-up servers". Servers other than http or https are skipped with a diagnostic.
void lookup_asynch_all(const LookupOptions& options, int number, LookupAllSuccess on_success,
                       LookupFailure on_error, const std::string& name = "",
                       const std::string& collision_prefix = "",
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// =============================================================================================
// The wallet companion: every registration the wallet has seen, in its own transactions or
// from outside (look-ups, the transaction dialog), which of them are proven against the local
// header chain, and the queries the windows ask. It proves the registrations that are not
// wallet transactions with a verifier job of its own.
//
// Locking: one non-reentrant lock guards all state. It is taken after the wallet's lock and
// before the wallet file's; the companion never takes the wallet's lock while holding its own.
// Events are collected while it is held and fired once it is released (and, when the wallet's
// lock is held by the caller, once that is released too).

// One proven registration: the hash (hex) of the block the local chain holds at its height.
struct VerifTx {
    std::string txid;
    int block_height = 0;
    std::string block_hash;
    bool operator==(const VerifTx&) const = default;
};

// (lower-cased name, number, collision hash)
using MinimalHashKey = std::tuple<std::string, int, std::string>;
struct MinimalHashKeyHash {
    size_t operator()(const MinimalHashKey& key) const;
};

// The companion's lock: std::mutex, knowing its holder so that event delivery can check that
// it is never called with the lock held.
class CAPABILITY("mutex") CompanionLock {
  public:
    void lock() ACQUIRE() {
        mutex_.lock();
        owner_.store(std::this_thread::get_id());
    }
    void unlock() RELEASE() {
        owner_.store(std::thread::id());
        mutex_.unlock();
    }
    bool held_by_this_thread() const { return owner_.load() == std::this_thread::get_id(); }

  private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

class CashAcct final : public PrintError,
                       public SPVDelegate,
                       public CashAcctCompanion,
                       public std::enable_shared_from_this<CashAcct> {
  public:
    using Event = std::pair<std::string, WalletNetwork::CallbackArgs>;
    using MinimalHashCache =
        ExpiringCache<MinimalHashKey, std::optional<std::string>, MinimalHashKeyHash>;
    using ProcessedBlockCache = ExpiringCache<int, std::optional<ProcessedBlock>>;
    using BlockSuccess = std::function<void(const ProcessedBlock&)>;
    using BlockError = std::function<void(std::exception_ptr)>;

    // Made by the wallet's constructor, through the factory that init_payments installs.
    explicit CashAcct(Abstract_Wallet& wallet);

    // --- Life cycle ---------------------------------------------------------------------------
    // Once per attachment: builds the companion's own verifier job on the network.
    void start(std::shared_ptr<WalletNetwork> network) override EXCLUDES(lock_);
    // Releases the verifier job and forgets the network.
    void stop() override EXCLUDES(lock_);
    // Rebuilds all state from "cash_accounts_data" (before any thread starts).
    void load() override EXCLUDES(lock_);
    // Puts "cash_accounts_data" (none when there is nothing to keep and the file holds none),
    // and writes the file when asked.
    void save(bool write = false) override EXCLUDES(lock_);
    // The wallet's diagnostic name followed by ".CashAcct".
    std::string diagnostic_name() const override;

    // --- Queries --------------------------------------------------------------------------------
    // The proven registrations whose chosen address is among `addresses` (with `inv`: is not);
    // all proven ones when no list is given. In txid order.
    std::vector<Info> get_cashaccounts(const std::optional<std::vector<Address>>& addresses,
                                       bool inv = false) const EXCLUDES(lock_);
    // get_cashaccounts for every wallet address.
    std::vector<Info> get_wallet_cashaccounts() const EXCLUDES(lock_);
    // Proven registrations of that name (any case), optionally of that number and with a
    // collision hash starting with the prefix. In txid order.
    std::vector<Info>
    find_verified(const std::string& name, std::optional<int> number = std::nullopt,
                  const std::optional<std::string>& collision_prefix = std::nullopt) const
        EXCLUDES(lock_);
    // The one proven registration an account text names; none when it names none or several.
    std::optional<Info> get_verified(std::string_view account) const EXCLUDES(lock_);
    bool is_verified(const std::string& txid) const EXCLUDES(lock_);
    // The text form of the account. Without a minimal collision hash get_minimal_chash's
    // answer is used, which may start a look-up.
    std::string fmt_info(const Info& info,
                         const std::optional<std::string>& minimal_chash = std::nullopt,
                         bool emoji = false) EXCLUDES(lock_);
    // The entry matching the stored preference of the last entry's address, else the last
    // entry; none for an empty list.
    std::optional<Info> get_address_default(const std::vector<Info>& infos) const;
    void set_address_default(const Info& info);

    // --- Feeding from outside the wallet ----------------------------------------------------
    // A complete registration seen elsewhere; queued for a proof unless proven already. The
    // script of an already proven txid is completed from the stored proof's block, never from
    // the caller's.
    void add_ext_tx(const std::string& txid, const zelvar::ScriptOutputPtr& script) EXCLUDES(lock_);
    // A registration whose collision hash cannot be computed yet: only its height is known.
    void add_ext_incomplete_tx(const std::string& txid, int block_height,
                               const zelvar::ScriptOutputPtr& script) EXCLUDES(lock_);

    // --- Look-ups ----------------------------------------------------------------------------
    // Servers, time-outs and the shuffle of every later look-up.
    void set_lookup_options(LookupOptions options) EXCLUDES(lock_);
    // Looks up the block of account number `number` and proves every registration in it against
    // the local chain; on a background thread, success with the block or error with the error.
    // Calls for a number already being looked up wait for that look-up. ArgumentError for a
    // number below 100; without a network the error callback runs at once with "no network".
    void verify_block_asynch(int number, BlockSuccess on_success, BlockError on_error,
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt)
        EXCLUDES(lock_);
    // The proven registrations an account text names, each with its minimal collision hash
    // among those of its name in the block. Blocking (never on the network thread); none for
    // text that is no account, a failure (its error appended to `errors`), a time-out or no
    // match.
    std::optional<std::vector<std::pair<Info, std::string>>>
    resolve_verify(std::string_view account,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                   std::vector<std::exception_ptr>* errors = nullptr) EXCLUDES(lock_);
    using MinimalHashCallback =
        std::function<void(const MinimalHashKey& key, const std::string& minimal_chash)>;
    // The minimal collision hash when known, else the full one; online an unknown one is looked
    // up, and "ca_updated_minimal_chash" fires when it turns out shorter. The callback gets the
    // final answer: at once when known or offline, after the look-up otherwise (not at all when
    // it fails).
    std::string get_minimal_chash(const std::string& name, int number,
                                  const std::string& collision_hash,
                                  MinimalHashCallback on_success = {}) EXCLUDES(lock_);

    // --- Wallet hooks ---------------------------------------------------------------------------
    bool is_registration_output(const zelvar::ScriptOutput& script) const override;
    void add_transaction_hook(const std::string& txid, const Transaction& tx, size_t out_n,
                              const zelvar::ScriptOutput& script) override EXCLUDES(lock_);
    void remove_transaction_hook(const std::string& txid) override EXCLUDES(lock_);
    void add_unverified_tx_hook(const std::string& txid, int height) override EXCLUDES(lock_);
    void add_verified_tx_hook(const std::string& txid, const TxMinedInfo& info,
                              const BlockHeader& header) override EXCLUDES(lock_);
    void verification_failed_hook(const std::string& txid, const std::string& reason) override
        EXCLUDES(lock_);
    void undo_verifications_hook(const std::set<std::string>& txids) override EXCLUDES(lock_);
    void on_address_addition(const Address&) override {}
    void on_address_deletion(const Address&) override {}
    void on_clear_history() override EXCLUDES(lock_);

    // --- The companion's own verifier (network thread) --------------------------------------
    std::map<std::string, int> get_unverified_txs() const override EXCLUDES(lock_);
    // Takes the wallet's lock alone first (is it a wallet transaction?), then its own.
    void add_verified_tx(const std::string& txid, const TxMinedInfo& info,
                         const BlockHeader& header) override EXCLUDES(lock_);
    bool is_up_to_date() const override EXCLUDES(lock_);
    void save_verified_tx(bool write = false) override EXCLUDES(lock_);
    std::set<std::string> undo_verifications(const Blockchain& chain, int height) override
        EXCLUDES(lock_);
    void verification_failed(const std::string& txid, const std::string& reason) override
        EXCLUDES(lock_);
    // The wallet: the verifier's "wallet_updated" then reaches the windows with the one
    // argument type every listener of that event expects.
    std::any event_object() override;

    // For tests and diagnostics.
    bool lock_held_by_this_thread() const { return lock_.held_by_this_thread(); }
    std::map<std::string, RegTx> wallet_reg_tx() const EXCLUDES(lock_);
    std::map<std::string, RegTx> ext_reg_tx() const EXCLUDES(lock_);
    std::map<std::string, RegTx> ext_incomplete_tx() const EXCLUDES(lock_);
    std::map<std::string, VerifTx> v_tx() const EXCLUDES(lock_);
    // The caches as they are now: emptying them replaces them.
    std::shared_ptr<MinimalHashCache> minimal_ch_cache() const EXCLUDES(lock_);
    std::shared_ptr<ProcessedBlockCache> processed_blocks() const EXCLUDES(lock_);

  private:
    enum class Side { none, wallet, ext };

    void reset() REQUIRES(lock_);
    // The registration of a txid: a complete entry of either map before an incomplete one,
    // the wallet's between two alike; then, when allowed, the incomplete queue's. A named side
    // receives the entry found in the two maps.
    std::optional<RegTx> find_script(const std::string& txid, bool incomplete, Side giveto)
        REQUIRES(lock_);
    // The same without moving anything.
    std::optional<RegTx> lookup_script(const std::string& txid, bool incomplete = false) const
        REQUIRES(lock_);
    // Completes the registration from the proven block and enters the proof; the Info of a
    // complete one for the event. A height below activation forgets the txid.
    std::optional<Info> record_proof(const std::string& txid, int height, const BlockHeader& header,
                                     Side giveto) REQUIRES(lock_);
    void index_proof(const VerifTx& proof, const ScriptOutput& script) REQUIRES(lock_);
    // Drops the proof and its index entries (every index set is searched when the script is
    // gone and `force`); with `remove_spv` the verifier job also forgets its proof.
    void remove_verified_tx(const std::string& txid, bool force, bool remove_spv) REQUIRES(lock_);
    // Every trace of the txid: proof, all registration maps and the queue.
    void forget_txid(const std::string& txid, bool remove_spv) REQUIRES(lock_);
    nlohmann::json state_json() const REQUIRES(lock_);
    // Fires the events on the network the companion was started with, once neither its own
    // lock nor the wallet's is held by this thread.
    void fire(std::vector<Event> events) EXCLUDES(lock_);
    std::shared_ptr<Abstract_Wallet> wallet() const { return wallet_.lock(); }
    // Proves a looked-up block (on the look-up's thread); raises the verification's error.
    ProcessedBlock verify_block_synch(const std::string& server, int number,
                                      const LookupResult& result, std::chrono::milliseconds timeout)
        EXCLUDES(lock_);
    // Answers the callers waiting for a number's look-up when it goes out of scope: with the
    // block when one was set, else with the error (a generic one when none was set).
    struct InFlight {
        std::shared_ptr<CashAcct> self;
        int number;
        std::optional<ProcessedBlock> block = std::nullopt;
        std::exception_ptr error = nullptr;
        ~InFlight();
    };
    // Hands the outcome to every caller waiting for the number's look-up.
    void finish_in_flight(int number, const std::optional<ProcessedBlock>& block,
                          std::exception_ptr error) EXCLUDES(lock_);
    // The registration of that name and collision hash in the block and its minimal collision
    // hash among the block's registrations of the name; none with a diagnostic when missing.
    std::optional<std::pair<Info, std::string>>
    minimal_chash_in_block(const ProcessedBlock& block, const std::string& name,
                           const std::string& collision_hash) const;

    // The wallet's constructor runs this one's, before any shared owner of the wallet exists:
    // the pointer is used by load() only, which the wallet calls itself, and turned into the
    // weak reference every later call goes through.
    Abstract_Wallet* const loading_wallet_;
    std::weak_ptr<Abstract_Wallet> wallet_;
    const std::string name_;

    mutable CompanionLock lock_;
    std::map<std::string, RegTx> wallet_reg_tx_ GUARDED_BY(lock_);
    std::map<std::string, RegTx> ext_reg_tx_ GUARDED_BY(lock_);
    std::map<std::string, RegTx> ext_incomplete_tx_ GUARDED_BY(lock_);
    std::map<std::string, VerifTx> v_tx_ GUARDED_BY(lock_);
    // Look-up only: results are built in txid order from v_tx_.
    std::unordered_map<AddressOrUnknown, std::set<std::string>> v_by_addr_ GUARDED_BY(lock_);
    std::unordered_map<std::string, std::set<std::string>> v_by_name_ GUARDED_BY(lock_);
    std::map<std::string, int> ext_unverif_ GUARDED_BY(lock_);
    // Replaced whole to be emptied; each has its own lock for single operations.
    std::shared_ptr<MinimalHashCache> minimal_ch_cache_ GUARDED_BY(lock_);
    std::shared_ptr<ProcessedBlockCache> processed_blocks_ GUARDED_BY(lock_);
    // Account number → the callbacks waiting for that block's look-up.
    std::map<int, std::vector<std::pair<BlockSuccess, BlockError>>>
        _blocks_in_flight GUARDED_BY(lock_);
    std::shared_ptr<WalletNetwork> network_ GUARDED_BY(lock_);
    std::shared_ptr<WalletVerifier> verifier_ GUARDED_BY(lock_);
    LookupOptions lookup_options_ GUARDED_BY(lock_);
};

// The wallet's companion as its concrete type; null when the factory was not installed.
std::shared_ptr<CashAcct> cashacct_of(const Abstract_Wallet& wallet);

} // namespace zelvar::cashacct
