#include "zelvar/network/dialer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <idn2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "zelvar/base/thread_annotations.h"

namespace zelvar {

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
    ssize_t n = ::recv(socket_.get(), buf, size, 0);
    if (n < 0)
        return io_result_of_errno(errno);
    return {IoState::done, static_cast<size_t>(n)};
}

IoResult PlainStream::write(const uint8_t* buf, size_t size) {
    if (!socket_.valid())
        return {IoState::bad_descriptor};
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

// The IDNA form of a non-ASCII host name, or absent when it has none.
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
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
            return errno;
        if (error)
            return error;
    }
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

std::string strip_host_brackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

std::optional<Socket> connect_direct(const std::string& host, int port, double timeout,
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

std::optional<Socket> open_socket(const std::string& host, int port, const PrintError& log) {
    return connect_direct(host, port, 10.0, &log);
}

} // namespace zelvar
