/*
 * Lays a row of small buttons over the right-hand end of a text box and supplies single-line and
 * multi-line boxes that carry one. The overlay is a child of its box and also filters the box's
 * events, so showing or resizing the box moves the buttons without the box's help. Adding a button
 * repositions the row too, since its width has changed. A copy button fetches the text through a
 * callback given at construction, so each click copies what the box holds then.
 */
#include "zelvar_gui/qt/toolkit/overlay.h"

#include <stdexcept>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QToolTip>

#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

OverlayControlMixin::OverlayControlMixin(QWidget* box, std::function<QString()> text_of,
                                         bool middle)
    : QWidget(box), box_(box), text_of_(std::move(text_of)), middle_(middle) {
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(1);
    box->installEventFilter(this);
}

// The top-left corner in the box's coordinates. For a 300 by 100 box, a frame of 1 and buttons of
// 40 by 20, x is 299 - 1 - 40 = 258; y starts at 99 - 20 = 79 and ends at 78 at the bottom, or 79
// / 2 + 1 = 40 in the middle.
QPoint OverlayControlMixin::overlay_position() const {
    const int frame = box_->style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    const QSize size = sizeHint();
    int x = box_->rect().right() - frame - size.width();
    int y = box_->rect().bottom() - size.height();
    bool middle = middle_;
    if (const auto* area = qobject_cast<const QAbstractScrollArea*>(box_)) {
        // Under two text lines high, a scrollable box is treated like a single-line one and its
        // buttons are centred.
        if (box_->height() < 2 * box_->fontMetrics().lineSpacing())
            middle = true;
        // Moves left by the scroll bar's width so that the buttons do not cover it.
        if (area->verticalScrollBar()->isVisible())
            x -= area->verticalScrollBar()->width();
    }
    y = middle ? y / 2 + frame : y - frame;
    return {x, y};
}

void OverlayControlMixin::update_position() {
    // The buttons' size follows the style sheet, which changes when the box is shown.
    resize(sizeHint());
    move(overlay_position());
}

void OverlayControlMixin::update_style_sheet() {
    const QString hover_border = " QPushButton { border: 1px solid transparent; }"
                                 " QPushButton:hover { border: 1px solid #3daee9; }";
#if defined(__APPLE__)
    setStyleSheet("QPushButton { border-width: 1px; padding: 0px; margin: 2px; }" + hover_border);
#else
    // On a dark scheme the hover border is left to the style sheet's own buttons.
    QString css = "QPushButton { border-width: 1px; padding: 0px; margin: 0px; }";
    if (!color_scheme().dark_scheme())
        css += hover_border;
    setStyleSheet(css);
#endif
}

bool OverlayControlMixin::eventFilter(QObject* watched, QEvent* event) {
    if (watched == box_) {
        switch (event->type()) {
        case QEvent::Resize:
            update_position();
            break;
        case QEvent::Show:
            // Styled before being placed, because padding and margins feed the size hint that the
            // position is computed from.
            update_style_sheet();
            update_position();
            break;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            // A key that a focused button leaves unhandled propagates to the box, its ancestor.
            // Returning true keeps the box from acting on it, and ignoring the event lets it
            // travel on to the box's own parent.
            if (!box_->hasFocus()) {
                event->ignore();
                return true;
            }
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void OverlayControlMixin::addWidget(QWidget* widget, std::optional<int> index) {
    if (index)
        row_->insertWidget(*index, widget);
    else
        row_->addWidget(widget);
    update_position();
}

QPushButton* OverlayControlMixin::addButton(const QString& icon_name,
                                            std::function<void()> on_click, const QString& tooltip,
                                            std::optional<int> index, const QString& text) {
    if (icon_name.isEmpty() && text.isEmpty())
        throw std::logic_error(
            "OverlayControlMixin.addButton: Button must have either icon_name or text defined!");
    auto* button = new QPushButton(this);
    button->setToolTip(tooltip);
    button->setCursor(QCursor(Qt::PointingHandCursor));
    // With both given, the icon wins and the text is not shown.
    if (!icon_name.isEmpty())
        button->setIcon(resource_icon(icon_name));
    else
        button->setText(text);
    connect(button, &QPushButton::clicked, this, [on_click] {
        if (on_click)
            on_click();
    });
    addWidget(button, index);
    return button;
}

QPushButton* OverlayControlMixin::addCopyButton() {
    return addButton(
        ":icons/copy.png", [this] { on_copy(); }, qtr("Copy to clipboard"));
}

void OverlayControlMixin::on_copy() {
    QApplication::clipboard()->setText(text_of_());
    QToolTip::showText(QCursor::pos(), qtr("Text copied to clipboard"), box_);
}

ButtonsLineEdit::ButtonsLineEdit(const QString& text, QWidget* parent) : QLineEdit(text, parent) {
    // The constructor's parameter hides the text() method, hence the explicit this in the
    // callback.
    overlay_ = new OverlayControlMixin(
        this, [this] { return this->text(); }, true);
}

ButtonsTextEdit::ButtonsTextEdit(const QString& text, QWidget* parent)
    : QPlainTextEdit(text, parent) {
    overlay_ = new OverlayControlMixin(
        this, [this] { return toPlainText(); }, false);
}

} // namespace zelvar::qt
