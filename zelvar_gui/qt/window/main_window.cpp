// The wallet window's shell: construction, loading and closing the wallet, the password gate,
// file choosers and amount formatting.

#include "zelvar_gui/qt/window/main_window.h"
#include "zelvar_gui/qt/dialogs/cashacct_line.h"
#include "zelvar_gui/qt/toolkit/gui_post.h"

#include <algorithm>
#include <stdexcept>
#include <typeinfo>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopWidget>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QStringListModel>
#include <QTabWidget>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include "zelvar/base/hooks.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/formatting.h"
#include "zelvar/chain/networks.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/payments/exchange_rate.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/fee_slider_model.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/transaction_dialog.h"
#include "zelvar_gui/qt/network/network_view.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/tabs/console.h"
#include "zelvar_gui/qt/tabs/contact_list.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/tabs/invoice_list.h"
#include "zelvar_gui/qt/tabs/request_list.h"
#include "zelvar_gui/qt/tabs/utxo_list.h"
#include "zelvar_gui/qt/toolkit/dialogs.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/status_bar_button.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"
#include "zelvar_gui/qt/window/tx_update_mgr.h"

namespace zelvar::qt {

namespace {

// Reads a setting stored either as a boolean or as a number: 0 is false and 1 is true. Any other
// type gives the default, so the string "false" does not count as false.
bool truthy(const json& v, bool default_value) {
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    return default_value;
}

// Takes an integer or a string. std::stoi stops at the first character that is no digit, so "8"
// and "8x" both give 8; "x" or a number beyond int throws and gives the default, as does a
// fractional number.
int int_setting(const SimpleConfig& config, const std::string& key, int default_value) {
    const json v = config.get(key);
    if (v.is_number_integer())
        return v.get<int>();
    if (v.is_string())
        try {
            return std::stoi(v.get<std::string>());
        } catch (const std::exception&) {
        }
    return default_value;
}

QString home_folder() { return QDir::homePath(); }

// "io_dir": where the file choosers start, remembered when the user picks another folder.
QString io_dir(const SimpleConfig* config) {
    if (!config)
        return home_folder();
    const auto dir = json_string(config->get("io_dir"));
    return dir && !dir->empty() ? qstr(*dir) : home_folder();
}

void remember_io_dir(SimpleConfig* config, const QString& chosen) {
    if (!config || chosen.isEmpty())
        return;
    // The folder that holds the chosen file: "/a/b/c.txt" gives "/a/b".
    const QString folder = QFileInfo(chosen).absolutePath();
    // Compared with the folder in effect, so choosing again in the same place writes nothing.
    // Before any folder is remembered that is the home folder.
    if (folder != io_dir(config))
        config->set_key("io_dir", folder.toStdString(), true);
}

// The static choosers can be called without a window's configuration; they then use the running
// application's. With neither, the result is null, and io_dir and remember_io_dir accept that.
SimpleConfig* process_config(SimpleConfig* config) {
    if (config)
        return config;
    return MavrinGui::instance ? &MavrinGui::instance->config() : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction

ClassRateLimited<MavrinWindow, void()>& MavrinWindow::update_tabs_limiter() {
    // One limiter serves all windows, as a static local, while the other limiters belong to a
    // single window. clean_up() therefore treats this one apart.
    static ClassRateLimited<MavrinWindow, void()> limiter(&MavrinWindow::do_update_tabs, 1.0,
                                                          "MavrinWindow.update_tabs", true);
    return limiter;
}

// Registers with the wallet, builds the widgets, loads the wallet and only then connects to the
// network and the timer; later steps use what earlier ones made. config_ is an aliasing shared_ptr
// with an empty owner: it points at the application's configuration without keeping it alive, so
// that configuration has to outlive the window.
MavrinWindow::MavrinWindow(MavrinGui& gui, std::shared_ptr<Abstract_Wallet> wallet,
                           Services services)
    : network(services.network), gui_object_(&gui), fx_(services.fx), wallet_(std::move(wallet)),
      config_(std::shared_ptr<SimpleConfig>(std::shared_ptr<SimpleConfig>{}, &gui.config())),
      services_(std::move(services)),
      update_labels_limiter_(this, &MavrinWindow::do_update_labels, 1.0,
                             "MavrinWindow.update_labels", false, services_.seams),
      fx_quotes_limiter_(this, &MavrinWindow::do_on_fx_quotes, 3.0, "MavrinWindow.on_fx_quotes",
                         false, services_.seams),
      fx_history_limiter_(this, &MavrinWindow::do_on_fx_history, 3.0, "MavrinWindow.on_fx_history",
                          false, services_.seams),
      check_receive_address_limiter_(this, &MavrinWindow::do_check_and_reset_receive_address, 0.25,
                                     "MavrinWindow.check_and_reset_receive_address_if_needed",
                                     /*ts_after=*/true, services_.seams) {
    // A wallet reports to one window at a time. Checked before anything is registered, so a
    // refused window leaves the first one's sink in place.
    if (!wallet_->weak_window().expired())
        throw std::logic_error("wallet already has a window");
    // Work that comes back from other threads reaches the window through this sink instead of a
    // raw window pointer: it locks a weak reference, then checks `alive`, which clean_up() sets to
    // false.
    sink_ = std::make_shared<WindowEventSink>();
    sink_->wallet = wallet_.get();
    sink_->companion = cashacct::cashacct_of(*wallet_).get();
    sink_->window = this;
    wallet_->set_weak_window(sink_);
    limiters_ = {&update_tabs_limiter(), &update_labels_limiter_, &fx_quotes_limiter_,
                 &fx_history_limiter_, &check_receive_address_limiter_};

    invoices = wallet_->invoices;
    contacts = wallet_->contacts;
    tray = gui.tray();
    app = qobject_cast<QApplication*>(QCoreApplication::instance());
    window_signals_ = new WindowSignals(this);
    connect(this, &MavrinWindow::history_updated_signal, window_signals_,
            &WindowSignals::history_updated_signal);
    connect(this, &MavrinWindow::labels_updated_signal, window_signals_,
            &WindowSignals::labels_updated_signal);
    connect(this, &MavrinWindow::network_signal, window_signals_, &WindowSignals::network_signal);
    connect(this, &MavrinWindow::ca_address_default_changed_signal, window_signals_,
            &WindowSignals::ca_address_default_changed_signal);
    tx_update_mgr = new TxUpdateMgr(this, sink_, services_.seams);
    create_status_bar();
    // format_amount() and base_unit() depend on these settings, so they are read before any tab is
    // built.
    decimal_point = int_setting(*config_, "decimal_point", 8);
    num_zeros = int_setting(*config_, "num_zeros", 0);
    completions = new QStringListModel(this);
    install_cash_account_dialogs();

    build_tabs();
    if (truthy(config_->get("is_maximized"), false))
        showMaximized();
    init_menubar();
    connect_key_dialog_actions();
    connect_export_actions();
    connect_tx_loading_actions();
    connect_send_flow_actions();
    connect_prefs_contact_actions();
    setup_shortcuts();

    // Connections from the application object are kept, because it can outlive this window;
    // clean_up() undoes them one by one.
    gui_connections_.push_back(connect(&gui, &MavrinGui::cashaddr_toggled_signal, this,
                                       &MavrinWindow::update_cashaddr_icon));
    // The Receive address and its QR code follow the format like every other address shown.
    gui_connections_.push_back(connect(&gui, &MavrinGui::cashaddr_toggled_signal, this, [this] {
        update_receive_address_widget();
        update_receive_qr();
    }));
    gui_connections_.push_back(connect(&gui, &MavrinGui::update_available_signal, this,
                                       &MavrinWindow::on_update_available));
    gui_connections_.push_back(
        connect(&gui, &MavrinGui::cashaddr_status_button_hidden_signal, this, [this](bool hidden) {
            if (addr_converter_button)
                addr_converter_button->setHidden(hidden);
        }));

    history_list->setFocus();
    // Comes after the tabs, menus and status bar, since loading fills the lists and sets the state
    // of menu entries and buttons.
    load_wallet();

    if (network) {
        register_network_callbacks();
        // The server sent its banner before this window opened: the "banner" event is not
        // repeated. Shown as plain text, as the event's is.
        if (const std::string banner = network->banner(); !banner.empty())
            console->showMessage(qstr(banner));
    }
    // Connected only after loading: load_wallet() can put up messages, and a tick handled while
    // one is open would find the window half set up.
    gui_connections_.push_back(
        connect(gui.timer(), &QTimer::timeout, this, &MavrinWindow::timer_actions));
    fetch_alias();
}

// Covers a window that is deleted without a close event; otherwise closeEvent has already done
// this work.
MavrinWindow::~MavrinWindow() {
    if (!cleaned_up_)
        clean_up();
}

// Makes the lists first, then the pages around them, then the tab bar. History, Send and Receive
// are added outright; the others go through add_optional_tab, which records a page in tab_info
// even when it stays out of the bar.
void MavrinWindow::build_tabs() {
    tabs = new QTabWidget(this);
    history_list = new HistoryList(this, this);
    invoice_list = new InvoiceList(this, this);
    request_list = new RequestList(this, this);
    address_list = new AddressList(this);
    utxo_list = new UTXOList(this, this);
    contact_list = new ContactList(this);
    console = new Console(wallet_, config_, ">> ", {}, this);
    // A close that came while a console line ran waits for its end (the line holds the wallet).
    connect(console, &Console::run_finished, this, [this] {
        // The flag is cleared first, so a later console line does not close the window again. The
        // close is posted, not called, because the console is still emitting this signal and the
        // teardown should not run beneath it.
        if (close_after_console_run_) {
            close_after_console_run_ = false;
            post_to_gui<MavrinWindow>(this, [](MavrinWindow& w) { w.close(); });
        }
    });

    // The receive form is built by its own area; until then its tab holds its list.
    auto list_tab = [this](QWidget* list) {
        auto* w = new QWidget(this);
        auto* vbox = new QVBoxLayout(w);
        vbox->setContentsMargins(0, 0, 0, 0);
        vbox->addWidget(list);
        return w;
    };
    send_tab = create_send_tab();
    receive_tab = create_receive_tab();
    addresses_tab = list_tab(address_list);
    utxo_tab = list_tab(utxo_list);
    console_tab = list_tab(console);
    contacts_tab = list_tab(contact_list);
    converter_tab = build_converter_tab();
    QWidget* history_tab = list_tab(history_list);

    auto fixed = [this](QWidget* tab, const QString& icon, const QString& caption,
                        std::function<void(const QString&)> search) {
        tabs->addTab(tab, window_icon(icon), caption);
        TabInfo info;
        info.searchable_list = std::move(search);
        tab_info.insert(tab, info);
    };
    fixed(history_tab, "tab_history.svg", qtr("History"),
          [this](const QString& t) { history_list->filter(t); });
    fixed(send_tab, "tab_send.svg", qtr("Send"),
          [this](const QString& t) { invoice_list->filter(t); });
    fixed(receive_tab, "tab_receive.svg", qtr("Receive"),
          [this](const QString& t) { request_list->filter(t); });

    add_optional_tab(addresses_tab, window_icon("tab_addresses.svg"), qtr("&Addresses"),
                     "addresses", true);
    // Has to follow add_optional_tab, which inserts a fresh TabInfo and would wipe a search set
    // earlier.
    tab_info[addresses_tab].searchable_list = [this](const QString& t) { address_list->filter(t); };
    add_optional_tab(utxo_tab, window_icon("tab_coins.svg"), qtr("Co&ins"), "utxo", true);
    tab_info[utxo_tab].searchable_list = [this](const QString& t) { utxo_list->filter(t); };
    add_optional_tab(contacts_tab, window_icon("tab_contacts.svg"), qtr("Con&tacts"), "contacts",
                     true);
    tab_info[contacts_tab].searchable_list = [this](const QString& t) { contact_list->filter(t); };
    add_optional_tab(converter_tab, window_icon("tab_converter.svg"), qtr("Address Converter"),
                     "converter", true);
    add_optional_tab(console_tab, window_icon("tab_console.svg"), qtr("Con&sole"), "console",
                     false);

    connect(tabs, &QTabWidget::currentChanged, this, [this](int index) {
        // Compared by page, not by index, because the index moves when optional tabs before it are
        // shown or hidden.
        if (tabs->widget(index) == receive_tab)
            check_and_reset_receive_address_if_needed();
    });
    tabs->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setCentralWidget(tabs);
}

QWidget* MavrinWindow::add_optional_tab(QWidget* tab, const QIcon& icon, const QString& description,
                                        const QString& name, bool default_shown) {
    TabInfo info;
    info.icon = icon;
    info.description = description;
    // Counts the entries already numbered, before this one is inserted, so each optional tab gets
    // the next number in the order of the calls. The number is kept whether or not the tab is
    // shown.
    info.position = int(std::count_if(tab_info.begin(), tab_info.end(),
                                      [](const TabInfo& i) { return i.position >= 0; }));
    info.name = name;
    tab_info.insert(tab, info);
    // For the name "utxo" the key is "show_utxo_tab".
    const std::string key = "show_" + name.toStdString() + "_tab";
    // The caption loses the mnemonic mark, so "Co&ins" reads "Coins". A page left out of the bar
    // is still a child of the window and is hidden, or it would be drawn over the rest.
    if (truthy(config_->get(key), default_shown))
        tabs->addTab(tab, icon, QString(description).remove('&'));
    else
        tab->hide();
    return tab;
}

void MavrinWindow::setup_shortcuts() {
    // Each shortcut is also kept in shortcuts_, so that clean_up() can switch it off while the
    // window still exists.
    auto add = [this](const QKeySequence& keys, std::function<void()> fn) {
        auto* sc = new QShortcut(keys, this);
        connect(sc, &QShortcut::activated, this, std::move(fn));
        shortcuts_.push_back(sc);
    };
    add(QKeySequence("Ctrl+W"), [this] { close(); });
    add(QKeySequence("F5"), [this] { update_wallet(); });
    add(QKeySequence("Ctrl+PgUp"), [this] {
        // Adding count() before the remainder keeps the index from going negative: on the first of
        // 8 tabs, (0 - 1 + 8) % 8 is 7, the last.
        tabs->setCurrentIndex((tabs->currentIndex() - 1 + tabs->count()) % tabs->count());
    });
    add(QKeySequence("Ctrl+PgDown"),
        [this] { tabs->setCurrentIndex((tabs->currentIndex() + 1) % tabs->count()); });
    // Only the tabs present now get a key, as a user who hid none would expect them.
    for (int i = 0; i < tabs->count(); ++i)
        add(QKeySequence(QString("Alt+%1").arg(i + 1)), [this, i] {
            // The key stands for a position, not for a page: after tabs were hidden or shown it
            // opens whatever is there now, and does nothing when there are fewer tabs.
            if (i < tabs->count())
                tabs->setCurrentIndex(i);
        });
}

std::string MavrinWindow::diagnostic_name() const {
    return "MavrinWindow/" + (wallet_ ? wallet_->diagnostic_name() : std::string("???"));
}

void MavrinWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // A show event comes again each time the window returns from the tray; the flag keeps the
    // notice to the first one.
    if (event->isAccepted() && !shown_once_) {
        shown_once_ = true;
        // After the window is on screen, so that the notice has it as its parent.
        QTimer::singleShot(0, this, [this] {
            // The window may have been closed, but not yet deleted, before the event loop gets
            // here.
            if (!cleaned_up_)
                lin_win_maybe_show_highdpi_caveat_msg(*this, *config_, current_platform());
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Loading

void MavrinWindow::load_wallet() {
    // A failure may be reported after the window is gone, since clean_up() can leave the thread
    // running; the QPointer then reads as null and the report is dropped.
    QPointer<MavrinWindow> self(this);
    wallet_thread_ = new TaskThread(
        this,
        [self](const CapturedFailure& failure) {
            if (self)
                self->on_error(failure.error);
        },
        qstr(wallet_->diagnostic_name() + "/Wallet"));
    // A large wallet's rows take seconds to build: never on the GUI thread.
    history_list->set_task_thread(wallet_thread_);
    address_list->set_task_thread(wallet_thread_);
    // From here on the lists are filled and the menus, buttons and title are set from the wallet.
    // The window is shown only after that and after its geometry is restored, so it does not
    // appear empty or jump.
    update_recently_visited(wallet_->storage().path());
    history_list->update();
    address_list->update();
    utxo_list->update();
    update_wallet();
    seed_menu->setEnabled(wallet_->has_seed());
    update_lock_icon();
    update_buttons_on_seed();
    update_console();
    request_list->update();
    clear_receive_tab();
    tabs->show();
    restore_geometry();

    const bool hide_gui = truthy(config_->get("hide_gui"), false);
    // Starts hidden only with a visible tray icon, because without one the user would have no way
    // to bring the window up.
    if (hide_gui && tray && tray->isVisible()) {
        hide();
    } else {
        show();
        check_testnet_master_key();
    }
    watching_only_changed();
    emit history_updated_signal();
    // Runs last, so that a plug-in finds the wallet loaded and the window complete.
    run_hook(hooks::load_wallet_window, *wallet_, *this);
}

void MavrinWindow::check_testnet_master_key() {
    if (!net().TESTNET)
        return;
    const auto xpub = wallet_->get_master_public_key();
    if (!xpub)
        return;
    try {
        // Called only for the exceptions it throws. A key that parses ends the check,
        // InvalidXKeyFormat falls through to the message below, and any other failure is passed
        // over in silence.
        deserialize_xpub(*xpub);
        return;
    } catch (const InvalidXKeyFormat&) {
    } catch (const std::exception&) {
        return; // only an unknown version header means an old testnet wallet
    }
    // The wallet is stopped before the message appears, so it does not go on working while the
    // user reads. The window stays open.
    if (services_.stop_wallet)
        services_.stop_wallet(wallet_->storage().path());
    if (rebuild_history_action)
        rebuild_history_action->setEnabled(false);
    const QString text = qtr("This testnet wallet has an invalid master key format.") + " " +
                         qtr("(Old versions of Zelvar produced invalid testnet wallets).") +
                         "<br><br>" +
                         qtr("In order to use this wallet without errors with this version of "
                             "ZV, please <b>re-generate this wallet from seed</b>.") +
                         "<br><br><em><i>~SPV stopped~</i></em>";
    MsgBoxOptions options;
    options.rich_text = true;
    show_critical(text, nullptr, qtr("Invalid Master Key"), options);
}

// Sets everything that depends on the kind of wallet: the title, the watching-only notice and the
// menu entries. load_wallet() calls it after deciding whether to show the window, because the
// notice depends on that.
void MavrinWindow::watching_only_changed() {
    QStringList extra;
    const json type = wallet_->storage().get("wallet_type");
    // A wallet file without a type as text shows "?" in the title.
    extra << (type.is_string() ? qstr(type.get<std::string>()) : QString("?"));
    if (wallet_->is_watching_only())
        extra << qtr("watching only");
    const auto version = json_string(wallet_->storage().get("mavrin_version"));
    const QString title = qstr(net().TITLE) + " " +
                          qstr(version.value_or(Abstract_Wallet::mavrin_version())) + "  -  " +
                          qstr(wallet_->diagnostic_name()) + "  [" + extra.join(", ") + "]";
    setWindowTitle(title);
    // A window started in the tray gives no notice; the title and the menu entries are set either
    // way.
    if (wallet_->is_watching_only() && isVisible())
        show_message(qtr("This wallet is watching-only.") + " " +
                         qtr("This means you will not be able to spend Bitcoin Cash with it.") +
                         " " +
                         qtr("Make sure you own the seed phrase or the private keys, before you "
                             "request Bitcoin Cash to be sent to this wallet."),
                     nullptr, qtr("Information"));
    password_menu->setEnabled(wallet_->can_change_password());
    import_privkey_menu->setVisible(wallet_->can_import_privkey());
    import_address_menu->setVisible(wallet_->can_import_address());
    if (export_menu)
        export_menu->setEnabled(wallet_->can_export());
}

void MavrinWindow::update_buttons_on_seed() {
    seed_button->setVisible(wallet_->has_seed());
    password_button->setVisible(wallet_->can_change_password());
    // A watching-only wallet cannot sign: its Send could only clear the form. Preview stays, to
    // hand the unsigned transaction on.
    if (send_button)
        send_button->setVisible(!wallet_->is_watching_only());
}

void MavrinWindow::restore_geometry() {
    const json pos = wallet_->storage().get("winpos-qt");
    QRect rect(100, 100, 840, 400);
    // The stored position counts only as an array of four integers, so a damaged entry leaves the
    // default rectangle instead of throwing.
    if (pos.is_array() && pos.size() == 4 &&
        std::all_of(pos.begin(), pos.end(), [](const json& v) { return v.is_number_integer(); })) {
        const QRect stored(pos[0].get<int>(), pos[1].get<int>(), pos[2].get<int>(),
                           pos[3].get<int>());
        QScreen* screen = QGuiApplication::primaryScreen();
        // The whole rectangle has to lie on the desktop. A window saved at x = 2000 on a second
        // screen, reopened with one screen 1920 wide, comes back at 100, 100 with 840 by 400.
        if (screen && screen->virtualGeometry().contains(stored))
            rect = stored;
    }
    setGeometry(rect);
}

// Looks the configured alias up on a thread of its own, since the answer may take time, then
// stores the result and emits alias_received_signal on the GUI thread.
void MavrinWindow::fetch_alias() {
    // Cleared first, so an earlier result is not taken for the current alias during the lookup, or
    // after the setting was emptied.
    alias_info.reset();
    const auto alias = json_string(config_->get("alias"));
    if (!alias || alias->empty() || !contacts)
        return;
    // The thread gets a weak reference to the sink and its own share of the contacts, never
    // `this`: it is detached, so the window may be gone before it ends.
    std::weak_ptr<WindowEventSink> weak = sink_;
    std::shared_ptr<Contacts> store = contacts;
    start_thread("fetch_alias", [weak, store, alias = *alias] {
        auto result = store->resolve_openalias(alias);
        do_in_main_thread([weak, result] {
            auto sink = weak.lock();
            // Runs on the GUI thread, the same one that closes the window, so the window cannot go
            // away between this check and its use.
            if (!sink || !sink->alive || !sink->window)
                return;
            sink->window->alias_info = result;
            emit sink->window->alias_received_signal();
        });
    }).detach();
}

// ---------------------------------------------------------------------------------------------
// Hub

bool MavrinWindow::is_hidden() const { return isMinimized() || isHidden(); }

void MavrinWindow::show_or_hide() {
    // A minimized window counts as hidden here, so the call brings it up instead of hiding it.
    if (is_hidden())
        bring_to_top();
    else
        hide();
}

void MavrinWindow::bring_to_top() {
    show();
    raise();
}

void MavrinWindow::notify(const QString& message) { gui_object_->notify(message); }

QWidget* MavrinWindow::top_level_window() {
    // A dialog deleted without being popped leaves a null QPointer. Those on top are dropped here;
    // one further down waits until the entries above it have gone. With nothing left, the window
    // itself is the starting point.
    while (!tl_windows_.empty() && !tl_windows_.back())
        tl_windows_.pop_back();
    QWidget* top = tl_windows_.empty() ? this : tl_windows_.back().data();
    return top_level_window_recurse(top);
}

void MavrinWindow::push_top_level_window(QWidget* window) { tl_windows_.emplace_back(window); }

// Removes the entry wherever it is, so dialogs need not close in the reverse order of opening. A
// window that is not found is an error only when the caller asks for that.
void MavrinWindow::pop_top_level_window(QWidget* window, bool raise_if_missing) {
    auto it = std::find(tl_windows_.begin(), tl_windows_.end(), window);
    if (it == tl_windows_.end()) {
        if (raise_if_missing)
            throw std::logic_error("pop_top_level_window: the window is not on the stack");
        return;
    }
    tl_windows_.erase(it);
}

void MavrinWindow::on_error(std::exception_ptr error) {
    if (!error)
        return;
    // An exception_ptr can only be examined by throwing it again. UserCancelled is caught first
    // and shows nothing, as the user already knows; the rest is printed and shown.
    try {
        std::rethrow_exception(error);
    } catch (const UserCancelled&) {
    } catch (const std::exception& e) {
        print_stderr(boost::core::demangle(typeid(e).name()) + ": " + e.what());
        show_error(QString::fromUtf8(e.what()));
    } catch (...) {
        print_stderr("unknown exception");
        show_error(qtr("Unknown error"));
    }
}

std::optional<QString> MavrinWindow::password_dialog(const QString& msg, QWidget* parent) {
    return prompts().password(parent ? parent : this, msg);
}

// None has two meanings, told apart by `cancelled`: false for a wallet without a password, where
// the caller may go on, and true when the user gave up, where it must stop. on_pw_cancel has run
// by then. A password that is returned has passed check_password.
std::optional<std::string>
MavrinWindow::ask_password_for_gate(const std::function<void()>& on_pw_cancel, bool& cancelled) {
    cancelled = false;
    if (!wallet_->has_password())
        return std::nullopt;
    // A wrong password shows the error and asks again; only a right one or a cancel ends the loop.
    for (;;) {
        const auto answer =
            password_dialog(qtr("Enter your password to proceed"), top_level_window());
        if (!answer) {
            if (on_pw_cancel)
                on_pw_cancel();
            cancelled = true;
            return std::nullopt;
        }
        try {
            wallet_->check_password(answer->toStdString());
            return answer->toStdString();
        } catch (const std::exception& e) {
            show_error(QString::fromUtf8(e.what()), top_level_window());
        }
    }
}

std::optional<int> MavrinWindow::query_choice(const QString& msg, const QStringList& choices,
                                              bool add_cancel_button) {
    return prompts().choice(top_level_window(), msg, choices, add_cancel_button);
}

QString MavrinWindow::static_getOpenFileName(QWidget* parent, const QString& title,
                                             const QString& filter, SimpleConfig* config) {
    config = process_config(config);
    const auto chosen = prompts().open_file(parent, title, io_dir(config), filter);
    // A cancel returns an empty string and leaves the remembered folder alone.
    if (!chosen)
        return {};
    remember_io_dir(config, *chosen);
    return *chosen;
}

QString MavrinWindow::static_getSaveFileName(QWidget* parent, const QString& title,
                                             const QString& filename, const QString& filter,
                                             SimpleConfig* config) {
    config = process_config(config);
    // Joins the folder and the proposed name: "/a/b" and "tx.txt" give "/a/b/tx.txt".
    // QDir::filePath returns a name that is already absolute unchanged.
    const QString proposed = QDir(io_dir(config)).filePath(filename);
    const auto chosen = prompts().save_file(parent, title, proposed, filter);
    if (!chosen)
        return {};
    remember_io_dir(config, *chosen);
    return *chosen;
}

QString MavrinWindow::getOpenFileName(const QString& title, const QString& filter) {
    return static_getOpenFileName(top_level_window(), title, filter, config_.get());
}

QString MavrinWindow::getSaveFileName(const QString& title, const QString& filename,
                                      const QString& filter) {
    return static_getSaveFileName(top_level_window(), title, filename, filter, config_.get());
}

std::filesystem::path MavrinWindow::get_wallet_folder() const {
    return gui_object_->get_wallet_folder();
}

QString MavrinWindow::format_amount(int64_t satoshis, bool is_diff, bool whitespaces) const {
    return qstr(
        format_satoshis(satoshis, num_zeros, decimal_point, std::nullopt, is_diff, whitespaces));
}

WalletTabsHost::AmountFormat MavrinWindow::amount_formatter() const {
    // Copies both settings instead of capturing the window, so the formatter can run without
    // touching it. A formatter fetched before a change of unit keeps the old unit.
    return [zeros = num_zeros, point = decimal_point](int64_t satoshis, bool is_diff,
                                                      bool whitespaces) {
        return qstr(format_satoshis(satoshis, zeros, point, std::nullopt, is_diff, whitespaces));
    };
}

QString MavrinWindow::format_amount_and_units(int64_t satoshis, bool is_diff) const {
    // Trimmed because the unit and the fiat text follow, where padding meant for columns would
    // show as a gap.
    QString text = format_amount(satoshis, is_diff).trimmed() + " " + base_unit();
    if (fx_ && fx_->is_enabled()) {
        // The brackets are left out when the service has no text for the amount.
        const std::string fiat = fx_->format_amount_and_units(satoshis);
        if (!fiat.empty())
            text += " (" + qstr(fiat) + ")";
    }
    return text;
}

QString MavrinWindow::format_fee_rate(int64_t sats_per_kb) const {
    return qstr(core::fee_rate_text(sats_per_kb, num_zeros));
}

QString MavrinWindow::base_unit() const {
    const auto units = inv_base_units();
    // A decimal point without a named unit throws, so that no amount is labelled with a wrong one.
    const auto it = units.find(decimal_point);
    if (it == units.end())
        throw std::logic_error("Unknown base unit");
    return qstr(it->second);
}

void MavrinWindow::copy_to_clipboard(const QString& text, const QString& tooltip, QWidget* widget) {
    QApplication::clipboard()->setText(text);
    QToolTip::showText(QCursor::pos(),
                       tooltip.isEmpty() ? qtr("Text copied to clipboard") : tooltip, widget);
}

bool MavrinWindow::is_schnorr_enabled() const { return wallet_->is_schnorr_enabled(); }

void MavrinWindow::remove_address(const Address& address) {
    if (!question(qtr("Do you want to remove {} from your wallet?")
                      .replace("{}", qstr(address.to_ui_string())))
             .yes)
        return;
    try {
        // Only the two wallet kinds made of imported addresses or keys can drop a single address;
        // for any other kind the function ends here without a change.
        if (auto* w = dynamic_cast<ImportedAddressWallet*>(wallet_.get()))
            w->delete_address(address);
        else if (auto* k = dynamic_cast<ImportedPrivkeyWallet*>(wallet_.get()))
            k->delete_address(address);
        else
            return;
    } catch (const std::exception& e) {
        show_error(QString::fromUtf8(e.what()));
        return;
    }
    // Reached only after a deletion that succeeded; a failure has shown its message and returned,
    // leaving the display as it was.
    update_tabs();
    update_status();
    // The form may show the removed address: a payment to it would reach no wallet.
    clear_receive_tab();
}

// ---------------------------------------------------------------------------------------------
// Closing

void MavrinWindow::closeEvent(QCloseEvent* event) {
    // The close is put off, not lost: the flag makes the console's run_finished handler ask for it
    // again once the line has ended.
    if (console && console->is_running()) {
        close_after_console_run_ = true;
        event->ignore();
        return;
    }
    clean_up();
    event->accept();
}

// Takes the window apart once, from closeEvent or the destructor. Late events are cut off first,
// then the task thread and the lists stop, then settings are saved while the widgets and the
// wallet are still usable. After that the wallet and the application let go of the window, and
// connections, timers and shortcuts end last.
void MavrinWindow::clean_up() {
    if (cleaned_up_)
        return;
    // Set before the work starts, because closing dialogs and running hooks below may lead back
    // here.
    cleaned_up_ = true;
    sink_->alive = false;
    if (wallet_thread_) {
        // The wait is bounded, so a long task cannot hold the closing up. It comes before the
        // lists are cleaned up, since their tasks run on this thread.
        wallet_thread_->stop(services_.task_thread_stop_seconds);
        if (wallet_thread_->isRunning()) {
            print_error("wallet task thread did not stop in time");
            // Deleting the window would wait for the thread without bound: it leaves the window
            // and deletes itself once its last task is done.
            wallet_thread_->setParent(nullptr);
            connect(wallet_thread_.data(), &QThread::finished, wallet_thread_.data(),
                    &QObject::deleteLater);
            // Both this and the connection above may ask for the deletion; Qt deletes the object
            // once however often deleteLater is called.
            if (wallet_thread_->isFinished()) // it ended before the connection
                wallet_thread_->deleteLater();
        }
    }
    address_list->clean_up();
    history_list->clean_up();
    utxo_list->clean_up();
    contact_list->clean_up();
    invoice_list->clean_up();
    request_list->clean_up();
    if (cash_account_e)
        cash_account_e->clean_up();
    tx_update_mgr->clean_up();

    // A failed save is logged and the closing goes on, because the wallet still has to be detached
    // and stopped below.
    try {
        config_->set_key("is_maximized", isMaximized(), false);
        const QStringList history = console->history_to_save();
        json lines = json::array();
        for (const QString& line : history)
            lines.push_back(line.toStdString());
        config_->set_key("console-history", lines, true);
    } catch (const std::exception& e) {
        print_error("could not save the window settings:", e.what());
    }
    // A maximized window would store the full screen as its normal size, so its last normal
    // position is kept instead. The order left, top, width, height is the one restore_geometry()
    // reads.
    if (!isMaximized()) {
        try {
            const QRect g = geometry();
            wallet_->storage().put("winpos-qt",
                                   json::array({g.left(), g.top(), g.width(), g.height()}));
        } catch (const std::exception& e) {
            print_error("could not save the window position:", e.what());
        }
    }

    if (qr_window)
        qr_window->close();
    // The window is going: a dialog that asked about its unsaved transaction and heard No would
    // be left behind without its window.
    for (const QPointer<QWidget>& d : tx_dialogs_) {
        if (!d)
            continue;
        if (auto* tx_dialog = qobject_cast<TxDialog*>(d.data()))
            tx_dialog->prompt_if_unsaved = false;
        d->close();
    }
    tx_dialogs_.clear();

    // Detached first, so that neither the close hook nor stop_wallet finds the wallet still tied
    // to this window.
    wallet_->set_weak_window({});
    run_hook(hooks::close_wallet_window, *wallet_);

    // The disconnect of `this` further down only drops signals that this window sends; these come
    // from the application and its timer, so each is undone by its handle.
    for (const auto& c : gui_connections_)
        disconnect(c);
    gui_connections_.clear();
    // A window deleted after its controller (no close event came) has no one to tell.
    if (MavrinGui::instance == gui_object_)
        gui_object_->close_window(this);
    // The wallet is named by its storage path. It is stopped only after the window position was
    // put into its storage.
    if (services_.stop_wallet)
        services_.stop_wallet(wallet_->storage().path());

    unregister_network_callbacks();
    // Drops whatever is connected to this window's own signals, the forwarding to window_signals_
    // included, so a late emit reaches no one.
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    // Only this window's entry leaves the shared limiter. Killing its timer would also cancel
    // updates that other windows are waiting for, which is why the loop below skips it.
    update_tabs_limiter().forget(this);
    for (detail::RateLimiterCore* limiter : limiters_)
        if (limiter != &update_tabs_limiter())
            limiter->kill_timer();

    // Hidden rather than deleted: a menu action may be what is closing the window.
    statusBar()->hide();
    menuBar()->clear();
    menuBar()->hide();
    for (QShortcut* sc : shortcuts_) {
        // Disabled at once because deleteLater takes effect only in the event loop; until then a
        // key press could still act on the closed window.
        sc->setEnabled(false);
        sc->deleteLater();
    }
    shortcuts_.clear();
}

} // namespace zelvar::qt
