/*
 * Declares the commands a user can run, builds the command line parser from them, and checks and
 * dispatches each call. The table pairs every entry with its body by name, and get_parser turns
 * the same entries into subcommands, so parser and dispatcher cannot disagree about parameters. On
 * the command line, the parsed values are read back from the configuration by cmdline_call_args
 * into a CallArgs; Commands::call then tests network, wallet, password and arguments, fills in
 * defaults and runs the handler. _run is the other way in, which first asks for a password where
 * one is needed. Names are the shared key: an option is looked up by name in command_options,
 * arg_type and CallArgs, so a rename must be made in all of them.
 */
#include "zelvar/commands/commands.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "zelvar/base/decimal.h"
#include "zelvar/base/json_depth.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar {

namespace {

// A whole number of int64_t range, with an optional sign and surrounding blanks.
std::optional<int64_t> parse_whole(std::string_view text) {
    // The stripped text is held in t because v only points into it. from_chars accepts neither
    // leading blanks nor a plus sign, so both are removed by hand; a minus sign it reads itself.
    std::string t(strip(text));
    std::string_view v = t;
    if (!v.empty() && v.front() == '+')
        v.remove_prefix(1);
    // Ends here for a blank text, a lone "+", or a second plus as in "++5".
    if (v.empty() || v.front() == '+')
        return std::nullopt;
    int64_t out = 0;
    // Success needs both tests. "12abc" parses as 12 without an error but leaves ptr before the
    // end, and 9223372036854775808 is one too large for int64_t and comes back as an error code.
    // Both give nullopt.
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || ptr != v.data() + v.size())
        return std::nullopt;
    return out;
}

// Shorthands for the table below. The type decides whether cmdline_call_args decodes a text value
// as JSON; the last field becomes the secret mark of the parser's argument.
Param text_param(std::string name) { return {std::move(name), ParamType::text, false}; }
Param json_param(std::string name) { return {std::move(name), ParamType::json, false}; }
Param secret_param(std::string name) { return {std::move(name), ParamType::text, true}; }

// A null default means "no default": the parser then declares none, and Commands::call leaves the
// option out of the arguments, so the handler finds it absent. A boolean default has a further
// effect, as it turns the option into a switch on the command line.
std::pair<Param, json> opt(std::string name, json default_ = nullptr) {
    return {text_param(std::move(name)), std::move(default_)};
}
// Same as opt, with the secret mark set. The default stays null in every use below, so leaving out
// a password or key can be told from giving one.
std::pair<Param, json> secret_opt(std::string name, json default_ = nullptr) {
    return {secret_param(std::move(name)), std::move(default_)};
}

