// The hardware-device manager over a fake HID table, a fake device plug-in with its clients, a
// fake handler and key store, and an injected clock: identities, unplugging, port moves, device
// selection, pairing and its errors, time-outs, and the lock order under two threads.

#include "zelvar/wallet/device_mgr.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/bip32.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using zelvar::Device;
using zelvar::DeviceClient;
using zelvar::DeviceHandler;
using zelvar::DeviceInfo;
using zelvar::DeviceMgr;
using zelvar::HidDeviceEntry;
using zelvar::ProductKey;
using zelvar::RecursiveMutex;

// The one vendor and product pair that SetUp registers. FakePlugin claims it and hid() uses it by
// default, so an entry given another pair is absent from a scan.
constexpr std::pair<uint16_t, uint16_t> KNOWN{0x1209, 0x53c1};

// The seed is sixteen copies of one byte, so each seed byte gives a repeatable key. Tests use
// different bytes where devices must differ.
std::string xpub_of(uint8_t seed_byte) {
    const zelvar::bytes seed(16, seed_byte);
    return zelvar::bip32_root(seed, "standard").second;
}

// Stands in for the USB bus. A test plugs, moves or unplugs devices by replacing the whole table
// with set(), and the manager sees the change at its next scan. The mutex lets one thread replace
// the table while another scans.
class FakeHid : public zelvar::HidBackend {
  public:
    bool available() override { return present; }
    std::vector<HidDeviceEntry> enumerate() override {
        std::lock_guard guard(mutex);
        // The flip comes before the answer and shown starts true, so with flicker on the first
        // scan finds nothing, the second finds the table, and so on.
        if (flicker)
            shown = !shown;
        return shown ? table : std::vector<HidDeviceEntry>{};
    }
    void set(std::vector<HidDeviceEntry> entries) {
        std::lock_guard guard(mutex);
        table = std::move(entries);
    }
    std::atomic<bool> present{true};
    // Not atomic and written without the mutex, so set it before other threads start scanning.
    bool flicker = false; // every other scan finds nothing (the lock-order test)

  private:
    std::mutex mutex;
    std::vector<HidDeviceEntry> table;
    bool shown = true;
};

// A device session that gives fixed answers and records what the manager does to it. It keeps a
// reference to its manager, which must outlive it for close() to work.
class FakeClient : public DeviceClient {
  public:
    FakeClient(DeviceMgr& manager, std::string xpub, std::string label, bool initialized)
        : manager_(manager), xpub_(std::move(xpub)), label_(std::move(label)),
          initialized_(initialized) {}
    void set_handler(std::shared_ptr<DeviceHandler> h) override { handler = std::move(h); }
    // Keeps the cut-off and the name of the calling thread together under one lock, since the
    // plug-in manager's thread may call this while the test reads.
    void timeout(double cutoff) override {
        std::lock_guard guard(timeout_mutex);
        cutoffs.push_back(cutoff);
        timeout_threads.push_back(zelvar::current_thread_name());
    }
    // As a real client does: closing the device is a device exchange.
    void close() override {
        // The lock is recursive, so a thread that already holds it, such as one scanning in the
        // middle of an exchange, can close a client without blocking on itself.
        zelvar::LockGuard<RecursiveMutex> hid(manager_.hid_lock);
        closed = true;
    }
    bool is_pairable() override { return true; }
    // Both arguments are ignored: the same key comes back for whatever is asked. With cancels set,
    // the call ends as if the user had refused on the device.
    std::string get_xpub(const std::string&, const std::string&) override {
        if (cancels)
            throw zelvar::UserCancelled();
        return xpub_;
    }
    std::string label() override { return label_; }
    bool is_initialized() override { return initialized_; }
    bool has_usable_connection_with_device() override { return true; }

    std::shared_ptr<DeviceHandler> handler;
    std::mutex timeout_mutex; // guards the two below when the manager runs on another thread
    std::vector<double> cutoffs;
    std::vector<std::string> timeout_threads; // the names of the threads that called timeout
    std::atomic<bool> closed{false};
    bool cancels = false;

  private:
    DeviceMgr& manager_;
    std::string xpub_;
    std::string label_;
    bool initialized_;
};

