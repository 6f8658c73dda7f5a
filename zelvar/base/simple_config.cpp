#include "zelvar/base/simple_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/printf.h>
#include <sys/stat.h>

#include "zelvar/base/atomic_file.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/json_truth.h"

namespace zelvar {

namespace fs = std::filesystem;

namespace {

bool all_digits(const std::string& s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The file's bytes: indent 4, sorted keys (nlohmann objects are ordered maps), ASCII only.
std::string config_text(const json& layer) {
    return layer.dump(4, ' ', true, json::error_handler_t::replace);
}

std::mutex current_mutex;
// Stores in the order they were made current; the last live one is the current store.
std::vector<std::weak_ptr<SimpleConfig>> current_stores;

std::optional<fs::path> android_files_dir_value;
std::mutex android_mutex;

} // namespace

// ---------------------------------------------------------------------------------------------
// Platform and paths

std::optional<std::string> PlatformEnv::var(const std::string& name) const {
    auto it = vars.find(name);
    if (it == vars.end())
        return std::nullopt;
    return it->second;
}

PlatformEnv PlatformEnv::current() {
    PlatformEnv env;
#ifdef _WIN32
    env.posix = false;
#else
    env.posix = true;
#endif
    for (const char* name : {"ANDROID_DATA", "HOME", "APPDATA", "LOCALAPPDATA"})
        if (const char* v = std::getenv(name))
            env.vars[name] = v;
    std::lock_guard g(android_mutex);
    env.android_files_dir = android_files_dir_value;
    return env;
}

void set_android_files_dir(const fs::path& dir) {
    std::lock_guard g(android_mutex);
    android_files_dir_value = dir;
}

std::optional<fs::path> android_data_dir(const PlatformEnv& env) {
    if (!env.android_files_dir)
        return std::nullopt;
    return *env.android_files_dir / "data";
}

std::optional<fs::path> user_dir(const PlatformEnv& env, bool prefer_local) {
    if (env.var("ANDROID_DATA"))
        return android_data_dir(env);
    if (env.posix) {
        if (auto home = env.var("HOME"))
            return fs::path(*home) / ".zelvar";
    }
    auto appdata = env.var("APPDATA");
    auto localappdata = env.var("LOCALAPPDATA");
    if (appdata || localappdata) {
        if (!appdata || (localappdata && prefer_local))
            return fs::path(*localappdata) / "Zelvar";
        return fs::path(*appdata) / "Zelvar";
    }
    return std::nullopt;
}

std::optional<fs::path> user_dir(bool prefer_local) {
    return user_dir(PlatformEnv::current(), prefer_local);
}

void make_dir(const fs::path& path) {
    std::error_code ec;
    if (fs::exists(path, ec))
        return;
    if (fs::is_symlink(fs::symlink_status(path, ec)))
        throw Error("Dangling link: " + path.string());
    // Created owner-only from the start; the umask can only narrow it, so set it exactly after.
    if (::mkdir(path.c_str(), S_IRWXU) != 0) {
        int err = errno;
        if (err == EEXIST && fs::is_directory(path, ec))
            return; // made by someone else meanwhile
        throw Error("Cannot create directory " + path.string() + ": " + std::strerror(err));
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec)
        throw Error("Cannot set permissions of " + path.string() + ": " + ec.message());
}

fs::path standardize_path(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec)
        abs = path;
    fs::path canon = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : canon;
}

std::optional<fs::path> standardize_path(const std::optional<fs::path>& path) {
    if (!path)
        return std::nullopt;
    return standardize_path(*path);
}

std::string get_new_wallet_name(const fs::path& folder) {
    for (int64_t i = 1;; ++i) {
        std::string name = "wallet_" + std::to_string(i);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(folder / name, ec)))
            return name;
    }
}

void assert_datadir_available(const std::optional<fs::path>& datadir) {
    std::error_code ec;
    if (datadir && fs::exists(*datadir, ec))
        return;
    if (!datadir)
        throw FileNotFoundError(_("No Zelvar datadir is set.") + "\n" +
                                _("Use the option -D to give one."));
    throw FileNotFoundError(_("Zelvar datadir does not exist. Was it deleted while running?") +
                            "\n" +
                            fmt::format(fmt::runtime(_("Should be at {}")), datadir->string()));
}

