#pragma once
// What a loaded plug-in with a desktop half offers the Optional Features dialog: a settings
// widget in its row. The core's plug-in base cannot name Qt, so the dialog finds this
// interface on the plug-in object with dynamic_cast.

class QDialog;
class QWidget;

namespace zelvar::qt {

class QtPluginSettings {
  public:
    virtual ~QtPluginSettings() = default;
    // Made once per dialog, parented to it.
    virtual QWidget* settings_widget(QDialog* dialog) = 0;
};

} // namespace zelvar::qt
