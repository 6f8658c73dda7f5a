#include "zelvar/network/jsonpipe.h"

#include "zelvar/base/json_depth.h"
#include "zelvar/base/perf_timers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zelvar {

namespace {
// Larger than a typical message, so that a large reply takes few system calls.
constexpr size_t READ_SIZE = 64 * 1024;
// From this size on the buffer is a mapping of its own: it grows by remapping its pages, never
// by copying them, and goes back to the system once emptied. The heap would copy a long line
// at every doubling (the allocator's mapping threshold rises after the first large free) and
// keep the memory of the longest line for the life of the connection.
constexpr size_t MAP_MIN = 1024 * 1024;

size_t page_round(size_t n) {
    static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

// String values at least this long are taken out of a line before it is parsed: the parser
// reads a string a byte at a time into two buffers, which made a chunk of headers (some 320,000
// hex digits) cost more to parse than to check.
constexpr size_t LIFT_MIN = 1024;

// A long string value, counted among the string values of the line in document order.
struct LiftedString {
    size_t index;
    const char* first;
    const char* last;
};

// Printable ASCII only: no escape, control character or byte the parser would check as UTF-8.
// Eight bytes at a time; for each test the high bit of a byte's lane is set where it holds.
bool plain_text(const char* first, const char* last) {
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    const auto below = [](uint64_t w, uint8_t n) { return (w - ones * n) & ~w & highs; };
    uint64_t bad = 0;
    const char* p = first;
    for (; last - p >= 8; p += 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        // Below 0x20; 0x7f and up (0x7f turns into 0x80 when one is added); a backslash.
        bad |= below(w, 0x20) | (((w + ones) | w) & highs) | below(w ^ (ones * '\\'), 1);
    }
    for (; p < last; ++p)
        bad |= uint8_t(uint8_t(*p) - 0x20) >= 0x5f || *p == '\\';
    return bad == 0;
}

// The closing quote of the string whose opening quote is at `open`, or null when the line ends
// first. A quote after an odd run of backslashes is escaped and does not end the string.
const char* string_end(const char* open, const char* last) {
    for (const char* from = open + 1;;) {
        const void* found = std::memchr(from, '"', size_t(last - from));
        if (!found)
            return nullptr;
        const char* quote = static_cast<const char*>(found);
        const char* run = quote;
        while (run > open + 1 && run[-1] == '\\')
            --run;
        if ((quote - run) % 2 == 0)
            return quote;
        from = quote + 1;
    }
}

// The line with its long plain string values emptied ("" left in their place), and where they
// were; `rest` stays empty when there are none. Strings are found as the parser finds them, so
// on a line that parses the count of string values matches the parser's. Keys (a string
// followed by ':') are never taken.
std::vector<LiftedString> lift_strings(const char* first, const char* last, std::string& rest) {
    std::vector<LiftedString> lifted;
    if (size_t(last - first) < LIFT_MIN)
        return lifted;
    size_t values = 0;
    const char* copied = first;
    for (const char* p = first; const void* found = std::memchr(p, '"', size_t(last - p));) {
        const char* open = static_cast<const char*>(found);
        const char* close = string_end(open, last);
        if (!close)
            break;
        const char* after = close + 1;
        while (after < last &&
               (*after == ' ' || *after == '\t' || *after == '\r' || *after == '\n'))
            ++after;
        if (after == last || *after != ':') {
            if (size_t(close - open - 1) >= LIFT_MIN && plain_text(open + 1, close)) {
                rest.append(copied, open + 1);
                copied = close;
                lifted.push_back({values, open + 1, close});
            }
            ++values;
        }
        p = close + 1;
    }
    if (!lifted.empty())
        rest.append(copied, last);
    return lifted;
}
} // namespace

LineBuffer::~LineBuffer() { release(); }

void LineBuffer::release() {
    if (mapped_)
        ::munmap(data_, capacity_);
    else
        std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
}

void LineBuffer::grow(size_t needed) {
    size_t wanted = std::max(needed, capacity_ * 2);
    if (wanted < MAP_MIN) {
        void* p = std::realloc(data_, wanted);
        if (!p)
            throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        capacity_ = wanted;
        return;
    }
    wanted = page_round(wanted);
    void* p;
    if (mapped_) {
        p = ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
    } else {
        p = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        // Huge pages where the system allows them: a 32-MiB reply otherwise takes 8,192 page
        // faults, which on a virtual machine cost a third of its parse. Only advice; a system
        // without them keeps small pages.
        (void)::madvise(p, wanted, MADV_HUGEPAGE);
        if (size_ > 0)
            std::memcpy(p, data_, size_);
        std::free(data_);
        mapped_ = true;
    }
    data_ = static_cast<char*>(p);
    capacity_ = wanted;
}

char* LineBuffer::room(size_t n) {
    if (capacity_ - size_ < n)
        grow(size_ + n);
    return data_ + size_;
}

void LineBuffer::erase_front(size_t n) {
    if (n >= size_) {
        // An emptied large buffer goes back to the system; a small one is kept for reuse.
        if (mapped_)
            release();
        size_ = 0;
        return;
    }
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
}

size_t LineBuffer::find_newline(size_t from) const {
    if (from >= size_)
        return std::string::npos;
    const void* p = std::memchr(data_ + from, '\n', size_ - from);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - data_) : std::string::npos;
}

