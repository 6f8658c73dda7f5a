/*
 * Three chunk pipes, over hidapi, libusb and a UDP socket, implement the same Handle contract,
 * next to the functions that find devices and build or parse their path strings. A path from
 * enumeration identifies the device that open later looks for; the HID handle takes the bare
 * system path and also checks a serial number. In each handle, open publishes its resource only
 * after every step has succeeded, so a failed open leaves the handle closed and can be retried.
 * Reads wait in slices and compare the steady clock with the caller's deadline, while writes must
 * move a whole chunk or throw.
 */
#include "zelvar_plugins/trezor/device/transport.h"

#include <arpa/inet.h>
#include <hidapi.h>
#include <libusb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include <fmt/format.h>

namespace zelvar::plugins::trezor {

using hw_wallet::TransportError;

namespace {

// Turns a deadline into a timeout for the system calls, clamped to between 0 and 3,600,000 ms. A
// past deadline gives 0, never a negative number, which poll and hidapi would take as an endless
// wait. A deadline two hours away gives one hour, so callers must loop and check the clock
// themselves.
int ms_until(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return int(std::clamp<int64_t>(left.count(), 0, 1000 * 60 * 60));
}

// Encodes each wide character as one code point in one to four UTF-8 bytes; a null pointer gives
// an empty string. For example U+00E9 is below 0x800 and becomes 0xc0 | 3 = 0xc3, then 0x80 | 0x29
// = 0xa9.
std::string utf8_of_wide(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) {
        const auto c = uint32_t(*text);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        } else {
            out += char(0xf0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// Owns the hid_device it is given and closes it exactly once, in the destructor. The results of
// write and read are hidapi's own, so a read that times out gives 0 and an error gives -1.
class SystemHidDevice : public HidDevice {
  public:
    explicit SystemHidDevice(hid_device* device) : device_(device) {}
    ~SystemHidDevice() override { hid_close(device_); }
    int write(std::span<const uint8_t> data) override {
        return hid_write(device_, data.data(), data.size());
    }
    int read(std::span<uint8_t> buffer, int timeout_ms) override {
        return hid_read_timeout(device_, buffer.data(), buffer.size(), timeout_ms);
    }
    std::string serial_number() override {
        wchar_t serial[256] = {};
        // The limit of 255 leaves the last of the 256 zeroed characters untouched, so the text is
        // terminated even if the serial number fills the buffer.
        if (hid_get_serial_number_string(device_, serial, 255) != 0)
            return "";
        return utf8_of_wide(serial);
    }

  private:
    hid_device* const device_;
};

class SystemHidApi : public HidApi {
  public:
    bool init() override { return hid_init() == 0; }
    std::vector<HidInterface> enumerate(uint16_t vendor_id, uint16_t product_id) override {
        std::vector<HidInterface> out;
        hid_device_info* list = hid_enumerate(vendor_id, product_id);
        // hidapi may leave the path or serial number null, and both cases become empty strings.
        // Everything is copied into std::string here because the list's memory is gone after
        // hid_free_enumeration.
        for (hid_device_info* d = list; d; d = d->next)
            out.push_back({d->path ? d->path : "", d->vendor_id, d->product_id,
                           utf8_of_wide(d->serial_number), d->interface_number, d->usage_page});
        hid_free_enumeration(list);
        return out;
    }
    std::unique_ptr<HidDevice> open(const std::string& path) override {
        hid_device* device = hid_open_path(path.c_str());
        if (!device)
            return nullptr;
        return std::make_unique<SystemHidDevice>(device);
    }
};

} // namespace

std::shared_ptr<HidApi> system_hidapi() {
    // One object serves all callers for the life of the process.
    static const auto api = std::make_shared<SystemHidApi>();
    return api;
}

bool is_main_hid_interface(const HidInterface& entry) {
    // The exclusion comes first and wins: usage page 0xff00 on interface 1 is still refused. An
    // entry with neither a known usage page nor an interface number, such as 0 and -1, falls
    // through to the second test and is refused too.
    if (entry.usage_page == 0xff01 || entry.interface_number == 1)
        return false;
    return entry.usage_page == 0xff00 || entry.interface_number == 0;
}

std::vector<std::string> enumerate_hid(HidApi& api) {
    std::vector<std::string> paths;
    if (!api.init())
        return paths;
    for (const auto& entry : api.enumerate(HID_VENDOR_ID, HID_PRODUCT_ID))
        if (is_main_hid_interface(entry))
            paths.push_back("hid:" + entry.path);
    return paths;
}

HidHandle::HidHandle(std::shared_ptr<HidApi> api, std::string path, std::string serial_number)
    : api_(std::move(api)), path_(std::move(path)), serial_(std::move(serial_number)) {}

HidHandle::~HidHandle() = default;

// Does nothing if already open. The new device stays in a local pointer until the serial check and
// the probe are done, so a throw closes it again and device_ remains null.
void HidHandle::open() {
    if (device_)
        return;
    if (!api_->init())
        throw TransportError("USB HID is not available");
    auto device = api_->open(path_);
    if (!device)
        throw TransportError(fmt::format("cannot open the device at {}", path_));
    // A system path can be reused by another device after replugging, so the serial number given
    // at construction decides whether this is still the expected one.
    if (device->serial_number() != serial_)
        throw TransportError("unexpected device: its serial number changed");
    // A 65-byte write (report id 0, then a chunk the device drops as incomplete) succeeds only
    // where the system wants the report id in front of every write.
    std::array<uint8_t, CHUNK_SIZE + 1> probe{};
    probe.fill(0xff);
    probe[0] = 0x00;
    probe[1] = '?';
    // Exactly 65 bytes written means that later writes carry the extra byte; any other result,
    // including -1, selects plain 64-byte writes. The probe repeats on each real open, as the
    // answer belongs to this connection.
    report_id_ = device->write(probe) == int(probe.size());
    device_ = std::move(device);
}

void HidHandle::close() { device_.reset(); }

bool HidHandle::uses_report_id() const { return report_id_; }

void HidHandle::write_chunk(const Chunk& chunk) {
    if (!device_)
        throw TransportError("the device is not open");
    // The report is zeroed, so byte 0 is already report id 0 and the chunk is copied in from byte
    // 1. The span then covers 65 bytes instead of 64, and the length check below follows it.
    std::array<uint8_t, CHUNK_SIZE + 1> report{};
    std::span<const uint8_t> data(chunk);
    if (report_id_) {
        std::copy(chunk.begin(), chunk.end(), report.begin() + 1);
        data = report;
    }
    if (device_->write(data) != int(data.size()))
        throw TransportError("cannot write to the device");
}

Chunk HidHandle::read_chunk(Deadline deadline) {
    if (!device_)
        throw TransportError("the device is not open");
    Chunk chunk{};
    for (;;) {
        // Short waits, so that the deadline is kept however the system schedules the reads.
        const int n = device_->read(chunk, std::min(ms_until(deadline), 100));
        if (n < 0)
            throw TransportError("cannot read from the device");
        // Only a full 64-byte report counts as a chunk. A shorter one throws, while 0 means this
        // slice timed out and the loop goes on until the deadline.
        if (n == int(CHUNK_SIZE))
            return chunk;
        if (n > 0)
            throw TransportError(fmt::format("unexpected read size {}", n));
        if (std::chrono::steady_clock::now() >= deadline)
            throw TransportError("the device did not answer in time");
    }
}

// ---------------------------------------------------------------------------------------------
// WebUSB

namespace {

constexpr unsigned char WEBUSB_OUT = 0x01;
// Bit 0x80 of a USB endpoint address marks the device-to-host direction, so these are the two
// directions of endpoint number 1.
constexpr unsigned char WEBUSB_IN = 0x81;

// Names a device by where it is plugged in: bus 1, port 2 of the root and port 4 of a hub give
// "webusb:1:2:4". The path therefore changes with the socket used. Eight entries suffice because
// USB allows at most seven levels. If the ports cannot be read, n is negative and only the bus
// remains.
std::string webusb_path_of(libusb_device* device) {
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    std::string path = fmt::format("webusb:{}", libusb_get_bus_number(device));
    for (int i = 0; i < n; ++i)
        path += fmt::format(":{}", ports[i]);
    return path;
}

// Matches the ids first and then requires that interface 0 is vendor-specific, the interface that
// open claims. A device whose descriptors cannot be read is skipped, not reported as an error.
bool is_webusb_device(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0)
        return false;
    if (descriptor.idVendor != WEBUSB_VENDOR_ID ||
        (descriptor.idProduct != WEBUSB_PRODUCT_ID &&
         descriptor.idProduct != WEBUSB_BOOTLOADER_PRODUCT_ID))
        return false;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0)
        return false;
    // The counts are tested before indexing, and the result is stored in a bool because the
    // descriptor is freed before returning.
    bool vendor_class =
        config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0 &&
        config->interface[0].altsetting[0].bInterfaceClass == LIBUSB_CLASS_VENDOR_SPEC;
    libusb_free_config_descriptor(config);
    return vendor_class;
}

// Calls `f` with every matching device while the device list is alive.
template <class F> void for_each_webusb_device(libusb_context* context, F&& f) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < n; ++i)
        if (is_webusb_device(list[i]))
            f(list[i]);
    if (n >= 0)
        libusb_free_device_list(list, 1);
}

} // namespace

