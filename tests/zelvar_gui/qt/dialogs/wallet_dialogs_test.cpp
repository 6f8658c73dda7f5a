// The window's key and message dialogs and its export files, over offline wallets from fixed
// seeds and keys: what each dialog shows, what the gate and the wallet kinds refuse, and the
// bytes and modes of the files written.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStyle>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>

#include "tests/fixtures/fixture_kinds.h"
#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/window_fixture.h"
#include "zelvar/base/atomic_file.h"
#include "zelvar/base/base64.h"
#include "zelvar/base/qrreader.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/payments/payment_uri.h"
#include "zelvar/payments/paymentrequest.h"
#include "zelvar/wallet/bip38.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/app/appearance.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/export_files.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/history_export_dialog.h"
#include "zelvar_gui/qt/dialogs/privkey_export_dialog.h"
#include "zelvar_gui/qt/tabs/request_list.h"
#include "zelvar_gui/qt/toolkit/my_tree_widget.h"
#include "zelvar_gui/qt/toolkit/password_dialog.h"
#include "zelvar_gui/qt/toolkit/qr_text_edit.h"
#include "zelvar_gui/qt/toolkit/qrcode_widget.h"
#include "zelvar_gui/qt/toolkit/status_bar_button.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt::test {
namespace {

namespace fs = std::filesystem;
using zelvar::test::TempDir;

// Runs each test over its own temporary folder, config, fake network and window harness. The usual
// pattern is to queue the answers first, through `scripted.prompts` for message boxes, passwords
// and paths and through `when_modal` for real dialogs, and only then to make the window call that
// asks. The results are read from the recorded boxes, the wallet, the window's widgets or the
// written file. Windows come from `open_restored`, through the harness, or from `open_direct`,
// which the fixture owns itself.
class WalletDialogsTest : public ::testing::Test {
  protected:
    // The folders must exist before the config and harness that use them. Making `wallets` makes
    // `data` too, since it lies below it. `zelvar_path` points the config into the temporary
    // folder, and `quit` does nothing, so the gui cannot end the test process.
    void SetUp() override {
        fs::create_directories(wallets);
        config = SimpleConfig::create({{"zelvar_path", data.string()}});
        MavrinWindow::Services services;
        services.network = network;
        MavrinGuiOptions options;
        options.quit = [] {};
        harness = std::make_unique<WindowHarness>(config, services, nullptr, std::move(options));
        gui = &harness->gui();
    }
    // Order matters: the windows in `direct_` were built on a reference to the gui, so they go
    // before the harness that provides it. `gui` is only a borrowed pointer and is cleared before
    // it would dangle.
    void TearDown() override {
        direct_.clear();
        gui = nullptr;
        harness.reset();
    }

    // A wallet restored from `text` (a seed, an xpub, or keys), opened in its window.
    MavrinWindow* open_restored(const std::string& name, const std::string& text,
                                std::optional<std::string> password = {},
                                const std::function<void(Abstract_Wallet&)>& before = {}) {
        // The wallet file lies under the test's own folder, so two calls in one test need
        // different names to get separate wallets.
        auto wallet =
            restore_test_wallet(standardize_path(wallets / name), text, std::move(password));
        // Runs between restoring and opening, so the window is built over the wallet as the hook
        // leaves it. An empty function tests false and is skipped.
        if (before)
            before(*wallet);
        MavrinWindow* w = harness->open(wallet);
        // An EXPECT, because the fatal ASSERT form can only be used in functions returning void. A
        // null window is therefore reported here but still returned to the caller.
        EXPECT_NE(w, nullptr);
        return w;
    }
    // A window over a wallet built in memory (the kinds a restore text cannot give).
    MavrinWindow* open_direct(std::shared_ptr<Abstract_Wallet> wallet) {
        MavrinWindow::Services services;
        services.network = network;
        // The fixture owns the window, and the pointer handed out stays good until TearDown.
        // Growing the vector moves the unique_ptrs, not the windows they point to.
        direct_.push_back(std::make_unique<MavrinWindow>(*gui, std::move(wallet), services));
        return direct_.back().get();
    }

