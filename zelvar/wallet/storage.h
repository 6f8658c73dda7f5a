#pragma once
// The wallet file: one map of JSON values held in memory, shared by every part that keeps
// per-wallet state. Reads plain and whole-file-encrypted files, hands out copies under its
// lock, records changes and writes the whole file back atomically and privately. Also decides
// whether a file must be split or upgraded (storage_upgrade.cpp does both) and what set-up
// action an incomplete file still needs.
//
// A large map or list is held as its text in the file's layout ("packed"), not as a JSON tree:
// the tree takes several times the memory of the text, and the wallet keeps its own typed copy
// of those maps. Such a value is parsed when it is read and written back as it stands.
//
// Locking: the storage lock is re-entrant and guards the map, the modified flag and the write.
// Wallet code takes the wallet lock first; the storage calls no wallet code or hook under it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvar/base/hooks.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/wallet/wallet_file_lock.h"

namespace zelvar {

inline constexpr int OLD_SEED_VERSION = 4;
inline constexpr int NEW_SEED_VERSION = 11;
inline constexpr int FINAL_SEED_VERSION = 17; // the current format, under "seed_version"

// [m, n] for an m-of-n wallet type ("2of3"); absent otherwise.
std::optional<std::pair<int, int>> multisig_type(std::string_view wallet_type);

// Reading or writing the file failed; the previous file is intact.
class WalletFileError : public Error {
  public:
    explicit WalletFileError(const std::string& text) : Error(text) {}
};

// The file cannot be used as it is: an unsupported or newer format, a failed conversion step,
// or several accounts. Nothing was changed or written.
class WalletUpgradeError : public Error {
  public:
    explicit WalletUpgradeError(const std::string& text) : Error(text) {}
};

class WalletStorage;

namespace hooks {
// A plug-in's pending set-up action for the wallet (non-empty answer wins). Fired where the
// wallet is opened, which for the daemon is a command thread.
inline Hook<std::optional<std::string>(WalletStorage&)> get_action{"get_action", HookThread::any};
} // namespace hooks

class WalletStorage : public PrintError {
  public:
    // A missing file (or a memory-only storage) starts as {"seed_version": 17}, modified. An
    // existing file is read; a plain one is loaded at once, an encrypted one waits for decrypt.
    // A file storage first takes the wallet's lock (WalletFileInUse when another process keeps
    // it) and holds it until destroyed, then removes the temporary files of killed writes.
    explicit WalletStorage(const std::filesystem::path& path, bool manual_upgrades = false,
                           bool in_memory_only = false);

    std::string diagnostic_name() const override { return "WalletStorage"; }

    const std::filesystem::path& path() const { return path_; }
    bool manual_upgrades() const { return manual_upgrades_; }
    bool in_memory_only() const { return in_memory_only_; }
    bool modified() const;
    // Hex of the compressed file-key public key while whole-file encryption is on.
    std::optional<std::string> pubkey() const;
    // The text last read from or written to an encrypted file; empty for a plain one, whose
    // text is not kept once it is loaded.
    std::string raw() const;

    // Installs the map parsed from `text` (JSON, or the old literal notation), loads the plug-in
    // that provides its wallet type, then, unless manual_upgrades, refuses a file needing a
    // split and upgrades an old one.
    void load_data(std::string_view text);

    bool is_encrypted() const;
    bool file_exists() const;

    // What a client needs to know before it hands a command to the daemon, read without the
    // wallet's lock (the daemon holds it while the wallet is loaded). Files are replaced
    // atomically, so the read sees one whole version.
    struct FileFlags {
        bool encrypted = false;
        bool use_encryption = false; // of a plain file
    };
    static FileFlags read_file_flags(const std::filesystem::path& path);

    // The file key of a password: PBKDF2-HMAC-SHA512 (empty salt, 1024 rounds) modulo n.
    static EC_KEY get_key(std::string_view password);
    // InvalidPassword for a wrong password; the storage then stays as it was.
    void decrypt(std::string_view password);
    void set_password(std::optional<std::string_view> password, bool encrypt);
    // Whether the file records a password ("use_encryption"). Only the boolean true the wallet
    // writes counts, so that every reader of a stored file agrees on what it says.
    bool use_encryption() const;

