// History views: deltas and transaction information, the history with running balances, the
// history-list status, and the history export with its amount texts and input fetch.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/fixtures/history_fixture.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/fixtures/wallet_generator.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"

using zelvar::Abstract_Wallet;
using zelvar::Address;
using zelvar::json;
using zelvar::TransactionPtr;
using zelvar::history::StatusEnum;
using zelvar::test::HistoryFixture;
using zelvar::test::TxBuilder;
using zelvar::test::UtcCLocale;

namespace {

std::string fake_hash(char digit) { return std::string(64, digit); }

class WalletHistoryTest : public ::testing::Test {
  protected:
    UtcCLocale zone;
    HistoryFixture f;
};

// ---------------------------------------------------------------------------------------------
// Deltas and information

TEST_F(WalletHistoryTest, DeltasAndInfoOfTheThreeTransactions) {
    auto& w = *f.wallet;
    using D = zelvar::history::WalletDelta;
    EXPECT_EQ(w.get_wallet_delta(*f.t1), (D{true, false, 1000000, std::nullopt}));
    EXPECT_EQ(w.get_wallet_delta(*f.t2), (D{true, true, -901000, 1000}));
    EXPECT_EQ(w.get_wallet_delta(*f.t3), (D{true, false, 1, std::nullopt}));

    const auto i1 = w.get_tx_info(*f.t1);
    EXPECT_EQ(i1.tx_hash, f.h1);
    EXPECT_EQ(i1.status, "6 confirmations");
    EXPECT_EQ(i1.amount, 1000000);
    EXPECT_EQ(i1.fee, std::nullopt);
    EXPECT_EQ(i1.height, 100);
    EXPECT_EQ(i1.conf, 6);
    EXPECT_EQ(i1.timestamp, HistoryFixture::t1_timestamp);
    EXPECT_FALSE(i1.can_broadcast);
    EXPECT_EQ(i1.exp_n, std::nullopt);

    const auto i2 = w.get_tx_info(*f.t2);
    EXPECT_EQ(i2.status, "5 confirmations");
    EXPECT_EQ(i2.amount, -900000);
    EXPECT_EQ(i2.fee, 1000);

    const auto i3 = w.get_tx_info(*f.t3);
    EXPECT_EQ(i3.status, "Unconfirmed");
    EXPECT_EQ(i3.amount, 1);
    EXPECT_EQ(i3.fee, 100); // the server's fee, for want of a computed one
    EXPECT_EQ(i3.height, 0);
    EXPECT_EQ(i3.conf, 0);
}

TEST_F(WalletHistoryTest, ExtendedInfoListsOwnCoinsSpentAndTheStatusKind) {
    const auto [d2, i2] = f.wallet->get_tx_extended_info(*f.t2);
    EXPECT_EQ(d2.spends_coins_mine, (std::vector<std::string>{f.h1 + ":0"}));
    EXPECT_EQ(d2.v, -901000);
    EXPECT_EQ(d2.fee, 1000);
    EXPECT_EQ(i2.status_enum, StatusEnum::Confirmed);
    EXPECT_EQ(i2.amount, -900000);

    const auto [d3, i3] = f.wallet->get_tx_extended_info(*f.t3);
    EXPECT_TRUE(d3.spends_coins_mine.empty());
    EXPECT_EQ(i3.status_enum, StatusEnum::Unconfirmed);
}

// Transactions beside the fixture's: a self-send, a partial spend, a pruned spender and one
// the wallet does not touch.
TEST_F(WalletHistoryTest, DeltaCases) {
    auto& w = *f.wallet;
    // 99,000 of change back to an own address with a fee of 1000.
    auto self_send = TxBuilder()
                         .add_p2pkh_input(f.h2, 1, f.pubkey(f.change0))
                         .add_output(f.recv2, 98000)
                         .build();
    // The 1-satoshi coin of T3 spent together with a foreign coin.
    auto partial = TxBuilder()
                       .add_p2pkh_input(f.h3, 0, f.pubkey(f.recv1))
                       .add_p2pkh_input(fake_hash('5'), 0, zelvar::test::test_pubkey(55))
                       .add_output(f.foreign, 500)
                       .build();
    // Spends an output of 0/0 whose funding transaction the wallet has never seen.
    auto pruned = TxBuilder()
                      .add_p2pkh_input(fake_hash('6'), 0, f.pubkey(f.recv0))
                      .add_output(f.foreign, 700)
                      .add_output(f.recv2, 300)
                      .build();
    auto unrelated = TxBuilder()
                         .add_p2pkh_input(fake_hash('7'), 0, zelvar::test::test_pubkey(77))
                         .add_output(f.foreign, 10)
                         .build();
    for (const auto& tx : {self_send, partial, pruned})
        f.deliver(tx, 0);

    struct Row {
        const char* name;
        TransactionPtr tx;
        bool relevant, mine;
        int64_t v;
        std::optional<int64_t> fee, amount;
    };
    const Row rows[] = {
        {"self-send", self_send, true, true, -1000, 1000, 0},
        {"partial", partial, true, true, -1, std::nullopt, -1},
        {"pruned", pruned, true, true, 300 - 1000, std::nullopt, -700},
        {"unrelated", unrelated, false, false, 0, std::nullopt, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto d = w.get_wallet_delta(*r.tx);
        EXPECT_EQ(d.is_relevant, r.relevant);
        EXPECT_EQ(d.is_mine, r.mine);
        EXPECT_EQ(d.v, r.v);
        EXPECT_EQ(d.fee, r.fee);
        EXPECT_EQ(w.get_tx_info(*r.tx).amount, r.amount);
    }
    EXPECT_EQ(w.get_tx_delta(*pruned->txid(), f.recv2), std::nullopt);
    EXPECT_EQ(w.get_tx_delta(*self_send->txid(), f.recv2), 98000);
    EXPECT_EQ(w.get_tx_delta(*self_send->txid(), f.change0), -99000);
    EXPECT_EQ(w.get_tx_delta(f.h2, f.recv0), -1000000);
    EXPECT_EQ(w.get_tx_delta(f.h2, f.recv1), 0);
}

TEST_F(WalletHistoryTest, InfoOfTransactionsTheWalletDoesNotHold) {
    auto signed_tx =
        TxBuilder().add_p2pkh_input(f.h3, 0, f.pubkey(f.recv1)).add_output(f.foreign, 1).build();
    const auto info = f.wallet->get_tx_info(*signed_tx);
    EXPECT_EQ(info.status, "Signed");
    EXPECT_EQ(info.tx_hash, signed_tx->txid());
    EXPECT_FALSE(info.can_broadcast); // offline
    EXPECT_EQ(info.height, std::nullopt);
    EXPECT_EQ(info.label, "");

    // Two inputs waiting for signatures, one of them signed.
    std::vector<zelvar::TxInput> ins(2);
    for (size_t i = 0; i < 2; ++i) {
        ins[i].prevout_hash = fake_hash(static_cast<char>('a' + i));
        ins[i].prevout_n = 0;
        ins[i].type = zelvar::TxInType::p2pkh;
        ins[i].address = f.recv0;
        ins[i].x_pubkeys = std::vector<std::string>{zelvar::bh2u(f.pubkey(f.recv0))};
        ins[i].pubkeys = ins[i].x_pubkeys;
        ins[i].signatures = {""};
        ins[i].num_sig = 1;
        ins[i].value = 1000;
    }
    auto unsigned_tx = zelvar::Transaction::from_io(ins, {{zelvar::TYPE_ADDRESS, f.foreign, 900}});
    const auto [d0, u] = f.wallet->get_tx_extended_info(*unsigned_tx);
    EXPECT_EQ(u.status, "Unsigned");
    EXPECT_EQ(u.status_enum, StatusEnum::Unsigned);
    EXPECT_EQ(u.tx_hash, std::nullopt);

    ins[0].signatures = {std::string(140, '3')};
    auto partly = zelvar::Transaction::from_io(ins, {{zelvar::TYPE_ADDRESS, f.foreign, 900}});
    const auto [d1, p] = f.wallet->get_tx_extended_info(*partly);
    EXPECT_EQ(p.status, "Partially signed (1/2)");
    EXPECT_EQ(p.status_enum, StatusEnum::PartiallySigned);
}

// ---------------------------------------------------------------------------------------------
// History

TEST_F(WalletHistoryTest, HistoryRunsBalancesOldestFirst) {
    const auto h = f.wallet->get_history();
    ASSERT_EQ(h.size(), 3u);
    using R = zelvar::history::TxHistory;
    EXPECT_EQ(h[0], (R{f.h1, 100, 6, HistoryFixture::t1_timestamp, 1000000, 1000000}));
    EXPECT_EQ(h[1], (R{f.h2, 101, 5, HistoryFixture::t2_timestamp, -901000, 99000}));
    EXPECT_EQ(h[2], (R{f.h3, 0, 0, 0, 1, 99001}));

    const auto rev = f.wallet->get_history(std::nullopt, true);
    ASSERT_EQ(rev.size(), 3u);
    EXPECT_EQ(rev[0].tx_hash, f.h3);
    EXPECT_EQ(rev[2].tx_hash, f.h1);

    // Over the change address alone: only T2, whose delta there is its change.
    const auto change_only = f.wallet->get_history(std::vector<Address>{f.change0});
    ASSERT_EQ(change_only.size(), 1u);
    EXPECT_EQ(change_only[0].amount, 99000);
    EXPECT_EQ(change_only[0].balance, 99000);

    // A repeated domain address counts once.
    const auto twice = f.wallet->get_history(std::vector<Address>{f.recv1, f.recv1});
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice[0].amount, 1);
    EXPECT_EQ(twice[0].balance, 1);
}

TEST_F(WalletHistoryTest, PrunedSpenderBlanksItsAmountAndEveryOlderBalance) {
    auto pruned = TxBuilder()
                      .add_p2pkh_input(fake_hash('6'), 0, f.pubkey(f.recv0))
                      .add_output(f.recv2, 300)
                      .build();
    f.deliver(pruned, 102); // confirmed after T2, before the mempool T3
    const auto h = f.wallet->get_history(std::nullopt, true);
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0].tx_hash, f.h3);
    EXPECT_EQ(h[0].balance, 99301);
    EXPECT_EQ(h[1].tx_hash, *pruned->txid());
    EXPECT_EQ(h[1].amount, std::nullopt);
    EXPECT_EQ(h[1].balance, 99300); // its own balance is still known
    EXPECT_EQ(h[2].balance, std::nullopt);
    EXPECT_EQ(h[3].balance, std::nullopt);
    EXPECT_EQ(h[2].amount, -901000);
}

