/*
 * Puts modal questions to the user behind one replaceable object. Callers fetch it with prompts();
 * by default that is a static Prompts whose methods open Qt's file choosers and the toolkit's own
 * dialogs, while a ScopedPrompts redirects the shared pointer for its lifetime. A cancelled
 * chooser or rejected dialog comes back as an absent optional, not as an empty value.
 */
#include "zelvar_gui/qt/toolkit/prompts.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QVBoxLayout>

#include "zelvar_gui/qt/toolkit/dialogs.h"
#include "zelvar_gui/qt/toolkit/password_dialog.h"

namespace zelvar::qt {

namespace {

// Hands out the pointer itself by reference, so that ScopedPrompts can both read and redirect it.
Prompts*& current() {
    static Prompts real;
    static Prompts* in_force = &real;
    return in_force;
}

// Qt's choosers answer a cancel with an empty string. Mapping it to an absent value means a path
// that is present is not empty.
std::optional<QString> chosen(const QString& path) {
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

} // namespace

MsgBoxResult Prompts::message_box(const MsgBoxSpec& spec) { return run_msg_box(spec); }

std::optional<QString> Prompts::open_file(QWidget* parent, const QString& title,
                                          const QString& folder, const QString& filter) {
    return chosen(QFileDialog::getOpenFileName(parent, title, folder, filter));
}

std::optional<QStringList> Prompts::open_files(QWidget* parent, const QString& title,
                                               const QString& folder, const QString& filter) {
    QStringList paths = QFileDialog::getOpenFileNames(parent, title, folder, filter);
    if (paths.isEmpty())
        return std::nullopt;
    return paths;
}

std::optional<QString> Prompts::save_file(QWidget* parent, const QString& title,
                                          const QString& folder, const QString& filter) {
    return chosen(QFileDialog::getSaveFileName(parent, title, folder, filter));
}

std::optional<QString> Prompts::existing_directory(QWidget* parent, const QString& title,
                                                   const QString& folder) {
    return chosen(QFileDialog::getExistingDirectory(parent, title, folder));
}

std::optional<QString> Prompts::password(QWidget* parent, const QString& msg) {
    PasswordDialog dialog(parent, msg);
    return dialog.run();
}

std::optional<int> Prompts::choice(QWidget* parent, const QString& msg, const QStringList& choices,
                                   bool add_cancel_button) {
    WindowModalDialog dialog(parent);
    ChoicesLayout clayout(msg, choices);
    auto* vbox = new QVBoxLayout(&dialog);
    vbox->addLayout(clayout.layout());
    auto* buttons = new QDialogButtonBox(
        add_cancel_button ? QDialogButtonBox::Cancel | QDialogButtonBox::Ok : QDialogButtonBox::Ok);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    vbox->addWidget(buttons);
    // Escape and the window's close button reject as well, so callers must expect an absent answer
    // even without a Cancel button.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return clayout.selected_index();
}

Prompts& prompts() { return *current(); }

// Nested scopes must end in the reverse of the order they began, since each puts back the pointer
// it found. `replacement` must not be null: prompts() dereferences it.
ScopedPrompts::ScopedPrompts(std::unique_ptr<Prompts> replacement)
    : mine_(std::move(replacement)), previous_(current()) {
    current() = mine_.get();
}

// Runs before mine_ is destroyed, so the shared pointer has left the replacement by the time it
// dies.
ScopedPrompts::~ScopedPrompts() { current() = previous_; }

} // namespace zelvar::qt
