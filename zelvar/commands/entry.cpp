#include "zelvar/commands/entry.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <poll.h>
#include <set>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <openssl/crypto.h>

#include "zelvar/base/i18n.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/networks.h"
#include "zelvar/commands/daemon.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/random.h"
#include "zelvar/network/http_client.h"
#include "zelvar/network/network.h"
#include "zelvar/payments/payment_uri.h"
#include "zelvar/payments/payments_init.h"
#include "zelvar/payments/websockets.h"
#include "zelvar/slp/slp.h"
#include "zelvar/wallet/address_chain.h"
#include "zelvar/wallet/device_mgr.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace zelvar {

namespace {

[[noreturn]] void wallet_not_found() {
    throw ExitRequest{1, _("Error: Wallet file not found.") + "\n" +
                             _("Type 'zelvar create' to create a new wallet, or provide a path "
                               "to a wallet with the -w option")};
}

// The password given on the command line: the command's -W, else the global -wp.
std::optional<std::string> given_password(const json& options) {
    if (auto pw = json_string(options.value("password", json())))
        return pw;
    return json_string(options.value("wallet_password", json()));
}

[[noreturn]] void password_required() { throw ExitRequest{1, _("Error: Password required")}; }

// Without a terminal, end of input is no answer at all: taking it for "no password" would
// write secrets in clear or remove a wallet's password.
[[noreturn]] void no_password_at_end_of_input() {
    throw ExitRequest{1, _("Error: no password given (end of input)")};
}

// Index of the first word that is neither a global option nor the value of one.
size_t first_word_after_global_options(const std::vector<std::string>& args) {
    static const std::set<std::string, std::less<>> takes_value = {
        "-D", "--dir", "-w", "--wallet", "-wp", "--walletpassword"};
    size_t i = 0;
    while (i < args.size() && args[i].size() > 1 && args[i][0] == '-')
        i += takes_value.count(args[i]) ? 2 : 1;
    return i;
}

// One trailing line break, as `echo` and most editors add it to a value piped in.
std::string without_final_line_break(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
    }
    return text;
}

bool json_holds_key(const json& v, const std::string& key) {
    if (v.is_object()) {
        for (const auto& [k, x] : v.items())
            if (k == key || json_holds_key(x, key))
                return true;
    } else if (v.is_array()) {
        for (const auto& x : v)
            if (json_holds_key(x, key))
                return true;
    }
    return false;
}

// Echo off on the terminal for as long as the object lives, also when a signal ends the
// process during the prompt.
int g_tty_fd = -1;
termios g_saved_modes{};

extern "C" void restore_echo_and_reraise(int sig) {
    if (g_tty_fd >= 0)
        tcsetattr(g_tty_fd, TCSANOW, &g_saved_modes);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

struct EchoOff {
    explicit EchoOff(int fd) : fd_(fd) {
        if (tcgetattr(fd, &saved_) != 0)
            return;
        g_saved_modes = saved_;
        g_tty_fd = fd;
        old_int_ = std::signal(SIGINT, restore_echo_and_reraise);
        old_term_ = std::signal(SIGTERM, restore_echo_and_reraise);
        termios modes = saved_;
        modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(fd, TCSAFLUSH, &modes) == 0;
    }
    ~EchoOff() {
        if (active_)
            tcsetattr(fd_, TCSAFLUSH, &saved_);
        if (g_tty_fd == fd_) {
            std::signal(SIGINT, old_int_);
            std::signal(SIGTERM, old_term_);
            g_tty_fd = -1;
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
    void (*old_int_)(int) = SIG_DFL;
    void (*old_term_)(int) = SIG_DFL;
};

std::optional<std::string> read_fd_line(int fd) {
    std::string line;
    bool any = false;
    char c;
    while (true) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        any = true;
        if (c == '\n')
            break;
        line += c;
    }
    if (!any)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// The name a secret goes by in the warning: the long option, or the parameter's name.
std::string secret_display_name(const std::string& dest, const Command* cmd) {
    if (dest == "wallet_password")
        return "--walletpassword";
    if (cmd && cmd->find_param(dest))
        return dest;
    return "--" + dest;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// I/O

void EntryIO::out_line(std::string_view text) { out(std::string(text) + "\n"); }
void EntryIO::err_line(std::string_view text) { err(std::string(text) + "\n"); }

void ProcessIO::out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void ProcessIO::err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string ProcessIO::read_all_stdin() {
    std::string data;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
        data.append(buf, n);
    return data;
}

bool ProcessIO::stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> ProcessIO::read_line(const std::string& prompt) {
    return zelvar::read_line(prompt, stdin, stdout);
}

std::optional<std::string> ProcessIO::read_secret(const std::string& prompt) {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        err(prompt);
        return zelvar::read_line("", stdin, stderr);
    }
    std::optional<std::string> line;
    {
        write_fd(fd, prompt);
        EchoOff guard(fd);
        line = read_fd_line(fd);
    }
    write_fd(fd, "\n");
    ::close(fd);
    return line;
}

std::filesystem::path ProcessIO::cwd() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path() : p;
}

// ---------------------------------------------------------------------------------------------
// Arguments

ArgumentWords prepare_arguments(std::vector<std::string> args, EntryIO& io) {
    args.erase(std::remove_if(args.begin(), args.end(),
                              [](const std::string& a) { return a.rfind("-psn", 0) == 0; }),
               args.end());
    // "help" as the first word, or after global options and followed by a command name, asks
    // for help; a lone "help" after global options is the help command.
    const size_t first = first_word_after_global_options(args);
    if (first < args.size() && args[first] == "help" && (first == 0 || first + 1 < args.size())) {
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(first));
        args.push_back("-h");
    }
    ArgumentWords out;
    out.substituted.assign(args.size(), false);
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-") {
            if (io.stdin_is_terminal())
                throw ExitRequest{1, "Cannot get argument from stdin"};
            args[i] = without_final_line_break(io.read_all_stdin());
            out.substituted[i] = true;
            break;
        }
        if (args[i] == "?") {
            args[i] = io.read_line(_("Enter argument:")).value_or("");
            out.substituted[i] = true;
        } else if (args[i] == ":") {
            // An argument word cannot be absent: an empty answer is the empty text.
            auto secret = io.read_secret(_("Enter argument (will not echo):"));
            if (!secret)
                no_password_at_end_of_input();
            args[i] = std::move(*secret);
            out.substituted[i] = true;
        }
    }
    out.words = std::move(args);
    return out;
}

