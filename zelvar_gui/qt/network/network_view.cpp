/*
 * Adapts the live network and the configuration to the interface the network windows use, mostly
 * by passing each call straight to the shared network object. The exceptions build plain
 * snapshots: connections and chains are copied into NodeInfo and ChainInfo values, so a caller can
 * go on reading them without holding a lock. The ban list comes from the configuration rather than
 * the network. The Tor calls go through one accessor that insists on a controller.
 */
#include "zelvar_gui/qt/network/network_view.h"

#include <stdexcept>
#include <utility>

namespace zelvar::qt {

namespace {

// Leaves the nodes field at its default, so a caller that has nodes to show must put them in
// afterwards.
ChainInfo chain_info(const Blockchain& chain) {
    ChainInfo c;
    c.name = chain.get_name();
    c.base_height = chain.get_base_height();
    c.branch_size = chain.get_branch_size();
    c.height = chain.height();
    return c;
}

// The caller holds the network's interface_lock.
NodeInfo node_info(const Interface& i) {
    // Only the number of unanswered requests is copied, not the table, so the result stays usable
    // once the lock is released.
    return {i.server, i.host, i.tip, i.unanswered_requests.size()};
}

} // namespace

NetworkViewImpl::NetworkViewImpl(std::shared_ptr<Network> network,
                                 std::shared_ptr<SimpleConfig> config)
    : network_(std::move(network)), config_(std::move(config)) {
    // Tests the members because the parameters have been moved from by now. Later methods
    // dereference both pointers without checking and depend on this throw.
    if (!network_ || !config_)
        throw std::logic_error("NetworkViewImpl: no network or configuration");
}

Network::Parameters NetworkViewImpl::get_parameters() const { return network_->get_parameters(); }

void NetworkViewImpl::set_parameters(const std::string& host, const std::string& port,
                                     const std::string& protocol,
                                     const std::optional<ProxySettings>& proxy, bool auto_connect) {
    network_->set_parameters(host, port, protocol, proxy, auto_connect);
}

Hostmap NetworkViewImpl::get_servers() const { return network_->get_servers(); }
std::string NetworkViewImpl::main_server() const { return network_->main_server(); }
bool NetworkViewImpl::is_connected() const { return network_->is_connected(); }
bool NetworkViewImpl::is_running() const { return network_->is_running(); }
int NetworkViewImpl::get_server_height() const {
    // as_const picks the const overload of get_server_height, and the result is then narrowed to
    // int.
    return static_cast<int>(std::as_const(*network_).get_server_height());
}

bool NetworkViewImpl::server_is_whitelisted(const std::string& server) const {
    return network_->server_is_whitelisted(server);
}
void NetworkViewImpl::server_set_whitelisted(const std::string& server, bool flag, bool save) {
    network_->server_set_whitelisted(server, flag, save);
}
bool NetworkViewImpl::server_is_blacklisted(const std::string& server) const {
    return network_->server_is_blacklisted(server);
}
void NetworkViewImpl::server_set_blacklisted(const std::string& server, bool flag, bool save) {
    network_->server_set_blacklisted(server, flag, save);
}
bool NetworkViewImpl::is_whitelist_only() const { return network_->is_whitelist_only(); }
void NetworkViewImpl::set_whitelist_only(bool flag) { network_->set_whitelist_only(flag); }
bool NetworkViewImpl::server_is_bad_certificate(const std::string& server) const {
    return network_->server_is_bad_certificate(server);
}
bool NetworkViewImpl::remove_pinned_certificate(const std::string& server) {
    return network_->remove_pinned_certificate(server);
}

std::vector<std::string> NetworkViewImpl::banned_servers() const {
    std::vector<std::string> out;
    // A missing key reads as an empty array, and a value that is not an array also gives an empty
    // result. Entries that are not strings are skipped: ["a", 5, "b"] yields a and b, in that
    // order.
    const json list = config_->get("server_blacklist", json::array());
    if (list.is_array())
        for (const json& key : list)
            if (key.is_string())
                out.push_back(key.get<std::string>());
    return out;
}

std::vector<NodeInfo> NetworkViewImpl::get_interface_objects() const {
    const auto interfaces = network_->get_interface_objects();
    std::vector<NodeInfo> out;
    // A connection's tip and request table belong to the network thread, which changes them
    // only under this lock.
    LockGuard<RecursiveMutex> lock(network_->interface_lock);
    for (const auto& i : interfaces)
        out.push_back(node_info(*i));
    return out;
}

int NetworkViewImpl::get_local_height() const { return network_->get_local_height(); }

std::map<int, ChainInfo> NetworkViewImpl::get_blockchains() const {
    const auto chains = network_->get_blockchains();
    std::map<int, ChainInfo> out;
    // Shared pointers keep each chain alive between the release of the network's lock and the
    // second loop.
    std::map<int, std::shared_ptr<Blockchain>> objects;
    {
        LockGuard<RecursiveMutex> lock(network_->interface_lock);
        for (const auto& [base, interfaces] : chains) {
            std::vector<NodeInfo> nodes;
            for (const auto& i : interfaces)
                nodes.push_back(node_info(*i));
            // Creates the entry even for a base height without connections, so each base the
            // network reported appears in the result.
            out[base].nodes = std::move(nodes);
            // front() is undefined on an empty list. The first connection's chain stands for the
            // whole group.
            if (!interfaces.empty())
                objects[base] = interfaces.front()->search.blockchain;
        }
    }
    // A chain's own lock comes after the network's: read it once that is released.
    for (auto& [base, info] : out) {
        // For a base that got no chain, the lookup adds a null pointer to objects, not to out, so
        // the loop's own map is undisturbed. Such an entry keeps its nodes and default chain
        // fields.
        const auto& chain = objects[base];
        if (!chain)
            continue;
        // The assignment below replaces the whole entry, so the nodes are set aside first and put
        // back after. Without this, a chain with 3 connections would come out with none.
        std::vector<NodeInfo> nodes = std::move(info.nodes);
        info = chain_info(*chain);
        info.nodes = std::move(nodes);
    }
    return out;
}

std::optional<ChainInfo> NetworkViewImpl::blockchain() const {
    // Holding the pointer locally means the chain tested for null is the one described, even if
    // the network switches chains meanwhile.
    const std::shared_ptr<Blockchain> chain = network_->blockchain();
    if (!chain)
        return std::nullopt;
    return chain_info(*chain);
}

void NetworkViewImpl::follow_chain(int base_height) { network_->follow_chain(base_height); }

bool NetworkViewImpl::has_tor_controller() const { return network_->tor_controller() != nullptr; }

// The network keeps ownership of the controller. Without one this throws, as do the tor_ methods
// below, so has_tor_controller() should be asked first.
TorController& NetworkViewImpl::tor() const {
    TorController* controller = network_->tor_controller();
    if (!controller)
        throw std::logic_error("NetworkViewImpl: no Tor controller");
    return *controller;
}

bool NetworkViewImpl::tor_is_enabled() const { return tor().is_enabled(); }
void NetworkViewImpl::tor_set_enabled(bool enabled) { tor().set_enabled(enabled); }
int NetworkViewImpl::tor_get_socks_port() const { return tor().get_socks_port(); }
void NetworkViewImpl::tor_set_socks_port(int port) { tor().set_socks_port(port); }
TorController::BinaryType NetworkViewImpl::tor_binary_type() const {
    return tor().tor_binary_type();
}
TorController::Status NetworkViewImpl::tor_status() const { return tor().status(); }
std::optional<int> NetworkViewImpl::tor_active_socks_port() const {
    return tor().active_socks_port();
}

// The callback is moved into the network, so a caller that means to unregister must keep its own
// copy to hand back.
void NetworkViewImpl::register_callback(EventCallback callback,
                                        const std::vector<std::string>& events) {
    network_->register_callback(std::move(callback), events);
}
void NetworkViewImpl::unregister_callback(const EventCallback& callback) {
    network_->unregister_callback(callback);
}
// Hands out a reference to the network's own event, not a copy, so handlers added through it are
// attached to the network itself.
Event<>& NetworkViewImpl::server_list_updated() { return network_->server_list_updated(); }

std::pair<bool, std::string> NetworkViewImpl::broadcast_transaction(const Transaction& tx) {
    return *network_->broadcast_transaction(tx);
}

std::optional<std::string> NetworkViewImpl::get_donation_address() const {
    return network_->get_donation_address();
}

std::string NetworkViewImpl::banner() const { return network_->banner(); }

} // namespace zelvar::qt
