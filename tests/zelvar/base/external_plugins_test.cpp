// External plug-ins with real archives (written here with libzip) and a real shared library
// (tests/fixtures/plugins/hello), loaded by the real manager: manifest validation, installation
// and its pins, loading at start, the crash marker, and the memory and cache loading paths.

#include "zelvar/base/plugins.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "tests/fixtures/zip_builder.h"

#include "tests/fixtures/test_support.h"
#include "zelvar/crypto/hash.h"

namespace {
// Held while a report is appended or counted, so a plug-in can report from another thread while
// the test is polling.
std::mutex events_mutex;
// Shared by the whole program and emptied in SetUp, so counts add up over a test, restarts
// included: a plug-in closed, enabled again and uninstalled shows two ":closed" entries.
std::vector<std::string> events;
} // namespace

// What the test plug-in reports ("<name>:constructed", ":loaded" …); it calls this function of
// the test program as it calls the rest of the host.
extern "C" __attribute__((visibility("default"))) void zelvar_test_plugin_event(const char* plugin,
                                                                                const char* what) {
    std::lock_guard lock(events_mutex);
    // Joined into a string the vector owns, so the entry does not depend on the caller's pointers
    // once this returns.
    events.push_back(std::string(plugin) + ":" + what);
}

namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using zelvar::ExternalPluginCodes;
using zelvar::json;
using zelvar::Plugins;
using zelvar::SimpleConfig;
using Code = zelvar::ExternalPluginCodes;

// Compares whole strings, so the plug-in's name has to match as well as the event. The lock is
// held for this one count and released on return.
int count_events(const std::string& event) {
    std::lock_guard lock(events_mutex);
    return int(std::count(events.begin(), events.end(), event));
}

// Polls, for events that may arrive some time after the call that led to them. Gives up after ten
// seconds and returns false instead of hanging the suite. The steady clock keeps the deadline
// right if the system time is changed.
bool wait_for_event(const std::string& event) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (count_events(event) > 0)
            return true;
        // No lock is held while sleeping; otherwise the thread that has to report the event would
        // be kept out of the vector.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Reads up to end of file rather than by size, which also suits /proc/self/maps, whose size is
