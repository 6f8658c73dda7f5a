#pragma once
// Message boxes with one calling convention, and the dialogs that carry it: every window or
// dialog of the desktop asks through these (and they through the prompt seam, prompts.h), so
// that a box is modal to its own wallet window and tests can answer it.

#include <optional>
#include <variant>
#include <vector>

#include <QDialog>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QString>

namespace zelvar::qt {

// A button of a list-style box: a text (a new push button) or a button object.
using MsgBoxButton = std::variant<QString, QAbstractButton*>;
// The default or escape button: none, a standard button, or an element of the button list.
using MsgBoxButtonRef =
    std::variant<std::monostate, QMessageBox::StandardButton, QString, QAbstractButton*>;
// A standard icon or a picture.
using MsgBoxIcon = std::variant<QMessageBox::Icon, QPixmap>;

// The options every box takes beyond its icon, parent, title, text and buttons.
struct MsgBoxExtras {
    MsgBoxButtonRef defaultButton;
    bool rich_text = false;
    QString detail_text;
    QString informative_text;
    // A check box below the text when not empty.
    QString checkbox_text;
    bool checkbox_ischecked = false;
    MsgBoxButtonRef escapeButton;
    bool app_modal = false;
};

struct MsgBoxSpec : MsgBoxExtras {
    MsgBoxIcon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;
    QString title;
    QString text;
    std::variant<QMessageBox::StandardButtons, std::vector<MsgBoxButton>> buttons =
        QMessageBox::StandardButtons(QMessageBox::Ok);
};

// `button` is the standard button clicked, or for a list the index of the clicked element
// (-1 when none was); `checked` the check box's final state when the box had one.
struct MsgBoxResult {
    int button = -1;
    std::optional<bool> checked;
};

struct QuestionResult {
    bool yes = false;
    std::optional<bool> checked;
};

// The options of `question` and the show operations beyond message, parent and title: an icon
// replacing theirs, and the rest of a box's.
struct MsgBoxOptions : MsgBoxExtras {
    std::optional<MsgBoxIcon> icon;
};

class QMessageBoxMixin;

// The real box, configured but not shown; `listed` are the buttons of a list-style box in order.
struct BuiltMsgBox {
    QMessageBoxMixin* box;
    std::vector<QAbstractButton*> listed;
};
BuiltMsgBox make_msg_box(const MsgBoxSpec& spec);

// The box's title: its own, else its window's, so that the window manager never shows a bare
// program name over a message; the product's name when neither has one.
QString msg_box_title(const MsgBoxSpec& spec);

// Builds and runs the real box, modally. A parent destroyed while the box is open takes the box
// with it; the result is still returned, with a warning.
MsgBoxResult run_msg_box(const MsgBoxSpec& spec);

// The message-box operations of a window or dialog. Not a QObject: the classes below derive
// from their Qt class first and from this second.
class MessageBoxMixin {
  public:
    virtual ~MessageBoxMixin() = default;
    virtual QWidget* mixin_widget() = 0;

    // The innermost visible modal window among the children (searched in order, recursively),
    // else `window` itself (default this object's widget).
    QWidget* top_level_window_recurse(QWidget* window = nullptr);
    virtual QWidget* top_level_window();

    QuestionResult question(const QString& msg, QWidget* parent = nullptr,
                            const QString& title = {}, MsgBoxOptions options = {});
    MsgBoxResult show_warning(const QString& msg, QWidget* parent = nullptr,
                              const QString& title = {}, const MsgBoxOptions& options = {});
    MsgBoxResult show_error(const QString& msg, QWidget* parent = nullptr,
                            const QString& title = {}, const MsgBoxOptions& options = {});
    MsgBoxResult show_critical(const QString& msg, QWidget* parent = nullptr,
                               const QString& title = {}, const MsgBoxOptions& options = {});
    MsgBoxResult show_message(const QString& msg, QWidget* parent = nullptr,
                              const QString& title = {}, const MsgBoxOptions& options = {});
    // The parent defaults to top_level_window(); the box goes through the prompt seam.
    MsgBoxResult msg_box(MsgBoxSpec spec);

  private:
    MsgBoxResult show_kind(QMessageBox::Icon icon, const QString& default_title, const QString& msg,
                           QWidget* parent, const QString& title, const MsgBoxOptions& options);
};

// The message box class the boxes are made of.
class QMessageBoxMixin : public QMessageBox, public MessageBoxMixin {
    Q_OBJECT
  public:
    explicit QMessageBoxMixin(QWidget* parent = nullptr) : QMessageBox(parent) {}
    QWidget* mixin_widget() override { return this; }
};

// A dialog modal to its parent window only, so that other wallet windows stay usable.
class WindowModalDialog : public QDialog, public MessageBoxMixin {
    Q_OBJECT
  public:
    explicit WindowModalDialog(QWidget* parent, const QString& title = {});
    QWidget* mixin_widget() override { return this; }
};

class AppModalDialog : public QDialog, public MessageBoxMixin {
    Q_OBJECT
  public:
    explicit AppModalDialog(QWidget* parent = nullptr, const QString& title = {},
                            Qt::WindowFlags flags = {});
    QWidget* mixin_widget() override { return this; }
};

// The operations of `widget` when it carries them, else null.
MessageBoxMixin* message_box_mixin(QWidget* widget);

} // namespace zelvar::qt
