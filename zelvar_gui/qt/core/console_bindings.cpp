/*
 * Fills a console engine with callable names: objects made of member tables, and one function per
 * command. A call to a table member checks its arguments with the helpers here, reaches the live
 * object or window operation, and returns the result as json; wrong arguments or a closed object
 * raise an Error whose text names the cause. Command functions skip those helpers and hand their
 * arguments to the runner. bind_console_namespace ties the tables, the runner and the password
 * getter to the engine.
 */
#include "zelvar_gui/qt/core/console_bindings.h"

#include <utility>

#include "zelvar/base/plugins.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/formatting.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/network/network.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar::qt::core {

ConsoleCommands command_table_runner(std::function<std::unique_ptr<Commands>()> make) {
    ConsoleCommands out;
    // The names are copied once, when the runner is made; no Commands is built until a command
    // runs.
    for (const auto& [name, cmd] : known_commands())
        out.names.push_back(name);
    out.run = [make = std::move(make)](const std::string& name, std::vector<json> args,
                                       const Commands::PasswordGetter& getter,
                                       std::map<std::string, json> kwargs) {
        // The temporary pointer that make returns lives until the end of this statement, so the
        // Commands exists for the whole of _run and is destroyed afterwards.
        return make()->_run(name, std::move(args), getter, std::move(kwargs));
    };
    return out;
}

