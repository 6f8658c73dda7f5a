/*
 * These tests check the mnemonic code from the ground up: word lists, text normalisation, language
 * detection, then the BIP39 and Mavrin phrase formats and the functions that tell seed kinds
 * apart. Randomness reaches make_seed through a RandomSource argument, so the two fakes below can
 * fix the bytes drawn, and one of them also counts the draws. Published vectors are run through
 * one shared helper, which takes a phrase from checksum to seed to root key. Several tests compare
 * the whole set of detected kinds, because one phrase can belong to more than one kind and
 * make_seed must not return such a phrase.
 */
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/wallet/mnemonic.h"
#include "zelvar/wallet/old_mnemonic.h"

namespace {

using boost::multiprecision::cpp_int;
using zelvar::bytes;
using zelvar::Mnemonic;
using zelvar::Mnemonic_Mavrin;
using zelvar::MnemonicBase;
using zelvar::SeedType;
namespace mnemonic = zelvar::mnemonic;

// Hands out the queued byte strings, one per draw; running dry is a test failure.
class QueuedRandom : public zelvar::RandomSource {
  public:
    explicit QueuedRandom(std::vector<bytes> draws) : draws_(draws.begin(), draws.end()) {}
    void fill(std::span<uint8_t> out) override {
        // Counted before the checks below, so a draw that ends in an exception is counted as well.
        ++calls;
        if (draws_.empty())
            throw std::runtime_error("QueuedRandom: no more draws");
        bytes next = draws_.front();
        draws_.pop_front();
        // The size must match exactly, which makes the tests pin how many bytes make_seed asks
        // for: 16 for 128 bits, 17 for 132.
        if (next.size() != out.size())
            throw std::runtime_error("QueuedRandom: draw of the wrong size");
        std::copy(next.begin(), next.end(), out.begin());
    }
    int calls = 0;

  private:
    std::deque<bytes> draws_;
};

// A repeatable stream: SHA-256 of a counter, as many blocks as asked for.
class CounterRandom : public zelvar::RandomSource {
  public:
    // Two objects with the same start give the same bytes for the same sequence of requests;
    // different starts keep the tests apart.
    explicit CounterRandom(uint32_t start = 0) : counter_(start) {}
    void fill(std::span<uint8_t> out) override {
        size_t pos = 0;
        while (pos < out.size()) {
            // The hash is taken over the decimal text of the counter, so a start of 7 hashes "7",
            // then "8". The unused tail of a block is dropped: a 17-byte request uses one 32-byte
            // block, and the next request begins with a fresh one.
            bytes block = zelvar::sha256(std::to_string(counter_++));
            for (size_t i = 0; i < block.size() && pos < out.size(); ++i)
                out[pos++] = block[i];
        }
    }

  private:
    uint32_t counter_;
};

// Counts ASCII blanks and adds one, so the result is right for phrases with single blanks between
// words and none at the ends.
size_t word_count(const std::string& phrase) {
    // Without this case an empty phrase would count as one word.
    if (phrase.empty())
        return 0;
    return size_t(std::count(phrase.begin(), phrase.end(), ' ')) + 1;
}

// The length n is in hex digits, not bytes: 16 digits show the first 8 bytes.
std::string hex_prefix(const bytes& b, size_t n) { return zelvar::bh2u(b).substr(0, n); }

// Comparing with a complete set proves more than a membership test: the phrase is of this kind and
// of no other.
const std::set<SeedType> ONLY_BIP39 = {SeedType::BIP39};
const std::set<SeedType> ONLY_MAVRIN = {SeedType::Mavrin};

// ---------------------------------------------------------------------------------------------
// Word lists

TEST(MnemonicLists, EnglishBoundsAndEveryListComplete) {
    Mnemonic en;
    ASSERT_EQ(en.wordlist().size(), 2048u);
    EXPECT_EQ(en.wordlist().front(), "abandon");
    EXPECT_EQ(en.wordlist().back(), "zoo");
    // Indices start at zero, so the last of 2048 words has index 2047, the largest value that fits
    // in 11 bits.
    EXPECT_EQ(en.wordlist_indices().at("zoo"), 2047);

    for (const auto& lang : MnemonicBase::list_languages()) {
        MnemonicBase m(lang);
        EXPECT_EQ(m.lang(), lang);
        EXPECT_EQ(m.wordlist().size(), 2048u) << lang;
        // The index map is keyed by word, so a repeated word would leave it with fewer than 2048
        // entries although the list itself has full length.
        EXPECT_EQ(m.wordlist_indices().size(), 2048u) << lang << ": duplicate words";
        // A listed word must come out of normalisation unchanged. Phrases are normalised before
        // their words are looked up, so a word stored in another form could not be found.
        for (const auto& w : m.wordlist())
            EXPECT_EQ(mnemonic::normalize_text(w), w) << lang << ": word not normalised";
    }
    EXPECT_EQ(MnemonicBase::list_languages(),
              (std::vector<std::string>{"en", "es", "ja", "pt", "zh"}));
}

TEST(MnemonicLists, OldListHas1626DistinctWords) {
    const auto& words = zelvar::old_mnemonic::wordlist();
    ASSERT_EQ(words.size(), 1626u);
    EXPECT_EQ(words[0], "like");
    EXPECT_EQ(words[1], "just");
    EXPECT_EQ(words[2], "love");
    EXPECT_EQ(words[1625], "weary");
    // A set drops repeats, so an unchanged size proves that the words are distinct.
    EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), 1626u);
}

