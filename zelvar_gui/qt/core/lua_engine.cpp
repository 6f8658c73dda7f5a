/*
 * Runs console lines and script files in one Lua state and carries values between Lua and C++ as
 * JSON. A line goes through run, which compiles it, and call_chunk, which executes it under an
 * error handler and formats its results. Native functions are closures over native_thunk, which
 * converts arguments, calls the C++ function and converts the result back. The registry holds the
 * namespace table and the engine pointer, which the static callbacks look up. Code working on the
 * state must leave the stack at the height it found, since run and call_chunk count from that
 * base.
 */
#include "zelvar_gui/qt/core/lua_engine.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <lua.hpp>

// Lua is C: its errors are long jumps. Every function Lua calls here keeps its C++ objects in
// an inner scope and raises the Lua error only after that scope has ended, so that no C++
// destructor is ever jumped over; C++ exceptions never cross into Lua.

namespace zelvar::qt::core {

namespace {

// Registry keys and the exit sentinel: addresses unique to this module.
char namespace_key;
char engine_key;
char exit_sentinel;
// JSON null inside an array or object (Lua tables cannot hold nil): `json.null` to scripts.
char null_sentinel;
constexpr const char* ARRAY_META = "json.array";
constexpr const char* NATIVE_META = "zelvar.native";
// Depth starts at 0 for the outermost value, so levels 0 to 100 are accepted and level 101 throws.
// This is also what ends the walk through a table that contains itself.
constexpr int MAX_DEPTH = 100;

void push_namespace(lua_State* L) { lua_rawgetp(L, LUA_REGISTRYINDEX, &namespace_key); }

bool has_array_meta(lua_State* L, int idx) {
    if (!lua_getmetatable(L, idx))
        return false;
    luaL_getmetatable(L, ARRAY_META);
    const bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return same;
}

// What a value without a JSON form shows: its type and address, no metamethod involved.
std::string opaque_text(lua_State* L, int idx) {
    return fmt::format("{}: {}", luaL_typename(L, idx), lua_topointer(L, idx));
}

std::string key_text(lua_State* L, int idx) {
    switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(L, idx, &len);
        return {s, len};
    }
    case LUA_TNUMBER:
        if (lua_isinteger(L, idx))
            return std::to_string(lua_tointeger(L, idx));
        return fmt::format("{}", lua_tonumber(L, idx));
    case LUA_TBOOLEAN:
        return lua_toboolean(L, idx) ? "true" : "false";
    default:
        return opaque_text(L, idx);
    }
}

json to_json(lua_State* L, int idx, int depth);

// The index must be absolute, because the pushes below would shift a relative one; to_json sees to
// that. All access is raw, so no metamethod of the script runs during the conversion. An exception
// may leave values on the stack, which the caller has to discard or leave beneath its own result.
json table_to_json(lua_State* L, int idx, int depth) {
    if (depth > MAX_DEPTH)
        throw std::runtime_error("table nested too deeply (or holding itself)");
    if (!lua_checkstack(L, 4))
        throw std::runtime_error("stack overflow");
    // The metatable settles the type without looking at the keys. It is what makes an empty
    // json.array() come out as [] while a plain empty table becomes {}.
    if (has_array_meta(L, idx)) {
        json out = json::array();
        const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, idx));
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_rawgeti(L, idx, i);
            out.push_back(to_json(L, lua_gettop(L), depth + 1));
            lua_pop(L, 1);
        }
        return out;
    }
    // Keys exactly 1..n make an array; anything else an object with text keys.
    lua_Integer count = 0, max_key = 0;
    bool all_integers = true;
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        ++count;
        if (lua_isinteger(L, -2)) {
            const lua_Integer k = lua_tointeger(L, -2);
            if (k < 1)
                all_integers = false;
            max_key = std::max(max_key, k);
        } else {
            all_integers = false;
        }
        lua_pop(L, 1);
    }
    // Table keys are distinct, so integers from 1 up whose largest equals their count leave no
    // gap. Keys 1 and 2 give count 2 and maximum 2, an array; keys 1 and 3 give count 2 and
    // maximum 3, so an object with the keys "1" and "3".
    if (count > 0 && all_integers && max_key == count) {
        json out = json::array();
        for (lua_Integer i = 1; i <= count; ++i) {
            lua_rawgeti(L, idx, i);
            out.push_back(to_json(L, lua_gettop(L), depth + 1));
            lua_pop(L, 1);
        }
        return out;
    }
    json out = json::object();
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        out[key_text(L, lua_gettop(L) - 1)] = to_json(L, lua_gettop(L), depth + 1);
        lua_pop(L, 1);
    }
    return out;
}

