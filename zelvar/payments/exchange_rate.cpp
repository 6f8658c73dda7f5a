/*
 * Gets the price of Bitcoin Cash in other currencies from public web services and turns wallet
 * amounts into text at those prices, both at the current price and at the price of a past day. The
 * caller runs FxThread::run() again and again; when the poll time has come it has the current
 * ExchangeBase start background threads, which download, parse and then publish a whole new Rates
 * map under a mutex. Readers take a shared pointer to the published map, so a slow download
 * doesn't block them. Changing the currency or the exchange resets the poll time to zero, which
 * makes the next run() fetch at once. A separate process-wide table, loaded from a JSON file or
 * rebuilt by asking the sources, tells which currencies each source quotes.
 */
#include "zelvar/payments/exchange_rate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "zelvar/base/atomic_file.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/program_files.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/networks.h"
#include "zelvar/network/http_client.h"
#include "zelvar/wallet/wallet_network.h"

namespace zelvar {

namespace {

// Given to each request separately. A source's requests run one after another, so one with three
// URLs can use this allowance three times.
constexpr std::chrono::seconds FETCH_TIMEOUT{10};
// Rate and history replies are small; anything larger is refused before it fills memory.
constexpr size_t MAX_REPLY_BYTES = 4 * 1024 * 1024;

// Turns an unreadable file into an exception, so that the cache and currency readers handle it in
// the same catch as malformed JSON.
std::string read_file_text(const std::filesystem::path& path) {
    if (auto text = read_whole_file(path))
        return std::move(*text);
    throw Error("Cannot open " + path.string());
}

// Changes ASCII letters only and doesn't depend on the process locale.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

// A source needs both a history request and the currency in its list. The comparison is exact, so
// codes must be in upper case as in the table.
bool source_has_history(const ExchangeSource& source, std::string_view ccy) {
    const auto& list = source.history_currencies;
    return source.history && std::find(list.begin(), list.end(), ccy) != list.end();
}

// Throws on anything that doesn't convert, so one bad rate makes the reader reject the whole reply
// rather than publish part of it.
Decimal rate_of(const json& value) {
    auto d = decimal_from_json(value);
    if (!d)
        throw ValueError("not a rate: " + value.dump());
    return *d;
}

// Blocks until the reply is in, so it belongs on a background thread. A failed request, any status
// but 200 and malformed JSON all leave as exceptions for the caller's catch.
json fetch_json(const std::string& url) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {"User-Agent: Zelvar"};
    request.timeout = FETCH_TIMEOUT;
    request.max_body_bytes = MAX_REPLY_BYTES;
    const HttpResponse response = http_request(request);
    if (response.status != 200)
        throw Error("Response status: " + std::to_string(response.status));
    return json_decode(response.body);
}

// Pairs replies with currencies by position: the first reply belongs to the first code. The codes
// must therefore stand in the same order as the source's spot requests; with too few replies at()
// throws.
Rates last_of(const std::vector<json>& r, std::initializer_list<const char*> ccys) {
    Rates out;
    size_t i = 0;
    for (const char* ccy : ccys)
        out[ccy] = rate_of(r.at(i++).at("last"));
    return out;
}

// Milliseconds since the epoch, as both history replies give them, to the UTC day.
std::string day_of_millis(const json& millis) {
    // A time given as text or as a fraction is rejected here rather than converted to some other
    // day.
    if (!millis.is_number_integer())
        throw ValueError("not a time: " + millis.dump());
    // For example 1500000000000 ms becomes 1500000000 s, which is the day "2017-07-14".
    return utc_day_text(millis.get<int64_t>() / 1000);
}

// Each entry gives, in order, the name, the spot requests, the reader of their replies, the
// history request, the reader of its reply and the currencies the history covers. A source without
// history has nullopt, nullptr and an empty list in the last three places. The spot reader gets
// its replies in the order of the requests.
std::vector<ExchangeSource> make_sources() {
    auto req = [](const char* host_name, const char* host, std::string path) {
        return SourceRequest{host_name, host, std::move(path)};
    };
    std::vector<ExchangeSource> s;
    s.push_back(
        {"BitcoinAverage",
         {req("BitcoinAverage", "apiv2.bitcoinaverage.com", "/indices/global/ticker/short")},
         [](const std::vector<json>& r) {
             Rates out;
             for (const auto& [key, value] : r.at(0).items()) {
                 // This member sits among the tickers but holds no "last" value, so reading it as
                 // a ticker would fail the whole reply.
                 if (key == "timestamp")
                     continue;
                 std::string ccy = key;
                 // Leaves the other currency of the pair as the key: "BCHUSD" becomes "USD".
                 for (size_t p; (p = ccy.find("BCH")) != std::string::npos;)
                     ccy.erase(p, 3);
                 out[ccy] = rate_of(value.at("last"));
             }
             return out;
         },
         std::nullopt,
         nullptr,
         {}});
    s.push_back({"BitPay",
                 {req("BitPay", "bitpay.com", "/rates/BCH")},
                 [](const std::vector<json>& r) {
                     Rates out;
                     for (const json& row : r.at(0).at("data"))
                         out[row.at("code").get<std::string>()] = rate_of(row.at("rate"));
                     return out;
                 },
                 std::nullopt,
                 nullptr,
                 {}});
    s.push_back({"Bitso",
                 {req("Bitso", "api.bitso.com", "/v2/ticker/?book=bch_btc")},
                 [](const std::vector<json>& r) { return last_of(r, {"BTC"}); },
                 std::nullopt,
                 nullptr,
                 {}});
    s.push_back({"BitStamp",
                 {req("BitStamp", "www.bitstamp.net", "/api/v2/ticker/bchusd"),
                  req("BitStamp", "www.bitstamp.net", "/api/v2/ticker/bcheur"),
                  req("BitStamp", "www.bitstamp.net", "/api/v2/ticker/bchbtc")},
                 [](const std::vector<json>& r) {
                     return last_of(r, {"USD", "EUR", "BTC"});
                 },
                 std::nullopt,
                 nullptr,
                 {}});
    s.push_back({"Coinbase",
                 {req("Coinbase", "api.coinbase.com", "/v2/exchange-rates?currency=BCH")},
                 [](const std::vector<json>& r) {
                     Rates out;
                     for (const auto& [ccy, rate] : r.at(0).at("data").at("rates").items())
                         out[ccy] = rate_of(rate);
                     return out;
                 },
                 std::nullopt,
                 nullptr,
                 {}});
    s.push_back({"Kraken",
                 {req("Kraken", "api.kraken.com", "/0/public/Ticker?pair=BCHEUR,BCHUSD")},
                 [](const std::vector<json>& r) {
                     Rates out;
                     for (const auto& [pair, ticker] : r.at(0).at("result").items()) {
                         // Without this check the unsigned subtraction below would wrap round for
                         // a shorter name. The last three characters are the currency, so a name
                         // ending in "EUR" is stored under "EUR".
                         if (pair.size() < 3)
                             throw ValueError("bad pair: " + pair);
                         out[pair.substr(pair.size() - 3)] = rate_of(ticker.at("c").at(0));
                     }
                     return out;
                 },
                 std::nullopt,
                 nullptr,
                 {}});
    s.push_back(
        {"CoinCap",
         {req("CoinCap", "api.coincap.io", "/v2/rates/bitcoin-cash/")},
         [](const std::vector<json>& r) {
             return Rates{{"USD", rate_of(r.at(0).at("data").at("rateUsd"))}};
         },
         req("CoinCap", "api.coincap.io", "/v2/assets/bitcoin-cash/history?interval=d1&limit=2000"),
         [](const json& reply) {
             Rates out;
             // Rows are keyed by UTC day, so if two rows fall on one day the later one in the
             // reply replaces the earlier.
             for (const json& row : reply.at("data"))
                 out[day_of_millis(row.at("time"))] = rate_of(row.at("priceUsd"));
             return out;
         },
         {"USD"}});
    // The "%s" in the history path is filled in by source_url with the currency wanted, so one
    // entry serves the whole currency list below.
    s.push_back(
        {"CoinGecko",
         {req("CoinGecko", "api.coingecko.com",
              "/api/v3/coins/bitcoin-cash?localization=False&sparkline=false")},
         [](const std::vector<json>& r) {
             Rates out;
             // The codes are put in upper case because the look-ups elsewhere compare them exactly
             // with codes such as "USD".
             for (const auto& [ccy, rate] : r.at(0).at("market_data").at("current_price").items())
                 out[upper(ccy)] = rate_of(rate);
             return out;
         },
         req("CoinGecko", "api.coingecko.com",
             "/api/v3/coins/bitcoin-cash/market_chart?vs_currency=%s&days=max"),
         [](const json& reply) {
             Rates out;
             // Each point is a pair of time and price. Several points of one UTC day collapse into
             // one entry, and the last in the reply wins.
             for (const json& point : reply.at("prices"))
                 out[day_of_millis(point.at(0))] = rate_of(point.at(1));
             return out;
         },
         // Bangladeshi taka and Mexican peso by their ISO codes.
         {"AED", "ARS", "AUD", "BDT", "BHD", "BMD", "BRL", "BTC", "CAD", "CHF", "CLP", "CNY", "CZK",
          "DKK", "ETH", "EUR", "GBP", "HKD", "HUF", "IDR", "ILS", "INR", "JPY", "KRW", "KWD", "LKR",
          "LTC", "MMK", "MXN", "MYR", "NOK", "NZD", "PHP", "PKR", "PLN", "RUB", "SAR", "SEK", "SGD",
          "THB", "TRY", "TWD", "USD", "VEF", "VND", "XAG", "XAU", "XDR", "ZAR"}});
    // Derives the peso price from two services, so the order of the requests matters: reply 0 is
    // the dollar price of the coin, reply 1 the dollar value of one peso.
    s.push_back({"BitstampYadio",
                 {req("BitstampYadio", "www.bitstamp.net", "/api/v2/ticker/bchusd"),
                  req("Yadio", "api.yadio.io", "/exrates/ARS")},
                 [](const std::vector<json>& r) {
                     const Decimal usd = rate_of(r.at(0).at("last"));
                     const Decimal ars_in_usd = rate_of(r.at(1).at("ARS").at("USD"));
                     // With the coin at 300 USD and one ARS worth 0.001 USD this gives 300000 ARS.
                     return Rates{{"ARS", usd.divided(ars_in_usd, 18).without_trailing_zeros()}};
                 },
                 std::nullopt,
                 nullptr,
                 {}});
    return s;
}

// The first request that fails ends the whole fetch, because the reader needs the full set of
// replies. The URLs come in as finished strings, so a thread running this doesn't touch the
// configuration.
Rates fetch_spot(const ExchangeSource& source, const std::vector<std::string>& urls) {
    std::vector<json> replies;
    for (const auto& url : urls)
        replies.push_back(fetch_json(url));
    return source.read_spot(replies);
}

std::vector<std::string> spot_urls(const SimpleConfig& config, const ExchangeSource& source) {
    std::vector<std::string> urls;
    for (const auto& r : source.spot)
        urls.push_back(source_url(config, r));
    return urls;
}

constexpr ThreadOptions FETCH_THREAD{.may_write_wallet = false, .keeps_process_alive = false};

// The modification time of a file, in seconds; absent when it cannot be read.
std::optional<double> modification_time(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    // Seconds with a fraction, so that the value can be compared directly with clock_now().
    return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
}

// An unreadable file, bad JSON, an empty object and a single bad rate all count as having no
// cache, which makes the caller download the history if it has a URL.
std::optional<Rates> read_cache(const std::filesystem::path& path) {
    try {
        const std::string text = read_file_text(path);
        const json j = json_decode(text);
        if (!j.is_object() || j.empty())
            return std::nullopt;
        Rates out;
        for (const auto& [day, rate] : j.items())
            out[day] = rate_of(rate);
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A failed write is only reported. The caller still publishes the rates it has just downloaded.
void write_cache(const std::filesystem::path& path, const Rates& rates) {
    try {
        json j = json::object();
        for (const auto& [day, rate] : rates)
            j[day] = rate;
        write_file_atomic(path, j.dump(), FileMode::keep_existing);
    } catch (const std::exception& e) {
        print_error("[exchange_rate]", "cannot write", path.string(), e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// The currencies table

struct CurrencyTable {
    Mutex mutex;
    // When empty, the currencies.json among the program's data files is used.
    std::optional<std::filesystem::path> path GUARDED_BY(mutex);
    bool loaded GUARDED_BY(mutex) = false;
    std::map<std::string, std::vector<std::string>> table GUARDED_BY(mutex);
};

// Built on first use, which the language makes safe between threads, and shared by the whole
// process.
CurrencyTable& currency_table() {
    static CurrencyTable t;
    return t;
}

std::optional<std::map<std::string, std::vector<std::string>>>
read_currencies(const std::filesystem::path& path) {
    try {
        const json j = json::parse(read_file_text(path));
        return j.get<std::map<std::string, std::vector<std::string>>>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The table, read once per process; false when the file could not be read.
bool load_currencies() {
    CurrencyTable& t = currency_table();
    MutexLock g(t.mutex);
    // The mutex stays held while the file is read, so callers arriving together wait for one read
    // instead of each doing their own. A failed read leaves loaded false, and the next call tries
    // again.
    if (t.loaded)
        return true;
    const std::filesystem::path path =
        t.path.value_or(program_file_path("currencies.json", ProgramFileKind::data));
    if (auto table = read_currencies(path)) {
        t.table = std::move(*table);
        t.loaded = true;
    }
    return t.loaded;
}

// Returns a copy, so callers can walk it without the lock while a rebuild replaces the table. The
// copy is empty when the table could not be loaded.
std::map<std::string, std::vector<std::string>> known_currencies() {
    load_currencies();
    CurrencyTable& t = currency_table();
    MutexLock g(t.mutex);
    return t.table;
}

// Set while a background rebuild started by an FxThread is running, so that a second FxThread in
// the process doesn't start another.
std::atomic<bool> rebuilding{false};

} // namespace

// Holds only the currencies whose number of decimals is fixed here; for others the caller's
// default applies. The transparent comparison lets amount_text search with a string_view without
// making a string.
const std::map<std::string, int, std::less<>> CCY_PRECISIONS = {
    {"BHD", 3}, {"BIF", 0}, {"BYR", 0}, {"CLF", 4}, {"CLP", 0}, {"CVE", 0}, {"DJF", 0}, {"GNF", 0},
    {"IQD", 3}, {"ISK", 0}, {"JOD", 3}, {"JPY", 0}, {"KMF", 0}, {"KRW", 0}, {"KWD", 3}, {"LYD", 3},
    {"MGA", 1}, {"MRO", 1}, {"OMR", 3}, {"PYG", 0}, {"RWF", 0}, {"TND", 3}, {"UGX", 0}, {"UYI", 0},
    {"VND", 0}, {"VUV", 0}, {"XAF", 0}, {"XAU", 4}, {"XOF", 0}, {"XPF", 0}};

// Built once and not changed afterwards. Worker threads and ExchangeBase objects keep references
// to its entries, so the vector must not be altered or moved.
const std::vector<ExchangeSource>& exchange_sources() {
    static const std::vector<ExchangeSource> sources = make_sources();
    return sources;
}

// The match is exact and the pointer refers to the static table, so the caller doesn't own it.
// Null means the name is unknown.
const ExchangeSource* find_exchange_source(std::string_view name) {
    for (const auto& s : exchange_sources())
        if (s.name == name)
            return &s;
    return nullptr;
}

// A text value in the configuration under "fx_host_" plus the host name replaces the built-in
// host; a value of another type is ignored. Only the first "%s" of the path is replaced, so
// "vs_currency=%s&days=max" with "EUR" becomes "vs_currency=EUR&days=max".
std::string source_url(const SimpleConfig& config, const SourceRequest& request,
                       std::string_view ccy) {
    const json host = config.get("fx_host_" + request.host_name);
    std::string path = request.path;
    if (const size_t p = path.find("%s"); p != std::string::npos)
        path.replace(p, 2, ccy);
    return "https://" + (host.is_string() ? host.get<std::string>() : request.default_host) + path;
}

std::string utc_day_text(int64_t timestamp) {
    // Days since 1970-01-01 to the civil date (proleptic Gregorian), without the C library's
    // time-zone state: this runs once per history row.
    int64_t z = timestamp >= 0 ? timestamp / 86400 : (timestamp - 86399) / 86400;
    // Moves the origin from 1970-01-01 to 0000-03-01. Years counted from March have the leap day
    // at their end, which keeps the month arithmetic regular. The division above rounds down, so
    // second -1 falls on day -1, 1969-12-31.
    z += 719468;
    // An era is 400 years, or 146097 days, after which the calendar repeats. The adjustment for
    // negative days again rounds down, which keeps doe within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The corrections take out the leap days before dividing by 365. For day 17361 since 1970, z
    // is 736829, era 5 and doe 6344, so yoe is 6340 / 365 = 17.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month number with March as 0. In the same example doy is 135, mp is 677 / 153 = 4 and the
    // day is 135 - 122 + 1 = 14.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // Turns the March-based month back: 4 becomes July, while 10 and 11 become January and
    // February.
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    // The example ends as 17 + 2000, giving "2017-07-14".
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    // Large enough for any input: three numbers of at most 20 characters, two dashes and the
    // terminator make 63.
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d));
    return text;
}

// ---------------------------------------------------------------------------------------------
// ExchangeBase

struct ExchangeBase::State {
    // Refers to an entry of the static source table, so it stays valid for a worker that outlives
    // the ExchangeBase.
    const ExchangeSource& source;
    const Callback on_quotes;
    const Callback on_history;
    mutable Mutex mutex;
    // Starts as an empty map, not null, so readers can search it unchecked. A published map isn't
    // modified; an update puts a new one in its place, and a reader holding the old one can finish
    // with it.
    std::shared_ptr<const Rates> quotes GUARDED_BY(mutex) = std::make_shared<const Rates>();
    // By currency: the rates by UTC day, and the time they date from, which is the cache file's
    // modification time or the time of the download.
    std::map<std::string, std::pair<std::shared_ptr<const Rates>, double>>
        history GUARDED_BY(mutex);

    State(const ExchangeSource& s, Callback q, Callback h)
        : source(s), on_quotes(std::move(q)), on_history(std::move(h)) {}
};

// The state is held by shared pointer because worker threads capture it and may still be running
// after this object is gone.
ExchangeBase::ExchangeBase(const ExchangeSource& source, Callback on_quotes, Callback on_history)
    : source_(source),
      state_(std::make_shared<State>(source, std::move(on_quotes), std::move(on_history))) {}

bool ExchangeBase::has_history(std::string_view ccy) const {
    return source_has_history(source_, ccy);
}

std::shared_ptr<const Rates> ExchangeBase::quotes() const {
    MutexLock g(state_->mutex);
    return state_->quotes;
}

// Null means that no history has been published for this currency yet.
std::shared_ptr<const Rates> ExchangeBase::history(const std::string& ccy) const {
    MutexLock g(state_->mutex);
    auto it = state_->history.find(ccy);
    return it == state_->history.end() ? nullptr : it->second.first;
}

// Gives 0 when no history is held, which makes it look out of date to run() and so leads to a
// request.
double ExchangeBase::history_timestamp(const std::string& ccy) const {
    MutexLock g(state_->mutex);
    auto it = state_->history.find(ccy);
    return it == state_->history.end() ? 0 : it->second.second;
}

// Returns at once. The thread captures the shared state and not this object, and its result
// arrives through on_quotes.
void ExchangeBase::update(std::vector<std::string> urls) {
    start_thread(
        "fx quotes",
        [state = state_, urls = std::move(urls)] {
            try {
                auto fresh = std::make_shared<const Rates>(fetch_spot(state->source, urls));
                MutexLock g(state->mutex);
                // Reached only when all requests and the parsing succeeded; after a failure the
                // previous quotes stay in place.
                state->quotes = std::move(fresh);
            } catch (const std::exception& e) {
                print_error("[exchange_rate]", "failed fx quotes:", e.what());
            }
            // Called after a failure as well. The lock ended with the try block, so the callback
            // can read quotes() without blocking on it.
            if (state->on_quotes)
                state->on_quotes();
        },
        FETCH_THREAD);
}

std::shared_ptr<const Rates>
ExchangeBase::get_historical_rates(const std::string& ccy, std::optional<std::string> url,
                                   std::optional<std::filesystem::path> cache, const Clock& clock) {
    // What is already held is returned straight away, possibly null or out of date. A fresher
    // history comes later through on_history, so callers should read history() again then.
    const std::shared_ptr<const Rates> held = history(ccy);
    const double now = clock_now(clock);
    // No thread is started when the held history is recent enough or the source has none for this
    // currency.
    if ((held && now - history_timestamp(ccy) < FxThread::HISTORY_MAX_AGE) || !has_history(ccy))
        return held;
    auto body = [state = state_, ccy, url = std::move(url), cache = std::move(cache), clock] {
        std::optional<Rates> rates;
        double timestamp = 0;
        if (cache) {
            rates = read_cache(*cache);
            // The file's own time counts as the age of its rates, so a cache left by an earlier
            // run of the program can still spare a download.
            timestamp = modification_time(*cache).value_or(0);
        }
        const double now = clock_now(clock);
        // Downloads when the cache is missing or too old. Without a URL, as when offline, a cache
        // of any age is published with its old time, so it still counts as stale later.
        if ((!rates || now - timestamp >= FxThread::HISTORY_MAX_AGE) && url) {
            try {
                Rates fetched = state->source.read_history(fetch_json(*url));
                // Thrown before the cache is written, so an empty reply can't replace a usable
                // file.
                if (fetched.empty())
                    throw Error("received empty history for " + ccy);
                if (cache)
                    write_cache(*cache, fetched);
                rates = std::move(fetched);
                timestamp = now;
            } catch (const std::exception& e) {
                print_error("[exchange_rate]", "failed fx history:", e.what());
                // A failed download ends the thread here: the held history and its time stay as
                // they were, and on_history isn't called.
                return;
            }
        }
        if (!rates)
            return;
        {
            // The map is made before the lock is taken, and the block releases the lock before
            // on_history runs, so the callback can call history().
            auto shared = std::make_shared<const Rates>(std::move(*rates));
            MutexLock g(state->mutex);
            state->history[ccy] = {std::move(shared), timestamp};
        }
        if (state->on_history)
            state->on_history();
    };
    start_thread("fx history", std::move(body), FETCH_THREAD);
    return held;
}

// ---------------------------------------------------------------------------------------------
// The currencies table

void set_currencies_path(std::optional<std::filesystem::path> path) {
    CurrencyTable& t = currency_table();
    MutexLock g(t.mutex);
    t.path = std::move(path);
    t.loaded = false;
    t.table.clear();
}

std::filesystem::path currencies_path() {
    CurrencyTable& t = currency_table();
    MutexLock g(t.mutex);
    return t.path.value_or(program_file_path("currencies.json", ProgramFileKind::data));
}

namespace {

using SpotUrls = std::vector<std::vector<std::string>>; // per source, in table order

// Built on the calling thread before any worker starts, so the workers don't read the
// configuration. Entry i belongs to source i of exchange_sources().
SpotUrls all_spot_urls(const SimpleConfig& config) {
    SpotUrls urls;
    for (const auto& source : exchange_sources())
        urls.push_back(spot_urls(config, source));
    return urls;
}

// Asks the sources in parallel, one thread each, and blocks until the last has answered or failed.
// It then writes the file and replaces the table in memory.
std::map<std::string, std::vector<std::string>> rebuild_currencies_from(const SpotUrls& urls) {
    const auto& sources = exchange_sources();
    struct Answers {
        Mutex mutex;
        std::condition_variable cv;
        size_t pending GUARDED_BY(mutex) = 0;
        std::map<std::string, std::vector<std::string>> table GUARDED_BY(mutex);
    };
    // Shared because the last worker may still be leaving notify_all or releasing the mutex when
    // the waiting thread wakes and returns from this function.
    auto answers = std::make_shared<Answers>();
    {
        MutexLock g(answers->mutex);
        // Set before the first thread starts; a fast worker would otherwise decrement an unsigned
        // zero.
        answers->pending = sources.size();
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        start_thread(
            "fx currencies",
            [answers, &source = sources[i], urls = urls[i]] {
                std::optional<std::vector<std::string>> codes;
                try {
                    std::vector<std::string> list;
                    for (const auto& [ccy, rate] : fetch_spot(source, urls))
                        if (ccy.size() == 3 && !rate.is_zero())
                            list.push_back(ccy);
                    codes = std::move(list);
                } catch (const std::exception&) {
                }
                print_error("[exchange_rate]", source.name, codes ? "ok" : "error");
                MutexLock g(answers->mutex);
                // A source that failed gets no entry at all, which differs from one that answered
                // with an empty list.
                if (codes)
                    answers->table[source.name] = std::move(*codes);
                // Must happen for a failed source as well, or the wait below would not end.
                --answers->pending;
                answers->cv.notify_all();
            },
            FETCH_THREAD);
    }
    std::map<std::string, std::vector<std::string>> table;
    {
        UniqueLock g(answers->mutex);
        // The predicate covers spurious wake-ups, and also workers that finished before the wait
        // began.
        answers->cv.wait(g.native(),
                         [&]() REQUIRES(answers->mutex) { return answers->pending == 0; });
        table = answers->table;
    }
    const std::filesystem::path path = currencies_path();
    try {
        write_file_atomic(path, json(table).dump(4), FileMode::keep_existing);
    } catch (const std::exception& e) {
        // The table still takes effect for this process when the file can't be written.
        print_error("[exchange_rate]", "cannot write", path.string(), e.what());
    }
    CurrencyTable& t = currency_table();
    MutexLock g(t.mutex);
    t.table = table;
    t.loaded = true;
    return table;
}

} // namespace

// Blocks for as long as the slowest source takes.
std::map<std::string, std::vector<std::string>> rebuild_currencies(const SimpleConfig& config) {
    return rebuild_currencies_from(all_spot_urls(config));
}

// ---------------------------------------------------------------------------------------------
// FxThread

FxThread::FxThread(SimpleConfig& config, std::shared_ptr<WalletNetwork> network, Clock clock)
    : config_(config), network_(network), online_(network != nullptr), clock_(std::move(clock)),
      cache_dir_(config.path ? std::optional(*config.path / "cache") : std::nullopt) {
    if (cache_dir_) {
        // A failure here is only reported. Without the directory the cache reads and writes fail
        // in turn, and those failures are handled where they occur.
        try {
            make_dir(*cache_dir_);
        } catch (const std::exception& e) {
            print_error("cannot make", cache_dir_->string(), e.what());
        }
    }
    {
        MutexLock g(mutex_);
        // Must come before set_exchange, which checks whether the new source has history for ccy_.
        ccy_ = get_currency();
    }
    set_exchange(config_exchange());
    // The exchange(true) stands last so that the flag is set only when the other conditions hold
    // and the thread will really be started to clear it.
    if (!load_currencies() && is_supported() && online_ && !rebuilding.exchange(true)) {
        start_thread(
            "fx currencies",
            [urls = all_spot_urls(config)] {
                rebuild_currencies_from(urls);
                rebuilding = false;
            },
            FETCH_THREAD);
    }
}

// Prices apply to main-net coins only. The networks are compared by address, so net() has to
// return the MainNet object itself.
bool FxThread::is_supported() const { return &net() == &MainNet; }

// Fiat display is on unless the configuration says otherwise, since a missing key reads as true.
bool FxThread::is_enabled() const {
    return is_supported() && json_truthy(config_.get("use_exchange_rate", true));
}

void FxThread::set_enabled(bool on) { config_.set_key("use_exchange_rate", on); }

bool FxThread::get_history_config() const { return json_truthy(config_.get("history_rates")); }

void FxThread::set_history_config(bool on) { config_.set_key("history_rates", on); }

bool FxThread::get_fiat_address_config() const { return json_truthy(config_.get("fiat_address")); }

void FxThread::set_fiat_address_config(bool on) { config_.set_key("fiat_address", on); }

// A missing or non-text value falls back to the default currency.
std::string FxThread::get_currency() const {
    const json c = config_.get("currency");
    return c.is_string() ? c.get<std::string>() : std::string(default_currency);
}

std::string FxThread::config_exchange() const {
    const json e = config_.get("use_exchange");
    return e.is_string() ? e.get<std::string>() : std::string(default_exchange);
}

bool FxThread::show_history() const {
    if (!is_enabled() || !get_history_config())
        return false;
    MutexLock g(mutex_);
    return exchange_->has_history(ccy_);
}

// One file per source and currency, such as "CoinGecko_EUR", so switching either doesn't mix
// histories. Absent when the configuration has no directory.
std::optional<std::filesystem::path> FxThread::cache_file(const std::string& ccy) const {
    if (!cache_dir_)
        return std::nullopt;
    return *cache_dir_ / (exchange()->name() + "_" + ccy);
}

// Absent when offline, which leaves the history worker with the cache file alone.
std::optional<std::string> FxThread::history_url(const ExchangeSource& source,
                                                 const std::string& ccy) const {
    if (!online_ || !source.history)
        return std::nullopt;
    return source_url(config_, *source.history, ccy);
}

// Cheap to call often: before the poll time it returns without doing anything. The downloads it
// starts run on other threads.
void FxThread::run() {
    if (!is_enabled())
        return;
    const double now = clock_now(clock_);
    std::string ccy;
    std::shared_ptr<ExchangeBase> exchange;
    bool forced;
    {
        MutexLock g(mutex_);
        // The check and the move to the next poll time share one lock, so two callers can't both
        // start the same poll.
        if (now < timeout_)
            return;
        ccy = ccy_;
        exchange = exchange_;
        // Read before the next line overwrites the time. Zero is the mark left by set_currency,
        // set_exchange or a caller of set_timeout.
        forced = timeout_ == 0;
        timeout_ = now + POLL_SECONDS;
    }
    if (online_)
        exchange->update(spot_urls(config_, exchange->source()));
    // Runs after the lock is released, because show_history() and cache_file() take mutex_
    // themselves. While no history is held its time is 0, so the request is repeated at each poll
    // until one arrives.
    if (show_history() && (forced || now - exchange->history_timestamp(ccy) >= HISTORY_MAX_AGE))
        exchange->get_historical_rates(ccy, history_url(exchange->source(), ccy), cache_file(ccy),
                                       clock_);
}

void FxThread::set_currency(const std::string& ccy) {
    {
        MutexLock g(mutex_);
        ccy_ = ccy;
        // Makes the next run() poll at once, so that a history for the new currency is requested
        // without waiting for the normal interval.
        timeout_ = 0;
    }
    if (get_currency() != ccy)
        config_.set_key("currency", ccy);
    // Listeners are told although nothing was downloaded: the quotes already held may contain the
    // new currency, so displayed amounts change now.
    if (auto network = network_.lock())
        network->trigger_callback("on_quotes", {});
}

// An unknown name falls back to the default source, so default_exchange has to name an entry of
// the source table.
void FxThread::set_exchange(const std::string& name) {
    const ExchangeSource* source = find_exchange_source(name);
    if (!source)
        source = find_exchange_source(default_exchange);
    if (config_exchange() != name)
        config_.set_key("use_exchange", name);
    // The callbacks hold only a weak reference, so a download still in progress doesn't keep the
    // network object alive; once that is gone the event is dropped.
    auto fire = [network = network_](const char* event) {
        return [network, event] {
            if (auto n = network.lock())
                n->trigger_callback(event, {});
        };
    };
    auto exchange = std::make_shared<ExchangeBase>(*source, fire("on_quotes"), fire("on_history"));
    const std::string current = ccy();
    // When history is wanted but the chosen source has none for the current currency, the default
    // source is taken instead and stored in the configuration. The name test stops the recursion
    // after one step, even if the default lacks the currency too.
    if (get_history_config() && !exchange->has_history(current) &&
        source->name != default_exchange) {
        set_exchange(std::string(default_exchange));
        return;
    }
    // The new object starts with empty quotes, so the zero time makes the next run() fill them.
    // Downloads begun by the old object finish into its own state and can't mix with the new
    // source's rates.
    MutexLock g(mutex_);
    exchange_ = std::move(exchange);
    timeout_ = 0;
}

// The set removes codes offered by several sources and leaves the result sorted. With history the
// codes come from the source table, otherwise from the currencies table.
std::vector<std::string> FxThread::get_currencies(bool history) const {
    std::set<std::string> codes;
    if (history) {
        for (const auto& s : exchange_sources())
            if (s.history)
                codes.insert(s.history_currencies.begin(), s.history_currencies.end());
    } else {
        for (const auto& [name, list] : known_currencies())
            codes.insert(list.begin(), list.end());
    }
    return {codes.begin(), codes.end()};
}

std::vector<std::string> FxThread::get_exchanges_by_ccy(const std::string& ccy,
                                                        bool history) const {
    std::vector<std::string> names;
    if (history) {
        for (const auto& s : exchange_sources())
            if (source_has_history(s, ccy))
                names.push_back(s.name);
    } else {
        for (const auto& [name, list] : known_currencies())
            if (std::find(list.begin(), list.end(), ccy) != list.end())
                names.push_back(name);
    }
    // Needed for the history branch, which collects names in source-table order.
    std::sort(names.begin(), names.end());
    return names;
}

// Reads both members under one lock, so a caller doesn't combine a currency and a source from
// different moments.
std::pair<std::string, std::shared_ptr<ExchangeBase>> FxThread::current() const {
    MutexLock g(mutex_);
    return {ccy_, exchange_};
}

std::optional<Decimal> FxThread::exchange_rate() const {
    const auto [c, e] = current();
    // The shared pointer keeps this map alive while the iterator is in use, even if an update
    // publishes a new one meanwhile.
    const auto q = e->quotes();
    auto it = q->find(c);
    // A zero price counts as no price, which also keeps fiat_to_amount from dividing by zero.
    if (it == q->end() || it->second.is_zero())
        return std::nullopt;
    return it->second;
}

namespace {

// The amount at the currency's decimals, written in one pass: the history's fiat column calls
// this once per row and value.
std::string amount_text(std::string_view ccy, const Decimal& amount, bool commas, int default_prec,
                        bool is_diff) {
    // The currency's own number of decimals takes precedence: JPY is shown with none even when the
    // caller's default is 2.
    const auto p = CCY_PRECISIONS.find(ccy);
    const size_t prec = size_t(p == CCY_PRECISIONS.end() ? default_prec : p->second);
    const Decimal rounded = amount.rounded(int64_t(prec));
    const std::string& digits = rounded.coefficient();
    // The number of digits before the point. At two decimals 1234.5 has the digits "123450", so 4
    // of them are whole; 0.05 has just "5", which leaves 0.
    const size_t integer = digits.size() > prec ? digits.size() - prec : 0;
    std::string out;
    out.reserve(digits.size() + digits.size() / 3 + 4);
    // The sign comes from the amount before rounding. With is_diff, zero gets a plus sign like a
    // gain.
    if (amount.is_negative())
        out += '-';
    else if (is_diff)
        out += '+';
    if (integer == 0)
        out += '0';
    for (size_t i = 0; i < integer; ++i) {
        // A comma goes where a multiple of three digits remains: in 1234567 before the digits at
        // positions 1 and 4, giving 1,234,567.
        if (commas && i > 0 && (integer - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    if (prec > 0) {
        out += '.';
        // Restores zeros the digits don't carry: for 0.05 one zero is added before the "5".
        out.append(prec - (digits.size() - integer), '0');
        out.append(digits, integer);
    }
    return out;
}

std::string value_text(std::string_view ccy, std::optional<int64_t> satoshis,
                       const std::optional<Decimal>& rate, int default_prec, bool is_diff,
                       bool commas) {
    // An unknown amount is reported before a missing rate, so it reads "Unknown" even when there
    // is no price either.
    if (!satoshis)
        return _("Unknown");
    if (!rate || rate->is_zero())
        return _("No data");
    // Multiplies first and then moves the point eight places, since the rate is for 100000000
    // satoshis. At a rate of 300, 150000000 satoshis give 450.00.
    return amount_text(ccy, (Decimal(*satoshis) * *rate).scaled(-8), commas, default_prec, is_diff);
}

} // namespace

std::string FxThread::value_str(std::optional<int64_t> satoshis, std::optional<Decimal> rate,
                                int default_prec, bool is_diff, bool commas) const {
    return value_text(ccy(), satoshis, rate, default_prec, is_diff, commas);
}

// Without a current rate the result is an empty string, not the "No data" text of value_str;
// format_amount_and_units relies on this to leave out the currency code.
std::string FxThread::format_amount(std::optional<int64_t> satoshis, bool is_diff,
                                    bool commas) const {
    const auto rate = exchange_rate();
    return rate ? value_str(satoshis, rate, 2, is_diff, commas) : "";
}

std::string FxThread::format_amount_and_units(std::optional<int64_t> satoshis, bool is_diff,
                                              bool commas) const {
    const std::string amount = format_amount(satoshis, is_diff, commas);
    return amount.empty() ? "" : amount + " " + ccy();
}

std::string FxThread::ccy_amount_str(const Decimal& amount, bool commas, int default_prec,
                                     bool is_diff) const {
    return amount_text(ccy(), amount, commas, default_prec, is_diff);
}

std::string FxThread::get_fiat_status_text(int64_t /*balance*/, const std::string& base_unit,
                                           int decimal_point) const {
    const auto rate = exchange_rate();
    if (!rate)
        return _("  (No FX rate available)");
    // The satoshis in one display unit: a decimal point of 8 gives 100000000, one of 2 gives 100.
    int64_t unit = 1;
    for (int i = 0; i < decimal_point; ++i)
        unit *= 10;
    // A unit of 100 satoshis is worth very little: at a rate of 300 it is 0.0003, which two
    // decimals would show as 0.00. A currency listed in CCY_PRECISIONS keeps its own decimals
    // regardless.
    const int prec = decimal_point == 2 ? 4 : 2;
    return " 1 " + base_unit + "~" + value_str(unit, rate, prec) + " " + ccy();
}

std::optional<int64_t> FxThread::fiat_to_amount(const Decimal& fiat) const {
    const auto rate = exchange_rate();
    if (!rate)
        return std::nullopt;
    // The reverse of the satoshi-to-fiat conversion, taken to whole satoshis: 45 at a rate of 300
    // is 4500000000 / 300 = 15000000.
    return fiat.scaled(8).divided(*rate, 0).to_int64();
}

std::optional<Decimal> FxThread::history_rate(int64_t timestamp) const {
    const auto [c, e] = current();
    return rate_on_day(c, *e, timestamp);
}

// Looks for the day in the history first and falls back to the current price for recent days only.
// The caller passes currency and source together, taken from one call of current().
std::optional<Decimal> FxThread::rate_on_day(const std::string& c, const ExchangeBase& e,
                                             int64_t timestamp) const {
    const std::string day = utc_day_text(timestamp);
    if (auto h = e.history(c)) {
        if (auto it = h->find(day); it != h->end())
            return it->second;
    }
    // Days since the epoch, both UTC: a rate of the last two days may not be in any history yet.
    auto day_number = [](double t) { return int64_t(std::floor(t / 86400)); };
    // If today is day 100, times on day 98 or later may use the current price, and day 97 or
    // earlier gets no rate.
    if (day_number(clock_now(clock_)) - day_number(double(timestamp)) > 2)
        return std::nullopt;
    const auto q = e.quotes();
    auto it = q->find(c);
    if (it == q->end())
        return std::nullopt;
    MutexLock g(mutex_);
    // Records that a current price stood in for a historical one. It stays set until
    // set_history_used_spot clears it, so a caller can tell that values computed since may need
    // renewing.
    history_used_spot_ = true;
    return it->second;
}

std::string FxThread::historical_value_str(std::optional<int64_t> satoshis,
                                           int64_t timestamp) const {
    // The currency is read once with the source, so that the rate and its decimals agree.
    const auto [c, e] = current();
    return value_text(c, satoshis, rate_on_day(c, *e, timestamp), 2, false, false);
}

// Gives the exact product without rounding, for further calculation; absent when either the amount
// or the rate is unknown.
std::optional<Decimal> FxThread::historical_value(std::optional<int64_t> satoshis,
                                                  int64_t timestamp) const {
    const auto rate = history_rate(timestamp);
    if (!satoshis || !rate)
        return std::nullopt;
    return (Decimal(*satoshis) * *rate).scaled(-8);
}

std::optional<Decimal> FxThread::timestamp_rate(int64_t timestamp) const {
    return history_rate(timestamp);
}

std::string FxThread::ccy() const {
    MutexLock g(mutex_);
    return ccy_;
}

std::shared_ptr<ExchangeBase> FxThread::exchange() const {
    MutexLock g(mutex_);
    return exchange_;
}

double FxThread::timeout() const {
    MutexLock g(mutex_);
    return timeout_;
}

// Passing 0 forces a poll at the next run().
void FxThread::set_timeout(double t) {
    MutexLock g(mutex_);
    timeout_ = t;
}

bool FxThread::history_used_spot() const {
    MutexLock g(mutex_);
    return history_used_spot_;
}

void FxThread::set_history_used_spot(bool used) {
    MutexLock g(mutex_);
    history_used_spot_ = used;
}

} // namespace zelvar
