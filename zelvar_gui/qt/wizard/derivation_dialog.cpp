/*
 * Finds which derivation paths of a seed have been used by opening a throwaway in-memory wallet
 * for each candidate and counting its history. Showing the dialog starts a scanner thread that
 * walks the list in order and queues one result per row to the GUI thread, which fills in the row
 * and selects the path with the highest count so far. The row number ties path list, scan and
 * table together. Closing the dialog reads the selected path if it was accepted, then stops the
 * scanner.
 */
#include "zelvar_gui/qt/wizard/derivation_dialog.h"

#include <array>
#include <filesystem>
#include <thread>
#include <utility>

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/base/util.h"
#include "zelvar/crypto/random.h"
#include "zelvar/network/network.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/core/text.h"

namespace zelvar::qt {

namespace {

// A memory-only wallet's file name: the path made file-safe, a random part, and a reminder
// that it is never saved.
std::filesystem::path scan_wallet_path(const std::string& path) {
    // For example, m/44'/145'/0' becomes m_44h_145h_0h, followed by eight random hex digits that
    // keep repeated scans of one path apart.
    std::string name;
    for (char c : path)
        name += c == '/' ? '_' : c == '\'' ? 'h' : c;
    std::array<uint8_t, 4> random{};
    system_random().fill(random);
    return std::filesystem::temp_directory_path() / (name + "_" + bh2u(random) + "_not_saved_");
}

} // namespace

// The position in this list is both the table row and the scan order. It also decides ties: with
// equal counts the earlier path stays selected.
const std::vector<std::string>& derivation_paths() {
    static const std::vector<std::string> paths = {
        "m/44'/145'/0'", "m/44'/0'/0'",     "m/44'/245'/0'", "m/144'/44'/0'",
        "m/144'/0'/0'",  "m/44'/0'/0'/0",   "m/0",           "m/0'",
        "m/0'/0",        "m/0'/0'",         "m/0'/0'/0'",    "m/44'/145'/0'/0",
        "m/44'/245'/0",  "m/44'/245'/0'/0", "m/49'/0'/0'",   "m/84'/0'/0'",
    };
    return paths;
}

// Blocks its caller until the scan ends, so it belongs on a worker thread. A count, even 0, means
// the scan finished; a missing count comes with a text giving the reason. An abort leaves by
// throwing ScanAborted; a null abort pointer means the scan cannot be aborted.
ScanResult scan_path(const std::string& path, const std::string& seed, const std::string& seed_type,
                     const std::string& passphrase, const std::shared_ptr<Network>& network,
                     const ScanTimings& timings, const std::atomic<bool>* abort) {
    auto check_abort = [abort] {
        if (abort && *abort)
            throw ScanAborted();
    };
    if (!network)
        return {std::nullopt, _("Offline")};
    check_abort();
    auto storage = std::make_shared<WalletStorage>(scan_wallet_path(path), false,
                                                   /*in_memory_only=*/true);
    // The extension belongs to the seed: without it every path would count another wallet.
    auto k = keystore::from_seed(seed, passphrase, seed_type, path);
    storage->put("keystore", k->dump());
    storage->put("wallet_type", "standard");
    auto wallet = Standard_Wallet::open(storage);
    wallet->start_threads(network);
    // Declared right after the threads start, so every later exit, including a thrown ScanAborted,
    // stops them. The destructor catches errors because one escaping it would end the process.
    struct Release {
        std::shared_ptr<Abstract_Wallet> wallet;
        ~Release() {
            try {
                wallet->clear_history();
                wallet->stop_threads();
            } catch (const std::exception& e) {
                print_error("[DerivationPathScanner] releasing the scan wallet:", e.what());
            }
        }
    } release{wallet};

    // Checks on both sides of the sleep, so an abort raised meanwhile is noticed before the caller
    // goes on. The argument is ignored.
    auto step = [&](double) {
        check_abort();
        std::this_thread::sleep_for(timings.step);
        check_abort();
    };
    wallet->synchronize();
    bool synchronized = false;
    const double wait_s = std::chrono::duration<double>(timings.wait).count();
    // A timeout only uses up one round: 3 waits of 20 seconds allow about a minute. With zero
    // waits the loop is skipped and the path reports a timeout.
    for (int i = 1; i <= timings.waits && !synchronized; ++i) {
        try {
            wallet->wait_until_synchronized({}, wait_s, {}, step);
            synchronized = true;
        } catch (const TimeoutException&) {
            print_error("[DerivationPathScanner]", path, "not synchronized, wait", i, "of",
                        timings.waits);
        }
    }
    if (!synchronized)
        return {std::nullopt, _("Timed out")};
    // This loop has no time limit; it ends when the network is no longer connecting or when step
    // throws on an abort.
    while (network->is_connecting())
        step(0);
    return {static_cast<int64_t>(wallet->get_history().size()), {}};
}

// ---------------------------------------------------------------------------------------------

DerivationPathScanner::DerivationPathScanner(std::vector<std::string> paths, PathScan scan)
    : paths_(std::move(paths)), scan_(std::move(scan)) {}

// Runs on the scanner thread. The flag is tested again after each scan so that a result finished
// after a stop request is dropped.
void DerivationPathScanner::run() {
    for (size_t row = 0; row < paths_.size(); ++row) {
        if (abort_)
            return;
        ScanResult result{std::nullopt, _("Offline")};
        if (scan_) {
            try {
                result = scan_(paths_[row], abort_);
            } catch (const ScanAborted&) {
                return;
            } catch (const std::exception& e) {
                print_error("[DerivationPathScanner]", paths_[row], "failed:", e.what());
                // Only this row is marked as failed; the loop goes on with the next path.
                result = {std::nullopt, _("Error")};
            }
        }
        if (abort_)
            return;
        // -1 stands for a missing count, which on_result must tell apart from a real 0.
        emit result_signal(static_cast<int>(row), qstr(result.text()),
                           result.count ? *result.count : -1);
    }
}

// ---------------------------------------------------------------------------------------------

DerivationDialog::DerivationDialog(QWidget* parent, const std::string& seed,
                                   const std::string& seed_type, const std::string& passphrase,
                                   std::shared_ptr<Network> network, ScanTimings timings)
    : QDialog(parent), timings_(timings) {
    // The lambda copies what it needs and holds nothing of the dialog, because the thread may
    // outlive it. Without a network scan_ stays empty and each row reads Offline.
    if (network)
        scan_ = [=](const std::string& path, const std::atomic<bool>& abort) {
            return scan_path(path, seed, seed_type, passphrase, network, timings, &abort);
        };
    build();
}

DerivationDialog::DerivationDialog(QWidget* parent, PathScan scan, ScanTimings timings)
    : QDialog(parent), scan_(std::move(scan)), timings_(timings) {
    build();
}

DerivationDialog::~DerivationDialog() { stop_scan(); }

void DerivationDialog::build() {
    setWindowTitle(qtr("Select Derivation Path"));
    setMinimumWidth(420); // the longest path and its count side by side
    auto* vbox = new QVBoxLayout(this);
    vbox->setContentsMargins(24, 24, 24, 24);
    progress_ = new QLabel();
    vbox->addWidget(progress_);
    const auto& paths = derivation_paths();
    table_ = new QTableWidget(static_cast<int>(paths.size()), 2);
    table_->setHorizontalHeaderLabels({qtr("Path"), qtr("Transactions")});
    table_->setMinimumHeight(350);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->setVisible(false);
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    for (int row = 0; row < table_->rowCount(); ++row) {
        table_->setItem(row, 0, new QTableWidgetItem(qstr(paths[size_t(row)])));
        table_->setItem(row, 1, new QTableWidgetItem(qtr("Scanning...")));
    }
    table_->selectRow(0);
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this] { accept(); });
    vbox->addWidget(table_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    vbox->addWidget(buttons);
}

void DerivationDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    start_scan();
}

void DerivationDialog::start_scan() {
    // A repeated show event starts over, so the previous scanner has to go first.
    stop_scan();
    best_ = -1;
    progress_->setText(
        qstr(fmt::format(fmt::runtime(_("Scanned {}/{}")), 0, derivation_paths().size())));
    for (int row = 0; row < table_->rowCount(); ++row)
        table_->item(row, 1)->setText(qtr("Scanning..."));
    // Created without a parent, so destroying the dialog cannot delete a thread that is still
    // running.
    scanner_ = new DerivationPathScanner(derivation_paths(), scan_);
    connect(scanner_, &DerivationPathScanner::result_signal, this, &DerivationDialog::on_result,
            Qt::QueuedConnection);
    scanner_->start();
}

void DerivationDialog::stop_scan() {
    // Clearing scanner_ at once makes a second call do nothing, as when the destructor follows
    // done.
    DerivationPathScanner* scanner = std::exchange(scanner_, nullptr);
    if (scanner == nullptr)
        return;
    scanner->abort();
    disconnect(scanner, nullptr, this, nullptr);
    // A QThread must not be deleted while it runs, so it is deleted here only if it ended within
    // the wait.
    if (scanner->wait(static_cast<unsigned long>(timings_.abort_wait.count()))) {
        delete scanner;
        return;
    }
    // A path still finishing its wait: the thread releases itself when it ends.
    print_error("[DerivationDialog] the scanner did not stop in time");
    connect(scanner, &QThread::finished, scanner, &QObject::deleteLater);
    // The thread may have ended between the wait and the connect, with finished already emitted. A
    // second deleteLater does no harm.
    if (scanner->isFinished())
        scanner->deleteLater();
}

void DerivationDialog::on_result(int row, const QString& text, qint64 count) {
    progress_->setText(
        qstr(fmt::format(fmt::runtime(_("Scanned {}/{}")), row + 1, derivation_paths().size())));
    // Counts of 0, 3, 3, 5 select rows 0, 1 and 3: starting from -1 lets 0 win, and a tie changes
    // nothing.
    if (count >= 0 && count > best_) {
        best_ = count;
        table_->selectRow(row);
    }
    if (QTableWidgetItem* item = table_->item(row, 1))
        item->setText(text);
}

// Accepting and rejecting both end here. The old choice is cleared first, so a cancelled dialog
// leaves no path behind.
void DerivationDialog::done(int result) {
    selected_.reset();
    if (result == QDialog::Accepted) {
        const auto rows = table_->selectionModel()->selectedRows();
        if (!rows.isEmpty())
            selected_ = table_->item(rows.front().row(), 0)->text().toStdString();
    }
    stop_scan();
    QDialog::done(result);
}

} // namespace zelvar::qt
