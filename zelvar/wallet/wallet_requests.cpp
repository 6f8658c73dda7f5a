/*
 * Turns payment requests from plain arguments into stored JSON records, published files and live
 * status views. make_payment_request only builds a record; add_payment_request puts it into
 * receive_requests_ and, when a requests folder is configured, writes its files, which removal
 * deletes again. Status, URI and web addresses are worked out afresh for a view from the record,
 * the received coins and the clock. The shared map is touched under lock_, while codec calls and
 * file work run outside it on copies. The URI builder and the codec sit in process-wide slots and
 * must be installed before views, publishing or signing need them.
 */
#include <algorithm>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "zelvar/base/atomic_file.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/wallet/request_status.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar {

namespace fs = std::filesystem;
using Guard = WalletGuard;

namespace {

// A function-local static is built on first use, so an installer running during static
// initialisation of another source file still finds it ready.
ReceiveRequestCodec& codec_slot() {
    static ReceiveRequestCodec codec;
    return codec;
}

RequestUriBuilder& request_uri_slot() {
    static RequestUriBuilder builder;
    return builder;
}

// The unsigned test comes first because the JSON library also counts unsigned values as integers,
// and reading 2^63 as signed would wrap to a negative number. Such a value, a fraction, a text or
// a boolean gives none.
std::optional<int64_t> json_int(const json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer())
        return v.get<int64_t>();
    return std::nullopt;
}

// The file key of a record: its id, or the storage text for a record without one. Anything
// else is refused, since the key becomes a path under the requests folder and a wallet file may
// come from someone else.
std::optional<std::string> request_key(const receive_request& r) {
    // A record that is not an object also ends up here, since find then returns the end, and is
    // filed under its address.
    auto it = r.data.find("id");
    if (it == r.data.end() || it->is_null())
        return r.address.to_storage_string();
    static const std::regex valid("^[0-9a-f]{10}$");
    if (it->is_string() && std::regex_match(it->get<std::string>(), valid))
        return it->get<std::string>();
    return std::nullopt;
}

// Two one-character levels spread the requests over many folders: the key 3fa09b12cd lives in
// req/3/f/3fa09b12cd. The key needs at least one character, or substr(1, 1) throws.
fs::path request_folder(const fs::path& dir, const std::string& key) {
    return dir / "req" / key.substr(0, 1) / key.substr(1, 1) / key;
}

// None means that requests live in the wallet only: nothing is published, removed from disk or
// given a web address.
std::optional<fs::path> requests_dir(const SimpleConfig& config) {
    const json d = config.get("requests_dir");
    if (!d.is_string() || d.get<std::string>().empty())
        return std::nullopt;
    return fs::path(d.get<std::string>());
}

} // namespace

// A missing or unreadable time counts as 0, so a request with a span of 3600 but no time expired
// long ago, at second 3600.
int64_t request_time(const json& data) {
    auto it = data.find("time");
    return it == data.end() ? 0 : json_int(*it).value_or(0);
}

std::optional<int64_t> request_exp(const json& data) {
    auto it = data.find("exp");
    if (it == data.end() || it->is_null())
        return std::nullopt;
    // A negative span cannot be published (a message's expiry is unsigned, and 0 there means
    // never), and one past the range never ends: both read as none, as the request file says.
    if (it->is_number_integer()) {
        const auto v = json_int(*it);
        return v && *v >= 0 ? v : std::nullopt;
    }
    // A value of another type has no usable length: one that counts as true becomes a span of 0,
    // so the request expires once the clock passes its creation second.
    if (json_truthy(*it))
        return 0;
    return std::nullopt;
}

// The absolute second at which the request ends: time 1000 and span 3600 give 4600. A sum beyond
// the 64-bit range means no expiry instead of a wrapped time in the past.
std::optional<int64_t> request_expiry(const json& data) {
    const auto exp = request_exp(data);
    int64_t expiry = 0;
    if (!exp || __builtin_add_overflow(request_time(data), *exp, &expiry))
        return std::nullopt;
    return expiry;
}

