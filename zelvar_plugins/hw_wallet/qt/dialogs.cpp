/*
 * Builds the Qt prompts a device operation shows: PIN keypad, passphrase, recovery word, recovery
 * matrix, and a "check your device" popup. The input dialogs are run first and asked for their
 * answer afterwards; the PIN, passphrase and word getters look at the dialog's result, so a
 * cancelled prompt yields an empty or absent answer. The PIN and matrix dialogs share one keypad
 * builder and deal in positions, never in the numbers the device shows. The popup gives no answer
 * and only passes a cancel click on.
 */
#include "zelvar_plugins/hw_wallet/qt/dialogs.h"

#include <algorithm>
#include <cctype>

#include <QCheckBox>
#include <QCompleter>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "zelvar/wallet/mnemonic.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::plugins::hw_wallet::qt {

using zelvar::qt::qtr;

namespace {

QLabel* wrapped_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    return label;
}

// The nine blank keypad buttons (the device shows which number each stands for), filed by
// position in `buttons`; `wire` connects each (its digit and column).
QGridLayout* keypad(std::vector<QPushButton*>& buttons,
                    const std::function<void(QPushButton*, int digit, int col)>& wire) {
    // The grid and its buttons have no parent yet; they get one when the caller adds the grid to a
    // widget's layout.
    auto* grid = new QGridLayout();
    buttons.resize(9);
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            const int digit = KEYPAD[row][col];
            auto* b = new QPushButton(QStringLiteral("?"));
            b->setFixedSize(56, 56);
            wire(b, digit, col);
            grid->addWidget(b, row, col);
            // Filing by digit rather than by cell relies on KEYPAD holding each of 1 to 9 once;
            // digit 7 goes to index 6 wherever it sits.
            buttons[size_t(digit - 1)] = b;
        }
    return grid;
}

// The prompt's text above its input, and Cancel and OK below.
void prompt_layout(QDialog* dialog, const QString& text, QWidget* input) {
    // Installing the layout on the dialog makes the dialog the parent of the label and the input,
    // so Qt deletes them with it.
    auto* vbox = new QVBoxLayout(dialog);
    vbox->addWidget(wrapped_label(text));
    vbox->addWidget(input);
    vbox->addLayout(zelvar::qt::Buttons(
        {new zelvar::qt::CancelButton(dialog), new zelvar::qt::OkButton(dialog)}));
}

} // namespace

PinMatrixWidget::PinMatrixWidget(QWidget* parent) : QWidget(parent) {
    QGridLayout* grid = keypad(buttons_, [this](QPushButton* b, int digit, int) {
        connect(b, &QPushButton::clicked, this, [this, digit] { press(digit); });
    });
    grid->setSpacing(0);
    line_ = new QLineEdit();
    line_->setReadOnly(true);
    // Keeps keyboard focus off a field that only mirrors the clicks.
    line_->setFocusPolicy(Qt::NoFocus);
    backspace_ = new QPushButton(QStringLiteral("⌫"));
    backspace_->setToolTip(qtr("Erase the last position"));
    connect(backspace_, &QPushButton::clicked, this, [this] { erase(); });
    auto* entry = new QHBoxLayout();
    entry->addWidget(line_);
    entry->addWidget(backspace_);
    auto* vbox = new QVBoxLayout(this);
    vbox->setContentsMargins(0, 0, 0, 0);
    vbox->addLayout(grid);
    vbox->addLayout(entry);
}

// Pressing positions 7 and 3 makes value_ "73" while the line shows two bullets, so the positions
// cannot be read from the screen.
void PinMatrixWidget::press(int digit) {
    value_ += char('0' + digit);
    line_->setText(QString(int(value_.size()), QChar(0x2022)));
}

void PinMatrixWidget::erase() {
    // pop_back on an empty string is undefined, so erasing with nothing entered must do nothing.
    if (!value_.empty())
        value_.pop_back();
    line_->setText(QString(int(value_.size()), QChar(0x2022)));
}

void PinMatrixWidget::clear() {
    value_.clear();
    line_->clear();
}

PinDialog::PinDialog(QWidget* parent, const QString& text)
    : WindowModalDialog(parent, qtr("Enter PIN")), matrix_(new PinMatrixWidget()) {
    prompt_layout(this, text, matrix_);
}

// Empty unless the dialog was accepted, which is how a caller recognises a cancel, even if
// positions had been pressed.
std::string PinDialog::pin() const {
    return result() == QDialog::Accepted ? matrix_->get_value() : std::string();
}

