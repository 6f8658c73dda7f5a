// The menu bar, the recent-wallet list, the File actions, Rebuild History, the scan beyond the
// gap and the Help boxes.

#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QDesktopServices>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QUrl>

#include "zelvar/base/hooks.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/network/network.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/gap_scan.h"
#include "zelvar_gui/qt/core/platform.h"
#include "zelvar_gui/qt/core/recent_wallets.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/core/urls.h"
#include "zelvar_gui/qt/dialogs/scan_beyond_gap.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt {

namespace fs = std::filesystem;

namespace {

// Adds the ellipsis after translation, so translators see the bare label: "&Open" is looked up
// first and then shown as "&Open...".
QString dots(const QString& text) { return text + "..."; }

// Puts the shortcut ahead of the handler, so callers needn't follow the argument order of
// QMenu::addAction. The handler is tied to `context`: Qt drops the connection once that object is
// destroyed, so a lambda capturing the window is not run after it is gone.
template <class F>
QAction* add_action(QMenu* menu, const QString& text, const QKeySequence& keys, QObject* context,
                    F f) {
    return menu->addAction(text, context, std::move(f), keys);
}

// Copies `from` over `to` through a temporary file in the target's folder, so that a failure
// never leaves a half-written target; the permission bits and times come along.
void copy_wallet_file(const fs::path& from, const fs::path& to) {
    // A bare file name has no parent path, so "copy.dat" gets its temporary file in ".". Staying
    // in the target's folder also keeps both names on one file system, which the rename at the end
    // needs.
    const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
    // mkstemp writes the chosen name over the six X characters, so it needs a mutable buffer, and
    // `tmp` may only be built from it after the call.
    std::string tmpl = (folder / ".zelvar-backup-XXXXXX").string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot create " + tmpl);
    const fs::path tmp = tmpl;
    // Common exit for errors while `fd` is open: closes it, deletes the temporary file and throws.
    // It never returns, and the callers rely on that. It must not be used once `fd` has been
    // closed.
    auto fail = [&](const std::string& what) {
        // Saved first, because the close and the removal below can both change errno.
        const int err = errno;
        ::close(fd);
        // The error_code overload keeps a failed removal from throwing in place of the error being
        // reported.
        std::error_code ec;
        fs::remove(tmp, ec);
        throw std::system_error(err, std::generic_category(), what);
    };
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        fail("cannot read " + from.string());
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            ::close(in);
            fail("cannot read " + from.string());
        }
        if (n == 0)
            break;
        // write may accept fewer bytes than asked. With n = 65536 and a first write of 40000, the
        // next pass sends the remaining 25536 bytes from offset 40000.
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(fd, buf + off, size_t(n - off));
            if (w < 0) {
                ::close(in);
                fail("cannot write " + tmp.string());
            }
            off += w;
        }
    }
    // Asked of the open descriptor rather than the path, so the mode and times belong to the very
    // file whose bytes were read, even if the name has been given to another file since.
    struct stat st {};
    const bool have_stat = ::fstat(in, &st) == 0;
    ::close(in);
    // mkstemp creates the file readable and writable by its owner alone, and the copy stays that
    // way if fstat failed. The mask drops the file type bits from st_mode. The times are set after
    // the last write, since a later write would move the modification time again.
    if (have_stat) {
        ::fchmod(fd, st.st_mode & 07777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(fd, times); // times are a courtesy: a failure is ignored
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the target's
    // name pointing at a file whose contents were never stored.
    if (::fsync(fd) != 0)
        fail("cannot write " + tmp.string());
    ::close(fd);
    std::error_code ec;
    // Replaces an existing target in one step: another process opening that name gets either the
    // old file or the complete new one.
    fs::rename(tmp, to, ec);
    // `fd` is already closed here, so this branch cleans up by itself instead of going through
    // `fail`.
    if (ec) {
        fs::remove(tmp);
        throw std::system_error(ec, "cannot replace " + to.string());
    }
}

} // namespace

// Adds an entry that is greyed out and does nothing until connect_pending is given a handler for
// the same key. Keys must be unique across all menus: a second action under the same key would
// take the first one's place in the map, and the first would stay disabled.
QAction* MavrinWindow::pending(QMenu* menu, const std::string& key, const QString& text) {
    QAction* a = menu->addAction(text);
    a->setEnabled(false);
    pending_actions[key] = a;
    return a;
}

