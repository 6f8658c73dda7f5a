#pragma once
// The two forms in which the transaction dialog hands a transaction to people and programs: the
// ".txn" file that Save writes and the Base43 text that the QR button shows. The window's
// loaders read both back.

#include <string>

namespace zelvar {
class Transaction;
}

namespace zelvar::qt {

// The serialised transaction in lower-case hex: the network form when complete, else the
// wallet's partial form with each input's signing information.
std::string tx_exchange_hex(const Transaction& tx);

// The ".txn" file: {"hex", "complete", "final"} in that order, indented by four blanks, then
// one line feed.
std::string txn_file_text(const Transaction& tx);

// "signed_" + the first 8 characters of the id + ".txn" when complete, else "unsigned.txn".
std::string default_txn_file_name(const Transaction& tx);

// Base43 of the bytes whose hex is the file's "hex".
std::string tx_qr_text(const Transaction& tx);

} // namespace zelvar::qt
