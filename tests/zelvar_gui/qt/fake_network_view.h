/*
 * Answers the NetworkView interface from plain public members, so a test sets up a state by
 * assigning fields and reads back what the code under test did. Getters return those members,
 * while setters first append to a call log and then, in most cases, update the member that the
 * matching getter reads. Nothing is derived across members: changing the parameters leaves the
 * main server alone, and no setter fires an event, so a test must call fire() itself. Tor
 * switching, callbacks and broadcasts each have their own mutex; the remaining state is unlocked.
 */
#pragma once
// A network for the network settings to look at: six servers (two with both ports, one TCP-only,
// an onion host with a display name, a banned one and one whose pinned certificate changed),
// one or two header chains, and a record of every change the settings make. Events are fired
// by hand.

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/chain/transaction.h"
#include "zelvar_gui/qt/network_view.h"

namespace zelvar::qt::test {

class FakeNetworkView : public NetworkView {
  public:
    // One set_parameters() call as received, kept so that a test can check every argument and the
    // number of calls, not just the final state.
    struct SetCall {
        std::string host, port, protocol;
        std::optional<ProxySettings> proxy;
        bool auto_connect;
    };

    static constexpr const char* ONION = "exampleonionhostabc.onion";

    // Statement order matters at the end: one_chain() copies the nodes into the chain, so they
    // must be filled in first. The main server is written out separately from the parameters, and
    // the two agree only because both name bravo.
    FakeNetworkView() {
        servers = {
            {"alpha.example", {{"s", "50002"}, {"t", "50001"}}},
            {"bravo.example", {{"s", "50002"}, {"t", "50001"}}},
            {"charlie.example", {{"t", "50001"}}},
            {ONION, {{"s", "50002"}, {"t", "50001"}, {"display", "Onion Node"}}},
            {"delta.example", {{"s", "50002"}, {"t", "50001"}}},
            {"echo.example", {{"s", "50002"}}},
        };
        params = {"bravo.example", "50002", "s", std::nullopt, true};
        whitelist = {"alpha.example:50002:s"};
        // Entries are whole host:port:protocol strings and are matched exactly, so delta is banned
        // on 50002:s while delta.example:50001:t is not.
        blacklist = {"delta.example:50002:s"};
        bad_certificates = {"echo.example:50002:s"};
        main = "bravo.example:50002:s";
        nodes = {{"alpha.example:50002:s", "alpha.example", 800, 3},
                 {"bravo.example:50002:s", "bravo.example", 800, 7}};
        one_chain();
    }

    // One chain with both nodes on it.
    void one_chain() {
        chains.clear();
        // The map key repeats the base height inside the entry. The numbers fit together: base 0
        // with 801 headers ends at height 0 + 801 - 1 = 800.
        chains[0] = {"000000a1b2", 0, 801, 800, nodes};
        // This is a copy, so a later edit to the chains map does not reach the followed chain;
        // assign it again after such an edit.
        followed = chains[0];
    }
    // A split at 700: alpha stays on the main chain, bravo (the main server) follows a branch.
    void two_chains() {
        // Needs at least two entries in nodes, because they are taken by index without a check.
        chains.clear();
        chains[0] = {"000000a1b2", 0, 801, 800, {nodes[0]}};
        // The branch starts at 700 and has 105 headers, so it ends at 700 + 105 - 1 = 804, four
        // above the other chain's 800.
        chains[700] = {"00000fe9d8", 700, 105, 804, {nodes[1]}};
        followed = chains[700];
    }

    Network::Parameters get_parameters() const override { return params; }
    void set_parameters(const std::string& host, const std::string& port,
                        const std::string& protocol, const std::optional<ProxySettings>& proxy,
                        bool auto_connect) override {
        // Logged even when the values equal the current ones, so a redundant call still shows up
        // in the log.
        set_calls.push_back({host, port, protocol, proxy, auto_connect});
        params = {host, port, protocol, proxy, auto_connect};
    }
    Hostmap get_servers() const override { return servers; }
    std::string main_server() const override { return main; }
    // Clearing the main server is how a test plays a lost connection; is_running() is independent
    // of it.
    bool is_connected() const override { return !main.empty(); }
    bool is_running() const override { return running; }
    int get_server_height() const override { return server_height; }