TEST(MnemonicLists, LanguageCodeIsCutAndDefaultsToEnglish) {
    // The first two characters decide, in lower case: "ES_es" becomes "es" and "Japanese" becomes
    // "ja". Absent, empty, too short or unlisted codes such as "fr" fall back to English instead
    // of failing.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "en"}, {"en", "en"}, {"ES_es", "es"}, {"Japanese", "ja"}, {"pt_BR", "pt"},
        {"zh_CN", "zh"},      {"fr", "en"}, {"", "en"},      {"x", "en"},
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(MnemonicBase(given).lang(), expected) << given.value_or("(absent)");
}

TEST(MnemonicLists, ObjectsOfOneLanguageShareTheirList) {
    Mnemonic a("en");
    Mnemonic_Mavrin b("en");
    MnemonicBase c("es");
    // The addresses are compared, not the contents: both classes must refer to one list object per
    // language.
    EXPECT_EQ(&a.wordlist(), &b.wordlist());
    EXPECT_NE(&a.wordlist(), &c.wordlist());
}

TEST(MnemonicLists, ConcurrentLoadingSeesCompleteLists) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it. It also shifts the
        // starting language: with five languages, threads 0 and 5 both begin with "en", so the
        // same list is asked for at the same time.
        threads.emplace_back([t, &bad] {
            const auto langs = MnemonicBase::list_languages();
            for (int i = 0; i < 20; ++i) {
                MnemonicBase m(langs[size_t(t + i) % langs.size()]);
                if (m.wordlist().size() != 2048 || m.wordlist_indices().size() != 2048)
                    ++bad;
            }
        });
    }
    // All threads must be joined before the counter is read, and before it goes out of scope,
    // since they hold a reference to it.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(MnemonicLists, UnknownFileIsRefused) {
    EXPECT_THROW(mnemonic::load_wordlist("klingon.txt"), zelvar::FileNotFoundError);
    EXPECT_EQ(mnemonic::load_wordlist("english.txt").size(), 2048u);
}

TEST(MnemonicLists, SuggestionsInListOrder) {
    Mnemonic en;
    // Suggestions are the words that start with the given prefix. No match gives an empty result,
    // and the empty prefix matches the whole list.
    EXPECT_EQ(en.get_suggestions("abo"), (std::vector<std::string>{"about", "above"}));
    EXPECT_EQ(en.get_suggestions("zoo"), (std::vector<std::string>{"zoo"}));
    EXPECT_TRUE(en.get_suggestions("qqq").empty());
    EXPECT_EQ(en.get_suggestions("").size(), 2048u);
}

// ---------------------------------------------------------------------------------------------
// Normalisation

