#pragma once
// The "Export History" dialog: file and format, whether addresses go in, and whether accurate
// fees are fetched from the network within a time-out.

#include <memory>

#include "zelvar_gui/qt/toolkit/message_box.h"

class QCheckBox;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace zelvar {
class SimpleConfig;
}

namespace zelvar::qt {

class HistoryExportDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    // `has_network` enables the fee fetch, ticked when `fetch_input_data`.
    HistoryExportDialog(QWidget* parent, const std::shared_ptr<SimpleConfig>& config,
                        bool has_network, bool fetch_input_data);

    QString filename() const;
    bool is_csv() const;
    bool include_addresses() const;
    bool fetch_fees() const;
    // The fee fetch's budget: the spin box's value while fetching, else 10; never below 10.
    double timeout_seconds() const;

    QHBoxLayout* button_row() const { return button_row_; }
    QLineEdit* filename_edit() const { return filename_e_; }
    QRadioButton* csv_button() const { return csv_button_; }
    QCheckBox* include_addresses_cb() const { return include_addresses_cb_; }
    QCheckBox* fetch_cb() const { return fetch_cb_; }
    QSpinBox* timeout_spin() const { return timeout_sb_; }
    QPushButton* export_button() const { return export_button_; }

  private:
    QLineEdit* filename_e_;
    QRadioButton* csv_button_;
    QCheckBox* include_addresses_cb_;
    QCheckBox* fetch_cb_;
    QSpinBox* timeout_sb_;
    QPushButton* export_button_;
    QHBoxLayout* button_row_;
};

} // namespace zelvar::qt
