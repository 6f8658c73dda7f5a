#include "zelvar_gui/interfaces.h"

#include "zelvar/commands/daemon.h"

namespace zelvar {

void register_interfaces() {}

} // namespace zelvar
