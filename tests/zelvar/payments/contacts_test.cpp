// The contact book over a memory-only wallet file: loading both stored layouts, editing,
// contacts files, payee resolution and OpenAlias records answered by a fake DNS look-up.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fake_openalias.h"
#include "tests/fixtures/signed_zone.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/chain/address.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/payments/dnssec.h"
#include "zelvar/wallet/storage.h"

namespace zelvar {
// gtest finds this printer by argument-dependent look-up, so it has to stand in the namespace of
// Contact. With it a failed comparison of two contact lists shows the three fields as text instead
// of raw bytes.
void PrintTo(const Contact& c, std::ostream* os) {
    *os << "{" << c.name << ", " << c.address << ", " << c.type << "}";
}
} // namespace zelvar

namespace {

using zelvar::Address;
using zelvar::Contact;
using zelvar::Contacts;
using zelvar::json;
using zelvar::WalletStorage;
using zelvar::test::error_of;
namespace dnssec = zelvar::dnssec;

// These are written without the "bitcoincash:" prefix, the form in which the book hands addresses
// back. Tests that need the prefix on input add it themselves.
constexpr const char* kAlice = "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst";
constexpr const char* kBob = "qpea7cycjmg05e0uyssaqq7uqs9xx9254ywfurfarr";
constexpr const char* kCarol = "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6";
// The same address as kCarol in its older notation. resolve() turns it into kCarol, but loading a
// stored contact keeps the text as it was written, so the two constants cannot stand in for each
// other in an expectation.
constexpr const char* kCarolLegacy = "1mW6fDEMjKrDHvLvoEsaeLxSCzZBf3Bfg";

// The entries are put before a Contacts object is built on the storage, because the book reads its
// list while it is constructed. Callers may share one folder between storages: the path is the
// same each time, yet a storage without entries still loads as an empty book.
std::shared_ptr<WalletStorage> memory_storage(const zelvar::test::TempDir& tmp,
                                              const json& entries = json::object()) {
    auto s = std::make_shared<WalletStorage>(tmp.path() / "w", false, true);
    for (const auto& [k, v] : entries.items())
        s->put(k, v);
    return s;
}

using zelvar::test::FakeDns;

std::string alice_record() { return zelvar::test::alias_record(kAlice); }

// A row's text is parsed, its top-level keys become wallet entries, and the list loaded from them
// is compared with the expected one. The comparison includes the order, so a reordered load fails
// as well.
TEST(Contacts, LoadsBothStoredLayouts) {
    // Addresses: qr4a… (Alice), qpea… (Bob), 1mW6… (Carol's in legacy form).
    struct Row {
        std::string what;
        std::string stored; // the wallet file's keys
        std::vector<Contact> expected;
    };
    // Small differences decide these rows. The bad address ends in "fsx" instead of "fst", so its
    // checksum fails; "Jonathan" lacks the "#100;" that makes it a cash account name. The prefix
    // is dropped for the types address and cashacct but stays for "custom". An empty list under
    // "contacts2" hides the legacy map, while an object there lets the map be read. In the map
    // either side may hold the address: "Label" has it in the value, Bob's entry in the key. The
    // name 7 becomes the text "7".
    const std::vector<Row> rows = {
        {"prefix in capitals is dropped",
         R"({"contacts2": [{"name": "A", "type": "address",
             "address": "BITCOINCASH:qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst"}]})",
         {{"A", kAlice, "address"}}},
        {"cash account names must parse",
         R"({"contacts2": [
             {"name": "Jonathan#100;", "type": "cashacct",
              "address": "bitcoincash:qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst"},
             {"name": "Jonathan", "type": "cashacct",
              "address": "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst"}]})",
         {{"Jonathan#100;", kAlice, "cashacct"}}},
        {"invalid addresses, non-objects and missing or non-text fields are skipped",
         R"({"contacts2": [
             {"name": "bad", "type": "address", "address": "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fsx"},
             "text",
             {"name": "n", "address": "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst"},
             {"name": 1, "type": "address", "address": "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst"},
             {"name": "B", "type": "address", "address": "1mW6fDEMjKrDHvLvoEsaeLxSCzZBf3Bfg"}]})",
         {{"B", kCarolLegacy, "address"}}},
        {"other types are kept as they are",
         R"({"contacts2": [
             {"name": "Alice", "type": "openalias", "address": "alice@example.test"},
             {"name": "x", "type": "custom", "address": "bitcoincash:anything"}]})",
         {{"Alice", "alice@example.test", "openalias"}, {"x", "bitcoincash:anything", "custom"}}},
        {"the list wins over the legacy map",
         R"({"contacts2": [],
             "contacts": {"qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst": ["address", "A"]}})",
         {}},
        {"legacy map in both of its forms, when the list is no list",
         R"({"contacts2": {},
             "contacts": {"Label": ["address", "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst"],
                          "bitcoincash:qpea7cycjmg05e0uyssaqq7uqs9xx9254ywfurfarr": ["address", "Bob"],
                          "carol@example.test": ["openalias", 7]}})",
         // Entries come in the map's key order.
         {{"Label", kAlice, "address"},
          {"Bob", kBob, "address"},
          {"7", "carol@example.test", "openalias"}}},
        {"legacy entries that are no pair, of unknown type or invalid are skipped",
         R"({"contacts": {"qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst": ["address"],
                          "qpea7cycjmg05e0uyssaqq7uqs9xx9254ywfurfarr": ["nickname", "B"],
                          "nonsense": ["address", "B"],
                          "1mW6fDEMjKrDHvLvoEsaeLxSCzZBf3Bfg": ["address", "Bob"]}})",
         {{"Bob", kCarolLegacy, "address"}}},
        {"neither key", "{}", {}},
    };
    zelvar::test::TempDir tmp;
    // The storage and the book are new for each row, so contacts loaded by one row cannot show up
    // in the next.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Contacts contacts(memory_storage(tmp, json::parse(r.stored)));
        EXPECT_EQ(contacts.get_all(), r.expected);
        // Checks the emptiness test against the same expectation, which matters for rows whose
        // stored entries are there but were all skipped.
        EXPECT_EQ(contacts.empty(), r.expected.empty());
    }
}

