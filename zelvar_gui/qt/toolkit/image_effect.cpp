/*
 * Renders a picture through a graphics effect off screen: the one pixmap item of a private scene
 * carries the effect, and apply lends it each picture in turn.
 */
#include "zelvar_gui/qt/toolkit/image_effect.h"

#include <QGraphicsPixmapItem>
#include <QPainter>
#include <QPixmap>

namespace zelvar::qt {

ImageGraphicsEffect::ImageGraphicsEffect(QObject* parent, QGraphicsEffect* effect)
    : QObject(parent), item_(new QGraphicsPixmapItem()) {
    item_->setGraphicsEffect(effect);
    scene_.addItem(item_);
}

QImage ImageGraphicsEffect::apply(const QImage& image) {
    QImage result(image.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage starts with undefined pixels, and the scene may leave some uncovered.
    result.fill(Qt::transparent);
    item_->setPixmap(QPixmap::fromImage(image));
    scene_.setSceneRect(0, 0, image.width(), image.height());
    {
        QPainter painter(&result);
        scene_.render(&painter, QRectF(), QRectF(0, 0, image.width(), image.height()));
    }
    item_->setPixmap(QPixmap());
    return result;
}

} // namespace zelvar::qt
