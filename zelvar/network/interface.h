#pragma once
// One index-server connection: the attempt that opens it on a thread of its own and posts the
// result on the manager's queue (Connection, TcpConnection, SocketQueue), and the per-server
// object that queues, throttles and pairs requests and says when to ping or give up (Interface).

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/base/simple_config.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/blockchain.h"
#include "zelvar/network/dialer.h"
#include "zelvar/network/jsonpipe.h"
#include "zelvar/network/network_events.h"

namespace zelvar {

// host, port and protocol of a server key "host:port:protocol", split at its last two colons
// (a host may hold colons itself); ValueError without two colons.
struct ServerAddress {
    std::string host;
    std::string port;
    std::string protocol;
};
ServerAddress split_server_key(const std::string& server);

// Results of connection attempts, taken by the network thread, which polls fd() to learn of
// new ones. Streams nobody took are closed with the queue.
class SocketQueue {
  public:
    using Item = std::pair<std::string, std::unique_ptr<Stream>>;
    SocketQueue();
    ~SocketQueue();
    SocketQueue(const SocketQueue&) = delete;
    SocketQueue& operator=(const SocketQueue&) = delete;

    void put(std::string server, std::unique_ptr<Stream> socket) EXCLUDES(mutex_);
    // Everything queued so far, in order; clears the readiness of fd().
    std::vector<Item> drain() EXCLUDES(mutex_);
    bool empty() const EXCLUDES(mutex_);
    // Readable while items wait.
    int fd() const { return event_fd_; }

  private:
    mutable Mutex mutex_;
    std::deque<Item> items_ GUARDED_BY(mutex_);
    int event_fd_;
};

// A connection attempt: a short-lived thread that opens the socket (plain for "t", TLS with
// pinning for "s") and posts (server key, stream or null) on the queue.
class TcpConnection : public PrintError, public std::enable_shared_from_this<TcpConnection> {
  public:
    TcpConnection(std::string server, std::shared_ptr<SocketQueue> queue,
                  std::filesystem::path config_path);
    std::string diagnostic_name() const override { return host; }

    // Starts the thread; it holds the connection until it has posted.
    void start();
    void run();
    std::unique_ptr<Stream> get_socket();

    const std::string server;
    std::string host;
    int port = 0;
    std::string protocol;
    bool use_ssl = false;
    const std::filesystem::path config_path;
    const std::shared_ptr<SocketQueue> queue;
};

// Builds the attempt for the server key ("Unknown protocol: %s" unless "s" or "t"), hands it to
// `callback` before it starts, starts it and returns it.
std::shared_ptr<TcpConnection> Connection(const std::string& server,
                                          std::shared_ptr<SocketQueue> queue,
                                          const std::filesystem::path& config_path,
                                          const std::function<void(TcpConnection&)>& callback = {});

// A request as written: {"method", "params", "id"}.
struct RequestTriple {
    std::string method;
    json params;
    int64_t id = 0;
    bool operator==(const RequestTriple&) const = default;
};

struct ReqThrottleParams {
    int64_t max;       // most unanswered requests allowed
    int64_t chunkSize; // most requests written per send
    bool operator==(const ReqThrottleParams&) const = default;
};

// One connected server. Everything but queue_request belongs to the network thread.
class Interface : public PrintError {
  public:
    static constexpr const char* MODE_DEFAULT = "default";
    static constexpr const char* MODE_BACKWARD = "backward";
    static constexpr const char* MODE_BINARY = "binary";
    static constexpr const char* MODE_CATCH_UP = "catch_up";
    static constexpr const char* MODE_VERIFICATION = "verification";
    static constexpr double PING_INTERVAL = 300;
    static constexpr ReqThrottleParams req_throttle_default{2000, 100};

    using Response = std::pair<std::optional<RequestTriple>, std::optional<json>>;

    Interface(std::string server, std::unique_ptr<Stream> socket, int64_t max_message_bytes,
              std::shared_ptr<SimpleConfig> config, Clock clock = {});
    std::string diagnostic_name() const override { return host; }

    // From any thread.
    void queue_request(std::string method, json params, int64_t id) EXCLUDES(unsent_mutex_);
    // False when the connection failed (the manager drops the server).
    bool send_requests() EXCLUDES(unsent_mutex_);
    size_t num_requests() const EXCLUDES(unsent_mutex_);
    std::vector<RequestTriple> unsent_requests() const EXCLUDES(unsent_mutex_);
    bool ping_required() const;
    bool has_timed_out() const;
    // Answers paired with their requests, notifications with an absent request; a pair of two
    // absent values tells the manager to drop the server.
    std::vector<Response> get_responses();
    void close() { pipe.close(); }
    int fileno() const { return pipe.fileno(); }
    void set_mode(const std::string& mode);
    std::string format_address() const { return host + ":" + port; }

    static ReqThrottleParams get_req_throttle_params(const SimpleConfig* config);
    static void set_req_throttle_params(SimpleConfig* config, std::optional<int64_t> max,
                                        std::optional<int64_t> chunkSize);

    const std::string server;
    std::string host;
    std::string port;
    const std::shared_ptr<SimpleConfig> config;
    JSONSocketPipe pipe;
    bool debug = false;
    std::atomic<double> request_time;
    double last_send;
    std::map<int64_t, RequestTriple> unanswered_requests;
    std::optional<std::string> mode;
    json server_version;
    int64_t tip = 0;

    // Where the header logic has placed this server: the chain it follows, its announced tip,
    // and the bounds of the search for the point where its chain meets ours.
    struct HeaderSearch {
        std::shared_ptr<Blockchain> blockchain;
        std::optional<BlockHeader> tip_header;
        int bad = 0;
        std::optional<BlockHeader> bad_header;
        int good = 0;
    };
    HeaderSearch search;

    // The catch-up's chunk asked for before the chunk below it was connected (one at most): its
    // answer counts only once that one is, and waits for it when it comes first.
    struct ChunkAhead {
        int base = 0;
        int64_t id = 0;    // its request
        int64_t after = 0; // the request of the chunk below it
        std::optional<std::pair<RequestTriple, ServerResponse>> answer;
    };
    std::optional<ChunkAhead> chunk_ahead;
    // Chunks asked ahead whose chunk below was not connected: their answers are dropped.
    std::set<int64_t> dropped_ahead;

  private:
    double now() const { return clock_now(clock_); }

    Clock clock_;
    mutable Mutex unsent_mutex_;
    std::deque<RequestTriple> unsent_requests_ GUARDED_BY(unsent_mutex_);
};

} // namespace zelvar
