/*
 * Carries JSON-RPC 2.0 over HTTP/1.1, with the daemon's server first and the command line's
 * blocking client last. On the server, one event-loop thread accepts connections, reads the
 * header, checks and authenticates it before reading the body, then posts the body to a small
 * worker pool. The worker parses the envelope, binds the parameters and runs the method itself, or
 * pushes it to the CallQueue and waits until another thread drains it with run_one(). The answer
 * is posted back to the loop, which writes it, lingers briefly and closes. Methods are registered
 * before start(), and stop() lets calls under way finish before it ends the loop.
 */
#include "zelvar/commands/jsonrpc.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <list>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "zelvar/base/base64.h"
#include "zelvar/base/json_depth.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/unicode.h"
#include "zelvar/network/http_client.h"

namespace zelvar {

// ---------------------------------------------------------------------------------------------
// Authentication

std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name) {
    // Header names are compared without regard to case, and the first field wins when a name is
    // repeated.
    const std::string wanted = ascii_lower(name);
    for (const auto& [k, v] : headers)
        if (ascii_lower(k) == wanted)
            return v;
    return std::nullopt;
}

// Returns quietly on success and throws otherwise, with a type that on_header() turns into an
// answer: wrong credentials give a delayed 401, missing or unsupported ones an immediate 401, and
// undecodable text a 500.
void authenticate(const HttpHeaders& headers, const std::string& rpc_user,
                  const std::string& rpc_password) {
    const std::optional<std::string> value = header_value(headers, "Authorization");
    if (!value)
        throw RPCAuthCredentialsMissing();
    // With no blank, substr(0, npos) is the whole value, so a bare "Basic" passes the scheme test
    // and goes on with empty credentials.
    const size_t blank = value->find(' ');
    if (value->substr(0, blank) != "Basic")
        throw RPCAuthUnsupportedType();
    const std::string encoded = blank == std::string::npos ? "" : value->substr(blank + 1);
    const std::string text = to_string(base64_decode_strict(encoded));
    if (!unicode::is_valid_utf8(text))
        throw ValueError("The credentials are not UTF-8 text");
    // Only the first colon separates: the password may hold more.
    const size_t colon = text.find(':');
    // "YTpiOmM=" decodes to "a:b:c", which gives the user "a" and the password "b:c". Text without
    // a colon is all user name, with an empty password.
    const std::string user = text.substr(0, colon);
    const std::string password = colon == std::string::npos ? "" : text.substr(colon + 1);
    // Both comparisons always run, so the time says nothing about which one failed. An empty
    // configured password never matches: authentication cannot be switched off.
    const bool user_ok = constant_time_compare(user, rpc_user);
    const bool password_ok = constant_time_compare(password, rpc_password);
    if (!user_ok || !password_ok || rpc_password.empty())
        throw RPCAuthCredentialsInvalid();
}

// ---------------------------------------------------------------------------------------------
// The envelope

