/*
 * Keeps the process's one camera support in a function-local static; the getter lends a plain
 * pointer, null until one is set.
 */
#include "zelvar_gui/qt/qr_camera.h"

#include <utility>

namespace zelvar::qt {

namespace {
std::shared_ptr<QrCameraSupport>& support_slot() {
    static std::shared_ptr<QrCameraSupport> slot;
    return slot;
}
} // namespace

QrCameraSupport* qr_camera_support() { return support_slot().get(); }

void set_qr_camera_support(std::shared_ptr<QrCameraSupport> support) {
    support_slot() = std::move(support);
}

} // namespace zelvar::qt
