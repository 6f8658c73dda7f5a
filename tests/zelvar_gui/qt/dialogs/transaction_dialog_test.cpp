// The transaction dialog against a recording window: the four kinds of transaction it shows,
// the ".txn" file and the Base43 QR text read back, the panes without widgets, the actions,
// the Cash Accounts hand-over, the input-data download and the close path.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRawFont>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "tests/fixtures/history_fixture.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fixtures/fake_tabs_host.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/send_fixture.h"
#include "zelvar/base/qrreader.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/formatting.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/core/tx_exchange.h"
#include "zelvar_gui/qt/core/tx_panes.h"
#include "zelvar_gui/qt/dialogs/transaction_dialog.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/toolkit/main_thread_dispatch.h"
#include "zelvar_gui/qt/toolkit/qrcode_widget.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt::test {
namespace {

using zelvar::test::HistoryFixture;
using zelvar::test::read_file;
using zelvar::test::TempDir;
using zelvar::test::TxBuilder;
using zelvar::test::UtcCLocale;

// A fetch that runs only when the test says so.
class FakeFetcher : public TxInputFetcher {
  public:
    // One captured call to fetch. The callbacks are kept unfired, so a test plays the network
    // itself: it calls progress or done at the moment it wants, or after the dialog has gone.
    struct Run {
        Transaction::FetchDone done;
        Transaction::FetchProgress progress;
        bool force = false;
        bool use_network = false;
    };
    // Records the request and reports success without touching the transaction. No input value
    // ever arrives through this fetcher, so a fee that was unknown before done() is still unknown
    // after it.
    bool fetch(Transaction&, const std::shared_ptr<Abstract_Wallet>&, Transaction::FetchDone done,
               Transaction::FetchProgress progress, bool force, bool use_network) override {
        runs.push_back({std::move(done), std::move(progress), force, use_network});
        return true;
    }
    // Only counts the request. The stored callbacks stay callable after a cancel, which lets a
    // test deliver a late result to a closed dialog.
    bool cancel(Transaction&) override {
        ++cancels;
        return true;
    }
    // It has to be a container whose push_back leaves existing elements in place. While
    // runs[0].done() is executing, the dialog may call fetch and append runs[1]; a vector could
    // reallocate then and destroy the function that is still running.
    std::deque<Run> runs; // a done callback may start the next run
    int cancels = 0;
};

// A network that is there and does nothing: the wallet then offers to broadcast.
class IdleNetwork : public WalletNetwork {
  public:
    void trigger_callback(const std::string&, const CallbackArgs&) override {}
    bool has_callbacks(const std::string&) const override { return false; }
    // A fixed height, so that whatever the wallet derives from the chain tip gives the same result
    // on each run.
    int get_local_height() const override { return HistoryFixture::stored_height; }
};

// Hand-driven time shared by the clock and the scheduler. Both closures capture this object by
// pointer, so it has to outlive the dialogs that hold them; the fixture deletes its dialogs in
// TearDown, before its members go.
struct FakeTimers {
    // Counted in seconds, while the delays given to the scheduler are in milliseconds. The start
    // value is away from zero, so a time of 0 cannot be mistaken for the present moment.
    double now = 1000;
    std::vector<std::pair<int, std::function<void()>>> pending;
    Clock clock() {
        return [this] { return now; };
    }
    // Only queues the call. The delay is stored beside the function for tests to compare, and
    // nothing runs until advance() is called.
    Scheduler scheduler() {
        return
            [this](int ms, std::function<void()> fn) { pending.emplace_back(ms, std::move(fn)); };
    }
    // Advances the clock and runs what fell due.
    void advance(double seconds) {
        // The clock moves before the callbacks run, so an update that reads the time sees the new
        // value. The stored delays are not compared with the step: whatever is pending runs, and
        // the test picks a step that matches the delay it expects.
        now += seconds;
        // The queue is taken out before the loop because a callback may schedule again. Its new
        // entry lands in the emptied vector and waits for the next advance(), instead of growing
        // the container being walked.
        auto due = std::move(pending);
        pending.clear();
        for (auto& [ms, fn] : due)
            fn();
    }
};

// Common ground for the dialog tests: a wallet with known history, a recording host in place of
// the main window, and hand-driven time, fetches and Cash Accounts hand-overs. Tests set the
// host's answers first, then call open(), because the dialog may already start a fetch or a
// hand-over while it is being opened.
class TxDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The network goes in before any dialog exists, since the Broadcast button and the
        // download checkbox depend on the wallet having one when the dialog reads it.
        f.wallet->set_network(std::make_shared<IdleNetwork>());
        host = std::make_unique<FakeTabsHost>(
            SimpleConfig::create({{"zelvar_path", (dir / "data").string()}}), f.wallet);
    }

    // Input records of own coins, completed by the wallet for signing.
    TxInput own_input(const std::string& hash, uint32_t n) {
        // Looks the coin up among the wallet's unspent outputs by transaction hash and output
        // index, so a spent or unknown outpoint is not found.
        for (const Coin& c : f.wallet->get_utxos())
            if (c.prevout_hash == hash && c.prevout_n == n)
                return f.wallet->add_input_info(c);
        // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. The
        // test is marked failed and goes on with an empty input.
        ADD_FAILURE() << "no coin " << hash << ":" << n;
        return {};
    }
    // Spends one own coin and carries no signature, which makes it the simplest transaction the
    // wallet can still sign.
    TransactionPtr unsigned_tx() {
        return Transaction::from_io({own_input(f.h2, 1)}, {{TYPE_ADDRESS, f.foreign, 98000}});
    }
    // Two inputs each waiting for one signature, the first one signed.
    TransactionPtr partial_tx() {
        std::vector<TxInput> ins{own_input(f.h2, 1), own_input(f.h3, 0)};
        // 140 hex digits are 70 bytes, a length that is not taken for Schnorr; the Schnorr tests
        // use 130 digits, 65 bytes. The second input keeps no signature, so the status counts 1 of
        // 2.
        ins[0].signatures = {std::string(140, '3')};
        return Transaction::from_io(ins, {{TYPE_ADDRESS, f.foreign, 98000}});
    }
    // One input the wallet knows nothing of: its value must be downloaded.
    TransactionPtr unknown_input_tx() {
        // The previous transaction hash is made up, so the wallet has no record of the output
        // being spent and cannot work out the fee from its own history.
        return TxBuilder()
            .add_p2pkh_input(std::string(64, 'f'), 0, zelvar::test::test_pubkey(11))
            .add_output(f.foreign, 1000)
            .build();
    }
    // Complete, but neither its input nor its output belongs to the wallet. The dialog can
    // therefore broadcast it but has nothing to sign, and no amount of the wallet's to show.
    TransactionPtr foreign_tx() {
        return TxBuilder()
            .add_p2pkh_input(std::string(64, 'a'), 0, zelvar::test::test_pubkey(201))
            .add_output(f.foreign, 5000)
            .build();
    }

    // A dialog that already released itself has left a null QPointer, and deleting null does
    // nothing. The rest are deleted here because their seams capture the fixture and its timers,
    // which must still be alive at that point.
    void TearDown() override {
        for (const QPointer<TxDialog>& d : opened)
            delete d.data();
    }

    // The dialog closes itself with deleteLater: the test only watches it.
    TxDialog* open(const Transaction& tx, const QString& desc = {}, bool prompt = false) {
        // The seams replace the dialog's outside contacts: input fetching, time, delayed calls and
        // the Cash Accounts hand-over. They are passed to the constructor, so work the dialog
        // starts while it is being built already goes through the fakes.
        TxDialogSeams seams;
        seams.fetcher = fetcher;
        seams.clock = timers.clock();
        seams.scheduler = timers.scheduler();
        // Flattens a hand-over into one string such as "<txid>@<height> incomplete", so a test can
        // compare the number, order and content of the calls in a single expectation. The script
        // itself is not recorded.
        seams.cashacct_handover = [this](const std::string& txid, int height,
                                         const ScriptOutputPtr&, bool complete) {
            handovers.push_back(txid + "@" + std::to_string(height) +
                                (complete ? " complete" : " incomplete"));
        };
        auto* d = new TxDialog(tx, host.get(), desc, prompt, std::move(seams));
        // Tracked weakly: the dialog may delete itself, and this entry then turns null instead of
        // dangling.
        opened.emplace_back(d);
        return d;
    }

    // Declared first, so the time zone and locale are set before the wallet and the host are built
    // and are put back only after these are gone. The expected date and the decimal points rely on
    // it.
    UtcCLocale zone;
    HistoryFixture f;
    TempDir dir;
    std::unique_ptr<FakeTabsHost> host;
    std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
    FakeTimers timers;
    std::vector<std::string> handovers;
    std::vector<QPointer<TxDialog>> opened;
};

