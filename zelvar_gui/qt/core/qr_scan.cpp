/*
 * Picks a camera resolution and the centred square to decode from each frame. Small frames are
 * allowed, so the square may reach past their edges.
 */
#include "zelvar_gui/qt/core/qr_scan.h"

namespace zelvar::qt {

namespace {
// The cast comes before the multiplication, so the product is computed in the wider type and large
// sizes do not overflow int.
long long pixels(const QSize& s) { return (long long)s.width() * s.height(); }
} // namespace

ResolutionChoice choose_resolution(const std::vector<QSize>& resolutions) {
    if (resolutions.empty())
        throw NoCameraResolutionsFound("no usable camera resolution");
    const QSize* best_ideal = nullptr;
    const QSize* best_other = nullptr;
    for (const QSize& r : resolutions) {
        if (r.width() >= SCAN_SIZE && r.height() >= SCAN_SIZE) {
            // For 640x480, 1280x720 and 1920x1080 the first is too low for the square and 1280x720
            // wins. Strict comparisons keep the earlier of two equals.
            if (!best_ideal || pixels(r) < pixels(*best_ideal))
                best_ideal = &r;
        } else if (!best_other || pixels(r) > pixels(*best_other)) {
            best_other = &r;
        }
    }
    if (best_ideal)
        return {*best_ideal, true};
    // The list is not empty and nothing was ideal, so this pointer has been set.
    return {*best_other, false};
}

// A 1280x720 frame puts the corner at (384, 104); a 640x480 frame gives (64, -16), so callers must
// cope with a negative corner.
QRect crop_rect(const QSize& frame_size) {
    // Integer division truncates toward zero, as the corner must.
    return QRect((frame_size.width() - SCAN_SIZE) / 2, (frame_size.height() - SCAN_SIZE) / 2,
                 SCAN_SIZE, SCAN_SIZE);
}

} // namespace zelvar::qt
