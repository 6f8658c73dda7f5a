/*
 * Exercises the configuration store over its whole life: choosing a folder, reading and upgrading
 * the file, layering command-line options over it, saving changes and finding wallets. The usual
 * path is to seed a "config" file, build a store with make(), and compare what it returns with
 * what is left on disk. Seeding has to come first, because the file is read while the store is
 * being built. Each test has its own temporary folder, but the verbosity flag and the current
 * store belong to the whole process, so the fixture puts the flag back afterwards.
 */
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/simple_config.h"

namespace fs = std::filesystem;
using zelvar::json;
using zelvar::PlatformEnv;
using zelvar::SimpleConfig;
using zelvar::test::FileSizeLimit;
using zelvar::test::read_file;
using zelvar::test::TempDir;
using zelvar::test::UmaskGuard;
using zelvar::test::write_plain;

namespace {

// Follows links and keeps only the permission bits, so a comparison with == is exact: one extra
// group or other bit fails the test.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Every store here lives in a temporary data directory and never looks at the user's home.
class SimpleConfigTest : public ::testing::Test {
  protected:
    // The flag is global to the process, so its old value is remembered here and restored in
    // TearDown; otherwise the setting would leak into later tests.
    void SetUp() override {
        was_verbose_ = zelvar::is_verbose.load();
        zelvar::is_verbose = true;
    }
    void TearDown() override { zelvar::is_verbose = was_verbose_; }

    fs::path datadir() const { return tmp_.path() / "data"; }
    fs::path config_file() const { return datadir() / "config"; }

    // Takes the options by value, so adding the path leaves the caller's object alone. An empty
    // reader makes the store read its own file, and a test that passes "zelvar_path" keeps its
    // choice.
    std::shared_ptr<SimpleConfig> make(json options = json::object()) {
        if (!options.contains("zelvar_path"))
            options["zelvar_path"] = datadir().string();
        return SimpleConfig::create(options, {}, no_user_dir);
    }
    // Writes "config" into the data directory before a store is built.
    void seed(const std::string& text, const fs::path& folder = {}) {
        // An empty folder means the main data directory; the chain tests pass a sub-folder
        // instead.
        fs::path dir = folder.empty() ? datadir() : folder;
        fs::create_directories(dir);
        write_plain(dir / "config", text);
    }
    // Parsing throws on malformed text, so each use also checks that the file is complete JSON.
    json on_disk() const { return json::parse(read_file(config_file())); }

    // Stands in for the per-user lookup and finds nothing, which keeps the real home directory out
    // of the tests.
    static std::optional<fs::path> no_user_dir() { return std::nullopt; }

    TempDir tmp_;

