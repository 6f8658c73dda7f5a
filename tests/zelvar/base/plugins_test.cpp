// The plug-in manager over a table of fake plug-ins: enabling rules, hook results and errors,
// daemon-command claims, unloading, registration with the wallet side, metadata translation,
// and hooks fired while another thread enables and disables their plug-in.

#include "zelvar/base/plugins.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/i18n.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using zelvar::BasePlugin;
using zelvar::Hook;
using zelvar::HookThread;
using zelvar::InternalPluginEntry;
using zelvar::InternalPluginTable;
using zelvar::json;
using zelvar::Plugins;
using zelvar::SimpleConfig;

// Hooks of an imaginary firing layer.
Hook<std::optional<std::string>(const std::string&)> greeting{"greeting"};
// Without a result to return, implementations report by appending to the caller's vector, so its
// contents show who ran and in what order.
Hook<void(std::vector<std::string>&)> visit{"visit"};
// A plain int cannot say "no answer", unlike the optional of the greeting, so each implementation
// that runs contributes a result.
Hook<int()> count_hook{"count"};
// This hook may be fired from any thread without the warning that the others give off the main
// thread.
Hook<void()> background{"background", HookThread::any};

// The counter is atomic because the manager's thread runs the job while the test polls the count.
class CountingJob : public zelvar::ThreadJob {
  public:
    void run() override { runs.fetch_add(1); }
    std::atomic<int> runs{0};
};

// Tells a fake plug-in how to act. The factory keeps a copy, so an object built again after a
// disable acts like the first one.
struct Behaviour {
    std::optional<std::string> answer; // the greeting's answer; absent: no answer
    bool throws = false;
    std::vector<std::string> daemon_words;
    bool with_job = false;
};

Behaviour answers(std::string text) {
    Behaviour b;
    b.answer = std::move(text);
    return b;
}
Behaviour throwing() {
    Behaviour b;
    b.throws = true;
    return b;
}
Behaviour claiming(std::vector<std::string> words) {
    Behaviour b;
    b.daemon_words = std::move(words);
    return b;
}

// Attaches its methods to the file-level hooks and claims its daemon words in the constructor.
// Those hooks are shared by the whole process, so a plug-in left enabled would also answer in a
// later test.
class FakePlugin : public BasePlugin {
  public:
    FakePlugin(const std::shared_ptr<Plugins>& parent, std::shared_ptr<SimpleConfig> config,
               std::string name, Behaviour behaviour)
        : BasePlugin(parent, std::move(config), std::move(name)), b_(std::move(behaviour)) {
        add_hook(greeting, &FakePlugin::greet);
        add_hook(visit, &FakePlugin::visit_me);
        add_hook(count_hook, &FakePlugin::one);
        for (const std::string& word : b_.daemon_words)
            add_daemon_command(word, &FakePlugin::info);
        if (b_.with_job)
            job = std::make_shared<CountingJob>();
    }

    // An absent answer is not an empty one: run_hook passes over it and run_hook_multi leaves it
    // out.
    std::optional<std::string> greet(const std::string& who) {
        if (b_.throws)
            throw zelvar::ValueError("greeting failed");
        if (!b_.answer)
            return std::nullopt;
        return *b_.answer + " " + who;
    }
    void visit_me(std::vector<std::string>& seen) {
        // Another exception type than in greet, so that the error handling is tried with a plain
        // standard exception as well as with the program's own.
        if (b_.throws)
            throw std::runtime_error("visit failed");
        seen.push_back(name);
    }
    int one() { return 1; }
    // The plug-in's name in the reply shows whose method a daemon word reaches.
    json info(zelvar::DaemonCommandHost&, SimpleConfig&) { return "info from " + name; }

    // Shares ownership of the job with the manager, which must let go of it when the plug-in is
    // disabled. The test with weak pointers checks this.
    std::vector<zelvar::DaemonThread::JobPtr> thread_jobs() override {
        if (job)
            return {job};
        return {};
    }
    void on_close() override { closed = true; }

    std::shared_ptr<CountingJob> job;
    bool closed = false;

  private:
    Behaviour b_;
};

// A second class, so that collision messages name two classes.
class OtherPlugin : public FakePlugin {
  public:
    using FakePlugin::FakePlugin;
};

