#pragma once
// The program's own Tor: finds a binary, runs it as a child on loopback ports, learns the ports
// from its output, follows its network liveness over the control port, and stops it. The
// network manager moves the proxy to Tor's SOCKS port when the user uses Tor.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "zelvar/base/simple_config.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/base/weakref.h"
#include "zelvar/network/tor/control_client.h"

namespace zelvar {

struct TorOptions {
    // Replaces "bin/tor" beside the running executable.
    std::optional<std::filesystem::path> integrated_binary;
    // Where "tor" is looked for; absent: $PATH.
    std::optional<std::string> search_path;
    // Further option pairs for the command line (tests keep a real Tor on loopback with these).
    std::vector<std::pair<std::string, std::string>> extra_options;
    // How long the launch waits for the first bootstrap line.
    std::chrono::milliseconds bootstrap_timeout{std::chrono::seconds(90)};
};

class TorController : public PrintError {
  public:
    enum class Status { STOPPING = 0, STOPPED = 1, STARTED = 2, READY = 3, ERRORED = 4 };
    enum class BinaryType { MISSING = 0, INTEGRATED = 1, SYSTEM = 2 };

    // Shared by every controller, fired with the controller and with none of its locks held,
    // from whichever thread made the change (the caller of start/stop, the message reader or
    // the control client's reader).
    static Event<TorController*>& status_changed();
    static Event<TorController*>& active_port_changed();

    // std::logic_error without a store.
    explicit TorController(std::shared_ptr<SimpleConfig> config, TorOptions options = {});
    ~TorController() override;
    TorController(const TorController&) = delete;
    TorController& operator=(const TorController&) = delete;
    std::string diagnostic_name() const override { return "TorController"; }

    bool detect_tor() EXCLUDES(mutex_);
    bool is_available() const EXCLUDES(mutex_);
    void start() EXCLUDES(mutex_, lifecycle_);
    void stop() EXCLUDES(mutex_, lifecycle_);
    void set_enabled(bool enabled);
    bool is_enabled() const;
    // "TorController: invalid port" (ValueError) unless an integer that is 0 or 1024-65535.
    void set_socks_port(const json& port);
    int get_socks_port() const;

    Status status() const EXCLUDES(mutex_);
    std::optional<int> active_socks_port() const EXCLUDES(mutex_);
    std::optional<int> active_control_port() const EXCLUDES(mutex_);
    std::optional<std::filesystem::path> tor_binary() const EXCLUDES(mutex_);
    BinaryType tor_binary_type() const EXCLUDES(mutex_);

    // One line of Tor's output (public for the table of lines the tests feed it).
    void handle_message(const std::string& line) EXCLUDES(mutex_);

  private:
    // Fires at once, or, on the thread inside start or stop, once that has let go of its lock.
    void fire(Event<TorController*>& event) EXCLUDES(mutex_);
    void fire_pending() EXCLUDES(mutex_);
    void start_locked() REQUIRES(lifecycle_) EXCLUDES(mutex_);
    void set_status(Status status) EXCLUDES(mutex_);
    void set_port(bool socks, int port) EXCLUDES(mutex_);
    void on_event(const std::string& event) EXCLUDES(mutex_);
    void apply_liveness(const std::string& value) EXCLUDES(mutex_);
    std::filesystem::path data_dir() const;
    // Launches the child and reads up to its first bootstrap line; false after "Failed to
    // start Tor".
    bool launch() REQUIRES(lifecycle_) EXCLUDES(mutex_);
    void connect_control() REQUIRES(lifecycle_) EXCLUDES(mutex_);
    void read_messages();
    // Kills and reaps the child, closes its output.
    void reap(bool terminate_first) REQUIRES(lifecycle_);
    void stop_locked() REQUIRES(lifecycle_) EXCLUDES(mutex_);

    const std::shared_ptr<SimpleConfig> config_;
    const TorOptions options_;

    // Start and stop run one at a time.
    Mutex lifecycle_;
    pid_t pid_ GUARDED_BY(lifecycle_) = -1;
    int output_fd_ = -1; // the read end of Tor's output, used by one reader at a time
    std::thread reader_ GUARDED_BY(lifecycle_);
    std::unique_ptr<TorControlClient> control_ GUARDED_BY(lifecycle_);
    std::string line_buffer_; // of the reader in use
    bool dropping_ = false;   // the rest of an over-long line is being skipped
    std::atomic<bool> reader_stop_{false};
    std::atomic<std::thread::id> lifecycle_owner_{};

    mutable Mutex mutex_;
    Status status_ GUARDED_BY(mutex_) = Status::STOPPED;
    std::optional<int> socks_port_ GUARDED_BY(mutex_);
    std::optional<int> control_port_ GUARDED_BY(mutex_);
    std::optional<std::filesystem::path> binary_ GUARDED_BY(mutex_);
    BinaryType binary_type_ GUARDED_BY(mutex_) = BinaryType::MISSING;
    std::vector<Event<TorController*>*> pending_ GUARDED_BY(mutex_);
};

} // namespace zelvar
