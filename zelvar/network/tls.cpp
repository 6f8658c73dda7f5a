/*
 * Opens TLS connections to a server and decides whether to accept its certificate: first against a
 * CA bundle, then against a certificate file pinned for the host. get_tls_socket turns the host
 * into a pin path, takes that path's lock and runs one PinAttempt, which opens a new plain socket
 * for each handshake it tries. A finished handshake becomes a TlsStream, whose reads and writes
 * report an IoState. The bundle override and the pin locks are shared by the whole process, and a
 * pin that no longer fits is announced through bad_certificate.
 */
#include "zelvar/network/tls.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "zelvar/base/atomic_file.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/network/x509.h"

namespace fs = std::filesystem;

namespace zelvar {

namespace {

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
    void operator()(::X509* x) const { X509_free(x); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<::X509, X509Free>;

// Takes the oldest error in this thread's OpenSSL queue and drops the rest, so that a later call
// cannot report a leftover as its own.
std::string openssl_error_text() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e)
        return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// A Stream over a finished handshake. SSL_set_fd does not hand over the descriptor, so socket_ is
// what closes it and SSL_free leaves it alone.
class TlsStream : public Stream {
  public:
    TlsStream(Socket socket, SslPtr ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {}

    IoResult read(uint8_t* buf, size_t size) override {
        // The SSL object still holds the descriptor's number after a close, and the system may
        // since have given that number to something else.
        if (!socket_.valid())
            return {IoState::bad_descriptor};
        size_t n = 0;
        // SSL_get_error consults the error queue and outcome consults errno; a leftover in either
        // would make a plain would_block look like a failure.
        ERR_clear_error();
        errno = 0;
        int rc = SSL_read_ex(ssl_.get(), buf, size, &n);
        wants_write_ = false;
        if (rc == 1)
            return {IoState::done, n};
        int err = SSL_get_error(ssl_.get(), rc);
        // A read may first have to send protocol data, such as the answer to a key update. A
        // caller that polled for input alone could then wait forever, so the flag tells it to poll
        // for output too.
        if (err == SSL_ERROR_WANT_WRITE)
            wants_write_ = true;
        return outcome(err);
    }

    IoResult write(const uint8_t* buf, size_t size) override {
        if (!socket_.valid())
            return {IoState::bad_descriptor};
        size_t n = 0;
        ERR_clear_error();
        errno = 0;
        // With partial writes enabled, n can be less than size: of a 40000-byte buffer one call
        // may take a single record of 16384 bytes. The caller must send the rest.
        int rc = SSL_write_ex(ssl_.get(), buf, size, &n);
        if (rc == 1)
            return {IoState::done, n};
        return outcome(SSL_get_error(ssl_.get(), rc));
    }

    // Bytes OpenSSL has already decrypted no longer make the descriptor readable, so a caller must
    // look here before it waits in poll.
    bool pending() const override { return socket_.valid() && SSL_pending(ssl_.get()) > 0; }
    bool wants_write() const override { return wants_write_; }
    int fd() const override { return socket_.get(); }
    // No close_notify: it could block, and the server learns of the end from the socket.
    void close() override { socket_.close(); }

  private:
    // Turns an SSL_get_error code into a Stream result. The end of the stream is done with 0
    // bytes, whether it came as a TLS shutdown or as a bare close; protocol errors throw
    // StreamError.
    IoResult outcome(int err) {
        switch (err) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return {IoState::would_block};
        case SSL_ERROR_ZERO_RETURN:
            return {IoState::done, 0};
        case SSL_ERROR_SYSCALL:
            // errno was cleared before the call, so 0 means that no system call failed and the
            // connection simply ended.
            if (errno == 0)
                return {IoState::done, 0};
            return io_result_of_errno(errno);
        default:
            throw StreamError("SSLError", openssl_error_text());
        }
    }

