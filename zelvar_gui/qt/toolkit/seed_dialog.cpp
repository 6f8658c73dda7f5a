/*
 * Builds the widgets that show a seed or take in a seed or a list of keys. SeedLayout assembles
 * its rows from the options and, when no seed is given, ties each text change to on_edit, which
 * runs the current validity test and updates the type label, the warning and the host's Next
 * button. The options dialog swaps that test and has the check run again. KeysLayout is the
 * simpler form with one test, and SeedDialog wraps a SeedLayout that cannot be edited.
 */
#include "zelvar_gui/qt/toolkit/seed_dialog.h"

#include <stdexcept>

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "zelvar/wallet/mnemonic.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/overlay.h"
#include "zelvar_gui/qt/toolkit/qr_text_edit.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

// Casts sideways from the widget to the interface, so the parent's class has to derive from both.
// A null parent fails the cast too and throws.
NextButtonHost* next_button_host(QWidget* parent, const char* what) {
    auto* host = dynamic_cast<NextButtonHost*>(parent);
    if (!host)
        throw std::logic_error(std::string(what) + " needs a parent with a Next button");
    return host;
}

QLineEdit* read_only_field(const QString& text) {
    auto* e = new QLineEdit(text);
    e->setReadOnly(true);
    return e;
}

} // namespace

QString seed_warning_msg(const QString& seed, bool has_der, bool has_ext) {
    QString extra;
    if (has_der && has_ext)
        extra = qtr("Additionally, save the seed extension and derivation path as well.");
    else if (has_der)
        extra = qtr("Additionally, save the derivation path as well.");
    else if (has_ext)
        extra = qtr("Additionally, save the seed extension as well.");
    // Skips empty parts, so doubled blanks do not inflate the count: "a  b c" gives 3.
    const int words = seed.split(' ', Qt::SkipEmptyParts).size();
    return "<p>" +
           qtr("Please save these %d words on paper (order is important). ")
               .replace("%d", QString::number(words)) +
           " " + extra + " " +
           qtr("This seed will allow you to recover your wallet in case of computer failure.") +
           "</p>" + "<b>" + qtr("WARNING") + ":</b>" + "<ul>" + "<li>" +
           qtr("Never disclose your seed.") + "</li>" + "<li>" +
           qtr("Never type it on a website.") + "</li>" + "<li>" +
           qtr("Do not store it electronically.") + "</li>" + "</ul>";
}

