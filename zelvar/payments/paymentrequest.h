#pragma once
// BIP 70 payment requests: the requests merchants send, with the proof of who sent them (an
// X.509 chain to a trusted root, or an OpenAlias name validated with DNSSEC and a signed
// message), and the messages of the wallet's own requests, unsigned or signed.
//
// The parsed protobuf messages stay inside paymentrequest.cpp: this header shows the fields the
// rest of the program reads, and callers hand around serialised messages as bytes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvar/base/util.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/network/x509.h"

namespace zelvar {

class Contacts;
class SimpleConfig;
struct HttpRequest;

namespace paymentrequest {

class PaymentRequest {
  public:
    // Stores the bytes and the fetch's error, then parses unless there is an error. Details that
    // do not parse raise ValueError "cannot parse payment details"; every other fault ends up in
    // `error`.
    explicit PaymentRequest(bytes data, std::optional<std::string> error = std::nullopt);
    virtual ~PaymentRequest();
    PaymentRequest(const PaymentRequest&) = delete;
    PaymentRequest& operator=(const PaymentRequest&) = delete;

    virtual void parse(const bytes& r);
    // Proves who sent the request; afterwards `error` holds the status text shown to the user.
    // `contacts` resolves OpenAlias names.
    virtual bool verify(Contacts& contacts);
    // The two proofs, over the message `verify` has just read again from `raw`.
    virtual bool verify_x509();
    virtual bool verify_dnssec(Contacts& contacts);
    // Posts the Payment (the transaction and a refund output to `refund_addr`) to the request's
    // payment URL and reads the acknowledgement: (success, its memo or the failure's text).
    // Blocks.
    virtual std::pair<bool, std::string> send_payment(const std::string& raw_tx_hex,
                                                      const Address& refund_addr);

    bool has_expired(std::optional<int64_t> now = std::nullopt) const;
    virtual uint64_t get_expiration_date() const; // seconds; 0: none
    int64_t get_amount() const;
    // The first output's destination as display text; absent without outputs.
    std::optional<std::string> get_address() const;
    // The proven requestor; unsigned, the one output's address, or the number of outputs when
    // there are several.
    std::optional<std::string> get_requestor() const;
    std::string get_verify_status() const;
    std::string get_memo() const { return memo; }
    std::string get_payment_url() const { return payment_url; }
    std::vector<TxOutput> get_outputs() const { return outputs; }
    // The invoice key: `id` once a signature proved the requestor, else the first address.
    std::optional<std::string> get_id() const;

    // An independent copy of the same kind and state: a request that others read can be
    // verified as its copy on another thread.
    virtual std::shared_ptr<PaymentRequest> clone() const;

    virtual bytes serialize() const;
    static std::shared_ptr<PaymentRequest> deserialize(const bytes& data);
    virtual bytes export_file_data() const;
    virtual std::string export_file_ext() const;

    std::optional<bytes> raw;
    std::optional<std::string> error;
    std::string id; // the first 16 bytes of SHA-256 of `raw`, as hex
    std::vector<TxOutput> outputs;
    std::string memo;
    std::string payment_url;
    std::optional<std::string> requestor;
    std::optional<std::string> tx;
    // The network of a request whose details leave the field out: BIP 70's "main", unless the
    // request was rebuilt from a payment URI, whose address already named the running network.
    std::string default_network = "main";
    // The time for expiry and for the certificates' dates; empty: the system clock.
    Clock clock;

  protected:
    // For kinds that are not BIP 70 messages: no bytes, nothing parsed yet.
    struct Unparsed {};
    PaymentRequest(Unparsed, std::optional<std::string> error);
    // Gives `copy` this request's state beyond its bytes.
    void copy_state_to(PaymentRequest& copy) const;

    struct Messages;
    std::unique_ptr<Messages> messages_;
};

// The parts of a URL that decide how to fetch it: the scheme and host in lower case, the port as
// written (empty when none). ValueError with the parser's text.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
};
UrlParts parse_url(const std::string& url);

// Posts a payment: (true, the body) of a 200 reply, else (false, the failure's text): the
// transport's, or the reason phrase, with ": " and the body for a 400.
std::pair<bool, std::string> post_payment(const HttpRequest& request);

// Fetches the request at an http or https URL (the payment processor's own kind from its
// hosts); every failure to get it ends up in the result's
// `error`, and no other scheme is read (a link must never make the wallet open a local file).
// Blocks. Details that do not parse raise as the constructor does.
std::shared_ptr<PaymentRequest> get_payment_request(const std::string& url);

// ---------------------------------------------------------------------------------------------
// Trusted certificate authorities: the CA bundle's certificates by fingerprint, and each one's
// key identifier mapped to its fingerprint. Loaded once per process, on first use; read-only
// afterwards, so any thread may read them.

struct TrustedCertificates {
    std::map<bytes, X509> ca_list;
    std::map<std::string, bytes> ca_keyID;
};
const TrustedCertificates& trusted_certificates();
// Only for tests, and never while another thread may be reading the set: installs the given
// set, or without one forgets the loaded set so that the next use reads `ca_bundle_path()`
// again. (Published test roots have expired, and the bundle loader drops expired roots.)
void reset_trusted_certificates_for_testing(
    std::optional<TrustedCertificates> certificates = std::nullopt);

// Checks a chain of DER certificates, leaf first, against the trusted set at `now`, and
// returns (the leaf, the last certificate supplied). Raises Error with the failure's text.
std::pair<X509, X509> verify_cert_chain(const std::vector<bytes>& chain, int64_t now);

// ---------------------------------------------------------------------------------------------
// The wallet's own requests, from a receive-request record: "address" (text), "amount",
// "memo", "time", "exp" and optionally "payment_url". The results are serialised
// PaymentRequest messages.

bytes make_unsigned_request(const json& req);
// Signs `message` in place with the "dnssec+btc" method and returns the 65-byte signature.
bytes sign_request_with_alias(bytes& message, const std::string& alias,
                              std::string_view alias_privkey);
// Signs `message` in place with the "x509+sha256" method: an RSA key file and the PEM chain
// whose certificates, in file order, go into the request.
void sign_request_with_x509(bytes& message, const std::filesystem::path& key_path,
                            const std::filesystem::path& cert_path);
// The unsigned request, signed with X.509 when "ssl_privkey" and "ssl_chain" are both set.
bytes make_request(const SimpleConfig& config, const json& req);
// The unsigned request, carrying the record's "name" and "sig" as a "dnssec+btc" signature
// when it has both.
bytes serialize_request(const json& req);
// The common name (without a leading "*.") of the configured certificate, once its chain
// verifies and the configured key is its key; Error with the reason otherwise.
std::string check_ssl_config(const SimpleConfig& config, const Clock& clock = {});

} // namespace paymentrequest
} // namespace zelvar
