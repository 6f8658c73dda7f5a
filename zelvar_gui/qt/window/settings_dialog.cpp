/*
 * Builds the modal preferences dialog with its four tabs (general, fees and identity,
 * transactions, fiat) and the window method that runs it. The tab builders fill each control from
 * the configuration, the wallet, the window or the rate source before connecting its signal, so
 * opening the dialog stores nothing; after that a change is written when it is made, with no OK or
 * Cancel step. Changes that cannot take effect at once are noted in the window's restart flag or
 * the dialog's reopen flag. The window method clears the restart flag, runs the dialog, then calls
 * the closing steps before it reads both flags and shows at most one message.
 */
#include "zelvar_gui/qt/window/settings_dialog.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScopedValueRollback>
#include <QShowEvent>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "zelvar/base/hooks.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/formatting.h"
#include "zelvar/chain/networks.h"
#include "zelvar/payments/block_explorers.h"
#include "zelvar/payments/exchange_rate.h"
#include "zelvar/payments/paymentrequest.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/app/appearance.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/app/camera_loader.h"
#include "zelvar_gui/qt/app/exception_window.h"
#include "zelvar_gui/qt/core/prefs_model.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/fee_slider.h"
#include "zelvar_gui/qt/window/main_window.h"
#include "zelvar_gui/qt/window/payto_edit.h"