// Second half of `pending`: enables each named action and attaches its handler, so it has to run
// after init_menubar has filled the map. Connections add up, so passing the same key twice makes
// one click run both handlers.
void MavrinWindow::connect_pending(
    const std::vector<std::pair<const char*, std::function<void()>>>& entries) {
    for (const auto& [key, fn] : entries) {
        // A key without a menu entry is skipped silently, so a misspelt key shows up only as an
        // action that stays grey.
        auto it = pending_actions.find(key);
        if (it == pending_actions.end())
            continue;
        it->second->setEnabled(true);
        QObject::connect(it->second, &QAction::triggered, this, fn);
    }
}

// The order of the calls is the order of the menus on the bar. The builders also fill members used
// later: the recent-wallet menu, the pending actions and the tab toggles. Code that touches those
// must run after this.
void MavrinWindow::init_menubar() {
    QMenuBar* bar = menuBar();
    bar->addMenu(build_file_menu());
    bar->addMenu(build_wallet_menu());
    bar->addMenu(build_view_menu());
    bar->addMenu(build_tools_menu());
    bar->addMenu(build_help_menu());
}

QMenu* MavrinWindow::build_file_menu() {
    auto* menu = new QMenu(qtr("&File"), this);
    // Starts out empty; rebuild_recent_menu fills it and decides whether it is enabled.
    recently_visited_menu = menu->addMenu(qtr("Open &Recent"));
    add_action(menu, dots(qtr("&Open")), QKeySequence::Open, this, [this] { open_wallet(); });
    add_action(menu, dots(qtr("&New/Restore")), QKeySequence::New, this, [this] { new_wallet(); });
    add_action(menu, dots(qtr("&Save Copy As")), QKeySequence::SaveAs, this,
               [this] { backup_wallet(); });
    menu->addAction(dots(qtr("&Delete")), this, [this] { remove_wallet(); });
    menu->addSeparator();
    add_action(menu, qtr("&Quit"), QKeySequence::Quit, this, [this] { close(); });
    return menu;
}

QMenu* MavrinWindow::build_wallet_menu() {
    auto* menu = new QMenu(qtr("&Wallet"), this);
    pending(menu, "information", qtr("&Information"))->setShortcut(QKeySequence("Ctrl+I"));
    menu->addSeparator();
    // Unlike the entries made by `pending`, Password and Seed work from the start. They are put in
    // the map as well, so they can be found by key like the others.
    password_menu =
        menu->addAction(dots(qtr("&Password")), this, [this] { change_password_dialog(); });
    pending_actions["password"] = password_menu;
    seed_menu = menu->addAction(qtr("&Seed"), this, [this] { show_seed_dialog(); });
    pending_actions["seed"] = seed_menu;
    QMenu* keys = menu->addMenu(qtr("Private Keys"));
    pending(keys, "sweep", dots(qtr("&Sweep")));
    import_privkey_menu = pending(keys, "import_privkey", dots(qtr("&Import")));
    export_menu = keys->addMenu(qtr("&Export"));
    pending(export_menu, "export_wif", dots(qtr("&WIF Plaintext")));
    pending(export_menu, "export_bip38", dots(qtr("&BIP38 Encrypted")));
    import_address_menu = pending(menu, "import_addresses", dots(qtr("Import addresses")));
    menu->addSeparator();
    rebuild_history_action =
        menu->addAction(dots(qtr("&Rebuild History")), this, [this] { rebuild_history(); });
    QAction* scan =
        menu->addAction(qtr("Scan &More Addresses..."), this, [this] { scan_beyond_gap(); });
    // Only a deterministic wallet has addresses past its gap, and only a server knows of them.
    scan->setEnabled(network && gap_scan_target(wallet_).has_value());
    menu->addSeparator();
    QMenu* labels = menu->addMenu(qtr("&Labels"));
    pending(labels, "labels_import", dots(qtr("&Import")));
    pending(labels, "labels_export", dots(qtr("&Export")));
    QMenu* contacts_menu = menu->addMenu(qtr("&Contacts"));
    pending(contacts_menu, "contacts_new", dots(qtr("&New")));
    pending(contacts_menu, "contacts_import", dots(qtr("Import")));
    pending(contacts_menu, "contacts_export", dots(qtr("Export")));
    QMenu* invoices_menu = menu->addMenu(qtr("Invoices"));
    pending(invoices_menu, "invoices_import", dots(qtr("Import")));
    QMenu* hist = menu->addMenu(qtr("&History"));
    pending(hist, "history_export", dots(qtr("Export")));
    menu->addSeparator();
    add_action(menu, qtr("&Find"), QKeySequence("Ctrl+F"), this, [this] { toggle_search(); });
    add_action(menu, qtr("Refresh GUI"), QKeySequence("Ctrl+R"), this, [this] { update_wallet(); });
    return menu;
}