void assert_file_in_datadir_available(const fs::path& path,
                                      const std::optional<fs::path>& datadir) {
    std::error_code ec;
    if (fs::exists(path, ec))
        return;
    assert_datadir_available(datadir);
    throw FileNotFoundError(_("Cannot find file but datadir is there.") + "\n" +
                            fmt::format(fmt::runtime(_("Should be at {}")), path.string()));
}

void ensure_sparse_file(const fs::path&) {}

json read_user_config(const std::optional<fs::path>& path) {
    if (!path) {
        print_error("No data directory: the config file is not read.");
        return json::object();
    }
    fs::path config_path = *path / "config";
    std::error_code ec;
    if (!fs::exists(config_path, ec))
        return json::object();
    json result;
    try {
        std::ifstream in(config_path, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot open");
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.bad())
            throw std::runtime_error("cannot read");
        result = json::parse(ss.str());
    } catch (const std::exception&) {
        print_error("Warning: Cannot read config file.", config_path.string());
        return json::object();
    }
    if (!result.is_object())
        return json::object();
    return result;
}

// ---------------------------------------------------------------------------------------------
// The store

std::shared_ptr<SimpleConfig> SimpleConfig::create(json options, ReadFn read_fn,
                                                   UserDirFn user_dir_fn) {
    auto config = std::make_shared<SimpleConfig>(Token{}, std::move(options), std::move(read_fn),
                                                 std::move(user_dir_fn));
    set_config(config);
    return config;
}

json SimpleConfig::normalized_options(json options) {
    if (options.is_null())
        options = json::object();
    if (!options.is_object())
        throw ValueError("configuration options must be a JSON object");
    options.erase("config_version");
    return options;
}

std::shared_ptr<SimpleConfig> SimpleConfig::create_for_request(json options) {
    return std::make_shared<SimpleConfig>(Token{}, std::move(options), ReadFn{}, UserDirFn{},
                                          /*join_layer=*/true);
}

std::shared_ptr<SimpleConfig::FileLayer>
SimpleConfig::file_layer_for(const std::optional<fs::path>& path, const ReadFn& read_fn,
                             bool join) {
    // An injected reader stands for a file of its own; so does a store without a directory.
    if (read_fn || !path)
        return std::make_shared<FileLayer>();
    static std::mutex layers_mutex;
    static std::map<fs::path, std::weak_ptr<FileLayer>> layers;
    const fs::path key = standardize_path(*path);
    std::lock_guard g(layers_mutex);
    std::erase_if(layers, [](const auto& entry) { return entry.second.expired(); });
    auto existing = layers[key].lock();
    if (existing && join)
        return existing;
    auto layer = std::make_shared<FileLayer>();
    if (!existing)
        layers[key] = layer;
    return layer;
}

SimpleConfig::SimpleConfig(Token, json options, ReadFn read_fn, UserDirFn user_dir_fn,
                           bool join_layer)
    : cmdline_options(normalized_options(std::move(options))), path(mavrin_path(user_dir_fn)),
      layer_(file_layer_for(path, read_fn, join_layer)), lock(layer_->lock),
      user_config(layer_->user_config) {
    std::lock_guard g(lock);
    // A layer another store of the directory has read (always an object then) is used as it is.
    if (user_config.is_null()) {
        user_config = read_fn ? read_fn(path) : read_user_config(path);
        if (!user_config.is_object() || user_config.empty())
            user_config = json{{"config_version", FINAL_CONFIG_VERSION}};
    }
    rename_auto_cycle(cmdline_options, true);
    if (requires_upgrade())
        upgrade();
}