namespace {

// Compact output on one line. Bytes that are not valid UTF-8 become the replacement character; the
// strict handler would throw, and a method's odd result could then not be sent at all.
std::string dump_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Thrown by bind_params() and deliberately not a std::exception, so handle_jsonrpc() can tell a
// badly formed call from a method that failed and give each its own error code.
struct InvalidParams {
    std::string text;
};

bool has_name(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The call arguments of a request: the method's parameters always by position, its options by
// name, whichever way the request gave them.
CallArgs bind_params(const std::string& name, const RpcMethod& method, const json& params) {
    // Both forms are first gathered by name, then split again. With parameters a, b and option c,
    // the list [1, 2, 3] becomes a=1, b=2, c=3, and then args = [1, 2], kwargs = {c: 3}.
    CallArgs out;
    const size_t n_params = method.params.size();
    std::map<std::string, json> named;
    if (params.is_array()) {
        // This limit also keeps i - n_params below inside the options list.
        if (params.size() > n_params + method.options.size())
            throw InvalidParams{fmt::format("{} takes at most {} arguments ({} given)", name,
                                            n_params + method.options.size(), params.size())};
        for (size_t i = 0; i < params.size(); ++i)
            named[i < n_params ? method.params[i] : method.options[i - n_params]] = params[i];
    } else {
        for (const auto& item : params.items()) {
            const std::string& key = item.key();
            if (!has_name(method.params, key) && !has_name(method.options, key))
                throw InvalidParams{fmt::format("{} got an unexpected parameter '{}'", name, key)};
            named[key] = item.value();
        }
    }
    // Missing names are collected rather than thrown one at a time, so that a single error tells
    // the caller about all of them.
    std::vector<std::string> missing;
    for (const auto& p : method.params) {
        auto it = named.find(p);
        if (it == named.end()) {
            missing.push_back("'" + p + "'");
            continue;
        }
        // Taken in declared order and erased from the map, so that what is left after the loop can
        // only be options and can move to kwargs whole.
        out.args.push_back(std::move(it->second));
        named.erase(it);
    }
    if (!missing.empty())
        throw InvalidParams{
            fmt::format("{} is missing parameters: {}", name, fmt::join(missing, ", "))};
    out.kwargs = std::move(named);
    return out;
}

// Errors travel with HTTP status 200 as well; the client has to look into the body to tell them
// from results.
RpcReply answer(const json& id, const char* key, json value) {
    json body = {{"jsonrpc", "2.0"}, {"id", id}, {key, std::move(value)}};
    return RpcReply{200, dump_json(body)};
}

RpcReply error_answer(const json& id, int code, const std::string& message) {
    return answer(id, "error", json{{"code", code}, {"message", message}});
}

} // namespace

// Runs on a worker thread. The checks go from the text to the envelope to the method, and `run`
// decides on which thread the method executes. Failures of binding or of the method become error
// answers here instead of escaping to the connection code.
RpcReply handle_jsonrpc(std::string_view body, const RpcMethodTable& methods,
                        const RpcRunner& run) {
    // json_decode hands back text that is not JSON as a string, which must not pass for a
    // request.
    // Deeper nesting is refused before anything walks the tree: copies recurse per level.
    if (!json_depth_within(body) || !json::accept(body))
        return error_answer(nullptr, rpc_parse_error, "Parse error");
    const json request = json_decode(body);
    if (request.is_array())
        return error_answer(nullptr, rpc_invalid_request, "Batch requests are not supported");
    // The order matters: operator[] on a const object requires the key to exist, so contains() has
    // to be tested before the type of "method".
    if (!request.is_object() || !request.contains("method") || !request["method"].is_string())
        return error_answer(nullptr, rpc_invalid_request, "Invalid request");
    // What counts is the absence of the key: an explicit null id is an ordinary request and gets a
    // full answer, while a successful call without an id gets an empty 204.
    const bool notification = !request.contains("id");
    const json id = request.value("id", json());
    if (request.contains("jsonrpc") && request["jsonrpc"] != "2.0")
        return error_answer(id, rpc_invalid_request, "Invalid request");
    const std::string name = request["method"].get<std::string>();
    // Absent params are the same as an empty list, which suits methods that have no required
    // parameters.
    const json params = request.value("params", json::array());
    auto found = methods.find(name);
    if (found == methods.end())
        return error_answer(id, rpc_method_not_found, "Method not found: " + name);
    if (!params.is_array() && !params.is_object())
        return error_answer(id, rpc_invalid_params, "params must be a list or an object");
    std::optional<json> result;
    // ExitRequest is no std::exception, so it needs its own clause; without it, a method that asks
    // to end the run would throw out of the worker's task.
    try {
        CallArgs args = bind_params(name, found->second, params);
        result = run(found->second, std::move(args));
    } catch (const InvalidParams& e) {
        return error_answer(id, rpc_invalid_params, e.text);
    } catch (const ExitRequest& e) {
        return error_answer(id, rpc_server_error, e.text);
    } catch (const std::exception& e) {
        return error_answer(id, rpc_server_error, e.what());
    }
    if (notification)
        return RpcReply{204, ""};
    // A method without a result answers null, which JsonRpcClient::request() turns back into an
    // absent value.
    return answer(id, "result", result ? std::move(*result) : json());
}

// ---------------------------------------------------------------------------------------------
// The call queue

std::future<std::optional<json>> CallQueue::push(Work work) {
    // Shared, because the queue and this function both hold the call. The future is taken before
    // the call becomes visible, as a runner may complete it the moment the lock is released.
    auto call = std::make_shared<Call>();
    call->work = std::move(work);
    auto future = call->promise.get_future();
    {
        // The closed test and the insertion share one lock, so no call can slip into the queue
        // after close() has emptied it. On a closed queue the caller gets a future that already
        // holds the error, not one that waits forever.
        MutexLock g(mutex_);
        if (!closed_) {
            calls_.push_back(call);
            cv_.notify_one();
            return future;
        }
        call->promise.set_exception(std::make_exception_ptr(Error(*closed_, false)));
    }
    return future;
}

// Runs at most one call, on the calling thread, and returns false when none arrived within `wait`.
// close() does not wake this wait, so `wait` also bounds how soon the draining thread can notice a
// shutdown.
bool CallQueue::run_one(std::chrono::milliseconds wait) {
    std::shared_ptr<Call> call;
    {
        UniqueLock lock(mutex_);
        cv_.wait_for(lock.native(), wait, [&]() REQUIRES(mutex_) { return !calls_.empty(); });
        if (calls_.empty())
            return false;
        call = std::move(calls_.front());
        calls_.pop_front();
    }
    // The work runs with the lock released, so that other threads can push meanwhile and the work
    // itself may push too. Whatever it throws is stored in the promise and comes out of the
    // waiting worker's future.get().
    try {
        call->promise.set_value(call->work());
    } catch (...) {
        call->promise.set_exception(std::current_exception());
    }
    return true;
}

// Fails the calls still waiting, so that their workers are released at once. A call that run_one()
// has already taken is not touched and completes normally. The promises are set outside the lock,
// since that wakes other threads.
void CallQueue::close(const std::string& reason) {
    std::deque<std::shared_ptr<Call>> left;
    {
        MutexLock g(mutex_);
        closed_ = reason;
        left.swap(calls_);
    }
    for (auto& call : left)
        call->promise.set_exception(std::make_exception_ptr(Error(reason, false)));
}

// ---------------------------------------------------------------------------------------------
// The server

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The number of calls that can be under way at once. A worker waiting for the call queue counts as
// busy, and further requests wait in the pool until one is free.
constexpr size_t kWorkers = 4;
// The largest request body accepted: 64 << 20 is 67,108,864 bytes.
constexpr uint64_t kMaxBody = uint64_t(64) << 20;
// An answer that the client does not take within this is dropped.
constexpr std::chrono::seconds kWriteDeadline{10};
// After the answer, what the client still sends is read and dropped for at most this long, so
// that closing with unread bytes does not reset the connection before the answer is read.
constexpr std::chrono::seconds kLingerLimit{1};

// A host that holds a colon is an IPv6 literal and needs brackets to set it apart from the port.
// The server's Host check and the client's Host header both go through here, so they agree.
std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// An absent header reads as empty, so a missing Host or Content-Type fails the comparisons in
// browser_refusal() instead of passing unnoticed.
std::string lower_value(const HttpHeaders& headers, std::string_view name) {
    return ascii_lower(header_value(headers, name).value_or(""));
}

// A request a web page could have sent, or one that is not ours to serve: the refusal, if any.
std::optional<std::pair<int, std::string>> browser_refusal(const HttpHeaders& headers,
                                                           const std::string& host, int port) {
    // The mere presence of the header is enough, whatever its value: browsers attach it to
    // cross-origin POST requests, while JsonRpcClient does not send it.
    if (header_value(headers, "Origin"))
        return std::pair{403, std::string("Cross-origin requests are refused")};
    // A page served under a rebound name reaches us with that name as its Host.
    const std::string given = lower_value(headers, "Host");
    // `port` is the port really bound, also when 0 was asked for. The port has to be in the
    // header: with port 8000, "localhost:8000" is accepted and plain "localhost" is not.
    const std::string suffix = ":" + std::to_string(port);
    if (given != ascii_lower(bracketed(host)) + suffix && given != "localhost" + suffix)
        return std::pair{403, std::string("Host not allowed")};
    // Forms and fetch without a preflight can only send a few content types; ours is not one.
    const std::string type = lower_value(headers, "Content-Type");
    // Parameters are cut off first, so "application/json; charset=utf-8" is accepted. Without a
    // semicolon, find() gives npos and the whole value is compared.
    if (strip(std::string_view(type).substr(0, type.find(';'))) != "application/json")
        return std::pair{415, std::string("Content-Type must be application/json")};
    return std::nullopt;
}

// A request that is not well-formed HTTP, as opposed to a connection that ended or failed.
bool is_http_error(const error_code& ec) {
    // Beast's HTTP errors share one category, so comparing with that of any one member recognises
    // them all. The two excluded codes mean that the peer stopped sending, and there is nobody to
    // answer.
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// On a dual-stack socket an IPv4 client shows up as a mapped IPv6 address. Folding it back makes
// both forms count against the same per-peer limit.
asio::ip::address plain_address(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

} // namespace

// Everything but the workers runs on the event loop's one thread: the connection table needs
// no lock. A worker hands its answer back to the loop.
struct VerifyingJSONRPCServer::Impl {
    // A connection goes from reading to calling, writing and lingering; a refusal skips calling,
    // and closed can follow any state. The table and the pending handlers share ownership, so the
    // object may outlive its place in the table, and handlers test for closed before they act.
    struct Connection {
        Connection(asio::io_context& io, tcp::socket s, asio::ip::address from, uint64_t n)
            : socket(std::move(s)), timer(io), peer(from), serial(n) {}
        enum class State { reading, calling, writing, lingering, closed };
        tcp::socket socket;
        asio::steady_timer timer;
        asio::ip::address peer;
        uint64_t serial; // accept order
        // The connection's own place in its peer's list, set by admit(), so that close() can erase
        // it without a search. List iterators stay valid while other entries come and go.
        std::list<std::shared_ptr<Connection>>::iterator slot;
        State state = State::reading;
        // Counts arm() calls: a time-out that had already fired when the timer was set again
        // or cancelled is stale.
        uint64_t armed = 0;
        // Kept between the header and body reads: bytes of the body that arrived with the header
        // wait here, and the parser below carries on where the header ended.
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // Lives in the connection because the asynchronous write refers to it until its handler
        // runs.
        http::response<http::string_body> response;
        std::array<char, 4096> scratch;
        std::string method, target; // for the request log
        // Not yet authenticated, or already answered: closing it loses nothing.
        bool evictable() const { return state == State::reading || state == State::lingering; }
    };
    using Conn = std::shared_ptr<Connection>;

    // Declared first and so destroyed last: the acceptor, the timers and the sockets held in the
    // table all need their io_context to outlive them.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_retry{io};
    asio::thread_pool workers{kWorkers};
    std::string host;
    int port = 0;
    std::string user, password;
    Options options;
    RpcMethodTable methods;
    CallQueue queue;
    std::thread thread;
    bool log_requests = false;
    bool stopped = false;
    // Open connections by peer address, oldest first.
    std::map<asio::ip::address, std::list<Conn>> peers;
    // The sum of the sizes of all lists in `peers`; admit() and close() change both together.
    size_t open = 0;
    uint64_t accepted = 0;

    void accept_next();
    void admit(tcp::socket socket);
    bool evict_from(std::list<Conn>& list);
    bool evict_oldest();
    void arm(const Conn& c, std::chrono::steady_clock::duration limit);
    void disarm(const Conn& c);
    void read_header(const Conn& c);
    void on_header(const Conn& c);
    void read_body(const Conn& c);
    void call(const Conn& c);
    void respond(const Conn& c, int status, std::string body, const char* type);
    void linger(const Conn& c);
    void close(const Conn& c);
    void close_all();
    void begin_stop();
    void end_when_answered();
};

// One accept is pending at a time, and its handler starts the next. The chain ends when the
// acceptor is closed; the is_open() test also catches a retry timer that fired just before that.
void VerifyingJSONRPCServer::Impl::accept_next() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            return;
        if (!ec) {
            admit(std::move(socket));
            accept_next();
            return;
        }
        // Out of descriptors: free one if a connection can spare it, and try again shortly
        // rather than spin.
        if (ec == asio::error::no_descriptors ||
            ec == boost::system::errc::too_many_files_open_in_system)
            evict_oldest();
        accept_retry.expires_after(std::chrono::milliseconds(10));
        accept_retry.async_wait([this](error_code e) {
            if (!e)
                accept_next();
        });
    });
}