// The extra keys replace whole values: passing available_for with "qt" leaves no trace of
// "cmdline" in the list.
json meta(json extra = json::object()) {
    json m = {{"fullname", "Fake"},
              {"description", "A fake plug-in"},
              {"available_for", {"cmdline", "qt"}}};
    // An argument written as {} becomes a JSON null, and update() throws when given anything but
    // an object.
    if (extra.is_object())
        m.update(extra);
    return m;
}

// Builds one table row whose factory makes a P for a single interface. The metadata lists both
// interfaces by default, so a row with gui "qt" claims to work on the command line without having
// code for it.
template <class P = FakePlugin>
InternalPluginEntry entry(const std::string& name, Behaviour b = {}, json extra = json::object(),
                          const std::string& gui = "cmdline") {
    // The behaviour is captured by value because the factory runs long after this function has
    // returned, and again at each enabling.
    zelvar::PluginFactory factory =
        [b](const std::shared_ptr<Plugins>& parent, const std::shared_ptr<SimpleConfig>& config,
            const std::string& n) { return std::make_shared<P>(parent, config, n, b); };
    return {name, meta(std::move(extra)), {{gui, factory}}};
}

// Gives each test its own configuration in a temporary folder and keeps the managers it starts, so
// that their threads end before the next test begins.
class PluginsTest : public ::testing::Test {
  protected:
    // The three flags belong to the process and are read before set_verbosity changes them.
    // Verbose output is turned on for the tests that look for diagnostics on stderr.
    void SetUp() override {
        verbose_ = zelvar::is_verbose.load();
        timestamps_ = zelvar::verbose_timestamps.load();
        thread_id_ = zelvar::verbose_thread_id.load();
        zelvar::set_verbosity(true, false, false);
        config = make_config();
    }
    void TearDown() override {
        // Each manager is stopped and its thread joined before the last references are dropped.
        for (auto& m : managers_) {
            m->stop();
            m->join();
        }
        managers_.clear();
        // Callbacks installed by a test refer to its local variables, which are gone by now, so
        // they must not stay for the next manager.
        zelvar::set_wallet_registries({});
        zelvar::set_verbosity(verbose_, timestamps_, thread_id_);
    }

    std::shared_ptr<SimpleConfig> make_config() {
        // The folder is given explicitly and the path function yields none, so the settings land
        // under the temporary folder, where on_disk() reads them.
        json options = {{"zelvar_path", (tmp_.path() / "data").string()}};
        return SimpleConfig::create(options, {}, [] { return std::optional<fs::path>(); });
    }
    std::shared_ptr<Plugins> start(InternalPluginTable table, const std::string& gui = "cmdline") {
        auto m = Plugins::create(config, gui, std::move(table));
        // The fixture's own reference keeps the manager alive until TearDown, even after the
        // test's variable has gone.
        managers_.push_back(m);
        return m;
    }
    std::shared_ptr<Plugins> start_for_one_command(InternalPluginTable table) {
        auto m = Plugins::create_for_one_command(config, "cmdline", std::move(table));
        managers_.push_back(m);
        return m;
    }
    // Reads the file anew at each call, to tell a setting that was saved from one that merely
    // changed in memory.
    json on_disk() const {
        std::ifstream in(tmp_.path() / "data" / "config");
        return json::parse(in);
    }

    std::shared_ptr<SimpleConfig> config;

  private:
    zelvar::test::TempDir tmp_;
    std::vector<std::shared_ptr<Plugins>> managers_;
    bool verbose_ = false, timestamps_ = true, thread_id_ = true;
};

TEST(LibraryPresence, UnknownNamesAreMissing) {
    EXPECT_FALSE(zelvar::is_library_present("no_such_library"));
    EXPECT_FALSE(zelvar::is_library_present(""));
}

