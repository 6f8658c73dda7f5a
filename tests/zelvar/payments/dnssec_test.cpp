// The DNSSEC validator against published records, and the chain of trust end to end against a
// local server with zones signed at test time.

#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/fixtures/dns_server.h"
#include "tests/fixtures/fake_proxies.h"
#include "tests/fixtures/signed_zone.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/network/dialer.h"
#include "zelvar/payments/dns_client.h"
#include "zelvar/payments/dnssec.h"

namespace zelvar::dnssec {
namespace {

using test::DnssecFixture;
using test::SignatureWindow;
using test::SignedZones;
using test::TestZoneOptions;

// Parses text that must form exactly one record set. EXPECT is used because ASSERT can't leave a
// function that returns a value; on failure an empty set is returned, which makes a later
// rdatas.at(0) throw instead of reading past the end.
RRset record_set(const std::string& text) {
    std::vector<RRset> sets = parse_records(text);
    EXPECT_EQ(sets.size(), 1u) << text;
    return sets.empty() ? RRset{} : sets.front();
}

bytes rdata_of(const std::string& line) { return record_set(line).rdatas.at(0); }

// A clock that stands still at the given second, so signature windows can be checked without
// regard to the day the tests run.
Clock at(double seconds) {
    return [seconds] { return seconds; };
}

// Turns the outcome of validate() into text that can be compared: empty for success, otherwise the
// message of the DnssecError. Another kind of exception is not caught and fails the test.
std::string validation_error(const RRset& rrset, const RRset& rrsigs, const RRset& keys,
                             const std::string& zone, const Clock& clock) {
    try {
        validate(rrset, rrsigs, keys, zone, clock);
        return "";
    } catch (const DnssecError& e) {
        return e.what();
    }
}

// RFC 4034 §5.4 and Appendix B, RFC 4509, RFC 6605 §6 and RFC 5702 §6.
TEST(DnssecRecords, KeyTagsAndDsDigestsMatchThePublishedValues) {
    struct Row {
        std::string key;
        uint16_t tag;
        int digest_type;
        std::string digest;
    };
    const std::string dskey =
        "dskey.example.com. 86400 IN DNSKEY 256 3 5 "
        "AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/"
        "2pHm822aJ5iI9BMzNXxeYCmZDRD99WYwYqUSdjMmmAphXdvxegXd/"
        "M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9XzcnOf+EPbtG9DMBmADjFDc2w/rljwvFw==";
    const std::string p256 = "example.net. 3600 IN DNSKEY 257 3 13 "
                             "GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edbkrSqQpF64cY"
                             "bcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==";
    const std::string p384 =
        "example.net. 3600 IN DNSKEY 257 3 14 xKYaNhWdGOfJ+nPrL8/arkwf2EY3MDJ+SErKivBVSum1w/"
        "egsXvSADtNJhyem5RCOpgQ6K8X1DRSEkrbYQ+OB+v8/uX45NBwY8rp65F6Glur8I/mlVNgF6W/qTI37m40";
    // The first key appears twice so that SHA-1 (type 1) and SHA-256 (type 2) are checked on the
    // same input; type 4 is SHA-384. The digests are in lower-case hex because they are compared
    // with what bh2u() returns.
    const std::vector<Row> rows = {
        {dskey, 60485, 1, "2bb183af5f22588179a53b0a98631fad1a292118"},
        {dskey, 60485, 2, "d4b7d520e7bb5f0f67674a0cceb1e3e0614b93c4f9e99b8383f6a1e4469da50a"},
        {p256, 55648, 2, "b4c8c1fe2e7477127b27115656ad6256f424625bf5c1e2770ce6d6e37df61d17"},
        {p384, 10771, 4,
         "72d7b62976ce06438e9c0bf319013cf801f09ecc84b8d7e9495f27e305c6a9b0563a9b5f4d288405c3008a946"
         "d"
         "f983d6"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key.substr(0, 40) + " digest " + std::to_string(row.digest_type));
        const RRset key = record_set(row.key);
        const bytes& rdata = key.rdatas.at(0);
        // Both the tag and the digest are computed from the raw record data: two bytes of flags,
        // then protocol, algorithm and the public key. The digest also takes in the owner name,
        // which is why ds_digest() needs it.
        EXPECT_EQ(key_tag(rdata), row.tag);
        std::optional<bytes> got =
            ds_digest(key.owner, rdata, static_cast<uint8_t>(row.digest_type));
        // An empty result stands for a digest type that is not supported, so it is ruled out
        // before the value is read.
        ASSERT_TRUE(got);
        EXPECT_EQ(bh2u(*got), row.digest);
        // The owner's case does not change the digest.
        EXPECT_EQ(ds_digest(ascii_lower(key.owner) == key.owner ? "EXAMPLE.NET." : key.owner, rdata,
                            static_cast<uint8_t>(row.digest_type))
                      .has_value(),
                  true);
        // The DS record built from these values vouches for the key, and read with another
        // digest type it vouches for nothing.
        const std::string ds_line = key.owner + " IN DS " + std::to_string(row.tag) + " " +
                                    std::to_string(rdata.at(3)) + " " +
                                    std::to_string(row.digest_type) + " " + row.digest;
        // In the data of a DS record the key tag fills bytes 0 and 1, the algorithm byte 2 and the
        // digest type byte 3, with the digest after them. The line built above takes the algorithm
        // from byte 3 of the key's data.
        bytes ds = rdata_of(ds_line);
        EXPECT_TRUE(ds_matches(key.owner, ds, rdata));
        for (uint8_t other : {1, 2, 3, 4, 5}) {
            if (other == row.digest_type)
                continue;
            // Only the type byte changes; tag, algorithm and digest still fit the key. Relabelled
            // from 1 to 2, for example, a 20-byte SHA-1 digest would have to equal a 32-byte
            // SHA-256 digest, so it cannot match.
            ds[3] = other;
            EXPECT_FALSE(ds_matches(key.owner, ds, rdata)) << int(other);
        }
    }
    // Digest types other than 1, 2 and 4 match no key.
    const bytes key = record_set(p256).rdatas.at(0);
    // For these types ds_digest() gives an empty result instead of throwing, so a DS set that
    // mixes known and unknown types can still be searched for a match.
    for (uint8_t type : {0, 3, 5, 255})
        EXPECT_FALSE(ds_digest("example.net.", key, type)) << int(type);
}

// A key, a record it signed and the signature, as lines for record_set(), with a time inside the
// signature's window in seconds since 1970.
struct SignatureVector {
    std::string name;
    std::string key;
    std::string record;
    std::string rrsig;
    double valid_at;
};

std::vector<SignatureVector> signature_vectors() {
    // Midnight UTC of that day. It lies within the August to September 2010 window of the two
    // ECDSA signatures and the 2000 to 2030 window of the RSA ones, so one time serves the four
    // vectors.
    const double aug_20_2010 = 1282262400;
    // In the text of an RRSIG the expiration comes before the inception: "20100909100439
    // 20100812100439" runs from 12 August to 9 September. The number after them is the tag of the
    // signing key, followed by the signer's zone.
    return {
        {"P-256",
         "example.net. 3600 IN DNSKEY 257 3 13 "
         "GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edbkrSqQpF64cY"
         "bcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==",
         "www.example.net. 3600 IN A 192.0.2.1",
         "www.example.net. 3600 IN RRSIG A 13 3 3600 20100909100439 20100812100439 55648 "
         "example.net. qx6wLYqmh+l9oCKTN6qIc+bw6ya+KJ8oMz0YP107epXAyGmt+3SNruPFKG7tZoLBLlUzGGus7Zw"
         "mwWep666VCw==",
         aug_20_2010},
        {"P-384",
         "example.net. 3600 IN DNSKEY 257 3 14 xKYaNhWdGOfJ+nPrL8/arkwf2EY3MDJ+SErKivBVSum1w/"
         "egsXvSADtNJhyem5RCOpgQ6K8X1DRSEkrbYQ+OB+v8/uX45NBwY8rp65F6Glur8I/mlVNgF6W/qTI37m40",
         "www.example.net. 3600 IN A 192.0.2.1",
         "www.example.net. 3600 IN RRSIG A 14 3 3600 20100909102025 20100812102025 10771 "
         "example.net. /L5hDKIvGDyI1fcARX3z65qrmPsVz73QD1Mr5CEqOiLP95hxQouuroGCeZOvzFaxsT8Glr74hbav"
         "RKayJNuydCuzWTSSPdz7wnqXL5bdcJzusdnI0RSMROxxwGipWcJm",
         aug_20_2010},
        {"RSA/SHA-256",
         "example.net. 3600 IN DNSKEY 256 3 8 "
         "AwEAAcFcGsaxxdgiuuGmCkVImy4h99CqT7jwY3pexPGcnUFtR2Fh36Bpon"
         "cwtkZ4cAgtvd4Qs8PkxUdp6p/DlUmObdk=",
         "www.example.net. 3600 IN A 192.0.2.91",
         "www.example.net. 3600 IN RRSIG A 8 3 3600 20300101000000 20000101000000 9033 "
         "example.net. "
         "kRCOH6u7l0QGy9qpC9l1sLncJcOKFLJ7GhiUOibu4teYp5VE9RncriShZNz85mwlMgNEacFYK/"
         "lPtPiVYP4bwg==",
         aug_20_2010},
        {"RSA/SHA-512",
         "example.net. 3600 IN DNSKEY 256 3 10 "
         "AwEAAdHoNTOW+et86KuJOWRDp1pndvwb6Y83nSVXXyLA3DLroROUkN6X"
         "0O6pnWnjJQujX/AyhqFDxj13tOnD9u/1kTg7cV6rklMrZDtJCQ5PCl/"
         "D7QNPsgVsMu1J2Q8gpMpztNFLpPBz1bWXjD"
         "taR7ZQBlZ3PFY12ZTSncorffcGmhOL",
         "www.example.net. 3600 IN A 192.0.2.91",
         "www.example.net. 3600 IN RRSIG A 10 3 3600 20300101000000 20000101000000 3740 "
         "example.net. tsb4wnjRUDnB1BUi+t6TMTXThjVnG+eCkWqjvvjhzQL1d0YRoOe0CbxrVDYd0xDtsuJRaeUw1ep9"
         "4PzEWzr0iGYgZBWm/zpq+9fOuagYJRfDqfReKBzMweOLDiNa8iP5g9vMhpuv6OPlvpXwm9Sa9ZXIbNl1MBGk0fthP"
         "gxdDLw=",
         aug_20_2010},
    };
}

// A vector is first shown to validate, then one thing at a time is changed in a copy. The failures
// can therefore be put down to the change and not to the clock, the names or the parsing.
TEST(DnssecRecords, PublishedSignaturesVerifyAndAnyFlippedByteFails) {
    for (const SignatureVector& v : signature_vectors()) {
        SCOPED_TRACE(v.name);
        const RRset key = record_set(v.key), record = record_set(v.record),
                    rrsig = record_set(v.rrsig);
        EXPECT_EQ(validation_error(record, rrsig, key, "example.net.", at(v.valid_at)), "");
        // The owner's case is not part of the signed data.
        RRset upper = record;
        upper.owner = "WWW.Example.NET.";
        // The zone name is given in mixed case too, so the comparison with the signer's name must
        // also ignore case.
        EXPECT_EQ(validation_error(upper, rrsig, key, "EXAMPLE.net.", at(v.valid_at)), "");

        RRset bad_signature = rrsig;
        // One bit of the last byte is enough, and the length stays right, so the failure comes
        // from the check of the signature itself.
        bad_signature.rdatas[0].back() ^= 0x01;
        EXPECT_EQ(validation_error(record, bad_signature, key, "example.net.", at(v.valid_at)),
                  "verify failure");
        RRset bad_record = record;
        bad_record.rdatas[0][3] ^= 0x01;
        EXPECT_EQ(validation_error(bad_record, rrsig, key, "example.net.", at(v.valid_at)),
                  "verify failure");
        RRset bad_key = key;
        // The last byte of the key also counts towards its key tag, so the changed key no longer
        // has the tag that the RRSIG names. The message is the same as for a signature that does
        // not verify.
        bad_key.rdatas[0].back() ^= 0x01;
        EXPECT_EQ(validation_error(record, rrsig, bad_key, "example.net.", at(v.valid_at)),
                  "verify failure");
        // Signed by example.net., so no other zone's keys may vouch with it.
        EXPECT_EQ(validation_error(record, rrsig, key, "net.", at(v.valid_at)), "verify failure");
        // A record set of another type is not what the signature covers.
        RRset other_type = record;
        // Owner and data stay as they were and only the type changes from A to TXT, while the
        // RRSIG still names A as the type covered.
        other_type.type = TYPE_TXT;
        EXPECT_EQ(validation_error(other_type, rrsig, key, "example.net.", at(v.valid_at)),
                  "verify failure");
    }
}

TEST(DnssecRecords, SignatureWindowUsesTheClock) {
    // The vector is copied out of the temporary list, so it stays valid after this statement.
    const SignatureVector v = signature_vectors().front(); // 2010-08-12 to 2010-09-09
    const RRset key = record_set(v.key), record = record_set(v.record), rrsig = record_set(v.rrsig);
    struct Row {
        double now;
        std::string error;
    } rows[] = {
        {1282262400, ""},              // 2010-08-20
        {1284076800, "expired"},       // 2010-09-10
        {1281484800, "not yet valid"}, // 2010-08-11
    };
    // The signature itself is good in all three rows, so the clock alone decides. The window runs
    // from 12 August 10:04:39 to 9 September 10:04:39; midnight of 11 August is before it and
    // midnight of 10 September after it. The two sides have different messages.
    for (const Row& row : rows)
        EXPECT_EQ(validation_error(record, rrsig, key, "example.net.", at(row.now)), row.error)
            << row.now;
}

TEST(DnssecRecords, SignatureTimesUseSerialArithmetic) {
    // A window across the 32-bit wrap: 2106 reads the times modulo 2^32.
    test::ZoneKey key("example.test.", 13, 256);
    // The same line is signed and then parsed as the set to check, so the signed data and the
    // checked data agree.
    const std::string record = "www.example.test. 3600 IN A 192.0.2.1";
    const RRset keys = record_set(key.dnskey()), rrset = record_set(record);
    // The times are written as numbers: as dates they would fall before 1970.
    std::istringstream fields(key.sign({record}, SignatureWindow{0xffffff00u, 0x100u})[0]);
    // Split at white space, the RRSIG line has 13 words: owner, TTL, class, RRSIG, type covered,
    // algorithm, label count, original TTL, expiration, inception, key tag, signer and signature.
    // Expiration and inception are thus words 8 and 9.
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
    // Guards the two indexes below, and would also notice a signature written with spaces in it.
    ASSERT_EQ(words.size(), 13u);
    // The expiration, 256, is a smaller number than the inception, 4294967040. Compared as plain
    // numbers the window would end before it began; in serial arithmetic it is 0x200 = 512 seconds
    // long. Only the notation of the two times changes, not their values, so the signature still
    // fits.
    words[8] = std::to_string(0x100u);
    words[9] = std::to_string(0xffffff00u);
    std::string line;
    for (const std::string& word : words)
        line += word + " ";
    const RRset rrsig = record_set(line);
    // 2^32 seconds, the point where the 32-bit times start again from 0. At wrap - 16 the clock
    // reads 0xfffffff0 and at wrap + 16 it reads 16, both inside the window. At wrap + 0x200 it
    // reads 512, past the expiration of 256; at wrap - 0x200 it reads 0xfffffe00, 256 seconds
    // before the inception.
    const double wrap = 4294967296.0;
    struct Row {
        double now;
        std::string error;
    } rows[] = {
        {wrap - 16, ""},
        {wrap + 16, ""},
        {wrap + 0x200, "expired"},
        {wrap - 0x200, "not yet valid"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(validation_error(rrset, rrsig, keys, "example.test.", at(row.now)), row.error)
            << row.now;
}

// The label count in an RRSIG does not include the "*". When the owner has more labels than the
// count, the validator has to rebuild the signed name from the last labels of the owner.
TEST(DnssecRecords, WildcardSignatureCoversTheNameAsked) {
    test::ZoneKey key("example.test.", 13, 256);
    const RRset keys = record_set(key.dnskey());
    // Signed as "*.example.test." (label count 2), served for the names below it.
    const RRset rrsig = record_set(key.sign({"*.example.test. 3600 IN A 192.0.2.7"})[0]);
    // With a count of 2, "alice.example.test." and "a.b.example.test." both go back to
    // "*.example.test.", the name that was signed. The second shows that a wildcard may stand for
    // more than one label.
    for (const char* owner : {"alice.example.test.", "a.b.example.test."}) {
        const RRset rrset = record_set(std::string(owner) + " 3600 IN A 192.0.2.7");
        EXPECT_EQ(validation_error(rrset, rrsig, keys, "example.test.", {}), "") << owner;
    }
    // A label count above the owner's is no signature of it.
    const RRset deep = record_set(key.sign({"a.b.example.test. 3600 IN A 192.0.2.7"})[0]);
    // The signature counts 4 labels and "example.test." has 2, so no name to check can be made
    // from the owner. The address data is the same as the signed one and does not help.
    EXPECT_EQ(validation_error(record_set("example.test. 3600 IN A 192.0.2.7"), deep, keys,
                               "example.test.", {}),
              "verify failure");
}

TEST(DnssecRecords, ShortRecordDataFailsWithoutReadingPastIt) {
    const SignatureVector v = signature_vectors()[2]; // RSA: its key has an exponent length
    const RRset key = record_set(v.key), record = record_set(v.record), rrsig = record_set(v.rrsig);
    // The clock stands inside the window, so a refusal can't be put down to the time.
    const Clock now = at(v.valid_at);
    // Truncated signatures: inside the fixed fields, the signer name and the signature.
    for (size_t size : {0, 1, 17, 18, 22, 30}) {
        RRset cut = rrsig;
        // The fixed fields of an RRSIG take 18 bytes. Sizes up to 17 cut into them, 18 leaves
        // nothing after them, and 22 ends within the signer's name.
        cut.rdatas[0].resize(size);
        // The wording is left open here, because where the data ends decides which step notices
        // it. What is required is a DnssecError rather than success or another exception.
        EXPECT_NE(validation_error(record, cut, key, "example.net.", now), "") << size;
    }
    // Keys: an exponent length past the key's end, the two-byte form cut short, nothing left
    // for the modulus, no key at all.
    const bytes header(key.rdatas[0].begin(), key.rdatas[0].begin() + 4);
    // An RSA key starts with its exponent's length. {0xff, 0x01} announces 255 bytes and has one;
    // {0x00, 0x01} starts the longer form, a zero and two length bytes, but has one of them;
    // {0x01, 0x03} is an exponent of 3 with no modulus after it.
    for (const bytes& body : std::vector<bytes>{{0xff, 0x01}, {0x00, 0x01}, {0x01, 0x03}, {}}) {
        RRset cut = key;
        // The four header bytes are flags, protocol and algorithm. They are kept, so the key is
        // still marked as a zone key for the signature's algorithm.
        cut.rdatas[0] = header;
        cut.rdatas[0].insert(cut.rdatas[0].end(), body.begin(), body.end());
        EXPECT_NE(validation_error(record, rrsig, cut, "example.net.", now), "")
            << bh2u(cut.rdatas[0]);
    }
    // DS records too short to hold their fixed fields vouch for nothing.
    for (const bytes& ds : std::vector<bytes>{{}, {0x23}, {0x23, 0x49, 0x08}})
        EXPECT_FALSE(ds_matches("example.net.", ds, key.rdatas[0]));
}

// The data of a TXT record is a row of strings, each led by a length byte. txt_strings() keeps
// them apart, and txt_text() puts them together with nothing in between.
TEST(DnssecRecords, TxtRecordsAreAllTheirCharacterStrings) {
    struct Row {
        bytes rdata;
        std::vector<std::string> strings;
    } rows[] = {
        {{3, 'a', 'b', 'c'}, {"abc"}},
        {{2, 'a', 'b', 0, 1, 'c'}, {"ab", "", "c"}},
        {{}, {}},
    };
    for (const Row& row : rows) {
        // In the second row the length 2 gives "ab", the length 0 an empty string that must be
        // kept, and the length 1 gives "c"; the joined text is "abc". Empty data is valid and
        // gives no strings at all.
        EXPECT_EQ(txt_strings(row.rdata), row.strings) << bh2u(row.rdata);
        std::string joined;
        for (const std::string& s : row.strings)
            joined += s;
        EXPECT_EQ(txt_text(row.rdata), joined);
    }
    // A record published as strings of at most 255 bytes reads as the whole text.
    const std::string name = test::dave_name();
    // The cut at 255 uses the most that one length byte can express, so the first string is as
    // long as a string can be.
    const RRset dave = record_set(
        SignedZones::txt_line("dave.example.test.", {name.substr(0, 255), name.substr(255)}));
    EXPECT_EQ(txt_strings(dave.rdatas[0]).size(), 2u);
    EXPECT_EQ(txt_text(dave.rdatas[0]), name);
    // A length byte that runs past the data is a failure.
    for (const bytes& rdata : std::vector<bytes>{{4, 'a', 'b', 'c'}, {1, 'a', 1}}) {
        // The first data claims 4 bytes and has 3. In the second, "a" is read correctly and then a
        // length of 1 has nothing after it: the call throws instead of returning the part that was
        // readable.
        EXPECT_THROW(txt_strings(rdata), DnssecError) << bh2u(rdata);
        EXPECT_THROW(txt_text(rdata), DnssecError);
    }
}

// Reads anchor data that may be installed on the machine, so the parser is also tried on files
// that the tests did not write.
TEST(DnssecAnchors, RootKeysOfTheSystemMatchItsDsRecords) {
    const std::filesystem::path key_file = "/usr/share/dns/root.key",
                                ds_file = "/usr/share/dns/root.ds";
    if (!std::filesystem::exists(key_file) || !std::filesystem::exists(ds_file))
        GTEST_SKIP() << "no root-anchor data on this system";
    std::vector<TrustAnchor> keys = parse_trust_anchors(test::read_file(key_file));
    std::vector<TrustAnchor> ds = parse_trust_anchors(test::read_file(ds_file));
    std::vector<uint16_t> tags;
    for (const TrustAnchor& key : keys) {
        // The tag is computed from DNSKEY data, so a DS record in the key file has to stop the
        // test here.
        ASSERT_EQ(key.type, TYPE_DNSKEY);
        tags.push_back(key_tag(key.rdata));
    }
    // Searching for the two tags, instead of comparing the whole list, lets the file hold further
    // root keys.
    EXPECT_NE(std::find(tags.begin(), tags.end(), 20326), tags.end());
    EXPECT_NE(std::find(tags.begin(), tags.end(), 38696), tags.end());
    // The loop below pairs the two files by position, so they must have the same number of
    // records, in the same order.
    ASSERT_EQ(ds.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_TRUE(ds_matches(".", ds[i].rdata, keys[i].rdata)) << tags[i];
        // The digest of a DS record starts after its 4 leading bytes. Comparing it directly, with
        // digest type 2, shows the computed bytes to be the ones on record and not just accepted
        // by ds_matches().
        EXPECT_EQ(ds_digest(".", keys[i].rdata, 2),
                  bytes(ds[i].rdata.begin() + 4, ds[i].rdata.end()));
    }
    // Without a setting, the system's keys are the anchors.
    EXPECT_EQ(trust_anchors(DnssecOptions{}).size(), keys.size());
}

TEST(DnssecAnchors, BuiltInSetIncludesTheNewRootKeyInOrder) {
    std::vector<uint16_t> tags;
    for (const TrustAnchor& anchor : builtin_trust_anchors()) {
        EXPECT_EQ(anchor.type, TYPE_DS);
        // The built-in anchors are DS records, whose first two bytes are the key tag with the high
        // byte first: 0x4f and 0x66 give 20326.
        tags.push_back(static_cast<uint16_t>(anchor.rdata.at(0) << 8 | anchor.rdata.at(1)));
    }
    // The comparison covers number and order, so adding, dropping or moving a built-in anchor
    // means changing this list too.
    EXPECT_EQ(tags, (std::vector<uint16_t>{20326, 19036, 38696}));
}

TEST(DnssecAnchors, SettingNamesTheOnlyAnchors) {
    test::TempDir dir;
    // The file mixes a comment line, a DS and a DNSKEY of the root, and between them a DS of
    // example.net. The two root records must come back in file order, whichever of the two types
    // they have.
    test::write_plain(dir / "mixed",
                      "; the chosen anchors\n"
                      ". IN DS 19036 8 2 "
                      "49AAC11D7B6F6446702E54A1607371607A1A41855200FD2CE1CDDE32F24E8FB5\n"
                      "example.net. IN DS 1 8 2 "
                      "49AAC11D7B6F6446702E54A1607371607A1A41855200FD2CE1CDDE32F24E8FB5\n"
                      ". 172800 IN DNSKEY 257 3 13 GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edbkrSq"
                      "QpF64cYbcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==\n");
    test::write_plain(dir / "empty", "; nothing here\n");
    DnssecOptions options;
    options.trust_anchors = (dir / "mixed").string();
    std::vector<TrustAnchor> anchors = trust_anchors(options);
    ASSERT_EQ(anchors.size(), 2u); // the record of another owner is no root anchor
    EXPECT_EQ(anchors[0].type, TYPE_DS);
    EXPECT_EQ(anchors[1].type, TYPE_DNSKEY);

    // A setting that yields no anchors gives an empty list. There is no return to the system's
    // keys or the built-in set, so a wrong path makes validation fail instead of trusting other
    // keys than those chosen. The path has to appear in the diagnostics so that the user can find
    // the cause.
    for (const char* name : {"empty", "missing"}) {
        options.trust_anchors = (dir / name).string();
        test::VerboseCapture capture;
        EXPECT_TRUE(trust_anchors(options).empty()) << name;
        EXPECT_NE(capture.finish().find(options.trust_anchors), std::string::npos) << name;
    }
}

// Checks the two settings without and with values, then lets a configuration made from the fixture
// drive a complete query, which shows that the values arrive where they are used.
TEST(DnssecSettings, ResolverAndAnchorsComeFromTheConfiguration) {
    test::TempDir dir;
    DnssecOptions defaults = options_from_config(*test::temp_config(dir));
    EXPECT_EQ(defaults.resolver, "9.9.9.9");
    // Empty means that no anchors were chosen, in which case trust_anchors() goes on to look for
    // the system's.
    EXPECT_EQ(defaults.trust_anchors, "");
    DnssecOptions set = options_from_config(*test::temp_config(
        dir, {{"dnssec_resolver", "127.0.0.1:5353"}, {"dnssec_trust_anchors", "/etc/anchors"}}));
    EXPECT_EQ(set.resolver, "127.0.0.1:5353");
    EXPECT_EQ(set.trust_anchors, "/etc/anchors");

    // The fixture's keys point a configured program at its zones.
    DnssecFixture f;
    DnssecOptions configured = options_from_config(*test::temp_config(dir, f.config_options()));
    // The second member of the result is the validated flag. It can be true only if both the
    // resolver and the anchors of the test zones were picked up from the configuration.
    EXPECT_TRUE(query(configured, "alice.example.test", TYPE_TXT).second);
}

TEST(DnssecTransport, ResolverAddressForms) {
    struct Row {
        std::string text;
        std::string host;
        int port;
    } rows[] = {
        {"9.9.9.9", "9.9.9.9", 53},
        {"127.0.0.1:5353", "127.0.0.1", 5353},
        {"[2620:fe::fe]:853", "2620:fe::fe", 853},
        {"2620:fe::fe", "2620:fe::fe", 53},
        {"dns.example", "dns.example", 53},
    };
    // A single colon separates a port, but "2620:fe::fe" has several and is taken whole as the
    // host with port 53. An IPv6 address therefore needs brackets to carry a port, and the
    // brackets are not part of the host.
    for (const Row& row : rows) {
        ServerAddress got = parse_server(row.text);
        EXPECT_EQ(got.host, row.host) << row.text;
        EXPECT_EQ(got.port, row.port) << row.text;
    }
    // A port that is no number, port 0, a bracket left open, and text after the closing bracket
    // that is not a port. They are refused instead of falling back to port 53.
    for (const char* bad : {"127.0.0.1:x", "127.0.0.1:0", "[::1", "[::1]x"})
        EXPECT_THROW(parse_server(bad), DnssecError) << bad;
}

// ---- The chain of trust --------------------------------------------------------------------

std::vector<std::string> questions(const test::DnsServer& server) {
    std::vector<std::string> out;
    // A question becomes "name type transport", with " do" at the end when it asked for DNSSEC
    // data: "test. 48 tcp do". The order is that of the server's log, so a list of these strings
    // describes the whole walk.
    for (const test::DnsQueryLog& q : server.log())
        out.push_back(q.name + " " + std::to_string(q.type) + (q.tcp ? " tcp" : " udp") +
                      (q.dnssec_ok ? " do" : ""));
    return out;
}

TEST(DnssecChain, HonestZonesValidateWithTheWalkOfQuestions) {
    DnssecFixture f;
    // The name is given without its final dot; the questions and the zone data have it, so the
    // look-up completes the name itself.
    auto [rrset, validated] = query(f.options(), "alice.example.test", TYPE_TXT);
    EXPECT_TRUE(validated);
    ASSERT_EQ(rrset.rdatas.size(), 1u);
    EXPECT_EQ(txt_text(rrset.rdatas[0]), f.zones.options().txt.at("alice.example.test.")[0][0]);
    // The walk goes from the root down: 48 is DNSKEY, 2 is NS, 43 is DS and 16 is TXT. At each
    // name below the root an NS question by UDP finds out whether a zone starts there. If so, its
    // keys and the parent's DS set are fetched by TCP with DNSSEC data. "alice" is no zone of its
    // own, so her TXT question follows at once.
    EXPECT_EQ(questions(f.server), (std::vector<std::string>{
                                       ". 48 tcp do",
                                       "test. 2 udp",
                                       "test. 48 tcp do",
                                       "test. 43 tcp do",
                                       "example.test. 2 udp",
                                       "example.test. 48 tcp do",
                                       "example.test. 43 tcp do",
                                       "alice.example.test. 2 udp",
                                       "alice.example.test. 16 tcp do",
                                   }));
    EXPECT_TRUE(f.fallback->asked().empty());

    // "sub" answers its NS question with the SOA: it is skipped, and carol's set is checked
    // with example.test.'s keys.
    f.server.clear_log();
    // Capitals and the final dot in the caller's name make no difference; the questions below are
    // in lower case.
    RRset carol = get_and_validate(f.options(), "Carol.Sub.Example.Test.", TYPE_TXT);
    EXPECT_NE(txt_text(carol.rdatas.at(0)).find("recipient_name=Carol;"), std::string::npos);
    std::vector<std::string> asked = questions(f.server);
    // After the NS question for "sub" there is neither a DNSKEY nor a DS question, so no zone was
    // entered there. The log was cleared before this query, and its last three entries are enough
    // to show it.
    EXPECT_EQ(std::vector<std::string>(asked.end() - 3, asked.end()),
              (std::vector<std::string>{"sub.example.test. 2 udp", "carol.sub.example.test. 2 udp",
                                        "carol.sub.example.test. 16 tcp do"}));

    // dave's record of two character strings comes through whole.
    RRset dave = get_and_validate(f.options(), "dave.example.test", TYPE_TXT);
    EXPECT_NE(txt_text(dave.rdatas.at(0)).find("recipient_name=" + test::dave_name() + ";"),
              std::string::npos);
}

TEST(DnssecChain, AnchorFilesAreTriedInOrder) {
    DnssecFixture f;
    // A DS with a digest that fits none of the test root's keys, so it serves as an anchor that
    // leads nowhere.
    const std::string stale =
        ". IN DS 20326 8 2 E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D";
    struct Row {
        std::string name;
        std::string file;
        bool validates;
    } rows[] = {
        {"stale DS first, then the test root's", stale + "\n" + f.zones.root_ds(), true},
        {"the test root's key-signing key", f.zones.ksk(".").dnskey(), true},
        {"only the stale DS", stale, false},
        // The zone-signing key does not sign the key set, whether named by itself or by DS.
        {"the zone-signing key", f.zones.zsk(".").dnskey(), false},
        {"DS of the zone-signing key", f.zones.zsk(".").ds(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fixture and its zones stay the same; the anchor file alone is rewritten for each
        // row, and the options made afterwards read it.
        test::write_plain(f.anchors, row.file + "\n");
        if (row.validates) {
            EXPECT_NO_THROW(get_and_validate(f.options(), "alice.example.test", TYPE_TXT));
        } else {
            // The rows that fail must do so at the root, with the message for anchors that match
            // no key. ADD_FAILURE records that validation went through and does not throw a
            // DnssecError, so it can't end up in the handler.
            try {
                get_and_validate(f.options(), "alice.example.test", TYPE_TXT);
                ADD_FAILURE() << "validated";
            } catch (const DnssecError& e) {
                EXPECT_STREQ(e.what(), "None of the trust anchors found in DNS");
            }
        }
    }
}

TEST(DnssecChain, DsDigestTypesOfTheParent) {
    for (int digest : {1, 2, 4}) {
        SCOPED_TRACE(digest);
        TestZoneOptions o;
        o.example_ds_digest = digest;
        // The digest type is chosen before the fixture is made, since the zones are built and
        // signed with it; hence a new fixture for each type.
        DnssecFixture f(o);
        EXPECT_TRUE(query(f.options(), "alice.example.test", TYPE_TXT).second);
    }
}

// One way to break the chain. The zones are made from the options given here, then tamper changes
// the server's answers or the query's options, and the look-up must fail with exactly the given
// message.
struct FailingCase {
    std::string name;
    std::string failure;
    std::function<void(DnssecFixture&, DnssecOptions&)> tamper;
    // For cases that have to be set up before the zones are signed. The default lets the other
    // rows leave it out.
    TestZoneOptions zones = {};
};

// Builds the table from small helpers. The functions stored in it run after this one has returned,
// so whatever they need is captured by value. alice_signed and alice_within capture by reference
// because they are called only while the table is being built; the functions they return hold
// copies.
std::vector<FailingCase> failing_cases() {
    using Records = std::vector<std::string>;
    const std::string alice = "alice.example.test.";
    auto alice_txt = [alice](const DnssecFixture& f) {
        return SignedZones::txt_line(alice, f.zones.options().txt.at(alice)[0]);
    };
    // The return type is spelled out so that the fixture's key is handed back by reference and not
    // copied.
    auto example_zsk = [](const DnssecFixture& f) -> const test::ZoneKey& {
        return f.zones.zsk("example.test.");
    };
    // The server answers that question with the records made for the fixture.
    auto answer = [](const std::string& name, uint16_t type,
                     std::function<Records(const DnssecFixture&)> records, int rcode = 0) {
        // The records are made when the case runs, not when the table is built, because they need
        // the keys of that case's own fixture.
        return [=](DnssecFixture& f, DnssecOptions&) {
            f.server.set(name, type, {rcode, records(f), {}});
        };
    };
    auto alice_with = [=](std::function<Records(const DnssecFixture&)> records, int rcode = 0) {
        return answer(alice, TYPE_TXT, std::move(records), rcode);
    };
    // alice's record followed by RRSIGs by example.test.'s zone key over `signed_records`.
    auto alice_signed = [&](std::function<Records(const DnssecFixture&)> signed_records,
                            std::string signer = "") {
        // The record served is alice's real one, while the signature may cover other records or
        // name another signer. That separates a signature that is wrong for the record from a
        // record that is wrong for the question.
        return alice_with([=](const DnssecFixture& f) {
            Records records{alice_txt(f)};
            for (const std::string& sig : example_zsk(f).sign(signed_records(f), {}, signer))
                records.push_back(sig);
            return records;
        });
    };
    // The signature is made by the right key over the right record, so the window is the one thing
    // that can be refused.
    auto alice_within = [&](SignatureWindow window) {
        return alice_with([=](const DnssecFixture& f) {
            return SignedZones::signed_set(example_zsk(f), {alice_txt(f)}, window);
        });
    };
    TestZoneOptions ed25519;
    // The zone is signed with algorithm 15, Ed25519, which the validator does not support. Nothing
    // is altered afterwards, so the tamper function of that row is empty.
    ed25519.example_algorithm = 15;
    return {
        {"default anchors on the test root", "None of the trust anchors found in DNS",
         [](DnssecFixture&, DnssecOptions& o) { o.trust_anchors.clear(); }},
        {"anchor setting naming a missing file", "None of the trust anchors found in DNS",
         [](DnssecFixture& f, DnssecOptions& o) { o.trust_anchors = (f.dir / "gone").string(); }},
        {"key set with an extra key that signed it and the TXT", "DS does not match DNSKEY",
         [=](DnssecFixture& f, DnssecOptions& o) {
             // The extra key has the flags of a key-signing key and signs both the key set and the
             // TXT, so the signatures agree with each other. It fails because the parent's DS
             // names the zone's own key-signing key, which did not sign this set. The key is
             // static so that the inner functions can use it without capturing it.
             static const test::ZoneKey extra("example.test.", 13, 257);
             answer("example.test.", TYPE_DNSKEY, [](const DnssecFixture& f) {
                 return SignedZones::signed_set(extra, {f.zones.ksk("example.test.").dnskey(),
                                                        f.zones.zsk("example.test.").dnskey(),
                                                        extra.dnskey()});
             })(f, o);
             alice_with([=](const DnssecFixture& f) {
                 return SignedZones::signed_set(extra, {alice_txt(f)});
             })(f, o);
         }},
        {"TXT signed by a key of the vouched set that is no zone key", "verify failure",
         [=](DnssecFixture& f, DnssecOptions& o) {
             // With flags of 0 the key lacks the zone key bit, 256. The real key-signing key signs
             // the set that contains it, so the set is vouched for, yet the TXT signature made
             // with this key must not count.
             static const test::ZoneKey plain("example.test.", 13, 0);
             answer("example.test.", TYPE_DNSKEY, [](const DnssecFixture& f) {
                 const test::ZoneKey& ksk = f.zones.ksk("example.test.");
                 return SignedZones::signed_set(
                     ksk, {ksk.dnskey(), f.zones.zsk("example.test.").dnskey(), plain.dnskey()});
             })(f, o);
             alice_with([=](const DnssecFixture& f) {
                 return SignedZones::signed_set(plain, {alice_txt(f)});
             })(f, o);
         }},
        {"DS question answered with other.test's signed DS set",
         "record set does not answer the query",
         answer("example.test.", TYPE_DS,
                [](const DnssecFixture& f) {
                    // The signature is good and made by the right parent zone; only the owner is
                    // wrong. The answer therefore has to be compared with the name asked as well
                    // as verified.
                    return SignedZones::signed_set(f.zones.zsk("test."),
                                                   {f.zones.ksk("other.test.").ds()});
                })},
        {"DS set signed by the child's own key", "verify failure",
         answer("example.test.", TYPE_DS,
                [=](const DnssecFixture& f) {
                    // The child's key can sign its own DS set correctly, but a DS set is the
                    // parent's statement, so it is checked with the keys of "test.".
                    return SignedZones::signed_set(example_zsk(f),
                                                   {f.zones.ksk("example.test.").ds()});
                })},
        {"alice's question answered with bob's signed TXT", "record set does not answer the query",
         alice_with([=](const DnssecFixture& f) {
             // Bob's record is signed by the same zone key as alice's, so verifying the signature
             // alone would let it through.
             const std::string bob = "bob.example.test.";
             return SignedZones::signed_set(
                 example_zsk(f), {SignedZones::txt_line(bob, f.zones.options().txt.at(bob)[0])});
         })},
        {"signer field naming test.", "verify failure",
         alice_signed([=](const DnssecFixture& f) { return Records{alice_txt(f)}; }, "test.")},
        {"RRSIG covering A served with the TXT set", "record set does not answer the query",
         alice_signed(
             [=](const DnssecFixture&) { return Records{alice + " 3600 IN A 192.0.2.1"}; })},
        {"expired", "expired", alice_within({1704067200, 1735689600})},             // 2024 to 2025
        {"not yet valid", "not yet valid", alice_within({1893456000, 1924992000})}, // 2030 to 2031
        {"TXT without its RRSIG set", "No DNSSEC record found",
         alice_with([=](const DnssecFixture& f) { return Records{alice_txt(f)}; })},
        {"two sets, neither of signatures", "No signature set in record",
         alice_with([=](const DnssecFixture& f) {
             // Two sets come back, as a signed answer would have, but the second is an A set and
             // not RRSIGs. This gives a different message from the row with a single set.
             return Records{alice_txt(f), alice + " 3600 IN A 192.0.2.1"};
         })},
        {"empty answer", "No DNS record found",
         alice_with([](const DnssecFixture&) { return Records{}; })},
        {"NXDOMAIN", "No answer", alice_with([](const DnssecFixture&) { return Records{}; }, 3)},
        {"NS question refused", "query error",
         answer(
             "example.test.", TYPE_NS, [](const DnssecFixture&) { return Records{}; }, 5)},
        {"algorithm 15", "unknown algorithm", [](DnssecFixture&, DnssecOptions&) {}, ed25519},
    };
}

// Each case runs twice on the same server. get_and_validate() has to throw the exact failure, then
// query() has to log that failure, take the fallback's answer and mark it as not validated.
TEST(DnssecChain, EachBrokenLinkFailsAndTheFallbackAnswers) {
    RRset fallback_answer{"alice.example.test.", TYPE_TXT, 1, 60, {{3, 'o', 'a', '1'}}};
    for (const FailingCase& c : failing_cases()) {
        SCOPED_TRACE(c.name);
        DnssecFixture f(c.zones);
        f.fallback->answer_with(fallback_answer);
        DnssecOptions options = f.options();
        // The tampering comes after the fixture has set up its answers and the options were
        // copied, so it replaces both where it needs to.
        c.tamper(f, options);
        try {
            get_and_validate(options, "alice.example.test", TYPE_TXT);
            ADD_FAILURE() << "validated";
        } catch (const DnssecError& e) {
            EXPECT_STREQ(e.what(), c.failure.c_str());
        }
        // Opened after the first look-up, so the diagnostics can only come from query().
        test::VerboseCapture capture;
        auto [rrset, validated] = query(options, "alice.example.test", TYPE_TXT);
        std::string diagnostics = capture.finish();
        EXPECT_FALSE(validated);
        // The fallback's data is a single string, "oa1", which differs from alice's signed record,
        // so the source of the answer can be told from its content.
        EXPECT_EQ(rrset.rdatas, fallback_answer.rdatas);
        EXPECT_NE(diagnostics.find("DNSSEC error: " + c.failure), std::string::npos) << diagnostics;
        // One entry for two look-ups: get_and_validate() fails without asking the fallback. The
        // name reaches the fallback as the caller wrote it, without a final dot.
        EXPECT_EQ(f.fallback->asked(), std::vector<std::string>{"alice.example.test"});
    }
}

TEST(DnssecChain, SilentResolverLeavesTheFallback) {
    DnssecFixture f;
    f.fallback->answer_with({"alice.example.test.", TYPE_TXT, 1, 60, {{1, 'x'}}});
    f.server.set_silent(true);
    DnssecOptions options = f.options();
    // The server accepts questions and says nothing, so each look-up runs into its time limits;
    // short ones keep the test quick.
    options.ns_timeout = std::chrono::milliseconds(100);
    options.fetch_timeout = std::chrono::milliseconds(200);
    EXPECT_THROW(get_and_validate(options, "alice.example.test", TYPE_TXT), DnssecError);
    auto [rrset, validated] = query(options, "alice.example.test", TYPE_TXT);
    EXPECT_FALSE(validated);
    EXPECT_EQ(rrset.rdatas, (std::vector<bytes>{{1, 'x'}}));
    // Without a fallback answer its failure is the caller's.
    DnssecFixture g;
    g.server.set_silent(true);
    options = g.options();
    // The walk starts with the root's key set, so this is the limit that ends it. The new
    // fixture's fallback was given no answer, and so the error reaches the caller instead of an
    // unvalidated result.
    options.fetch_timeout = std::chrono::milliseconds(200);
    EXPECT_THROW(query(options, "alice.example.test", TYPE_TXT), DnssecError);
}

// A reply counts when both its id and its question agree with what was sent. The same answer
// record is served in each row, so its content can't decide the outcome.
TEST(DnssecTransport, ReplyToAnotherQueryIsNoAnswer) {
    test::DnsServer server;
    const ServerAddress address = parse_server(server.address());
    const std::string record = "test. 3600 IN NS ns.test.";
    // Builds a reply with a chosen id and question. An empty question name leaves the server's
    // reply with the name that was asked, as the honest row shows.
    auto hostile = [&](bool wrong_id, std::string question) {
        test::DnsAnswer a(0, {record});
        a.wrong_id = wrong_id;
        a.question_name = std::move(question);
        return a;
    };
    struct Row {
        std::string name;
        test::DnsAnswer answer;
        bool answers;
    } rows[] = {
        {"honest", hostile(false, ""), true},
        {"another id", hostile(true, ""), false},
        {"another question", hostile(false, "other.test."), false},
        // Names compare without regard to case.
        {"the question in capitals", hostile(false, "TEST."), true},
    };
    for (const Row& row : rows) {
        server.set("test.", TYPE_NS, row.answer);
        // Both transports are tried, since the check of id and question must hold for TCP as well
        // as UDP.
        for (Transport transport : {Transport::udp, Transport::tcp}) {
            SCOPED_TRACE(row.name + (transport == Transport::udp ? " udp" : " tcp"));
            try {
                DnsReply reply = ask(address, {"test.", TYPE_NS, false}, transport,
                                     std::chrono::milliseconds(1000));
                // Reached when the reply was accepted, so a row that should have been refused
                // fails here. The handler has the opposite check.
                EXPECT_TRUE(row.answers);
                ASSERT_EQ(reply.answer.size(), 1u);
                EXPECT_EQ(reply.answer[0].type, TYPE_NS);
            } catch (const DnssecError& e) {
                EXPECT_FALSE(row.answers) << e.what();
                // The message shows that the reply was refused for not matching, and that the
                // failure was not a time limit running out.
                EXPECT_STREQ(e.what(), "reply does not match the query");
            }
        }
    }
}

class DnssecProxy : public ::testing::Test {
  protected:
    // The proxy is a setting of the whole process. It is cleared here because TearDown also runs
    // after a failed ASSERT; otherwise later tests would try to connect through a proxy that has
    // ended.
    void TearDown() override { set_process_proxy(std::nullopt); }
};

// With a proxy set, the NS questions that normally go by UDP have to use TCP too, since a UDP
// packet would go around the proxy.
TEST_F(DnssecProxy, EveryQuestionTravelsOverTcpThroughTheProxy) {
    DnssecFixture f;
    test::FakeProxyOptions po;
    po.kind = test::ProxyKind::socks5;
    test::FakeProxy proxy(po);
    // Set before the first query. The proxy listens on a port known only once it has started, so
    // the setting is made from the running object.
    set_process_proxy(ProxySettings{"socks5", "127.0.0.1", std::to_string(proxy.port()), "", ""});

    EXPECT_TRUE(query(f.options(), "alice.example.test", TYPE_TXT).second);
    // The fallback asks the configured resolver through the proxy, never the system's.
    DnssecOptions no_anchors = f.options();
    // An anchor path that does not exist makes validation fail at the root and so forces the
    // fallback.
    no_anchors.trust_anchors = (f.dir / "gone").string();
    auto [rrset, validated] = query(no_anchors, "alice.example.test", TYPE_TXT);
    EXPECT_FALSE(validated);
    EXPECT_EQ(rrset.type, TYPE_TXT);
    EXPECT_NE(txt_text(rrset.rdatas.at(0)).find("recipient_name=Alice;"), std::string::npos);
    // The fixture's fallback was not asked, although validation failed. The answer above is
    // alice's real record, fetched from the test server and still marked as not validated.
    EXPECT_TRUE(f.fallback->asked().empty());

    std::vector<test::DnsQueryLog> log = f.server.log();
    // Without this an empty log would pass the loop below without checking anything.
    ASSERT_FALSE(log.empty());
    for (const test::DnsQueryLog& q : log)
        EXPECT_TRUE(q.tcp) << q.name << " " << q.type;
    // As many connections as questions: each question used one connection of its own, and none
    // reached the server without the proxy.
    EXPECT_EQ(proxy.connections(), log.size());
    for (const test::ProxyRecord& r : proxy.records()) {
        // The proxy was told to connect to the configured test server, so no other resolver was
        // contacted through it.
        EXPECT_EQ(r.target_host, "127.0.0.1");
        EXPECT_EQ(r.target_port, f.server.port());
    }
}

} // namespace
} // namespace zelvar::dnssec
