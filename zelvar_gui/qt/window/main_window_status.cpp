// The status bar with its buttons and status text, the update popup, the search box and the
// Address Converter tab.

#include <map>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QVBoxLayout>

#include "zelvar/base/hooks.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/address.h"
#include "zelvar/payments/exchange_rate.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/status_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/network/network_view.h"
#include "zelvar_gui/qt/toolkit/popup_widget.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/status_bar_button.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt {

namespace {

// Returns a copy, so the literals passed below can go straight to button constructors and setIcon
// calls.
QIcon icon(const char* name) { return window_icon(name); }

} // namespace

const QIcon& window_icon(const QString& name) { return resource_icon(":icons/" + name); }

// Builds the bar from left to right in the order of the calls: addWidget places the balance label
// on the left, and addPermanentWidget places the rest on the right. It has to run before
// update_status or update_lock_icon, because both use the widgets made here without a null check.
void MavrinWindow::create_status_bar() {
    QStatusBar* sb = statusBar();
    sb->setFixedHeight(35);
    // This text stays until update_status gets past its early return for the first time.
    balance_label = new QLabel(qtr("Loading wallet..."));
    balance_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Plain text keeps Qt from reading markup into the status, which can include text supplied by
    // a hook.
    balance_label->setTextFormat(Qt::PlainText);
    sb->addWidget(balance_label);

    search_box = new QLineEdit;
    // The placeholder is filled after translation, so the lookup uses the fixed string with {key}
    // in it. The untranslated result reads "Search wallet, Ctrl+F to hide".
    search_box->setPlaceholderText(qtr("Search wallet, {key}F to hide").replace("{key}", "Ctrl+"));
    connect(search_box, &QLineEdit::textChanged, this, &MavrinWindow::do_search);
    // An explicit hide before the box is added stops QStatusBar from showing it. The same hidden
    // flag is the state that toggle_search reads.
    search_box->hide();
    sb->addPermanentWidget(search_box, 1);

    update_available_button =
        new StatusBarButton(icon("zelvar-update.svg"), qtr("Update available, click for details"),
                            [this] { gui_object_->show_update_checker(this, true); });
    update_available_button->setStatusTip(qtr("A Zelvar update is available"));
    // Shown or hidden only once in the bar: a button without a parent that is shown is a
    // top-level window of its own for an instant.
    sb->addPermanentWidget(update_available_button);
    // Sets the starting state from what the application already knows; on_update_available changes
    // it afterwards.
    update_available_button->setVisible(gui_object_->new_version_available().has_value());

    password_button = new StatusBarButton(icon("lock.svg"), qtr("Password"),
                                          [this] { change_password_dialog(); });
    sb->addPermanentWidget(password_button);

    addr_converter_button =
        new StatusBarButton(icon("tab_converter.svg"), qtr("Toggle CashAddr Display"),
                            [this] { toggle_cashaddr_status_bar(); });
    // Needs addr_converter_button to be assigned already, as it returns early on null. It replaces
    // the constructor's icon where the legacy format is active and sets the status tip that
    // toggle_cashaddr_status_bar later shows.
    update_cashaddr_icon();
    sb->addPermanentWidget(addr_converter_button);
    // The button is created even when the preference hides it, so the icon and tip can still be
    // updated through the pointer.
    addr_converter_button->setHidden(gui_object_->is_cashaddr_status_button_hidden());

    preferences_button = new StatusBarButton(icon("preferences.svg"), qtr("Preferences"),
                                             [this] { settings_dialog(); });
    sb->addPermanentWidget(preferences_button);
    seed_button =
        new StatusBarButton(icon("seed.png"), qtr("Seed"), [this] { show_seed_dialog(); });
    sb->addPermanentWidget(seed_button);
    // The disconnected icon is only a starting value; update_status replaces it with the one
    // chosen by core::status_view.
    status_button = new StatusBarButton(icon("status_disconnected.svg"), qtr("Network"),
                                        [this] { gui_object_->show_network_dialog(this); });
    sb->addPermanentWidget(status_button);
    // Runs last, so a plugin finds the bar with all the built-in widgets in place.
    run_hook(hooks::create_status_bar, *sb);
}

