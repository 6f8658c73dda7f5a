// The udev rules installer with its environment in a temporary folder: the rules text, the
// status read from disk, and the scripts run through fake elevation tools and a fake udevadm
// that record how they were called and what script file they were handed.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar_gui/qt/dialogs/hw_rules_dialog.h"

namespace zelvar::qt::test {
namespace {

namespace fs = std::filesystem;

const std::string HEADER = "# Zelvar hardware wallet rules file\n";

std::string line(const char* vendor, const char* product, bool plugdev) {
    return std::string("SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"") + vendor +
           "\", ATTRS{idProduct}==\"" + product + "\", " + (plugdev ? "GROUP=\"plugdev\", " : "") +
           "TAG+=\"uaccess\"\n";
}

TEST(UdevRules, GeneratedText) {
    EXPECT_EQ(generate_rules_file({{0x2b24, 0x0001}, {0x0001, 0xabcd}}, true),
              HEADER + line("0001", "abcd", true) + line("2b24", "0001", true));
    EXPECT_EQ(generate_rules_file({{0xffff, 0x0010}}, false), HEADER + line("ffff", "0010", false));
    // Duplicates and any insertion order give one text.
    std::set<UsbId> shuffled;
    for (UsbId id : {UsbId{9, 9}, UsbId{1, 2}, UsbId{9, 9}, UsbId{1, 1}})
        shuffled.insert(id);
    EXPECT_EQ(generate_rules_file(shuffled, false),
              generate_rules_file({{1, 1}, {1, 2}, {9, 9}}, false));
}

TEST(UdevRules, ShellQuoting) {
    EXPECT_EQ(shell_quote("/etc/udev/rules.d/x.rules"), "'/etc/udev/rules.d/x.rules'");
    EXPECT_EQ(shell_quote("a'b $(id)"), "'a'\\''b $(id)'");
}

// Sets an environment variable for a scope and puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A temporary system: the rules folder, a temporary folder of its own ("scripts", TMPDIR),
// fake tools and a fake udevadm that record each call in "calls" as "name argc first second",
// the script file handed over written as SCRIPT. A tool that runs the script first keeps a copy
// of it in "given" and its permission bits in "given-mode".
class RulesFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp / "rules.d");
        fs::create_directories(tmp / "scripts");
        env.rules_file = tmp / "rules.d" / "20-zelvar-hw-wallets.rules";
        env.is_root = false;
        env.has_plugdev = true;
        env.shell = "/bin/sh";
        env.udevadm = script("udevadm", "exit 0");
    }

    // An executable script that records its call, then runs `body`.
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path path = tmp / name;
        std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $# $1 $2\" | sed 's|"
                            << (tmp / "scripts").string() << "/zelvar[^ ]*|SCRIPT|' >> "
                            << (tmp / "calls").string() << "\n"
                            << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    fs::path runs_it(const std::string& name) {
        return script(name, "cp \"$2\" " + (tmp / "given").string() + "\nstat -c %a \"$2\" > " +
                                (tmp / "given-mode").string() + "\nexec \"$@\"");
    }
    fs::path refuses(const std::string& name, int status) {
        return script(name, "exit " + std::to_string(status));
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(tmp / "calls");
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    std::vector<std::string> folder(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp / name))
            out.push_back(e.path().filename().string());
        return out;
    }
    std::vector<std::string> rules_folder() const { return folder("rules.d"); }
    std::unique_ptr<InstallHardwareWalletSupportDialog> dialog() {
        return std::make_unique<InstallHardwareWalletSupportDialog>(
            nullptr, [this] { return ids; }, env);
    }

    zelvar::test::TempDir tmp;
    ScopedEnv tmpdir{"TMPDIR", (tmp / "scripts").string()};
    RulesEnvironment env;
    std::set<UsbId> ids{{0x1234, 0x5678}};
    ScriptedScope scope;
};

