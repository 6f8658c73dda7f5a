#pragma once
// The udev rules that let an ordinary user reach hardware wallets on Linux: the rules text, the
// root scripts that install or remove it, and how they are run through an elevation tool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelvar::qt {

// (vendor id, product id) of a USB device.
using UsbId = std::pair<uint16_t, uint16_t>;

// Devices always covered besides those the loaded plug-ins register.
const std::set<UsbId>& additional_hardware_ids();

// The rules file for `ids` (typed, so only hex digits reach the text), in the set's order so
// that one set always gives one text; ends in a line feed.
std::string generate_rules_file(const std::set<UsbId>& ids, bool has_plugdev);

// The graphical elevation tools, tried in this order.
inline constexpr const char* GRAPHICAL_SUDOS[] = {"pkexec", "gksudo", "kdesudo"};

// Each of GRAPHICAL_SUDOS found by name in `search_path` (a PATH value), in GRAPHICAL_SUDOS's
// order: the first executable file of that name in the path's absolute folders.
std::vector<std::filesystem::path> find_elevation_tools(const std::string& search_path);

// Where the rules go and what runs the scripts. Every program is held as an absolute path,
// resolved once when the environment is made.
struct RulesEnvironment {
    std::filesystem::path rules_file;
    bool is_root = false;
    bool has_plugdev = false;
    std::vector<std::filesystem::path> elevation_tools; // tried in order
    std::filesystem::path shell;
    std::optional<std::filesystem::path> udevadm; // absent without udev

    // This system's: the program's rules file, geteuid, the "plugdev" group, the elevation
    // tools found on PATH, /bin/sh and the first udevadm found.
    static RulesEnvironment system();
};

enum class RulesStatus { NotInstalled, NeedsUpdate, Installed };
// What is on disk compared with `generated`, as a whole.
RulesStatus rules_status(const RulesEnvironment& env, const std::string& generated);

// `text` in single quotes for the shell.
std::string shell_quote(const std::string& text);

// Writes `rules_text` through a hidden temporary file in the rules folder (which udev does not
// read), then moves it over the rules file and reloads the rules. The text goes through a
// quoted here-document: nothing in it is expanded.
std::string install_script(const RulesEnvironment& env, const std::string& rules_text);
std::string uninstall_script(const RulesEnvironment& env);

// Runs `program` with `args` and waits; the exit status, or -1 when it did not start or crashed.
using ProcessRunner =
    std::function<int(const std::string& program, const std::vector<std::string>& args)>;
// Through QProcess, with no shell in between.
ProcessRunner default_process_runner();

// Runs the script as root from a private temporary file (removed afterwards) that the shell
// reads: directly when already root, else under each elevation tool in turn until one runs it. A
// tool that did not run it (did not start; exit 126, dismissed; exit 127, not authorised) leads to
// the next; a script that ran and failed is not run again. False without udevadm or a temporary
// folder (nothing runs) or when no tool ran it successfully.
bool run_as_root(const RulesEnvironment& env, const std::string& script, const ProcessRunner& run);

} // namespace zelvar::qt