// Owns one libusb session and tears it down in the required order: release the interface, close
// the handle, then exit the context. A non-null handle here is taken to have interface 0 claimed.
struct WebUsbHandle::State {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    ~State() {
        if (handle) {
            libusb_release_interface(handle, 0);
            libusb_close(handle);
        }
        if (context)
            libusb_exit(context);
    }
};

std::vector<std::string> enumerate_webusb() {
    std::vector<std::string> paths;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        return paths;
    // The scan uses a context of its own that ends before the return, so only path strings leave
    // this function and no libusb pointer survives.
    for_each_webusb_device(context,
                           [&](libusb_device* device) { paths.push_back(webusb_path_of(device)); });
    libusb_exit(context);
    return paths;
}

WebUsbHandle::WebUsbHandle(std::string path) : path_(std::move(path)) {}

WebUsbHandle::~WebUsbHandle() = default;

void WebUsbHandle::open() {
    if (state_)
        return;
    // The state is local until the interface is claimed; each throw below destroys it and with it
    // whatever was acquired so far.
    auto state = std::make_unique<State>();
    if (libusb_init(&state->context) != 0) {
        // Keeps the State destructor from calling libusb_exit on a context that was never set up.
        state->context = nullptr;
        throw TransportError("USB is not available");
    }
    // Stays in place when no device has the wanted path, so the message below reports "not found";
    // otherwise libusb_open overwrites it with its own result.
    int error = LIBUSB_ERROR_NOT_FOUND;
    for_each_webusb_device(state->context, [&](libusb_device* device) {
        // Once a device is open, the remaining ones are skipped, so a second match cannot
        // overwrite and leak the handle.
        if (state->handle || webusb_path_of(device) != path_)
            return;
        error = libusb_open(device, &state->handle);
    });
    if (!state->handle)
        throw TransportError(
            fmt::format("cannot open the device at {}: {}", path_, libusb_error_name(error)));
    error = libusb_claim_interface(state->handle, 0);
    if (error != 0) {
        // The interface was not claimed, so the handle is closed here and cleared; the State
        // destructor would otherwise try to release it first.
        libusb_close(state->handle);
        state->handle = nullptr;
        throw TransportError(
            fmt::format("cannot claim the device at {}: {}", path_, libusb_error_name(error)));
    }
    state_ = std::move(state);
}