    // A copy of the stored value; `default_` when missing or null.
    json get(const std::string& key, json default_ = nullptr) const;
    // Calls fn(value) with the stored value itself (null when missing) under the storage lock:
    // loading reads the large maps this way, since a copy of them costs as much as the parse.
    // fn must not call back into wallet code that takes other locks.
    // fn runs on the caller's thread under the caller's own locks, which the analysis cannot
    // follow into this call, so neither template is analysed.
    template <class F> void read(const std::string& key, F&& fn) const NO_THREAD_SAFETY_ANALYSIS {
        LockGuard<RecursiveMutex> g(lock_);
        if (auto p = packed_.find(key); p != packed_.end()) {
            fn(unpack(p->second)); // a tree for the call only
            return;
        }
        static const json absent;
        auto it = data_.find(key);
        fn(it == data_.end() ? absent : *it);
    }
    // Calls fn(entry key, entry value) for each entry of a stored map, in key order, under the
    // storage lock; nothing when the value is missing or no map. A packed map is read entry by
    // entry and each value handed over as read, so that the whole map never exists as a tree.
    // fn may move from the value; the same rule on locks holds as for read().
    template <class F> void read_entries(const std::string& key, F&& fn) const {
        read_entries(key, fn, [](const std::string&, std::string_view) { return false; });
    }
    // The same, where each entry of a packed map is first offered as its text: text_fn(entry
    // key, value text) reads it and answers true, or answers false to have it parsed and
    // handed to fn. Loading reads its largest maps so, without a tree for every entry.
    template <class F, class T>
    void read_entries(const std::string& key, F&& fn, T&& text_fn) const NO_THREAD_SAFETY_ANALYSIS {
        LockGuard<RecursiveMutex> g(lock_);
        if (auto p = packed_.find(key); p != packed_.end()) {
            if (p->second.front() != '{')
                return;
            std::vector<PackedEntry> entries;
            if (split_packed_map(p->second, entries)) {
                std::string entry;
                for (const PackedEntry& e : entries) {
                    entry_key(e, entry);
                    if (!text_fn(static_cast<const std::string&>(entry), e.value))
                        fn(static_cast<const std::string&>(entry), json::parse(e.value));
                }
                return;
            }
            // Not in the writer's layout (never expected): the general reader, entry by entry.
            std::string entry;
            json::parser_callback_t cb = [&](int depth, json::parse_event_t event,
                                             json& parsed) NO_THREAD_SAFETY_ANALYSIS {
                if (depth != 1)
                    return true;
                switch (event) {
                case json::parse_event_t::key:
                    entry = parsed.get<std::string>();
                    // A nested value is only built under a kept key; a plain one is handed
                    // over whatever the answer.
                    return true;
                case json::parse_event_t::value:
                case json::parse_event_t::object_end:
                case json::parse_event_t::array_end:
                    fn(static_cast<const std::string&>(entry), std::move(parsed));
                    return false;
                default:
                    return true;
                }
            };
            [[maybe_unused]] const json rest = json::parse(p->second, cb);
            return;
        }
        auto it = data_.find(key);
        if (it == data_.end() || !it->is_object())
            return;
        for (const auto& [k, v] : it->items())
            fn(k, json(v));
    }
    // Stores a copy of a changed value (null removes the key) and marks the storage modified.
    void put(const std::string& key, json value);
    // For a value taken under a caller's lock and stored after releasing it: the sequence
    // number is reserved when the value is taken, and a put older than the key's last one is
    // dropped, so that a slow writer never replaces a newer value with its older one.
    uint64_t reserve_put_sequence() { return next_put_sequence_.fetch_add(1) + 1; }
    void put(const std::string& key, json value, uint64_t sequence);
    // Values stored together: a write sees all of them or none, so the file never pairs maps
    // taken at different moments.
    class PutBatch {
      public:
        void add(std::string key, json value);