// ---------------------------------------------------------------------------------------------
// The four kinds of transaction

TEST_F(TxDialogTest, EachKindShowsItsStatusButtonsFileNameAndFileBytes) {
    // One row per kind of transaction. In these rows the freeze button reads singular with one
    // wallet coin and plural with none or two, and it is enabled only in the row with two own
    // unspent coins.
    struct Case {
        const char* name;
        TransactionPtr tx;
        std::string status;
        bool sign, broadcast;
        QString freeze_text;
        bool freeze_enabled;
        std::string file_name;
        bool complete;
    };
    // Built ahead of the table because its row needs the same object twice: as the transaction to
    // open and as the source of the first eight txid digits in the suggested file name.
    const TransactionPtr foreign = foreign_tx();
    const std::vector<Case> cases{
        {"unsigned", unsigned_tx(), "Status: Unsigned", true, false, "&Freeze Coin", false,
         "unsigned.txn", false},
        {"partial", partial_tx(), "Status: Partially signed (1/2)", true, false, "&Freeze Coins",
         true, "unsigned.txn", false},
        {"foreign", foreign, "Status: Signed", false, true, "&Freeze Coins", false,
         "signed_" + foreign->txid()->substr(0, 8) + ".txn", true},
        {"held", f.t2, "Status: 5 confirmations", false, false, "&Freeze Coin", false,
         "signed_" + f.h2.substr(0, 8) + ".txn", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = open(*c.tx);
        // Only the start is compared, because the label can go on after the status; for the held
        // transaction it also carries the block link.
        EXPECT_TRUE(d->status_label()->text().startsWith(qstr(c.status)))
            << sstr(d->status_label()->text());
        EXPECT_EQ(d->sign_button()->isEnabled(), c.sign);
        EXPECT_EQ(d->broadcast_button()->isEnabled(), c.broadcast);
        EXPECT_EQ(d->freeze_button()->text(), c.freeze_text);
        EXPECT_EQ(d->freeze_button()->isEnabled(), c.freeze_enabled);

        ScriptedScope scope;
        const auto path = dir / c.file_name;
        // The host answers the file dialog with this path. The name the dialog suggests is checked
        // separately through the recorded arguments, so a wrong suggestion is noticed even though
        // the file is still written here.
        host->save_file_name = qstr(path.string());
        scope.prompts.answer_box(QMessageBox::Ok);
        d->save();
        ASSERT_NE(host->last("getSaveFileName"), nullptr);
        EXPECT_EQ(host->last("getSaveFileName")->args,
                  (std::vector<std::string>{"Select where to save your signed transaction",
                                            c.file_name}));
        // A complete transaction must reach the file exactly as it was given. For an incomplete
        // one the reference is the transaction the dialog holds, and the check is that file and
        // dialog agree.
        const std::string hex = c.complete ? c.tx->str() : d->tx->str();
        if (c.complete) {
            EXPECT_EQ(d->tx->str(), c.tx->str()); // the network form as given
        }
        // Compared byte by byte, so four-space indentation, member order and the closing newline
        // are part of the format. "final" is true in each row, also for the transactions that
        // still lack signatures.
        EXPECT_EQ(read_file(path), "{\n    \"hex\": \"" + hex +
                                       "\",\n    \"complete\": " + (c.complete ? "true" : "false") +
                                       ",\n    \"final\": true\n}\n");
        EXPECT_TRUE(d->saved);
        // The scope is new for each case, so exactly one box means that this save reported success
        // once and raised no other message.
        ASSERT_EQ(scope.prompts.boxes.size(), 1u);
        EXPECT_EQ(scope.prompts.boxes[0].text, "Transaction saved successfully");

        // Read back as the window's loader reads it: trimmed JSON, the "hex" member.
        const std::string text = read_file(path);
        Transaction back(tx_from_str(QString::fromStdString(text).trimmed().toStdString()));
        EXPECT_EQ(back.serialize(), d->tx->serialize());
        EXPECT_EQ(back.is_complete(), c.complete);
    }
}

// In satoshis the expected amount is 900,000 and the fee 1,000. The fee text is checked only up to
// the opening bracket, which leaves what follows it free. The date is the UTC one, fixed by the
// fixture's zone.
TEST_F(TxDialogTest, HeldTransactionShowsItsBlockDateAmountAndFee) {
    auto d = open(*f.t2);
    EXPECT_EQ(d->tx_hash_edit()->text(), qstr(f.h2));
    EXPECT_TRUE(d->status_label()->text().contains("Mined in block: <a href=\"tx:" + qstr(f.h2) +
                                                   "\">101</a>"));
    EXPECT_EQ(d->date_label()->text(), "Date: 2020-09-13 12:36");
    EXPECT_EQ(d->amount_label()->text(), "Amount sent: 0.009 BCH");
    EXPECT_TRUE(d->fee_label()->text().startsWith("Fee: 0.00001 BCH ( "));

    auto unsigned_d = open(*unsigned_tx(), "to the shop");
    EXPECT_EQ(unsigned_d->tx_hash_edit()->text(), "Unknown");
    EXPECT_EQ(unsigned_d->desc_label()->text(), "Description: to the shop");
    // isVisibleTo asks whether the label would show if the dialog did. The dialog itself is not
    // shown here, so isVisible would be false for each label and prove nothing.
    EXPECT_FALSE(unsigned_d->date_label()->isVisibleTo(unsigned_d));
    EXPECT_EQ(open(*foreign_tx())->amount_label()->text(), "Transaction unrelated to your wallet");
}

// History > Details of a payment not yet in a block, in the wallet's window: the wallet knows
// no time for it, so the dialog shows no date (never the clock's start in 1970).
TEST(TxDialogWindow, AnUnconfirmedTransactionHasNoDateLine) {
    TempDir dir;
    ScriptedScope scripted;
    // Uses a real window and wallet instead of the recording host, so the path from the history
    // row through the context menu to the dialog is covered as well.
    auto config = SimpleConfig::create({{"zelvar_path", (dir / "data").string()}});
    WindowHarness harness(config);
    auto wallet = funded_wallet(dir / "w", {50'000'000});
    const Address to = wallet->get_receiving_addresses().at(3);
    // Height 0 stands for unconfirmed, and the wallet then reports timestamp 0. Formatted as a
    // date that would be the first day of 1970, which is why the zero must be caught before a date
    // is made of it.
    const std::string txid = fund_coin(*wallet, to, 70'000, 7, /*height=*/0);
    ASSERT_EQ(wallet->get_tx_height(txid).timestamp, 0);
    MavrinWindow* w = harness.open(wallet);
    ASSERT_NE(w, nullptr);
    w->show();
    // The list is refreshed by hand so that the row exists before it is looked up, and the row is
    // made current before the menu is asked for.
    w->history_list->on_update();
    SortableTreeWidgetItem* row = w->history_list->item_of_txid(qstr(txid));
    ASSERT_NE(row, nullptr);
    w->history_list->setCurrentItem(row, 0);
    std::unique_ptr<QMenu> menu(w->history_list->menu_for_column(0));
    ASSERT_NE(menu, nullptr);
    QAction* details = entry_of(*menu, "&Details");
    ASSERT_NE(details, nullptr);
    details->trigger();

    TxDialog* d = nullptr;
    // Triggering the menu entry returns no pointer, so the new dialog is found among the
    // application's top-level widgets. The visibility test skips dialogs that are closed but not
    // yet released.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<TxDialog*>(top); found && found->isVisible())
            d = found;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->tx_hash_edit()->text(), qstr(txid));
    EXPECT_FALSE(d->date_label()->isVisibleTo(d));
    // The date could also turn up in another label, so the visible ones are searched for the year
    // as well as checking that the date line is hidden.
    for (QLabel* label : d->findChildren<QLabel*>())
        EXPECT_FALSE(label->isVisibleTo(d) && label->text().contains("1970"))
            << sstr(label->text());
}

// Labels, destinations and script texts come from outside: they are shown as text.
TEST_F(TxDialogTest, MarkupInALabelAndInAnOpReturnIsShownLiterally) {
    // Holds a link and an image, so it would leave a visible trace in rich text in two ways: an
    // anchor and an image element. The same string goes through the wallet label and through an
    // OP_RETURN output.
    const std::string markup = "<a href=\"x\">Pay</a><img src=\"/etc/passwd\">";
    f.wallet->set_label(f.h2, markup);
    auto d = open(*f.t2);
    EXPECT_EQ(d->desc_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(d->desc_label()->text(), qstr("Description: " + markup));
    EXPECT_FALSE(d->status_label()->text().contains("Pay"));

    const bytes script = zelvar::test::slp_script::op_return({bytes(markup.begin(), markup.end())});
    auto tx = TxBuilder()
                  .add_p2pkh_input(std::string(64, 'b'), 0, zelvar::test::test_pubkey(5))
                  .add_script_output(script)
                  .build();
    auto od = open(*tx);
    const QString shown = od->outputs_pane()->toPlainText();
    EXPECT_TRUE(shown.contains(qstr(markup))) << sstr(shown);
    // No element was made of it: the only anchors are those the pane writes itself.
    EXPECT_FALSE(od->outputs_pane()->toHtml().contains("<img"));
    EXPECT_FALSE(od->outputs_pane()->toHtml().contains("href=\"x\""));
}

// ---------------------------------------------------------------------------------------------
// Exchange forms

TEST_F(TxDialogTest, QrTextIsBase43OfTheFileHexAndReadsBackThroughZbar) {
    const TransactionPtr tx = partial_tx();
    auto d = open(*tx);
    d->show_qr();
    const auto* call = host->last("show_qrcode");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->args[1], "Transaction");
    const std::string text = call->args[0];
    EXPECT_EQ(text, tx_qr_text(*d->tx));
    // Decoding goes back to bytes and then to hex. This shows that the QR text carries the same
    // data as the saved file, not only that it equals the output of the helper that made it.
    const auto decoded = base_decode(text, std::nullopt, 43);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(bh2u(*decoded), tx_exchange_hex(*d->tx));

    // The text checks above have already run at this point, so without the library only the
    // optical round trip is skipped.
    if (!zbar_library())
        GTEST_SKIP() << "libzbar.so.0 cannot be opened";
    QRCodeWidget widget(qstr(text), 600);
    // A 600-pixel code drawn at (50, 50) on a 700-pixel white canvas keeps 50 white pixels on each
    // side. QR readers need such a quiet zone to find the code.
    QImage canvas(700, 700, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    // The painter is a temporary that ends with this statement, so drawing is finished before the
    // image is converted on the next line.
    QPainter(&canvas).drawImage(50, 50, widget.grab().toImage());
    const QImage grey = canvas.convertToFormat(QImage::Format_Grayscale8);
    ZbarQrCodeReader reader;
    // The row stride is passed apart from the width because QImage aligns its rows to 4 bytes. For
    // 700 grey pixels the two are equal, but another canvas width could differ.
    const auto found = reader.read_qr_code(grey.constBits(), size_t(grey.sizeInBytes()),
                                           grey.bytesPerLine(), grey.width(), grey.height());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].data, text);
}