namespace zelvar::qt {

namespace {

// Returns a reference so that ScopedSettingsSeams can swap the content. A dialog copies the seams
// when it is constructed, so a swap affects dialogs made while it is in force and leaves an open
// one as it was.
SettingsSeams& current_seams() {
    static SettingsSeams seams;
    return seams;
}

// An exception derived from std::exception becomes the error text of the result instead of leaving
// through the queued slot that runs the probe. probe_cameras then shows that text in the help of
// the video device label.
CameraProbeResult qt_camera_probe() {
    CameraProbeResult r;
    try {
        r.cameras = camera_module().cameras();
    } catch (const std::exception& e) {
        r.error = qstr(e.what());
    }
    return r;
}

// Reads a flag leniently: a number counts as true unless it is 0, so a stored 1 or 0.5 ticks a
// box. Null, strings, arrays and objects give the fallback, which also covers a key that yields
// null.
bool flag_value(const json& v, bool fallback) {
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    return fallback;
}

bool config_flag(const SimpleConfig& config, const std::string& key, bool fallback) {
    return flag_value(config.get(key), fallback);
}

// The fallback is passed twice on purpose: to the storage for a key that is not there, and to
// flag_value for a stored value that is neither a boolean nor a number.
bool wallet_flag(const Abstract_Wallet& wallet, const std::string& key, bool fallback) {
    return flag_value(wallet.storage().get(key, fallback), fallback);
}

QLabel* plain_label(const QString& text) { return new QLabel(text); }

QString colon(const QString& text) { return text + ":"; }

// A null item removes the colour by clearing the widget's whole style sheet, so a widget coloured
// here must not carry other style rules of its own.
void set_colour(QWidget* widget, const ColorSchemeItem* item) {
    widget->setStyleSheet(item ? item->as_stylesheet(true) : QString());
}

} // namespace

// The previous seams are copied in the initialiser before the new ones are moved in, and the
// destructor puts them back. Nested scopes must therefore end in the reverse order of their
// creation, or an outer set would be overwritten by an older one.
ScopedSettingsSeams::ScopedSettingsSeams(SettingsSeams seams) : previous_(current_seams()) {
    current_seams() = std::move(seams);
}
ScopedSettingsSeams::~ScopedSettingsSeams() { current_seams() = std::move(previous_); }

// ---------------------------------------------------------------------------------------------
// Construction

SettingsDialog::SettingsDialog(MavrinWindow* window)
    : WindowModalDialog(window, qtr("Preferences")), window_(window), seams_(current_seams()),
      platform_(seams_.platform.value_or(current_platform())) {
    // The gaps are filled in the dialog's own copy, so the shared seams stay unset and the next
    // dialog decides its defaults again.
    if (!seams_.probe_cameras)
        seams_.probe_cameras = qt_camera_probe;
    if (!seams_.dark_theme_available) {
        // The platform is copied into a local so that the stored function holds a value and not a
        // pointer to the dialog.
        const Platform p = platform_;
        seams_.dark_theme_available = [p] { return is_dark_theme_available(p); };
    }
    setObjectName("settings_dialog");
    auto* vbox = new QVBoxLayout(this);
    tabs_ = new QTabWidget();
    // The builders also set the members that later handlers use, such as the combo boxes, so the
    // four tabs are made here in full and not when a tab is first selected.
    tabs_->addTab(build_general(), qtr("General"));
    tabs_->addTab(build_fees(),
                  qstr(pgettext("The preferences -> Fees,misc tab", "Fees && Misc.")));
    tabs_->addTab(build_transactions(), qtr("Transactions"));
    tabs_->addTab(build_fiat(), qtr("Fiat"));
    vbox->addWidget(tabs_);
    vbox->addStretch(1);
    vbox->addLayout(Buttons({new CloseButton(this)}));
    // The queued connection delays the probe until control is back in the event loop, so showEvent
    // returns first and a slow camera system does not hold up the show event itself.
    connect(
        this, &SettingsDialog::shown_signal, this, [this] { probe_cameras(); },
        Qt::QueuedConnection);
    // A queued probe can still be waiting when the dialog is closed; probe_cameras checks this
    // flag and then does nothing.
    connect(this, &QDialog::finished, this, [this] { finished_ = true; });
}

// The window is the sender and can outlive the dialog. Cutting the connection here ends it while
// the members that colour_alias uses still exist. After closing_steps has already cut it, this
// second disconnect does nothing.
SettingsDialog::~SettingsDialog() { QObject::disconnect(alias_connection_); }

// Appends rows below what the grid already holds. A row with both widgets fills the two columns,
// one with only a left widget spans both, and one without a left widget becomes a 15 pixel gap. A
// lone widget must therefore be given as the left one, since a right widget without a left one
// would not be placed.
void SettingsDialog::add_rows(QGridLayout* grid, const std::vector<Row>& rows) {
    int r = grid->rowCount();
    for (const auto& [left, right] : rows) {
        if (left && right) {
            grid->addWidget(left, r, 0);
            grid->addWidget(right, r, 1);
        } else if (left) {
            grid->addWidget(left, r, 0, 1, 2);
        } else {
            grid->addItem(new QSpacerItem(15, 15), r, 0, 1, 2);
        }
        ++r;
    }
}

void SettingsDialog::showEvent(QShowEvent* event) {
    WindowModalDialog::showEvent(event);
    // Emitted at each show, also when the dialog is shown again; the cameras_probed_ flag limits
    // the probe to the first one.
    emit shown_signal();
}

// The check boxes bound to one configuration or wallet key. Group 0: the Transactions tab's
// application-wide options, 1: its per-wallet options, 2: the Fees tab's fee box.
std::vector<SettingsDialog::Row> SettingsDialog::bound_boxes(int group) {
    enum class Store { config, wallet };
    struct Bound {
        int group;
        QString label;
        QString tooltip;
        Store store;
        std::string key;
        bool default_value;
        std::function<void(bool)> on_change;
    };
    MavrinWindow* w = window_;
    // The first character of a legacy P2SH address depends on the network, so the tooltip's
    // example reads "3..." on the main network and "2..." on a test network.
    const QString prefix_char = net().TESTNET ? "2" : "3";
    // One entry describes a box completely: where it is stored, what it shows when nothing is
    // stored, and what else must happen on a change. An empty on_change means that storing the
    // value is enough. A new option needs an entry here and a group number that one of the tab
    // builders asks for.
    const std::vector<Bound> table = {
        {0,
         qtr("Spend only confirmed coins"),
         qtr("Spend only confirmed inputs."),
         Store::config,
         "confirmed_only",
         false,
         {}},
        {0, qtr("Enable OP_RETURN output"), qtr("Enable posting messages with OP_RETURN."),
         Store::config, "enable_opreturn", false, [w](bool on) { w->on_toggled_opreturn(on); }},
        {0,
         qtr("Allow legacy p2sh in the Send tab"),
         fill_braces(qtr("If enabled, you will be allowed to use legacy '{}...' style addresses "
                         "in the Send tab.\nOtherwise you must use CashAddr for p2sh in the UI."),
                     {prefix_char}),
         Store::config,
         "allow_legacy_p2sh",
         false,
         {}},
        {1,
         qtr("Notify when receiving funds"),
         qtr("If enabled, a system notification will be presented when you receive funds to "
             "this wallet."),
         Store::wallet,
         "gui_notify_tx",
         true,
         {}},
        {2, qtr("Edit fees manually"), qtr("Show fee edit box in send tab."), Store::config,
         "show_fee", false, [w](bool on) { w->fee_e->setVisible(on); }},
    };
    std::vector<Row> rows;
    for (const Bound& b : table) {
        if (b.group != group)
            continue;
        auto* cb = new QCheckBox(b.label);
        cb->setToolTip(b.tooltip);
        // The key doubles as the object name, which gives each of these boxes a stable name to be
        // found by.
        cb->setObjectName(qstr(b.key));
        const bool ticked = b.store == Store::config
                                ? config_flag(*w->config(), b.key, b.default_value)
                                : wallet_flag(*w->wallet(), b.key, b.default_value);
        // Ticked before the signal is connected; otherwise showing a stored or default value would
        // write it back and run on_change while the tab is being built.
        cb->setChecked(ticked);
        // The entry is captured by value because the table is a local that is gone when the box is
        // toggled. The wallet and configuration are asked for at that moment through the window.
        connect(cb, &QCheckBox::toggled, this, [w, b](bool on) {
            if (b.store == Store::config) {
                // enable_opreturn is stored by the window's own toggle.
                if (!b.on_change || b.key != "enable_opreturn")
                    w->config()->set_key(b.key, on, false);
            } else {
                w->wallet()->storage().put(b.key, on);
            }
            // Runs after any write made here. For show_fee this shows or hides the Send tab's fee
            // field at once, while enable_opreturn leaves both the storing and the effect to the
            // window.
            if (b.on_change)
                b.on_change(on);
        });
        // No right widget, so add_rows lets the box span both columns.
        rows.push_back({cb, nullptr});
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// General

QWidget* SettingsDialog::build_general() {
    MavrinWindow* w = window_;
    SimpleConfig& config = *w->config();
    std::vector<Row> rows;

    // Language
    auto* lang_label =
        new HelpLabel(colon(qtr("Language")), qtr("Select which language is used in the GUI (after "
                                                  "restart)."));
    lang_combo_ = new QComboBox();
    lang_combo_->setObjectName("lang_combo");
    // Used for the list entry without a language code: the display name of the language matched to
    // the system is added to it in brackets. Without a match the entry keeps its plain name.
    const std::optional<std::string> system_match = get_system_language_match();
    for (const Language& l : languages) {
        QString name = qstr(l.display_name());
        if (l.code.empty() && system_match)
            for (const Language& m : languages)
                if (!m.code.empty() && m.code == *system_match)
                    name += " [" + qstr(m.display_name()) + "]";
        lang_combo_->addItem(name, qstr(std::string(l.code)));
    }
    // A value that is missing or not a string is treated as an empty code. match_language maps the
    // stored code to one of the listed ones, and when it finds none the first entry is selected.
    const std::string stored = json_string(config.get("language")).value_or("");
    const std::optional<std::string> matched = match_language(stored);
    int lang_index = 0;
    for (size_t i = 0; i < languages.size(); ++i)
        if (matched && languages[i].code == *matched)
            lang_index = int(i);
    lang_combo_->setCurrentIndex(lang_index);
    // A setting that the configuration reports as not modifiable is shown with its value but
    // greyed out together with its label. The same pattern is used for the zeros setting below.
    const bool lang_fixed = !config.is_modifiable("language");
    lang_combo_->setEnabled(!lang_fixed);
    lang_label->setEnabled(!lang_fixed);
    connect(lang_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int i) {
        const std::string code = sstr(lang_combo_->itemData(i).toString());
        // Compared with the stored code at the time of the change, not with the one at opening, so
        // the early return covers only a choice equal to what is stored now.
        const std::string before = json_string(window_->config()->get("language")).value_or("");
        if (code == before)
            return;
        window_->config()->set_key("language", code, true);
        // Read by MavrinWindow::settings_dialog after the dialog has closed. Switching to another
        // language and back leaves it set, because nothing in this handler clears it.
        window_->need_restart = true;
    });
    rows.push_back({lang_label, lang_combo_});

    // Zeros after the decimal point
    auto* nz_label = new HelpLabel(
        colon(qtr("Zeros after decimal point")),
        lines_text({qtr("Number of zeros displayed after the decimal point."),
                    qtr("For example, if this is set to 2, \"1.\" will be displayed as "
                        "\"1.00\"")}));
    nz_ = new QSpinBox();
    nz_->setObjectName("nz");
    // The range comes before the value because a spin box clamps setValue to its current range.
    // The upper end depends on the base unit's decimals, so on_unit sets it again after a unit
    // change.
    nz_->setMinimum(0);
    nz_->setMaximum(core::zeros_max(w->decimal_point));
    nz_->setValue(w->num_zeros);
    const bool nz_fixed = !config.is_modifiable("num_zeros");
    nz_->setEnabled(!nz_fixed);
    nz_label->setEnabled(!nz_fixed);
    connect(nz_, qOverload<int>(&QSpinBox::valueChanged), this, [this](int value) {
        MavrinWindow* win = window_;
        // Also reached without the user touching the box: when on_unit lowers the maximum below
        // the current value, the spin box clamps it and emits valueChanged, and the clamped number
        // is stored and displayed from here.
        if (win->num_zeros == value)
            return;
        win->num_zeros = value;
        win->config()->set_key("num_zeros", value, true);
        win->update_tabs();
        win->update_status();
    });
    rows.push_back({nz_label, nz_});

    // Base unit
    auto* unit_label = new HelpLabel(
        colon(qtr("Base unit")),
        lines_text({qtr("Base unit of your wallet."), qtr("1 BCH = 1,000 mBCH = 1,000,000 bits."),
                    qtr("This setting affects the Send tab, and all balance related fields.")}));
    unit_combo_ = new QComboBox();
    unit_combo_->setObjectName("unit_combo");
    for (const std::string& u : base_unit_labels())
        unit_combo_->addItem(qstr(u));
    // Selected before the connection below, so that showing the current unit does not run on_unit.
    unit_combo_->setCurrentText(w->base_unit());
    connect(unit_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int i) { on_unit(i); });
    rows.push_back({unit_label, unit_combo_});

    // Block explorer
    auto* be_label = new HelpLabel(colon(qtr("Online block explorer")),
                                   qtr("Choose which online block explorer to use for functions "
                                       "that open a web browser"));
    auto* be_combo = new QComboBox();
    be_combo->setObjectName("block_ex_combo");
    for (const std::string& name : BE_sorted_list())
        be_combo->addItem(qstr(name));
    be_combo->setCurrentText(qstr(BE_from_config(config)));
    connect(be_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, be_combo] {
        window_->config()->set_key("block_explorer", sstr(be_combo->currentText()), true);
    });
    rows.push_back({be_label, be_combo});