// The table. Entries are in name order; each description begins with the command's help line.
std::map<std::string, Command> build_known_commands() {
    const auto P = text_param;
    const auto J = json_param;
    const auto S = secret_param;
    // An array, not a vector: each entry is built in place, where a vector's initializer list
    // would copy every command once more.
    Command list[] = {
        make_command("addrequest", "w",
                     "Create a payment request, using the first unused address of the wallet. "
                     "The request is stored in the wallet and written to the requests folder "
                     "when one is configured; with --force a new address is derived when none "
                     "is unused.",
                     {P("amount")},
                     {opt("memo", ""), opt("expiration"), opt("force", false), opt("payment_url"),
                      opt("index_url")}),
        make_command("addressconvert", "",
                     "Convert to/from Legacy <-> Cash Address. Takes an address in either form "
                     "and returns both forms.",
                     {P("address")}),
        make_command("broadcast", "n",
                     "Broadcast a transaction to the network. Returns whether the server "
                     "accepted it, with the transaction id or the server's error.",
                     {P("tx")}),
        make_command("check_mavrin_seed", "",
                     "Check that a Mavrin-format seed was generated with the given entropy. "
                     "The entropy factor must be the one used by make_mavrin_seed.",
                     {S("seed")}, {opt("entropy", 1), opt("language")}),
        make_command("check_seed", "",
                     "This command is deprecated and will fail, use check_mavrin_seed instead.",
                     {S("seed")}, {opt("entropy", 1), opt("language")}),
        make_command("clearrequests", "w",
                     "Remove all payment requests. Their files in the requests folder are "
                     "removed too."),
        make_command("commands", "",
                     "List of commands. The names are sorted and separated by "
                     "blanks."),
        make_command("create", "",
                     "Create a new wallet. Writes a new wallet file with a fresh seed and "
                     "returns the seed, the file's path and a message.",
                     {},
                     {secret_opt("passphrase"), secret_opt("password"), opt("encrypt_file", true),
                      opt("seed_type"), opt("wallet_path")}),
        make_command("createmultisig", "",
                     "Create multisig address. Takes the number of signatures required and a "
                     "JSON list of public keys; returns the P2SH address and its redeem script.",
                     {J("num"), J("pubkeys")}),
        make_command("createnewaddress", "w",
                     "Create a new receiving address, beyond the gap limit of the wallet."),
        make_command("decrypt", "wp",
                     "Decrypt a message encrypted with a public key. The public key must "
                     "belong to the wallet.",
                     {P("pubkey"), P("encrypted")}, {secret_opt("password")}),
        make_command("deserialize", "",
                     "Deserialize a serialized transaction. Returns its inputs and outputs as "
                     "JSON, with addresses as display text.",
                     {P("tx")}),
        make_command("dumpprivkeys", "",
                     "Deprecated. Use getprivatekeys with a list of "
                     "addresses instead."),
        make_command("encrypt", "",
                     "Encrypt a message with a public key. Returns the encrypted message as "
                     "Base64 text.",
                     {P("pubkey"), P("message")}),
        make_command("freeze", "w", "Freeze address. The coins of a frozen address are not spent.",
                     {P("address")}),
        make_command("get", "w",
                     "Return item from wallet storage. The value is returned as stored in the "
                     "wallet file.",
                     {P("key")}),
        make_command("getaddressbalance", "n",
                     "Return the balance of any address. The answer comes from the server and "
                     "is not verified.",
                     {P("address")}),
        make_command("getaddresshistory", "n",
                     "Return the transaction history of any address. The answer comes from the "
                     "server and is not verified.",
                     {P("address")}),
        make_command("getaddressunspent", "n",
                     "Returns the UTXO list of any address. The answer comes from the server "
                     "and is not verified.",
                     {P("address")}),
        make_command("getalias", "w", "Retrieve alias. Resolves an address or an OpenAlias name.",
                     {P("key")}),
        make_command("getbalance", "w",
                     "Return the balance of your wallet. Unconfirmed and unmatured amounts are "
                     "listed only when they are not zero."),
        make_command("getconfig", "",
                     "Return a configuration variable. Nothing is returned when it is not set.",
                     {P("key")}),
        make_command("getfeerate", "n",
                     "Return current optimal fee rate per kilobyte, according\n"
                     "to config settings (static/dynamic). The rate is in satoshis per kB."),
        make_command("getmasterprivate", "wp",
                     "Get master private key. Anyone who has it can spend the wallet's coins.", {},
                     {secret_opt("password")}),
        make_command("getmerkle", "n",
                     "Get Merkle branch of a transaction included in a block. The answer comes "
                     "from the server.",
                     {P("txid"), J("height")}),
        make_command("getmpk", "w",
                     "Get master public key. Nothing is returned for wallets of imported keys "
                     "or addresses."),
        make_command("getprivatekeys", "wp",
                     "Get private keys of addresses. Takes one address or a JSON list of "
                     "addresses and returns the key or the list of keys.",
                     {J("address")}, {secret_opt("password")}),
        make_command("getpubkeys", "w",
                     "Return the public keys for a wallet address. A multisig address has "
                     "several.",
                     {P("address")}),
        make_command("getrequest", "w",
                     "Return a payment request. The request is named by its address.", {P("key")}),
        make_command("getseed", "wp",
                     "Get seed phrase. Anyone who has it can restore the wallet and spend its "
                     "coins.",
                     {}, {secret_opt("password")}),
        make_command("getservers", "n",
                     "Return the list of available servers. The list is the network's current "
                     "knowledge of servers."),
        make_command("gettransaction", "n",
                     "Retrieve a transaction. The wallet's copy is used when it has one, "
                     "otherwise the server is asked.",
                     {P("txid")}),
        make_command("getunusedaddress", "w",
                     "Return the first unused address of the wallet. Nothing is returned when "
                     "every address has been used."),
        make_command("help", ""),
        make_command("history", "w",
                     "Wallet history. Lists the wallet's transactions, optionally for one year, "
                     "with addresses and fiat values.",
                     {},
                     {opt("year", 0), opt("show_addresses", false), opt("show_fiat", false),
                      opt("use_net", false), opt("timeout", 30.0)}),
        make_command("importprivkey", "wp",
                     "Import a private key. Only wallets of imported private keys can import "
                     "keys.",
                     {S("privkey")}, {secret_opt("password")}),
        make_command("is_synchronized", "wn",
                     "return wallet synchronization status. True when the wallet is up to date "
                     "with its servers."),
        make_command("ismine", "w", "Check if address is in wallet. Returns true or false.",
                     {P("address")}),
        make_command("listaddresses", "w",
                     "List wallet addresses. Returns the receiving and change addresses; use "
                     "the options to filter them or to show their balances and labels.",
                     {},
                     {opt("receiving", false), opt("change", false), opt("labels", false),
                      opt("frozen", false), opt("unused", false), opt("funded", false),
                      opt("balance", false)}),
        make_command("listcontacts", "w",
                     "Show your list of contacts. Each entry has a name, "
                     "an address and a type."),
        make_command("listrequests", "w",
                     "List the payment requests you made. Use the options to list only pending, "
                     "expired or paid requests.",
                     {}, {opt("pending", false), opt("expired", false), opt("paid", false)}),
        make_command("listunspent", "w",
                     "List unspent outputs. Returns the wallet's coins, frozen ones included."),
        make_command("make_mavrin_seed", "",
                     "Create a Mavrin-format seed. The entropy factor makes a seed that "
                     "check_mavrin_seed can verify.",
                     {}, {opt("nbits", 132), opt("entropy", 1), opt("language")}),
        make_command("make_seed", "",
                     "Create a BIP39 seed. The number of bits sets the number of words.", {},
                     {opt("nbits", 128), opt("language")}),
        make_command("notify", "n",
                     "Watch an address. Every change of the address's status is posted as JSON "
                     "to the URL.",
                     {P("address"), P("URL")}),
        make_command("password", "wp",
                     "Change wallet password. An empty new password removes the password.", {},
                     {secret_opt("password"), secret_opt("new_password")}),
        make_command("payto", "wp",
                     "Create a transaction. The transaction is returned, not broadcast; use "
                     "broadcast to send it.",
                     {P("destination"), P("amount")},
                     {opt("fee"), opt("feerate"), opt("from_addr"), opt("change_addr"),
                      opt("nocheck", false), opt("unsigned", false), secret_opt("password"),
                      opt("locktime"), opt("op_return"), opt("op_return_raw"),
                      opt("addtransaction", false)}),
        make_command("paytomany", "wp",
                     "Create a multi-output transaction. Takes a JSON list of [address, amount] "
                     "pairs; the transaction is returned, not broadcast.",
                     {J("outputs")},
                     {opt("fee"), opt("feerate"), opt("from_addr"), opt("change_addr"),
                      opt("nocheck", false), opt("unsigned", false), secret_opt("password"),
                      opt("locktime"), opt("addtransaction", false)}),
        make_command("restore", "",
                     "Restore a wallet from text. The text may be a seed phrase, a master key, "
                     "a list of addresses or a list of private keys.",
                     {S("text")},
                     {secret_opt("passphrase"), secret_opt("password"), opt("encrypt_file", true),
                      opt("wallet_path")}),
        make_command("rmrequest", "w",
                     "Remove a payment request. Returns false when there was none.",
                     {P("address")}),
        make_command("searchcontacts", "w",
                     "Search through contacts, return matching entries. Names and addresses "
                     "are compared without regard to case.",
                     {P("query")}),
        make_command("serialize", "",
                     "Create a transaction from json inputs. Inputs with a private key are "
                     "signed.",
                     {J("jsontx")}),
        make_command("setconfig", "",
                     "Set a configuration variable. A value that reads as JSON or as a literal "
                     "is stored as that value; null removes the variable.",
                     {P("key"), P("value")}),
        make_command("setlabel", "w",
                     "Assign a label to an item. The item is an address or a transaction id.",
                     {P("key"), P("label")}),
        make_command("signmessage", "wp",
                     "Sign a message with a key. The key is the one of the wallet address; the "
                     "signature is Base64 text.",
                     {P("address"), P("message")}, {secret_opt("password")}),
        make_command("signrequest", "wp",
                     "Sign payment request with an OpenAlias. The alias is taken from the "
                     "configuration.",
                     {P("address")}, {secret_opt("password")}),
        make_command("signtransaction", "wp",
                     "Sign a transaction. With --privkey the transaction is signed with that "
                     "key and no wallet is needed.",
                     {P("tx")}, {secret_opt("privkey"), secret_opt("password")}),
        make_command("sweep", "n",
                     "Sweep private keys. Moves every coin of the keys to the destination; the "
                     "transaction is returned, not broadcast.",
                     {S("privkey"), P("destination")},
                     {opt("fee"), opt("nocheck", false), opt("imax", 100)}),
        make_command("unfreeze", "w", "Unfreeze address. Its coins can be spent again.",
                     {P("address")}),
        make_command("validateaddress", "",
                     "Check that an address is valid. Returns true or false.", {P("address")}),
        make_command("verifymessage", "",
                     "Verify a signature. Checks a Base64 signature over a message against an "
                     "address.",
                     {P("address"), P("signature"), P("message")}),
        make_command("version", "", "Return the version of Zelvar."),
    };
    // Declarations and bodies live apart and are joined here by name. An entry without a body
    // makes the whole table fail on first use, whichever command was asked for, so a forgotten
    // body shows up at once and not when that command is first called.
    const auto& bodies = command_bodies();
    for (auto& c : list) {
        auto it = bodies.find(c.name);
        if (it == bodies.end())
            throw std::logic_error("command without a body: " + c.name);
        c.handler = it->second;
    }
    // The map sorts by name and serves the lookups, so the order of the entries in the list has no
    // effect on either.
    std::map<std::string, Command> table;
    for (auto& c : list) {
        // The name is copied before c is moved from. Both the map key and the error text need it
        // at a point where c may already have lost its contents.
        const std::string name = c.name;
        if (!table.emplace(name, std::move(c)).second)
            throw std::logic_error("duplicate command: " + name);
    }
    return table;
}

