// The wallet-creation flow, driven headless by a scripted page interface: which pages follow
// each answer, which texts a page refuses, what is stored and when, and that imported secrets
// reach the disk only encrypted.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <system_error>
#include <thread>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/wallet/base_wizard.h"
#include "zelvar/wallet/bip38.h"
#include "zelvar/wallet/mnemonic.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace fs = std::filesystem;
namespace zelvar {
namespace {

using zelvar::test::TempDir;

// One expected page and what the user does on it.
struct Step {
    std::string page;
    // Compared only when set, so a test can leave out titles it does not care about.
    std::optional<std::string> title_;
    // Ignored when the outcome is back or cancel, because those leave the page by an exception
    // before the answer is used.
    WizardArgs answer_;
    enum class Outcome { answer, back, cancel } outcome = Outcome::answer;
    std::vector<std::string> refused_;

    Step& title(std::string t) {
        title_ = std::move(t);
        return *this;
    }
    template <class... A> Step& answer(A... a) {
        // The argument's type picks the variant's alternative, which is why the tests write
        // std::string(...) and int64_t(...) instead of bare literals.
        answer_ = {WizardValue(a)...};
        return *this;
    }
    Step& back() {
        outcome = Outcome::back;
        return *this;
    }
    Step& cancel() {
        outcome = Outcome::cancel;
        return *this;
    }
    // An answer known only once earlier pages ran.
    Step& answer_with(std::function<WizardArgs()> fn) {
        // The function runs when the page is shown, and its result replaces any fixed answer.
        answer_fn_ = std::move(fn);
        return *this;
    }
    std::function<WizardArgs()> answer_fn_;
    // A text the page's own test must refuse (Next stays disabled).
    Step& refuses(std::string text) {
        refused_.push_back(std::move(text));
        return *this;
    }
};

class ScriptedWizardUi : public WizardUi {
  public:
    // The returned reference stays valid while more steps are added, because growing a deque at
    // its end does not move its elements. It ends when the page has been played and the step is
    // popped.
    Step& expect(std::string page) {
        script_.emplace_back();
        script_.back().page = std::move(page);
        return script_.back();
    }

    // Set by Flow after construction: the wizard needs the interface to be built, so the interface
    // cannot receive the wizard in its own constructor.
    BaseWizard* wizard = nullptr;
    // Stays null except in the hardware tests.
    WizardPlugins* plugins_ = nullptr;
    // Titles of the pages shown, "page: title".
    std::vector<std::string> shown;
    std::vector<std::string> errors;
    std::vector<std::string> unexpected;
    int terminated = 0;
    bool closed = false;
    // What the BIP38 prompt answers with; cancelled when absent.
    std::optional<std::string> bip38_password;
    // Called after each page is answered (e.g. to look at the file on disk).
    std::function<void(const std::string&)> after_page;

    bool finished() const { return script_.empty(); }

