#pragma once
// Start-up registration of the payments layer: what it adds to the registries of lower layers,
// so that those layers recognise its kinds without including it.

namespace zelvar {

// Adds the Cash Accounts entry ("CashAcct") to the script-output registry unless it is there
// already, and gives every wallet opened afterwards its Cash Accounts companion, its contacts
// and its invoice store (each factory only when none is set: test programs install their own
// first), and makes receive requests write their URIs in the payments layer's format. Called once
// at start-up, before any transaction is parsed; single-threaded like the registry.
void init_payments();

} // namespace zelvar
