/*
 * Checks the PEM reader and writer, the DER walker and the certificate parser against short
 * encodings written out by hand, certificates generated on the spot, and OpenSSL's own reading of
 * the system bundle. Generated certificates carry DER and PEM forms of the same bytes, so a test
 * can feed one to the parser and the other to a bundle file for load_certificates. The openssl_
 * helpers turn OpenSSL's structures into the parser's field types, so the oracle test can compare
 * with plain equality. Time zone checks run in a forked child, whose result comes back as text
 * through a pipe.
 */
#include "zelvar/network/x509.h"

#include <filesystem>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tests/fixtures/test_certs.h"
#include "tests/fixtures/test_support.h"

namespace zelvar {
namespace {

using test::CertOptions;
using test::error_of;
using test::make_cert;

// Inside this namespace the plain name X509 means the parser under test; OpenSSL's type of the
// same name has to be written ::X509, as the tests that use both do.
X509 parse(const test::TestCert& c) { return X509(c.der); }

const char* const SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// ---------------------------------------------------------------------------------------------
// PEM

TEST(Pem, BlocksAmongCommentsAndTheirErrors) {
    const bytes first = {1, 2, 3, 4, 5};
    const bytes second = {0xff, 0xfe};
    const std::string two = "# a bundle\n" + pem_encode(first, "CERTIFICATE") +
                            "comment between\n" + pem_encode(second, "CERTIFICATE") +
                            "trailing text\n";
    // The list keeps file order, while dePem stops at the first block. A text without blocks gives
    // an empty list where dePem throws.
    EXPECT_EQ(dePemList(two, "CERTIFICATE"), (std::vector<bytes>{first, second}));
    EXPECT_EQ(dePem(two, "CERTIFICATE"), first);
    EXPECT_TRUE(pemSniff(two, "CERTIFICATE"));
    EXPECT_FALSE(pemSniff(two, "PRIVATE KEY"));
    EXPECT_TRUE(dePemList("no block here", "CERTIFICATE").empty());

    // Line breaks and blanks inside the body are skipped.
    EXPECT_EQ(dePem("-----BEGIN X-----\nAQ ID\r\nBA U=\n-----END X-----", "X"), first);

    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"plain text", "Missing PEM prefix"},
        {"-----BEGIN CERTIFICATE-----\nAQID\n", "Missing PEM postfix"},
        {"-----BEGIN CERTIFICATE-----\nAQID\n-----END PRIVATE KEY-----", "Missing PEM postfix"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of<SyntaxError>([&] { dePem(c.text, "CERTIFICATE"); }), c.error) << c.text;
    // Two complete blocks do not save an unfinished third: the whole call throws instead of
    // returning what it had read so far.
    EXPECT_EQ(error_of<SyntaxError>(
                  [&] { dePemList(two + "-----BEGIN CERTIFICATE-----\nAQID", "CERTIFICATE"); }),
              "Missing PEM postfix");

