/*
 * Lets the user watch and change how the wallet connects: the server, the proxy, Tor and the
 * request throttle. NetworkChoiceLayout builds the tabs and copies the network's state into them
 * in update(); a user's change travels the other way, from the fields through set_server or
 * set_proxy to set_parameters, mostly followed by another update(). Network and Tor events may
 * come from other threads, so they are posted to the GUI thread before a widget is touched. The
 * members tor_use_ and filling_ tie the parts together: the first locks the proxy fields, the
 * second stops a refresh from being taken for user input. NetworkDialog wraps the layout in a
 * window with rate-limited refreshes and a check before closing.
 */
#include "zelvar_gui/qt/network/network_dialog.h"

#include <algorithm>
#include <set>
#include <utility>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/networks.h"
#include "zelvar/network/interface.h"
#include "zelvar/network/server_list.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/network/port_validator.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

// The meaning of KeyRole depends on the column. Column 0 holds the full server key in the server,
// node and ban lists, while column 1 of the server list holds the bare host. ChainRole is set just
// on branch rows, which is how node_menu tells them from nodes.
constexpr int KeyRole = Qt::UserRole;
constexpr int FlagRole = Qt::UserRole + 1;
constexpr int ChainRole = Qt::UserRole + 2;
const QString TOR_ICON = QStringLiteral(":icons/tor_logo.svg");
const QStringList PROXY_MODES = {"SOCKS4", "SOCKS5", "HTTP"};

struct Log : PrintError {
    std::string diagnostic_name() const override { return "network_dialog"; }
};
const Log& dlog() {
    static const Log l;
    return l;
}

bool is_onion(const std::string& host) {
    // The length test must come first: size() is unsigned, so a shorter host would make size() - 6
    // wrap around. For "abc.onion" the length is 9 and the comparison starts at position 3. The
    // comparison is case-sensitive.
    return host.size() >= 6 && host.compare(host.size() - 6, 6, ".onion") == 0;
}

// An onion host's "display" text and " (.onion)", else the host.
QString display_host(const Hostmap& servers, const std::string& host) {
    if (is_onion(host)) {
        auto it = servers.find(host);
        if (it != servers.end()) {
            auto d = it->second.find("display");
            if (d != it->second.end())
                return qstr(d->second) + " (.onion)";
        }
    }
    return qstr(host);
}

QString protocol_suffix(const std::string& protocol) {
    if (protocol == "t")
        return qtr("  (non-SSL)");
    if (protocol == "s")
        return qtr("  [SSL]");
    return {};
}

QString blocks() { return qtr("blocks"); }

// Plain text keeps host and branch names literal; with Qt's automatic format, a name that looks
// like markup would be rendered as such.
QLabel* plain_label(QWidget* parent = nullptr) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

QString paragraphs(std::initializer_list<QString> parts) {
    QStringList list(parts);
    return list.join("\n\n");
}

// The message boxes of a layout whose host widget carries none of its own.
class WidgetBoxes : public MessageBoxMixin {
  public:
    explicit WidgetBoxes(QWidget* widget) : widget_(widget) {}
    QWidget* mixin_widget() override { return widget_; }

  private:
    // The guarded pointer turns null when the widget is destroyed, so mixin_widget() then returns
    // null instead of a dangling pointer.
    QPointer<QWidget> widget_;
};

} // namespace

// Expects a single flag. A combination such as Banned and Preferred together matches no case and
// gives an empty string, so update_servers_list tests the flags one by one.
QString server_flag_symbol(ServerFlag flag) {
    switch (flag) {
    case Preferred:
        return QStringLiteral("⭐");
    case Banned:
        return QStringLiteral("⛔");
    case BadCertificate:
        return QStringLiteral("❗️");
    default:
        return {};
    }
}

QString server_flag_undo_symbol(ServerFlag flag) {
    switch (flag) {
    case Preferred:
        return QStringLiteral("❌");
    case Banned:
        return QStringLiteral("✅");
    default:
        return {};
    }
}

// A missing binary falls to the default and gets the plain name, so the proxy tab can still word
// its disabled checkbox.
QString tor_binary_name(TorController::BinaryType type) {
    switch (type) {
    case TorController::BinaryType::SYSTEM:
        return qtr("system Tor");
    case TorController::BinaryType::INTEGRATED:
        return qtr("integrated Tor");
    default:
        return qtr("Tor");
    }
}

// ---------------------------------------------------------------------------------------------
// The ban list

BanListDialog::BanListDialog(QWidget* parent, NetworkView& network,
                             std::function<void()> on_cleared)
    : WindowModalDialog(parent, qtr("Banned Servers")), network_(network),
      on_cleared_(std::move(on_cleared)) {
    // view_ban_list shows this dialog without waiting for it, so the dialog has to delete itself.
    // This also happens through accept() in clear_list; a pointer to the dialog must not be kept
    // past its closing.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* vbox = new QVBoxLayout(this);
    std::vector<std::string> banned = network_.banned_servers();
    std::sort(banned.begin(), banned.end());
    auto* label = new QLabel(qtr("Banned Servers") + QString(" (%1)").arg(banned.size()));
    vbox->addWidget(label);
    tree_ = new QTreeWidget;
    tree_->setHeaderLabels({qtr("Host"), qtr("Port")});
    tree_->setSelectionMode(QAbstractItemView::NoSelection);
    tree_->setRootIsDecorated(false);
    for (const std::string& key : banned) {
        ServerAddress a;
        // An entry that does not parse as a server key is still listed, with the whole key in the
        // host column. Without the catch, one such entry would keep the dialog from opening.
        try {
            a = deserialize_server(key);
        } catch (const ValueError&) {
            a.host = key;
        }
        auto* item = new QTreeWidgetItem({qstr(a.host), qstr(a.port)});
        item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
        item->setData(0, KeyRole, qstr(key));
        tree_->addTopLevelItem(item);
    }
    tree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    vbox->addWidget(tree_);
    clear_ = new QPushButton(qtr("Clear ban list"));
    connect(clear_, &QPushButton::clicked, this, &BanListDialog::clear_list);
    vbox->addLayout(Buttons({clear_, new CloseButton(this)}));
    resize(400, 300);
}

void BanListDialog::clear_list() {
    // The list is read again here because it may have changed since the dialog was opened; the
    // question and the loop then work on the same copy.
    std::vector<std::string> banned = network_.banned_servers();
    const QString msg = qtr("Clear all {} servers from the ban list?")
                            .replace("{}", QString::number(banned.size()));
    if (!question(msg).yes)
        return;
    // The last argument is true just for the final server: with three entries the calls pass
    // false, false and true. An empty list skips the loop, and the callback and accept() still
    // run.
    for (size_t i = 0; i < banned.size(); ++i)
        network_.server_set_blacklisted(banned[i], false, i + 1 == banned.size());
    if (on_cleared_)
        on_cleared_();
    accept();
}

// ---------------------------------------------------------------------------------------------
// Events: the sink that network and Tor events reach from any thread

struct NetworkChoiceLayout::EventSink {
    QPointer<NetworkChoiceLayout> layout;

    // Takes the event to the GUI thread, where widgets may be used. The posted call carries its
    // own guarded pointer and tests it when it runs, because the layout can be destroyed between
    // the posting and the call.
    template <class F> void post(F f) {
        do_in_main_thread([layout = layout, f] {
            if (layout)
                f(*layout);
        });
    }
    void on_server_list_updated() {
        post([](NetworkChoiceLayout& l) { l.update(); });
    }
    void on_tor_port_changed(TorController*) {
        post([](NetworkChoiceLayout& l) { l.on_tor_port_changed(); });
    }
    void on_tor_status_changed(TorController*) {
        post([](NetworkChoiceLayout& l) { l.on_tor_status_changed(); });
    }
};

// ---------------------------------------------------------------------------------------------
// The layout

