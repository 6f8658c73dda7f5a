#pragma once
// The desktop application: the Qt application object, the controller that owns the wallet
// windows, the tray icon, the refresh and update timers, the crash hook and the password cache,
// and the interface object the daemon starts.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/commands/daemon.h"
#include "zelvar_gui/qt/app/appearance.h"
#include "zelvar_gui/qt/app/password_cache.h"

class QMainWindow;
class QMenu;
class QSocketNotifier;
class QTimer;

namespace zelvar {
struct ZbarLibrary;
class Abstract_Wallet;
class FxThread;
class Network;
class Plugins;
class SimpleConfig;
class WalletStorage;
} // namespace zelvar

namespace zelvar::qt {

struct CameraModule;
class MainThreadDispatch;
class NetworkDialog;
class UpdateChecker;
class WalletWindowBase;

// The GUI thread's failures meet the crash hook here, nested event loops included.
class ZelvarApplication : public QApplication {
    Q_OBJECT
  public:
    ZelvarApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

// What the controller needs of the daemon.
class DaemonFacade {
  public:
    virtual ~DaemonFacade() = default;
    // Empty offline.
    virtual std::shared_ptr<Network> network() const = 0;
    virtual std::shared_ptr<Abstract_Wallet>
    get_wallet(const std::filesystem::path& path) const = 0;
    // The wallet, or none with the reason; a wrong password raises InvalidPassword.
    virtual std::pair<std::shared_ptr<Abstract_Wallet>, std::string>
    load_wallet(const std::filesystem::path& path, const std::optional<std::string>& password) = 0;
    // The wallet held for its path from now on (one already held wins).
    virtual std::shared_ptr<Abstract_Wallet>
    add_wallet(const std::shared_ptr<Abstract_Wallet>& wallet) = 0;
    // Stops the wallet's threads and forgets it; deletes its file (whether one was removed).
    virtual void stop_wallet(const std::filesystem::path&) {}
    virtual bool delete_wallet(const std::filesystem::path&) { return false; }
    // The exchange-rate service, when there is one.
    virtual std::shared_ptr<FxThread> fx() const { return nullptr; }
};

// The daemon itself behind the facade.
std::unique_ptr<DaemonFacade> daemon_facade(Daemon& daemon);

struct WizardOutcome {
    std::shared_ptr<Abstract_Wallet> wallet;
    std::optional<std::string> password;
};

class MavrinGui;

// The shown network dialog, as the controller drives it.
struct NetworkDialogHandle {
    NetworkDialog* dialog = nullptr;
    QWidget* widget = nullptr;
    std::function<void()> on_update;
    std::function<void(const QString& tab)> jumpto;
};

// The windows the controller builds, from the desktop module (gui_parts); every part is
// required where the controller reaches it (tests fill only the ones their paths use).
struct GuiParts {
    std::function<WalletWindowBase*(MavrinGui&, std::shared_ptr<Abstract_Wallet>)>
        make_wallet_window;
    // None when the user cancelled.
    std::function<std::optional<WizardOutcome>(
        SimpleConfig&, MavrinGui&, const std::shared_ptr<Plugins>&, std::unique_ptr<WalletStorage>)>
        run_install_wizard;
    // False when the user cancelled or went back.
    std::function<bool(const std::shared_ptr<Network>&)> run_first_run_network_question;
    std::function<NetworkDialogHandle(const std::shared_ptr<Network>&,
                                      const std::shared_ptr<SimpleConfig>&)>
        make_network_dialog;
};

struct GuiTimings {
    std::chrono::milliseconds refresh{500};
    std::chrono::milliseconds gc{500};
    std::chrono::milliseconds first_update_check{10000};
    std::chrono::milliseconds update_period{std::chrono::hours(4)};
    std::chrono::milliseconds password_expiry{10000};
    std::chrono::milliseconds recent_check{10000};
};

// What the toolkit set-up before the application object collected, for the steps after it.
struct AppearanceSetup {
    PostCreationSteps steps;
    Platform platform;
    std::filesystem::path data_dir;
};

struct MavrinGuiOptions {
    GuiTimings timings;
    // Absent in tests: no fonts, icon or theme are applied.
    std::optional<AppearanceSetup> appearance;
    // The release signers (default: the built-in ones).
    std::optional<std::vector<Address>> update_signers;
    // Ends the event loop (default QCoreApplication::quit).
    std::function<void()> quit;
    // Shows a notice to the user (default: the tray icon's message).
    std::function<void(const QString&)> notify;
    // The QR decoder's library (default: the one this process loads; null when missing).
    std::function<std::shared_ptr<const ZbarLibrary>()> qr_library;
    // The camera scanner's module (default camera_module(); throws CameraModuleError when it
    // cannot be used).
    std::function<const CameraModule&()> camera;
};

// A wallet window as the list holds it: the raw pointer is used only while the widget lives.
struct WindowRef {
    QPointer<QMainWindow> widget;
    WalletWindowBase* window = nullptr;
    WalletWindowBase* get() const { return widget ? window : nullptr; }
};

class MavrinGui : public QObject, public PrintError {
    Q_OBJECT
  public:
    static MavrinGui* instance;

    // Builds everything but the event loop; the application object must exist.
    MavrinGui(std::shared_ptr<SimpleConfig> config, DaemonFacade& daemon,
              std::shared_ptr<Plugins> plugins, GuiParts parts, MavrinGuiOptions options = {});
    ~MavrinGui() override;

    // The start-up sequence and the event loop; returns at once when start-up is cancelled.
    void main();

