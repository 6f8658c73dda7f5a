/*
 * Keeps the installed camera support in a function-local static and runs camera scans, one at a
 * time for each caller's slot. run_qr_scan makes the dialog, records it in the slot, connects its
 * finish signal and only then starts the camera. The finish handler or the catch block ends the
 * scan; both clear the slot before calling back, so a callback may ask for another scan.
 */
#include "zelvar_gui/qt/toolkit/qr_camera.h"

#include <exception>
#include <utility>

#include "zelvar/base/util.h"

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

// The finish handler keeps `slot` by reference, so it must live as long as `context`, whose
// destruction breaks the connection.
void run_qr_scan(QObject* context, QWidget* parent, QPointer<QrCameraDialog>& slot,
                 const QString& device, const std::string& who,
                 std::function<void(const QString&)> on_result,
                 std::function<void(const QString&)> on_error) {
    if (slot) {
        print_error(who, "Warning: QR dialog is already presented, ignoring.");
        return;
    }
    QrCameraSupport* support = qr_camera_support();
    if (!support) {
        print_error(who, "no camera support is installed");
        return;
    }
    if (support->warn_if_unavailable(parent))
        return;
    QPointer<QrCameraDialog> dialog;
    try {
        dialog = support->make_dialog(parent);
        slot = dialog;
        QObject::connect(dialog, &QrCameraDialog::qr_finished, context,
                         [&slot, dialog, on_result, on_error](bool success, const QString& error,
                                                              const QString& result) {
                             // The dialog is still emitting the signal here, so it is deleted
                             // later from the event loop.
                             if (dialog)
                                 dialog->deleteLater();
                             slot = nullptr;
                             // A failure without a text ends silently.
                             if (success)
                                 on_result(result);
                             else if (!error.isEmpty())
                                 on_error(error);
                         });
        dialog->start_scan(device);
    } catch (const std::exception& e) {
        print_error(who, describe_current_exception());
        if (dialog)
            dialog->deleteLater();
        slot = nullptr;
        on_error(QString::fromStdString(e.what()));
    }
}

} // namespace zelvar::qt