TEST_F(TxDialogTest, ATransactionBeyondQrCapacityShowsTheEncodersMessageOnly) {
    // Forty inputs take at least 73 bytes each (36 for the outpoint, 33 for the key, 4 for the
    // sequence), so over 2,900 bytes before signatures. That is about 4,300 Base43 digits, already
    // past the 4,296 alphanumeric characters of the largest QR code.
    TxBuilder b;
    for (uint32_t i = 0; i < 40; ++i)
        b.add_p2pkh_input(std::string(64, 'c'), i, zelvar::test::test_pubkey(300 + i));
    b.add_output(f.foreign, 1000);
    auto d = open(*b.build());
    ScriptedScope scope;
    scope.prompts.answer_box(QMessageBox::Ok);
    d->show_qr();
    EXPECT_EQ(host->count("show_qrcode"), 0);
    ASSERT_EQ(scope.prompts.boxes.size(), 1u);
    EXPECT_TRUE(
        scope.prompts.boxes[0].text.startsWith("Failed to generate QR image -- data too long!"))
        << sstr(scope.prompts.boxes[0].text);
    // A QR code that could not be made does not count as saving, so the unsaved state must survive
    // the failure.
    EXPECT_FALSE(d->saved);
}

// ---------------------------------------------------------------------------------------------
// Panes without widgets