    void choice_dialog(const std::string& title, const std::string&,
                       const std::vector<WizardChoice>& choices, RunNext run_next,
                       std::optional<ExtraButton>) override {
        // A device choice carries a name and a DeviceInfo, but a script gives just the name. The
        // lambda finds the offered choice of that name and passes both parts on. Plain answers
        // such as "standard" match no pair and go through unchanged.
        page("choice_dialog", title, nullptr, run_next, [&](WizardArgs a) {
            // A pair value passes as two arguments.
            for (const WizardChoice& c : choices)
                if (auto* p = std::get_if<std::pair<std::string, DeviceInfo>>(&c.value);
                    p != nullptr && a.size() == 1 && std::get<std::string>(a[0]) == p->first)
                    return WizardArgs{p->first, p->second};
            return a;
        });
    }
    void multisig_dialog(RunNext run_next) override { page("multisig_dialog", "", {}, run_next); }
    void add_xpub_dialog(const std::string& title, const std::string&, TextTest is_valid,
                         RunNext run_next, bool) override {
        page("add_xpub_dialog", title, is_valid, run_next);
    }
    void add_cosigner_dialog(RunNext run_next, int index, TextTest is_valid) override {
        // The cosigner index takes the place of the title, so a script can check it with
        // title("1").
        page("add_cosigner_dialog", std::to_string(index), is_valid, run_next);
    }
    void restore_seed_dialog(RunNext run_next, TextTest test) override {
        page("restore_seed_dialog", "", test, run_next);
    }
    void show_seed_dialog(RunNext run_next, const std::string& seed_text) override {
        // Stored before the page is played, so that a later answer_with can retype the generated
        // seed.
        last_seed = seed_text;
        page("show_seed_dialog", "", {}, run_next);
    }
    void confirm_seed_dialog(RunNext run_next, TextTest test) override {
        page("confirm_seed_dialog", "", test, run_next);
    }
    void line_dialog(RunNext run_next, const std::string& title, const std::string&,
                     const std::string&, TextTest test,
                     const std::optional<std::string>&) override {
        page("line_dialog", title, test, run_next);
    }
    void derivation_path_dialog(RunNext run_next, const std::string& title, const std::string&,
                                const std::string& default_, TextTest test,
                                const std::optional<std::string>&, const std::string& passphrase,
                                bool) override {
        // Both values are recorded before the page is played and can be examined even if the step
        // cancels.
        last_derivation_default = default_;
        last_scan_passphrase = passphrase;
        page("derivation_path_dialog", title, test, run_next);
    }
    void show_xpub_dialog(const std::string& xpub, RunNext run_next) override {
        page("show_xpub_dialog", xpub, {}, run_next);
    }
    void request_password(RunNext run_next) override {
        // The title records which button the password page would offer, so a script can check
        // whether the wizard allowed going back at that point.
        page("request_password", wizard->can_go_back() ? "Back" : "Cancel", {}, run_next);
    }
    void confirm_dialog(const std::string& title, const std::string& message, RunNext run_next,
                        std::optional<ExtraButton>) override {
        last_message = message;
        page("confirm_dialog", title, {}, run_next);
    }
    void waiting_dialog(std::function<void()> task, const std::string&) override {
        // The task really runs on another thread, as it would behind a progress window. An
        // exception leaving a thread would end the process, so it is turned into an error entry
        // here. The join makes the call blocking, and the error list needs no lock because the
        // caller is waiting.
        std::thread worker([&] {
            try {
                task();
            } catch (const std::exception& e) {
                errors.push_back(std::string("task: ") + e.what());
            }
        });
        worker.join();
    }
    void show_error(const std::string& message) override { errors.push_back(message); }
    void terminate() override { ++terminated; }
    std::optional<std::map<std::string, std::pair<std::string, std::string>>>
    bip38_prompt_for_pw(const std::vector<std::string>& keys) override {
        shown.push_back("bip38_prompt_for_pw");
        if (!bip38_password)
            return std::nullopt;
        std::map<std::string, std::pair<std::string, std::string>> out;
        // One key that does not decrypt makes the whole prompt count as cancelled; no partial
        // result is returned. The same password is tried for all keys.
        for (const std::string& key : keys) {
            auto d = bip38_decrypt(key, *bip38_password, false);
            if (!d || d->wrong_password)
                return std::nullopt;
            out[key] = {d->wif, d->address ? d->address->to_ui_string() : ""};
        }
        return out;
    }
    WizardPlugins* plugins() override { return plugins_; }

    std::string last_seed;
    std::string last_message;
    std::string last_derivation_default;
    std::string last_scan_passphrase;

