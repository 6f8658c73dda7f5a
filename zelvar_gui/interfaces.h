#pragma once
// The interfaces this build offers, registered by name for the daemon's interface table.

namespace zelvar {

// Fills the table with every interface built into the program: "text" always; the desktop
// interface adds itself here when it is built.
void register_interfaces();

} // namespace zelvar