TEST_F(WalletHistoryTest, MempoolOrderAfterConfirmedAndUnconfirmedParentsLast) {
    auto child =
        TxBuilder().add_p2pkh_input(f.h3, 0, f.pubkey(f.recv1)).add_output(f.recv2, 1).build();
    f.deliver(child, -1);
    const auto h = f.wallet->get_history();
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[2].tx_hash, f.h3);
    EXPECT_EQ(h[3].tx_hash, *child->txid());
    EXPECT_EQ(h[3].height, -1);
}

// ---------------------------------------------------------------------------------------------
// Labels

TEST_F(WalletHistoryTest, DefaultLabelOnlyForTransactionsSpendingNoOwnCoin) {
    auto& w = *f.wallet;
    w.set_label(f.recv0, "alice", false);
    w.set_label(f.change0, "change", false);
    EXPECT_EQ(w.get_default_label(f.h1), "alice");
    EXPECT_EQ(w.get_label(f.h1), "alice");
    EXPECT_EQ(w.get_default_label(f.h2), ""); // spends an own coin
    EXPECT_EQ(w.get_label(f.h3), "");
    w.set_label(f.h1, "salary", false);
    EXPECT_EQ(w.get_label(f.h1), "salary");

    // Several own outputs: their labels joined.
    auto two = TxBuilder()
                   .add_p2pkh_input(fake_hash('8'), 0, zelvar::test::test_pubkey(88))
                   .add_output(f.recv0, 5)
                   .add_output(f.change0, 6)
                   .build();
    f.deliver(two, 0);
    const std::string label = f.wallet->get_default_label(*two->txid());
    EXPECT_TRUE(label == "alice, change" || label == "change, alice") << label;
}