  private:
    bool was_verbose_ = true;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Per-user directory rules, for every platform, from injected environments

TEST(SimpleConfigUserDir, Table) {
    struct Row {
        const char* name;
        bool posix;
        std::map<std::string, std::string> vars;
        std::optional<fs::path> android_files;
        bool prefer_local;
        std::optional<fs::path> expected;
    };
    // ANDROID_DATA is checked first and is final: without a files directory the answer is none,
    // even though HOME is set. POSIX then takes HOME and falls back to APPDATA, while the other
    // platforms ignore HOME. Preferring the local folder matters only when LOCALAPPDATA is set;
    // with APPDATA alone the roaming folder is still used.
    const std::vector<Row> rows = {
        {"android first",
         true,
         {{"ANDROID_DATA", "/data"}, {"HOME", "/h"}},
         "/app/files",
         false,
         "/app/files/data"},
        {"android without context",
         true,
         {{"ANDROID_DATA", "/data"}, {"HOME", "/h"}},
         std::nullopt,
         false,
         std::nullopt},
        {"posix home",
         true,
         {{"HOME", "/h"}, {"APPDATA", "/ad"}},
         std::nullopt,
         false,
         "/h/.zelvar"},
        {"posix without home", true, {{"APPDATA", "/ad"}}, std::nullopt, false, "/ad/Zelvar"},
        {"windows ignores home",
         false,
         {{"HOME", "/h"}, {"APPDATA", "/ad"}},
         std::nullopt,
         false,
         "/ad/Zelvar"},
        {"windows local only",
         false,
         {{"LOCALAPPDATA", "/lad"}},
         std::nullopt,
         false,
         "/lad/Zelvar"},
        {"windows both",
         false,
         {{"APPDATA", "/ad"}, {"LOCALAPPDATA", "/lad"}},
         std::nullopt,
         false,
         "/ad/Zelvar"},
        {"windows both, prefer local",
         false,
         {{"APPDATA", "/ad"}, {"LOCALAPPDATA", "/lad"}},
         std::nullopt,
         true,
         "/lad/Zelvar"},
        {"windows roaming only, prefer local",
         false,
         {{"APPDATA", "/ad"}},
         std::nullopt,
         true,
         "/ad/Zelvar"},
        {"windows home only", false, {{"HOME", "/h"}}, std::nullopt, false, std::nullopt},
        {"nothing", true, {}, std::nullopt, false, std::nullopt},
    };
    for (const auto& row : rows) {
        PlatformEnv env;
        env.posix = row.posix;
        env.vars = row.vars;
        env.android_files_dir = row.android_files;
        EXPECT_EQ(zelvar::user_dir(env, row.prefer_local), row.expected) << row.name;
    }
}

TEST_F(SimpleConfigTest, HeadersDirFollowsAndroidData) {
    auto config = make();
    PlatformEnv plain;
    // Without ANDROID_DATA the headers stay in the store's own folder; with it they move to the
    // app's files directory, although the store's path has not changed.
    EXPECT_EQ(zelvar::get_headers_dir(*config, plain), datadir());
    PlatformEnv android;
    android.vars["ANDROID_DATA"] = "/data";
    android.android_files_dir = "/app/files";
    EXPECT_EQ(zelvar::get_headers_dir(*config, android), fs::path("/app/files/data"));
}

// ---------------------------------------------------------------------------------------------
// Data directory

TEST_F(SimpleConfigTest, GivenDirectoryIsCreatedOwnerOnly) {
    // With a zero umask the folder gets exactly the mode the code asks for. A stricter umask could
    // remove group and other bits and hide a mode that is too wide.
    UmaskGuard umask_guard(0);
    auto config = make();
    ASSERT_TRUE(config->path);
    EXPECT_EQ(*config->path, datadir());
    EXPECT_EQ(mode_of(datadir()), fs::perms::owner_all);
}

TEST_F(SimpleConfigTest, UserDirIsUsedWithoutOption) {
    // The folder does not exist yet, so the test also shows that the store creates a directory
    // found through the lookup. make() is not used because it would add "zelvar_path".
    fs::path home_dir = tmp_.path() / "home-like";
    auto config = SimpleConfig::create(json::object(), {}, [&] { return home_dir; });
    EXPECT_EQ(config->path, home_dir);
    EXPECT_TRUE(fs::is_directory(home_dir));
}

TEST_F(SimpleConfigTest, ChainFlagsSelectSubFolderWithItsOwnConfig) {
    // The main folder and each chain folder hold a different "where", so the value read back
    // proves which file was loaded and not just which path was chosen.
    seed(R"({"config_version": 2, "where": "main"})");
    for (const char* chain : {"testnet", "testnet4", "scalenet"}) {
        seed(std::string(R"({"config_version": 2, "where": ")") + chain + "\"}", datadir() / chain);
        auto config = make({{chain, true}});
        EXPECT_EQ(config->path, datadir() / chain);
        EXPECT_EQ(config->get("where"), chain);
    }
    // testnet wins over the others; the file layer's flags play no part.
    auto both = make({{"testnet", true}, {"scalenet", true}});
    EXPECT_EQ(both->path, datadir() / "testnet");
    // The folder must be known before its file can be read, so a "testnet" flag inside the file
    // comes too late to move the store.
    seed(R"({"config_version": 2, "where": "main", "testnet": true})");
    auto main_chain = make();
    EXPECT_EQ(main_chain->path, datadir());
    EXPECT_EQ(main_chain->get("where"), "main");
}

TEST_F(SimpleConfigTest, ObsoleteRecentServersFileIsDeleted) {
    fs::create_directories(datadir());
    // Two names that differ in one character: the underscore form is deleted during construction,
    // and the hyphen form must survive.
    write_plain(datadir() / "recent_servers", "{}");
    write_plain(datadir() / "recent-servers", "{}");
    make();
    EXPECT_FALSE(fs::exists(datadir() / "recent_servers"));
    EXPECT_TRUE(fs::exists(datadir() / "recent-servers"));
}

TEST_F(SimpleConfigTest, DanglingLinkStopsStartUp) {
    // The link itself exists but its target does not, so a plain existence test, which follows
    // links, would report nothing there. The store must refuse to start, and must not create the
    // target either.
    fs::path link = tmp_.path() / "link";
    fs::create_symlink(tmp_.path() / "nowhere", link);
    try {
        make({{"zelvar_path", link.string()}});
        // FAIL returns from the test function, so reaching this line ends the test without
        // entering the handler below.
        FAIL() << "expected an error";
    } catch (const zelvar::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Dangling link: " + link.string());
    }
    EXPECT_FALSE(fs::exists(tmp_.path() / "nowhere"));
}

TEST_F(SimpleConfigTest, MakeDirLeavesExistingFolderAlone) {
    fs::path dir = tmp_.path() / "existing";
    fs::create_directory(dir);
    // The mode differs from the owner-only mode given to new folders, so any tightening of an
    // existing folder would show up here.
    fs::permissions(dir, fs::perms(0755));
    zelvar::make_dir(dir);
    EXPECT_EQ(mode_of(dir), fs::perms(0755));
    // A link to an existing folder is an existing folder.
    fs::create_directory_symlink(dir, tmp_.path() / "alias");
    EXPECT_NO_THROW(zelvar::make_dir(tmp_.path() / "alias"));
}

TEST_F(SimpleConfigTest, NoDataDirectoryStillRuns) {
    testing::internal::CaptureStderr();
    // Built without make(), which would supply a path. The store then works from memory: set_key
    // neither throws nor loses the value, and only a request for a wallet path fails.
    auto config = SimpleConfig::create(json::object(), {}, no_user_dir);
    config->set_key("k", 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(config->path);
    EXPECT_EQ(config->get("k"), 1);
    EXPECT_EQ(config->get("config_version"), 2);
    EXPECT_TRUE(contains(err, "No data directory")) << err;
    try {
        config->get_wallet_path();
        FAIL() << "expected FileNotFoundError";
    } catch (const zelvar::FileNotFoundError&) {
    }
}

// ---------------------------------------------------------------------------------------------
// Reading the file layer

TEST_F(SimpleConfigTest, UnusableFileGivesEmptyLayer) {
    // Bad input never stops start-up. Text that parses but is not an object is dropped silently,
    // while text that does not parse also gives a warning. The \xff row is well formed apart from
    // its invalid UTF-8, which is enough to be rejected.
    struct Row {
        std::string text;
        bool diagnosed; // unreadable or malformed, as opposed to well-formed but not an object
    };
    const std::vector<Row> rows = {
        {"[]", false},   {"5", false},          {"\"text\"", false},
        {"null", false}, {"{}", false},         {"{", true},
        {"", true},      {"{\"a\": 1,}", true}, {"{\"a\": \"\xff\"}", true},
    };
    for (const auto& row : rows) {
        seed(row.text);
        testing::internal::CaptureStderr();
        auto config = make();
        std::string err = testing::internal::GetCapturedStderr();
        // An empty layer is given version 2 in memory at once and needs no upgrade, unlike a
        // non-empty object without a version, which counts as version 1 and is rewritten.
        EXPECT_EQ(config->user_config, json({{"config_version", 2}})) << row.text;
        EXPECT_EQ(contains(err, "Warning: Cannot read config file."), row.diagnosed)
            << row.text << ": " << err;
        // Nothing is written until the first saving change.
        EXPECT_EQ(read_file(config_file()), row.text);
    }
}

TEST_F(SimpleConfigTest, InjectedReaderSeesTheDataDirectory) {
    std::optional<fs::path> seen;
    auto config = SimpleConfig::create(
        {{"zelvar_path", datadir().string()}},
        [&](const std::optional<fs::path>& dir) {
            // Records the argument, to show that the folder is settled before the reader runs.
            seen = dir;
            return json{{"config_version", 2}, {"from", "reader"}};
        },
        no_user_dir);
    EXPECT_EQ(seen, datadir());
    EXPECT_EQ(config->get("from"), "reader");
}

// ---------------------------------------------------------------------------------------------
// Layers

TEST_F(SimpleConfigTest, CommandLineWinsAndCannotBeChanged) {
    seed(R"({"config_version": 2, "server": "file.example:50002:s"})");
    // Kept as raw text, so that even a rewrite with equal content but other spacing would be
    // noticed.
    const std::string before = read_file(config_file());
    auto config = make({{"server", "cli.example:50002:s"}});
    EXPECT_EQ(config->get("server"), "cli.example:50002:s");
    // A key is locked only by its own presence on the command line; other keys stay modifiable.
    EXPECT_FALSE(config->is_modifiable("server"));
    EXPECT_TRUE(config->is_modifiable("fee_per_kb"));

    testing::internal::CaptureStderr();
    config->set_key("server", "other.example:50002:s");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[SimpleConfig] Warning: not changing config key 'server' set on the command "
                   "line\n");
    EXPECT_EQ(config->get("server"), "cli.example:50002:s");
    // The refused change must not slip into the file layer, where the command-line value would
    // hide it until a later run without that option.
    EXPECT_EQ(config->user_config["server"], "file.example:50002:s");
    EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(SimpleConfigTest, AbsentCommandLineValueDoesNotHideFile) {
    seed(R"({"config_version": 2, "server": "file.example:50002:s"})");
    // A null option counts as not given, so the lookup goes on to the file layer and then to the
    // caller's default, which is null unless one is passed.
    auto config = make({{"server", nullptr}});
    EXPECT_EQ(config->get("server"), "file.example:50002:s");
    EXPECT_EQ(config->get("missing"), nullptr);
    EXPECT_EQ(config->get("missing", 7), 7);
}

TEST_F(SimpleConfigTest, ConfigVersionOptionIsDropped) {
    // Command-line values win over the file, so a 99 left in place would mask the real version in
    // every lookup.
    auto config = make({{"config_version", 99}});
    EXPECT_FALSE(config->cmdline_options.contains("config_version"));
    EXPECT_EQ(config->get("config_version"), 2);
}

TEST_F(SimpleConfigTest, OptionsAreCopiedDeeply) {
    json options = {{"zelvar_path", datadir().string()}, {"list", {1, 2}}};
    auto config = SimpleConfig::create(options, {}, no_user_dir);
    // Changes the caller's object after construction and then a fetched value; neither may reach
    // the store, which still holds two elements.
    options["list"].push_back(3);
    EXPECT_EQ(config->get("list"), json({1, 2}));
    json got = config->get("list");
    got.push_back(4);
    EXPECT_EQ(config->get("list"), json({1, 2}));
}

TEST_F(SimpleConfigTest, SetKeySavesAndAbsentRemoves) {
    auto config = make();
    // Building a store writes nothing; the first saving change creates the file, with the version
    // beside the new key.
    EXPECT_FALSE(fs::exists(config_file()));
    config->set_key("a", "x");
    EXPECT_EQ(on_disk(), json({{"a", "x"}, {"config_version", 2}}));
    // Setting null removes the key instead of storing a null, so the file goes back to holding
    // only the version.
    config->set_key("a", nullptr);
    EXPECT_EQ(on_disk(), json({{"config_version", 2}}));
    EXPECT_EQ(config->get("a"), nullptr);
}

TEST_F(SimpleConfigTest, UnsavedChangeReachesDiskWithNextSave) {
    auto config = make();
    // The third argument holds back the write. A later save writes the whole layer, not just the
    // key being set, so "later" goes out together with "now".
    config->set_key("later", 1, false);
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_EQ(config->get("later"), 1);
    config->set_key("now", 2);
    EXPECT_EQ(on_disk(), json({{"config_version", 2}, {"later", 1}, {"now", 2}}));
}

TEST_F(SimpleConfigTest, ForgetConfigWritesNothing) {
    seed(R"({"config_version": 2, "kept": true})");
    const std::string before = read_file(config_file());
    // With this option changes live in memory only. The three calls below cover a plain setter, a
    // setter with its own method and a direct save, and none may touch the file.
    auto config = make({{"forget_config", true}});
    config->set_key("a", 1);
    config->set_session_timeout(10);
    config->save_user_config();
    EXPECT_EQ(config->get("a"), 1);
    EXPECT_EQ(read_file(config_file()), before);
}

// ---------------------------------------------------------------------------------------------
// Writing the file

TEST_F(SimpleConfigTest, ExactFileBytesAndOwnerOnlyMode) {
    UmaskGuard umask_guard(0);
    auto config = make();
    // The first three changes are held back so that one save writes them all. They are set out of
    // order because the file lists its keys sorted.
    config->set_key("b", 1, false);
    config->set_key("a", "\xc3\xa9\xe2\x82\xac", false); // é€
    // Only a null given as the whole value removes a key; the null nested under "y" is data and is
    // written out.
    config->set_key("nested", {{"z", true}, {"y", nullptr}, {"x", json::array()}}, false);
    config->set_key("list", {1, "two"});
    const std::string expected = "{\n"
                                 "    \"a\": \"\\u00e9\\u20ac\",\n"
                                 "    \"b\": 1,\n"
                                 "    \"config_version\": 2,\n"
                                 "    \"list\": [\n"
                                 "        1,\n"
                                 "        \"two\"\n"
                                 "    ],\n"
                                 "    \"nested\": {\n"
                                 "        \"x\": [],\n"
                                 "        \"y\": null,\n"
                                 "        \"z\": true\n"
                                 "    }\n"
                                 "}";
    EXPECT_EQ(read_file(config_file()), expected);
    EXPECT_EQ(mode_of(config_file()), fs::perms::owner_read | fs::perms::owner_write);
    // Read back, the text gives the same layer.
    auto again = make();
    EXPECT_EQ(again->user_config, config->user_config);
}

TEST_F(SimpleConfigTest, FailedSaveKeepsOldFile) {
    auto config = make();
    config->set_key("a", 1);
    const std::string before = read_file(config_file());
    testing::internal::CaptureStderr();
    {
        // The diagnostic itself still fits under the cap; the new file does not.
        FileSizeLimit limit(1024);
        config->set_key("big", std::string(8192, 'x'));
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(config_file()), before);
    EXPECT_TRUE(contains(err, "Cannot save config file")) << err;
    // One entry means that only "config" is left and the failed save has left no partial file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(datadir()), fs::directory_iterator()), 1);
    // The change is still held and goes out with the next successful save.
    config->set_key("a", 2);
    EXPECT_EQ(on_disk()["big"], std::string(8192, 'x'));
    EXPECT_EQ(on_disk()["a"], 2);
}

// ---------------------------------------------------------------------------------------------
// Upgrades

TEST_F(SimpleConfigTest, VersionOneServerConversion) {
    struct Row {
        json server;
        json expected; // null: removed
    };
    // Only a complete host:port:protocol text survives. Protocol t becomes s with the port
    // unchanged, and s stays as it is. The bracketed row shows that the host may itself contain
    // colons. A missing, non-numeric or negative port, another protocol or a value that is not
    // text removes the key.
    const std::vector<Row> rows = {
        {"example:50001:t", "example:50001:s"},
        {"example:50002:s", "example:50002:s"},
        {"[::1]:50001:t", "[::1]:50001:s"},
        {"example", nullptr},
        {"example:50001", nullptr},
        {"example:port:t", nullptr},
        {"example::t", nullptr},
        {"example:-1:t", nullptr},
        {"example:50001:u", nullptr},
        {5, nullptr},
    };
    for (const auto& row : rows) {
        // No version is written, and a non-empty file without one is treated as version 1, so each
        // row runs the upgrade.
        seed(json({{"server", row.server}}).dump());
        auto config = make();
        json disk = on_disk();
        // A missing key reads as null here and in get(), so a single expected value covers both
        // conversion and removal.
        EXPECT_EQ(disk.value("server", json()), row.expected) << row.server;
        EXPECT_EQ(disk["config_version"], 2);
        EXPECT_EQ(config->get("server"), row.expected);
    }
}

TEST_F(SimpleConfigTest, VersionOneRenamesAutoCycle) {
    seed(R"({"auto_cycle": false})");
    make();
    EXPECT_EQ(on_disk(), json({{"auto_connect", false}, {"config_version", 2}}));
    // When both names are present the newer one keeps its value, and the old one is dropped rather
    // than copied over it.
    seed(R"({"auto_cycle": false, "auto_connect": true})");
    make();
    EXPECT_EQ(on_disk(), json({{"auto_connect", true}, {"config_version", 2}}));
}

TEST_F(SimpleConfigTest, UpgradeWritesDiagnostic) {
    seed(R"({"config_version": 1})");
    testing::internal::CaptureStderr();
    make();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "[SimpleConfig] upgrading config")) << err;
    // A proper integer version must not set off the complaint meant for versions of the wrong
    // type.
    EXPECT_FALSE(contains(err, "not a whole number")) << err;
    EXPECT_EQ(on_disk(), json({{"config_version", 2}}));
}

TEST_F(SimpleConfigTest, NonIntegerVersionReadsAsOne) {
    // The JSON type decides, not the value: 2.0 is a floating-point number, so even it is read as
    // version 1. The server entry proves that the upgrade ran, since its protocol changes from t
    // to s.
    for (const char* version : {R"("2")", "true", "[2]", "1.5", "2.0"}) {
        seed(std::string(R"({"server": "example:50001:t", "config_version": )") + version + "}");
        testing::internal::CaptureStderr();
        auto config = make();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(
            contains(err, std::string("not a whole number: ") + json::parse(version).dump()))
            << version << ": " << err;
        EXPECT_TRUE(contains(err, "upgrading config")) << err;
        EXPECT_EQ(on_disk(), json({{"config_version", 2}, {"server", "example:50001:s"}}))
            << version;
        EXPECT_EQ(config->get_config_version(), 2);
    }
}

TEST_F(SimpleConfigTest, NewerVersionWarnsAndStaysUntouched) {
    // The server is in the old form on purpose: had any upgrade step run on this newer file, its t
    // would have become s.
    const std::string text = R"({"config_version": 3, "server": "example:50001:t"})";
    seed(text);
    testing::internal::CaptureStderr();
    auto config = make();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(
        contains(err, "[SimpleConfig] WARNING: config version (3) is higher than ours (2)\n"))
        << err;
    EXPECT_FALSE(contains(err, "upgrading config")) << err;
    EXPECT_EQ(config->get_config_version(), 3);
    EXPECT_EQ(config->get("server"), "example:50001:t");
    EXPECT_EQ(read_file(config_file()), text);
}

TEST_F(SimpleConfigTest, VersionBelowOneFails) {
    // Unlike a version of the wrong type, which falls back to 1, a whole number below 1 stops
    // construction with an error.
    for (int version : {0, -1}) {
        seed(json({{"config_version", version}}).dump());
        try {
            make();
            FAIL() << "expected an error for " << version;
        } catch (const zelvar::Error& e) {
            EXPECT_EQ(std::string(e.what()), "config upgrade: unexpected version " +
                                                 std::to_string(version) + " (should be 1-1)");
        }
    }
}

TEST_F(SimpleConfigTest, AutoCycleOptionIsRenamedWithNote) {
    testing::internal::CaptureStderr();
    auto config = make({{"auto_cycle", true}});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "[SimpleConfig] Note that the auto_cycle variable has been "
                              "deprecated. You should use auto_connect instead.\n"))
        << err;
    EXPECT_FALSE(config->cmdline_options.contains("auto_cycle"));
    EXPECT_EQ(config->cmdline_options["auto_connect"], true);

    // An explicit auto_connect beats the renamed option, as it does for the same two keys in the
    // file.
    auto both = make({{"auto_cycle", true}, {"auto_connect", false}});
    EXPECT_FALSE(both->cmdline_options.contains("auto_cycle"));
    EXPECT_EQ(both->get("auto_connect"), false);
}

