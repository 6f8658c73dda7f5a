/*
 * Decides and applies the toolkit's start-up settings and the program's look. Work before the
 * application object is split in two: a plan is computed from configuration and platform, then
 * applied, and what must wait is handed back as steps to run once the object exists. Fonts, SVG
 * check, icon and theme need a live application and come after that. The theme functions end by
 * measuring a fresh widget, so the shared colour scheme follows whatever palette and style sheet
 * are in force. Settings are read with defaults, so a fresh configuration gives a working set-up.
 */
#include "zelvar_gui/qt/app/appearance.h"

#include <cstdlib>
#include <dlfcn.h>

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QImageReader>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QTextStream>
#include <QVersionNumber>
#include <QWidget>

#include "zelvar/base/i18n.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/program_files.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/util.h"
#include "zelvar/commands/entry.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/prompts.h"

namespace zelvar::qt {

namespace fs = std::filesystem;

namespace {

using Version = std::vector<int>;

// Compares part by part as numbers, so {5, 9} is below {5, 12}. When one version is a prefix of
// the other the shorter is lower: {5, 12, 0} satisfies the floor {5, 12}, but {2, 6} does not
// satisfy {2, 6, 8}.
bool at_least(const Version& v, const Version& floor) {
    return !std::lexicographical_compare(v.begin(), v.end(), floor.begin(), floor.end());
}

Version qt_of(const Platform& p) {
    return {std::get<0>(p.qt_version), std::get<1>(p.qt_version), std::get<2>(p.qt_version)};
}

// The application bundle's identifier, for the macOS `defaults` commands.
const char* bundle_identifier() { return "org.zelvar.Zelvar"; }

// Waits for the command to finish and drops its exit status, so a failing command does not stop
// the start. An empty list is skipped because front() needs an element.
void run_command(const QStringList& command) {
    if (command.isEmpty())
        return;
    QProcess::execute(command.front(), command.mid(1));
}

// A variable that is set but empty counts as unset.
bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// The data folder's files of the emoji font.
fs::path emoji_font(const fs::path& data_dir, const Platform& platform) {
    return data_dir / (platform.is_windows() ? "zvsupplemental_win.ttf" : "zvsupplemental_lnx.ttf");
}

// None means the file could not be opened; an empty file gives an empty string instead, which
// callers treat as readable.
std::optional<QString> read_resource(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

QPalette dark_palette() {
    QPalette p;
    const QColor window(0x2b, 0x2d, 0x30), base(0x1f, 0x20, 0x23), text(0xe6, 0xe6, 0xe6);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(0x26, 0x28, 0x2b));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3a, 0x3d, 0x41));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor(0xff, 0xff, 0xff));
    p.setColor(QPalette::Light, QColor(0x5a, 0x5d, 0x61));
    p.setColor(QPalette::Mid, QColor(0x44, 0x47, 0x4b));
    p.setColor(QPalette::Dark, QColor(0x1a, 0x1b, 0x1d));
    p.setColor(QPalette::Highlight, QColor(0x2a, 0x7f, 0x6f));
    p.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
    p.setColor(QPalette::ToolTipBase, QColor(0x3c, 0x3f, 0x43));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Link, QColor(0x6c, 0xc4, 0xb2));
    // The calls above set a role for all colour groups at once, so the disabled variants have to
    // follow them; placed earlier, they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x7d, 0x7f, 0x82));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x7d, 0x7f, 0x82));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x7d, 0x7f, 0x82));
    // A hint, not an entry: dimmer than typed text, still readable on the fields' base.
    p.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x8d, 0x92));
    p.setColor(QPalette::Disabled, QPalette::PlaceholderText, QColor(0x5f, 0x62, 0x66));
    return p;
}

} // namespace

// A stored setting wins; without one the default depends on the major version, so 6 gives true and
// 10 gives false.
bool windows_qt_use_freetype(const SimpleConfig& config, const Platform& platform) {
    if (!platform.is_windows())
        return false;
    // A version that cannot be read counts as 10.
    const int major =
        platform.os_version && !platform.os_version->empty() ? platform.os_version->front() : 10;
    return json_truthy(config.get("windows_qt_use_freetype", major < 10));
}

