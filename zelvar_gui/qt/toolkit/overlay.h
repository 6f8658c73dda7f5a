#pragma once
// Edit boxes with a row of small buttons drawn inside the box at its right edge.

#include <functional>
#include <optional>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>

class QHBoxLayout;
class QPushButton;

namespace zelvar::qt {

// A child widget of the edit box holding the buttons; it follows the box's resize, show and key
// events.
class OverlayControlMixin : public QWidget {
    Q_OBJECT
  public:
    // `text_of` gives the box's text for the copy button.
    OverlayControlMixin(QWidget* box, std::function<QString()> text_of, bool middle = false);

    void addWidget(QWidget* widget, std::optional<int> index = std::nullopt);
    // Fails (std::logic_error) when neither an icon nor a text is given.
    QPushButton* addButton(const QString& icon_name, std::function<void()> on_click,
                           const QString& tooltip, std::optional<int> index = std::nullopt,
                           const QString& text = {});
    QPushButton* addCopyButton();
    void on_copy();

    // Where the overlay goes in the box now.
    QPoint overlay_position() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void update_position();
    void update_style_sheet();

    QWidget* box_;
    std::function<QString()> text_of_;
    bool middle_;
    QHBoxLayout* row_;
};

// The overlay's operations on the edit box itself.
class OverlayButtons {
  public:
    OverlayControlMixin* overlay() const { return overlay_; }
    QPushButton* addButton(const QString& icon_name, std::function<void()> on_click,
                           const QString& tooltip, std::optional<int> index = std::nullopt,
                           const QString& text = {}) {
        return overlay_->addButton(icon_name, std::move(on_click), tooltip, index, text);
    }
    QPushButton* addCopyButton() { return overlay_->addCopyButton(); }

  protected:
    OverlayControlMixin* overlay_ = nullptr;
};

// A line edit whose buttons sit vertically centred.
class ButtonsLineEdit : public QLineEdit, public OverlayButtons {
    Q_OBJECT
  public:
    explicit ButtonsLineEdit(const QString& text = {}, QWidget* parent = nullptr);
};

// A plain-text box whose buttons sit at the bottom; setText and text work on its plain text.
class ButtonsTextEdit : public QPlainTextEdit, public OverlayButtons {
    Q_OBJECT
  public:
    explicit ButtonsTextEdit(const QString& text = {}, QWidget* parent = nullptr);
    void setText(const QString& text) { setPlainText(text); }
    QString text() const { return toPlainText(); }
};

} // namespace zelvar::qt
