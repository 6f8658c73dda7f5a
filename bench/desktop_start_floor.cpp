// The floors of the desktop's start, timed as whole processes with the same probe as the
// program (bench/desktop_start.sh):
//   desktop_start_floor window        a stock Qt program showing one QMainWindow;
//   desktop_start_floor history FILE  the wallet file parsed as JSON and a stock view with one
//                                     row per stored transaction, shown.

#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QMainWindow>
#include <QStandardItemModel>
#include <QTreeView>

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "window" && !(mode == "history" && argc > 2)) {
        std::cerr << "usage: desktop_start_floor window | history FILE\n";
        return 2;
    }
    QApplication app(argc, argv);
    QMainWindow window;
    if (mode == "history") {
        std::ifstream in(argv[2]);
        const nlohmann::json data = nlohmann::json::parse(in);
        auto* model = new QStandardItemModel(0, 6, &window);
        for (const auto& [txid, raw] : data.at("transactions").items()) {
            QList<QStandardItem*> row;
            row << new QStandardItem() << new QStandardItem(QString::fromStdString(txid))
                << new QStandardItem(QString::number(raw.get_ref<const std::string&>().size()))
                << new QStandardItem() << new QStandardItem() << new QStandardItem();
            model->appendRow(row);
        }
        auto* view = new QTreeView;
        view->setUniformRowHeights(true);
        view->setRootIsDecorated(false);
        view->setModel(model);
        window.setCentralWidget(view);
    }
    window.resize(1000, 600);
    window.show();
    return app.exec();
}