// Does nothing, and reports nothing, on other platforms or when the configuration does not allow
// this key to be changed.
void set_windows_qt_use_freetype(SimpleConfig& config, const Platform& platform, bool value) {
    if (platform.is_windows() && config.is_modifiable("windows_qt_use_freetype"))
        config.set_key("windows_qt_use_freetype", value);
}

bool linux_qt_use_custom_fontconfig(const SimpleConfig& config, const Platform& platform) {
    if (!platform.is_linux())
        return false;
    return json_truthy(config.get("linux_qt_use_custom_fontconfig", true));
}

void set_linux_qt_use_custom_fontconfig(SimpleConfig& config, const Platform& platform,
                                        bool value) {
    if (platform.is_linux() && config.is_modifiable("linux_qt_use_custom_fontconfig"))
        config.set_key("linux_qt_use_custom_fontconfig", value);
}

// One byte for each part: 0x050F02 gives (5, 15, 2).
std::tuple<int, int, int> unpack_qt_version(unsigned packed) {
    return {int((packed >> 16) & 0xff), int((packed >> 8) & 0xff), int(packed & 0xff)};
}

// Asks the library that is loaded at run time, which can be newer than the headers the program was
// compiled with.
std::tuple<int, int, int> qt_version() {
    const QVersionNumber v = QLibraryInfo::version();
    return unpack_qt_version(
        unsigned(QT_VERSION_CHECK(v.majorVersion(), v.minorVersion(), v.microVersion())));
}

// A FONTCONFIG_FILE already present in the environment takes precedence over the program's own
// file. The checks use the error_code form of exists(), so a path that cannot be examined counts
// as absent and does not throw.
std::optional<fs::path> custom_fontconfig_file(const SimpleConfig& config, const Platform& platform,
                                               const fs::path& data_dir,
                                               const fs::path& system_conf) {
    if (!linux_qt_use_custom_fontconfig(config, platform) || env_set("FONTCONFIG_FILE"))
        return std::nullopt;
    const fs::path own = data_dir / "fonts.xml";
    std::error_code ec;
    if (!fs::exists(system_conf, ec) || !fs::exists(own, ec) ||
        !fs::exists(emoji_font(data_dir, platform), ec))
        return std::nullopt;
    if (!at_least(qt_of(platform), {5, 12}))
        return std::nullopt;
    return own;
}

// Changes nothing in the process: it only fills the plan that pre_application_setup carries out.
// The order of the entries is kept when they are applied.
PreApplicationPlan plan_pre_application(const SimpleConfig& config, const Platform& platform,
                                        const std::optional<fs::path>& fontconfig_file) {
    PreApplicationPlan plan;
    plan.desktop_file_name = "zelvar.desktop";
    if (windows_qt_use_freetype(config, platform))
        plan.environment.emplace_back("QT_QPA_PLATFORM", "windows:fontengine=freetype");
#if QT_VERSION < QT_VERSION_CHECK(5, 15, 0)
    // Qt 5.15 initialises X11 threading itself; the attribute is obsolete there.
    plan.attributes.push_back(Qt::AA_X11InitThreads);
#endif
    plan.attributes.push_back(Qt::AA_ShareOpenGLContexts);
    // Either setting can switch scaling off. With neither stored the attribute is set; with
    // "qt_disable_highdpi" true it is left out even if "qt_enable_highdpi" is true.
    if (!platform.is_macos() && !json_truthy(config.get("qt_disable_highdpi", false)) &&
        json_truthy(config.get("qt_enable_highdpi", true)))
        plan.attributes.push_back(Qt::AA_EnableHighDpiScaling);
    plan.attributes.push_back(Qt::AA_UseHighDpiPixmaps);
    if (platform.is_macos()) {
        if (!platform.os_version || platform.os_version->empty()) {
            print_error("[appearance] Unable to parse the macOS version; skipping its set-up");
        } else {
            const Version& mac = *platform.os_version;
            const Version qt = qt_of(platform);
            // Applies to macOS 10.14 or later with Qt below 5.12. `defaults write` stores the
            // preference outside the process, where it would outlast the run, so the matching
            // delete is queued for the moment the application object exists.
            if (at_least(mac, {10, 14}) && !at_least(qt, {5, 12})) {
                plan.commands_now.push_back({"defaults", "write", bundle_identifier(),
                                             "CGFontRenderingFontSmoothingDisabled", "-bool",
                                             "NO"});
                plan.commands_after.push_back({"defaults", "delete", bundle_identifier(),
                                               "CGFontRenderingFontSmoothingDisabled"});
            }
            // macOS 11.0 passes the first test because 11 is above 10. Qt 5.13.2 up to 5.15.1 gets
            // the variable, 5.15.2 does not.
            if (at_least(mac, {10, 16}) && at_least(qt, {5, 13, 2}) && !at_least(qt, {5, 15, 2}))
                plan.environment.emplace_back("QT_MAC_WANTS_LAYER", "1");
        }
    }
    if (fontconfig_file)
        plan.environment.emplace_back("FONTCONFIG_FILE", fontconfig_file->string());
    return plan;
}

