#pragma once
// The Send tab's live fee preview without widgets: the trial transaction built from the form's
// outputs, and the colours and status text that tell the user about missing funds and
// oversized OP_RETURN data.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/decimal.h"
#include "zelvar/wallet/coinchooser.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar {
class SimpleConfig;
}

namespace zelvar::qt::core {

struct OpReturnInput {
    std::string text;
    bool raw = false; // hex script after OP_RETURN, else UTF-8 text pushed once
};

struct FeePreviewInput {
    std::vector<PaymentOutput> outputs;
    bool max = false;
    // The user typed the fee: it is used as given and never overwritten.
    bool fee_frozen = false;
    std::optional<int64_t> frozen_fee;
    std::optional<OpReturnInput> op_return;
    std::vector<Coin> coins;
};

struct FeePreviewResult {
    bool built = false; // the trial transaction was made
    std::optional<int64_t> fee;
    // With Max: what the outputs receive.
    std::optional<int64_t> shown_amount;
    // Satoshis per byte of the trial transaction.
    std::optional<Decimal> rate;
    bool not_enough_funds = false;
    bool op_return_toolong = false;
    // For raw scripts, the size error's own text (their limit is not the text's).
    std::string op_return_toolong_text;
    // Another OP_RETURN error, for the status bar.
    std::string status_text;
};

// Builds the trial transaction; failures become flags, never exceptions.
FeePreviewResult run_fee_preview(const FeePreviewInput& input, Abstract_Wallet& wallet,
                                 const SimpleConfig& config);

enum class FieldColour { normal, blue, red };

struct PreviewStatusInput {
    bool not_enough_funds = false;
    bool op_return_toolong = false;
    std::string op_return_toolong_text;
    int64_t frozen_balance = 0; // confirmed, unconfirmed and unmatured together
    std::string extra;          // what plug-ins add to "Not enough funds"
    bool fee_edited = false;
    bool amount_edited = false;
};

struct PreviewStatus {
    FieldColour amount = FieldColour::blue;
    FieldColour fee = FieldColour::blue;
    bool op_return_red = false;
    std::string text;
};

// `fmt` writes an amount in the window's unit.
PreviewStatus preview_status(const PreviewStatusInput& input, const std::string& unit,
                             const std::function<std::string(int64_t)>& fmt);

} // namespace zelvar::qt::core
