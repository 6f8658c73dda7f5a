/*
 * Lists the installed external plugins and lets the user add, inspect, configure, enable and
 * remove them. A new archive comes from the file picker or from a drop on the table; both lead to
 * install_preview(), which reads it, checks its metadata and opens a preview. The preview emits
 * install_requested only after its conditions are met, and the manager then installs the very
 * archive object that was previewed. Installing, toggling and uninstalling end in refresh(), which
 * rebuilds the table from the plugin manager and then sets the buttons to match the selection. The
 * table holds no plugin state beyond the package name stored in each row.
 */
#include "zelvar_gui/qt/dialogs/external_plugins_dialog.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

// The first local file of a drag whose name ends in ".zip" (any case).
std::optional<QString> dropped_archive(const QMimeData* data) {
    if (!data || !data->hasUrls())
        return std::nullopt;
    // The first match wins and the rest of the drag is ignored: notes.txt, A.ZIP and b.zip give
    // A.ZIP.
    for (const QUrl& url : data->urls())
        if (url.isLocalFile() && url.toLocalFile().endsWith(".zip", Qt::CaseInsensitive))
            return url.toLocalFile();
    return std::nullopt;
}

// A manifest text, absent when the key is missing or not a text (versions may be numbers).
std::optional<QString> manifest_text(const json& manifest, const char* key) {
    const auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null())
        return std::nullopt;
    if (it->is_string())
        return qstr(it->get<std::string>());
    // Other JSON types are shown as their JSON text, so a version written as the number 1.2
    // becomes "1.2" and not a missing value.
    return qstr(it->dump());
}

QLabel* cell(const QString& text, Qt::Alignment align, bool wrap) {
    auto* label = new QLabel(text);
    // The texts come from an untrusted archive: never rich text.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(align | Qt::AlignTop);
    label->setWordWrap(wrap);
    return label;
}

// The URL as a link when it is http(s) with a host; otherwise absent.
std::optional<QString> project_link(const QString& text) {
    const QUrl url(text);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty())
        return std::nullopt;
    const QString shown = core::html_escaped(text);
    // The result goes into a rich text label, so the target and the visible text are both escaped;
    // otherwise a quote or angle bracket from the manifest could be read as markup.
    return "<a href=\"" + core::html_escaped(url.toString(QUrl::FullyEncoded)) + "\">" + shown +
           "</a>";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The table

ExternalPluginTable::ExternalPluginTable(ExternalPluginsDialog* window)
    : QTableWidget(window), window_(window) {
    setColumnCount(4);
    setHorizontalHeaderLabels({qtr("Name"), qtr("Description"), qtr("Version"), qtr("Enabled")});
    const int widths[] = {150, 300, 60, 60};
    for (int i = 0; i < 4; ++i)
        setColumnWidth(i, widths[i]);
    horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(80);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Rows keep the order in which refresh() writes them. With sorting on, setting an item could
    // move its row while the remaining cells are still being filled.
    setSortingEnabled(false);
    setStyleSheet("QTableWidget::item { padding: 10px; }");
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
}

// Rebuilds the rows from the plugin manager's current names. The old selection is lost, so the
// caller must update whatever depends on it, as the manager window's own refresh() does.
void ExternalPluginTable::refresh(Plugins& plugins) {
    clearContents();
    const std::vector<std::string> names = plugins.external_plugin_names();
    setRowCount(int(names.size()));
    int row = 0;
    for (const std::string& name : names) {
        // A plugin without readable metadata still gets a row: the empty object makes the cells
        // fall back to the package name, an empty description and version "0".
        const json manifest = plugins.external_plugin_metadata(name).value_or(json::object());
        const auto plugin = plugins.get_external_plugin(name);
        const bool enabled = plugin && plugin->is_enabled();
        // The visible text sits in cell widgets, so this item stays blank and only carries the
        // package name. selected_package() reads it back from column 0; the display name would not
        // do, as it need not match the package name.
        auto* key = new QTableWidgetItem();
        key->setData(Qt::UserRole, qstr(name));
        setItem(row, 0, key);
        // Blank items give the other columns something selectable beneath their labels.
        for (int c = 1; c < 4; ++c)
            setItem(row, c, new QTableWidgetItem());
        setCellWidget(row, 0,
                      cell(manifest_text(manifest, "display_name").value_or(qstr(name)),
                           Qt::AlignLeft, true));
        setCellWidget(
            row, 1, cell(manifest_text(manifest, "description").value_or(""), Qt::AlignLeft, true));
        setCellWidget(
            row, 2, cell(manifest_text(manifest, "version").value_or("0"), Qt::AlignRight, false));
        setCellWidget(row, 3, cell(enabled ? qtr("Yes") : qtr("No"), Qt::AlignHCenter, false));
        ++row;
    }
}

