#pragma once
// Helpers of the desktop tests: waiting with the event loop running, driving the modal box or
// dialog that a call is about to open, and a scripted answerer for the prompt seam.

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include "zelvar_gui/qt/prompts.h"

class QAction;
class QIcon;
class QImage;
class QMainWindow;
class QRect;
class QSize;

namespace zelvar::qt {
class TaskThread;
}

namespace zelvar::qt::test {

// A message box's OK, as the scripted answers give it.
inline constexpr int kOk = QMessageBox::Ok;

// Processes events until `done` holds or `ms` milliseconds have passed; whether it held.
bool wait_until(const std::function<bool()>& done, int ms = 5000);

// Waits (running the event loop) until everything queued on `thread` so far has been handed
// back to the GUI thread.
bool wait_for_deliveries(TaskThread& thread);

// Waits (without the event loop) until everything queued on `thread` so far has run: a list's
// rows are then built and wait for the GUI thread to take them.
void wait_until_run(TaskThread& thread);

// Runs `action` with the active modal widget once one is open (from the event loop, so that the
// caller may go on to block in exec()). A failure when none opens within `ms`.
void when_modal(std::function<void(QWidget*)> action, int ms = 5000);

// Runs `action` with the open popup menu once one is shown (a context menu about to block in
// its exec()); the action must close it. A failure when none opens within `ms`.
void when_popup(std::function<void(class QMenu*)> action, int ms = 5000);
// The texts of a menu's entries that are not separators, in order.
QStringList menu_texts(const class QMenu& menu);
// The entry of that text in a menu (or among a widget's actions); null when there is none.
QAction* entry_of(const QWidget& owner, const QString& text);

// The entry of `window`'s menu bar, at any depth, whose text is `text` (mnemonics included), as
// the user finds it; null when there is none.
QAction* menu_action(QMainWindow& window, const QString& text);

// The colour most pixels of `area` have (the paper, a row's or a tab's own colour); invalid for
// an empty area.
class QColor commonest_colour(const QImage& image, const QRect& area);

// How many opaque pixels of `area` stand out from its most common colour: the ink of the text
// drawn there, next to none on a blank or blurred area.
size_t ink_pixels(const QImage& image, const QRect& area);

// How an icon drawn at `size` reads on a widget's `face`: of the pixels it paints, faint edges
// too, how many stand clearly lighter or darker than the colour most of the face shows.
struct IconContrast {
    int painted = 0;
    int clear = 0;
};
IconContrast icon_contrast(const QIcon& icon, const QSize& size, const QImage& face);

// This process's environment for a child: without the named variables and the locale ones,
// in the C locale, plus `extra`.
std::vector<std::string> child_environment(const std::vector<std::string>& drop,
                                           const std::vector<std::string>& extra);

// Where the module and the test modules are.
const char* qt_module_path();
const char* qt_badid_module_path();
const char* qt_data_dir();
// The cmake program of this build (the installation test runs `cmake --install` with it).
const char* cmake_program();

// Answers message boxes and file choosers from queues, recording each question. A question
// without an answer in its queue fails the test with its text.
class ScriptedPrompts : public Prompts {
  public:
    struct Chooser {
        std::string kind; // "open_file", "open_files", "save_file", "existing_directory"
        QString title;
        QString folder;
        QString filter;
    };

    void answer_box(int button, std::optional<bool> checked = std::nullopt) {
        box_answers.push_back({button, checked});
    }
    void answer_path(std::optional<QString> path) { path_answers.push_back(std::move(path)); }
    void answer_paths(std::optional<QStringList> paths) {
        paths_answers.push_back(std::move(paths));
    }
    void answer_password(std::optional<QString> password) {
        password_answers.push_back(std::move(password));
    }
    void answer_choice(std::optional<int> index) { choice_answers.push_back(index); }

    MsgBoxResult message_box(const MsgBoxSpec& spec) override;
    std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& folder,
                                     const QString& filter) override;
    std::optional<QStringList> open_files(QWidget* parent, const QString& title,
                                          const QString& folder, const QString& filter) override;
    std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& folder,
                                     const QString& filter) override;
    std::optional<QString> existing_directory(QWidget* parent, const QString& title,
                                              const QString& folder) override;
    std::optional<QString> password(QWidget* parent, const QString& msg) override;
    std::optional<int> choice(QWidget* parent, const QString& msg, const QStringList& choices,
                              bool add_cancel_button) override;

    std::vector<MsgBoxSpec> boxes;
    // The texts of `boxes`, in order.
    std::vector<QString> box_texts() const {
        std::vector<QString> out;
        for (const MsgBoxSpec& b : boxes)
            out.push_back(b.text);
        return out;
    }
    std::vector<Chooser> choosers;
    std::deque<MsgBoxResult> box_answers;
    std::deque<std::optional<QString>> path_answers;
    std::deque<std::optional<QStringList>> paths_answers;
    // The messages of the password prompts and of the choices, in the order asked.
    std::vector<QString> password_messages;
    std::vector<QString> choice_messages;
    std::deque<std::optional<QString>> password_answers;
    std::deque<std::optional<int>> choice_answers;

  private:
    template <class T> T next_answer(std::deque<T>& answers, const Chooser& c);
};

// Puts a ScriptedPrompts in force for the scope; `prompts` is it.
class ScriptedScope {
  public:
    ScriptedScope()
        : owned_(new ScriptedPrompts()), prompts(*owned_),
          scope_(std::unique_ptr<Prompts>(owned_)) {}
    ScriptedScope(const ScriptedScope&) = delete;
    ScriptedScope& operator=(const ScriptedScope&) = delete;

  private:
    ScriptedPrompts* owned_;

  public:
    ScriptedPrompts& prompts;

  private:
    ScopedPrompts scope_;
};

} // namespace zelvar::qt::test
