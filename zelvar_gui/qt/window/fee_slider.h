#pragma once
// The fee slider of the Send tab and Preferences: ten static rates, disabled while a custom
// rate is configured.

#include <cstdint>
#include <functional>

#include <QSlider>

namespace zelvar {
class SimpleConfig;
}

namespace zelvar::qt {

class WalletTabsHost;

class FeeSlider : public QSlider {
    Q_OBJECT
  public:
    // (dynamic, position, rate in satoshis per 1000 bytes); dynamic is always false here.
    using Callback = std::function<void(bool dynamic, int position, int64_t rate)>;
    FeeSlider(WalletTabsHost& window, SimpleConfig& config, Callback callback,
              QWidget* parent = nullptr);

    // update() re-reads the configuration, hiding QWidget::update(); the other overloads stay
    // reachable for repaints (update(QRect), update(QRegion)...), and repaint() still works.
    using QSlider::update;
    void update();
    void moved(int position);
    QString get_tooltip(int position, int64_t rate) const;

  private:
    WalletTabsHost& window_;
    SimpleConfig& config_;
    Callback callback_;
};

} // namespace zelvar::qt
