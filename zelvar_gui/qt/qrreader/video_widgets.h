#pragma once
// The scanner's picture: the blurred, darkened border around the decoded square, the widget
// that shows each picture, and the overlay with the finder and the codes seen.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QGraphicsBlurEffect>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QSvgRenderer>
#include <QWidget>

#include "zelvar/base/qrreader.h"
#include "zelvar_gui/qt/core/qr_validators.h"
#include "zelvar_gui/qt/qrreader/frame_pixels.h"

namespace zelvar::qt {

class QrReaderCropBlurEffect : public QGraphicsBlurEffect {
    Q_OBJECT
  public:
    static constexpr double BLUR_RADIUS = 8.0;
    static constexpr double BLUR_DARKEN = 0.25;

    explicit QrReaderCropBlurEffect(QObject* parent = nullptr);
    void set_crop(const QRect& crop) { crop_ = crop; }
    // The blur is drawn inside the picture: no border grows around it.
    QRectF boundingRectFor(const QRectF& rect) const override;
    // What drawing `frame` gives, mirrored when `flip`, without a scene: the scanner's path
    // for every frame. Valid until the second call after (see CropBlurRenderer).
    const QImage& picture(const QImage& frame, bool flip);

  protected:
    void draw(QPainter* painter) override;

  private:
    QRect crop_;
    CropBlurRenderer renderer_;
};

class QrReaderVideoWidget : public QWidget {
    Q_OBJECT
  public:
    using QWidget::QWidget;
    void set_image(const QImage& image);
    const QImage& image() const { return image_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage image_;
};

class QrReaderVideoOverlay : public QWidget {
    Q_OBJECT
  public:
    static constexpr double QR_FINDER_OPACITY = 0.25;
    static constexpr double QR_FINDER_SIZE = 0.5;
    static constexpr int BG_RECT_PADDING = 10;
    static constexpr int BG_RECT_CORNER_RADIUS = 10;
    static constexpr double BG_RECT_OPACITY = 0.75;

    explicit QrReaderVideoOverlay(QWidget* parent = nullptr);
    void set_crop(const QRect& crop) { crop_ = crop; }
    void set_resolution(const QSize& resolution) { resolution_ = resolution; }
    void set_results(const std::vector<QrCodeResult>& results, bool flip_x,
                     const QrReaderValidatorResult& validation);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::optional<QRect> crop_;
    std::optional<QSize> resolution_;
    std::vector<QrCodeResult> results_;
    std::map<std::string, QColor> colors_;
    bool flip_x_ = false;
    QSvgRenderer finder_;
};

} // namespace zelvar::qt
