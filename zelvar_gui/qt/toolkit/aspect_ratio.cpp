/*
 * Fits children into the largest rectangle of a fixed width-to-height ratio inside the margins,
 * and sizes an SVG view from a set width and the picture's proportions. Items arrive through
 * addItem; a resize reaches setGeometry, which computes one size for all items and places each by
 * its alignment. The layout's size hints come from the items and ignore the ratio.
 */
#include "zelvar_gui/qt/toolkit/aspect_ratio.h"

#include <algorithm>
#include <cmath>

#include <QSvgRenderer>

namespace zelvar::qt {

FixedAspectRatioLayout::FixedAspectRatioLayout(QWidget* parent, double aspect_ratio)
    : QLayout(parent), aspect_ratio_(aspect_ratio) {}

FixedAspectRatioLayout::~FixedAspectRatioLayout() {
    // The layout owns its items until takeAt hands one out. Deleting a widget's item leaves the
    // widget itself to its parent.
    for (QLayoutItem* item : items_)
        delete item;
}

void FixedAspectRatioLayout::set_aspect_ratio(double aspect_ratio) {
    aspect_ratio_ = aspect_ratio;
    update();
}

void FixedAspectRatioLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

int FixedAspectRatioLayout::count() const { return int(items_.size()); }

QLayoutItem* FixedAspectRatioLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[size_t(index)] : nullptr;
}

QLayoutItem* FixedAspectRatioLayout::takeAt(int index) {
    if (index < 0 || index >= count())
        return nullptr;
    QLayoutItem* item = items_[size_t(index)];
    items_.erase(items_.begin() + index);
    return item;
}

void FixedAspectRatioLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    if (items_.empty())
        return;
    const QMargins m = contentsMargins();
    const QRect contents = rect.marginsRemoved(m);
    const int cw = contents.width(), ch = contents.height();
    // Contents without height count as ratio 1, which avoids a division by zero.
    const double c = ch <= 0 ? 1.0 : double(cw) / ch;
    const double s = aspect_ratio_;
    // The tighter dimension is kept whole and the other follows from the ratio: contents of 200 by
    // 100 with ratio 1 give c = 2, so height stays 100, width becomes 100 and free_w is 100.
    const int width = c < s ? cw : int(std::floor(ch * s));
    const int height = c > s ? ch : int(std::floor(cw / s));
    const int free_w = cw - width, free_h = ch - height;
    for (QLayoutItem* item : items_) {
        const Qt::Alignment a = item->alignment();
        // Offsets count from the corner of rect, margins included. With no horizontal flag and 100
        // free, the item starts 50 past the left margin.
        int x = m.left(), y = m.top();
        if (free_w > 0 && !(a & Qt::AlignLeft))
            x = (a & Qt::AlignRight) ? cw + m.right() - width : m.left() + free_w / 2;
        if (free_h > 0 && !(a & Qt::AlignTop))
            y = (a & Qt::AlignBottom) ? ch + m.bottom() - height : m.top() + free_h / 2;
        const QRect placed(rect.x() + x, rect.y() + y, width, height);
        // A widget item would align the widget again inside the rectangle, at its size hint.
        if (QWidget* w = item->widget())
            w->setGeometry(placed);
        else
            item->setGeometry(placed);
    }
}

// Widths and heights grow separately, so the result can join one item's width with another's
// height.
QSize FixedAspectRatioLayout::largest(QSize (QLayoutItem::*size)() const) const {
    QSize result(0, 0);
    for (QLayoutItem* item : items_)
        result = result.expandedTo((item->*size)());
    const QMargins m = contentsMargins();
    return result + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FixedAspectRatioLayout::sizeHint() const { return largest(&QLayoutItem::sizeHint); }

QSize FixedAspectRatioLayout::minimumSize() const { return largest(&QLayoutItem::minimumSize); }

Qt::Orientations FixedAspectRatioLayout::expandingDirections() const {
    return Qt::Horizontal | Qt::Vertical;
}

FixedAspectRatioSvgWidget::FixedAspectRatioSvgWidget(int width, const QString& file,
                                                     QWidget* parent)
    : QSvgWidget(file, parent), width_(width) {}

QSize FixedAspectRatioSvgWidget::sizeHint() const {
    // A width of 100 and a picture of 300 by 200 give aspect 1.5 and height 66, the fraction being
    // cut. Without a usable natural size the view is square.
    const QSize natural = renderer()->defaultSize();
    if (natural.width() <= 0 || natural.height() <= 0)
        return {width_, width_};
    const double aspect = double(natural.width()) / natural.height();
    return {width_, int(width_ / aspect)};
}

} // namespace zelvar::qt
