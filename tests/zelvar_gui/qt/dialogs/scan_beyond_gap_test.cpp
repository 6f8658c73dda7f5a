// The scan beyond the gap limit: which addresses are asked for, how many are added per chain,
// the message, a stop in either stage, and the dialog's cancel and error paths, over a table of
// histories keyed by script hash; then the Wallet menu's entry on a window online on an index
// server, and which windows offer it.

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <chrono>
#include <thread>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/pumped_network.h"
#include "tests/zelvar_gui/qt/fixtures/send_fixture.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/dialogs/scan_beyond_gap.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt::test {
namespace {

using zelvar::test::TempDir;
using zelvar::test::TestDeterministicWallet;
using Found = std::vector<std::pair<bool, int>>;

// The fetcher's view: which positions have a history, and which were asked for, in order.
class FakeHistories {
  public:
    // The wallet is held by reference, so it must outlive this object and the fetchers made from
    // it.
    explicit FakeHistories(TestDeterministicWallet& w) : w_(w) {}

    // A history for the address at (change, index).
    void give(bool change, int index) {
        // Derives the address straight from its position without adding it to the wallet. That
        // lets a test give a history to an address the wallet has not created yet, which is the
        // case a scan has to discover.
        const Address a = w_.pubkeys_to_address(w_.derive_pubkeys(change ? 1 : 0, index));
        MutexLock lock(m_);
        with_history_.insert(a.to_scripthash_hex());
    }
    // Known positions, to name the script hashes asked for.
    void know(bool change, int from, int to) {
        // The range is half open: know(false, 20, 30) names receiving indexes 20 to 29. A script
        // hash outside the known ranges later shows up in asked() as index -1.
        for (int i = from; i < to; ++i) {
            const Address a = w_.pubkeys_to_address(w_.derive_pubkeys(change ? 1 : 0, i));
            MutexLock lock(m_);
            names_[a.to_scripthash_hex()] = {change, i};
        }
    }
    // The returned function captures this object, so it must not be called after the object is
    // gone. The optional hook gets the running number of the query, counted from 1, and lets a
    // test act at an exact point of the scan.
    HistoryFetcher fetcher(std::function<void(size_t asked)> before = {}) {
        return [this, before](const std::string& sh) {
            size_t n;
            {
                // The query is recorded before the hook runs, so a stop requested by the hook on
                // query 10 still leaves 10 recorded queries. The lock ends with this block, which
                // leaves the hook free to call asked() or asked_count() without blocking on the
                // same mutex.
                MutexLock lock(m_);
                asked_.push_back(sh);
                n = asked_.size();
            }
            if (before)
                before(n);
            MutexLock lock(m_);
            // A history counts as found when the reply array is not empty, so one made-up entry is
            // enough. Other script hashes get an empty array, the reply for an unused address.
            if (with_history_.count(sh))
                return json::array({{{"tx_hash", std::string(64, 'a')}, {"height", 10}}});
            return json::array();
        };
    }
    Found asked() EXCLUDES(m_) {
        MutexLock lock(m_);
        Found out;
        // Translates script hashes back to (change, index) in the order they were asked. An
        // unnamed hash becomes (false, -1), which matches no expected position, so a query outside
        // the named range makes the comparison fail.
        for (const auto& sh : asked_)
            out.push_back(names_.count(sh) ? names_.at(sh) : std::make_pair(false, -1));
        return out;
    }
    size_t asked_count() EXCLUDES(m_) {
        MutexLock lock(m_);
        return asked_.size();
    }

