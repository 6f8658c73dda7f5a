// The Cash Accounts dialogs over a wallet whose companion looks blocks up on a local server and
// proves them on a fake network that the GUI thread drives: verifying several blocks, resolving
// a name, the group box, the look-up dialog and the details window.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include "tests/fixtures/cashacct_blocks.h"
#include "tests/fixtures/cashacct_fixture.h"
#include "tests/fixtures/cashacct_lookup_server.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fixtures/fake_tabs_host.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/payments/contacts.h"
#include "zelvar_gui/qt/core/cashacct_text.h"
#include "zelvar_gui/qt/core/result_queue.h"
#include "zelvar_gui/qt/dialogs/cashacct_dialogs.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/tabs/contact_list.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt::test {
namespace {

using namespace std::chrono_literals;
using cashacct::Info;
using core::CashAcctEntry;
using zelvar::test::TestDeterministicWallet;

// Exercises the Cash Accounts interface from its text helpers and result queue up to the dialogs,
// the address list and the contact list. Dialogs that block their caller are handled by timers set
// up beforehand, which act on the window once it is open. In the fixture a look-up goes to a local
// server, and the proof of its block runs on a fake network that a GUI timer keeps moving, so an
// event loop must be running for a verification to finish. A recording host stands in for the main
// window and shows which errors, payments and contacts the dialogs passed on.
const Address some_address = zelvar::test::foreign_address(7);

// The defaults give records the same number, hash and transaction id, so a test that needs several
// distinct accounts passes its own values.
Info info_of(const std::string& name, cashacct::AddressOrUnknown address, int number = 100,
             const std::string& chash = "5876958390", const std::string& emoji = "\u262F",
             const std::string& txid = std::string(64, 'a')) {
    return Info(name, std::move(address), number, chash, emoji, txid);
}

// Runs `action` on the first open modal window of type T (other modal windows, such as a
// waiting dialog before it, are passed over).
template <class T> void when_modal_of(std::function<void(T*)> action, int ms = 10000) {
    // Must be called before the code that opens the window, because that code blocks in a nested
    // event loop, where this timer still fires.
    auto* poll = new QTimer();
    auto started = std::chrono::steady_clock::now();
    QObject::connect(poll, &QTimer::timeout, [poll, started, ms, action = std::move(action)] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget()); w && w->isVisible()) {
            // The timer is stopped before the action, which may run an event loop itself and would
            // otherwise be entered again. Deletion is deferred because the running lambda belongs
            // to the timer's connection.
            poll->stop();
            poll->deleteLater();
            action(w);
            return;
        }
        // When the time is up the test is marked as failed and the polling ends, so a window
        // opening later is left alone.
        if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(ms)) {
            poll->stop();
            poll->deleteLater();
            ADD_FAILURE() << "no such modal window opened";
        }
    });
    poll->start(10);
}

// The open modal dialog whose title is `title`.
void when_titled(const QString& title, std::function<void(QDialog*)> action) {
    // Goes by the exact title, for dialogs whose class the test cannot name. There is no time
    // limit: it polls until such a dialog is open.
    auto* poll = new QTimer();
    QObject::connect(poll, &QTimer::timeout, [poll, title, action = std::move(action)] {
        auto* w = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (w && w->isVisible() && w->windowTitle() == title) {
            poll->stop();
            poll->deleteLater();
            action(w);
        }
    });
    poll->start(10);
}

// The match is a case-sensitive part of the tool tip. An empty result is possible, so callers
// check the size before they use front().
std::vector<QAbstractButton*> buttons_with_tip(QWidget& root, const QString& part) {
    std::vector<QAbstractButton*> out;
    for (QAbstractButton* b : root.findChildren<QAbstractButton*>())
        if (b->toolTip().contains(part))
            out.push_back(b);
    return out;
}

// ---------------------------------------------------------------------------------------------