// The start test takes any true-like value; being enabled needs the boolean true.
TEST_F(PluginsTest, EnablingKeyOfOneLoadsButDoesNotEnable) {
    // The number 1 passes the test for loading but is not the boolean true, so alpha exists as an
    // object while its hooks stay silent. Two plug-ins are counted below, yet beta alone answers.
    config->set_key("use_alpha", 1);
    config->set_key("use_beta", true);
    auto m = start(
        {entry("alpha", answers("hello from alpha")), entry("beta", answers("hello from beta"))});
    auto alpha = m->get_internal_plugin("alpha");
    ASSERT_TRUE(alpha);
    EXPECT_FALSE(alpha->is_enabled());
    EXPECT_EQ(m->get_internal_plugin_count(), 2u);
    EXPECT_EQ(zelvar::run_hook(greeting, "you"), "hello from beta you");
    std::vector<std::string> seen;
    zelvar::run_hook(visit, seen);
    EXPECT_EQ(seen, std::vector<std::string>{"beta"});
}

TEST_F(PluginsTest, KeysOtherThanTrueLikeDoNotLoad) {
    // An empty text, a zero and, for gamma, an absent key all fail the loading test.
    config->set_key("use_alpha", "");
    config->set_key("use_beta", 0);
    auto m = start({entry("alpha"), entry("beta"), entry("gamma")});
    EXPECT_EQ(m->get_internal_plugin_count(), 0u);
    EXPECT_FALSE(greeting.has_entries());
    // With nobody attached, the single form gives an absent result and the multi form an empty
    // list.
    EXPECT_EQ(zelvar::run_hook(greeting, "x"), std::nullopt);
    EXPECT_TRUE(zelvar::run_hook_multi(greeting, "x").empty());
}

TEST_F(PluginsTest, ResultsWithAndWithoutMulti) {
    // The keys are written before the manager is made, because it decides during creation what to
    // load.
    for (const char* n : {"first", "silent", "second"})
        config->set_key(std::string("use_") + n, true);
    auto m =
        start({entry("first", answers("one")), entry("silent"), entry("second", answers("two"))});

    testing::internal::CaptureStderr();
    // The first answer in table order wins. A second answer is not an error but brings a
    // diagnostic that names the hook and lists both, so the output is captured around this one
    // call.
    const auto single = zelvar::run_hook(greeting, "x");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(single, "one x");
    EXPECT_THAT(err, HasSubstr("greeting"));
    EXPECT_THAT(err, HasSubstr("one x"));
    EXPECT_THAT(err, HasSubstr("two x"));

    // The silent plug-in leaves no gap in the list, yet it counts below, where three plug-ins give
    // three ones.
    EXPECT_EQ(zelvar::run_hook_multi(greeting, "x"), (std::vector<std::string>{"one x", "two x"}));
    // Plain results are always present.
    EXPECT_EQ(zelvar::run_hook_multi(count_hook), (std::vector<int>{1, 1, 1}));
}

TEST_F(PluginsTest, OneResultGivesNoDiagnostic) {
    config->set_key("use_only", true);
    config->set_key("use_quiet", true);
    // The quiet plug-in comes first in the table, so its missing answer has to be passed over
    // without counting as one of several.
    auto m = start({entry("quiet"), entry("only", answers("just me"))});
    testing::internal::CaptureStderr();
    EXPECT_EQ(zelvar::run_hook(greeting, "x"), "just me x");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("more than one")));
}

TEST_F(PluginsTest, FailingImplementationDoesNotStopTheNext) {
    config->set_key("use_broken", true);
    config->set_key("use_fine", true);
    auto m = start({entry("broken", throwing()), entry("fine", answers("ok"))});

    // Both streams are captured because the report is split: the notice goes to stderr and the
    // exception's text to stdout.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto result = zelvar::run_hook(greeting, "x");
    std::vector<std::string> seen;
    zelvar::run_hook(visit, seen);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, "ok x");
    // The broken plug-in throws before it appends its name, so its failure leaves nothing in the
    // vector.
    EXPECT_EQ(seen, std::vector<std::string>{"fine"});
    EXPECT_THAT(err, HasSubstr("Plugin error"));
    EXPECT_THAT(out, HasSubstr("greeting failed"));
    EXPECT_THAT(out, HasSubstr("visit failed"));
}

