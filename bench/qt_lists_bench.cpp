// The wallet lists at 100,000 rows, offscreen with the view shown: attaching the detached rows,
// sorting by status and by amount, a filter keystroke matching about 10 % of the rows and its
// clearing, 1,000 in-place row updates with a filter active, and a label refresh of every row.
// Each figure is timed in turn with its floor: the same work on plain vectors (a stable sort of
// the keys, a substring scan of the texts, assignments into structs), or for the clearing of
// the filter a stock filter proxy's clearing over the same texts. Also the History list's
// rebuild over a 100,000-transaction wallet, split into the wallet's part and the row building,
// and the Addresses tab's over 100,000 receiving and 1,000 change addresses with a Cash Account
// on 1 % of them (on the GUI thread, and on a task thread beside a stock tree model of the same
// rows), with a filter keystroke over it.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QIcon>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTreeView>

#include "bench/paired_timing.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/fixtures/wallet_generator.h"
#include "tests/zelvar_gui/qt/fixtures/fake_tabs_host.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/payments_init.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/core/address_rows.h"
#include "zelvar_gui/qt/core/history_rows.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/toolkit/my_tree_widget.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"

namespace {

using namespace zelvar;
using namespace zelvar::qt;

constexpr int ROWS = 100000;

// What a row holds, as plain values: the floor's data.
struct PlainRow {
    int64_t status_key;
    int64_t amount;
    QString date, label, amount_text;
};

std::vector<PlainRow> plain_rows() {
    std::vector<PlainRow> rows;
    rows.reserve(ROWS);
    for (int i = 0; i < ROWS; ++i) {
        const int64_t amount = int64_t((i * 7919) % 200000) - 100000;
        rows.push_back({(int64_t(i % 10) << 32) | (i % 1000), amount,
                        QString("2020-%1-%2 12:00").arg(1 + i % 12).arg(1 + i % 28),
                        // One row in ten carries the word the filter looks for.
                        i % 10 == 3 ? QString("coffee %1").arg(i) : QString("rent %1").arg(i),
                        QString::number(double(amount) / 1e8, 'f', 8)});
    }
    return rows;
}

MyTreeWidgetOptions history_like() {
    MyTreeWidgetOptions o;
    o.stretch_column = 3;
    o.default_sort = SortSpec{0, Qt::AscendingOrder};
    o.filter_columns = {2, 3, 4};
    o.filter_data_columns = {0};
    o.filter_data_role = Qt::UserRole;
    return o;
}

std::vector<SortableTreeWidgetItem*> detached(const std::vector<PlainRow>& rows) {
    static const QIcon icon(":icons/confirmed.svg");
    std::vector<SortableTreeWidgetItem*> items;
    items.reserve(rows.size());
    int n = 0;
    for (const PlainRow& r : rows) {
        const QString id = QString("%1").arg(n++, 64, 16, QChar('0'));
        auto* item = new SortableTreeWidgetItem(
            {"", id, r.date, r.label, r.amount_text, r.amount_text, "1.00", "2.00"});
        item->setIcon(0, icon);
        item->setData(0, DataRole, qint64(r.status_key));
        item->setData(0, Qt::UserRole, id);
        item->setData(4, DataRole, qint64(r.amount));
        items.push_back(item);
    }
    return items;
}

struct ShownList {
    ShownList()
        : list(nullptr, {},
               {"", "", "Date", "Description", "Amount", "Balance", "USD Amount", "USD Balance"},
               "BenchList", history_like()) {
        list.resize(1000, 600);
        list.show();
        QApplication::processEvents();
    }
    MyTreeWidget list;
};

void BM_Attach(benchmark::State& state) {
    const std::vector<PlainRow> rows = plain_rows();
    bench::PairedTiming timing;
    for (auto _ : state) {
        ShownList shown;
        std::vector<SortableTreeWidgetItem*> items = detached(rows);
        timing.measured(state, [&] { shown.list.addTopLevelItems(items); });
        timing.floor([&] {
            std::vector<PlainRow> copy;
            copy.reserve(rows.size());
            for (const PlainRow& r : rows)
                copy.push_back(r);
            benchmark::DoNotOptimize(copy.data());
        });
    }
    timing.report(state);
}

void BM_Sort(benchmark::State& state) {
    const int column = int(state.range(0));
    const std::vector<PlainRow> rows = plain_rows();
    ShownList shown;
    shown.list.addTopLevelItems(detached(rows));
    bench::PairedTiming timing;
    bool descending = false;
    for (auto _ : state) {
        descending = !descending;
        const Qt::SortOrder order = descending ? Qt::DescendingOrder : Qt::AscendingOrder;
        timing.measured(state, [&] {
            shown.list.sortByColumn(column, order);
            QApplication::processEvents();
        });
        timing.floor([&] {
            std::vector<int64_t> keys;
            keys.reserve(rows.size());
            for (const PlainRow& r : rows)
                keys.push_back(column == 0 ? r.status_key : r.amount);
            if (descending)
                std::stable_sort(keys.begin(), keys.end(), std::greater<>());
            else
                std::stable_sort(keys.begin(), keys.end());
            benchmark::DoNotOptimize(keys.data());
        });
    }
    timing.report(state);
}

// A stock view of the same rows' filtered texts (date, label, amount) behind a stock filter
// proxy: the floor of a clearing, which shows every row again in one pass.
struct StockFilteredView {
    explicit StockFilteredView(const std::vector<PlainRow>& rows) : model(0, 3) {
        for (const PlainRow& r : rows)
            model.appendRow({new QStandardItem(r.date), new QStandardItem(r.label),
                             new QStandardItem(r.amount_text)});
        proxy.setSourceModel(&model);
        proxy.setFilterKeyColumn(-1);
        proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
        view.setUniformRowHeights(true);
        view.setModel(&proxy);
        view.resize(1000, 600);
        view.show();
        QApplication::processEvents();
    }
    void filter(const QString& text) {
        proxy.setFilterFixedString(text);
        QApplication::processEvents();
    }
    QStandardItemModel model;
    QSortFilterProxyModel proxy;
    QTreeView view;
};

// One keystroke ("coffee" matches one row in ten), then the clearing; range(0) picks which. The
// keystroke's floor scans the texts; the clearing's is a stock view's clearing.
void BM_Filter(benchmark::State& state) {
    const bool clearing = state.range(0) == 1;
    const std::vector<PlainRow> rows = plain_rows();
    ShownList shown;
    shown.list.addTopLevelItems(detached(rows));
    std::unique_ptr<StockFilteredView> stock;
    if (clearing)
        stock = std::make_unique<StockFilteredView>(rows);
    bench::PairedTiming timing;
    for (auto _ : state) {
        if (clearing) {
            state.PauseTiming();
            shown.list.filter("coffee");
            QApplication::processEvents();
            stock->filter("coffee");
            state.ResumeTiming();
        }
        const QString text = clearing ? QString() : QString("coffee");
        timing.measured(state, [&] {
            shown.list.filter(text);
            QApplication::processEvents();
        });
        if (!clearing) {
            state.PauseTiming();
            shown.list.filter({});
            QApplication::processEvents();
            state.ResumeTiming();
        }
        if (clearing) {
            timing.floor([&] { stock->filter({}); });
            continue;
        }
        timing.floor([&] {
            int hits = 0;
            for (const PlainRow& r : rows)
                hits += r.date.contains(text, Qt::CaseInsensitive) ||
                        r.label.contains(text, Qt::CaseInsensitive) ||
                        r.amount_text.contains(text, Qt::CaseInsensitive);
            benchmark::DoNotOptimize(hits);
        });
    }
    timing.report(state);
}

// 1,000 rows refreshed as a verification does it (icon, sort key, Date), a filter active.
void BM_UpdateItems(benchmark::State& state) {
    std::vector<PlainRow> rows = plain_rows();
    ShownList shown;
    std::vector<SortableTreeWidgetItem*> items = detached(rows);
    shown.list.addTopLevelItems(items);
    shown.list.filter("coffee");
    QApplication::processEvents();
    const QIcon icon(":icons/clock1.svg");
    bench::PairedTiming timing;
    int round = 0;
    for (auto _ : state) {
        ++round;
        timing.measured(state, [&] {
            shown.list.setUpdatesEnabled(false);
            shown.list.setSortingEnabled(false);
            for (int i = 0; i < 1000; ++i) {
                SortableTreeWidgetItem* item = items[size_t(i * 97)];
                item->setIcon(0, icon);
                item->setData(0, DataRole, qint64((int64_t(4) << 32) | round));
                item->setText(2, QString("2021-01-01 0%1:00").arg(round % 10));
            }
            shown.list.setSortingEnabled(true);
            shown.list.setUpdatesEnabled(true);
            QApplication::processEvents();
        });
        timing.floor([&] {
            for (int i = 0; i < 1000; ++i) {
                PlainRow& r = rows[size_t(i * 97)];
                r.status_key = (int64_t(4) << 32) | round;
                r.date = QString("2021-01-01 0%1:00").arg(round % 10);
            }
            benchmark::DoNotOptimize(rows.data());
        });
    }
    timing.report(state);
}

// Every row's Description set to a new text, as a label import makes it.
void BM_UpdateLabels(benchmark::State& state) {
    std::vector<PlainRow> rows = plain_rows();
    ShownList shown;
    std::vector<SortableTreeWidgetItem*> items = detached(rows);
    shown.list.addTopLevelItems(items);
    QApplication::processEvents();
    bench::PairedTiming timing;
    int round = 0;
    for (auto _ : state) {
        const QString suffix = QString::number(++round);
        timing.measured(state, [&] {
            for (SortableTreeWidgetItem* item : items) {
                const QString label = item->text(3) + suffix;
                if (item->text(3) != label)
                    item->setText(3, label);
            }
            QApplication::processEvents();
        });
        timing.floor([&] {
            for (PlainRow& r : rows) {
                const QString label = r.label + suffix;
                if (r.label != label)
                    r.label = label;
            }
            benchmark::DoNotOptimize(rows.data());
        });
    }
    timing.report(state);
}

// The History list's rebuild over the generated 100,000-transaction wallet: "wallet_ms" is
// get_history with every get_tx_status (the row values), the rest the items and the attach.
void BM_HistoryOnUpdate(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "zelvar-qt-lists-bench";
    std::filesystem::create_directories(dir);
    const auto path = dir / "wallet_100k";
    if (!std::filesystem::exists(path))
        zelvar::test::write_wallet_file(path, zelvar::test::generate_wallet());
    std::shared_ptr<Abstract_Wallet> wallet =
        zelvar::test::TestDeterministicWallet::reopen(std::make_shared<WalletStorage>(path));
    auto config = SimpleConfig::create({{"zelvar_path", (dir / "data").string()}}, {},
                                       [] { return std::optional<std::filesystem::path>(); });
    qt::test::FakeTabsHost host(config, wallet);
    HistoryList list(&host);
    list.resize(1000, 600);
    list.show();
    QApplication::processEvents();
    double wallet_ms = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto rows = core::build_history_rows(*wallet, std::nullopt, nullptr, 0);
        wallet_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        benchmark::DoNotOptimize(rows.rows.data());
        const auto t1 = std::chrono::steady_clock::now();
        list.on_update();
        QApplication::processEvents();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
        state.counters["rows"] = double(list.topLevelItemCount());
    }
    state.counters["wallet_ms"] = wallet_ms / double(state.iterations());
}