// The converters here and below take one word of the command line and return the JSON value the
// handler will see. A word they cannot read is refused by an exception, so a bad value stops the
// command while its line is being parsed.
json convert_whole(const std::string& word) {
    auto v = parse_whole(word);
    if (!v)
        throw ValueError("not a whole number");
    return *v;
}

// Failures of tx_from_str are rethrown as the parser's own error type with the message kept, so
// the reason reaches the parser's error handling as an argument error.
json convert_tx(const std::string& word) {
    try {
        return tx_from_str(word);
    } catch (const Error& e) {
        throw argparse::ArgumentTypeError(e.what());
    }
}

// The depth is tested first, so a text nested too deeply is refused before accept or json_decode
// reads it. Asking accept separately makes malformed text end in ValueError here, whatever
// json_decode itself would make of it.
json convert_json(const std::string& word) {
    if (!json_depth_within(word) || !json::accept(word))
        throw ValueError("not JSON");
    return json_decode(word);
}

// Returns the number as text and not as a JSON number, because a JSON number with a fraction would
// be held as a double and could lose digits. Amounts such as 0.1 have to stay exact until they
// become satoshis.
json convert_decimal(const std::string& word) {
    auto d = Decimal::parse(word);
    if (!d)
        throw ValueError("not a decimal number");
    return d->to_string();
}

// "!" stands for the maximum amount and is no number, so it must pass before the decimal check.
// Blanks around it are dropped: " ! " gives "!", the form that satoshis() also lets through.
json convert_amount(const std::string& word) {
    if (strip(word) == "!")
        return "!";
    return convert_decimal(word);
}

// Called for the top parser and again for every subcommand, so the parser knows these options on
// either level. Their short flags are therefore taken everywhere: a command's own option must not
// use -v, -D, -P, -w or -wp.
void add_global_options(argparse::ArgumentParser& p) {
    using namespace argparse;
    const std::string g = "global options";
    // Takes the argument by value, so that the group can be set on it before it is moved into the
    // parser.
    auto with_group = [&](Argument a) {
        a.group = g;
        p.add_argument(std::move(a));
    };
    with_group(flag({"-v", "--verbose"}, "verbose", "Show debugging information"));
    with_group(option({"-D", "--dir"}, "zelvar_path", "zelvar directory"));
    with_group(flag({"-P", "--portable"}, "portable", "Use local 'zelvar_data' directory"));
    with_group(option({"-w", "--wallet"}, "wallet_path", "wallet path"));
    // Built in a variable of its own, since the secret mark has to be set before the argument is
    // moved away.
    Argument wp = option({"-wp", "--walletpassword"}, "wallet_password", "Supply wallet password");
    wp.secret = true;
    with_group(std::move(wp));
    with_group(flag({"--forgetconfig"}, "forget_config", "Forget config on exit"));
    with_group(flag({"--testnet"}, "testnet", "Use Testnet"));
    with_group(flag({"--testnet4"}, "testnet4", "Use Testnet4"));
    with_group(flag({"--scalenet"}, "scalenet", "Use Scalenet"));
}

void add_network_options(argparse::ArgumentParser& p) {
    using namespace argparse;
    p.add_argument(flag({"-1", "--oneserver"}, "oneserver", "connect to one server only"));
    p.add_argument(option({"-s", "--server"}, "server",
                          "set server host:port:protocol, where protocol is either t (tcp) or s "
                          "(ssl)"));
    p.add_argument(option({"-p", "--proxy"}, "proxy",
                          "set proxy [type:]host[:port], where type is socks4,socks5 or http"));
    // The flag is worded as switching something off while its destination is the positive setting,
    // so the sense is turned round below. No default is declared, so that a line without -x does
    // not force a value on the setting.
    Argument x = flag({"-x", "--disable_preferred_servers_only"}, "whitelist_servers_only",
                      "Disables 'preferred servers only' for this session. This must be used in "
                      "conjunction with --server or --oneserver for them to work if they are "
                      "outside the whitelist in servers.json (or the user-specified whitelist).",
                      std::nullopt);
    // Giving -x must write false to whitelist_servers_only, so the action that flag() chose is
    // replaced.
    x.action = Action::store_false;
    p.add_argument(std::move(x));
}