TEST_F(PluginsTest, FirstPluginKeepsADaemonWord) {
    config->set_key("use_first", true);
    config->set_key("use_second", true);
    // Words are claimed while the plug-ins load, so capturing has to begin before the manager is
    // made.
    testing::internal::CaptureStderr();
    auto m = start({entry("first", claiming({"info"})),
                    entry<OtherPlugin>("second", claiming({"info", "extra"}))});
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_THAT(err, HasSubstr("Ignoring plugin daemon command \"info\" from"));
    EXPECT_THAT(err, HasSubstr("OtherPlugin (already exists from"));
    EXPECT_THAT(err, HasSubstr("FakePlugin)"));
    // The losing plug-in keeps its other word. The list comes out sorted: "info" was claimed first
    // but stands second.
    EXPECT_EQ(m->daemon_command_words(), (std::vector<std::string>{"extra", "info"}));

    auto info = m->get_daemon_command("info");
    ASSERT_TRUE(info);
    struct Host : zelvar::DaemonCommandHost {
    } host;
    EXPECT_EQ((*info)(host, *config), "info from first");
    EXPECT_EQ((*m->get_daemon_command("extra"))(host, *config), "info from second");
    EXPECT_FALSE(m->get_daemon_command("missing"));
}

TEST_F(PluginsTest, DisableRemovesEverythingAndEnableBuildsAnewObject) {
    config->set_key("use_alpha", true);
    Behaviour b = answers("hi");
    b.daemon_words = {"info"};
    b.with_job = true;
    auto m = start({entry("alpha", b)});
    // Weak pointers watch the objects without keeping them alive. The owning pointers used here
    // are temporaries that end with their statement, so a plug-in still alive after the disable
    // would be held by something else.
    std::weak_ptr<BasePlugin> first = m->get_internal_plugin("alpha");
    std::weak_ptr<CountingJob> job = std::static_pointer_cast<FakePlugin>(first.lock())->job;
    ASSERT_FALSE(first.expired());
    EXPECT_EQ(greeting.entry_count(), 1u);

    m->disable_internal_plugin("alpha");
    // Disabling is a lasting choice: false is stored in the settings and written to the file, not
    // just applied to the running manager.
    EXPECT_EQ(config->get("use_alpha"), false);
    EXPECT_EQ(on_disk()["use_alpha"], false);
    EXPECT_FALSE(m->get_internal_plugin("alpha"));
    EXPECT_EQ(greeting.entry_count(), 0u);
    EXPECT_FALSE(greeting.has_entries());
    EXPECT_TRUE(m->daemon_command_words().empty());
    // Nothing but the manager's job list could keep these alive.
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(job.expired());

    // The old object was destroyed above, so enabling runs the factory again. The single hook
    // entry and the single word show that nothing was attached twice.
    auto again = m->enable_internal_plugin("alpha");
    ASSERT_TRUE(again);
    EXPECT_EQ(config->get("use_alpha"), true);
    EXPECT_EQ(greeting.entry_count(), 1u);
    EXPECT_EQ(zelvar::run_hook(greeting, "x"), "hi x");
    EXPECT_EQ(m->daemon_command_words(), std::vector<std::string>{"info"});
}

// The manager of a single command starts its thread only for a plug-in's own jobs, which then
// run as under any manager, whether the plug-in loads with the manager or is enabled later.
TEST_F(PluginsTest, OneCommandManagerRunsThePluginsJobs) {
    for (const bool on_at_start : {true, false}) {
        SCOPED_TRACE(on_at_start ? "loaded with the manager" : "enabled later");
        config->set_key("use_alpha", on_at_start);
        Behaviour b = answers("hi");
        b.with_job = true;
        auto m = start_for_one_command({entry("alpha", b)});
        // In the first round the plug-in is already there; in the second the key is false and the
        // call to enable it creates the object.
        auto p = std::static_pointer_cast<FakePlugin>(
            on_at_start ? m->get_internal_plugin("alpha") : m->enable_internal_plugin("alpha"));
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->job);
        // Polling with a limit of 30 seconds turns a job that never runs into a failed check
        // instead of a hanging test. The steady clock is not moved by changes to the system time.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (p->job->runs.load() == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(p->job->runs.load(), 0);
        EXPECT_EQ(zelvar::run_hook(greeting, "x"), "hi x");
        // The manager of this round lives until TearDown. If its plug-in stayed enabled, the next
        // round's greeting would get two answers.
        m->disable_internal_plugin("alpha");
    }
}