    const std::string bad =
        error_of<SyntaxError>([] { dePem("-----BEGIN X-----\nAQ=ID\n-----END X-----", "X"); });
    EXPECT_EQ(bad.rfind("base64 error: ", 0), 0u) << bad;
    EXPECT_GT(bad.size(), std::string("base64 error: ").size());
}

TEST(Pem, WriterMatchesOpenSSL) {
    const test::TestCert c = make_cert();
    // OpenSSL writes 64-column lines and breaks the line before END, as ours must.
    EXPECT_EQ(pem_encode(c.der, "CERTIFICATE"), c.cert_pem);
    EXPECT_EQ(dePem(c.cert_pem, "CERTIFICATE"), bytes(c.der.begin(), c.der.end()));
}

// ---------------------------------------------------------------------------------------------
// DER

TEST(Der, DecodeOid) {
    // An arc is a run of base-128 digits whose high bit says that more follow, and the first
    // number packs two arcs as 40 * first + second. So 8837 is 8 * 128 + 55 = 1079, and 1079 - 80
    // = 999 gives 2.999. In the last row 0x69 is 105, giving 2.25, and the next arc is 2 * 128^9 =
    // 2^64, one more than 64 bits can hold.
    const std::pair<std::string, std::string> cases[] = {
        {"2a864886f70d01010b", "1.2.840.113549.1.1.11"},
        {"551d13", "2.5.29.19"},
        {"8837", "2.999"},
        {"00", "0.0"},
        {"2b0601040182371402", "1.3.6.1.4.1.311.20.2"},
        // Arcs beyond 64 bits occur (UUID arcs).
        {"6982808080808080808000", "2.25.18446744073709551616"},
    };
    for (const auto& [hex, dotted] : cases)
        EXPECT_EQ(decode_OID(bfh(hex)), dotted) << hex;
    // Empty, truncated in its last arc, a leading zero group.
    for (const char* bad : {"", "2a86", "2a8001"})
        EXPECT_THROW(decode_OID(bfh(bad)), SyntaxError) << bad;
}

TEST(Der, WalkerAndTypeErrors) {
    // SEQUENCE { INTEGER 5, SEQUENCE {}, OCTET STRING (long-form length) "abc" }
    const ASN1_Node der(bfh("300b020105300004810361626300"));
    // The outer length 0x0b covers 3 + 2 + 6 bytes, so the final 00 of the input lies beyond the
    // sequence and must not show up as a fourth child.
    const auto root = der.root();
    const auto children = der.get_children(root);
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(bh2u(der.get_value_of_type(children[0], "INTEGER")), "05");
    EXPECT_TRUE(der.get_children(children[1]).empty());
    EXPECT_EQ(to_string(der.get_value_of_type(children[2], "OCTET STRING")), "abc");
    EXPECT_EQ(bh2u(der.get_all(children[0])), "020105");
    EXPECT_EQ(der.next_node(children[0]), children[1]);
    EXPECT_EQ(der.get_sequence(), (std::vector<bytes>{{5}, {}, {'a', 'b', 'c'}}));

    EXPECT_EQ(error_of<TypeError>([&] { der.first_child(children[0]); }),
              "Can only open constructed types.");
    // The message names the tag that was found, then the one that was asked for.
    EXPECT_EQ(error_of<TypeError>([&] { der.get_value_of_type(children[0], "OCTET STRING"); }),
              "Wrong type: 0x2 0x4");
    // The first content byte of a BIT STRING counts the unused bits at its end. A count of 1 is
    // refused, and a count of 0 is dropped, leaving ab.
    EXPECT_EQ(error_of<TypeError>([] { bitstr_to_bytestr(bfh("01ff")); }), "no padding");
    EXPECT_EQ(bitstr_to_bytestr(bfh("00ab")), bfh("ab"));

    // Lengths: indefinite, more than four length bytes, past the container, past the bytes.
    for (const char* hex : {"3080020100", "3085000000000100", "3003020201", "30820100"}) {
        // Construction stands outside the expected throw, so it has to accept these bytes; the
        // error must come from root or get_children. In 3003020201 the outer length fits, but the
        // inner INTEGER claims two bytes where one is left.
        const ASN1_Node bad(bfh(hex));
        EXPECT_THROW(bad.get_children(bad.root()), SyntaxError) << hex;
    }
}

// Every truncation of a real certificate fails with our errors, never a read past the bytes
// (this is what the address-sanitizer build checks); rewrapping the truncated content in a
// well-formed outer header walks the truncation into the inner nodes.
TEST(Der, EveryTruncatedCertificateFailsCleanly) {
    const test::TestCert c = make_cert();
    const bytes der(c.der.begin(), c.der.end());
    const ASN1_Node whole(der);
    const auto root = whole.root();
    const byte_span content = whole.get_value(root);
    // The loop starts with empty input and stops one byte short of the full certificate, which
    // would parse.
    for (size_t n = 0; n < der.size(); ++n) {
        const bytes prefix(der.begin(), der.begin() + n);
        EXPECT_THROW(X509{prefix}, Error) << n;
        // At n == content.size() the wrapper would hold the complete content and parse, so only
        // shorter pieces go on.
        if (n >= content.size())
            continue;
        // 0x82 announces two length bytes, high byte first: n = 300 gives 30 82 01 2c. The outer
        // header therefore agrees with the cut content, and the error has to come from what is
        // inside it.
        bytes wrapped = {0x30, 0x82, uint8_t(n >> 8), uint8_t(n)};
        wrapped.insert(wrapped.end(), content.begin(), content.begin() + n);
        EXPECT_THROW(X509{wrapped}, Error) << "content " << n;
    }
}

// ---------------------------------------------------------------------------------------------
// X.509 from generated certificates

TEST(X509Cert, GeneratedCertificates) {
    const test::TestCert plain = make_cert();
    const X509 x = parse(plain);
    EXPECT_EQ(x.get_common_name(), "localhost");
    EXPECT_FALSE(x.check_ca());
    ASSERT_TRUE(x.SKI && x.AKI);
    EXPECT_EQ(*x.SKI, *x.AKI); // self-signed
    EXPECT_EQ(x.get_keyID(), *x.SKI);
    EXPECT_EQ(x.public_key_algo, OID_RSA_ENCRYPTION);
    // sig_algo comes from inside the signed part and cert_sig_algo from the outer wrapper around
    // it; the oracle test compares them with OpenSSL's inner and outer identifiers.
    EXPECT_EQ(x.sig_algo, ALGO_RSA_SHA256);
    EXPECT_EQ(x.cert_sig_algo, ALGO_RSA_SHA256);
    EXPECT_EQ(x.exponent, 65537);
    EXPECT_NO_THROW(x.check_date());
    EXPECT_EQ(x.getFingerprint().size(), 20u);
    const auto sig = x.get_signature();
    EXPECT_EQ(sig.algo, ALGO_RSA_SHA256);
    EXPECT_EQ(sig.signature.size(), 256u);
    EXPECT_EQ(sig.data, x.data);

    struct Case {
        const char* what;
        CertOptions options;
        bool ca;
        bool key_ids;
    };
    auto with = [](auto change) {
        CertOptions o;
        change(o);
        return o;
    };
    // Version 1 has no extensions, hence neither a CA flag nor key identifiers. cA defaults to
    // FALSE in the standard, so an empty basicConstraints sequence is valid and means not a CA.
    const Case cases[] = {
        {"v1", with([](CertOptions& o) { o.version = 1; }), false, false},
        {"cA TRUE",
         with([](CertOptions& o) { o.basic_constraints = test::BasicConstraints::ca_true; }), true,
         true},
        {"cA FALSE as an empty sequence",
         with([](CertOptions& o) { o.basic_constraints = test::BasicConstraints::empty; }), false,
         true},
        {"no key identifiers", with([](CertOptions& o) { o.key_ids = false; }), false, false},
    };
    for (const Case& c : cases) {
        const X509 cert = parse(make_cert(c.options));
        EXPECT_EQ(cert.check_ca(), c.ca) << c.what;
        EXPECT_EQ(cert.SKI.has_value(), c.key_ids) << c.what;
        EXPECT_EQ(cert.AKI.has_value(), c.key_ids) << c.what;
        if (!c.key_ids) {
            // Without identifiers, a self-signed certificate names itself by its subject.
            EXPECT_EQ(cert.get_keyID(), cert.get_issuer_keyID()) << c.what;
            EXPECT_NE(cert.get_keyID().find("2.5.4.3="), std::string::npos) << c.what;
        }
    }

    CertOptions no_cn;
    no_cn.common_name.clear();
    EXPECT_EQ(parse(make_cert(no_cn)).get_common_name(), "unknown");
}

// With key identifiers off on both sides, the leaf's issuer ID and the authority's own ID are each
// derived from a name. The two have to come out identical, or the lookup through by_key_id finds
// nothing.
TEST(X509Cert, IssuerWithoutKeyIdentifiersIsFoundBySubject) {
    CertOptions ca_options;
    ca_options.common_name = "Plain Authority";
    ca_options.basic_constraints = test::BasicConstraints::ca_true;
    ca_options.key_ids = false;
    ca_options.new_key = true;
    const test::TestCert ca = make_cert(ca_options);
    CertOptions leaf_options;
    leaf_options.key_ids = false;
    leaf_options.issuer = &ca;
    const X509 leaf = parse(make_cert(leaf_options));

    test::TempDir dir;
    test::write_plain(dir / "bundle.pem", ca.cert_pem);
    // Lookup takes two steps: by_key_id leads from a key ID to a fingerprint, and by_fingerprint
    // from there to the certificate.
    const auto [by_fingerprint, by_key_id] = load_certificates((dir / "bundle.pem").string());
    ASSERT_EQ(by_key_id.count(leaf.get_issuer_keyID()), 1u);
    const X509& found = by_fingerprint.at(by_key_id.at(leaf.get_issuer_keyID()));
    EXPECT_EQ(found.get_common_name(), "Plain Authority");
    EXPECT_TRUE(found.check_ca());
}

TEST(X509Cert, ValidityForms) {
    struct Case {
        const char* not_before;
        const char* not_after;
        int64_t before;
        int64_t after;
    };
    const Case cases[] = {
        // GeneralizedTime past 2049 carries its full year.
        {"20200101000000Z", "20700101000000Z", utc_seconds(2020, 1, 1, 0, 0, 0),
         utc_seconds(2070, 1, 1, 0, 0, 0)},
        // UTCTime: 69 is 1969, 68 is 2068.
        {"690101000000Z", "681231235959Z", utc_seconds(1969, 1, 1, 0, 0, 0),
         utc_seconds(2068, 12, 31, 23, 59, 59)},
    };
    for (const Case& c : cases) {
        CertOptions o;
        o.not_before_text = c.not_before;
        o.not_after_text = c.not_after;
        const X509 x = parse(make_cert(o));
        EXPECT_EQ(x.notBefore, c.before) << c.not_before;
        EXPECT_EQ(x.notAfter, c.after) << c.not_after;
        EXPECT_NO_THROW(x.check_date(utc_seconds(2030, 1, 1, 0, 0, 0))) << c.not_after;
    }
    // The epoch itself, and the day after a leap day in a century year: 10957 days to 2000-01-01
    // plus 31 + 29 is 11017 days, times 86400 is 951868800.
    EXPECT_EQ(utc_seconds(1970, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(utc_seconds(2000, 3, 1, 0, 0, 0), 951868800);

    // The same instant written either way reads the same.
    for (test::TimeForm form : {test::TimeForm::utc_time, test::TimeForm::generalized_time}) {
        CertOptions o;
        o.time_form = form;
        o.not_after = 86400;
        const X509 x = parse(make_cert(o));
        // not_after is an offset from the current time, and the default start lies an hour before
        // it, which adds the 3600. The slack allows for the clock ticking while the certificate is
        // made.
        EXPECT_NEAR(double(x.notAfter - x.notBefore), 86400 + 3600, 2);
    }
}

TEST(X509Cert, OtherKeyKindsParse) {
    CertOptions options;
    options.key = test::KeyKind::ec;
    const test::TestCert ec = make_cert(options);
    const X509 e = parse(ec);
    EXPECT_EQ(e.public_key_algo, OID_EC_PUBLIC_KEY);
    EXPECT_EQ(e.sig_algo, ALGO_ECDSA_SHA256);
    EXPECT_EQ(e.ec_public_key.size(), 65u); // uncompressed P-256 point
    // 0x04 marks an uncompressed point; this byte and two 32-byte coordinates make up the 65.
    EXPECT_EQ(e.ec_public_key[0], 0x04);

    // An Ed25519 key is neither RSA nor EC: its bytes are kept and the certificate parses.
    options.key = test::KeyKind::ed25519;
    const test::TestCert ed = make_cert(options);
    const X509 d = parse(ed);
    EXPECT_EQ(d.public_key_algo, "1.3.101.112");
    EXPECT_EQ(d.cert_sig_algo, "1.3.101.112");
    EXPECT_EQ(d.modulus, 0);
    EXPECT_TRUE(d.ec_public_key.empty());

    // The key bytes are OpenSSL's.
    for (const auto& [cert, key] :
         {std::pair{&ec, &e.ec_public_key}, std::pair{&ed, &d.public_key}}) {
        // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy.
        const unsigned char* p = cert->der.data();
        ::X509* o = d2i_X509(nullptr, &p, long(cert->der.size()));
        ASSERT_NE(o, nullptr);
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(o);
        EXPECT_EQ(*key, bytes(bits->data, bits->data + bits->length));
        X509_free(o);
    }
}

// ---------------------------------------------------------------------------------------------
// Dates in several time zones

// Runs `body` in a child process with TZ set (setenv would race with other threads) and gives
// back what it wrote.
std::string in_time_zone(const char* zone, const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again, in the child's own copy of the environment.
        tzset();
        const std::string out = body();
        ssize_t ignored = write(fds[1], out.data(), out.size());
        (void)ignored;
        // Plain exit would run handlers and flush stdio buffers inherited from the parent, which
        // could repeat test output; _exit skips both.
        _exit(0);
    }
    // The parent has to drop its own write end, or read would never report end of file after the
    // child exits and the loop below would hang.
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    // Reaps the child. Waiting comes after draining the pipe, because a child blocked on a full
    // pipe would never exit.
    waitpid(pid, &status, 0);
    return out;
}

TEST(X509Cert, CheckDateInSeveralTimeZones) {
    CertOptions later;
    later.not_before_text = "20300601120000Z";
    later.not_after_text = "20310601120000Z";
    const X509 not_yet = parse(make_cert(later));
    CertOptions ending;
    ending.not_before_text = "20290601120000Z";
    ending.not_after_text = "20300601120000Z";
    const X509 ends = parse(make_cert(ending));
    CertOptions expired;
    expired.not_before = -7200;
    expired.not_after = -3600;
    const X509 gone = parse(make_cert(expired));
    // The moment at which ends runs out and not_yet begins, so one local time serves both
    // messages.
    const int64_t edge = utc_seconds(2030, 6, 1, 12, 0, 0);

    auto outcome = [](const X509& x, std::optional<int64_t> now) {
        try {
            now ? x.check_date(*now) : x.check_date();
            return std::string("valid");
        } catch (const CertificateError& e) {
            return std::string(e.what());
        }
    };
    struct Zone {
        const char* tz;
        const char* shown; // 2030-06-01 12:00:00 UTC in local time
    };
    for (const Zone& z :
         {Zone{"UTC", "2030-06-01 12:00:00"}, Zone{"Pacific/Kiritimati", "2030-06-02 02:00:00"},
          Zone{"America/Los_Angeles", "2030-06-01 05:00:00"}}) {
        // With a zone file missing, the C library would fall back to UTC and the expected local
        // time would not match, so such zones are left out.
        if (std::string(z.tz) != "UTC" &&
            !std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / z.tz))
            continue;
        // Six lines come back. The first five use fixed times; ends is already expired at edge
        // itself, so the notAfter instant counts as out of range. The sixth depends on the real
        // clock.
        const std::string got = in_time_zone(z.tz, [&] {
            return outcome(not_yet, edge - 3600) + "\n" + outcome(not_yet, edge + 3600) + "\n" +
                   outcome(ends, edge - 3600) + "\n" + outcome(ends, edge) + "\n" +
                   outcome(ends, edge + 3600) + "\n" + outcome(gone, std::nullopt);
        });
        const std::string shown = z.shown;
        const std::string expired_now = "Certificate for localhost has expired at ";
        // Cuts after the last line break, which leaves the five predictable lines. The messages
        // show the certificate's own limit rather than the time checked, so both expired lines
        // carry the same timestamp.
        EXPECT_EQ(got.substr(0, got.rfind('\n') + 1),
                  "Certificate for localhost has not yet entered its valid date range. (" + shown +
                      ")\nvalid\nvalid\n" + expired_now + shown + "\n" + expired_now + shown + "\n")
            << z.tz;
        // Expired an hour ago by the real clock: refused whatever the zone.
        EXPECT_EQ(got.substr(got.rfind('\n') + 1, expired_now.size()), expired_now) << z.tz;
    }
}

// ---------------------------------------------------------------------------------------------
// OpenSSL as the oracle over the system bundle

std::string openssl_oid(const ASN1_OBJECT* obj) {
    char buf[256];
    // The final 1 asks for dotted digits even where OpenSSL knows a name.
    const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return std::string(buf, size_t(std::max(n, 0)));
}

// Builds the name in the parser's form, one entry per attribute type. A repeated type keeps its
// first position but takes the last value: OU=a, O=b, OU=c becomes OU=c, O=b.
X509Name openssl_name(const X509_NAME* name) {
    X509Name out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const std::string oid = openssl_oid(X509_NAME_ENTRY_get_object(entry));
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        bytes v(value->data, value->data + value->length);
        auto same = std::find_if(out.begin(), out.end(), [&](auto& e) { return e.first == oid; });
        if (same != out.end())
            same->second = v;
        else
            out.emplace_back(oid, v);
    }
    return out;
}

