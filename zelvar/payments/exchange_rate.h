#pragma once
// Fiat values on the main network: FxThread polls one chosen rate source for spot quotes, keeps
// daily historical rates in cache files (fetched at most once a day per source and currency),
// and writes fiat amounts exactly, with each currency's decimals. Every fetch runs on its own
// short-lived thread; the windows read the results from theirs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvar/base/decimal.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"
#include "zelvar/wallet/wallet_history.h"

namespace zelvar {

class SimpleConfig;
class WalletNetwork;

// What `history --show_fiat` needs of the exchange-rate service: one pass, its settings, and
// the historical values the export writes.
class HistoryFxService : public history::FiatHistory {
  public:
    // Fetches what the current settings ask for; events go to the network it was built with.
    virtual void run_once() = 0;
    virtual bool is_enabled() const = 0;
    // Whether historical rates are shown.
    virtual bool get_history_config() const = 0;
};

// Decimals shown for the currencies that do not use two.
extern const std::map<std::string, int, std::less<>> CCY_PRECISIONS;

using Rates = std::map<std::string, Decimal>; // currency code (or date text) → rate

// One request of a source: "https://" + the host (the setting "fx_host_<host_name>", else the
// default) + the path.
struct SourceRequest {
    std::string host_name;
    std::string default_host;
    std::string path;
};

// A rate source. The spot reader gets the replies in request order; the history request, when
// the source has one, carries "%s" where the currency code goes.
struct ExchangeSource {
    std::string name;
    std::vector<SourceRequest> spot;
    std::function<Rates(const std::vector<json>& replies)> read_spot;
    std::optional<SourceRequest> history;
    std::function<Rates(const json& reply)> read_history; // date text → rate
    std::vector<std::string> history_currencies;
};

// Every source, in a fixed order.
const std::vector<ExchangeSource>& exchange_sources();
// The source of that name, or null.
const ExchangeSource* find_exchange_source(std::string_view name);
// The full URL of a request under the configured host.
std::string source_url(const SimpleConfig& config, const SourceRequest& request,
                       std::string_view ccy = {});

// The "YYYY-MM-DD" text of the UTC day of a Unix time: the key of historical rates.
std::string utc_day_text(int64_t timestamp);

// The chosen source's state: the spot quotes and each currency's history with the time it was
// obtained. Fetch threads hold the state, never the object, and replace a whole map in one
// step; every reader copies under the lock.
class ExchangeBase {
  public:
    using Callback = std::function<void()>;
    ExchangeBase(const ExchangeSource& source, Callback on_quotes, Callback on_history);

    const std::string& name() const { return source_.name; }
    const ExchangeSource& source() const { return source_; }
    bool has_history(std::string_view ccy) const;

    std::shared_ptr<const Rates> quotes() const;
    // Null when none is held.
    std::shared_ptr<const Rates> history(const std::string& ccy) const;
    // When the history was obtained (seconds); 0 before the first.
    double history_timestamp(const std::string& ccy) const;

    // Starts the spot fetch of these URLs; the quotes callback runs after it, whatever its end.
    void update(std::vector<std::string> urls);
    // The history held for the currency. When there is none, or it is a day old, and the source
    // has history for it, a thread reads the cache file and, when that is missing or a day
    // old too and `url` is given, downloads it again.
    std::shared_ptr<const Rates> get_historical_rates(const std::string& ccy,
                                                      std::optional<std::string> url,
                                                      std::optional<std::filesystem::path> cache,
                                                      const Clock& clock);

  private:
    struct State;
    const ExchangeSource& source_;
    std::shared_ptr<State> state_;
};

// The currencies each source quotes ("currencies.json" beside the program). Tests point it
// elsewhere; empty puts the default back.
void set_currencies_path(std::optional<std::filesystem::path> path);
std::filesystem::path currencies_path();
// Asks every source for its spot rates at once, keeps those that answered (the diagnostic
// "<name> ok" or "<name> error" for each), writes the table atomically and uses it for the run
// even when it cannot be written. Blocks until every source has answered.
std::map<std::string, std::vector<std::string>> rebuild_currencies(const SimpleConfig& config);

class FxThread : public ThreadJob, public HistoryFxService {
  public:
    static constexpr std::string_view default_currency = "USD";
    static constexpr std::string_view default_exchange = "CoinGecko";
    static constexpr double POLL_SECONDS = 150;
    static constexpr double HISTORY_MAX_AGE = 24 * 3600;