void insert_default_subcommand(ArgumentWords& w, const argparse::ArgumentParser& parser) {
    const auto names = parser.subparser_names();
    for (const auto& word : w.words)
        if (word == "-h" || word == "--help" ||
            std::find(names.begin(), names.end(), word) != names.end())
            return;
    w.words.insert(w.words.begin(), "gui");
    w.substituted.insert(w.substituted.begin(), false);
}

std::vector<std::string> literal_secrets(const argparse::ParseResult& parsed,
                                         const ArgumentWords& words) {
    const std::string cmd_name = parsed.values.value("cmd", std::string());
    const auto& table = known_commands();
    auto it = table.find(cmd_name);
    const Command* cmd = it == table.end() ? nullptr : &it->second;
    auto literal = [&](const std::string& dest) {
        auto s = parsed.sources.find(dest);
        if (s == parsed.sources.end() || s->second.empty())
            return false;
        return std::any_of(s->second.begin(), s->second.end(), [&](size_t i) {
            return i < words.substituted.size() && !words.substituted[i];
        });
    };
    std::vector<std::string> dests(parsed.secrets.begin(), parsed.secrets.end());
    // Secrets the table cannot mark by name alone.
    if (cmd_name == "serialize" && parsed.has("jsontx") &&
        json_holds_key(parsed.values.at("jsontx"), "privkey"))
        dests.push_back("jsontx");
    std::vector<std::string> out;
    for (const auto& dest : dests) {
        if (!literal(dest) || !parsed.has(dest))
            continue;
        // The daemon's own line stands in for this one.
        if (dest == "wallet_password" && cmd_name == "daemon")
            continue;
        if (cmd_name == "restore" && dest == "text" &&
            !keystore::is_private(strip(parsed.values.at(dest).is_string()
                                            ? parsed.values.at(dest).get<std::string>()
                                            : std::string())))
            continue;
        out.push_back(secret_display_name(dest, cmd));
    }
    return out;
}

std::string secret_warning(const std::string& name) {
    return fmt::format(fmt::runtime(_("Warning: the value of {} was given on the command line, "
                                      "where other users of this computer can see it; give ':' "
                                      "to type it without echo, or '-' to read it from "
                                      "standard input.")),
                       name);
}

json process_config_options(const argparse::ParseResult& parsed, const std::filesystem::path& cwd,
                            EntryIO& io) {
    json options = json::object();
    for (const auto& [k, v] : parsed.values.items())
        if (!v.is_null())
            options[k] = v;
    const std::string cmd = options.value("cmd", std::string());
    auto cv = config_variables().find(cmd);
    if (cv != config_variables().end())
        for (const auto& [var, help] : cv->second)
            options.erase(var);
    if (options.contains("server"))
        options["auto_connect"] = false;
    options["cwd"] = cwd.string();
    // There is no packaged build, so portable mode never applies; -P is accepted and ignored.
    options["portable"] = false;
    set_verbosity(json_is_true_or_nonzero(options.value("verbose", json(false))));
    const bool t = json_is_true_or_nonzero(options.value("testnet", json(false)));
    const bool t4 = json_is_true_or_nonzero(options.value("testnet4", json(false)));
    const bool s = json_is_true_or_nonzero(options.value("scalenet", json(false)));
    if (int(t) + int(t4) + int(s) > 1)
        throw ExitRequest{1, "Invalid combination of --testnet, --testnet4, and/or --scalenet"};
    if (t)
        set_testnet();
    else if (t4)
        set_testnet4();
    else if (s)
        set_scalenet();
    else if (!chain_params_installed()) // a test program's installed set stays active
        set_mainnet();
    if (options.contains("url")) {
        const std::string url =
            options["url"].is_string() ? options["url"].get<std::string>() : options["url"].dump();
        const std::string low = ascii_lower(url);
        bool ok = false;
        for (const auto& scheme : parseable_schemes())
            if (low.rfind(scheme + ":", 0) == 0)
                ok = true;
        if (!ok) {
            io.err_line("unknown command: " + url);
            throw ExitRequest{1, ""};
        }
    }
    return options;
}

