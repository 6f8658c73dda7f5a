/*
 * Puts the Trezor plug-in's prompts and waiting on a Qt desktop. Handlers start without a fixed
 * window or over the wizard's, and load_wallet later binds those of device key stores to the
 * wallet's window. Initialisation moves device work to a worker thread while nested event loops
 * keep the GUI alive, and the worker is joined before the step returns.
 */
#include "zelvar_plugins/trezor/qt/plugin_qt.h"

#include <atomic>
#include <thread>

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QVBoxLayout>

#include "zelvar/base/i18n.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/window/main_window.h"
#include "zelvar_gui/qt/wizard/install_wizard.h"
#include "zelvar_plugins/hw_wallet/qt/init_settings.h"

namespace zelvar::plugins::hw_wallet::qt {

void HwPluginQtBase::load_wallet(Abstract_Wallet& wallet, zelvar::qt::MavrinWindow& window) {
    // Handlers get a weak pointer, so a binding does not keep a closed wallet alive.
    std::weak_ptr<Abstract_Wallet> weak = window.wallet();
    for (KeyStore* k : wallet.get_keystores()) {
        auto* hw = dynamic_cast<Hardware_KeyStore*>(k);
        // Other software key stores and devices of another kind are skipped, so each plug-in binds
        // only its own handlers.
        if (!hw || hw->hw_type() != keystore_type_)
            continue;
        if (auto* handler = dynamic_cast<QtHandler*>(hw->handler.get()))
            handler->bind(&window, weak);
    }
}

QWidget* HwPluginQtBase::wizard_widget(BaseWizard& wizard) {
    // Matches by the flow's address, so with several wizards open the one running this flow is
    // found. It walks Qt's widgets and therefore belongs on the GUI thread.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* iw = dynamic_cast<zelvar::qt::InstallWizard*>(w); iw && iw->flow() == &wizard)
            return iw;
    return nullptr;
}

} // namespace zelvar::plugins::hw_wallet::qt

