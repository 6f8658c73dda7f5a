// The window's contact operations, the Cash Account registration on the Send tab and the
// Optional Features dialog, over a funded offline wallet window with a recording plug-in.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QGridLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>

#include "tests/fixtures/cashacct_fixture.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/send_fixture.h"
#include "zelvar/base/plugins.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/contacts.h"
#include "zelvar_gui/qt/app/plugin_settings.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/external_plugins_dialog.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/tabs/contact_list.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/internal_plugins_dialog.h"
#include "zelvar_gui/qt/window/payto_edit.h"

namespace zelvar::qt::test {
namespace {

using zelvar::test::ChainBlock;
using zelvar::test::ChainBlocks;
using zelvar::test::TempDir;

// Two different addresses in the bare form, without the "bitcoincash:" prefix. This is the form in
// which contacts are stored and compared below.
const QString kA = "qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";
const QString kB = "qr95sy3j9xwd2ap32xkykttr4cvcu7as4y0qverfuy";

// Records the contact hooks; offers a settings widget.
class Recorder : public BasePlugin, public QtPluginSettings {
  public:
    Recorder(const std::shared_ptr<Plugins>& parent, std::shared_ptr<SimpleConfig> config,
             std::string name)
        : BasePlugin(parent, std::move(config), std::move(name)) {
        // Connecting in the constructor means that the recorder hears each contact change from the
        // moment the manager creates it.
        add_hook(hooks::update_contact2, &Recorder::updated);
        add_hook(hooks::delete_contacts2, &Recorder::deleted);
    }
    bool requires_settings() const override { return true; }
    // The dialog becomes the parent and owns the button; the count shows how often a dialog asked
    // for one.
    QWidget* settings_widget(QDialog* dialog) override {
        ++widgets_made;
        auto* b = new QPushButton("Settings", dialog);
        b->setObjectName("recorder_settings");
        return b;
    }
    void updated(const Contact& c, const std::optional<Contact>& replaced) {
        updates.push_back({c, replaced});
    }
    void deleted(const std::vector<Contact>& removed) { deletions.push_back(removed); }

    // The contact as stored and the one it replaced, which is empty for a plain addition.
    std::vector<std::pair<Contact, std::optional<Contact>>> updates;
    std::vector<std::vector<Contact>> deletions;
    int widgets_made = 0;
};

// Describes a built-in plug-in to the manager. Whatever its name, the factory makes a Recorder, so
// the entries differ in their metadata alone.
InternalPluginEntry entry(const std::string& name, json metadata) {
    metadata["available_for"] = {"qt"};
    return {name,
            metadata,
            {{"qt", [](const std::shared_ptr<Plugins>& parent,
                       const std::shared_ptr<SimpleConfig>& config, const std::string& n) {
                  return std::make_shared<Recorder>(parent, config, n);
              }}}};
}

class ContactsWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config = SimpleConfig::create({{"zelvar_path", (dir.path() / "data").string()}});
        // Set before the manager is created, so that it finds the plug-in enabled and loads it at
        // once.
        config->set_key("use_recorder", true, false);
        plugins = Plugins::create(
            config, "qt",
            {entry("recorder", {{"fullname", "Recorder"}, {"description", "Records hooks."}}),
             entry("device", {{"fullname", "Device"},
                              {"registers_keystore", {"hardware", "device", "A device"}}}),
             entry("extra", {{"fullname", "Extra"},
                             {"description", "More."},
                             {"requires", json::array({json::array(
                                              {"libnothere", "The missing library"})})}})});
        // Gives null if the plug-in was not loaded or has another type; the assertion at the end
        // of SetUp catches that.
        recorder = std::dynamic_pointer_cast<Recorder>(plugins->get_internal_plugin("recorder"));
        harness = std::make_unique<WindowHarness>(config, MavrinWindow::Services{}, plugins);
        // Two coins, 0.6 and 0.4 BCH, so that the Send tab has something to pay fees from.
        wallet = funded_wallet(dir.path() / "w", {60'000'000, 40'000'000});
        w = harness->open(wallet);
        // A fatal failure in SetUp keeps the test body from running, so the tests may use w
        // without a check of their own.
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(recorder);
    }
    void TearDown() override {
        // The order matters: the windows go first while the plug-ins they call still exist, then
        // the last reference to the recorder, and then the manager is told to stop before join()
        // waits for its thread.
        harness.reset();
        recorder.reset();
        plugins->stop();
        plugins->join();
    }
    // The texts of the message boxes shown so far, oldest first.
    std::vector<QString> box_texts() const { return scripted.prompts.box_texts(); }

