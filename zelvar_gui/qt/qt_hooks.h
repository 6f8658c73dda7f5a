#pragma once
// The hooks the desktop fires. Each is declared by the code that fires it (the convention of
// zelvar/base/hooks.h); plug-ins with a desktop half implement them.

#include "zelvar/base/hooks.h"

namespace zelvar::hooks {} // namespace zelvar::hooks
