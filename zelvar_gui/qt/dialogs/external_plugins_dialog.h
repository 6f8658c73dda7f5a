#pragma once
// The window in which the user manages external plug-ins: the installed ones in a table, a new
// one added from a chosen or dropped archive after a preview of its manifest and checksum and
// three acknowledgements of the risk, and the selected one enabled, disabled, configured or
// removed.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QTableWidget>

#include "zelvar/base/plugins.h"
#include "zelvar/base/util.h"
#include "zelvar_gui/qt/core/plugin_archive.h"
#include "zelvar_gui/qt/toolkit/message_box.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace zelvar::qt {

class ExternalPluginsDialog;

class ExternalPluginTable : public QTableWidget {
    Q_OBJECT
  public:
    explicit ExternalPluginTable(ExternalPluginsDialog* window);
    // Rebuilds the rows from the manager's installed plug-ins.
    void refresh(Plugins& plugins);
    // The package name of the selected row, else absent.
    std::optional<std::string> selected_package() const;

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    ExternalPluginsDialog* window_;
};

// An install preview (with the archive read once) or the details of an installed plug-in.
class ExternalPluginsPreviewDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    // The install preview of `archive`, whose manifest `manifest` is (absent: none was read).
    ExternalPluginsPreviewDialog(QWidget* parent, const QString& title,
                                 std::shared_ptr<PreviewedArchive> archive,
                                 std::optional<json> manifest);
    // The details of an installed plug-in.
    ExternalPluginsPreviewDialog(QWidget* parent, const QString& title, const json& manifest);

    // The widgets, for the tests and screenshots.
    QLabel* value(const char* name) const;
    QCheckBox* risk_box(int i) const { return risks_[i]; }
    QPushButton* install_button() const { return install_; }

  signals:
    void install_requested(std::shared_ptr<PreviewedArchive> archive);

  private:
    void build(const std::optional<json>& manifest, const QString& checksum, bool install);
    void update_install();

    std::shared_ptr<PreviewedArchive> archive_;
    bool have_manifest_ = false;
    QCheckBox* risks_[3] = {nullptr, nullptr, nullptr};
    QPushButton* install_ = nullptr;
};

class ExternalPluginsDialog : public WindowModalDialog, public PluginDialogParent {
    Q_OBJECT
  public:
    // `init_qt` fires the desktop hook that attaches a newly loaded plug-in to the open windows.
    ExternalPluginsDialog(QWidget* parent, std::shared_ptr<Plugins> plugins,
                          std::function<void()> init_qt, const QString& title = {});

    void refresh();
    // Reads the archive once and opens its preview; null after telling the user why it cannot.
    ExternalPluginsPreviewDialog* install_preview(const QString& path);
    void install(const std::shared_ptr<PreviewedArchive>& archive);
    ExternalPluginsPreviewDialog* show_details(const std::string& package);

    ExternalPluginTable* table() const { return table_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* settings_button() const { return settings_; }
    QPushButton* toggle_button() const { return toggle_; }
    QPushButton* uninstall_button() const { return uninstall_; }

  private:
    void on_selection();
    void on_add();
    void on_toggle();
    void on_settings();
    void on_uninstall();
    std::shared_ptr<BasePlugin> loaded(const std::string& package) const;

    std::shared_ptr<Plugins> plugins_;
    std::function<void()> init_qt_;
    ExternalPluginTable* table_;
    QPushButton* add_;
    QPushButton* settings_;
    QPushButton* toggle_;
    QPushButton* uninstall_;
};

} // namespace zelvar::qt
