// Message catalogues: language matching, catalogue selection, plural and context lookups,
// placeholder fallback, and refusal of language codes that would leave the catalogue folder.

#include "zelvar/base/i18n.h"

#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/util.h"

namespace fs = std::filesystem;

namespace {

#ifndef ZELVAR_TEST_LOCALE_DIR
#error "the build passes ZELVAR_TEST_LOCALE_DIR, the folder of the compiled test catalogues"
#endif

// Binds the compiled test catalogues for the test and the previous folder again afterwards.
class Catalogue : public ::testing::Test {
  protected:
    // The old folder is saved before the assertion can end this method: gtest still runs TearDown
    // after a fatal failure in SetUp, and it then needs a real value to put back.
    void SetUp() override {
        saved_dir_ = zelvar::locale_dir();
        // A missing catalogue would turn the lookups into identity translations, which looks just
        // like a failed match, so the fixture stops here first.
        ASSERT_TRUE(fs::exists(fs::path(ZELVAR_TEST_LOCALE_DIR) / "fr_FR/LC_MESSAGES/zelvar.mo"));
        zelvar::set_locale_dir(ZELVAR_TEST_LOCALE_DIR);
    }
    // Only the folder goes back. The language a test chose stays current, so each Catalogue test
    // selects one before its first lookup.
    void TearDown() override { zelvar::set_locale_dir(saved_dir_); }