    // Video device: the real list comes at the first show.
    qr_combo_ = new QComboBox();
    qr_combo_->setObjectName("qr_combo");
    qr_combo_->addItem(qtr("Default"), "default");
    // Starts disabled with a single entry, the state that also remains when the probe fails. The
    // disabled state matters to the handler below, which stores a choice only from an enabled box.
    qr_combo_->setEnabled(false);
    qr_combo_->setToolTip(qtr("Unable to probe for cameras on this system. QtMultimedia is "
                              "likely missing."));
    qr_label_ =
        new HelpLabel(qtr("Video device") + " " + qtr("(disabled)") + ":", qr_combo_->toolTip());
    connect(qr_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int i) {
        if (qr_combo_->isEnabled())
            window_->config()->set_key("video_device", sstr(qr_combo_->itemData(i).toString()),
                                       true);
    });
    rows.push_back({qr_label_, qr_combo_});

    // Colour theme
    const bool dark_available = seams_.dark_theme_available();
    QString theme_help;
    if (platform_.is_macos() && !dark_available)
        theme_help = qtr("Color theme support is provided by macOS if using Mojave or above. Use "
                         "the System Preferences to switch color themes.");
    else if (!dark_available)
        theme_help = qtr("The dark theme needs the dark style sheet, which this installation "
                         "lacks. It usually comes with the program's package; reinstall the "
                         "program to get it.");
    auto* theme_label = new HelpLabel(colon(qtr("Color theme")), theme_help);
    theme_combo_ = new QComboBox();
    theme_combo_->setObjectName("theme_combo");
    theme_combo_->addItem(qtr("Default"), "default");
    theme_combo_->addItem(qtr("Dark"), "dark");
    // Keeps the stored theme, not the one displayed. With "dark" stored but unavailable the list
    // shows Default while this member stays "dark"; closing_steps needs that difference to tell a
    // fallback from a choice.
    theme_at_open_ = qstr(json_string(config.get("qt_gui_color_theme")).value_or("default"));
    theme_combo_->setCurrentIndex(theme_at_open_ == "dark" && dark_available ? 1 : 0);
    connect(theme_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this, dark_available](int i) {
                const QString value = theme_combo_->itemData(i).toString();
                if (value == "dark" && !dark_available) {
                    show_error(
                        platform_.is_macos()
                            ? qtr("Color theme support is provided by macOS if using Mojave or "
                                  "above. Use the System Preferences to switch color themes.")
                            : qtr("The dark theme is not available until its style sheet is "
                                  "installed. Reinstall the program to get it."));
                    // Going back to the first entry would otherwise enter this handler again and
                    // store "default". With the signal blocked, a refused choice leaves the stored
                    // theme untouched.
                    const QSignalBlocker blocker(theme_combo_);
                    theme_combo_->setCurrentIndex(0);
                    return;
                }
                window_->config()->set_key("qt_gui_color_theme", sstr(value), true);
            });
    rows.push_back({theme_label, theme_combo_});

    // High-DPI scaling
    if (!platform_.is_macos()) {
        auto* dpi = new QCheckBox(qtr("Automatic high-DPI scaling"));
        dpi->setObjectName("hidpi_chk");
        if (platform_.is_linux())
            dpi->setToolTip(qtr("Enable/disable this option if you experience graphical glitches "
                                "(such as overly large status bar icons)"));
        else
            dpi->setToolTip(qtr("Enable/disable this option if you experience graphical glitches "
                                "(such as dialog box text being cut off"));
        // The disabling key wins over the stored preference: the box is shown unticked and locked.
        // This happens before the connection, so qt_enable_highdpi keeps its value for a later
        // start without that key.
        if (config_flag(config, "qt_disable_highdpi", false)) {
            dpi->setChecked(false);
            dpi->setEnabled(false);
            dpi->setToolTip(qtr("Automatic high DPI scaling was disabled from the command-line"));
        } else {
            dpi->setChecked(config_flag(config, "qt_enable_highdpi", true));
        }
        connect(dpi, &QCheckBox::toggled, this, [this](bool on) {
            window_->config()->set_key("qt_enable_highdpi", on, false);
            window_->need_restart = true;
        });
        rows.push_back({dpi, nullptr});
    }

    // Font rendering
    const QString font_tip = qtr("Enable/disable this option if you experience font rendering "
                                 "glitches (such as blurred text or monochrome emoji characters)");
    using FontGetter = bool (*)(const SimpleConfig&, const Platform&);
    using FontSetter = void (*)(SimpleConfig&, const Platform&, bool);
    // The outer lambda may capture by reference because it is called only inside this function.
    // The toggle handler outlives it and therefore captures just the dialog and the setter's
    // function pointer.
    auto font_box = [&](const QString& text, const char* key, FontGetter get, FontSetter set) {
        auto* cb = new QCheckBox(text);
        cb->setObjectName(key);
        cb->setChecked(get(config, platform_));
        cb->setEnabled(config.is_modifiable(key));
        cb->setToolTip(font_tip);
        connect(cb, &QCheckBox::toggled, this, [this, set](bool on) {
            set(*window_->config(), platform_, on);
            window_->need_restart = true;
        });
        rows.push_back({cb, nullptr});
    };
    // At most one of the two boxes appears, and on other platforms neither does. Each passes its
    // own getter and setter, which receive the platform along with the configuration.
    if (platform_.is_windows())
        font_box(qtr("Use FreeType for font rendering"), "windows_qt_use_freetype",
                 &windows_qt_use_freetype, &set_windows_qt_use_freetype);
    else if (platform_.is_linux())
        font_box(qtr("Use custom fontconfig for emojis"), "linux_qt_use_custom_fontconfig",
                 &linux_qt_use_custom_fontconfig, &set_linux_qt_use_custom_fontconfig);
    rows.push_back({nullptr, nullptr});

    // Address format, through the controller.
    MavrinGui* gui = w->gui_object();
    auto* format_box = new QGroupBox(qtr("Address Format"));
    format_box->setToolTip(qtr("Select between Cash Address and Legacy formats for addresses"));
    auto* format_row = new QHBoxLayout(format_box);
    auto* format_combo = new QComboBox();
    format_combo->setObjectName("addr_format_combo");
    format_combo->addItem(window_icon("tab_converter.svg"), qtr("CashAddr"));
    format_combo->addItem(window_icon("tab_converter_bw.svg"), qtr("Legacy"));
    // Index 0 stands for CashAddr and 1 for Legacy here, in the change handler and in the handler
    // of the controller's signal; reordering the entries means changing all three.
    format_combo->setCurrentIndex(gui->is_cashaddr() ? 0 : 1);
    connect(format_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [gui](int i) { gui->toggle_cashaddr(i == 0); });
    // The status bar button toggles the format too.
    connect(gui, &MavrinGui::cashaddr_toggled_signal, format_combo, [gui, format_combo] {
        // The new index only mirrors a switch that has already happened. Without the blocker it
        // would call toggle_cashaddr again from inside the notification about it.
        const QSignalBlocker blocker(format_combo);
        format_combo->setCurrentIndex(gui->is_cashaddr() ? 0 : 1);
    });
    auto* hide_cb = new QCheckBox(qtr("Hide status button"));
    hide_cb->setToolTip(qtr("If checked, the status bar button for toggling address formats "
                            "will be hidden"));
    hide_cb->setChecked(gui->is_cashaddr_status_button_hidden());
    connect(hide_cb, &QCheckBox::toggled, this,
            [gui](bool on) { gui->set_cashaddr_status_button_hidden(on); });
    format_row->addWidget(format_combo);
    format_row->addWidget(hide_cb);
    format_row->addStretch(1);
    rows.push_back({format_box, nullptr});
    rows.push_back({nullptr, nullptr});

    auto* updates = new QCheckBox(qtr("Automatically check for updates"));
    updates->setToolTip(qtr("Enable this option if you wish to be notified as soon as a new "
                            "version of Zelvar becomes available"));
    updates->setChecked(gui->has_auto_update_check());
    connect(updates, &QCheckBox::toggled, this, [gui](bool on) { gui->set_auto_update_check(on); });
    rows.push_back({updates, nullptr});

    auto* tab = new QWidget();
    // Kept as a member because probe_cameras later looks up the video device label in this grid to
    // replace it.
    general_grid_ = new QGridLayout();
    add_rows(general_grid_, rows);
    auto* vbox = new QVBoxLayout(tab);
    vbox->addLayout(general_grid_);
    vbox->addStretch(1);
    return tab;
}

