// The History tab over the fixtures' 100,000-transaction wallet, offscreen with the list shown,
// beside stock Qt, each figure timed in turn with its floor:
// - a rebuild after a label changed, its rows built on a task thread and attached in one call,
//   until they are painted; the floor fills a QStandardItemModel with the same rows (texts,
//   icon, sort keys, fonts, alignment made beforehand) and shows it sorted in a QTreeView.
//   "gui_block_ms" is the longest the GUI thread was held at once during the rebuild,
//   "get_history_ms" the wallet's get_history over the same wallet, timed alone.
// - a sort by each shown column, against the sort by Date.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QStandardItemModel>
#include <QTreeView>

#include "bench/paired_timing.h"
#include "bench/qt_bench_main.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/fixtures/wallet_generator.h"
#include "tests/zelvar_gui/qt/fixtures/fake_tabs_host.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/core/history_rows.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"

namespace {

using namespace zelvar;
using namespace zelvar::qt;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Fixture {
    Fixture() {
        // The same file as the lists' benchmark, made once for both.
        const auto dir = std::filesystem::temp_directory_path() / "zelvar-qt-lists-bench";
        std::filesystem::create_directories(dir);
        const auto path = dir / "wallet_100k";
        if (!std::filesystem::exists(path))
            zelvar::test::write_wallet_file(path, zelvar::test::generate_wallet());
        wallet =
            zelvar::test::TestDeterministicWallet::reopen(std::make_shared<WalletStorage>(path));
        config = SimpleConfig::create({{"zelvar_path", (dir / "data").string()}}, {},
                                      [] { return std::optional<std::filesystem::path>(); });
        host = std::make_unique<qt::test::FakeTabsHost>(config, wallet);
        list = std::make_unique<HistoryList>(host.get());
        list->resize(1000, 600);
        list->show();
        thread = std::make_unique<TaskThread>(nullptr);
        list->set_task_thread(thread.get());
        list->on_update();
        QApplication::processEvents();
    }
    std::shared_ptr<Abstract_Wallet> wallet;
    std::shared_ptr<SimpleConfig> config;
    std::unique_ptr<qt::test::FakeTabsHost> host;
    std::unique_ptr<HistoryList> list;
    std::unique_ptr<TaskThread> thread;
};

// Made on first use; gone before the application object, which its list needs.
std::unique_ptr<Fixture>& fixture_slot() {
    static std::unique_ptr<Fixture> f;
    return f;
}

Fixture& fixture() {
    if (!fixture_slot())
        fixture_slot() = std::make_unique<Fixture>();
    return *fixture_slot();
}

// The rows of the History list as a stock model holds them.
struct StockRow {
    QStringList texts;
    int status;
    QString tooltip, id;
    qint64 sort_key;
    std::optional<qint64> amount, balance;
};

std::vector<StockRow> stock_rows(Fixture& f) {
    std::vector<StockRow> out;
    for (const core::HistoryRow& r :
         core::build_history_rows(*f.wallet, std::nullopt, nullptr, 0).rows) {
        const history::TxHistory& h = r.item;
        out.push_back({{"", QString::fromStdString(h.tx_hash),
                        QString::fromStdString(r.status_text), QString::fromStdString(r.label),
                        h.amount ? f.host->format_amount(*h.amount, true, true) : QString(),
                        h.balance ? f.host->format_amount(*h.balance, false, true) : QString()},
                       r.status,
                       QString::fromStdString(r.conf_tooltip),
                       QString::fromStdString(h.tx_hash),
                       qint64(r.sort_key),
                       h.amount ? std::optional<qint64>(*h.amount) : std::nullopt,
                       h.balance ? std::optional<qint64>(*h.balance) : std::nullopt});
    }
    return out;
}

void fill_stock(QTreeView& view, const std::vector<StockRow>& rows) {
    static std::vector<QIcon> icons;
    if (icons.empty())
        for (int i = 0; i < core::history_status_count; ++i)
            icons.emplace_back(core::history_status_icon(i));
    const QFont mono("monospace");
    auto* model = new QStandardItemModel(0, 6, &view);
    for (const StockRow& r : rows) {
        QList<QStandardItem*> cells;
        for (int col = 0; col < 6; ++col) {
            auto* cell = new QStandardItem(r.texts[col]);
            if (col != 2)
                cell->setFont(mono);
            if (col >= 4)
                cell->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            cells << cell;
        }
        cells[0]->setIcon(icons[size_t(std::clamp(r.status, 0, core::history_status_count - 1))]);
        cells[0]->setToolTip(r.tooltip);
        cells[0]->setData(r.sort_key, DataRole);
        cells[0]->setData(r.id, Qt::UserRole);
        if (r.amount)
            cells[4]->setData(*r.amount, DataRole);
        if (r.balance)
            cells[5]->setData(*r.balance, DataRole);
        model->appendRow(cells);
    }
    QAbstractItemModel* old = view.model();
    model->setSortRole(DataRole);
    view.setModel(model);
    view.sortByColumn(0, Qt::AscendingOrder);
    delete old;
    QApplication::processEvents();
}

struct StockView {
    StockView() {
        view.resize(1000, 600);
        view.setUniformRowHeights(true);
        view.setRootIsDecorated(false);
        view.setSortingEnabled(true);
        view.show();
        QApplication::processEvents();
    }
    QTreeView view;
};

void BM_Rebuild(benchmark::State& state) {
    Fixture& f = fixture();
    const std::vector<StockRow> rows = stock_rows(f);
    StockView stock;
    bench::PairedTiming timing;
    double block_ms = 0, history_ms = 0;
    int round = 0;
    for (auto _ : state) {
        // A label changed: the list has new rows to show.
        f.wallet->set_label(rows[size_t(round) * 7919 % rows.size()].id.toStdString(),
                            "round " + std::to_string(round), false);
        ++round;
        timing.measured(state, [&] {
            static_cast<MyTreeWidget&>(*f.list).update();
            const auto held = [&] {
                const auto t0 = Clock::now();
                QApplication::processEvents();
                block_ms = std::max(block_ms, ms_since(t0));
            };
            while (f.list->building())
                held();
            held(); // the layout and the paint of the new rows
        });
        timing.floor([&] { fill_stock(stock.view, rows); });
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(f.wallet->get_history(std::nullopt, true));
        history_ms += ms_since(t0);
    }
    timing.report(state);
    state.counters["rows"] = double(f.list->topLevelItemCount());
    state.counters["gui_block_ms"] = block_ms;
    state.counters["get_history_ms"] = history_ms / double(state.iterations());
}

// range(0): the column; its floor, the sort by Date. Each sort follows one by another column,
// as a click on another header does.
void BM_Sort(benchmark::State& state) {
    const int column = int(state.range(0));
    Fixture& f = fixture();
    bench::PairedTiming timing;
    bool descending = false;
    for (auto _ : state) {
        descending = !descending;
        const Qt::SortOrder order = descending ? Qt::DescendingOrder : Qt::AscendingOrder;
        timing.measured(state, [&] {
            f.list->sortByColumn(column, order);
            QApplication::processEvents();
        });
        timing.floor([&] {
            f.list->sortByColumn(HistoryList::date, order);
            QApplication::processEvents();
        });
    }
    timing.report(state);
}

} // namespace

BENCHMARK(BM_Rebuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sort)
    ->Arg(HistoryList::status_icon)
    ->Arg(HistoryList::description)
    ->Arg(HistoryList::amount)
    ->Arg(HistoryList::balance)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

ZELVAR_QT_BENCHMARK_MAIN_THEN(fixture_slot().reset());
