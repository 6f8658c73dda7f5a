#pragma once
// The network as the desktop's network settings see it: one narrow interface over what they read
// and change, so that the dialog can be driven by a fake, and its implementation over the
// process's Network and its Tor controller. Connected servers and header chains come back as
// plain snapshots: a window never holds a connection or a chain object of the network thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/base/weakref.h"
#include "zelvar/network/network.h"
#include "zelvar/network/tor/controller.h"

namespace zelvar::qt {

// One connected server, as read under the network's lock.
struct NodeInfo {
    std::string server; // "host:port:protocol"
    std::string host;
    int64_t tip = 0;
    size_t unanswered_requests = 0;
};

// One header chain with the connected servers that follow it.
struct ChainInfo {
    std::string name;
    int base_height = 0; // where its branch starts
    int branch_size = 0;
    int height = 0;
    std::vector<NodeInfo> nodes;
};

class NetworkView {
  public:
    virtual ~NetworkView() = default;

    virtual Network::Parameters get_parameters() const = 0;
    virtual void set_parameters(const std::string& host, const std::string& port,
                                const std::string& protocol,
                                const std::optional<ProxySettings>& proxy, bool auto_connect) = 0;
    virtual Hostmap get_servers() const = 0;
    // The main server's key, or empty.
    virtual std::string main_server() const = 0;
    virtual bool is_connected() const = 0;
    virtual bool is_running() const = 0;
    virtual int get_server_height() const = 0;

    virtual bool server_is_whitelisted(const std::string& server) const = 0;
    virtual void server_set_whitelisted(const std::string& server, bool flag, bool save = true) = 0;
    virtual bool server_is_blacklisted(const std::string& server) const = 0;
    virtual void server_set_blacklisted(const std::string& server, bool flag, bool save = true) = 0;
    virtual bool is_whitelist_only() const = 0;
    virtual void set_whitelist_only(bool flag) = 0;
    virtual bool server_is_bad_certificate(const std::string& server) const = 0;
    virtual bool remove_pinned_certificate(const std::string& server) = 0;
    // The keys of the banned servers.
    virtual std::vector<std::string> banned_servers() const = 0;

    virtual std::vector<NodeInfo> get_interface_objects() const = 0;
    virtual int get_local_height() const = 0;
    // Base height → the chain, for chains that have a connected server.
    virtual std::map<int, ChainInfo> get_blockchains() const = 0;
    // The followed chain (its nodes left empty), absent while none is known.
    virtual std::optional<ChainInfo> blockchain() const = 0;
    virtual void follow_chain(int base_height) = 0;

    // The program's own Tor; every tor_ call but has_tor_controller needs one.
    virtual bool has_tor_controller() const = 0;
    virtual bool tor_is_enabled() const = 0;
    // May wait for Tor to start: never called on the GUI thread.
    virtual void tor_set_enabled(bool enabled) = 0;
    virtual int tor_get_socks_port() const = 0;
    virtual void tor_set_socks_port(int port) = 0;
    virtual TorController::BinaryType tor_binary_type() const = 0;
    virtual TorController::Status tor_status() const = 0;
    virtual std::optional<int> tor_active_socks_port() const = 0;

    // Network events (fired on any thread) and the changes of the pinned-certificate record.
    virtual void register_callback(EventCallback callback,
                                   const std::vector<std::string>& events) = 0;
    virtual void unregister_callback(const EventCallback& callback) = 0;
    virtual Event<>& server_list_updated() = 0;

    // Sends a transaction through the main server and waits for the answer: (true, txid) or
    // (false, "error: " and the user message). Never on the GUI thread.
    virtual std::pair<bool, std::string> broadcast_transaction(const Transaction& tx) = 0;
    // The main server's donation address while connected, as it announced it.
    virtual std::optional<std::string> get_donation_address() const = 0;
    // The main server's banner as it sent it; empty before one came.
    virtual std::string banner() const = 0;
};

// The view over the process's network. Each call takes the network's own locks and holds none
// of its own.
class NetworkViewImpl : public NetworkView {
  public:
    // `config` is the network's own store, where it keeps the ban list.
    NetworkViewImpl(std::shared_ptr<Network> network, std::shared_ptr<SimpleConfig> config);

    Network::Parameters get_parameters() const override;
    void set_parameters(const std::string& host, const std::string& port,
                        const std::string& protocol, const std::optional<ProxySettings>& proxy,
                        bool auto_connect) override;
    Hostmap get_servers() const override;
    std::string main_server() const override;
    bool is_connected() const override;
    bool is_running() const override;
    int get_server_height() const override;

    bool server_is_whitelisted(const std::string& server) const override;
    void server_set_whitelisted(const std::string& server, bool flag, bool save) override;
    bool server_is_blacklisted(const std::string& server) const override;
    void server_set_blacklisted(const std::string& server, bool flag, bool save) override;
    bool is_whitelist_only() const override;
    void set_whitelist_only(bool flag) override;
    bool server_is_bad_certificate(const std::string& server) const override;
    bool remove_pinned_certificate(const std::string& server) override;
    std::vector<std::string> banned_servers() const override;

    std::vector<NodeInfo> get_interface_objects() const override;
    int get_local_height() const override;
    std::map<int, ChainInfo> get_blockchains() const override;
    std::optional<ChainInfo> blockchain() const override;
    void follow_chain(int base_height) override;

    bool has_tor_controller() const override;
    bool tor_is_enabled() const override;
    void tor_set_enabled(bool enabled) override;
    int tor_get_socks_port() const override;
    void tor_set_socks_port(int port) override;
    TorController::BinaryType tor_binary_type() const override;
    TorController::Status tor_status() const override;
    std::optional<int> tor_active_socks_port() const override;

    void register_callback(EventCallback callback, const std::vector<std::string>& events) override;
    void unregister_callback(const EventCallback& callback) override;
    Event<>& server_list_updated() override;

    std::pair<bool, std::string> broadcast_transaction(const Transaction& tx) override;
    std::optional<std::string> get_donation_address() const override;
    std::string banner() const override;

  private:
    TorController& tor() const;

    std::shared_ptr<Network> network_;
    std::shared_ptr<SimpleConfig> config_;
};

} // namespace zelvar::qt
