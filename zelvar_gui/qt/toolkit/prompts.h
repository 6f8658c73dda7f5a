#pragma once
// The one place where the desktop asks the user through a modal box or a file chooser. Every
// message box and chooser goes through prompts(), so that a test can swap in a scripted answerer
// for a scope (ScopedPrompts) and see each question asked.

#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include "zelvar_gui/qt/toolkit/message_box.h"

namespace zelvar::qt {

class Prompts {
  public:
    virtual ~Prompts() = default;
    // The real box (run_msg_box).
    virtual MsgBoxResult message_box(const MsgBoxSpec& spec);
    // The real file choosers; absent when the user cancels.
    virtual std::optional<QString> open_file(QWidget* parent, const QString& title,
                                             const QString& folder, const QString& filter);
    virtual std::optional<QStringList> open_files(QWidget* parent, const QString& title,
                                                  const QString& folder, const QString& filter);
    virtual std::optional<QString> save_file(QWidget* parent, const QString& title,
                                             const QString& folder, const QString& filter);
    virtual std::optional<QString> existing_directory(QWidget* parent, const QString& title,
                                                      const QString& folder);
    // The wallet password (PasswordDialog); absent when cancelled.
    virtual std::optional<QString> password(QWidget* parent, const QString& msg);
    // A window-modal radio choice with OK (and Cancel first when asked); absent when rejected.
    virtual std::optional<int> choice(QWidget* parent, const QString& msg,
                                      const QStringList& choices, bool add_cancel_button);
};

// The answerer in force (GUI thread only).
Prompts& prompts();

// Puts `replacement` in force until the object goes, then the previous one again.
class ScopedPrompts {
  public:
    explicit ScopedPrompts(std::unique_ptr<Prompts> replacement);
    ~ScopedPrompts();
    ScopedPrompts(const ScopedPrompts&) = delete;
    ScopedPrompts& operator=(const ScopedPrompts&) = delete;
    Prompts& get() { return *mine_; }

  private:
    std::unique_ptr<Prompts> mine_;
    Prompts* previous_;
};

} // namespace zelvar::qt
