// The device library below the client: framing, transports and their discovery.

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/fake_trezor.h"
#include "zelvar_plugins/trezor/device/library.h"
#include "zelvar_plugins/trezor/device/protocol_v1.h"
#include "zelvar_plugins/trezor/device/registry.h"

namespace {

using namespace zelvar::plugins::trezor;
using ::testing::HasSubstr;
using zelvar::plugins::hw_wallet::TransportError;

// Collects in memory what write_message hands to its callback, in sending order, so the tests can
// inspect or damage single chunks.
std::vector<Chunk> frame(uint16_t id, const std::string& payload) {
    std::vector<Chunk> chunks;
    write_message([&](const Chunk& c) { chunks.push_back(c); }, id, payload);
    return chunks;
}

// Feeds the chunks back one per request. The list is a copy, so the caller's chunks stay usable,
// and a reader that asks for more than it was given gets a TransportError instead of running past
// the end.
WireMessage unframe(std::vector<Chunk> chunks) {
    size_t at = 0;
    return read_message(
        [&] {
            if (at == chunks.size())
                throw TransportError("out of chunks");
            return chunks[at++];
        },
        is_known_message);
}

TEST(TrezorFraming, PayloadsRoundTripAcrossChunkBoundaries) {
    const struct {
        size_t size;
        size_t chunks;
    } cases[] = {{0, 1}, {55, 1}, {56, 2}, {1000, 16}};
    // The sizes sit on the chunk edges. The first chunk spends 9 of its 64 bytes on "?##", a
    // two-byte id and a four-byte length, which leaves 55 for payload; later ones spend one byte
    // and carry 63. So 55 bytes fit in one chunk, 56 need a second, and 1000 fill 1 + 945 / 63 =
    // 16 exactly.
    for (const auto& c : cases) {
        std::string payload(c.size, '\0');
        // Neighbouring bytes differ, so a dropped, repeated or shifted byte shows in the
        // comparison, which a payload of equal bytes would hide.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = char(i * 7 + 1);
        const auto chunks = frame(17, payload);
        EXPECT_EQ(chunks.size(), c.chunks) << c.size;
        EXPECT_EQ(std::string(chunks[0].begin(), chunks[0].begin() + 3), "?##");
        // The id is sent high byte first: 17 leaves 0 in byte 3 and 17 in byte 4.
        EXPECT_EQ(chunks[0][4], 17);
        const WireMessage back = unframe(chunks);
        EXPECT_EQ(back.id, 17) << c.size;
        EXPECT_EQ(back.payload, payload) << c.size;
    }
}

TEST(TrezorFraming, RefusesWhatNoDeviceSends) {
    const std::string payload(200, 'p'); // four chunks
    // A case damages a valid message in place and names a part of the error it must cause.
    // Matching the text matters, because running out of chunks throws the same exception type and
    // would otherwise pass for the expected refusal.
    struct Case {
        const char* name;
        std::function<void(std::vector<Chunk>&)> spoil;
        const char* error;
    };
    const Case cases[] = {
        {"bad magic in chunk 1", [](auto& c) { c[0][1] = '!'; }, "unexpected magic"},
        {"bad magic in chunk 3", [](auto& c) { c[2][0] = '#'; }, "unexpected magic"},
        {"length above the cap",
         [](auto& c) {
             // The length occupies bytes 5 to 8, high byte first, so the shifts run 24, 16, 8, 0.
             // One above the cap is the smallest length that must be refused.
             const uint32_t length = MAX_MESSAGE_LENGTH + 1;
             for (int i = 0; i < 4; ++i)
                 c[0][5 + i] = uint8_t(length >> (24 - 8 * i));
         },
         "message too long"},
        {"unknown id", [](auto& c) { c[0][4] = 99; }, "unknown message type 99"},
    };
    for (const auto& c : cases) {
        auto chunks = frame(17, payload);
        c.spoil(chunks);
        try {
            unframe(chunks);
            ADD_FAILURE() << c.name;
        } catch (const TransportError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.name;
        }
    }
    // The cap is checked before the payload is awaited: one chunk suffices to refuse it.
    auto chunks = frame(17, payload);
    // Setting the high byte turns the length 200 into 0x7f0000c8, far more than the remaining
    // chunk could hold.
    chunks[0][5] = 0x7f;
    chunks.resize(1);
    EXPECT_THROW(unframe(chunks), TransportError);
}

TEST(TrezorRegistry, RepliesParseLenientlyAndUnknownIdsAreRefused) {
    // A Features reply without any field still parses (old firmware leaves fields out).
    EXPECT_NE(parse_message(17, ""), nullptr);
    // PublicKey's node is "required": a reply without it is accepted and checked by hand later.
    EXPECT_NE(parse_message(12, ""), nullptr);
    // In protobuf a set top bit means that the number goes on in the next byte. Here it is set in
    // the last byte too, so the first field tag is cut short and the parse must fail.
    EXPECT_THROW(parse_message(17, "\xff\xff\xff"), TransportError);
    EXPECT_THROW(parse_message(99, ""), TransportError);
    EXPECT_FALSE(is_known_message(99));
    // Building a message from an id and asking for its id must lead back to the same number, so
    // both directions of the registry are checked together.
    for (uint16_t id : {0, 3, 12, 17, 21, 22, 26, 41, 46, 77, 83})
        EXPECT_EQ(message_id(*make_message(id)), id);
}

// ---------------------------------------------------------------------------------------------
// USB HID through the seam

struct HidWrites {
    // Shared between SeamHid and the devices it opens, so the test can still read the writes
    // although the HidHandle owns the device.
    std::vector<std::vector<uint8_t>> writes;
};

class SeamDevice : public HidDevice {
  public:
    SeamDevice(std::shared_ptr<HidWrites> log, bool accepts_report_id, std::string serial)
        : log_(std::move(log)), accepts_report_id_(accepts_report_id), serial_(std::move(serial)) {}
    int write(std::span<const uint8_t> data) override {
        // Recorded before the refusal below, so a probe that fails is in the log as well.
        log_->writes.emplace_back(data.begin(), data.end());
        // A system without report ids refuses the 65-byte form.
        if (data.size() == CHUNK_SIZE + 1 && !accepts_report_id_)
            return -1;
        return int(data.size());
    }
    // Returns 0 bytes whatever the timeout, which plays a device that stays silent.
    int read(std::span<uint8_t> buffer, int) override {
        std::fill(buffer.begin(), buffer.end(), 0);
        return 0;
    }
    std::string serial_number() override { return serial_; }

