// A failure nobody handled opens one report window on the GUI thread; the report holds no key,
// seed or home folder, and goes only over https when the user asks.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/https_server.h"
#include "tests/zelvar_gui/qt/gui_test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/commands/entry.h"
#include "zelvar_gui/qt/crash_report.h"
#include "zelvar_gui/qt/exception_window.h"
#include "zelvar_gui/qt/main_thread_dispatch.h"

namespace zelvar::qt::test {
namespace {

using zelvar::test::TempDir;

// Follows a failure from the throw to the sent report: scrubbing its text, building a window from
// the captured exception, opening that window through the global hook, and posting the report to a
// local HTTPS server. The fixture gives each test its own configuration directory and removes the
// hook and the windows afterwards, because both would otherwise reach into the next test. Windows
// opened by the hook arrive through the event loop, so the tests wait for them. Answers to message
// boxes are queued before the call that opens the box.
const char* kXprv = "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg"
                    "6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";
const char* kTwelve =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

TEST(CrashReport, ScrubbingRemovesSecretsAndTheHomeFolder) {
    // Encoding a key here gives the first row a well-formed WIF.
    const std::string wif = serialize_privkey(bytes(32, 0x01), true, "p2pkh");
    struct Case {
        std::string name, text, scrubbed;
    };
    // The replacement covers the secret alone: the ";" after the extended key and the "." after
    // the seed words stay in place. The home folder shrinks to "~" and the rest of the path is
    // kept.
    const Case cases[] = {
        {"a WIF key", "bad key " + wif + " given", "bad key [removed] given"},
        {"an extended private key", std::string("xkey=") + kXprv + ";", "xkey=[removed];"},
        {"twelve seed words", std::string("seed: ") + kTwelve + ".", "seed: [removed]."},
        {"the home folder", "open /home/alice/wallets/w1 failed", "open ~/wallets/w1 failed"},
        // Eleven words, and words split by other marks, are ordinary text.
        {"a harmless text",
         "the wallet file is not found; abandon able about above absent absorb abstract absurd "
         "abuse access accident, account",
         "the wallet file is not found; abandon able about above absent absorb abstract absurd "
         "abuse access accident, account"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scrub_report_text(c.text, "/home/alice"), c.scrubbed);
    }
}

class CrashReporterTest : public ::testing::Test {
  protected:
    void SetUp() override { config = SimpleConfig::create({{"zelvar_path", dir.path().string()}}); }
    // The hook goes first, so that no late failure opens a new window while the old ones are being
    // closed. Pending deferred deletions are then carried out by hand, since no event loop runs
    // between tests to do it and a leftover window would still be listed for the next one.
    void TearDown() override {
        Exception_Hook::uninstall();
        close_windows();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Hidden windows are skipped because a closed window can stay in the top-level list until it
    // is deleted.
    static int window_count() {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<Exception_Window*>(w) && w->isVisible())
                ++n;
        return n;
    }
    static void close_windows() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<Exception_Window*>(w))
                w->close();
    }
    // Really throws and catches, because the failure must be captured while its exception is being
    // handled. The fixed home folder makes the scrubbed text predictable, and the timeout of 300
    // ms lets the stalled upload end within the test's 600 ms wait.
    Exception_Window* window_for(const std::string& what) {
        CapturedFailure failure;
        try {
            throw Error(what);
        } catch (...) {
            failure = capture_current_failure();
        }
        CrashReporterOptions o;
        o.home = "/home/alice";
        o.timeout = std::chrono::milliseconds(300);
        return new Exception_Window(config, failure, o);
    }

    TempDir dir;
    std::shared_ptr<SimpleConfig> config;
    MainThreadDispatch dispatch;
    ScriptedScope scripted;
};

TEST_F(CrashReporterTest, TheReportHasItsKeysInOrder) {
    Exception_Window* w = window_for(std::string("while opening /home/alice/x: ") + kTwelve);
    const auto report = w->report();
    std::vector<std::string> keys;
    for (const auto& [k, v] : report.items())
        keys.push_back(k);
    // Comparing lists makes a changed order fail as well as a missing or additional key.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"exc_string", "stack", "id", "app_version", "qt_version",
                                        "os", "locale", "description", "wallet_type"}));
    // Both kinds of scrubbing act on one message: "/home/alice/x" becomes "~/x" and the twelve
    // words after the colon become "[removed]".
    EXPECT_EQ(report["exc_string"], "while opening ~/x: [removed]");
    EXPECT_EQ(report["id"]["type"], "zelvar::Error");
    EXPECT_TRUE(report["stack"].is_array());
    EXPECT_FALSE(report["stack"].empty());
    EXPECT_EQ(report["wallet_type"], "Unknown");
    // What the user is shown is what would be sent.
    scripted.prompts.answer_box(QMessageBox::Ok);
    w->show_report_contents();
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_EQ(scripted.prompts.boxes[0].title, "Report contents");
    // Parsing the shown text back compares the contents without depending on how the box indents
    // them.
    EXPECT_EQ(nlohmann::ordered_json::parse(scripted.prompts.boxes[0].text.toStdString()), report);
}