  private:
    TestDeterministicWallet& w_;
    // Guards the three containers below, so the fetcher may run on another thread than the one
    // that sets up or reads the histories.
    Mutex m_;
    std::set<std::string> with_history_ GUARDED_BY(m_);
    std::map<std::string, std::pair<bool, int>> names_ GUARDED_BY(m_);
    // A list and not a set: the order of the queries is part of what is checked, and an address
    // asked for twice raises the count.
    std::vector<std::string> asked_ GUARDED_BY(m_);
};

// The raw pointers point into the same wallet as the shared pointer, so the target is usable as
// long as that wallet lives.
GapScanTarget target_of(const std::shared_ptr<TestDeterministicWallet>& w) {
    return {w, w.get(), &w->chain};
}

// The receiving and change addresses as the wallet file holds them.
std::pair<size_t, size_t> stored_counts(TestDeterministicWallet& w) {
    // Reads the storage and not the wallet's own lists, so it shows whether new addresses were
    // really written there. A missing key counts as zero addresses.
    const json stored = w.storage_ptr()->get("addresses", json::object());
    return {stored.value("receiving", json::array()).size(),
            stored.value("change", json::array()).size()};
}

// A fresh test wallet holds 20 addresses on both chains, so offset 0 is index 20. The number added
// to a chain is its furthest offset plus one: a find at offset 57 is index 77, and creating
// indexes 20 to 77 takes 58 addresses. The in-between figure in the message is this total and
// includes the finds themselves. With finds at receiving 2 and change 7 it is 3 + 8 = 11.
TEST(GapScan, TableOfScans) {
    struct Row {
        const char* what;
        int count;
        GapScanChains chains;
        // The finds need not be sorted: the change only row lists 3 before 1, and the larger one
        // decides how many addresses are added.
        Found finds; // offsets from the chain's start
        Found expected_first_asked;
        // The count applies to one chain, so scanning both asks for twice as many: a count of 100
        // gives 200 queries, a count of 8 gives 16.
        size_t expected_asked;
        size_t added_receiving, added_change;
        const char* message;
    } rows[] = {
        {"both chains alternate by index",
         100,
         GapScanChains::Both,
         {},
         {{false, 20}, {true, 20}, {false, 21}, {true, 21}},
         200,
         0,
         0,
         "No addresses with transaction histories were found in the specified scan range."},
        {"one receiving find far out",
         100,
         GapScanChains::Both,
         {{false, 57}},
         {{false, 20}, {true, 20}},
         200,
         58,
         0,
         "1 address(es) with a history and 58 in-between address(es) were added to your "
         "wallet."},
        {"change only",
         10,
         GapScanChains::ChangeOnly,
         {{true, 3}, {true, 1}},
         {{true, 20}, {true, 21}},
         10,
         0,
         4,
         "2 address(es) with a history and 4 in-between address(es) were added to your "
         "wallet."},
        {"receiving only ignores change finds",
         5,
         GapScanChains::ReceivingOnly,
         {{true, 0}, {false, 0}},
         {{false, 20}, {false, 21}},
         5,
         1,
         0,
         "1 address(es) with a history and 1 in-between address(es) were added to your "
         "wallet."},
        {"finds on both chains",
         8,
         GapScanChains::Both,
         {{false, 2}, {true, 7}},
         {{false, 20}, {true, 20}},
         16,
         3,
         8,
         "2 address(es) with a history and 11 in-between address(es) were added to your "
         "wallet."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto w = TestDeterministicWallet::create();
        FakeHistories histories(*w);
        // Both chains are named even when one is scanned, so a query on the wrong chain shows up
        // as its true position in the failure output.
        histories.know(false, 20, 20 + row.count);
        histories.know(true, 20, 20 + row.count);
        for (auto [change, offset] : row.finds)
            histories.give(change, 20 + offset);
        const auto result =
            run_gap_scan(target_of(w), row.count, row.chains, histories.fetcher(), {}, {}, 0);
        ASSERT_TRUE(result);
        const Found asked = histories.asked();
        EXPECT_EQ(asked.size(), row.expected_asked);
        // Compares just the opening queries, which is enough to show that both chains alternate,
        // receiving first, and that a single chain is walked index by index.
        EXPECT_EQ(Found(asked.begin(), asked.begin() + row.expected_first_asked.size()),
                  row.expected_first_asked);
        EXPECT_EQ(w->get_receiving_addresses().size(), 20 + row.added_receiving);
        EXPECT_EQ(w->get_change_addresses().size(), 20 + row.added_change);
        // The storage must agree with the wallet in memory, which proves that the scan saved what
        // it created.
        EXPECT_EQ(stored_counts(*w),
                  std::make_pair(20 + row.added_receiving, 20 + row.added_change));
        // An add stage that was stopped leaves the added count empty. It would be printed as -1
        // here and could match no expected message.
        EXPECT_EQ(gap_scan_message(result->found.size(), result->added.value_or(-1)), row.message);
    }
}

// Progress reports: the first and last of each stage always arrive, percentages in order.
TEST(GapScan, ProgressKeepsTheLastReportOfEachStage) {
    auto w = TestDeterministicWallet::create();
    FakeHistories histories(*w);
    // Index 50 is offset 30, so the second stage has 31 addresses to create. That is where the
    // later total of 31 comes from.
    histories.give(false, 20 + 30);
    std::vector<GapScanProgress> reports;
    const GapScanFlags flags;
    // The last argument spaces the reports out. At 60000 no report between the first and last of a
    // stage falls due, while the other tests pass 0 to get the steps in between.
    run_gap_scan(
        target_of(w), 40, GapScanChains::Both, histories.fetcher(), flags,
        [&](const GapScanProgress& p) { reports.push_back(p); }, 60000);
    ASSERT_EQ(reports.size(), 4u); // coalesced away: everything between first and last
    // Two chains of 40 make 80 queries. Reports 0 and 1 belong to the scan, 2 and 3 to the adding
    // of addresses.
    EXPECT_EQ(reports[0].total, 80);
    EXPECT_EQ(reports[1].done, 80);
    EXPECT_EQ(reports[1].percent, 100);
    EXPECT_EQ(reports[1].found, 1);
    EXPECT_EQ(reports[2].total, 31);
    // The number of finds is a figure of the scanning stage; a report of the adding stage carries
    // none.
    EXPECT_FALSE(reports[2].found);
    EXPECT_EQ(reports[3].done, 31);
}

// Messages where the counts disagree: the wallet grew past the finds during the scan.
TEST(GapScan, MessageChoosesByTheFinds) {
    // One or more finds select the wording with counts even when nothing had to be added. Choosing
    // by the added count would tell the user that nothing was found.
    EXPECT_EQ(gap_scan_message(2, 0),
              "2 address(es) with a history and 0 in-between address(es) were added to your "
              "wallet.");
    EXPECT_EQ(gap_scan_message(0, 0),
              "No addresses with transaction histories were found in the specified scan range.");
}

// A wallet that already grew past a find adds nothing for that chain.
TEST(GapScan, FindsInsideTheGrownWalletAddNothing) {
    auto w = TestDeterministicWallet::create();
    FakeHistories histories(*w);
    // Index 22 is the fifth query: receiving 20, change 20, receiving 21, change 21, receiving 22.
    histories.give(false, 22);
    // The synchronizer adds addresses while the scan runs.
    auto fetch = histories.fetcher([&](size_t asked) {
        // During the fourth query, just before the find, the receiving chain grows from 20 to 30
        // addresses. Index 22 then already exists when the add stage works out what is missing.
        // The hook may change the wallet here because the fetcher holds no lock of its own while
        // it runs.
        if (asked == 4)
            for (int i = 0; i < 10; ++i)
                w->chain.create_new_address(false);
    });
    const auto result = run_gap_scan(target_of(w), 5, GapScanChains::Both, fetch, {}, {}, 0);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->found, (Found{{false, 22}}));
    // Zero and not empty: the add stage ran to its end and had nothing to do. The wallet stays at
    // the 30 addresses made by the hook.
    EXPECT_EQ(result->added, 0);
    EXPECT_EQ(w->get_receiving_addresses().size(), 30u);
}

TEST(GapScan, StopWhileAddingSavesWhatWasCreated) {
    auto w = TestDeterministicWallet::create();
    FakeHistories histories(*w);
    // Offset 500 is the last position of a scan of 501, so the add stage would have to create 501
    // addresses and can be stopped long before it is done.
    histories.give(false, 20 + 500);
    // The object is const, yet the callbacks can write to its flags, because its members are
    // pointers to the values that the running scan reads.
    const GapScanFlags flags;
    const auto result = run_gap_scan(
        target_of(w), 501, GapScanChains::ReceivingOnly, histories.fetcher(), flags,
        [&](const GapScanProgress& p) {
            // The scanning stage also reports a done count of 37, so the stage flag is needed to
            // hit the right one. The stop then falls after the 37th created address.
            if (*flags.stage2 && p.done == 37)
                *flags.stop = true;
        },
        0);
    ASSERT_TRUE(result);
    // The empty count marks a stopped add stage, although 37 addresses exist by now. A result as
    // such is still returned, since the scan itself was completed.
    EXPECT_FALSE(result->added);
    // 20 + 37 = 57 addresses, in memory and in the storage alike. Addresses made before the stop
    // are kept and saved, and the change chain stays at 20.
    EXPECT_EQ(w->get_receiving_addresses().size(), 57u);
    EXPECT_EQ(stored_counts(*w), std::make_pair(size_t(57), size_t(20)));
}

TEST(GapScan, StopWhileScanningReportsNothing) {
    auto w = TestDeterministicWallet::create();
    FakeHistories histories(*w);
    // Index 21 is the third query, so the find is already made when the stop comes at the tenth.
    // The test shows that such a find is dropped and adds nothing.
    histories.give(false, 21);
    const GapScanFlags flags;
    auto fetch = histories.fetcher([&](size_t asked) {
        if (asked == 10)
            *flags.stop = true;
    });
    // A stop in the scanning stage gives no result at all, unlike a stop while adding, which gives
    // a result without an added count.
    EXPECT_FALSE(run_gap_scan(target_of(w), 100, GapScanChains::Both, fetch, flags, {}, 0));
    // The stop is seen before the next query: the tenth is finished and an eleventh is not sent.
    EXPECT_EQ(histories.asked_count(), 10u);
    EXPECT_EQ(w->get_receiving_addresses().size(), 20u);
}

// ---------------------------------------------------------------------------------------------
// The dialog

class ScanDialogTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // A fetch still held in the waiting loop returns once this is set, so it has to come
        // before the dialog is destroyed. The fetcher uses members of this fixture, which is why
        // the dialog goes first.
        release = true;
        dialog.reset();
    }
    // A dialog whose fetcher answers `first` for the first query and waits for `release`
    // from the third on.
    void open(std::function<json(size_t)> answer) {
        auto fetch = [this, answer](const std::string&) {
            // Queries are numbered from 1 by the atomic increment. The first two are answered at
            // once; the third waits until the test sets the release flag, which gives the test a
            // fixed moment in the middle of a scan.
            const size_t n = ++asked;
            while (n >= 3 && !release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return answer(n);
        };
        dialog = std::make_unique<ScanBeyondGap>(nullptr, target_of(w), fetch);
        dialog->show();
    }

    std::shared_ptr<TestDeterministicWallet> w = TestDeterministicWallet::create();
    // This counter and the flag below are shared between the scan, which may be waiting inside the
    // fetcher, and the test that goes on meanwhile, so both are atomic.
    std::atomic<size_t> asked{0};
    std::atomic<bool> release{false};
    std::unique_ptr<ScanBeyondGap> dialog;
};

