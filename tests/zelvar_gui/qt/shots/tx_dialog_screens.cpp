// Screens of the transaction dialog: a partially signed spend of two of the wallet's coins, one
// of them signed, with the wallet's receiving and change addresses drawn as links; and a
// Schnorr-signed spend to a public key.

#include <algorithm>
#include <memory>
#include <vector>

#include "tests/fixtures/history_fixture.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fixtures/fake_tabs_host.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/base/util.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/dialogs/transaction_dialog.h"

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

    // A Schnorr-signed spend to a public key, whose amount wraps below it.
    TransactionPtr schnorr_to_key() {
        const std::vector<Coin> coins = fixture.wallet->get_utxos();
        const Coin coin =
            *std::max_element(coins.begin(), coins.end(),
                              [](const Coin& a, const Coin& b) { return a.value < b.value; });
        std::vector<TxInput> ins{fixture.wallet->add_input_info(coin)};
        ins[0].signatures = {std::string(130, '3')};
        const PublicKey key = PublicKey::from_string(bh2u(zelvar::test::test_pubkey(1)));
        return Transaction::from_io(ins, {{TYPE_PUBKEY, key, coin.value / 2},
                                          {TYPE_ADDRESS, fixture.recv2, coin.value / 2 - 500}});
    }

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

// Every input's value is known: nothing is downloaded.
QWidget* dialog_of(const Transaction& tx, const QString& desc) {
    TxDialogSeams seams;
    seams.fetcher = std::make_shared<NoFetch>();
    return new TxDialog(tx, &scene().host, desc, false, std::move(seams));
}

} // namespace

std::vector<Screen> tx_dialog_screens() {
    return {{"tx-dialog-partial", "transaction dialog: partially signed (1/2), with its links",
             [] { return dialog_of(*scene().partial(), "Rent for March"); }},
            {"tx-dialog-schnorr",
             "transaction dialog at its minimum width: a Schnorr-signed input with its mark, an "
             "amount wrapped below a public key",
             [] {
                 QWidget* d = dialog_of(*scene().schnorr_to_key(), "To a key");
                 d->resize(d->minimumWidth(), 540);
                 return d;
             }}};
}

} // namespace zelvar::qt::shots
