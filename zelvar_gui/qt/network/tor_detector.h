#pragma once
// Finds a Tor already running on this machine: a worker thread that probes local SOCKS ports
// and reports the first that answers as Tor does to a plain HTTP request. Probes always connect
// directly, never through the program's proxy, which may itself point at a dead Tor.

#include <condition_variable>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <QMetaType>
#include <QString>
#include <QThread>

#include "zelvar/base/thread_annotations.h"

namespace zelvar::qt {

// ("127.0.0.1", port) of a Tor SOCKS port, or absent.
using TorProxy = std::optional<std::pair<QString, int>>;

class TorDetector : public QThread {
    Q_OBJECT
  public:
    static constexpr int WAIT_MS = 10000;
    static constexpr int WAKE_DELAY_MS = 250;

    // Scans `ports` in order; set_ports replaces them for the next scan.
    explicit TorDetector(std::vector<int> ports, QObject* parent = nullptr);
    // Stops and joins.
    ~TorDetector() override;

    void set_ports(std::vector<int> ports) EXCLUDES(mutex_);
    // Rescans shortly.
    void wake() EXCLUDES(mutex_);
    // Ends the loop; wait() joins it.
    void stop() EXCLUDES(mutex_);

    // Whether a Tor SOCKS port listens on 127.0.0.1:port.
    static bool is_tor_port(int port);

  signals:
    void found_proxy(zelvar::qt::TorProxy proxy);

  protected:
    void run() override;

  private:
    enum class Message { stop, wake };
    // The next message, or absent when `ms` passed without one.
    std::optional<Message> next_message(int ms) EXCLUDES(mutex_);
    std::vector<int> current_ports() EXCLUDES(mutex_);

    Mutex mutex_;
    std::condition_variable cv_;
    std::deque<Message> messages_ GUARDED_BY(mutex_);
    std::vector<int> ports_ GUARDED_BY(mutex_);
};

} // namespace zelvar::qt

Q_DECLARE_METATYPE(zelvar::qt::TorProxy)
