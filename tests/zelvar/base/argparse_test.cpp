// The generic command-line parser on a small parser of its own: option forms, flags, positional
// counts, "--", subcommands sharing the option map, conversions, choices, errors and help.

#include <gtest/gtest.h>

#include "zelvar/base/argparse.h"

namespace {

using namespace zelvar::argparse;
using zelvar::json;

// prog [-v] [-w PATH] [-wp PW] [-x] [-n N] [-k K] [-s {a,b}] <command> ...
//   run: [-v] [-1] count target [rest ...]
//   opt: [first] [second] last
void declare_run(ArgumentParser& run) {
    // Shares its key "verbose" with the top parser's flag. For {"-v", "run", "1", "t"} the top
    // parser stores true first, and the false that "run" has as default must not overwrite it.
    run.add_argument(flag({"-v", "--verbose"}, "verbose", "be chatty"));
    // An option that looks like a negative number changes how "run" reads such words: "-5" is then
    // an option word and ends as "unrecognized arguments: -5" instead of filling a positional.
    run.add_argument(flag({"-1"}, "one", "a negative-number-like option"));
    run.add_argument(positional("count", "how many"));
    run.add_argument(positional("target", "where"));
    // With no words left over, "rest" is stored as an empty array instead of being left out,
    // unlike the optional positionals of "opt".
    run.add_argument(positional("rest", "more words", Nargs::zero_or_more));
}

// With `run_declarations`, "run" is declared on first use and each declaration counted there.
ArgumentParser make_parser(int* run_declarations = nullptr) {
    // The tests share this one declaration, so a change to it shifts the expected usage lines,
    // messages and help texts below. A given `run_declarations` is captured as a pointer and must
    // outlive the parser.
    ArgumentParser p("prog", "A test program.", "The epilog text.");
    p.add_argument(flag({"-v", "--verbose"}, "verbose", "be chatty"));
    p.add_argument(option({"-w", "--wallet"}, "wallet_path", "wallet path"));
    // "-wp" begins with the short option "-w" on purpose. A word is first matched whole, so "-wp"
    // takes the password; "-wpq" matches no option whole and falls back to "-w" with the value
    // "pq".
    Argument wp = option({"-wp", "--walletpassword"}, "wallet_password", "password");
    wp.secret = true;
    p.add_argument(wp);
    // The nullopt default keeps "whitelist" out of the values until "-x" is given. That lets the
    // cases tell "not given" (key absent) from "given" (key present and false).
    Argument x = flag({"-x"}, "whitelist", "store false", std::nullopt);
    x.action = Action::store_false;
    p.add_argument(x);
    Argument n = option({"-n", "--num"}, "num", "a number");
    // std::stoll throws its own exception for a word such as "abc". The parser has to turn that
    // into "invalid int value: 'abc'", taking "int" from type_name.
    n.type = [](const std::string& w) -> json { return std::stoll(w); };
    n.type_name = "int";
    p.add_argument(n);
    Argument k = option({"-k"}, "k", "typed error");
    // A converter that throws ArgumentTypeError supplies the message itself: the user sees
    // "argument -k: bad k", without the "invalid ... value" wording.
    k.type = [](const std::string&) -> json { throw ArgumentTypeError("bad k"); };
    p.add_argument(k);
    Argument s = option({"-s"}, "s", "a choice");
    s.choices = {"a", "b"};
    p.add_argument(s);

    // "cmd" is both the key that receives the chosen subcommand's name and the label in "argument
    // cmd: invalid choice".
    p.add_subparsers("cmd");
    if (run_declarations)
        p.add_parser("run", "Run it. More.", "Runs the thing.", [run_declarations](auto& run) {
            ++*run_declarations;
            declare_run(run);
        });
    else
        declare_run(p.add_parser("run", "Run it. More.", "Runs the thing."));
    auto& opt = p.add_parser("opt", "Optional positionals");
    // Two optional positionals stand before a required one, so words can't simply be handed out
    // from the left. One word goes to "last", two go to "first" and "last", three fill "first",
    // "second" and "last".
    opt.add_argument(positional("first", "", Nargs::optional));
    opt.add_argument(positional("second", "", Nargs::optional));
    opt.add_argument(positional("last", "required"));
    // Comes after "last", so it gets a word only when the three before it are filled: "w x y z"
    // gives first w, second x, last y, cfg z. The group moves it in the help listing and leaves
    // its place in the usage line and in parsing alone.
    Argument cv = positional("cfg", "config word", Nargs::optional);
    cv.group = "configuration variables";
    opt.add_group("configuration variables", "(set elsewhere)");
    opt.add_argument(cv);
    return p;
}

// One command line and the part of its result that matters. Keys not listed in `expected` are not
// compared.
struct FormCase {
    std::vector<std::string> argv;
    json expected; // the keys to compare, null meaning the key must be absent
};

TEST(ArgParse, OptionFormsAndPositionals) {
    const std::vector<FormCase> cases = {
        {{"-w", "/x", "run", "1", "t"}, {{"wallet_path", "/x"}}},
        {{"-w/x", "run", "1", "t"}, {{"wallet_path", "/x"}}},
        {{"--wallet", "/x", "run", "1", "t"}, {{"wallet_path", "/x"}}},
        {{"--wallet=/x", "run", "1", "t"}, {{"wallet_path", "/x"}}},
        {{"--wallet=", "run", "1", "t"}, {{"wallet_path", ""}}},
        // The exact word wins over "-w" with the value "p".
        {{"-wp", "s", "run", "1", "t"}, {{"wallet_password", "s"}, {"wallet_path", nullptr}}},
        {{"-wp=s", "run", "1", "t"}, {{"wallet_password", "s"}}},
        {{"-wpq", "run", "1", "t"}, {{"wallet_path", "pq"}, {"wallet_password", nullptr}}},
        // Defaults: a flag's false is present, the store-false flag only when given.
        {{"run", "1", "t"}, {{"verbose", false}, {"whitelist", nullptr}, {"cmd", "run"}}},
        {{"-x", "run", "1", "t"}, {{"whitelist", false}}},
        // A value given before the subcommand survives the subcommand's default.
        {{"-v", "run", "1", "t"}, {{"verbose", true}}},
        {{"run", "-v", "1", "t"}, {{"verbose", true}}},
        {{"run", "1", "t", "a", "b"}, {{"count", "1"}, {"target", "t"}, {"rest", {"a", "b"}}}},
        {{"run", "1", "t"}, {{"rest", json::array()}}},
        {{"run", "-1", "1", "t"}, {{"one", true}, {"count", "1"}}},
        {{"run", "--", "-v", "-1"}, {{"count", "-v"}, {"target", "-1"}, {"verbose", false}}},
        {{"run", "-", "t"}, {{"count", "-"}}},
        {{"run", "-a b", "t"}, {{"count", "-a b"}}},
        {{"-n", "12", "run", "1", "t"}, {{"num", 12}}},
        {{"-n12", "run", "1", "t"}, {{"num", 12}}},
        {{"-s", "b", "run", "1", "t"}, {{"s", "b"}}},
        // Optional positionals leave the words the required one needs.
        {{"opt", "z"}, {{"last", "z"}, {"first", nullptr}, {"second", nullptr}}},
        {{"opt", "y", "z"}, {{"first", "y"}, {"last", "z"}, {"second", nullptr}}},
        {{"opt", "x", "y", "z"}, {{"first", "x"}, {"second", "y"}, {"last", "z"}}},
        {{"opt", "w", "x", "y", "z"}, {{"cfg", "z"}, {"last", "y"}}},
    };
    // One const parser serves all the cases, so a parse must leave nothing behind that the next
    // one could see.
    const ArgumentParser p = make_parser();
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.argv).dump());
        ParseResult r;
        // The assertion is fatal: an unexpected UsageError or HelpRequested ends the test here,
        // before `r` could be compared with stale or empty values.
        ASSERT_NO_THROW(r = p.parse_args(c.argv));
        for (const auto& [key, want] : c.expected.items()) {
            // A null stands for "absent", so presence is tested with has(). For other values a
            // missing key reads as null, which differs from `want` and fails the comparison
            // without throwing.
            if (want.is_null())
                EXPECT_FALSE(r.has(key)) << key;
            else
                EXPECT_EQ(r.values.value(key, json()), want) << key;
        }
    }
}