json to_json(lua_State* L, int idx, int depth) {
    idx = lua_absindex(L, idx);
    switch (lua_type(L, idx)) {
    case LUA_TNIL:
    case LUA_TNONE:
        return nullptr;
    case LUA_TBOOLEAN:
        return lua_toboolean(L, idx) != 0;
    case LUA_TNUMBER:
        if (lua_isinteger(L, idx))
            return static_cast<int64_t>(lua_tointeger(L, idx));
        return static_cast<double>(lua_tonumber(L, idx));
    case LUA_TSTRING:
        return key_text(L, idx);
    case LUA_TTABLE:
        return table_to_json(L, idx, depth);
    case LUA_TLIGHTUSERDATA:
        if (lua_touserdata(L, idx) == &null_sentinel)
            return nullptr;
        return opaque_text(L, idx);
    default:
        return opaque_text(L, idx);
    }
}

// Leaves one value on the stack on success. The array and object branches rely on that when they
// store the pushed element into the table lying just beneath it.
void push_json(lua_State* L, const json& value, int depth) {
    if (depth > MAX_DEPTH || !lua_checkstack(L, 3))
        throw std::runtime_error("value nested too deeply");
    switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
        // Storing nil in a table would drop the entry or leave a hole, so a nested null is pushed
        // as the sentinel. At depth 0 nothing holds the value and plain nil is right.
        if (depth > 0)
            lua_pushlightuserdata(L, &null_sentinel);
        else
            lua_pushnil(L);
        break;
    case json::value_t::boolean:
        lua_pushboolean(L, value.get<bool>());
        break;
    case json::value_t::number_integer:
        lua_pushinteger(L, value.get<int64_t>());
        break;
    case json::value_t::number_unsigned: {
        const uint64_t u = value.get<uint64_t>();
        // Lua integers are signed 64-bit. A larger unsigned value such as 2^63 is pushed as a
        // float, which keeps its magnitude but may lose low digits, instead of wrapping to a
        // negative number.
        if (u <= static_cast<uint64_t>(LUA_MAXINTEGER))
            lua_pushinteger(L, static_cast<lua_Integer>(u));
        else
            lua_pushnumber(L, static_cast<lua_Number>(u));
        break;
    }
    case json::value_t::number_float:
        lua_pushnumber(L, value.get<double>());
        break;
    case json::value_t::string: {
        const auto& s = value.get_ref<const std::string&>();
        lua_pushlstring(L, s.data(), s.size());
        break;
    }
    case json::value_t::array: {
        lua_createtable(L, static_cast<int>(value.size()), 0);
        lua_Integer i = 0;
        for (const json& item : value) {
            push_json(L, item, depth + 1);
            lua_rawseti(L, -2, ++i);
        }
        // Marking the table lets it return to C++ as an array even when it is empty or the script
        // has since left it without elements.
        luaL_setmetatable(L, ARRAY_META);
        break;
    }
    case json::value_t::object:
        lua_createtable(L, 0, static_cast<int>(value.size()));
        for (const auto& [k, v] : value.items()) {
            lua_pushlstring(L, k.data(), k.size());
            push_json(L, v, depth + 1);
            lua_rawset(L, -3);
        }
        break;
    case json::value_t::binary:
        lua_pushnil(L);
        break;
    }
}

// A non-empty table whose keys are all texts: the keyword arguments of a command.
bool is_keyword_table(lua_State* L, int idx) {
    // An empty table or a marked array is not taken as keywords, so a script can still pass either
    // one as an ordinary last argument.
    if (lua_type(L, idx) != LUA_TTABLE || has_array_meta(L, idx))
        return false;
    bool any = false, all_text = true;
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        any = true;
        if (lua_type(L, -2) != LUA_TSTRING)
            all_text = false;
        lua_pop(L, 1);
    }
    return any && all_text;
}