// Changes the unit while keeping every amount worth the same number of satoshis. The order is
// fixed: read the amounts in the old unit, switch the window's decimals, rewrite the pay-to text,
// then write the amounts back. For example "1.5" typed as BCH is 150,000,000 satoshis; left as
// text after a switch to mBCH it would be read as 150,000, so it has to become "1500".
void SettingsDialog::on_unit(int index) {
    MavrinWindow* w = window_;
    const std::string unit = sstr(unit_combo_->itemText(index));
    const std::map<std::string, int> units = base_units();
    const auto it = units.find(unit);
    if (it == units.end()) {
        show_error(qtr("Unknown base unit"));
        return;
    }
    // Nothing to convert when the unit has the decimals already in use; this also avoids a
    // needless rewrite of the fields and refresh of the tabs.
    if (it->second == w->decimal_point)
        return;
    const int old_dp = w->decimal_point;
    // Every amount field is read in the old unit before the switch and written back in the new
    // one; a field left alone would be read again in the new unit.
    struct Held {
        BTCAmountEdit* edit;
        std::optional<int64_t> amount;
        bool typed;
    };
    std::vector<Held> held;
    for (BTCAmountEdit* edit : {w->amount_e, w->fee_e, w->receive_amount_e})
        if (edit)
            held.push_back({edit, edit->get_amount(), edit->isModified()});
    const QString payto = w->payto_e->toPlainText();
    // From here on the amount fields and the displays use the new unit, so every reading in the
    // old one must be done above this line. The old decimals stay in old_dp for the rewrite of the
    // pay-to text.
    w->decimal_point = it->second;
    w->config()->set_key("decimal_point", w->decimal_point, true);
    // May lower the number of zeros and so run that box's handler, which refreshes the window; the
    // new decimals must already be in place by then.
    nz_->setMaximum(core::zeros_max(w->decimal_point));
    // The typed pay-to amounts would otherwise be read again in the new unit.
    const QString rewritten =
        qstr(core::rewrite_payto_amounts(sstr(payto), old_dp, w->decimal_point, net()));
    // Replaced only when an amount in it really changed, because setPlainText discards the undo
    // history and makes the field announce a text change. A plain address without an amount should
    // not be disturbed.
    if (rewritten != payto)
        w->payto_e->setPlainText(rewritten);
    // Written back after the pay-to text, so that the held amounts are the last ones set even if
    // the replaced text caused a change in an amount field.
    for (const Held& h : held) {
        // The same satoshis: the fiat twin and the record of which field the user edited last
        // stay as they are.
        const QScopedValueRollback<bool> same_value(h.edit->follows, true);
        h.edit->setAmount(h.amount);
        h.edit->setModified(h.typed);
    }
    w->update_tabs();
    w->update_status();
}

