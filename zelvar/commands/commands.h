#pragma once
// The program's command vocabulary: one explicit table of every user command (what it needs,
// its positional parameters, options and defaults, its help), the command-line parser built
// from that table, and `Commands`, which runs a command against a configuration, a wallet (or
// none) and a network (or none). The same table serves the command line, the daemon's JSON-RPC
// methods and the console.
//
// Adding a command body
// ---------------------
// Each command is one member of `Commands` with the signature
//     std::optional<json> name(const CallArgs& args);
// declared in the "Command bodies" section below and defined in a source file of its area. Its
// entry in the table (commands.cpp, `build_known_commands`) names it in the handler slot:
//     cmd("getbalance", "w", "Return the balance of your wallet. ...", {}, {},
//         &Commands::getbalance),
// The body reads its values through `args` (`args.text("address")`, `args.integer("nbits")`,
// `args.password()`, ...): positional parameters by their declared names, options by theirs,
// with the table's defaults already filled in. It returns absent for "no result"; inside a
// result map absence is JSON null. Errors are thrown as zelvar::Error with the user's text.
// The checks of the flags ("n", "w", "p") are made by the dispatcher before the body runs, so
// a body may rely on wallet() or network() being there when its flags say so. Every entry has
// a body: the table is not built otherwise.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/base/argparse.h"
#include "zelvar/base/hooks.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/payments/exchange_rate.h"
#include "zelvar/wallet/wallet_history.h"

namespace zelvar {

class Abstract_Wallet;
class Decimal;
class Network; // the server network manager (subsystem 4)
class SimpleConfig;
class Transaction;
class WalletNetwork;
struct DecodedTransaction;
struct KeyPair;
struct receive_request;

namespace hooks {
// A payment is about to be signed: (wallet, transaction), on the daemon or the main thread.
inline Hook<void(Abstract_Wallet&, Transaction&)> sign_tx{"sign_tx", HookThread::any};
} // namespace hooks

class Commands;
class CallArgs;

// How a positional parameter's command-line text reaches the command: as the text itself, or
// JSON-decoded where it parses (numbers with a fraction kept as exact decimal text).
enum class ParamType { text, json };

struct Param {
    std::string name;
    ParamType type = ParamType::text;
    // Keys, seeds, passwords: the entry point warns when one is given on the command line.
    bool secret = false;
};

using CommandHandler = std::function<std::optional<json>(Commands&, const CallArgs&)>;

struct Command {
    std::string name;
    bool requires_network = false;  // flag letter "n"
    bool requires_wallet = false;   // flag letter "w"
    bool requires_password = false; // flag letter "p"
    std::string description;
    // The description up to its first "."; absent without a description.
    std::optional<std::string> help;
    std::vector<Param> params;
    std::vector<Param> options;
    // The options' defaults, in the same order; null means none.
    std::vector<json> defaults;
    // Empty until the command's body is built.
    CommandHandler handler;

    std::vector<std::string> param_names() const;
    std::vector<std::string> option_names() const;
    const Param* find_param(const std::string& name) const;
    const Param* find_option(const std::string& name) const;
    // "name(param, ..., option=default, ...)" with the defaults as JSON text.
    std::string to_string() const;

