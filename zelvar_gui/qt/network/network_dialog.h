#pragma once
// The network settings: the server in use and the connected nodes, the server list with its
// preferred and banned marks, the proxy and Tor, and the request throttle. NetworkChoiceLayout
// holds the three tabs (the install wizard embeds it); NetworkDialog is the window around them.
// Every change goes to the network at once, and a refresh reads everything back from it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "zelvar/base/simple_config.h"
#include "zelvar/base/weakref.h"
#include "zelvar/network/network.h"
#include "zelvar_gui/qt/network/network_view.h"
#include "zelvar_gui/qt/network/tor_detector.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/rate_limited.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace zelvar::qt {

class TaskThread;

// Marks of the server list, as bits.
enum ServerFlag : int { NoFlag = 0, Preferred = 1, Banned = 2, BadCertificate = 4 };
// The mark's symbol, and the symbol of the entry that undoes it.
QString server_flag_symbol(ServerFlag flag);
QString server_flag_undo_symbol(ServerFlag flag);

// The Tor client's name for its binary type.
QString tor_binary_name(TorController::BinaryType type);

// The ban list: the banned servers and "Clear ban list".
class BanListDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    BanListDialog(QWidget* parent, NetworkView& network, std::function<void()> on_cleared);
    QTreeWidget* tree() const { return tree_; }
    QPushButton* clear_button() const { return clear_; }

  private:
    void clear_list();

    NetworkView& network_;
    std::function<void()> on_cleared_;
    QTreeWidget* tree_;
    QPushButton* clear_;
};

struct NetworkLayoutSeams {
    // The ports the Tor detector tries after the controller's own.
    std::vector<int> tor_ports = {9050, 9150};
    // Whether the detector runs while the Proxy tab shows (tests drive on_tor_detected).
    bool run_detector = true;
};

class NetworkChoiceLayout : public QObject {
    Q_OBJECT
  public:
    enum Tab { OverviewTab = 0, ServerTab = 1, ProxyTab = 2 };
    using Seams = NetworkLayoutSeams;

    // `parent` hosts the message boxes. The wizard opens on the Server tab.
    NetworkChoiceLayout(QWidget* parent, std::shared_ptr<NetworkView> network,
                        std::shared_ptr<SimpleConfig> config, bool wizard = false,
                        Seams seams = {});
    ~NetworkChoiceLayout() override;

    // The tabs, for a dialog or wizard page to take over.
    QVBoxLayout* layout() const { return layout_; }
    QTabWidget* tabs() const { return tabs_; }
    void update();
    void jumpto(const std::string& location);
    // The wizard's OK: every change was applied already.
    void accept() {}
    // Whether closing may go on (asks the non-SSL question when it applies).
    bool confirm_close();

    // The signal the detector reports through; public for tests.
    void on_tor_detected(const TorProxy& proxy);
    // The Tor controller's status or port changed (GUI thread).
    void on_tor_status_changed();
    void on_tor_port_changed();

    // The tab widgets' rows, for tests and the screenshots.
    struct Widgets {
        QLabel* status_label;
        QLabel* server_label;
        QLabel* height_label;
        QLabel* split_label;
        QLabel* req_pending_label;
        QSpinBox* req_max;
        QSpinBox* req_chunk;
        QPushButton* req_reset;
        QTreeWidget* nodes;
        QCheckBox* autoconnect_cb;
        QCheckBox* preferred_only_cb;
        QLineEdit* server_host;
        QLineEdit* server_port;
        QCheckBox* ssl_cb;
        QLabel* servers_label;
        QTreeWidget* servers;
        QLabel* legend;
        QCheckBox* tor_enabled;
        QCheckBox* tor_custom_port_cb;
        QLineEdit* tor_socks_port;
        QCheckBox* tor_cb;
        QCheckBox* proxy_cb;
        QComboBox* proxy_mode;
        QLineEdit* proxy_host;
        QLineEdit* proxy_port;
        QLineEdit* proxy_user;
        QLineEdit* proxy_password;
    };
    const Widgets& widgets() const { return w_; }

