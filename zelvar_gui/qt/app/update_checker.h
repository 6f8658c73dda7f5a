#pragma once
// The update checker window: fetches the signed release announcement on a worker thread and
// says whether a newer release of our own variant exists. The application object also runs it
// unattended.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "zelvar/base/util.h"
#include "zelvar/base/version.h"
#include "zelvar/chain/address.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace zelvar::qt {

struct UpdateCheckerOptions {
    std::string url;          // the announcement
    std::string download_url; // shown with a newer release
    std::string own_version = PACKAGE_VERSION;
    std::vector<Address> signers;
    std::chrono::milliseconds timeout{30000};
    // Why nothing may be sent now (the proxy not ready), if so: the check fails.
    std::function<std::optional<std::string>()> refuse_reason;
    // Set when checks cannot work in this installation (no announcement address, no release
    // signers): what the user is told instead of a failure to retry.
    std::optional<std::string> not_configured;
};

class UpdateChecker : public QWidget, public PrintError {
    Q_OBJECT
  public:
    explicit UpdateChecker(UpdateCheckerOptions options, QWidget* parent = nullptr);
    ~UpdateChecker() override;

    void do_check(bool force = false);
    void cancel_or_check();
    void cancel_active();
    bool did_check_recently(double secs = 10.0) const;
    bool is_active() const { return active_ != nullptr; }

    // For tests and screenshots: the view's texts.
    QString heading_text() const;
    QString detail_text() const;
    QString latest_version_text() const;
    QString button_text() const;
    bool button_enabled() const;
    bool progress_visible() const;
    int progress_value() const;

    // The views.
    void show_checking();
    void show_failed();
    void show_not_configured();
    void show_result(const std::string& version);

    struct Req;

  signals:
    void checked(const QString& version);
    void got_new_version(const QString& version);
    void failed();

  private:
    void on_progress(const std::shared_ptr<Req>& req, int percent);
    void on_finished(const std::shared_ptr<Req>& req, std::optional<std::string> body_error);
    void set_heading(const QString& text);

    UpdateCheckerOptions options_;
    PackageVersion own_;
    std::shared_ptr<Req> active_;
    std::optional<std::chrono::steady_clock::time_point> last_check_;
    QLabel* heading_;
    QLabel* detail_;
    QLabel* latest_;
    QProgressBar* progress_;
    QPushButton* cancel_or_check_;
};

} // namespace zelvar::qt
