#pragma once
// The core of every wallet: which transactions touch the wallet's addresses and how (own
// outputs created, own coins spent, spends whose funded output is not yet known to be own),
// the per-address histories the synchronizer delivers, balances and coins with coinbase
// maturity, frozen addresses and coins, labels, and loading and saving all of it in the
// wallet file. Also the verification state (heights, positions and their proofs) and the
// attachment to a network: the cleaner, the synchronizer and verifier jobs, and their saves.
//
// Locking: one re-entrant `WalletLock` guards every map below and every reader takes it.
// Order: wallet → Cash Accounts companion → storage → synchronizer → verifier. No wallet lock
// is held across a call into the network (only the job controls, which take their own small
// locks, are called under it). Network events and the
// "set_label" hook run after the outermost wallet lock is released, on the releasing thread.

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "zelvar/base/hooks.h"
#include "zelvar/base/invariant.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/wallet/coinchooser.h"
#include "zelvar/wallet/receive_requests.h"
#include "zelvar/wallet/spv_delegate.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/synchronizer_host.h"
#include "zelvar/wallet/wallet_history.h"
#include "zelvar/wallet/wallet_network.h"
#include "zelvar/wallet/wallet_window.h"

namespace zelvar {

class Abstract_Wallet;

namespace hooks {
// A label changed: (wallet, key, new text or absent when removed). Fired from any thread that
// sets a label, with the wallet lock released.
inline Hook<void(Abstract_Wallet&, const std::string&, const std::optional<std::string>&)>
    set_label{"set_label", HookThread::any};
} // namespace hooks

// A re-entrant mutex that knows its owner and depth, with calls deferred until the outermost
// release. A capability for the analysis (taken through WalletGuard); re-entry is run-time
// only, so a function holding it calls, rather than re-takes, code that takes it.
class CAPABILITY("mutex") WalletLock {
  public:
    WalletLock() = default;
    WalletLock(const WalletLock&) = delete;
    WalletLock& operator=(const WalletLock&) = delete;

    void lock() ACQUIRE();
    bool try_lock() TRY_ACQUIRE(true);
    // The outermost release runs the deferred calls after unlocking, in their order.
    void unlock() RELEASE();
    bool held_by_this_thread() const;
    // How many wallet locks, of every wallet, this thread holds (re-entries counted).
    static int thread_hold_count();
    // Runs `fn` now when this thread does not hold the lock, else at the outermost release.
    void defer(std::function<void()> fn);

  private:
    void taken();

    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;                                      // written by the owner only
    std::chrono::steady_clock::time_point held_since_{}; // profiling builds only
    std::vector<std::function<void()>> deferred_;
};

using WalletGuard = LockGuard<WalletLock>;

// ---------------------------------------------------------------------------------------------
// Seams for the parts built later. Each has a no-op default.

// The Cash Accounts companion. Its calls are made under the wallet lock; it takes its own lock
// after the wallet's.
class CashAcctCompanion {
  public:
    virtual ~CashAcctCompanion() = default;
    // Whether an output script is a registration.
    virtual bool is_registration_output(const ScriptOutput&) const { return false; }
    virtual void add_transaction_hook(const std::string& /*tx_hash*/, const Transaction&,
                                      size_t /*out_n*/, const ScriptOutput&) {}
    virtual void remove_transaction_hook(const std::string& /*tx_hash*/) {}
    virtual void add_unverified_tx_hook(const std::string& /*tx_hash*/, int /*height*/) {}
    virtual void add_verified_tx_hook(const std::string& /*tx_hash*/, const TxMinedInfo&,
                                      const BlockHeader&) {}
    virtual void verification_failed_hook(const std::string& /*tx_hash*/,
                                          const std::string& /*reason*/) {}
    virtual void undo_verifications_hook(const std::set<std::string>& /*tx_hashes*/) {}
    virtual void on_address_addition(const Address&) {}
    virtual void on_address_deletion(const Address&) {}
    virtual void on_clear_history() {}
    virtual void load() {}
    virtual void save(bool /*write*/ = false) {}
    // Attaching and detaching, called by the wallet without its lock held: the companion
    // starts and stops a verifier job of its own.
    virtual void start(std::shared_ptr<WalletNetwork> /*network*/) {}
    virtual void stop() {}
};

// Token information of a coin: the token and its quantity (a baton carries none).
struct SlpTokenInfo {
    std::string token_id; // hex
    uint64_t amount = 0;
    bool baton = false;
    bool operator==(const SlpTokenInfo&) const = default;
};

// The token index as the wallet sees it. By default the wallet builds one over the SLP
// module's wallet data; the factory slot below replaces it.
class WalletTokenIndex {
  public:
    virtual ~WalletTokenIndex() = default;
    virtual void add_tx(const std::string& /*txid*/, const Transaction&) {}
    virtual void rm_tx(const std::string& /*txid*/) {}
    virtual void clear() {}
    virtual void load() {}
    virtual void save() {}
    // Whether the stored index must be rebuilt after loading.
    virtual bool needs_rebuild() const { return false; }
    virtual void rebuild() {}
    // The token carried by output "h:n", when the index holds it.
    virtual std::optional<SlpTokenInfo> token_info_for_txo(const std::string& /*txo*/) const {
        return std::nullopt;
    }
};

class InvoiceStore; // built by the payments subsystem through its factory slot
class Contacts;

// ---------------------------------------------------------------------------------------------

// An own output the wallet can spend (or has spent, in get_addr_io).
struct Coin {
    Address address;
    int64_t value = 0;
    std::string prevout_hash;
    uint32_t prevout_n = 0;
    int height = 0; // <= 0: unconfirmed
    bool coinbase = false;
    bool is_frozen_coin = false;
    std::optional<SlpTokenInfo> slp_token;