    // Declaration order is initialisation order: `data` is built from `dir` and `wallets` from
    // `data`, so these three must stay in this sequence. `dir` also outlives all the members below
    // it.
    TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path wallets = data / "wallets";
    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<FakeNetworkView> network = std::make_shared<FakeNetworkView>();
    // Declared before the harness, so the scripted answers are still in place while the harness
    // and its windows are destroyed.
    ScriptedScope scripted;
    std::unique_ptr<WindowHarness> harness;
    MavrinGui* gui = nullptr;
    std::vector<std::unique_ptr<MavrinWindow>> direct_;
};

// Looks through all descendants for one with both this object name and this type. A failed search
// is recorded but null is still returned, so a caller that uses the result at once would crash
// after the message.
template <class T> T* child(QWidget* w, const char* name) {
    T* found = w->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// The whole text must match, and labels that are hidden count too, since the search does not look
// at visibility.
bool has_label(QWidget* w, const QString& text) {
    for (QLabel* l : w->findChildren<QLabel*>())
        if (l->text() == text)
            return true;
    return false;
}

// Answers the passphrase dialog the next call opens.
void type_passphrase(std::optional<QString> text) {
    // Has to be called before the action that opens the dialog. `text` is captured by value
    // because the handler runs after this function has returned.
    when_modal([text](QWidget* w) {
        auto* d = qobject_cast<PassphraseDialog*>(w);
        ASSERT_NE(d, nullptr);
        // No text means the user backs out. This differs from an empty string, which would be
        // typed and accepted.
        if (!text) {
            d->reject();
            return;
        }
        // The passphrase and its confirmation get the same text, so the dialog sees a matching
        // pair when it is accepted.
        d->playout()->new_pw()->setText(*text);
        d->playout()->conf_pw()->setText(*text);
        d->accept();
    });
}

// ---------------------------------------------------------------------------------------------
// Wallet information

TEST_F(WalletDialogsTest, InformationShowsTheOneMasterPublicKey) {
    MavrinWindow* w = open_restored("standard", kTestSeed);
    const std::string mpk = w->wallet()->get_master_public_keys().at(0);
    // Shows that the handler ran. Without it, a call that opened no dialog would skip every check
    // inside and still pass.
    bool seen = false;
    when_modal([&](QWidget* d) {
        EXPECT_EQ(d->windowTitle(), "Wallet Information");
        EXPECT_TRUE(has_label(d, "Master Public Key"));
        EXPECT_TRUE(has_label(d, "standard"));
        EXPECT_TRUE(has_label(d, "p2pkh"));
        EXPECT_EQ(child<ShowQRTextEdit>(d, "mpk_text")->text(), qstr(mpk));
        // With a single key there is nothing to choose between, so no cosigner buttons appear.
        EXPECT_TRUE(d->findChildren<QRadioButton*>().empty());
        seen = true;
        // Ends the dialog, which lets `show_master_public_keys` below return.
        qobject_cast<QDialog*>(d)->accept();
    });
    w->show_master_public_keys();
    EXPECT_TRUE(seen);
}

TEST_F(WalletDialogsTest, InformationOfMultisigListsEachCosignerFromOne) {
    // Three different seeds give three different keys, so the text box shows which cosigner is
    // chosen.
    std::vector<KeyStorePtr> stores;
    for (uint8_t s : {1, 2, 3})
        stores.push_back(zelvar::test::fixture_bip32_keystore(s));
    auto wallet = zelvar::test::FixtureDeterministicWallet::create(stores, 2);
    MavrinWindow* w = open_direct(wallet);
    const auto mpks = wallet->get_master_public_keys();
    ASSERT_EQ(mpks.size(), 3u);
    when_modal([&](QWidget* d) {
        auto radios = d->findChildren<QRadioButton*>();
        // Fatal, because the lines below index the list up to 2.
        ASSERT_EQ(radios.size(), 3);
        EXPECT_EQ(radios[0]->text(), "cosigner 1");
        EXPECT_EQ(radios[2]->text(), "cosigner 3");
        auto* text = child<ShowQRTextEdit>(d, "mpk_text");
        EXPECT_EQ(text->text(), qstr(mpks[0])); // the first at opening
        // Button i selects key i while its caption counts from one: the button at index 2 reads
        // "cosigner 3" and must bring up `mpks[2]`.
        radios[2]->click();
        EXPECT_EQ(text->text(), qstr(mpks[2]));
        qobject_cast<QDialog*>(d)->accept();
    });
    w->show_master_public_keys();
}

// ---------------------------------------------------------------------------------------------
// Private key and BIP38

TEST_F(WalletDialogsTest, PrivateKeyDialogEncryptsToTheBip38Vectors) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "bip38.json");
    if (!Bip38Key::canEncrypt())
        GTEST_SKIP() << "no scrypt";
    // Gathers the vectors whose encrypted form follows from a private key and a passphrase. The
    // EC-multiplied ones are left out, since BIP38 makes those from an intermediate code and not
    // from an existing key.
    std::vector<nlohmann::json> cases;
    std::string keys;
    for (const auto& c : v["vectors"])
        if (!c["ec_multiply"].get<bool>()) {
            cases.push_back(c);
            // One key to a line, with the line break put before each key but the first, so that
            // the text has no empty line. All the keys go into one imported wallet.
            keys += (keys.empty() ? "" : "\n") + c["wif"].get<std::string>();
        }
    // With no cases the loop below would check nothing and the test would pass.
    ASSERT_FALSE(cases.empty());
    MavrinWindow* w = open_restored("imported", keys);
    for (const auto& c : cases) {
        const std::string wif = c["wif"];
        const auto d = deserialize_privkey(wif);
        // The compressed flag is part of the derivation: the same secret gives a different address
        // for its compressed and its uncompressed public key, and the wallet holds the one the WIF
        // names.
        const Address address =
            Address::from_pubkey(public_key_from_private_key(d.secret, d.compressed));
        SCOPED_TRACE(wif);
        // Modal handlers nest here. While the key dialog is open, each click on the BIP38 button
        // opens a passphrase dialog, so its answer is queued just before the click.
        when_modal([&](QWidget* dlg) {
            auto* text = child<ShowQRTextEdit>(dlg, "private_key_text");
            auto* button = child<QPushButton>(dlg, "bip38_button");
            EXPECT_EQ(text->text(), qstr(wif));
            // No passphrase: nothing changes.
            type_passphrase(std::nullopt);
            button->click();
            EXPECT_EQ(text->text(), qstr(wif));
            EXPECT_TRUE(button->isEnabled());
            // The successful path also shows a message box, so its answer is queued along with the
            // passphrase. The cancelled attempt above needed none.
            scripted.prompts.answer_box(kOk);
            type_passphrase(qstr(c["passphrase"].get<std::string>()));
            button->click();
            // An exact comparison works because this form of BIP38 takes its salt from the address
            // and uses no random data. Afterwards the button is off, so the encrypted text cannot
            // be encrypted again.
            EXPECT_EQ(text->text(), qstr(c["encrypted"].get<std::string>()));
            EXPECT_FALSE(button->isEnabled());
            EXPECT_EQ(child<QLabel>(dlg, "private_key_caption")->text(), "BIP38 Key:");
            qobject_cast<QDialog*>(dlg)->accept();
        });
        w->show_private_key(address, std::nullopt);
    }
}

TEST_F(WalletDialogsTest, Bip38ExportShowsThePassphraseExactly) {
    if (!Bip38Key::canEncrypt())
        GTEST_SKIP() << "no scrypt";
    auto wallet = zelvar::test::FixtureDeterministicWallet::create(
        {zelvar::test::fixture_bip32_keystore(7)}, 1, 1);
    PrivkeyExportDialog::Options o;
    // The passphrase holds characters that mean something in HTML. Put into the label unescaped,
    // "<b" would be read as the start of a tag and part of the passphrase would vanish from view.
    o.bip38_passphrase = "a<b&c";
    PrivkeyExportDialog d(nullptr, wallet, config, o);
    QLabel* label = d.passphrase_label();
    ASSERT_NE(label, nullptr);
    // Renders the label's markup to plain text, so the checks compare what a reader sees and not
    // the escaped source.
    QTextDocument doc;
    doc.setHtml(label->text());
    EXPECT_FALSE(doc.toPlainText().contains("a<b&c"));
    // Emitting the signal takes the place of a mouse click on the link. The label's text changes
    // with each one, so the document is filled again before every check.
    emit label->linkActivated("show");
    doc.setHtml(label->text());
    EXPECT_TRUE(doc.toPlainText().contains("passphrase: a<b&c Hide"))
        << doc.toPlainText().toStdString();
    emit label->linkActivated("hide");
    doc.setHtml(label->text());
    EXPECT_TRUE(doc.toPlainText().contains("Click to show"));
    // The wait is generous, up to a minute, because scrypt is slow on purpose and runs for each
    // exported key.
    ASSERT_TRUE(wait_until([&] { return d.finished(); }, 60000));
    ASSERT_EQ(d.rows().size(), wallet->get_addresses().size());
    const auto& [address, key] = d.rows().front();
    // Decrypting with the raw passphrase proves that the escaping stays in the label: a key
    // encrypted under "a&lt;b&amp;c" would not open with "a<b&c".
    const auto [wif, decrypted_address] = Bip38Key(key).decrypt("a<b&c");
    EXPECT_EQ(decrypted_address.to_ui_string(), address);
    d.reject();
}

// The box tells the count before the first key is done: a BIP38 key alone takes a while.
TEST_F(WalletDialogsTest, KeyExportShowsItsProgressAtOnce) {
    auto wallet = zelvar::test::FixtureDeterministicWallet::create(
        {zelvar::test::fixture_bip32_keystore(7)}, 1, 1);
    // The total is the wallet's address count, so a wallet of two addresses would read "Please
    // wait... 0/2".
    const QString waiting = "Please wait... 0/" + QString::number(wallet->get_addresses().size());
    for (const bool bip38 : {false, true}) {
        SCOPED_TRACE(bip38 ? "BIP38" : "WIF");
        // Passes over the BIP38 round only. Skipping the whole test would also discard the result
        // of the plain round already done.
        if (bip38 && !Bip38Key::canEncrypt())
            continue;
        PrivkeyExportDialog::Options o;
        if (bip38)
            o.bip38_passphrase = "pass";
        PrivkeyExportDialog d(nullptr, wallet, config, o);
        // Read straight after construction, before this test lets the event loop run, so the text
        // has to be set by the constructor and cannot depend on a later progress signal.
        EXPECT_EQ(d.keys_text()->toPlainText(), waiting);
        d.reject();
    }
}