// Collects the network and wallet state into a plain StatusInputs, lets core::status_view choose
// the text, icon and tip, then copies these to the label, tray and network button. Without a
// wallet, or once the window is cleaned up, it leaves the widgets as they are.
void MavrinWindow::update_status() {
    if (!wallet_ || cleaned_up_)
        return;
    core::StatusInputs in;
    // With no network the fields set in the block below keep their StatusInputs defaults, and so
    // does everything that depends on being connected.
    in.has_network = bool(network);
    if (network) {
        in.running = network->is_running();
        in.connected = network->is_connected();
        in.local_height = network->get_local_height();
        in.server_height = network->get_server_height();
        // One blockchain is the normal case, so a fork is reported from two upwards.
        in.forks = network->get_blockchains().size() > 1;
        in.proxy = network->get_parameters().proxy.has_value();
    }
    in.up_to_date = wallet_->is_up_to_date();
    // Balances are read only when the wallet is connected and synchronised and the server height
    // is not zero. Otherwise the amounts, fiat text and unverified count keep their defaults, and
    // the balance hook is not run.
    if (in.connected && in.up_to_date && in.server_height) {
        const Balance b = wallet_->get_balance();
        in.confirmed = b.confirmed;
        in.unconfirmed = b.unconfirmed;
        in.unmatured = b.unmatured;
        if (auto extra = run_hook(hooks::balance_label_extra, *this); extra && !extra->empty())
            in.extra = *extra;
        // The fiat text covers the sum of all three balances: 5000 confirmed, 300 unconfirmed and
        // 200 unmatured are converted as 5500.
        if (fx_ && fx_->is_enabled())
            in.fiat = fx_->get_fiat_status_text(b.confirmed + b.unconfirmed + b.unmatured,
                                                base_unit().toStdString(), decimal_point);
        in.unverified = wallet_->get_unverified_tx_pending_count();
    }
    // Amount formatting is handed in as a callback, so status_view can build its text with this
    // window's format_amount_and_units.
    const core::StatusView view = core::status_view(in, [this](int64_t v, bool is_diff) {
        return format_amount_and_units(v, is_diff).toStdString();
    });
    const QString text = qstr(view.text);
    if (tray)
        tray->setToolTip(text + " (" + qstr(wallet_->diagnostic_name()) + ")");
    balance_label->setText(text);
    status_button->setIcon(window_icon(qstr(view.icon)));
    status_button->setStatusTip(qstr(view.tip));
    // Runs after the widgets are set, so what a plugin changes here is not overwritten until the
    // next update_status.
    run_hook(hooks::window_update_status, *this);
}

// Reads the password state afresh on each call, so it has to be called again after the password is
// set or removed. wallet_ must not be null here.
void MavrinWindow::update_lock_icon() {
    const bool has = wallet_->has_password();
    password_button->setIcon(icon(has ? "lock.svg" : "unlock.svg"));
    password_button->setStatusTip(qtr("Wallet Password") + " - " +
                                  (has ? qtr("Enabled") : qtr("Disabled")));
}

void MavrinWindow::update_cashaddr_icon() {
    // Lets the method be called before create_status_bar has made the button.
    if (!addr_converter_button)
        return;
    const bool cash = gui_object_->is_cashaddr();
    addr_converter_button->setIcon(icon(cash ? "tab_converter.svg" : "tab_converter_bw.svg"));
    addr_converter_button->setStatusTip(qtr("Address Format") + " - " +
                                        (cash ? qtr("CashAddr") : qtr("Legacy")));
}

void MavrinWindow::toggle_cashaddr_status_bar() {
    gui_object_->toggle_cashaddr();
    // The message is the tip last written by update_cashaddr_icon, so that refresh has to happen
    // within toggle_cashaddr for the new format to be named. It disappears after 2000
    // milliseconds.
    statusBar()->showMessage(addr_converter_button->statusTip(), 2000);
}

void MavrinWindow::on_update_available(bool available) {
    update_available_button->setVisible(available);
    // Including the window's diagnostic name ties the popup to this window, and the same string is
    // used to close it and to open it.
    const QString name = qstr("UpdateAvailable_" + diagnostic_name());
    if (!available) {
        KillPopupLabel(name);
        return;
    }
    ShowPopupOptions o;
    o.name = name;
    o.pointer_position = PopupWidget::BottomSide;
    // Clicking the popup goes through the button's own click, so both run the one action given in
    // create_status_bar. A right click does the same.
    o.onClick = [this] { update_available_button->click(); };
    o.onRightClick = o.onClick;
    ShowPopupLabel("<center><b>" + qtr("Update Available") + "</b><br><small>" +
                       qtr("Click for details") + "</small></center>",
                   update_available_button, 20000, o);
}

