/*
 * Maps slider positions to fee rates and reports each move to the owner through a callback.
 * moved() turns the position into a rate, refreshes the tooltip and calls back; it writes no
 * configuration itself. update() goes the other way, from the configuration to the slider, with
 * the slider's own signals blocked.
 */
#include "zelvar_gui/qt/window/fee_slider.h"

#include <QCursor>
#include <QSignalBlocker>
#include <QToolTip>

#include "zelvar/base/simple_config.h"
#include "zelvar_gui/qt/app/tabs_host.h"
#include "zelvar_gui/qt/core/fee_slider_model.h"
#include "zelvar_gui/qt/core/text.h"

namespace zelvar::qt {

FeeSlider::FeeSlider(WalletTabsHost& window, SimpleConfig& config, Callback callback,
                     QWidget* parent)
    : QSlider(Qt::Horizontal, parent), window_(window), config_(config),
      callback_(std::move(callback)) {
    connect(this, &QSlider::valueChanged, this, &FeeSlider::moved);
    // Fills the slider with signals blocked, so the callback is not called during construction,
    // when its owner may not be ready for it.
    update();
}

void FeeSlider::update() {
    const core::SliderState s =
        core::slider_state(config_.fee_per_kb(), config_.custom_fee_rate(),
                           [this](int64_t rate) { return sstr(window_.format_fee_rate(rate)); });
    {
        // Re-reading the configuration must not write the step's rate back into it.
        QSignalBlocker blocker(this);
        setRange(0, s.maximum);
        setValue(s.position);
    }
    setEnabled(s.enabled);
    setToolTip(qstr(s.tooltip));
}

QString FeeSlider::get_tooltip(int, int64_t rate) const {
    return qstr(
        core::slider_tooltip(rate, [this](int64_t r) { return sstr(window_.format_fee_rate(r)); }));
}

void FeeSlider::moved(int position) {
    const int64_t rate = core::position_rate(position);
    const QString tooltip = get_tooltip(position, rate);
    QToolTip::showText(QCursor::pos(), tooltip, this);
    setToolTip(tooltip);
    if (callback_)
        callback_(false, position, rate);
}

} // namespace zelvar::qt