std::optional<fs::path> SimpleConfig::mavrin_path(const UserDirFn& user_dir_fn) const {
    // Only the command-line layer is consulted: the file is read from the folder chosen here.
    std::optional<fs::path> dir;
    if (auto given = cmdline_options.find("zelvar_path");
        given != cmdline_options.end() && given->is_string() &&
        !given->get_ref<const std::string&>().empty())
        dir = fs::path(given->get<std::string>());
    else
        dir = user_dir_fn ? user_dir_fn() : user_dir();
    if (!dir) {
        print_error("No data directory: files kept there are not read or written.");
        return std::nullopt;
    }
    make_dir(*dir);
    auto flag = [&](const char* name) {
        auto it = cmdline_options.find(name);
        return it != cmdline_options.end() && json_truthy(*it);
    };
    if (flag("testnet"))
        *dir /= "testnet";
    else if (flag("testnet4"))
        *dir /= "testnet4";
    else if (flag("scalenet"))
        *dir /= "scalenet";
    if (flag("testnet") || flag("testnet4") || flag("scalenet"))
        make_dir(*dir);

    fs::path obsolete = *dir / "recent_servers";
    std::error_code ec;
    if (fs::exists(obsolete, ec)) {
        fs::remove(obsolete, ec);
        if (ec)
            print_error("Cannot remove", obsolete.string(), ec.message());
    }
    print_error("zelvar directory", dir->string());
    return dir;
}

void SimpleConfig::rename_auto_cycle(json& layer, bool deprecation_warning) {
    auto old_it = layer.find("auto_cycle");
    if (old_it == layer.end())
        return;
    if (!layer.contains("auto_connect")) {
        json value = *old_it;
        layer["auto_connect"] = std::move(value);
        if (deprecation_warning)
            print_stderr(fmt::format(
                "Note that the {} variable has been deprecated. You should use {} instead.",
                "auto_cycle", "auto_connect"));
    }
    layer.erase("auto_cycle");
}

json SimpleConfig::get(const std::string& key, const json& default_value) const {
    std::lock_guard g(lock);
    if (auto it = cmdline_options.find(key); it != cmdline_options.end() && !it->is_null())
        return *it;
    if (auto it = user_config.find(key); it != user_config.end() && !it->is_null())
        return *it;
    return default_value;
}

void SimpleConfig::set_key(const std::string& key, const json& value, bool save) {
    std::lock_guard g(lock);
    if (cmdline_options.contains(key)) {
        print_stderr(
            fmt::sprintf("Warning: not changing config key '%s' set on the command line", key));
        return;
    }
    if (value.is_null())
        user_config.erase(key);
    else
        user_config[key] = value;
    if (save)
        save_user_config();
}

bool SimpleConfig::is_modifiable(const std::string& key) const {
    std::lock_guard g(lock);
    return !cmdline_options.contains(key);
}

void SimpleConfig::save_user_config() {
    std::lock_guard g(lock);
    if (json_truthy(get("forget_config")))
        return;
    if (!path) {
        print_error("No data directory: the config file is not saved.");
        return;
    }
    fs::path config_path = *path / "config";
    try {
        write_file_atomic(config_path, config_text(user_config));
    } catch (const AtomicWriteError& e) {
        print_error("Warning: Cannot save config file.", e.what());
    }
}

fs::path SimpleConfig::get_wallet_path() {
    std::lock_guard g(lock);
    if (auto wallet_path = json_string(get("wallet_path")); wallet_path && !wallet_path->empty()) {
        // Relative to the working directory at start, which the entry point records as `cwd`.
        if (auto cwd = json_string(get("cwd")))
            return fs::path(*cwd) / *wallet_path;
        return fs::path(*wallet_path);
    }
    if (auto last = json_string(get("default_wallet_path")); last && !last->empty()) {
        std::error_code ec;
        if (fs::exists(*last, ec))
            return fs::path(*last);
    }
    assert_datadir_available(path);
    fs::path wallets = *path / "wallets";
    make_dir(wallets);
    fs::path new_path = wallets / "default_wallet";
    fs::path old_path = *path / "mavrin.dat";
    std::error_code ec;
    if (fs::exists(old_path, ec) && !fs::exists(new_path, ec)) {
        fs::rename(old_path, new_path, ec);
        if (ec)
            throw Error("Cannot rename " + old_path.string() + " to " + new_path.string() + ": " +
                        ec.message());
    }
    return new_path;
}

void SimpleConfig::open_last_wallet() {
    std::lock_guard g(lock);
    if (!get("wallet_path").is_null())
        return;
    auto last = json_string(get("gui_last_wallet"));
    std::error_code ec;
    if (last && fs::exists(*last, ec))
        cmdline_options["default_wallet_path"] = *last;
}