    TempDir dir;
    ScriptedScope scripted;
    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<Plugins> plugins;
    std::shared_ptr<Recorder> recorder;
    std::unique_ptr<WindowHarness> harness;
    std::shared_ptr<Abstract_Wallet> wallet;
    // Borrowed from the harness; the fixture never deletes it.
    MavrinWindow* w = nullptr;
};

TEST_F(ContactsWindowTest, SetContactRefusesDuplicatesAndBadAddressesAndFiresTheHook) {
    const Contact alice{"Alice", sstr(kA), "address"};
    ASSERT_EQ(w->set_contact2("Alice", kA), alice);
    ASSERT_EQ(recorder->updates.size(), 1u);
    EXPECT_EQ(recorder->updates[0].first, alice);
    // A plain addition tells the plug-ins that nothing was replaced.
    EXPECT_FALSE(recorder->updates[0].second);

    // The same again: one error (plain text, the name may be anyone's), one contact.
    scripted.prompts.answer_box(QMessageBox::Ok);
    // The refused duplicate still returns the contact, not an empty result, so a caller cannot
    // tell from the return value that nothing was added.
    EXPECT_EQ(w->set_contact2("Alice", kA), alice);
    ASSERT_EQ(box_texts().size(), 1u);
    EXPECT_EQ(box_texts()[0],
              "A contact named Alice with the same address and type already exists.");
    EXPECT_FALSE(scripted.prompts.boxes[0].rich_text);
    EXPECT_EQ(w->contacts->get_all().size(), 1u);
    // The hook was not called for the refused duplicate.
    EXPECT_EQ(recorder->updates.size(), 1u);

    // Replacing by an identical contact stores nothing new but still tells the plug-ins.
    EXPECT_EQ(w->set_contact2("Alice", kA, "address", alice), alice);
    EXPECT_EQ(w->contacts->get_all().size(), 1u);
    ASSERT_EQ(recorder->updates.size(), 2u);
    // The plug-ins are told which contact was replaced, even where old and new are equal.
    EXPECT_EQ(recorder->updates[1].second, alice);

    // A rename through the lists' interface replaces the contact it names.
    EXPECT_TRUE(w->set_contact("Alicia", kA, "address", alice));
    // Still one contact: a rename that added the new name without removing the old one would leave
    // two.
    ASSERT_EQ(w->contacts->get_all().size(), 1u);
    EXPECT_EQ(w->contacts->get_all()[0].name, "Alicia");
    EXPECT_EQ(recorder->updates.back().second, alice);

    scripted.prompts.answer_box(QMessageBox::Ok);
    // Text that is no address gives an empty result and an error box, and the list stays as it
    // was.
    EXPECT_EQ(w->set_contact2("Bob", "not an address"), std::nullopt);
    EXPECT_EQ(box_texts().back(), "Invalid Address");
    EXPECT_EQ(w->contacts->get_all().size(), 1u);

    // A Cash Account goes through the resolver: offline the window's own resolver says why and
    // nothing is stored; a resolved account stores its formatted name and address.
    scripted.prompts.answer_box(QMessageBox::Ok);
    EXPECT_EQ(w->set_contact2("nobody#100", {}, "cashacct"), std::nullopt);
    EXPECT_EQ(box_texts().back(),
              "Cannot verify Cash Account as the network appears to be offline.");
    EXPECT_EQ(w->contacts->get_all().size(), 1u);
    // Replaces the network lookup with a fixed answer: the account's details together with the
    // name as it should be stored.
    w->cashacct_resolver = [](const QString& name, QWidget*) {
        EXPECT_EQ(name, "carol#101");
        cashacct::Info info("carol", Address::from_string(sstr(kB)), 101, "1234567890", "", "");
        return std::optional(std::pair(info, std::string("carol#101;")));
    };
    // The address argument is empty for a Cash Account. What is stored comes from the resolver: kB
    // as the address and "carol#101;" as the name.
    EXPECT_EQ(w->set_contact2("carol#101", {}, "cashacct"),
              Contact("carol#101;", sstr(kB), "cashacct"));
}