// Fills the video device list once per dialog. The first call that finds the dialog open uses up
// the attempt, whatever the result, so a failed probe is not repeated until the preferences are
// opened anew.
void SettingsDialog::probe_cameras() {
    if (cameras_probed_ || finished_ || !window_)
        return;
    cameras_probed_ = true;
    const CameraProbeResult probe = seams_.probe_cameras();
    QGridLayout* grid = general_grid_;
    QString text;
    QString help;
    // On failure the box stays disabled as build_general made it and the label keeps its
    // "(disabled)" wording; only the reason is added to the help text.
    if (probe.error) {
        text = qr_label_->text();
        help = qr_label_->help_text() + "\n\n" + *probe.error;
    } else {
        const QString stored = qstr(window_->config()->get_video_device());
        {
            // Clearing and refilling the list moves the current index. The blocker keeps those
            // moves from the handler that stores the device, and the box is enabled only after the
            // selection is final.
            const QSignalBlocker blocker(qr_combo_);
            qr_combo_->clear();
            qr_combo_->addItem(qtr("Default"), "default");
            for (const CameraDevice& c : probe.cameras)
                qr_combo_->addItem(c.description, c.name);
            // A stored camera that is not among those found gives -1, and Default is shown
            // instead. The stored name is not changed by this, so the camera is selected again
            // once it is present at a later opening.
            const int at = qr_combo_->findData(stored);
            qr_combo_->setCurrentIndex(at < 0 ? 0 : at);
        }
        qr_combo_->setToolTip({});
        qr_combo_->setEnabled(true);
        text = colon(qtr("Video device"));
        help = qtr("For scanning QR codes.");
    }
    // The help of a label is fixed when it is made: put a new one in its place.
    auto* label = new HelpLabel(text, help);
    if (grid) {
        // The cell is read from the old label while it is still in the layout; the new one then
        // takes the same row, column and spans, beside the unchanged combo box.
        const int at = grid->indexOf(qr_label_);
        int row = 0, column = 0, rs = 0, cs = 0;
        grid->getItemPosition(at, &row, &column, &rs, &cs);
        grid->addWidget(label, row, column, rs, cs);
    }
    // The old label goes away when control returns to the event loop. The member is pointed at the
    // new label right after, so it does not refer to a deleted widget.
    qr_label_->deleteLater();
    qr_label_ = label;
}

// ---------------------------------------------------------------------------------------------
// Fees and identity

QWidget* SettingsDialog::build_fees() {
    MavrinWindow* w = window_;
    SimpleConfig& config = *w->config();
    auto* tab = new QWidget();
    auto* vbox = new QVBoxLayout(tab);

    auto* fee_box = new QGroupBox(qtr("Fees"));
    auto* fee_grid = new QGridLayout(fee_box);
    auto* customfee_e = new BTCSatsByteEdit();
    customfee_e->setObjectName("customfee_e");
    // The stored rate is a thousand times the one displayed: scaled(-3) turns 1500 into 1.5
    // satoshis per byte. Without a stored rate the field stays empty. It is filled before the
    // connection, so opening the tab does not store the rate again.
    if (const auto rate = config.custom_fee_rate())
        customfee_e->setAmount(Decimal(*rate).scaled(-3));
    connect(customfee_e, &QLineEdit::textChanged, this, [this](const QString& text) {
        MavrinWindow* win = window_;
        // Runs on every keystroke, so half-typed text is normal here. Text that yields no fee
        // stores a null in place of a number. The key is written before the slider and the fee are
        // updated, so that they can work with the new rate.
        const std::optional<int64_t> fee = core::custom_fee_from_text(sstr(text));
        win->config()->set_key("customfee", fee ? json(*fee) : json(), false);
        win->fee_slider->update();
        win->do_update_fee();
    });
    std::vector<Row> fee_rows = {
        {new HelpLabel(qtr("Custom fee rate:"), qtr("Custom Fee Rate in Satoshis per byte")),
         customfee_e}};
    for (const Row& r : bound_boxes(2))
        fee_rows.push_back(r);
    add_rows(fee_grid, fee_rows);
    vbox->addWidget(fee_box);

    auto* id_box = new QGroupBox(qtr("Identity"));
    auto* id_grid = new QGridLayout(id_box);
    alias_e_ = new QLineEdit(qstr(json_string(config.get("alias")).value_or("")));
    alias_e_->setObjectName("alias_e");
    // Colours the stored alias from what the window already knows; the signal connected next
    // repeats it whenever an answer arrives while the dialog is open.
    colour_alias();
    // The handle is kept so that closing_steps can end the recolouring as soon as the dialog has
    // closed, before it is deleted.
    alias_connection_ =
        connect(w, &MavrinWindow::alias_received_signal, this, [this] { colour_alias(); });
    connect(alias_e_, &QLineEdit::editingFinished, this, [this] {
        MavrinWindow* win = window_;
        // editingFinished comes on Enter and on loss of focus. The colour belonged to the previous
        // look-up, so it is removed first and returns only with the next alias_received_signal. An
        // emptied field is stored too, but starts no look-up.
        set_colour(alias_e_, nullptr);
        const QString alias = alias_e_->text();
        win->config()->set_key("alias", sstr(alias), true);
        if (!alias.isEmpty())
            win->fetch_alias();
    });
    const QString alias_help =
        lines_text({qtr("OpenAlias record, used to receive coins and to sign payment requests."),
                    "", qtr("The following alias providers are available:"), "1. Register.bit", "",
                    qtr("For more information, see the OpenAlias documentation at openalias.org")});
    auto* ssl_e = new QLineEdit();
    ssl_e->setObjectName("ssl_e");
    ssl_e->setReadOnly(true);
    // One of the two settings is enough to run the check, so that an incomplete pair is reported
    // as well. With neither set, the field stays empty and uncoloured.
    if (json_string(config.get("ssl_privkey")) || json_string(config.get("ssl_chain"))) {
        try {
            ssl_e->setText(qstr(paymentrequest::check_ssl_config(config)));
            set_colour(ssl_e, &color_scheme().GREEN);
        } catch (const std::exception& e) {
            // The field shows only the word "error"; the reason is in its tooltip. Catching it
            // here lets the rest of the dialog open despite a bad certificate setting.
            ssl_e->setText(qtr("error"));
            ssl_e->setToolTip(qstr(e.what()));
            set_colour(ssl_e, &color_scheme().RED);
        }
    }
    const QString ssl_help = lines_text({qtr("SSL certificate used to sign payment requests."),
                                         qtr("Use setconfig to set ssl_chain and ssl_privkey.")});
    add_rows(id_grid, {{new HelpLabel(colon(qtr("OpenAlias")), alias_help), alias_e_},
                       {new HelpLabel(colon(qtr("SSL certificate")), ssl_help), ssl_e}});
    vbox->addWidget(id_box);

    auto* crash_box = new QGroupBox(qtr("Crash Reporter"));
    auto* crash_row = new QHBoxLayout(crash_box);
    // Has no text of its own: the help label placed next to it serves as the caption, so that the
    // explanation can be opened from there.
    auto* crash_cb = new QCheckBox();
    crash_cb->setObjectName("crash_cb");
    crash_cb->setChecked(Exception_Hook::is_enabled(config));
    connect(crash_cb, &QCheckBox::toggled, this,
            [this](bool on) { Exception_Hook::set_enabled(*window_->config(), on); });
    crash_row->addWidget(crash_cb);
    crash_row->addWidget(new HelpLabel(
        qtr("Crash reporter enabled"),
        lines_text({qtr("The crash reporter is the error window which pops-up when Zelvar "
                        "encounters an internal error."),
                    "",
                    qtr("It is recommended that you leave this option enabled, so that "
                        "developers can be notified of any internal bugs."),
                    "",
                    qtr("You are always asked before a report is sent, and reports contain no "
                        "private information.")})));
    crash_row->addStretch(1);
    vbox->addWidget(crash_box);
    vbox->addStretch(1);
    return tab;
}

