#pragma once
// The camera scanner is built as a module of its own (zelvar_qt_camera.so), beside the desktop
// module, so that the desktop's start maps none of the multimedia libraries: it is opened on
// the first scan or camera list (app/camera_loader). Test binaries link its code instead.

#include <memory>
#include <vector>

#include "zelvar_gui/qt/qrreader/camera_backend.h"

class QWidget;

namespace zelvar {
class SimpleConfig;
}

namespace zelvar::qt {

class QrCameraDialog;

struct CameraModule {
    // A new scanner dialog on the system's camera; MissingQrDetectionLib when no decoder can
    // be made.
    QrCameraDialog* (*make_dialog)(QWidget* parent, std::shared_ptr<SimpleConfig> config);
    std::vector<CameraDevice> (*cameras)();
};

} // namespace zelvar::qt

// The module's entry points, looked up by name.
extern "C" const char* zelvar_qt_camera_build_id();
extern "C" const zelvar::qt::CameraModule* zelvar_qt_camera_module();