void print_result(const std::optional<json>& result, EntryIO& io) {
    if (!result)
        return;
    if (result->is_string()) {
        io.out_line(result->get<std::string>());
        return;
    }
    if (result->is_object() && result->contains("error")) {
        const json& e = result->at("error");
        const bool non_empty = !(e.is_null() || (e.is_string() && e.get<std::string>().empty()) ||
                                 (e.is_boolean() && !e.get<bool>()));
        if (non_empty) {
            io.err_line(e.is_string() ? e.get<std::string>() : json_encode(e));
            return;
        }
    }
    io.out_line(json_encode(*result));
}

std::optional<std::string> prompt_password(EntryIO& io, const std::string& prompt, bool confirm) {
    std::optional<std::string> pw = io.read_secret(prompt);
    if (!pw)
        no_password_at_end_of_input();
    if (pw->empty())
        return std::nullopt;
    if (confirm) {
        std::optional<std::string> again = io.read_secret(_("Confirm: "));
        if (!again)
            no_password_at_end_of_input();
        if (*again != *pw)
            throw ExitRequest{1, _("Error: Passwords do not match.")};
    }
    return pw;
}

bool password_needed(const PasswordNeedInput& in) {
    if (in.requires_wallet && in.file_encrypted && !in.daemon_running)
        return true;
    return in.requires_password && (in.use_encryption || in.file_encrypted);
}

Command adjusted_command(const Command& entry, const json& options) {
    CallArgs args;
    for (const auto& name : entry.option_names())
        if (options.is_object() && options.contains(name))
            args.kwargs[name] = options.at(name);
    Command cmd = entry;
    cmd.requires_wallet = entry.needs_wallet(args);
    cmd.requires_password = entry.needs_password(args);
    return cmd;
}

// ---------------------------------------------------------------------------------------------
// Daemon seam

std::shared_ptr<DaemonClient> get_server(const SimpleConfig& config, double timeout_seconds) {
    return find_daemon(config, timeout_seconds);
}

// ---------------------------------------------------------------------------------------------
// Modes

std::optional<json> run_gui(EntryContext& ctx, const std::shared_ptr<SimpleConfig>& config,
                            json& options) {
    // Once, before the plug-in manager: it and the interface must see the same name.
    const std::string name =
        canonical_gui_name(json_string(config->get("gui")).value_or(std::string("qt")));
    {
        std::lock_guard g(config->lock);
        config->cmdline_options["gui"] = name;
    }
    options["gui"] = name;
    LockOrServer found = get_fd_or_server(*config);
    if (found.server) {
        // Anything but "ok" is the running daemon's reason for not opening a window.
        std::optional<json> reply = found.server->call("gui", options);
        if (reply && reply->is_string() && reply->get<std::string>() != "ok")
            throw ExitRequest{1, reply->get<std::string>()};
        return reply;
    }
    if (!find_gui(name)) {
        found.lock->remove_and_close();
        throw ExitRequest{
            1, fmt::format(fmt::runtime(_("The interface \"{}\" is not available in this build.")),
                           name)};
    }
    // The interface's own plug-in factories must be in the table before the manager calls them.
    if (GuiPrepare prepare = find_gui_prepare(name)) {
        try {
            prepare(ctx.plugin_table);
        } catch (...) {
            found.lock->remove_and_close();
            throw;
        }
    }
    init_plugins(ctx, config, name);
    auto daemon = Daemon::create(config, std::move(found.lock), true, ctx.plugins);
    daemon->start();
    auto stop_daemon = [&] {
        daemon->stop();
        daemon->join_for(std::chrono::milliseconds(5000));
    };
    try {
        daemon->init_gui();
    } catch (...) {
        stop_daemon();
        throw;
    }
    stop_daemon();
    return std::nullopt;
}

namespace {

size_t thread_count() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// The forked daemon's report to its parent: "ok", or the reason it could not start.
void report_to_parent(int fd, const std::string& text) {
    if (fd < 0)
        return;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0)
            break;
        p += n;
        left -= size_t(n);
    }
    ::close(fd);
}

// The forked daemon lets go of its caller: a session of its own (a hang-up of the caller's
// terminal no longer reaches it) and no descriptor of the caller's streams, so that
// `out=$(zelvar daemon start)`, a pipe or an ssh session return once the parent has ended.
void detach_from_caller() {
    std::fflush(nullptr);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        ::dup2(null, fd);
    if (null > STDERR_FILENO)
        ::close(null);
}

