#pragma once
// The list of the payment requests of the Receive tab (empty in this build).

#include "zelvar_gui/qt/list_placeholder.h"

namespace zelvar::qt {

class RequestList : public PlaceholderList {
  public:
    using PlaceholderList::PlaceholderList;
};

} // namespace zelvar::qt