    // "h:n"
    std::string name() const;
};

struct TxoEntry {
    uint32_t n = 0;
    int64_t value = 0;
    bool coinbase = false;
    bool operator==(const TxoEntry&) const = default;
};

// (height, confirmations, timestamp)
struct TxHeight {
    int height = 0;
    int conf = 0;
    int64_t timestamp = 0;
    bool operator==(const TxHeight&) const = default;
};

// (for change, index) in a deterministic wallet; the key in an imported-key wallet.
using AddressIndex = std::variant<std::pair<bool, int>, PublicKey>;

struct AddrIO {
    std::map<std::string, std::tuple<int, int64_t, bool>> received; // "h:n" → (height, v, cb)
    std::map<std::string, int> sent;                                // "h:n" → spending height
    // The names in `sent` whose spending transaction has its Merkle proof.
    std::set<std::string> sent_proven;
};

struct UtxoOptions {
    std::optional<std::vector<Address>> domain = std::nullopt; // default: get_addresses()
    bool exclude_frozen = false;
    bool mature = false;
    bool confirmed_only = false;
    std::set<Address>* addrs_out = nullptr; // receives each address that gave a coin
    bool exclude_slp = true;
};

class KeyStore;

// The signing slots of an own input, one function per kind of wallet.
namespace sig_info {
// One key store: its signer name for (change, index), one empty slot, num_sig 1.
void standard(TxInput& txin, const KeyStore& keystore, bool change, int index);
// m-of-n: every key store's signer name in name order, n empty slots, num_sig m, no pubkeys.
void multisig(TxInput& txin, const std::vector<KeyStore*>& keystores, int m, bool change,
              int index);
// An imported key: the key's hex, one empty slot, num_sig 1.
void imported_key(TxInput& txin, const PublicKey& pubkey);
// An imported address: "fd" and the address's output script, one empty slot, no num_sig.
void imported_address(TxInput& txin, const Address& address);
} // namespace sig_info

class Abstract_Wallet : public PrintError,
                        public SPVDelegate,
                        public SynchronizerHost,
                        public std::enable_shared_from_this<Abstract_Wallet> {
  public:
    static constexpr int max_change_outputs = 3;
    static constexpr int DEFAULT_CHANGE_ADDR_SUBS_LIMIT = 1000;

    using TxiMap =
        std::map<std::string, std::map<Address, std::vector<std::pair<std::string, int64_t>>>>;
    using TxoMap = std::map<std::string, std::map<Address, std::vector<TxoEntry>>>;

    // Only initialises members; load_from_storage() reads the file (the kind's overrides are
    // reachable only after construction).
    explicit Abstract_Wallet(std::shared_ptr<WalletStorage> storage);
    ~Abstract_Wallet() override;
    Abstract_Wallet(const Abstract_Wallet&) = delete;
    Abstract_Wallet& operator=(const Abstract_Wallet&) = delete;

    // The wallet file's base name; one name for the diagnostics and both job interfaces.
    std::string diagnostic_name() const override;

    // The loading sequence, in its documented order.
    void load_from_storage();

    // Factory slots the later subsystems fill at start-up.
    static inline std::function<std::shared_ptr<CashAcctCompanion>(Abstract_Wallet&)>
        cashacct_factory;
    static inline std::function<std::shared_ptr<WalletTokenIndex>(Abstract_Wallet&)>
        token_index_factory;
    static inline std::function<std::shared_ptr<InvoiceStore>(Abstract_Wallet&)>
        invoice_store_factory;
    static inline std::function<std::shared_ptr<Contacts>(Abstract_Wallet&)> contacts_factory;

    WalletLock& lock() const RETURN_CAPABILITY(lock_) { return lock_; }
    WalletStorage& storage() const override { return *storage_; }
    // For parts that keep the storage beyond a call (the contacts).
    const std::shared_ptr<WalletStorage>& storage_ptr() const { return storage_; }

    // --- Kind-specific parts (Part of the wallet kinds) -------------------------------------
    std::vector<Address> get_receiving_addresses() const override { return {}; }
    std::vector<Address> get_change_addresses() const override { return {}; }
    // The lengths of the two lists, which a kind that keeps them can tell without a copy.
    virtual size_t receiving_address_count() const { return get_receiving_addresses().size(); }
    virtual size_t change_address_count() const { return get_change_addresses().size(); }
    // Receiving addresses, then change addresses.
    std::vector<Address> get_addresses() const;
    // Error "Address {} not found" for a foreign address.
    virtual AddressIndex get_address_index(const Address& address) const;
    void synchronize() override {}
    virtual bool is_beyond_limit(const Address&, bool /*is_change*/) { return false; }
    // is_beyond_limit of each of `addresses`, in one pass for a whole chain.
    virtual std::vector<bool> beyond_limit_flags(const std::vector<Address>& addresses,
                                                 bool is_change);
    // The kind's name for "wallet_type", when it has one.
    virtual std::optional<std::string> wallet_type_name() const { return std::nullopt; }
    virtual void load_keystore() {}
    virtual void load_addresses() {}
    virtual void save_addresses() {}
    // Before a history rebuild, a standard wallet cuts its receiving chain to the gap limit and
    // its change chain to 20 (the synchronizer derives the rest again) and answers true.
    virtual bool cut_chains_for_rebuild() { return false; }
    // The first element of the status of the address's receive request (filled by the
    // receive-request module); absent skips the event.
    virtual std::optional<int> receive_request_status(const Address& address) const;

    // --- Answers of the wallet kinds ---------------------------------------------------------
    // The four kinds override these. The defaults answer for a wallet without key stores.
    // Key stores are listed in name order ("x1/", "x10/", "x2/", ... compared as text).
    virtual std::vector<KeyStore*> get_keystores() const { return {}; }
    virtual KeyStore* get_keystore() const { return nullptr; }
    virtual bool is_watching_only() const { return true; }
    virtual bool can_change_password() const { return false; }
    virtual bool has_seed() const { return false; }
    virtual bool is_deterministic() const { return false; }
    virtual bool is_multisig() const { return false; }
    virtual bool is_hardware() const { return false; }
    virtual bool can_export() const { return false; }
    virtual std::optional<std::string> get_master_public_key() const { return std::nullopt; }
    virtual std::vector<std::string> get_master_public_keys() const { return {}; }
    virtual std::string get_fingerprint() const { return {}; }
    virtual bool can_import_address() const { return false; }
    virtual bool can_import_privkey() const { return false; }
    virtual bool can_delete_address() const { return false; }
    virtual TxInType get_txin_type(const Address& /*address*/) const { return TxInType::p2pkh; }
    // Public keys (hex) of an own address, in key-store name order.
    virtual std::vector<std::string> get_public_keys(const Address& /*address*/) const {
        return {};
    }
    // The own address paid to by one public key, when there is one (messages to a key).
    virtual std::optional<Address> pubkey_to_address(const std::string& /*pubkey_hex*/) const {
        return std::nullopt;
    }
    // Fills the signing slots of an input spending an own address (the kinds call the slot
    // functions of namespace `sig_info` below).
    virtual void add_input_sig_info(TxInput& /*txin*/, const Address& /*address*/) const {}
    //
    // The kinds (wallet_kinds.h) are four final classes; the shared layers of their family are
    // not classes but these parts:
    // - Simple_Wallet (one key store under "keystore", its password): a detail::KeyStoreSlots
    //   of one name, with update_password below.
    // - ImportedWalletBase (no chain, p2pkh, deletable addresses): detail::ImportedAddresses or
    //   the Imported_KeyStore's own list, with forget_address below for deletion.
    // - Deterministic_Wallet (receiving and change chains, gap limit): an AddressChain over
    //   the kind's AddressDeriver.
    // - Simple_Deterministic_Wallet (keys of one key store on the chains): Standard_Wallet's
    //   derive_pubkeys and answers.
    //
    // Puts the key stores back into the storage (no write).
    virtual void save_keystore() {}
    // The file records a password ("use_encryption").
    virtual bool has_password() const { return storage().use_encryption(); }
    // Re-encrypts every key store that can change its password, then records the new password
    // in the file (whole-file encryption when `encrypt_file`) and writes it, if the file exists
    // already. An absent old password while the wallet has one, or a wrong one, raises
    // InvalidPassword with nothing changed. (wallet_kinds.cpp)
    virtual void update_password(const std::optional<std::string>& old_password,
                                 const std::optional<std::string>& new_password,
                                 bool encrypt_file = false);

  protected:
    // The bookkeeping half of deleting an imported address: drops its history and every
    // transaction no other address lists, with their fees, verification and raw form. Takes
    // the wallet lock; does not write. (wallet_kinds.cpp)
    void forget_address(const Address& address);

  public:
    // --- Network and verification state (wallet_verify.cpp) ---------------------------------
    // The verifier and synchronizer jobs call these on the network thread; each takes the
    // wallet lock inside, and the events they cause fire after it is released.
    std::shared_ptr<WalletNetwork> network() const;
    void set_network(std::shared_ptr<WalletNetwork> network);
    void set_synchronizer(std::shared_ptr<WalletSynchronizer> synchronizer);

    // The program's version text, shown in window titles.
    static std::string mavrin_version();
    std::any event_object() override;

    // Read without the lock by any thread (commands, the daemon's status).
    bool is_up_to_date() const override;
    // Under the wallet lock with its saves: true also saves addresses and transactions, the
    // proofs when the verifier has none outstanding, and writes the file.
    void set_up_to_date(bool flag) override;

    // A height of 0 for a proven transaction undoes the proof, here and in the verifier.
    void add_unverified_tx(const std::string& tx_hash, int tx_height);
    std::map<std::string, int> get_unverified_txs() const override;
    UnverifiedChanges get_unverified_txs_since(std::optional<uint64_t> since) const override;
    void add_verified_tx(const std::string& tx_hash, const TxMinedInfo& info,
                         const BlockHeader& header) override;
    // Puts "verified_tx3" and the Cash Accounts state.
    void save_verified_tx(bool write = false) override;
    // Every proof at or above `height` is undone, whatever the header there now says: a
    // competing block is often found within the same second, so an equal timestamp proves
    // nothing. Each undone transaction waits for a proof again at its history height (its
    // proven height when no history lists it), since an unchanged history brings no new
    // delivery that would queue it.
    std::set<std::string> undo_verifications(const Blockchain& chain, int height) override;
    void verification_failed(const std::string& tx_hash, const std::string& reason) override;
    // Unverified transactions with a height above 0.
    int get_unverified_tx_pending_count() const;
    int get_local_height() const;
    TxHeight get_tx_height(const std::string& tx_hash) const;
    std::pair<int64_t, int64_t> get_txpos(const std::string& tx_hash) const;
    std::optional<TxMinedInfo> get_verified_tx(const std::string& tx_hash) const;
    // The hash of the followed chain's header at `height`, online and 0 <= height <= local
    // height; absent otherwise and for the all-zero hash.
    std::optional<std::string> get_block_hash(int height) const EXCLUDES(lock_);
    // The block hash at a confirmed transaction's height; absent for one in the mempool.
    std::optional<std::string> get_tx_block_hash(const std::string& tx_hash) const EXCLUDES(lock_);

    // Every history entry becomes unverified unless proven; then a held transaction that is
    // neither is dropped.
    void prepare_for_verifier();
    // With a network: the pruned-output cleaner, the two jobs and the Cash Accounts companion.
    // Without one the wallet stays offline. Call it without the wallet lock.
    void start_threads(std::shared_ptr<WalletNetwork> network) EXCLUDES(lock_);
    // Online: the companion stops, the synchronizer saves and both jobs are released, the
    // cleaner stops, "stored_height" keeps the network's height. Always: save_network_state.
    void stop_threads() EXCLUDES(lock_);
    // Addresses, transactions, proofs, "frozen_coins", change reservations; then writes.
    void save_network_state();
    // Refetches everything from the server, keeping labels, contacts, receive requests and
    // frozen state. Error when not connected or when the jobs are not running.
    void rebuild_history() EXCLUDES(lock_);
    // Online: waits (polling every 0.1 s) for a connection, then marks the wallet not up to
    // date and waits until the synchronizer reports it up to date, telling `progress` each
    // time. TimeoutException once `timeout` seconds have passed. Offline: one synchronize.
    // `clock` and `sleep` (seconds) are the real ones when empty.
    void wait_until_synchronized(const std::function<void(const std::string&)>& progress = {},
                                 std::optional<double> timeout = std::nullopt, Clock clock = {},
                                 const std::function<void(double)>& sleep = {}) EXCLUDES(lock_);
    // Up to date, both jobs (when present) up to date, and no pruned spend waiting.
    bool is_fully_settled_down() const EXCLUDES(lock_);

    // --- Transactions and histories --------------------------------------------------------
    void add_transaction(const std::string& tx_hash, const TransactionPtr& tx);
    void remove_transaction(const std::string& tx_hash);
    void receive_history_callback(const Address& address, const TxHistory& hist,
                                  const std::map<std::string, int64_t>& tx_fees) override;
    void receive_tx_callback(const std::string& tx_hash, const TransactionPtr& tx,
                             int tx_height) override;
    void add_tx_to_history(const std::string& tx_hash);

    std::vector<TxHistory> get_history_values() const override;
    std::vector<std::pair<Address, TxHistory>> get_history_items() const override;
    TxHistory get_address_history(const Address& address) const override;
    bool is_found() const;
    size_t get_num_tx(const Address& address) const;
    TransactionPtr get_transaction(const std::string& tx_hash) const;
    std::map<std::string, TransactionPtr> get_transactions() const;
    bool has_transaction(const std::string& tx_hash) const override;
    // Outpoint ("txid:n") → the wallet transaction spending it, for those of `outpoints` that
    // one spends: a look-up per outpoint in the spend index, without copying the maps.
    std::map<std::string, std::string> get_spends_of(const std::set<std::string>& outpoints) const
        EXCLUDES(lock_);

    // Copies of the maps, for views and tests.
    TxiMap get_txi() const;
    TxoMap get_txo() const;
    std::map<std::string, std::string> get_pruned_txo() const;
    std::set<std::string> get_pruned_txo_values() const;
    std::map<std::string, std::set<Address>> get_tx_addr_hist() const;
    std::map<std::string, int64_t> get_tx_fees() const;
    // Prevout hash → hashes of the wallet transactions whose `txi` spends one of its outputs.
    std::map<std::string, std::set<std::string>> get_spend_index() const;
    // The same index computed from `txi` alone (consistency checks).
    std::map<std::string, std::set<std::string>> rebuild_spend_index() const;

    // --- Coins and balances ----------------------------------------------------------------
    AddrIO get_addr_io(const Address& address) const;
    std::map<std::string, Coin> get_addr_utxo(const Address& address);
    int64_t get_addr_received(const Address& address) const;
    Balance get_addr_balance(const Address& address, bool exclude_frozen_coins = false) override;
    // get_addr_balance of each address, in their order.
    std::vector<Balance> get_addr_balances(const std::vector<Address>& addresses);
    Balance get_balance(const std::optional<std::vector<Address>>& domain = std::nullopt,
                        bool exclude_frozen_coins = false, bool exclude_frozen_addresses = false);
    Balance get_frozen_balance();
    std::vector<Coin> get_utxos(const UtxoOptions& options = {});

    // --- Addresses -------------------------------------------------------------------------
    bool is_mine(const Address& address) const;
    bool is_change(const Address& address) const;
    void add_address(const Address& address, bool for_change = false);
    void invalidate_address_set_cache();

    // Part of the address queries shared by every kind.
    bool address_is_old(const Address& address, int age_limit = 2) const;
    std::vector<Address> get_unused_addresses(bool for_change = false, bool frozen_ok = true);
    std::optional<Address> get_unused_address(bool for_change = false, bool frozen_ok = true);
    std::optional<Address> get_receiving_address(bool frozen_ok = true);
    bool is_used(const Address& address);
    bool is_empty(const Address& address);
    int limit_change_addr_subs() const override;
    void set_limit_change_addr_subs(std::optional<int> value);
    bool is_retired_change_addr(const Address& address) const;
    bool has_history(const Address& address) const;
    // has_history of each address, in their order.
    std::vector<bool> have_history(const std::vector<Address>& addresses) const;

    // Raw receive-request records by address (filled by the receive-request module).
    std::map<Address, json> get_receive_requests() const;
    void set_receive_request(const Address& address, json record);

    // --- Receive requests (wallet_requests.cpp) ---------------------------------------------
    // ValueError when both OP_RETURN kinds are given.
    receive_request make_payment_request(const Address& address, std::optional<int64_t> amount,
                                         const std::string& memo, std::optional<int64_t> expiration,
                                         const RequestExtras& extras = {}) const;
    // Stores the request, then publishes it under "requests_dir"; a failure to publish
    // propagates with the request already stored.
    void add_payment_request(const receive_request& request, const SimpleConfig& config,
                             bool set_address_label = true, bool save = true);
    bool remove_payment_request(const Address& address, const SimpleConfig& config,
                                bool clear_address_label_if_no_tx = true, bool save = true);
    bool remove_payment_request(const std::string& address, const SimpleConfig& config,
                                bool clear_address_label_if_no_tx = true, bool save = true);
    std::optional<receive_request> get_payment_request(const Address& address,
                                                       const SimpleConfig& config) const;
    // (status, confirmations); (PR_UNKNOWN, absent) without a request.
    std::pair<int, std::optional<int>> get_request_status(const Address& address) const;
    std::pair<bool, std::optional<int>> get_payment_status(const Address& address,
                                                           int64_t amount) const;
    bool has_payment_request(const Address& address) const;
    std::vector<receive_request> get_sorted_requests(const SimpleConfig& config) const;
    // InvalidPassword, with the request left unsigned, for a wrong password.
    void sign_payment_request(const Address& address, const std::string& alias,
                              const Address& alias_addr,
                              const std::optional<std::string>& password);
    // The record with "address" as storage text.
    json serialize_request(const receive_request& request) const;
    void save_payment_requests(bool write = true);
    // The time of new requests and of expiry; empty: the system clock.
    Clock request_clock;

    // --- Frozen state ----------------------------------------------------------------------
    bool is_frozen(const Address& address) const;
    bool is_frozen_coin(const std::string& txo) const;
    // Corrects a stale flag on the record.
    bool is_frozen_coin(Coin& coin) const;
    std::set<std::string> is_frozen_coin(const std::set<std::string>& txos) const;
    bool set_frozen_state(const std::vector<Address>& addresses, bool freeze);
    int set_frozen_coin_state(const std::vector<std::string>& txos, bool freeze,
                              bool temporary = false);
    int set_frozen_coin_state(std::vector<Coin>& coins, bool freeze, bool temporary = false);
    std::set<Address> get_frozen_addresses() const;
    std::set<std::string> get_frozen_coins() const;
    std::set<std::string> get_frozen_coins_tmp() const;

    // --- Labels ----------------------------------------------------------------------------
    bool set_label(const std::string& key, const std::optional<std::string>& text,
                   bool save = true);
    bool set_label(const Address& key, const std::optional<std::string>& text, bool save = true);
    // Puts the whole label map into the file, once after many set_label(..., save=false).
    void save_labels();
    std::optional<std::string> get_label_text(const std::string& key) const;
    std::map<std::string, std::string> get_labels() const;

    // --- Save points -----------------------------------------------------------------------
    void save_transactions(bool write = false);
    void clear_history();

    bool use_change() const;
    bool multiple_change() const;

    // --- Spending (wallet_spend.cpp) -------------------------------------------------------
    static constexpr int64_t DEFAULT_RELAY_FEE = 5000; // satoshis per kB
    static constexpr int64_t MAX_RELAY_FEE = 50000;
    static constexpr int64_t DUST_THRESHOLD = 546; // whatever the network
    // The highest fee a spend may pay, in satoshis per byte of its estimated size.
    static constexpr int64_t SPEND_FEE_RATE_CEILING = 50;

    // The fee of a spend: absent (the configuration's rate), a fixed fee, or size → fee.
    using FeeArg = std::variant<std::monostate, int64_t, std::function<int64_t(size_t)>>;

    // The server's relay fee when it gives a non-zero one, else 5000; never above 50,000.
    static int64_t relayfee(std::optional<int64_t> server_relay_fee);
    int64_t relayfee() const;
    static int64_t dust_threshold(const WalletNetwork* /*network*/) { return DUST_THRESHOLD; }
    int64_t dust_threshold() const { return DUST_THRESHOLD; }

    // Unfrozen, mature, token-free coins of the domain (default: every address); unconfirmed
    // ones only when "confirmed_only" is off and this is not an invoice payment.
    std::vector<Coin> get_spendable_coins(const std::optional<std::vector<Address>>& domain,
                                          const SimpleConfig& config, bool isInvoice = false);

    // The input record of a coin, completed when its address is own: type from get_txin_type,
    // value from the address's received coins, then the kind's signing slots.
    TxInput add_input_info(const Coin& coin) const;
    // The same completion of a record in place; nothing for a foreign or absent address.
    void add_input_info(TxInput& txin) const;
    // The records of a coin list, reading each address's coins once.
    std::vector<TxInput> add_input_info(const std::vector<Coin>& coins) const;

    // The unsigned spend of `inputs` paying `outputs` (at most one of them SpendMax): coins
    // chosen by the privacy chooser, change to `change_addr` or the wallet's change policy, BIP
    // 69 order, the local height as lock time. `random` picks the last-resort change address
    // (default: the system source). NotEnoughFunds, ExcessiveFee above 50 satoshis per byte,
    // Error "More than one output set to spend max" / "Can't find a change address!".
    TransactionPtr make_unsigned_transaction(const std::vector<Coin>& inputs,
                                             const std::vector<PaymentOutput>& outputs,
                                             const SimpleConfig& config,
                                             const FeeArg& fixed_fee = {},
                                             const std::optional<Address>& change_addr = {},
                                             std::optional<bool> sign_schnorr = std::nullopt,
                                             RandomSource* random = nullptr);

    // Up to `count` change addresses without history, label or reservation: released ones
    // first, then the last 20 of the change chain, then new ones. Temporary reservations last
    // until the wallet is reopened.
    std::vector<Address> reserve_change_addresses(int count, bool temporary = false);
    // ValueError unless `address` is a change address; it becomes free for the next
    // reservation.
    void unreserve_change_address(const Address& address);
    // The wallet's own change addresses, reused by every spend until a transaction using them
    // is seen.
    std::vector<Address> get_default_change_addresses(int count);
    // Puts "change_reserved_default", "change_reserved" and "change_unreserved" (temporary
    // reservations included, so they are free after a reload). No write.
    void save_change_reservations();
    std::set<Address> get_change_reserved_tmp() const;
    // The history part of a save whose large maps are copied now and stored by the returned
    // call, made once the wallet lock is released (see set_up_to_date).
    std::function<void()> save_transactions_after_release();
    std::function<void()> save_verified_tx_after_release();
    // The first receiving address: a placeholder payee for fee estimates.
    std::optional<Address> dummy_address() const;
    // A new address at the end of the change chain; absent for kinds that derive none.
    virtual std::optional<Address> create_new_change_address() { return std::nullopt; }
    // --- end of spending ---

    // --- Signing, keys, messages, sweep, pruned-output cleaner (wallet_sign.cpp) ------------
    // None of these holds the wallet lock across a server request: the network thread needs
    // that lock for its callbacks. Call them without holding it.

    // False for a complete transaction; otherwise whether some key store can fill a slot (BIP32
    // stores first learn which own address each "fd" signer name stands for).
    bool can_sign(const Transaction& tx);
    // The funding transaction: the wallet's own copy, else (online) the server's, accepted only
    // when its txid is `tx_hash`. Absent when it cannot be obtained.
    TransactionPtr get_input_tx(const std::string& tx_hash) EXCLUDES(lock_);
    // Every input without a value gets the value of the output it spends and the funding
    // transaction as prev_tx; an input whose funding transaction cannot be obtained stays as it
    // is (its signature hash then fails).
    void add_input_values_to_tx(Transaction& tx) EXCLUDES(lock_);
    // For device key stores: prev_tx on every input (when a device that can sign needs it), and
    // output_info for each output paying an own change address, keyed by the address's
    // storage text: {"index": [change flag, n], "xpubs": master public keys ordered as their
    // keys for that address sort, "m": m or null, "script_type": input type name}.
    void add_hw_info(Transaction& tx) EXCLUDES(lock_);
    // Nothing for a watching-only wallet. The password is checked by every able key store
    // before any signature is made (InvalidPassword); a store raising UserCancelled is skipped.
    void sign_transaction(Transaction& tx, const std::optional<std::string>& password,
                          bool use_cache = false) EXCLUDES(lock_);
    // InvalidPassword when the first key store rejects the password.
    void check_password(const std::optional<std::string>& password) const;

    // 65-byte recoverable signature with the key of an own address.
    bytes sign_message(const Address& address, std::string_view message,
                       const std::optional<std::string>& password);
    // The plain bytes of a "BIE1" message to the key `pubkey_hex` of an own address.
    bytes decrypt_message(const std::string& pubkey_hex, std::string_view message,
                          const std::optional<std::string>& password);
    // The WIF of the key of an own address (empty for a watching-only wallet). Deterministic
    // kinds: the key at the address's index, for the wallet's input type; the imported-key
    // kind overrides it with the stored key.
    virtual std::string export_private_key(const Address& address,
                                           const std::optional<std::string>& password) const;
    // m of an m-of-n wallet (absent for the other kinds), for device signing.
    virtual std::optional<int> multisig_m() const { return std::nullopt; }

    // Schnorr is possible unless the wallet is multisig or has a device key store; when not
    // and `reasons` is given, the reason is put at its front.
    bool is_schnorr_possible(std::deque<std::string>* reasons = nullptr) const;
    // Possible, and "sign_schnorr" non-zero (absent: on for a wallet that can sign unless the
    // fast curve library is in use without fast Schnorr signing).
    bool is_schnorr_enabled() const;
    void set_schnorr_enabled(bool flag);

    // Sweeping the coins of outside keys (WIF or minikey texts). The inputs found on the
    // server, at most `imax`, and their keys. ValueError for a p2sh WIF (named by its 1-based
    // position) and when nothing is found; the server's errors pass through.
    static std::pair<std::vector<TxInput>, KeyPairMap>
    sweep_preparations(const std::vector<std::string>& privkeys, WalletNetwork& network,
                       size_t imax = 100);
    // One output of everything minus the fee (absent: the configuration's estimate for the
    // size) to `recipient`, BIP 69 order, the network's height as lock time, signed.
    // NotEnoughFunds with the documented texts when the remainder is negative or dust.
    static TransactionPtr sweep(const std::vector<std::string>& privkeys, WalletNetwork& network,
                                const class SimpleConfig& config, const Address& recipient,
                                std::optional<int64_t> fee = std::nullopt, size_t imax = 100,
                                bool sign_schnorr = false);

    // The background thread that drops pruned spends (`pruned_txo`) of outputs that are not
    // own. Online only. Time and waits are injectable for tests; empty members mean the real
    // ones.
    struct CleanerOptions {
        std::function<double()> clock; // seconds, monotonic
        // Waits on `cv` (with `lock` held) until ready() or `seconds` have passed.
        std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           double seconds, const std::function<bool()>& ready)>
            wait;
        // Whether the wallet is synchronised; work is done only then. Default: always.
        std::function<bool()> is_up_to_date;
        // Receives each diagnostic line. Default: the wallet's diagnostics.
        std::function<void(const std::string&)> log;
    };
    void start_pruned_txo_cleaner_thread(CleanerOptions options = {});
    // The wallet forgets the thread, then asks it to end and waits at most 3.0 s; a thread
    // that does not end is left to finish on its own (it holds only weak references).
    void stop_pruned_txo_cleaner_thread();
    // A message to the cleaner: "h:n" watches a new pruned spend, "r_h:n" stops watching an
    // entry that was resolved. Nothing happens while no cleaner runs.
    void pruned_txo_cleaner_send(const std::string& message);
    bool pruned_txo_cleaner_running() const;