// The list is followed through a chain of edits, and the later expectations depend on the earlier
// ones. Both b and c have Bob's address and differ in name alone, so the checks also show that
// contacts are compared as a whole and not by address.
TEST(Contacts, AddReplaceRemoveAndSave) {
    zelvar::test::TempDir tmp;
    auto storage = memory_storage(tmp);
    Contacts contacts(storage);
    const Contact a{"A", kAlice, "address"}, b{"B", kBob, "address"}, c{"C", kBob, "address"};

    EXPECT_TRUE(contacts.add(a));
    EXPECT_TRUE(contacts.add(b));
    // The third argument asks for uniqueness: a is already listed, so the call returns false and
    // the list stays at two contacts.
    EXPECT_FALSE(contacts.add(a, std::nullopt, true));
    EXPECT_TRUE(contacts.add(a)); // duplicates are allowed unless unique is asked
    // A found target is replaced where it stands.
    EXPECT_TRUE(contacts.add(c, b));
    // The second contact was b and is now c, with the copies of a still on both sides of it.
    // Removing b and appending c would have given a, a, c.
    EXPECT_EQ(contacts.get_all(), (std::vector<Contact>{a, c, a}));
    {
        // A target that is not listed is reported, then the contact is appended.
        zelvar::test::VerboseCapture capture;
        // The target differs from the listed c by its name alone, which is enough for it not to be
        // found. The call still returns true, since the contact was added. The capture has to be
        // open before the call to see the message.
        EXPECT_TRUE(contacts.add(b, Contact{"none", kBob, "address"}));
        EXPECT_NE(capture.finish().find("[Contacts] add: replace contact not found"),
                  std::string::npos);
    }
    EXPECT_EQ(contacts.get_all(), (std::vector<Contact>{a, c, a, b}));
    EXPECT_TRUE(contacts.has(c));

    // The first identical contact goes.
    EXPECT_TRUE(contacts.remove(a));
    EXPECT_EQ(contacts.get_all(), (std::vector<Contact>{c, a, b}));
    // Name and address are those of a listed contact but the type is not, so nothing matches and
    // the list is left as it was.
    EXPECT_FALSE(contacts.remove(Contact{"A", kAlice, "cashacct"}));

    // The edits so far were made with the default arguments, which save, so the storage already
    // holds the three contacts without a call to save(). The copy is kept to be compared again
    // after an edit that does not save.
    const json stored = storage->get("contacts2");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0], (json{{"name", "C"}, {"address", kBob}, {"type", "address"}}));
    // A second book on the same storage must load what the first one wrote, which ties the saved
    // layout to the loader.
    EXPECT_EQ(Contacts(storage).get_all(), contacts.get_all());

    // Without saving, the storage keeps the last saved list.
    EXPECT_TRUE(contacts.add(a, std::nullopt, false, false));
    EXPECT_EQ(storage->get("contacts2"), stored);
    contacts.save();
    // The three contacts saved earlier and the one added without saving: save() writes the whole
    // current list, not just the last change.
    EXPECT_EQ(storage->get("contacts2").size(), 4u);

    // A saved change reaches the wallet file.
    const auto path = tmp.path() / "wallet";
    // This storage is made from a path alone, unlike the memory-only one. The book is a temporary
    // that ends with the statement, and the file is read afterwards.
    Contacts(std::make_shared<WalletStorage>(path)).add(a);
    const json file = json::parse(zelvar::test::read_file(path));
    EXPECT_EQ(file.at("contacts2"),
              (json::array({{{"name", "A"}, {"address", kAlice}, {"type", "address"}}})));
}