std::optional<std::string> ExternalPluginTable::selected_package() const {
    const QList<QTableWidgetItem*> items = selectedItems();
    // Single selection of whole rows means that the selected items share one row, so the first of
    // them is enough to find the package.
    for (QTableWidgetItem* it : items)
        if (QTableWidgetItem* first = item(it->row(), 0))
            return sstr(first->data(Qt::UserRole).toString());
    return std::nullopt;
}

// An entering drag is judged as a moving one.
void ExternalPluginTable::dragEnterEvent(QDragEnterEvent* event) { dragMoveEvent(event); }

void ExternalPluginTable::dragMoveEvent(QDragMoveEvent* event) {
    if (dropped_archive(event->mimeData())) {
        // Copy is forced so that the source of the drag does not treat the drop as a move and
        // remove its file.
        event->setDropAction(Qt::CopyAction);
        event->accept();
        return;
    }
    event->ignore();
}

void ExternalPluginTable::dropEvent(QDropEvent* event) {
    const std::optional<QString> path = dropped_archive(event->mimeData());
    if (!path) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    window_->install_preview(*path);
}

void ExternalPluginTable::contextMenuEvent(QContextMenuEvent* event) {
    // The menu acts on the selected row and does not appear when nothing is selected.
    const std::optional<std::string> package = selected_package();
    if (!package)
        return;
    QMenu menu(this);
    menu.addAction(qtr("About"), [this, package] { window_->show_details(*package); });
    menu.exec(event->globalPos());
}

// ---------------------------------------------------------------------------------------------
// The preview

ExternalPluginsPreviewDialog::ExternalPluginsPreviewDialog(
    QWidget* parent, const QString& title, std::shared_ptr<PreviewedArchive> archive,
    std::optional<json> manifest)
    : WindowModalDialog(parent, title), archive_(std::move(archive)) {
    // The hash is read through the member because the parameter has already been moved from. The
    // last argument asks for the risk boxes and the Install button.
    build(manifest, qstr(archive_->sha256_hex()), true);
}

ExternalPluginsPreviewDialog::ExternalPluginsPreviewDialog(QWidget* parent, const QString& title,
                                                           const json& manifest)
    : WindowModalDialog(parent, title) {
    // The checksum of the archive as it lies installed, for comparison with its source's.
    QString checksum;
    // The checksum stays empty, and is shown as "Unavailable.", when the manifest has no path text
    // or the file there cannot be hashed.
    if (const auto path = manifest.find(EXTERNAL_PLUGIN_PATH_KEY);
        path != manifest.end() && path->is_string())
        if (const std::optional<std::string> digest = archive_sha256_hex(path->get<std::string>()))
            checksum = qstr(*digest);
    build(manifest, checksum, false);
}

// Finds a label by the object name that build() gave it, such as "version" or "qt_indicator"; an
// unknown name gives null.
QLabel* ExternalPluginsPreviewDialog::value(const char* name) const {
    return findChild<QLabel*>(name);
}