// What a device answers, by serial number.
struct DeviceData {
    std::string xpub;
    std::string label;
    bool initialized = true;
};

// Opens a FakeClient for each device it is asked for and takes the client's answers from data. A
// test must fill data before the session opens, because the values are copied into the client.
class FakePlugin : public zelvar::DevicePlugin {
  public:
    explicit FakePlugin(DeviceMgr& manager) : manager_(manager) {}
    std::string plugin_name() const override { return "fakedev"; }
    std::string device_name() const override { return "FakeDevice"; }
    std::vector<ProductKey> DEVICE_IDS() const override { return {KNOWN}; }
    std::shared_ptr<DeviceClient> create_client(const Device& device,
                                                std::shared_ptr<DeviceHandler>) override {
        // Runs before mutex_ is taken, so a callback that blocks here does not stop a second
        // caller from entering and being counted.
        if (on_create)
            on_create();
        std::lock_guard guard(mutex_);
        // A device without an entry gets an empty xpub, an empty label and the initialized state.
        // Looking up with count and at leaves the map unchanged.
        const DeviceData d = data.count(device.id_) ? data.at(device.id_) : DeviceData{};
        auto client = std::make_shared<FakeClient>(manager_, d.xpub, d.label, d.initialized);
        created.push_back(client);
        return client;
    }
    std::map<std::string, DeviceData> data; // by identity
    // In order of creation. These shared pointers keep a client alive after the manager drops it,
    // so a test can still read its closed flag.
    std::vector<std::shared_ptr<FakeClient>> created;
    // Runs as a device session opens, before the client exists.
    std::function<void()> on_create;

  private:
    DeviceMgr& manager_;
    std::mutex mutex_;
};

// Plays the user: answers are set in advance, and each question, choice list, status and save is
// recorded. It has no lock, so one handler should serve one thread at a time.
class FakeHandler : public DeviceHandler {
  public:
    void update_status(bool paired) override { statuses.push_back(paired); }
    bool yes_no_question(const std::string& text) override {
        questions.push_back(text);
        // Called after the question is recorded and before the answer is returned, so a test can
        // change the device table between the prompt and the scan that follows a yes.
        if (on_question)
            on_question();
        return answer;
    }
    std::optional<int> query_choice(const std::string& text,
                                    const std::vector<std::string>& rows) override {
        choice_text = text;
        choices = rows;
        return choice;
    }
    void save_keystore() override { ++saves; }

    std::vector<bool> statuses;
    std::vector<std::string> questions;
    std::function<void()> on_question;
    bool answer = false;
    std::string choice_text;
    std::vector<std::string> choices;
    // An index into the offered rows. Empty means that the user closed the list without choosing.
    std::optional<int> choice;
    int saves = 0;
};

// The key store's side of pairing: the xpub a device must give, and the label it is remembered by.
// An empty label means that no device has been chosen yet.
class FakeKeyStore : public zelvar::HardwareKeyStoreLink {
  public:
    std::string hw_type() const override { return "fakehw"; }
    void set_plugin(std::shared_ptr<zelvar::BasePlugin>) override {}
    void set_handler(std::shared_ptr<zelvar::plugins::hw_wallet::HwPromptHandler>) override {}
    std::string get_xpub() const override { return xpub; }
    std::string get_derivation() const override { return "m/44'/145'/0'"; }
    std::optional<std::string> get_label() const override { return label; }
    void set_label(std::string text) override { label = std::move(text); }
    std::string xpub;
    std::optional<std::string> label;
};

// The defaults describe a registered device on interface 0 with usage page 65280. These two
// numbers become part of its identity, so serial ABC gives ABC065280.
HidDeviceEntry hid(std::string path, std::string serial, int interface_number = 0,
                   int usage_page = 65280, std::pair<uint16_t, uint16_t> key = KNOWN) {
    return {std::move(path),   key.first,        key.second,
            std::move(serial), interface_number, usage_page};
}

class DeviceMgrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The data directory lies in the test's own temporary directory, so settings changed by
        // one test do not reach another.
        json_options = {{"zelvar_path", (tmp_.path() / "data").string()}};
        config = zelvar::SimpleConfig::create(json_options, {},
                                              [] { return std::optional<fs::path>(); });
        // The clock reads now at each call. It stands at 1000.0 unless a test moves it, which
        // makes time-out cut-offs exact.
        manager = std::make_shared<DeviceMgr>(config, hid_backend, [this] { return now.load(); });
        manager->register_devices({KNOWN});
        plugin = std::make_unique<FakePlugin>(*manager);
        handler = std::make_shared<FakeHandler>();
    }

    // Performs a real scan with its side effects: clients of devices that have gone are closed and
    // unpaired.
    std::vector<std::string> scanned_ids() {
        std::vector<std::string> ids;
        for (const Device& d : manager->scan_devices())
            ids.push_back(d.id_);
        return ids;
    }

    zelvar::json json_options;
    std::shared_ptr<zelvar::SimpleConfig> config;
    std::shared_ptr<FakeHid> hid_backend = std::make_shared<FakeHid>();
    std::atomic<double> now{1000.0};
    std::shared_ptr<DeviceMgr> manager;
    // Declared after manager, so it is destroyed first; it and the clients it created hold
    // references to the manager.
    std::unique_ptr<FakePlugin> plugin;
    std::shared_ptr<FakeHandler> handler;
    const std::string xpub = xpub_of(1);

  private:
    zelvar::test::TempDir tmp_;
};

TEST_F(DeviceMgrTest, IdentitiesAndEnumerationSources) {
    // Identity is serial, interface number and usage page run together, with the path in place of
    // an empty serial: ABC, 0, 65280 gives ABC065280, and /dev/hidraw3, -1, 0 gives
    // /dev/hidraw3-10. The third entry has an unregistered pair and drops out.
    hid_backend->set({hid("/dev/hidraw0", "ABC", 0, 65280), hid("/dev/hidraw3", "", -1, 0),
                      hid("/dev/hidraw5", "XYZ", 0, 0, {0x1111, 0x2222})});
    EXPECT_THAT(scanned_ids(), ElementsAre("ABC065280", "/dev/hidraw3-10"));

    manager->register_enumerate_func([] {
        return std::vector<Device>{{"bridge:1", -1, "bridge1", std::string("fake-bridge"), 0}};
    });
    // A source that throws must not cost the scan the devices of the other sources; its error goes
    // to the log only.
    manager->register_enumerate_func(
        []() -> std::vector<Device> { throw std::runtime_error("bridge gone"); });
    zelvar::test::VerboseCapture capture;
    EXPECT_THAT(scanned_ids(), ElementsAre("ABC065280", "/dev/hidraw3-10", "bridge1"));
    const std::string err = capture.finish();
    EXPECT_THAT(err, HasSubstr("custom device enum failed. func "));
    EXPECT_THAT(err, HasSubstr(", error bridge gone"));

    // Without a HID backend the scan still asks the enumeration functions, so the bridge device
    // remains.
    hid_backend->present = false;
    EXPECT_THAT(scanned_ids(), ElementsAre("bridge1"));
    EXPECT_EQ(manager->recognised_hardware(), (std::set<std::pair<uint16_t, uint16_t>>{KNOWN}));
}

TEST_F(DeviceMgrTest, UnpluggedDeviceIsClosedAndUnpaired) {
    hid_backend->set({hid("/dev/hidraw0", "ABC")});
    const std::vector<Device> devices = manager->scan_devices();
    auto client = manager->create_client(devices.at(0), handler, *plugin);
    ASSERT_TRUE(client);
    // Asking again for a device with an open session returns that session instead of opening a
    // second one.
    EXPECT_EQ(manager->create_client(devices.at(0), handler, *plugin), client);
    manager->pair_xpub(xpub, "ABC065280");
    EXPECT_EQ(manager->client_by_id("ABC065280"), client);

    // An empty table is the unplugging. The next scan must close the session and forget both the
    // client and the pairing, or the xpub would still lead to a dead client.
    hid_backend->set({});
    manager->scan_devices();
    EXPECT_TRUE(plugin->created.at(0)->closed);
    EXPECT_FALSE(manager->client_lookup("ABC065280"));
    EXPECT_FALSE(manager->xpub_id(xpub));
}

