/*
 * Runs the desktop interface: QtInterface creates the application object and a single MavrinGui,
 * which opens wallet windows, keeps the tray icon, network dialog and update checker, and decides
 * when the run ends. Requests to open a wallet, from the command line, another thread or the tray,
 * meet in start_new_window, which reuses a window or calls open_wallet. The list `windows_` is the
 * shared state: windows are added on creation, removed in close_window, and the tray menu is
 * rebuilt after both. Shutdown signals, the tray's exit entry and the signal for closing all lead
 * to close(), and quit_check ends the event loop once no live window is left.
 */
#include "zelvar_gui/qt/app/application.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include <QClipboard>
#include <QFileOpenEvent>
#include <QMainWindow>
#include <QMenu>
#include <QSocketNotifier>
#include <QTimer>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/qrreader.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/network/dialer.h"
#include "zelvar/network/network.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/app/camera_loader.h"
#include "zelvar_gui/qt/app/exception_window.h"
#include "zelvar_gui/qt/app/tray.h"
#include "zelvar_gui/qt/app/update_checker.h"
#include "zelvar_gui/qt/app/wallet_window_base.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/core/update_announcement.h"
#include "zelvar_gui/qt/core/urls.h"
#include "zelvar_gui/qt/toolkit/main_thread_dispatch.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/toolkit/qr_camera.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"

namespace fs = std::filesystem;

namespace zelvar::qt {

// Set by the constructor and cleared by the destructor, so it is null outside the controller's
// life; code that may run at such times has to test it.
MavrinGui* MavrinGui::instance = nullptr;

namespace {

// Ctrl-C, a plain `kill` and a closed terminal end the run as the Quit action does, so that
// every wallet is saved.
constexpr int kShutdownSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the signal handler, read by the GUI thread's notifier.
int g_signal_fds[2] = {-1, -1};
// Entry i belongs to kShutdownSignals[i]; it is filled on installation and read back on restoring.
struct sigaction g_previous_actions[std::size(kShutdownSignals)]{};

// Only passes a byte to the socket pair; the real work happens later on the GUI thread, when the
// notifier sees it. errno is put back because write() may change it under the code that was
// interrupted.
extern "C" void on_shutdown_signal(int) {
    const int saved = errno;
    const char byte = 1;
    // Nothing else is async-signal-safe enough to run here.
    [[maybe_unused]] const ssize_t n = ::write(g_signal_fds[1], &byte, 1);
    errno = saved;
}

// The camera reader as the controller offers it to QR text boxes.
class ControllerQrCamera : public QrCameraSupport {
  public:
    // `module` may be empty, in which case make_dialog falls back to the default camera_module().
    ControllerQrCamera(std::shared_ptr<SimpleConfig> config,
                       std::function<const CameraModule&()> module)
        : config_(std::move(config)), module_(std::move(module)) {}
    // Without a controller the answer is true, meaning unavailable, and no box is shown.
    bool warn_if_unavailable(QWidget* parent) override {
        return MavrinGui::instance ? MavrinGui::instance->warn_if_cant_import_qrreader(parent)
                                   : true;
    }
    QrCameraDialog* make_dialog(QWidget* parent) override {
        return (module_ ? module_() : camera_module()).make_dialog(parent, config_);
    }

  private:
    std::shared_ptr<SimpleConfig> config_;
    std::function<const CameraModule&()> module_;
};

// Forwards each call to a daemon it merely refers to, so the daemon must outlive the adapter.
class DaemonAdapter : public DaemonFacade {
  public:
    explicit DaemonAdapter(Daemon& daemon) : daemon_(daemon) {}
    std::shared_ptr<Network> network() const override { return daemon_.network; }
    std::shared_ptr<Abstract_Wallet> get_wallet(const fs::path& path) const override {
        return daemon_.get_wallet(path);
    }
    std::pair<std::shared_ptr<Abstract_Wallet>, std::string>
    load_wallet(const fs::path& path, const std::optional<std::string>& password) override {
        return daemon_.load_wallet(path, password);
    }
    std::shared_ptr<Abstract_Wallet>
    add_wallet(const std::shared_ptr<Abstract_Wallet>& wallet) override {
        return daemon_.add_wallet(wallet);
    }
    void stop_wallet(const fs::path& path) override { daemon_.stop_wallet(path); }
    bool delete_wallet(const fs::path& path) override { return daemon_.delete_wallet(path); }
    std::shared_ptr<FxThread> fx() const override { return daemon_.fx; }

