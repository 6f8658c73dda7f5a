#include "zelvar/commands/jsonrpc.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "zelvar/base/base64.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/unicode.h"
#include "zelvar/network/http_client.h"

namespace zelvar {

// ---------------------------------------------------------------------------------------------
// Authentication

std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name) {
    const std::string wanted = ascii_lower(name);
    for (const auto& [k, v] : headers)
        if (ascii_lower(k) == wanted)
            return v;
    return std::nullopt;
}

void authenticate(const HttpHeaders& headers, const std::string& rpc_user,
                  const std::string& rpc_password) {
    const std::optional<std::string> value = header_value(headers, "Authorization");
    if (!value)
        throw RPCAuthCredentialsMissing();
    const size_t blank = value->find(' ');
    if (value->substr(0, blank) != "Basic")
        throw RPCAuthUnsupportedType();
    const std::string encoded = blank == std::string::npos ? "" : value->substr(blank + 1);
    const std::string text = to_string(base64_decode_strict(encoded));
    if (!unicode::is_valid_utf8(text))
        throw ValueError("The credentials are not UTF-8 text");
    // Only the first colon separates: the password may hold more.
    const size_t colon = text.find(':');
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

std::string dump_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct InvalidParams {
    std::string text;
};

bool has_name(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The call arguments of a request: the method's parameters always by position, its options by
// name, whichever way the request gave them.
CallArgs bind_params(const std::string& name, const RpcMethod& method, const json& params) {
    CallArgs out;
    const size_t n_params = method.params.size();
    std::map<std::string, json> named;
    if (params.is_array()) {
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
    std::vector<std::string> missing;
    for (const auto& p : method.params) {
        auto it = named.find(p);
        if (it == named.end()) {
            missing.push_back("'" + p + "'");
            continue;
        }
        out.args.push_back(std::move(it->second));
        named.erase(it);
    }
    if (!missing.empty())
        throw InvalidParams{
            fmt::format("{} is missing parameters: {}", name, fmt::join(missing, ", "))};
    out.kwargs = std::move(named);
    return out;
}

RpcReply answer(const json& id, const char* key, json value) {
    json body = {{"jsonrpc", "2.0"}, {"id", id}, {key, std::move(value)}};
    return RpcReply{200, dump_json(body)};
}

RpcReply error_answer(const json& id, int code, const std::string& message) {
    return answer(id, "error", json{{"code", code}, {"message", message}});
}

} // namespace

RpcReply handle_jsonrpc(std::string_view body, const RpcMethodTable& methods,
                        const RpcRunner& run) {
    // json_decode hands back text that is not JSON as a string, which must not pass for a
    // request.
    if (!json::accept(body))
        return error_answer(nullptr, rpc_parse_error, "Parse error");
    const json request = json_decode(body);
    if (request.is_array())
        return error_answer(nullptr, rpc_invalid_request, "Batch requests are not supported");
    if (!request.is_object() || !request.contains("method") || !request["method"].is_string())
        return error_answer(nullptr, rpc_invalid_request, "Invalid request");
    const bool notification = !request.contains("id");
    const json id = request.value("id", json());
    if (request.contains("jsonrpc") && request["jsonrpc"] != "2.0")
        return error_answer(id, rpc_invalid_request, "Invalid request");
    const std::string name = request["method"].get<std::string>();
    const json params = request.value("params", json::array());
    auto found = methods.find(name);
    if (found == methods.end())
        return error_answer(id, rpc_method_not_found, "Method not found: " + name);
    if (!params.is_array() && !params.is_object())
        return error_answer(id, rpc_invalid_params, "params must be a list or an object");
    std::optional<json> result;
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
    return answer(id, "result", result ? std::move(*result) : json());
}

// ---------------------------------------------------------------------------------------------
// The call queue

std::future<std::optional<json>> CallQueue::push(Work work) {
    auto call = std::make_shared<Call>();
    call->work = std::move(work);
    auto future = call->promise.get_future();
    {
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
    try {
        call->promise.set_value(call->work());
    } catch (...) {
        call->promise.set_exception(std::current_exception());
    }
    return true;
}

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

using httplib::Request;
using httplib::Response;
using httplib::Server;

std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

HttpHeaders headers_of(const Request& req) {
    return HttpHeaders(req.headers.begin(), req.headers.end());
}

void refuse(Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

// A request a web page could have sent, or one that is not ours to serve: the refusal, if any.
std::optional<std::pair<int, std::string>> browser_refusal(const Request& req,
                                                           const std::string& host, int port) {
    if (req.has_header("Origin"))
        return std::pair{403, std::string("Cross-origin requests are refused")};
    // A page served under a rebound name reaches us with that name as its Host.
    const std::string given = ascii_lower(req.get_header_value("Host"));
    const std::string suffix = ":" + std::to_string(port);
    if (given != ascii_lower(bracketed(host)) + suffix && given != "localhost" + suffix)
        return std::pair{403, std::string("Host not allowed")};
    // Forms and fetch without a preflight can only send a few content types; ours is not one.
    const std::string type = req.get_header_value("Content-Type");
    if (ascii_lower(strip(std::string_view(type).substr(0, type.find(';')))) != "application/json")
        return std::pair{415, std::string("Content-Type must be application/json")};
    return std::nullopt;
}

} // namespace

struct VerifyingJSONRPCServer::Impl {
    Server server;
    std::string host;
    int port = 0;
    int fd = -1;
    std::string user, password;
    Options options;
    RpcMethodTable methods;
    CallQueue queue;
    std::thread thread;
};

VerifyingJSONRPCServer::VerifyingJSONRPCServer(const std::string& host, int port, bool log_requests,
                                               std::string rpc_user, std::string rpc_password,
                                               Options options)
    : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    if (rpc_password.empty())
        throw Error("RPC authentication cannot be disabled: rpcpassword is empty. Set a "
                    "password, or remove the key to have one generated.",
                    false);
    s.host = host;
    s.user = std::move(rpc_user);
    s.password = std::move(rpc_password);
    s.options = std::move(options);
    if (!s.options.sleep)
        s.options.sleep = [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); };
    s.server.new_task_queue = [] { return new httplib::ThreadPool(4); };
    s.server.set_read_timeout(5, 0);
    s.server.set_write_timeout(5, 0);
    s.server.set_keep_alive_timeout(5);
    s.server.set_keep_alive_max_count(1);
    s.server.set_tcp_nodelay(true);
    s.server.set_payload_max_length(size_t(64) << 20);
    // Close-on-exec: a child of the daemon (Tor) must not keep the port. No SO_REUSEPORT,
    // which would let another process bind the same port beside us.
    s.server.set_socket_options([&s](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::fcntl(sock, F_SETFD, ::fcntl(sock, F_GETFD) | FD_CLOEXEC);
        s.fd = sock;
    });
    if (log_requests)
        s.server.set_logger([](const Request& req, const Response& res) {
            print_error("[jsonrpc]", req.method, req.path, res.status);
        });
    s.server.set_pre_routing_handler([&s](const Request& req, Response& res) {
        if (req.method != "POST") {
            refuse(res, 405, "Only POST is served");
            return Server::HandlerResponse::Handled;
        }
        if (auto refusal = browser_refusal(req, s.host, s.port)) {
            refuse(res, refusal->first, refusal->second);
            return Server::HandlerResponse::Handled;
        }
        try {
            authenticate(headers_of(req), s.user, s.password);
            return Server::HandlerResponse::Unhandled;
        } catch (const RPCAuthCredentialsInvalid& e) {
            s.options.sleep(std::chrono::duration<double>(0.05));
            refuse(res, 401, e.what());
        } catch (const RPCAuthError& e) {
            refuse(res, 401, e.what());
        } catch (const Error& e) {
            print_error("[jsonrpc] refused:", e.what());
            refuse(res, 500, e.what());
        } catch (const std::exception& e) {
            refuse(res, 500, e.what());
        }
        return Server::HandlerResponse::Handled;
    });
    s.server.Post(".*", [&s](const Request& req, Response& res) {
        const RpcReply reply =
            handle_jsonrpc(req.body, s.methods, [&s](const RpcMethod& method, CallArgs args) {
                if (method.on_worker)
                    return method.fn(std::move(args));
                auto future = s.queue.push(
                    [fn = method.fn, args = std::move(args)]() mutable { return fn(args); });
                if (future.wait_for(s.options.call_wait) != std::future_status::ready)
                    throw Error("The daemon did not answer in time", false);
                return future.get();
            });
        res.status = reply.http_status;
        if (!reply.body.empty())
            res.set_content(reply.body, "application/json");
    });
    if (port == 0) {
        s.port = s.server.bind_to_any_port(host);
        if (s.port <= 0)
            throw Error(fmt::format("cannot bind {} to a port", host), false);
    } else {
        if (!s.server.bind_to_port(host, port))
            throw Error(fmt::format("cannot bind {}:{}", host, port), false);
        s.port = port;
    }
}

VerifyingJSONRPCServer::~VerifyingJSONRPCServer() { stop(); }

const std::string& VerifyingJSONRPCServer::host() const { return impl_->host; }
int VerifyingJSONRPCServer::port() const { return impl_->port; }
int VerifyingJSONRPCServer::socket_fd() const { return impl_->fd; }

void VerifyingJSONRPCServer::register_method(const std::string& name, RpcMethod method) {
    impl_->methods[name] = std::move(method);
}

CallQueue& VerifyingJSONRPCServer::queue() { return impl_->queue; }

void VerifyingJSONRPCServer::start() {
    Impl& s = *impl_;
    s.thread = start_thread("jsonrpc", [&s] { s.server.listen_after_bind(); });
    // The library's stop() only ends a loop that is already running: a stop that came first
    // would leave the loop serving for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!s.server.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void VerifyingJSONRPCServer::stop() {
    Impl& s = *impl_;
    s.server.stop();
    if (s.thread.joinable())
        s.thread.join();
}

// ---------------------------------------------------------------------------------------------
// The client

struct JsonRpcClient::Handle {
    HttpClient http;
};

JsonRpcClient::JsonRpcClient(std::string host, int port, std::string user, std::string password)
    : url_("http://" + bracketed(host) + ":" + std::to_string(port) + "/"), user_(std::move(user)),
      password_(std::move(password)), handle_(std::make_unique<Handle>()) {}

JsonRpcClient::~JsonRpcClient() = default;

std::optional<json> JsonRpcClient::call(const std::string& method, const json& config_options) {
    return request(method, json::array({config_options}));
}

std::optional<json> JsonRpcClient::request(const std::string& method, const json& params) {
    HttpRequest r;
    r.url = url_;
    r.headers = {"Content-Type: application/json"};
    r.body = dump_json(
        json{{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", params}});
    r.timeout = method == "ping" ? std::chrono::seconds(2) : std::chrono::seconds(300);
    r.connect_timeout = std::chrono::seconds(2);
    r.route = HttpRequest::Route::direct;
    r.basic_auth = HttpRequest::BasicAuth{user_, password_};
    const HttpResponse response = handle_->http.post(r);
    if (response.status == 401)
        throw RPCAuthRefused(response.body);
    if (response.status == 204)
        return std::nullopt;
    if (response.status != 200)
        throw Error(fmt::format("The daemon answered HTTP {}: {}", response.status, response.body),
                    false);
    const json body = json::parse(response.body, nullptr, false);
    if (!body.is_object())
        throw Error("The daemon's answer is not JSON-RPC", false);
    if (auto error = body.find("error"); error != body.end() && !error->is_null()) {
        if (error->is_object() && error->contains("message") && (*error)["message"].is_string())
            throw Error((*error)["message"].get<std::string>(), false);
        throw Error(dump_json(*error), false);
    }
    json result = body.value("result", json());
    if (result.is_null())
        return std::nullopt;
    return result;
}

} // namespace zelvar