    bool server_is_whitelisted(const std::string& s) const override {
        return std::count(whitelist.begin(), whitelist.end(), s) > 0;
    }
    // The log entry is made before the edit and regardless of its effect, so setting a flag twice
    // gives two entries but one list element. An entry reads like "+preferred
    // alpha.example:50002:s". The ban list is not touched, so a server can be on both.
    void server_set_whitelisted(const std::string& s, bool flag, bool save) override {
        list_calls.push_back(std::string(flag ? "+" : "-") + "preferred " + s);
        // The bool adds 1 or 0, so this counts the calls that asked for saving, across both lists.
        saves += save;
        edit(whitelist, s, flag);
    }
    bool server_is_blacklisted(const std::string& s) const override {
        return std::count(blacklist.begin(), blacklist.end(), s) > 0;
    }
    void server_set_blacklisted(const std::string& s, bool flag, bool save) override {
        list_calls.push_back(std::string(flag ? "+" : "-") + "banned " + s);
        saves += save;
        edit(blacklist, s, flag);
    }
    bool is_whitelist_only() const override { return whitelist_only; }
    void set_whitelist_only(bool flag) override { whitelist_only = flag; }
    bool server_is_bad_certificate(const std::string& s) const override {
        return std::count(bad_certificates.begin(), bad_certificates.end(), s) > 0;
    }
    // The attempt is logged before the outcome is decided, so a refused removal is visible too. On
    // success it returns true even if the server was not in the list.
    bool remove_pinned_certificate(const std::string& s) override {
        list_calls.push_back("remove certificate " + s);
        if (!certificate_removal_works)
            return false;
        edit(bad_certificates, s, false);
        return true;
    }
    std::vector<std::string> banned_servers() const override { return blacklist; }

    std::vector<NodeInfo> get_interface_objects() const override { return nodes; }
    int get_local_height() const override { return local_height; }
    std::map<int, ChainInfo> get_blockchains() const override { return chains; }
    std::optional<ChainInfo> blockchain() const override { return followed; }
    // Only records the request; the followed chain stays as it was until the test changes it.
    void follow_chain(int base_height) override { followed_bases.push_back(base_height); }

    bool has_tor_controller() const override { return tor; }
    bool tor_is_enabled() const override {
        std::lock_guard<std::mutex> lock(tor_mutex);
        return tor_enabled;
    }
    void tor_set_enabled(bool enabled) override {
        std::lock_guard<std::mutex> lock(tor_mutex);
        tor_enabled = enabled;
        tor_enable_calls.push_back(enabled);
    }
    int tor_get_socks_port() const override { return tor_socks_port; }
    void tor_set_socks_port(int port) override { tor_socks_port = port; }
    TorController::BinaryType tor_binary_type() const override { return tor_type; }
    TorController::Status tor_status() const override { return status; }
    std::optional<int> tor_active_socks_port() const override { return tor_active_port; }