// Upvalues: 1 the NativeFunction, 2 whether a final keyword table is taken, 3 the object the
// function belongs to (nil for a plain function).
int native_thunk(lua_State* L) {
    // Stays -1 until the call and the conversion of its result have both succeeded; any exception
    // before that leads to the error path.
    int results = -1;
    {
        std::string error;
        try {
            auto* fn = static_cast<NativeFunction*>(lua_touserdata(L, lua_upvalueindex(1)));
            const bool keyword_table = lua_toboolean(L, lua_upvalueindex(2)) != 0;
            int first = 1, last = lua_gettop(L);
            // Called as obj:f(x), Lua passes the object as argument 1, and it is skipped; called
            // as obj.f(x), x is already first. The raw comparison matches only the very same table
            // and runs no __eq.
            if (last >= 1 && !lua_isnil(L, lua_upvalueindex(3)) &&
                lua_rawequal(L, 1, lua_upvalueindex(3)))
                first = 2;
            std::map<std::string, json> kwargs;
            // With keyword tables enabled, f("a", {fee = 2}) arrives as args ["a"] and kwargs fee
            // = 2. Only the last argument is considered; a keyword-like table in an earlier place
            // is converted as a normal value.
            if (keyword_table && last >= first && is_keyword_table(L, last)) {
                const json table = table_to_json(L, last, 0);
                for (const auto& [k, v] : table.items())
                    kwargs[k] = v;
                --last;
            }
            std::vector<json> args;
            for (int i = first; i <= last; ++i)
                args.push_back(to_json(L, i, 0));
            // An empty optional means the function returns nothing, whereas a JSON null returns
            // one nil.
            const std::optional<json> result = (*fn)(args, kwargs);
            if (result) {
                push_json(L, *result, 0);
                results = 1;
            } else {
                results = 0;
            }
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        if (results >= 0)
            return results;
        luaL_where(L, 1); // where the script called: "console:1: "
        // Copies the message into a Lua string, so it outlives the C++ string that ends with this
        // scope. The concat joins just the top two values, whatever a failed conversion left below
        // them.
        lua_pushlstring(L, error.data(), error.size());
        lua_concat(L, 2);
    }
    return lua_error(L);
}

int native_gc(lua_State* L) {
    // Lua frees only the userdata's memory. The C++ object was built in place, so its destructor
    // has to be called explicitly to release what the function captured.
    static_cast<NativeFunction*>(lua_touserdata(L, 1))->~NativeFunction();
    return 0;
}

void push_native(lua_State* L, NativeFunction fn, bool keyword_table, int self_idx) {
    // Made absolute before anything is pushed, since a relative index would then point at another
    // value.
    self_idx = self_idx ? lua_absindex(L, self_idx) : 0;
    void* mem = lua_newuserdatauv(L, sizeof(NativeFunction), 0);
    // The object is constructed before the metatable is attached, so the collector cannot run
    // native_gc on raw memory. The three values pushed from here on become the closure's upvalues
    // in the order native_thunk reads them.
    new (mem) NativeFunction(std::move(fn));
    luaL_setmetatable(L, NATIVE_META);
    lua_pushboolean(L, keyword_table);
    if (self_idx)
        lua_pushvalue(L, self_idx);
    else
        lua_pushnil(L);
    lua_pushcclosure(L, native_thunk, 3);
}

int exit_thunk(lua_State* L) {
    // Leaving is an error whose value is a unique address. It unwinds the Lua calls like any other
    // error, and call_chunk recognises the address and reports an exit instead of a failure.
    lua_pushlightuserdata(L, &exit_sentinel);
    return lua_error(L);
}

int json_array_thunk(lua_State* L) {
    const int n = lua_gettop(L);
    lua_createtable(L, n, 0);
    for (int i = 1; i <= n; ++i) {
        lua_pushvalue(L, i);
        lua_rawseti(L, -2, i);
    }
    luaL_setmetatable(L, ARRAY_META);
    return 1;
}

// The error report: the message and the traceback from the failing frame. The exit request
// passes through untouched.
int message_handler(lua_State* L) {
    // lua_touserdata gives null for anything that is not userdata, so the comparison is valid for
    // every kind of error value.
    if (lua_touserdata(L, 1) == &exit_sentinel)
        return 1;
    const char* msg = lua_tostring(L, 1);
    if (!msg) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING)
            msg = lua_tostring(L, -1);
        else
            msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    // Level 1 starts the traceback at the function that failed and leaves out this handler itself.
    luaL_traceback(L, L, msg, 1);
    return 1;
}

