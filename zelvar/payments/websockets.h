#pragma once
// The paid-request notifier. A shop publishes the wallet's receive requests as web pages (the
// request files under `requests_dir`); each page opens a TLS WebSocket to the daemon and sends
// "id:" and its request id. The watcher reads that request's file, watches its address through
// the index server, and sends "paid" on every balance of the address (confirmed plus
// unconfirmed) that reaches the requested amount.
//
// Anyone who reaches the port can send ids, so watches are bounded, per connection and in
// total, and go with their connection; an address nobody watches any more is unsubscribed.
//
// Threads: the server's own thread runs every connection and only queues (connection, id)
// pairs; the watcher's reading loop alone changes the watch maps; its reply loop reads them and
// sends; the network thread only queues replies. The WebSocket code stays in websockets.cpp.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/network/network_events.h"

namespace zelvar {

class Network;
class SimpleConfig;

constexpr int DEFAULT_WEBSOCKET_PORT = 9999;
// A valid message ("id:" and an id of at most a few dozen characters) is far below this.
constexpr size_t WEBSOCKET_MAX_MESSAGE_BYTES = 1024;
constexpr size_t MAX_WATCHES_PER_CONNECTION = 8;
constexpr size_t MAX_WATCHES = 10000;
constexpr size_t MAX_QUEUED_REQUESTS = 10000;

// The bounds, as options so that tests can make them small.
struct WebSocketOptions {
    size_t max_watches_per_connection = MAX_WATCHES_PER_CONNECTION;
    size_t max_watches = MAX_WATCHES;
    size_t max_queued_requests = MAX_QUEUED_REQUESTS;
};

// The `websocket_server` setting when it asks for the notifier (a text that is not empty).
std::optional<std::string> websocket_server_host(const SimpleConfig& config);
// The refusal when `websocket_server` is set without both TLS files, or absent when the
// configuration can start the notifier (or does not ask for it).
std::optional<std::string> websocket_config_problem(const SimpleConfig& config);

// One page's connection, as the watcher sees it. The server's connections implement it.
class MavrinWebSocket : public PrintError {
  public:
    // Queues a text message from any thread; one that closed drops it.
    virtual void send_text(const std::string& text) = 0;
    virtual bool closed() const = 0;
    virtual std::string peer() const = 0;
};

// A mutex + condition-variable queue. Items pushed as `counted` are refused once `bound` of
// them wait; others always enter.
template <class T> class WsQueue {
  public:
    explicit WsQueue(size_t bound = std::numeric_limits<size_t>::max()) : bound_(bound) {}

    bool push(T item, bool counted = true) EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            if (counted && counted_ >= bound_)
                return false;
            counted_ += counted;
            items_.push_back({std::move(item), counted});
        }
        cv_.notify_one();
        return true;
    }
    std::optional<T> pop_for(std::chrono::milliseconds wait) EXCLUDES(mutex_) {
        UniqueLock lock(mutex_);
        cv_.wait_for(lock.native(), wait, [this]() REQUIRES(mutex_) { return !items_.empty(); });
        if (items_.empty())
            return std::nullopt;
        Entry e = std::move(items_.front());
        items_.pop_front();
        counted_ -= e.counted;
        return std::move(e.item);
    }

  private:
    struct Entry {
        T item;
        bool counted;
    };
    const size_t bound_;
    Mutex mutex_;
    std::condition_variable cv_;
    std::deque<Entry> items_ GUARDED_BY(mutex_);
    size_t counted_ GUARDED_BY(mutex_) = 0;
};

// What a connection hands the watcher: a request id, or (no id) that it closed.
struct WsRequest {
    std::weak_ptr<MavrinWebSocket> connection;
    std::optional<std::string> id;
};
using WsRequestQueue = WsQueue<WsRequest>;

// The watcher: the reading loop registers watches from the request queue on a thread of its
// own; run() is the reply loop, answering the index server's replies.
class WsClientThread : public DaemonThread {
  public:
    struct Watch {
        std::weak_ptr<MavrinWebSocket> connection; // never keeps a page's connection alive
        int64_t amount = 0;
    };

    // A null network is for tests of the reply loop alone.
    WsClientThread(std::shared_ptr<SimpleConfig> config, std::shared_ptr<Network> network,
                   std::shared_ptr<WsRequestQueue> requests, WebSocketOptions options = {});
    std::string diagnostic_name() const override { return "WsClientThread"; }

    // Test seams: the watches of an address, all watches, and a reply as if from the network.
    size_t watch_count(const Address& address) const EXCLUDES(mutex_);
    size_t total_watches() const EXCLUDES(mutex_);
    void push_reply(ServerResponse response);

  protected:
    void run() override;

  private:
    void reading_loop();
    void register_watch(const std::weak_ptr<MavrinWebSocket>& connection, const std::string& id)
        EXCLUDES(mutex_);
    void remove_watches(const std::weak_ptr<MavrinWebSocket>& connection) EXCLUDES(mutex_);
    void on_reply(const ServerResponse& response) EXCLUDES(mutex_);
    void on_balance(const ServerResponse& response) EXCLUDES(mutex_);

    const std::shared_ptr<SimpleConfig> config_;
    const std::shared_ptr<Network> network_;
    const std::shared_ptr<WsRequestQueue> requests_;
    const std::shared_ptr<WsQueue<ServerResponse>> replies_;
    const WebSocketOptions options_;
    RequestCallback handle_;

    mutable Mutex mutex_;
    std::map<Address, std::vector<Watch>> watches_ GUARDED_BY(mutex_);
    std::map<std::string, Address> scripthash_to_address_ GUARDED_BY(mutex_);
    std::map<std::weak_ptr<MavrinWebSocket>, size_t, std::owner_less<>>
        per_connection_ GUARDED_BY(mutex_);
    size_t total_ GUARDED_BY(mutex_) = 0;
};

// The TLS WebSocket server on `websocket_server`:`websocket_port`, with its watcher.
class WebSocketServer : public PrintError {
  public:
    WebSocketServer(std::shared_ptr<SimpleConfig> config, std::shared_ptr<Network> network,
                    WebSocketOptions options = {});
    ~WebSocketServer() override;
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;
    std::string diagnostic_name() const override { return "WebSocketServer"; }

    // Loads the TLS files and binds, throwing Error when either fails, then starts the watcher
    // and the server's thread.
    void start();
    // Stops the server's thread, then the watcher; safe to call twice.
    void stop();
    // The port listened on (the system's choice for `websocket_port` 0).
    int bound_port() const;
    std::shared_ptr<WsClientThread> watcher() const;

  private:
    struct Impl;
    const std::shared_ptr<SimpleConfig> config_;
    const std::shared_ptr<Network> network_;
    const WebSocketOptions options_;
    std::unique_ptr<Impl> impl_;
};

} // namespace zelvar
