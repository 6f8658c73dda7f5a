// The device client as the manager and the plug-in use it, against the scripted device.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/fake_trezor.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/networks.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar_plugins/trezor/clientbase.h"
#include "zelvar_plugins/trezor/device/library.h"
#include "zelvar_plugins/trezor/plugin.h"

namespace {

namespace hw = zelvar::plugins::hw_wallet;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zelvar::bytes;
using zelvar::Mutex;
using zelvar::UniqueLock;
using zelvar::plugins::trezor::Transport;
using zelvar::plugins::trezor::TrezorClientBase;
using zelvar::plugins::trezor::TrezorLibrary;
using zelvar::test::FakeTrezor;
using zelvar::test::FakeTrezorConfig;
using zelvar::test::FakeTrezorFault;
using LockGuard = zelvar::LockGuard<Mutex>;

// A prompt handler that answers from queues and records what it was shown. A prompt can be
// made to block until the test releases it.
class ScriptedHandler : public hw::HwPromptHandler {
  public:
    // Calls that the tests never vary get a fixed reply: status changes are ignored, every yes/no
    // question is answered yes and every choice takes the first option, so no flow stalls on them.
    void update_status(bool) override {}
    bool yes_no_question(const std::string&) override { return true; }
    std::optional<int> query_choice(const std::string&, const std::vector<std::string>&) override {
        return 0;
    }
    // Keeps only the newest cancel callback, while the texts pile up in order. Text and callback
    // are stored under one lock, so a thread woken by wait_for_message() finds the callback that
    // belongs to the message it saw.
    void show_message(const std::string& text, std::function<void()> on_cancel) override {
        {
            LockGuard lock(mutex_);
            shown_.push_back(text);
            cancel_ = std::move(on_cancel);
        }
        cv_.notify_all();
    }
    void show_error(const std::string& text) override {
        LockGuard lock(mutex_);
        errors_.push_back(text);
    }
    void finished() override {
        LockGuard lock(mutex_);
        ++finished_;
    }
    // Records the prompt and counts itself as waiting before it blocks, so wait_for_pin_prompt()
    // can tell that the flow has really reached the user. With no queued answer it returns an
    // empty string, which the client takes as a cancel.
    std::string get_pin(const std::string& text) override {
        UniqueLock lock(mutex_);
        prompts_.push_back(text);
        ++waiting_;
        cv_.notify_all();
        // The wait gives up mutex_ while it blocks; release() and the getters need that lock from
        // the test's thread. When hold() was not called the condition is already true and the
        // prompt answers at once.
        cv_.wait(lock.native(), [&] { return !hold_; });
        --waiting_;
        return pop(pins_);
    }
    // There are two ways to decline: an exhausted queue, or a queued nullopt. Both reach the
    // client as the same missing answer.
    std::optional<hw::PassphraseAnswer> get_passphrase(const std::string& text, bool) override {
        LockGuard lock(mutex_);
        prompts_.push_back(text);
        if (passphrases_.empty())
            return std::nullopt;
        auto answer = passphrases_.front();
        passphrases_.pop_front();
        return answer;
    }
    // An exhausted queue and a queued empty string look the same to the client: the user gave up
    // on this word.
    std::string get_word(const std::string& text) override {
        LockGuard lock(mutex_);
        prompts_.push_back(text);
        return pop(words_);
    }
    // Records the number of positions as text, so a 9-position request shows up in prompts() as
    // "9". An empty answer becomes 'x', the character the recovery test uses to cancel, so a
    // drained queue ends the flow instead of looping.
    char get_matrix(int positions) override {
        LockGuard lock(mutex_);
        prompts_.push_back(std::to_string(positions));
        const std::string c = pop(matrix_);
        return c.empty() ? 'x' : c[0];
    }