// `prog` is the full name of the parser that reports the error: "prog run" when the mistake is
// found in the subcommand's words, "prog" when the top parser finds it.
struct ErrorCase {
    std::vector<std::string> argv;
    std::string prog;
    std::string message;
};

// Besides the messages, the cases fix that long options are not completed from a prefix ("--verbo"
// and "--wal" stay unrecognized), that unknown words are gathered into one message, and that a
// value is not taken from a word that is itself an option ("-w", "-v").
TEST(ArgParse, UsageErrors) {
    const std::vector<ErrorCase> cases = {
        {{"run", "1"}, "prog run", "the following arguments are required: target"},
        {{"run"}, "prog run", "the following arguments are required: count, target"},
        {{"opt", "w", "x", "y", "z", "extra"}, "prog opt", "unrecognized arguments: extra"},
        {{"run", "1", "t", "--verbo"}, "prog run", "unrecognized arguments: --verbo"},
        {{"--wal", "run", "1", "t", "--x"}, "prog", "unrecognized arguments: --wal --x"},
        // A negative number is an option word where the parser has one like it.
        {{"run", "1", "t", "-5"}, "prog run", "unrecognized arguments: -5"},
        {{"-w"}, "prog", "argument -w/--wallet: expected one argument"},
        {{"-w", "-v", "run", "1", "t"}, "prog", "argument -w/--wallet: expected one argument"},
        {{"-n", "abc"}, "prog", "argument -n/--num: invalid int value: 'abc'"},
        {{"-k", "1"}, "prog", "argument -k: bad k"},
        {{"-s", "c"}, "prog", "argument -s: invalid choice: 'c' (choose from 'a', 'b')"},
        {{"--verbose=x"}, "prog", "argument -v/--verbose: ignored explicit argument 'x'"},
        {{"-vv"}, "prog", "argument -v/--verbose: ignored explicit argument 'v'"},
        {{"nope"}, "prog", "argument cmd: invalid choice: 'nope' (choose from 'run', 'opt')"},
    };
    const ArgumentParser p = make_parser();
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.argv).dump());
        try {
            p.parse_args(c.argv);
            // A non-fatal failure, so the remaining cases still run when one command line is
            // accepted by mistake.
            ADD_FAILURE() << "no error";
        } catch (const UsageError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.prog, c.prog);
            EXPECT_EQ(e.full_text(), e.usage + c.prog + ": error: " + c.message + "\n");
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The space after the name makes the usage go on past the program's name.
            EXPECT_EQ(e.usage.rfind("usage: " + c.prog + " ", 0), 0u) << e.usage;
        }
    }
}

