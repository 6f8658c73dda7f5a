// The hardware-wallet plug-in base with the plug-in manager: a device plug-in is usable without
// an enabling key, is offered by get_hardware_support, and claims only key stores of its kind.

#include "zelvar_plugins/hw_wallet/plugin.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using zelvar::BasePlugin;
using zelvar::json;
using zelvar::Plugins;
using zelvar::SimpleConfig;
using zelvar::plugins::hw_wallet::HandlerParent;
using zelvar::plugins::hw_wallet::HW_PluginBase;
using zelvar::plugins::hw_wallet::HwPromptHandler;
using zelvar::plugins::hw_wallet::PassphraseAnswer;
using zelvar::plugins::hw_wallet::TrezorInitSettings;

// Each prompt returns at once with a refusal or an empty value, so a plug-in that reaches this
// handler cannot make a test wait for a user. The tests compare handlers by pointer, so the
// answers themselves carry no meaning.
class FakeHandler : public HwPromptHandler {
  public:
    void show_message(const std::string&, std::function<void()>) override {}
    void show_error(const std::string&) override {}
    void finished() override {}
    void update_status(bool) override {}
    bool yes_no_question(const std::string&) override { return false; }
    std::optional<int> query_choice(const std::string&, const std::vector<std::string>&) override {
        return std::nullopt;
    }
    std::string get_pin(const std::string&) override { return {}; }
    std::optional<PassphraseAnswer> get_passphrase(const std::string&, bool) override {
        return std::nullopt;
    }
    std::string get_word(const std::string&) override { return {}; }
    char get_matrix(int) override { return 'x'; }
};

// A device plug-in whose interface half has a handler ready for new key stores.
class FakeDevicePlugin : public HW_PluginBase {
  public:
    // The last base argument is the same text that device_entry registers as the key-store type
    // and that the claim test gives its own key store. The three strings must stay equal, or the
    // claim no longer matches.
    FakeDevicePlugin(const std::shared_ptr<Plugins>& parent, std::shared_ptr<SimpleConfig> config,
                     std::string name, bool available)
        : HW_PluginBase(parent, std::move(config), std::move(name), "FakeDevice", "fakehw"),
          available_(available) {}

    // Fixed when the entry is built, so a test can have a plug-in that loads without error and
    // still must not be offered.
    bool is_available() const override { return available_; }
    // Makes a new handler for each call, unlike keystore_handler(), which returns the one stored
    // below. A pointer comparison in the claim test therefore shows which of the two the hook
    // used.
    std::shared_ptr<HwPromptHandler> create_handler(HandlerParent&) override {
        return std::make_shared<FakeHandler>();
    }
    TrezorInitSettings request_trezor_init_settings(HandlerParent&, int,
                                                    const std::string&) override {
        return {};
    }
    // With no product named here and a null client below, the plug-in can be loaded and can claim
    // key stores without any device being opened.
    std::vector<zelvar::ProductKey> DEVICE_IDS() const override { return {}; }
    std::shared_ptr<zelvar::DeviceClient>
    create_client(const zelvar::Device&, std::shared_ptr<zelvar::DeviceHandler>) override {
        return nullptr;
    }

    // Public and const, so that a test can compare it with the pointer a key store received.
    const std::shared_ptr<HwPromptHandler> handler = std::make_shared<FakeHandler>();

  protected:
    std::shared_ptr<HwPromptHandler> keystore_handler() override { return handler; }

  private:
    bool available_;
};

// The base's own choice: no handler, because it knows no window.
class BareDevicePlugin : public HW_PluginBase {
  public:
    // Neither keystore_handler() nor is_available() is overridden, so both come from the base. The
    // claim test needs the base to report itself available, because it expects two supported
    // devices.
    BareDevicePlugin(const std::shared_ptr<Plugins>& parent, std::shared_ptr<SimpleConfig> config,
                     std::string name)
        : HW_PluginBase(parent, std::move(config), std::move(name), "BareDevice", "barehw") {}
    std::shared_ptr<HwPromptHandler> create_handler(HandlerParent&) override { return nullptr; }
    TrezorInitSettings request_trezor_init_settings(HandlerParent&, int,
                                                    const std::string&) override {
        return {};
    }
    std::vector<zelvar::ProductKey> DEVICE_IDS() const override { return {}; }
    std::shared_ptr<zelvar::DeviceClient>
    create_client(const zelvar::Device&, std::shared_ptr<zelvar::DeviceHandler>) override {
        return nullptr;
    }
};

