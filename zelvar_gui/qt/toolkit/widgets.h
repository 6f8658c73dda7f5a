#pragma once
// The standard buttons and labels of the desktop's windows, and a few shared constants and
// helpers.

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTextBrowser>

class QDialog;
class QHBoxLayout;

namespace zelvar::qt {

// The font family for addresses, keys and transactions.
#if defined(_WIN32)
inline constexpr const char* MONOSPACE_FONT = "Consolas";
#elif defined(__APPLE__)
inline constexpr const char* MONOSPACE_FONT = "Monaco";
#else
inline constexpr const char* MONOSPACE_FONT = "monospace";
#endif

// The monospace family at the size of `surrounding`, the font of the text it stands among: a
// font made from the family alone is 12 points, larger than the rest of the window.
QFont monospace_font(const QFont& surrounding);

// The icon of a resource file (a path such as ":icons/copy.png"), read once and shared by every
// widget showing it; an empty icon when this build lacks the file.
const QIcon& resource_icon(const QString& path);

// The icon of a payment request's state; a null icon for a state without one.
QIcon pr_icon(int status);

// Expiry choices of receive requests: catalogue label (translated where shown) and seconds,
// absent for "Never".
const std::vector<std::pair<const char*, std::optional<int>>>& expiration_values();

// Keeps modeless dialogs alive while they are open; never owns them (they delete themselves on
// close), so an entry may be null.
std::vector<QPointer<QWidget>>& dialogs();

// Opens the URL in the default browser.
void webopen(const QString& url);

// The name the destruction diagnostics use for `object`.
std::string destroyed_name(const QObject* object);
// Prints a diagnostic line when the object is destroyed; "{}" in `msg` stands for its name
// (default "[{}] destroyed"), computed now.
void destroyed_print_error(QObject* object, const QString& msg = {});

// Marks an object destroyed when the toolkit destroys it. The flag outlives the object, and the
// handler runs after it is gone, so it must not touch it.
class OnDestroyedMixin {
  public:
    explicit OnDestroyedMixin(QObject* self);
    virtual ~OnDestroyedMixin() = default;
    bool is_destroyed() const { return *destroyed_; }
    std::shared_ptr<const bool> destroyed_flag() const { return destroyed_; }
    // Replaces the default handler, which prints "OnDestroyedMixin, object destroyed: ".
    void set_on_destroyed(std::function<void()> handler) { *handler_ = std::move(handler); }

  private:
    std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
    std::shared_ptr<std::function<void()>> handler_ = std::make_shared<std::function<void()>>();
};

// A read-only rich-text browser whose keyboard selection is on only after keyboard focus (Tab,
// Back-tab, a shortcut) or a key press, so a click does not start a keyboard caret.
class TextBrowserKeyboardFocusFilter : public QTextBrowser {
    Q_OBJECT
  public:
    explicit TextBrowserKeyboardFocusFilter(QWidget* parent = nullptr);

  protected:
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void set_keyboard_selection(bool on);
};

// Calls `func` on a click and on the Return key.
class EnterButton : public QPushButton {
    Q_OBJECT
  public:
    EnterButton(const QString& text, std::function<void()> func, QWidget* parent = nullptr);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    std::function<void()> func_;
};

// A word-wrapped label whose text the mouse can select.
class WWLabel : public QLabel {
    Q_OBJECT
  public:
    explicit WWLabel(const QString& text = {}, QWidget* parent = nullptr);
};

// A label that shows its help text in a box titled "Help" when clicked.
class HelpLabel : public QLabel {
    Q_OBJECT
  public:
    HelpLabel(const QString& text, const QString& help_text, QWidget* custom_parent = nullptr,
              QWidget* parent = nullptr);
    const QString& help_text() const { return help_text_; }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    QString help_text_;
    QPointer<QWidget> custom_parent_;
};

struct HelpButtonOptions {
    QString button_text = "?";
    bool fixed_size = true;
    QIcon icon;
    QString tool_tip; // default "Show help"
    QWidget* custom_parent = nullptr;
};

class HelpButton : public QPushButton {
    Q_OBJECT
  public:
    explicit HelpButton(const QString& help_text, const HelpButtonOptions& options = {},
                        QWidget* parent = nullptr);
    const QString& help_text() const { return help_text_; }

  private:
    void show_help();
    QString help_text_;
    QPointer<QWidget> custom_parent_;
};

// The help box of HelpLabel and HelpButton.
void show_help_box(QWidget* parent, const QString& help_text);

// A row of a stretch, then the buttons in order.
QHBoxLayout* Buttons(std::initializer_list<QWidget*> buttons);

class CloseButton : public QPushButton {
    Q_OBJECT
  public:
    explicit CloseButton(QDialog* dialog);
};

// Puts text_getter's result on the clipboard, then calls the callback.
class CopyButton : public QPushButton {
    Q_OBJECT
  public:
    explicit CopyButton(std::function<QString()> text_getter, std::function<void()> callback = {},
                        QWidget* parent = nullptr);
};

class CopyCloseButton : public QPushButton {
    Q_OBJECT
  public:
    CopyCloseButton(std::function<QString()> text_getter, QDialog* dialog);
};

class OkButton : public QPushButton {
    Q_OBJECT
  public:
    explicit OkButton(QDialog* dialog, const QString& label = {});
};

class CancelButton : public QPushButton {
    Q_OBJECT
  public:
    explicit CancelButton(QDialog* dialog, const QString& label = {});
};

} // namespace zelvar::qt