TEST_F(DeviceMgrTest, DeviceMovedToAnotherPortIsPairedAgainWithoutAsking) {
    plugin->data["ABC065280"] = {xpub, "mine"};
    FakeKeyStore keystore;
    keystore.xpub = xpub;
    hid_backend->set({hid("/dev/hidraw0", "ABC")});
    ASSERT_TRUE(manager->client_for_keystore(*plugin, handler, keystore, true));
    EXPECT_EQ(manager->xpub_id(xpub), "ABC065280");

    // Same serial on a new path: the identity is unchanged, but the old session belongs to the old
    // port.
    hid_backend->set({hid("/dev/hidraw7", "ABC")});
    auto client = manager->client_for_keystore(*plugin, handler, keystore, true);
    ASSERT_TRUE(client);
    EXPECT_EQ(manager->xpub_id(xpub), "ABC065280");
    EXPECT_EQ(client->get_xpub("", ""), xpub);
    EXPECT_THAT(scanned_ids(), ElementsAre("ABC065280"));
    EXPECT_TRUE(handler->questions.empty());
    EXPECT_TRUE(handler->choice_text.empty());
    // Over the two calls the handler sees unpaired then paired, twice: the move causes a fresh
    // pairing, with no question to the user.
    EXPECT_EQ(handler->statuses, (std::vector<bool>{false, true, false, true}));
    // Paired now: found by its xpub, without force_pair.
    EXPECT_EQ(manager->client_for_keystore(*plugin, handler, keystore, false), client);
}

TEST_F(DeviceMgrTest, SelectDevicePrefersTheKeyStoreLabel) {
    plugin->data = {{"A065280", {xpub_of(2), "first"}}, {"B065280", {xpub_of(3), "second"}}};
    hid_backend->set({hid("/dev/hidraw0", "A"), hid("/dev/hidraw1", "B")});
    FakeKeyStore keystore;
    // Two devices would normally mean a choice list. A label that matches one of them settles it,
    // so neither a question nor a list may appear.
    keystore.label = "second";
    const DeviceInfo info = manager->select_device(*plugin, handler, keystore);
    EXPECT_EQ(info.device.id_, "B065280");
    EXPECT_EQ(info.label, "second");
    EXPECT_TRUE(handler->questions.empty());
    EXPECT_TRUE(handler->choice_text.empty());
}

TEST_F(DeviceMgrTest, SelectDeviceAsksToInsertOneUntilTheUserGivesUp) {
    FakeKeyStore keystore;
    const std::string question = "Please insert your FakeDevice.  Verify the cable is connected "
                                 "and that no other application is using it.\n\nTry to connect "
                                 "again?";
    // The handler answers no by default, so the first prompt ends the selection.
    EXPECT_THROW(manager->select_device(*plugin, handler, keystore), zelvar::UserCancelled);
    EXPECT_THAT(handler->questions, ElementsAre(question));

    // "Yes" scans again, and finds the device plugged in meanwhile.
    handler->answer = true;
    handler->on_question = [this] { hid_backend->set({hid("/dev/hidraw0", "ABC")}); };
    EXPECT_EQ(manager->select_device(*plugin, handler, keystore).device.id_, "ABC065280");
    // One question from the refused call and one from this call, whose second scan found the
    // device.
    EXPECT_EQ(handler->questions.size(), 2u);
}

TEST_F(DeviceMgrTest, SelectDeviceOffersAChoiceAndStoresTheLabel) {
    plugin->data = {{"A065280", {xpub_of(2), "alpha", true}},
                    {"B065280", {xpub_of(3), "beta", false}}};
    // The first path is longer than the list shows: it is cut to its first 20 characters,
    // /dev/hidraw0/a/very/. The second is empty and is shown as unknown transport.
    hid_backend->set({hid("/dev/hidraw0/a/very/long/transport/path", "A"), hid("", "B")});
    FakeKeyStore keystore;
    handler->choice = 1;
    const DeviceInfo info = manager->select_device(*plugin, handler, keystore);
    EXPECT_EQ(handler->choice_text, "Please select which FakeDevice device to use:");
    EXPECT_THAT(handler->choices, ElementsAre("alpha (initialized, /dev/hidraw0/a/very/)",
                                              "beta (wiped, unknown transport)"));
    EXPECT_EQ(info.label, "beta");
    // The chosen label is written to the key store and saved once, so that a later selection can
    // match on it without asking.
    EXPECT_EQ(keystore.label, "beta");
    EXPECT_EQ(handler->saves, 1);

    // The stored label must go first; with beta still set, the device would be picked by label and
    // no list would be offered.
    keystore.label.reset();
    handler->choice.reset();
    EXPECT_THROW(manager->select_device(*plugin, handler, keystore), zelvar::UserCancelled);
}