  private:
    // Every scripted page passes through here. The first callback plays the page and returns the
    // answer or throws GoBack or UserCancelled, the second hands the answer to the wizard's next
    // action, and the third records that the window closed. Leaving the throwing to
    // run_wizard_page's callback lets the wizard's own back and cancel handling be exercised.
    void page(const std::string& name, const std::string& title, const TextTest& test,
              const RunNext& run_next, const std::function<WizardArgs(WizardArgs)>& shape = {}) {
        run_wizard_page(
            *wizard,
            [&]() -> WizardArgs {
                shown.push_back(name + ": " + title);
                // A page nobody scripted is noted and cancelled, so a flow that takes a wrong turn
                // ends instead of reading from an empty queue. Flow::run then reports it.
                if (script_.empty()) {
                    unexpected.push_back(name + ": " + title);
                    throw UserCancelled();
                }
                // Copied before the pop, which destroys the queued step; the copy can also take
                // the computed answer.
                Step step = script_.front();
                script_.pop_front();
                // EXPECT is needed here because a fatal ASSERT returns void, which a lambda
                // returning WizardArgs cannot do.
                EXPECT_EQ(step.page, name) << "title " << title;
                if (step.title_) {
                    EXPECT_EQ(*step.title_, title);
                }
                // Refusals are checked before the outcome, so a step may both refuse a text and go
                // back. On a page without a test this passes without proving anything.
                for (const std::string& r : step.refused_)
                    EXPECT_FALSE(test && test(r)) << name << " accepted " << r;
                if (step.outcome == Step::Outcome::back)
                    throw GoBack();
                if (step.outcome == Step::Outcome::cancel)
                    throw UserCancelled();
                if (step.answer_fn_)
                    step.answer_ = step.answer_fn_();
                // A real page enables Next only for an accepted text, so a scripted answer must
                // pass the same test. Only a leading string is checked; flags after it are not
                // text.
                if (test && !step.answer_.empty())
                    if (auto* text = std::get_if<std::string>(&step.answer_[0])) {
                        EXPECT_TRUE(test(*text)) << name << " refused " << *text;
                    }
                return shape ? shape(step.answer_) : step.answer_;
            },
            [&](WizardArgs a) {
                // Runs before the next action, so a hook sees storage and disk as they were while
                // this page was open, not what its answer leads to.
                if (after_page)
                    after_page(name);
                run_next(std::move(a));
            },
            [&] { closed = true; });
    }

    std::deque<Step> script_;
};

// The order of the members matters. The path and config need the directory, the storage needs the
// path, and the wizard needs all of the later ones. Destruction runs in reverse, so the wizard
// goes before the interface it refers to and the directory goes last.
struct Flow {
    TempDir dir;
    fs::path path = dir / "default_wallet";
    std::shared_ptr<SimpleConfig> config = zelvar::test::temp_config(dir);
    std::shared_ptr<WalletStorage> storage = std::make_shared<WalletStorage>(path);
    ScriptedWizardUi ui;
    BaseWizard wizard{config, storage, ui};

    Flow() { ui.wizard = &wizard; }
    // Pages are answered within the call, so on return the script must be used up and no extra
    // page may have come. A script is therefore also a check that no further question was asked.
    void run() {
        wizard.run("new");
        EXPECT_TRUE(ui.finished()) << "pages left unanswered";
        // The message is evaluated only on failure, when the list has a first element; front() on
        // an empty vector would be undefined.
        EXPECT_TRUE(ui.unexpected.empty()) << ui.unexpected.front();
    }
    // Works for unencrypted wallets only, since the raw file has to be JSON.
    nlohmann::json on_disk() const { return nlohmann::json::parse(zelvar::test::read_file(path)); }
};

// Takes the first chain of each of the first three valid entries, which gives distinct keys for
// the cosigners. at() throws if the vector file has another shape.
std::vector<std::string> bip32_xpubs(const nlohmann::json& v) {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i)
        out.push_back(v.at("valid").at(i).at("chains").at(0).at("xpub").get<std::string>());
    return out;
}

TEST(WizardMultisig, TwoOfThreeStoresTypeFirstAndKeysAtEnd) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "bip32.json");
    const auto xpubs = bip32_xpubs(v);
    Flow f;
    // The title carries the file name from Flow::path.
    f.ui.expect("choice_dialog").title("Create default_wallet").answer(std::string("multisig"));
    f.ui.expect("multisig_dialog").answer(int64_t(2), int64_t(3));
    f.ui.expect("choice_dialog")
        .title("Add cosigner (1 of 3)")
        .answer(std::string("restore_from_key"));
    f.ui.expect("add_cosigner_dialog").title("1").refuses("not a key").answer(xpubs[0]);
    // The wallet's own extended key is shown once, after the first cosigner, so that it can be
    // given to the others. The second and third lead straight on to the next step.
    f.ui.expect("show_xpub_dialog").title(xpubs[0]);
    f.ui.expect("choice_dialog")
        .title("Add cosigner (2 of 3)")
        .answer(std::string("restore_from_key"));
    f.ui.expect("add_cosigner_dialog").answer(xpubs[1]);
    f.ui.expect("choice_dialog")
        .title("Add cosigner (3 of 3)")
        .answer(std::string("restore_from_key"));
    f.ui.expect("add_cosigner_dialog").answer(xpubs[2]);
    // Optionals tell "the hook never ran" from a false or empty answer; the comparisons below fail
    // if the page was not reached.
    std::optional<bool> back_after_first;
    std::optional<nlohmann::json> type_at_first_cosigner;
    f.ui.after_page = [&](const std::string& page) {
        // The hook fires for three cosigner pages but keeps the first reading, since the claim is
        // that the type is in storage before the first key is accepted.
        if (page == "add_cosigner_dialog" && !type_at_first_cosigner)
            type_at_first_cosigner = f.storage->get("wallet_type");
        if (page == "show_xpub_dialog")
            back_after_first = f.wizard.can_go_back();
    };
    f.run();
    // Once the first key has been shown, the wizard must not let the user go back past it.
    EXPECT_EQ(back_after_first, false);
    EXPECT_EQ(type_at_first_cosigner, nlohmann::json("2of3"));
    EXPECT_EQ(f.ui.terminated, 1);
    const auto disk = f.on_disk();
    EXPECT_EQ(disk.at("wallet_type"), "2of3");
    // Cosigner keys are stored from "x1/" to "x3/" in the order they were entered.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(disk.at("x" + std::to_string(i + 1) + "/").at("xpub"), xpubs[i]);
    ASSERT_TRUE(f.wizard.wallet);
    EXPECT_FALSE(f.wizard.wallet->get_receiving_addresses().empty());
}