TEST(MnemonicNormalize, Table) {
    struct Case {
        std::string in, out;
    };
    // Some literals are split before "b" because a hex escape takes in all hex digits that follow,
    // and "b" is one. The Hangul case shows two effects at once: the syllables are decomposed into
    // their letters, and the blank between them is dropped as it is between other CJK characters.
    const std::vector<Case> cases = {
        {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3\xE3\x80\x80\xEF\xBD\x84\xEF\xBD\x85\xEF\xBD\x86",
         "abc def"},                                // full-width letters, ideographic space
        {"  Abandon\t\tABOUT \n", "abandon about"}, // case, runs, ends
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"}, // ΣΑΣ → σας (final sigma)
        {"\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"}, // 日本語
        {"\xE6\x97\xA5\xE6\x9C\xAC abc", "\xE6\x97\xA5\xE6\x9C\xAC abc"}, // 日本 abc
        {"\xEA\xB0\x80 \xEB\x82\x98", "\xE1\x84\x80\xE1\x85\xA1\xE1\x84\x82\xE1\x85\xA1"}, // 가 나
        {"a\xE1\x9A\x80\xE3\x80\x80"
         "b",
         "a b"}, // U+1680 then U+3000 collapse to one blank
        {"a\xC2\x85\xE2\x80\xA8\xE2\x80\xAF"
         "b",
         "a b"}, // U+0085, U+2028, U+202F
        {"a\x1c\x1f"
         "b",
         "a b"}, // information separators are white space
        {"a\xE2\x80\x8B"
         "b",
         "a\xE2\x80\x8B"
         "b"}, // U+200B is no white space
        {"", ""},
        {" \t ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mnemonic::normalize_text(c.in), c.out) << c.in;
}

TEST(MnemonicNormalize, PassphraseIsOnlyDecomposed) {
    // With the second argument true, case and repeated blanks survive, because they are part of
    // the secret.
    EXPECT_EQ(mnemonic::normalize_text("Pass  Word", true), "Pass  Word");
    // Full-width letters still turn into ASCII, so the decomposition is the compatibility form.
    EXPECT_EQ(mnemonic::normalize_text("\xEF\xBD\x90\xEF\xBD\x81\xEF\xBD\x93\xEF\xBD\x93", true),
              "pass");
    // é composed becomes e + combining acute.
    EXPECT_EQ(mnemonic::normalize_text("\xC3\xA9", true), "e\xCC\x81");
}

TEST(MnemonicNormalize, Bip39FormKeepsBlanksBetweenCjk) {
    // The general form would remove this blank, as the table above shows; here it stays because
    // the BIP39 seed is computed over the phrase with its separators. Case and runs of white space
    // are still folded.
    EXPECT_EQ(mnemonic::normalize_bip39_text("\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E"),
              "\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E");
    EXPECT_EQ(mnemonic::normalize_bip39_text("  Abandon\t\tABOUT "), "abandon about");
}

TEST(MnemonicNormalize, TextOrBytes) {
    const std::string text = "  Zoo  Zoo ";
    const bytes raw(text.begin(), text.end());
    EXPECT_EQ(MnemonicBase::normalize_text(zelvar::byte_span(raw)), "zoo zoo");
    EXPECT_EQ(MnemonicBase::normalize_text(text), "zoo zoo");
    // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent, so decoding must fail.
    const bytes bad = {'a', 0xC3};
    EXPECT_THROW(MnemonicBase::normalize_text(zelvar::byte_span(bad)), zelvar::ValueError);
    // The classifiers answer "no" instead of failing.
    EXPECT_TRUE(mnemonic::autodetect_seed_type("a\xC3").empty());
    EXPECT_FALSE(mnemonic::is_seed("\xFF\xFE"));
}

// ---------------------------------------------------------------------------------------------
// Language detection

TEST(MnemonicLanguage, DetectAndValidate) {
    EXPECT_EQ(MnemonicBase::detect_language("Abandon zoo"), "en");
    EXPECT_EQ(MnemonicBase::detect_language("\xC3\xA1"
                                            "baco"),
              "es"); // ábaco
    // あいこくしん あおぞら: the first word is found although the text is Japanese.
    const std::string ja = "\xE3\x81\x82\xE3\x81\x84\xE3\x81\x93\xE3\x81\x8F\xE3\x81\x97\xE3\x82"
                           "\x93\xE3\x80\x80\xE3\x81\x82\xE3\x81\x8A\xE3\x81\x9E\xE3\x82\x89";
    EXPECT_EQ(MnemonicBase::detect_language(ja), "ja");
    // A try block is used instead of EXPECT_THROW because the message is compared too; ADD_FAILURE
    // catches the case where nothing is thrown.
    try {
        MnemonicBase::detect_language("xyzzy plugh");
        ADD_FAILURE() << "no error";
    } catch (const zelvar::ValueError& e) {
        EXPECT_STREQ(e.what(), "Language not detected");
    }
    EXPECT_THROW(MnemonicBase::detect_language(""), zelvar::ValueError);

    using R = std::pair<bool, std::string>;
    // The first value tells whether all words are in the list, the second which language was used
    // for the check.
    EXPECT_EQ(MnemonicBase::is_wordlist_valid("abandon zoo"), R(true, "en"));
    EXPECT_EQ(MnemonicBase::is_wordlist_valid("abandon xyzzy"), R(false, "en"));
    EXPECT_EQ(MnemonicBase::is_wordlist_valid("xyzzy"), R(false, "en")); // detection failed
    EXPECT_EQ(MnemonicBase::is_wordlist_valid(ja), R(true, "ja"));
    // An explicit language wins over detection: the word is English but is looked up in the
    // Spanish list.
    EXPECT_EQ(MnemonicBase::is_wordlist_valid("abandon", std::string("es")), R(false, "es"));
    EXPECT_EQ(MnemonicBase::is_wordlist_valid("abandon", std::string("klingon")), R(true, "en"));
    // The phrase is normalised before the lookup, so upper case and a double blank do no harm.
    EXPECT_TRUE(Mnemonic("en").verify_wordlist("ABANDON  zoo"));
    EXPECT_FALSE(Mnemonic("es").verify_wordlist("abandon zoo"));
}

// ---------------------------------------------------------------------------------------------
// BIP39

void expect_bip39_vectors(const nlohmann::json& vectors, const std::string& lang) {
    // An empty array would let the loop pass without checking anything. A failed ASSERT leaves
    // this helper, not the test that called it.
    ASSERT_FALSE(vectors.empty());
    for (const auto& v : vectors) {
        const std::string phrase = v.at("mnemonic");
        SCOPED_TRACE(lang + ": " + std::string(v.at("entropy")));
        Mnemonic m(lang);
        EXPECT_EQ(m.is_checksum_valid(phrase), std::make_pair(true, true));
        // Membership is enough here, since a vector phrase may also happen to be a valid phrase of
        // another kind.
        EXPECT_TRUE(mnemonic::autodetect_seed_type(phrase, lang).count(SeedType::BIP39));
        const bytes seed = m.mnemonic_to_seed(phrase, std::string(v.at("passphrase")));
        EXPECT_EQ(zelvar::bh2u(seed), v.at("seed"));
        // The root key is optional in the data, so it is compared only when present as a string.
        if (v.contains("bip32_xprv") && v.at("bip32_xprv").is_string()) {
            EXPECT_EQ(zelvar::bip32_root(seed, "standard").first, v.at("bip32_xprv"));
        }
    }
}

TEST(MnemonicBip39Vectors, English) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(file, "bip39_english.json");
    expect_bip39_vectors(file.at("vectors"), "en");
}

TEST(MnemonicBip39Vectors, JapaneseKeepsItsIdeographicSpaces) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(file, "bip39_japanese.json");
    expect_bip39_vectors(file.at("vectors"), "ja");
}