QMenu* MavrinWindow::build_view_menu() {
    auto* menu = new QMenu(qtr("&View"), this);
    // The tab widgets must exist before the menus are built, because each action captures its
    // tab's pointer.
    for (QWidget* tab : {addresses_tab, utxo_tab, contacts_tab, converter_tab, console_tab}) {
        QAction* a = menu->addAction(QString(), this, [this, tab] { toggle_tab(tab); });
        // The action has to be in the map before its text is set: set_tab_toggle_text finds it
        // there and would otherwise return early, leaving the entry blank.
        tab_toggle_actions.insert(tab, a);
        set_tab_toggle_text(tab);
    }
    return menu;
}

QMenu* MavrinWindow::build_tools_menu() {
    auto* menu = new QMenu(qtr("&Tools"), this);
    QAction* prefs = pending(menu, "preferences", dots(qtr("Preferences")));
    prefs->setShortcut(QKeySequence("Ctrl+,"));
    // On macOS Qt moves actions into the application menu based on their text, and "Preferences"
    // is one it looks for. NoRole keeps the entry in this menu.
    prefs->setMenuRole(QAction::NoRole);
    add_action(menu, dots(qtr("&Network")), QKeySequence("Ctrl+K"), this,
               [this] { gui_object_->show_network_dialog(this); });
    pending(menu, "optional_features", dots(qtr("Optional &Features")))
        ->setShortcut(QKeySequence("Shift+Ctrl+P"));
    pending(menu, "plugins", dots(qtr("Installed &Plugins")))->setShortcut(QKeySequence("Ctrl+P"));
    menu->addSeparator();
    pending(menu, "hardware", qtr("&Hardware Wallet Support..."));
    menu->addSeparator();
    pending(menu, "sign_verify", dots(qtr("&Sign/Verify Message")));
    pending(menu, "encrypt_decrypt", dots(qtr("&Encrypt/Decrypt Message")));
    menu->addSeparator();
    menu->addAction(qtr("&Pay to Many"), this, [this] { paytomany(); })
        ->setShortcut(QKeySequence("Ctrl+M"));
    raw_transaction_menu = menu->addMenu(qtr("&Load Transaction"));
    pending(raw_transaction_menu, "load_file", dots(qtr("From &File")));
    pending(raw_transaction_menu, "load_text", dots(qtr("From &Text")))
        ->setShortcut(QKeySequence("Ctrl+T"));
    pending(raw_transaction_menu, "load_blockchain", dots(qtr("From the &Blockchain")))
        ->setShortcut(QKeySequence("Ctrl+B"));
    pending(raw_transaction_menu, "load_qr", dots(qtr("From &QR Code")));
    menu->addSeparator();
    // The dark logo is for the dark style sheet, which macOS never gets.
    const QIcon& cashacct =
        window_icon(color_scheme().dark_scheme() && !current_platform().is_macos()
                        ? "cashacct-button-darkmode.png"
                        : "cashacct-logo.png");
    QAction* lookup = pending(menu, "lookup_cash_account", qtr("Lookup &Cash Account..."));
    lookup->setShortcut(QKeySequence("Ctrl+L"));
    lookup->setIcon(cashacct);
    QAction* reg = pending(menu, "register_cash_account", qtr("&Register Cash Account..."));
    reg->setShortcut(QKeySequence("Ctrl+G"));
    reg->setIcon(cashacct);
    // Runs last, so hook handlers receive a menu that already holds all the entries above. At this
    // point the menu is not yet on the bar and the Help menu has not been built.
    run_hook(hooks::init_menubar_tools, *this, *menu);
    return menu;
}

