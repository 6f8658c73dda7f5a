/*
 * Text boxes that turn their text into a QR code or fill themselves from one. The showing box
 * opens a QRDialog on its current text. The scanning box has three sources: the camera goes
 * through run_qr_scan and answers later by callback, while screen and file input finish within the
 * call and share scan_qr_from_image. Errors appear in message boxes and leave the text as it was.
 */
#include "zelvar_gui/qt/toolkit/qr_text_edit.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QScreen>

#include "zelvar/base/simple_config.h"
#include "zelvar/base/unicode.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/toolkit/qr_camera.h"
#include "zelvar_gui/qt/toolkit/qrcode_widget.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

QrReaderFactory& reader_factory() {
    static QrReaderFactory factory;
    return factory;
}

// An unset std::function tests false, which selects the platform reader. Each scan gets a reader
// of its own; the result may be null, and scan_qr_from_image handles that.
std::unique_ptr<AbstractQrCodeReader> make_reader() {
    const QrReaderFactory& factory = reader_factory();
    return factory ? factory() : get_qr_reader();
}

QString qr_icon_name() {
    return color_scheme().dark_scheme() ? ":icons/qrcode_white.svg" : ":icons/qrcode.svg";
}

QString read_qr_camera() { return qtr("Read QR code from camera"); }
QString read_qr_screen() { return qtr("Read QR from screen"); }
QString read_file() { return qtr("Read text or image file"); }
QString more_than_one() { return qtr("More than one QR code found"); }
QString none_found() { return qtr("No QR code found"); }

} // namespace

void set_qr_reader_factory(QrReaderFactory factory) { reader_factory() = std::move(factory); }

QrCodeTextEditBase::QrCodeTextEditBase(const QString& text, QWidget* parent)
    : ButtonsTextEdit(text, parent) {}

// The button is null until a derived constructor has added it, hence the check.
void QrCodeTextEditBase::update_qr_icon() {
    if (qr_button_)
        qr_button_->setIcon(resource_icon(qr_icon_name()));
}

void QrCodeTextEditBase::showEvent(QShowEvent* event) {
    ButtonsTextEdit::showEvent(event);
#if defined(__APPLE__)
    // The system may switch between light and dark while the box is hidden.
    update_qr_icon();
#endif
}

ShowQRTextEdit::ShowQRTextEdit(const QString& text, QWidget* parent)
    : QrCodeTextEditBase(text, parent) {
    setReadOnly(true);
    qr_button_ = addButton(
        qr_icon_name(), [this] { qr_show(); }, qtr("Show as QR code"));
    run_hook(hooks::show_text_edit, this);
}

void ShowQRTextEdit::qr_show() {
    QString data = toPlainText();
    auto* dialog = new QRDialog(data, this);
    // The dialog is a child of the box, so without this flag every showing would leave one more
    // dialog alive until the box itself goes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->exec();
}

void ShowQRTextEdit::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    menu->addSeparator();
    menu->addAction(qtr("Show as QR code"), this, [this] { qr_show(); });
    menu->exec(event->globalPos());
    // The caller owns the standard context menu. exec() blocks until the menu closes, so it can be
    // deleted here.
    delete menu;
}

ScanQRTextEdit::ScanQRTextEdit(const QString& text, bool allow_multi, QWidget* parent)
    : QrCodeTextEditBase(text, parent), allow_multi_(allow_multi) {
    setReadOnly(false);
    // No click handler is given: the menu attached below opens on a click and offers the two
    // sources.
    qr_button_ = addButton(qr_icon_name(), {}, qtr("Read QR code"));
    auto* menu = new QMenu(qr_button_);
    menu->addAction(read_qr_camera(), this, [this] { qr_input(); });
    menu->addAction(read_qr_screen(), this, [this] { screenshot_input(); });
    qr_button_->setMenu(menu);
    addButton(
        ":icons/file.png", [this] { file_input(); }, read_file());
    // Comes last so that hooks find the box with its buttons already in place.
    run_hook(hooks::scan_text_edit, this);
}

void ScanQRTextEdit::add_read_actions(QMenu* menu) {
    menu->addAction(read_qr_camera(), this, [this] { qr_input(); });
    menu->addAction(read_qr_screen(), this, [this] { screenshot_input(); });
    menu->addAction(read_file(), this, [this] { file_input(); });
}

void ScanQRTextEdit::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    menu->addSeparator();
    add_read_actions(menu);
    menu->exec(event->globalPos());
    delete menu;
}

