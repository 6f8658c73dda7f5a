/*
 * Keeps one daemon per data directory and serves wallet commands through it over JSON-RPC. A start
 * goes through get_fd_or_server, which either creates a flocked lock file or returns a client for
 * the daemon that holds it. Daemon::create then stores the RPC credentials, writes the server's
 * address into the lock file, starts the network unless offline, and at last starts the server.
 * run() works off the request queue until stop() is called, then detaches the wallets, ends the
 * network and removes the lock last. Loaded wallets sit in one map under their standardized paths.
 */
#include "zelvar/commands/daemon.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <variant>

#include "zelvar/base/argparse.h"
#include "zelvar/base/base64.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/version.h"
#include "zelvar/crypto/random.h"
#include "zelvar/network/network.h"
#include "zelvar/payments/websockets.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace zelvar {

namespace fs = std::filesystem;

namespace {

// Wall-clock time rather than steady time, because the number goes into a file that other
// processes read.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string errno_text(int err) { return std::strerror(err); }

// The first few kB of an open file, read from its start; empty when it cannot be read.
std::string read_small_file(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    // pread takes its position from what has been read so far and leaves the descriptor's own
    // offset alone, so a polling caller gets the file from its start each time. The limit is
    // tested before each block: full blocks stop at 4096 bytes, while after short reads up to 4095
    // + 512 = 4607 can come back. An error midway returns what was read until then.
    while (out.size() < 4096 && (n = ::pread(fd, buf, sizeof buf, off_t(out.size()))) > 0)
        out.append(buf, size_t(n));
    return out;
}

// Device and inode together identify a file, so this detects that the path was removed or now
// names another file while the descriptor still holds the old one. If either lookup fails the
// answer is false.
bool same_file(int fd, const fs::path& path) {
    struct stat by_fd {};
    struct stat by_path {};
    return ::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 &&
           by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Lock file

fs::path get_lockfile(const SimpleConfig& config) {
    if (!config.path)
        throw Error("No data directory: the daemon needs one for its lock file");
    return *config.path / "daemon";
}

// A failure is logged and not thrown, which lets shutdown go on to close the descriptor.
void remove_lockfile(const fs::path& path) {
    if (::unlink(path.c_str()) == 0)
        print_error("Removed lockfile:", path.string());
    else
        print_error("Could not remove lockfile:", path.string(), errno_text(errno));
}

std::string format_lock_content(const LockContent& content) {
    char buf[64];
    // The shortest text of a double takes at most 24 characters, so the buffer cannot run out and
    // ec needs no test.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, content.created);
    std::string created(buf, end);
    // The reader wants a fraction, which the shortest form drops from whole seconds.
    if (created.find_first_of(".eE") == std::string::npos)
        created += ".0";
    return "((" + argparse::quote(content.host) + ", " + std::to_string(content.port) + "), " +
           created + ")";
}

// Any departure from the form gives no result, even a character after the last bracket. An empty
// or half-written file thus counts as not written yet, and talk_to_lock_holder tries again.
std::optional<LockContent> parse_lock_content(const std::string& text) {
    // ((HOST, PORT), CREATED) as format_lock_content writes it, read by hand: compiling the
    // equivalent std::regex cost a command sent to a running daemon a sixth of its start.
    std::string_view rest(text);
    // Removes the word when the rest begins with it and otherwise leaves the rest untouched. A
    // rest shorter than the word compares unequal, so the end of the text needs no test of its
    // own.
    const auto take = [&rest](std::string_view word) {
        if (rest.substr(0, word.size()) != word)
            return false;
        rest.remove_prefix(word.size());
        return true;
    };
    // The longest run, at least one character, of those `allowed` accepts.
    const auto run = [&rest](auto allowed) -> std::optional<std::string_view> {
        // The view returned points into `text`, which must outlive it; nothing is copied.
        size_t n = 0;
        while (n < rest.size() && allowed(rest[n]))
            ++n;
        if (n == 0)
            return std::nullopt;
        const std::string_view out = rest.substr(0, n);
        rest.remove_prefix(n);
        return out;
    };
    if (!take("(('"))
        return std::nullopt;
    const size_t quote = rest.find('\'');
    if (quote == std::string_view::npos)
        return std::nullopt;
    LockContent out;
    out.host = std::string(rest.substr(0, quote));
    rest.remove_prefix(quote + 1);
    if (!take(", "))
        return std::nullopt;
    const auto port = run([](char c) { return c >= '0' && c <= '9'; });
    if (!port || !take("), "))
        return std::nullopt;
    // This set of characters is a coarse filter: 1.7e+09 passes, but so does 1.2.3. Whether it is
    // a number is settled by from_chars below.
    const auto created = run([](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    });
    if (!created || rest != ")")
        return std::nullopt;
    auto [p_end, p_ec] = std::from_chars(port->data(), port->data() + port->size(), out.port);
    auto [c_end, c_ec] =
        std::from_chars(created->data(), created->data() + created->size(), out.created);
    // Both conversions must succeed and use up their whole run: for 1.2.3 from_chars stops after
    // 1.2, which the end test catches. A port too large for int fails by its error code, and 70000
    // by the upper bound.
    if (p_ec != std::errc() || c_ec != std::errc() || p_end != port->data() + port->size() ||
        c_end != created->data() + created->size() || out.port <= 0 || out.port > 65535)
        return std::nullopt;
    return out;
}

// Takes ownership of a descriptor that already carries the flock; the lock lasts as long as the
// descriptor stays open.
DaemonLock::DaemonLock(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

// Closing gives up the flock but leaves the file in place. The next daemon to start can then flock
// it, sees that it is stale and removes it; a proper end goes through remove_and_close.
DaemonLock::~DaemonLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

void DaemonLock::write_content(const LockContent& content) {
    const std::string text = format_lock_content(content);
    // Emptied first, or a shorter text would leave the tail of a longer one behind it. A reader
    // that comes between the two calls sees an empty file, which the parser rejects and the reader
    // polls again.
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        throw Error("Could not write the lock file " + path_.string() + ": " + errno_text(errno));
}

void DaemonLock::remove_and_close() {
    // A second call does nothing, and the -1 set at the end also keeps the destructor from closing
    // the descriptor twice.
    if (fd_ < 0)
        return;
    // The path may by now name another daemon's lock file, which must stay. The file is unlinked
    // before the close, while the flock is still ours, so nobody can flock it under this path in
    // between.
    if (same_file(fd_, path_))
        remove_lockfile(path_);
    ::close(fd_);
    fd_ = -1;
}

namespace {

// The lock is made under a name of its own, locked, and only then linked to "daemon", so that
// nobody ever sees the file unlocked. Returns the descriptor, or the errno of the failure.
std::variant<int, int> create_lock(const fs::path& path) {
    uint8_t nonce[8];
    system_random().fill(nonce);
    // The process id and 8 random bytes keep simultaneous starts apart, and O_EXCL refuses a name
    // that exists after all. The temporary file lies in the same directory because a hard link
    // cannot cross file systems.
    const fs::path temp = path.parent_path() / (".daemon." + std::to_string(::getpid()) + "." +
                                                bh2u(byte_span(nonce, sizeof nonce)));
    const int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    // Both alternatives of the variant are int, so the index and not the type tells them apart: 0
    // holds a descriptor, 1 an errno.
    if (fd < 0)
        return std::variant<int, int>(std::in_place_index<1>, errno);
    int err = 0;
    // link() fails with EEXIST when "daemon" exists, which makes test and creation one atomic
    // step; rename() would silently replace another daemon's file. The errno is saved at once
    // because the unlink after it may change it. The temporary name goes in either case, and on
    // success the flock stays, since it belongs to the open file and not to a name.
    if (::flock(fd, LOCK_EX) != 0 || ::link(temp.c_str(), path.c_str()) != 0)
        err = errno;
    ::unlink(temp.c_str());
    if (err != 0) {
        ::close(fd);
        return std::variant<int, int>(std::in_place_index<1>, err);
    }
    return std::variant<int, int>(std::in_place_index<0>, fd);
}

enum class Existing { gone, stale_removed, live };

struct LiveDaemon {
    std::shared_ptr<DaemonClient> client;
};

std::string not_a_regular_file(const fs::path& path) {
    return fmt::format(fmt::runtime(_("The daemon's lock file {} is not a regular file; remove it "
                                      "and try again.")),
                       path.string());
}

const char* const NOT_ANSWERING =
    "The daemon of this data directory is running but does not answer; try again, or stop it.";

// The daemon as found: its first call shows whether it takes our credentials, so that finding
// it costs no round trip of its own.
class LockHolderClient : public DaemonClient {
  public:
    explicit LockHolderClient(std::unique_ptr<JsonRpcClient> rpc) : rpc_(std::move(rpc)) {}
    // The refusal becomes an ExitRequest with status 1; other failures of the call pass through as
    // they are.
    std::optional<json> call(const std::string& method, const json& config_options) override {
        try {
            return rpc_->call(method, config_options);
        } catch (const RPCAuthRefused& e) {
            throw ExitRequest{1,
                              "The running daemon refused the RPC credentials: " + e.server_text};
        }
    }

  private:
    std::unique_ptr<JsonRpcClient> rpc_;
};

// Talks to the daemon whose lock `fd` is flocked by someone: waits up to `timeout` for the
// content and a connection that the daemon accepts, which the first call then uses. Absent when
// the lock turns out stale meanwhile (flockable: then it is left locked by `fd` for the caller).
std::optional<LiveDaemon> talk_to_lock_holder(const SimpleConfig& config, int fd, double timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (true) {
        // Tried in each round and before the content is read: if the holder has died, its flock is
        // free and the address in the file leads nowhere. On success the lock is kept for the
        // caller.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return std::nullopt;
        // The holder has its flock before its server exists and writes its address later, so a
        // locked file without usable content is normal during a start.
        if (auto content = parse_lock_content(read_small_file(fd))) {
            const auto credentials = read_rpc_credentials(config);
            // No reason to wait here: init_server stores the credentials before it writes the
            // address, so once there is an address they should be readable.
            if (!credentials)
                throw ExitRequest{1, fmt::format("No RPC credentials found in {}; cannot talk to "
                                                 "the running daemon.",
                                                 (*config.path / "config").string())};
            auto client = std::make_unique<JsonRpcClient>(content->host, content->port,
                                                          credentials->user, credentials->password);
            try {
                // This proves that something accepts connections at the address, not that the
                // credentials fit. A failed connection is logged and tried again until the
                // deadline.
                client->connect();
                return LiveDaemon{std::make_shared<LockHolderClient>(std::move(client))};
            } catch (const Error& e) {
                print_error("[get_server]", e.what());
            }
        }
        // Tested after an attempt, so a timeout of 0 still gives the daemon one try. Rounds are 50
        // ms apart.
        if (std::chrono::steady_clock::now() >= deadline)
            throw ExitRequest{1, NOT_ANSWERING};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Opens the lock file and talks to whoever holds its flock. Absent with `fd` at -1 when the file
// is gone; absent with `fd` open and flocked by us when it is stale, for the caller to remove.
std::optional<LiveDaemon> examine_lock(const SimpleConfig& config, const fs::path& path,
                                       double timeout, int& fd) {
    // Whatever sits at the path must not make us wait (a FIFO blocks a plain open) nor lead
    // elsewhere (a symbolic link).
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // O_NOFOLLOW makes open fail with ELOOP on a symbolic link. The other errors, a missing
        // file among them, are reported as gone, with fd at -1.
        if (errno == ELOOP)
            throw ExitRequest{1, not_a_regular_file(path)};
        return std::nullopt;
    }
    struct stat st {};
    // Checks the file actually opened, not the path, which could change between the two calls.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fd = -1;
        throw ExitRequest{1, not_a_regular_file(path)};
    }
    // On a live daemon or an exception the descriptor is closed and set to -1. After the return,
    // fd >= 0 therefore means one thing: the file is stale and we hold its flock.
    try {
        if (auto live = talk_to_lock_holder(config, fd, timeout)) {
            ::close(fd);
            fd = -1;
            return live;
        }
        return std::nullopt;
    } catch (...) {
        ::close(fd);
        fd = -1;
        throw;
    }
}

} // namespace

// Returns either a lock or a client, never both; the other member is null. Each round first tries
// to create the lock and, if that fails, looks at the file in its way.
LockOrServer get_fd_or_server(const SimpleConfig& config, double timeout) {
    const fs::path path = get_lockfile(config);
    constexpr int attempts = 5;
    std::string last_error;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const auto created = create_lock(path);
        if (created.index() == 0)
            return LockOrServer{std::make_unique<DaemonLock>(std::get<0>(created), path), nullptr};
        const int err = std::get<1>(created);
        // Trying again cannot cure these errors, nor the ENOTDIR below, so they end the program at
        // once. Others, EEXIST above all, lead on to the existing file.
        if (err == EACCES || err == EPERM || err == EROFS)
            throw ExitRequest{1, "Unable to create lockfile due to file system permission "
                                 "problems: " +
                                     errno_text(err)};
        if (err == ENOTDIR)
            throw ExitRequest{1, "Zelvar directory location at " + path.parent_path().string() +
                                     " is not a directory. Error was: " + errno_text(err)};
        last_error = errno_text(err);
        int fd = -1;
        if (auto live = examine_lock(config, path, timeout, fd))
            return LockOrServer{nullptr, live->client};
        if (fd < 0)
            continue; // gone meanwhile: try again
        // Stale: we hold its flock now, so no daemon can be using it. The path must still
        // name the file we locked, not a newer daemon's.
        if (same_file(fd, path))
            remove_lockfile(path);
        ::close(fd);
    }
    // Reached when five rounds each met a lock file that vanished or was stale, or a create error
    // that left no file to examine.
    throw ExitRequest{1, fmt::format("Unable to open/create lockfile at {} after {} attempts. "
                                     "Please check your filesystem setup. Last error was: {}",
                                     path.string(), attempts, last_error)};
}

// Looks without taking part: it creates no lock and leaves a stale file where it is, just closing
// the descriptor. Null means no data directory or no running daemon; a daemon that holds the lock
// but does not answer still throws ExitRequest.
std::shared_ptr<DaemonClient> find_daemon(const SimpleConfig& config, double timeout) {
    if (!config.path)
        return nullptr;
    int fd = -1;
    auto live = examine_lock(config, get_lockfile(config), timeout, fd);
    if (fd >= 0)
        ::close(fd);
    return live ? live->client : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Credentials

namespace {

// A stored value that is not text (a number from an old `setconfig`) counts as its JSON text.
std::optional<std::string> credential_text(const json& v) {
    // A stored null counts as no credential at all, not as the text "null".
    if (v.is_null())
        return std::nullopt;
    if (v.is_string())
        return v.get<std::string>();
    return v.dump();
}

} // namespace

std::string generate_rpc_password() {
    // 16 random bytes are 128 bits and give 24 Base64 characters, the last two being '=' padding.
    // Just '+' and '/' are exchanged for their URL alphabet counterparts; the padding stays.
    uint8_t raw[16];
    system_random().fill(raw);
    std::string text = base64_encode(byte_span(raw, sizeof raw));
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

RpcCredentials get_rpc_credentials(SimpleConfig& config) {
    auto user = credential_text(config.get("rpcuser"));
    auto password = credential_text(config.get("rpcpassword"));
    // The two are used as a pair. If one is missing, both are made anew and the one that was there
    // is overwritten.
    if (user && password)
        return RpcCredentials{*user, *password};
    RpcCredentials out{"user", generate_rpc_password()};
    config.set_key("rpcuser", out.user, false);
    config.set_key("rpcpassword", out.password, true);
    // Read back from the file because clients get the credentials from there. A file that could
    // not be written shows up as a difference here; the daemon runs on with the pair in memory and
    // warns.
    const json stored = read_user_config(config.path);
    if (!stored.is_object() || stored.value("rpcpassword", json()) != out.password)
        print_stderr("Warning: the RPC credentials could not be saved; clients cannot "
                     "authenticate.");
    return out;
}

std::optional<RpcCredentials> read_rpc_credentials(const SimpleConfig& config) {
    // Reads the file itself and not config.get(), so credentials that a daemon stored after this
    // process loaded its configuration are found too.
    json file = read_user_config(config.path);
    json cmdline;
    {
        // The options are copied under the lock and examined after it is released.
        std::lock_guard g(config.lock);
        cmdline = config.cmdline_options;
    }
    // Decides key by key: the command line wins, a null there falls through to the file. The user
    // can thus come from one source and the password from the other.
    auto value = [&](const char* key) -> std::optional<std::string> {
        if (cmdline.is_object() && cmdline.contains(key))
            if (auto v = credential_text(cmdline[key]))
                return v;
        if (file.is_object() && file.contains(key))
            return credential_text(file[key]);
        return std::nullopt;
    };
    auto user = value("rpcuser");
    auto password = value("rpcpassword");
    if (!user || !password)
        return std::nullopt;
    return RpcCredentials{*user, *password};
}

// ---------------------------------------------------------------------------------------------
// Interfaces

namespace {

// One mutex guards both maps, so a factory and its preparation are registered as one step.
struct GuiTable {
    Mutex mutex;
    std::map<std::string, GuiFactory> factories GUARDED_BY(mutex);
    std::map<std::string, GuiPrepare> prepares GUARDED_BY(mutex);
};
GuiTable& gui_table() {
    // A local static is constructed on first use, so a registration made during static
    // initialization finds the table ready.
    static GuiTable table;
    return table;
}

} // namespace

// Registering a name again replaces both entries.
void register_gui(const std::string& name, GuiFactory factory, GuiPrepare prepare) {
    GuiTable& t = gui_table();
    MutexLock g(t.mutex);
    t.factories[name] = std::move(factory);
    t.prepares[name] = std::move(prepare);
}

std::optional<GuiFactory> find_gui(const std::string& name) {
    GuiTable& t = gui_table();
    MutexLock g(t.mutex);
    auto it = t.factories.find(name);
    if (it == t.factories.end())
        return std::nullopt;
    // Returns a copy, so the factory is called after the mutex is released and may itself use the
    // table.
    return it->second;
}

GuiPrepare find_gui_prepare(const std::string& name) {
    GuiTable& t = gui_table();
    MutexLock g(t.mutex);
    auto it = t.prepares.find(name);
    // An unknown name and an interface registered without a preparation both give an empty
    // function, so the caller must test it before calling.
    return it == t.prepares.end() ? GuiPrepare{} : it->second;
}

// Other names come back unchanged, known or not; whether an interface exists is for find_gui to
// say.
std::string canonical_gui_name(const std::string& name) {
    return name == "lite" || name == "classic" ? "qt" : name;
}

// ---------------------------------------------------------------------------------------------
// Daemon

namespace {

// No name is resolved: apart from "localhost" just numeric addresses can count as loopback, and
// any other host name is treated as remote.
bool is_loopback(const std::string& host) {
    if (host == "localhost")
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// What a command changed reaches the file before its answer, as on the offline path: a daemon
// that ends without `daemon stop` (a signal, a crash, a power cut) loses nothing it confirmed.
// Nothing is written when nothing changed.
std::optional<json> call_and_save(Commands& commands, const Command& cmd, CallArgs args) {
    // A command that throws skips the write below, so what it changed before failing is not saved
    // by this call.
    std::optional<json> result = commands.call(cmd, std::move(args));
    if (const auto wallet = commands.wallet())
        wallet->storage().write();
    return result;
}

// `{!r}` of a list: its elements quoted, in brackets.
std::string quoted_list(const json& list) {
    // Elements that are not text are quoted as their JSON text, so the list "a", 1 reads as ['a',
    // '1'] in a message.
    std::vector<std::string> parts;
    for (const auto& v : list)
        parts.push_back(argparse::quote(v.is_string() ? v.get<std::string>() : v.dump()));
    return "[" + fmt::format("{}", fmt::join(parts, ", ")) + "]";
}

} // namespace

std::shared_ptr<Daemon> Daemon::create(std::shared_ptr<SimpleConfig> config,
                                       std::unique_ptr<DaemonLock> lock, bool is_gui,
                                       std::shared_ptr<Plugins> plugins, Options options) {
    auto daemon = std::make_shared<Daemon>(Token{}, std::move(config), std::move(lock),
                                           std::move(plugins), std::move(options));
    // Clients learn where to connect before the network exists: a slow network start must not
    // pass for a dead daemon.
    daemon->init_server(is_gui);
    // Offline, network and fx stay null, and the code that uses the network later tests for that.
    if (!json_truthy(daemon->config->get("offline"))) {
        daemon->network = Network::create(daemon->config);
        daemon->network->start();
        daemon->fx = std::make_shared<FxThread>(*daemon->config, daemon->network);
        if (daemon->fx->is_supported())
            daemon->network->add_jobs({daemon->fx});
    }
    // Made before the server starts, because the registered command methods dereference it. It has
    // no wallet until a load_wallet request sets one.
    daemon->cmd_runner_ = std::make_shared<Commands>(daemon->config, nullptr, daemon->network);
    // The server is null when init_server failed; server_error then holds the reason.
    if (daemon->server)
        daemon->server->start();
    return daemon;
}

Daemon::Daemon(Token, std::shared_ptr<SimpleConfig> config_, std::unique_ptr<DaemonLock> lock,
               std::shared_ptr<Plugins> plugins_, Options options)
    : config(std::move(config_)), plugins(std::move(plugins_)), options_(std::move(options)),
      lock_(std::move(lock)) {}

Daemon::~Daemon() {
    // Covers a daemon whose run() was never called. It follows the order of run(): requests first,
    // then the websocket, the network, and the lock at the end.
    if (server) {
        server->queue().close(_("Daemon is stopping"));
        server->stop();
    }
    if (websocket)
        websocket->stop();
    if (network) {
        network->stop();
        network->join();
    }
    // Never started, or its loop is over: the lock is ours to remove.
    if (lock_)
        lock_->remove_and_close();
}

void Daemon::init_server(bool is_gui) {
    const std::string host = json_string(config->get("rpchost")).value_or("127.0.0.1");
    int port = 0;
    // Any failure in this block, from an unreadable port to a refused host, leaves the server null
    // and its text in server_error instead of throwing out of Daemon::create.
    try {
        // Without a setting the port is 0, for which the system picks a free one. That is why the
        // lock file below gets the port from the server and not from this variable.
        const json p = config->get("rpcport", 0);
        port = p.is_string() ? std::stoi(p.get<std::string>()) : p.get<int>();
        // Listening beyond this machine takes an explicit rpc_allow_remote, and even then a
        // warning is printed.
        if (!is_loopback(host)) {
            if (!json_truthy(config->get("rpc_allow_remote")))
                throw Error(fmt::format("rpchost {} is not a loopback address; set "
                                        "rpc_allow_remote to true to allow it",
                                        host),
                            false);
            print_stderr(fmt::format("WARNING: the RPC interface listens on {} without "
                                     "encryption; credentials and wallet passwords cross the "
                                     "network in clear.",
                                     host));
        }
        const RpcCredentials credentials = get_rpc_credentials(*config);
        server = std::make_unique<VerifyingJSONRPCServer>(host, port, false, credentials.user,
                                                          credentials.password, options_.server);
    } catch (const std::exception& e) {
        server.reset();
        server_error =
            fmt::format("Warning: cannot initialize RPC server on host {} {}", host, e.what());
        // The entry reports it when it ends a daemon for it; an interface runs on without RPC.
        if (is_gui)
            print_stderr(*server_error);
        return;
    }
    // Stands after the server is made, since its address is what clients need, and outside the
    // try, so a lock file that cannot be written does end the start.
    if (lock_)
        lock_->write_content(LockContent{server->host(), server->port(), now_seconds()});
    register_methods();
}

void Daemon::register_methods() {
    // A request without parameters is handled as null options.
    auto option_map = [](const CallArgs& a) { return a.args.empty() ? json() : a.args[0]; };
    const std::vector<std::string> one = {"config_options"};
    server->register_method("ping", RpcMethod{{}, {}, [](CallArgs) { return json(true); }, true});
    server->register_method("gui", RpcMethod{one, {}, [this, option_map](CallArgs a) {
                                                 return std::optional<json>(run_gui(option_map(a)));
                                             }});
    server->register_method("daemon",
                            RpcMethod{one, {}, [this, option_map](CallArgs a) {
                                          return std::optional<json>(run_daemon(option_map(a)));
                                      }});
    for (const auto& [name, cmd] : known_commands()) {
        // These methods share cmd_runner_ and so work on the wallet that the last load_wallet
        // request set; run_cmdline builds its own Commands for each request. The lambda holds a
        // reference to the entry in the command table, not to the loop variable, so it outlives
        // the loop.
        server->register_method(
            name, RpcMethod{cmd.param_names(), cmd.option_names(), [this, &cmd = cmd](CallArgs a) {
                                return call_and_save(*cmd_runner_, cmd, a);
                            }});
    }
    server->register_method("run_cmdline", RpcMethod{one, {}, [this, option_map](CallArgs a) {
                                                         return run_cmdline(option_map(a));
                                                     }});
}

void Daemon::run() {
    // Each turn waits at most 100 ms for work, so an idle daemon notices stop() within about that
    // time. Without a server the same pause keeps the loop from spinning.
    while (is_running()) {
        if (server)
            server->queue().run_one(std::chrono::milliseconds(100));
        else
            wait_turn(std::chrono::milliseconds(100));
    }
    if (server)
        server->queue().close(_("Daemon is stopping"));
    // The wallets are taken out of the map under the mutex and detached after it is released,
    // because detaching saves files and would hold up anyone who looks up a wallet.
    std::vector<std::shared_ptr<Abstract_Wallet>> loaded;
    {
        MutexLock g(wallets_mutex_);
        for (auto& [path, wallet] : wallets_)
            loaded.push_back(wallet);
        wallets_.clear();
    }
    for (const auto& wallet : loaded)
        detach_wallet(wallet);
    // Before the network, so that it sends no subscription to a network going away.
    if (websocket)
        websocket->stop();
    if (network) {
        print_error("shutting down network");
        network->stop();
        network->join();
    }
    on_stop();
    if (server)
        server->stop();
    // Only now, with every wallet saved: a new daemon may open them.
    if (lock_) {
        lock_->remove_and_close();
        lock_.reset();
    }
}

// The shutdown itself is done by run() once its loop sees that the daemon is no longer running. A
// stop request therefore gets its answer before the wallets are detached.
void Daemon::stop() {
    print_error("stopping");
    DaemonThread::stop();
}

void Daemon::attach_wallet(const std::shared_ptr<Abstract_Wallet>& wallet) {
    // Online, the wallet's cleaner, synchronizer and verifier start; offline it is served from
    // its file alone.
    if (network)
        wallet->start_threads(network);
}

void Daemon::detach_wallet(const std::shared_ptr<Abstract_Wallet>& wallet) {
    // A given hook replaces the default completely, so saving the wallet and writing its file are
    // then its duty.
    if (options_.stop_wallet_threads) {
        options_.stop_wallet_threads(wallet);
        return;
    }
    // Saves what the jobs changed and writes the file, online or not.
    wallet->stop_threads();
}

// Gives the wallet and an empty text, or null and the reason. A wrong password is the exception:
// it is thrown, so the caller can tell it from other failures.
std::pair<std::shared_ptr<Abstract_Wallet>, std::string>
Daemon::load_wallet(const fs::path& path, const std::optional<std::string>& password) {
    const fs::path key = standardize_path(path);
    // Held for the whole load, so two requests for one path cannot build two wallets over the same
    // file. The map's own mutex is taken just briefly, and lookups need not wait for a decryption.
    MutexLock loading(loading_mutex_);
    if (auto loaded = get_wallet(key))
        return {loaded, ""};
    std::shared_ptr<Abstract_Wallet> wallet;
    try {
        // With manual upgrades, a file that needs a split or an upgrade is reported by the checks
        // below instead of being changed while it is opened.
        auto storage = std::make_shared<WalletStorage>(key, /*manual_upgrades=*/true);
        if (!storage->file_exists())
            return {nullptr, "not found"};
        // Decryption comes before the split, upgrade and action checks, because these depend on
        // the contents of the file.
        if (storage->is_encrypted()) {
            if (!password)
                return {nullptr, "encrypted and no password given"};
            storage->decrypt(*password);
        }
        if (storage->requires_split())
            return {nullptr, "needs a split"};
        if (storage->requires_upgrade())
            return {nullptr, "needs an upgrade"};
        if (storage->get_action())
            return {nullptr, "has an unfinished set-up action"};
        wallet = Wallet(storage);
    } catch (const InvalidPassword&) {
        throw;
    } catch (const std::exception& e) {
        return {nullptr, e.what()};
    }
    // Attached before it enters the map, so whoever finds it there gets a wallet whose threads
    // have been started.
    attach_wallet(wallet);
    {
        MutexLock g(wallets_mutex_);
        wallets_[key] = wallet;
    }
    return {wallet, ""};
}

std::shared_ptr<Abstract_Wallet>
Daemon::add_wallet(const std::shared_ptr<Abstract_Wallet>& wallet) {
    MutexLock loading(loading_mutex_);
    MutexLock g(wallets_mutex_);
    // try_emplace keeps a wallet already stored under the path, so the caller must go on with the
    // one returned, which may not be the one passed in. The two mutexes are taken in the same
    // order as in load_wallet.
    return wallets_.try_emplace(standardize_path(wallet->storage().path()), wallet).first->second;
}

std::shared_ptr<Abstract_Wallet> Daemon::get_wallet(const fs::path& path) const {
    // Different spellings of one path must lead to one entry, so lookups standardize the path just
    // as the inserts do.
    const fs::path key = standardize_path(path);
    MutexLock g(wallets_mutex_);
    auto it = wallets_.find(key);
    return it == wallets_.end() ? nullptr : it->second;
}

void Daemon::stop_wallet(const fs::path& path) {
    const fs::path key = standardize_path(path);
    std::shared_ptr<Abstract_Wallet> wallet;
    {
        MutexLock g(wallets_mutex_);
        auto it = wallets_.find(key);
        if (it == wallets_.end())
            return;
        // This copy keeps the wallet alive after the entry is erased. From then on lookups miss
        // it, and it is detached without the mutex held.
        wallet = it->second;
        wallets_.erase(it);
    }
    // Direct RPC commands must not go on writing a stopped (or deleted) wallet.
    if (cmd_runner_ && cmd_runner_->wallet() == wallet)
        cmd_runner_->set_wallet(nullptr);
    detach_wallet(wallet);
}

bool Daemon::delete_wallet(const fs::path& path) {
    // Stopping comes first because detaching writes the file: the other way round, the deleted
    // file could be written anew. The result is false when there was no file or it could not be
    // removed.
    stop_wallet(path);
    std::error_code ec;
    return fs::remove(standardize_path(path), ec);
}

json Daemon::status() const {
    // Needs a network; run_daemon answers "Daemon offline" by itself when there is none.
    const Network::Parameters params = network->get_parameters();
    json wallets = json::object();
    {
        MutexLock g(wallets_mutex_);
        for (const auto& [path, wallet] : wallets_)
            wallets[path.string()] = wallet->is_up_to_date();
    }
    return json{
        {"path", config->path ? standardize_path(*config->path).string() : ""},
        {"server", params.host},
        {"blockchain_height", network->get_local_height()},
        {"server_height", network->get_server_height()},
        {"spv_nodes", network->get_interfaces().size()},
        {"connected", network->is_connected()},
        {"auto_connect", params.auto_connect},
        {"version", PACKAGE_VERSION},
        {"wallets", wallets},
        {"fee_per_kb", config->fee_per_kb()},
    };
}

json Daemon::run_daemon(const json& config_options) {
    // The request gets a configuration of its own from the client's options, so its wallet path
    // and password are the client's and not the daemon's.
    auto request = SimpleConfig::create_for_request(config_options);
    const json sub_value = config_options.value("subcommand", json());
    const std::optional<std::string> sub = json_string(sub_value);
    const json args = config_options.value("subargs", json::array());
    const std::string sub_repr = sub ? argparse::quote(*sub) : "None";
    // The built-in subcommands take no further arguments and say so. Other names pass, as a
    // plugin's subcommand may read them.
    if (args.is_array() && !args.empty()) {
        if (!sub || *sub == "start" || *sub == "stop" || *sub == "status")
            return fmt::format("Unexpected arguments: {}. {} takes no options.", quoted_list(args),
                               sub_repr);
        if (*sub == "load_wallet" || *sub == "close_wallet")
            return fmt::format("Unexpected arguments: {}. Provide options to {} using the -w "
                               "and -wp options.",
                               quoted_list(args), sub_repr);
    }
    if (!sub || *sub == "start")
        return "Daemon already running";
    if (*sub == "load_wallet") {
        const fs::path path = request->get_wallet_path();
        auto [wallet, reason] = load_wallet(path, json_string(request->get("password")));
        // A load that fails with a reason sets null here, so direct RPC commands are then without
        // a wallet. A wrong password throws before this line and leaves the earlier wallet in
        // place.
        cmd_runner_->set_wallet(wallet);
        if (!wallet) {
            print_error(fmt::format("Wallet {} was not loaded: {}", path.string(), reason));
            return false;
        }
        return true;
    }
    if (*sub == "close_wallet") {
        const fs::path path = standardize_path(request->get_wallet_path());
        // Tested first because stop_wallet is silent about a path that is not loaded, while the
        // client is to get false.
        if (!get_wallet(path))
            return false;
        stop_wallet(path);
        return true;
    }
    if (*sub == "status")
        return network ? status() : json("Daemon offline");
    if (*sub == "stop") {
        stop();
        return "Daemon stopped";
    }
    // Asked last, so a plugin cannot take over the name of a built-in subcommand.
    if (plugins)
        if (auto fn = plugins->get_daemon_command(*sub))
            return (*fn)(*this, *request);
    return "Unrecognized subcommand " + sub_repr;
}

json Daemon::run_gui(const json& config_options) {
    std::shared_ptr<GuiBase> gui;
    {
        // The pointer is copied under the mutex and used after it, so opening a window does not
        // block init_gui or other requests.
        MutexLock g(gui_mutex_);
        gui = gui_;
    }
    if (!gui)
        return "Error: Zelvar is running in daemon mode. Please stop the daemon first.";
    if (!gui->supports_new_window())
        return "error: current GUI does not support multiple windows";
    // new_window gives a text when it refuses and nothing when it succeeds, the reverse of what
    // the test may suggest at first reading.
    if (auto refused = gui->new_window(json_string(config_options.value("url", json()))))
        return *refused;
    return "ok";
}

std::optional<json> Daemon::run_cmdline(const json& config_options) {
    auto request = SimpleConfig::create_for_request(config_options);
    // The request's configuration is new and has no fee estimates of its own, so it borrows those
    // the daemon has gathered. scoped_lock takes both locks without risk of deadlock, whatever
    // order other code uses.
    if (network) {
        std::scoped_lock g(config->lock, request->lock);
        request->fee_estimates = config->fee_estimates;
        request->fee_estimates_last_updated = config->fee_estimates_last_updated;
    }
    const Command& cmd = get_command(config_options.value("cmd", std::string()));
    CallArgs args = cmdline_call_args(cmd, config_options, *request);
    std::shared_ptr<Abstract_Wallet> wallet;
    // The wallet is looked up, not loaded: a command for a wallet the daemon does not have fails
    // with a hint. Commands that need none run with a null wallet.
    if (cmd.needs_wallet(args)) {
        const fs::path path = standardize_path(request->get_wallet_path());
        wallet = get_wallet(path);
        // A failure, not a result: the command line exits 1 on it.
        if (!wallet)
            throw Error(fmt::format("Wallet \"{}\" is not loaded. Use \"zelvar daemon "
                                    "load_wallet\"",
                                    path.filename().string()),
                        false);
    }
    // Belongs to this request alone, so the wallet and options chosen here do not change what
    // direct RPC commands work on.
    Commands commands(request, wallet, network);
    try {
        return call_and_save(commands, cmd, std::move(args));
    } catch (const ValueError& e) {
        // The cause goes along in full, not as a bare type error of the call.
        throw Error(fmt::format("{}: invalid arguments: {}", cmd.name, e.what()), false);
    }
}

void Daemon::init_gui() {
    const std::string name =
        canonical_gui_name(json_string(config->get("gui")).value_or(std::string("qt")));
    auto factory = find_gui(name);
    if (!factory)
        throw ExitRequest{
            1, fmt::format("The interface \"{}\" is not available in this build.", name)};
    std::shared_ptr<GuiBase> gui = (*factory)(config, *this, plugins);
    {
        // Published before main() runs, so that a `gui` request arriving meanwhile finds the
        // interface and is not told that the daemon runs without one.
        MutexLock g(gui_mutex_);
        gui_ = gui;
    }
    gui->main();
}

} // namespace zelvar
