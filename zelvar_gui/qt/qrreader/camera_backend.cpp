/*
 * Drives a Qt Multimedia camera behind the backend interface. Opening creates the QCamera, binds
 * the caller's video surface and translates its status and error signals into the interface's own
 * ints; load, start and unload then act on that camera. The object owns at most one camera at a
 * time, and the calls that need one do nothing, or return an empty list, while none is open.
 */
#include "zelvar_gui/qt/qrreader/camera_backend.h"

#include <QAbstractVideoSurface>
#include <QCamera>
#include <QCameraInfo>
#include <QCameraViewfinderSettings>

namespace zelvar::qt {

namespace {

class QtCameraBackend : public CameraBackend {
  public:
    ~QtCameraBackend() override { close(); }

    std::vector<CameraDevice> cameras() override {
        std::vector<CameraDevice> out;
        for (const QCameraInfo& info : QCameraInfo::availableCameras())
            out.push_back({info.deviceName(), info.description()});
        return out;
    }
    std::optional<CameraDevice> default_camera() override {
        const QCameraInfo info = QCameraInfo::defaultCamera();
        if (info.isNull())
            return std::nullopt;
        return CameraDevice{info.deviceName(), info.description()};
    }
    void open(const QString& device, QAbstractVideoSurface* surface) override {
        // Reopening drops the previous camera first, since the pointer below is simply
        // overwritten.
        close();
        for (const QCameraInfo& info : QCameraInfo::availableCameras())
            if (info.deviceName() == device)
                camera_ = new QCamera(info);
        // A device name that is no longer listed falls back to the system's default camera.
        if (!camera_)
            camera_ = new QCamera(QCameraInfo::defaultCamera());
        camera_->setViewfinder(surface);
        camera_->setCaptureMode(QCamera::CaptureViewfinder);
        connect(camera_, &QCamera::statusChanged, this, [this](QCamera::Status status) {
            switch (status) {
            case QCamera::LoadedStatus:
                emit status_changed(Loaded);
                break;
            case QCamera::ActiveStatus:
                emit status_changed(Active);
                break;
            case QCamera::UnloadedStatus:
                emit status_changed(Unloaded);
                break;
            case QCamera::UnavailableStatus:
                emit status_changed(Unavailable);
                break;
            // Transitional states such as loading or starting are not reported; listeners hear
            // only of the four settled ones.
            default:
                break;
            }
        });
        connect(camera_, &QCamera::errorOccurred, this,
                [this](QCamera::Error e) { emit error(int(e)); });
    }
    void load() override {
        if (camera_)
            camera_->load();
    }
    void start() override {
        if (camera_)
            camera_->start();
    }
    void unload() override {
        if (camera_)
            camera_->unload();
    }
    void close() override {
        if (!camera_)
            return;
        // Signals are cut before unloading, or this deliberate shutdown would reach listeners as
        // Unloaded, which the scan dialog treats as a camera failure.
        camera_->disconnect(this);
        // The cast picks the surface overload, as a bare nullptr would be ambiguous among
        // setViewfinder's pointer types. Detaching also keeps the camera from using a surface its
        // owner may destroy next.
        camera_->setViewfinder(static_cast<QAbstractVideoSurface*>(nullptr));
        camera_->unload();
        delete camera_;
        camera_ = nullptr;
    }
    std::vector<QSize> viewfinder_resolutions() override {
        std::vector<QSize> out;
        if (camera_)
            for (const QSize& s : camera_->supportedViewfinderResolutions())
                out.push_back(s);
        return out;
    }
    void set_viewfinder_resolution(const QSize& size) override {
        if (!camera_)
            return;
        QCameraViewfinderSettings settings;
        // Only the resolution is set; frame rate and pixel format stay at their defaults, which
        // leaves the choice to the camera.
        settings.setResolution(size);
        camera_->setViewfinderSettings(settings);
    }

  private:
    QCamera* camera_ = nullptr;
};

} // namespace

std::unique_ptr<CameraBackend> make_qt_camera_backend() {
    return std::make_unique<QtCameraBackend>();
}

} // namespace zelvar::qt
