// The bodies of the general, configuration, seed, wallet-file, key, address, label, contact and
// message commands. Each reads its values through CallArgs; the dispatcher has already made the
// checks of the command's flags.

#include <algorithm>
#include <exception>

#include "zelvar/base/base64.h"
#include "zelvar/base/json_depth.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/unicode.h"
#include "zelvar/base/version.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/formatting.h"
#include "zelvar/commands/commands.h"
#include "zelvar/crypto/crypto.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/utils/literal.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/mnemonic.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace zelvar {

namespace {

// An absent argument throws here, while an argument present as an empty text passes and is
// returned as it is.
std::string required_text(const CallArgs& args, const std::string& name) {
    auto t = args.text(name);
    if (!t)
        throw Error(name + " is required");
    return *t;
}

// Text that does not parse throws from Address::from_string and reaches the caller unchanged;
// addressconvert catches that failure to word it itself.
Address address_arg(const CallArgs& args, const std::string& name = "address") {
    return Address::from_string(required_text(args, name));
}

// An absent entropy counts as 1, which is also the smallest value accepted. The argument arrives
// as an int64_t, so 2^63 - 1 is the largest that can be given, although the seed functions take a
// big integer.
boost::multiprecision::cpp_int entropy_arg(const CallArgs& args) {
    const int64_t e = args.integer("entropy").value_or(1);
    if (e < 1)
        throw ValueError("entropy must be at least 1");
    return boost::multiprecision::cpp_int(e);
}

// An absent argument stays absent, which leaves the default to the seed maker. The bounds 0 to
// 100000 also make the narrowing cast to int lossless.
std::optional<int> int_arg(const CallArgs& args, const std::string& name) {
    auto v = args.integer(name);
    if (!v)
        return std::nullopt;
    if (*v < 0 || *v > 100000)
        throw ValueError(name + " is out of range");
    return static_cast<int>(*v);
}

// The bytes are taken over one for one, with no check of their encoding.
std::string text_of(const bytes& b) { return std::string(b.begin(), b.end()); }

// A wallet without a contact store counts as one with no contacts, so listing and searching answer
// an empty array instead of failing.
std::vector<Contact> wallet_contacts(const Abstract_Wallet& wallet) {
    return wallet.contacts ? wallet.contacts->get_all() : std::vector<Contact>{};
}

// [[name, address, type], ...] of the contacts that pass, in list order.
template <class Keep> json contact_entries(const std::vector<Contact>& contacts, Keep keep) {
    // Starts as an array rather than a default json, which is null: with no match the answer is
    // then [] and not null.
    json out = json::array();
    for (const Contact& c : contacts)
        if (keep(c))
            out.push_back(json::array({c.name, c.address, c.type}));
    return out;
}

// An explicit wallet_path wins; without it the path comes from the configuration. create and
// restore both choose their target file this way.
std::filesystem::path wallet_path_arg(const CallArgs& args, SimpleConfig& config) {
    if (auto p = args.text("wallet_path"))
        return *p;
    return config.get_wallet_path();
}

} // namespace

// Turns the text a user typed into the value to store. For example 5 becomes a number, true a
// boolean and [1, 2] an array, while a plain word that neither parser takes stays text. The two
// RPC credentials are exempt, so a password of digits such as 1234 is kept as text, and values
// that are not text pass through untouched.
json normalize_config_value(const std::string& key, const json& value) {
    if (key == "rpcuser" || key == "rpcpassword" || !value.is_string())
        return value;
    std::string text = value.get<std::string>();
    // The depth test stands first, so text nested too deeply never reaches the JSON parser and
    // goes to the literal parser below. accept() checks the syntax without throwing, which lets
    // the parse after it run without a try.
    if (json_depth_within(text) && json::accept(text)) {
        json decoded = json::parse(text);
        if (!decoded.is_string())
            return decoded;
        // A JSON string loses its outer quotes and then gets a second look: the typed text "7",
        // quotes included, decodes to 7 and is handed on to parse_literal in that form.
        text = decoded.get<std::string>();
    }
    try {
        return parse_literal(text);
    } catch (const LiteralError&) {
        // Text that is no literal either is not an error: it is stored as it stands, without the
        // JSON quotes if it had them.
        return text;
    }
}