TEST(CashAcctText, LabelsSizesAndCounts) {
    // The name contains markup, so the expected labels also prove that it is escaped.
    const Info info = info_of("alice<b>", some_address);
    // The full hash is 5876958390. A minimal hash of "58" is printed in bold after the dot and the
    // remaining "76958390" small and in italics. With an empty one the whole hash is small, and
    // with the complete one the small part disappears.
    struct Case {
        std::string minimal, html;
    } cases[] = {
        {"", "<b>\u262F alice&lt;b&gt;#100</b><font size=-1><i>.5876958390</i></font><b>;</b>"},
        {"58", "<b>\u262F alice&lt;b&gt;#100.58</b><font size=-1><i>76958390</i></font><b>;</b>"},
        {"5876958390", "<b>\u262F alice&lt;b&gt;#100.5876958390</b><b>;</b>"},
        // A minimal hash that is not the hash's beginning adds nothing.
        {"12", "<b>\u262F alice&lt;b&gt;#100.12</b><b>;</b>"},
    };
    for (const Case& c : cases) {
        const CashAcctEntry e{info, c.minimal, cashacct::account_text(info, c.minimal)};
        EXPECT_EQ(core::entry_label_html(e), c.html) << c.minimal;
    }
    // The emoji follows the account text after a space. The record without an emoji shows that no
    // trailing space is left behind.
    EXPECT_EQ(core::emoji_form({info, "58", "alice<b>#100.58;"}), "alice<b>#100.58; \u262F");
    EXPECT_EQ(core::emoji_form({info_of("bob", some_address, 101, "1", ""), "", "bob#101;"}),
              "bob#101;");

    // The pairs sit on both sides of each limit: 20 and 21, 30 and 31, 50 and 51, 90 and 91
    // characters.
    const std::pair<size_t, int> sizes[] = {{1, 26},  {20, 26}, {21, 15}, {30, 15}, {31, 12},
                                            {50, 12}, {51, 10}, {90, 10}, {91, 8}};
    for (const auto& [n, pt] : sizes)
        EXPECT_EQ(core::details_name_point_size(n), pt) << n;
    EXPECT_EQ(core::cash_accounts_count_text(1), "1 Cash Account");
    EXPECT_EQ(core::cash_accounts_count_text(3), "3 Cash Accounts");
    EXPECT_EQ(core::verifying_blocks_text(1), "Verifying 1 block please wait ...");
    EXPECT_EQ(core::verifying_blocks_text(2), "Verifying 2 blocks please wait ...");
    // Duplicates go and the rest is sorted, so two accounts registered in one block lead to a
    // single verification.
    EXPECT_EQ(core::distinct_numbers({102, 100, 100, 101}), (std::vector<int>{100, 101, 102}));
    EXPECT_TRUE(core::is_supported(info));
    EXPECT_FALSE(core::is_supported(info_of("x", UnknownAddress(bytes{1, 2}))));
}

TEST(ResultQueue, WaitsClosesAndDropsLateAnswers) {
    core::ResultQueue q;
    EXPECT_EQ(q.get(10ms), std::nullopt); // nothing came in time
    // Joining before the next put fixes the order, so the two reads below show that answers come
    // out first in, first out.
    std::thread([&q] { q.put(true); }).join();
    q.put(false);
    EXPECT_EQ(q.get(10ms), true);
    EXPECT_EQ(q.get(10ms), false);
    // A waiter is woken by close, and later answers are dropped.
    std::thread closer([&q] {
        // The pause makes it likely that the main thread is already waiting when the queue closes.
        // The 10 s given to get() is just an upper bound; the close ends the wait early.
        std::this_thread::sleep_for(20ms);
        q.close();
    });
    EXPECT_EQ(q.get(10s), std::nullopt);
    closer.join();
    q.put(true);
    EXPECT_EQ(q.get(10ms), std::nullopt);

    core::ResultQueue tally;
    tally.put(true);
    tally.put(false);
    // Three answers are expected and two are queued. After 20 ms of quiet the tally stops, and the
    // missing answer counts as neither success nor failure.
    const core::BlockTally t = core::tally_blocks(tally, 3, 20ms);
    EXPECT_EQ(t.successes, 1u);
    EXPECT_EQ(t.failures, 1u);
}

// A verifier whose answers the test scripts: success, failure, or none until the test sends
// it, each from a thread of its own as the companion's would come.
class ScriptedVerifier {
  public:
    enum Answer { succeed, fail, silent };
    explicit ScriptedVerifier(std::map<int, Answer> script) : script_(std::move(script)) {}
    ~ScriptedVerifier() { join(); }

    // The returned function uses this object directly, so the object must outlive the calls made
    // through it. It records the number and returns without waiting for the answer.
    BlockVerifier verifier() {
        return [this](int n, cashacct::CashAcct::BlockSuccess ok,
                      cashacct::CashAcct::BlockError err, std::chrono::milliseconds) {
            MutexLock g(mutex_);
            asked_.push_back(n);
            // A number missing from the script is inserted with the value 0, which is succeed.
            switch (script_[n]) {
            case succeed:
                threads_.emplace_back([ok] { ok(block_with_registration()); });
                break;
            case fail:
                threads_.emplace_back(
                    [err] { err(std::make_exception_ptr(std::runtime_error("no block"))); });
                break;
            case silent:
                held_.push_back(ok);
                break;
            }
        };
    }
    // Answers the silent ones now, with a proven block.
    void answer_late() {
        MutexLock g(mutex_);
        for (auto& ok : held_)
            threads_.emplace_back([ok] { ok(block_with_registration()); });
        // Emptying the list keeps a second call from answering the same request twice.
        held_.clear();
    }
    std::vector<int> asked() const {
        MutexLock g(mutex_);
        return asked_;
    }
    // The threads are moved out under the lock and joined without it, so one whose callback leads
    // to another request can still take the mutex. A repeated call finds an empty list, which lets
    // the destructor join again after a test has done so.
    void join() {
        std::vector<std::thread> all;
        {
            MutexLock g(mutex_);
            all.swap(threads_);
        }
        for (std::thread& t : all)
            t.join();
    }

  private:
    static cashacct::ProcessedBlock block_with_registration() {
        cashacct::ProcessedBlock b;
        b.reg_txs["t"] = cashacct::RegTx{"t", nullptr};
        return b;
    }
    std::map<int, Answer> script_;
    mutable Mutex mutex_;
    std::vector<int> asked_ GUARDED_BY(mutex_);
    std::vector<std::thread> threads_ GUARDED_BY(mutex_);
    std::vector<cashacct::CashAcct::BlockSuccess> held_ GUARDED_BY(mutex_);
};

