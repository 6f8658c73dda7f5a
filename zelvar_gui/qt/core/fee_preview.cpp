#include "zelvar_gui/qt/core/fee_preview.h"

#include "zelvar/base/i18n.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/transaction.h"

namespace zelvar::qt::core {

FeePreviewResult run_fee_preview(const FeePreviewInput& input, Abstract_Wallet& wallet,
                                 const SimpleConfig& config) {
    FeePreviewResult out;
    TransactionPtr tx;
    try {
        std::vector<PaymentOutput> outputs = input.outputs;
        if (input.op_return) {
            const TxOutput o = input.op_return->raw
                                   ? OPReturn::output_for_rawhex(input.op_return->text)
                                   : OPReturn::output_for_stringdata(input.op_return->text);
            outputs.push_back({o.type, o.destination, o.value});
        }
        Abstract_Wallet::FeeArg fee;
        if (input.fee_frozen && input.frozen_fee)
            fee = *input.frozen_fee;
        tx = wallet.make_unsigned_transaction(input.coins, outputs, config, fee);
    } catch (const NotEnoughFunds&) {
        out.not_enough_funds = true;
        return out;
    } catch (const OPReturn::TooLarge& e) {
        out.op_return_toolong = true;
        if (input.op_return && input.op_return->raw)
            out.op_return_toolong_text = e.what();
        return out;
    } catch (const OPReturn::Error& e) {
        out.status_text = e.what();
        return out;
    } catch (const zelvar::Error&) {
        // Raised again, with its text, when the user sends.
        return out;
    }
    out.built = true;
    out.fee = tx->get_fee();
    if (input.max)
        out.shown_amount = tx->output_value();
    if (const size_t size = tx->estimated_size(); size > 0)
        out.rate = Decimal(*out.fee).divided(Decimal(int64_t(size)), 8);
    return out;
}

PreviewStatus preview_status(const PreviewStatusInput& input, const std::string& unit,
                             const std::function<std::string(int64_t)>& fmt) {
    PreviewStatus s;
    if (input.not_enough_funds) {
        s.amount = s.fee = FieldColour::red;
        s.text = _("Not enough funds");
        if (input.frozen_balance != 0)
            s.text += " (" + fmt(input.frozen_balance) + " " + unit + " " + _("are frozen") + ")";
        if (!input.extra.empty())
            s.text += " (" + input.extra + ")";
    } else if (input.fee_edited) {
        s.amount = s.fee = FieldColour::normal;
    } else if (input.amount_edited) {
        s.amount = FieldColour::normal;
    }
    if (input.op_return_toolong) {
        s.op_return_red = true;
        const std::string head =
            !input.op_return_toolong_text.empty()
                ? input.op_return_toolong_text
                : _("OP_RETURN message too large, needs to be no longer than 220 bytes");
        s.text = head + (s.text.empty() ? "" : ", ") + s.text;
    }
    return s;
}

} // namespace zelvar::qt::core
