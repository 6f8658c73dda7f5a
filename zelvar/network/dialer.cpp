/*
 * Opens TCP connections to servers, straight or through a SOCKS4, SOCKS5 or HTTP proxy, and moves
 * plain bytes over them. open_socket loads the process-wide proxy and goes to connect_via, or to
 * connect_direct when none is set. connect_via itself reaches the proxy with connect_direct, then
 * runs the handshake for its mode under one deadline and returns the same socket as the tunnel.
 * Handshake failures travel as exceptions and end as a diagnostic and an absent result. Threads
 * share the resolver behind a mutex and the proxy as an atomic pointer.
 */
#include "zelvar/network/dialer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <idn2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "zelvar/base/base64.h"
#include "zelvar/base/thread_annotations.h"

namespace zelvar {

// Closes the descriptor held so far before taking over the other's, so it does not leak. Without
// the self check, an object assigned to itself would close its own connection.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

void Socket::close() {
    if (fd_ < 0)
        return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
}

std::string os_error_text(int error) {
    return fmt::format("[Errno {}] {}", error, std::strerror(error));
}

// Sorts a failed recv or send: try again, descriptor gone, or a StreamError with the text. The
// socket's 2 s limits surface as EAGAIN, so a quiet server reads as would_block and not as a
// broken connection.
IoResult io_result_of_errno(int error) {
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
    case EINTR:
        return {IoState::would_block};
    case EBADF:
        return {IoState::bad_descriptor};
    default:
        throw StreamError("OSError", os_error_text(error));
    }
}

IoResult PlainStream::read(uint8_t* buf, size_t size) {
    if (!socket_.valid())
        return {IoState::bad_descriptor};
    // Zero bytes for a non-empty buffer means the peer has closed its side; it comes back as done
    // with size 0, which callers must tell apart from data.
    ssize_t n = ::recv(socket_.get(), buf, size, 0);
    if (n < 0)
        return io_result_of_errno(errno);
    return {IoState::done, static_cast<size_t>(n)};
}

IoResult PlainStream::write(const uint8_t* buf, size_t size) {
    if (!socket_.valid())
        return {IoState::bad_descriptor};
    // The kernel may take fewer bytes than offered, so the caller must send the rest. MSG_NOSIGNAL
    // turns a write to a closed connection into EPIPE instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(socket_.get(), buf, size, MSG_NOSIGNAL);
    if (n < 0)
        return io_result_of_errno(errno);
    return {IoState::done, static_cast<size_t>(n)};
}

// ---------------------------------------------------------------------------------------------
// Resolution

namespace {

Mutex resolver_mutex;
Resolver& current_resolver() REQUIRES(resolver_mutex) {
    static Resolver* resolver = new Resolver(); // never destroyed: detached threads resolve late
    return *resolver;
}

// Copies the resolver under the lock and calls it after the lock is released, so a slow lookup
// holds up neither other dials nor set_resolver. An empty resolver means system_resolver.
std::vector<ResolvedAddress> resolve(const std::string& host, int port) {
    Resolver resolver;
    {
        MutexLock lock(resolver_mutex);
        resolver = current_resolver();
    }
    return resolver ? resolver(host, port) : system_resolver(host, port);
}

bool is_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

template <class... Args> void log_line(const PrintError* log, const Args&... args) {
    if (log)
        log->print_error(args...);
    else
        print_error(args...);
}

bool set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Connects within `timeout` seconds; on failure returns the errno.
int connect_with_timeout(int fd, const ResolvedAddress& a, double timeout) {
    // A blocking connect would wait as long as the kernel likes; in non-blocking mode it returns
    // EINPROGRESS and poll can apply the limit, 1.5 s becoming 1500 ms.
    if (!set_blocking(fd, false))
        return errno;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0) {
        if (errno != EINPROGRESS)
            return errno;
        pollfd p{fd, POLLOUT, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(timeout * 1000));
        } while (rc < 0 && errno == EINTR);
        if (rc < 0)
            return errno;
        if (rc == 0)
            return ETIMEDOUT;
        // Writable only means the attempt has ended. A refused connection also wakes poll, and
        // SO_ERROR tells which outcome it was.
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
            return errno;
        if (error)
            return error;
    }
    // Blocking mode must come back, since the receive and send timeouts set later do not act on a
    // non-blocking socket.
    return set_blocking(fd, true) ? 0 : errno;
}

