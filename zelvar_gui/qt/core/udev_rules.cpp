/*
 * Produces the udev rules text, wraps it in a shell script that installs it, or makes one that
 * removes it, and runs such a script with root rights. RulesEnvironment::system() gathers the
 * paths and facts of the machine once, and the other functions read them from their parameter. The
 * generated text serves twice: rules_status compares it with the file on disk, and install_script
 * embeds it. run_as_root then puts the script in a temporary file and starts the shell on it
 * through the given ProcessRunner.
 */
#include "zelvar_gui/qt/core/udev_rules.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <grp.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>
#include <QTemporaryFile>
#include <fmt/format.h>

#include "zelvar/base/util.h"

namespace zelvar::qt {

namespace fs = std::filesystem;

const std::set<UsbId>& additional_hardware_ids() {
    static const std::set<UsbId> ids{{0x534c, 0x0001}, {0x1209, 0x53c0}, {0x1209, 0x53c1}};
    return ids;
}

std::string generate_rules_file(const std::set<UsbId>& ids, bool has_plugdev) {
    std::string text = "# Zelvar hardware wallet rules file\n";
    for (const auto& [vendor, product] : ids) {
        // Doubled braces are literal ones for fmt. The ids are padded to four lower-case hex
        // digits, since udev compares them as text: {0x534c, 0x0001} gives "534c" and "0001".
        text += fmt::format("SUBSYSTEMS==\"usb\", ATTRS{{idVendor}}==\"{:04x}\", "
                            "ATTRS{{idProduct}}==\"{:04x}\", ",
                            vendor, product);
        if (has_plugdev)
            text += "GROUP=\"plugdev\", ";
        text += "TAG+=\"uaccess\"\n";
    }
    return text;
}

std::vector<fs::path> find_elevation_tools(const std::string& search_path) {
    std::vector<fs::path> folders;
    // The position one past the end is still visited, as the empty entry after a final colon. For
    // "/usr/bin:" (9 characters) the second pass starts at 9, finds an empty entry, drops it and
    // moves on to 10, which ends the loop.
    for (size_t start = 0; start <= search_path.size();) {
        size_t end = search_path.find(':', start);
        if (end == std::string::npos)
            end = search_path.size();
        // An empty or relative entry names the working folder, which is no place to take a
        // tool from that is handed a root script.
        const fs::path folder = search_path.substr(start, end - start);
        if (folder.is_absolute())
            folders.push_back(folder);
        start = end + 1;
    }
    std::vector<fs::path> tools;
    // The names form the outer loop, so a pkexec in the last folder still comes before a gksudo in
    // the first.
    for (const char* name : GRAPHICAL_SUDOS)
        for (const fs::path& folder : folders) {
            const fs::path candidate = folder / name;
            std::error_code ec;
            // A folder can pass the X_OK test too, hence the check for a regular file. The error
            // code keeps an unreadable folder from throwing.
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
                tools.push_back(candidate);
                break;
            }
        }
    return tools;
}

RulesEnvironment RulesEnvironment::system() {
    RulesEnvironment env;
    env.rules_file = "/etc/udev/rules.d/20-zelvar-hw-wallets.rules";
    env.is_root = ::geteuid() == 0;
    env.has_plugdev = ::getgrnam("plugdev") != nullptr;
    // Without PATH, the system's default search path, as the shell would use.
    const char* path = std::getenv("PATH");
    env.elevation_tools = find_elevation_tools(path ? path : "/usr/bin:/bin");
    env.shell = "/bin/sh";
    // When none of these can be executed, udevadm stays empty and run_as_root refuses to start.
    for (const char* udevadm : {"/usr/bin/udevadm", "/bin/udevadm", "/sbin/udevadm"})
        if (::access(udevadm, X_OK) == 0) {
            env.udevadm = udevadm;
            break;
        }
    return env;
}

