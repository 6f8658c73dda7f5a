// Loading outside transactions into a wallet window: the parse with the wallet's coin values,
// the ".txn" file, a scanned QR text, and the fetch by id against an index server, whose
// answer must be the transaction asked for.

#include <fstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QInputDialog>
#include <QLabel>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/pumped_network.h"
#include "tests/zelvar_gui/qt/fixtures/send_fixture.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar_gui/qt/core/tx_loading.h"
#include "zelvar_gui/qt/dialogs/transaction_dialog.h"
#include "zelvar_gui/qt/toolkit/qr_camera.h"
#include "zelvar_gui/qt/toolkit/qr_text_edit.h"

namespace zelvar::qt::test {
namespace {

using zelvar::test::TempDir;
using zelvar::test::test_pubkey;
using zelvar::test::TxBuilder;

// Loads transactions from outside the wallet at two levels: direct calls of the core functions,
// which need no window, and a wallet window whose boxes and choosers are answered by scripted
// prompts. Most transactions come from spending(), which puts a known coin first and a foreign one
// second, so a correct load gives input 0 a value and leaves input 1 without one. In the window
// tests an answer is queued before the call that asks for it, and dialogs are then found by
// transaction id among the application's top-level widgets. The fetch tests add an index server
// and wait for results through the event loop.
const std::string kForeignHash(64, 'f');

// A transaction spending `coin` and one foreign coin.
TxBuilder spending(const Coin& coin) {
    TxBuilder b;
    // The tests read this input as inputs()[0] and the foreign one as inputs()[1], so the order
    // must stay. The key is test_pubkey(7) whichever coin is passed; what ties the input to the
    // coin is its previous hash and index.
    b.add_p2pkh_input(coin.prevout_hash, coin.prevout_n, test_pubkey(7));
    b.add_p2pkh_input(kForeignHash, 3, test_pubkey(8));
    b.add_output(Address::from_pubkey(test_pubkey(9)), 1000);
    return b;
}

// Wraps the hex in the JSON object of a ".txn" file. The window's file tests need this form,
// because a file with bare hex is refused there.
std::string txn_text(const std::string& hex) {
    return nlohmann::json{{"hex", hex}, {"complete", true}, {"final", false}}.dump(4) + "\n";
}

TEST(LoadTransaction, ReadsHexOrTxnTextAndFillsTheValuesOfKnownCoins) {
    // Hash and index are the outpoint that spending() puts into input 0; the value 123456 has to
    // come from this coin, since a serialized P2PKH input carries no amount.
    const Coin coin{.address = Address::from_pubkey(test_pubkey(7)),
                    .value = 123456,
                    .prevout_hash = std::string(64, 'a'),
                    .prevout_n = 1,
                    .height = 5,
                    .coinbase = false,
                    .is_frozen_coin = false,
                    .slp_token = std::nullopt};
    const TxBuilder b = spending(coin);
    const std::pair<const char*, std::string> good[] = {
        {"plain hex", b.hex()},
        {"hex among blanks", "  \n" + b.hex() + "\n "},
        {".txn object", txn_text(b.hex())},
    };
    for (const auto& [what, text] : good) {
        SCOPED_TRACE(what);
        const auto tx = core::load_transaction(text, false, {coin});
        EXPECT_EQ(tx->txid(), b.txid());
        ASSERT_EQ(tx->inputs().size(), 2u);
        EXPECT_EQ(tx->inputs()[0].value, 123456);
        EXPECT_FALSE(tx->inputs()[1].value) << "a foreign input has no known value";
    }
    // Without the coin nothing is filled in.
    EXPECT_FALSE(core::load_transaction(b.hex(), false, {})->inputs()[0].value);

    // The cut case keeps 60 hex digits, which is 30 bytes: 4 of version, 1 of input count and 25
    // of the 32 bytes of the first previous hash. "00ff" ends even inside the version.
    const std::pair<const char*, std::string> bad[] = {
        {"words", "not a transaction"},
        {"blank", "  "},
        {"object without hex", R"({"complete": true})"},
        {"short hex", "00ff"},
        {"cut transaction", b.hex().substr(0, 60)},
    };
    for (const auto& [what, text] : bad) {
        SCOPED_TRACE(what);
        // The kind of exception is left open here; the window tests check what the user is told.
        EXPECT_ANY_THROW(core::load_transaction(text, false, {coin}));
    }
}

TEST(LoadTransaction, AFetchedTransactionMustBeTheOneAskedFor) {
    TxBuilder a;
    a.add_p2pkh_input(kForeignHash, 0, test_pubkey(1));
    a.add_output(Address::from_pubkey(test_pubkey(2)), 5000);
    // A copy that differs in its locktime alone. The txid hashes the whole serialization, so this
    // is a well-formed transaction with another id.
    TxBuilder other = a;
    other.set_locktime(7);

    // An id may be typed in upper case or pasted with blanks around it; the comparison must ignore
    // both, while a real difference still has to be refused.
    const std::string upper = QString::fromStdString(a.txid()).toUpper().toStdString();
    for (const std::string& asked : {a.txid(), upper, " " + a.txid() + "\n"})
        EXPECT_EQ(core::fetched_transaction(a.hex(), asked, false)->txid(), a.txid()) << asked;
    // The message is compared as well as the type, so an Error raised for some other reason, such
    // as a failed parse, does not pass for the refusal.
    try {
        core::fetched_transaction(other.hex(), a.txid(), false);
        ADD_FAILURE() << "another transaction was taken";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "The server returned a different transaction.");
    }
}

TEST(ImportPieces, EachPieceAtWhiteSpaceIsAddedOrRecordedWithItsError) {
    // Stands in for a key or address import with three outcomes: a throw for pieces starting with
    // "bad", an empty string for "known", and the piece with "!" added for the rest.
    auto importer = [](const std::string& piece) -> std::string {
        if (piece.starts_with("bad"))
            throw ValueError("cannot read " + piece);
        return piece == "known" ? std::string() : piece + "!";
    };
    struct Case {
        const char* text;
        std::vector<std::string> added, failed, errors;
    };
    // The last text splits into a, bad1, known, c and bad2; runs of blanks, tabs and line ends
    // make no empty pieces. "known" returns an empty string and still counts as added, and a
    // failure does not stop the pieces after it. Each error line is the piece, a colon and the
    // exception's text.
    const Case cases[] = {
        {"", {}, {}, {}},
        {" \n\t ", {}, {}, {}},
        {"a b", {"a!", "b!"}, {}, {}},
        {"a\n\nbad1\t known  c\r\nbad2",
         {"a!", "", "c!"},
         {"bad1", "bad2"},
         {"bad1: cannot read bad1", "bad2: cannot read bad2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const core::ImportTally t = core::import_pieces(c.text, importer);
        EXPECT_EQ(t.added, c.added);
        EXPECT_EQ(t.failed, c.failed);
        EXPECT_EQ(t.errors, c.errors);
    }
}

// ---------------------------------------------------------------------------------------------
// The window

// A window that keeps the URIs handed to the Send tab.
class UriWatchingWindow : public MavrinWindow {
  public:
    using MavrinWindow::MavrinWindow;
    // Does not call the base method, so the send form stays untouched and the tests see the exact
    // text that was handed over.
    void pay_to_URI(const QString& uri) override { uris.push_back(uri); }
    std::vector<QString> uris;
};

// Looks through the whole application, so dialogs of earlier tests in the same process are found
// too; hidden ones are passed over.
std::vector<TxDialog*> open_tx_dialogs() {
    std::vector<TxDialog*> out;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<TxDialog*>(widget); d && d->isVisible())
            out.push_back(d);
    return out;
}

void close_tx_dialogs() {
    // The loop runs over a list made beforehand, so closing a dialog cannot disturb the walk over
    // the widgets.
    for (TxDialog* d : open_tx_dialogs())
        d->done(0);
    // Runs deletions that closing may have posted now, instead of leaving them to a later event
    // loop where the window may be gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The one open transaction dialog showing `txid` (dialogs an earlier test of the same process
// left open do not count).
TxDialog* shown(const std::string& txid) {
    TxDialog* found = nullptr;
    for (TxDialog* d : open_tx_dialogs())
        if (d->tx->txid() == txid) {
            // Two dialogs for one id give null, so showing a transaction twice fails a test just
            // as not showing it does.
            if (found)
                return nullptr;
            found = d;
        }
    return found;
}

// Opens a UriWatchingWindow on a funded wallet and keeps one of its coins for the tests to spend.
class TxLoadingWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        config = SimpleConfig::create({{"zelvar_path", (dir.path() / "data").string()}});
        MavrinWindow::Services services;
        services.network = std::make_shared<FakeNetworkView>();
        harness = std::make_unique<WindowHarness>(config, services);
        // Has to be set before the window is opened: the static_cast below relies on the harness
        // having built this class.
        harness->make_window = [](MavrinGui& g, std::shared_ptr<Abstract_Wallet> wallet,
                                  MavrinWindow::Services s) -> MavrinWindow* {
            return new UriWatchingWindow(g, std::move(wallet), std::move(s));
        };
        wallet = funded_wallet(dir.path() / "w", {60'000'000, 40'000'000});
        w = static_cast<UriWatchingWindow*>(harness->open(wallet));
        ASSERT_NE(w, nullptr);
        // Picks the coin by its value, so the test does not depend on the order in which the
        // wallet lists its coins.
        for (const Coin& c : wallet->get_utxos())
            if (c.value == 60'000'000)
                coin = c;
        ASSERT_TRUE(coin);
    }
    void TearDown() override {
        // Transaction dialogs go first, while the window and wallet they were opened from still
        // exist; then the harness is dropped ahead of the other members.
        close_tx_dialogs();
        harness.reset();
    }

    // Answers the next box and runs `call`; the box asked.
    template <class F> MsgBoxSpec box_of(F call) {
        // The answer is queued before the call because the box is asked for during it. The count
        // must rise by exactly one, so a missing box and a second box both fail. These are EXPECT
        // checks, since ASSERT cannot be used in a function that returns a value; the empty spec
        // avoids reading back() of an empty list.
        const size_t before = scripted.prompts.boxes.size();
        scripted.prompts.answer_box(QMessageBox::Ok);
        call();
        EXPECT_EQ(scripted.prompts.boxes.size(), before + 1);
        return scripted.prompts.boxes.empty() ? MsgBoxSpec{} : scripted.prompts.boxes.back();
    }

    // Declared first and so destroyed last: the wallet and config files stay in place until the
    // objects using them are gone.
    TempDir dir;
    std::shared_ptr<SimpleConfig> config;
    ScriptedScope scripted;
    std::unique_ptr<WindowHarness> harness;
    std::shared_ptr<Abstract_Wallet> wallet;
    UriWatchingWindow* w = nullptr;
    std::optional<Coin> coin;
};

TEST_F(TxLoadingWindow, FromTextShowsTheTransactionWithTheWalletsInputValue) {
    const TxBuilder b = spending(*coin);
    // Registered before the dialog is opened, because the next call on the window runs it and this
    // callback is what fills it in and accepts it.
    when_modal([&](QWidget* modal) {
        EXPECT_EQ(modal->windowTitle(), "Input raw transaction");
        auto* edit = modal->findChild<ScanQRTextEdit*>();
        ASSERT_NE(edit, nullptr);
        edit->setPlainText(qstr(txn_text(b.hex())));
        static_cast<QDialog*>(modal)->accept();
    });
    w->do_process_from_text();
    TxDialog* d = shown(b.txid());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->tx->inputs()[0].value, 60'000'000);
    EXPECT_FALSE(d->tx->inputs()[1].value);
    EXPECT_TRUE(scripted.prompts.boxes.empty());
}

