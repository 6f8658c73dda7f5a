/*
 * Turns a list of command-line words into a ParseResult of JSON values by destination name,
 * together with the positions of the words they came from, and formats the matching usage and help
 * texts. Arguments are declared first; parse_args then runs parse_into, which hands the rest of
 * the line to a named subcommand's parser, and one State collects the results of the whole chain.
 * Subcommand parsers are built when first looked up, so add_subparsers must come before
 * add_parser, but a declaring callback may run as late as during the parse. Errors leave as
 * UsageError carrying the usage of the parser that raised them, and a help request leaves as
 * HelpRequested.
 */
#include "zelvar/base/argparse.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace zelvar::argparse {

namespace {

constexpr size_t HELP_WIDTH = 78;
// Counted from 0: help text starts after 24 columns, which hold the indent, the invocation and at
// least two blanks.
constexpr size_t HELP_POSITION = 24;

// "-5", "-1.5", "-.5": words that read as negative numbers.
bool is_negative_number(const std::string& w) {
    if (w.size() < 2 || w[0] != '-')
        return false;
    size_t i = 1;
    size_t int_digits = 0;
    while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) {
        ++i;
        ++int_digits;
    }
    if (i == w.size())
        return int_digits > 0;
    if (w[i] != '.')
        return false;
    ++i;
    size_t frac_digits = 0;
    while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) {
        ++i;
        ++frac_digits;
    }
    // Digits are needed after the point but not before it: "-.5" passes, "-5." does not, and
    // "-1e5" already failed at the 'e'.
    return i == w.size() && frac_digits > 0;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, which a plain char may hold for
    // bytes above 0x7f, hence the cast to unsigned char.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += sep;
        out += items[i];
    }
    return out;
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty())
                words.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // word is gathered.
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        words.push_back(std::move(cur));
    return words;
}

// Words of `text` (blanks and line breaks collapsed) filled into lines of at most `width`
// columns, every line starting with `indent` blanks.
std::string fill(const std::string& text, size_t width, size_t indent) {
    std::string out;
    // The column includes the indent. A word wider than the line is not split but gets a line to
    // itself, and text without words gives an empty string without even the indent.
    size_t col = 0;
    bool line_empty = true;
    for (const auto& w : split_words(text)) {
        if (line_empty) {
            out += std::string(indent, ' ') + w;
            col = indent + w.size();
            line_empty = false;
        } else if (col + 1 + w.size() > width) {
            out += '\n' + std::string(indent, ' ') + w;
            col = indent + w.size();
        } else {
            out += ' ' + w;
            col += 1 + w.size();
        }
    }
    return out;
}

std::string choices_metavar(const std::vector<std::string>& choices) {
    return "{" + join(choices, ",") + "}";
}

// Picks the placeholder for a value in usage and help: the explicit metavar, then the choices as
// "{a,b}", then the destination name, in capitals for options. An option with dest "port" thus
// shows PORT.
std::string value_metavar(const Argument& a) {
    if (!a.metavar.empty())
        return a.metavar;
    if (!a.choices.empty())
        return choices_metavar(a.choices);
    return a.is_positional() ? a.dest : upper(a.dest);
}

// The name used in error messages: options show their flags, as in "-p/--port". Unlike
// value_metavar, a positional shows its name even when it has choices.
std::string display_name(const Argument& a) {
    if (a.is_positional())
        return a.metavar.empty() ? a.dest : a.metavar;
    return join(a.flags, "/");
}

// One help entry: the invocation, then the help text from column HELP_POSITION (on the next
// line when the invocation is too wide).
std::string help_entry(const std::string& invocation, const std::string& help, size_t indent) {
    std::string out = std::string(indent, ' ') + invocation;
    // Blank help must leave here: fill would return an empty string, and the substr below would
    // throw for a start beyond its end.
    if (help.empty() || split_words(help).empty())
        return out + '\n';
    std::string body = fill(help, HELP_WIDTH, HELP_POSITION);
    // The filled body begins with 24 blanks, and the part the invocation covers is cut off. For
    // "-h, --help" at indent 2, substr(12) leaves 12 blanks before the text. The widest invocation
    // that still shares the line has 20 characters at that indent.
    if (indent + invocation.size() + 2 <= HELP_POSITION)
        out += body.substr(indent + invocation.size());
    else
        out += '\n' + body;
    return out + '\n';
}

} // namespace

