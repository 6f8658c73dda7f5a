/*
 * Feeds payment links to parse_URI and create_URI and follows what happens after the call returns.
 * Tables pin results as text: outcome() turns a parse into JSON or a short error line, and
 * with_a() builds the JSON it is compared with. The fetch tests serve a request from a local
 * server and collect it through Delivery, whose callback runs on a background thread.
 * MainThreadQueue stands in for the main thread and holds posted calls until a test runs them. The
 * callbacks point into these helpers, so a helper must outlive the work it was handed to.
 */
#include "zelvar/payments/payment_uri.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/cashacct_lookup_server.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/paymentrequest.h"

namespace zelvar {
namespace {

using paymentrequest::PaymentRequest;

const std::string A = "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6";
const std::string URI_A = "bitcoincash:" + A;

// One line per outcome, so that a table row names what it expects in a few words.
std::string outcome(const std::string& uri, bool strict = true,
                    const ChainParams* chain = &MainNet) {
    // Handlers are tried from top to bottom, so the one for Error has to stay last: placed higher,
    // it would catch the kinds derived from it, and a row would lose its category and parameter
    // name.
    try {
        return parse_URI(uri, {}, chain, strict).to_json().dump();
    } catch (const BadSchemeError& e) {
        return std::string("scheme: ") + e.what();
    } catch (const DuplicateKeyInURIError& e) {
        return "duplicate: " + fmt::format("{}", fmt::join(e.keys, ","));
    } catch (const BadURIParameter& e) {
        return "bad: " + e.parameter;
    } catch (const ExtraParametersInURIWarning& e) {
        // This exception still carries the parsed result, so a row checks both which keys were
        // unknown and that the known ones were read: ?amount=1&foo=bar gives foo, then the JSON
        // with both fields.
        return "extra: " + fmt::format("{}", fmt::join(e.keys, ",")) + " " +
               e.result.to_json().dump();
    } catch (const AddressError&) {
        return "address error";
    } catch (const Error& e) {
        return std::string("error: ") + e.what();
    }
}

std::string with_a(const json& extra) {
    json j = extra;
    // Works for an empty extra too: assigning a key to a null JSON value makes it an object, so
    // with_a({}) is the address alone.
    j["address"] = A;
    return j.dump();
}

TEST(PaymentUriParse, Table) {
    const std::string bch = URI_A;
    struct Row {
        std::string uri;
        // Strict parsing throws on two keys for one thing and on unknown keys. With it off,
        // message wins over memo, op_return wins over op_return_raw, and unknown keys are kept
        // beside the others.
        bool strict;
        std::string expected;
    };
    // Amounts come out in units of 10^-8 coin with the rest cut off: 0.000000015 is 1.5 units and
    // gives 1. In the X form the number is scaled by ten to the exponent less 8, so 15X07 is 1.5,
    // again 1, and 2X10 is 200. The largest amount accepted is INT64_MAX units; one unit more is
    // refused, not wrapped.
    const std::vector<Row> rows = {
        {A, true, with_a({})},
        {"nonsense", true, "address error"},
        {"BITCOINCASH:" + A + "?amount=1", true, with_a({{"amount", 100000000}})},
        {bch + "?amount=0.000000015", true, with_a({{"amount", 1}})},
        {bch + "?amount=15X07", true, with_a({{"amount", 1}})},
        {bch + "?amount=2X10", true, with_a({{"amount", 200}})},
        // Only a plain decimal (or the exponent form over one) is an amount: a sign would
        // turn what is paid into the opposite of what a negative link shows.
        {bch + "?amount=-1", true, "bad: amount"},
        {bch + "?amount=-0.5", true, "bad: amount"},
        {bch + "?amount=-1X08", true, "bad: amount"},
        {bch + "?amount=%2B1", true, "bad: amount"},
        {bch + "?amount=1e5", true, "bad: amount"},
        {bch + "?amount=1.2.3", true, "bad: amount"},
        {bch + "?amount=1.2.3X08", true, "bad: amount"},
        {bch + "?amount=.5", true, with_a({{"amount", 50000000}})},
        {bch + "?amount=+2+", true, with_a({{"amount", 200000000}})},
        {bch + "?amount=92233720368.54775807", true, with_a({{"amount", INT64_MAX}})},
        {bch + "?amount=92233720368.54775808", true, "bad: amount"},
        {bch + "?amount=1e30", true, "bad: amount"},
        {bch + "?amount=" + std::string(30, '9'), true, "bad: amount"},
        {bch + "?amount=abc", true, "bad: amount"},
        {bch + "?amount=", true, "bad: amount"},
        {bch + "?amount=1&amount=2", true, "duplicate: amount"},
        {bch + "?message=a+b%26c", true, with_a({{"message", "a b&c"}, {"memo", "a b&c"}})},
        {bch + "?memo=x", true, with_a({{"message", "x"}, {"memo", "x"}})},
        {bch + "?memo=x&message=y", true, "duplicate: memo,message"},
        {bch + "?memo=x&message=y", false, with_a({{"message", "y"}, {"memo", "y"}})},
        {bch + "?exp=1.5", true, "bad: exp"},
        {bch + "?time=%201700000000%20", true, with_a({{"time", 1700000000}})},
        {bch + "?time=99999999999999999999", true, "bad: time"},
        {bch + "?sig=0OIl", true, "bad: sig"},
        {bch + "?sig=2g", true, with_a({{"sig", "61"}})},
        {bch + "?op_return=hi&op_return_raw=00", true, "duplicate: op_return,op_return_raw"},
        {bch + "?op_return=hi&op_return_raw=00", false, with_a({{"op_return", "hi"}})},
        {bch + "?op_return_raw=zz", true, "bad: op_return_raw"},
        {bch + "?op_return_raw=00ff", true, with_a({{"op_return_raw", "00ff"}})},
        {bch + "?amount=1&foo=bar", true,
         "extra: foo " + with_a({{"amount", 100000000}, {"foo", "bar"}})},
        {bch + "?amount=1&foo=bar", false, with_a({{"amount", 100000000}, {"foo", "bar"}})},
        {bch + "?amount=1&zz=1&a%3Db=c", false,
         with_a({{"amount", 100000000}, {"zz", "1"}, {"a=b", "c"}})},
        {bch + "?label=x&flag", false, with_a({{"label", "x"}, {"flag", ""}})},
        {bch + "?", true, with_a({})},
        {"bitcoincash:", true, "{}"},
        {"bitcoincash:notanaddress", true, "bad: address"},
        {"bitcoin:" + A, true, "scheme: Not a ('bitcoincash', 'cashacct') URI"},
        {"cashacct:Jonathan%23100", true, R"({"address":"Jonathan#100"})"},
        {"cashacct:Jonathan#100", true, R"({"address":"Jonathan#100"})"},
        {"cashacct:%E2%98%AF%20Jonathan#100;", true, R"({"address":"Jonathan#100"})"},
        {"cashacct:Jonathan#99", true, "bad: address"},
        {"cashacct:Jonathan#100?r=https://x", true,
         "error: 'cashacct' payment requests are not currently supported"},
        {bch, true, with_a({})},
    };
    // The message names the link and the mode because some links appear twice, once strict and
    // once not.
    for (const Row& row : rows)
        EXPECT_EQ(outcome(row.uri, row.strict), row.expected)
            << row.uri << (row.strict ? " (strict)" : "");

    // The accepted scheme comes from the chain passed in, so a link that is good on the main
    // network is refused here before its address matters.
    EXPECT_EQ(outcome(bch, true, &TestNet), "scheme: Not a ('bchtest', 'cashacct') URI");
    // The table keeps just the parameter's name; these three also pin the text. A minus sign and
    // an exponent are both "bad: amount" there but have different explanations here.
    EXPECT_EQ(test::error_of<BadURIParameter>([] { parse_URI("cashacct:Jonathan#99"); }),
              "address: Jonathan#99 is not a valid cashacct string");
    EXPECT_EQ(test::error_of<BadURIParameter>([&] { parse_URI(bch + "?amount=-1"); }),
              "amount: a payment amount cannot be negative: -1");
    EXPECT_EQ(test::error_of<BadURIParameter>([&] { parse_URI(bch + "?amount=1e5"); }),
              "amount: invalid amount: 1e5 (a plain decimal number is expected)");
}

TEST(PaymentUriParse, PercentDecoding) {
    struct Row {
        std::string in;
        bool plus;
        std::string out;
    };
    // An escape that is cut short or not hexadecimal stays as typed. Decoded bytes that are not
    // UTF-8 become U+FFFD, which is EF BF BD: %FF gives one, and the unfinished sequence %E2%98
    // also gives one, not one per byte. The plus flag decides whether "+" is a space or itself.
    const std::vector<Row> rows = {
        {"%", true, "%"},
        {"%4", true, "%4"},
        {"%zz1", true, "%zz1"},
        {"%C3%A9", true, "\xC3\xA9"},
        {"%c3%a9", true, "\xC3\xA9"},
        {"%FF", true, "\xEF\xBF\xBD"},
        {"a%E2%98", true, "a\xEF\xBF\xBD"},
        {"a+b", true, "a b"},
        {"a+b", false, "a+b"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(percent_decode(row.in, row.plus), row.out) << row.in;
}

TEST(PaymentUriCreate, Table) {
    const Address a = Address::from_string(A, MainNet);
    struct Row {
        std::variant<Address, std::string> addr;
        std::optional<int64_t> amount;
        std::string message, op_return, op_return_raw, expected;
    };
    // An amount of 0 and an absent amount both leave the key out. 150000000 is written as 1.5
    // without trailing zeros, and 1 as 0.00000001 without an exponent. A slash stays bare, while a
    // space, "!" and each byte of a non-ASCII character are escaped. Text that is not an account
    // gives an empty URI, not an exception.
    const std::vector<Row> rows = {
        {a, 0, "", "", "", URI_A},
        {a, std::nullopt, "", "", "", URI_A},
        {a, 150000000, "Hello World!", "", "", URI_A + "?amount=1.5&message=Hello%20World%21"},
        {a, 1, "\xC3\xA9/\xC3\xBC", "", "", URI_A + "?amount=0.00000001&message=%C3%A9/%C3%BC"},
        {a, 0, "", "", "DEAD", URI_A + "?op_return_raw=DEAD"},
        {a, 0, "m", "x y", "", URI_A + "?message=m&op_return=x%20y"},
        {std::string("\xE2\x98\xAF Jonathan#100;"), 0, "", "", "", "cashacct:Jonathan#100"},
        {std::string("not an account"), 5, "", "", "", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(create_URI(row.addr, row.amount, row.message, row.op_return, row.op_return_raw,
                             &MainNet),
                  row.expected);

    // The two keys are alternatives for the same thing, and the strict parser refuses a link that
    // has both, so none is built.
    EXPECT_THROW(create_URI(a, 0, "", "a", "00"), cashacct::ArgumentError);

    // The display format is shared by the whole process. An early return before it is put back
    // would leave later tests with legacy addresses.
    const int old = Address::FMT_UI.exchange(Address::FMT_LEGACY);
    EXPECT_EQ(create_URI(a, std::nullopt, "", "", "", &MainNet),
              "bitcoincash:" + a.to_string(Address::FMT_LEGACY, MainNet));
    Address::FMT_UI = old;
}

// What a text travels as must come back unchanged, alone: an unencoded "&" or "=" would add keys.
TEST(PaymentUriCreate, RoundTrips) {
    const Address a = Address::from_string(A, MainNet);
    std::string printable;
    // Covers 0x20 to 0x7e, and so the characters with a meaning of their own in a link: & = % +
    // and #.
    for (char c = 0x20; c < 0x7f; ++c)
        printable += c;
    // The list holds plain C strings, hence c_str(); the pointer stays good because printable is
    // not changed while the loop runs.
    for (const std::string text :
         {"x&amount=1", "a+b", "100%", "#tag", "\xC3\xA9", " spaced ", "k=v", printable.c_str()}) {
        // Whole objects are compared, so a key that slipped in would show. Left unencoded,
        // "x&amount=1" would come back as op_return "x" with an amount of 100000000.
        EXPECT_EQ(parse_URI(create_URI(a, 0, "", text, "", &MainNet), {}, &MainNet, true).to_json(),
                  json::parse(with_a({{"op_return", text}})))
            << text;
        EXPECT_EQ(parse_URI(create_URI(a, 0, text, "", "", &MainNet), {}, &MainNet, true).to_json(),
                  json::parse(with_a({{"message", text}, {"memo", text}})))
            << text;
    }
}

// Main-thread calls posted by background threads, run by the test thread when it asks.
class MainThreadQueue {
  public:
    MainThreadQueue() {
        // The handler is set for the process and captures this, so the object must stay where it
        // is until the destructor puts the old handler back. Calls still queued at that point are
        // dropped without being run.
        old_ = Handlers::set_do_in_main_thread([this](std::function<void()> call) {
            std::lock_guard g(mutex_);
            calls_.push_back(std::move(call));
            cv_.notify_all();
        });
    }
    ~MainThreadQueue() { Handlers::set_do_in_main_thread(old_); }
    // Runs the first posted call; false when none came in time.
    bool run_one(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock g(mutex_);
        // The condition is tested before waiting, so a call posted earlier is found at once and a
        // stray wake-up changes nothing.
        if (!cv_.wait_for(g, limit, [this] { return !calls_.empty(); }))
            return false;
        auto call = std::move(calls_.front());
        calls_.pop_front();
        // The lock is released before the call runs, since the call may post another one, which
        // takes the same mutex and would deadlock.
        g.unlock();
        call();
        return true;
    }

  private:
    Handlers::MainThreadHandler old_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> calls_;
};

// The request handed to on_pr, and the thread it arrived on.
struct Delivery {
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<PaymentRequest> request;
    std::thread::id thread;

    OnPr on_pr() {
        return [this](std::shared_ptr<PaymentRequest> pr) {
            // Request and thread are written under one lock, so a test that got the request from
            // wait() can then read the thread without locking.
            std::lock_guard g(mutex);
            request = std::move(pr);
            thread = std::this_thread::get_id();
            cv.notify_all();
        };
    }
    std::shared_ptr<PaymentRequest> wait() {
        std::unique_lock g(mutex);
        // The result of the wait is not needed: after a timeout the request is still null, which
        // callers check before using it.
        cv.wait_for(g, std::chrono::seconds(20), [this] { return request != nullptr; });
        return request;
    }
};

const std::string MIME = "application/bitcoincash-paymentrequest";

json merchant_record() {
    return {
        {"address", A}, {"amount", 100000}, {"memo", "test"}, {"time", 1700000000}, {"exp", 3600}};
}

struct PaymentUriFetch : ::testing::Test {
    test::CashAcctLookupServer server;
    test::TrustLookupCa trust;
    bytes served = paymentrequest::make_unsigned_request(merchant_record());
    void SetUp() override {
        test::LookupReply reply = test::reply_with(200, std::string(served.begin(), served.end()));
        reply.content_type = MIME;
        server.set_reply("/pr", reply);
    }
};

TEST_F(PaymentUriFetch, FetchesOnAnotherThread) {
    Delivery d;
    parse_URI(URI_A + "?r=" + server.base_url() + "/pr", d.on_pr(), &MainNet);
    auto pr = d.wait();
    ASSERT_TRUE(pr);
    // The streamed text is evaluated only when the expectation fails, so the empty optional is not
    // dereferenced on success.
    EXPECT_FALSE(pr->error) << *pr->error;
    EXPECT_EQ(pr->raw, served);
    EXPECT_NE(d.thread, std::this_thread::get_id());
}

// A link must never make the wallet read a local file: the request arrives with the refusal.
TEST_F(PaymentUriFetch, FileUrlIsRefused) {
    test::TempDir dir;
    // The file holds a well-formed request, so nothing but the scheme can be the reason for
    // refusing it.
    test::write_plain(dir / "pr", std::string(served.begin(), served.end()));
    Delivery d;
    parse_URI(URI_A + "?r=file://" + (dir / "pr").string(), d.on_pr(), &MainNet);
    auto pr = d.wait();
    ASSERT_TRUE(pr);
    EXPECT_EQ(pr->error, "unknown scheme: 'file'");
    EXPECT_FALSE(pr->raw && !pr->raw->empty());
}

TEST_F(PaymentUriFetch, SignedUriRebuildsWithoutFetchingOrFailsOnTheMainThread) {
    const bytes secret = sha256(std::string_view("alias key"));
    const std::string wif = serialize_privkey(secret, true, "p2pkh");
    bytes signed_request = paymentrequest::make_unsigned_request(merchant_record());
    // Signing changes signed_request in place as well as returning the signature; the changed
    // bytes are what the rebuilt request is compared with.
    const bytes signature =
        paymentrequest::sign_request_with_alias(signed_request, "alice@x.test", wif);
    // These values repeat merchant_record(): message becomes the memo, and the amount of 0.001
    // added below is its 100000. A different value would give other bytes than those signed.
    const std::string fields = "name=alice%40x.test&sig=" + base_encode(signature, 58) +
                               "&message=test&time=1700000000&exp=3600&r=" + server.base_url() +
                               "/pr";

    Delivery d;
    parse_URI(URI_A + "?amount=0.001&" + fields, d.on_pr(), &MainNet);
    auto pr = d.wait();
    ASSERT_TRUE(pr);
    EXPECT_EQ(pr->raw, signed_request);
    // The link has an r parameter, yet name and sig together make the parser rebuild the request
    // locally, so the server sees no traffic.
    EXPECT_TRUE(server.requests().empty());
    // Its details name no network: it is for the one the URI's address was read for.
    EXPECT_EQ(pr->default_network, "main");
    {
        // An ASSERT leaves the test function at once, so a destructor switches the network back,
        // even when the rebuilt request does not arrive.
        struct BackToMainnet {
            ~BackToMainnet() { set_mainnet(); }
        } back;
        set_testnet();
        const std::string on_test = "bchtest:" + Address::from_string(A, MainNet).to_cashaddr();
        Delivery test_delivery;
        parse_URI(on_test + "?amount=0.001&" + fields, test_delivery.on_pr(), &TestNet);
        auto rebuilt = test_delivery.wait();
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(rebuilt->default_network, "test");
    }

    // Without an amount it cannot be rebuilt: the failure reaches the main thread, not on_pr.
    MainThreadQueue main_thread;
    Delivery never;
    bool on_main = false;
    std::string failure;
    test::VerboseCapture capture;
    parse_URI(URI_A + "?" + fields, never.on_pr(), &MainNet, false, [&](std::exception_ptr e) {
        on_main = is_main_thread();
        try {
            // An exception_ptr does not expose its text; it has to be thrown again and caught by
            // type to read it.
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            failure = x.what();
        }
    });
    // Runs the failure callback on this thread, which is why on_main and failure need no lock.
    ASSERT_TRUE(main_thread.run_one());
    EXPECT_TRUE(on_main);
    EXPECT_FALSE(failure.empty());
    EXPECT_NE(capture.finish().find("Error processing payment request:"), std::string::npos);
    std::lock_guard g(never.mutex);
    EXPECT_FALSE(never.request);
}

TEST_F(PaymentUriFetch, StrictWarningComesAfterTheFetchStarted) {
    Delivery d;
    try {
        parse_URI(URI_A + "?foo=1&r=" + server.base_url() + "/pr", d.on_pr(), &MainNet, true);
        ADD_FAILURE() << "no warning";
    } catch (const ExtraParametersInURIWarning& w) {
        EXPECT_EQ(w.keys, std::vector<std::string>{"foo"});
        EXPECT_EQ(w.result.r, server.base_url() + "/pr");
    }
    // The fetch was already under way when the exception left parse_URI. Its callback points to d,
    // so d is declared outside the try block and waited for here.
    auto pr = d.wait();
    ASSERT_TRUE(pr);
    EXPECT_FALSE(pr->error);
}

} // namespace
} // namespace zelvar
