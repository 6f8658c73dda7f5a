#pragma once
// The one index-server network manager of the process: a pool of up to ten server connections
// with one main server, its choice and switches, retries and bans, the process proxy and the
// program's own Tor, the recent-server file, the ban and preferred lists and the servers whose
// pinned certificate changed. Its thread runs every connection and the jobs of the layers above.
//
// Lock order: interface_lock → lock → the client-request table → an interface's unsent list;
// interface_lock also before the request-id and bad-certificate locks and before the header
// chains' registry and chain locks; pending_sends_lock is a leaf. No request callback, event
// callback or cache hit runs while any of them is held: what falls due under interface_lock is
// collected and run, in order, when its outermost holder releases it (InterfaceLock), and the
// other locks are never held around a call. Tor is started and stopped with no network lock
// held, so that its events (which take interface_lock) cannot deadlock against the end of the
// loop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zelvar/base/simple_config.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"
#include "zelvar/base/weakref.h"
#include "zelvar/chain/blockchain.h"
#include "zelvar/chain/networks.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/network/dialer.h"
#include "zelvar/network/interface.h"
#include "zelvar/network/job_network.h"
#include "zelvar/network/network_events.h"
#include "zelvar/network/retry_backoff.h"
#include "zelvar/network/server_list.h"
#include "zelvar/network/tor/controller.h"

