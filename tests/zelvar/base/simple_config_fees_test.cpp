// Fee-rate operations of the configuration store.

#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/decimal.h"
#include "zelvar/base/simple_config.h"

namespace {

using zelvar::json;
using zelvar::SimpleConfig;

constexpr int64_t MAX64 = std::numeric_limits<int64_t>::max();
constexpr int64_t MIN64 = std::numeric_limits<int64_t>::min();

// A store whose file layer is `file`, in a temporary data directory.
class Fees : public ::testing::Test {
  protected:
    // The reader ignores the folder it is handed and returns `file` marked as version 2, so the
    // store starts with no upgrade to run. The last argument offers no user directory, which
    // leaves the temporary path as the only place the store can use.
    std::shared_ptr<SimpleConfig> make(json file) {
        return SimpleConfig::create(
            {{"zelvar_path", (tmp_.path() / "data").string()}},
            [file](const std::optional<std::filesystem::path>&) {
                // A captured copy is const inside the lambda, so the version is written into a
                // second copy.
                json layer = file;
                layer["config_version"] = 2;
                return layer;
            },
            [] { return std::optional<std::filesystem::path>(); });
    }

  private:
    zelvar::test::TempDir tmp_;
};

TEST_F(Fees, FeePerKbPrefersAReadableCustomRate) {
    struct Row {
        json file;
        int64_t fee_per_kb;
        std::optional<int64_t> custom;
    };
    // A custom rate wins when it reads as a whole number of zero or more, even from text: 0 gives
    // 0 rather than the 3000 beside it, and "2500" gives 2500. With neither key readable the rate
    // is 1000.
    const Row rows[] = {
        {json::object(), 1000, std::nullopt},
        {{{"fee_per_kb", 3000}}, 3000, std::nullopt},
        {{{"customfee", 1500}, {"fee_per_kb", 3000}}, 1500, 1500},
        {{{"customfee", 0}, {"fee_per_kb", 3000}}, 0, 0},
        {{{"customfee", "2500"}}, 2500, 2500},
        // Unreadable custom rates count as none: the slider's rate, else the default.
        {{{"customfee", "abc"}, {"fee_per_kb", 3000}}, 3000, std::nullopt},
        {{{"customfee", -5}, {"fee_per_kb", 3000}}, 3000, std::nullopt},
        {{{"customfee", "12.5"}}, 1000, std::nullopt},
        {{{"customfee", true}}, 1000, std::nullopt},
        {{{"customfee", nullptr}}, 1000, std::nullopt},
        {{{"customfee", json::array({1})}}, 1000, std::nullopt},
        {{{"fee_per_kb", "junk"}}, 1000, std::nullopt},
    };
    for (const auto& r : rows) {
        auto config = make(r.file);
        EXPECT_EQ(config->fee_per_kb(), r.fee_per_kb) << r.file.dump();
        EXPECT_EQ(config->custom_fee_rate(), r.custom) << r.file.dump();
        // A custom rate of 0 still counts as present, so presence is compared with the optional
        // itself and not with its value.
        EXPECT_EQ(config->has_custom_fee_rate(), r.custom.has_value()) << r.file.dump();
    }
}

TEST_F(Fees, EstimateFeeSurvivesAnUnreadableCustomRate) {
    auto config = make({{"fee_per_kb", 3000}});
    // Passing false keeps the change in memory. With "abc" the fee uses the slider's rate, 3000 ×
    // 226 / 1000 = 678; the readable 2000 then gives 452.
    config->set_key("customfee", "abc", false);
    EXPECT_EQ(config->estimate_fee(226), 678);
    config->set_key("customfee", 2000, false);
    EXPECT_EQ(config->estimate_fee(226), 452);
}

TEST(FeeRates, EstimateFeeForFeerate) {
    EXPECT_EQ(SimpleConfig::estimate_fee_for_feerate(1000, 226), 226);
    // The fee is rate × size / 1000 with the fraction dropped: 1500 × 333 / 1000 = 499.5 gives
    // 499.
    EXPECT_EQ(SimpleConfig::estimate_fee_for_feerate(1500, 333), 499);
    EXPECT_EQ(SimpleConfig::estimate_fee_for_feerate(999, 1), 0);
    EXPECT_EQ(SimpleConfig::estimate_fee_for_feerate(-1500, 333), -499); // towards zero
    // A Decimal rate keeps its fraction until the end: 1234.5 × 333 / 1000 = 411.0885 gives 411,
    // while cutting the rate to 1234 first would give 410.
    EXPECT_EQ(SimpleConfig::estimate_fee_for_feerate(zelvar::Decimal("1234.5"), 333), 411);
    EXPECT_EQ(SimpleConfig::estimate_fee_for_feerate(zelvar::Decimal("0.001"), 999999), 0);
    // The product leaves int64_t, the fee does not.
    EXPECT_EQ(SimpleConfig::estimate_fee_for_feerate(MAX64, 1000), MAX64);
    // Here the fee itself would be twice MAX64, so the call must throw instead of wrapping.
    EXPECT_THROW(SimpleConfig::estimate_fee_for_feerate(MAX64, 2000), zelvar::ValueError);
    EXPECT_THROW(SimpleConfig::estimate_fee_for_feerate(zelvar::Decimal("1e30"), 1000),
                 zelvar::ValueError);
}

TEST(FeeRates, StaticTable) {
    struct Row {
        int64_t rate;
        size_t index;
    };
    // A rate halfway between two steps takes the lower index: 2500 gives 1 and 2501 gives 2. Rates
    // beyond either end are clamped to 0 or 9, and MIN64 and MAX64 check that this holds where a
    // plain int64_t difference could overflow.
    const Row rows[] = {{1500, 0}, {9999, 9},  {0, 0},       {1000, 0},  {2500, 1},
                        {2501, 2}, {10000, 9}, {1000000, 9}, {MIN64, 0}, {MAX64, 9}};
    for (const auto& r : rows)
        EXPECT_EQ(SimpleConfig::static_fee_index(r.rate), r.index) << r.rate;
    EXPECT_EQ(SimpleConfig::static_fee(0), 1000);
    EXPECT_EQ(SimpleConfig::static_fee(9), 10000);
    EXPECT_THROW(SimpleConfig::static_fee(10), std::out_of_range);
    EXPECT_EQ(SimpleConfig::max_fee_rate(), 10000);
}

TEST_F(Fees, DynamicEstimatesAreNeverOfferedButKept) {
    auto config = make(json::object());
    EXPECT_FALSE(config->has_fee_estimates());
    EXPECT_FALSE(config->is_fee_estimates_update_required());
    EXPECT_TRUE(config->fee_estimates.empty());
    // With no estimates held, a slider position has no rate and the reverse lookup answers -1.
    EXPECT_EQ(config->dynfee(0), std::nullopt);
    EXPECT_EQ(config->dynfee(4), std::nullopt);
    EXPECT_EQ(config->reverse_dynfee(1000), -1);

    // Clock readings on both sides bracket the stored time, since its exact second cannot be
    // predicted.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    config->update_fee_estimates(25, 1000);
    config->update_fee_estimates(10, 2000);
    config->update_fee_estimates(5, 3000);
    config->update_fee_estimates(2, 4000);
    config->requested_fee_estimates();
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    EXPECT_FALSE(config->has_fee_estimates());
    EXPECT_GE(config->fee_estimates_last_updated.at(2), before);
    EXPECT_LE(config->fee_estimates_last_updated.at(2), after);
    EXPECT_GE(config->last_time_fee_estimates_requested, before);

    // Positions 0 to 3 stand for targets of 25, 10, 5 and 2 blocks. Position 4 has no estimate of
    // its own and takes one and a half times the 2-block rate: 4000 × 1.5 = 6000.
    EXPECT_EQ(config->dynfee(0), 1000);
    EXPECT_EQ(config->dynfee(1), 2000);
    EXPECT_EQ(config->dynfee(3), 4000);
    EXPECT_EQ(config->dynfee(4), 6000);
    EXPECT_EQ(config->dynfee(5), std::nullopt);
    EXPECT_EQ(config->dynfee(-1), std::nullopt);

    // The target with the closest rate is returned: 1900 is 100 from the 10-block rate of 2000,
    // and 3600 is 400 from 4000 but 600 from 3000.
    EXPECT_EQ(config->reverse_dynfee(1900), 10);
    EXPECT_EQ(config->reverse_dynfee(3600), 2);
    EXPECT_EQ(config->reverse_dynfee(500), 25);
    EXPECT_EQ(config->reverse_dynfee(499), -1); // below half the 25-block estimate

    // One and a half times 90000 is 135000, so this estimate reaches the upper limit.
    config->update_fee_estimates(2, 90000);
    EXPECT_EQ(config->dynfee(4), 100000); // 5 × MAX_FEE_RATE
}

} // namespace