// ---------------------------------------------------------------------------------------------
// Wallet paths

TEST_F(SimpleConfigTest, WalletOptionResolvesAgainstStartDirectory) {
    fs::path start = tmp_.path() / "start";
    // A relative wallet path is joined to the "cwd" option and not to the data directory, and an
    // absolute one ignores "cwd". Neither has to exist.
    auto config = make({{"wallet_path", "sub/my_wallet"}, {"cwd", start.string()}});
    EXPECT_EQ(config->get_wallet_path(), start / "sub" / "my_wallet");
    auto absolute = make({{"wallet_path", "/abs/w"}, {"cwd", start.string()}});
    EXPECT_EQ(absolute->get_wallet_path(), fs::path("/abs/w"));
    // With the wallet named by option, the default wallets folder is not needed and must not be
    // created.
    EXPECT_FALSE(fs::exists(datadir() / "wallets"));
}

TEST_F(SimpleConfigTest, DefaultWalletPathAndOldFileRename) {
    UmaskGuard umask_guard(0);
    fs::create_directories(datadir());
    // An old wallet file in the data directory is moved, contents intact, to the default path by
    // the time get_wallet_path() returns.
    write_plain(datadir() / "mavrin.dat", "old wallet");
    auto config = make();
    fs::path expected = datadir() / "wallets" / "default_wallet";
    EXPECT_EQ(config->get_wallet_path(), expected);
    EXPECT_EQ(read_file(expected), "old wallet");
    EXPECT_FALSE(fs::exists(datadir() / "mavrin.dat"));
    EXPECT_EQ(mode_of(datadir() / "wallets"), fs::perms::owner_all);
    // An existing default wallet is never replaced by an old file.
    write_plain(datadir() / "mavrin.dat", "another");
    EXPECT_EQ(config->get_wallet_path(), expected);
    EXPECT_EQ(read_file(expected), "old wallet");
    EXPECT_TRUE(fs::exists(datadir() / "mavrin.dat"));
}

