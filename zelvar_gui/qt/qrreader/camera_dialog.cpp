/*
 * Runs one camera scan from device choice to decoded text. start_scan opens and loads a camera;
 * its Loaded status picks a resolution and starts it, and its Active status shows the dialog. Each
 * frame is then drawn and, at the decoder's pace, cropped, decoded and passed to a validator that
 * accepts a code after enough sightings. Accepting and rejecting both go through end, which marks
 * the scan done, and finish, which releases the camera and emits qr_finished once. Camera and
 * frame signals are queued, so handlers check done_ for those that arrive late.
 */
#include "zelvar_gui/qt/qrreader/camera_dialog.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "zelvar/base/simple_config.h"
#include "zelvar/base/util.h"
#include "zelvar_gui/qt/core/qr_scan.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/qrreader/frame_pixels.h"
#include "zelvar_gui/qt/qrreader/video_surface.h"
#include "zelvar_gui/qt/qrreader/video_widgets.h"
#include "zelvar_gui/qt/toolkit/aspect_ratio.h"

namespace zelvar::qt {

namespace {

constexpr const char* FLIP_KEY = "qrreader_flip_x";

// The codes are QCamera's error values, which the backend forwards as plain ints.
const char* camera_error_name(int code) {
    switch (code) {
    case 0:
        return "No Error";
    case 1:
        return "Camera Error";
    case 2:
        return "Invalid Request Error";
    case 3:
        return "Service Missing Error";
    case 4:
        return "Unsupported Feature Error";
    default:
        return "Unknown Error";
    }
}

} // namespace

QrReaderCameraDialog::QrReaderCameraDialog(QWidget* parent, std::shared_ptr<SimpleConfig> config,
                                           QrReaderCameraOptions options)
    : QrCameraDialog(parent), config_(std::move(config)), options_(std::move(options)) {
    // The decoder is made before any widget, so a missing library fails the constructor without
    // building the window.
    reader_ = options_.reader ? options_.reader() : nullptr;
    if (!reader_)
        throw MissingQrDetectionLib(
            sstr(qtr("The platform QR detection library is not available.")));
    setWindowTitle(qtr("Scan QR Code"));
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint);
    // Without a parent there is no window to be modal to, so the dialog blocks the whole
    // application.
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);

    surface_ = new QrReaderVideoSurface(this);
    // Queued delivery lets the surface return at once and runs decoding from the dialog's event
    // loop.
    connect(
        surface_, &QrReaderVideoSurface::frame_available, this,
        [this](const QImage& frame) { on_frame(frame); }, Qt::QueuedConnection);

    auto* vbox = new QVBoxLayout(this);
    vbox->setContentsMargins(0, 0, 0, 0);
    auto* picture = new QWidget();
    // 4:3 is only a starting shape; apply_resolution replaces it with the camera's own.
    aspect_ = new FixedAspectRatioLayout(picture, 4.0 / 3.0);
    aspect_->setContentsMargins(0, 0, 0, 0);
    video_ = new QrReaderVideoWidget();
    overlay_ = new QrReaderVideoOverlay();
    aspect_->addWidget(video_);
    aspect_->addWidget(overlay_);
    vbox->addWidget(picture, 1);

    note_ = new QLabel(qtr("Note: This camera generates frames of relatively low resolution; QR "
                           "scanning accuracy may be affected"));
    note_->setWordWrap(true);
    note_->setAlignment(Qt::AlignCenter);
    note_->hide();
    vbox->addWidget(note_);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);
    row->addStretch(1);
    flip_ = new QCheckBox(qtr("&Flip horizontally"));
    const json flip = config_ ? config_->get(FLIP_KEY, true) : json(true);
    // A stored value that is not a boolean counts as true. The toggle handler is connected
    // afterwards, so setting the initial state does not write it back to the config.
    flip_->setChecked(flip.is_boolean() ? flip.get<bool>() : true);
    connect(flip_, &QCheckBox::toggled, this, [this](bool on) {
        if (config_)
            config_->set_key(FLIP_KEY, on);
    });
    row->addWidget(flip_);
    auto* close = new QPushButton(qtr("&Close"));
    connect(close, &QPushButton::clicked, this, &QrReaderCameraDialog::reject);
    row->addWidget(close);
    vbox->addLayout(row);

    blur_ = new QrReaderCropBlurEffect(this);
}