// This is also the default subcommand, so it has to accept a line without any words of its own:
// the URL is optional and everything else is an option.
void declare_gui_arguments(argparse::ArgumentParser& p) {
    using namespace argparse;
    p.add_argument(positional("url", "bitcoin URI (or bip70 file)", Nargs::optional));
    Argument g = option({"-g", "--gui"}, "gui", "select graphical user interface");
    // A word outside this list is meant to fail while parsing. A new user interface has to be
    // added here before it can be chosen with --gui.
    g.choices = {"qt", "text", "stdio"};
    p.add_argument(std::move(g));
    p.add_argument(flag({"-o", "--offline"}, "offline", "Run offline"));
    p.add_argument(flag({"-m"}, "hide_gui", "hide GUI on startup"));
    // The seed commands use -L for their language option as well. The two do not collide, because
    // each is declared on the parser of its own subcommand and -L is not a global option.
    p.add_argument(option({"-L", "--lang"}, "language", "default language used in GUI"));
#ifdef _WIN32
    p.add_argument(option({"-O", "--qt_opengl"}, "qt_opengl",
                          "(Windows only) If using Qt gui, override the QT_OPENGL env-var with "
                          "this value (angle,software,desktop are possible overrides)"));
#endif
#ifndef __APPLE__
    p.add_argument(flag({"--qt_disable_highdpi"}, "qt_disable_highdpi",
                        "(Linux & Windows only) If using Qt gui, disable high DPI scaling",
                        std::nullopt));
#endif
    p.add_argument(flag({"-R", "--relax_warnings"}, "relaxwarn",
                        "Disables certain warnings that might be annoying during development "
                        "and/or testing"));
    add_network_options(p);
    add_global_options(p);
}

// The subcommand has no list of choices, because plugins may bring their own. An unknown word
// therefore passes the parser and is left to the code that reads it, and subargs collects any
// words after it.
void declare_daemon_arguments(argparse::ArgumentParser& p) {
    using namespace argparse;
    p.add_argument(positional(
        "subcommand",
        "start, stop, status, load_wallet, close_wallet. Other commands may be added by plugins.",
        Nargs::optional));
    p.add_argument(
        positional("subargs", "additional arguments (used by plugins)", Nargs::zero_or_more));
    add_network_options(p);
    add_global_options(p);
}