NetworkChoiceLayout::NetworkChoiceLayout(QWidget* parent, std::shared_ptr<NetworkView> network,
                                         std::shared_ptr<SimpleConfig> config, bool wizard,
                                         Seams seams)
    : QObject(parent), parent_(parent), network_(std::move(network)), config_(std::move(config)),
      seams_(std::move(seams)) {
    // A host widget without message boxes of its own gets a small stand-alone provider. boxes()
    // relies on this: without it, message_box_mixin(parent_) would be dereferenced as null.
    if (!message_box_mixin(parent))
        fallback_boxes_ = std::make_unique<WidgetBoxes>(parent);
    tabs_ = new QTabWidget;
    // The order of these three calls must match the constants OverviewTab, ServerTab and ProxyTab,
    // which serve as indexes below and in jumpto.
    tabs_->addTab(build_overview_tab(), qtr("Overview"));
    tabs_->addTab(build_server_tab(), qtr("Server"));
    tabs_->addTab(build_proxy_tab(), qtr("Proxy"));
    proxy_tab_ = tabs_->widget(ProxyTab);
    // The filter sees the proxy tab being shown and hidden, and so runs the Tor detector just
    // while the tab can be seen.
    proxy_tab_->installEventFilter(this);
    layout_ = new QVBoxLayout;
    layout_->addWidget(tabs_);

    tor_thread_ = new TaskThread(this);
    // Comes after the tabs are built, since it fills their fields, and before update(), which
    // reads the Tor checkbox to decide on the SSL box and on listing onion servers.
    load_proxy();

    // The subscriptions are made once the widgets exist, as the handlers write to them. The events
    // are given the sink through append_weak and not the layout itself, and the sink in turn
    // points weakly to the layout.
    sink_ = std::make_shared<EventSink>();
    sink_->layout = this;
    server_list_id_ = network_->server_list_updated().append_weak(
        sink_, &EventSink::on_server_list_updated, "NetworkChoiceLayout.on_server_list_updated");
    tor_port_id_ = TorController::active_port_changed().append_weak(
        sink_, &EventSink::on_tor_port_changed, "NetworkChoiceLayout.on_tor_port_changed");
    tor_status_id_ = TorController::status_changed().append_weak(
        sink_, &EventSink::on_tor_status_changed, "NetworkChoiceLayout.on_tor_status_changed");

    // Puts in the first values, since no event need arrive before the tabs are seen.
    update();
    on_tor_status_changed();
    if (wizard)
        tabs_->setCurrentIndex(ServerTab);
}

NetworkChoiceLayout::~NetworkChoiceLayout() {
    // The subscriptions end first, so that no new event is accepted while the rest is taken down.
    // The detector and the worker thread are stopped next, before the widgets that their results
    // would change.
    network_->server_list_updated().remove(server_list_id_);
    TorController::active_port_changed().remove(tor_port_id_);
    TorController::status_changed().remove(tor_status_id_);
    stop_detector();
    if (tor_thread_)
        tor_thread_->stop();
    delete tor_thread_.data(); // waits for a start of Tor in progress
    // The tabs' destruction sends events; none may reach this half-destroyed filter.
    if (proxy_tab_)
        proxy_tab_->removeEventFilter(this);
    if (tabs_ && w_.servers) // the list lives inside the tabs
        w_.servers->removeEventFilter(this);
    // Tabs that no window took over are this object's.
    if (layout_ && !layout_->parent()) {
        delete tabs_.data();
        delete layout_.data();
    }
}

MessageBoxMixin& NetworkChoiceLayout::boxes() const {
    if (fallback_boxes_)
        return *fallback_boxes_;
    return *message_box_mixin(parent_);
}

QWidget* NetworkChoiceLayout::build_overview_tab() {
    auto* tab = new QWidget;
    auto* grid = new QGridLayout(tab);
    w_.status_label = plain_label();
    w_.server_label = plain_label();
    w_.height_label = plain_label();
    w_.split_label = plain_label();
    w_.req_pending_label = plain_label();

    const QString status_help =
        qtr("Zelvar connects to several nodes in order to download block headers and find out "
            "the longest blockchain.") +
        " " +
        qtr("This blockchain is used to verify the transactions sent by your transaction "
            "server.");
    grid->addWidget(new QLabel(qtr("Status") + ":"), 0, 0);
    grid->addWidget(w_.status_label, 0, 1, 1, 3);
    grid->addWidget(new HelpButton(status_help), 0, 4);

    grid->addWidget(new QLabel(qtr("Server") + ":"), 1, 0);
    grid->addWidget(w_.server_label, 1, 1, 1, 3);
    grid->addWidget(new HelpButton(qtr("Zelvar sends your wallet addresses to a single server, in "
                                       "order to receive your transaction history.")),
                    1, 4);

    grid->addWidget(new QLabel(qtr("Blockchain") + ":"), 2, 0);
    grid->addWidget(w_.height_label, 2, 1);
    grid->addWidget(new HelpButton(qtr("This is the height of your local copy of the blockchain.")),
                    2, 4);

    const QString req_help =
        qtr("The number of unanswered network requests.") + "\n\n" + qtr("You can configure:") +
        "\n\n" + qtr("    - Limit: maximum request backlog size") + "\n" +
        qtr("    - ChunkSize: requests to enqueue every 100ms") + "\n\n" +
        qtr("If the connection drops when synchronizing, you may wish to reduce these values to "
            "throttle requests to the server.");
    grid->addWidget(new QLabel(qtr("Pending requests") + ":"), 3, 0);
    grid->addWidget(w_.req_pending_label, 3, 1);
    grid->addWidget(new HelpButton(req_help), 3, 4);
    auto* throttle = new QHBoxLayout;
    throttle->addWidget(new QLabel(qtr("Limit:")));
    w_.req_max = new QSpinBox;
    w_.req_max->setRange(1, 2000);
    throttle->addWidget(w_.req_max);
    throttle->addWidget(new QLabel(qtr("ChunkSize:")));
    w_.req_chunk = new QSpinBox;
    w_.req_chunk->setRange(1, 100);
    throttle->addWidget(w_.req_chunk);
    w_.req_reset = new QPushButton(qtr("Reset"));
    QFont small = w_.req_reset->font();
    // A font sized in pixels reports a point size of -1, which would become -3 here, and Qt
    // refuses sizes of zero or less. A 9 point font becomes 7.
    small.setPointSize(std::max(1, small.pointSize() - 2));
    w_.req_reset->setFont(small);
    throttle->addWidget(w_.req_reset);
    throttle->addStretch(1);
    grid->addLayout(throttle, 4, 1, 1, 3);
    // Both spin boxes lead to the same slot, because the two throttle values are stored together.
    connect(w_.req_max, qOverload<int>(&QSpinBox::valueChanged), this,
            &NetworkChoiceLayout::set_throttle);
    connect(w_.req_chunk, qOverload<int>(&QSpinBox::valueChanged), this,
            &NetworkChoiceLayout::set_throttle);
    connect(w_.req_reset, &QPushButton::clicked, this, &NetworkChoiceLayout::reset_throttle);

    grid->addWidget(w_.split_label, 5, 0, 1, 3);

    w_.nodes = new QTreeWidget;
    w_.nodes->setHeaderLabels({qtr("Connected node"), "", qtr("Height")});
    w_.nodes->setContextMenuPolicy(Qt::CustomContextMenu);
    w_.nodes->header()->setStretchLastSection(false);
    w_.nodes->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    w_.nodes->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    w_.nodes->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    // For a scrolling view the position is in viewport coordinates, so both itemAt and the mapping
    // to the screen go through the viewport. A click on empty space finds no item and opens no
    // menu.
    connect(w_.nodes, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (QTreeWidgetItem* item = w_.nodes->itemAt(pos))
            show_node_menu(item, w_.nodes->viewport()->mapToGlobal(pos));
    });
    grid->addWidget(w_.nodes, 6, 0, 1, 5);
    grid->setRowStretch(6, 1);
    return tab;
}

