#pragma once
// A small flat button of the status bar: an icon, a tooltip, and a call on click or Return.

#include <functional>

#include <QIcon>
#include <QPushButton>
#include <QString>

namespace zelvar::qt {

class StatusBarButton : public QPushButton {
    Q_OBJECT
  public:
    StatusBarButton(const QIcon& icon, const QString& tooltip, std::function<void()> func,
                    QWidget* parent = nullptr);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    std::function<void()> func_;
};

} // namespace zelvar::qt
