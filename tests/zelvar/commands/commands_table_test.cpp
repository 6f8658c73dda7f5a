// The command table, the program's command-line parser built from it, the dispatcher's checks
// and the amount conversions.

#include <gtest/gtest.h>

#include <set>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/decimal.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/commands/commands.h"
#include "zelvar/wallet/storage.h"

namespace {

using zelvar::CallArgs;
using zelvar::Command;
using zelvar::Commands;
using zelvar::json;
using zelvar::known_commands;
namespace ap = zelvar::argparse;

// ---------------------------------------------------------------------------------------------
// The table

TEST(CommandTable, HoldsTheSixtyTwoCommandsInNameOrder) {
    // The list is compared as a whole, so a new command has to go in at its sorted place. The
    // order is by byte value, in which the underscore comes before the lower-case letters:
    // is_synchronized stands before ismine.
    const std::vector<std::string> expected = {
        "addrequest",
        "addressconvert",
        "broadcast",
        "check_mavrin_seed",
        "check_seed",
        "clearrequests",
        "commands",
        "create",
        "createmultisig",
        "createnewaddress",
        "decrypt",
        "deserialize",
        "dumpprivkeys",
        "encrypt",
        "freeze",
        "get",
        "getaddressbalance",
        "getaddresshistory",
        "getaddressunspent",
        "getalias",
        "getbalance",
        "getconfig",
        "getfeerate",
        "getmasterprivate",
        "getmerkle",
        "getmpk",
        "getprivatekeys",
        "getpubkeys",
        "getrequest",
        "getseed",
        "getservers",
        "gettransaction",
        "getunusedaddress",
        "help",
        "history",
        "importprivkey",
        "is_synchronized",
        "ismine",
        "listaddresses",
        "listcontacts",
        "listrequests",
        "listunspent",
        "make_mavrin_seed",
        "make_seed",
        "notify",
        "password",
        "payto",
        "paytomany",
        "restore",
        "rmrequest",
        "searchcontacts",
        "serialize",
        "setconfig",
        "setlabel",
        "signmessage",
        "signrequest",
        "signtransaction",
        "sweep",
        "unfreeze",
        "validateaddress",
        "verifymessage",
        "version",
    };
    std::vector<std::string> names;
    // The name is held twice, as the key of the table and inside the entry. Were they to differ, a
    // lookup by key would return an entry that calls itself something else.
    for (const auto& [name, cmd] : known_commands()) {
        EXPECT_EQ(name, cmd.name);
        names.push_back(name);
    }
    // This number is repeated by the help test in commands_test.cpp, so adding or removing a
    // command means changing both counts as well as the list above.
    EXPECT_EQ(names.size(), 62u);
    EXPECT_EQ(names, expected);
    // An unknown name ends in an exception, not in an empty entry that a caller could go on to
    // run.
    EXPECT_THROW(zelvar::get_command("nosuch"), zelvar::Error);
}

// The map lists just the commands that need something; a command not named here must have no flag
// at all. Wherever p appears, w does too, because whether a password is needed depends on the
// wallet: the dispatcher tests below switch that demand on through the wallet's storage.
TEST(CommandTable, FlagsOfEveryCommand) {
    // n: network, w: wallet, p: password.
    const std::map<std::string, std::string> flags = {
        {"addrequest", "w"},
        {"broadcast", "n"},
        {"clearrequests", "w"},
        {"createnewaddress", "w"},
        {"decrypt", "wp"},
        {"freeze", "w"},
        {"get", "w"},
        {"getaddressbalance", "n"},
        {"getaddresshistory", "n"},
        {"getaddressunspent", "n"},
        {"getalias", "w"},
        {"getbalance", "w"},
        {"getfeerate", "n"},
        {"getmasterprivate", "wp"},
        {"getmerkle", "n"},
        {"getmpk", "w"},
        {"getprivatekeys", "wp"},
        {"getpubkeys", "w"},
        {"getrequest", "w"},
        {"getseed", "wp"},
        {"getservers", "n"},
        {"gettransaction", "n"},
        {"getunusedaddress", "w"},
        {"history", "w"},
        {"importprivkey", "wp"},
        {"is_synchronized", "nw"},
        {"ismine", "w"},
        {"listaddresses", "w"},
        {"listcontacts", "w"},
        {"listrequests", "w"},
        {"listunspent", "w"},
        {"notify", "n"},
        {"password", "wp"},
        {"payto", "wp"},
        {"paytomany", "wp"},
        {"rmrequest", "w"},
        {"searchcontacts", "w"},
        {"setlabel", "w"},
        {"signmessage", "wp"},
        {"signrequest", "wp"},
        {"signtransaction", "wp"},
        {"sweep", "n"},
        {"unfreeze", "w"},
    };
    // The loop runs over the table and not over the map. A command left out of the map, or
    // misspelt in it, is therefore compared with the empty string and fails as soon as it has a
    // flag.
    for (const auto& [name, cmd] : known_commands()) {
        std::string got;
        // The letters are appended in the fixed order n, w, p, and the map has to use the same
        // order: is_synchronized is written "nw", and "wn" would not match.
        if (cmd.requires_network)
            got += 'n';
        if (cmd.requires_wallet)
            got += 'w';
        if (cmd.requires_password)
            got += 'p';
        auto it = flags.find(name);
        EXPECT_EQ(got, it == flags.end() ? "" : it->second) << name;
    }
}

// One line of text pins the names, the order, which arguments are required and the default values
// together. Required parameters stand bare, options carry their default in JSON spelling: null for
// none, "" for the empty memo, and 30.0 for the timeout of history, which shows that it is a
// floating-point default where year=0 is an integer.
TEST(CommandTable, ExactDeclarations) {
    const std::map<std::string, std::string> forms = {
        {"payto", "payto(destination, amount, fee=null, feerate=null, from_addr=null, "
                  "change_addr=null, nocheck=false, unsigned=false, password=null, "
                  "locktime=null, op_return=null, op_return_raw=null, addtransaction=false)"},
        {"paytomany", "paytomany(outputs, fee=null, feerate=null, from_addr=null, "
                      "change_addr=null, nocheck=false, unsigned=false, password=null, "
                      "locktime=null, addtransaction=false)"},
        {"listaddresses", "listaddresses(receiving=false, change=false, labels=false, "
                          "frozen=false, unused=false, funded=false, balance=false)"},
        {"history", "history(year=0, show_addresses=false, show_fiat=false, use_net=false, "
                    "timeout=30.0)"},
        {"create", "create(passphrase=null, password=null, encrypt_file=true, seed_type=null, "
                   "wallet_path=null)"},
        {"restore", "restore(text, passphrase=null, password=null, encrypt_file=true, "
                    "wallet_path=null)"},
        {"addrequest", "addrequest(amount, memo=\"\", expiration=null, force=false, "
                       "payment_url=null, index_url=null)"},
        {"make_mavrin_seed", "make_mavrin_seed(nbits=132, entropy=1, language=null)"},
        {"make_seed", "make_seed(nbits=128, language=null)"},
        {"check_seed", "check_seed(seed, entropy=1, language=null)"},
        {"sweep", "sweep(privkey, destination, fee=null, nocheck=false, imax=100)"},
        {"signtransaction", "signtransaction(tx, privkey=null, password=null)"},
        {"verifymessage", "verifymessage(address, signature, message)"},
        {"notify", "notify(address, URL)"},
        {"listrequests", "listrequests(pending=false, expired=false, paid=false)"},
        {"getmerkle", "getmerkle(txid, height)"},
        {"version", "version()"},
    };
    // Lookup with at() throws when a form names a command that the table lacks, so a stale line
    // here fails the test and is not skipped.
    for (const auto& [name, form] : forms)
        EXPECT_EQ(known_commands().at(name).to_string(), form);
}

// The short help is cut from the description at the first full stop, and the stop itself is
// dropped. A line break inside that sentence is kept, as the getfeerate line shows.
TEST(CommandTable, HelpLinesAreTheDescriptionsFirstSentence) {
    const std::map<std::string, std::string> lines = {
        {"addressconvert", "Convert to/from Legacy <-> Cash Address"},
        {"getfeerate",
         "Return current optimal fee rate per kilobyte, according\nto config settings "
         "(static/dynamic)"},
        {"check_seed", "This command is deprecated and will fail, use check_mavrin_seed instead"},
        {"dumpprivkeys", "Deprecated"},
        {"createnewaddress", "Create a new receiving address, beyond the gap limit of the wallet"},
        {"version", "Return the version of Zelvar"},
        {"is_synchronized", "return wallet synchronization status"},
        {"addrequest", "Create a payment request, using the first unused address of the wallet"},
    };
    for (const auto& [name, line] : lines)
        EXPECT_EQ(known_commands().at(name).help, line) << name;
    // These checks hold the general rule for the whole table: the help text is the start of the
    // description and has no full stop in it. The exact wording is pinned just for the sample
    // above.
    for (const auto& [name, cmd] : known_commands()) {
        // The help command is the one entry without a description. Its short help is then absent,
        // which is different from an empty string.
        if (name == "help") {
            EXPECT_FALSE(cmd.help.has_value());
            EXPECT_TRUE(cmd.description.empty());
            continue;
        }
        // This has to be an ASSERT, because the next two checks read through the optional.
        ASSERT_TRUE(cmd.help) << name;
        // rfind with position 0 looks at the start of the text and nowhere else, so the result 0
        // means "begins with".
        EXPECT_EQ(cmd.description.rfind(*cmd.help, 0), 0u) << name;
        EXPECT_EQ(cmd.help->find('.'), std::string::npos) << name;
    }
}

TEST(CommandTable, ParameterKindsSecretsAndOptionVocabulary) {
    // Both sets collect names in the form command.parameter, so that the same parameter name can
    // be treated differently in two commands: check_seed.seed and restore.text are separate
    // entries.
    std::set<std::string> json_params, secrets;
    for (const auto& [name, cmd] : known_commands()) {
        // An option and its default belong together. Unequal counts would mean an option without a
        // default or a default without an option.
        EXPECT_EQ(cmd.options.size(), cmd.defaults.size()) << name;
        for (const auto& p : cmd.params) {
            if (p.type == zelvar::ParamType::json)
                json_params.insert(name + "." + p.name);
            if (p.secret)
                secrets.insert(name + "." + p.name);
        }
        for (const auto& o : cmd.options) {
            // Options share one vocabulary, and a command may use just the names found there. A
            // new option has to be added to command_options() before a command can declare it; the
            // name "domain" is ruled out for commands altogether.
            EXPECT_TRUE(zelvar::command_options().count(o.name)) << name << " " << o.name;
            EXPECT_NE(o.name, "domain");
            if (o.secret)
                secrets.insert(name + "." + o.name);
        }
    }
    // The JSON parameters are compared as a complete set, since the kind decides how a
    // command-line word is read. If setlabel.label became JSON by accident, the label 2021 would
    // arrive as a number and not as text. The dispatcher tests below show both readings.
    EXPECT_EQ(json_params, (std::set<std::string>{"getprivatekeys.address", "paytomany.outputs",
                                                  "createmultisig.num", "createmultisig.pubkeys",
                                                  "serialize.jsontx", "getmerkle.height"}));
    // The secrets are checked by sample and not as a full set. They come from required parameters
    // (sweep.privkey) as well as from options (getseed.password), and restore.text is among them
    // because that text can be the seed words of a wallet.
    for (const char* s : {"importprivkey.privkey", "sweep.privkey", "restore.text",
                          "check_seed.seed", "check_mavrin_seed.seed", "signtransaction.privkey",
                          "create.passphrase", "password.new_password", "getseed.password"})
        EXPECT_TRUE(secrets.count(s)) << s;
    // The counter-example keeps the check honest: a table that marked everything as secret would
    // pass the loop above.
    EXPECT_FALSE(secrets.count("setlabel.label"));
}

TEST(CommandTable, MakeCommandReadsTheFlagLetters) {
    // The flag letters may come in any order, here "pnw". The fourth and fifth arguments give the
    // required parameters and the options paired with their defaults, which to_string() below
    // turns into "x(a, o=5)".
    Command c = zelvar::make_command("x", "pnw", "First part. Second part.", {{"a"}}, {{{"o"}, 5}});
    EXPECT_TRUE(c.requires_network && c.requires_wallet && c.requires_password);
    EXPECT_EQ(c.help, "First part");
    EXPECT_EQ(c.to_string(), "x(a, o=5)");
    // A description without a full stop is used whole as the short help. The parameter and option
    // lists may be left out.
    Command d = zelvar::make_command("y", "", "No full stop");
    EXPECT_EQ(d.help, "No full stop");
    EXPECT_FALSE(d.requires_network || d.requires_wallet || d.requires_password);
}

// ---------------------------------------------------------------------------------------------
// The program's parser

struct Outcome {
    int status = -1; // -1: parsed
    json values;
    std::string out; // help text
    std::string err; // usage error text
    // This is the bare error text. In err the same text follows the usage lines and the program
    // name, so a test can check the wording and the framing separately.
    std::string message;
};

// The parser is built on the first call and then shared by the tests that use it. It is const, and
// what a parse finds comes back in the result object, so one test does not affect the next.
const ap::ArgumentParser& program_parser() {
    static const ap::ArgumentParser parser = zelvar::get_parser();
    return parser;
}

// The parser answers in three ways: a normal return, HelpRequested or UsageError. They are folded
// into one Outcome whose status tells them apart: -1, 0 or 2. Another exception is not caught here
// and fails the test that caused it.
Outcome run(const std::vector<std::string>& argv) {
    Outcome o;
    try {
        // Just the values are kept. What the parser records about secrets is dropped here, which
        // is why the test of secrets further down calls the parser directly.
        o.values = program_parser().parse_args(argv).values;
    } catch (const ap::HelpRequested& h) {
        o.status = 0;
        o.out = h.help;
    } catch (const ap::UsageError& e) {
        // The status is taken from the exception class and not written as a number, so the tests
        // below that expect 2 also check that constant.
        o.status = ap::UsageError::exit_status;
        o.err = e.full_text();
        o.message = e.what();
    }
    return o;
}

struct ParseCase {
    // The words start after the program name, so an empty list stands for a command line with
    // nothing on it.
    std::vector<std::string> argv;
    json expected; // keys to compare; null: must be absent
};

// The cases are grouped by rule. Global options are accepted on either side of the subcommand, as
// with -v, and a short option may have its value attached, as in -w/x. Even so, -wp is an option
// of its own: "-wp s" gives the wallet password s and not a wallet path p.
TEST(CommandLine, ParsesTheDocumentedForms) {
    // Values are typed by the declared argument. --nbits 256 becomes a number, but amounts and
    // fees stay text, and the 0.5 inside the paytomany list comes back as the string "0.5", so no
    // amount passes through binary floating point. The word -1 depends on the subcommand: for gui
    // it is the oneserver option, for payto it is an ordinary word and becomes the amount.
    const std::vector<ParseCase> cases = {
        {{"-v", "getbalance"}, {{"verbose", true}, {"cmd", "getbalance"}}},
        {{"getbalance", "-v"}, {{"verbose", true}}},
        {{"getbalance"}, {{"verbose", false}, {"portable", false}, {"wallet_path", nullptr}}},
        {{"getbalance", "-w", "/x"}, {{"wallet_path", "/x"}}},
        {{"getbalance", "-w/x"}, {{"wallet_path", "/x"}}},
        {{"getbalance", "--wallet", "/x"}, {{"wallet_path", "/x"}}},
        {{"getbalance", "--wallet=/x"}, {{"wallet_path", "/x"}}},
        {{"-wp", "s", "daemon", "load_wallet"},
         {{"wallet_password", "s"}, {"cmd", "daemon"}, {"subcommand", "load_wallet"}}},
        {{"daemon", "start", "a", "b"}, {{"subcommand", "start"}, {"subargs", {"a", "b"}}}},
        {{"daemon"}, {{"subcommand", nullptr}, {"subargs", json::array()}}},
        {{"gui", "-1"}, {{"oneserver", true}}},
        {{"gui", "-g", "text"}, {{"gui", "text"}}},
        {{"gui"}, {{"gui", nullptr}, {"whitelist_servers_only", nullptr}, {"offline", false}}},
        {{"gui", "-x"}, {{"whitelist_servers_only", false}}},
        {{"daemon", "-s", "h:1:s", "-p", "socks5:h:9"},
         {{"server", "h:1:s"}, {"proxy", "socks5:h:9"}}},
        {{"payto", "A", "-1"}, {{"destination", "A"}, {"amount", "-1"}}},
        {{"payto", "A", "!"}, {{"amount", "!"}}},
        {{"payto", "A", "0.1"}, {{"amount", "0.1"}}},
        {{"payto", "A", "1", "-f", "0.0001", "-u"},
         {{"fee", "0.0001"}, {"unsigned", true}, {"nocheck", false}}},
        {{"payto", "A", "1"}, {{"fee", nullptr}, {"unsigned", false}}},
        {{"make_seed"}, {{"nbits", 128}}},
        {{"make_seed", "--nbits", "256", "-L", "en"}, {{"nbits", 256}, {"language", "en"}}},
        {{"history", "--year", "2020"}, {{"year", 2020}, {"timeout", 30.0}}},
        {{"paytomany", "[[\"A\", 0.5]]"}, {{"outputs", json::array({json::array({"A", "0.5"})})}}},
        {{"listaddresses", "-l", "-b"}, {{"labels", true}, {"balance", true}, {"frozen", false}}},
        {{"setlabel", "--", "-k", "v"}, {{"key", "-k"}, {"label", "v"}}},
        {{"restore", "T", "-o"}, {{"offline", true}, {"text", "T"}}},
        {{"create"}, {{"encrypt_file", true}}},
        {{"addrequest", "1", "/dir"},
         {{"amount", "1"}, {"requests_dir", "/dir"}, {"ssl_privkey", nullptr}}},
        {{"broadcast", "0100"}, {{"tx", "0100"}}},
        // No subcommand named: "gui" goes first, so a lone word becomes its url.
        {{}, {{"cmd", "gui"}}},
        {{"foo"}, {{"cmd", "gui"}, {"url", "foo"}}},
        {{"-v", "help"}, {{"cmd", "help"}, {"verbose", true}}},
    };
    for (const auto& c : cases) {
        // The trace adds the words of the current case to a failure message. Written as JSON they
        // are quoted, so empty words and spaces stay visible.
        SCOPED_TRACE(json(c.argv).dump());
        Outcome o = run(c.argv);
        // An ASSERT is needed because after a failed parse there are no values to look into. The
        // error or help text is printed to show what happened instead.
        ASSERT_EQ(o.status, -1) << o.err << o.out;
        for (const auto& [key, want] : c.expected.items()) {
            // Absent and false are different results. For gui without -x the key
            // whitelist_servers_only is missing, and with -x it is false, so a reader of the map
            // can tell "not given" from "switched off". The check therefore asks for the key and
            // not for its value.
            if (want.is_null())
                EXPECT_FALSE(o.values.contains(key)) << key;
            else
                EXPECT_EQ(o.values.value(key, json()), want) << key;
        }
    }
}

// The prog member names the parser that reports the error. Mistakes after a subcommand are
// reported under that subcommand, for example "zelvar payto", and not under the bare program name.
struct ErrorCase {
    std::vector<std::string> argv;
    std::string message;
    std::string prog;
};

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
    // Some refusals are easy to lose in a change. Long options cannot be shortened, so --verb is
    // unknown. An unknown option is reported together with the word after it, as in "-s x". A
    // twenty-digit --nbits does not fit an integer and gets the same message as letters. Since gui
    // has an option that looks like a number, -1, the word -5 is taken for an option too and not
    // for the url.
    const std::vector<ErrorCase> cases = {
        {{"gui", "-g", "foo"},
         "argument -g/--gui: invalid choice: 'foo' (choose from 'qt', 'text', 'stdio')",
         "zelvar gui"},
        {{"payto"}, "the following arguments are required: destination, amount", "zelvar payto"},
        {{"getbalance", "extra"}, "unrecognized arguments: extra", "zelvar getbalance"},
        {{"getbalance", "--verb"}, "unrecognized arguments: --verb", "zelvar getbalance"},
        {{"getbalance", "-s", "x"}, "unrecognized arguments: -s x", "zelvar getbalance"},
        {{"make_seed", "--nbits", "abc"},
         "argument --nbits: invalid int value: 'abc'",
         "zelvar make_seed"},
        {{"make_seed", "--nbits", "99999999999999999999"},
         "argument --nbits: invalid int value: '99999999999999999999'",
         "zelvar make_seed"},
        {{"paytomany", "[bad"}, "argument outputs: invalid JSON value: '[bad'", "zelvar paytomany"},
        {{"broadcast", ""}, "argument tx: empty string", "zelvar broadcast"},
        {{"payto", "A", "abc"}, "argument amount: invalid amount value: 'abc'", "zelvar payto"},
        {{"payto", "A", "1", "-f"}, "argument -f/--fee: expected one argument", "zelvar payto"},
        {{"payto", "A", "1", "--fee", "x"},
         "argument -f/--fee: invalid decimal value: 'x'",
         "zelvar payto"},
        {{"listaddresses", "--labels=x"},
         "argument -l/--labels: ignored explicit argument 'x'",
         "zelvar listaddresses"},
        {{"gui", "-5"}, "unrecognized arguments: -5", "zelvar gui"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.argv).dump());
        Outcome o = run(c.argv);
        // Status 2 separates a usage error from help (0) and from a successful parse (-1). The
        // texts compared next are filled in just for this status.
        ASSERT_EQ(o.status, 2);
        EXPECT_EQ(o.message, c.message);
        // The space after the program name matters: it makes sure that the name ends there and is
        // not the beginning of a longer subcommand.
        EXPECT_EQ(o.err.rfind("usage: " + c.prog + " ", 0), 0u) << o.err;
        const std::string tail = c.prog + ": error: " + c.message + "\n";
        // The length is tested first because the subtraction is unsigned: for a text shorter than
        // the tail it would wrap to a huge position and compare() would throw. The strict
        // comparison also demands that something, the usage part, stands before the error line.
        EXPECT_TRUE(o.err.size() > tail.size() &&
                    o.err.compare(o.err.size() - tail.size(), tail.size(), tail) == 0)
            << o.err;
    }
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
    // With -h as the first word the top-level parser answers. The rule that puts gui in front when
    // no subcommand is named does not apply here, or this would show the help of gui.
    Outcome top = run({"-h"});
    ASSERT_EQ(top.status, 0);
    const std::string epilog = "Run 'zelvar help <command>' to see the help for a command\n";
    // Taking the last characters shows that the epilog ends the text and is not merely somewhere
    // in it.
    EXPECT_EQ(top.out.substr(top.out.size() - epilog.size()), epilog);
    // Global options with their help texts, and the list of subcommands with their lines.
    for (const char* s :
         {"  -v, --verbose         Show debugging information\n",
          "  -D ZELVAR_PATH, --dir ZELVAR_PATH\n                        zelvar directory\n",
          "  -P, --portable        Use local 'zelvar_data' directory\n",
          "  -wp WALLET_PASSWORD, --walletpassword WALLET_PASSWORD\n",
          "  --forgetconfig        Forget config on exit\n",
          "  --testnet             Use Testnet\n", "  --testnet4            Use Testnet4\n",
          "  --scalenet            Use Scalenet\n", "  gui                   Run GUI (default)\n",
          "  daemon                Run Daemon\n", "  payto                 Create a transaction\n"})
        EXPECT_NE(top.out.find(s), std::string::npos) << s;

    // Help texts start in column 24. "  destination" has 13 characters and is filled up with 11
    // spaces. An option too long for that, such as -W PASSWORD, --password PASSWORD, gets a line
    // to itself, and its help follows on the next line after 24 spaces. The expected strings
    // contain these spaces, so a change of layout shows up here.
    Outcome payto = run({"payto", "-h"});
    ASSERT_EQ(payto.status, 0);
    // The usage of a subcommand repeats the global options, beginning with -v. This goes with
    // their being accepted after the subcommand, and they are listed in a group of their own at
    // the end of the expected strings.
    EXPECT_EQ(payto.out.rfind("usage: zelvar payto [-h] [-v]", 0), 0u) << payto.out;
    for (const char* s :
         {"\nCreate a transaction. ",
          "  destination           Bitcoin Cash address, contact or alias\n",
          "  amount                Amount to be sent (in BCH). Type '!' to send the\n"
          "                        maximum available.\n",
          "  -f FEE, --fee FEE     Transaction fee (absolute, in BCH)\n",
          "  -u, --unsigned        Do not sign transaction\n",
          "  -W PASSWORD, --password PASSWORD\n                        Password\n",
          "global options:\n"})
        EXPECT_NE(payto.out.find(s), std::string::npos) << s;

    // The extra words of addrequest are configuration variables and not parameters of the command.
    // The parse test above shows one of them: in "addrequest 1 /dir" the second word is stored as
    // requests_dir.
    Outcome addrequest = run({"addrequest", "--help"});
    EXPECT_NE(addrequest.out.find("configuration variables:\n  (set with setconfig/getconfig)\n"),
              std::string::npos)
        << addrequest.out;
    EXPECT_NE(addrequest.out.find("  requests_dir          directory where a bip70 file will be "
                                  "written.\n"),
              std::string::npos);

    // The permitted values take the place of the placeholder after -g, and they are the same three
    // names that the invalid-choice message lists.
    Outcome gui = run({"gui", "-h"});
    for (const char* s : {"\nRun Zelvar's Graphical User Interface.\n",
                          "  -g {qt,text,stdio}, --gui {qt,text,stdio}\n",
                          "  -1, --oneserver       connect to one server only\n",
                          "  -x, --disable_preferred_servers_only\n",
                          "  url                   bitcoin URI (or bip70 file)\n"})
        EXPECT_NE(gui.out.find(s), std::string::npos) << s;
}