TEST_F(RulesFixture, InstallUninstallAndANewDevice) {
    env.elevation_tools = {runs_it("tool")};
    auto d = dialog();
    EXPECT_EQ(d->status_label()->text(), "Not installed");
    EXPECT_TRUE(d->status_label()->font().bold());
    EXPECT_FALSE(d->uninstall_button()->isEnabled());

    scope.prompts.answer_box(QMessageBox::Ok);
    d->install_button()->click();
    EXPECT_EQ(d->status_label()->text(), "Installed");
    EXPECT_FALSE(d->status_label()->font().bold());
    EXPECT_FALSE(d->install_button()->isEnabled());
    // No trailing blank line: the installed bytes are the generated text.
    EXPECT_EQ(zelvar::test::read_file(env.rules_file), d->generateRulesFile());
    EXPECT_EQ(d->generateRulesFile(), HEADER + line("1209", "53c0", true) +
                                          line("1209", "53c1", true) + line("1234", "5678", true) +
                                          line("534c", "0001", true));
    EXPECT_EQ(rules_folder(), std::vector<std::string>{"20-zelvar-hw-wallets.rules"});
    EXPECT_EQ((fs::status(env.rules_file).permissions() & fs::perms::all), fs::perms(0644));
    ASSERT_EQ(scope.prompts.boxes.size(), 1u);
    EXPECT_EQ(scope.prompts.boxes[0].text,
              "HW wallet udev rules have been successfully installed!");
    EXPECT_EQ(scope.prompts.boxes[0].informative_text,
              "Note: You may now need to disconnect & reconnect your HW wallet.");
    EXPECT_EQ(calls(), (std::vector<std::string>{"tool 2 /bin/sh SCRIPT",
                                                 "udevadm 2 control --reload-rules"}));

    ids.insert({0x4321, 0x0001});
    d->updateStatus();
    EXPECT_EQ(d->status_label()->text(), "Needs update");
    EXPECT_TRUE(d->install_button()->isEnabled());
    EXPECT_TRUE(d->uninstall_button()->isEnabled());

    scope.prompts.answer_box(QMessageBox::Ok);
    d->uninstall_button()->click();
    EXPECT_FALSE(fs::exists(env.rules_file));
    EXPECT_EQ(d->status_label()->text(), "Not installed");
    EXPECT_EQ(scope.prompts.boxes.back().text,
              "HW wallet udev rules have been successfully uninstalled!");
}

// The elevation tools are looked up by name along PATH, in their own order, the earliest
// folder winning; a directory, a file without the execute bit and the working folder's entries
// (empty or relative) are passed over.
TEST_F(RulesFixture, ElevationToolsAreFoundByNameOnThePath) {
    for (const char* folder : {"a/pkexec", "b", "c"})
        fs::create_directories(tmp / folder);
    std::ofstream(tmp / "a" / "kdesudo") << "#!/bin/sh\nexit 0\n";
    const fs::path pkexec = runs_it("b/pkexec");
    const fs::path gksudo = runs_it("b/gksudo");
    runs_it("c/gksudo");
    const fs::path kdesudo = runs_it("c/kdesudo");
    const std::string a = (tmp / "a").string(), b = (tmp / "b").string(), c = (tmp / "c").string();
    EXPECT_EQ(find_elevation_tools("relative:" + a + "::" + b + ":" + c),
              (std::vector<fs::path>{pkexec, gksudo, kdesudo}));
    EXPECT_EQ(find_elevation_tools(c + ":" + b),
              (std::vector<fs::path>{pkexec, runs_it("c/gksudo"), kdesudo}));
    EXPECT_TRUE(find_elevation_tools("").empty());

    // This system's environment takes them from PATH: the installer runs the first one found.
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    setenv("PATH", (b + ":" + saved).c_str(), 1);
    RulesEnvironment system = RulesEnvironment::system();
    setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(system.elevation_tools.empty());
    EXPECT_EQ(system.elevation_tools.front(), pkexec);
    system.rules_file = env.rules_file;
    system.udevadm = env.udevadm;
    system.is_root = false;
    InstallHardwareWalletSupportDialog d(
        nullptr, [this] { return ids; }, system);
    scope.prompts.answer_box(QMessageBox::Ok);
    d.install_button()->click();
    EXPECT_EQ(d.status_label()->text(), "Installed");
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(calls().front(), "b/pkexec 2 /bin/sh SCRIPT");
}