// Wallet > Contacts > Export and Import, and Wallet > Invoices > Import, reach the lists.
TEST_F(ContactsWindowTest, TheContactAndInvoiceFileEntriesWork) {
    // Later code looks these menu entries up by key, so each must exist and be enabled.
    for (const char* key : {"contacts_import", "contacts_export", "invoices_import"}) {
        ASSERT_TRUE(w->pending_actions.count(key)) << key;
        EXPECT_TRUE(w->pending_actions.at(key)->isEnabled()) << key;
    }
    ASSERT_TRUE(w->set_contact2("Alice", kA));
    const std::filesystem::path out = dir.path() / "out.json";
    // The path answers the file chooser and the Ok the box that reports the result. Both are
    // queued first, because trigger() does not return until the export is done.
    scripted.prompts.answer_path(qstr(out.string()));
    scripted.prompts.answer_box(QMessageBox::Ok);
    w->pending_actions.at("contacts_export")->trigger();
    EXPECT_EQ(box_texts().back(), "1 contacts exported to '" + qstr(out.string()) + "'");
    EXPECT_TRUE(std::filesystem::exists(out));
}

TEST_F(ContactsWindowTest, NewContactDialogStoresTheBareAddress) {
    // Fills in the dialog while new_contact_dialog() is blocked in it, so it has to be set up
    // before that call.
    when_modal([](QWidget* d) {
        d->findChild<QLineEdit*>("name_e")->setText("  Dora ");
        // Blanks around the address and a prefix in mixed case, as pasted text may have them; both
        // have to be gone in the stored contact.
        d->findChild<QLineEdit*>("address_e")->setText(" BitcoinCash:" + kB + " ");
        qobject_cast<QDialog*>(d)->accept();
    });
    w->new_contact_dialog();
    ASSERT_EQ(w->contacts->get_all().size(), 1u);
    EXPECT_EQ(w->contacts->get_all()[0], Contact("Dora", sstr(kB), "address"));
}

TEST_F(ContactsWindowTest, DeleteAsksInPlainTextAndRemovesOnYes) {
    // Four contacts with the same address, so they differ by name alone. The last name looks like
    // markup, to show below that the box prints it literally.
    for (const char* name : {"A", "B", "C", "<b>D</b>"})
        w->contacts->add(Contact{name, sstr(kA), "address"});
    scripted.prompts.answer_box(QMessageBox::No);
    w->delete_contacts(w->contacts->get_all());
    ASSERT_EQ(box_texts().size(), 1u);
    // More than one contact is summed up by number; a single one, further down, is named.
    EXPECT_EQ(box_texts()[0], "Remove 4 contacts from your contact list?");
    EXPECT_EQ(w->contacts->get_all().size(), 4u);
    // After a No the plug-ins hear nothing either.
    EXPECT_TRUE(recorder->deletions.empty());

    scripted.prompts.answer_box(QMessageBox::Yes);
    w->delete_contacts({Contact("<b>D</b>", sstr(kA), "address")});
    // The address is shortened to its first ten and last ten characters, with an ellipsis between
    // them.
    EXPECT_EQ(box_texts()[1], "Remove <b>D</b> <qpm2qsznhk…wvy22gdx6a> from your contact list?");
    EXPECT_FALSE(scripted.prompts.boxes[1].rich_text);
    // The other three have the same address as the one removed, so matching by address alone would
    // have taken them too.
    EXPECT_EQ(w->contacts->get_all().size(), 3u);
    ASSERT_EQ(recorder->deletions.size(), 1u);
    EXPECT_EQ(recorder->deletions[0],
              std::vector<Contact>{Contact("<b>D</b>", sstr(kA), "address")});
}