TEST(CommandLine, RecordsWhereSecretsCameFrom) {
    // Besides the values, the result names the secret arguments and tells which words of the
    // command line held them. The option word -W is not one of them; it is the value after it that
    // counts.
    const auto r = program_parser().parse_args({"importprivkey", "-W", "pw", "KEY"});
    EXPECT_EQ(r.secrets, (std::set<std::string>{"password", "privkey"}));
    // Positions count from 0 over the whole list, with the subcommand included: importprivkey is
    // 0, -W is 1, pw is 2 and KEY is 3.
    EXPECT_EQ(r.sources.at("privkey"), std::vector<size_t>{3});
    EXPECT_EQ(r.sources.at("password"), std::vector<size_t>{2});
    // In the form with an equals sign, option and value share one word, so the position is that of
    // the option itself, here 0. It also shows that secrets given before the subcommand are
    // recorded.
    const auto d = program_parser().parse_args({"--walletpassword=x", "daemon", "load_wallet"});
    EXPECT_EQ(d.secrets, std::set<std::string>{"wallet_password"});
    EXPECT_EQ(d.sources.at("wallet_password"), std::vector<size_t>{0});
}

// ---------------------------------------------------------------------------------------------
// The dispatcher

class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        // The data folder lies inside the temporary directory, and the two callables answer with
        // an empty object and with no path. The settings these tests work with are thus the ones
        // given here.
        config_ = zelvar::SimpleConfig::create(
            {{"zelvar_path", (tmp_.path() / "data").string()}},
            [](const std::optional<std::filesystem::path>&) { return json::object(); },
            [] { return std::optional<std::filesystem::path>(); });
        wallet_ = zelvar::test::TestDeterministicWallet::create();
    }
    // A copy of a table entry whose handler counts its calls and returns its arguments.
    Command with_test_handler(const std::string& name) {
        // The entry is copied so that the shared table stays as it is. Flags, parameters and
        // defaults remain the real ones, and just the body is replaced, which lets the tests see
        // what the dispatcher does before a body runs.
        Command c = known_commands().at(name);
        // The handler holds a pointer to the fixture, so the copied command must not be used after
        // the test has ended.
        c.handler = [this](Commands&, const CallArgs& a) -> std::optional<json> {
            ++calls_;
            // This keeps the arguments as the dispatcher passed them on, after binding. A later
            // call overwrites them, so last_ belongs to the most recent call that got through.
            last_ = a;
            return json("ran");
        };
        return c;
    }
    // This sets the storage flag and nothing else; no password is chosen and no key is encrypted.
    // It is enough to make the dispatcher ask for a password, and since the bodies are replaced, a
    // made-up one such as "pw" will do.
    void encrypt_wallet() { wallet_->storage().put("use_encryption", true); }

    // Members are destroyed in reverse order of declaration. With the directory first, the fixture
    // lets go of its wallet and config before the folder is removed.
    zelvar::test::TempDir tmp_;
    std::shared_ptr<zelvar::SimpleConfig> config_;
    std::shared_ptr<zelvar::test::TestDeterministicWallet> wallet_;
    int calls_ = 0;
    CallArgs last_;
};