    // Replaces the whole queue rather than adding to it, so answers left over from an earlier
    // operation cannot leak into the next one. The other answer_ methods do the same.
    void answer_pins(std::vector<std::string> pins) {
        LockGuard lock(mutex_);
        pins_.assign(pins.begin(), pins.end());
    }
    void answer_passphrases(std::vector<std::optional<hw::PassphraseAnswer>> answers) {
        LockGuard lock(mutex_);
        passphrases_.assign(answers.begin(), answers.end());
    }
    void answer_words(std::vector<std::string> words) {
        LockGuard lock(mutex_);
        words_.assign(words.begin(), words.end());
    }
    void answer_matrix(std::vector<std::string> chars) {
        LockGuard lock(mutex_);
        matrix_.assign(chars.begin(), chars.end());
    }
    // PIN prompts wait until release().
    void hold() {
        // Has to be called before the flow starts. A prompt that has already passed its wait is
        // not stopped by setting the flag later.
        LockGuard lock(mutex_);
        hold_ = true;
    }
    void release() {
        {
            LockGuard lock(mutex_);
            hold_ = false;
        }
        // One condition variable serves waiters with different conditions, so everyone is woken
        // and each checks its own; waking a single thread could pick one whose condition is still
        // false.
        cv_.notify_all();
    }
    // Meant to be used after hold(). Without it the prompt may raise and lower waiting_ before
    // this thread looks, and the wait would then have nothing left to see.
    void wait_for_pin_prompt() {
        UniqueLock lock(mutex_);
        cv_.wait(lock.native(), [&] { return waiting_ > 0; });
    }
    // The list of shown texts is never cleared, so this returns at once if any message has been
    // shown since the handler was made. It does not wait for a further one.
    void wait_for_message() {
        UniqueLock lock(mutex_);
        cv_.wait(lock.native(), [&] { return !shown_.empty(); });
    }
    // Copies the callback under the lock but runs it after unlocking, because the callback can
    // come back into show_error(), which takes the same mutex. A message must have been shown
    // first: calling an empty std::function throws.
    void press_cancel() {
        std::function<void()> cancel;
        {
            LockGuard lock(mutex_);
            cancel = cancel_;
        }
        cancel();
    }
    // The getters return copies, so a test can go on inspecting the result while a flow on another
    // thread keeps adding to the original.
    std::vector<std::string> shown() const {
        LockGuard lock(mutex_);
        return shown_;
    }
    std::vector<std::string> errors() const {
        LockGuard lock(mutex_);
        return errors_;
    }
    std::vector<std::string> prompts() const {
        LockGuard lock(mutex_);
        return prompts_;
    }
    int finished_count() const {
        LockGuard lock(mutex_);
        return finished_;
    }

  private:
    // The caller must already hold mutex_, as this takes no lock itself. The front is copied
    // before pop_front(), which destroys the element. An empty queue gives an empty string.
    static std::string pop(std::deque<std::string>& queue) {
        if (queue.empty())
            return "";
        std::string front = queue.front();
        queue.pop_front();
        return front;
    }

    // Mutable so that the const getters can lock it.
    mutable Mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> shown_ GUARDED_BY(mutex_);
    std::vector<std::string> errors_ GUARDED_BY(mutex_);
    std::vector<std::string> prompts_ GUARDED_BY(mutex_);
    // Kept after the flow has ended, which lets a test press Cancel when the operation is already
    // over.
    std::function<void()> cancel_ GUARDED_BY(mutex_);
    std::deque<std::string> pins_ GUARDED_BY(mutex_);
    std::deque<std::optional<hw::PassphraseAnswer>> passphrases_ GUARDED_BY(mutex_);
    std::deque<std::string> words_ GUARDED_BY(mutex_);
    std::deque<std::string> matrix_ GUARDED_BY(mutex_);
    bool hold_ GUARDED_BY(mutex_) = false;
    // Number of threads inside get_pin() that have recorded their prompt and not yet been let
    // through.
    int waiting_ GUARDED_BY(mutex_) = 0;
    int finished_ GUARDED_BY(mutex_) = 0;
};

// Supplies just the overrides the client needs. Its minimum of 1.5.2 is lower than the 1.7.3 that
// a later test expects to be called out of date, so that verdict cannot rest on this value alone.
class StubPlugin : public zelvar::plugins::trezor::TrezorClientPlugin {
  public:
    std::string get_coin_name() const override { return "Bcash"; }
    hw::FirmwareVersion minimum_firmware() const override { return {1, 5, 2}; }
};

// Turns off WebUSB and the UDP ports so that no real device or emulator is looked for, and cuts
// the reply timeout to two seconds so that the test with a silent device ends quickly.
TrezorLibrary::Options quick_library() {
    TrezorLibrary::Options options;
    options.webusb = false;
    options.udp_ports = {};
    options.reply_timeout = std::chrono::seconds(2);
    return options;
}

// One client over the scripted device, on an injected clock.
struct DeviceRig {
    // The client is built in the body, when the library, handler, plug-in and clock members
    // already exist. Its clock function captures this, so the rig must stay where it is and
    // outlive every use of the client. If the device is refused, the exception leaves this
    // constructor.
    explicit DeviceRig(FakeTrezorConfig config = {}) : fake(std::move(config)) {
        client = std::make_shared<TrezorClientBase>(
            library, std::make_shared<Transport>("memory:0", fake.memory_handle()), handler, plugin,
            [this] { return clock.load(); });
    }

