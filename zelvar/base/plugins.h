#pragma once
// Plug-ins: the manager that registers, loads and unloads the plug-ins built into the program
// (and the installed external ones), runs their jobs on its own thread and holds their daemon
// commands; and the base class of every plug-in, through which plug-ins implement the hooks
// of zelvar/base/hooks.h.
//
// Locking: one process-wide shared mutex guards every hook's entry list, the manager's maps
// (metadata, loaded plug-ins, hardware wallets, daemon commands) and the wallet-type loaders.
// It is held only for table reads and writes; plug-in code never runs under it, so a hook may
// load, enable or disable plug-ins. Loading and unloading are further serialised by the
// manager's own (re-entrant) lifecycle lock, which is taken before the table lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zelvar/base/hooks.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"

namespace zelvar {

class Plugins;
class DeviceMgr; // the hardware-device manager (zelvar/wallet/device_mgr.h)

inline constexpr const char* INTERNAL_USE_PREFIX = "use_";
inline constexpr const char* EXTERNAL_USE_PREFIX = "use_external_";

// The result of validating or installing an external plug-in archive. The names of codes 8 to
// 12 keep their historical spelling, which the plug-in window maps to its messages.
enum class ExternalPluginCodes : int {
    SUCCESS = 0,
    MISSING_MANIFEST = 1,
    NAME_ALREADY_IN_USE = 2,
    UNABLE_TO_COPY_FILE = 3,
    INSTALLED_BUT_FAILED_LOAD = 4,
    INCOMPATIBLE_VERSION = 5,
    INCOMPATIBLE_ZIP_FORMAT = 6,
    INVALID_MANIFEST_JSON = 7,
    INVALID_MAMIFEST_DISPLAY_NAME = 8,
    INVALID_MAMIFEST_DESCRIPTION = 9,
    INVALID_MAMIFEST_VERSION = 10,
    INVALID_MAMIFEST_MINIMUM_ZV_VERSION = 11,
    INVALID_MAMIFEST_PACKAGE_NAME = 12,
    UNSPECIFIED_ERROR = 13,
};

// The largest plug-in archive read: by the installer, and by the preview that shows the bytes
// to be installed.
inline constexpr std::size_t MAX_ARCHIVE_SIZE = std::size_t(128) << 20;

// Configuration keys of external plug-ins: package name → SHA-256 (hex) of the archive as
// installed; and the package being loaded, set while its code runs for the first time.
inline constexpr const char* EXTERNAL_PLUGIN_HASHES_KEY = "external_plugin_hashes";
inline constexpr const char* EXTERNAL_PLUGIN_LOADING_KEY = "external_plugin_loading";
// The metadata key that holds an external plug-in's installed archive.
inline constexpr const char* EXTERNAL_PLUGIN_PATH_KEY = "path";

// Whether a library named in a plug-in's `requires` is present. Known names are probed (by
// loading the shared library); an unknown name counts as missing.
bool is_library_present(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Interfaces the foundation declares for later layers

// What the daemon offers to a plug-in's daemon command; the daemon implements it.
class DaemonCommandHost {
  public:
    virtual ~DaemonCommandHost() = default;
};

// The window that opens a plug-in's settings dialog; the desktop interface implements it.
class PluginDialogParent {
  public:
    virtual ~PluginDialogParent() = default;
};

// ---------------------------------------------------------------------------------------------
// Plug-ins

namespace detail {
uint64_t next_registration_id();
// The text entries of a metadata list (`available_for`, `requires_wallet_type` …).
std::vector<std::string> string_list(const json& metadata, const char* key);
// Tests: load external plug-in libraries through the on-disk cache, as when memfd is missing.
void set_external_plugin_cache_only(bool on);
// The whole file in one counted read (a pipe works too); absent with `error` set when it cannot
// be read or is larger than `cap`.
std::optional<bytes> read_file_capped(const std::filesystem::path& path, std::size_t cap,
                                      std::string& error);
} // namespace detail

using DaemonCommandFn = std::function<json(DaemonCommandHost&, SimpleConfig&)>;

class BasePlugin : public PrintError, public std::enable_shared_from_this<BasePlugin> {
  public:
    BasePlugin(const std::shared_ptr<Plugins>& parent, std::shared_ptr<SimpleConfig> config,
               std::string name);
    ~BasePlugin() override;
    BasePlugin(const BasePlugin&) = delete;
    BasePlugin& operator=(const BasePlugin&) = delete;

    // The manager that built this plug-in; null once it is gone (or for a plug-in built alone).
    std::shared_ptr<Plugins> parent() const { return parent_.lock(); }
    const std::shared_ptr<SimpleConfig> config;
    const std::string name;

    // Set by the manager before the plug-in is published; not to be changed afterwards.
    virtual void set_enabled_prefix(std::string prefix);
    std::string diagnostic_name() const override { return name; }
    // The text form.
    virtual std::string str() const { return name; }
    // Removes this plug-in's hooks, daemon commands and jobs, then calls on_close.
    virtual void close();
    virtual void on_close() {}
    virtual std::vector<DaemonThread::JobPtr> thread_jobs() { return {}; }
    // Available, and the enabling key (prefix + name) is the boolean true.
    virtual bool is_enabled() const;
    virtual bool is_available() const { return true; }
    virtual bool can_user_disable() const { return true; }
    virtual bool requires_settings() const { return false; }
    virtual void settings_dialog(PluginDialogParent& /*parent*/) {}
    virtual bool has_settings_dialog() const { return false; }

    // The enabling key this plug-in reads ("use_<name>" by default).
    std::string enabling_key() const { return enabled_prefix_ + name; }

  protected:
    // Registers `method` of this plug-in (of class P) as an implementation of `hook`. Called in
    // the constructor; the entry becomes live when the manager publishes the plug-in.
    template <class R, class... Args, class M, class P>
    void add_hook(Hook<R(Args...)>& hook, M P::*method) {
        static_assert(std::is_base_of_v<BasePlugin, P>);
        typename Hook<R(Args...)>::Fn fn = [this, method](Args... args) -> R {
            return std::invoke(method, static_cast<P*>(this), std::forward<Args>(args)...);
        };
        const uint64_t id = detail::next_registration_id();
        register_hook(
            [&hook, id, fn = std::move(fn)](const std::weak_ptr<BasePlugin>& self)
                REQUIRES(detail::plugin_tables_mutex()) { hook.insert_locked(id, self, fn); },
            [&hook, id]() REQUIRES(detail::plugin_tables_mutex()) { hook.erase_locked(id); });
    }

    // Claims `word` for the command line's "daemon <word>"; the first plug-in to claim a word
    // keeps it.
    template <class M, class P> void add_daemon_command(std::string word, M P::*method) {
        static_assert(std::is_base_of_v<BasePlugin, P>);
        add_daemon_command_fn(
            std::move(word), [this, method](DaemonCommandHost& host, SimpleConfig& config) -> json {
                return std::invoke(method, static_cast<P*>(this), host, config);
            });
    }

  private:
    struct HookRegistration {
        std::function<void(const std::weak_ptr<BasePlugin>&)> attach;
        std::function<void()> detach;
    };
    void register_hook(std::function<void(const std::weak_ptr<BasePlugin>&)> attach,
                       std::function<void()> detach);
    void add_daemon_command_fn(std::string word, DaemonCommandFn fn);
    // Called by the manager under the exclusive table lock: makes the hooks live and claims the
    // daemon commands; returns the lines to print for words already taken.
    std::vector<std::string> attach_locked(Plugins& manager)
        REQUIRES(detail::plugin_tables_mutex());
    void detach_hooks_locked() REQUIRES(detail::plugin_tables_mutex());

    std::weak_ptr<Plugins> parent_;
    std::string enabled_prefix_ = INTERNAL_USE_PREFIX;
    bool attached_ GUARDED_BY(detail::plugin_tables_mutex()) = false;
    std::vector<HookRegistration> hook_registrations_ GUARDED_BY(detail::plugin_tables_mutex());
    std::vector<std::pair<std::string, DaemonCommandFn>>
        daemon_command_requests_ GUARDED_BY(detail::plugin_tables_mutex());
    // Owned by the manager's lifecycle lock: the jobs the manager added for this plug-in.
    std::vector<DaemonThread::JobPtr> added_jobs_;

    friend class Plugins;
};

// The entry points of an external plug-in library (zelvar/base/plugin_abi.h emits them), looked
// up by these names, and this program's values to compare with.
using PluginAbiFn = int (*)();
using PluginBuildIdFn = const char* (*)();
using PluginCreateFn = BasePlugin* (*)(const std::shared_ptr<Plugins>& parent,
                                       const std::shared_ptr<SimpleConfig>& config,
                                       const std::string& name);
inline constexpr const char* PLUGIN_ABI_SYMBOL = "zelvar_plugin_abi";
inline constexpr const char* PLUGIN_BUILD_ID_SYMBOL = "zelvar_plugin_build_id";
inline constexpr const char* PLUGIN_CREATE_SYMBOL = "zelvar_plugin_create";
int program_plugin_abi();
const char* program_build_id();

// Builds the `Plugin` of one plug-in for one interface.
using PluginFactory = std::function<std::shared_ptr<BasePlugin>(
    const std::shared_ptr<Plugins>& parent, const std::shared_ptr<SimpleConfig>& config,
    const std::string& name)>;

// One plug-in built into the program: its name, its metadata (a JSON object with the keys
// fullname, description, available_for, requires, requires_wallet_type, registers_wallet_type,
// registers_keystore, default_on …) and a factory per interface name ("qt", "cmdline" …).
struct InternalPluginEntry {
    std::string name;
    json metadata;
    std::map<std::string, PluginFactory> factories;
};
using InternalPluginTable = std::vector<InternalPluginEntry>;

// Loads (or returns the loaded) plug-in; null when that is no longer possible.
using PluginLoader = std::function<std::shared_ptr<BasePlugin>()>;

// The wallet side's registries, installed by the wallet library before the manager is built:
// wallet categories for the wizard, wallet constructors by wallet type, and hardware key-store
// constructors by key-store type. The wallet side asks the loaded plug-in, through its own
// interface, for the wallet or key-store class.
struct WalletRegistries {
    std::function<void(const std::string& category)> register_wallet_type;
    std::function<void(const std::string& wallet_type, PluginLoader load_plugin)>
        register_constructor;
    std::function<void(const std::string& keystore_type, PluginLoader load_plugin)>
        register_keystore;
};
void set_wallet_registries(WalletRegistries registries);

// The hardware-device manager is built above this layer (pairing needs the key-type rules of
// extended keys): the wallet library installs the factory (install_device_manager) before the
// manager is built, and the manager runs the jobs it returns.
struct DeviceManagerParts {
    std::shared_ptr<DeviceMgr> manager;
    std::vector<DaemonThread::JobPtr> jobs;
};
using DeviceManagerFactory =
    std::function<DeviceManagerParts(const std::shared_ptr<SimpleConfig>& config)>;
void set_device_manager_factory(DeviceManagerFactory factory);

// The loader of the plug-in that provides `wallet_type` (plugin_loaders), when one registered.
std::optional<PluginLoader> get_plugin_loader(const std::string& wallet_type);

// A hardware key store offered by a plug-in: whether the plug-in is available for this
// interface, and the `registers_keystore` details (kind, key-store type, description).
struct HwWalletInfo {
    bool available = false;
    json details;
};

// One row of get_hardware_support.
struct HardwareSupport {
    std::string name;
    std::string description;
    std::shared_ptr<BasePlugin> plugin;
};

class Plugins : public DaemonThread {
    struct Token {};

  public:
    // Builds the manager for the interface `gui_name` ("qt", "text", "stdio" or "cmdline"),
    // loads the internal plug-ins of `table` and the installed external ones, and starts its
    // thread, which runs the plug-ins' jobs every 0.1 s.
    static std::shared_ptr<Plugins> create(std::shared_ptr<SimpleConfig> config,
                                           std::string gui_name, InternalPluginTable table);
    // As create, for a process that runs one command and ends: the thread starts only when a
    // plug-in brings jobs of its own. The hardware-device manager's job, which closes sessions
    // idle for minutes, has nothing to do within one command.
    static std::shared_ptr<Plugins> create_for_one_command(std::shared_ptr<SimpleConfig> config,
                                                           std::string gui_name,
                                                           InternalPluginTable table);
    Plugins(Token, std::shared_ptr<SimpleConfig> config, std::string gui_name,
            InternalPluginTable table);
    ~Plugins() override;

    std::string diagnostic_name() const override { return "Plugins"; }

    const std::shared_ptr<SimpleConfig> config;
    const std::string gui_name;
    std::shared_ptr<DeviceMgr> device_manager() const { return device_manager_; }

    bool register_plugin(const std::string& name, const json& metadata, bool is_external);
    void retranslate_internal_plugin_metadata(const std::string& name);
    void load_internal_plugins();
    // Loads the installed archives of the "external_plugins" folder, in file-name order.
    void load_external_plugins();
    // Fails with "<gui> implementation for <name> plugin not found" when the plug-in has no
    // factory for this interface.
    std::shared_ptr<BasePlugin> load_internal_plugin(const std::string& name);
    // Absent when the installed archive no longer matches its pin; fails when the library is
    // missing, was built for another program build, or its constructor fails.
    std::shared_ptr<BasePlugin> load_external_plugin(const std::string& name);

    // The "external_plugins" folder of the data directory, created owner-only; absent without a
    // data directory.
    std::optional<std::filesystem::path> get_external_plugin_dir() const;
    // The manifest of an archive and SUCCESS, or absent and the code of the first fault.
    std::pair<std::optional<json>, ExternalPluginCodes>
    get_metadata_from_external_plugin_zip_file(const std::filesystem::path& path) const;
    // Validates the archive, stores it as "<package_name>.zip" with its SHA-256 pinned, and
    // loads it (unless it waits for a wallet type).
    ExternalPluginCodes install_external_plugin(const std::filesystem::path& path);
    // Disables the plug-in, forgets it and its pin, and deletes its archive.
    void uninstall_external_plugin(const std::string& name);

    std::shared_ptr<BasePlugin> get_internal_plugin(const std::string& name,
                                                    bool force_load = false);
    std::shared_ptr<BasePlugin> get_external_plugin(const std::string& name,
                                                    bool force_load = false);
    std::shared_ptr<BasePlugin> find_plugin(const std::string& name, bool force_load = false);
    std::size_t get_internal_plugin_count() const;
    std::size_t get_external_plugin_count() const;

    // Removes the plug-in's thread jobs.
    void close_plugin(BasePlugin& plugin);

    std::shared_ptr<BasePlugin> enable_internal_plugin(const std::string& name);
    void disable_internal_plugin(const std::string& name);
    std::shared_ptr<BasePlugin> toggle_internal_plugin(const std::string& name);
    std::shared_ptr<BasePlugin> enable_external_plugin(const std::string& name);
    void disable_external_plugin(const std::string& name);
    std::shared_ptr<BasePlugin> toggle_external_plugin(const std::string& name);

    // False without metadata or with a missing library in `requires`; otherwise true when
    // `requires_wallet_type` is empty or holds `wallet_type` (absent: no wallet).
    static bool is_plugin_available(const std::optional<json>& metadata,
                                    const std::optional<std::string>& wallet_type);
    bool is_internal_plugin_available(const std::string& name,
                                      const std::optional<std::string>& wallet_type) const;
    bool is_external_plugin_available(const std::string& name,
                                      const std::optional<std::string>& wallet_type) const;

    // Every registered hardware plug-in available here that loads and is enabled.
    std::vector<HardwareSupport> get_hardware_support();

    void register_wallet_type(const std::string& name, bool available,
                              const std::string& wallet_type, bool is_external);
    void register_keystore(const std::string& name, bool available, const json& details,
                           bool is_external);

    // Views of the tables (copies taken under the lock). Names come in registration order.
    std::vector<std::string> internal_plugin_names() const;
    std::vector<std::string> external_plugin_names() const;
    std::optional<json> internal_plugin_metadata(const std::string& name) const;
    std::optional<json> external_plugin_metadata(const std::string& name) const;
    std::map<std::string, HwWalletInfo> hw_wallets() const;
    std::vector<std::string> daemon_command_words() const;
    // The command bound to its plug-in (kept alive while the call runs); absent when unclaimed.
    std::optional<DaemonCommandFn> get_daemon_command(const std::string& word) const;

  private:
    struct DaemonCommand {
        std::weak_ptr<BasePlugin> owner;
        std::string owner_class; // for the collision message, without touching the owner
        DaemonCommandFn fn;
    };
    struct Kind; // internal or external: the maps and the prefix of one kind

    const Kind& kind(bool external) const;
    Kind& kind(bool external);
    std::shared_ptr<BasePlugin> get_plugin(bool external, const std::string& name, bool force_load);
    std::shared_ptr<BasePlugin> publish(bool external, const std::string& name,
                                        const std::shared_ptr<BasePlugin>& plugin);
    std::shared_ptr<BasePlugin> enable_plugin(bool external, const std::string& name);
    void disable_plugin(bool external, const std::string& name);
    std::shared_ptr<BasePlugin> toggle_plugin(bool external, const std::string& name);
    PluginLoader loader_for(const std::string& name, bool is_external);
    // A marker left by a load that never returned disables that plug-in.
    void disable_crashed_external_plugin();
    void record_external_plugin(const std::string& name, json metadata);
    // Drops the metadata; the archive's path when no other entry records that file.
    std::optional<std::string> forget_external_plugin(const std::string& name);
    std::shared_ptr<BasePlugin> create_external_plugin(const std::string& name,
                                                       const std::vector<uint8_t>& library);
    // Under the exclusive table lock.
    void claim_daemon_command_locked(BasePlugin& plugin, const std::string& word,
                                     DaemonCommandFn fn, std::vector<std::string>& refused)
        REQUIRES(detail::plugin_tables_mutex());
    void remove_daemon_commands_locked(const BasePlugin& plugin)
        REQUIRES(detail::plugin_tables_mutex());

    const InternalPluginTable table_;
    std::shared_ptr<DeviceMgr> device_manager_; // null when no factory is installed
    std::vector<DaemonThread::JobPtr> device_manager_jobs_;
    // Set while the thread waits for a plug-in's jobs (create_for_one_command).
    std::atomic<bool> thread_deferred_{false};
    static std::shared_ptr<Plugins> build(std::shared_ptr<SimpleConfig> config,
                                          std::string gui_name, InternalPluginTable table,
                                          bool start_now);
    void add_plugin_jobs(const std::vector<DaemonThread::JobPtr>& jobs);
    std::recursive_mutex lifecycle_mutex_; // load, enable, disable; taken before the table lock
    std::unique_ptr<Kind> internal_;
    std::unique_ptr<Kind> external_;
    // in registration order
    std::vector<std::pair<std::string, HwWalletInfo>>
        hw_wallets_ GUARDED_BY(detail::plugin_tables_mutex());
    std::map<std::string, DaemonCommand> daemon_commands_ GUARDED_BY(detail::plugin_tables_mutex());

    friend class BasePlugin;
};

} // namespace zelvar