TEST_F(Dispatcher, NetworkAndWalletChecks) {
    // Neither a wallet nor a network is given, so the flags of a command decide which check stops
    // it.
    Commands offline(config_, nullptr, nullptr);
    try {
        offline.call(with_test_handler("broadcast"), CallArgs({"00"}));
        // This line is reached just when the call did not throw. The try block is used in place of
        // EXPECT_THROW because the wording matters, not just the type.
        ADD_FAILURE();
    } catch (const zelvar::Error& e) {
        EXPECT_STREQ(e.what(), "Daemon offline");
    }
    try {
        offline.call(with_test_handler("getbalance"), {});
        ADD_FAILURE();
    } catch (const zelvar::Error& e) {
        EXPECT_STREQ(e.what(), "Wallet not loaded. Use 'zelvar daemon load_wallet'");
    }
    // The network check comes first.
    try {
        offline.call(with_test_handler("is_synchronized"), {});
        ADD_FAILURE();
    } catch (const zelvar::Error& e) {
        EXPECT_STREQ(e.what(), "Daemon offline");
    }
    // The three refused calls stopped before the handler. The version command has no flags, so the
    // next line gets through with neither wallet nor network.
    EXPECT_EQ(calls_, 0);
    EXPECT_EQ(offline.call(with_test_handler("version"), {}), json("ran"));
}

