/*
 * Runs the pool of index-server connections and decides which of them is the main one. Connection
 * attempts run on threads of their own and post their streams to a queue; each loop pass first
 * takes those results, drops silent servers and refills the pool, then polls the sockets, sends
 * and reads, and lastly runs jobs and pending sends. The pool, the main server and the lists are
 * shared state under the interface lock, which is released while polling so that other threads can
 * read or change them. Parameter changes go through the configuration first and are then applied
 * by switching servers or by emptying and restarting the whole pool. Bad-certificate marks and
 * request ids have small locks of their own.
 */
#include "zelvar/network/network.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "zelvar/base/atomic_file.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/perf_timers.h"
#include "zelvar/base/version.h"
#include "zelvar/network/tls.h"

namespace zelvar {

namespace fs = std::filesystem;

namespace {

Mutex instance_lock;
// The pointer is allocated once and never deleted, so it stays usable while other static objects
// are destroyed at exit. Being weak, it does not keep a network alive.
std::weak_ptr<Network>& instance() REQUIRES(instance_lock) {
    static auto* network = new std::weak_ptr<Network>();
    return *network;
}

// Tolerates a damaged configuration: a value that is not an array gives an empty set, and elements
// that are not strings are skipped.
std::set<std::string> string_set(const json& value) {
    std::set<std::string> out;
    if (value.is_array())
        for (const json& v : value)
            if (v.is_string())
                out.insert(v.get<std::string>());
    return out;
}

// A set iterates in sorted order, so the same servers give the same stored list whatever the order
// they were added in.
json string_list(const std::set<std::string>& s) {
    return json(std::vector<std::string>(s.begin(), s.end()));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction

Network::Network(std::shared_ptr<SimpleConfig> config, NetworkOptions options)
    : config_(std::move(config)), options_(std::move(options)),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    InterfaceLock guard(*this);
    // Seeding and read_lists() must both come before get_config_server(), which may draw a random
    // server and filters by the lists.
    rng_.seed(options_.rng_seed ? *options_.rng_seed : std::random_device()());
    // With "oneserver" the target is 0, so neither start_interfaces() nor maintain_sockets() adds
    // random servers and only the default one is connected. Otherwise the pool aims at 10.
    num_server_ = json_truthy(config_->get("oneserver", false)) ? 0 : 10;
    init_headers();
    read_lists();
    print_error("blacklisted servers:", json(string_list(blacklisted_servers_)).dump());
    print_error("whitelisted servers:", json(string_list(whitelisted_servers_)).dump());
    default_server_ = get_config_server().value_or("");
    server_retry_time_ = nodes_retry_time_ = now();
    socket_queue_ = std::make_shared<SocketQueue>();
    if (config_->path) {
        try {
            // A missing or malformed file makes the parse throw, which leaves the list empty; the
            // network starts without it.
            json recent = json::parse(std::ifstream(*config_->path / "recent-servers"));
            for (const json& s : recent)
                if (s.is_string())
                    recent_servers_.push_back(s.get<std::string>());
        } catch (const std::exception&) {
            recent_servers_.clear();
        }
        make_dir(*config_->path / "certs");
    }
    auto_connect_ = json_truthy(config_->get("auto_connect", DEFAULT_AUTO_CONNECT));
}

// Finishes what the constructor cannot do: the weak event handlers need a shared pointer to the
// network, which exists only once construction is over. The order is handlers, Tor, registration
// as the instance, then the first connections.
std::shared_ptr<Network> Network::create(std::shared_ptr<SimpleConfig> config,
                                         NetworkOptions options) {
    std::shared_ptr<Network> self(new Network(std::move(config), std::move(options)));
    self->tor_controller_ = std::make_unique<TorController>(self->config_, self->options_.tor);
    self->tor_handler_ = TorController::active_port_changed().append_weak(
        self, &Network::on_tor_port_changed, "Network.on_tor_port_changed");
    self->bad_certificate_handler_ = bad_certificate().append_weak(
        self, &Network::on_bad_certificate, "Network.on_bad_certificate");
    // Tor starts with no network lock held: its events take interface_lock.
    self->tor_controller_->start();
    {
        MutexLock lock(instance_lock);
        if (!instance().expired())
            self->print_error("A new instance has started and is replacing the old one.");
        // The old network is not stopped here; get_instance() merely stops returning it.
        instance() = self;
    }
    InterfaceLock guard(*self);
    std::string protocol = "s";
    if (!self->default_server_.empty())
        protocol = deserialize_server(self->default_server_).protocol;
    // The proxy is read only now, after Tor was started, so a port that Tor announced in the
    // meantime and on_tor_port_changed() stored is already used by the first connections.
    self->start_network(protocol, deserialize_proxy(self->config_->get("proxy")));
    self->started_ = true;
    return self;
}

std::shared_ptr<Network> Network::get_instance() {
    MutexLock lock(instance_lock);
    // Gives null when no network was created or the last one is gone; otherwise the caller shares
    // ownership for as long as it holds the result.
    return instance().lock();
}

Network::~Network() {
    TorController::active_port_changed().remove(tor_handler_);
    bad_certificate().remove(bad_certificate_handler_);
    // The controller is null when create() failed before making it.
    if (tor_controller_)
        tor_controller_->stop();
    ::close(wake_fd_);
}

// The effective whitelist is the built-in set plus the added servers minus the removed ones.
// Removal comes last and wins: with A and B built in, C added and B removed, the result is A and
// C.
void Network::read_lists() {
    blacklisted_servers_ = string_set(config_->get("server_blacklist", json::array()));
    whitelisted_servers_ = builtin_whitelist();
    for (const std::string& s : string_set(config_->get("server_whitelist_added", json::array())))
        whitelisted_servers_.insert(s);
    for (const std::string& s : string_set(config_->get("server_whitelist_removed", json::array())))
        whitelisted_servers_.erase(s);
    whitelisted_servers_hostmap_ = servers_to_hostmap(
        std::vector<std::string>(whitelisted_servers_.begin(), whitelisted_servers_.end()));
}

std::set<std::string> Network::builtin_whitelist() const {
    std::vector<std::string> keys = hostmap_to_servers(net().DEFAULT_SERVERS);
    return std::set<std::string>(keys.begin(), keys.end());
}

bool Network::is_whitelist_only() const {
    return json_truthy(config_->get("whitelist_servers_only", DEFAULT_WHITELIST_SERVERS_ONLY));
}

// Returns the configured server if it parses, is not blacklisted and, in whitelist-only mode, is
// whitelisted. Otherwise it draws a random "s" server, so the result can differ from the
// configuration and from one call to the next. Absent when no candidate is left.
std::optional<std::string> Network::get_config_server() {
    json configured = config_->get("server");
    if (configured.is_string()) {
        std::string server = configured.get<std::string>();
        try {
            // Called only for its ValueError on a malformed key; the parts are not needed here.
            deserialize_server(server);
            if (!blacklisted_servers_.count(server) &&
                (!is_whitelist_only() || whitelisted_servers_.count(server)))
                return server;
        } catch (const ValueError&) {
            print_error("Warning: failed to parse server-string; falling back to random.");
        }
    }
    const Hostmap& candidates = is_whitelist_only()
                                    ? whitelisted_servers_hostmap_
                                    : static_cast<const Hostmap&>(net().DEFAULT_SERVERS);
    return pick_random_server(rng_, candidates, "s", blacklisted_servers_);
}

// ---------------------------------------------------------------------------------------------
// Starting, stopping, switching

void Network::start_network(const std::string& protocol,
                            const std::optional<ProxySettings>& proxy) {
    // A restart must call stop_network() first. Leftover connections or results would mix servers
    // reached under the old protocol or proxy into the new pool.
    if (!interfaces_.empty() || interface_ || !connecting_.empty() || !socket_queue_->empty())
        throw std::logic_error("start_network: the pool is not empty");
    print_error("starting network");
    disconnected_servers_.clear();
    protocol_ = protocol;
    // Set before the attempts start, because Connection() is given no proxy to use.
    set_proxy(proxy);
    start_interfaces();
}

void Network::stop_network() {
    print_error("stopping network");
    // Iterates over a copy, since close_interface() erases from interfaces_ and would invalidate
    // the iterator.
    for (auto& [key, interface] : std::map(interfaces_))
        close_interface(interface);
    // close_interface() clears interface_ only when its key is the default server's, so a main
    // connection left over is closed and cleared here.
    if (interface_)
        close_interface(interface_);
    interface_.reset();
    connecting_.clear();
    // Attempts still running post to the abandoned queue.
    socket_queue_ = std::make_shared<SocketQueue>();
}

void Network::set_proxy(const std::optional<ProxySettings>& proxy) {
    proxy_ = proxy;
    if (proxy)
        print_error("setting proxy", proxy->mode, proxy->host + ":" + proxy->port);
    set_process_proxy(proxy);
    notify_locked("proxy");
}

void Network::start_interfaces() {
    if (!default_server_.empty())
        start_interface(default_server_);
    // The default server takes one place of the pool: with a target of 10 this starts up to 9
    // more, and with 0 the loop does not run.
    for (int i = 0; i < num_server_ - 1; ++i)
        start_random_interface();
}

// Starts at most one attempt per server: a server already connected or being tried is left alone.
// The outcome arrives later through socket_queue_, where maintain_sockets() takes it and clears
// the connecting_ entry.
void Network::start_interface(const std::string& server) {
    if (interfaces_.count(server) || connecting_.count(server))
        return;
    if (server == default_server_) {
        print_error(fmt::format("connecting to {} as new interface", server));
        set_status("connecting");
    }
    connecting_.insert(server);
    Connection(server, socket_queue_, config_->path.value_or(fs::path()));
}

// Skips servers that are blacklisted, connected, being tried or recently failed. If that leaves no
// candidate for the current protocol, nothing is started and a later pass tries again.
void Network::start_random_interface() {
    std::set<std::string> exclude = blacklisted_servers_;
    for (auto& [key, _] : interfaces_)
        exclude.insert(key);
    exclude.insert(connecting_.begin(), connecting_.end());
    exclude.insert(disconnected_servers_.begin(), disconnected_servers_.end());
    Hostmap candidates = is_whitelist_only() ? whitelisted_servers_hostmap_ : get_servers_locked();
    if (auto server = pick_random_server(rng_, candidates, protocol_, exclude))
        start_interface(*server);
}

void Network::switch_to_interface(const std::string& server, const std::string& reason) {
    // Changed before anything else, because start_interface() and new_interface() recognise the
    // main server by comparing with it.
    default_server_ = server;
    auto it = interfaces_.find(server);
    if (it == interfaces_.end()) {
        // Not connected yet: there is no main server until the attempt succeeds, when
        // new_interface() calls this method again and takes the branch below.
        interface_.reset();
        start_interface(server);
        return;
    }
    // Choosing the server that is already main does nothing, so subscriptions are not sent twice
    // on one connection.
    if (interface_ != it->second) {
        print_error(fmt::format("switching to '{}' reason '{}'", server, reason));
        interface_ = it->second;
        send_subscriptions();
        set_status("connected");
        notify_locked("blockchain_updated");
    }
}

void Network::switch_to_random_interface() {
    std::vector<std::string> others;
    for (auto& [key, _] : interfaces_)
        if (key != default_server_)
            others.push_back(key);
    // Also protects the range below: with no entries, size() - 1 would wrap around to a huge upper
    // bound.
    if (others.empty())
        return;
    // Both bounds are included: three candidates give an index from 0 to 2.
    std::uniform_int_distribution<size_t> pick(0, others.size() - 1);
    switch_to_interface(others[pick(rng_)], "");
}

// Handles a failed attempt as well as a lost connection, so the server need not be in interfaces_.
// A server that is not blacklisted goes into disconnected_servers_, which keeps random picks away
// from it until the next periodic retry.
void Network::connection_down(const std::string& server, bool blacklist) {
    if (blacklist)
        set_blacklisted(server, true, true, true);
    else
        disconnected_servers_.insert(server);
    // The status must leave "connecting" here, since maintain_sockets() does not switch to another
    // server while it has that value.
    if (server == default_server_)
        set_status("disconnected");
    auto it = interfaces_.find(server);
    if (it != interfaces_.end()) {
        close_interface(it->second);
        notify_locked("interfaces");
    }
    release_catch_up(server);
}

// The pointer is taken by value so that the connection outlives its removal from the map and can
// still be closed at the end.
void Network::close_interface(std::shared_ptr<Interface> interface) {
    if (!interface)
        return;
    interfaces_.erase(interface->server);
    if (interface->server == default_server_ && interface_ == interface)
        interface_.reset();
    interface->close();
}

void Network::set_status(const std::string& status) {
    connection_status_ = status;
    notify_locked("status");
}

void Network::new_interface(const std::string& server, std::unique_ptr<Stream> socket) {
    // Moves the server to the front without a duplicate. The list holds the newest first and is
    // cut at 20, so the one connected longest ago drops out.
    std::erase(recent_servers_, server);
    recent_servers_.insert(recent_servers_.begin(), server);
    if (recent_servers_.size() > 20)
        recent_servers_.resize(20);
    save_recent_servers();
    auto interface = std::make_shared<Interface>(
        server, std::move(socket), options_.max_message_bytes, config_, options_.clock);
    // The header search starts every server in verification mode.
    interface->set_mode(Interface::MODE_VERIFICATION);
    interfaces_[server] = interface;
    // Queued before any other request of this connection. Nothing is written yet: the waiting
    // request makes the next poll ask for writability, and the sending happens there.
    interface->queue_request("server.version", json::array({PACKAGE_VERSION, PROTOCOL_VERSION}),
                             next_request_id());
    interface->queue_request("blockchain.headers.subscribe", json::array(), next_request_id());
    // A default server that was being waited for becomes the main one now, which also sends the
    // subscriptions.
    if (server == default_server_)
        switch_to_interface(server, "SWITCH_DEFAULT");
}

void Network::save_recent_servers() {
    if (!config_->path)
        return;
    try {
        write_file_atomic(*config_->path / "recent-servers", json_encode(json(recent_servers_)));
    } catch (const std::exception&) {
        // A recent-server list that cannot be written is only a hint lost.
    }
}

// ---------------------------------------------------------------------------------------------
// The loop

void Network::run() {
    network_thread_ = std::this_thread::get_id();
    perf::watch_this_thread();
    while (is_running()) {
        try {
            // An exception abandons the rest of this pass only; the next one starts again at
            // maintain_sockets().
            run_pass();
        } catch (const std::exception&) {
            // One bad pass must not end the network thread (and with it the process).
            print_exception("network pass failed");
        }
    }
    {
        InterfaceLock guard(*this);
        stop_network();
    }
    // The handler goes first, so that stopping Tor cannot call back into a network that has just
    // closed its pool.
    TorController::active_port_changed().remove(tor_handler_);
    tor_controller_->stop();
    on_stop();
}

void Network::run_pass() {
    // Tests drive the loop from their own thread, which then counts as the network thread.
    network_thread_ = std::this_thread::get_id();
    perf::Scope timed(perf::Phase::server_io);
    {
        InterfaceLock guard(*this);
        maintain_sockets();
    }
    // Called without the interface lock, which it takes itself before and after polling; holding
    // it here would block other threads for the whole wait.
    wait_on_sockets();
    // Jobs stay idle until the checkpoint is verified, while connections and their traffic are
    // already served.
    if (verified_checkpoint_)
        run_jobs();
    process_pending_sends();
}

// Adds one to the event counter, which makes wake_fd_ readable and ends a running poll early. The
// result can be ignored: the write would fail on a full counter, and then the descriptor is
// readable anyway.
void Network::interrupt_wait() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// One round of upkeep, with the interface lock held. Finished attempts come first, so the later
// steps count the pool and choose the main server from its current state.
void Network::maintain_sockets() {
    for (auto& [server, socket] : socket_queue_->drain()) {
        connecting_.erase(server);
        if (socket) {
            remove_bad_certificate(server);
            new_interface(server, std::move(socket));
        } else {
            connection_down(server);
        }
    }
    // A copy again, as connection_down() erases from the map.
    for (auto& [server, interface] : std::map(interfaces_)) {
        if (interface->has_timed_out())
            connection_down(server);
        else if (interface->ping_required())
            interface->queue_request("server.ping", json::array(), next_request_id());
    }
    // Adds one server per pass at most. Attempts under way count too: 7 connected and 2 connecting
    // make 9, so one more is started, and the next pass sees 10.
    if (static_cast<int>(interfaces_.size() + connecting_.size()) < num_server_)
        start_random_interface();
    // Gives all failed servers a new chance at once, and lets the "no eligible server" message be
    // logged once more in the new interval.
    if (now() - nodes_retry_time_ > NODES_RETRY_INTERVAL) {
        print_error("network: retrying connections");
        disconnected_servers_.clear();
        nodes_retry_time_ = now();
        no_server_logged_ = false;
    }
    if (interface_)
        return;
    const std::string default_server = default_server_;
    bool other_connected = std::any_of(interfaces_.begin(), interfaces_.end(),
                                       [&](const auto& kv) { return kv.first != default_server; });
    // Random switching needs another connected server: with one server only (or none up yet),
    // the default server is retried instead, so that one failure cannot leave us offline.
    if (auto_connect_ && other_connected) {
        // While the default server is still being tried it keeps its chance; once that attempt
        // fails, the status is "disconnected" and a following pass picks another server.
        if (connection_status_ != "connecting")
            switch_to_random_interface();
    } else if (default_server_.empty()) {
        if (!no_server_logged_)
            print_error("no eligible server");
        no_server_logged_ = true;
    } else if (disconnected_servers_.count(default_server_)) {
        // Lifting the entry does not connect yet: the next pass no longer finds the server here
        // and reaches the last branch. The interval runs from the previous lift, not from the
        // failure.
        if (now() - server_retry_time_ > SERVER_RETRY_INTERVAL) {
            disconnected_servers_.erase(default_server_);
            server_retry_time_ = now();
        }
    } else {
        // May be reached on every pass while the attempt is running; start_interface() then
        // returns without starting a second one.
        switch_to_interface(default_server_, "SWITCH_SOCKET_LOOP");
    }
}

void Network::wait_on_sockets() {
    // Shared pointers keep the connections alive while the lock is released for the poll, even if
    // another thread drops them. watched[i] belongs to fds[i]; the two extra descriptors are
    // appended after all of them to keep that pairing.
    std::vector<std::shared_ptr<Interface>> watched, immediate;
    std::vector<pollfd> fds;
    int queue_fd;
    {
        InterfaceLock guard(*this);
        for (auto& [server, interface] : interfaces_) {
            if (interface->fileno() < 0)
                continue;
            auto [tls_pending, output_pending] = interface->pipe.get_selectloop_info();
            // These bytes have already left the socket, so poll would not report them. Such a
            // connection is read in this pass whatever poll says.
            if (tls_pending)
                immediate.push_back(interface);
            short events = POLLIN;
            // Writability is asked for only with something to write. An idle socket is nearly
            // always writable, so asking each time would end every poll at once and spin the loop.
            if (output_pending || interface->num_requests() > 0)
                events |= POLLOUT;
            fds.push_back({interface->fileno(), events, 0});
            watched.push_back(interface);
        }
        queue_fd = socket_queue_->fd();
    }
    fds.push_back({queue_fd, POLLIN, 0});
    fds.push_back({wake_fd_, POLLIN, 0});
    // Waits up to 100 milliseconds, or not at all when decoded bytes are ready. The limit also
    // bounds the time between rounds of upkeep.
    int rc = ::poll(fds.data(), fds.size(), immediate.empty() ? 100 : 0);
    if (rc < 0) {
        if (errno == EINTR)
            return;
        throw Error("wait_on_sockets: " + os_error_text(errno));
    }
    if (fds.back().revents & POLLIN) {
        // Reading an eventfd needs eight bytes and resets its counter, so several interrupts
        // before this point cause one wake-up. The queue's descriptor is not read here; drain()
        // clears it in the next pass.
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    InterfaceLock guard(*this);
    std::vector<std::shared_ptr<Interface>> readable;
    for (size_t i = 0; i < watched.size(); ++i) {
        const auto& interface = watched[i];
        // Dropped earlier in this pass: nothing more to do with it.
        if (interfaces_.count(interface->server) == 0 ||
            interfaces_[interface->server] != interface)
            continue;
        if (fds[i].revents & POLLNVAL) {
            print_error(fmt::format("Bad file descriptor {}, closing", interface->fileno()));
            connection_down(interface->server);
            continue;
        }
        if ((fds[i].revents & POLLOUT) && !interface->send_requests()) {
            connection_down(interface->server);
            continue;
        }
        // A hang-up or error counts as readable, because answers may still be waiting in the
        // socket and the read is what discovers the end of the connection.
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
            readable.push_back(interface);
    }
    for (auto* list : {&immediate, &readable})
        for (const auto& interface : *list) {
            // Looked up again for every entry, as the server may have been dropped or replaced
            // since it was listed. A connection can stand in both lists and is then processed
            // twice.
            auto it = interfaces_.find(interface->server);
            if (it == interfaces_.end() || it->second != interface)
                continue;
            process_responses(interface);
        }
}

// ---------------------------------------------------------------------------------------------
// Parameters

Network::Parameters Network::get_parameters() const {
    InterfaceLock guard(*this);
    Parameters p;
    if (!default_server_.empty()) {
        ServerAddress a = deserialize_server(default_server_);
        p.host = a.host;
        p.port = a.port;
        p.protocol = a.protocol;
    }
    p.proxy = proxy_;
    p.auto_connect = auto_connect_;
    return p;
}

// Checks the values, stores them in the configuration and lets load_parameters() apply what was
// stored. Invalid or refused values leave the running connections as they are.
void Network::set_parameters(const std::string& host, const std::string& port,
                             const std::string& protocol, const std::optional<ProxySettings>& proxy,
                             bool auto_connect) {
    InterfaceLock guard(*this);
    std::string server = serialize_server(host, port, protocol);
    try {
        deserialize_server(server);
        if (proxy) {
            if (std::find(proxy_modes.begin(), proxy_modes.end(), proxy->mode) == proxy_modes.end())
                throw ValueError("proxy mode");
            // The round trip through text rejects a proxy that could be written but not read back,
            // which load_parameters() would otherwise silently treat as no proxy.
            if (!deserialize_proxy(*serialize_proxy(proxy)))
                throw ValueError("proxy port");
        }
    } catch (const ValueError&) {
        print_error("invalid server or proxy");
        return;
    }
    std::optional<std::string> proxy_text = serialize_proxy(proxy);
    json proxy_value = proxy_text ? json(*proxy_text) : json();
    // The first two calls pass false for saving and the last passes true, so saving is asked for
    // once, after all three values are set.
    config_->set_key("auto_connect", auto_connect, false);
    config_->set_key("proxy", proxy_value, false);
    config_->set_key("server", server, true);
    // Reading back shows whether the configuration accepted the values.
    if (config_->get("server") != server || config_->get("proxy") != proxy_value) {
        print_error("changes were not allowed by config");
        return;
    }
    load_parameters();
}

// Does the least that the change needs. A new proxy or protocol concerns every connection and
// restarts the pool; a new server alone only moves the main connection; with neither, the main
// server is checked for lagging.
void Network::load_parameters() {
    std::string server = get_config_server().value_or("");
    std::string protocol = server.empty() ? protocol_ : deserialize_server(server).protocol;
    std::optional<ProxySettings> proxy = deserialize_proxy(config_->get("proxy"));
    auto_connect_ = json_truthy(config_->get("auto_connect", DEFAULT_AUTO_CONNECT));
    if (proxy != proxy_ || protocol != protocol_) {
        // The order matters: stop_network() closes the main connection by comparing with the old
        // default server, and start_network() connects to the new one.
        stop_network();
        default_server_ = server;
        start_network(protocol, proxy);
    } else if (server != default_server_) {
        switch_to_interface(server, "SWITCH_SET_PARAMETERS");
    } else {
        switch_lagging_interface();
        notify_locked("blockchain_updated");
    }
}

void Network::on_tor_port_changed(TorController* controller) {
    // The event is shared by every controller; only our own Tor moves our proxy.
    if (controller != tor_controller_.get())
        return;
    // Nothing to follow while Tor has no port, is disabled, or is not wanted by the "tor_use"
    // setting.
    std::optional<int> port = controller->active_socks_port();
    if (!port || !controller->is_enabled() || !json_truthy(config_->get("tor_use", false)))
        return;
    InterfaceLock guard(*this);
    std::optional<ProxySettings> proxy = deserialize_proxy(config_->get("proxy"));
    // With no proxy stored, Tor use means Tor's SOCKS port on loopback.
    if (!proxy)
        proxy = ProxySettings{"socks5", "127.0.0.1", "", "", ""};
    else if (proxy->port == std::to_string(*port))
        return;
    proxy->port = std::to_string(*port);
    config_->set_key("proxy", *serialize_proxy(proxy));
    // Before the first start the new port is only stored; create() reads it when it starts the
    // network.
    if (started_)
        load_parameters();
}

// ---------------------------------------------------------------------------------------------
// Queries and lists

std::vector<std::string> Network::get_interfaces() const {
    InterfaceLock guard(*this);
    std::vector<std::string> out;
    for (auto& [key, _] : interfaces_)
        out.push_back(key);
    return out;
}

std::vector<std::shared_ptr<Interface>> Network::get_interface_objects() const {
    InterfaceLock guard(*this);
    std::vector<std::shared_ptr<Interface>> out;
    for (auto& [_, interface] : interfaces_)
        out.push_back(interface);
    return out;
}

Hostmap Network::get_servers() const {
    InterfaceLock guard(*this);
    return get_servers_locked();
}

// Starts from the built-in servers. If a server list was received, its entries replace those of
// the same host and recent servers are not consulted. Otherwise recent servers fill in unknown
// hosts: "h:50002:s" adds host h with port 50002 for "s" only.
Hostmap Network::get_servers_locked() const {
    Hostmap out = net().DEFAULT_SERVERS;
    if (irc_servers_) {
        for (auto& [host, entry] : filter_version(*irc_servers_))
            out[host] = entry;
        return out;
    }
    for (const std::string& s : recent_servers_) {
        try {
            ServerAddress a = deserialize_server(s);
            if (!out.count(a.host))
                out[a.host] = {{a.protocol, a.port}};
        } catch (const ValueError&) {
        }
    }
    return out;
}

bool Network::is_connected() const {
    InterfaceLock guard(*this);
    return interface_ != nullptr;
}

bool Network::is_connecting() const { return connection_status() == "connecting"; }

std::string Network::connection_status() const {
    InterfaceLock guard(*this);
    return connection_status_;
}

std::string Network::default_server() const {
    InterfaceLock guard(*this);
    return default_server_;
}

// Unlike default_server(), which names the wanted server even while it is unreachable, this is
// empty until that server is connected.
std::string Network::main_server() const {
    InterfaceLock guard(*this);
    return interface_ ? interface_->server : "";
}

int64_t Network::get_server_height() const {
    InterfaceLock guard(*this);
    return interface_ ? interface_->tip : 0;
}

void Network::server_set_blacklisted(const std::string& server, bool flag, bool save,
                                     bool skip_connection_logic) {
    InterfaceLock guard(*this);
    set_blacklisted(server, flag, save, skip_connection_logic);
}

// Only a server newly flagged while connected is dropped, and taking one off the list does not
// reconnect it. connection_down() calls this with skip_connection_logic set, as the two would
// otherwise call each other.
void Network::set_blacklisted(const std::string& server, bool flag, bool save,
                              bool skip_connection_logic) {
    if (flag)
        blacklisted_servers_.insert(server);
    else
        blacklisted_servers_.erase(server);
    config_->set_key("server_blacklist", string_list(blacklisted_servers_), save);
    if (flag && !skip_connection_logic && interfaces_.count(server))
        connection_down(server);
}

bool Network::server_is_blacklisted(const std::string& server) const {
    InterfaceLock guard(*this);
    return blacklisted_servers_.count(server) > 0;
}

void Network::server_set_whitelisted(const std::string& server, bool flag, bool save) {
    InterfaceLock guard(*this);
    std::set<std::string> builtin = builtin_whitelist();
    std::set<std::string> added = string_set(config_->get("server_whitelist_added", json::array()));
    std::set<std::string> removed =
        string_set(config_->get("server_whitelist_removed", json::array()));
    // True only when the effective set really changed; repeating a call still writes the same
    // lists but does not rebuild the host map.
    bool changed =
        flag ? whitelisted_servers_.insert(server).second : whitelisted_servers_.erase(server) > 0;
    // Only the difference from the built-in set is stored.
    if (flag && builtin.count(server)) {
        // Whitelisting a built-in server needs no entry in either list, so any earlier removal is
        // simply forgotten.
        added.erase(server);
        removed.erase(server);
    } else if (flag) {
        added.insert(server);
    } else if (builtin.count(server)) {
        // A built-in server cannot be deleted from its set, so its removal is recorded. One that
        // was added by hand just loses its entry below.
        removed.insert(server);
    } else {
        added.erase(server);
        removed.erase(server);
    }
    config_->set_key("server_whitelist_added", string_list(added), save);
    config_->set_key("server_whitelist_removed", string_list(removed), save);
    if (changed)
        whitelisted_servers_hostmap_ = servers_to_hostmap(
            std::vector<std::string>(whitelisted_servers_.begin(), whitelisted_servers_.end()));
}

bool Network::server_is_whitelisted(const std::string& server) const {
    InterfaceLock guard(*this);
    return whitelisted_servers_.count(server) > 0;
}

void Network::set_whitelist_only(bool flag) {
    if (flag == is_whitelist_only())
        return;
    config_->set_key("whitelist_servers_only", flag);
    // Switching the mode off only widens the choice, so no connection has to close. Switching it
    // on drops every connected server outside the whitelist, and later passes refill the pool from
    // it.
    if (!flag)
        return;
    InterfaceLock guard(*this);
    for (auto& [server, _] : std::map(interfaces_))
        if (!whitelisted_servers_.count(server))
            connection_down(server);
}

std::optional<std::map<std::string, std::string>> Network::get_proxies() const {
    InterfaceLock guard(*this);
    if (!proxy_)
        return std::nullopt;
    std::string url = proxy_url(*proxy_);
    return std::map<std::string, std::string>{{"http", url}, {"https", url}};
}

// Ids rise by one and are unique within this network. The lock is separate from the interface
// lock, so an id can be taken with or without that one held.
int64_t Network::next_request_id() {
    MutexLock lock(id_lock_);
    return request_id_++;
}

// ---------------------------------------------------------------------------------------------
// Changed certificates

void Network::on_bad_certificate(std::string server, std::string path) {
    {
        MutexLock lock(bad_cert_lock_);
        // The first path reported for a server is kept, and a repeated report raises no event.
        if (!bad_certificate_servers_.emplace(server, path).second)
            return;
    }
    // Raised after the lock is released, so a handler can call server_is_bad_certificate() without
    // blocking on it.
    server_list_updated_();
}

void Network::remove_bad_certificate(const std::string& server) {
    {
        MutexLock lock(bad_cert_lock_);
        if (bad_certificate_servers_.erase(server) == 0)
            return;
    }
    server_list_updated_();
}

bool Network::server_is_bad_certificate(const std::string& server) const {
    MutexLock lock(bad_cert_lock_);
    return bad_certificate_servers_.count(server) > 0;
}

// Returns true once the file is gone and the mark cleared; false if the server has no mark or the
// file is still there, in which case the mark stays.
bool Network::remove_pinned_certificate(const std::string& server) {
    std::string path;
    {
        MutexLock lock(bad_cert_lock_);
        auto it = bad_certificate_servers_.find(server);
        if (it == bad_certificate_servers_.end())
            return false;
        // Copied so that the file system is accessed without holding the lock.
        path = it->second;
    }
    std::error_code ec;
    if (fs::remove(path, ec) && !ec)
        print_error("Removed pinned certificate:", path);
    else
        print_error("Could not remove pinned certificate:", path, ec.message());
    // Decides by the file's absence, not by the removal's result: a file that was already missing
    // is logged as not removed, yet the mark is cleared and the call succeeds.
    if (fs::exists(path, ec))
        return false;
    {
        MutexLock lock(bad_cert_lock_);
        bad_certificate_servers_.erase(server);
    }
    server_list_updated_();
    return true;
}

} // namespace zelvar
