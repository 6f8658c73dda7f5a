// The build's paths for the desktop tests, in this unit alone (see tests/fixtures/test_support.h).

#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"

namespace zelvar::qt::test {

const char* qt_module_path() { return ZELVAR_PATH_QT_MODULE; }
const char* qt_camera_module_path() { return ZELVAR_PATH_QT_CAMERA_MODULE; }
const char* qt_badid_module_path() { return ZELVAR_PATH_QT_BADID_MODULE; }
const char* qt_data_dir() { return ZELVAR_PATH_QT_DATA_DIR; }
const char* cmake_program() { return ZELVAR_PATH_CMAKE; }

} // namespace zelvar::qt::test