// Records what the init_keystore hook hands over, so a test can tell a claimed store from one that
// was left alone.
class FakeKeyStore : public zelvar::HardwareKeyStoreLink {
  public:
    explicit FakeKeyStore(std::string type) : type_(std::move(type)) {}
    std::string hw_type() const override { return type_; }
    void set_plugin(std::shared_ptr<BasePlugin> p) override {
        plugin = std::move(p);
        plugin_set = true;
    }
    void set_handler(std::shared_ptr<HwPromptHandler> h) override {
        handler = std::move(h);
        handler_set = true;
    }
    std::string get_xpub() const override { return {}; }
    std::string get_derivation() const override { return {}; }
    std::optional<std::string> get_label() const override { return std::nullopt; }
    void set_label(std::string) override {}
    std::shared_ptr<BasePlugin> plugin;
    std::shared_ptr<HwPromptHandler> handler;
    // The two flags separate a setter called with null from a setter not called at all; the
    // pointers alone are null in both cases.
    bool plugin_set = false;
    bool handler_set = false;

  private:
    std::string type_;
};

// A braced JSON list becomes an object when each of its elements is a pair that starts with a
// string, as the outer list here. The keystore value has three strings and stays an array, so its
// order matters: kind, type, description.
json device_metadata(const std::string& type, const std::string& description) {
    return {{"fullname", "Device"},
            {"available_for", {"cmdline", "qt"}},
            {"registers_keystore", {"hardware", type, description}}};
}

// Only a cmdline factory is supplied, although the metadata also names qt. That is enough because
// start() creates the manager for cmdline.
zelvar::InternalPluginEntry device_entry(const std::string& name, bool available) {
    return {name,
            device_metadata("fakehw", "Fake device wallet"),
            {{"cmdline",
              [available](const std::shared_ptr<Plugins>& parent,
                          const std::shared_ptr<SimpleConfig>& config, const std::string& n) {
                  return std::make_shared<FakeDevicePlugin>(parent, config, n, available);
              }}}};
}

// Gives each test its own data directory and configuration. The manager is not made in SetUp,
// since each test needs a different plug-in table and passes it to start().
class HwPluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The flag is global to the process, so the old value is kept for TearDown; otherwise one
        // test would change the logging of those that run after it.
        verbose_ = zelvar::is_verbose.load();
        zelvar::is_verbose = true;
        // Comes before any manager is created; the first test expects the manager and the plug-in
        // to share a device manager that is not null.
        zelvar::install_device_manager();
        json options = {{"zelvar_path", (tmp_.path() / "data").string()}};
        config = SimpleConfig::create(options, {}, [] { return std::optional<fs::path>(); });
    }
    // GoogleTest runs this even after an ASSERT has left the test body early, so a started manager
    // is still shut down. The null check covers a test that ended before start(), and stop()
    // precedes join() so that the wait can end.
    void TearDown() override {
        if (manager) {
            manager->stop();
            manager->join();
        }
        zelvar::is_verbose = verbose_;
    }
    void start(zelvar::InternalPluginTable table) {
        manager = Plugins::create(config, "cmdline", std::move(table));
    }

    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<Plugins> manager;

  private:
    zelvar::test::TempDir tmp_;
    bool verbose_ = false;
};