QWidget* NetworkChoiceLayout::build_server_tab() {
    auto* tab = new QWidget;
    auto* grid = new QGridLayout(tab);

    w_.autoconnect_cb = new QCheckBox(qtr("Select server automatically"));
    w_.autoconnect_cb->setEnabled(config_->is_modifiable("auto_connect"));
    // The signal clicked comes from the user's action and not from setChecked(), so update() can
    // set the box without sending the parameters back to the network. The other checkboxes here
    // are connected in the same way.
    connect(w_.autoconnect_cb, &QCheckBox::clicked, this, [this] {
        set_server();
        update();
    });
    grid->addWidget(w_.autoconnect_cb, 0, 0, 1, 3);
    grid->addWidget(
        new HelpButton(qtr("If auto-connect is enabled, Zelvar will always use a server that is "
                           "on the longest blockchain.") +
                       " " +
                       qtr("If it is disabled, you have to choose a server you want to use. "
                           "Zelvar will warn you if your server is lagging.")),
        0, 4);

    const QString preferred = server_flag_symbol(Preferred);
    const QString banned = server_flag_symbol(Banned);
    w_.preferred_only_cb = new QCheckBox(qtr("Connect only to preferred servers"));
    w_.preferred_only_cb->setEnabled(config_->is_modifiable("whitelist_servers_only"));
    w_.preferred_only_cb->setToolTip(qtr("If enabled, restricts Zelvar to connecting to servers "
                                         "only marked as 'preferred'."));
    connect(w_.preferred_only_cb, &QCheckBox::clicked, this, [this](bool checked) {
        // The restriction is given to the network before the server is sent again, so that the new
        // parameters are applied under the new rule.
        network_->set_whitelist_only(checked);
        set_server();
        update();
    });
    grid->addWidget(w_.preferred_only_cb, 1, 0, 1, 3);
    grid->addWidget(
        new HelpButton(paragraphs(
            {qtr("If 'Connect only to preferred servers' is enabled, Zelvar will only connect to "
                 "servers marked as 'preferred' servers ({}).")
                 .replace("{}", preferred),
             qtr("This feature was added in response to the potential for a malicious actor to "
                 "deny service via launching many servers (aka a sybil attack)."),
             qtr("If unsure, most of the time it's safe to leave this option disabled. However "
                 "leaving it enabled is safer (if a little bit discouraging to new server "
                 "operators wanting to populate their servers).")})),
        1, 4);

    w_.server_host = new QLineEdit;
    w_.server_host->setMinimumWidth(200);
    w_.server_port = new QLineEdit;
    w_.server_port->setFixedWidth(60);
    // Both fields pass true, which marks the values as typed by the user and lets set_server
    // switch a typed onion host to non-SSL.
    connect(w_.server_host, &QLineEdit::editingFinished, this, [this] { set_server(true); });
    connect(w_.server_port, &QLineEdit::editingFinished, this, [this] { set_server(true); });
    w_.ssl_cb = new QCheckBox(qtr("Use SSL"));
    connect(w_.ssl_cb, &QCheckBox::clicked, this, &NetworkChoiceLayout::on_ssl_clicked);
    grid->addWidget(new QLabel(qtr("Server") + ":"), 2, 0);
    grid->addWidget(w_.server_host, 2, 1);
    grid->addWidget(w_.server_port, 2, 2);
    grid->addWidget(w_.ssl_cb, 2, 3);
    grid->addWidget(new HelpButton(paragraphs(
                        {qtr("SSL is used to authenticate and encrypt your connections with the "
                             "blockchain servers."),
                         qtr("Due to potential security risks, you may only disable SSL when "
                             "using a Tor Proxy.")})),
                    2, 4);

    w_.servers_label = plain_label();
    grid->addWidget(w_.servers_label, 3, 0, 1, 4);
    grid->addWidget(
        new HelpButton(
            qtr("Preferred servers ({}) are servers you have designated as reliable and/or "
                "trustworthy.")
                .replace("{}", preferred) +
            " " +
            qtr("Initially, the preferred list is the hard-coded list of known-good servers "
                "vetted by the Zelvar developers.") +
            " " +
            qtr("You can add or remove any server from this list and optionally elect to only "
                "connect to preferred servers.") +
            "\n\n" +
            qtr("Banned servers ({}) are servers deemed unreliable and/or untrustworthy, and so "
                "they will never be connected-to by Zelvar.")
                .replace("{}", banned)),
        3, 4);

    w_.servers = new QTreeWidget;
    w_.servers->setHeaderLabels({"", qtr("Host"), "", qtr("Port")});
    w_.servers->setRootIsDecorated(false);
    w_.servers->setContextMenuPolicy(Qt::CustomContextMenu);
    w_.servers->header()->setStretchLastSection(false);
    w_.servers->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    w_.servers->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    w_.servers->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    w_.servers->header()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
    // The filter lets F2, Return and Enter open the row's menu from the keyboard.
    w_.servers->installEventFilter(this);
    connect(w_.servers, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (QTreeWidgetItem* item = w_.servers->itemAt(pos))
            show_server_menu(item, w_.servers->viewport()->mapToGlobal(pos));
    });
    grid->addWidget(w_.servers, 4, 0, 1, 5);
    grid->setRowStretch(4, 1);

    w_.legend = new QLabel;
    w_.legend->setTextFormat(Qt::RichText);
    connect(w_.legend, &QLabel::linkActivated, this, [this](const QString& link) {
        if (link == "ViewBanList")
            view_ban_list();
    });
    grid->addWidget(w_.legend, 5, 0, 1, 5);
    return tab;
}

