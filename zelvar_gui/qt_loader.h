#pragma once
// The desktop interface is a module beside the program (zelvar_qt.so), mapped only when the "qt"
// interface starts, so that every other command runs without the Qt libraries. The module is
// taken from the program's own folder or its installation's (zelvar/base/program_files.h; never
// the working folder, the library search path or the data directory) and must carry the
// program's build id: it links no zelvar library, and its core symbols bind to the program's.

#include <filesystem>
#include <memory>

#include "zelvar/commands/daemon.h"

namespace zelvar {

// The module's entry points (zelvar_gui/qt/module_entry.cpp).
using QtBuildIdFn = const char* (*)();
using QtCreateFn = GuiBase* (*)(const std::shared_ptr<SimpleConfig>&, Daemon&,
                                const std::shared_ptr<Plugins>&);
// Adds the "qt" factories of the plug-ins whose desktop half the module holds.
using QtAddPluginFactoriesFn = void (*)(InternalPluginTable&);

struct QtModule {
    QtCreateFn create = nullptr;
    QtAddPluginFactoriesFn add_plugin_factories = nullptr;
};

// The first zelvar_qt.so of the program's module folders; an ExitRequest with status 1 that names
// the folders when none holds it.
std::filesystem::path qt_module_path();

// Maps the module at `path` (RTLD_NOW | RTLD_LOCAL; never unmapped), checks its build id and
// returns its entry points. An ExitRequest with status 1 when it cannot be loaded or belongs
// to another build.
QtModule load_qt_module(const std::filesystem::path& path);

// Registers "qt": its prepare step loads the module and adds the module's plug-in factories to
// the table; the factory loads the module itself when no prepare step ran.
void register_qt_gui();

} // namespace zelvar