TEST_F(Dispatcher, PasswordRequiredUnlessUnsigned) {
    encrypt_wallet();
    int callbacks = 0;
    // The last argument is a callback. The counts below show that it runs once for a call that
    // reaches its body and not at all for a refused one.
    Commands cmds(config_, wallet_, nullptr, [&] { ++callbacks; });
    // A missing password is reported as a returned object, unlike the network and wallet checks,
    // which throw. A caller has to look into the result to notice it.
    const json error = {{"error", "Password required"}};
    EXPECT_EQ(cmds.call(with_test_handler("getseed"), {}), error);
    EXPECT_EQ(cmds.call(with_test_handler("payto"), CallArgs({"A", "1"})), error);
    EXPECT_EQ(calls_, 0);
    EXPECT_EQ(callbacks, 0);
    // An unsigned transaction needs no private key, so unsigned=true lifts the demand for a
    // password. The earlier payto call falls under the default, false, and is refused.
    EXPECT_EQ(cmds.call(with_test_handler("payto"), CallArgs({"A", "1"}, {{"unsigned", true}})),
              json("ran"));
    EXPECT_EQ(cmds.call(with_test_handler("getseed"), CallArgs({}, {{"password", "pw"}})),
              json("ran"));
    EXPECT_EQ(calls_, 2);
    EXPECT_EQ(callbacks, 2);
    // The last call to get through was getseed, so the password seen here is the one passed to it.
    EXPECT_EQ(last_.password(), "pw");
}

