// A failure nobody handled opens one report window on the GUI thread; the report holds no key,
// seed or home folder, and goes only over https when the user asks.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/https_server.h"
#include "tests/zelvar_gui/qt/fixtures/test_seed.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/commands/entry.h"
#include "zelvar_gui/qt/app/appearance.h"
#include "zelvar_gui/qt/app/exception_window.h"
#include "zelvar_gui/qt/core/crash_report.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/main_thread_dispatch.h"

namespace zelvar::qt::test {
namespace {

using zelvar::test::TempDir;

// Checks how a failure becomes a report that can be shown and sent. The scrubbing function is
// tried alone on a table of texts, then windows are built from failures captured in the test, and
// the hook is driven from a timer slot, another thread and direct calls. The window tests share a
// fixture with a temporary config, scripted answers to message boxes and a teardown that removes
// the hook and the windows. Sending runs against a local server, where the address set in the
// config decides whether a request goes out.
const char* kXprv = "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg"
                    "6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";

// Twelve words joined by `separator`.
std::string joined(const std::vector<std::string>& words, const std::string& separator) {
    // An empty `out` marks the first word, so the separator lands between words and not before
    // them: "a" and "b" with ", " give "a, b". This holds as long as the list does not begin with
    // an empty word.
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : separator) + w;
    return out;
}

TEST(CrashReport, ScrubbingRemovesSecretsAndTheHomeFolder) {
    // Both keys encode the same 32 bytes, so the two WIF cases differ in the network's encoding
    // alone.
    const std::string wif = serialize_privkey(bytes(32, 0x01), true, "p2pkh");
    const std::string test_wif = serialize_privkey(bytes(32, 0x01), true, "p2pkh", TestNet);
    const std::vector<std::string> english = {"abandon", "ability", "able",   "about",
                                              "above",   "absent",  "absorb", "abstract",
                                              "absurd",  "abuse",   "access", "accident"};
    // Built from the same list as the plain English cases, so that nothing but letter case
    // differs: "abandon" becomes "Abandon" here and "ABANDON" in the other.
    std::vector<std::string> capitalised, upper;
    for (const std::string& w : english) {
        capitalised.push_back(char(std::toupper(w[0])) + w.substr(1));
        std::string u = w;
        for (char& c : u)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        upper.push_back(u);
    }
    const std::vector<std::string> old = {"like", "just", "love",  "know", "never", "want",
                                          "time", "out",  "there", "make", "look",  "eye"};
    // Written composed, as people type them; the list holds them decomposed.
    const std::vector<std::string> spanish = {"\u00e1baco", "abdomen", "abeja",  "abierto",
                                              "abogado",    "abono",   "aborto", "abrazo",
                                              "abrir",      "abuelo",  "abuso",  "acabar"};
    // Differs from the list above in its first word alone, "abaco" without its accent. Since a
    // seed needs all twelve words, scrubbing this one shows that the accent is not required for a
    // match.
    const std::vector<std::string> spanish_bare = {"abaco",   "abdomen", "abeja",  "abierto",
                                                   "abogado", "abono",   "aborto", "abrazo",
                                                   "abrir",   "abuelo",  "abuso",  "acabar"};
    const std::vector<std::string> portuguese = {"abacate", "abaixo",   "abalar",   "abater",
                                                 "abduzir", "abelha",   "aberto",   "abismo",
                                                 "abotoar", "abranger", "abreviar", "abrigar"};
    const std::vector<std::string> japanese = {"\u3042\u3044\u3053\u304f\u3057\u3093",
                                               "\u3042\u3044\u3055\u3064",
                                               "\u3042\u3044\u3060",
                                               "\u3042\u304a\u305e\u3089",
                                               "\u3042\u304b\u3061\u3083\u3093",
                                               "\u3042\u304d\u308b",
                                               "\u3042\u3051\u304c\u305f",
                                               "\u3042\u3051\u308b",
                                               "\u3042\u3053\u304c\u308c\u308b",
                                               "\u3042\u3055\u3044",
                                               "\u3042\u3055\u3072",
                                               "\u3042\u3057\u3042\u3068"};
    // Every word is a single character, so joining them with an empty separator gives a run of
    // twelve characters with no boundary to split at. The case without blanks depends on that.
    const std::vector<std::string> chinese = {"\u7684", "\u4e00", "\u662f", "\u5728",
                                              "\u4e0d", "\u4e86", "\u6709", "\u548c",
                                              "\u4eba", "\u8fd9", "\u4e2d", "\u5927"};
    // A passphrase-encrypted key's form: its prefix, the compressed flag, a made-up address
    // hash and encrypted halves.
    bytes bip38_payload = {0x01, 0x42, 0xe0};
    // Keeps the three bytes above and appends 36 more of 0x5a: 4 for the address hash and 32 for
    // the encrypted halves, 39 in all before the checksum.
    bip38_payload.resize(39, 0x5a);
    const std::string bip38 = Base58::encode_check(bip38_payload);
    // Guards the test's own input. In Base58 the leading characters follow from the first bytes
    // and the total length together, so a payload of another length could lose the "6P" and the
    // case below would no longer present a BIP38 key.
    ASSERT_TRUE(bip38.starts_with("6P")) << bip38;
    const std::string hex_key = "e9873d79c6d87dc0fb6a5778633389f4453213303da61f20bd67fc233aa33262";
    // `scrubbed` is the whole expected text, not just the marker, so a case also fails when
    // scrubbing eats too much around the secret, such as a closing quote, a bracket or the final
    // dot.
    struct Case {
        std::string name, text, scrubbed;
    };
    // What belongs to a secret goes with it and what encloses it stays: "0x" before a hex key
    // disappears, the separators between seed words vanish with the words, but the outer quotes of
    // a word list remain.
    const Case cases[] = {
        {"a WIF key", "bad key " + wif + " given", "bad key [removed] given"},
        {"a test network's WIF key", "key " + test_wif, "key [removed]"},
        {"an extended private key", std::string("xkey=") + kXprv + ";", "xkey=[removed];"},
        {"a BIP38 key", "decrypt " + bip38 + " now", "decrypt [removed] now"},
        {"a private key in hex", "secret " + hex_key + ".", "secret [removed]."},
        {"a private key in hex with 0x", "k=0x" + hex_key, "k=[removed]"},
        {"twelve seed words", std::string("seed: ") + kTestSeed + ".", "seed: [removed]."},
        {"a quoted word list", "restore([\"" + joined(english, "\",\"") + "\"])",
         "restore([\"[removed]\"])"},
        {"an escaped quoted word list", "restore([\\\"" + joined(english, "\\\",\\\"") + "\\\"])",
         "restore([\\\"[removed]\\\"])"},
        {"comma-separated words", "words: " + joined(english, ", ") + ";", "words: [removed];"},
        {"one word a line", joined(english, "\n"), "[removed]"},
        {"capitalised words", joined(capitalised, " "), "[removed]"},
        {"upper-case words", joined(upper, " "), "[removed]"},
        {"an old-format seed", "old " + joined(old, " "), "old [removed]"},
        {"a Spanish seed", joined(spanish, " "), "[removed]"},
        {"a Spanish seed without accents", joined(spanish_bare, " "), "[removed]"},
        {"a Portuguese seed", joined(portuguese, " "), "[removed]"},
        {"a Japanese seed", "\u300c" + joined(japanese, "\u3000") + "\u300d",
         "\u300c[removed]\u300d"},
        {"a Chinese seed", joined(chinese, " "), "[removed]"},
        {"a Chinese seed without blanks", "seed " + joined(chinese, ""), "seed [removed]"},
        {"the home folder", "open /home/alice/wallets/w1 failed", "open ~/wallets/w1 failed"},
        // A seed's words come from one list: six of two lists are no seed.
        {"words of two lists",
         "abandon ability able about above absent abeja abierto abogado abono aborto abrazo",
         "abandon ability able about above absent abeja abierto abogado abono aborto abrazo"},
        // Eleven words are ordinary text (a number is no seed word).
        {"a harmless text",
         "wallet error 42: abandon able about above absent absorb abstract absurd abuse access "
         "accident",
         "wallet error 42: abandon able about above absent absorb abstract absurd abuse access "
         "accident"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The home folder is an argument here, so the expected "~" does not depend on the account
        // that runs the test.
        EXPECT_EQ(scrub_report_text(c.text, "/home/alice"), c.scrubbed);
    }
}

class CrashReporterTest : public ::testing::Test {
  protected:
    // The config lives in the fixture's temporary folder, so keys set by a test reach neither the
    // user's own settings nor the next test, which gets a new fixture.
    void SetUp() override { config = SimpleConfig::create({{"zelvar_path", dir.path().string()}}); }
    // The hook goes first, so that no late failure can open another window while the open ones are
    // being closed. It is reached through static calls and would otherwise outlast this fixture.
    void TearDown() override {
        Exception_Hook::uninstall();
        close_windows();
        // Objects given to deleteLater() normally die when control returns to the event loop.
        // Sending the deferred deletes by hand destroys them now, while the fixture's members
        // still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // A closed window stays among the top-level widgets until it is deleted, so visibility decides
    // whether it counts.
    static int window_count() {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<Exception_Window*>(w) && w->isVisible())
                ++n;
        return n;
    }
    // topLevelWidgets() returns a list by value, so closing windows does not disturb the loop.
    // Hidden windows are closed as well, unlike in window_count().
    static void close_windows() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<Exception_Window*>(w))
                w->close();
    }
    // Really throws and catches, because the failure is captured while its exception is being
    // handled. The caller gets a plain pointer; tests that close the window themselves hold it in
    // a QPointer, and the others leave closing to TearDown().
    Exception_Window* window_for(const std::string& what) {
        CapturedFailure failure;
        try {
            throw Error(what);
        } catch (...) {
            failure = capture_current_failure();
        }
        CrashReporterOptions o;
        o.home = "/home/alice";
        // Short on purpose: the stalled-server test waits 600 ms and relies on the request having
        // given up by then.
        o.timeout = std::chrono::milliseconds(300);
        return new Exception_Window(config, failure, o);
    }

