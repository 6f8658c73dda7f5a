/*
 * Keeps a wallet's contact list in memory, loads and saves it through the wallet storage,
 * exchanges it with JSON files, and turns typed text into a payment address. Stored and imported
 * JSON both pass through load_contacts, which accepts the current list or the legacy map and drops
 * entries it cannot use. The list is guarded by one mutex: edits change it under the lock and,
 * when asked to save, write it out before releasing. Resolving text leaves the list alone; it
 * tries a plain address first and then a DNS TXT lookup.
 */
#include "zelvar/payments/contacts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "zelvar/base/atomic_file.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/json_depth.h"
#include "zelvar/base/unicode.h"
#include "zelvar/chain/networks.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar {

namespace {

bool is_contact_type(const std::string& type) {
    return std::find(contact_types.begin(), contact_types.end(), type) != contact_types.end();
}

// The text without a leading "<network prefix>:", compared ignoring case.
std::string without_prefix(const std::string& text) {
    // With a prefix of "abc", "ABC:qq1" gives "qq1", while "abcd:qq1" and "qq1" come back
    // unchanged.
    const std::string& prefix = net().CASHADDR_PREFIX;
    // The size test must come first: it keeps the index of the colon inside the text.
    if (text.size() <= prefix.size() || text[prefix.size()] != ':')
        return text;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i]))
            return text;
    return text.substr(prefix.size() + 1);
}

// These two types are stored as bare addresses; for the others the address field is kept exactly
// as given.
bool keeps_prefix(const std::string& type) { return type != "address" && type != "cashacct"; }

std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Reads the current format. An entry that is not an object, or lacks a string name, address or
// type, is skipped without failing the rest of the list.
std::vector<Contact> from_list(const json& list) {
    std::vector<Contact> out;
    for (const json& e : list) {
        if (!e.is_object())
            continue;
        auto field = [&](const char* key) -> const json* {
            auto it = e.find(key);
            return it != e.end() && it->is_string() ? &*it : nullptr;
        };
        const json* name = field("name");
        const json* address = field("address");
        const json* type = field("type");
        if (!name || !address || !type)
            continue;
        const std::string t = type->get<std::string>();
        std::string a = address->get<std::string>();
        // The prefix is stripped before the validity check, so what gets checked is the same text
        // that is stored.
        if (!keeps_prefix(t)) {
            a = without_prefix(a);
            if (!Address::is_valid(a))
                continue;
            if (t == "cashacct" && !cashacct::parse_string(name->get<std::string>()))
                continue;
        }
        out.push_back(Contact{name->get<std::string>(), std::move(a), t});
    }
    return out;
}

// {address: [type, name]}, or the older {name: ["address", address]}.
std::vector<Contact> from_legacy_map(const json& map) {
    std::vector<Contact> out;
    for (const auto& [key, value] : map.items()) {
        if (!value.is_array() || value.size() != 2)
            continue;
        std::string address = key;
        json type = value[0];
        json name = value[1];
        // Tells the older layout from the newer one by which side holds a valid address. For
        // {"Bob": ["address", X]} with X valid, "Bob" is not an address, so the two swap and Bob
        // becomes the name. If both sides are valid, the key stays the address.
        if (type == "address" && name.is_string() && Address::is_valid(name.get<std::string>()) &&
            !Address::is_valid(key)) {
            address = name.get<std::string>();
            name = key;
        }
        if (!type.is_string() || !is_contact_type(type.get<std::string>()))
            continue;
        const std::string t = type.get<std::string>();
        if (t == "address" && !Address::is_valid(address))
            continue;
        if (!keeps_prefix(t))
            address = without_prefix(address);
        // A name that is not a string is kept as its JSON text, so the number 42 becomes "42".
        out.push_back(Contact{as_text(name), std::move(address), t});
    }
    return out;
}

// The list of a wallet file or a contacts file: "contacts2" when it is a list, else the legacy
// "contacts" map, else none.
std::vector<Contact> load_contacts(const json& contacts2, const json& legacy) {
    // An empty "contacts2" list still counts as a list, so the legacy map is then ignored and the
    // result is empty.
    if (contacts2.is_array())
        return from_list(contacts2);
    if (legacy.is_object())
        return from_legacy_map(legacy);
    return {};
}