PaneFormat test_format(std::set<std::string> receiving = {}, std::set<std::string> change = {}) {
    // Brackets around the amount make its place in a line easy to see, and the formatter adds no
    // padding, so the spaces in an expected line come from the pane builder. An address listed in
    // both sets counts as receiving, because that set is asked first.
    PaneFormat format;
    format.format_amount = [](int64_t v) { return "[" + std::to_string(v) + "]"; };
    format.address_kind = [receiving, change](const Address& a) {
        if (receiving.count(a.to_ui_string()))
            return SegmentKind::receiving;
        return change.count(a.to_ui_string()) ? SegmentKind::change : SegmentKind::plain;
    };
    return format;
}

TEST(TxPanes, OutputAmountsAlignAtColumn43AndLongDestinationsWrap) {
    const Address a = zelvar::test::foreign_address(3);
    const std::string text = a.to_ui_string();
    ASSERT_EQ(text.size(), 42u); // a cash address without its prefix
    const PublicKey key = PublicKey::from_string(bh2u(zelvar::test::test_pubkey(1)));
    const std::string key_text = key.to_ui_string();
    ASSERT_EQ(key_text.size(), 66u);
    const bytes short_script{0x6a, 0x01, 0x41};
    std::vector<TxOutput> outs{{TYPE_ADDRESS, a, 7},
                               {TYPE_PUBKEY, key, 8},
                               {TYPE_SCRIPT, ScriptOutput::protocol_factory(short_script), 0}};
    const PaneLines p = build_output_lines(outs, test_format());
    ASSERT_EQ(p.lines.size(), 3u);
    EXPECT_EQ(p.lines[0].anchor, "output 0");
    EXPECT_EQ(p.lines[0].text(), text + " " + "[7]"); // 42 characters: padded to column 43
    // The key's 66 characters reach past the amount column, so the amount moves to a second line:
    // one wrap mark and 42 spaces are 43 characters, the same column at which the amount of the
    // 42-character address begins.
    EXPECT_EQ(p.lines[1].text(), key_text + "\n\u21B3" + std::string(42, ' ') + "[8]");
    const std::string script_text = p.lines[2].segments[0].text;
    // Guards the next expectation: for a text longer than 43 characters, 43 minus its size would
    // wrap around as an unsigned number and ask for a huge string.
    ASSERT_LT(script_text.size(), 42u);
    EXPECT_EQ(p.lines[2].text(), script_text + std::string(43 - script_text.size(), ' ') + "[0]");
    EXPECT_FALSE(p.legends.receiving || p.legends.change);
}

TEST(TxPanes, InputsPadByIndexDigitsMarkSchnorrAndLinkWalletAddresses) {
    const Address mine = zelvar::test::foreign_address(4), other = zelvar::test::foreign_address(5);
    auto input = [](const std::string& hash, uint32_t n, std::optional<Address> a,
                    std::optional<int64_t> v) {
        TxInput in;
        in.type = TxInType::p2pkh;
        in.prevout_hash = hash;
        in.prevout_n = n;
        if (a)
            in.address = *a;
        in.value = v;
        return in;
    };
    const std::string h(64, 'e');
    // Three cases of the amount in one call: 10 is shown, 0 is left out just as an absent value
    // is, and an input without an address reads "unknown".
    const std::vector<TxInput> ins{input(h, 7, mine, 10), input(h, 12345, other, 0),
                                   input(h, 100, std::nullopt, std::nullopt)};
    const PaneLines p =
        build_input_lines(ins, {true, false}, test_format({}, {mine.to_ui_string()}));
    const std::string prev = "eeeeee...eeeeee:";
    // The padding after the output index fills five places but is never less than one space: index
    // 7 gets four spaces, 100 gets two, and 12345, which fills the width itself, gets one.
    EXPECT_EQ(p.lines[0].text(),
              prev + "7" + std::string(4, ' ') + mine.to_ui_string() + " [10] \u24E2");
    EXPECT_EQ(p.lines[1].text(), prev + "12345" + " " + other.to_ui_string());
    EXPECT_EQ(p.lines[2].text(), prev + "100" + std::string(2, ' ') + "unknown");
    // The visible hash is cut to six digits at each end, but the link target is the full hash.
    // Segment 1 is the padding, so the address is segment 2.
    EXPECT_EQ(p.lines[0].segments[0], (Segment{prev + "7", SegmentKind::link, h, LINK_TOOLTIP}));
    EXPECT_EQ(p.lines[0].segments[2].kind, SegmentKind::change);
    EXPECT_EQ(p.lines[0].segments[2].target, mine.to_ui_string());
    EXPECT_EQ(p.lines[1].segments[2].kind, SegmentKind::plain);
    EXPECT_EQ(p.lines[1].segments[2].tooltip, PLAIN_TOOLTIP);
    EXPECT_TRUE(p.legends.schnorr);
    EXPECT_TRUE(p.legends.change);
    EXPECT_FALSE(p.legends.receiving);

    // Legends follow what actually occurs in the lines: one unmarked input with a foreign address
    // switches none of them on.
    const PaneLines none = build_input_lines({ins[1]}, {}, test_format());
    EXPECT_FALSE(none.legends.schnorr || none.legends.change || none.legends.receiving);
}

