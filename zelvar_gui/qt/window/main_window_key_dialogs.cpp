// The dialogs that show or use the wallet's keys: Wallet Information, the seed, one address's
// private key (with BIP38 encryption), the password change, a QR display, and the message
// tools (sign/verify, encrypt/decrypt).

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <QAction>
#include <QButtonGroup>
#include <QFileInfo>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "zelvar/base/base64.h"
#include "zelvar/base/hooks.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/crypto.h"
#include "zelvar/wallet/bip38.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/key_dialogs.h"
#include "zelvar_gui/qt/toolkit/dialogs.h"
#include "zelvar_gui/qt/toolkit/gui_post.h"
#include "zelvar_gui/qt/toolkit/password_dialog.h"
#include "zelvar_gui/qt/toolkit/qr_text_edit.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/seed_dialog.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt {

namespace {

// The message dialogs' shared rows: a labelled text box at `row`, and the action buttons with
// Close under it.
QPlainTextEdit* add_text_row(QGridLayout* layout, int row, const QString& label,
                             const QString& name) {
    // Neither widget has a parent yet. Adding them to a layout that is installed on a dialog hands
    // them to that dialog, which deletes them. The object name allows the box to be found by name.
    auto* edit = new QPlainTextEdit();
    edit->setObjectName(name);
    layout->addWidget(new QLabel(label), row, 0);
    layout->addWidget(edit, row, 1);
    return edit;
}

// The buttons always go to row 4, column 1, so a dialog using this helper must keep its fields in
// rows 1 to 3.
void add_action_row(QGridLayout* layout, QDialog& d,
                    std::initializer_list<std::pair<QString, std::function<void()>>> actions) {
    auto* hbox = new QHBoxLayout();
    for (const auto& [text, run] : actions) {
        auto* b = new QPushButton(text);
        // connect copies the function, which matters because the caller's list is gone once this
        // helper returns. With the dialog as context, the connection ends when the dialog does.
        QObject::connect(b, &QPushButton::clicked, &d, run);
        hbox->addWidget(b);
    }
    auto* close = new QPushButton(qtr("Close"));
    QObject::connect(close, &QPushButton::clicked, &d, &QDialog::accept);
    hbox->addWidget(close);
    layout->addLayout(hbox, 4, 1);
}

// The boxes of a tool open over its own dialog, else over the window.
MessageBoxMixin& box_of(QWidget* field, MessageBoxMixin& window) {
    // Looks up the top-level window that holds the field. It is null as a mixin when that window
    // has no message boxes of its own, and the main window's are used then.
    MessageBoxMixin* mixin = message_box_mixin(field->window());
    return mixin ? *mixin : window;
}

// Both signing and verifying read the message through this, so blanks around it are not part of
// what is signed. If one side stopped trimming, a message with a trailing line break would no
// longer verify.
QString trimmed_text(const QPlainTextEdit* e) { return e->toPlainText().trimmed(); }

// The address of the message tools' line; the error box when it does not parse.
std::optional<Address> parse_tool_address(MessageBoxMixin& box, const QLineEdit* line) {
    try {
        return Address::from_string(line->text().trimmed().toStdString());
    } catch (const std::exception&) {
        box.show_message(qtr("Invalid Bitcoin Cash address."));
        return std::nullopt;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Wallet information

void MavrinWindow::show_master_public_keys() {
    // Shows the wallet's name, type and script type, and for a deterministic wallet its master
    // public keys, one at a time. No password is needed, since only public data is read.
    WindowModalDialog dialog(this, qtr("Wallet Information"));
    dialog.setMinimumSize(500, 100);
    auto* vbox = new QVBoxLayout(&dialog);
    auto* grid = new QGridLayout();
    // A stored wallet type that is not a string shows as an empty value, because reading it as a
    // string would throw.
    const QString wallet_type = [&] {
        const json t = wallet_->storage().get("wallet_type", "");
        return t.is_string() ? qstr(t.get<std::string>()) : QString();
    }();
    // The script type follows from one question alone: multi-signature wallets show the p2sh name
    // and all others the p2pkh name.
    const QString script_type = qstr(
        std::string(txin_type_name(wallet_->is_multisig() ? TxInType::p2sh : TxInType::p2pkh)));
    const QString name = QFileInfo(qstr(wallet_->storage().path().string())).fileName();
    int row = 0;
    for (const auto& [caption, value] :
         {std::pair{qtr("Wallet name"), name}, std::pair{qtr("Wallet type"), wallet_type},
          std::pair{qtr("Script type"), script_type}}) {
        grid->addWidget(new QLabel(caption + ":"), row, 0);
        grid->addWidget(new QLabel(value), row, 1);
        ++row;
    }
    vbox->addLayout(grid);

    // Runs while the dialog is open; ends before it.
    std::unique_ptr<ChoicesLayout> choices;
    if (wallet_->is_deterministic()) {
        const std::vector<std::string> mpks = wallet_->get_master_public_keys();
        auto* mpk_text = new ShowQRTextEdit();
        mpk_text->setMaximumHeight(150);
        mpk_text->addCopyButton();
        mpk_text->setObjectName("mpk_text");
        // Holds its own copy of the keys and ignores an index outside the list. With two keys, 0
        // and 1 change the text, while -1 for no selection or 2 leaves it alone. An empty list
        // simply leaves the box empty.
        auto show_mpk = [mpk_text, mpks](int index) {
            if (index >= 0 && size_t(index) < mpks.size())
                mpk_text->setText(qstr(mpks[size_t(index)]));
        };
        show_mpk(0);
        // One label is made per key, even if it is blank, so that a choice's index is also the
        // key's index. Multi-signature wallets count from one: key 0 is "cosigner 1". With a
        // single key there is nothing to choose, and a caption takes the place of the choices.
        if (mpks.size() > 1) {
            QStringList labels;
            for (size_t i = 0; i < mpks.size(); ++i)
                labels << (wallet_->is_multisig() ? qtr("cosigner") + " " + QString::number(i + 1)
                                                  : QString());
            choices = std::make_unique<ChoicesLayout>(
                qtr("Master Public Keys"), labels,
                [show_mpk](ChoicesLayout& c, QAbstractButton*) { show_mpk(c.selected_index()); });
            vbox->addLayout(choices->layout());
        } else {
            vbox->addWidget(new QLabel(qtr("Master Public Key")));
        }
        vbox->addWidget(mpk_text);
    }
    vbox->addStretch(1);
    vbox->addLayout(Buttons({new CloseButton(&dialog)}));
    dialog.exec();
}

// ---------------------------------------------------------------------------------------------
// Seed

void MavrinWindow::show_seed_dialog(std::optional<std::string> password) {
    // Obtains the password if the caller has none, reads seed and passphrase from the keystore,
    // and shows them in a modal dialog. Each obstacle on the way ends with a message and no
    // dialog.
    if (!password) {
        // The result has two layers. An empty outer value means the password step was not passed,
        // and the method stops. An empty inner value means the step was passed without a password,
        // as with an unprotected wallet, and the method goes on.
        const auto gated = with_password([](const std::optional<std::string>& pw) { return pw; });
        if (!gated)
            return;
        password = *gated;
    }
    if (!wallet_->has_seed()) {
        show_message(qtr("This wallet has no seed"));
        return;
    }
    // The seed is read through the deterministic keystore type. A wallet that reports a seed but
    // has another kind of keystore gets the same message as one without a seed.
    auto* keystore = dynamic_cast<Deterministic_KeyStore*>(wallet_->get_keystore());
    if (!keystore) {
        show_message(qtr("This wallet has no seed"));
        return;
    }
    QString seed, passphrase, derivation, seed_type;
    // Reading with a wrong password throws, and the error text is shown instead of the dialog. The
    // derivation is filled in only for a BIP32 keystore that has one.
    try {
        seed = qstr(keystore->get_seed(password).get());
        passphrase = qstr(keystore->get_passphrase(password).get());
        if (auto* bip32 = dynamic_cast<BIP32_KeyStore*>(keystore); bip32 && bip32->derivation)
            derivation = qstr(*bip32->derivation);
        seed_type = qstr(keystore->seed_type.value_or(""));
    } catch (const std::exception& e) {
        show_error(QString::fromUtf8(e.what()));
        return;
    }
    // For these two seed types the root path "m/" tells the user nothing, so it is hidden. With
    // another seed type "m/" is still shown, and so is a longer path such as "m/44'/0'" with any
    // type.
    if (derivation == "m/" && (seed_type == "mavrin" || seed_type == "standard"))
        derivation.clear();
    SeedDialog dialog(top_level_window(), seed, passphrase,
                      derivation.isEmpty() ? std::nullopt : std::optional<QString>(derivation),
                      seed_type.isEmpty() ? std::nullopt : std::optional<QString>(seed_type));
    dialog.exec();
    seed.fill(QChar(0));
    passphrase.fill(QChar(0));
}

// ---------------------------------------------------------------------------------------------
// One address's private key

std::optional<QString> MavrinWindow::get_passphrase_dialog(const QString& msg, const QString& title,
                                                           bool permit_empty) {
    PassphraseDialog dialog(wallet_, top_level_window(), msg, title, permit_empty);
    return dialog.run();
}

// Builds the dialog without showing it; the caller runs and deletes it. The BIP38 button asks for
// its passphrase through ask_passphrase, and if that function is empty a click has no effect.
WindowModalDialog* make_private_key_dialog(QWidget* parent, const Address& address,
                                           const std::string& wif,
                                           std::function<std::optional<QString>()> ask_passphrase) {
    QString script_type;
    // The script type is shown for information only, so a key that cannot be decoded leaves it
    // blank and the dialog still opens.
    try {
        script_type = qstr(deserialize_privkey(wif).txin_type);
    } catch (const std::exception&) {
    }
    auto* dialog = new WindowModalDialog(parent, qtr("Private key"));
    dialog->setObjectName("private_key_dialog");
    dialog->setMinimumSize(600, 150);
    auto* vbox = new QVBoxLayout(dialog);
    vbox->addWidget(
        new QLabel(QString("%1: %2").arg(qtr("Address"), qstr(address.to_ui_string()))));
    vbox->addWidget(new QLabel(qtr("Script type") + ": " + script_type));
    auto* pk_label = new QLabel(qtr("Private key") + ":");
    pk_label->setObjectName("private_key_caption");
    vbox->addWidget(pk_label);
    auto* keys_e = new ShowQRTextEdit(qstr(wif));
    keys_e->setObjectName("private_key_text");
    keys_e->addCopyButton();

    // The button is created without a handler, because its click code needs the guarded dialog
    // pointer and the border helper that are set up further down.
    auto* bip38_button =
        keys_e->addButton({}, {}, qtr("Encrypt this private key using BIP38 encryption"), 0,
                          qtr("Encrypt BIP38") + "...");
    bip38_button->setObjectName("bip38_button");
    // One point smaller than the box's text, held in the button's own style sheet: under the
    // application's dark style sheet a font set on the widget alone does not stay.
    const double point_size = std::max(1.0, bip38_button->font().pointSizeF() - 1);
    QFont font = bip38_button->font();
    font.setPointSizeF(point_size);
    bip38_button->setFont(font);
    const QString size_rule = QString("font-size: %1pt;").arg(point_size);
    // Each call replaces the button's whole style sheet, so the font size rule has to be repeated
    // in both forms. Leaving it out of either would bring back the larger text when the border is
    // switched.
    const auto set_border = [bip38_button, size_rule](bool on) {
        if (!on) {
            bip38_button->setStyleSheet(QString("QPushButton { %1 }").arg(size_rule));
            return;
        }
        const QPalette palette = bip38_button->palette();
        // The border uses the button's own text colour at 65 percent opacity, so it suits light
        // and dark palettes alike: black text gives rgba(0,0,0,0.65). Hovering swaps in the
        // highlight colour.
        const QColor text = palette.color(QPalette::ButtonText);
        const QString rgba =
            QString("rgba(%1,%2,%3,0.65)").arg(text.red()).arg(text.green()).arg(text.blue());
        bip38_button->setStyleSheet(
            QString("QPushButton { %1 border: 1px solid %2; border-radius: 6px; padding: 2px 4px;"
                    " background-color: transparent; }"
                    "QPushButton:hover { border: 1px solid %3; }")
                .arg(size_rule, rgba, palette.color(QPalette::Highlight).name()));
    };
    // Without encryption support the button stays visible but disabled, and its tooltip tells the
    // user what to install.
    if (Bip38Key::canEncrypt()) {
        set_border(true);
    } else {
        bip38_button->setEnabled(false);
        bip38_button->setToolTip(
            qtr("BIP38 encryption unavailable: install the scrypt cipher library to enable"));
    }
    // Asking for the passphrase opens another dialog with its own event loop, during which this
    // one can be destroyed. The pointer is therefore tested after the question and before any of
    // the captured widgets is touched.
    QPointer<WindowModalDialog> dialog_ptr(dialog);
    QObject::connect(bip38_button, &QPushButton::clicked, dialog, [=] {
        const auto passphrase = ask_passphrase ? ask_passphrase() : std::nullopt;
        if (!passphrase || passphrase->isEmpty() || !dialog_ptr)
            return;
        try {
            // Encrypts the text in the box. If this throws, the key, caption and button are still
            // as they were, and the user can try again.
            const std::string enc =
                Bip38Key::encrypt(keys_e->text().toStdString(), passphrase->toStdString())
                    .to_string();
            keys_e->setText(qstr(enc));
            // The box now holds the encrypted key, which is not valid input for a second
            // encryption, so the button is disabled and loses its border. The caption changes
            // along with it.
            bip38_button->setEnabled(false);
            set_border(false);
            pk_label->setText(qtr("BIP38 Key") + ":");
            dialog_ptr->show_message(
                qtr("WIF key has been encrypted using BIP38.\n\nYou may save this encrypted key "
                    "to a file or print out its QR code and/or text.\n\nIt is strongly "
                    "encrypted with the passphrase you specified and safe to store "
                    "electronically. However, the passphrase should be stored securely and not "
                    "shared with anyone."));
        } catch (const std::exception& e) {
            if (dialog_ptr)
                dialog_ptr->show_error(QString::fromUtf8(e.what()));
        }
    });
    vbox->addWidget(keys_e);
    vbox->addWidget(new QLabel(qtr("Redeem Script") + ":"));
    auto* rds_e = new ShowQRTextEdit(qstr(address.to_script_hex()));
    rds_e->addCopyButton();
    vbox->addWidget(rds_e);
    vbox->addLayout(Buttons({new CloseButton(dialog)}));
    return dialog;
}

// Obtains the password as show_seed_dialog does, exports the key and shows it. If the export
// throws, for example on a wrong password, the text is logged and shown, and no dialog opens.
void MavrinWindow::show_private_key(const Address& address, std::optional<std::string> password) {
    if (!password) {
        const auto gated = with_password([](const std::optional<std::string>& pw) { return pw; });
        if (!gated)
            return;
        password = *gated;
    }
    std::string wif;
    try {
        wif = wallet_->export_private_key(address, password);
    } catch (const std::exception& e) {
        print_error("export_private_key:", e.what()); // diagnostics show in verbose mode
        show_message(QString::fromUtf8(e.what()));
        return;
    }
    // The pointer deletes the dialog as soon as exec has returned, instead of leaving it to the
    // window, its Qt parent. Deleting a Qt child also takes it off the parent's list, so it is not
    // deleted twice.
    std::unique_ptr<WindowModalDialog> dialog(make_private_key_dialog(this, address, wif, [this] {
        return get_passphrase_dialog(
            qtr("Specify a passphrase to use for BIP38 encryption.") + "\n" +
            qtr("Save this passphrase if you save the generated key so you may decrypt it "
                "later."));
    }));
    dialog->exec();
}

// ---------------------------------------------------------------------------------------------
// Password change

void MavrinWindow::change_password_dialog() {
    // Asks for the old and new passwords, changes the wallet, and only then tells the rest of the
    // program. If the change throws, the cached password, the plug-ins and the lock icon are left
    // untouched.
    ChangePasswordDialog d(top_level_window(), wallet_);
    const ChangePasswordResult r = d.run();
    if (!r.ok)
        return;
    // Keeps "no password" apart from an empty one: an empty optional stays empty and does not
    // become an empty string.
    const auto to_std = [](const std::optional<QString>& s) -> std::optional<std::string> {
        if (!s)
            return std::nullopt;
        return s->toStdString();
    };
    const auto old_pw = to_std(r.old_password);
    const auto new_pw = to_std(r.new_password);
    try {
        wallet_->update_password(old_pw, new_pw, r.encrypt_file);
    } catch (const std::exception& e) {
        show_error(QString::fromUtf8(e.what()));
        return;
    }
    // The cached password is the old one and no longer opens the wallet, so it is dropped once the
    // change has succeeded.
    if (gui_object_)
        gui_object_->cache_password(wallet_, std::nullopt);
    run_hook(hooks::on_new_password, *this, old_pw, new_pw);
    // A missing and an empty new password both count as protection switched off, and the message
    // is chosen accordingly.
    const bool protected_now = new_pw && !new_pw->empty();
    show_message(protected_now ? qtr("Password was updated successfully")
                               : qtr("Password is disabled, this wallet is not protected"),
                 nullptr, qtr("Success"));
    update_lock_icon();
}

// ---------------------------------------------------------------------------------------------
// QR display

void MavrinWindow::show_qrcode(const QString& data, const QString& title, QWidget* parent) {
    // Empty data shows nothing at all. An omitted parent falls back to this window, and an empty
    // title to "QR code".
    if (data.isEmpty())
        return;
    QRDialog d(data, parent ? parent : this, title.isEmpty() ? qtr("QR code") : title);
    d.exec();
}

// ---------------------------------------------------------------------------------------------
// Sign / verify

void MavrinWindow::do_sign(QLineEdit* address_e, QPlainTextEdit* message_e,
                           QPlainTextEdit* signature_e) {
    // The checks run here on the GUI thread and stop at the first failure. The signing itself is
    // queued on the wallet thread, so this method returns before the signature exists.
    with_password([&](const std::optional<std::string>& password) {
        MessageBoxMixin& box = box_of(address_e, *this);
        const auto address = parse_tool_address(box, address_e);
        if (!address)
            return;
        // Signing needs one public key behind the address. A pay-to-script-hash address stands for
        // a script, which may involve several keys, so it is refused before the wallet is
        // consulted.
        if (address->kind() != Address::ADDR_P2PKH) {
            box.show_message(
                qtr("Cannot sign messages with this type of address.") + "\n\n" +
                qtr("Signing with an address actually means signing with the corresponding "
                    "private key, and verifying with the corresponding public key. The address "
                    "you have entered does not have a unique public key, so these operations "
                    "cannot be performed.") +
                "\n\n" + qtr("The operation is undefined. Not just in Zelvar, but in general."));
            return;
        }
        if (wallet_->is_watching_only()) {
            box.show_message(qtr("This is a watching-only wallet."));
            return;
        }
        if (!wallet_->is_mine(*address)) {
            box.show_message(qtr("Address not in wallet."));
            return;
        }
        // Everything the task needs is copied out of the widgets first, because Qt widgets may be
        // used on the GUI thread only.
        const std::string message = trimmed_text(message_e).toStdString();
        // The user can close the tool while the task is still running. The guarded pointer then
        // turns null and the finished signature is dropped.
        QPointer<QPlainTextEdit> target(signature_e);
        std::weak_ptr<Abstract_Wallet> weak = wallet_;
        const Address addr = *address;
        QPointer<MavrinWindow> self(this);
        // The task returns the signature as base64 text, which the second function puts into the
        // box. The last function passes a failure to the window's error handler, if the window
        // still exists.
        wallet_thread_->add(
            [weak, addr, message, password]() -> std::string {
                auto w = weak.lock();
                if (!w)
                    throw UserCancelled();
                return base64_encode(w->sign_message(addr, message, password));
            },
            [target](std::string sig) {
                if (target)
                    target->setPlainText(qstr(sig));
            },
            {},
            [self](const CapturedFailure& f) {
                if (self)
                    self->on_error(f.error);
            });
    });
}

// Needs neither a password nor the wallet, so a signature by someone else's address can be checked
// too. It runs directly and shows its result before returning.
void MavrinWindow::do_verify(QLineEdit* address_e, QPlainTextEdit* message_e,
                             QPlainTextEdit* signature_e) {
    MessageBoxMixin& box = box_of(address_e, *this);
    const auto address = parse_tool_address(box, address_e);
    if (!address)
        return;
    // The bytes must equal those that do_sign signed: the same trimmed text, encoded as UTF-8 on
    // both sides.
    const QByteArray message = trimmed_text(message_e).toUtf8();
    bool verified = false;
    // Text that is not valid base64 throws, and the user then sees the same "Wrong signature" as
    // for a well-formed signature that does not match.
    try {
        const bytes sig = base64_decode_strict(signature_e->toPlainText().trimmed().toStdString());
        verified = verify_message(*address, sig,
                                  byte_span(reinterpret_cast<const uint8_t*>(message.constData()),
                                            size_t(message.size())));
    } catch (const std::exception&) {
        verified = false;
    }
    if (verified)
        box.show_message(qtr("Signature verified"));
    else
        box.show_error(qtr("Wrong signature"));
}

// Opens the tool, with the address filled in when one is given. The buttons' functions hold plain
// pointers to the fields, which stay valid because exec returns only after the dialog has closed.
void MavrinWindow::sign_verify_message(const std::optional<Address>& address) {
    WindowModalDialog d(this, qtr("Sign/verify Message"));
    d.setObjectName("sign_verify_dialog");
    d.setMinimumSize(610, 290);
    auto* layout = new QGridLayout(&d);
    auto* message_e = add_text_row(layout, 1, qtr("Message"), "message_e");
    layout->setRowStretch(2, 3);
    auto* address_e = new QLineEdit();
    address_e->setObjectName("address_e");
    if (address)
        address_e->setText(qstr(address->to_ui_string()));
    layout->addWidget(new QLabel(qtr("Address")), 2, 0);
    layout->addWidget(address_e, 2, 1);
    auto* signature_e = add_text_row(layout, 3, qtr("Signature"), "signature_e");
    layout->setRowStretch(3, 1);
    add_action_row(layout, d,
                   {{qtr("Sign"), [=, this] { do_sign(address_e, message_e, signature_e); }},
                    {qtr("Verify"), [=, this] { do_verify(address_e, message_e, signature_e); }}});
    d.exec();
}

// ---------------------------------------------------------------------------------------------
// Encrypt / decrypt

void MavrinWindow::do_encrypt(QPlainTextEdit* message_e, QLineEdit* pubkey_e,
                              QPlainTextEdit* encrypted_e) {
    // Uses just the public key typed in, so no password is asked for. On failure a warning appears
    // and any earlier result stays in the box.
    MessageBoxMixin& box = box_of(pubkey_e, *this);
    // The text is not trimmed here, unlike in do_sign, so decrypting gives back the message with
    // its leading and trailing blanks.
    const QByteArray message = message_e->toPlainText().toUtf8();
    try {
        // The namespace is spelled out because the window's own encrypt_message, which opens the
        // dialog, would hide the free function. The view of the key refers to a temporary string
        // that lives until the end of this statement, so it must not be kept for later.
        const std::string enc =
            zelvar::encrypt_message(byte_span(reinterpret_cast<const uint8_t*>(message.constData()),
                                              size_t(message.size())),
                                    std::string_view(pubkey_e->text().trimmed().toStdString()));
        encrypted_e->setPlainText(qstr(enc));
    } catch (const std::exception& e) {
        box.show_warning(QString::fromUtf8(e.what()));
    }
}

void MavrinWindow::do_decrypt(QPlainTextEdit* encrypted_e, QLineEdit* pubkey_e,
                              QPlainTextEdit* message_e) {
    // Follows do_sign: the watching-only check on the GUI thread, the work on the wallet thread,
    // and guarded pointers for the reply. The public key tells the wallet which of its keys to
    // use.
    with_password([&](const std::optional<std::string>& password) {
        if (wallet_->is_watching_only()) {
            box_of(pubkey_e, *this).show_message(qtr("This is a watching-only wallet."));
            return;
        }
        const std::string cyphertext = encrypted_e->toPlainText().toStdString();
        const std::string pubkey = pubkey_e->text().trimmed().toStdString();
        QPointer<QPlainTextEdit> target(message_e);
        std::weak_ptr<Abstract_Wallet> weak = wallet_;
        QPointer<MavrinWindow> self(this);
        wallet_thread_->add(
            [weak, pubkey, cyphertext, password]() -> bytes {
                auto w = weak.lock();
                if (!w)
                    throw UserCancelled();
                return w->decrypt_message(pubkey, cyphertext, password);
            },
            [target](bytes plain) {
                // The length is passed explicitly, so a zero byte inside the decrypted data does
                // not cut the text short.
                if (target)
                    target->setPlainText(QString::fromUtf8(
                        reinterpret_cast<const char*>(plain.data()), int(plain.size())));
            },
            {},
            [self](const CapturedFailure& f) {
                if (self)
                    self->on_error(f.error);
            });
    });
}

void MavrinWindow::encrypt_message(const std::optional<Address>& address) {
    WindowModalDialog d(this, qtr("Encrypt/decrypt Message"));
    d.setObjectName("encrypt_dialog");
    d.setMinimumSize(610, 490);
    auto* layout = new QGridLayout(&d);
    auto* message_e = add_text_row(layout, 1, qtr("Message"), "message_e");
    layout->setRowStretch(2, 3);
    auto* pubkey_e = new QLineEdit();
    pubkey_e->setObjectName("pubkey_e");
    // A multi-signature address can have several public keys, and the first one is offered. If
    // none is known the field stays empty for the user to fill in.
    if (address) {
        const auto keys = wallet_->get_public_keys(*address);
        if (!keys.empty())
            pubkey_e->setText(qstr(keys.front()));
    }
    layout->addWidget(new QLabel(qtr("Public key")), 2, 0);
    layout->addWidget(pubkey_e, 2, 1);
    auto* encrypted_e = add_text_row(layout, 3, qtr("Encrypted"), "encrypted_e");
    layout->setRowStretch(3, 1);
    add_action_row(layout, d,
                   {{qtr("Encrypt"), [=, this] { do_encrypt(message_e, pubkey_e, encrypted_e); }},
                    {qtr("Decrypt"), [=, this] { do_decrypt(encrypted_e, pubkey_e, message_e); }}});
    d.exec();
}

// ---------------------------------------------------------------------------------------------
// Menu entries

void MavrinWindow::connect_key_dialog_actions() {
    // From the menu both message tools open with no address, leaving the user to type the address
    // or the public key. Elsewhere they can be called with one to fill that field in.
    connect_pending({
        {"information", [this] { show_master_public_keys(); }},
        {"sign_verify", [this] { sign_verify_message(); }},
        {"encrypt_decrypt", [this] { encrypt_message(); }},
    });
}

} // namespace zelvar::qt