    // What one call needs, which can depend on its arguments: `signtransaction` with a
    // `privkey` needs neither wallet nor password, `payto` and `paytomany` with `unsigned`
    // true need no password. Otherwise the flags answer (they stay as they are for `help`).
    bool needs_wallet(const CallArgs& args) const;
    bool needs_password(const CallArgs& args) const;
};

// An entry from its flag text ("n", "w", "p" in any combination) and description.
Command make_command(std::string name, std::string_view flags, std::string description = "",
                     std::vector<Param> params = {},
                     std::vector<std::pair<Param, json>> options = {}, CommandHandler handler = {});

// Every command, by name (62 entries).
const std::map<std::string, Command>& known_commands();
// The entry of a name; Error "Unknown command: <name>" when there is none.
const Command& get_command(const std::string& name);

// Vocabulary shared by the parser and the help texts.
struct CommandOption {
    std::optional<std::string> short_flag;
    std::string help;
};
const std::map<std::string, CommandOption>& command_options();
const std::map<std::string, std::string>& param_descriptions();
// Command → (variable, help) of the configuration settings it reads, in help order.
const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& config_variables();
// The parser's conversion of a parameter or valued option of this name, when it has one.
struct ArgType {
    argparse::Converter convert;
    std::string type_name;
};
std::optional<ArgType> arg_type(const std::string& name);

// The program's command-line parser: global options, `gui`, `daemon` and one subcommand per
// command in name order; "gui" is the default subcommand.
argparse::ArgumentParser get_parser();

// A satoshi amount in coins, as the to-scientific-string text of the exact quotient: 0, 1E-8,
// 0.000001, 1.5, 21000000.
std::string decimal_coin_text(int64_t satoshis);
// Coins to whole satoshis, truncated towards zero; ValueError beyond int64_t.
int64_t satoshis(const Decimal& amount);
// The same for a JSON amount (a number or a decimal text); null and "!" stay as they are.
json satoshis(const json& amount);

// A `setconfig` value as it is stored: JSON where the text parses, else a literal of the
// old notation where it reads as one, else the text. Null means "remove the key".
json normalize_config_value(const std::string& key, const json& value);
// The command name → body pairs of the built commands.
const std::map<std::string, CommandHandler>& command_bodies();

// A decoded transaction as plain JSON: destinations and script outputs as display texts.
json json_safe(const DecodedTransaction& decoded);

// The unsigned transaction of a `serialize` map, and the keys its inputs named (taken out of
// the inputs). Input keys beyond the known ones stay in each input's `extra`.
std::pair<std::shared_ptr<Transaction>, std::map<std::string, KeyPair>>
transaction_from_json(const json& jsontx, bool schnorr);

// The address a payee text stands for, through the wallet's contacts (contacts without a list
// when there is no wallet or it has none). Error "cannot verify alias <name>" for an alias
// answer that was not validated, unless `nocheck`.
Address resolve_payee(Abstract_Wallet* wallet, const std::string& text, bool nocheck);

// Builds the exchange-rate service of `history --show_fiat` (FxThread when empty: tests put a
// fake here). The network is null when the service must not go online.
inline std::function<std::unique_ptr<HistoryFxService>(SimpleConfig&,
                                                       std::shared_ptr<WalletNetwork>)>
    history_fx_factory;

// The one process-wide sender of `notify` POSTs. Callbacks on the network thread only queue;
// its own thread sends, so a slow web hook never holds the network thread. It never touches a
// wallet.
class NotifyPoster : public DaemonThread {
  public:
    static constexpr size_t DEFAULT_CAPACITY = 100;

    explicit NotifyPoster(size_t capacity = DEFAULT_CAPACITY,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::string diagnostic_name() const override { return "notify"; }

    // The process's poster, created and started on first use.
    static std::shared_ptr<NotifyPoster> instance();
    // Puts `poster` (started by the caller) in place of the process's one and returns that.
    static std::shared_ptr<NotifyPoster> replace_instance(std::shared_ptr<NotifyPoster> poster);

    // Queues {"address", "status"} for `url`; when the queue is full the oldest waiting POST
    // is dropped.
    void post(std::string address, std::string url, json status) EXCLUDES(mutex_);

  protected:
    void run() override;

  private:
    struct Item {
        std::string address, url;
        json status;
    };
    const size_t capacity_;
    const std::chrono::milliseconds timeout_;
    Mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> queue_ GUARDED_BY(mutex_);
};

// The arguments of one call: positional values in parameter order and keyword values by
// name. The getters take a parameter or option name and accept both command-line text and
// RPC JSON; a missing or null value is absent.
class CallArgs {
  public:
    CallArgs() = default;
    explicit CallArgs(std::vector<json> args, std::map<std::string, json> kwargs = {});

    std::vector<json> args;
    std::map<std::string, json> kwargs;

