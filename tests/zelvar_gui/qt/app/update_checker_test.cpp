// The release announcement is believed only for our own variant and known signers, in the
// file's own order; the checker window fetches it with bounded size, redirects and time.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/https_server.h"
#include "zelvar/base/base64.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/hash.h"
#include "zelvar_gui/qt/app/update_checker.h"
#include "zelvar_gui/qt/core/update_announcement.h"
#include "zelvar_gui/qt/toolkit/main_thread_dispatch.h"

namespace zelvar::qt::test {
namespace {

using nlohmann::ordered_json;

// A signing key made here, and what it signs.
struct Signer {
    // The private key is the fill byte repeated 32 times, so every run signs with the same key and
    // gets the same address.
    explicit Signer(uint8_t fill) : key(bytes(32, fill)) {}
    Address address() const { return Address::from_P2PKH_hash(hash_160(key.GetPubKey(true))); }
    // This text is the key under which a signature stands in the announcement.
    std::string text() const { return address().to_full_string(Address::FMT_CASHADDR, MainNet); }
    // The signature covers the version text exactly as passed, blanks included, so signing a
    // trimmed copy would not match an untrimmed entry.
    std::string sign(const std::string& version) const {
        return base64_encode(key.sign_message(std::string_view(version), true));
    }
    EC_KEY key;
};

// The only signer whose address the tests hand over as accepted.
const Signer& known() {
    static const Signer s(0x11);
    return s;
}
// Its signatures are genuine, but its address is in no accepted list, so an entry it signs must
// count for nothing.
const Signer& unknown() {
    static const Signer s(0x22);
    return s;
}

// Builds the value of one announcement entry, an object from address to signature. The caller has
// to file it under the same version string, because that string is what was signed.
ordered_json signed_by(const Signer& s, const std::string& version) {
    ordered_json o;
    o[s.text()] = s.sign(version);
    return o;
}

TEST(UpdateAnnouncement, OnlyAKnownSignatureOfOurVariantDecides) {
    const PackageVersion own = parse_package_version("4.2.7");
    struct Case {
        std::string name;
        ordered_json file;
        // No value means that nothing in the file could be relied on. Our own version means that a
        // believed entry was found but is not newer, and any other text is the newer release.
        std::optional<std::string> result;
    };
    std::vector<Case> cases;
    {
        ordered_json f;
        // The signature is good and the number is higher than 4.2.7, so only the CS suffix can
        // rule the entry out.
        f["5.0.0CS"] = signed_by(known(), "5.0.0CS");
        cases.push_back({"only another variant", f, std::nullopt});
    }
    {
        ordered_json f;
        // 9.0.0 is passed over for its signer and the search goes on to 4.0.0. That one verifies
        // but is older than 4.2.7, so the answer is our own version and not 4.0.0.
        f["9.0.0"] = signed_by(unknown(), "9.0.0");
        f["4.0.0"] = signed_by(known(), "4.0.0");
        cases.push_back({"newest by an unknown signer, an older by a known one", f, "4.2.7"});
    }
    {
        // Sorted, 8.0.0 would come first and verify.
        ordered_json f;
        // The known address is paired with a signature made over 8.0.0, which cannot verify for
        // 9.0.0. The search ends there, and the valid 8.0.0 entry after it is not used as a
        // fallback.
        f["9.0.0"] = ordered_json{{known().text(), known().sign("8.0.0")}};
        f["8.0.0"] = signed_by(known(), "8.0.0");
        cases.push_back({"the first newer entry has a bad signature", f, std::nullopt});
    }
    {
        ordered_json f;
        // The signed text keeps its blanks while the expected result has none: the signature is
        // checked against the raw key, and trimming affects only the version reported.
        f[" 5.0.1 "] = signed_by(known(), " 5.0.1 ");
        cases.push_back({"a newer entry with blanks around it", f, "5.0.1"});
    }
    {
        ordered_json f;
        f["4.2.7.0"] = signed_by(known(), "4.2.7.0");
        cases.push_back({"our own version with a trailing zero", f, "4.2.7"});
    }
    {
        ordered_json f;
        // Text that is no address must lead to an empty result, not to an exception that escapes
        // the evaluation.
        f["5.0.0"] = ordered_json{{"not an address", known().sign("5.0.0")}};
        cases.push_back({"an address that does not parse", f, std::nullopt});
    }
    {
        ordered_json f;
        f["5.x"] = signed_by(known(), "5.x");
        cases.push_back({"a version that does not parse", f, std::nullopt});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(evaluate_announcement(c.file, own, {known().address()}), c.result);
    }
    // The built-in signers are real addresses (a typo would throw here).
    EXPECT_EQ(VERSION_ANNOUNCEMENT_SIGNING_ADDRESSES().size(), 3u);
}

class UpdateCheckerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ordered_json good;
        good["5.0.0"] = signed_by(known(), "5.0.0");
        // Serialized once and captured by value below, since the handlers run after SetUp has
        // returned and its locals are gone.
        const std::string body = good.dump();
        server.route("GET", "/announce", [body](const auto&) {
            LocalHttpsServer::Reply r;
            r.body = body;
            // Holds the answer back long enough for a test to see the checking view and its
            // progress first.
            r.delay = std::chrono::milliseconds(300);
            return r;
        });
        server.route("GET", "/missing", [](const auto&) {
            LocalHttpsServer::Reply r;
            r.status = 404;
            // Well-formed JSON, so a parse error cannot be what makes this check fail.
            r.body = "{}";
            return r;
        });
        server.route("GET", "/stall", [body](const auto&) {
            LocalHttpsServer::Reply r;
            r.body = body;
            // Ten times the 300 ms time-out of the failure test, yet well inside the default of 10
            // seconds, so the cancel test can use the same route as a request that stays open.
            r.delay = std::chrono::milliseconds(3000);
            return r;
        });
        server.route("GET", "/big", [](const auto&) {
            LocalHttpsServer::Reply r;
            // Valid JSON of 2,097,161 bytes: 2 MiB of filler and 9 characters around it. Its size
            // is the reason to refuse it, not its syntax.
            r.body = "{\"x\": \"" + std::string(2 * 1024 * 1024, 'a') + "\"}";
            return r;
        });
        server.start();
    }
    std::unique_ptr<UpdateChecker>
    make(const std::string& path,
         std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        UpdateCheckerOptions o;
        o.url = server.https_url(path);
        // The .invalid domain is reserved and never resolves; the address is only looked for in
        // the text shown.
        o.download_url = "https://zelvar.invalid/download";
        o.signers = {known().address()};
        o.timeout = timeout;
        return std::make_unique<UpdateChecker>(o);
    }