TEST(VerifyMultipleBlocks, CountsSuccessesStopsAfterOneQuietWaitAndCancels) {
    QWidget window;
    window.show();
    {
        // No numbers: no dialog and no question.
        ScriptedVerifier v({});
        EXPECT_EQ(verify_multiple_blocks({}, &window, nullptr, 50ms, v.verifier()), 0);
        EXPECT_TRUE(v.asked().empty());
    }
    {
        ScriptedVerifier v({{100, ScriptedVerifier::succeed},
                            {101, ScriptedVerifier::fail},
                            {102, ScriptedVerifier::silent}});
        // 100 is given twice but asked for once. It succeeds, 101 fails, and 102 stays silent
        // until the wait of 300 ms runs out, so the result is 1.
        EXPECT_EQ(
            verify_multiple_blocks({100, 100, 101, 102}, &window, nullptr, 300ms, v.verifier()), 1);
        EXPECT_EQ(v.asked(), (std::vector<int>{100, 101, 102}));
        // The silent one answers after the task gave up: its queue is orphaned, nothing else.
        v.answer_late();
        v.join();
    }
    {
        ScriptedVerifier v({{100, ScriptedVerifier::silent}});
        when_modal_of<VerifyingDialog>([](VerifyingDialog* d) {
            EXPECT_EQ(d->windowTitle(), "Verifying Cash Account");
            d->reject();
        });
        // Cancelling gives nullopt, which callers can tell from 0, the result when no block was
        // verified. With a wait of 10 s it is the reject that ends the call and not the quiet.
        EXPECT_EQ(verify_multiple_blocks({100}, &window, nullptr, 10s, v.verifier()), std::nullopt);
        v.answer_late();
        v.join();
    }
}

// ---------------------------------------------------------------------------------------------

// A registration transaction whose only payment entry is a payment code: no Address.
std::string unsupported_registration_tx(const std::string& name, uint32_t seed) {
    // The script is the protocol prefix, the name behind a one-byte length, and one payment entry.
    // That entry is 81 bytes long: the type byte 0x03 and 80 bytes of data. The length byte works
    // as a direct push just for short names, up to 75 bytes.
    bytes script(cashacct::protocol_prefix.begin(), cashacct::protocol_prefix.end());
    script.push_back(uint8_t(name.size()));
    script.insert(script.end(), name.begin(), name.end());
    script.push_back(0x4c); // OP_PUSHDATA1
    script.push_back(81);
    script.push_back(0x03);
    script.insert(script.end(), 80, uint8_t(seed));
    return zelvar::test::TxBuilder()
        .add_p2pkh_input(std::string(63, '0') + "9", seed, zelvar::test::test_pubkey(seed))
        .add_script_output(script)
        .add_output(zelvar::test::foreign_address(seed), 1000)
        .hex();
}