TEST_F(CrashReporterTest, UncaughtFailuresOpenOneWindowOnTheGuiThread) {
    Exception_Hook::install(config);
    // Thrown in a timer slot: the application's notify hands it to the hook.
    QTimer::singleShot(0, [] { throw Error("slot failure"); });
    ASSERT_TRUE(wait_until([] { return Exception_Hook::active_window() != nullptr; }));
    EXPECT_EQ(window_count(), 1);
    close_windows();
    // The first window must be gone before the second half, or the later wait would be satisfied
    // by the old one.
    ASSERT_TRUE(wait_until([] { return Exception_Hook::active_window() == nullptr; }));

    // On a thread of the foundation; two at once still open one window.
    std::thread t = start_thread("crasher", [] { throw Error("thread failure"); });
    // Joining here puts the thread's failure before the second one, which is why the window must
    // show "thread failure" at the end.
    t.join();
    Exception_Hook::handle(std::make_exception_ptr(Error("second failure")));
    ASSERT_TRUE(wait_until([] { return Exception_Hook::active_window() != nullptr; }));
    // Gives a wrongly opened second window time to appear before the count.
    QTest::qWait(100);
    EXPECT_EQ(window_count(), 1);
    EXPECT_EQ(Exception_Hook::active_window()->thread(), qApp->thread());
    EXPECT_EQ(Exception_Hook::active_window()->report()["exc_string"], "thread failure");
}

TEST_F(CrashReporterTest, ExitRequestsAndADisabledReporterOnlyPrint) {
    Exception_Hook::install(config);
    struct Case {
        std::string name;
        std::exception_ptr error;
        bool enabled;
        std::string printed;
    };
    // An exit request opens no window even with reporting enabled. An ordinary error is kept to
    // stderr by the disabled setting.
    const Case cases[] = {
        {"an exit request", std::make_exception_ptr(ExitRequest{1, "bye"}), true, "Exception"},
        {"reporting off", std::make_exception_ptr(Error("quiet failure")), false, "quiet failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exception_Hook::set_enabled(*config, c.enabled);
        ::testing::internal::CaptureStderr();
        Exception_Hook::handle(c.error);
        // Lets the event loop run, as a window asked for by the hook would not be visible before
        // that and the count of 0 would prove nothing.
        QTest::qWait(50);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.printed), std::string::npos) << err;
        EXPECT_EQ(window_count(), 0);
    }
}

TEST_F(CrashReporterTest, TheReportIsSentOverHttpsAndTheAnswerShownAsText) {
    LocalHttpsServer server;
    const std::string markup = "<b>Thanks</b> <a href=\"https://zelvar.invalid/1\">#1</a>";
    server.route("POST", "/crash", [markup](const auto&) {
        LocalHttpsServer::Reply r;
        r.body = markup;
        r.content_type = "text/html";
        return r;
    });
    server.route("POST", "/slow/crash", [](const auto&) {
        LocalHttpsServer::Reply r;
        r.delay = std::chrono::milliseconds(3000);
        return r;
    });
    server.start();

    // Plain http: nothing is sent.
    config->set_key("crash_report_url", server.http_url(""));
    // The window may be deleted once it closes, and QPointer then turns null instead of dangling.
    // The last wait accepts either outcome.
    QPointer<Exception_Window> w = window_for("boom");
    w->send_report();
    QTest::qWait(200);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(w->isVisible());

    // A stalled POST leaves the window open.
    config->set_key("crash_report_url", server.https_url("/slow"));
    w->send_report();
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }));
    // The server holds its answer for 3000 ms and the window gives up after 300 ms, so by now the
    // timeout has passed without an answer.
    QTest::qWait(600);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->isVisible());

    config->set_key("crash_report_url", server.https_url(""));
    scripted.prompts.answer_box(QMessageBox::Ok);
    QSignalSpy sent(w.data(), &Exception_Window::report_sent);
    w->send_report();
    ASSERT_TRUE(wait_until([&] { return sent.count() == 1; }));
    const auto requests = server.requests();
    // The stalled request is the first and the successful one the second; the plain http attempt
    // left no entry. That is why index 1 is examined below.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/crash");
    EXPECT_EQ(requests[1].content_type, "application/json");
    EXPECT_EQ(nlohmann::json::parse(requests[1].body)["exc_string"], "boom");
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_EQ(scripted.prompts.boxes[0].title, "Crash report");
    // The server's markup has to arrive character for character in a box that is not rich text, so
    // a reply cannot place links or formatting in front of the user.
    EXPECT_EQ(scripted.prompts.boxes[0].text.toStdString(), markup);
    EXPECT_FALSE(scripted.prompts.boxes[0].rich_text);
    EXPECT_TRUE(wait_until([&] { return !w || !w->isVisible(); }));
}

} // namespace
} // namespace zelvar::qt::test