// Runs when a command line names the command, through the function that get_parser registered.
// Options and parameters come from the same Command record that call() checks, and values are
// stored under the parameter's name, which is where cmdline_call_args looks for them.
void declare_command_arguments(argparse::ArgumentParser& p, const Command& cmd) {
    using namespace argparse;
    add_global_options(p);
    // This flag is declared for the parser alone and is not in the command's option list, so
    // cmdline_call_args does not hand it on to the restore handler.
    if (cmd.name == "restore")
        p.add_argument(flag({"-o", "--offline"}, "offline", "Run offline"));
    // options and defaults are parallel lists: entry i of one belongs to entry i of the other.
    // make_command fills them together.
    for (size_t i = 0; i < cmd.options.size(); ++i) {
        const Param& o = cmd.options[i];
        const json& def = cmd.defaults[i];
        // at() throws std::out_of_range for an option without an entry in command_options. As the
        // arguments are declared late, a forgotten entry shows only once this very command is used
        // on a command line or its help is asked for.
        const auto& known = command_options().at(o.name);
        std::vector<std::string> flags;
        if (known.short_flag)
            flags.push_back(*known.short_flag);
        flags.push_back("--" + o.name);
        // A null default is not passed on as a value; the parser is told that there is no default
        // at all.
        std::optional<json> default_;
        if (!def.is_null())
            default_ = def;
        // The type of the default picks the kind of option. force, with default false, becomes a
        // bare --force; nbits, with default 128 in make_seed, takes a value as in --nbits 256.
        // Changing a default from false to null would thus turn a switch into an option that wants
        // a word.
        Argument a = def.is_boolean() ? flag(flags, o.name, known.help, default_)
                                      : option(flags, o.name, known.help, default_);
        // A switch has no word to convert, so a converter is set only for options that take a
        // value. Without one the word stays text.
        if (!def.is_boolean()) {
            if (auto t = arg_type(o.name)) {
                a.type = t->convert;
                a.type_name = t->type_name;
            }
        }
        a.secret = o.secret;
        p.add_argument(std::move(a));
    }
    // Positional words are matched in the order of declaration, so the order of params in the
    // table is the order the user types them.
    for (const auto& prm : cmd.params) {
        // Unlike options, a parameter without a description is allowed and gets an empty help
        // text; num and query are examples.
        auto it = param_descriptions().find(prm.name);
        Argument a = positional(prm.name, it == param_descriptions().end() ? "" : it->second);
        if (auto t = arg_type(prm.name)) {
            a.type = t->convert;
            a.type_name = t->type_name;
        }
        a.secret = prm.secret;
        p.add_argument(std::move(a));
    }
    // The configuration variables that a command reads are shown in its help as a group of their
    // own. They are declared as optional, so none has to be given, and after the command's own
    // parameters, which must come first in the matching of positional words.
    auto cv = config_variables().find(cmd.name);
    if (cv != config_variables().end()) {
        const std::string group = "configuration variables";
        p.add_group(group, "(set with setconfig/getconfig)");
        for (const auto& [var, help] : cv->second) {
            Argument a = positional(var, help, Nargs::optional);
            a.group = group;
            p.add_argument(std::move(a));
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Command

std::vector<std::string> Command::param_names() const {
    // Gives the names in table order. Commands::call stores this list in the CallArgs, where name
    // i labels positional value i, so the order must not be changed here.
    std::vector<std::string> out;
    for (const auto& p : params)
        out.push_back(p.name);
    return out;
}

// The names come in the order of the options list, so index i also fits defaults[i].
std::vector<std::string> Command::option_names() const {
    std::vector<std::string> out;
    for (const auto& p : options)
        out.push_back(p.name);
    return out;
}

// Returns null for an unknown name. The pointer leads into params and holds as long as this
// Command lives and its list is not changed; for commands of the known table that is the whole run
// of the process.
const Param* Command::find_param(const std::string& n) const {
    for (const auto& p : params)
        if (p.name == n)
            return &p;
    return nullptr;
}

// Searches the options alone. A name that is a positional parameter of the command gives null here
// and is found by find_param.
const Param* Command::find_option(const std::string& n) const {
    for (const auto& p : options)
        if (p.name == n)
            return &p;
    return nullptr;
}

namespace {
// A private key was given: a non-empty text.
bool privkey_given(const CallArgs& args) {
    // A null and an empty text both count as not given; any other value does count, even one that
    // is not a usable key. The key is an option of signtransaction and so sits among the keyword
    // arguments, where value() finds it even before call() has set the positional names.
    auto v = args.value("privkey");
    return v && !(v->is_string() && v->get<std::string>().empty());
}
// `unsigned` is true; a value that is no boolean leaves the password check in place.
bool unsigned_set(const CallArgs& args) {
    // boolean() throws for a value such as "maybe". Swallowing that here keeps the question of the
    // password apart from the validity of the argument, which the handler can still judge for
    // itself.
    try {
        return args.boolean("unsigned").value_or(false);
    } catch (const ValueError&) {
        return false;
    }
}
} // namespace

// The command name is tested as well as the key, because sweep and importprivkey also have a
// parameter called privkey, and there a given key does not do away with the wallet: importprivkey
// must have one to import into.
bool Command::needs_wallet(const CallArgs& args) const {
    if (name == "signtransaction" && privkey_given(args))
        return false;
    return requires_wallet;
}

bool Command::needs_password(const CallArgs& args) const {
    // Signing with a key from the arguments does not touch the wallet's own keys, so there is
    // nothing to unlock.
    if (name == "signtransaction" && privkey_given(args))
        return false;
    // An unsigned payment needs no private key. The exemption is limited to the two commands that
    // have the option, and any doubt about its value leaves the password required.
    if ((name == "payto" || name == "paytomany") && unsigned_set(args))
        return false;
    return requires_password;
}

// Writes the call form of the command, with defaults as JSON. For make_seed this gives
// make_seed(nbits=128, language=null); a text default keeps its quotes, as in memo="".
std::string Command::to_string() const {
    std::vector<std::string> parts = param_names();
    for (size_t i = 0; i < options.size(); ++i)
        parts.push_back(options[i].name + "=" + defaults[i].dump());
    std::string out = name + "(";
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i ? ", " : "") + parts[i];
    return out + ")";
}

// The flags are letters in any order: n for network, w for wallet, p for password. "wn" and "nw"
// mean the same, and other letters are ignored without an error.
Command make_command(std::string name, std::string_view flags, std::string description,
                     std::vector<Param> params, std::vector<std::pair<Param, json>> options,
                     CommandHandler handler) {
    Command c;
    c.name = std::move(name);
    c.requires_network = flags.find('n') != std::string_view::npos;
    c.requires_wallet = flags.find('w') != std::string_view::npos;
    c.requires_password = flags.find('p') != std::string_view::npos;
    c.description = std::move(description);
    // The short help is the description up to its first full stop. "Deprecated. Use getprivatekeys
    // ..." yields "Deprecated", so an abbreviation with a dot in the first sentence would cut the
    // help short. With no dot at all, find gives npos and the whole text is taken; an empty
    // description leaves help unset.
    if (!c.description.empty())
        c.help = c.description.substr(0, c.description.find('.'));
    c.params = std::move(params);
    // Splits the pairs into two lists of equal length. Other code reads defaults[i] for options[i]
    // without a check, so neither list may be filled or changed alone.
    for (auto& [p, d] : options) {
        c.options.push_back(std::move(p));
        c.defaults.push_back(std::move(d));
    }
    c.handler = std::move(handler);
    return c;
}

// Builds the table on first use; the language makes that first use safe between threads. If
// building throws, nothing is stored and the next call tries again. The entries never move
// afterwards, so references and pointers to them may be kept, as get_parser does.
const std::map<std::string, Command>& known_commands() {
    // Never destroyed: a short command would spend longer freeing the table at exit than
    // running.
    static const auto& table = *new const std::map<std::string, Command>(build_known_commands());
    return table;
}

// The name must match exactly, case included. The reference returned points into the permanent
// table and stays valid.
const Command& get_command(const std::string& name) {
    const auto& table = known_commands();
    auto it = table.find(name);
    if (it == table.end())
        throw Error("Unknown command: " + name);
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// Vocabulary

const std::map<std::string, CommandOption>& command_options() {
    // One entry serves every command that has an option of that name, so a new flag or help text
    // changes all of them: password is shared by more than ten commands. A short flag must not
    // clash with the global options or with another option of the same command.
    static const std::map<std::string, CommandOption> table = {
        {"addtransaction",
         {std::nullopt, "Whether transaction is to be used for broadcasting afterwards. Adds "
                        "transaction to the wallet"}},
        {"balance", {"-b", "Show the balances of listed addresses"}},
        {"change", {std::nullopt, "Show only change addresses"}},
        {"change_addr",
         {"-c", "Change address. Default is a spare address, or the source address if it's not "
                "in the wallet"}},
        // -D stays only because no command offers this option; it would clash with --dir.
        {"domain", {"-D", "List of addresses"}},
        {"encrypt_file",
         {std::nullopt, "Whether the file on disk should be encrypted with the provided password"}},
        {"entropy", {std::nullopt, "Custom entropy"}},
        {"expiration", {std::nullopt, "Time in seconds"}},
        {"expired", {std::nullopt, "Show only expired requests."}},
        {"fee", {"-f", "Transaction fee (absolute, in BCH)"}},
        {"feerate", {std::nullopt, "Transaction fee rate (in sat/byte)"}},
        {"force",
         {std::nullopt,
          "Create new address beyond gap limit, if no more addresses are available."}},
        {"from_addr",
         {"-F", "Source address (must be a wallet address; use sweep to spend from non-wallet "
                "address)."}},
        {"frozen", {std::nullopt, "Show only frozen addresses"}},
        {"funded", {std::nullopt, "Show only funded addresses"}},
        {"imax", {std::nullopt, "Maximum number of inputs"}},
        {"index_url",
         {std::nullopt,
          "Override the URL where you would like users to be shown the BIP70 Payment Request"}},
        {"labels", {"-l", "Show the labels of listed addresses"}},
        {"language", {"-L", "Default language for wordlist"}},
        {"locktime", {std::nullopt, "Set locktime block number"}},
        {"memo", {"-m", "Description of the request"}},
        {"nbits", {std::nullopt, "Number of bits of entropy"}},
        {"new_password", {std::nullopt, "New Password"}},
        {"nocheck", {std::nullopt, "Do not verify aliases"}},
        {"op_return",
         {std::nullopt, "Specify string data to add to the transaction as an OP_RETURN output"}},
        {"op_return_raw",
         {std::nullopt, "Specify raw hex data to add to the transaction as an OP_RETURN output "
                        "(0x6a aka the OP_RETURN byte will be auto-prepended for you so do not "
                        "include it)"}},
        {"paid", {std::nullopt, "Show only paid requests."}},
        {"passphrase", {std::nullopt, "Seed extension"}},
        {"password", {"-W", "Password"}},
        {"payment_url",
         {std::nullopt, "Optional URL where you would like users to POST the BIP70 Payment "
                        "message"}},
        {"pending", {std::nullopt, "Show only pending requests."}},
        {"privkey", {std::nullopt, "Private key. Set to '?' to get a prompt."}},
        {"receiving", {std::nullopt, "Show only receiving addresses"}},
        {"seed_type",
         {std::nullopt, "The type of seed to create, currently: 'mavrin' and 'bip39' is "
                        "supported. Default 'bip39'."}},
        {"show_addresses", {std::nullopt, "Show input and output addresses"}},
        {"show_fiat", {std::nullopt, "Show fiat value of transactions"}},
        {"timeout",
         {std::nullopt, "Timeout in seconds to wait for the overall operation to complete. "
                        "Defaults to 30.0."}},
        {"unsigned", {"-u", "Do not sign transaction"}},
        {"unused", {std::nullopt, "Show only unused addresses"}},
        {"use_net",
         {std::nullopt,
          "Go out to network for accurate fiat value and/or fee calculations for history. If "
          "not specified only the wallet's cache is used which may lead to inaccurate/missing "
          "fees and/or FX rates."}},
        {"wallet_path", {std::nullopt, "Wallet path(create/restore commands)"}},
        {"year", {std::nullopt, "Show history for a given year"}},
    };
    return table;
}

const std::map<std::string, std::string>& param_descriptions() {
    // Keyed by parameter name and shared between commands. key, for one, serves get, getconfig,
    // setlabel and others, so its text has to suit all of them. Entries may be missing; the help
    // is then empty.
    static const std::map<std::string, std::string> table = {
        {"wallet_path", "Wallet path(create/restore commands)"},
        {"privkey", "Private key. Type '?' to get a prompt."},
        {"destination", "Bitcoin Cash address, contact or alias"},
        {"address", "Bitcoin Cash address"},
        {"seed", "Seed phrase"},
        {"txid", "Transaction ID"},
        {"pos", "Position"},
        {"height", "Block height"},
        {"tx", "Serialized transaction (hexadecimal)"},
        {"key", "Variable name"},
        {"pubkey", "Public key"},
        {"message", "Clear text message. Use quotes if it contains spaces."},
        {"encrypted", "Encrypted message"},
        {"amount", "Amount to be sent (in BCH). Type '!' to send the maximum available."},
        {"requested_amount", "Requested amount (in BCH)."},
        {"outputs", "list of [\"address\", amount]"},
        {"redeem_script", "redeem script (hexadecimal)"},
    };
    return table;
}

const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& config_variables() {
    // Kept as one text because two commands show the same variable. It must be declared before the
    // table, whose initializer copies it.
    static const std::string url_rewrite_help =
        "Parameters of a text replacement that turns the local URL of a request file into the "
        "public r= part of payment URIs. Example: \"('file:///var/www/','https://example.com/')\"";
    // The outer key is a command name and the inner pairs are the variable and its help. The list
    // only feeds the parser's help group and does not itself read or set any variable.
    static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> table = {
        {"addrequest",
         {{"requests_dir", "directory where a bip70 file will be written."},
          {"ssl_privkey", "Path to your SSL private key, needed to sign the request."},
          {"ssl_chain", "Chain of SSL certificates, needed for signed requests. Put your "
                        "certificate at the top and the root CA at the end"},
          {"url_rewrite", url_rewrite_help}}},
        {"listrequests", {{"url_rewrite", url_rewrite_help}}},
    };
    return table;
}

std::optional<ArgType> arg_type(const std::string& name) {
    // Converters go by name alone, for parameters and options alike, so a name must mean the same
    // type in every command. address is the case in point: it is JSON for getprivatekeys and plain
    // text elsewhere, has no entry here, and is decoded later by cmdline_call_args.
    static const std::map<std::string, ArgType> table = {
        {"num", {convert_whole, "int"}},
        {"nbits", {convert_whole, "int"}},
        {"imax", {convert_whole, "int"}},
        {"year", {convert_whole, "int"}},
        {"entropy", {convert_whole, "int"}},
        {"locktime", {convert_whole, "int"}},
        {"tx", {convert_tx, "tx"}},
        {"pubkeys", {convert_json, "JSON"}},
        {"jsontx", {convert_json, "JSON"}},
        {"inputs", {convert_json, "JSON"}},
        {"outputs", {convert_json, "JSON"}},
        {"fee", {convert_decimal, "decimal"}},
        {"feerate", {convert_decimal, "decimal"}},
        {"timeout", {convert_decimal, "decimal"}},
        {"expiration", {convert_decimal, "decimal"}},
        {"amount", {convert_amount, "amount"}},
    };
    // No entry means that the word is kept as the text the user typed.
    auto it = table.find(name);
    if (it == table.end())
        return std::nullopt;
    return it->second;
}

// Builds a new parser on each call. The set of subcommands is fixed here, but their arguments are
// added by the functions registered below, so a single run declares arguments only for the
// subcommand it uses.
argparse::ArgumentParser get_parser() {
    argparse::ArgumentParser top("zelvar", "",
                                 "Run 'zelvar help <command>' to see the help for a command");
    add_global_options(top);
    top.add_subparsers("cmd", "commands");
    // Each subcommand's arguments are declared when a command line names it (the command table
    // lives as long as the process).
    top.add_parser("gui", "Run GUI (default)", "Run Zelvar's Graphical User Interface.",
                   declare_gui_arguments);
    top.add_parser("daemon", "Run Daemon", "", declare_daemon_arguments);
    // cmd refers to the element inside the map, so the address taken for c outlives the loop.
    // Iterating by value would leave each registered function with a pointer to a copy that is
    // gone.
    for (const auto& [name, cmd] : known_commands())
        top.add_parser(
            cmd.name, cmd.help.value_or(""), cmd.description,
            [c = &cmd](argparse::ArgumentParser& p) { declare_command_arguments(p, *c); });
    // A command line that names no subcommand is read as one for gui.
    top.set_default_subparser("gui");
    return top;
}

// ---------------------------------------------------------------------------------------------
// Amounts

std::string decimal_coin_text(int64_t sats) {
    // Moves the decimal point eight places, since one coin is 100000000 satoshis, and stays in
    // decimal arithmetic so that no digit is lost. 150000000 becomes 1.50000000 and then "1.5".
    return Decimal(sats).scaled(-8).without_trailing_zeros().to_string();
}

// The reverse of decimal_coin_text: 1.5 coins times 100000000 gives 150000000. The product is
// formed in decimal and turned into an integer last.
int64_t satoshis(const Decimal& amount) { return (amount * Decimal(COIN)).to_int64(); }

// The form for values straight from the arguments. Null stays null, so an amount that was left
// out, such as a fee, is not mistaken for zero; "!" is kept for the code that works out the
// maximum.
json satoshis(const json& amount) {
    if (amount.is_null())
        return nullptr;
    if (amount.is_string() && strip(amount.get<std::string>()) == "!")
        return "!";
    // The message shows a text as it was typed and any other value as JSON, so that a list or
    // object given by mistake can be recognised.
    auto d = decimal_from_json(amount);
    if (!d)
        throw ValueError("Invalid amount: " +
                         (amount.is_string() ? amount.get<std::string>() : amount.dump()));
    // d holds a Decimal, so this picks the overload above and does not call itself.
    return satoshis(*d);
}

json json_safe(const DecodedTransaction& decoded) {
    // The decoded form's conversion already writes every destination as its display text.
    return json(decoded);
}

// ---------------------------------------------------------------------------------------------
// CallArgs

CallArgs::CallArgs(std::vector<json> a, std::map<std::string, json> kw)
    : args(std::move(a)), kwargs(std::move(kw)) {}

// A positional value wins over a keyword of the same name. Positions get their meaning from
// names_, which Commands::call sets just before the handler runs; until then only kwargs are
// searched. With names_ {address, message}, args[1] answers to "message".
std::optional<json> CallArgs::value(const std::string& name) const {
    for (size_t i = 0; i < names_.size() && i < args.size(); ++i)
        if (names_[i] == name) {
            // A null in a position counts as not given, so the search leaves the loop and still
            // tries the keyword.
            if (args[i].is_null())
                break;
            return args[i];
        }
    auto it = kwargs.find(name);
    if (it == kwargs.end() || it->second.is_null())
        return std::nullopt;
    return it->second;
}

// Numbers and booleans are accepted as their JSON text, because a caller that sends JSON may well
// write 5 where a label "5" is meant. Lists and objects have no single text and are refused. An
// absent value gives nullopt, not an empty text.
std::optional<std::string> CallArgs::text(const std::string& name) const {
    auto v = value(name);
    if (!v)
        return std::nullopt;
    if (v->is_string())
        return v->get<std::string>();
    if (v->is_number() || v->is_boolean())
        return v->dump();
    throw ValueError(name + " must be text");
}

std::optional<int64_t> CallArgs::integer(const std::string& name) const {
    auto v = value(name);
    if (!v)
        return std::nullopt;
    // Unsigned values have to be tested first: the JSON library also counts them as integers, and
    // reading 9223372036854775808 as int64_t would silently turn it negative. Anything above the
    // int64_t maximum is refused instead.
    if (v->is_number_unsigned()) {
        if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw ValueError(name + " is out of range");
        return static_cast<int64_t>(v->get<uint64_t>());
    }
    if (v->is_number_integer())
        return v->get<int64_t>();
    // Text such as " 42 " is read with the same rules as on the command line. Text that is no
    // whole number falls through to the error below, as does a JSON 3.0, which is a floating point
    // value and not an integer.
    if (v->is_string())
        if (auto w = parse_whole(v->get<std::string>()))
            return w;
    throw ValueError(name + " must be a whole number");
}

std::optional<bool> CallArgs::boolean(const std::string& name) const {
    auto v = value(name);
    if (!v)
        return std::nullopt;
    if (v->is_boolean())
        return v->get<bool>();
    // Just 0 and 1 stand for a truth value. 2 or -1 is an error, not true, so that a number given
    // for the wrong option is noticed.
    if (v->is_number_integer() && (v->get<int64_t>() == 0 || v->get<int64_t>() == 1))
        return v->get<int64_t>() == 1;
    // Accepts the spellings of JSON and of Python literals after stripping blanks. The comparison
    // is exact, so "TRUE" or "yes" throws.
    if (v->is_string()) {
        const std::string t(strip(v->get<std::string>()));
        if (t == "true" || t == "True" || t == "1")
            return true;
        if (t == "false" || t == "False" || t == "0")
            return false;
    }
    throw ValueError(name + " must be true or false");
}

// Absent and unreadable are kept apart: the first gives nullopt, the second throws, so a mistyped
// fee cannot pass for no fee.
std::optional<Decimal> CallArgs::decimal(const std::string& name) const {
    auto v = value(name);
    if (!v)
        return std::nullopt;
    if (auto d = decimal_from_json(*v))
        return d;
    throw ValueError(name + " must be a decimal number");
}

// For a command's declared parameters, call() has already refused missing values before the
// handler starts. The check here therefore matters for options that a handler needs only in some
// cases.
json CallArgs::require(const std::string& name) const {
    auto v = value(name);
    if (!v)
        throw Error(name + " is required");
    return *v;
}

// Rebuilds the arguments of one command from the configuration, where the parsed command line is
// found under the same names. Parameters become positional values and options become keywords, the
// shape that Commands::call expects.
CallArgs cmdline_call_args(const Command& cmd, const json& config_options,
                           const SimpleConfig& config) {
    CallArgs out;
    for (const auto& p : cmd.params) {
        // A value is pushed for every parameter, even when it is null. Skipping one would shift
        // the later values onto the wrong names; a null is reported by call() as missing.
        json v = config.get(p.name);
        // A parameter with a converter, such as num or pubkeys, may already have its final type
        // and is left alone unless it is text. height and the address of getprivatekeys have no
        // converter and are decoded here.
        if (p.type == ParamType::json && v.is_string())
            v = json_decode(v.get<std::string>());
        out.args.push_back(std::move(v));
    }
    for (const auto& o : cmd.options) {
        json v;
        // Passwords are taken from config_options and not through config.get, so an item of that
        // name in the configuration is not used as the password of a command.
        if (o.name == "password" || o.name == "new_password") {
            if (config_options.is_object() && config_options.contains(o.name))
                v = config_options.at(o.name);
        } else {
            v = config.get(o.name);
        }
        // Options without a value are left out, which lets call() put in the default of the table.
        if (!v.is_null())
            out.kwargs[o.name] = std::move(v);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Commands

Commands::Commands(std::shared_ptr<SimpleConfig> config, std::shared_ptr<Abstract_Wallet> wallet,
                   std::shared_ptr<Network> network, Callback callback)
    : config_(std::move(config)), wallet_(std::move(wallet)), network_(std::move(network)),
      callback_(std::move(callback)) {}

bool Commands::wallet_uses_encryption() const {
    // Without a wallet the answer is false, so neither call() nor _run stops for a password; a
    // command that needs a wallet then fails with the message about the wallet.
    return wallet_ && wallet_->storage().use_encryption();
}

std::optional<json> Commands::call(const std::string& name, CallArgs args) {
    return call(get_command(name), std::move(args));
}

// args is a copy that belongs to this call, so defaults and names can be written into it freely.
// The tests come before any change, and the handler can rely on all of them: required network and
// wallet are there, no parameter is missing and there are no surplus positional values.
std::optional<json> Commands::call(const Command& cmd, CallArgs args) {
    if (cmd.requires_network && !network_)
        throw Error("Daemon offline");
    if (cmd.needs_wallet(args) && !wallet_)
        throw Error("Wallet not loaded. Use 'zelvar daemon load_wallet'");
    // needs_password looks at the arguments as well as the command, so an unsigned payment passes
    // without one. The password is searched among the keywords only, because it is an option and
    // not a parameter. An empty text counts as given; whether it is right is left to the handler.
    if (cmd.needs_password(args)) {
        auto pw = args.kwargs.find("password");
        const bool no_password = pw == args.kwargs.end() || pw->second.is_null();
        // This refusal is an ordinary result and not an exception, so a caller has to look for
        // "error" in the answer. The callback is not run in this case.
        if (no_password && wallet_uses_encryption())
            return json{{"error", "Password required"}};
    }
    // A surplus value would have no name in names_ and be ignored in silence. payto takes two
    // parameters, so three positional values are refused here; its options must come as keywords.
    if (args.args.size() > cmd.params.size())
        throw Error(fmt::format("Command {} takes {} positional arguments but {} were given",
                                cmd.name, cmd.params.size(), args.args.size()));
    // Collects all missing names before throwing, so one message lists them together. A parameter
    // may come by position or by keyword, and null in both places counts as missing.
    std::vector<std::string> missing;
    for (size_t i = 0; i < cmd.params.size(); ++i) {
        const bool given = i < args.args.size() && !args.args[i].is_null();
        auto kw = args.kwargs.find(cmd.params[i].name);
        if (!given && (kw == args.kwargs.end() || kw->second.is_null()))
            missing.push_back(cmd.params[i].name);
    }
    if (!missing.empty())
        throw Error(
            fmt::format("Command {} is missing arguments: {}", cmd.name, fmt::join(missing, ", ")));
    // Fills in the table's defaults, so make_mavrin_seed called without nbits runs with 132. An
    // explicit null is treated like an absent value and is replaced too. Where the default is null
    // nothing is added.
    for (size_t i = 0; i < cmd.options.size(); ++i) {
        auto it = args.kwargs.find(cmd.options[i].name);
        if ((it == args.kwargs.end() || it->second.is_null()) && !cmd.defaults[i].is_null())
            args.kwargs[cmd.options[i].name] = cmd.defaults[i];
    }
    // Makes sure that the key exists for commands with the p flag, even when the wallet has no
    // password. CallArgs::value still reports a null as absent.
    if (cmd.requires_password && !args.kwargs.count("password"))
        args.kwargs["password"] = nullptr;
    // Must happen before the handler runs, since value() cannot match positional values to names
    // without this list.
    args.names_ = cmd.param_names();
    // Table entries have had their body checked while the table was built, but a Command can also
    // be made elsewhere and passed in directly, and make_command accepts one without a handler.
    if (!cmd.handler)
        throw std::logic_error("command without a body: " + cmd.name);
    std::optional<json> result = cmd.handler(*this, args);
    // Runs after the handler has returned, whatever the result. A handler that throws skips it.
    if (callback_)
        callback_();
    return result;
}

std::optional<json> Commands::_run(const std::string& name, std::vector<json> args,
                                   const PasswordGetter& password_getter,
                                   std::map<std::string, json> kwargs) {
    return _run(get_command(name), std::move(args), password_getter, std::move(kwargs));
}

std::optional<json> Commands::_run(const Command& cmd, std::vector<json> args,
                                   const PasswordGetter& password_getter,
                                   std::map<std::string, json> kwargs) {
    json password = nullptr;
    // The password is asked for only when the wallet file is encrypted. With no wallet loaded
    // nobody is asked, and call() reports the missing wallet.
    if (cmd.requires_password && wallet_uses_encryption()) {
        // A missing getter and a getter without an answer are treated alike: the command is given
        // up and nullopt returned. A handler may return nullopt as well, so the result alone does
        // not tell the caller that the command did not run.
        std::optional<std::string> answer = password_getter ? password_getter() : std::nullopt;
        if (!answer)
            return std::nullopt;
        password = *answer;
    }
    // Whatever password the caller put in kwargs is dropped. A command with the p flag gets the
    // answer just given, or null for an unencrypted wallet; for others the key is removed, as they
    // may not declare such an option.
    if (cmd.requires_password)
        kwargs["password"] = password;
    else
        kwargs.erase("password");
    return call(cmd, CallArgs(std::move(args), std::move(kwargs)));
}

} // namespace zelvar
