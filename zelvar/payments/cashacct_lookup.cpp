// Look-ups of Cash Accounts blocks on look-up servers, and the fan-out over several of them.

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "zelvar/base/simple_config.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/block_header.h"
#include "zelvar/chain/networks.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/network/http_client.h"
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

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string trimmed(std::string_view s) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

// A path segment: everything but the unreserved characters escaped, "/" included.
std::string escape_segment(std::string_view s) {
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
    const std::string head = lower(std::string(url.substr(0, 8)));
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

LookupResult fetch(const std::string& server, int number, const std::string& name,
                   const std::string& collision_prefix, std::chrono::milliseconds timeout) {
    std::string url = server;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    url += "/lookup/" + std::to_string(number);
    if (!name.empty()) {
        url += "/" + escape_segment(lower(trimmed(name)));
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

    const json reply = json::parse(response.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("block") || !reply["block"].is_number_integer() ||
        !reply.contains("results") || !is_truthy(reply["results"]))
        throw Error(UNEXPECTED_RESPONSE, false);
    // Server text: the height is range-checked before any arithmetic.
    const json& block = reply["block"];
    const bool fits = block.is_number_unsigned()
                          ? block.get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max())
                          : block.get<int64_t>() >= std::numeric_limits<int>::min() &&
                                block.get<int64_t>() <= std::numeric_limits<int>::max();
    const int64_t height = fits ? block.get<int64_t>() : 0;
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
        const std::string proof = lower(result["inclusion_proof"].get<std::string>());
        if (proof.size() < HEADER_HEX || !is_hex_text(proof.substr(0, HEADER_HEX)))
            throw Error("Could not get header", false);
        std::string header = proof.substr(0, HEADER_HEX);
        if (!header_hex) {
            block_hash = hash_header_hex(deserialize_header(bfh(header), int(height)));
            header_hex = std::move(header);
        } else if (header != *header_hex) {
            throw Error("Differing headers in results", false);
        }

        const Transaction tx(result["transaction"].get<std::string>());
        const std::optional<std::string> txid = tx.txid();
        if (!txid)
            throw Error(UNEXPECTED_RESPONSE, false);
        int op_returns = 0;
        std::vector<RegistrationPtr> registrations;
        for (const TxOutput& output : tx.outputs()) {
            const auto* script = std::get_if<ScriptOutputPtr>(&output.destination);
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
    int signals GUARDED_BY(mutex) = 0;
    int failures GUARDED_BY(mutex) = 0;
    bool done GUARDED_BY(mutex) = false;
    size_t servers = 0;
    LookupAllSuccess on_success;
    LookupFailure on_error;
};

} // namespace

ProcessedBlock::ProcessedBlock(std::string hash_, int height_,
                               std::map<std::string, RegTx> reg_txs_,
                               std::optional<std::string> status_hash_)
    : hash(std::move(hash_)), height(height_), reg_txs(std::move(reg_txs_)) {
    status_hash =
        status_hash_ ? std::move(*status_hash_) : compute_status_hash(hash, height, reg_txs);
}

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
    if (const auto config = get_config()) {
        const json setting = config->get("cashacct_lookup_servers");
        if (setting.is_array() && std::all_of(setting.begin(), setting.end(),
                                              [](const json& s) { return s.is_string(); }))
            return setting.get<std::vector<std::string>>();
        if (!setting.is_null())
            print_error("[cashacct]", "cashacct_lookup_servers is not a list of URLs; using the "
                                      "shipped look-up servers");
    }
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
                state->finished.wait_for(g.native(), stagger, [&]() REQUIRES(state->mutex) {
                    return state->signals > 0;
                });
                state->signals = 0;
            }
        },
        lookup_thread_options());
}

} // namespace zelvar::cashacct
