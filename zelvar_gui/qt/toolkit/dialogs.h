#pragma once
// Small ready-made dialogs and layouts: one line of input, several lines of input, a choice
// among radio buttons, an address chooser and the export file-name field.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QStringList>

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QAbstractButton;
class QVBoxLayout;

namespace zelvar {
class Address;
class SimpleConfig;
} // namespace zelvar

namespace zelvar::qt {

class ScanQRTextEdit;
class WindowModalDialog;

struct LineDialogOptions {
    std::function<void(const QString&)> linkActivated;
    QString placeholder;
    bool disallow_empty = false;
    QIcon icon;
    QLineEdit* line_edit_widget = nullptr;
};

// The parts of a line dialog before it runs.
struct LineDialogParts {
    WindowModalDialog* dialog;
    QLineEdit* edit;
    QPushButton* ok;
};
LineDialogParts make_line_dialog(QWidget* parent, const QString& title, const QString& label,
                                 const QString& ok_label, const QString& default_text,
                                 const LineDialogOptions& options = {});
// The entered text after OK, else absent.
std::optional<QString> line_dialog(QWidget* parent, const QString& title, const QString& label,
                                   const QString& ok_label, const QString& default_text,
                                   const LineDialogOptions& options = {});

struct TextDialogParts {
    WindowModalDialog* dialog;
    ScanQRTextEdit* edit;
    QPushButton* ok;
};
TextDialogParts make_text_dialog(QWidget* parent, const QString& title, const QString& label,
                                 const QString& ok_label, const QString& default_text,
                                 bool allow_multi = false);
// The plain text after OK, else absent.
std::optional<QString> text_dialog(QWidget* parent, const QString& title, const QString& label,
                                   const QString& ok_label, const QString& default_text,
                                   bool allow_multi = false);

// Radio buttons, one per choice, under the message (in the group's title when it is short).
class ChoicesLayout {
  public:
    using OnClicked = std::function<void(ChoicesLayout&, QAbstractButton*)>;
    ChoicesLayout(const QString& msg, const QStringList& choices, OnClicked on_clicked = {},
                  int checked_index = 0);
    ~ChoicesLayout();
    ChoicesLayout(const ChoicesLayout&) = delete;
    ChoicesLayout& operator=(const ChoicesLayout&) = delete;

    // The Qt layout, for a dialog to take over.
    QVBoxLayout* layout() const { return vbox_; }
    int selected_index() const;
    QGroupBox* group_box() const { return box_; }

  private:
    QPointer<QVBoxLayout> vbox_;
    QGroupBox* box_;
    QButtonGroup* group_;
    QMetaObject::Connection clicked_;
};

// The row "Address to sweep to:" with a combo box of the addresses, the first selected.
std::pair<QHBoxLayout*, QComboBox*> address_combo(const std::vector<Address>& addresses);

struct FilenameField {
    QGroupBox* box;
    QLineEdit* filename_e;
    QRadioButton* csv_button;
};
// The "Format" group of an export: CSV or JSON, and the file's path under the `io_dir` folder.
FilenameField filename_field(const std::shared_ptr<SimpleConfig>& config,
                             const QString& defaultname, const QString& select_msg);

// `path` with its file name's final `from` suffix made `to`; the folder part is never changed
// and a name without that suffix is left as it is.
QString swap_export_suffix(const QString& path, const QString& from, const QString& to);

} // namespace zelvar::qt