    FakeTrezor fake;
    TrezorLibrary library{quick_library()};
    std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();
    StubPlugin plugin;
    // Atomic because a test moves the time forward on its own thread while a flow on another
    // thread may be reading it.
    std::atomic<double> clock{1000.0};
    // Declared last, so the rig drops its reference first, while the fake device, library, plug-in
    // and clock that the client works with are still alive.
    std::shared_ptr<TrezorClientBase> client;
};

// Key expected at m/0' from the fake device's default seed. Later tests read it again after a
// failed operation, as proof that client and device are still in step.
const char* const V1_M0H =
    "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZeNK1VTsfTFUHCdrfp1bgwQ9xv5"
    "ski8PX9rL2dZXvgGDnw";
const char* const V1_DEEP =
    "xpub6H1LXWLaKsWFhvm6RVpEL9P4KfRZSW7abD2ttkWP3SSQvnyA8FSVqNTEcYFgJS2UaFcxupHiYkro49S8yGasTvXE"
    "YBVPamhGW6cFJodrTHy";

TEST(TrezorParsePath, AcceptsWhatTheDeviceCanRepresent) {
    using V = std::vector<uint32_t>;
    // A minus sign and a trailing apostrophe both mark a hardened step, which sets the top bit: -1
    // and 1' each become 1 + 0x80000000 = 0x80000001.
    EXPECT_EQ(TrezorClientBase::parse_path("m/0/-1/1'"), (V{0, 0x80000001u, 0x80000001u}));
    EXPECT_EQ(TrezorClientBase::parse_path("m"), V{});
    // Empty parts between slashes are skipped, so "m//5" is the same as "m/5".
    EXPECT_EQ(TrezorClientBase::parse_path("m//5"), V{5});
    // The largest hardened index: 2147483647 + 2147483648 = 4294967295, which just fills 32 bits.
    EXPECT_EQ(TrezorClientBase::parse_path("m/2147483647'"), V{0xffffffffu});
    // 2^31 would wrap into another key's index; the rest is not a number the device takes.
    for (const char* bad :
         {"m/2147483648'", "m/2147483648", "m/x", "m/1''", "m/-", "m/'", "m/-1'", "m/99999999999"})
        EXPECT_THROW(TrezorClientBase::parse_path(bad), zelvar::ValueError) << bad;
}

TEST(TrezorClient, ExtendedPublicKeysAreTheSeedsVectors) {
    DeviceRig rig;
    EXPECT_EQ(rig.client->get_xpub("m/0'", "standard"), V1_M0H);
    EXPECT_EQ(rig.client->get_xpub("m/0'/1/2'/2/1000000000", "standard"), V1_DEEP);
    // The network is a global setting, not part of the rig. It is switched back before the checks
    // that follow, since other tests in the same process expect xpub keys.
    zelvar::set_testnet();
    const std::string tpub = rig.client->get_xpub("m/0'", "standard");
    zelvar::set_mainnet();
    EXPECT_EQ(tpub.substr(0, 4), "tpub");
    EXPECT_EQ(rig.client->label(), "fake device");
    EXPECT_EQ(rig.client->to_string(), "fake device/FAKE0001");
    EXPECT_TRUE(rig.client->is_pairable());
    EXPECT_TRUE(rig.client->is_initialized());
    EXPECT_TRUE(rig.client->is_uptodate());
    EXPECT_EQ(rig.client->get_trezor_model(), "1");
}

TEST(TrezorClient, DeviceNonsenseEndsTheOperationWithAClearError) {
    struct Case {
        FakeTrezorFault::Kind fault;
        const char* error;
    };
    // Each fault is matched on a fragment of its message, so the test pins what the user is told
    // without fixing the full wording.
    const Case cases[] = {
        {FakeTrezorFault::ShortPublicKey, "invalid public key"},
        {FakeTrezorFault::OverlongLength, "message too long"},
        {FakeTrezorFault::SilentAfterButton, "did not answer in time"},
    };
    for (const auto& c : cases) {
        DeviceRig rig;
        rig.fake.set_fault({c.fault});
        try {
            // This fault only fires after a button request, so the case needs an operation that
            // asks for confirmation on the device; signing a message does.
            if (c.fault == FakeTrezorFault::SilentAfterButton)
                rig.client->sign_message("m/44'/145'/0'/0/0", "hello");
            else
                rig.client->get_xpub("m/0'", "standard");
            ADD_FAILURE() << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.error));
        }
        // The handler must be told that the operation is over even when it failed; otherwise a
        // real handler would leave its dialog open.
        EXPECT_GE(rig.handler->finished_count(), 1);
    }
    // Unplugged during a flow: the transport's error, not a hang.
    DeviceRig rig;
    rig.fake.set_fault({FakeTrezorFault::DisconnectAfterButton});
    EXPECT_THROW(rig.client->sign_message("m/44'/145'/0'/0/0", "hello"), hw::TransportError);
    // After a transport failure the client itself reports the connection as unusable, so its owner
    // can tell that it has to be replaced.
    EXPECT_FALSE(rig.client->has_usable_connection_with_device());
}

