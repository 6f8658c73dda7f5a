#pragma once
// The short-lived memory of the password that opened a wallet, so that a plug-in starting with
// the wallet need not ask again. Entries are keyed by the wallet object itself, expire after a
// few seconds, and their text is wiped whenever it goes.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QObject;
class QTimer;

namespace zelvar {
class Abstract_Wallet;
}

namespace zelvar::qt {

class PasswordCache {
  public:
    // Expiry timers run with `context` (the application object): none fires after it is gone.
    PasswordCache(QObject* context, std::chrono::milliseconds expiry);
    ~PasswordCache();
    PasswordCache(const PasswordCache&) = delete;
    PasswordCache& operator=(const PasswordCache&) = delete;

    // Drops the wallet's entry; then, unless `password` is absent, stores it for the expiry.
    void cache_password(const std::shared_ptr<Abstract_Wallet>& wallet,
                        std::optional<std::string> password);
    std::optional<std::string> get_cached_password(const std::shared_ptr<Abstract_Wallet>& wallet);
    // Live entries; those of wallets that are gone are dropped first.
    size_t size();

  private:
    struct TimerDeleter {
        void operator()(QTimer* timer) const;
    };
    struct Entry {
        std::string password;
        std::unique_ptr<QTimer, TimerDeleter> timer;
    };
    using Key = std::weak_ptr<Abstract_Wallet>;
    void drop(std::map<Key, Entry, std::owner_less<>>::iterator it);
    void drop_dead();

    QObject* context_;
    std::chrono::milliseconds expiry_;
    std::map<Key, Entry, std::owner_less<>> entries_;
};

} // namespace zelvar::qt