// ---------------------------------------------------------------------------------------------
// Sign and verify

struct MessageTool {
    // The three boxes that `do_sign` and `do_verify` take by pointer. They have no parent window,
    // so the signing code can be driven without opening its dialog, and they must outlive a
    // signing still under way.
    QLineEdit address;
    QPlainTextEdit message;
    QPlainTextEdit signature;
};

// Both message windows: their boxes, the address or its public key filled in, their actions and
// Close.
TEST_F(WalletDialogsTest, MessageWindowsShowTheirBoxesAndActions) {
    MavrinWindow* w = open_restored("tools", kTestSeed);
    const Address mine = w->wallet()->get_receiving_addresses().at(0);
    // One row for each window: `open` starts the dialog, `filled` is the object name of the line
    // edit expected to hold `filled_text`, and the lists name the other boxes and the button
    // captions.
    struct Case {
        std::function<void()> open;
        const char* filled;
        QString filled_text;
        QStringList boxes, buttons;
    };
    const std::vector<Case> cases = {
        {[&] { w->sign_verify_message(mine); },
         "address_e",
         qstr(mine.to_ui_string()),
         {"message_e", "signature_e"},
         {"Sign", "Verify", "Close"}},
        {[&] { w->encrypt_message(mine); },
         "pubkey_e",
         qstr(w->wallet()->get_public_keys(mine).at(0)),
         {"message_e", "encrypted_e"},
         {"Encrypt", "Decrypt", "Close"}},
    };
    for (const Case& c : cases) {
        when_modal([&](QWidget* d) {
            auto* filled = d->findChild<QLineEdit*>(c.filled);
            ASSERT_TRUE(filled);
            EXPECT_EQ(filled->text(), c.filled_text);
            for (const QString& box : c.boxes)
                EXPECT_TRUE(d->findChild<QPlainTextEdit*>(box)) << box.toStdString();
            QStringList buttons;
            for (QPushButton* b : d->findChildren<QPushButton*>())
                buttons << b->text();
            // Comparing whole lists checks the order as well as the captions, and an extra button
            // would fail it too.
            EXPECT_EQ(buttons, c.buttons);
            // Close itself ends the dialog here, so its working is tested along with the rest:
            // `c.open()` below is waiting for the dialog to finish.
            for (QPushButton* b : d->findChildren<QPushButton*>())
                if (b->text() == "Close")
                    b->click();
        });
        c.open();
    }
}

TEST_F(WalletDialogsTest, SignAndVerifyTrimTheMessageAndRefuseWhatTheyCannotDo) {
    MavrinWindow* w = open_restored("signer", kTestSeed, "secret");
    const Address mine = w->wallet()->get_receiving_addresses().at(0);
    MessageTool t;
    ScriptedPrompts& p = scripted.prompts;

    // P2SH: the gate first, then the refusal.
    t.address.setText("3P14159f73E4gFr7JterCCQh9QjiTjiZrG");
    // Two answers, used in turn: the password for the gate, then the box with the refusal. The
    // single recorded password message shows that the gate was passed before the address type was
    // refused.
    p.answer_password(QString("secret"));
    p.answer_box(kOk);
    w->do_sign(&t.address, &t.message, &t.signature);
    ASSERT_EQ(p.password_messages.size(), 1u);
    EXPECT_TRUE(p.boxes.back().text.startsWith("Cannot sign messages with this type of address."));

    // Verifying needs no private key, so only a box is scripted here and no password.
    p.answer_box(kOk);
    t.address.setText("not an address");
    w->do_verify(&t.address, &t.message, &t.signature);
    EXPECT_EQ(p.boxes.back().text, "Invalid Bitcoin Cash address.");

    // Signed without the blanks, verified without them.
    t.address.setText(qstr(mine.to_ui_string()));
    t.message.setPlainText("  hello world \n");
    p.answer_password(QString("secret"));
    w->do_sign(&t.address, &t.message, &t.signature);
    // `do_sign` may return before the signature is ready, so the test waits for the box to fill.
    ASSERT_TRUE(wait_until([&] { return !t.signature.toPlainText().isEmpty(); }));
    // Checked against the eleven bytes of "hello world" with the library call and not with
    // `do_verify`. If both window calls trimmed wrongly in the same way, a round trip between them
    // would not show it.
    const bytes sig = base64_decode(t.signature.toPlainText().toStdString());
    EXPECT_TRUE(
        verify_message(mine, sig, bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}));
    t.message.setPlainText("hello world");
    p.answer_box(kOk);
    w->do_verify(&t.address, &t.message, &t.signature);
    EXPECT_EQ(p.boxes.back().text, "Signature verified");

    // Three ways to be wrong: text that is not base64, nothing at all, and valid base64 of the
    // wrong size, since "AAAA" decodes to just three bytes while a signed message carries 65.
    for (const char* bad : {"not base64 at all!", "", "AAAA"}) {
        t.signature.setPlainText(bad);
        p.answer_box(kOk);
        w->do_verify(&t.address, &t.message, &t.signature);
        EXPECT_EQ(p.boxes.back().text, "Wrong signature") << bad;
    }
}

TEST_F(WalletDialogsTest, VerifyAcceptsThePublishedSignedMessage) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "signed_message.json");
    MavrinWindow* w = open_restored("verifier", kTestSeed);
    ScriptedPrompts& p = scripted.prompts;
    for (const auto& c : v["vectors"]) {
        // Reading an address depends on the network in force for the whole process, so a testnet
        // vector needs the switch before `do_verify` parses it.
        if (c["network"] == "testnet")
            set_testnet();
        MessageTool t;
        t.address.setText(qstr(c["address_legacy"].get<std::string>()));
        t.message.setPlainText(qstr(c["message"].get<std::string>()));
        t.signature.setPlainText(qstr(c["signature_base64"].get<std::string>()));
        p.answer_box(kOk);
        w->do_verify(&t.address, &t.message, &t.signature);
        // Put back right after the call and ahead of the check, so neither the next vector nor
        // another test runs on testnet.
        set_mainnet();
        EXPECT_EQ(p.boxes.back().text,
                  c["expected_valid"].get<bool>() ? "Signature verified" : "Wrong signature");
    }
}

// ---------------------------------------------------------------------------------------------
// Password

