#pragma once
// The parts this module's windows give the application controller.

#include <functional>
#include <memory>

#include "zelvar_gui/qt/app/application.h"

namespace zelvar::qt {

class InstallWizard;

// `before_wizard` sees each install wizard before it runs (where a test puts its page observer).
GuiParts gui_parts(const std::shared_ptr<SimpleConfig>& config,
                   std::function<void(InstallWizard&)> before_wizard = {});

} // namespace zelvar::qt