TEST(ArgParse, SourcesAndSecrets) {
    const ArgumentParser p = make_parser();
    ParseResult r = p.parse_args({"-wp", "s", "-v", "run", "1", "t", "a", "b"});
    // Sources are indexes into the whole argument list, counted on through the subcommand: -wp 0,
    // s 1, -v 2, run 3, 1 4, t 5, a 6, b 7. An option with a value records the value's word, a
    // flag records its own.
    EXPECT_EQ(r.sources.at("wallet_password"), std::vector<size_t>{1});
    EXPECT_EQ(r.sources.at("verbose"), std::vector<size_t>{2});
    EXPECT_EQ(r.sources.at("count"), std::vector<size_t>{4});
    EXPECT_EQ(r.sources.at("rest"), (std::vector<size_t>{6, 7}));
    // Filled from the `secret` mark set in make_parser, by key and not by option string.
    EXPECT_EQ(r.secrets, std::set<std::string>{"wallet_password"});
    EXPECT_EQ(r.subcommands, std::vector<std::string>{"run"});
    r = p.parse_args({"--walletpassword=s", "run", "1", "t"});
    // With the "=" form the value sits in the option's own word, so the index is 0 where the
    // two-word form above gave 1.
    EXPECT_EQ(r.sources.at("wallet_password"), std::vector<size_t>{0});
}

TEST(ArgParse, DefaultSubcommand) {
    ArgumentParser p = make_parser();
    p.set_default_subparser("opt");
    // {"z"} is parsed as if it were {"opt", "z"}, so "z" becomes the required "last" and "cmd" is
    // still filled in.
    EXPECT_EQ(p.parse_args({"z"}).values.at("cmd"), "opt");
    EXPECT_EQ(p.parse_args({"y", "z"}).values.at("first"), "y");
    // A word naming a subcommand anywhere, or a help request, prevents the insertion.
    EXPECT_EQ(p.parse_args({"run", "1", "t"}).values.at("cmd"), "run");
    EXPECT_THROW(p.parse_args({"-h"}), HelpRequested);
    try {
        p.parse_args({"-h"});
    } catch (const HelpRequested& h) {
        // The "commands:" heading shows that the help came from the top parser and not from the
        // default subcommand. The EXPECT_THROW above has already established that this call
        // throws.
        EXPECT_NE(h.help.find("commands:"), std::string::npos);
    }
}

