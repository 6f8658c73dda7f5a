/*
 * Fills one constant table with two functions, one that makes the scanner dialog and one that
 * lists the cameras, and exports it beside the build id through two unmangled entry points that
 * stay visible outside the library.
 */
#include "zelvar_gui/qt/qrreader/camera_module.h"

#include "zelvar/base/plugin_abi.h"
#include "zelvar_gui/qt/qrreader/camera_dialog.h"

namespace zelvar::qt {

namespace {

QrCameraDialog* make_dialog(QWidget* parent, std::shared_ptr<SimpleConfig> config) {
    return new QrReaderCameraDialog(parent, std::move(config));
}

std::vector<CameraDevice> cameras() { return make_qt_camera_backend()->cameras(); }

const CameraModule MODULE{make_dialog, cameras};

} // namespace

} // namespace zelvar::qt

extern "C" __attribute__((visibility("default"))) const char* zelvar_qt_camera_build_id() {
    return ZELVAR_BUILD_ID;
}

extern "C" __attribute__((visibility("default"))) const zelvar::qt::CameraModule*
zelvar_qt_camera_module() {
    return &zelvar::qt::MODULE;
}
