// The window's contact operations, the registration of a new Cash Account on the Send tab, and
// the plug-in dialogs.

#include <functional>
#include <string>
#include <utility>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "zelvar/base/hooks.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/networks.h"
#include "zelvar/payments/block_explorers.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/contacts.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/contact_texts.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/core/urls.h"
#include "zelvar_gui/qt/dialogs/cashacct_register.h"
#include "zelvar_gui/qt/dialogs/external_plugins_dialog.h"
#include "zelvar_gui/qt/dialogs/hw_rules_dialog.h"
#include "zelvar_gui/qt/tabs/contact_list.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/tabs/invoice_list.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/dialogs.h"
#include "zelvar_gui/qt/toolkit/overlay.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/address_picker.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/internal_plugins_dialog.h"
#include "zelvar_gui/qt/window/main_window.h"
#include "zelvar_gui/qt/window/payto_edit.h"

namespace zelvar::qt {

namespace {

const char* kCashAcctLogo = "cashacct-logo.png";

void refresh_contacts(MavrinWindow& w) { w.contact_list->update(); }

// A message that shows outside names as typed, never as markup.
MsgBoxOptions plain() {
    MsgBoxOptions o;
    o.rich_text = false;
    return o;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Contacts

bool MavrinWindow::set_contact(const QString& label, const QString& address, const QString& typ,
                               const std::optional<Contact>& replace) {
    // True does not mean that something was stored: set_contact2 also hands back a contact after
    // it has refused a duplicate, so callers that need to know what the store holds must use
    // set_contact2 itself.
    return set_contact2(label, address, typ, replace).has_value();
}

// Checks or resolves the input, stores it, then brings the views up to date. The result is empty
// when there is no contact store, a Cash Account does not resolve or an address is invalid.
// Otherwise it is the stored contact, except after a duplicate. The contact list is updated on the
// failure paths too, once a store exists.
std::optional<Contact> MavrinWindow::set_contact2(const QString& label, const QString& address,
                                                  const QString& typ,
                                                  const std::optional<Contact>& replace) {
    if (!contacts)
        return std::nullopt;
    std::string name = sstr(label);
    std::string addr = sstr(address);
    // For this type the label is what gets resolved, and both name and address come from the
    // resolver, so the address argument is ignored. The type "address" is checked for validity.
    // Other types are stored as given.
    if (typ == "cashacct") {
        const auto resolved = resolve_cashacct(label);
        if (!resolved) {
            refresh_contacts(*this);
            return std::nullopt;
        }
        name = resolved->second;
        addr = cashacct::to_ui_string(resolved->first.address());
    } else if (typ == "address" && !Address::is_valid(addr)) {
        show_error(qtr("Invalid Address"));
        refresh_contacts(*this);
        return std::nullopt;
    }
    const Contact contact{name, addr, sstr(typ)};
    // An edit that changes nothing must skip the duplicate test, because the store still holds the
    // old entry and would match it against itself. Saving Ann with the same address and type
    // therefore shows no error and adds nothing, yet still runs the updates and the hook below.
    if (!replace || !(contact == *replace)) {
        if (contacts->has(contact)) {
            show_error(qstr(_f("A contact named {name} with the same address and type already "
                               "exists.",
                               fmt::arg("name", name))),
                       nullptr, {}, plain());
            refresh_contacts(*this);
            // After the error the caller gets the entry it was editing, which is still in the
            // store unchanged, or for a new contact the equal one that was already there.
            return replace ? replace : std::optional<Contact>(contact);
        }
        contacts->add(contact, replace, /*unique=*/true);
    }
    // These updates follow the store change so that the lists and the pay-to completions read the
    // new state. The hook comes last, when the window already agrees with the store, and its
    // second argument is empty for a new contact.
    refresh_contacts(*this);
    history_list->update();
    emit history_updated_signal();
    update_completions();
    run_hook(hooks::update_contact2, contact, replace);
    return contact;
}

// Collects a name and an address and leaves the checks to set_contact2. An invalid address is thus
// reported after this dialog has closed, and the typed text is not offered again.
void MavrinWindow::new_contact_dialog() {
    // The dialog lives on the stack and owns its fields as Qt children, so their text can still be
    // read after exec returns and they need no delete.
    WindowModalDialog d(this, qtr("New Contact"));
    d.setObjectName("new_contact_dialog");
    auto* vbox = new QVBoxLayout(&d);
    vbox->addWidget(new QLabel(qtr("New Contact") + ":"));
    auto* grid = new QGridLayout();
    auto* name_e = new QLineEdit();
    name_e->setObjectName("name_e");
    auto* address_e = new QLineEdit();
    address_e->setObjectName("address_e");
    for (QLineEdit* e : {name_e, address_e})
        e->setFixedWidth(350);
    grid->addWidget(new QLabel(qtr("Name")), 1, 0);
    grid->addWidget(name_e, 1, 1);
    grid->addWidget(new QLabel(qtr("Address")), 2, 0);
    grid->addWidget(address_e, 2, 1);
    vbox->addLayout(grid);
    vbox->addLayout(Buttons({new CancelButton(&d), new OkButton(&d)}));
    if (d.exec() != QDialog::Accepted)
        return;
    const QString name = name_e->text().trimmed();
    // The network's cash address prefix is taken off before the text reaches set_contact2, so the
    // address is checked, compared with existing contacts and stored without it.
    const QString address = qstr(core::strip_cash_prefix(sstr(address_e->text().trimmed()), net()));
    set_contact2(name, address, "address");
}

// Asks once for the whole selection, then removes the contacts one by one. Without a store or with
// an empty selection it returns before asking.
void MavrinWindow::delete_contacts(const std::vector<Contact>& chosen) {
    if (!contacts || chosen.empty())
        return;
    if (!question(qstr(core::delete_contacts_question(chosen)), nullptr, {}, plain()).yes)
        return;
    // Collects just the contacts that the store reports as removed. If three were chosen and one
    // had already gone, the hook receives two. The updates and the hook run even when this list
    // stays empty.
    std::vector<Contact> removed;
    for (const Contact& c : chosen)
        if (contacts->remove(c))
            removed.push_back(c);
    history_list->update();
    emit history_updated_signal();
    refresh_contacts(*this);
    update_completions();
    run_hook(hooks::delete_contacts2, removed);
}

// Hands the lookup to the installed cashacct_resolver. The pair holds the account's details, from
// which set_contact2 takes the address, and the name to store. With no resolver set, the result is
// empty and the reason goes to the log only, with no message box.
std::optional<std::pair<cashacct::Info, std::string>>
MavrinWindow::resolve_cashacct(const QString& name) {
    if (!cashacct_resolver) {
        print_error("no Cash Accounts resolver in this build");
        return std::nullopt;
    }
    return cashacct_resolver(name, this);
}

// ---------------------------------------------------------------------------------------------
// Cash Account registration

LineDialogParts registration_name_dialog(MavrinWindow* window, const Address& addr,
                                         const QString& name) {
    const QString title = qtr("Register A New Cash Account");
    const QString msg =
        qstr(core::registration_message(addr.to_ui_string(), window->wallet()->get_local_height()));
    // The link and help handlers hold this guarded pointer instead of the raw window, so once the
    // window is destroyed they do nothing.
    QPointer<MavrinWindow> w(window);
    LineDialogOptions o;
    o.placeholder = "my_shop";
    // The dialog itself refuses only an empty name. The remaining naming rules are checked by
    // register_new_cash_account after the dialog has been accepted.
    o.disallow_empty = true;
    o.icon = window_icon(kCashAcctLogo);
    // The message text carries two links. "ca" opens the configured information page. "addr" shows
    // the address inside the wallet when it is the wallet's own, and otherwise opens a block
    // explorer, or nothing if no explorer URL can be built.
    o.linkActivated = [w, addr](const QString& link) {
        if (!w)
            return;
        if (link == "ca") {
            webopen(qstr(url_setting(*w->config(), "cashacct_info_url")));
        } else if (link == "addr") {
            if (w->wallet()->is_mine(addr))
                w->show_address(addr);
            else if (auto url = BE_URL(*w->config(), "addr", addr))
                webopen(qstr(*url));
        }
    };
    auto* help_line = new ButtonsLineEdit();
    const QString help =
        QStringList(
            {qtr("A Cash Account registration is a small OP_RETURN transaction that you send to "
                 "yourself. It costs a fraction of a cent."),
             qtr("It is written permanently to the block chain and ties a human-readable name to "
                 "your address."),
             qtr("After one confirmation, wallets that support Cash Accounts let others use the "
                 "name in place of your address."),
             qtr("You can review the transaction before it is broadcast.")})
            .join("\n\n");
    QPushButton* help_button = help_line->addButton(
        {},
        [w, help] {
            if (w)
                show_help_box(w, help);
        },
        qtr("Help"), 0, "?");
    const QString qmark =
        color_scheme().dark_scheme() ? "question-mark-dark.svg" : "question-mark-light.svg";
    // The button starts with "?" as its text and swaps it for the icon only if the icon loads, so
    // it is not left blank when the image is missing.
    if (const QIcon& icon = window_icon(qmark); !icon.isNull()) {
        help_button->setText({});
        help_button->setIcon(icon);
    }
    o.line_edit_widget = help_line;
    return make_line_dialog(window, title, msg, qtr("Proceed to Send Tab"), name, o);
}

void MavrinWindow::register_new_cash_account_pick() {
    const std::optional<Address> picked =
        pick_address(qtr("Register A New Cash Account"), window_icon(kCashAcctLogo));
    if (picked)
        register_new_cash_account(*picked);
}

// Settles on an address, asks for a name until it is valid or the user cancels, and fills the Send
// tab with the registration data. Nothing is signed or broadcast here; the user sends the
// transaction from that tab.
void MavrinWindow::register_new_cash_account(const std::optional<Address>& given) {
    std::optional<Address> address = given;
    // The address comes from the caller, then from the Receive tab's current address, then from
    // the wallet. The later sources are tried only when the earlier ones are empty, and if all
    // three fail the registration ends with a log line.
    if (!address)
        address = receive_address;
    if (!address)
        address = wallet_->get_receiving_address();
    if (!address) {
        print_error("register_new_cash_account: no receiving address");
        return;
    }
    const Address addr = *address;
    const QString addr_text = qstr(addr.to_ui_string());
    const QString title = qtr("Register A New Cash Account");
    QString name;
    // The name is declared outside the loop, so a rejected entry is put back into the next dialog
    // for correction instead of being lost.
    while (true) {
        LineDialogParts parts = registration_name_dialog(this, addr, name);
        // exec runs a nested event loop in which the dialog can be destroyed, for instance along
        // with its parent. The guarded pointer is then null, the line edit is not read, and the
        // delete below does nothing. In the usual case that delete keeps repeated rounds from
        // piling up dialogs.
        QPointer<QDialog> dialog = parts.dialog;
        const bool accepted = parts.dialog->exec() == QDialog::Accepted;
        const std::optional<QString> answer =
            accepted && dialog ? std::optional(parts.edit->text()) : std::nullopt;
        delete dialog.data();
        if (!answer)
            return;
        // Outer blanks are dropped before the check: " my_shop " becomes "my_shop" and passes,
        // while "my shop" with its inner space is rejected.
        name = answer->trimmed();
        if (cashacct::is_valid_name(sstr(name)))
            break;
        show_error(qtr("The specified name cannot be used for a Cash Accounts registration. You "
                       "must specify 1-99 alphanumeric (ASCII) characters, without spaces "
                       "(underscores are permitted as well)."));
    }
    const cashacct::RegistrationPtr reg = cashacct::create_registration(sstr(name), addr);
    const bytes& script = reg->script();
    // The tab is cleared before the fields are filled; clearing it later would wipe the
    // registration data.
    show_send_tab();
    do_clear();
    for (QWidget* widget :
         {static_cast<QWidget*>(message_opreturn_e), static_cast<QWidget*>(opreturn_rawhex_cb),
          static_cast<QWidget*>(opreturn_label)})
        widget->setVisible(true);
    // The field takes the data that follows the opcode, so the script's leading OP_RETURN byte
    // (6a) is cut off: a script starting 6a 04 is entered as text starting "04". The script must
    // hold at least one byte for this.
    message_opreturn_e->setText(qstr(bh2u(byte_span(script).subspan(1))));
    message_opreturn_e->setFrozen(true);
    // The raw hex box has to be ticked for the field to be read as script bytes and not as text.
    // It is then disabled, as the text is frozen, so the two cannot drift apart.
    opreturn_rawhex_cb->setChecked(true);
    opreturn_rawhex_cb->setEnabled(false);
    // The registration output carries data and no coins, so the amount is fixed at zero and the
    // max button is disabled to keep it there. The payee row is hidden because there is no
    // recipient to enter.
    amount_e->setAmount(0);
    amount_e->setFrozen(true);
    max_button->setEnabled(false);
    payto_e->hide();
    payto_label->hide();
    message_e->setText(qstr(core::registration_description(sstr(name), sstr(addr_text))));
    // Runs after the data field is filled, since the fee depends on the size of the outputs.
    update_fee();
    const std::string hint_key = "cashaccounts_never_show_send_tab_hint";
    // Only a stored boolean true suppresses the hint. A missing key or a value of another type,
    // such as 1 or "true", still shows it.
    const json never = config_->get(hint_key, false);
    if (never.is_boolean() && never.get<bool>())
        return;
    MsgBoxSpec spec;
    spec.icon = window_icon(kCashAcctLogo).pixmap(75, 75);
    spec.title = title;
    spec.rich_text = true;
    spec.text = qtr("The Send Tab has been filled-in with your <b>Cash Accounts</b> registration "
                    "data.") +
                "<br><br>" +
                qtr("Please review the transaction, save it, and/or broadcast it at your "
                    "leisure.");
    spec.informative_text =
        qtr("After at least <i>1 confirmation</i>, you will be able to use your new <b>Cash "
            "Account</b>, and it will be visible in Zelvar in the <b>Addresses</b> tab.");
    spec.detail_text = qtr("To choose which coins fund the registration, right-click coins or "
                           "addresses in the Coins or Addresses tab and use \"Spend from\".");
    spec.checkbox_text = qtr("Never show this again");
    spec.checkbox_ischecked = false;
    const MsgBoxResult r = msg_box(spec);
    // The key is written only when the box was ticked, so leaving it unticked does not store an
    // explicit false.
    if (r.checked && *r.checked)
        config_->set_key(hint_key, true);
}

// ---------------------------------------------------------------------------------------------
// Address picker and plug-in dialogs

std::optional<Address> MavrinWindow::pick_address(const QString& title, const QIcon& icon) {
    return run_address_picker(this, title, icon);
}

// Keeps a single dialog per window: a second call raises the open one. The member must read as
// null after the dialog has closed and deleted itself, because this test is what decides between
// raising and creating.
void MavrinWindow::internal_plugins_dialog() {
    if (internal_plugins_dialog_) {
        internal_plugins_dialog_->raise();
        internal_plugins_dialog_->activateWindow();
        return;
    }
    auto* d = new InternalPluginsDialog(this, gui_object_->plugins());
    d->setAttribute(Qt::WA_DeleteOnClose);
    internal_plugins_dialog_ = d;
    // open returns at once and leaves the dialog on screen, which is why it is allocated on the
    // heap and deletes itself on close.
    d->open();
}

void MavrinWindow::external_plugins_dialog() {
    if (external_plugins_dialog_) {
        external_plugins_dialog_->raise();
        external_plugins_dialog_->activateWindow();
        return;
    }
    const std::shared_ptr<Plugins> plugins = gui_object_->plugins();
    if (!plugins)
        return;
    // The callback captures the GUI object and not the window, because running the init_qt hook
    // needs nothing from the window.
    MavrinGui* gui = gui_object_;
    auto* d = new ExternalPluginsDialog(
        this, plugins, [gui] { run_hook(hooks::init_qt, *gui); }, qtr("Plugin Manager"));
    d->setAttribute(Qt::WA_DeleteOnClose);
    external_plugins_dialog_ = d;
    d->open();
}

// On Linux this runs the rules installer as a blocking dialog, or returns quietly when there is no
// plug-in manager. On other systems choosing the entry just writes a log line.
void MavrinWindow::hardware_wallet_support() {
#if defined(__linux__)
    const std::shared_ptr<Plugins> plugins = gui_object_->plugins();
    if (!plugins)
        return;
    InstallHardwareWalletSupportDialog d(top_level_window(), plugins);
    d.exec();
#else
    print_error("hardware wallet device rules are installed on Linux only");
#endif
}

// Ties the window's methods to the menu entries by name, so the names must match those the entries
// were registered under. Registration goes through the variant that asks for an address first, not
// the one that falls back to a default address.
void MavrinWindow::connect_prefs_contact_actions() {
    connect_pending({
        {"preferences", [this] { settings_dialog(); }},
        {"contacts_new", [this] { new_contact_dialog(); }},
        {"contacts_import", [this] { contact_list->import_contacts(); }},
        {"contacts_export", [this] { contact_list->export_contacts(); }},
        {"invoices_import", [this] { invoice_list->import_invoices(); }},
        {"lookup_cash_account", [this] { lookup_cash_account_dialog(); }},
        {"register_cash_account", [this] { register_new_cash_account_pick(); }},
        {"optional_features", [this] { internal_plugins_dialog(); }},
        {"plugins", [this] { external_plugins_dialog(); }},
        {"hardware", [this] { hardware_wallet_support(); }},
    });
}

} // namespace zelvar::qt
