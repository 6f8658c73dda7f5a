// Screens of the wallet wizard: each page is put in place and left there, the observer ending
// the page's wait at once.

#include <memory>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/fixtures/test_seed.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/toolkit/password_dialog.h"
#include "zelvar_gui/qt/wizard/derivation_dialog.h"
#include "zelvar_gui/qt/wizard/install_wizard.h"

namespace zelvar::qt::shots {

namespace {

// Puts wizard pages on screen with nobody there to answer them. page() makes a wizard over a file
// in one shared temporary folder, with an observer that throws UserCancelled as soon as a page is
// up, then runs the row's function and swallows the exception, so the page stays in place. Rows
// that need text typed in swap the observer for one that fills the fields and then throws. Two
// rows do without page(): the encrypted wallet, which needs a fixed file name, and the derivation
// scan, which is a dialog of its own fed by a local function.
zelvar::test::TempDir& wizard_dir() {
    static zelvar::test::TempDir dir;
    return dir;
}

const std::string kWizardSeed = test::kTestSeed;

// A wizard over `name` in the shots' folder whose pages stay up without waiting.
InstallWizard* still_wizard(const std::string& name) {
    auto* w = new InstallWizard(zelvar::test::temp_config(wizard_dir()), nullptr,
                                std::make_shared<WalletStorage>(wizard_dir() / name, true));
    // Has to be set before a page is opened, since throwing from here is what ends the page's
    // wait. Rows may replace it, but their observer must throw as well.
    w->set_page_observer([](const PageInfo&) { throw UserCancelled(); });
    w->resize(640, 480);
    return w;
}

// The function is captured by value, because the row runs long after this call has returned.
template <class F> Screen page(std::string name, std::string what, F show) {
    return {std::move(name), std::move(what), [show] {
                // Running a row again moves on to the next file name, new_wallet_1 and then
                // new_wallet_2. There is one counter for each type F.
                static int count = 0;
                InstallWizard* w = still_wizard("new_wallet_" + std::to_string(++count));
                try {
                    // Only UserCancelled is expected and dropped; another exception leaves the
                    // lambda, so a page that fails to build is not taken for a finished screen.
                    show(*w);
                } catch (const UserCancelled&) {
                }
                return static_cast<QWidget*>(w);
            }};
}

// Fills the callback parameter of pages that are never completed here: the observer throws before
// there is a result to pass on.
void ignore(WizardArgs) {}

} // namespace

// Offers page(), which is local to this file, to other code through a std::function. Rows made
// this way share one file counter, since F is the same type for them.
Screen wizard_page(std::string name, std::string what, std::function<void(InstallWizard&)> show) {
    return page(std::move(name), std::move(what), std::move(show));
}

std::vector<Screen> wizard_screens() {
    std::vector<Screen> rows;
    rows.push_back(page("wizard_open_missing", "Wizard: the opening page for a new file",
                        [](InstallWizard& w) { w.run_and_get_wallet(); }));
    rows.push_back({"wizard_open_encrypted", "Wizard: the opening page for an encrypted file", [] {
                        const auto path = wizard_dir() / "encrypted_wallet";
                        // The file is written on the first run and found again on later ones. The
                        // password is what makes it encrypted; an address alone is enough as
                        // content.
                        if (!std::filesystem::exists(path)) {
                            RestoreWalletOptions o;
                            o.password = "secret";
                            restore_wallet_from_text(
                                "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a", path, o);
                        }
                        // The name must match the file written above, so page() with its counted
                        // names does not fit and its try and catch are repeated here.
                        InstallWizard* w = still_wizard("encrypted_wallet");
                        try {
                            w->run_and_get_wallet();
                        } catch (const UserCancelled&) {
                        }
                        return static_cast<QWidget*>(w);
                    }});
    rows.push_back(page("wizard_kind", "Wizard: the wallet-kind choice",
                        [](InstallWizard& w) { w.flow()->run("new"); }));
    rows.push_back(page("wizard_multisig", "Wizard: the multi-signature page",
                        [](InstallWizard& w) { w.pages().multisig_dialog(ignore); }));
    rows.push_back(page("wizard_seed_shown", "Wizard: the new seed",
                        [](InstallWizard& w) { w.pages().show_seed_dialog(ignore, kWizardSeed); }));
    rows.push_back(
        page("wizard_seed_confirm", "Wizard: the seed confirmation", [](InstallWizard& w) {
            w.pages().confirm_seed_dialog(ignore,
                                          [](const std::string& s) { return s == kWizardSeed; });
        }));
    rows.push_back(
        page("wizard_password", "Wizard: the password page with a strength", [](InstallWizard& w) {
            // Replaces the observer from still_wizard: it types a password first, so the page is
            // left showing a strength, and then throws in its turn.
            w.set_page_observer([](const PageInfo& p) {
                auto edits = p.page->findChildren<QLineEdit*>();
                // Calling front() on an empty list is undefined, so a page without input fields is
                // left as it is.
                if (!edits.isEmpty())
                    edits.front()->setText("Correct7Horse!");
                throw UserCancelled();
            });
            w.pages().request_password(ignore);
        }));
    rows.push_back(page("wizard_password_mismatch",
                        "Wizard: the password page with two passwords that differ",
                        [](InstallWizard& w) {
                            w.set_page_observer([](const PageInfo& p) {
                                auto edits = p.page->findChildren<QLineEdit*>();
                                // Both fields are needed to show a mismatch; the two passwords
                                // differ just in the final exclamation mark.
                                if (edits.size() >= 2) {
                                    edits[0]->setText("Correct7Horse!");
                                    edits[1]->setText("Correct7Horse");
                                }
                                throw UserCancelled();
                            });
                            w.pages().request_password(ignore);
                        }));
    rows.push_back(page("wizard_import", "Wizard: the key import page", [](InstallWizard& w) {
        // Set by hand because the step that would choose the kind is skipped; it has to be in
        // place before the flow runs.
        w.flow()->wallet_type = "imported";
        w.flow()->run("import_addresses_or_keys");
    }));
    rows.push_back(page("wizard_derivation", "Wizard: the derivation page", [](InstallWizard& w) {
        w.flow()->wallet_type = "standard";
        w.flow()->derivation_dialog([](const std::string&) {}, "m/44'/145'/0'", kWizardSeed, "");
    }));
    rows.push_back({"wizard_derivation_scan", "Wizard: the derivation scan, done",
                    [] {
                        // Counts as a server would give them, with one path that timed out.
                        PathScan scan = [](const std::string& path, const std::atomic<bool>&) {
                            // The answers depend on the path alone: 12 here, no count but an error
                            // text for m/0', 3 for m/44'/145'/0' and 0 for the rest. The flag
                            // parameter goes unused, as each answer comes at once.
                            if (path == "m/44'/0'/0'")
                                return ScanResult{12, {}};
                            if (path == "m/0'")
                                return ScanResult{std::nullopt, "Timed out"};
                            return ScanResult{path == "m/44'/145'/0'" ? 3 : 0, {}};
                        };
                        return static_cast<QWidget*>(new DerivationDialog(nullptr, scan));
                    },
                    [](QWidget* w) {
                        auto* d = static_cast<DerivationDialog*>(w);
                        // Runs the event loop until the label reports 16 paths, for at most 500
                        // rounds of up to 10 ms, about 5 seconds. The 16 is tied to the number of
                        // paths the dialog scans: with fewer, the loop would use up its rounds and
                        // the screen would still be taken.
                        for (int i = 0;
                             i < 500 && !d->progress_label()->text().startsWith("Scanned 16/"); ++i)
                            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                    }});
    rows.push_back(page("wizard_server_question", "Wizard: the first-run server question",
                        [](InstallWizard& w) { w.init_network(nullptr); }));
    rows.push_back(page("wizard_server_manual", "Wizard: the first run's server settings",
                        [](InstallWizard& w) {
                            // A fake network view supplies the page, so no server is contacted.
                            w.server_settings_page(std::make_shared<test::FakeNetworkView>());
                        }));
    return rows;
}

} // namespace zelvar::qt::shots
