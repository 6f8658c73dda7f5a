/*
 * Probes a list of local ports from a worker thread and signals the first one that answers as Tor,
 * or an absent value when none does. After each scan the thread sleeps on a message queue until a
 * wake, a stop or a timeout. The ports and the queue are shared with the calling threads under one
 * mutex, which is not held while probing.
 */
#include "zelvar_gui/qt/network/tor_detector.h"

#include <chrono>
#include <string_view>

#include <sys/socket.h>
#include <sys/time.h>

#include "zelvar/network/dialer.h"

namespace zelvar::qt {

namespace {

constexpr double CONNECT_TIMEOUT = 0.1;
constexpr int RECEIVE_TIMEOUT_MS = 500;
constexpr size_t REPLY_LIMIT = 1024;
constexpr std::string_view TOR_REPLY = "Tor is not an HTTP Proxy";

// Queued connections carry the signal's argument from the worker thread to the receiver's, which
// needs the type registered by name.
const int registered = qRegisterMetaType<TorProxy>("zelvar::qt::TorProxy");

} // namespace

TorDetector::TorDetector(std::vector<int> ports, QObject* parent)
    : QThread(parent), ports_(std::move(ports)) {
    (void)registered;
}

TorDetector::~TorDetector() {
    // The thread must be joined before the mutex, queue and ports it uses are destroyed.
    stop();
    wait();
}

void TorDetector::set_ports(std::vector<int> ports) {
    MutexLock lock(mutex_);
    ports_ = std::move(ports);
}

void TorDetector::wake() {
    {
        MutexLock lock(mutex_);
        messages_.push_back(Message::wake);
    }
    cv_.notify_all();
}

void TorDetector::stop() {
    {
        MutexLock lock(mutex_);
        messages_.push_back(Message::stop);
    }
    cv_.notify_all();
}

std::optional<TorDetector::Message> TorDetector::next_message(int ms) {
    UniqueLock lock(mutex_);
    // A fixed deadline keeps spurious wake-ups from lengthening the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (messages_.empty())
        if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout)
            break;
    if (messages_.empty())
        return std::nullopt;
    // A stop anywhere in the queue wins over the wake-ups before it.
    for (Message m : messages_)
        if (m == Message::stop)
            return Message::stop;
    // Clearing merges several wake-ups into one scan. The stop branch above leaves the queue as it
    // is, so a stop also holds for later calls.
    messages_.clear();
    return Message::wake;
}

std::vector<int> TorDetector::current_ports() {
    MutexLock lock(mutex_);
    return ports_;
}

bool TorDetector::is_tor_port(int port) {
    // The direct path on purpose: the process proxy may be the very Tor being looked for.
    std::optional<Socket> s = connect_direct("127.0.0.1", port, CONNECT_TIMEOUT);
    if (!s)
        return false;
    timeval tv{0, RECEIVE_TIMEOUT_MS * 1000};
    setsockopt(s->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    static constexpr char request[] = "GET\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    if (::send(s->get(), request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1)
        return false;
    std::string reply;
    char buf[REPLY_LIMIT];
    // The reply may arrive in pieces; reading ends at 1024 bytes, on close, or when one recv waits
    // 500 ms.
    while (reply.size() < REPLY_LIMIT) {
        const ssize_t n = ::recv(s->get(), buf, REPLY_LIMIT - reply.size(), 0);
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    return reply.find(TOR_REPLY) != std::string::npos;
}

void TorDetector::run() {
    for (;;) {
        TorProxy found;
        for (int port : current_ports())
            if (is_tor_port(port)) {
                found = std::make_pair(QStringLiteral("127.0.0.1"), port);
                break;
            }
        emit found_proxy(found);
        const std::optional<Message> m = next_message(WAIT_MS);
        if (m == Message::stop)
            return;
        // The short pause lets closely spaced changes settle before the rescan, while a stop still
        // ends it at once.
        if (m == Message::wake && next_message(WAKE_DELAY_MS) == Message::stop)
            return;
    }
}

} // namespace zelvar::qt
