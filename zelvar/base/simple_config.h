#pragma once
// The process's configuration store: the command-line options layered over the user's file
// "config" in the data directory, plus the data-directory rules and the small path helpers the
// rest of the program shares.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zelvar/base/util.h"

namespace zelvar {

class Decimal;

inline constexpr int64_t FINAL_CONFIG_VERSION = 2;

// What the data-directory rules look at: the kind of system and the environment. Kept as a
// value so that every platform's rules can be exercised anywhere.
struct PlatformEnv {
    bool posix = true;
    std::map<std::string, std::string> vars; // the environment variables that are set
    // The Android application's files directory, supplied by the application context.
    std::optional<std::filesystem::path> android_files_dir;

    std::optional<std::string> var(const std::string& name) const;
    // This process: its environment and the files directory given to set_android_files_dir.
    static PlatformEnv current();
};

// Called once by an Android host before the first store is built.
void set_android_files_dir(const std::filesystem::path& dir);

// The Android application's data folder ("data" in its files directory), or absent.
std::optional<std::filesystem::path> android_data_dir(const PlatformEnv& env);

// The per-user data directory, or absent when the environment names none.
std::optional<std::filesystem::path> user_dir(const PlatformEnv& env, bool prefer_local = false);
std::optional<std::filesystem::path> user_dir(bool prefer_local = false);

// Creates the folder (owner-only, 0700) when it does not exist; a dangling symbolic link in its
// place fails with "Dangling link: <path>". An existing folder is left alone.
void make_dir(const std::filesystem::path& path);

// Absolute form with symbolic links resolved, used to compare wallet paths.
std::filesystem::path standardize_path(const std::filesystem::path& path);
std::optional<std::filesystem::path>
standardize_path(const std::optional<std::filesystem::path>& path);

// First "wallet_N" (N = 1, 2, ...) not present in the folder.
std::string get_new_wallet_name(const std::filesystem::path& folder);

// FileNotFoundError when the data directory is gone (or was never set).
void assert_datadir_available(const std::optional<std::filesystem::path>& datadir);
// FileNotFoundError when the file is missing, telling apart a vanished data directory.
void assert_file_in_datadir_available(const std::filesystem::path& path,
                                      const std::optional<std::filesystem::path>& datadir);

// Marks a file as sparse where the file system needs to be told; nothing to do here.
void ensure_sparse_file(const std::filesystem::path& filename);

// The file layer stored in `path`/"config"; an empty object when there is none or it is unusable.
json read_user_config(const std::optional<std::filesystem::path>& path);

// The fee-estimate levels (blocks to confirmation) and the rate that caps an estimate at five
// times itself, in satoshis per kB.
constexpr std::array<int, 4> FEE_TARGETS = {25, 10, 5, 2};
constexpr int64_t MAX_FEE_RATE = 20000;

class SimpleConfig : public PrintError {
  public:
    using ReadFn = std::function<json(const std::optional<std::filesystem::path>&)>;
    using UserDirFn = std::function<std::optional<std::filesystem::path>()>;

    // Builds a store from the option map (a JSON object; null means none) and makes it the
    // current store. `read_fn` replaces read_user_config and `user_dir_fn` the per-user
    // directory of this process (tests inject both).
    static std::shared_ptr<SimpleConfig> create(json options = json::object(), ReadFn read_fn = {},
                                                UserDirFn user_dir_fn = {});

    std::string diagnostic_name() const override { return "SimpleConfig"; }

    // The command-line value if present, else the file's value, else `default_value`.
    json get(const std::string& key, const json& default_value = nullptr) const;
    // Changes the file layer (null removes the key) unless the key came from the command line.
    void set_key(const std::string& key, const json& value, bool save = true);
    bool is_modifiable(const std::string& key) const;
    // Writes the file layer to "config" unless forget_config is set or there is no data directory.
    void save_user_config();

    std::filesystem::path get_wallet_path();
    void open_last_wallet();
    void save_last_wallet(const std::filesystem::path& wallet_storage_path);
    void remove_from_recently_open(const std::string& filename);
    void set_session_timeout(int64_t seconds);
    int64_t get_session_timeout() const;
    std::string get_video_device() const;

