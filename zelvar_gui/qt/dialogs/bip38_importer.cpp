/*
 * Walks through a list of encrypted keys and decrypts each with the password typed for it. An edit
 * restarts a timer, the timer starts an attempt on a thread, and the result is posted back to the
 * dialog, where refresh redraws the labels and buttons from state_. generation_ ties a result to
 * the attempt that is still wanted; editing, moving on, showing and closing set it to 0. Decoded
 * keys gather in decoded_keys_ and go to the success callback at the end.
 */
#include "zelvar_gui/qt/dialogs/bip38_importer.h"

#include <stdexcept>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"
#include "zelvar/crypto/wipe.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/gui_post.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

Bip38Importer::Decrypter default_decrypter() {
    return [](const std::string& key, const std::string& password) {
        return bip38_decrypt(key, password);
    };
}

QLabel* value_label() {
    auto* label = new QLabel();
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

Bip38Importer::Bip38Importer(std::vector<std::string> keys, QWidget* parent, Options options)
    : WindowModalDialog(parent), keys_(std::move(keys)), options_(std::move(options)) {
    // The availability check concerns the built-in decrypter only, so a caller that supplies its
    // own gets past it.
    if (!options_.decrypter) {
        if (!is_bip38_available())
            throw std::runtime_error(
                sstr(qtr("BIP38 decryption is not available on this system.")));
        options_.decrypter = default_decrypter();
    }
    // refresh reads keys_[position_] without a check, so there must be at least one key.
    if (keys_.empty())
        throw std::invalid_argument("Bip38Importer: no keys");
    if (options_.title.isEmpty())
        options_.title = qtr("Zelvar") + " - " + qtr("BIP38 Import");
    if (options_.message.isEmpty())
        options_.message =
            fill_braces(qtr("{} BIP38 keys were detected and require a password to decode"),
                        {QString::number(keys_.size())});
    setWindowTitle(options_.title);
    // Without a parent there is no single window to block, so the whole application is blocked
    // instead.
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(24, 24, 24, 24);
    grid->setSpacing(10);

    // The label is rich text, so the message is escaped before it joins the markup.
    auto* top = new WWLabel("<font size=+1><b>" + qtr("BIP38 Import") + "</b></font> - " +
                            core::html_escaped(options_.message));
    top->setTextFormat(Qt::RichText);
    grid->addWidget(top, 0, 0, 1, 2);

    key_title_ = new QLabel();
    grid->addWidget(key_title_, 1, 0);
    key_label_ = new QLabel();
    key_label_->setTextFormat(Qt::PlainText);
    key_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont bold_mono = monospace_font(key_label_->font());
    bold_mono.setBold(true);
    key_label_->setFont(bold_mono);
    grid->addWidget(key_label_, 1, 1);

    grid->addWidget(
        new HelpLabel(qtr("Password:"),
                      qtr("BIP38 keys are strongly encrypted with a password. To decode this key, "
                          "please specify the password you used when creating the key.")),
        2, 0);
    password_ = new QLineEdit();
    password_->setEchoMode(QLineEdit::Password);
    grid->addWidget(password_, 2, 1);

    grid->addWidget(
        new HelpLabel(qtr("Decrypted Private Key:"),
                      qtr("The decrypted private key (WIF key) originally used to create this "
                          "BIP38 key.")),
        3, 0);
    wif_label_ = value_label();
    grid->addWidget(wif_label_, 3, 1);

    grid->addWidget(
        new HelpLabel(qtr("Address:"), qtr("The address for the decrypted private key.")), 4, 0);
    address_label_ = value_label();
    grid->addWidget(address_label_, 4, 1);

    auto* cancel = new CancelButton(this);
    ok_ = new OkButton(this);
    // Names for the tests and the screenshots.
    key_title_->setObjectName("key_title");
    key_label_->setObjectName("key");
    password_->setObjectName("password");
    wif_label_->setObjectName("wif");
    address_label_->setObjectName("address");
    ok_->setObjectName("ok");
    grid->addLayout(Buttons({cancel, ok_}), 5, 0, 1, 2);
    grid->setColumnStretch(1, 1);

    timer_.setSingleShot(true);
    timer_.setInterval(options_.debounce_ms);
    connect(&timer_, &QTimer::timeout, this, [this] { on_timer(); });
    // textEdited fires for the user's typing but not for password_->clear(), so moving to the next
    // key starts no timer.
    connect(password_, &QLineEdit::textEdited, this, [this] { on_edited(); });

    refresh();
}

Bip38Importer::~Bip38Importer() {
    // Running attempts find the dialog gone and only log.
    generation_ = 0;
}

void Bip38Importer::showEvent(QShowEvent* event) {
    // Every showing starts over at the first key.
    position_ = 0;
    // Attempts are numbered from 1, so 0 matches none of them and a result still under way is
    // dropped in on_result.
    generation_ = 0;
    clear_current();
    refresh();
    WindowModalDialog::showEvent(event);
}

void Bip38Importer::clear_current() {
    password_->clear();
    state_ = State::Absent;
    wif_.clear();
    address_.reset();
}

// OK goes off at once, not when the timer fires, so that the result of the previous password
// cannot be accepted meanwhile. Starting a running timer restarts it: with the default 500 ms,
// letters typed 200 ms apart lead to one attempt, 500 ms after the last.
void Bip38Importer::on_edited() {
    ok_->setEnabled(false);
    generation_ = 0;
    timer_.start();
}

void Bip38Importer::on_timer() {
    if (!isVisible())
        return;
    // An earlier success for this key no longer holds once the password was edited, so it is taken
    // out before the new attempt starts or the empty field is shown.
    decoded_keys_.erase(keys_[position_]);
    wif_.clear();
    address_.reset();
    const QString password = password_->text();
    state_ = password.isEmpty() ? State::Absent : State::Decrypting;
    refresh();
    if (!password.isEmpty())
        start_attempt(password);
}

void Bip38Importer::start_attempt(const QString& password) {
    const uint64_t generation = next_generation_++;
    generation_ = generation;
    const int position = position_;
    QPointer<Bip38Importer> self(this);
    // The body holds copies only: it never touches the dialog, and posts its result back.
    auto decrypter = std::make_shared<Decrypter>(options_.decrypter);
    // Shared pointers leave one password string however often the thread body is copied, so the
    // wipe below reaches the one it uses.
    auto key = std::make_shared<std::string>(keys_[position]);
    auto secret = std::make_shared<std::string>(sstr(password));
    start_thread("bip38-decrypt",
                 [self, decrypter, key, secret, generation, position] {
                     std::optional<Bip38Decrypted> result;
                     try {
                         result = (*decrypter)(*key, *secret);
                     } catch (...) {
                         // The result stays absent, which on_result shows as an incorrect
                         // password.
                         print_error("[Bip38Importer] decryption of key", position + 1, "failed");
                     }
                     // Reached after success and failure alike, as the catch above ends the
                     // exception.
                     secure_wipe(*secret);
                     post_to_gui<Bip38Importer>(
                         self, [generation, position, result](Bip38Importer& dialog) {
                             dialog.on_result(generation, position, result);
                         });
                 },
                 {.may_write_wallet = false, .keeps_process_alive = false});
}

void Bip38Importer::on_result(uint64_t generation, int position,
                              std::optional<Bip38Decrypted> result) {
    // Example: attempt 1 runs, the user types on, and attempt 2 starts; when 1 reports,
    // generation_ is 2 and its result is dropped.
    if (generation != generation_ || !isVisible())
        return;
    // A second guard, as the places that move position_ also clear generation_.
    if (position != position_) {
        print_error("[Bip38Importer] result for key", position + 1, "ignored: showing key",
                    position_ + 1);
        return;
    }
    // All three must hold: a result may be present and yet flag a wrong password or carry no
    // address.
    if (result && !result->wrong_password && result->address) {
        wif_ = result->wif;
        address_ = result->address;
        decoded_keys_.insert_or_assign(keys_[position_], std::make_pair(wif_, *address_));
        state_ = State::Decoded;
    } else {
        decoded_keys_.erase(keys_[position_]);
        wif_.clear();
        address_.reset();
        state_ = State::Bad;
    }
    refresh();
}

void Bip38Importer::refresh() {
    const int count = int(keys_.size());
    QString title = qtr("Encrypted Key");
    if (options_.show_count)
        title += " " + fill_braces(qtr("({} of {}):"),
                                   {QString::number(position_ + 1), QString::number(count)});
    else
        title += ":";
    key_title_->setText(title);
    key_label_->setText(qstr(keys_[position_]));

    if (state_ == State::Decoded && address_) {
        for (QLabel* label : {wif_label_, address_label_}) {
            label->setFont(monospace_font(label->font()));
            label->setStyleSheet({});
        }
        wif_label_->setText(qstr(wif_));
        address_label_->setText(qstr(address_->to_ui_string()));
    } else {
        QString text = qtr("(password required)");
        QString style;
        if (state_ == State::Decrypting)
            text = qtr("decrypting...");
        else if (state_ == State::Bad) {
            text = qtr("password incorrect");
            style = color_scheme().RED.as_stylesheet();
        }
        QFont italic;
        italic.setItalic(true);
        for (QLabel* label : {wif_label_, address_label_}) {
            label->setFont(italic);
            label->setStyleSheet(style);
            label->setText(text);
        }
    }
    // The one place that enables OK; accept relies on it and does not look at state_ itself.
    ok_->setEnabled(state_ == State::Decoded && address_.has_value());
    ok_->setText(position_ + 1 == count ? qtr("OK") : qtr("Next"));
}

// Without a parent the application stands in, so that the callbacks still have an object to live
// as long as.
QObject* Bip38Importer::callback_context() {
    return parentWidget() ? static_cast<QObject*>(parentWidget()) : QCoreApplication::instance();
}

void Bip38Importer::accept() {
    if (position_ + 1 < int(keys_.size())) {
        ++position_;
        generation_ = 0;
        // A debounce still pending for the old key must not fire on the next one.
        timer_.stop();
        clear_current();
        refresh();
        return;
    }
    // Late results and a pending timer are shut out before the dialog closes, as decoded_keys_ is
    // copied for the callback below.
    generation_ = 0;
    timer_.stop();
    WindowModalDialog::accept();
    // The callbacks act on the window that opened the dialog: they die with it, not with the
    // dialog, which may be gone by then.
    if (options_.on_success)
        QTimer::singleShot(options_.callback_delay_ms, callback_context(),
                           [cb = options_.on_success, keys = decoded_keys_] { cb(keys); });
}

void Bip38Importer::reject() {
    generation_ = 0;
    timer_.stop();
    // Keeps the promise that a cancelled dialog hands out no keys, even those decoded before.
    decoded_keys_.clear();
    WindowModalDialog::reject();
    if (options_.on_cancel)
        QTimer::singleShot(options_.callback_delay_ms, callback_context(), options_.on_cancel);
}

} // namespace zelvar::qt