// 100,000 receiving and 1,000 change addresses; every hundredth receiving one holds a proven
// Cash Account of the wallet.
struct AddressWallet {
    AddressWallet() {
        init_payments(); // the companion's factory
        wallet = zelvar::test::TestDeterministicWallet::create(0, false);
        for (int i = 0; i < 100000; ++i)
            wallet->chain.create_new_address(false, false);
        for (int i = 0; i < 1000; ++i)
            wallet->chain.create_new_address(true, false);
        wallet->save_addresses();
        std::shared_ptr<cashacct::CashAcct> ca = cashacct::cashacct_of(*wallet);
        cashacct::LookupOptions none;
        none.servers = std::vector<std::string>{};
        ca->set_lookup_options(none);
        const std::vector<Address> receiving = wallet->get_receiving_addresses();
        std::vector<std::pair<std::string, TransactionPtr>> regs;
        std::vector<std::string> txids;
        for (size_t i = 0; i < receiving.size(); i += 100) {
            zelvar::test::TxBuilder b;
            b.add_p2pkh_input(QString("%1").arg(i, 64, 16, QChar('0')).toStdString(), 0,
                              zelvar::test::test_pubkey(uint32_t(i + 1)));
            b.add_script_output(
                cashacct::create_registration("name" + std::to_string(i), receiving[i])->script());
            b.add_output(receiving[i], 1000);
            txids.push_back(b.txid());
            regs.emplace_back(b.txid(), b.build());
        }
        // The companion takes the block's hash from its header; no chain is needed for that.
        BlockHeader header;
        header.block_height = cashacct::num2bh(200);
        header.timestamp = 1600000000;
        int pos = 0;
        for (const auto& [txid, tx] : regs) {
            wallet->add_transaction(txid, tx);
            wallet->add_verified_tx(txid, {header.block_height, header.timestamp, pos++}, header);
        }
        const auto dir = std::filesystem::temp_directory_path() / "zelvar-qt-lists-bench";
        std::filesystem::create_directories(dir);
        config = SimpleConfig::create({{"zelvar_path", (dir / "data").string()}}, {},
                                      [] { return std::optional<std::filesystem::path>(); });
    }
    std::shared_ptr<zelvar::test::TestDeterministicWallet> wallet;
    std::shared_ptr<SimpleConfig> config;
};

