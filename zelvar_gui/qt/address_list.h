#pragma once
// The list of the wallet's addresses (empty in this build).

#include "zelvar_gui/qt/list_placeholder.h"

namespace zelvar::qt {

class AddressList : public PlaceholderList {
  public:
    using PlaceholderList::PlaceholderList;
};

} // namespace zelvar::qt