    // The spendable coins of the domain, make_unsigned_transaction, then signing.
    TransactionPtr mktx(const std::vector<PaymentOutput>& outputs,
                        const std::optional<std::string>& password, const SimpleConfig& config,
                        const FeeArg& fee = {},
                        const std::optional<Address>& change_addr = std::nullopt,
                        const std::optional<std::vector<Address>>& domain = std::nullopt,
                        std::optional<bool> sign_schnorr = std::nullopt);
    // --- end of signing ---

    // --- History views and export (wallet_history.cpp) --------------------------------------
    // Each view takes the wallet lock while it reads.

    // The value change of one address: own outputs minus own coins spent; absent for a pruned
    // spender.
    std::optional<int64_t> get_tx_delta(const std::string& tx_hash, const Address& address) const;
    history::WalletDelta get_wallet_delta(const Transaction& tx) const;
    history::TxInfo get_tx_info(const Transaction& tx) const;
    // The extended delta and information in one pass.
    std::pair<history::WalletDelta2, history::TxInfo2>
    get_tx_extended_info(const Transaction& tx) const;
    // Rows oldest first (newest first with `reverse`), with running balances.
    std::vector<history::TxHistory>
    get_history(const std::optional<std::vector<Address>>& domain = std::nullopt,
                bool reverse = false);
    // Newest first. Call it without holding the wallet lock: the input fetch it waits for
    // reads the wallet's transactions on another thread (under the lock no fetch is started,
    // and fees that need one stay "--").
    std::vector<history::export_history_item>
    export_history(const history::ExportOptions& options = {}) EXCLUDES(lock_);
    // The transaction's own label, else its default label.
    std::string get_label(const std::string& tx_hash) const;
    // For a transaction that spends no own coin, the labels of its own output addresses.
    std::string get_default_label(const std::string& tx_hash) const;
    // get_label of each row's transaction, under one lock; a long list goes once through the
    // maps instead of searching them for each row.
    std::vector<std::string> get_labels_of(const std::vector<history::TxHistory>& rows) const;
    // (status 0 to 9, text) for history lists; timestamp 0 means none.
    std::pair<int, std::string> get_tx_status(const std::string& tx_hash, int height, int conf,
                                              int64_t timestamp) const;
    // --- end of history views ---