    // The positional value named `name` (by the command's parameter order), else the keyword.
    std::optional<json> value(const std::string& name) const;
    bool has(const std::string& name) const { return value(name).has_value(); }
    // Text as it is; a number or boolean as its JSON text. ValueError for lists and maps.
    std::optional<std::string> text(const std::string& name) const;
    // A JSON integer or a whole-number text. ValueError otherwise or when out of range.
    std::optional<int64_t> integer(const std::string& name) const;
    // A JSON boolean, 0 or 1, or the texts true/false/True/False/1/0.
    std::optional<bool> boolean(const std::string& name) const;
    // A JSON integer or a decimal number text (never a binary fraction).
    std::optional<Decimal> decimal(const std::string& name) const;
    std::optional<std::string> password() const { return text("password"); }
    // The value, or Error "<name> is required" when absent.
    json require(const std::string& name) const;

  private:
    friend class Commands;
    std::vector<std::string> names_; // parameter names, set by the dispatcher
};

// The call arguments of a command-line run: each parameter's value from the option map,
// JSON-decoded when the table declares it JSON; each option from the option map
// (`password`, `new_password`) or from the configuration (every other option).
CallArgs cmdline_call_args(const Command& cmd, const json& config_options,
                           const SimpleConfig& config);

class Commands {
  public:
    using Callback = std::function<void()>;
    using PasswordGetter = std::function<std::optional<std::string>()>;
    // The clock of `history` and its wait for the exchange-rate service's first event (at most
    // the given time; true when it came). Empty members mean the steady clock and a real wait.
    struct HistoryTiming {
        std::function<std::chrono::nanoseconds()> now;
        std::function<bool(std::chrono::nanoseconds)> wait;
        // Sees the options the export is about to run with.
        std::function<void(const history::ExportOptions&)> exporting;
    };

    Commands(std::shared_ptr<SimpleConfig> config, std::shared_ptr<Abstract_Wallet> wallet,
             std::shared_ptr<Network> network, Callback callback = {});

    // Runs the entry: fails with "Daemon offline" for an "n" command without a network, with
    // "Wallet not loaded. Use 'zelvar daemon load_wallet'" for a "w" command without a wallet,
    // and returns {"error": "Password required"} for a "p" command on an encrypted wallet when
    // no password is given (unless `unsigned` is true). Then it binds the defaults, calls the
    // handler and the callback.
    std::optional<json> call(const std::string& name, CallArgs args);
    std::optional<json> call(const Command& cmd, CallArgs args);

    // The console's form: a "p" command on a wallet with a password asks `password_getter`
    // first and returns absent, without running, when it answers absent. "p" commands always
    // receive the `password` keyword (null when the wallet has none); others never do.
    std::optional<json> _run(const std::string& name, std::vector<json> args,
                             const PasswordGetter& password_getter,
                             std::map<std::string, json> kwargs = {});
    std::optional<json> _run(const Command& cmd, std::vector<json> args,
                             const PasswordGetter& password_getter,
                             std::map<std::string, json> kwargs = {});

    SimpleConfig& config() const { return *config_; }
    const std::shared_ptr<SimpleConfig>& config_ptr() const { return config_; }
    const std::shared_ptr<Abstract_Wallet>& wallet() const { return wallet_; }
    // The daemon's runner follows the wallet loaded last, and drops one that was closed.
    void set_wallet(std::shared_ptr<Abstract_Wallet> wallet) { wallet_ = std::move(wallet); }
    const std::shared_ptr<Network>& network() const { return network_; }