QWidget* NetworkChoiceLayout::build_proxy_tab() {
    auto* tab = new QWidget;
    auto* grid = new QGridLayout(tab);
    const bool has_tor = network_->has_tor_controller();
    // Without a controller the type counts as missing, so the checkbox is disabled and its tooltip
    // gives the reason.
    const TorController::BinaryType type =
        has_tor ? network_->tor_binary_type() : TorController::BinaryType::MISSING;
    const QString tor_name = tor_binary_name(type);
    const QString start_tip =
        qtr("This will start a private instance of the Tor proxy controlled by Zelvar.");

    w_.tor_enabled =
        new QCheckBox(qtr("Start {tor_binary_name} client").replace("{tor_binary_name}", tor_name));
    w_.tor_enabled->setEnabled(type != TorController::BinaryType::MISSING);
    w_.tor_enabled->setToolTip(
        type == TorController::BinaryType::MISSING
            ? qtr("This feature is unavailable because no Tor binary was found.") + "\n\n" +
                  start_tip
            : start_tip);
    connect(w_.tor_enabled, &QCheckBox::clicked, this,
            &NetworkChoiceLayout::on_tor_enabled_clicked);
    grid->addWidget(w_.tor_enabled, 0, 0, 1, 2);
    grid->addWidget(
        new HelpButton(start_tip + "\n\n" +
                       qtr("If unsure, it's safe to enable this feature, and leave 'Use Tor "
                           "Proxy' disabled.  In that situation, only certain plugins (such as "
                           "Quorral) will use Tor, but your regular SPV server connections will "
                           "remain unaffected.")),
        0, 4);

    const QString port_tip = qtr("Leave unspecified to automatically allocate a port.");
    w_.tor_custom_port_cb = new QCheckBox(qtr("Custom port"));
    w_.tor_custom_port_cb->setToolTip(port_tip);
    w_.tor_socks_port = new QLineEdit;
    w_.tor_socks_port->setFixedWidth(60);
    w_.tor_socks_port->setValidator(new UserPortValidator(w_.tor_socks_port, true));
    w_.tor_socks_port->setToolTip(port_tip);
    connect(w_.tor_custom_port_cb, &QCheckBox::clicked, this,
            &NetworkChoiceLayout::on_custom_port_toggled);
    connect(w_.tor_socks_port, &QLineEdit::editingFinished, this,
            &NetworkChoiceLayout::on_tor_port_edited);
    grid->addWidget(w_.tor_custom_port_cb, 1, 1);
    grid->addWidget(w_.tor_socks_port, 1, 2);
    grid->addWidget(new HelpButton(port_tip), 1, 4);

    const QString tor_tip =
        qtr("If enabled, all connections application-wide will be routed through Tor.");
    w_.tor_cb = new QCheckBox(qtr("Use Tor Proxy"));
    w_.tor_cb->setToolTip(tor_tip);
    w_.tor_cb->setIcon(QIcon(TOR_ICON));
    // The box stays disabled until on_tor_detected reports a proxy, because its text and its
    // action both need the port that was found.
    w_.tor_cb->setEnabled(false);
    connect(w_.tor_cb, &QCheckBox::clicked, this, &NetworkChoiceLayout::on_tor_clicked);
    grid->addWidget(w_.tor_cb, 2, 0, 1, 3);
    grid->addWidget(
        new HelpButton(paragraphs(
            {tor_tip,
             qtr("Depending on your configuration and preferences as a user, this may or may "
                 "not be ideal.  In general, connections routed through Tor hide your IP address "
                 "from servers, at the expense of performance and network throughput."),
             qtr("For the average user, it's recommended that you leave this option disabled "
                 "and only leave the 'Start Tor client' option enabled.")})),
        2, 4);

    w_.proxy_cb = new QCheckBox(qtr("Use proxy"));
    w_.proxy_cb->setToolTip(
        qtr("If enabled, all connections application-wide will be routed through this proxy."));
    connect(w_.proxy_cb, &QCheckBox::clicked, this, [this] {
        // The fields are enabled or locked before the proxy is sent. Unticking the box sends "no
        // proxy" but leaves the typed values in the fields, so ticking it again restores them.
        enable_set_proxy();
        set_proxy();
    });
    grid->addWidget(w_.proxy_cb, 3, 0, 1, 3);
    grid->addWidget(new HelpButton(qtr("Proxy settings apply to all connections: with Zelvar "
                                       "servers, but also with third-party services.")),
                    3, 4);

    w_.proxy_mode = new QComboBox;
    w_.proxy_mode->addItems(PROXY_MODES);
    w_.proxy_host = new QLineEdit;
    w_.proxy_host->setFixedWidth(200);
    w_.proxy_port = new QLineEdit;
    w_.proxy_port->setFixedWidth(60);
    w_.proxy_user = new QLineEdit;
    w_.proxy_user->setPlaceholderText(qtr("Proxy user"));
    w_.proxy_password = new QLineEdit;
    w_.proxy_password->setPlaceholderText(qtr("Password"));
    w_.proxy_password->setEchoMode(QLineEdit::Password);
    // The signal activated reports a user's choice, while a call of setCurrentIndex() does not
    // raise it. This lets load_proxy and on_tor_clicked fill the fields one after another without
    // sending a half-filled proxy.
    connect(w_.proxy_mode, qOverload<int>(&QComboBox::activated), this,
            &NetworkChoiceLayout::set_proxy);
    for (QLineEdit* e : {w_.proxy_host, w_.proxy_port, w_.proxy_user, w_.proxy_password})
        connect(e, &QLineEdit::editingFinished, this, &NetworkChoiceLayout::set_proxy);
    grid->addWidget(w_.proxy_mode, 4, 1);
    grid->addWidget(w_.proxy_host, 4, 2);
    grid->addWidget(w_.proxy_port, 4, 3);
    grid->addWidget(w_.proxy_user, 5, 2);
    grid->addWidget(w_.proxy_password, 5, 3);
    grid->setRowStretch(6, 1);
    return tab;
}

// Fills the proxy tab from the network's current parameters, once, during construction. Later
// refreshes do not reload these fields, so what the user types there survives update().
void NetworkChoiceLayout::load_proxy() {
    const std::optional<ProxySettings> proxy = network_->get_parameters().proxy;
    if (proxy) {
        // The search is case-sensitive and the list is in capitals, so a stored "socks5" is looked
        // up as "SOCKS5". proxy_from_fields turns it back to lower case. A mode that is not in the
        // list leaves the combo box as it was.
        const int index = w_.proxy_mode->findText(qstr(proxy->mode).toUpper());
        if (index >= 0)
            w_.proxy_mode->setCurrentIndex(index);
        w_.proxy_host->setText(qstr(proxy->host));
        w_.proxy_port->setText(qstr(proxy->port));
        w_.proxy_user->setText(qstr(proxy->user));
        w_.proxy_password->setText(qstr(proxy->password));
    } else {
        w_.proxy_host->setText("localhost");
        w_.proxy_port->setText("9050");
    }
    w_.proxy_cb->setChecked(proxy.has_value() && w_.proxy_mode->currentIndex() >= 0);
    // The value just read is passed straight back, so set_tor_use writes nothing to the
    // configuration here; it sets the member, the checkbox and the locks on the proxy fields.
    set_tor_use(json_truthy(config_->get("tor_use", false)));
    enable_set_proxy();
}

// ---------------------------------------------------------------------------------------------
// Refresh

void NetworkChoiceLayout::update() {
    // While this is set, set_proxy and set_throttle return at once, so values that the refresh
    // puts into the widgets are not taken for user input.
    filling_ = true;
    const Network::Parameters p = network_->get_parameters();
    // Refreshes arrive about twice a second while the dialog is shown; without the focus test they
    // would overwrite a host or port that is still being typed.
    if (!w_.server_host->hasFocus() && !w_.server_port->hasFocus()) {
        w_.server_host->setText(qstr(p.host));
        w_.server_port->setText(qstr(p.port));
    }
    w_.ssl_cb->setChecked(p.protocol == "s");
    // SSL can be turned off only with Tor or an onion host.
    w_.ssl_cb->setEnabled(
        !(w_.ssl_cb->isChecked() && !w_.tor_cb->isChecked() && !server_is_onion()));
    w_.autoconnect_cb->setChecked(p.auto_connect);
    w_.preferred_only_cb->setChecked(network_->is_whitelist_only());

    const Hostmap servers = network_->get_servers();
    const std::string main = network_->main_server();
    if (main.empty()) {
        w_.server_label->setText(qstr(pgettext("Referencing server", "None")));
    } else {
        w_.server_label->setText(display_host(servers, split_server_key(main).host));
    }

    const bool connected = network_->is_connected();
    w_.servers_label->setText((connected ? qtr("Server peers") : qtr("Servers")) +
                              QString(" (%1)").arg(servers.size()) + protocol_suffix(p.protocol));
    update_legend(servers, p.protocol);
    update_servers_list();
    enable_set_server();

    w_.height_label->setText(qstr(fmt::format("{} ", network_->get_local_height())) + blocks());
    const size_t nodes = network_->get_interface_objects().size();
    w_.status_label->setText(
        connected ? qtr("Connected to %d nodes.").replace("%d", QString::number(nodes)) +
                        protocol_suffix(p.protocol)
                  : qtr("Not connected"));

    // The split text needs both more than one branch and a known current one; otherwise the label
    // is emptied, which removes the text of an earlier split.
    const std::map<int, ChainInfo> chains = network_->get_blockchains();
    const std::optional<ChainInfo> chain = network_->blockchain();
    if (chains.size() > 1 && chain) {
        QString text = qtr("Chain split detected at block %d")
                           .replace("%d", QString::number(chain->base_height));
        text += "\n";
        text += p.auto_connect ? qtr("You are following branch") : qtr("Your server is on branch");
        text += " " + qstr(chain->name);
        text += QString(" (%1 %2)").arg(chain->branch_size).arg(blocks());
        w_.split_label->setText(text);
    } else {
        w_.split_label->setText({});
    }

    // The count is that of the node whose key equals the main server's. It stays 0 when no
    // connected node has that key.
    size_t pending = 0;
    for (const NodeInfo& n : network_->get_interface_objects())
        if (n.server == main)
            pending = n.unanswered_requests;
    w_.req_pending_label->setText(QString::number(pending));
    const ReqThrottleParams t = Interface::get_req_throttle_params(config_.get());
    {
        // Unlike clicked, valueChanged is also raised by setValue(). Unblocked, the first call
        // would announce a new limit while the second box still held its old chunk size.
        QSignalBlocker b1(w_.req_max), b2(w_.req_chunk);
        w_.req_max->setValue(static_cast<int>(t.max));
        w_.req_chunk->setValue(static_cast<int>(t.chunkSize));
    }
    update_nodes();
    filling_ = false;
}

