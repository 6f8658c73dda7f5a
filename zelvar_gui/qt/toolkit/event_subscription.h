#pragma once
// One event callback registered with a wallet's network for a widget's lifetime: unregistered
// when the widget cleans up or is destroyed, whichever comes first.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/wallet/wallet_network.h"

namespace zelvar::qt {

class EventSubscription {
  public:
    EventSubscription() = default;
    ~EventSubscription() { reset(); }
    EventSubscription(const EventSubscription&) = delete;
    EventSubscription& operator=(const EventSubscription&) = delete;

    // Registers `callback` for `events`, dropping an earlier registration first.
    void set(std::shared_ptr<WalletNetwork> network, EventCallback callback,
             const std::vector<std::string>& events) {
        reset();
        network->register_callback(callback, events);
        network_ = std::move(network);
        callback_ = std::move(callback);
    }
    void reset() {
        if (network_ && callback_)
            network_->unregister_callback(callback_);
        network_.reset();
        callback_.reset();
    }
    explicit operator bool() const { return callback_ != nullptr; }

  private:
    std::shared_ptr<WalletNetwork> network_;
    EventCallback callback_;
};

} // namespace zelvar::qt
