// Password strength and the OK rule of password entry, the change-password dialog over real
// wallets, and the seed layout's checks and warning.

#include <random>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/wallet/mnemonic.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/toolkit/overlay.h"
#include "zelvar_gui/qt/toolkit/password_dialog.h"
#include "zelvar_gui/qt/toolkit/seed_dialog.h"

namespace zelvar::qt::test {
namespace {

using zelvar::test::TempDir;

// Drives password and seed widgets by setting their text and then reading back labels, check boxes
// and the enabled state of the button handed to them; no window is shown. Most tests walk a table
// of cases, and a failing row goes on to the next. The password tests hold their layout in Entry,
// while the seed test needs FakeWizard, because the layout finds its Next button through its
// parent. This key text is what the three wallets of the dialog test are restored from.
const std::string kWif = "KxbEv3FeYig2afQp7QEA9R3gwqdTBFwAJJ6Ma7j1SkmZoxC9bAXZ";

// The score multiplies the length by ln(distinct characters) plus a point each for mixed case, a
// digit among other characters and a symbol. Forty sevens have one distinct character, so ln 1 = 0
// and the length multiplies nothing.
TEST(PasswordStrength, ScoresFollowLengthVarietyAndMix) {
    struct Case {
        QString password;
        const char* strength;
    };
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");
    for (const Case& c : {
             Case{"1111111", "Weak"},
             Case{QString(40, '7'), "Weak"},
             Case{"abcdefghijkl", "Medium"},          // 12 ln 12 / 20 = 1.49
             Case{"aB3$efgh", "Strong"},              // 8 (ln 8 + 3) / 20 = 2.03
             Case{"aB3$efghijklmnop", "Very Strong"}, // 16 (ln 16 + 3) / 20 = 4.62
             // 30 code points of one kind: 30 (0 + 0 + 0 + 1) / 20 = 1.5. Counted as 60 UTF-16
             // units of two kinds it would be 5.07, Very Strong.
             Case{emoji.repeated(30), "Medium"},
         })
        EXPECT_EQ(check_password_strength(c.password), c.strength) << c.password.toStdString();
}

// Member order matters: ok comes first because its address goes into the constructor of layout,
// and host comes last because it takes over the finished QLayout.
struct Entry {
    QPushButton ok;
    PasswordLayout layout;
    QWidget host;
    Entry(PasswordKind kind, bool permit_empty) : layout(nullptr, "msg", kind, &ok, permit_empty) {
        host.setLayout(layout.layout());
    }
    // The fields change one after the other, so the OK rule may see an unequal pair in between;
    // only the state after the second call counts.
    void type(const QString& a, const QString& b) {
        layout.new_pw()->setText(a);
        layout.conf_pw()->setText(b);
    }
};

TEST(PasswordLayout, OkNeedsEqualFieldsAndTextUnlessEmptyIsPermitted) {
    {
        Entry e(PW_NEW, true);
        e.type("", "");
        // Setting "" on an empty QLineEdit emits no textChanged, so the call above changes
        // nothing. Typing x and removing it forces a real change that ends with both fields empty.
        e.layout.new_pw()->setText("x");
        e.layout.new_pw()->setText("");
        EXPECT_TRUE(e.ok.isEnabled());
        EXPECT_FALSE(e.layout.encrypt_cb()->isEnabled());
        // For a new password, empty text means no password and comes back as nullopt, unlike the
        // passphrase kind below.
        EXPECT_EQ(e.layout.new_password(), std::nullopt);
        e.type("secret", "secreT");
        EXPECT_FALSE(e.ok.isEnabled());
        e.type("secret", "secret");
        EXPECT_TRUE(e.ok.isEnabled());
        EXPECT_TRUE(e.layout.encrypt_cb()->isEnabled());
        // Five distinct letters in six give 6 ln 5 / 20 = 0.48. A weak password is only labelled;
        // it does not hold back OK.
        EXPECT_EQ(e.layout.pw_strength()->text(), "Password Strength: <font color=Red>Weak</font>");
    }
    {
        Entry e(PW_NEW, false);
        EXPECT_FALSE(e.ok.isEnabled()) << "OK starts disabled when empty is not permitted";
        e.type("pw", "pw");
        EXPECT_TRUE(e.ok.isEnabled());
    }
    {
        Entry e(PW_PASSPHRASE, true);
        e.type("a", "a");
        e.type("", "");
        // An empty passphrase is a valid value and stays distinct from nullopt. This kind also has
        // no strength label, so pw_strength() must be checked for null before use.
        EXPECT_EQ(e.layout.new_password(), std::optional<QString>(""));
        EXPECT_EQ(e.layout.pw_strength(), nullptr);
        EXPECT_EQ(e.layout.title(), "Enter Passphrase");
    }
}

TEST(ChangePasswordDialog, MessageAndEncryptionFollowTheWallet) {
    TempDir dir;
    struct Case {
        std::optional<std::string> password;
        bool encrypt_file;
        const char* msg_start;
        bool encrypt_checked;
        bool current_field;
    };
    int n = 0;
    // The encryption box does not simply mirror the file: without a password it is ticked although
    // encrypt_file is false, and with one it follows encrypt_file.
    for (const Case& c : {
             Case{std::nullopt, false, "Your wallet is not protected.", true, false},
             Case{"pw", false, "Your bitcoins are password protected. However,", false, true},
             Case{"pw", true, "Your wallet is password protected and encrypted.", true, true},
         }) {
        RestoreWalletOptions o;
        o.password = c.password;
        o.encrypt_file = c.encrypt_file;
        // The counter gives each round its own file, w0 to w2, so no wallet is restored over an
        // earlier one.
        auto wallet = restore_wallet_from_text(kWif, dir / ("w" + std::to_string(n++)), o).wallet;
        ChangePasswordDialog d(nullptr, wallet);
        EXPECT_TRUE(d.msg().startsWith(c.msg_start)) << d.msg().toStdString();
        EXPECT_EQ(d.playout()->encrypt_cb()->isChecked(), c.encrypt_checked)
            << d.msg().toStdString();
        EXPECT_EQ(d.playout()->pw() != nullptr, c.current_field);
        // An empty current-password field is no password at all.
        EXPECT_EQ(d.playout()->old_password(), std::nullopt);
        // pw() is null for a wallet without a password, so the field may be touched only in the
        // other cases.
        if (c.current_field) {
            d.playout()->pw()->setText("pw");
            EXPECT_EQ(d.playout()->old_password(), std::optional<QString>("pw"));
        }
    }
}

// Stands in for the wizard page: it is a widget that can be the parent and also offers the Next
// button the seed layout switches.
class FakeWizard : public QWidget, public NextButtonHost {
  public:
    QPushButton* next_button() override { return &next; }
    QPushButton next;
};

// A phrase that checks out both as a BIP39 and as a family-format seed: twelve list words drawn
// until both checksums hold (one draw in 16 × 256 on average).
std::string ambiguous_phrase() {
    const Mnemonic english("en");
    const std::vector<std::string>& words = english.wordlist();
    // The fixed seed, with a plain modulo instead of a library distribution, draws the same phrase
    // on every run for a given word list.
    std::mt19937 random(7);
    // The bound keeps a changed word list or checksum rule from looping forever. At 4096 draws on
    // average, 200000 leave about 49 expected hits.
    for (int i = 0; i < 200000; ++i) {
        std::string phrase;
        for (int w = 0; w < 12; ++w)
            phrase += (w ? " " : "") + words[random() % words.size()];
        const std::set<SeedType> kinds = mnemonic::autodetect_seed_type(phrase);
        if (kinds.count(SeedType::BIP39) && kinds.count(SeedType::Mavrin))
            return phrase;
    }
    // An empty phrase reports that no draw matched; the caller asserts on it before building any
    // widget.
    return {};
}

TEST(SeedLayout, AmbiguityIsWarnedUntilBip39IsForcedWhichReportsTheChecksum) {
    const std::string phrase = ambiguous_phrase();
    ASSERT_FALSE(phrase.empty());
    FakeWizard wizard;
    SeedLayoutOptions o;
    o.options = {"ext", "bip39"};
    // Decides whether the text counts as a seed while BIP39 is not forced.
    o.is_seed = [](const QString& s) { return mnemonic::is_seed(s.toStdString()); };
    o.parent = &wizard;
    SeedLayout layout(o);
    wizard.setLayout(layout.layout());

    // Surrounding blanks and the newline must be dropped, as get_seed() is compared with the bare
    // phrase.
    layout.seed_e()->setText(QString::fromStdString("  " + phrase + "\n"));
    EXPECT_EQ(layout.get_seed(), QString::fromStdString(phrase));
    EXPECT_TRUE(layout.seed_warning()->text().startsWith("This seed is ambiguous"));
    EXPECT_EQ(layout.seed_type_label()->text(), "Seed Type: mavrin");
    EXPECT_TRUE(wizard.next.isEnabled());

    // Forcing BIP39 judges the text already in the field again, without another edit, and clears
    // the ambiguity warning.
    layout.set_bip39_forced(true);
    EXPECT_EQ(layout.seed_type_label()->text(), "BIP39 (checksum: ok)");
    EXPECT_EQ(layout.seed_warning()->text(), "");
    struct Case {
        const char* text;
        const char* label;
        bool next;
    };
    // Under forced BIP39 a failed checksum or unknown words are only reported in the label, and
    // Next stays enabled; empty text alone disables it.
    for (const Case& c : {Case{"abandon abandon abandon", "BIP39 (checksum: failed)", true},
                          Case{"words nobody ever listed", "BIP39 (unknown wordlist)", true},
                          Case{"", "BIP39 (checksum: failed)", false}}) {
        layout.seed_e()->setText(c.text);
        EXPECT_EQ(layout.seed_type_label()->text(), c.label) << c.text;
        EXPECT_EQ(wizard.next.isEnabled(), c.next) << c.text;
    }
    layout.set_bip39_forced(false);
    // The same words enabled Next while BIP39 was forced; now they have to pass is_seed and do
    // not.
    layout.seed_e()->setText("words nobody ever listed");
    EXPECT_FALSE(wizard.next.isEnabled());
}

TEST(SeedLayout, AnEditableLayoutNeedsANextButton) {
    QWidget plain;
    SeedLayoutOptions o;
    o.parent = &plain;
    // The braces matter: SeedLayout(o) as a statement would declare a new variable named o instead
    // of building a layout from the options.
    EXPECT_THROW(SeedLayout{o}, std::logic_error);
    EXPECT_THROW(KeysLayout(&plain, "keys", {}), std::logic_error);
}

TEST(SeedWarning, CountsTheWordsAndNamesWhatElseToSave) {
    const QString seed = "one two three four five six seven eight nine ten eleven twelve";
    struct Case {
        bool der, ext;
        const char* extra;
    };
    for (const Case& c : {
             // With neither flag nothing is inserted, which leaves three blanks in a row before
             // the next sentence.
             Case{false, false, "(order is important).   This seed"},
             Case{true, false, "Additionally, save the derivation path as well."},
             Case{false, true, "Additionally, save the seed extension as well."},
             Case{true, true, "Additionally, save the seed extension and derivation path as well."},
         }) {
        // The derivation flag is passed before the extension flag, although the text names the
        // extension first; the two single-flag rows would catch a swap.
        const QString msg = seed_warning_msg(seed, c.der, c.ext);
        EXPECT_TRUE(msg.startsWith("<p>Please save these 12 words on paper")) << msg.toStdString();
        EXPECT_TRUE(msg.contains(c.extra)) << msg.toStdString();
        EXPECT_TRUE(msg.endsWith("<li>Do not store it electronically.</li></ul>"));
    }
}

} // namespace
} // namespace zelvar::qt::test
