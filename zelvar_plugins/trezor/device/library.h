#pragma once
// The device library's entry points: the devices on USB HID, WebUSB and the emulator's UDP
// port, opening one by its path, and a client over it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvar_plugins/hw_wallet/device_library.h"
#include "zelvar_plugins/trezor/device/client.h"
#include "zelvar_plugins/trezor/device/transport.h"

namespace zelvar::plugins::trezor {

// The message set this library speaks is that of the vendor's host library release 0.12.4, so
// it reports that release's version to the plug-in's library check.
inline constexpr const char* TREZOR_LIBRARY_VERSION = "0.12.4";

class TrezorLibrary : public hw_wallet::DeviceLibrary {
  public:
    struct Options {
        std::shared_ptr<HidApi> hid = system_hidapi();
        bool webusb = true;
        // The emulator ports probed by enumeration.
        std::vector<uint16_t> udp_ports = {UDP_DEFAULT_PORT};
        std::chrono::milliseconds reply_timeout = DEFAULT_REPLY_TIMEOUT;
    };
    TrezorLibrary();
    explicit TrezorLibrary(Options options);

    std::optional<std::string> version() const override { return TREZOR_LIBRARY_VERSION; }
    // Every device found; a transport that cannot start finds none.
    std::vector<std::shared_ptr<hw_wallet::DeviceTransport>> enumerate_devices() override;
    // "hid:…", "webusb:…" or "udp:127.0.0.1:PORT"; TransportError when nothing answers there.
    std::shared_ptr<hw_wallet::DeviceTransport> get_transport(const std::string& path) override;
    std::unique_ptr<hw_wallet::DeviceClient>
    open_client(std::shared_ptr<hw_wallet::DeviceTransport> transport,
                hw_wallet::DeviceUi& ui) override;

  private:
    std::shared_ptr<Transport> hid_transport(const std::string& path);
    const Options options_;
};

} // namespace zelvar::plugins::trezor