// Zero is treated like a missing amount. Without an amount a request has status PR_UNKNOWN and is
// not published as files.
std::optional<int64_t> request_amount(const json& data) {
    auto it = data.find("amount");
    if (it == data.end())
        return std::nullopt;
    auto v = json_int(*it);
    if (!v || *v == 0)
        return std::nullopt;
    return v;
}

// The first ten hex digits of the hash, the form request_key accepts. The result depends only on
// address and second, so two requests for one address within the same second share an id.
std::string request_id(const Address& address, int64_t time) {
    return bh2u(Hash(address.to_storage_string() + std::to_string(time))).substr(0, 10);
}

std::string request_uri(const Address& address, std::optional<int64_t> amount) {
    if (!request_uri_slot())
        throw std::logic_error("no request URI builder installed");
    return request_uri_slot()(address, amount);
}

void set_request_uri_builder(RequestUriBuilder builder) { request_uri_slot() = std::move(builder); }

// Shows the address in its display form, for the published JSON file; serialize_request is the
// counterpart that keeps the storage form.
json to_json(const receive_request& request) {
    json j = request.data;
    j["address"] = request.address.to_ui_string();
    return j;
}

void set_receive_request_codec(ReceiveRequestCodec codec) { codec_slot() = std::move(codec); }

bool has_receive_request_codec() { return static_cast<bool>(codec_slot().make_request); }

// Both functions must be present, so a caller may use either one without testing it first.
const ReceiveRequestCodec& receive_request_codec() {
    if (!codec_slot().make_request || !codec_slot().sign_with_alias)
        throw std::logic_error("no receive-request codec installed");
    return codec_slot();
}

// ---------------------------------------------------------------------------------------------

receive_request Abstract_Wallet::make_payment_request(const Address& address,
                                                      std::optional<int64_t> amount,
                                                      const std::string& memo,
                                                      std::optional<int64_t> expiration,
                                                      const RequestExtras& extras) const {
    if (extras.op_return && extras.op_return_raw)
        throw ValueError("both op_return and op_return_raw cannot be specified as arguments to "
                         "make_payment_request");
    // The clock is read once: the id is hashed from the same second that is stored, and can be
    // recomputed from the record.
    const auto now = static_cast<int64_t>(clock_now(request_clock));
    json r = json::object();
    r["time"] = now;
    // An absent amount or expiration is stored as null, which request_amount and request_exp read
    // as none.
    r["amount"] = amount ? json(*amount) : json(nullptr);
    r["exp"] = expiration ? json(*expiration) : json(nullptr);
    r["address"] = address.to_storage_string();
    r["memo"] = memo;
    const std::string id = request_id(address, now);
    r["id"] = id;
    // The optional fields are left out entirely when not given. For index_url this matters,
    // because get_payment_request fills in its own only if the key is missing.
    if (extras.payment_url)
        r["payment_url"] = *extras.payment_url + "/" + id;
    if (extras.index_url)
        r["index_url"] = *extras.index_url + "/" + id;
    if (extras.op_return)
        r["op_return"] = *extras.op_return;
    if (extras.op_return_raw)
        r["op_return_raw"] = *extras.op_return_raw;
    return {address, std::move(r)};
}

