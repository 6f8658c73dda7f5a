#pragma once
// The window's loading of outside transactions and keys as plain rules: a pasted or fetched
// transaction with the values of the wallet's own coins filled in, the coins and key pairs a
// sweep hands to the Send form, and the tally of a list of imports.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvar/chain/transaction.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar::qt::core {

// Address storage text -> (WIF key, compressed): the window's swept keys.
using SweptKeypairs = std::map<std::string, std::pair<std::string, bool>>;

// The transaction of pasted text (hex, or the "hex" of a ".txn" object), parsed, each input that
// spends one of `coins` (by "txid:n") carrying that coin's value. Raises on any failure.
std::shared_ptr<Transaction> load_transaction(std::string_view text, bool sign_schnorr,
                                              const std::vector<Coin>& coins);

// The server's raw transaction for `txid`, parsed; Error "The server returned a different
// transaction." when its id is another (ids compared without case or surrounding blanks).
std::shared_ptr<Transaction> fetched_transaction(const std::string& raw_hex, std::string_view txid,
                                                 bool sign_schnorr);

// The coins of a sweep's inputs that pay an address, as the Send form spends them. P2PK coins
// have no address to spend them through and are left out.
std::vector<Coin> sweep_coins(const std::vector<TxInput>& inputs);

// The sweep's key pairs by the address of their (compressed or not) public key.
SweptKeypairs swept_keypairs(const KeyPairMap& keypairs);

// The key pairs of `keys` by public key, for Transaction::sign; each input of `tx` that spends
// from the address of one of them and names no signer yet is completed with that public key.
KeyPairMap complete_swept_inputs(Transaction& tx, const SweptKeypairs& keys);

// The outcome of importing white-space separated pieces one by one.
struct ImportTally {
    std::vector<std::string> added;  // each import's own text, in order
    std::vector<std::string> failed; // the pieces
    std::vector<std::string> errors; // "{piece}: {error}"
};
// Runs `import_one` on every piece of `text`; a throw records the piece as failed.
ImportTally import_pieces(std::string_view text,
                          const std::function<std::string(const std::string&)>& import_one);

} // namespace zelvar::qt::core
