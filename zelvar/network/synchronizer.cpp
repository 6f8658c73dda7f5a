/*
 * Drives a chain of requests for every script hash: a status answer is compared with the hash of
 * the wallet's own history, a difference leads to a history request, and an accepted history leads
 * to requests for the transactions the wallet lacks. Outstanding work sits in the requested_
 * containers and failures wait in two backoff queues; the up-to-date flag is derived from both.
 * run() does per tick what no answer triggers: it subscribes queued addresses, retries failures,
 * reports a changed state to the wallet and retires change subscriptions. The mutex covers just
 * the address queues and the retired set, which other threads reach; the request state belongs to
 * the network thread and is unlocked.
 */
#include "zelvar/network/synchronizer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "zelvar/chain/bip32.h"
#include "zelvar/chain/networks.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/wallet/storage.h"

namespace zelvar {

namespace {

// A result that is not a string, such as the null for an address without history, becomes nullopt.
// get_status() gives the same for an empty history, so the two compare directly.
std::optional<std::string> status_of(const json& result) {
    if (result.is_string())
        return result.get<std::string>();
    return std::nullopt;
}

// Answers are matched to their requests by the first request parameter, a script hash or a
// transaction id.
std::string first_param(const ServerResponse& response) {
    if (response.params.is_array() && !response.params.empty() && response.params[0].is_string())
        return response.params[0].get<std::string>();
    return {};
}

} // namespace

// The text is "hash:height:" for each entry in the order given, so the same entries in another
// order give another status. Entries (aa, 5) and (bb, -1) are hashed as "aa:5:bb:-1:".
std::optional<std::string> Synchronizer::get_status(const TxHistory& history) {
    if (history.empty())
        return std::nullopt;
    std::string text;
    // This just saves reallocations: a 64-digit hash and two colons take 66 of the 74 characters,
    // which leaves 8 for the height. A longer text still grows.
    text.reserve(history.size() * 74);
    for (const auto& [tx_hash, height] : history) {
        text += tx_hash;
        text += ':';
        text += std::to_string(height);
        text += ':';
    }
    return bh2u(sha256(std::string_view(text)));
}

// A limit of zero or less is stored as 0, which means no limit on change subscriptions.
// server_lost_ is computed from server_, so server_ has to stay declared before it in the class.
Synchronizer::Synchronizer(const std::shared_ptr<SynchronizerHost>& wallet,
                           std::shared_ptr<SynchronizerNetwork> network, Clock clock,
                           RetryDelays retry)
    : wallet_(wallet), network_(network), wallet_name_(wallet->diagnostic_name()),
      limit_change_subs_(std::max(0, wallet->limit_change_addr_subs())), clock_(std::move(clock)),
      failed_tx_(retry), refused_histories_(retry), server_(network->main_server()),
      server_lost_(server_.empty()) {}

// Construction is split because weak_from_this() works only once a shared_ptr owns the object. The
// handles come before start(), which copies them into the first requests.
std::shared_ptr<Synchronizer> Synchronizer::create(const std::shared_ptr<SynchronizerHost>& wallet,
                                                   std::shared_ptr<SynchronizerNetwork> network,
                                                   Clock clock, RetryDelays retry) {
    if (!wallet || !network)
        throw std::logic_error("Synchronizer needs a wallet and a network");
    std::shared_ptr<Synchronizer> self(new Synchronizer(wallet, network, std::move(clock), retry));
    self->make_handles();
    self->start(*wallet, *network);
    return self;
}

// An answer that arrives after the job is destroyed finds the weak pointer empty and is dropped.
// While a handler runs, the locked pointer keeps the job alive.
void Synchronizer::make_handles() {
    std::weak_ptr<Synchronizer> weak = weak_from_this();
    auto handle = [weak](void (Synchronizer::*member)(const ServerResponse&)) {
        return [weak, member](const ServerResponse& response) {
            if (auto self = weak.lock())
                (self.get()->*member)(response);
        };
    };
    status_cb_ = make_request_callback(handle(&Synchronizer::on_status), "Synchronizer.status");
    history_cb_ = make_request_callback(handle(&Synchronizer::on_history), "Synchronizer.history");
    tx_cb_ = make_request_callback(handle(&Synchronizer::on_transaction), "Synchronizer.tx");
}

void Synchronizer::start(SynchronizerHost& wallet, SynchronizerNetwork& network) {
    // Answers may reach the callbacks on the network thread as soon as the first request is
    // handed over (a cached subscription is answered at once), so every request waits until
    // the job's state is complete.
    std::vector<std::function<void()>> held;
    held_ = &held;
    if (limit_change_subs_) {
        // A stored value that is not an array, or an entry that is not a string, is ignored.
        // Without a limit this load is skipped, the set stays empty, and save() writes an empty
        // list.
        const json stored = wallet.storage().get(RETIRED_KEY, json::array());
        std::set<std::string> retired;
        if (stored.is_array())
            for (const json& sh : stored)
                if (sh.is_string())
                    retired.insert(sh.get<std::string>());
        MutexLock g(lock);
        retired_ = std::move(retired);
    }
    // These transactions must be asked for here: if the server's status equals that of the stored
    // history, on_status() requests no history and the gap would go unnoticed.
    for (const auto& [address, history] : wallet.get_history_items()) {
        if (history.empty())
            continue;
        request_missing_txs(history, address.to_scripthash_hex(), wallet, network);
    }
    if (!requested_tx_.empty())
        print_error("missing tx", requested_tx_);
    subscribe_to_addresses(wallet.get_receiving_addresses(), false, network);
    if (!limit_change_subs_) {
        subscribe_to_addresses(wallet.get_change_addresses(), true, network);
    } else {
        // With a limit the change addresses are just queued; run() subscribes them in portions as
        // earlier subscriptions are answered.
        for (const Address& address : wallet.get_change_addresses())
            add(address, true);
    }
    // The flag is computed and held_ cleared before the first call goes out. An answer may come
    // during the loop, and a dispatch() from its handler would otherwise append to the vector
    // being iterated.
    note_progress();
    held_ = nullptr;
    for (auto& call : held)
        call();
}

// held_ points to a local vector of start(), so it must be null again before that function
// returns.
void Synchronizer::dispatch(std::function<void()> call) {
    if (held_)
        held_->push_back(std::move(call));
    else
        call();
}

std::string Synchronizer::diagnostic_name() const { return "Synchronizer/" + wallet_name_; }

// ---------------------------------------------------------------------------------------------
// The wallet's side, any thread

void Synchronizer::add(const Address& address, bool for_change) {
    MutexLock g(lock);
    if (!for_change) {
        new_addresses_.insert(address);
    } else if (queued_for_change_.insert(address).second) {
        new_addresses_for_change_.push_back(address);
    }
}

bool Synchronizer::is_retired_change_scripthash(const std::string& scripthash_hex) const {
    MutexLock g(lock);
    return retired_.count(scripthash_hex) > 0;
}

std::set<std::string> Synchronizer::change_scripthashes_that_are_retired() const {
    MutexLock g(lock);
    return retired_;
}

void Synchronizer::save() {
    auto wallet = wallet_.lock();
    if (!wallet)
        return;
    // Works on a copy, so the lock is not held during the storage call.
    const std::set<std::string> retired = change_scripthashes_that_are_retired();
    wallet->storage().put(RETIRED_KEY,
                          json(std::vector<std::string>(retired.begin(), retired.end())));
}

void Synchronizer::clear_retired_change_addrs() {
    // The wallet is reopened after this, and the new job subscribes them again.
    MutexLock g(lock);
    retired_.clear();
}

// Sets a flag and nothing else, as this may be another thread. The cleanup itself is done by the
// next run() or the next answer, on the network thread.
void Synchronizer::release() { release_requested_ = true; }

bool Synchronizer::is_up_to_date() const { return up_to_date_.load(); }

// Recomputed from the containers, so it has to be called after they change. One transaction
// waiting for its retry is enough to make it false. Addresses still queued by add() do not count
// until run() subscribes them.
void Synchronizer::note_progress() {
    up_to_date_ = requested_tx_.empty() && requested_histories_.empty() &&
                  requested_hashes_.empty() && failed_tx_.waiting_count() == 0 &&
                  refused_histories_.waiting_count() == 0;
}

// ---------------------------------------------------------------------------------------------
// The network thread

void Synchronizer::perform_release() {
    // Set even when the network is already gone, so that run() does not attempt the release again.
    cleaned_up_ = true;
    auto network = network_.lock();
    if (!network)
        return;
    std::vector<std::string> hashes;
    hashes.reserve(h2addr_.size());
    for (const auto& [sh, address] : h2addr_)
        hashes.push_back(sh);
    // h2addr_ also holds hashes that were retired or skipped, so this list can be longer than the
    // set of live subscriptions.
    if (!hashes.empty())
        network->unsubscribe_from_scripthashes(hashes, status_cb_);
    for (const RequestCallback& cb : {status_cb_, history_cb_, tx_cb_})
        network->cancel_requests(cb);
    network->remove_jobs({shared_from_this()});
}

bool Synchronizer::stale(const ServerResponse& response) {
    if (!release_requested_)
        return false;
    print_error("Already cleaned-up, ignoring stale reponse:", response.to_json().dump());
    perform_release();
    return true;
}

void Synchronizer::run() {
    if (release_requested_ && !cleaned_up_)
        perform_release();
    if (cleaned_up_)
        return;
    auto network = network_.lock();
    if (!network)
        return;
    auto wallet = wallet_.lock();
    // With the wallet gone there is nothing left to keep in step, so the job removes itself.
    if (!wallet) {
        release();
        perform_release();
        return;
    }
    try {
        if (tick_ == 0)
            print_error("started");
        ++tick_;
        // Comes before the queues are drained, so an address added during this call is subscribed
        // in the same pass. The lock is not held here because add() takes it.
        wallet->synchronize();

        std::vector<Address> receiving, change;
        {
            MutexLock g(lock);
            receiving.assign(new_addresses_.begin(), new_addresses_.end());
            new_addresses_.clear();
            size_t take = new_addresses_for_change_.size();
            // Unanswered subscriptions, receiving ones included, use up the portion. With a limit
            // of 100, 30 outstanding and 200 queued, 70 are taken; with 100 or more outstanding
            // none are, and the comparison keeps the unsigned subtraction from wrapping.
            if (limit_change_subs_) {
                const size_t limit = static_cast<size_t>(limit_change_subs_);
                const size_t outstanding = requested_hashes_.size();
                take = std::min(take, outstanding < limit ? limit - outstanding : 0);
            }
            for (size_t i = 0; i < take; ++i) {
                queued_for_change_.erase(new_addresses_for_change_.front());
                change.push_back(new_addresses_for_change_.front());
                new_addresses_for_change_.pop_front();
            }
        }
        subscribe_to_addresses(receiving, false, *network);
        subscribe_to_addresses(change, true, *network);
        retry_failed(*wallet, *network);

        note_progress();
        const bool up_to_date = is_up_to_date();
        // Compared with the wallet's own flag, so the wallet is told and the event sent when the
        // two differ, not on every tick.
        if (up_to_date != wallet->is_up_to_date()) {
            wallet->set_up_to_date(up_to_date);
            network->trigger_callback("wallet_updated", {wallet->event_object()});
        }
        // The check made while subscribing does not count hashes still waiting for their first
        // status. This later one sees them once they are answered.
        if (limit_change_subs_ && up_to_date && tick_ % LIMIT_CHECK_TICKS == 0)
            check_change_subs_limit(*network);
    } catch (const InvalidXKeyFormat&) {
        // On testnet the job ends here, so the same key does not raise the error on every tick. On
        // other networks the exception goes on to the caller.
        if (!net().TESTNET)
            throw;
        zelvar::print_stderr("*** ERROR *** Bad format testnet xkey detected. Synchronizer will "
                             "no longer proceed to synchronize. Please regenerate this testnet "
                             "wallet from seed to fix this error.");
        release();
        perform_release();
    }
}

void Synchronizer::subscribe_to_addresses(const std::vector<Address>& addresses, bool for_change,
                                          SynchronizerNetwork& network) {
    if (addresses.empty())
        return;
    std::vector<std::string> hashes;
    hashes.reserve(addresses.size());
    for (const Address& address : addresses) {
        std::string sh = address.to_scripthash_hex();
        // Recorded before the request goes out, because on_status() ignores a hash it cannot find
        // here.
        h2addr_.insert_or_assign(sh, address);
        hashes.push_back(std::move(sh));
    }
    size_t skipped = 0, retired_count = 0;
    if (for_change && limit_change_subs_) {
        // Numbers the change hashes in order of first appearance, retired ones included. The first
        // three get 0, 1 and 2; one that is seen again keeps its number and the counter stays put.
        // Retiring goes by this order.
        for (const std::string& sh : hashes)
            if (change_scripthashes_.emplace(sh, change_counter_).second)
                ++change_counter_;
        {
            MutexLock g(lock);
            std::vector<std::string> kept;
            kept.reserve(hashes.size());
            for (std::string& sh : hashes) {
                if (retired_.count(sh))
                    ++skipped;
                else
                    kept.push_back(std::move(sh));
            }
            hashes = std::move(kept);
            retired_count = retired_.size();
        }
        change_subs_.insert(hashes.begin(), hashes.end());
    }
    if (!hashes.empty()) {
        // Marked as outstanding before the request is made, since the answer may come at once and
        // on_status() removes the mark.
        requested_hashes_.insert(hashes.begin(), hashes.end());
        dispatch(
            [&network, hashes, cb = status_cb_] { network.subscribe_to_scripthashes(hashes, cb); });
    }
    if (for_change && limit_change_subs_) {
        check_change_subs_limit(network);
        if (skipped)
            print_error(skipped,
                        "change address script hashes skipped because they are in the "
                        "retired set (set size:",
                        std::to_string(retired_count) + ")");
    }
}

bool Synchronizer::request_missing_txs(const TxHistory& history,
                                       const std::optional<std::string>& sh,
                                       SynchronizerHost& wallet, SynchronizerNetwork& network) {
    std::vector<ServerRequest> requests;
    for (const auto& [tx_hash, height] : history) {
        // Marking happens inside the loop, so an id repeated in the history or listed by two
        // addresses has one request in flight. It is then tied to the script hash that asked
        // first.
        if (requested_tx_.count(tx_hash) || wallet.has_transaction(tx_hash))
            continue;
        requests.push_back({"blockchain.transaction.get", json::array({tx_hash})});
        requested_tx_[tx_hash] = height;
        if (sh) {
            requested_tx_sh_[tx_hash] = *sh;
            // The reverse index lets check_change_scripthash() see that an address still waits for
            // transactions. It is kept only when there is a limit to serve.
            if (limit_change_subs_)
                requested_tx_by_sh_[*sh].insert(tx_hash);
        }
    }
    if (requests.empty())
        return false;
    // The list is moved out when the call runs, so this closure can be run just once.
    dispatch([&network, requests = std::move(requests), cb = tx_cb_]() mutable {
        network.send(std::move(requests), cb);
    });
    return true;
}

void Synchronizer::on_status(const ServerResponse& response) {
    if (stale(response))
        return;
    if (response.has_error()) {
        print_error("response error:", response.to_json().dump());
        return;
    }
    const std::string sh = first_param(response);
    auto found = h2addr_.find(sh);
    if (found == h2addr_.end())
        return;
    auto wallet = wallet_.lock();
    auto network = network_.lock();
    if (!wallet || !network) {
        release();
        return;
    }
    const std::optional<std::string> status = status_of(response.result);
    // Kept even while a history is in flight: the reply may already be for this status.
    latest_status_[sh] = status;
    // A new status notification gives the hash a fresh allowance of re-asks.
    reasks_.erase(sh);
    if (get_status(wallet->get_address_history(found->second)) != status) {
        // No second request is made while one is in flight: on_history() compares the reply with
        // latest_status_ and asks again if it is outdated.
        if (!requested_histories_.count(sh)) {
            requested_histories_[sh] = status;
            network->request_scripthash_history(sh, history_cb_);
        }
    } else {
        // The server now agrees with what the wallet holds: nothing refused is missing.
        refused_histories_.forget(sh);
    }
    // Must precede the candidate check, which treats a subscription as active only once its status
    // has been answered.
    requested_hashes_.erase(sh);
    check_change_scripthash(sh, *wallet);
    note_progress();
}

void Synchronizer::reask_history(const std::string& sh, SynchronizerNetwork& network) {
    // A missing counter starts at 0. With a maximum of 3, three calls send a request and the
    // fourth puts the hash in the retry queue. The counter stays spent until a new status or a
    // retry erases it.
    int& reasks = reasks_[sh];
    if (reasks >= MAX_STATUS_REASKS) {
        print_error("error: status mismatch:", sh);
        refused_histories_.failed(sh, clock_now(clock_));
        return;
    }
    ++reasks;
    request_history(sh, network);
}

// Records the status the request is made for. on_history() accepts a reply that matches either
// this one or a newer one received meanwhile.
void Synchronizer::request_history(const std::string& sh, SynchronizerNetwork& network) {
    requested_histories_[sh] = latest_status_[sh];
    network.request_scripthash_history(sh, history_cb_);
}

// failed_tx_ keeps the timing and failed_tx_info_ what is needed to ask again. The two are changed
// together, here and in forget_failed_tx().
void Synchronizer::tx_failed(const std::string& tx_hash, int height,
                             const std::optional<std::string>& sh) {
    failed_tx_.failed(tx_hash, clock_now(clock_));
    failed_tx_info_[tx_hash] = {height, sh};
}

void Synchronizer::forget_failed_tx(const std::string& tx_hash) {
    failed_tx_.forget(tx_hash);
    failed_tx_info_.erase(tx_hash);
}

void Synchronizer::retry_failed(SynchronizerHost& wallet, SynchronizerNetwork& network) {
    const std::string server = network.main_server();
    if (server.empty()) {
        // Remembered so that a reconnect counts as a new server even if the name is the same, and
        // everything that failed is asked for without waiting out its delay.
        server_lost_ = true;
        return; // asked again once connected
    }
    const bool new_server = server_lost_ || server != server_;
    server_lost_ = false;
    server_ = server;
    const double now = clock_now(clock_);

    const std::vector<std::string> histories =
        new_server ? refused_histories_.take_all() : refused_histories_.take_due(now);
    for (const std::string& sh : histories) {
        // A history already in flight is not asked for twice; its answer will settle the matter.
        if (!h2addr_.count(sh) || requested_histories_.count(sh))
            continue;
        print_error("asking again for the history of", h2addr_.at(sh).to_ui_string());
        // Gives the retry a full set of re-asks instead of the spent counter that led to the
        // refusal.
        reasks_.erase(sh);
        request_history(sh, network);
    }

    const std::vector<std::string> txs =
        new_server ? failed_tx_.take_all() : failed_tx_.take_due(now);
    std::map<std::optional<std::string>, TxHistory> by_sh;
    for (const std::string& tx_hash : txs) {
        auto info = failed_tx_info_.find(tx_hash);
        if (info == failed_tx_info_.end())
            continue;
        auto& [height, sh] = info->second;
        // Only what a history still lists is wanted, at the height it lists now.
        std::optional<int> listed;
        // listed stays empty when the wallet already has the transaction or its address no longer
        // lists it, and the entry is then dropped. Without a script hash there is no history to
        // consult, so the stored height is used.
        if (!wallet.has_transaction(tx_hash)) {
            auto found = sh ? h2addr_.find(*sh) : h2addr_.end();
            if (!sh) {
                listed = height;
            } else if (found != h2addr_.end()) {
                for (const auto& [hash, at] : wallet.get_address_history(found->second))
                    if (hash == tx_hash)
                        listed = at;
            }
        }
        if (!listed) {
            // This destroys the entry that height and sh refer to, so neither may be used
            // afterwards.
            forget_failed_tx(tx_hash);
            continue;
        }
        // The delay is kept: it grows again if this attempt fails too.
        height = *listed;
        // Grouped by script hash because request_missing_txs() ties a whole batch to one hash.
        by_sh[sh].emplace_back(tx_hash, height);
    }
    for (const auto& [sh, history] : by_sh) {
        print_error("asking again for", history.size(), "transaction(s)");
        request_missing_txs(history, sh, wallet, network);
    }
}

void Synchronizer::on_history(const ServerResponse& response) {
    if (stale(response))
        return;
    const std::string sh = first_param(response);
    if (response.has_error()) {
        print_error("response error:", response.to_json().dump());
        // Asked again later, or at the next status change.
        if (requested_histories_.erase(sh))
            refused_histories_.failed(sh, clock_now(clock_));
        note_progress();
        return;
    }
    auto found = h2addr_.find(sh);
    auto asked = requested_histories_.find(sh);
    if (found == h2addr_.end() || asked == requested_histories_.end())
        return;
    auto wallet = wallet_.lock();
    auto network = network_.lock();
    if (!wallet || !network) {
        release();
        return;
    }
    const Address address = found->second;
    const json& result = response.result;
    print_error("receiving history", address.to_ui_string(), result.is_array() ? result.size() : 0);
    // Copied because the next line erases the entry it comes from.
    const std::optional<std::string> asked_status = asked->second;
    requested_histories_.erase(asked);

    TxHistory history;
    std::map<std::string, int64_t> fees;
    std::set<std::string> ids;
    bool unique = true;
    // The whole list is parsed into locals first, so a missing field or a wrong type in any item
    // leaves the wallet untouched. A null result has no items and reads as an empty history.
    try {
        for (const json& item : result) {
            std::string tx_hash = item.at("tx_hash").get<std::string>();
            const int height = item.at("height").get<int>();
            if (auto fee = item.find("fee"); fee != item.end() && fee->is_number_integer())
                fees[tx_hash] = fee->get<int64_t>();
            unique = ids.insert(tx_hash).second && unique;
            // The hash is moved away here, so its uses for the fee and the duplicate check have to
            // come earlier.
            history.emplace_back(std::move(tx_hash), height);
        }
    } catch (const std::exception&) {
        print_exception("bad history from server", sh);
        refused_histories_.failed(sh, clock_now(clock_));
        note_progress();
        return;
    }

    // Duplicates are refused before the status is looked at, so a matching hash does not let them
    // through.
    if (!unique) {
        print_error("error: server history has non-unique txids:", address.to_ui_string());
        refused_histories_.failed(sh, clock_now(clock_));
    } else {
        const std::optional<std::string> status = get_status(history);
        const std::optional<std::string> latest = latest_status_[sh];
        // The status may change while a request is in flight. A reply matching the newer status is
        // final; one matching the status asked for is stored too, but the history is then asked
        // for again. A reply matching neither is not stored, just asked for again.
        if (status == latest || status == asked_status) {
            refused_histories_.forget(sh);
            wallet->receive_history_callback(address, history, fees);
            // Failed fetches of this address that it no longer lists are not wanted any more.
            std::vector<std::string> unwanted;
            // Collected first and forgotten afterwards, since forget_failed_tx() erases from the
            // map being walked.
            for (const auto& entry : failed_tx_info_) {
                const std::string& tx_hash = entry.first;
                if (entry.second.second == sh &&
                    std::none_of(history.begin(), history.end(),
                                 [&](const auto& e) { return e.first == tx_hash; }))
                    unwanted.push_back(tx_hash);
            }
            for (const std::string& tx_hash : unwanted)
                forget_failed_tx(tx_hash);
            request_missing_txs(history, sh, *wallet, *network);
            if (status != latest)
                reask_history(sh, *network);
        } else {
            reask_history(sh, *network);
        }
    }
    check_change_scripthash(sh, *wallet);
    note_progress();
}

void Synchronizer::on_transaction(const ServerResponse& response) {
    if (stale(response))
        return;
    const std::string tx_hash = first_param(response);
    int tx_height = 0;
    bool requested = false;
    // The height noted at request time is handed to the wallet later, as it is not read from the
    // answer. The flag keeps a failed answer that nobody waited for out of the retry queue.
    if (auto it = requested_tx_.find(tx_hash); it != requested_tx_.end()) {
        tx_height = it->second;
        requested = true;
        requested_tx_.erase(it);
    }
    std::optional<std::string> sh;
    if (auto it = requested_tx_sh_.find(tx_hash); it != requested_tx_sh_.end()) {
        sh = it->second;
        requested_tx_sh_.erase(it);
        if (auto set = requested_tx_by_sh_.find(*sh); set != requested_tx_by_sh_.end()) {
            set->second.erase(tx_hash);
            // An empty set has to go as well: check_change_scripthash() tests whether the key
            // exists, not how many transactions remain under it.
            if (set->second.empty())
                requested_tx_by_sh_.erase(set);
        }
    }
    auto wallet = wallet_.lock();
    auto network = network_.lock();
    if (!wallet || !network) {
        release();
        return;
    }
    bool received = false;
    if (response.has_error()) {
        print_error("error for tx_hash", tx_hash + ", skipping");
    } else {
        TransactionPtr tx;
        try {
            tx = std::make_shared<Transaction>(response.result);
            tx->deserialize();
        } catch (const std::exception&) {
            print_exception("cannot deserialize transaction, skipping", tx_hash);
            tx.reset();
        }
        if (tx) {
            // The id is computed from the received data, and only a transaction with the id that
            // was asked for reaches the wallet. One without an id compares as an empty string.
            const std::string computed = tx->txid_fast().value_or("");
            if (computed != tx_hash) {
                print_error("received tx does not match expected txid (" + computed +
                            " != " + tx_hash + "), skipping");
            } else {
                received = true;
                forget_failed_tx(tx_hash);
                wallet->receive_tx_callback(tx_hash, tx, tx_height);
                // The raw form is hex, two digits a byte, so 500 digits are logged as 250 bytes.
                print_error("received tx", tx_hash, "height:", tx_height,
                            "bytes:", tx->raw().value_or("").size() / 2);
                network->trigger_callback(
                    "new_transaction",
                    {std::any(std::shared_ptr<const Transaction>(tx)), wallet->event_object()});
                // Sent when the last outstanding transaction is in, so a large batch does not
                // cause one such event per transaction.
                if (requested_tx_.empty())
                    network->trigger_callback("wallet_updated", {wallet->event_object()});
            }
        }
    }
    // Skipped for now, asked again later: the history lists it, so the wallet needs it.
    if (requested && !received)
        tx_failed(tx_hash, tx_height, sh);
    // Runs after the pending entries were removed above; otherwise this transaction would itself
    // still block the address from becoming a candidate.
    if (sh)
        check_change_scripthash(*sh, *wallet);
    note_progress();
}

// ---------------------------------------------------------------------------------------------
// Retiring change subscriptions

bool Synchronizer::is_active_change_sub(const std::string& sh) const {
    // A subscription counts as active once the server has answered it with a status.
    return change_subs_.count(sh) && !requested_hashes_.count(sh);
}

// Decides afresh on each call, so an address leaves the candidates when a third transaction
// appears or a new request starts. Pending histories or transactions rule it out because the
// wallet's balance may not be complete yet.
void Synchronizer::check_change_scripthash(const std::string& sh, SynchronizerHost& wallet) {
    if (!limit_change_subs_)
        return;
    bool candidate = false;
    auto found = h2addr_.find(sh);
    if (found != h2addr_.end() && change_scripthashes_.count(sh) &&
        !requested_tx_by_sh_.count(sh) && !requested_histories_.count(sh) &&
        is_active_change_sub(sh)) {
        // Paid once and spent once, nothing left: nothing more is expected there.
        candidate = wallet.get_address_history(found->second).size() == 2 &&
                    wallet.get_addr_balance(found->second) == Balance{};
    }
    if (candidate)
        change_subs_expiry_candidates_.insert(sh);
    else
        change_subs_expiry_candidates_.erase(sh);
}

void Synchronizer::check_change_subs_limit(SynchronizerNetwork& network) {
    if (!limit_change_subs_)
        return;
    int64_t active = 0;
    // Adds 1 for a hash whose status has arrived and 0 for one still waiting.
    for (const std::string& sh : change_subs_)
        active += !requested_hashes_.count(sh);
    // With a limit of 1000 and 1003 active the excess is 3. If there are two candidates both are
    // retired and the count stays one above the limit until a later check.
    int64_t excess = active - limit_change_subs_;
    if (excess <= 0)
        return;
    std::vector<std::pair<uint64_t, std::string>> ordered;
    ordered.reserve(change_subs_expiry_candidates_.size());
    for (const std::string& sh : change_subs_expiry_candidates_) {
        // A hash without a sequence number gets the largest value and is therefore retired last.
        auto seq = change_scripthashes_.find(sh);
        ordered.emplace_back(
            seq == change_scripthashes_.end() ? std::numeric_limits<uint64_t>::max() : seq->second,
            sh);
    }
    // Pairs sort by sequence number first, so the change addresses seen earliest are given up
    // first.
    std::sort(ordered.begin(), ordered.end());
    std::vector<std::string> retired_now;
    for (const auto& [seq, sh] : ordered) {
        if (excess <= 0)
            break;
        // A candidate that is not active does not use up any of the excess.
        if (!is_active_change_sub(sh))
            continue;
        retired_now.push_back(sh);
        change_subs_expiry_candidates_.erase(sh);
        change_subs_.erase(sh);
        --excess;
    }
    {
        MutexLock g(lock);
        // Locked because other threads read this set. From here on subscribe_to_addresses() skips
        // these hashes, and save() carries them over to the next session.
        retired_.insert(retired_now.begin(), retired_now.end());
    }
    print_error("change_subs limit reached (" + std::to_string(limit_change_subs_) + "), retired",
                retired_now.size(), "change script hashes,", change_subs_.size(),
                "change subscriptions left");
    if (!retired_now.empty())
        network.unsubscribe_from_scripthashes(retired_now, status_cb_);
}

} // namespace zelvar
