#pragma once
// The derivation-path scanner of the wallet wizard: for a BIP39 seed it builds a throw-away
// wallet at each of the usual derivation paths, lets it synchronise with the server, and shows
// how many history entries each path holds, so that the user can pick the one with funds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QThread>

class QLabel;
class QTableWidget;

namespace zelvar {
class Network;
}

namespace zelvar::qt {

// The waits of one path's scan; tests shorten them.
struct ScanTimings {
    int waits = 25;                             // synchronisation waits before "Timed out"
    std::chrono::milliseconds wait{1000};       // the length of one wait
    std::chrono::milliseconds step{100};        // the polling step inside a wait
    std::chrono::milliseconds abort_wait{5000}; // how long closing waits for the scanner
};

// A path's outcome: the number of history entries, or a note ("Offline", "Timed out").
struct ScanResult {
    std::optional<int64_t> count;
    std::string note;
    std::string text() const { return count ? std::to_string(*count) : note; }
};

// Thrown out of a scan when its abort flag is set.
class ScanAborted : public std::exception {
  public:
    const char* what() const noexcept override { return "scan aborted"; }
};

// Scans one path: a key store from the seed and its extension at `path`, a standard wallet on
// memory-only storage, synchronised on `network`. The wallet's threads are stopped and its
// history cleared whatever happens. ScanAborted once `abort` is set.
ScanResult scan_path(const std::string& path, const std::string& seed, const std::string& seed_type,
                     const std::string& passphrase, const std::shared_ptr<Network>& network,
                     const ScanTimings& timings, const std::atomic<bool>* abort = nullptr);

// The paths scanned, in the order shown.
const std::vector<std::string>& derivation_paths();

// The scan of one path, as the scanner calls it.
using PathScan = std::function<ScanResult(const std::string& path, const std::atomic<bool>& abort)>;

class DerivationPathScanner : public QThread {
    Q_OBJECT
  public:
    // Without a scan function every row is "Offline".
    DerivationPathScanner(std::vector<std::string> paths, PathScan scan);
    void abort() { abort_ = true; }
    bool aborted() const { return abort_; }

  signals:
    // The row's result; count is -1 when there is none.
    void result_signal(int row, QString text, qint64 count);

  protected:
    void run() override;

  private:
    const std::vector<std::string> paths_;
    const PathScan scan_;
    std::atomic<bool> abort_{false};
};

class DerivationDialog : public QDialog {
    Q_OBJECT
  public:
    // Scans with the seed on `network`; offline when it is null.
    DerivationDialog(QWidget* parent, const std::string& seed, const std::string& seed_type,
                     const std::string& passphrase, std::shared_ptr<Network> network,
                     ScanTimings timings = {});
    // Scans with `scan` (tests feed their results through it).
    DerivationDialog(QWidget* parent, PathScan scan, ScanTimings timings = {});
    ~DerivationDialog() override;

    // The selected row's path after OK; nothing after Cancel or without a selection.
    std::optional<std::string> get_selected_path() const { return selected_; }
    QTableWidget* table() const { return table_; }
    QLabel* progress_label() const { return progress_; }
    DerivationPathScanner* scanner() const { return scanner_; }

    void done(int result) override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void build();
    void start_scan();
    void stop_scan();
    void on_result(int row, const QString& text, qint64 count);

    PathScan scan_;
    ScanTimings timings_;
    QLabel* progress_ = nullptr;
    QTableWidget* table_ = nullptr;
    // The running scan; it is deleted by stop_scan, or by itself when it would not stop.
    DerivationPathScanner* scanner_ = nullptr;
    int64_t best_ = -1;
    std::optional<std::string> selected_;
};

} // namespace zelvar::qt
