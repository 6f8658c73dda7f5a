/*
 * Encodes text with libqrencode, paints it, and offers the picture for copying and saving.
 * QRCodeWidget keeps the code as a square matrix that already includes the quiet zone; setData
 * marks new data as pending, and encode_pending builds the matrix at once or when it is first
 * needed. QRDialog and QR_Window each wrap one such widget and share the copy and save buttons.
 * Those buttons work on grab(), so the exported picture has the widget's current size in pixels.
 */
#include "zelvar_gui/qt/toolkit/qrcode_widget.h"

#include <cerrno>
#include <stdexcept>

#include <qrencode.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextEdit>
#include <QToolTip>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "zelvar/base/util.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {
// Counted in modules, not pixels, and added on both sides, so a code grows by eight modules each
// way.
constexpr int QUIET_ZONE = 4;
} // namespace

void copy_to_clipboard(QRCodeWidget* qrw, QWidget* widget);
void save_to_file(QRCodeWidget* qrw, QWidget* parent);

namespace {
// The copy and save buttons of a window showing `qrw`; they hold both weakly.
void add_copy_save(QBoxLayout* box, QRCodeWidget* qr_widget, QWidget* window,
                   const QString& copy_text, const QString& save_text) {
    QPointer<QRCodeWidget> qrw = qr_widget;
    QPointer<QWidget> self = window;
    auto* copy = new QPushButton(copy_text, window);
    QObject::connect(copy, &QPushButton::clicked, window, [qrw, self] {
        if (qrw && self)
            copy_to_clipboard(qrw, self);
    });
    auto* save = new QPushButton(save_text, window);
    QObject::connect(save, &QPushButton::clicked, window, [qrw, self] {
        if (qrw && self)
            save_to_file(qrw, self);
    });
    box->addWidget(copy);
    box->addWidget(save);
}
// The caller must release the result with QRcode_free. Null means failure, with the reason in
// errno.
QRcode* encode(const QString& data) {
    const QByteArray utf8 = data.toUtf8();
    // Cleared so that a value left by an earlier call is not taken for the reason of this failure.
    errno = 0;
    // Version 0 lets the library pick the smallest version that fits. The 8-bit mode carries the
    // UTF-8 bytes as they are, and the final 1 keeps upper and lower case apart.
    return ::QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
}

// Takes the error by value, because the conversion and formatting here may change errno. The
// length is in UTF-8 bytes, not characters: "é" counts as two.
std::string failure_text(const QString& data, int error) {
    if (error == ERANGE)
        return fmt::format(
            "Failed to generate QR image -- data too long! Data length was: {} bytes",
            data.toUtf8().size());
    return fmt::format("Failed to generate QR image: error {}", error);
}
} // namespace

std::optional<QString> qr_encode_error(const QString& data) {
    QRcode* qr = encode(data);
    if (qr) {
        ::QRcode_free(qr);
        return std::nullopt;
    }
    return QString::fromStdString(failure_text(data, errno));
}

QRCodeWidget::QRCodeWidget(const std::optional<QString>& data, std::optional<int> fixedSize,
                           QWidget* parent)
    : QWidget(parent), fixed_size_(fixedSize) {
    if (fixed_size_)
        setFixedSize(*fixed_size_, *fixed_size_);
    setData(data);
}

// Drops the old code first, so data that is empty or fails to encode leaves a blank widget and not
// the previous code.
void QRCodeWidget::setData(const std::optional<QString>& data) {
    data_ = data;
    k_ = 0;
    matrix_.clear();
    pending_ = data_ && !data_->isEmpty();
    // Without a fixed size the code's minimum size shapes the layout: known at once.
    if (!fixed_size_ || isVisible())
        encode_pending();
    update();
}

