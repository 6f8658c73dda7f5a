/*
 * Runs Tor as a child process: finds the binary, launches it, reads the ports from its output and
 * follows its network state through a TorControlClient. start and stop work under lifecycle_, and
 * events raised by the thread inside them wait in pending_ until that lock is released, so a
 * handler may call start or stop itself. launch reads the output up to the bootstrap line, then a
 * reader thread takes over. mutex_ guards what these threads share, such as the status, the ports
 * and the pending events.
 */
#include "zelvar/network/tor/controller.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zelvar/base/json_truth.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/unicode.h"

extern char** environ;

namespace zelvar {

namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_LINE_BYTES = 4096;

// A stored port: an integer that is 0 (Tor chooses) or 1024-65535.
std::optional<int> checked_port(const json& value) {
    // A string "9050" or a fraction 9050.0 is refused, not converted.
    if (!value.is_number_integer())
        return std::nullopt;
    // The range is checked at 64 bits, before narrowing: 4294976346 would become 9050 as a 32-bit
    // int.
    int64_t v = value.get<int64_t>();
    if (v != 0 && (v < 1024 || v > 65535))
        return std::nullopt;
    return static_cast<int>(v);
}

bool is_executable(const fs::path& p) {
    std::error_code ec;
    // Folders carry the execute bit too, so access alone would accept a folder called "tor".
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Tor's output as UTF-8 text: a byte that does not begin a well-formed sequence becomes U+FFFD.
std::string utf8_with_replacement(const std::string& in) {
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4
        // is 14, so 3; 0xF0 >> 3 is 30, so 4. A continuation byte such as 0x80 fits none and gives
        // 0.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        // The bit patterns alone would let through overlong forms such as C0 80.
        if (ok && len > 1 && !unicode::is_valid_utf8(std::string_view(in).substr(i, len)))
            ok = false;
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            // Only one byte is skipped, so that a good character after a broken start survives: C3
            // 41 becomes U+FFFD and "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Returns true when the child has been collected and also when waitpid fails, in which case error
// holds the reason; callers must look at both. False means that the child still runs at the limit.
bool wait_exit(pid_t pid, std::chrono::milliseconds limit, int& error) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // WNOHANG makes waitpid return 0 at once while the child runs, so the loop can keep its
        // own deadline.
        pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR) {
            error = errno;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Must match the whole line: "[notice] Socks listener listening on port 9050." gives "Socks" and
// "9050".
const std::regex& listening_pattern() {
    static const std::regex re(R"(.*\[notice\] ([^ ]*) listener listening on port ([0-9]+)\.?$)");
    return re;
}
const std::regex& opened_pattern() {
    static const std::regex re(R"(Opened (\w+) listener connection \(ready\) on \S+:([0-9]+))");
    return re;
}

} // namespace

Event<TorController*>& TorController::status_changed() {
    static auto* event = new Event<TorController*>(); // fired from threads that may outlive main
    return *event;
}

Event<TorController*>& TorController::active_port_changed() {
    static auto* event = new Event<TorController*>();
    return *event;
}

TorController::TorController(std::shared_ptr<SimpleConfig> config, TorOptions options)
    : config_(std::move(config)), options_(std::move(options)) {
    if (!config_)
        throw std::logic_error("TorController: config must be set");
    // detect_tor stands first so that it runs, and records the binary, even when Tor is disabled.
    if (!detect_tor() && is_enabled()) {
        print_error("Tor enabled but no usable Tor binary found, disabling");
        config_->set_key("tor_enabled", false);
    }
    // A stored value that checked_port refuses is replaced by 0, so that get_socks_port does not
    // throw on it later.
    std::optional<int> port = checked_port(config_->get("tor_socks_port"));
    if (!port || *port == 0)
        config_->set_key("tor_socks_port", 0);
}

// Ends the child and its reader thread before the members they use are destroyed.
TorController::~TorController() { stop(); }

// The integrated binary wins over the first "tor" in the search path. The search works on local
// variables and takes mutex_ only to store the result.
bool TorController::detect_tor() {
    std::optional<fs::path> found;
    BinaryType type = BinaryType::MISSING;
    fs::path integrated = options_.integrated_binary.value_or([] {
        std::error_code ec;
        // The link names the running program, beside which "bin/tor" is expected. If it cannot be
        // read, the empty path sends the search on to PATH.
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : exe.parent_path() / "bin" / "tor";
    }());
    if (!integrated.empty() && is_executable(integrated)) {
        found = integrated;
        type = BinaryType::INTEGRATED;
    } else {
        const char* env = std::getenv("PATH");
        std::string path = options_.search_path.value_or(env ? env : "");
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find(':', start);
            // For "/usr/bin:/bin" the first round has start 0 and end 8, the second starts at 9
            // and takes the rest.
            std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
            // An empty entry, which a shell takes as the current folder, is skipped.
            if (!dir.empty() && is_executable(fs::path(dir) / "tor")) {
                found = fs::path(dir) / "tor";
                type = BinaryType::SYSTEM;
                break;
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    MutexLock lock(mutex_);
    binary_ = found;
    binary_type_ = type;
    return type != BinaryType::MISSING;
}

bool TorController::is_available() const { return tor_binary_type() != BinaryType::MISSING; }

bool TorController::is_enabled() const { return json_truthy(config_->get("tor_enabled", false)); }

void TorController::set_enabled(bool enabled) {
    config_->set_key("tor_enabled", enabled);
    if (enabled)
        start();
    else
        stop();
}

void TorController::set_socks_port(const json& port) {
    // Checked before the stop, so that a bad value leaves a running Tor alone.
    if (!checked_port(port))
        throw ValueError("TorController: invalid port");
    stop();
    config_->set_key("tor_socks_port", port);
    // Has no effect while Tor is disabled; the port is then used at the next start.
    start();
}

// The configured port, where 0 lets Tor choose; active_socks_port tells the one in use.
int TorController::get_socks_port() const {
    std::optional<int> port = checked_port(config_->get("tor_socks_port", 0));
    if (!port)
        throw ValueError("TorController: invalid port");
    return *port;
}

TorController::Status TorController::status() const {
    MutexLock lock(mutex_);
    return status_;
}
std::optional<int> TorController::active_socks_port() const {
    MutexLock lock(mutex_);
    return socks_port_;
}
std::optional<int> TorController::active_control_port() const {
    MutexLock lock(mutex_);
    return control_port_;
}
std::optional<fs::path> TorController::tor_binary() const {
    MutexLock lock(mutex_);
    return binary_;
}
TorController::BinaryType TorController::tor_binary_type() const {
    MutexLock lock(mutex_);
    return binary_type_;
}

void TorController::set_status(Status status) {
    {
        // Released before fire, which may take mutex_ itself and may run handlers that ask for the
        // status.
        MutexLock lock(mutex_);
        status_ = status;
    }
    fire(status_changed());
}

void TorController::set_port(bool socks, int port) {
    bool changed;
    {
        MutexLock lock(mutex_);
        std::optional<int>& slot = socks ? socks_port_ : control_port_;
        // An empty slot differs from every port, so the first port found counts as a change.
        changed = slot != port;
        slot = port;
    }
    // The control port completes what the network needs to move its proxy; the SOCKS port alone
    // does not fire.
    if (changed && !socks)
        fire(active_port_changed());
}

// Called by launch on the starting thread and later by the reader thread. Listeners other than
// Socks and Control are ignored.
void TorController::handle_message(const std::string& line) {
    if (is_verbose.load() && line.find("This port is not an HTTP proxy") == std::string::npos)
        print_msg(line);
    std::smatch m;
    if (!std::regex_match(line, m, listening_pattern()) &&
        !std::regex_search(line, m, opened_pattern()))
        return;
    int port = std::atoi(m[2].str().c_str());
    if (m[1] == "Socks")
        set_port(true, port);
    else if (m[1] == "Control")
        set_port(false, port);
}

void TorController::apply_liveness(const std::string& value) {
    // Tor's event says "UP" and its GETINFO answer "up", hence both spellings. Anything else
    // counts as not ready.
    Status next = (value == "UP" || value == "up") ? Status::READY : Status::STARTED;
    {
        MutexLock lock(mutex_);
        // Only a running Tor moves between STARTED and READY; an event that arrives during a stop
        // must not bring READY back.
        if (status_ != Status::STARTED && status_ != Status::READY)
            return;
        if (status_ == next)
            return;
        status_ = next;
    }
    fire(status_changed());
}

void TorController::on_event(const std::string& event) {
    const std::string prefix = "NETWORK_LIVENESS ";
    // "NETWORK_LIVENESS UP" passes on "UP"; other events are ignored.
    if (event.rfind(prefix, 0) == 0)
        apply_liveness(std::string(strip(event.substr(prefix.size()))));
}

fs::path TorController::data_dir() const {
    if (!config_->path)
        throw Error("no data directory");
    return *config_->path / "tor";
}

// Reads Tor's output into lines of at most MAX_LINE_BYTES (the rest of a longer line is
// dropped: the patterns' matcher recurses with its input) until `until` says stop, the output
// ends or the deadline passes. Returns false at the end of output or on time-out.
namespace {
// buffer and dropping belong to the caller, so that reading can resume in the middle of a line:
// launch stops at the bootstrap line, and the reader thread goes on with what is left. A null stop
// means that only the deadline, the end of output or on_line ends the loop.
template <class F>
bool read_lines(int fd, std::string& buffer, bool& dropping,
                std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop,
                F&& on_line) {
    for (;;) {
        size_t eol;
        while ((eol = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, eol);
            buffer.erase(0, eol + 1);
            // This is the tail of a line that was too long; its beginning has already been handed
            // on.
            if (dropping) {
                dropping = false;
                continue;
            }
            if (on_line(std::string(strip(utf8_with_replacement(line)))))
                return true;
        }
        // No line feed is left in the buffer here. With 5000 bytes waiting, the first 4096 go to
        // on_line as a line, and the rest is dropped up to the next line feed.
        if (buffer.size() > MAX_LINE_BYTES) {
            if (!dropping)
                on_line(
                    std::string(strip(utf8_with_replacement(buffer.substr(0, MAX_LINE_BYTES)))));
            dropping = true;
            buffer.clear();
        }
        if (stop && stop->load())
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        // At most 100 ms per wait, so the stop flag is noticed soon even when the deadline is
        // time_point::max().
        int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (rc <= 0)
            continue;
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return false;
        if (n > 0)
            buffer.append(chunk, static_cast<size_t>(n));
    }
}
} // namespace

// The thread inside start or stop holds lifecycle_, and a handler that called either would block
// on it; its events are therefore queued. Other threads run the handlers at once.
void TorController::fire(Event<TorController*>& event) {
    if (lifecycle_owner_.load() == std::this_thread::get_id()) {
        MutexLock lock(mutex_);
        pending_.push_back(&event);
        return;
    }
    event(this);
}

void TorController::fire_pending() {
    std::vector<Event<TorController*>*> events;
    {
        MutexLock lock(mutex_);
        // Swapped out so that the handlers run without mutex_ and events queued meanwhile go into
        // a fresh list.
        events.swap(pending_);
    }
    for (auto* e : events)
        (*e)(this);
}

void TorController::start() {
    {
        LockGuard<Mutex> lock(lifecycle_);
        lifecycle_owner_ = std::this_thread::get_id();
        start_locked();
        // Cleared while lifecycle_ is still held: any later, it could wipe out the id of the next
        // thread to enter.
        lifecycle_owner_ = std::thread::id();
    }
    fire_pending();
}

void TorController::stop() {
    {
        LockGuard<Mutex> lock(lifecycle_);
        lifecycle_owner_ = std::this_thread::get_id();
        stop_locked();
        lifecycle_owner_ = std::thread::id();
    }
    fire_pending();
}

// Runs with lifecycle_ held. A positive pid_ means that Tor is already running, so a second start
// changes nothing.
void TorController::start_locked() {
    if (pid_ > 0 || !is_enabled())
        return;
    if (!is_available()) {
        print_error("No Tor binary found");
        set_status(Status::ERRORED);
        return;
    }
    // launch has already cleaned up and set ERRORED.
    if (!launch())
        return;
    // The last reap left the flag set, and the new reader would stop at once.
    reader_stop_ = false;
    reader_ = start_thread(
        "Tor message reader",
        [this] {
            try {
                read_lines(output_fd_, line_buffer_, dropping_,
                           std::chrono::steady_clock::time_point::max(), &reader_stop_,
                           [this](const std::string& line) {
                               handle_message(line);
                               // Never asks to stop, so reading goes on until the output ends or
                               // reader_stop_ is set.
                               return false;
                           });
            } catch (const std::exception&) {
                print_exception("Exception in Tor message reader");
            }
        },
        ThreadOptions{.may_write_wallet = false});
    // Must come before connect_control, because apply_liveness ignores reports in any state but
    // STARTED and READY.
    set_status(Status::STARTED);
    connect_control();
}

// On true, Tor runs and has printed its bootstrap line. On false, the child and the pipe are gone
// and the status is ERRORED.
bool TorController::launch() {
    pid_t pid = -1;
    int fds[2] = {-1, -1};
    try {
        fs::path dir = data_dir();
        make_dir(dir);
        // An empty torrc and defaults file: a system torrc must add nothing (no other ports,
        // no relay) to what the options below say.
        fs::path empty = dir / "torrc-empty";
        std::ofstream(empty, std::ios::trunc).close();
        std::optional<fs::path> binary = tor_binary();
        int port = get_socks_port();
        std::vector<std::string> args = {binary->string(),
                                         "-f",
                                         empty.string(),
                                         "--defaults-torrc",
                                         empty.string(),
                                         "SocksPort",
                                         port == 0 ? "auto" : std::to_string(port),
                                         "ControlPort",
                                         "auto",
                                         "CookieAuthentication",
                                         "1",
                                         "DataDirectory",
                                         dir.string(),
                                         "Log",
                                         "NOTICE stdout",
                                         "__OwningControllerProcess",
                                         std::to_string(::getpid())};
        for (const auto& [key, value] : options_.extra_options) {
            args.push_back(key);
            args.push_back(value);
        }
        // The pointers lead into the strings of args, which must not change or go away before the
        // spawn. A null pointer ends the list.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        // O_CLOEXEC keeps both pipe ends out of child processes. The copies made by dup2 do not
        // inherit the flag, so Tor keeps its output and error streams.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw Error("pipe: " + os_error_text(errno));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Its own process group: a terminal interrupt aimed at us does not reach Tor, and stop
        // can end the group as a whole.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // 0 makes the child's own pid the group id, which is why reap can signal the group with
        // -pid.
        posix_spawnattr_setpgroup(&attr, 0);
        // posix_spawn returns the error number instead of setting errno.
        int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        // Tells the catch block that this end is closed. It had to be: while we held a write end,
        // reading would not see the end of output when Tor exits.
        fds[1] = -1;
        if (rc != 0)
            throw Error("spawn: " + os_error_text(rc));
        // From here on the catch block cleans up through reap, which also closes output_fd_;
        // before this it closes the pipe ends itself.
        pid_ = pid;
        output_fd_ = fds[0];
        // A half line from an earlier Tor must not be joined to the new output.
        line_buffer_.clear();
        dropping_ = false;
        auto deadline = std::chrono::steady_clock::now() + options_.bootstrap_timeout;
        bool bootstrapped = read_lines(output_fd_, line_buffer_, dropping_, deadline, nullptr,
                                       [this](const std::string& line) {
                                           handle_message(line);
                                           // Any percentage will do, "Bootstrapped 0%" included:
                                           // the line shows that Tor is up, while READY waits for
                                           // the liveness report.
                                           return line.find("Bootstrapped") != std::string::npos;
                                       });
        if (!bootstrapped)
            throw Error("no bootstrap line from Tor");
        return true;
    } catch (const std::exception& e) {
        if (fds[1] >= 0)
            ::close(fds[1]);
        if (pid_ > 0) {
            reap(false);
        } else if (fds[0] >= 0) {
            ::close(fds[0]);
        }
        print_error("Failed to start Tor", e.what());
        set_status(Status::ERRORED);
        return false;
    }
}

// Runs on the starting thread with lifecycle_ held. Any failure on the way stops the Tor just
// launched.
void TorController::connect_control() {
    std::optional<int> port = active_control_port();
    try {
        if (!port)
            throw TorControlError("Tor named no control port");
        control_ = std::make_unique<TorControlClient>(
            *port, [this](const std::string& event) { on_event(event); });
        // Tor refuses the commands below until the connection is authenticated.
        control_->authenticate_with_cookie(data_dir());
        // Ownership makes Tor exit when this control connection closes, so it does not outlive us.
        if (!control_->command("TAKEOWNERSHIP").ok() ||
            !control_->command("SETEVENTS NETWORK_LIVENESS").ok())
            throw TorControlError("Tor refused ownership or events");
        std::string version = control_->command("GETINFO version").value("version").value_or("");
        // A Tor whose network is already up sends no event for it.
        if (auto live = control_->command("GETINFO network-liveness").value("network-liveness"))
            apply_liveness(*live);
        // A fixed SOCKS port is printed in a form the listener line misses; ask for it.
        if (auto socks =
                control_->command("GETINFO net/listeners/socks").value("net/listeners/socks")) {
            size_t colon = socks->find(':');
            size_t end = socks->find_first_of("\" ", colon);
            if (colon != std::string::npos)
                if (auto p = parse_port(
                        socks->substr(colon + 1, end == std::string::npos ? end : end - colon - 1)))
                    if (active_socks_port() != *p) {
                        // set_port does not fire for the SOCKS port, and the event for the control
                        // port is already raised, so the event is raised here.
                        set_port(true, *p);
                        fire(active_port_changed());
                    }
        }
        print_error(fmt::format("started (Tor version {})", version));
    } catch (const std::exception& e) {
        print_error("Failed to connect to Tor control port", e.what());
        // Not stop(): this thread already holds lifecycle_.
        stop_locked();
    }
}

// Ends the child, collects its exit status and joins the reader; pid_ must be positive. With
// terminate_first Tor gets 1 second to leave by itself, then SIGTERM and 5 more, then SIGKILL.
// Without it, SIGKILL comes at once.
void TorController::reap(bool terminate_first) {
    pid_t pid = pid_;
    int error = 0;
    bool gone = terminate_first && wait_exit(pid, std::chrono::milliseconds(1000), error);
    if (!gone && terminate_first) {
        // The whole group first, the single process if that fails.
        if (::kill(-pid, SIGTERM) != 0 && ::kill(pid, SIGTERM) != 0)
            error = errno;
        if (error != ESRCH)
            gone = wait_exit(pid, std::chrono::milliseconds(5000), error);
    }
    // After an error there may be no child left to wait for. Otherwise the wait can block, since
    // SIGKILL cannot be ignored.
    if (!gone && error == 0) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // Whatever Tor left running in its group goes with it.
    ::kill(-pid, SIGKILL);
    if (error == ESRCH || error == ECHILD)
        print_error("Failed to terminate Tor process");
    pid_ = -1;
    // The reader sees the flag within about 100 ms. It is joined before output_fd_ is closed, so
    // that it does not read from a number the system has given away again.
    reader_stop_ = true;
    if (reader_.joinable()) {
        // A handler fired from the reader thread may have called stop, and a thread cannot join
        // itself.
        if (reader_.get_id() == std::this_thread::get_id())
            reader_.detach();
        else
            reader_.join();
    }
    ::close(output_fd_);
    output_fd_ = -1;
}

void TorController::stop_locked() {
    if (pid_ <= 0)
        return;
    set_status(Status::STOPPING);
    {
        // Emptied before the event is raised, so that no handler reads the port of a Tor that is
        // going away.
        MutexLock lock(mutex_);
        socks_port_.reset();
        control_port_.reset();
    }
    fire(active_port_changed());
    if (control_) {
        try {
            control_->command("SIGNAL HALT");
        } catch (const std::exception&) {
            // Tor may close the connection before it answers; the wait below decides.
        }
        // Closed before the child is collected, so that the client's thread is done with this
        // Tor's events.
        control_->close();
        control_.reset();
    }
    reap(true);
    set_status(Status::STOPPED);
    print_error("stopped");
}

} // namespace zelvar
