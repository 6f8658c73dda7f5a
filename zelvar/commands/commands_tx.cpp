// The bodies of the transaction, payment, history and network commands. Amounts are exact
// decimals turned into whole satoshis; server answers are untrusted JSON, read with checked
// types.

#include <algorithm>
#include <ctime>
#include <limits>
#include <sstream>

#include "zelvar/base/decimal.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/commands/commands.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/network/http_client.h"
#include "zelvar/network/network.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/wallet/coinchooser.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar {

namespace {

using std::chrono::nanoseconds;

// Turns command arguments into wallet and network calls and hands back JSON. payto and paytomany
// both end in pay, which checks options and amounts, resolves addresses, gathers coins, builds the
// transaction and, unless told otherwise, signs it. serialize and signtransaction skip the coin
// choice and sign what they are given. history splits one time budget between the rate service and
// the export. notify subscribes to a script hash and leaves the answers to the process-wide
// NotifyPoster, which sends them from a bounded queue on its own thread, so that the network
// thread does not wait for HTTP.
std::string text_param(const CallArgs& args, const std::string& name) {
    auto t = args.text(name);
    if (!t)
        throw Error(name + " is required");
    return *t;
}

// The value as the user wrote it, for messages.
std::string shown(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A whole number within [lo, hi]; ValueError "<name> is out of range" outside it.
std::optional<int64_t> ranged(const CallArgs& args, const std::string& name, int64_t lo,
                              int64_t hi) {
    auto v = args.integer(name);
    // An absent argument passes through as nullopt and is no range error, so optional parameters
    // such as locktime, year and imax can share this check. Both bounds are allowed values.
    if (v && (*v < lo || *v > hi))
        throw ValueError(name + " is out of range");
    return v;
}

// A JSON integer, or a text of one, for values read out of JSON maps.
std::optional<int64_t> whole_of(const json& v) {
    // Unsigned values are handled first because is_number_integer is true for them too, and
    // reading one above the int64_t maximum as signed would change its value.
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer())
        return v.get<int64_t>();
    if (v.is_string()) {
        auto d = Decimal::parse(v.get<std::string>());
        // Without trailing zeros, an exponent of 0 or more means a whole number: "100.0" is
        // accepted as 100, while "1.5" keeps the exponent -1 and is refused.
        if (d && d->without_trailing_zeros().exponent() >= 0) {
            try {
                // A whole number can still be too large for int64_t. That ValueError becomes
                // nullopt, so callers have one failure to test for.
                return d->to_int64();
            } catch (const ValueError&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// An amount of a payment: "!" for everything, otherwise at least one satoshi.
PaymentValue payment_amount(const json& amount) {
    json sats = satoshis(amount);
    // satoshis() answers with text only for the "spend everything" amount. Testing for it first
    // keeps the integer read below from meeting a string.
    if (sats.is_string())
        return SpendMax{};
    if (sats.get<int64_t>() <= 0)
        throw Error("Invalid amount " + shown(amount) + ": must be greater than zero");
    return sats.get<int64_t>();
}

// A checked integer entry of a server's map.
int64_t server_int(const json& reply, const char* key) {
    if (!reply.is_object() || !reply.contains(key))
        throw Error(std::string("Malformed server response: no ") + key);
    auto v = whole_of(reply.at(key));
    // whole_of also takes numbers written as text, which suits user input. The second test refuses
    // them here, so a server that sends "12" in quotes is reported as malformed.
    if (!v || !reply.at(key).is_number())
        throw Error(std::string("Malformed server response: ") + key + " is not a whole number");
    return *v;
}

// Without a loaded wallet the answer is false, so serialize and signtransaction work with no
// wallet and then use no Schnorr signatures.
bool schnorr_of(const std::shared_ptr<Abstract_Wallet>& wallet) {
    return wallet && wallet->is_schnorr_enabled();
}

// The substitute network of `history --show_fiat`: the rate service only fires events, and the
// first one is the mark the command waits for.
class MarkNetwork : public WalletNetwork {
  public:
    void trigger_callback(const std::string& /*event*/, const CallbackArgs& /*args*/) override {
        // The count is changed under the mutex that wait_for_mark holds while it tests the
        // predicate, so a mark cannot slip in between the test and the sleep.
        MutexLock g(mutex_);
        ++marks_;
        cv_.notify_all();
    }
    bool has_callbacks(const std::string& /*event*/) const override { return true; }
    int get_local_height() const override { return 0; }

    bool wait_for_mark(nanoseconds limit) {
        UniqueLock g(mutex_);
        // The predicate looks at the count and not at the wake-up: a mark that came before the
        // wait returns true at once, and a spurious wake-up goes back to waiting. On time-out the
        // result is false. The lock is held when the predicate runs, which the static analysis
        // cannot see.
        return cv_.wait_for(g.native(), limit,
                            [&]() NO_THREAD_SAFETY_ANALYSIS { return marks_ > 0; });
    }

  private:
    Mutex mutex_;
    std::condition_variable cv_;
    size_t marks_ GUARDED_BY(mutex_) = 0;
};

// Local midnight of 1 January of `year`, as mktime reads the time zone.
int64_t local_new_year(int64_t year) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 2020 is stored as 120 and January as 0.
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1))
        throw ValueError("year is out of range");
    return static_cast<int64_t>(t);
}

// Seconds of an exact decimal as a duration, truncated to nanoseconds.
nanoseconds decimal_seconds(const Decimal& d) {
    // The multiplication is done in exact decimals before the cut to an integer, so 0.5 gives
    // 500000000 nanoseconds with no binary rounding.
    return nanoseconds((d * Decimal(1'000'000'000)).to_int64());
}

// The process's notify poster; guarded so that the first notify of two threads makes one.
Mutex g_poster_mutex;
// Empty until the first instance() call. replace_instance can also set it to null, after which the
// next instance() makes a new poster.
std::shared_ptr<NotifyPoster> g_poster GUARDED_BY(g_poster_mutex);

} // namespace

Address resolve_payee(Abstract_Wallet* wallet, const std::string& text, bool nocheck) {
    json answer;
    if (wallet && wallet->contacts) {
        answer = wallet->contacts->resolve(text);
    } else {
        // Addresses and aliases resolve without a contact list too (sweep has no wallet).
        answer = Contacts().resolve(text);
    }
    if (!answer.is_object() || !answer.contains("address") || !answer["address"].is_string())
        throw Error("Invalid Bitcoin address or alias " + text);
    // An alias must have been validated unless nocheck is set, and an answer without that entry
    // counts as not validated. nocheck lifts only this test: the address must still be present and
    // parse.
    if (answer.value("type", std::string()) == "openalias" && !nocheck &&
        !answer.value("validated", false))
        throw Error("cannot verify alias " + answer.value("name", text));
    return Address::from_string(answer["address"].get<std::string>());
}

// ---------------------------------------------------------------------------------------------
// Payments

std::optional<json> Commands::payto(const CallArgs& args) {
    // A single payment is a list of one pair, so both commands share the checks and the order of
    // steps in pay.
    return pay(args, {{text_param(args, "destination"), args.require("amount")}});
}

std::optional<json> Commands::paytomany(const CallArgs& args) {
    const json outputs = args.require("outputs");
    if (!outputs.is_array())
        throw Error("outputs must be a JSON list of [address, amount] pairs");
    std::vector<std::pair<std::string, json>> payees;
    for (const json& pair : outputs) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
            throw Error("outputs must be a JSON list of [address, amount] pairs");
        // Only the shape of the list is checked here. The amount is passed on as raw JSON, because
        // pay has to tell "!" from a number.
        payees.emplace_back(pair[0].get<std::string>(), pair[1]);
    }
    return pay(args, payees);
}

std::optional<json> Commands::pay(const CallArgs& args,
                                  const std::vector<std::pair<std::string, json>>& payees) {
    Abstract_Wallet& w = *wallet();
    // Contradictory options are refused before anything else is looked at.
    if (args.has("fee") && args.has("feerate"))
        throw Error("Cannot specify both 'fee' and 'feerate' at the same time!");
    if (args.has("op_return") && args.has("op_return_raw"))
        throw Error("Both op_return and op_return_raw cannot be specified together!");
    // Negative fees and non-positive amounts would let the chooser pick too little; they are
    // refused before any coin is selected.
    std::optional<int64_t> fee;
    if (auto d = args.decimal("fee")) {
        if (d->is_negative())
            throw Error("Invalid fee " + *args.text("fee") + ": must not be negative");
        fee = satoshis(*d);
    }
    std::optional<Decimal> feerate = args.decimal("feerate");
    if (feerate && feerate->is_negative())
        throw Error("Invalid fee rate " + *args.text("feerate") + ": must not be negative");
    // Parsed before any address is resolved, so a bad amount fails without a lookup. The order
    // follows payees, and the output loop below relies on equal indexes.
    std::vector<PaymentValue> amounts;
    for (const auto& [dest, amount] : payees)
        amounts.push_back(payment_amount(amount));

    // The addresses the coins may come from, and the one the change goes to.
    const bool nocheck = args.boolean("nocheck").value_or(false);
    // Left empty when from_addr is not given, which is distinct from a list. With from_addr, the
    // loop always adds at least one address.
    std::optional<std::vector<Address>> domain;
    if (auto from = args.text("from_addr")) {
        domain.emplace();
        std::string_view rest = *from;
        while (true) {
            const size_t comma = rest.find(',');
            // When no comma is left, substr(0, npos) takes the whole rest, so the last piece is
            // handled like the others. "a, b" gives "a" and "b" once the blanks are stripped; a
            // trailing comma leaves one empty piece, which goes to resolve_payee as well.
            domain->push_back(
                resolve_payee(&w, std::string(strip(rest.substr(0, comma))), nocheck));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    std::optional<Address> change;
    if (auto c = args.text("change_addr"))
        change = resolve_payee(&w, *c, nocheck);

    // Outputs: the OP_RETURN first, then the payees in order.
    std::vector<PaymentOutput> outputs;
    auto add_script = [&](const TxOutput& out) {
        outputs.push_back(PaymentOutput{out.type, out.destination, out.value});
    };
    if (auto text = args.text("op_return"))
        add_script(OPReturn::output_for_stringdata(*text));
    if (auto raw = args.text("op_return_raw")) {
        const std::string_view hex = strip(*raw);
        // Checked after the surrounding blanks are stripped, so that pasted text with a newline at
        // its end passes, while odd or non-hex input is named in the message before the script is
        // built.
        if (!is_hex_text(hex))
            throw Error("op_return_raw must be an even number of hex digits");
        add_script(OPReturn::output_for_rawhex(ascii_lower(hex)));
    }
    // amounts[i] belongs to payees[i]. An OP_RETURN shifts the positions in outputs but not these
    // two lists.
    for (size_t i = 0; i < payees.size(); ++i)
        outputs.push_back(
            PaymentOutput{TYPE_ADDRESS, resolve_payee(&w, payees[i].first, nocheck), amounts[i]});

    // The coins to choose from, and the fee when one is given: a fixed amount, or a rate applied
    // to the size.
    std::vector<Coin> coins = w.get_spendable_coins(domain, config());
    // Keeps its default when neither option is given, which leaves the fee to
    // make_unsigned_transaction. Both options together were refused at the top, so the order of
    // the branches hides nothing.
    Abstract_Wallet::FeeArg fee_arg;
    if (feerate) {
        // The given rate is per byte and the estimate takes one per 1000 bytes: 1.5 becomes 1500.
        // The lambda must copy this value, since it is called after this block has ended.
        const Decimal per_kb = *feerate * Decimal(1000);
        fee_arg = std::function<int64_t(size_t)>([per_kb](size_t size) {
            return SimpleConfig::estimate_fee_for_feerate(per_kb, static_cast<int64_t>(size));
        });
    } else if (fee) {
        fee_arg = *fee;
    }

    // The unsigned transaction, with the lock time when one is given.
    TransactionPtr tx = w.make_unsigned_transaction(coins, outputs, config(), fee_arg, change);
    // The lock time has to be set before signing, because signatures cover it; changing it
    // afterwards would make them invalid. The range is that of the 32-bit field, so the cast loses
    // nothing.
    if (auto lt = ranged(args, "locktime", 0, std::numeric_limits<uint32_t>::max()))
        tx->set_locktime(static_cast<uint32_t>(*lt));

    // Signed unless asked not to be; recorded in the wallet when asked.
    if (!args.boolean("unsigned").value_or(false)) {
        // The hook receives the transaction before the wallet signs it. With the unsigned option
        // this whole block is skipped, so addtransaction has no effect then.
        run_hook(hooks::sign_tx, w, *tx);
        w.sign_transaction(*tx, args.password());
        if (args.boolean("addtransaction").value_or(false)) {
            auto txid = tx->txid();
            // The wallet files a transaction under its id, so one that has no id yet, for example
            // because signatures are still due, cannot be recorded.
            if (!txid)
                throw Error("The transaction is not complete and cannot be added");
            // The transaction itself is stored first, then entered in the history under the same
            // id, and the save comes last so that it covers both.
            w.add_transaction(*txid, tx);
            w.add_tx_to_history(*txid);
            w.save_transactions();
        }
    }
    return tx->as_dict();
}

// ---------------------------------------------------------------------------------------------
// Keys and scripts

std::pair<TransactionPtr, KeyPairMap> transaction_from_json(const json& jsontx, bool schnorr) {
    if (!jsontx.is_object())
        throw Error("jsontx must be a JSON map");
    std::vector<TxInput> inputs;
    KeyPairMap keypairs;
    // Each input is taken by copy because the steps below erase entries from it; the caller's JSON
    // stays as it was.
    for (json in : jsontx.value("inputs", json::array())) {
        if (!in.is_object())
            throw Error("each input must be a JSON map");
        // Both entries are consumed here: the key never reaches the input record or the result.
        auto take = [&in](const char* key, const char* error) -> std::optional<std::string> {
            if (!in.contains(key))
                return std::nullopt;
            if (!in[key].is_string())
                throw Error(error);
            std::string text = in[key].get<std::string>();
            in.erase(key);
            return text;
        };
        const std::optional<std::string> privkey = take("privkey", "privkey must be text");
        const std::optional<std::string> output = take("output", "output must be text txid:n");
        // Converted only after take has removed the two extra entries, so what remains is the
        // plain input record. The values below then override its fields.
        TxInput txin = in.get<TxInput>();
        if (output) {
            const auto colon = output->rfind(':');
            std::optional<int64_t> n;
            if (colon != std::string::npos)
                n = whole_of(json(output->substr(colon + 1)));
            // A transaction id is 64 hex characters, so the colon must stand at index 64, and the
            // output index must fit 32 bits. Without a colon n stays empty, which fails the first
            // test.
            if (!n || *n < 0 || *n > std::numeric_limits<uint32_t>::max() || colon != 64)
                throw Error("output must be text txid:n");
            txin.prevout_hash = output->substr(0, colon);
            txin.prevout_n = static_cast<uint32_t>(*n);
        }
        if (privkey) {
            DeserializedPrivkey key = deserialize_privkey(*privkey);
            const std::string pubkey = public_key_from_private_key(key.secret, key.compressed);
            // The key pair is filed under its public key, the same text that goes into x_pubkeys
            // below, so that signing can match a key to its input.
            keypairs[pubkey] = KeyPair{SecretKey(key.secret), key.compressed};
            txin.type = txin_type_from_name(key.txin_type);
            // Only a p2pkh address follows from the public key alone in this way; for other types
            // the address is left as the input record gave it.
            if (txin.type == TxInType::p2pkh)
                txin.address = Address::from_pubkey(pubkey);
            // The input is set up for a single signer: one public key, one signature slot and one
            // signature required. This replaces whatever the record held for these fields.
            txin.x_pubkeys = std::vector<std::string>{pubkey};
            txin.signatures = {""};
            txin.num_sig = 1;
        }
        inputs.push_back(std::move(txin));
    }
    std::vector<TxOutput> outputs;
    for (const json& out : jsontx.value("outputs", json::array())) {
        if (!out.is_object() || !out.contains("address") || !out["address"].is_string())
            throw Error("each output must be a map with an address and a value");
        // Accepts a JSON integer or the text of one, in satoshis and not in coins: 1500 and "1500"
        // are the same, and 0.5 is refused.
        auto value = out.contains("value") ? whole_of(out["value"]) : std::nullopt;
        if (!value)
            throw Error("output value must be whole satoshis");
        outputs.push_back(TxOutput{
            TYPE_ADDRESS, Address::from_string(out["address"].get<std::string>()), *value});
    }
    // A missing locktime means 0, while one that is present but unreadable makes whole_of return
    // nullopt and is refused. Starting from an engaged optional keeps the two cases apart.
    std::optional<int64_t> locktime = int64_t{0};
    if (jsontx.contains("locktime"))
        locktime = whole_of(jsontx["locktime"]);
    if (!locktime || *locktime < 0 || *locktime > std::numeric_limits<uint32_t>::max())
        throw ValueError("locktime is out of range");
    return {Transaction::from_io(std::move(inputs), std::move(outputs),
                                 static_cast<uint32_t>(*locktime), schnorr),
            std::move(keypairs)};
}

std::optional<json> Commands::serialize(const CallArgs& args) {
    auto [tx, keypairs] = transaction_from_json(args.require("jsontx"), schnorr_of(wallet()));
    // Signs with the keys found in the JSON itself. Neither the wallet's keys nor a password are
    // used; the wallet only decides about Schnorr.
    tx->sign(keypairs);
    return tx->as_dict();
}

std::optional<json> Commands::signtransaction(const CallArgs& args) {
    Transaction tx(tx_from_str(text_param(args, "tx")), schnorr_of(wallet()));
    // An empty privkey counts as not given and leads to the wallet branch. With a real key no
    // wallet is needed, and the password argument is not read.
    if (auto privkey = args.text("privkey"); privkey && !privkey->empty()) {
        DeserializedPrivkey key = deserialize_privkey(*privkey);
        KeyPairMap keypairs;
        keypairs[public_key_from_private_key(key.secret, key.compressed)] =
            KeyPair{SecretKey(key.secret), key.compressed};
        tx.sign(keypairs);
    } else {
        if (!wallet())
            throw Error("Wallet not loaded. Use 'zelvar daemon load_wallet'");
        wallet()->sign_transaction(tx, args.password());
    }
    return tx.as_dict();
}

std::optional<json> Commands::deserialize(const CallArgs& args) {
    // The free function needs its namespace here, because the member of the same name would hide
    // it.
    return json_safe(zelvar::deserialize(tx_from_str(text_param(args, "tx"))));
}

std::optional<json> Commands::createmultisig(const CallArgs& args) {
    const auto num = ranged(args, "num", 1, 15);
    const json pubkeys = args.require("pubkeys");
    const std::string list_text = "pubkeys must be a JSON list of hex public keys";
    if (!pubkeys.is_array())
        throw Error(list_text);
    std::vector<std::string> keys;
    for (const json& k : pubkeys) {
        if (!k.is_string() || !is_hex_text(k.get<std::string>()))
            throw Error(list_text);
        keys.push_back(k.get<std::string>());
    }
    const std::string redeem = multisig_script(keys, static_cast<int>(*num));
    // The redeem script is held as hex, so it is turned into bytes before hashing. The P2SH
    // address commits to that hash only, so the script is returned too: it is needed to spend the
    // coins.
    return json{{"address", hash160_to_p2sh(hash_160(bfh(redeem)))}, {"redeemScript", redeem}};
}

// ---------------------------------------------------------------------------------------------
// History

std::optional<json> Commands::history(const CallArgs& args) {
    // Uses the replaceable clock when one is set. The default is the steady clock, so a change of
    // the system time cannot stretch or shorten the time-out.
    auto now = history_timing.now ? history_timing.now : [] {
        return std::chrono::duration_cast<nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    };
    const nanoseconds start = now();
    // The table's default is a binary 30.0; its shortest text is the decimal it stands for.
    std::optional<json> raw_timeout = args.value("timeout");
    Decimal timeout_d(30);
    if (raw_timeout && raw_timeout->is_number_float())
        timeout_d = Decimal(raw_timeout->dump());
    else if (auto d = args.decimal("timeout"))
        timeout_d = *d;
    const nanoseconds timeout = decimal_seconds(timeout_d);
    // Measured anew at each call against the one start time and never below zero, so every stage
    // sees what the earlier ones have left over.
    auto remaining = [&] { return std::max(timeout - (now() - start), nanoseconds(0)); };

    history::ExportOptions options;
    options.show_addresses = args.boolean("show_addresses").value_or(false);
    const bool use_net = args.boolean("use_net").value_or(false);
    options.download_inputs = use_net;
    // Year 0 and an absent year both mean no date limits. A year such as 2020 runs from its own
    // local midnight of 1 January to that of 2021, so leap years and time changes need no special
    // case.
    if (auto year = ranged(args, "year", 0, 9999); year && *year > 0) {
        options.from_timestamp = local_new_year(*year);
        options.to_timestamp = local_new_year(*year + 1);
    }

    // Both live until the export has read its rates.
    std::shared_ptr<MarkNetwork> marks;
    std::unique_ptr<HistoryFxService> fx;
    if (args.boolean("show_fiat").value_or(false)) {
        // A null marks means that there is nothing to wait for: either the network is not to be
        // used or the time is already spent. The rate service is still created and run once.
        if (use_net && remaining() > nanoseconds(0))
            marks = std::make_shared<MarkNetwork>();
        fx = history_fx_factory ? history_fx_factory(config(), marks)
                                : std::make_unique<FxThread>(config(), marks);
        fx->run_once();
        if (marks && fx->is_enabled() && fx->get_history_config()) {
            // Half of what is left, held between 1 ms and 10 s, so the export keeps a share of the
            // budget. With about 30 s left, the half is 15 s and the wait is cut to 10 s; with 4 s
            // left it is 2 s.
            const nanoseconds limit = std::clamp<nanoseconds>(
                remaining() / 2, std::chrono::milliseconds(1), std::chrono::seconds(10));
            if (history_timing.wait)
                history_timing.wait(limit);
            else
                marks->wait_for_mark(limit);
        }
        // A plain pointer: fx keeps ownership and must outlive the export_history call below.
        options.fx = fx.get();
    }
    // The fee lookup gets only what the rate service left of the time-out.
    options.fee_calc_timeout = std::chrono::duration<double>(remaining());
    if (history_timing.exporting)
        history_timing.exporting(options);
    json rows = json::array();
    for (const auto& item : wallet()->export_history(options))
        rows.push_back(json::parse(item.to_json().dump()));
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Network

json Commands::server_get(const std::string& method, json params) {
    // The history, unspent, balance, merkle and raw transaction lookups share this call, so a
    // change here affects them all.
    return network()->synchronous_get(ServerRequest{method, std::move(params)}, 30.0);
}

std::optional<json> Commands::broadcast(const CallArgs& args) {
    Transaction tx(tx_from_str(text_param(args, "tx")));
    // A refusal comes back as ok = false with its text in the returned pair. Only a result without
    // a value throws.
    auto [ok, text] = network()->broadcast_transaction(tx).value();
    return json::array({ok, text});
}

std::optional<json> Commands::sweep(const CallArgs& args) {
    std::optional<int64_t> fee;
    if (auto d = args.decimal("fee")) {
        if (d->is_negative())
            throw Error("Invalid fee " + *args.text("fee") + ": must not be negative");
        fee = satoshis(*d);
    }
    // Defaults to 100 when absent. The lower bound of 1 means the later cast to size_t never sees
    // a negative number.
    const auto imax = ranged(args, "imax", 1, 100000).value_or(100);
    std::vector<std::string> keys;
    std::istringstream words(text_param(args, "privkey"));
    // Several keys may be given in one argument, separated by blanks or line breaks; the stream
    // skips runs of them, so no empty key is added.
    for (std::string word; words >> word;)
        keys.push_back(word);
    // The wallet pointer may be null here, as resolve_payee falls back to a temporary contact
    // list.
    const Address to = resolve_payee(wallet().get(), text_param(args, "destination"),
                                     args.boolean("nocheck").value_or(false));
    TransactionPtr tx = Abstract_Wallet::sweep(keys, *network(), config(), to, fee,
                                               static_cast<size_t>(imax), false);
    return tx->as_dict();
}

std::optional<json> Commands::gettransaction(const CallArgs& args) {
    const std::string txid = text_param(args, "txid");
    // The wallet's own copy is used when there is one, which saves a server request. If the lookup
    // still gives null, control falls through to the server.
    if (wallet() && wallet()->has_transaction(txid))
        if (TransactionPtr tx = wallet()->get_transaction(txid))
            return tx->as_dict();
    const json raw = server_get("blockchain.transaction.get", json::array({txid}));
    // The answer is checked before parsing, so a reply that is not text, or is empty, is reported
    // as an unknown transaction.
    if (!raw.is_string() || raw.get<std::string>().empty())
        throw Error("Unknown transaction");
    Transaction tx(raw.get<std::string>());
    return tx.as_dict();
}

std::optional<json> Commands::getaddresshistory(const CallArgs& args) {
    const Address a = Address::from_string(text_param(args, "address"));
    return server_get("blockchain.scripthash.get_history", json::array({a.to_scripthash_hex()}));
}

std::optional<json> Commands::getaddressunspent(const CallArgs& args) {
    const Address a = Address::from_string(text_param(args, "address"));
    return server_get("blockchain.scripthash.listunspent", json::array({a.to_scripthash_hex()}));
}

std::optional<json> Commands::getaddressbalance(const CallArgs& args) {
    const Address a = Address::from_string(text_param(args, "address"));
    json reply =
        server_get("blockchain.scripthash.get_balance", json::array({a.to_scripthash_hex()}));
    // Both values are read and checked before either is overwritten, because the lines below
    // replace the satoshi numbers with coin text. Other entries of the reply are kept.
    const int64_t confirmed = server_int(reply, "confirmed");
    const int64_t unconfirmed = server_int(reply, "unconfirmed");
    reply["confirmed"] = decimal_coin_text(confirmed);
    reply["unconfirmed"] = decimal_coin_text(unconfirmed);
    return reply;
}

std::optional<json> Commands::getmerkle(const CallArgs& args) {
    const auto height = ranged(args, "height", 0, std::numeric_limits<int32_t>::max());
    return server_get("blockchain.transaction.get_merkle",
                      json::array({text_param(args, "txid"), *height}));
}

std::optional<json> Commands::getservers(const CallArgs& /*args*/) {
    return json(network()->get_servers());
}

std::optional<json> Commands::getfeerate(const CallArgs& /*args*/) { return config().fee_per_kb(); }

std::optional<json> Commands::is_synchronized(const CallArgs& /*args*/) {
    return wallet()->is_up_to_date();
}

std::optional<json> Commands::notify(const CallArgs& args) {
    const std::string address = text_param(args, "address");
    const std::string url = text_param(args, "URL");
    const std::string scripthash = Address::from_string(address).to_scripthash_hex();
    // Held weakly, so the subscription does not keep the poster alive. If the poster has been
    // replaced and released by the time an answer arrives, lock() gives null and that answer is
    // dropped.
    std::weak_ptr<NotifyPoster> poster = NotifyPoster::instance();
    // Runs on the network thread, possibly after this object is gone: it only queues.
    auto fn = [poster, address, url](const ServerResponse& response) {
        if (auto p = poster.lock())
            p->post(address, url, response.result);
    };
    network()->subscribe_to_scripthashes({scripthash}, make_request_callback(fn, "notify"));
    // Tells only that the subscription was handed over; the outcome of later POSTs goes to the
    // log.
    return true;
}

// ---------------------------------------------------------------------------------------------
// The notify poster

NotifyPoster::NotifyPoster(size_t capacity, std::chrono::milliseconds timeout)
    : capacity_(std::max<size_t>(capacity, 1)), timeout_(timeout) {}

std::shared_ptr<NotifyPoster> NotifyPoster::instance() {
    // The lock covers creation and start together, so a second caller gets a poster that is
    // already started.
    MutexLock g(g_poster_mutex);
    if (!g_poster) {
        g_poster = std::make_shared<NotifyPoster>();
        g_poster->start();
    }
    return g_poster;
}

std::shared_ptr<NotifyPoster> NotifyPoster::replace_instance(std::shared_ptr<NotifyPoster> poster) {
    MutexLock g(g_poster_mutex);
    // Neither poster is started or stopped here. The caller receives the old one and decides its
    // fate, and a replacement must be started by whoever supplies it.
    std::swap(g_poster, poster);
    return poster;
}

// Never waits for room: a full queue loses its oldest entry. With a capacity of 2 and A and B
// queued, posting C drops A and leaves B and C. The capacity is at least 1, so front() has an
// element whenever the queue is full.
void NotifyPoster::post(std::string address, std::string url, json status) {
    std::optional<std::string> dropped;
    {
        MutexLock g(mutex_);
        if (queue_.size() >= capacity_) {
            dropped = queue_.front().address;
            queue_.pop_front();
        }
        queue_.push_back(Item{std::move(address), std::move(url), std::move(status)});
    }
    // Waking the thread and logging happen after the lock is released, so the woken thread does
    // not run straight into a held mutex and slow output does not block other callers.
    cv_.notify_one();
    if (dropped)
        print_error(fmt::format("notify: queue full, dropped POST for {}", *dropped));
}

// The thread's loop: take one entry under the lock, then send it without the lock, so post() stays
// quick during a slow request. A stop is noticed between entries, after the current request has
// ended, and entries still queued then are not sent.
void NotifyPoster::run() {
    HttpClient client;
    while (is_running()) {
        std::optional<Item> item;
        {
            UniqueLock g(mutex_);
            // Short waits, so that a stop is seen without a wake-up of this queue.
            cv_.wait_for(g.native(), std::chrono::milliseconds(100),
                         [&]() NO_THREAD_SAFETY_ANALYSIS { return !queue_.empty(); });
            // The wait can also end by time-out with nothing queued, so the queue is tested again.
            // An empty item sends the loop back to look at is_running.
            if (!queue_.empty()) {
                item = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        if (!item)
            continue;
        HttpRequest request;
        request.url = item->url;
        request.headers = {"content-type: application/json"};
        request.body = json{{"address", item->address}, {"status", item->status}}.dump();
        request.timeout = timeout_;
        try {
            client.post(request);
            print_error(fmt::format("Got Response for {}", item->address));
        } catch (const std::exception& e) {
            // A failed POST is logged and its entry is gone, with no second try. Catching here
            // keeps one bad URL from ending the thread, and later entries are still sent.
            print_error(e.what());
        }
    }
    on_stop();
}

} // namespace zelvar
