// Screens of the wallet lists over the fixture wallet: the History tab and the Coins tab.

#include <QVBoxLayout>
#include <QWidget>

#include "tests/zelvar_gui/qt/fixtures/fake_tabs_host.h"
#include "tests/zelvar_gui/qt/fixtures/wallet_lists_fixture.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/tabs/utxo_list.h"

namespace zelvar::qt::shots {

namespace {

// A window holding the fixture wallet and the fake window for as long as its list lives.
template <class List> class ListWindow : public QWidget {
  public:
    ListWindow() : host_(fixture_.config, fixture_.wallet()) {
        auto* box = new QVBoxLayout(this);
        list = new List(&host_, this);
        box->addWidget(list);
        resize(900, 320);
        // Hidden, the rebuild waits for the showing, which also fits the columns.
        list->update();
    }
    List* list;

  private:
    test::WalletListsFixture fixture_;
    test::FakeTabsHost host_;
};

} // namespace

std::vector<Screen> wallet_lists_screens() {
    return {
        {"history-list", "History tab: fixture wallet, newest first, a withdrawal in red, a seal",
         [] { return new ListWindow<HistoryList>(); }},
        {"coin-list", "Coins tab: frozen, token and immature coins marked, by amount",
         [] {
             auto* w = new ListWindow<UTXOList>();
             w->list->sortByColumn(UTXOList::Col::amount, Qt::DescendingOrder);
             return w;
         }},
    };
}

} // namespace zelvar::qt::shots
