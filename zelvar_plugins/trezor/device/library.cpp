/*
 * Finds devices on three kinds of transport and opens clients over them. A path's prefix selects
 * the transport, and both enumeration and lookup by path end in a Transport that pairs the path
 * with an unopened or merely probed handle. open_client() takes the handle out again for a
 * TrezorDeviceClient, whose constructor opens it.
 */
#include "zelvar_plugins/trezor/device/library.h"

#include <fmt/format.h>

namespace zelvar::plugins::trezor {

using hw_wallet::TransportError;

TrezorLibrary::TrezorLibrary() : TrezorLibrary(Options{}) {}

TrezorLibrary::TrezorLibrary(Options options) : options_(std::move(options)) {}

// `path` must begin with "hid:", whose four characters are cut off here. The devices are listed
// again to get the serial number the handle needs, and a device unplugged since then ends in the
// error below.
std::shared_ptr<Transport> TrezorLibrary::hid_transport(const std::string& path) {
    const std::string system_path = path.substr(4);
    if (!options_.hid->init())
        throw TransportError("USB HID is not available");
    for (const auto& entry : options_.hid->enumerate(HID_VENDOR_ID, HID_PRODUCT_ID))
        if (entry.path == system_path && is_main_hid_interface(entry))
            return std::make_shared<Transport>(
                path, std::make_shared<HidHandle>(options_.hid, system_path, entry.serial_number));
    throw TransportError(fmt::format("no device at {}", path));
}

std::vector<std::shared_ptr<hw_wallet::DeviceTransport>> TrezorLibrary::enumerate_devices() {
    std::vector<std::shared_ptr<hw_wallet::DeviceTransport>> out;
    for (const auto& path : enumerate_hid(*options_.hid))
        out.push_back(hid_transport(path));
    if (options_.webusb)
        for (const auto& path : enumerate_webusb())
            out.push_back(std::make_shared<Transport>(path, std::make_shared<WebUsbHandle>(path)));
    // A UDP port shows no sign of a device by itself, so only ports that answer a ping are listed.
    for (uint16_t port : options_.udp_ports) {
        auto handle = std::make_shared<UdpHandle>(port);
        if (handle->ping())
            out.push_back(std::make_shared<Transport>(handle->path(), handle));
    }
    return out;
}

std::shared_ptr<hw_wallet::DeviceTransport> TrezorLibrary::get_transport(const std::string& path) {
    if (path.starts_with("hid:"))
        return hid_transport(path);
    if (path.starts_with("webusb:")) {
        // Only a path that is present right now gets a handle.
        for (const auto& found : enumerate_webusb())
            if (found == path)
                return std::make_shared<Transport>(path, std::make_shared<WebUsbHandle>(path));
        throw TransportError(fmt::format("no device at {}", path));
    }
    if (const auto port = parse_udp_path(path)) {
        auto handle = std::make_shared<UdpHandle>(*port);
        if (!handle->ping())
            throw TransportError(fmt::format("no device at {}", path));
        return std::make_shared<Transport>(path, handle);
    }
    throw TransportError(fmt::format("unknown device path {}", path));
}

std::unique_ptr<hw_wallet::DeviceClient>
TrezorLibrary::open_client(std::shared_ptr<hw_wallet::DeviceTransport> transport,
                           hw_wallet::DeviceUi& ui) {
    // The interface admits transports of other libraries, which have no handle for this client; a
    // null pointer fails the cast too.
    const auto* ours = dynamic_cast<const Transport*>(transport.get());
    if (!ours)
        throw TransportError("not a transport of this library");
    return std::make_unique<TrezorDeviceClient>(ours->handle(), ui, options_.reply_timeout);
}

} // namespace zelvar::plugins::trezor
