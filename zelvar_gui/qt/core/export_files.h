#pragma once
// The bytes of the desktop's export files: private keys (CSV or JSON), labels (JSON, also read
// back) and the transaction history (CSV or JSON). Other programs read these files, so their
// layout is fixed here and nowhere else; the window only chooses the file and writes the text.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvar/wallet/wallet_history.h"

namespace zelvar::qt::core {

// (address display text, key text) in the wallet's address order.
using PrivkeyRows = std::vector<std::pair<std::string, std::string>>;

// The key text of an address whose key export refused the password.
inline constexpr const char* INVALID_PASSWORD_KEY = "INVALID_PASSWORD";

// One CSV field: quoted when it holds ",", '"', CR or LF, with embedded quotes doubled.
std::string csv_field(std::string_view text);

// "address,private_key" and one record per address, the address right-aligned to 34
// characters with leading blanks; records end with CR LF.
std::string privkeys_csv(const PrivkeyRows& rows);
// One object, address → key, in the given order, indented by 4 blanks.
std::string privkeys_json(const PrivkeyRows& rows);

// The wallet's labels, keys sorted, indented by 4 blanks.
std::string labels_json(const std::map<std::string, std::string>& labels);
// The labels of an import file: a non-empty JSON object whose values are all texts; anything
// else (not JSON, a list, an empty object, a value that is not a text) is none.
std::optional<std::map<std::string, std::string>> read_label_file(std::string_view text);

// Whether a history export carries fiat columns: rows exist, the rate service shows history
// rates, and the first row has all three fiat values.
bool history_has_fiat(const std::vector<history::export_history_item>& rows, bool fx_shows_history);

// The history as CSV, records ended by LF. `fiat_ccy` present adds the three fiat columns
// (named after it); `include_addresses` adds the input and output addresses, each list reduced
// to valid addresses and joined by "," in one field.
std::string history_csv(const std::vector<history::export_history_item>& rows,
                        const std::optional<std::string>& fiat_ccy, bool include_addresses);
// The rows as a JSON list. With fiat columns (`fiat_ccy` present) each row gets
// "fiat_currency" when the code is not empty; without them the fiat keys are removed.
std::string history_json(const std::vector<history::export_history_item>& rows,
                         const std::optional<std::string>& fiat_ccy);

} // namespace zelvar::qt::core