// Drops the frames of the console's own entry (the line's chunk and what called it), the native
// frame that raised the error (its message says it all), and the traceback heading when no frame
// is left.
std::string cut_console_frames(const std::string& report) {
    // For error("boom") the report is "console:1: boom", the heading, a [C] frame for error, then
    // the console's main chunk. The [C] frame is skipped, the main chunk ends the loop, and the
    // heading is removed as the last line, leaving "console:1: boom". A [C] frame that follows a
    // kept script frame stays.
    std::istringstream in(report);
    std::vector<std::string> lines;
    bool in_traceback = false, seen_frame = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "stack traceback:") {
            in_traceback = true;
        } else if (in_traceback) {
            if (line.rfind("\tconsole:", 0) == 0 &&
                line.find(": in main chunk") != std::string::npos)
                break;
            if (!seen_frame && line.rfind("\t[C]:", 0) == 0)
                continue;
            seen_frame = true;
        }
        lines.push_back(line);
    }
    if (!lines.empty() && lines.back() == "stack traceback:")
        lines.pop_back();
    std::string out;
    for (const std::string& line : lines)
        out += (out.empty() ? "" : "\n") + line;
    return out;
}

// Arguments: whether JSON output is on, then the values. Returns their printed form.
int format_values(lua_State* L) {
    // Index 1 holds the flag and the values start at 2. Each text and each tab is pushed above
    // index n, so the count of pieces for the final concat is the stack height minus n.
    const bool as_json = lua_toboolean(L, 1) != 0;
    const int n = lua_gettop(L);
    for (int i = 2; i <= n; ++i) {
        if (i > 2)
            lua_pushliteral(L, "\t");
        const int t = lua_type(L, i);
        if (as_json || t == LUA_TTABLE) {
            bool failed = false;
            {
                std::string text;
                try {
                    const json value = to_json(L, i, 0);
                    text = as_json ? json_encode(value)
                                   : value.dump(-1, ' ', false, json::error_handler_t::replace);
                } catch (const std::exception& e) {
                    text = e.what();
                    failed = true;
                }
                lua_pushlstring(L, text.data(), text.size());
            }
            // Raised only here, after the C++ string and the JSON value are gone; the message
            // pushed above is the error value.
            if (failed)
                return lua_error(L);
        } else {
            luaL_tolstring(L, i, nullptr); // a value's own __tostring is honoured
        }
    }
    lua_concat(L, lua_gettop(L) - n);
    return 1;
}

void open_library(lua_State* L, const char* name, lua_CFunction open) {
    // The last argument 1 also stores the library as a global. luaL_requiref leaves a copy of the
    // module on the stack, which the pop removes.
    luaL_requiref(L, name, open, 1);
    lua_pop(L, 1);
}

} // namespace

// Closing the state collects every remaining object, so native_gc runs for the bound functions and
// destroys their captures.
void LuaConsoleEngine::Closer::operator()(lua_State* L) const { lua_close(L); }

