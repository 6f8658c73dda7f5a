#pragma once
// The amount fields of the send and receive forms and of Preferences: a line edit that can be
// frozen, an amount field that keeps only what an amount may hold and paints its unit, the
// coin-amount field in the window's unit, and the fee-rate field in satoshis per byte.

#include <cstdint>
#include <functional>
#include <optional>

#include <QLineEdit>
#include <QString>

#include "zelvar/base/decimal.h"

namespace zelvar::qt {

class MyLineEdit : public QLineEdit {
    Q_OBJECT
  public:
    explicit MyLineEdit(QWidget* parent = nullptr) : QLineEdit(parent) {}
    // Read-only and frameless while frozen.
    void setFrozen(bool frozen);

  signals:
    void frozen();
};

class AmountEdit : public MyLineEdit {
    Q_OBJECT
  public:
    using UnitFn = std::function<QString()>;
    AmountEdit(UnitFn base_unit, bool is_int = false, QWidget* parent = nullptr);
    AmountEdit(const QString& base_unit, bool is_int = false, QWidget* parent = nullptr);

    virtual int decimal_point() const { return 8; }
    QString base_unit() const { return base_unit_(); }
    bool is_int() const { return is_int_; }
    // The text as an exact decimal (a whole number when integer-only); none when it is none.
    std::optional<Decimal> get_amount() const;

    // Set while the program writes into the field as the twin of another; the change it makes
    // is then not the user's.
    bool follows = false;
    // The fiat twin records whether it was the field the user edited last.
    bool is_last_edited = false;

  signals:
    // "!" was typed: the form answers with Max.
    void shortcut();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void numbify();

    UnitFn base_unit_;
    bool is_int_;
    bool numbifying_ = false;
    // The text after the last accepted change, for an edit that is refused.
    QString accepted_text_;
};

// Amounts in satoshis, shown in the unit of the window's decimal point.
class BTCAmountEdit : public AmountEdit {
    Q_OBJECT
  public:
    using DecimalPointFn = std::function<int()>;
    BTCAmountEdit(DecimalPointFn decimal_point, bool is_int = false, QWidget* parent = nullptr);

    int decimal_point() const override { return decimal_point_(); }
    // The unit's name; std::logic_error "Unknown base unit" for a decimal point without one.
    QString unit_name() const;
    std::optional<int64_t> get_amount() const;
    // Plain digits (no grouping, no trailing zeros); a single blank for none, and for a negative
    // amount, which the field cannot hold.
    void setAmount(std::optional<int64_t> amount);

  protected:
    BTCAmountEdit(DecimalPointFn decimal_point, UnitFn unit, bool is_int, QWidget* parent);

  private:
    DecimalPointFn decimal_point_;
};

// A fee rate in satoshis per byte, with two decimals.
class BTCSatsByteEdit : public BTCAmountEdit {
    Q_OBJECT
  public:
    explicit BTCSatsByteEdit(QWidget* parent = nullptr);
    // The rate when it is above 0.
    std::optional<Decimal> get_amount() const;
    // Two decimals, at least one shown ("1.0", "2.25"); a single blank for none.
    void setAmount(std::optional<Decimal> rate);
};

// Where the fiat twin of an amount field takes its rate and its text: the window's exchange-rate
// service, or a fixed rate in tests.
struct FiatRateSource {
    // The spot rate (fiat per coin); none without one.
    std::function<std::optional<Decimal>()> rate;
    // The fiat text of an amount, at the currency's decimals and without grouping.
    std::function<QString(const Decimal& fiat)> amount_text;
};

// Links an amount field and its fiat twin: a user edit of either writes the other (painted
// blue), or empties it without a rate or an amount. With a fee field, a fiat edit also empties
// it or asks for a new preview through `update_fee`. The result writes the twin again from the
// field the user edited last, for a new rate.
std::function<void()> link_amount_fields(BTCAmountEdit* btc_e, AmountEdit* fiat_e,
                                         BTCAmountEdit* fee_e, FiatRateSource source,
                                         std::function<void()> update_fee);

} // namespace zelvar::qt
