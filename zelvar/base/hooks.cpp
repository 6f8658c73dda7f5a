/*
 * Supplies the non-template support behind the hook templates: one mutex shared by all hooks'
 * entry lists, the diagnostics, and the enabled check that needs the complete plug-in class.
 */
#include "zelvar/base/hooks.h"

#include "zelvar/base/plugins.h"

namespace zelvar::detail {

SharedMutex& plugin_tables_mutex() {
    // Built on first use, so code running during static initialization can already lock it.
    static SharedMutex mutex;
    return mutex;
}

void warn_hook_off_main_thread(std::string_view hook) {
    // Only warns: the hook still runs on the calling thread.
    print_stderr(fmt::format(
        "Warning: run_hook called for hook '{}' from thread '{}', which is not the main thread. "
        "This may lead to undefined behavior. Please use util.do_in_main_thread to call "
        "run_hook if the hook in question does not return any results.",
        hook, current_thread_name()));
}

// An exception escaping from here would leave call_all's catch block and skip the remaining
// plug-ins.
void report_plugin_error(std::string_view hook, const BasePlugin& plugin) {
    print_error("Plugin error", fmt::format("({} in hook {})", plugin.name, hook));
    print_msg(describe_current_exception());
}

void report_multiple_results(std::string_view hook, const std::string& results) {
    print_error(fmt::format("run_hook: hook {} returned more than one result: {}", hook, results));
}

bool plugin_enabled(const BasePlugin& plugin) { return plugin.is_enabled(); }

} // namespace zelvar::detail
