#pragma once
// The entry points of an external plug-in's shared library, and the build id that ties such a
// library to the one program build it was compiled against.
//
// An archive's `<package_name>/<gui>.so` is a MODULE that links no zelvar library: its
// undefined symbols resolve against the program, which exports its whole core. Because both
// sides are then one build, C++ types may cross the boundary; C linkage only fixes the symbol
// names. The host compares the ABI number and the build id before it calls any plug-in code.

#include "zelvar/base/plugins.h"
#include "zelvar_build_id.h"

// Raised by hand whenever the plug-in interface changes in a way the headers alone do not show.
#define ZELVAR_PLUGIN_ABI 1

#define ZELVAR_PLUGIN_STR2(x) #x
#define ZELVAR_PLUGIN_STR(x) ZELVAR_PLUGIN_STR2(x)
#if defined(__clang__)
#define ZELVAR_PLUGIN_COMPILER "clang " __VERSION__
#else
#define ZELVAR_PLUGIN_COMPILER "gcc " __VERSION__
#endif
// Version, Qt and header digest (generated), then what only the compiler knows: itself, the
// library's string ABI and the language standard.
#define ZELVAR_BUILD_ID                                                                            \
    ZELVAR_BUILD_ID_BASE ";" ZELVAR_PLUGIN_COMPILER ";cxx11abi=" ZELVAR_PLUGIN_STR(                \
        _GLIBCXX_USE_CXX11_ABI) ";std=" ZELVAR_PLUGIN_STR(__cplusplus)

// Placed once in a plug-in's source, naming its BasePlugin subclass (constructed with the
// manager, the configuration and the name): emits the three entry points.
#define ZELVAR_EXTERNAL_PLUGIN(Class)                                                              \
    extern "C" __attribute__((visibility("default"))) int zelvar_plugin_abi() {                    \
        return ZELVAR_PLUGIN_ABI;                                                                  \
    }                                                                                              \
    extern "C" __attribute__((visibility("default"))) const char* zelvar_plugin_build_id() {       \
        return ZELVAR_BUILD_ID;                                                                    \
    }                                                                                              \
    extern "C" __attribute__((visibility("default"))) zelvar::BasePlugin* zelvar_plugin_create(    \
        const std::shared_ptr<zelvar::Plugins>& parent,                                            \
        const std::shared_ptr<zelvar::SimpleConfig>& config, const std::string& name) {            \
        return new Class(parent, config, name);                                                    \
    }
