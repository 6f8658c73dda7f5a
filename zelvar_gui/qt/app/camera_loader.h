#pragma once
// The camera scanner's module, opened on first use (GUI thread only).

#include <filesystem>
#include <stdexcept>

#include "zelvar_gui/qt/qrreader/camera_module.h"

namespace zelvar::qt {

// Why the camera module cannot be used, as the user is told.
class CameraModuleError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The scanner linked into this binary, else zelvar_qt_camera.so found with the program's
// modules; CameraModuleError when it is missing, cannot be mapped (its multimedia libraries
// are not installed) or belongs to another build. A failure is tried again on the next call.
const CameraModule& camera_module();

// The module at `path`, refused unless its build id is this program's.
const CameraModule& load_camera_module(const std::filesystem::path& path);

} // namespace zelvar::qt
