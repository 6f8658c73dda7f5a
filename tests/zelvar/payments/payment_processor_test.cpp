/*
 * Runs the payment processor client against two local HTTPS servers, one serving invoices and one
 * serving signing keys. A Served value describes a reply, signed_reply signs it, and fetch
 * publishes it and requests it back as a PaymentRequest. That object is then verified against the
 * key host's document, paid through send_payment, or stored and reloaded. Fetching and verifying
 * are separate steps, and a bad signature shows up only in the second. Signing keys are held
 * between requests outside the fixture, so SetUp and TearDown reset them, and tests move the clock
 * through now_ to age them.
 */
#include "zelvar/payments/payment_processor.h"

#include <secp256k1_recovery.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "tests/fixtures/cashacct_lookup_server.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/version.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/crypto/secp256k1.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/payments/invoices.h"
#include "zelvar/wallet/request_status.h"
#include "zelvar/wallet/storage.h"

namespace zelvar {
namespace {

using paymentrequest::PaymentRequest;
using paymentrequest::PaymentRequest_BitPay20;
using paymentrequest::Raw;
using test::CashAcctLookupServer;
using test::LookupReply;
using test::ReceivedRequest;

const char* const A = "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6";
const char* const KEYS_PATH = "/signingKeys/paymentProtocol.json";

// A processor key, signing as the processor does: recoverable ECDSA over the body's SHA-256.
struct Signer {
    // Members are initialized in the order they are declared, and each is derived from the one
    // before: secret, then public key, then address. Reordering them would read a member before it
    // is set.
    bytes secret;
    std::string pubkey_hex; // compressed
    Address address;

    explicit Signer(uint8_t seed)
        : secret(32, seed), pubkey_hex(public_key_from_private_key(secret, true)),
          address(Address::from_pubkey(pubkey_hex)) {}

    // The 64 signature bytes, without the recovery prefix.
    bytes sign(const bytes& digest) const {
        // The recovery functions are looked up by name in the loaded library, with their types
        // taken from the header through decltype. A build without the recovery module gives no
        // function, hence the check before the first call.
        const auto lib = secp256k1::library();
        auto sign_recoverable = reinterpret_cast<decltype(&secp256k1_ecdsa_sign_recoverable)>(
            lib->lookup("secp256k1_ecdsa_sign_recoverable"));
        auto serialize =
            reinterpret_cast<decltype(&secp256k1_ecdsa_recoverable_signature_serialize_compact)>(
                lib->lookup("secp256k1_ecdsa_recoverable_signature_serialize_compact"));
        if (!sign_recoverable || !serialize)
            throw std::runtime_error("libsecp256k1 has no recovery module");
        secp256k1_ecdsa_recoverable_signature sig;
        // The digest must be 32 bytes. With no nonce function given, the library derives the nonce
        // from key and digest, so signing the same text twice gives the same signature.
        if (!sign_recoverable(lib->ctx, &sig, digest.data(), secret.data(), nullptr, nullptr))
            throw std::runtime_error("signing failed");
        bytes out(64);
        // The serializer must have somewhere to write the recovery id, but it is not returned. The
        // signature header therefore carries just 64 bytes, or 128 hex digits.
        int recid = 0;
        serialize(lib->ctx, out.data(), &recid, &sig);
        return out;
    }
};

// The parts of a signed invoice reply that the cases spoil one at a time.
struct Served {
    // Digest and signature are computed from this text even when body or digest is overridden,
    // which is how a case creates a mismatch.
    json invoice;
    std::optional<std::string> body; // sent instead of the signed text
    std::string digest_prefix = "SHA-256=";
    std::optional<std::string> digest;   // hex sent instead of the body's digest
    std::optional<std::string> identity; // sent instead of the signer's address
    int status = 200;
};

// The good invoice from which the cases start. Its time has milliseconds and its expiry has none,
// so both spellings are parsed in every fetch that succeeds. The extra braces around the output
// make an array of one object, which the cases reach as ["outputs"][0].
json invoice_json(const std::string& url) {
    return {{"paymentId", "inv123"},
            {"outputs", {{{"amount", 100000}, {"address", std::string("bitcoincash:") + A}}}},
            {"memo", "Payment request for invoice inv123"},
            {"paymentUrl", url},
            {"time", "2026-01-01T00:00:00.000Z"},
            {"expires", "2099-01-01T00:00:00Z"},
            {"network", "main"},
            {"currency", "BCH"},
            {"requiredFeeRate", 1}};
}

// The stored form of a JSON text, as the store writes it.
bytes stored_form(const std::string& text) {
    // compressBound gives the largest size the result could need. compress2 then overwrites size
    // with the real length, and the buffer must be cut to it, or trailing zero bytes would become
    // part of the stored form.
    uLongf size = compressBound(uLong(text.size()));
    bytes out(size);
    compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()),
              9);
    out.resize(size);
    bytes stored = to_bytes(paymentrequest::BITPAY20_SERIALIZED_PREFIX);
    stored.insert(stored.end(), out.begin(), out.end());
    return stored;
}