TEST_F(WalletDialogsTest, RemovingThePasswordSaysTheWalletIsUnprotected) {
    MavrinWindow* w = open_restored("locked", kTestSeed, "secret");
    // The precondition: without it the check for no password further down would hold even if the
    // dialog did nothing.
    ASSERT_TRUE(w->wallet()->has_password());
    // Queued first because the result box appears inside `change_password_dialog`, after the
    // dialog has been accepted.
    scripted.prompts.answer_box(kOk);
    when_modal([](QWidget* d) {
        auto* c = qobject_cast<ChangePasswordDialog*>(d);
        ASSERT_NE(c, nullptr);
        // Only the current password is typed. The new one and its confirmation stay empty, and
        // that is what asks for the password to be removed.
        c->playout()->pw()->setText("secret");
        c->accept();
    });
    w->change_password_dialog();
    EXPECT_FALSE(w->wallet()->has_password());
    // Fatal, since `back()` on an empty vector is undefined.
    ASSERT_FALSE(scripted.prompts.boxes.empty());
    EXPECT_EQ(scripted.prompts.boxes.back().title, "Success");
    EXPECT_EQ(scripted.prompts.boxes.back().text,
              "Password is disabled, this wallet is not protected");
    EXPECT_TRUE(w->password_button->statusTip().contains(qtr("Disabled")))
        << w->password_button->statusTip().toStdString();
}

// ---------------------------------------------------------------------------------------------
// Private-key export

TEST_F(WalletDialogsTest, KeyExportRefusesWatchingOnlyAndBip38Multisig) {
    // Opened only for its extended public key. A wallet restored from that key alone has no
    // private keys to export.
    MavrinWindow* std_w = open_restored("std", kTestSeed);
    const std::string xpub = std_w->wallet()->get_master_public_keys().at(0);
    scripted.prompts.answer_box(kOk); // the window says it is watching-only
    MavrinWindow* watching = open_restored("watching", xpub);
    // A second answer, for the refusal itself. The one above is used up while the window opens.
    scripted.prompts.answer_box(kOk);
    watching->export_privkeys_dialog();
    EXPECT_EQ(scripted.prompts.boxes.back().text, "This is a watching-only wallet");

    std::vector<KeyStorePtr> stores;
    for (uint8_t s : {1, 2, 3})
        stores.push_back(zelvar::test::fixture_bip32_keystore(s));
    // Built in memory from three keystores and opened directly, since `open_restored` takes one
    // restore text.
    MavrinWindow* multi = open_direct(zelvar::test::FixtureDeterministicWallet::create(stores, 2));
    scripted.prompts.answer_box(kOk);
    multi->export_privkeys_dialog(/*bip38=*/true);
    EXPECT_EQ(scripted.prompts.boxes.back().text,
              "WARNING: This is a multi-signature wallet.\nIt cannot be used with BIP38 "
              "encrypted keys.");
}

TEST_F(WalletDialogsTest, KeyExportWritesTheOwnersOnlyFileOfEveryKey) {
    MavrinWindow* w = open_restored("keys", kTestSeed);
    const fs::path out = dir.path() / "keys.csv";
    PrivkeyExportDialog::Options o;
    // No wait between keys, so the whole export is done quickly. The closing test below keeps the
    // default pause instead.
    o.pause = std::chrono::milliseconds(0);
    PrivkeyExportDialog d(w, w->wallet(), config, o);
    // Export is held back until the worker has been through every address, so a file cannot be
    // written from a partial list.
    EXPECT_FALSE(d.export_button()->isEnabled());
    ASSERT_TRUE(wait_until([&] { return d.finished(); }, 30000));
    EXPECT_TRUE(d.export_button()->isEnabled());
    const auto addresses = w->wallet()->get_addresses();
    ASSERT_EQ(d.rows().size(), addresses.size());
    // Rows keep the wallet's address order, each one pairing the displayed address with its key.
    EXPECT_EQ(d.rows()[0].first, addresses[0].to_ui_string());
    EXPECT_EQ(d.rows()[0].second, w->wallet()->export_private_key(addresses[0], std::nullopt));
    // Each line pads the address to 45 characters, then adds a space and the key. A 42-character
    // CashAddr thus gets three blanks of padding plus the separator, which keeps the keys in one
    // column.
    EXPECT_TRUE(d.keys_text()->toPlainText().startsWith(
        qstr(addresses[0].to_ui_string()).leftJustified(45) + " " + qstr(d.rows()[0].second)));

    scripted.prompts.answer_box(kOk);
    ::umask(022);
    ASSERT_TRUE(w->do_export_privkeys(qstr(out.string()), d.rows(), true));
    EXPECT_EQ(scripted.prompts.boxes.back().text, "Private keys exported.");
    // The last argument chooses CSV, and the file must hold exactly what the formatter gives for
    // the same rows.
    EXPECT_EQ(*read_whole_file(out), core::privkeys_csv(d.rows()));
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permissions. Under the umask of 022 set
    // above, a file created in the ordinary way would come out as 0644, so 0600 has to be the
    // export's own doing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A folder that is not there: the critical box with the reason.
    scripted.prompts.answer_box(kOk);
    EXPECT_FALSE(
        w->do_export_privkeys(qstr((dir.path() / "no/such/keys.csv").string()), d.rows(), true));
    EXPECT_EQ(scripted.prompts.boxes.back().title, "Unable to create csv");
    d.accept();
}

TEST_F(WalletDialogsTest, ClosingTheKeyDialogStopsTheWorkerAtOnce) {
    MavrinWindow* w = open_restored("cancel", kTestSeed);
    PrivkeyExportDialog::Options o; // the real pause: the worker is waiting when we close
    PrivkeyExportDialog d(w, w->wallet(), config, o);
    // No waiting follows: `reject` must have stopped the worker by the time it returns, because
    // the dialog is a local object that is destroyed at the end of the test.
    d.reject();
    EXPECT_TRUE(d.worker_ended());
    // A cancelled run does not count as finished.
    EXPECT_FALSE(d.finished());
    EXPECT_TRUE(d.rows().empty());
}

// ---------------------------------------------------------------------------------------------
// Labels

TEST_F(WalletDialogsTest, LabelsRoundTripAndImportKeysAddressesByStorageForm) {
    MavrinWindow* w = open_restored("labels", kTestSeed);
    auto wallet = w->wallet();
    const Address a0 = wallet->get_receiving_addresses().at(0);
    const Address a1 = wallet->get_receiving_addresses().at(1);
    wallet->set_label(a0, "rent");
    // Labels belong to transactions as well as addresses. A 64-character hexadecimal key has the
    // form of a transaction id, so both kinds go through the round trip.
    wallet->set_label(std::string(64, 'a'), "a transaction");
    // The snapshot is compared twice: with the exported file and with the labels after they are
    // imported again.
    const auto before = wallet->get_labels();

    const fs::path file = dir.path() / "labels.json";
    // The path answers the file chooser and the box answers the message that follows. Both are
    // queued before the call, as for every export and import below.
    scripted.prompts.answer_path(qstr(file.string()));
    scripted.prompts.answer_box(kOk);
    w->do_export_labels();
    EXPECT_EQ(*read_whole_file(file), core::labels_json(before));

    // Counts the history refreshes from here on. Each accepted import must add exactly one: 1
    // after the first, 2 after the second, and still 2 after the refused one.
    QSignalSpy spy(w, &MavrinWindow::history_updated_signal);
    // Clearing one label first gives the import something to restore. Otherwise the comparison
    // would hold even if nothing were read.
    wallet->set_label(a0, std::nullopt);
    scripted.prompts.answer_path(qstr(file.string()));
    scripted.prompts.answer_box(kOk);
    w->do_import_labels();
    EXPECT_EQ(wallet->get_labels(), before);
    EXPECT_EQ(spy.count(), 1);

    // A key in CashAddr with its prefix lands on the address's own label.
    const fs::path cash = dir.path() / "cash.json";
    write_file_atomic(cash, "{\"" + a1.to_string(Address::FMT_CASHADDR) + "\": \"coffee\"}");
    scripted.prompts.answer_path(qstr(cash.string()));
    scripted.prompts.answer_box(kOk);
    w->do_import_labels();
    // Looked up by the storage form, which is not how the file spelled the key, so the import must
    // have converted it.
    EXPECT_EQ(wallet->get_label_text(a1.to_storage_string()), "coffee");
    EXPECT_EQ(spy.count(), 2);

    // Refused content: no label changes, no refresh.
    const auto now = wallet->get_labels();
    const fs::path bad = dir.path() / "bad.json";
    // Well-formed JSON, but the value is a number and not text. That tests the check on the
    // content and not just the parser.
    write_file_atomic(bad, "{\"k\": 1}");
    scripted.prompts.answer_path(qstr(bad.string()));
    scripted.prompts.answer_box(kOk);
    w->do_import_labels();
    EXPECT_EQ(scripted.prompts.boxes.back().text,
              "The file you selected does not appear to contain labels.");
    EXPECT_EQ(wallet->get_labels(), now);
    EXPECT_EQ(spy.count(), 2);
}