// A refused cosigner shows an error and returns to the same "2 of 2" choice. The count must not
// advance and the first key must not be lost, so after two refusals and a cancel one keystore is
// still there.
TEST(WizardMultisig, RefusedCosignersReturnToTheChoiceKeepingTheCollected) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "bip32.json");
    const auto xpubs = bip32_xpubs(v);
    const std::string old_seed =
        "powerful random nobody notice nothing important anyway look away hidden message over";
    // Guards the premise: if the phrase were of another kind, the refusal below would come from a
    // different rule.
    ASSERT_EQ(mnemonic::seed_type_name(old_seed), "old");
    Flow f;
    f.ui.expect("choice_dialog").answer(std::string("multisig"));
    f.ui.expect("multisig_dialog").answer(int64_t(2), int64_t(2));
    f.ui.expect("choice_dialog").answer(std::string("restore_from_key"));
    f.ui.expect("add_cosigner_dialog").answer(xpubs[0]);
    f.ui.expect("show_xpub_dialog");
    // The same key again.
    f.ui.expect("choice_dialog")
        .title("Add cosigner (2 of 2)")
        .answer(std::string("restore_from_key"));
    f.ui.expect("add_cosigner_dialog").answer(xpubs[0]);
    // An old-format seed has no extended key.
    f.ui.expect("choice_dialog")
        .title("Add cosigner (2 of 2)")
        .answer(std::string("restore_from_seed"));
    f.ui.expect("restore_seed_dialog").answer(old_seed, false, false);
    f.ui.expect("choice_dialog").title("Add cosigner (2 of 2)").cancel();
    f.run();
    ASSERT_EQ(f.ui.errors.size(), 2u);
    EXPECT_EQ(f.ui.errors[0], "Error: duplicate master public key");
    EXPECT_EQ(f.ui.errors[1], "Cannot add this cosigner: old-format seeds cannot be used in a "
                              "multi-signature wallet.");
    ASSERT_EQ(f.wizard.keystores.size(), 1u);
    EXPECT_EQ(f.wizard.keystores[0]->get_master_public_key(), xpubs[0]);
}

