#pragma once
// The crash report: what a failure and the running program tell about it, and the scrubbing
// that keeps keys, seed words and the user's home folder out of it before anyone sees it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvar::qt {

struct StackFrame {
    std::string file; // empty when the frame has no source position
    int line = 0;
    std::string function;
};

// The frames of a symbolised stack ("N# function at file:line", or "... in module"),
// outermost first.
std::vector<StackFrame> parse_stack_text(std::string_view text);

// `text` with every secret replaced by "[removed]": WIF keys and minikeys, extended keys, BIP38
// keys, 64-digit hex keys, and runs of 12 or more words of any seed list the program reads
// (in any case, with or without accents, joined by blanks, commas, quotes or brackets); and
// the home folder (when given) by "~".
std::string scrub_report_text(std::string_view text, std::string_view home);

struct CrashFacts {
    std::string type_name;
    std::string what;
    std::string stack_text; // innermost frame first, as the stack is captured
};

struct RunFacts {
    std::string app_version;
    std::string qt_version;
    std::string os;
    std::optional<std::string> locale;
    std::string description;
    std::string wallet_type;
};

// "Unknown" without types; otherwise the distinct ones in order, an absent one as "Unknown".
std::string wallet_type_text(const std::vector<std::optional<std::string>>& types);

// The report as sent: exc_string, stack, id, then the run's keys, every free text scrubbed.
nlohmann::ordered_json crash_report_json(const CrashFacts& crash, const RunFacts& run,
                                         std::string_view home);

// The operating system in one line: name, release and machine.
std::string os_description();

} // namespace zelvar::qt