TEST_F(TxLoadingWindow, UnreadableTextAndFilesGetTheirBoxes) {
    // Hex digits with a blank in the middle: no JSON, and far too short for a transaction in any
    // reading.
    const MsgBoxSpec text_box = box_of([&] { EXPECT_EQ(w->tx_from_text("cafe beef"), nullptr); });
    EXPECT_EQ(text_box.text, "Zelvar was unable to parse your transaction");
    EXPECT_EQ(std::get<QMessageBox::Icon>(text_box.icon), QMessageBox::Critical);

    const TxBuilder b = spending(*coin);
    // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is handed to the window.
    auto write = [&](const char* name, const std::string& content) {
        const auto path = dir.path() / name;
        std::ofstream(path) << content;
        return qstr(path.string());
    };
    // Bare hex is fine as pasted text but not as a file, whose content must be JSON.
    const std::pair<const char*, QString> refused[] = {
        {"bare hex", write("bare.txn", b.hex())},
        {"not JSON", write("words.txn", "a transaction")},
        {"missing", qstr((dir.path() / "absent.txn").string())},
    };
    for (const auto& [what, path] : refused) {
        SCOPED_TRACE(what);
        const MsgBoxSpec box = box_of([&] { w->do_process_from_file(path); });
        EXPECT_EQ(box.title, "Unable to read file or no transaction found");
        EXPECT_TRUE(box.text.startsWith("Zelvar was unable to open your transaction file\n"))
            << sstr(box.text);
        // Longer than the fixed first line, which means that a reason follows it.
        EXPECT_GT(box.text.size(),
                  QString("Zelvar was unable to open your transaction file\n").size());
        EXPECT_TRUE(open_tx_dialogs().empty());
    }
    // A JSON file that holds no transaction is read, then refused by the parse.
    const MsgBoxSpec parse_box = box_of([&] { w->do_process_from_file(write("empty.txn", "{}")); });
    EXPECT_EQ(parse_box.text, "Zelvar was unable to parse your transaction");
}