// ---------------------------------------------------------------------------------------------
// History

TEST_F(WalletDialogsTest, HistoryExportTimeOutIsTenWithoutFeeFetching) {
    HistoryExportDialog d(nullptr, config, /*has_network=*/true, /*fetch_input_data=*/true);
    EXPECT_TRUE(d.fetch_cb()->isChecked());
    EXPECT_TRUE(d.timeout_spin()->isEnabled());
    // A value well away from 10, so the two results below cannot be confused.
    d.timeout_spin()->setValue(500);
    EXPECT_EQ(d.timeout_seconds(), 500.0);
    d.fetch_cb()->setChecked(false);
    EXPECT_FALSE(d.timeout_spin()->isEnabled());
    // The spin box still holds 500 but is disabled, and the dialog answers 10 while fetching is
    // off. Callers must use `timeout_seconds()` and not read the box themselves.
    EXPECT_EQ(d.timeout_seconds(), 10.0);
    EXPECT_TRUE(d.include_addresses());
    EXPECT_TRUE(d.filename().endsWith("zelvar-history.csv"));

    // With no network there is nothing to fetch from, so the choice cannot be turned on.
    HistoryExportDialog offline(nullptr, config, false, false);
    EXPECT_FALSE(offline.fetch_cb()->isEnabled());
}

TEST_F(WalletDialogsTest, HistoryExportWritesTheFileOfAnEmptyWallet) {
    MavrinWindow* w = open_restored("history", kTestSeed);
    const fs::path csv = dir.path() / "h.csv";
    // The flag picks the format: true for CSV, false for JSON. No box is scripted, so success is
    // told by the return value alone.
    ASSERT_TRUE(w->do_export_history(qstr(csv.string()), true));
    // The two literals join into one header line. An empty history still gets its column names in
    // CSV, and an empty array in JSON.
    EXPECT_EQ(*read_whole_file(csv), "transaction_hash,label,confirmations,value,fee,timestamp,"
                                     "input_addresses,output_addresses\n");
    const fs::path js = dir.path() / "h.json";
    ASSERT_TRUE(w->do_export_history(qstr(js.string()), false));
    EXPECT_EQ(*read_whole_file(js), "[]");
}

// ---------------------------------------------------------------------------------------------
// Receive tab

// Shows addresses in legacy form while in scope.
class LegacyDisplay {
  public:
    // The format is shared by the whole process. The initialiser reads the old value before the
    // body changes it, and that order is what makes the restore possible.
    LegacyDisplay() : was_(Address::FMT_UI.load()) { Address::show_cashaddr(false); }
    // Restores one of two states: CashAddr if that was in force, otherwise legacy. It runs on an
    // early return from a failed ASSERT too.
    ~LegacyDisplay() { Address::show_cashaddr(was_ == Address::FMT_CASHADDR); }
    // Not copyable, since a copy would put the format back a second time, at the end of some other
    // scope.
    LegacyDisplay(const LegacyDisplay&) = delete;
    LegacyDisplay& operator=(const LegacyDisplay&) = delete;

  private:
    int was_;
};

// Puts the display format back as it was when the scope ends.
class KeptDisplay {
  public:
    // Changes nothing itself. It suits tests that start from the current format and switch it
    // through the window.
    KeptDisplay() : was_(Address::FMT_UI.load()) {}
    ~KeptDisplay() { Address::show_cashaddr(was_ == Address::FMT_CASHADDR); }
    KeptDisplay(const KeptDisplay&) = delete;
    KeptDisplay& operator=(const KeptDisplay&) = delete;

  private:
    int was_;
};

TEST_F(WalletDialogsTest, ReceiveFormShowsTheBareAddressUntilItDescribesARequest) {
    // Must come before the window is opened, so the form is built in legacy form, where a request
    // without content is just the address.
    LegacyDisplay legacy;
    MavrinWindow* w = open_restored("receive", kTestSeed);
    ASSERT_TRUE(w->receive_address.has_value());
    // A copy, because the window may move its current address on while the test still needs this
    // one.
    const Address shown = *w->receive_address;
    EXPECT_EQ(w->receive_address_e->text(), qstr(shown.to_full_ui_string()));
    EXPECT_EQ(w->receive_qr->data(), qstr(shown.to_ui_string()));
    EXPECT_FALSE(w->save_request_button->isEnabled());

    w->receive_message_e->setText("Coffee");
    // Setting the text is enough to redraw the code and allow Save. No key press is needed.
    EXPECT_EQ(w->receive_qr->data(), qstr(create_URI(shown, std::nullopt, "Coffee")));
    EXPECT_TRUE(w->save_request_button->isEnabled());

    // Saved with a description only.
    w->save_payment_request();
    EXPECT_TRUE(w->wallet()->has_payment_request(shown));
    // Once stored, the form matches the request, so there is nothing to save until it changes. The
    // description becomes the address's label as well.
    EXPECT_FALSE(w->save_request_button->isEnabled());
    EXPECT_EQ(w->wallet()->get_label_text(shown.to_storage_string()), "Coffee");
    // The saved request's URI also carries its creation time, which the code drawn while typing
    // does not have.
    const QString uri = w->get_request_URI(shown);
    EXPECT_TRUE(uri.contains("message=Coffee&time=")) << uri.toStdString();
    EXPECT_EQ(parse_URI(uri.toStdString()).message, "Coffee");

    // Neither amount nor description.
    w->receive_message_e->clear();
    scripted.prompts.answer_box(kOk);
    // Called directly, so the refusal is tested in the method itself whatever state the button is
    // in.
    w->save_payment_request();
    EXPECT_EQ(scripted.prompts.boxes.back().text, "No message or amount");
}