// Holds a wallet with its companion, the local look-up server, the chain and the recording host. A
// test starts offline and calls go_online() when it needs proofs. Blocks may be added to the chain
// after that.
class CashAcctDialogsTest : public ::testing::Test {
  protected:
    CashAcctDialogsTest()
        : config(zelvar::test::temp_config(dir)), wallet(TestDeterministicWallet::create()),
          host(config, wallet) {
        ca = cashacct::cashacct_of(*wallet);
        cashacct::LookupOptions o;
        // Replacing the server list confines look-ups to the local server.
        o.servers = std::vector<std::string>{server.base_url()};
        o.timeout = 5s;
        ca->set_lookup_options(o);
        if (!wallet->contacts)
            wallet->contacts = std::make_shared<Contacts>(wallet->storage_ptr());
        window.show();
        host.top_level = &window;
        // The GUI thread plays the network thread for the companion's verifier.
        QObject::connect(&pump, &QTimer::timeout, [this] {
            // The network is null until go_online(). Afterwards a verifier step runs about every 5
            // ms while an event loop is active, including the nested loop of a waiting dialog.
            if (net)
                net->run_verifier();
        });
        pump.start(5);
    }
    // The pump stops first, so no verifier step runs while the wallet's threads are being shut
    // down. Threads are stopped only if the test went online.
    ~CashAcctDialogsTest() override {
        pump.stop();
        if (net)
            wallet->stop_threads();
    }
    void go_online() { net = zelvar::test::start_on_fake_network(*wallet, blocks, ca); }
    // The block of `number` holding the transactions, in the chain and served for every path.
    void serve_block(int number, const std::vector<std::string>& txs) {
        // The account number is converted to a block height; number 100, for example, is block
        // 563720. The chain and the server get the same block, so the answer can be proven. A
        // later call replaces the server's reply, while the earlier block stays in the chain.
        const auto block = zelvar::test::synthetic_block(cashacct::num2bh(number), txs);
        blocks.add_block(block);
        server.set_default_reply(zelvar::test::reply_with(200, block.lookup_reply().dump()));
    }
    void serve_jonathan() {
        blocks.add_jonathan_block();
        server.set_default_reply(
            zelvar::test::reply_with(200, zelvar::test::jonathan_block().lookup_reply().dump()));
    }
    // Two accounts of the wallet's first receiving address, proven in their block.
    std::vector<Info> own_accounts() {
        // Both accounts belong to one address, which is what the tests about choosing an address's
        // default need.
        const Address own = wallet->get_receiving_addresses().front();
        auto reg = [&](const std::string& name, uint32_t seed) {
            zelvar::test::TxBuilder b;
            // The made-up input id is 62 times "c" and two hex digits of the seed, 64 characters
            // in all. Seed 11 gives "0b", where the added zero keeps the length right for seeds
            // below 16. Different seeds also give the two transactions different ids.
            b.add_p2pkh_input(std::string(62, 'c') + (seed < 16 ? "0" : "") +
                                  QString::number(seed, 16).toStdString(),
                              0, zelvar::test::test_pubkey(seed));
            b.add_script_output(cashacct::create_registration(name, own)->script());
            b.add_output(own, 1000);
            return std::make_pair(b.txid(), b.build());
        };
        const auto r1 = reg("mine", 11);
        const auto r2 = reg("mine", 12);
        const auto& block = blocks.add_block(cashacct::num2bh(105), {r1.first, r2.first});
        for (const auto& r : {r1, r2}) {
            // The transactions are added and marked as verified by hand, so the accounts are known
            // without a look-up.
            wallet->add_transaction(r.first, r.second);
            wallet->add_verified_tx(r.first, {block.header.block_height, block.header.timestamp, 0},
                                    block.header);
        }
        // The companion decides the order, so tests refer to accounts[0] and accounts[1] without
        // assuming which name is which.
        return ca->get_cashaccounts(std::vector<Address>{own});
    }
    // Reads the first argument of the recorded show_error calls, oldest first. Clearing host.calls
    // starts a new count.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& c : host.calls)
            if (c.name == "show_error")
                out.push_back(c.args.front());
        return out;
    }

    // The order of these members matters: the configuration and the chain live in the directory,
    // and the host is built from the configuration and the wallet. Destruction runs the other way,
    // so the pump and the window go before the things they use.
    zelvar::test::TempDir dir;
    std::shared_ptr<SimpleConfig> config;
    zelvar::test::TrustLookupCa trust;
    zelvar::test::CashAcctLookupServer server;
    zelvar::test::ChainBlocks blocks{dir.path() / "chain"};
    std::shared_ptr<TestDeterministicWallet> wallet;
    std::shared_ptr<cashacct::CashAcct> ca;
    std::shared_ptr<zelvar::test::FakeCashAcctNetwork> net;
    FakeTabsHost host;
    QWidget window;
    QTimer pump;
    ScriptedScope scripted;
};

TEST_F(CashAcctDialogsTest, ResolveFailuresAndAChoiceAmongLookAlikes) {
    // Offline.
    EXPECT_FALSE(resolve_cashacct(host, "alice#101;"));
    go_online();
    EXPECT_FALSE(resolve_cashacct(host, "not an account"));
    // Not found: the server knows no such block.
    server.set_default_reply(zelvar::test::reply_with(404, "{}"));
    EXPECT_FALSE(resolve_cashacct(host, "nobody#150;"));
    EXPECT_EQ(errors(),
              (std::vector<std::string>{
                  "Cannot verify Cash Account as the network appears to be offline.",
                  "Invalid Cash Account name specified: not an account",
                  "Cash Account not found: nobody#150;\n\nCould not find the Cash Account name "
                  "specified. It either does not exist or there may have been a network "
                  "connectivity error. Please double-check it and try again."}));

    // Two registrations of one name in one block: the picker; cancelling it says nothing.
    host.calls.clear();
    serve_block(101, {zelvar::test::registration_tx("alice", 1),
                      zelvar::test::registration_tx("alice", 2)});
    // Shows that the picker really opened. Without it, a resolve that failed early and silently
    // would pass as a cancelled choice.
    bool picked = false;
    when_titled("Select Cash Account", [&](QDialog* d) {
        auto* box = d->findChild<InfoGroupBox*>();
        EXPECT_TRUE(box && box->items().size() == 2u);
        picked = true;
        d->reject();
    });
    EXPECT_FALSE(resolve_cashacct(host, "alice#101;"));
    EXPECT_TRUE(picked);
    EXPECT_TRUE(errors().empty());

    // Choosing one gives its record and its text with the minimal hash.
    when_titled("Select Cash Account", [](QDialog* d) {
        auto* box = d->findChild<InfoGroupBox*>();
        auto* ok = d->findChild<OkButton*>();
        // On a missing widget the dialog is still closed, since resolve_cashacct() would otherwise
        // stay blocked in it.
        if (!box || !ok) {
            ADD_FAILURE() << "no group box or OK";
            d->reject();
            return;
        }
        EXPECT_FALSE(ok->isEnabled());
        // Nothing is selected at first, so OK stays disabled until this click.
        box->buttonGroup()->button(1)->click();
        EXPECT_TRUE(ok->isEnabled());
        ok->click();
    });
    const auto chosen = resolve_cashacct(host, "alice#101;");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->first.name(), "alice");
    EXPECT_EQ(cashacct::parse_string(chosen->second).has_value(), true);
    EXPECT_NE(chosen->second, "alice#101;"); // the look-alike needs its hash
    EXPECT_TRUE(errors().empty());
}

