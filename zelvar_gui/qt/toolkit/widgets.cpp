/*
 * Supplies small widgets and helpers that the windows share: fonts and cached icons, opening
 * links, destruction diagnostics, help boxes and dialog buttons. The buttons wire their clicked
 * signal in the constructor, either to a slot of the dialog they are given or to a stored
 * function. HelpLabel and HelpButton both end in show_help_box(), which hands a filled-in message
 * spec to prompts(). The diagnostics work out an object's name early and keep it in a closure,
 * since the object can no longer be asked when it is destroyed.
 */
#include "zelvar_gui/qt/toolkit/widgets.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QKeyEvent>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUrl>

#include "zelvar/base/util.h"
#include "zelvar/wallet/request_status.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/prompts.h"

namespace zelvar::qt {

QFont monospace_font(const QFont& surrounding) {
    QFont font(MONOSPACE_FONT);
    // If the named family is not installed, the hint makes Qt look for another fixed-width font.
    font.setStyleHint(QFont::Monospace);
    // Qt reports a point size of -1 for a font that was sized in pixels. One set to 13 pixels
    // therefore takes the else branch, and the result is 13 pixels too.
    if (const qreal size = surrounding.pointSizeF(); size > 0)
        font.setPointSizeF(size);
    else
        font.setPixelSize(surrounding.pixelSize());
    return font;
}

const QIcon& resource_icon(const QString& path) {
    // A missing file is cached as well, as an empty icon, so the existence test is made once per
    // path.
    static QHash<QString, QIcon> cache;
    auto it = cache.find(path);
    if (it == cache.end())
        // Checked first: Qt warns on every attempt to paint a missing resource.
        it = cache.insert(path, QFile::exists(path) ? QIcon(path) : QIcon());
    return *it;
}

QIcon pr_icon(int status) {
    static const std::map<int, QString> icons{
        {PR_UNPAID, ":icons/unpaid.svg"},
        {PR_PAID, ":icons/confirmed.svg"},
        {PR_EXPIRED, ":icons/expired.svg"},
        {PR_UNCONFIRMED, ":icons/unconfirmed.svg"},
    };
    const auto it = icons.find(status);
    if (it == icons.end())
        return {};
    QIcon icon(it->second);
    // The pending ring is grey, which the style's tint for a selected row turns into the
    // selection's own colour: on a selected row it is drawn in the selected text's white.
    if (status == PR_UNPAID)
        icon.addFile(":icons/unpaid_selected.svg", {}, QIcon::Selected);
    return icon;
}

const std::vector<std::pair<const char*, std::optional<int>>>& expiration_values() {
    // Durations are in seconds, so the week is 7 * 24 * 60 * 60 = 604800.
    static const std::vector<std::pair<const char*, std::optional<int>>> values{
        {N_("1 hour"), 60 * 60},
        {N_("1 day"), 24 * 60 * 60},
        {N_("1 week"), 7 * 24 * 60 * 60},
        {N_("Never"), std::nullopt},
    };
    return values;
}

std::vector<QPointer<QWidget>>& dialogs() {
    // Created at the first call and shared by reference. The entry of a destroyed dialog turns
    // null but keeps its place, so test each one before use.
    static std::vector<QPointer<QWidget>> list;
    return list;
}

void webopen(const QString& url) {
    const auto env = QProcessEnvironment::systemEnvironment();
    // Both variables must be present; otherwise the desktop's own URL handling is used with the
    // environment unchanged.
    if (env.contains("APPIMAGE") && env.contains("LD_LIBRARY_PATH")) {
        // The image's libraries must not reach the system's browser.
        QProcessEnvironment clean = env;
        clean.remove("LD_LIBRARY_PATH");
        QProcess process;
        process.setProgram("xdg-open");
        process.setArguments({url});
        process.setProcessEnvironment(clean);
        // Started detached, the browser outlives this local QProcess, whose destructor would kill
        // an attached child. The member form is needed because it uses the environment set above.
        process.startDetached();
        return;
    }
    QDesktopServices::openUrl(QUrl(url));
}

// The first source that applies wins: the object's diagnostic name, its object name, the text of
// an action or title of a menu, and last the parent and class. An unnamed QLabel gives
// "QDialog.QLabel" inside an unnamed QDialog and "None.QLabel" without a parent.
std::string destroyed_name(const QObject* object) {
    if (const auto* printer = dynamic_cast<const PrintError*>(object))
        return printer->diagnostic_name();
    if (!object->objectName().isEmpty())
        return sstr(object->objectName());
    if (const auto* action = qobject_cast<const QAction*>(object))
        return "Action: " + sstr(action->text());
    if (const auto* menu = qobject_cast<const QMenu*>(object))
        return "QMenu: " + sstr(menu->title());
    std::string parent = "None";
    if (const QObject* p = object->parent())
        parent = p->objectName().isEmpty() ? p->metaObject()->className() : sstr(p->objectName());
    return parent + "." + object->metaObject()->className();
}

void destroyed_print_error(QObject* object, const QString& msg) {
    QString text = msg.isEmpty() ? QString("[{}] destroyed") : msg;
    // Only the first "{}" is replaced; a message without one is printed as it stands.
    const int at = text.indexOf("{}");
    if (at >= 0)
        text.replace(at, 2, qstr(destroyed_name(object)));
    // The signal comes from QObject's destructor, when the derived parts are already gone, so the
    // closure holds the finished line and not the object.
    QObject::connect(object, &QObject::destroyed, [line = sstr(text)] { print_error(line); });
}

// The default handler's name is fixed at construction, so an object name set later does not show
// in it.
OnDestroyedMixin::OnDestroyedMixin(QObject* self) {
    *handler_ = [name = destroyed_name(self)] {
        print_error("OnDestroyedMixin, object destroyed:", name);
    };
    // The closure shares the flag and the handler instead of capturing this, because the mixin may
    // be gone before the signal comes. Sharing the handler's pointer also lets a later
    // set_on_destroyed() take effect.
    QObject::connect(self, &QObject::destroyed, [flag = destroyed_, handler = handler_] {
        if (*flag)
            return;
        *flag = true;
        if (*handler)
            (*handler)();
    });
}

TextBrowserKeyboardFocusFilter::TextBrowserKeyboardFocusFilter(QWidget* parent)
    : QTextBrowser(parent) {
    setReadOnly(true);
    set_keyboard_selection(false);
}

void TextBrowserKeyboardFocusFilter::set_keyboard_selection(bool on) {
    Qt::TextInteractionFlags flags = textInteractionFlags();
    flags.setFlag(Qt::TextSelectableByKeyboard, on);
    setTextInteractionFlags(flags);
}

void TextBrowserKeyboardFocusFilter::focusInEvent(QFocusEvent* event) {
    const Qt::FocusReason r = event->reason();
    // Any other reason, such as a mouse click or the window becoming active, turns the flag off
    // again. It is set before the base class handles the focus, so that handling sees the new
    // state.
    set_keyboard_selection(r == Qt::TabFocusReason || r == Qt::BacktabFocusReason ||
                           r == Qt::ShortcutFocusReason);
    QTextBrowser::focusInEvent(event);
}

void TextBrowserKeyboardFocusFilter::keyPressEvent(QKeyEvent* event) {
    // Switched on first, so the base class already handles this very key with keyboard selection.
    set_keyboard_selection(true);
    QTextBrowser::keyPressEvent(event);
}

// func must not be empty: it is called without a test, and an empty std::function throws
// std::bad_function_call.
EnterButton::EnterButton(const QString& text, std::function<void()> func, QWidget* parent)
    : QPushButton(text, parent), func_(std::move(func)) {
    connect(this, &QPushButton::clicked, this, [this] { func_(); });
}

void EnterButton::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        func_();
        return;
    }
    QPushButton::keyPressEvent(event);
}