// An empty alias has no colour. Otherwise green needs a look-up result whose third element, the
// validation flag, is true; a missing result is red just like an unvalidated one, so an alias is
// red until its answer has come in.
void SettingsDialog::colour_alias() {
    if (!window_ || !alias_e_)
        return;
    if (alias_e_->text().isEmpty()) {
        set_colour(alias_e_, nullptr);
        return;
    }
    const auto& info = window_->alias_info;
    const bool validated = info && std::get<2>(*info);
    set_colour(alias_e_, validated ? &color_scheme().GREEN : &color_scheme().RED);
}

// ---------------------------------------------------------------------------------------------
// Transactions

QWidget* SettingsDialog::build_transactions() {
    MavrinWindow* w = window_;
    Abstract_Wallet& wallet = *w->wallet();
    auto* tab = new QWidget();
    auto* vbox = new QVBoxLayout(tab);

    auto* global_box = new QGroupBox(qtr("App-Global Options"));
    auto* global_grid = new QGridLayout(global_box);
    const std::vector<Row> global_rows = bound_boxes(0);
    add_rows(global_grid, global_rows);

    std::vector<Row> wallet_rows = bound_boxes(1);
    // A forced single change address: its text is the tooltip, the boxes only show it.
    const std::optional<QString>& forced = w->force_use_single_change_addr;
    use_change_cb_ = new QCheckBox(qtr("Use change addresses"));
    use_change_cb_->setObjectName("usechange_cb");
    multiple_cb_ = new QCheckBox(qtr("Use multiple change addresses"));
    multiple_cb_->setObjectName("multiple_cb");
    if (forced) {
        // The imposed state is only displayed. This branch connects no handlers, so unticking the
        // second box here does not overwrite the wallet's stored choices.
        use_change_cb_->setChecked(true);
        use_change_cb_->setEnabled(false);
        use_change_cb_->setToolTip(*forced);
        multiple_cb_->setChecked(false);
        multiple_cb_->setEnabled(false);
        multiple_cb_->setToolTip(*forced);
    } else {
        use_change_cb_->setChecked(wallet.use_change());
        use_change_cb_->setToolTip(qtr("Using change addresses makes it more difficult for other "
                                       "people to track your transactions."));
        multiple_cb_->setChecked(wallet.multiple_change());
        // Several change addresses make sense only when change addresses are used, so this box
        // follows the one above, both here at the start and in its toggle handler.
        multiple_cb_->setEnabled(wallet.use_change());
        multiple_cb_->setToolTip(lines_text(
            {qtr("In some cases, use up to 3 change addresses in order to break up large coin "
                 "amounts and obfuscate the recipient address."),
             qtr("This may result in higher transactions fees.")}));
        connect(use_change_cb_, &QCheckBox::toggled, this, [this](bool on) {
            window_->wallet()->storage().put("use_change", on);
            // Only the availability changes. The tick and the stored multiple_change value stay,
            // so turning change addresses on again brings back the earlier choice.
            multiple_cb_->setEnabled(on);
        });
        connect(multiple_cb_, &QCheckBox::toggled, this,
                [this](bool on) { window_->wallet()->storage().put("multiple_change", on); });
    }
    wallet_rows.push_back({use_change_cb_, nullptr});
    wallet_rows.push_back({multiple_cb_, nullptr});

    auto* schnorr = new QCheckBox(qtr("Sign with Schnorr signatures"));
    schnorr->setObjectName("schnorr_cb");
    // Filled by the wallet when Schnorr signing is not possible; the first reason becomes the
    // tooltip of the disabled box. The toggle is connected only in the possible case.
    std::deque<std::string> reasons;
    if (wallet.is_schnorr_possible(&reasons)) {
        schnorr->setChecked(wallet.is_schnorr_enabled());
        schnorr->setToolTip(qtr("Sign all transactions using Schnorr signatures."));
        connect(schnorr, &QCheckBox::toggled, this,
                [this](bool on) { window_->wallet()->set_schnorr_enabled(on); });
    } else {
        schnorr->setEnabled(false);
        schnorr->setToolTip(reasons.empty() ? QString() : qstr(reasons.front()));
    }
    wallet_rows.push_back({schnorr, nullptr});

    // The value at opening, against which update_retire decides whether the wallet must be
    // reopened. One number carries both settings: above 0 it is the limit, and 0 means retiring is
    // off.
    retire_at_open_ = wallet.limit_change_addr_subs();
    retire_cb_ = new QCheckBox(qtr("Retire unnused change addresses"));
    retire_cb_->setObjectName("retire_cb");
    retire_cb_->setToolTip(
        qtr("If checked, change addresses with no balance and little history are not "
            "subscribed to on the server, which saves resources on both ends.<br><br>Uncheck "
            "this if you receive coins on old change addresses, or if some of them may hold "
            "funds that do not show."));
    retire_cb_->setChecked(retire_at_open_ > 0);
    retire_row_ = new QWidget();
    auto* retire_hbox = new QHBoxLayout(retire_row_);
    retire_hbox->setContentsMargins(24, 0, 0, 0);
    retire_sb_ = new QSpinBox();
    retire_sb_->setObjectName("retire_sb");
    retire_sb_->setRange(0, 2147483647);
    // While retiring is off there is no limit to show, so the default is offered; ticking the box
    // then applies that default straight away through update_retire.
    retire_sb_->setValue(retire_at_open_ > 0 ? retire_at_open_
                                             : Abstract_Wallet::DEFAULT_CHANGE_ADDR_SUBS_LIMIT);
    // The caption reads as part of the row's sentence, at the size of the options around it;
    // only the trailing note is a point smaller.
    auto* older = new QLabel(qtr("Retire if older than:"));
    auto* from_latest = new QLabel(qtr("from latest index"));
    QFont small = from_latest->font();
    // QFont accepts only sizes above zero, hence the lower bound of 1.
    small.setPointSize(std::max(1, small.pointSize() - 1));
    from_latest->setFont(small);
    retire_hbox->addWidget(older);
    retire_hbox->addWidget(retire_sb_);
    retire_hbox->addWidget(from_latest);
    retire_hbox->addStretch(1);
    retire_row_->setToolTip(qtr("The distance in address index from the most recent change "
                                "address beyond which unused change addresses are retired."));
    // Set by hand because the handler that keeps the row in step is connected below and does not
    // run for the initial state.
    retire_row_->setEnabled(retire_cb_->isChecked());
    connect(retire_cb_, &QCheckBox::toggled, this, [this] { update_retire(true); });
    connect(retire_sb_, qOverload<int>(&QSpinBox::valueChanged), this,
            [this] { update_retire(false); });
    wallet_rows.push_back({retire_cb_, nullptr});
    wallet_rows.push_back({retire_row_, nullptr});

    auto* wallet_box = new QGroupBox(qtr("Per-Wallet Options"));
    auto* wallet_grid = new QGridLayout(wallet_box);
    add_rows(wallet_grid, wallet_rows);

    // The row counts serve as stretch factors, so spare height is shared in proportion to content:
    // 3 rows in the application box against 6 in the wallet box. New options shift the shares by
    // themselves.
    vbox->addWidget(global_box, int(global_rows.size()));
    vbox->addWidget(wallet_box, int(wallet_rows.size()));
    return tab;
}

