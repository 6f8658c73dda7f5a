// Screens of the transaction dialog: a partially signed spend of two of the wallet's coins, one
// of them signed, with the wallet's receiving and change addresses drawn as links.

#include <memory>

#include "tests/fixtures/history_fixture.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fake_tabs_host.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/transaction_dialog.h"

namespace zelvar::qt::shots {
namespace {

class NoFetch : public TxInputFetcher {
  public:
    bool fetch(Transaction&, const std::shared_ptr<Abstract_Wallet>&, Transaction::FetchDone,
               Transaction::FetchProgress, bool, bool) override {
        return false;
    }
    bool cancel(Transaction&) override { return false; }
};

// The wallet and the window live as long as the program: the dialog is deleted after its grab.
struct TxDialogScene {
    zelvar::test::HistoryFixture fixture;
    qt::test::FakeTabsHost host{shot_config(), fixture.wallet};

    TransactionPtr partial() {
        std::vector<TxInput> ins;
        for (const Coin& c : fixture.wallet->get_utxos())
            ins.push_back(fixture.wallet->add_input_info(c));
        ins.at(0).signatures = {std::string(140, '3')};
        return Transaction::from_io(
            ins, {{TYPE_ADDRESS, fixture.foreign, 60000}, {TYPE_ADDRESS, fixture.recv2, 38000}});
    }
};

TxDialogScene& scene() {
    static TxDialogScene s;
    return s;
}

QWidget* partial_dialog() {
    TxDialogScene& s = scene();
    // Every input's value is known: nothing is downloaded.
    TxDialogSeams seams;
    seams.fetcher = std::make_shared<NoFetch>();
    return new TxDialog(*s.partial(), &s.host, "Rent for March", false, std::move(seams));
}

} // namespace

std::vector<Screen> tx_dialog_screens() {
    return {{"tx-dialog-partial", "transaction dialog: partially signed (1/2), with its links",
             partial_dialog}};
}

} // namespace zelvar::qt::shots