void set_socket_options(int fd) {
    // Reads and writes give up after 2 s, so that a silent server cannot stall a handshake.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

} // namespace

// Asks getaddrinfo for both IPv4 and IPv6 and keeps its order, in which connect_direct then tries
// the addresses. A failed lookup gives an empty list, not an exception.
std::vector<ResolvedAddress> system_resolver(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0)
        return {};
    std::vector<ResolvedAddress> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        ResolvedAddress a;
        a.family = ai->ai_family;
        a.socktype = ai->ai_socktype;
        a.protocol = ai->ai_protocol;
        std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        out.push_back(a);
    }
    ::freeaddrinfo(res);
    return out;
}

Resolver set_resolver(Resolver resolver) {
    MutexLock lock(resolver_mutex);
    Resolver old = std::move(current_resolver());
    current_resolver() = std::move(resolver);
    return old;
}

ResolvedAddress numeric_address(const std::string& ip, int port) {
    ResolvedAddress a;
    a.socktype = SOCK_STREAM;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.address);
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        a.family = v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        a.length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        a.family = v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        a.length = sizeof(sockaddr_in6);
    } else {
        throw ValueError("not an IP address: " + ip);
    }
    return a;
}

// Takes decimal digits only, with no sign or blanks. Five characters at most keep the value at
// 99999 or below, so the sum cannot overflow; "00080" gives 80, while "0" and "65536" are refused.
std::optional<int> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return std::nullopt;
    return value;
}

// An ASCII name passes through untouched, so IP literals and names already in xn-- form are not
// converted. Others go through IDNA: "bücher.example" becomes "xn--bcher-kva.example".
std::optional<std::string> ascii_host(const std::string& host) {
    if (is_ascii(host))
        return host;
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK)
        return std::nullopt;
    std::string result(out);
    idn2_free(out);
    return result;
}

// "[::1]" becomes "::1", the form inet_pton accepts. The size test also keeps front and back from
// being called on an empty string.
std::string strip_host_brackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// The host in the form that goes on the wire (ASCII, without brackets), or absent after the
// diagnostic for a bad port or an undecodable name.
static std::optional<std::string> dial_target(const std::string& host, int port,
                                              const PrintError* log) {
    if (port < 1 || port > 65535) {
        log_line(log, "port invalid:", port);
        return std::nullopt;
    }
    std::optional<std::string> name = ascii_host(strip_host_brackets(host));
    if (!name) {
        log_line(log, "hostname cannot be decoded with 'idna' codec");
        return std::nullopt;
    }
    return name;
}