WWLabel::WWLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
}

void show_help_box(QWidget* parent, const QString& help_text) {
    MsgBoxSpec spec;
    spec.icon = QMessageBox::Information;
    spec.parent = parent;
    spec.title = qtr("Help");
    spec.text = help_text;
    // The text itself decides: "<b>Fee</b>" sets rich_text, plain "Fee" does not.
    spec.rich_text = Qt::mightBeRichText(help_text);
    prompts().message_box(spec);
}

HelpLabel::HelpLabel(const QString& text, const QString& help_text, QWidget* custom_parent,
                     QWidget* parent)
    : QLabel(text, parent), help_text_(help_text), custom_parent_(custom_parent) {
    setCursor(Qt::PointingHandCursor);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
}

void HelpLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // The QPointer turns null if the custom parent is destroyed, and the box then falls back to
    // the label as its parent.
    show_help_box(custom_parent_ ? custom_parent_.data() : this, help_text_);
}

void HelpLabel::enterEvent(QEvent* event) {
    // font() returns a copy, so the change needs setFont() to show; leaveEvent() undoes it the
    // same way.
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    QLabel::enterEvent(event);
}

void HelpLabel::leaveEvent(QEvent* event) {
    QFont f = font();
    f.setUnderline(false);
    setFont(f);
    QLabel::leaveEvent(event);
}

