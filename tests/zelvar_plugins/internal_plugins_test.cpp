// The program's plug-in table reaches the manager the entry builds: an entry registered in the
// table is listed by that manager without any other change.

#include "zelvar_plugins/internal_plugins.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/commands/entry.h"

namespace {

namespace fs = std::filesystem;
using zelvar::json;
using zelvar::Plugins;
using zelvar::SimpleConfig;

// The manager is built without prompting or printing anything.
class SilentIO : public zelvar::EntryIO {
  public:
    // Output is dropped and input is reported as absent, so building the manager cannot depend on
    // a terminal.
    void out(std::string_view) override {}
    void err(std::string_view) override {}
    std::string read_all_stdin() override { return {}; }
    bool stdin_is_terminal() override { return false; }
    std::optional<std::string> read_line(const std::string&) override { return std::nullopt; }
    std::optional<std::string> read_secret(const std::string&) override { return std::nullopt; }
    fs::path cwd() override { return "/"; }
};

// Follows the path of the program's entry: take the table, put it into an EntryContext, let
// init_plugins build the manager, then ask that manager what it lists.
TEST(InternalPlugins, EntryManagerListsARegisteredInternalPlugin) {
    zelvar::test::TempDir tmp;
    json options = {{"zelvar_path", (tmp.path() / "data").string()}};
    auto config = SimpleConfig::create(options, {}, [] { return std::optional<fs::path>(); });

    // A local table, so the entry added below stays within this test.
    zelvar::InternalPluginTable table = zelvar::plugins::internal_plugins();
    // The built-in entries this interface lists: those available for it.
    const size_t built_in =
        std::count_if(table.begin(), table.end(), [](const zelvar::InternalPluginEntry& e) {
            // An entry without available_for falls back to an empty array and so counts as not
            // offered for cmdline.
            const json& gui = e.metadata.value("available_for", json::array());
            return std::find(gui.begin(), gui.end(), json("cmdline")) != gui.end();
        });
    // Added after the count, so built_in covers the program's own entries alone.
    table.push_back({"example",
                     {{"fullname", "Example"},
                      {"description", "An internal plug-in"},
                      {"available_for", {"cmdline"}}},
                     {{"cmdline", [](const std::shared_ptr<Plugins>& parent,
                                     const std::shared_ptr<SimpleConfig>& c, const std::string& n) {
                           return std::make_shared<zelvar::BasePlugin>(parent, c, n);
                       }}}});

    SilentIO io;
    // The table is moved away here; anything that has to be read from it must come earlier.
    zelvar::EntryContext ctx{io, std::move(table), nullptr};
    zelvar::init_plugins(ctx, config, "cmdline");
    // The lines below dereference the manager, so a null one has to end the test here.
    ASSERT_TRUE(ctx.plugins);
    const auto names = ctx.plugins->internal_plugin_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "example"), names.end());
    // The exact count catches a lost or wrongly listed built-in entry too: with three available
    // ones, four names are expected.
    EXPECT_EQ(names.size(), built_in + 1);
    EXPECT_EQ(ctx.plugins->internal_plugin_metadata("example")->at("fullname"), "Example");
    // There is no fixture to shut the manager down. The one ASSERT above fails only when no
    // manager exists, so it cannot leave one running.
    ctx.plugins->stop();
    ctx.plugins->join();
}

} // namespace