// SIGTERM, SIGINT and SIGHUP turn into a byte on a pipe; the main thread, waiting for the
// daemon, reads it and stops the daemon the way `daemon stop` does, outside the handler.
volatile std::sig_atomic_t g_stop_pipe_write = -1;

extern "C" void write_stop_byte(int) {
    const int saved = errno;
    const char byte = 1;
    if (g_stop_pipe_write >= 0) {
        // A full pipe already holds a stop request.
        [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe_write, &byte, 1);
    }
    errno = saved;
}

class StopSignals {
  public:
    static constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

    StopSignals() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            throw Error(std::string("daemon: pipe: ") + std::strerror(errno));
        g_stop_pipe_write = fds_[1];
        struct sigaction action {};
        action.sa_handler = write_stop_byte;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < std::size(SIGNALS); ++i)
            ::sigaction(SIGNALS[i], &action, &previous_[i]);
    }
    ~StopSignals() {
        for (size_t i = 0; i < std::size(SIGNALS); ++i)
            ::sigaction(SIGNALS[i], &previous_[i], nullptr);
        g_stop_pipe_write = -1;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Whether one of the signals arrived within `wait`.
    bool arrived(std::chrono::milliseconds wait) {
        pollfd p{fds_[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1)
            return false;
        char buf[64];
        while (::read(fds_[0], buf, sizeof buf) > 0) {
        }
        return true;
    }

  private:
    int fds_[2] = {-1, -1};
    struct sigaction previous_[std::size(SIGNALS)]{};
};

std::string read_report(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, size_t(n));
    ::close(fd);
    return out;
}

} // namespace

std::optional<json> run_start(EntryContext& ctx, const std::shared_ptr<SimpleConfig>& config,
                              json& options) {
    LockOrServer found = get_fd_or_server(*config);
    if (found.server)
        return found.server->call("daemon", options);
    // Everything that can fail is checked before `daemon start` reports success.
    get_rpc_credentials(*config);
    if (auto problem = websocket_config_problem(*config)) {
        found.lock->remove_and_close();
        throw ExitRequest{1, *problem};
    }
    if (auto dir = json_string(config->get("requests_dir"))) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::path(*dir) / "index.html", ec)) {
            found.lock->remove_and_close();
            throw ExitRequest{1, _("Requests directory not configured.")};
        }
    }
    int report_fd = -1;
    if (json_string(options.value("subcommand", json())) == "start") {
#ifdef __APPLE__
        found.lock->remove_and_close();
        throw ExitRequest{1, _("MacOS does not support this usage due to the way the platform "
                               "libraries work.") +
                                 "\n" +
                                 _("Please run the daemon without the 'start' option and "
                                   "manually detach/background the process.")};
#endif
        // A thread alive at fork would be missing in the child, with whatever it held.
        if (thread_count() != 1)
            throw std::logic_error("daemon start: the process must have one thread at fork");
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            throw Error(std::string("daemon start: pipe: ") + std::strerror(errno));
        const pid_t pid = ::fork();
        if (pid < 0)
            throw Error(std::string("daemon start: fork: ") + std::strerror(errno));
        if (pid > 0) {
            ::close(pipe_fds[1]);
            const std::string report = read_report(pipe_fds[0]);
            if (report == "ok") {
                ctx.io.err_line(fmt::format("starting daemon (PID {})", pid));
                std::fflush(nullptr);
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            throw ExitRequest{1, report.empty() ? _("The daemon could not be started.") : report};
        }
        ::close(pipe_fds[0]);
        report_fd = pipe_fds[1];
    }
    // From here on a signal stops the daemon in order, also while it is still starting.
    StopSignals stop_signals;
    try {
        init_plugins(ctx, config, "cmdline");
        auto daemon = Daemon::create(config, std::move(found.lock), false, ctx.plugins);
        if (!daemon->server) {
            const std::string reason = *daemon->server_error;
            if (report_fd >= 0) {
                report_to_parent(report_fd, reason);
                throw ExitRequest{1, ""};
            }
            throw ExitRequest{1, reason};
        }
        // Bound before the report, so that a port in use fails `daemon start` itself.
        if (websocket_server_host(*config)) {
            if (daemon->network) {
                auto notifier = std::make_shared<WebSocketServer>(config, daemon->network);
                notifier->start();
                daemon->websocket = std::move(notifier);
            } else {
                print_error("WebSocket notifier needs the network; not started");
            }
        }
        daemon->start();
        if (report_fd >= 0) {
            report_to_parent(report_fd, "ok");
            report_fd = -1;
            detach_from_caller();
        }
        while (!daemon->join_for(std::chrono::milliseconds(0))) {
            if (stop_signals.arrived(std::chrono::milliseconds(100))) {
                daemon->stop();
                daemon->join();
            }
        }
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        if (report_fd >= 0) {
            report_to_parent(report_fd, e.what());
            throw ExitRequest{1, ""};
        }
        throw;
    }
    return std::nullopt;
}

