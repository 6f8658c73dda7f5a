// The Contacts tab over the offline fixture wallet, a contact store of each type and the
// recording window fake: pseudo-contacts, menus, edits, import and export.

#include <gtest/gtest.h>

#include <fstream>

#include <QAction>
#include <QMenu>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/fake_tabs_host.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/wallet_lists_fixture.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/core/contact_rows.h"
#include "zelvar_gui/qt/tabs/contact_list.h"

namespace zelvar::qt::test {
namespace {

// A table drives both lookups: the same type string gives the shown text and the icon path, and a
// type outside the known ones gives "Unknown" with an empty path.
TEST(ContactRows, TypeTextsAndIcons) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"address", "Address", ":icons/tab_contacts.png"},
        {"cashacct", "Cash Account", ":icons/cashacct-logo.png"},
        {core::cashacct_W, "Cash Account [Mine]", ":icons/cashacct-logo.png"},
        {core::cashacct_T, "Cash Account [Pend]", ":/icons/unconfirmed.svg"},
        {"openalias", "OpenAlias", ":icons/openalias-logo.svg"},
        {"other", "Unknown", ""},
    };
    for (const auto& [type, text, icon] : cases) {
        EXPECT_EQ(core::contact_type_text(type), text) << type;
        EXPECT_EQ(core::contact_type_icon(type, false), icon) << type;
    }
    // The second argument changes the icon for the same type, so "cashacct" has one path with
    // false and another with true.
    EXPECT_EQ(core::contact_type_icon("cashacct", true), ":icons/cashacct-button-darkmode.png");
}