// Lays out both forms of the dialog. The metadata part is shared; with `install` false it ends in
// a lone close button, otherwise the risk boxes and the Install button follow.
void ExternalPluginsPreviewDialog::build(const std::optional<json>& manifest,
                                         const QString& checksum, bool install) {
    setMinimumWidth(600);
    have_manifest_ = manifest.has_value();
    auto* vbox = new QVBoxLayout(this);

    auto* meta = new QGroupBox(qtr("Plugin Metadata"));
    auto* form = new QFormLayout(meta);
    // Fields start as "Unavailable." and are overwritten only when a value exists, so absent
    // manifest keys need no handling of their own. Plain text keeps markup in a manifest from
    // being rendered.
    auto value_label = [](const char* name) {
        auto* label = new QLabel(qtr("Unavailable."));
        label->setObjectName(name);
        label->setTextFormat(Qt::PlainText);
        return label;
    };
    QLabel* name = value_label("name");
    QLabel* version = value_label("version");
    QLabel* url = value_label("project_url");
    url->setToolTip(qtr("Click to open in web browser"));
    QLabel* description = value_label("description");
    description->setWordWrap(true);
    QLabel* sha = value_label("checksum");
    sha->setTextInteractionFlags(Qt::TextSelectableByMouse);
    sha->setToolTip(qtr("If the official source for this plugin has a checksum for this plugin, "
                        "ensure that the value shown here is the same."));

    auto* integration = new QWidget();
    auto* lines = new QVBoxLayout(integration);
    lines->setContentsMargins(0, 0, 0, 0);
    // Index 0 is the user interface and index 1 the command line; the names, the texts and the
    // manifest loop below rely on this order.
    QLabel* indicators[2];
    const char* indicator_names[2] = {"qt_indicator", "cmdline_indicator"};
    const QString line_texts[2] = {qtr("User interface."), qtr("Command-line.")};
    for (int i = 0; i < 2; ++i) {
        auto* row = new QHBoxLayout();
        indicators[i] = new QLabel();
        indicators[i]->setObjectName(indicator_names[i]);
        indicators[i]->setFixedWidth(15);
        row->addWidget(indicators[i]);
        row->addWidget(new QLabel(line_texts[i]));
        row->addStretch(1);
        lines->addLayout(row);
    }
    auto* integration_label = new QLabel(qtr("Integration"));
    integration_label->setToolTip(qtr("Plugins should support one or more of these interfaces."));

    form->addRow(qtr("Name"), name);
    form->addRow(qtr("Version"), version);
    form->addRow(qtr("Project URL"), url);
    form->addRow(qtr("Description"), description);
    form->addRow(integration_label, integration);
    form->addRow(qtr("SHA256 Checksum"), sha);
    vbox->addWidget(meta);

    if (!checksum.isEmpty())
        sha->setText(checksum);
    if (manifest) {
        if (auto t = manifest_text(*manifest, "display_name"))
            name->setText(*t);
        if (auto t = manifest_text(*manifest, "project_url"))
            if (auto link = project_link(*t)) {
                // Rich text is switched on only here, once project_link() has built the markup
                // itself. A refused address leaves the placeholder in place.
                url->setTextFormat(Qt::RichText);
                url->setText(*link);
                // The label does not open links by itself, so the activated address is passed on
                // to webopen().
                connect(url, &QLabel::linkActivated, this,
                        [](const QString& href) { webopen(href); });
            }
        if (auto t = manifest_text(*manifest, "version"))
            version->setText(*t);
        if (auto t = manifest_text(*manifest, "description"))
            description->setText(*t);
        const auto available = manifest->find("available_for");
        if (available != manifest->end() && available->is_array())
            for (const json& entry : *available) {
                // Unknown interface names, and entries that are not texts, map to -1 and are
                // skipped: ["cmdline", "web"] marks only the second line. A repeated name just
                // sets the same icon again.
                const int i = entry == "qt" ? 0 : entry == "cmdline" ? 1 : -1;
                if (i < 0)
                    continue;
                indicators[i]->setPixmap(QIcon(":icons/confirmed.svg").pixmap(15, 15));
                indicators[i]->setToolTip(qtr("This interface is supported."));
            }
    }
    // Without a manifest the fields are greyed out, the checksum included, even though its text
    // may be set.
    for (QLabel* label : {name, version, url, description, sha})
        label->setEnabled(have_manifest_);

    if (!install) {
        auto* close = new CloseButton(this);
        vbox->addLayout(Buttons({close}));
        return;
    }
    auto* risks = new QGroupBox(qtr("Risks and Dangers"));
    auto* risk_box = new QVBoxLayout(risks);
    risk_box->addWidget(new WWLabel(qtr("I accept responsibility for any harm that comes from "
                                        "installing this plugin, and acknowledge:")));
    const QString risk_texts[3] = {
        qtr("The Zelvar Developers do NOT audit or vet any plugins."),
        qtr("Plugins are risky.  They can steal funds or even damage your computer."),
        qtr("I should only install the most reputable plugins trusted by the community.")};
    for (int i = 0; i < 3; ++i) {
        risks_[i] = new QCheckBox(risk_texts[i]);
        risks_[i]->setEnabled(have_manifest_);
        // update_install() uses install_, which is created further down. That works because no box
        // is toggled while the dialog is still being built.
        connect(risks_[i], &QCheckBox::toggled, this, [this] { update_install(); });
        risk_box->addWidget(risks_[i]);
    }
    vbox->addWidget(risks);

    install_ = new QPushButton(qtr("Install"));
    auto* close = new QPushButton(qtr("Close"));
    // Enter therefore closes the preview unless another button has the focus.
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(install_, &QPushButton::clicked, this, [this] {
        // The archive outlives the preview, which deletes itself on closing.
        const std::shared_ptr<PreviewedArchive> archive = archive_;
        // Closing comes before the signal so that the preview is already hidden when the
        // installation runs and perhaps shows an error. Deletion on close is deferred to the event
        // loop, so emitting from this object afterwards still works.
        QDialog::close();
        emit install_requested(archive);
    });
#if defined(Q_OS_MACOS)
    // The button order follows the platform, with the confirming button last on macOS.
    vbox->addLayout(Buttons({close, install_}));
#else
    vbox->addLayout(Buttons({install_, close}));
#endif
    update_install();
}

