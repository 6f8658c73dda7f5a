// Screens of the wallet list base, the QR code widgets and boxes, and the password and seed
// dialogs.

#include <QLineEdit>
#include <QVBoxLayout>

#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar_gui/qt/toolkit/my_tree_widget.h"
#include "zelvar_gui/qt/toolkit/password_dialog.h"
#include "zelvar_gui/qt/toolkit/qr_text_edit.h"
#include "zelvar_gui/qt/toolkit/qrcode_widget.h"
#include "zelvar_gui/qt/toolkit/seed_dialog.h"

namespace zelvar::qt::shots {

namespace {

// Fixes the unit and the eight decimals, so the amounts on the screens do not follow a user's
// settings.
class PlainAmounts : public AmountFormatter {
  public:
    QString format_amount(int64_t satoshis) const override {
        // 25000000 becomes "0.25000000". QString::number ignores the locale, so the separator is a
        // point on each machine.
        return QString::number(double(satoshis) / 1e8, 'f', 8);
    }
    QString base_unit() const override { return "BCH"; }
};

// Both a window and the owner of a Next button, so that one object can be the seed layout's parent
// and give it the button through next_button().
class Wizard : public QDialog, public NextButtonHost {
  public:
    QPushButton* next_button() override { return next; }
    // The QDialog base is complete before this initializer runs, so it can already be the button's
    // parent, and it deletes the button with itself.
    QPushButton* next = new QPushButton("Next", this);
};

// Called before the dialog is shown, since Qt does not apply a new modality to a visible window.
// Without it a modal dialog would block input to other windows. The template also turns the
// dialog's type into the QWidget pointer that a row returns.
template <class D> QWidget* non_modal(D* dialog) {
    dialog->setWindowModality(Qt::NonModal);
    return dialog;
}

// Order matters here: the dialog and the button exist before the layout that is given both, and
// the title is read from the layout once that is built. The same text goes into the new and the
// confirming field, so the two match.
QWidget* password_screen(PasswordKind kind, const char* typed) {
    auto* dialog = new WindowModalDialog(nullptr);
    // Made without a parent; adding it to the dialog's box layout below makes it the dialog's
    // child, which then deletes it.
    auto* ok = new QPushButton("OK");
    auto* layout = new PasswordLayout(nullptr, "Choose a password to encrypt your wallet keys.",
                                      kind, ok, true, dialog);
    dialog->setWindowTitle(layout->title());
    auto* vbox = new QVBoxLayout(dialog);
    vbox->addLayout(layout->layout());
    vbox->addWidget(ok);
    layout->new_pw()->setText(typed);
    layout->conf_pw()->setText(typed);
    dialog->setMinimumWidth(480);
    return non_modal(dialog);
}

} // namespace

// The rows only hold functions: no widget exists until a row's function is called, and each call
// builds a new one. No row here has a second step, so each function returns its widget fully
// filled in.
std::vector<Screen> list_qr_password_screens() {
    std::vector<Screen> rows;
    rows.push_back(
        {"list_sorted_filtered", "MyTreeWidget: 1,000 rows sorted by amount, filter \"7\"", [] {
             MyTreeWidget::Options o;
             o.stretch_column = 3;
             // Only the address and the label are searched. Row 1 stays for its address,
             // qz07919example; row 2 (qz15838example, "payment 2") goes, although its amount,
             // 0.74, has a 7.
             o.filter_columns = {0, 3};
             o.default_sort = SortSpec{2, Qt::DescendingOrder};
             auto* list = new MyTreeWidget(nullptr, {}, {"Address", "Index", "Amount", "Label"},
                                           "ShotList", o);
             std::vector<SortableTreeWidgetItem*> items;
             for (int i = 0; i < 1000; ++i) {
                 // 7919 shares no factor with 100000, so the thousand addresses are all different,
                 // yet in no visible order. The remainder is padded to five digits: row 13 gives
                 // 102947, then 2947, then qz02947example.
                 auto* item = new SortableTreeWidgetItem(
                     {QString("qz%1example").arg(i * 7919 % 100000, 5, 10, QChar('0')),
                      QString::number(i), QString::number(i * 0.37, 'f', 2),
                      QString("payment %1").arg(i)});
                 // The number is stored beside its text because text orders amounts wrongly:
                 // descending, "99.90" would stand above "369.63", the amount of the last row
                 // made.
                 item->setData(2, DataRole, i * 0.37);
                 items.push_back(item);
             }
             // The tree owns the items from here on; the vector only gathers them so that they go
             // in with one call.
             list->addTopLevelItems(items);
             // The lists fill from their update, which fits the columns afterwards.
             list->update();
             list->filter("7");
             list->resize(640, 360);
             return static_cast<QWidget*>(list);
         }});
    rows.push_back({"qr_dialog", "QRDialog with its text shown", [] {
                        return non_modal(new QRDialog(
                            "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a?amount=0.25",
                            nullptr, "Payment request", true));
                    }});
    rows.push_back({"qr_window", "QR_Window with an amount and an OP_RETURN line", [] {
                        auto* w = new QR_Window();
                        // The amount and the address are passed apart from the link that repeats
                        // them, so they must be kept in step by hand: 25000000 satoshis are the
                        // link's 0.25.
                        w->set_content(PlainAmounts(),
                                       "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a",
                                       25000000, "Coffee beans",
                                       "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a"
                                       "?amount=0.25",
                                       QString("order 1182"));
                        w->resize(640, 320);
                        return static_cast<QWidget*>(w);
                    }});
    rows.push_back({"qr_text_edits", "ShowQRTextEdit and ScanQRTextEdit with their buttons", [] {
                        auto* w = new QWidget();
                        // The layout is built on the plain widget, so both editors added to it
                        // become that widget's children and are deleted with it.
                        auto* vbox = new QVBoxLayout(w);
                        vbox->addWidget(new ShowQRTextEdit(
                            "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a"));
                        vbox->addWidget(new ScanQRTextEdit("Paste or scan an address"));
                        w->resize(520, 260);
                        return w;
                    }});
    // Eight characters of four kinds: small and capital letters, a digit and a sign. The next
    // row's password is longer, twelve characters, but has small letters only, so the two show
    // different ratings.
    rows.push_back({"password_new", "PasswordLayout PW_NEW, a Strong password",
                    [] { return password_screen(PW_NEW, "aB3$efgh"); }});
    rows.push_back({"password_change", "PasswordLayout PW_CHANGE, a Medium password",
                    [] { return password_screen(PW_CHANGE, "abcdefghijkl"); }});
    rows.push_back({"password_passphrase", "PasswordLayout PW_PASSPHRASE",
                    [] { return password_screen(PW_PASSPHRASE, "extension words"); }});
    rows.push_back({"seed_editable", "An editable SeedLayout with the ambiguity warning", [] {
                        auto* wizard = new Wizard();
                        SeedLayoutOptions o;
                        o.title = "Please type your seed phrase:";
                        o.options = {"ext", "bip39"};
                        // Any text passes as a seed, so the screen does not hang on a real check
                        // of the phrase.
                        o.is_seed = [](const QString&) { return true; };
                        o.parent = wizard;
                        auto* layout = new SeedLayout(o);
                        auto* vbox = new QVBoxLayout(wizard);
                        vbox->addLayout(layout->layout());
                        vbox->addWidget(wizard->next);
                        // Both a BIP39 and a family-format phrase.
                        layout->seed_e()->setText(
                            "stage puppy core trumpet group crowd stadium alone embark situate "
                            "divorce surge");
                        wizard->setMinimumWidth(520);
                        // Returned without non_modal: this is a plain QDialog, which is not modal
                        // unless asked to be.
                        return static_cast<QWidget*>(wizard);
                    }});
    rows.push_back({"seed_dialog", "SeedDialog with extension, derivation and format", [] {
                        // The extension, the derivation and the format are all given, so that one
                        // picture shows each of these optional parts.
                        return non_modal(new SeedDialog(
                            nullptr,
                            "abandon ability able about above absent absorb abstract absurd "
                            "abuse access accident",
                            QString("my extension"), QString("m/44'/145'/0'"), QString("bip39")));
                    }});
    return rows;
}

} // namespace zelvar::qt::shots