// Which tools run: a dismissed prompt moves on, a failed script stops, root needs none.
TEST_F(RulesFixture, ElevationToolOrder) {
    struct Row {
        const char* what;
        bool root;
        std::vector<std::pair<std::string, int>> tools; // -1: runs the script
        bool udevadm_fails;
        bool installed;
        std::vector<std::string> calls;
    } rows[] = {
        {"dismissed, then the next",
         false,
         {{"first", 126}, {"second", -1}},
         false,
         true,
         {"first 2 /bin/sh SCRIPT", "second 2 /bin/sh SCRIPT", "udevadm 2 control --reload-rules"}},
        {"not authorised, then the next",
         false,
         {{"first", 127}, {"second", -1}},
         false,
         true,
         {"first 2 /bin/sh SCRIPT", "second 2 /bin/sh SCRIPT", "udevadm 2 control --reload-rules"}},
        {"a failing script is not run again",
         false,
         {{"first", -1}, {"second", -1}},
         true,
         false,
         {"first 2 /bin/sh SCRIPT", "udevadm 2 control --reload-rules"}},
        {"a failing tool stops",
         false,
         {{"first", 1}, {"second", -1}},
         false,
         false,
         {"first 2 /bin/sh SCRIPT"}},
        {"root runs the shell itself",
         true,
         {{"first", -1}},
         false,
         true,
         {"udevadm 2 control --reload-rules"}},
        {"no tool at all", false, {}, false, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(tmp / "calls");
        fs::remove(env.rules_file);
        env.is_root = row.root;
        env.elevation_tools.clear();
        for (const auto& [name, status] : row.tools)
            env.elevation_tools.push_back(status < 0 ? runs_it(name) : refuses(name, status));
        env.udevadm = script("udevadm", row.udevadm_fails ? "exit 1" : "exit 0");
        auto d = dialog();
        scope.prompts.answer_box(QMessageBox::Ok);
        d->installClicked();
        EXPECT_EQ(calls(), row.calls);
        EXPECT_EQ(scope.prompts.boxes.back().text,
                  row.installed ? "HW wallet udev rules have been successfully installed!"
                                : "Error installing udev rules and/or user canceled.");
        // Never a temporary file left behind, whatever failed.
        for (const std::string& name : rules_folder())
            EXPECT_EQ(name, "20-zelvar-hw-wallets.rules");
        EXPECT_TRUE(folder("scripts").empty());
    }
}

// The script reaches the elevation tool found on PATH as a file of its own: exactly the
// install or uninstall script, readable by this user only, and gone once the tool is done.
TEST_F(RulesFixture, TheToolOnThePathIsHandedAPrivateScriptFileThatIsRemoved) {
    fs::create_directories(tmp / "bin");
    runs_it("bin/pkexec");
    RulesEnvironment system = [&] {
        ScopedEnv path("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
        return RulesEnvironment::system();
    }();
    system.rules_file = env.rules_file;
    system.udevadm = env.udevadm;
    system.is_root = false;
    InstallHardwareWalletSupportDialog d(
        nullptr, [this] { return ids; }, system);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));

    scope.prompts.answer_box(QMessageBox::Ok);
    QTest::mouseClick(d.install_button(), Qt::LeftButton);
    EXPECT_EQ(calls(), (std::vector<std::string>{"bin/pkexec 2 /bin/sh SCRIPT",
                                                 "udevadm 2 control --reload-rules"}));
    EXPECT_EQ(zelvar::test::read_file(tmp / "given"),
              install_script(system, d.generateRulesFile()));
    EXPECT_EQ(zelvar::test::read_file(tmp / "given-mode"), "600\n");
    EXPECT_TRUE(folder("scripts").empty());
    EXPECT_EQ(d.status_label()->text(), "Installed");

    fs::remove(tmp / "calls");
    scope.prompts.answer_box(QMessageBox::Ok);
    QTest::mouseClick(d.uninstall_button(), Qt::LeftButton);
    EXPECT_EQ(calls().front(), "bin/pkexec 2 /bin/sh SCRIPT");
    EXPECT_EQ(zelvar::test::read_file(tmp / "given"), uninstall_script(system));
    EXPECT_TRUE(folder("scripts").empty());
    EXPECT_EQ(d.status_label()->text(), "Not installed");
    EXPECT_EQ(scope.prompts.boxes.back().text,
              "HW wallet udev rules have been successfully uninstalled!");
}

