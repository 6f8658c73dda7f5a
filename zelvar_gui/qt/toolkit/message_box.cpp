/*
 * Builds message boxes from a spec, runs them modally and maps the click back to a standard button
 * or a list index. The mixin's question and show operations fill a spec and meet in msg_box, which
 * settles the parent and title and hands it to prompts(). make_msg_box and run_msg_box do the Qt
 * work on a spec.
 */
#include "zelvar_gui/qt/toolkit/message_box.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "zelvar/base/util.h"
#include "zelvar/chain/networks.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/prompts.h"

namespace zelvar::qt {

namespace {

// Only like alternatives match: text with equal text, pointer with the same pointer. An unset
// reference or a standard button therefore matches no list element.
bool refers_to(const MsgBoxButton& button, const MsgBoxButtonRef& ref) {
    if (const auto* text = std::get_if<QString>(&button))
        if (const auto* other = std::get_if<QString>(&ref))
            return *text == *other;
    if (const auto* object = std::get_if<QAbstractButton*>(&button))
        if (const auto* other = std::get_if<QAbstractButton*>(&ref))
            return *object == *other;
    return false;
}

MsgBoxSpec spec_from(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                     const QString& text, const MsgBoxOptions& o) {
    MsgBoxSpec spec;
    // Assigns just the shared options. The icon is settled next, a caller's own winning over the
    // kind's, and buttons keeps its default of Ok.
    static_cast<MsgBoxExtras&>(spec) = o;
    spec.icon = o.icon ? *o.icon : MsgBoxIcon(icon);
    spec.parent = parent;
    spec.title = title;
    spec.text = text;
    return spec;
}

} // namespace

QString msg_box_title(const MsgBoxSpec& spec) {
    if (!spec.title.isEmpty())
        return spec.title;
    if (spec.parent)
        if (const QString own = spec.parent->window()->windowTitle(); !own.isEmpty())
            return own;
    return qstr(net().TITLE);
}

// The list of buttons stays empty for a standard set, which is how run_msg_box tells the two
// styles apart.
BuiltMsgBox make_msg_box(const MsgBoxSpec& spec) {
    auto* box = new QMessageBoxMixin(spec.parent);
    box->setWindowModality(spec.app_modal ? Qt::ApplicationModal : Qt::WindowModal);
    box->setWindowTitle(msg_box_title(spec));
    std::vector<QAbstractButton*> listed;
    if (const auto* list = std::get_if<std::vector<MsgBoxButton>>(&spec.buttons)) {
        for (const MsgBoxButton& b : *list) {
            // With buttons "Send" and "Cancel" and the default "Send", Send gets AcceptRole and
            // Cancel RejectRole; without a default all get RejectRole.
            const bool is_default = refers_to(b, spec.defaultButton);
            const auto role = is_default ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
            QAbstractButton* button;
            if (const auto* text = std::get_if<QString>(&b)) {
                button = box->addButton(*text, role);
            } else {
                button = std::get<QAbstractButton*>(b);
                box->addButton(button, role);
            }
            // Qt takes only a QPushButton as default, so another kind of button object gets the
            // role alone.
            if (is_default)
                if (auto* push = qobject_cast<QPushButton*>(button))
                    box->setDefaultButton(push);
            if (refers_to(b, spec.escapeButton))
                box->setEscapeButton(button);
            listed.push_back(button);
        }
    } else {
        box->setStandardButtons(std::get<QMessageBox::StandardButtons>(spec.buttons));
        // A standard set heeds only a standard-button reference; a text or pointer is passed over.
        if (const auto* b = std::get_if<QMessageBox::StandardButton>(&spec.defaultButton))
            box->setDefaultButton(*b);
        if (const auto* b = std::get_if<QMessageBox::StandardButton>(&spec.escapeButton))
            box->setEscapeButton(*b);
    }
    if (const auto* pixmap = std::get_if<QPixmap>(&spec.icon))
        box->setIconPixmap(*pixmap);
    else
        box->setIcon(std::get<QMessageBox::Icon>(spec.icon));
    if (!spec.detail_text.isEmpty())
        box->setDetailedText(spec.detail_text);
    if (!spec.informative_text.isEmpty())
        box->setInformativeText(spec.informative_text);
    if (spec.rich_text) {
        box->setTextFormat(Qt::RichText);
        box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
        // The text label is found by the object name Qt gives it; if there is none, the link
        // setting is simply skipped.
        if (auto* label = box->findChild<QLabel*>("qt_msgbox_label"))
            label->setOpenExternalLinks(true);
    } else {
        box->setTextFormat(Qt::PlainText);
        box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    box->setText(spec.text);
    if (!spec.checkbox_text.isEmpty()) {
        auto* check = new QCheckBox(spec.checkbox_text, box);
        check->setChecked(spec.checkbox_ischecked);
        box->setCheckBox(check);
    }
    return {box, std::move(listed)};
}

// Blocks in exec until the box closes. The handlers write to the local result by reference, which
// holds because their connections die with the box, before this function returns.
MsgBoxResult run_msg_box(const MsgBoxSpec& spec) {
    BuiltMsgBox built = make_msg_box(spec);
    // Turns null when the box is destroyed, which is how a parent's death during exec is noticed.
    QPointer<QMessageBoxMixin> box = built.box;
    QMessageBox* raw = built.box;
    MsgBoxResult result;
    QObject::connect(raw, &QMessageBox::buttonClicked, raw,
                     [&result, listed = built.listed, raw](QAbstractButton* b) {
                         if (listed.empty()) {
                             result.button = raw->standardButton(b);
                             return;
                         }
                         const auto it = std::find(listed.begin(), listed.end(), b);
                         // Clicking the second of three listed buttons gives 1; a button outside
                         // the list gives -1.
                         result.button = it == listed.end() ? -1 : int(it - listed.begin());
                     });
    if (QCheckBox* check = raw->checkBox()) {
        // Taken before the box runs, so a check box nobody touches still reports its state.
        result.checked = check->isChecked();
        QObject::connect(check, &QCheckBox::toggled, check,
                         [&result](bool on) { result.checked = on; });
    }

    box->exec();
    if (!box) {
        // Destroyed with its parent while open: what was clicked before that still counts.
        print_error("MsgBoxMixin WARNING: client code is killing the dialog box's parent before "
                    "function return:",
                    "the box was destroyed together with its parent");
        return result;
    }
    box->setParent(nullptr);
    delete box.data();
    return result;
}

// Looks at direct children on each level and follows the first match down: a window with modal
// dialog A, which itself has modal dialog B open, gives B.
QWidget* MessageBoxMixin::top_level_window_recurse(QWidget* window) {
    if (!window)
        window = mixin_widget();
    for (QObject* child : window->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (w && w->isWindow() && w->windowModality() != Qt::NonModal && w->isVisible())
            return top_level_window_recurse(w);
    }
    return window;
}

QWidget* MessageBoxMixin::top_level_window() { return top_level_window_recurse(); }

MsgBoxResult MessageBoxMixin::msg_box(MsgBoxSpec spec) {
    // The parent comes first because msg_box_title falls back to the title of the parent's window.
    if (!spec.parent)
        spec.parent = top_level_window();
    spec.title = msg_box_title(spec);
    return prompts().message_box(spec);
}

QuestionResult MessageBoxMixin::question(const QString& msg, QWidget* parent, const QString& title,
                                         MsgBoxOptions options) {
    // No is the default unless the caller chose one, so a stray Enter does not confirm. The
    // buttons are Yes and No, and a result of -1 counts as not yes.
    if (std::holds_alternative<std::monostate>(options.defaultButton))
        options.defaultButton = QMessageBox::No;
    MsgBoxSpec spec = spec_from(QMessageBox::Question, parent, title, msg, options);
    spec.buttons = QMessageBox::Yes | QMessageBox::No;
    const MsgBoxResult r = msg_box(spec);
    return {r.button == QMessageBox::Yes, r.checked};
}

MsgBoxResult MessageBoxMixin::show_kind(QMessageBox::Icon icon, const QString& default_title,
                                        const QString& msg, QWidget* parent, const QString& title,
                                        const MsgBoxOptions& options) {
    // An empty title takes the kind's own name here, before msg_box could fall back to the
    // window's title.
    return msg_box(spec_from(icon, parent, title.isEmpty() ? default_title : title, msg, options));
}

MsgBoxResult MessageBoxMixin::show_warning(const QString& msg, QWidget* parent,
                                           const QString& title, const MsgBoxOptions& options) {
    return show_kind(QMessageBox::Warning, qtr("Warning"), msg, parent, title, options);
}

MsgBoxResult MessageBoxMixin::show_error(const QString& msg, QWidget* parent, const QString& title,
                                         const MsgBoxOptions& options) {
    // Shares the Warning icon with show_warning; only the default title differs.
    return show_kind(QMessageBox::Warning, qtr("Error"), msg, parent, title, options);
}

MsgBoxResult MessageBoxMixin::show_critical(const QString& msg, QWidget* parent,
                                            const QString& title, const MsgBoxOptions& options) {
    return show_kind(QMessageBox::Critical, qtr("Critical Error"), msg, parent, title, options);
}

MsgBoxResult MessageBoxMixin::show_message(const QString& msg, QWidget* parent,
                                           const QString& title, const MsgBoxOptions& options) {
    return show_kind(QMessageBox::Information, qtr("Information"), msg, parent, title, options);
}

WindowModalDialog::WindowModalDialog(QWidget* parent, const QString& title) : QDialog(parent) {
    setWindowModality(Qt::WindowModal);
    // Left unset otherwise, and msg_box_title then goes on to the product's name for boxes over
    // this dialog.
    if (!title.isEmpty())
        setWindowTitle(title);
}

AppModalDialog::AppModalDialog(QWidget* parent, const QString& title, Qt::WindowFlags flags)
    : QDialog(parent, flags) {
    setWindowModality(Qt::ApplicationModal);
    if (!title.isEmpty())
        setWindowTitle(title);
}

MessageBoxMixin* message_box_mixin(QWidget* widget) {
    // A cross-cast from QWidget to the sibling base MessageBoxMixin, which a static cast cannot
    // do. A null widget gives null.
    return dynamic_cast<MessageBoxMixin*>(widget);
}

} // namespace zelvar::qt
