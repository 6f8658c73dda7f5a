// The BIP38 import dialog: the debounce, stale results, the display states and the walk over
// several keys, over a decrypter the test releases call by call.

#include <condition_variable>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar_gui/qt/dialogs/bip38_importer.h"

namespace zelvar::qt::test {
namespace {

// Drives the BIP38 import dialog with a decrypter that blocks until the test lets a numbered call
// go on, so the order in which attempts finish is chosen and not left to timing. Typing starts an
// attempt after the debounce, the attempt's result updates the labels and the OK button, and
// accepting or rejecting reports through a delayed callback. The fixture collects those callbacks
// and lets blocked attempts finish before a test ends. One further test uses the dialog's own
// decryption with a published key.
const char* const RIGHT = "right";

// Records each decryption and lets it finish only when the test releases it; "right" decrypts
// any key, every other password is wrong.
class GatedDecrypter {
  public:
    // The returned function holds a shared pointer to the gate, so an attempt that is still
    // blocked keeps the gate alive after its dialog is gone. The caller passes the pointer in
    // because the object cannot make one from itself.
    Bip38Importer::Decrypter fn(const std::shared_ptr<GatedDecrypter>& self) {
        return [self](const std::string& key, const std::string& password) {
            return self->run(key, password);
        };
    }
    size_t calls() EXCLUDES(m_) {
        MutexLock lock(m_);
        return passwords_.size();
    }
    std::vector<std::string> passwords() EXCLUDES(m_) {
        MutexLock lock(m_);
        return passwords_;
    }
    // A number may be released before its call has started: it stays in the set and the call
    // passes straight through when it comes. The lock is dropped before the notification so that a
    // woken call can take it at once.
    void release(size_t call) EXCLUDES(m_) {
        {
            MutexLock lock(m_);
            released_.insert(call);
        }
        cv_.notify_all();
    }
    // This is permanent: later calls do not block either, because the flag is not reset.
    void release_all() EXCLUDES(m_) {
        {
            MutexLock lock(m_);
            all_ = true;
        }
        cv_.notify_all();
    }
    // Every started call has returned.
    bool idle() EXCLUDES(m_) {
        MutexLock lock(m_);
        // Also true before the first call, when both counts are 0, so a test first waits for its
        // attempt to start and then for this.
        return finished_ == passwords_.size();
    }

  private:
    std::optional<Bip38Decrypted> run(const std::string& key, const std::string& password)
        EXCLUDES(m_) {
        UniqueLock lock(m_);
        // The number is the count before this call is added, so the first attempt is 0 and matches
        // release(0).
        const size_t call = passwords_.size();
        passwords_.push_back(password);
        // Waiting gives up the mutex, so further attempts can start and the test can read the
        // counters while this one is held.
        cv_.wait(lock.native(),
                 [&]() NO_THREAD_SAFETY_ANALYSIS { return all_ || released_.count(call) > 0; });
        ++finished_;
        Bip38Decrypted result;
        if (password == RIGHT) {
            result.wif = "wif-of-" + key;
            // The address depends on the key's length, so keys of different lengths such as "6Pa",
            // "6Pbb" and "6Pccc" get different addresses.
            result.address = zelvar::test::foreign_address(uint32_t(key.size()));
        } else {
            result.wrong_password = true;
        }
        return result;
    }

    Mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> passwords_ GUARDED_BY(m_);
    std::set<size_t> released_ GUARDED_BY(m_);
    bool all_ GUARDED_BY(m_) = false;
    size_t finished_ GUARDED_BY(m_) = 0;
};

class Bip38ImporterTest : public ::testing::Test {
  protected:
    // An attempt left at the gate would wait for ever, so the gate is opened for good and the
    // running calls are seen out before the fixture goes away.
    void TearDown() override {
        gate->release_all();
        EXPECT_TRUE(wait_until([&] { return gate->idle(); }));
    }

    // Short delays keep the tests quick: 40 ms of quiet before an attempt and 1 ms before a
    // callback. The callbacks write into the fixture, so the dialog must not outlive it.
    std::unique_ptr<Bip38Importer> make(std::vector<std::string> keys, bool show_count = true) {
        Bip38Importer::Options o;
        o.decrypter = gate->fn(gate);
        o.debounce_ms = 40;
        o.callback_delay_ms = 1;
        o.show_count = show_count;
        o.on_success = [this](Bip38Importer::DecodedKeys keys) { successes.push_back(keys); };
        o.on_cancel = [this] { ++cancels; };
        auto dialog = std::make_unique<Bip38Importer>(std::move(keys), nullptr, o);
        dialog->show();
        return dialog;
    }
    // The helpers find widgets by object name, so renaming one in the dialog breaks these tests
    // through a null pointer.
    static QLineEdit* password(Bip38Importer& d) { return d.findChild<QLineEdit*>("password"); }
    static QString label(Bip38Importer& d, const char* name) {
        return d.findChild<QLabel*>(name)->text();
    }
    static QPushButton* ok(Bip38Importer& d) { return d.findChild<QPushButton*>("ok"); }
    // Types `text` over the field and waits for the attempt it starts.
    void type(Bip38Importer& d, const QString& text, size_t calls_after) {
        // Selecting the old text makes the typed text replace it. An empty text types nothing, so
        // Backspace is needed to delete the selection.
        password(d)->selectAll();
        QTest::keyClicks(password(d), text);
        if (text.isEmpty())
            QTest::keyClick(password(d), Qt::Key_Backspace);
        // The number is the total of attempts since the test began. Clearing the field passes the
        // total already reached, because an empty password starts none.
        ASSERT_TRUE(wait_until([&] { return gate->calls() == calls_after; }));
    }

