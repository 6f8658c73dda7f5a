#pragma once
// The daemon's JSON-RPC interface over HTTP: the authenticated local server, the JSON-RPC 2.0
// envelope it speaks, the queue that hands calls to the daemon thread, and the client that the
// command line uses to reach a running daemon.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/commands/commands.h"
#include "zelvar/commands/entry.h"

namespace zelvar {

// ---------------------------------------------------------------------------------------------
// Authentication

// The refusals of `authenticate`, answered with HTTP 401 and their text.
class RPCAuthError : public Error {
  public:
    explicit RPCAuthError(const std::string& text) : Error(text, false) {}
};
class RPCAuthCredentialsMissing : public RPCAuthError {
  public:
    RPCAuthCredentialsMissing() : RPCAuthError("Authentication failed (missing credentials)") {}
};
class RPCAuthUnsupportedType : public RPCAuthError {
  public:
    RPCAuthUnsupportedType()
        : RPCAuthError("Authentication failed (only basic auth is supported)") {}
};
class RPCAuthCredentialsInvalid : public RPCAuthError {
  public:
    RPCAuthCredentialsInvalid() : RPCAuthError("Authentication failed (bad credentials)") {}
};

// Request headers as they arrived; names are matched without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name);

// Passes, or raises one of the RPCAuth errors; malformed Base64 raises Base64Error and text
// that is not UTF-8 a ValueError. Both texts are compared in constant time. The wait after a
// mismatch is the caller's, so that this stays a pure check.
void authenticate(const HttpHeaders& headers, const std::string& rpc_user,
                  const std::string& rpc_password);

// ---------------------------------------------------------------------------------------------
// Methods and the envelope

// A method as the envelope sees it: its positional parameters, then the options that may also
// be named; a list of params fills them in that order, an object names them.
struct RpcMethod {
    std::vector<std::string> params;
    std::vector<std::string> options;
    std::function<std::optional<json>(CallArgs)> fn;
    // Answered on the server's own thread, without the daemon thread: for `ping`, which must
    // answer while a long command runs.
    bool on_worker = false;
};
using RpcMethodTable = std::map<std::string, RpcMethod>;

// The JSON-RPC error codes used in answers.
enum RpcErrorCode : int {
    rpc_parse_error = -32700,
    rpc_invalid_request = -32600,
    rpc_method_not_found = -32601,
    rpc_invalid_params = -32602,
    rpc_server_error = -32000,
};

// An answer: the HTTP status (200, or 204 for a notification) and the body.
struct RpcReply {
    int http_status = 200;
    std::string body;
};

// Runs a bound method: directly, or through the daemon's queue.
using RpcRunner = std::function<std::optional<json>(const RpcMethod&, CallArgs)>;

// Decodes one request body, binds its parameters and runs it through `run`. Numbers with a
// fraction or an exponent reach the method as exact decimal text.
RpcReply handle_jsonrpc(std::string_view body, const RpcMethodTable& methods, const RpcRunner& run);

// ---------------------------------------------------------------------------------------------
// The daemon thread's call queue

// Server threads put calls here and wait; the daemon thread runs them one at a time. Each
// call's state is shared, so a waiter that gave up leaves nothing dangling.
class CallQueue {
  public:
    using Work = std::function<std::optional<json>()>;

    // The answer or the error comes back through the future; after close() it fails at once.
    std::future<std::optional<json>> push(Work work) EXCLUDES(mutex_);
    // Waits at most `wait` for a call and runs it; returns whether one ran.
    bool run_one(std::chrono::milliseconds wait) EXCLUDES(mutex_);
    // Fails every waiting call and every later one with Error(reason).
    void close(const std::string& reason) EXCLUDES(mutex_);

  private:
    struct Call {
        Work work;
        std::promise<std::optional<json>> promise;
    };
    Mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Call>> calls_ GUARDED_BY(mutex_);
    std::optional<std::string> closed_ GUARDED_BY(mutex_);
};

// ---------------------------------------------------------------------------------------------
// The server

struct RpcServerOptions {
    // The wait after a credentials mismatch. Empty: the connection waits on a timer, holding
    // up nothing else. Tests record it instead; it runs on the event loop and must not block.
    std::function<void(std::chrono::duration<double>)> sleep;
    // How long a worker waits for the daemon thread's answer before giving up.
    std::chrono::seconds call_wait{330};
    // The request line, headers and body must all arrive within this; then the connection is
    // closed, however steadily it drips.
    std::chrono::milliseconds request_deadline{10000};
    // Open connections from one peer address, and in all. A connection beyond either closes
    // the oldest one that has not yet passed authentication, so that idle sockets cannot lock
    // anyone out; when every one has, the newcomer is closed.
    size_t max_per_peer = 256;
    size_t max_connections = 512;
};

class VerifyingJSONRPCServer {
  public:
    using Options = RpcServerOptions;

    // Binds `host`:`port` (port 0: the system chooses). Error when binding fails or the
    // password is empty: authentication cannot be switched off.
    VerifyingJSONRPCServer(const std::string& host, int port, bool log_requests,
                           std::string rpc_user, std::string rpc_password, Options options = {});
    // Stops and joins.
    ~VerifyingJSONRPCServer();
    VerifyingJSONRPCServer(const VerifyingJSONRPCServer&) = delete;
    VerifyingJSONRPCServer& operator=(const VerifyingJSONRPCServer&) = delete;

    // The bound address.
    const std::string& host() const;
    int port() const;
    // The listening socket (close-on-exec).
    int socket_fd() const;

    // Before start(). Methods without on_worker go through queue().
    void register_method(const std::string& name, RpcMethod method);
    CallQueue& queue();

    // Reads requests on an event loop of its own thread; the calls run on four workers, so
    // no number of slow or idle connections holds up a request that has arrived.
    void start();
    // Stops serving and joins; calls waiting in the queue should be failed first (close).
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// The client

// HTTP 401 from the daemon: the credentials of this client were refused.
class RPCAuthRefused : public Error {
  public:
    explicit RPCAuthRefused(const std::string& server_text)
        : Error(server_text, false), server_text(server_text) {}
    const std::string server_text;
};

// A daemon's JSON-RPC interface, reached with Basic authentication and never through a proxy.
class JsonRpcClient : public DaemonClient {
  public:
    JsonRpcClient(std::string host, int port, std::string user, std::string password);
    ~JsonRpcClient() override;

    // `method` with the option map as its one parameter.
    std::optional<json> call(const std::string& method, const json& config_options) override;
    // Any method with its params (a list or an object). `ping` gets 2 s in total, any other
    // call 300 s; connecting may take 2 s. A JSON-RPC error raises Error with its message.
    std::optional<json> request(const std::string& method, const json& params);
    // Opens the connection that the next call goes over, now (at most 2 s): whether the daemon
    // takes connections, known without a request. HttpError when it does not.
    void connect();

    // "http://HOST:PORT/", an IPv6 host in brackets.
    const std::string& url() const { return url_; }

  private:
    std::string url_;
    std::string user_, password_;
    int64_t next_id_ = 1;
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

} // namespace zelvar
