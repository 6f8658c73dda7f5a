#include "zelvar_gui/qt/qrreader/frame_pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace zelvar::qt {

namespace {

// The shrunk picture's black margin: the blur runs into it as Qt's effect runs into the
// transparent border it pads its source with, so the picture's edges darken alike.
constexpr int PAD = 3;
// Qt's blur effect runs its exponential blur at 2.5 times the radius it is given.
constexpr double RADIUS_SCALE = 2.5;
// The blur's fixed-point precisions: of its weight, and of the colour values.
constexpr int APREC = 12, ZPREC = 10;

constexpr uint32_t OPAQUE = 0xff000000u;

// upper + (lower - upper) × weight / 256 for each byte of `n` pixels, in 16-bit steps, which
// vectorise best.
void mix_row(const uint32_t* upper, const uint32_t* lower, uint32_t weight, uint32_t* out, int n) {
    const auto* __restrict a = reinterpret_cast<const uint8_t*>(upper);
    const auto* __restrict b = reinterpret_cast<const uint8_t*>(lower);
    auto* __restrict o = reinterpret_cast<uint8_t*>(out);
    const auto w = uint16_t(weight), keep = uint16_t(256 - weight);
    // 255 × 256 fits 16 bits; the alpha bytes stay 255.
    for (int i = 0; i < 4 * n; ++i)
        o[i] = uint8_t(uint16_t(a[i] * keep + b[i] * w) >> 8);
}

// One step of the exponential blur along a line: the running sums `z` follow the pixel by
// `alpha` / 2^APREC of the distance, and the pixel becomes the sums.
inline void blur_step(uint32_t& pixel, int* z, int alpha) {
    uint32_t out = OPAQUE;
    for (int c = 0; c < 3; ++c) {
        const int shift = 16 - 8 * c;
        const int value = int((pixel >> shift) & 0xffu) << ZPREC;
        z[c] += alpha * (value - (z[c] >> APREC));
        out |= uint32_t((z[c] >> (ZPREC + APREC)) & 0xff) << shift;
    }
    pixel = out;
}

// Where picture pixel i of n falls among the small picture's m pixels (their centres lined up
// as a smooth scaling does), in padded small coordinates: the pixel before it and the weight
// of the one after, out of 256. Within a quarter pixel of the edges the value is held: Qt's
// effect scaled its blur up twice, and the first scaling's edge pixels are held by the second.
void place(int n, int m, std::vector<int>& index, std::vector<int>& weight) {
    index.resize(size_t(n));
    weight.resize(size_t(n));
    const long long first = ((long long)PAD << 16) - 16384,
                    last = ((long long)(PAD + m - 1) << 16) + 16384;
    for (int i = 0; i < n; ++i) {
        const long long pos = std::clamp(
            ((2LL * i + 1) * m << 16) / (2LL * n) - 32768 + ((long long)PAD << 16), first, last);
        index[size_t(i)] = int(pos >> 16);
        weight[size_t(i)] = int((pos >> 8) & 0xff);
    }
}

} // namespace

void grey_crop(const QImage& frame, const QRect& crop, std::vector<uint8_t>& out) {
    const size_t width = size_t(std::max(crop.width(), 0));
    out.assign(width * size_t(std::max(crop.height(), 0)), 0);
    const QRect inside = crop.intersected(frame.rect());
    if (inside.isEmpty())
        return;
    const auto row_of = [&](int y) { return out.data() + size_t(y - crop.y()) * width; };
    // Camera frames come as 32-bit RGB; the alpha byte of an unpremultiplied frame does not
    // take part, as in Qt's own conversion.
    if (frame.format() == QImage::Format_RGB32 || frame.format() == QImage::Format_ARGB32) {
        const int n = inside.width();
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            const uint32_t* __restrict in =
                reinterpret_cast<const uint32_t*>(frame.constScanLine(y)) + inside.x();
            uint8_t* __restrict o = row_of(y) + (inside.x() - crop.x());
            for (int x = 0; x < n; ++x) {
                const uint32_t p = in[x];
                o[x] = uint8_t(
                    (((p >> 16) & 0xffu) * 11 + ((p >> 8) & 0xffu) * 16 + (p & 0xffu) * 5) >> 5);
            }
        }
        return;
    }
    const QImage grey = frame.copy(inside).convertToFormat(QImage::Format_Grayscale8);
    for (int y = 0; y < grey.height(); ++y)
        std::memcpy(row_of(inside.y() + y) + (inside.x() - crop.x()), grey.constScanLine(y),
                    size_t(grey.width()));
}