std::optional<json> parse_json_line(const char* first, const char* last) {
    // nlohmann's own parser refuses invalid UTF-8 and keeps numbers as numbers.
    perf::Scope timed(perf::Phase::json);
    std::string rest;
    const std::vector<LiftedString> lifted = lift_strings(first, last, rest);
    json value;
    if (lifted.empty()) {
        value = parse_outside_json(std::string_view(first, size_t(last - first)), false);
    } else if (json_depth_within(rest)) {
        // The emptied strings get their text back as the parser meets them, in one copy each.
        size_t seen = 0, next = 0;
        value = json::parse(
            rest,
            [&](int, json::parse_event_t event, json& parsed) {
                if (event == json::parse_event_t::value && parsed.is_string()) {
                    if (next < lifted.size() && lifted[next].index == seen) {
                        parsed = std::string(lifted[next].first, lifted[next].last);
                        ++next;
                    }
                    ++seen;
                }
                return true;
            },
            false);
    } else {
        return std::nullopt;
    }
    if (value.is_discarded() || value.is_null())
        return std::nullopt;
    return value;
}

std::pair<std::optional<json>, bytes> parse_json(const bytes& buffer) {
    auto nl = std::find(buffer.begin(), buffer.end(), uint8_t('\n'));
    if (nl == buffer.end())
        return {std::nullopt, buffer};
    const char* base = reinterpret_cast<const char*>(buffer.data());
    auto line_end = static_cast<size_t>(nl - buffer.begin());
    return {parse_json_line(base, base + line_end), bytes(nl + 1, buffer.end())};
}

JSONSocketPipe::JSONSocketPipe(std::unique_ptr<Stream> socket, int64_t max_message_bytes,
                               Clock clock)
    : recv_time(clock_now(clock)), max_message_bytes(max_message_bytes), socket_(std::move(socket)),
      clock_(std::move(clock)) {
    int fd = socket_->fd();
    if (fd >= 0) {
        int flags = ::fcntl(fd, F_GETFL, 0);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

void JSONSocketPipe::raise_closed(const StreamError& e) {
    throw Closed(fmt::format("closing due to {}: {}", e.kind, e.what()));
}

std::optional<json> JSONSocketPipe::get() {
    for (;;) {
        // Only the bytes that arrived since the last look are searched, so a long line that
        // comes in many reads is scanned once.
        size_t nl = recv_buf_.find_newline(scan_off_);
        while (nl != std::string::npos) {
            const char* base = recv_buf_.data();
            std::optional<json> value = parse_json_line(base + recv_off_, base + nl);
            recv_off_ = scan_off_ = nl + 1;
            if (value)
                return value;
            nl = recv_buf_.find_newline(scan_off_);
        }
        scan_off_ = recv_buf_.size();
        if (!read_some())
            return std::nullopt;
    }
}

bool JSONSocketPipe::read_some() {
    // Parsed bytes are dropped once they are at least half the buffer, so that moving the rest
    // down costs no more than the reads that brought it.
    if (recv_off_ > 0 && recv_off_ * 2 >= recv_buf_.size()) {
        recv_buf_.erase_front(recv_off_);
        scan_off_ -= recv_off_;
        recv_off_ = 0;
    }
    char* room = recv_buf_.room(READ_SIZE);
    IoResult r;
    try {
        r = socket_->read(reinterpret_cast<uint8_t*>(room), READ_SIZE);
    } catch (const StreamError& e) {
        raise_closed(e);
    }
    if (r.state == IoState::done)
        recv_buf_.commit(r.count);
    switch (r.state) {
    case IoState::would_block:
        return false;
    case IoState::bad_descriptor:
        throw Closed("closed by local");
    case IoState::done:
        break;
    }
    if (r.count == 0)
        throw Closed("closed by remote");
    recv_time = clock_now(clock_);
    auto unparsed = static_cast<int64_t>(recv_buf_.size() - recv_off_);
    if (max_message_bytes > 0 && unparsed > max_message_bytes)
        throw Closed(fmt::format("Message limit is: {}; receive buffer exceeded this limit!",
                                 max_message_bytes));
    return true;
}

void JSONSocketPipe::send(const json& request) { send_all({request}); }

void JSONSocketPipe::send_all(const std::vector<json>& requests) {
    std::optional<perf::Scope> timed(std::in_place, perf::Phase::json);
    for (const json& r : requests) {
        send_buf_ += r.dump(-1, ' ', false, json::error_handler_t::replace);
        send_buf_ += '\n';
    }
    timed.reset();
    send_flush();
}

bool JSONSocketPipe::send_flush() {
    while (send_off_ < send_buf_.size()) {
        IoResult r;
        try {
            r = socket_->write(reinterpret_cast<const uint8_t*>(send_buf_.data()) + send_off_,
                               send_buf_.size() - send_off_);
        } catch (const StreamError& e) {
            raise_closed(e);
        }
        if (r.state == IoState::bad_descriptor)
            throw Closed("closed by local");
        if (r.state == IoState::would_block || r.count == 0)
            return false;
        send_off_ += r.count;
    }
    send_buf_.clear();
    send_off_ = 0;
    return true;
}

double JSONSocketPipe::idle_time() const { return clock_now(clock_) - recv_time; }

std::pair<bool, bool> JSONSocketPipe::get_selectloop_info() const {
    return {socket_->pending(), send_off_ < send_buf_.size() || socket_->wants_write()};
}

} // namespace zelvar
