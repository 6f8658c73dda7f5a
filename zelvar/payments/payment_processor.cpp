/*
 * Fetches, checks, stores and pays payment requests that arrive as signed JSON replies over HTTP.
 * The reply is kept whole as a Raw, from which parse derives outputs and times, so storing the Raw
 * and parsing it again rebuilds the request. verify compares the body's digest, recovers the
 * signing key from the header signature and looks it up in a key list that the process shares
 * under one mutex. send_payment posts twice: a size-estimate form for checking, then the
 * transaction itself. Parse and verification failures end up in the request's error text, which
 * both steps test first.
 */
#include "zelvar/payments/payment_processor.h"

#include <algorithm>
#include <array>
#include <limits>
#include <regex>
#include <set>

#include <zlib.h>

#include "zelvar/base/iso8601.h"
#include "zelvar/base/json_depth.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/version.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/crypto/hash.h"

namespace zelvar::paymentrequest {

const std::vector<std::string> HEADERS = {
    "BP_PARTNER: ZELVAR",
    std::string("BP_PARTNER_VERSION: V") + PACKAGE_VERSION,
    "User-Agent: Zelvar",
};

namespace {

using ordered_json = nlohmann::ordered_json;

// Limits the key fetch and each payment step; the first fetch of a request uses its caller's
// timeout instead.
constexpr std::chrono::seconds PROCESSOR_TIMEOUT{10};
// Replies and key documents are small JSON texts; nothing a processor sends needs more.
constexpr size_t MAX_REPLY_BYTES = 1 << 20;
// The stored form inflates to at most this much, whatever its compressed size.
constexpr size_t MAX_INFLATED_BYTES = 4 << 20;
constexpr long MAX_REDIRECTS = 5;
constexpr double KEYS_MAX_AGE = 3600;
constexpr const char* DEFAULT_PROCESSOR_HOST = "bitpay.com";
constexpr const char* KEYS_PATH = "/signingKeys/paymentProtocol.json";

// Both settings are read at each use, so a change applies to the next request.
std::string setting(const char* key) {
    // A missing, non-text or empty value falls through to the default, so the payment domain and
    // the key host share one default host.
    if (const auto config = get_config())
        if (auto value = json_string(config->get(key)); value && !value->empty())
            return *value;
    return DEFAULT_PROCESSOR_HOST;
}

// The record of signing keys, shared by every request of the process. Keys fetched from
// another key host than the current setting count as none.
struct SigningKeys {
    // The host the keys came from; current_signing_keys compares it with the setting, so changing
    // the setting takes the old keys out of use.
    std::string host;
    double fetched_at = 0;
    // Stands until a key document names an owner; a later document of the same host without one
    // leaves the last known name.
    std::string owner = "BitPay, Inc.";
    std::set<std::string> keys; // lower-case hex, as the document lists them
};

struct SigningKeyStore {
    Mutex mutex;
    SigningKeys record GUARDED_BY(mutex);
    Clock clock GUARDED_BY(mutex);
};

SigningKeyStore& signing_key_store() {
    static SigningKeyStore store;
    return store;
}

// -- checked reads of untrusted JSON: a missing key or a value of another type is a ValueError.

const json& member(const json& object, const char* key) {
    if (!object.is_object())
        throw ValueError("not a JSON object");
    const auto it = object.find(key);
    if (it == object.end())
        throw ValueError(std::string("missing '") + key + "'");
    return *it;
}

std::string text_member(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_string())
        throw ValueError(std::string("'") + key + "' is not a text");
    return value.get<std::string>();
}

std::optional<std::string> optional_text_member(const json& object, const char* key) {
    // Only a missing key is absent: a key present with null or another type fails in text_member.
    if (!object.contains(key))
        return std::nullopt;
    return text_member(object, key);
}

int64_t time_member(const json& object, const char* key) {
    return parse_iso8601_ms(text_member(object, key));
}

bytes hex_of_length(const std::string& text, size_t length, const char* failure) {
    // Two hex digits make one byte, so a 64-byte signature needs 128 digits and a 32-byte digest
    // 64. An absent header, read as empty text, fails here too.
    if (!is_hex_text(text) || text.size() != length * 2)
        throw ValueError(failure);
    return bfh(text);
}

// -- the stored form

bytes zlib_compress_best(const std::string& text) {
    uLongf size = compressBound(uLong(text.size()));
    bytes out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                  uLong(text.size()), 9) != Z_OK)
        throw Error("zlib compression failed");
    out.resize(size);
    return out;
}