// With one cosigner the flow must end right after the key is shown. A further choice page would be
// unscripted and fail in run.
TEST(WizardMultisig, OneOfOneAsksForNoSecondCosigner) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "bip32.json");
    const auto xpubs = bip32_xpubs(v);
    Flow f;
    f.ui.expect("choice_dialog").answer(std::string("multisig"));
    f.ui.expect("multisig_dialog").answer(int64_t(1), int64_t(1));
    f.ui.expect("choice_dialog").answer(std::string("restore_from_key"));
    f.ui.expect("add_cosigner_dialog").answer(xpubs[0]);
    f.ui.expect("show_xpub_dialog");
    f.run();
    EXPECT_EQ(f.ui.terminated, 1);
    const auto disk = f.on_disk();
    EXPECT_TRUE(disk.contains("x1/"));
    EXPECT_FALSE(disk.contains("x2/"));
}

// No password page is scripted, so asking for one would fail the test: a master public key holds
// no secret to protect.
TEST(WizardStandard, XpubStoresNoSeedKindAndAsksNoPassword) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "bip32.json");
    const auto xpubs = bip32_xpubs(v);
    Flow f;
    f.ui.expect("choice_dialog").answer(std::string("standard"));
    f.ui.expect("choice_dialog").title("Keystore").answer(std::string("restore_from_seed"));
    // Back from the seed page, then a master key instead: the seed kind is not kept.
    f.ui.expect("restore_seed_dialog").refuses("not a seed at all").back();
    f.ui.expect("choice_dialog").title("Keystore").answer(std::string("restore_from_key"));
    f.ui.expect("add_xpub_dialog").title("Create keystore from a master key").answer(xpubs[1]);
    f.run();
    const auto disk = f.on_disk();
    // The user looked at the seed page first, and that visit must leave no trace in the file.
    EXPECT_FALSE(disk.contains("seed_type"));
    EXPECT_EQ(disk.at("keystore").at("xpub"), xpubs[1]);
    EXPECT_TRUE(f.wizard.wallet->is_watching_only());
}

TEST(WizardStandard, NewSeedWithExtensionIsShownRetypedAndConfirmed) {
    Flow f;
    f.ui.expect("choice_dialog").answer(std::string("standard"));
    f.ui.expect("choice_dialog").answer(std::string("create_standard_seed"));
    // True asks for a seed extension, which is why the next page is the line dialog.
    f.ui.expect("show_seed_dialog").answer(true);
    f.ui.expect("line_dialog").title("Seed extension").answer(std::string("my words"));
    // The retyped seed is checked against the one shown.
    f.ui.expect("confirm_seed_dialog").refuses("abandon abandon abandon").answer_with([&] {
        return WizardArgs{f.ui.last_seed};
    });
    f.ui.expect("line_dialog")
        .title("Confirm Seed Extension")
        .refuses("other words")
        .answer(std::string("my words"));
    // No password and no encryption. The file stays plain JSON, which the on_disk call at the end
    // relies on.
    f.ui.expect("request_password").title("Cancel").answer(std::monostate(), false);
    f.run();
    ASSERT_EQ(f.wizard.keystores.size(), 1u);
    const auto expected = keystore::from_seed(f.ui.last_seed, std::string("my words"));
    EXPECT_EQ(f.wizard.keystores[0]->get_master_public_key(), expected->get_master_public_key());
    // Comparing with the key of the bare seed proves that the extension was really used and not
    // just asked for.
    EXPECT_NE(f.wizard.keystores[0]->get_master_public_key(),
              keystore::from_seed(f.ui.last_seed, std::nullopt)->get_master_public_key());
    EXPECT_EQ(f.on_disk().at("seed_type"), "bip39");
}