void WebUsbHandle::close() { state_.reset(); }

void WebUsbHandle::write_chunk(const Chunk& chunk) {
    if (!state_)
        throw TransportError("the device is not open");
    // libusb takes a non-const buffer for both directions, hence the copy. The transfer gets at
    // most 5000 ms, and a short write is treated as a failure.
    Chunk copy = chunk;
    int written = 0;
    const int error = libusb_interrupt_transfer(state_->handle, WEBUSB_OUT, copy.data(),
                                                int(copy.size()), &written, 5000);
    if (error != 0 || written != int(copy.size()))
        throw TransportError(
            fmt::format("cannot write to the device: {}", libusb_error_name(error)));
}

Chunk WebUsbHandle::read_chunk(Deadline deadline) {
    if (!state_)
        throw TransportError("the device is not open");
    Chunk chunk{};
    for (;;) {
        int got = 0;
        // libusb reads a timeout of 0 as unlimited, so at least 1 ms is passed even when the
        // deadline is already over. The upper bound of 100 ms makes the loop look at the clock
        // regularly.
        const int error =
            libusb_interrupt_transfer(state_->handle, WEBUSB_IN, chunk.data(), int(chunk.size()),
                                      &got, std::max(1, std::min(ms_until(deadline), 100)));
        if (error == 0 && got == int(CHUNK_SIZE))
            return chunk;
        // A timeout is the normal end of a silent slice, not a failure; any other error ends the
        // read at once.
        if (error != 0 && error != LIBUSB_ERROR_TIMEOUT)
            throw TransportError(
                fmt::format("cannot read from the device: {}", libusb_error_name(error)));
        if (error == 0 && got != 0)
            throw TransportError(fmt::format("unexpected read size {}", got));
        if (std::chrono::steady_clock::now() >= deadline)
            throw TransportError("the device did not answer in time");
    }
}