  private:
    Daemon& daemon_;
};

fs::path window_path(WalletWindowBase* w) { return w->wallet()->storage().path(); }

// Rounds down to whole seconds: 1500 ms gives 1.
int seconds_of(std::chrono::milliseconds ms) { return int(ms.count() / 1000); }

} // namespace

// The kernel ends each argument with a zero byte, so "prog\0-v\0" is read as two entries and an
// empty argument is kept. If nothing could be read, one placeholder name is returned, so the list
// is never empty and argv[0] exists.
std::vector<std::string> process_arguments() {
    std::vector<std::string> args;
    std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (f) {
        std::string arg;
        for (int c; (c = std::fgetc(f)) != EOF;) {
            if (c == '\0') {
                args.push_back(std::move(arg));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // argument is collected.
                arg.clear();
            } else {
                arg.push_back(char(c));
            }
        }
        std::fclose(f);
    }
    if (args.empty())
        args.push_back("zelvar");
    return args;
}

std::unique_ptr<DaemonFacade> daemon_facade(Daemon& daemon) {
    return std::make_unique<DaemonAdapter>(daemon);
}

// Events pass through here on their way to their receivers, and an exception must not travel on
// through Qt's event loop. It is given to the exception hook and the event counts as not handled.
bool ZelvarApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        Exception_Hook::handle(std::current_exception());
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Construction

MavrinGui::MavrinGui(std::shared_ptr<SimpleConfig> config, DaemonFacade& daemon,
                     std::shared_ptr<Plugins> plugins, GuiParts parts, MavrinGuiOptions options)
    : config_(std::move(config)), daemon_(daemon), plugins_(std::move(plugins)),
      parts_(std::move(parts)), options_(std::move(options)),
      password_cache_(this, options_.timings.password_expiry) {
    // One controller at a time: the static pointer is published first, so that code called during
    // the rest of the construction can already reach it.
    Q_ASSERT(instance == nullptr);
    instance = this;
    // Filling in the default here lets quit_check call the function without testing it.
    if (!options_.quit)
        options_.quit = [] { QCoreApplication::quit(); };
    dispatch_ = new MainThreadDispatch(this);
    connect(this, &MavrinGui::do_in_main_thread_signal, this,
            [](const std::function<void()>& call) { call(); });
    const std::optional<AppearanceSetup>& look = options_.appearance;
    // Without an appearance setup the fonts, icon, theme and Qt version check are all skipped, and
    // the application keeps the look it already has.
    if (look) {
        load_supplementary_fonts(look->steps, look->platform, look->data_dir);
        check_svg_module();
        QApplication::setWindowIcon(application_icon(look->platform));
    }
    // Installed on the application object, so it sees the events of all its objects; eventFilter
    // picks out the requests to open a URL.
    qApp->installEventFilter(this);
    timer_ = new QTimer(this);
    timer_->setInterval(options_.timings.refresh);
    gc_timer_ = new QTimer(this);
    gc_timer_->setSingleShot(true);
    gc_timer_->setInterval(options_.timings.gc);
    // Closed windows free themselves (deleteLater); the timer only reports it.
    connect(gc_timer_, &QTimer::timeout, this, [this] { print_error("gc: windows freed"); });
    // The address format is a program-wide switch, so it is set from the configuration before any
    // window shows an address.
    Address::show_cashaddr(is_cashaddr());
    if (look)
        apply_colour_theme(*config_, look->platform, *qApp);

    // The update checker's window is built when first needed (a check or its menu entry).
    update_checker_timer_ = new QTimer(this);
    connect(update_checker_timer_, &QTimer::timeout, this, [this] { on_auto_update_timeout(); });

    dark_icon_ = json_truthy(config_->get("dark_icon", false));
    tray_ = new QSystemTrayIcon(QIcon(tray_icon_path(dark_icon_)), this);
    tray_->setToolTip(QStringLiteral("Zelvar"));
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) { tray_activated(r); });
    // Must follow the creation of the tray icon, because rebuild_tray_menu returns at once while
    // there is none.
    rebuild_tray_menu();
    tray_->show();

    // Going through a signal means that new_window may be called from another thread: Qt then
    // queues it and the window is created on this object's thread.
    connect(this, &MavrinGui::new_window_signal, this,
            [this](const QString& path, const QString& uri) { start_new_window(path, uri); });
    if (has_auto_update_check())
        start_auto_update_timer(true);
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { on_focus_changed(now); });
    // Queued, so the windows are closed from the event loop after the emitting code has returned,
    // not in the middle of it.
    connect(
        this, &MavrinGui::shutdown_signal, this, [this] { close(); }, Qt::QueuedConnection);
    set_qr_camera_support(std::make_shared<ControllerQrCamera>(config_, options_.camera));
    // Plugins receive the controller itself, so this waits until the timers, tray and signal
    // connections exist.
    run_hook(hooks::init_qt, *this);
    if (look) {
        reevaluate_colour_scheme();
        warn_old_qt(look->platform);
    }
}