// ---------------------------------------------------------------------------------------------
// General and configuration

std::optional<json> Commands::addressconvert(const CallArgs& args) {
    const std::string text = required_text(args, "address");
    // The optional carries the address out of the try block, so that just the parsing is covered
    // by the catch and a failure while formatting keeps its own message.
    std::optional<Address> a;
    try {
        a = Address::from_string(text);
    } catch (const std::exception&) {
        throw Error("Invalid address: " + text);
    }
    return json{{"cashaddr", a->to_full_string(Address::FMT_CASHADDR)},
                {"legacy", a->to_string(Address::FMT_LEGACY)}};
}

std::optional<json> Commands::commands(const CallArgs&) {
    std::string out;
    // The separator is added before each name but the first, so the text has no leading or
    // trailing space.
    for (const auto& [name, cmd] : known_commands())
        out += (out.empty() ? "" : " ") + name;
    return out;
}

// Gives the same names in the same order as `commands`, but as an array instead of one line of
// text.
std::optional<json> Commands::help(const CallArgs&) {
    json out = json::array();
    for (const auto& [name, cmd] : known_commands())
        out.push_back(name);
    return out;
}

std::optional<json> Commands::version(const CallArgs&) { return PACKAGE_VERSION; }

std::optional<json> Commands::getconfig(const CallArgs& args) {
    json v = config().get(required_text(args, "key"));
    // A stored null and a missing key look alike to the caller: both give no result.
    if (v.is_null())
        return std::nullopt;
    return v;
}