void ExternalPluginsPreviewDialog::update_install() {
    // Install needs a manifest and the three boxes ticked; clearing one box disables it again.
    bool all = have_manifest_;
    for (QCheckBox* box : risks_)
        all = all && box->isChecked();
    install_->setEnabled(all);
}

// ---------------------------------------------------------------------------------------------
// The manager window

ExternalPluginsDialog::ExternalPluginsDialog(QWidget* parent, std::shared_ptr<Plugins> plugins,
                                             std::function<void()> init_qt, const QString& title)
    : WindowModalDialog(parent, title.isEmpty() ? qtr("Plugin Manager") : title),
      plugins_(std::move(plugins)), init_qt_(std::move(init_qt)) {
    setMinimumWidth(600);
    auto* vbox = new QVBoxLayout(this);

    auto* warning = new QGroupBox(qtr("Security Warning"));
    warning->setAlignment(Qt::AlignHCenter);
    auto* warning_box = new QVBoxLayout(warning);
    auto* warning_text = new QLabel(qtr("Install plugins at your own risk.\nThey have almost "
                                        "complete access to Zelvar's internals."));
    warning_text->setAlignment(Qt::AlignCenter);
    warning_box->addWidget(warning_text);
    vbox->addWidget(warning);

    table_ = new ExternalPluginTable(this);
    vbox->addWidget(table_);

    auto* row = new QHBoxLayout();
    add_ = new QPushButton(qtr("Add Plugin"));
    settings_ = new QPushButton(qtr("Settings"));
    toggle_ = new QPushButton(qtr("Enable"));
    uninstall_ = new QPushButton(qtr("Uninstall"));
    row->addWidget(add_);
    row->addStretch(1);
    row->addWidget(settings_);
    row->addWidget(toggle_);
    row->addWidget(uninstall_);
    vbox->addLayout(row);
    vbox->addLayout(Buttons({new CloseButton(this)}));

    connect(add_, &QPushButton::clicked, this, [this] { on_add(); });
    connect(settings_, &QPushButton::clicked, this, [this] { on_settings(); });
    connect(toggle_, &QPushButton::clicked, this, [this] { on_toggle(); });
    connect(uninstall_, &QPushButton::clicked, this, [this] { on_uninstall(); });
    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { on_selection(); });
    // Must come last, since it fills the table and sets the state of the four widgets created
    // above.
    refresh();
}

// The result may be null for a package that is listed but not loaded, so callers test it before
// use.
std::shared_ptr<BasePlugin> ExternalPluginsDialog::loaded(const std::string& package) const {
    return plugins_->get_external_plugin(package);
}

void ExternalPluginsDialog::refresh() {
    table_->refresh(*plugins_);
    // Called directly so that the buttons match the rebuilt table even if no selection signal was
    // sent.
    on_selection();
}

// Derives the button states from the selected row. Without one, the three plugin buttons are off
// and the toggle reads "Enable". With one, toggling and uninstalling are possible even if the
// plugin is not loaded, while Settings needs a loaded plugin that has a settings dialog.
void ExternalPluginsDialog::on_selection() {
    const std::optional<std::string> package = table_->selected_package();
    if (!package) {
        toggle_->setText(qtr("Enable"));
        for (QPushButton* b : {settings_, toggle_, uninstall_})
            b->setEnabled(false);
        return;
    }
    const auto plugin = loaded(*package);
    toggle_->setText(plugin && plugin->is_enabled() ? qtr("Disable") : qtr("Enable"));
    settings_->setEnabled(plugin && plugin->has_settings_dialog());
    toggle_->setEnabled(true);
    uninstall_->setEnabled(true);
}

void ExternalPluginsDialog::on_add() {
    const std::optional<QString> path =
        prompts().open_file(this, qtr("Select Plugin"), {}, qtr("Zip Archives (*.zip)"));
    if (path)
        install_preview(*path);
}

