#pragma once
// The payment processor's JSON invoices: a request fetched as JSON, proven by a recoverable
// ECDSA signature over the body's SHA-256 made with one of the processor's published signing
// keys, and paid in two steps (the processor checks the transaction, then accepts it). It is a
// kind of PaymentRequest, so the send flow, the invoice store and the export treat both alike.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvar/base/util.h"
#include "zelvar/network/http_client.h"
#include "zelvar/payments/paymentrequest.h"

namespace zelvar::paymentrequest {

// Sent with every exchange with the processor, as complete header lines.
extern const std::vector<std::string> HEADERS;

// The processor's HTTP reply, kept as the request's raw data.
struct Raw {
    long status_code = 0;
    CaseInsensitiveHeaders headers;
    std::string text; // the body
    std::string url;  // the final URL, after redirects
};

struct BitPay20Details {
    std::vector<TxOutput> outputs;
    std::string memo;
    std::string payment_url;
    int64_t time = 0;    // milliseconds since the epoch
    int64_t expires = 0; // milliseconds since the epoch
    std::string network = "main";
    std::string currency = "BCH";
    double required_fee_rate = 1;
};

// Whether a host is the processor's: its domain setting ("payment_processor_domain") or a
// subdomain of it, ignoring case. A host that merely ends with the same letters is not.
bool is_payment_processor_host(std::string_view host);

class PaymentRequest_BitPay20 : public PaymentRequest {
  public:
    explicit PaymentRequest_BitPay20(Raw raw, std::optional<std::string> error = std::nullopt);

    void parse(const Raw& r);
    // The reply's signature, by one of the signing keys of the processor's key host; contacts
    // are not used.
    bool verify(Contacts& contacts) override;
    // Not supported for this kind: raise Error.
    bool verify_x509() override;
    bool verify_dnssec(Contacts& contacts) override;
    // Has the processor check the transaction, then submits it; the refund address is not used.
    std::pair<bool, std::string> send_payment(const std::string& raw_tx_hex,
                                              const Address& refund_addr) override;

    std::shared_ptr<PaymentRequest> clone() const override;
    uint64_t get_expiration_date() const override;
    // "BITPAY2.0_ZCOMPRESSED_" and the reply's four fields as zlib-compressed JSON.
    bytes serialize() const override;
    // ValueError "Invalid serialized data" or "Missing required keys in deserialized data".
    static std::shared_ptr<PaymentRequest_BitPay20> deserialize(const bytes& data);
    // The reply's four fields as JSON indented by 4.
    bytes export_file_data() const override;
    std::string export_file_ext() const override;
    // The scheme, "://" and the host (with its port) of the reply's URL; empty without one.
    std::string base_url() const;

    std::optional<Raw> raw_reply;
    std::optional<BitPay20Details> details;
    CaseInsensitiveHeaders headers; // the reply's, once parsed
};

// Prefix of the stored form, and whether stored bytes start with it.
inline constexpr std::string_view BITPAY20_SERIALIZED_PREFIX = "BITPAY2.0_ZCOMPRESSED_";
bool has_bitpay20_prefix(byte_span data);

// GETs the invoice; any failure gives a plain PaymentRequest holding only the error. Blocks.
std::shared_ptr<PaymentRequest>
get_payment_request_bitpay20(const std::string& url,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The processor's signing keys are shared by every request of the process. Only for tests:
// forgets them and sets the clock that dates their fetch (empty: the system clock).
void reset_signing_keys_for_testing(Clock clock = {});

} // namespace zelvar::paymentrequest