// The Receive tab is hidden while the form is filled in: the code it shows when opened, and the
// one its Copy button would put on the clipboard, are those of the request typed.
TEST_F(WalletDialogsTest, ReceiveCodeFilledInWhileHiddenReadsBackAsTheRequestWhenShown) {
    // The library is opened at run time, so a machine without it skips the test and does not fail
    // it.
    if (!zbar_library())
        GTEST_SKIP() << "libzbar.so.0 cannot be opened";
    LegacyDisplay legacy;
    MavrinWindow* w = open_restored("hidden_qr", kTestSeed);
    ASSERT_TRUE(w->receive_address.has_value());
    const Address shown = *w->receive_address;
    ASSERT_FALSE(w->receive_qr->isVisible());
    QTest::keyClicks(w->receive_amount_e, "0.0125");
    QTest::keyClicks(w->receive_message_e, "Tea");
    // The amount is in satoshis: 0.0125 × 100,000,000 = 1,250,000.
    const QString uri = qstr(create_URI(shown, 1250000, "Tea"));
    auto read_back = [&] {
        // Draws the widget 30 pixels in on a white canvas, because a QR reader needs an empty
        // margin around the code to find it. `grab` renders the widget even while its tab is
        // hidden.
        QImage canvas(260, 260, QImage::Format_RGB32);
        canvas.fill(Qt::white);
        // The painter is a temporary that ends with this statement, so the canvas is free again
        // before it is converted.
        QPainter(&canvas).drawImage(30, 30, w->receive_qr->grab().toImage());
        // The reader works on one byte per pixel. The row stride is passed apart from the width
        // because QImage may pad its rows.
        const QImage grey = canvas.convertToFormat(QImage::Format_Grayscale8);
        ZbarQrCodeReader reader;
        const auto found = reader.read_qr_code(grey.constBits(), size_t(grey.sizeInBytes()),
                                               grey.bytesPerLine(), grey.width(), grey.height());
        // Exactly one code must be found. None or several give an empty string, which cannot equal
        // any expected URI.
        return found.size() == 1 ? QString::fromStdString(found[0].data) : QString();
    };
    EXPECT_EQ(read_back(), uri);

    w->show_receive_tab();
    // Lets the pending show and paint events run, so the second reading sees the tab as a user
    // would.
    QApplication::processEvents();
    ASSERT_TRUE(w->receive_qr->isVisible());
    EXPECT_EQ(read_back(), uri);
    // Shown, each edit draws at once.
    QTest::keyClicks(w->receive_message_e, "s");
    EXPECT_EQ(read_back(), qstr(create_URI(shown, 1250000, "Teas")));
}

TEST_F(WalletDialogsTest, RequestedAmountGoesIntoTheUriTheRequestAndBackIntoTheForm) {
    LegacyDisplay legacy;
    MavrinWindow* w = open_restored("amount", kTestSeed);
    ASSERT_TRUE(w->receive_address.has_value());
    const Address shown = *w->receive_address;
    // The starting point: with nothing typed, the code is the bare address.
    EXPECT_EQ(w->receive_qr->data(), qstr(shown.to_ui_string()));

    // The requests caption shows with the first saved request.
    EXPECT_TRUE(w->receive_requests_label->isHidden());
    // An amount alone turns the bare address into a payment URI and allows Save.
    QTest::keyClicks(w->receive_amount_e, "0.0125");
    EXPECT_EQ(w->receive_qr->data(), qstr(create_URI(shown, 1250000, "")));
    EXPECT_TRUE(w->save_request_button->isEnabled());
    w->save_payment_request();
    const auto req = w->wallet()->get_payment_request(shown, *config);
    ASSERT_TRUE(req.has_value());
    // Stored as whole satoshis. The default of 0 makes an absent amount fail the comparison
    // without throwing.
    EXPECT_EQ(req->data.value("amount", int64_t(0)), 1250000);
    // `isHidden` reports the label's own flag, so it works even when the tab around it is not on
    // screen.
    EXPECT_FALSE(w->receive_requests_label->isHidden());
    EXPECT_EQ(parse_URI(w->get_request_URI(shown).toStdString()).amount, 1250000);

    // A fresh form empties the amount; the saved request brings it back.
    w->new_payment_request();
    EXPECT_TRUE(w->receive_amount_e->text().trimmed().isEmpty());
    EXPECT_FALSE(w->receive_amount().has_value());
    // Fills the form from a saved request's values. Since the form now equals what is stored, Save
    // stays disabled.
    w->show_request_in_receive_form({shown, "", 1250000, "Never", false, ""});
    EXPECT_EQ(w->receive_amount(), 1250000);
    EXPECT_EQ(*w->receive_address, shown);
    EXPECT_FALSE(w->save_request_button->isEnabled());
    // A stored amount of 0 means that none was asked for: the form must come back empty and not
    // show zero.
    w->show_request_in_receive_form({shown, "memo only", 0, "Never", false, ""});
    EXPECT_FALSE(w->receive_amount().has_value());
}

// Tools > Preferences' OP_RETURN switch shows and hides the Receive tab's OP_RETURN line with
// the Send tab's; hidden, the line's text is left out of the QR code and the saved request.
TEST_F(WalletDialogsTest, TheOpReturnSwitchCoversTheReceiveFormToo) {
    MavrinWindow* w = open_restored("opreturn", kTestSeed);
    ASSERT_TRUE(w->receive_address.has_value());
    const Address shown = *w->receive_address;
    // Opens Preferences, finds the box by its caption, clicks it and rejects the dialog. The
    // change must therefore take effect on the click itself, with no need to accept.
    const auto flip_switch = [w] {
        QAction* prefs = menu_action(*w, "Preferences...");
        ASSERT_NE(prefs, nullptr);
        when_modal([](QWidget* modal) {
            QCheckBox* box = nullptr;
            for (QCheckBox* b : modal->findChildren<QCheckBox*>())
                if (b->text() == "Enable OP_RETURN output")
                    box = b;
            ASSERT_NE(box, nullptr);
            box->click();
            qobject_cast<QDialog*>(modal)->reject();
        });
        prefs->trigger();
    };
    // Lists three widgets of the Send tab, then their three counterparts on the Receive tab. Each
    // one's own hidden flag is read, because only one tab can be in front at a time.
    const auto shown_groups = [w] {
        std::vector<bool> out;
        for (QWidget* x : std::initializer_list<QWidget*>{
                 w->message_opreturn_e, w->opreturn_rawhex_cb, w->opreturn_label,
                 w->receive_opreturn_e, w->receive_opreturn_rawhex_cb, w->receive_opreturn_label})
            out.push_back(!x->isHidden());
        return out;
    };
    // The feature starts off. The round brackets make a vector of six equal values.
    EXPECT_EQ(shown_groups(), std::vector<bool>(6, false));

    flip_switch();
    EXPECT_EQ(shown_groups(), std::vector<bool>(6, true));
    w->tabs->setCurrentWidget(w->receive_tab);
    QTest::keyClicks(w->receive_message_e, "Tip");
    QTest::keyClicks(w->receive_opreturn_e, "hello");
    EXPECT_EQ(w->receive_qr->data(), qstr(create_URI(shown, std::nullopt, "Tip", "hello")));

    flip_switch();
    EXPECT_EQ(shown_groups(), std::vector<bool>(6, false));
    // The typed "hello" is not cleared by the test, yet the code must leave it out once the line
    // is hidden.
    EXPECT_EQ(w->receive_qr->data(), qstr(create_URI(shown, std::nullopt, "Tip")));
    w->save_request_button->click();
    const auto req = w->wallet()->get_payment_request(shown, *config);
    ASSERT_TRUE(req.has_value());
    // Text and raw hex have separate keys in the stored request, and neither may be there. The URI
    // check below covers both names with one substring.
    EXPECT_FALSE(req->data.contains("op_return")) << req->data.dump();
    EXPECT_FALSE(req->data.contains("op_return_raw")) << req->data.dump();
    EXPECT_FALSE(w->get_request_URI(shown).contains("op_return"));
}