TEST_F(SimpleConfigTest, LastWalletIsReopened) {
    fs::path last = tmp_.path() / "last_wallet";
    auto config = make();
    config->save_last_wallet(last);
    EXPECT_EQ(on_disk()["gui_last_wallet"], last.string());

    // A missing file is not offered.
    auto missing = make();
    // The saved path points to no file yet, so nothing is offered and the default wallet is used.
    missing->open_last_wallet();
    EXPECT_FALSE(missing->cmdline_options.contains("default_wallet_path"));
    EXPECT_EQ(missing->get_wallet_path(), datadir() / "wallets" / "default_wallet");

    write_plain(last, "w");
    auto reopened = make();
    // Has to run before get_wallet_path() for the remembered wallet to be chosen. The choice
    // applies to this run only and is not written to the file.
    reopened->open_last_wallet();
    EXPECT_EQ(reopened->get_wallet_path(), last);
    EXPECT_FALSE(on_disk().contains("default_wallet_path"));

    // With -w neither the last wallet is offered nor is the choice remembered.
    auto with_option = make({{"wallet_path", "/x/w"}});
    // The last wallet exists at this point, so it is the wallet option alone that keeps it from
    // being offered.
    with_option->open_last_wallet();
    with_option->save_last_wallet("/x/w");
    EXPECT_FALSE(with_option->cmdline_options.contains("default_wallet_path"));
    EXPECT_EQ(on_disk()["gui_last_wallet"], last.string());
}