TEST_F(PluginsTest, CloseCallsOnCloseAndToggleSwitches) {
    auto m = start({entry("alpha", answers("hi"))});
    EXPECT_FALSE(m->get_internal_plugin("alpha"));
    // The test holds on to the object so that its closed flag can still be read after the manager
    // has let go of it.
    auto p = std::static_pointer_cast<FakePlugin>(m->toggle_internal_plugin("alpha"));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->is_enabled());
    // Switching off answers with an empty pointer, switching on with the new object.
    EXPECT_FALSE(m->toggle_internal_plugin("alpha"));
    EXPECT_TRUE(p->closed);
    EXPECT_FALSE(m->get_internal_plugin("alpha"));
    EXPECT_EQ(config->get("use_alpha"), false);
    // The closed object's hooks are gone even though it is still alive here.
    EXPECT_EQ(zelvar::run_hook(greeting, "x"), std::nullopt);
}

TEST_F(PluginsTest, DefaultOnIsSavedOnlyWhenTheKeyIsAbsent) {
    // A stored false is a decision, and default_on must not override it. For "fresh" there is no
    // key, so true is both used and saved.
    config->set_key("use_refused", false);
    auto m = start(
        {entry("fresh", {}, {{"default_on", true}}), entry("refused", {}, {{"default_on", true}})});
    EXPECT_EQ(config->get("use_fresh"), true);
    EXPECT_EQ(on_disk()["use_fresh"], true);
    EXPECT_TRUE(m->get_internal_plugin("fresh"));
    EXPECT_EQ(config->get("use_refused"), false);
    EXPECT_FALSE(m->get_internal_plugin("refused"));
}

TEST_F(PluginsTest, RegistrationFollowsTheInterfaceAndAvailabilityTheRequirements) {
    config->set_key("use_qtonly", true);
    config->set_key("use_wallety", true);
    // The explicit arrays under "requires" matter: in plain braces, a pair that begins with a text
    // would be read by the JSON library as an object's key and value.
    auto m = start({
        entry("qtonly", {}, {{"available_for", {"qt"}}}),
        entry("needslib", {},
              {{"requires", json::array({json::array({"no_such_library", "Something missing"})})}}),
        entry("wallety", {}, {{"requires_wallet_type", {"special"}}}),
        entry("plain"),
    });
    // Registration looks at the interface and not at the requirements: needslib is listed although
    // its library is missing, and is turned down by the availability check further down.
    EXPECT_EQ(m->internal_plugin_names(),
              (std::vector<std::string>{"needslib", "wallety", "plain"}));
    EXPECT_FALSE(m->internal_plugin_metadata("qtonly"));
    EXPECT_FALSE(m->get_internal_plugin("qtonly"));
    // The test's metadata has no "name" key, so the manager adds it at registration.
    EXPECT_EQ(m->internal_plugin_metadata("plain")->at("name"), "plain");

    EXPECT_FALSE(m->is_internal_plugin_available("qtonly", std::nullopt));
    EXPECT_FALSE(m->is_internal_plugin_available("needslib", std::nullopt));
    EXPECT_TRUE(m->is_internal_plugin_available("plain", std::nullopt));
    EXPECT_TRUE(m->is_internal_plugin_available("wallety", "special"));
    EXPECT_FALSE(m->is_internal_plugin_available("wallety", "standard"));
    // A plug-in tied to a wallet type needs a matching one; leaving the type out counts as no
    // match.
    EXPECT_FALSE(m->is_internal_plugin_available("wallety", std::nullopt));
    // A plug-in for some wallet types is not loaded at start even when enabled.
    EXPECT_FALSE(m->get_internal_plugin("wallety"));
    // Missing metadata and an empty object both mean not available.
    EXPECT_FALSE(Plugins::is_plugin_available(std::nullopt, std::nullopt));
    EXPECT_FALSE(Plugins::is_plugin_available(json::object(), std::nullopt));
}

