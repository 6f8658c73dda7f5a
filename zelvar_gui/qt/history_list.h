#pragma once
// The list of the wallet's transactions (empty in this build).

#include <cstdint>
#include <string>

#include "zelvar_gui/qt/list_placeholder.h"

namespace zelvar::qt {

class HistoryList : public PlaceholderList {
  public:
    using PlaceholderList::PlaceholderList;
    // Updates the row of a transaction in place; whether it had one.
    bool update_item(const std::string& /*txid*/, int /*height*/, int /*conf*/,
                     int64_t /*timestamp*/) {
        return false;
    }
    // Whether rows of unknown value or balance remain.
    bool has_unknown_balances() const { return false; }
};

} // namespace zelvar::qt
