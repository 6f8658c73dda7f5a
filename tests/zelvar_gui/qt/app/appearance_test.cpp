// The desktop's set-up decisions, with the platform as a parameter: what runs before and after
// the application object, the layout direction, fonts, the dark theme and the high-DPI notice.

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPalette>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/commands/entry.h"
#include "zelvar_gui/qt/app/appearance.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/message_box.h"

namespace zelvar::qt::test {
namespace {

namespace fs = std::filesystem;
using zelvar::test::TempDir;

// Leaving out version gives nullopt, a system whose version could not be read. Passing {} does the
// same, which is how the Linux calls further down reach the third argument. Qt defaults to 5.15.8,
// recent enough to trigger none of the old-Qt behaviour.
Platform platform(Os os, std::optional<std::vector<int>> version = std::nullopt,
                  std::tuple<int, int, int> qt = {5, 15, 8}) {
    Platform p;
    p.os = os;
    p.os_version = std::move(version);
    p.qt_version = qt;
    return p;
}

bool has(const PreApplicationPlan& plan, Qt::ApplicationAttribute a) {
    return std::find(plan.attributes.begin(), plan.attributes.end(), a) != plan.attributes.end();
}

TEST(Appearance, PreApplicationPlanPerPlatform) {
    using Env = std::vector<std::pair<std::string, std::string>>;
    // One row of the table: the platform and config options go in, and the remaining fields are
    // the exact plan expected back. Commands are split into those run before the application
    // object exists and those run after it.
    struct Case {
        const char* name;
        Platform platform;
        nlohmann::json options;
        bool highdpi;
        Env environment;
        std::vector<QStringList> now, after;
    };
    // Both commands name the same domain and key, so the delete undoes the write once the
    // application has been created.
    const QStringList write{
        "defaults", "write", "org.zelvar.Zelvar", "CGFontRenderingFontSmoothingDisabled",
        "-bool",    "NO"};
    const QStringList remove{"defaults", "delete", "org.zelvar.Zelvar",
                             "CGFontRenderingFontSmoothingDisabled"};
    // The rows sit on both sides of each boundary. On macOS 11, Qt 5.14.2 needs the layer variable
    // and 5.15.2 does not. An unknown macOS version gets no workaround even with Qt 5.11. Windows
    // 8 gets FreeType by default, Windows 10 only on request. When the disable and enable keys are
    // both true, disable wins.
    const std::vector<Case> cases{
        {"Linux", platform(Os::Linux), nlohmann::json::object(), true, {}, {}, {}},
        {"macOS 10.14 with Qt 5.11",
         platform(Os::MacOS, std::vector<int>{10, 14}, {5, 11, 3}),
         nlohmann::json::object(),
         false,
         {},
         {write},
         {remove}},
        {"macOS 11 with Qt 5.14",
         platform(Os::MacOS, std::vector<int>{11, 0}, {5, 14, 2}),
         nlohmann::json::object(),
         false,
         {{"QT_MAC_WANTS_LAYER", "1"}},
         {},
         {}},
        {"macOS 11 with Qt 5.15.2",
         platform(Os::MacOS, std::vector<int>{11, 0}, {5, 15, 2}),
         nlohmann::json::object(),
         false,
         {},
         {},
         {}},
        {"macOS of unknown version",
         platform(Os::MacOS, std::nullopt, {5, 11, 0}),
         nlohmann::json::object(),
         false,
         {},
         {},
         {}},
        {"Windows 8",
         platform(Os::Windows, std::vector<int>{8}),
         nlohmann::json::object(),
         true,
         {{"QT_QPA_PLATFORM", "windows:fontengine=freetype"}},
         {},
         {}},
        {"Windows 10",
         platform(Os::Windows, std::vector<int>{10}),
         nlohmann::json::object(),
         true,
         {},
         {},
         {}},
        {"Windows 10 asking for FreeType",
         platform(Os::Windows, std::vector<int>{10}),
         {{"windows_qt_use_freetype", true}},
         true,
         {{"QT_QPA_PLATFORM", "windows:fontengine=freetype"}},
         {},
         {}},
        {"high DPI disabled",
         platform(Os::Linux),
         {{"qt_disable_highdpi", true}, {"qt_enable_highdpi", true}},
         false,
         {},
         {},
         {}},
        {"high DPI not enabled",
         platform(Os::Linux),
         {{"qt_enable_highdpi", false}},
         false,
         {},
         {},
         {}},
    };
    for (const Case& c : cases) {
        // All rows share the expectations below, so the name is what identifies the failing row.
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto config = zelvar::test::temp_config(dir, c.options);
        // No font configuration is passed, so the environment can be compared exactly, without a
        // FONTCONFIG_FILE entry.
        const PreApplicationPlan plan = plan_pre_application(*config, c.platform, std::nullopt);
        EXPECT_EQ(plan.desktop_file_name, "zelvar.desktop");
        EXPECT_EQ(has(plan, Qt::AA_EnableHighDpiScaling), c.highdpi);
        // These two attributes are expected in every row, including those where scaling is off.
        EXPECT_TRUE(has(plan, Qt::AA_ShareOpenGLContexts));
        EXPECT_TRUE(has(plan, Qt::AA_UseHighDpiPixmaps));
        EXPECT_EQ(plan.environment, c.environment);
        EXPECT_EQ(plan.commands_now, c.now);
        EXPECT_EQ(plan.commands_after, c.after);
    }
}

TEST(Appearance, TheProgramsFontConfigurationWhenItApplies) {
    TempDir dir;
    const fs::path data(qt_data_dir());
    const fs::path system = dir / "fonts.conf";
    // The system file has to exist for the program's own one to be chosen; the missing.conf check
    // below covers its absence.
    zelvar::test::write_plain(system, "<fontconfig/>");
    auto config = zelvar::test::temp_config(dir);
    const Platform linux_ = platform(Os::Linux);
    // A value inherited from the shell would make the function return nothing, as the setenv case
    // at the end shows.
    unsetenv("FONTCONFIG_FILE");
    const auto own = custom_fontconfig_file(*config, linux_, data, system);
    // Fatal, because own is dereferenced from here on.
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, data / "fonts.xml");
    const PreApplicationPlan plan = plan_pre_application(*config, linux_, own);
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // planned.
    ASSERT_FALSE(plan.environment.empty());
    EXPECT_EQ(plan.environment.back(),
              std::make_pair(std::string("FONTCONFIG_FILE"), own->string()));

