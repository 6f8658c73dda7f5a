/*
 * Runs the wallet wizard as one dialog whose pages are swapped in and out while the calling code
 * waits for the answer. set_layout puts a page up; exec_layout then blocks in loop_ until a button
 * or a close ends it with a code, which it returns or turns into GoBack or UserCancelled.
 * open_wallet_file settles on a file first, keeps it in storage_ and rebuilds flow_ on it. The
 * flow asks for its pages through InstallWizardPages, which works on the wizard's own buttons and
 * labels and passes the answers on as WizardArgs; page() needs flow_ to be set by then.
 */
#include "zelvar_gui/qt/wizard/install_wizard.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QTextEdit>

#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/network/network.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/bip38_importer.h"
#include "zelvar_gui/qt/dialogs/hw_rules_dialog.h"
#include "zelvar_gui/qt/network/network_dialog.h"
#include "zelvar_gui/qt/network/network_view.h"
#include "zelvar_gui/qt/toolkit/dialogs.h"
#include "zelvar_gui/qt/toolkit/gui_post.h"
#include "zelvar_gui/qt/toolkit/password_dialog.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/wizard/derivation_dialog.h"

namespace zelvar::qt {

namespace {

QString msg_password() {
    return qtr("Choose a password to encrypt your wallet keys.") + "\n" +
           qtr("Leave this field empty if you want to disable encryption.");
}

// Runs of white space become single blanks; the ends are trimmed.
std::string collapse_blanks(const QString& text) { return text.simplified().toStdString(); }

// What the opening page tells of a file name before anything is opened.
enum class WalletFileState { missing, plain, encrypted, unreadable };

// Reads the file without taking the wallet's lock, so that no lock file is made for a name
// and a wallet another process holds is not waited for.
WalletFileState inspect_wallet_file(const std::filesystem::path& path) {
    // The error_code overload reports trouble through ec instead of throwing, so a name typed
    // halfway cannot throw out of the text handler here.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Tested before ec, because a missing file may set the error code as well and would otherwise
    // count as unreadable.
    if (status.type() == std::filesystem::file_type::not_found)
        return WalletFileState::missing;
    // A folder exists but is no regular file, so it ends up here. An empty name does too: it
    // leaves just the wallet folder as the path.
    if (ec || status.type() != std::filesystem::file_type::regular)
        return WalletFileState::unreadable;
    // An exception from reading the flags becomes a state as well, so the caller has four outcomes
    // to handle and no failure path.
    try {
        return WalletStorage::read_file_flags(path).encrypted ? WalletFileState::encrypted
                                                              : WalletFileState::plain;
    } catch (const std::exception&) {
        return WalletFileState::unreadable;
    }
}

// Builds a right-aligned button under a page's content. The row has no parent yet; the layout it
// is added to takes it over. The action is copied into the handler, so the ExtraButton itself need
// not outlive this call.
QWidget* extra_button_row(const ExtraButton& extra) {
    auto* row = new QWidget();
    auto* hbox = new QHBoxLayout(row);
    hbox->setContentsMargins(12, 24, 12, 12);
    hbox->addStretch(1);
    auto* button = new QPushButton(qstr(extra.text));
    QObject::connect(button, &QPushButton::clicked, button, [action = extra.action] { action(); });
    hbox->addWidget(button);
    return row;
}

} // namespace

// A widget that paints itself has no size hint of its own; without the minimum height the layout
// could squeeze the pie to nothing.
CosignWidget::CosignWidget(int m, int n) : m_(m), n_(n) { setMinimumHeight(120); }

void CosignWidget::set_n(int n) {
    n_ = n;
    update();
}

void CosignWidget::set_m(int m) {
    m_ = m;
    update();
}

void CosignWidget::paintEvent(QPaintEvent*) {
    QPainter qp(this);
    qp.setRenderHint(QPainter::Antialiasing);
    const QRect r = rect();
    // The largest square that fits, less 8 pixels, centred in the widget. At 200 by 120 the side
    // is 112 and the pie starts at x = 44, y = 4.
    const int side = std::min(r.width(), r.height()) - 8;
    const QRect pie((r.width() - side) / 2, (r.height() - side) / 2, side, side);
    // A thick outline in the window's background colour shows as a gap between neighbouring
    // slices.
    qp.setPen(QPen(palette().color(QPalette::Window), 7));
    for (int i = 0; i < n_; ++i) {
        // drawPie counts in sixteenths of a degree, so 5760 is the full circle; with n = 3 the
        // slices start at 0, 1920 and 3840. Multiplying before dividing keeps rounding from adding
        // up: with n = 7 the last slice starts at 4937 and, 822 wide, ends at 5759.
        const int alpha = (i * 5760) / n_;
        const int beta = 5760 / n_;
        // The first m slices are green, the rest grey: a 2 of 3 wallet shows two green and one
        // grey.
        qp.setBrush(i < m_ ? Qt::green : Qt::gray);
        qp.drawPie(pie, alpha, beta);
    }
}

// ---------------------------------------------------------------------------------------------

InstallWizard::InstallWizard(std::shared_ptr<SimpleConfig> config, std::shared_ptr<Plugins> plugins,
                             std::shared_ptr<WalletStorage> storage, std::string issue_tracker_url)
    : config_(std::move(config)), plugins_(std::move(plugins)), storage_(std::move(storage)),
      issue_tracker_url_(std::move(issue_tracker_url)), pages_(*this) {
    // Stays empty without plugins, and InstallWizardPages::plugins then returns null.
    if (plugins_)
        wizard_plugins_.emplace(plugins_);
    // With a storage given, a flow exists from the start; open_wallet_file replaces it once the
    // user has settled on a file.
    if (storage_)
        start_flow();
    setWindowTitle("Zelvar  -  " + qtr("Install Wizard"));
    setMinimumSize(600, 400);
    // Queued, so that code calling terminate finishes its current step before the dialog is
    // accepted from the event loop.
    connect(this, &InstallWizard::accept_signal, this, &QDialog::accept, Qt::QueuedConnection);

    title_ = new QLabel();
    main_widget_ = new QWidget();
    page_area_ = new QVBoxLayout(main_widget_);
    page_area_->setContentsMargins(0, 0, 0, 0);
    please_wait_ = new QLabel(qtr("Please wait..."));
    please_wait_->setAlignment(Qt::AlignCenter);
    back_button_ = new QPushButton(qtr("Back"));
    next_button_ = new QPushButton(qtr("Next"));
    // Return presses the default button, so a page is confirmed from the keyboard while Next is
    // enabled.
    next_button_->setDefault(true);
    connect(back_button_, &QPushButton::clicked, this, [this] { exit_loop(1); });
    connect(next_button_, &QPushButton::clicked, this, [this] { exit_loop(2); });

    auto* logo = new QLabel();
    logo->setPixmap(QIcon(":icons/zelvar.svg").pixmap(60));
    auto* logo_box = new QVBoxLayout();
    logo_box->addWidget(logo);
    logo_box->addStretch(1);

    inner_ = new QWidget();
    auto* inner_box = new QVBoxLayout(inner_);
    inner_box->addWidget(title_);
    inner_box->addWidget(main_widget_);
    inner_box->addStretch(1);
    inner_box->addWidget(please_wait_);
    inner_box->addStretch(1);
    scroll_ = new QScrollArea();
    scroll_->setWidget(inner_);
    // Pages wrap their text to the width; one that cannot (the server settings' table) widens
    // the dialog, and scrolls only where the screen is too narrow for it.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The inner widget follows the viewport's width, which lets labels wrap. fit_page compares
    // that width with the minimum the page asks for.
    scroll_->setWidgetResizable(true);

    auto* outer = new QHBoxLayout();
    outer->addLayout(logo_box);
    outer->addSpacing(5);
    outer->addWidget(scroll_, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(back_button_);
    buttons->addWidget(next_button_);
    auto* vbox = new QVBoxLayout(this);
    vbox->addLayout(outer);
    vbox->addLayout(buttons);
    show();
    raise();
}

InstallWizard::~InstallWizard() = default;

// The flow is built on storage_ as it stands at the call, so this must run again whenever storage_
// is replaced. The previous flow is destroyed, along with whatever it had collected.
void InstallWizard::start_flow() {
    flow_ = std::make_unique<BaseWizard>(config_, storage_, pages_);
    flow_->issue_tracker_url = issue_tracker_url_;
}

// Ends the running page with a code: 0 for a close, 1 for Back, 2 for Next. The exit is handed to
// post_to_gui and not called here, since QEventLoop::exit has no effect on a loop that has yet to
// start.
void InstallWizard::exit_loop(int code) {
    post_to_gui<InstallWizard>(this, [code](InstallWizard& w) { w.loop_.exit(code); });
}

// Escape, the window's close button and Cancel all end the page as a close does; otherwise
// the flow would wait on a hidden dialog.
void InstallWizard::reject() {
    // Code 0 makes exec_layout throw UserCancelled where its caller asked for that, and makes
    // open_wallet_file return nothing.
    exit_loop(0);
    QDialog::reject();
}

void InstallWizard::closeEvent(QCloseEvent* event) {
    // A visible dialog's close goes through reject; a hidden one's loop is ended here.
    if (!isVisible())
        exit_loop(0);
    QDialog::closeEvent(event);
}

namespace {

// The field a page is typed into: the first one that takes keyboard focus.
QWidget* first_input(QWidget* page) {
    for (QWidget* w : page->findChildren<QWidget*>()) {
        const bool input = qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
                           qobject_cast<QTextEdit*>(w);
        // Visibility is judged relative to the page, so the answer does not depend on whether the
        // dialog itself is on screen. Read-only fields are passed over: a page that merely
        // displays text then leaves the focus to Next.
        if (input && w->isVisibleTo(page) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
            !(qobject_cast<QTextEdit*>(w) && qobject_cast<QTextEdit*>(w)->isReadOnly()) &&
            !(qobject_cast<QPlainTextEdit*>(w) && qobject_cast<QPlainTextEdit*>(w)->isReadOnly()) &&
            !(qobject_cast<QLineEdit*>(w) && qobject_cast<QLineEdit*>(w)->isReadOnly()))
            return w;
    }
    return nullptr;
}

} // namespace

// Puts a page up without waiting for it; exec_layout and open_wallet_file run the loop afterwards.
// The page widget takes over the layout and the widgets in it.
void InstallWizard::set_layout(QLayout* layout, const QString& title, bool next_enabled) {
    title_->setText("<b>" + title + "</b>");
    title_->setVisible(!title.isEmpty());
    // The old page leaves the page area now: a deferred delete alone waits for the outermost
    // event loop, which inside the running application is long after the next page is up.
    if (page_) {
        page_->hide();
        page_area_->removeWidget(page_);
        page_->deleteLater();
    }
    // This page stays alive after its loop has ended and is merely hidden, so callers can still
    // read its fields. They are gone once the next set_layout has replaced it.
    page_ = new QWidget();
    page_->setLayout(layout);
    page_area_->addWidget(page_);
    page_->show();
    // Both buttons are set anew for each page, because exec_layout leaves them disabled after the
    // previous one.
    back_button_->setEnabled(true);
    next_button_->setEnabled(next_enabled);
    main_widget_->setVisible(true);
    please_wait_->setVisible(false);
    fit_page();
    // Typing goes to the page's field (Return still presses Next, the default button).
    if (QWidget* input = first_input(page_))
        input->setFocus();
    else if (next_enabled)
        next_button_->setFocus();
}

// Widens the dialog by what the page lacks, as far as the screen allows, and never narrows it. If
// the page needs 720 pixels and the viewport has 560, 160 are missing: a 600 wide dialog grows to
// 760. With room for just 100 it grows to 700 and the scroll bar covers the rest.
void InstallWizard::fit_page() {
    const int missing = inner_->minimumSizeHint().width() - scroll_->viewport()->width();
    if (missing <= 0)
        return;
    const QScreen* screen = this->screen();
    // Without a screen the room counts as 0 and the size stays as it is.
    const int room = screen ? screen->availableGeometry().width() - frameGeometry().width() : 0;
    if (room > 0)
        resize(width() + std::min(missing, room), height());
}

// Two passes, since handlers run in the first may leave further events behind, such as a repaint
// after a layout change. Other queued handlers can run in here too, so callers must be in a
// consistent state.
void InstallWizard::refresh_gui() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// Shows a page and blocks until it is left. Next returns 2 and Back throws GoBack; a close throws
// UserCancelled, or returns 0 when raise_on_cancel is false. After a normal return the waiting
// label stands in the page's place until the next page comes up.
int InstallWizard::exec_layout(QLayout* layout, const QString& title, bool raise_on_cancel,
                               bool next_enabled) {
    set_layout(layout, title, next_enabled);
    // The observer gets the finished page and both buttons before the loop starts, so it sees the
    // state the user would start from.
    if (observer_)
        observer_(PageInfo{title, page_, back_button_, next_button_});
    const int result = loop_.exec();
    if (result == 0 && raise_on_cancel)
        throw UserCancelled();
    if (result == 1)
        throw GoBack();
    title_->setVisible(false);
    // Disabled before refresh_gui handles events, so a second click on Next cannot answer a page
    // that is already done.
    back_button_->setEnabled(false);
    next_button_->setEnabled(false);
    main_widget_->setVisible(false);
    please_wait_->setText(qtr("Please wait..."));
    please_wait_->setVisible(true);
    refresh_gui();
    return result;
}

void InstallWizard::terminate() { emit accept_signal(); }

std::optional<WizardOutcome> InstallWizard::run_and_get_wallet() {
    auto outcome = open_wallet_file();
    return outcome;
}

// Lets the user pick a wallet file, unlocks it, then deals with what the file needs: a split, an
// upgrade, or the rest of its creation. Returns the wallet with the password in use, or nothing
// when the user gives up and after a split or a deletion. storage_ must be set on entry, as its
// path supplies the folder and the suggested name.
std::optional<WizardOutcome> InstallWizard::open_wallet_file() {
    namespace fs = std::filesystem;
    const fs::path folder = storage_->path().parent_path();
    auto* vbox = new QVBoxLayout();
    auto* grid = new QGridLayout();
    auto* name_e = new QLineEdit(qstr(storage_->path().filename().string()));
    auto* choose = new QPushButton(qtr("Choose..."));
    grid->addWidget(new QLabel(qtr("Wallet") + ":"), 0, 0);
    grid->addWidget(name_e, 0, 1);
    grid->addWidget(choose, 0, 2);
    auto* msg_label = new QLabel();
    auto* pw_label = new QLabel(qtr("Password") + ":");
    auto* pw_e = new QLineEdit();
    pw_e->setEchoMode(QLineEdit::Password);
    pw_e->setMinimumWidth(150);
    pw_e->setMaximumWidth(150);
    auto* pw_row = new QHBoxLayout();
    pw_row->addWidget(pw_label);
    pw_row->addWidget(pw_e);
    pw_row->addStretch(1);
    vbox->addLayout(grid);
    vbox->addWidget(msg_label);
    vbox->addLayout(pw_row);
    vbox->addStretch(1);

    // Each name typed is only looked at: the storage, which takes the wallet's lock (and
    // leaves its lock file), is opened for the name the user goes on with.
    fs::path path;
    // Path and state are shared with the handler below: it rewrites them on each change of the
    // name, and the loop further down reads them once the user goes on.
    WalletFileState state = WalletFileState::missing;
    auto on_filename = [&, this](const QString& text) {
        // A relative name is taken inside the starting folder, an absolute one as it stands: with
        // the folder /home/u/wallets, "savings" becomes /home/u/wallets/savings, while /tmp/w
        // stays /tmp/w.
        path = folder / text.toStdString();
        if (fs::path(text.toStdString()).is_absolute())
            path = text.toStdString();
        state = inspect_wallet_file(path);
        next_button_->setEnabled(state != WalletFileState::unreadable);
        const bool encrypted = state == WalletFileState::encrypted;
        QString msg;
        if (state == WalletFileState::unreadable)
            msg = qtr("Cannot read file");
        else if (state == WalletFileState::missing)
            msg = qtr("This file does not exist.") + "\n" +
                  qtr("Press 'Next' to create this wallet, or choose another file.");
        else if (encrypted)
            msg = qtr("This file is encrypted.") + "\n" +
                  qtr("Enter your password or choose another file.");
        else
            msg = qtr("Press 'Next' to open this wallet.");
        msg_label->setText(msg);
        pw_label->setVisible(encrypted);
        pw_e->setVisible(encrypted);
        if (encrypted)
            pw_e->setFocus();
    };
    // The handlers refer to this call's locals: they are cut when it returns.
    struct Disconnect {
        // The connections use the wizard as context, which outlives this call, so Qt would not cut
        // them by itself. The destructor covers each return and any exception. It is declared
        // after the locals the handlers refer to and is therefore destroyed before them.
        std::vector<QMetaObject::Connection> connections;
        ~Disconnect() {
            for (const auto& c : connections)
                QObject::disconnect(c);
        }
    } disconnect_at_exit;
    disconnect_at_exit.connections.push_back(
        connect(name_e, &QLineEdit::textChanged, this, on_filename));
    disconnect_at_exit.connections.push_back(
        connect(choose, &QPushButton::clicked, this, [&, this] {
            // Setting the text emits textChanged, so on_filename looks at the chosen file without
            // a call from here. A cancelled file dialog leaves the name alone.
            if (auto chosen = prompts().open_file(this, qtr("Select your wallet file"),
                                                  qstr(folder.string()), {}))
                name_e->setText(*chosen);
        }));

    // Stays empty unless a decryption succeeds, so an unencrypted wallet is returned without a
    // password.
    std::optional<std::string> password;
    std::shared_ptr<WalletStorage> temp;
    // Nothing to go back to: the button gives up.
    back_button_->setText(qtr("Cancel"));
    // Called directly and not through exec_layout, because this one page stays up for several
    // rounds and gives up by returning, not by throwing.
    set_layout(vbox, qtr("Zelvar wallet"), true);
    // The text given to the constructor emitted no signal the handler could see, so the first look
    // is made by hand. It comes after set_layout, which would otherwise overrule the state of Next
    // and the focus on the password field.
    on_filename(name_e->text());
    // A plain file opens without a wait the first time; every later round waits for the user.
    bool wait = false;
    while (true) {
        if (wait || state != WalletFileState::plain) {
            if (observer_)
                observer_(PageInfo{qtr("Zelvar wallet"), page_, back_button_, next_button_});
            // Back carries the label Cancel here, so codes 0 and 1 both give up and no GoBack is
            // thrown.
            if (loop_.exec() != 2 || state == WalletFileState::unreadable)
                return std::nullopt;
        }
        wait = true;
        try {
            // The storage already at hand is used again when the name leads to the same file; the
            // typed path is standardised first so that two spellings of it compare equal.
            // Otherwise the storage is opened with manual_upgrades, and the user is asked below
            // before a split or an upgrade.
            temp = storage_ && storage_->path() == standardize_path(path)
                       ? storage_
                       : std::make_shared<WalletStorage>(path, /*manual_upgrades=*/true);
        } catch (const std::exception& e) {
            // Another process holds it, or it changed since it was looked at.
            msg_box({{}, QMessageBox::Information, this, qtr("Error"), qstr(e.what())});
            // Looks at the file again so that the message and the buttons match its present state;
            // wait is true by now, so the next round stops for the user.
            on_filename(name_e->text());
            continue;
        }
        // A new file and an unencrypted one need no password and leave the loop at once.
        if (!temp->file_exists() || !temp->is_encrypted())
            break;
        try {
            const std::string pw = pw_e->text().toStdString();
            // decrypt throws on a wrong password, so the password is remembered only after it has
            // worked. A wrong one leads to another round on the same page, while other errors end
            // the method.
            temp->decrypt(pw);
            password = pw;
            break;
        } catch (const InvalidPassword& e) {
            msg_box({{}, QMessageBox::Information, this, qtr("Error"), qstr(e.what())});
        } catch (const std::exception& e) {
            msg_box({{}, QMessageBox::Information, this, qtr("Error"), qstr(e.what())});
            return std::nullopt;
        }
    }
    // Until here storage_ is untouched, so giving up earlier keeps the old one. The flow must be
    // rebuilt right after the change, or its pages would work for the previous file.
    storage_ = temp;
    start_flow();
    const std::string path_text = storage_->path().string();

    // Checked before the upgrade and the unfinished creation. This branch ends without a wallet
    // whatever the answers are: after a split there are several files, and one of them has to be
    // opened anew.
    if (storage_->file_exists() && storage_->requires_split()) {
        hide();
        // The translated text is known only at run time, hence fmt::runtime: the format string
        // cannot be checked by the compiler, and a translation must keep the {} placeholder.
        const QString q =
            qstr(fmt::format(fmt::runtime(_("The wallet '{}' contains multiple accounts, which "
                                            "are no longer supported.")),
                             path_text)) +
            "\n\n" + qtr("Do you want to split your wallet into multiple files?");
        if (!question(q).yes)
            return std::nullopt;
        QString paths;
        for (const auto& p : storage_->split_accounts())
            paths += qstr(p.string()) + "\n";
        const QString msg = qtr("Your accounts have been moved to") + ":\n" + paths + "\n" +
                            qtr("Do you want to delete the old file") + ":\n" + qstr(path_text);
        // The old file goes only after a second yes, asked once split_accounts has returned the
        // paths of the new files.
        if (question(msg).yes) {
            std::filesystem::remove(path_text);
            show_warning(qtr("The file was removed"));
        }
        return std::nullopt;
    }
    if (storage_->file_exists() && storage_->requires_upgrade()) {
        hide();
        const std::string text = _("The format of your wallet '%s' must be upgraded for Zelvar. "
                                   "This change will not be backward compatible");
        std::string q = text;
        // This text marks the path with %s, which fmt does not replace, so it is put in by hand. A
        // translation without the marker is shown without the path.
        if (auto at = q.find("%s"); at != std::string::npos)
            q.replace(at, 2, path_text);
        if (!question(qstr(q)).yes)
            return std::nullopt;
        // The upgrade has to be finished before a Wallet is built on the storage. The flow is not
        // used on this way out.
        storage_->upgrade();
        return WizardOutcome{Wallet(storage_), password};
    }
    // Three cases follow: no action means a finished wallet, opened as it is; "new" goes to the
    // flow without a question; any other action is a creation broken off halfway, which the user
    // may complete, delete or leave.
    std::optional<std::string> action = storage_->get_action();
    if (action && *action != "new") {
        hide();
        const QString q =
            qstr(fmt::format(fmt::runtime(_("The file '{}' contains an incompletely created "
                                            "wallet.")),
                             path_text)) +
            "\n" + qtr("Do you want to complete its creation now?");
        if (!question(q).yes) {
            if (question(
                    qstr(fmt::format(fmt::runtime(_("Do you want to delete '{}'?")), path_text)))
                    .yes) {
                std::filesystem::remove(path_text);
                show_warning(qtr("The file was removed"));
            }
            // Declining ends the method whether or not the file was deleted; a file that was kept
            // can be completed another time.
            return std::nullopt;
        }
        // The dialog was hidden for the question, and the flow's pages appear inside it, so it has
        // to be visible again.
        show();
    }
    if (action) {
        flow_->run(*action);
        // A password set in the flow wins over the one typed to open the file; the typed one is
        // used when the flow set none.
        return WizardOutcome{flow_->wallet, flow_->password ? flow_->password : password};
    }
    return WizardOutcome{Wallet(storage_), password};
}

// Asks how to pick a server and applies the answer. False means that the user went back or closed
// the page; on the first page nothing has been changed by then.
bool InstallWizard::init_network(const std::shared_ptr<Network>& network) {
    const QString message = qtr(
        "Zelvar communicates with remote servers to get information about your transactions and "
        "addresses. The servers all fulfil the same purpose only differing in hardware. In most "
        "cases you simply want to let Zelvar pick one at random.  However if you prefer feel "
        "free to select a server manually.");
    const QStringList choices = {qtr("Auto connect"), qtr("Select server manually")};
    auto clayout = std::make_unique<ChoicesLayout>(message, choices);
    back_button_->setText(qtr("Cancel"));
    try {
        exec_layout(clayout->layout(), qtr("How do you want to connect to a server? "));
    } catch (const GoBack&) {
        return false;
    } catch (const UserCancelled&) {
        return false;
    }
    // Index 0 is the first entry of choices, automatic connection; the order of that list and this
    // test belong together.
    const int r = clayout->selected_index();
    const bool auto_connect = r == 0;
    // Host, port, protocol and proxy are read and passed back unchanged, so that just the
    // automatic choice differs.
    const auto params = network->get_parameters();
    network->set_parameters(params.host, params.port, params.protocol, params.proxy, auto_connect);
    // Set before the server page opens, so the setting stands even if that page is then left.
    config_->set_key("auto_connect", auto_connect, true);
    if (!auto_connect)
        return server_settings_page(std::make_shared<NetworkViewImpl>(network, config_));
    return true;
}

// Works on a copy of nothing: the layout object lives until this method returns, and its accept is
// called only after Next. Going back or closing the page returns false without it.
bool InstallWizard::server_settings_page(const std::shared_ptr<NetworkView>& network) {
    auto nlayout = std::make_unique<NetworkChoiceLayout>(this, network, config_, true);
    try {
        exec_layout(nlayout->layout());
    } catch (const GoBack&) {
        return false;
    } catch (const UserCancelled&) {
        return false;
    }
    nlayout->accept();
    return true;
}

// ---------------------------------------------------------------------------------------------

void InstallWizardPages::page(const std::function<WizardArgs()>& show, const RunNext& run_next) {
    // The pages below that ask for an answer pass through here. `show` builds the page and
    // collects its answers; GoBack and UserCancelled thrown by exec_layout leave `show` and arrive
    // in run_wizard_page, which is also given the way to close the wizard.
    BaseWizard& flow = *w_.flow_;
    // The same button with the same code 1 serves both labels; on a page with nothing before it,
    // it reads Cancel.
    w_.back_button_->setText(flow.can_go_back() ? qtr("Back") : qtr("Cancel"));
    run_wizard_page(flow, show, run_next, [this] { w_.close(); });
}

void InstallWizardPages::choice_dialog(const std::string& title, const std::string& message,
                                       const std::vector<WizardChoice>& choices, RunNext run_next,
                                       std::optional<ExtraButton> extra_button) {
    // The lambda refers to this call's parameters, so the page must be built and answered before
    // the method returns. The same holds for the other pages here that capture by reference.
    page(
        [&]() -> WizardArgs {
            QStringList texts;
            for (const WizardChoice& c : choices)
                texts << qstr(c.text);
            auto clayout = std::make_unique<ChoicesLayout>(qstr(message), texts);
            auto* vbox = new QVBoxLayout();
            vbox->addLayout(clayout->layout());
            if (extra_button)
                vbox->addWidget(extra_button_row(*extra_button));
            w_.exec_layout(vbox, qstr(title));
            // The texts were added in the order of choices, so the selected index fits both lists.
            // at() throws on an index outside the list instead of reading past it.
            const WizardValue& v = choices.at(clayout->selected_index()).value;
            // A device choice is spread over two arguments, its name and its DeviceInfo; other
            // values travel as a single one.
            if (auto* pair = std::get_if<std::pair<std::string, DeviceInfo>>(&v))
                return {pair->first, pair->second};
            return {v};
        },
        run_next);
}

// Asks for m of n with two sliders, n from 1 to 15 and m from 1 to n, and starts at 2 of 2. The
// answer is m first, then n.
void InstallWizardPages::multisig_dialog(RunNext run_next) {
    page(
        [&]() -> WizardArgs {
            auto* cw = new CosignWidget(2, 2);
            auto* m_edit = new QSlider(Qt::Horizontal);
            auto* n_edit = new QSlider(Qt::Horizontal);
            n_edit->setMinimum(1);
            n_edit->setMaximum(15);
            m_edit->setMinimum(1);
            m_edit->setMaximum(2);
            n_edit->setValue(2);
            m_edit->setValue(2);
            auto* n_label = new QLabel();
            auto* m_label = new QLabel();
            auto on_m = [=](int m) {
                m_label->setText(qstr(fmt::format(fmt::runtime(_("Require {} signatures")), m)));
                cw->set_m(m);
            };
            // Lowering n also limits m, because a slider pulls its value down to a new maximum and
            // reports the change. Going from 4 of 5 to n = 3 turns m into 3, and on_m updates its
            // label and the pie. Raising n leaves m as it is.
            auto on_n = [=](int n) {
                n_label->setText(qstr(fmt::format(fmt::runtime(_("From {} cosigners")), n)));
                cw->set_n(n);
                m_edit->setMaximum(n);
            };
            QObject::connect(n_edit, &QSlider::valueChanged, n_edit, on_n);
            QObject::connect(m_edit, &QSlider::valueChanged, m_edit, on_m);
            // The sliders got their values before the signals were connected, so the labels are
            // filled by calling both handlers once.
            on_n(2);
            on_m(2);
            auto* vbox = new QVBoxLayout();
            vbox->addWidget(cw);
            vbox->addWidget(new WWLabel(
                qtr("Choose the number of signatures needed to unlock funds in your wallet:")));
            auto* grid = new QGridLayout();
            grid->addWidget(n_label, 0, 0);
            grid->addWidget(n_edit, 0, 1);
            grid->addWidget(m_label, 1, 0);
            grid->addWidget(m_edit, 1, 1);
            vbox->addLayout(grid);
            w_.exec_layout(vbox, qtr("Multi-Signature Wallet"));
            return {int64_t(m_edit->value()), int64_t(n_edit->value())};
        },
        run_next);
}

// Next starts disabled, and this method does not enable it: that is left to KeysLayout, which
// receives the wizard and the validity test. The text is read before the layout object is
// released.
void InstallWizardPages::add_xpub_dialog(const std::string& title, const std::string& message,
                                         TextTest is_valid, RunNext run_next, bool allow_multi) {
    page(
        [&]() -> WizardArgs {
            auto* slayout = new KeysLayout(
                &w_, qstr(message),
                [is_valid](const QString& t) { return is_valid(t.toStdString()); }, allow_multi);
            w_.exec_layout(slayout->layout(), qstr(title), true, false);
            const std::string text = slayout->get_text().toStdString();
            slayout->deleteLater();
            return {text};
        },
        run_next);
}

void InstallWizardPages::add_cosigner_dialog(RunNext run_next, int index, TextTest is_valid) {
    // The number is appended outside the translated text, so one translation serves each index:
    // index 2 gives "Add Cosigner 2".
    const std::string title = _("Add Cosigner") + fmt::format(" {}", index);
    const std::string message =
        _("Please enter the master public key (xpub) of your cosigner.") + " " +
        _("Enter their master private key (xprv) if you want to be able to sign for them.");
    add_xpub_dialog(title, message, std::move(is_valid), std::move(run_next), false);
}

void InstallWizardPages::restore_seed_dialog(RunNext run_next, TextTest test) {
    page(
        [&]() -> WizardArgs {
            SeedLayoutOptions o;
            o.title = qtr("Please enter your seed phrase in order to restore your wallet.");
            // The extension and BIP39 choices are offered only as far as the flow allows them for
            // the wallet being restored.
            if (w_.flow_->opt_ext)
                o.options.insert("ext");
            if (w_.flow_->opt_bip39)
                o.options.insert("bip39");
            o.is_seed = [test](const QString& s) { return test(s.toStdString()); };
            o.parent = &w_;
            auto* slayout = new SeedLayout(o);
            w_.exec_layout(slayout->layout(), qtr("Enter Seed"), true, false);
            // Three arguments in a fixed order: the seed, whether it is BIP39, whether it has an
            // extension. Line breaks and double blanks in the seed do not matter: "one  two\n
            // three" is passed on as "one two three".
            WizardArgs out{collapse_blanks(slayout->get_seed()), slayout->is_bip39(),
                           slayout->is_ext()};
            slayout->deleteLater();
            return out;
        },
        run_next);
}

// The seed is shown read-only, and the one answer is whether the user wants an extension. The seed
// itself is not passed on, as the caller already has it.
void InstallWizardPages::show_seed_dialog(RunNext run_next, const std::string& seed_text) {
    page(
        [&]() -> WizardArgs {
            SeedLayoutOptions o;
            o.seed = qstr(seed_text);
            o.title = qtr("Your wallet generation seed is:");
            o.msg = true;
            o.options = {"ext"};
            o.parent = &w_;
            o.editable = false;
            auto* slayout = new SeedLayout(o);
            w_.exec_layout(slayout->layout());
            const bool ext = slayout->is_ext();
            slayout->deleteLater();
            return {ext};
        },
        run_next);
}

void InstallWizardPages::confirm_seed_dialog(RunNext run_next, TextTest test) {
    // Cleared before the page appears, so a seed copied from the previous page cannot simply be
    // pasted and has to be retyped. Anything else on the clipboard is lost as well.
    QApplication::clipboard()->clear();
    page(
        [&]() -> WizardArgs {
            SeedLayoutOptions o;
            o.title = qtr("Your seed is important!") + " " +
                      qtr("If you lose your seed, your money will be permanently lost.") + " " +
                      qtr("To make sure that you have properly saved your seed, please retype it "
                          "here.");
            o.is_seed = [test](const QString& s) { return test(s.toStdString()); };
            o.parent = &w_;
            auto* slayout = new SeedLayout(o);
            w_.exec_layout(slayout->layout(), qtr("Confirm Seed"), true, false);
            const std::string seed = collapse_blanks(slayout->get_seed());
            slayout->deleteLater();
            return {seed};
        },
        run_next);
}

// The plain form of line_page, without an extra row under the field.
void InstallWizardPages::line_dialog(RunNext run_next, const std::string& title,
                                     const std::string& message, const std::string& default_,
                                     TextTest test, const std::optional<std::string>& warning) {
    line_page(std::move(run_next), title, message, default_, std::move(test), warning);
}

void InstallWizardPages::derivation_path_dialog(RunNext run_next, const std::string& title,
                                                const std::string& message,
                                                const std::string& default_, TextTest test,
                                                const std::optional<std::string>& seed,
                                                const std::string& passphrase, bool scannable) {
    // Stays empty unless the caller allows a scan and there is a seed; line_page then leaves the
    // row out.
    LineExtra scan_row;
    if (scannable && seed) {
        const std::string seed_type = w_.flow_->seed_type.value_or("bip39");
        scan_row = [this, seed = *seed, seed_type, passphrase, test](QLineEdit* line) -> QWidget* {
            auto* row = new QWidget();
            auto* hbox = new QHBoxLayout(row);
            hbox->setContentsMargins(0, 0, 0, 0);
            auto* button = new QPushButton(qtr("Scan Derivation Paths..."));
            hbox->addWidget(button);
            hbox->addStretch(1);
            // The scan dialog runs while the page's own loop is waiting. The network is fetched at
            // the click and not when the page is built, and the handler holds copies of the seed
            // and passphrase, so it does not depend on the parameters of this call.
            QObject::connect(button, &QPushButton::clicked, line, [=, this] {
                DerivationDialog dialog(&w_, seed, seed_type, passphrase, Network::get_instance(),
                                        w_.scan_timings_);
                if (w_.derivation_dialog_observer_)
                    w_.derivation_dialog_observer_(dialog);
                dialog.exec();
                // Nothing is selected after Cancel, and the path already in the field stays.
                if (auto path = dialog.get_selected_path()) {
                    line->setText(qstr(*path));
                    // setText does not emit textEdited, so the page's own check does not run;
                    // without this line Next would keep the state of the path that was there
                    // before.
                    w_.next_button_->setEnabled(test(*path));
                }
            });
            return row;
        };
    }
    line_page(std::move(run_next), title, message, default_, std::move(test), std::nullopt,
              scan_row);
}

// A page with one line of text, whose test decides on Next. The test sees the text as typed,
// whereas run_next receives it with blanks collapsed and trimmed. `extra` gets the field itself,
// so that its row can fill it in.
void InstallWizardPages::line_page(RunNext run_next, const std::string& title,
                                   const std::string& message, const std::string& default_,
                                   TextTest test, const std::optional<std::string>& warning,
                                   const LineExtra& extra) {
    page(
        [&]() -> WizardArgs {
            auto* vbox = new QVBoxLayout();
            vbox->addWidget(new WWLabel(qstr(message)));
            auto* line = new QLineEdit(qstr(default_));
            auto* next = w_.next_button_;
            auto check = [test, next](const QString& t) {
                next->setEnabled(test(t.toStdString()));
            };
            // textEdited reports typing but not setText, so code that fills the field has to set
            // Next itself, as the scan row does.
            QObject::connect(line, &QLineEdit::textEdited, line, check);
            vbox->addWidget(line);
            if (warning)
                vbox->addWidget(new WWLabel(qstr(*warning)));
            if (extra)
                vbox->addWidget(extra(line));
            // set_layout overwrites the state of Next, so the default's validity is worked out
            // here and handed to exec_layout.
            const bool ok = test(default_);
            w_.exec_layout(vbox, qstr(title), true, ok);
            return {collapse_blanks(line->text())};
        },
        run_next);
}

// Shows the key with the seed layout, read-only and without its icon. There is nothing to answer,
// so run_next gets no arguments.
void InstallWizardPages::show_xpub_dialog(const std::string& xpub, RunNext run_next) {
    page(
        [&]() -> WizardArgs {
            SeedLayoutOptions o;
            o.seed = qstr(xpub);
            o.title = qtr("Here is your master public key.") + " " +
                      qtr("Please share it with your cosigners.");
            o.icon = false;
            o.editable = false;
            o.parent = &w_;
            auto* slayout = new SeedLayout(o);
            w_.exec_layout(slayout->layout(), qtr("Master Public Key"));
            slayout->deleteLater();
            return {};
        },
        run_next);
}

// Asks for a new password with file encryption ticked beforehand. The layout receives the Next
// button, so it can govern when the page may be left.
void InstallWizardPages::request_password(RunNext run_next) {
    page(
        [&]() -> WizardArgs {
            auto* playout = new PasswordLayout(nullptr, msg_password(), PW_NEW, w_.next_button_);
            playout->encrypt_cb()->setChecked(true);
            w_.exec_layout(playout->layout(), playout->title());
            const auto pw = playout->new_password();
            const bool encrypt = playout->encrypt_cb()->isChecked();
            playout->deleteLater();
            // No password becomes an empty WizardValue and not an empty string, so the receiver
            // can tell the two apart. The encryption choice is sent as ticked, even without a
            // password.
            return {pw ? WizardValue(pw->toStdString()) : WizardValue(), encrypt};
        },
        run_next);
}

void InstallWizardPages::confirm_dialog(const std::string& title, const std::string& message,
                                        RunNext run_next, std::optional<ExtraButton> extra_button) {
    page(
        [&]() -> WizardArgs {
            auto* vbox = new QVBoxLayout();
            auto* label = new WWLabel(qstr(message));
            // The text can be selected and its links followed; setOpenExternalLinks leaves opening
            // them to the desktop.
            label->setTextInteractionFlags(Qt::TextBrowserInteraction);
            label->setOpenExternalLinks(true);
            vbox->addWidget(label);
            if (extra_button)
                vbox->addWidget(extra_button_row(*extra_button));
            w_.exec_layout(vbox, qstr(title));
            return {};
        },
        run_next);
}

// Shows the message where the page was and runs the task on a thread, returning when it is over. A
// failure in the task is thrown again here, in the caller's thread, as if the task had been called
// directly.
void InstallWizardPages::waiting_dialog(std::function<void()> task, const std::string& message) {
    w_.please_wait_->setText(qstr(message));
    w_.refresh_gui();
    // The flow waits for the task, and the window stays live meanwhile: a task's queued
    // signal may end the wizard while it runs.
    std::exception_ptr failure;
    // A loop of its own, not loop_: exit_loop ends loop_ only, so Back, Next or a close does not
    // cut the wait short. The thread is declared after `failure` and `loop` and so destroyed
    // before them, since its callbacks refer to both.
    QEventLoop loop;
    TaskThread thread(nullptr);
    thread.add(
        std::move(task), {}, [&loop] { loop.quit(); },
        [&failure](const CapturedFailure& f) { failure = f.error; });
    loop.exec();
    if (failure)
        std::rethrow_exception(failure);
}

void InstallWizardPages::show_error(const std::string& message) { w_.show_error(qstr(message)); }

void InstallWizardPages::terminate() { w_.terminate(); }

// Returns for each key its decoded private key and its address as display text. Nothing is
// returned when the dialog is cancelled or fails, so a caller can tell that from a map.
std::optional<std::map<std::string, std::pair<std::string, std::string>>>
InstallWizardPages::bip38_prompt_for_pw(const std::vector<std::string>& bip38_keys) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    try {
        Bip38Importer dialog(bip38_keys, &w_);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        for (const auto& [key, wif_address] : dialog.decoded_keys())
            out[key] = {wif_address.first, wif_address.second.to_ui_string()};
    } catch (const std::runtime_error& e) {
        // No decryption here: the keys stay in the text and the import page comes again.
        show_error(e.what());
        return std::nullopt;
    }
    return out;
}

void InstallWizardPages::on_hw_wallet_support() {
    // While the support dialog is open, another call brings it to the front instead of opening a
    // second one.
    if (w_.hw_support_) {
        w_.hw_support_->raise();
        w_.hw_support_->activateWindow();
        return;
    }
    const std::shared_ptr<Plugins> plugins = w_.plugins_;
    // The function shares ownership of the plugins and asks for the device ids each time it is
    // called; without plugins it gives an empty set.
    std::function<std::set<UsbId>()> devices = [plugins] {
        return plugins ? plugin_device_ids(*plugins) : std::set<UsbId>{};
    };
    InstallHardwareWalletSupportDialog dialog(&w_, std::move(devices));
    w_.hw_support_ = &dialog;
    dialog.exec();
}

WizardPlugins* InstallWizardPages::plugins() {
    // The pointer leads into the wizard's own member, so it must not be kept longer than the
    // wizard.
    return w_.wizard_plugins_ ? &*w_.wizard_plugins_ : nullptr;
}

} // namespace zelvar::qt
