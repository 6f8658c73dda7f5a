/*
 * Shows a frameless bubble beside a widget, fades it in and out, and keeps a registry of one popup
 * per name. A show event starts the fade-in, whose end starts the optional timer; the timer, or a
 * parent event seen by the filter, starts the fade-out that ends in hide(). Both fades share one
 * animation, so cleanup() drops the finish handler and timer of one phase before the next is
 * connected. ShowPopupLabel replaces the popup of its name, and an entry goes when its popup is
 * killed or destroyed.
 */
#include "zelvar_gui/qt/toolkit/popup_widget.h"

#include <map>

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTimer>

#include "zelvar/base/util.h"

namespace zelvar::qt {

PopupWidget::PopupWidget(QWidget* parent, const PopupOptions& options)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::Tool),
      activation_hides_(options.activation_hides), dark_mode_(options.dark_mode),
      timeout_(options.timeout), delete_on_hide_(options.delete_on_hide) {
#if defined(__APPLE__)
    dark_mode_ = false;
#endif
    setAttribute(Qt::WA_TranslucentBackground);
    // Without this the bubble could take activation from the parent, whose WindowDeactivate would
    // then start hiding it.
    setAttribute(Qt::WA_ShowWithoutActivating);
    layout_ = new QGridLayout(this);
#if !defined(__APPLE__)
    layout_->setContentsMargins(20, 20, 20, 20);
#endif
    // The name must match the Q_PROPERTY, through which each animation step reaches
    // setPopupOpacity.
    animation_ = new QPropertyAnimation(this, "popupOpacity", this);
    animation_->setDuration(200);
    if (parent)
        parent->installEventFilter(this);
}

void PopupWidget::setPointerPosition(PointerPosition p) {
    pointer_ = p;
    update();
}

void PopupWidget::setPopupOpacity(qreal value) {
    popup_opacity_ = value;
    setWindowOpacity(value);
}

// Geometry and visibility changes of the parent hide the bubble whatever the options; window state
// and activation changes do so only with activation_hides_. The event is only observed and still
// goes to the base filter.
bool PopupWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent()) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Close:
        case QEvent::Hide:
        case QEvent::Show:
            hideAnimated();
            break;
        case QEvent::WindowStateChange:
        case QEvent::WindowDeactivate:
            if (activation_hides_)
                hideAnimated();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PopupWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.fillRect(rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);

    const QPalette pal = palette();
    QPainterPath body;
    body.addRoundedRect(
        QRectF(LR_MARGIN, TB_MARGIN, width() - 2 * LR_MARGIN, height() - 2 * TB_MARGIN), 20, 16);
    p.setPen(QPen(dark_mode_ ? pal.color(QPalette::Light) : pal.color(QPalette::Button), 3));
    p.fillPath(body, dark_mode_ ? pal.color(QPalette::Window) : pal.color(QPalette::Mid));
    p.drawPath(body);

    // The pointer fills the margin strip outside the body, 10 pixels deep at the sides and 8 at
    // top and bottom, so these numbers must stay in step with LR_MARGIN and TB_MARGIN. In a bubble
    // 100 high, a left pointer has its base from (10, 40) to (10, 60) and its tip at (0, 50).
    const double w = width(), h = height(), right = rect().right(), bottom = rect().bottom();
    QPolygonF triangle;
    switch (pointer_) {
    case LeftSide:
        triangle << QPointF(10, h / 2 - 10) << QPointF(10, h / 2 + 10) << QPointF(0, h / 2);
        break;
    case RightSide:
        triangle << QPointF(right - 10, h / 2 - 10) << QPointF(right - 10, h / 2 + 10)
                 << QPointF(right, h / 2);
        break;
    case TopSide:
        triangle << QPointF(w / 2 - 8, 8) << QPointF(w / 2 + 8, 8) << QPointF(w / 2, 0);
        break;
    case BottomSide:
        triangle << QPointF(w / 2 - 8, bottom - 8) << QPointF(w / 2 + 8, bottom - 8)
                 << QPointF(w / 2, bottom);
        break;
    case NoPointer:
        break;
    }
    if (!triangle.isEmpty()) {
        QPainterPath path;
        path.addPolygon(triangle);
        p.fillPath(path, dark_mode_ ? pal.color(QPalette::BrightText) : pal.color(QPalette::Dark));
    }
}

