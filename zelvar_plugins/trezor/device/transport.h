#pragma once
// How the device library reaches a device: one 64-byte chunk at a time over USB HID, WebUSB or
// the emulator's UDP port. A `Handle` moves chunks; a `Transport` is the library's view of one
// device (its path and its handle). The framing of messages into chunks is protocol_v1's.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelvar_plugins/hw_wallet/device_library.h"

namespace zelvar::plugins::trezor {

inline constexpr size_t CHUNK_SIZE = 64;
using Chunk = std::array<uint8_t, CHUNK_SIZE>;
using Deadline = std::chrono::steady_clock::time_point;

// A chunk pipe to one device. Failures are hw_wallet::TransportError. One thread may read while
// another writes (a cancel is written while the exchange waits for the reply); open and close
// run while neither does, which the client's locks ensure.
class Handle {
  public:
    virtual ~Handle() = default;
    virtual void open() = 0;
    virtual void close() = 0;
    virtual void write_chunk(const Chunk& chunk) = 0;
    // Blocks until a chunk arrives; TransportError when the device went away or stayed silent
    // past `deadline`.
    virtual Chunk read_chunk(Deadline deadline) = 0;
};

// One device as the library presents it to its callers.
class Transport : public hw_wallet::DeviceTransport {
  public:
    Transport(std::string path, std::shared_ptr<Handle> handle)
        : path_(std::move(path)), handle_(std::move(handle)) {}
    std::string get_path() const override { return path_; }
    const std::shared_ptr<Handle>& handle() const { return handle_; }

  private:
    const std::string path_;
    const std::shared_ptr<Handle> handle_;
};

// The device's USB identities: the first model's HID id, and the WebUSB ids of the firmware
// and of the boot loader.
inline constexpr uint16_t HID_VENDOR_ID = 0x534c;
inline constexpr uint16_t HID_PRODUCT_ID = 0x0001;
inline constexpr uint16_t WEBUSB_VENDOR_ID = 0x1209;
inline constexpr uint16_t WEBUSB_PRODUCT_ID = 0x53c1;
inline constexpr uint16_t WEBUSB_BOOTLOADER_PRODUCT_ID = 0x53c0;

// ---------------------------------------------------------------------------------------------
// USB HID, through a seam over hidapi so that the report-id probe can be tested without hardware.

struct HidInterface {
    std::string path;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::string serial_number;
    int interface_number = -1;
    int usage_page = 0;
};

class HidDevice {
  public:
    virtual ~HidDevice() = default;
    // Bytes written, or -1.
    virtual int write(std::span<const uint8_t> data) = 0;
    // Bytes read (0 on time-out), or -1.
    virtual int read(std::span<uint8_t> buffer, int timeout_ms) = 0;
    virtual std::string serial_number() = 0;
};

class HidApi {
  public:
    virtual ~HidApi() = default;
    // False when the library cannot start (no HID support on this machine).
    virtual bool init() = 0;
    virtual std::vector<HidInterface> enumerate(uint16_t vendor_id, uint16_t product_id) = 0;
    // Null when the path cannot be opened.
    virtual std::unique_ptr<HidDevice> open(const std::string& path) = 0;
};

// hidapi over hidraw.
std::shared_ptr<HidApi> system_hidapi();

// The main interface is usage page 0xFF00 or interface 0; 0xFF01 or interface 1 is the debug
// link, which this library never opens.
bool is_main_hid_interface(const HidInterface& entry);

class HidHandle : public Handle {
  public:
    HidHandle(std::shared_ptr<HidApi> api, std::string path, std::string serial_number);
    ~HidHandle() override;
    void open() override;
    void close() override;
    void write_chunk(const Chunk& chunk) override;
    Chunk read_chunk(Deadline deadline) override;
    // Whether writes carry the leading report-id byte ("HID version 2"); known after open().
    bool uses_report_id() const;

  private:
    const std::shared_ptr<HidApi> api_;
    const std::string path_;
    const std::string serial_;
    std::unique_ptr<HidDevice> device_;
    bool report_id_ = false;
};

// "hid:" + the system path of the main interface of every connected device.
std::vector<std::string> enumerate_hid(HidApi& api);

// ---------------------------------------------------------------------------------------------
// WebUSB (libusb): vendor-class interface 0, interrupt endpoints OUT 0x01 and IN 0x81.

class WebUsbHandle : public Handle {
  public:
    // `path` is "webusb:" + bus + ":" + the port numbers joined by ":".
    explicit WebUsbHandle(std::string path);
    ~WebUsbHandle() override;
    void open() override;
    void close() override;
    void write_chunk(const Chunk& chunk) override;
    Chunk read_chunk(Deadline deadline) override;

  private:
    struct State;
    const std::string path_;
    std::unique_ptr<State> state_;
};

// The paths of every connected device; empty (no error) when libusb cannot start.
std::vector<std::string> enumerate_webusb();

// ---------------------------------------------------------------------------------------------
// The emulator's UDP port on 127.0.0.1.

inline constexpr uint16_t UDP_DEFAULT_PORT = 21324;

class UdpHandle : public Handle {
  public:
    explicit UdpHandle(uint16_t port = UDP_DEFAULT_PORT);
    ~UdpHandle() override;
    void open() override;
    void close() override;
    void write_chunk(const Chunk& chunk) override;
    Chunk read_chunk(Deadline deadline) override;
    // Sends "PINGPING" and waits up to 0.1 s for "PONGPONG"; opens the socket when needed.
    bool ping();
    std::string path() const;

  private:
    const uint16_t port_;
    int fd_ = -1;
};

// "udp:127.0.0.1:PORT"; parse_udp_path gives absent for a text of another form.
std::string udp_path(uint16_t port);
std::optional<uint16_t> parse_udp_path(const std::string& path);

} // namespace zelvar::plugins::trezor