LuaConsoleEngine::LuaConsoleEngine() : state_(luaL_newstate()) {
    if (!state_)
        throw std::runtime_error("cannot create the console's Lua state");
    lua_State* L = state_.get();
    // The stand-alone interpreter's libraries, without the module loader and the debug library.
    open_library(L, LUA_GNAME, luaopen_base);
    open_library(L, LUA_COLIBNAME, luaopen_coroutine);
    open_library(L, LUA_TABLIBNAME, luaopen_table);
    open_library(L, LUA_IOLIBNAME, luaopen_io);
    open_library(L, LUA_OSLIBNAME, luaopen_os);
    open_library(L, LUA_STRLIBNAME, luaopen_string);
    open_library(L, LUA_MATHLIBNAME, luaopen_math);
    open_library(L, LUA_UTF8LIBNAME, luaopen_utf8);

    // Static callbacks receive only the lua_State, so print_thunk finds the engine through this
    // entry. The class cannot be copied, hence the stored pointer keeps naming the owner of the
    // state.
    lua_pushlightuserdata(L, this);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &engine_key);
    // Both metatables must exist before the first value or function is bound, because push_json
    // and push_native attach them by name.
    luaL_newmetatable(L, ARRAY_META);
    lua_pop(L, 1);
    luaL_newmetatable(L, NATIVE_META);
    lua_pushcfunction(L, native_gc);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);

    // Output goes to the console; leaving ends only the running line.
    lua_pushboolean(L, 1);
    // The replacements come after the libraries are opened; in the reverse order the libraries
    // would put their own print, write and exit back.
    lua_pushcclosure(L, print_thunk, 1);
    lua_setglobal(L, "print");
    lua_getglobal(L, LUA_IOLIBNAME);
    lua_pushboolean(L, 0);
    lua_pushcclosure(L, print_thunk, 1);
    lua_setfield(L, -2, "write");
    lua_pop(L, 1);
    lua_getglobal(L, LUA_OSLIBNAME);
    lua_pushcfunction(L, exit_thunk);
    lua_setfield(L, -2, "exit");
    lua_pop(L, 1);
    lua_pushcfunction(L, exit_thunk);
    lua_setglobal(L, "exit");
    lua_newtable(L);
    lua_pushcfunction(L, json_array_thunk);
    lua_setfield(L, -2, "array");
    lua_pushlightuserdata(L, &null_sentinel);
    lua_setfield(L, -2, "null");
    lua_setglobal(L, "json");

    // The namespace: assignments land here, reads fall back to the globals.
    lua_newtable(L);
    lua_newtable(L);
    // A name assigned by a line hides a global of the same name without changing it, so library
    // code that uses the globals table does not see the assignment.
    lua_pushglobaltable(L);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &namespace_key);

    push_namespace(L);
    lua_pushcfunction(L, run_file_thunk);
    lua_setfield(L, -2, "run");
    lua_pop(L, 1);
}

LuaConsoleEngine::~LuaConsoleEngine() = default;

// Upvalue 1: true for print (tab-separated, any values), false for io.write.
int LuaConsoleEngine::print_thunk(lua_State* L) {
    // Neither form appends a newline; the text passed on is just the joined arguments. print
    // accepts any value through luaL_tolstring, while io.write raises an argument error for
    // anything other than a string or number.
    const bool is_print = lua_toboolean(L, lua_upvalueindex(1)) != 0;
    const int n = lua_gettop(L);
    luaL_Buffer b;
    // While the buffer is in use it may keep a slot of its own on the stack, so pushes must be
    // balanced: luaL_tolstring adds one value and luaL_addvalue takes it off again.
    luaL_buffinit(L, &b);
    for (int i = 1; i <= n; ++i) {
        if (is_print && i > 1)
            luaL_addchar(&b, '\t');
        if (is_print) {
            luaL_tolstring(L, i, nullptr);
            luaL_addvalue(&b);
        } else {
            size_t len = 0;
            const char* s = luaL_checklstring(L, i, &len);
            luaL_addlstring(&b, s, len);
        }
    }
    luaL_pushresult(&b);
    {
        size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        lua_rawgetp(L, LUA_REGISTRYINDEX, &engine_key);
        auto* self = static_cast<LuaConsoleEngine*>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        try {
            if (self && self->print_)
                self->print_(std::string(s, len));
        } catch (...) {
            // Output that cannot be shown is dropped; the script goes on.
        }
    }
    return 0;
}

