#pragma once
// The list of the contacts (empty in this build).

#include <map>
#include <string>
#include <utility>

#include "zelvar_gui/qt/list_placeholder.h"

namespace zelvar::qt {

class ContactList : public PlaceholderList {
  public:
    using PlaceholderList::PlaceholderList;
    // Pending Cash Account registrations: txid → (name, address text).
    void ca_update_potentially_unconfirmed_registrations(
        const std::map<std::string, std::pair<std::string, std::string>>& /*regs*/) {}
};

} // namespace zelvar::qt
