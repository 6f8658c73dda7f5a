#pragma once
// The camera the QR scanner reads from, behind an interface so that tests and screenshots run
// on scripted frames: Qt Multimedia's camera in the program, a fake one in the tests.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QSize>
#include <QString>

class QAbstractVideoSurface;
class QCamera;

namespace zelvar::qt {

struct CameraDevice {
    QString name; // the system's device name
    QString description;
};

class CameraBackend : public QObject {
    Q_OBJECT
  public:
    enum Status { Loaded = 0, Active = 1, Unloaded = 2, Unavailable = 3 };

    virtual std::vector<CameraDevice> cameras() = 0;
    virtual std::optional<CameraDevice> default_camera() = 0;
    // Creates the camera for `device`, delivering its frames to `surface`, in viewfinder mode.
    virtual void open(const QString& device, QAbstractVideoSurface* surface) = 0;
    virtual void load() = 0;
    virtual void start() = 0;
    virtual void unload() = 0;
    // Detaches the surface and drops the camera.
    virtual void close() = 0;
    virtual std::vector<QSize> viewfinder_resolutions() = 0;
    virtual void set_viewfinder_resolution(const QSize& size) = 0;

  signals:
    void status_changed(int status);
    void error(int code);
};

using CameraBackendFactory = std::function<std::unique_ptr<CameraBackend>()>;

// Qt Multimedia's camera.
std::unique_ptr<CameraBackend> make_qt_camera_backend();

} // namespace zelvar::qt
