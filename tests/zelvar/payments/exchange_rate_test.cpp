/*
 * Tests the exchange-rate service against a local HTTPS server that gives canned replies, so each
 * expected rate can be worked out by hand. The fixture points the rate hosts in the config at that
 * server, gives the service a clock the test sets, and passes in a network object that counts
 * fired events. A typical test sets replies and config, builds a service with make(), calls run(),
 * and waits for on_quotes or on_history before it looks at results. Counts and logged requests add
 * up over a test, even across several services, so checks compare with an earlier count or a
 * running total.
 */
#include "zelvar/payments/exchange_rate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <utility>

#include <gtest/gtest.h>

#include "tests/fixtures/cashacct_lookup_server.h"
#include "tests/fixtures/history_fixture.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/networks.h"
#include "zelvar/wallet/wallet_network.h"

namespace zelvar {
namespace {

using test::reply_with;

// asked() compares logged requests with this whole string, so the query text and its order count
// as part of the path.
const char* const COINGECKO_SPOT = "/api/v3/coins/bitcoin-cash?localization=False&sparkline=false";
const char* const COINGECKO_USD_HISTORY =
    "/api/v3/coins/bitcoin-cash/market_chart?vs_currency=USD&days=max";
constexpr double DAY = 86400;

// Counts the events the service fires and lets the test wait for a number of them.
class RecordingNetwork : public WalletNetwork {
  public:
    // The mutex lets events arrive from another thread while the test reads or waits on the same
    // map.
    void trigger_callback(const std::string& event, const CallbackArgs&) override {
        std::lock_guard g(mutex_);
        ++counts_[event];
        cv_.notify_all();
    }
    // Claims a listener for every event, so a sender that asks first still goes on to
    // trigger_callback.
    bool has_callbacks(const std::string&) const override { return true; }
    int get_local_height() const override { return 0; }

