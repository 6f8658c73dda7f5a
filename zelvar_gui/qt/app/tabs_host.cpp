// The window signals' meta-object is generated for this unit.
#include "zelvar_gui/qt/app/tabs_host.h"