std::string port_of(const CashAcctLookupServer& server) {
    const std::string url = server.base_url();
    return url.substr(url.rfind(':') + 1);
}

json key_document(const std::vector<std::string>& keys,
                  const std::string& expiration = "2099-01-01T00:00:00.000Z") {
    return {{"expirationDate", expiration}, {"owner", "Test Processor"}, {"publicKeys", keys}};
}

// A processor (the request host) and its key host, on 127.0.0.1, with the settings pointing at
// them ("localhost" as the processor's domain) and a clock the tests move.
class ProcessorTest : public ::testing::Test {
  protected:
    // Skipping here also skips the test body. The held keys are cleared after the settings point
    // at this fixture's key host, so no test starts with keys fetched by an earlier one.
    void SetUp() override {
        if (!secp256k1::library())
            GTEST_SKIP() << "libsecp256k1 is not available";
        use_key_host("localhost:" + port_of(*keys_));
        paymentrequest::reset_signing_keys_for_testing([this] { return now_.load(); });
        serve_keys(key_document({signer_.pubkey_hex}));
    }
    // The clock installed in SetUp captures this fixture, so it has to be replaced before the
    // fixture is destroyed.
    void TearDown() override { paymentrequest::reset_signing_keys_for_testing(); }

    // The settings are read at each use: a new configuration takes over from the next request.
    void use_key_host(const std::string& host) {
        config_ = test::temp_config(dir_, {{"payment_processor_domain", "localhost"},
                                           {"payment_processor_key_host", host}});
    }
    std::string url(const std::string& path) const {
        return "https://localhost:" + port_of(processor_) + path;
    }
    void serve_keys(const json& doc) {
        keys_->set_reply(KEYS_PATH, test::reply_with(200, doc.dump()));
    }
    // The signature covers the digest of the unspoiled invoice text. For the "body altered" case,
    // the body gains a trailing space while both headers still describe the text without it, so
    // hashing the received body exposes the change.
    LookupReply signed_reply(const Served& s, const Signer& signer) const {
        const std::string text = s.invoice.dump();
        const bytes digest = sha256(text);
        LookupReply r = test::reply_with(s.status, s.body.value_or(text));
        r.content_type = "application/payment-request";
        r.headers = {
            {"digest", s.digest_prefix + s.digest.value_or(bh2u(digest))},
            {"signature", bh2u(signer.sign(digest))},
            {"x-identity", s.identity.value_or(signer.address.to_string(Address::FMT_LEGACY))}};
        return r;
    }
    // Serves the invoice at /i/abc and fetches it through the general fetch.
    std::shared_ptr<PaymentRequest> fetch(const Served& s, const Signer* signer = nullptr) {
        processor_.set_reply("/i/abc", signed_reply(s, signer ? *signer : signer_));
        return paymentrequest::get_payment_request(url("/i/abc"));
    }
    Served served() const {
        Served s;
        s.invoice = invoice_json(url("/i/abc"));
        return s;
    }
    // Counts only requests for the key document; each comparison adds 0 or 1. Tests use it to tell
    // held keys from a new fetch.
    size_t key_fetches() const {
        size_t n = 0;
        for (const std::string& path : keys_->requests())
            n += path == KEYS_PATH;
        return n;
    }