void VerifyingJSONRPCServer::Impl::admit(tcp::socket socket) {
    error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec)
        return; // gone already
    // Close-on-exec: a child of the daemon (Tor) must not keep the connection.
    ::fcntl(socket.native_handle(), F_SETFD, ::fcntl(socket.native_handle(), F_GETFD) | FD_CLOEXEC);
    socket.set_option(tcp::no_delay(true), ec);
    const asio::ip::address peer = plain_address(remote.address());
    // Evicting may empty and drop this peer's list: it is looked up again afterwards.
    bool room = true;
    // A peer at its own limit has to give up one of its own connections, so a single address
    // cannot push out the others. The per-peer test comes first because its eviction may already
    // make room under the total limit.
    if (auto it = peers.find(peer); it != peers.end() && it->second.size() >= options.max_per_peer)
        room = evict_from(it->second);
    // Testing `room` first spares an uninvolved connection when the newcomer is going to be turned
    // away anyway.
    if (room && open >= options.max_connections)
        room = evict_oldest();
    if (!room) {
        socket.close(ec);
        return;
    }
    std::list<Conn>& mine = peers[peer];
    auto c = std::make_shared<Connection>(io, std::move(socket), peer, accepted++);
    // Appending keeps the list in accept order, which both eviction functions rely on.
    c->slot = mine.insert(mine.end(), c);
    ++open;
    c->parser.body_limit(kMaxBody);
    // One deadline covers header and body together. Neither read sets it again, so a client that
    // trickles bytes cannot extend its time.
    arm(c, options.request_deadline);
    read_header(c);
}

