#pragma once
// A window's poller: asks the relay for each own key hash not yet delivered in this run, every
// `pass_interval` (`idle_interval` while it has none), and hands each message to on_message on
// its own thread.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/threads.h"
#include "zelvar_plugins/cosigner_pool/relay.h"

namespace zelvar::plugins::cosigner_pool {

class Listener : public DaemonThread {
  public:
    using OnMessage = std::function<void(const std::string& key_hash, const std::string& message)>;
    struct Options {
        std::chrono::milliseconds idle_interval{2000};
        std::chrono::milliseconds pass_interval{10000};
    };

    Listener(std::shared_ptr<RelayClient> relay, OnMessage on_message, Options options);
    Listener(std::shared_ptr<RelayClient> relay, OnMessage on_message)
        : Listener(std::move(relay), std::move(on_message), Options{}) {}

    void set_keyhashes(std::vector<std::string> keyhashes) EXCLUDES(mutex_);
    // Makes the hash deliverable again (after its message was opened and deleted).
    void clear_received(const std::string& key_hash) EXCLUDES(mutex_);
    bool was_received(const std::string& key_hash) const EXCLUDES(mutex_);
    std::string diagnostic_name() const override { return "cosigner_pool.Listener"; }

  protected:
    void run() override;

  private:
    std::shared_ptr<RelayClient> relay_;
    OnMessage on_message_;
    Options options_;
    mutable Mutex mutex_;
    std::vector<std::string> keyhashes_ GUARDED_BY(mutex_);
    std::set<std::string> received_ GUARDED_BY(mutex_);
};

} // namespace zelvar::plugins::cosigner_pool
