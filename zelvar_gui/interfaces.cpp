/*
 * Registers the text interface in each build, and the Qt one where ZELVAR_GUI_QT is defined.
 */
#include "zelvar_gui/interfaces.h"

#include "zelvar/commands/daemon.h"
#include "zelvar_gui/text/text_gui.h"
#ifdef ZELVAR_GUI_QT
#include "zelvar_gui/qt_loader.h"
#endif

namespace zelvar {

void register_interfaces() {
    text::register_text_gui();
#ifdef ZELVAR_GUI_QT
    register_qt_gui();
#endif
}

} // namespace zelvar