// Const, with mutable fields, because the const readers modules() and is_dark() may be the first
// to need the matrix.
void QRCodeWidget::encode_pending() const {
    if (!pending_)
        return;
    // Cleared before the attempt, so data that cannot be encoded is tried and logged once, not
    // again on each paint.
    pending_ = false;
    QRcode* qr = encode(*data_);
    if (!qr) {
        print_error(failure_text(*data_, errno));
        return;
    }
    const int w = qr->width;
    // The smallest code is 21 modules wide, which gives 21 + 2 * 4 = 29 per side.
    k_ = w + 2 * QUIET_ZONE;
    matrix_.assign(size_t(k_) * size_t(k_), false);
    // The library stores modules row by row, one byte each, with the colour in the lowest bit.
    // Each is shifted by the quiet zone: with 29 per side, the top-left module lands at 4 * 29 + 4
    // = 120. The border keeps the false set by assign().
    for (int r = 0; r < w; ++r)
        for (int c = 0; c < w; ++c)
            matrix_[size_t(r + QUIET_ZONE) * size_t(k_) + size_t(c + QUIET_ZONE)] =
                (qr->data[r * w + c] & 1) != 0;
    ::QRcode_free(qr);
    // Five pixels per module, so 29 modules ask for 145 by 145. Without a fixed size setData
    // encodes at once, so this resize does not happen in the middle of a paint.
    if (!fixed_size_)
        const_cast<QRCodeWidget*>(this)->setMinimumSize(5 * k_, 5 * k_);
}

void QRCodeWidget::showEvent(QShowEvent* event) {
    encode_pending();
    QWidget::showEvent(event);
}

void QRCodeWidget::paintEvent(QPaintEvent*) {
    encode_pending(); // a hidden widget's grab() paints without a show
    QPainter qp(this);
    const QColor white(255, 255, 255);
    // No code: the whole widget turns white, and the division by k_ below is not reached.
    if (k_ == 0) {
        qp.fillRect(rect(), white);
        return;
    }
    const int margin = 5;
    const int frame = std::min(width(), height());
    // Whole pixels per module keep the squares equal and sharp. For 29 modules in a 200 by 150
    // widget: (150 - 10) / 29 = 4 pixels, so the code is 116 wide and starts at 42, 17. A widget
    // smaller than the margins gives 0 and draws no modules.
    const int box = std::max(0, (frame - 2 * margin) / k_);
    const int size = k_ * box;
    const int left = (width() - size) / 2;
    const int top = (height() - size) / 2;
    qp.fillRect(QRect(left - margin, top - margin, size + 2 * margin, size + 2 * margin), white);
    for (int r = 0; r < k_; ++r)
        for (int c = 0; c < k_; ++c)
            if (is_dark(r, c))
                qp.fillRect(QRect(left + c * box, top + r * box, box, box), Qt::black);
}

void save_to_file(QRCodeWidget* qrw, QWidget* parent) {
    // Taken before the chooser opens, so a setData() call while the user picks a path does not
    // change what is saved.
    const QPixmap p = qrw->grab();
    if (p.isNull())
        return;
    const std::optional<QString> filename =
        prompts().save_file(parent, qtr("Save QR Image"), "qrcode.png", "*.png");
    if (!filename || filename->isEmpty())
        return;
    // Null when there is no mixin to show boxes with; the file is still written, without a
    // message.
    MessageBoxMixin* boxes = message_box_mixin(parent);
    if (!p.save(*filename, "PNG")) {
        // Never report a file that was not written as saved.
        if (boxes)
            boxes->show_error(qtr("Could not save the QR image to") + " " + *filename);
        return;
    }
    if (boxes)
        boxes->show_message(qtr("QR code saved to file") + " " + *filename);
}

void copy_to_clipboard(QRCodeWidget* qrw, QWidget* widget) {
    const QPixmap p = qrw->grab();
    if (p.isNull())
        return;
    QApplication::clipboard()->setImage(p.toImage());
    QToolTip::showText(QCursor::pos(), qtr("QR code copied to clipboard"), widget);
}