    std::shared_ptr<CashAcctCompanion> cashacct;
    std::shared_ptr<WalletTokenIndex> slp;
    std::shared_ptr<InvoiceStore> invoices;
    std::shared_ptr<Contacts> contacts;

    // The desktop window showing this wallet; expired while none does.
    std::weak_ptr<WalletWindow> weak_window() const EXCLUDES(lock_);
    void set_weak_window(std::weak_ptr<WalletWindow> window) EXCLUDES(lock_);

  protected:
    // Runs `fn` once the outermost wallet lock is released, if the wallet still exists.
    void defer_event(std::function<void(Abstract_Wallet&)> fn);
    void fire_network_event(const std::string& event, WalletNetwork::CallbackArgs args);
    // The receive-request event step for a held transaction.
    void payment_received_step(const std::string& tx_hash);

    std::shared_ptr<WalletStorage> storage_;

  private:
    void load_transactions() REQUIRES(lock_);
    // What every history save stores beside the large maps: tokens and change reservations.
    void save_small_history_parts() REQUIRES(lock_);
    void build_reverse_history() REQUIRES(lock_);
    void check_history() REQUIRES(lock_);
    void drop_cache(const Address& address) REQUIRES(lock_);
    void drop_all_caches() REQUIRES(lock_);
    // Drops the caches of every address whose history lists the transaction: its coins and
    // spends are confirmed or not with its proof.
    void drop_caches_listing(const std::string& tx_hash) REQUIRES(lock_);
    bool is_proven(const std::string& tx_hash) const REQUIRES(lock_) {
        return verified_tx_.count(tx_hash) != 0;
    }
    // What a spend needs of each own address, worked out once: a coin list holds many coins of
    // the same address, and each answer would search the address lists or walk its history.
    struct OwnInputMemo {
        struct Entry {
            bool mine = false;
            TxInType type = TxInType::unknown;
            // Valid while the lock that filled it is held.
            const AddrIO* io = nullptr;
            // The received coin after the last one looked up (its coins come in key order), once
            // one is found; valid as `io` is.
            std::optional<decltype(AddrIO::received)::const_iterator> next_received;
            // The estimated size of a completed input of the address, once asked.
            std::optional<size_t> size;
        };
        std::map<Address, Entry> by_address;
        std::string name; // a coin's name, formed without a new string per coin
        // The entry last looked up: a coin list holds an address's coins side by side.
        const Address* last_address = nullptr;
        Entry* last_entry = nullptr;