TEST_F(TxLoadingWindow, FromFileAsksForATxnFileAndShowsIt) {
    const TxBuilder b = spending(*coin);
    const auto path = dir.path() / "signed.txn";
    std::ofstream(path) << txn_text(b.hex());
    // The path is queued for the chooser that opens when no file name is passed.
    scripted.prompts.answer_path(qstr(path.string()));
    w->do_process_from_file();
    ASSERT_EQ(scripted.prompts.choosers.size(), 1u);
    EXPECT_EQ(scripted.prompts.choosers[0].title, "Select your transaction file");
    EXPECT_EQ(scripted.prompts.choosers[0].filter, "*.txn");
    TxDialog* d = shown(b.txid());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->tx->inputs()[0].value, 60'000'000);

    // A cancelled chooser does nothing.
    close_tx_dialogs();
    // An empty optional plays the user closing the chooser without a file; the result is null,
    // with no error box.
    scripted.prompts.answer_path(std::nullopt);
    EXPECT_EQ(w->read_tx_from_file(), nullptr);
    EXPECT_TRUE(scripted.prompts.boxes.empty());
}

TEST_F(TxLoadingWindow, AScannedTextIsAPaymentURIOrBase43OfATransaction) {
    const QString prefix = qstr(net().CASHADDR_PREFIX);
    const QString uri = prefix + ":qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a?amount=0.1";
    // The prefix must be recognised in both cases, and the text must arrive as scanned, without
    // being turned to lower case.
    for (const QString& text : {uri, uri.toUpper()}) {
        w->on_qr_result(text);
        ASSERT_FALSE(w->uris.empty());
        EXPECT_EQ(w->uris.back(), text);
    }
    EXPECT_EQ(w->uris.size(), 2u);
    EXPECT_TRUE(open_tx_dialogs().empty());

    const TxBuilder b = spending(*coin);
    // The hex is turned into raw bytes and those into base 43 text, so the decoded transaction has
    // the same id.
    w->on_qr_result(qstr(base_encode(bfh(b.hex()), 43)));
    TxDialog* d = shown(b.txid());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->tx->inputs()[0].value, 60'000'000);
    close_tx_dialogs();

    // Without the payment prefix the text goes to the base 43 decoding, and that decoder's
    // complaint is what the box shows.
    const MsgBoxSpec box = box_of([&] { w->on_qr_result("not base 43!"); });
    EXPECT_TRUE(box.text.contains("Forbidden character")) << sstr(box.text);
    EXPECT_TRUE(open_tx_dialogs().empty());
    // Still the two from the loop above: neither the transaction nor the unreadable text was taken
    // for a payment.
    EXPECT_EQ(w->uris.size(), 2u);
}