MavrinGui::~MavrinGui() {
    // Signal handling goes first, so a late Ctrl-C cannot call into a controller that is partly
    // taken down.
    restore_shutdown_signals();
    set_qr_camera_support(nullptr);
    if (qApp)
        qApp->removeEventFilter(this);
    // Late calls from other threads go to the previous handler from here on.
    delete dispatch_;
    dispatch_ = nullptr;
    if (tray_)
        tray_->hide();
    // A tray icon does not own its context menu, so the menu has to be released separately.
    if (QMenu* menu = tray_ ? tray_->contextMenu() : nullptr)
        menu->deleteLater();
    // Its request, if any, is aborted and finishes unobserved.
    delete update_checker_;
    if (nd_)
        delete nd_.data();
    instance = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The run

void MavrinGui::main() {
    // The question is asked only when there is a network and "auto_connect" has no stored value. A
    // refusal or an exception ends the run before any window is opened.
    const auto network = daemon_.network();
    if (network && config_->get("auto_connect").is_null()) {
        try {
            if (!parts_.run_first_run_network_question(network))
                return;
        } catch (const std::exception& e) {
            print_stderr("first-run network question failed:", e.what());
            print_stderr(boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
            return;
        }
    }
    timer_->start();
    config_->open_last_wallet();
    const auto url = json_string(config_->get("url"));
    // No first window, for example after a cancelled wizard, ends the run here, before signal
    // handlers and the event loop are set up.
    if (!start_new_window(qstr(config_->get_wallet_path().string()), qstr(url.value_or(""))))
        return;
    install_shutdown_signals();
    // Qt would otherwise quit when the last visible window closes, even though wallet windows may
    // just be hidden. quit_check looks at the window list instead.
    qApp->setQuitOnLastWindowClosed(false);
    connect(qApp, &QGuiApplication::lastWindowClosed, this, [this] { quit_check(); });
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { on_about_to_quit(); });
    CrashReporterOptions crash;
    crash.wallet_types = [this] { return window_wallet_types(); };
    Exception_Hook::install(config_, crash);
    QApplication::exec();
}

// Takes down what main() set up while the application object still exists. The timers stop first,
// so that none starts new work during the teardown.
void MavrinGui::on_about_to_quit() {
    Exception_Hook::uninstall();
    timer_->stop();
    gc_timer_->stop();
    update_checker_timer_->stop();
    // A clipboard manager keeps what was copied once it sees this.
    if (QClipboard* clipboard = QApplication::clipboard()) {
        QEvent event(QEvent::Clipboard);
        QApplication::sendEvent(clipboard, &event);
    }
    tray_->hide();
    if (nd_)
        nd_->deleteLater();
}

// The socket pair and its notifier are ready before the first handler is installed, so the handler
// always finds a valid descriptor. A second call, or a failure to create the pair, leaves the
// signals as they are.
void MavrinGui::install_shutdown_signals() {
    if (signals_installed_ || ::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_fds) != 0)
        return;
    signal_notifier_ = new QSocketNotifier(g_signal_fds[0], QSocketNotifier::Read, this);
    connect(signal_notifier_, &QSocketNotifier::activated, this, [this] {
        char byte;
        // Takes one byte for each activation. If two signals came close together the second byte
        // stays readable, the notifier fires again, and close() runs once more on whatever windows
        // remain.
        [[maybe_unused]] const ssize_t n = ::read(g_signal_fds[0], &byte, 1);
        emit shutdown_signal();
    });
    struct sigaction action {};
    action.sa_handler = on_shutdown_signal;
    sigemptyset(&action.sa_mask);
    // Lets system calls that the signal interrupts resume where they can, so they do not fail with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kShutdownSignals); ++i)
        ::sigaction(kShutdownSignals[i], &action, &g_previous_actions[i]);
    signals_installed_ = true;
}

// The old handlers are put back before the descriptors are closed; in the other order a signal in
// between would write to a closed descriptor, or to one reused for something else.
void MavrinGui::restore_shutdown_signals() {
    if (!signals_installed_)
        return;
    for (size_t i = 0; i < std::size(kShutdownSignals); ++i)
        ::sigaction(kShutdownSignals[i], &g_previous_actions[i], nullptr);
    delete signal_notifier_;
    signal_notifier_ = nullptr;
    ::close(g_signal_fds[0]);
    ::close(g_signal_fds[1]);
    g_signal_fds[0] = g_signal_fds[1] = -1;
    signals_installed_ = false;
}

// ---------------------------------------------------------------------------------------------
// Windows

void MavrinGui::new_window(const QString& path, const QString& uri) {
    emit new_window_signal(path, uri);
}

// Gives the live windows in the order they were opened, leaving out entries whose window is gone.
// The pointers are plain ones, so they should not be kept beyond the current step.
std::vector<WalletWindowBase*> MavrinGui::windows() const {
    std::vector<WalletWindowBase*> out;
    for (const WindowRef& r : windows_)
        if (WalletWindowBase* w = r.get())
            out.push_back(w);
    return out;
}

