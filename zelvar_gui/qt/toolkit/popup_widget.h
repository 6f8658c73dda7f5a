#pragma once
// An animated, frameless speech bubble whose pointer points at a widget, its text form, and
// named popups of which at most one per name is alive.

#include <functional>
#include <optional>

#include <QColor>
#include <QPointer>
#include <QWidget>

class QGridLayout;
class QLabel;
class QPropertyAnimation;
class QTimer;

namespace zelvar::qt {

struct PopupOptions {
    std::optional<int> timeout; // ms; absent or 0: no auto-hide
    bool delete_on_hide = true;
    bool activation_hides = true;
    bool dark_mode = false;
};

class PopupWidget : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal popupOpacity READ popupOpacity WRITE setPopupOpacity)
    Q_PROPERTY(qreal finalOpacity READ finalOpacity WRITE setFinalOpacity)
  public:
    // The side of the bubble on which the pointer sits.
    enum PointerPosition {
        LeftSide = 0,
        RightSide = 1,
        TopSide = 2,
        BottomSide = 3,
        NoPointer = 4
    };
    static constexpr double LR_MARGIN = 10.0;
    static constexpr double TB_MARGIN = 8.0;

    explicit PopupWidget(QWidget* parent = nullptr, const PopupOptions& options = {});

    PointerPosition getPointerPosition() const { return pointer_; }
    void setPointerPosition(PointerPosition p);
    qreal popupOpacity() const { return popup_opacity_; }
    void setPopupOpacity(qreal value);
    qreal finalOpacity() const { return final_opacity_; }
    void setFinalOpacity(qreal value) { final_opacity_ = value; }

    void showRelativeTo(QWidget* widget);
    void moveRelativeTo(QWidget* widget);
    void hideAnimated();

    QGridLayout* grid() const { return layout_; }
    bool dark_mode() const { return dark_mode_; }

  signals:
    void didHide();
    void didShow();
    void onClick();
    void onRightClick();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    void cleanup();
    void on_fade_in_finished();
    void on_fade_out_finished();

    QGridLayout* layout_;
    QPropertyAnimation* animation_;
    qreal final_opacity_ = 1.0;
    qreal popup_opacity_ = 1.0;
    PointerPosition pointer_ = LeftSide;
    QPointer<QTimer> timer_;
    bool activation_hides_;
    bool dark_mode_;
    std::optional<int> timeout_;
    bool delete_on_hide_;
};

class PopupLabel : public PopupWidget {
    Q_OBJECT
  public:
    PopupLabel(const QString& text = {}, QWidget* parent = nullptr,
               Qt::Alignment alignment = Qt::AlignCenter, std::optional<QColor> textColor = {},
               const PopupOptions& options = {});
    void setPopupText(const QString& text);
    QLabel* label() const { return label_; }

  private:
    QLabel* label_;
};

struct ShowPopupOptions {
    QString name = "Global";
    PopupWidget::PointerPosition pointer_position = PopupWidget::RightSide;
    double opacity = 0.9;
    std::function<void()> onClick;
    std::function<void()> onRightClick;
    bool activation_hides = true;
    bool track_target = true;
    bool dark_mode = false;
};

// Shows `text` in a bubble pointing at `target` unless the target's window is inactive; a popup
// of the same name goes first. Whether one was shown.
bool ShowPopupLabel(const QString& text, QWidget* target, int timeout,
                    const ShowPopupOptions& options = {});
void KillPopupLabel(const QString& name = "Global");
// The live popup of that name, if any.
PopupLabel* named_popup(const QString& name = "Global");

} // namespace zelvar::qt