TEST_F(CashAcctDialogsTest, ResolveAnAccountOfAnUnsupportedType) {
    go_online();
    // The name is found and its block proven, so the error must come from the payment type and
    // differ from the "not found" text.
    serve_block(102, {unsupported_registration_tx("carol", 3)});
    EXPECT_FALSE(resolve_cashacct(host, "carol#102;"));
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "Unsupported payment data type.\n\nThe Cash Account carol#102; uses "
                            "an account type that is not supported by Zelvar."}));
}

TEST_F(CashAcctDialogsTest, GroupBoxEntriesButtonsAndSelection) {
    const Info alice =
        info_of("alice", some_address, 100, "1111111111", "\u262F", std::string(64, '1'));
    const Info bob = info_of("bob", wallet->get_receiving_addresses().front(), 100, "2222222222",
                             "\u2600", std::string(64, '2'));
    const Info odd =
        info_of("odd", UnknownAddress(bytes{1, 2, 3}), 100, "3333333333", "", std::string(64, '3'));
    InfoGroupBox box(nullptr, &host, {}, {}, InfoGroupBox::CheckBox);
    // The accounts go in as odd, bob, alice so that the sorting is visible. Button ids follow the
    // sorted order: alice is 0, bob 1 and odd 2. Just alice has a minimal hash, which gives
    // "alice#100.1;".
    box.setItems(std::vector<std::pair<Info, std::string>>{{odd, ""}, {bob, ""}, {alice, "1"}}, {},
                 false, true, InfoGroupBox::CheckBox);
    EXPECT_EQ(box.title(), "3 Cash Accounts");
    // Sorted by their texts, laid out two to a row.
    ASSERT_EQ(box.items().size(), 3u);
    EXPECT_EQ(box.items()[0].formatted, "alice#100.1;");
    EXPECT_EQ(box.items()[2].formatted, "odd#100;");
    auto* grid = box.findChild<QGridLayout*>();
    ASSERT_TRUE(grid);
    // Three entries at two to a row need two rows.
    EXPECT_EQ(grid->rowCount(), 2);
    EXPECT_EQ(grid->columnCount(), 2);

    // The unsupported account: a disabled button, "View tx..." and its type's line.
    QAbstractButton* odd_button = box.buttonGroup()->button(2);
    EXPECT_FALSE(odd_button->isEnabled());
    EXPECT_EQ(odd_button->toolTip(), "Zelvar currently only supports Cash Account types 1 & 2");
    QWidget* odd_entry = odd_button->parentWidget();
    QStringList texts;
    // Joining the labels into one string lets the checks look for a text without knowing which
    // label holds it.
    for (QLabel* l : odd_entry->findChildren<QLabel*>())
        texts << l->text();
    EXPECT_TRUE(texts.join("|").contains("View tx...")) << texts.join("|").toStdString();
    EXPECT_TRUE(texts.join("|").contains("Unsupported Account Type"));
    EXPECT_FALSE(texts.join("|").contains("Details..."));
    // The wallet's own address links to the address dialog.
    QWidget* bob_entry = box.buttonGroup()->button(1)->parentWidget();
    bool linked = false;
    for (QLabel* l : bob_entry->findChildren<QLabel*>())
        if (l->toolTip() == "Wallet - Receiving Address") {
            linked = true;
            // Emitting the signal stands for a click on the link, with no need to hit it with the
            // mouse.
            emit l->linkActivated("addr");
        }
    EXPECT_TRUE(linked);
    EXPECT_EQ(host.last("show_address")->args.front(),
              wallet->get_receiving_addresses().front().to_cashaddr());

    // Bob is checked before alice, yet the selection lists alice first: it follows the order of
    // the items and not of the clicks.
    box.checkItemWithInfo(bob);
    box.buttonGroup()->button(0)->setChecked(true);
    ASSERT_EQ(box.selectedItems().size(), 2u);
    EXPECT_EQ(box.selectedItems()[0].info, alice);
    EXPECT_EQ(box.selectedItem()->info, alice);
    // A rebuild keeps the checked records; none unchecks all.
    box.refresh();
    EXPECT_EQ(box.selectedItems().size(), 2u);
    box.checkItemWithInfo(std::nullopt);
    EXPECT_TRUE(box.selectedItems().empty());
    // The copy button copies the emoji form.
    std::vector<QAbstractButton*> copies = buttons_with_tip(box, "Copy <b>alice#100.1; \u262F</b>");
    ASSERT_EQ(copies.size(), 1u);
    copies.front()->click();
    EXPECT_EQ(host.last("copy_to_clipboard")->args.front(), "alice#100.1; \u262F");
    // A list passed without further arguments empties the box and also puts it back to radio
    // buttons.
    box.setItems(std::vector<CashAcctEntry>{});
    EXPECT_EQ(box.title(), "0 Cash Accounts");
    EXPECT_EQ(box.button_type(), InfoGroupBox::Radio);
}