    test::TrustLookupCa trust_;
    CashAcctLookupServer processor_;
    // Held by pointer so that a test can shut the key host down halfway by resetting it.
    std::unique_ptr<CashAcctLookupServer> keys_ = std::make_unique<CashAcctLookupServer>();
    test::TempDir dir_;
    std::shared_ptr<SimpleConfig> config_;
    // This is in January 2027, between the invoice's time in 2026 and its expiry in 2099.
    std::atomic<double> now_{1800000000};
    Signer signer_{0x11};
    Contacts contacts_;
};

TEST_F(ProcessorTest, VerifiesTheSignatureOfTheServedInvoice) {
    const auto pr = fetch(served());
    // The general fetch chooses the class from the reply, so this cast proves that the processor's
    // kind was recognized.
    auto bp = std::dynamic_pointer_cast<PaymentRequest_BitPay20>(pr);
    ASSERT_TRUE(bp) << pr->error.value_or("");
    ASSERT_FALSE(pr->error) << *pr->error;
    EXPECT_EQ(pr->get_amount(), 100000);
    EXPECT_EQ(pr->get_memo(), "Payment request for invoice inv123");
    EXPECT_EQ(pr->get_payment_url(), url("/i/abc"));
    EXPECT_EQ(bp->base_url(), url(""));
    // The two times have different units: the expiry is in seconds, while details->time is in
    // milliseconds, so 1767225600 becomes 1767225600000.
    EXPECT_EQ(pr->get_expiration_date(), uint64_t(utc_seconds(2099, 1, 1, 0, 0, 0)));
    EXPECT_EQ(bp->details->time, utc_seconds(2026, 1, 1, 0, 0, 0) * 1000);
    const std::string a = Address::from_string(A).to_ui_string();
    // The id depends on the requestor. Until verify() sets one, the invoice goes by its address;
    // afterwards it goes by its paymentId. Storing it before verification would file it under a
    // different key.
    EXPECT_EQ(pr->get_id(), a); // no requestor yet

    EXPECT_TRUE(pr->verify(contacts_)) << pr->error.value_or("");
    // On success error holds the signer's name, so callers must go by the result of verify() and
    // not by whether error is empty.
    EXPECT_EQ(pr->error, "Signed by: Test Processor");
    // The header carried the identity in legacy format, but the requestor is kept in the format
    // shown to the user.
    EXPECT_EQ(pr->requestor, signer_.address.to_ui_string());
    EXPECT_EQ(pr->get_id(), "inv123");

    // Every exchange carries the partner headers; the invoice fetch asks for the JSON kind.
    const auto sent = processor_.received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers.at("BP_PARTNER"), "ZELVAR");
    EXPECT_EQ(sent[0].headers.at("BP_PARTNER_VERSION"), std::string("V") + PACKAGE_VERSION);
    EXPECT_EQ(sent[0].headers.at("User-Agent"), "Zelvar");
    EXPECT_EQ(sent[0].headers.at("Accept"), "application/payment-request");
    EXPECT_EQ(key_fetches(), 1u);
}