        // The address's entry if it has one.
        Entry* find(const Address& address) {
            if (last_address && *last_address == address)
                return last_entry;
            auto it = by_address.find(address);
            if (it == by_address.end())
                return nullptr;
            last_address = &it->first;
            last_entry = &it->second;
            return last_entry;
        }
    };
    OwnInputMemo::Entry& memo_entry(OwnInputMemo& memo, const Address& address) const
        REQUIRES(lock_);
    // Gives an own coin's record the wallet's type and its value as get_addr_io's received coins
    // list it, and answers its address; null (the record unchanged) for any other.
    const Address* own_input_address(TxInput& txin, OwnInputMemo& memo) const REQUIRES(lock_);
    // What get_tx_height and get_txpos answer from a transaction's entries in verified_tx_ and
    // unverified_tx_ (null where it has none).
    static TxHeight tx_height_of(const TxMinedInfo* verified, const int* unverified,
                                 int local_height);
    static std::pair<int64_t, int64_t> txpos_of(const TxMinedInfo* verified, const int* unverified);
    // The labels of these own output addresses, joined as a default label.
    std::string default_label_of(const TxoMap::mapped_type& outputs) const REQUIRES(lock_);
    // The height a history lists the transaction at; absent when none lists it.
    std::optional<int> history_height(const std::string& tx_hash) const REQUIRES(lock_);
    // get_addr_io without a copy; callers hold the lock.
    const AddrIO& addr_io(const Address& address) const REQUIRES(lock_);
    // The coins of an address's history entries: the latest height of each transaction, the
    // transactions in hash order, a later coin of the same name winning.
    AddrIO build_addr_io(const Address& address) const REQUIRES(lock_);
    // What balances and coin lists need of an address, kept until its entries change. The
    // AddrIO itself, a map entry with a name for every coin ever received, is built only when
    // asked for: the balance of a large wallet needs none of those names.
    struct CachedAddrIO {
        // `proven`: the transaction has its Merkle proof; only then is the coin (or its
        // spend) confirmed, whatever height the server gave.
        struct Output {
            int height = 0;
            int64_t value = 0;
            bool coinbase = false;
            bool proven = false;
            std::optional<int> spent_height; // absent while unspent
            bool spend_proven = false;
        };
        struct Unspent {
            std::string txo;
            int height = 0;
            int64_t value = 0;
            bool coinbase = false;
            bool proven = false;
        };
        std::vector<Output> outputs;  // one for each coin received
        std::vector<Unspent> unspent; // in key order
        std::optional<AddrIO> io;
        // outputs and unspent of io; `verified` tells which transactions are proven.
        void summarise(const std::map<std::string, TxMinedInfo>& verified);
    };
    const CachedAddrIO& cached_addr_io(const Address& address) const REQUIRES(lock_);
    void fill_addr_io_cache() const REQUIRES(lock_);
    // Calls fn(txo, height, value, coinbase, proven) for each unspent coin in key order.
    template <class F> void for_each_addr_utxo(const Address& address, F&& fn) REQUIRES(lock_);
    // The txi entry (prevout → spender) is moved to the index; callers hold the lock.
    void index_spend(const std::string& prevout, const std::string& spender) REQUIRES(lock_);
    void unindex_spend(const std::string& prevout_hash, const std::string& spender) REQUIRES(lock_);
    void add_pruned(const std::string& prevout, const std::string& spender) REQUIRES(lock_);
    // Records the pruned spend without telling the cleaner (loading).
    void put_pruned(const std::string& prevout, const std::string& spender) REQUIRES(lock_);
    void unmark_pruned_spender(const std::string& spender) REQUIRES(lock_);
    Coin make_coin(const Address& address, const std::string& txo, int height, int64_t value,
                   bool coinbase) const REQUIRES(lock_);
    void refresh_address_sets() const;

