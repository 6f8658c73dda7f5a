#pragma once
// The wallet's view of the network: the events it fires, whether anyone listens for one, the
// local chain height, and one-off requests to the main server. The network module implements
// it; offline a wallet holds none.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"

namespace zelvar {

class Abstract_Wallet;
class SPVDelegate;

// An event listener. Handles are compared by pointer, so that the one registered is the one
// unregistered; the function captures only weak references to its owner (or a waiting caller's
// shared state), so that an event fired late touches nothing dead.
struct EventHandler {
    std::function<void(const std::string& event, const std::vector<std::any>& args)> fn;
    std::string name;
};
using EventCallback = std::shared_ptr<const EventHandler>;
inline EventCallback
make_event_callback(std::function<void(const std::string& event, const std::vector<std::any>&)> fn,
                    std::string name = "") {
    return std::make_shared<const EventHandler>(EventHandler{std::move(fn), std::move(name)});
}

// One request to an index server: its method and positional parameters.
struct ServerRequest {
    std::string method;
    json params = json::array();
};

// The wallet's handle on its synchronizer job while online. Safe from any thread.
class WalletSynchronizer {
  public:
    virtual ~WalletSynchronizer() = default;
    // Queues a new address for subscription; touches only the job's waiting lists.
    virtual void add(const Address& address, bool for_change) = 0;
    virtual bool is_retired_change_scripthash(const std::string& scripthash_hex) const = 0;
    // Puts the retired change script hashes into the wallet storage (no write).
    virtual void save() = 0;
    // Asks for release; the network thread performs it on its next pass.
    virtual void release() = 0;
    // No status, history or transaction request outstanding.
    virtual bool is_up_to_date() const = 0;
    virtual void clear_retired_change_addrs() = 0;
    virtual std::set<std::string> change_scripthashes_that_are_retired() const = 0;
};

// The wallet's handle on its verifier job while online. Safe from any thread.
class WalletVerifier {
  public:
    virtual ~WalletVerifier() = default;
    virtual void release() = 0;
    // No proof request outstanding or failed.
    virtual bool is_up_to_date() const = 0;
    // Forgets the proof and the request, so that the transaction is proven again.
    virtual void remove_spv_proof_for_tx(const std::string& tx_hash) = 0;
};

// The two jobs a network started for a wallet; both null when it cannot start them.
struct WalletJobs {
    std::shared_ptr<WalletSynchronizer> synchronizer;
    std::shared_ptr<WalletVerifier> verifier;
};

class WalletNetwork {
  public:
    // Event arguments in their documented order; the wallet passes itself as
    // std::shared_ptr<Abstract_Wallet>, addresses as Address, heights as int.
    using CallbackArgs = std::vector<std::any>;

    virtual ~WalletNetwork() = default;
    // Called without the wallet lock held.
    virtual void trigger_callback(const std::string& event, const CallbackArgs& args) = 0;
    virtual bool has_callbacks(const std::string& event) const = 0;
    // Height of the local best chain, 0 when not known.
    virtual int get_local_height() const = 0;
    // The "result" of the server's reply. TimeoutException when no answer comes in time,
    // ServerError carrying the server's error otherwise. Blocks: never call it with the wallet
    // lock held (the network thread needs that lock for its callbacks) nor from the network
    // thread. Networks that cannot ask a server keep this default.
    virtual json synchronous_get(const ServerRequest& request, double timeout = 30.0) {
        (void)timeout;
        throw ServerError("Not connected", json{{"method", request.method}});
    }
    // Whether a main server is connected.
    virtual bool is_connected() const { return false; }
    // The hash of the header at `height` of the followed chain; absent when unknown.
    virtual std::optional<std::string> get_block_hash(int height) const {
        (void)height;
        return std::nullopt;
    }
    // Builds the wallet's verifier and synchronizer, adds them to the network thread and hands
    // back their controls. Call it without the wallet lock: the constructors subscribe.
    virtual WalletJobs start_wallet_jobs(std::shared_ptr<Abstract_Wallet> wallet) {
        (void)wallet;
        return {};
    }
    // Listeners of the network's events, called on the firing thread in registration order.
    // Networks that deliver no events keep these defaults.
    virtual void register_callback(EventCallback callback, const std::vector<std::string>& events) {
        (void)callback;
        (void)events;
    }
    // Removes one occurrence of the listener from every event's list.
    virtual void unregister_callback(const EventCallback& callback) { (void)callback; }
    // A verifier job of its own for another delegate than the wallet (the Cash Accounts
    // companion), added to the network thread as start_wallet_jobs adds the wallet's; null when
    // the network cannot start one. Call it without the wallet lock.
    virtual std::shared_ptr<WalletVerifier> start_verifier(std::shared_ptr<SPVDelegate> delegate) {
        (void)delegate;
        return nullptr;
    }
};

} // namespace zelvar