TEST_F(ProcessorTest, ResponseChecks) {
    const Signer stranger(0x22);
    // A null signer means the fixture's own key. An empty error means that only the common prefix
    // is compared, for cases where the rest of the message is not pinned down.
    struct Case {
        const char* name;
        std::function<void(Served&)> spoil;
        const Signer* signer;
        bool verified;
        std::string error;
    };
    const std::string bad = "error processing response:";
    // The last two rows fail alike for different reasons. In the first, signature and identity
    // agree, but the key document lacks the stranger's key. In the second, a listed key signed,
    // but the identity names someone else. The short digest has 62 hex digits, or 31 bytes, one
    // less than SHA-256 gives.
    const Case cases[] = {
        {"lower-case digest name", [](Served& s) { s.digest_prefix = "sha-256="; }, nullptr, true,
         "Signed by: Test Processor"},
        {"body altered", [](Served& s) { s.body = s.invoice.dump() + " "; }, nullptr, false,
         bad + "Digest does not match payload"},
        {"other digest", [](Served& s) { s.digest_prefix = "MD5="; }, nullptr, false,
         bad + "Unknown digest"},
        {"short digest", [](Served& s) { s.digest = std::string(62, 'a'); }, nullptr, false,
         bad + "Bad digest"},
        {"identity not an address", [](Served& s) { s.identity = "nobody"; }, nullptr, false, ""},
        {"signer not among the keys",
         [&](Served& s) { s.identity = stranger.address.to_ui_string(); }, &stranger, false,
         "failed to verify signature against retrieved keys"},
        {"identity not the signer",
         [&](Served& s) { s.identity = stranger.address.to_ui_string(); }, nullptr, false,
         "failed to verify signature against retrieved keys"},
    };
    for (const Case& c : cases) {
        Served s = served();
        c.spoil(s);
        const auto pr = fetch(s, c.signer);
        // The fetch must accept every spoiled reply, since digest, identity and signature are
        // judged only by verify().
        ASSERT_FALSE(pr->error) << c.name << ": " << *pr->error;
        EXPECT_EQ(pr->verify(contacts_), c.verified) << c.name;
        if (c.error.empty()) {
            // rfind with position 0 can match only at the start, so this is a starts-with test.
            EXPECT_EQ(pr->error->rfind(bad, 0), 0u) << c.name << ": " << *pr->error;
        } else {
            EXPECT_EQ(pr->error, c.error) << c.name;
        }
        if (!c.verified) {
            EXPECT_FALSE(pr->requestor) << c.name;
        }
    }
    // The key document was fetched once and then held.
    EXPECT_EQ(key_fetches(), 1u);
}