// An empty path means the last wallet when nothing is open, otherwise the most recently focused
// wallet window. Returns the window, new or reused, or null when no wallet was opened.
WalletWindowBase* MavrinGui::start_new_window(const QString& path_text, const QString& uri) {
    fs::path path = sstr(path_text);
    const std::vector<WalletWindowBase*> open = windows();
    if (path.empty()) {
        if (open.empty()) {
            config_->open_last_wallet();
            path = config_->get_wallet_path();
        } else if (WalletWindowBase* last = last_active_.get();
                   last && std::find(open.begin(), open.end(), last) != open.end()) {
            path = window_path(last);
        }
    }
    // Open windows are compared by path, so the requested one is standardized first; two spellings
    // of one file should not lead to two windows.
    if (!path.empty())
        path = standardize_path(path);
    WalletWindowBase* window = nullptr;
    for (WalletWindowBase* w : open) {
        // The path is still empty here if windows are open but none of them is known as the last
        // active one; the first window then matches.
        if (path.empty() || window_path(w) == path) {
            window = w;
            window->bring_to_top();
            break;
        }
    }
    if (!window) {
        window = open_wallet(path);
        if (!window)
            return nullptr;
    }
    if (!uri.isEmpty())
        pay_to_uri(window, uri);
    window->bring_to_top();
    QMainWindow* widget = window->widget();
    // Clears just the minimized flag and adds the active one, so a maximized window stays
    // maximized.
    widget->setWindowState((widget->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    widget->activateWindow();
    return window;
}

// Tries three sources in turn: a wallet the daemon already holds, the file loaded without a
// password, and the install wizard. Null means the wizard gave no wallet or something failed, and
// a failure has already been shown in a box.
WalletWindowBase* MavrinGui::open_wallet(const fs::path& requested) {
    fs::path path = requested;
    const bool first = windows().empty();
    try {
        if (first)
            warn_if_no_secp(nullptr, {}, true);
        std::shared_ptr<Abstract_Wallet> wallet;
        std::optional<std::string> password;
        if (auto held = daemon_.get_wallet(path)) {
            wallet = held;
        } else {
            try {
                // A null wallet with a reason, as opposed to an exception, leads to the wizard for
                // the same path.
                auto [loaded, reason] = daemon_.load_wallet(path, std::nullopt);
                wallet = loaded;
                if (!wallet)
                    print_error("wallet not loaded:", reason);
            } catch (const std::exception& e) {
                print_error("loading wallet failed:", e.what());
                // With windows already open the error goes to the outer handler and its box. At
                // the first start there is nothing to fall back on, so the wizard runs with a new
                // file name and the file that failed is left alone.
                if (!first)
                    throw;
                path = get_new_wallet_path();
            }
            if (!wallet) {
                auto storage = std::make_unique<WalletStorage>(path, /*manual_upgrades=*/true);
                const auto outcome =
                    parts_.run_install_wizard(*config_, *this, plugins_, std::move(storage));
                if (!outcome || !outcome->wallet)
                    return nullptr;
                // One the daemon already holds for the path is attached already and wins.
                wallet = daemon_.add_wallet(outcome->wallet);
                // Threads are started only if the wizard's wallet was the one taken on; an object
                // the daemon held before is left as it is.
                if (wallet == outcome->wallet) {
                    if (auto network = daemon_.network())
                        wallet->start_threads(network);
                }
                password = outcome->password;
                // Cached for the wallet that add_wallet returned, which may be a different object
                // from the wizard's.
                cache_password(wallet, password);
            }
        }
        return create_window_for_wallet(wallet);
    } catch (const std::exception& e) {
        fmt::print("{}\n", describe_current_exception());
        std::fflush(stdout);
        const auto* unknown = dynamic_cast<const UnknownWalletType*>(&e);
        if (unknown && unknown->wallet_type() == "2fa") {
            const QString service = qstr(url_setting(*config_, "twofactor_service_url"));
            const QString recovery = qstr(url_setting(*config_, "twofactor_recovery_url"));
            // Shown as rich text because of the links, so the configured addresses are escaped
            // before they are put into the HTML. The general error below is shown without that
            // flag, since its text comes from an exception.
            warning(qtr("Error"),
                    qtr("Two-factor wallets co-signed by an outside service are not supported "
                        "for Bitcoin Cash.") +
                        "<br><br>" +
                        qtr("See <a href=\"{service}\">the service's page</a> and <a "
                            "href=\"{recovery}\">the recovery guide</a> for how to recover the "
                            "coins of such a wallet.")
                            .replace("{service}", core::html_escaped(service))
                            .replace("{recovery}", core::html_escaped(recovery)),
                    QMessageBox::Warning, nullptr, true);
        } else {
            warning(qtr("Error"), qtr("Cannot load wallet:") + "\n" + QString::fromUtf8(e.what()),
                    QMessageBox::Critical);
        }
        return nullptr;
    }
}

void MavrinGui::pay_to_uri(WalletWindowBase* window, const QString& uri) {
    // A URI that arrives while another is being handed over (its error box open, say) waits,
    // and a newer one replaces it: a burst from second instances shows one box at a time.
    if (uri_pending_) {
        // While A is being handled, suppose B and then C arrive: B is stored, C replaces it with
        // this message, and the loop below handles C once A is done.
        if (uri_pending_->uri)
            print_error("payment URI dropped: a newer one arrived");
        uri_pending_->window = {QPointer<QMainWindow>(window->widget()), window};
        uri_pending_->uri = uri;
        return;
    }
    uri_pending_.emplace();
    // Resets the pending state on every way out, exceptions included; if it stayed set, all later
    // URIs would be stored and never handled.
    struct Done {
        std::optional<PendingUri>& pending;
        ~Done() { pending.reset(); }
    } done{uri_pending_};
    WindowRef target{QPointer<QMainWindow>(window->widget()), window};
    std::optional<QString> next = uri;
    while (next) {
        // The window may have been closed while its URI was waiting; that URI is then skipped and
        // the loop goes on.
        if (WalletWindowBase* w = target.get())
            w->pay_to_URI(*next);
        target = uri_pending_->window;
        // Empties the slot while reading it, so the loop ends unless yet another URI arrived
        // during the call.
        next = std::exchange(uri_pending_->uri, std::nullopt);
    }
}

WalletWindowBase*
MavrinGui::create_window_for_wallet(const std::shared_ptr<Abstract_Wallet>& wallet) {
    WalletWindowBase* w = parts_.make_wallet_window(*this, wallet);
    // The widget frees itself on closing, which is why the list keeps a guarded pointer beside the
    // plain one.
    w->widget()->setAttribute(Qt::WA_DeleteOnClose);
    windows_.push_back({QPointer<QMainWindow>(w->widget()), w});
    rebuild_tray_menu();
    // Called once the window is in the list and in the tray menu, so a plugin sees a consistent
    // state.
    run_hook(hooks::on_new_window, *w);
    return w;
}

// The window must still be alive here, since the hook and its wallet path are used after it leaves
// the list. Entries whose widget has already gone are removed in the same pass.
void MavrinGui::close_window(WalletWindowBase* window) {
    std::erase_if(windows_,
                  [window](const WindowRef& r) { return r.window == window || !r.widget; });
    rebuild_tray_menu();
    run_hook(hooks::on_close_window, *window);
    gc_timer_->start();
    if (windows_.empty()) {
        // Only the last window to close decides which wallet is remembered for the next start.
        config_->save_last_wallet(window_path(window));
        quit_check();
    }
}

// Windows that have finished their clean-up do not count, even if they are still listed, so they
// cannot hold up the end of the run.
void MavrinGui::quit_check() {
    for (const WindowRef& r : windows_)
        if (WalletWindowBase* w = r.get(); w && !w->cleaned_up())
            return;
    options_.quit();
}

// Works on a copy, because closing a window can remove its entry from the list during the loop.
void MavrinGui::close() {
    const std::vector<WalletWindowBase*> open = windows();
    for (WalletWindowBase* w : open)
        w->close();
}

// For use after the event loop has ended, when a deferred deletion may no longer be carried out.
// Guarded pointers are collected before closing, and whatever is still alive afterwards is deleted
// directly.
void MavrinGui::close_all_windows_now() {
    std::vector<QPointer<QMainWindow>> widgets;
    for (const WindowRef& r : windows_)
        widgets.push_back(r.widget);
    close();
    for (const auto& w : widgets)
        if (w)
            delete w.data();
    windows_.clear();
}

// One entry for each window with a wallet, so two windows of the same type give that type twice.
std::vector<std::optional<std::string>> MavrinGui::window_wallet_types() const {
    std::vector<std::optional<std::string>> types;
    for (WalletWindowBase* w : windows())
        if (auto wallet = w->wallet())
            types.push_back(wallet->wallet_type_name());
    return types;
}

fs::path MavrinGui::get_wallet_folder() { return config_->get_wallet_path().parent_path(); }

fs::path MavrinGui::get_new_wallet_path() {
    const fs::path folder = get_wallet_folder();
    return folder / get_new_wallet_name(folder);
}

// `now` is null when the focus leaves the application, and a dialog's top-level window is not a
// wallet window. In both cases the last active wallet window is kept, which start_new_window
// relies on.
void MavrinGui::on_focus_changed(QWidget* now) {
    if (!now)
        return;
    auto* top = dynamic_cast<WalletWindowBase*>(now->window());
    if (!top)
        return;
    for (const WindowRef& r : windows_)
        if (r.get() == top)
            last_active_ = r;
}

// Handles a URL opened through the system, an event Qt sends on macOS, by giving it to the first
// window. With no window open the event is passed on unhandled.
bool MavrinGui::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FileOpen) {
        const std::vector<WalletWindowBase*> open = windows();
        if (!open.empty()) {
            pay_to_uri(open.front(), static_cast<QFileOpenEvent*>(event)->url().toString());
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------
// Tray

QMenu* MavrinGui::build_tray_menu() {
    std::vector<TrayWindowEntry> entries;
    for (const WindowRef& r : windows_) {
        WalletWindowBase* w = r.get();
        if (!w)
            continue;
        // The menu can outlive a window, so each action checks this guarded pointer before it uses
        // the plain one.
        QPointer<QMainWindow> alive = r.widget;
        entries.push_back({qstr(window_path(w).filename().string()),
                           [alive, w] {
                               if (alive)
                                   w->show_or_hide();
                           },
                           [alive, w] {
                               if (alive)
                                   w->close();
                           }});
    }
    TrayActions actions;
    actions.toggle_dark_icon = [this] { toggle_tray_icon(); };
    actions.check_for_updates = [this] { show_update_checker(nullptr); };
    actions.exit = [this] { close(); };
    return qt::build_tray_menu(entries, actions);
}

// The new menu is in place before the old one is released. Release is deferred because the call
// may come from an action of the old menu: its close entry closes a window, which leads to
// close_window and back here.
void MavrinGui::rebuild_tray_menu() {
    if (!tray_)
        return;
    QMenu* old = tray_->contextMenu();
    tray_->setContextMenu(build_tray_menu());
    if (old) {
        old->clear();
        old->deleteLater();
    }
}

void MavrinGui::toggle_tray_icon() {
    dark_icon_ = !dark_icon_;
    config_->set_key("dark_icon", dark_icon_, true);
    tray_->setIcon(QIcon(tray_icon_path(dark_icon_)));
}

// If all windows are hidden they are all shown, otherwise all are hidden. With three windows of
// which one is hidden, the first double click hides the other two and the next one shows all
// three.
void MavrinGui::tray_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::DoubleClick)
        return;
    const std::vector<WalletWindowBase*> open = windows();
    const bool all_hidden =
        std::all_of(open.begin(), open.end(), [](WalletWindowBase* w) { return w->is_hidden(); });
    for (WalletWindowBase* w : open) {
        if (all_hidden)
            w->bring_to_top();
        else
            w->hide();
    }
}

// A callback in the options replaces the tray message altogether. Otherwise the message asks for
// 20 seconds and uses the window icon, or the standard information icon if there is none.
void MavrinGui::notify(const QString& message) {
    if (options_.notify) {
        options_.notify(message);
        return;
    }
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull()) {
        tray_->showMessage(QStringLiteral("Zelvar"), message, QSystemTrayIcon::Information, 20000);
        return;
    }
    tray_->showMessage(QStringLiteral("Zelvar"), message, icon, 20000);
}