    // The row menus, built for a row (tests look at their entries).
    std::unique_ptr<QMenu> server_menu(QTreeWidgetItem* item);
    std::unique_ptr<QMenu> node_menu(QTreeWidgetItem* item);
    // Opens the ban list window (the legend's link); null when the list is empty.
    BanListDialog* view_ban_list();
    // The "Use SSL" click.
    void on_ssl_clicked(bool checked);

  private:
    struct EventSink;

    QWidget* build_overview_tab();
    QWidget* build_server_tab();
    QWidget* build_proxy_tab();
    void load_proxy();

    void update_servers_list();
    void update_nodes();
    void update_legend(const Hostmap& servers, const std::string& protocol);
    void enable_set_server();
    void enable_set_proxy();

    bool server_is_onion() const;
    void set_server(bool from_fields = false);
    void set_proxy();
    std::optional<ProxySettings> proxy_from_fields() const;
    void use_as_server(const std::string& server);
    void follow_branch(int base_height);
    void change_list(const std::string& server, ServerFlag flag, bool add);
    void on_tor_enabled_clicked(bool checked);
    void on_custom_port_toggled(bool checked);
    void on_tor_port_edited();
    void on_tor_clicked(bool checked);
    void set_tor_use(bool use);
    void set_throttle();
    void reset_throttle();
    void on_tab_changed(int index);
    void start_detector();
    void stop_detector();
    std::vector<int> detector_ports() const;
    void show_server_menu(QTreeWidgetItem* item, const QPoint& at);
    void show_node_menu(QTreeWidgetItem* item, const QPoint& at);
    MessageBoxMixin& boxes() const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    QPointer<QWidget> parent_;
    std::shared_ptr<NetworkView> network_;
    std::shared_ptr<SimpleConfig> config_;
    Seams seams_;
    QPointer<QVBoxLayout> layout_;
    QPointer<QTabWidget> tabs_;
    // Watched for showing and hiding, which start and stop the Tor detector.
    QPointer<QWidget> proxy_tab_;
    Widgets w_{};
    std::optional<std::pair<QString, int>> tor_proxy_;
    bool tor_use_ = false;
    bool filling_ = false;  // while update() writes the controls
    bool tor_busy_ = false; // a start or stop of Tor runs on the worker
    QPointer<TorDetector> detector_;
    QPointer<TaskThread> tor_thread_;
    std::shared_ptr<EventSink> sink_;
    Event<>::Id server_list_id_ = 0;
    Event<TorController*>::Id tor_port_id_ = 0;
    Event<TorController*>::Id tor_status_id_ = 0;
    std::unique_ptr<MessageBoxMixin> fallback_boxes_;
};

struct NetworkDialogSeams {
    NetworkLayoutSeams layout;
    RateLimitSeams rate;
};

class NetworkDialog : public QDialog, public MessageBoxMixin {
    Q_OBJECT
  public:
    using Seams = NetworkDialogSeams;
    NetworkDialog(std::shared_ptr<NetworkView> network, std::shared_ptr<SimpleConfig> config,
                  Seams seams = {});
    ~NetworkDialog() override;
    QWidget* mixin_widget() override { return this; }

    NetworkChoiceLayout& layout() { return *nlayout_; }
    void jumpto(const std::string& location) { nlayout_->jumpto(location); }
    // The network changed: refresh, at most once every 0.333 s.
    void on_update();
    // How many refreshes ran (tests).
    int updates() const { return updates_; }

    // Asks the non-SSL question first; a negative answer keeps the window open.
    void reject() override;

  signals:
    void network_updated();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void do_update();

    NetworkChoiceLayout* nlayout_;
    std::shared_ptr<NetworkView> network_;
    EventCallback callback_;
    RateLimited<void()> rate_limited_update_;
    QTimer timer_;
    QTimer repaint_timer_;
    int updates_ = 0;
};

// The application's factory: the one dialog over the process's network.
NetworkDialog* make_network_dialog(std::shared_ptr<Network> network,
                                   std::shared_ptr<SimpleConfig> config);

} // namespace zelvar::qt
