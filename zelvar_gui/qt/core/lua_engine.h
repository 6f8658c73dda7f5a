#pragma once
// The console's engine on an embedded Lua 5.4 state. The namespace is one table that every
// line runs in as its _ENV (falling back to the standard globals), so assignments persist
// between lines and the namespace can be listed. `print`, `io.write`, `os.exit` and `exit` are
// replaced: output goes to the console, and an exit request ends only the running line.
//
// Values cross as JSON: a table with keys exactly 1..n, or with the metatable of
// `json.array()`, is an array, any other table an object; JSON arrays come back with that
// metatable, integers as Lua integers, and a null inside an array or object as `json.null`.

#include <memory>
#include <string>
#include <vector>

#include "zelvar_gui/qt/core/console_engine.h"

struct lua_State;

namespace zelvar::qt::core {

class LuaConsoleEngine : public ConsoleEngine {
  public:
    LuaConsoleEngine();
    ~LuaConsoleEngine() override;
    LuaConsoleEngine(const LuaConsoleEngine&) = delete;
    LuaConsoleEngine& operator=(const LuaConsoleEngine&) = delete;

    RunResult run(const std::string& source) override;
    bool is_function(const std::string& name) const override;
    std::vector<std::string> names() const override;
    std::vector<std::string> members(const std::string& name) const override;
    void set_print(PrintFunction print) override { print_ = std::move(print); }
    void set_json(bool on) override { is_json_ = on; }
    bool is_json() const override { return is_json_; }
    void bind_function(const std::string& name, NativeFunction function,
                       bool keyword_table = false) override;
    void bind_object(const std::string& name, std::vector<NativeMember> members) override;

  private:
    struct Closer {
        void operator()(lua_State* L) const;
    };
    // Runs the function on top of the stack with the namespace as _ENV, in the error handler.
    RunResult call_chunk(int base);
    static int print_thunk(lua_State* L);
    static int run_file_thunk(lua_State* L);

    std::unique_ptr<lua_State, Closer> state_;
    PrintFunction print_;
    bool is_json_ = false;
};

} // namespace zelvar::qt::core