// The replies all carry a history, so the scan has finds in hand when it is cancelled. The
// unchanged address counts at the end show that these were not added.
TEST_F(ScanDialogTest, CancelDuringTheScanAddsNothing) {
    open([](size_t) { return json::array({{{"tx_hash", std::string(64, 'b')}, {"height", 1}}}); });
    dialog->start_scan();
    EXPECT_FALSE(dialog->start_button()->isEnabled());
    EXPECT_FALSE(dialog->count_box()->isEnabled());
    // Waits for the held third query, so that the click is sure to fall inside a running scan.
    ASSERT_TRUE(wait_until([&] { return asked >= 3; }));
    dialog->cancel_button()->click();
    EXPECT_EQ(dialog->progress_label()->text(), "Canceling...");
    // The dialog cannot finish yet, because the query under way is still held. It stays open and
    // says so until that query returns.
    EXPECT_TRUE(dialog->isVisible());
    release = true;
    ASSERT_TRUE(wait_until([&] { return dialog->progress_label()->text() == "Canceled"; }));
    ASSERT_TRUE(wait_until([&] { return !dialog->isVisible(); }));
    // Callers can tell a cancelled scan from a finished one by this result code.
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_EQ(w->get_receiving_addresses().size(), 20u);
    EXPECT_EQ(w->get_change_addresses().size(), 20u);
}