    // Any thread.
    void new_window(const QString& path, const QString& uri = {});
    WalletWindowBase* start_new_window(const QString& path, const QString& uri);
    WalletWindowBase* create_window_for_wallet(const std::shared_ptr<Abstract_Wallet>& wallet);
    void close_window(WalletWindowBase* window);
    void close();
    std::filesystem::path get_wallet_folder();
    std::filesystem::path get_new_wallet_path();

    void show_network_dialog(QWidget* parent, const QString& jumpto = {});
    void show_update_checker(QWidget* parent, bool skip_check = false);
    void on_new_version(const QString& version);
    bool has_auto_update_check() const;
    void set_auto_update_check(bool on);
    bool is_cashaddr() const;
    void toggle_cashaddr(std::optional<bool> on = std::nullopt);
    bool is_cashaddr_status_button_hidden() const;
    void set_cashaddr_status_button_hidden(bool hidden);

    bool warn_if_cant_import_qrreader(QWidget* parent, bool show_warning = true);
    bool warn_if_no_network(QWidget* parent);
    bool warn_if_no_secp(QWidget* parent = nullptr, const QString& message = {},
                         bool relaxed = false);
    void warning(const QString& title, const QString& message,
                 QMessageBox::Icon icon = QMessageBox::Warning, QWidget* parent = nullptr,
                 bool rich_text = false);
    void notify(const QString& message);

    void cache_password(const std::shared_ptr<Abstract_Wallet>& wallet,
                        std::optional<std::string> password);
    std::optional<std::string> get_cached_password(const std::shared_ptr<Abstract_Wallet>& wallet);

    // The tray's menu for the current windows, parentless.
    QMenu* build_tray_menu();
    // The wallet kinds of the live windows, for crash reports.
    std::vector<std::optional<std::string>> window_wallet_types() const;
    // Closes every window and frees it now (the end of the run).
    void close_all_windows_now();

    SimpleConfig& config() { return *config_; }
    DaemonFacade& daemon() { return daemon_; }
    const std::shared_ptr<Plugins>& plugins() const { return plugins_; }
    QTimer* timer() const { return timer_; }
    QSystemTrayIcon* tray() const { return tray_; }
    // Built on first use.
    UpdateChecker* update_checker();
    QTimer* update_checker_timer() const { return update_checker_timer_; }
    std::vector<WalletWindowBase*> windows() const;
    std::optional<QString> new_version_available() const { return new_version_available_; }
    std::string diagnostic_name() const override { return "gui.qt.MavrinGui"; }

  signals:
    void new_window_signal(const QString& path, const QString& uri);
    void update_available_signal(bool available);
    void cashaddr_toggled_signal();
    void cashaddr_status_button_hidden_signal(bool hidden);
    void shutdown_signal();
    void do_in_main_thread_signal(const std::function<void()>& call);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void rebuild_tray_menu();
    void tray_activated(QSystemTrayIcon::ActivationReason reason);
    void toggle_tray_icon();
    void on_focus_changed(QWidget* now);
    void quit_check();
    void start_auto_update_timer(bool first_run);
    void stop_auto_update_timer();
    void on_auto_update_timeout();
    void install_shutdown_signals();
    void restore_shutdown_signals();
    void on_about_to_quit();
    void show_load_failure();
    WalletWindowBase* open_wallet(const std::filesystem::path& path);
    void pay_to_uri(WalletWindowBase* window, const QString& uri);

    std::shared_ptr<SimpleConfig> config_;
    DaemonFacade& daemon_;
    std::shared_ptr<Plugins> plugins_;
    GuiParts parts_;
    MavrinGuiOptions options_;
    MainThreadDispatch* dispatch_ = nullptr;
    std::vector<WindowRef> windows_;
    WindowRef last_active_;
    QTimer* timer_ = nullptr;
    QTimer* gc_timer_ = nullptr;
    QPointer<QWidget> nd_;
    NetworkDialogHandle nd_handle_;
    QSystemTrayIcon* tray_ = nullptr;
    bool dark_icon_ = false;
    UpdateChecker* update_checker_ = nullptr;
    QTimer* update_checker_timer_ = nullptr;
    bool update_first_run_ = false;
    std::optional<QString> new_version_available_;
    PasswordCache password_cache_;
    // Set while a payment URI is handed to a window: the one that waits for its turn.
    struct PendingUri {
        WindowRef window;
        std::optional<QString> uri;
    };
    std::optional<PendingUri> uri_pending_;
    QSocketNotifier* signal_notifier_ = nullptr;
    bool signals_installed_ = false;
};

// The interface object the daemon runs: it builds the application object and the controller
// on the main thread and takes window requests from the daemon's RPC thread.
class QtInterface : public GuiBase {
  public:
    QtInterface(std::shared_ptr<SimpleConfig> config, std::unique_ptr<DaemonFacade> daemon,
                std::shared_ptr<Plugins> plugins, GuiParts parts);
    void main() override;
    bool supports_new_window() const override { return true; }
    std::optional<std::string> new_window(const std::optional<std::string>& url) override
        EXCLUDES(mutex_);

  private:
    std::shared_ptr<SimpleConfig> config_;
    std::unique_ptr<DaemonFacade> daemon_;
    std::shared_ptr<Plugins> plugins_;
    GuiParts parts_;
    Mutex mutex_;
    // Set while the controller lives; cleared before it goes.
    MavrinGui* gui_ GUARDED_BY(mutex_) = nullptr;
};

// The process's own command line, which the application object is built from, so that the
// toolkit sees the program's name and its own options; "zelvar" alone where the system does
// not tell.
std::vector<std::string> process_arguments();

} // namespace zelvar::qt
