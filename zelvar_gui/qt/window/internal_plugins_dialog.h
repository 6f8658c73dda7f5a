#pragma once
// Tools > Optional Features: one row per internal plug-in, in the manager's order, with a box
// that loads or unloads it, its settings widget and its help.

#include <map>
#include <memory>
#include <string>

#include <QPointer>

#include "zelvar_gui/qt/toolkit/message_box.h"

class QCheckBox;
class QGridLayout;

namespace zelvar {
class Plugins;
}

namespace zelvar::qt {

class MavrinWindow;

class InternalPluginsDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    InternalPluginsDialog(MavrinWindow* window, std::shared_ptr<Plugins> plugins);

    // The row's box of a plug-in, null when it has no row.
    QCheckBox* box(const std::string& name) const;
    QWidget* settings_widget(const std::string& name) const;

  private:
    void add_row(int row, const std::string& name);
    void toggle(const std::string& name);
    void update_settings_widget(const std::string& name, int row);

    QPointer<MavrinWindow> window_;
    std::shared_ptr<Plugins> plugins_;
    QGridLayout* grid_ = nullptr;
    std::map<std::string, QCheckBox*> boxes_;
    std::map<std::string, QPointer<QWidget>> settings_;
    std::map<std::string, int> rows_;
};

} // namespace zelvar::qt
