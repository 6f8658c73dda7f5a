#pragma once
// Linux only in use: shows whether the program's udev rules for hardware wallets are installed
// and current, and installs, updates or removes them as root.

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "zelvar_gui/qt/core/udev_rules.h"
#include "zelvar_gui/qt/toolkit/message_box.h"

class QLabel;
class QPushButton;

namespace zelvar {
class Plugins;
}

namespace zelvar::qt {

// The device ids of the loaded hardware-wallet plug-ins, after loading every one usable here.
std::set<UsbId> plugin_device_ids(Plugins& plugins);

class InstallHardwareWalletSupportDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    // `device_ids` gives the registered devices (the three additional ones are added).
    InstallHardwareWalletSupportDialog(QWidget* parent, std::function<std::set<UsbId>()> device_ids,
                                       RulesEnvironment env = RulesEnvironment::system(),
                                       ProcessRunner run = default_process_runner());
    // Over the plug-in manager's devices.
    InstallHardwareWalletSupportDialog(QWidget* parent, std::shared_ptr<Plugins> plugins);

    std::string generateRulesFile() const;
    void updateStatus();
    void installClicked();
    void uninstallClicked();

    QLabel* status_label() const { return status_; }
    QPushButton* install_button() const { return install_; }
    QPushButton* uninstall_button() const { return uninstall_; }

  private:
    std::function<std::set<UsbId>()> device_ids_;
    RulesEnvironment env_;
    ProcessRunner run_;
    QLabel* status_;
    QPushButton* install_;
    QPushButton* uninstall_;
};

} // namespace zelvar::qt