// The two contacts share one address on purpose. The list layout can hold both, but the legacy map
// is keyed by address and has room for one of them.
TEST(Contacts, ImportAndExportFiles) {
    zelvar::test::TempDir tmp;
    auto storage = memory_storage(tmp);
    Contacts contacts(storage);
    contacts.add(Contact{"Alice", kAlice, "address"});
    contacts.add(Contact{"Jonathan#100;", kAlice, "cashacct"});

    const auto file = tmp.path() / "contacts.json";
    // The result counts contacts, not map entries: 2 here, although the legacy map in the file has
    // a single key.
    EXPECT_EQ(contacts.export_file(file), 2);
    // Both layouts, sorted keys, the later contact of an address in the legacy map.
    EXPECT_EQ(zelvar::test::read_file(file), R"({
    "contacts": {
        "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst": [
            "cashacct",
            "Jonathan#100;"
        ]
    },
    "contacts2": [
        {
            "address": "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst",
            "name": "Alice",
            "type": "address"
        },
        {
            "address": "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst",
            "name": "Jonathan#100;",
            "type": "cashacct"
        }
    ]
})");

    // This book starts with one contact that is not in the file, so that imported contacts can be
    // told from those already there.
    Contacts other(memory_storage(
        tmp, {{"contacts2", {{{"name", "B"}, {"address", kBob}, {"type", "address"}}}}}));
    EXPECT_EQ(other.import_file(file), 2);
    // The result is the number of contacts added. The first import brings 2; the second finds both
    // already listed and adds none, so the size stays at 1 + 2 = 3.
    EXPECT_EQ(other.import_file(file), 0);
    EXPECT_EQ(other.get_all().size(), 3u);
    EXPECT_EQ(other.get_all().back(), (Contact{"Jonathan#100;", kAlice, "cashacct"}));

    // A legacy-only file is read in its layout.
    const auto legacy = tmp.path() / "legacy.json";
    zelvar::test::write_plain(legacy, json{{"contacts", {{kBob, {"address", "Bob"}}}}}.dump());
    // Bob's address is already listed under the name "B", yet the contact is added: a duplicate is
    // one that agrees in its other fields too.
    EXPECT_EQ(other.import_file(legacy), 1);
    EXPECT_EQ(other.get_all().back(), (Contact{"Bob", kBob, "address"}));

    // Anything but an object is refused with the kind of value found.
    const std::vector<std::pair<std::string, std::string>> kinds = {{"[]", "array"},
                                                                    {"\"x\"", "string"},
                                                                    {"1", "number"},
                                                                    {"true", "boolean"},
                                                                    {"null", "null"}};
    // The path is that of the exported file, which is overwritten from here on. The error message
    // quotes the file name without its folder, so the expected text does not depend on the
    // temporary folder.
    const auto bad = tmp.path() / "contacts.json";
    zelvar::test::VerboseCapture capture;
    // These texts are valid JSON and fail on the kind of their top-level value. A file that cannot
    // be found and one that does not parse are tried after the loop and give the same error type.
    for (const auto& [text, kind] : kinds) {
        zelvar::test::write_plain(bad, text);
        EXPECT_EQ(error_of<zelvar::Error>([&] { other.import_file(bad); }),
                  "Expected a JSON dict in file contacts.json, instead got " + kind);
    }
    EXPECT_THROW(other.import_file(tmp.path() / "missing.json"), zelvar::Error);
    zelvar::test::write_plain(bad, "{");
    EXPECT_THROW(other.import_file(bad), zelvar::Error);
    // Each failure is written before it is raised.
    EXPECT_NE(capture.finish().find("[Contacts] import_file: "), std::string::npos);
    // Export does not create the folder "no"; a file that cannot be written is an error for the
    // caller, not a count of 0.
    EXPECT_THROW(contacts.export_file(tmp.path() / "no" / "folder.json"), zelvar::Error);
}