// These replies fail already in the fetch, unlike the signature problems above, and must leave a
// request with no address, no id and a zero amount.
TEST_F(ProcessorTest, ParseFailures) {
    struct Case {
        const char* name;
        std::function<void(Served&)> spoil;
        std::string error;
    };
    const Case cases[] = {
        {"no outputs", [](Served& s) { s.invoice["outputs"] = json::array(); },
         "cannot parse payment request (no outputs)"},
        {"status 400",
         [](Served& s) {
             s.status = 400;
             s.body = "nope";
         },
         "nope"},
        {"status 503", [&](Served& s) { s.status = 503; },
         "HTTP error 503 Service Unavailable for url: " + url("/i/abc")},
        {"bad address", [](Served& s) { s.invoice["outputs"][0]["address"] = "nowhere"; }, ""},
        {"amount as text", [](Served& s) { s.invoice["outputs"][0]["amount"] = "1"; }, ""},
        {"negative amount", [](Served& s) { s.invoice["outputs"][0]["amount"] = -1; },
         "cannot parse payment request (amount out of range)"},
        {"amounts overflowing",
         [](Served& s) {
             // Each amount is in range by itself, but INT64_MAX + 1 does not fit, so the running
             // total must be checked as well as the single values.
             s.invoice["outputs"] = {{{"amount", INT64_MAX}, {"address", A}},
                                     {{"amount", 1}, {"address", A}}};
         },
         "cannot parse payment request (amount out of range)"},
        {"no paymentId", [](Served& s) { s.invoice.erase("paymentId"); }, ""},
        {"bad time", [](Served& s) { s.invoice["expires"] = "tomorrow"; }, ""},
        {"not JSON", [](Served& s) { s.body = "<html>"; }, ""},
    };
    for (const Case& c : cases) {
        Served s = served();
        c.spoil(s);
        test::VerboseCapture capture;
        const auto pr = fetch(s);
        const std::string diagnostics = capture.finish();
        ASSERT_TRUE(pr->error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(pr->error->rfind("cannot parse payment request (", 0), 0u)
                << c.name << ": " << *pr->error;
        } else {
            EXPECT_EQ(pr->error, c.error) << c.name;
        }
        // Nothing of a failed reply can be paid or stored.
        EXPECT_FALSE(pr->get_address()) << c.name;
        EXPECT_FALSE(pr->get_id()) << c.name;
        EXPECT_EQ(pr->get_amount(), 0) << c.name;
        EXPECT_FALSE(pr->verify(contacts_)) << c.name;
        // The diagnostic line is expected only for a bad status; a reply with status 200 that
        // fails to parse is not checked for one.
        if (s.status != 200) {
            EXPECT_NE(diagnostics.find("[BitPay2.0] get_payment_request: " + *pr->error),
                      std::string::npos)
                << diagnostics;
        }
    }
    // The status rules also hold for a reply built directly.
    EXPECT_EQ(PaymentRequest_BitPay20(Raw{503, {}, "", url("/i/abc")}).error,
              "cannot parse payment request (Bad response status: 503)");
    // For status 400 the body is the message on both paths. For other statuses the constructor
    // gives its own wording, while the fetch reports the HTTP error with its URL.
    EXPECT_EQ(PaymentRequest_BitPay20(Raw{400, {}, "nope", url("/i/abc")}).error, "nope");

    // A reply is read up to 1 MiB, and one without outputs is never stored as an invoice.
    processor_.set_reply("/i/big", test::filler_reply((1 << 20) + 1, true));
    // The reply asks for 1048577 bytes, one more than the limit, so a limit that was off by one
    // would be noticed.
    EXPECT_EQ(paymentrequest::get_payment_request(url("/i/big"))->error,
              "response larger than 1048576 bytes");
    // Without outputs the request has no id, so add() has nothing to file it under and returns no
    // key.
    Served empty = served();
    empty.invoice["outputs"] = json::array();
    InvoiceStore store(
        std::make_shared<WalletStorage>(std::filesystem::path("no_outputs"), false, true));
    EXPECT_EQ(store.add(fetch(empty)), std::nullopt);
    EXPECT_TRUE(store.keys().empty());
}

TEST_F(ProcessorTest, KeysComeOnlyFromTheKeyHost) {
    // The request host offers its own document with the stranger's key: it is never asked.
    const Signer stranger(0x33);
    processor_.set_reply(KEYS_PATH,
                         test::reply_with(200, key_document({stranger.pubkey_hex}).dump()));
    // Signature, identity and the document on the request host all fit together here. Only the
    // source of the keys can make the verification fail.
    Served s = served();
    s.identity = stranger.address.to_ui_string();
    const auto pr = fetch(s, &stranger);
    EXPECT_FALSE(pr->verify(contacts_));
    EXPECT_EQ(pr->error, "failed to verify signature against retrieved keys");
    for (const std::string& path : processor_.requests())
        EXPECT_EQ(path.find("/signingKeys"), std::string::npos) << path;
    EXPECT_EQ(key_fetches(), 1u);

    // Keys fetched from another key host are not used for this one.
    use_key_host("localhost:" + port_of(processor_));
    // The key host is now the processor's own server, whose document lists only the stranger's
    // key. This invoice is signed by the fixture's key, so it would verify only if the keys from
    // the first host were still used.
    const auto again = fetch(served());
    EXPECT_FALSE(again->verify(contacts_));
}