// ---------------------------------------------------------------------------------------------
// History-list status

TEST_F(WalletHistoryTest, TxStatusTable) {
    // A mempool transaction whose server fee is not below 1 sat/byte.
    auto rich = TxBuilder()
                    .add_p2pkh_input(fake_hash('9'), 0, zelvar::test::test_pubkey(99))
                    .add_output(f.recv2, 5000)
                    .build();
    f.deliver(rich, 0, static_cast<int64_t>(rich->str().size() / 2));
    ASSERT_GT(f.t3->str().size() / 2, 100u); // T3's fee of 100 is below 1 sat/byte

    auto& w = *f.wallet;
    const int64_t ts = HistoryFixture::t1_timestamp;
    const std::string ts_text = "2020-09-13 12:26";
    struct Row {
        const char* name;
        std::string hash;
        int height, conf;
        int64_t timestamp;
        int status;
        std::string text;
    };
    const Row rows[] = {
        {"not held", fake_hash('e'), 0, 0, 0, 3, "unknown"},
        {"unconfirmed parent", f.h3, -1, 0, 0, 0, "Unconfirmed parent"},
        {"low fee", f.h3, 0, 0, 0, 1, "Low fee"},
        {"fee at 1 sat/byte", *rich->txid(), 0, 0, 0, 2, "Unconfirmed"},
        {"fee missing", f.h1, 0, 0, 0, 2, "Unconfirmed"},
        {"not verified", f.h1, 5, 0, 0, 3, "Not Verified"},
        {"1 conf", f.h1, 100, 1, ts, 4, ts_text},
        {"6 conf", f.h1, 100, 6, ts, 9, ts_text},
        {"7 conf", f.h1, 100, 7, ts, 9, ts_text},
        {"no timestamp", f.h1, 100, 3, 0, 6, "unknown"},
        {"not held, confirmed", fake_hash('e'), 100, 2, ts, 5, ts_text},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(w.get_tx_status(r.hash, r.height, r.conf, r.timestamp),
                  (std::pair<int, std::string>{r.status, r.text}));
    }
}