// Inflates step by step, so the size of the result is never taken on trust from the input.
std::string zlib_inflate_capped(byte_span in, size_t cap) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        throw ValueError("Invalid serialized data");
    // Releases zlib's state on every way out, the throws below included.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    std::string out;
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = uInt(chunk.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            throw ValueError("Invalid serialized data");
        out.append(chunk.data(), chunk.size() - zs.avail_out);
        // Checked after each chunk, so the output passes the cap by at most 64 KiB before the
        // throw.
        if (out.size() > cap)
            throw ValueError("serialized data larger than " + std::to_string(cap) + " bytes");
        if (rc == Z_STREAM_END)
            return out;
        // Input used up while the output chunk still has room means the stream stops before its
        // end mark. A full chunk with no input left is different: zlib may still hold output, so
        // the loop goes round again.
        if (zs.avail_in == 0 && zs.avail_out != 0)
            throw ValueError("Invalid serialized data");
    }
}

ordered_json raw_to_json(const Raw& raw) {
    ordered_json headers = ordered_json::object();
    for (const auto& [name, value] : raw.headers)
        headers[name] = value;
    return ordered_json{{"status_code", raw.status_code},
                        {"headers", headers},
                        {"text", raw.text},
                        {"url", raw.url}};
}

// Bodies are taken as UTF-8; a byte that is not is replaced rather than refused.
std::string dump(const ordered_json& value, int indent = -1) {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

Raw raw_from_json(const json& stored) {
    // operator[] on a const json must not be given a missing key, so the presence of all four keys
    // is settled before any of them is read.
    for (const char* key : {"status_code", "headers", "text", "url"})
        if (!stored.is_object() || !stored.contains(key))
            throw ValueError("Missing required keys in deserialized data");
    const json& status = stored["status_code"];
    if (!status.is_number_integer() || !stored["headers"].is_object())
        throw ValueError("Invalid serialized data");
    Raw raw;
    raw.status_code = status.get<long>();
    for (const auto& [name, value] : stored["headers"].items()) {
        if (!value.is_string())
            throw ValueError("Invalid serialized data");
        raw.headers[name] = value.get<std::string>();
    }
    raw.text = text_member(stored, "text");
    raw.url = text_member(stored, "url");
    return raw;
}

// -- exchanges with the processor

HttpRequest processor_request(std::string method, std::string url,
                              std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = HEADERS;
    request.timeout = timeout;
    request.max_body_bytes = MAX_REPLY_BYTES;
    request.max_redirects = MAX_REDIRECTS;
    return request;
}

// One payment step: (true, the reply's "memo") or (false, the failure's text).
std::pair<bool, std::string> post_step(const std::string& url, const std::string& content_type,
                                       const ordered_json& body) {
    HttpRequest request = processor_request("POST", url, PROCESSOR_TIMEOUT);
    request.headers.push_back("Content-Type: " + content_type);
    request.body = dump(body);
    const auto [posted, text] = post_payment(request);
    if (!posted)
        return {false, text};
    // A reply that is no JSON object, or has no text memo, still counts as posted and yields "?".
    // As the answer to the check step that fails memo_says_valid, so no payment follows.
    std::string memo = "?";
    const json reply = parse_outside_json(text, false);
    if (reply.is_object())
        if (auto m = json_string(reply.value("memo", json())))
            memo = *m;
    return {true, memo};
}

// The processor's check passed only when its memo says "valid" as a word and never "invalid".
bool memo_says_valid(const std::string& memo) {
    // The word boundaries keep "validated" from passing, and "invalid" anywhere refuses, even
    // beside a separate "valid". "Payment is VALID" passes after lower-casing.
    static const std::regex word_valid(R"(\bvalid\b)");
    const std::string lower = ascii_lower(memo);
    return lower.find("invalid") == std::string::npos && std::regex_search(lower, word_valid);
}

// The key document of the key host: (owner or absent, keys). Sets `error` and returns absent
// on failure.
struct KeyDocument {
    std::optional<std::string> owner;
    std::set<std::string> keys;
};

std::optional<KeyDocument> fetch_signing_keys(const std::string& host, double now,
                                              std::optional<std::string>& error) {
    HttpResponse response;
    try {
        response = http_request(
            processor_request("GET", "https://" + host + KEYS_PATH, PROCESSOR_TIMEOUT));
    } catch (const HttpError& e) {
        error = std::string("error retrieving keys: ") + e.what();
        return std::nullopt;
    }
    try {
        if (response.status != 200)
            throw ValueError("Bad status when retrieving signing keys: " +
                             std::to_string(response.status));
        const json doc = parse_outside_json(response.body);
        const std::string expiration = text_member(doc, "expirationDate");
        // The parsed date is in milliseconds and now in seconds. Expired keys only bring a warning
        // and are still used.
        if (double(parse_iso8601_ms(expiration)) / 1000 < now)
            print_error("Warning: BitPay returned expired keys expirationDate=" + expiration);
        KeyDocument out;
        out.owner = optional_text_member(doc, "owner");
        const json& keys = member(doc, "publicKeys");
        if (!keys.is_array())
            throw ValueError("'publicKeys' is not a list");
        for (const json& key : keys) {
            if (!key.is_string())
                throw ValueError("a public key is not a text");
            out.keys.insert(ascii_lower(key.get<std::string>()));
        }
        return out;
    } catch (const std::exception& e) {
        error = std::string("error parsing signing keys: ") + e.what();
        return std::nullopt;
    }
}

// The keys to check against (and their owner), fetched again when none are held for the key
// host or they are older than an hour. The lock is not held while fetching: a failed fetch
// falls back to the keys held before it.
std::optional<SigningKeys> current_signing_keys(std::optional<std::string>& error) {
    SigningKeyStore& store = signing_key_store();
    const std::string host = setting("payment_processor_key_host");
    SigningKeys held;
    double now = 0;
    {
        // The host is matched under the lock and the record copied out; held is then private to
        // this call. A record of another host leaves held empty, which forces a fetch.
        MutexLock lock(store.mutex);
        now = clock_now(store.clock);
        if (store.record.host == host)
            held = store.record;
    }
    held.host = host;
    // Keys fetched at second 1000 serve until 4600; at 4601 they are fetched again.
    if (!held.keys.empty() && now - held.fetched_at <= KEYS_MAX_AGE)
        return held;
    std::optional<KeyDocument> doc = fetch_signing_keys(host, now, error);
    // With older keys to fall back on, the fetch error is wiped, because verify passes in the
    // request's own error. fetched_at stays as it was, so the next call tries the fetch again.
    if (!doc) {
        if (held.keys.empty())
            return std::nullopt;
        error.reset();
        return held;
    }
    held.keys = std::move(doc->keys);
    held.owner = doc->owner.value_or(held.owner);
    held.fetched_at = now;
    MutexLock lock(store.mutex);
    // Threads that found the keys stale together may each fetch; the last to finish leaves its
    // record.
    store.record = held;
    return held;
}

} // namespace

