#pragma once
// The desktop interface is a module beside the program (zelvar_qt.so), mapped only when the "qt"
// interface starts, so that every other command runs without the Qt libraries. The module is
// taken from the program's own folder alone (never the working folder, the library search path
// or the data directory) and must carry the program's build id: it links no zelvar library, and
// its core symbols bind to the program's.

#include <filesystem>
#include <memory>

#include "zelvar/commands/daemon.h"

namespace zelvar {

// The module's entry points (zelvar_gui/qt/module_entry.cpp).
using QtBuildIdFn = const char* (*)();
using QtCreateFn = GuiBase* (*)(const std::shared_ptr<SimpleConfig>&, Daemon&,
                                const std::shared_ptr<Plugins>&);

// zelvar_qt.so in the folder of the running program (/proc/self/exe).
std::filesystem::path qt_module_path();

// Maps the module at `path` (RTLD_NOW | RTLD_LOCAL; never unmapped), checks its build id and
// returns its create function. An ExitRequest with status 1 when it cannot be loaded or belongs
// to another build.
QtCreateFn load_qt_module(const std::filesystem::path& path);

// Registers "qt": a factory that loads the module on its first call.
void register_qt_gui();

} // namespace zelvar