// The pointer side is the bubble's own, so LeftSide puts the bubble to the right of the widget.
// For a 100 x 20 widget at (500, 300) and a 200 x 60 bubble, LeftSide gives x = 500 + 100 = 600
// and y = 300 - 30 + 10 = 280, which puts both centres at y = 310.
void PopupWidget::moveRelativeTo(QWidget* widget) {
    if (!widget) {
        print_stderr("INTERNAL ERROR: PopupWidget::showRelativeTo got passed a NULL widget "
                     "pointer! Ignoring.. FIXME!");
        return;
    }
    QPoint p = widget->mapToGlobal(QPoint(0, 0));
    switch (pointer_) {
    case LeftSide:
        p = {p.x() + widget->width(), p.y() - height() / 2 + widget->height() / 2};
        break;
    case RightSide:
        p = {p.x() - width(), p.y() - height() / 2 + widget->height() / 2};
        break;
    case BottomSide:
        p = {p.x() + widget->width() / 2 - width() / 2, p.y() - height()};
        break;
    case TopSide:
        p = {p.x() + widget->width() / 2 - width() / 2, p.y() + widget->height()};
        break;
    case NoPointer:
        p = {p.x() + widget->width() / 2 - width() / 2,
             p.y() + widget->height() / 2 - height() / 2};
        if (isVisible())
            raise();
        break;
    }
    move(p);
}

void PopupWidget::showRelativeTo(QWidget* widget) {
    const QSize before = size();
    moveRelativeTo(widget);
    hide();
    show();
    if (pointer_ == NoPointer)
        raise();
    // Showing can settle the layout and change the size, on which the position depends.
    if (size() != before)
        moveRelativeTo(widget);
}

void PopupWidget::cleanup() {
    disconnect(animation_, &QPropertyAnimation::finished, this, nullptr);
    if (timer_) {
        timer_->stop();
        // Deleted later, not at once, because cleanup can run inside this timer's own timeout
        // signal, through hideAnimated.
        timer_->deleteLater();
        timer_ = nullptr;
    }
    animation_->stop();
}

// final_opacity_ is read here, so a change made later waits for the next show. cleanup() must come
// before the connection, since it disconnects this widget from finished. Without a positive
// timeout nothing is connected and the bubble stays until something else hides it.
void PopupWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->isAccepted() || animation_->state() == QAbstractAnimation::Running)
        return;
    setWindowOpacity(0.0);
    animation_->setStartValue(0.0);
    animation_->setEndValue(final_opacity_);
    emit didShow();
    cleanup();
    animation_->setDirection(QAbstractAnimation::Forward);
    if (timeout_ && *timeout_ > 0)
        connect(animation_, &QPropertyAnimation::finished, this, &PopupWidget::on_fade_in_finished);
    animation_->start();
}

// Connected only when timeout_ holds a value, so the dereference is valid. The timeout counts from
// the end of the fade: with 5000 ms, the fade-out starts about 5200 ms after showing.
void PopupWidget::on_fade_in_finished() {
    cleanup();
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &PopupWidget::hideAnimated);
    timer_->start(*timeout_);
}

// A call during either fade is dropped, so repeated parent events do not restart it. Backward
// plays the same values from the final opacity down to 0.
void PopupWidget::hideAnimated() {
    if (animation_->state() == QAbstractAnimation::Running)
        return;
    cleanup();
    animation_->setDirection(QAbstractAnimation::Backward);
    connect(animation_, &QPropertyAnimation::finished, this, &PopupWidget::on_fade_out_finished);
    animation_->start();
}

// hide() may schedule deletion through hideEvent, but that is deferred, so didHide still comes
// from a live object. A direct hide() emits no didHide.
void PopupWidget::on_fade_out_finished() {
    cleanup();
    hide();
    emit didHide();
}

void PopupWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->isAccepted())
        return;
    cleanup();
    if (delete_on_hide_) {
        // The parent must be read before setParent(nullptr) clears it.
        if (QObject* p = parent())
            p->removeEventFilter(this);
        setParent(nullptr);
        deleteLater();
    }
}

void PopupWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit onClick();
        event->accept();
    } else if (event->button() == Qt::RightButton) {
        emit onRightClick();
        event->accept();
    } else {
        QWidget::mousePressEvent(event);
    }
}

