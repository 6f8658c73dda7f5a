// The two entry points of the desktop module, which the program's loader (zelvar_gui/qt_loader)
// looks up by name after mapping it.

#include <cstdlib>
#include <memory>

#include "zelvar/base/hooks.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/plugin_abi.h"
#include "zelvar/commands/daemon.h"
#include "zelvar/commands/entry.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/urls.h"
#include "zelvar_gui/qt/module_parts.h"
#include "zelvar_gui/qt/network/network_dialog.h"
#include "zelvar_gui/qt/network/network_view.h"
#include "zelvar_gui/qt/window/main_window.h"
#include "zelvar_gui/qt/wizard/install_wizard.h"

namespace zelvar::qt {

namespace {

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Without a display the toolkit would abort the process while building the application.
void require_display() {
    if (!env_set("QT_QPA_PLATFORM") && !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY"))
        throw ExitRequest{1, _("No display found: set DISPLAY, or QT_QPA_PLATFORM=offscreen for a "
                               "display-less run.")};
}

} // namespace

GuiParts gui_parts(const std::shared_ptr<SimpleConfig>& config,
                   std::function<void(InstallWizard&)> before_wizard) {
    GuiParts parts;
    parts.run_install_wizard =
        [before_wizard](SimpleConfig& cfg, MavrinGui&, const std::shared_ptr<Plugins>& plugins,
                        std::unique_ptr<WalletStorage> storage) -> std::optional<WizardOutcome> {
        // The controller owns the configuration and outlives the wizard.
        std::shared_ptr<SimpleConfig> shared(std::shared_ptr<SimpleConfig>(), &cfg);
        InstallWizard wizard(shared, plugins, std::move(storage),
                             url_setting(cfg, "issue_tracker_url"));
        if (before_wizard)
            before_wizard(wizard);
        auto outcome = wizard.run_and_get_wallet();
        wizard.terminate();
        return outcome;
    };
    parts.run_first_run_network_question = [config](const std::shared_ptr<Network>& network) {
        InstallWizard wizard(config, nullptr, nullptr);
        const bool answered = wizard.init_network(network);
        wizard.terminate();
        return answered;
    };
    parts.make_wallet_window =
        [config](MavrinGui& gui, std::shared_ptr<Abstract_Wallet> wallet) -> WalletWindowBase* {
        MavrinWindow::Services services;
        if (auto network = gui.daemon().network())
            services.network = std::make_shared<NetworkViewImpl>(network, config);
        services.fx = gui.daemon().fx();
        services.stop_wallet = [&gui](const std::filesystem::path& p) {
            gui.daemon().stop_wallet(p);
        };
        services.delete_wallet = [&gui](const std::filesystem::path& p) {
            return gui.daemon().delete_wallet(p);
        };
        return new MavrinWindow(gui, std::move(wallet), std::move(services));
    };
    parts.make_network_dialog = [](const std::shared_ptr<Network>& network,
                                   const std::shared_ptr<SimpleConfig>& config) {
        NetworkDialog* dialog = make_network_dialog(network, config);
        NetworkDialogHandle handle;
        handle.dialog = dialog;
        handle.widget = dialog;
        handle.on_update = [dialog] { dialog->on_update(); };
        handle.jumpto = [dialog](const QString& tab) { dialog->jumpto(tab.toStdString()); };
        return handle;
    };
    return parts;
}

} // namespace zelvar::qt

#define ZELVAR_QT_EXPORT extern "C" __attribute__((visibility("default")))

ZELVAR_QT_EXPORT const char* zelvar_qt_build_id() { return ZELVAR_BUILD_ID; }

ZELVAR_QT_EXPORT zelvar::GuiBase*
zelvar_qt_create(const std::shared_ptr<zelvar::SimpleConfig>& config, zelvar::Daemon& daemon,
                 const std::shared_ptr<zelvar::Plugins>& plugins) {
    zelvar::qt::require_display();
    return new zelvar::qt::QtInterface(config, zelvar::qt::daemon_facade(daemon), plugins,
                                       zelvar::qt::gui_parts(config));
}

// The address of one of the core's hook objects as the module's code sees it: the tests compare
// it with the program's, since a second copy of the core's globals would split the process.
ZELVAR_QT_EXPORT const void* zelvar_qt_hook_probe() { return &zelvar::hooks::init_keystore; }