    void register_callback(EventCallback callback,
                           const std::vector<std::string>& events) override {
        std::lock_guard<std::mutex> lock(callback_mutex);
        callbacks.push_back({std::move(callback), events});
    }
    // Removes every registration whose handle compares equal, including repeated ones; an unknown
    // handle changes nothing.
    void unregister_callback(const EventCallback& callback) override {
        std::lock_guard<std::mutex> lock(callback_mutex);
        callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(),
                                       [&](const auto& c) { return c.first == callback; }),
                        callbacks.end());
    }
    Event<>& server_list_updated() override { return list_event; }

    // Records the raw transaction; answers with `broadcast_answer`, else echoes its id.
    std::pair<bool, std::string> broadcast_transaction(const Transaction& tx) override {
        MutexLock lock(broadcast_mutex);
        // Recorded before the answer is chosen, so a broadcast that is answered with a failure is
        // still in the list.
        broadcasts.push_back(tx.serialize());
        if (broadcast_answer)
            return *broadcast_answer;
        // A transaction without an id yet gives success with an empty string.
        return {true, tx.txid().value_or("")};
    }
    std::optional<std::string> get_donation_address() const override { return donation_address; }
    std::string banner() const override { return banner_text; }

    // Calls the event's callbacks on the calling thread, as the network does.
    void fire(const std::string& event, const EventArgs& args = {}) {
        // Matching callbacks are copied under the lock and run after it is released, because a
        // callback that registers or unregisters would otherwise lock the same non-recursive mutex
        // again. As a result, one removed by an earlier callback in the same round still runs.
        std::vector<EventCallback> due;
        {
            std::lock_guard<std::mutex> lock(callback_mutex);
            for (const auto& [cb, events] : callbacks)
                if (std::count(events.begin(), events.end(), event))
                    due.push_back(cb);
        }
        for (const auto& cb : due)
            cb->fn(event, args);
    }
    // Gives a test the oldest remaining registration, or null when there is none.
    EventCallback first_callback() {
        std::lock_guard<std::mutex> lock(callback_mutex);
        return callbacks.empty() ? nullptr : callbacks.front().first;
    }

    Hostmap servers;
    Network::Parameters params;
    std::vector<std::string> whitelist, blacklist, bad_certificates;
    bool whitelist_only = false;
    bool certificate_removal_works = true;
    std::string main;
    std::vector<NodeInfo> nodes;
    std::map<int, ChainInfo> chains;
    std::optional<ChainInfo> followed;
    int local_height = 800;
    int server_height = 800;
    bool running = true;

    bool tor = true;
    TorController::BinaryType tor_type = TorController::BinaryType::SYSTEM;
    TorController::Status status = TorController::Status::STOPPED;
    bool tor_enabled = false;
    int tor_socks_port = 0;
    std::optional<int> tor_active_port;
    std::vector<bool> tor_enable_calls;
    // Mutable so that the const getter can lock it.
    mutable std::mutex tor_mutex;

    std::vector<SetCall> set_calls;
    std::vector<std::string> list_calls;
    int saves = 0;
    std::vector<int> followed_bases;

    std::mutex callback_mutex;
    std::vector<std::pair<EventCallback, std::vector<std::string>>> callbacks;
    Event<> list_event;

    // The broadcast runs on a worker thread.
    Mutex broadcast_mutex;
    std::vector<std::string> broadcasts GUARDED_BY(broadcast_mutex);
    std::optional<std::pair<bool, std::string>> broadcast_answer GUARDED_BY(broadcast_mutex);
    // Returns a copy made under the lock, so the caller can inspect it while the worker goes on
    // adding.
    std::vector<std::string> broadcast_list() {
        MutexLock lock(broadcast_mutex);
        return broadcasts;
    }
    // Passing nullopt restores the default of echoing the transaction id. The answer stays in
    // force for all later broadcasts until it is replaced.
    void answer_broadcast(std::optional<std::pair<bool, std::string>> answer) {
        MutexLock lock(broadcast_mutex);
        broadcast_answer = std::move(answer);
    }
    std::optional<std::string> donation_address;
    std::string banner_text;

  private:
    // Keeps the list free of duplicates: adding a present entry or removing an absent one does
    // nothing. Removal erases just the first match, which suffices as long as tests do not put
    // duplicates in by hand.
    static void edit(std::vector<std::string>& list, const std::string& s, bool add) {
        auto it = std::find(list.begin(), list.end(), s);
        if (add && it == list.end())
            list.push_back(s);
        else if (!add && it != list.end())
            list.erase(it);
    }
};

} // namespace zelvar::qt::test