// Returns the first address that connects, in the resolver's order. Each attempt gets the whole
// timeout, so three dead addresses can take three times as long. When none works, the diagnostic
// carries only the last error.
std::optional<Socket> connect_direct(const std::string& host, int port, double timeout,
                                     const PrintError* log) {
    std::optional<std::string> name = dial_target(host, port, log);
    if (!name)
        return std::nullopt;
    std::vector<ResolvedAddress> addresses = resolve(*name, port);
    if (addresses.empty()) {
        log_line(log, "cannot resolve hostname");
        return std::nullopt;
    }
    int last_error = 0;
    for (const ResolvedAddress& a : addresses) {
        Socket s(::socket(a.family, a.socktype | SOCK_CLOEXEC, a.protocol));
        if (!s.valid()) {
            last_error = errno;
            continue;
        }
        last_error = connect_with_timeout(s.get(), a, timeout);
        if (last_error == 0) {
            set_socket_options(s.get());
            return s;
        }
    }
    log_line(log, "failed to connect", os_error_text(last_error));
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Proxies

namespace {

std::atomic<std::shared_ptr<const ProxySettings>>& process_proxy() {
    // Never destroyed: detached connection threads dial after main has returned.
    static auto* proxy = new std::atomic<std::shared_ptr<const ProxySettings>>();
    return *proxy;
}

using Deadline = std::chrono::steady_clock::time_point;

Deadline deadline_in(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
}

// Waits for `events` until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Deadline deadline) {
    for (;;) {
        // The remaining time is worked out anew each round, so signals cannot extend the wait.
        // Less than a millisecond left rounds to 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

// The handshake of one proxy kind failed; the text goes to the diagnostic.
struct ProxyFailure {
    std::string text;
};

// Exchanges handshake bytes under a single deadline, however many calls it takes. The socket is in
// blocking mode, so MSG_DONTWAIT is needed to leave all waiting to wait_for; a transient error
// just goes round again.
class HandshakeIo {
  public:
    HandshakeIo(int fd, Deadline deadline) : fd_(fd), deadline_(deadline) {}

    void send(const bytes& data) {
        size_t done = 0;
        while (done < data.size()) {
            if (!wait_for(fd_, POLLOUT, deadline_))
                throw ProxyFailure{"timed out"};
            ssize_t n =
                ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                throw ProxyFailure{os_error_text(errno)};
            if (n > 0)
                done += static_cast<size_t>(n);
        }
    }
    // Exactly `n` bytes; the proxy closing first is a failure.
    bytes receive(size_t n) {
        bytes out(n);
        size_t done = 0;
        while (done < n) {
            if (!wait_for(fd_, POLLIN, deadline_))
                throw ProxyFailure{"timed out"};
            ssize_t got = ::recv(fd_, out.data() + done, n - done, MSG_DONTWAIT);
            if (got == 0)
                throw ProxyFailure{"connection closed by proxy"};
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                throw ProxyFailure{os_error_text(errno)};
            if (got > 0)
                done += static_cast<size_t>(got);
        }
        return out;
    }
    uint8_t byte() { return receive(1)[0]; }

  private:
    int fd_;
    Deadline deadline_;
};

void append(bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
}

// Network byte order, high byte first: 9050 becomes 35, 90.
void append_port(bytes& out, int port) {
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port & 0xff));
}

bool parse_ipv4(const std::string& host, uint8_t out[4]) {
    return ::inet_pton(AF_INET, host.c_str(), out) == 1;
}
bool parse_ipv6(const std::string& host, uint8_t out[16]) {
    return ::inet_pton(AF_INET6, host.c_str(), out) == 1;
}

// The request is version 4, command 1 (connect), port, address, user and a zero byte. SOCKS4 has
// no field for a password, so p.password is not sent.
void socks4_handshake(HandshakeIo& io, const ProxySettings& p, const std::string& host, int port) {
    uint8_t v6[16];
    if (parse_ipv6(host, v6))
        throw ProxyFailure{"SOCKS4 cannot reach an IPv6 address"};
    bytes request{4, 1};
    append_port(request, port);
    uint8_t v4[4];
    bool literal = parse_ipv4(host, v4);
    if (literal)
        request.insert(request.end(), v4, v4 + 4);
    else
        request.insert(request.end(), {0, 0, 0, 1}); // SOCKS4a: the name follows the user
    append(request, p.user);
    request.push_back(0);
    if (!literal) {
        append(request, host);
        request.push_back(0);
    }
    io.send(request);
    bytes reply = io.receive(8);
    if (reply[1] != 0x5A)
        throw ProxyFailure{fmt::format("SOCKS4 request rejected (code {:#04x})", reply[1])};
}

// The reply code is the index, so the order must stay that of the protocol: 5 gives "connection
// refused", while 9 falls outside the table and gives "unknown reply 0x09".
std::string socks5_reply_text(uint8_t rep) {
    static const char* const texts[] = {"succeeded",
                                        "general SOCKS server failure",
                                        "connection not allowed by ruleset",
                                        "network unreachable",
                                        "host unreachable",
                                        "connection refused",
                                        "TTL expired",
                                        "command not supported",
                                        "address type not supported"};
    if (rep < std::size(texts))
        return texts[rep];
    return fmt::format("unknown reply {:#04x}", rep);
}

// Greeting, optional login, then the connect request, each sent after the previous answer has been
// checked. A Socks5Error from the parsers is turned into ProxyFailure, the type connect_via
// catches.
void socks5_handshake(HandshakeIo& io, const ProxySettings& p, const std::string& host, int port) {
    try {
        bool auth = p.has_credentials();
        bytes connect = socks5::connect_request(host, port); // checked before anything is sent
        bytes login = auth ? socks5::auth_request(p.user, p.password) : bytes();
        io.send(socks5::greeting(auth));
        if (socks5::parse_method_choice(io.receive(2), auth) == socks5::METHOD_USER_PASSWORD) {
            io.send(login);
            socks5::parse_auth_reply(io.receive(2));
        }
        io.send(connect);
        bytes head = io.receive(socks5::CONNECT_REPLY_HEAD);
        // The bound address is read exactly, so the tunnel starts at the right byte.
        io.receive(socks5::connect_reply_remaining(head));
    } catch (const socks5::Socks5Error& e) {
        throw ProxyFailure{e.what()};
    }
}

void http_handshake(HandshakeIo& io, const ProxySettings& p, const std::string& host, int port) {
    uint8_t v6[16];
    // An IPv6 literal needs brackets, or its colons would run into the port: "::1" and 443 give
    // "[::1]:443".
    std::string authority =
        (parse_ipv6(host, v6) ? "[" + host + "]" : host) + ":" + std::to_string(port);
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (p.has_credentials()) {
        std::string login = p.user + ":" + p.password;
        head += "Proxy-Authorization: Basic " + base64_encode(text_span(login)) + "\r\n";
    }
    head += "\r\n";
    io.send(bytes(head.begin(), head.end()));
    // One byte at a time up to the blank line: whatever follows belongs to the tunnel.
    std::string reply;
    while (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0) {
        if (reply.size() >= 8192)
            throw ProxyFailure{"HTTP proxy reply head too long"};
        reply += static_cast<char>(io.byte());
    }
    std::string status_line = reply.substr(0, reply.find("\r\n"));
    // In "HTTP/1.1 200 OK" the blank is at 8, so the line needs at least 12 characters and the
    // code starts at 9. A code starting with 2 opens the tunnel; others go into the diagnostic.
    size_t blank = status_line.find(' ');
    if (status_line.rfind("HTTP/", 0) != 0 || blank == std::string::npos ||
        status_line.size() < blank + 4)
        throw ProxyFailure{"not an HTTP proxy reply"};
    if (status_line[blank + 1] != '2')
        throw ProxyFailure{"HTTP proxy: " + status_line.substr(blank + 1)};
}

} // namespace