TEST_F(SimpleConfigTest, DeletedDataDirectory) {
    auto config = make();
    // The folder disappears while the store is still in use, so the path has to be checked at the
    // time of the call and not only at start-up.
    fs::remove_all(datadir());
    try {
        config->get_wallet_path();
        FAIL() << "expected FileNotFoundError";
    } catch (const zelvar::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Zelvar datadir does not exist. Was it deleted while running?\nShould be at " +
                      datadir().string());
    }
}

TEST_F(SimpleConfigTest, FileInDataDirectoryChecks) {
    fs::create_directories(datadir());
    write_plain(datadir() / "present", "");
    EXPECT_NO_THROW(zelvar::assert_file_in_datadir_available(datadir() / "present", datadir()));
    try {
        // The message depends on what is missing: here the folder exists and only the file is
        // gone, while the case below has lost the folder itself.
        zelvar::assert_file_in_datadir_available(datadir() / "gone", datadir());
        FAIL();
    } catch (const zelvar::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot find file but datadir is there.\nShould be at " +
                                             (datadir() / "gone").string());
    }
    fs::path vanished = tmp_.path() / "vanished";
    try {
        zelvar::assert_file_in_datadir_available(vanished / "gone", vanished);
        FAIL();
    } catch (const zelvar::FileNotFoundError& e) {
        EXPECT_TRUE(contains(e.what(), "Zelvar datadir does not exist.")) << e.what();
    }
}

