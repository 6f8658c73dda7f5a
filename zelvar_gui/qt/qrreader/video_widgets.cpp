/*
 * Prepares and paints the scanner's picture. The effect has its renderer blur and darken all but
 * the crop, the video widget stretches the latest image over its whole area, and the overlay
 * paints the finder and the codes found. Setters only store state for the next paint; set_image()
 * and set_results() also ask for one. The overlay stays empty until it has a crop and a non-empty
 * resolution.
 */
#include "zelvar_gui/qt/qrreader/video_widgets.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygon>

namespace zelvar::qt {

QrReaderCropBlurEffect::QrReaderCropBlurEffect(QObject* parent) : QGraphicsBlurEffect(parent) {
    setBlurRadius(BLUR_RADIUS);
}

QRectF QrReaderCropBlurEffect::boundingRectFor(const QRectF& rect) const { return rect; }

const QImage& QrReaderCropBlurEffect::picture(const QImage& frame, bool flip) {
    // The renderer wants the share of brightness kept: 1.0 - 0.25 = 0.75, so a border value of 200
    // ends near 150.
    return renderer_.render(frame, crop_, blurRadius(), 1.0 - BLUR_DARKEN, flip);
}

void QrReaderCropBlurEffect::draw(QPainter* painter) {
    QPoint offset;
    // Unpadded, a picture item hands over its own pixmap instead of painting a copy.
    const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset, NoPad);
    if (source.isNull())
        return;
    painter->drawImage(offset, picture(source.toImage(), false));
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
    // The operation added last is applied first, so points are scaled and then mirrored: on a 320
    // wide widget showing a 640 wide frame, x = 100 scales to 50 and lands at 270.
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
        // A code the validator gave no colour is outlined in red.
        const QColor color = c == colors_.end() ? QColor(Qt::red) : c->second;
        QPolygon outline;
        // The points are relative to the crop, so its corner is added to reach frame coordinates.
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
        // The painter's transform is reset by now, so the centre is mapped by hand; only its
        // position is mirrored, never the letters.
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
