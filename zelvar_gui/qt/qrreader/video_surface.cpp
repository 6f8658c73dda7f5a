/*
 * Takes video frames in ordinary memory, in a handful of RGB layouts, and hands each on as an
 * upright QImage. present() checks a frame, maps it, copies its pixels and emits only after
 * unmapping. Mirrored surfaces get a fresh copy each time, others fill two kept images in turn. A
 * refused frame returns false and emits nothing.
 */
#include "zelvar_gui/qt/qrreader/video_surface.h"

#include <algorithm>
#include <cstring>

#include <QVideoSurfaceFormat>

#include "zelvar/base/util.h"

namespace zelvar::qt {

QList<QVideoFrame::PixelFormat>
QrReaderVideoSurface::supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const {
    // present() tests against this list too, so the empty answer also refuses frames that carry a
    // handle.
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
    const QVideoSurfaceFormat surface = surfaceFormat();
    const bool mirrored = surface.property("mirrored").toBool();
    const bool bottom_up = surface.scanLineDirection() == QVideoSurfaceFormat::BottomToTop;
    QImage image;
    if (mirrored) {
        // Both forms copy the pixels before the frame is unmapped.
        const QImage wrapped(mapped.bits(), mapped.width(), mapped.height(), mapped.bytesPerLine(),
                             format);
        image = wrapped.mirrored(true, bottom_up);
    } else {
        // Into one of two kept images: the GUI thread is done with the older one by the time
        // it is filled again, or scanLine() detaches it, costing a copy, never its picture.
        QImage& kept = kept_[next_];
        next_ = 1 - next_;
        const QSize size(mapped.width(), mapped.height());
        if (kept.size() != size || kept.format() != format)
            kept = QImage(size, format);
        const size_t stride = size_t(mapped.bytesPerLine());
        // Source and image rows may be padded differently, so only the pixels are copied: a row of
        // 640 RGB24 pixels is 1920 bytes. The minimum keeps the read inside one source row.
        const size_t row_bytes = std::min(size_t(size.width()) * size_t(kept.depth() / 8), stride);
        const int height = size.height();
        // A bottom-up frame is read from its last row: at height 480, y = 0 takes row 479.
        for (int y = 0; y < height; ++y)
            std::memcpy(kept.scanLine(y),
                        mapped.bits() + size_t(bottom_up ? height - 1 - y : y) * stride, row_bytes);
        image = kept;
    }
    mapped.unmap();
    emit frame_available(image);
    return true;
}

} // namespace zelvar::qt
