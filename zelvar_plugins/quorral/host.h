#pragma once
// What a coin-fusion attempt asks of whoever drives it (a window, a command, a test): coin-view
// refreshes, the fusion server's state, its donation address, and each wallet's setting for
// fusing with itself. Called on the attempt's thread; a host that draws moves the work to its
// own thread. The attempt holds the host weakly: a host that goes away simply stops hearing.

#include <optional>
#include <string>
#include <utility>

namespace zelvar {
class Abstract_Wallet;
}

namespace zelvar::plugins::quorral {

class FusionHost {
  public:
    virtual ~FusionHost() = default;
    // The coins of `wallet` were frozen or released by an attempt.
    virtual void update_coins_ui(Abstract_Wallet& wallet) = 0;
    // Whether the server could be reached and greeted; (title, text) describe it.
    virtual void notify_server_status(bool good,
                                      const std::pair<std::string, std::string>& status) = 0;
    virtual void set_remote_donation_address(const std::string& address) = 0;
    // How many of the fusion's players may be this wallet itself (the pool tag's limit).
    virtual int self_fuse_players(const Abstract_Wallet& wallet) const = 0;
};

} // namespace zelvar::plugins::quorral