void NetworkChoiceLayout::update_legend(const Hostmap& servers, const std::string& protocol) {
    size_t preferred = 0;
    // The preferred count covers servers that offer the current protocol and are not banned, so it
    // can change with the SSL setting. The banned count below covers the whole ban list.
    for (const std::string& key : filter_protocol(servers, protocol))
        if (network_->server_is_whitelisted(key) && !network_->server_is_blacklisted(key))
            ++preferred;
    const size_t banned = network_->banned_servers().size();
    QString text = server_flag_symbol(Preferred) + "=" + qtr("Preferred") +
                   QString(" (%1)").arg(preferred) + "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;" +
                   server_flag_symbol(Banned) + "=" + qtr("Banned");
    // The link appears when there is something to list. Its target must stay the same as the one
    // tested in build_server_tab, where the click is handled.
    if (banned)
        text += QString(" (%1) ").arg(banned) + "<a href=\"ViewBanList\">" +
                core::html_escaped(qtr("View ban list...")) + "</a>";
    else
        text += " (0)";
    w_.legend->setText(text);
}

void NetworkChoiceLayout::update_servers_list() {
    const Network::Parameters p = network_->get_parameters();
    const Hostmap servers = network_->get_servers();
    QString selected;
    // The host alone is remembered, not the full key, so the selection survives a change of port
    // or protocol. It has to be read before clear() removes the items.
    if (QTreeWidgetItem* current = w_.servers->currentItem())
        selected = current->data(1, KeyRole).toString();
    const bool whitelist_only = network_->is_whitelist_only();
    const bool with_onion = w_.tor_cb->isChecked();
    const QPalette palette = w_.servers->palette();
    QColor light = palette.color(QPalette::Text);
    const QColor base = palette.color(QPalette::Base);
    // The dimmed colour is the midpoint between text and background, so it suits light and dark
    // themes: black (0) on white (1) gives 0.5, a middle grey.
    light.setRgbF((light.redF() + base.redF()) / 2, (light.greenF() + base.greenF()) / 2,
                  (light.blueF() + base.blueF()) / 2);

    w_.servers->clear();
    QTreeWidgetItem* keep = nullptr;
    for (const auto& [host, entry] : servers) {
        // A server is listed just when it offers the protocol in use; one that has only an "s"
        // port disappears from the list in non-SSL mode.
        auto port = entry.find(p.protocol);
        if (port == entry.end())
            continue;
        // Onion servers are listed when Tor is in use, which is why a change of Tor use must be
        // followed by update().
        if (is_onion(host) && !with_onion)
            continue;
        const std::string key = serialize_server(host, port->second, p.protocol);
        // The flags are bits and can be combined. The menu reads them back from the item, so it
        // can offer actions for a flag whose symbol is not the one shown.
        int flag = NoFlag;
        if (network_->server_is_blacklisted(key))
            flag |= Banned;
        if (network_->server_is_whitelisted(key))
            flag |= Preferred;
        if (network_->server_is_bad_certificate(key))
            flag |= BadCertificate;
        auto* item = new QTreeWidgetItem({"", display_host(servers, host), "", qstr(port->second)});
        item->setData(0, KeyRole, qstr(key));
        item->setData(1, KeyRole, qstr(host));
        item->setData(0, FlagRole, flag);
        // The order sets the priority, as the column has room for one symbol: a server that is
        // both banned and preferred shows the ban.
        for (ServerFlag f : {Banned, BadCertificate, Preferred})
            if (flag & f) {
                item->setText(0, server_flag_symbol(f));
                item->setToolTip(0, f == Banned ? qtr("This server is banned")
                                    : f == BadCertificate
                                        ? qtr("This server's pinned certificate mismatches its "
                                              "current certificate")
                                        : qtr("This is a preferred server"));
                break;
            }
        if (is_onion(host))
            item->setIcon(2, QIcon(TOR_ICON));
        // Dims the servers that the current rules exclude: the banned ones and, in preferred-only
        // mode, those that are not preferred.
        if ((flag & Banned) || (whitelist_only && !(flag & Preferred)))
            for (int col : {1, 2, 3})
                item->setForeground(col, light);
        w_.servers->addTopLevelItem(item);
        if (!selected.isEmpty() && qstr(host) == selected)
            keep = item;
    }
    if (keep)
        w_.servers->setCurrentItem(keep);
}

void NetworkChoiceLayout::update_nodes() {
    const Hostmap servers = network_->get_servers();
    const std::string main = network_->main_server();
    const std::map<int, ChainInfo> chains = network_->get_blockchains();
    w_.nodes->clear();
    auto add_node = [&](const NodeInfo& n, QTreeWidgetItem* parent) {
        QString text = display_host(servers, n.host);
        if (n.server == main)
            text += " ◀";
        auto* item = new QTreeWidgetItem({text, "", QString::number(n.tip)});
        item->setData(0, KeyRole, qstr(n.server));
        if (is_onion(n.host))
            item->setIcon(1, QIcon(TOR_ICON));
        if (parent)
            parent->addChild(item);
        else
            w_.nodes->addTopLevelItem(item);
    };
    // With more than one branch the nodes are grouped under a row for each branch; otherwise the
    // list is flat.
    if (chains.size() > 1) {
        for (const auto& [base, chain] : chains) {
            auto* row =
                new QTreeWidgetItem({qstr(chain.name) + "@" + QString::number(chain.base_height),
                                     "", QString::number(chain.height)});
            // Stores the key of the branch map, which node_menu reads back and follow_branch hands
            // to follow_chain.
            row->setData(0, ChainRole, base);
            w_.nodes->addTopLevelItem(row);
            for (const NodeInfo& n : chain.nodes)
                add_node(n, row);
            row->setExpanded(true);
        }
    } else {
        for (const NodeInfo& n : network_->get_interface_objects())
            add_node(n, nullptr);
    }
}

// Host and port can be edited just when neither automatic selection nor preferred-only mode is on.
// If the configuration fixes the server, the automatic box is locked as well. It reads the boxes,
// so update() calls it after setting them.
void NetworkChoiceLayout::enable_set_server() {
    if (config_->is_modifiable("server")) {
        const bool enabled = !w_.autoconnect_cb->isChecked() && !w_.preferred_only_cb->isChecked();
        w_.server_host->setEnabled(enabled);
        w_.server_port->setEnabled(enabled);
    } else {
        w_.autoconnect_cb->setEnabled(false);
        w_.server_host->setEnabled(false);
        w_.server_port->setEnabled(false);
    }
}

void NetworkChoiceLayout::enable_set_proxy() {
    // While Tor is in use its address fills these fields, so they stay locked even though the
    // proxy box is ticked.
    const bool enabled = w_.proxy_cb->isChecked() && config_->is_modifiable("proxy") && !tor_use_;
    for (QWidget* w : std::initializer_list<QWidget*>{w_.proxy_mode, w_.proxy_host, w_.proxy_port,
                                                      w_.proxy_user, w_.proxy_password})
        w->setEnabled(enabled);
}

// ---------------------------------------------------------------------------------------------
// Changes

bool NetworkChoiceLayout::server_is_onion() const {
    // Looks at the text in the field and not at the network's parameters, so a host that was typed
    // but not yet sent already counts.
    return is_onion(sstr(w_.server_host->text().trimmed()));
}