HelpButton::HelpButton(const QString& help_text, const HelpButtonOptions& options, QWidget* parent)
    : QPushButton(options.button_text, parent), help_text_(help_text),
      custom_parent_(options.custom_parent) {
    if (!options.icon.isNull())
        setIcon(options.icon);
    // Tab skips the button, and a click leaves the focus in the field being edited.
    setFocusPolicy(Qt::NoFocus);
    if (options.fixed_size)
        setFixedWidth(20);
    setToolTip(options.tool_tip.isEmpty() ? qtr("Show help") : options.tool_tip);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QPushButton::clicked, this, &HelpButton::show_help);
}

void HelpButton::show_help() {
    show_help_box(custom_parent_ ? custom_parent_.data() : this, help_text_);
}

// The stretch takes the spare width and pushes the buttons to the far end. Null entries are
// skipped, so a caller can pass a button that exists only in some cases. The layout has no parent
// yet, so the caller must add it to one.
QHBoxLayout* Buttons(std::initializer_list<QWidget*> buttons) {
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    for (QWidget* b : buttons)
        if (b)
            row->addWidget(b);
    return row;
}

CloseButton::CloseButton(QDialog* dialog) : QPushButton(qtr("C&lose"), dialog) {
    connect(this, &QPushButton::clicked, dialog, &QDialog::close);
    // As the default button it also answers Return pressed elsewhere in the dialog, unless the
    // focused widget uses the key itself.
    setDefault(true);
}

CopyButton::CopyButton(std::function<QString()> text_getter, std::function<void()> callback,
                       QWidget* parent)
    : QPushButton(qtr("&Copy"), parent) {
    connect(this, &QPushButton::clicked, this, [text_getter, callback] {
        // The getter runs at each click, so the clipboard receives the text as it is then. It must
        // be set, while the callback may be empty.
        QApplication::clipboard()->setText(text_getter());
        if (callback)
            callback();
    });
}

CopyCloseButton::CopyCloseButton(std::function<QString()> text_getter, QDialog* dialog)
    : QPushButton(qtr("&Copy and Close"), dialog) {
    connect(this, &QPushButton::clicked, dialog, [text_getter, dialog] {
        // Copied before closing, while whatever the getter reads from the dialog is still there.
        QApplication::clipboard()->setText(text_getter());
        dialog->close();
    });
    setDefault(true);
}

OkButton::OkButton(QDialog* dialog, const QString& label)
    : QPushButton(label.isEmpty() ? qtr("&OK") : label, dialog) {
    connect(this, &QPushButton::clicked, dialog, &QDialog::accept);
    setDefault(true);
}

// Takes the same route as Escape in a QDialog, reject(), and unlike OkButton does not make itself
// the default.
CancelButton::CancelButton(QDialog* dialog, const QString& label)
    : QPushButton(label.isEmpty() ? qtr("C&ancel") : label, dialog) {
    connect(this, &QPushButton::clicked, dialog, &QDialog::reject);
}

} // namespace zelvar::qt
