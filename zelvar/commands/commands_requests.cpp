// The bodies of the payment-request commands: the wallet's own receive requests, made, listed,
// signed with an OpenAlias and removed. The requests themselves, their status and their files
// are the wallet's (wallet_requests.cpp).

#include "zelvar/base/decimal.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/formatting.h"
#include "zelvar/commands/commands.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/wallet/receive_requests.h"
#include "zelvar/wallet/request_status.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace zelvar {

namespace {

// Reads arguments from CallArgs, lets the wallet do the work and shapes its answer as JSON; a bad
// argument or a request that is not found ends in an Error. The commands that show requests pass
// them through _format_request, so a new, a fetched and a listed request look alike. addrequest
// has an order to keep: amount and expiration are checked first, then an address is found or
// derived, then the request is stored and read back.
std::string text_arg(const CallArgs& args, const std::string& name) {
    args.require(name);
    return *args.text(name);
}

// The satoshis of a request's amount: at least one, and never "everything".
int64_t request_satoshis(const json& amount) {
    // An amount meaning "everything" does not come back as an integer, so the type is tested
    // before the value is read. It then fails with the same message as 0 or a negative amount.
    const json sats = satoshis(amount);
    if (!sats.is_number_integer() || sats.get<int64_t>() <= 0)
        throw Error("Invalid amount " +
                    (amount.is_string() ? amount.get<std::string>() : amount.dump()) +
                    ": must be greater than zero");
    return sats.get<int64_t>();
}

// A new receiving address, for the wallet kinds that derive them.
std::optional<Address> derive_receiving_address(Abstract_Wallet& wallet) {
    // The wallet's kind is found at run time. A wallet that is neither of these two falls through
    // to nullopt, which addrequest turns into an Error.
    if (auto* s = dynamic_cast<Standard_Wallet*>(&wallet))
        return s->create_new_address(false);
    if (auto* m = dynamic_cast<Multisig_Wallet*>(&wallet))
        return m->create_new_address(false);
    return std::nullopt;
}

} // namespace

json Commands::_format_request(const receive_request& request) const {
    json out = to_json(request);
    out["amount (BCH)"] = format_satoshis(request_amount(request.data));
    // A status that is missing, not an integer or absent from pr_tooltips is shown with the
    // PR_UNKNOWN text.
    const auto status = request.data.find("status");
    const auto word = status != request.data.end() && status->is_number_integer()
                          ? pr_tooltips.find(status->get<int>())
                          : pr_tooltips.end();
    // The word replaces the number only in this output copy. Code that compares states must read
    // request.data, as listrequests does.
    out["status"] = word == pr_tooltips.end() ? pr_tooltips.at(PR_UNKNOWN) : word->second;
    return out;
}

std::optional<json> Commands::addrequest(const CallArgs& args) {
    Abstract_Wallet& w = *wallet();
    // The amount is checked before an address is taken, so a refused request derives nothing.
    const int64_t amount = request_satoshis(args.require("amount"));
    std::optional<int64_t> expiration;
    if (auto e = args.decimal("expiration")) {
        // A published request cannot expire before it was made: its file would say "never".
        if (e->is_negative())
            throw Error("Invalid expiration " + e->to_string() + ": must not be negative");
        // An expiration of 0 is treated like none given: the optional stays empty.
        if (e->to_int64() != 0)
            expiration = e->to_int64();
    }

    // An unused address is preferred, so the force option matters only when the wallet has none
    // left.
    std::optional<Address> address = w.get_unused_address();
    if (!address) {
        // This and the next refusal print a hint and return false instead of throwing. Force
        // cannot help a wallet that is not deterministic, so that case is tested first.
        if (!w.is_deterministic()) {
            print_error("Unable to find an unused address. Please use a deteministic wallet to "
                        "proceed, then run with the --force option to create new addresses.");
            return false;
        }
        if (!args.boolean("force").value_or(false)) {
            print_error("Unable to find an unused address. Try running with the --force option "
                        "to create new addresses.");
            return false;
        }
        address = derive_receiving_address(w);
        if (!address)
            throw Error("This wallet has no address chain: it cannot create new addresses");
    }
    const receive_request request = w.make_payment_request(
        *address, amount, args.text("memo").value_or(""), expiration,
        {.payment_url = args.text("payment_url"), .index_url = args.text("index_url")});
    // make_payment_request only yields the request; this call hands it to the wallet for keeping.
    // Reading it back by address afterwards makes the answer show what the wallet holds rather
    // than the local value.
    w.add_payment_request(request, config());
    const auto stored = w.get_payment_request(*address, config());
    if (!stored)
        throw Error("Request not found");
    return _format_request(*stored);
}

std::optional<json> Commands::getrequest(const CallArgs& args) {
    const auto request =
        wallet()->get_payment_request(Address::from_string(text_arg(args, "key")), config());
    if (!request)
        throw Error("Request not found");
    return _format_request(*request);
}

std::optional<json> Commands::listrequests(const CallArgs& args) {
    // One state at most: the first flag set wins.
    std::optional<int> only;
    // With both pending and paid set, only pending counts. With no flag set, the filter stays
    // empty and the whole list is returned.
    if (args.boolean("pending").value_or(false))
        only = PR_UNPAID;
    else if (args.boolean("expired").value_or(false))
        only = PR_EXPIRED;
    else if (args.boolean("paid").value_or(false))
        only = PR_PAID;
    json out = json::array();
    for (const receive_request& request : wallet()->get_sorted_requests(config())) {
        // Compares the numeric status, before _format_request turns it into a word. A request
        // without a status counts as PR_UNKNOWN, so it is left out under any of the three flags.
        if (only && request.data.value("status", PR_UNKNOWN) != *only)
            continue;
        out.push_back(_format_request(request));
    }
    return out;
}

std::optional<json> Commands::signrequest(const CallArgs& args) {
    const Address address = Address::from_string(text_arg(args, "address"));
    const std::optional<std::string> alias = json_string(config().get("alias"));
    if (!alias || alias->empty())
        throw Error("No alias in your configuration");
    Abstract_Wallet& w = *wallet();
    // A wallet without a contact list still resolves the alias, through a temporary Contacts.
    const json info = w.contacts ? w.contacts->resolve(*alias) : Contacts().resolve(*alias);
    // Anything but an object with a textual address becomes nullopt, so a malformed answer ends in
    // the Error below and signs nothing.
    const std::optional<std::string> alias_address =
        info.is_object() ? json_string(info.value("address", json())) : std::nullopt;
    if (!alias_address)
        throw Error("Alias could not be resolved");
    w.sign_payment_request(address, *alias, Address::from_string(*alias_address), args.password());
    return std::nullopt;
}

std::optional<json> Commands::rmrequest(const CallArgs& args) {
    return wallet()->remove_payment_request(text_arg(args, "address"), config());
}

std::optional<json> Commands::clearrequests(const CallArgs&) {
    Abstract_Wallet& w = *wallet();
    for (const auto& [address, record] : w.get_receive_requests())
        w.remove_payment_request(address, config());
    return std::nullopt;
}

} // namespace zelvar
