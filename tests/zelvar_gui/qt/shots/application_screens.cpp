// Screens of the application's own windows: the update checker's views and the crash reporter.

#include <QTextEdit>

#include "tests/zelvar_gui/qt/fixtures/test_seed.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/base/simple_config.h"
#include "zelvar_gui/qt/app/exception_window.h"
#include "zelvar_gui/qt/app/update_checker.h"
#include "zelvar_gui/qt/toolkit/message_box.h"

namespace zelvar::qt::shots {

namespace {

// Gives each view of the update checker and the crash reporter as a row whose function builds the
// widget on demand. The checker rows start from one shared set of options, and show_failed or
// show_result then puts the outcome in directly, so no server has to answer. The addresses end in
// .invalid, a domain reserved never to resolve. Both crash rows start from the same captured
// exception: one returns the report window itself, the other only takes its text into a message
// box.
UpdateChecker* checker() {
    UpdateCheckerOptions o;
    o.url = "https://zelvar.invalid/releases/announcement.json";
    o.download_url = "https://zelvar.invalid/download";
    return new UpdateChecker(o);
}

// The error is really thrown because capture_current_failure needs an exception being handled, so
// it has to be called inside the catch block.
Exception_Window* crash_window() {
    CapturedFailure failure;
    try {
        std::string text = "could not open /home/alice/wallets/spending: seed ";
        text += test::kTestSeed;
        // The message holds a path under a home directory and a whole seed, which gives the
        // scrubbing of the report both kinds of private text to work on.
        throw Error(text);
    } catch (...) {
        failure = capture_current_failure();
    }
    CrashReporterOptions o;
    // Matches the start of the path in the message, whatever the home directory of the machine
    // that runs this.
    o.home = "/home/alice";
    auto* w = new Exception_Window(shot_config(), failure, o);
    // Handed back hidden, since the report contents row needs only the window's text and is not
    // meant to show it.
    w->hide();
    w->description_box()->setPlainText("I pressed Send twice.");
    return w;
}

} // namespace

std::vector<Screen> application_screens() {
    std::vector<Screen> rows;
    rows.push_back({"update_checking", "update checker: checking",
                    [] { return static_cast<QWidget*>(checker()); }});
    rows.push_back({"update_failed", "update checker: the check failed", [] {
                        UpdateChecker* c = checker();
                        c->show_failed();
                        return static_cast<QWidget*>(c);
                    }});
    rows.push_back({"update_not_configured",
                    "update checker: an installation with no announcement address", [] {
                        // Does not use checker(): url has to stay unset here, with only the
                        // explanation filled in.
                        UpdateCheckerOptions o;
                        o.not_configured =
                            "No release announcement address is configured. Set "
                            "\"update_check_url\" in the configuration to turn update checks on.";
                        return static_cast<QWidget*>(new UpdateChecker(o));
                    }});
    rows.push_back({"update_newer", "update checker: a newer release, with its download page", [] {
                        UpdateChecker* c = checker();
                        // A fixed number, so the view is that of a newer release only while
                        // PACKAGE_VERSION is below 5.0.0.
                        c->show_result("5.0.0");
                        return static_cast<QWidget*>(c);
                    }});
    rows.push_back({"update_current", "update checker: already up to date", [] {
                        UpdateChecker* c = checker();
                        // The running version itself, so this row stays up to date when the
                        // version changes.
                        c->show_result(PACKAGE_VERSION);
                        return static_cast<QWidget*>(c);
                    }});
    rows.push_back({"crash_window", "crash reporter: the report window",
                    [] { return static_cast<QWidget*>(crash_window()); }});
    rows.push_back({"crash_report_contents",
                    "crash reporter: the report contents, scrubbed, as the user reads them", [] {
                        Exception_Window* w = crash_window();
                        MsgBoxSpec spec;
                        spec.icon = QMessageBox::Information;
                        spec.title = "Report contents";
                        spec.text = w->get_report_string();
                        spec.rich_text = true;
                        QMessageBoxMixin* box = make_msg_box(spec).box;
                        // Keeps the box from blocking input to other windows while it is open as a
                        // screen.
                        box->setWindowModality(Qt::NonModal);
                        // The report text is already in the box, so its window can go; deleteLater
                        // leaves that to the event loop.
                        w->deleteLater();
                        return static_cast<QWidget*>(box);
                    }});
    return rows;
}

} // namespace zelvar::qt::shots
