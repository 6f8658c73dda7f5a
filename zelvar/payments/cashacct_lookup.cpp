// Look-ups of Cash Accounts blocks on look-up servers, and the fan-out over several of them.

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "zelvar/base/json_depth.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/block_header.h"
#include "zelvar/chain/networks.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/network/http_client.h"
#include "zelvar/network/verifier.h"
#include "zelvar/payments/cashacct.h"

namespace zelvar::cashacct {

namespace {

constexpr const char* UNEXPECTED_RESPONSE = "Unexpected response";
constexpr const char* BAD_RESPONSE = "Bad response";
constexpr const char* NO_SERVERS = "no Cash Accounts look-up servers";
// Ample for a busy block's registrations; a larger reply is refused before it fills memory.
constexpr size_t MAX_REPLY_BYTES = 4 * 1024 * 1024;
constexpr long MAX_REDIRECTS = 5;
constexpr size_t HEADER_HEX = 2 * HEADER_SIZE;

std::string trimmed(std::string_view s) {
    // The parameter is an unsigned char because isspace is undefined for negative values, which a
    // plain char can have for bytes above 127.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

// A path segment: everything but the unreserved characters escaped, "/" included.
std::string escape_segment(std::string_view s) {
    // Works byte by byte, so a multi-byte character becomes several escapes. A slash inside a name
    // must not start a new path segment: a/b becomes a%2Fb.
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += char(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

bool is_http_url(std::string_view url) {
    const std::string head = ascii_lower(url.substr(0, 8));
    return head.starts_with("http://") || head.starts_with("https://");
}

std::string seconds_text(std::chrono::milliseconds d) {
    return fmt::format("{}", double(d.count()) / 1000.0);
}

// What a failed look-up writes: the error's text alone, as the errors are expected ones.
std::string message_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

// Errors travel as Error exceptions, whatever raised them.
std::exception_ptr as_error(std::exception_ptr e) {
    // An Error, or a type derived from it, is passed on unchanged, so a caller can still tell its
    // type. Other exceptions keep their message but lose their type.
    try {
        std::rethrow_exception(e);
    } catch (const Error&) {
        return e;
    } catch (const std::exception& x) {
        return std::make_exception_ptr(Error(x.what(), false));
    } catch (...) {
        return std::make_exception_ptr(Error("unknown error", false));
    }
}

// A value that counts as given: not null, false, zero or empty.
bool is_truthy(const json& v) {
    // fetch uses this to refuse a reply whose results are an empty list. An empty array or object
    // therefore counts as not given, just like null, zero or an empty string.
    if (v.is_null())
        return false;
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v != 0;
    if (v.is_string())
        return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

ThreadOptions lookup_thread_options() {
    ThreadOptions o;
    o.may_write_wallet = false;
    o.keeps_process_alive = false;
    return o;
}

// Asks one server for one block and returns the block's hash with its registrations. The hash, the
// transaction ids and the collision hashes are computed here from the header and transactions
// received. Malformed replies throw, while a transaction that does not hold exactly one
// registration is left out with a warning. Whether the header belongs to the local chain is not
// decided here but in verify_block_synch.
LookupResult fetch(const std::string& server, int number, const std::string& name,
                   const std::string& collision_prefix, std::chrono::milliseconds timeout) {
    std::string url = server;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    url += "/lookup/" + std::to_string(number);
    // A prefix counts just together with a name. Number 100, name Bob and prefix 12 give the path
    // /lookup/100/bob/12; without a name the path ends after the number and asks for the whole
    // block.
    if (!name.empty()) {
        url += "/" + escape_segment(ascii_lower(trimmed(name)));
        if (!collision_prefix.empty())
            url += "/" + escape_segment(trimmed(collision_prefix));
    }
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = timeout;
    request.max_redirects = MAX_REDIRECTS;
    request.max_body_bytes = MAX_REPLY_BYTES;
    const HttpResponse response = http_request(request);
    if (response.status >= 400)
        throw Error(http_status_error_text(response), false);

    const json reply = parse_outside_json(response.body, false);
    if (!reply.is_object() || !reply.contains("block") || !reply["block"].is_number_integer() ||
        !reply.contains("results") || !is_truthy(reply["results"]))
        throw Error(UNEXPECTED_RESPONSE, false);
    // Server text: the height is range-checked before any arithmetic.
    const json& block = reply["block"];
    // The JSON library keeps non-negative integers as unsigned, and one above the signed 64-bit
    // range would change its value if read as int64_t. Such a number is therefore compared as
    // uint64_t, and the others as int64_t.
    const bool fits = block.is_number_unsigned()
                          ? block.get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max())
                          : block.get<int64_t>() >= std::numeric_limits<int>::min() &&
                                block.get<int64_t>() <= std::numeric_limits<int>::max();
    // Zero is a placeholder that keeps the subtraction below well defined. A height that does not
    // fit is refused by the first test there, whatever the placeholder would give.
    const int64_t height = fits ? block.get<int64_t>() : 0;
    // The reply must be about the block that was asked for: its height less height_modification
    // has to equal the number. Otherwise a server could answer with the registrations of another
    // block.
    if (!fits || height - height_modification != number || !reply["results"].is_array() ||
        number < 100)
        throw Error(BAD_RESPONSE, false);

    std::optional<std::string> header_hex;
    std::string block_hash;
    std::vector<RegTx> found;
    std::vector<std::string> unparseable;
    const json& results = reply["results"];
    for (const json& result : results) {
        if (!result.is_object() || !result.contains("inclusion_proof") ||
            !result["inclusion_proof"].is_string() || !result.contains("transaction") ||
            !result["transaction"].is_string())
            throw Error(UNEXPECTED_RESPONSE, false);
        // Lowered so that two results giving the same header in different letter case still
        // compare equal. The header is the first HEADER_HEX digits of the proof; the rest is not
        // used here.
        const std::string proof = ascii_lower(result["inclusion_proof"].get<std::string>());
        if (proof.size() < HEADER_HEX || !is_hex_text(proof.substr(0, HEADER_HEX)))
            throw Error("Could not get header", false);
        std::string header = proof.substr(0, HEADER_HEX);
        // The first result sets the header and the block hash, and later ones must repeat that
        // header. The checks above ensure a non-empty array, so block_hash is filled by the time
        // the first registration is completed.
        if (!header_hex) {
            block_hash = hash_header_hex(deserialize_header(bfh(header), int(height)));
            header_hex = std::move(header);
        } else if (header != *header_hex) {
            throw Error("Differing headers in results", false);
        }

        const Transaction tx(result["transaction"].get<std::string>());
        // The id is computed from the transaction itself and not taken from the reply, so it
        // matches the data that is parsed below.
        const std::optional<std::string> txid = tx.txid();
        if (!txid)
            throw Error(UNEXPECTED_RESPONSE, false);
        int op_returns = 0;
        std::vector<RegistrationPtr> registrations;
        for (const TxOutput& output : tx.outputs()) {
            const auto* script = std::get_if<ScriptOutputPtr>(&output.destination);
            // An output without a script, or with an empty one, is passed over; the test for
            // emptiness must come before raw[0] is read.
            if (!script || !*script || (*script)->script().empty())
                continue;
            const bytes& raw = (*script)->script();
            if (raw[0] == 0x6a)
                ++op_returns;
            if (!protocol_match(raw))
                continue;
            const ScriptOutput registration(**script);
            registrations.push_back(std::dynamic_pointer_cast<const ScriptOutput>(
                registration.make_complete(int(height), block_hash, *txid)));
        }
        // A registration counts just if it is the transaction's sole OP_RETURN output. One
        // registration next to a second OP_RETURN gives counts of 1 and 2, and the transaction is
        // listed as unparseable.
        if (registrations.size() == 1 && op_returns == 1)
            found.push_back(RegTx{*txid, registrations.front()});
        else
            unparseable.push_back(*txid);
    }
    if (!unparseable.empty())
        print_error("[cashacct]",
                    fmt::format("lookup: Warning for block number {}: got {} transactions from "
                                "the server but unable to parse {} of them. See if the Cash "
                                "Accounts spec has changed! {}",
                                number, results.size(), unparseable.size(),
                                fmt::join(unparseable, ", ")));
    return {block_hash, std::move(found)};
}

// The fan-out's state, shared by its coordinating thread and the look-up threads' callbacks.
struct FanOut {
    Mutex mutex;
    std::condition_variable finished; // with `mutex`
    // Finishes not yet noticed by the coordinating thread, which sets this back to zero after each
    // wait. It differs from failures, which adds up over the whole fan-out and is compared with
    // the number of servers.
    int signals GUARDED_BY(mutex) = 0;
    int failures GUARDED_BY(mutex) = 0;
    // Set by the first success or by the failure of the last server, whichever comes first. The
    // callback that sets it reports the outcome and later ones stay silent, so at most one of
    // on_success and on_error runs. It also keeps further servers from being asked.
    bool done GUARDED_BY(mutex) = false;
    size_t servers = 0;
    LookupAllSuccess on_success;
    LookupFailure on_error;
};

using Guard = LockGuard<CompanionLock>;

// Where a caller blocks for the outcome of callbacks that run on other threads. Shared with the
// callbacks, so that one arriving after the caller gave up touches nothing dead.
template <class T> struct WaitState {
    Mutex mutex;
    std::condition_variable changed; // with `mutex`
    bool done GUARDED_BY(mutex) = false;
    std::optional<T> value GUARDED_BY(mutex);
    std::exception_ptr error GUARDED_BY(mutex);

    void finish(std::optional<T> v, std::exception_ptr e) {
        {
            MutexLock g(mutex);
            // The first outcome wins and later calls are ignored. Both value and error may be
            // empty, which verify_block_synch uses to say that the proofs are complete.
            if (done)
                return;
            done = true;
            value = std::move(v);
            error = std::move(e);
        }
        changed.notify_all();
    }
    // On the steady clock; true when finished in time.
    bool wait(std::chrono::milliseconds timeout) {
        UniqueLock g(mutex);
        // The predicate covers both a wake-up without a cause and a finish that came before the
        // wait began, in which case the call returns at once.
        return changed.wait_for(g.native(), timeout, [&]() REQUIRES(mutex) { return done; });
    }
};

// A temporary event listener, registered for as long as it lives.
class ScopedListener {
  public:
    ScopedListener(std::shared_ptr<WalletNetwork> network, EventCallback callback,
                   const std::vector<std::string>& events)
        : network_(std::move(network)), callback_(std::move(callback)) {
        network_->register_callback(callback_, events);
    }
    // Unregisters with the same callback object that was registered, on an early return or
    // exception too. A copy of the listener would unregister it a second time, so copying is
    // disabled.
    ~ScopedListener() { network_->unregister_callback(callback_); }
    ScopedListener(const ScopedListener&) = delete;
    ScopedListener& operator=(const ScopedListener&) = delete;

  private:
    std::shared_ptr<WalletNetwork> network_;
    EventCallback callback_;
};

// Whether an event's first argument is this companion.
bool is_from(const std::vector<std::any>& args, const CashAcct* self) {
    // Listeners are registered with the network, not with one companion, so an event may come from
    // another one. The pointer form of any_cast yields null for another type instead of throwing,
    // which lets foreign events be ignored.
    if (args.empty())
        return false;
    const auto* sender = std::any_cast<std::shared_ptr<CashAcct>>(&args[0]);
    return sender && sender->get() == self;
}

} // namespace

ProcessedBlock::ProcessedBlock(std::string hash_, int height_,
                               std::map<std::string, RegTx> reg_txs_,
                               std::optional<std::string> status_hash_)
    : hash(std::move(hash_)), height(height_), reg_txs(std::move(reg_txs_)) {
    // Set in the body, after the members have taken over the arguments. The computation reads
    // hash, height and reg_txs, since the parameters have been moved from by then.
    status_hash =
        status_hash_ ? std::move(*status_hash_) : compute_status_hash(hash, height, reg_txs);
}

// A fingerprint of the block's content: the double SHA-256 of the height, the block hash and the
// transaction ids in sorted order. The scripts themselves do not enter. The height takes four
// bytes, lowest first, so 563720 (hex 89a08) contributes 08 9a 08 00 on any machine.
std::string ProcessedBlock::compute_status_hash(std::string_view hash, int height,
                                                const std::map<std::string, RegTx>& reg_txs) {
    bytes data;
    const uint32_t h = uint32_t(height);
    for (int i = 0; i < 4; ++i)
        data.push_back(uint8_t(h >> (8 * i)));
    const bytes block = bfh(hash);
    data.insert(data.end(), block.begin(), block.end());
    // The map's order is the ascending order of the txid texts.
    for (const auto& [txid, reg] : reg_txs) {
        const bytes id = bfh(txid);
        data.insert(data.end(), id.begin(), id.end());
    }
    return hash_encode(double_sha256(data));
}

std::vector<std::string> lookup_servers() {
    // A list of strings in the configuration replaces the shipped servers, even when it is empty;
    // a look-up over all servers then fails for want of one. An absent setting falls through
    // silently, one of the wrong form with a message.
    if (const auto config = get_config()) {
        const json setting = config->get("cashacct_lookup_servers");
        if (setting.is_array() && std::all_of(setting.begin(), setting.end(),
                                              [](const json& s) { return s.is_string(); }))
            return setting.get<std::vector<std::string>>();
        if (!setting.is_null())
            print_error("[cashacct]", "cashacct_lookup_servers is not a list of URLs; using the "
                                      "shipped look-up servers");
    }
    // Built once, on first use, and C++ makes that initialization thread-safe. Parsing without
    // exceptions turns bad JSON into a value that is not an array, so the list is empty in that
    // case.
    static const std::vector<std::string> shipped = [] {
        const auto& files = embedded_files();
        const auto it = files.find("cashacct_servers.json");
        const json list = it == files.end() ? json() : json::parse(it->second, nullptr, false);
        std::vector<std::string> out;
        if (list.is_array())
            for (const json& s : list)
                if (s.is_string())
                    out.push_back(s.get<std::string>());
        return out;
    }();
    return shipped;
}

std::optional<LookupResult> lookup(const std::string& server, int number, const std::string& name,
                                   const std::string& collision_prefix,
                                   std::chrono::milliseconds timeout,
                                   std::vector<std::exception_ptr>* errors) {
    // The boundary at which exceptions end: fetch throws, while callers of this function get an
    // empty result. The error is printed, and a caller that needs it passes a vector for it.
    try {
        return fetch(server, number, name, collision_prefix, timeout);
    } catch (...) {
        const std::exception_ptr error = as_error(std::current_exception());
        print_error("[cashacct]",
                    fmt::format("lookup: {} {}: {}", server, number, message_of(error)));
        if (errors)
            errors->push_back(error);
        return std::nullopt;
    }
}

void lookup_asynch(const std::string& server, int number, LookupSuccess on_success,
                   LookupFailure on_error, const std::string& name,
                   const std::string& collision_prefix, std::chrono::milliseconds timeout) {
    // The lambda copies the server, name and prefix, because the caller's references may be gone
    // by the time the thread runs. One of the two callbacks is then called on that thread, not on
    // the caller's.
    start_thread(
        fmt::format("CashAcct lookup_asynch: {} {} ({}, {}, {})", server, number, name,
                    collision_prefix, seconds_text(timeout)),
        [=, on_success = std::move(on_success), on_error = std::move(on_error)] {
            std::vector<std::exception_ptr> errors;
            if (auto result = lookup(server, number, name, collision_prefix, timeout, &errors))
                on_success(*result);
            else
                on_error(errors.empty() ? std::make_exception_ptr(Error("lookup failed", false))
                                        : errors.back());
        },
        lookup_thread_options());
}

void lookup_asynch_all(const LookupOptions& options, int number, LookupAllSuccess on_success,
                       LookupFailure on_error, const std::string& name,
                       const std::string& collision_prefix,
                       std::optional<std::chrono::milliseconds> timeout) {
    std::vector<std::string> servers;
    for (const std::string& server : options.servers ? *options.servers : lookup_servers()) {
        // Anything else (file:, ftp:, a bare host) could read local files or leave the web.
        if (is_http_url(server))
            servers.push_back(server);
        else
            print_error(
                "[cashacct]",
                fmt::format("lookup: skipping server {}: only http and https are allowed", server));
    }
    // A generator in the options fixes the order of the servers for a given seed; without one the
    // order differs from call to call.
    std::mt19937_64 generator =
        options.generator ? *options.generator : std::mt19937_64(std::random_device()());
    std::shuffle(servers.begin(), servers.end(), generator);

    auto state = std::make_shared<FanOut>();
    state->servers = servers.size();
    state->on_success = std::move(on_success);
    state->on_error = std::move(on_error);
    const std::chrono::milliseconds wait = timeout.value_or(options.timeout);
    const std::chrono::milliseconds stagger = options.stagger;
    start_thread(
        fmt::format("CashAcct lookup_asynch_all: {}", number),
        [=] {
            if (servers.empty()) {
                state->on_error(std::make_exception_ptr(Error(NO_SERVERS, false)));
                return;
            }
            for (const std::string& server : servers) {
                {
                    // Checked before each start, so that servers not yet asked are left alone once
                    // the outcome is known. Look-ups already running are not cancelled; their
                    // results are dropped.
                    MutexLock g(state->mutex);
                    if (state->done)
                        break;
                }
                lookup_asynch(
                    server, number,
                    [state, server](const LookupResult& result) {
                        bool first = false;
                        {
                            MutexLock g(state->mutex);
                            ++state->signals;
                            // Decided under the lock, but the callback runs after its release, so
                            // a slow on_success does not hold up the other look-ups or the
                            // coordinating thread.
                            first = !state->done;
                            state->done = true;
                        }
                        state->finished.notify_all();
                        if (first)
                            state->on_success(result, server);
                    },
                    [state](std::exception_ptr error) {
                        bool last = false;
                        {
                            MutexLock g(state->mutex);
                            ++state->signals;
                            // failures is compared with the number of servers chosen, not of those
                            // started, so an early failure cannot end the fan-out while others
                            // remain. With three servers, the third failure reports its own error.
                            // After a success the left side is false and failures are no longer
                            // counted.
                            last = !state->done && size_t(++state->failures) == state->servers;
                            if (last)
                                state->done = true;
                        }
                        state->finished.notify_all();
                        if (last)
                            state->on_error(error);
                    },
                    name, collision_prefix, wait);
                // Wait for any started look-up to finish, then forget the finishes counted.
                UniqueLock g(state->mutex);
                // The next server is asked as soon as one look-up finishes or the stagger time has
                // passed. With a stagger of two seconds, a silent first server brings in the
                // second after two seconds; if that one fails half a second later, the third
                // starts at once. The lock is free during the wait, so the callbacks can count.
                state->finished.wait_for(g.native(), stagger, [&]() REQUIRES(state->mutex) {
                    return state->signals > 0;
                });
                state->signals = 0;
            }
        },
        lookup_thread_options());
}

// =============================================================================================
// The companion's look-ups: whole blocks proven against the local chain.

void CashAcct::set_lookup_options(LookupOptions options) {
    Guard g(lock_);
    lookup_options_ = std::move(options);
}

void CashAcct::verify_block_asynch(int number, BlockSuccess on_success, BlockError on_error,
                                   std::optional<std::chrono::milliseconds> timeout) {
    if (number < 100)
        throw ArgumentError("number must be >= 100");
    LookupOptions options;
    bool online = false;
    {
        Guard g(lock_);
        online = network_ != nullptr;
        if (online) {
            // The first caller for a number starts the look-up and later ones just join its list,
            // so a block is not fetched twice at the same time. A caller that joins gets the
            // outcome under the first caller's timeout; its own is not used.
            auto& waiting = _blocks_in_flight[number];
            waiting.emplace_back(std::move(on_success), std::move(on_error));
            // A look-up of this number is already running: it answers this caller too.
            if (waiting.size() > 1)
                return;
            options = lookup_options_;
        }
    }
    if (!online) {
        if (on_error)
            on_error(std::make_exception_ptr(Error("no network", false)));
        return;
    }
    const std::chrono::milliseconds wait = timeout.value_or(options.timeout);
    // The look-up holds a weak reference and so does not keep the companion alive. If the
    // companion is gone when the look-up ends, the callbacks are not called.
    const std::weak_ptr<CashAcct> weak = weak_from_this();
    try {
        lookup_asynch_all(
            options, number,
            [weak, number, wait](const LookupResult& result, const std::string& server) {
                auto self = weak.lock();
                if (!self)
                    return;
                // Whatever happens below, the waiting callers get an answer and the number
                // is free for the next look-up.
                InFlight done{self, number};
                // The InFlight object declared just before this block reports from its destructor.
                // It must therefore stand outside the try, so that the block or the error is
                // already stored in it when it goes out of scope.
                try {
                    done.block = self->verify_block_synch(server, number, result, wait);
                } catch (...) {
                    done.error = as_error(std::current_exception());
                }
            },
            [weak, number](std::exception_ptr error) {
                if (auto self = weak.lock())
                    self->finish_in_flight(number, std::nullopt, error);
            },
            "", "", wait);
    } catch (...) {
        // Not started (no thread): nobody else would ever answer the waiting callers.
        finish_in_flight(number, std::nullopt, as_error(std::current_exception()));
    }
}

// An exception that leaves a destructor ends the program, so errors from the report are caught and
// printed here.
CashAcct::InFlight::~InFlight() {
    try {
        self->finish_in_flight(number, block, error);
    } catch (const std::exception& e) {
        zelvar::print_error("[cashacct]", fmt::format("verify_block_asynch: {}", e.what()));
    }
}

// Answers the callers waiting for a number. The list is taken out and the entry erased under the
// lock before any callback runs, so a callback that asks for the same number starts a new look-up
// and does not join a finished one. A number that is not in flight is ignored.
void CashAcct::finish_in_flight(int number, const std::optional<ProcessedBlock>& block,
                                std::exception_ptr error) {
    std::vector<std::pair<BlockSuccess, BlockError>> waiting;
    {
        Guard g(lock_);
        auto it = _blocks_in_flight.find(number);
        if (it == _blocks_in_flight.end())
            return;
        waiting = std::move(it->second);
        _blocks_in_flight.erase(it);
    }
    if (!block && !error)
        error = std::make_exception_ptr(Error("lookup failed", false));
    for (auto& [on_success, on_error] : waiting) {
        // One caller's failing callback must not keep the others from their answer.
        try {
            if (block && on_success)
                on_success(*block);
            else if (!block && on_error)
                on_error(error);
        } catch (const std::exception& e) {
            print_error("verify_block_asynch: callback raised", e.what());
        }
    }
}

// Accepts a server's block just when the local chain agrees. It compares the block hash, settles a
// conflict with an older cached version, hands the registrations to the companion's own verifier
// and waits for their proofs. An unknown local hash does not stop it, because the check at the end
// compares the hash under each proof. It blocks the calling thread for up to the timeout, so lock_
// must not be held.
ProcessedBlock CashAcct::verify_block_synch(const std::string& server, int number,
                                            const LookupResult& result,
                                            std::chrono::milliseconds timeout) {
    const int height = num2bh(number);
    std::map<std::string, RegTx> reg_txs;
    for (const RegTx& reg : result.second)
        reg_txs.insert_or_assign(reg.txid, reg);
    ProcessedBlock pb(result.first, height, std::move(reg_txs));
    const std::string mismatch =
        fmt::format("Look-up server's block does not match the local chain at height {}", height);

    std::shared_ptr<WalletNetwork> network;
    {
        Guard g(lock_);
        network = network_;
    }
    if (!network)
        throw Error("no network", false);
    // The server chose the header, and with it every collision hash: only the local chain's
    // block at that height may stand behind them.
    if (const auto local = network->get_block_hash(height); local && *local != pb.hash)
        throw Error(mismatch, false);

    std::vector<Event> events;
    {
        Guard g(lock_);
        const auto cached = processed_blocks_->get(height);
        if (cached && *cached && !(**cached == pb)) {
            const ProcessedBlock& old = **cached;
            const ProcessedBlock& fresh = pb;
            print_error(fmt::format("Warning, retrieved block info from server {} is {} which "
                                    "differs from cached version {}! Reverifying!",
                                    server, pb.status_hash, old.status_hash));
            // Two versions of one block cannot both be right, so neither is kept: the cached block
            // is blanked, the proofs of both versions are removed along with the verifier's
            // copies, and minimal hashes derived from them are blanked. Listeners get the full
            // collision hash until a new minimal one is known.
            processed_blocks_->put(height, std::nullopt);
            for (const ProcessedBlock* version : {&old, &fresh})
                for (const auto& [txid, reg] : version->reg_txs) {
                    remove_verified_tx(txid, false, true);
                    const ScriptOutput& script = *reg.script;
                    const MinimalHashKey key{ascii_lower(script.name()), number,
                                             script.collision_hash().value_or("")};
                    if (const auto minimal = minimal_ch_cache_->get(key); minimal && *minimal) {
                        minimal_ch_cache_->put(key, std::nullopt);
                        events.push_back({"ca_updated_minimal_chash",
                                          {std::any(Info::from_script(script, txid)),
                                           std::any(*script.collision_hash())}});
                    }
                }
        }
    }
    fire(std::move(events));

    if (pb.reg_txs.empty()) {
        print_error("verify_block_synch: no registrations in block number", number);
    } else {
        auto unproven = [&] {
            // Takes the lock anew on each call, because proofs arrive on other threads between the
            // checks before, during and after the wait.
            std::set<std::string> out;
            Guard g(lock_);
            for (const auto& [txid, reg] : pb.reg_txs)
                if (!v_tx_.count(txid))
                    out.insert(txid);
            return out;
        };
        if (!unproven().empty()) {
            struct Failure {
                std::string txid, reason;
            };
            // Shared with the listener, so that an event being delivered while this function
            // returns still finds a live object.
            auto state = std::make_shared<WaitState<Failure>>();
            std::set<std::string> block_txids;
            for (const auto& [txid, reg] : pb.reg_txs)
                block_txids.insert(txid);
            const std::weak_ptr<CashAcct> weak = weak_from_this();
            // Events arrive on the verifier's thread with no companion lock held.
            auto listener = make_event_callback(
                [state, weak, block_txids](const std::string& event,
                                           const std::vector<std::any>& args) {
                    auto self = weak.lock();
                    if (!self || !is_from(args, self.get()))
                        return;
                    if (event == "ca_verified_tx") {
                        // A proof of one transaction does not end the wait: the outcome is
                        // reported when the block's last transaction is proven. Proofs that
                        // existed before the call count too.
                        if (std::all_of(block_txids.begin(), block_txids.end(),
                                        [&](const std::string& t) { return self->is_verified(t); }))
                            state->finish(std::nullopt, nullptr);
                    } else if (args.size() >= 3) {
                        const auto* txid = std::any_cast<std::string>(&args[1]);
                        const auto* reason = std::any_cast<std::string>(&args[2]);
                        if (txid && reason && block_txids.count(*txid))
                            state->finish(Failure{*txid, *reason}, nullptr);
                    }
                },
                "CashAcct verify_block_synch");
            // Must be in place before add_ext_tx queues the registrations, or a quick failure
            // could pass unheard. It is unregistered when this block is left, including by one of
            // the throws below.
            const ScopedListener registered(network, listener,
                                            {"ca_verified_tx", "ca_verification_failed"});
            for (const auto& [txid, reg] : pb.reg_txs)
                add_ext_tx(txid, reg.script);
            // Proofs that arrived before the listener was in place count as well.
            if (unproven().empty())
                state->finish(std::nullopt, nullptr);
            // The return value is not needed, because the recorded proofs decide and not the way
            // the wait ended. If a failure or a timeout was followed by the missing proofs, the
            // block is still accepted.
            state->wait(timeout);

            std::optional<Failure> failure;
            {
                MutexLock g(state->mutex);
                failure = state->value;
            }
            if (failure && failure->reason == SPV::failure_reasons[5]) {
                size_t undone = 0;
                {
                    Guard g(lock_);
                    // This is the reason that verification_failed treats as unknown to the server.
                    // Requests for the block's other unproven transactions are dropped as well,
                    // while transactions already proven keep their registration and proof.
                    for (const auto& [txid, reg] : pb.reg_txs)
                        if (!v_tx_.count(txid)) {
                            forget_txid(txid, true);
                            ++undone;
                        }
                }
                print_error(fmt::format("Block number {} from server {} appears to be invalid on "
                                        "this chain; undid {} proof requests",
                                        number, server, undone));
            }
            if (!unproven().empty()) {
                if (failure)
                    throw Error(fmt::format("Verification of {} failed: {}", failure->txid,
                                            failure->reason),
                                false);
                throw Error(
                    fmt::format("Timed out waiting for the proofs of block number {}", number),
                    false);
            }
        }
    }

    Guard g(lock_);
    // Every proof must stand on the server's block, not on another one the chain held before.
    for (const auto& [txid, reg] : pb.reg_txs)
        if (auto it = v_tx_.find(txid); it == v_tx_.end() || it->second.block_hash != pb.hash)
            throw Error(mismatch, false);
    // Reached after the proofs were compared with the server's block under the same lock, so a
    // cached block's registrations were proven on that very hash when it was stored. A block
    // without registrations is cached too, which spares the next minimal hash request a look-up.
    processed_blocks_->put(height, pb);
    return pb;
}

std::optional<std::pair<Info, std::string>>
CashAcct::minimal_chash_in_block(const ProcessedBlock& block, const std::string& name,
                                 const std::string& collision_hash) const {
    if (block.reg_txs.empty()) {
        print_error("minimal collision hash: block", block.height, "has no registrations");
        return std::nullopt;
    }
    const std::string lname = ascii_lower(name);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::optional<Info> found;
    // Gathers the registrations that share the name, since the shortest distinguishing prefix
    // depends on the others as well as on the one asked for. An entry with an unexpected number is
    // reported but still counts. If the requested collision hash is not among them, the result is
    // empty.
    for (const auto& [txid, reg] : block.reg_txs) {
        const ScriptOutput& s = *reg.script;
        if (ascii_lower(s.name()) != lname || !s.collision_hash())
            continue;
        if (s.number() != bh2num(block.height))
            print_error("minimal collision hash: warning: registration", txid, "has number",
                        s.number().value_or(0), "in block", block.height);
        pairs.emplace_back(lname, *s.collision_hash());
        if (*s.collision_hash() == collision_hash)
            found = Info::from_script(s, txid);
    }
    if (!found) {
        print_error("minimal collision hash: no registration", name, collision_hash, "in block",
                    block.height);
        return std::nullopt;
    }
    const MinimalHashes minimal = minimal_collision_hashes(std::move(pairs));
    return std::make_pair(*found, minimal.at(lname).at(collision_hash));
}

// Resolves an account text by fetching and proving its whole block, blocking the caller meanwhile.
// The result is empty for text that does not parse, a timeout, a failed look-up or no match. Just
// the failed look-up leaves an entry in errors, so an empty errors list does not mean that the
// account does not exist.
std::optional<std::vector<std::pair<Info, std::string>>>
CashAcct::resolve_verify(std::string_view account, std::optional<std::chrono::milliseconds> timeout,
                         std::vector<std::exception_ptr>* errors) {
    const auto parsed = parse_string(account);
    if (!parsed)
        return std::nullopt;
    const auto& [name, number, prefix] = *parsed;
    std::chrono::milliseconds wait;
    {
        Guard g(lock_);
        wait = timeout.value_or(lookup_options_.timeout);
    }
    auto state = std::make_shared<WaitState<ProcessedBlock>>();
    verify_block_asynch(
        number, [state](const ProcessedBlock& pb) { state->finish(pb, nullptr); },
        [state](std::exception_ptr e) { state->finish(std::nullopt, e); }, wait);
    // Giving up does not stop the look-up: it can still finish and fill the block cache, which
    // helps a later request. Its late callback writes into the shared state, which the lambdas
    // keep alive.
    if (!state->wait(wait))
        return std::nullopt;
    std::optional<ProcessedBlock> pb;
    {
        MutexLock g(state->mutex);
        if (state->error) {
            if (errors)
                errors->push_back(state->error);
            return std::nullopt;
        }
        pb = state->value;
    }
    if (!pb || pb->reg_txs.empty())
        return std::nullopt;

    const std::string lname = ascii_lower(name);
    std::vector<std::pair<std::string, std::string>> pairs;
    // Points into the registrations of the local pb, which is not changed after this and outlives
    // the loop that reads them.
    std::vector<std::pair<std::string, const RegTx*>> named;
    for (const auto& [txid, reg] : pb->reg_txs)
        if (ascii_lower(reg.script->name()) == lname && reg.script->collision_hash()) {
            // The prefix is left out of this step on purpose of the result: minimal hashes are
            // worked out over the registrations with this name, and the filter comes after. With
            // hashes 1234567890 and 1299999999, the prefix 12 returns both accounts, while 123
            // returns the first alone, still with a minimal hash that takes the second into
            // account.
            pairs.emplace_back(lname, *reg.script->collision_hash());
            named.emplace_back(txid, &reg);
        }
    const MinimalHashes minimal = minimal_collision_hashes(std::move(pairs));
    std::vector<std::pair<Info, std::string>> out;
    for (const auto& [txid, reg] : named) {
        const std::string& chash = *reg->script->collision_hash();
        if (chash.starts_with(prefix))
            out.emplace_back(Info::from_script(*reg->script, txid), minimal.at(lname).at(chash));
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// Returns at once with the best answer at hand: the cached minimal hash, one computed from a
// cached block, or the full collision hash. In the first two cases, and when offline, on_success
// is called before the return. Otherwise a look-up is started and on_success follows on another
// thread, or not at all if the look-up fails.
std::string CashAcct::get_minimal_chash(const std::string& name, int number,
                                        const std::string& collision_hash,
                                        MinimalHashCallback on_success) {
    const MinimalHashKey key{ascii_lower(name), number, collision_hash};
    std::optional<std::string> known;
    bool online = false;
    std::optional<ProcessedBlock> block;
    std::shared_ptr<MinimalHashCache> cache;
    {
        Guard g(lock_);
        // The pointer is kept for the write after the lock is released. If an undo replaces the
        // cache in between, the value lands in the old cache and cannot outlast the blocks it came
        // from.
        cache = minimal_ch_cache_;
        online = network_ != nullptr;
        if (auto cached = cache->get(key); cached && *cached)
            known = **cached;
        else if (auto pb = processed_blocks_->get(num2bh(number)); pb && *pb)
            block = **pb;
    }
    // Computed outside the lock: it writes diagnostics and walks the whole block.
    if (!known && block)
        if (auto found = minimal_chash_in_block(*block, name, collision_hash)) {
            known = found->second;
            cache->put(key, known);
        }
    // Offline, the full collision hash is returned but not cached, so a later call made online
    // still looks for the shorter one.
    if (known || !online) {
        const std::string answer = known.value_or(collision_hash);
        if (on_success)
            on_success(key, answer);
        return answer;
    }
    const std::weak_ptr<CashAcct> weak = weak_from_this();
    verify_block_asynch(
        number,
        [weak, key, name, collision_hash, on_success](const ProcessedBlock& pb) {
            auto self = weak.lock();
            if (!self)
                return;
            auto found = self->minimal_chash_in_block(pb, name, collision_hash);
            if (!found)
                return;
            self->minimal_ch_cache()->put(key, found->second);
            // The caller already holds the full collision hash as a provisional answer, so the
            // event is fired just if the minimal one differs. A failed look-up is ignored for the
            // same reason: the answer given stays usable.
            if (found->second != collision_hash)
                self->fire({{"ca_updated_minimal_chash",
                             {std::any(found->first), std::any(found->second)}}});
            if (on_success)
                on_success(key, found->second);
        },
        [](std::exception_ptr) {});
    return collision_hash;
}

} // namespace zelvar::cashacct