void SimpleConfig::save_last_wallet(const fs::path& wallet_storage_path) {
    std::lock_guard g(lock);
    if (get("wallet_path").is_null())
        set_key("gui_last_wallet", wallet_storage_path.string());
}

void SimpleConfig::remove_from_recently_open(const std::string& filename) {
    std::lock_guard g(lock);
    json recent = get("recently_open", json::array());
    if (!recent.is_array())
        return;
    for (auto it = recent.begin(); it != recent.end(); ++it) {
        if (it->is_string() && it->get_ref<const std::string&>() == filename) {
            recent.erase(it);
            set_key("recently_open", recent);
            return;
        }
    }
}

void SimpleConfig::set_session_timeout(int64_t seconds) {
    print_error(fmt::sprintf("session timeout -> %d seconds", seconds));
    set_key("session_timeout", seconds);
}

int64_t SimpleConfig::get_session_timeout() const {
    json v = get("session_timeout", 300);
    if (v.is_number_integer())
        return v.get<int64_t>();
    return 300;
}

std::string SimpleConfig::get_video_device() const {
    auto device = json_string(get("video_device", "default"));
    if (!device || *device == "default")
        return "";
    return *device;
}

// ---------------------------------------------------------------------------------------------
// Upgrade of old files

int64_t SimpleConfig::config_version_value(bool diagnose) const {
    json v = get("config_version");
    if (v.is_null())
        return 1;
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    if (v.is_number_integer())
        return v.get<int64_t>();
    // A hand-edited or foreign value must not stop start-up: treat it as the oldest format.
    if (diagnose)
        print_error("config_version is not a whole number:", v.dump(), "- reading it as 1");
    return 1;
}

int64_t SimpleConfig::get_config_version() const {
    int64_t version = config_version_value(true);
    if (version > FINAL_CONFIG_VERSION)
        print_stderr(fmt::format("WARNING: config version ({}) is higher than ours ({})", version,
                                 FINAL_CONFIG_VERSION));
    return version;
}

bool SimpleConfig::requires_upgrade() const { return get_config_version() < FINAL_CONFIG_VERSION; }

void SimpleConfig::upgrade() {
    std::lock_guard g(lock);
    print_error("upgrading config");
    convert_version_2();
    user_config["config_version"] = FINAL_CONFIG_VERSION;
    save_user_config();
}

void SimpleConfig::convert_version_2() {
    int64_t version = config_version_value(false);
    if (version > 1)
        return;
    if (version < 1)
        throw Error(
            fmt::sprintf("config upgrade: unexpected version %d (should be %d-%d)", version, 1, 1));
    rename_auto_cycle(user_config, false);

    // "host:port:t" servers become "host:port:s"; anything unparseable is dropped.
    std::optional<std::string> converted;
    if (auto server = json_string(user_config.value("server", json()))) {
        auto last = server->rfind(':');
        auto mid = last == std::string::npos || last == 0 ? std::string::npos
                                                          : server->rfind(':', last - 1);
        if (mid != std::string::npos) {
            std::string host = server->substr(0, mid);
            std::string port = server->substr(mid + 1, last - mid - 1);
            std::string protocol = server->substr(last + 1);
            if ((protocol == "s" || protocol == "t") && all_digits(port))
                converted = host + ":" + port + ":s";
        }
    }
    if (converted)
        user_config["server"] = *converted;
    else
        user_config.erase("server");
    user_config["config_version"] = 2;
}

// ---------------------------------------------------------------------------------------------
// Current store and headers folder

std::shared_ptr<SimpleConfig> get_config() {
    std::lock_guard g(current_mutex);
    while (!current_stores.empty()) {
        if (auto config = current_stores.back().lock())
            return config;
        current_stores.pop_back();
    }
    return nullptr;
}

void set_config(const std::shared_ptr<SimpleConfig>& config) {
    std::lock_guard g(current_mutex);
    std::erase_if(current_stores, [](const auto& w) { return w.expired(); });
    if (config)
        current_stores.push_back(config);
}

std::optional<fs::path> get_headers_dir(const SimpleConfig& config, const PlatformEnv& env) {
    if (env.var("ANDROID_DATA"))
        return android_data_dir(env);
    return config.path;
}

} // namespace zelvar
