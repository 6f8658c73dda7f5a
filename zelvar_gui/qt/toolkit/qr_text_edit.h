#pragma once
// Text boxes with a QR button: one shows its text as a QR code, the other fills itself from the
// camera, the screen, or an image or text file.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QString>

#include "zelvar/base/qrreader.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/overlay.h"
#include "zelvar_gui/qt/toolkit/qr_camera.h"

class QImage;
class QMenu;

namespace zelvar::qt {

// The decoder the boxes use; tests replace it (an empty function restores get_qr_reader).
using QrReaderFactory = std::function<std::unique_ptr<AbstractQrCodeReader>()>;
void set_qr_reader_factory(QrReaderFactory factory);

class QrCodeTextEditBase : public ButtonsTextEdit {
    Q_OBJECT
  public:
    explicit QrCodeTextEditBase(const QString& text = {}, QWidget* parent = nullptr);
    QPushButton* qr_button() const { return qr_button_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void update_qr_icon();
    QPushButton* qr_button_ = nullptr;
};

// Read-only; shows its text as a QR code.
class ShowQRTextEdit : public QrCodeTextEditBase {
    Q_OBJECT
  public:
    explicit ShowQRTextEdit(const QString& text = {}, QWidget* parent = nullptr);
    void qr_show();

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

class ScanQRTextEdit : public QrCodeTextEditBase, public MessageBoxMixin {
    Q_OBJECT
  public:
    explicit ScanQRTextEdit(const QString& text = {}, bool allow_multi = false,
                            QWidget* parent = nullptr);
    QWidget* mixin_widget() override { return this; }

    bool allow_multi() const { return allow_multi_; }
    void set_allow_multi(bool allow) { allow_multi_ = allow; }

    void file_input();
    void screenshot_input();
    // The codes of the picture; absent after the error box when no decoder can be had.
    std::optional<std::vector<QrCodeResult>> scan_qr_from_image(const QImage& image);
    // Reads one code with the camera; `callback` gets the result after the box took it.
    void qr_input(std::function<void(const QString&)> callback = {});
    // The open camera dialog, or null.
    QrCameraDialog* camera_dialog() const { return camera_dialog_; }

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void add_read_actions(QMenu* menu);
    void take_result(const QString& data);

    bool allow_multi_;
    QPointer<QrCameraDialog> camera_dialog_;
};

} // namespace zelvar::qt