TEST_F(CashAcctDialogsTest, LookupDialogSelectionContactsAndPay) {
    go_online();
    serve_jonathan();
    // The contact exists before the look-up, so its result must be recognised as known.
    wallet->contacts->add(
        {"Jonathan#100;", "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst", "cashacct"});
    LookupDialogOptions o;
    o.button_type = InfoGroupBox::Radio;
    o.add_to_contacts_button = true;
    o.pay_to_button = true;
    LookupCashAccountDialog d(host, wallet, o);
    EXPECT_FALSE(d.lookup_button()->isEnabled());
    // The blanks around the text and the missing semicolon are accepted; the heading below shows
    // the trimmed form.
    d.line()->setText("  Jonathan#100 ");
    EXPECT_TRUE(d.lookup_button()->isEnabled());
    d.do_lookup();
    ASSERT_EQ(d.group_box()->items().size(), 1u);
    EXPECT_EQ(d.results_heading()->text(), "<b>Jonathan#100</b> - 1 Cash Account");
    EXPECT_FALSE(d.ok_button()->isEnabled());
    d.group_box()->buttonGroup()->button(0)->click();
    EXPECT_TRUE(d.ok_button()->isEnabled());
    // A known contact cannot be added again.
    const auto known = buttons_with_tip(*d.group_box(), "already in Contacts");
    ASSERT_EQ(known.size(), 1u);
    EXPECT_FALSE(known.front()->isEnabled());
    // A new search disables OK again.
    d.do_lookup();
    EXPECT_FALSE(d.ok_button()->isEnabled());
    // Pay to hands the emoji form to the window and closes the dialog.
    const auto pay = buttons_with_tip(*d.group_box(), "Pay to");
    ASSERT_EQ(pay.size(), 1u);
    // open() returns at once, unlike exec(), so the click on the pay button can be made from here.
    d.open();
    pay.front()->click();
    EXPECT_EQ(host.last("payto_payees")->args, std::vector<std::string>{"Jonathan#100; \u262F"});
    EXPECT_EQ(d.result(), QDialog::Rejected);
    // Text that is no account.
    d.line()->setText("nobody");
    d.do_lookup();
    EXPECT_EQ(d.status()->text(), "Invalid Cash Account name, please try again");
}

TEST_F(CashAcctDialogsTest, ASlowEmptyLookupBlamesTheBusyWallet) {
    go_online();
    server.set_default_reply(zelvar::test::reply_with(404, "{}"));
    // Together with the limit of 0 ms below, this gives both conditions for the hint: the look-up
    // counts as slow and the wallet is still updating.
    wallet->set_up_to_date(false);
    LookupDialogOptions o;
    o.slow_lookup = 0ms; // every look-up counts as slow
    LookupCashAccountDialog d(host, wallet, o);
    scripted.prompts.answer_box(QMessageBox::Ok);
    d.line()->setText("nobody#150");
    d.do_lookup();
    EXPECT_EQ(d.status()->text(),
              "The specified Cash Account does not appear to be associated with any address");
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_TRUE(scripted.prompts.boxes.front().text.startsWith(
        "No results found. However, your wallet is busy updating."));
}

TEST_F(CashAcctDialogsTest, AQuickFailedLookupBlamesTheConnection) {
    go_online();
    cashacct::LookupOptions o;
    o.servers = std::vector<std::string>{"https://127.0.0.1:1"}; // nothing listens there
    o.timeout = 5s;
    ca->set_lookup_options(o);
    // The default options keep the usual limit for a slow look-up. The refused connection fails
    // quickly, so the message blames the network and not the wallet.
    LookupCashAccountDialog d(host, wallet, {});
    scripted.prompts.answer_box(QMessageBox::Ok);
    d.line()->setText("nobody#150");
    d.do_lookup();
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_EQ(scripted.prompts.boxes.front().text,
              "A network connectivity error occured. Please check your internet connection and "
              "try again.");
    EXPECT_EQ(d.results_heading()->text(), "<b>nobody#150</b> - 0 Cash Accounts");
}

TEST_F(CashAcctDialogsTest, DetailsWindow) {
    EXPECT_FALSE(cash_account_detail_dialog(host, "no account"));
    EXPECT_EQ(errors(), std::vector<std::string>{"Invalid Cash Account: no account"});

    // Not known locally: resolved over the network first.
    go_online();
    serve_jonathan();
    bool shown = false;
    // Set up before the call below, which first resolves the account in a waiting dialog and then
    // blocks in the details window. The waiting dialog is passed over because it has another type.
    when_modal_of<CashAccountDetailsDialog>([&](CashAccountDetailsDialog* d) {
        shown = true;
        EXPECT_TRUE(d->name_label()->text().contains("Jonathan"));
        EXPECT_TRUE(d->block_label()->text().startsWith("External Address, Mined in block: "));
        EXPECT_TRUE(d->block_label()->text().contains(">563720<"));
        // An external address has no default to choose, so the button does not exist at all. The
        // next test covers an address of the wallet.
        EXPECT_EQ(d->default_button(), nullptr);
        EXPECT_EQ(d->qr_tabs()->count(), 2);
        d->accept();
    });
    EXPECT_TRUE(cash_account_detail_dialog(host, "Jonathan#100;"));
    EXPECT_TRUE(shown);

    // A long name is drawn small.
    const Info long_name = info_of(std::string(91, 'n'), some_address);
    CashAccountDetailsDialog d(host, {long_name, "", cashacct::account_text(long_name)});
    EXPECT_TRUE(d.name_label()->text().contains("font-size:8pt"));
}

