#pragma once
// Tools > Preferences: one window-modal dialog over the process configuration, the settings the
// application controller keeps and the wallet's own settings. Every control takes effect when
// changed; the window asks for a restart or a reopen when the dialog closes.

#include <functional>
#include <optional>
#include <vector>

#include <QPointer>
#include <QString>

#include "zelvar_gui/qt/core/platform.h"
#include "zelvar_gui/qt/qrreader/camera_backend.h"
#include "zelvar_gui/qt/toolkit/message_box.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTabWidget;
class QWidget;

namespace zelvar::qt {

class BTCSatsByteEdit;
class HelpLabel;
class MavrinWindow;

// The cameras the multimedia module lists, or why it could not be asked.
struct CameraProbeResult {
    std::optional<QString> error;
    std::vector<CameraDevice> cameras;
};
using CameraProbe = std::function<CameraProbeResult()>;

// What the dialog reads of the system; tests and screenshots replace it for a scope.
struct SettingsSeams {
    CameraProbe probe_cameras;
    std::function<bool()> dark_theme_available;
    std::optional<Platform> platform;
};
class ScopedSettingsSeams {
  public:
    explicit ScopedSettingsSeams(SettingsSeams seams);
    ~ScopedSettingsSeams();
    ScopedSettingsSeams(const ScopedSettingsSeams&) = delete;
    ScopedSettingsSeams& operator=(const ScopedSettingsSeams&) = delete;

  private:
    SettingsSeams previous_;
};

class SettingsDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    explicit SettingsDialog(MavrinWindow* window);
    ~SettingsDialog() override;

    // Set when a per-wallet change applies only after the wallet is reopened.
    bool need_wallet_reopen() const { return need_wallet_reopen_; }
    // The closing steps before the window's restart or reopen message.
    void closing_steps();
    QTabWidget* tabs() const { return tabs_; }

  signals:
    void shown_signal();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    using Row = std::pair<QWidget*, QWidget*>;
    static void add_rows(QGridLayout* grid, const std::vector<Row>& rows);
    QWidget* build_general();
    QWidget* build_fees();
    QWidget* build_transactions();
    QWidget* build_fiat();
    std::vector<Row> bound_boxes(int group);
    void on_unit(int index);
    void probe_cameras();
    void colour_alias();
    void on_fiat_currency(int index);
    void refill_fiat_sources();
    void refill_fiat_currencies();
    void update_retire(bool from_box);

    QPointer<MavrinWindow> window_;
    SettingsSeams seams_;
    Platform platform_;
    QTabWidget* tabs_ = nullptr;
    bool need_wallet_reopen_ = false;
    bool cameras_probed_ = false;
    // Closed before the queued probe ran: the probe is skipped.
    bool finished_ = false;

    QGridLayout* general_grid_ = nullptr;
    QComboBox* lang_combo_ = nullptr;
    QSpinBox* nz_ = nullptr;
    QComboBox* unit_combo_ = nullptr;
    QComboBox* qr_combo_ = nullptr;
    HelpLabel* qr_label_ = nullptr;
    QComboBox* theme_combo_ = nullptr;
    QString theme_at_open_;
    QLineEdit* alias_e_ = nullptr;
    QMetaObject::Connection alias_connection_;
    QCheckBox* use_change_cb_ = nullptr;
    QCheckBox* multiple_cb_ = nullptr;
    QCheckBox* retire_cb_ = nullptr;
    QSpinBox* retire_sb_ = nullptr;
    QWidget* retire_row_ = nullptr;
    int retire_at_open_ = 0;
    QComboBox* ccy_combo_ = nullptr;
    QComboBox* ex_combo_ = nullptr;
    QCheckBox* hist_cb_ = nullptr;
};

} // namespace zelvar::qt