namespace {

using Args = std::vector<json>;

// The index counts from 0 but the message from 1: json_encode called with nothing reports
// "json_encode: argument 1 is missing". The reference points into args and is valid only as long
// as they are.
const json& arg(const Args& args, size_t i, const char* fn) {
    if (i >= args.size())
        throw Error(fmt::format("{}: argument {} is missing", fn, i + 1));
    return args[i];
}

std::string text_arg(const Args& args, size_t i, const char* fn) {
    const json& v = arg(args, i, fn);
    // Nothing is converted: a number or a null in place of text is an error.
    if (!v.is_string())
        throw Error(fmt::format("{}: argument {} must be text", fn, i + 1));
    return v.get<std::string>();
}

std::optional<int64_t> opt_int_arg(const Args& args, size_t i, const char* fn) {
    // A missing argument and an explicit null mean the same, so a caller can skip one and still
    // give a later one. Booleans and fractions are refused, even 2.0.
    if (i >= args.size() || args[i].is_null())
        return std::nullopt;
    if (!args[i].is_number_integer())
        throw Error(fmt::format("{}: argument {} must be an integer", fn, i + 1));
    return args[i].get<int64_t>();
}

json addresses_json(const std::vector<Address>& addresses) {
    // A default json is null; starting from an array makes an empty list come out as [].
    json out = json::array();
    for (const Address& a : addresses)
        out.push_back(a.to_ui_string());
    return out;
}

// A member over an object held weakly: `op` gets the live object and the arguments.
template <class T, class Op>
NativeMember member(const std::weak_ptr<T>& weak, const char* object, const char* name, Op op) {
    // `object` is kept as a bare pointer, so it must outlive the member; the tables pass string
    // literals. Keyword arguments are accepted and ignored.
    return {name, [weak, object, op](const Args& args, const std::map<std::string, json>&) {
                // Locked anew at each call and held until `op` returns, so the object cannot be
                // destroyed halfway through, even if its other owners let go.
                auto strong = weak.lock();
                if (!strong)
                    throw Error(fmt::format("{} is closed", object));
                return std::optional<json>(op(*strong, args));
            }};
}

std::vector<NativeMember> wallet_members(const std::weak_ptr<Abstract_Wallet>& w) {
    using W = Abstract_Wallet;
    // Each entry names its object, its member and the function to run. The name repeated in the
    // argument helpers appears in error messages only, so it has to be kept equal to the member's
    // name by hand.
    return {
        member(w, "wallet", "get_addresses",
               [](W& x, const Args&) { return addresses_json(x.get_addresses()); }),
        member(w, "wallet", "get_receiving_addresses",
               [](W& x, const Args&) { return addresses_json(x.get_receiving_addresses()); }),
        member(w, "wallet", "get_change_addresses",
               [](W& x, const Args&) { return addresses_json(x.get_change_addresses()); }),
        member(w, "wallet", "get_balance",
               [](W& x, const Args&) {
                   const Balance b = x.get_balance();
                   // Callers read these by position, so the order is part of the result's meaning.
                   return json::array({b.confirmed, b.unconfirmed, b.unmatured});
               }),
        member(w, "wallet", "get_label",
               [](W& x, const Args& a) { return json(x.get_label(text_arg(a, 0, "get_label"))); }),
        member(w, "wallet", "set_label",
               [](W& x, const Args& a) {
                   // With one argument, or a null as the second, the wallet gets an absent text,
                   // which differs from an empty string. The text is checked before the key, so
                   // when both are wrong the message speaks of argument 2.
                   std::optional<std::string> text;
                   if (a.size() > 1 && !a[1].is_null())
                       text = text_arg(a, 1, "set_label");
                   return json(x.set_label(text_arg(a, 0, "set_label"), text));
               }),
        member(w, "wallet", "is_mine",
               [](W& x, const Args& a) {
                   return json(x.is_mine(Address::from_string(text_arg(a, 0, "is_mine"))));
               }),
        member(w, "wallet", "is_frozen",
               [](W& x, const Args& a) {
                   return json(x.is_frozen(Address::from_string(text_arg(a, 0, "is_frozen"))));
               }),
        member(w, "wallet", "get_utxos",
               [](W& x, const Args&) {
                   // Called without options, so the wallet's defaults decide which coins appear.
                   // Each inner pair starts with a string, which makes json build an object from
                   // the braces instead of nested arrays.
                   json out = json::array();
                   for (const Coin& c : x.get_utxos())
                       out.push_back({{"address", c.address.to_ui_string()},
                                      {"value", c.value},
                                      {"prevout_hash", c.prevout_hash},
                                      {"prevout_n", c.prevout_n},
                                      {"height", c.height},
                                      {"coinbase", c.coinbase},
                                      {"is_frozen_coin", c.is_frozen_coin}});
                   return out;
               }),
        member(w, "wallet", "get_history",
               [](W& x, const Args&) {
                   // A transaction whose amount or balance is unknown still has both keys, with
                   // null as the value, so readers need not test for a missing key.
                   json out = json::array();
                   for (const history::TxHistory& h : x.get_history())
                       out.push_back({{"tx_hash", h.tx_hash},
                                      {"height", h.height},
                                      {"conf", h.conf},
                                      {"timestamp", h.timestamp},
                                      {"amount", h.amount ? json(*h.amount) : json()},
                                      {"balance", h.balance ? json(*h.balance) : json()}});
                   return out;
               }),
        member(w, "wallet", "get_tx_height",
               [](W& x, const Args& a) {
                   const TxHeight h = x.get_tx_height(text_arg(a, 0, "get_tx_height"));
                   // By position: height, confirmations, timestamp.
                   return json::array({h.height, h.conf, h.timestamp});
               }),
    };
}

std::vector<NativeMember> network_members(const std::weak_ptr<Network>& n) {
    // get_server_height goes through std::as_const, so a const overload is the one that runs.
    return {
        member(n, "network", "is_connected",
               [](Network& x, const Args&) { return json(x.is_connected()); }),
        member(n, "network", "get_server_height",
               [](Network& x, const Args&) { return json(std::as_const(x).get_server_height()); }),
        member(n, "network", "get_local_height",
               [](Network& x, const Args&) { return json(x.get_local_height()); }),
        member(n, "network", "get_parameters",
               [](Network& x, const Args&) {
                   const Network::Parameters p = x.get_parameters();
                   // The proxy's password is not shown.
                   json proxy = nullptr;
                   // The fields are named one by one, so a new proxy setting stays out of the
                   // result until it is added here. Without a proxy the key is still present, with
                   // null.
                   if (p.proxy)
                       proxy = {{"mode", p.proxy->mode},
                                {"host", p.proxy->host},
                                {"port", p.proxy->port},
                                {"user", p.proxy->user}};
                   return json{{"host", p.host},
                               {"port", p.port},
                               {"protocol", p.protocol},
                               {"proxy", proxy},
                               {"auto_connect", p.auto_connect}};
               }),
    };
}

std::vector<NativeMember> plugins_members(const std::weak_ptr<Plugins>& p) {
    // None of these reads its arguments, so extra ones pass unnoticed. Once the Plugins object is
    // gone, a call fails with "plugins is closed".
    return {
        member(p, "plugins", "internal_plugin_names",
               [](Plugins& x, const Args&) { return json(x.internal_plugin_names()); }),
        member(p, "plugins", "external_plugin_names",
               [](Plugins& x, const Args&) { return json(x.external_plugin_names()); }),
        member(p, "plugins", "get_internal_plugin_count",
               [](Plugins& x, const Args&) { return json(x.get_internal_plugin_count()); }),
        member(p, "plugins", "get_external_plugin_count",
               [](Plugins& x, const Args&) { return json(x.get_external_plugin_count()); }),
    };
}

// The counterpart of member for functions with no weakly held object to lock: it drops the keyword
// arguments and wraps the result. A json null comes back as a present value holding null, not as
// an absent one.
NativeFunction plain(std::function<json(const Args&)> fn) {
    return [fn = std::move(fn)](const Args& args, const std::map<std::string, json>&) {
        return std::optional<json>(fn(args));
    };
}

std::vector<NativeMember> window_members(const ConsoleWindowOps& ops) {
    // The operations are copied into the members, so the table does not depend on `ops` after this
    // function returns. A missing operation still gets its name bound, and the failure comes at
    // the call.
    auto closed = [] { return Error("window is closed"); };
    return {
        {"show_message", plain([show = ops.show_message, closed](const Args& a) {
             // Calling an empty std::function would throw std::bad_function_call; this test gives
             // the console a readable message instead. It comes before the argument check, so
             // without a window even a wrong argument reports the closed window.
             if (!show)
                 throw closed();
             show(text_arg(a, 0, "show_message"));
             return json();
         })},
        {"update_tabs", plain([update = ops.update_tabs, closed](const Args&) {
             if (!update)
                 throw closed();
             update();
             return json();
         })},
    };
}

std::vector<NativeMember> util_members() {
    return {
        {"format_satoshis", plain([](const Args& a) {
             // Absent or null settings fall back to 0 zeros and 8 decimals: (150000000, null, 5)
             // keeps 0 zeros and uses 5 decimals. The amount itself may be absent too and is then
             // passed on as such.
             const int num_zeros = int(opt_int_arg(a, 1, "format_satoshis").value_or(0));
             const int decimal_point = int(opt_int_arg(a, 2, "format_satoshis").value_or(8));
             return json(
                 format_satoshis(opt_int_arg(a, 0, "format_satoshis"), num_zeros, decimal_point));
         })},
        {"format_time",
         plain([](const Args& a) { return json(format_time(opt_int_arg(a, 0, "format_time"))); })},
        {"json_encode",
         plain([](const Args& a) { return json(json_encode(arg(a, 0, "json_encode"))); })},
    };
}

std::vector<NativeMember> bitcoin_members() {
    // COIN is a plain value, so its function slot is left empty. The two hashes work on the bytes
    // that bfh makes of the text, not on the characters of the text itself.
    return {
        {"COIN", {}, COIN},
        {"is_address", plain([](const Args& a) {
             return json(Address::is_valid(text_arg(a, 0, "is_address")));
         })},
        {"sha256",
         plain([](const Args& a) { return json(bh2u(sha256(bfh(text_arg(a, 0, "sha256"))))); })},
        {"hash_160", plain([](const Args& a) {
             return json(bh2u(hash_160(bfh(text_arg(a, 0, "hash_160")))));
         })},
    };
}

} // namespace