void init_daemon(EntryContext& ctx, json& options) {
    auto config = SimpleConfig::create(options);
    const auto path = config->get_wallet_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        wallet_not_found();
    // Read without the wallet's lock: a running daemon (or interface) that has the wallet loaded
    // holds it, and answers the load with that instance.
    std::optional<std::string> password;
    if (WalletStorage::read_file_flags(path).encrypted) {
        if (auto wp = json_string(options.value("wallet_password", json()))) {
            ctx.io.err_line(
                "Warning: unlocking wallet with commandline argument \"--walletpassword\"");
            password = wp;
        } else if (auto p = json_string(options.value("password", json()))) {
            // Only the command line's value: the configuration file would keep it in clear.
            password = p;
        } else {
            password = prompt_password(ctx.io, _("Password:"), false);
        }
        if (!password || password->empty())
            password_required();
    }
    options["password"] = password ? json(*password) : json();
}

std::optional<json> run_daemon(EntryContext& ctx, const std::shared_ptr<SimpleConfig>& config,
                               json& options) {
    const std::string sub = json_string(options.value("subcommand", json())).value_or("");
    if (sub == "load_wallet")
        init_daemon(ctx, options);
    if (sub.empty() || sub == "start")
        return run_start(ctx, config, options);
    if (auto server = get_server(*config, 2.0))
        return server->call("daemon", options);
    throw ExitRequest{1, _("Daemon not running")};
}

namespace {

// init_cmdline with the configuration already read from `options`.
Command settle_cmdline(EntryContext& ctx, json& options, bool server_running,
                       SimpleConfig& config) {
    const Command cmd = adjusted_command(get_command(options.value("cmd", std::string())), options);
    std::optional<std::filesystem::path> path;
    if (cmd.requires_wallet || cmd.requires_password)
        path = config.get_wallet_path();
    std::error_code ec;
    const bool exists = path && std::filesystem::exists(*path, ec);
    if (cmd.requires_wallet && !exists)
        wallet_not_found();
    if (cmd.name == "getprivatekeys") {
        ctx.io.err_line(_("WARNING: ALL your private keys are secret."));
        ctx.io.err_line(_("Exposing a single private key can compromise your entire wallet!"));
        ctx.io.err_line(_(
            "In particular, DO NOT use 'redeem private key' services proposed by third parties."));
    }
    PasswordNeedInput in;
    in.requires_wallet = cmd.requires_wallet;
    in.requires_password = cmd.requires_password;
    in.daemon_running = server_running;
    if (exists) {
        // Two flags, read without the file's lock (a running daemon may hold the wallet open)
        // and without building the storage that the command opens anyway.
        const WalletStorage::FileFlags flags = WalletStorage::read_file_flags(*path);
        in.file_encrypted = flags.encrypted;
        in.use_encryption = flags.use_encryption;
    }
    if (password_needed(in)) {
        // Only the command line's value (the command's -W, else the global -wp, else a prompt),
        // never the configuration file's.
        std::optional<std::string> pw = given_password(options);
        if (!pw)
            pw = prompt_password(ctx.io, _("Password:"), false);
        if (!pw || pw->empty())
            password_required();
        options["password"] = *pw;
    } else {
        options.erase("password");
    }
    if (cmd.name == "password" && !json_string(options.value("new_password", json()))) {
        auto np = prompt_password(ctx.io, _("New password:"), true);
        options["new_password"] = np ? json(*np) : json();
    }
    return cmd;
}

} // namespace

Command init_cmdline(EntryContext& ctx, json& options, bool server_running) {
    return settle_cmdline(ctx, options, server_running, *SimpleConfig::create(options));
}

void init_plugins(EntryContext& ctx, const std::shared_ptr<SimpleConfig>& config,
                  const std::string& gui_name) {
    if (!ctx.plugins)
        ctx.plugins = Plugins::create(config, gui_name, ctx.plugin_table);
}

namespace {
// Set by program_main: its run is the process's last work.
bool g_process_ends_after_run = false;
// Set by program_main: the random source's self-test is still to be made before the interfaces,
// the daemon or a new wallet start.
bool g_start_checks_pending = false;

// Before the interfaces, the daemon and a new wallet start their work. A single command makes
// neither step: the random source tests itself on its first draw, and the cryptographic library
// gets its first call when it is opened, on its first use (crypto/crypto.cpp), so that reading
// a balance loads neither the library nor the compression library of the test.
void run_start_checks() {
    if (!g_start_checks_pending)
        return;
    g_start_checks_pending = false;
    // The cryptographic library's first call, so that it registers no clean-up at exit: freeing
    // its tables one by one costs as much as a short command's own work, for memory the ending
    // process returns anyway. Its configuration file is still read, as on any first use.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Keys and nonces come from this source: a broken one must stop the program before anything
    // draws from it.
    if (!random_source_passes_self_test())
        throw ExitRequest{1, _("The system's secure random number source failed its self-test; "
                               "refusing to start.")};
}

// The interfaces, the daemon and a new wallet choose the curve backend before their threads
// start. A single command leaves it to its first use of a key (ecc() chooses it once, on any
// thread): reading a balance or a history never loads the curve library.
void run_start_checks_and_choose_curve() {
    run_start_checks();
    init_ecc();
}

// Commands that report the wallet's coins and nothing of its addresses but the coins' own: a
// stored address text damaged in the file has no coins, so their result is the same whether it
// is dropped at load or not, and its checksum need not be hashed (which would open the
// cryptographic library for nothing else).
bool reports_coins_only(const Command& cmd) {
    return cmd.name == "getbalance" || cmd.name == "listunspent";
}
} // namespace