// For a phrase valid in both formats, the user's BIP39 flag must decide. If detection won instead,
// the path page would not follow or the final key would differ from the one derived as BIP39.
TEST(WizardStandard, ForcedBip39UsesTheBip44PathEvenForAFamilySeed) {
    // A phrase that checks out both as BIP39 and as the family format, searched over the last
    // two words of a fixed start.
    const Mnemonic english("en");
    const auto& words = english.wordlist();
    std::string phrase;
    // Both loops stop at the first hit, as phrase is then no longer empty. A twelve-word BIP39
    // phrase has a 4-bit checksum, so about one candidate in 16 passes that half of the test.
    for (size_t i = 0; i < words.size() && phrase.empty(); ++i)
        for (size_t j = 0; j < words.size() && phrase.empty(); ++j) {
            std::string p = "legal winner thank year wave sausage worth useful legal winner " +
                            words[i] + " " + words[j];
            if (mnemonic::is_bip39_seed(p) && mnemonic::is_mavrin_seed(p))
                phrase = p;
        }
    ASSERT_FALSE(phrase.empty());
    Flow f;
    f.ui.expect("choice_dialog").answer(std::string("standard"));
    f.ui.expect("choice_dialog").answer(std::string("restore_from_seed"));
    // The first flag forces BIP39 and the second asks for a seed extension. Here only BIP39 is
    // forced, so the path page comes next.
    f.ui.expect("restore_seed_dialog").answer(phrase, true, false);
    f.ui.expect("derivation_path_dialog")
        .title("Derivation for standard wallet")
        .refuses("m/x")
        .answer(std::string("m/44'/145'/0'"));
    // The flag after the password asks for an encrypted file, which is_encrypted confirms below.
    f.ui.expect("request_password").answer(std::string("pw"), true);
    f.run();
    EXPECT_EQ(f.ui.last_derivation_default, "m/44'/145'/0'");
    const auto bip39 = keystore::from_seed(phrase, std::nullopt, "bip39", "m/44'/145'/0'");
    EXPECT_EQ(f.wizard.keystores[0]->get_master_public_key(), bip39->get_master_public_key());
    EXPECT_EQ(f.wizard.password, "pw");
    EXPECT_TRUE(f.storage->is_encrypted());
}

TEST(WizardStandard, Bip39ExtensionReachesTheDerivationScan) {
    const std::string abandon = "abandon abandon abandon abandon abandon abandon abandon abandon "
                                "abandon abandon abandon about";
    Flow f;
    f.ui.expect("choice_dialog").answer(std::string("standard"));
    f.ui.expect("choice_dialog").answer(std::string("restore_from_seed"));
    f.ui.expect("restore_seed_dialog").answer(abandon, true, true);
    f.ui.expect("line_dialog").title("Seed extension").answer(std::string("ext"));
    // Cancelling is enough, because the passphrase was recorded as the page was requested.
    f.ui.expect("derivation_path_dialog").cancel();
    f.run();
    EXPECT_EQ(f.ui.last_scan_passphrase, "ext");
}

// Imported keys: the password page comes before anything is written.
struct ImportCase {
    const char* name;
    bool cancel_password;
    // Empty only in the cancel case, where the test returns before using it.
    std::optional<std::string> password;
};

class WizardImport : public ::testing::TestWithParam<ImportCase> {};

