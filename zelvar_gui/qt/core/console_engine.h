#pragma once
// The scripting engine behind the console tab, as the widget sees it: run one unit of typed
// text, list names and members for completion, and bind the program's objects as functions.
// No widget is involved, so the engine is tested on its own.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/base/util.h"

namespace zelvar::qt::core {

struct RunResult {
    enum class Kind {
        value,      // `text` is the printed form of the value(s)
        nothing,    // ran, with no value to print
        incomplete, // the unfinished start of a block: nothing ran; `text` is the compile error
        error,      // `text` is the error report
        exit,       // the script asked to leave the engine
    };
    Kind kind = Kind::nothing;
    std::string text;
};

// A function the program gives the scripts: JSON values in, a JSON value (or none) out. An
// exception's text becomes the script's error.
using NativeFunction = std::function<std::optional<json>(
    const std::vector<json>& args, const std::map<std::string, json>& kwargs)>;

// One member of a bound object: a function, or a constant value.
struct NativeMember {
    std::string name;
    NativeFunction function; // empty for a constant
    json value = nullptr;
};

class ConsoleEngine {
  public:
    using PrintFunction = std::function<void(const std::string&)>;

    virtual ~ConsoleEngine() = default;

    // Runs `source` in the namespace: as an expression when it is one, else as statements.
    virtual RunResult run(const std::string& source) = 0;
    // Whether `name` is bound to a function in the namespace.
    virtual bool is_function(const std::string& name) const = 0;
    // The namespace's names, sorted, without those beginning with "_".
    virtual std::vector<std::string> names() const = 0;
    // The member names of the object bound to `name`, sorted, without those beginning with "_";
    // empty when it is no object.
    virtual std::vector<std::string> members(const std::string& name) const = 0;
    // Receives every piece of text the running code prints.
    virtual void set_print(PrintFunction print) = 0;
    // While set, the values of the current run are printed as indented JSON.
    virtual void set_json(bool on) = 0;
    virtual bool is_json() const = 0;

    // Binds `name` to a function. With `keyword_table` a final table argument with text keys
    // is passed as the keyword arguments.
    virtual void bind_function(const std::string& name, NativeFunction function,
                               bool keyword_table = false) = 0;
    // Binds `name` to an object whose functions may be called as `o.f()` or `o:f()`.
    virtual void bind_object(const std::string& name, std::vector<NativeMember> members) = 0;
};

} // namespace zelvar::qt::core