// The status bar's address-format button rewrites the Receive tab's address line and its QR
// code, as it does every other address shown.
TEST_F(WalletDialogsTest, TheAddressFormatButtonRewritesTheReceiveAddressAndItsCode) {
    // The button switches a setting shared by the whole process, so it has to be put back for the
    // tests that follow.
    KeptDisplay kept;
    MavrinWindow* w = open_restored("format", kTestSeed);
    ASSERT_TRUE(w->receive_address.has_value());
    const Address shown = *w->receive_address;
    // The checks below count clicks from CashAddr: the first goes to legacy, the second comes
    // back.
    ASSERT_TRUE(gui->is_cashaddr());
    const std::string cash = shown.to_full_string(Address::FMT_CASHADDR);
    const std::string legacy = shown.to_full_string(Address::FMT_LEGACY);
    EXPECT_EQ(w->receive_address_e->text(), qstr(cash));
    EXPECT_EQ(w->receive_qr->data(), qstr(cash));

    w->addr_converter_button->click();
    EXPECT_EQ(w->receive_address_e->text(), qstr(legacy));
    // In legacy form an empty request is the bare address.
    EXPECT_EQ(w->receive_qr->data(), qstr(legacy));
    QTest::keyClicks(w->receive_amount_e, "0.5");
    // Kept for the last check. `create_URI` follows the format in force when it is called, so the
    // same expression gives the legacy URI here and the CashAddr one after the next click.
    const QString legacy_uri = w->receive_qr->data().value_or("");
    EXPECT_EQ(legacy_uri, qstr(create_URI(shown, 50'000'000)));

    w->addr_converter_button->click();
    EXPECT_EQ(w->receive_address_e->text(), qstr(cash));
    EXPECT_EQ(w->receive_qr->data(), qstr(create_URI(shown, 50'000'000)));
    // Makes sure that the code really changed. Two matching comparisons alone would also hold if
    // the format had no effect on the URI.
    EXPECT_NE(w->receive_qr->data(), legacy_uri);
}

// Save selects the saved request's row, which puts the request in the form as a click on the
// row does: its expiry in place of the chooser, and Save disabled until it changes.
TEST_F(WalletDialogsTest, SaveSelectsTheSavedRequest) {
    MavrinWindow* w = open_restored("select", kTestSeed);
    w->tabs->setCurrentWidget(w->receive_tab);
    const Address first = *w->receive_address;
    QTest::keyClicks(w->receive_message_e, "First");
    w->save_request_button->click();
    w->new_request_button->click();
    ASSERT_TRUE(w->receive_address.has_value());
    const Address second = *w->receive_address;
    // The new form has to offer another address. Otherwise the selection checks could not tell the
    // two requests apart.
    ASSERT_NE(second, first);
    EXPECT_FALSE(w->expires_combo->isHidden());
    // An expiry other than the default, so that the label checked below has something to show
    // besides "Never".
    w->expires_combo->setCurrentIndex(1); // "1 day"
    QTest::keyClicks(w->receive_amount_e, "0.5");
    w->save_request_button->click();

    const std::vector<SortableTreeWidgetItem*> selected = w->request_list->selectedItems();
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0], w->request_list->currentItem());
    // The row carries its address in storage form under `UserRole`, which does not depend on the
    // displayed format.
    EXPECT_EQ(selected[0]->data(0, Qt::UserRole).toString(), qstr(second.to_storage_string()));
    EXPECT_EQ(*w->receive_address, second);
    // For a saved request the expiry is fixed, so the chooser gives way to a label with the time.
    EXPECT_TRUE(w->expires_combo->isHidden());
    EXPECT_FALSE(w->expires_label->isHidden());
    EXPECT_FALSE(w->expires_label->text().isEmpty());
    EXPECT_NE(w->expires_label->text(), "Never");
    EXPECT_FALSE(w->save_request_button->isEnabled());
    EXPECT_EQ(w->receive_amount(), 50'000'000);
}

// A pending request's mark reads on its row in both themes, on the selection colour too: most of
// what it draws stands clearly lighter or darker than the row behind it.
TEST_F(WalletDialogsTest, APendingRequestsMarkReadsOnItsRowSelectedOrNot) {
    // A guard object and not a last line, because a failed ASSERT leaves the test early and the
    // dark theme would otherwise stay on the shared application.
    struct LightTheme {
        ~LightTheme() { apply_light_theme(*qApp); }
    } restore;
    for (const char* theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        config->set_key("qt_gui_color_theme", theme, false);
        EXPECT_EQ(apply_colour_theme(*config, current_platform(), *qApp),
                  std::string(theme) == "dark");
        // The theme is part of the name, so each round has its own wallet and starts with no saved
        // requests.
        MavrinWindow* w = open_restored(std::string("pending-") + theme, kTestSeed);
        w->show();
        w->activateWindow();
        // Selections may be drawn in other colours while a window is inactive, so the test waits
        // until it is active before taking pictures.
        ASSERT_TRUE(QTest::qWaitForWindowActive(w));
        w->tabs->setCurrentWidget(w->receive_tab);
        // Two requests, because saving selects the row just saved: one row is then selected and
        // the other is not, which gives both backgrounds in one pass.
        for (const char* memo : {"First", "Second"}) {
            w->new_request_button->click();
            QTest::keyClicks(w->receive_message_e, memo);
            QTest::keyClicks(w->receive_amount_e, "0.01");
            w->save_request_button->click();
        }
        RequestList* list = w->request_list;
        ASSERT_EQ(list->model()->rowCount(), 2);
        list->setFocus();
        QCoreApplication::processEvents();
        int selected_rows = 0;
        for (int row = 0; row < 2; ++row) {
            const QModelIndex at = list->model()->index(row, RequestList::status);
            const bool selected = list->selectionModel()->isRowSelected(row, {});
            SCOPED_TRACE(selected ? "selected" : "not selected");
            selected_rows += selected;
            ASSERT_FALSE(at.data(Qt::DecorationRole).value<QIcon>().isNull());
            const QRect cell = list->visualRect(at);
            ASSERT_FALSE(cell.isEmpty());
            // `visualRect` answers in viewport coordinates, so the viewport is what gets grabbed
            // and not the list with its header.
            const QImage shot = list->viewport()->grab(cell).toImage();
            // The commonest colour in the cell is taken as the background, which works for plain
            // and selected rows without knowing the theme's palette.
            const QColor back = commonest_colour(shot, shot.rect());
            // The mark stands at the cell's start, before the status text. Its solid pixels, as
            // the icon is drawn on a plain row, are what must stay readable.
            const int side =
                list->iconSize().isValid()
                    ? list->iconSize().width()
                    : list->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, list);
            const QImage mark = at.data(Qt::DecorationRole)
                                    .value<QIcon>()
                                    .pixmap(side, side)
                                    .toImage()
                                    .convertToFormat(QImage::Format_ARGB32);
            // Counts the pixels with an alpha of at least 160 out of 255. Fainter ones, such as
            // smoothed edges, blend into the row and are not expected to stand out.
            int solid = 0;
            for (int y = 0; y < mark.height(); ++y)
                for (int x = 0; x < mark.width(); ++x)
                    solid += qAlpha(mark.pixel(x, y)) >= 160;
            // Counts pixels whose lightness, on a scale of 0 to 255, is at least 60 away from the
            // background. Only the icon's width plus 5 columns is scanned, to keep most of the
            // status text out, and never past the picture's edge.
            int clear = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < std::min(side + 5, shot.width()); ++x)
                    clear +=
                        std::abs(QColor(shot.pixel(x, y)).lightness() - back.lightness()) >= 60;
            // An icon with hardly any solid pixels would make the ratio below meaningless: with 0
            // solid pixels, 0 >= 0 would pass.
            ASSERT_GT(solid, 20);
            // Four fifths in whole numbers: with 100 solid pixels, at least 80 must stand out.
            EXPECT_GE(clear * 10, solid * 8)
                << clear << " of " << solid << " pixels on " << sstr(back.name());
        }
        // Confirms that the loop really saw one selected and one plain row.
        EXPECT_EQ(selected_rows, 1);
        w->close();
    }
}