    // Declared before the server, so it is built first and destroyed last.
    MainThreadDispatch dispatch;
    LocalHttpsServer server;
};

TEST_F(UpdateCheckerTest, ANewerSignedReleaseIsFound) {
    auto checker = make("/announce");
    // The spy is attached before the check starts, so no signal can slip by unseen.
    QSignalSpy found(checker.get(), &UpdateChecker::got_new_version);
    checker->do_check();
    EXPECT_EQ(checker->heading_text(), "<h2>Checking for updates...</h2>");
    EXPECT_EQ(checker->button_text(), "Cancel");
    // The value is compared for equality, so it has to be seen while the answer is still delayed.
    ASSERT_TRUE(wait_until([&] { return checker->progress_value() == 10; }));
    ASSERT_TRUE(wait_until([&] { return found.count() == 1; }));
    EXPECT_EQ(found.at(0).at(0).toString(), "5.0.0");
    EXPECT_EQ(checker->heading_text(), "<h2>There is a new update available</h2>");
    EXPECT_TRUE(checker->detail_text().contains("https://zelvar.invalid/download"));
    EXPECT_TRUE(checker->latest_version_text().contains("<b>5.0.0</b>"));
    EXPECT_FALSE(checker->button_enabled());
    EXPECT_FALSE(checker->progress_visible());
    EXPECT_FALSE(checker->is_active());
}

