#include "zelvar_gui/qt/core/fee_slider_model.h"

#include <algorithm>

#include "zelvar/base/i18n.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/formatting.h"

namespace zelvar::qt::core {

namespace {

std::string rate_text(std::optional<int64_t> rate, const FeeRateFormatter& fmt) {
    return rate && *rate != 0 ? fmt(*rate) : _("unknown");
}

} // namespace

std::string fee_rate_text(int64_t sats_per_kb, int num_zeros) {
    // Per 1000 bytes to per byte by moving the decimal point: a rate of 1500 is 1.5, not 1.
    const int decimals = std::max(num_zeros, 1);
    return format_satoshis(sats_per_kb, decimals, 3, decimals) + " " + _("sat/byte");
}

std::string slider_tooltip(std::optional<int64_t> fee_per_kb, const FeeRateFormatter& fmt) {
    return _("Fixed rate: ") + rate_text(fee_per_kb, fmt);
}

SliderState slider_state(std::optional<int64_t> fee_per_kb, std::optional<int64_t> custom_fee,
                         const FeeRateFormatter& fmt) {
    SliderState s;
    if (custom_fee) {
        s.enabled = false;
        s.maximum = 1;
        s.position = 0;
        s.tooltip = _("Custom rate: ") + rate_text(custom_fee, fmt);
        return s;
    }
    // A tenth of the highest static rate.
    const int64_t step = SimpleConfig::max_fee_rate() / 10;
    const int64_t rate = fee_per_kb.value_or(0);
    s.position = int(std::max<int64_t>(std::min<int64_t>(rate / step, 10) - 1, 0));
    s.tooltip = slider_tooltip(fee_per_kb, fmt);
    return s;
}

int64_t position_rate(int position) {
    return SimpleConfig::static_fee(size_t(std::clamp(position, 0, 9)));
}

} // namespace zelvar::qt::core