TEST_F(HwPluginTest, DevicePluginWithoutEnablingKeyIsOfferedAndEnabled) {
    start({device_entry("fakedev", true)});
    EXPECT_TRUE(config->get("use_fakedev").is_null());
    EXPECT_FALSE(manager->get_internal_plugin("fakedev")); // not loaded at start

    // This call does the loading: the lookup above finds nothing, while the one below returns the
    // very object listed here. Moving the null check after this line would make it fail.
    const auto support = manager->get_hardware_support();
    ASSERT_EQ(support.size(), 1u);
    EXPECT_EQ(support[0].name, "fakedev");
    EXPECT_EQ(support[0].description, "Fake device wallet");
    ASSERT_TRUE(support[0].plugin);
    EXPECT_TRUE(support[0].plugin->is_enabled());
    EXPECT_EQ(support[0].plugin, manager->get_internal_plugin("fakedev"));

    // The support entry holds a base pointer. The checked cast yields null for another type, and
    // the ASSERT then stops the test before the members are read.
    auto device = std::dynamic_pointer_cast<HW_PluginBase>(support[0].plugin);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->device, "FakeDevice");
    EXPECT_EQ(device->name, "fakedev");
    // Checked for null first, because two null pointers would pass the equality test below.
    ASSERT_TRUE(device->device_manager());
    EXPECT_EQ(device->device_manager(), manager->device_manager());
}

TEST_F(HwPluginTest, UnavailableOrFailingDevicePluginsAreLeftOut) {
    // The return type must be written out: the body only throws, so it would otherwise be deduced
    // as void and not convert to a PluginFactory.
    zelvar::PluginFactory failing = [](const std::shared_ptr<Plugins>&,
                                       const std::shared_ptr<SimpleConfig>&,
                                       const std::string&) -> std::shared_ptr<BasePlugin> {
        throw zelvar::Error("no device library");
    };
    // The usable plug-in stands last in the table, so finding it shows that neither the
    // unavailable entry nor the throwing one ends the search.
    start({device_entry("absent", false),
           {"broken", device_metadata("brokenhw", "Broken"), {{"cmdline", failing}}},
           device_entry("present", true)});
    // Capture covers just the one call, so the text compared below comes from loading the
    // plug-ins. GetCapturedStderr also ends the capture.
    testing::internal::CaptureStderr();
    const auto support = manager->get_hardware_support();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("cannot load plugin for: broken exception: no device library"));
    ASSERT_EQ(support.size(), 1u);
    EXPECT_EQ(support[0].name, "present");
    // The unavailable plug-in was constructed and can be looked up; it is merely not enabled. The
    // pointer is dereferenced here, so a manager that discarded such plug-ins would break this
    // line.
    EXPECT_FALSE(manager->get_internal_plugin("absent")->is_enabled());
}

TEST_F(HwPluginTest, InitKeystoreClaimsOnlyKeyStoresOfItsKind) {
    start({device_entry("fakedev", true),
           {"bare",
            device_metadata("barehw", "Bare"),
            {{"cmdline", [](const std::shared_ptr<Plugins>& parent,
                            const std::shared_ptr<SimpleConfig>& config, const std::string& n) {
                  return std::make_shared<BareDevicePlugin>(parent, config, n);
              }}}}});
    // Needed for its effect as well as its count: it loads both plug-ins, and until then there is
    // no object for the hook to reach.
    ASSERT_EQ(manager->get_hardware_support().size(), 2u);
    // The unchecked cast is valid because the factory for this name makes a FakeDevicePlugin; it
    // gives access to the public handler.
    auto fake = std::static_pointer_cast<FakeDevicePlugin>(manager->get_internal_plugin("fakedev"));
    auto bare = manager->get_internal_plugin("bare");

    FakeKeyStore mine("fakehw"), other("otherhw"), bare_store("barehw");
    // Each store goes through the same hook with both plug-ins loaded. The first matches fakedev,
    // the second matches neither, and the third matches bare.
    zelvar::run_hook(zelvar::hooks::init_keystore, mine);
    zelvar::run_hook(zelvar::hooks::init_keystore, other);
    zelvar::run_hook(zelvar::hooks::init_keystore, bare_store);

    EXPECT_EQ(mine.plugin, fake);
    EXPECT_EQ(mine.handler, fake->handler);
    EXPECT_FALSE(other.plugin_set);
    EXPECT_FALSE(other.handler_set);
    EXPECT_EQ(bare_store.plugin, bare);
    // The base passes on a null handler, so only the flag proves that the setter ran.
    EXPECT_TRUE(bare_store.handler_set);
    EXPECT_EQ(bare_store.handler, nullptr);
}

} // namespace
