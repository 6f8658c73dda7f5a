/*
 * Turns failures that nothing handled into a report window, from which the user can send a
 * scrubbed JSON report to a configured server. The thread hook calls handle(), which finds the
 * installed instance under a mutex; handler() captures the failure and emits a queued signal, and
 * open_window() builds the window from the event loop. Preview and sending both go through
 * report(). The request runs on its own thread and its outcome is posted back to on_sent().
 * Whichever way the window goes, the failure is then passed on to the default thread hook.
 */
#include "zelvar_gui/qt/app/exception_window.h"

#include <cstdlib>
#include <utility>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtGlobal>

#include "zelvar/base/json_truth.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/version.h"
#include "zelvar/commands/entry.h"
#include "zelvar/network/http_client.h"
#include "zelvar_gui/qt/core/crash_report.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/core/urls.h"
#include "zelvar_gui/qt/toolkit/gui_post.h"
#include "zelvar_gui/qt/toolkit/prompts.h"

namespace zelvar::qt {

namespace {

constexpr size_t kMaxAnswerBytes = 64 * 1024;
// A longer answer is cut for the message box: of 5000 characters the first 2000 are shown.
constexpr int kShownAnswerChars = 2000;

// Guards the instance against a failing thread that reports while the hook goes.
Mutex& hook_mutex() {
    // Built on first use, so it exists for a caller however early that runs.
    static Mutex m;
    return m;
}
Exception_Hook* g_instance GUARDED_BY(hook_mutex()) = nullptr;
// Empties itself when the window is destroyed, which lets the next failure open a new one. No
// mutex covers it: GUI thread only.
QPointer<Exception_Window> g_active_window;

CrashFacts facts_of(const CapturedFailure& failure) {
    CrashFacts facts;
    facts.type_name = failure.type_name;
    facts.what = failure.what;
    // The throw site when the error recorded it; otherwise where it was caught.
    try {
        // Rethrowing is how the typed object behind an exception_ptr is reached. Anything that is
        // not an Error ends in the empty catch and leaves stack_text empty, which selects the
        // captured trace below.
        if (failure.error)
            std::rethrow_exception(failure.error);
    } catch (const Error& e) {
        facts.stack_text = e.stack_text();
    } catch (...) {
    }
    if (facts.stack_text.empty())
        facts.stack_text = boost::stacktrace::to_string(failure.trace);
    return facts;
}

std::string home_folder(const CrashReporterOptions& options) {
    if (!options.home.empty())
        return options.home;
    // getenv returns null when HOME is unset, and a std::string must not be built from null.
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

// Matches ExitRequest and types derived from it; a null pointer or any other exception gives
// false.
bool is_exit_request(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const ExitRequest&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Exception_Hook

Exception_Hook::Exception_Hook(std::shared_ptr<SimpleConfig> config, CrashReporterOptions options)
    : config_(std::move(config)), options_(std::move(options)) {
    // A queued signal stores a copy of its argument, so Qt must know the type before the first
    // emit. The static does this once however many hooks are built.
    static const int registered = qRegisterMetaType<CapturedFailure>();
    (void)registered;
    connect(this, &Exception_Hook::failure_signal, this, &Exception_Hook::open_window,
            Qt::QueuedConnection);
}

Exception_Hook::~Exception_Hook() = default;

Exception_Hook* Exception_Hook::install(std::shared_ptr<SimpleConfig> config,
                                        CrashReporterOptions options) {
    {
        MutexLock g(hook_mutex());
        // The config and options of a later call are dropped here.
        if (g_instance)
            return g_instance;
    }
    auto* hook = new Exception_Hook(std::move(config), std::move(options));
    // Until g_instance is set below, a failure that arrives through this hook finds no instance in
    // handle() and goes to the default hook. The previous hook is kept for uninstall().
    hook->previous_ = set_thread_excepthook([](std::exception_ptr error) { handle(error); });
    {
        MutexLock g(hook_mutex());
        g_instance = hook;
    }
    hook->print_error("Exception hook installed");
    return hook;
}

void Exception_Hook::uninstall() {
    Exception_Hook* hook = nullptr;
    {
        MutexLock g(hook_mutex());
        // Once the pointer is swapped out, handle() can no longer reach the hook. A call already
        // using it has finished, since handle() keeps the mutex throughout.
        std::swap(hook, g_instance);
    }
    if (!hook)
        return;
    set_thread_excepthook(hook->previous_);
    hook->print_error("Exception hook uninstalled");
    // Deletion waits for the event loop, because failures may still be queued to this object.
    hook->deleteLater();
}

Exception_Hook* Exception_Hook::instance() {
    MutexLock g(hook_mutex());
    return g_instance;
}

void Exception_Hook::handle(std::exception_ptr error) {
    {
        // Held across the handler() call, so uninstall() cannot take the hook away midway. The
        // window is not built under this lock, as the signal is queued.
        MutexLock g(hook_mutex());
        if (g_instance) {
            g_instance->handler(error);
            return;
        }
    }
    default_thread_excepthook(error);
}

bool Exception_Hook::is_enabled(const SimpleConfig& config) {
    // A setting that was never written counts as enabled.
    return json_truthy(config.get("show_crash_reporter2", true));
}

void Exception_Hook::set_enabled(SimpleConfig& config, bool enabled) {
    config.set_key("show_crash_reporter2", enabled);
}

Exception_Window* Exception_Hook::active_window() { return g_active_window.data(); }

void Exception_Hook::handler(std::exception_ptr error) {
    // The setting is read at each failure, so switching the reporter off or on applies from the
    // next one without reinstalling the hook.
    if (is_exit_request(error) || !is_enabled(*config_)) {
        default_thread_excepthook(error);
        return;
    }
    CapturedFailure failure;
    try {
        // capture_current_failure() works on the exception being handled, so the pointer has to be
        // thrown again to make it current.
        std::rethrow_exception(error);
    } catch (...) {
        failure = capture_current_failure();
    }
    // Queued whatever the thread: the window opens from the GUI thread's loop.
    emit failure_signal(failure);
}

void Exception_Hook::open_window(const CapturedFailure& failure) {
    // One window at a time; a failure while it is open is not reported.
    if (g_active_window)
        return;
    // Nothing owns the window through this pointer: it shows itself when built and is deleted when
    // closed.
    g_active_window = new Exception_Window(config_, failure, options_);
}

// ---------------------------------------------------------------------------------------------
// Exception_Window

Exception_Window::Exception_Window(std::shared_ptr<SimpleConfig> config, CapturedFailure failure,
                                   CrashReporterOptions options)
    : config_(std::move(config)), failure_(std::move(failure)), options_(std::move(options)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Zelvar - ") + qtr("An Error Occurred"));
    setMinimumSize(600, 300);
    auto* vbox = new QVBoxLayout(this);
    vbox->setContentsMargins(20, 20, 20, 20);
    auto* sorry = new QLabel("<h2>" + qtr("Sorry!") + "</h2>");
    vbox->addWidget(sorry);
    auto* what = new QLabel(qtr("Something went wrong running Zelvar."));
    what->setWordWrap(true);
    vbox->addWidget(what);
    auto* help = new QLabel(qtr("To help us diagnose and fix the problem, you can send us a bug "
                                "report that contains useful debug information:"));
    help->setWordWrap(true);
    vbox->addWidget(help);
    auto* describe = new QLabel(
        "<br/>" + qtr("Please briefly describe what led to the error (optional):") + "<br/><br/>" +
        "<i>" +
        qtr("Feel free to add your e-mail address if you are willing to answer further "
            "questions, but please note that it will appear in the public issue tracker.") +
        "</i>");
    describe->setTextFormat(Qt::RichText);
    describe->setWordWrap(true);
    vbox->addWidget(describe);
    description_ = new QTextEdit();
    description_->setAcceptRichText(false);
    description_->setFixedHeight(50);
    vbox->addWidget(description_);
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(qtr("Do you want to send this report?")));
    auto* contents = new QPushButton(qtr("Show report contents"));
    connect(contents, &QPushButton::clicked, this, [this] { show_report_contents(); });
    row->addWidget(contents);
    row->addStretch(1);
    send_button_ = new QPushButton(QIcon(":icons/tab_send.svg"), qtr("Send Bug Report"));
    connect(send_button_, &QPushButton::clicked, this, [this] { send_report(); });
    row->addWidget(send_button_);
    auto* not_now = new QPushButton(qtr("Not Now"));
    connect(not_now, &QPushButton::clicked, this, &QWidget::close);
    row->addWidget(not_now);
    vbox->addLayout(row);
    // Without a server a click could only fail: say so instead of offering it.
    if (!can_send()) {
        send_button_->setEnabled(false);
        auto* unconfigured = new QLabel(
            qtr("Bug reports cannot be sent from this installation: no crash-report server is "
                "configured (setting \"crash_report_url\", an https address)."));
        unconfigured->setWordWrap(true);
        vbox->addWidget(unconfigured);
    }
    show();
}

// Covers a window destroyed without a close event; after an ordinary close the flag in hand_over()
// makes this do nothing.
Exception_Window::~Exception_Window() { hand_over(); }

nlohmann::ordered_json Exception_Window::report() const {
    RunFacts run;
    run.app_version = PACKAGE_VERSION;
    run.qt_version = qVersion();
    run.os = os_description();
    const QString locale = QLocale::system().name();
    // Left unset when Qt names no locale; get_report_string() shows a null locale as "None".
    if (!locale.isEmpty())
        run.locale = sstr(locale);
    run.description = sstr(description_->toPlainText());
    // The callback is asked now, so the kinds are those of the moment of the report. Without a
    // callback the list is empty.
    run.wallet_type =
        wallet_type_text(options_.wallet_types ? options_.wallet_types()
                                               : std::vector<std::optional<std::string>>{});
    return crash_report_json(facts_of(failure_), run, home_folder(options_));
}

QString Exception_Window::get_report_string() const {
    const nlohmann::ordered_json r = report();
    const auto text = [](const nlohmann::ordered_json& v) {
        return v.is_string() ? qstr(v.get<std::string>()) : QString();
    };
    // The failure as a developer reads it: the frames, outermost first, then what failed.
    QString traceback;
    // The report is const, and operator[] on const JSON requires the key to exist: a key renamed
    // or left out in crash_report_json must be changed here too.
    for (const auto& frame : r["stack"])
        traceback += text(frame) + "\n";
    // With type "E" and text "disk full" the last line reads "E: disk full".
    traceback += text(r["id"]["type"]) + ": " + text(r["exc_string"]);
    const QString locale = r["locale"].is_null() ? QStringLiteral("None") : text(r["locale"]);
    const QStringList info = {
        qtr("Zelvar version: {}").replace("{}", text(r["app_version"])),
        qtr("Qt version: {}").replace("{}", text(r["qt_version"])),
        qtr("Operating system: {}").replace("{}", text(r["os"])),
        qtr("Wallet type: {}").replace("{}", text(r["wallet_type"])),
        qtr("Locale: {}").replace("{}", locale),
    };
    // Escaping comes after the values are filled in, so a frame holding "vector<int>" appears as
    // written instead of being read as a tag by the rich-text box.
    QString items;
    for (const QString& line : info)
        items += "<li>" + core::html_escaped(line) + "</li>";
    return "<h2>" + qtr("Traceback") + "</h2><pre>" + core::html_escaped(traceback) + "</pre><h2>" +
           qtr("Additional information") + "</h2><ul>" + items + "</ul>";
}

void Exception_Window::show_report_contents() {
    MsgBoxSpec spec;
    spec.icon = QMessageBox::Information;
    spec.parent = this;
    spec.title = qtr("Report contents");
    spec.text = get_report_string();
    spec.rich_text = true;
    prompts().message_box(spec);
}

bool Exception_Window::can_send() const {
    const std::string server = url_setting(*config_, "crash_report_url");
    return !is_placeholder_url(server) && server.starts_with("https://");
}

void Exception_Window::send_report() {
    const std::string server = url_setting(*config_, "crash_report_url");
    // Checked again although the button is disabled without a server: the method is public and the
    // setting may have changed since the window opened.
    if (!can_send()) {
        print_error("crash report not sent: no https report server is configured");
        return;
    }
    if (sending_)
        return;
    // Further clicks are ignored until on_sent() clears this. Both run on the GUI thread, so no
    // lock is needed.
    sending_ = true;
    HttpRequest r;
    r.method = "POST";
    std::string base = server;
    // A setting ending in "/reports//" becomes "/reports/crash", not "/reports///crash".
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    r.url = base + "/crash";
    r.headers = {"Content-Type: application/json"};
    // Built before the thread starts because it reads the description box, which belongs to the
    // GUI thread.
    r.body = report().dump();
    r.timeout = options_.timeout;
    r.route = HttpRequest::Route::process_proxy;
    r.https_only = true;
    // With redirects refused, the report goes to the configured address or nowhere.
    r.max_redirects = 0;
    r.max_body_bytes = kMaxAnswerBytes;
    // The user may close the window while the request is out; this pointer then turns null instead
    // of dangling.
    QPointer<Exception_Window> self(this);
    ThreadOptions thread_options;
    thread_options.keeps_process_alive = false;
    thread_options.may_write_wallet = false;
    start_thread(
        "CrashReport",
        [r = std::move(r), self] {
            std::optional<std::string> answer;
            std::string error;
            // An exception let out of this thread would count as an unhandled failure itself. It
            // becomes text instead, and an absent answer marks the send as failed.
            try {
                answer = http_request(r).body;
            } catch (const std::exception& e) {
                error = e.what();
            }
            post_to_gui<Exception_Window>(
                self, [answer, error](Exception_Window& w) { w.on_sent(answer, error); });
        },
        thread_options);
}

void Exception_Window::on_sent(const std::optional<std::string>& answer, const std::string& error) {
    sending_ = false;
    if (!answer) {
        // The window stays open: the user may try again or close it.
        print_error("crash report not sent:", error);
        return;
    }
    // An answer that is present but empty still counts as sent.
    MsgBoxSpec spec;
    spec.icon = QMessageBox::Information;
    spec.parent = this;
    spec.title = qtr("Crash report");
    // Plain text: the server's answer is never read as markup.
    spec.text = QString::fromUtf8(answer->data(), int(answer->size())).left(kShownAnswerChars);
    prompts().message_box(spec);
    emit report_sent();
    // Comes last because closing schedules the deletion of this window.
    close();
}

void Exception_Window::hand_over() {
    if (handed_over_)
        return;
    // Set before the call, so a close followed by the destructor passes the failure on once.
    handed_over_ = true;
    // Its traceback still reaches standard error.
    default_thread_excepthook(failure_.error);
}

void Exception_Window::closeEvent(QCloseEvent* event) {
    hand_over();
    QWidget::closeEvent(event);
}

} // namespace zelvar::qt
