/*
 * Runs the update check from button press to verdict. do_check makes a Req, stores it in active_
 * and starts a worker that fetches and parses the announcement. The worker changes no widget
 * itself: it posts its progress and its result to the GUI thread, where on_progress and
 * on_finished drop whatever does not come from the Req in active_. A result that passes
 * evaluate_announcement is shown and signalled; everything else ends in the failed view.
 */
#include "zelvar_gui/qt/app/update_checker.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "zelvar/base/threads.h"
#include "zelvar/network/http_client.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/core/update_announcement.h"
#include "zelvar_gui/qt/toolkit/gui_post.h"

namespace zelvar::qt {

// One fetch of the announcement. It outlives the checker when cancelled: its thread keeps it.
struct UpdateChecker::Req : PrintError {
    std::string url;
    std::chrono::milliseconds timeout{30000};
    // Set on the GUI thread and handed to the HTTP request on the worker, hence atomic. It is a
    // shared_ptr so that the request can hold the flag itself.
    std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
    // Filled in on the GUI thread by the worker's last post, not by the worker directly, so one
    // thread alone touches it.
    std::optional<nlohmann::ordered_json> json;
    std::string diagnostic_name() const override {
        // The low 16 bits of the object's address, enough to tell requests apart in the log: an
        // address ending in hex 5678 gives 22136.
        return fmt::format("UpdateChecker.Req {}", reinterpret_cast<uintptr_t>(this) & 0xffff);
    }
};

namespace {

// The announcement is small; anything bigger is not one.
constexpr size_t kMaxAnnouncementBytes = 1024 * 1024;
constexpr long kMaxRedirects = 5;

} // namespace

// Builds the widgets and picks the first view; nothing is fetched until do_check is called. own_
// is parsed from options_, not from the moved-from parameter, which works because the class
// declares options_ before own_. Keep that order.
UpdateChecker::UpdateChecker(UpdateCheckerOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)),
      own_(parse_package_version(options_.own_version)) {
    setWindowTitle(QStringLiteral("Zelvar - ") + qtr("Update Checker"));
    resize(450, 200);
    auto* vbox = new QVBoxLayout(this);
    vbox->setContentsMargins(10, 10, 10, 10);
    heading_ = new QLabel();
    heading_->setTextFormat(Qt::RichText);
    vbox->addWidget(heading_);
    detail_ = new QLabel();
    detail_->setWordWrap(true);
    detail_->setTextFormat(Qt::RichText);
    // Lets a click on the download link that show_result writes here open outside the application.
    detail_->setOpenExternalLinks(true);
    vbox->addWidget(detail_);
    progress_ = new QProgressBar();
    progress_->setRange(0, 100);
    vbox->addWidget(progress_);
    auto* versions = new QHBoxLayout();
    versions->addWidget(new QLabel(
        qtr("Current version: {}").replace("{}", QString::fromStdString(options_.own_version))));
    latest_ = new QLabel(qtr("Latest version: {}").replace("{}", " "));
    latest_->setTextFormat(Qt::RichText);
    versions->addWidget(latest_);
    vbox->addLayout(versions);
    vbox->addStretch(1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_or_check_ = new QPushButton(qtr("Cancel"));
    connect(cancel_or_check_, &QPushButton::clicked, this, [this] { cancel_or_check(); });
    buttons->addWidget(cancel_or_check_);
    auto* close = new QPushButton(qtr("Close"));
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    buttons->addWidget(close);
    vbox->addLayout(buttons);
    if (options_.not_configured)
        show_not_configured();
    else
        show_checking();
}

// Only raises the flag and does not wait for the worker. The worker's closure holds its own
// reference to the Req, so the thread may end after this widget is gone.
UpdateChecker::~UpdateChecker() {
    if (active_)
        active_->aborted->store(true);
}

// False before the first check. With the default of 10 seconds, a check begun 4 seconds ago counts
// as recent and one begun 10 seconds ago does not. The steady clock keeps changes of the system
// time out of it.
bool UpdateChecker::did_check_recently(double secs) const {
    return last_check_ &&
           std::chrono::steady_clock::now() - *last_check_ < std::chrono::duration<double>(secs);
}

void UpdateChecker::cancel_or_check() {
    if (active_)
        cancel_active();
    else
        do_check(true);
}

// Clearing active_ is what makes the cancel final: posts already on their way from the old worker
// no longer match it and are ignored. The failed view and its signal follow even when no request
// was active.
void UpdateChecker::cancel_active() {
    if (active_) {
        active_->aborted->store(true);
        active_.reset();
    }
    show_failed();
}

// Without force, a running check is left alone and last_check_ keeps its value. With force, the
// running request is abandoned without a failed signal and a new one takes its place.
void UpdateChecker::do_check(bool force) {
    if (force && active_) {
        active_->aborted->store(true);
        active_.reset();
    }
    if (active_)
        return;
    // Noted before the tests below, so an attempt that is refused or not configured also counts
    // for did_check_recently.
    last_check_ = std::chrono::steady_clock::now();
    if (options_.not_configured) {
        print_error("update check skipped: not configured");
        show_not_configured();
        return;
    }
    // Both levels are optional: an unset function never refuses, and a set one allows the check by
    // returning nothing. The reason goes to the log only, while the user sees the general failed
    // view.
    if (options_.refuse_reason) {
        if (auto why = options_.refuse_reason()) {
            print_error(*why);
            show_failed();
            return;
        }
    }
    show_checking();
    auto req = std::make_shared<Req>();
    req->url = options_.url;
    req->timeout = options_.timeout;
    active_ = req;
    // A QPointer turns null when the widget is destroyed, which a plain this captured by the
    // worker would not.
    QPointer<UpdateChecker> self(this);
    ThreadOptions thread_options;
    thread_options.keeps_process_alive = false;
    thread_options.may_write_wallet = false;
    start_thread(
        "UpdateChecker",
        [req, self] {
            post_to_gui<UpdateChecker>(self, [req](UpdateChecker& c) { c.on_progress(req, 10); });
            std::optional<std::string> error;
            std::optional<nlohmann::ordered_json> body;
            try {
                HttpRequest r;
                r.method = "GET";
                r.url = req->url;
                r.timeout = req->timeout;
                r.max_redirects = kMaxRedirects;
                r.max_body_bytes = kMaxAnnouncementBytes;
                r.route = HttpRequest::Route::process_proxy;
                r.https_only = req->url.starts_with("https://");
                r.abort = req->aborted;
                const HttpResponse response = http_request(r);
                // Any status but 200 is turned into an exception, whose message quotes no more
                // than the first 200 bytes of the body.
                if (response.status != 200)
                    throw Error(fmt::format("got response code {}: {}", response.status,
                                            response.body.substr(0, 200)),
                                false);
                // Invalid JSON throws here and is caught below, so it is reported like a failed
                // fetch.
                body = nlohmann::ordered_json::parse(response.body);
                req->print_error("got reply from", response.final_url);
            } catch (const std::exception& e) {
                error = e.what();
            }
            // The bar shows stages, not bytes: 10 when the worker starts, then 100 after a parsed
            // reply or 25 after an error.
            const int percent = error ? 25 : 100;
            post_to_gui<UpdateChecker>(
                self, [req, percent](UpdateChecker& c) { c.on_progress(req, percent); });
            // The lambda is mutable so that the captured body can be moved into the Req; in a
            // const lambda std::move would fall back to a copy.
            post_to_gui<UpdateChecker>(
                self, [req, body = std::move(body), error](UpdateChecker& c) mutable {
                    req->json = std::move(body);
                    c.on_finished(req, error);
                });
        },
        thread_options);
}

// Requests are compared by pointer. After a cancel active_ is null, and after a forced check it is
// the newer Req, so a late post fails the test in both cases.
void UpdateChecker::on_progress(const std::shared_ptr<Req>& req, int percent) {
    if (req != active_) {
        print_error("ignoring progress of", req->diagnostic_name());
        return;
    }
    progress_->setValue(std::clamp(percent, 0, 100));
}

void UpdateChecker::on_finished(const std::shared_ptr<Req>& req, std::optional<std::string> error) {
    if (req != active_) {
        print_error("ignoring the result of", req->diagnostic_name());
        return;
    }
    // Cleared before any signal goes out, so a listener sees is_active() as false and may start
    // another check.
    active_.reset();
    if (error)
        req->print_error("update check failed:", *error);
    // The error is only logged. Success depends on the JSON being there and evaluate_announcement
    // returning a version; without one the check counts as failed.
    std::optional<std::string> result;
    if (!req->aborted->load() && req->json)
        result =
            evaluate_announcement(*req->json, own_, options_.signers, options_.own_version, this);
    if (!result) {
        show_failed();
        return;
    }
    // The view changes first, then checked goes out for any version found, and got_new_version
    // follows only if it is newer than own_.
    show_result(*result);
    emit checked(QString::fromStdString(*result));
    if (is_newer(*result, own_))
        emit got_new_version(QString::fromStdString(*result));
}

// The text is escaped because the label renders rich text. heading_text() returns it with the h2
// tags around it.
void UpdateChecker::set_heading(const QString& text) {
    heading_->setText("<h2>" + core::html_escaped(text) + "</h2>");
}

void UpdateChecker::show_checking() {
    set_heading(qtr("Checking for updates..."));
    detail_->setText(qtr("Please wait while Zelvar checks for available updates."));
    cancel_or_check_->setText(qtr("Cancel"));
    cancel_or_check_->setEnabled(true);
    progress_->setValue(0);
    progress_->setVisible(true);
    latest_->setText(qtr("Latest version: {}").replace("{}", " "));
}

// Also emits failed(), so each caller, be it a cancel, a refusal or a bad result, notifies
// listeners without doing so itself.
void UpdateChecker::show_failed() {
    set_heading(qtr("Update check failed"));
    detail_->setText(
        qtr("Sorry, but we were unable to check for updates. Please try again later."));
    cancel_or_check_->setText(qtr("Check Again"));
    cancel_or_check_->setEnabled(true);
    progress_->setVisible(false);
    emit failed();
}

// Unlike show_failed this emits no signal, so a listener waiting for failed() hears nothing of a
// check skipped here.
void UpdateChecker::show_not_configured() {
    set_heading(qtr("Update checks are not configured"));
    detail_->setText(
        core::html_escaped(QString::fromStdString(options_.not_configured.value_or(""))));
    // Checking again cannot help until the installation is configured.
    cancel_or_check_->setText(qtr("Check Again"));
    cancel_or_check_->setEnabled(false);
    progress_->setVisible(false);
}

void UpdateChecker::show_result(const std::string& version) {
    const QString v = "<b>" + core::html_escaped(QString::fromStdString(version)) + "</b>";
    if (is_newer(version, own_)) {
        set_heading(qtr("There is a new update available"));
        const QString url = core::html_escaped(QString::fromStdString(options_.download_url));
        detail_->setText(qtr("You can download the new version from:<br>{}")
                             .replace("{}", "<a href=\"" + url + "\">" + url + "</a>"));
        // With a newer release found, the button has nothing more to do. A later do_check can
        // still run, and show_checking enables the button again.
        cancel_or_check_->setEnabled(false);
    } else {
        set_heading(qtr("Already up to date"));
        detail_->setText(qtr("You are already on the latest version of Zelvar."));
        cancel_or_check_->setEnabled(true);
    }
    cancel_or_check_->setText(qtr("Check Again"));
    progress_->setVisible(false);
    latest_->setText(qtr("Latest version: {}").replace("{}", v));
}

QString UpdateChecker::heading_text() const { return heading_->text(); }
QString UpdateChecker::detail_text() const { return detail_->text(); }
QString UpdateChecker::latest_version_text() const { return latest_->text(); }
QString UpdateChecker::button_text() const { return cancel_or_check_->text(); }
bool UpdateChecker::button_enabled() const { return cancel_or_check_->isEnabled(); }
// isVisible() would be false for as long as the window itself is not shown; isHidden() reflects
// only the setVisible calls of the views.
bool UpdateChecker::progress_visible() const { return !progress_->isHidden(); }
int UpdateChecker::progress_value() const { return progress_->value(); }

} // namespace zelvar::qt
