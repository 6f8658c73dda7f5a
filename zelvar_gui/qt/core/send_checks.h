#pragma once
// The Send button's checks and texts without widgets: which pay-to lines look like another
// chain's script addresses or like legacy addresses, the list of lines that did not parse, and
// the lines the user confirms before signing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvar/chain/transaction.h"
#include "zelvar/wallet/coinchooser.h"
#include "zelvar_gui/qt/core/payto_parse.h"

namespace zelvar {
struct ChainParams;
}

namespace zelvar::qt::core {

// The address text a pay-to line pays: the line trimmed, without a leading cash-address prefix
// and ":" (in any case), cut at its first comma and trimmed again; of a completion such as
// "Name  <address>" the part in the angle brackets.
std::string paid_address_text(std::string_view line, const ChainParams& net);

// The lines' addresses that are legacy script addresses ("3…" on the main network, "2…" on the
// test networks), which may belong to the other chain's segwit wallets.
std::vector<std::string> segwit_suspects(const std::vector<std::string>& recipient_texts,
                                         const ChainParams& net);
// The first line's address that is in legacy form.
std::optional<std::string> first_legacy(const std::vector<std::string>& recipient_texts,
                                        const ChainParams& net);

// "Invalid lines found:", a blank line and "Line #N: text" per error, N counted from 1 over
// the non-empty lines.
std::string invalid_lines_text(const std::vector<PayToError>& errors);

// A fee under one satoshi per byte.
bool is_low_fee(int64_t fee, size_t size);

struct ConfirmInputs {
    // With Max the amount is what the transaction pays out, else what the form asked for.
    bool max = false;
    std::vector<PaymentOutput> form_outputs;
    int64_t output_value = 0;
    int64_t fee = 0;
    size_t size = 0;
    // The amount of a plug-in's additional fee.
    std::optional<int64_t> extra_fee;
    // The transaction's outputs: what it writes to the chain and what it pays to scripts.
    std::vector<TxOutput> outputs;
    // The outputs of the payment request being paid: the form shows only its requestor.
    std::vector<TxOutput> request_outputs;
    // An amount with its unit.
    std::function<std::string(int64_t)> amount_and_units;
};

// The amount the confirmation names: see ConfirmInputs::max.
int64_t confirmed_amount(const ConfirmInputs& in);

// Amount, each output of a payment request (its destination and amount), fee, the additional
// fee, the low-fee warning, the OP_RETURN notice for any OP_RETURN output, and one warning per
// script output that is no address and carries value.
std::vector<std::string> confirmation_lines(const ConfirmInputs& in);

// What a transaction spends and pays, alike for its copies and for it signed or not: a
// sweep's transaction is recognised by it when it comes back to be signed.
std::string spend_shape(const Transaction& tx);

// A server refusal without its leading "error: ".
std::string strip_error_prefix(std::string_view message);

} // namespace zelvar::qt::core