  private:
    std::shared_ptr<HidWrites> log_;
    bool accepts_report_id_;
    std::string serial_;
};

class SeamHid : public HidApi {
  public:
    bool init() override { return true; }
    std::vector<HidInterface> enumerate(uint16_t, uint16_t) override { return interfaces; }
    // The path is ignored. The device gets the serial and the report id setting that SeamHid holds
    // at this moment, so a test must set them before the handle opens.
    std::unique_ptr<HidDevice> open(const std::string&) override {
        return std::make_unique<SeamDevice>(log, accepts_report_id, serial);
    }
    std::shared_ptr<HidWrites> log = std::make_shared<HidWrites>();
    bool accepts_report_id = true;
    std::string serial = "SER1";
    std::vector<HidInterface> interfaces;
};

TEST(TrezorHid, TheProbeChoosesWhetherWritesCarryTheReportId) {
    for (bool accepts : {true, false}) {
        auto api = std::make_shared<SeamHid>();
        api->accepts_report_id = accepts;
        HidHandle handle(api, "/dev/hidraw7", "SER1");
        handle.open();
        EXPECT_EQ(handle.uses_report_id(), accepts);
        Chunk chunk{};
        chunk[0] = '?';
        chunk[1] = 'x';
        handle.write_chunk(chunk);
        // Opening the handle writes the probe first, so it is entry 0, and the chunk written
        // afterwards is the last entry.
        const auto& probe = api->log->writes.at(0);
        ASSERT_EQ(probe.size(), 65u);
        EXPECT_EQ(probe[0], 0x00);
        EXPECT_EQ(probe[1], '?');
        EXPECT_EQ(probe[2], 0xff); // padding, so that the device drops the probe
        const auto& written = api->log->writes.back();
        // With report ids a zero byte precedes the 64-byte chunk, which moves '?' from index 0 to
        // 1 and 'x' from 1 to 2.
        EXPECT_EQ(written.size(), accepts ? 65u : 64u);
        EXPECT_EQ(written[accepts ? 1 : 0], '?');
        EXPECT_EQ(written[accepts ? 2 : 1], 'x');
        // Silence ends at the deadline with the transport's error.
        EXPECT_THROW(handle.read_chunk(std::chrono::steady_clock::now()), TransportError);
    }
}

TEST(TrezorHid, ASwappedDeviceAndTheDebugLinkAreNotOpened) {
    auto api = std::make_shared<SeamHid>();
    // The handle was made for "SER1" but the device at that path reports another serial, so
    // opening must fail.
    api->serial = "OTHER";
    HidHandle handle(api, "/dev/hidraw7", "SER1");
    EXPECT_THROW(handle.open(), TransportError);

    // The four entries differ in their path and last two numbers. The pairs 0 with 0xff00 and 0
    // with 0 are kept; 1 with 0xff01 and -1 with 0xff01 are left out.
    api->interfaces = {{"/dev/a", HID_VENDOR_ID, HID_PRODUCT_ID, "S", 0, 0xff00},
                       {"/dev/b", HID_VENDOR_ID, HID_PRODUCT_ID, "S", 1, 0xff01},
                       {"/dev/c", HID_VENDOR_ID, HID_PRODUCT_ID, "S", -1, 0xff01},
                       {"/dev/d", HID_VENDOR_ID, HID_PRODUCT_ID, "S", 0, 0}};
    EXPECT_EQ(enumerate_hid(*api), (std::vector<std::string>{"hid:/dev/a", "hid:/dev/d"}));
}

TEST(TrezorTransports, SystemEnumerationFindsNothingWithoutDevices) {
    // Build machines have no such device; what matters is that looking is no error.
    auto hid = system_hidapi();
    if (!hid->init())
        GTEST_SKIP() << "hidapi cannot start here";
    EXPECT_NO_THROW(enumerate_hid(*hid));
    EXPECT_NO_THROW(enumerate_webusb());
}

TEST(TrezorTransports, TheEmulatorPortIsFoundByPingAndSpeaksTheProtocol) {
    zelvar::test::FakeTrezor fake;
    const uint16_t port = fake.serve_udp();
    TrezorLibrary::Options options;
    // A SeamHid without interfaces and WebUSB switched off keep devices attached to the machine
    // out of the result, so exactly one device can be expected.
    options.hid = std::make_shared<SeamHid>();
    options.webusb = false;
    options.udp_ports = {port};
    TrezorLibrary library(options);
    const auto found = library.enumerate_devices();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->get_path(), "udp:127.0.0.1:" + std::to_string(port));

    // Supplies the callbacks that open_client needs, with empty answers for PIN and passphrase.
    struct NoUi : zelvar::plugins::hw_wallet::DeviceUi {
        void button_request(zelvar::plugins::hw_wallet::ButtonRequestType) override {}
        std::string
        get_pin(std::optional<zelvar::plugins::hw_wallet::PinMatrixRequestType>) override {
            return "";
        }
        zelvar::plugins::hw_wallet::PassphraseAnswer get_passphrase(bool) override { return ""; }
    } ui;
    auto client = library.open_client(library.get_transport(found[0]->get_path()), ui);
    EXPECT_EQ(client->features().label, "fake device");
    // The path has one element, the first hardened index, so the node returned lies one level
    // below the root.
    EXPECT_EQ(client->get_public_node({0x80000000u}).depth, 1u);

    // A port where nothing answers the ping is not a device.
    EXPECT_THROW(library.get_transport("udp:127.0.0.1:1"), TransportError);
    // 70000 is above 65535, the highest UDP port, and the path after it has a prefix that belongs
    // to no transport.
    EXPECT_THROW(library.get_transport("udp:127.0.0.1:70000"), TransportError);
    EXPECT_THROW(library.get_transport("serial:/dev/tty0"), TransportError);
}

} // namespace