  private:
    fs::path saved_dir_;
};

using Opt = std::optional<std::string>;

TEST(MatchLanguage, TableOrderAndExclusions) {
    // A specific code has to win over the general rule for its language: "es_ES" stays itself
    // while "es_MX" and plain "es" fall to "es_AR", and "zh_TW" is kept apart from "zh_HK", which
    // falls to "zh_CN". Both "nn_NO" and "no" end at "nb_NO", so a match need not share the
    // letters of the code it gives.
    const std::vector<std::pair<std::string, Opt>> cases = {
        {"es_ES", "es_ES"},
        {"es_MX", "es_AR"},
        {"es", "es_AR"},
        {"pt_PT", "pt_PT"},
        {"pt_BR", "pt_BR"},
        {"pt", "pt_PT"},
        {"zh_TW", "zh_TW"},
        {"zh_HK", "zh_CN"},
        {"zh", "zh_CN"},
        {"nn_NO", "nb_NO"},
        {"no", "nb_NO"},
        {"nb", "nb_NO"},
        {"cs_CZ", "cs_CZ"},
        {"fr", "fr_FR"},
        {"fr_CA", "fr_FR"},
        {"en_GB", "en_US"},
        {"ar_EG", "ar_SA"},
        {"xx", std::nullopt},
        {"", std::nullopt},
        // Rules compare case-sensitively from the start, and a code shorter than a rule fails.
        {"FR_fr", std::nullopt},
        {"e", std::nullopt},
        {"_fr", std::nullopt},
    };
    for (const auto& [code, want] : cases)
        EXPECT_EQ(zelvar::match_language(code), want) << "code " << code;
}

TEST(MatchLanguage, EveryKeyMatchesItself) {
    for (const auto& l : zelvar::languages) {
        // The system row has the empty code, for which match_language gives no answer, so
        // comparing it with itself would fail.
        if (l.code.empty())
            continue;
        EXPECT_EQ(zelvar::match_language(l.code), std::string(l.code));
    }
}

TEST(LanguageTable, Rows) {
    // Fatal on a wrong size, because the checks below read fixed positions. Adding or moving a row
    // means changing the count here and the indexes 1, 9 and 12 used in these tests.
    ASSERT_EQ(zelvar::languages.size(), 39u);
    const auto& system = zelvar::languages.front();
    EXPECT_EQ(system.code, "");
    EXPECT_EQ(system.name, "System");
    // The system row accepts no code, not even its own empty one, so a match can never end on it.
    EXPECT_FALSE(system.accepts(""));
    EXPECT_FALSE(system.accepts("en_US"));
    // The Arabic name carries a left-to-right mark so that it lays out inside left-to-right text.
    const auto& arabic = zelvar::languages[1];
    EXPECT_EQ(arabic.code, "ar_SA");
    // The escapes keep the order of the combining marks and the invisible last character, U+200E,
    // readable in the source.
    EXPECT_EQ(arabic.name, std::string_view("\u0627\u0644\u0639\u064e\u0631\u064e\u0628\u0650\u064a"
                                            "\u064e\u0651\u0629\u200e"));
    EXPECT_EQ(zelvar::languages[9].name, "Español (S. América)");
    EXPECT_EQ(zelvar::languages.back().code, "zh_TW");
    EXPECT_EQ(zelvar::languages.back().name, "台灣話");
}

TEST(LanguageFromEnvironment, FirstNonEmptyVariable) {
    using Env = std::map<std::string, std::string>;
    // The first variable with text in it decides alone. With LC_ALL "C" and LANG "fr_FR" the
    // answer is none, as "C" is not skipped in favour of LANG, whereas an empty LANGUAGE is passed
    // over and LC_ALL answers. Within LANGUAGE the first non-empty item of the colon list counts,
    // so ":ja" gives "ja". Charset and modifier are cut off: "de_DE.UTF-8@euro" becomes "de_DE".
    const std::vector<std::pair<Env, Opt>> cases = {
        {{}, std::nullopt},
        {{{"LANG", "fr_FR.UTF-8"}}, "fr_FR"},
        {{{"LANG", "sr_RS@latin"}}, "sr_RS"},
        {{{"LANG", "de_DE.UTF-8@euro"}}, "de_DE"},
        {{{"LANGUAGE", "pt_BR:pt:en"}, {"LANG", "fr_FR.UTF-8"}}, "pt_BR"},
        {{{"LANGUAGE", ":ja"}}, "ja"},
        {{{"LANGUAGE", ""}, {"LC_ALL", "it_IT.UTF-8"}, {"LANG", "fr_FR"}}, "it_IT"},
        {{{"LC_MESSAGES", "nl_NL"}, {"LANG", "fr_FR"}}, "nl_NL"},
        {{{"LC_ALL", "C"}, {"LANG", "fr_FR"}}, std::nullopt},
        {{{"LANG", "C.UTF-8"}}, std::nullopt},
        {{{"LANG", "POSIX"}}, std::nullopt},
    };
    for (const auto& [env, want] : cases) {
        // The init-capture gives the lambda a real variable, since before C++20 a structured
        // binding cannot be captured directly. Like getenv, the lookup answers null for an unset
        // name; the pointer otherwise returned points into the case's map, which outlives the
        // call.
        auto lookup = [&env = env](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        // The label is the first key in map order, not the variable that decided: a case with
        // LANGUAGE and LANG prints LANG. An empty map has no first element to read, hence the
        // dash.
        EXPECT_EQ(zelvar::language_from_environment(lookup), want)
            << "first variable " << (env.empty() ? "-" : env.begin()->first);
    }
}

TEST_F(Catalogue, SetLanguageMatchesTheTableAndLoadsThatCatalogue) {
    // Tests in one process share this counter, so it is compared with its value just before the
    // call and not with a fixed number.
    const int before = zelvar::set_language_called.load();
    EXPECT_EQ(zelvar::set_language("fr"), "fr_FR");
    EXPECT_EQ(zelvar::set_language_called.load(), before + 1);
    EXPECT_EQ(zelvar::_("Open"), "Ouvre");
    EXPECT_EQ(zelvar::_("Not in any catalogue"), "Not in any catalogue");
    // "System" in the table comes out translated once the French catalogue is loaded, so
    // display_name() depends on the current language while the stored name does not.
    EXPECT_EQ(zelvar::languages.front().display_name(), "Système");
    EXPECT_EQ(zelvar::languages[12].display_name(), "Français");
}

TEST_F(Catalogue, CodeOutsideTheTableLoadsItsOwnCatalogue) {
    // No table row matches this code, so it is used as it stands. "Xopen" exists in neither French
    // nor the source text and so proves which catalogue answered.
    EXPECT_EQ(zelvar::set_language("xx_YY"), "xx_YY");
    EXPECT_EQ(zelvar::_("Open"), "Xopen");
    // A code with no catalogue is still chosen, with the identity translation.
    EXPECT_EQ(zelvar::set_language("de"), "de_DE");
    // The source text, and not "Xopen", shows that the previous catalogue was dropped and does not
    // linger behind a language without one.
    EXPECT_EQ(zelvar::_("Open"), "Open");
    EXPECT_TRUE(zelvar::catalogue_info().empty());
    EXPECT_EQ(zelvar::catalogue_language(), std::nullopt);
}

TEST_F(Catalogue, HeaderLanguageIsRead) {
    ASSERT_EQ(zelvar::set_language("fr_FR"), "fr_FR");
    EXPECT_EQ(zelvar::catalogue_language(), "fr_FR");
    auto info = zelvar::catalogue_info();
    // Field names are looked up in lower case here, whatever their spelling in the header.
    EXPECT_EQ(info["plural-forms"], "nplurals=2; plural=(n > 1);");
    EXPECT_EQ(info["content-type"], "text/plain; charset=UTF-8");
    // The field name is matched without regard to case.
    ASSERT_EQ(zelvar::set_language("xx_YY"), "xx_YY");
    EXPECT_EQ(zelvar::catalogue_language(), "xx_YY");
}

TEST_F(Catalogue, EmptyTextNeverAnswersTheHeader) {
    ASSERT_EQ(zelvar::set_language("fr"), "fr_FR");
    // Gettext stores the catalogue header under the empty message, so a plain lookup of "" would
    // return the header fields.
    EXPECT_EQ(zelvar::_(""), "");
    // The explicit length 6 keeps the zero byte and the "x" in the view. A lookup that stopped at
    // the zero byte would find "Open" and answer "Ouvre".
    EXPECT_EQ(zelvar::_(std::string_view("Open\0x", 6)), std::string("Open\0x", 6));
}

TEST_F(Catalogue, AbsentCodeUsesTheSystemMatchOrKeepsTheCatalogue) {
    ASSERT_EQ(zelvar::set_language("fr"), "fr_FR");
    // The match depends on the machine that runs the test, so the expected value is asked for and
    // not written down.
    const Opt system = zelvar::get_system_language_match();
    EXPECT_EQ(zelvar::set_language(), system);
    EXPECT_EQ(zelvar::set_language(""), system);
    // With a system match the loaded catalogue varies by machine and nothing can be said about the
    // text; without one, the French catalogue chosen above must still answer.
    if (!system) {
        EXPECT_EQ(zelvar::_("Open"), "Ouvre");
    }
}

TEST_F(Catalogue, FrenchPluralsTakeTheSingularForZero) {
    // The French rule is plural=(n > 1), so 0 and 1 take the singular and 2 the plural. The "(fr)"
    // in the wanted text tells a catalogue answer from the source text, and the braces stay
    // because ngettext picks a form without filling it in.
    const std::vector<std::tuple<std::string, unsigned long, std::string>> cases = {
        {"fr", 0, "{} confirmation (fr)"},
        {"fr", 1, "{} confirmation (fr)"},
        {"fr", 2, "{} confirmations (fr)"},
        // Without a catalogue: singular for exactly one.
        {"de", 0, "{} confirmations"},
        {"de", 1, "{} confirmation"},
        {"de", 2, "{} confirmations"},
    };
    for (const auto& [lang, n, want] : cases) {
        ASSERT_TRUE(zelvar::set_language(lang));
        EXPECT_EQ(zelvar::ngettext("{} confirmation", "{} confirmations", n), want)
            << lang << " n=" << n;
    }
}

TEST_F(Catalogue, ContextLookups) {
    ASSERT_EQ(zelvar::set_language("fr"), "fr_FR");
    // The same word gives "Ouvre" without a context and "Ouvrir" in the menu, so a mix-up of the
    // two lookups would show.
    EXPECT_EQ(zelvar::pgettext("menu", "Open"), "Ouvrir");
    // A context without an entry gives the text itself, not the context-free translation and
    // not the joined key.
    EXPECT_EQ(zelvar::pgettext("toolbar", "Open"), "Open");
    EXPECT_EQ(zelvar::pgettext("menu", "Close"), "Close");
    ASSERT_EQ(zelvar::set_language("de"), "de_DE");
    EXPECT_EQ(zelvar::pgettext("menu", "Open"), "Open");
}

TEST_F(Catalogue, PlaceholdersFallBackToTheOriginalText) {
    ASSERT_EQ(zelvar::set_language("fr"), "fr_FR");
    // Both placeholder styles are filled after translation. When the translated text cannot take
    // the values, the source text is formatted with the same values, so the caller gets a usable
    // line and no exception.
    EXPECT_EQ(zelvar::_f("Balance: {}", "1.5 BCH"), "Solde : 1.5 BCH");
    EXPECT_EQ(zelvar::_f("%d blocks", 3), "3 blocs");
    EXPECT_EQ(zelvar::_f("{} left", 7), "7 left");
    // Broken translations: an unclosed brace, an index past the values, a printf text wanting
    // more values than given.
    EXPECT_EQ(zelvar::_f("Sent {} to {}", 2, "qq"), "Sent 2 to qq");
    EXPECT_EQ(zelvar::_f("Pay {} now", 3), "Pay 3 now");
    EXPECT_EQ(zelvar::_f("%d inputs", 4), "4 inputs");
}

// Codes that could name another folder than locale/<code> never reach gettext.
TEST_F(Catalogue, RefusedCodesGiveTheIdentityAndADiagnostic) {
    zelvar::test::TempDir tmp;
    fs::create_directories(tmp / "locale");
    // This folder lies beside "locale", so "../planted" would reach a real catalogue if it were
    // followed. The copied xx_YY file would then answer "Xopen", which differs from both the
    // French and the identity result.
    fs::create_directories(tmp / "planted/LC_MESSAGES");
    fs::copy_file(fs::path(ZELVAR_TEST_LOCALE_DIR) / "xx_YY/LC_MESSAGES/zelvar.mo",
                  tmp / "planted/LC_MESSAGES/zelvar.mo");
    // The loop selects French before each refused code, so that catalogue has to exist under the
    // temporary folder too.
    fs::create_directories(tmp / "locale/fr_FR/LC_MESSAGES");
    fs::copy_file(fs::path(ZELVAR_TEST_LOCALE_DIR) / "fr_FR/LC_MESSAGES/zelvar.mo",
                  tmp / "locale/fr_FR/LC_MESSAGES/zelvar.mo");
    zelvar::set_locale_dir(tmp / "locale");

    const bool verbose = zelvar::is_verbose.load();
    zelvar::is_verbose = true;
    // Besides paths, these break the shape of a code: one or four letters of language, a
    // one-letter region, an empty modifier after "@", a space, a line end, a charset suffix. The
    // accepted forms at the end mark the other side: two or three letters, a region such as "YY"
    // or "419", and a modifier with text.
    for (std::string code : {"../planted", "../../x", "x", "xxxx", "xx_Y", "xx_YY/..", "xx_YY@",
                             "xx YY", "xx_YY\n", "xx.UTF-8", "/etc"}) {
        // Starting each round from loaded French makes "Open" below mean that the refusal dropped
        // the old catalogue, not that none had been loaded.
        ASSERT_EQ(zelvar::set_language("fr"), "fr_FR");
        ASSERT_EQ(zelvar::_("Open"), "Ouvre");
        // Read after French was chosen, so the difference of one belongs to the refused call: a
        // refusal still counts as a call.
        const int before = zelvar::set_language_called.load();
        ::testing::internal::CaptureStderr();
        const Opt chosen = zelvar::set_language(code);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(chosen, std::nullopt) << code;
        EXPECT_EQ(zelvar::set_language_called.load(), before + 1);
        EXPECT_EQ(zelvar::_("Open"), "Open") << code;
        EXPECT_EQ(zelvar::pgettext("menu", "Open"), "Open") << code;
        // Zero tells the rules apart: French would give the singular, the identity gives the
        // plural.
        EXPECT_EQ(zelvar::ngettext("{} confirmation", "{} confirmations", 0), "{} confirmations");
        EXPECT_TRUE(zelvar::catalogue_info().empty()) << code;
        EXPECT_NE(err.find("refusing language code"), std::string::npos) << code;
    }
    zelvar::is_verbose = verbose;

    // Plain forms outside the table are accepted as they stand.
    for (std::string code : {"xx", "xxx_YY", "xx_419", "xx_YY@latin"})
        EXPECT_EQ(zelvar::set_language(code), code);
}

// Lookups from several threads while the language changes: each answer comes whole from one
// catalogue or the other (meant for the thread sanitizer build).
TEST_F(Catalogue, LookupsRaceLanguageChanges) {
    // A language is set before the readers start, so the untranslated "Open" is never a valid
    // answer during the race.
    ASSERT_EQ(zelvar::set_language("fr"), "fr_FR");
    std::atomic<bool> bad{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::string s = zelvar::_("Open");
                if (s != "Ouvre" && s != "Xopen")
                    bad = true;
            }
        });
    // Even rounds choose xx_YY and odd ones French, both with a catalogue in the folder. A reader
    // that caught a moment between the two with nothing loaded would get "Open" and set the flag.
    for (int i = 0; i < 200; ++i)
        zelvar::set_language(i % 2 ? "fr" : "xx_YY");
    // The readers hold references to local variables, so they must end before the flag is judged
    // and the test returns.
    for (auto& r : readers)
        r.join();
    EXPECT_FALSE(bad.load());
}

} // namespace