TEST_F(Dispatcher, BindsParametersAndDefaults) {
    Commands cmds(config_, wallet_, nullptr);
    // The three sources of a value meet in this call: the two positional words go to destination
    // and amount in declared order, fee is given by name, and the rest comes from the defaults of
    // the table.
    cmds.call(with_test_handler("payto"), CallArgs({"A", "0.1"}, {{"fee", "0.001"}}));
    EXPECT_EQ(last_.text("destination"), "A");
    EXPECT_EQ(last_.decimal("amount")->to_string(), "0.1");
    EXPECT_EQ(last_.text("fee"), "0.001");
    EXPECT_EQ(last_.boolean("unsigned"), false); // the table's default
    // A null default counts as not given, so has() denies it. The false default of unsigned, in
    // contrast, is handed over as a value.
    EXPECT_FALSE(last_.has("locktime"));
    EXPECT_FALSE(last_.password().has_value()); // wallet without a password: absent
    // Named parameters (the form of JSON-RPC callers) are found by name too.
    cmds.call(with_test_handler("setlabel"), CallArgs({}, {{"key", "k"}, {"label", 2021}}));
    EXPECT_EQ(last_.text("key"), "k");
    // The getter turns the number into text, but the stored value stays a number. That difference
    // matters to bodies that insist on a string: encrypt refuses the message 123 when it comes as
    // a number.
    EXPECT_EQ(last_.text("label"), "2021");
    EXPECT_TRUE(last_.value("label")->is_number()); // a text check can still tell
    cmds.call(with_test_handler("make_seed"), {});
    EXPECT_EQ(last_.integer("nbits"), 128);
    // A number may arrive as text and still be read as an integer, so callers of both kinds can
    // use the same body.
    cmds.call(with_test_handler("make_seed"), CallArgs({}, {{"nbits", "256"}}));
    EXPECT_EQ(last_.integer("nbits"), 256);

    try {
        // One word fills key and leaves label open. The message names just the parameter that is
        // still missing.
        cmds.call(with_test_handler("setlabel"), CallArgs({"k"}));
        ADD_FAILURE();
    } catch (const zelvar::Error& e) {
        EXPECT_STREQ(e.what(), "Command setlabel is missing arguments: label");
    }
    // Surplus positional arguments are refused and not dropped in silence: version takes none and
    // gets one.
    EXPECT_THROW(cmds.call(with_test_handler("version"), CallArgs({1})), zelvar::Error);
    // Four calls reached the handler: payto, setlabel and make_seed twice. The two refused ones
    // added nothing.
    EXPECT_EQ(calls_, 4);
}