TEST_F(UpdateCheckerTest, FailuresShowTheFailedView) {
    struct Case {
        std::string name, path;
    };
    const Case cases[] = {
        {"not found", "/missing"},
        {"a stall past the time-out", "/stall"},
        {"a body over the limit", "/big"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh checker for each case starts the signal counts at zero and carries no state over
        // from the failure before.
        auto checker = make(c.path, std::chrono::milliseconds(300));
        QSignalSpy failed(checker.get(), &UpdateChecker::failed);
        QSignalSpy checked(checker.get(), &UpdateChecker::checked);
        checker->do_check();
        ASSERT_TRUE(wait_until([&] { return failed.count() == 1; }));
        EXPECT_EQ(checked.count(), 0);
        EXPECT_EQ(checker->heading_text(), "<h2>Update check failed</h2>");
        EXPECT_EQ(checker->button_text(), "Check Again");
        EXPECT_TRUE(checker->button_enabled());
    }
}

TEST_F(UpdateCheckerTest, ARedirectToPlainHttpIsRefused) {
    LocalHttpsServer other;
    // This target serves a correctly signed 5.0.0, so a checker that followed the hop would report
    // an update instead of failing.
    const std::string target = server.http_url("/announce");
    other.route("GET", "/hop", [target](const auto&) {
        LocalHttpsServer::Reply r;
        r.redirect = target;
        return r;
    });
    other.start();
    // `other` trusts its own authority now; the checker talks to it alone.
    UpdateCheckerOptions o;
    o.url = other.https_url("/hop");
    o.signers = {known().address()};
    UpdateChecker checker(o);
    QSignalSpy failed(&checker, &UpdateChecker::failed);
    checker.do_check();
    ASSERT_TRUE(wait_until([&] { return failed.count() == 1; }));
    // The failed signal alone does not prove the refusal, since a hop that was followed and then
    // broke would look the same. The request log settles it.
    for (const auto& r : server.requests())
        EXPECT_NE(r.path, "/announce") << "the plain server was reached";
}

TEST_F(UpdateCheckerTest, OneRequestAtATimeAndCancelledAnswersAreIgnored) {
    auto checker = make("/stall");
    QSignalSpy checked(checker.get(), &UpdateChecker::checked);
    QSignalSpy failed(checker.get(), &UpdateChecker::failed);
    checker->do_check();
    // Waits until the first request has arrived, so that the count below can only grow through the
    // second call.
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }));
    // Already active: nothing new starts.
    checker->do_check();
    // Gives a wrongly started second request time to reach the server.
    QTest::qWait(100);
    EXPECT_EQ(server.requests().size(), 1u);
    // True although no answer has come yet: starting a check is enough.
    EXPECT_TRUE(checker->did_check_recently());

    // The button cancels at once.
    checker->cancel_or_check();
    EXPECT_FALSE(checker->is_active());
    // Counted without waiting, so cancelling has to emit the signal before it returns.
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(checker->heading_text(), "<h2>Update check failed</h2>");

    // Check Again starts over; a forced check while active replaces the request.
    checker->cancel_or_check();
    EXPECT_TRUE(checker->is_active());
    // The second request must have reached the server before it is replaced, or the count of three
    // would not show that a new one was sent.
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 2; }));
    checker->do_check(true);
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 3; }));
    EXPECT_TRUE(checker->is_active());
    // Cancelled requests are aborted and their late reports ignored.
    checker->cancel_active();
    // Runs the event loop so that anything the aborted requests still report is delivered before
    // the final checks.
    QTest::qWait(500);
    EXPECT_EQ(checked.count(), 0);
    EXPECT_EQ(checker->heading_text(), "<h2>Update check failed</h2>");
}

} // namespace
} // namespace zelvar::qt::test