TEST_F(SimpleConfigTest, NewWalletName) {
    fs::path folder = tmp_.path() / "wallets";
    fs::create_directories(folder);
    EXPECT_EQ(zelvar::get_new_wallet_name(folder), "wallet_1");
    write_plain(folder / "wallet_1", "");
    write_plain(folder / "wallet_3", "");
    // The lowest free number is taken, so the gap between 1 and 3 is filled before 4 is used.
    EXPECT_EQ(zelvar::get_new_wallet_name(folder), "wallet_2");
    // A dangling link still occupies its name. A check that followed the link would see nothing
    // and offer wallet_2 again.
    fs::create_symlink(folder / "nowhere", folder / "wallet_2");
    EXPECT_EQ(zelvar::get_new_wallet_name(folder), "wallet_4");
}

TEST_F(SimpleConfigTest, StandardizePath) {
    fs::path real = tmp_.path() / "real";
    fs::create_directories(real);
    fs::create_directory_symlink(real, tmp_.path() / "alias");
    // The temporary directory may itself be reached through a link, so the expected paths are
    // built from its resolved form.
    fs::path canon_real = fs::canonical(real);
    // The last component, "w", does not exist; the links before it are resolved all the same.
    EXPECT_EQ(zelvar::standardize_path(tmp_.path() / "alias" / "w"), canon_real / "w");
    EXPECT_EQ(zelvar::standardize_path(tmp_.path() / "alias" / ".." / "real" / "w"),
              canon_real / "w");
    EXPECT_EQ(zelvar::standardize_path(fs::path("rel")),
              fs::weakly_canonical(fs::current_path() / "rel"));
    EXPECT_EQ(zelvar::standardize_path(std::optional<fs::path>()), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Small settings

TEST_F(SimpleConfigTest, RecentlyOpenSessionTimeoutVideoDevice) {
    auto config = make();
    config->set_key("recently_open", {"/a", "/b", "/a"});
    // Only the first match is removed: /a, /b, /a becomes /b, /a. A path that is not listed
    // changes nothing.
    config->remove_from_recently_open("/a");
    EXPECT_EQ(on_disk()["recently_open"], json({"/b", "/a"}));
    config->remove_from_recently_open("/c");
    EXPECT_EQ(on_disk()["recently_open"], json({"/b", "/a"}));

    EXPECT_EQ(config->get_session_timeout(), 300);
    testing::internal::CaptureStderr();
    // The setter changes the value, reports it on stderr and saves it, and the checks below cover
    // all three.
    config->set_session_timeout(600);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "[SimpleConfig] session timeout -> 600 seconds")) << err;
    EXPECT_EQ(config->get_session_timeout(), 600);
    EXPECT_EQ(on_disk()["session_timeout"], 600);

    EXPECT_EQ(config->get_video_device(), "");
    // The stored word "default" gives the same answer as no setting at all, while a device path
    // comes back as stored.
    config->set_key("video_device", "default");
    EXPECT_EQ(config->get_video_device(), "");
    config->set_key("video_device", "/dev/video1");
    EXPECT_EQ(config->get_video_device(), "/dev/video1");
}

