#pragma once
// The daemon: the long-lived process part that holds the network and the loaded wallets and
// serves them over the authenticated JSON-RPC interface. Also the lock file "daemon" that lets
// one daemon per data directory run and tells clients where it listens, the RPC credentials,
// and the registry of interfaces that run on top of an in-process daemon.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zelvar/base/plugins.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"
#include "zelvar/commands/commands.h"
#include "zelvar/commands/entry.h"
#include "zelvar/commands/jsonrpc.h"

namespace zelvar {

class Abstract_Wallet;
class Daemon;
class Network;
class SimpleConfig;
class WebSocketServer;

// ---------------------------------------------------------------------------------------------
// Lock file

// The data directory's "daemon".
std::filesystem::path get_lockfile(const SimpleConfig& config);
// Deletes it, with the diagnostic "Removed lockfile:" or "Could not remove lockfile:".
void remove_lockfile(const std::filesystem::path& path);

// What a live daemon wrote into its lock file.
struct LockContent {
    std::string host;
    int port = 0;
    double created = 0; // seconds since the epoch
};
// (('127.0.0.1', 53211), 1607955123.8261435)
std::string format_lock_content(const LockContent& content);
std::optional<LockContent> parse_lock_content(const std::string& text);

// The lock file held by this process: its descriptor keeps the flock for the daemon's whole
// life, so that a client can tell a live daemon from a stale file.
class DaemonLock {
  public:
    DaemonLock(int fd, std::filesystem::path path);
    // Closes the descriptor; the file stays (a forked parent leaves it to the child).
    ~DaemonLock();
    DaemonLock(const DaemonLock&) = delete;
    DaemonLock& operator=(const DaemonLock&) = delete;

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    void write_content(const LockContent& content);
    // Removes the file while still holding its flock, then closes the descriptor.
    void remove_and_close();

  private:
    int fd_;
    std::filesystem::path path_;
};

// This process now holds the lock, or another daemon answers.
struct LockOrServer {
    std::unique_ptr<DaemonLock> lock;
    std::shared_ptr<DaemonClient> server;
};
// Up to 5 attempts to create the lock; a stale one is removed in between. Ends the run
// (ExitRequest, status 1) on a permission error, a data directory that is not a folder, a live
// daemon that does not answer, or after the attempts.
LockOrServer get_fd_or_server(const SimpleConfig& config, double timeout = 2.0);

// The running daemon of the data directory, or absent when none runs. A daemon that holds its
// lock but takes no connection ends the run (ExitRequest), never giving way to offline work; one
// that refuses the credentials ends it at its first call.
std::shared_ptr<DaemonClient> find_daemon(const SimpleConfig& config, double timeout);

// ---------------------------------------------------------------------------------------------
// Credentials

struct RpcCredentials {
    std::string user;
    std::string password;
};
// The daemon's side: `rpcuser` and `rpcpassword`, generated and saved when either is missing.
RpcCredentials get_rpc_credentials(SimpleConfig& config);
// A client's side: what a fresh read of the configuration file says; never generates.
std::optional<RpcCredentials> read_rpc_credentials(const SimpleConfig& config);
// 16 random bytes in URL-safe Base64: 24 characters with the padding.
std::string generate_rpc_password();

// ---------------------------------------------------------------------------------------------
// Interfaces

// An interface that runs its event loop on the main thread over an in-process daemon.
class GuiBase {
  public:
    virtual ~GuiBase() = default;
    // Returns when the user quits.
    virtual void main() = 0;
    virtual bool supports_new_window() const { return false; }
    // Called from the daemon thread; the interface hands the work to its own thread. Absent
    // when the request was taken, else the answer for the caller.
    virtual std::optional<std::string> new_window(const std::optional<std::string>& url) {
        (void)url;
        return std::nullopt;
    }
};
using GuiFactory = std::function<std::shared_ptr<GuiBase>(std::shared_ptr<SimpleConfig>, Daemon&,
                                                          std::shared_ptr<Plugins>)>;
// An interface's step before the plug-in manager is built: it may add its own factories to the
// internal plug-in table (the desktop's plug-in halves live in its module).
using GuiPrepare = std::function<void(InternalPluginTable&)>;
// The table is filled by the program's start-up (the core never names the interfaces).
void register_gui(const std::string& name, GuiFactory factory, GuiPrepare prepare = {});
std::optional<GuiFactory> find_gui(const std::string& name);
// The interface's prepare step; empty when it has none (or is not registered).
GuiPrepare find_gui_prepare(const std::string& name);
// "lite" and "classic" are older names of "qt".
std::string canonical_gui_name(const std::string& name);

// ---------------------------------------------------------------------------------------------
// Daemon

struct DaemonOptions {
    RpcServerOptions server;
    // Stops a wallet's threads when it is closed or the daemon ends; tests observe it.
    std::function<void(const std::shared_ptr<Abstract_Wallet>&)> stop_wallet_threads;
};

class Daemon : public DaemonThread, public DaemonCommandHost {
  public:
    using Options = DaemonOptions;