TEST_F(DeviceMgrTest, ForcePairRefusesADeviceThatDoesNotGiveTheXpub) {
    const std::string expected =
        "Zelvar cannot pair with your FakeDevice.\n\nBefore you request bitcoins to be sent to "
        "addresses in this wallet, ensure you can pair with your device, or that you have its "
        "seed (and passphrase, if any).  Otherwise all bitcoins you receive will be unspendable.";
    plugin->data["ABC065280"] = {xpub_of(9), "other"};
    hid_backend->set({hid("/dev/hidraw0", "ABC")});
    // Listing the unpaired devices opens their sessions, which is what puts a client into created
    // for the loop below.
    const std::vector<DeviceInfo> infos = manager->unpaired_device_infos(handler, *plugin);
    ASSERT_EQ(infos.size(), 1u);
    // Two ways to fail, one message: first the device gives another xpub, then the user cancels on
    // the device. The cancellation must surface as DeviceUnpairableError, not as UserCancelled.
    for (const bool cancels : {false, true}) {
        plugin->created.at(0)->cancels = cancels;
        try {
            manager->force_pair_xpub(*plugin, handler, infos[0], xpub, "m/0'", {});
            ADD_FAILURE() << "paired";
        } catch (const zelvar::DeviceUnpairableError& e) {
            EXPECT_EQ(std::string(e.what()), expected) << cancels;
        }
    }
    // Neither failed attempt may leave a pairing behind.
    EXPECT_FALSE(manager->xpub_id(xpub));
}

TEST_F(DeviceMgrTest, ClientForKeyStoreNeedsAHandler) {
    FakeKeyStore keystore;
    // The message names the plug-in (fakedev), not the device (FakeDevice).
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>(
                  [&] { manager->client_for_keystore(*plugin, nullptr, keystore, true); }),
              "Handler not found for fakedev\nA library is probably missing.");
}

TEST_F(DeviceMgrTest, RunHandsEveryClientTheCutOff) {
    config->set_session_timeout(300);
    hid_backend->set({hid("/dev/hidraw0", "A"), hid("/dev/hidraw1", "B")});
    // Opens both sessions; without it created would be empty and the loop at the end would check
    // nothing.
    ASSERT_EQ(manager->unpaired_device_infos(handler, *plugin).size(), 2u);
    const auto jobs = manager->thread_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    jobs[0]->run();
    // The cut-off is the clock less the session time-out: 1000 - 300 = 700.
    for (const auto& client : plugin->created)
        EXPECT_THAT(client->cutoffs, ElementsAre(700.0));
}

// Installed, the device manager belongs to the plug-in manager, whose own thread then times out
// the idle device sessions.
TEST_F(DeviceMgrTest, PluginManagerRunsTheInstalledManagerOnItsThread) {
    // Must come before Plugins::create, which builds its device manager through the installed
    // factory.
    zelvar::install_device_manager();
    const auto plugins = zelvar::Plugins::create(config, "cmdline", {});
    zelvar::set_device_manager_factory(nullptr); // the rest of the suite builds managers itself
    const std::shared_ptr<DeviceMgr> installed = plugins->device_manager();
    ASSERT_TRUE(installed);
    // Bound to the installed manager, not the fixture's, so that its clients close under the
    // hid_lock of the manager that owns them.
    FakePlugin bridge(*installed);
    // A failed ASSERT returns from the test early; the destructor still stops and joins the
    // plug-in thread. Being declared after bridge, it runs before bridge and its clients are
    // destroyed.
    struct StopAtEnd {
        std::shared_ptr<zelvar::Plugins> plugins;
        ~StopAtEnd() {
            plugins->stop();
            plugins->join();
        }
    } stop_at_end{plugins};

    // A device from an enumeration function, whatever the machine's HID devices are.
    installed->register_enumerate_func([] {
        return std::vector<Device>{{"bridge:1", -1, "bridge1", std::string("fake-bridge"), 0}};
    });
    const std::vector<Device> devices = installed->scan_devices();
    // Searched by identity, because real devices on the machine may also be in the scan.
    const auto device = std::find_if(devices.begin(), devices.end(),
                                     [](const Device& d) { return d.id_ == "bridge1"; });
    ASSERT_NE(device, devices.end());
    ASSERT_TRUE(installed->create_client(*device, handler, bridge));
    ASSERT_EQ(bridge.created.size(), 1u);
    FakeClient& client = *bridge.created[0];

    // Returns a copy made under the lock, since the plug-in thread may be appending at the same
    // moment.
    auto timed_out_on = [&] {
        std::lock_guard guard(client.timeout_mutex);
        return client.timeout_threads;
    };
    // Polls every 20 ms and stops at the first recorded call; ten seconds is only the limit for a
    // thread that does not call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (timed_out_on().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<std::string> threads = timed_out_on();
    ASSERT_FALSE(threads.empty());
    for (const std::string& name : threads)
        EXPECT_EQ(name, plugins->diagnostic_name());
    // Shows that the name check above means something: the test's own thread has a different name.
    EXPECT_NE(zelvar::current_thread_name(), plugins->diagnostic_name());
}

