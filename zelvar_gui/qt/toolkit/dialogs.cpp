/*
 * Builds small input dialogs and form parts: line and text prompts, a group of radio choices, an
 * address picker and a file name field with its format. The make_ functions assemble a dialog and
 * return its parts without running it; line_dialog and text_dialog pass it to run_dialog, which
 * executes it, reads the field after OK and deletes the dialog.
 */
#include "zelvar_gui/qt/toolkit/dialogs.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "zelvar/base/simple_config.h"
#include "zelvar/chain/address.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/overlay.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/toolkit/qr_text_edit.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

// Cancel, then OK (labelled ok_label), for a dialog.
QPushButton* add_cancel_ok(QDialog* dialog, QVBoxLayout* vbox, const QString& ok_label) {
    auto* cancel = new CancelButton(dialog);
    auto* ok = new OkButton(dialog, ok_label);
    vbox->addLayout(Buttons({cancel, ok}));
    return ok;
}

// Runs the dialog; the text `read` gives after OK, else nothing. The dialog goes afterwards.
template <class Read> std::optional<QString> run_dialog(WindowModalDialog* d, Read read) {
    // exec() runs its own event loop, in which the dialog can be destroyed, for instance with its
    // parent. The QPointer then turns null, read is skipped and the delete below does nothing.
    // Otherwise read must come before the delete, as it looks into a child of the dialog.
    QPointer<WindowModalDialog> dialog = d;
    std::optional<QString> result;
    if (dialog->exec() == QDialog::Accepted && dialog)
        result = read();
    delete dialog.data();
    return result;
}

} // namespace

LineDialogParts make_line_dialog(QWidget* parent, const QString& title, const QString& label,
                                 const QString& ok_label, const QString& default_text,
                                 const LineDialogOptions& options) {
    // The dialog is returned without being run, and deleting it falls to the caller or the parent;
    // line_dialog leaves that to run_dialog.
    auto* dialog = new WindowModalDialog(parent, title);
    dialog->setObjectName("WindowModalDialog - " + title);
    dialog->setMinimumWidth(500);
    auto* vbox = new QVBoxLayout(dialog);
    if (!options.icon.isNull()) {
        auto* header = new QHBoxLayout();
        auto* icon = new QLabel(dialog);
        icon->setPixmap(options.icon.pixmap(50, 50));
        header->addWidget(icon);
        header->addSpacing(10);
        auto* heading = new QLabel(title, dialog);
        QFont font = heading->font();
        font.setBold(true);
        font.setPointSize(font.pointSize() + 1);
        heading->setFont(font);
        header->addWidget(heading);
        header->addStretch(1);
        vbox->addLayout(header);
    }
    auto* text = new QLabel(label, dialog);
    text->setWordWrap(true);
    if (options.linkActivated) {
        text->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByMouse);
        QObject::connect(text, &QLabel::linkActivated, dialog, options.linkActivated);
    }
    vbox->addWidget(text);
    // A supplied edit is taken over: it becomes a child of the dialog, is deleted with it, and
    // loses its former text to default_text.
    QLineEdit* edit = options.line_edit_widget ? options.line_edit_widget : new QLineEdit(dialog);
    edit->setParent(dialog);
    edit->setText(default_text);
    if (!options.placeholder.isEmpty())
        edit->setPlaceholderText(options.placeholder);
    vbox->addWidget(edit);
    QPushButton* ok = add_cancel_ok(dialog, vbox, ok_label);
    if (options.disallow_empty) {
        // Called once by hand because textChanged reports later changes only, so an empty
        // default_text starts with OK disabled. Blanks count as text: a single space enables it.
        auto update = [ok, edit] { ok->setEnabled(!edit->text().isEmpty()); };
        update();
        QObject::connect(edit, &QLineEdit::textChanged, ok, update);
    }
    return {dialog, edit, ok};
}

std::optional<QString> line_dialog(QWidget* parent, const QString& title, const QString& label,
                                   const QString& ok_label, const QString& default_text,
                                   const LineDialogOptions& options) {
    // Cancelling gives nothing, while OK on an empty field gives an empty string, so callers can
    // tell the two apart.
    LineDialogParts parts = make_line_dialog(parent, title, label, ok_label, default_text, options);
    return run_dialog(parts.dialog, [&] { return parts.edit->text(); });
}

TextDialogParts make_text_dialog(QWidget* parent, const QString& title, const QString& label,
                                 const QString& ok_label, const QString& default_text,
                                 bool allow_multi) {
    auto* dialog = new WindowModalDialog(parent, title);
    dialog->setMinimumWidth(500);
    auto* vbox = new QVBoxLayout(dialog);
    vbox->addWidget(new QLabel(label, dialog));
    auto* edit = new ScanQRTextEdit(default_text, allow_multi, dialog);
    vbox->addWidget(edit);
    // Nothing here ties OK to the text; a caller that wants such a rule can use the returned
    // button.
    QPushButton* ok = add_cancel_ok(dialog, vbox, ok_label);
    return {dialog, edit, ok};
}

std::optional<QString> text_dialog(QWidget* parent, const QString& title, const QString& label,
                                   const QString& ok_label, const QString& default_text,
                                   bool allow_multi) {
    TextDialogParts parts =
        make_text_dialog(parent, title, label, ok_label, default_text, allow_multi);
    return run_dialog(parts.dialog, [&] { return parts.edit->toPlainText(); });
}