// ---------------------------------------------------------------------------------------------
// Export

using Item = zelvar::history::export_history_item;

zelvar::history::ExportOptions quick() {
    zelvar::history::ExportOptions o;
    o.fee_calc_timeout = std::chrono::seconds(5); // a faulty wait cannot hang the suite
    return o;
}

TEST_F(WalletHistoryTest, ExportRowsNewestFirstWithExactTexts) {
    const int64_t before = std::time(nullptr);
    const auto rows = f.wallet->export_history(quick());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].txid, f.h3);
    EXPECT_EQ(rows[1].txid, f.h2);
    EXPECT_EQ(rows[2].txid, f.h1);

    const char* value[] = {"+0.00000001", "-0.00901", "+0.01"};
    const char* balance[] = {"0.00099001", "0.00099", "0.01"};
    const char* fee[] = {"0.000001", "0.00001", "--"}; // T1's input value is nowhere offline
    const char* date[] = {"unconfirmed", "2020-09-13 12:36", "2020-09-13 12:26"};
    const int height[] = {0, 101, 100}, conf[] = {0, 5, 6};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].value, value[i]);
        EXPECT_EQ(rows[i].balance, balance[i]);
        EXPECT_EQ(rows[i].fee, fee[i]);
        EXPECT_EQ(rows[i].date, date[i]);
        EXPECT_EQ(rows[i].height, height[i]);
        EXPECT_EQ(rows[i].confirmations, conf[i]);
        EXPECT_EQ(rows[i].label, "");
        EXPECT_FALSE(rows[i].input_addresses);
        EXPECT_FALSE(rows[i].fiat_value);
    }
    EXPECT_GE(rows[0].timestamp, before); // unverified: the time of the export
    EXPECT_EQ(rows[1].timestamp, HistoryFixture::t2_timestamp);

    // The computed fee is kept; the unknown one is not invented.
    const auto fees = f.wallet->get_tx_fees();
    EXPECT_EQ(fees.at(f.h2), 1000);
    EXPECT_EQ(fees.count(f.h1), 0u);
    EXPECT_EQ(fees.at(f.h3), 100);

    // The keys of a row, in order, without addresses or fiat.
    std::vector<std::string> keys;
    const auto j1 = rows[1].to_json();
    for (const auto& [k, v] : j1.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"txid", "height", "confirmations", "timestamp",
                                              "value", "fee", "balance", "date", "label"}));
    EXPECT_EQ(rows[1].to_json()["value"], "-0.00901");
    EXPECT_EQ(rows[1].to_json()["height"], 101);
}