// ---------------------------------------------------------------------------------------------
// UDP

std::string udp_path(uint16_t port) { return fmt::format("udp:127.0.0.1:{}", port); }

std::optional<uint16_t> parse_udp_path(const std::string& path) {
    const std::string prefix = "udp:127.0.0.1:";
    if (!path.starts_with(prefix))
        return std::nullopt;
    const std::string digits = path.substr(prefix.size());
    // At most five digits keeps std::stoul from overflowing or throwing, and the digit test rules
    // out signs and spaces. "99999" passes here and is refused by the range check below, while
    // "00080" is accepted as 80.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long port = std::stoul(digits);
    if (port == 0 || port > 65535)
        return std::nullopt;
    return uint16_t(port);
}

UdpHandle::UdpHandle(uint16_t port) : port_(port) {}

UdpHandle::~UdpHandle() { close(); }

std::string UdpHandle::path() const { return udp_path(port_); }

// Connecting a UDP socket sends nothing; it fixes the peer, so send and recv need no address and
// datagrams from other senders are not delivered. Success therefore does not show that an emulator
// is listening, which is what ping finds out.
void UdpHandle::open() {
    if (fd_ >= 0)
        return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw TransportError("cannot open a UDP socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw TransportError(fmt::format("cannot reach {}", path()));
    }
    fd_ = fd;
}

void UdpHandle::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // The -1 marks the handle closed, so a second close, or the destructor after a close, does not
    // close a descriptor number that may since belong to something else.
    fd_ = -1;
}

namespace {

// One datagram of up to `buffer.size()` bytes, or -1 when none came by the deadline.
ssize_t receive_datagram(int fd, std::span<uint8_t> buffer, Deadline deadline) {
    // The remaining time is computed anew on each pass, so interrupted calls do not extend the
    // wait. A poll that returns 0 is checked against the clock, because ms_until rounds down and
    // caps at one hour.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, ms_until(deadline));
        if (ready > 0) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            throw TransportError("the device went away");
        }
        if (ready < 0 && errno == EINTR)
            continue;
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
    }
}

} // namespace

bool UdpHandle::ping() {
    try {
        open();
        static constexpr char PING[] = "PINGPING";
        // Sends 8 of the array's 9 bytes, leaving out the terminating zero. The socket stays open
        // afterwards whatever the answer.
        if (::send(fd_, PING, 8, 0) != 8)
            return false;
        const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        std::array<uint8_t, CHUNK_SIZE> reply{};
        // Other datagrams, such as a leftover chunk, are read and discarded while waiting. The
        // deadline is set once, so they cannot prolong the 100 ms.
        for (;;) {
            const ssize_t n = receive_datagram(fd_, reply, deadline);
            if (n < 0)
                return false;
            if (n == 8 && std::memcmp(reply.data(), "PONGPONG", 8) == 0)
                return true;
        }
    } catch (const TransportError&) {
        // A socket that cannot be opened or a failed receive just means that no emulator answers.
        return false;
    }
}

void UdpHandle::write_chunk(const Chunk& chunk) {
    if (fd_ < 0)
        throw TransportError("the device is not open");
    if (::send(fd_, chunk.data(), chunk.size(), 0) != ssize_t(chunk.size()))
        throw TransportError("cannot write to the device");
}

Chunk UdpHandle::read_chunk(Deadline deadline) {
    if (fd_ < 0)
        throw TransportError("the device is not open");
    Chunk chunk{};
    // Datagrams shorter than a chunk are dropped and the wait goes on against the same deadline,
    // so stray traffic cannot hold the caller past it.
    for (;;) {
        const ssize_t n = receive_datagram(fd_, chunk, deadline);
        if (n < 0)
            throw TransportError("the device did not answer in time");
        // A late "PONGPONG" of an earlier ping is not part of any message.
        if (n == ssize_t(CHUNK_SIZE))
            return chunk;
    }
}

} // namespace zelvar::plugins::trezor
