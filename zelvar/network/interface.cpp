#include "zelvar/network/interface.h"

#include <cerrno>

#include <sys/eventfd.h>
#include <unistd.h>

#include "zelvar/base/json_truth.h"
#include "zelvar/base/threads.h"
#include "zelvar/network/tls.h"

namespace zelvar {

ServerAddress split_server_key(const std::string& server) {
    size_t last = server.rfind(':');
    if (last == std::string::npos || last == 0)
        throw ValueError("invalid server key: " + server);
    size_t middle = server.rfind(':', last - 1);
    if (middle == std::string::npos)
        throw ValueError("invalid server key: " + server);
    return {server.substr(0, middle), server.substr(middle + 1, last - middle - 1),
            server.substr(last + 1)};
}

// ---------------------------------------------------------------------------------------------
// SocketQueue

SocketQueue::SocketQueue() : event_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (event_fd_ < 0)
        throw Error("eventfd: " + os_error_text(errno));
}

SocketQueue::~SocketQueue() { ::close(event_fd_); }

void SocketQueue::put(std::string server, std::unique_ptr<Stream> socket) {
    {
        MutexLock lock(mutex_);
        items_.emplace_back(std::move(server), std::move(socket));
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof one);
}

std::vector<SocketQueue::Item> SocketQueue::drain() {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(event_fd_, &count, sizeof count);
    MutexLock lock(mutex_);
    std::vector<Item> out;
    out.reserve(items_.size());
    for (auto& item : items_)
        out.push_back(std::move(item));
    items_.clear();
    return out;
}

bool SocketQueue::empty() const {
    MutexLock lock(mutex_);
    return items_.empty();
}

// ---------------------------------------------------------------------------------------------
// Connection attempts

TcpConnection::TcpConnection(std::string server_key, std::shared_ptr<SocketQueue> queue,
                             std::filesystem::path config_path)
    : server(std::move(server_key)), config_path(std::move(config_path)), queue(std::move(queue)) {
    ServerAddress a = split_server_key(server);
    host = a.host;
    protocol = a.protocol;
    use_ssl = protocol == "s";
    // A port that is no number becomes 0, which the dialer refuses with "port invalid:".
    try {
        size_t used = 0;
        int value = std::stoi(a.port, &used);
        port = used == a.port.size() ? value : 0;
    } catch (const std::exception&) {
        port = 0;
    }
}

void TcpConnection::start() {
    // Detached: the thread holds only the queue and the data path, and its result goes to the
    // queue even when nobody waits for it any more.
    auto self = shared_from_this();
    start_thread(
        "TcpConnection", [self] { self->run(); }, ThreadOptions{.may_write_wallet = false})
        .detach();
}

void TcpConnection::run() {
    std::unique_ptr<Stream> socket;
    try {
        socket = get_socket();
    } catch (const std::exception&) {
        // The manager must hear of every attempt, or the server stays "connecting".
        print_exception("connection attempt failed");
        socket.reset();
    }
    if (socket)
        print_error("connected");
    queue->put(server, std::move(socket));
}

std::unique_ptr<Stream> TcpConnection::get_socket() {
    if (use_ssl)
        return get_tls_socket(server, host, port, config_path, *this);
    std::optional<Socket> s = open_socket(host, port, *this);
    if (!s)
        return nullptr;
    return std::make_unique<PlainStream>(std::move(*s));
}

std::shared_ptr<TcpConnection> Connection(const std::string& server,
                                          std::shared_ptr<SocketQueue> queue,
                                          const std::filesystem::path& config_path,
                                          const std::function<void(TcpConnection&)>& callback) {
    ServerAddress a = split_server_key(server);
    if (a.protocol != "s" && a.protocol != "t")
        throw ValueError(fmt::format("Unknown protocol: {}", a.protocol));
    auto c = std::make_shared<TcpConnection>(server, std::move(queue), config_path);
    if (callback)
        callback(*c);
    c->start();
    return c;
}

// ---------------------------------------------------------------------------------------------
// Interface

Interface::Interface(std::string server_key, std::unique_ptr<Stream> socket,
                     int64_t max_message_bytes, std::shared_ptr<SimpleConfig> config, Clock clock)
    : server(std::move(server_key)), config(std::move(config)),
      pipe(std::move(socket), max_message_bytes, clock), request_time(clock_now(clock)),
      last_send(clock_now(clock)), clock_(std::move(clock)) {
    ServerAddress a = split_server_key(server);
    host = a.host;
    port = a.port;
}

void Interface::queue_request(std::string method, json params, int64_t id) {
    request_time = now();
    if (debug)
        print_error("<--", method, params.dump(), id);
    MutexLock lock(unsent_mutex_);
    unsent_requests_.push_back({std::move(method), std::move(params), id});
}