// Closes the oldest connection of this list that can be spared, or returns false when all are
// being served. It has to return right after close(), which may have erased the very list being
// walked.
bool VerifyingJSONRPCServer::Impl::evict_from(std::list<Conn>& list) {
    for (const Conn& c : list)
        if (c->evictable()) {
            const Conn victim = c; // close() erases the list's copy
            close(victim);
            return true;
        }
    return false;
}

bool VerifyingJSONRPCServer::Impl::evict_oldest() {
    Conn oldest;
    // The first evictable entry of each list is that list's oldest, so only those are compared.
    // With serials {3, 7} and {5}, where 3 is in a call, the candidates are 7 and 5, and 5 is
    // closed. Closing waits until after the loops because it changes the map.
    for (const auto& [peer, list] : peers)
        for (const Conn& c : list)
            if (c->evictable()) {
                if (!oldest || c->serial < oldest->serial)
                    oldest = c;
                break; // each list is in accept order
            }
    if (oldest)
        close(oldest);
    return oldest != nullptr;
}

// The connection is closed when `limit` passes before the next arm() or close().
void VerifyingJSONRPCServer::Impl::arm(const Conn& c, std::chrono::steady_clock::duration limit) {
    // Setting the expiry cancels the previous wait, but cannot recall a handler already queued.
    // That one carries an older number: armed as 1, then disarmed to 2, a late handler with n = 1
    // does nothing. The weak pointer keeps a pending timer from holding a connection alive.
    c->timer.expires_after(limit);
    c->timer.async_wait([this, weak = std::weak_ptr<Connection>(c), n = ++c->armed](error_code ec) {
        const Conn c = weak.lock();
        if (!ec && c && c->armed == n)
            close(c);
    });
}

void VerifyingJSONRPCServer::Impl::disarm(const Conn& c) {
    ++c->armed;
    c->timer.cancel();
}

// The captured shared pointer keeps the socket, buffer and parser alive until the handler runs,
// even when the connection is closed meanwhile.
void VerifyingJSONRPCServer::Impl::read_header(const Conn& c) {
    http::async_read_header(c->socket, c->buffer, c->parser, [this, c](error_code ec, size_t) {
        if (c->state == Connection::State::closed)
            return;
        // Tested before is_http_error(), which would also match this code and answer the less
        // exact 400.
        if (ec == http::error::header_limit)
            return respond(c, 431, "Request header fields too large", "text/plain; charset=utf-8");
        if (is_http_error(ec))
            return respond(c, 400, "Bad request", "text/plain; charset=utf-8");
        if (ec)
            return close(c);
        on_header(c);
    });
}

