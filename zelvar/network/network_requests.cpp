// What the layers above ask of the servers: requests with callbacks, batches, subscriptions with
// their cache, blocking questions, broadcasts, and the network events; and the routing of what
// the servers send back.

#include <algorithm>
#include <charconv>
#include <future>

#include "zelvar/base/decimal.h"
#include "zelvar/base/i18n.h"
#include "zelvar/network/network.h"
#include "zelvar/network/synchronizer.h"
#include "zelvar/network/verifier.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar {

namespace {

// Counted in code points, not bytes. handle_internally cuts a longer banner down to this length
// and still shows it.
constexpr size_t BANNER_MAX_CHARS = 16384;
// Also the prefix of the keys in subscriptions and sub_cache, so the text sent to the server and
// the text used for lookup must stay the same.
const char* const SCRIPTHASH_SUBSCRIBE = "blockchain.scripthash.subscribe";

// The member moved out of the object; null when it has none.
json take_member(json& object, const char* key) {
    const auto it = object.find(key);
    // After the move the key stays in the object with a null value, so the caller must not read
    // this member from it again.
    return it == object.end() ? json() : std::move(*it);
}

// The leading dot matters: "blockchain.scripthash.unsubscribe" does not end with ".subscribe", so
// an unsubscribe is never registered or cached as a subscription.
bool is_subscription(const std::string& method) { return method.ends_with(".subscribe"); }

// The first `n` code points of a valid UTF-8 text; the cut never splits a sequence.
std::string first_code_points(const std::string& text, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a sequence and are not counted. With n = 2 and the
        // bytes 61 C3 A9 62, the counted bytes are at 0, 1 and 3. The one at 3 finds count equal
        // to 2, so the cut keeps three bytes, which are two code points.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (count++ == n)
            return text.substr(0, i);
    }
    // Reached when the text has n code points or fewer; it is returned whole.
    return text;
}