std::optional<json> run_offline_command(EntryContext&, const Command& cmd,
                                        const std::shared_ptr<SimpleConfig>& config,
                                        json& options) {
    std::shared_ptr<Abstract_Wallet> wallet;
    const std::optional<std::string> password = json_string(options.value("password", json()));
    if (cmd.requires_wallet) {
        auto storage = std::make_shared<WalletStorage>(config->get_wallet_path());
        if (storage->is_encrypted())
            storage->decrypt(password.value_or(""));
        std::optional<StoredAddressChecksDeferred> unchecked;
        if (reports_coins_only(cmd))
            unchecked.emplace();
        wallet = Wallet(storage);
    }
    if (cmd.requires_password && wallet && wallet->has_password()) {
        try {
            wallet->check_password(password);
        } catch (const InvalidPassword&) {
            throw ExitRequest{1, _("Error: This password does not decode this wallet.")};
        }
    }
    CallArgs args = cmdline_call_args(cmd, options, *config);
    Commands commands(config, wallet, nullptr);
    std::optional<json> result = commands.call(cmd, std::move(args));
    if (wallet) {
        wallet->storage().write();
        if (g_process_ends_after_run) {
            // The file is written and the process ends after this command: the wallet's maps
            // (millions of nodes in a large wallet) go with the process instead of one by one.
            static auto* const kept = new std::vector<std::shared_ptr<Abstract_Wallet>>();
            kept->push_back(std::move(wallet));
        }
    }
    return result;
}

