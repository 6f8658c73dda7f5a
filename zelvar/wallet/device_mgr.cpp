/*
 * Finds hardware devices, keeps the open clients for them and remembers which xpub is paired with
 * which device id. A keystore's request scans first, then follows an existing pairing, and only if
 * asked to lets the user select a device and pairs it by comparing xpubs. A scan also closes
 * clients whose device has gone, together with their pairing. Two locks are shared by all of this:
 * `hid_lock` for work with the devices and `lock` for the tables. Where both are held, `hid_lock`
 * is taken first, and `lock` is released before a client is closed or timed out.
 */
#include "zelvar/wallet/device_mgr.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <typeinfo>

#include <hidapi/hidapi.h>

#include "zelvar/base/i18n.h"
#include "zelvar/base/unicode.h"
#include "zelvar/chain/bip32.h"

namespace zelvar {

namespace {

// hidapi's wide strings are UTF-32 on this platform; a value that is no code point becomes
// U+FFFD rather than failing the scan.
std::string wide_to_utf8(const wchar_t* text) {
    // A null pointer becomes an empty string, which hid_scan treats as a device without a serial
    // number.
    if (!text)
        return {};
    std::u32string out;
    for (const wchar_t* p = text; *p; ++p) {
        // Where wchar_t is signed, the cast turns a negative value into one above 0x10FFFF, so the
        // range test below catches it too.
        const auto c = char32_t(*p);
        out.push_back(c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? char32_t(0xFFFD) : c);
    }
    return unicode::encode_utf8(out);
}

class HidapiBackend : public HidBackend {
  public:
    bool available() override {
        // hid_init runs once, on the first call, and its result is kept: after a failure later
        // calls return false without trying again.
        static const bool ok = hid_init() == 0;
        return ok;
    }
    std::vector<HidDeviceEntry> enumerate() override {
        std::vector<HidDeviceEntry> out;
        if (!available())
            return out;
        // Zero for vendor and product matches every HID device; narrowing to recognised hardware
        // is left to hid_scan.
        hid_device_info* list = hid_enumerate(0, 0);
        // The strings are copied into the entries here because the list and its text are freed
        // right after the loop.
        for (hid_device_info* d = list; d; d = d->next)
            out.push_back({d->path ? d->path : "", d->vendor_id, d->product_id,
                           wide_to_utf8(d->serial_number), d->interface_number, d->usage_page});
        hid_free_enumeration(list);
        return out;
    }
};

// A steady clock, so changing the system time neither ends sessions early nor prolongs them. Its
// readings are only meaningful relative to each other.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::shared_ptr<HidBackend> make_hidapi_backend() { return std::make_shared<HidapiBackend>(); }

// `hid` may be null, in which case hid_scan finds nothing and only the registered enumerate
// functions supply devices. An empty `clock` selects the steady clock.
DeviceMgr::DeviceMgr(std::shared_ptr<SimpleConfig> config_, std::shared_ptr<HidBackend> hid,
                     Clock clock)
    : config(std::move(config_)), hid_(std::move(hid)),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

// The manager must already be owned by a shared_ptr, since shared_from_this fails otherwise. The
// returned job shares that ownership.
std::vector<DaemonThread::JobPtr> DeviceMgr::thread_jobs() { return {shared_from_this()}; }

// The clients are copied under `lock`, which is released before waiting for `hid_lock`; taking
// them nested in this order could deadlock with scan_devices. The shared pointers keep a client
// alive if it is unregistered in between.
void DeviceMgr::run() {
    std::vector<std::shared_ptr<DeviceClient>> snapshot;
    {
        LockGuard<RecursiveMutex> guard(lock);
        for (const auto& entry : clients)
            snapshot.push_back(entry.first);
    }
    // With the clock at 1000 and a timeout of 300 the cutoff is 700. It is taken before waiting
    // for `hid_lock`, so a long wait does not move it forward.
    const double cutoff = clock_() - double(config->get_session_timeout());
    LockGuard<RecursiveMutex> hid(hid_lock);
    for (const auto& client : snapshot)
        client->timeout(cutoff);
}

void DeviceMgr::register_devices(const std::vector<std::pair<uint16_t, uint16_t>>& device_pairs) {
    LockGuard<RecursiveMutex> guard(lock);
    recognised_hardware_.insert(device_pairs.begin(), device_pairs.end());
}

// A non-empty key that is already registered has its function replaced in place, keeping its
// position in the scan order. An empty key is appended each time, so registering twice means two
// calls per scan.
void DeviceMgr::register_enumerate_func(EnumerateFn func, const std::string& key) {
    LockGuard<RecursiveMutex> guard(lock);
    if (!key.empty())
        for (auto& [k, f] : enumerate_funcs_)
            if (k == key) {
                f = std::move(func);
                return;
            }
    enumerate_funcs_.emplace_back(key, std::move(func));
}

// Returns a copy, so hid_scan can go through it without holding `lock`.
std::set<std::pair<uint16_t, uint16_t>> DeviceMgr::recognised_hardware() const {
    LockGuard<RecursiveMutex> guard(lock);
    return recognised_hardware_;
}

std::vector<Device> DeviceMgr::hid_scan() {
    std::vector<Device> devices;
    if (!hid_ || !hid_->available())
        return devices;
    const std::set<std::pair<uint16_t, uint16_t>> recognised = recognised_hardware();
    for (const HidDeviceEntry& d : hid_->enumerate()) {
        const std::pair<uint16_t, uint16_t> key{d.vendor_id, d.product_id};
        if (!recognised.count(key))
            continue;
        // The serial number follows a device from port to port; only a device without one
        // (a wiped device, typically) is known by its path.
        const std::string id = (d.serial_number.empty() ? d.path : d.serial_number) +
                               std::to_string(d.interface_number) + std::to_string(d.usage_page);
        // Serial "AB12", interface 0 and usage page 65280 give the id "AB12065280". The two
        // numbers tell apart several interfaces of one device, which share its serial number.
        devices.push_back({d.path, d.interface_number, id, key, d.usage_page});
    }
    return devices;
}

std::vector<Device> DeviceMgr::scan_devices() {
    print_error("scanning devices...");
    // Held through the clean-up below, so that no device exchange runs meanwhile and closing a
    // client (which needs it) never waits while `lock` is held.
    LockGuard<RecursiveMutex> hid(hid_lock);
    std::vector<Device> devices = hid_scan();
    // The functions are copied so that they run without `lock`: one that registers another
    // function cannot disturb the list being walked.
    std::vector<EnumerateFn> funcs;
    {
        LockGuard<RecursiveMutex> guard(lock);
        for (const auto& entry : enumerate_funcs_)
            funcs.push_back(entry.second);
    }
    for (const EnumerateFn& f : funcs) {
        // A failing function costs only its own devices; the scan goes on with the next one. The
        // second handler covers exceptions not derived from std::exception.
        try {
            std::vector<Device> more = f();
            devices.insert(devices.end(), more.begin(), more.end());
        } catch (const std::exception& e) {
            print_error(fmt::format("custom device enum failed. func {}, error {}",
                                    demangle(f.target_type().name()), e.what()));
        } catch (...) {
            print_error(fmt::format("custom device enum failed. func {}, error {}",
                                    demangle(f.target_type().name()),
                                    describe_current_exception()));
        }
    }

    std::vector<std::pair<std::shared_ptr<DeviceClient>, std::pair<std::string, std::string>>>
        snapshot;
    {
        LockGuard<RecursiveMutex> guard(lock);
        // A copy is needed because unpairing erases from `clients`, which would invalidate an
        // iterator over the map itself.
        snapshot.assign(clients.begin(), clients.end());
    }
    for (const auto& [client, where] : snapshot) {
        // Path and id must both match. A device that returns at another path keeps its
        // serial-based id but fails this test, so its old client is closed and a new one can be
        // opened at the new path.
        const bool present =
            std::find_if(devices.begin(), devices.end(), [&where = where](const Device& d) {
                return d.path == where.first && d.id_ == where.second;
            }) != devices.end();
        // A missing device is not asked about its connection. Unpairing also drops the xpub
        // pairing, so the device has to be paired anew afterwards.
        if (!present || !client->has_usable_connection_with_device())
            unpair_id_hid_held(where.second);
    }
    return devices;
}

std::shared_ptr<DeviceClient> DeviceMgr::create_client(const Device& device,
                                                       std::shared_ptr<DeviceHandler> handler,
                                                       DevicePlugin& plugin) {
    // Looked up and created under one hold of hid_lock: two threads asking for the same
    // device get one client, never two sessions registered for it.
    LockGuard<RecursiveMutex> hid(hid_lock);
    // An existing client is returned with the handler it already has; the one passed in is not
    // applied to it.
    if (auto existing = client_lookup(device.id_))
        return existing;
    std::shared_ptr<DeviceClient> client = plugin.create_client(device, std::move(handler));
    if (!client)
        return nullptr;
    print_error("Registering", fmt::format("{}", fmt::ptr(client.get())));
    // `lock` is taken only after the plug-in has created the client, so readers of the tables do
    // not wait for that. Path and id are stored together because scan_devices compares both.
    LockGuard<RecursiveMutex> guard(lock);
    clients[client] = {device.path, device.id_};
    return client;
}

// The map is keyed by client, so finding an id is a linear search. Null means no client is open
// for it, whether or not the device is connected.
std::shared_ptr<DeviceClient> DeviceMgr::client_lookup(const std::string& id_) {
    LockGuard<RecursiveMutex> guard(lock);
    for (const auto& [client, where] : clients)
        if (where.second == id_)
            return client;
    return nullptr;
}

// Scanning first closes stale clients, so the lookup cannot return one whose device was found
// missing. It does not open a client for a device that has none.
std::shared_ptr<DeviceClient> DeviceMgr::client_by_id(const std::string& id_) {
    scan_devices();
    return client_lookup(id_);
}

// Works only from an existing pairing: an xpub without one gives null at once, and
// client_for_keystore may then go on to force pairing.
std::shared_ptr<DeviceClient> DeviceMgr::client_by_xpub(DevicePlugin& plugin,
                                                        const std::string& xpub,
                                                        std::shared_ptr<DeviceHandler> handler,
                                                        const std::vector<Device>& devices) {
    const std::optional<std::string> id = xpub_id(xpub);
    if (!id)
        return nullptr;
    if (auto client = client_lookup(*id)) {
        client->set_handler(std::move(handler));
        return client;
    }
    // A pairing can outlast its client: when two xpubs share an id, unpairing by id removes one of
    // them and closes the client. The client is then reopened here, provided the device is in
    // `devices`.
    for (const Device& device : devices)
        if (device.id_ == *id)
            return create_client(device, std::move(handler), plugin);
    return nullptr;
}

std::optional<std::string> DeviceMgr::xpub_id(const std::string& xpub) const {
    LockGuard<RecursiveMutex> guard(lock);
    auto it = xpub_ids.find(xpub);
    if (it == xpub_ids.end())
        return std::nullopt;
    return it->second;
}

// The reverse of xpub_id, by linear search. If several xpubs are paired with the id, the first in
// the map's order is returned.
std::optional<std::string> DeviceMgr::xpub_by_id(const std::string& id_) const {
    LockGuard<RecursiveMutex> guard(lock);
    for (const auto& [xpub, id] : xpub_ids)
        if (id == id_)
            return xpub;
    return std::nullopt;
}

// Pairing an xpub again replaces its former id; the client of the former id is left open.
void DeviceMgr::pair_xpub(const std::string& xpub, const std::string& id_) {
    LockGuard<RecursiveMutex> guard(lock);
    xpub_ids[xpub] = id_;
}

void DeviceMgr::unpair_xpub(const std::string& xpub) {
    LockGuard<RecursiveMutex> hid(hid_lock);
    unpair_xpub_hid_held(xpub);
}

void DeviceMgr::unpair_id(const std::string& id_) {
    LockGuard<RecursiveMutex> hid(hid_lock);
    unpair_id_hid_held(id_);
}

// The caller holds `hid_lock`. The id is copied out before the entry is erased, and `lock` is
// released before the client is closed. An unpaired xpub changes nothing.
void DeviceMgr::unpair_xpub_hid_held(const std::string& xpub) {
    std::string id;
    {
        LockGuard<RecursiveMutex> guard(lock);
        auto it = xpub_ids.find(xpub);
        if (it == xpub_ids.end())
            return;
        id = it->second;
        xpub_ids.erase(it);
    }
    close_client_hid_held(id);
}

// A client may be open without any pairing, as after unpaired_device_infos has opened it to read
// its label; such a client is closed directly by its id.
void DeviceMgr::unpair_id_hid_held(const std::string& id_) {
    if (const std::optional<std::string> xpub = xpub_by_id(id_))
        unpair_xpub_hid_held(*xpub);
    else
        close_client_hid_held(id_);
}

// The client leaves the map under `lock` but is closed after its release, so table users do not
// wait for the device. The local shared pointer keeps it alive past the erase.
void DeviceMgr::close_client_hid_held(const std::string& id_) {
    std::shared_ptr<DeviceClient> client;
    {
        LockGuard<RecursiveMutex> guard(lock);
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            if (it->second.second == id_) {
                client = it->first;
                clients.erase(it);
                break;
            }
        }
    }
    if (client)
        client->close();
}

std::shared_ptr<DeviceClient> DeviceMgr::client_for_keystore(DevicePlugin& plugin,
                                                             std::shared_ptr<DeviceHandler> handler,
                                                             HardwareKeyStoreLink& keystore,
                                                             bool force_pair) {
    print_error("getting client for keystore");
    if (!handler)
        throw Error(_("Handler not found for") + " " + plugin.plugin_name() + "\n" +
                    _("A library is probably missing."));
    // Status is cleared first and set again only once a client is found, so it stays false if
    // selection is cancelled or pairing throws.
    handler->update_status(false);
    // This one scan serves both the paired lookup and the first round of the selection.
    const std::vector<Device> devices = scan_devices();
    const std::string xpub = keystore.get_xpub();
    const std::string derivation = keystore.get_derivation();
    std::shared_ptr<DeviceClient> client = client_by_xpub(plugin, xpub, handler, devices);
    // Without `force_pair` an unpaired keystore simply yields null and the user is asked nothing.
    if (!client && force_pair) {
        const DeviceInfo info = select_device(plugin, handler, keystore, devices);
        client = force_pair_xpub(plugin, handler, info, xpub, derivation, devices);
    }
    if (client)
        handler->update_status(true);
    print_error("end client for keystore");
    return client;
}

// Pairs only if the device derives the wallet's own xpub at `derivation`; a device with another
// seed or passphrase gives a different one and ends in the exception. The client is expected to be
// open already, as select_device leaves it.
std::shared_ptr<DeviceClient>
DeviceMgr::force_pair_xpub(DevicePlugin& plugin, std::shared_ptr<DeviceHandler> handler,
                           const DeviceInfo& info, const std::string& xpub,
                           const std::string& derivation, const std::vector<Device>& /*devices*/) {
    // The device is asked for the same xpub type as the wallet's, because the two are compared as
    // text.
    const std::string xtype = xpub_type(xpub);
    std::shared_ptr<DeviceClient> client = client_lookup(info.device.id_);
    if (client && client->is_pairable()) {
        client->set_handler(std::move(handler));
        std::optional<std::string> device_xpub;
        try {
            device_xpub = client->get_xpub(derivation, xtype);
        } catch (const std::runtime_error&) {
            // A cancellation or a device error: no answer.
        }
        // An empty optional equals no string, so a device that gave no answer is refused just like
        // one with the wrong xpub.
        if (device_xpub == xpub) {
            pair_xpub(xpub, info.device.id_);
            return client;
        }
    }
    throw DeviceUnpairableError(fmt::format(
        fmt::runtime(_("Zelvar cannot pair with your {}.\n\nBefore you request bitcoins to be "
                       "sent to addresses in this wallet, ensure you can pair with your device, "
                       "or that you have its seed (and passphrase, if any).  Otherwise all "
                       "bitcoins you receive will be unspendable.")),
        plugin.device_name()));
}

std::vector<DeviceInfo>
DeviceMgr::unpaired_device_infos(std::shared_ptr<DeviceHandler> handler, DevicePlugin& plugin,
                                 std::optional<std::vector<Device>> devices) {
    // No list means scan now; a list that is passed in is used as it stands, even when empty.
    if (!devices)
        devices = scan_devices();
    const std::vector<ProductKey> ids = plugin.DEVICE_IDS();
    std::vector<DeviceInfo> infos;
    for (const Device& device : *devices) {
        if (std::find(ids.begin(), ids.end(), device.product_key) == ids.end())
            continue;
        // A device already paired with an xpub is not offered for another keystore.
        if (xpub_by_id(device.id_))
            continue;
        // A client must be open to read the label and state. It stays registered afterwards, and
        // force_pair_xpub relies on finding it there.
        std::shared_ptr<DeviceClient> client = create_client(device, handler, plugin);
        if (!client)
            continue;
        infos.push_back({device, client->label(), client->is_initialized()});
    }
    return infos;
}

DeviceInfo DeviceMgr::select_device(DevicePlugin& plugin, std::shared_ptr<DeviceHandler> handler,
                                    HardwareKeyStoreLink& keystore,
                                    std::optional<std::vector<Device>> devices) {
    std::vector<DeviceInfo> infos;
    for (;;) {
        infos = unpaired_device_infos(handler, plugin, devices);
        if (!infos.empty())
            break;
        const std::string msg =
            fmt::format(fmt::runtime(_("Please insert your {}.  Verify the cable is connected and "
                                       "that no other application is using it.")),
                        plugin.device_name()) +
            "\n\n" + _("Try to connect again?");
        if (!handler->yes_no_question(msg))
            throw UserCancelled();
        // Dropping the list makes the next round scan again; otherwise the loop would keep
        // examining the old list and not see a device plugged in meanwhile.
        devices.reset();
    }
    // A single candidate is taken without a question, and its label is not saved to the keystore.
    if (infos.size() == 1)
        return infos[0];
    // A remembered label settles the choice without asking. If several devices carry it, the first
    // in scan order wins.
    if (const std::optional<std::string> label = keystore.get_label())
        for (const DeviceInfo& info : infos)
            if (info.label == *label)
                return info;
    std::vector<std::string> choices;
    for (const DeviceInfo& info : infos) {
        const std::string state = info.initialized ? _("initialized") : _("wiped");
        const std::string transport =
            info.device.path.empty() ? _("unknown transport") : info.device.path.substr(0, 20);
        choices.push_back(info.label + fmt::format(" ({}, {})", state, transport));
    }
    const std::string msg =
        fmt::format(fmt::runtime(_("Please select which {} device to use:")), plugin.device_name());
    const std::optional<int> choice = handler->query_choice(msg, choices);
    // No answer, a negative index and one past the end all count as cancelling. The negative test
    // precedes the cast to an unsigned type.
    if (!choice || *choice < 0 || std::size_t(*choice) >= infos.size())
        throw UserCancelled();
    const DeviceInfo& info = infos[std::size_t(*choice)];
    // Saving the label lets the search above recognise this device next time, as long as its label
    // stays the same.
    keystore.set_label(info.label);
    handler->save_keystore();
    return info;
}

void install_device_manager() {
    set_device_manager_factory([](const std::shared_ptr<SimpleConfig>& config) {
        // The manager is created as a shared pointer because thread_jobs needs shared ownership.
        // The null clock selects the steady clock.
        auto manager = std::make_shared<DeviceMgr>(config, make_hidapi_backend(), nullptr);
        return DeviceManagerParts{manager, manager->thread_jobs()};
    });
}

} // namespace zelvar