TEST(MnemonicBip39Vectors, OtherShippedLanguages) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(file, "bip39_other_languages.json");
    const std::vector<std::pair<std::string, std::string>> langs = {
        {"spanish", "es"}, {"portuguese", "pt"}, {"chinese_simplified", "zh"}, {"japanese", "ja"}};
    for (const auto& [key, code] : langs)
        expect_bip39_vectors(file.at(key), code);
}

TEST(MnemonicBip39Vectors, MakeSeedFromVectorEntropy) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(file, "bip39_english.json");
    // This is the replacement draw for vectors that make_seed refuses. Its phrase is made first
    // from a queue of one, which also proves that the draw is accepted: a second request would
    // throw.
    const bytes other(16, 0x5a);
    const std::string other_phrase = [&] {
        QueuedRandom r({other});
        return Mnemonic("en").make_seed(std::nullopt, 128, 1, r);
    }();
    for (const auto& v : file.at("vectors")) {
        const std::string phrase = v.at("mnemonic");
        const bytes entropy = zelvar::bfh(std::string(v.at("entropy")));
        SCOPED_TRACE(phrase);
        const int bits = int(entropy.size() * 8);
        // The expected path depends on the phrase. If it is BIP39 alone, make_seed must return it
        // after one draw; if it also counts as another kind, the draw must be thrown away.
        if (mnemonic::autodetect_seed_type(phrase, "en") == ONLY_BIP39) {
            QueuedRandom r({entropy});
            EXPECT_EQ(Mnemonic("en").make_seed(std::nullopt, bits, 1, r), phrase);
            EXPECT_EQ(r.calls, 1);
        } else {
            // Also another kind: refused, and the next draw gives the phrase.
            QueuedRandom r({entropy, bytes(entropy.size(), 0x5a)});
            std::string made = Mnemonic("en").make_seed(std::nullopt, bits, 1, r);
            EXPECT_EQ(r.calls, 2);
            EXPECT_NE(made, phrase);
            // The replacement phrase was made from 16 bytes, so it can be compared for 128-bit
            // vectors only; longer ones give more words.
            if (bits == 128) {
                EXPECT_EQ(made, other_phrase);
            }
        }
    }
}

