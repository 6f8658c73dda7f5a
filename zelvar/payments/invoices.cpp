/*
 * Keeps a wallet's payment requests in memory under their ids and mirrors them to wallet storage
 * as JSON records. Three containers share one mutex: invoices_ holds the requests, order_ the same
 * keys in order of arrival, paid_ the way back from a paying transaction to its key. The
 * constructor and import_file feed records through load, which rebuilds each request from its hex;
 * add and remove write the whole set back through save_locked, while set_paid changes memory only.
 * Status is worked out from the request at each query and is not stored.
 */
#include "zelvar/payments/invoices.h"

#include <algorithm>

#include "zelvar/base/atomic_file.h"
#include "zelvar/base/json_depth.h"
#include "zelvar/payments/payment_processor.h"
#include "zelvar/wallet/request_status.h"
#include "zelvar/wallet/storage.h"

namespace zelvar {

namespace {

using paymentrequest::PaymentRequest;

// A stored text field: absent for null, a failure for any other type.
std::optional<std::string> optional_text(const json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw ValueError(std::string("bad invoice field ") + key);
    return it->get<std::string>();
}

// A stored request: the processor's kind when it reads as one, else BIP 70.
InvoiceStore::Request read_stored(const bytes& data) {
    // The prefix alone does not settle the kind: when the rest fails to read, the same bytes get a
    // second try as BIP 70, and a failure there goes up to the caller.
    if (paymentrequest::has_bitpay20_prefix(data)) {
        try {
            return paymentrequest::PaymentRequest_BitPay20::deserialize(data);
        } catch (const Error&) {
            // Not this kind after all.
        }
    }
    return PaymentRequest::deserialize(data);
}

} // namespace

InvoiceStore::InvoiceStore(std::shared_ptr<WalletStorage> storage) : storage_(std::move(storage)) {
    // A missing "invoices2" reads as null here. Since save_locked sets "invoices" to null, the
    // fallback matters only until the first save.
    json records = storage_->get("invoices2");
    if (records.is_null())
        records = storage_->get("invoices", json::object());
    load(records);
}

void InvoiceStore::store(const std::string& key, Request pr) {
    // Keeps order_ free of duplicates and equal in keys to invoices_, which lets other methods
    // call invoices_.at(key) for a key of order_ without a check. Storing a known key replaces the
    // request but leaves its place.
    if (!invoices_.contains(key))
        order_.push_back(key);
    invoices_[key] = std::move(pr);
}

std::optional<std::string> InvoiceStore::add(const Request& pr) {
    const std::optional<std::string> key = pr->get_id();
    if (!key)
        return std::nullopt;
    LockGuard lock(mutex_);
    // Fetching a paid request again must not make it payable again: the same request (the same
    // bytes, so the same id) takes over the payment. A new request to the same address is
    // another request and replaces the old one unpaid.
    if (const auto old = invoices_.find(*key); old != invoices_.end()) {
        const Request& previous = old->second;
        if (previous->tx && !pr->tx && previous->id == pr->id)
            pr->tx = previous->tx;
    }
    store(*key, pr);
    save_locked();
    return key;
}

InvoiceStore::Request InvoiceStore::get(const std::string& key) const {
    LockGuard lock(mutex_);
    const auto it = invoices_.find(key);
    return it == invoices_.end() ? nullptr : it->second;
}

void InvoiceStore::remove(const std::string& key) {
    LockGuard lock(mutex_);
    // paid_ is keyed by transaction id, so finding the entry for an invoice takes a search by
    // value.
    const auto payment = std::find_if(paid_.begin(), paid_.end(),
                                      [&key](const auto& entry) { return entry.second == key; });
    if (payment != paid_.end())
        paid_.erase(payment);
    invoices_.erase(key);
    order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
    save_locked();
}

void InvoiceStore::set_paid(const Request& pr, const std::string& txid) {
    pr->tx = txid;
    const std::optional<std::string> key = pr->get_id();
    if (!key)
        return;
    LockGuard lock(mutex_);
    paid_[txid] = *key;
}

std::optional<int> InvoiceStore::status_of(const std::string& key) const {
    const auto it = invoices_.find(key);
    if (it == invoices_.end()) {
        print_error("[InvoiceStore] get_status() can't find pr for", key);
        return std::nullopt;
    }
    // Payment is tested before expiry, so a request that was paid stays PR_PAID after its
    // expiration date passes.
    if (it->second->tx)
        return PR_PAID;
    if (it->second->has_expired())
        return PR_EXPIRED;
    return PR_UNPAID;
}

std::optional<int> InvoiceStore::get_status(const std::string& key) const {
    LockGuard lock(mutex_);
    return status_of(key);
}

std::vector<InvoiceStore::Request> InvoiceStore::unpaid_invoices() const {
    LockGuard lock(mutex_);
    std::vector<Request> out;
    for (const std::string& key : order_) {
        const std::optional<int> status = status_of(key);
        if (status && *status != PR_PAID)
            out.push_back(invoices_.at(key));
    }
    return out;
}

std::map<std::string, std::string> InvoiceStore::paid() const {
    LockGuard lock(mutex_);
    return paid_;
}

std::vector<std::string> InvoiceStore::keys() const {
    LockGuard lock(mutex_);
    return order_;
}

void InvoiceStore::save() {
    LockGuard lock(mutex_);
    save_locked();
}

void InvoiceStore::save_locked() {
    // Built afresh from order_, so a removed invoice vanishes from storage. An absent requestor or
    // txid is written as null, which optional_text reads back as absent.
    json records = json::object();
    for (const std::string& key : order_) {
        const Request& pr = invoices_.at(key);
        records[key] = {{"hex", bh2u(pr->serialize())},
                        {"requestor", pr->requestor ? json(*pr->requestor) : json()},
                        {"txid", pr->tx ? json(*pr->tx) : json()}};
    }
    storage_->put("invoices2", std::move(records));
    storage_->put("invoices", nullptr);
}

void InvoiceStore::load(const json& records) {
    if (!records.is_object())
        return;
    // Requests are read before the lock is taken: parsing needs no shared state.
    std::vector<std::pair<std::string, Request>> loaded;
    for (const auto& [key, record] : records.items()) {
        try {
            if (!record.is_object() || !record.contains("hex") || !record["hex"].is_string())
                continue;
            const Request pr = read_stored(bfh(record["hex"].get<std::string>()));
            if (pr->error)
                continue;
            pr->tx = optional_text(record, "txid");
            pr->requestor = optional_text(record, "requestor");
            loaded.emplace_back(key, std::move(pr));
        } catch (const std::exception&) {
            // One bad record costs only itself.
        }
    }
    LockGuard lock(mutex_);
    for (auto& [key, pr] : loaded) {
        // paid_ has no record of its own in storage; it is rebuilt from the txid of each invoice.
        if (pr->tx)
            paid_[*pr->tx] = key;
        store(key, std::move(pr));
    }
}

void InvoiceStore::import_file(const std::filesystem::path& path) {
    const std::optional<std::string> text = read_whole_file(path);
    if (!text)
        throw FileImportFailed();
    json records;
    try {
        records = parse_outside_json(*text);
    } catch (const json::exception&) {
        throw FileImportFailedEncrypted();
    }
    if (!records.is_object())
        throw FileImportFailed();
    // Each of these calls takes the mutex for itself, so it must not be held here.
    load(records);
    save();
}

} // namespace zelvar