// Whether QImage can load the file decides between scanning a picture and importing text; the file
// name is not checked here. A picture must hold exactly one code, and its data replaces the text.
void ScanQRTextEdit::file_input() {
    const std::optional<QString> path =
        prompts().open_file(this, qtr("Load a text file or scan an image for QR codes"), {}, {});
    // The real chooser gives no empty path, but a replacement answerer may.
    if (!path || path->isEmpty())
        return;
    QImage image;
    if (image.load(*path)) {
        // An absent result means the scan has already shown its error box, so nothing is added
        // here. An empty list means the scan ran and found nothing.
        const auto codes = scan_qr_from_image(image);
        if (!codes)
            return;
        if (codes->empty())
            show_error(qtr("No QR code was found in the selected image file."), nullptr,
                       none_found());
        else if (codes->size() > 1)
            show_error(qtr("More than one QR code was found in the selected image file."), nullptr,
                       more_than_one());
        else
            setText(qstr(codes->front().data));
        return;
    }
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) {
        show_error(file.errorString());
        return;
    }
    const QByteArray bytes = file.readAll();
    // Checked before the conversion, because fromUtf8 would quietly put replacement characters in
    // place of invalid bytes.
    if (!unicode::is_valid_utf8(std::string_view(bytes.constData(), size_t(bytes.size())))) {
        show_error(qtr("The selected file appears to be a binary file.") + "\n" +
                       qtr("Please ensure you only import text files."),
                   nullptr, qtr("Not a text file"));
        return;
    }
    setText(QString::fromUtf8(bytes));
}

// Looks for exactly one code over all screens together and sets the text only after the last
// screen. With one code on the first screen and another on the second, the second stops the search
// with an error.
void ScanQRTextEdit::screenshot_input() {
    std::optional<QrCodeResult> found;
    for (QScreen* screen : QGuiApplication::screens()) {
        const auto codes = scan_qr_from_image(screen->grabWindow(0).toImage());
        // Ends the whole search, otherwise the same error box would come up again for each further
        // screen.
        if (!codes)
            return;
        for (const QrCodeResult& code : *codes) {
            if (found) {
                show_error(qtr("More than one QR code was found on the screen."), nullptr,
                           more_than_one());
                return;
            }
            found = code;
        }
    }
    if (!found) {
        show_error(qtr("No QR code was found on the screen."), nullptr, none_found());
        return;
    }
    setText(qstr(found->data));
}

std::optional<std::vector<QrCodeResult>> ScanQRTextEdit::scan_qr_from_image(const QImage& image) {
    std::unique_ptr<AbstractQrCodeReader> reader = make_reader();
    if (!reader) {
        show_error(qtr("Unable to scan image.") + "\n" +
                   qtr("The platform QR detection library is not available."));
        return std::nullopt;
    }
    // A null picture, such as a screen grab that failed, counts as one without codes.
    if (image.isNull())
        return std::vector<QrCodeResult>{};
    // One byte per pixel, but QImage pads rows to a multiple of four bytes: a picture 101 wide and
    // 50 high has 104 bytes per line and 5200 in all. The reader therefore gets the line length
    // apart from the width. `grey` must outlive the read, since constBits() points into it.
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    return reader->read_qr_code(grey.constBits(), size_t(grey.sizeInBytes()), grey.bytesPerLine(),
                                grey.width(), grey.height());
}

// Only camera results come through here; file and screen input replace the text whatever the flag.
// With allow_multi_ set, scanning "a" and then "b" into an empty box gives "a\nb\n"; without it
// only "b" remains.
void ScanQRTextEdit::take_result(const QString& data) {
    if (allow_multi_)
        setText(toPlainText() + data + "\n");
    else
        setText(data);
}

void ScanQRTextEdit::qr_input(std::function<void(const QString&)> callback) {
    const std::shared_ptr<SimpleConfig> config = get_config();
    // This box is the context and camera_dialog_ its member, so the slot lives as long as the
    // connection. Without a config the device is empty, which means the default camera.
    run_qr_scan(
        this, top_level_window(), camera_dialog_,
        config ? qstr(config->get_video_device()) : QString(), "[ScanQRTextEdit]",
        [this, callback](const QString& result) {
            take_result(result);
            if (callback)
                callback(result);
        },
        [this](const QString& error) { show_error(error); });
}

} // namespace zelvar::qt
