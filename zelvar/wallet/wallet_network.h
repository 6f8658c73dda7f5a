#pragma once
// The wallet's view of the network: the events it fires, whether anyone listens for one, the
// local chain height, and one-off requests to the main server. The network module implements
// it; offline a wallet holds none.

#include <any>
#include <string>
#include <vector>

#include "zelvar/base/util.h"

namespace zelvar {

// One request to an index server: its method and positional parameters.
struct ServerRequest {
    std::string method;
    json params = json::array();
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
};

} // namespace zelvar