// The satoshis of a relay fee in coins, from the digits the server wrote: an integer as it is,
// a double through its shortest round-trip text, which is exactly what the server sent for any
// value of up to 15 significant digits. Absent for anything else or out of range.
std::optional<int64_t> relay_fee_satoshis(const json& value) {
    std::optional<Decimal> coins;
    // is_number_integer is true for unsigned values too, hence the second test. The unsigned
    // branch below checks the upper bound first, because a value above INT64_MAX would turn
    // negative in the cast; such a value matches no branch and gives an absent fee.
    if (value.is_number_integer() && !value.is_number_unsigned())
        coins = Decimal(value.get<int64_t>());
    else if (value.is_number_unsigned() &&
             value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        coins = Decimal(static_cast<int64_t>(value.get<uint64_t>()));
    else if (value.is_number_float()) {
        // The buffer is ample for the shortest form of any double. That form may carry an
        // exponent: 0.00001 is written as 1e-05, which is shorter than the fixed notation, so the
        // parser has to accept both.
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<double>());
        if (ec == std::errc())
            coins = Decimal::parse(std::string_view(buf, end - buf));
    }
    if (!coins)
        return std::nullopt;
    // Eight decimal places turn coins into satoshis: 0.00001 becomes 1000. The conversion reports
    // a value it cannot represent by throwing, which is turned into an absent fee here so that a
    // bad number never leaves this function as an exception.
    try {
        return coins->scaled(8).to_int64();
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

bool contains(const std::string& text, const std::vector<const char*>& needles) {
    // The search is case-sensitive and finds a needle anywhere in the text. A caller that wants to
    // ignore case lowers the text first, as get_raw_tx_for_txid does.
    return std::any_of(needles.begin(), needles.end(),
                       [&](const char* n) { return text.find(n) != std::string::npos; });
}

// The deprecation warning for a legacy event name, empty for any other.
std::string legacy_warning(const std::string& event) {
    // Both register_callback and fire_event ask for this warning, so a legacy name is reported
    // when someone listens for it and again when someone fires it.
    const char* alternative = event == "updated"    ? "'blockchain_updated' and/or 'wallet_updated'"
                              : event == "verified" ? "'verified2'"
                                                    : nullptr;
    if (!alternative)
        return "";
    return fmt::format("Warning: Legacy '{}' callback is deprecated, it is recommended that you "
                       "instead use: {}. Please update your code.",
                       event, alternative);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Values

ServerResponse reshape_notification(const json& notification) {
    // Gives a notification the shape of an answer to the request that subscribed to it: params
    // hold what was asked, result holds the news. The same subscription_index then fits both, and
    // callbacks need not tell them apart.
    ServerResponse r;
    r.method = notification.value("method", "");
    json params = notification.value("params", json::array());
    // For params ["ab", "cd"] this leaves params ["ab"] and result "cd", so the index ends in
    // ":ab", as it did for the request. With no second element the result is null.
    if (r.method == SCRIPTHASH_SUBSCRIBE && params.is_array() && !params.empty()) {
        r.params = json::array({params[0]});
        r.result = params.size() > 1 ? params[1] : json();
    } else if (r.method == "blockchain.headers.subscribe" && params.is_array() && !params.empty()) {
        // The header itself arrives as the first param. Left there, it would become part of the
        // index; with empty params the index is the bare method name.
        r.params = json::array();
        r.result = params[0];
    } else {
        r.params = std::move(params);
        r.result = notification.value("result", json());
    }
    r.error = notification.value("error", json());
    return r;
}

std::string subscription_index(const std::string& method, const json& params) {
    // Only the first param enters the index: ["ab"] gives "method:ab" and an empty list gives
    // "method". Requests that differ in later params, such as a merkle request for one hash at two
    // heights, share an index, so code that needs an exact match must still compare the params.
    if (!params.is_array() || params.empty())
        return method;
    const json& first = params[0];
    return method + ":" + (first.is_string() ? first.get<std::string>() : first.dump());
}

std::string error_text(const json& error) {
    // A string is returned without the JSON quotes; anything else, null included, comes out as its
    // JSON text.
    return error.is_string() ? error.get<std::string>() : error.dump();
}

// ---------------------------------------------------------------------------------------------
// Deferred calls

Network::InterfaceLock::InterfaceLock(const Network& network) : network_(network) {
    // Guards may nest on one thread. The depth is touched only while the mutex is held, and the
    // outermost guard alone records the owner, which is how defer_or_run and trigger_callback know
    // that a call has to wait.
    network_.interface_lock.lock();
    if (network_.interface_depth_++ == 0)
        network_.interface_owner_ = std::this_thread::get_id();
}

Network::InterfaceLock::~InterfaceLock() {
    std::vector<std::function<void()>> calls;
    // Only the outermost guard collects the deferred calls; an inner one leaves them queued and
    // runs an empty list. The swap and the clearing of the owner come before the unlock, because
    // the next holder writes the same fields.
    if (--network_.interface_depth_ == 0) {
        calls.swap(network_.deferred_);
        network_.interface_owner_ = std::thread::id();
    }
    network_.interface_lock.unlock();
    // Runs after the unlock, so callbacks can take other locks or block without holding up users
    // of the interfaces. As this is a destructor, it relies on run_deferred to catch what the
    // calls throw.
    network_.run_deferred(calls);
}

void Network::defer_or_run(std::function<void()> call) const {
    // A thread writes only its own id as owner, so equality means that this very thread holds the
    // interface lock. The call then waits for the outermost InterfaceLock to end; otherwise it
    // runs before this method returns.
    if (interface_owner_ == std::this_thread::get_id()) {
        deferred_.push_back(std::move(call));
        return;
    }
    // Goes through run_deferred for one call too, so that a failure is caught and logged the same
    // way on both paths.
    std::vector<std::function<void()>> now{std::move(call)};
    run_deferred(now);
}

void Network::run_deferred(std::vector<std::function<void()>>& calls) const {
    // Calls run in the order they were deferred, and one that fails does not keep the later ones
    // from running.
    for (auto& call : calls) {
        try {
            call();
        } catch (const std::exception&) {
            print_exception("deferred call failed");
        }
    }
}

void Network::call_request_callback(const RequestCallback& callback,
                                    const ServerResponse& response) const {
    // An exception from the callback ends here, so the routing loop and the other callbacks of the
    // same response carry on.
    try {
        callback->fn(response);
    } catch (const std::exception&) {
        print_exception("request callback", callback->name, "for", response.method, "failed");
    }
}

// ---------------------------------------------------------------------------------------------
// Events

void Network::register_callback(EventCallback callback, const std::vector<std::string>& events) {
    {
        LockGuard<RecursiveMutex> guard(lock);
        // No check for duplicates: a callback registered twice for an event is called twice for
        // it.
        for (const std::string& event : events)
            callbacks_[event].push_back(callback);
    }
    for (const std::string& event : events)
        if (std::string warning = legacy_warning(event); !warning.empty())
            print_error(warning);
}

void Network::unregister_callback(const EventCallback& callback) {
    LockGuard<RecursiveMutex> guard(lock);
    for (auto& [event, list] : callbacks_) {
        // Removes one entry for each event, the first found, so a callback registered twice must
        // be unregistered twice. A call_listeners already running works on its own copy and may
        // still call it once more.
        auto it = std::find(list.begin(), list.end(), callback);
        if (it != list.end())
            list.erase(it);
    }
}

size_t Network::callback_listener_count(const std::string& event) const {
    LockGuard<RecursiveMutex> guard(lock);
    auto it = callbacks_.find(event);
    return it == callbacks_.end() ? 0 : it->second.size();
}

void Network::trigger_callback(const std::string& event, const EventArgs& args) {
    // Under the interface lock the event is deferred, with name and arguments captured by value
    // since the caller's objects may be gone by then. Listeners thus get the values as they were
    // at the trigger, not as they are when the lock is released.
    if (interface_owner_ == std::this_thread::get_id())
        defer_or_run([this, event, args] { fire_event(event, args); });
    else
        fire_event(event, args);
}

void Network::fire_event(const std::string& event, const EventArgs& args) {
    if (std::string warning = legacy_warning(event); !warning.empty())
        print_error(warning);
    // The legacy events below are sent through call_listeners rather than fire_event, which spares
    // them the warning about code that itself triggers an old name.
    call_listeners(event, args);
    // Both new events stand in for the old "updated", which carries no arguments.
    if ((event == "blockchain_updated" || event == "wallet_updated") &&
        callback_listener_count("updated") > 0)
        call_listeners("updated", {});
    // The old "verified" event passes one argument, a tuple built from arguments 1 to 4 of
    // "verified2"; argument 0 has no place in it. If building the tuple fails, only the legacy
    // event is lost, since the listeners of "verified2" have already been called.
    if (event == "verified2" && callback_listener_count("verified") > 0) {
        try {
            std::tuple<std::string, int, int, int64_t> legacy(
                event_arg<std::string>(args, 1, event), event_arg<int>(args, 2, event),
                event_arg<int>(args, 3, event), event_arg<int64_t>(args, 4, event));
            call_listeners("verified", {std::any(std::move(legacy))});
        } catch (const std::exception&) {
            print_exception("legacy 'verified'");
        }
    }
}

void Network::call_listeners(const std::string& event, const EventArgs& args) {
    // The list is copied under the lock and the listeners are called without it. A listener may
    // therefore register or unregister callbacks without changing the vector being walked, and a
    // slow one does not block other threads.
    std::vector<EventCallback> listeners;
    {
        LockGuard<RecursiveMutex> guard(lock);
        auto it = callbacks_.find(event);
        if (it != callbacks_.end())
            listeners = it->second;
    }
    for (const EventCallback& callback : listeners) {
        try {
            callback->fn(event, args);
        } catch (const std::exception&) {
            print_exception("event callback", callback->name, "for", event, "failed");
        }
    }
}

std::vector<std::string> Network::interface_keys_locked() const {
    std::vector<std::string> keys;
    for (const auto& [key, _] : interfaces_)
        keys.push_back(key);
    return keys;
}

EventArgs Network::status_value_locked(const std::string& key) const {
    // Builds the arguments that go with each event key. The caller must hold the interface lock,
    // as the values come from fields that it guards; get_status_value and notify take it for
    // callers that do not.
    if (key == "status")
        return {connection_status_};
    if (key == "banner")
        return {banner_};
    if (key == "blockchain_updated") {
        const auto chain = blockchain_locked();
        // The first number is the height of the local chain, the second the tip reported by the
        // main server. Each is 0 when there is no chain or no main server.
        return {std::pair<int, int>(chain ? chain->height() : 0,
                                    static_cast<int>(interface_ ? interface_->tip : 0))};
    }
    if (key == "servers")
        return {get_servers_locked()};
    if (key == "interfaces")
        return {interface_keys_locked()};
    if (key == "proxy")
        return {proxy_};
    if (key == "fee")
        return {std::map<int, int64_t>()};
    if (key == "updated")
        return {};
    // An unknown key is a mistake in the calling code, hence a logic_error and not an empty value.
    throw std::logic_error(fmt::format("unexpected trigger key {}", key));
}

EventArgs Network::get_status_value(const std::string& key) const {
    InterfaceLock guard(*this);
    return status_value_locked(key);
}

void Network::notify_locked(const std::string& key) {
    // The value is read now, under the lock, while the listeners run only after the outermost
    // InterfaceLock of this thread has ended.
    trigger_callback(key, status_value_locked(key));
}

void Network::notify(const std::string& key) {
    // Unless the caller already holds the lock, this guard is the outermost one, so the listeners
    // have run by the time notify returns.
    InterfaceLock guard(*this);
    notify_locked(key);
}

// ---------------------------------------------------------------------------------------------
// Small queries

bool Network::is_up_to_date() const {
    MutexLock guard(requests_lock_);
    // Requests queued without a callback never enter this table, so the housekeeping requests of
    // send_subscriptions do not count as outstanding work.
    return unanswered_requests.empty();
}

std::optional<std::string> Network::get_donation_address() const {
    InterfaceLock guard(*this);
    // The stored address belongs to a server; without a main server it is withheld, although the
    // field may still hold the last one received.
    if (!interface_)
        return std::nullopt;
    return donation_address_;
}

std::string Network::banner() const {
    InterfaceLock guard(*this);
    return banner_;
}

std::optional<int64_t> Network::relay_fee() const {
    InterfaceLock guard(*this);
    return relay_fee_;
}

// ---------------------------------------------------------------------------------------------
// Requests

std::optional<int64_t> Network::queue_request(const std::string& method, json params,
                                              RequestTarget target, RequestCallback callback,
                                              std::optional<size_t> max_qlen) {
    std::optional<int64_t> id;
    {
        // The scope releases the lock before the wake-up below, so the network thread does not
        // wake just to wait for this thread.
        InterfaceLock guard(*this);
        id = queue_request_locked(method, std::move(params), target, std::move(callback), max_qlen);
    }
    // A caller on another thread must not wait out the loop's 0.1 s for its request to go.
    if (id && !on_network_thread())
        interrupt_wait();
    return id;
}

std::optional<int64_t> Network::queue_request_locked(const std::string& method, json params,
                                                     const RequestTarget& target,
                                                     RequestCallback callback,
                                                     std::optional<size_t> max_qlen) {
    std::shared_ptr<Interface> interface;
    if (std::holds_alternative<MainServer>(target)) {
        // May be null. A request with a callback is then still recorded and goes out later; see
        // the end of this method.
        interface = interface_;
    } else if (std::holds_alternative<RandomServer>(target)) {
        // Must be tested before the distribution is built: its upper bound is inclusive, and
        // size() - 1 would wrap around for an empty map. With three interfaces the pick is 0, 1 or
        // 2.
        if (interfaces_.empty())
            return std::nullopt;
        std::uniform_int_distribution<size_t> pick(0, interfaces_.size() - 1);
        interface = std::next(interfaces_.begin(), static_cast<long>(pick(rng_)))->second;
    } else {
        interface = std::get<std::shared_ptr<Interface>>(target);
    }
    // Taken before the limit is checked, so a refused request leaves a gap in the ids. Nothing
    // here depends on them being consecutive.
    const int64_t id = next_request_id();
    if (callback) {
        MutexLock guard(requests_lock_);
        // The limit is compared with the whole table, not with this callback's share. With a limit
        // of 10, a request is accepted at 9 unanswered requests and refused at 10. Requests
        // without a callback skip the check.
        if (max_qlen && unanswered_requests.size() >= *max_qlen)
            return std::nullopt;
        // Recorded before the request is handed to the interface, so that an answer always finds
        // its entry. The params are copied because they are still needed for sending.
        add_client_request(id, ClientRequest{method, params, std::move(callback)});
    } else if (!interface) {
        // Without a callback the request is not in the table, so with no server to take it, it
        // would vanish silently.
        throw std::logic_error(fmt::format("queue_request: No interface! (request={} params={})",
                                           method, params.dump()));
    }
    // With no main server the request stays in the table until send_subscriptions queues it again
    // for the next one. It gets a fresh id then, so the id returned here is not a lasting name for
    // the request.
    if (interface)
        interface->queue_request(method, std::move(params), id);
    return id;
}

void Network::add_client_request(int64_t id, ClientRequest request) {
    // The caller holds requests_lock_. Two tables describe one request, by callback and index and
    // by id, and they must change together. The first is keyed by the raw address of the callback;
    // the entry in the second holds the callback itself. The index has to be computed before the
    // request is moved away.
    requests_by_callback_[request.callback.get()]
                         [subscription_index(request.method, request.params)]
                             .insert(id);
    unanswered_requests.emplace(id, std::move(request));
}

void Network::send(std::vector<ServerRequest> requests, RequestCallback callback) {
    // An empty batch is dropped, and its callback is never called.
    if (requests.empty())
        return;
    {
        MutexLock guard(pending_sends_lock);
        // Nothing is sent from here. The batch waits for process_pending_sends, which also
        // registers subscriptions and consults the cache, so this works from any thread and
        // without a main server.
        pending_sends.emplace_back(std::move(requests), std::move(callback));
    }
    // On the network thread there is no wait to interrupt.
    if (!on_network_thread())
        interrupt_wait();
}

void Network::subscribe_to_scripthashes(const std::vector<std::string>& scripthashes,
                                        RequestCallback callback) {
    std::vector<ServerRequest> requests;
    requests.reserve(scripthashes.size());
    // All the hashes share one callback, which tells them apart by the first param of the response
    // it gets.
    for (const std::string& sh : scripthashes)
        requests.push_back({SCRIPTHASH_SUBSCRIBE, json::array({sh})});
    send(std::move(requests), std::move(callback));
}

void Network::request_scripthash_history(const std::string& scripthash, RequestCallback callback) {
    send({{"blockchain.scripthash.get_history", json::array({scripthash})}}, std::move(callback));
}

size_t Network::cancel_in_table(const RequestCallback& callback,
                                const std::optional<std::string>& method,
                                const std::optional<json>& params) {
    // The caller holds requests_lock_. An absent method or params matches everything, so with both
    // absent all requests of the callback go. The result counts requests removed from
    // unanswered_requests.
    auto owner = requests_by_callback_.find(callback.get());
    if (owner == requests_by_callback_.end())
        return 0;
    auto& by_index = owner->second;
    std::vector<std::map<std::string, std::set<int64_t>>::iterator> groups;
    if (method && params) {
        // Requests of equal method and params share their index: the lookup costs what it
        // removes.
        if (auto it = by_index.find(subscription_index(*method, *params)); it != by_index.end())
            groups.push_back(it);
    } else {
        // With one criterion or none the index cannot be computed, so every group of this callback
        // is examined.
        for (auto it = by_index.begin(); it != by_index.end(); ++it)
            groups.push_back(it);
    }
    size_t removed = 0;
    for (auto group : groups) {
        std::set<int64_t>& ids = group->second;
        for (auto id = ids.begin(); id != ids.end();) {
            // Even within one group the exact params are compared, since the index covers only the
            // first. Cancelling ["h", 5] leaves ["h", 6] in place although both are filed under
            // the same index. An id with no entry left is cleared away without being counted.
            auto entry = unanswered_requests.find(*id);
            if (entry != unanswered_requests.end() &&
                ((method && entry->second.method != *method) ||
                 (params && entry->second.params != *params))) {
                ++id;
                continue;
            }
            if (entry != unanswered_requests.end()) {
                unanswered_requests.erase(entry);
                ++removed;
            }
            id = ids.erase(id);
        }
        // Erasing from a std::map invalidates only the iterator of the erased element, so the
        // others collected in groups stay usable.
        if (ids.empty())
            by_index.erase(group);
    }
    // Empty levels are removed so that the address of a callback that no longer has requests does
    // not linger as a key.
    if (by_index.empty())
        requests_by_callback_.erase(owner);
    return removed;
}

size_t Network::cancel_in_pending(const RequestCallback& callback,
                                  const std::function<bool(const ServerRequest&)>& matches) {
    MutexLock guard(pending_sends_lock);
    size_t removed = 0;
    for (auto batch = pending_sends.begin(); batch != pending_sends.end();) {
        // Batches are matched by callback first; the predicate then selects single requests, so a
        // batch can lose some and keep the rest.
        if (batch->second != callback) {
            ++batch;
            continue;
        }
        removed += std::erase_if(batch->first, matches);
        // A batch left empty is removed whole; erase returns the next position, which takes the
        // place of the increment.
        batch = batch->first.empty() ? pending_sends.erase(batch) : std::next(batch);
    }
    return removed;
}

void Network::cancel_requests(const RequestCallback& callback,
                              const std::optional<std::string>& method,
                              const std::optional<json>& params) {
    // Batches sent without a callback carry a null one and would all match a null argument below,
    // so null means that there is nothing to cancel.
    if (!callback)
        return;
    size_t in_table;
    {
        // The two locks are taken one after the other, never together. An answer that
        // process_responses has already taken out of the table is past cancelling and still
        // reaches the callback.
        MutexLock guard(requests_lock_);
        in_table = cancel_in_table(callback, method, params);
    }
    size_t in_pending = cancel_in_pending(callback, [&](const ServerRequest& r) {
        return (!method || r.method == *method) && (!params || r.params == *params);
    });
    if (in_table || in_pending)
        print_error(fmt::format("cancel_requests: {} queued and {} pending request(s) of {}",
                                in_table, in_pending, callback->name));
}

void Network::unsubscribe_from_scripthashes(const std::vector<std::string>& scripthashes,
                                            const RequestCallback& callback) {
    std::vector<ServerRequest> unsubs;
    std::set<std::string> cancelled;
    size_t in_table = 0;
    {
        // Locks are taken in the order interface lock, lock, requests_lock_, as send_subscriptions
        // does too. Keeping that order everywhere is what prevents two threads from waiting for
        // each other.
        InterfaceLock guard(*this);
        LockGuard<RecursiveMutex> subs_guard(lock);
        auto mine = subscriptions_by_callback_.find(callback.get());
        for (const std::string& sh : scripthashes) {
            const json params = json::array({sh});
            {
                MutexLock table_guard(requests_lock_);
                in_table += cancel_in_table(callback, std::string(SCRIPTHASH_SUBSCRIBE), params);
            }
            // Noted even if no subscription exists yet: the subscribe request may still sit in a
            // pending batch, and the pass after this block has to find it.
            cancelled.insert(sh);
            const std::string k = subscription_index(SCRIPTHASH_SUBSCRIBE, params);
            auto sub = subscriptions.find(k);
            if (sub == subscriptions.end())
                continue;
            std::erase(sub->second, callback);
            if (mine != subscriptions_by_callback_.end())
                mine->second.erase(k);
            // Other callbacks still listen to this hash, so the server's subscription, the address
            // and the cached status must remain.
            if (!sub->second.empty())
                continue;
            // With the last listener gone the three records go together. A leftover address would
            // be looked at again on the next server change, and a leftover cache entry would
            // answer a later subscriber with a status the server no longer updates.
            subscriptions.erase(sub);
            subscribed_addresses.erase(sh);
            sub_cache.erase(k);
            unsubs.push_back({"blockchain.scripthash.unsubscribe", params});
        }
        if (mine != subscriptions_by_callback_.end() && mine->second.empty())
            subscriptions_by_callback_.erase(mine);
    }
    // One pass over the pending batches for all the hashes.
    size_t in_pending = cancel_in_pending(callback, [&](const ServerRequest& r) {
        // Matches the shape that subscribe_to_scripthashes builds: one string as the only param.
        // The type is tested before the conversion, which would throw on anything else.
        return r.method == SCRIPTHASH_SUBSCRIBE && r.params.is_array() && r.params.size() == 1 &&
               r.params[0].is_string() && cancelled.count(r.params[0].get<std::string>());
    });
    if (in_table || in_pending)
        print_error(fmt::format("unsubscribe_from_scripthashes: cancelled {} queued and {} "
                                "pending request(s)",
                                in_table, in_pending));
    if (unsubs.empty())
        return;
    print_error("Sending unsub for", unsubs.size(), "scripthash(es) ...");
    // Sent after the locks are released. The callback only logs the reply and captures nothing, so
    // it does not matter how late it is called.
    send(std::move(unsubs),
         make_request_callback(
             [](const ServerResponse& r) {
                 zelvar::print_error(
                     "[network]",
                     fmt::format("Got {} response for {}: {}", r.method,
                                 r.params.empty() ? "" : error_text(r.params[0]),
                                 r.has_error() ? error_text(r.error) : r.result.dump()));
             },
             "unsubscribe"));
}

void Network::unsubscribe(const RequestCallback& callback) {
    size_t subs = 0;
    {
        // Removes the callback from every subscription and drops its pending batches. Nothing is
        // sent to the server: an address left without listeners stays in subscribed_addresses
        // until send_subscriptions finds it defunct. Requests already in the table of unanswered
        // ones are left alone; cancel_requests handles those.
        LockGuard<RecursiveMutex> guard(lock);
        auto mine = subscriptions_by_callback_.find(callback.get());
        if (mine != subscriptions_by_callback_.end()) {
            for (const std::string& k : mine->second) {
                auto sub = subscriptions.find(k);
                if (sub == subscriptions.end())
                    continue;
                std::erase(sub->second, callback);
                ++subs;
                if (sub->second.empty())
                    subscriptions.erase(sub);
            }
            subscriptions_by_callback_.erase(mine);
        }
    }
    size_t batches = 0;
    {
        MutexLock guard(pending_sends_lock);
        // Whole batches go here, whatever methods they contain, unlike cancel_requests, which can
        // pick single requests.
        batches = std::erase_if(pending_sends,
                                [&](const PendingSend& p) { return p.second == callback; });
    }
    print_error(fmt::format("unsubscribe: removed from {} subscription(s), {} pending batch(es)",
                            subs, batches));
}

void Network::queue_request(const std::string& method, const json& params, bool random_server,
                            TxFetchNetwork::CallbackPtr callback) {
    RequestCallback handle;
    {
        MutexLock guard(requests_lock_);
        // The keys are weak references, so an entry does not keep its callback alive; entries
        // whose callback is gone are swept out on each call.
        std::erase_if(fetch_handles_, [](const auto& kv) { return kv.first.expired(); });
        // One callback always maps to the same handle while it lives. Requests are filed under the
        // handle's address, so cancel_requests can find all of them only if they share it.
        RequestCallback& slot = fetch_handles_[callback];
        if (!slot)
            slot = make_request_callback(
                [weak =
                     std::weak_ptr<TxFetchNetwork::Callback>(callback)](const ServerResponse& r) {
                    // The handle holds the callback weakly, so a request in flight does not
                    // prolong its life, and an answer that comes after its end is dropped.
                    if (auto fn = weak.lock())
                        (*fn)(r.to_json());
                },
                "fetch_input_data");
        handle = slot;
    }
    // Outside the block on purpose: the queue_request called here takes the interface lock and
    // then requests_lock_, and holding the latter already would reverse that order.
    if (random_server)
        queue_request(method, params, RandomServer{}, std::move(handle));
    else
        queue_request(method, params, MainServer{}, std::move(handle));
}

void Network::cancel_requests(const TxFetchNetwork::CallbackPtr& callback) {
    RequestCallback handle;
    {
        MutexLock guard(requests_lock_);
        auto it = fetch_handles_.find(callback);
        if (it == fetch_handles_.end())
            return;
        // The handle is moved out so that requests_lock_ can be released before cancel_requests,
        // which takes the same lock again.
        handle = std::move(it->second);
        fetch_handles_.erase(it);
    }
    cancel_requests(handle);
}

// ---------------------------------------------------------------------------------------------
// The network thread: pending sends, renewal on a new main server, routing

void Network::process_pending_sends() {
    InterfaceLock guard(*this);
    // Without a main server the batches stay where they are and are tried again on a later call.
    if (!interface_)
        return;
    std::vector<PendingSend> batches;
    {
        MutexLock pending_guard(pending_sends_lock);
        // Emptying the queue in one swap keeps the lock short, so other threads can call send
        // while this batch list is worked through.
        batches.swap(pending_sends);
    }
    for (auto& batch : batches) {
        const RequestCallback& callback = batch.second;
        for (ServerRequest& request : batch.first) {
            if (callback && is_subscription(request.method)) {
                const std::string k = subscription_index(request.method, request.params);
                {
                    LockGuard<RecursiveMutex> subs_guard(lock);
                    auto& list = subscriptions[k];
                    // A callback that subscribes twice to the same index is listed once, so a
                    // notification reaches it once. Both tables are updated together, since
                    // unsubscribe starts from the one keyed by callback.
                    if (std::find(list.begin(), list.end(), callback) == list.end()) {
                        list.push_back(callback);
                        subscriptions_by_callback_[callback.get()].insert(k);
                    }
                }
                // A cached answer means that the main server has already answered this
                // subscription, so no request is needed: the newcomer gets the latest known status
                // and later notifications through the list. The call is deferred because the
                // interface lock is held here.
                if (auto hit = sub_cache.find(k); hit != sub_cache.end()) {
                    print_error("cache hit", k);
                    defer_or_run([this, callback, response = hit->second] {
                        call_request_callback(callback, response);
                    });
                    continue;
                }
            }
            // The callback is copied, not moved, because the remaining requests of the batch need
            // it as well.
            queue_request_locked(request.method, std::move(request.params), MainServer{}, callback,
                                 std::nullopt);
        }
    }
}

void Network::send_subscriptions() {
    // Precondition: the interface lock is held and a main server is set, because the requests
    // without a callback below throw when there is none. The cached answers came from the previous
    // server and must not be served as those of the new one.
    sub_cache.clear();
    std::map<int64_t, ClientRequest> old;
    {
        MutexLock guard(requests_lock_);
        // Both tables are emptied together and then refilled by queue_request_locked under new
        // ids. A late answer to an old id therefore finds no entry, and the request is not
        // answered twice.
        old.swap(unanswered_requests);
        requests_by_callback_.clear();
    }
    // No limit is passed, so none of the carried-over requests is refused because of the length of
    // the table.
    for (auto& [id, request] : old)
        queue_request_locked(request.method, std::move(request.params), MainServer{},
                             std::move(request.callback), std::nullopt);
    // These need no callback: handle_internally stores what they bring.
    for (const char* method : {"server.banner", "server.donation_address", "server.peers.subscribe",
                               "blockchain.relayfee"})
        queue_request_locked(method, json::array(), MainServer{}, {}, std::nullopt);
    size_t renewed = 0, defunct = 0;
    {
        LockGuard<RecursiveMutex> subs_guard(lock);
        // The renewals carry no callback either. Their answers find no entry in
        // unanswered_requests, so process_responses hands them to all listeners in subscriptions,
        // which tells each of them the status according to the new server.
        for (auto sh = subscribed_addresses.begin(); sh != subscribed_addresses.end();) {
            const json params = json::array({*sh});
            auto sub = subscriptions.find(subscription_index(SCRIPTHASH_SUBSCRIBE, params));
            if (sub != subscriptions.end() && !sub->second.empty()) {
                queue_request_locked(SCRIPTHASH_SUBSCRIBE, params, MainServer{}, {}, std::nullopt);
                ++renewed;
                ++sh;
            } else {
                // An address nobody listens to any more, for instance after unsubscribe, is
                // dropped here instead of being renewed.
                if (sub != subscriptions.end())
                    subscriptions.erase(sub);
                sh = subscribed_addresses.erase(sh);
                ++defunct;
            }
        }
    }
    print_error(fmt::format("sent subscriptions to {}: {} request(s), {} subscription(s), {} "
                            "defunct subscription(s)",
                            interface_ ? interface_->server : "", old.size(), renewed, defunct));
}

void Network::process_responses(const std::shared_ptr<Interface>& interface) {
    for (auto& item : interface->get_responses()) {
        const std::optional<RequestTriple>& request = item.first;
        std::optional<json>& raw = item.second;
        // An item without a message stands for a lost connection; the rest of the list is
        // abandoned.
        if (!raw) {
            connection_down(interface->server);
            return;
        }
        ServerResponse response;
        std::vector<RequestCallback> callbacks;
        std::string k;
        // An item with a request is the answer to it; one without is a notification that the
        // server sent on its own.
        if (request) {
            response.id = request->id;
            response.method = request->method;
            response.params = request->params;
            // Moved, not copied: a chunk of headers is a third of a megabyte of text.
            response.result = take_member(*raw, "result");
            response.error = take_member(*raw, "error");
            k = subscription_index(request->method, request->params);
            std::optional<ClientRequest> client;
            {
                MutexLock guard(requests_lock_);
                auto it = unanswered_requests.find(request->id);
                if (it != unanswered_requests.end()) {
                    // Taken out of the table under the lock, so that one answer serves one entry
                    // and a concurrent cancel_requests sees it either whole or gone. The index
                    // table is trimmed in step, up to the callback's own entry.
                    client = std::move(it->second);
                    unanswered_requests.erase(it);
                    auto owner = requests_by_callback_.find(client->callback.get());
                    if (owner != requests_by_callback_.end()) {
                        auto ids = owner->second.find(k);
                        if (ids != owner->second.end()) {
                            ids->second.erase(request->id);
                            if (ids->second.empty())
                                owner->second.erase(ids);
                        }
                        if (owner->second.empty())
                            requests_by_callback_.erase(owner);
                    }
                }
            }
            LockGuard<RecursiveMutex> subs_guard(lock);
            if (client) {
                // Only a log line: requests may go to a random or a chosen server, and such
                // answers are delivered like any other.
                if (interface != interface_)
                    print_error("advisory: response from non-primary", interface->server);
                // An answer to a request with a callback goes to that callback alone, even for a
                // subscription, because other listeners have asked for themselves. Without an
                // entry, as for a renewal, the whole list of listeners gets it.
                callbacks.push_back(std::move(client->callback));
            } else if (auto sub = subscriptions.find(k); sub != subscriptions.end()) {
                callbacks = sub->second;
            }
            // Recorded only once an answer is in. Until then the request sits in
            // unanswered_requests, and send_subscriptions carries it to a new server from there.
            if (request->method == SCRIPTHASH_SUBSCRIBE && request->params.is_array() &&
                !request->params.empty() && request->params[0].is_string())
                subscribed_addresses.insert(request->params[0].get<std::string>());
        } else {
            response = reshape_notification(*raw);
            // The index of the reshaped params: a tip notification then meets the one entry
            // of its subscription instead of adding one per header.
            k = subscription_index(response.method, response.params);
            LockGuard<RecursiveMutex> subs_guard(lock);
            if (auto sub = subscriptions.find(k); sub != subscriptions.end())
                callbacks = sub->second;
        }
        // Only the main server's answers may answer later subscribers.
        if (is_subscription(response.method) && interface == interface_)
            sub_cache[k] = response;
        bool dropped = false;
        try {
            // Runs before the callbacks, so that whatever they ask of the network already reflects
            // this response.
            handle_internally(interface, request, response);
        } catch (const std::exception& e) {
            print_error("bad server response for", response.method, e.what(),
                        response.to_json().dump());
            connection_down(interface->server);
            // The callbacks for this response are still called below; only the responses after it
            // are given up.
            dropped = true;
        }
        // Each call gets its own copy of the response, as it may run after this loop has moved on.
        // If this thread holds the interface lock, the calls wait for its release.
        for (RequestCallback& callback : callbacks)
            defer_or_run([this, callback = std::move(callback), response] {
                call_request_callback(callback, response);
            });
        if (dropped)
            return;
    }
}

// Only the header handlers may throw here; the routing drops their server.
void Network::handle_internally(const std::shared_ptr<Interface>& interface,
                                const std::optional<RequestTriple>& request,
                                const ServerResponse& response) {
    const std::string& method = response.method;
    // An error reply to most of these methods is ignored and leaves the stored values as they
    // were. The two block header handlers are the exception: they get the response with its error
    // and decide for themselves.
    const bool ok = !response.has_error();
    if (method == "server.version") {
        if (ok && response.result.is_array())
            interface->server_version = response.result;
    } else if (method == "blockchain.headers.subscribe") {
        if (ok)
            on_notify_header(interface, response.result);
    } else if (method == "server.peers.subscribe") {
        if (ok && response.result.is_array()) {
            // The stored list is replaced before notify_locked, which reads the value for the
            // event from the current state.
            irc_servers_ = parse_servers(response.result);
            notify_locked("servers");
        }
    } else if (method == "server.banner") {
        if (ok && response.result.is_string()) {
            banner_ = first_code_points(response.result.get<std::string>(), BANNER_MAX_CHARS);
            notify_locked("banner");
        }
    } else if (method == "server.donation_address") {
        if (ok && response.result.is_string())
            donation_address_ = response.result.get<std::string>();
    } else if (method == "blockchain.relayfee") {
        if (ok)
            on_relay_fee(response);
    } else if (method == "blockchain.block.headers") {
        on_block_headers(interface, request, response);
    } else if (method == "blockchain.block.header") {
        on_header(interface, request, response);
    }
}

void Network::on_relay_fee(const ServerResponse& response) {
    std::optional<int64_t> fee = relay_fee_satoshis(response.result);
    // An unusable fee is logged and the previous one kept. It does not throw, so it does not cost
    // the server its connection.
    if (!fee) {
        print_error("bad server data in blockchain.relayfee:", response.result.dump());
        return;
    }
    relay_fee_ = fee;
    print_error("relayfee", *fee);
}

// ---------------------------------------------------------------------------------------------
// Blocking questions and broadcasts

ServerResponse Network::wait_for_answer(const ServerRequest& request, double timeout) {
    // The answer is delivered by the network thread, so waiting on that thread would block the
    // very work being waited for. Both checks throw logic_error, which marks a wrong call and
    // which the callers below let through rather than report as a network failure.
    if (on_network_thread())
        throw std::logic_error("synchronous_get called from the network thread");
    // The network thread needs the wallet lock for its callbacks: waiting under it deadlocks.
    if (WalletLock::thread_hold_count() != 0)
        throw std::logic_error("synchronous_get called with a wallet lock held");
    // Shared with the callback, so that a late answer finds live state and nothing else; set
    // once, whatever arrives after.
    struct Waiter {
        std::promise<ServerResponse> promise;
        std::atomic<bool> done{false};
    };
    auto waiter = std::make_shared<Waiter>();
    std::future<ServerResponse> answer = waiter->promise.get_future();
    RequestCallback callback = make_request_callback(
        [waiter](const ServerResponse& r) {
            // A promise accepts one value and throws on a second. The exchange lets the first
            // response in and turns later ones, such as a repeated delivery, into no-ops.
            if (!waiter->done.exchange(true))
                waiter->promise.set_value(r);
        },
        "synchronous_get");
    send({request}, callback);
    // Zero or a negative timeout becomes 10 ms, so the call always waits at least briefly.
    const double wait = timeout > 0 ? timeout : 0.01;
    if (answer.wait_for(std::chrono::duration<double>(wait)) != std::future_status::ready) {
        // Takes the request out of both the table and the pending batches, so it is not carried
        // over to the next server. An answer that slips in just before this is discarded; the
        // caller gets the timeout regardless.
        cancel_requests(callback);
        throw TimeoutException(_("Server did not answer"));
    }
    return answer.get();
}

WalletJobs Network::start_wallet_jobs(std::shared_ptr<Abstract_Wallet> wallet) {
    auto self = std::static_pointer_cast<Network>(shared_from_this());
    // The verifier first: the synchronizer's deliveries queue transactions for it.
    auto verifier = SPV::create(self, wallet, options_.clock, options_.job_retry);
    auto synchronizer = Synchronizer::create(wallet, self, options_.clock, options_.job_retry);
    // The jobs must be added before the wake-up, so that the network thread finds them when it
    // wakes.
    add_jobs({verifier, synchronizer});
    interrupt_wait();
    return {synchronizer, verifier};
}

std::shared_ptr<WalletVerifier> Network::start_verifier(std::shared_ptr<SPVDelegate> delegate) {
    // The verifier alone, for a delegate that needs no synchronizer.
    auto verifier = SPV::create(std::static_pointer_cast<Network>(shared_from_this()), delegate,
                                options_.clock, options_.job_retry);
    add_jobs({verifier});
    interrupt_wait();
    return verifier;
}

json Network::synchronous_get(const ServerRequest& request, double timeout) {
    ServerResponse r = wait_for_answer(request, timeout);
    // The exception carries the error as text and also as the server's own JSON, so callers can
    // examine the original.
    if (r.has_error())
        throw ServerError(error_text(r.error), r.error);
    return r.result;
}

std::pair<bool, std::string> Network::get_raw_tx_for_txid(const std::string& txid, double timeout) {
    std::string text;
    try {
        // Surrounding whitespace is stripped so that a pasted id still works. A string result is
        // the transaction; any other result is turned into text and goes through the same matching
        // as an error.
        json r = synchronous_get(
            {"blockchain.transaction.get", json::array({std::string(strip(txid))})}, timeout);
        if (r.is_string())
            return {true, r.get<std::string>()};
        text = r.dump();
    } catch (const TimeoutException&) {
        return {false, _("The server did not answer; network may be down.")};
    } catch (const ServerError& e) {
        text = error_text(e.server_msg);
    } catch (const std::logic_error&) {
        // Must stand before the handler for std::exception, which would otherwise turn a call from
        // the wrong thread or under a wallet lock into a message for the user.
        throw;
    } catch (const std::exception& e) {
        text = e.what();
    }
    print_error("get_raw_tx_for_txid:", text);
    // The needles below are in lower case, so the text is lowered once here. The first match
    // decides, and the unaltered text has already gone to the log.
    const std::string lower = ascii_lower(text);
    if (contains(lower, {"should be a transaction hash"}))
        return {false, _("Input data is not a transaction hash.")};
    if (contains(lower, {"still in the process of being indexed"}))
        return {false, _("This server is still indexing transactions. You should switch to "
                         "another server for now.")};
    if (contains(lower, {"no such"}))
        return {false, _("No such mempool or blockchain transaction exists.")};
    return {false, _("Could not retrieve transaction for the specified hash.")};
}

std::string Network::broadcast_transaction2(const Transaction& tx, double timeout) {
    const std::string txid = tx.txid().value_or("");
    // Blocks until the server replies; a timeout leaves as TimeoutException.
    ServerResponse r = wait_for_answer(
        {"blockchain.transaction.broadcast", json::array({tx.serialize()})}, timeout);
    if (r.has_error()) {
        print_error("broadcast_transaction2: server error:", error_text(r.error));
        // The text is meant for the user, while the second argument keeps the server's original
        // error.
        throw ServerErrorResponse(transmogrify_broadcast_response_for_gui(r.error), r.error);
    }
    // A result counts as success only if it is a string equal to the id computed locally. A
    // mismatch says that the reply is wrong, not that the transaction stayed off the network.
    if (!r.result.is_string() || r.result.get<std::string>() != txid) {
        print_error("broadcast_transaction2: server replied", r.result.dump(), "for", txid);
        throw TxHashMismatch(_("Server response does not match signed transaction ID."), r.result);
    }
    return txid;
}

std::optional<std::pair<bool, std::string>>
Network::broadcast_transaction(const Transaction& tx, RequestCallback callback, double timeout) {
    // With a callback the call returns at once with no value, and the callback gets the raw
    // response: neither the id check nor the rewording of errors is applied to it.
    if (callback) {
        send({{"blockchain.transaction.broadcast", json::array({tx.serialize()})}},
             std::move(callback));
        return std::nullopt;
    }
    try {
        // Without a callback the pair holds true and the transaction id, or false and a text
        // starting with "error: ".
        return std::pair<bool, std::string>(true, broadcast_transaction2(tx, timeout));
    } catch (const std::logic_error&) {
        throw;
    } catch (const std::exception& e) {
        return std::pair<bool, std::string>(false, std::string("error: ") + e.what());
    }
}

std::optional<int64_t> Network::get_merkle_for_transaction(const std::string& tx_hash, int height,
                                                           RequestCallback callback,
                                                           size_t max_qlen) {
    // An absent id means that the table had reached max_qlen and nothing was sent; the callback
    // will not be called for it.
    return queue_request("blockchain.transaction.get_merkle", json::array({tx_hash, height}),
                         MainServer{}, std::move(callback), max_qlen);
}

std::string Network::transmogrify_broadcast_response_for_gui(const json& server_msg) {
    const std::string msg = error_text(server_msg);
    // Handled ahead of the table because its text has to be filled in with the current dust
    // threshold.
    if (contains(msg, {"dust"}))
        return _f("Transaction could not be broadcast due to dust outputs (dust threshold is {} "
                  "satoshis).",
                  Abstract_Wallet::dust_threshold(get_instance().get()));
    struct Rule {
        // One matching needle is enough for the rule to apply.
        std::vector<const char*> needles;
        const char* message;
    };
    // The order counts, as the first rule that matches wins; broad needles such as "version" stand
    // near the end so that more specific ones are tried before them. N_ only marks the texts for
    // translation: the table is built once, and the lookup happens when a message is returned.
    static const Rule rules[] = {
        {{"Missing inputs", "Inputs unavailable", "bad-txns-inputs-spent",
          "bad-txns-inputs-missingorspent"},
         N_("Transaction could not be broadcast due to missing, already-spent, or otherwise "
            "invalid inputs.")},
        {{"transaction already in block chain"},
         N_("The transaction already exists in the blockchain.")},
        {{"insufficient priority", "rate limited free transaction", "min relay fee not met"},
         N_("The transaction was rejected due to paying insufficient fees.")},
        {{"mempool min fee not met", "mempool full"},
         N_("The transaction was rejected due to paying insufficient fees (possibly due to "
            "network congestion).")},
        {{"bad-txns-premature-spend-of-coinbase"},
         N_("Transaction could not be broadcast due to an attempt to spend a coinbase input "
            "before maturity.")},
        {{"txn-already-in-mempool", "txn-already-known"},
         N_("The transaction already exists in the server's mempool.")},
        {{"txn-mempool-conflict"},
         N_("The transaction conflicts with a transaction already in the server's mempool.")},
        {{"too-long-mempool-chain"},
         N_("The transaction was rejected due to having too many mempool ancestors. Wait for "
            "confirmations and try again.")},
        {{"bad-txns-nonstandard-inputs"},
         N_("The transaction was rejected due to its use of non-standard inputs.")},
        {{"absurdly-high-fee"},
         N_("The transaction was rejected because it specifies an absurdly high fee.")},
        {{"non-mandatory-script-verify-flag", "mandatory-script-verify-flag-failed",
          "upgrade-conditional-script-failure"},
         nullptr}, // two messages, below
        {{"tx-size", "bad-txns-oversize"},
         N_("The transaction was rejected because it is too large (in bytes).")},
        {{"scriptsig-size"},
         N_("The transaction was rejected because it contains a script that is too large.")},
        {{"scriptpubkey"},
         N_("The transaction was rejected because it contains a non-standard output script.")},
        {{"bare-multisig"},
         N_("The transaction was rejected because it contains a bare multisig output.")},
        {{"multi-op-return"},
         N_("The transaction was rejected because it contains multiple OP_RETURN outputs.")},
        {{"scriptsig-not-pushonly"},
         N_("The transaction was rejected because it contains non-push-only script sigs.")},
        {{"bad-txns-nonfinal", "non-BIP68-final"},
         N_("The transaction was rejected because it is not considered final according to "
            "network rules.")},
        {{"bad-txns-too-many-sigops", "bad-txn-sigops"},
         N_("The transaction was rejected because it contains too many signature-check "
            "opcodes.")},
        {{"bad-txns-inputvalues-outofrange", "bad-txns-vout-negative", "bad-txns-vout-toolarge",
          "bad-txns-txouttotal-toolarge"},
         N_("The transaction was rejected because its amounts are out of range.")},
        {{"bad-txns-in-belowout", "bad-txns-fee-outofrange"},
         N_("The transaction was rejected because it pays a negative or huge fee.")},
        {{"bad-tx-coinbase"},
         N_("The transaction was rejected because it is a coinbase transaction.")},
        {{"bad-txns-prevout-null", "bad-txns-inputs-duplicate"},
         N_("The transaction was rejected because it contains null or duplicate inputs.")},
        {{"bad-txns-vin-empty", "bad-txns-vout-empty"},
         N_("The transaction was rejected because it is has no inputs or no outputs.")},
        {{"bad-txns-undersize"}, N_("The transaction was rejected because it is too small.")},
        {{"version"}, N_("The transaction was rejected because it uses a non-standard version.")},
        {{"TX decode failed"}, N_("The transaction could not be decoded.")},
    };
    for (const Rule& rule : rules) {
        if (!contains(msg, rule.needles))
            continue;
        if (rule.message)
            return _(rule.message);
        // Only the script rule has no message of its own. "non-mandatory-script-verify-flag (Data
        // push larger than necessary)" matches it and gives the data push text; any other script
        // failure gives the general one.
        return contains(msg, {"push larger than necessary"})
                   ? _("The transaction was rejected due to a non-minimal data push")
                   : _("The transaction was rejected due to an error in script execution.");
    }
    // The server's wording is not shown to the user when no rule fits; broadcast_transaction2 has
    // logged it and attaches it to the exception.
    return _("An error occurred broadcasting the transaction");
}

} // namespace zelvar