TEST_F(PluginsTest, LoadFailuresAreReportedAndStartUpGoesOn) {
    config->set_key("use_qtcode", true);
    config->set_key("use_throwing", true);
    config->set_key("use_good", true);
    // The return type must be spelled out: the body only throws, so the lambda would otherwise
    // return void and not fit the factory type.
    zelvar::PluginFactory throwing = [](const std::shared_ptr<Plugins>&,
                                        const std::shared_ptr<SimpleConfig>&,
                                        const std::string&) -> std::shared_ptr<BasePlugin> {
        throw zelvar::Error("constructor failed");
    };
    testing::internal::CaptureStderr();
    // qtcode passes registration because its metadata names the command line, then fails at
    // loading for want of a factory. The good plug-in stands last, so its presence proves that
    // loading went on past both failures.
    auto m = start({entry("qtcode", {}, {}, "qt"),
                    {"throwing", meta(), {{"cmdline", throwing}}},
                    entry("good")});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("cannot initialize plugin qtcode:"));
    EXPECT_THAT(err, HasSubstr("cmdline implementation for qtcode plugin not found"));
    EXPECT_THAT(err, HasSubstr("constructor failed"));
    EXPECT_EQ(m->get_internal_plugin_count(), 1u);
    EXPECT_TRUE(m->get_internal_plugin("good"));
    // Called directly, loading throws the error that start-up merely reports. Catching it by hand
    // allows the whole message to be compared.
    try {
        m->load_internal_plugin("qtcode");
        ADD_FAILURE() << "no error";
    } catch (const zelvar::Error& e) {
        EXPECT_STREQ(e.what(), "cmdline implementation for qtcode plugin not found");
    }
}

TEST_F(PluginsTest, ExternalOperationsWithoutInstalledPackages) {
    auto m = start({entry("alpha")});
    testing::internal::CaptureStderr();
    // Nothing can be loaded, but the wish is recorded all the same, under a key with its own
    // "use_external_" prefix so that it cannot clash with an internal plug-in of that name.
    EXPECT_FALSE(m->enable_external_plugin("outside"));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("attempted to load unknown external plugin outside"));
    EXPECT_EQ(config->get("use_external_outside"), true);
    m->disable_external_plugin("outside");
    EXPECT_EQ(config->get("use_external_outside"), false);
    EXPECT_EQ(m->get_external_plugin_count(), 0u);
    EXPECT_FALSE(m->find_plugin("outside"));
    // An internal name goes to the internal plug-ins.
    EXPECT_TRUE(m->find_plugin("alpha", true));
}

TEST_F(PluginsTest, WalletTypesAndKeyStoresReachTheWalletSide) {
    std::vector<std::string> categories, constructors, keystores;
    std::vector<zelvar::PluginLoader> keystore_loaders;
    // Installed before the manager is made, since wallet types and key stores are announced during
    // its creation. The callbacks record into the vectors above by reference.
    zelvar::set_wallet_registries({
        [&](const std::string& c) { categories.push_back(c); },
        [&](const std::string& t, zelvar::PluginLoader) { constructors.push_back(t); },
        [&](const std::string& t, zelvar::PluginLoader l) {
            keystores.push_back(t);
            keystore_loaders.push_back(std::move(l));
        },
    });
    // Three kinds of row: a wallet type, a hardware key store and a software one. The first item
    // of the key store list decides, and the "software" row reaches neither the registry nor the
    // list of hardware wallets.
    auto m = start(
        {entry("walletkind", {}, {{"registers_wallet_type", "kindwallet"}}),
         entry("device", {}, {{"registers_keystore", {"hardware", "devicekind", "A device"}}}),
         entry("software", {}, {{"registers_keystore", {"software", "soft", "Not hardware"}}})});
    EXPECT_EQ(categories, std::vector<std::string>{"kindwallet"});
    EXPECT_EQ(keystores, std::vector<std::string>{"devicekind"});
    // The wallet category is announced at once, but its constructor waits until the loader has
    // run, as the check after the loader call shows.
    EXPECT_TRUE(constructors.empty());
    const auto hw = m->hw_wallets();
    ASSERT_EQ(hw.size(), 1u);
    EXPECT_TRUE(hw.at("device").available);
    EXPECT_EQ(hw.at("device").details[2], "A device");

    // Asking for a loader is separate from loading. Calling it loads the plug-in into the manager,
    // which afterwards hands out the very same object.
    auto loader = zelvar::get_plugin_loader("kindwallet");
    ASSERT_TRUE(loader);
    auto p = (*loader)();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "walletkind");
    EXPECT_EQ(m->get_internal_plugin("walletkind"), p);
    EXPECT_EQ(constructors, std::vector<std::string>{"kindwallet"});
    EXPECT_FALSE(zelvar::get_plugin_loader("nosuchwallet"));

    // Fatal on a wrong count, because the next line reads the first element.
    ASSERT_EQ(keystore_loaders.size(), 1u);
    auto device = keystore_loaders[0]();
    ASSERT_TRUE(device);
    EXPECT_EQ(device, m->get_internal_plugin("device"));
}