TEST_F(WalletDialogsTest, ClearPastTheGapAsksBeforeDerivingAndNonDeterministicSaysSo) {
    MavrinWindow* w = open_restored("gap", kTestSeed);
    auto wallet = w->wallet();
    const auto receiving = wallet->get_receiving_addresses();
    wallet->set_frozen_state(receiving, true); // no fresh address left
    w->receive_message_e->setText("kept");
    // Declining must leave the form as it was, the typed description included.
    scripted.prompts.answer_box(QMessageBox::No);
    w->new_payment_request();
    EXPECT_TRUE(scripted.prompts.boxes.back().text.endsWith("Create anyway?"));
    EXPECT_EQ(w->receive_message_e->text(), "kept");

    scripted.prompts.answer_box(QMessageBox::Yes);
    w->new_payment_request();
    ASSERT_TRUE(w->receive_address.has_value());
    // The new address is none of the old ones, and the size check below shows that exactly one was
    // derived.
    EXPECT_EQ(std::count(receiving.begin(), receiving.end(), *w->receive_address), 0);
    EXPECT_EQ(wallet->get_receiving_addresses().size(), receiving.size() + 1);
    EXPECT_EQ(w->receive_message_e->text(), "");

    MavrinWindow* imported =
        open_restored("imported", "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn");
    // Every address is frozen here too, but keys imported one by one cannot lead to further ones,
    // so the window explains this and does not ask.
    imported->wallet()->set_frozen_state(imported->wallet()->get_addresses(), true);
    scripted.prompts.answer_box(kOk);
    imported->new_payment_request();
    EXPECT_EQ(scripted.prompts.boxes.back().text,
              "No more addresses in your wallet. You are using a non-deterministic wallet, "
              "which cannot create new addresses. If you want to create new addresses, use a "
              "deterministic wallet instead.");
}

TEST_F(WalletDialogsTest, AUsedAddressIsReplacedUnlessChangeIsOff) {
    MavrinWindow* w = open_restored("used", kTestSeed);
    auto wallet = w->wallet();
    const Address first = *w->receive_address;
    // Freezing is a quick way to make the address unfit for a new request, with no transaction
    // needed.
    wallet->set_frozen_state({first}, true);
    w->check_and_reset_receive_address_if_needed();
    // The replacement may come a moment after the call, hence the wait. The new address must not
    // be a frozen one.
    ASSERT_TRUE(wait_until([&] { return w->receive_address != first; }));
    EXPECT_FALSE(wallet->is_frozen(*w->receive_address));

    // Change is switched off in storage and loaded again before the window exists, so the window
    // never sees the setting on.
    MavrinWindow* off = open_restored("nochange", kTestSeed, std::nullopt, [](Abstract_Wallet& x) {
        x.storage().put("use_change", false);
        x.load_from_storage();
    });
    // Checks that the hook took effect. Otherwise an unchanged address below would say nothing
    // about this setting.
    ASSERT_FALSE(off->wallet()->use_change());
    const Address kept = *off->receive_address;
    off->wallet()->set_frozen_state({kept}, true);
    off->check_and_reset_receive_address_if_needed();
    QTest::qWait(400); // two rate periods: nothing may run
    EXPECT_EQ(*off->receive_address, kept);
}

TEST_F(WalletDialogsTest, AWalletWithoutPasswordSignsItsRequestsWithoutAPrompt) {
    MavrinWindow* w = open_restored("signed", kTestSeed);
    auto wallet = w->wallet();
    const Address alias_addr = wallet->get_receiving_addresses().at(3);
    config->set_key("alias", "alice@example.com");
    // Set by hand so that no alias lookup is needed. The first part is an address of this same
    // wallet, so the wallet has the key to sign with.
    w->alias_info = std::tuple{alias_addr, std::string("alice@example.com"), true};
    const Address shown = *w->receive_address;
    w->receive_message_e->setText("Invoice 7");
    w->save_payment_request(); // a prompt would fail the test: none is scripted
    EXPECT_TRUE(scripted.prompts.password_messages.empty());
    const auto req = wallet->get_payment_request(shown, *config);
    ASSERT_TRUE(req.has_value());
    // The saved request carries both the alias name and a signature. The empty defaults make an
    // absent field fail the checks without throwing.
    EXPECT_EQ(req->data.value("name", std::string()), "alice@example.com");
    EXPECT_FALSE(req->data.value("sig", std::string()).empty());
    const QString uri = w->get_request_URI(shown);
    EXPECT_TRUE(uri.contains("&name=alice@example.com&sig=")) << uri.toStdString();

    const fs::path out = dir.path() / "request.bip70";
    scripted.prompts.answer_path(qstr(out.string()));
    scripted.prompts.answer_box(kOk);
    w->export_payment_request(shown);
    EXPECT_EQ(scripted.prompts.boxes.back().text, "Request saved successfully");
    const auto data = read_whole_file(out);
    ASSERT_TRUE(data.has_value());
    // Parses the written bytes back, so the file is judged by whether it reads as a payment
    // request with the same memo and not by its exact bytes.
    paymentrequest::PaymentRequest pr(bytes(data->begin(), data->end()));
    EXPECT_FALSE(pr.error.has_value()) << pr.error.value_or("");
    EXPECT_EQ(pr.get_memo(), "Invoice 7");
}

} // namespace
} // namespace zelvar::qt::test
