#pragma once
// The wallet's contacts as the commands and the text interface see them: named entries and the
// resolution of a payee text into an address. Until the contact book and alias look-ups are
// built, this class knows only plain addresses and holds no entries.

#include <string>
#include <vector>

#include "zelvar/base/util.h"

namespace zelvar {

class Abstract_Wallet;

struct Contact {
    std::string name;
    std::string address;
    std::string type; // "address" or "openalias"
};

class Contacts {
  public:
    virtual ~Contacts() = default;
    // {"address": text, "type": "address"} for a valid address; an alias answer also carries
    // "name" and "validated". Error "Invalid Bitcoin address or alias <text>" for anything else.
    virtual json resolve(const std::string& text);
    virtual std::vector<Contact> get_all() const { return {}; }
};

// The wallets' factory slot, for the shared start-up.
std::shared_ptr<Contacts> make_contacts(Abstract_Wallet& wallet);

} // namespace zelvar