RulesStatus rules_status(const RulesEnvironment& env, const std::string& generated) {
    std::error_code ec;
    if (!fs::exists(env.rules_file, ec))
        return RulesStatus::NotInstalled;
    std::ifstream in(env.rules_file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that exists but cannot be opened reads as empty text, which differs from the
    // generated text with its header line, and so counts as needing an update.
    return in.bad() || text != generated ? RulesStatus::NeedsUpdate : RulesStatus::Installed;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // A single-quoted string cannot contain a quote, so the string is closed, an escaped quote
        // added and a new string opened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

namespace {

constexpr const char* DELIMITER = "ZELVAR_RULES_EOF";

// The fixed PATH decides which mktemp, mv and rm run, whatever the caller's environment holds.
// With set -e the first failing command ends the script, and its status is the one the caller
// gets.
std::string script_head() { return "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nset -e\numask 022\n"; }

std::string reload_line(const RulesEnvironment& env) {
    return shell_quote(env.udevadm.value_or("udevadm").string()) + " control --reload-rules\n";
}

} // namespace

std::string install_script(const RulesEnvironment& env, const std::string& rules_text) {
    // Hidden and without the ".rules" ending: udev never reads the half-written file.
    const fs::path temp =
        env.rules_file.parent_path() / ("." + env.rules_file.stem().string() + ".XXXXXX");
    std::string script = script_head();
    // The temporary file lies in the folder of the rules file, so the later mv is a rename within
    // one file system and replaces the old rules in one step.
    script += "tmp=$(mktemp " + shell_quote(temp.string()) + ")\n";
    // Also runs when set -e stops the script. After a successful mv the name no longer exists,
    // which rm -f accepts.
    script += "trap 'rm -f \"$tmp\"' EXIT\n";
    // A line in the rules text equal to the delimiter would end the here-document early;
    // generate_rules_file writes only lines that begin with "#" or "SUBSYSTEMS".
    script += std::string("cat > \"$tmp\" <<'") + DELIMITER + "'\n";
    script += rules_text;
    // The delimiter must stand on its own line; a text that already ends in a line feed gets
    // no further one, or the file would differ from the text.
    if (!rules_text.empty() && rules_text.back() != '\n')
        script += "\n";
    script += std::string(DELIMITER) + "\n";
    // mktemp creates the file with mode 0600. Without the wider mode rules_status, run by an
    // ordinary user, could not read the installed file and would report it as outdated.
    script += "chmod 0644 \"$tmp\"\n";
    script += "mv -f \"$tmp\" " + shell_quote(env.rules_file.string()) + "\n";
    // Comes after the mv, so udev reads the new file. If the reload fails, the script fails
    // although the rules are already in place.
    script += reload_line(env);
    return script;
}

std::string uninstall_script(const RulesEnvironment& env) {
    // With rm -f a rules file that is already gone is no error, and the reload still follows.
    return script_head() + "rm -f " + shell_quote(env.rules_file.string()) + "\n" +
           reload_line(env);
}

ProcessRunner default_process_runner() {
    return [](const std::string& program, const std::vector<std::string>& args) {
        QStringList list;
        for (const std::string& a : args)
            list << QString::fromStdString(a);
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QString::fromStdString(program), list);
        // Here and below -1 means no time limit, as the user may take long over a password dialog.
        // The calling thread is blocked until the program ends.
        if (!process.waitForStarted(-1))
            return -1;
        process.waitForFinished(-1);
        if (process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    };
}

namespace {

// The script in a new file of this user's only (0600; root reads it regardless), so that no
// other user can change what runs as root. The file goes when the object does.
std::unique_ptr<QTemporaryFile> script_file(const std::string& script) {
    // Not QDir::tempPath(): for a missing TMPDIR folder it gives an empty path, and the file
    // would land in the root folder.
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) {
        print_error("[udev rules] no temporary folder:", ec.message());
        return nullptr;
    }
    auto file = std::make_unique<QTemporaryFile>(
        QString::fromStdString((dir / "zelvar-udev-XXXXXX").string()));
    if (!file->open()) {
        print_error("[udev rules] cannot create a temporary file:",
                    file->errorString().toStdString());
        return nullptr;
    }
    const qint64 size = qint64(script.size());
    // The flush makes a full disk show up here; otherwise the shell could be started on a cut-off
    // script.
    if (file->write(script.data(), size) != size || !file->flush()) {
        print_error("[udev rules] cannot write", file->fileName().toStdString() + ":",
                    file->errorString().toStdString());
        return nullptr;
    }
    // Closing keeps the file on disk; it is removed when the QTemporaryFile is destroyed.
    file->close();
    return file;
}

} // namespace

bool run_as_root(const RulesEnvironment& env, const std::string& script, const ProcessRunner& run) {
    if (!env.udevadm) {
        print_error("[udev rules] no udevadm on this system: udev rules cannot be changed");
        return false;
    }
    print_error("[udev rules] running as root:\n" + script);
    // Must stay alive until the last run returns, since the shell opens the script by its path.
    const std::unique_ptr<QTemporaryFile> file = script_file(script);
    if (!file)
        return false;
    const std::string shell = env.shell.string(), path = file->fileName().toStdString();
    if (env.is_root)
        return run(shell, {path}) == 0;
    for (const fs::path& tool : env.elevation_tools) {
        const int status = run(tool.string(), {shell, path});
        if (status == 0)
            return true;
        // For example, 126 from pkexec moves on to gksudo; a 1 from gksudo then ends the loop with
        // false, and kdesudo is not tried.
        if (status == -1 || status == 126 || status == 127) {
            print_error("[udev rules]", tool.string(), "did not run the script, status", status);
            continue;
        }
        print_error("[udev rules] the script failed under", tool.string() + ", status", status);
        return false;
    }
    print_error("[udev rules] no elevation tool ran the script");
    return false;
}

} // namespace zelvar::qt
