#pragma once
// The crash reporter: a failure no code handled, on the GUI thread or on any thread started
// through the foundation, opens one report window. The report goes to the project only when
// the user asks, over https, with keys, seed words and the home folder removed.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"

class QPushButton;
class QTextEdit;

namespace zelvar {
class SimpleConfig;
}

namespace zelvar::qt {

struct CrashReporterOptions {
    // The kinds of the open wallet windows' wallets (absent for a wallet without one).
    std::function<std::vector<std::optional<std::string>>()> wallet_types;
    // Replaced by "~" in the report; empty: the HOME variable.
    std::string home;
    std::chrono::milliseconds timeout{30000};
};

class Exception_Window;

class Exception_Hook : public QObject, public PrintError {
    Q_OBJECT
  public:
    // The first call installs the hook on the thread hook and returns it; later calls return
    // the installed one unchanged. Create on the GUI thread.
    static Exception_Hook* install(std::shared_ptr<SimpleConfig> config,
                                   CrashReporterOptions options = {});
    // Puts the previous thread hook back and forgets the instance.
    static void uninstall();
    static Exception_Hook* instance();

    // A failure nothing handled, from any thread.
    static void handle(std::exception_ptr error);

    static bool is_enabled(const SimpleConfig& config);
    static void set_enabled(SimpleConfig& config, bool enabled);

    // The open report window, if any (GUI thread).
    static Exception_Window* active_window();

  signals:
    void failure_signal(const zelvar::qt::CapturedFailure& failure);

  private:
    Exception_Hook(std::shared_ptr<SimpleConfig> config, CrashReporterOptions options);
    ~Exception_Hook() override;
    void handler(std::exception_ptr error);
    void open_window(const CapturedFailure& failure);

    std::shared_ptr<SimpleConfig> config_;
    CrashReporterOptions options_;
    ThreadExceptHook previous_;
};

class Exception_Window : public QWidget, public PrintError {
    Q_OBJECT
  public:
    Exception_Window(std::shared_ptr<SimpleConfig> config, CapturedFailure failure,
                     CrashReporterOptions options);
    ~Exception_Window() override;

    // The JSON that "Send Bug Report" would send now, scrubbed.
    nlohmann::ordered_json report() const;
    // The same report as the user reads it: the traceback, then the facts of the run.
    QString get_report_string() const;
    // Whether a report server is configured (an https address that is not a placeholder).
    bool can_send() const;
    void send_report();
    void show_report_contents();
    QTextEdit* description_box() const { return description_; }
    QPushButton* send_button() const { return send_button_; }

  signals:
    // After a report was sent, with the server's answer shown.
    void report_sent();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void on_sent(const std::optional<std::string>& answer, const std::string& error);
    void hand_over();

    std::shared_ptr<SimpleConfig> config_;
    CapturedFailure failure_;
    CrashReporterOptions options_;
    QTextEdit* description_;
    QPushButton* send_button_;
    bool handed_over_ = false;
    bool sending_ = false;
};

} // namespace zelvar::qt