// Opens the preview without blocking and returns it, or null after an error message. The pointer
// is valid only until the preview closes, because it deletes itself then.
ExternalPluginsPreviewDialog* ExternalPluginsDialog::install_preview(const QString& path) {
    std::string error;
    std::optional<PreviewedArchive> read = PreviewedArchive::read(sstr(path), error);
    if (!read) {
        // The detailed reason goes to the log only; the user sees the general message.
        print_error("[ExternalPluginsDialog] cannot read", sstr(path) + ":", error);
        show_error(plugin_result_message(ExternalPluginCodes::UNSPECIFIED_ERROR));
        return nullptr;
    }
    // Shared between the preview and the later installation, so `path` is not read again here, and
    // a file replaced in the meantime does not change what was previewed.
    auto archive = std::make_shared<PreviewedArchive>(std::move(*read));
    // The metadata reader gets a copy, which leaves the shared archive available for the checksum
    // and for installing.
    auto [manifest, code] = plugins_->get_metadata_from_external_plugin_zip_file(archive->copy());
    if (code != ExternalPluginCodes::SUCCESS) {
        show_error(plugin_result_message(code));
        return nullptr;
    }
    auto* preview =
        new ExternalPluginsPreviewDialog(this, qtr("Plugin Preview"), archive, std::move(manifest));
    preview->setAttribute(Qt::WA_DeleteOnClose);
    connect(preview, &ExternalPluginsPreviewDialog::install_requested, this,
            [this](std::shared_ptr<PreviewedArchive> a) { install(a); });
    preview->show();
    return preview;
}

// The creator's callback runs only after a successful installation, whereas the table is refreshed
// either way.
void ExternalPluginsDialog::install(const std::shared_ptr<PreviewedArchive>& archive) {
    const ExternalPluginCodes code = plugins_->install_external_plugin(archive->copy());
    if (code != ExternalPluginCodes::SUCCESS)
        show_error(plugin_result_message(code));
    else if (init_qt_)
        init_qt_();
    refresh();
}

ExternalPluginsPreviewDialog* ExternalPluginsDialog::show_details(const std::string& package) {
    // Null when the plugin manager has no metadata for the package, in which case no window opens.
    const std::optional<json> manifest = plugins_->external_plugin_metadata(package);
    if (!manifest)
        return nullptr;
    auto* details = new ExternalPluginsPreviewDialog(this, qtr("Plugin Details"), *manifest);
    details->setAttribute(Qt::WA_DeleteOnClose);
    details->show();
    return details;
}

// Decides by the plugin's current state, not by the button's text. A package that is not loaded
// counts as disabled and is therefore enabled.
void ExternalPluginsDialog::on_toggle() {
    const std::optional<std::string> package = table_->selected_package();
    if (!package)
        return;
    const auto plugin = loaded(*package);
    if (plugin && plugin->is_enabled()) {
        plugins_->disable_external_plugin(*package);
    } else {
        bool enabled = false;
        // Enabling may throw; the exception is caught here so that it does not escape into Qt's
        // event handling, and the table is still refreshed below.
        try {
            enabled = plugins_->enable_external_plugin(*package) != nullptr;
        } catch (const std::exception& e) {
            print_error("[ExternalPluginsDialog] cannot enable", *package + ":", e.what());
            show_error(plugin_result_message(ExternalPluginCodes::UNSPECIFIED_ERROR));
        }
        // Runs only after an actual enabling; disabling does not call it.
        if (enabled && init_qt_)
            init_qt_();
    }
    refresh();
}

void ExternalPluginsDialog::on_settings() {
    const std::optional<std::string> package = table_->selected_package();
    if (!package)
        return;
    // Looked up again at the click, so a plugin that is no longer loaded is passed over.
    if (const auto plugin = loaded(*package))
        plugin->settings_dialog(*this);
}

void ExternalPluginsDialog::on_uninstall() {
    const std::optional<std::string> package = table_->selected_package();
    if (!package)
        return;
    MsgBoxOptions options;
    // "No" is the default button, so pressing Enter at once does not uninstall.
    options.defaultButton = QMessageBox::No;
    if (!question(qtr("Are you sure you want to uninstall the selected plugin?"), nullptr, {},
                  options)
             .yes)
        return;
    plugins_->uninstall_external_plugin(*package);
    // The removed row takes the selection with it, so this also disables the plugin buttons.
    refresh();
}

} // namespace zelvar::qt