    // Starting from the accepted call, each refusal changes one condition: no system file, no data
    // directory, another platform, Qt 5.11, the option turned off, and a variable the user has
    // already set.
    EXPECT_FALSE(custom_fontconfig_file(*config, linux_, data, dir / "missing.conf"));
    EXPECT_FALSE(custom_fontconfig_file(*config, linux_, dir / "nodata", system));
    EXPECT_FALSE(custom_fontconfig_file(*config, platform(Os::MacOS), data, system));
    EXPECT_FALSE(
        custom_fontconfig_file(*config, platform(Os::Linux, {}, {5, 11, 0}), data, system));
    auto off = zelvar::test::temp_config(dir, {{"linux_qt_use_custom_fontconfig", false}});
    EXPECT_FALSE(custom_fontconfig_file(*off, linux_, data, system));
    setenv("FONTCONFIG_FILE", "/elsewhere.conf", 1);
    EXPECT_FALSE(custom_fontconfig_file(*config, linux_, data, system));
    // The environment belongs to the whole process, so the value must not reach later tests.
    unsetenv("FONTCONFIG_FILE");
}

TEST(Appearance, AnEmojiFontThatCannotBeAddedWithdrawsTheFontConfiguration) {
    const Platform linux_ = platform(Os::Linux);
    PostCreationSteps steps;
    // Marks the program's font configuration as in use, the state in which loading the emoji font
    // matters on Linux.
    steps.fontconfig_set = true;
    EXPECT_TRUE(load_supplementary_fonts(steps, linux_, qt_data_dir()));
    // Set by hand so that the null check below proves the failed load removed the variable, rather
    // than that it was never there.
    setenv("FONTCONFIG_FILE", "/somewhere/fonts.xml", 1);
    TempDir empty;
    // Capturing has to begin before the call that logs; finish() then hands back the text.
    zelvar::test::VerboseCapture capture;
    EXPECT_FALSE(load_supplementary_fonts(steps, linux_, empty.path()));
    EXPECT_NE(capture.finish().find("Failed to add unicode emoji font"), std::string::npos);
    EXPECT_EQ(std::getenv("FONTCONFIG_FILE"), nullptr);
    // Windows only with the FreeType engine; macOS never.
    EXPECT_FALSE(load_supplementary_fonts({}, platform(Os::Windows), qt_data_dir()));
    EXPECT_FALSE(load_supplementary_fonts({}, platform(Os::MacOS), qt_data_dir()));
}

TEST(Appearance, RightToLeftLanguages) {
    // Codes come with and without a country part, so "ar_EG" and "he" must both be recognised by
    // their language.
    for (const char* code : {"ar_EG", "he", "fa", "ps_AF", "ur_PK", "ug"})
        EXPECT_EQ(layout_direction_for(code), Qt::RightToLeft) << code;
    // An empty code, meaning no language is set, falls back to left to right.
    for (const char* code : {"en_US", "de", "", "hu_HU", "pt_BR"})
        EXPECT_EQ(layout_direction_for(code), Qt::LeftToRight) << code;
}

TEST(Appearance, PostCreationCommandsRunThroughTheRunner) {
    PostCreationSteps steps;
    steps.commands = {{"defaults", "delete", "x", "y"}};
    std::vector<QStringList> ran;
    // The lambda records each command instead of starting a process, so the test touches no real
    // system settings. The comparison also covers order and arguments.
    run_post_creation(steps, nullptr, [&](const QStringList& c) { ran.push_back(c); });
    EXPECT_EQ(ran, steps.commands);
}

// A minimal window to hand to the notice, since the function takes a window by reference.
class Host : public WindowModalDialog {
  public:
    Host() : WindowModalDialog(nullptr, "main") {}
};

TEST(Appearance, TheHighDpiNoticeIsShownOnce) {
    TempDir dir;
    auto config = zelvar::test::temp_config(dir);
    Host window;
    ScriptedScope scripted;
    // The answer is queued before the call because the box is answered from the script while the
    // call is still running.
    scripted.prompts.answer_box(QMessageBox::Ok);
    lin_win_maybe_show_highdpi_caveat_msg(window, *config, platform(Os::Linux), true);
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_EQ(scripted.prompts.boxes[0].title, "Automatic High DPI");
    EXPECT_EQ(scripted.prompts.boxes[0].text,
              "Automatic high DPI scaling has been enabled for Zelvar, which should result in "
              "improved graphics quality.\n\nHowever, on some esoteric Linux systems, this mode "
              "may cause disproportionately large status bar icons.\n\nIf that is the case for "
              "you, then you may disable automatic DPI scaling in the preferences, under "
              "'General'.");
    // Showing the notice stores the key as true; the next test checks that it stays null when no
    // notice appears.
    EXPECT_EQ(config->get("qt_enable_highdpi"), true);
    // Told once: no further box (the scripted answerer would fail on one).
    lin_win_maybe_show_highdpi_caveat_msg(window, *config, platform(Os::Linux), true);
    EXPECT_EQ(scripted.prompts.boxes.size(), 1u);
}

TEST(Appearance, NoHighDpiNoticeWhenScalingIsOffOrOnMacOS) {
    TempDir dir;
    Host window;
    // No answer is queued yet, so a box from any of the first three calls would fail the test.
    ScriptedScope scripted;
    {
        auto config = zelvar::test::temp_config(dir, {{"qt_disable_highdpi", true}});
        const PreApplicationPlan plan =
            plan_pre_application(*config, platform(Os::Linux), std::nullopt);
        // The flag comes from the plan rather than a literal, tying the notice to the attribute
        // actually chosen: with the disable key set, it is false.
        lin_win_maybe_show_highdpi_caveat_msg(window, *config, platform(Os::Linux),
                                              has(plan, Qt::AA_EnableHighDpiScaling));
    }
    {
        auto config = zelvar::test::temp_config(dir);
        lin_win_maybe_show_highdpi_caveat_msg(window, *config, platform(Os::MacOS), true);
        // Windows only when a screen has more than one device pixel per pixel.
        lin_win_maybe_show_highdpi_caveat_msg(window, *config, platform(Os::Windows), true, 1.0);
        // Still null, so the silent calls did not mark the notice as given and the 2.0 call can
        // still show it.
        EXPECT_TRUE(config->get("qt_enable_highdpi").is_null());
        scripted.prompts.answer_box(QMessageBox::Ok);
        lin_win_maybe_show_highdpi_caveat_msg(window, *config, platform(Os::Windows), true, 2.0);
    }
    // One box across all four calls, and its text is the Windows wording.
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_NE(scripted.prompts.boxes[0].text.indexOf("on some Windows systems"), -1);
}

// The style sheet and colour scheme are shared by the whole process, so each test puts the light
// theme back when it ends, whatever it applied.
class DarkTheme : public ::testing::Test {
  protected:
    void TearDown() override { apply_light_theme(*qApp); }
    TempDir dir;
};

TEST_F(DarkTheme, AppliedOnLinuxWithTheModernPatch) {
    auto config = zelvar::test::temp_config(dir, {{"qt_gui_color_theme", "dark"}});
    EXPECT_TRUE(apply_colour_theme(*config, platform(Os::Linux), *qApp));
    EXPECT_TRUE(qApp->styleSheet().startsWith("/* zelvar-dark 3.0 */"));
    // The sheet declares version 3.0, above the 2.6.8 threshold, so the rule checked here is
    // expected from the modern patch.
    EXPECT_NE(qApp->styleSheet().indexOf("QComboBox::item:checked { font-weight: bold; "
                                         "max-height: 30px; }"),
              -1);
    EXPECT_TRUE(color_scheme().dark_scheme());
    // The palette is dark too, so the final evaluation agrees.
    reevaluate_colour_scheme();
    EXPECT_TRUE(color_scheme().dark_scheme());
    EXPECT_TRUE(is_dark_theme_available(platform(Os::Linux)));
}

// An empty field's hint must not read as something typed: in the dark theme it is drawn
// dimmer than the text, on the field's dark base.
TEST_F(DarkTheme, PlaceholdersAreDimmerThanTypedText) {
    auto config = zelvar::test::temp_config(dir, {{"qt_gui_color_theme", "dark"}});
    ASSERT_TRUE(apply_colour_theme(*config, platform(Os::Linux), *qApp));
    QWidget window;
    // The window owns the field through its parent pointer, so there is nothing to delete.
    auto* field = new QLineEdit(&window);
    field->setPlaceholderText("name");
    window.show();
    // Style sheet colours reach a widget's palette when it is polished on being shown, so the
    // palette is read only after that.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QPalette p = field->palette();
    const int text = p.color(QPalette::Text).lightness();
    const int hint = p.color(QPalette::PlaceholderText).lightness();
    const int base = p.color(QPalette::Base).lightness();
    // Lightness runs from 0 to 255. With text at 200 and base at 30, the hint must lie between 71
    // and 159. Together the two checks also require text to be at least 82 lighter than the base,
    // which a light field would fail.
    EXPECT_LT(hint, text - 40);
    EXPECT_GT(hint, base + 40);
}

TEST_F(DarkTheme, NeverOnMacOSAndNotWithoutTheKey) {
    auto dark = zelvar::test::temp_config(dir, {{"qt_gui_color_theme", "dark"}});
    // The key asks for dark, but the platform decides first.
    EXPECT_FALSE(apply_colour_theme(*dark, platform(Os::MacOS), *qApp));
    EXPECT_FALSE(is_dark_theme_available(platform(Os::MacOS)));
    auto plain = zelvar::test::temp_config(dir);
    EXPECT_FALSE(apply_colour_theme(*plain, platform(Os::Linux), *qApp));
    // Neither call may have set a sheet. This relies on earlier dark tests having restored the
    // light theme in TearDown.
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
    EXPECT_FALSE(color_scheme().dark_scheme());
}

TEST_F(DarkTheme, AStyleSheetThatCannotBeReadLeavesTheLightTheme) {
    auto config = zelvar::test::temp_config(dir, {{"qt_gui_color_theme", "dark"}});
    zelvar::test::VerboseCapture capture;
    // The last argument replaces the sheet's resource path. The failure is logged and reported as
    // false, not thrown, and leaves no half-applied theme.
    EXPECT_FALSE(apply_colour_theme(*config, platform(Os::Linux), *qApp, ":/missing.qss"));
    EXPECT_NE(capture.finish().find("Error setting dark theme: "), std::string::npos);
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
    EXPECT_FALSE(color_scheme().dark_scheme());
    // Availability depends on the sheet being readable as well as on the platform.
    EXPECT_FALSE(is_dark_theme_available(platform(Os::Linux), ":/missing.qss"));
}

TEST(Appearance, ThePatchFollowsTheStyleSheetsVersion) {
    // The version is read from the header comment and may have two or three parts.
    EXPECT_EQ(stylesheet_version("/* zelvar-dark 3.0 */\nQWidget {}"), (std::vector<int>{3, 0}));
    EXPECT_EQ(stylesheet_version("/* zelvar-dark 2.6.8 */"), (std::vector<int>{2, 6, 8}));
    EXPECT_FALSE(stylesheet_version("QWidget { color: red; }"));
    // 2.6.7 is the last version on the older side and 2.6.8 the first on the modern one. A sheet
    // with no version gets the older patch.
    const QString older = dark_theme_patch(std::vector<int>{2, 6, 7}).second;
    EXPECT_NE(older.indexOf("hsl(0, 0, 50%)"), -1);
    EXPECT_EQ(dark_theme_patch(std::nullopt).second, older);
    const QString modern = dark_theme_patch(std::vector<int>{2, 6, 8}).second;
    EXPECT_NE(modern.indexOf("QAbstractScrollArea { padding: 0px; }"), -1);
    EXPECT_EQ(modern.indexOf("hsl"), -1);
}

TEST(Appearance, PlatformSettingsWriteOnlyOnTheirPlatform) {
    TempDir dir;
    auto config = zelvar::test::temp_config(dir);
    // Off its own platform the setter writes nothing and the getter answers false.
    set_windows_qt_use_freetype(*config, platform(Os::Linux), true);
    EXPECT_TRUE(config->get("windows_qt_use_freetype").is_null());
    EXPECT_FALSE(windows_qt_use_freetype(*config, platform(Os::Linux)));
    set_windows_qt_use_freetype(*config, platform(Os::Windows, std::vector<int>{10}), true);
    EXPECT_EQ(config->get("windows_qt_use_freetype"), true);
    // A Windows version that cannot be read counts as 10.
    auto fresh = zelvar::test::temp_config(dir);
    EXPECT_FALSE(windows_qt_use_freetype(*fresh, platform(Os::Windows)));
    // With no key stored, the Windows version decides: 7 turns FreeType on, while 10 leaves it
    // off.
    EXPECT_TRUE(windows_qt_use_freetype(*fresh, platform(Os::Windows, std::vector<int>{7})));

    set_linux_qt_use_custom_fontconfig(*fresh, platform(Os::Windows), false);
    EXPECT_TRUE(fresh->get("linux_qt_use_custom_fontconfig").is_null());
    // On Linux the custom font configuration is on unless the key says otherwise.
    EXPECT_TRUE(linux_qt_use_custom_fontconfig(*fresh, platform(Os::Linux)));
    EXPECT_FALSE(linux_qt_use_custom_fontconfig(*fresh, platform(Os::MacOS)));
    // A key given on the command line is not written.
    auto given = zelvar::test::temp_config(dir, {{"linux_qt_use_custom_fontconfig", true}});
    // Options passed to temp_config count as given on the command line, so the getter still
    // returns true after this call.
    set_linux_qt_use_custom_fontconfig(*given, platform(Os::Linux), false);
    EXPECT_TRUE(linux_qt_use_custom_fontconfig(*given, platform(Os::Linux)));
}

TEST(Appearance, QtVersions) {
    // One byte per part: 05 is 5, 0f is 15 and 08 is 8.
    EXPECT_EQ(unpack_qt_version(0x050f08), std::make_tuple(5, 15, 8));
    // Only major and minor are checked, so any 5.15 patch release passes.
    EXPECT_EQ(std::get<0>(qt_version()), 5);
    EXPECT_EQ(std::get<1>(qt_version()), 15);
}

TEST(Appearance, AnOldQtIsWarnedAboutOnLinuxOnly) {
    ScriptedScope scripted;
    warn_old_qt(platform(Os::Linux, {}, {5, 15, 8}));
    // Older than the Linux version warned about below, yet silent because of the platform.
    warn_old_qt(platform(Os::MacOS, {}, {5, 11, 0}));
    EXPECT_TRUE(scripted.prompts.boxes.empty());
    scripted.prompts.answer_box(QMessageBox::Ok);
    warn_old_qt(platform(Os::Linux, {}, {5, 11, 3}));
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_NE(scripted.prompts.boxes[0].text.indexOf("5.11.3"), -1);
}

TEST(Appearance, AMissingSvgModuleEndsTheRun) {
    EXPECT_TRUE(svg_module_available());
    ScriptedScope scripted;
    check_svg_module(true);
    EXPECT_TRUE(scripted.prompts.boxes.empty());
    scripted.prompts.answer_box(QMessageBox::Ok);
    // Starts at 0 so that a call that returns without throwing fails the status check.
    int status = 0;
    try {
        // The box is shown and answered first, then the exit is requested by exception, which lets
        // the test observe it without ending the process.
        check_svg_module(false);
    } catch (const ExitRequest& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 1);
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_EQ(scripted.prompts.boxes[0].title, "QtSvg Missing");
    EXPECT_EQ(std::get<QMessageBox::Icon>(scripted.prompts.boxes[0].icon), QMessageBox::Critical);
}

TEST(Appearance, TheApplicationIcon) {
    TempDir dir;
    // The directory is empty, so the icon cannot depend on files already in it.
    EXPECT_FALSE(application_icon(platform(Os::Linux), dir.path()).isNull());
    EXPECT_FALSE(application_icon(platform(Os::MacOS), dir.path()).isNull());
}

} // namespace
} // namespace zelvar::qt::test