void bind_console_namespace(ConsoleEngine& engine, ConsoleContext context) {
    engine.bind_object("wallet", wallet_members(context.wallet));
    // has_network decides whether the name exists at all. If it is set and the object has since
    // gone, the name stays and its members fail with "network is closed".
    if (context.has_network)
        engine.bind_object("network", network_members(context.network));
    engine.bind_object("plugins", plugins_members(context.plugins));
    engine.bind_object("window", window_members(context.window));
    engine.bind_object("util", util_members());
    engine.bind_object("bitcoin", bitcoin_members());

    // The runner and the getter are moved out of the context once and shared by all command
    // functions, so they live as long as any of those does. Only these two are moved from; the
    // names are still needed by the loop below.
    auto run = std::make_shared<decltype(context.commands.run)>(std::move(context.commands.run));
    auto getter = std::make_shared<Commands::PasswordGetter>(std::move(context.password_getter));
    // Each function captures its own copy of the name, because the list it comes from ends with
    // this call.
    for (const std::string& name : context.commands.names)
        engine.bind_function(
            name,
            [run, getter, name](const Args& args, const std::map<std::string, json>& kwargs) {
                // The engine lends args and kwargs as const references, while the runner takes its
                // own by value, so they are copied here.
                return (*run)(name, args, *getter, kwargs);
            },
            true);
}

} // namespace zelvar::qt::core
