#pragma once
// Applies a graphics effect (blur, colourise …) to a picture, giving a new picture.

#include <QGraphicsEffect>
#include <QGraphicsScene>
#include <QImage>
#include <QObject>

class QGraphicsPixmapItem;

namespace zelvar::qt {

class ImageGraphicsEffect : public QObject {
    Q_OBJECT
  public:
    // Takes the effect over: it stays on one picture item of a scene of this object's.
    ImageGraphicsEffect(QObject* parent, QGraphicsEffect* effect);
    QImage apply(const QImage& image);

  private:
    QGraphicsScene scene_;
    QGraphicsPixmapItem* item_;
};

} // namespace zelvar::qt