// Adds up coins from the most confirmed down until they cover the amount, and returns the
// confirmations of the last one needed. For 100 with coins of 60 at 6 confirmations, 50 at 2 and
// 30 at 0, the sums are 60 and 110, so the answer is paid with 2. With no coins it is unpaid, even
// for an amount of 0.
std::pair<bool, std::optional<int>> Abstract_Wallet::get_payment_status(const Address& address,
                                                                        int64_t amount) const {
    std::vector<std::pair<int, int64_t>> coins; // (confirmations, value)
    {
        Guard g(lock_);
        for (const auto& [name, entry] : get_addr_io(address).received) {
            // Coin names have the form txid:n; the part before the colon finds the height. Two
            // outputs of one transaction count as two coins.
            const std::string tx_hash = name.substr(0, name.find(':'));
            coins.emplace_back(get_tx_height(tx_hash).conf, std::get<1>(entry));
        }
    }
    // Descending order keeps a fresh coin from lowering the reported confirmations when older
    // coins already suffice.
    std::sort(coins.begin(), coins.end(), [](const auto& a, const auto& b) { return a > b; });
    int64_t sum = 0;
    for (const auto& [conf, value] : coins) {
        sum += value;
        if (sum >= amount)
            return {true, conf};
    }
    return {false, std::nullopt};
}

std::pair<int, std::optional<int>>
Abstract_Wallet::get_request_status(const Address& address) const {
    json data;
    {
        Guard g(lock_);
        auto it = receive_requests_.find(address);
        if (it == receive_requests_.end())
            return {PR_UNKNOWN, std::nullopt};
        // A copy lets the lock go before the coins are examined; a removal meanwhile does not
        // disturb this answer.
        data = it->second;
    }
    const auto amount = request_amount(data);
    if (!amount)
        return {PR_UNKNOWN, std::nullopt};
    const auto [paid, conf] = get_payment_status(address, *amount);
    // Payment is tested before expiry, so a request whose coins cover it never shows as expired,
    // however late they came.
    if (paid)
        return {conf.value_or(0) == 0 ? PR_UNCONFIRMED : PR_PAID, conf};
    const auto expiry = request_expiry(data);
    // The comparison is strict and the clock is cut to whole seconds: with an expiry of 4600 the
    // request is still unpaid throughout second 4600 and expired from 4601.
    if (expiry && *expiry < static_cast<int64_t>(clock_now(request_clock)))
        return {PR_EXPIRED, conf};
    return {PR_UNPAID, conf};
}

// The result always holds a value; an address without a request gives PR_UNKNOWN.
std::optional<int> Abstract_Wallet::receive_request_status(const Address& address) const {
    return get_request_status(address).first;
}

bool Abstract_Wallet::has_payment_request(const Address& address) const {
    Guard g(lock_);
    return receive_requests_.count(address) > 0;
}

json Abstract_Wallet::serialize_request(const receive_request& request) const {
    json j = request.data;
    j["address"] = request.address.to_storage_string();
    return j;
}

// Returns an enriched copy; the derived fields never enter the stored record. None means that the
// address has no request.
std::optional<receive_request>
Abstract_Wallet::get_payment_request(const Address& address, const SimpleConfig& config) const {
    receive_request view{address, {}};
    {
        Guard g(lock_);
        auto it = receive_requests_.find(address);
        if (it == receive_requests_.end())
            return std::nullopt;
        view.data = it->second;
    }
    json& r = view.data;
    // A damaged record becomes an empty object, since assigning a named field to a text or a
    // number would throw.
    if (!r.is_object())
        r = json::object();
    r["address"] = address.to_storage_string();
    r["URI"] = request_uri(address, request_amount(r));
    // This takes the lock anew, so a request removed since the copy was made reports PR_UNKNOWN
    // here.
    const auto [status, conf] = get_request_status(address);
    r["status"] = status;
    if (conf)
        r["confirmations"] = *conf;
    const auto dir = requests_dir(config);
    const auto key = request_key(view);
    // Web addresses are given only if the request's folder exists, so add_payment_request has to
    // create it before asking for the view.
    if (dir && key && fs::is_directory(request_folder(*dir, *key))) {
        std::string base = "file://" + dir->string();
        const json rewrite = config.get("url_rewrite");
        // Only the first match is replaced: for the folder /srv/pay, the pair /srv and /pub gives
        // /pub/pay. An empty first text is skipped, because it would match at the start and merely
        // insert the second.
        if (rewrite.is_array() && rewrite.size() == 2 && rewrite[0].is_string() &&
            rewrite[1].is_string()) {
            const auto from = rewrite[0].get<std::string>();
            if (auto pos = base.find(from); !from.empty() && pos != std::string::npos)
                base.replace(pos, from.size(), rewrite[1].get<std::string>());
        } else if (!rewrite.is_null()) {
            print_error("url_rewrite ignored: it must be a list of two texts");
        }
        const std::string request_url =
            base + "/req/" + key->substr(0, 1) + "/" + key->substr(1, 1) + "/" + *key + "/" + *key;
        r["request_url"] = request_url;
        std::string& uri = r["URI"].get_ref<std::string&>();
        // A URI that already carries a query, such as an amount, takes another parameter with an
        // ampersand; otherwise the question mark opens one.
        uri += (uri.find('?') == std::string::npos ? "?r=" : "&r=") + request_url;
        if (!r.contains("index_url"))
            r["index_url"] = base + "/index.html?id=" + *key;
        const json announce = config.get("websocket_server_announce");
        // An announced host or port wins over the configured one, so clients can be sent elsewhere
        // than where the server listens.
        r["websocket_server"] =
            json_truthy(announce) ? announce : config.get("websocket_server", "localhost");
        const json port_announce = config.get("websocket_port_announce");
        r["websocket_port"] =
            json_truthy(port_announce) ? port_announce : config.get("websocket_port", 9999);
    }
    return view;
}