// Every command of the table runs a body of its own; an entry made without one is a
// programming error, never a user's "not available".
TEST_F(Dispatcher, EveryEntryHasABody) {
    for (const auto& [name, c] : known_commands())
        EXPECT_TRUE(c.handler) << name;
    Commands cmds(config_, wallet_, nullptr);
    // getbalance asks for a wallet and nothing more, and this object has one without a password.
    // The call therefore passes the other checks and it is the empty handler that stops it.
    Command c = known_commands().at("getbalance");
    c.handler = nullptr;
    EXPECT_THROW(cmds.call(c, {}), std::logic_error);
}

TEST_F(Dispatcher, RunAsksThePasswordFirst) {
    encrypt_wallet();
    Commands cmds(config_, wallet_, nullptr);
    int asked = 0;
    // This getter counts how often it is asked and answers with no password, as when the user
    // gives none.
    auto absent = [&]() -> std::optional<std::string> {
        ++asked;
        return std::nullopt;
    };
    // When no password comes back, _run ends with an empty result and the body is not started. The
    // dispatcher's own call() would have returned the "Password required" object here.
    EXPECT_EQ(cmds._run(with_test_handler("getseed"), {}, absent), std::nullopt);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(calls_, 0);
    auto given = []() -> std::optional<std::string> { return "pw"; };
    // The answer of the getter is handed to the body as the password keyword.
    EXPECT_EQ(cmds._run(with_test_handler("getseed"), {}, given), json("ran"));
    EXPECT_EQ(last_.password(), "pw");
    // Other commands are never asked and never receive the keyword.
    EXPECT_EQ(cmds._run(with_test_handler("getbalance"), {}, absent, {{"password", "x"}}),
              json("ran"));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(last_.kwargs.count("password"));
}

