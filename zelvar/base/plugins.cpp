/*
 * Takes plug-ins from metadata to loaded, attached objects and back. `build` registers the
 * metadata, loads enabled internal plug-ins that need no wallet type, and starts the job thread
 * unless that is deferred; later requests go through `get_plugin`, which loads only what is not
 * loaded yet. The module-level and per-manager tables share one shared mutex, which is released
 * before factories, registries and loaders run, because these can come back for it. Where both are
 * needed, `lifecycle_mutex_` is taken before the table mutex. Closing detaches hooks and daemon
 * commands first, then removes jobs, then calls `on_close`.
 */
#include "zelvar/base/plugins.h"

#include <algorithm>
#include <typeinfo>

#include <dlfcn.h>

#include "zelvar/base/i18n.h"
#include "zelvar/base/json_truth.h"

namespace zelvar {

namespace {

// Module state guarded by the table mutex (held exclusively to change it).
std::map<std::string, PluginLoader>& plugin_loaders()
    REQUIRES_SHARED(detail::plugin_tables_mutex()) {
    // A function-local static is built on the first call, so it is ready even for a caller that
    // runs during static initialisation.
    static std::map<std::string, PluginLoader> loaders;
    return loaders;
}
WalletRegistries& wallet_registries() REQUIRES_SHARED(detail::plugin_tables_mutex()) {
    static WalletRegistries registries;
    return registries;
}
DeviceManagerFactory& device_manager_factory() REQUIRES_SHARED(detail::plugin_tables_mutex()) {
    static DeviceManagerFactory factory;
    return factory;
}
// Returns a copy so that callers invoke the callbacks after the lock is released.
WalletRegistries current_registries() {
    SharedLockGuard lock(detail::plugin_tables_mutex());
    return wallet_registries();
}

} // namespace

// A missing key, a value that is not an array and an empty array all give an empty list, and
// entries that are not strings are dropped: ["qt", 3] gives just "qt".
std::vector<std::string> detail::string_list(const json& metadata, const char* key) {
    std::vector<std::string> out;
    auto it = metadata.find(key);
    if (it == metadata.end() || !it->is_array())
        return out;
    for (const json& v : *it)
        if (v.is_string())
            out.push_back(v.get<std::string>());
    return out;
}

namespace {

using detail::string_list;

std::string class_name(const BasePlugin& plugin) { return demangle(typeid(plugin).name()); }

// Shared libraries a plug-in may name in `requires`, with the sonames that stand for each.
struct KnownLibrary {
    std::string_view name;
    std::vector<const char*> sonames;
};
const std::vector<KnownLibrary>& known_libraries() {
    static const std::vector<KnownLibrary> table = {
        {"hidapi", {"libhidapi-hidraw.so.0", "libhidapi-libusb.so.0"}},
        {"libusb", {"libusb-1.0.so.0"}},
        {"secp256k1", {"libsecp256k1.so.1", "libsecp256k1.so.2", "libsecp256k1.so.0"}},
        {"zbar", {"libzbar.so.0"}},
    };
    return table;
}

// One loadable soname is enough: for hidapi the libusb variant is tried only if the hidraw one
// fails to load. The handle is closed at once because only presence matters here.
bool probe_library(const KnownLibrary& lib) {
    for (const char* soname : lib.sonames) {
        if (void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL)) {
            dlclose(handle);
            return true;
        }
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------

bool is_library_present(std::string_view name) {
    // The lock covers the probe as well, so two threads do not probe the same library at once.
    // Answers are kept for the life of the process, negative ones included.
    static std::mutex mutex;
    static std::map<std::string, bool, std::less<>> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find(name); it != cache.end())
        return it->second;
    // A name outside the table stays false, which makes a plug-in that requires it unavailable.
    bool present = false;
    for (const KnownLibrary& lib : known_libraries())
        if (lib.name == name)
            present = probe_library(lib);
    cache.emplace(std::string(name), present);
    return present;
}

namespace detail {

uint64_t next_registration_id() {
    // Relaxed order is enough because the ids only have to differ; counting starts at 1.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

} // namespace detail

// Must run before a manager is built: plug-in metadata is registered against whatever registries
// are set at that moment, and without them a wallet type or key store is only logged as not
// registered.
void set_wallet_registries(WalletRegistries registries) {
    LockGuard<SharedMutex> lock(detail::plugin_tables_mutex());
    wallet_registries() = std::move(registries);
}

// Read once, in the Plugins constructor, so a later change affects only managers created after it.
void set_device_manager_factory(DeviceManagerFactory factory) {
    LockGuard<SharedMutex> lock(detail::plugin_tables_mutex());
    device_manager_factory() = std::move(factory);
}

// Hands out a copy, to be called without the lock: loading a plug-in ends in `publish`, which
// takes this mutex exclusively.
std::optional<PluginLoader> get_plugin_loader(const std::string& wallet_type) {
    SharedLockGuard lock(detail::plugin_tables_mutex());
    auto it = plugin_loaders().find(wallet_type);
    if (it == plugin_loaders().end())
        return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// BasePlugin

BasePlugin::BasePlugin(const std::shared_ptr<Plugins>& parent,
                       std::shared_ptr<SimpleConfig> config_, std::string name_)
    : config(std::move(config_)), name(std::move(name_)), parent_(parent) {}

BasePlugin::~BasePlugin() {
    // A plug-in dropped without close (its manager went first) takes its hooks with it.
    LockGuard<SharedMutex> lock(detail::plugin_tables_mutex());
    if (attached_)
        detach_hooks_locked();
}

void BasePlugin::set_enabled_prefix(std::string prefix) { enabled_prefix_ = std::move(prefix); }

// json_is_true accepts only the boolean, so a stored 1 or "true" does not enable the plug-in here;
// nor is one without a configuration enabled.
bool BasePlugin::is_enabled() const {
    return is_available() && config && json_is_true(config->get(enabling_key()));
}

void BasePlugin::register_hook(std::function<void(const std::weak_ptr<BasePlugin>&)> attach,
                               std::function<void()> detach) {
    // In a plug-in's constructor no shared_ptr owns the object yet and weak_from_this would be
    // empty, so the hook is only recorded, and attach_locked installs it later. Once attached, a
    // hook is installed at once. Both cases keep the pair, since detaching needs it.
    LockGuard<SharedMutex> lock(detail::plugin_tables_mutex());
    if (attached_)
        attach(weak_from_this());
    hook_registrations_.push_back({std::move(attach), std::move(detach)});
}

void BasePlugin::add_daemon_command_fn(std::string word, DaemonCommandFn fn) {
    // Taken before the table lock: releasing the last reference to the manager under it would
    // destroy plug-ins, whose destructors take it.
    const std::shared_ptr<Plugins> manager = parent();
    // Refusals are collected under the lock and printed after it, which keeps output out of the
    // exclusive section.
    std::vector<std::string> refused;
    {
        LockGuard<SharedMutex> lock(detail::plugin_tables_mutex());
        if (attached_ && manager)
            manager->claim_daemon_command_locked(*this, word, std::move(fn), refused);
        else
            daemon_command_requests_.emplace_back(std::move(word), std::move(fn));
    }
    for (const std::string& line : refused)
        zelvar::print_stderr(line);
}

// The caller holds the table mutex exclusively and a shared_ptr already owns the plug-in, so
// weak_from_this is valid. Hook registrations stay listed for detaching, while command requests
// are cleared because their functions have been moved out, refused ones included.
std::vector<std::string> BasePlugin::attach_locked(Plugins& manager) {
    std::vector<std::string> refused;
    const std::weak_ptr<BasePlugin> self = weak_from_this();
    for (const HookRegistration& r : hook_registrations_)
        r.attach(self);
    for (auto& [word, fn] : daemon_command_requests_)
        manager.claim_daemon_command_locked(*this, word, std::move(fn), refused);
    daemon_command_requests_.clear();
    attached_ = true;
    return refused;
}

// Needs the table mutex held exclusively. Both lists end up empty, so a repeated call does
// nothing, and the destructor of a closed plug-in skips it through `attached_`. Attaching the same
// object again would not bring its old hooks back.
void BasePlugin::detach_hooks_locked() {
    for (const HookRegistration& r : hook_registrations_)
        r.detach();
    hook_registrations_.clear();
    daemon_command_requests_.clear();
    attached_ = false;
}

void BasePlugin::close() {
    // Declared outside the locked block so that the manager survives both steps and its reference
    // is released without the table mutex.
    const std::shared_ptr<Plugins> manager = parent();
    {
        LockGuard<SharedMutex> lock(detail::plugin_tables_mutex());
        detach_hooks_locked();
        if (manager)
            manager->remove_daemon_commands_locked(*this);
    }
    if (manager)
        manager->close_plugin(*this);
    // Runs last, after hooks and commands are detached and the jobs are removed, and also when the
    // manager is already gone.
    on_close();
}

// ---------------------------------------------------------------------------------------------
// Plugins

struct Plugins::Kind {
    explicit Kind(const char* p) : prefix(p) {}
    const char* prefix;
    // metadata in registration order
    std::vector<std::string> order GUARDED_BY(detail::plugin_tables_mutex());
    // Holds the same names as `order`, so adding or erasing an entry must change both under one
    // exclusive lock. A name found here but not in `loaded` is known without being loaded.
    std::map<std::string, json> metadata GUARDED_BY(detail::plugin_tables_mutex());
    std::map<std::string, std::shared_ptr<BasePlugin>>
        loaded GUARDED_BY(detail::plugin_tables_mutex());
};

std::shared_ptr<Plugins> Plugins::create(std::shared_ptr<SimpleConfig> config, std::string gui_name,
                                         InternalPluginTable table) {
    return build(std::move(config), std::move(gui_name), std::move(table), true);
}

std::shared_ptr<Plugins> Plugins::create_for_one_command(std::shared_ptr<SimpleConfig> config,
                                                         std::string gui_name,
                                                         InternalPluginTable table) {
    return build(std::move(config), std::move(gui_name), std::move(table), false);
}

std::shared_ptr<Plugins> Plugins::build(std::shared_ptr<SimpleConfig> config, std::string gui_name,
                                        InternalPluginTable table, bool start_now) {
    // Loading has to wait until this shared_ptr exists: load_internal_plugin and loader_for call
    // shared_from_this, which throws inside the constructor.
    auto plugins = std::make_shared<Plugins>(Token{}, std::move(config), std::move(gui_name),
                                             std::move(table));
    // Set before any plug-in loads, because loading reaches add_plugin_jobs, which reads the flag
    // to decide whether to start the thread.
    plugins->thread_deferred_ = !start_now;
    plugins->load_internal_plugins();
    plugins->load_external_plugins();
    // Goes through add_jobs rather than add_plugin_jobs, so device manager jobs alone do not start
    // a deferred thread.
    plugins->add_jobs(plugins->device_manager_jobs_);
    if (start_now)
        plugins->start();
    return plugins;
}

void Plugins::add_plugin_jobs(const std::vector<DaemonThread::JobPtr>& jobs) {
    add_jobs(jobs);
    // exchange returns the old value, so of several callers with jobs just the first sees true and
    // starts the thread. An empty job list leaves the flag set for a later plug-in. When the start
    // was not deferred the flag is already false, and `build` does the starting.
    if (!jobs.empty() && thread_deferred_.exchange(false))
        start();
}

Plugins::Plugins(Token, std::shared_ptr<SimpleConfig> config_, std::string gui_name_,
                 InternalPluginTable table)
    : config(std::move(config_)), gui_name(std::move(gui_name_)), table_(std::move(table)),
      internal_(std::make_unique<Kind>(INTERNAL_USE_PREFIX)),
      external_(std::make_unique<Kind>(EXTERNAL_USE_PREFIX)) {
    // The factory is copied under the lock and called outside it. With none installed, the device
    // manager and its jobs stay empty.
    DeviceManagerFactory factory;
    {
        SharedLockGuard lock(detail::plugin_tables_mutex());
        factory = device_manager_factory();
    }
    if (factory) {
        DeviceManagerParts parts = factory(config);
        device_manager_ = std::move(parts.manager);
        device_manager_jobs_ = std::move(parts.jobs);
    }
}

// Defined here, where Kind is a complete type, because the unique_ptr members need its full
// definition to delete it.
Plugins::~Plugins() = default;

const Plugins::Kind& Plugins::kind(bool external) const {
    return external ? *external_ : *internal_;
}
Plugins::Kind& Plugins::kind(bool external) { return external ? *external_ : *internal_; }

// With `available_for` ["qt"] and gui_name "cmdline" this returns false and registers nothing, so
// the caller leaves the plug-in out of the tables. A missing list has the same effect for any GUI.
bool Plugins::register_plugin(const std::string& name, const json& metadata, bool is_external) {
    const std::vector<std::string> available_for = string_list(metadata, "available_for");
    const bool gui_good =
        std::find(available_for.begin(), available_for.end(), gui_name) != available_for.end();
    if (!gui_good)
        return false;
    if (auto it = metadata.find("registers_wallet_type");
        it != metadata.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        register_wallet_type(name, gui_good, it->get<std::string>(), is_external);
    if (auto it = metadata.find("registers_keystore");
        it != metadata.end() && it->is_array() && !it->empty())
        register_keystore(name, gui_good, *it, is_external);
    return true;
}

// Translates a copy without holding the lock and stores it at the end; if the entry has gone
// meanwhile, the result is dropped.
void Plugins::retranslate_internal_plugin_metadata(const std::string& name) {
    const std::optional<json> meta = internal_plugin_metadata(name);
    if (!meta)
        return;
    json updated = *meta;
    for (const std::string key : {"fullname", "description"}) {
        const std::string untranslated_key = "_untranslated_" + key;
        // The source text is kept under the `_untranslated_` key and preferred on later runs.
        // Without it, a second call after a language change would look up text that is already
        // translated.
        const json untranslated = meta->contains(untranslated_key) ? meta->at(untranslated_key)
                                  : meta->contains(key)            ? meta->at(key)
                                                                   : json();
        if (!json_truthy(untranslated))
            continue;
        std::string delimiter = " ";
        if (auto d = meta->find(key + "_delimiter"); d != meta->end() && d->is_string())
            delimiter = d->get<std::string>();
        std::optional<std::string> translated;
        if (untranslated.is_string()) {
            translated = _(untranslated.get_ref<const std::string&>());
        } else if (untranslated.is_array() &&
                   std::all_of(untranslated.begin(), untranslated.end(),
                               [](const json& v) { return v.is_string(); })) {
            // Each piece is looked up by itself and then joined: ["A", "B"] with delimiter " "
            // becomes the translation of "A", a space and the translation of "B". An empty array
            // was skipped above as not truthy.
            std::string joined;
            for (std::size_t i = 0; i < untranslated.size(); ++i) {
                if (i)
                    joined += delimiter;
                joined += _(untranslated[i].get_ref<const std::string&>());
            }
            translated = std::move(joined);
        }
        // Reached for a number, an object or an array with an entry that is not a string; the key
        // keeps its present value.
        if (!translated) {
            print_error(
                fmt::format("warning: plugin {}: metadata key {} has type {}, expected text", name,
                            key, untranslated.type_name()));
            continue;
        }
        updated[key] = *translated;
        updated[untranslated_key] = untranslated;
    }
    LockGuard<SharedMutex> lock(detail::plugin_tables_mutex());
    if (auto it = internal_->metadata.find(name); it != internal_->metadata.end())
        it->second = std::move(updated);
}

void Plugins::load_internal_plugins() {
    for (const InternalPluginEntry& entry : table_) {
        const std::string& name = entry.name;
        // The try block is inside the loop so that one failing plug-in does not keep the rest from
        // loading.
        try {
            json metadata = entry.metadata.is_object() ? entry.metadata : json::object();
            metadata["name"] = name;
            if (!register_plugin(name, metadata, false))
                continue;
            {
                LockGuard<SharedMutex> lock(detail::plugin_tables_mutex());
                if (!internal_->metadata.count(name))
                    internal_->order.push_back(name);
                // Must be stored before the retranslation below, which reads the entry from the
                // table and does nothing if it is absent.
                internal_->metadata[name] = metadata;
            }
            retranslate_internal_plugin_metadata(name);
            const std::string key = INTERNAL_USE_PREFIX + name;
            json value = config->get(key);
            // `default_on` applies only while the configuration holds no value; a stored false is
            // not null and keeps the plug-in off.
            if (value.is_null() && json_truthy(metadata.value("default_on", json()))) {
                config->set_key(key, true, true);
                value = true;
            }
            // A plug-in tied to wallet types is not loaded here even when enabled; it waits until
            // something asks for it, such as the loader of its wallet type.
            if (string_list(metadata, "requires_wallet_type").empty() && json_truthy(value))
                load_internal_plugin(name);
        } catch (...) {
            print_error(fmt::format("cannot initialize plugin {}:", name),
                        describe_current_exception());
        }
    }
}

void Plugins::record_external_plugin(const std::string& name, json metadata) {
    LockGuard<SharedMutex> lock(detail::plugin_tables_mutex());
    // Recording a known name again replaces its metadata but keeps its place in the order.
    if (!external_->metadata.count(name))
        external_->order.push_back(name);
    external_->metadata[name] = std::move(metadata);
}

// Returns the path only when no remaining external plug-in has the same one. If a and b share a
// path, forgetting a gives nullopt and forgetting b then gives the path. An unknown name gives
// nullopt too.
std::optional<std::string> Plugins::forget_external_plugin(const std::string& name) {
    LockGuard<SharedMutex> lock(detail::plugin_tables_mutex());
    auto it = external_->metadata.find(name);
    if (it == external_->metadata.end())
        return std::nullopt;
    const std::string path = it->second.value(EXTERNAL_PLUGIN_PATH_KEY, std::string());
    external_->metadata.erase(it);
    std::erase(external_->order, name);
    for (const auto& [other, metadata] : external_->metadata)
        if (metadata.value(EXTERNAL_PLUGIN_PATH_KEY, std::string()) == path)
            return std::nullopt;
    return path;
}

std::shared_ptr<BasePlugin> Plugins::publish(bool external, const std::string& name,
                                             const std::shared_ptr<BasePlugin>& plugin) {
    std::vector<std::string> refused;
    {
        // Attaching and entering the table happen under one exclusive lock, so no reader of the
        // table finds the plug-in without its hooks.
        LockGuard<SharedMutex> lock(detail::plugin_tables_mutex());
        refused = plugin->attach_locked(*this);
        kind(external).loaded[name] = plugin;
    }
    for (const std::string& line : refused)
        print_stderr(line);
    return plugin;
}

std::shared_ptr<BasePlugin> Plugins::load_internal_plugin(const std::string& name) {
    // Held from the check to the publishing, so two threads asking for the same plug-in do not
    // both build it: the second finds the first one's object.
    std::lock_guard life(lifecycle_mutex_);
    if (auto loaded = get_plugin(false, name, false))
        return loaded;
    auto entry = std::find_if(table_.begin(), table_.end(),
                              [&](const InternalPluginEntry& e) { return e.name == name; });
    const PluginFactory* factory = nullptr;
    // An entry whose factory for this GUI is an empty function counts as having none, and leads to
    // the same error.
    if (entry != table_.end())
        if (auto f = entry->factories.find(gui_name); f != entry->factories.end() && f->second)
            factory = &f->second;
    if (!factory)
        throw Error(fmt::format("{} implementation for {} plugin not found", gui_name, name));
    auto self = std::static_pointer_cast<Plugins>(shared_from_this());
    std::shared_ptr<BasePlugin> plugin = (*factory)(self, config, name);
    if (!plugin)
        throw Error(fmt::format("{} implementation for {} plugin not found", gui_name, name));
    plugin->set_enabled_prefix(INTERNAL_USE_PREFIX);
    // The list is stored because close_plugin must later remove these same jobs. They are added
    // before publishing, so with the thread running a job can start before the hooks are attached.
    plugin->added_jobs_ = plugin->thread_jobs();
    add_plugin_jobs(plugin->added_jobs_);
    publish(false, name, plugin);
    print_error("loaded internal plugin", name);
    return plugin;
}

std::shared_ptr<BasePlugin> Plugins::get_plugin(bool external, const std::string& name,
                                                bool force_load) {
    {
        // This shared lock ends with the block, before any loading: `publish` takes the same mutex
        // exclusively and would wait on its own thread's shared lock.
        SharedLockGuard lock(detail::plugin_tables_mutex());
        const Kind& k = kind(external);
        if (auto it = k.loaded.find(name); it != k.loaded.end())
            return it->second;
    }
    if (!force_load)
        return nullptr;
    return external ? load_external_plugin(name) : load_internal_plugin(name);
}

std::shared_ptr<BasePlugin> Plugins::get_internal_plugin(const std::string& name, bool force_load) {
    return get_plugin(false, name, force_load);
}

std::shared_ptr<BasePlugin> Plugins::get_external_plugin(const std::string& name, bool force_load) {
    return get_plugin(true, name, force_load);
}

std::shared_ptr<BasePlugin> Plugins::find_plugin(const std::string& name, bool force_load) {
    bool internal;
    {
        SharedLockGuard lock(detail::plugin_tables_mutex());
        // Internal plug-ins win when both kinds have the name, and a name that is not internal is
        // passed on as external, even if unknown.
        internal = internal_->metadata.count(name) > 0;
    }
    return get_plugin(!internal, name, force_load);
}

std::size_t Plugins::get_internal_plugin_count() const {
    SharedLockGuard lock(detail::plugin_tables_mutex());
    return internal_->loaded.size();
}

std::size_t Plugins::get_external_plugin_count() const {
    SharedLockGuard lock(detail::plugin_tables_mutex());
    return external_->loaded.size();
}

// Called from BasePlugin::close without the table mutex. Clearing the list makes a second close
// remove nothing.
void Plugins::close_plugin(BasePlugin& plugin) {
    remove_jobs(plugin.added_jobs_);
    plugin.added_jobs_.clear();
}

std::shared_ptr<BasePlugin> Plugins::enable_plugin(bool external, const std::string& name) {
    // The prefix is set only in Kind's constructor, so it is read here without the lock.
    config->set_key(kind(external).prefix + name, true, true);
    return get_plugin(external, name, true);
}

void Plugins::disable_plugin(bool external, const std::string& name) {
    config->set_key(kind(external).prefix + name, false, true);
    // Held until the plug-in is closed, so load_internal_plugin cannot build a new object between
    // the erase and the end of the close.
    std::lock_guard life(lifecycle_mutex_);
    std::shared_ptr<BasePlugin> plugin;
    {
        LockGuard<SharedMutex> lock(detail::plugin_tables_mutex());
        auto& loaded = kind(external).loaded;
        auto it = loaded.find(name);
        if (it == loaded.end())
            return;
        // Moved out of the table so that `close`, and the destructor if this is the last
        // reference, run after the block: both take the table mutex exclusively themselves.
        plugin = std::move(it->second);
        loaded.erase(it);
    }
    plugin->close();
    print_error("closed", name);
}

std::shared_ptr<BasePlugin> Plugins::toggle_plugin(bool external, const std::string& name) {
    // The choice depends on whether the plug-in is loaded, not on its configuration key: one that
    // is enabled but not loaded is enabled again. A null result means it was switched off.
    if (get_plugin(external, name, false)) {
        disable_plugin(external, name);
        return nullptr;
    }
    return enable_plugin(external, name);
}

std::shared_ptr<BasePlugin> Plugins::enable_internal_plugin(const std::string& name) {
    return enable_plugin(false, name);
}
void Plugins::disable_internal_plugin(const std::string& name) { disable_plugin(false, name); }
std::shared_ptr<BasePlugin> Plugins::toggle_internal_plugin(const std::string& name) {
    return toggle_plugin(false, name);
}
std::shared_ptr<BasePlugin> Plugins::enable_external_plugin(const std::string& name) {
    return enable_plugin(true, name);
}
void Plugins::disable_external_plugin(const std::string& name) { disable_plugin(true, name); }
std::shared_ptr<BasePlugin> Plugins::toggle_external_plugin(const std::string& name) {
    return toggle_plugin(true, name);
}

bool Plugins::is_plugin_available(const std::optional<json>& metadata,
                                  const std::optional<std::string>& wallet_type) {
    // json_truthy also turns away an empty object, so a plug-in with no metadata at all is
    // unavailable.
    if (!metadata || !json_truthy(*metadata) || !metadata->is_object())
        return false;
    if (auto deps = metadata->find("requires"); deps != metadata->end() && deps->is_array()) {
        for (const json& dep : *deps) {
            // A dependency is either a name or an array whose first element is the name; further
            // elements are ignored. An empty array is not a string and makes the plug-in
            // unavailable.
            const json& lib = dep.is_array() && !dep.empty() ? dep[0] : dep;
            if (!lib.is_string() || !is_library_present(lib.get_ref<const std::string&>()))
                return false;
        }
    }
    const std::vector<std::string> types = string_list(*metadata, "requires_wallet_type");
    if (types.empty())
        return true;
    // With required types ["a", "b"], wallet type "b" passes, while "c" or no wallet type fails.
    return wallet_type && std::find(types.begin(), types.end(), *wallet_type) != types.end();
}

bool Plugins::is_internal_plugin_available(const std::string& name,
                                           const std::optional<std::string>& wallet_type) const {
    return is_plugin_available(internal_plugin_metadata(name), wallet_type);
}

bool Plugins::is_external_plugin_available(const std::string& name,
                                           const std::optional<std::string>& wallet_type) const {
    return is_plugin_available(external_plugin_metadata(name), wallet_type);
}

std::vector<HardwareSupport> Plugins::get_hardware_support() {
    std::vector<std::pair<std::string, HwWalletInfo>> wallets;
    {
        SharedLockGuard lock(detail::plugin_tables_mutex());
        // The list is copied because find_plugin below may load a plug-in, which needs the table
        // mutex exclusively.
        wallets = hw_wallets_;
    }
    std::vector<HardwareSupport> out;
    for (const auto& [name, info] : wallets) {
        if (!info.available)
            continue;
        try {
            std::shared_ptr<BasePlugin> plugin = find_plugin(name, true);
            if (plugin && plugin->is_enabled()) {
                std::string description;
                // register_keystore guarantees only two elements, so the third, the description,
                // is optional and stays empty if missing or not text.
                if (info.details.size() > 2 && info.details[2].is_string())
                    description = info.details[2].get<std::string>();
                out.push_back({name, std::move(description), std::move(plugin)});
            }
        } catch (const std::exception& e) {
            print_error("cannot load plugin for:", name, "exception:", e.what());
        } catch (...) {
            print_error("cannot load plugin for:", name,
                        "exception:", describe_current_exception());
        }
    }
    return out;
}

PluginLoader Plugins::loader_for(const std::string& name, bool is_external) {
    // These loaders are kept in module-level tables and registries that can outlive the manager. A
    // strong reference would keep it alive from there; with a weak one, the loader returns null
    // once the manager is gone.
    std::weak_ptr<Plugins> weak = std::static_pointer_cast<Plugins>(shared_from_this());
    return [weak, name, is_external]() -> std::shared_ptr<BasePlugin> {
        const std::shared_ptr<Plugins> manager = weak.lock();
        if (!manager)
            return nullptr;
        return manager->get_plugin(is_external, name, true);
    };
}

void Plugins::register_wallet_type(const std::string& name, bool /*available*/,
                                   const std::string& wallet_type, bool is_external) {
    print_error("registering wallet type", fmt::format("({}, {})", wallet_type, name));
    PluginLoader load = loader_for(name, is_external);
    // This wrapper goes into the loader table, while the registry receives the plain `load`. The
    // constructor is thus registered when the wrapper has produced a plug-in, and calls through
    // the registry do not register it again.
    PluginLoader loader = [load, wallet_type]() -> std::shared_ptr<BasePlugin> {
        std::shared_ptr<BasePlugin> plugin = load();
        if (plugin) {
            const WalletRegistries registries = current_registries();
            if (registries.register_constructor)
                registries.register_constructor(wallet_type, load);
        }
        return plugin;
    };
    {
        LockGuard<SharedMutex> lock(detail::plugin_tables_mutex());
        // A later plug-in that registers the same wallet type replaces the earlier loader.
        plugin_loaders()[wallet_type] = std::move(loader);
    }
    const WalletRegistries registries = current_registries();
    if (registries.register_wallet_type)
        registries.register_wallet_type(wallet_type);
    else
        print_error("no wallet registry installed; wallet type", wallet_type, "of plugin", name,
                    "not registered");
}

void Plugins::register_keystore(const std::string& name, bool available, const json& details,
                                bool is_external) {
    // Expects ["hardware", type, ...]; anything else is ignored without a message.
    if (!details.is_array() || details.size() < 2 || details[0] != "hardware" ||
        !details[1].is_string())
        return;
    {
        LockGuard<SharedMutex> lock(detail::plugin_tables_mutex());
        // Registering a name again updates its entry in place, which keeps names unique and
        // preserves the order used by get_hardware_support.
        auto it = std::find_if(hw_wallets_.begin(), hw_wallets_.end(),
                               [&](const auto& e) { return e.first == name; });
        if (it != hw_wallets_.end())
            it->second = HwWalletInfo{available, details};
        else
            hw_wallets_.emplace_back(name, HwWalletInfo{available, details});
    }
    print_error(fmt::format("registering hardware {}: {}", name, details.dump()));
    const std::string keystore_type = details[1].get<std::string>();
    const WalletRegistries registries = current_registries();
    if (registries.register_keystore)
        registries.register_keystore(keystore_type, loader_for(name, is_external));
    else
        print_error("no wallet registry installed; key store", keystore_type, "of plugin", name,
                    "not registered");
}

std::vector<std::string> Plugins::internal_plugin_names() const {
    SharedLockGuard lock(detail::plugin_tables_mutex());
    return internal_->order;
}

std::vector<std::string> Plugins::external_plugin_names() const {
    SharedLockGuard lock(detail::plugin_tables_mutex());
    return external_->order;
}

std::optional<json> Plugins::internal_plugin_metadata(const std::string& name) const {
    SharedLockGuard lock(detail::plugin_tables_mutex());
    auto it = internal_->metadata.find(name);
    if (it == internal_->metadata.end())
        return std::nullopt;
    return it->second;
}

std::optional<json> Plugins::external_plugin_metadata(const std::string& name) const {
    SharedLockGuard lock(detail::plugin_tables_mutex());
    auto it = external_->metadata.find(name);
    if (it == external_->metadata.end())
        return std::nullopt;
    return it->second;
}

std::map<std::string, HwWalletInfo> Plugins::hw_wallets() const {
    SharedLockGuard lock(detail::plugin_tables_mutex());
    // The map sorts by name; nothing is lost in the conversion, because register_keystore keeps
    // one entry per name.
    return {hw_wallets_.begin(), hw_wallets_.end()};
}

std::vector<std::string> Plugins::daemon_command_words() const {
    SharedLockGuard lock(detail::plugin_tables_mutex());
    std::vector<std::string> words;
    for (const auto& [word, command] : daemon_commands_)
        if (!command.owner.expired())
            words.push_back(word);
    return words;
}

std::optional<DaemonCommandFn> Plugins::get_daemon_command(const std::string& word) const {
    DaemonCommand command;
    {
        SharedLockGuard lock(detail::plugin_tables_mutex());
        auto it = daemon_commands_.find(word);
        if (it == daemon_commands_.end())
            return std::nullopt;
        command = it->second;
    }
    // Locked only after the mutex is released: if this became the last reference, dropping it
    // would run the plug-in's destructor, which takes that mutex.
    std::shared_ptr<BasePlugin> owner = command.owner.lock();
    if (!owner)
        return std::nullopt;
    // The returned function owns the plug-in, so the object stays alive while the command runs,
    // even if it is disabled meanwhile.
    return DaemonCommandFn(
        [owner = std::move(owner), fn = std::move(command.fn)](
            DaemonCommandHost& host, SimpleConfig& config) { return fn(host, config); });
}

void Plugins::claim_daemon_command_locked(BasePlugin& plugin, const std::string& word,
                                          DaemonCommandFn fn, std::vector<std::string>& refused) {
    auto it = daemon_commands_.find(word);
    // The first plug-in to claim a word keeps it for as long as it lives; an entry whose owner has
    // expired is overwritten below.
    if (it != daemon_commands_.end() && !it->second.owner.expired()) {
        refused.push_back(
            fmt::format("Ignoring plugin daemon command \"{}\" from {} (already exists from {})",
                        word, class_name(plugin),
                        it->second.owner_class.empty() ? "unknown" : it->second.owner_class));
        return;
    }
    daemon_commands_[word] =
        DaemonCommand{plugin.weak_from_this(), class_name(plugin), std::move(fn)};
}

void Plugins::remove_daemon_commands_locked(const BasePlugin& plugin) {
    const std::weak_ptr<const BasePlugin> self = plugin.weak_from_this();
    for (auto it = daemon_commands_.begin(); it != daemon_commands_.end();) {
        const auto& owner = it->second.owner;
        // When neither pointer orders before the other, both share one control block and so name
        // the same plug-in. Unlike comparing locked pointers, this creates no strong reference
        // that might have to be released under the mutex.
        if (!owner.owner_before(self) && !self.owner_before(owner))
            it = daemon_commands_.erase(it);
        else
            ++it;
    }
}

} // namespace zelvar
