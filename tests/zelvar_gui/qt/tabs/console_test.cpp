// The console tab: the Lua engine on its own (values, blocks, errors, exit, JSON both ways), the
// commands bound over a fake runner, the history and its filter of secrets, the editor's keys
// and completion, and the risk overlay over a real wallet file.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/window_fixture.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/core/console_bindings.h"
#include "zelvar_gui/qt/core/console_history.h"
#include "zelvar_gui/qt/core/deferred_console_engine.h"
#include "zelvar_gui/qt/core/lua_engine.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/tabs/console.h"

namespace zelvar::qt::test {
namespace {

namespace fs = std::filesystem;
using core::LuaConsoleEngine;
using core::RunResult;
using Kind = core::RunResult::Kind;
using zelvar::test::TempDir;

// ---------------------------------------------------------------------------------------------
// Engine

struct EngineRow {
    std::string source;
    // Only the kind is checked for nothing, incomplete and exit rows; text is compared exactly for
    // a value and as a prefix for an error, so it stays empty in the other rows.
    Kind kind;
    std::string text; // the printed value or the start of the error report
};

TEST(LuaConsoleEngine, RunsLinesInOneNamespace) {
    // One engine runs every row, so their order matters: "x" gives 5 only after "x = 5", and "if x
    // then" and the later rows run in the same state.
    LuaConsoleEngine engine;
    std::vector<std::string> printed;
    engine.set_print([&](const std::string& s) { printed.push_back(s); });
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it only prints back unchanged
    // if integers never pass through floating point. The maxinteger rows check the same at the top
    // of the 64-bit range. Several values on one line are joined by tabs, and a table prints as
    // compact JSON with its keys in order, so {b = 1, a = {2, 3}} comes out with "a" first.
    const std::vector<EngineRow> rows = {
        {"1+2", Kind::value, "3"},
        {"9007199254740993", Kind::value, "9007199254740993"},
        {"math.maxinteger", Kind::value, "9223372036854775807"},
        {"math.maxinteger - 1 + 1", Kind::value, "9223372036854775807"},
        {"x = 5", Kind::nothing, ""},
        {"x", Kind::value, "5"},
        {"'a' .. 'b'", Kind::value, "ab"},
        {"nil", Kind::nothing, ""},
        {"1, 'two', true", Kind::value, "1\ttwo\ttrue"},
        {"{b = 1, a = {2, 3}}", Kind::value, R"({"a":[2,3],"b":1})"},
        {"function f()", Kind::incomplete, ""},
        {"t = {1,2,", Kind::incomplete, ""},
        {"if x then", Kind::incomplete, ""},
        {"y =", Kind::incomplete, ""},
        {"function f() return 1 end", Kind::nothing, ""},
        {"f()", Kind::value, "1"},
        {"1 +* 2", Kind::error, "console:1: unexpected symbol"},
        {"error('boom')", Kind::error, "console:1: boom"},
        {"os.exit()", Kind::exit, ""},
        {"exit(3)", Kind::exit, ""},
        {"x", Kind::value, "5"}, // the state survived the exits
    };
    for (const EngineRow& row : rows) {
        const RunResult r = engine.run(row.source);
        EXPECT_EQ(r.kind, row.kind) << row.source;
        if (row.kind == Kind::value) {
            EXPECT_EQ(r.text, row.text) << row.source;
        } else if (row.kind == Kind::error) {
            // rfind with position 0 matches only at the start of the text, so this is a
            // starts-with test. Whatever follows the expected message, such as a traceback, may
            // differ.
            EXPECT_EQ(r.text.rfind(row.text, 0), 0u) << row.source << " -> " << r.text;
        }
    }
    // The statements' compile says the block is unfinished; its rest completes it.
    EXPECT_EQ(engine.run("function g()\nreturn 7 end").kind, Kind::nothing);
    // Shows that the two-line source above really defined g and was not merely accepted.
    EXPECT_EQ(engine.run("g()").text, "7");
    // Values come back in the result's text. The printer is for what the Lua code prints itself,
    // and no row above prints.
    EXPECT_TRUE(printed.empty());
}

TEST(LuaConsoleEngine, ErrorReportsLeaveOutTheConsolesOwnFrames) {
    LuaConsoleEngine engine;
    // ASSERT is used for the setup because the traceback checks below mean nothing if either
    // function is missing.
    ASSERT_EQ(engine.run("function inner() error('deep') end").kind, Kind::nothing);
    ASSERT_EQ(engine.run("function outer() inner() end").kind, Kind::nothing);
    // Neither outer() here nor inner() inside outer is a tail call. Lua drops the caller's frame
    // for "return f()", so writing the calls that way would change which frames the report can
    // name.
    const RunResult r = engine.run("x = outer()");
    ASSERT_EQ(r.kind, Kind::error);
    EXPECT_EQ(r.text.rfind("console:1: deep", 0), 0u) << r.text;
    EXPECT_NE(r.text.find("'inner'"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("'outer'"), std::string::npos) << r.text;
    // The user's own functions stay in the traceback, while the line's main chunk and the C frame
    // that called it must be cut out.
    EXPECT_EQ(r.text.find("main chunk"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("[C]: in ?"), std::string::npos) << r.text;
    // An error raised right in the line has no traceback at all.
    EXPECT_EQ(engine.run("error('flat')").text, "console:1: flat");
    // A non-string error object is described.
    EXPECT_EQ(engine.run("error({})").text.rfind("(error object is a table value)", 0), 0u);
}

TEST(LuaConsoleEngine, PrintedTextGoesToTheConsole) {
    LuaConsoleEngine engine;
    std::vector<std::string> printed;
    engine.set_print([&](const std::string& s) { printed.push_back(s); });
    // The doubled backslash leaves \n for Lua to turn into a newline. The printer must then
    // receive "a\n" with just that one newline: print adds none of its own.
    EXPECT_EQ(engine.run("print('a\\n')").kind, Kind::nothing);
    EXPECT_EQ(engine.run("print(1, nil, true)").kind, Kind::nothing);
    EXPECT_EQ(engine.run("io.write('x', 2)").kind, Kind::nothing);
    // Each call reaches the printer as a single string. print joins its arguments with tabs,
    // giving "1\tnil\ttrue", while io.write joins them with nothing, giving "x2".
    EXPECT_EQ(printed, (std::vector<std::string>{"a\n", "1\tnil\ttrue", "x2"}));
}

TEST(LuaConsoleEngine, RunsScriptFilesInTheNamespace) {
    TempDir dir;
    const fs::path script = dir.path() / "script.lua";
    // The first three bytes are a UTF-8 byte order mark, which the engine has to skip before
    // compiling. The hex escape ends at "z" because that is not a hex digit; a script starting
    // with a letter from a to f would be swallowed into the escape. The stream is a temporary, so
    // the file is flushed and closed before the engine reads it.
    std::ofstream(script) << "\xEF\xBB\xBFz = 40\nfunction bad() error('in file') end\n";
    LuaConsoleEngine engine;
    const std::string run = "run('" + script.string() + "')";
    EXPECT_EQ(engine.run(run).kind, Kind::nothing);
    // z was set by the file, and 40 + 2 is computed by a later console line, so script and console
    // share their globals.
    EXPECT_EQ(engine.run("z + 2").text, "42");
    const RunResult bad = engine.run("bad()");
    // bad() stands on the second line of the file, and the error names the file and that line
    // rather than "console:1".
    EXPECT_NE(bad.text.find("script.lua:2: in file"), std::string::npos) << bad.text;
    const RunResult missing = engine.run("run('" + (dir.path() / "none.lua").string() + "')");
    EXPECT_EQ(missing.kind, Kind::error);
    EXPECT_NE(missing.text.find("cannot open"), std::string::npos) << missing.text;
}

TEST(LuaConsoleEngine, ConvertsJsonBothWays) {
    LuaConsoleEngine engine;
    // Each value guards one conversion: integers beyond what a double holds exactly, an amount
    // whose trailing zero survives only as a string, a true float, an empty array that must not
    // become an object, and a null inside nested objects.
    const json given = {{"sats", int64_t(2099999997690000)},
                        {"big", int64_t(9007199254740993)},
                        {"amount", "1.10"},
                        {"rate", 0.5},
                        {"empty", json::array()},
                        {"nested", {{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}}}};
    engine.bind_function("give", [&](const auto&, const auto&) { return std::optional(given); });
    // A call without arguments answers JSON null, so args[0] is never read from an empty vector.
    engine.bind_function("echo", [](const std::vector<json>& args, const auto&) {
        return std::optional(args.empty() ? json() : args[0]);
    });

    struct Row {
        std::string source, text;
    };
    // A Lua table does not say whether it is a list. An empty {} becomes an object, while
    // json.array() carries a metatable that keeps it a list. Keys 1 to n make a list, but {[1] =
    // 'a', [3] = 'c'} has a gap and becomes an object with the keys "1" and "3". json.null holds a
    // place in a list where nil would leave a hole.
    const std::vector<Row> rows = {
        {"give().big + 0", "9007199254740993"},
        {"math.type(give().sats)", "integer"},
        {"math.type(give().rate)", "float"},
        {"type(give().amount)", "string"},
        {"give().amount", "1.10"},
        {"getmetatable(give().empty) == getmetatable(json.array())", "true"},
        {"give().nested.a.y == json.null", "true"},
        {"echo({1, json.null, 3})", "[1,null,3]"},
        {"echo({})", "{}"},
        {"echo(json.array())", "[]"},
        {"echo({3, 2, 1})", "[3,2,1]"},
        {"echo({[1] = 'a', [3] = 'c'})", R"({"1":"a","3":"c"})"},
        {"echo({[true] = 1})", R"({"true":1})"},
        {"echo({k = {q = 1, p = 2}})", R"({"k":{"p":2,"q":1}})"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(engine.run(row.source).text, row.text) << row.source;

    // A value that went through Lua comes back the same, printed as the commands print.
    engine.set_json(true);
    EXPECT_EQ(engine.run("echo(give())").text, json_encode(given));
    // In JSON mode a string prints with its quotes; in the default mode above, give().amount
    // printed bare as 1.10.
    EXPECT_EQ(engine.run("echo('0.1')").text, "\"0.1\"");
    engine.set_json(false);

    // A table holding itself is refused, not followed for ever.
    const RunResult cycle = engine.run("t = {}; t.self = t; return echo(t)");
    EXPECT_EQ(cycle.kind, Kind::error);
}

// The console's engine is made on its first use, with what it was given before in that order:
// the printer, the JSON mode, a name bound twice keeping its last binding; what comes after
// goes straight to it.
TEST(DeferredConsoleEngine, IsMadeOnFirstUseWithWhatItWasGiven) {
    // Counts the calls of the factory, which shows both when the real engine is made and that it
    // is made just once.
    int made = 0;
    core::DeferredConsoleEngine engine([&made] {
        ++made;
        return std::make_unique<LuaConsoleEngine>();
    });
    std::string printed;
    engine.set_print([&](const std::string& text) { printed += text; });
    // This binding must lose to the next one of the same name: if the first were kept or replayed
    // last, answer() would print 1 instead of 42.
    engine.bind_function("answer", [](const auto&, const auto&) { return std::optional<json>(1); });
    engine.bind_function("answer",
                         [](const auto&, const auto&) { return std::optional<json>(42); });
    engine.bind_object("thing", {{"COUNT", {}, 3}});
    engine.set_json(true);
    // The JSON mode has to be answered from the stored setting, since asking for it must not
    // create the engine.
    EXPECT_TRUE(engine.is_json());
    engine.set_json(false);
    EXPECT_EQ(made, 0);

    // One line checks several stored items at once: answer() needs the binding, print needs the
    // printer, and the run itself forces the engine to be made.
    EXPECT_EQ(engine.run("print(answer())").kind, RunResult::Kind::nothing);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(printed, "42");
    // The mode was set to true and then to false before the engine existed, so the last value has
    // to win.
    EXPECT_FALSE(engine.is_json());
    EXPECT_EQ(engine.members("thing"), (std::vector<std::string>{"COUNT"}));
    engine.bind_function("later", [](const auto&, const auto&) { return std::optional<json>(5); });
    EXPECT_TRUE(engine.is_function("later"));
    // 5 + 42 = 47 needs a function bound after creation and one bound before it to live in the
    // same engine.
    EXPECT_EQ(engine.run("later() + answer()").text, "47");
    EXPECT_EQ(made, 1);
}

TEST(LuaConsoleEngine, ObjectsAnswerDotAndColonCallsAndListTheirMembers) {
    LuaConsoleEngine engine;
    std::vector<std::vector<json>> calls;
    // An entry is a name, a function and a plain value. get_x gives only the function, while COUNT
    // and _hidden leave it empty and are read as values.
    engine.bind_object("thing", {{"get_x",
                                  [&](const std::vector<json>& args, const auto&) {
                                      calls.push_back(args);
                                      return std::optional<json>(7);
                                  }},
                                 {"COUNT", {}, 3},
                                 {"_hidden", {}, 1}});
    EXPECT_EQ(engine.run("thing.get_x(1)").text, "7");
    EXPECT_EQ(engine.run("thing:get_x(1)").text, "7");
    // In Lua, thing:get_x(1) passes thing itself as an extra first argument. The engine has to
    // drop it, so that both spellings record just {1}.
    EXPECT_EQ(calls, (std::vector<std::vector<json>>{{1}, {1}}));
    EXPECT_EQ(engine.run("thing.COUNT").text, "3");
    // Members are listed in order, and names with a leading underscore are left out, which is why
    // _hidden is missing.
    EXPECT_EQ(engine.members("thing"), (std::vector<std::string>{"COUNT", "get_x"}));
    EXPECT_TRUE(engine.members("nothing_here").empty());
    const std::vector<std::string> names = engine.names();
    for (const char* name : {"thing", "run", "print", "string", "json"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    // Lua's own globals include _G and _VERSION; names like these are kept out of the list that
    // completion can offer.
    EXPECT_EQ(std::find_if(names.begin(), names.end(),
                           [](const std::string& n) { return n.rfind('_', 0) == 0; }),
              names.end());
    EXPECT_TRUE(engine.is_function("run"));
    EXPECT_FALSE(engine.is_function("thing"));
}

// ---------------------------------------------------------------------------------------------
// The console widget

// The lines the last run added between the command and the new prompt.
QStringList output_of(Console& console, const QString& command) {
    // The command stands in the last block, so the first output line gets the number the block
    // count has now. With a lone prompt the count is 1; a run printing one line makes it 3, and
    // the loop reads block 1 only, leaving out the new prompt in block 2. A run that prints
    // nothing makes it 2, and the list stays empty.
    const int before = console.editor()->document()->blockCount();
    console.setCommand(command);
    console.runCommand();
    QStringList out;
    const QTextDocument* doc = console.editor()->document();
    for (int i = before; i < doc->blockCount() - 1; ++i)
        out << doc->findBlockByNumber(i).text();
    return out;
}

void acknowledge(Console& console, bool dont_ask_again = false) {
    // ASSERT returns from this helper only, not from the calling test. It still keeps the lines
    // below from using a null overlay.
    ASSERT_NE(console.warning_overlay(), nullptr);
    console.warning_overlay()->dont_ask_again()->setChecked(dont_ask_again);
    // The text has to be set before the click, because the confirm button is enabled only while
    // the phrase is accepted.
    console.warning_overlay()->input()->setText(ConsoleWarningOverlay::CONFIRM_TEXT());
    QTest::mouseClick(console.warning_overlay()->confirm_button(), Qt::LeftButton);
}

// A console over a fake command runner that records each call.
class ConsoleCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core::ConsoleContext context;
        context.commands.names = {"getbalance", "getseed", "payto", "failing"};
        context.commands.run = [this](const std::string& name, std::vector<json> args,
                                      const Commands::PasswordGetter& getter,
                                      std::map<std::string, json> kwargs) -> std::optional<json> {
            // Recorded before anything can throw or return early, so failed and cancelled commands
            // are in calls too.
            calls.push_back({name, json(args), json(kwargs)});
            if (name == "failing")
                throw Error("Not enough funds");
            // The prompt is used only when no password was named in the call. A getter that
            // returns nothing stands for a cancelled prompt, and the command then gives no result
            // instead of an error.
            if (name == "getseed" && !kwargs.count("password")) {
                const std::optional<std::string> password = getter();
                if (!password)
                    return std::nullopt;
            }
            console.set_json(true); // what the runner's callback does after each command
            if (name == "getbalance")
                return json{{"unconfirmed", "0.5"}, {"confirmed", "1.25"}};
            return json{{"ok", true}};
        };
        context.password_getter = [this]() -> std::optional<std::string> {
            ++password_prompts;
            return password_answer;
        };
        // The context is handed over with only its commands and password getter filled in. Wallet
        // and window stay unset, which the test of the closed wallet relies on.
        core::bind_console_namespace(console.engine(), std::move(context));
        acknowledge(console);
    }

    struct Call {
        std::string name;
        json args, kwargs;
    };
    Console console{nullptr, nullptr};
    std::vector<Call> calls;
    int password_prompts = 0;
    // Without a value the prompt counts as cancelled; each test sets the answer it needs.
    std::optional<std::string> password_answer;
};

TEST_F(ConsoleCommandsTest, CommandsRunWithTheirArgumentsAndPrintJson) {
    EXPECT_EQ(output_of(console, "getbalance"),
              QStringList{"'getbalance' is a function; call it with parentheses: getbalance()"});
    EXPECT_TRUE(calls.empty());

    const QStringList balance = output_of(console, "getbalance()");
    // The output is joined back into one text because the JSON may span several lines of the
    // editor. The order in which the runner names the keys does not matter, as both sides are
    // encoded from equal objects.
    EXPECT_EQ(balance.join('\n').toStdString(),
              json_encode(json{{"confirmed", "1.25"}, {"unconfirmed", "0.5"}}));
    // Only command results are JSON: the flag is reset after the line.
    EXPECT_EQ(output_of(console, "{1, 2}"), QStringList{"[1,2]"});
    EXPECT_EQ(output_of(console, "2 * 21"), QStringList{"42"});

    // A table as the last argument carries the named arguments: "addr" and "0.1" arrive as args,
    // and fee arrives in kwargs.
    output_of(console, R"(payto("addr", "0.1", {fee="0.0001"}))");
    // Two calls: getbalance() and payto(). The bare name and the plain Lua values never reached
    // the runner.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].name, "payto");
    EXPECT_EQ(calls[1].args, json::array({"addr", "0.1"}));
    EXPECT_EQ(calls[1].kwargs, (json{{"fee", "0.0001"}}));

    // Lua reads f{...} as a call with one table, so the password arrives in kwargs with no
    // positional arguments, and the getter is not asked.
    output_of(console, R"(getseed{password="pw"})");
    EXPECT_EQ(calls.back().kwargs, (json{{"password", "pw"}}));
    EXPECT_EQ(password_prompts, 0);

    // The expected text has 27 characters, so cutting it at 30 leaves it whole. The output must
    // then match it exactly: a traceback after the message would show within the first 30
    // characters. It also shows that a C++ exception from the runner reaches the user as a Lua
    // error with its position.
    EXPECT_EQ(output_of(console, "failing()").join('\n').left(30),
              QString("console:1: Not enough funds").left(30));
}

TEST_F(ConsoleCommandsTest, ACancelledPasswordPromptPrintsNothing) {
    password_answer = std::nullopt;
    // The getter gives nothing, the runner returns no result, and the console adds no line, not
    // even "null".
    EXPECT_TRUE(output_of(console, "getseed()").isEmpty());
    EXPECT_EQ(password_prompts, 1);
    password_answer = "secret";
    EXPECT_EQ(output_of(console, "getseed()").join('\n').toStdString(),
              json_encode(json{{"ok", true}}));
}

TEST_F(ConsoleCommandsTest, BoundObjectsOfAClosedWalletSaySo) {
    // The context had no wallet: its members fail instead of reaching a dead object.
    EXPECT_EQ(output_of(console, "wallet.get_balance()").join('\n'), "console:1: wallet is closed");
    EXPECT_EQ(output_of(console, "window.update_tabs()").join('\n'), "console:1: window is closed");
    EXPECT_EQ(output_of(console, "bitcoin.COIN").join('\n'), "100000000");
    EXPECT_EQ(output_of(console, "bitcoin.sha256('')").join('\n'),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // One coin is 100000000 satoshis, as the check of COIN shows, so 123456789 of them print as
    // 1.23456789.
    EXPECT_EQ(output_of(console, "util.format_satoshis(123456789)").join('\n'), "1.23456789");
    // Offline, "network" is not bound.
    EXPECT_EQ(output_of(console, "network").join('\n'), "");
}

TEST(ConsoleWidget, BlocksRunWhenCompleteOrAfterTwoEmptyLines) {
    Console console(nullptr, nullptr);
    acknowledge(console);
    EXPECT_TRUE(output_of(console, "function sq(n)").isEmpty());
    // The prompt changes to "..." while the block is open, which tells the user that the next line
    // continues it.
    EXPECT_EQ(console.editor()->document()->lastBlock().text(), "...");
    EXPECT_TRUE(output_of(console, "return n * n").isEmpty());
    EXPECT_TRUE(output_of(console, "end").isEmpty());
    EXPECT_EQ(console.editor()->document()->lastBlock().text(), ">> ");
    // 12 * 12 = 144 shows that the three lines were collected and run as one chunk.
    EXPECT_EQ(output_of(console, "sq(12)"), QStringList{"144"});

    // An unfinished block closes after two empty lines, with its compile error.
    output_of(console, "for i = 1, 3 do");
    // One empty line leaves the block open and prints nothing, so blank lines can be used inside a
    // block.
    EXPECT_TRUE(output_of(console, "").isEmpty());
    const QStringList error = output_of(console, "");
    ASSERT_EQ(error.size(), 1);
    EXPECT_TRUE(error[0].endsWith("<eof>")) << error[0].toStdString();
    // The abandoned block must be dropped after its error. If "for i = 1, 3 do" were still held,
    // this line would be added to it instead of running.
    EXPECT_EQ(output_of(console, "1"), QStringList{"1"});
}

TEST(ConsoleWidget, PrintedLinesAndExit) {
    Console console(nullptr, nullptr);
    acknowledge(console);
    // The newline that ends the printed text must not show up as an extra empty line.
    EXPECT_EQ(output_of(console, "print('a\\n')"), QStringList{"a"});
    EXPECT_EQ(output_of(console, "for i = 1, 3 do print(i) end"), (QStringList{"1", "2", "3"}));
    EXPECT_EQ(output_of(console, "error('x')"), QStringList{"console:1: x"});
    // A window that was never shown already counts as hidden, so without this the last check would
    // pass whatever exit did.
    console.show();
    // The spy counts only signals sent after it is made, so it has to come before the run.
    QSignalSpy finished(&console, &Console::run_finished);
    output_of(console, "os.exit()");
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(console.isHidden());
}

TEST(ConsoleWidget, KeysEditTheCommandAndWalkTheHistory) {
    Console console(nullptr, nullptr);
    acknowledge(console);
    QPlainTextEdit* editor = console.editor();
    console.set_history({"first", "second"});

    QTest::keyClicks(editor, " y = 1");
    QTest::keyClick(editor, Qt::Key_Return);
    // This call also puts "y" into the history, which the next check and the walk below depend on.
    EXPECT_EQ(output_of(console, "y"), QStringList{"1"}) << "a line with a leading blank runs";
    EXPECT_EQ(console.history().lines(), (std::vector<std::string>{"first", "second", "y"}))
        << "but is not recorded";

    // Up stops at the first entry, Down at the end (an empty command).
    const std::vector<std::pair<Qt::Key, QString>> walk = {
        {Qt::Key_Up, "y"},     {Qt::Key_Up, "second"},   {Qt::Key_Up, "first"},
        {Qt::Key_Up, "first"}, {Qt::Key_Down, "second"}, {Qt::Key_Down, "y"},
        {Qt::Key_Down, ""},    {Qt::Key_Down, ""},       {Qt::Key_Up, "y"},
    };
    // The rows continue one walk, so each depends on the position left by the one before. Browsing
    // starts past the last of the three entries: three Ups reach "first", a fourth stays there,
    // and Down from "y" gives the empty command.
    for (const auto& [key, expected] : walk) {
        QTest::keyClick(editor, key);
        EXPECT_EQ(console.getCommand(), expected);
    }

    // Home goes to the start of the command; Left and Backspace stop there.
    console.setCommand("abc");
    // Home puts the caret after ">> ", and neither Left nor Backspace may enter the prompt. The X
    // therefore lands before "abc" and gives "Xabc" with the prompt intact.
    QTest::keyClick(editor, Qt::Key_Home);
    QTest::keyClick(editor, Qt::Key_Left);
    QTest::keyClick(editor, Qt::Key_Backspace);
    QTest::keyClicks(editor, "X");
    EXPECT_EQ(console.getCommand(), "Xabc");
    EXPECT_EQ(editor->document()->lastBlock().text(), ">> Xabc");

    // Ctrl+L removes the earlier output and the command being typed, leaving one fresh prompt.
    QTest::keyClick(editor, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(editor->toPlainText(), ">> ");
}

TEST(ConsoleWidget, TabCompletesNamesAndListsMembers) {
    Console console(nullptr, nullptr);
    // An empty context is enough here: the wallet's member names are bound for completion even
    // with no wallet behind them.
    core::bind_console_namespace(console.engine(), {});
    std::vector<core::NativeMember> many;
    // Names run from "a0_member_name" with 14 characters to the 15 of those with two digits. That
    // is 10 * 14 + 50 * 15 = 890 characters even without separators, well beyond the 500 at which
    // the list is cut.
    for (int i = 0; i < 60; ++i)
        many.push_back(
            {std::string(1, char('a' + i % 26)) + std::to_string(i) + "_member_name", {}, i});
    console.engine().bind_object("big", std::move(many));
    acknowledge(console);
    QPlainTextEdit* editor = console.editor();

    QTest::keyClicks(editor, "x = wal");
    QTest::keyClick(editor, Qt::Key_Tab);
    // With a single match only the word before the caret is completed; "x = " in front of it
    // stays.
    EXPECT_EQ(console.getCommand(), "x = wallet");

    console.setCommand("wallet.get_");
    QTest::keyClick(editor, Qt::Key_Tab);
    const QString list = editor->document()->lastBlock().text();
    EXPECT_TRUE(list.startsWith("get_addresses get_balance get_change_addresses"))
        << list.toStdString();
    EXPECT_EQ(editor->document()->lastBlock().previous().text(), ">> wallet.get_");
    // The caret stays at the end of the input line, above the list.
    EXPECT_EQ(editor->textCursor().block(), editor->document()->lastBlock().previous());
    // The position counts the prompt too: 3 characters for ">> " and 11 for "wallet.get_" make 14.
    EXPECT_EQ(editor->textCursor().positionInBlock(), int(QString(">> wallet.get_").size()));
    // The next key removes the list, then does its own work.
    QTest::keyClicks(editor, "b");
    EXPECT_EQ(editor->document()->lastBlock().text(), ">> wallet.get_b");
    // "get_b" now fits one member only, so Tab completes the name instead of listing.
    QTest::keyClick(editor, Qt::Key_Tab);
    EXPECT_EQ(console.getCommand(), "wallet.get_balance");

    console.setCommand("big.");
    QTest::keyClick(editor, Qt::Key_Tab);
    const QString cut = editor->document()->lastBlock().text();
    EXPECT_EQ(cut.size(), 499 + 3) << "500 characters with the line break, then ...";
    EXPECT_TRUE(cut.endsWith("...")) << cut.toStdString();
    // End takes the list away but adds nothing to the command, so the input line is the last block
    // again.
    QTest::keyClick(editor, Qt::Key_End);
    EXPECT_EQ(editor->document()->lastBlock().text(), ">> big.");
}

// ---------------------------------------------------------------------------------------------
// The risk overlay

class ConsoleOverlayTest : public ::testing::Test {
  protected:
    void SetUp() override { wallet = restore_test_wallet(dir.path() / "w"); }
    // Declared before the wallet, so the fixture lets go of the wallet before the directory is
    // removed. Each test gets its own directory, and a mark saved by one cannot reach another.
    TempDir dir;
    std::shared_ptr<Abstract_Wallet> wallet;
};

TEST_F(ConsoleOverlayTest, AcceptsOnlyThePhrase) {
    Console console(wallet, nullptr);
    ConsoleWarningOverlay* overlay = console.warning_overlay();
    ASSERT_NE(overlay, nullptr);
    // The overlay has to cover the whole console, so that nothing below it can be clicked.
    EXPECT_EQ(overlay->geometry(), console.rect());
    struct Row {
        QString typed;
        bool accepted;
    };
    // Blanks around the phrase and the case of its letters do not matter, but the phrase has to be
    // whole: one letter too many, as in "RISKS", is refused just like a part of it. The last row
    // has to be a refused one, because the Return check below uses the text it leaves.
    for (const Row& row : std::vector<Row>{{" i understand the risk ", true},
                                           {"I UNDERSTAND THE RISK", true},
                                           {"i understand", false},
                                           {"I UNDERSTAND THE RISKS", false},
                                           {"", false}}) {
        overlay->input()->setText(row.typed);
        EXPECT_EQ(overlay->confirm_button()->isEnabled(), row.accepted) << row.typed.toStdString();
    }
    // Refused text: Return does nothing.
    QSignalSpy acknowledged(overlay, &ConsoleWarningOverlay::acknowledged);
    QTest::keyClick(overlay->input(), Qt::Key_Return);
    EXPECT_EQ(acknowledged.count(), 0);

    // Keys typed at the console go to the overlay while it is shown.
    console.show();
    QTest::keyClicks(console.editor(), " i understand the risk ");
    EXPECT_EQ(overlay->input()->text(), " i understand the risk ");
    // The forwarded keys must not also appear in the editor, which still holds nothing but its
    // prompt.
    EXPECT_EQ(console.editor()->toPlainText(), ">> ");
    EXPECT_EQ(console.editor()->focusPolicy(), Qt::NoFocus);
    QTest::keyClick(overlay->input(), Qt::Key_Return);
    EXPECT_EQ(acknowledged.count(), 1);
    // Deferred deletes wait for an event loop, which the test does not run, so they are carried
    // out by hand before checking that the overlay is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(console.warning_overlay(), nullptr);
    EXPECT_EQ(console.editor()->graphicsEffect(), nullptr);
    EXPECT_NE(console.editor()->focusPolicy(), Qt::NoFocus);
    // Without "Don't ask again" the wallet keeps no mark.
    EXPECT_TRUE(wallet->storage().get(Console::CONFIG_DONTASKAGAIN_KEY).is_null());
    // A second console over the same wallet shows that the first confirmation counted for that
    // console only.
    Console again(wallet, nullptr);
    EXPECT_NE(again.warning_overlay(), nullptr);
}

TEST_F(ConsoleOverlayTest, DontAskAgainIsKeptInTheWalletFile) {
    {
        Console console(wallet, nullptr);
        acknowledge(console, true);
    }
    EXPECT_EQ(wallet->storage().get(Console::CONFIG_DONTASKAGAIN_KEY), json(true));
    // Written to the file, not only held in memory.
    WalletStorage reread(wallet->storage().path());
    // A second storage opened on the same path has to read the mark from disk, so it cannot be
    // answered from the wallet's own object.
    EXPECT_EQ(reread.get(Console::CONFIG_DONTASKAGAIN_KEY), json(true));
    Console next(wallet, nullptr);
    EXPECT_EQ(next.warning_overlay(), nullptr);
    EXPECT_EQ(next.editor()->graphicsEffect(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// History

TEST(ConsoleHistory, RecordsAndBrowsesByTheRules) {
    core::ConsoleHistory h;
    // Browsing an empty history gives an empty line in both directions instead of failing.
    EXPECT_EQ(h.previous(), "");
    EXPECT_EQ(h.next(), "");
    // Of the five lines two are recorded: the second "a" repeats the line before it, "" is empty,
    // and " hidden" starts with a blank.
    for (const char* line : {"a", "a", "", " hidden", "b"})
        h.record(line);
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"a", "b"}));
    // The index is one past the last line after recording, so the next step back gives "b".
    // previous() then moves it to 1.
    EXPECT_EQ(h.index(), 2u);
    h.previous();
    h.record(" blank first"); // leaves the browsing position
    EXPECT_EQ(h.index(), 1u);
    h.record("c");
    // A recorded line ends the browsing: there are now three lines, and the index jumps from 1 to
    // the end at 3.
    EXPECT_EQ(h.index(), 3u);
}

TEST(ConsoleHistory, SavedLinesHoldNoSecrets) {
    // The private keys are made from filler bytes, one with the default network and one for
    // TestNet, since the filter must know both forms.
    const std::string wif = serialize_privkey(bytes(32, 0x11), true, "p2pkh");
    const std::string testnet_wif = serialize_privkey(bytes(32, 0x22), false, "p2pkh", TestNet);
    // An extended private key can spend, while the extended public key below cannot; the rows
    // expect only the former to be held back.
    const std::string xprv = "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKm"
                             "PGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";
    const std::string xpub = "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjq"
                             "JoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8";
    const std::string bip38 = "6PRVWUbkzzsbcVac2qwfssoUJAN1Xhrg6bNk8J7Nzm5H7kxEbn2Nh2ZoGg";
    const std::string minikey = "S6c56bnXQiBjk9mqSYE7ykVQ7NzrRy";
    // Ten times "abandon" and "about" make eleven words. This line is kept, while adding "zoo" for
    // a twelfth makes it look like a seed phrase and has it dropped.
    const std::string words11 = "abandon abandon abandon abandon abandon abandon abandon abandon "
                                "abandon abandon about";
    const std::string words12 = words11 + " zoo";
    const std::string old_words = "like like like like like like like like like like like like";
    struct Row {
        std::string line;
        bool kept;
    };
    // The names of commands that take secrets have to match as whole names, but words like
    // "password" also count inside a longer name and in any case, as in New_Password. Public data
    // such as an address is kept.
    const std::vector<Row> rows = {
        {"getbalance()", true},
        {"wallet.get_addresses()", true},
        {"importprivkey(k)", false},
        {"sweep(k, 'addr')", false},
        {"restore('some text')", false},
        {"check_seed('x')", false},
        {"restored_count = 2", true}, // a longer word is not the command's name
        {"getseed{password=\"pw\"}", false},
        {"x = {New_Password = 1}", false},
        {"passphrase", false},
        {"signtransaction(tx, {privkey = k})", false},
        {"k = '" + wif + "'", false},
        {"k = 'p2pkh:" + testnet_wif + "'", false},
        {"x = \"" + xprv + "\"", false},
        {"x = \"" + xpub + "\"", true},
        {"b = '" + bip38 + "'", false},
        {"m = '" + minikey + "'", false},
        {"wallet.is_mine('1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2')", true},
        {"s = '" + words12 + "'", false},
        {"s = '" + words11 + "'", true},
        {"s = {'" + old_words + "'}", false},
    };
    std::vector<std::string> lines, kept;
    for (const Row& row : rows) {
        // may_hold_secret is the opposite of kept: true means that the line must not be saved.
        EXPECT_EQ(!core::may_hold_secret(row.line), row.kept) << row.line;
        lines.push_back(row.line);
        if (row.kept)
            kept.push_back(row.line);
    }
    core::ConsoleHistory h(lines);
    // Six of the 21 lines are kept, so the limit of 50 does not act here and only the filter is
    // checked.
    EXPECT_EQ(h.persistable(50), kept);
    // The filter comes before the limit. The last two kept lines are the is_mine call and the
    // eleven words; taking the last two of all lines first would leave only the eleven words, as
    // the line after them is dropped.
    EXPECT_EQ(h.persistable(2), (std::vector<std::string>(kept.end() - 2, kept.end())));
    EXPECT_EQ(h.lines().size(), rows.size()) << "browsing keeps every line";
}

} // namespace
} // namespace zelvar::qt::test