// reported as 0. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The folder must exist already, as nothing is created on the way.
// The stream closes on return, so the data can be read back at once, and zero bytes in it are
// written like the others.
void write_file(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

using Member = zelvar::test::ZipMember;
using zelvar::test::zip_bytes;

// The baseline that ManifestTable expects to be accepted as it stands. Tests copy it and change a
// key or two, so a refusal can be traced to that change.
json manifest_for(const std::string& package) {
    return {{"display_name", "Hello"},
            {"description", "Says hello"},
            {"version", "1.0"},
            {"minimum_zv_version", "4.2.7"},
            {"package_name", package},
            {"available_for", {"cmdline"}},
            {"project_url", "https://example.org"}};
}

// Adds nothing to its base. It is there so that the name "fakeint" belongs to an internal plug-in,
// which archives claiming the same package name must then clash with.
class FakeInternal : public zelvar::BasePlugin {
  public:
    using BasePlugin::BasePlugin;
};

// Gives each test its own temporary folder and a real manager working in it. SetUp makes the
// config but starts no manager, so a test can first prepare archives, set the cache switch or let
// a child process crash. State is carried from one manager to the next through the data folder
// alone, because restart() replaces both the config and the manager.
class ExternalPluginTest : public ::testing::Test {
  protected:
    // The event list outlives the fixture, so reports from an earlier test have to be dropped here
    // before they can be counted in this one.
    void SetUp() override {
        events.clear();
        data_dir = tmp_ / "data";
        config = make_config();
    }
    // Runs after a failed ASSERT too. The manager is ended first, then the cache switch is put
    // back, so that a test which turned it on does not change how later tests load libraries.
    void TearDown() override {
        stop();
        zelvar::detail::set_external_plugin_cache_only(false);
    }

    // Each call builds a new object for the same data folder. Tests use that to check what was
    // really saved, as opposed to what an older config object still holds in memory.
    std::shared_ptr<SimpleConfig> make_config() {
        json options = {{"zelvar_path", data_dir.string()}};
        return SimpleConfig::create(options, {}, [] { return std::optional<fs::path>(); });
    }
    // Uses whatever `config` holds at this moment, so a test that wants saved settings read again
    // must replace it first. The manager runs as "cmdline", matching both the internal plug-in's
    // available_for and the cmdline.so in the archives.
    void start() {
        manager = Plugins::create(
            config, "cmdline",
            {{"fakeint",
              {{"fullname", "Internal"}, {"available_for", {"cmdline"}}},
              {{"cmdline", [](const std::shared_ptr<Plugins>& parent,
                              const std::shared_ptr<SimpleConfig>& c, const std::string& n) {
                    return std::make_shared<FakeInternal>(parent, c, n);
                }}}}});
    }
    // Asks the manager to end, waits for it, then lets go of it. The empty pointer left behind
    // makes a second call do nothing, so tests may stop the manager themselves before restart() or
    // TearDown does it again.
    void stop() {
        if (manager) {
            manager->stop();
            manager->join();
            manager.reset();
        }
    }
    // A fresh manager on the same data directory, as at the next start.
    void restart() {
        // The old manager must have finished before the new config reads the folder, or the two
        // could work on the same files. Tests that alter installed archives call stop() first,
        // make the change and then come here.
        stop();
        config = make_config();
        start();
    }

    // An archive at `file` (under the test's source folder) holding `package` with `library`
    // as its cmdline.so.
    fs::path archive(const std::string& file, const json& manifest,
                     const std::string& library_path = ZELVAR_TEST_PLUGIN_HELLO,
                     const std::string& source_dir = "src") {
        const fs::path dir = tmp_ / source_dir;
        fs::create_directories(dir);
        // The folder inside the archive follows the manifest, not the file name: "foo.zip" with
        // package "a" holds a/cmdline.so. `source_dir` lets two archives with the same file name
        // exist side by side.
        const std::string package = manifest.value("package_name", std::string("x"));
        const fs::path path = dir / file;
        write_file(path, zip_bytes({{"manifest.json", manifest.dump()},
                                    {package + "/cmdline.so", read_file(library_path)}},
                                   tmp_ / "scratch.zip"));
        return path;
    }
    // Writes the members just as given, for archives that archive() cannot make: missing
    // manifests, climbing names, symlinks, encrypted members. An earlier file of the same name is
    // overwritten.
    fs::path raw_archive(const std::string& file, const std::vector<Member>& members) {
        const fs::path dir = tmp_ / "src";
        fs::create_directories(dir);
        write_file(dir / file, zip_bytes(members, tmp_ / "scratch.zip"));
        return dir / file;
    }
    fs::path plugin_dir() const { return data_dir / "external_plugins"; }
    // Maps a package name to the hex SHA-256 of its installed archive. It is read from the current
    // config on each call, so it follows installs, uninstalls and restarts.
    json pins() const { return config->get(zelvar::EXTERNAL_PLUGIN_HASHES_KEY); }

    // Declared first and so destroyed last: the manager and config are released while their folder
    // still exists.
    zelvar::test::TempDir tmp_;
    fs::path data_dir;
    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<Plugins> manager;
};

// Widens each character with a zero byte, which is right for ASCII input alone. "{" (7B) becomes
// 00 7B in big-endian order and 7B 00 in little-endian; the optional mark in front is FE FF or FF
// FE.
std::string utf16(const std::string& ascii, bool big_endian, bool bom) {
    std::string out;
    if (bom)
        out += big_endian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
    for (char c : ascii)
        out += big_endian ? std::string(1, '\0') + c : std::string(1, c) + '\0';
    return out;
}

// Same idea with three zero bytes and no byte order mark: "{" becomes 00 00 00 7B or 7B 00 00 00.
// The reader has to tell the encoding from where the zeros are.
std::string utf32(const std::string& ascii, bool big_endian) {
    std::string out;
    for (char c : ascii)
        out += big_endian ? std::string(3, '\0') + c : std::string(1, c) + std::string(3, '\0');
    return out;
}

// Reads metadata from one archive per row without installing any, so a single manager serves the
// whole table and rows cannot affect each other through installed packages.
TEST_F(ExternalPluginTest, ManifestTable) {
    start();
    const std::string valid = manifest_for("hello").dump();
    // Wrong in two ways, with no display name and a number as version. The row expects the display
    // name code, which fixes the order in which the keys are checked.
    json no_display = manifest_for("hello");
    no_display.erase("display_name");
    no_display["version"] = 1.0;
    // Changes one key of a valid manifest, so the code a row expects can come from that key and no
    // other.
    auto with = [](const char* key, json value) {
        json m = manifest_for("hello");
        m[key] = std::move(value);
        return m.dump();
    };
    // libzip can be built without AES. The encrypted row could not be written then, so the test
    // stops here with a clear cause.
    ASSERT_TRUE(zip_encryption_method_supported(ZIP_EM_AES_256, 1));
    struct Row {
        std::string what;
        std::vector<Member> members; // empty: a text file, not a zip
        Code code;
    };
    // Several rows keep the manifest valid so that one thing alone can be refused. The 2 MiB row
    // puts 2 << 20 = 2097152 spaces in front, which JSON allows, leaving size as the reason. The
    // surrogate row appends 00 D8, U+D800 in little-endian order, with no second half. "5\0" is
    // the number 5 in UTF-16 LE: valid JSON but, like the array row, not an object. Strings
    // containing zero bytes are given an explicit length, or they would end at the first zero.
    const std::vector<Row> rows = {
        {"not a zip", {}, Code::INCOMPATIBLE_ZIP_FORMAT},
        {"no manifest", {{"other.txt", "x"}}, Code::MISSING_MANIFEST},
        {"capitalised manifest", {{"Manifest.json", valid}}, Code::MISSING_MANIFEST},
        {"array", {{"manifest.json", "[1,2]"}}, Code::INVALID_MANIFEST_JSON},
        {"not json", {{"manifest.json", "not json"}}, Code::INVALID_MANIFEST_JSON},
        {"first failing key",
         {{"manifest.json", no_display.dump()}},
         Code::INVALID_MAMIFEST_DISPLAY_NAME},
        {"null display name",
         {{"manifest.json", with("display_name", nullptr)}},
         Code::INVALID_MAMIFEST_DISPLAY_NAME},
        {"description 5",
         {{"manifest.json", with("description", 5)}},
         Code::INVALID_MAMIFEST_DESCRIPTION},
        {"version number",
         {{"manifest.json", with("version", 1.0)}},
         Code::INVALID_MAMIFEST_VERSION},
        {"minimum x.1",
         {{"manifest.json", with("minimum_zv_version", "x.1")}},
         Code::INVALID_MAMIFEST_MINIMUM_ZV_VERSION},
        {"package ../x",
         {{"manifest.json", with("package_name", "../x")}},
         Code::INVALID_MAMIFEST_PACKAGE_NAME},
        {"package a b",
         {{"manifest.json", with("package_name", "a b")}},
         Code::INVALID_MAMIFEST_PACKAGE_NAME},
        {"package empty",
         {{"manifest.json", with("package_name", "")}},
         Code::INVALID_MAMIFEST_PACKAGE_NAME},
        {"package 70",
         {{"manifest.json", with("package_name", std::string(70, 'a'))}},
         Code::INVALID_MAMIFEST_PACKAGE_NAME},
        {"climbing member",
         {{"manifest.json", valid}, {"../evil", "x"}},
         Code::INCOMPATIBLE_ZIP_FORMAT},
        {"absolute member",
         {{"manifest.json", valid}, {"/etc/evil", "x"}},
         Code::INCOMPATIBLE_ZIP_FORMAT},
        {"symlinked manifest",
         {{"manifest.json", "/etc/passwd", true}},
         Code::INCOMPATIBLE_ZIP_FORMAT},
        {"2 MiB manifest",
         {{"manifest.json", std::string(2 << 20, ' ') + valid}},
         Code::UNSPECIFIED_ERROR},
        {"encrypted manifest", {{"manifest.json", valid, false, true}}, Code::UNSPECIFIED_ERROR},
        {"utf-8", {{"manifest.json", valid}}, Code::SUCCESS},
        {"utf-8 bom", {{"manifest.json", "\xEF\xBB\xBF" + valid}}, Code::SUCCESS},
        {"utf-16 le bom", {{"manifest.json", utf16(valid, false, true)}}, Code::SUCCESS},
        {"utf-16 be bom", {{"manifest.json", utf16(valid, true, true)}}, Code::SUCCESS},
        {"utf-16 le", {{"manifest.json", utf16(valid, false, false)}}, Code::SUCCESS},
        {"utf-16 be", {{"manifest.json", utf16(valid, true, false)}}, Code::SUCCESS},
        {"utf-32 le", {{"manifest.json", utf32(valid, false)}}, Code::SUCCESS},
        {"utf-32 be", {{"manifest.json", utf32(valid, true)}}, Code::SUCCESS},
        {"unpaired surrogate",
         {{"manifest.json", utf16(valid, false, true) + std::string("\x00\xD8", 2)}},
         Code::INVALID_MANIFEST_JSON},
        {"two bytes {}", {{"manifest.json", "{}"}}, Code::INVALID_MAMIFEST_DISPLAY_NAME},
        {"two bytes 5 0", {{"manifest.json", std::string("5\0", 2)}}, Code::INVALID_MANIFEST_JSON},
    };
    for (const Row& row : rows) {
        fs::path path;
        if (row.members.empty()) {
            path = tmp_ / "src" / "text.zip";
            fs::create_directories(path.parent_path());
            write_file(path, "just some text\n");
        } else {
            path = raw_archive("row.zip", row.members);
        }
        // Metadata must be present exactly when the code is SUCCESS, so a caller may test either
        // one.
        auto [metadata, code] = manager->get_metadata_from_external_plugin_zip_file(path);
        EXPECT_EQ(int(code), int(row.code)) << row.what;
        EXPECT_EQ(metadata.has_value(), row.code == Code::SUCCESS) << row.what;
        if (metadata) {
            EXPECT_EQ(metadata->at("package_name"), "hello") << row.what;
        }
    }
}

// The minimum may have a trailing zero part or a letter suffix and still count as 4.2.7, while
// 4.2.8 is refused as newer than the running program.
TEST_F(ExternalPluginTest, MinimumVersionComparesNumbersOnly) {
    start();
    const std::vector<std::pair<std::string, Code>> rows = {
        {"4.2.7", Code::SUCCESS},
        {"4.2.7.0", Code::SUCCESS},
        {"4.2.7b", Code::SUCCESS},
        {"4.2.8", Code::INCOMPATIBLE_VERSION},
    };
    int i = 0;
    for (const auto& [minimum, code] : rows) {
        // Each row gets its own package name, v0 to v3. With a shared name, the second install
        // would be refused as already in use before it showed anything about versions.
        json m = manifest_for("v" + std::to_string(i++));
        m["minimum_zv_version"] = minimum;
        m["requires_wallet_type"] = {"multisig"}; // installed, not loaded
        EXPECT_EQ(int(manager->install_external_plugin(archive("v.zip", m))), int(code)) << minimum;
    }
}

// Follows one plug-in through its whole life: install, a refused duplicate, disable, enable and
// uninstall. The event counts are totals since the test began, so each step builds on the ones
// before it.
TEST_F(ExternalPluginTest, InstallLoadsPinsAndUninstallRemovesAll) {
    start();
    ASSERT_EQ(manager->install_external_plugin(archive("some.zip", manifest_for("hello"))),
              Code::SUCCESS);
    EXPECT_THAT(manager->daemon_command_words(), Contains("hello"));
    ASSERT_TRUE(manager->get_external_plugin("hello"));
    // Polled rather than counted at once, because the job need not have run by the time the
    // install call returns.
    EXPECT_TRUE(wait_for_event("hello:job"));
    EXPECT_EQ(config->get("use_external_hello"), true);

    const fs::path installed = plugin_dir() / "hello.zip";
    struct stat st {};
    ASSERT_EQ(::stat(installed.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string installed_bytes = read_file(installed);
    // The pin covers the entire archive, manifest included, not just the library inside it. The
    // source was called some.zip, but the file and the pin both go by the package name.
    EXPECT_EQ(pins().at("hello"), zelvar::bh2u(zelvar::sha256(installed_bytes)));
    EXPECT_EQ(manager->external_plugin_metadata("hello")->at("path"), installed.string());

    // A second archive of the same package is refused and the first stays as it was.
    json other = manifest_for("hello");
    other["version"] = "2.0";
    EXPECT_EQ(manager->install_external_plugin(
                  archive("other.zip", other, ZELVAR_TEST_PLUGIN_HELLO, "src2")),
              Code::NAME_ALREADY_IN_USE);
    EXPECT_EQ(read_file(installed), installed_bytes);

    // Enabling again builds a new object from the library already mapped.
    const auto first = manager->get_external_plugin("hello");
    manager->disable_external_plugin("hello");
    EXPECT_EQ(count_events("hello:closed"), 1);
    const auto second = manager->enable_external_plugin("hello");
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    // One construction from the install and one from enabling again. ":loaded" stays at 1 because
    // the library was not loaded a second time.
    EXPECT_EQ(count_events("hello:constructed"), 2);
    EXPECT_EQ(count_events("hello:loaded"), 1);

    manager->uninstall_external_plugin("hello");
    EXPECT_FALSE(manager->external_plugin_metadata("hello"));
    EXPECT_FALSE(manager->get_external_plugin("hello"));
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_FALSE(pins().contains("hello"));
    EXPECT_THAT(manager->daemon_command_words(), Not(Contains("hello")));
    // The first close came from disabling, the second from uninstalling the plug-in while it was
    // enabled.
    EXPECT_EQ(count_events("hello:closed"), 2);
}

TEST_F(ExternalPluginTest, InstallRefusesInternalNamesAndKeepsPackagesApart) {
    start();
    // The file name x.zip clashes with nothing; the refusal comes from the package name in the
    // manifest, and no archive may be left in the plug-in folder.
    EXPECT_EQ(manager->install_external_plugin(archive("x.zip", manifest_for("fakeint"))),
              Code::NAME_ALREADY_IN_USE);
    EXPECT_FALSE(fs::exists(plugin_dir() / "fakeint.zip"));

    // Two archives both called foo.zip, holding different packages.
    ASSERT_EQ(manager->install_external_plugin(
                  archive("foo.zip", manifest_for("a"), ZELVAR_TEST_PLUGIN_HELLO, "one")),
              Code::SUCCESS);
    ASSERT_EQ(manager->install_external_plugin(
                  archive("foo.zip", manifest_for("b"), ZELVAR_TEST_PLUGIN_HELLO, "two")),
              Code::SUCCESS);
    EXPECT_TRUE(fs::exists(plugin_dir() / "a.zip"));
    EXPECT_TRUE(fs::exists(plugin_dir() / "b.zip"));
    EXPECT_FALSE(fs::exists(plugin_dir() / "foo.zip"));
    // Removing one package must leave the other's archive, pin and running object alone, although
    // both came from files with the same name.
    manager->uninstall_external_plugin("a");
    EXPECT_FALSE(fs::exists(plugin_dir() / "a.zip"));
    EXPECT_TRUE(fs::exists(plugin_dir() / "b.zip"));
    EXPECT_TRUE(manager->get_external_plugin("b"));
    EXPECT_TRUE(pins().contains("b"));
    // A new manager has to find "b" again from its own archive and pin, which shows that
    // uninstalling "a" did not damage the saved state either.
    restart();
    EXPECT_TRUE(manager->get_external_plugin("b"));
}

// A pipe hands out its bytes once and cannot be rewound. An installer that checked the file and
// then opened or read it again would fail here, so success shows that the bytes checked are the
// bytes installed.
TEST_F(ExternalPluginTest, InstallReadsTheSourceOnceFromAPipe) {
    start();
    json m = manifest_for("piped");
    m["requires_wallet_type"] = {"multisig"};
    const std::string bytes = read_file(archive("piped.zip", m));
    const fs::path fifo = tmp_ / "pipe.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe blocks until the other end is opened too, so the writer needs a thread of its
    // own; on this one it would wait for a reader that never came.
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        out << bytes;
    });
    const Code code = manager->install_external_plugin(fifo);
    // Joined before the checks, since a std::thread destroyed while still joinable ends the
    // program.
    writer.join();
    EXPECT_EQ(code, Code::SUCCESS);
    EXPECT_EQ(read_file(plugin_dir() / "piped.zip"), bytes);
    // A wallet-type plug-in is recorded, not loaded.
    EXPECT_TRUE(manager->external_plugin_metadata("piped"));
    EXPECT_FALSE(manager->get_external_plugin("piped"));
    EXPECT_EQ(count_events("piped:constructed"), 0);
}

// Covers two ways to fail after the archive has been accepted: a library made for another build,
// and one that throws while starting. Both must stay installed and listed, with no plug-in object.
TEST_F(ExternalPluginTest, LibrariesThatCannotStartAreInstalledButFailLoad) {
    start();
    zelvar::test::VerboseCapture capture;
    EXPECT_EQ(manager->install_external_plugin(
                  archive("badid.zip", manifest_for("badid"), ZELVAR_TEST_PLUGIN_BADID)),
              Code::INSTALLED_BUT_FAILED_LOAD);
    EXPECT_EQ(manager->install_external_plugin(
                  archive("throws.zip", manifest_for("throws"), ZELVAR_TEST_PLUGIN_THROWS)),
              Code::INSTALLED_BUT_FAILED_LOAD);
    const std::string err = capture.finish();
    EXPECT_THAT(err, HasSubstr("built for another program build (another build)"));
    EXPECT_THAT(err, HasSubstr("cannot enable/load external plugin throws:"));
    // The mismatched library's code never ran past its entry points.
    EXPECT_EQ(count_events("badid:constructed"), 0);
    for (const std::string name : {"badid", "throws"}) {
        EXPECT_TRUE(fs::exists(plugin_dir() / (name + ".zip"))) << name;
        EXPECT_TRUE(manager->external_plugin_metadata(name)) << name;
        EXPECT_FALSE(manager->get_external_plugin(name)) << name;
    }
    // The loading marker stands for a load that never came back. A failure that was caught has to
    // clear it, or the next start would take it for a crash and disable the plug-in.
    EXPECT_TRUE(config->get(zelvar::EXTERNAL_PLUGIN_LOADING_KEY).is_null());

    // Both stay enabled, so every start tries them again: each fails under its own name, and the
    // mismatched library is still never called.
    {
        zelvar::test::VerboseCapture capture;
        restart();
        const std::string err = capture.finish();
        // [^\n]* keeps the match within one line, tying the build message to "badid" and not to a
        // line about "throws".
        EXPECT_THAT(err, testing::ContainsRegex("cannot initialize plugin badid: [^\n]*built "
                                                "for another program build \\(another build\\)"));
        EXPECT_THAT(err, HasSubstr("cannot initialize plugin throws:"));
    }
    EXPECT_EQ(count_events("badid:constructed"), 0);
    for (const std::string name : {"badid", "throws"}) {
        EXPECT_TRUE(manager->external_plugin_metadata(name)) << name;
        EXPECT_FALSE(manager->get_external_plugin(name)) << name;
    }
    EXPECT_TRUE(config->get(zelvar::EXTERNAL_PLUGIN_LOADING_KEY).is_null());
}

TEST_F(ExternalPluginTest, StartLoadsInstalledArchivesAndChecksThePin) {
    start();
    ASSERT_EQ(manager->install_external_plugin(archive("hello.zip", manifest_for("hello"))),
              Code::SUCCESS);
    restart();
    EXPECT_TRUE(manager->get_external_plugin("hello"));

    // Archives dropped into the folder by hand: only ".zip" in any case is considered, a clash
    // with an internal name is rejected, and a broken file stops nothing.
    stop();
    // The names in the folder differ from the packages inside: x.ZIP holds "upper". The checks
    // below look for package names, because plug-ins are listed by their manifest and not by their
    // file.
    fs::copy_file(archive("u.zip", manifest_for("upper")), plugin_dir() / "x.ZIP");
    fs::copy_file(archive("b.zip", manifest_for("bak")), plugin_dir() / "x.zip.bak");
    fs::copy_file(archive("c.zip", manifest_for("fakeint")), plugin_dir() / "clash.zip");
    write_file(plugin_dir() / "broken.zip", "not an archive");
    {
        zelvar::test::VerboseCapture capture;
        restart();
        const std::string err = capture.finish();
        EXPECT_THAT(err, HasSubstr("internal plugin also named 'fakeint', external 'clash.zip' "
                                   "rejected"));
    }
    EXPECT_TRUE(manager->get_external_plugin("hello"));
    EXPECT_THAT(manager->external_plugin_names(), Contains("upper"));
    EXPECT_THAT(manager->external_plugin_names(), Not(Contains("bak")));
    EXPECT_THAT(manager->external_plugin_names(), Not(Contains("fakeint")));

    // One byte changed in the library's part of the installed archive.
    stop();
    std::string bytes = read_file(plugin_dir() / "hello.zip");
    // Flips the lowest bit of the middle byte. The length stays the same, so a size check would
    // not notice and the pin has to.
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(plugin_dir() / "hello.zip", bytes);
    testing::internal::CaptureStderr();
    restart();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("external plugin hello: archive differs from the one installed; "
                               "not loaded"));
    EXPECT_FALSE(manager->get_external_plugin("hello"));
    // A changed archive is refused for loading but keeps its entry, so the user can still see it
    // and uninstall it.
    EXPECT_TRUE(manager->external_plugin_metadata("hello"));

    // A plug-in installed without a pin (an archive from before pins, or copied by hand).
    stop();
    // The archive was copied in by hand, so nothing has enabled it or recorded a pin. The key has
    // to reach the disk, because restart() reads a new config; without it the start would have no
    // reason to load "upper" and reach the missing pin.
    config->set_key("use_external_upper", true, true);
    testing::internal::CaptureStderr();
    restart();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("external plugin upper: no checksum recorded at installation; "
                          "install it again"));
    EXPECT_FALSE(manager->get_external_plugin("upper"));
}