// The look-up made by dns.query() records its questions in dns, so dns is declared before the book
// that uses it and outlives it.
TEST(Contacts, ResolveAddressesAndRefusals) {
    zelvar::test::TempDir tmp;
    FakeDns dns;
    Contacts contacts(memory_storage(tmp), dns.query());
    // The display text, whatever form was given.
    for (const std::string& text :
         {std::string(kCarol), "bitcoincash:" + std::string(kCarol), std::string(kCarolLegacy)})
        EXPECT_EQ(contacts.resolve(text), (json{{"address", kCarol}, {"type", "address"}})) << text;
    // No DNS question is asked for an address.
    EXPECT_TRUE(dns.asked.empty());

    // Text that is not an address is tried as an alias. It has no "@" to replace, so it is asked
    // unchanged, and with no record for it the alias error quotes the text the caller gave.
    EXPECT_EQ(error_of<zelvar::AliasResolveError>([&] { contacts.resolve("nonsense"); }),
              "Invalid Bitcoin address or alias nonsense");
    EXPECT_EQ(dns.asked, std::vector<std::string>{"nonsense"});
}

// The fake has no records here, so its look-up fails. resolve_openalias() turns that into an empty
// result, whereas resolve() raises an error when it ends up with nothing.
TEST(Contacts, OpenAliasLookUpFailures) {
    zelvar::test::TempDir tmp;
    FakeDns dns;
    Contacts contacts(memory_storage(tmp), dns.query());
    zelvar::test::VerboseCapture capture;
    // "@" is asked as "."; a failing look-up is written and gives none.
    EXPECT_EQ(contacts.resolve_openalias("alice@example.test"), std::nullopt);
    EXPECT_EQ(dns.asked, std::vector<std::string>{"alice.example.test"});
    EXPECT_NE(capture.finish().find("[Contacts] Error resolving openalias: No answer"),
              std::string::npos);
}

TEST(Contacts, OpenAliasRecords) {
    if (!zelvar::test::txt_reader_present())
        GTEST_SKIP() << "the TXT record reader is not built in";
    // One character string of a TXT record holds at most 255 bytes, so a name of 300 letters needs
    // at least two of them.
    const std::string long_name(300, 'n');
    struct Row {
        std::string what;
        // The outer list holds the TXT records of the name, each inner list the character strings
        // of one record.
        std::vector<std::vector<std::string>> records;
        std::optional<std::pair<std::string, std::string>> expected; // address, name
    };
    // The "oa1:btc" row carries a usable address, so it is the prefix that rules it out, and the
    // search has to go on to the next record. In the joined row the cut falls after the name's
    // 100th letter; a separator put between the strings would show up inside the name. In the
    // skipped row no record gives an address, one of them because the field is empty.
    const std::vector<Row> rows = {
        {"the bch record", {{alice_record()}}, {{kAlice, "Alice"}}},
        {"a record of another coin first",
         {{"oa1:btc recipient_address=" + std::string(kAlice) + "; recipient_name=A;"},
          {"oa1:bch recipient_address=" + std::string(kBob) + "; recipient_name=Bob;"}},
         {{kBob, "Bob"}}},
        {"no name: the address serves",
         {{"oa1:bch recipient_address=" + std::string(kBob) + ";"}},
         {{kBob, kBob}}},
        {"the strings of a record are joined",
         {{"oa1:bch recipient_address=" + std::string(kBob) +
               "; recipient_name=" + long_name.substr(0, 100),
           long_name.substr(100) + ";"}},
         {{kBob, long_name}}},
        {"records without an address are skipped",
         {{"oa1:bch recipient_name=Nobody;"}, {"v=spf1 -all"}, {"oa1:bch recipient_address=;"}},
         std::nullopt},
        {"no records", {}, std::nullopt},
    };
    zelvar::test::TempDir tmp;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FakeDns dns;
        // The key has a dot where the alias has "@", because that is the name the look-up is asked
        // for.
        dns.records["x.example.test"] = r.records;
        Contacts contacts(memory_storage(tmp), dns.query());
        auto got = contacts.resolve_openalias("x@example.test");
        // This has to be an ASSERT: when one side is empty and the other is not, the reads below
        // would dereference an empty optional. When both are empty the row is finished.
        ASSERT_EQ(got.has_value(), r.expected.has_value());
        if (!got)
            continue;
        // The result is a tuple of address, name and validated flag. The address is compared as a
        // parsed Address, so its notation does not matter.
        EXPECT_EQ(std::get<0>(*got), Address::from_string(r.expected->first));
        EXPECT_EQ(std::get<1>(*got), r.expected->second);
        EXPECT_TRUE(std::get<2>(*got));
    }

    // The validated flag is the look-up's; resolve gives the alias map.
    FakeDns dns;
    dns.records["alice.example.test"] = {{alice_record()}};
    // Here the address field is filled but is no address. Unlike an empty field, which is skipped,
    // this raises AddressError.
    dns.records["bad.example.test"] = {{"oa1:bch recipient_address=qqqq; recipient_name=Bad;"}};
    Contacts contacts(memory_storage(tmp), dns.query());
    EXPECT_EQ(
        contacts.resolve("alice@example.test"),
        (json{{"address", kAlice}, {"name", "Alice"}, {"type", "openalias"}, {"validated", true}}));
    // The flag is changed after the book was built, and the next look-up already reports it, so
    // nothing of the first answer is reused.
    dns.validated = false;
    EXPECT_EQ(contacts.resolve("alice@example.test").at("validated"), false);
    EXPECT_THROW(contacts.resolve_openalias("bad@example.test"), zelvar::AddressError);
}