QMenu* MavrinWindow::build_help_menu() {
    auto* menu = new QMenu(qtr("&Help"), this);
    menu->addAction(qtr("&About"), this, [this] { show_about(); });
    menu->addAction(qtr("About Qt"), this, [] { QApplication::aboutQt(); });
    menu->addAction(qtr("&Check for Updates"), this,
                    [this] { gui_object_->show_update_checker(this); });
    // Makes a click handler for one configured address. The setting is read on each click, so a
    // changed configuration takes effect without rebuilding the menu. Only the pointer `key` is
    // kept, so callers must pass string literals or other text that outlives the menu.
    auto open_url = [this](const char* key) {
        return [this, key] { QDesktopServices::openUrl(QUrl(qstr(url_setting(*config_, key)))); };
    };
    menu->addAction(qtr("&Official Website"), this, open_url("website_url"));
    menu->addSeparator();
    add_action(menu, qtr("Documentation"), QKeySequence::HelpContents, this, open_url("docs_url"));
    menu->addAction(qtr("&Report Bug..."), this, [this] { show_report_bug(); });
    menu->addSeparator();
    pending(menu, "donate", dots(qtr("&Donate to Server")));
    return menu;
}

// ---------------------------------------------------------------------------------------------
// Recent wallets

void MavrinWindow::update_recently_visited(const fs::path& path) {
    std::vector<std::string> recent;
    // Anything but an array made up of strings counts as an empty list: one number among the paths
    // discards them all. The comparison further down then differs, and the malformed value is
    // overwritten.
    const json stored = config_->get("recently_open");
    if (stored.is_array() &&
        std::all_of(stored.begin(), stored.end(), [](const json& v) { return v.is_string(); }))
        recent = stored.get<std::vector<std::string>>();
    auto exists = [](const std::string& p) {
        std::error_code ec;
        return fs::exists(p, ec);
    };
    std::vector<std::string> updated;
    // An empty path means no wallet was opened: the list is only pruned of files that are gone,
    // and its order is kept. With a and b stored and b deleted, `updated` holds just a, which
    // differs from `stored` and is saved.
    if (path.empty()) {
        for (const std::string& p : recent)
            if (exists(p))
                updated.push_back(p);
    } else {
        updated = core::update_recent(recent, path.string(), exists);
    }
    // Opening the wallet already first in the list writes nothing (a start would rewrite the
    // whole configuration file otherwise).
    if (stored != json(updated)) {
        // A failed save is only logged. The menu is still rebuilt from `updated`, so it is right
        // for this session.
        try {
            config_->set_key("recently_open", updated, true);
        } catch (const std::exception& e) {
            print_error("could not store the recent wallets:", e.what());
        }
    }
    rebuild_recent_menu(updated);
}

void MavrinWindow::rebuild_recent_menu(const std::vector<std::string>& recent) {
    // Clearing also deletes the old actions, which the menu owns, and their shortcuts go with
    // them. Two live actions sharing Ctrl+1 would be ambiguous, and Qt would trigger neither.
    recently_visited_menu->clear();
    int i = 0;
    for (const std::string& p : core::recent_menu_order(recent)) {
        const QString path = qstr(p);
        // Only the file name is shown, so wallets of the same name in different folders look
        // alike; the captured full path decides which one opens. The counter is raised before use,
        // so the first entry gets Ctrl+1.
        recently_visited_menu->addAction(
            QFileInfo(path).fileName(), this, [this, path] { gui_object_->new_window(path); },
            QKeySequence(QString("Ctrl+%1").arg(++i)));
    }
    recently_visited_menu->setEnabled(!recent.empty());
}

// ---------------------------------------------------------------------------------------------
// File actions

void MavrinWindow::open_wallet() {
    fs::path folder;
    try {
        folder = get_wallet_folder();
    } catch (const std::exception& e) {
        show_error(QString::fromUtf8(e.what()));
        return;
    }
    std::error_code ec;
    // If the folder is missing or can't be examined, the dialog gets an empty start path rather
    // than one that doesn't exist.
    const QString start = fs::is_directory(folder, ec) ? qstr(folder.string()) : QString();
    const auto chosen =
        prompts().open_file(top_level_window(), qtr("Select your wallet file"), start, QString());
    // Both no value and an empty string count as a cancelled dialog.
    if (chosen && !chosen->isEmpty())
        process_open(*chosen);
}

// The ending is compared in lower case, so "pay.TXN" is loaded as a transaction too. Any other
// name is taken for a wallet and opened in a window.
void MavrinWindow::process_open(const QString& path) {
    if (path.toLower().endsWith(".txn"))
        do_process_from_file(path);
    else
        gui_object_->new_window(path);
}