TEST_F(WalletHistoryTest, ExportShowsAddressesAndAnotherDecimalPoint) {
    ASSERT_EQ(f.recv0.to_ui_string(), "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6");
    ASSERT_EQ(f.change0.to_ui_string(), "qr8aeharupyrmhfu0d4tdmsnc5y8cfk47y6qrsjsrx");
    auto o = quick();
    o.show_addresses = true;
    o.decimal_point = 5;
    const auto rows = f.wallet->export_history(o);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].value, "-9.01");
    EXPECT_EQ(rows[1].balance, "0.99");
    EXPECT_EQ(rows[1].fee, "0.01");
    EXPECT_EQ(*rows[1].input_addresses, (std::vector<std::string>{f.recv0.to_ui_string()}));
    EXPECT_EQ(*rows[1].output_addresses,
              (std::vector<std::string>{f.foreign.to_ui_string(), f.change0.to_ui_string()}));
    EXPECT_EQ(*rows[0].output_addresses, (std::vector<std::string>{f.recv1.to_ui_string()}));
    const json j = rows[1].to_json();
    EXPECT_TRUE(j.contains("input_addresses"));
    EXPECT_FALSE(j.contains("fiat_value"));
}

// Records what the export asks of the exchange-rate service.
class RecordingFiat : public zelvar::history::FiatHistory {
  public:
    std::string historical_value_str(std::optional<int64_t> satoshis,
                                     int64_t timestamp) const override {
        return (satoshis ? std::to_string(*satoshis) : "none") + "@" + std::to_string(timestamp);
    }
};

TEST_F(WalletHistoryTest, ExportFiatValuesOfValueBalanceAndFee) {
    RecordingFiat fx;
    auto o = quick();
    o.fx = &fx;
    const auto rows = f.wallet->export_history(o);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].fiat_value, "-901000@1600000600");
    EXPECT_EQ(rows[1].fiat_balance, "99000@1600000600");
    EXPECT_EQ(rows[1].fiat_fee, "1000@1600000600");
    EXPECT_EQ(rows[2].fiat_fee, "none@1600000000");
    std::vector<std::string> keys;
    const auto j1 = rows[1].to_json();
    for (const auto& [k, v] : j1.items())
        keys.push_back(k);
    ASSERT_EQ(keys.size(), 12u);
    EXPECT_EQ(keys[9], "fiat_value");
    EXPECT_EQ(keys[10], "fiat_balance");
    EXPECT_EQ(keys[11], "fiat_fee");
}

TEST_F(WalletHistoryTest, ExportFiltersByTimeAndReportsProgress) {
    std::vector<double> progress;
    auto o = quick();
    o.progress_callback = [&](double p) { progress.push_back(p); };
    o.from_timestamp = HistoryFixture::t1_timestamp + 1; // T1 is before it
    o.to_timestamp = HistoryFixture::t2_timestamp + 1;   // T3 (now) is after it
    auto rows = f.wallet->export_history(o);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].txid, f.h2);
    EXPECT_EQ(progress, (std::vector<double>{0.0, 1.0 / 3, 2.0 / 3, 1.0}));

    o.to_timestamp = HistoryFixture::t2_timestamp; // the end is excluded
    EXPECT_TRUE(f.wallet->export_history(o).empty());

    o.from_timestamp = std::time(nullptr) + 3600; // after every row
    o.to_timestamp.reset();
    EXPECT_TRUE(f.wallet->export_history(o).empty());
}

// In a block but not yet verified: no timestamp, so the row's date says so and its timestamp
// is the time of the export.
TEST_F(WalletHistoryTest, ExportOfABlockTransactionNotYetVerified) {
    auto mined = TxBuilder()
                     .add_p2pkh_input(fake_hash('4'), 0, zelvar::test::test_pubkey(44))
                     .add_output(f.recv2, 2500)
                     .build();
    f.deliver(mined, 104);
    const int64_t before = std::time(nullptr);
    const auto rows = f.wallet->export_history(quick());
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].txid, *mined->txid()); // after the mempool T3, before T2
    EXPECT_EQ(rows[1].date, "unverified");
    EXPECT_EQ(rows[1].height, 104);
    EXPECT_EQ(rows[1].confirmations, 0);
    EXPECT_GE(rows[1].timestamp, before);
    EXPECT_EQ(rows[1].value, "+0.000025");
    EXPECT_EQ(rows[0].balance, "0.00101501");
    EXPECT_EQ(f.wallet->get_tx_info(*mined).status, "Not verified");
}