    mutable WalletLock lock_;
    std::weak_ptr<WalletWindow> weak_window_ GUARDED_BY(lock_);

    std::shared_ptr<WalletNetwork> network_;
    std::shared_ptr<WalletSynchronizer> synchronizer_;
    std::shared_ptr<WalletVerifier> verifier_ GUARDED_BY(lock_);
    std::atomic<bool> up_to_date_{false};
    // While start_threads waits for the jobs, the network thread may already derive addresses;
    // they are handed to the synchronizer once its control is known.
    bool jobs_starting_ GUARDED_BY(lock_) = false;
    std::vector<std::pair<Address, bool>> addresses_awaiting_synchronizer_ GUARDED_BY(lock_);

    TxiMap txi_ GUARDED_BY(lock_);
    TxoMap txo_ GUARDED_BY(lock_);
    std::map<std::string, std::string> pruned_txo_ GUARDED_BY(lock_);
    std::set<std::string> pruned_txo_values_ GUARDED_BY(lock_);
    // Spender → how many entries of pruned_txo_ it has (the keys are pruned_txo_values_).
    std::map<std::string, int> pruned_spend_count_ GUARDED_BY(lock_);
    std::map<std::string, std::set<std::string>> spent_by_ GUARDED_BY(lock_);
    std::map<std::string, int64_t> tx_fees_ GUARDED_BY(lock_);
    std::map<std::string, TransactionPtr> transactions_ GUARDED_BY(lock_);
    std::map<Address, TxHistory> history_ GUARDED_BY(lock_);
    std::map<std::string, std::set<Address>> tx_addr_hist_ GUARDED_BY(lock_);
    std::map<std::string, TxMinedInfo> verified_tx_ GUARDED_BY(lock_);
    std::map<std::string, int> unverified_tx_ GUARDED_BY(lock_);
    // Every addition to unverified_tx_ and change of a height, numbered, oldest first: the log
    // holds all changes numbered above its floor. It is dropped whole when it grows long or an
    // entry leaves unproven (unverified_reset), and an older question is then answered with
    // the whole map.
    uint64_t unverified_generation_ GUARDED_BY(lock_) = 0;
    uint64_t unverified_log_floor_ GUARDED_BY(lock_) = 0;
    std::vector<std::pair<uint64_t, std::string>> unverified_log_ GUARDED_BY(lock_);
    void unverified_changed(const std::string& tx_hash) REQUIRES(lock_);
    void unverified_reset() REQUIRES(lock_);
    std::map<Address, Balance> addr_bal_cache_ GUARDED_BY(lock_);
    mutable std::map<Address, CachedAddrIO> addr_io_cache_ GUARDED_BY(lock_);
    std::optional<Balance>
        total_bal_cache_ GUARDED_BY(lock_); // the whole wallet, no frozen exclusions
    std::set<Address> frozen_addresses_ GUARDED_BY(lock_);
    std::set<std::string> frozen_coins_ GUARDED_BY(lock_);
    std::set<std::string> frozen_coins_tmp_ GUARDED_BY(lock_);
    std::map<std::string, std::string> labels_ GUARDED_BY(lock_);
    std::map<Address, json> receive_requests_ GUARDED_BY(lock_);
    std::vector<Address> change_reserved_ GUARDED_BY(lock_);
    std::vector<Address> change_reserved_default_ GUARDED_BY(lock_);
    std::vector<Address> change_unreserved_ GUARDED_BY(lock_);
    bool use_change_ = true;
    bool multiple_change_ = false;

