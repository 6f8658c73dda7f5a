/*
 * Serialises a transaction for a file and for a QR code, with tx_exchange_hex as the common
 * source, so both carry the same bytes.
 */
#include "zelvar_gui/qt/core/tx_exchange.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "zelvar/base/util.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/transaction.h"

namespace zelvar::qt {

std::string tx_exchange_hex(const Transaction& tx) {
    std::string hex = tx.str();
    // std::tolower is undefined for negative char values other than EOF, hence the unsigned char
    // parameter.
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return hex;
}

std::string txn_file_text(const Transaction& tx) {
    // ordered_json: readers and people expect the members in this order.
    nlohmann::ordered_json doc;
    doc["hex"] = tx_exchange_hex(tx);
    doc["complete"] = tx.is_complete();
    doc["final"] = tx.is_final();
    return doc.dump(4) + "\n";
}

std::string default_txn_file_name(const Transaction& tx) {
    if (tx.is_complete())
        if (const auto id = tx.txid())
            return "signed_" + id->substr(0, 8) + ".txn";
    return "unsigned.txn";
}

// The hex is decoded first, so Base43 encodes the bytes and not their longer hex text.
std::string tx_qr_text(const Transaction& tx) { return base_encode(bfh(tx_exchange_hex(tx)), 43); }

} // namespace zelvar::qt
