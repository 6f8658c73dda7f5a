// Fee-rate operations of the configuration store.

#include <cstdlib>
#include <ctime>
#include <limits>

#include "zelvar/base/decimal.h"
#include "zelvar/base/simple_config.h"

namespace zelvar {

namespace {

// A setting read as a whole number of at least 0: an integer, an integral JSON number, or a
// text holding a decimal integer. Anything else (null, "abc", -5, true) counts as unset.
std::optional<int64_t> whole_rate(const json& v) {
    std::optional<int64_t> out;
    if (v.is_number_integer()) {
        // Unsigned values are range-checked first, because a number above the int64_t maximum
        // would turn negative in the cast; it stays unset instead.
        if (v.is_number_unsigned()) {
            if (v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
                out = static_cast<int64_t>(v.get<uint64_t>());
        } else {
            out = v.get<int64_t>();
        }
    } else if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // The exponent test alone would let a text such as "1e3" through, so any point or exponent
        // letter in the text is refused too.
        if (auto d = Decimal::parse(s);
            d && d->exponent() >= 0 && s.find_first_of(".eE") == std::string::npos) {
            try {
                // A digit string too large for int64_t throws here and leaves the setting unset,
                // so callers fall through to their next choice.
                out = d->to_int64();
            } catch (const ValueError&) {
            }
        }
    }
    if (out && *out < 0)
        out.reset();
    return out;
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Subtracting as unsigned keeps the distance exact even between the two ends of int64_t, where a
// signed difference would overflow.
uint64_t abs_diff(int64_t a, int64_t b) {
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                  : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

} // namespace

std::optional<int64_t> SimpleConfig::custom_fee_rate() const {
    return whole_rate(get("customfee"));
}

bool SimpleConfig::has_custom_fee_rate() const { return custom_fee_rate().has_value(); }

int64_t SimpleConfig::fee_per_kb() const {
    // A custom rate of 0 counts as present, so it wins over "fee_per_kb" and gives a zero fee.
    if (auto custom = custom_fee_rate())
        return *custom;
    return whole_rate(get("fee_per_kb")).value_or(1000);
}

int64_t SimpleConfig::estimate_fee(int64_t size) const {
    return estimate_fee_for_feerate(fee_per_kb(), size);
}

int64_t SimpleConfig::estimate_fee_for_feerate(int64_t fee_per_kb, int64_t size) {
    int64_t product = 0;
    // Only the product may be too big while the quotient still fits, so overflow moves to decimal
    // arithmetic instead of failing. Normally 1500 × 333 = 499500 gives 499.
    if (__builtin_mul_overflow(fee_per_kb, size, &product))
        return estimate_fee_for_feerate(Decimal(fee_per_kb), size); // exact, checks the range
    return product / 1000;                                          // truncates towards zero
}

int64_t SimpleConfig::estimate_fee_for_feerate(const Decimal& fee_per_kb, int64_t size) {
    // to_int64 truncates towards zero and refuses values outside int64_t.
    return (fee_per_kb * Decimal(size)).scaled(-3).to_int64();
}

size_t SimpleConfig::static_fee_index(int64_t fee_per_kb) {
    size_t best = 0;
    // The strict comparison keeps the earlier entry on a tie: 1500 is 500 away from both 1000 and
    // 2000, so index 0 stays.
    for (size_t i = 1; i < fee_rates.size(); ++i)
        if (abs_diff(fee_rates[i], fee_per_kb) < abs_diff(fee_rates[best], fee_per_kb))
            best = i;
    return best;
}

void SimpleConfig::update_fee_estimates(int target, int64_t fee_per_kb) {
    // One lock spans both maps, so a rate and its update time change together.
    std::lock_guard g(lock);
    fee_estimates[target] = fee_per_kb;
    fee_estimates_last_updated[target] = now_seconds();
}

void SimpleConfig::requested_fee_estimates() {
    std::lock_guard g(lock);
    last_time_fee_estimates_requested = now_seconds();
}

std::optional<int64_t> SimpleConfig::dynfee(int i) const {
    std::lock_guard g(lock);
    if (i >= 0 && i < 4) {
        auto it = fee_estimates.find(FEE_TARGETS[static_cast<size_t>(i)]);
        if (it == fee_estimates.end())
            return std::nullopt;
        return it->second;
    }
    if (i == 4) {
        auto it = fee_estimates.find(2);
        if (it == fee_estimates.end())
            return std::nullopt;
        const int64_t fee = it->second;
        const int64_t cap = 5 * MAX_FEE_RATE;
        // Testing against the cap first keeps fee + fee / 2 from overflowing. With a cap of
        // 100000, 3333 gives 4999 and 80000 gives 100000.
        return fee >= cap ? cap : std::min(cap, fee + fee / 2);
    }
    return std::nullopt;
}

int SimpleConfig::reverse_dynfee(int64_t fee_per_kb) const {
    std::lock_guard g(lock);
    if (fee_estimates.empty())
        return -1;
    if (auto it = fee_estimates.find(25); it != fee_estimates.end()) {
        int64_t twice = 0;
        // Doubling the rate avoids the rounding of a halved estimate: for 5001, a rate of 2500
        // doubles to 5000 and is below. If doubling overflows, the sign alone decides.
        const bool below =
            __builtin_mul_overflow(fee_per_kb, 2, &twice) ? fee_per_kb < 0 : twice < it->second;
        if (below)
            return -1;
    }
    auto best = fee_estimates.begin();
    // The map runs in ascending target order, so on a tie the smaller block count is returned.
    for (auto it = fee_estimates.begin(); it != fee_estimates.end(); ++it)
        if (abs_diff(it->second, fee_per_kb) < abs_diff(best->second, fee_per_kb))
            best = it;
    return best->first;
}

} // namespace zelvar