// The cheap refusals come first and authentication last, and all of them before the body is read,
// so a client without credentials cannot make the server take in a large request.
void VerifyingJSONRPCServer::Impl::on_header(const Conn& c) {
    const auto& req = c->parser.get();
    // Copied because the request log is written in respond(), after call() has released the
    // message from the parser.
    c->method = std::string(req.method_string());
    c->target = std::string(req.target());
    HttpHeaders headers;
    for (const auto& field : req)
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const char* text_type = "text/plain; charset=utf-8";
    if (req.method() != http::verb::post)
        return respond(c, 405, "Only POST is served", text_type);
    if (auto refusal = browser_refusal(headers, host, port))
        return respond(c, refusal->first, refusal->second, text_type);
    try {
        authenticate(headers, user, password);
    } catch (const RPCAuthCredentialsInvalid& e) {
        // Wrong credentials are answered only after 50 ms, which slows down guessing. When
        // options.sleep is set, it is called here on the loop's thread in place of the timer.
        const std::chrono::duration<double> wait(0.05);
        if (options.sleep) {
            options.sleep(wait);
            return respond(c, 401, e.what(), text_type);
        }
        // The wait is the connection's own: a timer, holding up no other client.
        disarm(c);
        // The same timer also carried the request deadline, so that had to be made stale first.
        // The state stays `reading`, so the connection may be evicted during the wait; hence the
        // test in the handler.
        c->timer.expires_after(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
        c->timer.async_wait([this, c, text = std::string(e.what()), text_type](error_code ec) {
            if (!ec && c->state != Connection::State::closed)
                respond(c, 401, text, text_type);
        });
        return;
    } catch (const RPCAuthError& e) {
        return respond(c, 401, e.what(), text_type);
    } catch (const Error& e) {
        print_error("[jsonrpc] refused:", e.what());
        return respond(c, 500, e.what(), text_type);
    } catch (const std::exception& e) {
        return respond(c, 500, e.what(), text_type);
    }
    // A client that announces this holds back its body until it is told to go on; without the
    // interim answer both sides would wait.
    if (lower_value(headers, "Expect") != "100-continue")
        return read_body(c);
    // Static, because the asynchronous write needs the text after this function has returned.
    static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(c->socket, asio::buffer(go_on), [this, c](error_code ec, size_t) {
        if (c->state == Connection::State::closed)
            return;
        if (ec)
            return close(c);
        read_body(c);
    });
}

void VerifyingJSONRPCServer::Impl::read_body(const Conn& c) {
    http::async_read(c->socket, c->buffer, c->parser, [this, c](error_code ec, size_t) {
        if (c->state == Connection::State::closed)
            return;
        if (ec == http::error::body_limit)
            return respond(c, 413, "Payload too large", "text/plain; charset=utf-8");
        if (is_http_error(ec))
            return respond(c, 400, "Bad request", "text/plain; charset=utf-8");
        if (ec)
            return close(c);
        call(c);
    });
}

void VerifyingJSONRPCServer::Impl::call(const Conn& c) {
    // From here on the connection can no longer be evicted, so a running call keeps its way to
    // answer.
    c->state = Connection::State::calling;
    disarm(c); // a call takes as long as its method
    asio::post(workers, [this, c, body = std::move(c->parser.release().body())]() mutable {
        RpcReply reply;
        try {
            reply = handle_jsonrpc(body, methods, [this](const RpcMethod& method, CallArgs args) {
                // Such a method runs right here, concurrently with other workers and with the
                // thread that drains the queue, so it has to do its own locking.
                if (method.on_worker)
                    return method.fn(std::move(args));
                // The queued call owns copies of the function and its arguments, because it can
                // outlast this frame when the wait below gives up.
                auto future = queue.push(
                    [fn = method.fn, args = std::move(args)]() mutable { return fn(args); });
                // Giving up does not withdraw the call: it stays queued, may still run later, and
                // its result is then dropped. A caller that sees this error cannot conclude that
                // nothing happened.
                if (future.wait_for(options.call_wait) != std::future_status::ready)
                    throw Error("The daemon did not answer in time", false);
                return future.get();
            });
        } catch (const std::exception& e) {
            reply = RpcReply{500, e.what()};
        }
        // The connection goes back with the answer, so that it ends on the loop's thread.
        asio::post(io, [this, c = std::move(c), reply = std::move(reply)]() mutable {
            if (c->state != Connection::State::closed)
                respond(c, reply.http_status, std::move(reply.body), "application/json");
        });
    });
}

// Refusals and results alike leave through here. Keep-alive is off, so a connection serves one
// request and the client has to connect again for the next.
void VerifyingJSONRPCServer::Impl::respond(const Conn& c, int status, std::string body,
                                           const char* type) {
    c->state = Connection::State::writing;
    http::response<http::string_body>& res = c->response;
    res.version(11);
    res.result(unsigned(status));
    res.keep_alive(false);
    if (!body.empty()) {
        res.set(http::field::content_type, type);
        res.body() = std::move(body);
    }
    // Sets Content-Length from the body, so it has to come after the body is in place.
    res.prepare_payload();
    if (log_requests)
        print_error("[jsonrpc]", c->method, c->target, status);
    arm(c, kWriteDeadline);
    http::async_write(c->socket, res, [this, c](error_code ec, size_t) {
        if (c->state == Connection::State::closed)
            return;
        if (ec)
            return close(c);
        linger(c);
    });
}

// Entered again after each read. Only the first pass shuts down the sending side and sets the
// timer, so the limit covers the whole phase and not each read. The client's own close arrives as
// an error and ends it.
void VerifyingJSONRPCServer::Impl::linger(const Conn& c) {
    if (c->state != Connection::State::lingering) {
        c->state = Connection::State::lingering;
        error_code ec;
        c->socket.shutdown(tcp::socket::shutdown_send, ec);
        arm(c, kLingerLimit);
    }
    c->socket.async_read_some(asio::buffer(c->scratch), [this, c](error_code ec, size_t) {
        if (c->state == Connection::State::closed)
            return;
        if (ec)
            return close(c);
        linger(c);
    });
}

// The one place where a connection leaves the table, and harmless when repeated. Pending
// operations on the socket end with an error, and their handlers find the state closed and stop.
void VerifyingJSONRPCServer::Impl::close(const Conn& c) {
    if (c->state == Connection::State::closed)
        return;
    c->state = Connection::State::closed;
    error_code ec;
    disarm(c);
    c->socket.close(ec);
    // The lookup cannot fail, since a connection that is not closed is in its peer's list. An
    // emptied list is removed, so references to it do not survive this function.
    auto it = peers.find(c->peer);
    it->second.erase(c->slot);
    if (it->second.empty())
        peers.erase(it);
    --open;
}

void VerifyingJSONRPCServer::Impl::close_all() {
    error_code ec;
    acceptor.close(ec);
    accept_retry.cancel();
    // Collected first, because close() erases from the lists and the map being walked;
    // begin_stop() does the same.
    std::vector<Conn> all;
    for (const auto& [peer, list] : peers)
        all.insert(all.end(), list.begin(), list.end());
    for (const Conn& c : all)
        close(c);
}

// No new connections, and none still sending a request; answers under way are finished.
void VerifyingJSONRPCServer::Impl::begin_stop() {
    error_code ec;
    acceptor.close(ec);
    accept_retry.cancel();
    std::vector<Conn> idle;
    for (const auto& [peer, list] : peers)
        for (const Conn& c : list)
            if (c->evictable())
                idle.push_back(c);
    for (const Conn& c : idle)
        close(c);
}

// Ends the loop once no answer is being written (each write has its own deadline).
void VerifyingJSONRPCServer::Impl::end_when_answered() {
    for (const auto& [peer, list] : peers)
        for (const Conn& c : list)
            if (c->state == Connection::State::calling || c->state == Connection::State::writing) {
                // Looks again every 5 ms. The accept timer is free for this, since begin_stop()
                // has ended accepting.
                accept_retry.expires_after(std::chrono::milliseconds(5));
                accept_retry.async_wait([this](error_code) { end_when_answered(); });
                return;
            }
    close_all();
    // The work guard in start() keeps run() from returning by itself, so the loop has to be
    // stopped explicitly. Connections still lingering have had their answer written and are cut
    // off just before.
    io.stop();
}

VerifyingJSONRPCServer::VerifyingJSONRPCServer(const std::string& host, int port, bool log_requests,
                                               std::string rpc_user, std::string rpc_password,
                                               Options options)
    : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    // Refused before a socket is opened, so a server without a password never holds the port.
    if (rpc_password.empty())
        throw Error("RPC authentication cannot be disabled: rpcpassword is empty. Set a "
                    "password, or remove the key to have one generated.",
                    false);
    s.log_requests = log_requests;
    s.host = host;
    s.user = std::move(rpc_user);
    s.password = std::move(rpc_password);
    s.options = std::move(options);
    const auto cannot_bind = [&] {
        return port == 0 ? Error(fmt::format("cannot bind {} to a port", host), false)
                         : Error(fmt::format("cannot bind {}:{}", host, port), false);
    };
    error_code ec;
    tcp::resolver resolver(s.io);
    // Only the first address found is used: a name that resolves to several is served on one of
    // them.
    const auto found = resolver.resolve(
        host, std::to_string(port), tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || found.empty())
        throw cannot_bind();
    const tcp::endpoint where = found.begin()->endpoint();
    s.acceptor.open(where.protocol(), ec);
    if (ec)
        throw cannot_bind();
    // Close-on-exec: a child of the daemon (Tor) must not keep the port. No SO_REUSEPORT,
    // which would let another process bind the same port beside us.
    ::fcntl(s.acceptor.native_handle(), F_SETFD,
            ::fcntl(s.acceptor.native_handle(), F_GETFD) | FD_CLOEXEC);
    // Lets a restarted daemon bind its port while connections of the previous run are still in
    // TIME_WAIT.
    s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    s.acceptor.bind(where, ec);
    if (!ec)
        s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw cannot_bind();
    // Asks the socket, since port 0 lets the system choose. browser_refusal() compares against
    // this value, so it has to be the real port.
    s.port = s.acceptor.local_endpoint().port();
}

