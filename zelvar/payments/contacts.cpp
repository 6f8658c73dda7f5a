#include "zelvar/payments/contacts.h"

#include "zelvar/chain/address.h"

namespace zelvar {

json Contacts::resolve(const std::string& text) {
    if (Address::is_valid(text))
        return json{{"address", text}, {"type", "address"}};
    throw Error("Invalid Bitcoin address or alias " + text);
}

std::shared_ptr<Contacts> make_contacts(Abstract_Wallet& /*wallet*/) {
    return std::make_shared<Contacts>();
}

} // namespace zelvar