int LuaConsoleEngine::run_file_thunk(lua_State* L) {
    size_t len = 0;
    const char* name = luaL_checklstring(L, 1, &len);
    int status = LUA_OK;
    {
        const std::string path(name, len);
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            const std::string error = "cannot open " + path;
            lua_pushlstring(L, error.data(), error.size());
            status = LUA_ERRFILE;
        } else {
            std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            // The Lua compiler does not accept a UTF-8 byte order mark in a buffer, so it is
            // removed before loading.
            if (text.rfind("\xEF\xBB\xBF", 0) == 0)
                text.erase(0, 3);
            // The "@" marks the chunk name as a file name, so errors and tracebacks show the path.
            // Mode "t" below refuses precompiled chunks.
            const std::string chunk = "@" + path;
            status = luaL_loadbufferx(L, text.data(), text.size(), chunk.c_str(), "t");
        }
    }
    if (status != LUA_OK)
        return lua_error(L);
    push_namespace(L);
    // The first upvalue of a loaded chunk is its _ENV. Setting it to the namespace makes the
    // script's global assignments remain visible to later console lines. The chunk's return values
    // are dropped, and its errors pass on to the line that called run.
    lua_setupvalue(L, -2, 1);
    lua_call(L, 0, 0);
    return 0;
}

RunResult LuaConsoleEngine::run(const std::string& source) {
    lua_State* L = state_.get();
    const int base = lua_gettop(L);
    // Trying the line as an expression first lets "1 + 1" show 2 without a return. "x = 5" does
    // not compile with the prefix and goes on to the second attempt. An empty line compiles as a
    // bare return and yields no value. The prefix adds no line break, so line numbers in messages
    // stay correct.
    const std::string expression = "return " + source;
    if (luaL_loadbufferx(L, expression.data(), expression.size(), "=console", "t") == LUA_OK)
        return call_chunk(base);
    lua_settop(L, base);
    if (luaL_loadbufferx(L, source.data(), source.size(), "=console", "t") == LUA_OK)
        return call_chunk(base);
    // Only the statements' compile decides: an unfinished block fails at the end of the text.
    const char* msg = lua_tostring(L, -1);
    std::string error = msg ? msg : "syntax error";
    lua_settop(L, base);
    // "for i = 1, 3 do" fails with a message ending in "near <eof>", meaning that more text could
    // complete it. A mistake earlier in the text names another token and is reported as an error.
    if (error.size() >= 5 && error.compare(error.size() - 5, 5, "<eof>") == 0)
        return {RunResult::Kind::incomplete, error};
    return {RunResult::Kind::error, error};
}

RunResult LuaConsoleEngine::call_chunk(int base) {
    lua_State* L = state_.get();
    push_namespace(L);
    lua_setupvalue(L, -2, 1);
    lua_pushcfunction(L, message_handler);
    // Moves the handler beneath the chunk, to base + 1. lua_pcall removes the chunk and puts its
    // results, or a single error value, from base + 2 upward.
    lua_insert(L, base + 1);
    const int status = lua_pcall(L, 0, LUA_MULTRET, base + 1);
    if (status != LUA_OK) {
        RunResult out;
        if (lua_touserdata(L, -1) == &exit_sentinel) {
            out.kind = RunResult::Kind::exit;
        } else {
            const char* msg = lua_tostring(L, -1);
            out.kind = RunResult::Kind::error;
            out.text = cut_console_frames(msg ? msg : "(error object is not a string)");
        }
        lua_settop(L, base);
        return out;
    }
    // With base 0 and the line "1, 2" the stack height is 3, so first is 2 and count is 2; the
    // handler at index 1 is not counted.
    const int first = base + 2, count = lua_gettop(L) - base - 1;
    bool any = false;
    for (int i = first; i < first + count; ++i)
        any = any || !lua_isnil(L, i);
    // No results and only nils are treated alike and show nothing. One value that is not nil is
    // enough for all of them to be printed, nils included.
    if (!any) {
        lua_settop(L, base);
        return {};
    }
    // Formatting may call a value's __tostring: it runs protected like the line itself.
    lua_pushcfunction(L, format_values);
    // The function and the flag are slipped in below the results, which thereby become its
    // arguments without being copied. No message handler is set for this call, so a failing
    // __tostring gives its message without a traceback.
    lua_insert(L, first);
    lua_pushboolean(L, is_json_);
    lua_insert(L, first + 1);
    RunResult out;
    out.kind =
        lua_pcall(L, count + 1, 1, 0) == LUA_OK ? RunResult::Kind::value : RunResult::Kind::error;
    size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    // The text is copied before the stack is reset, since Lua may free the string once nothing
    // refers to it.
    out.text = text ? std::string(text, len) : std::string("(error object is not a string)");
    lua_settop(L, base);
    return out;
}