TEST(WalletHistoryEmpty, ExportOfAnEmptyHistoryReportsDoneOnce) {
    auto w = zelvar::test::TestDeterministicWallet::create(10);
    std::vector<double> progress;
    zelvar::history::ExportOptions o;
    o.progress_callback = [&](double p) { progress.push_back(p); };
    EXPECT_TRUE(w->export_history(o).empty());
    EXPECT_EQ(progress, (std::vector<double>{1.0}));
    EXPECT_TRUE(w->get_history().empty());
}

TEST_F(WalletHistoryTest, ExportReplacesIllFormedLabelBytes) {
    f.wallet->set_label(f.h2, std::string("caf\xc3\xa9 \xff\xc3 end"), false);
    const auto rows = f.wallet->export_history(quick());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].label, "caf\xc3\xa9 ?? end");
    EXPECT_NO_THROW((void)rows[1].to_json().dump());
}

// ---------------------------------------------------------------------------------------------
// Export with a network: the input fetch asks the servers only with download_inputs.

// A network that answers transaction requests from a table at once, on the asking thread.
class TableNetwork : public zelvar::WalletNetwork, public zelvar::TxFetchNetwork {
  public:
    std::map<std::string, std::string> raw_by_txid;
    bool answer = true;
    std::atomic<int> requests{0};

    void trigger_callback(const std::string&, const CallbackArgs&) override {}
    bool has_callbacks(const std::string&) const override { return false; }
    int get_local_height() const override { return HistoryFixture::stored_height; }

    void queue_request(const std::string&, const nlohmann::json& params, bool,
                       CallbackPtr callback) override {
        ++requests;
        if (!answer)
            return; // a server that never replies
        const std::string txid = params.at(0).get<std::string>();
        auto it = raw_by_txid.find(txid);
        if (params.size() == 1 && it != raw_by_txid.end())
            (*callback)(nlohmann::json{{"result", it->second}});
        else
            (*callback)(nlohmann::json{{"error", "not found"}});
    }
    int get_server_height() override { return 0; }
    void cancel_requests(const CallbackPtr&) override {}
};

class WalletHistoryFetchTest : public WalletHistoryTest {
  protected:
    void SetUp() override {
        // A foreign parent the wallet never holds, spent by a payment to 0/2. Each test has its
        // own: a downloaded parent stays in the process-wide fetch cache.
        static uint32_t serial = 0;
        parent = TxBuilder()
                     .add_p2pkh_input(fake_hash('c'), serial++, zelvar::test::test_pubkey(121))
                     .add_output(zelvar::test::foreign_address(12), 50000)
                     .build();
        payment = TxBuilder()
                      .add_p2pkh_input(*parent->txid(), 0, zelvar::test::test_pubkey(122))
                      .add_output(f.recv2, 49000)
                      .build();
        f.deliver(payment, 0);
        net->raw_by_txid[*parent->txid()] = *parent->raw();
        f.wallet->set_network(net);
    }
    void TearDown() override { f.wallet->set_network(nullptr); }

    const Item& row_of(const std::vector<Item>& rows, const std::string& txid) {
        for (const Item& r : rows)
            if (r.txid == txid)
                return r;
        throw std::runtime_error("row missing");
    }

    std::shared_ptr<TableNetwork> net = std::make_shared<TableNetwork>();
    TransactionPtr parent, payment;
};

TEST_F(WalletHistoryFetchTest, WithoutDownloadTheServersAreNotAsked) {
    const auto rows = f.wallet->export_history(quick());
    EXPECT_EQ(row_of(rows, *payment->txid()).fee, "--");
    EXPECT_EQ(net->requests, 0);
}

TEST_F(WalletHistoryFetchTest, DownloadedInputsGiveTheFee) {
    auto o = quick();
    o.download_inputs = true;
    const auto rows = f.wallet->export_history(o);
    EXPECT_EQ(row_of(rows, *payment->txid()).fee, "0.00001");
    EXPECT_EQ(f.wallet->get_tx_fees().at(*payment->txid()), 1000);
    EXPECT_EQ(row_of(rows, f.h2).fee, "0.00001");
    EXPECT_EQ(row_of(rows, f.h1).fee, "--"); // its parent is unknown to the servers too
}

