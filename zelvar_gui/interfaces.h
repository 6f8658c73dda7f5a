#pragma once
// The interfaces this build offers, registered by name for the daemon's interface table.

namespace zelvar {

// Fills the table with every interface built into the program: "text" always, and "qt" when the
// desktop interface is built (its factory loads the module on first use).
void register_interfaces();

} // namespace zelvar