// Without a value argument the key is set to null. What the user typed goes through
// normalize_config_value first, so the stored type depends on the text and, for the credentials,
// on the key.
std::optional<json> Commands::setconfig(const CallArgs& args) {
    const std::string key = required_text(args, "key");
    // set_key warns and keeps the file as it is when the command line holds the key.
    config().set_key(key, normalize_config_value(key, args.value("value").value_or(nullptr)), true);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Seeds and wallet files

std::optional<json> Commands::create(const CallArgs& args) {
    // The password comes from args.password(), not from a named text argument, and a wallet file
    // is encrypted unless encrypt_file is given as false.
    CreateWalletOptions o;
    o.passphrase = args.text("passphrase");
    o.password = args.password();
    o.encrypt_file = args.boolean("encrypt_file").value_or(true);
    o.seed_type = args.text("seed_type");
    CreateWalletResult r = create_new_wallet(wallet_path_arg(args, config()), o);
    // The answer holds the new seed in clear text, so whatever prints or logs this result exposes
    // the wallet. restore leaves the seed out, as its caller supplied the text.
    return json{
        {"seed", r.seed.get()}, {"path", r.wallet->storage().path().string()}, {"msg", r.msg}};
}

std::optional<json> Commands::restore(const CallArgs& args) {
    // Uses the same defaults as create, but has no seed_type to pass on.
    RestoreWalletOptions o;
    o.passphrase = args.text("passphrase");
    o.password = args.password();
    o.encrypt_file = args.boolean("encrypt_file").value_or(true);
    RestoreWalletResult r =
        restore_wallet_from_text(required_text(args, "text"), wallet_path_arg(args, config()), o);
    return json{{"path", r.wallet->storage().path().string()}, {"msg", r.msg}};
}

std::optional<json> Commands::password(const CallArgs& args) {
    Abstract_Wallet& w = *wallet();
    std::optional<std::string> new_password = args.text("new_password");
    // An empty new password means no password at all. Without this step the wallet would be asked
    // to take the empty text as its password.
    if (new_password && new_password->empty())
        new_password.reset();
    // Whole-file encryption stays as the storage has it now.
    w.update_password(args.password(), new_password, w.storage().is_encrypted());
    // The change is written here, before the answer is built, so a failure to write is not
    // reported as success.
    w.storage().write();
    // Tells whether the wallet has a password now: false after a removal is the expected answer,
    // not a failure.
    return json{{"password", w.has_password()}};
}

std::optional<json> Commands::get(const CallArgs& args) {
    json v = wallet()->storage().get(required_text(args, "key"));
    if (v.is_null())
        return std::nullopt;
    return v;
}

std::optional<json> Commands::make_mavrin_seed(const CallArgs& args) {
    // An absent language is passed on as absent, which leaves the choice to the mnemonic class.
    // The same holds for nbits, while entropy is always filled in, with 1 if need be.
    Mnemonic_Mavrin m(args.text("language"));
    return m.make_seed(std::string("mavrin"), int_arg(args, "nbits"), entropy_arg(args));
}

std::optional<json> Commands::make_seed(const CallArgs& args) {
    Mnemonic m(args.text("language"));
    // The seed type is passed as absent, since this command has no argument for it.
    return m.make_seed(std::nullopt, int_arg(args, "nbits"));
}

std::optional<json> Commands::check_mavrin_seed(const CallArgs& args) {
    Mnemonic_Mavrin m(args.text("language"));
    // std::logic_error is the base of std::invalid_argument and std::out_of_range. Such failures
    // are thrown again as Error with the same text. The entropy argument has the same default and
    // lower limit as in make_mavrin_seed.
    try {
        return m.check_seed(required_text(args, "seed"), entropy_arg(args));
    } catch (const std::logic_error& e) {
        throw Error(e.what());
    }
}

// The name is still in the command table, so a caller gets this pointer to the replacement.
std::optional<json> Commands::check_seed(const CallArgs&) {
    throw Error("check_seed has been removed.  Use check_mavrin_seed instead.");
}

// ---------------------------------------------------------------------------------------------
// Keys and addresses

std::optional<json> Commands::listunspent(const CallArgs&) {
    json out = json::array();
    for (const Coin& c : wallet()->get_utxos()) {
        // Starts as null so that each entry has a slp_token key; a coin without a token shows null
        // there, and readers need not test for the key.
        json token = nullptr;
        if (c.slp_token)
            token = {{"token_id", c.slp_token->token_id},
                     {"amount", c.slp_token->amount},
                     {"baton", c.slp_token->baton}};
        out.push_back({{"address", c.address.to_ui_string()},
                       {"value", decimal_coin_text(c.value)},
                       {"prevout_hash", c.prevout_hash},
                       {"prevout_n", c.prevout_n},
                       {"height", c.height},
                       {"coinbase", c.coinbase},
                       {"is_frozen_coin", c.is_frozen_coin},
                       {"slp_token", token}});
    }
    return out;
}

std::optional<json> Commands::listaddresses(const CallArgs& args) {
    Abstract_Wallet& w = *wallet();
    auto flag = [&](const char* name) { return args.boolean(name).value_or(false); };
    // An absent flag counts as false. The filters add up, an address having to pass each one that
    // is set, so receiving and change together leave nothing: each drops what the other keeps.
    const bool receiving = flag("receiving"), change = flag("change"), labels = flag("labels"),
               frozen = flag("frozen"), unused = flag("unused"), funded = flag("funded"),
               balance = flag("balance");
    json out = json::array();
    for (const Address& a : w.get_addresses()) {
        if (frozen && !w.is_frozen(a))
            continue;
        if (receiving && w.is_change(a))
            continue;
        if (change && !w.is_change(a))
            continue;
        if (unused && w.is_used(a))
            continue;
        // Fetched after the filters that do not need it, so addresses they drop cost no balance
        // lookup.
        const Balance b = w.get_addr_balance(a);
        // All three parts count, so an address with 0 confirmed, 700 unconfirmed and 0 unmatured
        // totals 700 and passes the funded filter.
        const int64_t total = b.confirmed + b.unconfirmed + b.unmatured;
        if (funded && total == 0)
            continue;
        // The shape of an entry depends on the flags. With neither labels nor balance it is the
        // bare address; otherwise it is an array of address, then balance, then label, leaving out
        // what was not asked for. With labels alone the label is therefore at index 1, with both
        // flags at index 2.
        if (!labels && !balance) {
            out.push_back(a.to_ui_string());
            continue;
        }
        json item = json::array({a.to_ui_string()});
        if (balance)
            item.push_back(format_satoshis(total));
        // An address without a label still adds the quoted empty text, which keeps the rows of one
        // answer equally long.
        if (labels)
            item.push_back(argparse::quote(w.get_label_text(a.to_storage_string()).value_or("")));
        out.push_back(std::move(item));
    }
    return out;
}

std::optional<json> Commands::ismine(const CallArgs& args) {
    return wallet()->is_mine(address_arg(args));
}

// Asks for a yes or no instead of parsing, so the command does not go through address_arg, which
// throws on text it cannot parse.
std::optional<json> Commands::validateaddress(const CallArgs& args) {
    return Address::is_valid(required_text(args, "address"));
}

std::optional<json> Commands::getpubkeys(const CallArgs& args) {
    return json(wallet()->get_public_keys(address_arg(args)));
}

std::optional<json> Commands::getbalance(const CallArgs&) {
    const Balance b = wallet()->get_balance();
    // The confirmed part is there even at zero. The other two are added when they are not zero, so
    // a reader must take a missing key as 0.
    json out = {{"confirmed", decimal_coin_text(b.confirmed)}};
    if (b.unconfirmed)
        out["unconfirmed"] = decimal_coin_text(b.unconfirmed);
    if (b.unmatured)
        out["unmatured"] = decimal_coin_text(b.unmatured);
    return out;
}

std::optional<json> Commands::freeze(const CallArgs& args) {
    return wallet()->set_frozen_state({address_arg(args)}, true);
}

std::optional<json> Commands::unfreeze(const CallArgs& args) {
    return wallet()->set_frozen_state({address_arg(args)}, false);
}

std::optional<json> Commands::createnewaddress(const CallArgs&) {
    // The casts give null for a wallet of another kind. Kinds that match neither, such as those
    // holding imported keys, end at the throw below.
    Abstract_Wallet* w = wallet().get();
    if (auto* s = dynamic_cast<Standard_Wallet*>(w))
        return s->create_new_address(false).to_ui_string();
    if (auto* m = dynamic_cast<Multisig_Wallet*>(w))
        return m->create_new_address(false).to_ui_string();
    throw Error("This wallet has no address chain: it cannot create new addresses");
}

std::optional<json> Commands::getunusedaddress(const CallArgs&) {
    if (auto a = wallet()->get_unused_address())
        return a->to_ui_string();
    return std::nullopt;
}

std::optional<json> Commands::getmpk(const CallArgs&) {
    if (auto k = wallet()->get_master_public_key())
        return *k;
    return std::nullopt;
}

std::optional<json> Commands::getmasterprivate(const CallArgs& args) {
    // dynamic_cast also gives null for a null keystore, so one test covers a missing keystore and
    // one of another kind. The key's presence is tested before the password is used, so a wallet
    // without one gets this message whatever password came along.
    auto* ks = dynamic_cast<BIP32_KeyStore*>(wallet()->get_keystore());
    if (!ks || !ks->xprv)
        throw Error("This wallet has no master private key");
    return ks->get_master_private_key(args.password()).get();
}

std::optional<json> Commands::getseed(const CallArgs& args) {
    // Works as in getmasterprivate: a keystore of the wrong kind and one that holds no seed get
    // the same message, before any decryption is tried.
    auto* ks = dynamic_cast<Deterministic_KeyStore*>(wallet()->get_keystore());
    if (!ks || !ks->has_seed())
        throw Error("This wallet has no seed");
    return ks->get_seed(args.password()).get();
}

std::optional<json> Commands::getprivatekeys(const CallArgs& args) {
    if (!wallet()->can_export())
        throw Error("This wallet has no private keys to export");
    const json given = args.require("address");
    const auto password = args.password();
    // The answer mirrors the argument: one address gives one key, an array of two gives an array
    // of two keys in the same order. The first bad element throws, and the keys already exported
    // for that call are dropped with it.
    auto one = [&](const json& v) -> json {
        if (!v.is_string())
            throw ValueError("address must be text");
        return wallet()->export_private_key(Address::from_string(v.get<std::string>()), password);
    };
    if (!given.is_array())
        return one(given);
    json out = json::array();
    for (const json& v : given)
        out.push_back(one(v));
    return out;
}

std::optional<json> Commands::importprivkey(const CallArgs& args) {
    auto* w = dynamic_cast<ImportedPrivkeyWallet*>(wallet().get());
    // This refusal and the failures below are returned as ordinary text beginning with "Error: ".
    // To the caller the command has succeeded, so a script must look at the text.
    if (!w || !w->can_import_privkey())
        return "Error: This type of wallet cannot import private keys. Try to create a new "
               "wallet with that key.";
    // Covers the argument check too: without a privkey the answer is the text "Error: privkey is
    // required". Exceptions not derived from Error still pass through.
    try {
        return "Keypair imported: " +
               w->import_private_key(required_text(args, "privkey"), args.password());
    } catch (const Error& e) {
        return std::string("Error: ") + e.what();
    }
}

std::optional<json> Commands::dumpprivkeys(const CallArgs&) {
    return "This command is deprecated. Use a pipe instead: 'zelvar listaddresses | zelvar "
           "getprivatekeys - '";
}

// ---------------------------------------------------------------------------------------------
// Labels, contacts and messages

std::optional<json> Commands::setlabel(const CallArgs& args) {
    // Different spellings of one address end up under one key, the same one listaddresses looks
    // labels up by. A key that is no valid address is used unchanged.
    std::string key = required_text(args, "key");
    // Address labels are kept under the address's storage text.
    if (Address::is_valid(key))
        key = Address::from_string(key).to_storage_string();
    // An absent label is passed on as absent, not as an empty text.
    wallet()->set_label(key, args.text("label"));
    return std::nullopt;
}

std::optional<json> Commands::listcontacts(const CallArgs&) {
    return contact_entries(wallet_contacts(*wallet()), [](const Contact&) { return true; });
}

std::optional<json> Commands::getalias(const CallArgs& args) {
    const std::string key = required_text(args, "key");
    // A wallet without a contact store still gets an answer: a fresh Contacts object does the
    // lookup for that one call.
    if (auto contacts = wallet()->contacts)
        return contacts->resolve(key);
    return Contacts().resolve(key);
}

std::optional<json> Commands::searchcontacts(const CallArgs& args) {
    // Query, names and addresses are all lowered before they are compared, and a match anywhere in
    // the text counts. An empty query is found at position 0 of any text and so returns all
    // contacts.
    const std::string query = unicode::to_lower(required_text(args, "query"));
    return contact_entries(wallet_contacts(*wallet()), [&](const Contact& c) {
        return unicode::to_lower(c.name).find(query) != std::string::npos ||
               unicode::to_lower(c.address).find(query) != std::string::npos;
    });
}

std::optional<json> Commands::signmessage(const CallArgs& args) {
    // The signature is raw bytes, hence the Base64 text in the answer. verifymessage undoes
    // exactly that step before it checks the signature.
    const bytes sig =
        wallet()->sign_message(address_arg(args), required_text(args, "message"), args.password());
    return base64_encode(sig);
}

std::optional<json> Commands::verifymessage(const CallArgs& args) {
    // Works from its three arguments alone; no wallet is asked for.
    const Address a = address_arg(args);
    const bytes sig = base64_decode(required_text(args, "signature"));
    return verify_message(a, sig, to_bytes(required_text(args, "message")));
}

std::optional<json> Commands::encrypt(const CallArgs& args) {
    // Reads the raw values so that a number or an array gets the message below. Encrypting takes
    // nothing but the public key, while decrypt needs the wallet and its password.
    auto pubkey = args.value("pubkey");
    auto message = args.value("message");
    if (!pubkey || !message || !pubkey->is_string() || !message->is_string())
        throw Error("pubkey and message text must both be strings");
    // The string_view points into a temporary that lives until the end of this statement, so
    // encrypt_message must not keep it.
    return encrypt_message(to_bytes(message->get<std::string>()),
                           std::string_view(pubkey->get<std::string>()));
}

std::optional<json> Commands::decrypt(const CallArgs& args) {
    auto pubkey = args.value("pubkey");
    auto encrypted = args.value("encrypted");
    if (!pubkey || !encrypted || !pubkey->is_string() || !encrypted->is_string())
        throw Error("pubkey and encrypted text must both be strings");
    // The decrypted bytes become the text of the answer through text_of, the reverse of to_bytes
    // in encrypt.
    return text_of(wallet()->decrypt_message(pubkey->get<std::string>(),
                                             encrypted->get<std::string>(), args.password()));
}

// ---------------------------------------------------------------------------------------------

const std::map<std::string, CommandHandler>& command_bodies() {
    // Built once, on the first call. Each key is spelled exactly like its method, and a new
    // command needs a row here. The map sorts itself, so the order of rows has no effect, but of
    // two rows with one key a single one would survive.
    static const std::map<std::string, CommandHandler> table = {
        {"addressconvert", &Commands::addressconvert},
        {"addrequest", &Commands::addrequest},
        {"broadcast", &Commands::broadcast},
        {"check_mavrin_seed", &Commands::check_mavrin_seed},
        {"check_seed", &Commands::check_seed},
        {"clearrequests", &Commands::clearrequests},
        {"commands", &Commands::commands},
        {"create", &Commands::create},
        {"createmultisig", &Commands::createmultisig},
        {"createnewaddress", &Commands::createnewaddress},
        {"decrypt", &Commands::decrypt},
        {"deserialize", &Commands::deserialize},
        {"dumpprivkeys", &Commands::dumpprivkeys},
        {"encrypt", &Commands::encrypt},
        {"freeze", &Commands::freeze},
        {"get", &Commands::get},
        {"getaddressbalance", &Commands::getaddressbalance},
        {"getaddresshistory", &Commands::getaddresshistory},
        {"getaddressunspent", &Commands::getaddressunspent},
        {"getalias", &Commands::getalias},
        {"getbalance", &Commands::getbalance},
        {"getconfig", &Commands::getconfig},
        {"getfeerate", &Commands::getfeerate},
        {"is_synchronized", &Commands::is_synchronized},
        {"getmasterprivate", &Commands::getmasterprivate},
        {"getmerkle", &Commands::getmerkle},
        {"getmpk", &Commands::getmpk},
        {"getprivatekeys", &Commands::getprivatekeys},
        {"getrequest", &Commands::getrequest},
        {"getpubkeys", &Commands::getpubkeys},
        {"getseed", &Commands::getseed},
        {"getservers", &Commands::getservers},
        {"gettransaction", &Commands::gettransaction},
        {"getunusedaddress", &Commands::getunusedaddress},
        {"help", &Commands::help},
        {"history", &Commands::history},
        {"importprivkey", &Commands::importprivkey},
        {"ismine", &Commands::ismine},
        {"listaddresses", &Commands::listaddresses},
        {"listcontacts", &Commands::listcontacts},
        {"listrequests", &Commands::listrequests},
        {"listunspent", &Commands::listunspent},
        {"make_mavrin_seed", &Commands::make_mavrin_seed},
        {"make_seed", &Commands::make_seed},
        {"notify", &Commands::notify},
        {"password", &Commands::password},
        {"payto", &Commands::payto},
        {"paytomany", &Commands::paytomany},
        {"restore", &Commands::restore},
        {"rmrequest", &Commands::rmrequest},
        {"searchcontacts", &Commands::searchcontacts},
        {"serialize", &Commands::serialize},
        {"setconfig", &Commands::setconfig},
        {"setlabel", &Commands::setlabel},
        {"signmessage", &Commands::signmessage},
        {"signrequest", &Commands::signrequest},
        {"signtransaction", &Commands::signtransaction},
        {"sweep", &Commands::sweep},
        {"unfreeze", &Commands::unfreeze},
        {"validateaddress", &Commands::validateaddress},
        {"verifymessage", &Commands::verifymessage},
        {"version", &Commands::version},
    };
    return table;
}

} // namespace zelvar