json to_list(const std::vector<Contact>& contacts) {
    json list = json::array();
    for (const Contact& c : contacts)
        list.push_back({{"name", c.name}, {"address", c.address}, {"type", c.type}});
    return list;
}

std::string read_text_file(const std::filesystem::path& path) {
    if (auto text = read_whole_file(path))
        return std::move(*text);
    throw Error("Cannot open " + path.string() + ": " + std::strerror(errno));
}

// The first run of `allowed` characters that directly follows `key` in the text, or "".
template <class Allowed>
std::string find_value(const std::string& text, const std::string& key, Allowed allowed) {
    // An occurrence of the key with no allowed character after it is passed over. With key "k="
    // and ';' disallowed, "k=;k=ab" finds nothing at offset 0, tries again at 3 and returns "ab".
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t start = at + key.size();
        size_t end = start;
        while (end < text.size() && allowed(text[end]))
            ++end;
        if (end > start)
            return text.substr(start, end - start);
    }
    return "";
}

} // namespace

AliasResolveError::AliasResolveError(const std::string& text)
    : Error(_("Invalid Bitcoin address or alias") + " " + text) {}

Contacts::Contacts(std::shared_ptr<WalletStorage> storage, DnsQuery query)
    : storage_(std::move(storage)), query_(std::move(query)) {
    // Without storage the list starts empty, and save_locked later does nothing.
    if (!storage_)
        return;
    auto list = load_contacts(storage_->get("contacts2"), storage_->get("contacts"));
    LockGuard<Mutex> g(mutex_);
    data_.swap(list);
}

// Valid addresses are answered without a DNS query. Anything else must resolve as an alias, or
// AliasResolveError is thrown.
json Contacts::resolve(const std::string& text) {
    if (Address::is_valid(text))
        return json{{"address", Address::from_string(text).to_ui_string()}, {"type", "address"}};
    if (auto alias = resolve_openalias(text)) {
        auto& [address, name, validated] = *alias;
        return json{{"address", address.to_ui_string()},
                    {"name", name},
                    {"type", "openalias"},
                    {"validated", validated}};
    }
    throw AliasResolveError(text);
}

std::vector<Contact> Contacts::get_all() const {
    LockGuard<Mutex> g(mutex_);
    return data_;
}

bool Contacts::empty() const {
    LockGuard<Mutex> g(mutex_);
    return data_.empty();
}

bool Contacts::has(const Contact& contact) const {
    LockGuard<Mutex> g(mutex_);
    return std::find(data_.begin(), data_.end(), contact) != data_.end();
}

// Returns false only when `unique` is set and an equal contact is already present. A successful
// replacement keeps the old position and returns before the `unique` check; if `replace` is not
// found, that is logged and the contact is handled as a plain addition.
bool Contacts::add(const Contact& contact, const std::optional<Contact>& replace, bool unique,
                   bool save) {
    LockGuard<Mutex> g(mutex_);
    std::vector<Contact> list;
    list.reserve(data_.size() + 1);
    if (replace) {
        auto it = std::find(data_.begin(), data_.end(), *replace);
        if (it != data_.end()) {
            // Contacts cannot be assigned: the list is rebuilt with the new one in its place.
            for (auto i = data_.begin(); i != data_.end(); ++i)
                list.push_back(i == it ? contact : *i);
            data_.swap(list);
            if (save)
                save_locked();
            return true;
        }
        print_error("add: replace contact not found", replace->name, replace->address);
    }
    if (unique && std::find(data_.begin(), data_.end(), contact) != data_.end())
        return false;
    data_.push_back(contact);
    if (save)
        save_locked();
    return true;
}

// Removes only the first equal contact, so duplicates added with `unique` off remain. Returns
// false, without saving, if there is none.
bool Contacts::remove(const Contact& contact, bool save) {
    LockGuard<Mutex> g(mutex_);
    auto it = std::find(data_.begin(), data_.end(), contact);
    if (it == data_.end())
        return false;
    std::vector<Contact> list;
    list.reserve(data_.size());
    for (auto i = data_.begin(); i != data_.end(); ++i)
        if (i != it)
            list.push_back(*i);
    data_.swap(list);
    if (save)
        save_locked();
    return true;
}