// Rebuilds the whole stored list from memory. It takes the lock itself, also when called with the
// lock held, as add_payment_request does, so the lock must allow re-entry.
void Abstract_Wallet::save_payment_requests(bool write) {
    Guard g(lock_);
    json all = json::object();
    for (const auto& [address, record] : receive_requests_) {
        json r = record;
        // The address is already the key of the entry.
        if (r.is_object())
            r.erase("address");
        all[address.to_storage_string()] = std::move(r);
    }
    storage_->put("payment_requests", all);
    // Adding or removing a request may change a label too, so both go into storage in one step.
    json labels = json::object();
    for (const auto& [k, v] : get_labels())
        labels[k] = v;
    storage_->put("labels", labels);
    if (write)
        lock_.defer([storage = storage_] { storage->write(); });
}

// Replaces any earlier request for the same address. Storing comes first: if publishing throws,
// the request stays in the wallet.
void Abstract_Wallet::add_payment_request(const receive_request& request,
                                          const SimpleConfig& config, bool set_address_label,
                                          bool save) {
    {
        Guard g(lock_);
        json record = request.data;
        record["address"] = request.address.to_storage_string();
        receive_requests_[request.address] = std::move(record);
        // A memo that is missing or not text passes no label at all, rather than an empty one.
        if (set_address_label) {
            auto memo = request.data.find("memo");
            set_label(request.address,
                      memo != request.data.end() && memo->is_string()
                          ? std::optional<std::string>(memo->get<std::string>())
                          : std::nullopt,
                      false);
        }
        if (save)
            save_payment_requests();
    }
    const auto dir = requests_dir(config);
    if (!dir || !request_amount(request.data))
        return;
    const auto key = request_key(request);
    if (!key)
        throw ValueError("Invalid request id");
    // The message is made before the folder, so a failing codec leaves no empty folder behind.
    const bytes message = receive_request_codec().make_request(config, serialize_request(request));
    const fs::path folder = request_folder(*dir, *key);
    fs::create_directories(folder);
    // A web server, often running as another user, serves these files: they get what the umask
    // allows rather than the owner-only mode of wallet files.
    write_file_atomic(folder / *key, byte_span(message), FileMode::from_umask);
    // Read back only now, when the folder exists, so that the JSON includes the web addresses. Its
    // status is that of the moment of writing.
    if (auto view = get_payment_request(request.address, config))
        write_file_atomic(folder / (*key + ".json"), to_json(*view).dump(), FileMode::from_umask);
}

