// The local Tor detector against listeners of the test's own on system-chosen ports.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/network/dialer.h"
#include "zelvar_gui/qt/network/tor_detector.h"

namespace zelvar::qt {
namespace {

// Answers every connection on 127.0.0.1 with `reply` after reading its first bytes.
class Listener {
  public:
    explicit Listener(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Listener() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[64];
            (void)::recv(c, buf, sizeof buf, 0);
            (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A port nothing listens on: one the system gave out and took back.
int closed_port() {
    Listener l("");
    return l.port();
}

const std::string TOR_REPLY = "HTTP/1.0 501 Tor is not an HTTP Proxy\r\n\r\n";

// The process proxy points at a dead port for the scope: a probe through it would fail.
class DeadProcessProxy {
  public:
    DeadProcessProxy() : previous_(get_process_proxy()) {
        set_process_proxy(
            ProxySettings{"socks5", "127.0.0.1", std::to_string(closed_port()), "", ""});
    }
    ~DeadProcessProxy() { set_process_proxy(previous_); }

  private:
    std::optional<ProxySettings> previous_;
};

// The detector's reports, received on the GUI thread.
struct Reports : QObject {
    explicit Reports(TorDetector& d) {
        connect(&d, &TorDetector::found_proxy, this,
                [this](const TorProxy& p) { found.push_back(p); });
    }
    std::vector<TorProxy> found;
};

TEST(TorDetector, FindsTheFirstPortThatAnswersAsTorDirectly) {
    DeadProcessProxy dead;
    Listener other("HTTP/1.0 200 OK\r\n\r\nhello");
    Listener tor(TOR_REPLY);
    TorDetector detector({closed_port(), other.port(), tor.port()});
    Reports reports(detector);
    detector.start();
    ASSERT_TRUE(test::wait_until([&] { return !reports.found.empty(); }));
    EXPECT_EQ(reports.found[0], std::make_pair(QString("127.0.0.1"), tor.port()));
}

TEST(TorDetector, PortsThatAreNotTorGiveAbsent) {
    Listener other("HTTP/1.0 200 OK\r\n\r\nhello");
    EXPECT_FALSE(TorDetector::is_tor_port(other.port()));
    EXPECT_FALSE(TorDetector::is_tor_port(closed_port()));
    TorDetector detector({other.port(), closed_port()});
    Reports reports(detector);
    detector.start();
    ASSERT_TRUE(test::wait_until([&] { return !reports.found.empty(); }));
    EXPECT_EQ(reports.found[0], std::nullopt);
}

// The 10 s wait between scans is cut short by a wake-up and ended by a stop.
TEST(TorDetector, AWakeRescansAndAStopEndsTheWait) {
    TorDetector detector({closed_port()});
    Reports reports(detector);
    detector.start();
    ASSERT_TRUE(test::wait_until([&] { return reports.found.size() == 1; }));
    Listener tor(TOR_REPLY);
    detector.set_ports({tor.port()});
    detector.wake();
    ASSERT_TRUE(test::wait_until([&] { return reports.found.size() == 2; }, 5000));
    EXPECT_EQ(reports.found[1], std::make_pair(QString("127.0.0.1"), tor.port()));
    detector.stop();
    EXPECT_TRUE(detector.wait(5000));
}

} // namespace
} // namespace zelvar::qt
