#pragma once
// The Console tab: a prompt where typed Lua runs with the wallet, the network, the plug-ins, the
// window and every command bound to names. It keeps a browsable history, completes names with
// Tab, and stays covered by a risk warning until the user types the confirmation phrase.
//
// A running line is never re-entered: output lets pending events run, but not user input, and
// a window close waits for `run_finished` (see `is_running`).

#include <memory>

#include <QImage>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "zelvar_gui/qt/core/console_engine.h"
#include "zelvar_gui/qt/core/console_history.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zelvar {
class Abstract_Wallet;
class SimpleConfig;
} // namespace zelvar

namespace zelvar::qt {

// The configuration key of the warning's article address, and its default.
inline constexpr const char* CONSOLE_ARTICLE_URL_KEY = "console_warning_article_url";
inline constexpr const char* CONSOLE_ARTICLE_URL_DEFAULT =
    "https://en.wikipedia.org/wiki/Social_engineering_(security)";

class ConsoleWarningOverlay : public QWidget {
    Q_OBJECT
  public:
    // The translated "I UNDERSTAND THE RISK", upper-cased.
    static QString CONFIRM_TEXT();

    explicit ConsoleWarningOverlay(const QString& article_url, QWidget* parent = nullptr);

    QLineEdit* input() const { return input_; }
    QPushButton* confirm_button() const { return confirm_; }
    QCheckBox* dont_ask_again() const { return dont_ask_again_; }
    QLabel* text_label() const { return label_; }
    // The input, trimmed and upper-cased, is the phrase.
    bool is_accepted() const;
    // What the overlay stands on: the console's editor as it looks, blurred.
    void set_backdrop(const QImage& image);
    const QImage& backdrop() const { return backdrop_; }

  signals:
    void acknowledged(bool dont_ask_again);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void on_confirm();

    QImage backdrop_;
    QLabel* label_ = nullptr;
    QLineEdit* input_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QCheckBox* dont_ask_again_ = nullptr;
};

class Console;

// The editor of the console; its keys go through the console's bindings first.
class ConsoleEdit : public QPlainTextEdit {
  public:
    ConsoleEdit(Console& console, QWidget* parent);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    Console& console_;
};

class Console : public QWidget {
    Q_OBJECT
  public:
    // The wallet file's key that keeps the warning away once the user asked so.
    static constexpr const char* CONFIG_DONTASKAGAIN_KEY = "console_warning_dontaskagain";

    // `config` gives the warning's article address (the default without one).
    Console(std::shared_ptr<Abstract_Wallet> wallet, std::shared_ptr<SimpleConfig> config,
            const QString& prompt = ">> ", const QString& startup_message = {},
            QWidget* parent = nullptr);
    ~Console() override;

    // The namespace: the window binds its entries into it (core::bind_console_namespace).
    core::ConsoleEngine& engine() { return *engine_; }

    // Appends the text as a new paragraph, then a new prompt.
    void showMessage(const QString& text);
    // Empties the editor and shows a new prompt.
    void clear();
    void set_json(bool on) { engine_->set_json(on); }

    // The window's history, browsed from its end.
    void set_history(const QStringList& history);
    // The lines that may be saved: at most the last 50, none holding a secret.
    QStringList history_to_save() const;
    const core::ConsoleHistory& history() const { return history_; }

    // The command: the last paragraph without its prompt, trailing white space removed.
    QString getCommand() const;
    void setCommand(const QString& command);
    // Runs the current line (Enter); does nothing while a line runs.
    void runCommand();
    // Tab: completes the last word or lists the candidates.
    void completions();
    bool is_running() const { return running_; }

    QPlainTextEdit* editor() const { return editor_; }
    ConsoleWarningOverlay* warning_overlay() const { return overlay_; }

  signals:
    // A line has run to its end (also after an exit request).
    void run_finished();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    friend class ConsoleEdit;
    // Gives the overlay the editor as it looks now, blurred.
    void refresh_backdrop();
    // The key bindings; false lets the editor handle the key.
    bool handle_key(QKeyEvent* event);
    void newPrompt();
    int prompt_length() const { return int(prompt_.size()); }
    int getCursorPosition() const;
    void setCursorPosition(int position);
    void write_output(const std::string& text);
    void append_paragraph(const QString& text);
    void run_source(const QString& source);
    void show_completions(const QStringList& candidates);
    void hide_completions();
    void show_warning_overlay(const QString& article_url);
    void on_acknowledged(bool dont_ask_again);

    std::weak_ptr<Abstract_Wallet> wallet_;
    QString prompt_;
    std::unique_ptr<core::ConsoleEngine> engine_;
    core::ConsoleHistory history_;
    QStringList block_; // the lines of an open multi-line block
    ConsoleEdit* editor_ = nullptr;
    QPointer<ConsoleWarningOverlay> overlay_;
    Qt::FocusPolicy editor_focus_policy_ = Qt::StrongFocus;
    bool running_ = false;
    bool completions_shown_ = false;
    bool drawing_backdrop_ = false;
    int completions_start_ = 0;
    int completions_end_ = 0;
};

} // namespace zelvar::qt
