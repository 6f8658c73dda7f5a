// The zelvar program: the entry module's process set-up and run (zelvar/commands/entry.h) with
// the plug-ins and the interfaces built into it.

#include <string>
#include <vector>

#include "zelvar/commands/entry.h"
#include "zelvar_gui/interfaces.h"
#include "zelvar_plugins/internal_plugins.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return zelvar::program_main(std::move(args), zelvar::plugins::internal_plugins(),
                                zelvar::register_interfaces);
}