TEST_P(WizardImport, KeysReachTheDiskOnlyEncrypted) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "bip38.json");
    if (!is_bip38_available(false))
        GTEST_SKIP() << "no BIP38";
    // Only vectors sharing one passphrase and made without EC multiplication are kept, because the
    // scripted prompt answers with a single password for all keys.
    std::vector<nlohmann::json> plain;
    for (const auto& vec : v.at("vectors"))
        if (!vec.at("ec_multiply").get<bool>() && vec.at("passphrase") == "TestingOneTwoThree")
            plain.push_back(vec);
    ASSERT_GE(plain.size(), 2u);
    // One key is entered in plain form and the other encrypted, so that both the typed secret and
    // the one recovered from BIP38 are followed to the disk.
    const std::string wif = plain[1].at("wif");
    const std::string bip38 = plain[0].at("encrypted");
    const ImportCase& c = GetParam();
    Flow f;
    f.ui.bip38_password = "TestingOneTwoThree";
    f.ui.expect("choice_dialog").answer(std::string("imported"));
    f.ui.expect("add_xpub_dialog")
        .title("Import Bitcoin Addresses")
        .refuses("nonsense")
        .answer(wif + "\n" + bip38);
    // Kept as a reference because the outcome depends on the case. "Cancel" also shows that the
    // wizard cannot step back from here.
    auto& pw = f.ui.expect("request_password").title("Cancel");
    if (c.cancel_password)
        pw.cancel();
    else
        pw.answer(c.password ? WizardValue(*c.password) : WizardValue(), true);
    // Checked after each answered page and not just at the end, so that a plain file written early
    // and encrypted later would still be caught. The second search is for the decrypted form of
    // the BIP38 key.
    f.ui.after_page = [&](const std::string&) {
        if (!fs::exists(f.path))
            return;
        const std::string bytes = zelvar::test::read_file(f.path);
        EXPECT_EQ(bytes.find(wif), std::string::npos);
        EXPECT_EQ(bytes.find(plain[0].at("wif").get<std::string>()), std::string::npos);
    };
    f.run();
    if (c.cancel_password) {
        // Cancelling the password must leave no file at all, not even an empty wallet.
        EXPECT_FALSE(fs::exists(f.path));
        return;
    }
    ASSERT_TRUE(fs::exists(f.path));
    const std::string bytes = zelvar::test::read_file(f.path);
    EXPECT_EQ(bytes.find(wif), std::string::npos);
    EXPECT_EQ(bytes.find(plain[0].at("wif").get<std::string>()), std::string::npos);
    // A new storage object reads what is really on disk. It has to be decrypted before a wallet is
    // built on it; the two addresses then show that both keys arrived.
    auto reopened = std::make_shared<WalletStorage>(f.path);
    EXPECT_TRUE(reopened->is_encrypted());
    reopened->decrypt(*c.password);
    EXPECT_EQ(Wallet(reopened)->get_receiving_addresses().size(), 2u);
    EXPECT_EQ(f.ui.terminated, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, WizardImport,
                         ::testing::Values(ImportCase{"cancel", true, std::nullopt},
                                           ImportCase{"password", false, "secret"}),
                         [](const auto& info) { return std::string(info.param.name); });

// bip38_password is left unset, so the prompt answers as cancelled. The import page has to open
// again and nothing may be written.
TEST(WizardImportBip38, CancelledPromptReturnsToTheImportPage) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "bip38.json");
    if (!is_bip38_available(false))
        GTEST_SKIP() << "no BIP38";
    const std::string bip38 = v.at("vectors").at(0).at("encrypted");
    Flow f;
    f.ui.expect("choice_dialog").answer(std::string("imported"));
    f.ui.expect("add_xpub_dialog").answer(bip38);
    f.ui.expect("add_xpub_dialog").title("Import Bitcoin Addresses").cancel();
    f.run();
    EXPECT_FALSE(fs::exists(f.path));
}

// Addresses hold no secret, so the flow ends without a password page; one would be unscripted and
// fail.
TEST(WizardImport, AddressListWritesAWatchingWalletWithoutPassword) {
    Flow f;
    const std::string address = "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";
    f.ui.expect("choice_dialog").answer(std::string("imported"));
    f.ui.expect("add_xpub_dialog").answer(address);
    f.run();
    ASSERT_TRUE(fs::exists(f.path));
    EXPECT_EQ(f.ui.terminated, 1);
    EXPECT_TRUE(Wallet(std::make_shared<WalletStorage>(f.path))->is_watching_only());
}

// Hardware devices.
class FakeHwPlugin : public BasePlugin, public WizardDevicePlugin {
  public:
    FakeHwPlugin(std::shared_ptr<SimpleConfig> config, bool io_error, bool xpub_fails)
        : BasePlugin(nullptr, std::move(config), "fakehw"), io_error_(io_error),
          xpub_fails_(xpub_fails) {}
    // Fails on the first setup only, like a device that was unplugged and is back on the next try.
    void setup_device(const DeviceInfo&, BaseWizard&) override {
        ++setups;
        if (io_error_ && setups == 1)
            throw std::system_error(std::make_error_code(std::errc::io_error), "read failed");
    }
    // Either refuses or returns an empty key; the cases below that reach this call use the
    // refusal.
    std::string get_xpub(const std::string&, const std::string&, const std::string&,
                         BaseWizard&) override {
        if (xpub_fails_)
            throw Error("device refused");
        return {};
    }
    int setups = 0;

  private:
    bool io_error_, xpub_fails_;
};