    // Declared before ssl_ and therefore destroyed after it: the SSL object goes while its
    // descriptor is still open.
    Socket socket_;
    SslPtr ssl_;
    bool wants_write_ = false;
};

// The host must come without brackets, since inet_pton refuses "[::1]". The buffer fits both
// families: 4 bytes for IPv4, 16 for IPv6.
bool is_ip_literal(const std::string& host) {
    in6_addr a;
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

// `verify_file` absent: no verification. `pinned`: the file holds the server's own
// certificate, which must then count as a trust anchor although it is no root.
CtxPtr make_context(const std::optional<fs::path>& verify_file, bool pinned) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx)
        throw Error("SSL context: " + openssl_error_text());
    // The floor refuses SSL 2, SSL 3 and TLS 1.0; the system's policy may raise it further.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_1_VERSION);
    // After would_block the caller may repeat a write from another address, for instance when its
    // buffer has been reallocated; without the moving-buffer mode OpenSSL fails such a retry.
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!verify_file) {
        // The handshake then succeeds with whatever certificate the server shows.
        // fetch_certificate alone asks for this, and it closes the connection without sending
        // application data.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        return ctx;
    }
    // A certificate that fails the check ends the handshake. The host name is no part of this
    // check; try_ca_verified compares it afterwards.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx.get(), verify_file->c_str(), nullptr) != 1)
        ERR_clear_error(); // an unreadable file trusts nothing: the handshake fails
    if (pinned)
        X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
    return ctx;
}

// The kind of failure decides what follows the CA attempt: after tls_error the pin is tried, after
// timeout or other_error the whole attempt ends.
enum class Outcome { ok, timeout, tls_error, other_error };
// socket and ssl are both filled only when outcome is ok. On failure they come back empty, and the
// connection has closed by the time handshake returns.
struct Handshake {
    Outcome outcome = Outcome::ok;
    bool verify_failed = false;
    std::string text;
    Socket socket;
    SslPtr ssl;
};

Handshake failed(Outcome outcome, std::string text, bool verify_failed = false) {
    Handshake h;
    h.outcome = outcome;
    h.verify_failed = verify_failed;
    h.text = std::move(text);
    return h;
}

// A blocking handshake under the socket's 2-second time-outs.
Handshake handshake(Socket socket, SSL_CTX* ctx, const std::string& host) {
    Handshake h;
    h.ssl.reset(SSL_new(ctx));
    if (!h.ssl || SSL_set_fd(h.ssl.get(), socket.get()) != 1)
        return failed(Outcome::other_error, openssl_error_text());
    // Servers choose their certificate by name; an address is no name to send.
    if (!is_ip_literal(host))
        SSL_set_tlsext_host_name(h.ssl.get(), host.c_str());
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(h.ssl.get());
    if (rc == 1) {
        h.socket = std::move(socket);
        return h;
    }
    int err = SSL_get_error(h.ssl.get(), rc);
    // Copied at once, because the calls below may change errno.
    int sys_errno = errno;
    switch (err) {
    // The socket blocks, so a request to retry means that its time-out ran out: the system
    // reported EAGAIN and OpenSSL passed it on as a retry.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return failed(Outcome::timeout, "timed out");
    case SSL_ERROR_SYSCALL:
        if (sys_errno == EAGAIN || sys_errno == EWOULDBLOCK || sys_errno == ETIMEDOUT)
            return failed(Outcome::timeout, "timed out");
        // The server closed the connection during the handshake. Counting this as a TLS error lets
        // the CA attempt go on to the pin.
        if (sys_errno == 0)
            return failed(Outcome::tls_error, "EOF occurred in violation of protocol");
        return failed(Outcome::other_error, os_error_text(sys_errno));
    case SSL_ERROR_SSL: {
        // Separates a refused certificate from other protocol errors and adds the reason to the
        // text, such as " (certificate has expired)". try_pinned calls refuse only when this flag
        // is set.
        long verify = SSL_get_verify_result(h.ssl.get());
        std::string text = openssl_error_text();
        if (verify != X509_V_OK)
            text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
        return failed(Outcome::tls_error, text, verify != X509_V_OK);
    }
    default:
        return failed(Outcome::tls_error, openssl_error_text());
    }
}

// Moves the socket and the SSL object out of h, which must not be used for the connection
// afterwards.
std::unique_ptr<Stream> stream_of(Handshake& h) {
    return std::make_unique<TlsStream>(std::move(h.socket), std::move(h.ssl));
}

// Compares an address with the certificate's IP entries and a name with its DNS names. No
// certificate counts as no match.
bool peer_matches_host(SSL* ssl, const std::string& host) {
    // The get1 call returns a reference of its own, which X509Ptr gives back.
    X509Ptr peer(SSL_get1_peer_certificate(ssl));
    if (!peer)
        return false;
    if (is_ip_literal(host))
        return X509_check_ip_asc(peer.get(), host.c_str(), 0) == 1;
    return X509_check_host(peer.get(), host.c_str(), host.size(), 0, nullptr) == 1;
}