namespace socks5 {

// Version 5, the number of methods, then the methods: 0 for none, 2 for user and password. With
// credentials both are offered, leaving the choice to the proxy.
bytes greeting(bool with_credentials) {
    return with_credentials ? bytes{5, 2, 0, 2} : bytes{5, 1, 0};
}

// Choice 2 is accepted only if it was offered. Otherwise it falls through to the error, as does
// 0xFF, the proxy's refusal of all methods.
uint8_t parse_method_choice(byte_span reply, bool with_credentials) {
    if (reply.size() != 2 || reply[0] != 5)
        throw Socks5Error("not a SOCKS5 proxy");
    if (reply[1] == METHOD_USER_PASSWORD && with_credentials)
        return METHOD_USER_PASSWORD;
    if (reply[1] != METHOD_NONE)
        throw Socks5Error("SOCKS5 proxy accepts none of the offered methods");
    return METHOD_NONE;
}

bytes auth_request(const std::string& user, const std::string& password) {
    // The length bytes of RFC 1929 hold at most 255.
    if (user.size() > 255 || password.size() > 255)
        throw Socks5Error("SOCKS5 user or password longer than 255 bytes");
    bytes login{1, static_cast<uint8_t>(user.size())};
    append(login, user);
    login.push_back(static_cast<uint8_t>(password.size()));
    append(login, password);
    return login;
}

void parse_auth_reply(byte_span reply) {
    if (reply.size() != 2 || reply[1] != 0)
        throw Socks5Error("SOCKS5 authentication failed");
}

// Literals are tried first and travel as 4 or 16 raw bytes; anything else goes as a name behind a
// length byte, for the proxy to resolve. "node" and port 80 give 5 1 0 3 4, the four letters, 0
// 80.
bytes connect_request(const std::string& host, int port) {
    bytes request{5, 1, 0};
    uint8_t v4[4], v6[16];
    if (parse_ipv4(host, v4)) {
        request.push_back(1);
        request.insert(request.end(), v4, v4 + 4);
    } else if (parse_ipv6(host, v6)) {
        request.push_back(4);
        request.insert(request.end(), v6, v6 + 16);
    } else {
        if (host.size() > 255)
            throw Socks5Error("host name longer than 255 bytes");
        request.push_back(3);
        request.push_back(static_cast<uint8_t>(host.size()));
        append(request, host);
    }
    append_port(request, port);
    return request;
}

// Tells how many bytes follow the head, which already holds the first byte after the address type.
// For IPv4 and IPv6 that is an address byte, hence the minus one: 5 and 17 remain. For a name it
// is the length, so 11 there leaves 11 + 2 = 13. A wrong count would shift the start of the
// tunnel.
size_t connect_reply_remaining(byte_span head) {
    if (head.size() != CONNECT_REPLY_HEAD || head[0] != 5)
        throw Socks5Error("not a SOCKS5 proxy");
    if (head[1] != 0)
        throw Socks5Error("SOCKS5 proxy: " + socks5_reply_text(head[1]));
    switch (head[3]) {
    case 1:
        return 4 + 2 - 1;
    case 4:
        return 16 + 2 - 1;
    case 3:
        return size_t(head[4]) + 2;
    default:
        throw Socks5Error(fmt::format("SOCKS5 proxy: unknown address type {}", head[3]));
    }
}

} // namespace socks5

