#include "zelvar_gui/qt/qrreader/video_widgets.h"

#include <cstdint>
#include <vector>

#include <QPainter>
#include <QPainterPath>
#include <QPolygon>

#include "zelvar_gui/qt/image_effect.h"

namespace zelvar::qt {

namespace {

// A box-filtered copy, `factor` times smaller on each side, with every colour scaled by `keep`:
// the blur that follows is linear, so darkening before it is the same as darkening after.
// Camera frames are opaque; any other format is first made premultiplied, which is the
// picture over black.
template <int factor> QImage shrunk_and_darkened(const QImage& frame, double keep) {
    const QImage src = frame.format() == QImage::Format_RGB32 ||
                               frame.format() == QImage::Format_ARGB32_Premultiplied
                           ? frame
                           : frame.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = src.width() / factor, h = src.height() / factor;
    QImage out(w, h, QImage::Format_RGB32);
    // Red and blue, and green, summed two channels to a word: a channel's sum over a 4 × 4
    // block is at most 16 × 255, which fits its 16 bits.
    std::vector<uint32_t> red_blue(static_cast<size_t>(w)), green(static_cast<size_t>(w));
    const uint32_t scale = uint32_t(keep * 65536.0 / (factor * factor));
    for (int y = 0; y < h; ++y) {
        std::fill(red_blue.begin(), red_blue.end(), 0u);
        std::fill(green.begin(), green.end(), 0u);
        for (int k = 0; k < factor; ++k) {
            const auto* row = reinterpret_cast<const uint32_t*>(src.constScanLine(y * factor + k));
            for (int x = 0; x < w; ++x) {
                uint32_t rb = 0, g = 0;
                for (int j = 0; j < factor; ++j) {
                    const uint32_t p = row[x * factor + j];
                    rb += p & 0x00ff00ffu;
                    g += (p >> 8) & 0x00ff00ffu;
                }
                red_blue[size_t(x)] += rb;
                green[size_t(x)] += g;
            }
        }
        auto* o = reinterpret_cast<uint32_t*>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const auto scaled = [scale](uint32_t sum) { return (sum * scale + 0x8000u) >> 16; };
            const uint32_t r = scaled(red_blue[size_t(x)] >> 16);
            const uint32_t g = scaled(green[size_t(x)] & 0xffffu);
            const uint32_t b = scaled(red_blue[size_t(x)] & 0xffffu);
            o[x] = 0xff000000u | (r << 16) | (g << 8) | b;
        }
    }
    return out;
}

// Blurring a copy four times smaller by a quarter of the radius, then scaling it back up, looks
// the same as blurring the frame itself and costs a sixteenth.
constexpr int BLUR_SHRINK = 4;

} // namespace

QrReaderCropBlurEffect::QrReaderCropBlurEffect(QObject* parent)
    : QGraphicsBlurEffect(parent), small_blur_(new QGraphicsBlurEffect()),
      small_(new ImageGraphicsEffect(this, small_blur_)) {
    setBlurRadius(BLUR_RADIUS);
}

QRectF QrReaderCropBlurEffect::boundingRectFor(const QRectF& rect) const { return rect; }

void QrReaderCropBlurEffect::draw(QPainter* painter) {
    QPoint offset;
    // Unpadded, a picture item hands over its own pixmap instead of painting a copy.
    const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset, NoPad);
    if (source.isNull())
        return;
    const QRect whole(offset, source.size());
    const int factor =
        source.width() >= BLUR_SHRINK && source.height() >= BLUR_SHRINK ? BLUR_SHRINK : 1;
    small_blur_->setBlurRadius(blurRadius() / factor);
    // Outside the square: the blurred picture at opacity 1 - BLUR_DARKEN over black. Inside
    // it, drawn over that, the picture as it is.
    const QImage blurred =
        small_->apply(factor == BLUR_SHRINK
                          ? shrunk_and_darkened<BLUR_SHRINK>(source.toImage(), 1.0 - BLUR_DARKEN)
                          : shrunk_and_darkened<1>(source.toImage(), 1.0 - BLUR_DARKEN));
    painter->save();
    painter->fillRect(whole, Qt::black);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(whole, blurred);
    painter->restore();
    painter->drawPixmap(crop_.topLeft() + offset, source, crop_);
}

void QrReaderVideoWidget::set_image(const QImage& image) {
    image_ = image;
    update();
}

void QrReaderVideoWidget::paintEvent(QPaintEvent*) {
    if (image_.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), image_);
}

QrReaderVideoOverlay::QrReaderVideoOverlay(QWidget* parent)
    : QWidget(parent), finder_(QString(":icons/qr_finder.svg")) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void QrReaderVideoOverlay::set_results(const std::vector<QrCodeResult>& results, bool flip_x,
                                       const QrReaderValidatorResult& validation) {
    results_ = results;
    flip_x_ = flip_x;
    colors_ = validation.result_colors;
    update();
}

void QrReaderVideoOverlay::paintEvent(QPaintEvent*) {
    if (!crop_ || !resolution_ || resolution_->isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Frame coordinates scaled to the widget, mirrored when the picture is.
    QTransform transform;
    const double sx = double(width()) / resolution_->width();
    const double sy = double(height()) / resolution_->height();
    if (flip_x_)
        transform.translate(width(), 0).scale(-1, 1);
    transform.scale(sx, sy);
    painter.setTransform(transform);

    const QSizeF finder_size(crop_->width() * QR_FINDER_SIZE, crop_->height() * QR_FINDER_SIZE);
    const QRectF finder(QPointF(crop_->center()) -
                            QPointF(finder_size.width() / 2, finder_size.height() / 2),
                        finder_size);
    painter.setOpacity(QR_FINDER_OPACITY);
    finder_.render(&painter, finder);
    painter.setOpacity(1.0);

    for (const QrCodeResult& r : results_) {
        const auto c = colors_.find(r.data);
        const QColor color = c == colors_.end() ? QColor(Qt::red) : c->second;
        QPolygon outline;
        for (const auto& [x, y] : r.points)
            outline << QPoint(x, y) + crop_->topLeft();
        QPen pen(color, 3, Qt::DotLine);
        pen.setCosmetic(true);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPolygon(outline);
    }

    // The texts upright, in widget coordinates.
    painter.resetTransform();
    for (const QrCodeResult& r : results_) {
        const QPointF centre =
            transform.map(QPointF(r.center.first + crop_->x(), r.center.second + crop_->y()));
        const QString text = QString::fromStdString(r.data);
        QRectF box = painter.fontMetrics().boundingRect(text);
        box.moveCenter(centre);
        const QRectF background =
            box.adjusted(-BG_RECT_PADDING, -BG_RECT_PADDING, BG_RECT_PADDING, BG_RECT_PADDING);
        painter.setOpacity(BG_RECT_OPACITY);
        painter.setPen(QPen(Qt::black, 1, Qt::DotLine));
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(background, BG_RECT_CORNER_RADIUS, BG_RECT_CORNER_RADIUS);
        painter.setOpacity(1.0);
        painter.setPen(Qt::black);
        painter.drawText(box, Qt::AlignCenter, text);
    }
}

} // namespace zelvar::qt