TEST(MnemonicBip39, MakeSeedRedrawsAPhraseThatIsAlsoOld) {
    // This 12-word phrase is both a valid BIP39 and an old phrase.
    const std::string both =
        "balance much glove tumble wild about battle truth choice awake chest bag";
    ASSERT_EQ(mnemonic::autodetect_seed_type(both),
              (std::set<SeedType>{SeedType::BIP39, SeedType::Old}));
    // Recover its entropy: the first 128 of its 132 bits.
    Mnemonic en;
    // Twelve words of 11 bits make 132 bits, which need 17 bytes; the last four bits of the buffer
    // stay zero.
    bytes bits(17, 0);
    size_t pos = 0;
    // For the last word, end is set to the phrase length, so the next start lies beyond it and the
    // loop stops.
    for (size_t start = 0, end; start <= both.size(); start = end + 1) {
        end = both.find(' ', start);
        if (end == std::string::npos)
            end = both.size();
        int d = en.wordlist_indices().at(both.substr(start, end - start));
        // Each index is written highest bit first, and pos runs on across word borders. The second
        // word starts at pos 11, which is byte 1 with mask 0x80 >> 3 = 0x10.
        for (int b = 10; b >= 0; --b, ++pos)
            if ((d >> b) & 1)
                bits[pos / 8] |= uint8_t(0x80u >> (pos % 8));
    }
    // Dropping byte 16 removes bits 128 to 131, which are the checksum; make_seed computes it
    // again from the 16 bytes of entropy.
    bits.resize(16);
    QueuedRandom r({bits, bytes(16, 0x5a)});
    std::string made = en.make_seed(std::nullopt, 128, 1, r);
    // Two calls mean that the first draw led to the ambiguous phrase and was refused, and that the
    // second was accepted.
    EXPECT_EQ(r.calls, 2);
    EXPECT_NE(made, both);
    EXPECT_EQ(mnemonic::autodetect_seed_type(made), ONLY_BIP39);
}

TEST(MnemonicBip39, ChecksumCases) {
    const std::string abandon12 = "abandon abandon abandon abandon abandon abandon abandon abandon "
                                  "abandon abandon abandon abandon";
    const std::string about = "abandon abandon abandon abandon abandon abandon abandon abandon "
                              "abandon abandon abandon about";
    using R = std::pair<bool, bool>;
    // The pair holds the checksum result and whether all words are known. Eleven zero words plus
    // "about" encode 128 zero bits: the last index is 7 zero bits and the checksum 0011, so 3,
    // which is "about". Ending in "abandon" gives checksum 0000 instead. The empty phrase has no
    // unknown word, so its second value is true.
    const std::vector<std::pair<std::string, R>> cases = {
        {about, R(true, true)},
        {"  ABANDON abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon\tAbout ",
         R(true, true)},
        {abandon12, R(false, true)},          // all words known, checksum wrong
        {about + " abandon", R(false, true)}, // 13 words
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon xyzzy",
         R(false, false)}, // unknown word
        {"", R(false, true)},
    };
    Mnemonic en;
    for (const auto& [phrase, expected] : cases)
        EXPECT_EQ(en.is_checksum_valid(phrase), expected) << phrase;
    EXPECT_TRUE(en.is_seed(about));
    EXPECT_FALSE(en.is_seed(abandon12));
    EXPECT_TRUE(mnemonic::is_bip39_seed(about));
    // The phrase is valid in English, but its words are checked against the Spanish list.
    EXPECT_FALSE(mnemonic::is_bip39_seed(about, std::string("es")));
}

TEST(MnemonicBip39, SeedIgnoresCaseAndSpacingButNotInPassphrase) {
    Mnemonic en;
    const std::string about = "abandon abandon abandon abandon abandon abandon abandon abandon "
                              "abandon abandon abandon about";
    const std::string messy = "ABANDON  abandon abandon abandon abandon abandon abandon abandon "
                              "abandon abandon abandon \t About";
    // Both spellings must give one seed, so the phrase is normalised before it is hashed.
    EXPECT_EQ(en.mnemonic_to_seed(messy, std::string("TREZOR")),
              en.mnemonic_to_seed(about, std::string("TREZOR")));
    EXPECT_EQ(hex_prefix(en.mnemonic_to_seed(about, std::string("TREZOR")), 16),
              "c55257c360c07c72");
    EXPECT_NE(en.mnemonic_to_seed(about, std::string("trezor")),
              en.mnemonic_to_seed(about, std::string("TREZOR")));
    // Leaving out the passphrase must equal an empty one, or the same wallet would get two seeds.
    EXPECT_EQ(en.mnemonic_to_seed(about), en.mnemonic_to_seed(about, std::string()));
    EXPECT_EQ(en.mnemonic_to_seed(about).size(), 64u);
}

TEST(MnemonicBip39, MakeSeedLengths) {
    // One checksum bit is added per 32 bits of entropy and the total is cut into 11-bit words: 128
    // + 4 = 132 bits give 12 words, 256 + 8 = 264 give 24.
    const std::vector<std::pair<int, size_t>> cases = {
        {128, 12}, {160, 15}, {192, 18}, {224, 21}, {256, 24}};
    for (const auto& [bits, words] : cases) {
        for (const std::string lang : {"en", "es"}) {
            std::string phrase = Mnemonic(lang).make_seed(std::nullopt, bits);
            EXPECT_EQ(word_count(phrase), words) << bits;
            EXPECT_EQ(mnemonic::autodetect_seed_type(phrase, lang), ONLY_BIP39) << phrase;
        }
    }
    EXPECT_EQ(word_count(Mnemonic().make_seed()), 12u);
}