// Sends the host, port, SSL box and automatic box as they stand, so callers must put their values
// into the widgets first. The proxy is taken from the current parameters, which leaves it as it
// is.
void NetworkChoiceLayout::set_server(bool from_fields) {
    const std::string host = sstr(w_.server_host->text().trimmed());
    const std::string port = sstr(w_.server_port->text().trimmed());
    std::string protocol = w_.ssl_cb->isChecked() ? "s" : "t";
    if (from_fields && is_onion(host)) {
        protocol = "t";
        w_.ssl_cb->setChecked(false);
        dlog().print_error("Onion/TCP hack: detected .onion, forcing TCP (non-SSL) mode");
    }
    const Network::Parameters p = network_->get_parameters();
    network_->set_parameters(host, port, protocol, p.proxy, w_.autoconnect_cb->isChecked());
}

void NetworkChoiceLayout::on_ssl_clicked(bool checked) {
    const std::string host = sstr(w_.server_host->text().trimmed());
    const Hostmap servers = network_->get_servers();
    // The port goes with the protocol, so the server's own port table is consulted. A host that is
    // not in the list uses the network's default ports.
    auto entry = servers.find(host);
    std::map<std::string, std::string> ports =
        entry != servers.end() ? entry->second : net().DEFAULT_PORTS;
    std::string protocol = checked ? "s" : "t";
    // If the server does not offer the wanted protocol, the other one is taken. Unticking SSL for
    // a server that has just an "s" port ends with protocol "s" and the box ticked again.
    if (!ports.count(protocol)) {
        for (const auto& [p, _] : ports)
            if (p == "s" || p == "t") {
                protocol = p;
                break;
            }
    }
    // The box shows what is applied; it goes off only where SSL may be off.
    if (protocol == "t" && !w_.tor_cb->isChecked() && !is_onion(host)) {
        // Puts the box back before the message blocks. A user who unticks it has checked as false,
        // so the box is ticked again; if SSL is wanted but the server offers just "t", the box is
        // unticked again.
        w_.ssl_cb->setChecked(!checked);
        boxes().show_warning(qtr("Due to potential security risks, you may only disable SSL "
                                 "when using a Tor Proxy."));
        update();
        return;
    }
    // The box and the port must be set before set_server, which reads both of them from the
    // widgets.
    w_.ssl_cb->setChecked(protocol == "s");
    if (ports.count(protocol))
        w_.server_port->setText(qstr(ports[protocol]));
    set_server();
    update();
}

std::optional<ProxySettings> NetworkChoiceLayout::proxy_from_fields() const {
    // An unticked box means no proxy, whatever the fields contain. Host and port are trimmed, but
    // user and password are passed on exactly as typed, since a space may belong to them.
    if (!w_.proxy_cb->isChecked())
        return std::nullopt;
    return ProxySettings{sstr(w_.proxy_mode->currentText().toLower()),
                         sstr(w_.proxy_host->text().trimmed()),
                         sstr(w_.proxy_port->text().trimmed()), sstr(w_.proxy_user->text()),
                         sstr(w_.proxy_password->text())};
}

void NetworkChoiceLayout::set_proxy() {
    if (filling_)
        return;
    const std::optional<ProxySettings> proxy = proxy_from_fields();
    const Network::Parameters p = network_->get_parameters();
    // A proxy change restarts every connection: only a real change goes out.
    if (proxy == p.proxy)
        return;
    if (proxy)
        dlog().print_error("setting proxy", fmt::format("{}", *proxy));
    network_->set_parameters(p.host, p.port, p.protocol, proxy, w_.autoconnect_cb->isChecked());
}

void NetworkChoiceLayout::use_as_server(const std::string& server) {
    ServerAddress a;
    // A key that cannot be parsed is ignored before a widget is changed.
    try {
        a = deserialize_server(server);
    } catch (const ValueError&) {
        return;
    }
    w_.server_host->setText(qstr(a.host));
    w_.server_port->setText(qstr(a.port));
    // Automatic selection is turned off, or the network could move away from the chosen server.
    // The protocol comes from the SSL box; the listed rows were built for the protocol in use, so
    // the two agree.
    w_.autoconnect_cb->setChecked(false);
    set_server();
    update();
}

void NetworkChoiceLayout::follow_branch(int base_height) {
    // A failure is logged and the refresh follows in either case, so the tab shows the branch that
    // is really in use.
    try {
        network_->follow_chain(base_height);
    } catch (const Error& e) {
        dlog().print_error("follow_chain:", e.what());
    }
    update();
}

void NetworkChoiceLayout::change_list(const std::string& server, ServerFlag flag, bool add) {
    if (flag == Preferred)
        network_->server_set_whitelisted(server, add, true);
    else if (flag == Banned)
        network_->server_set_blacklisted(server, add, true);
    // After the change of list the parameters are sent again, and update() then rebuilds the rows
    // with their new symbols.
    set_server();
    update();
}

// The actions capture the key and not the item, because update() clears the list and destroys its
// items. The first entry is either the way to use the server or a disabled title that says what
// was clicked.
std::unique_ptr<QMenu> NetworkChoiceLayout::server_menu(QTreeWidgetItem* item) {
    auto menu = std::make_unique<QMenu>();
    const std::string key = sstr(item->data(0, KeyRole).toString());
    const int flag = item->data(0, FlagRole).toInt();
    const bool banned = flag & Banned;
    const bool preferred = flag & Preferred;
    if (banned) {
        menu->addAction(qtr("Server banned"))->setEnabled(false);
    } else if (config_->is_modifiable("server") && (!network_->is_whitelist_only() || preferred)) {
        menu->addAction(qtr("Use as server"), this, [this, key] { use_as_server(key); });
    } else {
        menu->addAction(item->text(1))->setEnabled(false);
    }
    menu->addSeparator();
    if (banned) {
        menu->addAction(server_flag_undo_symbol(Banned) + " " + qtr("Unban server"), this,
                        [this, key] { change_list(key, Banned, false); });
    } else {
        if (preferred)
            menu->addAction(server_flag_undo_symbol(Preferred) + " " + qtr("Remove from preferred"),
                            this, [this, key] { change_list(key, Preferred, false); });
        else
            menu->addAction(server_flag_symbol(Preferred) + " " + qtr("Add to preferred"), this,
                            [this, key] { change_list(key, Preferred, true); });
        menu->addAction(server_flag_symbol(Banned) + " " + qtr("Ban server"), this,
                        [this, key] { change_list(key, Banned, true); });
    }
    if (flag & BadCertificate)
        menu->addAction(server_flag_undo_symbol(BadCertificate) + " " +
                            qtr("Remove pinned certificate"),
                        this, [this, key] {
                            if (!network_->remove_pinned_certificate(key))
                                boxes().show_error(qtr("Failed to remove the pinned certificate. "
                                                       "Check the log for errors."),
                                                   nullptr, qtr("Remove pinned certificate"));
                            update();
                        });
    return menu;
}

std::unique_ptr<QMenu> NetworkChoiceLayout::node_menu(QTreeWidgetItem* item) {
    auto menu = std::make_unique<QMenu>();
    const QVariant chain = item->data(0, ChainRole);
    // A valid ChainRole marks a branch row, which has no server key. It gets the single action of
    // following the branch.
    if (chain.isValid()) {
        const int base = chain.toInt();
        menu->addAction(qtr("Follow this branch"), this, [this, base] { follow_branch(base); });
        return menu;
    }
    const std::string key = sstr(item->data(0, KeyRole).toString());
    menu->addAction(qtr("Use as server"), this, [this, key] {
        try {
            const ServerAddress a = deserialize_server(key);
            const Network::Parameters p = network_->get_parameters();
            // Uses the protocol in the node's own key and keeps the automatic setting, unlike
            // use_as_server, which goes through the fields and turns that setting off.
            network_->set_parameters(a.host, a.port, a.protocol, p.proxy, p.auto_connect);
        } catch (const ValueError&) {
        }
        update();
    });
    return menu;
}

void NetworkChoiceLayout::show_server_menu(QTreeWidgetItem* item, const QPoint& at) {
    // exec() blocks until the menu closes, and the temporary pointer keeps the menu alive for just
    // that long.
    server_menu(item)->exec(at);
}

