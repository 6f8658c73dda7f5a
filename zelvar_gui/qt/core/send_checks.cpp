/*
 * Decides what to warn about before sending and words what the user confirms. paid_address_text
 * reduces a pay-to line to its address text, on which both address checks work. confirmation_lines
 * takes its amount from confirmed_amount, its fee warning from is_low_fee and its script notices
 * from script_of. The functions share no state, so they can be called in any order.
 */
#include "zelvar_gui/qt/core/send_checks.h"

#include <variant>

#include "zelvar/base/i18n.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/networks.h"

namespace zelvar::qt::core {

std::string paid_address_text(std::string_view line, const ChainParams& net) {
    std::string_view text = trim_line(line);
    const std::string prefix = ascii_lower(net.CASHADDR_PREFIX) + ":";
    // With a prefix of "abc", "ABC:qx, 0.5" loses four characters here and its comma part below,
    // which leaves "qx".
    if (text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix)
        text.remove_prefix(prefix.size());
    if (const size_t comma = text.find(','); comma != std::string_view::npos)
        text = text.substr(0, comma);
    text = trim_line(text);
    // A completion names its address in angle brackets; the name before them is not paid.
    if (const size_t open = text.find('<'); open != std::string_view::npos) {
        const size_t close = text.find('>', open);
        if (close != std::string_view::npos)
            text = trim_line(text.substr(open + 1, close - open - 1));
    }
    return std::string(text);
}

std::vector<std::string> segwit_suspects(const std::vector<std::string>& recipient_texts,
                                         const ChainParams& net) {
    const char lead = net.TESTNET ? '2' : '3';
    std::vector<std::string> suspects;
    for (const std::string& line : recipient_texts) {
        std::string address = paid_address_text(line, net);
        // The empty test must come first, as front() on an empty string is undefined; is_valid
        // then drops text that merely starts with the digit.
        if (!address.empty() && address.front() == lead && Address::is_valid(address, net))
            suspects.push_back(std::move(address));
    }
    return suspects;
}

std::optional<std::string> first_legacy(const std::vector<std::string>& recipient_texts,
                                        const ChainParams& net) {
    for (const std::string& line : recipient_texts) {
        std::string address = paid_address_text(line, net);
        if (!address.empty() && Address::is_legacy(address, net))
            return address;
    }
    return std::nullopt;
}

std::string invalid_lines_text(const std::vector<PayToError>& errors) {
    std::string text = _("Invalid lines found:") + "\n\n";
    // `index` counts from 0, so an error at index 2 is reported as "Line #3".
    for (const PayToError& e : errors)
        text += _("Line #") + std::to_string(e.index + 1) + ": " + e.text + "\n";
    return text;
}

// A fee of 249 for 250 bytes is low, 250 is not. The cast keeps the comparison signed; without it
// a negative fee would become a huge unsigned number and not count as low.
bool is_low_fee(int64_t fee, size_t size) { return fee < static_cast<int64_t>(size); }

int64_t confirmed_amount(const ConfirmInputs& in) {
    if (in.max)
        return in.output_value;
    int64_t sum = 0;
    // Outputs whose variant holds something other than a number add nothing to the sum.
    for (const PaymentOutput& o : in.form_outputs)
        if (const int64_t* v = std::get_if<int64_t>(&o.value))
            sum += *v;
    return sum;
}

namespace {

const ScriptOutput* script_of(const TxOutput& o) {
    if (o.type != TYPE_SCRIPT)
        return nullptr;
    const ScriptOutputPtr* p = std::get_if<ScriptOutputPtr>(&o.destination);
    return p && *p ? p->get() : nullptr;
}

} // namespace

// `amount_and_units` must be set: the first line already calls it, and an empty std::function
// throws.
std::vector<std::string> confirmation_lines(const ConfirmInputs& in) {
    std::vector<std::string> lines;
    lines.push_back(_("Amount to be sent") + ": " + in.amount_and_units(confirmed_amount(in)));
    // A request names its payee only by its requestor: every address it pays is shown here,
    // one line each, in one block.
    if (!in.request_outputs.empty()) {
        std::string block = _("Pay to") + ":";
        for (const TxOutput& o : in.request_outputs)
            block += "\n" + to_ui_string(o.destination) + ": " + in.amount_and_units(o.value);
        lines.push_back(std::move(block));
    }
    lines.push_back(_("Mining fee") + ": " + in.amount_and_units(in.fee));
    // Tests presence, not value: an extra fee of 0 still gets its line.
    if (in.extra_fee)
        lines.push_back(_("Additional fees") + ": " + in.amount_and_units(*in.extra_fee));
    if (is_low_fee(in.fee, in.size))
        lines.push_back(_("Warning") + ": " +
                        _("You're using a fee of less than 1.0 sats/B. It may take a very long "
                          "time to confirm."));
    bool op_return = false;
    // Only sets a flag, so several OP_RETURN outputs give one notice.
    for (const TxOutput& o : in.outputs)
        if (const ScriptOutput* s = script_of(o); s && s->is_opreturn())
            op_return = true;
    // Shown for every OP_RETURN output, whatever the setting: a URI can fill the line with
    // OP_RETURN entry switched off.
    if (op_return)
        lines.push_back(_("You are using an OP_RETURN message. This gets permanently written to "
                          "the blockchain."));
    // An OP_RETURN output of value 0 is skipped here; one that carries value gets this warning
    // besides the notice above.
    for (const TxOutput& o : in.outputs)
        if (script_of(o) && o.value != 0)
            lines.push_back(_f("You are sending {} to a raw script that is not an address; these "
                               "coins may be unspendable or spendable by anyone.",
                               in.amount_and_units(o.value)));
    return lines;
}

// Built from outpoints and serialised outputs alone, so adding signatures does not change it.
// Order counts: the same inputs in another sequence give another text. Two inputs and one output
// read "h1:0;h2:1;|out;".
std::string spend_shape(const Transaction& tx) {
    std::string shape;
    for (const TxInput& in : tx.inputs())
        shape +=
            in.prevout_hash.value_or("") + ":" + std::to_string(in.prevout_n.value_or(0)) + ";";
    shape += "|";
    for (const TxOutput& o : tx.outputs())
        shape += Transaction::serialize_output(o) + ";";
    return shape;
}

std::string strip_error_prefix(std::string_view message) {
    constexpr std::string_view prefix = "error: ";
    // Matches case-sensitively and removes one prefix: "error: error: x" becomes "error: x".
    if (message.substr(0, prefix.size()) == prefix)
        message.remove_prefix(prefix.size());
    return std::string(message);
}

} // namespace zelvar::qt::core
