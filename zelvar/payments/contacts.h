#pragma once
// The wallet's contact book and the resolution of payee texts: an ordered list of named entries
// kept in the wallet file ("contacts2", the older "contacts" read too) and exchanged as JSON
// files, and OpenAlias names looked up in DNS with their DNSSEC validated flag.
//
// Locking: one mutex guards the list. Order: wallet → contacts → wallet file. DNS look-ups run
// without it, on the caller's thread (several seconds per name at worst).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/payments/dnssec.h"

namespace zelvar {

class Abstract_Wallet;
class WalletStorage;

// One entry. The meaning of the fields depends on the type:
//   "address":   the user's label, and an address text without the network's prefix;
//   "cashacct":  the Cash Account's text form, and the account's address text;
//   "openalias": the name the alias record gives (or its address), and the alias as typed.
// The fields are fixed once made; a changed entry is a new one.
struct Contact {
    const std::string name;
    const std::string address;
    const std::string type;

    bool operator==(const Contact& other) const = default;
};

inline const std::array<std::string, 3> contact_types = {"address", "cashacct", "openalias"};

// A text that is neither an address nor a resolvable alias.
class AliasResolveError : public Error {
  public:
    explicit AliasResolveError(const std::string& text);
};

class Contacts : public PrintError {
  public:
    // (record set, validated flag) of a name and record type, as dnssec::query answers.
    using DnsQuery =
        std::function<std::pair<dnssec::RRset, bool>(const std::string& name, uint16_t type)>;

    // Reads the list from the storage at once; without storage the list is empty and saving
    // writes nothing. An empty query asks DNS with the process configuration's options.
    explicit Contacts(std::shared_ptr<WalletStorage> storage = nullptr, DnsQuery query = {});
    ~Contacts() override = default;

    std::string diagnostic_name() const override { return "Contacts"; }

    // {"address": display text, "type": "address"} for a valid address; for an alias
    // {"address", "name", "type": "openalias", "validated"}. AliasResolveError otherwise.
    virtual json resolve(const std::string& text);
    // A copy of the list, in user order.
    virtual std::vector<Contact> get_all() const EXCLUDES(mutex_);

    bool empty() const EXCLUDES(mutex_);
    // Whether an identical contact is listed.
    bool has(const Contact& contact) const EXCLUDES(mutex_);
    // Replaces `replace` in place when it is listed; otherwise appends, unless `unique` and an
    // identical contact is listed. Returns whether the list changed.
    bool add(const Contact& contact, const std::optional<Contact>& replace = std::nullopt,
             bool unique = false, bool save = true) EXCLUDES(mutex_);
    // Removes the first identical contact; false when there is none.
    bool remove(const Contact& contact, bool save = true) EXCLUDES(mutex_);
    // Puts "contacts2" into the storage and writes the wallet file.
    void save() EXCLUDES(mutex_);

    // Adds the contacts of a contacts file (either layout) that are not listed yet, saves when
    // any was added and returns how many were.
    int import_file(const std::filesystem::path& path) EXCLUDES(mutex_);
    // Writes both layouts to the file; returns the number of contacts.
    int export_file(const std::filesystem::path& path) const EXCLUDES(mutex_);

    // (address, name, validated flag) of the first usable "oa1:bch" record of the alias; none
    // when there is none or DNS fails. AddressError when the record's address does not parse.
    std::optional<std::tuple<Address, std::string, bool>> resolve_openalias(std::string alias);

  private:
    void save_locked() REQUIRES(mutex_);

    const std::shared_ptr<WalletStorage> storage_;
    const DnsQuery query_;
    mutable Mutex mutex_;
    std::vector<Contact> data_ GUARDED_BY(mutex_);
};

// The wallets' factory slot: the contacts of the wallet's storage.
std::shared_ptr<Contacts> make_contacts(Abstract_Wallet& wallet);

} // namespace zelvar