// ---------------------------------------------------------------------------------------------
// Network dialog and updates

void MavrinGui::show_network_dialog(QWidget* parent, const QString& jumpto) {
    // The dialog is built on first use and then kept; later calls refresh it through on_update,
    // when provided, and raise it. In offline mode the user gets the offline warning instead.
    const auto network = daemon_.network();
    if (!network) {
        warn_if_no_network(parent);
        return;
    }
    if (!nd_) {
        nd_handle_ = parts_.make_network_dialog(network, config_);
        nd_ = nd_handle_.widget;
    } else if (nd_handle_.on_update) {
        nd_handle_.on_update();
    }
    run_hook(hooks::on_network_dialog, nd_handle_.dialog);
    nd_->show();
    nd_->raise();
    if (!jumpto.isEmpty() && nd_handle_.jumpto)
        nd_handle_.jumpto(jumpto);
}

// Created on the first call and reused after that. If the address or the signers are placeholders
// the checker gets an explanatory text, and the missing address is reported ahead of the missing
// signers.
UpdateChecker* MavrinGui::update_checker() {
    if (update_checker_)
        return update_checker_;
    UpdateCheckerOptions checker;
    checker.url = url_setting(*config_, "update_check_url");
    checker.download_url = url_setting(*config_, "update_download_url");
    checker.signers = options_.update_signers.value_or(VERSION_ANNOUNCEMENT_SIGNING_ADDRESSES());
    if (is_placeholder_url(checker.url))
        checker.not_configured = _("No release announcement address is configured. Set "
                                   "\"update_check_url\" in the configuration to turn update "
                                   "checks on.");
    else if (only_placeholder_signers(checker.signers))
        checker.not_configured = _("This build has no release signing addresses, so no release "
                                   "announcement could be believed.");
    // Holds its own reference to the configuration and reads it when called, so a change of the
    // Tor setting or the proxy counts without building the checker again.
    checker.refuse_reason = [config = config_]() -> std::optional<std::string> {
        // Never sent directly while the user waits for Tor.
        if (json_truthy(config->get("tor_use")) && !get_process_proxy())
            return "update check skipped: proxy not ready";
        return std::nullopt;
    };
    update_checker_ = new UpdateChecker(std::move(checker));
    connect(update_checker_, &UpdateChecker::got_new_version, this,
            [this](const QString& v) { on_new_version(v); });
    return update_checker_;
}