// Attributes and environment are in place before any command runs, and all of it happens before Qt
// starts up, since the platform plug-in and the font system read these values while the
// application object is being created.
PostCreationSteps pre_application_setup(const SimpleConfig& config, const Platform& platform,
                                        const fs::path& data_dir, const CommandRunner& run) {
    const PreApplicationPlan plan =
        plan_pre_application(config, platform, custom_fontconfig_file(config, platform, data_dir));
    QGuiApplication::setDesktopFileName(plan.desktop_file_name);
    for (Qt::ApplicationAttribute a : plan.attributes)
        QCoreApplication::setAttribute(a);
    PostCreationSteps steps;
    for (const auto& [name, value] : plan.environment) {
        // The last argument overwrites an existing value, so a QT_QPA_PLATFORM from the user is
        // replaced when the FreeType engine is chosen.
        setenv(name.c_str(), value.c_str(), 1);
        // Remembered so that load_supplementary_fonts withdraws the variable only when it was set
        // here, not when it came from the user.
        if (name == "FONTCONFIG_FILE")
            steps.fontconfig_set = true;
    }
    for (const QStringList& command : plan.commands_now)
        (run ? run : run_command)(command);
    steps.commands = plan.commands_after;
    return steps;
}

// Without an underscore find() returns npos and substr() keeps the whole code, so "he" works like
// "he_IL". The comparison is exact, and an empty code gives left to right.
Qt::LayoutDirection layout_direction_for(const std::string& language_code) {
    const std::string language = language_code.substr(0, language_code.find('_'));
    for (const char* rtl : {"fa", "ur", "ar", "ug", "he", "ps"})
        if (language == rtl)
            return Qt::RightToLeft;
    return Qt::LeftToRight;
}

// The commands come before the null check because they undo changes made ahead of the application
// object, and those must be undone even if creating it failed.
void run_post_creation(const PostCreationSteps& steps, QApplication* app,
                       const CommandRunner& run) {
    for (const QStringList& command : steps.commands)
        (run ? run : run_command)(command);
    if (!app)
        return;
    // The language has to be set before this call; otherwise the direction is left as it is.
    if (set_language_called.load() == 0) {
        print_error("[appearance] no language chosen yet: layout left to right");
        return;
    }
    app->setLayoutDirection(layout_direction_for(catalogue_language().value_or("")));
}

// Asks the dynamic loader which binary contains this very function, so the folder is found beside
// the desktop module even when another executable loaded it. Symbolic links are resolved first. If
// that fails, the relative path "data" is the starting point.
fs::path interface_data_dir() {
    fs::path beside = "data";
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&interface_data_dir), &info) && info.dli_fname) {
        std::error_code ec;
        const fs::path self = fs::canonical(info.dli_fname, ec);
        if (!ec)
            beside = self.parent_path() / "data";
    }
    // An installation keeps the module's data apart from it, with the program's other data.
    std::error_code ec;
    // When neither place exists the first path is returned all the same, so callers must cope with
    // a folder that is not there.
    if (!fs::exists(beside, ec))
        if (auto installed = find_program_file("data", ProgramFileKind::data))
            beside = *installed;
    print_error("[appearance] data folder:", beside.string());
    return beside;
}