SeedLayout::SeedLayout(const SeedLayoutOptions& o)
    : QObject(o.parent), options_(o.options), editable_(o.editable), has_warning_message_(o.msg) {
    // Checked before any widget is created, so a throw leaves nothing behind. A layout that is not
    // editable keeps host_ null, which on_edit allows for.
    if (o.editable)
        host_ = next_button_host(o.parent, "An editable seed layout");
    auto* vbox = new QVBoxLayout();
    // The layout has no parent yet: the caller has to install it in a widget or another layout,
    // which then owns it. layout_ becomes null once the layout is destroyed.
    layout_ = vbox;
    if (!o.title.isEmpty())
        vbox->addWidget(new WWLabel(o.title));
    seed_e_ = new ButtonsTextEdit();
    seed_e_->setReadOnly(!o.editable);
    seed_e_->setMaximumHeight(75);
    // A given seed is only displayed: no test is stored and edits are not watched. This holds for
    // an empty string as well, since the choice depends on whether the optional is set.
    if (o.seed) {
        seed_e_->setText(*o.seed);
    } else {
        seed_e_->setTabChangesFocus(true);
        is_seed_ = o.is_seed;
        // Kept apart because forcing BIP39 overwrites is_seed_; set_bip39_forced(false) restores
        // the test from here.
        saved_is_seed_ = is_seed_;
        connect(seed_e_, &QPlainTextEdit::textChanged, this, [this] { on_edit(); });
    }
    auto* hbox = new QHBoxLayout();
    if (o.icon) {
        auto* logo = new QLabel();
        logo->setPixmap(QIcon(":icons/seed.png").pixmap(64, 64));
        logo->setMaximumWidth(60);
        hbox->addWidget(logo);
    }
    hbox->addWidget(seed_e_);
    vbox->addLayout(hbox);
    // Without options there is neither a button nor a type label, and seed_type_label_ stays null.
    if (!options_.empty()) {
        auto* row = new QHBoxLayout();
        row->addStretch(1);
        seed_type_label_ = new QLabel();
        row->addWidget(seed_type_label_);
        row->addWidget(new EnterButton(qtr("Options"), [this] { seed_options(); }));
        vbox->addLayout(row);
    }
    auto* grid = new QGridLayout();
    int row = 0;
    if (o.seed_type) {
        grid->addWidget(new QLabel(qtr("Seed format") + ":"), row, 0);
        grid->addWidget(
            new QLabel("<b>" + qstr(mnemonic::format_seed_type_name_for_ui(sstr(*o.seed_type))) +
                       "</b>"),
            row, 1);
        ++row;
    }
    if (o.passphrase) {
        grid->addWidget(new QLabel(qtr("Your seed extension is") + ":"), row, 0);
        grid->addWidget(read_only_field(*o.passphrase), row, 1);
        ++row;
    }
    if (o.derivation) {
        grid->addWidget(new QLabel(qtr("Wallet derivation path") + ":"), row, 0);
        grid->addWidget(read_only_field(*o.derivation), row, 1);
        ++row;
    }
    // A grid that was never added to vbox has no owner, so it is deleted here when no row was
    // filled.
    if (row > 0)
        vbox->addLayout(grid);
    else
        delete grid;
    vbox->addStretch(1);
    seed_warning_ = new WWLabel();
    // A path or extension that is set but empty still gets its row above, yet adds no reminder to
    // the warning.
    if (o.msg)
        seed_warning_->setText(seed_warning_msg(o.seed.value_or(QString()),
                                                o.derivation && !o.derivation->isEmpty(),
                                                o.passphrase && !o.passphrase->isEmpty()));
    vbox->addWidget(seed_warning_);
}

QString SeedLayout::get_seed() const { return seed_e_->text().simplified(); }

// The flag has to be set before on_edit, which picks its branch by it; that call brings the label
// and Next in line with the new test without waiting for another edit.
void SeedLayout::set_bip39_forced(bool forced) {
    if (forced)
        is_seed_ = [](const QString& s) { return !s.isEmpty(); };
    else
        is_seed_ = saved_is_seed_;
    is_bip39_ = forced;
    on_edit();
}

void SeedLayout::seed_options() {
    WindowModalDialog dialog(seed_e_->window());
    auto* vbox = new QVBoxLayout(&dialog);
    QCheckBox* cb_ext = nullptr;
    QCheckBox* cb_bip39 = nullptr;
    if (options_.count("ext")) {
        cb_ext = new QCheckBox(qtr("Extend this seed with custom words") + " " +
                               qtr("(aka 'passphrase')"));
        cb_ext->setChecked(is_ext_);
        vbox->addWidget(cb_ext);
    }
    if (options_.count("bip39")) {
        cb_bip39 = new QCheckBox(qtr("Force BIP39 interpretation of this seed"));
        cb_bip39->setChecked(is_bip39_);
        // Connected after setChecked, so showing the current state does not trigger a change. A
        // click takes effect while the dialog is still open.
        connect(cb_bip39, &QCheckBox::toggled, this, [this](bool b) { set_bip39_forced(b); });
        vbox->addWidget(cb_bip39);
    }
    vbox->addLayout(Buttons({new OkButton(&dialog)}));
    if (dialog.exec() != QDialog::Accepted)
        return;
    // An option that was not offered has a null check box and counts as off.
    is_ext_ = cb_ext && cb_ext->isChecked();
    is_bip39_ = cb_bip39 && cb_bip39->isChecked();
}

