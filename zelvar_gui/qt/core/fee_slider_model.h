#pragma once
// The fee slider as plain data: where the configured rate puts it and what its tooltip says.
// Dynamic fee levels are not offered, so positions always stand for the static rate table.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zelvar::qt::core {

struct SliderState {
    bool enabled = true;
    int maximum = 9;
    int position = 0;
    std::string tooltip;
};

// Writes a rate (satoshis per 1000 bytes) for people, as the window does.
using FeeRateFormatter = std::function<std::string(int64_t sats_per_kb)>;

// The window's formatter: the rate per byte with exactly max(num_zeros, 1) decimals and the
// locale's decimal mark, then " sat/byte" ("1.5 sat/byte" for 1500).
std::string fee_rate_text(int64_t sats_per_kb, int num_zeros);

// "Fixed rate: " and the rate ("unknown" for none or zero).
std::string slider_tooltip(std::optional<int64_t> fee_per_kb, const FeeRateFormatter& fmt);

// With a custom rate the slider is disabled at 0 of 0..1; otherwise it sits on the static step
// below the configured rate, within 0..9.
SliderState slider_state(std::optional<int64_t> fee_per_kb, std::optional<int64_t> custom_fee,
                         const FeeRateFormatter& fmt);

// The static rate of a position (0..9).
int64_t position_rate(int position);

} // namespace zelvar::qt::core