TEST_F(WalletHistoryFetchTest, SilentServersCostAtMostTheBudget) {
    net->answer = false;
    auto o = quick();
    o.download_inputs = true;
    o.fee_calc_timeout = std::chrono::milliseconds(200);
    const auto rows = f.wallet->export_history(o);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(row_of(rows, f.h3).fee, "0.000001"); // known before any fetch
    EXPECT_EQ(row_of(rows, *payment->txid()).fee, "--");
    // Whether the rows after it still got a fetch depends on how much of the budget the silent
    // servers used, which is a matter of timing: only the export's completion is checked.
}

// A caller that holds the wallet lock gets the fees it can have at once, without a wait that
// could only run out the budget.
TEST_F(WalletHistoryFetchTest, ExportUnderTheWalletLockDoesNotWaitForTheFetch) {
    net->answer = false;
    auto o = quick();
    o.download_inputs = true;
    std::vector<Item> rows;
    {
        std::lock_guard g(f.wallet->lock());
        rows = f.wallet->export_history(o);
    }
    EXPECT_EQ(net->requests, 0);
    EXPECT_EQ(row_of(rows, f.h3).fee, "0.000001");
    EXPECT_EQ(row_of(rows, f.h2).fee, "--");
}

// ---------------------------------------------------------------------------------------------
// Readers against a delivering thread: every history read is one consistent picture.

TEST_F(WalletHistoryTest, HistoryReadsStayConsistentWhileHistoriesArrive) {
    auto w = f.wallet;
    std::atomic<bool> stop{false};
    std::thread deliverer([&] {
        for (int i = 0; i < 200; ++i) {
            w->receive_history_callback(f.recv1, {}, {});
            w->receive_history_callback(f.recv1, {{f.h3, 0}}, {{f.h3, 100}});
            w->receive_tx_callback(f.h3, f.t3, 0);
        }
        stop = true;
    });
    int reads = 0;
    while (!stop || reads == 0) {
        const auto h = w->get_history();
        if (h.size() != 2 && h.size() != 3) {
            ADD_FAILURE() << "history of " << h.size() << " rows";
            break;
        }
        EXPECT_EQ(h[0].balance, 1000000);
        EXPECT_EQ(h[1].balance, 99000);
        if (h.size() == 3) {
            EXPECT_EQ(h[2].balance, 99001);
        }
        const auto b = w->get_balance();
        const int64_t total = b.confirmed + b.unconfirmed + b.unmatured;
        EXPECT_TRUE(total == 99000 || total == 99001) << total;
        ++reads;
    }
    deliverer.join();
}

// ---------------------------------------------------------------------------------------------
// The history of a large wallet is read in one pass over the wallet's maps; each row must be what
// asking for each of its (address, transaction) pairs gives, in the same order.