TEST_F(CashAcctDialogsTest, DetailsDefaultButtonOfAnOwnAddress) {
    go_online();
    const std::vector<Info> accounts = own_accounts();
    ASSERT_EQ(accounts.size(), 2u);
    // The first account is made the default and the window is opened on the second, so its button
    // starts out enabled.
    ca->set_address_default(accounts[0]);
    std::vector<Info> changed;
    QObject::connect(&host.signals_object(), &WindowSignals::ca_address_default_changed_signal,
                     [&](const Info& i) { changed.push_back(i); });
    CashAccountDetailsDialog d(host, {accounts[1], "", cashacct::account_text(accounts[1])});
    ASSERT_TRUE(d.default_button());
    EXPECT_EQ(d.default_button()->text(), "Make default for address");
    EXPECT_FALSE(d.block_label()->text().contains("External Address"));
    d.default_button()->click();
    EXPECT_EQ(d.default_button()->text(), "Is default for address");
    EXPECT_FALSE(d.default_button()->isEnabled());
    // One click must announce the change exactly once, with the record that became the default.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed.front(), accounts[1]);
    EXPECT_EQ(ca->get_address_default(accounts), accounts[1]);
    // Another window making the first one default again turns the button back.
    ca->set_address_default(accounts[0]);
    // The test emits the signal itself, as another window would after changing the default, and
    // the open dialog has to follow.
    emit host.signals_object().ca_address_default_changed_signal(accounts[0]);
    EXPECT_EQ(d.default_button()->text(), "Make default for address");
}

TEST_F(CashAcctDialogsTest, AnotherDefaultRefreshesTheListAndTheAddressDialog) {
    go_online();
    const std::vector<Info> accounts = own_accounts();
    ASSERT_EQ(accounts.size(), 2u);
    ca->set_address_default(accounts[0]);
    const Address own = wallet->get_receiving_addresses().front();
    AddressList list(&host);
    list.show(); // hidden lists defer their rebuilds
    list.on_update();
    SortableTreeWidgetItem* item = list.item_of(own);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data(0, AddressList::DataRoles::cash_accounts).toStringList().size(), 2);
    EXPECT_TRUE(item->text(0).startsWith(QString::fromStdString(accounts[0].emoji())));
    // The menu's account submenus: the default one starred, with its disabled entry.
    list.selectionModel()->select(list.view_index(item),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The caller owns the returned menu, so it is kept in a unique_ptr.
    std::unique_ptr<QMenu> menu(list.menu_for(item, 0));
    ASSERT_TRUE(menu);
    QStringList titles;
    for (QAction* a : menu->actions())
        if (a->menu())
            titles << a->text();
    ASSERT_EQ(titles.size(), 2);
    EXPECT_EQ(titles.filter("★").size(), 1);

    AddressDialog dialog(&host, own);
    dialog.connect_signals();
    InfoGroupBox* box = dialog.cash_accounts_box();
    ASSERT_EQ(box->items().size(), 2u);
    EXPECT_FALSE(box->isHidden());
    ASSERT_TRUE(box->selectedItem());
    EXPECT_EQ(box->selectedItem()->info, accounts[0]);
    // Choosing the other one in the dialog makes it the default everywhere.
    const int before = list.rebuild_count();
    // The box sorts its items by text and the accounts come in the companion's order, so the
    // button of the other account has to be looked up.
    size_t other = box->items()[0].info == accounts[0] ? 1 : 0;
    box->buttonGroup()->button(int(other))->click();
    EXPECT_EQ(ca->get_address_default(accounts), accounts[1]);
    EXPECT_EQ(box->selectedItem()->info, accounts[1]);
    EXPECT_TRUE(wait_until([&] { return list.rebuild_count() > before; }, 5000));
    // The row is fetched again because a rebuild replaces the items and the old pointer may no
    // longer be valid.
    item = list.item_of(own);
    EXPECT_TRUE(item->text(0).startsWith(QString::fromStdString(accounts[1].emoji())));
    dialog.disconnect_signals();

    // A shorter minimal hash reaches the row in place.
    list.on_minimal_chash(accounts[1], "7");
    const QStringList texts =
        list.item_of(own)->data(0, AddressList::DataRoles::cash_accounts).toStringList();
    EXPECT_TRUE(texts.contains(QString::fromStdString(cashacct::account_text(accounts[1], "7"))))
        << texts.join(" ").toStdString();
    EXPECT_TRUE(list.item_of(own)->toolTip(0).contains(
        QString::fromStdString(cashacct::account_text(accounts[1], "7"))));
    list.clean_up();
}

