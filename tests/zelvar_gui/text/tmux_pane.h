#pragma once
// A terminal for tests of the text interface: a tmux server of its own (one socket per pane)
// whose only pane runs a shell, so that the program's effect on the terminal can be checked
// after it ends. Keys go in with send-keys, the screen comes back through capture-pane. Every
// wait polls with a time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/unicode.h"

namespace zelvar::test {

class TmuxPane {
  public:
    // The tmux program on PATH, or absent.
    static std::optional<std::string> program() {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        size_t start = 0;
        while (start <= dirs.size()) {
            const size_t colon = dirs.find(':', start);
            const std::string dir = dirs.substr(start, colon - start);
            const std::string candidate = (dir.empty() ? "." : dir) + "/tmux";
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        return std::nullopt;
    }

    TmuxPane()
        : socket_("zelvar-text-" + std::to_string(::getpid()) + "-" +
                  std::to_string(next_socket()++)) {
        tmux({"new-session", "-d", "-x", "100", "-y", "50", "sh"});
    }
    ~TmuxPane() { tmux({"kill-server"}); }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    // Key names as send-keys reads them ("C-s", "Down", "Enter", "BSpace").
    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> args = {"send-keys", "-t", "0"};
        args.insert(args.end(), names.begin(), names.end());
        tmux(args);
    }
    void type(const std::string& text) { tmux({"send-keys", "-t", "0", "-l", text}); }
    // The terminal's new size reaches the program as a resize.
    void resize(int columns, int rows) {
        tmux({"resize-window", "-t", "0", "-x", std::to_string(columns), "-y",
              std::to_string(rows)});
    }

    // Clears the pane and runs the shell command, followed by a line that reports its status.
    void start(const std::string& command) {
        ++runs_;
        type("clear; " + command + "; echo \"[done " + std::to_string(runs_) + " $?]\"");
        keys({"Enter"});
    }
    // The status of the command last started, once it has ended; -1 after the time-out.
    int wait_done(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const std::regex done("\\[done " + std::to_string(runs_) + " (\\d+)\\]");
        std::smatch m;
        const std::string s = wait_until(
            [&](const std::string& screen) { return std::regex_search(screen, m, done); }, limit);
        return std::regex_search(s, m, done) ? std::stoi(m[1]) : -1;
    }

    // The visible screen, one line per row (trailing blanks dropped); with `escapes` the
    // attributes are included as escape sequences.
    std::string screen(bool escapes = false) {
        std::vector<std::string> args = {"capture-pane", "-p", "-t", "0"};
        if (escapes)
            args.push_back("-e");
        return tmux(args);
    }
    std::string wait_until(const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(15),
                           bool escapes = false) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string s;
        while (true) {
            s = screen(escapes);
            if (done(s) || std::chrono::steady_clock::now() > deadline)
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Waits for the text; fails the test (and returns the last screen) on time-out.
    std::string wait_for(const std::string& text, bool escapes = false,
                         std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const std::string s = wait_until(
            [&](const std::string& screen) { return screen.find(text) != std::string::npos; },
            limit, escapes);
        EXPECT_NE(s.find(text), std::string::npos) << "waited for: " << text << "\n" << s;
        return s;
    }

    // After the program ended: the shell's terminal has echo and canonical input again.
    bool terminal_is_normal() {
        start("stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo -e icanon -e -icanon | "
              "tr '\\n' ,");
        const int rc = wait_done();
        const std::string s = screen();
        return rc == 0 && s.find("icanon,echo,[done") != std::string::npos;
    }

    // The process the pane's shell runs in the foreground, or -1.
    pid_t foreground_child() {
        const std::string shell = tmux({"display-message", "-p", "-t", "0", "#{pane_pid}"});
        if (shell.empty())
            return -1;
        const std::string pid = std::to_string(std::stoi(shell));
        const std::string children = read_file("/proc/" + pid + "/task/" + pid + "/children");
        return children.empty() ? -1 : std::stoi(children);
    }

    // Row `y` of a capture.
    static std::string row(const std::string& screen, int y) {
        size_t start = 0;
        for (int i = 0; i < y; ++i) {
            start = screen.find('\n', start);
            if (start == std::string::npos)
                return "";
            ++start;
        }
        return screen.substr(start, screen.find('\n', start) - start);
    }
    // The column (in characters) where `text` starts on the row, or -1.
    static int column(const std::string& row_text, const std::string& text) {
        const size_t at = row_text.find(text);
        if (at == std::string::npos)
            return -1;
        return static_cast<int>(unicode::decode_utf8(row_text.substr(0, at)).size());
    }

  private:
    static int& next_socket() {
        static int n = 0;
        return n;
    }
    std::string tmux(const std::vector<std::string>& args) {
        static const std::optional<std::string> exe = program();
        // Without tmux the pane does nothing: the test skips before it uses it.
        if (!exe)
            return "";
        std::vector<std::string> argv = {*exe, "-L", socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::filesystem::path out = dir_ / "tmux.out";
        const pid_t pid = spawn_process(argv, out, dir_ / "tmux.err");
        int status = 0;
        if (pid > 0)
            ::waitpid(pid, &status, 0);
        return read_file(out);
    }

    TempDir dir_;
    std::string socket_;
    int runs_ = 0;
};

} // namespace zelvar::test

// Skips the test when tmux is not installed.
#define ZELVAR_REQUIRE_TMUX()                                                                      \
    if (!::zelvar::test::TmuxPane::program())                                                      \
    GTEST_SKIP() << "tmux is not installed"
