// Sweeping outside keys into the Send form of a wallet window against an index server, the sweep
// dialog's checks, and the imports of addresses and private keys with their one summary.

#include <algorithm>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/pumped_network.h"
#include "tests/zelvar_gui/qt/fixtures/send_fixture.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/wallet/bip38.h"
#include "zelvar_gui/qt/core/tx_loading.h"
#include "zelvar_gui/qt/dialogs/bip38_importer.h"
#include "zelvar_gui/qt/dialogs/sweep_dialog.h"
#include "zelvar_gui/qt/toolkit/qr_text_edit.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/payto_edit.h"

namespace zelvar::qt::test {
namespace {

using zelvar::test::TempDir;
using zelvar::test::test_pubkey;

// A different seed than that of the source wallet, so the swept coins do not belong to the
// receiving wallet and can be signed only with the swept key.
const char* kOtherSeed = "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong";

// The WIF key of the "abandon" wallet's first receiving address, and that address.
std::pair<std::string, Address> abandon_key(const std::filesystem::path& path, int index = 0) {
    // The wallet is opened just to read the key and is dropped on return. The tests pass a new
    // path for a second call, because the first wallet file is still in the directory.
    auto source = restore_test_wallet(path);
    // The index selects among the receiving addresses the new wallet already has; at() throws if
    // it is out of range.
    const Address a = source->get_receiving_addresses().at(index);
    return {source->export_private_key(a, std::nullopt), a};
}

const std::string& bip38_key_text() {
    // Encrypting a BIP38 key is slow by design, so it is done once, on first use, and the text is
    // shared by the tests after that.
    static const std::string key =
        Bip38Key::encrypt(serialize_privkey(bytes(32, 0x11), true, "p2pkh"), "secret").to_string();
    return key;
}

TEST(SweepDialogChecks, SweepNeedsValidKeysADestinationAndNoUndecryptableKey) {
    const std::string wif1 = serialize_privkey(bytes(32, 0x21), true, "p2pkh");
    const std::string wif2 = serialize_privkey(bytes(32, 0x22), false, "p2pkh");
    const std::vector<Address> addresses = {Address::from_pubkey(test_pubkey(1)),
                                            Address::from_pubkey(test_pubkey(2))};
    // Whether an encrypted key can be swept depends on what this build can decrypt, so the
    // expected state of the button is worked out here and not fixed in the table.
    const bool can_decrypt = Bip38Key::isBip38(bip38_key_text()) && is_bip38_available();
    struct Case {
        const char* what;
        bool bip38_available;
        std::string keys;
        bool clear_destination;
        bool enabled, warned;
    };
    // The cases cover the three conditions for the button: at least one key, no piece that is not
    // a key, and a destination. Blank lines and spaces around keys are ignored. An encrypted key
    // without BIP38 support blocks the button and is the one cause of the warning; a plain key
    // does neither.
    const Case cases[] = {
        {"nothing", true, "", false, false, false},
        {"one key", true, wif1, false, true, false},
        {"two keys with blanks", true, " " + wif1 + "\n\n" + wif2 + " \n", false, true, false},
        {"a word among keys", true, wif1 + "\nword", false, false, false},
        {"no destination", true, wif1, true, false, false},
        {"encrypted key", true, bip38_key_text(), false, can_decrypt, false},
        {"encrypted key, no BIP38", false, bip38_key_text(), false, false, true},
        {"keys and an encrypted one, no BIP38", false, wif1 + "\n" + bip38_key_text(), false, false,
         true},
        {"plain keys, no BIP38", false, wif1, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SweepDialog d(nullptr, addresses, c.bip38_available);
        // The first of the offered addresses is preselected, so a case that leaves the destination
        // alone has one.
        EXPECT_EQ(d.destination_text(), qstr(addresses[0].to_ui_string()));
        d.keys_edit()->setPlainText(qstr(c.keys));
        if (c.clear_destination)
            d.address_box()->setEditText({});
        EXPECT_EQ(d.sweep_button()->isEnabled(), c.enabled);
        // The dialog is not shown in this test, so isVisible() would be false for the warning in
        // every case. isHidden() tells whether the warning itself was switched off.
        EXPECT_EQ(!d.bip38_warning()->isHidden(), c.warned);
    }

    SweepDialog with(nullptr, addresses, true);
    EXPECT_EQ(with.windowTitle(), "Sweep private keys");
    EXPECT_EQ(with.keys_label()->text(), "Enter private keys or BIP38 keys :");
    EXPECT_GE(with.minimumWidth(), 600);
    EXPECT_GE(with.minimumHeight(), 300);
    EXPECT_TRUE(with.keys_edit()->tabChangesFocus());
    EXPECT_TRUE(with.address_box()->isEditable());
    EXPECT_EQ(with.address_box()->count(), 2);
    SweepDialog without(nullptr, addresses, false);
    EXPECT_EQ(without.keys_label()->text(), "Enter private keys :");
    // A typed destination counts.
    without.keys_edit()->setPlainText(qstr(wif1));
    // The box is editable, and its text is returned as typed, even when it is not one of the
    // offered addresses.
    without.address_box()->setEditText("typed");
    EXPECT_EQ(without.destination_text(), "typed");
}

// A window over another wallet, online on an index server that holds coins of the "abandon"
// wallet's first address; the network runs pass by pass on a thread of the test.
class SweepWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        online = std::make_unique<PumpedNetwork>(dir.path() / "net");
        std::tie(wif, source) = abandon_key(dir.path() / "source");
        // Two coins on one address, 500,000 together. The tests can thus see that a single swept
        // key collects and signs several inputs.
        online->chain.pay(source.to_script(), 300'000);
        online->chain.pay(source.to_script(), 200'000);
        config = SimpleConfig::create({{"zelvar_path", (dir.path() / "data").string()}});
        MavrinWindow::Services services;
        services.network = view;
        harness = std::make_unique<WindowHarness>(config, services);
        harness->daemon().online = online->net->network;
        // The text comes from a virtual method, so a derived fixture can run the same set-up with
        // another kind of wallet. The call is made in SetUp and not in a constructor, where the
        // override would not be reached.
        wallet = restore_test_wallet(dir.path() / "w", wallet_text());
        // A watching-only wallet says so when its window shows.
        if (wallet->is_watching_only())
            scripted.prompts.answer_box(QMessageBox::Ok);
        w = harness->open(wallet);
        ASSERT_NE(w, nullptr);
        // Drops the boxes shown while opening and any answers left over, so the tests count just
        // the boxes they cause themselves.
        scripted.prompts.boxes.clear();
        scripted.prompts.box_answers.clear();
    }
    virtual std::string wallet_text() const { return kOtherSeed; }
    void TearDown() override {
        // The window goes before the network that it uses.
        harness.reset();
        online.reset();
    }

    // Fills the sweep dialog with `keys`, picks the second address and presses Sweep; the
    // destination's text. `then` runs on the next modal window.
    QString sweep(const std::string& keys, std::function<void(QWidget*)> then = {}) {
        // The handler below captures by value, so it shares this string through a pointer to hand
        // the text back. If a check in the handler fails first, the string stays empty.
        auto destination = std::make_shared<QString>();
        // Has to be registered before the dialog is opened, because the call that opens it returns
        // only after it has closed.
        when_modal([=](QWidget* modal) {
            auto* d = qobject_cast<SweepDialog*>(modal);
            ASSERT_NE(d, nullptr);
            d->keys_edit()->setPlainText(qstr(keys));
            // Picks the second entry and not the preselected first, so the tests can tell that the
            // choice in the dialog is what reaches the form.
            d->address_box()->setCurrentIndex(1);
            *destination = d->destination_text();
            ASSERT_TRUE(d->sweep_button()->isEnabled());
            // Registered just before the click, so that it applies to the window the click brings
            // up, such as the password dialog for an encrypted key, and not to the sweep dialog
            // itself.
            if (then)
                when_modal(then);
            d->sweep_button()->click();
        });
        // Returns when the dialog is closed. The coins are fetched from the server after that, so
        // callers wait for the form to fill or for a message.
        w->sweep_key_dialog();
        return *destination;
    }

    TempDir dir;
    std::unique_ptr<PumpedNetwork> online;
    std::shared_ptr<FakeNetworkView> view = std::make_shared<FakeNetworkView>();
    std::string wif;
    // A starting value, replaced in SetUp by the address that belongs to the key.
    Address source = Address::from_pubkey(test_pubkey(1));
    std::shared_ptr<SimpleConfig> config;
    ScriptedScope scripted;
    std::unique_ptr<WindowHarness> harness;
    std::shared_ptr<Abstract_Wallet> wallet;
    MavrinWindow* w = nullptr;
};

TEST_F(SweepWindow, TheKeysCoinsFillAFrozenMaxSpendSignedWithTheSweptKey) {
    const QString destination = sweep(wif);
    // The coins in the form are the sign that the server's answer has arrived.
    ASSERT_TRUE(wait_until([&] { return !w->pay_from.empty(); }, 20000));
    EXPECT_TRUE(scripted.prompts.boxes.empty());
    EXPECT_EQ(destination, qstr(wallet->get_unused_addresses().at(1).to_ui_string()));
    EXPECT_EQ(w->payto_e->toPlainText(), destination);
    EXPECT_TRUE(w->max_button->isChecked());
    // Address and amount are locked, since the form now describes a fixed spend of the swept
    // coins.
    EXPECT_TRUE(w->payto_e->isReadOnly());
    EXPECT_TRUE(w->amount_e->isReadOnly());
    EXPECT_EQ(w->tabs->currentWidget(), w->send_tab);
    std::vector<int64_t> values;
    for (const Coin& c : w->pay_from) {
        EXPECT_EQ(c.address, source);
        values.push_back(c.value);
    }
    // Sorted so that the test does not depend on the order in which the server lists the coins.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<int64_t>{200'000, 300'000}));
    // One entry for the swept address, although it holds two coins.
    const ExternalKeypairs expected = {{source.to_storage_string(), {wif, true}}};
    EXPECT_EQ(w->tx_external_keypairs(), expected);
    // Max shows what is left after the fee.
    const std::optional<int64_t> amount = w->amount_e->get_amount();
    ASSERT_TRUE(amount);
    // The coins add up to 500,000, so these bounds allow a fee above 0 and below 10,000.
    EXPECT_GT(*amount, 490'000);
    EXPECT_LT(*amount, 500'000);

    // The form's spend, completed with the swept keys, is signed by them.
    auto tx = wallet->make_unsigned_transaction(
        w->get_coins(),
        {PaymentOutput{TYPE_ADDRESS, Address::from_string(sstr(destination)), SpendMax{}}},
        *config);
    // Adds what the wallet cannot know about inputs that are not its own, and returns the keys to
    // sign with. Both inputs belong to the same key, so one key comes back. Without this step the
    // wallet has no key for them.
    const KeyPairMap keys = core::complete_swept_inputs(*tx, w->tx_external_keypairs());
    ASSERT_EQ(keys.size(), 1u);
    tx->sign(keys);
    EXPECT_TRUE(tx->is_complete());
    const DeserializedPrivkey key = deserialize_privkey(wif);
    const bytes pubkey = bfh(public_key_from_private_key(key.secret, key.compressed));
    ASSERT_EQ(tx->inputs().size(), 2u);
    for (size_t i = 0; i < tx->inputs().size(); ++i) {
        std::string sig = tx->inputs()[i].signatures.at(0);
        ASSERT_GT(sig.size(), 2u);
        // A signature is held as hex with the hash type as its last byte, so two characters are
        // cut off before it is verified. The size check above keeps the subtraction from wrapping
        // around.
        sig.resize(sig.size() - 2); // the hash type
        // Checks the signature against the preimage of its own input, so a signature placed on the
        // wrong input would fail.
        EXPECT_TRUE(
            Transaction::verify_signature(pubkey, bfh(sig), Hash(bfh(tx->serialize_preimage(i)))))
            << "input " << i;
    }

    // Clear forgets the swept keys.
    w->do_clear();
    EXPECT_TRUE(w->tx_external_keypairs().empty());
}

TEST_F(SweepWindow, SendBroadcastsTheSweepSignedWithTheSweptKey) {
    const QString destination = sweep(wif);
    ASSERT_TRUE(wait_until([&] { return !w->pay_from.empty(); }, 20000));
    // Copied before sending, because the values are needed afterwards to check the signatures and
    // the form may have changed by then.
    const std::vector<Coin> coins = w->pay_from;
    // The answers are used in the order in which the boxes appear: first the confirmation, then
    // the notice after the broadcast.
    scripted.prompts.answer_box(QMessageBox::Yes); // Proceed?
    scripted.prompts.answer_box(0);                // Payment sent.
    w->do_send();
    // The broadcast happens some time after the send call returns, so the test waits for the fake
    // network to record it.
    ASSERT_TRUE(wait_until([&] { return !view->broadcast_list().empty(); }, 20000));
    // The network form carries no input values; the signatures cover them.
    const std::shared_ptr<Transaction> loaded =
        core::load_transaction(view->broadcast_list().front(), false, coins);
    Transaction& tx = *loaded;
    EXPECT_TRUE(tx.is_complete());
    const auto outputs = tx.get_outputs();
    // A single output leaves no room for change, so what the coins hold beyond the fee goes to the
    // chosen destination.
    ASSERT_EQ(outputs.size(), 1u); // Max: no change
    EXPECT_EQ(outputs[0].first, Destination(Address::from_string(sstr(destination))));
    const DeserializedPrivkey key = deserialize_privkey(wif);
    const bytes pubkey = bfh(public_key_from_private_key(key.secret, key.compressed));
    ASSERT_EQ(tx.inputs().size(), 2u);
    for (size_t i = 0; i < tx.inputs().size(); ++i) {
        // The input names the swept key and nothing else, so the signature checked below was made
        // by that key and not by one of the wallet's.
        ASSERT_EQ(tx.inputs()[i].pubkeys, std::vector<std::string>{bh2u(pubkey)});
        std::string sig = tx.inputs()[i].signatures.at(0);
        ASSERT_GT(sig.size(), 2u);
        sig.resize(sig.size() - 2); // the hash type
        EXPECT_TRUE(
            Transaction::verify_signature(pubkey, bfh(sig), Hash(bfh(tx.serialize_preimage(i)))))
            << "input " << i;
    }
}

TEST_F(SweepWindow, AKeyWithoutCoinsEndsWithTheServersAnswerAndAnEmptyForm) {
    // Text put in beforehand shows that a failed sweep clears the form and does not just leave it
    // as it was.
    w->payto_e->setText("left from before");
    // The second address of the source wallet, which received no payment. It is read from a wallet
    // file of its own, since the first file already exists.
    const std::string unfunded = abandon_key(dir.path() / "source2", 1).first;
    scripted.prompts.answer_box(QMessageBox::Ok);
    sweep(unfunded);
    // The message comes only after the server has answered, so the test has to wait for it.
    ASSERT_TRUE(wait_until([&] { return !scripted.prompts.boxes.empty(); }, 20000));
    EXPECT_EQ(scripted.prompts.boxes.back().text,
              "No inputs found. (Note that inputs need to be confirmed)");
    EXPECT_TRUE(w->payto_e->toPlainText().isEmpty());
    EXPECT_TRUE(w->pay_from.empty());
    EXPECT_TRUE(w->tx_external_keypairs().empty());
    // The form must not stay locked after a failed sweep, or the user could not enter another
    // payment.
    EXPECT_FALSE(w->payto_e->isReadOnly());
}

TEST_F(SweepWindow, ACancelledBip38PasswordEndsWithUserCancelled) {
    if (!is_bip38_available())
        GTEST_SKIP() << "BIP38 keys cannot be decrypted here";
    w->payto_e->setText("left from before");
    scripted.prompts.answer_box(QMessageBox::Ok);
    bool asked = false;
    // The handler for the second window dismisses the password dialog. The flag proves that this
    // dialog really appeared, so the message below was not caused by something else.
    sweep(bip38_key_text(), [&](QWidget* modal) {
        auto* importer = qobject_cast<Bip38Importer*>(modal);
        ASSERT_NE(importer, nullptr);
        asked = true;
        importer->reject();
    });
    EXPECT_TRUE(asked);
    // No waiting here: the password is asked for before the server is needed, so the message has
    // been shown by the time the sweep call returns.
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_EQ(scripted.prompts.boxes.back().text, "User cancelled");
    EXPECT_TRUE(w->payto_e->toPlainText().isEmpty());
    EXPECT_TRUE(w->pay_from.empty());
    EXPECT_TRUE(w->tx_external_keypairs().empty());
}

TEST_F(SweepWindow, ABip38KeyIsSweptAsTheKeyItDecryptsTo) {
    if (!is_bip38_available())
        GTEST_SKIP() << "BIP38 keys cannot be decrypted here";
    // Encrypts the key that owns the coins, so the result must equal that of sweeping the plain
    // key.
    const std::string encrypted = Bip38Key::encrypt(wif, "secret").to_string();
    sweep(encrypted, [](QWidget* modal) {
        auto* importer = qobject_cast<Bip38Importer*>(modal);
        ASSERT_NE(importer, nullptr);
        QTest::keyClicks(importer->findChild<QLineEdit*>("password"), "secret");
        auto* ok = importer->findChild<QPushButton*>("ok");
        // The button is enabled only after the password has been worked through. BIP38 is slow on
        // purpose, hence the long limit of 60 seconds.
        ASSERT_TRUE(wait_until([&] { return ok->isEnabled(); }, 60000));
        ok->click();
    });
    ASSERT_TRUE(wait_until([&] { return !w->pay_from.empty(); }, 20000));
    EXPECT_EQ(w->pay_from.size(), 2u);
    // The form keeps the decrypted key, so signing does not need the password again.
    const ExternalKeypairs expected = {{source.to_storage_string(), {wif, true}}};
    EXPECT_EQ(w->tx_external_keypairs(), expected);
    EXPECT_TRUE(scripted.prompts.boxes.empty());
}

// The same sweep into a wallet of two watched addresses.
class SweepIntoWatchingWindow : public SweepWindow {
  protected:
    // Two addresses are needed, because the sweep helper picks the second entry of the destination
    // box. A wallet made from addresses alone has no keys, which makes it watching-only.
    std::string wallet_text() const override {
        return Address::from_pubkey(test_pubkey(5)).to_ui_string() + " " +
               Address::from_pubkey(test_pubkey(6)).to_ui_string();
    }
};

TEST_F(SweepIntoWatchingWindow, TheFilledFormComesWithTheWatchingOnlyNotice) {
    ASSERT_TRUE(wallet->is_watching_only());
    // This answers the notice shown when the form is filled. The one shown when the window opened
    // was answered in SetUp and cleared from the list.
    scripted.prompts.answer_box(QMessageBox::Ok);
    const QString destination = sweep(wif);
    ASSERT_TRUE(wait_until([&] { return !w->pay_from.empty(); }, 20000));
    EXPECT_EQ(w->payto_e->toPlainText(), destination);
    // The destination must be one of the wallet's own watched addresses, so the swept coins end up
    // where this wallet can see them.
    const std::vector<Address> own = wallet->get_addresses();
    EXPECT_NE(std::find(own.begin(), own.end(), Address::from_string(sstr(destination))),
              own.end());
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_TRUE(scripted.prompts.boxes[0].text.startsWith("This wallet is watching-only."));
}

// ---------------------------------------------------------------------------------------------
// Imports

class ImportWindow : public ::testing::Test {
  protected:
    // Called by the tests themselves and not from a SetUp, because the text decides the kind of
    // wallet and so which imports it accepts.
    void open(const std::string& text) {
        config = SimpleConfig::create({{"zelvar_path", (dir.path() / "data").string()}});
        MavrinWindow::Services services;
        services.network = std::make_shared<FakeNetworkView>();
        harness = std::make_unique<WindowHarness>(config, services);
        wallet = restore_test_wallet(dir.path() / "w", text);
        // A watching-only wallet says so when its window shows.
        if (wallet->is_watching_only())
            scripted.prompts.answer_box(QMessageBox::Ok);
        w = harness->open(wallet);
        ASSERT_NE(w, nullptr);
        scripted.prompts.boxes.clear();
        scripted.prompts.box_answers.clear();
    }
    // Imports `text` through the dialog titled `title`; the boxes shown.
    std::vector<MsgBoxSpec> import(const std::function<void()>& call, const QString& title,
                                   const QString& label, const QString& text, int boxes) {
        // As many answers are queued as boxes are expected, before the import runs, since the
        // boxes open while the call is still in progress.
        for (int i = 0; i < boxes; ++i)
            scripted.prompts.answer_box(QMessageBox::Ok);
        // Remembers how many boxes there were, so that a test can import several times and get
        // back only the boxes of the latest call.
        const size_t before = scripted.prompts.boxes.size();
        // Fills in and accepts the import dialog from inside its own event loop; the call below
        // returns when the import and its message boxes are done.
        when_modal([=](QWidget* modal) {
            EXPECT_EQ(modal->windowTitle(), title);
            QLabel* shown = modal->findChild<QLabel*>();
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(shown->text(), label);
            auto* edit = modal->findChild<ScanQRTextEdit*>();
            ASSERT_NE(edit, nullptr);
            // Several entries must be allowed, since one import takes a whole list.
            EXPECT_TRUE(edit->allow_multi());
            edit->setPlainText(text);
            static_cast<QDialog*>(modal)->accept();
        });
        call();
        return {scripted.prompts.boxes.begin() + std::ptrdiff_t(before),
                scripted.prompts.boxes.end()};
    }
    bool holds(const Address& a) const {
        const std::vector<Address> all = wallet->get_addresses();
        return std::find(all.begin(), all.end(), a) != all.end();
    }

    TempDir dir;
    std::shared_ptr<SimpleConfig> config;
    ScriptedScope scripted;
    std::unique_ptr<WindowHarness> harness;
    std::shared_ptr<Abstract_Wallet> wallet;
    MavrinWindow* w = nullptr;
};

// Takes the error text from the address parser itself, so the tests compare with the real wording
// without repeating it. An empty result means that the text was accepted as an address.
std::string error_of_address(const std::string& text) {
    try {
        Address::from_string(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

TEST_F(ImportWindow, AddressesAreAddedListedAndTheRestWarnedAboutOnce) {
    const Address a = Address::from_pubkey(test_pubkey(1));
    const Address b = Address::from_pubkey(test_pubkey(2));
    const Address c = Address::from_pubkey(test_pubkey(3));
    // A wallet made from an address is watching-only and accepts further addresses.
    open(a.to_ui_string());
    int updates = 0;
    // Counts the refreshes: two addresses added by one import must cause one update of the
    // history, not two.
    QObject::connect(w, &MavrinWindow::history_updated_signal, [&] { ++updates; });

    const QString bt = qstr(b.to_ui_string()), ct = qstr(c.to_ui_string());
    // The input mixes a line break and double spaces to show that both separate entries. It gives
    // two good addresses and one bad word, hence two boxes.
    std::vector<MsgBoxSpec> boxes = import([&] { w->import_addresses(); }, "Import addresses",
                                           "Enter addresses :", bt + "\n" + ct + "  word", 2);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "The following addresses were added:\n" + bt + "\n" + ct);
    EXPECT_EQ(std::get<QMessageBox::Icon>(boxes[1].icon), QMessageBox::Warning);
    EXPECT_EQ(boxes[1].text, "The following could not be imported:\nword");
    // Makes sure that "word" really is refused by the parser; otherwise the comparison below would
    // be with an empty reason.
    ASSERT_FALSE(error_of_address("word").empty());
    EXPECT_EQ(boxes[1].detail_text, qstr("word: " + error_of_address("word")));
    EXPECT_TRUE(holds(b));
    EXPECT_TRUE(holds(c));
    EXPECT_EQ(updates, 1);

    // An address already held lists an empty line; without failures there is no warning.
    const Address d = Address::from_pubkey(test_pubkey(4));
    const QString dt = qstr(d.to_ui_string());
    boxes = import([&] { w->import_addresses(); }, "Import addresses",
                   "Enter addresses :", qstr(a.to_ui_string()) + " " + dt, 1);
    ASSERT_EQ(boxes.size(), 1u);
    // The two line breaks in a row are the empty line of the address already held, followed by the
    // new one.
    EXPECT_EQ(boxes[0].text, "The following addresses were added:\n\n" + dt);
    EXPECT_TRUE(holds(d));

    // Two failures: one warning, the errors apart by a blank line.
    boxes = import([&] { w->import_addresses(); }, "Import addresses",
                   "Enter addresses :", "one two", 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "The following could not be imported:\none\ntwo");
    EXPECT_EQ(boxes[0].detail_text,
              qstr("one: " + error_of_address("one") + "\n\ntwo: " + error_of_address("two")));
}

TEST_F(ImportWindow, PrivateKeysAreImportedAsTheirAddresses) {
    const std::string first = serialize_privkey(bytes(32, 0x31), true, "p2pkh");
    const std::string second = serialize_privkey(bytes(32, 0x32), true, "p2pkh");
    // A wallet made from a private key takes further keys, but not the plain addresses used above.
    open(first);
    ASSERT_TRUE(wallet->can_import_privkey());
    // Works out the expected address from the raw key, independently of the import. The compressed
    // form must match the key text, as the other form gives a different address.
    const Address address =
        Address::from_pubkey(public_key_from_private_key(bytes(32, 0x32), true));
    // BIP38 keys are mentioned only where this build can decrypt them.
    const QString label =
        is_bip38_available() ? "Enter private keys or BIP38 keys :" : "Enter private keys :";
    const std::vector<MsgBoxSpec> boxes =
        import([&] { w->do_import_privkey(std::nullopt); }, "Import private keys", label,
               qstr(second + "\nnokey"), 2);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text,
              "The following addresses were added:\n" + qstr(address.to_ui_string()));
    EXPECT_EQ(boxes[1].text, "The following could not be imported:\nnokey");
    // Only the start is compared, as the reason after it is left to the key parser.
    EXPECT_TRUE(boxes[1].detail_text.startsWith("nokey: "));
    EXPECT_TRUE(holds(address));

    // A BIP38 key is decrypted through its own dialog; giving up fails that piece alone.
    if (!is_bip38_available())
        return;
    const std::string third = serialize_privkey(bytes(32, 0x33), true, "p2pkh");
    const std::string encrypted = Bip38Key::encrypt(third, "secret").to_string();
    // Two answers, one for the list of added addresses and one for the warning.
    scripted.prompts.answer_box(QMessageBox::Ok);
    scripted.prompts.answer_box(QMessageBox::Ok);
    when_modal([&](QWidget* modal) {
        // The same key is given twice, encrypted and plain. The encrypted piece is given up while
        // the plain one is imported, so one failure must not stop the rest.
        modal->findChild<ScanQRTextEdit*>()->setPlainText(qstr(encrypted + " " + third));
        // Registered before the import dialog is accepted, because the password dialog opens while
        // the accepted text is being processed.
        when_modal([](QWidget* next) {
            auto* importer = qobject_cast<Bip38Importer*>(next);
            ASSERT_NE(importer, nullptr);
            EXPECT_TRUE(importer->findChild<QLabel*>()->text().contains(
                "A BIP38 key was specified, please enter a password to decrypt it"));
            importer->reject();
        });
        static_cast<QDialog*>(modal)->accept();
    });
    const size_t before = scripted.prompts.boxes.size();
    w->do_import_privkey(std::nullopt);
    ASSERT_EQ(scripted.prompts.boxes.size(), before + 2);
    const Address third_address =
        Address::from_pubkey(public_key_from_private_key(bytes(32, 0x33), true));
    EXPECT_EQ(scripted.prompts.boxes[before].text,
              "The following addresses were added:\n" + qstr(third_address.to_ui_string()));
    EXPECT_EQ(scripted.prompts.boxes[before + 1].text,
              "The following could not be imported:\n" + qstr(encrypted));
    // The failed piece is listed with its encrypted text as entered, and giving up is reported as
    // its reason.
    EXPECT_EQ(scripted.prompts.boxes[before + 1].detail_text, qstr(encrypted + ": User cancelled"));
}

TEST_F(ImportWindow, ImportsOnlyWhereTheWalletTakesThem) {
    // A wallet from a seed derives its own addresses and cannot take outside ones. No handler and
    // no answer is prepared here: both calls are expected to return at once.
    open(kTestSeed);
    // A standard wallet takes neither: no dialog opens.
    w->import_addresses();
    w->do_import_privkey(std::nullopt);
    EXPECT_TRUE(scripted.prompts.boxes.empty());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

} // namespace
} // namespace zelvar::qt::test