void MavrinGui::show_update_checker(QWidget* parent, bool skip_check) {
    if (warn_if_no_network(parent))
        return;
    UpdateChecker* checker = update_checker();
    checker->show();
    checker->raise();
    checker->activateWindow();
    if (!skip_check)
        checker->do_check();
}

void MavrinGui::on_new_version(const QString& version) {
    new_version_available_ = version;
    emit update_available_signal(true);
    notify(qtr("A new version of Zelvar is available: {}").replace("{}", version));
}

bool MavrinGui::has_auto_update_check() const {
    return json_truthy(config_->get("auto_update_check", true));
}

void MavrinGui::set_auto_update_check(bool on) {
    // An unchanged value returns early, so that setting it again does not restart the timer and
    // push the next check back.
    if (on == has_auto_update_check())
        return;
    config_->set_key("auto_update_check", on, true);
    if (on)
        start_auto_update_timer(false);
    else
        stop_auto_update_timer();
}

// The first period after the start has its own length; on_auto_update_timeout then calls this
// again with false to switch to the regular one.
void MavrinGui::start_auto_update_timer(bool first_run) {
    update_first_run_ = first_run;
    const auto period =
        first_run ? options_.timings.first_update_check : options_.timings.update_period;
    update_checker_timer_->start(period);
    print_error(fmt::format("Auto update check: interval set to {} seconds", seconds_of(period)));
}