void MavrinWindow::new_wallet() {
    // Finding a free path and starting the window are both covered, so a failure in either is
    // shown to the user instead of escaping into Qt's event loop.
    try {
        const fs::path path = gui_object_->get_new_wallet_path();
        gui_object_->start_new_window(qstr(path.string()), QString());
    } catch (const std::exception& e) {
        show_error(QString::fromUtf8(e.what()));
    }
}

void MavrinWindow::backup_wallet() {
    const fs::path own = wallet_->storage().path();
    try {
        // The copy is made from the file on disk, so the wallet's current state has to be written
        // there before anything else.
        wallet_->storage().write();
    } catch (const std::exception& e) {
        // A copy of the older file would miss what the wallet holds now.
        print_error("could not write the wallet before the backup:", e.what());
        show_critical(qtr("Zelvar was unable to save your wallet file, so no copy was made.") +
                          "\n" + QString::fromUtf8(e.what()),
                      nullptr, qtr("Unable to create backup"));
        return;
    }
    const fs::path folder = own.parent_path();
    const auto chosen =
        prompts().save_file(top_level_window(), qtr("Enter a filename for the copy of your wallet"),
                            qstr(folder.string()), QString());
    if (!chosen || chosen->isEmpty())
        return;
    // A typed relative name is resolved against the wallet's own folder, not the process's working
    // directory: with the wallet in /w, "copy" becomes /w/copy.
    fs::path target = chosen->toStdString();
    if (target.is_relative())
        target = folder / target;
    std::error_code ec;
    // A text comparison misses "./", other spellings and links: ask the file system.
    if (fs::exists(target, ec) && fs::equivalent(target, own, ec))
        return;
    try {
        copy_wallet_file(own, target);
    } catch (const std::exception& e) {
        show_critical(qtr("Zelvar was unable to copy your wallet file to the specified location.") +
                          "\n" + QString::fromUtf8(e.what()),
                      nullptr, qtr("Unable to create backup"));
        return;
    }
    show_message(qtr("A copy of your wallet file was created in") + " '" + qstr(target.string()) +
                     "'",
                 nullptr, qtr("Wallet backup created"));
}

void MavrinWindow::remove_wallet() {
    const fs::path path = wallet_->storage().path();
    if (!question(qtr("Delete wallet file?") + "\n" + qstr(path.string()) + "\n" +
                  qtr("If your wallet contains funds, make sure you have saved its seed."))
             .yes)
        return;
    // The password itself is not used; asking for it is a gate before the deletion. `path` is
    // captured by value, so the callback doesn't depend on this function's locals still being
    // there when it runs.
    with_password([this, path](const std::optional<std::string>&) {
        // Calling an empty std::function would throw, so an unset service counts as nothing
        // removed.
        const bool removed = services_.delete_wallet ? services_.delete_wallet(path) : false;
        // Must follow the deletion: with an empty path the list is pruned by checking which files
        // exist, and that is what drops this wallet from it.
        update_recently_visited({});
        const QString name = qstr(path.filename().string());
        if (removed)
            show_error(qtr("Wallet removed: {}").replace("{}", name));
        else
            show_error(qtr("Wallet file not found: {}").replace("{}", name));
        close();
    });
}

void MavrinWindow::rebuild_history() {
    // Checked before the question, so the user isn't asked to confirm a download that can't start.
    if (gui_object_->warn_if_no_network(this))
        return;
    const QString msg =
        qtr("This feature is intended to allow you to rebuild a wallet if it has become "
            "corrupted.") +
        "\n\n" +
        qtr("Your entire transaction history will be downloaded again from the server and "
            "verified from the blockchain.") +
        " " + qtr("Just to be safe, back up your wallet file first!") + "\n\n" +
        qtr("Rebuild this wallet's history now?");
    if (!question(msg, nullptr, qtr("Rebuild Wallet History")).yes)
        return;
    try {
        wallet_->rebuild_history();
    } catch (const std::exception& e) {
        show_error(QString::fromUtf8(e.what()));
    }
}

void MavrinWindow::scan_beyond_gap() {
    if (gui_object_->warn_if_no_network(this))
        return;
    // Looked up afresh, since the menu entry was enabled or disabled when the menu was built and
    // either condition may have changed since.
    const std::optional<GapScanTarget> target = gap_scan_target(wallet_);
    std::shared_ptr<Network> online = gui_object_->daemon().network();
    if (!target || !online)
        return;
    // The addresses it adds reach the wallet's synchronizer like any new address.
    ScanBeyondGap dialog(this, *target, network_history_fetcher(std::move(online)));
    dialog.exec();
}

