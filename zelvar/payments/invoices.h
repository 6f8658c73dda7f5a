#pragma once
// The payment requests a wallet has received, kept as invoices in its file ("invoices2") with
// the transactions that paid them. Requests are stored as received and never verified again on
// loading: the stored requestor counts as proven.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/payments/paymentrequest.h"

namespace zelvar {

class WalletStorage;

class InvoiceStore {
  public:
    using Request = std::shared_ptr<paymentrequest::PaymentRequest>;

    explicit InvoiceStore(std::shared_ptr<WalletStorage> storage);

    // Stores the request under its invoice key and saves; absent (nothing stored) for a request
    // without one. A paid invoice fetched again keeps its payment.
    std::optional<std::string> add(const Request& pr) EXCLUDES(mutex_);
    Request get(const std::string& key) const EXCLUDES(mutex_);
    // Drops the invoice and the payment that points to it, then saves.
    void remove(const std::string& key) EXCLUDES(mutex_);
    // Marks the request paid by `txid`; the caller saves.
    void set_paid(const Request& pr, const std::string& txid) EXCLUDES(mutex_);
    // PR_PAID, PR_EXPIRED or PR_UNPAID; absent for a key that is not stored.
    std::optional<int> get_status(const std::string& key) const EXCLUDES(mutex_);
    // Every invoice not paid, expired ones included, in insertion order.
    std::vector<Request> unpaid_invoices() const EXCLUDES(mutex_);
    // Paying transaction id to invoice key.
    std::map<std::string, std::string> paid() const EXCLUDES(mutex_);
    std::vector<std::string> keys() const EXCLUDES(mutex_);

    // Writes "invoices2" and removes the older "invoices" (the wallet writes the file).
    void save() EXCLUDES(mutex_);
    // Merges stored records; a record that fails in any way is skipped.
    void load(const json& records) EXCLUDES(mutex_);
    // Merges a file in the "invoices2" layout and saves: FileImportFailedEncrypted for a file
    // that is no JSON, FileImportFailed for any other failure.
    void import_file(const std::filesystem::path& path) EXCLUDES(mutex_);

  private:
    std::optional<int> status_of(const std::string& key) const REQUIRES(mutex_);
    void save_locked() REQUIRES(mutex_);
    void store(const std::string& key, Request pr) REQUIRES(mutex_);

    // Taken before the storage's lock.
    mutable Mutex mutex_;
    std::vector<std::string> order_ GUARDED_BY(mutex_);
    std::map<std::string, Request> invoices_ GUARDED_BY(mutex_);
    std::map<std::string, std::string> paid_ GUARDED_BY(mutex_);
    const std::shared_ptr<WalletStorage> storage_;
};

} // namespace zelvar
