#pragma once
// The camera that QR text boxes read from. The application controller sets the one in force;
// until a camera dialog is registered it only explains that the camera reader is missing.

#include <functional>
#include <memory>
#include <string>

#include <QDialog>
#include <QPointer>
#include <QString>

namespace zelvar::qt {

// A dialog that reads one QR code from the camera.
class QrCameraDialog : public QDialog {
    Q_OBJECT
  public:
    using QDialog::QDialog;
    // Opens the camera (empty: the default one); throws with a text for the user when none works.
    virtual void start_scan(const QString& device) = 0;

  signals:
    // Once, after the dialog closed and the camera was released: accepted or not, the error text
    // (empty when none) and the code's data (empty when none).
    void qr_finished(bool success, const QString& error, const QString& result);
};

class QrCameraSupport {
  public:
    virtual ~QrCameraSupport() = default;
    // True when the camera reader cannot be used, after telling the user why.
    virtual bool warn_if_unavailable(QWidget* parent) = 0;
    // A new camera dialog with the given parent; throws when none can be made.
    virtual QrCameraDialog* make_dialog(QWidget* parent) = 0;
};

// The support in force (GUI thread only); null until one is set.
QrCameraSupport* qr_camera_support();
void set_qr_camera_support(std::shared_ptr<QrCameraSupport> support);

// One scan with the support in force: the dialog, parented to `parent`, stays in `slot` while
// open (a scan asked for meanwhile is ignored) and goes when it finishes. A successful scan's
// text (maybe empty) goes to `on_result`; a failure's text, when there is one, to `on_error`,
// as does the text of a dialog that cannot be made or started. `context` ends the delivery;
// `who` names the caller in diagnostics.
void run_qr_scan(QObject* context, QWidget* parent, QPointer<QrCameraDialog>& slot,
                 const QString& device, const std::string& who,
                 std::function<void(const QString&)> on_result,
                 std::function<void(const QString&)> on_error);

} // namespace zelvar::qt
