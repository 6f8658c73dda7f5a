/*
 * Keeps wallet passwords in memory for a limited time, one entry per wallet object, each with its
 * own single-shot timer. Replacement, time-out, a vanished wallet and destruction all go through
 * drop(). Calls that read or store first clear the entries of wallets that are gone.
 */
#include "zelvar_gui/qt/app/password_cache.h"

#include <QTimer>

#include "zelvar/crypto/wipe.h"

namespace zelvar::qt {

void PasswordCache::TimerDeleter::operator()(QTimer* timer) const {
    // The entry may be dropped from its own timer's time-out.
    timer->stop();
    timer->deleteLater();
}

PasswordCache::PasswordCache(QObject* context, std::chrono::milliseconds expiry)
    : context_(context), expiry_(expiry) {}

PasswordCache::~PasswordCache() {
    // Letting the map destroy itself would free the passwords without wiping them.
    while (!entries_.empty())
        drop(entries_.begin());
}

void PasswordCache::drop(std::map<Key, Entry, std::owner_less<>>::iterator it) {
    // Wipe before erasing. Erasing also stops the timer, so an old time-out cannot remove a newer
    // entry for the same wallet.
    secure_wipe(it->second.password);
    entries_.erase(it);
}

void PasswordCache::drop_dead() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Taken first, as drop() invalidates the current iterator.
        auto next = std::next(it);
        if (it->first.expired())
            drop(it);
        it = next;
    }
}

void PasswordCache::cache_password(const std::shared_ptr<Abstract_Wallet>& wallet,
                                   std::optional<std::string> password) {
    drop_dead();
    // A weak key does not keep the wallet alive, and ordering by owner still finds the entry after
    // the wallet is gone.
    const Key key = wallet;
    if (auto it = entries_.find(key); it != entries_.end())
        drop(it);
    if (!password)
        return;
    std::unique_ptr<QTimer, TimerDeleter> timer(new QTimer());
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, context_, [this, key] {
        if (auto it = entries_.find(key); it != entries_.end())
            drop(it);
    });
    timer->start(expiry_);
    Entry& entry = entries_[key];
    entry.password = *password;
    secure_wipe(*password);
    entry.timer = std::move(timer);
}

std::optional<std::string>
PasswordCache::get_cached_password(const std::shared_ptr<Abstract_Wallet>& wallet) {
    drop_dead();
    auto it = entries_.find(Key(wallet));
    if (it == entries_.end())
        return std::nullopt;
    return it->second.password;
}

size_t PasswordCache::size() {
    drop_dead();
    return entries_.size();
}

} // namespace zelvar::qt