// A camera that reports one scripted result as soon as it starts.
class ScriptedCamera : public QrCameraSupport {
  public:
    struct Dialog : QrCameraDialog {
        Dialog(QWidget* parent, ScriptedCamera& owner) : QrCameraDialog(parent), owner_(owner) {}
        // Counts the attempt before it can fail or be held, so scans also includes starts that
        // gave no result. A failing start wins over a held one.
        void start_scan(const QString&) override {
            ++owner_.scans;
            if (owner_.fail_start)
                throw std::runtime_error("no camera here");
            if (owner_.hold)
                return;
            // Reports from the event loop after start_scan has returned, as a real camera would,
            // and reads the owner's fields at that moment. With the dialog as context the call is
            // dropped if the dialog is destroyed first.
            QTimer::singleShot(
                0, this, [this] { emit qr_finished(owner_.success, owner_.error, owner_.result); });
        }
        ScriptedCamera& owner_;
    };
    bool warn_if_unavailable(QWidget*) override { return false; }
    QrCameraDialog* make_dialog(QWidget* parent) override { return new Dialog(parent, *this); }

    bool success = true;
    QString error;
    QString result;
    bool fail_start = false;
    // Keeps a scan open with no result until the test itself emits qr_finished.
    bool hold = false;
    int scans = 0;
};