bool has_bitpay20_prefix(byte_span data) {
    const std::string_view prefix = BITPAY20_SERIALIZED_PREFIX;
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

bool is_payment_processor_host(std::string_view host) {
    const std::string domain = ascii_lower(setting("payment_processor_domain"));
    const std::string h = ascii_lower(host);
    // Accepts the domain or a name below it. For domain "abc.com" (7 characters), "x.abc.com" has
    // its dot at index 9 - 7 - 1 = 1 and passes, while "xyabc.com" has "y" there and fails. The
    // size test keeps that index from going below zero and refuses ".abc.com".
    return h == domain || (h.size() > domain.size() + 1 && h.ends_with(domain) &&
                           h[h.size() - domain.size() - 1] == '.');
}

void reset_signing_keys_for_testing(Clock clock) {
    SigningKeyStore& store = signing_key_store();
    MutexLock lock(store.mutex);
    store.record = {};
    store.clock = std::move(clock);
}

// ---------------------------------------------------------------------------------------------

PaymentRequest_BitPay20::PaymentRequest_BitPay20(Raw r, std::optional<std::string> error_text)
    : PaymentRequest(Unparsed{}, std::move(error_text)), raw_reply(std::move(r)) {
    // Parsed from the member, because r has been moved from by now.
    parse(*raw_reply);
}

void PaymentRequest_BitPay20::parse(const Raw& r) {
    if (error)
        return;
    if (r.status_code == 400) {
        error = r.text;
        return;
    }
    if (r.status_code != 200) {
        error =
            "cannot parse payment request (Bad response status: " + std::to_string(r.status_code) +
            ")";
        return;
    }
    headers = r.headers;
    try {
        const json reply = parse_outside_json(r.text);
        // Fields are gathered in d and copied to the request only after the last required field
        // has been read, so a failure midway leaves no half-filled details.
        BitPay20Details d;
        const json& outs = member(reply, "outputs");
        if (!outs.is_array())
            throw ValueError("'outputs' is not a list");
        int64_t total = 0;
        for (const json& o : outs) {
            const json& amount = member(o, "amount");
            // Amounts are whole satoshis, and so must their sum be.
            if (!amount.is_number_integer() ||
                (amount.is_number_unsigned() ? amount.get<uint64_t>() > uint64_t(INT64_MAX)
                                             : amount.get<int64_t>() < 0))
                throw ValueError("amount out of range");
            const int64_t value = amount.get<int64_t>();
            // Each amount may fit while the sum does not: two of 5000000000000000000 pass the
            // range test above, but their sum exceeds 9223372036854775807 and is refused.
            if (__builtin_add_overflow(total, value, &total))
                throw ValueError("amount out of range");
            d.outputs.push_back(
                {TYPE_ADDRESS, Address::from_string(text_member(o, "address")), value});
        }
        if (d.outputs.empty())
            throw ValueError("no outputs");
        d.memo = text_member(reply, "memo");
        d.payment_url = text_member(reply, "paymentUrl");
        d.time = time_member(reply, "time");
        d.expires = time_member(reply, "expires");
        d.network = optional_text_member(reply, "network").value_or(d.network);
        d.currency = optional_text_member(reply, "currency").value_or(d.currency);
        if (reply.contains("requiredFeeRate")) {
            if (!reply["requiredFeeRate"].is_number())
                throw ValueError("'requiredFeeRate' is not a number");
            d.required_fee_rate = reply["requiredFeeRate"].get<double>();
        }
        id = text_member(reply, "paymentId");
        outputs = d.outputs;
        memo = d.memo;
        payment_url = d.payment_url;
        details = std::move(d);
    } catch (const Error& e) {
        error = std::string("cannot parse payment request (") + e.what() + ")";
    } catch (const json::exception& e) {
        error = std::string("cannot parse payment request (") + e.what() + ")";
    } catch (const std::exception& e) {
        print_error("[BitPay2.0] parse:", e.what());
        error = "Low-level error encountered parsing the payment request";
    }
    if (error) {
        // A reply that does not parse has no request in it.
        outputs.clear();
        details.reset();
    }
}

bool PaymentRequest_BitPay20::verify(Contacts&) {
    if (error)
        return false;
    if (!raw_reply) {
        error = "Empty request";
        return false;
    }
    const Raw& r = *raw_reply;
    auto fail = [this](const std::string& text) {
        error = "error processing response:" + text;
        return false;
    };
    if (r.status_code != 200)
        return fail(r.status_code == 400
                        ? r.text
                        : "Bad HTTP respone code: " + std::to_string(r.status_code));
    auto header = [&r](const char* name) {
        const auto it = r.headers.find(name);
        return it == r.headers.end() ? std::string() : it->second;
    };
    bytes signature, digest;
    std::optional<Address> identity;
    try {
        signature = hex_of_length(header("signature"), 64, "Bad signature");
        const std::string digest_header = header("digest");
        // The header has the form "sha-256=" plus hex: the first 8 characters name the method, in
        // upper or lower case, and the rest is the digest. A shorter header fails this comparison
        // first, so substr(8) cannot start past the end.
        if (ascii_lower(digest_header.substr(0, 8)) != "sha-256=")
            throw ValueError("Unknown digest");
        digest = hex_of_length(digest_header.substr(8), 32, "Bad digest");
        identity = Address::from_string(header("x-identity"));
    } catch (const Error& e) {
        return fail(e.what());
    }
    // Ties the body to the signature, which covers only the digest. Without this a changed body
    // would still pass with the old headers.
    if (sha256(r.text) != digest)
        return fail("Digest does not match payload");

    // Comes after the checks that need no network. On failure current_signing_keys has already set
    // error.
    const std::optional<SigningKeys> keys = current_signing_keys(error);
    if (!keys)
        return false;

    // The signature comes without a recovery number, so prefixes are tried in turn: 27 and 28
    // stand for an uncompressed key, 31 and 32 for a compressed one. The right one is known by its
    // address matching the identity header.
    for (const uint8_t prefix : {27, 28, 31, 32}) {
        bytes sig65{prefix};
        sig65.insert(sig65.end(), signature.begin(), signature.end());
        bytes pubkey;
        try {
            pubkey = point_to_ser(pubkey_from_signature(sig65, digest).first, prefix >= 31);
        } catch (const Error&) {
            continue; // no key for this prefix
        }
        if (Address::from_pubkey(pubkey) != *identity)
            continue;
        // The identity comes from the same reply, so matching it proves only that the reply agrees
        // with itself; the key list decides. A key outside it ends the search and falls to the
        // failure below.
        if (!keys->keys.contains(bh2u(pubkey)))
            break;
        requestor = identity->to_ui_string();
        error = "Signed by: " + keys->owner;
        return true;
    }
    error = "failed to verify signature against retrieved keys";
    return false;
}

bool PaymentRequest_BitPay20::verify_x509() { throw Error("not supported"); }

bool PaymentRequest_BitPay20::verify_dnssec(Contacts&) { throw Error("not supported"); }

std::pair<bool, std::string> PaymentRequest_BitPay20::send_payment(const std::string& raw_tx_hex,
                                                                   const Address&) {
    // Cleared first, so tx is set afterwards only when this attempt's payment was accepted.
    tx.reset();
    std::string unsigned_hex;
    try {
        // The size-estimate form of the same inputs, outputs and lock time: complete inputs
        // keep their scripts, so a signed transaction comes out as itself.
        Transaction given(raw_tx_hex);
        given.deserialize();
        const bool schnorr = !given.inputs().empty() && given.is_schnorr_signed(0);
        unsigned_hex =
            Transaction::from_io(given.inputs(), given.outputs(), given.locktime(), schnorr)
                ->serialize(true);
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
    const std::string currency = details ? details->currency : "BCH";
    const std::string url = raw_reply ? raw_reply->url : "";

    // weightedSize is a byte count: 450 hex digits make 225 bytes.
    const auto [checked, check_memo] =
        post_step(url, "application/verify-payment",
                  ordered_json{{"currency", currency},
                               {"unsignedTransaction", unsigned_hex},
                               {"weightedSize", unsigned_hex.size() / 2}});
    if (!checked)
        return {false, check_memo};
    // An accepted post is not enough: the payment below goes out only when the memo itself says
    // valid.
    if (!memo_says_valid(check_memo))
        return {false, "Did not receive 'valid': " + check_memo};

    const auto [paid, memo_text] =
        post_step(url, "application/payment",
                  ordered_json{{"currency", currency}, {"transactions", {raw_tx_hex}}});
    if (!paid)
        return {false, memo_text};
    // Reached only after the payment post succeeded; the id is computed here from the given
    // transaction, not read from the reply.
    tx = Transaction::_txid(raw_tx_hex);
    return {true, memo_text};
}

std::shared_ptr<PaymentRequest> PaymentRequest_BitPay20::clone() const {
    // value_or turns an absent reply into an empty Raw for the constructor, and the assignment
    // after it restores the absence. Passing error keeps a failed request from being parsed again.
    auto copy = std::make_shared<PaymentRequest_BitPay20>(raw_reply.value_or(Raw{}), error);
    copy->raw_reply = raw_reply;
    copy_state_to(*copy);
    return copy;
}

uint64_t PaymentRequest_BitPay20::get_expiration_date() const {
    // Milliseconds become whole seconds: 1500999 gives 1500. No details, or a value of zero or
    // less, gives 0.
    return details && details->expires > 0 ? uint64_t(details->expires / 1000) : 0;
}

bytes PaymentRequest_BitPay20::serialize() const {
    if (!raw_reply)
        return {};
    // The prefix stays uncompressed, since has_bitpay20_prefix reads it before anything is
    // inflated.
    bytes out = to_bytes(BITPAY20_SERIALIZED_PREFIX);
    const bytes packed = zlib_compress_best(dump(raw_to_json(*raw_reply)));
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

std::shared_ptr<PaymentRequest_BitPay20> PaymentRequest_BitPay20::deserialize(const bytes& data) {
    // Checked before subspan, which needs data at least as long as the prefix.
    if (!has_bitpay20_prefix(data))
        throw ValueError("Invalid serialized data");
    const std::string text = zlib_inflate_capped(
        byte_span(data).subspan(BITPAY20_SERIALIZED_PREFIX.size()), MAX_INFLATED_BYTES);
    const json stored = parse_outside_json(text, false);
    if (stored.is_discarded())
        throw ValueError("Invalid serialized data");
    // The constructor parses the reply anew, so a stored reply with bad contents comes back as a
    // request with error set, not as an exception.
    return std::make_shared<PaymentRequest_BitPay20>(raw_from_json(stored));
}

bytes PaymentRequest_BitPay20::export_file_data() const {
    return raw_reply ? to_bytes(dump(raw_to_json(*raw_reply), 4)) : bytes{};
}

std::string PaymentRequest_BitPay20::export_file_ext() const { return "json"; }

std::string PaymentRequest_BitPay20::base_url() const {
    if (!raw_reply)
        return "";
    try {
        const UrlParts parts = parse_url(raw_reply->url);
        if (parts.scheme.empty() || parts.host.empty())
            return "";
        return parts.scheme + "://" + parts.host + (parts.port.empty() ? "" : ":" + parts.port);
    } catch (const Error&) {
        return "";
    }
}

std::shared_ptr<PaymentRequest> get_payment_request_bitpay20(const std::string& url,
                                                             std::chrono::milliseconds timeout) {
    std::string failure;
    try {
        HttpRequest request = processor_request("GET", url, timeout);
        request.headers.push_back("accept: application/payment-request");
        const HttpResponse response = http_request(request);
        if (response.status == 400)
            throw Error(response.body);
        if (response.status >= 400)
            throw Error(http_status_error_text(response));
        // Replies below 400 other than 200 get past the tests above and are turned into an error
        // by parse. final_url is kept as the url, the target of later payment posts.
        return std::make_shared<PaymentRequest_BitPay20>(
            Raw{response.status, response.headers, response.body, response.final_url});
    } catch (const Error& e) {
        failure = e.what();
    }
    print_error("[BitPay2.0] get_payment_request:", failure);
    // A failed fetch still gives the caller a request, with no data and the error text, so error
    // must be tested rather than the pointer.
    return std::make_shared<PaymentRequest>(bytes{}, failure);
}

} // namespace zelvar::paymentrequest