TEST_F(CashAcctDialogsTest, ContactListCashAccountEntries) {
    go_online();
    serve_jonathan();
    const std::vector<Info> accounts = own_accounts();
    wallet->contacts->add(
        {"Jonathan#100;", "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst", "cashacct"});
    ContactList list(&host);
    list.on_update();
    // Finds a row by its name or returns nullptr. It is called again after on_update(), as the
    // earlier pointers belong to the old rows.
    auto row = [&](const QString& name) -> SortableTreeWidgetItem* {
        for (int i = 0; i < list.topLevelItemCount(); ++i)
            if (list.topLevelItem(i)->text(ContactList::Col::name) == name)
                return list.topLevelItem(i);
        return nullptr;
    };
    auto actions = [](QMenu& m) {
        QStringList out;
        for (QAction* a : m.actions())
            out << a->text();
        return out;
    };
    // Not yet verified: offered for verification.
    SortableTreeWidgetItem* jon = row("Jonathan#100;");
    ASSERT_TRUE(jon);
    EXPECT_EQ(list.unverified_records().size(), 1u);
    // A null item asks for the menu outside any row, which still offers to verify the unverified
    // records together.
    std::unique_ptr<QMenu> menu(list.menu_for(nullptr, 1));
    QStringList texts = actions(*menu);
    EXPECT_TRUE(texts.contains("Add Contact - Cash Account"));
    EXPECT_TRUE(texts.contains("Verify 1 Cash Account"));
    list.verify_unverified();
    EXPECT_TRUE(ca->get_verified("Jonathan#100;"));
    list.on_update();
    EXPECT_TRUE(list.unverified_records().empty());
    // Verified: its registration and details, no verification entry.
    jon = row("Jonathan#100;");
    // The current item and the selection are separate in Qt, so both are set as a real click would
    // do.
    list.setCurrentItem(jon, 1);
    list.selectionModel()->select(list.view_index(jon),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    menu.reset(list.menu_for(jon, 1));
    texts = actions(*menu);
    EXPECT_TRUE(texts.contains("Details...")) << texts.join("|").toStdString();
    EXPECT_TRUE(texts.contains("View registration tx..."));
    EXPECT_TRUE(texts.filter("Verify").isEmpty());
    // The wallet's own accounts are listed as its own.
    int mine = 0;
    for (int i = 0; i < list.topLevelItemCount(); ++i)
        mine += list.topLevelItem(i)->text(ContactList::Col::type) == "Cash Account [Mine]";
    // The comparison above adds 1 for each matching row, so this demands one row for each account
    // of the wallet.
    EXPECT_EQ(mine, int(accounts.size()));
    list.clean_up();
}

TEST_F(CashAcctDialogsTest, TheWindowPassesOnlyItsOwnCompanionsEvents) {
    auto other = TestDeterministicWallet::create();
    // The sink accepts events from the companion it names. The event of the other wallet's
    // companion must be dropped, although its contents are equal.
    WindowEventSink sink;
    sink.wallet = wallet.get();
    sink.companion = ca.get();
    const Info info = info_of("alice", some_address);
    const struct {
        std::string event;
        EventArgs args;
        bool posted;
    } cases[] = {
        {"ca_verified_tx", {std::any(ca), std::any(info)}, true},
        {"ca_verification_failed",
         {std::any(ca), std::any(std::string(64, 'a')), std::any(std::string("bad"))},
         true},
        {"ca_verified_tx", {std::any(cashacct::cashacct_of(*other)), std::any(info)}, false},
        {"ca_verified_tx", {}, false},
    };
    for (const auto& c : cases) {
        bool posted = false;
        // The return value is true even for dropped events: it means that the name was recognised,
        // while the callback shows whether the event was passed on. The row without arguments must
        // be turned away before they are read.
        EXPECT_TRUE(handle_network_event(sink, c.event, c.args, [&] { posted = true; }));
        EXPECT_EQ(posted, c.posted) << c.event;
    }
}

TEST_F(CashAcctDialogsTest, ContactListAddsALookedUpAccountAndReportsAFailedVerification) {
    go_online();
    serve_jonathan();
    ContactList list(&host);
    when_modal_of<LookupCashAccountDialog>([](LookupCashAccountDialog* d) {
        EXPECT_EQ(d->windowTitle(), "New Cash Account Contact");
        d->line()->setText("Jonathan#100");
        d->do_lookup();
        // Closing the dialog on a wrong result keeps the call that opened it from blocking the
        // test for ever.
        if (d->group_box()->items().size() != 1u) {
            ADD_FAILURE() << "no result";
            d->reject();
            return;
        }
        d->group_box()->buttonGroup()->button(0)->click();
        d->ok_button()->click();
    });
    list.new_cash_account_contact_dialog();
    ASSERT_TRUE(host.last("set_contact"));
    // The contact is stored in its full form: the typed "Jonathan#100" gains its semicolon, and
    // the address found by the look-up is passed along with it.
    EXPECT_EQ(
        host.last("set_contact")->args,
        (std::vector<std::string>{"Jonathan#100;", "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst",
                                  "cashacct", "add"}));

    // An unverified contact whose block the servers do not know.
    wallet->contacts->add({"ghost#150;", some_address.to_ui_string(), "cashacct"});
    server.set_default_reply(zelvar::test::reply_with(404, "{}"));
    list.on_update();
    ASSERT_EQ(list.unverified_records().size(), 1u);
    // The failure is reported in a box, and its answer must be waiting before verify_unverified()
    // opens it.
    scripted.prompts.answer_box(QMessageBox::Ok);
    list.verify_unverified();
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_EQ(scripted.prompts.boxes.front().text, "Cash Account verification failure");
    list.clean_up();
}

} // namespace
} // namespace zelvar::qt::test