TEST(MnemonicBip39, MakeSeedRefusals) {
    try {
        Mnemonic("ja").make_seed();
        ADD_FAILURE() << "no error";
    } catch (const zelvar::Error& e) {
        EXPECT_STREQ(e.what(), "Cannot make a seed for language 'ja'. Only English and Spanish are "
                               "supported as seed generation languages in this implementation");
    }
    try {
        Mnemonic("en").make_seed(std::nullopt, 100);
        ADD_FAILURE() << "no error";
    } catch (const zelvar::Error& e) {
        EXPECT_STREQ(e.what(),
                     "Strength should be one of the following [128, 160, 192, 224, 256], not 100.");
    }
    EXPECT_THROW(Mnemonic("pt").make_seed(), zelvar::Error);
    QueuedRandom nothing({});
    // The queue is empty, so the zero call count below shows that a bad strength is refused before
    // any randomness is requested.
    EXPECT_THROW(Mnemonic("en").make_seed(std::nullopt, 129, 1, nothing), zelvar::ValueError);
    EXPECT_EQ(nothing.calls, 0);
}

// ---------------------------------------------------------------------------------------------
// Family format

const std::string FAMILY =
    "since sick check reward swamp mind board moral cross bounce mutual equip";

TEST(MnemonicFamily, KnownPhrase) {
    // The format has no checksum bits inside the words. A phrase is valid when this keyed hash of
    // its text starts with the version prefix, here hex "01", so asking for "02" below must fail.
    const bytes mac =
        zelvar::hmac_sha_512(zelvar::to_bytes("Seed version"), zelvar::to_bytes(FAMILY));
    EXPECT_EQ(hex_prefix(mac, 6), "01c113");
    EXPECT_TRUE(Mnemonic_Mavrin::verify_checksum_only(FAMILY));
    EXPECT_FALSE(Mnemonic_Mavrin::verify_checksum_only(FAMILY, "02"));
    EXPECT_EQ(mnemonic::autodetect_seed_type(FAMILY), ONLY_MAVRIN);
    EXPECT_EQ(mnemonic::seed_type(FAMILY), SeedType::Mavrin);
    EXPECT_EQ(mnemonic::seed_type_name(FAMILY), "mavrin");

    Mnemonic_Mavrin m;
    EXPECT_EQ(m.is_checksum_valid(FAMILY), std::make_pair(true, true));
    EXPECT_TRUE(m.is_seed(FAMILY));
    const bytes seed = m.mnemonic_to_seed(FAMILY, std::string());
    EXPECT_EQ(hex_prefix(seed, 32), "7129afeecbfbd50b7330404cd91876c8");
    EXPECT_EQ(
        zelvar::bip32_root(seed, "standard").first,
        "xprv9s21ZrQH143K4KbRQu6yJwy1V8ucJVexRAKHWVqJ1X9mRKKUXRP9n9RtrrTpf62Mf8nEFG3uxVWaeiYjEF"
        "DhRwTuiabgYBLoCNQVSWztaqA");

    const std::string messy = "  SINCE sick  check reward swamp mind board moral cross bounce "
                              "mutual\tEquip ";
    EXPECT_TRUE(Mnemonic_Mavrin::verify_checksum_only(messy));
    // The passphrase is left out here but was given as empty above, so this covers the default as
    // well as the spacing.
    EXPECT_EQ(m.mnemonic_to_seed(messy), seed);
    EXPECT_EQ(hex_prefix(m.mnemonic_to_seed(FAMILY, std::string("TREZOR")), 32),
              "4af2e6ef4b0e58d8906b04fe0c8bca21");
    EXPECT_NE(m.mnemonic_to_seed(FAMILY, std::string("trezor")),
              m.mnemonic_to_seed(FAMILY, std::string("TREZOR")));
    // Not a BIP39 seed: the same words give another seed there.
    EXPECT_NE(Mnemonic().mnemonic_to_seed(FAMILY), seed);
}

TEST(MnemonicFamily, VersionTestIgnoresTheWordList) {
    Mnemonic_Mavrin m;
    // Search a few texts of unknown words for one that passes; about 1 in 256 does.
    std::optional<std::string> found;
    // The texts are the same on each run, so the outcome does not vary. At 1 in 256, a run of 5000
    // misses would have a chance of about 3 in a billion.
    for (int i = 0; i < 5000 && !found; ++i) {
        std::string text = "xyzzy plugh " + std::to_string(i);
        if (Mnemonic_Mavrin::verify_checksum_only(text))
            found = text;
    }
    // The search result is dereferenced below, so the test has to stop here if nothing was found.
    ASSERT_TRUE(found);
    // The two values are independent: the version hash matches while the words are unknown, and
    // is_seed goes by the hash alone.
    EXPECT_EQ(m.is_checksum_valid(*found), std::make_pair(true, false));
    EXPECT_TRUE(m.is_seed(*found));
    EXPECT_TRUE(mnemonic::is_mavrin_seed(*found));
}