// Without udevadm, or without a temporary folder to hand the script over in, nothing runs and
// both actions say they failed.
TEST_F(RulesFixture, WithoutUdevOrATemporaryFolderNothingRuns) {
    for (const bool no_udevadm : {true, false}) {
        SCOPED_TRACE(no_udevadm ? "no udevadm" : "no temporary folder");
        fs::remove(tmp / "calls");
        env.elevation_tools = {runs_it("tool")};
        if (no_udevadm)
            env.udevadm.reset();
        else
            env.udevadm = script("udevadm", "exit 0");
        ScopedEnv tmpdir("TMPDIR", (tmp / (no_udevadm ? "scripts" : "missing")).string());
        auto d = dialog();
        scope.prompts.boxes.clear();
        scope.prompts.answer_box(QMessageBox::Ok);
        scope.prompts.answer_box(QMessageBox::Ok);
        d->installClicked();
        d->uninstallClicked();
        EXPECT_TRUE(calls().empty());
        ASSERT_EQ(scope.prompts.boxes.size(), 2u);
        EXPECT_EQ(scope.prompts.boxes[0].text, "Error installing udev rules and/or user canceled.");
        EXPECT_EQ(scope.prompts.boxes[1].text,
                  "Error uninstalling udev rules and/or user canceled.");
        EXPECT_EQ(d->status_label()->text(), "Not installed");
        EXPECT_FALSE(fs::exists(tmp / "missing"));
    }
}

// The rules text is written as it is: nothing in it is expanded by the shell.
TEST_F(RulesFixture, TheRulesTextIsNeverExpanded) {
    env.is_root = true;
    const std::string text = "# $(id) and ${HOME}\n`touch " + (tmp / "pwned").string() +
                             "`\n\\ backslash 'quote' \"double\"\n";
    ASSERT_TRUE(run_as_root(env, install_script(env, text), default_process_runner()));
    EXPECT_EQ(zelvar::test::read_file(env.rules_file), text);
    EXPECT_FALSE(fs::exists(tmp / "pwned"));
    // A text without its final line feed still ends the here-document.
    ASSERT_TRUE(run_as_root(env, install_script(env, "no newline"), default_process_runner()));
    EXPECT_EQ(zelvar::test::read_file(env.rules_file), "no newline\n");
}

TEST(UdevRulesScript, StartsWithTheFixedPathAndQuotesEveryPath) {
    RulesEnvironment env;
    env.rules_file = "/etc/udev/rules.d/20-zelvar-hw-wallets.rules";
    env.udevadm = "/usr/bin/udevadm";
    const std::string head = "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nset -e\numask 022\n";
    EXPECT_EQ(uninstall_script(env),
              head + "rm -f '/etc/udev/rules.d/20-zelvar-hw-wallets.rules'\n'/usr/bin/udevadm' "
                     "control --reload-rules\n");
    const std::string install = install_script(env, "x\n");
    EXPECT_EQ(install.rfind(head, 0), 0u);
    EXPECT_NE(install.find("mktemp '/etc/udev/rules.d/.20-zelvar-hw-wallets.XXXXXX'"),
              std::string::npos);
    EXPECT_NE(install.find("<<'ZELVAR_RULES_EOF'\nx\nZELVAR_RULES_EOF\n"), std::string::npos);
}

} // namespace
} // namespace zelvar::qt::test