std::optional<json> run_cmdline(EntryContext& ctx, const std::shared_ptr<SimpleConfig>& config,
                                json& options) {
    auto server = get_server(*config, 2.0);
    const Command cmd = settle_cmdline(ctx, options, server != nullptr, *config);
    if (server)
        return server->call("run_cmdline", options);
    if (cmd.requires_network)
        throw ExitRequest{1, _("Daemon not running; try 'zelvar daemon start'")};
    // The configuration read for this run, given the passwords settled above: the file need not
    // be read again.
    {
        std::lock_guard g(config->lock);
        for (const char* key : {"password", "new_password"}) {
            if (auto it = options.find(key); it != options.end())
                config->cmdline_options[key] = *it;
            else
                config->cmdline_options.erase(key);
        }
    }
    if (!ctx.plugins)
        ctx.plugins = Plugins::create_for_one_command(config, "cmdline", ctx.plugin_table);
    std::optional<json> result = run_offline_command(ctx, cmd, config, options);
    // importprivkey reports a failed import as its result text, which RPC clients read as
    // such; a script on the command line needs the failure in the exit status too.
    if (cmd.name == "importprivkey" && result && result->is_string() &&
        result->get<std::string>().rfind("Error: ", 0) == 0) {
        print_result(result, ctx.io);
        throw ExitRequest{1, ""};
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// create and restore

namespace {

// The new wallet's password: -W (or -wp) when given, its warning already printed, else asked.
// Only the command line's value counts, never one kept in the configuration file.
std::optional<std::string> new_wallet_password(EntryContext& ctx, const SimpleConfig& config) {
    json given_options;
    {
        std::lock_guard g(config.lock);
        given_options = config.cmdline_options;
    }
    const std::optional<std::string> given = given_password(given_options);
    if (given)
        return given->empty() ? std::nullopt : given;
    return prompt_password(ctx.io,
                           _("Password (hit return if you do not wish to encrypt your wallet):"));
}

} // namespace

std::shared_ptr<Abstract_Wallet> create_wallet(EntryContext& ctx, SimpleConfig& config,
                                               const std::shared_ptr<WalletStorage>& storage) {
    const auto password = new_wallet_password(ctx, config);
    const auto passphrase = json_string(config.get("passphrase"));
    std::string seed_type = json_string(config.get("seed_type")).value_or("bip39");
    if (seed_type != "bip39" && seed_type != "mavrin" && seed_type != "standard")
        throw ExitRequest{1, "Unknown seed_type " + seed_type};
    const bool family = seed_type != "bip39";
    CreateWalletOptions o;
    o.passphrase = passphrase;
    o.password = password;
    o.encrypt_file = true;
    o.seed_type = seed_type;
    CreateWalletResult r = create_new_wallet(storage->path(), o);
    const std::string kind = family ? "mavrin" : "bip39";
    ctx.io.out_line(_("Your wallet generation seed is:"));
    ctx.io.out_line("    \"" + std::string(r.seed.get()) + "\"");
    ctx.io.out_line(_("Wallet seed format:") + " " + kind);
    if (!family)
        if (auto* ks = dynamic_cast<BIP32_KeyStore*>(r.wallet->get_keystore());
            ks && ks->has_derivation())
            ctx.io.out_line(_("Your wallet derivation path is:") + " " + *ks->derivation);
    ctx.io.out_line(_("Please keep your seed information in a safe place; if you lose it, you "
                      "will not be able to restore your wallet."));
    return r.wallet;
}

namespace {

constexpr double RESTORE_TIMEOUT_DEFAULT = 120.0;

void report_saved(EntryContext& ctx, const Abstract_Wallet& wallet) {
    ctx.io.out_line(
        fmt::format("Wallet saved in '{}'", standardize_path(wallet.storage().path()).string()));
}

// Seconds an online restore waits while nothing moves: no server found, no new header, no new
// address.
double restore_timeout(const SimpleConfig& config) {
    const json v = config.get("restore_timeout", RESTORE_TIMEOUT_DEFAULT);
    try {
        const double seconds = v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>();
        if (seconds > 0)
            return seconds;
    } catch (const std::exception&) {
    }
    return RESTORE_TIMEOUT_DEFAULT;
}

// What the user sees move while a restore synchronises.
struct SyncProgress {
    std::string server; // empty while none answers
    int height = 0;
    size_t addresses = 0;
    bool operator==(const SyncProgress&) const = default;
};

std::string progress_line(const SyncProgress& p) {
    return fmt::format(fmt::runtime(_("Server: {}, headers: {}, addresses: {}")),
                       p.server.empty() ? _("none yet") : p.server, p.height, p.addresses);
}

// Attaches the restored wallet to a network of its own until its history is in, then detaches
// and stops everything, so that the caller writes a file no thread touches any more. A restore
// that stops moving for restore_timeout seconds saves what it has and ends with status 1.
void recover_online(EntryContext& ctx, const std::shared_ptr<SimpleConfig>& config,
                    const std::shared_ptr<Abstract_Wallet>& wallet) {
    const double limit = restore_timeout(*config);
    auto network = Network::create(config);
    network->start();
    struct Stop {
        std::shared_ptr<Network> network;
        ~Stop() {
            network->stop();
            network->join();
        }
    } stop{network};
    wallet->start_threads(network);
    ctx.io.out_line(_("Recovering wallet..."));
    using Clock = std::chrono::steady_clock;
    bool timed_out = false;
    try {
        wallet->synchronize();
        // Up to date counts only once a server answered: before, the flag is the file's.
        bool connected_once = false;
        std::optional<SyncProgress> shown;
        SyncProgress seen;
        auto last_move = Clock::now();
        auto last_line = Clock::time_point();
        while (true) {
            if (!connected_once && network->is_connected()) {
                wallet->set_up_to_date(false);
                connected_once = true;
            }
            if (connected_once && wallet->is_up_to_date())
                break;
            const SyncProgress now{network->main_server(), network->get_local_height(),
                                   wallet->get_addresses().size()};
            const auto t = Clock::now();
            if (now != seen) {
                seen = now;
                last_move = t;
            }
            // One line per change, a new header run at most once a second.
            if (!shown || (*shown != now && (shown->server != now.server ||
                                             t - last_line >= std::chrono::seconds(1)))) {
                ctx.io.out_line(progress_line(now));
                shown = now;
                last_line = t;
            }
            if (t - last_move > std::chrono::duration<double>(limit)) {
                timed_out = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } catch (...) {
        wallet->stop_threads();
        throw;
    }
    const bool found = wallet->is_found();
    wallet->stop_threads();
    if (timed_out) {
        wallet->storage().write();
        report_saved(ctx, *wallet);
        throw ExitRequest{
            1, fmt::format(fmt::runtime(_("No progress from the servers for {} seconds; the "
                                          "restore stopped waiting. The wallet was saved and will "
                                          "finish synchronizing when it is next opened online. "
                                          "To restore without the network, remove the wallet "
                                          "file and run 'zelvar restore -o'.")),
                           limit)};
    }
    ctx.io.out_line(found ? _("Recovery successful") : _("Found no history for this wallet"));
}

} // namespace

std::shared_ptr<Abstract_Wallet> restore_wallet(EntryContext& ctx,
                                                const std::shared_ptr<SimpleConfig>& config_ptr,
                                                const std::shared_ptr<WalletStorage>& storage) {
    SimpleConfig& config = *config_ptr;
    const std::string text(strip(json_string(config.get("text")).value_or("")));
    if (text.size() > MAX_RESTORE_TEXT)
        throw ExitRequest{1, _("Error: Seed or key not recognized")};
    const auto passphrase = json_string(config.get("passphrase"));
    std::optional<std::string> password;
    if (keystore::is_private(text))
        password = new_wallet_password(ctx, config);
    RestoreWalletOptions o;
    o.passphrase = passphrase;
    o.password = password;
    // A restored key store keeps its secrets encrypted, but the file itself stays plain.
    o.encrypt_file = false;
    RestoreWalletResult r;
    try {
        r = restore_wallet_from_text(text, storage->path(), o);
    } catch (const ExitRequest&) {
        throw;
    } catch (const Error& e) {
        if (std::string(e.what()) == _("Seed or key not recognized"))
            throw ExitRequest{1, _("Error: Seed or key not recognized")};
        throw;
    }
    if (json_truthy(config.get("offline")))
        ctx.io.out_line(
            _("This wallet was restored offline. It may contain more addresses than displayed."));
    else
        recover_online(ctx, config_ptr, r.wallet);
    return r.wallet;
}

void run_non_rpc(EntryContext& ctx, const std::shared_ptr<SimpleConfig>& config) {
    const std::string cmd = json_string(config->get("cmd")).value_or("");
    auto storage = std::make_shared<WalletStorage>(config->get_wallet_path());
    const std::string exists_text = _("Error: Remove the existing wallet first!");
    if (storage->file_exists())
        throw ExitRequest{1, exists_text};
    std::shared_ptr<Abstract_Wallet> wallet;
    try {
        if (cmd == "create")
            wallet = create_wallet(ctx, *config, storage);
        else if (cmd == "restore")
            wallet = restore_wallet(ctx, config, storage);
        else
            throw std::logic_error("run_non_rpc: " + cmd);
        wallet->storage().write();
    } catch (const ExitRequest&) {
        throw;
    } catch (const Error& e) {
        // A file that appeared while a prompt waited is never replaced.
        if (std::string(e.what()) == _("Remove the existing wallet first!"))
            throw ExitRequest{1, exists_text};
        throw;
    }
    report_saved(ctx, *wallet);
    throw ExitRequest{0, ""};
}

// ---------------------------------------------------------------------------------------------
// The run

int run_main(const std::vector<std::string>& args, EntryIO& io, InternalPluginTable table) {
    EntryContext ctx{io, std::move(table), nullptr};
    int status = 0;
    try {
        const argparse::ArgumentParser parser = get_parser();
        ArgumentWords words = prepare_arguments(args, io);
        insert_default_subcommand(words, parser);
        argparse::ParseResult parsed;
        try {
            parsed = parser.parse_args(words.words);
        } catch (const argparse::HelpRequested& h) {
            io.out(h.help);
            if (!h.help.empty() && h.help.back() != '\n')
                io.out("\n");
            throw ExitRequest{0, ""};
        } catch (const argparse::UsageError& u) {
            io.err(u.full_text());
            throw ExitRequest{argparse::UsageError::exit_status, ""};
        }
        // Diagnostics follow -v from here on, before anything (the secret check included) logs.
        set_verbosity(parsed.values.contains("verbose") &&
                      json_is_true_or_nonzero(parsed.values["verbose"]));
        for (const auto& name : literal_secrets(parsed, words))
            io.err_line(secret_warning(name));
        json options = process_config_options(parsed, io.cwd(), io);
        const std::string cmd = options.value("cmd", std::string());
        if (cmd == "create" || cmd == "restore" || cmd == "gui" || cmd == "daemon") {
            bind_catalogue();
            run_start_checks_and_choose_curve();
        }
        auto config = SimpleConfig::create(options);
        std::optional<json> result;
        if (cmd == "create" || cmd == "restore")
            run_non_rpc(ctx, config);
        else if (cmd == "gui")
            result = run_gui(ctx, config, options);
        else if (cmd == "daemon")
            result = run_daemon(ctx, config, options);
        else
            result = run_cmdline(ctx, config, options);
        print_result(result, io);
    } catch (const ExitRequest& e) {
        if (!e.text.empty())
            io.err_line(e.text);
        status = e.status;
    } catch (const Error& e) {
        io.err_line(e.what());
        if (is_verbose)
            io.err_line(e.stack_text());
        status = 1;
    } catch (const std::exception& e) {
        io.err_line(e.what());
        if (is_verbose)
            io.err_line(describe_current_exception());
        status = 1;
    }
    if (ctx.plugins) {
        ctx.plugins->stop();
        ctx.plugins->join();
        ctx.plugins.reset();
    }
    return status;
}

int program_main(std::vector<std::string> args, InternalPluginTable plugin_table,
                 const std::function<void()>& register_interfaces) {
    // The start checks wait for the mode (run_main): a single command leaves the random
    // source's self-test to its first draw.
    g_start_checks_pending = true;
    // A closed pipe must surface as a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    setup_thread_excepthook();
    // Script-output protocols are registered before any transaction is parsed.
    slp::register_protocols();
    init_payments();
    // Plug-ins reach the wallet-type tables through the manager, which is built later.
    install_wallet_registries();
    // The plug-in manager builds the hardware-device manager through this factory.
    install_device_manager();
    if (register_interfaces)
        register_interfaces();
    MainThreadToken main_token;

    ProcessIO io;
    g_process_ends_after_run = true;
    int rc = run_main(args, io, std::move(plugin_table));

    // Background threads see their parent end, then are stopped and joined within 5 s.
    main_token.reset();
    if (!stop_all_daemon_threads()) {
        std::fflush(nullptr);
        _exit(rc);
    }
    return rc;
}

} // namespace zelvar
