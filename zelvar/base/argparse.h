#pragma once
// A small table-driven command-line parser: options and positional arguments declared as data,
// subcommands that share one option map with their parent, value conversions, choices, help and
// usage texts. The program's parser is built from the command table (commands.h); nothing here
// knows about commands.
//
// Accepted forms: "-x VALUE", "-xVALUE", "--name VALUE", "--name=VALUE" and "-name=VALUE". The
// whole word is first tried as an option word, so a multi-letter single-dash option ("-wp")
// wins over "-w" with the value "p". Long options must be written in full (no prefix matching)
// and single-letter flags cannot be combined ("-lb" is "-l" given the argument "b", an error).

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelvar/base/util.h"

namespace zelvar::argparse {

// Printed to standard output with status 0 by the entry point.
class HelpRequested : public Error {
  public:
    explicit HelpRequested(std::string help_text)
        : Error("help requested", false), help(std::move(help_text)) {}
    const std::string help;
};

// A malformed command line. what() is the bare message ("unrecognized arguments: x");
// full_text() is what goes to standard error, with status 2.
class UsageError : public Error {
  public:
    UsageError(std::string prog, std::string usage, const std::string& message)
        : Error(message, false), prog(std::move(prog)), usage(std::move(usage)) {}
    // "usage: ...\n<prog>: error: <message>\n"
    std::string full_text() const;
    static constexpr int exit_status = 2;
    const std::string prog;
    const std::string usage;
};

// Thrown by a conversion to have its own text shown ("argument tx: empty string"). Any other
// exception from a conversion gives "argument X: invalid <type_name> value: 'word'".
class ArgumentTypeError : public Error {
  public:
    explicit ArgumentTypeError(const std::string& text) : Error(text, false) {}
};

enum class Action {
    store,       // takes a value
    store_true,  // flag
    store_false, // flag
    help,        // raises HelpRequested with the parser's help
};

enum class Nargs {
    one,          // exactly one word (options: their value; positionals: required)
    optional,     // positionals only: zero or one word
    zero_or_more, // positionals only: any number of words, a list
};

using Converter = std::function<json(const std::string&)>;

struct Argument {
    // Option words ("-w", "--wallet"); empty for a positional argument.
    std::vector<std::string> flags;
    // Key in the option map; for a positional, also its name in help.
    std::string dest;
    Action action = Action::store;
    Nargs nargs = Nargs::one;
    // Value when not given; absent means the key stays out of the map.
    std::optional<json> default_;
    // Conversion of the word; absent keeps the text. `type_name` names it in error texts.
    Converter type;
    std::string type_name;
    // Allowed values (compared with the converted value's text).
    std::vector<std::string> choices;
    std::string help;
    // Shown for the value in usage and help; dest in capitals when empty.
    std::string metavar;
    // Help group title; empty for the parser's default group.
    std::string group;
    // Whether the value is a secret, so the caller may warn about it appearing on a command line.
    bool secret = false;

    bool is_positional() const { return flags.empty(); }
};

// Shorthands for declaring arguments.
Argument flag(std::vector<std::string> flags, std::string dest, std::string help,
              std::optional<json> default_ = json(false));
Argument option(std::vector<std::string> flags, std::string dest, std::string help,
                std::optional<json> default_ = std::nullopt);
Argument positional(std::string dest, std::string help, Nargs nargs = Nargs::one);

struct ParseResult {
    // Option map: dest → value, only for values given or with a default.
    json values = json::object();
    // dest → indices (into the parsed word list) of the words its value came from: one for an
    // option or single positional, one per element for a repeated positional, none for a flag
    // default. A flag given records the index of its own word.
    std::map<std::string, std::vector<size_t>> sources;
    // The dests, among those given, that are declared secret.
    std::set<std::string> secrets;
    // The chain of subcommand names that were entered, outermost first.
    std::vector<std::string> subcommands;

    bool has(const std::string& dest) const { return values.contains(dest); }
};

class ArgumentParser {
  public:
    explicit ArgumentParser(std::string prog, std::string description = "", std::string epilog = "",
                            bool add_help = true);
    ArgumentParser(ArgumentParser&&) noexcept;
    ArgumentParser& operator=(ArgumentParser&&) noexcept;
    ~ArgumentParser();

    const std::string& prog() const { return prog_; }

    ArgumentParser& add_argument(Argument arg);
    // A help group with a note shown under its title; arguments name it in `group`.
    ArgumentParser& add_group(const std::string& title, const std::string& description = "");

    // Declares the subcommand slot: the first positional word names a subcommand, whose parser
    // then reads every word after it into the same option map (key `dest`).
    ArgumentParser& add_subparsers(std::string dest, std::string title = "commands");
    // Adds a subcommand (help: its line in the list; description: its own help).
    ArgumentParser& add_parser(const std::string& name, const std::string& help = "",
                               const std::string& description = "");
    // The same, with the subcommand's arguments declared by `declare` when the subcommand is first
    // looked up: a command line names one subcommand, so the others are never built.
    void add_parser(const std::string& name, const std::string& help,
                    const std::string& description, std::function<void(ArgumentParser&)> declare);
    ArgumentParser* find_subparser(const std::string& name);
    const ArgumentParser* find_subparser(const std::string& name) const;
    std::vector<std::string> subparser_names() const;
    // Inserted first unless a help option or any subcommand name is among the words.
    void set_default_subparser(std::string name) { default_subparser_ = std::move(name); }

    // Throws UsageError or HelpRequested.
    ParseResult parse_args(std::vector<std::string> words) const;

    std::string format_usage() const;
    std::string format_help() const;

  private:
    struct Group {
        std::string title;
        std::string description;
    };
    struct State;

    void parse_into(const std::vector<std::string>& words, size_t start, bool after_dashdash,
                    State& st) const;
    const Argument* find_option(const std::string& word) const;
    bool looks_like_option(const std::string& word) const;
    [[noreturn]] void fail(const std::string& message) const;
    json convert(const Argument& arg, const std::string& word) const;
    void store(const Argument& arg, json value, std::vector<size_t> where, State& st) const;
    void unrecognized(const std::string& word, State& st) const;

    std::string prog_;
    std::string description_;
    std::string epilog_;
    std::vector<Argument> arguments_;
    std::vector<Group> groups_;
    std::optional<std::string> subparsers_dest_;
    std::string subparsers_title_;
    std::vector<std::pair<std::string, std::string>> subparser_help_; // name, help, in order
    // A subcommand added with a declaring function is built on its first lookup: a command line
    // names one subcommand, and the parser of each of the others would cost every run.
    struct Subparser {
        std::string description;
        std::function<void(ArgumentParser&)> declare;
        std::unique_ptr<ArgumentParser> parser; // built, its arguments declared
    };
    std::map<std::string, std::unique_ptr<Subparser>> subparsers_;
    std::optional<std::string> default_subparser_;
    bool has_negative_number_options_ = false;
};

// Python-style quoting used in error texts: 'x', or "x" when the text holds a single quote and
// no double quote.
std::string quote(const std::string& text);

} // namespace zelvar::argparse