QrReaderCameraDialog::~QrReaderCameraDialog() {
    // Covers a dialog destroyed before finish ran; the surface is a child of the dialog and still
    // exists here, so the camera can let go of it.
    if (camera_)
        camera_->close();
}

void QrReaderCameraDialog::start_scan(const QString& device) {
    validator_ = std::make_unique<QrReaderValidatorCounted>();
    // This count applies until the first statistics window has measured the real decode rate.
    validator_->set_strong_count(INITIAL_STRONG_COUNT);

    camera_ = options_.backend ? options_.backend() : nullptr;
    QString chosen;
    bool found = false;
    if (camera_)
        for (const CameraDevice& c : camera_->cameras())
            if (!device.isEmpty() && c.name == device) {
                chosen = c.name;
                found = true;
            }
    // Reached when no device was asked for or the one asked for is not listed; only the former is
    // silent.
    if (!found && camera_) {
        if (!device.isEmpty())
            print_error("[QrReaderCameraDialog] Failed to open selected camera, trying default");
        if (auto fallback = camera_->default_camera()) {
            chosen = fallback->name;
            found = true;
        }
    }
    if (!found) {
        // The backend is dropped before throwing, so no half-started camera stays behind.
        camera_.reset();
        throw NoCamerasFound(sstr(qtr("Cannot start QR scanner, no usable camera found.")));
    }

    // Everything from an earlier scan is cleared, so the same dialog can scan again.
    frames_ = decoded_frames_ = 0;
    last_stats_ = std::chrono::steady_clock::now();
    last_decode_.reset();
    results_.clear();
    validation_ = {};
    done_ = finishing_ = accepted_ = false;
    accepted_text_.reset();
    error_.clear();

    // Connected before open and load, so that no early status is missed. Queuing also means
    // on_status never runs inside the camera's own signal.
    connect(
        camera_.get(), &CameraBackend::status_changed, this,
        [this](int status) { on_status(status); }, Qt::QueuedConnection);
    connect(
        camera_.get(), &CameraBackend::error, this,
        [](int code) {
            print_error("[QrReaderCameraDialog] camera error:", camera_error_name(code));
        },
        Qt::QueuedConnection);
    camera_->open(chosen, surface_);
    camera_->load();
}

void QrReaderCameraDialog::apply_resolution(const QSize& size) {
    resolution_ = size;
    // The crop follows the size, and overlay, blur and decoder must all use the same one. A
    // 1280x720 picture gives the layout a ratio of about 1.78.
    crop_ = crop_rect(size);
    overlay_->set_crop(crop_);
    overlay_->set_resolution(size);
    aspect_->set_aspect_ratio(double(size.width()) / double(size.height()));
    blur_->set_crop(crop_);
}

void QrReaderCameraDialog::on_status(int status) {
    // Closing the camera can itself cause a status change, which must not turn a finished scan
    // into an error.
    if (done_ || !camera_)
        return;
    switch (status) {
    case CameraBackend::Loaded: {
        // Resolutions are asked for only now because Qt can list them once the camera is loaded.
        ResolutionChoice choice;
        try {
            choice = choose_resolution(camera_->viewfinder_resolutions());
        } catch (const NoCameraResolutionsFound&) {
            error_ = qtr("Cannot start QR scanner, no usable camera resolution found.");
            reject();
            return;
        }
        apply_resolution(choice.size);
        resize(720, 540);
        // The resolution is set before start, so the first frames should already have the size the
        // crop was computed for.
        camera_->set_viewfinder_resolution(choice.size);
        frame_id_ = 0;
        camera_->start();
        note_->setVisible(!choice.ideal);
        break;
    }
    case CameraBackend::Unloaded:
    case CameraBackend::Unavailable:
        // The message is stored before reject, since finish hands it on with qr_finished.
        error_ = qtr("Cannot start QR scanner, camera is unavailable.");
        reject();
        break;
    case CameraBackend::Active:
        // The window opens only once the camera is running; a scan that fails earlier ends without
        // showing it.
        open();
        break;
    default:
        break;
    }
}