TEST(MnemonicFamily, EncodeDecode) {
    Mnemonic_Mavrin m;
    // Zero has no digits in this encoding, so it maps to the empty phrase and back.
    EXPECT_EQ(m.mnemonic_encode(0), "");
    EXPECT_EQ(m.mnemonic_decode(""), 0);
    EXPECT_EQ(m.mnemonic_encode(1), "ability");
    EXPECT_EQ(m.mnemonic_encode(2048), "abandon ability"); // least significant word first
    EXPECT_EQ(m.mnemonic_decode("abandon ability"), 2048);
    // The number lies between 2048^11 = 2^121 and 2048^12 = 2^132, so it takes exactly 12 words.
    const cpp_int big = (cpp_int(1) << 131) + 12345;
    EXPECT_EQ(m.mnemonic_decode(m.mnemonic_encode(big)), big);
    EXPECT_EQ(word_count(m.mnemonic_encode(big)), 12u);
    EXPECT_THROW(m.mnemonic_decode("abandon xyzzy"), zelvar::ValueError);
}

TEST(MnemonicFamily, MakeSeedWithFixedEntropy) {
    Mnemonic_Mavrin m;
    // Both sources start at 7, so equal phrases also show that an omitted type and size mean
    // "mavrin" and 132 bits.
    CounterRandom r1(7), r2(7);
    const std::string phrase = m.make_seed(std::nullopt, std::nullopt, 1, r1);
    EXPECT_EQ(phrase, m.make_seed(std::string("mavrin"), 132, 1, r2)); // repeatable
    EXPECT_EQ(word_count(phrase), 12u);
    EXPECT_EQ(mnemonic::autodetect_seed_type(phrase), ONLY_MAVRIN);
    EXPECT_TRUE(m.check_seed(phrase, 1));

    CounterRandom r3(99);
    // The name "standard" is accepted for the same kind. With custom entropy 3, the number behind
    // the phrase must be divisible by 3, which check_seed tests and the remainder below confirms.
    const std::string three = m.make_seed(std::string("standard"), 132, 3, r3);
    EXPECT_EQ(word_count(three), 12u);
    EXPECT_TRUE(m.check_seed(three, 3));
    EXPECT_EQ(m.mnemonic_decode(three) % 3, 0);
    EXPECT_EQ(mnemonic::autodetect_seed_type(three), ONLY_MAVRIN);

    // Custom entropy takes its share of the bits; the phrase keeps its length.
    CounterRandom r4(5);
    const cpp_int custom = (cpp_int(1) << 40) + 1;
    const std::string custom_phrase = m.make_seed(std::nullopt, 132, custom, r4);
    EXPECT_TRUE(m.check_seed(custom_phrase, custom));
    EXPECT_EQ(word_count(custom_phrase), 12u);

    // Bits are raised to whole words: 133 bits need 13 words.
    CounterRandom r5(11);
    EXPECT_EQ(word_count(m.make_seed(std::nullopt, 133, 1, r5)), 13u);

    for (const std::string lang : {"es", "pt"}) {
        Mnemonic_Mavrin other(lang);
        const std::string p = other.make_seed();
        EXPECT_EQ(mnemonic::autodetect_seed_type(p, lang), ONLY_MAVRIN);
        EXPECT_TRUE(other.verify_wordlist(p));
    }
}

TEST(MnemonicFamily, MakeSeedRejectsShortDraws) {
    // A zero draw and one below 2^(m - 11) would give fewer words: both are drawn again.
    bytes zero(17, 0), small(17, 0), full(17, 0);
    // Draws are read with the most significant byte first, so this one has the value 1, far below
    // the limit of 2^(132 - 11) = 2^121. Read the other way round it would be 2^128 and would be
    // accepted.
    small[16] = 1;
    full[0] = 0x0f; // bit 131 set: the full 12 words
    // After the third draw the queue is empty, so the search for a phrase with the right version
    // prefix must go on from that number without drawing again.
    QueuedRandom r({zero, small, full});
    const std::string phrase = Mnemonic_Mavrin().make_seed(std::nullopt, 132, 1, r);
    EXPECT_EQ(r.calls, 3);
    EXPECT_EQ(word_count(phrase), 12u);
}

