#pragma once
// The process's configuration store: the command-line options layered over the user's file
// "config" in the data directory, plus the data-directory rules and the small path helpers the
// rest of the program shares.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zelvar/util.h"

namespace zelvar {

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

    int64_t get_config_version() const;
    bool requires_upgrade() const;
    void upgrade();

    // Guards both layers; re-entrant so that callers may hold it across several calls.
    mutable std::recursive_mutex lock;
    // Layers, guarded by `lock`. Null values mean absent.
    json cmdline_options;
    json user_config;
    // The data directory, fixed at construction.
    const std::optional<std::filesystem::path> path;

  private:
    struct Token {};

  public:
    SimpleConfig(Token, json options, ReadFn read_fn, UserDirFn user_dir_fn);

  private:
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