      private:
        friend class WalletStorage;
        struct Item {
            std::string key;
            std::optional<std::string> text; // packed, for a large value
            json value;
        };
        std::vector<Item> items_;
    };
    void put(PutBatch batch, uint64_t sequence);
    // Saves the map when modified: nothing for a memory-only storage or from a thread that may
    // not write wallets (the change then waits for a later write).
    void write();

    bool requires_split() const;
    // Writes one new file per account (never over an existing file) and returns their paths.
    std::vector<std::filesystem::path> split_accounts();
    bool requires_upgrade() const;
    // Converts the map to the current format on a copy; installs and writes it on success only.
    void upgrade();
    int get_seed_version() const;

    std::optional<std::string> get_action();

  private:
    struct NewFile {};
    // A storage for a file that is being created from `data` (split); believed absent.
    WalletStorage(NewFile, const std::filesystem::path& path, json data);

    void write_locked() REQUIRES(lock_);
    void put_locked(const std::string& key, std::optional<std::string> text, json value,
                    uint64_t sequence) REQUIRES(lock_);
    void write_text_atomic(const std::string& text) REQUIRES(lock_);
    std::string serialise_locked() const REQUIRES(lock_);
    static json unpack(const std::string& text);
    // One entry of a packed map: its key as written (escapes included) and its value's text.
    struct PackedEntry {
        std::string_view key, value;
    };
    // The entries of a packed map's text, found by its layout alone: strings hold no raw line
    // break, each entry starts on a line indented by 8, and a map or list value ends on the
    // next line indented by 8. False for a text in another layout.
    static bool split_packed_map(std::string_view text, std::vector<PackedEntry>& out);
    static void entry_key(const PackedEntry& entry, std::string& out);
    // Turns every packed value back into a tree, for the steps that work on the whole map.
    void unpack_all_locked() REQUIRES(lock_);

    const std::filesystem::path path_;
    const bool manual_upgrades_;
    const bool in_memory_only_;
    // Set at construction, released with the storage.
    std::shared_ptr<WalletFileLock> file_lock_;

    mutable RecursiveMutex lock_;
    json data_ GUARDED_BY(lock_) = json::object();
    // Values held as their text, indented as in the file; no key is in both maps.
    std::map<std::string, std::string> packed_ GUARDED_BY(lock_);
    std::atomic<uint64_t> next_put_sequence_{0};
    std::map<std::string, uint64_t> put_sequence_ GUARDED_BY(lock_); // of each key's last put
    bool file_exists_ GUARDED_BY(lock_) = false;
    bool modified_ GUARDED_BY(lock_) = false;
    std::optional<std::string> pubkey_ GUARDED_BY(lock_);
    std::string raw_ GUARDED_BY(lock_);
};

namespace detail {
// The format version of a map (refusing unsupported and newer ones); `path` names the file in
// the refusal text.
int storage_seed_version(const json& data, const std::filesystem::path& path);
// Whether a conversion step for versions [lo, hi] runs at `version`: skipped above, refused
// below the range.
bool storage_upgrade_step_needed(int version, int lo, int hi);
// All conversion steps on `data`, ending with "seed_version" 17.
void storage_run_upgrade(json& data, const std::filesystem::path& path);
// "m/44'/<coin>'/<account>'" with the active chain's coin type.
std::string storage_bip44_derivation(int account);

// The stages of an encrypted file's body, for measuring them: zlib at the default level, the
// growing-buffer inflate, and the one-line JSON form that is compressed.
bytes storage_compress(std::string_view text);
std::string storage_inflate(byte_span in);
std::string storage_one_line_json(const json& data);

// Test seam: called with the temporary file's path after it is written and flushed, before it
// is renamed into place. An exception from it fails the write.
using StorageWriteFault = std::function<void(const std::filesystem::path& tmp)>;
void set_storage_write_fault(StorageWriteFault fault);
} // namespace detail

} // namespace zelvar
