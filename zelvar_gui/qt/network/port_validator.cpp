/*
 * Checks a port while the user types: Qt's 0 to 65535 range test runs first, then the minimum, and
 * the verdict is both signalled and shown on the field's border.
 */
#include "zelvar_gui/qt/network/port_validator.h"

namespace zelvar::qt {

PortValidator::PortValidator(QLineEdit* parent, int minimum, bool accept_zero)
    : QIntValidator(0, 65535, parent), field_(parent), minimum_(minimum),
      accept_zero_(accept_zero) {
    Q_ASSERT(parent);
}

QValidator::State PortValidator::validate(QString& input, int& pos) const {
    State state = QIntValidator::validate(input, pos);
    // With a minimum of 1024, "80" stays Intermediate so that typing can go on to "8080"; "0"
    // passes there only with accept_zero_.
    if (state == Acceptable) {
        bool ok = false;
        const int value = locale().toInt(input, &ok);
        if (!ok)
            state = Invalid;
        else if (value < minimum_ && !(value == 0 && accept_zero_))
            state = Intermediate;
    }
    emit stateChanged(state);
    field_->setStyleSheet(state == Acceptable ? QString()
                                              : QString("QLineEdit { border: 1px solid red }"));
    return state;
}

} // namespace zelvar::qt