// ---------------------------------------------------------------------------------------------
// Search

void MavrinWindow::toggle_search() {
    QStatusBar* sb = statusBar();
    // isHidden() reports the box's own flag, not whether it is on screen, so the toggle also works
    // while the window itself is not visible.
    if (search_box->isHidden()) {
        balance_label->hide();
        search_spacer_ = new QWidget;
        search_spacer_->setFixedWidth(6);
        // Index 0 puts the 6-pixel spacer at the far left, where the hidden balance label was.
        sb->insertWidget(0, search_spacer_);
        search_box->show();
        search_box->setFocus();
        // Hiding the box does not clear its text, so reopening it applies the earlier search again
        // without any typing.
        if (!search_box->text().isEmpty())
            do_search(search_box->text());
    } else {
        if (search_spacer_) {
            // QStatusBar::removeWidget only takes the widget out of the bar and does not delete
            // it, hence the deleteLater. Clearing the pointer matters because the next opening
            // creates a new spacer.
            sb->removeWidget(search_spacer_);
            search_spacer_->deleteLater();
            search_spacer_ = nullptr;
        }
        search_box->hide();
        balance_label->show();
        // Passes an empty search to the lists while the box keeps its text, so a hidden box does
        // not leave a filter behind.
        do_search(QString());
    }
}

// Goes through all tabs, not just the current one, so the same search applies after switching
// tabs. Tabs without a searchable_list are skipped.
void MavrinWindow::do_search(const QString& text) {
    for (auto it = tab_info.cbegin(); it != tab_info.cend(); ++it)
        if (it->searchable_list)
            it->searchable_list(text);
}

// ---------------------------------------------------------------------------------------------
// Address Converter

QWidget* MavrinWindow::build_converter_tab() {
    // Fields, labels and buttons are created without a parent; w takes ownership of them once the
    // layouts are attached to it.
    auto* w = new QWidget(this);
    auto* vbox = new QVBoxLayout(w);
    auto* intro = new QLabel(qtr("This tool helps convert between address formats for Bitcoin "
                                 "Cash addresses.\nYou are encouraged to use the 'Cash address' "
                                 "format."));
    intro->setWordWrap(true);
    vbox->addWidget(intro);
    auto* grid = new QGridLayout;
    auto* source = new QLineEdit;
    auto* cash = new QLineEdit;
    auto* legacy = new QLineEdit;
    cash->setReadOnly(true);
    legacy->setReadOnly(true);
    int row = 0;
    // Captures by reference, including the row counter, which is fine because add_row is used only
    // inside this function. The Copy handler outlives it and therefore captures the field pointer
    // by value.
    auto add_row = [&](const QString& caption, QLineEdit* field, bool copy) {
        auto* label = new QLabel(caption);
        // The buddy makes the letter after & in the caption a shortcut that moves the focus to the
        // field.
        label->setBuddy(field);
        grid->addWidget(label, row, 0);
        grid->addWidget(field, row, 1);
        if (copy) {
            auto* b = new QPushButton(qtr("Copy"));
            connect(b, &QPushButton::clicked, this,
                    [this, field] { copy_to_clipboard(field->text(), {}, field); });
            grid->addWidget(b, row, 2);
        }
        ++row;
    };
    add_row(qtr("&Address to convert"), source, false);
    add_row(qtr("&Cash address"), cash, true);
    add_row(qtr("&Legacy address"), legacy, true);
    vbox->addLayout(grid);
    vbox->addStretch(1);
    // Runs on each change of the source text. Both outputs come from the same parsed Address, so
    // they are two spellings of one address.
    connect(source, &QLineEdit::textChanged, this, [cash, legacy](const QString& text) {
        try {
            const Address a = Address::from_string(text.trimmed().toStdString());
            cash->setText(qstr(a.to_full_string(Address::FMT_CASHADDR)));
            legacy->setText(qstr(a.to_full_string(Address::FMT_LEGACY)));
        } catch (const std::exception&) {
            // Half-typed input usually ends up here. Clearing both fields keeps an earlier result
            // from standing beside text it does not belong to.
            cash->clear();
            legacy->clear();
        }
    });
    w->setObjectName("converter_tab");
    return w;
}

} // namespace zelvar::qt