std::optional<bytes> peer_certificate_der(SSL* ssl) {
    X509Ptr peer(SSL_get1_peer_certificate(ssl));
    if (!peer)
        return std::nullopt;
    // The first call only measures the length; the second one writes.
    int len = i2d_X509(peer.get(), nullptr);
    if (len <= 0)
        return std::nullopt;
    bytes der(static_cast<size_t>(len));
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy.
    unsigned char* p = der.data();
    i2d_X509(peer.get(), &p);
    return der;
}

// What Windows, macOS or Linux refuses in a file name, as "_": the name earlier versions used.
std::string plain_cert_file_name(const std::string& host) {
    std::string out = host;
    for (char& c : out) {
        // As a signed char, a UTF-8 byte from 0x80 up would be negative, fall below 0x20 and be
        // replaced. Unsigned, it passes unchanged, while "::1" becomes "__1".
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || std::string_view("/\\:*?\"<>|").find(c) != std::string::npos)
            c = '_';
    }
    return out;
}

// Ignores case: "com1" and "LPT9" match, "COM0" and "COM10" do not.
bool is_device_name(std::string stem) {
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

// Two attempts for one host would share the ".temp" file: one at a time per pin.
std::shared_ptr<Mutex> pin_lock(const std::string& name) {
    struct Locks {
        Mutex mutex;
        std::map<std::string, std::shared_ptr<Mutex>> by_name GUARDED_BY(mutex);
    };
    static Locks* locks = new Locks(); // never destroyed: detached threads use it late
    // Held for the lookup only. The caller locks the returned mutex itself, so a slow server holds
    // up no other host. Entries are never removed, which keeps one mutex per name for good.
    MutexLock lock(locks->mutex);
    auto& m = locks->by_name[name];
    if (!m)
        m = std::make_shared<Mutex>();
    return m;
}

// Appends instead of replacing an extension: "example.org" gives "example.org.temp", where
// replace_extension would give "example.temp", the same as for "example.net".
fs::path with_suffix(const fs::path& p, const char* suffix) {
    return p.parent_path() / (p.filename().string() + suffix);
}

// Pins stored under the plain name by earlier versions keep working under the safe one.
void migrate_plain_pin(const fs::path& certs_dir, const std::string& host,
                       const fs::path& cert_path) {
    std::string plain = plain_cert_file_name(host);
    // Most hosts have the same name in both forms and need no move. A host "nul" does: its plain
    // name is "nul", its safe one "_nul".
    if (plain.empty() || plain == "." || plain == ".." || plain == cert_path.filename())
        return;
    fs::path old = certs_dir / plain;
    std::error_code ec;
    // symlink_status does not follow links, so a link is left where it is. A pin already stored
    // under the safe name wins, and a failed rename leaves the old file in place.
    if (old.parent_path() == certs_dir && fs::is_regular_file(fs::symlink_status(old, ec)) &&
        !fs::exists(cert_path, ec))
        fs::rename(old, cert_path, ec);
}

// One attempt, run under the pin's lock. It keeps references to the server key, host, data
// directory and log, so the arguments must outlive it; get_tls_socket builds and runs it in one
// expression.
class PinAttempt {
  public:
    PinAttempt(const std::string& server, const std::string& host, int port,
               const fs::path& config_path, const fs::path& cert_path, const PrintError& log)
        : server_(server), host_(host), port_(port), config_path_(config_path),
          cert_path_(cert_path), temp_path_(with_suffix(cert_path, ".temp")),
          rej_path_(with_suffix(cert_path, ".rej")), log_(log) {}

    // A known host takes up to two connections, CA check and pin; a new one up to three, with the
    // fetch between them. is_new is settled before the first connection, and the later steps
    // choose their files by it.
    std::unique_ptr<Stream> run() {
        bool is_new = !fs::exists(cert_path_);
        bool give_up = false;
        if (auto s = try_ca_verified(is_new, give_up))
            return s;
        if (give_up)
            return nullptr;
        if (is_new && !fetch_certificate())
            return nullptr;
        return try_pinned(is_new);
    }

  private:
    std::optional<Socket> plain_socket() { return open_socket(host_, port_, log_); }

    // First choice: the certificate is signed by a trusted authority and names the host.
    std::unique_ptr<Stream> try_ca_verified(bool is_new, bool& give_up) {
        std::optional<Socket> s = plain_socket();
        if (!s) {
            give_up = true;
            return nullptr;
        }
        CtxPtr ctx = make_context(ca_bundle_path(), false);
        Handshake h = handshake(std::move(*s), ctx.get(), host_);
        if (h.outcome == Outcome::tls_error) {
            // For a host with a self-signed pin this failure is the expected course, so it is
            // logged on first contact only.
            if (is_new)
                log_.print_error("SSL error:", h.text);
            return nullptr;
        }
        if (h.outcome != Outcome::ok) {
            log_.print_error("Unexpected exception in _get_socket_and_verify_ca_cert:",
                             h.outcome == Outcome::timeout ? "timeout" : h.text);
            give_up = true;
            return nullptr;
        }
        // The chain is good but names another host. give_up stays unset, so the certificate can
        // still be accepted as a pin.
        if (!peer_matches_host(h.ssl.get(), host_)) {
            log_.print_error("SSL certificate hostname mismatch:", host_);
            return nullptr;
        }
        log_.print_error("SSL certificate signed by CA");
        // With its pin gone, the host counts as new again should a later CA check fail.
        if (!is_new) {
            std::error_code ec;
            fs::remove(cert_path_, ec);
            log_.print_error("Server is now using a CA-signed certificate, deleted previous "
                             "self-signed certificate:",
                             cert_path_.string());
        }
        return stream_of(h);
    }

    // A server seen for the first time: its certificate, unverified, into the ".temp" file.
    bool fetch_certificate() {
        std::optional<Socket> s = plain_socket();
        if (!s)
            return false;
        CtxPtr ctx = make_context(std::nullopt, false);
        Handshake h = handshake(std::move(*s), ctx.get(), host_);
        if (h.outcome != Outcome::ok) {
            if (h.outcome == Outcome::tls_error)
                log_.print_error("SSL error retrieving SSL certificate:", h.text);
            else if (h.outcome == Outcome::timeout)
                log_.print_error("timeout");
            return false;
        }
        std::optional<bytes> der = peer_certificate_der(h.ssl.get());
        // Only the certificate was wanted; try_pinned opens its own connection.
        h.socket.close();
        if (!der)
            return false;
        assert_datadir_available(config_path_);
        // This is not yet the pin. It becomes one when a second handshake, verified against this
        // file, succeeds.
        write_file_atomic(temp_path_, pem_encode(*der, "CERTIFICATE"));
        return true;
    }

    // The certificate on file must be the one presented.
    std::unique_ptr<Stream> try_pinned(bool is_new) {
        std::optional<Socket> s = plain_socket();
        if (!s)
            return nullptr;
        // The store holds this file alone, so a certificate from a public authority gets no credit
        // for that here. The host name is not compared: the file name is what ties the pin to the
        // host.
        CtxPtr ctx = make_context(is_new ? temp_path_ : cert_path_, true);
        Handshake h = handshake(std::move(*s), ctx.get(), host_);
        if (h.outcome == Outcome::timeout) {
            log_.print_error("timeout");
            return nullptr;
        }
        if (h.outcome != Outcome::ok) {
            log_.print_error("SSL error:", h.text);
            // Only a failed verification speaks against the certificate; time-outs and broken
            // connections leave the files as they are.
            if (h.outcome == Outcome::tls_error && h.verify_failed)
                refuse(is_new);
            return nullptr;
        }
        if (is_new) {
            log_.print_error("saving certificate");
            // This overload throws on failure, so no stream is returned for a certificate that
            // could not be stored.
            fs::rename(temp_path_, cert_path_);
        }
        return stream_of(h);
    }

    // A refused first certificate is set aside as ".rej" and the host stays new. For a known host
    // the pin itself is examined: an expired one is deleted, any other is kept, and
    // bad_certificate fires either way.
    void refuse(bool is_new) {
        std::error_code ec;
        if (is_new) {
            fs::rename(temp_path_, rej_path_, ec);
            if (ec)
                log_.print_error("Could not rename rejected certificate:", rej_path_.string(),
                                 ec.message());
            return;
        }
        bool expired = false;
        try {
            X509 cert(dePem(read_whole_file(cert_path_).value_or(""), "CERTIFICATE"));
            // The inner try tells an expired pin from one that cannot be parsed. The latter is
            // reported as wrong and left on disk.
            try {
                cert.check_date();
            } catch (const CertificateError&) {
                expired = true;
            }
        } catch (const std::exception&) {
            log_.print_error("wrong certificate");
            bad_certificate()(server_, cert_path_.string());
            return;
        }
        if (!expired) {
            log_.print_error("wrong certificate");
            bad_certificate()(server_, cert_path_.string());
            return;
        }
        log_.print_error("certificate has expired:", cert_path_.string());
        if (fs::remove(cert_path_, ec) && !ec)
            log_.print_error("Removed expired certificate:", cert_path_.string());
        else
            log_.print_error("Could not remove expired certificate:", cert_path_.string());
        // The next attempt pins whatever the server then presents; reporting the removal like
        // a changed certificate lets the user see that it happened.
        bad_certificate()(server_, cert_path_.string());
    }

    const std::string& server_;
    const std::string& host_;
    int port_;
    const fs::path& config_path_;
    fs::path cert_path_, temp_path_, rej_path_;
    const PrintError& log_;
};

struct BundlePath {
    Mutex mutex;
    std::optional<fs::path> path GUARDED_BY(mutex);
};
BundlePath& bundle_path() {
    static BundlePath* p = new BundlePath(); // never destroyed: detached threads read it late
    return *p;
}

} // namespace