TEST_F(PluginsTest, RegistrationWithoutWalletSideIsADiagnostic) {
    // TearDown clears the registries, so no earlier test leaves one behind here. The missing
    // wallet side yields a message and start-up continues.
    testing::internal::CaptureStderr();
    auto m = start({entry("walletkind", {}, {{"registers_wallet_type", "kindwallet"}})});
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("no wallet registry installed; wallet type kindwallet"));
}

// A window fires main-thread hooks; background code may fire only any-thread ones quietly.
TEST_F(PluginsTest, OffMainThreadWarningExceptForAnyThreadHooks) {
    // Adds the any-thread hook to the usual ones, so one plug-in answers both kinds. The counter
    // is atomic as the method runs on another thread.
    class Background : public FakePlugin {
      public:
        Background(const std::shared_ptr<Plugins>& p, std::shared_ptr<SimpleConfig> c,
                   std::string n, Behaviour b)
            : FakePlugin(p, std::move(c), std::move(n), std::move(b)) {
            add_hook(background, &Background::on_background);
        }
        void on_background() { calls.fetch_add(1); }
        std::atomic<int> calls{0};
    };
    config->set_key("use_bg", true);
    auto m = start({entry<Background>("bg", answers("hi"))});
    testing::internal::CaptureStderr();
    // The thread is joined before the captured output is read, so a warning could not arrive too
    // late to be seen.
    std::thread([] { zelvar::run_hook(background); }).join();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, Not(HasSubstr("may lead to undefined behavior")));

    testing::internal::CaptureStderr();
    std::optional<std::string> answer;
    // Writing a local variable from the thread is sound because it is read after the join.
    std::thread([&] { answer = zelvar::run_hook(greeting, "x"); }).join();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, "hi x"); // the call still proceeds
    EXPECT_THAT(err, HasSubstr("'greeting'"));
    EXPECT_THAT(err, HasSubstr("may lead to undefined behavior. Please use util.do_in_main_thread "
                               "to call run_hook if the hook in question does not return any "
                               "results."));
    // Proves that the quiet hook really ran; a call that reached nobody would have given no
    // warning either.
    EXPECT_EQ(std::static_pointer_cast<Background>(m->get_internal_plugin("bg"))->calls, 1);
}

class PluginsCatalogueTest : public PluginsTest {
  protected:
    // The base part comes first here and last in TearDown, so the catalogue folder is put back
    // while the base fixture is still in place.
    void SetUp() override {
        PluginsTest::SetUp();
        saved_dir_ = zelvar::locale_dir();
        zelvar::set_locale_dir(fs::path(ZELVAR_BUILD_DIR) / "tests" / "fixture_locale");
    }
    void TearDown() override {
        // Language is process-wide, so later tests would otherwise see French texts. The folder
        // alone would not undo that.
        zelvar::set_language("en_US");
        zelvar::set_locale_dir(saved_dir_);
        PluginsTest::TearDown();
    }
    fs::path saved_dir_;
};

