#pragma once
// The parts of the network the wallet's two jobs use: the synchronizer's subscriptions and
// requests, and the verifier's proofs and header reads. Network implements both; unit tests
// fake them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/threads.h"
#include "zelvar/network/network_events.h"

namespace zelvar {

class Blockchain;

// What both jobs need: events, cancelling their own requests and leaving the network thread.
class JobNetwork {
  public:
    virtual ~JobNetwork() = default;
    virtual void trigger_callback(const std::string& event, const EventArgs& args) = 0;
    // Forgets the callback's waiting requests (only those of `method` and `params` when given).
    virtual void cancel_requests(const RequestCallback& callback,
                                 const std::optional<std::string>& method = {},
                                 const std::optional<json>& params = {}) = 0;
    // From the network thread itself the removal takes effect after the current pass.
    virtual void remove_jobs(const std::vector<DaemonThread::JobPtr>& jobs) = 0;
    // The main server's key, empty without one: the jobs ask a new server again at once for
    // what the last one failed to give.
    virtual std::string main_server() const { return {}; }
};

class SynchronizerNetwork : public virtual JobNetwork {
  public:
    virtual void subscribe_to_scripthashes(const std::vector<std::string>& scripthashes,
                                           RequestCallback callback) = 0;
    virtual void unsubscribe_from_scripthashes(const std::vector<std::string>& scripthashes,
                                               const RequestCallback& callback) = 0;
    virtual void request_scripthash_history(const std::string& scripthash,
                                            RequestCallback callback) = 0;
    // One batch under one callback, handed to the main server on the next pass.
    virtual void send(std::vector<ServerRequest> requests, RequestCallback callback) = 0;
};

class VerifierNetwork : public virtual JobNetwork {
  public:
    // Whether there is a main server.
    virtual bool has_main_interface() const = 0;
    // The chain the main server follows; null without a main server or while it follows none.
    virtual std::shared_ptr<Blockchain> main_interface_blockchain() const = 0;
    // The followed chain; null only while no chain is registered.
    virtual std::shared_ptr<Blockchain> blockchain() const = 0;
    virtual int get_local_height() const = 0;
    // Absent when `max_qlen` client requests already wait.
    virtual std::optional<int64_t> get_merkle_for_transaction(const std::string& tx_hash,
                                                              int height, RequestCallback callback,
                                                              size_t max_qlen = 10) = 0;
    // Asks the main server for chunk `index` unless that request is in flight; whether a
    // request was made.
    virtual bool request_chunk_from_main_interface(int index) = 0;
};

} // namespace zelvar