    // ---- Command bodies: one member per command, named in the table's handler slot ----
    // General and configuration (commands_wallet.cpp)
    std::optional<json> addressconvert(const CallArgs& args);
    std::optional<json> commands(const CallArgs& args);
    std::optional<json> help(const CallArgs& args);
    std::optional<json> version(const CallArgs& args);
    std::optional<json> getconfig(const CallArgs& args);
    std::optional<json> setconfig(const CallArgs& args);
    // Seeds and wallet files
    std::optional<json> create(const CallArgs& args);
    std::optional<json> restore(const CallArgs& args);
    std::optional<json> password(const CallArgs& args);
    std::optional<json> get(const CallArgs& args);
    std::optional<json> make_mavrin_seed(const CallArgs& args);
    std::optional<json> make_seed(const CallArgs& args);
    std::optional<json> check_mavrin_seed(const CallArgs& args);
    std::optional<json> check_seed(const CallArgs& args);
    // Keys and addresses
    std::optional<json> listunspent(const CallArgs& args);
    std::optional<json> listaddresses(const CallArgs& args);
    std::optional<json> ismine(const CallArgs& args);
    std::optional<json> validateaddress(const CallArgs& args);
    std::optional<json> getpubkeys(const CallArgs& args);
    std::optional<json> getbalance(const CallArgs& args);
    std::optional<json> freeze(const CallArgs& args);
    std::optional<json> unfreeze(const CallArgs& args);
    std::optional<json> createnewaddress(const CallArgs& args);
    std::optional<json> getunusedaddress(const CallArgs& args);
    std::optional<json> getmpk(const CallArgs& args);
    std::optional<json> getmasterprivate(const CallArgs& args);
    std::optional<json> getseed(const CallArgs& args);
    std::optional<json> getprivatekeys(const CallArgs& args);
    std::optional<json> importprivkey(const CallArgs& args);
    std::optional<json> dumpprivkeys(const CallArgs& args);
    // Labels, contacts and messages
    std::optional<json> setlabel(const CallArgs& args);
    std::optional<json> listcontacts(const CallArgs& args);
    std::optional<json> getalias(const CallArgs& args);
    std::optional<json> searchcontacts(const CallArgs& args);
    std::optional<json> signmessage(const CallArgs& args);
    std::optional<json> verifymessage(const CallArgs& args);
    std::optional<json> encrypt(const CallArgs& args);
    std::optional<json> decrypt(const CallArgs& args);
    // Transactions (commands_tx.cpp)
    std::optional<json> payto(const CallArgs& args);
    std::optional<json> paytomany(const CallArgs& args);
    std::optional<json> serialize(const CallArgs& args);
    std::optional<json> signtransaction(const CallArgs& args);
    std::optional<json> deserialize(const CallArgs& args);
    std::optional<json> createmultisig(const CallArgs& args);
    std::optional<json> history(const CallArgs& args);
    // Network
    std::optional<json> broadcast(const CallArgs& args);
    std::optional<json> sweep(const CallArgs& args);
    std::optional<json> gettransaction(const CallArgs& args);
    std::optional<json> getaddresshistory(const CallArgs& args);
    std::optional<json> getaddressunspent(const CallArgs& args);
    std::optional<json> getaddressbalance(const CallArgs& args);
    std::optional<json> getmerkle(const CallArgs& args);
    std::optional<json> getservers(const CallArgs& args);
    std::optional<json> getfeerate(const CallArgs& args);
    std::optional<json> is_synchronized(const CallArgs& args);
    std::optional<json> notify(const CallArgs& args);
    // Payment requests (commands_requests.cpp)
    std::optional<json> addrequest(const CallArgs& args);
    std::optional<json> getrequest(const CallArgs& args);
    std::optional<json> listrequests(const CallArgs& args);
    std::optional<json> signrequest(const CallArgs& args);
    std::optional<json> rmrequest(const CallArgs& args);
    std::optional<json> clearrequests(const CallArgs& args);
    // A request view as the commands show it: the address as display text, the amount in
    // coins under "amount (BCH)", the status as its word.
    json _format_request(const receive_request& request) const;

    HistoryTiming history_timing;

  private:
    // payto and paytomany: (destination text, amount) pairs in output order.
    std::optional<json> pay(const CallArgs& args,
                            const std::vector<std::pair<std::string, json>>& payees);
    json server_get(const std::string& method, json params);

    bool wallet_uses_encryption() const;

    std::shared_ptr<SimpleConfig> config_;
    std::shared_ptr<Abstract_Wallet> wallet_;
    std::shared_ptr<Network> network_;
    Callback callback_;
};

} // namespace zelvar
