#pragma once
// The dialog that searches a deterministic wallet for funds beyond its gap limit: it derives a
// chosen number of further addresses, asks the server for their histories on a worker thread,
// and adds every address up to the furthest one found.

#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "zelvar_gui/qt/core/gap_scan.h"
#include "zelvar_gui/qt/toolkit/message_box.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace zelvar::qt {

class ScanBeyondGap : public WindowModalDialog {
    Q_OBJECT
  public:
    // The caller has checked that the wallet is online (and refused without a network).
    ScanBeyondGap(QWidget* parent, GapScanTarget target, HistoryFetcher fetch);
    ~ScanBeyondGap() override;

    void start_scan();
    void reject() override;

    // The widgets, for the tests and screenshots.
    QSpinBox* count_box() const { return count_; }
    QComboBox* chain_box() const { return chains_; }
    QPushButton* start_button() const { return start_; }
    QPushButton* cancel_button() const { return cancel_; }
    QLabel* progress_label() const { return progress_label_; }
    QLabel* found_label() const { return found_label_; }
    QProgressBar* progress_bar() const { return bar_; }
    // The message of a scan that ended (empty before).
    const QString& done_message() const { return done_message_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void on_progress(const GapScanProgress& p);
    void on_done(const std::optional<GapScanResult>& result, const QString& error);
    void on_worker_ended();
    void cancel_path();

    GapScanTarget target_;
    HistoryFetcher fetch_;
    GapScanFlags flags_;
    bool running_ = false;
    bool cancelling_ = false;
    bool closing_ = false;
    QString done_message_;

    QSpinBox* count_;
    QComboBox* chains_;
    QProgressBar* bar_;
    QLabel* progress_label_;
    QLabel* found_label_;
    QPushButton* cancel_;
    QPushButton* start_;
};

} // namespace zelvar::qt