// ---------------------------------------------------------------------------------------------
// Current store and threads

TEST_F(SimpleConfigTest, CurrentStoreIsTheLatestLiveOne) {
    auto first = make();
    EXPECT_EQ(zelvar::get_config(), first);
    {
        // A new store becomes the current one by being built. When it is destroyed at the end of
        // the block, the older store, still alive, takes its place again.
        auto second = make();
        EXPECT_EQ(zelvar::get_config(), second);
    }
    EXPECT_EQ(zelvar::get_config(), first);
    // Even a store set explicitly is not kept alive by the registry: once the last owner lets go,
    // there is no current store.
    zelvar::set_config(first);
    first.reset();
    EXPECT_EQ(zelvar::get_config(), nullptr);
}

TEST_F(SimpleConfigTest, ConcurrentSettersAndStores) {
    // Both stores write the same file but hold separate layers in memory, so six threads compete
    // for the disk and three for each layer.
    auto a = make();
    auto b = make();
    constexpr int threads_per_store = 3, rounds = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_per_store; ++t) {
        for (auto* store : {&a, &b}) {
            // The loop variables are captured by value because they change while the threads run.
            // The stores are reached by pointer and outlive the threads, which are joined below.
            threads.emplace_back([store, t] {
                for (int r = 0; r < rounds; ++r) {
                    std::string key = "k" + std::to_string(t);
                    (*store)->set_key(key, r);
                    // Within one store each key has a single writer, so the value just set must be
                    // the one read back.
                    EXPECT_EQ((*store)->get(key), r);
                    (*store)->is_modifiable(key);
                }
            });
        }
    }
    for (auto& t : threads)
        t.join();
    // The last writer wins, and the file is always one whole layer.
    json disk = on_disk();
    // Whichever store saves last, its three keys have all reached 29 by then, so the result does
    // not depend on thread timing.
    for (int t = 0; t < threads_per_store; ++t)
        EXPECT_EQ(disk["k" + std::to_string(t)], rounds - 1);
    EXPECT_EQ(a->get("k0"), rounds - 1);
}