AddressWallet& address_wallet() {
    static AddressWallet w;
    return w;
}

// The plain floor of a rebuild: each row's texts into a struct.
struct PlainAddressRow {
    QString address, index, label, balance, count;
};

// "wallet_ms" is build_address_rows (every wallet and companion call); the measured time is
// the whole on_update; the floor copies the same values into plain structs, and "ratio"
// compares the row building (the measured time less the wallet's) with it.
void BM_AddressOnUpdate(benchmark::State& state) {
    AddressWallet& w = address_wallet();
    qt::test::FakeTabsHost host(w.config, w.wallet);
    AddressList list(&host);
    list.resize(1000, 600);
    list.show();
    QApplication::processEvents();
    double wallet_ms = 0, total_ms = 0, floor_ms = 0;
    size_t accounts = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<core::AddressSequence> seqs = core::build_address_rows(*w.wallet);
        const auto t1 = std::chrono::steady_clock::now();
        std::vector<PlainAddressRow> plain;
        for (const core::AddressSequence& seq : seqs)
            for (const core::AddressRow& r : seq.rows) {
                plain.push_back({QString::fromStdString(r.address.to_ui_string()),
                                 QString::number(r.index), QString::fromStdString(r.label),
                                 QString::number(r.balance), QString::number(r.num_tx)});
                accounts += r.cash_accounts.size();
            }
        benchmark::DoNotOptimize(plain.data());
        const auto t2 = std::chrono::steady_clock::now();
        list.on_update();
        QApplication::processEvents();
        const auto t3 = std::chrono::steady_clock::now();
        wallet_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        floor_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
        total_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
        state.SetIterationTime(std::chrono::duration<double>(t3 - t2).count());
    }
    const double n = double(state.iterations());
    state.counters["rows"] = double(list.get_leaves().size());
    state.counters["accounts"] = double(accounts) / n;
    state.counters["wallet_ms"] = wallet_ms / n;
    state.counters["rows_ms"] = (total_ms - wallet_ms) / n;
    state.counters["floor_ms"] = floor_ms / n;
    state.counters["ratio"] = (total_ms - wallet_ms) / floor_ms;
}