VerifyingJSONRPCServer::~VerifyingJSONRPCServer() { stop(); }

const std::string& VerifyingJSONRPCServer::host() const { return impl_->host; }
int VerifyingJSONRPCServer::port() const { return impl_->port; }
int VerifyingJSONRPCServer::socket_fd() const {
    return const_cast<Impl&>(*impl_).acceptor.native_handle();
}

// Workers read this table without a lock, so methods have to be registered before start(). A name
// registered twice keeps the later method.
void VerifyingJSONRPCServer::register_method(const std::string& name, RpcMethod method) {
    impl_->methods[name] = std::move(method);
}

CallQueue& VerifyingJSONRPCServer::queue() { return impl_->queue; }

// The constructor already listens, so clients that connect before this call wait in the backlog
// and are served once the loop runs.
void VerifyingJSONRPCServer::start() {
    Impl& s = *impl_;
    s.thread = start_thread("jsonrpc", [&s] {
        // Runs until stop(), also while no operation is pending (a call on a worker).
        const auto busy = asio::make_work_guard(s.io);
        s.accept_next();
        s.io.run();
    });
}

// Stops in stages: idle connections go first, then the workers finish, then their answers are
// written, then the loop ends. Repeating it does nothing, so the destructor may follow an explicit
// stop.
void VerifyingJSONRPCServer::stop() {
    Impl& s = *impl_;
    if (s.stopped)
        return;
    s.stopped = true;
    if (s.thread.joinable()) {
        // Calls in flight finish and their answers are written: `daemon stop` gets its reply.
        asio::post(s.io, [&s] { s.begin_stop(); });
        // A worker waiting on the call queue is released when its call is run, when the queue is
        // closed, or when call_wait runs out; with nobody draining or closing the queue, this join
        // lasts that long.
        s.workers.join();
        // Posted after the join, so the answers that the workers handed to the loop are ahead of
        // it in line and already count as being written when it looks.
        asio::post(s.io, [&s] { s.end_when_answered(); });
        s.thread.join();
    }
    s.workers.join();
    // The loop's thread has ended or was never started, so the table may be touched from this
    // thread.
    s.close_all();
}