void SeedLayout::on_edit() {
    const QString s = get_seed();
    const std::string text = sstr(s);
    // A missing test counts as invalid; calling an empty std::function would throw.
    const bool valid = is_seed_ && is_seed_(s);
    // False when the constructor put up the seed warning, so that an edit never wipes or replaces
    // it.
    bool may_clear_warning = !has_warning_message_ && editable_;
    QString label;
    if (!is_bip39_) {
        const std::string kind = mnemonic::seed_type_name(text);
        if (!kind.empty()) {
            label = qtr("Seed Type") + ": " + qstr(kind);
            if (may_clear_warning && options_.count("bip39")) {
                // One text can fit several seed types. The notice needs BIP39 plus at least one
                // other type, and appears only where the "bip39" option exists, since it sends the
                // user to the Options button. It does not affect Next.
                const std::set<SeedType> kinds = mnemonic::autodetect_seed_type(text);
                if (kinds.size() > 1 && kinds.count(SeedType::BIP39)) {
                    seed_warning_->setText(
                        qtr("This seed is ambiguous and may also be interpreted as a <b>BIP39</b> "
                            "seed.") +
                        "<br/><br/>" +
                        qtr("If you wish this seed to be interpreted as a BIP39 seed, then use "
                            "the Options button to force BIP39 interpretation of this seed."));
                    may_clear_warning = false;
                }
            }
        }
    } else {
        // The checksum shows up in the label only; while BIP39 is forced, validity just means that
        // the text is not empty.
        const auto [checksum, wordlist] = Mnemonic("en").is_checksum_valid(text);
        const QString status = wordlist
                                   ? qtr("checksum") + ": " + (checksum ? qtr("ok") : qtr("failed"))
                                   : qtr("unknown wordlist");
        label = "BIP39 (" + status + ")";
    }
    if (seed_type_label_)
        seed_type_label_->setText(label);
    if (host_ && host_->next_button())
        host_->next_button()->setEnabled(valid);
    // Removes an earlier ambiguity notice once the text no longer calls for it.
    if (may_clear_warning)
        seed_warning_->setText({});
}

// Members are initialized in declaration order, so the host check comes before the text box is
// created and a throw leaks no widget.
KeysLayout::KeysLayout(QWidget* parent, const QString& title,
                       std::function<bool(const QString&)> is_valid, bool allow_multi)
    : QObject(parent), is_valid_(std::move(is_valid)),
      host_(next_button_host(parent, "A key-list layout")),
      text_e_(new ScanQRTextEdit({}, allow_multi)) {
    auto* vbox = new QVBoxLayout();
    layout_ = vbox;
    vbox->addWidget(new WWLabel(title));
    vbox->addWidget(text_e_);
    // Runs on changes only: until the first one, Next keeps whatever state the host gave it.
    connect(text_e_, &QPlainTextEdit::textChanged, this, [this] {
        if (host_->next_button())
            host_->next_button()->setEnabled(is_valid_ && is_valid_(get_text()));
    });
}

// Unlike get_seed, does not collapse white space, so line breaks between keys reach the test.
QString KeysLayout::get_text() const { return text_e_->text(); }

SeedDialog::SeedDialog(QWidget* parent, const QString& seed,
                       const std::optional<QString>& passphrase,
                       const std::optional<QString>& derivation,
                       const std::optional<QString>& seed_type)
    : WindowModalDialog(parent, "Zelvar - " + qtr("Seed")) {
    setMinimumWidth(400);
    auto* vbox = new QVBoxLayout(this);
    SeedLayoutOptions o;
    o.seed = seed;
    o.title = qtr("Your wallet generation seed is:");
    o.msg = true;
    o.passphrase = passphrase;
    o.parent = this;
    // Lets the dialog be the parent without being a NextButtonHost; as parent it also owns the
    // SeedLayout.
    o.editable = false;
    o.derivation = derivation;
    o.seed_type = seed_type;
    slayout_ = new SeedLayout(o);
    vbox->addLayout(slayout_->layout());
    vbox->addLayout(Buttons({new CloseButton(this)}));
}

} // namespace zelvar::qt