// The child process installs a plug-in that ends the program while loading. The parent then plays
// the next start, with just the files the child left.
TEST_F(ExternalPluginTest, CrashWhileLoadingDisablesThePluginAtNextStart) {
    // The fast style forks and carries on from this point, so the child works in this fixture's
    // own folder and the parent can look at what it left there.
    GTEST_FLAG_SET(death_test_style, "fast");
    const fs::path source = archive("abort.zip", manifest_for("abort"), ZELVAR_TEST_PLUGIN_ABORT);
    EXPECT_DEATH(
        {
            start();
            manager->install_external_plugin(source);
        },
        "");
    // The child left the archive, its enabling key and the loading marker behind.
    config = make_config();
    EXPECT_EQ(config->get("use_external_abort"), true);
    // The marker holds the package name, which is how the next start knows which plug-in to
    // disable.
    EXPECT_EQ(config->get(zelvar::EXTERNAL_PLUGIN_LOADING_KEY), "abort");
    testing::internal::CaptureStderr();
    start();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("external plugin abort stopped the program while loading last time; "
                          "it has been disabled"));
    EXPECT_EQ(config->get("use_external_abort"), false);
    EXPECT_TRUE(config->get(zelvar::EXTERNAL_PLUGIN_LOADING_KEY).is_null());
    // Disabled but not uninstalled: the entry remains while no object is created.
    EXPECT_TRUE(manager->external_plugin_metadata("abort"));
    EXPECT_FALSE(manager->get_external_plugin("abort"));
    // Saved: the start after that does not see the marker again.
    EXPECT_TRUE(make_config()->get(zelvar::EXTERNAL_PLUGIN_LOADING_KEY).is_null());
}

