#pragma once
// A layout that keeps its children at a fixed aspect ratio inside its rectangle, and an SVG view
// of a fixed width with the picture's own aspect.

#include <vector>

#include <QLayout>
#include <QSvgWidget>

namespace zelvar::qt {

class FixedAspectRatioLayout : public QLayout {
    Q_OBJECT
  public:
    // `aspect_ratio` is width over height.
    explicit FixedAspectRatioLayout(QWidget* parent = nullptr, double aspect_ratio = 1.0);
    ~FixedAspectRatioLayout() override;

    void set_aspect_ratio(double aspect_ratio);
    double aspect_ratio() const { return aspect_ratio_; }

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override;

  private:
    QSize largest(QSize (QLayoutItem::*size)() const) const;

    std::vector<QLayoutItem*> items_;
    double aspect_ratio_;
};

class FixedAspectRatioSvgWidget : public QSvgWidget {
    Q_OBJECT
  public:
    explicit FixedAspectRatioSvgWidget(int width, const QString& file = {},
                                       QWidget* parent = nullptr);
    QSize sizeHint() const override;

  private:
    int width_;
};

} // namespace zelvar::qt
