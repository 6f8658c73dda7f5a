/*
 * Shows the state of the udev rules for hardware wallets and changes it by running scripts as
 * root. The wanted rules text is generated anew from the device ids whenever it is needed, and the
 * same generator feeds both the status check and the install script, so the two agree on what
 * counts as current. Each click runs its script, then refreshes the status and button states, then
 * reports the outcome. The environment and the process runner are passed in, so both can be
 * replaced from outside.
 */
#include "zelvar_gui/qt/dialogs/hw_rules_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "zelvar/base/plugins.h"
#include "zelvar/wallet/device_mgr.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

std::set<UsbId> plugin_device_ids(Plugins& plugins) {
    // Loading the hardware plug-ins registers their devices.
    plugins.get_hardware_support();
    // Asked for only after the loading above, since that is what fills the list of devices.
    // Without a device manager the result is an empty set.
    const std::shared_ptr<DeviceMgr> devices = plugins.device_manager();
    return devices ? devices->recognised_hardware() : std::set<UsbId>{};
}

// The lambda holds its own shared pointer, so the plug-in manager lives at least as long as the
// dialog. The plug-ins are loaded when the lambda is called, which first happens in the status
// update at the end of the other constructor.
InstallHardwareWalletSupportDialog::InstallHardwareWalletSupportDialog(
    QWidget* parent, std::shared_ptr<Plugins> plugins)
    : InstallHardwareWalletSupportDialog(parent,
                                         [plugins] { return plugin_device_ids(*plugins); }) {}

InstallHardwareWalletSupportDialog::InstallHardwareWalletSupportDialog(
    QWidget* parent, std::function<std::set<UsbId>()> device_ids, RulesEnvironment env,
    ProcessRunner run)
    : WindowModalDialog(parent, qtr("Hardware Wallet Support")), device_ids_(std::move(device_ids)),
      env_(std::move(env)), run_(std::move(run)) {
    resize(400, 300);
    auto* vbox = new QVBoxLayout(this);
    vbox->setContentsMargins(20, 20, 20, 20);
    auto* info = new WWLabel(
        qtr("This tool installs hardware wallet \"udev rules\" on your system.") + " " +
        qtr("Correct udev rules are required in order for a hardware wallet to be accessed by "
            "Zelvar.") +
        "\n\n" +
        qtr("Note: Installing udev rules requires root access via \"sudo\", so make sure you are "
            "in the sudoers file and/or have Administrator rights on this system!"));
    // Plain text keeps the blank line made by the two newlines and stops a translation from being
    // read as markup.
    info->setTextFormat(Qt::PlainText);
    vbox->addWidget(info);

    auto* row = new QHBoxLayout();
    auto* caption = new QLabel(qtr("udev Rules Status:"));
    caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(caption);
    status_ = new QLabel();
    QFont big = status_->font();
    big.setPointSize(15);
    status_->setFont(big);
    row->addWidget(status_);
    vbox->addLayout(row);
    vbox->addStretch(1);

    auto* buttons = new QHBoxLayout();
    auto* close = new QPushButton(qtr("&Close"));
    uninstall_ = new QPushButton(qtr("&Uninstall"));
    install_ = new QPushButton(qtr("&Install"));
    uninstall_->setMinimumWidth(100);
    install_->setMinimumWidth(100);
    buttons->addWidget(close);
    buttons->addStretch(1);
    buttons->addWidget(uninstall_);
    buttons->addWidget(install_);
    vbox->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(install_, &QPushButton::clicked, this, [this] { installClicked(); });
    connect(uninstall_, &QPushButton::clicked, this, [this] { uninstallClicked(); });
    // Must come last: it writes to the status label and both buttons, which have to exist by then.
    updateStatus();
}

// An absent id source counts as an empty set, so the additional ids alone still give a rules file.
// Being a set, it keeps an id that comes from both sources once.
std::string InstallHardwareWalletSupportDialog::generateRulesFile() const {
    std::set<UsbId> ids = device_ids_ ? device_ids_() : std::set<UsbId>{};
    ids.insert(additional_hardware_ids().begin(), additional_hardware_ids().end());
    return generate_rules_file(ids, env_.has_plugdev);
}

void InstallHardwareWalletSupportDialog::updateStatus() {
    const RulesStatus status = rules_status(env_, generateRulesFile());
    // Starting from the label's present font keeps the larger size set in the constructor; only
    // the weight changes, bold meaning that something is left to do.
    QFont font = status_->font();
    font.setBold(status != RulesStatus::Installed);
    status_->setFont(font);
    switch (status) {
    case RulesStatus::NotInstalled:
        status_->setText(qtr("Not installed"));
        break;
    case RulesStatus::NeedsUpdate:
        status_->setText(qtr("Needs update"));
        break;
    case RulesStatus::Installed:
        status_->setText(qtr("Installed"));
        break;
    }
    // Outdated rules leave both buttons enabled, so they can be updated or removed; in the other
    // two states only the button that would change something is enabled.
    install_->setEnabled(status != RulesStatus::Installed);
    uninstall_->setEnabled(status != RulesStatus::NotInstalled);
}

void InstallHardwareWalletSupportDialog::installClicked() {
    const bool ok = run_as_root(env_, install_script(env_, generateRulesFile()), run_);
    // Refreshed whatever the result, and before the message opens, so the label behind the message
    // already shows the state found after the attempt.
    updateStatus();
    if (ok) {
        MsgBoxOptions options;
        options.informative_text =
            qtr("Note: You may now need to disconnect & reconnect your HW wallet.");
        show_message(qtr("HW wallet udev rules have been successfully installed!"), nullptr, {},
                     options);
    } else {
        show_warning(qtr("Error installing udev rules and/or user canceled."));
    }
}

void InstallHardwareWalletSupportDialog::uninstallClicked() {
    // Removal needs only the environment, not the generated rules. A false result covers both a
    // failure and a cancelled request for root rights, hence the wording of the warning.
    const bool ok = run_as_root(env_, uninstall_script(env_), run_);
    updateStatus();
    if (ok)
        show_message(qtr("HW wallet udev rules have been successfully uninstalled!"));
    else
        show_warning(qtr("Error uninstalling udev rules and/or user canceled."));
}

} // namespace zelvar::qt