namespace {

// Leaves the value `name` has in the namespace (or the globals) on the stack, without calling
// any metamethod.
void push_lookup(lua_State* L, const std::string& name) {
    push_namespace(L);
    lua_pushlstring(L, name.data(), name.size());
    lua_rawget(L, -2);
    // The same order of lookup as a running line has: namespace first, then globals. Raw reads
    // bypass the namespace's __index, so the second step is done by hand. Every path ends with
    // exactly one extra value on the stack, nil for an unknown name.
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_pushglobaltable(L);
        lua_pushlstring(L, name.data(), name.size());
        lua_rawget(L, -2);
        lua_remove(L, -2);
    }
    lua_remove(L, -2);
}

void collect_keys(lua_State* L, int idx, std::set<std::string>& out) {
    idx = lua_absindex(L, idx);
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        // The type is checked before lua_tolstring, because converting a number key in place would
        // break the traversal. Names starting with an underscore are left out of the listing,
        // which also hides _G and _VERSION.
        if (lua_type(L, -2) == LUA_TSTRING) {
            size_t len = 0;
            const char* s = lua_tolstring(L, -2, &len);
            if (len > 0 && s[0] != '_')
                out.emplace(s, len);
        }
        lua_pop(L, 1);
    }
}

} // namespace

bool LuaConsoleEngine::is_function(const std::string& name) const {
    lua_State* L = state_.get();
    push_lookup(L, name);
    // Only real functions count; a table made callable through __call gives false.
    const bool fn = lua_type(L, -1) == LUA_TFUNCTION;
    lua_pop(L, 1);
    return fn;
}

std::vector<std::string> LuaConsoleEngine::names() const {
    lua_State* L = state_.get();
    // The set merges a name found in both tables into one entry and returns the names sorted.
    std::set<std::string> out;
    push_namespace(L);
    collect_keys(L, -1, out);
    lua_pop(L, 1);
    lua_pushglobaltable(L);
    collect_keys(L, -1, out);
    lua_pop(L, 1);
    return {out.begin(), out.end()};
}

std::vector<std::string> LuaConsoleEngine::members(const std::string& name) const {
    lua_State* L = state_.get();
    std::set<std::string> out;
    push_lookup(L, name);
    // A name that is unknown or holds something other than a table gives an empty list, including
    // a string, whose methods live in its metatable.
    if (lua_type(L, -1) == LUA_TTABLE)
        collect_keys(L, -1, out);
    lua_pop(L, 1);
    return {out.begin(), out.end()};
}

void LuaConsoleEngine::bind_function(const std::string& name, NativeFunction function,
                                     bool keyword_table) {
    lua_State* L = state_.get();
    push_namespace(L);
    // The function moves into a userdata owned by Lua and lives until that is collected. Binding
    // the same name again replaces the entry, but a script that saved the old function can still
    // call it.
    push_native(L, std::move(function), keyword_table, 0);
    lua_setfield(L, -2, name.c_str());
    lua_pop(L, 1);
}

void LuaConsoleEngine::bind_object(const std::string& name, std::vector<NativeMember> members) {
    lua_State* L = state_.get();
    push_namespace(L);
    lua_newtable(L);
    // The table is created before its members so that each function can keep it as its own object,
    // which native_thunk compares with the first argument.
    const int object = lua_gettop(L);
    for (NativeMember& m : members) {
        if (m.function)
            push_native(L, std::move(m.function), false, object);
        else
            push_json(L, m.value, 0);
        lua_setfield(L, object, m.name.c_str());
    }
    lua_setfield(L, -2, name.c_str());
    lua_pop(L, 1);
}

} // namespace zelvar::qt::core
