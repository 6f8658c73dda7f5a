#pragma once
// The hardware-device manager: the one place that scans for hardware wallets (USB HID and the
// enumeration functions of device plug-ins), keeps a client per connected device, pairs devices
// with key stores by extended public key, re-pairs a device moved to another port (devices are
// known by their HID identity, not their port), closes the clients of unplugged devices and
// times out idle sessions. It runs as a job on the plug-in manager's thread.
//
// It lives with the key stores because pairing asks for the key type of an xpub; the plug-in
// manager below builds it through the factory that install_device_manager installs.
//
// Locking: `hid_lock` (held by the manager alone, around enumeration, `create_client` and the
// clean-up of clients) is always taken before `lock` (the pairings, the clients, the recognised
// hardware and the enumeration functions); no path takes `hid_lock` while holding `lock`. Client
// code is never called under `lock`. A device exchange holds only its client's own lock, so a
// prompt the device asks for never runs under a manager lock; `run` calls `timeout` under
// `hid_lock`, and a client's `timeout` therefore never waits for a flow (a busy client is not
// idle).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelvar/base/hooks.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/threads.h"

namespace zelvar {

// A (vendor id, product id) pair for HID devices, or the text key an enumerating plug-in gives.
using ProductKey = std::variant<std::pair<uint16_t, uint16_t>, std::string>;

struct Device {
    std::string path;
    int interface_number = -1; // -1 when the system reports none
    std::string id_;           // serial number (or path), interface number, usage page
    ProductKey product_key;
    int usage_page = 0;
    bool operator==(const Device&) const = default;
};

struct DeviceInfo {
    Device device;
    std::string label;
    bool initialized = false; // holds a seed; false when wiped
};

class DeviceUnpairableError : public Error {
  public:
    using Error::Error;
};
class DeviceNotFoundError : public Error {
  public:
    using Error::Error;
};

// The interface's bridge to the user (the hardware-wallet plug-ins' prompt handler).
class DeviceHandler {
  public:
    virtual ~DeviceHandler() = default;
    virtual void update_status(bool paired) = 0;
    virtual bool yes_no_question(const std::string& text) = 0;
    // The chosen index, or absent when the user chose nothing.
    virtual std::optional<int> query_choice(const std::string& text,
                                            const std::vector<std::string>& choices) = 0;
    // Saves the key store through the handler's window's wallet; nothing without one.
    virtual void save_keystore() = 0;
};

// A session with one device, made by its plug-in.
class DeviceClient {
  public:
    virtual ~DeviceClient() = default;
    virtual void set_handler(std::shared_ptr<DeviceHandler> handler) = 0;
    // Closes the session when it has been idle since before `cutoff` (the manager's clock).
    virtual void timeout(double cutoff) = 0;
    virtual void close() = 0;
    // False in bootloader mode.
    virtual bool is_pairable() = 0;
    // May raise UserCancelled or another run-time error.
    virtual std::string get_xpub(const std::string& derivation, const std::string& xtype) = 0;
    virtual std::string label() = 0;
    virtual bool is_initialized() = 0;
    virtual bool has_usable_connection_with_device() = 0;
};

// A device plug-in as the manager sees it.
class DevicePlugin {
  public:
    virtual ~DevicePlugin() = default;
    // The plug-in's `name` and its `device` (the device kind shown in messages); accessors
    // because BasePlugin and HW_PluginBase already hold data members of those names.
    virtual std::string plugin_name() const = 0;
    virtual std::string device_name() const = 0;
    virtual std::vector<ProductKey> DEVICE_IDS() const = 0;
    // Null when no session can be opened.
    virtual std::shared_ptr<DeviceClient> create_client(const Device& device,
                                                        std::shared_ptr<DeviceHandler> handler) = 0;
};

// One HID device as the HID library lists it.
struct HidDeviceEntry {
    std::string path;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::string serial_number; // UTF-8; empty when the device reports none
    int interface_number = -1;
    int usage_page = 0;
};

class HidBackend {
  public:
    virtual ~HidBackend() = default;
    virtual bool available() = 0;
    // Every HID device.
    virtual std::vector<HidDeviceEntry> enumerate() = 0;
};

// hidapi (hidraw): unavailable when hid_init fails.
std::shared_ptr<HidBackend> make_hidapi_backend();

class DeviceMgr : public ThreadJob, public std::enable_shared_from_this<DeviceMgr> {
  public:
    using EnumerateFn = std::function<std::vector<Device>()>;
    // Seconds on the clock the clients' time-outs compare with.
    using Clock = std::function<double()>;

    // Without a clock, the seconds of the system's monotonic clock.
    DeviceMgr(std::shared_ptr<SimpleConfig> config, std::shared_ptr<HidBackend> hid, Clock clock);