    // Members are destroyed in reverse order, so the folder declared first outlives the fixture's
    // hold on the config kept in it.
    TempDir dir;
    std::shared_ptr<SimpleConfig> config;
    MainThreadDispatch dispatch;
    ScriptedScope scripted;
};

TEST_F(CrashReporterTest, TheReportHasItsKeysInOrder) {
    Exception_Window* w = window_for(std::string("while opening /home/alice/x: ") + kTestSeed);
    const auto report = w->report();
    std::vector<std::string> keys;
    for (const auto& [k, v] : report.items())
        keys.push_back(k);
    // Vectors compare element by element, so a key out of place fails just as a missing one does.
    // The report has to keep insertion order: a plain nlohmann::json would sort the names and
    // begin with "app_version".
    EXPECT_EQ(keys,
              (std::vector<std::string>{"exc_string", "stack", "id", "app_version", "qt_version",
                                        "os", "locale", "description", "wallet_type"}));
    // Both rules apply to one text: "/home/alice/x" becomes "~/x" through the home folder set in
    // window_for(), and the seed after the colon becomes the marker.
    EXPECT_EQ(report["exc_string"], "while opening ~/x: [removed]");
    EXPECT_EQ(report["id"]["type"], "zelvar::Error");
    EXPECT_TRUE(report["stack"].is_array());
    EXPECT_FALSE(report["stack"].empty());
    EXPECT_EQ(report["wallet_type"], "Unknown");
}