class FakeWizardPlugins : public WizardPlugins {
  public:
    explicit FakeWizardPlugins(std::shared_ptr<FakeHwPlugin> p) : plugin(std::move(p)) {}
    // Offers the one plugin given at construction, so the test and the wizard share the same
    // object.
    std::vector<HardwareSupport> get_hardware_support() override {
        return {{"fakehw", "Fake device", plugin}};
    }
    std::vector<DeviceInfo> unpaired_device_infos(BasePlugin&) override {
        // Counts the scans, which is how the tests tell a repeated search from a page that is
        // merely shown again.
        ++searches;
        return device_count > 0 ? std::vector<DeviceInfo>(device_count, device)
                                : std::vector<DeviceInfo>{};
    }
    void unpair_id(const std::string& id) override { unpaired.push_back(id); }
    std::shared_ptr<BasePlugin> find_plugin(const std::string&) override { return plugin; }

    std::shared_ptr<FakeHwPlugin> plugin;
    int device_count = 0;
    // "SERIAL1" is the id that the wizard is expected to unpair after a read error.
    DeviceInfo device{{"/dev/hidraw7", 0, "SERIAL1", {}, 0}, "My device", true};
    int searches = 0;
    std::vector<std::string> unpaired;
};

struct DeviceCase {
    const char* name;
    int devices;
    // The flags are passed to the fake plugin and choose the step that fails: setup or fetching
    // the key.
    bool io_error, xpub_fails;
};

class WizardHardware : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(WizardHardware, DeviceSearchAndErrors) {
    const DeviceCase& c = GetParam();
    Flow f;
    auto plugin = std::make_shared<FakeHwPlugin>(f.config, c.io_error, c.xpub_fails);
    FakeWizardPlugins plugins(plugin);
    plugins.device_count = c.devices;
    f.ui.plugins_ = &plugins;
    f.ui.expect("choice_dialog").answer(std::string("standard"));
    f.ui.expect("choice_dialog").answer(std::string("choose_hw_device"));
    if (c.devices == 0) {
        // Accepting the first message searches again and cancelling the second ends the flow,
        // which makes two searches.
        f.ui.expect("confirm_dialog").title("Hardware Keystore");
        f.ui.expect("confirm_dialog").title("Hardware Keystore").cancel();
        f.run();
        EXPECT_EQ(plugins.searches, 2);
        EXPECT_NE(f.ui.last_message.find("No hardware device detected."), std::string::npos);
        return;
    }
    // choice_dialog adds the DeviceInfo to this name before passing the answer on.
    f.ui.expect("choice_dialog").title("Hardware Keystore").answer(std::string("fakehw"));
    if (c.io_error) {
        // After the read error the device is unpaired and searched for again, so the same choice
        // returns instead of the flow ending.
        f.ui.expect("choice_dialog").title("Hardware Keystore").cancel();
        f.run();
        ASSERT_EQ(f.ui.errors.size(), 1u);
        EXPECT_NE(f.ui.errors[0].find("we will now re-pair with your device"), std::string::npos);
        EXPECT_EQ(plugins.unpaired, std::vector<std::string>{"SERIAL1"});
        EXPECT_EQ(plugins.searches, 2);
        return;
    }
    f.ui.expect("derivation_path_dialog").answer(std::string("m/44'/145'/0'"));
    f.run();
    // A refusal by the device is shown as its bare message, and neither a wallet nor a file may be
    // left behind.
    EXPECT_EQ(f.ui.errors, std::vector<std::string>{"device refused"});
    EXPECT_EQ(f.wizard.wallet, nullptr);
    EXPECT_FALSE(fs::exists(f.path));
}

INSTANTIATE_TEST_SUITE_P(Cases, WizardHardware,
                         ::testing::Values(DeviceCase{"no_device", 0, false, false},
                                           DeviceCase{"io_error", 1, true, false},
                                           DeviceCase{"xpub_fails", 1, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A wrong action name is a mistake in the code, not by the user, so it must reach the caller as
// logic_error and not become an error page.
TEST(WizardActions, UnknownActionIsAProgrammingError) {
    Flow f;
    EXPECT_THROW(f.wizard.run("no_such_action"), std::logic_error);
}

} // namespace
} // namespace zelvar