fs::path ca_bundle_path() {
    {
        // The lock covers the override alone, which is returned as a copy; the file check below
        // runs without it.
        BundlePath& b = bundle_path();
        MutexLock lock(b.mutex);
        if (b.path)
            return *b.path;
    }
    fs::path debian = "/etc/ssl/certs/ca-certificates.crt";
    std::error_code ec;
    if (fs::exists(debian, ec))
        return debian;
    return X509_get_default_cert_file();
}

void set_ca_bundle_path(std::optional<fs::path> path) {
    BundlePath& b = bundle_path();
    MutexLock lock(b.mutex);
    b.path = std::move(path);
}

Event<std::string, std::string>& bad_certificate() {
    static auto* event = new Event<std::string, std::string>();
    return *event;
}

std::optional<std::string> cert_file_name(const std::string& host) {
    std::string name = plain_cert_file_name(host);
    // True for "", "." and "...": an empty name, or one that means a folder.
    if (name.find_first_not_of('.') == std::string::npos)
        return std::nullopt;
    // Windows takes "nul.x" and "nul." for its device, and drops trailing dots and blanks,
    // which would make two hosts share one file.
    bool device = is_device_name(name.substr(0, name.find('.')));
    // Changes only the run at the end: "host. ." becomes "host___", while the dots inside "a.b.c"
    // stay.
    for (auto it = name.rbegin(); it != name.rend() && (*it == '.' || *it == ' '); ++it)
        *it = '_';
    // The device test was made before the end was changed: "nul." was recognised by its stem
    // "nul", has become "nul_" and is now stored as "_nul_".
    if (device)
        name.insert(0, "_");
    return name;
}