void NetworkChoiceLayout::show_node_menu(QTreeWidgetItem* item, const QPoint& at) {
    node_menu(item)->exec(at);
}

// Returns null, after a message, when there is nothing to list. Otherwise the dialog is returned
// while still open; its callback holds a guarded pointer because the layout may be gone when the
// list is cleared.
BanListDialog* NetworkChoiceLayout::view_ban_list() {
    if (network_->banned_servers().empty()) {
        boxes().show_error(qtr("Server ban list is empty!"));
        return nullptr;
    }
    auto* dialog = new BanListDialog(parent_, *network_, [self = QPointer(this)] {
        if (self)
            self->update();
    });
    dialog->show();
    return dialog;
}

// ---------------------------------------------------------------------------------------------
// Tor and the proxy

std::vector<int> NetworkChoiceLayout::detector_ports() const {
    std::vector<int> ports;
    // The port of the wallet's own running Tor is tried first, followed by the fixed candidates
    // without repeats. With 9150 active and candidates 9050 and 9150 the result is 9150, 9050.
    if (network_->has_tor_controller() && network_->tor_is_enabled())
        if (std::optional<int> active = network_->tor_active_socks_port())
            ports.push_back(*active);
    for (int p : seams_.tor_ports)
        if (std::find(ports.begin(), ports.end(), p) == ports.end())
            ports.push_back(p);
    return ports;
}

void NetworkChoiceLayout::start_detector() {
    // Repeated show events must not create a second detector, so an existing one is left running.
    if (!seams_.run_detector || detector_)
        return;
    detector_ = new TorDetector(detector_ports(), this);
    // The queued connection brings the result into the GUI thread's event loop, where
    // on_tor_detected may change widgets.
    connect(detector_, &TorDetector::found_proxy, this, &NetworkChoiceLayout::on_tor_detected,
            Qt::QueuedConnection);
    detector_->start();
}

void NetworkChoiceLayout::stop_detector() {
    if (!detector_)
        return;
    // The thread must have ended before its object is deleted, hence stop, then wait, then delete.
    // Deleting it also clears the guarded pointer, so start_detector can create a new one the next
    // time the tab is shown.
    detector_->stop();
    detector_->wait();
    delete detector_.data();
}

