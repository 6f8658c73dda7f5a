/*
 * Polls the relay on a background thread and passes each fetched message to a callback. run copies
 * the undelivered hashes under the mutex and makes its requests without holding it, so other
 * threads can replace the hashes or clear a delivered one meanwhile. A hash stays in the received
 * set until clear_received, which keeps a message still on the relay from being delivered again on
 * each pass.
 */
#include "zelvar_plugins/cosigner_pool/listener.h"

namespace zelvar::plugins::cosigner_pool {

Listener::Listener(std::shared_ptr<RelayClient> relay, OnMessage on_message, Options options)
    : relay_(std::move(relay)), on_message_(std::move(on_message)), options_(options) {}

void Listener::set_keyhashes(std::vector<std::string> keyhashes) {
    {
        LockGuard lock(mutex_);
        keyhashes_ = std::move(keyhashes);
    }
    wake();
}

void Listener::clear_received(const std::string& key_hash) {
    LockGuard lock(mutex_);
    received_.erase(key_hash);
}

bool Listener::was_received(const std::string& key_hash) const {
    LockGuard lock(mutex_);
    return received_.count(key_hash) != 0;
}

void Listener::run() {
    print_error("started.");
    while (is_running()) {
        std::vector<std::string> pending;
        bool any = false;
        {
            LockGuard lock(mutex_);
            any = !keyhashes_.empty();
            for (const std::string& h : keyhashes_)
                if (!received_.count(h))
                    pending.push_back(h);
        }
        if (!any) {
            wait_turn(options_.idle_interval);
            continue;
        }
        for (const std::string& h : pending) {
            if (!is_running())
                break;
            std::optional<std::string> message;
            try {
                message = relay_->get(h);
            } catch (const RelayError& e) {
                print_error("cannot contact cosigner pool", e.what());
                // One failed request ends the pass; the hashes left over are tried again on the
                // next one.
                break;
            }
            if (!message)
                continue;
            {
                LockGuard lock(mutex_);
                // Recorded before the callback, so a clear_received that follows from the delivery
                // cannot be undone by a late insert.
                received_.insert(h);
            }
            print_error("received message for", h);
            on_message_(h, *message);
        }
        wait_turn(options_.pass_interval);
    }
    print_error("exiting.");
    on_stop();
}

} // namespace zelvar::plugins::cosigner_pool