PopupLabel::PopupLabel(const QString& text, QWidget* parent, Qt::Alignment alignment,
                       std::optional<QColor> textColor, const PopupOptions& options)
    : PopupWidget(parent, options), label_(new QLabel(text, this)) {
    label_->setWordWrap(true);
    label_->setScaledContents(true);
    label_->setAlignment(alignment);
    // An explicit colour wins, then the palette's bright text in dark mode, then white.
    const QColor color = textColor     ? *textColor
                         : dark_mode() ? palette().color(QPalette::BrightText)
                                       : QColor(Qt::white);
    label_->setStyleSheet(
        QString("QLabel { background: transparent; color: %1; }").arg(color.name(QColor::HexArgb)));
    grid()->addWidget(label_, 0, 0);
}

void PopupLabel::setPopupText(const QString& text) { label_->setText(text); }

namespace {

std::map<QString, QPointer<PopupLabel>>& named_popups() {
    static std::map<QString, QPointer<PopupLabel>> popups;
    return popups;
}

} // namespace

// A popup that is fading out, or hidden and awaiting its deferred deletion, is still returned.
PopupLabel* named_popup(const QString& name) {
    auto& popups = named_popups();
    auto it = popups.find(name);
    return it == popups.end() ? nullptr : it->second.data();
}

// Hides at once, without a fade. The pointer is copied before erase invalidates the iterator, and
// destroyed is disconnected because the entry is already gone. hide() may already detach the popup
// through hideEvent; the steps after it cover one that is still attached.
void KillPopupLabel(const QString& name) {
    auto& popups = named_popups();
    auto it = popups.find(name);
    if (it == popups.end())
        return;
    QPointer<PopupLabel> popup = it->second;
    popups.erase(it);
    if (!popup)
        return;
    QObject::disconnect(popup, &QObject::destroyed, nullptr, nullptr);
    popup->hide();
    if (QObject* p = popup->parent())
        p->removeEventFilter(popup);
    popup->setParent(nullptr);
    popup->deleteLater();
}

bool ShowPopupLabel(const QString& text, QWidget* target, int timeout, const ShowPopupOptions& o) {
    // A refused call leaves an existing popup of that name alone.
    if (!target || !target->window()->isActiveWindow())
        return false;
    KillPopupLabel(o.name);
    PopupOptions po;
    po.timeout = timeout;
    po.delete_on_hide = true;
    po.activation_hides = o.activation_hides;
    po.dark_mode = o.dark_mode;
    auto* popup = new PopupLabel(text, target->window(), Qt::AlignCenter, std::nullopt, po);
    popup->setPointerPosition(o.pointer_position);
    popup->setFinalOpacity(o.opacity);
    named_popups()[o.name] = popup;
    // raw serves only as an address to compare, so an old popup cannot erase the entry of a newer
    // one with the same name.
    QObject::connect(
        popup, &QObject::destroyed, [name = o.name, raw = static_cast<QObject*>(popup)] {
            auto& popups = named_popups();
            auto it = popups.find(name);
            // A null entry is this popup's: a QPointer is already cleared while it is destroyed.
            if (it != popups.end() && (it->second.isNull() || it->second.data() == raw))
                popups.erase(it);
        });
    if (o.track_target) {
        // Follows the target's moves and resizes while both live.
        class Tracker : public QObject {
          public:
            // As a child of the popup, the tracker is destroyed with it, which also ends the
            // filtering.
            Tracker(PopupLabel* popup, QWidget* target)
                : QObject(popup), popup_(popup), target_(target) {
                target->installEventFilter(this);
            }
            bool eventFilter(QObject* watched, QEvent* event) override {
                if (watched == target_ && popup_ &&
                    (event->type() == QEvent::Move || event->type() == QEvent::Resize))
                    popup_->moveRelativeTo(target_);
                return false;
            }

          private:
            QPointer<PopupLabel> popup_;
            QPointer<QWidget> target_;
        };
        new Tracker(popup, target);
    }
    // Queued, so the callback runs after mousePressEvent has returned, and is dropped if the popup
    // is destroyed first.
    if (o.onClick)
        QObject::connect(popup, &PopupWidget::onClick, popup, o.onClick, Qt::QueuedConnection);
    if (o.onRightClick)
        QObject::connect(popup, &PopupWidget::onRightClick, popup, o.onRightClick,
                         Qt::QueuedConnection);
    // Comes last because showing uses the final opacity and pointer side set above.
    popup->showRelativeTo(target);
    return true;
}

} // namespace zelvar::qt