bool Abstract_Wallet::remove_payment_request(const std::string& address, const SimpleConfig& config,
                                             bool clear_address_label_if_no_tx, bool save) {
    return remove_payment_request(Address::from_string(address), config,
                                  clear_address_label_if_no_tx, save);
}

bool Abstract_Wallet::remove_payment_request(const Address& address, const SimpleConfig& config,
                                             bool clear_address_label_if_no_tx, bool save) {
    receive_request removed{address, {}};
    {
        Guard g(lock_);
        auto it = receive_requests_.find(address);
        if (it == receive_requests_.end())
            return false;
        // The record is moved out before the erase because its memo and id are still needed below.
        removed.data = std::move(it->second);
        receive_requests_.erase(it);
        // The label goes only if the address has no history and the text still equals the memo, so
        // a label the user has since changed survives.
        if (clear_address_label_if_no_tx && !has_history(address)) {
            auto memo = removed.data.find("memo");
            const auto key = address.to_storage_string();
            if (memo != removed.data.end() && memo->is_string() &&
                get_label_text(key) == memo->get<std::string>())
                set_label(address, std::nullopt, false);
        }
    }
    if (const auto dir = requests_dir(config)) {
        if (const auto key = request_key(removed)) {
            const fs::path folder = request_folder(*dir, *key);
            // With an error code a missing or locked file does not throw, and the removal still
            // completes. The folder itself stays.
            std::error_code ec;
            fs::remove(folder / (*key + ".json"), ec);
            fs::remove(folder / *key, ec);
        } else {
            print_error("not deleting the files of a request with an invalid id");
        }
    }
    if (save)
        save_payment_requests();
    return true;
}

// Orders by the pair of change flag and index: receiving addresses come first because false sorts
// before true, then lower indices.
std::vector<receive_request>
Abstract_Wallet::get_sorted_requests(const SimpleConfig& config) const {
    std::vector<std::pair<std::pair<bool, int>, Address>> keyed;
    bool comparable = true;
    const auto requests = get_receive_requests();
    for (const auto& [address, record] : requests) {
        std::optional<std::pair<bool, int>> index;
        try {
            const AddressIndex i = get_address_index(address);
            if (auto p = std::get_if<std::pair<bool, int>>(&i))
                index = *p;
        } catch (const Error&) {
        }
        // One address without such a pair, for example an imported key, turns sorting off for the
        // whole list, which then keeps the order of get_receive_requests. The placeholder pair
        // below is therefore never compared.
        if (!index)
            comparable = false;
        keyed.emplace_back(index.value_or(std::pair<bool, int>{}), address);
    }
    if (comparable)
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<receive_request> out;
    // A request removed since the list was taken yields no view and is skipped.
    for (const auto& entry : keyed)
        if (auto view = get_payment_request(entry.second, config))
            out.push_back(std::move(*view));
    return out;
}

// Signs a copy without holding the lock, then stores the alias and the signature as hex. Throws if
// the address has no request at the start.
void Abstract_Wallet::sign_payment_request(const Address& address, const std::string& alias,
                                           const Address& alias_addr,
                                           const std::optional<std::string>& password) {
    receive_request request{address, {}};
    {
        Guard g(lock_);
        auto it = receive_requests_.find(address);
        if (it == receive_requests_.end())
            throw Error("Request not found");
        request.data = it->second;
    }
    const std::string wif = export_private_key(alias_addr, password);
    const bytes sig =
        receive_request_codec().sign_with_alias(serialize_request(request), alias, wif);
    Guard g(lock_);
    // The entry is looked up again because the map may have changed while the lock was free; if
    // the request is gone, the signature is dropped quietly.
    auto it = receive_requests_.find(address);
    if (it == receive_requests_.end())
        return;
    it->second["name"] = alias;
    it->second["sig"] = bh2u(sig);
    save_payment_requests();
}

} // namespace zelvar
