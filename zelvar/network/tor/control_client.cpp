/*
 * Speaks Tor's line-based control protocol over one local connection. A reader thread splits the
 * input into lines, passes finished events to the callback and queues finished replies, for which
 * command waits on a condition variable. mutex_ guards the queue and the closed flag, while
 * send_mutex_ lets one command through at a time. The callback must not call command, because it
 * runs on the very thread that would have to deliver the reply.
 */
#include "zelvar/network/tor/control_client.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>

#include <poll.h>
#include <sys/socket.h>

#include "zelvar/base/threads.h"

namespace zelvar {

namespace fs = std::filesystem;

std::optional<std::string> TorReply::value(const std::string& key) const {
    for (const std::string& line : lines) {
        // The "=" is part of the comparison, so the key "version" matches "version=1" but not
        // "versions=1". The first match wins.
        if (line.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return std::nullopt;
}

TorControlClient::TorControlClient(int port, EventHandler on_event)
    : on_event_(std::move(on_event)) {
    // Direct on purpose: the process proxy may be this Tor's own SOCKS port.
    std::optional<Socket> s = connect_direct("127.0.0.1", port, 10.0, this);
    if (!s)
        throw TorControlError(fmt::format("cannot connect to the control port {}", port));
    socket_ = std::move(*s);
    // Started last, because read_loop uses socket_ and on_event_ without a lock.
    reader_ = start_thread(
        "Tor control reader", [this] { read_loop(); }, ThreadOptions{.may_write_wallet = false});
}

TorControlClient::~TorControlClient() { close(); }

void TorControlClient::close() {
    {
        MutexLock lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
    // shutdown wakes the reader from its wait but keeps the descriptor open, so its number cannot
    // be reused while the reader still holds it.
    if (socket_.valid())
        ::shutdown(socket_.get(), SHUT_RDWR);
    if (reader_.joinable()) {
        // A thread cannot join itself, which is what a close from the event callback would
        // attempt.
        if (reader_.get_id() == std::this_thread::get_id())
            reader_.detach();
        else
            reader_.join();
    }
}

void TorControlClient::deliver(TorReply reply) {
    {
        MutexLock lock(mutex_);
        replies_.push_back(std::move(reply));
    }
    cv_.notify_all();
}

// buffer carries an incomplete line from one recv to the next; reply, data and event carry a
// message that spans several lines.
void TorControlClient::read_loop() {
    std::string buffer;
    TorReply reply;
    std::optional<std::string> data; // inside a "250+" block
    std::string event;
    for (;;) {
        {
            MutexLock lock(mutex_);
            if (closed_)
                break;
        }
        pollfd p{socket_.get(), POLLIN, 0};
        // The wait is short so that closed_ is looked at about ten times a second.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
        if (n < 0)
            continue;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t eol;
        while ((eol = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, eol);
            buffer.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (data) {
                // A lone "." ends the block. A line that really begins with a dot arrives with a
                // second one, which is removed: "..x" becomes ".x".
                if (line == ".") {
                    reply.lines.push_back(*data);
                    data.reset();
                } else {
                    *data += "\n" + (line.rfind("..", 0) == 0 ? line.substr(1) : line);
                }
                continue;
            }
            if (line.size() < 4)
                continue;
            // "250-version=1" splits into the code "250", the separator "-" and the text
            // "version=1". A space as separator marks the last line of a message.
            std::string code = line.substr(0, 3);
            char separator = line[3];
            std::string text = line.substr(4);
            if (code == "650") {
                event += event.empty() ? text : "\n" + text;
                if (separator == ' ') {
                    // An exception from the callback must not end the reader, or later commands
                    // would get no reply.
                    try {
                        if (on_event_)
                            on_event_(event);
                    } catch (const std::exception&) {
                        print_exception("event handler failed");
                    }
                    event.clear();
                }
                continue;
            }
            if (separator == '+') {
                data = text;
            } else {
                reply.lines.push_back(text);
                if (separator == ' ') {
                    reply.code = std::atoi(code.c_str());
                    deliver(std::move(reply));
                    // The moved-from reply has no defined content, so it is replaced before the
                    // next one is collected.
                    reply = TorReply();
                }
            }
        }
    }
    // However the loop ended, waiting commands are woken and fail at once instead of sitting out
    // their time-out.
    MutexLock lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

TorReply TorControlClient::command(const std::string& line) {
    MutexLock one_at_a_time(send_mutex_);
    std::string out = line + "\r\n";
    size_t done = 0;
    while (done < out.size()) {
        // send may take only part of the line. MSG_NOSIGNAL turns a closed connection into an
        // error instead of a SIGPIPE that could end the process.
        ssize_t n = ::send(socket_.get(), out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            throw TorControlError("control connection closed");
        done += static_cast<size_t>(n);
    }
    UniqueLock lock(mutex_);
    // One deadline for the whole wait, so that repeated wake-ups do not extend it.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(COMMAND_TIMEOUT);
    while (replies_.empty() && !closed_)
        if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout)
            break;
    // The queue is looked at before closed_, so a reply that came just before the connection
    // closed is still returned.
    if (replies_.empty())
        throw TorControlError(closed_ ? "control connection closed" : "no reply from Tor");
    TorReply reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
}

void TorControlClient::authenticate_with_cookie(const fs::path& data_dir) {
    TorReply info = command("PROTOCOLINFO 1");
    if (!info.ok())
        throw TorControlError("PROTOCOLINFO refused");
    std::optional<std::string> cookie_file;
    for (const std::string& l : info.lines) {
        const std::string key = "COOKIEFILE=\"";
        size_t at = l.find(key);
        if (at == std::string::npos)
            continue;
        std::string path;
        // Undoes the quoting of the path: a backslash makes the next character literal, so an
        // escaped quote does not end it.
        for (size_t i = at + key.size(); i < l.size() && l[i] != '"'; ++i)
            path += l[i] == '\\' && i + 1 < l.size() ? l[++i] : l[i];
        cookie_file = path;
    }
    if (!cookie_file)
        throw TorControlError("Tor offers no cookie authentication");
    // Only our own Tor's cookie: a file elsewhere could be anything the control port names.
    std::error_code ec;
    // canonical resolves links and "..", so the comparison is between real locations.
    fs::path file = fs::canonical(*cookie_file, ec);
    fs::path folder = fs::canonical(data_dir, ec);
    if (ec || file.parent_path() != folder)
        throw TorControlError("cookie file outside the Tor data folder");
    std::ifstream in(file, std::ios::binary);
    bytes cookie((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cookie.size() != 32)
        throw TorControlError("cookie file is not 32 bytes");
    if (!command("AUTHENTICATE " + bh2u(cookie)).ok())
        throw TorControlError("authentication refused");
}

} // namespace zelvar