// The rows of the Addresses tab as a stock tree model holds them: a group per sequence, its
// folded rows under a folding row first.
struct StockAddressTree {
    struct Sequence {
        QString title, folding;
        std::vector<QStringList> plain, folded;
    };
    std::vector<Sequence> sequences;

    explicit StockAddressTree(Abstract_Wallet& wallet, const qt::test::FakeTabsHost& host) {
        for (const core::AddressSequence& seq : core::build_address_rows(wallet)) {
            Sequence s{QString::fromStdString(core::sequence_title(seq.is_change)),
                       QString::fromStdString(core::folding_title(seq.is_change)),
                       {},
                       {}};
            for (const core::AddressRow& r : seq.rows)
                (r.folded ? s.folded : s.plain)
                    .push_back({QString::fromStdString(r.address.to_ui_string()),
                                QString::number(r.index), QString::fromStdString(r.label),
                                host.format_amount(r.balance, false, true),
                                QString::number(r.num_tx)});
            sequences.push_back(std::move(s));
        }
    }
    void fill(QTreeView& view) const {
        const QFont mono("monospace");
        const auto row_of = [&](const QStringList& texts) {
            QList<QStandardItem*> cells;
            for (int c = 0; c < texts.size(); ++c) {
                auto* cell = new QStandardItem(texts[c]);
                if (c == 0 || c == 3)
                    cell->setFont(mono);
                if (c == 3)
                    cell->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                cells << cell;
            }
            return cells;
        };
        auto* model = new QStandardItemModel(0, 5, &view);
        for (const Sequence& s : sequences) {
            auto* group = new QStandardItem(s.title);
            auto* folding = new QStandardItem(s.folding);
            for (const QStringList& r : s.folded)
                folding->appendRow(row_of(r));
            group->appendRow(folding);
            for (const QStringList& r : s.plain)
                group->appendRow(row_of(r));
            model->appendRow(group);
        }
        QAbstractItemModel* old = view.model();
        view.setModel(model);
        view.expand(model->index(0, 0));
        delete old;
        QApplication::processEvents();
    }
};

