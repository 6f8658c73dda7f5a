#include "zelvar_gui/qt/qrreader/video_surface.h"

#include <QVideoSurfaceFormat>

#include "zelvar/base/util.h"

namespace zelvar::qt {

QList<QVideoFrame::PixelFormat>
QrReaderVideoSurface::supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const {
    if (type != QAbstractVideoBuffer::NoHandle)
        return {};
    return {QVideoFrame::Format_ARGB32,
            QVideoFrame::Format_ARGB32_Premultiplied,
            QVideoFrame::Format_RGB32,
            QVideoFrame::Format_RGB24,
            QVideoFrame::Format_RGB565,
            QVideoFrame::Format_RGB555,
            QVideoFrame::Format_ARGB8565_Premultiplied};
}

bool QrReaderVideoSurface::present(const QVideoFrame& frame) {
    if (!frame.isValid())
        return false;
    const QImage::Format format = QVideoFrame::imageFormatFromPixelFormat(frame.pixelFormat());
    if (format == QImage::Format_Invalid ||
        !supportedPixelFormats(frame.handleType()).contains(frame.pixelFormat())) {
        print_error("QR code scanner for video frame with invalid pixel format");
        return false;
    }
    QVideoFrame mapped(frame);
    if (!mapped.map(QAbstractVideoBuffer::ReadOnly)) {
        print_error("QR code scanner failed to map video frame");
        return false;
    }
    const QImage wrapped(mapped.bits(), mapped.width(), mapped.height(), mapped.bytesPerLine(),
                         format);
    const QVideoSurfaceFormat surface = surfaceFormat();
    const bool mirrored = surface.property("mirrored").toBool();
    const bool bottom_up = surface.scanLineDirection() == QVideoSurfaceFormat::BottomToTop;
    // Both forms copy the pixels before the frame is unmapped.
    QImage image = mirrored || bottom_up ? wrapped.mirrored(mirrored, bottom_up) : wrapped.copy();
    mapped.unmap();
    emit frame_available(image);
    return true;
}

} // namespace zelvar::qt
