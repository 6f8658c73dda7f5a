// The derivation-path scanner: the offline rows, the selection over a fed sequence of results,
// closing during a scan, and a real scan of the "abandon" wallet on the fixture server, with
// and without its seed extension.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <QLabel>
#include <QTableWidget>

#include "tests/fixtures/fake_chain.h"
#include "tests/fixtures/network_fixture.h"
#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/test_seed.h"
#include "zelvar/network/network.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/wizard/derivation_dialog.h"

namespace zelvar::qt::test {
namespace {

using namespace std::chrono_literals;

// Column 1 holds a row's result and column 0 its path. The item is dereferenced unchecked, so the
// dialog must fill each cell on construction.
QString cell(const DerivationDialog& d, int row) { return d.table()->item(row, 1)->text(); }

// Gives -1 when nothing is selected, so a lost selection cannot pass for row 0.
int selected_row(const DerivationDialog& d) {
    const auto rows = d.table()->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
}

// One arg() call replaces both %1 markers, so with 16 paths the label has to read "Scanned 16/16".
bool scanned_all(const DerivationDialog& d) {
    return d.progress_label()->text() ==
           QString("Scanned %1/%1").arg(static_cast<int>(derivation_paths().size()));
}

TEST(DerivationDialog, OfflineEveryRowReadsOffline) {
    DerivationDialog d(nullptr, kTestSeed, "bip39", "", nullptr);
    EXPECT_EQ(d.windowTitle(), "Select Derivation Path");
    ASSERT_EQ(d.table()->rowCount(), 16);
    EXPECT_EQ(d.table()->item(0, 0)->text(), "m/44'/145'/0'");
    EXPECT_EQ(d.table()->item(15, 0)->text(), "m/84'/0'/0'");
    // Read before show() and before any wait, so it pins the placeholder a row holds until its
    // result lands.
    EXPECT_EQ(cell(d, 0), "Scanning...");
    d.show();
    ASSERT_TRUE(wait_until([&] { return scanned_all(d); }));
    for (int row = 0; row < 16; ++row)
        EXPECT_EQ(cell(d, row), "Offline") << row;
    // No row has a count here, and the selection still rests on row 0, so accept() has a path to
    // give.
    EXPECT_EQ(selected_row(d), 0);
    d.accept();
    EXPECT_EQ(d.get_selected_path(), "m/44'/145'/0'");
}

TEST(DerivationDialog, TheHighestCountIsSelectedAndATieKeepsTheEarlierRow) {
    struct Case {
        const char* name;
        std::vector<ScanResult> results; // by row; rows beyond read 0
        int selected;
    };
    // A result without a count: the note is what the row displays, and it never competes for the
    // selection.
    const ScanResult timed_out{std::nullopt, "Timed out"};
    // Fifteen zeros followed by a 7, so the selection has to reach row 15.
    std::vector<ScanResult> last(16, ScanResult{0, {}});
    last[15] = {7, {}};
    // In "highest later" the counts are 0, 3, 5, 5, 2: row 2 wins with 5 and the equal row 3 does
    // not take over. In "a time-out first" row 0 has no count and row 2 wins with 1.
    const Case cases[] = {
        {"all empty", {}, 0},
        {"highest later", {{0, {}}, {3, {}}, {5, {}}, {5, {}}, {2, {}}}, 2},
        {"a time-out first", {timed_out, {0, {}}, {1, {}}}, 2},
        {"only the last", last, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ScanResult>& results = c.results;
        std::atomic<size_t> next{0};
        // The fake ignores the path and takes the call order as the row number, so it relies on
        // the scanner asking for paths in table order. Calls past the end of the list answer 0.
        PathScan scan = [results, &next](const std::string&, const std::atomic<bool>&) {
            const size_t row = next++;
            return row < results.size() ? results[row] : ScanResult{0, {}};
        };
        DerivationDialog d(nullptr, scan);
        d.show();
        ASSERT_TRUE(wait_until([&] { return scanned_all(d); }));
        EXPECT_EQ(selected_row(d), c.selected);
        for (size_t row = 0; row < results.size(); ++row)
            EXPECT_EQ(cell(d, int(row)).toStdString(), results[row].text());
        d.accept();
        EXPECT_EQ(d.get_selected_path(), derivation_paths()[size_t(c.selected)]);
    }
}

TEST(DerivationDialog, NoSelectionOrCancelGivesNoPath) {
    PathScan scan = [](const std::string&, const std::atomic<bool>&) { return ScanResult{1, {}}; };
    {
        DerivationDialog d(nullptr, scan);
        d.show();
        ASSERT_TRUE(wait_until([&] { return scanned_all(d); }));
        // All counts are 1, so the tie has left row 0 selected; without this call accept() would
        // give a path.
        d.table()->clearSelection();
        d.accept();
        EXPECT_FALSE(d.get_selected_path());
    }
    {
        DerivationDialog d(nullptr, scan);
        d.show();
        d.reject();
        EXPECT_FALSE(d.get_selected_path());
    }
}

TEST(DerivationDialog, ClosingDuringAScanAbortsIt) {
    // Atomic because the scan runs on the scanner's thread while the test reads them. They are
    // declared before the dialog, so they outlive it.
    std::atomic<int> started{0};
    std::atomic<bool> saw_abort{false};
    PathScan scan = [&](const std::string&, const std::atomic<bool>& abort) {
        ++started;
        while (!abort)
            std::this_thread::sleep_for(1ms);
        saw_abort = true;
        throw ScanAborted();
        // Never reached, but it gives the lambda its return type; with the throw alone it would be
        // deduced as void and would not fit PathScan.
        return ScanResult{};
    };
    DerivationDialog d(nullptr, scan);
    d.show();
    ASSERT_TRUE(wait_until([&] { return started > 0; }));
    // A QPointer turns null when its object is destroyed, which lets the test see the scanner's
    // end without owning it.
    QPointer<DerivationPathScanner> scanner = d.scanner();
    d.reject();
    EXPECT_TRUE(saw_abort);
    // Still 1 after the abort: the scanner did not go on to the second path.
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(scanner); // stopped and released within the wait
    EXPECT_EQ(cell(d, 0), "Scanning...");
}

TEST(DerivationDialog, AScannerThatIgnoresTheAbortIsLeftToEndOnItsOwn) {
    // Declared outside the inner block because the scan goes on using them after the dialog is
    // gone.
    std::atomic<bool> started{false}, release{false}, returned{false};
    PathScan scan = [&](const std::string&, const std::atomic<bool>&) {
        started = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
        returned = true;
        return ScanResult{4, {}};
    };
    ScanTimings t;
    // Keeps reject() from waiting long for a scan that will not stop.
    t.abort_wait = 20ms;
    QPointer<DerivationPathScanner> scanner;
    {
        DerivationDialog d(nullptr, scan, t);
        d.show();
        scanner = d.scanner();
        ASSERT_TRUE(wait_until([&] { return started.load(); }));
        d.reject(); // returns after the short wait though the scan goes on
        EXPECT_TRUE(scanner);
        EXPECT_FALSE(returned);
    }
    // Set only after the dialog's destruction, so the result of 4 really comes late.
    release = true;
    // Its late result reaches no dialog, and the thread deletes itself once it ends.
    EXPECT_TRUE(wait_until([&] { return returned && !scanner; }));
}

// The fixture server pays the first receiving address of the "abandon" wallet at the first
// path; the network runs pass by pass on a thread of the test.
class DerivationScanOnline : public ::testing::Test {
  protected:
    // Funds the wallet through a probe with the same seed, seed type and path as the scans, so the
    // paid address is one that the scan of the first path derives itself.
    void SetUp() override {
        net = std::make_unique<zelvar::test::OneServerNetwork>(chain, dir.path());
        auto storage = std::make_shared<WalletStorage>(dir.path() / "probe", false, true);
        storage->put("keystore",
                     keystore::from_seed(kTestSeed, "", "bip39", "m/44'/145'/0'")->dump());
        storage->put("wallet_type", "standard");
        auto probe = Standard_Wallet::open(storage);
        probe->synchronize();
        chain.pay(probe->get_receiving_addresses().at(0).to_script(), 5000);
        // Started after the payment, so the passes it runs find the history already in place.
        pump = std::thread([this] {
            while (!stop)
                net->network->run_pass();
        });
        timings.waits = 100;
        timings.wait = 200ms;
        timings.step = 10ms;
    }
    // The pump dereferences net on each pass, so it has to be stopped and joined before net is
    // reset.
    void TearDown() override {
        stop = true;
        pump.join();
        net.reset();
    }

    // The folder and the chain come before net, which is built from both, so they are destroyed
    // after it.
    zelvar::test::TempDir dir;
    zelvar::test::FakeChain chain;
    std::unique_ptr<zelvar::test::OneServerNetwork> net;
    std::thread pump;
    std::atomic<bool> stop{false};
    ScanTimings timings;
};

TEST_F(DerivationScanOnline, TheFundedPathCountsItsHistoryOnlyWithItsOwnExtension) {
    const ScanResult plain =
        scan_path("m/44'/145'/0'", kTestSeed, "bip39", "", net->network, timings);
    ASSERT_TRUE(plain.count) << plain.note;
    EXPECT_GE(*plain.count, 1);
    // The extension makes another wallet, whose history on this path is empty.
    const ScanResult extended =
        scan_path("m/44'/145'/0'", kTestSeed, "bip39", "an extension", net->network, timings);
    ASSERT_TRUE(extended.count) << extended.note;
    EXPECT_EQ(*extended.count, 0);
}

TEST_F(DerivationScanOnline, TheDialogSelectsTheFundedFirstRow) {
    DerivationDialog d(nullptr, kTestSeed, "bip39", "", net->network, timings);
    d.show();
    // Waits for row 0 alone, for up to 60 seconds; the other 15 paths may still be unscanned when
    // the dialog is accepted.
    ASSERT_TRUE(wait_until([&] { return cell(d, 0) != "Scanning..."; }, 60000));
    // toInt() gives 0 for text such as "Offline", so a failed scan fails here and prints its note.
    EXPECT_GE(cell(d, 0).toInt(), 1) << cell(d, 0).toStdString();
    EXPECT_EQ(selected_row(d), 0);
    d.accept();
    EXPECT_EQ(d.get_selected_path(), "m/44'/145'/0'");
}

} // namespace
} // namespace zelvar::qt::test
