/*
 * Plugs the payment code into the wallet and script classes through their static hooks, so that
 * those classes can create account, contact and invoice objects without depending on this
 * directory.
 */
#include "zelvar/payments/payments_init.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "zelvar/chain/address.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/payments/invoices.h"
#include "zelvar/payments/payment_uri.h"
#include "zelvar/payments/receive_request_codec.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar {

void init_payments() {
    // A factory set before this call stays in place, and a second call changes none of the three.
    if (!Abstract_Wallet::cashacct_factory)
        Abstract_Wallet::cashacct_factory = [](Abstract_Wallet& wallet) {
            return std::make_shared<cashacct::CashAcct>(wallet);
        };
    if (!Abstract_Wallet::contacts_factory)
        Abstract_Wallet::contacts_factory = make_contacts;
    if (!Abstract_Wallet::invoice_store_factory)
        Abstract_Wallet::invoice_store_factory = [](Abstract_Wallet& wallet) {
            return std::make_shared<InvoiceStore>(wallet.storage_ptr());
        };
    install_receive_request_codec();
    install_request_uri();
    // `auto` takes a copy, so the list in use changes only when the extended one is set below.
    auto classes = ScriptOutput::protocol_classes();
    const bool registered =
        std::any_of(classes.begin(), classes.end(),
                    [](const ScriptProtocol& p) { return p.name == "CashAcct"; });
    // Without this exit, a repeated call would append a second "CashAcct" entry; steps added after
    // it are skipped on such calls.
    if (registered)
        return;
    classes.push_back(ScriptProtocol{
        "CashAcct", [](byte_span script) { return cashacct::protocol_match(script); },
        [](bytes script) -> ScriptOutputPtr {
            return std::make_shared<const cashacct::ScriptOutput>(std::move(script));
        }});
    ScriptOutput::set_protocol_classes(std::move(classes));
}

} // namespace zelvar