// The rows as the per-transaction look-ups give them: each pair's delta summed per transaction
// in the order first met, ordered by position newest first, balances walked back from the
// domain's balance.
std::vector<zelvar::history::TxHistory>
history_by_look_ups(Abstract_Wallet& w, const std::optional<std::vector<Address>>& domain_arg) {
    std::vector<Address> domain;
    std::set<Address> seen;
    for (const Address& a : domain_arg ? *domain_arg : w.get_addresses())
        if (seen.insert(a).second)
            domain.push_back(a);
    std::vector<zelvar::history::TxHistory> rows;
    std::map<std::string, size_t> row_of;
    for (const Address& a : domain)
        for (const auto& [tx_hash, height] : w.get_address_history(a)) {
            const std::optional<int64_t> delta = w.get_tx_delta(tx_hash, a);
            auto [it, fresh] = row_of.emplace(tx_hash, rows.size());
            if (fresh) {
                zelvar::history::TxHistory row;
                row.tx_hash = tx_hash;
                row.amount = delta;
                rows.push_back(row);
            } else if (rows[it->second].amount) {
                auto& amount = rows[it->second].amount;
                amount = delta ? std::optional(*amount + *delta) : std::nullopt;
            }
        }
    std::vector<std::pair<std::pair<int64_t, int64_t>, zelvar::history::TxHistory>> keyed;
    for (auto& row : rows) {
        const zelvar::TxHeight h = w.get_tx_height(row.tx_hash);
        row.height = h.height;
        row.conf = h.conf;
        row.timestamp = h.timestamp;
        keyed.emplace_back(w.get_txpos(row.tx_hash), row);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    const zelvar::Balance b = w.get_balance(domain);
    std::optional<int64_t> balance = b.confirmed + b.unconfirmed + b.unmatured;
    std::vector<zelvar::history::TxHistory> out;
    for (auto& [pos, row] : keyed) {
        row.balance = balance;
        balance = balance && row.amount ? std::optional(*balance - *row.amount) : std::nullopt;
        out.push_back(row);
    }
    return out;
}

TEST(WalletHistoryLarge, OnePassGivesWhatEachTransactionsLookUpsGive) {
    zelvar::set_verbosity(false);
    json data = zelvar::test::generate_wallet({1500, 60, 17});
    json& hist = data["addr_history"];
    // Odd entries: a transaction listed twice in one history (its delta counts twice), one listed
    // that the wallet does not hold, one whose name is no txid, one in the mempool with an
    // unconfirmed parent.
    const std::string a0 = hist.begin().key();
    const std::string listed_twice = hist[a0][0][0];
    hist[a0].push_back({listed_twice, 0});
    hist[a0].push_back({std::string(64, 'e'), 7});
    const std::string a1 = std::next(hist.begin()).key();
    hist[a1].push_back({"not-a-txid", 3});
    hist[a1].push_back({std::string(64, 'd'), -1});
    auto storage = std::make_shared<zelvar::WalletStorage>(std::filesystem::path("history_test"),
                                                           false, /*in_memory_only=*/true);
    for (const auto& [key, value] : data.items())
        storage->put(key, value);
    auto w = zelvar::test::TestDeterministicWallet::reopen(storage);

    const std::vector<Address> all = w->get_addresses();
    ASSERT_GT(all.size(), 10u);
    const Address foreign = Address::from_pubkey(zelvar::test::test_pubkey(99));
    const struct {
        const char* name;
        std::optional<std::vector<Address>> domain;
    } cases[] = {
        {"every address", std::nullopt},
        {"a few, one twice, one foreign",
         std::vector<Address>{all[3], all[0], all[3], foreign, Address::from_string(a1)}},
        {"one address", std::vector<Address>{Address::from_string(a0)}},
        {"none", std::vector<Address>{}},
    };
    size_t unknown = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = history_by_look_ups(*w, c.domain);
        EXPECT_EQ(w->get_history(c.domain, true), expected);
        auto oldest_first = expected;
        std::reverse(oldest_first.begin(), oldest_first.end());
        EXPECT_EQ(w->get_history(c.domain), oldest_first);
        for (const auto& row : expected)
            unknown += !row.amount;
    }
    // The pruned spenders of the generated wallet reached the comparison.
    EXPECT_GT(unknown, 0u);

    // The labels of a list's rows, whole or a few, a row repeated among them: each what
    // get_label gives. Some transactions lose their label and show their outputs' instead.
    std::vector<zelvar::history::TxHistory> rows = w->get_history(std::nullopt, true);
    for (size_t i = 0; i < rows.size(); i += 7)
        w->set_label(rows[i].tx_hash, std::nullopt, false);
    rows.push_back(rows[rows.size() / 2]);
    std::vector<zelvar::history::TxHistory> few(rows.begin(), rows.begin() + 5);
    size_t own = 0, of_outputs = 0, none = 0;
    for (const auto* list : {&rows, &few}) {
        const std::vector<std::string> labels = w->get_labels_of(*list);
        ASSERT_EQ(labels.size(), list->size());
        for (size_t i = 0; i < list->size(); ++i) {
            const std::string& tx_hash = (*list)[i].tx_hash;
            EXPECT_EQ(labels[i], w->get_label(tx_hash)) << tx_hash;
            if (w->get_label_text(tx_hash))
                ++own;
            else if (labels[i].empty())
                ++none;
            else
                ++of_outputs;
        }
    }
    // Every kind of label reached the comparison.
    EXPECT_GT(own, 0u);
    EXPECT_GT(of_outputs, 0u);
    EXPECT_GT(none, 0u);
}

} // namespace
