#pragma once
// Blending two colours, for code that draws nothing itself.

#include <algorithm>
#include <cmath>

#include <QColor>

namespace zelvar::qt {

// The blend a × (1 − t) + b × t of each channel, t clamped to 0..1.
inline QColor QColorLerp(const QColor& a, const QColor& b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    auto mix = [t](int x, int y) { return int(std::floor(x * (1 - t) + y * t)); };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()),
                  mix(a.alpha(), b.alpha()));
}

} // namespace zelvar::qt