int64_t openssl_time(const ASN1_TIME* t) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    // timegm reads the fields as UTC; mktime would apply the local zone.
    return int64_t(timegm(&tm));
}

std::optional<std::string> openssl_hex(const ASN1_OCTET_STRING* s) {
    if (!s)
        return std::nullopt;
    return bh2u(byte_span(s->data, size_t(s->length)));
}

cpp_int openssl_bn(const EVP_PKEY* key, const char* param) {
    // Starting from null makes OpenSSL allocate the number, which the caller then has to free.
    // BN_bn2bin writes big-endian without leading zeros, filling exactly BN_num_bytes bytes.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, param, &bn), 1) << param;
    bytes b(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    BN_free(bn);
    return bytes_to_int(b);
}

TEST(X509Oracle, SystemBundleMatchesOpenSSL) {
    if (!std::filesystem::exists(SYSTEM_BUNDLE))
        GTEST_SKIP() << "no system certificate bundle";
    const std::string text = test::read_file(SYSTEM_BUNDLE);
    const std::vector<bytes> blocks = dePemList(text, "CERTIFICATE");
    ASSERT_GT(blocks.size(), 10u);
    std::set<bytes> in_date;
    for (const bytes& der : blocks) {
        const unsigned char* p = der.data();
        ::X509* o = d2i_X509(nullptr, &p, long(der.size()));
        ASSERT_NE(o, nullptr);
        const X509 x(der);
        const std::string cn = x.get_common_name();

        const ASN1_INTEGER* serial = X509_get0_serialNumber(o);
        BIGNUM* serial_bn = ASN1_INTEGER_to_BN(serial, nullptr);
        // BN_bn2bin writes the magnitude without the sign, so negative serials cannot be compared
        // this way and are passed over.
        if (!BN_is_negative(serial_bn)) {
            bytes s(size_t(BN_num_bytes(serial_bn)));
            BN_bn2bin(serial_bn, s.data());
            EXPECT_EQ(x.serial_number, bytes_to_int(s)) << cn;
        }
        BN_free(serial_bn);
        EXPECT_EQ(x.issuer, openssl_name(X509_get_issuer_name(o))) << cn;
        EXPECT_EQ(x.subject, openssl_name(X509_get_subject_name(o))) << cn;
        EXPECT_EQ(x.notBefore, openssl_time(X509_get0_notBefore(o))) << cn;
        EXPECT_EQ(x.notAfter, openssl_time(X509_get0_notAfter(o))) << cn;

        auto* bc = static_cast<BASIC_CONSTRAINTS*>(
            X509_get_ext_d2i(o, NID_basic_constraints, nullptr, nullptr));
        // CA is false both when the extension is absent and when it says FALSE.
        // BASIC_CONSTRAINTS_free accepts the null of the first case.
        EXPECT_EQ(x.CA, bc != nullptr && bc->ca != 0) << cn;
        BASIC_CONSTRAINTS_free(bc);
        EXPECT_EQ(x.SKI, openssl_hex(X509_get0_subject_key_id(o))) << cn;
        EXPECT_EQ(x.AKI, openssl_hex(X509_get0_authority_key_id(o))) << cn;

        ASN1_OBJECT* key_algo = nullptr;
        X509_PUBKEY_get0_param(&key_algo, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(o));
        EXPECT_EQ(x.public_key_algo, openssl_oid(key_algo)) << cn;
        const EVP_PKEY* key = X509_get0_pubkey(o);
        if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
            EXPECT_EQ(x.modulus, openssl_bn(key, "n")) << cn;
            EXPECT_EQ(x.exponent, openssl_bn(key, "e")) << cn;
        }

        const ASN1_BIT_STRING* sig = nullptr;
        const X509_ALGOR* outer = nullptr;
        X509_get0_signature(&sig, &outer, o);
        EXPECT_EQ(x.signature, bytes(sig->data, sig->data + sig->length)) << cn;
        const ASN1_OBJECT* outer_oid = nullptr;
        X509_ALGOR_get0(&outer_oid, nullptr, nullptr, outer);
        EXPECT_EQ(x.cert_sig_algo, openssl_oid(outer_oid)) << cn;
        const ASN1_OBJECT* inner_oid = nullptr;
        X509_ALGOR_get0(&inner_oid, nullptr, nullptr, X509_get0_tbs_sigalg(o));
        EXPECT_EQ(x.sig_algo, openssl_oid(inner_oid)) << cn;

        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        ASSERT_EQ(X509_digest(o, EVP_sha1(), md, &md_len), 1);
        EXPECT_EQ(x.getFingerprint(), bytes(md, md + md_len)) << cn;
        unsigned char* tbs = nullptr;
        // OpenSSL allocates the buffer because tbs is null, hence the OPENSSL_free. The comparison
        // pins the exact bytes that the signature covers.
        const int tbs_len = i2d_re_X509_tbs(o, &tbs);
        EXPECT_EQ(x.data, bytes(tbs, tbs + tbs_len)) << cn;
        OPENSSL_free(tbs);

        // X509_cmp_current_time is negative for a time in the past, positive for one in the future
        // and 0 on error, so a date OpenSSL cannot read keeps the certificate out of the set.
        if (X509_cmp_current_time(X509_get0_notBefore(o)) < 0 &&
            X509_cmp_current_time(X509_get0_notAfter(o)) > 0)
            in_date.insert(x.getFingerprint());
        X509_free(o);
    }

    // The load keeps exactly the certificates that are within their dates.
    const auto [by_fingerprint, by_key_id] = load_certificates(SYSTEM_BUNDLE);
    std::set<bytes> loaded;
    for (const auto& [fingerprint, cert] : by_fingerprint)
        loaded.insert(fingerprint);
    EXPECT_EQ(loaded, in_date);
    // The at call throws if an entry points to a certificate that was not kept, so this also shows
    // that by_key_id has no dangling entries.
    for (const auto& [key_id, fingerprint] : by_key_id)
        EXPECT_EQ(by_fingerprint.at(fingerprint).get_keyID(), key_id);
}

// The good certificate stands between the two that are skipped, so the load has to carry on past
// an expired one at the front and still drop the future one at the end.
TEST(X509Oracle, LoadSkipsCertificatesOutOfDate) {
    CertOptions expired;
    expired.common_name = "Old Authority";
    expired.not_before = -7200;
    expired.not_after = -3600;
    CertOptions future;
    future.common_name = "Future Authority";
    future.not_before = 3600;
    const test::TestCert good = make_cert();
    test::TempDir dir;
    test::write_plain(dir / "bundle.pem",
                      make_cert(expired).cert_pem + good.cert_pem + make_cert(future).cert_pem);
    const auto [by_fingerprint, by_key_id] = load_certificates((dir / "bundle.pem").string());
    ASSERT_EQ(by_fingerprint.size(), 1u);
    EXPECT_EQ(by_fingerprint.begin()->second.bytes_, bytes(good.der.begin(), good.der.end()));
    EXPECT_EQ(by_key_id.size(), 1u);
    // A missing file throws rather than giving two empty maps.
    EXPECT_THROW(load_certificates((dir / "missing.pem").string()), FileNotFoundError);
}

} // namespace
} // namespace zelvar
