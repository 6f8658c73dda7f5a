// The window signals' meta-object is generated for this unit.
#include "zelvar_gui/qt/tabs_host.h"
