/*
 * Runs a gap scan from a modal dialog. The GUI thread reads the inputs and starts one worker,
 * which calls run_gap_scan and posts progress, a result and its own end back to the dialog. The
 * worker shares the stop and stage2 flags with the dialog and uses copies of everything else, so
 * it can outlive the window. Cancel, Escape and the title bar's close button meet in cancel_path;
 * while a scan runs it raises the stop flag, and the window goes away after on_worker_ended has
 * been called.
 */
#include "zelvar_gui/qt/dialogs/scan_beyond_gap.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/gui_post.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

ScanBeyondGap::ScanBeyondGap(QWidget* parent, GapScanTarget target, HistoryFetcher fetch)
    : WindowModalDialog(parent, qtr("Scan Beyond Gap")), target_(std::move(target)),
      fetch_(std::move(fetch)) {
    resize(450, 400);
    auto* vbox = new QVBoxLayout(this);

    auto* intro = new WWLabel(
        "<p><font size=+1><b><i>" + qtr("Scanning Beyond the Gap") + "</i></b></font></p><p>" +
        qtr("Deterministic wallets can contain a nearly infinite number of addresses. However, "
            "usually only a relatively small block of addresses at the beginning are ever used.") +
        "</p><p>" +
        qtr("Normally, when you (re)generate a wallet from its seed, addresses are derived and "
            "added to the wallet until a block of addresses is found without a history. This is "
            "referred to as the gap.") +
        "</p><p>" +
        qtr("If you think this wallet may have a transaction history for addresses beyond the "
            "gap, use this tool to search for them. If any history for an address is found, "
            "those addresses (plus all intervening addresses), will be added to your wallet.") +
        "</p>");
    intro->setTextFormat(Qt::RichText);
    vbox->addWidget(intro);

    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(qtr("Number of addresses to scan:")));
    count_ = new QSpinBox();
    count_->setRange(1, 1000000);
    count_->setValue(100);
    row->addWidget(count_);
    chains_ = new QComboBox();
    // The order of these entries must match GapScanChains, because start_scan casts the current
    // index straight to that type.
    chains_->addItems({qtr("Both Receiving & Change (x2)"), qtr("Receiving Addresses Only"),
                       qtr("Change Addresses Only")});
    row->addWidget(chains_);
    row->addStretch(1);
    vbox->addLayout(row);

    bar_ = new QProgressBar();
    bar_->setRange(0, 100);
    vbox->addWidget(bar_);
    progress_label_ = new QLabel();
    progress_label_->setTextFormat(Qt::RichText);
    progress_label_->setWordWrap(true);
    vbox->addWidget(progress_label_);
    found_label_ = new QLabel();
    found_label_->hide();
    vbox->addWidget(found_label_);
    vbox->addStretch(1);

    cancel_ = new QPushButton(qtr("Cancel"));
    start_ = new QPushButton(qtr("Start Scan"));
    start_->setDefault(true);
    vbox->addLayout(Buttons({cancel_, start_}));
    // The call goes through the virtual reject(), so the button takes the same path as the Escape
    // key and ends in cancel_path.
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(start_, &QPushButton::clicked, this, [this] { start_scan(); });
}

ScanBeyondGap::~ScanBeyondGap() {
    // The worker ends at its next address; its reports find the dialog gone.
    *flags_.stop = true;
}

