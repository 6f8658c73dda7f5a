/*
 * Returns the ABI number and build id compiled into the program.
 */
#include "zelvar/base/plugin_abi.h"

namespace zelvar {

int program_plugin_abi() { return ZELVAR_PLUGIN_ABI; }
const char* program_build_id() { return ZELVAR_BUILD_ID; }

} // namespace zelvar