namespace zelvar::plugins::trezor::qt {

using hw_wallet::qt::QtHandler;
using hw_wallet::qt::QtWizardLoop;

TrezorPluginQt::TrezorPluginQt(const std::shared_ptr<Plugins>& parent,
                               std::shared_ptr<SimpleConfig> config, std::string name,
                               std::shared_ptr<hw::DeviceLibrary> library)
    : TrezorPlugin(parent, std::move(config), std::move(name), std::move(library)),
      HwPluginQtBase(TREZOR_HW_TYPE) {
    add_hook(hooks::load_wallet_window, &TrezorPluginQt::on_load_wallet);
}

void TrezorPluginQt::on_load_wallet(Abstract_Wallet& wallet, zelvar::qt::MavrinWindow& window) {
    load_wallet(wallet, window);
}

std::shared_ptr<hw::HwPromptHandler> TrezorPluginQt::create_handler(hw::HandlerParent&) {
    // Its dialogs take the active window (the window or wizard asking) at prompt time.
    return QtHandler::create(nullptr, device);
}

std::shared_ptr<hw::HwPromptHandler> TrezorPluginQt::keystore_handler() {
    // No window yet: the dialogs take the active window until load_wallet binds one.
    return QtHandler::create(nullptr, device);
}

std::shared_ptr<hw::HwPromptHandler> TrezorPluginQt::wizard_handler(BaseWizard& wizard) {
    return QtHandler::create(wizard_widget(wizard), device);
}

hw::TrezorInitSettings TrezorPluginQt::request_trezor_init_settings(hw::HandlerParent&, int method,
                                                                    const std::string& model) {
    // The parent passed in is unused; the dialog opens over whichever window is active.
    return hw_wallet::qt::run_init_settings_dialog(QApplication::activeWindow(), method, model,
                                                   MAX_LABEL_LEN);
}

void TrezorPluginQt::run_device_step(BaseWizard&, const std::function<void()>& fn) {
    hw_wallet::qt::run_device_step(fn);
}

std::optional<int> TrezorPluginQt::choose_init_method(BaseWizard& wizard, hw::HwPromptHandler&) {
    const std::string message =
        fmt::format(fmt::runtime(_("Choose how you want to initialize your {}.")), device) +
        "\n\n" +
        _("Either method is secure since no secret information will be entered into your "
          "computer.");
    // Each choice carries its method value, so unlike in the base class the order of the entries
    // does not matter.
    const std::vector<WizardChoice> choices{
        {int64_t(TIM_NEW), _("Let the device generate a completely new seed randomly")},
        {int64_t(TIM_RECOVER), _("Recover from a seed you have previously written down")}};
    std::optional<int> method;
    // The callback fills a local that is read right after, so the dialog has to finish before
    // choice_dialog returns. No arguments leave method empty, which initialize_device treats as a
    // cancel.
    wizard.ui.choice_dialog(_("Initialize Device"), message, choices, [&](WizardArgs args) {
        if (!args.empty())
            if (const auto* v = std::get_if<int64_t>(&args[0]))
                method = int(*v);
    });
    return method;
}

int TrezorPluginQt::run_init_loop(BaseWizard& wizard, hw::HwPromptHandler& handler,
                                  const std::function<void(hw::WizardLoop&)>& work) {
    // The first loop waits for an outcome, the second for the worker's real end; after a cancel
    // these can be far apart.
    QEventLoop loop, join_loop;
    auto ender = std::make_shared<QtWizardLoop>(&loop);
    QtWizardLoop join_ender(&join_loop);
    handler.loops = {ender};
    struct Detach {
        hw::HwPromptHandler& h;
        ~Detach() { h.loops.clear(); }
    } detach{handler};
    // Closing the wizard ends the wait as a cancel.
    QWidget* wizard_window = wizard_widget(wizard);
    QMetaObject::Connection closed;
    if (auto* dialog = dynamic_cast<QDialog*>(wizard_window))
        closed = QObject::connect(dialog, &QDialog::finished, &loop, [&loop] { loop.exit(2); });
    std::atomic<bool> done{false};
    // Owned by this step and joined below: it never outlives the loops it ends.
    std::thread worker([&] {
        work(*ender);
        // Set after the work but before join_loop is told to end, so the GUI thread can see that
        // no second wait is needed.
        done = true;
        join_ender.exit(0);
    });
    const int code = loop.exec();
    QObject::disconnect(closed);
    // The worker ends the first loop from inside work, so done may still be false after a success.
    // That is why the device is cancelled only for a non-zero code.
    if (!done) {
        // After a cancel the worker still reads the device's answer.
        if (code != 0)
            if (auto* qt_handler = dynamic_cast<QtHandler*>(&handler))
                qt_handler->cancel_device();
        QDialog wait(wizard_window);
        wait.setWindowTitle(zelvar::qt::qtr("Please wait"));
        auto* vbox = new QVBoxLayout(&wait);
        vbox->addWidget(new QLabel(zelvar::qt::qtr("Please wait…")));
        wait.show();
        // Tested again because the worker may have finished while the dialog was being built.
        // Running a loop here, instead of joining at once, keeps the window painted and events
        // handled.
        if (!done)
            join_loop.exec();
        wait.hide();
    }
    // Also needed when done is already true: the worker may still be inside join_ender.exit, which
    // uses objects on this stack.
    worker.join();
    return code;
}

std::shared_ptr<BasePlugin> make_trezor_plugin_qt(const std::shared_ptr<Plugins>& parent,
                                                  const std::shared_ptr<SimpleConfig>& config,
                                                  const std::string& name) {
    // No library is passed, so the base constructor falls back to the built-in one.
    return std::make_shared<TrezorPluginQt>(parent, config, name);
}

} // namespace zelvar::plugins::trezor::qt