// On Windows the decision rests on the environment, not on the setting, so it reflects what the
// toolkit was really started with, whether the plan or the user set it.
bool load_supplementary_fonts(const PostCreationSteps& steps, const Platform& platform,
                              const fs::path& data_dir) {
    if (platform.is_windows()) {
        const char* qpa = std::getenv("QT_QPA_PLATFORM");
        if (!qpa || !QString(qpa).toLower().contains("windows:fontengine=freetype"))
            return false;
    } else if (!platform.is_linux()) {
        return false;
    }
    const fs::path font = emoji_font(data_dir, platform);
    // Qt returns a font id from 0 upwards, or -1 when the file cannot be loaded.
    if (QFontDatabase::addApplicationFont(QString::fromStdString(font.string())) >= 0)
        return true;
    print_error("[appearance] Failed to add unicode emoji font to application fonts:",
                font.string());
    if (steps.fontconfig_set) {
        print_error("[appearance] Deleting custom (fonts.xml) FONTCONFIG_FILE env. var");
        unsetenv("FONTCONFIG_FILE");
    }
    return false;
}

bool svg_module_available() { return QImageReader::supportedImageFormats().contains("svg"); }

// Leaves by exception, so callers after this point can rely on SVG images, the application icon
// among them.
void check_svg_module(bool available) {
    if (available)
        return;
    MsgBoxSpec spec;
    spec.icon = QMessageBox::Critical;
    spec.title = qtr("QtSvg Missing");
    spec.text = qtr("A required Qt module, QtSvg, was not found. Please install the complete Qt 5 "
                    "toolkit, version 5.12 or later (on Debian: apt-get install libqt5svg5).");
    spec.app_modal = true;
    prompts().message_box(spec);
    throw ExitRequest{1, {}};
}

QIcon application_icon(const Platform& platform, const fs::path& working_folder) {
    if (platform.is_macos()) {
        std::error_code ec;
        const fs::path icns = working_folder / "zelvar.icns";
        if (fs::exists(icns, ec))
            return QIcon(QString::fromStdString(icns.string()));
    }
    return QIcon(":icons/zelvar.svg");
}

