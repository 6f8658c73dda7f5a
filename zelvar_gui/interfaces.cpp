#include "zelvar_gui/interfaces.h"

#include "zelvar/commands/daemon.h"
#include "zelvar_gui/text/text_gui.h"

namespace zelvar {

void register_interfaces() { text::register_text_gui(); }

} // namespace zelvar