// Turns the box and the number into the wallet's single limit, for a change of either control. The
// argument has no influence on the result. A ticked box with 0 in the spin box gives the same
// limit as an unticked one.
void SettingsDialog::update_retire(bool) {
    const bool on = retire_cb_->isChecked();
    retire_row_->setEnabled(on);
    const int limit = on ? retire_sb_->value() : 0;
    window_->wallet()->set_limit_change_addr_subs(limit);
    // Compares what the wallet now reports with the value at opening, so the flag can also go
    // back: opening at 20, changing to 30 and returning to 20 ends without a request to reopen.
    need_wallet_reopen_ = window_->wallet()->limit_change_addr_subs() != retire_at_open_;
}

// ---------------------------------------------------------------------------------------------
// Fiat

QWidget* SettingsDialog::build_fiat() {
    auto* tab = new QWidget();
    auto* vbox = new QVBoxLayout(tab);
    const std::shared_ptr<FxThread> fx = window_->fx();
    // Without rate support the tab is just this notice. The fiat widgets are not created, and that
    // is sound because the methods using them are reached only from the code and the connections
    // below.
    if (!fx || !fx->is_supported()) {
        auto* label = new QLabel(qtr("Fiat display is not supported on this chain."));
        label->setObjectName("fiat_unsupported");
        label->setAlignment(Qt::AlignCenter);
        QFont italic = label->font();
        italic.setItalic(true);
        label->setFont(italic);
        vbox->addWidget(label);
        return tab;
    }
    ccy_combo_ = new QComboBox();
    ccy_combo_->setObjectName("ccy_combo");
    ex_combo_ = new QComboBox();
    ex_combo_->setObjectName("ex_combo");
    hist_cb_ = new QCheckBox(qtr("Show history rates"));
    hist_cb_->setObjectName("hist_cb");
    hist_cb_->setChecked(fx->get_history_config());
    auto* addr_cb = new QCheckBox(qtr("Show fiat balance for addresses"));
    addr_cb->setObjectName("fiat_address_cb");
    addr_cb->setChecked(fx->get_fiat_address_config());
    // The currency list comes first, then the sources offered for the current currency. Both run
    // before the handlers are connected, as they only reproduce the present settings.
    refill_fiat_currencies();
    refill_fiat_sources();

    connect(ccy_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int i) { on_fiat_currency(i); });
    connect(ex_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
        // The handlers ask the window for the rate object at each change instead of capturing the
        // shared pointer, so the connections do not prolong its life.
        const std::shared_ptr<FxThread> f = window_->fx();
        const std::string name = sstr(ex_combo_->currentText());
        // Ignores an empty name, which the box has when no source is offered, and a name that is
        // already configured, so the exchange is set only for a real change.
        if (f->is_enabled() && !name.empty() && name != f->config_exchange())
            f->set_exchange(name);
    });
    connect(hist_cb_, &QCheckBox::toggled, this, [this](bool on) {
        MavrinWindow* w = window_;
        const std::shared_ptr<FxThread> f = w->fx();
        // Must be read before the new value is stored on the next line, after which the two would
        // always agree.
        const bool changed = f->get_history_config() != on;
        f->set_history_config(on);
        // The list of sources depends on whether history rates are wanted, so it is rebuilt after
        // the setting is stored and before the history tab is refreshed.
        refill_fiat_sources();
        w->history_list->refresh_headers();
        if (f->is_enabled() && on) {
            f->set_timeout(0);
            if (changed)
                w->history_list->update();
        }
    });
    connect(addr_cb, &QCheckBox::toggled, this, [this](bool on) {
        window_->fx()->set_fiat_address_config(on);
        window_->address_list->update();
    });

    auto* grid = new QGridLayout();
    add_rows(grid, {{plain_label(qtr("Fiat currency:")), ccy_combo_},
                    {plain_label(qtr("Source:")), ex_combo_},
                    {hist_cb_, nullptr},
                    {addr_cb, nullptr}});
    vbox->addLayout(grid);
    vbox->addStretch(1);
    return tab;
}

