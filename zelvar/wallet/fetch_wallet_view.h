#pragma once
// The wallet as a transaction's background input fetch sees it: the wallet's own transactions,
// its height and its network. Held weakly, so that a fetch left running never keeps the wallet
// alive nor reaches a destroyed one.

#include <memory>

#include "zelvar/chain/transaction.h"

namespace zelvar {

class Abstract_Wallet;

std::shared_ptr<TxFetchWallet> make_fetch_wallet_view(std::weak_ptr<Abstract_Wallet> wallet);

} // namespace zelvar