// ---------------------------------------------------------------------------------------------
// The client

namespace {

using RpcClock = std::chrono::steady_clock;

long long elapsed_ms(RpcClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(RpcClock::now() - start).count();
}

// Milliseconds left for poll(): at least 0, never more than an int holds.
int poll_wait(RpcClock::time_point deadline) {
    // A passed deadline gives 0, so poll() still reports what is ready now without waiting. The
    // upper bound, 1 << 30 ms, is about 12 days.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RpcClock::now()).count();
    return int(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits until `fd` is ready for `events`; false when the deadline came first.
bool wait_ready(int fd, short events, RpcClock::time_point deadline) {
    // The remaining time is worked out anew on each round, so interruptions by signals do not
    // lengthen the wait. Error and hang-up events count as ready too, and the socket call that
    // follows then reports them.
    while (true) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, poll_wait(deadline));
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return true; // the next socket call reports the error
    }
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The daemon's address, tried in the resolver's order; the texts are those the command line
// has always shown for these failures.
int connect_to_daemon(const std::string& host, int port, RpcClock::time_point start,
                      RpcClock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        throw HttpError("Could not resolve host: " + host);
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    bool timed_out = false;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        // Each address gets a fresh socket, closed by FdCloser when the attempt fails.
        // Non-blocking mode is what lets connect, send and receive keep to a deadline.
        FdCloser s{::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        if (s.fd < 0)
            continue;
        if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS)
                continue;
            // The deadline is shared by all addresses, so once it has passed there is no time left
            // to try another.
            if (!wait_ready(s.fd, POLLOUT, deadline)) {
                timed_out = true;
                break;
            }
            // A socket becomes writable when connecting fails as well as when it succeeds;
            // SO_ERROR tells which.
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
                continue;
        }
        // Requests are small and each waits for its answer: no Nagle delay.
        const int one = 1;
        ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int fd = s.fd;
        // Takes the descriptor away from FdCloser, which would otherwise close it on return; the
        // caller owns it now.
        s.fd = -1;
        return fd;
    }
    if (timed_out)
        throw HttpError(
            fmt::format("Connection timed out after {} milliseconds", elapsed_ms(start)));
    throw HttpError(fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to "
                                "server",
                                host, port, elapsed_ms(start)));
}

struct DaemonReply {
    int status = 0;
    std::string body;
    bool keep_alive = false;
};

// The connection broke before the daemon answered a byte: on a kept connection that the daemon
// had already closed, the request goes again on a new one.
struct StaleConnection {
    // Not an HttpError, so it passes through the handler in exchange() and reaches post(), which
    // decides whether a second attempt makes sense.
    std::string text;
};

std::string errno_failure(const char* what) { return std::string(what) + std::strerror(errno); }

void send_request(int fd, std::string_view data, RpcClock::time_point start,
                  RpcClock::time_point deadline) {
    while (!data.empty()) {
        // May take just part of the data, hence the loop. MSG_NOSIGNAL turns a broken connection
        // into an error code, where SIGPIPE would end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd, POLLOUT, deadline))
                throw HttpError(
                    fmt::format("Operation timed out after {} milliseconds with 0 bytes received",
                                elapsed_ms(start)));
            continue;
        }
        throw StaleConnection{errno_failure("Send failure: ")};
    }
}

// Reads one reply, skipping interim (1xx) ones; a reply may arrive in any number of pieces.
DaemonReply read_reply(int fd, RpcClock::time_point start, RpcClock::time_point deadline) {
    namespace http = boost::beast::http;
    using Parser = http::response_parser<http::string_body>;
    std::optional<Parser> parser;
    // A parser handles one message and cannot be reused, so an interim reply is followed by a new
    // one. Eager mode makes one put() go on into the body instead of stopping after the header.
    const auto fresh_parser = [&parser] {
        parser.emplace();
        // The daemon's answer may be a large history; the caller bounds it by time alone.
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser->eager(true);
    };
    fresh_parser();
    std::string pending;
    size_t received = 0;
    char buf[16384];
    while (true) {
        if (!pending.empty()) {
            boost::system::error_code ec;
            // put() consumes what it can and leaves an incomplete piece, such as half a header, in
            // `pending`. need_more is then no failure: the rest is appended by the next receive
            // and parsed together with it.
            const size_t used = parser->put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            if (ec && ec != http::error::need_more)
                throw HttpError("Weird server reply");
            if (parser->is_done()) {
                // Interim codes are 100 to 199, and integer division maps them to 1. Bytes already
                // in `pending` may belong to the final reply, so they are parsed before the socket
                // is read again.
                if (parser->get().result_int() / 100 == 1) {
                    fresh_parser();
                    continue;
                }
                return {int(parser->get().result_int()), std::move(parser->get().body()),
                        parser->get().keep_alive()};
            }
            if (!ec && !pending.empty())
                continue;
        }
        if (!wait_ready(fd, POLLIN, deadline))
            throw HttpError(
                fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                            elapsed_ms(start), received));
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            received += size_t(n);
            pending.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // Nothing of a reply has arrived, so post() may send the request again. After the first
        // byte, or on a time-out, an HttpError is thrown instead and the request is not repeated.
        if (received == 0)
            throw StaleConnection{n == 0 ? "Empty reply from server"
                                         : errno_failure("Recv failure: ")};
        if (n < 0)
            throw HttpError(errno_failure("Recv failure: "));
        // The end of the stream ends a reply that gave no length.
        boost::system::error_code ec;
        // Succeeds when the end of the stream is a valid end of the body. With a stated length of
        // 100 and 40 bytes received, it fails, and the text reports 60 bytes remaining.
        parser->put_eof(ec);
        if (!ec && parser->is_done())
            return {int(parser->get().result_int()), std::move(parser->get().body()), false};
        if (const auto left = parser->content_length_remaining())
            throw HttpError(fmt::format("transfer closed with {} bytes remaining to read", *left));
        throw HttpError("transfer closed with outstanding read data remaining");
    }
}

} // namespace