TEST_F(Dispatcher, RunOnWalletWithoutPasswordPassesAbsentPassword) {
    Commands cmds(config_, wallet_, nullptr);
    // The getter marks the test as failed if it is called at all, since a wallet without a
    // password gives no reason to ask.
    auto never = []() -> std::optional<std::string> {
        ADD_FAILURE() << "asked";
        return "pw";
    };
    EXPECT_EQ(cmds._run(with_test_handler("getseed"), {}, never), json("ran"));
    // The keyword is present but null. It is checked with ASSERT because at() on the next line
    // would throw for a missing key.
    ASSERT_TRUE(last_.kwargs.count("password"));
    EXPECT_TRUE(last_.kwargs.at("password").is_null());
}

TEST_F(Dispatcher, CommandLineArgumentsKeepTextUnlessDeclaredJson) {
    // The option map as the parser leaves it; every parameter word is text there.
    json options = {
        {"address", "[\"a\", \"b\"]"}, {"key", "TXID"}, {"label", "2021"}, {"message", "123"},
        {"height", "700000"},          {"txid", "T"},   {"password", "pw"}};
    // The config gets the same option map, so both sources agree on the words that the calls below
    // look up.
    auto config = zelvar::SimpleConfig::create(
        options, [](const std::optional<std::filesystem::path>&) { return json::object(); },
        [] { return std::optional<std::filesystem::path>(); });
    // The address parameter of getprivatekeys is declared as JSON. The text is parsed, and the
    // result is a single argument that is a list of two, not two arguments.
    auto a = zelvar::cmdline_call_args(known_commands().at("getprivatekeys"), options, *config);
    EXPECT_EQ(a.args, (std::vector<json>{json{"a", "b"}}));
    EXPECT_EQ(a.kwargs.at("password"), "pw");
    // Both parameters of setlabel are plain text, so the label keeps its string form. In
    // getmerkle, checked next, height is JSON and the word 700000 becomes a number. The arguments
    // follow the declared order, with txid first.
    a = zelvar::cmdline_call_args(known_commands().at("setlabel"), options, *config);
    EXPECT_EQ(a.args, (std::vector<json>{"TXID", "2021"}));
    a = zelvar::cmdline_call_args(known_commands().at("getmerkle"), options, *config);
    EXPECT_EQ(a.args, (std::vector<json>{"T", 700000}));
    // The option map has no pubkey, so just the second argument, the message, is looked at here.
    a = zelvar::cmdline_call_args(known_commands().at("encrypt"), options, *config);
    EXPECT_EQ(a.args[1], "123");
    // The password keyword comes from the option map only.
    a = zelvar::cmdline_call_args(known_commands().at("getseed"), json::object(), *config);
    EXPECT_FALSE(a.kwargs.count("password"));
}