namespace zelvar {

// Test seams: a clock for every timer (passed on to each Interface), a seed for server choices,
// the receive limit, the Tor controller's options, and how long the wallets' jobs wait before
// asking again for what a server failed to give.
struct NetworkOptions {
    Clock clock;
    std::optional<uint64_t> rng_seed;
    int64_t max_message_bytes = 33554432;
    TorOptions tor;
    RetryDelays job_retry;
};

// Where queue_request sends: the main server, a random connected one, or a given one.
struct MainServer {};
struct RandomServer {};
using RequestTarget = std::variant<MainServer, RandomServer, std::shared_ptr<Interface>>;

class Network : public DaemonThread,
                public WalletNetwork,
                public TxFetchNetwork,
                public SynchronizerNetwork,
                public VerifierNetwork {
  public:
    static constexpr double NODES_RETRY_INTERVAL = 60;
    static constexpr double SERVER_RETRY_INTERVAL = 10;
    static constexpr int64_t MAX_MESSAGE_BYTES = 33554432;
    static constexpr bool DEFAULT_AUTO_CONNECT = true;
    static constexpr bool DEFAULT_WHITELIST_SERVERS_ONLY = false;

    // Builds the manager, starts Tor when enabled and the connections; registers as INSTANCE.
    // The thread itself is started by the caller (start()), or a test drives run_pass().
    static std::shared_ptr<Network> create(std::shared_ptr<SimpleConfig> config,
                                           NetworkOptions options = {});
    static std::shared_ptr<Network> get_instance();
    ~Network() override;
    std::string diagnostic_name() const override { return "network"; }

    // One pass of the loop: connection upkeep, at most 0.1 s of waiting, the jobs once the
    // checkpoint is verified. Never throws: run() logs an error and goes on.
    void run_pass() EXCLUDES(interface_lock);
    // Makes the wait of the current or next pass return at once (threads that queue work).
    void interrupt_wait() const;

    struct Parameters {
        std::string host, port, protocol;
        std::optional<ProxySettings> proxy;
        bool auto_connect = DEFAULT_AUTO_CONNECT;
    };
    Parameters get_parameters() const EXCLUDES(interface_lock);
    // Validates, stores and applies; invalid input and refused changes are ignored.
    void set_parameters(const std::string& host, const std::string& port,
                        const std::string& protocol, const std::optional<ProxySettings>& proxy,
                        bool auto_connect) EXCLUDES(interface_lock);

    std::vector<std::string> get_interfaces() const EXCLUDES(interface_lock);
    std::vector<std::shared_ptr<Interface>> get_interface_objects() const EXCLUDES(interface_lock);
    Hostmap get_servers() const EXCLUDES(interface_lock);
    bool is_connected() const override EXCLUDES(interface_lock);
    bool is_connecting() const EXCLUDES(interface_lock);
    std::string connection_status() const EXCLUDES(interface_lock);
    std::string default_server() const EXCLUDES(interface_lock);
    // The main server's key, or empty.
    std::string main_server() const override EXCLUDES(interface_lock);
    int64_t get_server_height() const EXCLUDES(interface_lock);
    int get_server_height() override EXCLUDES(interface_lock) {
        return static_cast<int>(std::as_const(*this).get_server_height());
    }
    // Height of the followed header chain, 0 when not known; safe from any thread.
    int get_local_height() const override EXCLUDES(interface_lock);
    // No client request waits for its answer.
    bool is_up_to_date() const EXCLUDES(requests_lock_);
    // The main server's donation address while connected, as it sent it.
    std::optional<std::string> get_donation_address() const EXCLUDES(interface_lock);
    std::string banner() const EXCLUDES(interface_lock);
    // Satoshis per 1000 bytes, absent until the main server has told it.
    std::optional<int64_t> relay_fee() const EXCLUDES(interface_lock);

    // ------------------------------------------------------------------------------------------
    // Events (any thread). Callbacks run in the firing thread, in registration order, each on
    // its own: one that throws is written to the diagnostics and the next still runs.

    void register_callback(EventCallback callback, const std::vector<std::string>& events) override
        EXCLUDES(lock);
    // Removes one occurrence from every event's list.
    void unregister_callback(const EventCallback& callback) override EXCLUDES(lock);
    // Calls the event's callbacks, then the legacy aliases ("updated", "verified") while they
    // have listeners. Fired under interface_lock by this thread, it runs at its release.
    void trigger_callback(const std::string& event, const EventArgs& args) override EXCLUDES(lock);
    template <class... A>
    requires(!(sizeof...(A) == 1 && (std::is_same_v<std::decay_t<A>, EventArgs> &&
                                     ...))) void trigger_callback(const std::string& event,
                                                                  A&&... args) EXCLUDES(lock) {
        trigger_callback(event, EventArgs{to_event_arg(std::forward<A>(args))...});
    }
    size_t callback_listener_count(const std::string& event) const EXCLUDES(lock);
    bool has_callbacks(const std::string& event) const override EXCLUDES(lock) {
        return callback_listener_count(event) > 0;
    }
    // Fires the event `key` with the network's current value for it; std::logic_error
    // "unexpected trigger key {}" for a key that has none.
    void notify(const std::string& key) EXCLUDES(interface_lock, lock);
    EventArgs get_status_value(const std::string& key) const EXCLUDES(interface_lock);

    // ------------------------------------------------------------------------------------------
    // Requests (any thread). Request callbacks run on the network thread.

    // Absent when `max_qlen` client requests already wait, or for RandomServer with nothing
    // connected. With a callback and no server the request waits for the next main server;
    // without both, std::logic_error.
    std::optional<int64_t>
    queue_request(const std::string& method, json params, RequestTarget target = MainServer{},
                  RequestCallback callback = {}, std::optional<size_t> max_qlen = {})
        EXCLUDES(interface_lock, lock, requests_lock_);
    // Handed to the main server at the end of the network thread's next pass that has one.
    void send(std::vector<ServerRequest> requests, RequestCallback callback) override
        EXCLUDES(pending_sends_lock);
    void subscribe_to_scripthashes(const std::vector<std::string>& scripthashes,
                                   RequestCallback callback) override EXCLUDES(pending_sends_lock);
    void request_scripthash_history(const std::string& scripthash,
                                    RequestCallback callback) override EXCLUDES(pending_sends_lock);
    void unsubscribe_from_scripthashes(const std::vector<std::string>& scripthashes,
                                       const RequestCallback& callback) override
        EXCLUDES(interface_lock, lock, requests_lock_, pending_sends_lock);
    // Forgets the callback's waiting requests (only those of `method` and `params` when given),
    // queued or pending; answers to requests already written then reach no callback.
    void cancel_requests(const RequestCallback& callback,
                         const std::optional<std::string>& method = {},
                         const std::optional<json>& params = {}) override
        EXCLUDES(requests_lock_, pending_sends_lock);
    // Drops the callback from every subscription and its pending batches.
    void unsubscribe(const RequestCallback& callback) EXCLUDES(lock, pending_sends_lock);

    // Blocking questions, never on the network thread (std::logic_error there). A time-out of
    // 0 waits 0.01 s; on time-out the caller's request is cancelled.
    json synchronous_get(const ServerRequest& request, double timeout = 30.0) override;
    // (true, raw hex) or (false, a user message).
    std::pair<bool, std::string> get_raw_tx_for_txid(const std::string& txid,
                                                     double timeout = 30.0);
    // With a callback: sent, the callback gets the raw answer, nothing is returned. Without:
    // (true, txid), or (false, "error: " and the user message).
    std::optional<std::pair<bool, std::string>> broadcast_transaction(const Transaction& tx,
                                                                      RequestCallback callback = {},
                                                                      double timeout = 30.0);
    // The txid. TimeoutException, ServerErrorResponse (a user message; the server's error in
    // server_msg) or TxHashMismatch (the reply in server_msg).
    std::string broadcast_transaction2(const Transaction& tx, double timeout = 30.0);
    std::optional<int64_t> get_merkle_for_transaction(const std::string& tx_hash, int height,
                                                      RequestCallback callback,
                                                      size_t max_qlen = 10) override;
    // The user message for a server's broadcast error; the server's text never enters it.
    static std::string transmogrify_broadcast_response_for_gui(const json& server_msg);

    // The wallet's verifier and synchronizer, added to this thread's jobs; the options' clock
    // drives the verifier's diagnostics.
    WalletJobs start_wallet_jobs(std::shared_ptr<Abstract_Wallet> wallet) override;
    // A verifier for another delegate (the Cash Accounts companion), added to this thread's
    // jobs in the same way.
    std::shared_ptr<WalletVerifier> start_verifier(std::shared_ptr<SPVDelegate> delegate) override;

    // The transaction fetch's seam: one handle per callback, cancelled through the callback.
    void queue_request(const std::string& method, const json& params, bool random_server,
                       TxFetchNetwork::CallbackPtr callback) override;
    void cancel_requests(const TxFetchNetwork::CallbackPtr& callback) override;

    // The followed header chain: the main server's when it follows one, else the one chosen
    // last ("blockchain_index"). Null only while no chain is registered.
    std::shared_ptr<Blockchain> blockchain() const override EXCLUDES(interface_lock);
    // The main server and the chain it follows (null without one, or while it follows none).
    bool has_main_interface() const override EXCLUDES(interface_lock);
    std::shared_ptr<Blockchain> main_interface_blockchain() const override EXCLUDES(interface_lock);
    // The hash of the followed chain's header at `height`, for 0 <= height <= local height.
    std::optional<std::string> get_block_hash(int height) const override EXCLUDES(interface_lock);
    int blockchain_index() const EXCLUDES(interface_lock);
    // Base height → the connected servers on that chain, for chains that have one.
    std::map<int, std::vector<std::shared_ptr<Interface>>> get_blockchains() const
        EXCLUDES(interface_lock);
    // Follows the chain with that base height and a server on it; Error "blockchain not found".
    void follow_chain(int base_height) EXCLUDES(interface_lock);
    // Asks the server for the 2016 headers of chunk `index` unless that request is in flight
    // (for headers below the checkpoint that the sparse main file lacks).
    bool request_chunk(const std::shared_ptr<Interface>& interface, int index)
        EXCLUDES(interface_lock);
    // The same of the main server; false without one.
    bool request_chunk_from_main_interface(int index) override EXCLUDES(interface_lock);
    // The jobs' way off the network thread (after the current pass when called from it).
    void remove_jobs(const std::vector<JobPtr>& jobs) override { DaemonThread::remove_jobs(jobs); }
    // True once the checkpoint header is in the main file or a server proved it.
    bool verified_checkpoint() const { return verified_checkpoint_; }

    void server_set_blacklisted(const std::string& server, bool flag, bool save = true,
                                bool skip_connection_logic = false) EXCLUDES(interface_lock);
    bool server_is_blacklisted(const std::string& server) const EXCLUDES(interface_lock);
    void server_set_whitelisted(const std::string& server, bool flag, bool save = true)
        EXCLUDES(interface_lock);
    bool server_is_whitelisted(const std::string& server) const EXCLUDES(interface_lock);
    bool is_whitelist_only() const;
    void set_whitelist_only(bool flag) EXCLUDES(interface_lock);

    bool server_is_bad_certificate(const std::string& server) const EXCLUDES(bad_cert_lock_);
    bool remove_pinned_certificate(const std::string& server) EXCLUDES(bad_cert_lock_);
    // Fired, without arguments, whenever the record of changed certificates changes.
    Event<>& server_list_updated() { return server_list_updated_; }

    // {"http": url, "https": url} for HTTP clients, without credentials (those reach clients
    // only through apply_proxy); absent without a proxy.
    std::optional<std::map<std::string, std::string>> get_proxies() const EXCLUDES(interface_lock);

    // The ids of every request the process queues, from 0.
    int64_t next_request_id() EXCLUDES(id_lock_);

    TorController* tor_controller() const { return tor_controller_.get(); }
    // Test seam: whether jobs run, as if a server had proved the checkpoint.
    void set_verified_checkpoint(bool verified) { verified_checkpoint_ = verified; }

    mutable RecursiveMutex interface_lock;
    // Guards the event callbacks and the subscriptions.
    mutable RecursiveMutex lock;
    Mutex pending_sends_lock;

  protected:
    void run() override;

  private:
    // interface_lock as the manager's own code takes it: callbacks and events that fall due
    // while it is held run when the outermost guard of the thread releases it.
    class SCOPED_CAPABILITY InterfaceLock {
      public:
        // The guard's own bookkeeping is outside the analysis.
        explicit InterfaceLock(const Network& network)
            ACQUIRE(network.interface_lock) NO_THREAD_SAFETY_ANALYSIS;
        ~InterfaceLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS;
        InterfaceLock(const InterfaceLock&) = delete;
        InterfaceLock& operator=(const InterfaceLock&) = delete;

      private:
        const Network& network_;
    };
    struct ClientRequest {
        std::string method;
        json params;
        RequestCallback callback;
    };
    using PendingSend = std::pair<std::vector<ServerRequest>, RequestCallback>;

    Network(std::shared_ptr<SimpleConfig> config, NetworkOptions options);
    double now() const { return clock_now(options_.clock); }

    std::optional<std::string> get_config_server() REQUIRES(interface_lock);
    std::set<std::string> builtin_whitelist() const;
    void read_lists() REQUIRES(interface_lock);
    void load_parameters() REQUIRES(interface_lock);
    void start_network(const std::string& protocol, const std::optional<ProxySettings>& proxy)
        REQUIRES(interface_lock);
    void stop_network() REQUIRES(interface_lock);
    void set_proxy(const std::optional<ProxySettings>& proxy) REQUIRES(interface_lock);
    void start_interfaces() REQUIRES(interface_lock);
    void start_interface(const std::string& server) REQUIRES(interface_lock);
    void start_random_interface() REQUIRES(interface_lock);
    void switch_to_interface(const std::string& server, const std::string& reason)
        REQUIRES(interface_lock);
    void switch_to_random_interface() REQUIRES(interface_lock);
    bool server_is_lagging() REQUIRES(interface_lock);
    void switch_lagging_interface() REQUIRES(interface_lock);
    void connection_down(const std::string& server, bool blacklist = false)
        REQUIRES(interface_lock);
    // By value: the map entry it may come from goes first.
    void close_interface(std::shared_ptr<Interface> interface) REQUIRES(interface_lock);
    void new_interface(const std::string& server, std::unique_ptr<Stream> socket)
        REQUIRES(interface_lock);
    void set_status(const std::string& status) REQUIRES(interface_lock);
    void maintain_sockets() REQUIRES(interface_lock);
    void wait_on_sockets() EXCLUDES(interface_lock);
    void process_responses(const std::shared_ptr<Interface>& interface) REQUIRES(interface_lock);
    void set_blacklisted(const std::string& server, bool flag, bool save,
                         bool skip_connection_logic) REQUIRES(interface_lock);
    Hostmap get_servers_locked() const REQUIRES(interface_lock);

    // The header chain's handlers (network_headers.cpp), called by the routing of answers: a
    // server's tip ({"hex", "height"}), a chunk answer and a single-header answer. They throw
    // on a malformed answer; the routing then drops the server.
    void on_notify_header(const std::shared_ptr<Interface>& interface, const json& header)
        REQUIRES(interface_lock);
    void on_block_headers(const std::shared_ptr<Interface>& interface,
                          const std::optional<RequestTriple>& request,
                          const ServerResponse& response) REQUIRES(interface_lock);
    void on_header(const std::shared_ptr<Interface>& interface,
                   const std::optional<RequestTriple>& request, const ServerResponse& response)
        REQUIRES(interface_lock);
    // The rest of the header logic (network_headers.cpp).
    void init_headers() REQUIRES(interface_lock);
    std::shared_ptr<Blockchain> blockchain_locked() const REQUIRES(interface_lock);
    void release_catch_up(const std::string& server) REQUIRES(interface_lock);
    void fire_header_event(const std::string& event) REQUIRES(interface_lock);
    void request_initial_proof_and_headers(const std::shared_ptr<Interface>& interface)
        REQUIRES(interface_lock);
    bool validate_checkpoint_result(const std::shared_ptr<Interface>& interface,
                                    const std::string& root, const json& branch,
                                    const std::string& header, int height) REQUIRES(interface_lock);
    void process_latest_tip(const std::shared_ptr<Interface>& interface) REQUIRES(interface_lock);
    void request_header(const std::shared_ptr<Interface>& interface, int height)
        REQUIRES(interface_lock);
    // The ids of the requests.
    int64_t request_headers(const std::shared_ptr<Interface>& interface, int base_height, int count,
                            bool quiet = false) REQUIRES(interface_lock);
    int64_t request_header_data(const std::shared_ptr<Interface>& interface,
                                const std::string& method, json params) REQUIRES(interface_lock);
    // The catch-up's chunks: the one at `base`, unless it is the one asked ahead of the chunk
    // that request `answered` brought, and the chunk after it while the server's tip shows that
    // one whole.
    void request_catch_up_chunk(const std::shared_ptr<Interface>& interface, int base,
                                std::optional<int64_t> answered = std::nullopt)
        REQUIRES(interface_lock);
    void ask_chunk_ahead(const std::shared_ptr<Interface>& interface, int base, int64_t id)
        REQUIRES(interface_lock);
    // Once the answer to request `answered` did not lead to the chunk asked ahead of it.
    void drop_chunk_ahead(const std::shared_ptr<Interface>& interface, int64_t answered)
        REQUIRES(interface_lock);
    // A chunk answer in its turn.
    void on_chunk_answer(const std::shared_ptr<Interface>& interface,
                         const std::optional<RequestTriple>& request,
                         const ServerResponse& response) REQUIRES(interface_lock);

    // The request layer (network_requests.cpp).
    void notify_locked(const std::string& key) REQUIRES(interface_lock);
    EventArgs status_value_locked(const std::string& key) const REQUIRES(interface_lock);
    void fire_event(const std::string& event, const EventArgs& args) EXCLUDES(lock);
    void call_listeners(const std::string& event, const EventArgs& args) EXCLUDES(lock);
    // Runs `call` at the release of interface_lock when this thread holds it through
    // InterfaceLock, at once otherwise. Only that thread finds its own id as the owner, so the
    // deferred list is then its to touch.
    void defer_or_run(std::function<void()> call) const NO_THREAD_SAFETY_ANALYSIS;
    void run_deferred(std::vector<std::function<void()>>& calls) const;
    void call_request_callback(const RequestCallback& callback,
                               const ServerResponse& response) const;
    std::optional<int64_t>
    queue_request_locked(const std::string& method, json params, const RequestTarget& target,
                         RequestCallback callback, std::optional<size_t> max_qlen)
        REQUIRES(interface_lock) EXCLUDES(requests_lock_);
    void add_client_request(int64_t id, ClientRequest request) REQUIRES(requests_lock_);
    // Removes the callback's table entries for `method` and `params` (all when absent).
    size_t cancel_in_table(const RequestCallback& callback,
                           const std::optional<std::string>& method,
                           const std::optional<json>& params) REQUIRES(requests_lock_);
    size_t cancel_in_pending(const RequestCallback& callback,
                             const std::function<bool(const ServerRequest&)>& matches)
        EXCLUDES(pending_sends_lock);
    void process_pending_sends() EXCLUDES(interface_lock, lock, pending_sends_lock);
    void send_subscriptions() REQUIRES(interface_lock) EXCLUDES(lock, requests_lock_);
    void handle_internally(const std::shared_ptr<Interface>& interface,
                           const std::optional<RequestTriple>& request,
                           const ServerResponse& response) REQUIRES(interface_lock);
    void on_relay_fee(const ServerResponse& response) REQUIRES(interface_lock);
    // Sends, waits, and gives the answer; TimeoutException "Server did not answer".
    ServerResponse wait_for_answer(const ServerRequest& request, double timeout);
    bool on_network_thread() const { return network_thread_ == std::this_thread::get_id(); }
    std::vector<std::string> interface_keys_locked() const REQUIRES(interface_lock);

    void save_recent_servers() REQUIRES(interface_lock);
    void on_bad_certificate(std::string server, std::string path) EXCLUDES(bad_cert_lock_);
    void remove_bad_certificate(const std::string& server) EXCLUDES(bad_cert_lock_);
    void on_tor_port_changed(TorController* controller) EXCLUDES(interface_lock);

    const std::shared_ptr<SimpleConfig> config_;
    const NetworkOptions options_;
    int num_server_;
    std::mt19937_64 rng_ GUARDED_BY(interface_lock);

    std::string default_server_ GUARDED_BY(interface_lock);
    std::shared_ptr<Interface> interface_ GUARDED_BY(interface_lock);
    std::map<std::string, std::shared_ptr<Interface>> interfaces_ GUARDED_BY(interface_lock);
    std::set<std::string> connecting_ GUARDED_BY(interface_lock);
    std::shared_ptr<SocketQueue> socket_queue_ GUARDED_BY(interface_lock);
    std::set<std::string> disconnected_servers_ GUARDED_BY(interface_lock);
    std::string protocol_ GUARDED_BY(interface_lock) = "s";
    std::optional<ProxySettings> proxy_ GUARDED_BY(interface_lock);
    bool auto_connect_ GUARDED_BY(interface_lock) = DEFAULT_AUTO_CONNECT;
    std::string connection_status_ GUARDED_BY(interface_lock) = "disconnected";
    std::vector<std::string> recent_servers_ GUARDED_BY(interface_lock);
    std::set<std::string> blacklisted_servers_ GUARDED_BY(interface_lock);
    std::set<std::string> whitelisted_servers_ GUARDED_BY(interface_lock);
    Hostmap whitelisted_servers_hostmap_ GUARDED_BY(interface_lock);
    double server_retry_time_ GUARDED_BY(interface_lock);
    double nodes_retry_time_ GUARDED_BY(interface_lock);
    bool no_server_logged_ GUARDED_BY(interface_lock) = false;
    bool started_ GUARDED_BY(interface_lock) = false;
    std::atomic<bool> verified_checkpoint_{false};

    // The header logic's state. A server's entry records the checkpoint height it was asked
    // for and, once it proved it, the root; entries last for the whole run.
    struct CheckpointEntry {
        std::optional<std::string> root;
        int height = 0;
    };
    int checkpoint_height_ GUARDED_BY(interface_lock) = 0;
    std::map<std::string, CheckpointEntry> checkpoint_servers_verified_ GUARDED_BY(interface_lock);
    std::set<int> requested_chunks_ GUARDED_BY(interface_lock);
    // Refreshed by every read of the followed chain.
    mutable int blockchain_index_ GUARDED_BY(interface_lock) = 0;

    mutable Mutex bad_cert_lock_;
    std::map<std::string, std::string> bad_certificate_servers_ GUARDED_BY(bad_cert_lock_);
    Event<> server_list_updated_;

    Mutex id_lock_;
    int64_t request_id_ GUARDED_BY(id_lock_) = 0;

    std::unique_ptr<TorController> tor_controller_;
    Event<TorController*>::Id tor_handler_ = 0;
    Event<std::string, std::string>::Id bad_certificate_handler_ = 0;
    int wake_fd_ = -1;

    // The request layer's state.
    std::atomic<std::thread::id> network_thread_{};
    mutable std::atomic<std::thread::id> interface_owner_{};
    mutable int interface_depth_ GUARDED_BY(interface_lock) = 0;
    mutable std::vector<std::function<void()>> deferred_ GUARDED_BY(interface_lock);

    std::map<std::string, std::vector<EventCallback>> callbacks_ GUARDED_BY(lock);
    std::map<std::string, std::vector<RequestCallback>> subscriptions GUARDED_BY(lock);
    // callback → the subscriptions it is in, so that a release costs what it removes.
    std::unordered_map<const RequestHandler*, std::set<std::string>>
        subscriptions_by_callback_ GUARDED_BY(lock);
    std::set<std::string> subscribed_addresses GUARDED_BY(lock);
    std::map<std::string, ServerResponse> sub_cache GUARDED_BY(interface_lock);

    mutable Mutex requests_lock_; // the client-request table
    std::map<int64_t, ClientRequest> unanswered_requests GUARDED_BY(requests_lock_);
    // callback → subscription index → ids, for cancelling what one callback asked.
    std::unordered_map<const RequestHandler*, std::map<std::string, std::set<int64_t>>>
        requests_by_callback_ GUARDED_BY(requests_lock_);
    std::map<std::weak_ptr<TxFetchNetwork::Callback>, RequestCallback, std::owner_less<>>
        fetch_handles_ GUARDED_BY(requests_lock_);

    std::vector<PendingSend> pending_sends GUARDED_BY(pending_sends_lock);

    std::string banner_ GUARDED_BY(interface_lock);
    std::string donation_address_ GUARDED_BY(interface_lock);
    std::optional<int64_t> relay_fee_ GUARDED_BY(interface_lock);
    std::optional<Hostmap> irc_servers_ GUARDED_BY(interface_lock);
};

} // namespace zelvar