// Swaps the whole pointer, so a dial already under way keeps the settings it loaded. An absent
// value brings back direct connections.
void set_process_proxy(std::optional<ProxySettings> settings) {
    process_proxy().store(settings ? std::make_shared<const ProxySettings>(std::move(*settings))
                                   : nullptr);
}

std::optional<ProxySettings> get_process_proxy() {
    auto p = process_proxy().load();
    if (!p)
        return std::nullopt;
    return *p;
}

// With socks4a and socks5h curl passes host names to the proxy unresolved, where its socks4 and
// socks5 schemes look them up locally. Other modes serve as the scheme unchanged.
std::string proxy_url(const ProxySettings& p) {
    std::string scheme = p.mode == "socks4" ? "socks4a" : p.mode == "socks5" ? "socks5h" : p.mode;
    std::string host = p.host;
    if (host.find(':') != std::string::npos && host.front() != '[')
        host = "[" + host + "]";
    return scheme + "://" + host + ":" + p.port;
}

// Checks the target before connecting, so a bad port or name costs no connection. The target's
// name is not looked up here; the handshake passes it to the proxy.
std::optional<Socket> connect_via(const ProxySettings& settings, const std::string& host, int port,
                                  double timeout, const PrintError* log) {
    // The clock starts before the proxy is dialled: with a timeout of 10 s, a connection that took
    // 4 s leaves 6 s for the handshake.
    Deadline deadline = deadline_in(timeout);
    std::optional<std::string> name = dial_target(host, port, log);
    if (!name)
        return std::nullopt;
    // A port that is no number becomes 0, which connect_direct refuses with "port invalid:".
    std::optional<Socket> s =
        connect_direct(settings.host, parse_port(settings.port).value_or(0), timeout, log);
    if (!s)
        return std::nullopt;
    HandshakeIo io(s->get(), deadline);
    try {
        if (settings.mode == "socks4")
            socks4_handshake(io, settings, *name, port);
        else if (settings.mode == "socks5")
            socks5_handshake(io, settings, *name, port);
        else if (settings.mode == "http")
            http_handshake(io, settings, *name, port);
        else
            throw ProxyFailure{"unknown proxy mode " + settings.mode};
    } catch (const ProxyFailure& f) {
        log_line(log, "proxy connection failed:", f.text);
        return std::nullopt;
    }
    return s;
}

std::optional<Socket> open_socket(const std::string& host, int port, const PrintError& log,
                                  double timeout) {
    if (auto proxy = process_proxy().load())
        return connect_via(*proxy, host, port, timeout, &log);
    return connect_direct(host, port, timeout, &log);
}

void apply_proxy(CURL* curl) {
    auto proxy = process_proxy().load();
    if (!proxy) {
        // An empty proxy string makes curl connect directly even if the environment, such as
        // http_proxy, names a proxy; leaving the option unset would let that apply.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        return;
    }
    // curl copies string options, so the temporary URL may end with this statement.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_url(*proxy).c_str());
    if (proxy->has_credentials()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
    }
}

} // namespace zelvar
