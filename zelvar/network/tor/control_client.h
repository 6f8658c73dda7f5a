#pragma once
// A client of Tor's control protocol on the local host: one connection, commands answered in
// order, asynchronous "650" events handed to a callback from the client's reader thread. It
// always connects directly: the process proxy may be this very Tor.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/network/dialer.h"

namespace zelvar {

// A command's answer: the status code of its last line and the text of every line after the
// code and separator ("250-version=..." gives "version=..."), data blocks of "250+" joined to
// their line with line feeds.
struct TorReply {
    int code = 0;
    std::vector<std::string> lines;
    bool ok() const { return code == 250; }
    // The value of "key=value" among the lines, quotes removed.
    std::optional<std::string> value(const std::string& key) const;
};

// A failed connection, command or time-out.
class TorControlError : public Error {
  public:
    using Error::Error;
};

class TorControlClient : public PrintError {
  public:
    // Called on the reader thread with an event's text after "650 ".
    using EventHandler = std::function<void(const std::string& event)>;
    static constexpr double COMMAND_TIMEOUT = 10.0;

    // Connects to 127.0.0.1:port; TorControlError when it cannot.
    TorControlClient(int port, EventHandler on_event);
    ~TorControlClient() override;
    TorControlClient(const TorControlClient&) = delete;
    TorControlClient& operator=(const TorControlClient&) = delete;
    std::string diagnostic_name() const override { return "TorControlClient"; }

    // Sends one command line and waits at most COMMAND_TIMEOUT for its reply.
    TorReply command(const std::string& line) EXCLUDES(mutex_);
    // PROTOCOLINFO, then AUTHENTICATE with the cookie, which must be a file in `data_dir`.
    void authenticate_with_cookie(const std::filesystem::path& data_dir);
    // Closes the connection and joins the reader (unless called from it).
    void close() EXCLUDES(mutex_);

  private:
    void read_loop() EXCLUDES(mutex_);
    void deliver(TorReply reply) EXCLUDES(mutex_);

    Socket socket_;
    EventHandler on_event_;
    Mutex send_mutex_; // one command at a time, so replies pair with commands in order
    Mutex mutex_;
    std::condition_variable cv_;
    std::deque<TorReply> replies_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
    std::thread reader_;
};

} // namespace zelvar