// A device exchange (holding hid_lock) that scans, against another thread listing devices and
// asking for a key store's client; clients close under hid_lock. With one lock order this ends.
// Two threads asking for the client of one device while its session is still opening: the
// second waits for the first and gets its client, so one session is registered, not two.
TEST_F(DeviceMgrTest, ConcurrentCreateClientMakesOneClientPerDevice) {
    hid_backend->set({hid("/dev/hidraw0", "A")});
    const std::vector<Device> devices = manager->scan_devices();
    ASSERT_EQ(devices.size(), 1u);
    std::promise<void> first_opening, second_asking;
    auto first_opening_seen = first_opening.get_future();
    auto second_asked = second_asking.get_future().share();
    std::atomic<int> calls{0};
    plugin->on_create = [&] {
        // Only the first session is held open. A second one would pass straight through and show
        // up as an extra entry in created.
        if (calls++ == 0) {
            first_opening.set_value();
            second_asked.wait();
            // The second caller is inside create_client by now, or about to be.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
    auto first = std::async(std::launch::async,
                            [&] { return manager->create_client(devices[0], handler, *plugin); });
    // Starts the second caller only once the first is inside the plug-in, so the two calls
    // overlap.
    first_opening_seen.wait();
    auto second = std::async(std::launch::async, [&] {
        // Signalled just before the call, as nothing can be signalled from inside it; the sleep in
        // on_create covers the gap.
        second_asking.set_value();
        return manager->create_client(devices[0], handler, *plugin);
    });
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(a, b);
    EXPECT_EQ(plugin->created.size(), 1u);
    EXPECT_EQ(manager->client_lookup("A065280"), a);
}

TEST_F(DeviceMgrTest, ScansDuringDeviceExchangesDoNotDeadlock) {
    // With devices vanishing on every other scan, sessions opened by the second thread keep being
    // closed, which takes hid_lock during scans.
    hid_backend->flicker = true;
    hid_backend->set({hid("/dev/hidraw0", "A"), hid("/dev/hidraw1", "B")});
    FakeKeyStore keystore;
    keystore.xpub = xpub;
    std::atomic<bool> done{false};
    auto a = std::async(std::launch::async, [&] {
        // Held for all 1000 scans, so closing a client here locks it again on the same thread
        // while the other thread competes for it.
        zelvar::LockGuard<RecursiveMutex> exchange(manager->hid_lock);
        for (int i = 0; i < 1000; ++i)
            manager->scan_devices();
        done = true;
    });
    auto b = std::async(std::launch::async, [&] {
        // A handler of its own, because FakeHandler's records are not locked.
        auto own = std::make_shared<FakeHandler>();
        while (!done) {
            manager->unpaired_device_infos(own, *plugin);
            manager->client_for_keystore(*plugin, own, keystore, false);
        }
    });
    // A bounded wait reports a deadlock as a failed assertion. The get() calls further down then
    // rethrow whatever a thread threw.
    ASSERT_EQ(a.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    ASSERT_EQ(b.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    a.get();
    b.get();
}

} // namespace