    // Indexing the map adds a zero for an event that has not fired yet, so asking about it gives
    // 0; this is also why a read needs the lock.
    int count(const std::string& event) {
        std::lock_guard g(mutex_);
        return counts_[event];
    }
    // n is the total since the network object was made, not a number of further events. If the
    // total is already reached it returns true at once; after 20 seconds without reaching it,
    // false.
    bool wait_for(const std::string& event, int n) {
        std::unique_lock g(mutex_);
        return cv_.wait_for(g, std::chrono::seconds(20), [&] { return counts_[event] >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, int> counts_;
};

// Builds the values from text, so 300.5 or 0.0051 never passes through a binary double on its way
// into the expected table.
Rates rates(std::initializer_list<std::pair<const char*, const char*>> list) {
    Rates out;
    for (const auto& [k, v] : list)
        out[k] = Decimal(std::string_view(v));
    return out;
}

// Shows the digits of each rate, so a comparison covers how a number is written as well as its
// value, and a failure prints a readable table.
std::string text(const Rates& r) {
    json j = json::object();
    for (const auto& [k, v] : r)
        j[k] = v.to_string();
    return j.dump();
}

// Member order matters: config is made from dir, and clock from now, so those must be declared
// first. Services are locals of the tests and are therefore destroyed before the server, config
// and directory they use.
struct FxTest : ::testing::Test {
    test::TempDir dir;
    test::CashAcctLookupServer server;
    test::TrustLookupCa trust;
    std::shared_ptr<SimpleConfig> config = test::temp_config(dir);
    std::shared_ptr<RecordingNetwork> network = std::make_shared<RecordingNetwork>();
    // The fake clock starts at the real time, since cache ages are file times.
    std::shared_ptr<std::atomic<double>> now =
        std::make_shared<std::atomic<double>>(double(std::time(nullptr)));
    // Captures its own shared pointer to the time, so a copy of the clock stays valid for as long
    // as someone holds it, and a store to *now is seen by every copy.
    Clock clock = [now = now] { return now->load(); };

    void SetUp() override {
        const std::string host = server.base_url().substr(std::string("https://").size());
        for (const auto& s : exchange_sources())
            config->set_key("fx_host_" + s.name, host, false);
        // Set apart from the loop because the BitstampYadio source needs two replies: the BitStamp
        // ticker and /exrates/ARS.
        config->set_key("fx_host_Yadio", host, false);
        // A table that exists, so that no test but the rebuild's asks every source.
        test::write_plain(dir / "currencies.json", R"({"CoinGecko": ["EUR", "USD"]})");
        // This path is global rather than part of a service, so TearDown has to clear it or the
        // next test would inherit a path into a deleted directory.
        set_currencies_path(dir / "currencies.json");
        // The default spot price of 300 USD, on which many expected values below rest.
        server.set_reply(COINGECKO_SPOT,
                         reply_with(200, R"({"market_data":{"current_price":{"usd":300}}})"));
    }
    void TearDown() override { set_currencies_path(std::nullopt); }

    // The source name goes into the config before construction, since the new service takes its
    // source from there. All services made in one test share the network, so their events land in
    // the same counts.
    std::unique_ptr<FxThread> make(const std::string& exchange = "CoinGecko") {
        config->set_key("use_exchange", exchange, false);
        return std::make_unique<FxThread>(*config, network, clock);
    }
    int asked(const std::string& path) {
        const auto log = server.requests();
        return int(std::count(log.begin(), log.end(), path));
    }
    // One pass that fetches quotes, waited for.
    void poll(FxThread& fx) {
        // Read before run(), because the event may fire before run() returns; a count taken
        // afterwards could already include it, and the wait would then be for one event too many.
        const int before = network->count("on_quotes");
        fx.run();
        ASSERT_TRUE(network->wait_for("on_quotes", before + 1));
    }
    std::filesystem::path cache(const std::string& name) { return dir / "data" / "cache" / name; }
    // Ages are measured from the fake clock, not the real one. Call it after writing the file, as
    // a write sets the modification time anew.
    void age_file(const std::filesystem::path& p, double seconds) {
        const auto t = int64_t(now->load() - seconds);
        // The first entry is the access time and the second the modification time, both in whole
        // seconds.
        const timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
};

// One row per reply shape; rates keep the exact text they were sent with.
TEST_F(FxTest, SpotReplies) {
    struct Row {
        std::string source;
        std::vector<std::pair<std::string, std::string>> replies;
        Rates expected;
    };
    // Prices come both as JSON numbers and as strings, and either must keep its digits. BitStamp
    // needs one request per currency. BitstampYadio derives its rate from two replies: 300 USD per
    // coin divided by 0.0008 USD per peso gives 375000 ARS.
    const std::vector<Row> rows = {
        {"BitcoinAverage",
         {{"/indices/global/ticker/short",
           R"({"BCHUSD":{"last":300.5},"BCHEUR":{"last":"250"},"timestamp":1})"}},
         rates({{"USD", "300.5"}, {"EUR", "250"}})},
        {"BitPay",
         {{"/rates/BCH", R"({"data":[{"code":"USD","rate":301.25},{"code":"BCH","rate":1}]})"}},
         rates({{"USD", "301.25"}, {"BCH", "1"}})},
        {"Bitso",
         {{"/v2/ticker/?book=bch_btc", R"({"last":"0.0051"})"}},
         rates({{"BTC", "0.0051"}})},
        {"BitStamp",
         {{"/api/v2/ticker/bchusd", R"({"last":"300.1"})"},
          {"/api/v2/ticker/bcheur", R"({"last":"280.2"})"},
          {"/api/v2/ticker/bchbtc", R"({"last":"0.005"})"}},
         rates({{"USD", "300.1"}, {"EUR", "280.2"}, {"BTC", "0.005"}})},
        {"Coinbase",
         {{"/v2/exchange-rates?currency=BCH",
           R"({"data":{"currency":"BCH","rates":{"USD":"300.12","EUR":"270.5"}}})"}},
         rates({{"USD", "300.12"}, {"EUR", "270.5"}})},
        {"Kraken",
         {{"/0/public/Ticker?pair=BCHEUR,BCHUSD",
           R"({"error":[],"result":{"BCHEUR":{"c":["250.1","0.5"]},"BCHUSD":{"c":["300.2","1"]}}})"}},
         rates({{"EUR", "250.1"}, {"USD", "300.2"}})},
        {"CoinCap",
         {{"/v2/rates/bitcoin-cash/", R"({"data":{"rateUsd":"300.123456789"}})"}},
         rates({{"USD", "300.123456789"}})},
        {"CoinGecko",
         {{COINGECKO_SPOT, R"({"market_data":{"current_price":{"usd":300.5,"eur":280}}})"}},
         rates({{"USD", "300.5"}, {"EUR", "280"}})},
        {"BitstampYadio",
         {{"/api/v2/ticker/bchusd", R"({"last":"300"})"},
          {"/exrates/ARS", R"({"ARS":{"USD":0.0008}})"}},
         rates({{"ARS", "375000"}})},
    };
    // Replies of earlier rows stay on the server unless replaced: the last row changes the
    // BitStamp USD price from 300.1 to 300.
    for (const Row& row : rows) {
        for (const auto& [path, body] : row.replies)
            server.set_reply(path, reply_with(200, body));
        auto fx = make(row.source);
        // An unknown source name falls back to CoinGecko, so this makes sure the row tests the
        // source it names.
        ASSERT_EQ(fx->exchange()->name(), row.source);
        poll(*fx);
        EXPECT_EQ(text(*fx->exchange()->quotes()), text(row.expected)) << row.source;
        EXPECT_EQ(*fx->exchange()->quotes(), row.expected) << row.source;
    }
}

TEST_F(FxTest, FailedFetchesKeepTheOldQuotesAndStillFire) {
    auto fx = make();
    poll(*fx);
    ASSERT_EQ(fx->exchange_rate(), Decimal(int64_t(300)));
    // A null price inside valid JSON, an HTTP error, a body that is not JSON, and a filler reply
    // requested with a size of 5 * 1024 * 1024 = 5242880.
    const std::vector<test::LookupReply> failures = {
        reply_with(200, R"({"market_data":{"current_price":{"usd":null}}})"),
        reply_with(500, "{}"),
        reply_with(200, "<html>not json</html>"),
        test::filler_reply(5 * 1024 * 1024, false),
    };
    for (const auto& failure : failures) {
        server.set_reply(COINGECKO_SPOT, failure);
        // The fake clock stands still in this test, so without this the 150-second wait between
        // polls would keep the next pass from fetching.
        fx->set_timeout(0);
        // Capturing starts before the pass so that its failure message is included. A failed fetch
        // fires on_quotes too, which is what lets poll() return.
        test::VerboseCapture capture;
        poll(*fx);
        EXPECT_NE(capture.finish().find("failed fx quotes:"), std::string::npos) << failure.body;
        EXPECT_EQ(fx->exchange_rate(), Decimal(int64_t(300)));
    }
}

// Times are in milliseconds and must be cut down to a day, not rounded: 1709337599.999 seconds
// rounded up would be 1709337600, the first second of 2 March, and would file the price under the
// wrong day.
TEST_F(FxTest, HistoryRepliesByUtcDay) {
    // 2024-03-01 23:59:59.999 UTC and 2024-03-02 00:00 UTC.
    server.set_reply(
        COINGECKO_USD_HISTORY,
        reply_with(200, R"({"prices":[[1709337599999,100],[1709337600000,"200.5"]]})"));
    server.set_reply("/v2/assets/bitcoin-cash/history?interval=d1&limit=2000",
                     reply_with(200, R"({"data":[{"time":1709337599999,"priceUsd":"99.5"}]})"));
    config->set_key("history_rates", true, false);
    struct Row {
        std::string source;
        Rates expected;
    };
    for (const Row& row :
         {Row{"CoinGecko", rates({{"2024-03-01", "100"}, {"2024-03-02", "200.5"}})},
          Row{"CoinCap", rates({{"2024-03-01", "99.5"}})}}) {
        // A pass with history on still asks for spot quotes, so CoinCap needs a spot reply as
        // well; CoinGecko has its own from SetUp.
        server.set_reply("/v2/rates/bitcoin-cash/", reply_with(200, R"({"data":{"rateUsd":"1"}})"));
        auto fx = make(row.source);
        ASSERT_TRUE(fx->show_history()) << row.source;
        // The first row's on_history is still counted when the second row runs, so the wait is for
        // one more than the present count.
        const int before = network->count("on_history");
        fx->run();
        ASSERT_TRUE(network->wait_for("on_history", before + 1));
        ASSERT_TRUE(fx->exchange()->history("USD"));
        EXPECT_EQ(*fx->exchange()->history("USD"), row.expected) << row.source;
    }
}

TEST_F(FxTest, Formatting) {
    auto fx = make();
    auto d = [](const char* t) { return Decimal(std::string_view(t)); };
    // An empty amount must print "Unknown", while an empty or zero rate prints "No data".
    struct Row {
        std::string ccy;
        std::optional<int64_t> satoshis;
        std::optional<Decimal> rate;
        bool is_diff, commas;
        std::string text;
    };
    // Ties round to the even digit: 30000.5 gives 30,000 but 30001.5 gives 30,002, and 0.125 gives
    // 0.12 but 0.135 gives 0.14. Amounts are in satoshis, 100000000 to the coin, so 120000012345
    // at 1000 is 1200.00012345 * 1000 = 1200000.12345, shown as 1,200,000.12. A tiny negative
    // amount keeps its sign as -0.00, and a plus sign appears only when is_diff is set.
    const std::vector<Row> rows = {
        {"JPY", 100000000, d("30000.5"), false, true, "30,000"},
        {"JPY", 100000000, d("30001.5"), false, true, "30,002"},
        {"KWD", 100000000, d("75.12345"), false, false, "75.123"},
        {"USD", 120000012345, d("1000"), false, true, "1,200,000.12"},
        {"USD", 120000012345, d("1000"), false, false, "1200000.12"},
        {"USD", 12345600000000, d("1"), false, true, "123,456.00"},
        {"USD", 10000000000, d("1"), false, true, "100.00"},
        {"USD", -1, d("1"), false, false, "-0.00"},
        {"JPY", 99999999, d("1"), false, true, "1"},
        {"USD", 100000000, d("0.125"), false, false, "0.12"},
        {"USD", 100000000, d("0.135"), false, false, "0.14"},
        {"USD", 50000000, d("1"), true, false, "+0.50"},
        {"USD", -50000000, d("1"), true, false, "-0.50"},
        {"USD", -50000000, d("1"), false, false, "-0.50"},
        {"USD", std::nullopt, d("1"), false, false, "Unknown"},
        {"USD", 1, d("0"), false, false, "No data"},
        {"USD", 1, std::nullopt, false, false, "No data"},
    };
    for (const Row& row : rows) {
        // The currency decides the decimals: JPY shows none and KWD three, although 2 is passed to
        // value_str for every row.
        fx->set_currency(row.ccy);
        EXPECT_EQ(fx->value_str(row.satoshis, row.rate, 2, row.is_diff, row.commas), row.text)
            << row.ccy << " " << row.text;
    }

    // Nothing has been polled yet, so these three checks cover each method's answer when there is
    // no rate.
    fx->set_currency("USD");
    EXPECT_EQ(fx->get_fiat_status_text(0, "BCH", 8), "  (No FX rate available)");
    EXPECT_EQ(fx->fiat_to_amount(d("10")), std::nullopt);
    EXPECT_EQ(fx->format_amount_and_units(100000000), "");
    poll(*fx);
    // With two decimal places one bit is 100 satoshis, or 0.000001 BCH, worth 0.0003 USD at 300.
    // Two decimals would show this as 0.00, so the status text must use more.
    EXPECT_EQ(fx->get_fiat_status_text(0, "bits", 2), " 1 bits~0.0003 USD");
    EXPECT_EQ(fx->get_fiat_status_text(0, "BCH", 8), " 1 BCH~300.00 USD");
    // 10 / 300 BCH is 3333333.33 satoshis, given as a whole number.
    EXPECT_EQ(fx->fiat_to_amount(d("10")), 3333333);
    EXPECT_EQ(fx->format_amount_and_units(150000000), "450.00 USD");
}

TEST_F(FxTest, SpotPollingAndCurrencyChange) {
    auto fx = make();
    const double t = now->load();
    // The passes at t and t + 150 fetch, and the one at t + 149 does not, which makes two requests
    // in all.
    for (double at : {t, t + 149, t + 150}) {
        *now = at;
        fx->run();
    }
    ASSERT_TRUE(network->wait_for("on_quotes", 2));
    EXPECT_EQ(asked(COINGECKO_SPOT), 2);

    // A new currency is announced at once and polled on the next pass, whatever the timer.
    fx->set_currency("EUR");
    // Read without waiting, since set_currency must fire the event before it returns: two from
    // polling plus this one.
    EXPECT_EQ(network->count("on_quotes"), 3);
    EXPECT_EQ(config->get("currency"), "EUR");
    // The clock still stands at t + 150, so only the currency change can make this pass fetch.
    poll(*fx);
    EXPECT_EQ(asked(COINGECKO_SPOT), 3);
}

TEST_F(FxTest, TestnetAndOfflineNeverFetch) {
    {
        // The chosen network is global. The checks in this block use EXPECT, which carries on
        // after a failure, so set_mainnet is still reached; an ASSERT could return early and leave
        // later tests on testnet.
        set_testnet();
        auto fx = make();
        EXPECT_FALSE(fx->is_supported());
        EXPECT_FALSE(fx->is_enabled());
        fx->run();
        set_mainnet();
    }
    // A null network means offline: the service counts as enabled, yet neither a pass nor a
    // currency change may send a request or fire through the null pointer.
    FxThread offline(*config, nullptr, clock);
    EXPECT_TRUE(offline.is_enabled());
    offline.run();
    offline.set_currency("EUR");
    offline.run();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(network->count("on_quotes"), 0);
}

TEST_F(FxTest, HistoryIsFetchedOncePerDayAndCachedAcrossRestarts) {
    server.set_reply(COINGECKO_USD_HISTORY, reply_with(200, R"({"prices":[[1709337600000,200]]})"));
    config->set_key("history_rates", true, false);
    {
        auto fx = make();
        fx->run();
        ASSERT_TRUE(network->wait_for("on_history", 1));
        EXPECT_EQ(asked(COINGECKO_USD_HISTORY), 1);
        // The file is read as soon as the event arrives, so the service has to write the cache
        // before it fires on_history. The numeric price 200 is stored as the string "200".
        EXPECT_EQ(json::parse(test::read_file(cache("CoinGecko_USD"))),
                  json({{"2024-03-02", "200"}}));
        // Passes within the day ask for spot quotes only. The next pass after the day (the poll
        // timer allows one 150 s after the last) downloads again.
        const double start = *now;
        for (double at : {start + 150, start + 3600, start + DAY - 100}) {
            *now = at;
            fx->run();
        }
        EXPECT_EQ(asked(COINGECKO_USD_HISTORY), 1);
        *now = start + DAY + 50;
        // The last pass was at start + 86300, and 150 seconds later is start + 86450, which is
        // start + DAY + 50: the first moment that meets both the poll timer and the one-day limit.
        fx->run();
        ASSERT_TRUE(network->wait_for("on_history", 2));
        EXPECT_EQ(asked(COINGECKO_USD_HISTORY), 2);
    }

    // After a restart: a file 23 hours old is used as it is; one 25 hours old is fetched again.
    test::write_plain(cache("CoinGecko_USD"), R"({"2024-03-01": "100"})");
    age_file(cache("CoinGecko_USD"), 23 * 3600);
    {
        // A new service has no history in memory, so what it knows must come from the file or a
        // download. Loading from the file fires on_history as well.
        auto fx = make();
        const int before = network->count("on_history");
        fx->run();
        ASSERT_TRUE(network->wait_for("on_history", before + 1));
        EXPECT_EQ(asked(COINGECKO_USD_HISTORY), 2);
        // 1709323200 is 2024-03-01 20:00 UTC. The server's reply holds 2 March only, so a value of
        // 100.00 shows that the cached file was used.
        EXPECT_EQ(fx->historical_value_str(100000000, 1709323200), "100.00");
    }
    age_file(cache("CoinGecko_USD"), 25 * 3600);
    {
        auto fx = make();
        const int before = network->count("on_history");
        fx->run();
        ASSERT_TRUE(network->wait_for("on_history", before + 1));
        EXPECT_EQ(asked(COINGECKO_USD_HISTORY), 3);
        // A download replaces the cached days instead of merging with them: the 1 March entry is
        // gone.
        EXPECT_EQ(json::parse(test::read_file(cache("CoinGecko_USD"))),
                  json({{"2024-03-02", "200"}}));
    }
}

TEST_F(FxTest, SourceChoiceFollowsTheHistorySetting) {
    config->set_key("history_rates", true, false);
    auto fx = make();
    // Kraken is not among the history sources listed at the end of this test, so with history on
    // CoinGecko is chosen, and that name is stored instead of the requested one.
    fx->set_exchange("Kraken");
    EXPECT_EQ(fx->exchange()->name(), "CoinGecko");
    EXPECT_EQ(config->get("use_exchange"), "CoinGecko");

    // The same service obeys the changed setting on its next set_exchange call, without being
    // rebuilt.
    config->set_key("history_rates", false, false);
    fx->set_exchange("Kraken");
    EXPECT_EQ(fx->exchange()->name(), "Kraken");
    EXPECT_EQ(config->get("use_exchange"), "Kraken");
    // An unknown name selects the default source but is stored as given.
    fx->set_exchange("Nowhere");
    EXPECT_EQ(fx->exchange()->name(), "CoinGecko");
    EXPECT_EQ(config->get("use_exchange"), "Nowhere");

    // The real codes BDT and MXN must be listed, and the look-alikes BTD and MXH must not.
    const auto history_ccys = fx->get_currencies(true);
    for (const char* code : {"BDT", "MXN", "USD"})
        EXPECT_NE(std::find(history_ccys.begin(), history_ccys.end(), code), history_ccys.end());
    for (const char* code : {"BTD", "MXH"})
        EXPECT_EQ(std::find(history_ccys.begin(), history_ccys.end(), code), history_ccys.end());
    // Without history the list comes from the currencies.json written in SetUp. With history it
    // does not depend on that file, which mentions neither BDT nor CoinCap.
    EXPECT_EQ(fx->get_currencies(false), (std::vector<std::string>{"EUR", "USD"}));
    EXPECT_EQ(fx->get_exchanges_by_ccy("USD", true),
              (std::vector<std::string>{"CoinCap", "CoinGecko"}));
}

TEST_F(FxTest, HistoricalRatesByUtcDayWithTheSpotFallback) {
    test::UtcCLocale utc;
    server.set_reply(COINGECKO_USD_HISTORY,
                     reply_with(200, R"({"prices":[[1709251200000,100],[1709337600000,200]]})"));
    config->set_key("history_rates", true, false);
    auto fx = make();
    fx->run();
    // Both events are needed: the dated lookups use the history, and the fallback further down
    // uses the spot price of 300.
    ASSERT_TRUE(network->wait_for("on_history", 1));
    ASSERT_TRUE(network->wait_for("on_quotes", 1));

    // 2024-03-01 20:00 UTC is already 2 March east of UTC: the stored UTC day decides. The
    // rest runs in a zone 14 hours east, when the zone database has it.
    EXPECT_EQ(fx->timestamp_rate(1709323200), Decimal(int64_t(100)));
    // An unknown TZ name can quietly act as UTC, so the zone file is looked for first.
    const bool zone_known = std::filesystem::exists("/usr/share/zoneinfo/Pacific/Kiritimati");
    if (zone_known) {
        setenv("TZ", "Pacific/Kiritimati", 1);
        // localtime_r need not notice a changed TZ by itself; tzset makes the new zone take
        // effect.
        tzset();
        const time_t t = 1709323200;
        std::tm local{};
        ASSERT_TRUE(localtime_r(&t, &local));
        // 20:00 UTC plus 14 hours is 10:00 on 2 March. A lookup by local date would now return 200
        // instead of 100.
        ASSERT_EQ(std::pair(local.tm_mday, local.tm_hour), std::pair(2, 10))
            << "TZ=Pacific/Kiritimati did not take effect";
        EXPECT_EQ(fx->timestamp_rate(1709323200), Decimal(int64_t(100)));
    }
    EXPECT_EQ(fx->historical_value_str(150000000, 1709323200), "150.00");

    // The flag stays false while answers come from stored days and turns true once a spot price
    // has stood in for one.
    EXPECT_FALSE(fx->history_used_spot());
    const auto t = int64_t(now->load());
    // The stored days are in March 2024 and the clock starts at the real time, so yesterday has no
    // stored rate and takes the spot price, 300. A week back is too old for that and gives no
    // value.
    EXPECT_EQ(fx->historical_value_str(100000000, t - int64_t(DAY)), "300.00");
    EXPECT_TRUE(fx->history_used_spot());
    EXPECT_EQ(fx->historical_value_str(100000000, t - 7 * int64_t(DAY)), "No data");
    EXPECT_EQ(fx->historical_value(100000000, t - 7 * int64_t(DAY)), std::nullopt);
    // Skipping comes last so that the checks above run even without the zone file.
    if (!zone_known)
        GTEST_SKIP() << "no Pacific/Kiritimati in /usr/share/zoneinfo (package tzdata): "
                        "everything ran as UTC";
}

// Spot replies for a rebuild of the currencies table: BitStamp and CoinGecko answer, every other
// source fails, and a zero rate is no quote.
const std::map<std::string, std::vector<std::string>> REBUILT_TABLE = {{"BitStamp", {"EUR", "USD"}},
                                                                       {"CoinGecko", {"USD"}}};

// CoinGecko's reply is the one from SetUp, which prices USD only. BitStamp's BTC price of 0 is why
// its row in the table lists just EUR and USD.
void serve_currency_quotes(test::CashAcctLookupServer& server) {
    server.set_reply("/v2/ticker/?book=bch_btc", reply_with(500, "{}"));
    server.set_reply("/api/v2/ticker/bchusd", reply_with(200, R"({"last":"300"})"));
    server.set_reply("/api/v2/ticker/bcheur", reply_with(200, R"({"last":"280"})"));
    server.set_reply("/api/v2/ticker/bchbtc", reply_with(200, R"({"last":"0"})"));
    server.set_default_reply(reply_with(500, "{}"));
}

TEST_F(FxTest, CurrenciesTableRebuild) {
    serve_currency_quotes(server);
    const auto path = dir / "rebuilt" / "currencies.json";
    std::filesystem::create_directories(path.parent_path());
    set_currencies_path(path);

    test::VerboseCapture capture;
    const auto table = rebuild_currencies(*config);
    const std::string log = capture.finish();
    EXPECT_NE(log.find("BitStamp ok"), std::string::npos);
    EXPECT_NE(log.find("CoinGecko ok"), std::string::npos);
    EXPECT_NE(log.find("Bitso error"), std::string::npos);
    EXPECT_EQ(table, REBUILT_TABLE);
    // The file must match the table's JSON text with an indent of 4, not merely parse to the same
    // content.
    EXPECT_EQ(test::read_file(path), json(REBUILT_TABLE).dump(4));

    // A table that cannot be written is still used for the run.
    test::write_plain(dir / "plain", "");
    // dir / "plain" is a regular file, so nothing can be created beneath it and the write has to
    // fail.
    set_currencies_path(dir / "plain" / "currencies.json");
    rebuild_currencies(*config);
    auto fx = make();
    EXPECT_EQ(fx->get_currencies(false), (std::vector<std::string>{"EUR", "USD"}));
    // The SetUp table lists EUR under CoinGecko, so BitStamp as the only answer shows that the
    // rebuilt table is in use.
    EXPECT_EQ(fx->get_exchanges_by_ccy("EUR", false), std::vector<std::string>{"BitStamp"});
}

// An unreadable table is rebuilt in the background by the first service built online; offline
// the service leaves it alone and asks no one.
TEST_F(FxTest, UnreadableCurrenciesTableIsRebuiltByTheService) {
    serve_currency_quotes(server);
    // Cut off in the middle of a string, so it cannot parse as JSON.
    const std::string torn = R"({"CoinGecko": ["EU)";
    test::write_plain(dir / "currencies.json", torn);
    set_currencies_path(dir / "currencies.json");

    FxThread offline(*config, nullptr, clock);
    EXPECT_TRUE(offline.get_currencies(false).empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(test::read_file(dir / "currencies.json"), torn);

    // Building the service is enough to start the rebuild; run() is never called here.
    auto fx = make();
    // The rebuild runs in the background, so the file is polled until it holds the complete
    // expected text; a partly written file does not match.
    ASSERT_TRUE(test::wait_until(
        [&] { return test::read_file(dir / "currencies.json") == json(REBUILT_TABLE).dump(4); }));
    EXPECT_GT(asked("/api/v2/ticker/bchusd"), 0);
    // The file torn again, so that only the table the rebuild keeps for the run can answer: the
    // test also waits for the rebuild's last step, which would otherwise outlive it.
    test::write_plain(dir / "currencies.json", torn);
    EXPECT_TRUE(test::wait_until([&] {
        return fx->get_exchanges_by_ccy("EUR", false) == std::vector<std::string>{"BitStamp"};
    }));
}

} // namespace
} // namespace zelvar
