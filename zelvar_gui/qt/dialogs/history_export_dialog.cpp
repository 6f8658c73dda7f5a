/*
 * Builds a form that collects the choices for exporting the transaction history and gives them
 * back through getters; nothing is exported here. The constructor creates and wires the widgets,
 * and the getters read those widgets live, so an answer reflects what the user has entered at the
 * moment of the call. The fee checkbox governs the time-out controls, both in their greying and in
 * the value reported.
 */
#include "zelvar_gui/qt/dialogs/history_export_dialog.h"

#include <algorithm>

#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/dialogs.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

HistoryExportDialog::HistoryExportDialog(QWidget* parent,
                                         const std::shared_ptr<SimpleConfig>& config,
                                         bool has_network, bool fetch_input_data)
    : WindowModalDialog(parent, qtr("Export History")) {
    setObjectName("history_export_dialog");
    setMinimumSize(400, 200);
    auto* vbox = new QVBoxLayout(this);
    const QString defaultname = QDir(QDir::homePath()).filePath("zelvar-history.csv");
    const FilenameField field = filename_field(
        config, defaultname, qtr("Select file to export your wallet transactions to"));
    // A helper makes the whole file row; only the two widgets that the getters read are kept,
    // while the box goes into the layout.
    filename_e_ = field.filename_e;
    csv_button_ = field.csv_button;
    vbox->addWidget(field.box);

    include_addresses_cb_ = new QCheckBox(qtr("Include addresses"));
    include_addresses_cb_->setChecked(true);
    include_addresses_cb_->setToolTip(qtr("Include input and output addresses in history export"));
    vbox->addWidget(include_addresses_cb_);

    fetch_cb_ = new QCheckBox(qtr("Fetch accurate fees from network (slower)"));
    fetch_cb_->setChecked(fetch_input_data);
    fetch_cb_->setEnabled(has_network);
    fetch_cb_->setToolTip(qtr("If this is checked, accurate fee and input value data will be "
                              "retrieved from the network"));
    vbox->addWidget(fetch_cb_);

    auto* row = new QHBoxLayout();
    row->addSpacing(20);
    auto* timeout_label = new QLabel(qtr("Timeout:"));
    timeout_sb_ = new QSpinBox();
    // The lower bound equals the floor in timeout_seconds(), so the two must change together.
    timeout_sb_->setRange(10, 9999);
    timeout_sb_->setSuffix(" " + qtr("seconds"));
    timeout_sb_->setValue(30);
    const QString tip = qtr("The amount of overall time in seconds to allow for downloading fee "
                            "data before giving up");
    timeout_label->setToolTip(tip);
    timeout_sb_->setToolTip(tip);
    row->addWidget(timeout_label);
    row->addWidget(timeout_sb_);
    row->addStretch(1);
    vbox->addLayout(row);
    // The time-out matters only for a fetch, so its label and spin box are usable just while the
    // checkbox is both ticked and enabled.
    const auto follow_fetch = [this, timeout_label] {
        const bool on = fetch_cb_->isChecked() && fetch_cb_->isEnabled();
        timeout_label->setEnabled(on);
        timeout_sb_->setEnabled(on);
    };
    connect(fetch_cb_, &QCheckBox::toggled, this, follow_fetch);
    // The checkbox got its state before the signal was connected, so the first state has to be
    // applied by hand.
    follow_fetch();

    vbox->addStretch(1);
    export_button_ = new OkButton(this, qtr("Export"));
    button_row_ = Buttons({new CancelButton(this), export_button_});
    vbox->addLayout(button_row_);
}

QString HistoryExportDialog::filename() const { return filename_e_->text(); }
bool HistoryExportDialog::is_csv() const { return csv_button_->isChecked(); }
bool HistoryExportDialog::include_addresses() const { return include_addresses_cb_->isChecked(); }
bool HistoryExportDialog::fetch_fees() const { return fetch_cb_->isChecked(); }

// The spin box counts only while the fetch is ticked: with 45 entered, the result is 45.0 when
// ticked and 10.0 when not.
double HistoryExportDialog::timeout_seconds() const {
    const double t = fetch_fees() ? double(timeout_sb_->value()) : 10.0;
    return std::max(10.0, t);
}

} // namespace zelvar::qt