// One thread adds while the other lists and searches, so the book has to guard its list by itself;
// the test takes no lock of its own.
TEST(Contacts, AddingAndListingFromTwoThreads) {
    zelvar::test::TempDir tmp;
    Contacts contacts(memory_storage(tmp));
    // The flag is atomic because both threads touch it. It is set after the last add, so the
    // reader keeps going for as long as contacts arrive.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i)
            contacts.add(Contact{std::to_string(i), kAlice, "address"});
        done = true;
    });
    size_t seen = 0;
    while (!done) {
        const size_t n = contacts.get_all().size();
        // Contacts are added and not removed, so a later listing can't be shorter than an earlier
        // one.
        EXPECT_GE(n, seen);
        seen = n;
        contacts.has(Contact{"0", kAlice, "address"});
    }
    // The thread refers to contacts and done, so it must end before they do, and a std::thread
    // destroyed without a join ends the program. After it the count is exact, even if the reading
    // loop never ran.
    writer.join();
    EXPECT_EQ(contacts.get_all().size(), 200u);
}

} // namespace

// The whole path: the contacts' look-up through the validator against signed test zones, then
// the same name with its signature stripped, which the fallback answers as not validated.
TEST(Contacts, OpenAliasThroughSignedZones) {
    zelvar::test::DnssecFixture f;
    const dnssec::DnssecOptions options = f.options();
    // The book gets no storage, since this test resolves aliases and neither edits nor saves. The
    // look-up keeps its own copy of the options.
    Contacts contacts(nullptr, [options](const std::string& name, uint16_t type) {
        return dnssec::query(options, name, type);
    });

    auto alice = contacts.resolve_openalias("alice@example.test");
    ASSERT_TRUE(alice);
    EXPECT_EQ(std::get<0>(*alice).to_ui_string(), "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst");
    EXPECT_EQ(std::get<1>(*alice), "Alice");
    EXPECT_TRUE(std::get<2>(*alice));
    // The validated answer came from the test zones; the fallback was not asked.
    EXPECT_TRUE(f.fallback->asked().empty());

    // A record split in two character strings inside a long name keeps the whole name.
    auto dave = contacts.resolve_openalias("dave@example.test");
    ASSERT_TRUE(dave);
    EXPECT_EQ(std::get<1>(*dave).size(), 300u);
    EXPECT_TRUE(std::get<2>(*dave));

    const std::string owner = "alice.example.test.";
    // A reference into the fixture's zone data, used below for both the stripped answer and the
    // fallback's.
    const auto& strings = f.zones.options().txt.at(owner)[0];
    // The answer now has the TXT line without an RRSIG, so validation fails and the query goes on
    // to the fallback. The fallback gets the same strings, so the name is unchanged and the flag
    // tells the two paths apart.
    f.server.set(owner, dnssec::TYPE_TXT,
                 zelvar::test::DnsAnswer(0, {zelvar::test::SignedZones::txt_line(owner, strings)}));
    f.fallback->answer_with({owner, dnssec::TYPE_TXT, 1, 60, {zelvar::test::txt_rdata(strings)}});
    alice = contacts.resolve_openalias("alice@example.test");
    ASSERT_TRUE(alice);
    EXPECT_EQ(std::get<1>(*alice), "Alice");
    EXPECT_FALSE(std::get<2>(*alice));
    EXPECT_FALSE(f.fallback->asked().empty());
}
