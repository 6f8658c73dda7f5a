#pragma once
// The line pipe of a server connection: one JSON text per line over a non-blocking stream, with
// a receive limit. Reads and writes never wait; what cannot move now stays buffered.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/base/util.h"
#include "zelvar/network/dialer.h"

namespace zelvar {

// The first line of `buffer` parsed, and the bytes after it. Without a line feed: (absent,
// buffer). A line that is not UTF-8 JSON, or is null, gives (absent, rest): it is dropped.
std::pair<std::optional<json>, bytes> parse_json(const bytes& buffer);
// One line's bytes (without its line feed) parsed as parse_json does.
std::optional<json> parse_json_line(const char* first, const char* last);

// The receive buffer of a pipe. It grows with realloc, so that a large block moves by having
// its pages remapped rather than copied and touched again, and new room is not zero-filled: a
// 32-MiB reply otherwise costs more in buffer growth than in its parse.
class LineBuffer {
  public:
    LineBuffer() = default;
    ~LineBuffer();
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    const char* data() const { return data_; }
    size_t size() const { return size_; }
    // Room for n more bytes at the end; commit() what was written there.
    char* room(size_t n);
    void commit(size_t n) { size_ += n; }
    void erase_front(size_t n);
    // Position of the first line feed at or after `from`, or npos.
    size_t find_newline(size_t from) const;

  private:
    void grow(size_t needed);
    void release();

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool mapped_ = false; // large buffers are an anonymous mapping of their own
};

class JSONSocketPipe {
  public:
    // The socket is unusable and the connection must be dropped.
    class Closed : public Error {
      public:
        explicit Closed(const std::string& text) : Error(text, false) {}
    };

    // Switches the stream's socket to non-blocking. `max_message_bytes` <= 0: no limit.
    JSONSocketPipe(std::unique_ptr<Stream> socket, int64_t max_message_bytes, Clock clock = {});

    // The next received object, or absent when none is complete yet; throws Closed.
    std::optional<json> get();
    // Encode and buffer, then flush; what does not go out now stays buffered.
    void send(const json& request);
    void send_all(const std::vector<json>& requests);
    // Writes buffered bytes; false while some remain. Throws Closed.
    bool send_flush();
    // Seconds since bytes last arrived.
    double idle_time() const;
    // (the stream holds decoded bytes a readiness wait would miss, output is pending).
    std::pair<bool, bool> get_selectloop_info() const;

    Stream& socket() { return *socket_; }
    int fileno() const { return socket_->fd(); }
    void close() { socket_->close(); }
    size_t send_buffered() const { return send_buf_.size() - send_off_; }

    double recv_time;
    const int64_t max_message_bytes;

  private:
    // Appends what the stream has; false when it has nothing now. Throws Closed.
    bool read_some();
    [[noreturn]] static void raise_closed(const StreamError& e);

    std::unique_ptr<Stream> socket_;
    Clock clock_;
    LineBuffer recv_buf_;
    size_t recv_off_ = 0; // start of the unparsed bytes
    size_t scan_off_ = 0; // no line feed before this point
    std::string send_buf_;
    size_t send_off_ = 0;
};

} // namespace zelvar