void ScanBeyondGap::start_scan() {
    // The method is public, so the disabled button alone does not stop a second call. Two workers
    // at once would share the same flags and report into the same labels.
    if (running_ || cancelling_)
        return;
    // No later step enables these inputs again, so the Start button serves one scan per dialog,
    // also after a scan that ended in an error.
    start_->setEnabled(false);
    count_->setEnabled(false);
    chains_->setEnabled(false);
    progress_label_->show();
    found_label_->hide();
    found_label_->clear();
    running_ = true;

    // The inputs are read here because widgets belong to the GUI thread. The worker gets plain
    // values and a QPointer, which turns null when the dialog is destroyed.
    QPointer<ScanBeyondGap> self(this);
    const long long count = count_->value();
    const auto chains = GapScanChains(chains_->currentIndex());
    start_thread("gap-scan",
                 [self, target = target_, fetch = fetch_, flags = flags_, count, chains] {
                     // One of three outcomes follows: a result, a non-empty error text, or neither
                     // when the scan was stopped. In the third case on_done is not called, which
                     // lets on_done read the result whenever the error is empty.
                     std::optional<GapScanResult> result;
                     QString error;
                     bool report = true;
                     try {
                         result = run_gap_scan(
                             target, count, chains, fetch, flags, [self](const GapScanProgress& p) {
                                 post_to_gui<ScanBeyondGap>(
                                     self, [p](ScanBeyondGap& d) { d.on_progress(p); });
                             });
                         // Stopped during the scan: no done report.
                         report = result.has_value();
                     } catch (const ServerError& e) {
                         print_error("[ScanBeyondGap] server error:", e.what());
                         error = "ServerError: " + qtr("The server replied with an error.");
                     } catch (const std::exception& e) {
                         print_error("[ScanBeyondGap] scan failed:", e.what());
                         error = qstr(demangle(typeid(e).name())) + ": " + qstr(e.what());
                     }
                     if (report)
                         post_to_gui<ScanBeyondGap>(
                             self, [result, error](ScanBeyondGap& d) { d.on_done(result, error); });
                     // This is posted after a stop as well as after a result or an error, since a
                     // cancelled dialog stays open until it arrives.
                     post_to_gui<ScanBeyondGap>(self,
                                                [](ScanBeyondGap& d) { d.on_worker_ended(); });
                 },
                 {.keeps_process_alive = false});
}

void ScanBeyondGap::on_progress(const GapScanProgress& p) {
    // A report that was already queued when the user cancelled would otherwise overwrite the
    // "Canceling..." text.
    if (cancelling_)
        return;
    if (!*flags_.stage2) {
        // The count starts with its own space and is left out at zero: 40 of 200 with 3 hits reads
        // "Scanning 40 of 200 addresses ... 3 found".
        QString found;
        if (p.found && *p.found > 0)
            found = " " + fill_braces(qtr("{} found"), {QString::number(*p.found)});
        progress_label_->setText(fill_braces(
            qtr("Scanning {} of {} addresses ...{}"),
            {QString::number(p.done), QString::number(p.total), core::html_escaped(found)}));
    } else {
        progress_label_->setText(fill_braces(qtr("Adding {} of {} new addresses to wallet..."),
                                             {QString::number(p.done), QString::number(p.total)}));
    }
    bar_->setValue(p.percent);
}

void ScanBeyondGap::on_done(const std::optional<GapScanResult>& result, const QString& error) {
    if (cancelling_)
        return;
    // Clearing the flag before the message box matters: cancel_path below then sees no running
    // worker and closes at once instead of waiting for its end.
    running_ = false; // the report is the worker's last act
    cancel_->setText(qtr("Close"));
    if (!error.isEmpty()) {
        progress_label_->setText("<font color=red><b>" + qtr("Error:") + "</b></font> <i>" +
                                 core::html_escaped(error) + "</i>");
        return;
    }
    done_message_ = gap_scan_message(result->found.size(), result->added.value_or(0));
    show_message(done_message_);
    cancel_path();
}

// Called after each run. After a normal end it only confirms that the worker is idle; after a
// cancel it is the step that closes the window, with "Canceled" left readable for 100 ms.
void ScanBeyondGap::on_worker_ended() {
    running_ = false;
    if (!cancelling_)
        return;
    progress_label_->setText(qtr("Canceled"));
    // The base class is called directly because closing_ is already set, so this class's own
    // reject() would return without doing anything.
    QTimer::singleShot(100, this, [this] { QDialog::reject(); });
}

// Runs once per dialog, guarded by closing_. With a worker active it raises the stop flag and
// leaves the closing to on_worker_ended; otherwise it closes right away.
void ScanBeyondGap::cancel_path() {
    if (closing_)
        return;
    closing_ = true;
    cancel_->setEnabled(false);
    start_->setEnabled(false);
    found_label_->clear();
    if (running_ && !*flags_.stop) {
        cancelling_ = true;
        *flags_.stop = true;
        progress_label_->setText(qtr("Canceling..."));
        // The worker posts its end once its current query returns (at most 5 s); the window
        // stays responsive meanwhile.
        return;
    }
    QDialog::reject();
}

void ScanBeyondGap::reject() { cancel_path(); }

void ScanBeyondGap::closeEvent(QCloseEvent* event) {
    // The first close request is turned into a cancel, and further ones are refused while the
    // worker winds down. The event passes to the base class when closing has begun and no cancel
    // is pending.
    if (!closing_ || cancelling_) {
        event->ignore();
        cancel_path();
        return;
    }
    WindowModalDialog::closeEvent(event);
}

} // namespace zelvar::qt
