#pragma once
// The list of the wallet's coins (empty in this build).

#include "zelvar_gui/qt/list_placeholder.h"

namespace zelvar::qt {

class UTXOList : public PlaceholderList {
  public:
    using PlaceholderList::PlaceholderList;
};

} // namespace zelvar::qt
