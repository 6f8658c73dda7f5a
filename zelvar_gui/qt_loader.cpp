#include "zelvar_gui/qt_loader.h"

#include <cstring>
#include <dlfcn.h>
#include <system_error>

#include "zelvar/base/i18n.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/program_files.h"
#include "zelvar/commands/entry.h"

namespace zelvar {

namespace {

const char* const MODULE_FILE = "zelvar_qt.so";

[[noreturn]] void fail_to_load(const std::string& why) {
    std::string text = _f("The desktop interface could not be loaded: %s", why);
    // Only a Qt library that cannot be mapped is mended by installing Qt; any other reason
    // (a damaged or foreign file) is the text itself.
    if (why.find("libQt5") != std::string::npos)
        text += "\n" + _("On Debian, install the Qt 5 libraries: apt-get install libqt5widgets5 "
                         "libqt5svg5");
    throw ExitRequest{1, text};
}

template <class Fn> Fn entry_point(void* handle, const char* name) {
    ::dlerror();
    void* sym = ::dlsym(handle, name);
    if (!sym) {
        const char* error = ::dlerror();
        fail_to_load(error ? error : std::string(name) + ": not found");
    }
    return reinterpret_cast<Fn>(sym);
}

} // namespace

std::filesystem::path qt_module_path() {
    if (auto found = find_program_file(MODULE_FILE, ProgramFileKind::module))
        return *found;
    std::string searched = program_file_folders_text(ProgramFileKind::module);
    if (searched.empty())
        searched = _("the program's own folder is unknown");
    throw ExitRequest{1, _f("The desktop interface module %s is missing (looked in: %s).",
                            MODULE_FILE, searched) +
                             "\n" +
                             _("Build it with the program (the CMake target zelvar_qt), or install "
                               "both with cmake --install.")};
}

QtModule load_qt_module(const std::filesystem::path& path) {
    // A name without a slash would make dlopen search the library path.
    if (!path.is_absolute())
        fail_to_load("the program's own folder is unknown");
    print_error("[qt] loading the desktop interface from", path.string());
    // Functions are bound on their first call: binding all of the module's and Qt's at once
    // was a quarter of a small start. A module of another build is refused by its id below.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        fail_to_load(error ? error : path.string());
    }
    auto build_id = entry_point<QtBuildIdFn>(handle, "zelvar_qt_build_id");
    const char* id = build_id();
    if (!id || std::strcmp(id, program_build_id()) != 0)
        throw ExitRequest{1,
                          _("The desktop interface does not belong to this build of the program.")};
    QtModule module;
    module.create = entry_point<QtCreateFn>(handle, "zelvar_qt_create");
    module.add_plugin_factories =
        entry_point<QtAddPluginFactoriesFn>(handle, "zelvar_qt_add_plugin_factories");
    return module;
}

namespace {

// Both steps run on the main thread only, once per run.
const QtModule& qt_module() {
    static QtModule module;
    if (!module.create)
        module = load_qt_module(qt_module_path());
    return module;
}

} // namespace

void register_qt_gui() {
    register_gui(
        "qt",
        [](std::shared_ptr<SimpleConfig> config, Daemon& daemon,
           std::shared_ptr<Plugins> plugins) -> std::shared_ptr<GuiBase> {
            return std::shared_ptr<GuiBase>(qt_module().create(config, daemon, plugins));
        },
        [](InternalPluginTable& table) { qt_module().add_plugin_factories(table); });
}

} // namespace zelvar