// Amounts as the window pads them (the decimal marks at one place, 15 characters) stand in
// one column after the longest text before them, with only the padding that keeps their marks
// in line.
TEST(TxPanes, InputAmountsShareANarrowColumnWithTheirMarksInLine) {
    UtcCLocale zone; // the "." mark
    PaneFormat format = test_format();
    format.format_amount = [](int64_t v) {
        return format_satoshis(v, 0, 8, std::nullopt, false, true);
    };
    auto input = [](uint32_t n, std::optional<Address> a, int64_t v) {
        TxInput in;
        in.type = TxInType::p2pkh;
        in.prevout_hash = std::string(64, 'c');
        in.prevout_n = n;
        if (a)
            in.address = *a;
        in.value = v;
        return in;
    };
    TxInput coinbase;
    coinbase.type = TxInType::coinbase;
    coinbase.value = 625000000;
    const Address a = zelvar::test::foreign_address(6);
    const std::string prev = "cccccc...cccccc:";
    // In the second row the longest text has 63 characters (16 of hash, 1 digit, 4 spaces, 42 of
    // address), so amounts begin at column 64: "unknown" makes 28 and gets 36 spaces, "coinbase"
    // makes 8 and gets 56. In the third row "1234" has three more digits than "0", so the smaller
    // amount is set three further to the right.
    struct Row {
        const char* what;
        std::vector<TxInput> inputs;
        std::vector<std::string> lines;
    } rows[] = {
        {"one amount: no padding left",
         {input(0, a, 50000000)},
         {prev + "0    " + a.to_ui_string() + " 0.5"}},
        {"the marks in line, the column after the longest text",
         {input(0, a, 50000000), input(1, std::nullopt, 12345678), coinbase},
         {prev + "0    " + a.to_ui_string() + " 0.5",
          prev + "1    unknown" + std::string(a.to_ui_string().size() - 6, ' ') + "0.12345678",
          "coinbase" + std::string(a.to_ui_string().size() + 14, ' ') + "6.25"}},
        {"a wider whole part",
         {input(0, a, 123456789012), input(1, a, 1)},
         {prev + "0    " + a.to_ui_string() + " 1234.56789012",
          prev + "1    " + a.to_ui_string() + "    0.00000001"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const PaneLines p = build_input_lines(row.inputs, {}, format);
        ASSERT_EQ(p.lines.size(), row.lines.size());
        for (size_t i = 0; i < row.lines.size(); ++i) {
            std::string text = p.lines[i].text();
            // What the padding leaves after the last digit is invisible: compared without it.
            text.erase(text.find_last_not_of(' ') + 1);
            EXPECT_EQ(text, row.lines[i]) << i;
        }
    }
}

TEST_F(TxDialogTest, WalletDestinationsBecomeLinksThatOpenTheAddressOrTheTransaction) {
    auto d = open(*f.t2);
    EXPECT_TRUE(d->outputs_pane()->toHtml().contains("href=\"" + qstr(f.change0.to_ui_string())));
    // on_link takes one string for both kinds of target and tells them apart by content: an
    // address goes to the address window, a transaction hash to the transaction loader. Both are
    // followed before checking, as each is recorded under its own name.
    d->on_link(qstr(f.change0.to_ui_string()));
    d->on_link(qstr(f.h1));
    ASSERT_NE(host->last("show_address"), nullptr);
    EXPECT_EQ(host->last("show_address")->args[0], f.change0.to_cashaddr());
    ASSERT_NE(host->last("do_process_from_txid"), nullptr);
    EXPECT_EQ(host->last("do_process_from_txid")->args[0], f.h1);

    QMenu menu;
    // The anchor text alone names the line: "output 1" gives the entries for the second output.
    // The menu is only built, not opened, so its entries can be read without a popup.
    d->build_context_menu(menu, "output 1", d->outputs_pane());
    QStringList texts;
    for (QAction* a : menu.actions())
        if (!a->isSeparator())
            texts << a->text();
    EXPECT_EQ(texts.front(), "Output #1");
    EXPECT_TRUE(texts.contains("Address Details"));
    EXPECT_TRUE(texts.contains("Copy Address"));
    EXPECT_TRUE(texts.contains("Copy Amount"));
    EXPECT_TRUE(texts.contains("Select All"));

    QMenu in_menu;
    d->build_context_menu(in_menu, "input 0", d->inputs_pane());
    QStringList in_texts;
    for (QAction* a : in_menu.actions())
        if (!a->isSeparator())
            in_texts << a->text();
    EXPECT_EQ(in_texts.front(), "Input #0");
    EXPECT_TRUE(in_texts.contains("Show Prev Tx"));
    EXPECT_TRUE(in_texts.contains("Copy Prevout"));
}

TEST_F(TxDialogTest, TheLineUnderTheMouseGivesItsAnchor) {
    auto d = open(*f.t2);
    d->resize(900, 600);
    // Cursor rectangles come from the laid-out text, so the dialog is sized and shown before
    // positions are asked for.
    d->show();
    for (TxPaneView* pane : {d->inputs_pane(), d->outputs_pane()}) {
        const QString kind = pane == d->inputs_pane() ? "input" : "output";
        QTextDocument* doc = pane->document();
        ASSERT_GT(doc->blockCount(), 0);
        for (int i = 0; i < doc->blockCount(); ++i) {
            QTextCursor c(doc->findBlockByNumber(i));
            // Moves a few characters into the line, so the point lies over the text and not on its
            // left edge.
            c.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 3);
            const QPoint at = pane->cursorRect(c).center();
            EXPECT_EQ(pane->anchor_at(at), kind + " " + QString::number(i)) << i;
        }
        // Below the last line the last block is the nearest; a pane always answers a line.
        EXPECT_FALSE(pane->anchor_at(QPoint(5, pane->viewport()->height() - 2)).isEmpty());
    }
}

// A right click on a pane's line, as the mouse gives it: the entries of the menu it opens.
QStringList menu_at_line(TxPaneView* pane, int block) {
    QTextCursor c(pane->document()->findBlockByNumber(block));
    c.movePosition(QTextCursor::Right);
    const QPoint at = pane->cursorRect(c).center();
    QStringList texts;
    // Set up before the event is sent, because the menu opens while sendEvent is running and must
    // be read and closed there. The list is captured by reference and therefore has to be filled
    // before this function returns; with no menu it stays empty.
    when_popup([&texts](QMenu* menu) {
        texts = menu_texts(*menu);
        menu->close();
    });
    // cursorRect gives viewport coordinates, so the event is sent to the viewport with that point
    // and needs only the global position worked out.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, pane->viewport()->mapToGlobal(at));
    QApplication::sendEvent(pane->viewport(), &event);
    return texts;
}

// The font the text layout picks first for a character's format: the glyph must be in it, not
// left to a fallback that may draw an empty box.
bool primary_font_has(const QTextCharFormat& format, char32_t c) {
    return QRawFont::fromFont(format.font()).supportsCharacter(uint(c));
}

TEST_F(TxDialogTest, EveryLineOfAWrappedOutputOpensThatOutputsMenu) {
    const PublicKey key = PublicKey::from_string(bh2u(zelvar::test::test_pubkey(1)));
    auto tx = Transaction::from_io({own_input(f.h2, 1)}, {{TYPE_ADDRESS, f.foreign, 1000},
                                                          {TYPE_PUBKEY, key, 2000},
                                                          {TYPE_ADDRESS, f.foreign, 3000}});
    auto d = open(*tx);
    d->resize(900, 600);
    d->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
    TxPaneView* pane = d->outputs_pane();
    // The key is too long for the amount column: its amount has a line of its own.
    ASSERT_EQ(pane->document()->blockCount(), 4);
    ASSERT_TRUE(pane->document()->findBlockByNumber(2).text().startsWith(
        QString::fromUtf8(AMOUNT_WRAP_MARK)));
    // Three outputs make four blocks, so block number and output number part after the wrapped
    // key: blocks 1 and 2 both belong to output 1, and block 3 is output 2.
    const char* titles[] = {"Output #0", "Output #1", "Output #1", "Output #2"};
    for (int line = 0; line < 4; ++line) {
        SCOPED_TRACE(line);
        const QStringList texts = menu_at_line(pane, line);
        ASSERT_FALSE(texts.isEmpty());
        EXPECT_EQ(texts.front(), titles[line]);
        EXPECT_TRUE(texts.contains("Copy Amount")) << sstr(texts.join(", "));
    }
    EXPECT_TRUE(menu_at_line(pane, 2).contains("Copy Public Key"));
}

TEST_F(TxDialogTest, TheSchnorrMarkIsDrawnInAFontThatHasIt) {
    std::vector<TxInput> ins{own_input(f.h2, 1)};
    ins[0].signatures = {std::string(130, '3')}; // 64 bytes and the hash type: Schnorr
    auto d = open(*Transaction::from_io(ins, {{TYPE_ADDRESS, f.foreign, 98000}}));
    const QString mark = QString::fromUtf8(SCHNORR_MARK);

    const QTextCursor in_pane = d->inputs_pane()->document()->find(mark);
    ASSERT_FALSE(in_pane.isNull());
    // find() leaves the mark selected with the cursor behind it, and charFormat() describes the
    // character before the cursor, so this is the format of the mark itself. The code point is the
    // circled S.
    EXPECT_TRUE(primary_font_has(in_pane.charFormat(), 0x24E2))
        << sstr(in_pane.charFormat().font().toString());

    auto* legend = d->findChild<QLabel*>("schnorr_legend");
    ASSERT_NE(legend, nullptr);
    EXPECT_TRUE(legend->isVisibleTo(d));
    // The label's rich text, laid out as the label does.
    QTextDocument shown;
    shown.setDefaultFont(legend->font());
    shown.setHtml(legend->text());
    EXPECT_EQ(shown.toPlainText(), mark + " = Schnorr signed");
    const QTextCursor in_legend = shown.find(mark);
    ASSERT_FALSE(in_legend.isNull());
    EXPECT_TRUE(primary_font_has(in_legend.charFormat(), 0x24E2));
}

// At the dialog's minimum width a Schnorr-signed spend shows, in both panes, every amount and
// the mark without scrolling, the inputs' amounts with their decimal marks in one column; at
// the desktop font sizes people use, the panes' text following the dialog's.
TEST_F(TxDialogTest, AtItsMinimumWidthEveryAmountAndTheSchnorrMarkShowWithoutScrolling) {
    // Puts the application font back when the test ends, also when an ASSERT leaves it early;
    // otherwise the last size would carry over into the tests that follow.
    struct RestoreFont {
        QFont font = QApplication::font();
        ~RestoreFont() { QApplication::setFont(font); }
    } restore;
    std::vector<TxInput> ins{own_input(f.h2, 1), own_input(f.h3, 0)};
    ins[0].signatures = {std::string(130, '3')};
    const PublicKey key = PublicKey::from_string(bh2u(zelvar::test::test_pubkey(1)));
    const TransactionPtr tx = Transaction::from_io(
        ins,
        {{TYPE_ADDRESS, f.foreign, 90000}, {TYPE_PUBKEY, key, 8000}, {TYPE_ADDRESS, f.recv2, 1}});
    for (const int points : {9, 10, 11}) {
        SCOPED_TRACE(points);
        QFont font = restore.font;
        font.setPointSize(points);
        // Set before the dialog is made, so its widgets and panes are built and measured with this
        // size.
        QApplication::setFont(font);
        auto d = open(*tx);
        d->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
        d->resize(d->minimumWidth(), 600);
        QApplication::processEvents();
        ASSERT_EQ(d->width(), 750);

        for (TxPaneView* pane : {d->inputs_pane(), d->outputs_pane()}) {
            SCOPED_TRACE(pane == d->inputs_pane() ? "inputs" : "outputs");
            // A scroll range of 0 means that no part of the pane lies outside its width. The loop
            // below checks the end of each line as well, which names the line that is too long.
            EXPECT_EQ(pane->horizontalScrollBar()->maximum(), 0);
            const int right = pane->viewport()->width();
            for (QTextBlock b = pane->document()->begin(); b.isValid(); b = b.next()) {
                QTextCursor end(b);
                end.movePosition(QTextCursor::EndOfBlock);
                EXPECT_LE(pane->cursorRect(end).right(), right) << sstr(b.text());
            }
        }

        // The amounts' decimal marks (the last "." of each line) stand at one place.
        QTextDocument* in = d->inputs_pane()->document();
        ASSERT_EQ(in->blockCount(), 2);
        ASSERT_TRUE(in->firstBlock().text().endsWith(QString::fromUtf8(SCHNORR_MARK)));
        std::vector<int> marks;
        for (QTextBlock b = in->begin(); b.isValid(); b = b.next()) {
            QTextCursor at(b);
            // The last point is the decimal mark; the shortened hash at the start of the line has
            // three points of its own.
            at.setPosition(b.position() + int(b.text().lastIndexOf('.')));
            marks.push_back(d->inputs_pane()->cursorRect(at).x());
        }
        EXPECT_EQ(marks[0], marks[1]);
        // Closed before the next font size, so only one dialog is on show in each round.
        d->close();
    }
}

// ---------------------------------------------------------------------------------------------
// Actions

TEST_F(TxDialogTest, BroadcastCoolsDownForFiveSecondsAndAnyAttemptCountsAsSaved) {
    auto d = open(*foreign_tx(), {}, true);
    ASSERT_TRUE(d->broadcast_button()->isEnabled());
    d->do_broadcast();
    EXPECT_EQ(host->count("broadcast_transaction"), 1);
    EXPECT_FALSE(d->broadcast_button()->isEnabled());
    EXPECT_TRUE(d->saved);
    EXPECT_TRUE(host->top_level_stack.empty());
    // The dialog plans its own refresh for 5.1 s later, just past the 5 s pause. Broadcast at
    // 1000, the button is still off at 1000 and 1004.9; advance(0.2) moves the clock to 1005.1 and
    // runs the queued update, which turns it on.
    ASSERT_EQ(timers.pending.size(), 1u);
    EXPECT_EQ(timers.pending[0].first, 5100);
    d->update();
    EXPECT_FALSE(d->broadcast_button()->isEnabled()); // 0 s later
    timers.now += 4.9;
    d->update();
    EXPECT_FALSE(d->broadcast_button()->isEnabled());
    timers.advance(0.2); // the scheduled update
    EXPECT_TRUE(d->broadcast_button()->isEnabled());

    // A failed broadcast: closing does not ask either.
    auto failed = open(*foreign_tx(), {}, true);
    host->broadcast_answers = {false};
    failed->do_broadcast();
    // A failed attempt starts no pause: the button can be used again at once, without moving the
    // clock.
    EXPECT_TRUE(failed->broadcast_button()->isEnabled());
    ScriptedScope scope; // a question would fail: none is answered
    failed->close();
    EXPECT_TRUE(failed->is_closed());
    EXPECT_TRUE(scope.prompts.boxes.empty());
}

TEST_F(TxDialogTest, SigningAsksToSaveAndACancelledPasswordPopsOnce) {
    auto d = open(*unsigned_tx());
    d->sign();
    EXPECT_EQ(host->count("sign_tx"), 1);
    EXPECT_TRUE(d->prompt_if_unsaved);
    EXPECT_FALSE(d->saved);
    // Signing puts the dialog on the host's window stack while it runs and takes it off
    // afterwards. The two counts must match, or a later message would get the wrong parent.
    EXPECT_EQ(host->count("push_top_level_window"), 1);
    EXPECT_EQ(host->count("pop_top_level_window"), 1);

    {
        ScriptedScope scope;
        scope.prompts.answer_box(QMessageBox::No);
        d->close();
        // Answering No must leave the dialog open and usable; a close that ran its clean-up before
        // asking would show up here.
        EXPECT_FALSE(d->is_closed());
        ASSERT_EQ(scope.prompts.boxes.size(), 1u);
        EXPECT_EQ(scope.prompts.boxes[0].text, "This transaction is not saved. Close anyway?");
        EXPECT_EQ(scope.prompts.boxes[0].title, "Warning");
    }

    auto cancelled = open(*unsigned_tx());
    // Emptied so that the counts below belong to the cancelled signing alone.
    host->calls.clear();
    host->cancel_password = true;
    cancelled->sign();
    EXPECT_EQ(host->count("pop_top_level_window"), 1);
    EXPECT_TRUE(host->top_level_stack.empty());
    // Nothing was signed, so there is nothing new to lose and closing must not start to ask.
    EXPECT_FALSE(cancelled->prompt_if_unsaved);
}

TEST_F(TxDialogTest, FreezingThreeCoinsTellsHowToUnfreeze) {
    // Spends three unspent coins of the wallet, so the messages can be checked for their number.
    // The wallet names a coin by "txid:index", as in the checks below.
    auto tx = TxBuilder()
                  .add_p2pkh_input(f.h1, 0, f.pubkey(f.recv0))
                  .add_p2pkh_input(f.h2, 1, f.pubkey(f.change0))
                  .add_p2pkh_input(f.h3, 0, f.pubkey(f.recv1))
                  .add_output(f.foreign, 1000)
                  .build();
    auto d = open(*tx);
    EXPECT_EQ(d->freeze_button()->text(), "&Freeze Coins");
    ASSERT_TRUE(d->freeze_button()->isEnabled());
    ScriptedScope scope;
    scope.prompts.answer_box(QMessageBox::Ok);
    d->do_freeze_unfreeze();
    ASSERT_EQ(scope.prompts.boxes.size(), 1u);
    EXPECT_EQ(scope.prompts.boxes[0].text,
              "3 coins have been frozen.\nCheck the Coins tab to unfreeze.");
    EXPECT_TRUE(f.wallet->is_frozen_coin(f.h2 + ":1"));
    EXPECT_EQ(host->count("update_tabs"), 1);
    EXPECT_EQ(d->freeze_button()->text(), "&Unfreeze Coins");

    // The same action now works the other way, because the coins are frozen. The second message
    // leaves out the hint about the Coins tab, as there is nothing left to undo.
    scope.prompts.answer_box(QMessageBox::Ok);
    d->do_freeze_unfreeze();
    EXPECT_EQ(scope.prompts.boxes.back().text, "3 coins have been unfrozen.");
    EXPECT_FALSE(f.wallet->is_frozen_coin(f.h2 + ":1"));
}

TEST_F(TxDialogTest, AClosedWalletLeavesTheTransactionOnShowWithoutWalletActions) {
    auto d = open(*unsigned_tx());
    ASSERT_TRUE(d->sign_button()->isEnabled());
    // Drops the dialog's own reference to imitate a wallet that went away. The status must still
    // come out, since it can be read from the transaction alone.
    d->wallet.reset();
    d->update();
    EXPECT_FALSE(d->sign_button()->isEnabled());
    EXPECT_FALSE(d->freeze_button()->isEnabled());
    EXPECT_TRUE(d->status_label()->text().startsWith("Status: Unsigned"));
}

// ---------------------------------------------------------------------------------------------
// Cash Accounts

TEST_F(TxDialogTest, ARegistrationIsHandedOverOnceAndNotBesideASecondOpReturn) {
    const auto reg = cashacct::create_registration("alice", f.recv2);
    auto build = [&](bool second_opreturn) {
        TxBuilder b;
        b.add_p2pkh_input(std::string(64, 'd'), 0, zelvar::test::test_pubkey(9))
            .add_script_output(reg->script());
        if (second_opreturn)
            b.add_script_output({0x6a, 0x01, 0x42});
        auto tx = b.build();
        // The mutex guards the fetch state, which a download thread may share, so the height is
        // written under it. The block height is given in advance because the hand-over passes one
        // on and this wallet does not know the transaction.
        MutexLock lock(tx->ephemeral.fetch->mutex);
        tx->ephemeral.fetch->block_height = cashacct::activation_height + 5;
        return tx;
    };
    auto one = build(false);
    auto d = open(*one);
    const std::string expected =
        *one->txid() + "@" + std::to_string(cashacct::activation_height + 5) + " incomplete";
    EXPECT_EQ(handovers, std::vector<std::string>{expected});
    d->update();
    // Two separate triggers, a direct update and the host's history signal, run the same check
    // again. The recorded list must not grow with either.
    host->signals_object().history_updated_signal();
    EXPECT_EQ(handovers, std::vector<std::string>{expected});

    handovers.clear();
    // With a second OP_RETURN output the registration is not handed over at all, though its own
    // script is unchanged.
    open(*build(true));
    EXPECT_TRUE(handovers.empty());
}

// ---------------------------------------------------------------------------------------------
// The input-data download

TEST_F(TxDialogTest, FeeLineFollowsTheDownloadAndOneMoreForcedFetchRuns) {
    // Set before opening, because the dialog starts its first fetch while it is being opened and
    // takes the network choice from this setting.
    host->fetch_input_data = true;
    auto d = open(*unknown_input_tx());
    ASSERT_EQ(fetcher->runs.size(), 1u);
    EXPECT_TRUE(fetcher->runs[0].force);
    EXPECT_TRUE(fetcher->runs[0].use_network);
    EXPECT_EQ(d->fee_label()->text(), "Fee: unknown");

    fetcher->runs[0].progress(40);
    EXPECT_EQ(d->fee_label()->text(), "Downloading input data, please wait... 40%");
    // Updates within half a second of the last one wait for the timer.
    fetcher->runs[0].progress(60);
    EXPECT_EQ(d->fee_label()->text(), "Downloading input data, please wait... 40%");
    timers.advance(0.6);
    EXPECT_EQ(d->fee_label()->text(), "Downloading input data, please wait... 60%");

    // Steps past the half-second limit, so the redraw caused by done() happens at once and does
    // not wait for a timer.
    timers.now += 1;
    fetcher->runs[0].done();
    EXPECT_EQ(d->fee_label()->text(), "Fee: unknown");
    ASSERT_EQ(fetcher->runs.size(), 2u); // the fee is still unknown: one more, forced
    EXPECT_TRUE(fetcher->runs[1].force);
    // The fee is still unknown after the second run, yet no third one starts. Without this limit,
    // an input that cannot be found would be asked for endlessly.
    fetcher->runs[1].done();
    EXPECT_EQ(fetcher->runs.size(), 2u);

    // Without network use the first attempt is the last.
    host->fetch_input_data = false;
    auto offline = open(*unknown_input_tx());
    ASSERT_EQ(fetcher->runs.size(), 3u);
    EXPECT_FALSE(fetcher->runs[2].use_network);
    fetcher->runs[2].done();
    EXPECT_EQ(fetcher->runs.size(), 3u);
    EXPECT_EQ(offline->fee_label()->text(), "Fee: unknown");
}

// The window signs on its task thread while the dialog stays open: the dialog reads nothing of
// the transaction meanwhile, and what came in (an update, the fetch's end) runs afterwards.
TEST_F(TxDialogTest, WhileTheTransactionIsBeingSignedTheDialogWaitsToReadIt) {
    host->fetch_input_data = true;
    auto d = open(*unknown_input_tx());
    ASSERT_EQ(fetcher->runs.size(), 1u);
    // The host keeps the signing's completion callback instead of calling it, which holds the
    // dialog in its signing state until the test lets go.
    host->hold_sign = true;
    d->sign();
    ASSERT_TRUE(host->held_sign);

    fetcher->runs[0].progress(40);
    timers.advance(0.6);
    EXPECT_EQ(d->fee_label()->text(), "Fee: unknown"); // not redrawn
    // The end of the fetch is remembered and not acted on. Looking at the fee now would read the
    // inputs while the signing thread may be writing them.
    fetcher->runs[0].done();
    EXPECT_EQ(fetcher->runs.size(), 1u); // the fee is not looked at yet

    // The callback is taken out of the host before it is called with success, so the host no
    // longer holds it while it runs. The dialog then catches up on what it put off, including the
    // second fetch.
    std::exchange(host->held_sign, nullptr)(true);
    EXPECT_FALSE(d->sign_button()->isEnabled());
    ASSERT_EQ(fetcher->runs.size(), 2u); // the fetch's end ran: the fee is still unknown
    EXPECT_TRUE(fetcher->runs[1].force);
    fetcher->runs[1].progress(50);
    timers.advance(0.6);
    EXPECT_EQ(d->fee_label()->text(), "Downloading input data, please wait... 50%");
}

TEST_F(TxDialogTest, DownloadCheckboxStoresTheSettingAndCancelsWhenTurnedOff) {
    auto d = open(*foreign_tx());
    QCheckBox* box = d->download_input_data_checkbox();
    EXPECT_TRUE(box->isVisibleTo(d)); // the wallet has a network
    box->setChecked(true);
    EXPECT_EQ(host->last("set_fetch_input_data")->args[0], "true");
    // Opening the dialog already made the first run; turning the box on adds this one.
    EXPECT_EQ(fetcher->runs.size(), 2u);
    EXPECT_TRUE(fetcher->runs[1].force); // the fee is unknown
    box->setChecked(false);
    EXPECT_EQ(host->last("set_fetch_input_data")->args[0], "false");
    EXPECT_EQ(fetcher->cancels, 1);
}

// ---------------------------------------------------------------------------------------------
// Closing

TEST_F(TxDialogTest, CallbacksAfterCloseAndAfterDestructionDoNothing) {
    MainThreadDispatch dispatch;
    // A weak pointer, so the test can see the dialog's own release further down without keeping a
    // dangling address.
    QPointer<TxDialog> d = open(*foreign_tx());
    // Entered by hand into the list of open dialogs, as this test creates the dialog directly.
    // Closing has to take the entry out again.
    dialogs().emplace_back(d.data());
    d->do_broadcast();
    // Taken after the broadcast, which does its own push and pop, so the later comparison shows
    // whether closing pops the host's stack once more.
    const int pops = host->count("pop_top_level_window");
    d->close();
    d->close();
    EXPECT_TRUE(d->is_closed());
    EXPECT_EQ(fetcher->cancels, 1); // the clean-up ran once
    EXPECT_EQ(host->count("pop_top_level_window"), pops);
    EXPECT_TRUE(std::none_of(dialogs().begin(), dialogs().end(),
                             [&](const QPointer<QWidget>& p) { return p == d.data(); }));

    // The fetch calls back late: after close (on the GUI thread before the next pass of the
    // event loop), then from its own thread after the dialog is gone.
    const FakeFetcher::Run run = fetcher->runs.at(0);
    const int redraws = d->pane_redraws();
    run.progress(50);
    run.done();
    EXPECT_EQ(d->download_percent(), std::nullopt);
    EXPECT_EQ(d->pane_redraws(), redraws);
    EXPECT_EQ(fetcher->runs.size(), 1u); // no second attempt either

    // Runs the deletion that close() asked for. deleteLater only posts an event, so until this
    // call the dialog is closed but still in memory.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(d); // released on the next pass of the event loop
    bool called = false;
    std::thread([&] {
        run.progress(70);
        run.done();
        // A marker posted after the two late callbacks. Once it has run on the main thread, work
        // they may have posted there has had its turn too, so a use of the released dialog would
        // have shown up by then.
        do_in_main_thread([&] { called = true; });
    }).join();
    EXPECT_TRUE(wait_until([&] { return called; }));
}

} // namespace
} // namespace zelvar::qt::test