TEST_F(TxLoadingWindow, FromQRCodeHandsTheCamerasResultOn) {
    auto camera = std::make_shared<ScriptedCamera>();
    set_qr_camera_support(camera);
    const QString uri = qstr(net().CASHADDR_PREFIX) + ":qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";
    camera->result = uri;
    w->read_tx_from_qrcode();
    EXPECT_TRUE(wait_until([&] { return !w->uris.empty(); }));
    EXPECT_EQ(w->uris, std::vector<QString>{uri});

    // An empty result does nothing; a failure shows its text.
    camera->result.clear();
    w->read_tx_from_qrcode();
    // The condition never holds, so this just runs the event loop for 100 ms and gives an unwanted
    // box time to appear.
    wait_until([] { return false; }, 100);
    EXPECT_TRUE(scripted.prompts.boxes.empty());
    camera->success = false;
    camera->error = "the camera broke";
    scripted.prompts.answer_box(QMessageBox::Ok);
    w->read_tx_from_qrcode();
    EXPECT_TRUE(wait_until([&] { return !scripted.prompts.boxes.empty(); }));
    EXPECT_EQ(scripted.prompts.boxes.back().text, "the camera broke");

    // While a scan is open another is not started; a camera that cannot start says why.
    camera->hold = true;
    w->read_tx_from_qrcode();
    const int scans = camera->scans;
    w->read_tx_from_qrcode();
    EXPECT_EQ(camera->scans, scans);
    // Ends the held scan from outside; while it counts as open, the next read would not reach the
    // camera.
    for (QrCameraDialog* d : w->findChildren<QrCameraDialog*>())
        emit d->qr_finished(false, {}, {});
    camera->hold = false;
    camera->fail_start = true;
    // The throw comes out of start_scan itself, so the box appears during the call and needs no
    // waiting. The count of one more scan then shows that the earlier one had been let go.
    const MsgBoxSpec box = box_of([&] { w->read_tx_from_qrcode(); });
    EXPECT_EQ(box.text, "no camera here");
    EXPECT_EQ(camera->scans, scans + 1);
    set_qr_camera_support(nullptr);
}