// The Contacts tab's menu and editor act on the rows chosen, never on another contact that
// shares their name or address: what is paid, what the wallet file keeps.
class ContactsTabTest : public ContactsWindowTest {
  protected:
    ContactList& list() { return *w->contact_list; }
    // The Contacts tab on screen, its rows built from the store.
    void show_list() {
        // Shown and made current first, then rebuilt, so that the rows reflect contacts added
        // straight to the store.
        w->show();
        w->tabs->setCurrentWidget(w->contacts_tab);
        list().on_update();
    }
    // Looks for name and address together, since the tests make rows that share one or the other.
    SortableTreeWidgetItem* row(const QString& name, const QString& address) {
        for (SortableTreeWidgetItem* item : list().get_leaves())
            if (item->text(ContactList::Col::name) == name &&
                item->text(ContactList::Col::address) == address)
                return item;
        // Marks the test as failed and returns null; run_entry then stops at its own null check.
        ADD_FAILURE() << "no row " << sstr(name) << " " << sstr(address);
        return nullptr;
    }
    // Selects the row alone and runs its menu entry.
    void run_entry(SortableTreeWidgetItem* item, const QString& text) {
        ASSERT_NE(item, nullptr);
        ContactList& l = list();
        // Cleared first, so that no row from before stays in the selection that the menu acts on.
        l.selectionModel()->clearSelection();
        l.setCurrentItem(item);
        l.selectionModel()->select(l.view_index(item),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // The menu is built but never opened, so nothing blocks and its entries can be triggered
        // directly. The caller of menu_for owns it.
        std::unique_ptr<QMenu> menu(l.menu_for(item, ContactList::Col::name));
        ASSERT_NE(menu, nullptr);
        QAction* a = entry_of(*menu, text);
        ASSERT_NE(a, nullptr) << sstr(text);
        ASSERT_TRUE(a->isEnabled()) << sstr(text);
        a->trigger();
    }
    // The contacts the wallet file holds once written.
    std::vector<Contact> stored() {
        // Written first, because the check is about what the file keeps. The JSON is then read
        // without going through the contact list.
        wallet->storage().write();
        std::vector<Contact> out;
        const json file = json::parse(zelvar::test::read_file(wallet->storage().path()));
        for (const json& c : file.at("contacts2"))
            out.emplace_back(c.at("name").get<std::string>(), c.at("address").get<std::string>(),
                             c.at("type").get<std::string>());
        return out;
    }
    // Where Send would pay, for an amount typed now.
    std::optional<Address> paid_address() {
        // An amount is typed so that read_send_tab() has a complete payment to read.
        w->amount_e->setText("0.001");
        const auto read = w->read_send_tab();
        // More than one output, or none, would leave open who is paid, so that counts as no
        // answer.
        if (!read || read->outputs.size() != 1)
            return std::nullopt;
        // An output may go to something other than an address, and then there is nothing to
        // compare.
        const auto* a = std::get_if<Address>(&read->outputs[0].destination);
        return a ? std::optional<Address>(*a) : std::nullopt;
    }
};

TEST_F(ContactsTabTest, PayToPaysTheChosenRowOfThatName) {
    w->contacts->add(Contact("Alice", sstr(kA), "address"));
    // Same name, other address, added second. A lookup by name would find the first Alice and pay
    // kA.
    w->contacts->add(Contact("Alice", sstr(kB), "address"));
    show_list();
    run_entry(row("Alice", kB), "Pay to");
    EXPECT_EQ(w->tabs->currentWidget(), w->send_tab);
    EXPECT_TRUE(w->payto_e->toPlainText().contains(kB)) << sstr(w->payto_e->toPlainText());
    // Checks what would really be paid and not just the text on screen.
    EXPECT_EQ(paid_address(), Address::from_string(sstr(kB)));
}

TEST_F(ContactsTabTest, PayToAnOwnCashAccountFillsItsAddress) {
    // One of the wallet's own receiving addresses, so that the account registered for it belongs
    // to this wallet.
    const Address own = wallet->get_receiving_addresses().at(2);
    ChainBlocks blocks(dir.path() / "chain");
    zelvar::test::TxBuilder b;
    b.add_p2pkh_input(std::string(63, 'c') + "1", 0, zelvar::test::test_pubkey(11));
    b.add_script_output(cashacct::create_registration("mine", own)->script());
    b.add_output(own, 1000);
    // The block height is worked out from the account number, 105, so the transaction mined there
    // becomes a registration with that number.
    const ChainBlock& block = blocks.add_block(cashacct::num2bh(105), {b.txid()});
    wallet->add_transaction(b.txid(), b.build());
    // Gives the transaction its block. Without a verified height the registration would have no
    // account number.
    wallet->add_verified_tx(b.txid(), {block.header.block_height, block.header.timestamp, 0},
                            block.header);
    // Confirms the setup: the wallet sees exactly one account of its own before the tab is looked
    // at.
    ASSERT_EQ(cashacct::cashacct_of(*wallet)->get_wallet_cashaccounts().size(), 1u);

    show_list();
    SortableTreeWidgetItem* item = nullptr;
    // Found by the type column, which marks the wallet's own accounts, so the exact name shown
    // does not matter here.
    for (SortableTreeWidgetItem* it : list().get_leaves())
        if (it->text(ContactList::Col::type) == "Cash Account [Mine]")
            item = it;
    ASSERT_NE(item, nullptr);
    run_entry(item, "Pay to");
    EXPECT_EQ(w->tabs->currentWidget(), w->send_tab);
    // The row must lead to the address behind the account, with no lookup over the network, as the
    // window is offline.
    EXPECT_EQ(paid_address(), own) << sstr(w->payto_e->toPlainText());
}

TEST_F(ContactsTabTest, DeleteRemovesOnlyTheChosenRow) {
    const Contact first("Alice", sstr(kA), "address");
    const Contact second("Alice", sstr(kB), "address");
    w->contacts->add(first);
    w->contacts->add(second);
    show_list();
    // Answers the confirmation that the Delete entry is about to ask for.
    scripted.prompts.answer_box(QMessageBox::Yes);
    run_entry(row("Alice", kB), "Delete");
    ASSERT_EQ(box_texts().size(), 1u);
    // Both rows are called Alice, so the end of the address is what tells the user which one will
    // go.
    EXPECT_TRUE(box_texts()[0].contains(kB.right(10))) << sstr(box_texts()[0]);
    // The other Alice is still in the file; removing by name would have emptied it.
    EXPECT_EQ(stored(), std::vector<Contact>{first});
    ASSERT_EQ(recorder->deletions.size(), 1u);
    EXPECT_EQ(recorder->deletions[0], std::vector<Contact>{second});
}

TEST_F(ContactsTabTest, RenamingReplacesTheEditedRowItself) {
    const Contact alice("Alice", sstr(kA), "address");
    w->contacts->add(alice);
    // Shares its address with Alice, so a rename that searched by address would hit Alice first.
    w->contacts->add(Contact("Shop", sstr(kA), "address"));
    show_list();
    run_entry(row("Shop", kA), "Edit Name");
    // The entry opens an editor inside the row instead of a dialog.
    auto* editor = qobject_cast<QLineEdit*>(list().editor());
    ASSERT_NE(editor, nullptr);
    // Selects the old name so that the typing replaces it; otherwise the keys would be added to
    // "Shop".
    editor->selectAll();
    QTest::keyClicks(editor, "Shop2");
    QTest::keyClick(editor, Qt::Key_Return);
    // The editor closes through the event loop, so the store is read only after it has gone.
    ASSERT_TRUE(wait_until([&] { return !list().editor(); }));
    // Alice is unchanged and the renamed contact keeps its place as the second one.
    EXPECT_EQ(stored(), (std::vector<Contact>{alice, Contact("Shop2", sstr(kA), "address")}));
}

TEST_F(ContactsWindowTest, RegistrationRefusesBadNamesThenFillsTheSendTab) {
    const Address address = Address::from_string(sstr(kA));
    // Each step opens the next one-line dialog; the bad names come back filled in.
    std::vector<QString> shown;
    // Builds the handler for one dialog: note the text it came with, put in the new one, arm the
    // handler for the dialog after it, accept.
    auto answer = [&shown](const QString& text, std::function<void()> next) {
        return [&shown, text, next](QWidget* widget) {
            auto* edit = widget->findChild<QLineEdit*>();
            ASSERT_NE(edit, nullptr);
            shown.push_back(edit->text());
            edit->setText(text);
            // Must come before accept(), since a refused name brings up the next dialog at once
            // and that one needs a handler already waiting.
            if (next)
                next();
            qobject_cast<QDialog*>(widget)->accept();
        };
    };
    // Three rounds: a blank and then a hyphen are refused, and the underscore is accepted once the
    // blanks around the name are removed.
    when_modal(answer("my shop", [&] {
        when_modal(answer("my-shop", [&] { when_modal(answer(" my_shop ", {})); }));
    }));
    // Two boxes for the refused names and one for the hint about the Send tab.
    for (int i = 0; i < 3; ++i)
        scripted.prompts.answer_box(QMessageBox::Ok);
    w->register_new_cash_account(address);
    // The first dialog starts empty; the other two bring back the refused name for correction.
    EXPECT_EQ(shown, (std::vector<QString>{"", "my shop", "my-shop"}));
    ASSERT_EQ(box_texts().size(), 3u);
    EXPECT_TRUE(box_texts()[0].startsWith("The specified name cannot be used"));
    EXPECT_TRUE(box_texts()[2].contains("registration data"));

    EXPECT_EQ(w->tabs->currentWidget(), w->send_tab);
    // A registration pays nobody: the pay-to field is hidden, the amount is fixed at 0 and the
    // script is locked, so the user cannot break the prepared data.
    EXPECT_TRUE(w->payto_e->isHidden());
    EXPECT_EQ(w->amount_e->get_amount(), 0);
    EXPECT_TRUE(w->amount_e->isReadOnly());
    EXPECT_TRUE(w->message_opreturn_e->isReadOnly());
    EXPECT_TRUE(w->opreturn_rawhex_cb->isChecked());
    EXPECT_FALSE(w->opreturn_rawhex_cb->isEnabled());
    EXPECT_EQ(w->message_e->text(), "Cash Accounts Registration: 'my_shop' -> " + kA);
    // The raw script after OP_RETURN is the registration's.
    const bytes script = bfh("6a" + sstr(w->message_opreturn_e->text()));
    // 6a is the OP_RETURN byte. The field holds the hex that follows it, so the byte is put back
    // before comparing with the whole script.
    EXPECT_EQ(script, cashacct::create_registration("my_shop", address)->script());
    // The fee preview prices the registration alone.
    w->do_update_fee();
    // The wallet's coins cover the fee, and that is all the registration costs here.
    EXPECT_FALSE(w->not_enough_funds);
    EXPECT_TRUE(w->fee_e->get_amount().has_value());
    EXPECT_EQ(w->statusBar()->currentMessage(), "") << sstr(w->statusBar()->currentMessage());

    // Cancel ends without touching the form; the hint was not turned off.
    w->do_clear();
    // Sets up the refusal before the dialog opens; reject() acts like the Cancel button.
    when_modal([](QWidget* d) { qobject_cast<QDialog*>(d)->reject(); });
    w->register_new_cash_account(address);
    EXPECT_FALSE(w->payto_e->isHidden());
    // The setting has no true or false stored, so the hint will be shown again next time.
    EXPECT_FALSE(config->get("cashaccounts_never_show_send_tab_hint").is_boolean());
}

// The help button of a line edit's overlay (the pay-to field, the registration's name line).
QPushButton* help_button(QWidget* in) {
    // Told apart by its tooltip, as the button carries an icon and no text.
    for (QPushButton* b : in->findChildren<QPushButton*>())
        if (b->toolTip() == "Help")
            return b;
    // Null if there is none; callers check it before use.
    return nullptr;
}

TEST_F(ContactsWindowTest, TheRegistrationTellsAnUnknownNumberAndHelpsWithAnIcon) {
    // Long before the first registration block the next number would come out as 0.
    wallet->storage().put("stored_height", 500);
    const Address address = Address::from_string(sstr(kA));
    QString message;
    // Does all its checks while the dialog is open, then rejects it, so nothing reaches the Send
    // tab.
    when_modal([&](QWidget* d) {
        for (QLabel* l : d->findChildren<QLabel*>())
            if (l->text().contains("block height")) {
                // The label holds rich text, so it goes through a document to compare the words
                // without their markup.
                QTextDocument doc;
                doc.setHtml(l->text());
                message = doc.toPlainText();
            }
        QPushButton* help = help_button(d);
        ASSERT_NE(help, nullptr);
        EXPECT_FALSE(help->icon().isNull());
        EXPECT_TRUE(help->text().isEmpty());
        qobject_cast<QDialog*>(d)->reject();
    });
    w->register_new_cash_account(address);
    EXPECT_TRUE(message.contains("The current block height is 500, so the new cash account will "
                                 "likely look like: AccountName#???."))
        << sstr(message);

    QPushButton* payto_help = help_button(w->payto_e);
    ASSERT_NE(payto_help, nullptr);
    EXPECT_FALSE(payto_help->icon().isNull());
    EXPECT_TRUE(payto_help->text().isEmpty());
}

TEST_F(ContactsWindowTest, TheToolsMenusCashAccountEntriesCarryTheLogo) {
    QMenu* tools = nullptr;
    // The menu is found by its title, mnemonic ampersand included.
    for (QAction* a : w->menuBar()->actions())
        if (a->text() == "&Tools")
            tools = a->menu();
    ASSERT_NE(tools, nullptr);
    // QIcon has no comparison, so both icons are drawn at 16 × 16 and the pixels are compared.
    const QImage logo = QIcon(":icons/cashacct-logo.png").pixmap(16, 16).toImage();
    // Two null images are equal. Without this check a missing logo file and entries without icons
    // would pass the test.
    ASSERT_FALSE(logo.isNull());
    for (const char* entry : {"Lookup &Cash Account...", "&Register Cash Account..."}) {
        SCOPED_TRACE(entry);
        QAction* found = nullptr;
        for (QAction* a : tools->actions())
            if (a->text() == entry)
                found = a;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->icon().pixmap(16, 16).toImage(), logo);
    }
}

