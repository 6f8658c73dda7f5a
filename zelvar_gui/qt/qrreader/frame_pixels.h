#pragma once
// The scanner's pixel work on each camera frame: the decoded square in grey, and the picture
// shown. Both write into buffers kept across frames, so a stream of equal-sized 32-bit RGB
// frames (what cameras give) allocates nothing; other formats are converted first.

#include <cstdint>
#include <vector>

#include <QImage>
#include <QRect>

namespace zelvar::qt {

// `crop` of `frame` in 8-bit grey (Qt's weights), rows packed, zero where the square reaches
// beyond the frame.
void grey_crop(const QImage& frame, const QRect& crop, std::vector<uint8_t>& out);

// The decoded square as the camera gave it, the border around it blurred and darkened,
// optionally mirrored left to right; made from an eighth-size copy.
class CropBlurRenderer {
  public:
    // The picture, the size of `frame`, in RGB32. `radius` is the blur radius in frame pixels,
    // as Qt's blur effect takes it; `keep` the share of the border's brightness left. The
    // result shares one of two buffers kept here: a caller that keeps it while two more are
    // rendered costs one copy, never a changed picture.
    const QImage& render(const QImage& frame, const QRect& crop, double radius, double keep,
                         bool flip);

  private:
    void set_geometry(const QSize& frame_size, bool flip);
    void shrink(const QImage& frame, double keep);
    void blur(double radius);
    // The widened rows `row` and `row` + 1 of the small picture.
    void widen(int row, const uint32_t*& upper, const uint32_t*& lower);
    void widen_into(int slot, int row);

    int factor_ = 1;
    QSize frame_size_;
    bool flip_ = false;
    // The shrunk, darkened and blurred frame with a black margin of PAD on each side.
    int small_w_ = 0, small_h_ = 0, padded_w_ = 0, padded_h_ = 0;
    std::vector<uint32_t> small_;
    std::vector<uint32_t> column_rb_, column_g_; // the shrink's sums down a block's rows
    // For each picture column (and row), in the order shown: the padded small column (row)
    // left of (above) it and the weight of the next one, out of 256; the column weights also
    // once for each byte of a pixel.
    std::vector<int> col_index_, col_weight_, row_index_, row_weight_;
    std::vector<uint8_t> col_weight_bytes_;
    std::vector<uint32_t> left_, right_; // a small row's two neighbours of each column
    // Two small rows widened to the picture's width, and which rows they are.
    std::vector<uint32_t> wide_[2];
    int wide_row_[2] = {-1, -1};
    std::vector<int> z_; // the blur's running sums, three per line
    QImage out_[2];
    int next_ = 0;
};

} // namespace zelvar::qt
