// Screens of the Addresses tab, the address dialog and the Contacts tab over the fixture wallet.

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "tests/zelvar_gui/qt/fixtures/fake_tabs_host.h"
#include "tests/zelvar_gui/qt/fixtures/wallet_lists_fixture.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/dialogs/cashacct_dialogs.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/tabs/contact_list.h"

namespace zelvar::qt::shots {

namespace {

// Holds the fixture wallet and the fake window for as long as the screen lives.
class FixtureWindow : public QWidget {
  public:
    // Members are built in the order they are declared and destroyed in reverse, so fixture_ has
    // to stay above host_: the host takes its config and wallet from it here.
    FixtureWindow() : host_(fixture_.config, fixture_.wallet()) {}
    test::WalletListsFixture fixture_;
    test::FakeTabsHost host_;
};

// The list gets &host_ from the base class, which is complete before this constructor body runs.
class AddressListWindow : public FixtureWindow {
  public:
    AddressListWindow() {
        auto* box = new QVBoxLayout(this);
        list = new AddressList(&host_, false, this);
        box->addWidget(list);
        resize(1000, 520);
        // Fills the tree before the unfolding below, which dereferences the first top-level item
        // and that item's first child. The fixture wallet must therefore give the list both.
        list->on_update();
        // The used receiving addresses unfolded.
        list->setExpanded(list->view_index(list->topLevelItem(0)->child(0)), true);
    }
    AddressList* list;
};

class AddressDialogWindow : public FixtureWindow {
  public:
    AddressDialogWindow() {
        auto* box = new QVBoxLayout(this);
        auto* dialog = new AddressDialog(&host_, fixture_.history.recv0, this);
        // Qt::Widget takes away the dialog's own window type, so the layout below can hold it as
        // an ordinary child and the screen is one window.
        dialog->setWindowFlags(Qt::Widget);
        box->addWidget(dialog);
        resize(760, 520);
    }
};

// The contacts and the label are in the wallet before the list is made, and the pending account is
// handed over before on_update, so one refresh has all of them to draw.
class ContactListWindow : public FixtureWindow {
  public:
    ContactListWindow() {
        Abstract_Wallet& w = *fixture_.wallet();
        // A Contacts the wallet already has is kept and added to; only a wallet without one gets a
        // new one, over its own storage.
        if (!w.contacts)
            w.contacts = std::make_shared<Contacts>(w.storage_ptr());
        const std::string foreign = fixture_.history.foreign.to_ui_string();
        w.contacts->add({"Bob", foreign, "address"});
        w.contacts->add({"Carol", "carol.example", "openalias"});
        // Has the same address as Bob, so those two rows differ in name and type only, and the
        // label set next belongs to the address of both.
        w.contacts->add({"dave#123;", foreign, "cashacct"});
        // The tags are part of the label, so the screen shows what the list does with markup in a
        // user's text.
        w.set_label(fixture_.history.foreign.to_storage_string(), "the <b>shop</b>");
        auto* box = new QVBoxLayout(this);
        auto* list = new ContactList(&host_, this);
        box->addWidget(list);
        resize(1000, 300);
        // This account is passed to the list alone and is not added to the wallet's contacts. Its
        // key is 64 characters, the length of a 32-byte hash in hex, and it pays one of the
        // fixture's own addresses.
        list->ca_update_potentially_unconfirmed_registrations(
            {{std::string(64, 'f'), {"zed", fixture_.recv5.to_ui_string()}}});
        list->on_update();
    }
};

// No look-up is made for the rows: the typed text, the results and the heading are each set by
// hand and have to agree with one another.
class CashAcctLookupWindow : public FixtureWindow {
  public:
    CashAcctLookupWindow() {
        LookupDialogOptions o;
        o.blurb = "<br><br>Enter a string of the form <b>name#<i>number</i></b>";
        o.button_type = InfoGroupBox::Radio;
        o.add_to_contacts_button = true;
        o.pay_to_button = true;
        auto* dialog = new LookupCashAccountDialog(host_, fixture_.wallet(), o);
        dialog->setParent(this);
        dialog->setWindowFlags(Qt::Widget);
        auto* box = new QVBoxLayout(this);
        box->addWidget(dialog);
        dialog->line()->setText("example#123");
        const std::string hash = std::string(64, 'b');
        using cashacct::Info;
        // The three accounts share the number 123 and, but for case, the name. The string paired
        // with each is the start of its ten digits: "48" of 4873290165, "9" of 9102837465, "55" of
        // 5556667778. The last has an UnknownAddress and an empty emoji.
        dialog->group_box()->setItems(
            std::vector<std::pair<Info, std::string>>{
                {Info("example", fixture_.history.foreign, 123, "4873290165", "\u2600", hash),
                 "48"},
                {Info("Example", fixture_.recv5, 123, "9102837465", "\U0001F98B",
                      std::string(64, 'c')),
                 "9"},
                {Info("example", UnknownAddress(bytes{1, 2, 3}), 123, "5556667778", "",
                      std::string(64, 'd')),
                 "55"}},
            "", false, true, InfoGroupBox::Radio);
        // The count is plain text, so it must be changed along with the rows above.
        dialog->results_heading()->setText("<b>example#123</b> - 3 Cash Accounts");
        resize(820, 520);
    }
};

} // namespace

// No window exists until a row's function is called, and each call makes a new one with a fixture
// wallet of its own.
std::vector<Screen> address_contacts_screens() {
    return {
        {"address-list", "Addresses tab: receiving and change, used and empty folded, frozen",
         [] { return new AddressListWindow(); }},
        {"address-dialog", "Address dialog: address, public key, own history",
         [] { return new AddressDialogWindow(); }},
        {"contact-list", "Contacts tab: each type, an unverified and a pending account",
         [] { return new ContactListWindow(); }},
        {"cashacct-lookup", "Cash Account look-up: look-alikes, an own and an unsupported one",
         [] { return new CashAcctLookupWindow(); }},
    };
}

} // namespace zelvar::qt::shots