std::unique_ptr<Stream> get_tls_socket(const std::string& server, const std::string& host, int port,
                                       const fs::path& config_path, const PrintError& log) {
    // The server name sent and the certificate matched are the ASCII form. A name without one
    // goes on as it is: its first plain socket fails with the diagnostic.
    std::string bare_host = strip_host_brackets(host);
    std::string tls_host = ascii_host(bare_host).value_or(bare_host);
    // Made from the host as given, brackets included, not from the ASCII form used for the
    // handshake. Switching forms would lose sight of pins already stored.
    std::optional<std::string> name = cert_file_name(host);
    fs::path certs_dir = config_path / "certs";
    fs::path cert_path = name ? certs_dir / *name : fs::path();
    if (!name || cert_path.parent_path() != certs_dir) {
        log.print_error("invalid host for certificate file");
        return nullptr;
    }
    // Held through the migration and every connection of the attempt, so that no other thread
    // changes the pin between the check for its existence and the final rename.
    std::shared_ptr<Mutex> m = pin_lock(cert_path.string());
    MutexLock lock(*m);
    migrate_plain_pin(certs_dir, host, cert_path);
    return PinAttempt(server, tls_host, port, config_path, cert_path, log).run();
}

void print_pinned_certificates(const fs::path& certs_dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A missing folder sets ec and yields an empty range, so nothing is printed.
    for (const auto& entry : fs::directory_iterator(certs_dir, ec))
        if (entry.is_regular_file(ec))
            files.push_back(entry.path());
    // The order of a directory listing is unspecified; sorting keeps the output stable.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        std::optional<X509> cert;
        try {
            cert.emplace(dePem(read_whole_file(f).value_or(""), "CERTIFICATE"));
        } catch (const std::exception& e) {
            print_error("cannot read certificate", f.string(), e.what());
            continue;
        }
        bool expired = false;
        try {
            cert->check_date();
        } catch (const CertificateError&) {
            expired = true;
        }
        print_msg("host:", f.filename().string());
        print_msg("has_expired:", expired ? "True" : "False");
    }
}

} // namespace zelvar
