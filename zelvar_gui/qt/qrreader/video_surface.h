#pragma once
// The camera's viewfinder: takes each frame (possibly on the multimedia thread), copies it
// upright into an image and hands it on by a signal, queued to the GUI thread.

#include <QAbstractVideoSurface>
#include <QImage>

namespace zelvar::qt {

class QrReaderVideoSurface : public QAbstractVideoSurface {
    Q_OBJECT
  public:
    using QAbstractVideoSurface::QAbstractVideoSurface;

    QList<QVideoFrame::PixelFormat>
    supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const override;
    bool present(const QVideoFrame& frame) override;

  signals:
    void frame_available(const QImage& image);

  private:
    // The copies handed on, reused; touched only by present(), which the camera calls from one
    // thread at a time.
    QImage kept_[2];
    int next_ = 0;
};

} // namespace zelvar::qt
