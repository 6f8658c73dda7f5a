#pragma once
// Until the wallet lists arrive, each tab holds an empty list with the calls the window makes.

#include <QString>
#include <QTreeWidget>

namespace zelvar::qt {

class PlaceholderList : public QTreeWidget {
  public:
    explicit PlaceholderList(QWidget* parent = nullptr) : QTreeWidget(parent) {
        setHeaderHidden(true);
    }
    virtual void update() {}
    virtual void update_labels() {}
    virtual void filter(const QString& text) { filter_text_ = text; }
    virtual void clean_up() {}
    const QString& filter_text() const { return filter_text_; }

  private:
    QString filter_text_;
};

} // namespace zelvar::qt
