/*
 * Exercises InvoiceStore: the key a request is filed under, the status it reports, and what
 * survives saving, reloading and importing. The helpers build request bytes, and signed_request
 * then fills in the fields that a verified signature would leave, so no certificate is involved.
 * An unsigned request is keyed by its address and a signed one by its id, and the expectations on
 * duplicates and replacement rest on that. Stores share data only through a common WalletStorage,
 * once one has called save() and another is constructed on it.
 */
#include "zelvar/payments/invoices.h"

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/chain/address.h"
#include "zelvar/wallet/request_status.h"
#include "zelvar/wallet/storage.h"

namespace zelvar {
namespace {

using paymentrequest::PaymentRequest;
using Request = InvoiceStore::Request;

const char* const A = "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6";
const char* const B = "1BoatSLRHtKNngkdXEeobR76b53LETtpyT";

bytes unsigned_bytes(const std::string& address, uint64_t time, uint64_t exp,
                     const std::string& memo = "test") {
    return paymentrequest::make_unsigned_request(
        {{"address", address}, {"amount", 1000}, {"memo", memo}, {"time", time}, {"exp", exp}});
}
Request unsigned_request(const std::string& address, uint64_t time = 1700000000, uint64_t exp = 0,
                         const std::string& memo = "test") {
    return std::make_shared<PaymentRequest>(unsigned_bytes(address, time, exp, memo));
}
// A request as a proven signature leaves it: keyed by its id.
Request signed_request(const std::string& memo) {
    // Everything but the memo is fixed, so two calls with the same memo give equal bytes and
    // therefore the same id. The tests use this to stand for fetching one request twice.
    auto pr = unsigned_request(A, 1700000000, 0, memo);
    pr->requestor = "merchant.test";
    // The error field also carries the text of a successful verification, so a non-empty error
    // does not by itself mean failure.
    pr->error = "Signed by Trusted CA: Test Root";
    return pr;
}

std::shared_ptr<WalletStorage> memory_storage() {
    return std::make_shared<WalletStorage>(std::filesystem::path("invoices_wallet"), false, true);
}

TEST(InvoiceStore, KeysAndStatuses) {
    auto storage = memory_storage();
    InvoiceStore store(storage);
    const std::string a = Address::from_string(A).to_ui_string();

    const Request plain = unsigned_request(A);
    EXPECT_EQ(store.add(plain), a);
    const Request proven = signed_request("signed");
    EXPECT_EQ(store.add(proven), proven->id);
    // The same bytes again land on the same invoice.
    EXPECT_EQ(store.add(signed_request("signed")), proven->id);
    EXPECT_EQ(store.keys(), (std::vector<std::string>{a, proven->id}));
    // This compares shared pointers, so the store must hand back the very object that was added,
    // not an equal copy.
    EXPECT_EQ(store.get(a), plain);
    EXPECT_EQ(store.get("nothing"), nullptr);

    test::VerboseCapture capture;
    EXPECT_EQ(store.get_status("nothing"), std::nullopt);
    EXPECT_NE(capture.finish().find("[InvoiceStore] get_status() can't find pr for nothing"),
              std::string::npos);

    // Expiry: past, none, and the far ends of the unsigned range.
    struct Case {
        std::string address;
        uint64_t time, exp;
        int status;
    };
    // Each row needs its own address, because unsigned requests to one address would replace each
    // other. Read as signed 64-bit numbers, 2^63 would be negative and ~0 would be -1, and both
    // would look long expired; they must count as far in the future.
    const Case cases[] = {
        {B, 1000, 1, PR_EXPIRED},
        {"1KFHE7w8BhaENAswwryaoccDb6qcT6DbYY", 1000, 0, PR_UNPAID},
        {"1CounterpartyXXXXXXXXXXXXXXXUWLpVr", 0, uint64_t(1) << 63, PR_UNPAID},
        {"1111111111111111111114oLvT2", 0, ~uint64_t(0), PR_UNPAID},
    };
    for (const Case& c : cases) {
        const auto key = store.add(unsigned_request(c.address, c.time, c.exp));
        ASSERT_TRUE(key) << c.address;
        EXPECT_EQ(store.get_status(*key), c.status) << c.address;
    }

    // A request without outputs has no key and is not stored.
    const auto empty = std::make_shared<PaymentRequest>(
        bytes{0x08, 0x01, 0x22, 0x06, 0x18, 0x80, 0xe2, 0xcf, 0xaa, 0x06});
    // Checking the message first makes sure that these bytes fail for their lack of outputs and
    // not for some other parsing reason.
    ASSERT_EQ(empty->error, "cannot parse payment request (no outputs)");
    EXPECT_EQ(store.add(empty), std::nullopt);
    // Two requests from the start plus four from the table make six; neither the repeated signed
    // request nor the one without outputs adds an entry.
    EXPECT_EQ(store.keys().size(), 6u);

    // Unpaid keeps the expired one and the order, and drops the paid one.
    store.set_paid(plain, "aa");
    EXPECT_EQ(store.get_status(a), PR_PAID);
    std::vector<std::string> unpaid;
    for (const Request& pr : store.unpaid_invoices())
        unpaid.push_back(*pr->get_id());
    // The paid request was added first, so dropping the first key leaves what unpaid_invoices()
    // must return, in the same order.
    std::vector<std::string> expected = store.keys();
    expected.erase(expected.begin());
    EXPECT_EQ(unpaid, expected);

    // Removing a paid invoice also forgets its payment.
    EXPECT_EQ(store.paid(), (std::map<std::string, std::string>{{"aa", a}}));
    store.remove(a);
    EXPECT_TRUE(store.paid().empty());
    EXPECT_EQ(store.get(a), nullptr);
    EXPECT_EQ(store.keys().size(), 5u);
}

// Adding a request again after payment keeps it paid only if the bytes are the same. A different
// request to the same address takes over the key and is unpaid, yet the earlier transaction stays
// recorded under that key.
TEST(InvoiceStore, PaidRequestFetchedAgainStaysPaid) {
    InvoiceStore store(memory_storage());
    const std::string a = Address::from_string(A).to_ui_string();
    struct Case {
        const char* name;
        Request first, again;
        int status;
    };
    const Case cases[] = {
        {"same unsigned bytes", unsigned_request(A), unsigned_request(A), PR_PAID},
        {"same signed bytes", signed_request("signed"), signed_request("signed"), PR_PAID},
        {"another request to the address", unsigned_request(A),
         unsigned_request(A, 1700000000, 0, "a new order"), PR_UNPAID},
    };
    for (const Case& c : cases) {
        const auto key = store.add(c.first);
        ASSERT_TRUE(key) << c.name;
        store.set_paid(c.first, std::string("tx of ") + c.name);
        EXPECT_EQ(store.add(c.again), key) << c.name;
        EXPECT_EQ(store.get_status(*key), c.status) << c.name;
        EXPECT_EQ(store.paid().at(std::string("tx of ") + c.name), *key) << c.name;
        // The first and third rows share the address key, so without this removal the third would
        // start with the first row's request and payment still in the store.
        store.remove(*key);
    }
}

TEST(InvoiceStore, SaveLoadAndImport) {
    auto storage = memory_storage();
    storage->put("invoices", json{{"old", {{"hex", bh2u(unsigned_bytes(B, 1, 0))}}}});
    {
        InvoiceStore store(storage);
        // The record keeps the key it was stored under, "old", and is not filed again under its
        // address.
        ASSERT_EQ(store.keys(), std::vector<std::string>{"old"});
        store.add(unsigned_request(A));
        const Request proven = signed_request("signed");
        store.add(proven);
        store.set_paid(proven, "bb");
        store.save();
    }
    // Saving moves the data over: the old entry is cleared, and "invoices2" holds the loaded
    // record and the two added ones.
    EXPECT_TRUE(storage->get("invoices").is_null());
    const json saved = storage->get("invoices2");
    ASSERT_EQ(saved.size(), 3u);

    InvoiceStore reloaded(storage);
    const Request proven = signed_request("signed");
    const Request back = reloaded.get(proven->id);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->raw, proven->raw);
    EXPECT_EQ(back->requestor, "merchant.test");
    EXPECT_EQ(back->tx, "bb");
    EXPECT_EQ(back->get_id(), proven->id);
    EXPECT_EQ(reloaded.paid(), (std::map<std::string, std::string>{{"bb", proven->id}}));
    EXPECT_EQ(reloaded.get_status(proven->id), PR_PAID);

