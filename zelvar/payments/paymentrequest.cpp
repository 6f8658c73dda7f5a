/*
 * Reads, verifies and pays BIP 70 payment requests, and builds and signs the wallet's own.
 * Received bytes go through parse, which fills in the outputs; verify then checks the network and
 * the signature and names the requestor, and send_payment posts the finished transaction. `error`
 * carries the outcome along this path: the reason for a failure, but also the text that describes
 * a successful signature check. In the other direction a JSON record becomes an unsigned message,
 * which the signing functions complete in place. The trusted certificates are loaded once and
 * shared by the process.
 */
#include "zelvar/payments/paymentrequest.h"

#include <limits>
#include <mutex>

#include <curl/curl.h>
#include <openssl/sha.h>

#include "payments/paymentrequest.pb.h" // generated in the core's build folder
#include "zelvar/base/atomic_file.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/network/http_client.h"
#include "zelvar/network/rsakey.h"
#include "zelvar/network/tls.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/payments/payment_processor.h"
#include "zelvar/wallet/receive_requests.h"

namespace zelvar::paymentrequest {

// Defined here so that the generated protobuf types stay out of the header. `data` is the outer
// message with the signature, and `details` is what its serialized details decode to.
struct PaymentRequest::Messages {
    payments::PaymentRequest data;
    payments::PaymentDetails details;
};

namespace {

std::string read_text_file(const std::filesystem::path& path) {
    if (auto text = read_whole_file(path))
        return std::move(*text);
    throw FileNotFoundError("No such file or directory: " + path.string());
}

// What a signature covers: the message with its signature present but empty. libprotobuf writes
// the known fields in number order, as the signers do, so the bytes come out as they were signed.
bytes signed_data(const payments::PaymentRequest& message) {
    // Works on a copy so that the real signature survives. Clearing the field instead of setting
    // it empty would drop it from the encoding, and the bytes would no longer match what was
    // signed.
    payments::PaymentRequest copy = message;
    copy.set_signature("");
    return to_bytes(copy.SerializeAsString());
}

bytes concat(const bytes& a, const bytes& b) {
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The RSA key of a certificate: only RSA keys verify anything here.
RSAKey rsa_key_of(const X509& cert) {
    if (cert.public_key_algo != OID_RSA_ENCRYPTION || cert.modulus == 0)
        throw Error("Algorithm not supported");
    return RSAKey(cert.modulus, cert.exponent);
}

// Whether `issuer`'s key signed `cert`, by the algorithm the certificate names.
bool signed_by(const X509& cert, const X509& issuer) {
    const X509::Signature sig = cert.get_signature();
    const RSAKey key = rsa_key_of(issuer);
    // hashAndVerify takes the data itself and hashes it. The other algorithms are hashed here, and
    // verify is given the algorithm's prefix followed by the digest, so both must be chosen in the
    // same branch.
    if (sig.algo == ALGO_RSA_SHA1)
        return key.hashAndVerify(sig.signature, sig.data);
    bytes digest;
    const bytes* prefix = nullptr;
    if (sig.algo == ALGO_RSA_SHA256) {
        digest = sha256(byte_span(sig.data));
        prefix = &PREFIX_RSA_SHA256;
    } else if (sig.algo == ALGO_RSA_SHA384) {
        digest.resize(SHA384_DIGEST_LENGTH);
        SHA384(sig.data.data(), sig.data.size(), digest.data());
        prefix = &PREFIX_RSA_SHA384;
    } else if (sig.algo == ALGO_RSA_SHA512) {
        digest.resize(SHA512_DIGEST_LENGTH);
        SHA512(sig.data.data(), sig.data.size(), digest.data());
        prefix = &PREFIX_RSA_SHA512;
    } else {
        // An algorithm outside this list raises an error instead of counting as a failed
        // signature.
        throw Error("Algorithm not supported");
    }
    return key.verify(sig.signature, concat(*prefix, digest));
}

// An issuer must be an authority, and one allowed to sign certificates when it says what its
// key may do.
void check_issuer(const X509& cert) {
    if (!cert.check_ca() || (cert.key_usage && !(*cert.key_usage & KEY_USAGE_KEY_CERT_SIGN)))
        throw Error("ERROR: Supplied CA Certificate Error");
}

// The trusted set, which must not be empty for any chain to end in it.
const TrustedCertificates& trusted_authorities() {
    const TrustedCertificates& trusted = trusted_certificates();
    if (trusted.ca_list.empty())
        throw Error("Trusted certificate authorities list not found");
    return trusted;
}

std::string strip_wildcard(std::string name) {
    // Searching backwards from position 0 tests only the start of the text, so just one leading
    // "*." is removed.
    if (name.rfind("*.", 0) == 0)
        name.erase(0, 2);
    return name;
}

// A record's integer that only counts when it is a whole number; anything else is 0.
uint64_t whole_number(const json& req, const char* key) {
    const auto it = req.find(key);
    if (it == req.end() || !it->is_number_integer())
        return 0;
    // Unsigned values are read first, since one above INT64_MAX would not survive the signed
    // conversion below. Negative numbers, fractions and texts all give 0.
    if (it->is_number_unsigned())
        return it->get<uint64_t>();
    const int64_t v = it->get<int64_t>();
    return v < 0 ? 0 : uint64_t(v);
}

// Builds a request with a single output from a JSON record; a missing or invalid address raises.
// Every signing path starts from here, so the same record has to give the same bytes whenever a
// signature is to be checked again.
payments::PaymentRequest unsigned_request(const json& req) {
    const Address address = Address::from_string(req.at("address").get<std::string>());
    // Time and expiry as the wallet reads them for the request's status, so that the two agree.
    // Both lie within 0 and INT64_MAX, so their sum fits.
    const uint64_t time = uint64_t(std::max<int64_t>(request_time(req), 0));
    const std::optional<int64_t> exp = request_exp(req);

    payments::PaymentDetails details;
    payments::Output* output = details.add_outputs();
    output->set_amount(whole_number(req, "amount"));
    output->set_script(to_string(address.to_script()));
    details.set_time(time);
    // The record's expiry is relative, while the message holds a point in time: time 1000 with
    // expiry 3600 gives 4600. A missing or zero expiry is written as 0, which has_expired reads as
    // no limit.
    details.set_expires(exp && *exp != 0 ? time + uint64_t(*exp) : 0);
    details.set_memo(json_string(req.value("memo", json())).value_or(""));
    // Set only when the record has one, whereas the memo is always written. Whether an optional
    // field is present changes the encoding, and with it the signed bytes.
    if (auto url = json_string(req.value("payment_url", json())))
        details.set_payment_url(*url);

    payments::PaymentRequest message;
    // Both set explicitly, so that they are encoded: the version as 1, the signature empty.
    message.set_payment_details_version(1);
    // The details are embedded as finished bytes, so they must be complete by now; later changes
    // to `details` would not reach the message.
    message.set_serialized_payment_details(details.SerializeAsString());
    message.set_signature("");
    return message;
}

// Outputs made for a test network must never be paid with real coins, nor the other way round.
// A request that leaves the field out is for `default_network`.
std::optional<std::string> wrong_network(const payments::PaymentDetails& details,
                                         const std::string& default_network) {
    const std::string running = net().TESTNET ? "test" : "main";
    const std::string network = details.has_network() ? details.network() : default_network;
    if (network == running)
        return std::nullopt;
    return "ERROR: Payment request for network \"" + network +
           "\", but this wallet runs on network \"" + running + "\"";
}

payments::PaymentRequest parse_message(const bytes& message) {
    payments::PaymentRequest out;
    if (!out.ParseFromArray(message.data(), int(message.size())))
        throw ValueError("cannot parse payment request");
    return out;
}

bytes serialized(const payments::PaymentRequest& message) {
    return to_bytes(message.SerializeAsString());
}

constexpr const char* USER_AGENT = "User-Agent: Zelvar";
constexpr const char* REQUEST_MIME_TYPE = "application/bitcoincash-paymentrequest";
// The limits BIP 70 sets for requests and acknowledgements, so that no server can make the
// wallet read without end.
constexpr size_t MAX_REQUEST_BYTES = 50000;
constexpr size_t MAX_ACK_BYTES = 60000;
constexpr std::chrono::seconds FETCH_TIMEOUT{30};
constexpr std::chrono::seconds PAYMENT_TIMEOUT{30};
constexpr long MAX_REDIRECTS = 5;

} // namespace

// ---------------------------------------------------------------------------------------------
// PaymentRequest

PaymentRequest::PaymentRequest(bytes data, std::optional<std::string> error_text)
    : raw(std::move(data)), error(std::move(error_text)), messages_(std::make_unique<Messages>()) {
    // Parses the stored bytes, as `data` has been moved from. If an error text was given, parse
    // returns at once and the request holds just its raw bytes and that error.
    PaymentRequest::parse(*raw);
}

// For kinds that read their data in another way. The messages are still created, so that base
// methods which read them find empty ones rather than a null pointer.
PaymentRequest::PaymentRequest(Unparsed, std::optional<std::string> error_text)
    : error(std::move(error_text)), messages_(std::make_unique<Messages>()) {}

// Has to be defined where Messages is complete, because the unique_ptr deletes it.
PaymentRequest::~PaymentRequest() = default;

// An unreadable outer message and unusable outputs are recorded in `error`, while details that do
// not decode are thrown. The constructor and deserialize can therefore throw as well.
void PaymentRequest::parse(const bytes& r) {
    if (error)
        return;
    // The first 16 bytes of the hash give an id of 32 hexadecimal digits that depends on nothing
    // but the raw bytes.
    id = bh2u(byte_span(sha256(byte_span(r))).first(16));
    if (!messages_->data.ParseFromArray(r.data(), int(r.size()))) {
        error = "cannot parse payment request";
        return;
    }
    if (!messages_->details.ParseFromString(messages_->data.serialized_payment_details()))
        throw ValueError("cannot parse payment details");
    const payments::PaymentDetails& details = messages_->details;
    if (details.outputs().empty()) {
        // Every reader of a request takes its first output: without one there is no request.
        error = "cannot parse payment request (no outputs)";
        return;
    }
    // BIP 70 amounts are unsigned 64-bit; ours are signed, and so is their sum.
    std::vector<TxOutput> parsed;
    int64_t total = 0;
    for (const payments::Output& o : details.outputs()) {
        const uint64_t amount = o.amount();
        // The range test must come first, since it is what makes the cast to int64_t exact. The
        // second test catches the sum: two outputs of 2^62 each fit, but their total of 2^63 does
        // not.
        if (amount > uint64_t(std::numeric_limits<int64_t>::max()) ||
            __builtin_add_overflow(total, int64_t(amount), &total)) {
            error = "cannot parse payment request (amount out of range)";
            return;
        }
        const bytes script = to_bytes(o.script());
        parsed.push_back(
            {TYPE_ADDRESS, get_address_from_output_script(script).second, int64_t(amount)});
    }
    // Assigned only after every output has passed, so a refused request never shows part of its
    // outputs.
    outputs = std::move(parsed);
    memo = details.memo();
    payment_url = details.payment_url();
}

// Gives true for a request with a valid signature and also for one with no signature at all; the
// two differ in whether `requestor` is set. Every false result leaves its reason in `error`.
bool PaymentRequest::verify(Contacts& contacts) {
    if (error)
        return false;
    if (!raw || raw->empty()) {
        error = "Empty request";
        return false;
    }
    if (!messages_->data.ParseFromArray(raw->data(), int(raw->size()))) {
        error = "Error: Cannot parse payment request";
        return false;
    }
    // Comes before the look at the signature, so unsigned requests are held to the right network
    // too.
    if (auto wrong = wrong_network(messages_->details, default_network)) {
        error = std::move(wrong);
        return false;
    }
    const payments::PaymentRequest& message = messages_->data;
    // Without a signature nobody vouches for the request, so any earlier requestor is dropped and
    // get_verify_status answers "No Signature".
    if (message.signature().empty()) {
        requestor.reset();
        return true;
    }
    const std::string& pki_type = message.pki_type();
    if (pki_type == "x509+sha256" || pki_type == "x509+sha1")
        return verify_x509();
    if (pki_type == "dnssec+btc" || pki_type == "dnssec+ecdsa")
        return verify_dnssec(contacts);
    // A signature of unknown kind is refused rather than treated as if there were none.
    error = "ERROR: Unsupported PKI Type for Message Signature";
    return false;
}

bool PaymentRequest::verify_x509() {
    const payments::PaymentRequest& message = messages_->data;
    std::optional<X509> leaf, last;
    try {
        // Called only for its error, so that a missing trusted set is reported before anything
        // about the supplied chain.
        trusted_authorities();
        payments::X509Certificates certificates;
        if (!certificates.ParseFromString(message.pki_data()))
            throw Error("Error: Cannot parse certificate chain");
        std::vector<bytes> chain;
        for (const std::string& der : certificates.certificate())
            chain.push_back(to_bytes(der));
        // Gives the leaf, whose key must have signed the request, and the last supplied
        // certificate, whose name appears in the success text.
        auto [first, supplied] = verify_cert_chain(chain, int64_t(clock_now(clock)));
        leaf.emplace(std::move(first));
        last.emplace(std::move(supplied));
    } catch (const Error& e) {
        print_stderr(describe_current_exception());
        error = e.what();
        return false;
    }
    // Set before the signature is checked, so that after a bad signature get_verify_status shows
    // the error instead of "No Signature".
    requestor = strip_wildcard(leaf->get_common_name());

    const bytes data = signed_data(message);
    const bytes signature = to_bytes(message.signature());
    bool valid = false;
    try {
        const RSAKey key = rsa_key_of(*leaf);
        // verify needs the prefix and digest prepared by the caller; hashAndVerify does its own
        // hashing for the SHA-1 kind.
        valid = message.pki_type() == "x509+sha256"
                    ? key.verify(signature, concat(PREFIX_RSA_SHA256, sha256(byte_span(data))))
                    : key.hashAndVerify(signature, data);
    } catch (const Error&) {
        // A key that cannot be used for checking counts as an invalid signature.
        valid = false;
    }
    if (!valid) {
        error = "ERROR: Invalid Signature for Payment Request Data";
        return false;
    }
    // Not a failure: get_verify_status returns this text to describe the successful check.
    error = "Signed by Trusted CA: " + last->get_common_name();
    return true;
}

// Checks a request signed by the Bitcoin key behind an alias. The alias is resolved to an address,
// the lookup itself must have been validated, and the address's key must have signed the bytes
// that sign_request_with_alias signs.
bool PaymentRequest::verify_dnssec(Contacts& contacts) {
    const payments::PaymentRequest& message = messages_->data;
    const std::string alias = message.pki_data();
    json info;
    try {
        // The resolver's "not found" text already ends with the alias it looked for.
        info = contacts.resolve(alias);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    // Only an explicit true counts: a missing entry, another type and false are all refused.
    const auto validated = info.find("validated");
    if (validated == info.end() || !validated->is_boolean() || !validated->get<bool>()) {
        error = "Alias verification failed (DNSSEC)";
        return false;
    }
    // verify also sends "dnssec+ecdsa" here, and it ends at this point with an error of its own.
    if (message.pki_type() != "dnssec+btc") {
        error = "unknown algo";
        return false;
    }
    requestor = alias;
    bool valid = false;
    try {
        const Address address = Address::from_string(info.at("address").get<std::string>());
        valid = verify_message(address, to_bytes(message.signature()), signed_data(message));
    } catch (const std::exception&) {
        // A signature that does not even decode proves nothing either.
        valid = false;
    }
    // As with certificates, `error` holds the text for either outcome, and the return value tells
    // them apart.
    error = valid ? "Verified with DNSSEC" : "verify failed";
    return valid;
}

// Posts the signed transaction to the request's payment URL and gives the acknowledgement's memo,
// or false with a reason. Everything up to post_payment fails without having sent anything.
std::pair<bool, std::string> PaymentRequest::send_payment(const std::string& raw_tx_hex,
                                                          const Address& refund_addr) {
    if (payment_url.empty())
        return {false, "no url"};
    // Checked again here because nothing forces a caller to have run verify first.
    if (auto wrong = wrong_network(messages_->details, default_network))
        return {false, *wrong};
    payments::Payment payment;
    // Merchant data is returned unchanged; under BIP 70 it lets the merchant match the payment to
    // its request.
    payment.set_merchant_data(messages_->details.merchant_data());
    bytes tx;
    try {
        tx = bfh(raw_tx_hex);
    } catch (const ValueError& e) {
        return {false, e.what()};
    }
    payment.add_transactions(to_string(tx));
    payment.add_refund_to()->set_script(to_string(refund_addr.to_script()));
    payment.set_memo("Paid using Zelvar");

    HttpRequest request;
    request.url = payment_url;
    request.headers = {"Content-Type: application/bitcoincash-payment",
                       "Accept: application/bitcoincash-paymentack", USER_AGENT};
    request.body = payment.SerializeAsString();
    request.timeout = PAYMENT_TIMEOUT;
    request.max_body_bytes = MAX_ACK_BYTES;
    request.max_redirects = MAX_REDIRECTS;
    const auto [posted, reply] = post_payment(request);
    if (!posted)
        return {false, reply};

    payments::PaymentACK ack;
    // The server has already answered 200 by now, so a false result here does not mean that the
    // payment was not sent. The text says so for that reason.
    if (!ack.ParseFromString(reply))
        return {false, "PaymentACK could not be processed. Payment was sent; please manually "
                       "verify that payment was received."};
    print_msg("PaymentACK message received: " + ack.memo());
    return {true, ack.memo()};
}

// Turns every outcome into a pair: the body for status 200, a reason otherwise. Other 2xx codes
// count as failures as well.
std::pair<bool, std::string> post_payment(const HttpRequest& request) {
    HttpResponse response;
    try {
        response = http_request(request);
    } catch (const HttpError& e) {
        return {false, e.what()};
    }
    // A 400 reply is the one failure whose body is shown, since that is where a server explains
    // what it rejected.
    if (response.status == 400)
        return {false, response.reason + ": " + response.body};
    if (response.status != 200)
        return {false, response.reason};
    return {true, response.body};
}

bool PaymentRequest::has_expired(std::optional<int64_t> now) const {
    const uint64_t expires = get_expiration_date();
    const int64_t t = now ? *now : int64_t(clock_now(clock));
    // An expiry of 0 means no limit. The comparison is strict: with an expiry of 1000 the request
    // is still valid at 1000 and expired at 1001. A negative time is raised to 0, as the unsigned
    // conversion would turn it into a huge one.
    return expires != 0 && expires < uint64_t(std::max<int64_t>(t, 0));
}

uint64_t PaymentRequest::get_expiration_date() const { return messages_->details.expires(); }

int64_t PaymentRequest::get_amount() const {
    int64_t total = 0;
    for (const TxOutput& o : outputs)
        total += o.value; // parse refused sums that do not fit
    return total;
}

std::optional<std::string> PaymentRequest::get_address() const {
    if (outputs.empty())
        return std::nullopt;
    return to_ui_string(outputs.front().destination);
}

std::optional<std::string> PaymentRequest::get_requestor() const {
    if (requestor)
        return requestor;
    // Nothing proves which output of an unsigned request is the payee's: naming one (the first
    // may pay nothing, or pay the user) would hide where the money goes.
    if (outputs.size() > 1)
        return fmt::format(fmt::runtime(ngettext("{} output", "{} outputs", outputs.size())),
                           outputs.size());
    return get_address();
}

std::string PaymentRequest::get_verify_status() const {
    // Depends on `requestor` because `error` alone does not tell whether a signature was involved.
    return requestor ? error.value_or("") : "No Signature";
}

std::optional<std::string> PaymentRequest::get_id() const {
    if (outputs.empty())
        return std::nullopt;
    // A request with a known requestor goes by the hash of its bytes, any other by its first
    // output's address. The answer can thus change when verify sets the requestor.
    return requestor ? std::optional(id) : get_address();
}

std::shared_ptr<PaymentRequest> PaymentRequest::clone() const {
    auto copy = std::make_shared<PaymentRequest>(raw.value_or(bytes{}), error);
    copy_state_to(*copy);
    return copy;
}

void PaymentRequest::copy_state_to(PaymentRequest& copy) const {
    copy.error = error;
    copy.requestor = requestor;
    copy.tx = tx;
    copy.clock = clock;
    copy.default_network = default_network;
}

// Returns the bytes as received instead of encoding the messages again, so the id and the
// signature still match after a reload.
bytes PaymentRequest::serialize() const { return raw.value_or(bytes{}); }

std::shared_ptr<PaymentRequest> PaymentRequest::deserialize(const bytes& data) {
    return std::make_shared<PaymentRequest>(data);
}

bytes PaymentRequest::export_file_data() const { return serialize(); }

std::string PaymentRequest::export_file_ext() const { return "bip70"; }

UrlParts parse_url(const std::string& url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed)
        throw ValueError("out of memory");
    // The flag lets curl parse schemes it cannot fetch, so that get_payment_request can name the
    // unknown scheme in its own error.
    CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        throw ValueError(curl_url_strerror(rc));
    // A part the URL does not have (a file URL's host, a port) is empty.
    auto part = [&parsed](CURLUPart which) {
        // curl allocates this text, so it is copied and then released with curl_free. The lambda's
        // copy has no tie to the handle.
        char* text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || !text)
            return std::string();
        std::string out = text;
        curl_free(text);
        return out;
    };
    // Scheme and host are lowered because callers compare them as plain text, for instance with
    // "https".
    return {ascii_lower(part(CURLUPART_SCHEME)), ascii_lower(part(CURLUPART_HOST)),
            part(CURLUPART_PORT)};
}

// Fetches a request and gives an object even when the fetch fails: the failure's text becomes its
// `error`, and `data` stays empty.
std::shared_ptr<PaymentRequest> get_payment_request(const std::string& url) {
    bytes data;
    std::optional<std::string> error;
    try {
        const UrlParts parts = parse_url(url);
        const std::string& scheme = parts.scheme;
        // Only https leads to the processor's own protocol; a plain http URL of the same host is
        // fetched as a BIP 70 request.
        if (scheme == "https" && is_payment_processor_host(parts.host))
            return get_payment_request_bitpay20(url);
        if (scheme != "http" && scheme != "https")
            throw ValueError("unknown scheme: '" + scheme + "'");
        HttpRequest request;
        request.method = "GET";
        request.url = url;
        request.headers = {std::string("Accept: ") + REQUEST_MIME_TYPE, USER_AGENT};
        request.timeout = FETCH_TIMEOUT;
        request.max_body_bytes = MAX_REQUEST_BYTES;
        request.max_redirects = MAX_REDIRECTS;
        const HttpResponse response = http_request(request);
        if (response.status >= 400)
            throw ValueError(http_status_error_text(response));
        const auto type = response.headers.find("Content-Type");
        // The header's value is compared as a whole, so a parameter after the type makes it
        // differ.
        if (type == response.headers.end() || type->second != REQUEST_MIME_TYPE)
            throw ValueError("payment URL not pointing to a bitcoincash payment request handling "
                             "server");
        data = to_bytes(response.body);
        print_error("fetched payment request", url, data.size());
    } catch (const Error& e) {
        error = e.what();
    }
    return std::make_shared<PaymentRequest>(std::move(data), std::move(error));
}

// ---------------------------------------------------------------------------------------------
// Trusted authorities

namespace {

// A once_flag can be neither reset nor assigned, so it is held by pointer for the test hook to
// replace.
struct TrustedStore {
    std::unique_ptr<std::once_flag> once = std::make_unique<std::once_flag>();
    TrustedCertificates certificates;
};

TrustedStore& trusted_store() {
    static TrustedStore store;
    return store;
}

} // namespace

const TrustedCertificates& trusted_certificates() {
    TrustedStore& store = trusted_store();
    // Concurrent first callers wait here until the load is done. Because the error is caught
    // inside, a failed load also uses up the flag and is not tried again.
    std::call_once(*store.once, [&store] {
        try {
            auto [ca_list, ca_keyID] = load_certificates(ca_bundle_path().string());
            store.certificates = {std::move(ca_list), std::move(ca_keyID)};
        } catch (const Error& e) {
            // No bundle: the set stays empty, and every chain check says so.
            print_error("cannot load the trusted authorities:", e.what());
        }
    });
    return store.certificates;
}

// Replaces the flag and the set without a lock, so no other thread may be using them at that
// moment. Without an argument, the next use loads the bundle again.
void reset_trusted_certificates_for_testing(std::optional<TrustedCertificates> certificates) {
    TrustedStore& store = trusted_store();
    store.once = std::make_unique<std::once_flag>();
    store.certificates = {};
    if (certificates) {
        store.certificates = std::move(*certificates);
        // Uses up the new flag, so that trusted_certificates keeps the given set instead of
        // loading the bundle over it.
        std::call_once(*store.once, [] {});
    }
}

// Expects the leaf first and each issuer after the certificate it signed. Gives the leaf and the
// last supplied certificate, and raises on the first rule that is broken.
std::pair<X509, X509> verify_cert_chain(const std::vector<bytes>& chain, int64_t now) {
    const TrustedCertificates& trusted = trusted_authorities();

    // Every certificate must be within its dates, and every one above the leaf must be allowed
    // to sign certificates: an expired or limited intermediate breaks the chain as the leaf would.
    std::vector<X509> certs;
    for (const bytes& der : chain) {
        X509 cert(der);
        cert.check_date(now);
        // The list is empty only for the leaf, which need not be an authority.
        if (!certs.empty())
            check_issuer(cert);
        certs.push_back(std::move(cert));
    }
    if (certs.size() < 2)
        throw Error("ERROR: CA Certificate Chain Not Provided by Payment Processor");

    // Complete the chain with the trusted root unless the last supplied certificate is one.
    const size_t supplied = certs.size();
    if (!trusted.ca_list.contains(certs.back().getFingerprint())) {
        // The key id leads to a fingerprint, and the fingerprint to the certificate. The id is
        // only a hint for finding the root; the signature loop below proves that its key really
        // signed.
        const auto root = trusted.ca_keyID.find(certs.back().get_issuer_keyID());
        if (root == trusted.ca_keyID.end())
            throw Error("Supplied CA Not Found in Trusted CA Store.");
        const X509& ca = trusted.ca_list.at(root->second);
        ca.check_date(now);
        check_issuer(ca);
        certs.push_back(ca);
    }

    // Checks each neighbouring pair: leaf, intermediate and added root give two checks. The last
    // certificate has no issuer here and is accepted because it belongs to the trusted set.
    for (size_t i = 0; i + 1 < certs.size(); ++i)
        if (!signed_by(certs[i], certs[i + 1]))
            throw Error("Certificate not Signed by Provided CA Certificate Chain");
    // Indexes by the supplied count so that an added root is not returned: with two supplied and
    // one added, this is the second.
    return {certs.front(), certs[supplied - 1]};
}

// ---------------------------------------------------------------------------------------------
// The wallet's own requests

bytes make_unsigned_request(const json& req) { return serialized(unsigned_request(req)); }

// Completes `message` in place and also returns the bare signature, which serialize_request can
// later combine with the same record and alias to rebuild the request.
bytes sign_request_with_alias(bytes& message, const std::string& alias,
                              std::string_view alias_privkey) {
    payments::PaymentRequest pr = parse_message(message);
    // Type and alias are part of the signed bytes, so both must be set before signed_data is
    // taken.
    pr.set_pki_type("dnssec+btc");
    pr.set_pki_data(alias);
    const auto [secret, compressed] = PublicKey::privkey_from_WIF_privkey(alias_privkey);
    // The key's compressed form goes into the signature, so that verification arrives at the same
    // address.
    const bytes signature = EC_KEY(secret).sign_message(signed_data(pr), compressed);
    pr.set_signature(to_string(signature));
    message = serialized(pr);
    return signature;
}

void sign_request_with_x509(bytes& message, const std::filesystem::path& key_path,
                            const std::filesystem::path& cert_path) {
    const RSAKey key(parse_private_key(read_text_file(key_path)));
    payments::X509Certificates certificates;
    // Certificates keep their order in the file, which must start with the leaf, as
    // verify_cert_chain takes the first one for it.
    for (const bytes& der : dePemList(read_text_file(cert_path), "CERTIFICATE"))
        certificates.add_certificate(to_string(der));

    payments::PaymentRequest pr = parse_message(message);
    pr.set_pki_type("x509+sha256");
    pr.set_pki_data(certificates.SerializeAsString());
    // Taken after the type and the chain are set, since the signature covers both. The prefix and
    // digest are joined just as verify_x509 expects them.
    const bytes digest = sha256(byte_span(signed_data(pr)));
    pr.set_signature(to_string(key.sign(concat(PREFIX_RSA_SHA256, digest))));
    message = serialized(pr);
}

bytes make_request(const SimpleConfig& config, const json& req) {
    bytes message = make_unsigned_request(req);
    const auto key_path = json_string(config.get("ssl_privkey"));
    const auto chain_path = json_string(config.get("ssl_chain"));
    // Signing needs both settings; with either one missing or empty the request goes out unsigned.
    if (key_path && !key_path->empty() && chain_path && !chain_path->empty())
        sign_request_with_x509(message, *key_path, *chain_path);
    return message;
}

// Rebuilds the message of a stored or URI-borne record. The signature is attached as it is, not
// computed, and matches only if the other fields reproduce the bytes that were signed.
bytes serialize_request(const json& req) {
    payments::PaymentRequest pr = unsigned_request(req);
    const auto name = json_string(req.value("name", json()));
    const auto sig = json_string(req.value("sig", json()));
    if (name && sig) {
        pr.set_pki_type("dnssec+btc");
        pr.set_pki_data(*name);
        pr.set_signature(to_string(bfh(*sig)));
    }
    return serialized(pr);
}

// Applies the checks a payer would make to the configured chain, plus the match with the private
// key, and gives the name the payer would see. Any problem raises.
std::string check_ssl_config(const SimpleConfig& config, const Clock& clock) {
    const auto key_path = json_string(config.get("ssl_privkey")).value_or("");
    const auto chain_path = json_string(config.get("ssl_chain")).value_or("");
    const std::array<cpp_int, 8> key = parse_private_key(read_text_file(key_path));
    const std::vector<bytes> chain = dePemList(read_text_file(chain_path), "CERTIFICATE");
    const X509 leaf = verify_cert_chain(chain, int64_t(clock_now(clock))).first;
    // The first two numbers of the key are compared with the certificate's modulus and public
    // exponent; if they differ, signatures made with this key would fail against this certificate.
    if (key[0] != leaf.modulus || key[1] != leaf.exponent)
        throw Error("The private key does not match the certificate");
    return strip_wildcard(leaf.get_common_name());
}

} // namespace zelvar::paymentrequest