// The order of the steps matters. Failures come first because one successful fetch leaves keys
// held, and from then on a failing key host no longer makes the verification fail.
TEST_F(ProcessorTest, KeyHostFailuresAndHeldKeys) {
    // A failing key host with no keys held: the verification fails and says why.
    keys_->set_reply(KEYS_PATH, test::reply_with(500, "down"));
    auto pr = fetch(served());
    EXPECT_FALSE(pr->verify(contacts_));
    EXPECT_NE(pr->error->find("Bad status when retrieving signing keys: 500"), std::string::npos)
        << *pr->error;
    keys_->set_reply(KEYS_PATH, test::reply_with(200, "{\"publicKeys\": 7}"));
    // The clock has not moved, yet the key host is asked again: a failed attempt is not remembered
    // the way a successful one is.
    pr = fetch(served());
    EXPECT_FALSE(pr->verify(contacts_));
    EXPECT_EQ(pr->error->rfind("error parsing signing keys: ", 0), 0u) << *pr->error;
    keys_->set_reply(KEYS_PATH, test::filler_reply((1 << 20) + 1, false));
    pr = fetch(served());
    EXPECT_FALSE(pr->verify(contacts_));
    EXPECT_EQ(pr->error, "error retrieving keys: response larger than 1048576 bytes");

    // Expired keys are still used, with a warning.
    serve_keys(key_document({signer_.pubkey_hex}, "2020-01-01T00:00:00Z"));
    pr = fetch(served());
    // The capture starts after the invoice fetch because the keys, and with them the warning, are
    // fetched during verify().
    test::VerboseCapture capture;
    EXPECT_TRUE(pr->verify(contacts_)) << *pr->error;
    EXPECT_NE(capture.finish().find(
                  "Warning: BitPay returned expired keys expirationDate=2020-01-01T00:00:00Z"),
              std::string::npos);

    // Within the hour the keys are not fetched again.
    const size_t fetched = key_fetches();
    // At exactly 3600 seconds the keys still count as fresh. One second more, in the next step,
    // makes a new fetch due.
    now_ = now_ + 3600;
    EXPECT_TRUE(fetch(served())->verify(contacts_));
    EXPECT_EQ(key_fetches(), fetched);

    // Past it the key host has gone away: the keys held still verify.
    keys_.reset();
    now_ = now_ + 1;
    pr = fetch(served());
    EXPECT_TRUE(pr->verify(contacts_)) << *pr->error;
    EXPECT_EQ(pr->error, "Signed by: Test Processor");

    // Without keys held, the transport failure is the answer.
    paymentrequest::reset_signing_keys_for_testing([this] { return now_.load(); });
    // The reset dropped the held keys and the key host is still down, so there is nothing to fall
    // back on.
    pr = fetch(served());
    EXPECT_FALSE(pr->verify(contacts_));
    EXPECT_EQ(pr->error->rfind("error retrieving keys: ", 0), 0u) << *pr->error;
}

TEST(PaymentProcessorHost, MatchesTheDomainAndItsSubdomainsOnly) {
    test::TempDir dir;
    // No overrides are given, so the default domain applies, unlike in the fixture. A subdomain
    // must be separated by a dot and have a name before it: "evilbitpay.com" merely ends in the
    // same letters, and ".bitpay.com" has an empty label.
    const auto config = test::temp_config(dir);
    const std::pair<const char*, bool> cases[] = {
        {"bitpay.com", true},
        {"www.bitpay.com", true},
        {"BitPay.COM", true},
        {"evilbitpay.com", false},
        {"bitpay.com.evil.test", false},
        {".bitpay.com", false},
        {"", false},
    };
    for (const auto& [host, matches] : cases)
        EXPECT_EQ(paymentrequest::is_payment_processor_host(host), matches) << host;
}

