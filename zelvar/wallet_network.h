#pragma once
// The wallet's view of the network: the events it fires, whether anyone listens for one, and
// the local chain height. The network module implements it; offline a wallet holds none.

#include <any>
#include <string>
#include <vector>

namespace zelvar {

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
};

} // namespace zelvar