TEST_F(ScanDialogTest, AServerErrorKeepsTheDialogOpen) {
    // The error is thrown by the first query, before the waiting loop could hold the scan.
    open([](size_t) -> json { throw ServerError("refused", json("raw reply")); });
    dialog->start_scan();
    // The button's new text is the sign that the scan has ended and that the button now closes the
    // dialog instead of cancelling.
    ASSERT_TRUE(wait_until([&] { return dialog->cancel_button()->text() == "Close"; }));
    // The text names the kind of error and adds a fixed sentence. Neither the message "refused"
    // nor the raw reply of the server is shown.
    EXPECT_EQ(dialog->progress_label()->text(),
              "<font color=red><b>Error:</b></font> <i>ServerError: The server replied with an "
              "error.</i>");
    // Runs the event loop a little longer, so that a delayed close would have happened by the time
    // the visibility is checked.
    QTest::qWait(20);
    EXPECT_TRUE(dialog->isVisible());
    dialog->cancel_button()->click();
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(ScanDialogTest, NothingFoundSaysSoAndCloses) {
    ScriptedScope scope;
    // The answer is queued before the scan starts, since the message box comes up while the test
    // is waiting for the dialog to close.
    scope.prompts.answer_box(QMessageBox::Ok);
    // Set before the scan, so the third query is not held.
    release = true;
    open([](size_t) { return json::array(); });
    dialog->count_box()->setValue(3);
    // Entry 1 limits the scan to the receiving chain, so a count of 3 makes three queries. Both
    // chains would have made six.
    dialog->chain_box()->setCurrentIndex(1);
    dialog->start_scan();
    ASSERT_TRUE(wait_until([&] { return !dialog->isVisible(); }));
    ASSERT_EQ(scope.prompts.boxes.size(), 1u);
    EXPECT_EQ(scope.prompts.boxes[0].text,
              "No addresses with transaction histories were found in the specified scan range.");
    EXPECT_EQ(asked, 3u);
    EXPECT_EQ(dialog->cancel_button()->text(), "Close");
}

TEST_F(ScanDialogTest, FindsAreAddedAndReported) {
    ScriptedScope scope;
    scope.prompts.answer_box(QMessageBox::Ok);
    release = true;
    open([](size_t n) {
        // The reply depends on the number of the query and not on the script hash, so this test
        // relies on the queries coming one after another with the chains alternating. The chain
        // box is left at its default, which scans both.
        return n == 5 ? json::array({{{"tx_hash", std::string(64, 'c')}, {"height", 2}}})
                      : json::array();
    });
    dialog->count_box()->setValue(4);
    dialog->start_scan();
    ASSERT_TRUE(wait_until([&] { return !dialog->isVisible(); }));
    // The fifth query is receiving index 20 + 2.
    EXPECT_EQ(w->get_receiving_addresses().size(), 23u);
    ASSERT_EQ(scope.prompts.boxes.size(), 1u);
    EXPECT_EQ(scope.prompts.boxes[0].text,
              "1 address(es) with a history and 3 in-between address(es) were added to your "
              "wallet.");
}

// ---------------------------------------------------------------------------------------------
// The Wallet menu's entry

// A window over the "abandon" wallet, online on an index server whose chain paid the receiving
// address seven past the last one the wallet derived; the network runs pass by pass on a thread
// of the test, and the wallet synchronizes on it.
class ScanFromTheMenu : public ::testing::Test {
  protected:
    void SetUp() override {
        online = std::make_unique<PumpedNetwork>(dir.path() / "net");
        config = SimpleConfig::create({{"zelvar_path", (dir.path() / "data").string()}});
        MavrinWindow::Services services;
        services.network = view;
        harness = std::make_unique<WindowHarness>(config, services);
        // The daemon gets the test's network before a window is opened, so the window finds it
        // there.
        harness->daemon().online = online->net->network;
        wallet = restore_test_wallet(dir.path() / "w");
        derived = wallet->get_receiving_addresses().size();
        // The target is empty for a wallet that cannot be scanned, so it has to be checked before
        // its deriver is used.
        const std::optional<GapScanTarget> target = gap_scan_target(wallet);
        ASSERT_TRUE(target);
        // Indexes start at zero, so the first address not yet derived has the index stored in
        // derived. With 20 derived addresses this one is index 27, and reaching it means creating
        // 8 addresses, 20 to 27.
        far = target->deriver->pubkeys_to_address(
            target->deriver->derive_pubkeys(0, int(derived) + 7));
        paid = online->chain.pay(far.to_script(), 80'000);
        // Mining puts the payment in a block. Without that there would be no proof to verify and
        // no confirmed balance at the end of the test.
        online->chain.mine();
        wallet->start_threads(online->net->network);
        w = harness->open(wallet);
        ASSERT_NE(w, nullptr);
    }
    // The reverse of the set-up: first the window that uses the wallet, then the wallet's threads
    // that use the network, then the network. The wallet can still be null if SetUp failed early.
    void TearDown() override {
        harness.reset();
        if (wallet)
            wallet->stop_threads();
        online.reset();
    }

    TempDir dir;
    std::unique_ptr<PumpedNetwork> online;
    std::shared_ptr<FakeNetworkView> view = std::make_shared<FakeNetworkView>();
    std::shared_ptr<SimpleConfig> config;
    ScriptedScope scripted;
    std::unique_ptr<WindowHarness> harness;
    std::shared_ptr<Abstract_Wallet> wallet;
    size_t derived = 0;
    // A starting value, replaced in SetUp by the address that is paid.
    Address far = Address::from_pubkey(zelvar::test::test_pubkey(1));
    std::string paid;
    MavrinWindow* w = nullptr;
};

TEST_F(ScanFromTheMenu, TheEntryScansTheServerAndTheWalletSynchronizesWhatItAdds) {
    // The wallet must have finished synchronizing first. Otherwise the missing payment below would
    // prove nothing, since it might merely not have arrived yet.
    ASSERT_TRUE(wait_until([&] { return wallet->is_up_to_date(); }, 20000));
    EXPECT_FALSE(wallet->has_transaction(paid));
    QAction* scan = menu_action(*w, "Scan &More Addresses...");
    ASSERT_NE(scan, nullptr);
    ASSERT_TRUE(scan->isEnabled());

    QString title;
    bool window_modal = false;
    // Registered before the menu entry is triggered, because the trigger does not return while the
    // dialog is open. The handler runs inside that call.
    when_modal([&](QWidget* modal) {
        auto* d = qobject_cast<ScanBeyondGap*>(modal);
        ASSERT_NE(d, nullptr);
        title = d->windowTitle();
        window_modal = d->windowModality() == Qt::WindowModal && d->parentWidget() == w;
        // Ten receiving addresses cover the paid one, which is the eighth.
        d->count_box()->setValue(10);
        d->chain_box()->setCurrentIndex(1);
        scripted.prompts.answer_box(QMessageBox::Ok);
        // The click starts the scan and the handler ends. The dialog then goes on in its own event
        // loop until the queued answer closes the result box.
        d->start_button()->click();
    });
    scan->trigger(); // returns once the dialog has closed
    EXPECT_EQ(title, "Scan Beyond Gap");
    EXPECT_TRUE(window_modal);
    // One find, and the 8 addresses up to and including it.
    ASSERT_EQ(scripted.prompts.box_texts(),
              std::vector<QString>{"1 address(es) with a history and 8 in-between address(es) "
                                   "were added to your wallet."});
    const std::vector<Address> receiving = wallet->get_receiving_addresses();
    EXPECT_NE(std::find(receiving.begin(), receiving.end(), far), receiving.end());
    // The new addresses reach the synchronizer: the payment arrives and is proven.
    ASSERT_TRUE(wait_until(
        [&] { return wallet->has_transaction(paid) && wallet->get_verified_tx(paid); }, 20000));
    EXPECT_EQ(wallet->get_addr_balance(far).confirmed, 80'000);
}

// Only a deterministic wallet has addresses past its gap, and only a server can tell of them.
TEST(ScanFromTheMenuOffered, OnlyForDeterministicWalletsWithANetwork) {
    // The table varies one condition at a time: the seed wallet with and without a network, then a
    // network with a wallet made from an imported key, which has no chain to derive from.
    TempDir dir;
    struct Row {
        const char* what;
        const char* text;
        bool online;
        bool enabled;
    } rows[] = {
        {"seed, online", kTestSeed, true, true},
        {"seed, offline", kTestSeed, false, false},
        {"imported key, online", "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn", true,
         false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MavrinWindow::Services services;
        // Offline means that the services hold no network at all.
        if (row.online)
            services.network = std::make_shared<FakeNetworkView>();
        WindowHarness harness(
            SimpleConfig::create({{"zelvar_path", (dir.path() / "data").string()}}), services);
        // The counter gives the rows separate wallet files in the shared directory.
        auto wallet = restore_test_wallet(dir.path() / std::to_string(n++), row.text);
        MavrinWindow* w = harness.open(wallet);
        ASSERT_NE(w, nullptr);
        // The entry is present in all three windows; where a scan is impossible it is merely
        // disabled.
        QAction* scan = menu_action(*w, "Scan &More Addresses...");
        ASSERT_NE(scan, nullptr);
        EXPECT_EQ(scan->isEnabled(), row.enabled);
    }
}

} // namespace
} // namespace zelvar::qt::test