std::optional<std::vector<int>> stylesheet_version(const QString& stylesheet) {
    const QString first = stylesheet.section('\n', 0, 0);
    static const QRegularExpression re(R"(^/\*\s*zelvar-dark\s+([0-9]+(?:\.[0-9]+)*)\s*\*/)");
    const QRegularExpressionMatch m = re.match(first.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    std::vector<int> version;
    for (const QString& part : m.captured(1).split('.'))
        version.push_back(part.toInt());
    return version;
}

// A sheet without a version is treated as an old one. With the floor at 2.6.8, version 3.0 gets
// the modern rules while 2.6.7 and a bare 2.6 get the older ones.
std::pair<std::string, QString> dark_theme_patch(const std::optional<std::vector<int>>& version) {
    if (!version || !at_least(*version, {2, 6, 8}))
        return {"older style sheet: mid-grey disabled text",
                "\nQWidget:disabled { color: hsl(0, 0, 50%); }"
                "\nQPushButton:disabled { border-color: hsl(0, 0, 50%); color: hsl(0, 0, 50%); }"};
    return {"modern style sheet: unclipped multi-line fields, item-view editors, bold checked "
            "combo items",
            "\nQAbstractScrollArea { padding: 0px; }"
            "\nQAbstractItemView QLineEdit { padding: 0px; show-decoration-selected: 1; }"
            "\nQComboBox::item:checked { font-weight: bold; max-height: 30px; }"};
}

bool is_dark_theme_available(const Platform& platform, const QString& stylesheet) {
    return !platform.is_macos() && read_resource(stylesheet).has_value();
}

// Clears the sheet and restores the palette before the probe is made, so the colour scheme is
// measured on the light look.
void apply_light_theme(QApplication& app) {
    app.setStyleSheet(QString());
    app.setPalette(app.style()->standardPalette());
    QWidget probe;
    color_scheme().update_from_widget(probe);
}

// If the sheet cannot be read the result is false and no palette or sheet is touched. A
// configuration that is not dark also leaves the current look alone; going back from dark is the
// job of apply_light_theme.
bool apply_colour_theme(const SimpleConfig& config, const Platform& platform, QApplication& app,
                        const QString& stylesheet) {
    bool dark = !platform.is_macos() &&
                json_string(config.get("qt_gui_color_theme", "default")).value_or("") == "dark";
    std::optional<std::vector<int>> version;
    if (dark) {
        const std::optional<QString> css = read_resource(stylesheet);
        if (!css) {
            print_error("Error setting dark theme: ", "cannot read " + sstr(stylesheet));
            dark = false;
        } else {
            version = stylesheet_version(*css);
            app.setPalette(dark_palette());
            app.setStyleSheet(*css);
        }
    }
    if (dark) {
        const auto [name, patch] = dark_theme_patch(version);
        // Appended after the sheet itself, so that for rules of equal weight the patch has the
        // last word.
        app.setStyleSheet(app.styleSheet() + patch);
        print_error("[appearance] dark style sheet patch applied:", name);
    }
    QWidget probe;
    color_scheme().update_from_widget(probe, dark);
    return dark;
}

void reevaluate_colour_scheme() {
    QWidget probe;
    color_scheme().update_from_widget(probe);
}

void warn_old_qt(const Platform& platform, QWidget* parent) {
    if (!platform.is_linux() || at_least(qt_of(platform), {5, 12}))
        return;
    const auto [major, minor, patch] = platform.qt_version;
    MsgBoxSpec spec;
    spec.icon = QMessageBox::Warning;
    spec.parent = parent;
    spec.title = qtr("Warning");
    spec.text = qstr(_f("Zelvar on Linux requires Qt 5.12 or later; version {} is installed.\n\n"
                        "With an older Qt, emojis and other Unicode characters may be shown "
                        "badly.",
                        fmt::format("{}.{}.{}", major, minor, patch)));
    prompts().message_box(spec);
}

// The unset "qt_enable_highdpi" key is what marks the notice as not yet shown. Any stored value,
// true or false, suppresses it.
void lin_win_maybe_show_highdpi_caveat_msg(MessageBoxMixin& window, SimpleConfig& config,
                                           const Platform& platform, std::optional<bool> scaling_on,
                                           std::optional<double> max_pixel_ratio) {
    if (!platform.is_linux() && !platform.is_windows())
        return;
    const bool on =
        scaling_on.value_or(QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling));
    if (!on || !config.get("qt_enable_highdpi").is_null())
        return;
    if (platform.is_windows()) {
        // The largest ratio of all screens counts: 1.0 and 1.5 give 1.5 and the notice is shown.
        // At 1.0 the function returns before storing the key, so the notice can still appear in a
        // later run with a scaled screen.
        double ratio = 1.0;
        if (max_pixel_ratio) {
            ratio = *max_pixel_ratio;
        } else {
            for (const QScreen* s : QGuiApplication::screens())
                ratio = std::max(ratio, s->devicePixelRatio());
        }
        if (ratio <= 1.0)
            return;
    }
    // Stored before the box opens, so a second call finds the key set. True equals the default
    // plan_pre_application uses, so scaling itself does not change.
    config.set_key("qt_enable_highdpi", true);
    const QString middle =
        platform.is_linux()
            ? qtr("However, on some esoteric Linux systems, this mode may cause disproportionately "
                  "large status bar icons.")
            : qtr("However, on some Windows systems, bugs in Qt may result in minor graphics "
                  "glitches in system 'message box' dialogs.");
    window.show_message(qtr("Automatic high DPI scaling has been enabled for Zelvar, which "
                            "should result in improved graphics quality.") +
                            "\n\n" + middle + "\n\n" +
                            qtr("If that is the case for you, then you may disable automatic DPI "
                                "scaling in the preferences, under 'General'."),
                        nullptr, qtr("Automatic High DPI"));
}

} // namespace zelvar::qt