ChoicesLayout::ChoicesLayout(const QString& msg, const QStringList& choices, OnClicked on_clicked,
                             int checked_index)
    : vbox_(new QVBoxLayout()) {
    // A group box title does not wrap, so a message of 51 characters or more goes into a wrapping
    // label above an untitled box, while one of 50 stays the title.
    if (msg.size() > 50) {
        auto* label = new QLabel(msg);
        label->setWordWrap(true);
        vbox_->addWidget(label);
        box_ = new QGroupBox();
    } else {
        box_ = new QGroupBox(msg);
    }
    auto* inner = new QVBoxLayout(box_);
    group_ = new QButtonGroup(box_);
    for (int i = 0; i < choices.size(); ++i) {
        auto* button = new QRadioButton(box_);
        button->setText(choices[i]);
        inner->addWidget(button);
        // The id is the position in choices, which lets selected_index return checkedId directly.
        // A checked_index outside the list leaves nothing checked, and the id is then -1.
        group_->addButton(button, i);
        if (i == checked_index)
            button->setChecked(true);
    }
    vbox_->addWidget(box_);
    // The lambda holds this, so the connection is kept for the destructor to cut: the buttons may
    // live on in a dialog after this object is gone.
    if (on_clicked)
        clicked_ = QObject::connect(
            group_, qOverload<QAbstractButton*>(&QButtonGroup::buttonClicked), group_,
            [this, on_clicked](QAbstractButton* b) { on_clicked(*this, b); });
}

ChoicesLayout::~ChoicesLayout() {
    QObject::disconnect(clicked_);
    // Nobody took the layout over: its widgets go with it.
    if (vbox_ && !vbox_->parent()) {
        // Deleting a layout item does not delete its widget, so the widget is deleted as well; the
        // box takes its radio buttons and button group along as children.
        while (QLayoutItem* item = vbox_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        delete vbox_.data();
    }
}

// The group is a child of the box, so this must not be called once the box is destroyed.
int ChoicesLayout::selected_index() const { return group_->checkedId(); }

// Entries keep the order of addresses, so the combo's current index finds the matching address; an
// empty list leaves it at -1. The row and its widgets have no parent until the caller installs the
// row in a widget.
std::pair<QHBoxLayout*, QComboBox*> address_combo(const std::vector<Address>& addresses) {
    auto* combo = new QComboBox();
    for (const Address& a : addresses)
        combo->addItem(qstr(a.to_ui_string()));
    combo->setCurrentIndex(0);
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(qtr("Address to sweep to:")));
    row->addWidget(combo);
    return {row, combo};
}

QString swap_export_suffix(const QString& path, const QString& from, const QString& to) {
    // Without a slash lastIndexOf gives -1 and name is the whole path. Going from .json to .csv,
    // /tmp/history.json becomes /tmp/history.csv, while /tmp/history.txt comes back unchanged. The
    // match is case-sensitive.
    const int slash = path.lastIndexOf('/');
    const QString name = path.mid(slash + 1);
    if (!name.endsWith(from))
        return path;
    return path.left(path.size() - from.size()) + to;
}

FilenameField filename_field(const std::shared_ptr<SimpleConfig>& config,
                             const QString& defaultname, const QString& select_msg) {
    auto* box = new QGroupBox(qtr("Format"));
    auto* vbox = new QVBoxLayout(box);
    auto* b1 = new QRadioButton(box);
    b1->setText(qtr("CSV"));
    b1->setChecked(true);
    auto* b2 = new QRadioButton(box);
    b2->setText(qtr("JSON"));
    vbox->addWidget(b1);
    vbox->addWidget(b2);

    auto* row = new QHBoxLayout();
    const QString folder =
        qstr(json_string(config->get("io_dir")).value_or(sstr(QDir::homePath())));
    const QString path = QDir(folder).filePath(defaultname);
    auto* filename_e = new QLineEdit(box);
    filename_e->setText(path);
    auto* button = new QPushButton(qtr("File"), box);
    QObject::connect(button, &QPushButton::clicked, filename_e, [filename_e, select_msg] {
        const QString text = filename_e->text();
        // The filter follows the suffix now in the field, not the radio buttons; other suffixes
        // get an empty filter.
        const QString filter = text.endsWith(".csv")    ? QString("*.csv")
                               : text.endsWith(".json") ? QString("*.json")
                                                        : QString();
        if (auto chosen = prompts().save_file(filename_e, select_msg, text, filter))
            filename_e->setText(*chosen);
    });
    row->addWidget(button);
    row->addWidget(filename_e);
    vbox->addLayout(row);

    // The line edit is the connection's context, so the handler cannot run after the edit it
    // captures is gone.
    QObject::connect(b1, &QRadioButton::clicked, filename_e, [filename_e] {
        filename_e->setText(swap_export_suffix(filename_e->text(), ".json", ".csv"));
    });
    QObject::connect(b2, &QRadioButton::clicked, filename_e, [filename_e] {
        filename_e->setText(swap_export_suffix(filename_e->text(), ".csv", ".json"));
    });
    // The buttons exclude each other as children of one box, so this unchecks b1. setChecked emits
    // no clicked signal, so the path stays as set above.
    if (defaultname.endsWith(".json"))
        b2->setChecked(true);
    // The returned b1 tells the format: checked for CSV, unchecked for JSON.
    return {box, filename_e, b1};
}

} // namespace zelvar::qt
