#include "zelvar_gui/qt/app/camera_loader.h"

#include <cstring>
#include <dlfcn.h>
#include <string>

#include "zelvar/base/i18n.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/program_files.h"
#include "zelvar/base/util.h"

// Defined only where the scanner's code is linked in (the tests, the screenshots).
extern "C" const zelvar::qt::CameraModule* zelvar_qt_camera_module() __attribute__((weak));

namespace zelvar::qt {

namespace {

const char* const MODULE_FILE = "zelvar_qt_camera.so";

std::string last_dl_error(const std::string& fallback) {
    const char* error = ::dlerror();
    return error ? error : fallback;
}

// The scanner's code calls into the desktop module that opens it, which the program mapped
// with its symbols kept to itself: they are made visible to modules mapped after it.
void share_own_symbols() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&share_own_symbols), &info) || !info.dli_fname)
        return;
    // The program's own symbols are already visible; this only finds a module already mapped.
    if (void* self = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_GLOBAL))
        static_cast<void>(self); // kept open with the process
    ::dlerror();
}

} // namespace

const CameraModule& load_camera_module(const std::filesystem::path& path) {
    share_own_symbols();
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle)
        throw CameraModuleError(
            _f("The camera module could not be loaded: %s", last_dl_error(path.string())));
    ::dlerror();
    auto build_id =
        reinterpret_cast<const char* (*)()>(::dlsym(handle, "zelvar_qt_camera_build_id"));
    const char* id = build_id ? build_id() : nullptr;
    if (!id || std::strcmp(id, program_build_id()) != 0) {
        ::dlclose(handle);
        throw CameraModuleError(
            _("The camera module does not belong to this build of the program."));
    }
    auto entry =
        reinterpret_cast<const CameraModule* (*)()>(::dlsym(handle, "zelvar_qt_camera_module"));
    const CameraModule* module = entry ? entry() : nullptr;
    if (!module) {
        const std::string why = last_dl_error("zelvar_qt_camera_module: not found");
        ::dlclose(handle);
        throw CameraModuleError(_f("The camera module could not be loaded: %s", why));
    }
    return *module;
}

const CameraModule& camera_module() {
    if (zelvar_qt_camera_module)
        return *zelvar_qt_camera_module();
    static const CameraModule* loaded = nullptr;
    if (loaded)
        return *loaded;
    const auto found = find_program_file(MODULE_FILE, ProgramFileKind::module);
    if (!found)
        throw CameraModuleError(_f("The camera module %s is missing (looked in: %s).", MODULE_FILE,
                                   program_file_folders_text(ProgramFileKind::module)));
    print_error("[qt] loading the camera module from", found->string());
    loaded = &load_camera_module(*found);
    return *loaded;
}

} // namespace zelvar::qt