    // Binds the RPC server and writes the lock content, then builds and starts the network
    // (unless `offline`). A server that cannot start leaves `server` empty and its reason in
    // `server_error`; the lock is kept either way.
    static std::shared_ptr<Daemon> create(std::shared_ptr<SimpleConfig> config,
                                          std::unique_ptr<DaemonLock> lock, bool is_gui,
                                          std::shared_ptr<Plugins> plugins, Options options = {});
    ~Daemon() override;
    std::string diagnostic_name() const override { return "daemon"; }

    const std::shared_ptr<SimpleConfig> config;
    const std::shared_ptr<Plugins> plugins;
    std::shared_ptr<Network> network;
    // The paid-request notifier, when `websocket_server` asks for it; set before start().
    std::shared_ptr<WebSocketServer> websocket;
    // The exchange-rate service, a job of the network thread on the main network; empty offline.
    std::shared_ptr<FxThread> fx;
    std::unique_ptr<VerifyingJSONRPCServer> server;
    // "Warning: cannot initialize RPC server on host …" when the server could not start.
    std::optional<std::string> server_error;

    // RPC methods.
    json ping() const { return true; }
    json run_daemon(const json& config_options);
    json run_gui(const json& config_options);
    std::optional<json> run_cmdline(const json& config_options);

    // The loaded wallet, or absent with the reason ("not found", …). A wrong password raises
    // InvalidPassword. One path is loaded once, whichever threads ask at the same time.
    std::pair<std::shared_ptr<Abstract_Wallet>, std::string>
    load_wallet(const std::filesystem::path& path, const std::optional<std::string>& password)
        EXCLUDES(loading_mutex_, wallets_mutex_);
    // The wallet held for its path from now on: `wallet`, or the one already held there, which
    // is kept.
    std::shared_ptr<Abstract_Wallet> add_wallet(const std::shared_ptr<Abstract_Wallet>& wallet)
        EXCLUDES(loading_mutex_, wallets_mutex_);
    std::shared_ptr<Abstract_Wallet> get_wallet(const std::filesystem::path& path) const
        EXCLUDES(wallets_mutex_);
    void stop_wallet(const std::filesystem::path& path) EXCLUDES(wallets_mutex_);
    bool delete_wallet(const std::filesystem::path& path) EXCLUDES(wallets_mutex_);

    // The wallet RPC commands run on.
    Commands& cmd_runner() { return *cmd_runner_; }

    // Builds the configured interface and runs it on the calling (main) thread.
    void init_gui() EXCLUDES(gui_mutex_);

    // Writes its diagnostic and ends the loop; the loop's end saves the wallets, stops the
    // network and only then removes the lock file.
    void stop();

  protected:
    void run() override;

  private:
    struct Token {};

  public:
    Daemon(Token, std::shared_ptr<SimpleConfig> config, std::unique_ptr<DaemonLock> lock,
           std::shared_ptr<Plugins> plugins, Options options);

  private:
    void init_server(bool is_gui);
    void register_methods();
    json status() const EXCLUDES(wallets_mutex_);
    // The wallet's network attachment: its threads start and stop here.
    void attach_wallet(const std::shared_ptr<Abstract_Wallet>& wallet);
    void detach_wallet(const std::shared_ptr<Abstract_Wallet>& wallet);

    Options options_;
    std::unique_ptr<DaemonLock> lock_;
    std::shared_ptr<Commands> cmd_runner_;

    // Serialises loading and adding from the check to the insert, so that two threads never
    // build two wallet objects on one file. Taken before wallets_mutex_, never while a network
    // lock is held.
    Mutex loading_mutex_;
    // Wallets are added from the interface's thread too.
    mutable Mutex wallets_mutex_;
    std::map<std::filesystem::path, std::shared_ptr<Abstract_Wallet>>
        wallets_ GUARDED_BY(wallets_mutex_);

    mutable Mutex gui_mutex_;
    std::shared_ptr<GuiBase> gui_ GUARDED_BY(gui_mutex_);
};

} // namespace zelvar
