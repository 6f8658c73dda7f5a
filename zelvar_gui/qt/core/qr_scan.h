#pragma once
// The camera's geometry for QR scanning: which resolution to run at, and the square of each
// frame that is decoded.

#include <stdexcept>
#include <vector>

#include <QRect>
#include <QSize>

namespace zelvar::qt {

// The side of the decoded square, in frame pixels.
inline constexpr int SCAN_SIZE = 512;

class NoCameraResolutionsFound : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ResolutionChoice {
    QSize size;
    bool ideal = false; // holds the whole square
};

// The fewest pixels among those at least SCAN_SIZE in both directions, else the most pixels;
// the first among equals. NoCameraResolutionsFound for an empty list.
ResolutionChoice choose_resolution(const std::vector<QSize>& resolutions);

// The SCAN_SIZE square centred in a frame of this size (beyond it for smaller frames).
QRect crop_rect(const QSize& frame_size);

} // namespace zelvar::qt