TEST(TrezorClient, ErrorsLeaveFlowsTranslated) {
    {
        DeviceRig rig;
        rig.fake.set_fault({FakeTrezorFault::Failure, 9, "Firmware says no"});
        try {
            rig.client->get_xpub("m/0'", "standard");
            ADD_FAILURE();
        } catch (const hw::DeviceLibraryError&) {
            // This handler stands ahead of the runtime_error one, so an untranslated library error
            // is reported as such instead of being judged by its text.
            ADD_FAILURE() << "a library error left the flow";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Firmware says no");
        }
    }
    {
        FakeTrezorConfig old;
        old.firmware = {1, 7, 3};
        DeviceRig rig(old);
        // A client on old firmware can still be built and asked about its state. It is the
        // operation that is refused, with an error meant for the user.
        EXPECT_FALSE(rig.client->is_uptodate());
        EXPECT_THROW(rig.client->get_xpub("m/0'", "standard"), hw::UserFacingException);
    }
    {
        FakeTrezorConfig model_t;
        model_t.model = "T";
        model_t.firmware = {2, 0, 10}; // newer than the first model's minimum, older than T's
        DeviceRig rig(model_t);
        EXPECT_FALSE(rig.client->is_uptodate());
        // Versions compare part by part and omitted parts count as zero: 2.0.10 is at least 2.0.0,
        // but below 2.1.0 because its minor number 0 is less than 1.
        EXPECT_TRUE(rig.client->atleast_version(2));
        EXPECT_FALSE(rig.client->atleast_version(2, 1));
    }
    {
        FakeTrezorConfig stranger;
        stranger.vendor = "example.org";
        // The vendor is checked while the client is being set up, so a foreign device never yields
        // a client on which an operation could be tried.
        EXPECT_THROW(DeviceRig{stranger}, hw::TransportError);
    }
}