TEST_F(ExternalPluginTest, LibraryLoadsFromMemory) {
    start();
    ASSERT_EQ(manager->install_external_plugin(archive("hello.zip", manifest_for("hello"))),
              Code::SUCCESS);
    EXPECT_TRUE(manager->get_external_plugin("hello"));
    EXPECT_FALSE(fs::exists(plugin_dir() / ".so-cache"));
    // The name of the mapping carries the package and the library, so finding it in the process's
    // own map shows that the library is mapped, while the check above shows that no copy went to
    // the cache folder.
    EXPECT_THAT(read_file("/proc/self/maps"), HasSubstr("zelvar-plugin-hello-cmdline"));
}

TEST_F(ExternalPluginTest, LibraryLoadsFromTheCacheWhenMemoryFails) {
    // Set before the install, since installing already loads the library. TearDown turns it off
    // again.
    zelvar::detail::set_external_plugin_cache_only(true);
    start();
    ASSERT_EQ(manager->install_external_plugin(
                  archive("c.zip", manifest_for("cached"), ZELVAR_TEST_PLUGIN_CACHED)),
              Code::SUCCESS);
    EXPECT_TRUE(manager->get_external_plugin("cached"));
    EXPECT_THAT(manager->daemon_command_words(), Contains("hello"));
    EXPECT_EQ(count_events("cached:loaded"), 1);
    const std::string library = read_file(ZELVAR_TEST_PLUGIN_CACHED);
    // The cache folder is named after the hash of the library alone, unlike the pin, which hashes
    // the archive around it. A different library therefore gets a different folder.
    const fs::path folder = plugin_dir() / ".so-cache" / zelvar::bh2u(zelvar::sha256(library));
    for (const auto& [path, mode] :
         std::vector<std::pair<fs::path, unsigned>>{{plugin_dir() / ".so-cache", 0700u},
                                                    {folder, 0700u},
                                                    {folder / "cmdline.so", 0600u}}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        // Folders need the execute bit to be entered, hence 0700 for them and 0600 for the
        // library; neither gives other users access.
        EXPECT_EQ(st.st_mode & 0777, mode) << path;
    }
    EXPECT_EQ(read_file(folder / "cmdline.so"), library);
    // Finding the folder's path in the map shows that the library was loaded from the cached file,
    // not merely written there.
    EXPECT_THAT(read_file("/proc/self/maps"), HasSubstr(folder.string()));
}

} // namespace