PassphraseDialog::PassphraseDialog(QWidget* parent, const QString& text, bool creating,
                                   bool on_device)
    : WindowModalDialog(parent, qtr("Enter Passphrase")), line_(new QLineEdit()),
      ok_(new zelvar::qt::OkButton(this)), show_(new QCheckBox(qtr("Show"))) {
    auto* vbox = new QVBoxLayout(this);
    vbox->addWidget(wrapped_label(text));
    line_->setEchoMode(QLineEdit::Password);
    vbox->addWidget(line_);
    // repeat_ is created only for a new passphrase, where a typing slip would otherwise go
    // unnoticed; the other methods test it for null.
    if (creating) {
        repeat_ = new QLineEdit();
        repeat_->setEchoMode(QLineEdit::Password);
        vbox->addWidget(new QLabel(qtr("Confirm Passphrase:")));
        vbox->addWidget(repeat_);
        // Either field can make or break the match, so both trigger the check.
        connect(line_, &QLineEdit::textChanged, this, [this] { update_ok(); });
        connect(repeat_, &QLineEdit::textChanged, this, [this] { update_ok(); });
    }
    connect(show_, &QCheckBox::toggled, this, [this](bool shown) {
        const auto mode = shown ? QLineEdit::Normal : QLineEdit::Password;
        line_->setEchoMode(mode);
        if (repeat_)
            repeat_->setEchoMode(mode);
    });
    vbox->addWidget(show_);
    if (on_device) {
        on_device_ = new QPushButton(qtr("Enter the passphrase on the device"));
        connect(on_device_, &QPushButton::clicked, this, [this] {
            // Set before accept(), because answer() reads it once the dialog has ended. This
            // button does not depend on OK, so it works even while the two fields differ.
            chose_on_device_ = true;
            accept();
        });
        vbox->addWidget(on_device_);
    }
    vbox->addLayout(zelvar::qt::Buttons({new zelvar::qt::CancelButton(this), ok_}));
    // Sets the button's first state. Two empty fields match, so OK starts enabled and an empty
    // passphrase can be given.
    update_ok();
}

void PassphraseDialog::update_ok() {
    ok_->setEnabled(!repeat_ || line_->text() == repeat_->text());
}

// An empty passphrase is a real answer here, so cancelling is reported as nullopt and not as an
// empty string. The on-device choice wins over any text already typed.
std::optional<PassphraseAnswer> PassphraseDialog::answer() const {
    if (result() != QDialog::Accepted)
        return std::nullopt;
    if (chose_on_device_)
        return PassphraseAnswer(PASSPHRASE_ON_DEVICE);
    return PassphraseAnswer(line_->text().toStdString());
}

WordDialog::WordDialog(QWidget* parent, const QString& text)
    : WindowModalDialog(parent, qtr("Enter Seed Word")), line_(new QLineEdit()) {
    QStringList words;
    for (const std::string& w : zelvar::mnemonic::load_wordlist("english.txt"))
        words << QString::fromStdString(w);
    // The completer only suggests words; what word() returns is the text in the field.
    auto* completer = new QCompleter(words, line_);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    line_->setCompleter(completer);
    prompt_layout(this, text, line_);
}

std::string WordDialog::word() const {
    if (result() != QDialog::Accepted)
        return "";
    // Brings the entry to one form: " Abandon " becomes "abandon".
    std::string w = line_->text().trimmed().toLower().toStdString();
    return w;
}

MatrixDialog::MatrixDialog(QWidget* parent, int positions)
    : WindowModalDialog(parent, qtr("Matrix Recovery")) {
    auto* vbox = new QVBoxLayout(this);
    vbox->addWidget(wrapped_label(
        qtr("Use the numbers shown on your device to find the position of each letter of the word "
            "it asks for, then press that position below.")));
    // With six positions the two outer columns of three rows stay enabled. The digits are not
    // renumbered: each button keeps the one it has in the nine-position grid.
    vbox->addLayout(keypad(buttons_, [this, positions](QPushButton* b, int digit, int col) {
        // Six positions leave the middle column out.
        b->setEnabled(positions == 9 || col != 1);
        connect(b, &QPushButton::clicked, this, [this, digit] {
            answer_ = char('0' + digit);
            accept();
        });
    }));
    auto* cancel = new zelvar::qt::CancelButton(this);
    // The same 'x' by which HwPromptHandler::get_matrix reports a cancel.
    connect(cancel, &QPushButton::clicked, this, [this] { answer_ = 'x'; });
    vbox->addLayout(zelvar::qt::Buttons({cancel}));
}

DeviceMessagePopup::DeviceMessagePopup(QWidget* parent, const QString& text,
                                       std::function<void()> on_cancel)
    : QDialog(parent), label_(new QLabel(text)) {
    setWindowTitle(qtr("Please check your device"));
    label_->setWordWrap(true);
    auto* vbox = new QVBoxLayout(this);
    vbox->addWidget(label_);
    // Without a callback there is no Cancel button, as a click would have nothing to call.
    if (on_cancel) {
        cancel_ = new QPushButton(qtr("Cancel"));
        connect(cancel_, &QPushButton::clicked, this, [this, on_cancel] {
            // Disabled before the callback runs, so a second click cannot cancel twice. The click
            // itself does not close the popup. The lambda holds its own copy of on_cancel, which
            // outlives the constructor's argument.
            cancel_->setEnabled(false);
            on_cancel();
        });
        vbox->addLayout(zelvar::qt::Buttons({cancel_}));
    }
    // Non-modal, so the window behind stays usable while the device waits.
    setModal(false);
}

} // namespace zelvar::plugins::hw_wallet::qt