void CropBlurRenderer::set_geometry(const QSize& frame_size, bool flip) {
    if (frame_size == frame_size_ && flip == flip_)
        return;
    frame_size_ = frame_size;
    flip_ = flip;
    // An eighth in each direction: for a radius this wide Qt's effect blurs a halved copy
    // anyway, and an eighth still holds a blur step of more than two pixels. Tiny frames are
    // taken as they are.
    factor_ = frame_size.width() >= 8 && frame_size.height() >= 8 ? 8 : 1;
    small_w_ = frame_size.width() / factor_;
    small_h_ = frame_size.height() / factor_;
    padded_w_ = small_w_ + 2 * PAD;
    padded_h_ = small_h_ + 2 * PAD;
    place(frame_size.width(), small_w_, col_index_, col_weight_);
    place(frame_size.height(), small_h_, row_index_, row_weight_);
    // Columns in the order the picture shows them.
    if (flip) {
        std::reverse(col_index_.begin(), col_index_.end());
        std::reverse(col_weight_.begin(), col_weight_.end());
    }
    const size_t n = size_t(frame_size.width());
    col_weight_bytes_.resize(4 * n);
    for (size_t x = 0; x < n; ++x)
        std::fill_n(col_weight_bytes_.begin() + std::ptrdiff_t(4 * x), 4, uint8_t(col_weight_[x]));
    left_.resize(n);
    right_.resize(n);
    for (auto& w : wide_)
        w.resize(n);
}

// Box-filtered by factor_, every colour scaled by `keep`: the blur that follows is linear, so
// darkening before it is the same as darkening after.
void CropBlurRenderer::shrink(const QImage& frame, double keep) {
    // The margin stays black.
    small_.assign(size_t(padded_w_) * size_t(padded_h_), OPAQUE);
    const int f = factor_;
    const int n = small_w_ * f;
    // A channel's sum over an 8 × 8 block is at most 64 × 255, which fits 16 bits: red and
    // blue share one word, green and alpha another. The block's rows are summed first, along
    // whole rows.
    column_rb_.resize(size_t(n));
    column_g_.resize(size_t(n));
    uint32_t* __restrict rb = column_rb_.data();
    uint32_t* __restrict g = column_g_.data();
    const uint32_t scale = uint32_t(keep * 65536.0 / (f * f));
    const auto scaled = [scale](uint32_t sum) { return (sum * scale + 0x8000u) >> 16; };
    for (int y = 0; y < small_h_; ++y) {
        std::fill(rb, rb + n, 0u);
        std::fill(g, g + n, 0u);
        for (int k = 0; k < f; ++k) {
            const uint32_t* __restrict row =
                reinterpret_cast<const uint32_t*>(frame.constScanLine(y * f + k));
            for (int x = 0; x < n; ++x) {
                rb[x] += row[x] & 0x00ff00ffu;
                g[x] += (row[x] >> 8) & 0x00ff00ffu;
            }
        }
        uint32_t* o = small_.data() + size_t(y + PAD) * size_t(padded_w_) + PAD;
        for (int x = 0; x < small_w_; ++x) {
            uint32_t block_rb = 0, block_g = 0;
            for (int j = 0; j < f; ++j) {
                block_rb += rb[x * f + j];
                block_g += g[x * f + j];
            }
            o[x] = OPAQUE | (scaled(block_rb >> 16) << 16) | (scaled(block_g & 0xffffu) << 8) |
                   scaled(block_rb & 0xffffu);
        }
    }
}