void Contacts::save() {
    LockGuard<Mutex> g(mutex_);
    save_locked();
}

// The caller must already hold mutex_, since this reads data_ without locking.
void Contacts::save_locked() {
    if (!storage_)
        return;
    storage_->put("contacts2", to_list(data_));
    storage_->write();
}

// Merges a file into the list and returns how many contacts were new. Errors are logged and then
// rethrown to the caller.
int Contacts::import_file(const std::filesystem::path& path) {
    try {
        json parsed;
        try {
            parsed = parse_outside_json(read_text_file(path));
        } catch (const json::parse_error& e) {
            throw Error(e.what());
        }
        // The value() lookups below work only on a JSON object and would throw a type error on
        // anything else.
        if (!parsed.is_object())
            throw Error("Expected a JSON dict in file " + path.filename().string() +
                        ", instead got " + parsed.type_name());
        const auto found =
            load_contacts(parsed.value("contacts2", json()), parsed.value("contacts", json()));
        // Locked only now, so reading and parsing the file does not hold up other users of the
        // list.
        LockGuard<Mutex> g(mutex_);
        int added = 0;
        // Each contact is compared with the growing list, so repeats inside the file count once:
        // with A already stored, a file holding A, B, B adds 1.
        for (const Contact& c : found)
            if (std::find(data_.begin(), data_.end(), c) == data_.end()) {
                data_.push_back(c);
                ++added;
            }
        if (added)
            save_locked();
        return added;
    } catch (...) {
        print_exception("import_file");
        throw;
    }
}

int Contacts::export_file(const std::filesystem::path& path) const {
    // Works on a copy, so the lock is not held while the file is written.
    const std::vector<Contact> list = get_all();
    json legacy = json::object();
    // The legacy map is keyed by address, so of several contacts sharing one address it holds the
    // last; "contacts2" carries them all.
    for (const Contact& c : list)
        legacy[c.address] = json::array({c.type, c.name});
    const json out = {{"contacts2", to_list(list)}, {"contacts", legacy}};
    write_file_atomic(path, out.dump(4));
    return static_cast<int>(list.size());
}

// Returns the address, name and validation flag from the first usable TXT record. A failed query
// or no usable record gives nullopt, which resolve() turns into its exception.
std::optional<std::tuple<Address, std::string, bool>>
Contacts::resolve_openalias(std::string alias) {
    std::replace(alias.begin(), alias.end(), '@', '.');
    std::pair<dnssec::RRset, bool> answer;
    try {
        // A query function given to the constructor takes the place of the real DNS lookup.
        answer = query_ ? query_(alias, dnssec::TYPE_TXT) : dnssec::query(alias, dnssec::TYPE_TXT);
    } catch (const std::exception& e) {
        print_error("Error resolving openalias:", e.what());
        return std::nullopt;
    }
    for (const bytes& rdata : answer.first.rdatas) {
        std::string text;
        try {
            text = dnssec::txt_text(rdata);
        } catch (const dnssec::DnssecError&) {
            continue; // a malformed record is not usable
        }
        // Invalid UTF-8 is refused here because the name ends up in JSON, whose serializer throws
        // on it by default.
        if (!unicode::is_valid_utf8(text) || !text.starts_with("oa1:bch"))
            continue;
        const std::string address = find_value(text, "recipient_address=", [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == ':';
        });
        if (address.empty())
            continue;
        // The name runs up to the next ';' and may contain spaces; if it is absent, the address
        // text stands in for it.
        std::string name = find_value(text, "recipient_name=", [](char c) { return c != ';'; });
        if (name.empty())
            name = address;
        return std::make_tuple(Address::from_string(address), std::move(name), answer.second);
    }
    return std::nullopt;
}

std::shared_ptr<Contacts> make_contacts(Abstract_Wallet& wallet) {
    return std::make_shared<Contacts>(wallet.storage_ptr());
}

} // namespace zelvar