// The Addresses tab's rebuild on a task thread after a label changed, until it is painted,
// beside a stock tree model of the same rows shown in a QTreeView; "gui_block_ms" is the
// longest the GUI thread was held at once during the rebuild.
void BM_AddressRebuild(benchmark::State& state) {
    AddressWallet& w = address_wallet();
    qt::test::FakeTabsHost host(w.config, w.wallet);
    AddressList list(&host);
    TaskThread thread(nullptr);
    list.set_task_thread(&thread);
    list.resize(1000, 600);
    list.show();
    list.on_update();
    QApplication::processEvents();
    const StockAddressTree stock(*w.wallet, host);
    QTreeView view;
    view.setUniformRowHeights(true);
    view.resize(1000, 600);
    view.show();
    const std::vector<Address> receiving = w.wallet->get_receiving_addresses();
    bench::PairedTiming timing;
    double block_ms = 0;
    int round = 0;
    for (auto _ : state) {
        w.wallet->set_label(receiving[size_t(round) * 7919 % receiving.size()],
                            "round " + std::to_string(round), false);
        ++round;
        timing.measured(state, [&] {
            static_cast<MyTreeWidget&>(list).update();
            const auto held = [&] {
                const auto t0 = std::chrono::steady_clock::now();
                QApplication::processEvents();
                block_ms = std::max(block_ms, std::chrono::duration<double, std::milli>(
                                                  std::chrono::steady_clock::now() - t0)
                                                  .count());
            };
            while (list.building())
                held();
            held();
        });
        timing.floor([&] { stock.fill(view); });
    }
    timing.report(state);
    state.counters["rows"] = double(list.get_leaves().size());
    state.counters["gui_block_ms"] = block_ms;
}

// One keystroke over the Addresses tab: the start of one address, so that few rows match.
void BM_AddressFilter(benchmark::State& state) {
    AddressWallet& w = address_wallet();
    qt::test::FakeTabsHost host(w.config, w.wallet);
    AddressList list(&host);
    list.resize(1000, 600);
    list.show();
    list.on_update();
    QApplication::processEvents();
    const QString text =
        QString::fromStdString(w.wallet->get_receiving_addresses().at(777).to_ui_string()).left(8);
    std::vector<QString> texts;
    for (SortableTreeWidgetItem* item : list.get_leaves())
        texts.push_back(item->text(0) + "\n" + item->text(1) + "\n" + item->text(2));
    bench::PairedTiming timing;
    for (auto _ : state) {
        timing.measured(state, [&] {
            list.filter(text);
            QApplication::processEvents();
        });
        state.PauseTiming();
        list.filter({});
        QApplication::processEvents();
        state.ResumeTiming();
        timing.floor([&] {
            int hits = 0;
            for (const QString& t : texts)
                hits += t.contains(text, Qt::CaseInsensitive);
            benchmark::DoNotOptimize(hits);
        });
    }
    timing.report(state);
}

} // namespace

BENCHMARK(BM_Attach)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sort)->Arg(0)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Filter)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_UpdateItems)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_UpdateLabels)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HistoryOnUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AddressOnUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AddressRebuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AddressFilter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    zelvar::set_verbosity(false);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