class ContactListTest : public ::testing::Test {
  protected:
    // host is built from the config and wallet held by f, which works because f is declared before
    // it and members are initialised in declaration order.
    ContactListTest() : host(f.config, f.wallet()) {
        Abstract_Wallet& w = *f.wallet();
        // The wallet may come without a contact store; one over the wallet's own storage is then
        // put in place, so the test and the list work on the same contacts.
        if (!w.contacts)
            w.contacts = std::make_shared<Contacts>(w.storage_ptr());
        store = w.contacts;
        foreign = f.history.foreign.to_ui_string();
        own = f.recv5.to_ui_string();
        store->add({"Bob", foreign, "address"});
        store->add({"Carol", "carol.example", "openalias"});
        // Unverified accounts: one paying elsewhere, one paying an own address.
        store->add({"dave#123;", foreign, "cashacct"});
        store->add({"erin#124;", own, "cashacct"});
    }
    // Gives the first action whose text matches exactly, or null; the tests read null as an entry
    // the menu does not offer.
    static QAction* action(QMenu& menu, const QString& text) {
        for (QAction* a : menu.actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }
    // Replaces the selection with the rows of the given names. The loop does not stop at a match,
    // so rows sharing a name are all selected, and a name without a row is skipped silently.
    void select(ContactList& list, std::vector<std::string> names) {
        list.selectionModel()->clearSelection();
        for (const std::string& n : names)
            for (int i = 0; i < list.topLevelItemCount(); ++i)
                if (list.topLevelItem(i)->text(ContactList::Col::name) == QString::fromStdString(n))
                    list.selectionModel()->select(list.view_index(list.topLevelItem(i)),
                                                  QItemSelectionModel::Select |
                                                      QItemSelectionModel::Rows);
    }
    SortableTreeWidgetItem* row(ContactList& list, const std::string& name) {
        for (int i = 0; i < list.topLevelItemCount(); ++i)
            if (list.topLevelItem(i)->text(ContactList::Col::name) == QString::fromStdString(name))
                return list.topLevelItem(i);
        return nullptr;
    }

    WalletListsFixture f;
    FakeTabsHost host;
    std::shared_ptr<Contacts> store;
    std::string foreign, own;
};

TEST_F(ContactListTest, OwnAccountsAndPendingRegistrations) {
    ContactList list(&host);
    // A stored account on an own address gives way to the pseudo-contacts while they are shown.
    auto names = [](const std::vector<Contact>& cs) {
        std::vector<std::string> out;
        for (const Contact& c : cs)
            out.push_back(c.name);
        return out;
    };
    // erin#124; pays an own address, so true drops it, while dave#123;, of the same type but
    // paying elsewhere, stays.
    EXPECT_EQ(names(list.get_full_contacts(true)),
              (std::vector<std::string>{"Bob", "Carol", "dave#123;"}));
    EXPECT_EQ(names(list.get_full_contacts(false)),
              (std::vector<std::string>{"Bob", "Carol", "dave#123;", "erin#124;"}));
    EXPECT_TRUE(list.show_my_cashaccts());

    list.ca_update_potentially_unconfirmed_registrations({{std::string(64, 'f'), {"zed", own}}});
    list.on_update();
    SortableTreeWidgetItem* pend = row(list, "zed#???.???;");
    ASSERT_TRUE(pend);
    EXPECT_EQ(pend->text(ContactList::Col::type), "Cash Account [Pend]");
    EXPECT_EQ(pend->toolTip(1), "Cash Account pending confirmation and/or verification");
    EXPECT_EQ(row(list, "dave#123;")->toolTip(0), "Warning: This Cash Account is not verified");
    // The same registration again adds nothing.
    const int before = list.topLevelItemCount();
    list.ca_update_potentially_unconfirmed_registrations({{std::string(64, 'f'), {"zed", own}}});
    list.on_update();
    EXPECT_EQ(list.topLevelItemCount(), before);
}

TEST_F(ContactListTest, Menus) {
    ContactList list(&host);
    list.ca_update_potentially_unconfirmed_registrations({{std::string(64, 'f'), {"zed", own}}});
    list.on_update();
    // Selects the rows first and then asks for the menu on the first of them, because the entries
    // depend on the whole selection. names must not be empty, and the returned pointer owns the
    // menu.
    auto menu_of = [&](std::vector<std::string> names) {
        select(list, names);
        return std::unique_ptr<QMenu>(list.menu_for(row(list, names.front()), 1));
    };
    std::unique_ptr<QMenu> m = menu_of({"Bob"});
    ASSERT_TRUE(action(*m, "Pay to"));
    EXPECT_TRUE(action(*m, "Pay to")->isEnabled());
    EXPECT_TRUE(action(*m, "Delete")->isEnabled());
    EXPECT_TRUE(action(*m, "Export file"));
    action(*m, "Delete")->trigger();
    EXPECT_EQ(host.last("delete_contacts")->args, std::vector<std::string>{"Bob"});

    // An unverified account among the selection disables paying.
    m = menu_of({"Bob", "dave#123;"});
    EXPECT_FALSE(action(*m, "Pay to")->isEnabled());
    EXPECT_TRUE(action(*m, "Copy Name (2)"));
    // Pending rows are never paid nor deleted.
    m = menu_of({"zed#???.???;"});
    EXPECT_FALSE(action(*m, "Pay to")->isEnabled());
    EXPECT_FALSE(action(*m, "Delete")->isEnabled());
    // A pending row does not block paying as an unverified one does: it is dropped from the
    // request, so Bob and zed together still pay Bob.
    m = menu_of({"Bob", "zed#???.???;"});
    ASSERT_TRUE(action(*m, "Pay to")->isEnabled());
    action(*m, "Pay to")->trigger();
    EXPECT_EQ(host.last("payto_contacts")->args, std::vector<std::string>{"Bob"});

    // No stored contacts: no export, even with pseudo-contacts listed.
    for (const Contact& c : store->get_all())
        store->remove(c);
    list.on_update();
    // Neither a selection nor a row is given, so the menu must cope with null and offer just what
    // makes sense without a contact.
    list.selectionModel()->clearSelection();
    m.reset(list.menu_for(nullptr, 1));
    EXPECT_FALSE(action(*m, "Export file"));
    EXPECT_TRUE(action(*m, "Import file"));
}

TEST_F(ContactListTest, Edits) {
    ContactList list(&host);
    list.on_update();
    SortableTreeWidgetItem* carol = row(list, "Carol");
    // The type decides which cells open for editing: an openalias contact allows its label but not
    // its name, an address contact allows its name but not its address.
    EXPECT_FALSE(list.permit_edit(carol, ContactList::Col::name));
    EXPECT_TRUE(list.permit_edit(carol, ContactList::Col::label));
    EXPECT_TRUE(list.permit_edit(row(list, "Bob"), ContactList::Col::name));
    EXPECT_FALSE(list.permit_edit(row(list, "Bob"), ContactList::Col::address));

    SortableTreeWidgetItem* bob = row(list, "Bob");
    // The cell already holds the new text when on_edited runs, and the old text comes as the last
    // argument; from both the list forms the request to replace Bob.
    bob->setText(ContactList::Col::name, "Robert");
    list.on_edited(bob, ContactList::Col::name, "Bob");
    EXPECT_EQ(host.last("set_contact")->args,
              (std::vector<std::string>{"Robert", foreign, "address", "replace Bob"}));

    // A label edit is the wallet label of the address's storage form.
    bob = list.find_item({"Bob", foreign, "address"});
    ASSERT_TRUE(bob);
    bob->setText(ContactList::Col::label, "friend");
    list.on_edited(bob, ContactList::Col::label, "");
    EXPECT_EQ(f.wallet()->get_label(f.history.foreign.to_storage_string()), "friend");
}

TEST_F(ContactListTest, ImportAndExport) {
    ScriptedScope scope;
    zelvar::test::TempDir dir;
    host.wallet_folder = dir.path();
    ContactList list(&host);
    list.on_update();

    const QString out = QString::fromStdString((dir / "out.json").string());
    // The save dialog goes through the host, which returns this name, while the message box after
    // it takes the answer queued in scope; both must be set before export_contacts runs.
    host.save_file_name = out;
    scope.prompts.answer_box(QMessageBox::Ok);
    list.export_contacts();
    ASSERT_EQ(host.last("getSaveFileName")->args.at(1), "zelvar-contacts.json");
    ASSERT_FALSE(scope.prompts.boxes.empty());
    // Four is the size of the store, not of the list: erin#124; is exported although the list
    // leaves it out while own accounts are shown.
    EXPECT_EQ(scope.prompts.boxes.back().text, "4 contacts exported to '" + out + "'");

    // Back into an emptied store.
    for (const Contact& c : store->get_all())
        store->remove(c);
    scope.prompts.answer_path(out);
    scope.prompts.answer_box(QMessageBox::Ok);
    list.import_contacts();
    EXPECT_EQ(scope.prompts.choosers.back().title, "Select your wallet file");
    EXPECT_EQ(scope.prompts.choosers.back().folder, QString::fromStdString(dir.path().string()));
    EXPECT_EQ(scope.prompts.boxes.back().text, "4 contacts successfully imported.");
    EXPECT_EQ(store->get_all().size(), 4u);

    // A malformed file: the store's error, nothing imported.
    const std::string bad = (dir / "bad.json").string();
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the import opens it.
    std::ofstream(bad) << "{not json";
    scope.prompts.answer_path(QString::fromStdString(bad));
    scope.prompts.answer_box(QMessageBox::Ok);
    list.import_contacts();
    EXPECT_TRUE(
        scope.prompts.boxes.back().text.startsWith("Zelvar was unable to import your contacts.\n"));
    EXPECT_EQ(store->get_all().size(), 4u);

    // Nothing to export.
    for (const Contact& c : store->get_all())
        store->remove(c);
    scope.prompts.answer_box(QMessageBox::Ok);
    list.export_contacts();
    EXPECT_EQ(scope.prompts.boxes.back().text, "Your contact list is empty.");
}

} // namespace
} // namespace zelvar::qt::test
