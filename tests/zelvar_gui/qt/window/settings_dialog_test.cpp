// Tools > Preferences over a funded offline wallet window: the unit, the fee, the language, the
// change and retire options, the fiat tab, the colour theme and the camera probe, and the
// messages when the dialog closes.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include "tests/fixtures/cashacct_lookup_server.h"
#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/send_fixture.h"
#include "zelvar/chain/networks.h"
#include "zelvar/payments/exchange_rate.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/qrcode_widget.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/fee_slider.h"
#include "zelvar_gui/qt/window/payto_edit.h"
#include "zelvar_gui/qt/window/settings_dialog.h"

namespace zelvar::qt::test {
namespace {

using zelvar::test::TempDir;

// The tests change widgets of the Preferences dialog and look for the result in the config, the
// wallet, the main window or the recorded message boxes. Where only the immediate effect matters,
// a dialog is built directly on the window; where closing matters, it runs modally and an armed
// callback edits and closes it. A test starts with open(), because start-up options differ between
// tests and must be known before the window exists. The currency table and the chain are
// process-wide settings, so they are put back after use.
const QString kA = "qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";
const QString kB = "qr95sy3j9xwd2ap32xkykttr4cvcu7as4y0qverfuy";

// Looks a widget up by type and object name. A missing one is reported with its name but null is
// still returned, because a function with a return value cannot use the fatal assertion; a caller
// that goes on to use the pointer would crash.
template <class T> T* child(QWidget* parent, const char* name) {
    T* found = parent->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

class SettingsDialogTest : public ::testing::Test {
  protected:
    // Online: the window gets a network, whose events the test fires.
    void open(json options = json::object(), bool online = false) {
        // Set after the caller's options have come in, so that a test cannot end up in a data
        // directory outside its temporary one.
        options["zelvar_path"] = (dir.path() / "data").string();
        config = SimpleConfig::create(options);
        // A small fixed table replaces the shipped one, so the counts in the fiat tests are known:
        // two sources, and two currencies of which only USD is offered by both. It is installed
        // before the rate object and the window are built.
        const auto table = dir.path() / "currencies.json";
        zelvar::test::write_plain(table, R"({"CoinGecko": ["EUR", "USD"], "BitPay": ["USD"]})");
        set_currencies_path(table);
        fx = std::make_shared<FxThread>(*config, nullptr);
        MavrinWindow::Services services;
        services.fx = fx;
        // Fills the service and the member at once. Offline both stay null, so a test that fires
        // network events has to pass online = true.
        if (online)
            services.network = network = std::make_shared<FakeNetworkView>();
        harness = std::make_unique<WindowHarness>(config, services);
        wallet = funded_wallet(dir.path() / "w", {60'000'000, 40'000'000});
        w = harness->open(wallet);
        ASSERT_NE(w, nullptr);
    }
    void TearDown() override {
        // The window goes first, while the rate object and the currency table it uses are still in
        // place. The table path is global and would otherwise leak into later tests.
        harness.reset();
        set_currencies_path(std::nullopt);
    }

    // Runs Preferences: `edit` gets the open dialog, then Close is clicked.
    void visit(const std::function<void(SettingsDialog&)>& edit) {
        // Armed before the dialog is opened, because settings_dialog() blocks until the dialog
        // closes. A failed assertion inside leaves just this callback, so a widget of another type
        // is reported and not edited.
        when_modal([edit](QWidget* widget) {
            auto* d = qobject_cast<SettingsDialog*>(widget);
            ASSERT_NE(d, nullptr);
            edit(*d);
            // Ends the modal loop, so the code that runs after closing, with its restart and
            // reopen messages, has finished when visit() returns.
            d->reject();
        });
        w->settings_dialog();
    }
    // The list grows over all visits of a test; an unchanged count after a second visit means that
    // no further box appeared.
    std::vector<QString> box_texts() const { return scripted.prompts.box_texts(); }

    TempDir dir;
    ScriptedScope scripted;
    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<FxThread> fx;
    std::shared_ptr<FakeNetworkView> network;
    std::unique_ptr<WindowHarness> harness;
    std::shared_ptr<Abstract_Wallet> wallet;
    MavrinWindow* w = nullptr;
};

TEST_F(SettingsDialogTest, BaseUnitRewritesTheSendAmountsAndThePayToLines) {
    open();
    // 0.01 BCH is 1,000,000 satoshis and the fee below is 300; both are typed with eight decimals
    // and must survive the change to five.
    w->amount_e->setText("0.01");
    w->fee_e->setText("0.00000300");
    {
        SettingsDialog d(w);
        auto* unit = child<QComboBox>(&d, "unit_combo");
        auto* zeros = child<QSpinBox>(&d, "nz");
        EXPECT_EQ(zeros->maximum(), 8);
        unit->setCurrentText("mBCH");
        // The unit is applied at once, without closing the dialog. The limit for displayed zeros
        // follows the number of decimals, from 8 to 5.
        EXPECT_EQ(w->decimal_point, 5);
        EXPECT_EQ(config->get("decimal_point"), 5);
        EXPECT_EQ(zeros->maximum(), 5);
        // 1,000,000 satoshis at 100,000 per mBCH read "10": the text is rewritten so that the
        // value stays.
        EXPECT_EQ(w->amount_e->text(), "10");
        EXPECT_EQ(w->amount_e->get_amount(), 1'000'000);
        EXPECT_EQ(w->fee_e->get_amount(), 300);
    }
    // Typed pay-to amounts keep their satoshis; a line in error stays as typed.
    w->do_clear();
    // The unit is mBCH from here on, so the lines mean 1,000,000 and 2,000,000 satoshis. The third
    // line has an amount but no valid address.
    w->payto_e->setPlainText(kA + ", 10\n" + kB + ", 20\nnot an address, 0.5");
    {
        SettingsDialog d(w);
        child<QComboBox>(&d, "unit_combo")->setCurrentText("bits");
    }
    // From mBCH to bits the figures grow by 1000: 10 becomes 10000. The faulty line keeps its 0.5,
    // since it has no parsed amount to convert.
    EXPECT_EQ(sstr(w->payto_e->toPlainText()),
              sstr(kA + ", 10000\n" + kB + ", 20000\nnot an address, 0.5"));
    const auto outputs = w->payto_e->get_outputs(false);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(std::get<int64_t>(outputs[0].value), 1'000'000);
    EXPECT_EQ(std::get<int64_t>(outputs[1].value), 2'000'000);
}

// Tools > Preferences while a request amount is typed on the Receive tab: the field, its URI and
// the saved request keep the satoshis the user asked for.
TEST_F(SettingsDialogTest, BaseUnitKeepsTheReceiveAmountItsUriAndTheSavedRequest) {
    open();
    w->show();
    w->show_receive_tab();
    w->receive_amount_e->setFocus();
    // Typed with keys into the focused field, as a user would have it when opening Preferences in
    // the middle of an entry.
    QTest::keyClicks(w->receive_amount_e, "0.01");
    // Copied now, so the saved request can be found under this address later, whatever the tab
    // shows by then.
    const Address address = *w->receive_address;
    ASSERT_TRUE(w->receive_qr->data().has_value());
    EXPECT_TRUE(w->receive_qr->data()->contains("amount=0.01")) << sstr(*w->receive_qr->data());

    // Not done through visit(), because here the dialog is opened by the menu action. The callback
    // again has to be armed before the trigger, which blocks.
    when_modal([](QWidget* widget) {
        auto* d = qobject_cast<SettingsDialog*>(widget);
        ASSERT_NE(d, nullptr);
        child<QComboBox>(d, "unit_combo")->setCurrentText("mBCH");
        d->reject();
    });
    w->pending_actions.at("preferences")->trigger();
    EXPECT_EQ(w->decimal_point, 5);
    EXPECT_EQ(w->receive_amount_e->text(), "10");
    ASSERT_TRUE(w->receive_qr->data().has_value());
    // A payment URI states its amount in BCH whatever unit is displayed, so it must still say 0.01
    // although the field now reads 10.
    EXPECT_TRUE(w->receive_qr->data()->contains("amount=0.01")) << sstr(*w->receive_qr->data());

    QTest::mouseClick(w->save_request_button, Qt::LeftButton);
    // Reads the wallet file from disk, which shows that saving wrote the request out and that its
    // amount is stored in satoshis, independent of the unit.
    const json file = json::parse(zelvar::test::read_file(wallet->storage().path()));
    const json& request = file.at("payment_requests").at(address.to_storage_string());
    EXPECT_EQ(request.at("amount"), 1'000'000) << request.dump();
}

TEST_F(SettingsDialogTest, CustomFeeRateReplacesTheSliderUntilCleared) {
    open();
    SettingsDialog d(w);
    auto* fee = child<BTCSatsByteEdit>(&d, "customfee_e");
    EXPECT_TRUE(fee->text().trimmed().isEmpty());
    fee->setText("1.5");
    // The field takes satoshis per byte and the config keeps them per 1000 bytes: 1.5 becomes
    // 1500.
    EXPECT_EQ(config->get("customfee"), 1500);
    EXPECT_FALSE(w->fee_slider->isEnabled());
    EXPECT_EQ(w->fee_custom_lbl->text(), "1.5 sats/B");
    for (const char* cleared : {"", "0"}) {
        // A rate is set before each clearing, so that both the empty text and "0" are seen to
        // remove an existing one.
        fee->setText("2");
        EXPECT_EQ(config->get("customfee"), 2000);
        fee->setText(cleared);
        // Clearing removes the key and does not store a zero, so the slider takes over again.
        EXPECT_TRUE(config->get("customfee").is_null()) << cleared;
        EXPECT_TRUE(w->fee_slider->isEnabled()) << cleared;
        EXPECT_TRUE(w->fee_custom_lbl->text().isEmpty()) << cleared;
    }
    // An existing rate is shown per byte.
    config->set_key("customfee", 2250, false);
    // The field is filled when the dialog is built, so a second dialog is needed to see the new
    // value: 2250 / 1000 = 2.25.
    SettingsDialog again(w);
    EXPECT_EQ(child<BTCSatsByteEdit>(&again, "customfee_e")->get_amount(), Decimal("2.25"));
}

TEST_F(SettingsDialogTest, IdentityRowsShowTheAliasCheckAndTheCertificateError) {
    open();
    // The alias, the key path and the look-up result are all in place before the dialog is built,
    // because it colours its rows from them at the start.
    config->set_key("alias", "me@example.invalid", false);
    config->set_key("ssl_privkey", (dir.path() / "missing.key").string(), false);
    // The last element is the validation flag: true colours the alias field green, false red.
    w->alias_info = std::tuple(Address::from_string(sstr(kA)), std::string("me"), true);
    SettingsDialog d(w);
    auto* alias = child<QLineEdit>(&d, "alias_e");
    const QString green = color_scheme().GREEN.as_stylesheet(true);
    const QString red = color_scheme().RED.as_stylesheet(true);
    EXPECT_EQ(alias->styleSheet(), green);
    // Recoloured when the window's look-up reports.
    std::get<2>(*w->alias_info) = false;
    // Emitted by hand in place of a finished look-up. The dialog reads alias_info again at this
    // signal, so the flag has to be changed first.
    emit w->alias_received_signal();
    EXPECT_EQ(alias->styleSheet(), red);
    alias->setText("");
    // setText does not emit editingFinished, and the alias is stored at that signal. Emptying the
    // alias also takes its colour away.
    emit alias->editingFinished();
    EXPECT_TRUE(alias->styleSheet().isEmpty());
    EXPECT_EQ(config->get("alias"), "");

    auto* ssl = child<QLineEdit>(&d, "ssl_e");
    // The configured key file does not exist. The field shows a bare "error", and the tooltip
    // carries the reason.
    EXPECT_EQ(ssl->text(), "error");
    EXPECT_FALSE(ssl->toolTip().isEmpty());
    EXPECT_EQ(ssl->styleSheet(), red);
}

TEST_F(SettingsDialogTest, AddressFormatFollowsTheControllerBothWays) {
    open();
    SettingsDialog d(w);
    auto* combo = child<QComboBox>(&d, "addr_format_combo");
    MavrinGui& gui = harness->gui();
    ASSERT_TRUE(gui.is_cashaddr());
    // Index 1 selects the format other than CashAddr. The opposite direction follows: a toggle
    // made outside the dialog has to move the combo box back to index 0.
    combo->setCurrentIndex(1);
    EXPECT_FALSE(gui.is_cashaddr());
    gui.toggle_cashaddr(true);
    EXPECT_EQ(combo->currentIndex(), 0);
}

TEST_F(SettingsDialogTest, LanguageFromTheCommandLineIsFixed) {
    // Options handed over at creation rank as command-line options, which the user cannot change
    // from the dialog; the combo box shows the value but is disabled.
    open({{"language", "de_DE"}});
    SettingsDialog d(w);
    auto* combo = child<QComboBox>(&d, "lang_combo");
    EXPECT_FALSE(combo->isEnabled());
    EXPECT_EQ(combo->currentData().toString(), "de_DE");
}

TEST_F(SettingsDialogTest, ARestartIsAskedOnlyForChangesOfThatVisit) {
    open();
    // One answer for the one box expected in this test. The second visit has none waiting, so a
    // box that appeared there would be noticed.
    scripted.prompts.answer_box(QMessageBox::Ok);
    visit([](SettingsDialog& d) {
        auto* combo = child<QComboBox>(&d, "lang_combo");
        EXPECT_TRUE(combo->isEnabled());
        combo->setCurrentIndex(combo->findData("fr_FR"));
    });
    EXPECT_EQ(config->get("language"), "fr_FR");
    ASSERT_EQ(box_texts().size(), 1u);
    EXPECT_EQ(box_texts()[0], "Please restart Zelvar to activate the new GUI settings");
    EXPECT_EQ(scripted.prompts.boxes[0].title, "Success");
    // Unchanged: nothing is asked (an unanswered box would fail the test).
    visit([](SettingsDialog& d) {
        EXPECT_EQ(child<QComboBox>(&d, "lang_combo")->currentData().toString(), "fr_FR");
    });
    EXPECT_EQ(box_texts().size(), 1u);
    // A flag still raised after closing would bring the message back at the next visit, even one
    // without changes.
    EXPECT_FALSE(w->need_restart);
}

TEST_F(SettingsDialogTest, ColourThemeAsksARestartOnlyWhenItEndsChanged) {
    open();
    {
        // The second entry answers whether the dark theme is available, so the test does not
        // depend on what is installed.
        ScopedSettingsSeams seams({{}, [] { return true; }, {}});
        visit([](SettingsDialog& d) {
            auto* theme = child<QComboBox>(&d, "theme_combo");
            // Goes to the other theme and back. The comparison is made between opening and
            // closing, so no restart is asked for although the setting was changed twice.
            theme->setCurrentIndex(1);
            theme->setCurrentIndex(0);
        });
        EXPECT_TRUE(box_texts().empty());
        EXPECT_EQ(config->get("qt_gui_color_theme"), "default");
    }
    {
        // Unavailable: an error, and Default again without storing Dark.
        ScopedSettingsSeams seams({{}, [] { return false; }, {}});
        scripted.prompts.answer_box(QMessageBox::Ok);
        visit([](SettingsDialog& d) { child<QComboBox>(&d, "theme_combo")->setCurrentIndex(1); });
        ASSERT_EQ(box_texts().size(), 1u);
        EXPECT_NE(box_texts()[0].indexOf("not available"), -1);
        // The refused choice must not reach the config, or the next start would ask for a theme
        // that cannot be loaded.
        EXPECT_EQ(config->get("qt_gui_color_theme"), "default");
    }
}

TEST_F(SettingsDialogTest, ChangeAddressOptionsFollowEachOtherAndTheForcedText) {
    open();
    {
        SettingsDialog d(w);
        auto* use = child<QCheckBox>(&d, "usechange_cb");
        auto* multiple = child<QCheckBox>(&d, "multiple_cb");
        EXPECT_TRUE(use->isChecked());
        EXPECT_TRUE(multiple->isEnabled());
        // Takes effect on the wallet at once. Multiple change addresses make sense only while
        // change addresses are used, hence the second box is disabled when the first is cleared.
        multiple->setChecked(true);
        EXPECT_TRUE(wallet->multiple_change());
        use->setChecked(false);
        EXPECT_FALSE(multiple->isEnabled());
        EXPECT_FALSE(wallet->use_change());
        // The choice is also written to the wallet's storage, so it holds for the next time the
        // wallet is opened.
        EXPECT_EQ(wallet->storage().get("use_change"), false);
    }
    // Any text here forces a single change address and doubles as the tooltip that explains it. It
    // outranks the wallet's own settings: at this point use_change is false and multiple change is
    // true, yet the boxes show the reverse.
    w->force_use_single_change_addr = QString("x");
    SettingsDialog forced(w);
    auto* use = child<QCheckBox>(&forced, "usechange_cb");
    auto* multiple = child<QCheckBox>(&forced, "multiple_cb");
    EXPECT_TRUE(use->isChecked());
    EXPECT_FALSE(use->isEnabled());
    EXPECT_EQ(use->toolTip(), "x");
    EXPECT_FALSE(multiple->isChecked());
    EXPECT_FALSE(multiple->isEnabled());
    EXPECT_EQ(multiple->toolTip(), "x");
}

TEST_F(SettingsDialogTest, RetiringChangeAddressesAsksAReopenOnlyWhenTheLimitEndsChanged) {
    open();
    scripted.prompts.answer_box(QMessageBox::Ok);
    visit([this](SettingsDialog& d) {
        auto* retire = child<QCheckBox>(&d, "retire_cb");
        auto* spin = child<QSpinBox>(&d, "retire_sb");
        EXPECT_TRUE(retire->isChecked());
        EXPECT_EQ(spin->value(), 1000);
        // Unticking stores a limit of 0, which stands for no limit; the spin box is disabled as
        // its number no longer applies.
        retire->setChecked(false);
        EXPECT_FALSE(spin->isEnabled());
        EXPECT_EQ(wallet->limit_change_addr_subs(), 0);
    });
    ASSERT_EQ(box_texts().size(), 1u);
    EXPECT_EQ(box_texts()[0], "Please close and reopen this wallet to activate the new settings");
    // At 0 the box is unticked and the spin box offers the default again.
    visit([this](SettingsDialog& d) {
        auto* retire = child<QCheckBox>(&d, "retire_cb");
        EXPECT_FALSE(retire->isChecked());
        EXPECT_EQ(child<QSpinBox>(&d, "retire_sb")->value(), 1000);
        // The limit goes from 0 to 1000 and back to 0 within one visit. Each step is stored at
        // once, but start and end agree, so no reopening is asked for.
        retire->setChecked(true);
        EXPECT_EQ(wallet->limit_change_addr_subs(), 1000);
        retire->setChecked(false);
    });
    EXPECT_EQ(box_texts().size(), 1u);
}

TEST_F(SettingsDialogTest, FiatTabOffersNoneAndIsAbsentOffTheMainNetwork) {
    open();
    {
        SettingsDialog d(w);
        auto* ccy = child<QComboBox>(&d, "ccy_combo");
        auto* source = child<QComboBox>(&d, "ex_combo");
        auto* history = child<QCheckBox>(&d, "hist_cb");
        EXPECT_TRUE(fx->is_enabled());
        EXPECT_EQ(ccy->currentText(), "USD");
        EXPECT_TRUE(source->isEnabled());
        // USD is offered by both sources of the test table, hence two entries.
        EXPECT_EQ(source->count(), 2);
        EXPECT_EQ(source->currentText(), "CoinGecko");
        // "None" comes first, then EUR and USD.
        EXPECT_EQ(ccy->count(), 3);
        // isVisible() is true only when the window is shown and the Send tab is the current one,
        // so both are needed before the fiat field can be checked.
        w->show();
        w->tabs->setCurrentWidget(w->send_tab);
        EXPECT_TRUE(w->fiat_send_e->isVisible());
        ccy->setCurrentIndex(0);
        EXPECT_EQ(ccy->currentText(), "None");
        EXPECT_FALSE(fx->is_enabled());
        EXPECT_FALSE(source->isEnabled());
        EXPECT_FALSE(history->isEnabled());
        EXPECT_FALSE(w->fiat_send_e->isVisible());
    }
    // The chain is read while the dialog is built, so testnet is needed for the constructor alone.
    // The main network is restored before the checks, which work on the finished dialog.
    set_testnet();
    SettingsDialog d(w);
    set_mainnet();
    EXPECT_EQ(d.findChild<QComboBox*>("ccy_combo"), nullptr);
    auto* text = child<QLabel>(&d, "fiat_unsupported");
    EXPECT_EQ(text->text(), "Fiat display is not supported on this chain.");
}

// New quotes: on each form the field the user typed keeps its value and its twin follows the new
// rate, so that Send pays the fiat amount typed and the request shows its fiat worth.
TEST_F(SettingsDialogTest, NewQuotesRecomputeTheTwinOfTheFieldTypedLast) {
    // The certificate trust and the local rate server are set up before the window opens, so they
    // are in place for the first request.
    zelvar::test::TrustLookupCa trust;
    zelvar::test::CashAcctLookupServer rates;
    open(json::object(), true);
    config->set_key("fx_host_CoinGecko", rates.base_url().substr(std::string("https://").size()),
                    false);
    const ExchangeSource* source = find_exchange_source("CoinGecko");
    ASSERT_NE(source, nullptr);
    const std::string spot_path = source->spot.at(0).path;
    // Publishes a price and returns once the rate object has taken it over. The reply must be in
    // place before the update is started, since the request runs in the background.
    auto quote = [&](int usd) {
        rates.set_reply(spot_path,
                        zelvar::test::reply_with(200, R"({"market_data":{"current_price":{"usd":)" +
                                                          std::to_string(usd) + "}}}"));
        fx->exchange()->update({source_url(*config, source->spot.at(0))});
        ASSERT_TRUE(wait_until([&] { return fx->exchange_rate() == Decimal(int64_t(usd)); }));
    };
    quote(250);
    w->show();
    w->show_send_tab();
    w->payto_e->setPlainText(kA);
    w->fiat_send_e->setFocus();
    QTest::keyClicks(w->fiat_send_e, "10");
    // 10 USD at 250 USD per BCH are 0.04 BCH, or 4,000,000 satoshis.
    EXPECT_EQ(w->amount_e->get_amount(), 4'000'000);
    w->show_receive_tab();
    w->receive_amount_e->setFocus();
    QTest::keyClicks(w->receive_amount_e, "0.02");
    // The other direction on the Receive tab: 0.02 BCH at 250 are 5.00 USD.
    EXPECT_EQ(w->fiat_receive_e->text(), "5.00");

    quote(500);
    // The rate has changed already, but the window recomputes its fields when it hears of new
    // quotes.
    network->fire("on_quotes");
    // At 500 the 10 USD typed are worth 0.02 BCH, half as many coins as before. The fiat text
    // stays "10", since that is the side the user entered.
    EXPECT_TRUE(wait_until([&] { return w->amount_e->get_amount() == 2'000'000; }));
    EXPECT_EQ(w->fiat_send_e->text(), "10");
    // Reads the form as sending would, to prove that the recomputed amount, not the earlier one,
    // ends up in the output.
    const auto read = w->read_send_tab();
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->outputs.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(read->outputs[0].value), 2'000'000);
    EXPECT_EQ(w->receive_amount_e->text(), "0.02");
    // Here the coin amount was typed, so it stays and the fiat side moves: 0.02 at 500 makes
    // 10.00.
    EXPECT_EQ(w->fiat_receive_e->text(), "10.00");
}

// The history list's fiat columns name the currency chosen in Preferences.
TEST_F(SettingsDialogTest, FiatColumnTitlesFollowTheCurrency) {
    open();
    // Reads the headers anew at each call, so the list reflects the columns as they stand after
    // the latest visit.
    auto titles = [this] {
        QStringList out;
        QAbstractItemModel* model = w->history_list->model();
        for (int i = 0; i < model->columnCount(); ++i)
            out << model->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString();
        return out;
    };
    visit([](SettingsDialog& d) {
        auto* history = child<QCheckBox>(&d, "hist_cb");
        // The fiat columns depend on this history option as well as on the currency, so it is
        // ticked before the titles are checked.
        history->setChecked(true);
        auto* ccy = child<QComboBox>(&d, "ccy_combo");
        ccy->setCurrentIndex(ccy->findData("USD"));
    });
    EXPECT_TRUE(titles().contains("USD Amount")) << sstr(titles().join(", "));
    visit([](SettingsDialog& d) {
        auto* ccy = child<QComboBox>(&d, "ccy_combo");
        ccy->setCurrentIndex(ccy->findData("EUR"));
    });
    EXPECT_TRUE(titles().contains("EUR Amount")) << sstr(titles().join(", "));
    EXPECT_TRUE(titles().contains("EUR Balance")) << sstr(titles().join(", "));
    // The old currency must be gone, which rules out that columns were added beside the earlier
    // ones.
    EXPECT_FALSE(titles().contains("USD Amount")) << sstr(titles().join(", "));
    // Fiat off: no fiat columns at all.
    visit([](SettingsDialog& d) { child<QComboBox>(&d, "ccy_combo")->setCurrentIndex(0); });
    EXPECT_FALSE(titles().join(" ").contains("EUR")) << sstr(titles().join(", "));
}

TEST_F(SettingsDialogTest, CamerasAreProbedAtTheFirstShow) {
    open();
    config->set_key("video_device", "/dev/video1", false);
    // Searches by the start of the text because the label changes between "Video device:" and
    // "Video device (disabled):". It yields null when there is no such label.
    auto label_of = [](SettingsDialog& d) -> HelpLabel* {
        for (HelpLabel* l : d.findChildren<HelpLabel*>())
            if (l->text().startsWith("Video device"))
                return l;
        return nullptr;
    };
    {
        ScopedSettingsSeams seams({[] {
                                       return CameraProbeResult{QString("no multimedia here"), {}};
                                   },
                                   {},
                                   {}});
        SettingsDialog d(w);
        d.show();
        // The probe runs from the event loop after the dialog is shown, so its result is awaited.
        // A timeout here is caught by the checks on the label that follow.
        wait_until([&] { return label_of(d) && label_of(d)->help_text().contains("multimedia"); });
        auto* combo = child<QComboBox>(&d, "qr_combo");
        EXPECT_FALSE(combo->isEnabled());
        ASSERT_NE(label_of(d), nullptr);
        EXPECT_EQ(label_of(d)->text(), "Video device (disabled):");
        EXPECT_TRUE(label_of(d)->help_text().contains("no multimedia here"));
    }
    {
        // Closed before the queued probe runs: nothing is probed.
        int probes = 0;
        ScopedSettingsSeams seams({[&probes] {
                                       ++probes;
                                       return CameraProbeResult{};
                                   },
                                   {},
                                   {}});
        SettingsDialog d(w);
        d.show();
        // Closes the dialog before control returns to the event loop; the pass below would then
        // run the probe if it were still wanted.
        d.reject();
        QCoreApplication::processEvents();
        EXPECT_EQ(probes, 0);
    }
    ScopedSettingsSeams seams({[] {
                                   return CameraProbeResult{
                                       std::nullopt,
                                       {{"/dev/video0", "Front"}, {"/dev/video1", "Back"}}};
                               },
                               {},
                               {}});
    SettingsDialog d(w);
    d.show();
    auto* combo = child<QComboBox>(&d, "qr_combo");
    ASSERT_TRUE(wait_until([&] { return combo->isEnabled(); }));
    // Two cameras and a leading entry that stands for no particular one.
    EXPECT_EQ(combo->count(), 3);
    // The stored "/dev/video1" is matched by device, not by position, and its description is
    // shown.
    EXPECT_EQ(combo->currentText(), "Back");
    EXPECT_EQ(label_of(d)->text(), "Video device:");
    // Index 1 is the first camera because of the leading entry; its device path, not its
    // description, goes into the config.
    combo->setCurrentIndex(1);
    EXPECT_EQ(config->get("video_device"), "/dev/video0");
}

} // namespace
} // namespace zelvar::qt::test