TEST(TrezorClient, PinAnswers) {
    struct Case {
        const char* answer;
        const char* outcome; // "ok", "cancel" or an error text
        // Tells apart two outcomes that both end as a cancel: an empty answer is the user backing
        // out and shows nothing, while ten digits are refused with an error first.
        bool refused_as_too_long = false;
    };
    const Case cases[] = {
        {"", "cancel"},
        {"1234", "ok"},
        {"123456789", "ok"},
        {"1234567890", "cancel", true},
        {"12a4", "Invalid PIN provided"},
    };
    for (const auto& c : cases) {
        FakeTrezorConfig config;
        config.pin_protection = true;
        // The fake's PIN is set to whatever will be typed, so a wrong PIN can never be the cause
        // of a failure here; the outcome depends on how the answer itself is handled.
        config.pin = c.answer;
        DeviceRig rig(config);
        rig.handler->answer_pins({c.answer});
        std::string outcome = "ok";
        try {
            rig.client->get_xpub("m/0'", "standard");
        } catch (const zelvar::UserCancelled&) {
            outcome = "cancel";
        } catch (const std::runtime_error& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.answer;
        const auto errors = rig.handler->errors();
        // The emptiness test comes first because errors[0] must not be read when nothing was
        // shown.
        EXPECT_EQ(!errors.empty() && errors[0] == "The PIN cannot be longer than 9 characters.",
                  c.refused_as_too_long)
            << c.answer;
        // A refused answer cancels the device's request too: the next operation works.
        if (std::string(c.outcome) != "ok") {
            rig.handler->answer_pins({config.pin.empty() ? "1" : "1234"});
            // Changes a copy of the settings so that the device no longer asks for a PIN. The key
            // read below then depends only on whether the refused request was properly ended.
            rig.fake.set_config([&] {
                FakeTrezorConfig open = config;
                open.pin_protection = false;
                return open;
            }());
            EXPECT_EQ(rig.client->get_xpub("m/0'", "standard"), V1_M0H) << c.answer;
        }
    }

    DeviceRig rig;
    // One answer for each of the four kinds requested below. A request without a kind falls back
    // to the wording for the current PIN.
    rig.handler->answer_pins({"1", "1", "1", "1"});
    using K = hw::PinMatrixRequestType;
    for (auto kind : {std::optional(K::Current), std::optional(K::NewFirst),
                      std::optional(K::NewSecond), std::optional<K>()})
        rig.client->get_pin(kind);
    EXPECT_THAT(rig.handler->prompts(),
                ElementsAre("Enter your current Trezor PIN:", "Enter a new PIN for your Trezor:",
                            "Re-enter the new PIN for your Trezor.\n\nNOTE: the positions of the "
                            "numbers have changed!",
                            "Enter your current Trezor PIN:"));

    // A wrong PIN is the device's failure, in its words.
    FakeTrezorConfig locked;
    locked.pin_protection = true;
    DeviceRig wrong(locked);
    // Four digits pass the client's own checks, so this answer travels to the device, whose
    // default PIN is a different one.
    wrong.handler->answer_pins({"9999"});
    try {
        wrong.client->get_xpub("m/0'", "standard");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PIN invalid");
    }
}

TEST(TrezorClient, PassphraseAnswers) {
    const std::string ligature = "\xef\xac\x80"; // U+FB00, "ff" after NFKD
    std::string fifty_ligatures;
    for (int i = 0; i < 50; ++i)
        fifty_ligatures += ligature;
    std::string cyrillic, accented;
    for (int i = 0; i < 50; ++i) {
        cyrillic += "\xd0\xb6"; // U+0436
        accented += "\xc3\xa9"; // U+00E9
    }
    struct Case {
        std::optional<hw::PassphraseAnswer> answer;
        std::optional<hw::PassphraseAnswer> passed; // absent: cancelled
        // Null when no error should be shown. A plain cancel by the user is such a case: nothing
        // is passed on and nothing is reported.
        const char* error = nullptr;
    };
    const std::vector<Case> cases = {
        {std::string(50, 'a'), std::string(50, 'a')},
        {std::string(51, 'a'), std::nullopt, "Too long passphrase (51 > 50 chars)."},
        {fifty_ligatures, std::nullopt, "Too long passphrase (100 > 50 chars)."},
        // The cap counts characters, not bytes: 50 two-byte letters are the device's to judge.
        {cyrillic, cyrillic},
        // Accents stay, decomposed: 50 characters become 100.
        {accented, std::nullopt, "Too long passphrase (100 > 50 chars)."},
        {ligature + "x", std::string("ffx")},
        {hw::PassphraseAnswer(hw::PASSPHRASE_ON_DEVICE),
         hw::PassphraseAnswer(hw::PASSPHRASE_ON_DEVICE)},
        {std::nullopt, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        DeviceRig rig;
        rig.handler->answer_passphrases({c.answer});
        // Stays empty when get_passphrase() throws DeviceCancelled, so a cancelled case compares
        // equal to an absent expected value.
        std::optional<hw::PassphraseAnswer> passed;
        try {
            passed = rig.client->get_passphrase(true);
        } catch (const hw::DeviceCancelled&) {
        }
        EXPECT_EQ(passed, c.passed) << i;
        const auto errors = rig.handler->errors();
        if (c.error)
            EXPECT_THAT(errors, ElementsAre(c.error)) << i;
        else
            EXPECT_TRUE(errors.empty()) << i;
        // The flag given to get_passphrase() is passed on to the handler before it is asked, so it
        // is set even in the cases that end as a cancel.
        EXPECT_TRUE(rig.handler->passphrase_on_device);
    }

    // Through the device: the normalised text (or the marker) is what the device receives.
    FakeTrezorConfig protected_config;
    protected_config.passphrase_protection = true;
    DeviceRig rig(protected_config);
    rig.handler->answer_passphrases({"two " + ligature});
    // The creating flag changes the prompt: a new wallet gets the text about generating it, while
    // the later call without the flag gets the one about unlocking.
    rig.client->get_xpub("m/0'", "standard", /*creating=*/true);
    EXPECT_THAT(rig.handler->prompts().at(0),
                HasSubstr("Enter a passphrase to generate this wallet."));
    EXPECT_FALSE(rig.handler->passphrase_on_device);
    // Ends the device's session so that the next read asks for a passphrase again. Without a
    // second request, prompts().at(1) below would throw.
    rig.client->clear_session();
    rig.handler->answer_passphrases({hw::PassphraseAnswer(hw::PASSPHRASE_ON_DEVICE)});
    rig.client->get_xpub("m/0'", "standard");
    EXPECT_EQ(rig.handler->prompts().at(1), "Enter the passphrase to unlock this wallet:");
    // The first entry arrives normalised, with the ligature turned into two letters. The on-device
    // marker is recorded as an absent text, since no passphrase travels in that case.
    EXPECT_THAT(rig.fake.record().passphrases,
                ElementsAre(std::optional<std::string>("two ff"), std::nullopt));
}

TEST(TrezorClient, OneFlowAtATimeAndACancelFromAnotherThread) {
    DeviceRig rig;
    rig.fake.set_fault({FakeTrezorFault::HoldAfterButton});
    // Setting up the client already exchanges messages, so progress is measured from this count
    // and not from zero.
    const size_t received = rig.fake.record().message_ids.size();
    auto signing = std::async(std::launch::async,
                              [&] { rig.client->sign_message("m/44'/145'/0'/0/0", "hello"); });
    rig.handler->wait_for_message();
    // The pop-up comes before the client acknowledges the button: the cancel waits until the
    // device holds (SignMessage, then ButtonAck received), as a user's press always does.
    ASSERT_TRUE(zelvar::test::wait_until(
        [&] { return rig.fake.record().message_ids.size() >= received + 2; }));
    EXPECT_EQ(rig.handler->shown().at(0), "Confirm on your Trezor device the message to sign");
    // The device blocks its read: a second flow fails at once.
    try {
        rig.client->get_xpub("m/0'", "standard");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // The refusal comes from the client's own check, not from the device, which is still
        // waiting inside the first flow. The second caller does not queue behind it.
        EXPECT_STREQ(e.what(), "Overlapping call to run_flow");
    }
    rig.handler->press_cancel();
    // get() rethrows on this thread whatever ended the signing flow on the other one.
    EXPECT_THROW(signing.get(), zelvar::UserCancelled);
    // Exactly one: the refused second call must not report an end, as that would close the dialog
    // of the flow still running.
    EXPECT_EQ(rig.handler->finished_count(), 1);
    // The client is usable again, and a flow message replaces the button text.
    rig.client->change_label("new name");
    EXPECT_EQ(rig.handler->shown().back(), "Confirm the new label on your Trezor device");
    EXPECT_EQ(rig.client->label(), "new name");
}

// A device gone before the user's Cancel reached it: the user is told the device may be in an
// inconsistent state, and a set-up waiting on the operation stops waiting (code 3).
TEST(TrezorClient, ACancelThatCannotReachTheDeviceWarnsAndEndsTheWait) {
    DeviceRig rig;
    auto loop = std::make_shared<zelvar::plugins::trezor::BlockingWizardLoop>();
    // Registers the loop with the handler, which is where the client finds the set-up waits that
    // it has to end.
    rig.handler->loops = {loop};
    rig.fake.set_fault({FakeTrezorFault::DisconnectAfterButton});
    auto signing = std::async(std::launch::async,
                              [&] { rig.client->sign_message("m/44'/145'/0'/0/0", "hello"); });
    rig.handler->wait_for_message();
    EXPECT_ANY_THROW(signing.get());
    // Losing the device raises an exception but shows no warning by itself. The text below appears
    // only once the user presses Cancel.
    EXPECT_TRUE(rig.handler->errors().empty());
    rig.handler->press_cancel();
    EXPECT_THAT(rig.handler->errors(),
                ElementsAre("The Trezor device is now in an inconsistent state.\n\nYou may have "
                            "to unplug the device and plug it back in and restart what you were "
                            "doing."));
    // Checked before wait(), so the test first shows that the loop has been ended and then reads
    // its exit code.
    EXPECT_FALSE(loop->is_running());
    EXPECT_EQ(loop->wait(), 3);
}

TEST(TrezorClient, IdleSessionsAreClearedOnceAndBusyOnesNever) {
    DeviceRig rig;
    // Counts the lock messages the device received; each cleared session adds one.
    const auto cleared = [&] { return rig.fake.record().lock_device; };
    rig.client->timeout(999.0); // used at 1000: not idle
    EXPECT_EQ(cleared(), 0);
    const int initialised = rig.fake.record().initialize;
    // The argument is the moment before which a client counts as idle: last used at 1000, it is
    // idle for 1001 but was not for 999. Clearing sends a lock and then a fresh initialize, hence
    // both counters.
    rig.client->timeout(1001.0);
    EXPECT_EQ(cleared(), 1);
    EXPECT_EQ(rig.fake.record().initialize, initialised + 1);
    // The session was already cleared and the client has not been used since, so even a much later
    // limit sends nothing more.
    rig.client->timeout(5000.0);
    EXPECT_EQ(cleared(), 1);
    rig.clock = 1010.0;
    // Marks the client as used at 1010, which makes it eligible again; 1011 then clears it a
    // second time.
    rig.client->used();
    rig.client->timeout(1011.0);
    EXPECT_EQ(cleared(), 2);
    rig.client->close(); // an idle client's close clears whatever the time-out left
    EXPECT_EQ(cleared(), 3);
}

TEST(TrezorClient, APromptNeverHoldsTheManager) {
    FakeTrezorConfig config;
    config.pin_protection = true;
    DeviceRig rig(config);
    rig.handler->answer_pins({"1234"});
    // Set before the flow starts, so that the PIN prompt is certain to block.
    rig.handler->hold();

    zelvar::test::TempDir tmp;
    auto settings = zelvar::SimpleConfig::create({{"zelvar_path", (tmp.path() / "d").string()}}, {},
                                                 [] { return std::optional<fs::path>(); });
    // Reports no HID support, so devices plugged into the machine running the test cannot change
    // the result of the scan.
    struct NoHid : zelvar::HidBackend {
        bool available() override { return false; }
        std::vector<zelvar::HidDeviceEntry> enumerate() override { return {}; }
    };
    auto manager = std::make_shared<zelvar::DeviceMgr>(settings, std::make_shared<NoHid>(),
                                                       [&] { return rig.clock.load(); });
    const zelvar::Device device{"memory:0", -1, "FAKE0001", std::string("Trezor"), 0};
    // Keeps announcing the fake device at the path the rig's transport uses. A scan that did not
    // find it could make the manager drop the client.
    manager->register_enumerate_func([device] { return std::vector<zelvar::Device>{device}; });
    // Hands back the rig's ready-made client instead of opening the device, so the manager and the
    // test work on the same object.
    struct OnePlugin : zelvar::DevicePlugin {
        std::shared_ptr<zelvar::DeviceClient> client;
        std::string plugin_name() const override { return "trezor"; }
        std::string device_name() const override { return "Trezor"; }
        std::vector<zelvar::ProductKey> DEVICE_IDS() const override { return {"Trezor"}; }
        std::shared_ptr<zelvar::DeviceClient>
        create_client(const zelvar::Device&, std::shared_ptr<zelvar::DeviceHandler>) override {
            return client;
        }
    } plugin;
    plugin.client = rig.client;
    ASSERT_EQ(manager->create_client(device, rig.handler, plugin), rig.client);

    auto flow =
        std::async(std::launch::async, [&] { return rig.client->get_xpub("m/0'", "standard"); });
    // Run and scan must start only once the prompt is open; otherwise they might finish before the
    // flow blocks and prove nothing.
    rig.handler->wait_for_pin_prompt();
    rig.clock = 1e9; // long idle by the clock: only the flow keeps it alive
    auto run = std::async(std::launch::async, [&] { manager->run(); });
    auto scan = std::async(std::launch::async, [&] { return manager->scan_devices().size(); });
    const auto guard = std::chrono::seconds(20);
    // Expectations rather than assertions: if one fails, the test still gets to release(). Leaving
    // early would hang, because the future of an std::async call waits for its thread when
    // destroyed, and that thread would still be held at the prompt.
    EXPECT_EQ(run.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(scan.wait_for(guard), std::future_status::ready);
    // Closing (the manager's clean-up, also under hid_lock) does not wait for the prompt either.
    auto closing = std::async(std::launch::async, [&] { rig.client->close(); });
    EXPECT_EQ(closing.wait_for(guard), std::future_status::ready);
    rig.handler->release();
    // close() was called while the prompt was open, yet the flow still runs to its end and returns
    // the right key.
    EXPECT_EQ(flow.get(), V1_M0H);
    EXPECT_EQ(scan.get(), 1u);
    EXPECT_EQ(rig.fake.record().lock_device, 0); // the busy client was not timed out
    EXPECT_EQ(manager->client_lookup("FAKE0001"), rig.client);
}

TEST(TrezorClient, RecoveryWords) {
    {
        FakeTrezorConfig config;
        config.initialized = false;
        config.recovery_words = 3;
        DeviceRig rig(config);
        rig.handler->answer_words({"abandon", "ability", "able"});
        rig.client->recover_device(hw::RecoveryDeviceType::ScrambledWords, {});
        // The total of 24 in the prompt does not follow the number of words the device really asks
        // for, which is three here.
        EXPECT_THAT(rig.handler->prompts(),
                    ElementsAre("Step 1/24.  Enter seed word as explained on your Trezor:",
                                "Step 2/24.  Enter seed word as explained on your Trezor:",
                                "Step 3/24.  Enter seed word as explained on your Trezor:"));
        EXPECT_THAT(rig.fake.record().words, ElementsAre("abandon", "ability", "able"));
        EXPECT_TRUE(rig.client->is_initialized());
    }
    {
        FakeTrezorConfig config;
        config.recovery_words = 3;
        DeviceRig rig(config);
        // The second answer is empty, so the user gives up at step two. Only the first word may
        // have reached the device.
        rig.handler->answer_words({"abandon", ""});
        EXPECT_THROW(rig.client->recover_device(hw::RecoveryDeviceType::ScrambledWords, {}),
                     zelvar::UserCancelled);
        EXPECT_THAT(rig.fake.record().words, ElementsAre("abandon"));
        EXPECT_EQ(rig.fake.record().message_ids.back(), 20); // Cancel told the device
    }
    {
        FakeTrezorConfig config;
        config.recovery_words = 4;
        config.recovery_word_type = 1; // the 9-position matrix
        DeviceRig rig(config);
        // The digit is sent on and the 'x' cancels, so two prompts are recorded but only one entry
        // arrives.
        rig.handler->answer_matrix({"5", "x"});
        EXPECT_THROW(rig.client->recover_device(hw::RecoveryDeviceType::Matrix, {}),
                     zelvar::UserCancelled);
        EXPECT_THAT(rig.handler->prompts(), ElementsAre("9", "9"));
        EXPECT_THAT(rig.fake.record().words, ElementsAre("5"));
    }
}

TEST(TrezorClient, SetUpAndSettings) {
    FakeTrezorConfig config;
    config.initialized = false;
    DeviceRig rig(config);
    hw::ResetDeviceOptions options;
    options.label = "fresh";
    rig.client->reset_device(options);
    // Asserted before the element is read below. The device asks for host entropy once and must
    // get 32 bytes.
    ASSERT_EQ(rig.fake.record().entropy.size(), 1u);
    EXPECT_EQ(rig.fake.record().entropy[0].size(), 32u);
    EXPECT_TRUE(rig.client->is_initialized());
    EXPECT_EQ(rig.client->label(), "fresh");

    // Each toggle reads the device's present state, so the same call first enables passphrases and
    // then disables them.
    rig.client->toggle_passphrase();
    rig.client->toggle_passphrase();
    // The answers are used in pairs, a new PIN and its repeat: 1111 for the first call and 2222
    // for the second.
    rig.handler->answer_pins({"1111", "1111", "2222", "2222"});
    // With false the wording depends on whether the device already has a PIN: the first call sets
    // one, the second changes it. Passing true removes it.
    rig.client->set_pin(false);
    rig.client->set_pin(false);
    rig.client->set_pin(true);
    rig.client->wipe_device();
    EXPECT_FALSE(rig.client->is_initialized());
    EXPECT_EQ(rig.client->label(), "fresh");
    const auto shown = rig.handler->shown();
    // Skips the two messages shown before the first toggle, so the comparison covers the settings
    // operations alone.
    EXPECT_THAT(std::vector<std::string>(shown.begin() + 2, shown.end()),
                ElementsAre("Confirm on your Trezor device to enable passphrases",
                            "Confirm on your Trezor device to disable passphrases",
                            "Confirm on your Trezor device to set a PIN",
                            "Confirm on your Trezor device to change your PIN",
                            "Confirm on your Trezor device to disable PIN protection",
                            "Confirm on your Trezor that you want to wipe it clean"));
}

// ---------------------------------------------------------------------------------------------
// Signing

using zelvar::test::sign_tx_case;

TEST(TrezorClient, SigningStreamsEveryPreviousTransaction) {
    DeviceRig rig;
    const auto c = sign_tx_case(3, 4);
    const auto result = rig.client->sign_tx("Bcash", c.inputs, c.outputs, {}, c.prev_txes);
    // The sizes are asserted because the loops and index reads below would run past the end of a
    // shorter list.
    ASSERT_EQ(result.signatures.size(), 3u);
    for (const auto& signature : result.signatures)
        EXPECT_TRUE(zelvar::parse_der_signature(signature).has_value());
    const auto record = rig.fake.record();
    ASSERT_EQ(record.prev_txids.size(), 3u);
    ASSERT_EQ(record.inputs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Previous transactions have to arrive in the order of the inputs that spend them, each
        // under the id its input names.
        EXPECT_EQ(record.prev_txids[i], c.inputs[i].prev_hash);
        EXPECT_EQ(record.inputs[i].address_n, c.inputs[i].address_n);
        // With three inputs i % 4 is 0, 1 and 2, giving 10000, 10001 and 10002. As the amounts
        // differ, a swapped input would show.
        EXPECT_EQ(record.inputs[i].amount, 10000u + i % 4);
    }
    ASSERT_EQ(record.outputs.size(), 2u);
    EXPECT_EQ(record.outputs[0].address, "1BoatSLRHtKNngkdXEeobR76b53LETtpyT");
    // The second output is recognised by its key path rather than by an address, so the path must
    // reach the device unchanged.
    EXPECT_EQ(record.outputs[1].address_n, c.outputs[1].address_n);
    EXPECT_EQ(rig.handler->shown().back(),
              "Confirm the total amount spent and the transaction fee on your Trezor device");
}

TEST(TrezorClient, SigningRefusesRequestsForWhatTheSignerDoesNotHold) {
    for (auto fault : {FakeTrezorFault::BadRequestIndex, FakeTrezorFault::UnknownPrevHash,
                       FakeTrezorFault::BadSignatureIndex}) {
        DeviceRig rig;
        const auto c = sign_tx_case(2, 2);
        rig.fake.set_fault({fault});
        try {
            rig.client->sign_tx("Bcash", c.inputs, c.outputs, {}, c.prev_txes);
            ADD_FAILURE() << fault;
        } catch (const std::runtime_error& e) {
            // A wrong request index and an unknown previous hash share one message, as both ask
            // for an input the signer does not have. Only a signature for a wrong index has its
            // own text.
            EXPECT_THAT(e.what(), fault == FakeTrezorFault::BadSignatureIndex
                                      ? HasSubstr("signature for an unknown input")
                                      : HasSubstr("device asked for an unknown input"))
                << fault;
        }
        // The exchange was cancelled: the device answers the next operation.
        EXPECT_EQ(rig.client->get_xpub("m/0'", "standard"), V1_M0H) << fault;
    }
    // A previous transaction that does not hash to its id is the device's refusal.
    DeviceRig rig;
    auto c = sign_tx_case(1, 2);
    // The lock time is part of the bytes that are hashed, so changing it breaks the match with the
    // id while the entry can still be found under that id.
    c.prev_txes[0].second.lock_time = 7;
    EXPECT_THROW(rig.client->sign_tx("Bcash", c.inputs, c.outputs, {}, c.prev_txes),
                 std::runtime_error);
}

} // namespace