// Qt's exponential blur: each row forward and back, then each column up and back down.
void CropBlurRenderer::blur(double radius) {
    // The weight that leaves 2/255 of a pixel's light `radius` pixels away.
    const int alpha =
        radius <= 1e-5
            ? (1 << APREC) - 1
            : int(std::lround((1 << APREC) * (1.0 - std::pow(2.0 / 255.0, 1.0 / radius))));
    const size_t w = size_t(padded_w_), h = size_t(padded_h_);
    uint32_t* p = small_.data();
    // The rows side by side, so that their independent sums advance together.
    z_.assign(3 * h, 0);
    for (size_t x = 0; x < w; ++x)
        for (size_t y = 0; y < h; ++y)
            blur_step(p[y * w + x], &z_[3 * y], alpha);
    for (size_t x = w - 1; x-- > 0;)
        for (size_t y = 0; y < h; ++y)
            blur_step(p[y * w + x], &z_[3 * y], alpha);
    z_.assign(3 * w, 0);
    for (size_t y = h; y-- > 0;)
        for (size_t x = 0; x < w; ++x)
            blur_step(p[y * w + x], &z_[3 * x], alpha);
    for (size_t y = 1; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            blur_step(p[y * w + x], &z_[3 * x], alpha);
}

void CropBlurRenderer::widen_into(int slot, int row) {
    const uint32_t* in = small_.data() + size_t(row) * size_t(padded_w_);
    const int n = frame_size_.width();
    // The two neighbours of every picture column first, then one blend along the row.
    for (int x = 0; x < n; ++x) {
        const int i = col_index_[size_t(x)];
        left_[size_t(x)] = in[i];
        right_[size_t(x)] = in[i + 1];
    }
    const auto* __restrict a = reinterpret_cast<const uint8_t*>(left_.data());
    const auto* __restrict b = reinterpret_cast<const uint8_t*>(right_.data());
    const uint8_t* __restrict w = col_weight_bytes_.data();
    auto* __restrict o = reinterpret_cast<uint8_t*>(wide_[slot].data());
    for (int i = 0; i < 4 * n; ++i)
        o[i] = uint8_t(uint16_t(a[i] * uint16_t(256 - w[i]) + b[i] * uint16_t(w[i])) >> 8);
    wide_row_[slot] = row;
}

void CropBlurRenderer::widen(int row, const uint32_t*& upper, const uint32_t*& lower) {
    // Picture rows go down the small rows in order: the lower row of one pair is mostly the
    // upper one of the next.
    if (wide_row_[1] == row) {
        std::swap(wide_[0], wide_[1]);
        std::swap(wide_row_[0], wide_row_[1]);
    }
    if (wide_row_[0] != row)
        widen_into(0, row);
    if (wide_row_[1] != row + 1)
        widen_into(1, row + 1);
    upper = wide_[0].data();
    lower = wide_[1].data();
}

const QImage& CropBlurRenderer::render(const QImage& frame, const QRect& crop, double radius,
                                       double keep, bool flip) {
    // Any other format is first made premultiplied, which is the picture over black.
    const QImage src = frame.format() == QImage::Format_RGB32 ||
                               frame.format() == QImage::Format_ARGB32_Premultiplied
                           ? frame
                           : frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage& out = out_[next_];
    next_ = 1 - next_;
    if (out.size() != src.size())
        out = QImage(src.size(), QImage::Format_RGB32);
    if (src.isNull())
        return out;
    set_geometry(src.size(), flip);
    shrink(src, keep);
    blur(RADIUS_SCALE * radius / factor_);
    wide_row_[0] = wide_row_[1] = -1;

    const int width = src.width();
    const QRect sharp = crop.intersected(src.rect());
    // The sharp columns, in the picture's own (possibly mirrored) order.
    const int sharp_left = sharp.isEmpty() ? width : flip ? width - 1 - sharp.right() : sharp.x();
    const int sharp_right = sharp.isEmpty() ? width : sharp_left + sharp.width();
    for (int y = 0; y < src.height(); ++y) {
        auto* o = reinterpret_cast<uint32_t*>(out.scanLine(y));
        const uint32_t *upper, *lower;
        widen(row_index_[size_t(y)], upper, lower);
        const auto weight = uint32_t(row_weight_[size_t(y)]);
        const bool in_square = y >= sharp.top() && y <= sharp.bottom();
        mix_row(upper, lower, weight, o, in_square ? sharp_left : width);
        if (!in_square)
            continue;
        const auto* in = reinterpret_cast<const uint32_t*>(src.constScanLine(y)) + sharp.x();
        if (flip)
            for (int x = 0; x < sharp.width(); ++x)
                o[sharp_right - 1 - x] = OPAQUE | in[x];
        else
            for (int x = 0; x < sharp.width(); ++x)
                o[sharp_left + x] = OPAQUE | in[x];
        mix_row(upper + sharp_right, lower + sharp_right, weight, o + sharp_right,
                width - sharp_right);
    }
    return out;
}

} // namespace zelvar::qt
