#pragma once
// How the desktop prepares the toolkit and its look while the application controller is built:
// attributes and platform work-arounds before the application object exists, the layout
// direction of right-to-left languages, the emoji font, the SVG check, the icon, the light or
// dark theme, and the one-time notice about automatic high-DPI scaling. Each function takes the
// platform as a value, so that every branch can be decided (and tested) on any system.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QIcon>
#include <QStringList>

#include "zelvar_gui/qt/core/platform.h"

class QApplication;

namespace zelvar {
class SimpleConfig;
}

namespace zelvar::qt {

class MessageBoxMixin;

// Runs a system command given as program and arguments (never through a shell).
using CommandRunner = std::function<void(const QStringList&)>;

// What the set-up before the application object does, decided.
struct PreApplicationPlan {
    QString desktop_file_name;
    std::vector<Qt::ApplicationAttribute> attributes;
    // Environment variables to set, in order.
    std::vector<std::pair<std::string, std::string>> environment;
    // System commands to run now, and right after the application object exists.
    std::vector<QStringList> commands_now;
    std::vector<QStringList> commands_after;
};

// `fontconfig_file` is the program's font configuration when it is to be used
// (custom_fontconfig_file).
PreApplicationPlan
plan_pre_application(const SimpleConfig& config, const Platform& platform,
                     const std::optional<std::filesystem::path>& fontconfig_file);

// The steps that run once the application object exists.
struct PostCreationSteps {
    std::vector<QStringList> commands;
    // FONTCONFIG_FILE was set by the set-up (and is withdrawn if the emoji font fails).
    bool fontconfig_set = false;
};

// Applies the plan (attributes, environment, commands); call before the application object.
PostCreationSteps pre_application_setup(const SimpleConfig& config, const Platform& platform,
                                        const std::filesystem::path& data_dir,
                                        const CommandRunner& run = {});
// Runs the collected commands and sets the layout direction; also when creating the
// application object failed (`app` null).
void run_post_creation(const PostCreationSteps& steps, QApplication* app,
                       const CommandRunner& run = {});

// Right to left for the languages written that way ("ar_EG" → "ar"), from a catalogue's code.
Qt::LayoutDirection layout_direction_for(const std::string& language_code);

// The folder "data" beside the desktop module, else the installed program's data folder "data".
std::filesystem::path interface_data_dir();

// The program's "fonts.xml" when the custom font configuration applies: Linux, the setting on,
// FONTCONFIG_FILE unset, the system's /etc/fonts/fonts.conf, the program's files and Qt 5.12.
std::optional<std::filesystem::path>
custom_fontconfig_file(const SimpleConfig& config, const Platform& platform,
                       const std::filesystem::path& data_dir,
                       const std::filesystem::path& system_conf = "/etc/fonts/fonts.conf");

// Adds the emoji font to the application's fonts (Linux, and Windows with the FreeType
// engine). Whether a font was added.
bool load_supplementary_fonts(const PostCreationSteps& steps, const Platform& platform,
                              const std::filesystem::path& data_dir);

// Whether the toolkit's SVG image plug-in is present.
bool svg_module_available();
// Without it: the box "QtSvg Missing", then the run ends with status 1 (ExitRequest).
void check_svg_module(bool available = svg_module_available());

QIcon application_icon(const Platform& platform, const std::filesystem::path& working_folder =
                                                     std::filesystem::current_path());

// The version in the style sheet's first line ("/* zelvar-dark 3.0 */"), when it has one.
std::optional<std::vector<int>> stylesheet_version(const QString& stylesheet);
// The patch appended to a dark style sheet of that version: (its name, the rules).
std::pair<std::string, QString> dark_theme_patch(const std::optional<std::vector<int>>& version);
// Applies the dark theme when it is wanted (not on macOS, `qt_gui_color_theme` "dark") and can
// be read; then sets the colour scheme. Whether the theme is dark.
bool apply_colour_theme(const SimpleConfig& config, const Platform& platform, QApplication& app,
                        const QString& stylesheet = ":/dark.qss");
// The light theme again (no style sheet, the style's palette).
void apply_light_theme(QApplication& app);
// The scheme from a new plain widget's background, without forcing dark.
void reevaluate_colour_scheme();
// On Linux with Qt older than 5.12: a warning box.
void warn_old_qt(const Platform& platform, QWidget* parent = nullptr);

bool windows_qt_use_freetype(const SimpleConfig& config, const Platform& platform);
void set_windows_qt_use_freetype(SimpleConfig& config, const Platform& platform, bool value);
bool linux_qt_use_custom_fontconfig(const SimpleConfig& config, const Platform& platform);
void set_linux_qt_use_custom_fontconfig(SimpleConfig& config, const Platform& platform, bool value);
bool is_dark_theme_available(const Platform& platform, const QString& stylesheet = ":/dark.qss");

// (major, minor, patch) of the Qt library in use, and of a packed version number.
std::tuple<int, int, int> qt_version();
std::tuple<int, int, int> unpack_qt_version(unsigned packed);

// The one-time notice that automatic high-DPI scaling is on (Windows and Linux), through the
// window's message boxes. `scaling_on`: the running application's attribute; `max_pixel_ratio`:
// the largest device pixel ratio of the screens (Windows shows the notice only above 1).
void lin_win_maybe_show_highdpi_caveat_msg(MessageBoxMixin& window, SimpleConfig& config,
                                           const Platform& platform,
                                           std::optional<bool> scaling_on = std::nullopt,
                                           std::optional<double> max_pixel_ratio = std::nullopt);

} // namespace zelvar::qt
