#pragma once
// Connections of a fusion: the control connection to the server and the test of a Tor proxy.
// Through Tor every connection gets fresh SOCKS credentials, so that Tor puts it on a circuit
// of its own, and the host name goes to the proxy unresolved. TLS is verified against the
// trusted authorities and the host name, and keeps no session that could link two connections.

#include <memory>
#include <optional>
#include <string>

#include "zelvar/base/util.h"
#include "zelvar/network/dialer.h"
#include "zelvar_plugins/quorral/protocol.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace zelvar::plugins::quorral {

// The connection could not be opened (operating-system, proxy or TLS failure).
class ConnectionError : public Error {
  public:
    explicit ConnectionError(const std::string& text) : Error(text, false) {}
};

// The Tor proxy with a fresh random user name and password (16 bytes each, hex).
ProxySettings isolated_tor_settings(const ProxySettings& tor);

// Verification against ca_bundle_path(), TLS 1.2 at least, no session tickets and no session
// cache. Returns `ctx`.
SSL_CTX* configure_fusion_tls(SSL_CTX* ctx);

class Connection : public MessageStream {
  public:
    Connection(Socket socket, SSL* ssl);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send_all(byte_span data, double timeout) override;
    bytes recv_exact(size_t size, double timeout) override;
    void close();

  private:
    Socket socket_;
    SSL* ssl_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    friend std::unique_ptr<Connection> open_connection(const std::string&, int, double, double,
                                                       bool, const std::optional<ProxySettings>&);
};

// ConnectionError when the connection cannot be made within `connect_timeout` seconds.
std::unique_ptr<Connection> open_connection(const std::string& host, int port,
                                            double connect_timeout, double default_timeout,
                                            bool ssl,
                                            const std::optional<ProxySettings>& tor = std::nullopt);

// A SOCKS5 proxy answers at host:port: a greeting answered with version 5 and an accepted
// method within 2 seconds.
bool is_tor_port(const std::string& host, int port);

} // namespace zelvar::plugins::quorral
