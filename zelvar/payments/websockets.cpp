/*
 * Serves TLS WebSocket pages that wait for a payment and tells them when it has arrived. A
 * connection puts its request ids, and later its close, on a bounded queue; the watcher's reading
 * loop turns ids into watches and subscribes to their script hashes. Index server answers come
 * back through a second queue to the reply loop, which asks for the balance and posts "paid" to
 * the connections whose amount is reached. The watch maps are shared under one mutex, while socket
 * state stays on the server's thread. Connections are held weakly by the watcher, so their close
 * must reach the queue for their watches to be freed.
 */
#include "zelvar/payments/websockets.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "zelvar/base/atomic_file.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/network/network.h"

namespace zelvar {

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* SCRIPTHASH_SUBSCRIBE = "blockchain.scripthash.subscribe";
constexpr const char* SCRIPTHASH_GET_BALANCE = "blockchain.scripthash.get_balance";
// Both watcher loops wake at least this often to look at is_running(), so an idle loop notices a
// stop within about 100 ms.
constexpr auto QUEUE_WAIT = 100ms;

// The error_code overload makes a missing path a plain false instead of an exception, and a
// directory is refused even if it is readable.
bool names_readable_file(const json& value) {
    const auto path = json_string(value);
    std::error_code ec;
    return path && !path->empty() && fs::is_regular_file(*path, ec) &&
           ::access(path->c_str(), R_OK) == 0;
}

// The forms the wallet gives its requests (10 hex digits, or a legacy address): nothing that
// could leave the request folder, and at least the two characters the path is built from.
bool is_request_id(const std::string& id) {
    // Two characters are needed because read_request_file takes id[0] and id[1] as folder names.
    if (id.size() < 2)
        return false;
    for (unsigned char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

// The published ".json" view of a request: its "address" text and its "amount".
struct RequestFile {
    std::string address;
    int64_t amount;
};
// Absent covers a missing file, bad JSON and wrong field types alike, so the caller has a single
// failure to handle.
std::optional<RequestFile> read_request_file(const fs::path& dir, const std::string& id) {
    // For id "ab12cd34ef" this is req/a/b/ab12cd34ef/ab12cd34ef.json under dir.
    const fs::path path = dir / "req" / id.substr(0, 1) / id.substr(1, 1) / id / (id + ".json");
    std::optional<std::string> text;
    try {
        text = read_whole_file(path);
    } catch (const Error&) {
    }
    if (!text)
        return std::nullopt;
    // With exceptions turned off a syntax error yields a discarded value, which the is_object()
    // test below rejects.
    const json j = json::parse(*text, nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    const auto address = j.find("address");
    const auto amount = j.find("amount");
    if (address == j.end() || !address->is_string() || amount == j.end() ||
        !amount->is_number_integer())
        return std::nullopt;
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 would pass the
    // integer test and turn negative when read as int64_t.
    if (amount->is_number_unsigned() &&
        amount->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    return RequestFile{address->get<std::string>(), amount->get<int64_t>()};
}

// Floating-point numbers are refused even when whole, such as 1.0, and so are unsigned values
// above the int64_t maximum, which would not survive the conversion.
std::optional<int64_t> int64_of(const json& j) {
    if (!j.is_number_integer())
        return std::nullopt;
    if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    return j.get<int64_t>();
}

// confirmed + unconfirmed of a balance result; absent unless both are integers whose sum fits.
std::optional<int64_t> balance_of(const json& result) {
    if (!result.is_object() || !result.contains("confirmed") || !result.contains("unconfirmed"))
        return std::nullopt;
    const auto confirmed = int64_of(result["confirmed"]);
    const auto unconfirmed = int64_of(result["unconfirmed"]);
    int64_t sum = 0;
    // Unconfirmed may be negative: 5000 confirmed and -2000 unconfirmed give 3000. The checked
    // addition avoids undefined signed overflow on values sent by the server.
    if (!confirmed || !unconfirmed || __builtin_add_overflow(*confirmed, *unconfirmed, &sum))
        return std::nullopt;
    return sum;
}

// Compares ownership rather than locked pointers, because a close may be handled after the
// connection object is gone. This is the same ordering that keys per_connection_.
bool same_connection(const std::weak_ptr<MavrinWebSocket>& a,
                     const std::weak_ptr<MavrinWebSocket>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

std::optional<std::string> websocket_server_host(const SimpleConfig& config) {
    auto host = json_string(config.get("websocket_server"));
    if (!host || host->empty())
        return std::nullopt;
    return host;
}

// Checks just that the files can be read; whether they hold a usable chain and key shows when
// start() loads them.
std::optional<std::string> websocket_config_problem(const SimpleConfig& config) {
    if (!websocket_server_host(config))
        return std::nullopt;
    if (names_readable_file(config.get("ssl_chain")) &&
        names_readable_file(config.get("ssl_privkey")))
        return std::nullopt;
    return "websocket_server is set, but ssl_chain and ssl_privkey do not both name readable "
           "files; the WebSocket notifier needs them.";
}

// ---------------------------------------------------------------------------------------------
// Watcher

WsClientThread::WsClientThread(std::shared_ptr<SimpleConfig> config,
                               std::shared_ptr<Network> network,
                               std::shared_ptr<WsRequestQueue> requests, WebSocketOptions options)
    : config_(std::move(config)), network_(std::move(network)), requests_(std::move(requests)),
      replies_(std::make_shared<WsQueue<ServerResponse>>()), options_(options) {
    // The network may answer after the watcher is gone; the queue then is too.
    std::weak_ptr<WsQueue<ServerResponse>> replies = replies_;
    // One handle serves the subscriptions, balance queries and unsubscriptions. The callback does
    // no more than queue, leaving the work and the locking to the reply loop.
    handle_ = make_request_callback(
        [replies](const ServerResponse& response) {
            if (auto q = replies.lock())
                q->push(response);
        },
        "websocket");
}

size_t WsClientThread::watch_count(const Address& address) const {
    MutexLock lock(mutex_);
    auto it = watches_.find(address);
    return it == watches_.end() ? 0 : it->second.size();
}

size_t WsClientThread::total_watches() const {
    MutexLock lock(mutex_);
    return total_;
}

void WsClientThread::push_reply(ServerResponse response) { replies_->push(std::move(response)); }

// Runs the reply loop on this thread and owns the reader thread. The reader's captured pointer
// keeps the watcher alive while reading_loop() runs.
void WsClientThread::run() {
    auto self = std::static_pointer_cast<WsClientThread>(shared_from_this());
    std::thread reader =
        start_thread("WsReader", [self] { self->reading_loop(); }, {.may_write_wallet = false});
    while (is_running()) {
        auto response = replies_->pop_for(QUEUE_WAIT);
        if (!response)
            continue;
        // Caught per reply, so that one malformed answer does not end the loop for the other
        // pages.
        try {
            on_reply(*response);
        } catch (const std::exception& e) {
            print_error("reply failed:", e.what());
        }
    }
    // The reader ends by itself once is_running() is false. It must be joined before the
    // std::thread is destroyed, which would otherwise terminate the process.
    reader.join();
    on_stop();
}

void WsClientThread::reading_loop() {
    while (is_running()) {
        auto request = requests_->pop_for(QUEUE_WAIT);
        if (!request)
            continue;
        try {
            // An id that is present but empty, from a bare "id:", still counts as an id and is
            // turned down by register_watch; an absent one means the connection closed.
            if (request->id)
                register_watch(request->connection, *request->id);
            else
                remove_watches(request->connection);
        } catch (const std::exception& e) {
            print_error("request failed:", e.what());
        }
    }
}

// Checks the cheap conditions first, then reads the request file without the lock, and takes the
// lock again just to store the watch. A refused id changes no state and the page gets no answer.
void WsClientThread::register_watch(const std::weak_ptr<MavrinWebSocket>& connection,
                                    const std::string& id) {
    // A page that already left gets no watch: its close is queued behind this id, or was seen.
    if (connection.expired() || !is_request_id(id))
        return;
    {
        MutexLock lock(mutex_);
        auto count = per_connection_.find(connection);
        // A connection with no entry yet has no watches, so just the total applies to it. With the
        // default of 8 per connection, the ninth watch is refused before its file is read.
        if (total_ >= options_.max_watches ||
            (count != per_connection_.end() &&
             count->second >= options_.max_watches_per_connection)) {
            print_error("watch limit reached");
            return;
        }
    }
    const auto dir = json_string(config_->get("requests_dir"));
    if (!dir)
        return;
    const auto file = read_request_file(*dir, id);
    if (!file)
        return;
    std::optional<Address> address;
    try {
        address = Address::from_string(file->address);
    } catch (const std::exception& e) {
        print_error("Error parsing address", file->address, e.what());
        return;
    }
    // The index server knows addresses by script hash, so replies carry this value and need the
    // reverse map to find the watches.
    const std::string sh = address->to_scripthash_hex();
    {
        // Only this loop adds watches, so the bounds checked above still hold.
        MutexLock lock(mutex_);
        // Pages waiting on the same address share one map entry with a watch for each accepted id,
        // each keeping its own amount.
        watches_[*address].push_back({connection, file->amount});
        scripthash_to_address_.insert_or_assign(sh, *address);
        // total_ stays equal to the sum of these counts and to the number of stored watches;
        // remove_watches relies on it.
        ++per_connection_[connection];
        ++total_;
    }
    // Subscribing comes after the maps are filled, since on_balance drops a reply whose script
    // hash it cannot find. The mutex is released by now, so the network call does not hold up the
    // reply loop.
    if (network_)
        network_->subscribe_to_scripthashes({sh}, handle_);
}

// Removes what one connection registered and unsubscribes the addresses left without a watch. It
// runs on the reading loop like register_watch, so no new watch can slip in between the erase and
// the unsubscribe.
void WsClientThread::remove_watches(const std::weak_ptr<MavrinWebSocket>& connection) {
    std::vector<std::string> unwatched;
    {
        MutexLock lock(mutex_);
        auto count = per_connection_.find(connection);
        // A page that closed without a successful id has no entry and nothing to undo.
        if (count == per_connection_.end())
            return;
        // With 10 watches in total and 3 of them from this connection, 7 remain; the loop below
        // erases those 3.
        total_ -= count->second;
        per_connection_.erase(count);
        for (auto it = watches_.begin(); it != watches_.end();) {
            std::erase_if(it->second, [&](const Watch& w) {
                return same_connection(w.connection, connection);
            });
            if (!it->second.empty()) {
                ++it;
                continue;
            }
            // Taken before the erase, which destroys the key. Both maps lose the address together,
            // so a late reply for it finds nothing.
            const std::string sh = it->first.to_scripthash_hex();
            scripthash_to_address_.erase(sh);
            unwatched.push_back(sh);
            it = watches_.erase(it);
        }
    }
    if (network_)
        for (const std::string& sh : unwatched)
            network_->unsubscribe_from_scripthashes({sh}, handle_);
}

void WsClientThread::on_reply(const ServerResponse& response) {
    print_error("reply", response.to_json().dump());
    // No result means there is nothing to act on; for a subscription, a null status stands for an
    // address without history.
    if (response.result.is_null())
        return;
    if (response.method == SCRIPTHASH_SUBSCRIBE) {
        // An answer to the subscription or a status change: ask what the address holds now.
        if (network_ && response.params.is_array() && response.params.size() == 1 &&
            response.params[0].is_string())
            network_->queue_request(SCRIPTHASH_GET_BALANCE, response.params, MainServer{}, handle_);
    } else if (response.method == SCRIPTHASH_GET_BALANCE) {
        on_balance(response);
    }
}

// Matches a balance to the watches of its address. The watches are copied under the lock, so
// sending needs no lock and the reading loop can go on changing the maps.
void WsClientThread::on_balance(const ServerResponse& response) {
    if (!response.params.is_array() || response.params.empty() || !response.params[0].is_string())
        return;
    const std::string sh = response.params[0].get<std::string>();
    const auto balance = balance_of(response.result);
    if (!balance)
        return;
    std::vector<Watch> watches;
    {
        MutexLock lock(mutex_);
        auto address = scripthash_to_address_.find(sh);
        // Normal when the last page left while the balance query was still under way.
        if (address == scripthash_to_address_.end()) {
            print_error("can't find address for scripthash:", sh);
            return;
        }
        if (auto it = watches_.find(address->second); it != watches_.end())
            watches = it->second;
    }
    // Sent outside the lock; a connection that went in between is simply skipped.
    for (const Watch& w : watches)
        if (auto c = w.connection.lock(); c && !c->closed() && *balance >= w.amount)
            c->send_text("paid");
}

// ---------------------------------------------------------------------------------------------
// Server

namespace {

// No container owns a connection: the handlers of its pending operations hold it through self, and
// once none is left it is destroyed and the watcher's weak pointers expire.
class TlsWebSocket final : public MavrinWebSocket,
                           public std::enable_shared_from_this<TlsWebSocket> {
  public:
    TlsWebSocket(tcp::socket socket, ssl::context& tls, std::shared_ptr<WsRequestQueue> requests)
        : ws_(std::move(socket), tls), requests_(std::move(requests)) {
        // Read now because the endpoint is no longer available after a disconnect. A failure
        // leaves peer_ empty and is not an error.
        boost::system::error_code ec;
        const auto remote = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
        if (!ec)
            peer_ = remote.address().to_string() + ":" + std::to_string(remote.port());
    }
    std::string diagnostic_name() const override { return "MavrinWebSocket"; }

    // Separate from the constructor because shared_from_this() works only once a shared_ptr owns
    // the object.
    void run() {
        // A page that never finishes its TLS handshake must not hold a connection for ever.
        beast::get_lowest_layer(ws_).expires_after(30s);
        ws_.next_layer().async_handshake(
            ssl::stream_base::server,
            [self = shared_from_this()](beast::error_code ec) { self->on_handshake(ec); });
    }

    void send_text(const std::string& text) override {
        // Beast streams are touched on the server's thread only.
        asio::post(ws_.get_executor(), [self = shared_from_this(), text] {
            if (self->closed_)
                return;
            self->outbox_.push_back(text);
            // A size of 1 means no write was under way. Otherwise the completion handler in
            // write_next picks this message up, as a stream allows one write at a time.
            if (self->outbox_.size() == 1)
                self->write_next();
        });
    }
    bool closed() const override { return closed_; }
    std::string peer() const override { return peer_; }

  private:
    void on_handshake(beast::error_code ec) {
        if (ec)
            return fail("handshake", ec);
        // The WebSocket layer has its own timer from here on, and the TCP stream's 30 second limit
        // would cut off waiting pages.
        beast::get_lowest_layer(ws_).expires_never();
        // The suggested server time-outs, with pings: a page may wait much longer than the
        // idle time for its payment, and answering pings is what tells it from a dead one.
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.read_message_max(WEBSOCKET_MAX_MESSAGE_BYTES);
        ws_.async_accept(
            [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }
    void on_accept(beast::error_code ec) {
        if (ec)
            return fail("accept", ec);
        // From here on the connection can queue ids, so on_closed must report its end to the
        // watcher.
        accepted_ = true;
        print_error("connected", peer_);
        read_next();
    }
    void read_next() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->on_read(ec);
        });
    }
    void on_read(beast::error_code ec) {
        // A failed read, including the page's normal close, ends the read loop, as no further read
        // is started.
        if (ec)
            return on_closed();
        std::string text = beast::buffers_to_string(buffer_.data());
        // Emptied before the next read, which appends to the buffer and would otherwise join two
        // messages.
        buffer_.consume(buffer_.size());
        if (ws_.got_text() && text.rfind("id:", 0) == 0) {
            std::weak_ptr<MavrinWebSocket> me = shared_from_this();
            // "id:ab12cd34ef" queues "ab12cd34ef"; its form is checked later by the watcher. When
            // the queue is full the id is dropped but the connection stays open.
            if (!requests_->push({me, text.substr(3)}))
                print_error("watch limit reached");
        } else {
            // The page may still send a valid id.
            print_error("rejected a message that is not \"id:\" and a request id from", peer_);
        }
        read_next();
    }
    void write_next() {
        ws_.text(true);
        // The buffer refers to the string in outbox_ without copying it, so the entry is popped
        // only on completion. Appending to a deque meanwhile leaves references to its elements
        // valid.
        ws_.async_write(asio::buffer(outbox_.front()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                            self->outbox_.pop_front();
                            if (ec)
                                return;
                            if (!self->outbox_.empty() && !self->closed_)
                                self->write_next();
                        });
    }
    void fail(const char* what, beast::error_code ec) {
        print_error(what, "failed for", peer_ + ":", ec.message());
        on_closed();
    }
    void on_closed() {
        // The exchange lets the first caller through, so a close is queued at most once.
        if (closed_.exchange(true))
            return;
        // Without a completed accept no message was read, so the watcher has no watches to free.
        if (!accepted_)
            return;
        print_error("closed", peer_);
        // Closes are never refused: they are what frees a connection's watches.
        std::weak_ptr<MavrinWebSocket> me = shared_from_this();
        requests_->push({me, std::nullopt}, false);
    }

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    const std::shared_ptr<WsRequestQueue> requests_;
    std::string peer_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbox_; // the server's thread only
    bool accepted_ = false;          // the server's thread only
    // Atomic because the watcher's reply loop reads it through closed() while the server's thread
    // sets it.
    std::atomic<bool> closed_{false};
};

} // namespace

struct WebSocketServer::Impl {
    // Before the context: connections left in its queue at the end still use it.
    ssl::context tls{ssl::context::tls_server};
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::shared_ptr<WsRequestQueue> requests;
    std::shared_ptr<WsClientThread> watcher;
    std::thread thread;
    int port = 0;

    void accept_next(const PrintError& log) {
        // The raw this and the log reference stay valid because stop() joins the thread running
        // these handlers before Impl is destroyed.
        acceptor.async_accept([this, &log](beast::error_code ec, tcp::socket socket) {
            if (ec) {
                // A closed acceptor is the end; anything else (out of descriptors) is one
                // connection lost.
                if (ec == asio::error::operation_aborted)
                    return;
                log.print_error("accept failed:", ec.message());
            } else {
                // The temporary pointer may go at once: run() starts the handshake, whose handler
                // then owns the connection.
                std::make_shared<TlsWebSocket>(std::move(socket), tls, requests)->run();
            }
            accept_next(log);
        });
    }
};

WebSocketServer::WebSocketServer(std::shared_ptr<SimpleConfig> config,
                                 std::shared_ptr<Network> network, WebSocketOptions options)
    : config_(std::move(config)), network_(std::move(network)), options_(options) {}

WebSocketServer::~WebSocketServer() { stop(); }

void WebSocketServer::start() {
    if (impl_)
        throw std::logic_error("WebSocketServer: started twice");
    if (auto problem = websocket_config_problem(*config_))
        throw Error(*problem);
    // websocket_config_problem also reports no problem when the setting is absent, so that case
    // needs its own refusal.
    const auto host = websocket_server_host(*config_);
    if (!host)
        throw Error("websocket_server is not set");
    // The port may be configured as text or as a number; dump() turns 9999 into "9999" for the
    // resolver.
    const json port_value = config_->get("websocket_port", DEFAULT_WEBSOCKET_PORT);
    const std::string port =
        port_value.is_string() ? port_value.get<std::string>() : port_value.dump();

    // Kept local until the end, so a failure to load or bind releases everything and leaves impl_
    // null.
    auto impl = std::make_unique<Impl>();
    try {
        impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                              ssl::context::no_tlsv1_1);
        impl->tls.use_certificate_chain_file(*json_string(config_->get("ssl_chain")));
        impl->tls.use_private_key_file(*json_string(config_->get("ssl_privkey")),
                                       ssl::context::pem);
    } catch (const boost::system::system_error& e) {
        throw Error("The WebSocket notifier cannot load ssl_chain and ssl_privkey: " +
                    std::string(e.what()));
    }
    try {
        tcp::resolver resolver(impl->io);
        const auto found = resolver.resolve(*host, port, tcp::resolver::passive);
        if (found.empty())
            throw Error("no address");
        // Just the first resolved address is listened on, even if the host name has several.
        const tcp::endpoint where = found.begin()->endpoint();
        impl->acceptor.open(where.protocol());
        impl->acceptor.set_option(asio::socket_base::reuse_address(true));
        impl->acceptor.bind(where);
        impl->acceptor.listen();
        // Asked from the socket because a configured port 0 is replaced by one the system picks.
        impl->port = impl->acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        throw Error("The WebSocket notifier cannot listen on " + *host + ":" + port + ": " +
                    e.what());
    }
    print_error("listening on", *host + ":" + std::to_string(impl->port));
    impl->requests = std::make_shared<WsRequestQueue>(options_.max_queued_requests);
    impl->watcher = std::make_shared<WsClientThread>(config_, network_, impl->requests, options_);
    impl->watcher->start();
    // Must come before the thread starts: io.run() returns at once when no work is pending.
    impl->accept_next(*this);
    // Moving the unique_ptr below does not move the Impl, so this pointer stays good for the
    // thread.
    Impl* running = impl.get();
    impl->thread = start_thread("WebSocketServer", [running] { running->io.run(); },
                                {.may_write_wallet = false});
    impl_ = std::move(impl);
}

void WebSocketServer::stop() {
    if (!impl_)
        return;
    // Makes io.run() return without waiting for open connections; their unfinished handlers are
    // destroyed together with the io_context in reset().
    impl_->io.stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
    // The watcher goes before the connections: its reply loop may still post to them.
    impl_->watcher->stop();
    impl_->watcher->join();
    impl_.reset();
}

// 0 while not running, both before start() and after stop().
int WebSocketServer::bound_port() const { return impl_ ? impl_->port : 0; }

std::shared_ptr<WsClientThread> WebSocketServer::watcher() const {
    return impl_ ? impl_->watcher : nullptr;
}

} // namespace zelvar