void MavrinGui::stop_auto_update_timer() {
    update_checker_timer_->stop();
    print_error("Auto update check: disabled");
}

// The recent-check limit is held in milliseconds and passed in seconds, so 1500 becomes 1.5. The
// switch to the regular period happens whether or not a check was made, so an offline start does
// not stay on the first interval.
void MavrinGui::on_auto_update_timeout() {
    if (!daemon_.network()) {
        print_error("Offline mode; update check skipped");
    } else if (!update_checker()->did_check_recently(double(options_.timings.recent_check.count()) /
                                                     1000.0)) {
        update_checker()->do_check();
    }
    if (update_first_run_)
        start_auto_update_timer(false);
}

// ---------------------------------------------------------------------------------------------
// Settings and warnings

bool MavrinGui::is_cashaddr() const { return json_truthy(config_->get("show_cashaddr", true)); }

// Without an argument the current value is flipped. The setting and the program-wide switch are
// both updated before the signal, so receivers that redraw addresses already get the new format.
void MavrinGui::toggle_cashaddr(std::optional<bool> on) {
    const bool value = on.value_or(!is_cashaddr());
    if (value == is_cashaddr())
        return;
    config_->set_key("show_cashaddr", value, true);
    Address::show_cashaddr(value);
    emit cashaddr_toggled_signal();
}

bool MavrinGui::is_cashaddr_status_button_hidden() const {
    return json_truthy(config_->get("hide_cashaddr_button", false));
}

void MavrinGui::set_cashaddr_status_button_hidden(bool hidden) {
    if (hidden == is_cashaddr_status_button_hidden())
        return;
    config_->set_key("hide_cashaddr_button", hidden, true);
    emit cashaddr_status_button_hidden_signal(hidden);
}

// True means the reader cannot be used. With `show_warning` false the function only answers and
// opens no box.
bool MavrinGui::warn_if_cant_import_qrreader(QWidget* parent, bool show_warning) {
    // The camera scanner is a module of its own, opened here on first use; it reads nothing
    // without the decoder's library, which is loaded at run time too.
    QString error;
    try {
        // Called for its side effect: the returned module is ignored, and an exception while
        // loading it supplies the error text.
        static_cast<void>(options_.camera ? options_.camera() : camera_module());
    } catch (const std::exception& e) {
        error = qstr(e.what());
    }
    if (error.isEmpty()) {
        const auto library = options_.qr_library ? options_.qr_library() : zbar_library();
        if (library)
            return false;
        error = QStringLiteral("Zbar library not found");
    }
    if (show_warning)
        warning(qtr("QR Reader Error"),
                qtr("The QR reader failed to load. This may happen with an older installation of "
                    "the toolkit that lacks its multimedia module, or when the QR decoding "
                    "library (zbar) is not installed.") +
                    "\n\n" + qtr("Detailed error: ") + error,
                QMessageBox::Warning, parent);
    return true;
}

// True means offline, with the box already shown, so callers simply return.
bool MavrinGui::warn_if_no_network(QWidget* parent) {
    if (daemon_.network())
        return false;
    warning(qtr("Offline"),
            qtr("You are using Zelvar in offline mode; restart Zelvar if you want to get "
                "connected"),
            QMessageBox::Warning, parent, true);
    return true;
}