TEST_F(PluginsCatalogueTest, RetranslationJoinsListsAndKeepsTheOriginal) {
    // Chosen before the manager is made, as the metadata is already translated during its
    // creation.
    ASSERT_EQ(zelvar::set_language("fr"), "fr_FR");
    testing::internal::CaptureStderr();
    // Each item of the list is translated by itself and the results are joined with the delimiter.
    // The number 42 is no text, so it is reported, left as it is and gets no "_untranslated_"
    // copy.
    auto m = start({entry(
        "alpha", {},
        {{"fullname", {"Open", "System"}}, {"fullname_delimiter", " / "}, {"description", 42}})});
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("plugin alpha: metadata key description has type number"));
    json md = *m->internal_plugin_metadata("alpha");
    EXPECT_EQ(md["fullname"], "Ouvre / Système");
    EXPECT_EQ(md["_untranslated_fullname"], json({"Open", "System"}));
    EXPECT_EQ(md["description"], 42);
    EXPECT_FALSE(md.contains("_untranslated_description"));

    // Back in another language, the kept original is what gets translated.
    zelvar::set_language("en_US");
    // Translating the current value again would look up "Ouvre / Système", find nothing and keep
    // the French. Starting from the stored list gives "Open / System".
    m->retranslate_internal_plugin_metadata("alpha");
    md = *m->internal_plugin_metadata("alpha");
    EXPECT_EQ(md["fullname"], "Open / System");
    EXPECT_EQ(md["_untranslated_fullname"], json({"Open", "System"}));
}

// Enabling and disabling while another thread fires the hook: nothing is freed in mid-call, and
// each plug-in object dies only after its running call has returned.
class LifetimeProbe : public BasePlugin {
  public:
    // The live count rises here and falls in the destructor, so it tells how many plug-in objects
    // exist at a given moment.
    LifetimeProbe(const std::shared_ptr<Plugins>& parent, std::shared_ptr<SimpleConfig> config,
                  std::string name)
        : BasePlugin(parent, std::move(config), std::move(name)) {
        add_hook(background, &LifetimeProbe::work);
        live.fetch_add(1);
    }
    ~LifetimeProbe() override {
        // A non-zero count means that work() is still running on this object on some thread. It is
        // tallied, not asserted, so that the test can judge it once the threads have ended.
        if (in_flight.load() != 0)
            destroyed_in_flight.fetch_add(1);
        live.fetch_sub(1);
    }
    void work() {
        in_flight.fetch_add(1);
        // Giving up the processor 50 times stretches the call, so that a disable is likely to fall
        // in the middle of it.
        for (int i = 0; i < 50; ++i)
            std::this_thread::yield();
        calls.fetch_add(1);
        in_flight.fetch_sub(1);
    }

    // Counted per object, since the destructor asks about its own calls. The static counters
    // outlive the objects and can be read after the last one is gone.
    std::atomic<int> in_flight{0};
    static inline std::atomic<int> live{0};
    static inline std::atomic<int> calls{0};
    static inline std::atomic<int> destroyed_in_flight{0};
};

TEST(PluginsConcurrency, HookRunsWhilePluginIsEnabledAndDisabled) {
    // No data directory: the 2,000 key changes stay in memory.
    auto config =
        SimpleConfig::create(json::object(), {}, [] { return std::optional<fs::path>(); });
    zelvar::PluginFactory factory =
        [](const std::shared_ptr<Plugins>& parent, const std::shared_ptr<SimpleConfig>& c,
           const std::string& n) { return std::make_shared<LifetimeProbe>(parent, c, n); };
    config->set_key("use_probe", true);
    auto m = Plugins::create(config, "cmdline", {{"probe", meta(), {{"cmdline", factory}}}});

    std::atomic<bool> done{false};
    std::thread firing([&] {
        // Keeps firing during the gaps between a disable and the next enable as well, when the
        // hook may have no implementation at all.
        while (!done.load())
            zelvar::run_hook(background);
    });
    // Waits for a first completed call, so that the switching below really overlaps with the
    // firing thread.
    while (LifetimeProbe::calls.load() == 0)
        std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) {
        m->disable_internal_plugin("probe");
        m->enable_internal_plugin("probe");
    }
    // The flag ends the firing loop, and the join makes sure no call is running when the counters
    // are read.
    done = true;
    firing.join();

    EXPECT_EQ(LifetimeProbe::destroyed_in_flight.load(), 0);
    // The last round ended with an enable, so exactly one object and one hook entry must remain.
    // More would mean that one of the 1,000 replaced objects was still held.
    EXPECT_EQ(LifetimeProbe::live.load(), 1);
    EXPECT_EQ(background.entry_count(), 1u);
    m->disable_internal_plugin("probe");
    EXPECT_EQ(LifetimeProbe::live.load(), 0);
    EXPECT_FALSE(background.has_entries());
    // This test runs without the fixture and so ends the manager's thread itself.
    m->stop();
    m->join();
}

} // namespace
