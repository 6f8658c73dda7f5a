#pragma once
// Validators of network port fields: whole numbers 0 to 65535, values below a minimum only
// intermediate, and the field's border red while the value is not acceptable.

#include <QIntValidator>
#include <QLineEdit>

namespace zelvar::qt {

class PortValidator : public QIntValidator {
    Q_OBJECT
  public:
    explicit PortValidator(QLineEdit* parent, int minimum = 1, bool accept_zero = false);
    State validate(QString& input, int& pos) const override;

  signals:
    void stateChanged(QValidator::State state) const;

  private:
    QLineEdit* field_;
    int minimum_;
    bool accept_zero_;
};

// Ports of unprivileged services: from 1024.
class UserPortValidator : public PortValidator {
    Q_OBJECT
  public:
    explicit UserPortValidator(QLineEdit* parent, bool accept_zero = false)
        : PortValidator(parent, 1024, accept_zero) {}
};

} // namespace zelvar::qt