// The daemon is reached over a plain socket, so that a command through it loads no HTTP
// library: one HTTP/1.1 request at a time, the connection kept between calls.
struct JsonRpcClient::Handle {
    std::string host;
    int port = 0;
    // -1 means no connection. There is no lock, so two threads must not use the same client at
    // once.
    int fd = -1;

    ~Handle() { close(); }
    void close() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    DaemonReply post(const std::string& request, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds connect_timeout) {
        const auto start = RpcClock::now();
        const auto deadline = start + timeout;
        // Remembered before connecting, because only a kept connection can have gone stale between
        // calls. A new one that breaks fails at once, so a request is sent at most twice.
        const bool reused = fd >= 0;
        try {
            if (!reused)
                fd = connect_to_daemon(host, port, start,
                                       std::min(deadline, start + connect_timeout));
            return exchange(request, start, deadline);
        } catch (const StaleConnection& stale) {
            close();
            if (!reused)
                throw HttpError(stale.text);
        }
        // The second attempt works against the original deadline and gets no fresh time allowance.
        fd = connect_to_daemon(host, port, start, std::min(deadline, start + connect_timeout));
        try {
            return exchange(request, start, deadline);
        } catch (const StaleConnection& stale) {
            close();
            throw HttpError(stale.text);
        }
    }

    DaemonReply exchange(const std::string& request, RpcClock::time_point start,
                         RpcClock::time_point deadline) {
        try {
            send_request(fd, request, start, deadline);
            DaemonReply reply = read_reply(fd, start, deadline);
            // Otherwise the next call would write into a connection that the daemon is about to
            // close.
            if (!reply.keep_alive)
                close();
            return reply;
        } catch (const HttpError&) {
            // The rest of a late or broken reply could still arrive here and be taken for the
            // answer to the next request, so the connection is given up.
            close();
            throw;
        }
    }
};

// The URL is built while `host` is still intact; the body then moves it into the handle without
// brackets, as the resolver expects it.
JsonRpcClient::JsonRpcClient(std::string host, int port, std::string user, std::string password)
    : url_("http://" + bracketed(host) + ":" + std::to_string(port) + "/"), user_(std::move(user)),
      password_(std::move(password)), handle_(std::make_unique<Handle>()) {
    handle_->host = std::move(host);
    handle_->port = port;
}

JsonRpcClient::~JsonRpcClient() = default;

// Lets a caller find out within two seconds whether anything listens, without sending a request.
// The connection is kept for the next call.
void JsonRpcClient::connect() {
    if (handle_->fd >= 0)
        return;
    const auto start = RpcClock::now();
    handle_->fd =
        connect_to_daemon(handle_->host, handle_->port, start, start + std::chrono::seconds(2));
}

// The options travel as a single positional argument, so the method called must declare at least
// one parameter or option.
std::optional<json> JsonRpcClient::call(const std::string& method, const json& config_options) {
    return request(method, json::array({config_options}));
}

std::optional<json> JsonRpcClient::request(const std::string& method, const json& params) {
    // The Host value below is the URL without its first 7 characters and its final slash: for a
    // URL of 20 characters, the 12 from position 7, such as "localhost:80". The server compares it
    // with its own host and port. Content-Length counts the bytes of this payload.
    const std::string payload = dump_json(
        json{{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", params}});
    // Credentials go in their header only, never in the URL or an error text.
    const std::string request =
        "POST / HTTP/1.1\r\nHost: " + url_.substr(7, url_.size() - 8) +
        "\r\nAuthorization: Basic " + base64_encode(to_bytes(user_ + ":" + password_)) +
        "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(payload.size()) + "\r\n\r\n" + payload;
    // A ping only asks whether the daemon is alive, so it gets 2 seconds in all; other methods get
    // 300. Connecting may use up to 2 seconds of either.
    const DaemonReply response = handle_->post(
        request, method == "ping" ? std::chrono::seconds(2) : std::chrono::seconds(300),
        std::chrono::seconds(2));
    if (response.status == 401)
        throw RPCAuthRefused(response.body);
    if (response.status == 204)
        return std::nullopt;
    if (response.status != 200)
        throw Error(fmt::format("The daemon answered HTTP {}: {}", response.status, response.body),
                    false);
    const json body = parse_outside_json(response.body, false);
    if (!body.is_object())
        throw Error("The daemon's answer is not JSON-RPC", false);
    // Failed calls also come with status 200, so this is where they show. A null "error" counts as
    // none. The daemon's own message is passed on when there is one, otherwise the whole error
    // value as JSON.
    if (auto error = body.find("error"); error != body.end() && !error->is_null()) {
        if (error->is_object() && error->contains("message") && (*error)["message"].is_string())
            throw Error((*error)["message"].get<std::string>(), false);
        throw Error(dump_json(*error), false);
    }
    // A null result and a missing one both become absent, the counterpart of how handle_jsonrpc()
    // sends an absent result.
    json result = body.value("result", json());
    if (result.is_null())
        return std::nullopt;
    return result;
}

} // namespace zelvar