    // "invoices" counts only without "invoices2"; a bad record is skipped alone.
    storage->put("invoices", json{{"ignored", {{"hex", bh2u(unsigned_bytes(B, 1, 0))}}}});
    json records = saved;
    records["not hex"] = {{"hex", "zz"}, {"requestor", nullptr}, {"txid", nullptr}};
    // The hex is taken from a good record, and a record with hex alone loads fine, as "old" did,
    // so the numeric txid is what gets this one rejected.
    records["bad txid"] = {{"hex", saved.begin()->at("hex")}, {"txid", 7}};
    records["no hex"] = {{"txid", "cc"}};
    storage->put("invoices2", records);
    InvoiceStore filtered(storage);
    EXPECT_EQ(filtered.keys().size(), 3u);
    EXPECT_EQ(filtered.get("ignored"), nullptr);
    EXPECT_EQ(filtered.get("not hex"), nullptr);
    EXPECT_EQ(filtered.get("bad txid"), nullptr);

    test::TempDir dir;
    test::write_plain(dir / "junk.json", "not json {");
    test::write_plain(dir / "list.json", "[1, 2]");
    test::write_plain(dir / "good.json",
                      json{{"imported", {{"hex", bh2u(unsigned_bytes(B, 5, 0))}}}}.dump());
    InvoiceStore target(memory_storage());
    EXPECT_THROW(target.import_file(dir / "junk.json"), FileImportFailedEncrypted);
    // The encrypted kind is caught first so that the two failures are told apart even if one type
    // derives from the other. Valid JSON of the wrong shape must not be reported as an encrypted
    // file.
    try {
        target.import_file(dir / "list.json");
        ADD_FAILURE() << "a list imported";
    } catch (const FileImportFailedEncrypted&) {
        ADD_FAILURE() << "a list counted as no JSON";
    } catch (const FileImportFailed&) {
    }
    EXPECT_THROW(target.import_file(dir / "missing.json"), FileImportFailed);
    target.import_file(dir / "good.json");
    EXPECT_NE(target.get("imported"), nullptr);
}

} // namespace
} // namespace zelvar