    // --- Spending state ---
    std::set<Address>
        change_reserved_tmp_ GUARDED_BY(lock_); // reserved until the wallet is reopened
    // --- end of spending state ---
    // --- Signing state ---
    struct PrunedTxoCleaner;
    // The cleaner drops a pruned spend; its spender stays marked while it has other pruned
    // spends. False when `ser` was not pruned.
    bool drop_pruned(const std::string& ser) REQUIRES(lock_);
    std::shared_ptr<PrunedTxoCleaner> pruned_txo_cleaner_;
    // Sets wallet advice for the inputs' own addresses in the BIP32 key stores.
    void give_wallet_advice(const Transaction& tx);
    // --- end of signing state ---
    // --- History state ---
    history::WalletDelta2 wallet_delta(const Transaction& tx, bool list_spends) const;
    history::TxInfo2 tx_info(const Transaction& tx, const history::WalletDelta2& delta) const;
    // The fee of an exported row: computed from input values, fetching them if needed.
    std::optional<int64_t> export_fee(const std::string& tx_hash, const TransactionPtr& tx,
                                      std::chrono::steady_clock::time_point deadline,
                                      bool download_inputs);
    // --- end of history state ---

    // Frozen copies of the address lists, rebuilt when a list's length differs.
    mutable std::set<Address> receiving_set_, change_set_;
};

} // namespace zelvar