    std::string diagnostic_name() const override { return "DeviceMgr"; }

    std::vector<DaemonThread::JobPtr> thread_jobs();
    // Tells every client the cut-off: now minus the session time-out.
    void run() override;

    void register_devices(const std::vector<std::pair<uint16_t, uint16_t>>& device_pairs);
    // A function registered under a non-empty `key` replaces the one registered under it before:
    // a plug-in loaded again (disabled and enabled, say) keeps one enumeration, its own.
    void register_enumerate_func(EnumerateFn func, const std::string& key = {});
    std::set<std::pair<uint16_t, uint16_t>> recognised_hardware() const;

    // The HID devices of recognised hardware and those of the enumeration functions; clients
    // of devices that went away or stopped answering are closed and unpaired.
    std::vector<Device> scan_devices();
    std::shared_ptr<DeviceClient> create_client(const Device& device,
                                                std::shared_ptr<DeviceHandler> handler,
                                                DevicePlugin& plugin);
    std::shared_ptr<DeviceClient> client_lookup(const std::string& id_);
    // Scans first: the way to reach a wiped device or one in bootloader mode.
    std::shared_ptr<DeviceClient> client_by_id(const std::string& id_);
    std::shared_ptr<DeviceClient> client_by_xpub(DevicePlugin& plugin, const std::string& xpub,
                                                 std::shared_ptr<DeviceHandler> handler,
                                                 const std::vector<Device>& devices);

    std::optional<std::string> xpub_id(const std::string& xpub) const;
    std::optional<std::string> xpub_by_id(const std::string& id_) const;
    void pair_xpub(const std::string& xpub, const std::string& id_);
    void unpair_xpub(const std::string& xpub);
    void unpair_id(const std::string& id_);

    // Fails with "Handler not found for …" without a handler; with force_pair, an unpaired
    // key store is paired with a device the user picks.
    std::shared_ptr<DeviceClient> client_for_keystore(DevicePlugin& plugin,
                                                      std::shared_ptr<DeviceHandler> handler,
                                                      HardwareKeyStoreLink& keystore,
                                                      bool force_pair);
    // DeviceUnpairableError unless the device gives exactly `xpub` at `derivation`.
    std::shared_ptr<DeviceClient> force_pair_xpub(DevicePlugin& plugin,
                                                  std::shared_ptr<DeviceHandler> handler,
                                                  const DeviceInfo& info, const std::string& xpub,
                                                  const std::string& derivation,
                                                  const std::vector<Device>& devices);
    // Devices of the plug-in's kinds that are paired with no xpub and can be opened.
    std::vector<DeviceInfo>
    unpaired_device_infos(std::shared_ptr<DeviceHandler> handler, DevicePlugin& plugin,
                          std::optional<std::vector<Device>> devices = std::nullopt);
    // Asks the user to insert or to choose a device; UserCancelled when they decline.
    DeviceInfo select_device(DevicePlugin& plugin, std::shared_ptr<DeviceHandler> handler,
                             HardwareKeyStoreLink& keystore,
                             std::optional<std::vector<Device>> devices = std::nullopt);

    // Seconds on the manager's clock, the one `run`'s cut-off is computed on; clients stamp
    // their last operation with it.
    double now() const { return clock_(); }

    // Held by the manager around enumeration, create_client and the clean-up of clients; never
    // around a device exchange, whose prompts may wait for the user.
    RecursiveMutex hid_lock;

  private:
    std::vector<Device> hid_scan() REQUIRES(hid_lock);
    void unpair_xpub_hid_held(const std::string& xpub) REQUIRES(hid_lock);
    void unpair_id_hid_held(const std::string& id_) REQUIRES(hid_lock);
    void close_client_hid_held(const std::string& id_) REQUIRES(hid_lock);

    const std::shared_ptr<SimpleConfig> config;
    const std::shared_ptr<HidBackend> hid_;
    const Clock clock_;
    mutable RecursiveMutex lock;
    std::map<std::string, std::string> xpub_ids GUARDED_BY(lock);
    // client → (path, identity)
    std::map<std::shared_ptr<DeviceClient>, std::pair<std::string, std::string>>
        clients GUARDED_BY(lock);
    std::set<std::pair<uint16_t, uint16_t>> recognised_hardware_ GUARDED_BY(lock);
    // (key, function) in registration order; the key is empty for unnamed ones.
    std::vector<std::pair<std::string, EnumerateFn>> enumerate_funcs_ GUARDED_BY(lock);
};

// Makes every plug-in manager built from now on build a DeviceMgr over hidapi.
void install_device_manager();

} // namespace zelvar