TEST(CallArgsGetters, AcceptTextAndJson) {
    // The entries cover the two ways a value can come in, as text and as JSON, together with
    // values that fit no conversion. The twenty-digit number is larger than a 64-bit integer can
    // hold.
    CallArgs a({}, {{"n", "42"},
                    {"j", 42},
                    {"b", "True"},
                    {"f", false},
                    {"d", "0.1"},
                    {"l", json::array()},
                    {"big", "99999999999999999999"},
                    {"z", nullptr}});
    EXPECT_EQ(a.integer("n"), 42);
    EXPECT_EQ(a.integer("j"), 42);
    EXPECT_EQ(a.text("j"), "42");
    EXPECT_EQ(a.boolean("b"), true);
    EXPECT_EQ(a.boolean("f"), false);
    EXPECT_EQ(a.decimal("d")->to_string(), "0.1");
    EXPECT_EQ(a.decimal("j")->to_string(), "42");
    // Null is treated like a missing entry: value() gives nothing for it, and require() further
    // down throws.
    EXPECT_FALSE(a.value("z").has_value());
    EXPECT_FALSE(a.integer("missing").has_value());
    // Text can be made from a number, but not from a list.
    EXPECT_THROW(a.text("l"), zelvar::ValueError);
    EXPECT_THROW(a.integer("big"), zelvar::ValueError);
    // A fraction is refused as an integer and not cut to 0. In the same way the next line shows
    // that "42" is no boolean, although it is not zero.
    EXPECT_THROW(a.integer("d"), zelvar::ValueError);
    EXPECT_THROW(a.boolean("n"), zelvar::ValueError);
    EXPECT_THROW(a.require("z"), zelvar::Error);
}

// ---------------------------------------------------------------------------------------------
// Amounts and decoded transactions

TEST(CommandAmounts, DecimalCoinText) {
    // The notation follows the size of the amount. From 100 satoshis, which is 0.000001, plain
    // digits are used; below that comes an exponent, so 99 is 9.9E-7. The leading digit decides
    // and not the number of places: 110 is 0.0000011 in plain form. Zeros at the end are dropped,
    // so 150000000 is 1.5.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0"},
        {1, "1E-8"},
        {10, "1E-7"},
        {11, "1.1E-7"},
        {99, "9.9E-7"},
        {100, "0.000001"},
        {110, "0.0000011"},
        {1000, "0.00001"},
        {12345678, "0.12345678"},
        {100000000, "1"},
        {150000000, "1.5"},
        {5000000000, "50"},
        {2100000000000000, "21000000"},
        {-1, "-1E-8"},
        {-150000000, "-1.5"},
        {std::numeric_limits<int64_t>::max(), "92233720368.54775807"},
        {std::numeric_limits<int64_t>::min(), "-92233720368.54775808"},
    };
    // The two limits are part of the cases because the smallest value has no positive counterpart
    // in 64 bits. A conversion that simply negated it would overflow.
    for (const auto& [sats, text] : cases)
        EXPECT_EQ(zelvar::decimal_coin_text(sats), text) << sats;
}

TEST(CommandAmounts, SatoshisTruncatesAndKeepsMaxAndAbsent) {
    using zelvar::satoshis;
    EXPECT_EQ(satoshis(json("0.1")), 10000000);
    EXPECT_EQ(satoshis(json("1")), 100000000);
    EXPECT_EQ(satoshis(json(2)), 200000000);
    // The amount is 1.9 satoshis and is cut to 1. The negative case on the next line gives -1 and
    // not -2, so the cut goes towards zero and not downwards.
    EXPECT_EQ(satoshis(json("0.000000019")), 1);
    EXPECT_EQ(satoshis(json("-0.000000019")), -1);
    EXPECT_EQ(satoshis(json("1E-8")), 1);
    // This is the largest amount that fits, down to the last satoshi. One satoshi more is refused
    // below and does not wrap round to a negative amount.
    EXPECT_EQ(satoshis(json("92233720368.54775807")), std::numeric_limits<int64_t>::max());
    // The exclamation mark, which asks for the maximum, is handed through unchanged, and null
    // stays null. Callers of satoshis() must therefore be ready for a result that is not a number.
    EXPECT_EQ(satoshis(json("!")), "!");
    EXPECT_TRUE(satoshis(json()).is_null());
    EXPECT_THROW(satoshis(json("92233720368.54775808")), zelvar::ValueError);
    EXPECT_THROW(satoshis(json("1e30")), zelvar::ValueError);
    EXPECT_THROW(satoshis(json("abc")), zelvar::ValueError);
    EXPECT_THROW(satoshis(json(0.5)), zelvar::ValueError); // a binary fraction is refused
}

TEST(CommandDecoded, JsonSafeWritesDestinationsAsDisplayText) {
    using zelvar::Address;
    const Address a = Address::from_string("1mW6fDEMjKrDHvLvoEsaeLxSCzZBf3Bfg");
    // The first output is made from an address and the second from a bare script. The checks below
    // want text in the address field for both of them.
    const std::string hex =
        zelvar::test::TxBuilder()
            .add_p2pkh_input(std::string(64, '1'), 0, zelvar::test::test_pubkey(1))
            .add_output(a, 1000)
            .add_script_output({0x6a, 0x02, 'h', 'i'})
            .hex();
    const json j = zelvar::json_safe(zelvar::deserialize(hex));
    // The size has to be certain before the indexing below. For a const json, operator[] does not
    // check that the element exists.
    ASSERT_EQ(j.at("outputs").size(), 2u);
    // The address was given in the legacy form and comes back as a cash address without its
    // prefix. The value beside it stays a number of satoshis and is not turned into coin text.
    EXPECT_EQ(j["outputs"][0]["address"], "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6");
    EXPECT_EQ(j["outputs"][0]["value"], 1000);
    EXPECT_TRUE(j["outputs"][1]["address"].is_string());
    EXPECT_TRUE(j["inputs"][0]["address"].is_string());
    // Plain JSON all the way down: it survives a round trip through text.
    EXPECT_EQ(json::parse(j.dump()), j);
}

} // namespace