TEST_F(TxLoadingWindow, FromTheBlockchainOfflineOnlyWarns) {
    // The id is well formed, so the lack of a network is what stops the lookup.
    const MsgBoxSpec box = box_of([&] { w->do_process_from_txid(std::string(64, 'a')); });
    EXPECT_EQ(box.title, "Offline");
    EXPECT_TRUE(open_tx_dialogs().empty());
}

// The same window with a network on an index server, run pass by pass on a thread of the test.
class TxFetchWindow : public TxLoadingWindow {
  protected:
    void SetUp() override {
        // Built before the window, but attached only after the base SetUp, which creates the
        // harness holding the daemon. The payment of 70,000 sat then gives the server a
        // transaction to hand out; its id is kept in paid.
        online = std::make_unique<PumpedNetwork>(dir.path() / "net");
        TxLoadingWindow::SetUp();
        harness->daemon().online = online->net->network;
        paid = online->chain.pay(Address::from_pubkey(test_pubkey(4)).to_script(), 70'000);
    }
    void TearDown() override {
        // The window goes before the network it was given.
        TxLoadingWindow::TearDown();
        online.reset();
    }

    // Waits for the fetch to end in a box; the box.
    MsgBoxSpec fetch_box(const std::string& txid) {
        scripted.prompts.answer_box(QMessageBox::Ok);
        w->do_process_from_txid(txid);
        // Returns as soon as there is a box, so the list must be empty on entry; otherwise an
        // older box would be taken for this fetch's answer.
        EXPECT_TRUE(wait_until([&] { return !scripted.prompts.boxes.empty(); }, 20000));
        return scripted.prompts.boxes.empty() ? MsgBoxSpec{} : scripted.prompts.boxes.back();
    }

    std::unique_ptr<PumpedNetwork> online;
    std::string paid;
};

TEST_F(TxFetchWindow, TheAskedTransactionIsShownWithItsDescription) {
    w->do_process_from_txid(paid, nullptr, "the description");
    ASSERT_TRUE(wait_until([&] { return shown(paid) != nullptr; }, 20000));
    EXPECT_EQ(shown(paid)->desc_label()->text(), "Description: the description");
    // Needed before the second lookup: with the first dialog left open the wait would end at once,
    // and a second one for the same id would make shown() return null.
    close_tx_dialogs();

    // Without an id it is asked for.
    when_modal([&](QWidget* modal) {
        auto* input = qobject_cast<QInputDialog*>(modal);
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->windowTitle(), "Lookup transaction");
        EXPECT_EQ(input->labelText(), "Transaction ID:");
        // Blanks around the typed id must not matter.
        input->setTextValue(qstr(" " + paid + " "));
        input->accept();
    });
    w->do_process_from_txid();
    EXPECT_TRUE(wait_until([&] { return shown(paid) != nullptr; }, 20000));
    EXPECT_TRUE(scripted.prompts.boxes.empty());
}

TEST_F(TxFetchWindow, AnotherTransactionOrAFailureIsRefusedWithTheReason) {
    TxBuilder other;
    other.add_p2pkh_input(kForeignHash, 0, test_pubkey(1));
    other.add_output(Address::from_pubkey(test_pubkey(2)), 5000);
    // The server now answers with a valid transaction of another id, so only the comparison with
    // the requested id can refuse it.
    online->net->server->override_reply("blockchain.transaction.get", {{"result", other.hex()}});
    EXPECT_EQ(fetch_box(paid).text,
              "Error retrieving transaction:\nThe server returned a different transaction.");
    EXPECT_TRUE(open_tx_dialogs().empty());

    // fetch_box() needs an empty list, or it would return the box of the first half.
    scripted.prompts.boxes.clear();
    // The server's own wording does not reach the user: the box carries a fixed sentence for this
    // error instead.
    online->net->server->override_reply(
        "blockchain.transaction.get",
        {{"error", {{"code", 2}, {"message", "daemon error: No such mempool transaction"}}}});
    EXPECT_EQ(fetch_box(paid).text,
              "Error retrieving transaction:\nNo such mempool or blockchain transaction exists.");
    EXPECT_TRUE(open_tx_dialogs().empty());
}

} // namespace
} // namespace zelvar::qt::test