    // Reads the currency and the source from the configuration. Without a network the service
    // never goes online: it fires nothing and reads only what the cache files hold.
    FxThread(SimpleConfig& config, std::shared_ptr<WalletNetwork> network, Clock clock = {});
    std::string diagnostic_name() const override { return "exchange_rate"; }

    // The job step: a spot fetch (and the history, when shown and a day old) every 150 s.
    void run() override EXCLUDES(mutex_);
    void run_once() override { run(); }

    bool is_supported() const;
    bool is_enabled() const override;
    void set_enabled(bool on);
    bool get_history_config() const override;
    void set_history_config(bool on);
    bool get_fiat_address_config() const;
    void set_fiat_address_config(bool on);
    std::string get_currency() const;
    std::string config_exchange() const;
    bool show_history() const EXCLUDES(mutex_);

    void set_currency(const std::string& ccy) EXCLUDES(mutex_);
    void set_exchange(const std::string& name) EXCLUDES(mutex_);
    std::vector<std::string> get_currencies(bool history) const;
    std::vector<std::string> get_exchanges_by_ccy(const std::string& ccy, bool history) const;

    // The spot rate of the current currency; none when missing or zero.
    std::optional<Decimal> exchange_rate() const EXCLUDES(mutex_);
    // "Unknown" without an amount, "No data" without a (non-zero) rate.
    std::string value_str(std::optional<int64_t> satoshis, std::optional<Decimal> rate,
                          int default_prec = 2, bool is_diff = false, bool commas = false) const;
    // Empty without a rate.
    std::string format_amount(std::optional<int64_t> satoshis, bool is_diff = false,
                              bool commas = false) const;
    std::string format_amount_and_units(std::optional<int64_t> satoshis, bool is_diff = false,
                                        bool commas = false) const;
    // The amount at the currency's decimals (ties to even), "." and "," whatever the locale.
    std::string ccy_amount_str(const Decimal& amount, bool commas, int default_prec = 2,
                               bool is_diff = false) const;
    std::string get_fiat_status_text(int64_t balance, const std::string& base_unit,
                                     int decimal_point) const;
    // Satoshis worth `fiat` at the spot rate, truncated toward zero.
    std::optional<int64_t> fiat_to_amount(const Decimal& fiat) const;

    // Historical rates by the UTC day of the Unix time; yesterday's and later fall back to the
    // spot rate (marking history_used_spot).
    std::optional<Decimal> history_rate(int64_t timestamp) const EXCLUDES(mutex_);
    std::string historical_value_str(std::optional<int64_t> satoshis,
                                     int64_t timestamp) const override;
    std::optional<Decimal> historical_value(std::optional<int64_t> satoshis,
                                            int64_t timestamp) const;
    std::optional<Decimal> timestamp_rate(int64_t timestamp) const;

    // The fields the windows read.
    std::string ccy() const EXCLUDES(mutex_);
    std::shared_ptr<ExchangeBase> exchange() const EXCLUDES(mutex_);
    double timeout() const EXCLUDES(mutex_);
    void set_timeout(double t) EXCLUDES(mutex_);
    bool history_used_spot() const EXCLUDES(mutex_);
    // The history list clears the mark before each rebuild.
    void set_history_used_spot(bool used) EXCLUDES(mutex_);

  private:
    // The currency and the source, read together.
    std::pair<std::string, std::shared_ptr<ExchangeBase>> current() const EXCLUDES(mutex_);
    std::optional<Decimal> rate_on_day(const std::string& ccy, const ExchangeBase& exchange,
                                       int64_t timestamp) const EXCLUDES(mutex_);
    std::optional<std::filesystem::path> cache_file(const std::string& ccy) const;
    std::optional<std::string> history_url(const ExchangeSource& source,
                                           const std::string& ccy) const;

    SimpleConfig& config_;
    const std::weak_ptr<WalletNetwork> network_;
    const bool online_;
    const Clock clock_;
    const std::optional<std::filesystem::path> cache_dir_;

    mutable Mutex mutex_;
    std::string ccy_ GUARDED_BY(mutex_);
    std::shared_ptr<ExchangeBase> exchange_ GUARDED_BY(mutex_);
    double timeout_ GUARDED_BY(mutex_) = 0;
    mutable bool history_used_spot_ GUARDED_BY(mutex_) = false;
};

} // namespace zelvar
