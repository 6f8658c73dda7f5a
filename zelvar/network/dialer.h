#pragma once
// Plain TCP sockets to servers: name resolution (replaceable, so tests never ask the system about
// other hosts), international host names, the connect time-out and the socket options every
// server connection uses; the process-wide proxy (SOCKS4a, SOCKS5 or HTTP CONNECT) through which
// every outgoing connection goes, HTTP clients included; and the byte-stream view of a socket
// that the line pipe reads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include "zelvar/base/util.h"

namespace zelvar {

// An owned file descriptor, closed when the object goes.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Shuts both directions down and closes; errors of either step are of no use to anyone.
    void close();

  private:
    int fd_ = -1;
};

// What one read or write did.
enum class IoState {
    done,           // `count` bytes moved (0 on a read: the peer closed)
    would_block,    // nothing now: would block, timed out, or TLS wants the other direction
    bad_descriptor, // the socket was closed on this side
};
struct IoResult {
    IoState state;
    size_t count = 0;
};

// Any other failure of a stream; `kind` names it for the pipe's "closing due to" text.
class StreamError : public Error {
  public:
    StreamError(std::string kind, const std::string& text) : Error(text), kind(std::move(kind)) {}
    const std::string kind;
};

// A connected byte stream: a plain socket or TLS over one.
class Stream {
  public:
    virtual ~Stream() = default;
    virtual IoResult read(uint8_t* buf, size_t size) = 0;
    virtual IoResult write(const uint8_t* buf, size_t size) = 0;
    // Received bytes already decoded by the stream that a readiness wait on fd() would not show.
    virtual bool pending() const { return false; }
    // The last read could not go on until the socket is writable (a TLS renegotiation).
    virtual bool wants_write() const { return false; }
    virtual int fd() const = 0;
    virtual void close() = 0;
};

class PlainStream : public Stream {
  public:
    explicit PlainStream(Socket socket) : socket_(std::move(socket)) {}
    IoResult read(uint8_t* buf, size_t size) override;
    IoResult write(const uint8_t* buf, size_t size) override;
    int fd() const override { return socket_.get(); }
    void close() override { socket_.close(); }

  private:
    Socket socket_;
};

// An errno of a read or write sorted into would-block, bad descriptor or other (StreamError).
IoResult io_result_of_errno(int error);
// "[Errno N] text" for an operating-system error.
std::string os_error_text(int error);

// One resolved address.
struct ResolvedAddress {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};
// Host (ASCII, without brackets) and port to addresses; an empty result is a failed resolution.
using Resolver = std::function<std::vector<ResolvedAddress>(const std::string& host, int port)>;
// getaddrinfo for any family, stream sockets.
std::vector<ResolvedAddress> system_resolver(const std::string& host, int port);
// Installs the process's resolver (empty: the system's) and returns the one it replaces.
Resolver set_resolver(Resolver resolver);
// An address for a literal IPv4 or IPv6 text (tests' fake resolvers); throws ValueError.
ResolvedAddress numeric_address(const std::string& ip, int port);

// A port text of decimal digits only, 1 to 65535; absent otherwise.
std::optional<int> parse_port(std::string_view text);

// The IDNA (ASCII) form of a host name, the one resolvers, servers and certificates know: an
// ASCII host unchanged, absent when a non-ASCII one has none.
std::optional<std::string> ascii_host(const std::string& host);

// "[::1]" -> "::1"; any other host unchanged.
std::string strip_host_brackets(const std::string& host);

// A connected socket to the server, blocking with 2-second read and write time-outs and TCP
// keep-alive, or absent after a diagnostic on `log`: "port invalid:", "cannot resolve
// hostname", "hostname cannot be decoded with 'idna' codec" or "failed to connect". Each
// resolved address gets `timeout` seconds to connect.
std::optional<Socket> connect_direct(const std::string& host, int port, double timeout = 10.0,
                                     const PrintError* log = nullptr);
// A proxy as the settings hold it. The mode is "socks4" (spoken as SOCKS4a: names are never
// resolved here), "socks5" or "http"; the port is text as stored. Empty user and password count
// as absent.
struct ProxySettings {
    std::string mode;
    std::string host;
    std::string port;
    std::string user;
    std::string password;
    bool operator==(const ProxySettings&) const = default;
    // Both user and password given: only then are credentials sent.
    bool has_credentials() const { return !user.empty() && !password.empty(); }
};

// The proxy of every later connection (absent: direct connections with local resolution). Read
// by open_socket at dial time and by apply_proxy, from any thread.
void set_process_proxy(std::optional<ProxySettings> settings);
std::optional<ProxySettings> get_process_proxy();

// scheme://host:port for an HTTP client, without credentials: "socks4a", "socks5h" or "http",
// so that the proxy resolves the names.
std::string proxy_url(const ProxySettings& settings);

// A connected socket to host:port through the proxy, or absent after a diagnostic on `log`
// (never with the password). Only the proxy's own host is resolved here; the target name goes to
// the proxy. The proxy connect and the handshake share `timeout` seconds; the socket then has the
// 2-second time-outs of every server connection.
std::optional<Socket> connect_via(const ProxySettings& settings, const std::string& host, int port,
                                  double timeout = 10.0, const PrintError* log = nullptr);

// The way every outgoing connection opens its socket: through the process proxy when one is set,
// else directly. Only the Tor control connection and the local Tor probe use connect_direct.
// `timeout` seconds bound the connect (and the proxy handshake).
std::optional<Socket> open_socket(const std::string& host, int port, const PrintError& log,
                                  double timeout = 10.0);

// The SOCKS5 exchange (RFC 1928 with RFC 1929 credentials) as messages and reply checks, for
// the blocking dialer above and for asynchronous callers alike. A host that is no IP literal
// goes as a name (address type 3) for the proxy to resolve.
namespace socks5 {
class Socks5Error : public Error {
  public:
    explicit Socks5Error(const std::string& text) : Error(text, false) {}
};
inline constexpr uint8_t METHOD_NONE = 0;
inline constexpr uint8_t METHOD_USER_PASSWORD = 2;
// The bytes of a CONNECT reply read first: enough to know how many follow.
inline constexpr size_t CONNECT_REPLY_HEAD = 5;

bytes greeting(bool with_credentials);
// The method the proxy chose from its 2-byte answer; Socks5Error when it is none offered.
uint8_t parse_method_choice(byte_span reply, bool with_credentials);
// Socks5Error when the user or password is longer than 255 bytes.
bytes auth_request(const std::string& user, const std::string& password);
void parse_auth_reply(byte_span reply);
// Socks5Error for a name longer than 255 bytes.
bytes connect_request(const std::string& host, int port);
// How many bytes of the reply follow its first CONNECT_REPLY_HEAD; Socks5Error for a refusal.
size_t connect_reply_remaining(byte_span head);
} // namespace socks5

// Points a libcurl handle at the process proxy, credentials only through the proxy user and
// password options; without a proxy, an empty proxy, so that the environment cannot add one.
void apply_proxy(CURL* curl);

} // namespace zelvar

// Masks the password, so that settings can be logged.
template <> struct fmt::formatter<zelvar::ProxySettings> : fmt::formatter<std::string> {
    auto format(const zelvar::ProxySettings& p, format_context& ctx) const {
        std::string text = p.mode + " " + p.host + ":" + p.port;
        if (!p.user.empty())
            text += " user " + p.user;
        if (!p.password.empty())
            text += " password ****";
        return fmt::formatter<std::string>::format(text, ctx);
    }
};
