#pragma once
// The list of the invoices of the Send tab (empty in this build).

#include "zelvar_gui/qt/list_placeholder.h"

namespace zelvar::qt {

class InvoiceList : public PlaceholderList {
  public:
    using PlaceholderList::PlaceholderList;
};

} // namespace zelvar::qt
