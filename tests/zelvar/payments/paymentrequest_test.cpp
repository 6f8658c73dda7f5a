/*
 * Takes payment requests through parsing, signing, verifying, fetching and paying. Small helpers
 * write Protobuf bytes by hand, so a test can form messages the module would not make and compare
 * its output byte for byte. Pki holds one shared set of certificates with chosen faults, and
 * FakeContacts answers alias lookups. The active network, the CA bundle path and the loaded roots
 * are state of the whole process: a test sets them before it calls verify(), and ChainScope,
 * TearDown() or MerchantServer puts them back. After verify() the error field holds the outcome,
 * which on success is a status text.
 */
#include "zelvar/payments/paymentrequest.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "tests/fixtures/test_certs.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/network/http_client.h"
#include "zelvar/network/rsakey.h"
#include "zelvar/network/tls.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/payments/message_descriptors.h"

namespace zelvar {
namespace {

using paymentrequest::PaymentRequest;
using test::CertOptions;
using test::make_cert;
using test::TestCert;

const char* const A = "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6";

// A resolver that answers as each case needs.
class FakeContacts : public Contacts {
  public:
    json answer = json::object();
    std::optional<std::string> failure;
    json resolve(const std::string& text) override {
        // Recorded before the failure is thrown, so a test can see which name was looked up even
        // when the lookup fails.
        last_query = text;
        if (failure)
            throw Error(*failure);
        return answer;
    }
    std::string last_query;
};

// Protobuf's wire form, written by hand so that the tests can build requests the module itself
// never makes (other algorithms, other PKI types) without the generated classes.
bytes varint(uint64_t v) {
    bytes out;
    // Seven bits go into each byte, lowest group first, and the high bit says that more follow:
    // 300 becomes ac 02. The loop body runs once before the test, so 0 still gives a single 00
    // byte.
    do {
        out.push_back(uint8_t((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
        v >>= 7;
    } while (v);
    return out;
}
bytes field(int number, byte_span value) {
    // The key holds the field number above a three-bit wire type, here 2 for length-delimited:
    // field 4 gives 0x22 and field 5 gives 0x2a. An empty value is still written, as the key and a
    // zero length.
    bytes out = varint(uint64_t(number) << 3 | 2);
    const bytes length = varint(value.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}
bytes field(int number, std::string_view text) { return field(number, to_bytes(text)); }
// The left side is taken by value, so a chain of parts keeps appending to one temporary and leaves
// named operands unchanged.
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The serialised details inside an unsigned request: "0801 22 <length> <details> 2a00".
bytes details_of(const bytes& unsigned_request) {
    // Skips 08 01 22 and the length byte. This holds only for a request without a PKI type and
    // with details under 128 bytes, since a longer length would take two bytes and shift the
    // start.
    return bytes(unsigned_request.begin() + 4, unsigned_request.begin() + 4 + unsigned_request[3]);
}
// A request in field order; its signed form has `signature` empty.
bytes request(std::string_view pki_type, byte_span pki_data, const bytes& details,
              byte_span signature) {
    // An empty signature is written as 2a 00, not left out. Signatures are made over exactly that
    // form, so calling this with bytes{} yields the data to sign.
    return bytes{0x08, 0x01} + field(2, pki_type) + field(3, pki_data) + field(4, details) +
           field(5, signature);
}

json record(int64_t amount = 100000) {
    // The time is absolute and exp counts from it, so these values expire at 1700003600.
    return {
        {"address", A}, {"amount", amount}, {"memo", "test"}, {"time", 1700000000}, {"exp", 3600}};
}

std::string bundle_of(const std::vector<const TestCert*>& certs) {
    std::string text;
    // The order is kept, which matters when the text serves as a chain file: the leaf comes first
    // and its issuer after it.
    for (const TestCert* c : certs)
        text += c->cert_pem;
    return text;
}

// Root, intermediate and leaf, with the faulty intermediates of the chain rules. The good and
// the faulty intermediates share one key and one name, so the leaf's signature verifies under
// each of them and only the fault itself can stop a chain.
struct Pki {
    static const Pki& get() {
        // Built on first use and then shared as constants, so the keys are generated once for the
        // whole run.
        static const Pki pki;
        return pki;
    }
    TestCert root, intermediate, leaf, leaf_expired, other_root, other_intermediate;
    TestCert inter_expired, inter_not_yet, inter_ca_false, inter_no_bc, inter_no_cert_sign;
    TestCert inter_ec, leaf_under_ec;
    // Roots that must not end a chain, each over a valid intermediate and leaf of its own.
    struct Branch {
        TestCert root, intermediate, leaf;
    };
    Branch root_expired, root_not_yet, root_ca_false, root_no_cert_sign;

  private:
    // A null issuer makes a root. Host names and addresses are cleared so that a CA certificate
    // carries none. Callers then override the one property whose fault they want.
    static CertOptions ca(const std::string& name, const TestCert* issuer, bool new_key) {
        CertOptions o;
        o.common_name = name;
        o.dns_names.clear();
        o.ip_addresses.clear();
        o.basic_constraints = test::BasicConstraints::ca_true;
        o.key_usage = "critical,keyCertSign,cRLSign";
        o.issuer = issuer;
        o.new_key = new_key;
        return o;
    }
    static CertOptions leaf_of(const TestCert* issuer) {
        // Sets neither key usage nor basic constraints; KeyUsageIsRead relies on the leaf having
        // no key usage at all.
        CertOptions o;
        o.common_name = "*.merchant.test";
        o.dns_names = {"*.merchant.test"};
        o.ip_addresses.clear();
        o.issuer = issuer;
        o.new_key = true;
        return o;
    }
    Pki() {
        // An issuer is passed as a pointer to a certificate that already exists, so root,
        // intermediate and leaf have to be made in this order.
        root = make_cert(ca("Test Root", nullptr, true));
        intermediate = make_cert(ca("Test Intermediate", &root, false));
        leaf = make_cert(leaf_of(&intermediate));
        CertOptions o = leaf_of(&intermediate);
        // The dates are offsets from now in seconds: this window closed an hour ago, and the one
        // from 3600 to 7200 below has yet to open.
        o.not_before = -7200;
        o.not_after = -3600;
        leaf_expired = make_cert(o);
        other_root = make_cert(ca("Other Root", nullptr, true));
        other_intermediate = make_cert(ca("Other Intermediate", &other_root, true));

        // The options are built afresh for each kind of fault, so that expired dates do not carry
        // over into the next certificate.
        o = ca("Test Intermediate", &root, false);
        o.not_before = -7200;
        o.not_after = -3600;
        inter_expired = make_cert(o);
        o = ca("Test Intermediate", &root, false);
        o.not_before = 3600;
        o.not_after = 7200;
        inter_not_yet = make_cert(o);
        o = ca("Test Intermediate", &root, false);
        o.basic_constraints = test::BasicConstraints::empty;
        inter_ca_false = make_cert(o);
        // Reuses the options above and changes just the constraints: an extension that is present
        // but does not say CA, and no extension at all, are two separate ways to fail.
        o.basic_constraints = test::BasicConstraints::absent;
        inter_no_bc = make_cert(o);
        o = ca("Test Intermediate", &root, false);
        o.key_usage = "critical,digitalSignature";
        inter_no_cert_sign = make_cert(o);
        // The root signs this certificate. It is the leaf under it that bears a signature made
        // with an EC key, and that one the chain check cannot verify.
        o = ca("EC Intermediate", &root, false);
        o.key = test::KeyKind::ec;
        inter_ec = make_cert(o);
        leaf_under_ec = make_cert(leaf_of(&inter_ec));

        auto branch = [](const CertOptions& root_options) {
            Branch b;
            // The issuer pointers refer to b while its certificates are being made and are not
            // stored in it, so returning b by value is fine.
            b.root = make_cert(root_options);
            b.intermediate = make_cert(ca("Test Intermediate", &b.root, false));
            CertOptions leaf = leaf_of(&b.intermediate);
            leaf.new_key = false; // only the roots need keys of their own
            b.leaf = make_cert(leaf);
            return b;
        };
        o = ca("Test Root", nullptr, true);
        o.not_before = -7200;
        o.not_after = -3600;
        root_expired = branch(o);
        // Both dates are replaced and the rest is kept, so this root differs from the expired one
        // in its dates.
        o.not_before = 3600;
        o.not_after = 7200;
        root_not_yet = branch(o);
        o = ca("Test Root", nullptr, true);
        o.basic_constraints = test::BasicConstraints::empty;
        root_ca_false = branch(o);
        o = ca("Test Root", nullptr, true);
        o.key_usage = "critical,digitalSignature";
        root_no_cert_sign = branch(o);
    }
};

// Each test installs its own trusted set and leaves the default behind.
class PaymentRequestTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // The path and the set loaded from it are separate state. Putting back just one would
        // leave the next test with this test's roots or with its bundle file.
        set_ca_bundle_path(std::nullopt);
        paymentrequest::reset_trusted_certificates_for_testing();
    }
    void trust(const std::vector<const TestCert*>& certs) {
        // The counter gives each call a file of its own: bundle0.pem, bundle1.pem and so on. An
        // empty list writes an empty bundle, which is how the "empty store" case is made.
        const auto path = dir_ / ("bundle" + std::to_string(bundles_++) + ".pem");
        test::write_plain(path, bundle_of(certs));
        set_ca_bundle_path(path);
        paymentrequest::reset_trusted_certificates_for_testing();
    }
    std::filesystem::path write(const std::string& name, const std::string& text) {
        test::write_plain(dir_ / name, text);
        return dir_ / name;
    }
    test::TempDir dir_;
    int bundles_ = 0;
};

std::string date_error(const TestCert& c, int64_t now) {
    // The expected text is taken from the certificate's own date check, because it contains dates
    // that depend on when the test runs. The same now has to go to the call under test.
    return test::error_of<CertificateError>([&] { X509(c.der).check_date(now); });
}

// ---------------------------------------------------------------------------------------------

TEST_F(PaymentRequestTest, UnsignedRequestBytesAndReadBack) {
    // Read by field, the bytes are: version 08 01; details 22 33, 51 bytes long; in them the
    // output 12 1f with amount a0 8d 06 (100000) and a 25-byte script, the time after 18, the
    // expiry after 20 and the memo after 2a 04; last the empty signature 2a 00.
    const bytes m = paymentrequest::make_unsigned_request(record());
    // No pki_type or network; the version and the empty signature are encoded.
    EXPECT_EQ(bh2u(m), "08012233121f08a08d06121976a914086a977c7dad32a56996af2ce90a727238d4899888ac"
                       "1880e2cfaa062090fecfaa062a04746573742a00");

    PaymentRequest pr(m);
    EXPECT_FALSE(pr.error);
    EXPECT_EQ(pr.id, "7f693987e3f4f053c2bd2fee12a5361e");
    EXPECT_EQ(pr.get_amount(), 100000);
    // The record's exp of 3600 is a duration; the request stores the moment, 1700000000 + 3600.
    EXPECT_EQ(pr.get_expiration_date(), 1700003600u);
    EXPECT_EQ(pr.get_memo(), "test");
    EXPECT_EQ(pr.get_payment_url(), "");
    ASSERT_EQ(pr.get_outputs().size(), 1u);
    EXPECT_EQ(pr.get_outputs()[0].type, TYPE_ADDRESS);
    EXPECT_EQ(pr.get_outputs()[0].value, 100000);

    FakeContacts contacts;
    // Success here does not mean that someone vouched for the request: with no signature the
    // requestor stays absent, and both the id and the displayed name fall back to the address.
    EXPECT_TRUE(pr.verify(contacts));
    const std::string display = Address::from_string(A).to_ui_string();
    EXPECT_EQ(pr.get_verify_status(), "No Signature");
    EXPECT_FALSE(pr.requestor);
    EXPECT_EQ(pr.get_id(), display);
    EXPECT_EQ(pr.get_requestor(), display);
    // Reading and writing again must give the same bytes, since the id and any signature depend on
    // them.
    EXPECT_EQ(pr.serialize(), m);
    EXPECT_EQ(pr.export_file_data(), m);
    EXPECT_EQ(pr.export_file_ext(), "bip70");
    EXPECT_EQ(PaymentRequest::deserialize(m)->id, pr.id);

    // No exp means no expiry, and a payment URL is carried over; junk numbers count as 0.
    json r = record();
    r["exp"] = nullptr;
    r["payment_url"] = "https://shop.test/pay";
    r["amount"] = "lots";
    PaymentRequest open(paymentrequest::make_unsigned_request(r));
    EXPECT_EQ(open.get_expiration_date(), 0u);
    EXPECT_EQ(open.get_payment_url(), "https://shop.test/pay");
    EXPECT_EQ(open.get_amount(), 0);
}

TEST_F(PaymentRequestTest, AnUnsignedRequestOfSeveralOutputsNamesNoSingleAddress) {
    const std::string other = "qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";
    // An output nested in the details: the amount as field 1, a varint, and the locking script as
    // field 2.
    auto out = [](const std::string& address, uint64_t amount) {
        return field(2, bytes{0x08} + varint(amount) +
                            field(2, Address::from_string(address).to_script()));
    };
    FakeContacts contacts;
    // A decoy of no value first, the payee second: neither stands for the request.
    PaymentRequest decoy(bytes{0x08, 0x01} + field(4, out(A, 0) + out(other, 5'000'000) +
                                                          bytes{0x18} + varint(1700000000)));
    ASSERT_FALSE(decoy.error);
    EXPECT_TRUE(decoy.verify(contacts));
    EXPECT_EQ(decoy.get_requestor(), "2 outputs");
    // The amount is the sum over the outputs, 0 + 5,000,000, while the name shown is just their
    // count.
    EXPECT_EQ(decoy.get_amount(), 5'000'000);
    // The invoice key stays the first address, as stored invoices were keyed.
    EXPECT_EQ(decoy.get_id(), Address::from_string(A).to_ui_string());
    // A proven requestor still names the request.
    decoy.requestor = "shop.example";
    EXPECT_EQ(decoy.get_requestor(), "shop.example");

    // A copy verifies apart from its original, and starts from the same state.
    const std::shared_ptr<PaymentRequest> copy = decoy.clone();
    EXPECT_EQ(copy->serialize(), decoy.serialize());
    EXPECT_EQ(copy->requestor, "shop.example");
    EXPECT_EQ(copy->error, decoy.error);
    // Clears the outcome copied from the original, so the second verify() has to reach its own.
    copy->error.reset();
    EXPECT_TRUE(copy->verify(contacts));
    // Verifying an unsigned request drops the requestor name set by hand; the original keeps it,
    // so the two objects share no state here.
    EXPECT_FALSE(copy->requestor);
    EXPECT_EQ(decoy.requestor, "shop.example");
}

TEST_F(PaymentRequestTest, ExpiryIsUnsignedAndZeroMeansNever) {
    const bytes details = details_of(paymentrequest::make_unsigned_request(record()));
    struct Case {
        uint64_t expires;
        int64_t now;
        bool expired;
    };
    // The moment of expiry itself still counts as valid, and one second later does not. Read as
    // signed numbers, 2^63 and the largest uint64_t would be negative and so long past; unsigned,
    // they lie far ahead.
    const Case cases[] = {
        {0, 4'000'000'000, false},
        {1700003600, 1700003599, false},
        {1700003600, 1700003600, false},
        {1700003600, 1700003601, true},
        {uint64_t(1) << 63, 4'000'000'000, false},
        {~uint64_t(0), 4'000'000'000, false},
    };
    for (const Case& c : cases) {
        // PaymentDetails with the expiry replaced: output, time, then field 4 as a varint.
        const bytes output(details.begin(), details.begin() + 2 + details[1]);
        const bytes d = output + bytes{0x18} + varint(1700000000) + bytes{0x20} + varint(c.expires);
        PaymentRequest pr(bytes{0x08, 0x01} + field(4, d));
        ASSERT_FALSE(pr.error) << *pr.error;
        EXPECT_EQ(pr.get_expiration_date(), c.expires);
        EXPECT_EQ(pr.has_expired(c.now), c.expired) << c.expires << " at " << c.now;
        // Without an argument has_expired() asks the request's clock. The lambda refers to c,
        // which lives longer than pr.
        pr.clock = [&c] { return double(c.now); };
        EXPECT_EQ(pr.has_expired(), c.expired) << c.expires << " by the clock";
    }
}

TEST_F(PaymentRequestTest, ParseFailures) {
    const bytes details = details_of(paymentrequest::make_unsigned_request(record()));
    const bytes output(details.begin(), details.begin() + 2 + details[1]);
    const bytes time_field = bytes{0x18} + varint(1700000000);
    const bytes script = bfh("76a914086a977c7dad32a56996af2ce90a727238d4899888ac");
    auto out = [&](uint64_t amount) {
        return field(2, bytes{0x08} + varint(amount) + field(2, script));
    };
    struct Case {
        const char* name;
        bytes details;
        const char* error;
    };
    // 2^63 is one above INT64_MAX. In the next case each amount of 2^62 fits, but their sum is
    // 2^63, so the total needs a check of its own.
    const Case cases[] = {
        {"no outputs", time_field, "cannot parse payment request (no outputs)"},
        {"amount above int64", out(uint64_t(1) << 63) + time_field,
         "cannot parse payment request (amount out of range)"},
        {"sum above int64", out(uint64_t(1) << 62) + out(uint64_t(1) << 62) + time_field,
         "cannot parse payment request (amount out of range)"},
    };
    for (const Case& c : cases) {
        PaymentRequest pr(bytes{0x08, 0x01} + field(4, c.details));
        ASSERT_TRUE(pr.error) << c.name;
        EXPECT_EQ(*pr.error, c.error) << c.name;
        // After a failed parse the getters still answer, with 0 or nothing, and verify() refuses,
        // so no amount or address can be taken from a half-read request.
        EXPECT_EQ(pr.get_amount(), 0) << c.name;
        EXPECT_FALSE(pr.get_address()) << c.name;
        EXPECT_FALSE(pr.get_requestor()) << c.name;
        EXPECT_FALSE(pr.get_id()) << c.name;
        FakeContacts contacts;
        EXPECT_FALSE(pr.verify(contacts)) << c.name;
    }

    // Two outputs that just fit are summed.
    PaymentRequest two(bytes{0x08, 0x01} + field(4, out(INT64_MAX - 1) + out(1) + time_field));
    EXPECT_FALSE(two.error);
    // INT64_MAX - 1 and 1 add up to the limit exactly, which is still accepted.
    EXPECT_EQ(two.get_amount(), INT64_MAX);

    // Every byte has its continuation bit set, so the first varint does not end and parsing stops
    // there.
    PaymentRequest junk(bytes{0xff, 0xff, 0xff});
    EXPECT_EQ(junk.error, "cannot parse payment request");
    // A request without its required details, and a fetch error that leaves the bytes alone.
    EXPECT_EQ(PaymentRequest(bytes{0x08, 0x01}).error, "cannot parse payment request");
    // Given an error and no bytes, the constructor keeps the error text as it is and computes no
    // id.
    PaymentRequest failed(bytes{}, std::string("payment URL not pointing to a valid file"));
    EXPECT_EQ(failed.error, "payment URL not pointing to a valid file");
    EXPECT_TRUE(failed.id.empty());

    // The outer message is sound, but the details announce an output of 5 bytes and hold one. This
    // level of failure throws from the constructor; the ones above are stored in error.
    EXPECT_EQ(test::error_of<ValueError>([&] {
                  PaymentRequest bad(bytes{0x08, 0x01} + field(4, bytes{0x12, 0x05, 0x01}));
              }),
              "cannot parse payment details");
}

// The active chain for one scope: a test network, or the main one.
class ChainScope {
  public:
    explicit ChainScope(bool testnet) {
        if (testnet)
            set_testnet();
    }
    // Goes back to the main network, not to the one active before, so scopes cannot be nested
    // around a test network.
    ~ChainScope() { set_mainnet(); }
    // A copy would switch the network back when it was destroyed, while the first object was still
    // in scope.
    ChainScope(const ChainScope&) = delete;
    ChainScope& operator=(const ChainScope&) = delete;
};

// The request's network comes first and the wallet's second; both are plain strings, so swapped
// arguments would compile.
std::string wrong_network(const std::string& request, const std::string& running) {
    return "ERROR: Payment request for network \"" + request +
           "\", but this wallet runs on network \"" + running + "\"";
}

TEST_F(PaymentRequestTest, RequestsForAnotherNetworkAreRefused) {
    json r = record();
    // Nothing listens there: a post would answer with the transport's failure.
    r["payment_url"] = "https://localhost:1/pay";
    const Address refund = Address::from_string(A);
    const bytes details = details_of(paymentrequest::make_unsigned_request(r));
    // PaymentDetails with its network field (number 1) in front.
    auto for_network = [&](const std::optional<std::string>& network) {
        // The network is field 1 of the details, so it goes in front of the bytes made by the
        // module, and the outer length is worked out again by field().
        return bytes{0x08, 0x01} + field(4, network ? field(1, *network) + details : details);
    };
    struct Case {
        std::optional<std::string> network;
        bool testnet;
        std::optional<std::string> error; // absent: verifies
    };
    // An empty network name is not the same as an absent one: present and empty, it matches
    // neither network and is refused, while absent means main.
    const Case cases[] = {
        {"main", false, std::nullopt},
        {"test", true, std::nullopt},
        {"test", false, wrong_network("test", "main")},
        {"main", true, wrong_network("main", "test")},
        {"regtest", false, wrong_network("regtest", "main")},
        {"", true, wrong_network("", "test")},
        // Without the field a request is for the main network, as BIP 70 says.
        {std::nullopt, false, std::nullopt},
        {std::nullopt, true, wrong_network("main", "test")},
    };
    for (const Case& c : cases) {
        // The network is compared in verify(), so the scope must still be open there and not just
        // while the request is built.
        const ChainScope chain(c.testnet);
        SCOPED_TRACE(c.network.value_or("(none)") +
                     (c.testnet ? " on a test network" : " on main"));
        PaymentRequest pr(for_network(c.network));
        ASSERT_FALSE(pr.error);
        FakeContacts contacts;
        EXPECT_EQ(pr.verify(contacts), !c.error);
        if (c.error) {
            EXPECT_EQ(pr.error, c.error);
            // Asked to pay anyway, it refuses before posting anything.
            EXPECT_EQ(pr.send_payment("00", refund), std::make_pair(false, *c.error));
        }
    }

    // A request rebuilt from a URI's own fields never carries the field: it is for the network
    // the URI's address was read for, and only that one.
    for (const bool testnet : {false, true}) {
        const ChainScope chain(testnet);
        SCOPED_TRACE(testnet ? "rebuilt on a test network" : "rebuilt on main");
        PaymentRequest rebuilt(for_network(std::nullopt));
        // This replaces the meaning of an absent network field, so the same bytes verify on the
        // test network and are refused on main.
        rebuilt.default_network = "test";
        FakeContacts contacts;
        EXPECT_EQ(rebuilt.verify(contacts), testnet);
    }
}

TEST_F(PaymentRequestTest, DnssecVerification) {
    const bytes secret = sha256(std::string_view("alias key"));
    const std::string wif = serialize_privkey(secret, true, "p2pkh");
    // The public key is taken in compressed form, as the exported key says. The other form hashes
    // to a different address, and the signer would then not match the alias record.
    const std::string signer = Address::from_pubkey(EC_KEY(secret).GetPubKey(true)).to_ui_string();
    const std::string alias = "alice@x.test";
    bytes signed_request = paymentrequest::make_unsigned_request(record());
    const bytes signature = paymentrequest::sign_request_with_alias(signed_request, alias, wif);
    // One header byte followed by two numbers of 32 bytes each. The byte flipped below, index 40,
    // therefore lies in the second number.
    ASSERT_EQ(signature.size(), 65u);

    // The record's "name" and "sig" rebuild exactly the signed message.
    json rec = record();
    rec["name"] = alias;
    rec["sig"] = bh2u(signature);
    // Hexadecimal is expected for "sig" in a record, unlike the base58 used in a link.
    EXPECT_EQ(paymentrequest::serialize_request(rec), signed_request);
    EXPECT_EQ(paymentrequest::serialize_request(record()),
              paymentrequest::make_unsigned_request(record()));

    const bytes details = details_of(paymentrequest::make_unsigned_request(record()));
    bytes flipped = signature;
    flipped[40] ^= 1;
    const json validated = {
        {"address", signer}, {"type", "openalias"}, {"name", "Alice"}, {"validated", true}};
    json not_validated = validated;
    not_validated["validated"] = false;
    // A validated answer that names a different address: the lookup is in order, and just the
    // comparison with the signer fails.
    json other_signer = validated;
    other_signer["address"] = A;

    struct Case {
        const char* name;
        bytes message;
        json answer;
        std::optional<std::string> failure;
        bool result;
        std::string error;
        std::optional<std::string> requestor;
    };
    // Once the alias is validated the requestor is set, even when the signature then fails, as the
    // rows ending in alias with a false result show. A requestor alone is therefore no proof; the
    // result of verify() has to be checked.
    const Case cases[] = {
        {"validated alias of the signer",
         signed_request,
         validated,
         {},
         true,
         "Verified with DNSSEC",
         alias},
        {"not validated",
         signed_request,
         not_validated,
         {},
         false,
         "Alias verification failed (DNSSEC)",
         {}},
        {"resolution fails",
         signed_request,
         validated,
         "Invalid Bitcoin address or alias alice@x.test",
         false,
         "Invalid Bitcoin address or alias alice@x.test",
         {}},
        {"another address", signed_request, other_signer, {}, false, "verify failed", alias},
        {"flipped byte",
         request("dnssec+btc", to_bytes(alias), details, flipped),
         validated,
         {},
         false,
         "verify failed",
         alias},
        {"undecodable signature",
         request("dnssec+btc", to_bytes(alias), details, bytes(10, 7)),
         validated,
         {},
         false,
         "verify failed",
         alias},
        {"dnssec+ecdsa",
         request("dnssec+ecdsa", to_bytes(alias), details, signature),
         validated,
         {},
         false,
         "unknown algo",
         {}},
        {"unknown pki type",
         request("foo", to_bytes(alias), details, signature),
         validated,
         {},
         false,
         "ERROR: Unsupported PKI Type for Message Signature",
         {}},
    };
    for (const Case& c : cases) {
        FakeContacts contacts;
        contacts.answer = c.answer;
        contacts.failure = c.failure;
        PaymentRequest pr(c.message);
        ASSERT_FALSE(pr.error) << c.name;
        EXPECT_EQ(pr.verify(contacts), c.result) << c.name;
        // On success the field holds the status text "Verified with DNSSEC", so after verify() a
        // filled error does not by itself mean failure.
        EXPECT_EQ(pr.error, c.error) << c.name;
        EXPECT_EQ(pr.requestor, c.requestor) << c.name;
        // An unknown PKI type is refused before the lookup. The "dnssec+ecdsa" row does look the
        // alias up and is refused afterwards for its algorithm.
        if (std::string_view(c.name) != "unknown pki type") {
            EXPECT_EQ(contacts.last_query, alias) << c.name;
        }
    }

    // A proven alias keys the invoice by the request's id, and the status is the proof's.
    FakeContacts contacts;
    contacts.answer = validated;
    PaymentRequest pr(signed_request);
    ASSERT_TRUE(pr.verify(contacts));
    EXPECT_EQ(pr.get_id(), pr.id);
    EXPECT_EQ(pr.get_requestor(), alias);
    EXPECT_EQ(pr.get_verify_status(), "Verified with DNSSEC");

    // Without bytes there is nothing to verify; a failed parse is not tried again.
    PaymentRequest emptied(signed_request);
    // verify() works from raw, so replacing the bytes after construction changes its result even
    // though the constructor parsed the request without error.
    emptied.raw = bytes{};
    EXPECT_FALSE(emptied.verify(contacts));
    EXPECT_EQ(emptied.error, "Empty request");
    PaymentRequest reparsed(signed_request);
    reparsed.raw = bytes{0xff};
    EXPECT_FALSE(reparsed.verify(contacts));
    EXPECT_EQ(reparsed.error, "Error: Cannot parse payment request");
}

TEST_F(PaymentRequestTest, CertificateChains) {
    const Pki& p = Pki::get();
    // Read once, so that the expected date texts and the chain check use the same moment.
    const int64_t now = int64_t(std::time(nullptr));
    struct Case {
        const char* name;
        // Certificates in the order they are supplied: the leaf first, then the certificates meant
        // to vouch for it.
        std::vector<const TestCert*> chain;
        std::vector<const TestCert*> trusted;
        std::string error; // empty: valid
        // The name of the last certificate supplied. When the chain is completed from the store
        // this stays the intermediate, not the root that was added; error rows leave it empty.
        std::string last_supplied = {};
    };
    const std::string ca_error = "ERROR: Supplied CA Certificate Error";
    // In each error row one thing is wrong. The leaf alone is refused even when it is itself
    // trusted, because a chain must go beyond it. In the row with the other intermediate that CA
    // does lead to a trusted root, so what fails is its missing signature on the leaf.
    const Case cases[] = {
        {"whole chain", {&p.leaf, &p.intermediate, &p.root}, {&p.root}, "", "Test Root"},
        {"completed by key id", {&p.leaf, &p.intermediate}, {&p.root}, "", "Test Intermediate"},
        {"leaf alone, trusted",
         {&p.leaf},
         {&p.leaf},
         "ERROR: CA Certificate Chain Not Provided by Payment Processor"},
        {"intermediate cA FALSE", {&p.leaf, &p.inter_ca_false}, {&p.root}, ca_error},
        {"intermediate without basic constraints", {&p.leaf, &p.inter_no_bc}, {&p.root}, ca_error},
        {"intermediate without keyCertSign", {&p.leaf, &p.inter_no_cert_sign}, {&p.root}, ca_error},
        {"intermediate expired",
         {&p.leaf, &p.inter_expired},
         {&p.root},
         date_error(p.inter_expired, now)},
        {"intermediate not yet valid",
         {&p.leaf, &p.inter_not_yet},
         {&p.root},
         date_error(p.inter_not_yet, now)},
        {"leaf expired",
         {&p.leaf_expired, &p.intermediate},
         {&p.root},
         date_error(p.leaf_expired, now)},
        {"untrusted root",
         {&p.leaf, &p.intermediate},
         {&p.other_root},
         "Supplied CA Not Found in Trusted CA Store."},
        {"followed by a CA that did not sign it",
         {&p.leaf, &p.other_intermediate},
         {&p.other_root},
         "Certificate not Signed by Provided CA Certificate Chain"},
        {"EC intermediate", {&p.leaf_under_ec, &p.inter_ec}, {&p.root}, "Algorithm not supported"},
        {"empty store",
         {&p.leaf, &p.intermediate, &p.root},
         {},
         "Trusted certificate authorities list not found"},
    };
    for (const Case& c : cases) {
        trust(c.trusted);
        std::vector<bytes> chain;
        for (const TestCert* cert : c.chain)
            chain.push_back(cert->der);
        // Stays empty when nothing is thrown. Comparing it after the try block catches both an
        // unexpected error and an expected one that did not come.
        std::string error;
        try {
            const auto [first, last] = paymentrequest::verify_cert_chain(chain, now);
            EXPECT_EQ(first.get_common_name(), "*.merchant.test") << c.name;
            EXPECT_EQ(last.get_common_name(), c.last_supplied) << c.name;
        } catch (const Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.name;
    }

    // The root appended from the store is held to the same rules: once it has expired, the
    // chain fails on its date.
    trust({&p.root});
    EXPECT_EQ(
        test::error_of<Error>([&] {
            paymentrequest::verify_cert_chain({p.leaf.der, p.intermediate.der}, now + 40L * 86400);
        }),
        date_error(p.leaf, now + 40L * 86400));

    // The same for the root's own dates and right to sign certificates, while the supplied
    // chain is valid. The store is installed as it is: the bundle loader would drop a root out
    // of its dates, but one can expire after it was loaded.
    struct RootCase {
        const char* name;
        const Pki::Branch& branch;
        std::string error;
    };
    const RootCase roots[] = {
        {"appended root expired", p.root_expired, date_error(p.root_expired.root, now)},
        {"appended root not yet valid", p.root_not_yet, date_error(p.root_not_yet.root, now)},
        {"appended root cA FALSE", p.root_ca_false, ca_error},
        {"appended root without keyCertSign", p.root_no_cert_sign, ca_error},
    };
    for (const RootCase& c : roots) {
        const X509 root(c.branch.root.der);
        paymentrequest::TrustedCertificates store;
        // The store has two maps: key id to fingerprint, and fingerprint to certificate.
        // Completing a chain needs both entries, as the first alone leads to a fingerprint with no
        // certificate behind it.
        store.ca_keyID[root.get_keyID()] = root.getFingerprint();
        store.ca_list.insert_or_assign(root.getFingerprint(), root);
        paymentrequest::reset_trusted_certificates_for_testing(std::move(store));
        EXPECT_EQ(test::error_of<Error>([&] {
                      // The root is not supplied, so it has to come from the store, and its own
                      // dates or rights are what the check stops at.
                      paymentrequest::verify_cert_chain(
                          {c.branch.leaf.der, c.branch.intermediate.der}, now);
                  }),
                  c.error)
            << c.name;
    }
}

TEST_F(PaymentRequestTest, KeyUsageIsRead) {
    const Pki& p = Pki::get();
    // The first byte of the extension's bit string lands in the low half: keyCertSign is 0x04,
    // cRLSign 0x02 and digitalSignature 0x80. A certificate without the extension gives no value,
    // which differs from a value of 0.
    EXPECT_EQ(X509(p.intermediate.der).key_usage, uint16_t(0x04 | 0x02));
    EXPECT_EQ(X509(p.inter_no_cert_sign.der).key_usage, uint16_t(0x80));
    EXPECT_EQ(X509(p.leaf.der).key_usage, std::nullopt);
    CertOptions o;
    // decipherOnly is the ninth bit and so falls into the second byte, 0x8000 here; this shows
    // that both bytes are read.
    o.key_usage = "digitalSignature,decipherOnly";
    EXPECT_EQ(X509(make_cert(o).der).key_usage, uint16_t(0x80 | 0x8000));
}

// The PKCS#1 v1.5 SHA-256 signature OpenSSL makes with the key, for comparison.
bytes openssl_sign(const std::string& key_pem, const bytes& data) {
    // The BIO reads the caller's string without copying it, so it is used and freed while key_pem
    // is still alive.
    BIO* bio = BIO_new_mem_buf(key_pem.data(), int(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 0;
    bytes sig;
    // The first EVP_DigestSign call has no buffer and just reports the size needed; the second one
    // signs. If a step fails the result is empty, which then differs from the signature under
    // test.
    if (key && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size()) == 1) {
        sig.resize(n);
        if (EVP_DigestSign(ctx, sig.data(), &n, data.data(), data.size()) != 1)
            sig.clear();
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return sig;
}

TEST_F(PaymentRequestTest, X509SignedRequests) {
    const Pki& p = Pki::get();
    const auto key = write("leaf.key", p.leaf.key_pem);
    const auto chain = write("chain.pem", bundle_of({&p.leaf, &p.intermediate}));
    bytes m = paymentrequest::make_unsigned_request(record());
    // Changes m in place: it adds the PKI type and the certificates and fills the signature field.
    paymentrequest::sign_request_with_x509(m, key, chain);

    // The signature is the request's last field: 2a 8002 and 256 bytes. Emptied, it gives
    // the signed data.
    ASSERT_GT(m.size(), 259u);
    // A 2048-bit key gives 256 bytes. That length is written as 80 02, so with the key byte 2a the
    // whole field takes 259 bytes at the end.
    const bytes sig(m.end() - 256, m.end());
    ASSERT_EQ(bh2u(bytes(m.end() - 259, m.end() - 256)), "2a8002");
    const bytes data = bytes(m.begin(), m.end() - 259) + bytes{0x2a, 0x00};
    // PKCS#1 v1.5 signatures have no random part, so two implementations with the same key and
    // data must agree to the byte.
    EXPECT_EQ(sig, openssl_sign(p.leaf.key_pem, data));

    const bytes details = details_of(paymentrequest::make_unsigned_request(record()));
    // The PKI data is a message with the certificates repeated as field 1, the leaf first.
    const bytes certs = field(1, p.leaf.der) + field(1, p.intermediate.der);
    EXPECT_EQ(m, request("x509+sha256", certs, details, sig));

    trust({&p.root});
    FakeContacts contacts;
    PaymentRequest pr(m);
    EXPECT_TRUE(pr.verify(contacts)) << pr.error.value_or("");
    // The leaf is named *.merchant.test; the leading wildcard is dropped for the requestor.
    EXPECT_EQ(pr.requestor, "merchant.test");
    // The CA named here is the last one supplied, the intermediate, although the trust comes from
    // the root in the store.
    EXPECT_EQ(pr.error, "Signed by Trusted CA: Test Intermediate");
    EXPECT_EQ(pr.get_verify_status(), "Signed by Trusted CA: Test Intermediate");
    EXPECT_EQ(pr.get_id(), pr.id);

    // SHA-1 signatures, in both DigestInfo forms; and a good chain over changed data.
    const RSAKey signer(parse_private_key(p.leaf.key_pem));
    // The PKI type is part of the signed bytes, so the SHA-1 cases need data of their own and
    // cannot reuse the SHA-256 form.
    const bytes sha1_data = request("x509+sha1", certs, details, bytes{});
    bytes other_details = details;
    // The details end with the memo, so this turns "test" into "tesu": they still parse, and
    // nothing but the signature can reveal the change.
    other_details.back() ^= 1;
    struct Case {
        const char* name;
        bytes message;
        bool result;
        std::string error;
    };
    // A SHA-1 DigestInfo may be written with or without a NULL parameter, and both are accepted.
    // Certificates that do not parse pass the constructor, because the PKI data is not opened
    // until verify().
    const Case cases[] = {
        {"sha1 with NULL",
         request("x509+sha1", certs, details, signer.sign(PREFIX_RSA_SHA1 + sha1(sha1_data))), true,
         "Signed by Trusted CA: Test Intermediate"},
        {"sha1 without NULL",
         request("x509+sha1", certs, details,
                 signer.sign(PREFIX_RSA_SHA1_NO_NULL + sha1(sha1_data))),
         true, "Signed by Trusted CA: Test Intermediate"},
        {"data changed", request("x509+sha256", certs, other_details, sig), false,
         "ERROR: Invalid Signature for Payment Request Data"},
        {"certificates that do not parse", request("x509+sha256", bytes{0xff}, details, sig), false,
         "Error: Cannot parse certificate chain"},
    };
    for (const Case& c : cases) {
        PaymentRequest r(c.message);
        ASSERT_FALSE(r.error) << c.name;
        EXPECT_EQ(r.verify(contacts), c.result) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
    }

    // The certificates' dates are read on the request's clock.
    PaymentRequest later(m);
    // Forty days ahead lies past the leaf's last day, so verification fails although the
    // certificate is valid by the system clock.
    later.clock = [] { return double(std::time(nullptr) + 40L * 86400); };
    EXPECT_FALSE(later.verify(contacts));
    EXPECT_EQ(later.error, date_error(p.leaf, int64_t(std::time(nullptr)) + 40L * 86400));

    // make_request signs only with both files configured.
    test::TempDir home;
    auto config = test::temp_config(home);
    EXPECT_EQ(paymentrequest::make_request(*config, record()),
              paymentrequest::make_unsigned_request(record()));
    // With the key set and no chain the result must still be the unsigned form, not an error or a
    // half-signed request.
    config->set_key("ssl_privkey", key.string());
    EXPECT_EQ(paymentrequest::make_request(*config, record()),
              paymentrequest::make_unsigned_request(record()));
    config->set_key("ssl_chain", chain.string());
    // Equality with m works because the signature is deterministic and both use the same record,
    // key and chain.
    EXPECT_EQ(paymentrequest::make_request(*config, record()), m);
}

TEST_F(PaymentRequestTest, SslConfigCheck) {
    const Pki& p = Pki::get();
    trust({&p.root});
    test::TempDir home;
    auto config = test::temp_config(home);
    config->set_key("ssl_chain",
                    write("chain.pem", bundle_of({&p.leaf, &p.intermediate})).string());
    config->set_key("ssl_privkey", write("leaf.key", p.leaf.key_pem).string());
    // The value returned is the name a payer would see, again without the wildcard.
    EXPECT_EQ(paymentrequest::check_ssl_config(*config), "merchant.test");

    // A readable RSA key, but not the leaf's: the key has to belong to the first certificate in
    // the chain file.
    config->set_key("ssl_privkey", write("other.key", p.other_root.key_pem).string());
    EXPECT_EQ(test::error_of<Error>([&] { paymentrequest::check_ssl_config(*config); }),
              "The private key does not match the certificate");

    // The configured key is still the wrong one from the step before, so this error also shows
    // that the chain is judged before the key is compared.
    config->set_key("ssl_chain", write("leaf.pem", p.leaf.cert_pem).string());
    EXPECT_EQ(test::error_of<Error>([&] { paymentrequest::check_ssl_config(*config); }),
              "ERROR: CA Certificate Chain Not Provided by Payment Processor");
}

// ---------------------------------------------------------------------------------------------
// The full node's BIP 70 test data, at a time when its certificates were valid.

TEST_F(PaymentRequestTest, PublishedRequests) {
    const auto vectors = test::load_vector_json("bip70/paymentrequests.json");
    if (!vectors)
        GTEST_SKIP() << "ZELVAR_VECTORS not set";
    const int64_t now = (*vectors)["test_time"]["suggested_now"].get<int64_t>();
    std::map<std::string, X509> roots;
    for (const json& r : (*vectors)["root_cas"])
        roots.emplace(r["name"].get<std::string>(), X509(bfh(r["der_hex"].get<std::string>())));
    // Installs a set made straight from the named certificates, without a bundle file. An unknown
    // name throws from at(), and an empty list leaves no trusted root at all.
    auto trust_roots = [&](const std::vector<std::string>& names) {
        paymentrequest::TrustedCertificates set;
        for (const std::string& name : names) {
            const X509& x = roots.at(name);
            set.ca_keyID[x.get_keyID()] = x.getFingerprint();
            set.ca_list.emplace(x.getFingerprint(), x);
        }
        paymentrequest::reset_trusted_certificates_for_testing(std::move(set));
    };

    // Each request's outcome here, on the main network. A leaf signed straight by a root is
    // refused, since the chain must be supplied beyond the leaf; the chain check below then
    // supplies the root. The requests for the test network go no further than their network.
    const std::string no_chain = "ERROR: CA Certificate Chain Not Provided by Payment Processor";
    const std::string for_test = wrong_network("test", "main");
    // The texts are compared as beginnings, because some go on with an expiry date or an issuer's
    // name.
    const std::map<std::string, std::string> outcome = {
        {"paymentrequest1_cert1", no_chain},
        {"paymentrequest2_cert1", "Certificate for expiredmerchant.org has expired at"},
        {"paymentrequest3_cert1", "Signed by Trusted CA: "},
        {"paymentrequest4_cert1", "Certificate for testca5.org has expired at"},
        {"paymentrequest5_cert1", no_chain},
        {"paymentrequest1_cert2", for_test},
        {"paymentrequest2_cert2", for_test},
        {"paymentrequest3_cert2", for_test},
        {"paymentrequest4_cert2", for_test},
        {"paymentrequest5_cert2", for_test},
    };
    // Keeps the table and the data in step; a request without an entry would otherwise surface as
    // an exception from at().
    ASSERT_EQ((*vectors)["requests"].size(), outcome.size());
    for (const json& v : (*vectors)["requests"]) {
        const std::string name = v["name"].get<std::string>();
        const json& decoded = v["decoded"];
        const bytes raw = bfh(v["request_hex"].get<std::string>());
        PaymentRequest pr(raw);
        // Fixes the clock to the time given with the data; by today's date the certificates would
        // fail before the other rules were reached.
        pr.clock = [now] { return double(now); };
        ASSERT_FALSE(pr.error) << name;
        // The id is the first 32 hexadecimal digits of the request's SHA-256, which is half of the
        // hash.
        EXPECT_EQ(pr.id, v["request_sha256"].get<std::string>().substr(0, 32)) << name;
        const json& details = decoded["payment_details"];
        EXPECT_EQ(pr.get_memo(), details["memo"].get<std::string>()) << name;
        ASSERT_EQ(pr.get_outputs().size(), details["outputs"].size()) << name;
        int64_t total = 0;
        for (size_t i = 0; i < pr.outputs.size(); ++i) {
            const json& o = details["outputs"][i];
            // The destination was decoded from the script, so building the script again shows that
            // nothing was lost on the way.
            EXPECT_EQ(to_script(pr.outputs[i].destination), bfh(o["script_hex"].get<std::string>()))
                << name;
            total += o["amount"].get<int64_t>();
        }
        EXPECT_EQ(pr.get_amount(), total) << name;
        // An absent expiry is null in the data and 0 in the class, where 0 stands for no expiry.
        const uint64_t expires =
            details["expires"].is_null() ? 0 : details["expires"].get<uint64_t>();
        EXPECT_EQ(pr.get_expiration_date(), expires) << name;

        // The signature covers the request with its signature field present and empty.
        const bytes signature = bfh(decoded["signature_hex"].get<std::string>());
        const std::string hex = v["request_hex"].get<std::string>();
        const std::string sig_field = "2a" + bh2u(varint(signature.size())) + bh2u(signature);
        // The signature field must be the tail of the message, or cutting off its length would
        // remove other data.
        ASSERT_EQ(hex.substr(hex.size() - sig_field.size()), sig_field) << name;
        const bytes data = bfh(hex.substr(0, hex.size() - sig_field.size()) + "2a00");
        const X509 signing(bfh(decoded["certificates"][0]["der_hex"].get<std::string>()));
        // Checks the signature apart from verify(), so it is tested too for requests that verify()
        // turns down for their network, dates or chain.
        EXPECT_TRUE(RSAKey(signing.modulus, signing.exponent)
                        .verify(signature, PREFIX_RSA_SHA256 + sha256(byte_span(data))))
            << name;

        std::vector<std::string> trusted;
        for (const json& t : v["trusted_roots_in_test"])
            trusted.push_back(t.get<std::string>());
        trust_roots(trusted);
        FakeContacts contacts;
        const bool ok = pr.verify(contacts);
        const std::string& expected = outcome.at(name);
        EXPECT_EQ(ok, name == "paymentrequest3_cert1") << name;
        EXPECT_EQ(pr.error.value_or("").substr(0, expected.size()), expected) << name;
        if (ok) {
            EXPECT_EQ(pr.requestor, decoded["signing_certificate_common_name"].get<std::string>());
            const json& certs = decoded["certificates"];
            // The last certificate in the request is the one named in the status.
            const X509 last(bfh(certs[certs.size() - 1]["der_hex"].get<std::string>()));
            EXPECT_EQ(pr.error, "Signed by Trusted CA: " + last.get_common_name());
        }

        // On a test network the network's own requests reach the chain check, and the others,
        // which leave the field out and so are for the main network, are refused.
        const bool test_network = details["network"] == "test";
        {
            // The roots installed above are still in force here, so what changes is the network.
            // The scope closes before the next check, which is meant for main.
            const ChainScope chain(true);
            PaymentRequest on_test(raw);
            on_test.clock = pr.clock;
            EXPECT_FALSE(on_test.verify(contacts)) << name;
            const std::string on_test_expected =
                test_network ? no_chain : wrong_network("main", "test");
            EXPECT_EQ(on_test.error.value_or("").substr(0, on_test_expected.size()),
                      on_test_expected)
                << name;
        }

        // With no trusted root at all, nothing verifies.
        trust_roots({});
        PaymentRequest untrusted(raw);
        untrusted.clock = pr.clock;
        EXPECT_FALSE(untrusted.verify(contacts)) << name;
        // Requests for the test network are still refused for their network, which shows that it
        // is compared before the trusted roots are looked for.
        EXPECT_EQ(untrusted.error,
                  test_network ? for_test : "Trusted certificate authorities list not found")
            << name;
    }

    // The merchants the node names, through the chain check with the root supplied.
    struct ChainCase {
        const char* request;
        std::string result; // a merchant, or the start of the error
    };
    const ChainCase chains[] = {
        {"paymentrequest1_cert1", "testmerchant.org"},
        {"paymentrequest2_cert1", "Certificate for expiredmerchant.org has expired at"},
        {"paymentrequest5_cert1", "Certificate not Signed by Provided CA Certificate Chain"},
    };
    trust_roots({"caCert1"});
    for (const ChainCase& c : chains) {
        for (const json& v : (*vectors)["requests"]) {
            if (v["name"] != c.request)
                continue;
            std::vector<bytes> chain;
            for (const json& cert : v["decoded"]["certificates"])
                chain.push_back(bfh(cert["der_hex"].get<std::string>()));
            // With the root added the chain goes beyond the leaf, so a leaf signed straight by a
            // root can be judged on its signature and dates.
            chain.push_back(roots.at("caCert1").bytes_);
            std::string result;
            try {
                // The first certificate of the returned pair is the leaf, whose name is the
                // merchant's.
                result = paymentrequest::verify_cert_chain(chain, now).first.get_common_name();
            } catch (const Error& e) {
                result = e.what();
            }
            EXPECT_EQ(result.substr(0, c.result.size()), c.result) << c.request;
        }
    }

    // Expiry is compared unsigned, so 2^63 lies in the future (the node reads it as negative).
    const std::map<std::string, bool> expired = {{"paymentrequest2_cert2", true},
                                                 {"paymentrequest3_cert2", false},
                                                 {"paymentrequest4_cert2", false}};
    for (const json& v : (*vectors)["requests"]) {
        const auto it = expired.find(v["name"].get<std::string>());
        if (it != expired.end()) {
            // Expiry can be asked without verifying, so requests that the main network refuses can
            // be tested here as well.
            EXPECT_EQ(PaymentRequest(bfh(v["request_hex"].get<std::string>())).has_expired(now),
                      it->second)
                << it->first;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Fetching and paying, against a local https server that the bundle trusts.

// A cpp-httplib TLS server on 127.0.0.1 with a "localhost" certificate under its own CA, which
// it installs as the CA bundle; it records the requests it was sent.
class MerchantServer {
  public:
    MerchantServer() {
        const TestCert ca = test::make_test_ca("Merchant Test CA");
        CertOptions o;
        // The issuer is held as a pointer, so ca must stay alive until make_cert() has returned.
        o.issuer = &ca;
        const TestCert cert = make_cert(o);
        test::write_plain(dir_ / "ca.pem", ca.cert_pem);
        test::write_plain(dir_ / "cert.pem", cert.cert_pem);
        test::write_plain(dir_ / "cert.key", cert.key_pem);
        // The server takes file paths, so certificate and key have to be on disk before it is
        // constructed.
        server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(),
                                                       (dir_ / "cert.key").c_str());
        set_ca_bundle_path(dir_ / "ca.pem");
        // The logger runs on the server's threads while the test reads the list, so both sides
        // take the mutex.
        server_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
            const std::lock_guard lock(mutex_);
            received_.push_back(req);
        });
    }
    ~MerchantServer() {
        // listen_after_bind() returns only once the server is stopped, so joining first would
        // hang. If start() was not called there is no thread to join.
        server_->stop();
        if (thread_.joinable())
            thread_.join();
        set_ca_bundle_path(std::nullopt);
    }
    httplib::Server& routes() { return *server_; }
    void start() {
        // Binding before the thread starts makes the port known here; until then url() would give
        // port 0.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // Returns once the server is running, so a test can connect right after start().
        while (!server_->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string url(const std::string& path) const {
        // Uses the name on the certificate, not the numeric address the server is bound to, since
        // the client checks the name.
        return "https://localhost:" + std::to_string(port_) + path;
    }
    std::vector<httplib::Request> received() {
        const std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so a caller can keep it while more requests arrive.
        return received_;
    }

  private:
    test::TempDir dir_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<httplib::Request> received_;
};

TEST(PaymentRequestFetch, SchemesStatusesTypesAndCaps) {
    MerchantServer server;
    const bytes served = paymentrequest::make_unsigned_request(record());
    const std::string mime = "application/bitcoincash-paymentrequest";
    httplib::Server& s = server.routes();
    s.Get("/pr", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(served.begin(), served.end()), mime);
    });
    // Sends the same valid bytes as /pr, so the content type alone can be what is refused.
    s.Get("/text", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(served.begin(), served.end()), "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("gone", "text/plain");
    });
    s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        // Exceeds the cap of 50000 bytes for a fetched request.
        res.set_content(std::string(60000, 'x'), mime);
    });
    test::TempDir dir;
    const auto secret = dir / "secret.bin";
    test::write_plain(secret, std::string(served.begin(), served.end()));
    s.Get("/to-file", [&](const httplib::Request&, httplib::Response& res) {
        // The target exists and holds a valid request, so following the redirect would succeed and
        // show up as bytes in the result.
        res.set_redirect("file://" + secret.string());
    });
    server.start();

    test::VerboseCapture capture;
    const auto pr = paymentrequest::get_payment_request(server.url("/pr"));
    const std::string diagnostics = capture.finish();
    EXPECT_FALSE(pr->error) << pr->error.value_or("");
    EXPECT_EQ(pr->raw, served);
    EXPECT_EQ(pr->get_amount(), 100000);
    // The log line gives the URL and the number of bytes received.
    EXPECT_NE(diagnostics.find("fetched payment request " + server.url("/pr") + " " +
                               std::to_string(served.size())),
              std::string::npos)
        << diagnostics;
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].get_header_value("Accept"), mime);
    EXPECT_EQ(received[0].get_header_value("User-Agent"), "Zelvar");

    struct Case {
        std::string url;
        std::string error; // empty: any transport text
    };
    const Case cases[] = {
        {server.url("/text"),
         "payment URL not pointing to a bitcoincash payment request handling server"},
        {server.url("/missing"), "HTTP error 404 Not Found for url: " + server.url("/missing")},
        {server.url("/big"), "response larger than 50000 bytes"},
        {server.url("/to-file"), ""},
        {"file://" + secret.string(), "unknown scheme: 'file'"},
        {"FILE://" + secret.string(), "unknown scheme: 'file'"},
        {"ftp://x/y", "unknown scheme: 'ftp'"},
    };
    for (const Case& c : cases) {
        const auto r = paymentrequest::get_payment_request(c.url);
        ASSERT_TRUE(r->error) << c.url;
        if (!c.error.empty()) {
            EXPECT_EQ(*r->error, c.error) << c.url;
        } else {
            EXPECT_FALSE(r->error->empty()) << c.url;
        }
        // Whatever went wrong, no bytes were taken: the local file above was never read.
        EXPECT_EQ(r->raw, bytes{}) << c.url;
        EXPECT_FALSE(r->get_address()) << c.url;
    }
    // Text that is no URL still gives an object with an error, not an exception or a null pointer.
    EXPECT_TRUE(paymentrequest::get_payment_request("not a url")->error);
}

TEST(PaymentRequestFetch, SendPayment) {
    MerchantServer server;
    // An acknowledgement: field 1 would repeat the payment and is empty, field 2 is the memo shown
    // to the payer.
    const bytes ack = field(1, bytes{}) + field(2, "thanks");
    httplib::Server& s = server.routes();
    s.Post("/pay", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(ack.begin(), ack.end()), "application/bitcoincash-paymentack");
    });
    s.Post("/bad", [](const httplib::Request&, httplib::Response& res) {
        res.status = 400;
        res.set_content("bad tx", "text/plain");
    });
    s.Post("/error", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("oops", "text/plain");
    });
    s.Post("/junk", [](const httplib::Request&, httplib::Response& res) {
        // Read as Protobuf, "j" is the key of a length-delimited field and "u" a length of 117,
        // but two bytes remain, so parsing fails.
        res.set_content("junk", "application/bitcoincash-paymentack");
    });
    s.Post("/huge", [](const httplib::Request&, httplib::Response& res) {
        // One byte over the cap for an acknowledgement, which is 60000 and so higher than the one
        // for a fetched request.
        res.set_content(std::string(60001, 'x'), "application/bitcoincash-paymentack");
    });
    server.start();

    const std::string raw_tx = "0100000000000000000000";
    const Address refund = Address::from_string(A);
    auto request_to = [&](const std::string& url) {
        json r = record();
        r["payment_url"] = url;
        // The module writes no merchant data, so field 7 is appended by hand to the end of the
        // details; field() then works out the new outer length.
        const bytes details =
            details_of(paymentrequest::make_unsigned_request(r)) + field(7, "order-17");
        return std::make_unique<PaymentRequest>(bytes{0x08, 0x01} + field(4, details));
    };

    EXPECT_EQ(PaymentRequest(paymentrequest::make_unsigned_request(record()))
                  .send_payment(raw_tx, refund),
              std::make_pair(false, std::string("no url")));
    // A transaction that is not hex is answered, not thrown, and nothing is posted.
    for (const std::string bad : {"zz", "0", "01000000 00"})
        EXPECT_EQ(
            request_to(server.url("/pay"))->send_payment(bad, refund),
            std::make_pair(false, std::string("non-hexadecimal number found in fromhex() arg")))
            << bad;
    EXPECT_TRUE(server.received().empty());

    // The acknowledgement's memo is also printed to standard output, so the capture has to begin
    // before the payment is sent.
    testing::internal::CaptureStdout();
    const auto paid = request_to(server.url("/pay"))->send_payment(raw_tx, refund);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(paid, std::make_pair(true, std::string("thanks")));
    EXPECT_NE(out.find("PaymentACK message received: thanks"), std::string::npos) << out;
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    const httplib::Request& post = received[0];
    EXPECT_EQ(post.get_header_value("Content-Type"), "application/bitcoincash-payment");
    EXPECT_EQ(post.get_header_value("Accept"), "application/bitcoincash-paymentack");
    EXPECT_EQ(post.get_header_value("User-Agent"), "Zelvar");
    // merchant_data, the transaction, a refund output paying the refund address, the memo.
    const bytes payment = field(1, "order-17") + field(2, bfh(raw_tx)) +
                          field(3, field(2, refund.to_script())) + field(4, "Paid using Zelvar");
    // The refund output has a script and no amount. Comparing the whole body also shows that no
    // further field was sent.
    EXPECT_EQ(bh2u(to_bytes(post.body)), bh2u(payment));

    struct Case {
        std::string url;
        bool result;
        std::string text; // empty: any transport text
    };
    // A status of 400 adds the server's reply to the text, while 500 gives just the status name.
    // The /junk row is false although the payment was delivered, so a false result does not mean
    // that nothing was sent, and the text is what tells a caller to look.
    const Case cases[] = {
        {server.url("/bad"), false, "Bad Request: bad tx"},
        {server.url("/error"), false, "Internal Server Error"},
        {server.url("/junk"), false,
         "PaymentACK could not be processed. Payment was sent; please manually verify that "
         "payment was received."},
        {server.url("/huge"), false, "response larger than 60000 bytes"},
        {"https://localhost:1/pay", false, ""},
    };
    for (const Case& c : cases) {
        // A new request is built for each row, so an error left by one attempt cannot decide the
        // next.
        const auto [ok, text] = request_to(c.url)->send_payment(raw_tx, refund);
        EXPECT_EQ(ok, c.result) << c.url;
        if (!c.text.empty()) {
            EXPECT_EQ(text, c.text) << c.url;
        } else {
            EXPECT_FALSE(text.empty()) << c.url;
        }
    }
}

} // namespace
} // namespace zelvar

// The start checks register every generated file at once, protobuf's own descriptor.proto
// first (this test program drops its initialiser as the real program does): the generated pool
// then finds their types by name, as when the files registered at start-up.
TEST(MessageDescriptors, RegisteredFilesAreFoundByName) {
    zelvar::register_message_descriptors();
    zelvar::register_message_descriptors(); // a second call adds nothing twice
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    // Two types from Protobuf's own descriptor file and two from the payment messages, so both
    // sources are shown to be registered in the same pool.
    for (const char* name : {"google.protobuf.FileDescriptorProto", "google.protobuf.FileOptions",
                             "payments.PaymentRequest", "payments.PaymentDetails"})
        EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
}
