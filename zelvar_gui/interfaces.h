#pragma once
// The interfaces this build offers, registered by name for the daemon's interface table.

namespace zelvar {

// Fills the table with every interface built into the program (none yet: the text and the
// desktop interfaces add themselves here when they are built).
void register_interfaces();

} // namespace zelvar