void MavrinWindow::show_about() {
    const QString version = qstr(Abstract_Wallet::mavrin_version());
    // The text is shown as HTML, so the version is escaped before it is inserted. The lambda at
    // the end is called on the spot, just to build the options with rich text turned on.
    show_message(
        "<h3>Zelvar</h3>" + qtr("Version") + " " + core::html_escaped(version) + "<br><br>" +
            qtr("Zelvar's focus is speed, with low resource usage and simplifying Bitcoin Cash. "
                "You do not need to perform regular backups, because your wallet can be "
                "recovered from a secret phrase that you can memorize or write on paper. "
                "Startup times are instant because it operates in conjunction with "
                "high-performance servers that handle the most complicated parts of the "
                "Bitcoin Cash system."),
        nullptr, "Zelvar", [] {
            MsgBoxOptions o;
            o.rich_text = true;
            return o;
        }());
}

void MavrinWindow::show_report_bug() {
    // Escaped once for both uses, the link target and the visible text. An address containing
    // "x=1&y=2" is inserted as "x=1&amp;y=2", and a quote in the setting can't end the href
    // attribute early.
    const QString url = core::html_escaped(qstr(url_setting(*config_, "issue_tracker_url")));
    const QString msg =
        qtr("Please report any bugs as issues on the issue tracker:") + "<br/><a href=\"" + url +
        "\">" + url + "</a><br/><br/>" +
        qtr("Before reporting a bug, upgrade to the most recent version of Zelvar (latest "
            "release or git HEAD), and include the version number in your report.") +
        " " + qtr("Try to explain not only what the bug is, but how it occurs.");
    MsgBoxOptions o;
    o.rich_text = true;
    show_message(msg, nullptr, "Zelvar - " + qtr("Reporting Bugs"), o);
}

// ---------------------------------------------------------------------------------------------
// Tabs

void MavrinWindow::set_tab_toggle_text(QWidget* tab) {
    // `value` yields a null pointer for a tab that has no entry in the View menu, and such a tab
    // is left alone.
    QAction* a = tab_toggle_actions.value(tab);
    if (!a)
        return;
    const QString desc = tab_info[tab].description;
    // indexOf gives -1 for a tab that isn't in the bar, which selects "Show". The text reflects
    // the bar at the moment of the call, so this must run again after each insertion or removal.
    a->setText(tabs->indexOf(tab) >= 0 ? qtr("Hide {}").replace("{}", desc)
                                       : qtr("Show {}").replace("{}", desc));
}

void MavrinWindow::toggle_tab(QWidget* tab) {
    const TabInfo info = tab_info.value(tab);
    // Decided before anything changes: a tab not in the bar is to be shown, one that is there is
    // to be hidden. The same value is what gets stored.
    const bool show = tabs->indexOf(tab) < 0;
    try {
        // The key is built from the tab's name, so "utxo" gives "show_utxo_tab"; renaming a tab
        // would lose the stored choice. If saving fails, the tab is still toggled for this
        // session.
        config_->set_key("show_" + info.name.toStdString() + "_tab", show, true);
    } catch (const std::exception& e) {
        print_error("could not store the tab choice:", e.what());
    }
    if (show) {
        // Finds the first open tab whose position is greater and inserts in front of it. With
        // positions 0, 1 and 4 open, a tab of position 2 goes to index 2, just before the 4. Tabs
        // with a negative position are passed over, and if no greater one is found the new tab
        // goes to the end.
        int index = tabs->count();
        for (int i = 0; i < tabs->count(); ++i) {
            const int pos = tab_info.value(tabs->widget(i)).position;
            if (pos >= 0 && pos > info.position) {
                index = i;
                break;
            }
        }
        // Qt would read an "&" in a tab label as a keyboard mnemonic, so it is taken out here; the
        // View menu's text keeps it.
        tabs->insertTab(index, tab, info.icon, QString(info.description).remove('&'));
    } else {
        // removeTab takes the page out of the bar without deleting it, so the next toggle can
        // insert the same widget with its contents intact.
        tabs->removeTab(tabs->indexOf(tab));
        tab->hide();
    }
    set_tab_toggle_text(tab);
}

} // namespace zelvar::qt
