#pragma once
// Reads one QR code from a camera: the live picture with a blurred border around the decoded
// square, the codes seen outlined from red to green, and the text of the first code seen in
// enough consecutive scans.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QSize>

#include "zelvar/base/qrreader.h"
#include "zelvar_gui/qt/core/qr_validators.h"
#include "zelvar_gui/qt/qrreader/camera_backend.h"
#include "zelvar_gui/qt/toolkit/qr_camera.h"

class QCheckBox;
class QLabel;

namespace zelvar {
class SimpleConfig;
}

namespace zelvar::qt {

class FixedAspectRatioLayout;
class QrReaderCropBlurEffect;
class QrReaderVideoOverlay;
class QrReaderVideoSurface;
class QrReaderVideoWidget;

class CameraError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class NoCamerasFound : public CameraError {
  public:
    using CameraError::CameraError;
};
class MissingQrDetectionLib : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using QrReaderFactory = std::function<std::unique_ptr<AbstractQrCodeReader>()>;

struct QrReaderCameraOptions {
    CameraBackendFactory backend = make_qt_camera_backend;
    QrReaderFactory reader = [] { return get_qr_reader(); };
};

class QrReaderCameraDialog : public QrCameraDialog {
    Q_OBJECT
  public:
    static constexpr int INITIAL_STRONG_COUNT = 5;

    // MissingQrDetectionLib when no decoder can be made.
    QrReaderCameraDialog(QWidget* parent, std::shared_ptr<SimpleConfig> config,
                         QrReaderCameraOptions options = {});
    ~QrReaderCameraDialog() override;

    // NoCamerasFound when there is no camera at all.
    void start_scan(const QString& device = {}) override;
    void accept() override;
    void reject() override;

    // For the tests and screenshots.
    QrReaderVideoSurface* surface() const { return surface_; }
    QLabel* low_resolution_note() const { return note_; }
    const QSize& resolution() const { return resolution_; }
    QrReaderVideoWidget* video_widget() const { return video_; }

  private:
    void on_status(int status);
    void on_frame(const QImage& frame);
    void apply_resolution(const QSize& size);
    void end(bool accepted);
    void finish();
    void update_statistics();

    std::shared_ptr<SimpleConfig> config_;
    QrReaderCameraOptions options_;
    std::unique_ptr<AbstractQrCodeReader> reader_;
    std::unique_ptr<CameraBackend> camera_;
    std::unique_ptr<QrReaderValidatorCounted> validator_;
    QrReaderVideoSurface* surface_;

    int frame_id_ = 0;
    QRect crop_;
    QSize resolution_;
    std::vector<QrCodeResult> results_;
    QrReaderValidatorResult validation_;
    std::optional<std::chrono::steady_clock::time_point> last_decode_;
    std::chrono::steady_clock::time_point last_stats_;
    int frames_ = 0;
    int decoded_frames_ = 0;
    QString error_;
    bool done_ = false;
    bool finishing_ = false;
    bool accepted_ = false;
    std::optional<std::string> accepted_text_;

    FixedAspectRatioLayout* aspect_;
    QrReaderVideoWidget* video_;
    QrReaderVideoOverlay* overlay_;
    QrReaderCropBlurEffect* blur_;
    std::vector<uint8_t> grey_; // the decoded square, kept across frames
    QLabel* note_;
    QCheckBox* flip_;
};

} // namespace zelvar::qt