// Paying takes two POSTs to the payment URL: the transaction is first submitted for a check, and
// is sent as a payment only if the check passes. The txid is kept in tx only when both succeed.
TEST_F(ProcessorTest, SendPayment) {
    const std::string raw_tx = test::TxBuilder()
                                   .add_p2pkh_input(std::string(64, 'a'), 0, test::test_pubkey(1))
                                   .add_output(Address::from_string(A), 100000)
                                   .hex();
    // The responder captures these by reference, so changing them between calls changes what the
    // server answers without installing a new responder.
    std::string check_memo = "Payment appears valid";
    int check_status = 200, pay_status = 200;
    processor_.set_responder("/i/abc", [&](const ReceivedRequest& r) {
        // The invoice's payment URL is the address it was fetched from, so one responder serves
        // both and separates them by method, then by content type.
        if (r.method == "GET")
            return signed_reply(served(), signer_);
        const bool check = r.headers.at("Content-Type") == "application/verify-payment";
        const int status = check ? check_status : pay_status;
        if (status != 200)
            return test::reply_with(status, "rejected");
        json reply = json::object();
        if (check && !check_memo.empty())
            reply["memo"] = check_memo;
        if (!check)
            reply["memo"] = "Transaction received";
        return test::reply_with(200, reply.dump());
    });
    const auto pr = paymentrequest::get_payment_request(url("/i/abc"));
    ASSERT_FALSE(pr->error) << *pr->error;
    const Address refund = Address::from_string(A);

    EXPECT_EQ(pr->send_payment(raw_tx, refund),
              std::make_pair(true, std::string("Transaction received")));
    EXPECT_EQ(pr->tx, Transaction::_txid(raw_tx));
    const auto sent = processor_.received();
    // The three requests are the invoice fetch, the check and the payment, in that order.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].method, "POST");
    EXPECT_EQ(sent[1].headers.at("Content-Type"), "application/verify-payment");
    // The transaction is hex, two digits a byte, so halving its length gives the size in bytes:
    // 400 digits would be 200.
    EXPECT_EQ(json::parse(sent[1].body), json({{"currency", "BCH"},
                                               {"unsignedTransaction", raw_tx},
                                               {"weightedSize", raw_tx.size() / 2}}));
    EXPECT_EQ(sent[2].headers.at("Content-Type"), "application/payment");
    EXPECT_EQ(json::parse(sent[2].body), json({{"currency", "BCH"}, {"transactions", {raw_tx}}}));
    for (const ReceivedRequest& r : sent)
        EXPECT_EQ(r.headers.at("BP_PARTNER"), "ZELVAR");

    // The check passes only on the word "valid".
    const std::pair<const char*, bool> memos[] = {
        {"Payment appears valid", true},
        {"VALID", true},
        {"Invalid transaction", false},
        {"invalid", false},
        {"validated", false},
        {"", false},
    };
    // The rows run in sequence on one request. "VALID" succeeds and sets tx, so the "Invalid
    // transaction" row also shows that a failed attempt clears the txid of an earlier one. The
    // word must stand alone, in either case, which is why "validated" fails.
    for (const auto& [memo, passes] : memos) {
        check_memo = memo;
        const auto [ok, text] = pr->send_payment(raw_tx, refund);
        EXPECT_EQ(ok, passes) << memo;
        if (!passes) {
            // An empty check_memo makes the server leave the field out, and the message then shows
            // "?" in its place.
            EXPECT_EQ(text, std::string("Did not receive 'valid': ") + (*memo ? memo : "?"));
            EXPECT_FALSE(pr->tx) << memo;
        }
    }

    // The memo is good again, so from here on only the status codes decide. A 400 reply passes on
    // the server's text, while a 500 gives just the reason phrase.
    check_memo = "valid";
    check_status = 400;
    EXPECT_EQ(pr->send_payment(raw_tx, refund),
              std::make_pair(false, std::string("Bad Request: rejected")));
    check_status = 200;
    pay_status = 500;
    EXPECT_EQ(pr->send_payment(raw_tx, refund),
              std::make_pair(false, std::string("Internal Server Error")));
    EXPECT_FALSE(pr->tx);
}

