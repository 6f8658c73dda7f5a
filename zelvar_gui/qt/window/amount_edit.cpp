/*
 * Keeps typed amounts parseable and keeps a coin field and its fiat twin in step. A text change in
 * an AmountEdit goes through numbify, which rewrites the text in place, so get_amount later parses
 * cleaned text; the derived fields change the decimal point, the unit and the conversion to a
 * number. link_amount_fields joins two such fields: a change in one writes the other under its
 * `follows` flag, which stops the echo from coming back. The function it returns repeats that step
 * on demand, from the field edited last.
 */
#include "zelvar_gui/qt/window/amount_edit.h"

#include <algorithm>
#include <stdexcept>

#include <QPainter>
#include <QPointer>
#include <QScopedValueRollback>
#include <QStyle>
#include <QStyleOptionFrame>

#include "zelvar/chain/formatting.h"
#include "zelvar_gui/qt/core/amount_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"

namespace zelvar::qt {

// The signal is emitted on thawing as well as on freezing, so a listener has to read isReadOnly()
// to know which it was.
void MyLineEdit::setFrozen(bool frozen) {
    setReadOnly(frozen);
    setFrame(!frozen);
    emit this->frozen();
}

AmountEdit::AmountEdit(UnitFn base_unit, bool is_int, QWidget* parent)
    : MyLineEdit(parent), base_unit_(std::move(base_unit)), is_int_(is_int) {
    setFixedWidth(140);
    connect(this, &QLineEdit::textChanged, this, &AmountEdit::numbify);
}

AmountEdit::AmountEdit(const QString& base_unit, bool is_int, QWidget* parent)
    : AmountEdit([base_unit] { return base_unit; }, is_int, parent) {}

void AmountEdit::numbify() {
    // Writing the cleaned text changes it again; that change is this one's own.
    if (numbifying_)
        return;
    // Resets the flag on every way out, the early returns for a minus sign and for the shortcut
    // included.
    QScopedValueRollback<bool> guard(numbifying_, true);
    const QString current = text();
    if (current.contains('-')) {
        // Cleaning would drop the sign and turn a negative amount into its opposite: the edit
        // is refused instead.
        const int cursor = cursorPosition() - int(current.size() - accepted_text_.size());
        // The cursor steps back by the length the refused edit added: a minus typed before "12"
        // leaves it at 1 - (3 - 2) = 0.
        setText(accepted_text_);
        setModified(hasFocus());
        setCursorPosition(std::clamp(cursor, 0, int(accepted_text_.size())));
        return;
    }
    // A character outside the Basic Multilingual Plane takes two QString positions but is one code
    // point, so the cursor is converted before the cleaning.
    const int cursor_code_points = current.left(cursorPosition()).toUcs4().size();
    const core::CleanedAmount cleaned =
        core::clean_amount_text(sstr(current), decimal_point(), is_int_, cursor_code_points);
    // The typed text is left uncleaned for whoever handles shortcut(). It is recorded as accepted,
    // so an edit refused after it restores this text.
    if (cleaned.shortcut) {
        accepted_text_ = current;
        emit shortcut();
        return;
    }
    const QString replacement = qstr(cleaned.text);
    // QLineEdit::setText drops the undo history and the selection, so text that is already clean
    // is not written back.
    if (replacement != current)
        setText(replacement);
    accepted_text_ = replacement;
    // setText clears the modified mark; only a change made while focused is the user's.
    setModified(hasFocus());
    // The cleaned text is ASCII: code points and UTF-16 positions agree.
    setCursorPosition(std::max(0, cursor_code_points + cleaned.cursor_shift));
}

std::optional<Decimal> AmountEdit::get_amount() const {
    const std::string t = sstr(text());
    if (is_int_) {
        const std::optional<int64_t> whole = core::parse_coin_amount(t, 0);
        // A decimal point is refused even with nothing behind it: "5" gives 5, "5." gives none.
        if (!whole || t.find('.') != std::string::npos)
            return std::nullopt;
        return Decimal(*whole);
    }
    return core::parse_plain_decimal(t);
}

void AmountEdit::paintEvent(QPaintEvent* event) {
    QLineEdit::paintEvent(event);
    // An empty std::function would throw when called, so a field without a unit function paints no
    // unit. The unit is only painted and never becomes part of text().
    if (!base_unit_)
        return;
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    QRect area = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
    area.adjust(2, 0, -10, 0);
    QPainter painter(this);
    painter.setPen(color_scheme().GRAY.as_color());
    painter.drawText(area, Qt::AlignRight | Qt::AlignVCenter, base_unit());
}

namespace {

QString unit_of_decimal_point(int decimal_point) {
    const auto units = inv_base_units();
    const auto it = units.find(decimal_point);
    if (it == units.end())
        throw std::logic_error("Unknown base unit");
    return qstr(it->second);
}

} // namespace

// The unit function asks for the decimal point again at each paint, so a changed unit shows at the
// next repaint without rebuilding the field.
BTCAmountEdit::BTCAmountEdit(DecimalPointFn decimal_point, bool is_int, QWidget* parent)
    : BTCAmountEdit(
          decimal_point, [decimal_point] { return unit_of_decimal_point(decimal_point()); }, is_int,
          parent) {}

BTCAmountEdit::BTCAmountEdit(DecimalPointFn decimal_point, UnitFn unit, bool is_int,
                             QWidget* parent)
    : AmountEdit(std::move(unit), is_int, parent), decimal_point_(std::move(decimal_point)) {}

QString BTCAmountEdit::unit_name() const { return unit_of_decimal_point(decimal_point()); }

// Hides AmountEdit::get_amount, which is not virtual: through an AmountEdit pointer the same call
// returns the typed decimal instead of satoshis. At decimal point 8, "1.5" is 150000000 here and
// 1.5 there.
std::optional<int64_t> BTCAmountEdit::get_amount() const {
    return core::parse_coin_amount(sstr(text()), decimal_point());
}

void BTCAmountEdit::setAmount(std::optional<int64_t> amount) {
    const bool shown = amount && *amount >= 0;
    setText(shown ? qstr(format_satoshis_plain(*amount, decimal_point())) : QString(" "));
}

BTCSatsByteEdit::BTCSatsByteEdit(QWidget* parent)
    : BTCAmountEdit([] { return 2; }, [] { return QStringLiteral("sats/B"); }, false, parent) {}

std::optional<Decimal> BTCSatsByteEdit::get_amount() const {
    // Parsed as whole hundredths: "2.25" gives 225, which scaled(-2) turns back into 2.25.
    const std::optional<int64_t> hundredths = core::parse_coin_amount(sstr(text()), 2);
    if (!hundredths || *hundredths <= 0)
        return std::nullopt;
    return Decimal(*hundredths).scaled(-2);
}

void BTCSatsByteEdit::setAmount(std::optional<Decimal> rate) {
    setText(rate ? qstr(core::format_rate_two_decimals(*rate)) : QString(" "));
}

namespace {

// Writes into a field as the program, so that its change handler leaves the other alone.
void write_following(AmountEdit* edit, const std::function<void()>& write) {
    // textChanged is emitted synchronously inside write(), so the flag needs to cover that call
    // only; the rollback also restores it if write() throws.
    QScopedValueRollback<bool> guard(edit->follows, true);
    write();
}

} // namespace

std::function<void()> link_amount_fields(BTCAmountEdit* btc_e, AmountEdit* fiat_e,
                                         BTCAmountEdit* fee_e, FiatRateSource source,
                                         std::function<void()> update_fee) {
    // The fee field is optional and may be deleted before the other two; the QPointer reads as
    // null in both cases.
    QPointer<BTCAmountEdit> fee(fee_e);
    // Writes the other field of `edit` from it at the current rate.
    auto write_twin = [btc_e, fiat_e, fee, source, update_fee](AmountEdit* edit) {
        const bool fiat_edited = edit == fiat_e;
        const std::optional<Decimal> rate = source.rate ? source.rate() : std::nullopt;
        // Each field is read through its own static type, which picks the right get_amount:
        // satoshis from btc_e, a plain decimal from fiat_e.
        std::optional<int64_t> satoshis;
        std::optional<Decimal> fiat;
        if (fiat_edited)
            fiat = fiat_e->get_amount();
        else
            satoshis = btc_e->get_amount();
        if (!rate || (fiat_edited ? !fiat : !satoshis)) {
            if (fiat_edited) {
                write_following(btc_e, [btc_e] { btc_e->setText({}); });
                if (fee)
                    write_following(fee, [&fee] { fee->setText({}); });
            } else {
                write_following(fiat_e, [fiat_e] { fiat_e->setText({}); });
            }
            return;
        }
        if (fiat_edited) {
            int64_t amount = 0;
            try {
                // Fiat divided by the rate gives coins, and the factor 10^8 makes them satoshis:
                // 50 at a rate of 200 is 5000000000 / 200 = 25000000.
                amount = fiat->scaled(8).divided(*rate, 0).to_int64();
            } catch (const std::exception&) {
                // Beyond any amount: as if none was typed.
                write_following(btc_e, [btc_e] { btc_e->setText({}); });
                return;
            }
            write_following(btc_e, [btc_e, amount] {
                btc_e->setAmount(amount);
                btc_e->setStyleSheet(color_scheme().BLUE.as_stylesheet());
            });
            if (fee && update_fee)
                update_fee();
        } else {
            // The reverse step: 25000000 satoshis at a rate of 200 give 5000000000, and scaled(-8)
            // makes that 50.
            const Decimal value = (Decimal(*satoshis) * *rate).scaled(-8);
            write_following(fiat_e, [fiat_e, &source, &value] {
                fiat_e->setText(source.amount_text(value));
                fiat_e->setStyleSheet(color_scheme().BLUE.as_stylesheet());
            });
        }
    };
    auto edit_changed = [fiat_e, write_twin](AmountEdit* edit) {
        // A write made by write_following ends here. Without this the twin would write back, and
        // rounding could alter the digits the user is typing.
        if (edit->follows)
            return;
        edit->setStyleSheet(color_scheme().DEFAULT.as_stylesheet());
        // Noted on the fiat field for an edit of either one; the returned function reads it to
        // choose its source.
        fiat_e->is_last_edited = edit == fiat_e;
        write_twin(edit);
    };
    btc_e->follows = false;
    fiat_e->follows = false;
    fiat_e->is_last_edited = false;
    QObject::connect(fiat_e, &QLineEdit::textChanged, fiat_e,
                     [edit_changed, fiat_e] { edit_changed(fiat_e); });
    QObject::connect(btc_e, &QLineEdit::textChanged, btc_e,
                     [edit_changed, btc_e] { edit_changed(btc_e); });
    QPointer<BTCAmountEdit> btc(btc_e);
    QPointer<AmountEdit> fiat(fiat_e);
    // Holds both fields weakly, since the caller may keep this function longer than the form
    // lives; it does nothing once either is gone.
    return [btc, fiat, write_twin] {
        if (btc && fiat)
            write_twin(fiat->is_last_edited ? static_cast<AmountEdit*>(fiat.data()) : btc.data());
    };
}

} // namespace zelvar::qt