// A function with internal linkage: only the symbol table names it, not the dynamic one.
[[gnu::noinline]] void fail_in_a_local_function(const std::string& what) { throw Error(what); }

// The report names the frames' functions in an optimised build too, those without external
// linkage included, so that a report tells where it failed.
TEST_F(CrashReporterTest, TheStackNamesLocalFunctions) {
    CapturedFailure failure;
    try {
        fail_in_a_local_function("boom");
    } catch (...) {
        failure = capture_current_failure();
    }
    QPointer<Exception_Window> w = new Exception_Window(config, failure, CrashReporterOptions{});
    const auto report = w->report();
    bool named = false;
    // One matching frame is enough, and the name is looked for as a substring, so a namespace or
    // parameter list around it does no harm.
    for (const auto& frame : report["stack"])
        named =
            named || frame.get<std::string>().find("fail_in_a_local_function") != std::string::npos;
    EXPECT_TRUE(named) << report["stack"].dump(1);
    w->close();
}

// "Show report contents" shows what would be sent, as readable text: the traceback (markup in
// it shown as text) and the facts of the run.
TEST_F(CrashReporterTest, TheReportContentsAreReadable) {
    Exception_Window* w = window_for(std::string("bad <b>input</b> & ") + kTestSeed);
    const auto report = w->report();
    // The answer is set before the call because the box is asked for inside
    // show_report_contents(), where the test has no chance to step in.
    scripted.prompts.answer_box(QMessageBox::Ok);
    w->show_report_contents();
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    const MsgBoxSpec& box = scripted.prompts.boxes[0];
    EXPECT_EQ(box.title, "Report contents");
    EXPECT_TRUE(box.rich_text);
    const std::string text = box.text.toStdString();
    // The parts are looked up independently of their order. The closing tag directly after
    // "[removed]" pins the error line to the end of the traceback, and "<b>" must arrive as
    // "&lt;b&gt;".
    for (const std::string& part :
         {std::string("<h2>Traceback</h2><pre"),
          std::string("zelvar::Error: bad &lt;b&gt;input&lt;/b&gt; &amp; [removed]</pre>"),
          std::string("<h2>Additional information</h2><ul>"),
          "<li>Zelvar version: " + report["app_version"].get<std::string>() + "</li>",
          "<li>Operating system: " + report["os"].get<std::string>() + "</li>",
          std::string("<li>Wallet type: Unknown</li>"), std::string("<li>Locale: ")})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // Every frame of the report is in the traceback.
    for (const auto& frame : report["stack"])
        EXPECT_NE(box.text.indexOf(qstr(frame.get<std::string>()).toHtmlEscaped()), -1) << frame;
    EXPECT_EQ(text.find("abandon"), std::string::npos);
}