TEST(MnemonicFamily, CheckSeedAndRefusals) {
    Mnemonic_Mavrin m;
    EXPECT_TRUE(m.check_seed(FAMILY, 1));
    // The second argument is a divisor: the check passes when the decoded number is a multiple of
    // it, so 1 fits any valid phrase.
    EXPECT_EQ(m.check_seed(FAMILY, 2), m.mnemonic_decode(FAMILY) % 2 == 0);
    // A phrase that is not a seed of this family raises an error instead of returning false.
    EXPECT_THROW(m.check_seed("abandon zoo", 1), std::logic_error);

    try {
        Mnemonic_Mavrin("zh").make_seed();
        ADD_FAILURE() << "no error";
    } catch (const zelvar::Error& e) {
        EXPECT_STREQ(e.what(), "Cannot make a seed for language 'zh'. Only English, Spanish, and "
                               "Portuguese are supported as seed generation languages in this "
                               "implementation");
    }
    EXPECT_THROW(m.make_seed(std::string("bip39")), std::logic_error);
    // Zero is refused because no number can be tested for being a multiple of it by remainder.
    EXPECT_THROW(m.make_seed(std::nullopt, 132, 0), zelvar::ValueError);
}

// ---------------------------------------------------------------------------------------------
// Kinds

TEST(MnemonicKinds, DetectionOrderAndNames) {
    const std::string both =
        "balance much glove tumble wild about battle truth choice awake chest bag";
    // seed_type names a single kind, and the old format wins over BIP39 when both match;
    // autodetect_seed_type reports both.
    EXPECT_EQ(mnemonic::seed_type(both), SeedType::Old);
    EXPECT_EQ(mnemonic::seed_type_name(both), "old");
    EXPECT_EQ(mnemonic::autodetect_seed_type(both),
              (std::set<SeedType>{SeedType::BIP39, SeedType::Old}));

    const std::string about = "abandon abandon abandon abandon abandon abandon abandon abandon "
                              "abandon abandon abandon about";
    EXPECT_EQ(mnemonic::seed_type_name(about), "bip39");
    EXPECT_TRUE(mnemonic::is_seed(about));
    // An old seed may also be given as 32 hex digits instead of words.
    EXPECT_EQ(mnemonic::seed_type_name("0123456789abcdef0123456789abcdef"), "old");
    EXPECT_EQ(mnemonic::seed_type_name("not a seed at all"), "");
    EXPECT_FALSE(mnemonic::is_seed("not a seed at all"));
    EXPECT_TRUE(mnemonic::autodetect_seed_type("not a seed at all").empty());
    EXPECT_FALSE(mnemonic::seed_type(""));
}

TEST(MnemonicKinds, NameTables) {
    // Names are trimmed and matched without regard to case, "standard" is shown as "Mavrin", and
    // unknown names just get a capital at the start of each word.
    const std::vector<std::pair<std::string, std::string>> ui = {
        {" Standard ", "Mavrin"}, {"bip39", "BIP39"}, {"BIP39", "BIP39"},     {"old", "Old"},
        {"mavrin", "Mavrin"},     {"foo", "Foo"},     {"foo bar", "Foo Bar"}, {"", ""}};
    for (const auto& [in, out] : ui)
        EXPECT_EQ(mnemonic::format_seed_type_name_for_ui(in), out) << in;

    for (SeedType t : {SeedType::BIP39, SeedType::Mavrin, SeedType::Old})
        EXPECT_EQ(mnemonic::seed_type_from_name(mnemonic::seed_type_to_name(t)), t);
    EXPECT_EQ(mnemonic::seed_type_from_name("standard"), SeedType::Mavrin);
    EXPECT_FALSE(mnemonic::seed_type_from_name("unheard"));
    // The numbers are pinned so that reordering the enum cannot change them unnoticed.
    EXPECT_EQ(int(SeedType::BIP39), 1);
    EXPECT_EQ(int(SeedType::Mavrin), 2);
    EXPECT_EQ(int(SeedType::Old), 3);
}

TEST(MnemonicKinds, BaseClassDoesNotImplementSeeds) {
    MnemonicBase base;
    try {
        base.mnemonic_to_seed("abandon");
        ADD_FAILURE() << "no error";
    } catch (const zelvar::NotImplementedError& e) {
        // The message has to carry both the method and the class, so that a failed call can be
        // traced to its origin.
        EXPECT_NE(std::string(e.what()).find("mnemonic_to_seed"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("MnemonicBase"), std::string::npos);
    }
    EXPECT_THROW(base.make_seed(), zelvar::NotImplementedError);
    EXPECT_THROW(base.is_checksum_valid("abandon"), zelvar::NotImplementedError);
    EXPECT_THROW(base.is_seed("abandon"), zelvar::NotImplementedError);
}

} // namespace