TEST_F(ContactsWindowTest, AddressPickerGivesTheChosenRowOnlyAfterOk) {
    const std::vector<Address> receiving = wallet->get_receiving_addresses();
    const std::vector<Address> change = wallet->get_change_addresses();
    // The wallet must have change addresses too, since one of them is the final choice.
    ASSERT_FALSE(change.empty());
    when_modal([&](QWidget* d) {
        EXPECT_EQ(d->windowTitle(), "Register A New Cash Account");
        auto* list = d->findChild<AddressList*>("picker_list");
        ASSERT_NE(list, nullptr);
        QPushButton* ok = nullptr;
        for (QPushButton* b : d->findChildren<QPushButton*>())
            if (b->text().remove('&') == "OK")
                ok = b;
        ASSERT_NE(ok, nullptr);
        // Nothing has been chosen yet, so there is nothing to confirm.
        EXPECT_FALSE(ok->isEnabled());
        // The wallet's whole list, already built, for one choice and nothing else.
        EXPECT_TRUE(list->picker());
        EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
        for (const auto& addresses : {receiving, change})
            for (const Address& a : addresses)
                EXPECT_NE(list->item_of(a), nullptr) << a.to_ui_string();
        SortableTreeWidgetItem* item = list->item_of(receiving[1]);
        ASSERT_NE(item, nullptr);
        // In the picker, rows can be neither edited nor given a menu.
        EXPECT_FALSE(list->permit_edit(item, 2));
        EXPECT_EQ(list->menu_for(item, 0), nullptr);
        // A group row carries no address.
        SortableTreeWidgetItem* group = list->topLevelItem(0);
        ASSERT_NE(group, nullptr);
        ASSERT_EQ(list->row_of(group), nullptr);
        // OK follows the current row in both directions: off on a group, on for an address and off
        // again when the user moves back to the group.
        list->setCurrentItem(group);
        EXPECT_FALSE(ok->isEnabled());
        list->setCurrentItem(item);
        EXPECT_TRUE(ok->isEnabled());
        list->setCurrentItem(group);
        EXPECT_FALSE(ok->isEnabled());
        // The last row made current before OK. The call must return this one and not the receiving
        // address passed on the way.
        list->setCurrentItem(list->item_of(change[0]));
        EXPECT_TRUE(ok->isEnabled());
        ok->click();
    });
    // The handler has run and closed the dialog by the time this call returns.
    EXPECT_EQ(w->pick_address("Register A New Cash Account"), change[0]);
    when_modal([](QWidget* d) {
        EXPECT_EQ(d->windowTitle(), "Choose an address");
        auto* list = d->findChild<AddressList*>("picker_list");
        ASSERT_NE(list, nullptr);
        // An address row is chosen and the dialog then rejected, so the empty result comes from
        // the Cancel and not from a missing choice.
        list->setCurrentItem(list->get_leaves().front());
        qobject_cast<QDialog*>(d)->reject();
    });
    EXPECT_EQ(w->pick_address(), std::nullopt);
}