void QrReaderCameraDialog::on_frame(const QImage& frame) {
    if (done_ || !validator_)
        return;
    ++frames_;
    ++frame_id_;
    // Cameras may ignore the requested size. The crop is recomputed before decoding, or it could
    // reach outside the frame.
    if (frame.size() != resolution_) {
        print_error("[QrReaderCameraDialog] Frame size", frame.width(), "x", frame.height(),
                    "differs from the chosen resolution; using it");
        apply_resolution(frame.size());
    }
    const auto now = std::chrono::steady_clock::now();
    const auto interval = std::chrono::duration<double>(reader_->interval());
    // The first frame is decoded at once, later ones only after the reader's interval. With 0.2 s
    // and frames at 0, 0.1 and 0.25 s, the first and third are decoded; the second is only drawn.
    if (!last_decode_ || now - *last_decode_ >= interval) {
        last_decode_ = now;
        ++decoded_frames_;
        grey_crop(frame, crop_, grey_);
        results_ = reader_->read_qr_code(grey_.data(), grey_.size(), crop_.width(), crop_.width(),
                                         crop_.height(), frame_id_);
        validation_ = validator_->validate_results(results_);
        overlay_->set_results(results_, flip_->isChecked(), validation_);
        if (validation_.accepted) {
            // The text is stored before accept, as finish reads it later from the event loop.
            accepted_text_ = validation_.simple_result;
            accept();
            return;
        }
    }
    // A decoded frame is drawn too, or with a decoder that reads every frame the picture would
    // never show.
    video_->set_image(blur_->picture(frame, flip_->isChecked()));
    update_statistics();
}

void QrReaderCameraDialog::update_statistics() {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - last_stats_).count();
    // Rates are measured over windows of just more than one second, checked as frames arrive; with
    // no frames nothing is updated.
    if (elapsed <= 1.0)
        return;
    const double frame_rate = frames_ / elapsed;
    const double decode_rate = decoded_frames_ / elapsed;
    // A window without a decode says nothing about the rate: the count stays. Otherwise at
    // least one sighting, so no code is ever taken on a count of zero.
    if (decoded_frames_ > 0)
        validator_->set_strong_count(std::max(1, int(std::ceil(decode_rate / 3.0))));
    print_error("[QrReaderCameraDialog] frame rate", frame_rate, "decode rate", decode_rate);
    frames_ = decoded_frames_ = 0;
    last_stats_ = now;
}

void QrReaderCameraDialog::accept() { end(true); }

void QrReaderCameraDialog::reject() { end(false); }

void QrReaderCameraDialog::end(bool accepted) {
    // The first outcome wins: closing the window after a code was accepted, but before finish
    // runs, changes nothing.
    if (done_)
        return;
    done_ = true;
    accepted_ = accepted;
    // The camera is released on the next pass of the event loop, outside its own signals.
    QTimer::singleShot(0, this, [this] { finish(); });
}

void QrReaderCameraDialog::finish() {
    if (finishing_)
        return;
    finishing_ = true;
    if (camera_) {
        // Disconnecting first keeps the shutdown from being reported back to this dialog.
        camera_->disconnect(this);
        camera_->close();
        camera_.reset();
    }
    // QDialog::done hides the window and emits finished, so it is used only if the dialog was
    // shown; otherwise just the result is recorded.
    if (isVisible())
        QDialog::done(accepted_ ? QDialog::Accepted : QDialog::Rejected);
    else
        setResult(accepted_ ? QDialog::Accepted : QDialog::Rejected);
    validator_.reset();
    // An accept without a decoded text yields an empty string, as a rejection does.
    const QString text =
        accepted_ && accepted_text_ ? QString::fromStdString(*accepted_text_) : QString();
    // Emitted last, when the camera is released and the dialog's result is set, so a receiver sees
    // the final state.
    emit qr_finished(accepted_, error_, text);
}

} // namespace zelvar::qt