TEST_F(ProcessorTest, StoredFormExportAndInvoiceStore) {
    const auto fetched = fetch(served());
    ASSERT_TRUE(fetched->verify(contacts_)) << *fetched->error;
    // Set by hand so that the store has a txid to save; nothing is sent in this test.
    fetched->tx = std::string(64, 'b');
    auto& bp = dynamic_cast<PaymentRequest_BitPay20&>(*fetched);

    const bytes stored = bp.serialize();
    // Spelled out instead of using the constant, so that changing the constant fails here: records
    // already stored begin with these bytes.
    const std::string prefix = "BITPAY2.0_ZCOMPRESSED_";
    ASSERT_GT(stored.size(), prefix.size());
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + prefix.size()), prefix);
    const auto back = PaymentRequest_BitPay20::deserialize(stored);
    EXPECT_EQ(back->raw_reply->text, bp.raw_reply->text);
    EXPECT_EQ(back->raw_reply->url, bp.raw_reply->url);
    EXPECT_EQ(back->raw_reply->status_code, 200);
    // The two lookups use different case and must find the same value, so header names are matched
    // without regard to case, also after reloading.
    EXPECT_EQ(back->raw_reply->headers.at("X-IDENTITY"), bp.raw_reply->headers.at("x-identity"));
    EXPECT_EQ(back->serialize(), stored);

    EXPECT_EQ(bp.export_file_ext(), "json");
    const json exported = json::parse(to_string(bp.export_file_data()));
    EXPECT_EQ(exported["text"], bp.raw_reply->text);
    // A line break followed by four spaces shows that the exported file is indented and not on one
    // line.
    EXPECT_NE(to_string(bp.export_file_data()).find("\n    \"headers\""), std::string::npos);

    // Wrong prefix, missing key, a bomb.
    EXPECT_EQ(test::error_of<ValueError>([] {
                  PaymentRequest_BitPay20::deserialize(to_bytes("BIP70_" + std::string(30, 'x')));
              }),
              "Invalid serialized data");
    // The prefix and compression are right and three keys are present; only url is left out, so
    // the failure concerns the content and not the wrapping.
    const bytes missing = stored_form(R"({"status_code":200,"headers":{},"text":"{}"})");
    EXPECT_EQ(test::error_of<ValueError>([&] { PaymentRequest_BitPay20::deserialize(missing); }),
              "Missing required keys in deserialized data");
    // These 5242880 zeros compress to a few kilobytes, so the stored size says little about how
    // much it expands to.
    const bytes bomb = stored_form(std::string(5 << 20, '0'));
    EXPECT_THROW(PaymentRequest_BitPay20::deserialize(bomb), ValueError);

    // The invoice store keeps it under its payment id and restores it without verifying again:
    // the key host is not asked.
    auto storage =
        std::make_shared<WalletStorage>(std::filesystem::path("processor_wallet"), false, true);
    // Taken before the store is used, because verifying above has already fetched the keys; the
    // last line checks that the count has not grown.
    const size_t fetched_keys = key_fetches();
    {
        InvoiceStore store(storage);
        // The key is the payment id only because verify() has set the requestor. Without that step
        // the invoice would be filed under its address.
        EXPECT_EQ(store.add(fetched), "inv123");
        store.set_paid(fetched, *fetched->tx);
        store.save();
    }
    InvoiceStore reloaded(storage);
    const auto restored = reloaded.get("inv123");
    // The cast shows that loading picks the processor's class again from the stored bytes, so a
    // restored invoice is not reduced to the general kind.
    ASSERT_TRUE(std::dynamic_pointer_cast<PaymentRequest_BitPay20>(restored));
    EXPECT_EQ(restored->requestor, fetched->requestor);
    EXPECT_EQ(restored->tx, fetched->tx);
    EXPECT_EQ(restored->get_amount(), 100000);
    EXPECT_EQ(reloaded.get_status("inv123"), PR_PAID);
    EXPECT_EQ(reloaded.paid(), (std::map<std::string, std::string>{{*fetched->tx, "inv123"}}));
    EXPECT_EQ(key_fetches(), fetched_keys);
}

} // namespace
} // namespace zelvar