    std::shared_ptr<GatedDecrypter> gate = std::make_shared<GatedDecrypter>();
    std::vector<Bip38Importer::DecodedKeys> successes;
    int cancels = 0;
};

TEST_F(Bip38ImporterTest, TypingStartsOneAttemptAfterThePause) {
    auto d = make({"6Pkey-one"});
    // Keys typed without a pause of the debounce's length start nothing yet.
    QTest::keyClicks(password(*d), "rig");
    QTest::keyClicks(password(*d), "ht");
    EXPECT_EQ(gate->calls(), 0u);
    EXPECT_FALSE(ok(*d)->isEnabled());
    ASSERT_TRUE(wait_until([&] { return gate->calls() == 1; }));
    EXPECT_EQ(label(*d, "wif"), "decrypting...");
    gate->release(0);
    ASSERT_TRUE(wait_until([&] { return ok(*d)->isEnabled(); }));
    // One entry with the whole word proves that the half-typed "rig" was not tried.
    EXPECT_EQ(gate->passwords(), std::vector<std::string>{RIGHT});
    EXPECT_EQ(label(*d, "wif"), "wif-of-6Pkey-one");
    EXPECT_EQ(ok(*d)->text(), "OK");
    // Waiting longer starts no second attempt.
    QTest::qWait(100);
    EXPECT_EQ(gate->calls(), 1u);
}

TEST_F(Bip38ImporterTest, AResultOvertakenByAnEditIsIgnored) {
    auto d = make({"6Pkey-one"});
    type(*d, RIGHT, 1);
    type(*d, "wrong", 2);
    // The correct password's attempt ends last: it must not overwrite the newer answer.
    gate->release(1);
    ASSERT_TRUE(wait_until([&] { return label(*d, "wif") == "password incorrect"; }));
    gate->release(0);
    ASSERT_TRUE(wait_until([&] { return gate->idle(); }));
    // The gate counts a call as finished before its result reaches the dialog, so the stale answer
    // gets a moment to arrive and be ignored.
    QTest::qWait(20);
    EXPECT_EQ(label(*d, "wif"), "password incorrect");
    EXPECT_EQ(label(*d, "address"), "password incorrect");
    EXPECT_FALSE(ok(*d)->isEnabled());
    EXPECT_TRUE(d->decoded_keys().empty());
}

TEST_F(Bip38ImporterTest, ClearingThePasswordAsksForOneAgain) {
    auto d = make({"6Pkey-one"});
    type(*d, RIGHT, 1);
    gate->release(0);
    ASSERT_TRUE(wait_until([&] { return ok(*d)->isEnabled(); }));
    type(*d, "", 1);
    ASSERT_TRUE(wait_until([&] { return label(*d, "wif") == "(password required)"; }));
    EXPECT_FALSE(ok(*d)->isEnabled());
    EXPECT_TRUE(d->decoded_keys().empty());
}

TEST_F(Bip38ImporterTest, ThreeKeysWalkWithNextAndEndWithOk) {
    const std::vector<std::string> keys{"6Pa", "6Pbb", "6Pccc"};
    auto d = make(keys);
    gate->release_all();
    const std::vector<QString> titles{
        "Encrypted Key (1 of 3):", "Encrypted Key (2 of 3):", "Encrypted Key (3 of 3):"};
    const std::vector<QString> buttons{"Next", "Next", "OK"};
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(label(*d, "key_title"), titles[i]);
        EXPECT_EQ(label(*d, "key"), QString::fromStdString(keys[i]));
        EXPECT_EQ(label(*d, "wif"), "(password required)");
        // The gate is already open and each key costs one attempt, so the total after key i is i +
        // 1.
        type(*d, RIGHT, i + 1);
        ASSERT_TRUE(wait_until([&] { return ok(*d)->isEnabled(); }));
        EXPECT_EQ(ok(*d)->text(), buttons[i]);
        ok(*d)->click();
    }
    EXPECT_EQ(d->result(), QDialog::Accepted);
    // The dialog is accepted at once, but the success callback follows after its delay and has to
    // be waited for.
    ASSERT_TRUE(wait_until([&] { return successes.size() == 1; }));
    EXPECT_EQ(successes[0].size(), 3u);
    EXPECT_EQ(successes[0].at("6Pbb").first, "wif-of-6Pbb");
    EXPECT_EQ(d->decoded_keys(), successes[0]);
    EXPECT_EQ(cancels, 0);
}

TEST_F(Bip38ImporterTest, WithoutTheCountTheTitleEndsInAColon) {
    auto d = make({"6Pa", "6Pb"}, false);
    EXPECT_EQ(label(*d, "key_title"), "Encrypted Key:");
}

TEST_F(Bip38ImporterTest, CancelAfterTwoKeysForgetsThemAll) {
    auto d = make({"6Pa", "6Pbb", "6Pccc"});
    gate->release_all();
    for (size_t i = 0; i < 2; ++i) {
        type(*d, RIGHT, i + 1);
        ASSERT_TRUE(wait_until([&] { return ok(*d)->isEnabled(); }));
        ok(*d)->click();
    }
    // Two keys are held at this point, which gives the check after reject() something to lose. The
    // keys are dropped at once, while the cancel callback arrives later.
    EXPECT_EQ(d->decoded_keys().size(), 2u);
    d->reject();
    EXPECT_TRUE(d->decoded_keys().empty());
    ASSERT_TRUE(wait_until([&] { return cancels == 1; }));
    QTest::qWait(20);
    EXPECT_TRUE(successes.empty());
}

// A dialog closed while its attempt runs leaves the attempt to end on its own.
TEST_F(Bip38ImporterTest, ClosingMidDecryptionIsHarmless) {
    auto d = make({"6Pa"});
    type(*d, RIGHT, 1);
    // The attempt is still blocked at the gate when its dialog is destroyed. The final wait lets
    // its result come in with no dialog left to receive it.
    d.reset();
    gate->release_all();
    ASSERT_TRUE(wait_until([&] { return gate->idle(); }));
    QTest::qWait(20);
}

// The delayed answer belongs to the window that opened the dialog: once that window is gone it
// never runs against what the window owned.
TEST_F(Bip38ImporterTest, AnAnswerDueAfterItsWindowClosedIsDropped) {
    for (const bool accept : {true, false}) {
        auto window = std::make_unique<QWidget>();
        Bip38Importer::Options o;
        o.decrypter = gate->fn(gate);
        o.debounce_ms = 40;
        // The delay of 50 ms leaves room to destroy the window between the answer and its
        // callback. The later wait of 120 ms is long enough for a callback that wrongly survived
        // to show itself.
        o.callback_delay_ms = 50;
        o.on_success = [this](Bip38Importer::DecodedKeys keys) { successes.push_back(keys); };
        o.on_cancel = [this] { ++cancels; };
        // The window is the parent and deletes the dialog, so no smart pointer may own it here.
        auto* d = new Bip38Importer({"6Pa"}, window.get(), o);
        d->show();
        gate->release_all();
        if (accept) {
            type(*d, RIGHT, 1);
            ASSERT_TRUE(wait_until([&] { return ok(*d)->isEnabled(); }));
            d->accept();
        } else {
            d->reject();
        }
        window.reset(); // the dialog goes with it
        QTest::qWait(120);
        EXPECT_TRUE(successes.empty()) << accept;
        EXPECT_EQ(cancels, 0) << accept;
    }
}

// The published first key without EC multiplication, through the real decryption.
TEST(Bip38ImporterReal, DecryptsThePublishedKey) {
    const std::string key = "6PRVWUbkzzsbcVac2qwfssoUJAN1Xhrg6bNk8J7Nzm5H7kxEbn2Nh2ZoGg";
    if (!is_bip38_available())
        GTEST_SKIP() << "no fast scrypt";
    Bip38Importer::Options o;
    // No decrypter is set, so the dialog uses its own. That is also why the wait below allows 60
    // seconds.
    o.debounce_ms = 10;
    Bip38Importer d({key}, nullptr, o);
    d.show();
    QTest::keyClicks(d.findChild<QLineEdit*>("password"), "TestingOneTwoThree");
    auto* ok = d.findChild<QPushButton*>("ok");
    ASSERT_TRUE(wait_until([&] { return ok->isEnabled(); }, 60000));
    ok->click();
    ASSERT_EQ(d.decoded_keys().size(), 1u);
    EXPECT_EQ(d.decoded_keys().at(key).first,
              "5KN7MzqK5wt2TP1fQCYyHBtDrXdJuXbUzm4A9rKAteGu3Qi5CVR");
    EXPECT_EQ(d.decoded_keys().at(key).second,
              Address::from_string("1Jq6MksXQVWzrznvZzxkV6oY57oWXD9TXB"));
}

} // namespace
} // namespace zelvar::qt::test