    // Fee rates, in satoshis per 1000 bytes. The static table (fee slider positions 0 to 9).
    static constexpr std::array<int64_t, 10> fee_rates = {1000, 2000, 3000, 4000, 5000,
                                                          6000, 7000, 8000, 9000, 10000};
    // "customfee" when it reads as a whole number of at least 0, else "fee_per_kb" when that
    // does, else 1000. An unreadable custom rate is ignored rather than breaking every estimate.
    int64_t fee_per_kb() const;
    // The "customfee" rate when it reads as a whole number of at least 0.
    std::optional<int64_t> custom_fee_rate() const;
    bool has_custom_fee_rate() const;
    // Fee for a transaction of `size` bytes at fee_per_kb().
    int64_t estimate_fee(int64_t size) const;
    // rate × size / 1000, exact, truncated towards zero; ValueError when it leaves int64_t.
    static int64_t estimate_fee_for_feerate(int64_t fee_per_kb, int64_t size);
    static int64_t estimate_fee_for_feerate(const Decimal& fee_per_kb, int64_t size);
    static int64_t max_fee_rate() { return fee_rates.back(); }
    // Entry i of the static table (std::out_of_range outside 0..9).
    static int64_t static_fee(size_t i) { return fee_rates.at(i); }
    // Index of the static entry nearest to the rate; the lower index on a tie.
    static size_t static_fee_index(int64_t fee_per_kb);

    // Dynamic fees are not offered: both answer false, so servers are never asked.
    bool has_fee_estimates() const { return false; }
    bool is_fee_estimates_update_required() const { return false; }
    void update_fee_estimates(int target, int64_t fee_per_kb);
    void requested_fee_estimates();
    // i 0..3: the estimate for FEE_TARGETS[i]; i 4: the 2-block estimate × 1.5, capped at
    // 5 × MAX_FEE_RATE; absent when there is no such estimate.
    std::optional<int64_t> dynfee(int i) const;
    // The target whose estimate is nearest to the rate; -1 when there are no estimates or the
    // rate is below half the 25-block estimate.
    int reverse_dynfee(int64_t fee_per_kb) const;

    // Guarded by `lock`. Target block count → rate, and → time of its last update.
    std::map<int, int64_t> fee_estimates;
    std::map<int, int64_t> fee_estimates_last_updated;
    int64_t last_time_fee_estimates_requested = 0;

    int64_t get_config_version() const;
    bool requires_upgrade() const;
    void upgrade();

    // Layers, guarded by `lock`. Null values mean absent.
    json cmdline_options;
    // The data directory, fixed at construction.
    const std::optional<std::filesystem::path> path;

    // The file layer of a store. A request's store (create_for_request) shares the layer of the
    // directory's first live store (the daemon's), so that the long-lived store and the
    // short-lived ones never undo each other's changes when they save.
    struct FileLayer {
        std::recursive_mutex lock;
        json user_config; // null until the first store has read the file
    };

  private:
    std::shared_ptr<FileLayer> layer_;

  public:
    // Guards both layers (the file layer's own lock, so shared with the directory's other
    // stores); re-entrant so that callers may hold it across several calls.
    std::recursive_mutex& lock;
    json& user_config;

  private:
    struct Token {};

  public:
    SimpleConfig(Token, json options, ReadFn read_fn, UserDirFn user_dir_fn,
                 bool join_layer = false);

    // A store for one request: the same as create, but on the file layer of the directory's
    // first live store, and it never becomes the current store.
    static std::shared_ptr<SimpleConfig> create_for_request(json options);

  private:
    static std::shared_ptr<FileLayer>
    file_layer_for(const std::optional<std::filesystem::path>& path, const ReadFn& read_fn,
                   bool join);
    static json normalized_options(json options);
    std::optional<std::filesystem::path> mavrin_path(const UserDirFn& user_dir_fn) const;
    int64_t config_version_value(bool diagnose) const;
    void convert_version_2();
    void rename_auto_cycle(json& layer, bool deprecation_warning);
};

// The store built last that is still alive; null before the first store (or after all are gone).
std::shared_ptr<SimpleConfig> get_config();
void set_config(const std::shared_ptr<SimpleConfig>& config);

// Folder of the header files: the Android data folder when ANDROID_DATA is set, else the data
// directory.
std::optional<std::filesystem::path>
get_headers_dir(const SimpleConfig& config, const PlatformEnv& env = PlatformEnv::current());

} // namespace zelvar