size_t Interface::num_requests() const {
    // Read every time, so that a change in the settings dialog applies at once.
    ReqThrottleParams p = get_req_throttle_params(config.get());
    MutexLock lock(unsent_mutex_);
    if (static_cast<int64_t>(unanswered_requests.size()) >= p.max)
        return 0;
    return static_cast<size_t>(
        std::min<int64_t>(p.chunkSize, static_cast<int64_t>(unsent_requests_.size())));
}

std::vector<RequestTriple> Interface::unsent_requests() const {
    MutexLock lock(unsent_mutex_);
    return {unsent_requests_.begin(), unsent_requests_.end()};
}

bool Interface::send_requests() {
    try {
        if (!pipe.send_flush()) {
            if (debug)
                print_error(fmt::format("still flushing send data... [{}]", pipe.send_buffered()));
            return true;
        }
        last_send = now();
        size_t n = num_requests();
        std::vector<RequestTriple> wire;
        {
            MutexLock lock(unsent_mutex_);
            n = std::min(n, unsent_requests_.size());
            wire.assign(
                std::make_move_iterator(unsent_requests_.begin()),
                std::make_move_iterator(unsent_requests_.begin() + static_cast<std::ptrdiff_t>(n)));
            unsent_requests_.erase(unsent_requests_.begin(),
                                   unsent_requests_.begin() + static_cast<std::ptrdiff_t>(n));
        }
        std::vector<json> objects;
        objects.reserve(wire.size());
        for (const RequestTriple& r : wire)
            objects.push_back({{"method", r.method}, {"params", r.params}, {"id", r.id}});
        // What the socket does not take now stays buffered: it counts as written.
        pipe.send_all(objects);
        for (RequestTriple& r : wire) {
            int64_t id = r.id;
            unanswered_requests[id] = std::move(r);
        }
        return true;
    } catch (const JSONSocketPipe::Closed& e) {
        print_error(e.what());
    } catch (const std::exception&) {
        print_stderr(describe_current_exception());
    }
    return false;
}

bool Interface::ping_required() const { return now() - last_send > PING_INTERVAL; }

bool Interface::has_timed_out() const {
    double t = now();
    if (!unanswered_requests.empty() && t - request_time > 10 && pipe.idle_time() > 10) {
        print_error("timeout", unanswered_requests.size());
        return true;
    }
    return false;
}

std::vector<Interface::Response> Interface::get_responses() {
    std::vector<Response> responses;
    const Response drop{std::nullopt, std::nullopt};
    for (;;) {
        std::optional<json> response;
        try {
            response = pipe.get();
            if (!response)
                break;
        } catch (const JSONSocketPipe::Closed& e) {
            // An end of the stream must reach the manager, or it would poll a dead socket.
            print_error(e.what());
            responses.push_back(drop);
            break;
        } catch (const std::exception&) {
            print_stderr(describe_current_exception());
            responses.push_back(drop);
            break;
        }
        if (!response->is_object()) {
            print_error("received non-object type", response->type_name());
            responses.push_back(drop);
            break;
        }
        if (debug)
            print_error("-->", response->dump(-1, ' ', false, json::error_handler_t::replace));
        auto id = response->find("id");
        if (id == response->end() || id->is_null()) {
            auto method = response->find("method");
            if (method == response->end() || !method->is_string()) {
                auto error = response->find("error");
                if (error != response->end() && json_truthy(*error)) {
                    print_error("Ignoring spurious error message from server:", error->dump());
                    continue;
                }
                print_error("Server sent us a notification message without a 'method':",
                            response->dump(-1, ' ', false, json::error_handler_t::replace));
                responses.push_back(drop);
                break;
            }
            responses.emplace_back(std::nullopt, std::move(response));
            continue;
        }
        auto it = id->is_number_integer() ? unanswered_requests.find(id->get<int64_t>())
                                          : unanswered_requests.end();
        if (it == unanswered_requests.end()) {
            print_error("unknown wire ID", id->dump());
            responses.push_back(drop);
            break;
        }
        responses.emplace_back(std::move(it->second), std::move(response));
        unanswered_requests.erase(it);
    }
    return responses;
}

void Interface::set_mode(const std::string& new_mode) {
    print_error(fmt::format("set_mode({})", new_mode));
    mode = new_mode;
}

ReqThrottleParams Interface::get_req_throttle_params(const SimpleConfig* config) {
    if (!config)
        return req_throttle_default;
    json v = config->get("network_unanswered_requests_throttle");
    if (!v.is_array() || v.size() != 2 || !v[0].is_number_integer() || !v[1].is_number_integer())
        return req_throttle_default;
    return {v[0].get<int64_t>(), v[1].get<int64_t>()};
}

void Interface::set_req_throttle_params(SimpleConfig* config, std::optional<int64_t> max,
                                        std::optional<int64_t> chunkSize) {
    if (!config)
        return;
    ReqThrottleParams p = get_req_throttle_params(config);
    if (max)
        p.max = *max;
    if (chunkSize)
        p.chunkSize = *chunkSize;
    config->set_key("network_unanswered_requests_throttle", json::array({p.max, p.chunkSize}));
}

} // namespace zelvar