// The widget gets no fixed size, so its minimum size follows the code and the layout makes the
// dialog large enough for it.
QRDialog::QRDialog(const QString& data, QWidget* parent, const QString& title, bool show_text)
    : WindowModalDialog(parent, title), qrw_(new QRCodeWidget(data, std::nullopt, this)) {
    auto* vbox = new QVBoxLayout(this);
    vbox->addWidget(qrw_, 1);
    if (show_text) {
        auto* text = new QTextEdit(this);
        text->setText(data);
        text->setReadOnly(true);
        vbox->addWidget(text);
    }
    auto* hbox = new QHBoxLayout();
    hbox->addStretch(1);
    add_copy_save(hbox, qrw_, this, qtr("&Copy"), qtr("&Save"));
    auto* close = new CloseButton(this);
    hbox->addWidget(close);
    // Enter then presses Close, unless another push button has the focus.
    close->setDefault(true);
    vbox->addLayout(hbox);
}

QR_Window::QR_Window(QWidget* parent) : QWidget(parent) {
    // Makes this a window of its own even with a parent, which still owns and destroys it.
    setWindowFlags(windowFlags() | Qt::Window);
    setWindowTitle("Zelvar - " + qtr("Payment Request"));
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    auto* main_box = new QHBoxLayout(this);
    main_box->setContentsMargins(12, 12, 12, 12);
    qrw_ = new QRCodeWidget(std::nullopt, std::nullopt, this);
    main_box->addWidget(qrw_, 2);

    auto* vbox = new QVBoxLayout();
    vbox->setContentsMargins(12, 12, 12, 12);
    // Adds each label to the column as it is made, so the order of the calls below is the order on
    // screen. The text can be selected with the mouse for copying.
    auto make_label = [this, vbox] {
        auto* label = new WWLabel({}, this);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        vbox->addWidget(label);
        return label;
    };
    address_label_ = make_label();
    msg_label_ = make_label();
    amount_label_ = make_label();
    op_return_label_ = make_label();
    op_return_label_->setVisible(false);
    vbox->addStretch(1);

    add_copy_save(vbox, qrw_, this, qtr("Copy QR Image"), qtr("Save QR Image"));
    main_box->addLayout(vbox, 2);
    main_box->addStretch(1);
}

void QR_Window::set_content(const AmountFormatter& win, const QString& address_text, int64_t amount,
                            const QString& message, const QString& url,
                            const std::optional<QString>& op_return,
                            const std::optional<QString>& op_return_raw) {
    // Thrown before any label changes, so the window keeps its former content. Two present but
    // empty values count as both given.
    if (op_return && op_return_raw)
        throw std::logic_error("QR_Window::set_content: give op_return or op_return_raw, not both");
    address_label_->setText(address_text);
    // A zero amount leaves the label empty instead of showing a zero.
    amount_label_->setText(amount ? win.format_amount(amount) + " " + win.base_unit() : QString());
    msg_label_->setText(message);
    qrw_->setData(url);
    if (op_return && !op_return->isEmpty()) {
        op_return_label_->setText("OP_RETURN: " + *op_return);
        op_return_label_->setVisible(true);
    } else if (op_return_raw && !op_return_raw->isEmpty()) {
        op_return_label_->setText("OP_RETURN (raw): " + *op_return_raw);
        op_return_label_->setVisible(true);
    } else {
        // The window is reused for new content, so the text of an earlier call must be cleared as
        // well as hidden.
        op_return_label_->setText({});
        op_return_label_->setVisible(false);
    }
}

// A rejected save chooser reads as cancelled, so save_to_file returns without writing.
void QR_Window::closeEvent(QCloseEvent* event) {
    // A save chooser or box left open would outlive the window it belongs to.
    for (QDialog* d : findChildren<QDialog*>())
        if (d->isVisible() && d->isModal())
            d->reject();
    QWidget::closeEvent(event);
}

} // namespace zelvar::qt