bool NetworkChoiceLayout::eventFilter(QObject* watched, QEvent* event) {
    if (watched == proxy_tab_) {
        if (event->type() == QEvent::Show)
            start_detector();
        else if (event->type() == QEvent::Hide)
            stop_detector();
    } else if (watched == w_.servers && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        QTreeWidgetItem* item = w_.servers->currentItem();
        if (item && (key == Qt::Key_F2 || key == Qt::Key_Return || key == Qt::Key_Enter)) {
            const QRect r = w_.servers->visualItemRect(item);
            show_server_menu(item, w_.servers->viewport()->mapToGlobal(r.bottomLeft()));
            // Returning true consumes the key, so the tree does not act on it as well, for example
            // by starting an edit on F2.
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void NetworkChoiceLayout::on_tor_detected(const TorProxy& proxy) {
    const bool was = tor_use_;
    tor_proxy_ = proxy;
    if (proxy) {
        w_.tor_cb->setEnabled(true);
        w_.tor_cb->setText(qtr("Use Tor proxy at port {tor_port}")
                               .replace("{tor_port}", QString::number(proxy->second)));
        const bool matches =
            w_.proxy_mode->currentText() == "SOCKS5" && w_.proxy_host->text() == proxy->first &&
            w_.proxy_port->text() == QString::number(proxy->second) && w_.proxy_cb->isChecked();
        set_tor_use(matches);
    } else {
        w_.tor_cb->setEnabled(false);
        set_tor_use(false);
    }
    // Onion hosts and the SSL rule depend on Tor use.
    if (tor_use_ != was)
        update();
}

void NetworkChoiceLayout::set_tor_use(bool use) {
    // The configuration is written just when the value differs, so the repeated reports of the
    // detector do not cause repeated writes.
    if (use != json_truthy(config_->get("tor_use", false)))
        config_->set_key("tor_use", use);
    tor_use_ = use;
    w_.tor_cb->setChecked(use);
    // Tor and a manual proxy share the same fields, so the manual box is locked while Tor is in
    // use.
    w_.proxy_cb->setEnabled(!use);
    enable_set_proxy();
}

void NetworkChoiceLayout::on_tor_clicked(bool checked) {
    if (checked && tor_proxy_) {
        const int index = w_.proxy_mode->findText("SOCKS5");
        if (index < 0) {
            dlog().print_error("can't find proxy_mode 'SOCKS5'");
            return;
        }
        w_.proxy_mode->setCurrentIndex(index);
        w_.proxy_host->setText(tor_proxy_->first);
        w_.proxy_port->setText(QString::number(tor_proxy_->second));
        // The login of an earlier proxy must not be sent along to Tor.
        w_.proxy_user->clear();
        w_.proxy_password->clear();
        w_.proxy_cb->setChecked(true);
    } else {
        w_.proxy_cb->setChecked(false);
    }
    // The flag goes first and the proxy second; set_proxy then reads the fields prepared above.
    // The refresh at the end is needed because the SSL lock and the onion rows depend on this box.
    set_tor_use(checked);
    set_proxy();
    update();
}

void NetworkChoiceLayout::on_tor_enabled_clicked(bool checked) {
    if (!network_->has_tor_controller())
        return;
    w_.tor_enabled->setEnabled(false);
    // Keeps on_tor_status_changed from enabling the box again while the worker is still starting
    // or stopping Tor, since status events can arrive in the meantime.
    tor_busy_ = true;
    // The queued task holds the network weakly, so a task that is still waiting does not keep it
    // alive.
    std::weak_ptr<NetworkView> weak = network_;
    QPointer<NetworkChoiceLayout> self(this);
    // Starting Tor may wait for its bootstrap: never on the GUI thread.
    tor_thread_->add(
        [weak, checked] {
            if (auto network = weak.lock())
                network->tor_set_enabled(checked);
        },
        {},
        [self] {
            if (!self)
                return;
            // The flag must be cleared before the call, which enables the box again and sets it to
            // Tor's real state. A start that failed therefore ends with the box showing what the
            // controller reports.
            self->tor_busy_ = false;
            self->on_tor_status_changed();
        });
}

void NetworkChoiceLayout::on_custom_port_toggled(bool checked) {
    w_.tor_socks_port->setEnabled(checked);
    if (!checked) {
        // Port 0 stands for automatic allocation. setText() does not raise editingFinished, so the
        // new value has to be applied by an explicit call. Ticking the box just opens the field
        // and sends nothing until a port is entered.
        w_.tor_socks_port->setText("0");
        on_tor_port_edited();
    }
}

void NetworkChoiceLayout::on_tor_port_edited() {
    if (!network_->has_tor_controller())
        return;
    bool ok = false;
    const int port = w_.tor_socks_port->text().toInt(&ok);
    // Empty or non-numeric text is ignored and the port set before stays in force.
    if (!ok)
        return;
    try {
        network_->tor_set_socks_port(port);
    } catch (const Error& e) {
        dlog().print_error("tor port:", e.what());
    }
}

void NetworkChoiceLayout::on_tor_status_changed() {
    const bool has_tor = network_->has_tor_controller();
    const bool available =
        has_tor && network_->tor_binary_type() != TorController::BinaryType::MISSING;
    const bool enabled = has_tor && network_->tor_is_enabled();
    // Not while a start or stop runs on the worker: on_done enables it again.
    w_.tor_enabled->setEnabled(available && !tor_busy_);
    w_.tor_enabled->setChecked(enabled);
    // A port of 0 shows as an unticked "Custom port" box with a locked field; another value ticks
    // the box and, while Tor is enabled, opens the field.
    const int port = has_tor ? network_->tor_get_socks_port() : 0;
    w_.tor_custom_port_cb->setEnabled(enabled);
    w_.tor_custom_port_cb->setChecked(port != 0);
    w_.tor_socks_port->setEnabled(enabled && port != 0);
    // A port that is still being typed is left alone.
    if (!w_.tor_socks_port->hasFocus())
        w_.tor_socks_port->setText(QString::number(port));
    // The message appears just while the tabs are visible, so that a failure in the background
    // does not interrupt the user with a box from a closed window.
    if (has_tor && network_->tor_status() == TorController::Status::ERRORED && tabs_->isVisible())
        boxes().show_critical(
            qtr("The {tor_binary_name} client experienced an error or could not be started.")
                .replace("{tor_binary_name}", tor_binary_name(network_->tor_binary_type())),
            nullptr, qtr("Tor Client Error"));
}

void NetworkChoiceLayout::on_tor_port_changed() {
    if (detector_) {
        // The running detector gets the new list and is woken, so that it need not finish its
        // pause before trying the new port.
        detector_->set_ports(detector_ports());
        detector_->wake();
    }
    if (!network_->has_tor_controller())
        return;
    const std::optional<int> port = network_->tor_active_socks_port();
    // Keeps the field in step with Tor's new port. With the old number there, the comparison in
    // on_tor_detected would fail for the new port and switch Tor use off.
    if (port && tor_use_)
        w_.proxy_port->setText(QString::number(*port));
}

// Writes both values whichever box changed, reading them from the widgets. A refresh in progress
// is ignored, as it merely shows what is already stored.
void NetworkChoiceLayout::set_throttle() {
    if (filling_)
        return;
    Interface::set_req_throttle_params(config_.get(), w_.req_max->value(), w_.req_chunk->value());
}

void NetworkChoiceLayout::reset_throttle() {
    const ReqThrottleParams d = Interface::req_throttle_default;
    Interface::set_req_throttle_params(config_.get(), d.max, d.chunkSize);
    // The defaults are stored first, and the refresh then reads them back into the spin boxes.
    update();
}

// ---------------------------------------------------------------------------------------------
// Navigation and closing

void NetworkChoiceLayout::jumpto(const std::string& location) {
    // The name is matched without regard to case or outer spaces, so " Tor " opens the proxy tab.
    const std::string where = sstr(qstr(location).trimmed().toLower());
    if (where == "proxy" || where == "tor") {
        tabs_->setCurrentIndex(ProxyTab);
    } else if (where == "servers" || where == "server") {
        tabs_->setCurrentIndex(ServerTab);
    } else if (where == "blockchain" || where == "overview" || where == "main") {
        tabs_->setCurrentIndex(OverviewTab);
    } else {
        // Names unknown here are offered to the plug-ins, which may have added places of their
        // own. A single true means that one of them handled it; otherwise the name is logged and
        // the current tab stays.
        const std::vector<bool> answers =
            run_hook_multi(hooks::on_network_dialog_jumpto, *this, where);
        if (std::find(answers.begin(), answers.end(), true) == answers.end())
            dlog().print_error(fmt::format("jumpto: unknown location '{}'", where));
    }
}

bool NetworkChoiceLayout::confirm_close() {
    // The question is skipped when SSL is on, when Tor or an onion host is used, or when the user
    // has asked not to be reminded.
    if (w_.ssl_cb->isChecked() || w_.tor_cb->isChecked() || server_is_onion() ||
        json_truthy(config_->get("non_ssl_noprompt", false)))
        return true;
    MsgBoxOptions o;
    o.icon = QMessageBox::Critical;
    o.detail_text = qtr("All of your traffic to the blockchain servers will be sent unencrypted.") +
                    " " +
                    qtr("Additionally, you may also be vulnerable to man-in-the-middle attacks.") +
                    " " + qtr("It is strongly recommended that you go back and enable SSL mode.");
    o.checkbox_text = "Don't ask me again";
    const QString msg = qtr("You have selected non-SSL mode for your server settings.") + " " +
                        qtr("Using this mode presents a potential security risk.") + "\n\n" +
                        qtr("Are you sure you wish to proceed?");
    const QuestionResult r = boxes().question(msg, nullptr, qtr("Security Warning"), o);
    // The tick is stored separately from the answer, so it counts even when the user answers no.
    if (r.checked.value_or(false))
        config_->set_key("non_ssl_noprompt", true);
    return r.yes;
}

// ---------------------------------------------------------------------------------------------
// The window

NetworkDialog::NetworkDialog(std::shared_ptr<NetworkView> network,
                             std::shared_ptr<SimpleConfig> config, Seams seams)
    : QDialog(nullptr), network_(network),
      rate_limited_update_(this, &NetworkDialog::do_update, 0.333, "NetworkDialog.on_update", false,
                           std::move(seams.rate)) {
    setWindowTitle(qtr("Network"));
    setMinimumSize(500, 350);
    // The layout receives a copy of the network pointer; the dialog's own member is needed for
    // registering the callback here and removing it in the destructor.
    nlayout_ =
        new NetworkChoiceLayout(this, network, std::move(config), false, std::move(seams.layout));
    auto* vbox = new QVBoxLayout(this);
    // Adding the layout gives it a parent, and from then on the window owns the tabs. The
    // destructor of NetworkChoiceLayout tests for that parent before it deletes them.
    vbox->addLayout(nlayout_->layout());
    auto* close = new CloseButton(this);
    // Otherwise Return in one of the text fields could press this button and close the window in
    // the middle of an edit.
    close->setDefault(false);
    close->setAutoDefault(false);
    vbox->addLayout(Buttons({close}));

    connect(this, &NetworkDialog::network_updated, this, &NetworkDialog::on_update,
            Qt::QueuedConnection);
    QPointer<NetworkDialog> self(this);
    // The callback may run on a network thread, so it just posts the refresh. The guarded pointer
    // is tested on the GUI thread, where the dialog is also destroyed.
    callback_ = make_event_callback(
        [self](const std::string&, const std::vector<std::any>&) {
            do_in_main_thread([self] {
                if (self)
                    self->on_update();
            });
        },
        "NetworkDialog.on_network");
    network_->register_callback(callback_, {"blockchain_updated", "interfaces", "status"});

    // Besides the network's events, the values are polled twice a second while the window is
    // shown. The limiter joins both sources at no more than about three refreshes a second, one
    // for each 0.333 seconds.
    timer_.setInterval(500);
    connect(&timer_, &QTimer::timeout, this, &NetworkDialog::network_updated);
    repaint_timer_.setSingleShot(true);
    repaint_timer_.setInterval(500);
    connect(&repaint_timer_, &QTimer::timeout, this, [this] { repaint(); });
}

// The network can outlive the dialog, so the callback is withdrawn here.
NetworkDialog::~NetworkDialog() { network_->unregister_callback(callback_); }

void NetworkDialog::on_update() { rate_limited_update_(); }

void NetworkDialog::do_update() {
    ++updates_;
    nlayout_->update();
}

void NetworkDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The timers run from show to hide, so a closed window that is kept for later use does not go
    // on polling.
    timer_.start();
    repaint_timer_.start();
}

void NetworkDialog::hideEvent(QHideEvent* event) {
    timer_.stop();
    repaint_timer_.stop();
    QDialog::hideEvent(event);
}

void NetworkDialog::reject() {
    // The Close button, Escape and the window's own close all end here.
    if (!nlayout_->confirm_close())
        return;
    // Reached just when the user has agreed; without this base call the window stays open.
    QDialog::reject();
}

NetworkDialog* make_network_dialog(std::shared_ptr<Network> network,
                                   std::shared_ptr<SimpleConfig> config) {
    // The network is moved on, but config is passed by copy to both receivers. Moving it in one of
    // the two could leave the other an empty pointer, as the order in which arguments are
    // evaluated is not fixed.
    return new NetworkDialog(std::make_shared<NetworkViewImpl>(std::move(network), config), config);
}

} // namespace zelvar::qt