// The result tells whether the fast library is missing, not whether a box appeared: with `relaxed`
// and the "relaxwarn" setting the box is left out but the answer is still true.
bool MavrinGui::warn_if_no_secp(QWidget* parent, const QString& message, bool relaxed) {
    if (is_using_fast_ecc())
        return false;
    if (relaxed && json_truthy(config_->get("relaxwarn")))
        return true;
    const QString text =
        (message.isEmpty()
             ? qtr("The secp256k1 library was not found on this system. Elliptic-curve "
                   "operations will run in a slow fallback mode.")
             : message) +
        "<br><br>" +
        qtr("Please visit this page for instructions on how to correct the situation:") +
        "<br><br><a href=\"" + core::html_escaped(qstr(url_setting(*config_, "secp_howto_url"))) +
        "\">" + qtr("Zelvar Secp Mini-HOWTO") + "</a>";
    warning(qtr("Missing libsecp256k1"), text, QMessageBox::Warning, parent, true);
    return true;
}

// An icon value outside the known ones becomes a warning. A parent with its own message box
// support shows the box itself; otherwise it goes through the common prompts, and blocks the whole
// application when there is no parent.
void MavrinGui::warning(const QString& title, const QString& message, QMessageBox::Icon icon,
                        QWidget* parent, bool rich_text) {
    switch (icon) {
    case QMessageBox::NoIcon:
    case QMessageBox::Information:
    case QMessageBox::Warning:
    case QMessageBox::Critical:
    case QMessageBox::Question:
        break;
    default:
        icon = QMessageBox::Warning;
    }
    MsgBoxSpec spec;
    spec.icon = icon;
    spec.title = title;
    spec.text = message;
    spec.rich_text = rich_text;
    if (MessageBoxMixin* mixin = message_box_mixin(parent)) {
        mixin->msg_box(spec);
        return;
    }
    spec.parent = parent;
    spec.app_modal = parent == nullptr;
    prompts().message_box(spec);
}

void MavrinGui::cache_password(const std::shared_ptr<Abstract_Wallet>& wallet,
                               std::optional<std::string> password) {
    password_cache_.cache_password(wallet, std::move(password));
}

std::optional<std::string>
MavrinGui::get_cached_password(const std::shared_ptr<Abstract_Wallet>& wallet) {
    return password_cache_.get_cached_password(wallet);
}

// ---------------------------------------------------------------------------------------------
// QtInterface

QtInterface::QtInterface(std::shared_ptr<SimpleConfig> config, std::unique_ptr<DaemonFacade> daemon,
                         std::shared_ptr<Plugins> plugins, GuiParts parts)
    : config_(std::move(config)), daemon_(std::move(daemon)), plugins_(std::move(plugins)),
      parts_(std::move(parts)) {}

// The order matters: the language comes first because run_post_creation derives the layout
// direction from it, the platform set-up has to precede the application object, and the controller
// lives in an inner block so that it is destroyed before that object.
void QtInterface::main() {
    set_language(json_string(config_->get("language")));
    AppearanceSetup look;
    look.platform = current_platform();
    look.data_dir = interface_data_dir();
    look.steps = pre_application_setup(*config_, look.platform, look.data_dir);
    // The application object keeps references to both for its whole life.
    static std::vector<std::string> args = process_arguments();
    // The pointers refer to the strings in `args`, which therefore must not change afterwards. The
    // closing null is not counted: three arguments give four entries and an argc of 3.
    static std::vector<char*> argv = [] {
        std::vector<char*> out;
        for (std::string& a : args)
            out.push_back(a.data());
        out.push_back(nullptr);
        return out;
    }();
    static int argc = int(argv.size()) - 1;
    std::unique_ptr<ZelvarApplication> app;
    try {
        app = std::make_unique<ZelvarApplication>(argc, argv.data());
    } catch (...) {
        // The queued commands still run when the application object could not be created, so a
        // preference written beforehand is removed again; then the error goes on to the caller.
        run_post_creation(look.steps, nullptr);
        throw;
    }
    run_post_creation(look.steps, app.get());
    {
        MavrinGuiOptions options;
        options.appearance = std::move(look);
        MavrinGui gui(config_, *daemon_, plugins_, parts_, std::move(options));
        {
            MutexLock g(mutex_);
            gui_ = &gui;
        }
        // Withdraws the pointer before the controller is destroyed, also when main() throws.
        // new_window uses the pointer under the same mutex, so it either finishes its call first
        // or finds null.
        struct Clear {
            QtInterface& self;
            ~Clear() {
                MutexLock g(self.mutex_);
                self.gui_ = nullptr;
            }
        };
        {
            Clear clear{*this};
            gui.main();
            gui.close_all_windows_now();
        }
    }
    app.reset();
}

// None means the request was passed on, not that a wallet was opened; a text is the error to
// report. The empty path leaves the choice of wallet to start_new_window.
std::optional<std::string> QtInterface::new_window(const std::optional<std::string>& url) {
    MutexLock g(mutex_);
    if (!gui_)
        return "error: the desktop interface is closing";
    gui_->new_window(QString(), qstr(url.value_or("")));
    return std::nullopt;
}

} // namespace zelvar::qt