// Puts text in quotes for error messages. Single quotes are the rule; double quotes are used when
// the text holds a single quote and no double one, so it's becomes "it's" without a backslash.
std::string quote(const std::string& text) {
    const bool use_double =
        text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
    const char q = use_double ? '"' : '\'';
    std::string out(1, q);
    for (unsigned char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c == static_cast<unsigned char>(q)) {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c == 0x7f) {
                // Control bytes become visible, for example \x1b for escape, so they cannot act on
                // the terminal. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text
                // readable.
                out += fmt::format("\\x{:02x}", c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += q;
    return out;
}

std::string UsageError::full_text() const {
    // The usage from format_usage already ends in a line break, so the error starts on its own
    // line.
    return usage + prog + ": error: " + std::string(what()) + "\n";
}

// Without a default, a flag that is not given leaves no entry in the result, so a reader can tell
// "absent" from false.
Argument flag(std::vector<std::string> flags, std::string dest, std::string help,
              std::optional<json> default_) {
    Argument a;
    a.flags = std::move(flags);
    a.dest = std::move(dest);
    a.action = Action::store_true;
    a.default_ = std::move(default_);
    a.help = std::move(help);
    return a;
}

Argument option(std::vector<std::string> flags, std::string dest, std::string help,
                std::optional<json> default_) {
    Argument a;
    a.flags = std::move(flags);
    a.dest = std::move(dest);
    a.action = Action::store;
    a.default_ = std::move(default_);
    a.help = std::move(help);
    return a;
}

// No flags are set; the place in the line is decided by the order in which positionals are added.
Argument positional(std::string dest, std::string help, Nargs nargs) {
    Argument a;
    a.dest = std::move(dest);
    a.nargs = nargs;
    a.help = std::move(help);
    return a;
}

// One State serves the whole line and is passed down through the subcommand parsers. The pointer
// to the parser that met the first unknown word is used within parse_args, while the root parser
// still owns its subparsers.
struct ArgumentParser::State {
    ParseResult result;
    std::vector<std::string> unrecognized;
    // The parser that met the first unrecognized word; its usage goes with the error.
    const ArgumentParser* unrecognized_by = nullptr;
};

ArgumentParser::ArgumentParser(std::string prog, std::string description, std::string epilog,
                               bool add_help)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {
    if (add_help) {
        Argument h;
        h.flags = {"-h", "--help"};
        h.dest = "help";
        h.action = Action::help;
        h.help = "show this help message and exit";
        add_argument(std::move(h));
    }
}

ArgumentParser::ArgumentParser(ArgumentParser&&) noexcept = default;
ArgumentParser& ArgumentParser::operator=(ArgumentParser&&) noexcept = default;
ArgumentParser::~ArgumentParser() = default;

ArgumentParser& ArgumentParser::add_argument(Argument arg) {
    if (arg.is_positional() && arg.dest.empty())
        throw std::logic_error("positional argument without a name");
    for (const auto& f : arg.flags) {
        if (f.size() < 2 || f[0] != '-')
            throw std::logic_error("option word must begin with '-': " + f);
        // Checked within this parser alone, so a subcommand may reuse an option word of its
        // parent.
        if (find_option(f))
            throw std::logic_error("conflicting option word: " + f);
        // Changes how this parser reads words like "-5": normally they are values, but once such a
        // word is an option, negative numbers count as options.
        if (is_negative_number(f))
            has_negative_number_options_ = true;
    }
    // A group named by an argument comes into being here with an empty description, and add_group
    // can fill that in later. Help shows the groups in the order of first mention.
    if (!arg.group.empty() && std::none_of(groups_.begin(), groups_.end(),
                                           [&](const Group& g) { return g.title == arg.group; }))
        groups_.push_back({arg.group, ""});
    arguments_.push_back(std::move(arg));
    return *this;
}

ArgumentParser& ArgumentParser::add_group(const std::string& title,
                                          const std::string& description) {
    for (auto& g : groups_)
        if (g.title == title) {
            g.description = description;
            return *this;
        }
    groups_.push_back({title, description});
    return *this;
}

// Setting the destination is what switches the parser to subcommands: from then on its first free
// word must name one.
ArgumentParser& ArgumentParser::add_subparsers(std::string dest, std::string title) {
    subparsers_dest_ = std::move(dest);
    subparsers_title_ = std::move(title);
    return *this;
}

// Registers the name without a callback and builds the parser at once, so the caller gets a
// reference on which to declare its arguments.
ArgumentParser& ArgumentParser::add_parser(const std::string& name, const std::string& help,
                                           const std::string& description) {
    add_parser(name, help, description, nullptr);
    return *find_subparser(name);
}

void ArgumentParser::add_parser(const std::string& name, const std::string& help,
                                const std::string& description,
                                std::function<void(ArgumentParser&)> declare) {
    if (!subparsers_dest_)
        throw std::logic_error("add_parser before add_subparsers");
    if (subparsers_.count(name))
        throw std::logic_error("duplicate subcommand: " + name);
    // Just the description and the callback are stored. The callback runs in find_subparser, so
    // whatever it captured must still be valid at that time.
    subparsers_.emplace(
        name, std::make_unique<Subparser>(Subparser{description, std::move(declare), {}}));
    // Keeps the order of registration, which the help and the "choose from" lists follow.
    subparser_help_.emplace_back(name, help);
}

ArgumentParser* ArgumentParser::find_subparser(const std::string& name) {
    // as_const selects the const overload; without it this method would call itself without end.
    // Casting const away is allowed because this object was reached as non-const.
    return const_cast<ArgumentParser*>(std::as_const(*this).find_subparser(name));
}

const ArgumentParser* ArgumentParser::find_subparser(const std::string& name) const {
    auto it = subparsers_.find(name);
    if (it == subparsers_.end())
        return nullptr;
    // The parent owns the subparser: building it now changes nothing the parent's callers can
    // see but the subparser itself, which nobody has looked at yet.
    Subparser& sub = *it->second;
    if (!sub.parser) {
        // The name is appended to the parent's, so the usage of a nested command shows the whole
        // chain, as in "prog wallet list".
        sub.parser = std::make_unique<ArgumentParser>(prog_ + " " + name, sub.description);
        // The parser is stored and the callback taken out before the callback runs. It therefore
        // runs once, and if it looks up its own name through the parent it gets this parser
        // instead of starting over.
        const auto declare = std::move(sub.declare);
        sub.declare = nullptr;
        if (declare)
            declare(*sub.parser);
    }
    return sub.parser.get();
}

std::vector<std::string> ArgumentParser::subparser_names() const {
    std::vector<std::string> names;
    for (const auto& [name, help] : subparser_help_)
        names.push_back(name);
    return names;
}

const Argument* ArgumentParser::find_option(const std::string& word) const {
    for (const auto& a : arguments_)
        for (const auto& f : a.flags)
            if (f == word)
                return &a;
    return nullptr;
}

// Decides whether a word is read as an option or as a value, and the order of the tests matters.
// Declared options win, so "-5" or a word with a blank is still an option if it matches one.
// Otherwise negative numbers and words with blanks are values, and what is left counts as an
// unknown option. A lone "-" is a value.
bool ArgumentParser::looks_like_option(const std::string& w) const {
    if (w.size() < 2 || w[0] != '-')
        return false;
    if (find_option(w))
        return true;
    auto eq = w.find('=');
    if (eq != std::string::npos && find_option(w.substr(0, eq)))
        return true;
    if (w[1] != '-' && find_option(w.substr(0, 2)))
        return true;
    if (is_negative_number(w))
        return has_negative_number_options_;
    if (w.find(' ') != std::string::npos)
        return false;
    return true;
}

// Throws in every case. Callers rely on this and go on as if the failed condition could not hold
// after the call.
void ArgumentParser::fail(const std::string& message) const {
    throw UsageError(prog_, format_usage(), message);
}

json ArgumentParser::convert(const Argument& arg, const std::string& word) const {
    json value;
    if (!arg.type) {
        value = word;
    } else {
        try {
            value = arg.type(word);
        } catch (const ArgumentTypeError& e) {
            // An ArgumentTypeError brings a message meant for the user, so its text is shown. It
            // must be caught before the general handler, which replaces the text with "invalid ...
            // value" and the quoted word.
            fail("argument " + display_name(arg) + ": " + e.what());
        } catch (const std::exception&) {
            fail("argument " + display_name(arg) + ": invalid " +
                 (arg.type_name.empty() ? std::string("value") : arg.type_name + " value") + ": " +
                 quote(word));
        }
    }
    if (!arg.choices.empty()) {
        // Choices are compared as text after conversion: the number 5 becomes "5" through dump.
        // Strings are taken out directly, because dump would wrap them in quotes and no choice
        // would match.
        const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        if (std::find(arg.choices.begin(), arg.choices.end(), text) == arg.choices.end()) {
            std::vector<std::string> quoted;
            for (const auto& c : arg.choices)
                quoted.push_back(quote(c));
            fail("argument " + display_name(arg) + ": invalid choice: " + quote(text) +
                 " (choose from " + join(quoted, ", ") + ")");
        }
    }
    return value;
}

void ArgumentParser::unrecognized(const std::string& word, State& st) const {
    if (st.unrecognized.empty())
        st.unrecognized_by = this;
    st.unrecognized.push_back(word);
}

// A repeated option replaces both the earlier value and its position. Values filled in from
// defaults bypass this method, so they have no entry in sources.
void ArgumentParser::store(const Argument& arg, json value, std::vector<size_t> where,
                           State& st) const {
    st.result.values[arg.dest] = std::move(value);
    st.result.sources[arg.dest] = std::move(where);
    if (arg.secret)
        st.result.secrets.insert(arg.dest);
}

ParseResult ArgumentParser::parse_args(std::vector<std::string> words) const {
    // When the line neither asks for help nor contains a subcommand name, the default one is put
    // in front. That subcommand then reads the whole line, options included, and the recorded
    // positions count the inserted word. Counting names does not build the subparsers.
    if (default_subparser_ && subparsers_dest_) {
        const bool wants_help = std::any_of(
            words.begin(), words.end(), [](const auto& w) { return w == "-h" || w == "--help"; });
        const bool names_one = std::any_of(
            words.begin(), words.end(), [this](const auto& w) { return subparsers_.count(w) > 0; });
        if (!wants_help && !names_one)
            words.insert(words.begin(), *default_subparser_);
    }
    State st;
    parse_into(words, 0, false, st);
    // Reported after the whole chain has parsed, so a missing required argument or a bad value is
    // reported before unknown words.
    if (!st.unrecognized.empty())
        st.unrecognized_by->fail("unrecognized arguments: " + join(st.unrecognized, " "));
    // The result is a member of the local State, which a plain return would copy; the move avoids
    // that.
    return std::move(st.result);
}

// Reads words[start..] into `st` for this parser, handing the rest of the line to the
// subcommand it names, if any. Until a "--", words that look like options are matched against
// this parser's own: by the whole word, as "--name=value", or as a short flag with its value
// attached ("-xVALUE"); an option that takes a value and has none attached takes the next word
// unless that is "--" or looks like an option. Help ends the parse at once. When this parser
// has subcommands, its first free word must name one, and that subcommand reads everything
// after it (recursively); otherwise the free words go to the positionals. Unknown words are
// collected rather than refused, so that one error lists them all, with the usage of the
// parser that met the first.
void ArgumentParser::parse_into(const std::vector<std::string>& words, size_t start,
                                bool after_dashdash, State& st) const {
    // Free words keep their index in the line, which becomes the position recorded for the
    // positional that takes them.
    std::vector<std::pair<std::string, size_t>> free_words;
    const size_t n = words.size();
    for (size_t i = start; i < n; ++i) {
        const std::string& w = words[i];
        // The first "--" is dropped. Once it has been seen, a further "--" is an ordinary free
        // word.
        if (!after_dashdash && w == "--") {
            after_dashdash = true;
            continue;
        }
        if (!after_dashdash && looks_like_option(w)) {
            const Argument* a = find_option(w);
            std::optional<std::string> explicit_arg;
            if (!a) {
                // The "=" form is tried before the attached form. For "-p=80" this finds "-p" with
                // the value "80"; the other order would give "=80".
                auto eq = w.find('=');
                if (eq != std::string::npos && (a = find_option(w.substr(0, eq))))
                    explicit_arg = w.substr(eq + 1);
            }
            if (!a && w[1] != '-' && (a = find_option(w.substr(0, 2))))
                explicit_arg = w.substr(2);
            if (!a) {
                unrecognized(w, st);
                continue;
            }
            // Short flags cannot be bundled: "-vq" is read as "-v" with the value "q" and is
            // refused here if "-v" takes no value.
            if (a->action != Action::store && explicit_arg)
                fail("argument " + display_name(*a) + ": ignored explicit argument " +
                     quote(*explicit_arg));
            switch (a->action) {
            case Action::help:
                // Errors in earlier words have already been thrown, while unknown words collected
                // so far are dropped with the State.
                throw HelpRequested(format_help());
            case Action::store_true:
                store(*a, true, {i}, st);
                break;
            case Action::store_false:
                store(*a, false, {i}, st);
                break;
            case Action::store: {
                // Records the word that holds the value. For "--port 80" at positions 2 and 3 this
                // is 3; for "--port=80" at position 2 it is 2.
                size_t where = i;
                std::string value;
                // An attached value may be empty: "--name=" stores an empty string and does not
                // take the next word.
                if (explicit_arg) {
                    value = *explicit_arg;
                } else if (i + 1 < n && words[i + 1] != "--" && !looks_like_option(words[i + 1])) {
                    where = ++i;
                    value = words[i];
                } else {
                    fail("argument " + display_name(*a) + ": expected one argument");
                }
                store(*a, convert(*a, value), {where}, st);
                break;
            }
            }
            continue;
        }
        if (subparsers_dest_) {
            const ArgumentParser* sub = find_subparser(w);
            if (!sub) {
                std::vector<std::string> quoted;
                for (const auto& name : subparser_names())
                    quoted.push_back(quote(name));
                fail("argument " + *subparsers_dest_ + ": invalid choice: " + quote(w) +
                     " (choose from " + join(quoted, ", ") + ")");
            }
            // Stored before the recursion, so subcommands lists the outermost name first. If the
            // line has no free word, no subcommand is chosen and the destination stays unset.
            st.result.values[*subparsers_dest_] = w;
            st.result.sources[*subparsers_dest_] = {i};
            st.result.subcommands.push_back(w);
            // A "--" seen before the subcommand stays in force inside it. After the break this
            // parser still fills in its own defaults, so where both declare a default for the same
            // destination, the subcommand's is already there and stays.
            sub->parse_into(words, i + 1, after_dashdash, st);
            break;
        }
        free_words.emplace_back(w, i);
    }

    // Positionals take words in order; an optional or repeated one leaves enough words for the
    // required ones after it.
    std::vector<const Argument*> positionals;
    for (const auto& a : arguments_)
        if (a.is_positional())
            positionals.push_back(&a);
    size_t next = 0;
    std::vector<std::string> missing;
    for (size_t k = 0; k < positionals.size(); ++k) {
        const Argument& a = *positionals[k];
        // Counts the later positionals that must have a word. With a repeated positional followed
        // by a required one and three free words, this is 1, so the repeated one takes two and the
        // last word is left over for the required one.
        size_t required_after = 0;
        for (size_t j = k + 1; j < positionals.size(); ++j)
            if (positionals[j]->nargs == Nargs::one)
                ++required_after;
        const size_t remaining = free_words.size() - next;
        switch (a.nargs) {
        case Nargs::one:
            if (remaining == 0) {
                // Collected rather than thrown, so that one error names the missing arguments
                // together.
                missing.push_back(display_name(a));
            } else {
                store(a, convert(a, free_words[next].first), {free_words[next].second}, st);
                ++next;
            }
            break;
        case Nargs::optional:
            if (remaining > required_after) {
                store(a, convert(a, free_words[next].first), {free_words[next].second}, st);
                ++next;
            } else if (a.default_ && !st.result.has(a.dest)) {
                // The default is stored as declared, without conversion or a check against the
                // choices.
                st.result.values[a.dest] = *a.default_;
            }
            break;
        case Nargs::zero_or_more: {
            const size_t take = remaining > required_after ? remaining - required_after : 0;
            if (take == 0) {
                // With no words to take, the destination still gets a value, an empty array if no
                // default was given, so readers find a list either way.
                if (!st.result.has(a.dest))
                    st.result.values[a.dest] = a.default_ ? *a.default_ : json::array();
                break;
            }
            json list = json::array();
            std::vector<size_t> where;
            for (size_t t = 0; t < take; ++t, ++next) {
                // Conversion and the check against the choices apply to the single words, not to
                // the list as a whole.
                list.push_back(convert(a, free_words[next].first));
                where.push_back(free_words[next].second);
            }
            store(a, std::move(list), std::move(where), st);
            break;
        }
        }
    }
    if (!missing.empty())
        fail("the following arguments are required: " + join(missing, ", "));
    // Words that no positional took are joined to the unknown options and reported with them by
    // parse_args.
    for (; next < free_words.size(); ++next)
        unrecognized(free_words[next].first, st);

    // Defaults last, so that a value given before a subcommand is never reset by it.
    for (const auto& a : arguments_)
        if (!a.is_positional() && a.default_ && !st.result.has(a.dest))
            st.result.values[a.dest] = *a.default_;
}

std::string ArgumentParser::format_usage() const {
    std::vector<std::string> parts;
    for (const auto& a : arguments_) {
        if (a.is_positional())
            continue;
        // Options appear in brackets with their first flag, ahead of the positionals whatever the
        // order of declaration.
        if (a.action == Action::store)
            parts.push_back("[" + a.flags.front() + " " + value_metavar(a) + "]");
        else
            parts.push_back("[" + a.flags.front() + "]");
    }
    for (const auto& a : arguments_) {
        if (!a.is_positional())
            continue;
        const std::string m = value_metavar(a);
        switch (a.nargs) {
        case Nargs::one:
            parts.push_back(m);
            break;
        case Nargs::optional:
            parts.push_back("[" + m + "]");
            break;
        case Nargs::zero_or_more:
            parts.push_back("[" + m + " ...]");
            break;
        }
    }
    if (subparsers_dest_)
        parts.push_back("<command> ...");

    const std::string head = "usage: " + prog_;
    std::string out = head;
    size_t col = head.size();
    const size_t indent = head.size() + 1;
    for (const auto& p : parts) {
        // Continuation lines align with the first part after the program name. The second
        // condition holds back the break while nothing stands after the head, so an overlong first
        // part stays on the first line instead of leaving it bare.
        if (col + 1 + p.size() > HELP_WIDTH && col > indent) {
            out += '\n' + std::string(indent, ' ') + p;
            col = indent + p.size();
        } else {
            out += ' ' + p;
            col += 1 + p.size();
        }
    }
    return out + '\n';
}

std::string ArgumentParser::format_help() const {
    std::string out = format_usage();
    if (!split_words(description_).empty())
        out += '\n' + fill(description_, HELP_WIDTH, 0) + '\n';

    auto invocation = [](const Argument& a) {
        if (a.is_positional())
            return value_metavar(a);
        std::vector<std::string> forms;
        // The placeholder is repeated for each flag, as in "-p PORT, --port PORT", while flags
        // without a value give "-h, --help".
        for (const auto& f : a.flags)
            forms.push_back(a.action == Action::store ? f + " " + value_metavar(a) : f);
        return join(forms, ", ");
    };
    // Writes one titled block with the arguments that pick accepts. The body is built first, so a
    // section without arguments, such as a group nobody used, leaves no title behind.
    auto section = [&](const std::string& title, const std::string& note, auto&& pick) {
        std::string body;
        for (const auto& a : arguments_)
            if (pick(a))
                body += help_entry(invocation(a), a.help, 2);
        if (body.empty())
            return;
        out += '\n' + title + ":\n";
        if (!split_words(note).empty())
            out += fill(note, HELP_WIDTH, 2) + "\n\n";
        out += body;
    };

    section("positional arguments", "",
            [](const Argument& a) { return a.group.empty() && a.is_positional(); });
    // Uses the stored names and help lines, so printing the help builds no subcommand parser.
    if (subparsers_dest_ && !subparser_help_.empty()) {
        out += '\n' + subparsers_title_ + ":\n";
        for (const auto& [name, help] : subparser_help_)
            out += help_entry(name, help, 2);
    }
    section("options", "", [](const Argument& a) { return a.group.empty() && !a.is_positional(); });
    // Arguments with a group were passed over by the two general sections, so they appear here
    // once, under their group's title.
    for (const auto& g : groups_)
        section(g.title, g.description, [&](const Argument& a) { return a.group == g.title; });
    if (!split_words(epilog_).empty())
        out += '\n' + fill(epilog_, HELP_WIDTH, 0) + '\n';
    return out;
}

} // namespace zelvar::argparse