void SettingsDialog::refill_fiat_currencies() {
    const std::shared_ptr<FxThread> fx = window_->fx();
    // clear() and the first addItem move the current index; with the handler connected,
    // on_fiat_currency would take that for a choice and switch fiat display off.
    const QSignalBlocker blocker(ccy_combo_);
    ccy_combo_->clear();
    // This entry must stay at index 0 and is added before the sorted currencies: on_fiat_currency
    // treats every index above 0 as a currency. It carries no item data, unlike the others, whose
    // data is the currency code.
    ccy_combo_->addItem(qstr(pgettext("Referencing Fiat currency", "None")));
    std::vector<std::string> ccys = fx->get_currencies(fx->get_history_config());
    std::sort(ccys.begin(), ccys.end());
    for (const std::string& c : ccys)
        ccy_combo_->addItem(qstr(c), qstr(c));
    // With fiat display off, or with a current currency that is not in the list, findData's -1 or
    // the 0 given here ends at the "None" entry.
    const int at = fx->is_enabled() ? ccy_combo_->findData(qstr(fx->get_currency())) : 0;
    ccy_combo_->setCurrentIndex(std::max(at, 0));
}

// Rebuilds the sources for the current currency and history setting. With fiat display off the
// boxes are disabled, but the list is still filled, for the default currency and without regard to
// history.
void SettingsDialog::refill_fiat_sources() {
    const std::shared_ptr<FxThread> fx = window_->fx();
    const bool enabled = fx->is_enabled();
    hist_cb_->setEnabled(enabled);
    ex_combo_->setEnabled(enabled);
    const std::string ccy = enabled ? fx->get_currency() : std::string(FxThread::default_currency);
    const bool history = enabled && fx->get_history_config();
    std::vector<std::string> names = fx->get_exchanges_by_ccy(ccy, history);
    std::sort(names.begin(), names.end());
    // The selection made below only displays a state. The blocker keeps it from calling
    // set_exchange, so a fallback shown in the box does not replace the configured exchange.
    const QSignalBlocker blocker(ex_combo_);
    ex_combo_->clear();
    for (const std::string& n : names)
        ex_combo_->addItem(qstr(n));
    // Tries the configured exchange, then the default one, then the first in the sorted list. On
    // an empty list the box has no current entry, and its text is empty.
    int at = ex_combo_->findText(qstr(fx->config_exchange()));
    if (at < 0)
        at = ex_combo_->findText(qstr(std::string(FxThread::default_exchange)));
    ex_combo_->setCurrentIndex(std::max(at, 0));
}

// Index 0 switches fiat display off and a higher one switches it on with that currency. The state
// and the currency must be set before refill_fiat_sources, which reads both, and the window is
// updated last. The currency is set only when it differs, so choosing the present one again after
// "None" merely enables the display.
void SettingsDialog::on_fiat_currency(int index) {
    MavrinWindow* w = window_;
    const std::shared_ptr<FxThread> fx = w->fx();
    const bool enable = index > 0;
    fx->set_enabled(enable);
    const std::string ccy = sstr(ccy_combo_->itemData(index).toString());
    if (enable && ccy != fx->get_currency())
        fx->set_currency(ccy);
    refill_fiat_sources();
    w->update_fiat();
}

// ---------------------------------------------------------------------------------------------
// Closing

void SettingsDialog::closing_steps() {
    // Called by MavrinWindow::settings_dialog after exec returns and before the dialog is deleted,
    // as it still reads the theme box and may set the window's restart flag.
    MavrinWindow* w = window_;
    if (!w)
        return;
    if (const std::shared_ptr<FxThread> fx = w->fx())
        fx->set_timeout(0);
    QObject::disconnect(alias_connection_);
    // Compares only the start and the end, so changing the theme and returning asks for no
    // restart. The second condition covers a stored "dark" that cannot be shown: the box then
    // reads "default" although the user chose nothing, and no restart is requested for that.
    if (theme_combo_->currentData().toString() != theme_at_open_ &&
        !(theme_at_open_ == "dark" && !seams_.dark_theme_available()))
        w->need_restart = true;
    // Comes last, so that hook handlers run with the dialog's own closing work done and the dialog
    // still alive.
    run_hook(hooks::close_settings_dialog);
}

} // namespace zelvar::qt

namespace zelvar::qt {

void MavrinWindow::settings_dialog() {
    // Each visit asks for a restart only for its own changes.
    need_restart = false;
    QPointer<SettingsDialog> d = new SettingsDialog(this);
    d->exec();
    // exec runs its own event loop, in which the dialog can be destroyed, for instance together
    // with its parent window. The guarded pointer is then null, and the method leaves without
    // touching the dialog or the window's members.
    if (!d)
        return;
    d->closing_steps();
    // Copied out because the dialog is deleted on the next line. It is deleted explicitly since,
    // as a child of the window, it would otherwise stay in memory until the window goes.
    const bool reopen = d->need_wallet_reopen();
    delete d;
    // A restart also reopens the wallet, so its message takes precedence and the other one is
    // shown only when no restart is needed.
    if (need_restart)
        show_message(qtr("Please restart Zelvar to activate the new GUI settings"), nullptr,
                     qtr("Success"));
    else if (reopen)
        show_message(qtr("Please close and reopen this wallet to activate the new settings"),
                     nullptr, qtr("Success"));
}

} // namespace zelvar::qt
