#pragma once
// QR codes on screen: the painting widget, the modal dialog with copy and save, and the
// detached payment-request window.

#include <cstdint>
#include <optional>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "zelvar_gui/qt/toolkit/message_box.h"

class QLabel;

namespace zelvar::qt {

// Why `data` cannot be drawn as a QR code (too long for any version, or the encoder's failure),
// absent when it can.
std::optional<QString> qr_encode_error(const QString& data);

// Paints its data as a QR code at error-correction level M with a quiet zone of 4 modules.
class QRCodeWidget : public QWidget {
    Q_OBJECT
  public:
    explicit QRCodeWidget(const std::optional<QString>& data = std::nullopt,
                          std::optional<int> fixedSize = std::nullopt, QWidget* parent = nullptr);

    // Encodes now, unless the widget has a fixed size and is hidden: then on its first show or
    // read, since a hidden form's every edit would encode again. Empty data, or data too long for
    // any version, leaves no code and a white widget.
    void setData(const std::optional<QString>& data);
    const std::optional<QString>& data() const { return data_; }
    // Modules per side including the quiet zone; 0 without a code.
    int modules() const {
        encode_pending();
        return k_;
    }
    bool is_dark(int row, int column) const {
        encode_pending();
        return matrix_[size_t(row) * size_t(k_) + column];
    }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void encode_pending() const;

    std::optional<QString> data_;
    std::optional<int> fixed_size_;
    mutable bool pending_ = false;
    mutable int k_ = 0;
    mutable std::vector<bool> matrix_;
};

// Saves the widget's picture as PNG at a path the user chooses.
void save_to_file(QRCodeWidget* qrw, QWidget* parent);
// Puts the widget's picture on the clipboard.
void copy_to_clipboard(QRCodeWidget* qrw, QWidget* widget);

class QRDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    explicit QRDialog(const QString& data, QWidget* parent = nullptr, const QString& title = {},
                      bool show_text = false);
    QRCodeWidget* qr_widget() const { return qrw_; }

  private:
    QRCodeWidget* qrw_;
};

// How the owner window writes amounts (the wallet window implements it).
class AmountFormatter {
  public:
    virtual ~AmountFormatter() = default;
    virtual QString format_amount(int64_t satoshis) const = 0;
    virtual QString base_unit() const = 0;
};

// The detached payment-request window.
class QR_Window : public QWidget, public MessageBoxMixin {
    Q_OBJECT
  public:
    explicit QR_Window(QWidget* parent = nullptr);
    QWidget* mixin_widget() override { return this; }

    // At most one of op_return and op_return_raw (std::logic_error otherwise).
    void set_content(const AmountFormatter& win, const QString& address_text, int64_t amount,
                     const QString& message, const QString& url,
                     const std::optional<QString>& op_return = std::nullopt,
                     const std::optional<QString>& op_return_raw = std::nullopt);

    QRCodeWidget* qr_widget() const { return qrw_; }
    QLabel* address_label() const { return address_label_; }
    QLabel* msg_label() const { return msg_label_; }
    QLabel* amount_label() const { return amount_label_; }
    QLabel* op_return_label() const { return op_return_label_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QRCodeWidget* qrw_;
    QLabel* address_label_;
    QLabel* msg_label_;
    QLabel* amount_label_;
    QLabel* op_return_label_;
};

} // namespace zelvar::qt