TEST_F(ContactsWindowTest, OptionalFeaturesFollowTheManagerAndOpenOnce) {
    w->internal_plugins_dialog();
    auto* d = qobject_cast<InternalPluginsDialog*>(w->internal_plugins_dialog_.data());
    ASSERT_NE(d, nullptr);
    // The second call has to reuse the open dialog; the two checks that follow look for one child
    // and the same pointer.
    w->internal_plugins_dialog();
    EXPECT_EQ(w->findChildren<InternalPluginsDialog*>().size(), 1);
    EXPECT_EQ(w->internal_plugins_dialog_.data(), d);

    // The key-store plug-in has no row; the missing library disables the other.
    EXPECT_EQ(d->box("device"), nullptr);
    QCheckBox* rec = d->box("recorder");
    QCheckBox* extra = d->box("extra");
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(rec->text(), "Recorder");
    EXPECT_TRUE(rec->isChecked());
    EXPECT_TRUE(rec->isEnabled());
    // It requires a library that cannot be found, so the box is there but cannot be ticked.
    EXPECT_FALSE(extra->isEnabled());
    auto* grid = rec->parentWidget()->findChild<QGridLayout*>();
    ASSERT_NE(grid, nullptr);
    // getItemPosition() writes to all four, though the row is the one checked.
    int row = -1, column = 0, rs = 0, cs = 0;
    grid->getItemPosition(grid->indexOf(extra), &row, &column, &rs, &cs);
    EXPECT_EQ(row, 2);

    // The help names what a plug-in needs.
    auto* help = qobject_cast<HelpButton*>(grid->itemAtPosition(2, 2)->widget());
    ASSERT_NE(help, nullptr);
    // The description first, then the readable text of each requirement, not the library's own
    // name.
    EXPECT_EQ(help->help_text(), "More.\n\nRequires:\nThe missing library");

    ASSERT_NE(d->settings_widget("recorder"), nullptr);
    EXPECT_TRUE(d->settings_widget("recorder")->isEnabled());
    // Asking for the widget twice above did not make a second one.
    EXPECT_EQ(recorder->widgets_made, 1);
    // Unticking takes effect at once: the manager no longer returns the plug-in.
    rec->click();
    EXPECT_FALSE(rec->isChecked());
    EXPECT_FALSE(plugins->get_internal_plugin("recorder"));
    // deleteLater() acts only when its event is delivered. Sending these events now lets the next
    // line see the settings widget gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(d->settings_widget("recorder"), nullptr);
    rec->click();
    EXPECT_TRUE(rec->isChecked());
    // Ticking the box again loads the plug-in and brings its settings back.
    EXPECT_NE(d->settings_widget("recorder"), nullptr);
    d->close();

    // The plug-in manager's window opens once too.
    w->external_plugins_dialog();
    w->external_plugins_dialog();
    // Two calls, one window, as with the dialog above.
    EXPECT_EQ(w->findChildren<ExternalPluginsDialog*>().size(), 1);
    ASSERT_TRUE(w->external_plugins_dialog_);
    EXPECT_EQ(w->external_plugins_dialog_->windowTitle(), "Plugin Manager");
    w->external_plugins_dialog_->close();
}

} // namespace
} // namespace zelvar::qt::test
