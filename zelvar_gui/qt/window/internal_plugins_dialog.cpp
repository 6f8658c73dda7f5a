/*
 * Lists the internal plug-ins as rows of a grid and loads or unloads one when its box is clicked.
 * The constructor asks the plug-in manager for the names and add_row builds each row, recording
 * its box and grid row by name. toggle() uses those records to bring the box into line with what
 * the manager did, and update_settings_widget adds or removes the settings widget in the middle
 * column. The manager holds the real state; the widgets only follow it.
 */
#include "zelvar_gui/qt/window/internal_plugins_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "zelvar/base/hooks.h"
#include "zelvar/base/plugins.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/app/plugin_settings.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt {

namespace {

// Metadata is read leniently: a missing key or a value that is not a string gives an empty text
// instead of a json exception.
std::string meta_text(const json& meta, const char* key) {
    const auto it = meta.find(key);
    return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True only for a non-empty array; add_row leaves such plug-ins out of the dialog.
bool registers_keystore(const json& meta) {
    const auto it = meta.find("registers_keystore");
    return it != meta.end() && it->is_array() && !it->empty();
}

QString help_text(const json& meta) {
    QString text = qstr(meta_text(meta, "description"));
    const auto deps = meta.find("requires");
    if (deps != meta.end() && deps->is_array() && !deps->empty()) {
        text += "\n\n" + qtr("Requires") + ":";
        // A dependency is shown by the second element of its array: ["a", "b"] adds "b". Entries
        // of another shape are skipped.
        for (const json& dep : *deps)
            if (dep.is_array() && dep.size() > 1 && dep[1].is_string())
                text += "\n" + qstr(dep[1].get<std::string>());
    }
    return text;
}

} // namespace

InternalPluginsDialog::InternalPluginsDialog(MavrinWindow* window, std::shared_ptr<Plugins> plugins)
    : WindowModalDialog(window, qtr("Optional Features")), window_(window),
      plugins_(std::move(plugins)) {
    setObjectName("internal_plugins_dialog");
    auto* vbox = new QVBoxLayout(this);
    auto* scroll = new QScrollArea();
    scroll->setMinimumSize(400, 250);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget();
    grid_ = new QGridLayout(content);
    grid_->setColumnStretch(0, 1);
    scroll->setWidget(content);
    vbox->addWidget(scroll);
    vbox->addLayout(Buttons({new CloseButton(this)}));
    // Without a manager the dialog still opens, with an empty list.
    if (!plugins_)
        return;
    const std::vector<std::string> names = plugins_->internal_plugin_names();
    // Rows keep the manager's numbering, skipped entries included.
    for (size_t i = 0; i < names.size(); ++i) {
        // A plug-in that fails to display is logged, and the loop goes on with the next one.
        try {
            add_row(int(i), names[i]);
        } catch (const std::exception& e) {
            window_->print_error("error: cannot display plugin", names[i], e.what());
        }
    }
    content->setMinimumHeight(35 * int(plugins_->get_internal_plugin_count()));
}

void InternalPluginsDialog::add_row(int row, const std::string& name) {
    // Done before the metadata is read, so that the row is built from the refreshed texts.
    plugins_->retranslate_internal_plugin_metadata(name);
    const std::optional<json> meta = plugins_->internal_plugin_metadata(name);
    if (!meta || registers_keystore(*meta))
        return;
    const std::shared_ptr<BasePlugin> plugin = plugins_->get_internal_plugin(name);
    auto* cb = new QCheckBox(qstr(meta_text(*meta, "fullname")));
    cb->setObjectName(qstr(name));
    const std::optional<std::string> wallet_type =
        window_ ? window_->wallet()->wallet_type_name() : std::nullopt;
    // A plug-in that is not loaded can be ticked when it is available for this wallet type; a
    // loaded one can be unticked only when it allows the user to disable it.
    cb->setEnabled((!plugin && plugins_->is_internal_plugin_available(name, wallet_type)) ||
                   (plugin && plugin->can_user_disable()));
    cb->setChecked(plugin && plugin->is_enabled());
    grid_->addWidget(cb, row, 0);
    // toggle() finds the box and the grid row by name, so both maps have to be filled before the
    // box can be clicked.
    boxes_[name] = cb;
    rows_[name] = row;
    update_settings_widget(name, row);
    grid_->addWidget(new HelpButton(help_text(*meta)), row, 2);
    // clicked is emitted for user action only, so the setChecked call in toggle() does not start
    // another toggle.
    connect(cb, &QCheckBox::clicked, this, [this, name] { toggle(name); });
}

void InternalPluginsDialog::toggle(const std::string& name) {
    const std::shared_ptr<BasePlugin> plugin = plugins_->toggle_internal_plugin(name);
    // The box shows what the manager returned, not what was clicked: a load that yields no plug-in
    // leaves it unticked.
    if (QCheckBox* cb = box(name))
        cb->setChecked(bool(plugin));
    update_settings_widget(name, rows_[name]);
    if (window_ && window_->gui_object())
        run_hook(hooks::init_qt, *window_->gui_object());
}

// Brings the settings column into line with the plug-in's state, when a row is built and after
// each toggle. The widget is made once, kept while the plug-in is loaded and removed when it is
// gone.
void InternalPluginsDialog::update_settings_widget(const std::string& name, int row) {
    const std::shared_ptr<BasePlugin> plugin = plugins_->get_internal_plugin(name);
    // operator[] adds a null entry on first use. The QPointer also turns null when the widget is
    // deleted elsewhere, which lets a later call make a new one.
    QPointer<QWidget>& widget = settings_[name];
    if (plugin && plugin->requires_settings() && !widget) {
        if (auto* s = dynamic_cast<QtPluginSettings*>(plugin.get())) {
            widget = s->settings_widget(this);
            if (widget)
                grid_->addWidget(widget, row, 1);
        }
    } else if (!plugin && widget) {
        grid_->removeWidget(widget);
        // deleteLater waits for the event loop, so the pointer is cleared at once; otherwise
        // loading the plug-in again could find the widget that is about to go.
        widget->deleteLater();
        widget = nullptr;
    }
    if (widget)
        widget->setEnabled(plugin && plugin->is_enabled());
}

QCheckBox* InternalPluginsDialog::box(const std::string& name) const {
    const auto it = boxes_.find(name);
    return it == boxes_.end() ? nullptr : it->second;
}

// Null both for an unknown name and for a plug-in that has no settings widget at the moment.
QWidget* InternalPluginsDialog::settings_widget(const std::string& name) const {
    const auto it = settings_.find(name);
    return it == settings_.end() ? nullptr : it->second.data();
}

} // namespace zelvar::qt