// Without a report server the window says that reports cannot be sent instead of offering a
// button that could only fail.
TEST_F(CrashReporterTest, WithoutAServerReportsCannotBeSent) {
    struct Case {
        const char* name;
        std::optional<std::string> url;
        bool can_send;
    };
    // The order matters: the config is shared by the loop and a key once set stays set, so the
    // case without an address has to run first to see the default.
    const Case cases[] = {
        {"the default placeholder", std::nullopt, false},
        {"a plain http server", "http://127.0.0.1:1", false},
        {"an https server", "https://127.0.0.1:1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.url)
            config->set_key("crash_report_url", *c.url);
        QPointer<Exception_Window> w = window_for("boom");
        EXPECT_EQ(w->send_button()->isEnabled(), c.can_send);
        bool told = false;
        // isVisibleTo() asks whether the label would show along with its window, so a label that
        // exists but is hidden does not count as having told the user.
        for (QLabel* l : w->findChildren<QLabel*>())
            told = told || (l->isVisibleTo(w) && l->text().contains("cannot be sent"));
        EXPECT_EQ(told, !c.can_send);
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The send button's icon reads in both themes: at least three in four of the pixels it paints,
// faint edges too, stand clearly lighter or darker than the button's face (the pale inside of
// the tray, within its dark outline, may sit near a light face).
TEST_F(CrashReporterTest, TheSendButtonsIconStandsOutInBothThemes) {
    // The theme belongs to the application, not to the fixture. A destructor puts the light one
    // back even when an ASSERT leaves the test early, so later tests do not inherit the dark one.
    struct LightTheme {
        ~LightTheme() { apply_light_theme(*qApp); }
    } restore;
    // Without an https address the button would be disabled, and a disabled button paints its icon
    // in a faded form that says nothing about the normal one.
    config->set_key("crash_report_url", "https://127.0.0.1:1");
    for (const char* theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        config->set_key("qt_gui_color_theme", theme, false);
        if (std::string(theme) == "dark")
            ASSERT_TRUE(apply_colour_theme(*config, current_platform(), *qApp));
        else
            apply_light_theme(*qApp);
        QPointer<Exception_Window> w = window_for("boom");
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        QPushButton* send = w->send_button();
        ASSERT_TRUE(send->isEnabled());
        const IconContrast c =
            icon_contrast(send->icon(), send->iconSize(), send->grab().toImage());
        // With no painted pixels the comparison below would be 0 >= 0 and pass without having
        // checked anything.
        ASSERT_GT(c.painted, 0);
        // Three quarters without a division: 75 clear pixels of 100 give 300 >= 300 and pass, 74
        // give 296 and fail.
        EXPECT_GE(c.clear * 4, c.painted * 3) << c.clear << " of " << c.painted << " pixels";
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(CrashReporterTest, UncaughtFailuresOpenOneWindowOnTheGuiThread) {
    Exception_Hook::install(config);
    // Thrown in a timer slot: the application's notify hands it to the hook.
    QTimer::singleShot(0, [] { throw Error("slot failure"); });
    ASSERT_TRUE(wait_until([] { return Exception_Hook::active_window() != nullptr; }));
    EXPECT_EQ(window_count(), 1);
    close_windows();
    // The first window must be gone before the next failure, because one that is still open would
    // satisfy the later wait and hide whether the thread's failure opened its own.
    ASSERT_TRUE(wait_until([] { return Exception_Hook::active_window() == nullptr; }));

    // On a thread of the foundation; two at once still open one window.
    std::thread t = start_thread("crasher", [] { throw Error("thread failure"); });
    // Joining before the next call fixes the order: the thread's failure reaches the hook first,
    // which is why the report checked at the end must carry its text and not the second one's.
    t.join();
    Exception_Hook::handle(std::make_exception_ptr(Error("second failure")));
    ASSERT_TRUE(wait_until([] { return Exception_Hook::active_window() != nullptr; }));
    // Gives a second window time to appear. Counting at once could see one window merely because
    // the other had not opened yet.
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
    // The exit request runs with reporting on, so it is the kind of error that keeps the window
    // away there; in the second case it is the setting.
    const Case cases[] = {
        {"an exit request", std::make_exception_ptr(ExitRequest{1, "bye"}), true, "Exception"},
        {"reporting off", std::make_exception_ptr(Error("quiet failure")), false, "quiet failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exception_Hook::set_enabled(*config, c.enabled);
        ::testing::internal::CaptureStderr();
        Exception_Hook::handle(c.error);
        // Runs the event loop while stderr is still captured, so a window requested through a
        // posted event would be open when the count is taken, and output printed late is still
        // caught.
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
    // The reply is held back for 3000 ms, ten times the window's 300 ms timeout, so the client
    // gives up long before an answer exists.
    server.route("POST", "/slow/crash", [](const auto&) {
        LocalHttpsServer::Reply r;
        r.delay = std::chrono::milliseconds(3000);
        return r;
    });
    server.start();

    // Plain http: nothing is sent.
    config->set_key("crash_report_url", server.http_url(""));
    QPointer<Exception_Window> w = window_for("boom");
    // Called directly, since the button is disabled for such an address. The refusal therefore has
    // to hold in the sending itself and not just in the button.
    w->send_report();
    QTest::qWait(200);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(w->isVisible());

    // A stalled POST leaves the window open.
    config->set_key("crash_report_url", server.https_url("/slow"));
    w->send_report();
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }));
    // Lies between the two limits: past the client's 300 ms timeout, yet well before the server's
    // reply at 3000 ms, so the window is seen after the failed attempt.
    QTest::qWait(600);
    // The QPointer becomes null if the window was deleted, so this has to be checked before the
    // window is used again.
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->isVisible());

    config->set_key("crash_report_url", server.https_url(""));
    scripted.prompts.answer_box(QMessageBox::Ok);
    // Connected before sending, so that the signal cannot be missed.
    QSignalSpy sent(w.data(), &Exception_Window::report_sent);
    w->send_report();
    ASSERT_TRUE(wait_until([&] { return sent.count() == 1; }));
    const auto requests = server.requests();
    // The stalled request and this one; the plain http attempt added none. The second entry is
    // therefore the one to inspect.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/crash");
    EXPECT_EQ(requests[1].content_type, "application/json");
    EXPECT_EQ(nlohmann::json::parse(requests[1].body)["exc_string"], "boom");
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_EQ(scripted.prompts.boxes[0].title, "Crash report");
    EXPECT_EQ(scripted.prompts.boxes[0].text.toStdString(), markup);
    // The server labels its answer as HTML, yet the box must show it as plain text, so markup in a
    // reply appears literally and its link stays inactive.
    EXPECT_FALSE(scripted.prompts.boxes[0].rich_text);
    // Accepts either end state, hidden or already deleted, since the window may be gone by the
    // time the condition is tried.
    EXPECT_TRUE(wait_until([&] { return !w || !w->isVisible(); }));
}

} // namespace
} // namespace zelvar::qt::test