TEST(ArgParse, HelpTexts) {
    const ArgumentParser p = make_parser();
    // Help arrives only through the exception. If a parse did not throw HelpRequested, its string
    // would stay empty and the searches below would fail.
    std::string top, run, opt;
    try {
        p.parse_args({"-h"});
    } catch (const HelpRequested& h) {
        top = h.help;
    }
    try {
        p.parse_args({"run", "-h"}); // before the missing positionals are noticed
    } catch (const HelpRequested& h) {
        run = h.help;
    }
    try {
        p.parse_args({"opt", "--help"});
    } catch (const HelpRequested& h) {
        opt = h.help;
    }
    EXPECT_EQ(top.rfind("usage: prog [-h] [-v] [-w WALLET_PATH] [-wp WALLET_PASSWORD]", 0), 0u)
        << top;
    EXPECT_NE(top.find("\nA test program.\n"), std::string::npos);
    // Help text starts at column 24. The option part here is 38 characters long, so its help moves
    // to the next line, indented by 24 blanks; the 15 characters of "  -v, --verbose" leave room
    // on the same line.
    EXPECT_NE(top.find("  -w WALLET_PATH, --wallet WALLET_PATH\n                        wallet "
                       "path\n"),
              std::string::npos)
        << top;
    EXPECT_NE(top.find("  -v, --verbose         be chatty\n"), std::string::npos) << top;
    // Choices take the place of the upper-case value name that "-w" shows.
    EXPECT_NE(top.find("  -s {a,b}              a choice\n"), std::string::npos) << top;
    EXPECT_NE(top.find("  run                   Run it. More.\n"), std::string::npos) << top;
    // The epilog with its newline is 17 characters and has to be the very end. The size is tested
    // first because substr would throw if the subtraction wrapped around.
    EXPECT_TRUE(top.size() > 17 && top.substr(top.size() - 17) == "The epilog text.\n") << top;

    EXPECT_EQ(run.rfind("usage: prog run [-h] [-v] [-1] count target [rest ...]\n", 0), 0u) << run;
    EXPECT_NE(run.find("\nRuns the thing.\n"), std::string::npos);
    EXPECT_NE(run.find("positional arguments:\n  count                 how many\n"),
              std::string::npos)
        << run;
    EXPECT_NE(opt.find("configuration variables:\n  (set elsewhere)\n\n  cfg                   "
                       "config word\n"),
              std::string::npos)
        << opt;
    EXPECT_NE(opt.find("[first] [second] last [cfg]"), std::string::npos) << opt;
}

// A subcommand declared on first use parses and helps as one declared at once, and is declared
// only when a command line names it, once.
TEST(ArgParse, SubcommandDeclaredOnFirstUse) {
    // Declared before the parser that holds its address, so it is also destroyed after it.
    int declared = 0;
    const ArgumentParser lazy = make_parser(&declared);
    const ArgumentParser eager = make_parser();
    // Gives the help text, or an empty string when the parse succeeds. A UsageError is not caught
    // and fails the test.
    const auto help_of = [](const ArgumentParser& p, const std::vector<std::string>& argv) {
        try {
            p.parse_args(argv);
        } catch (const HelpRequested& h) {
            return h.help;
        }
        return std::string();
    };
    EXPECT_EQ(help_of(lazy, {"-h"}), help_of(eager, {"-h"}));
    EXPECT_EQ(lazy.parse_args({"opt", "z"}).values, eager.parse_args({"opt", "z"}).values);
    // Neither the top help nor parsing "opt" may run the callback: the name and the short help
    // passed to add_parser are enough to list "run".
    EXPECT_EQ(declared, 0);
    const std::vector<std::string> argv = {"-v", "run", "-1", "2", "there", "a", "b"};
    EXPECT_EQ(lazy.parse_args(argv).values, eager.parse_args(argv).values);
    EXPECT_EQ(help_of(lazy, {"run", "-h"}), help_of(eager, {"run", "-h"}));
    EXPECT_THROW(lazy.parse_args({"run", "2"}), UsageError);
    // Three parses of the lazy parser have named "run" by now, one of them failing with a
    // UsageError, and the callback ran for the first alone.
    EXPECT_EQ(declared, 1);
}

// Mistakes in the declarations are std::logic_error, kept apart from the UsageError that a user's
// words cause. Refused are an option string used twice, even under another key, an option without
// a leading dash, and a subcommand added before add_subparsers.
TEST(ArgParse, DeclarationMistakesAreRefused) {
    ArgumentParser p("prog");
    p.add_argument(flag({"-v"}, "verbose", ""));
    EXPECT_THROW(p.add_argument(flag({"-v"}, "other", "")), std::logic_error);
    EXPECT_THROW(p.add_argument(flag({"v"}, "other", "")), std::logic_error);
    EXPECT_THROW(p.add_parser("x"), std::logic_error);
}

// Double quotes are chosen only for text that has a single quote and no double quote. With both
// present the single quotes stay and the inner one is escaped; tabs and backslashes come out as
// escapes.
TEST(ArgParse, QuoteChoosesTheQuoteAndEscapes) {
    EXPECT_EQ(quote("abc"), "'abc'");
    EXPECT_EQ(quote("it's"), "\"it's\"");
    EXPECT_EQ(quote("a'b\"c"), "'a\\'b\"c'");
    EXPECT_EQ(quote("\t\\"), "'\\t\\\\'");
    EXPECT_EQ(quote(""), "''");
}

} // namespace
