#pragma once
// The rows of the Addresses tab as plain values: each receiving and change address with its
// index, label, balance, transaction count, whether it folds away ("Used" receiving, "Empty"
// change), its marks and its verified Cash Accounts with their minimal collision hashes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/payments/cashacct.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/core/cashacct_text.h"

namespace zelvar::qt::core {

struct AddressRow {
    explicit AddressRow(Address a) : address(std::move(a)) {}
    Address address;
    int index = 0;
    std::string label;
    int64_t balance = 0;
    size_t num_tx = 0;
    // Goes under the sequence's folding row.
    bool folded = false;
    bool frozen = false;
    bool beyond_limit = false;
    bool retired_change = false;
    // Sorted by (number, collision hash); the default one, when there are any.
    std::vector<CashAcctEntry> cash_accounts;
    std::optional<size_t> default_account;
};

struct AddressSequence {
    bool is_change = false;
    std::vector<AddressRow> rows;
};

// The receiving sequence, then the change sequence when the wallet has change addresses.
std::vector<AddressSequence> build_address_rows(Abstract_Wallet& wallet);

// The title of a sequence's group row ("Receiving", "Change") and of its folding row ("Used",
// "Empty").
std::string sequence_title(bool is_change);
std::string folding_title(bool is_change);

// Column 0's tooltip (rich text) of a row from its marks: the default account, replaced by the
// frozen text, then the retired-change line appended. Empty when there is nothing to say.
std::string address_tooltip(const AddressRow& row);

// The search text: trimmed, and without a leading "prefix:" (any case) when more follows it.
std::string address_filter_text(const std::string& text, const std::string& cashaddr_prefix);

} // namespace zelvar::qt::core
