/*
 * Opens plain or TLS streams, directly or through a Tor proxy, and moves exact byte counts over
 * them within a time limit. open_connection makes the socket non-blocking and finishes any
 * handshake; send_all and recv_exact then try the transfer first and poll only when it would
 * block. Connections are kept from being linked to one another: each one through Tor gets fresh
 * proxy credentials, and TLS sessions aren't resumed.
 */
#include "zelvar_plugins/quorral/connection.h"

#include <chrono>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include "zelvar/crypto/random.h"
#include "zelvar/network/tls.h"

namespace zelvar::plugins::quorral {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps a change of the system time from stretching or cutting a wait. Fractions
// count: 2.5 is two and a half seconds.
Clock::time_point deadline_in(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Waits for `events` until the deadline; false on time-out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    // The time left is worked out anew each round, so a signal that interrupts poll doesn't
    // restart the full wait.
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Less than a millisecond left rounds down to 0 and counts as timed out. A negative value
        // must not reach poll, which would then wait without limit.
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        // Errors and hang-ups also wake poll; the caller's next read or write finds out which it
        // was.
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

std::string random_hex16() {
    bytes b(16);
    system_random().fill(b);
    return bh2u(b);
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string ssl_error_text() {
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

} // namespace

// Tor by default puts streams with different SOCKS credentials on different circuits, so a random
// user and password separate this connection from the others. The caller's settings are copied,
// not changed.
ProxySettings isolated_tor_settings(const ProxySettings& tor) {
    ProxySettings p = tor;
    p.mode = "socks5";
    p.user = random_hex16();
    p.password = random_hex16();
    return p;
}

SSL_CTX* configure_fusion_tls(SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A certificate chain that fails verification ends the handshake. Matching the host name is a
    // separate step, done per connection in open_connection.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx, ca_bundle_path().c_str(), nullptr);
    // A resumed session or ticket would tell the server two connections are the same client.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return ctx;
}

Connection::Connection(Socket socket, SSL* ssl) : socket_(std::move(socket)), ssl_(ssl) {}

Connection::~Connection() { close(); }

// SSL_set_fd leaves the descriptor with socket_, so SSL_free doesn't close it. The pointers are
// cleared because the destructor calls this again after an explicit close().
void Connection::close() {
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (ctx_) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    socket_.close();
}

void Connection::send_all(byte_span data, double timeout) {
    // One deadline covers the whole buffer, so a peer that takes a few bytes at a time can't
    // extend it. If 4000 of 10000 bytes go out at first, the next try sends the other 6000 in the
    // time that remains.
    auto deadline = deadline_in(timeout);
    size_t done = 0;
    while (done < data.size()) {
        short wait = POLLOUT;
        if (ssl_) {
            size_t n = 0;
            // After a "want" result `done` hasn't moved, so the retry passes the same data and
            // length, as OpenSSL requires for a repeated write.
            int rc = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
            if (rc == 1) {
                done += n;
                continue;
            }
            int err = SSL_get_error(ssl_, rc);
            // TLS may have to read a protocol message before it can go on writing, so the wait
            // follows what OpenSSL asks for, not the direction of the call.
            if (err == SSL_ERROR_WANT_READ)
                wait = POLLIN;
            else if (err != SSL_ERROR_WANT_WRITE)
                throw Error("connection lost");
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
            // could end the program.
            ssize_t n = ::send(socket_.get(), data.data() + done, data.size() - done,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                throw Error("connection lost");
        }
        if (!wait_for(socket_.get(), wait, deadline))
            throw TimeoutException("timed out sending");
    }
}

// A size of 0 returns at once. When this throws, the bytes read so far are dropped with `out`, so
// the stream has lost its place and a repeated call would start in the middle of the data.
bytes Connection::recv_exact(size_t size, double timeout) {
    auto deadline = deadline_in(timeout);
    bytes out(size);
    size_t done = 0;
    while (done < size) {
        short wait = POLLIN;
        if (ssl_) {
            size_t n = 0;
            // Reading comes before polling because OpenSSL may already hold decrypted bytes, and
            // the socket wouldn't show as readable for those.
            int rc = SSL_read_ex(ssl_, out.data() + done, size - done, &n);
            if (rc == 1) {
                done += n;
                continue;
            }
            int err = SSL_get_error(ssl_, rc);
            if (err == SSL_ERROR_WANT_WRITE)
                wait = POLLOUT;
            else if (err != SSL_ERROR_WANT_READ)
                throw Error("connection closed");
        } else {
            ssize_t n = ::recv(socket_.get(), out.data() + done, size - done, MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            // Zero means the peer closed its side in good order, which is still a failure here
            // since bytes are missing.
            if (n == 0)
                throw Error("connection closed");
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                throw Error("connection lost");
        }
        if (!wait_for(socket_.get(), wait, deadline))
            throw TimeoutException("timed out receiving");
    }
    return out;
}

std::unique_ptr<Connection> open_connection(const std::string& host, int port,
                                            double connect_timeout, double default_timeout,
                                            bool ssl, const std::optional<ProxySettings>& tor) {
    (void)default_timeout; // every call of the stream gives its own
    PrintError log;
    std::optional<Socket> socket =
        tor ? connect_via(isolated_tor_settings(*tor), host, port, connect_timeout, &log)
            : connect_direct(host, port, connect_timeout, &log);
    if (!socket)
        throw ConnectionError("could not connect to " + host);
    // Without this, OpenSSL's calls would block inside the socket and the deadlines would not be
    // kept.
    set_nonblocking(socket->get());
    if (!ssl)
        return std::make_unique<Connection>(std::move(*socket), nullptr);

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        throw ConnectionError("TLS: " + ssl_error_text());
    configure_fusion_tls(ctx);
    SSL* s = SSL_new(ctx);
    // The connection takes over the socket, the SSL object and then the context before the next
    // check, so a throw from here on frees all three.
    auto conn = std::make_unique<Connection>(std::move(*socket), s);
    conn->ctx_ = ctx;
    if (!s)
        throw ConnectionError("TLS: " + ssl_error_text());
    SSL_set_fd(s, conn->socket_.get());
    SSL_set_tlsext_host_name(s, host.c_str());
    // The line above tells the server which host is wanted; this one makes verification demand a
    // certificate for that name.
    SSL_set1_host(s, host.c_str());
    // The handshake gets the full timeout afresh, on top of the time spent connecting.
    auto deadline = deadline_in(connect_timeout);
    for (;;) {
        int rc = SSL_connect(s);
        if (rc == 1)
            break;
        int err = SSL_get_error(s, rc);
        short wait = err == SSL_ERROR_WANT_READ    ? POLLIN
                     : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                   : 0;
        if (!wait)
            throw ConnectionError("TLS handshake failed: " + ssl_error_text());
        if (!wait_for(conn->socket_.get(), wait, deadline))
            throw ConnectionError("TLS handshake timed out");
    }
    return conn;
}

// Sends a SOCKS5 greeting and looks at the two-byte answer. Version 5 with either known method
// passes; 05 FF, the refusal of all offered methods, doesn't. Connecting, sending and receiving
// have 2 seconds each, so a silent port can hold the caller for several seconds.
bool is_tor_port(const std::string& host, int port) {
    if (port <= 0 || port > 65535)
        return false;
    std::optional<Socket> socket = connect_direct(host, port, 2.0, nullptr);
    if (!socket)
        return false;
    set_nonblocking(socket->get());
    Connection conn(std::move(*socket), nullptr);
    try {
        conn.send_all(socks5::greeting(true), 2.0);
        bytes reply = conn.recv_exact(2, 2.0);
        return reply[0] == 5 &&
               (reply[1] == socks5::METHOD_NONE || reply[1] == socks5::METHOD_USER_PASSWORD);
    } catch (const Error&) {
        return false;
    }
}

} // namespace zelvar::plugins::quorral
