/*
 * Validates recovery phrases, stretches them into wallet seeds and makes new phrases, for BIP39
 * and for a family format; a third, old format is only recognised here. Text goes through NFKD,
 * lower casing and blank collapsing before its words are looked up or its characters hashed, so
 * every path must normalise in the same way or the same phrase gives different results. Phrase
 * objects share immutable word lists through a mutex-guarded cache that holds them weakly. The two
 * generators keep trying candidates until autodetect_seed_type reports their own format and no
 * other.
 */
#include "zelvar/wallet/mnemonic.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "zelvar/base/unicode.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/wallet/old_mnemonic.h"

namespace zelvar {

// Generated at build time from zelvar/wordlist/.
const std::map<std::string, std::string_view>& embedded_wordlists();

using boost::multiprecision::cpp_int;

namespace {

// ---------------------------------------------------------------------------------------------
// Code points

std::u32string decode_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    // ICU's macros index with int32_t, so the text has to be shorter than 2^31 bytes. Reserving
    // one slot per byte is an upper bound, as a code point takes at least one byte.
    int32_t i = 0, n = int32_t(text.size());
    std::u32string out;
    out.reserve(text.size());
    while (i < n) {
        UChar32 c;
        // U8_NEXT moves i past the sequence it read and sets c negative when that sequence is
        // ill-formed, so the loop advances on bad input too.
        U8_NEXT(s, i, n, c);
        if (c < 0)
            throw ValueError("text is not valid UTF-8");
        out.push_back(char32_t(c));
    }
    return out;
}

std::string encode_utf8(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t c : cps) {
        uint8_t buf[U8_MAX_LENGTH];
        int32_t len = 0;
        // The unsafe form does no range check and must be given real code points. Callers here
        // pass text that came out of decode_utf8, which has already rejected the rest.
        U8_APPEND_UNSAFE(buf, len, UChar32(c));
        out.append(reinterpret_cast<const char*>(buf), size_t(len));
    }
    return out;
}

// A fixed set, independent of the C locale. It takes in the control separators 0x1C to 0x1F; the
// zero-width space U+200B lies just past the 0x2000 to 0x200A run and so stays part of a word.
bool is_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Both ends belong to the range.
struct CodeRange {
    char32_t from, to;
};

// Order does not matter, as is_cjk tries the ranges until one fits. The array size must be raised
// with every row added, and a row below 0x1100 or above 0xE01EF also needs the early test in
// is_cjk widened. The Jamo rows matter because NFKD splits Hangul syllables into Jamo before the
// text gets here.
constexpr std::array<CodeRange, 29> CJK_INTERVALS = {{
    {0x4E00, 0x9FFF},   // CJK Unified Ideographs
    {0x3400, 0x4DBF},   // CJK Unified Ideographs Extension A
    {0x20000, 0x2A6DF}, // CJK Unified Ideographs Extension B
    {0x2A700, 0x2B73F}, // CJK Unified Ideographs Extension C
    {0x2B740, 0x2B81F}, // CJK Unified Ideographs Extension D
    {0xF900, 0xFAFF},   // CJK Compatibility Ideographs
    {0x2F800, 0x2FA1D}, // CJK Compatibility Ideographs Supplement
    {0x3190, 0x319F},   // Kanbun
    {0x2E80, 0x2EFF},   // CJK Radicals Supplement
    {0x2F00, 0x2FDF},   // CJK Radicals
    {0x31C0, 0x31EF},   // CJK Strokes
    {0x2FF0, 0x2FFF},   // Ideographic Description Characters
    {0xE0100, 0xE01EF}, // Variation Selectors Supplement
    {0x3100, 0x312F},   // Bopomofo
    {0x31A0, 0x31BF},   // Bopomofo Extended
    {0xFF00, 0xFFEF},   // Halfwidth and Fullwidth Forms
    {0x3040, 0x309F},   // Hiragana
    {0x30A0, 0x30FF},   // Katakana
    {0x31F0, 0x31FF},   // Katakana Phonetic Extensions
    {0x1B000, 0x1B0FF}, // Kana Supplement
    {0xAC00, 0xD7AF},   // Hangul Syllables
    {0x1100, 0x11FF},   // Hangul Jamo
    {0xA960, 0xA97F},   // Hangul Jamo Extended A
    {0xD7B0, 0xD7FF},   // Hangul Jamo Extended B
    {0x3130, 0x318F},   // Hangul Compatibility Jamo
    {0xA4D0, 0xA4FF},   // Lisu
    {0x16F00, 0x16F9F}, // Miao
    {0xA000, 0xA48F},   // Yi Syllables
    {0xA490, 0xA4CF},   // Yi Radicals
}};

bool is_cjk(char32_t c) {
    // These bounds are the lowest start and the highest end in the table; Latin letters leave here
    // without a scan.
    if (c < 0x1100 || c > 0xE01EF)
        return false;
    return std::any_of(CJK_INTERVALS.begin(), CJK_INTERVALS.end(),
                       [c](const CodeRange& r) { return c >= r.from && c <= r.to; });
}

// Lower case, white-space runs to single blanks, trimmed; optionally without the blanks that
// stand between two CJK characters (judged on the text before any blank is removed).
std::string normalize_words(std::string_view nfkd_text, bool join_cjk) {
    std::u32string cps = decode_utf8(unicode::to_lower(nfkd_text));
    std::u32string collapsed;
    collapsed.reserve(cps.size());
    // White space is only remembered, and the blank is written when the next visible character
    // arrives. Leading white space is dropped because nothing has been collected yet, trailing
    // white space because no character follows: " Ab \t c " becomes "ab c".
    bool pending_blank = false;
    for (char32_t c : cps) {
        if (is_whitespace(c)) {
            pending_blank = !collapsed.empty();
            continue;
        }
        if (pending_blank)
            collapsed.push_back(U' ');
        pending_blank = false;
        collapsed.push_back(c);
    }
    if (!join_cjk)
        return encode_utf8(collapsed);
    std::u32string out;
    out.reserve(collapsed.size());
    // Neighbours are read from collapsed, not from out, so dropping one blank cannot change the
    // verdict on the next. A blank between a CJK and a Latin character stays.
    for (size_t i = 0; i < collapsed.size(); ++i) {
        // A blank is never first or last after trimming, so both neighbours exist.
        if (collapsed[i] == U' ' && is_cjk(collapsed[i - 1]) && is_cjk(collapsed[i + 1]))
            continue;
        out.push_back(collapsed[i]);
    }
    return encode_utf8(out);
}

std::u32string_view trim_whitespace(std::u32string_view s) {
    while (!s.empty() && is_whitespace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_whitespace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Words of a normalised text, which has single blanks and none at either end.
std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty())
        return out;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(' ', start);
        // For the last word pos is npos, and substr cuts the oversized length at the end of the
        // text. Two blanks in a row would give an empty word here, which is why the input must be
        // normalised.
        out.emplace_back(text.substr(start, pos - start));
        if (pos == std::string_view::npos)
            break;
        start = pos + 1;
    }
    return out;
}

// Words of any text, split on runs of white space.
std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> out;
    std::u32string word;
    // Unlike split_blanks this tolerates repeated, leading and trailing white space, but it
    // neither lowers case nor applies NFKD, so words come out as they were typed.
    for (char32_t c : decode_utf8(text)) {
        if (is_whitespace(c)) {
            if (!word.empty())
                out.push_back(encode_utf8(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty())
        out.push_back(encode_utf8(word));
    return out;
}

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty())
            out += ' ';
        out += w;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Languages and shared lists

struct Language {
    const char* code;
    const char* filename;
};

// The order is the search order of detect_language: a word found in both the English and the
// Spanish list counts as English. Codes must be two lower-case letters, since language_code cuts
// and lowers its input to that form, and file names must be keys of embedded_wordlists().
constexpr std::array<Language, 5> LANGUAGES = {{
    {"en", "english.txt"},
    {"es", "spanish.txt"},
    {"ja", "japanese.txt"},
    {"pt", "portuguese.txt"},
    {"zh", "chinese_simplified.txt"},
}};

// Gives null for an unknown code. shared_wordlist passes the result straight on as a string_view,
// which must not be built from null, so codes have to go through language_code first.
const char* filename_for(std::string_view code) {
    for (const auto& l : LANGUAGES)
        if (code == l.code)
            return l.filename;
    return nullptr;
}

// Reduces a locale name to a supported code: "ES_mx" gives "es", while "fr", an empty string and
// no value give "en". The result is therefore always a code that filename_for knows.
std::string language_code(const std::optional<std::string>& lang) {
    if (!lang)
        return "en";
    std::string code = lang->substr(0, 2);
    for (char& c : code)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return filename_for(code) ? code : "en";
}

// Lists are loaded under the lock and published only once complete, so a reader never sees a
// half-filled list; they are held weakly and loaded again once no phrase object uses them.
std::shared_ptr<const Wordlist> shared_wordlist(const std::string& code, const PrintError& log) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<const Wordlist>> lists;
    // The lock is held during loading as well, so a second thread asking for the same language
    // waits and then shares the list instead of building another.
    std::lock_guard lock(mutex);
    // lock() gives null when the last phrase object using the list has gone; control then falls
    // through to a fresh load, which replaces the expired entry.
    if (auto it = lists.find(code); it != lists.end())
        if (auto held = it->second.lock())
            return held;
    log.print_error("loading wordlist for:", code);
    auto data = std::make_shared<Wordlist>();
    data->words = mnemonic::load_wordlist(filename_for(code));
    data->word_indices.reserve(data->words.size());
    // A word's index is its digit value in both formats, so a repeated word would have two values.
    // The throw comes before the list is stored in the cache, so a rejected list is never handed
    // out and a later call loads it again.
    for (size_t i = 0; i < data->words.size(); ++i)
        if (!data->word_indices.emplace(data->words[i], int(i)).second)
            throw ValueError(fmt::format("word list \"{}\" has duplicate words", code));
    log.print_error(fmt::format("wordlist has {} words", data->words.size()));
    lists[code] = data;
    return data;
}

// ---------------------------------------------------------------------------------------------
// Seeds and randomness

bytes pbkdf2_sha512(const std::string& password, const std::string& salt) {
    // Both formats share this stretching and differ in salt and in how the phrase is normalised.
    // The 2048 rounds, the hash and the 64-byte length are part of the result: changing one gives
    // existing phrases different seeds.
    bytes out(64);
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                          2048, EVP_sha512(), int(out.size()), out.data()) != 1)
        throw Error("PBKDF2 failed");
    return out;
}

class OpenSslRandom : public RandomSource {
  public:
    void fill(std::span<uint8_t> out) override {
        // RAND_bytes reports success with 1; anything else must throw, because the buffer would
        // otherwise be used without holding random data.
        if (!out.empty() && RAND_bytes(out.data(), int(out.size())) != 1)
            throw Error("the secure random source failed");
    }
};

// A uniform integer of `bits` random bits.
cpp_int random_bits(int bits, RandomSource& random) {
    bytes buf(size_t(bits + 7) / 8);
    random.fill(buf);
    // The buffer is rounded up to whole bytes and import_bits reads the most significant byte
    // first, so the surplus bits sit at the top of buf[0]. For 132 bits there are 17 bytes and the
    // mask is 0x0F, leaving 4 + 16 * 8 bits.
    if (bits % 8)
        buf[0] &= uint8_t((1u << (bits % 8)) - 1);
    cpp_int out;
    import_bits(out, buf.begin(), buf.end());
    OPENSSL_cleanse(buf.data(), buf.size());
    return out;
}

// Bit length of a non-negative integer.
int bit_length(const cpp_int& v) { return v == 0 ? 0 : int(msb(v)) + 1; }

std::string generation_refused(std::string_view lang, const char* supported) {
    return fmt::format("Cannot make a seed for language '{}'. Only {} are supported as seed "
                       "generation languages in this implementation",
                       lang, supported);
}

} // namespace

RandomSource& system_random() {
    // One source for the whole program, built on the first call; the reference stays valid for
    // callers that keep it.
    static OpenSslRandom source;
    return source;
}

// ---------------------------------------------------------------------------------------------
// MnemonicBase

MnemonicBase::MnemonicBase(const std::optional<std::string>& lang)
    : lang_(language_code(lang)), data_(shared_wordlist(lang_, *this)) {}

// Compares bytes without normalising, so the prefix must already be lower case and in NFKD form,
// like the list words. Matches come in list order, and an empty prefix returns the whole list.
std::vector<std::string> MnemonicBase::get_suggestions(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& w : wordlist())
        if (std::string_view(w).starts_with(prefix))
            out.push_back(w);
    return out;
}

std::vector<std::string> MnemonicBase::list_languages() {
    std::vector<std::string> out;
    for (const auto& l : LANGUAGES)
        out.emplace_back(l.code);
    return out;
}

std::string MnemonicBase::normalize_text(std::string_view text, bool is_passphrase) {
    return mnemonic::normalize_text(text, is_passphrase);
}

std::string MnemonicBase::normalize_text(byte_span text, bool is_passphrase) {
    return mnemonic::normalize_text(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), is_passphrase);
}

// Word membership splits the phrase into its words before any CJK joining: list words never
// hold a blank, and joined Japanese or Chinese words could never be found.
std::string MnemonicBase::detect_language(std::string_view phrase) {
    auto words = split_blanks(mnemonic::normalize_bip39_text(phrase));
    if (!words.empty()) {
        // The first word alone decides, and the first language in table order that holds it wins.
        // Each pass may load a list that is released again at the end of the pass if no other
        // phrase object holds it.
        for (const auto& l : LANGUAGES) {
            MnemonicBase m(std::string(l.code));
            if (m.wordlist_indices().count(words.front()))
                return l.code;
        }
    }
    throw ValueError("Language not detected");
}

// Returns the verdict together with the language it was judged in. Without a given language a
// failed detection falls back to "en", so a phrase whose first word is in no list comes back as
// false with "en".
std::pair<bool, std::string>
MnemonicBase::is_wordlist_valid(std::string_view phrase, const std::optional<std::string>& lang) {
    std::string code;
    if (lang) {
        code = language_code(lang);
    } else {
        try {
            code = detect_language(phrase);
        } catch (const ValueError&) {
            code = "en";
        }
    }
    return {MnemonicBase(code).verify_wordlist(phrase), code};
}

// Looks at word membership only, not at word count or checksum. For an empty phrase the result is
// true, as there is no word to fail.
bool MnemonicBase::verify_wordlist(std::string_view phrase) const {
    const auto& indices = wordlist_indices();
    auto words = split_blanks(mnemonic::normalize_bip39_text(phrase));
    return std::all_of(words.begin(), words.end(),
                       [&](const std::string& w) { return indices.count(w) != 0; });
}

bool MnemonicBase::is_seed(std::string_view phrase) const {
    return is_checksum_valid(phrase).first;
}

bytes MnemonicBase::mnemonic_to_seed(std::string_view, const std::optional<std::string>&) const {
    not_implemented("mnemonic_to_seed");
}

// Common entry point: the phrase classes supply the work in do_make_seed, while the base version
// throws NotImplementedError.
std::string MnemonicBase::make_seed(const std::optional<std::string>& seed_type,
                                    std::optional<int> num_bits, const cpp_int& custom_entropy,
                                    RandomSource& random) const {
    return do_make_seed(seed_type, num_bits, custom_entropy, random);
}

std::string MnemonicBase::do_make_seed(const std::optional<std::string>&, std::optional<int>,
                                       const cpp_int&, RandomSource&) const {
    not_implemented("make_seed");
}

std::pair<bool, bool> MnemonicBase::is_checksum_valid(std::string_view) const {
    not_implemented("is_checksum_valid");
}

// Must not return: the callers above have non-void results and no return statement after this
// call.
void MnemonicBase::not_implemented(const char* operation) const {
    throw NotImplementedError(
        fmt::format("{} is not implemented in class {}", operation, diagnostic_name()));
}

// ---------------------------------------------------------------------------------------------
// Mnemonic (BIP39)

bytes Mnemonic::mnemonic_to_seed(std::string_view phrase,
                                 const std::optional<std::string>& passphrase) const {
    // Neither the words nor the checksum are tested, so a mistyped phrase still yields a seed,
    // just a different one; callers should run is_checksum_valid first. Blanks between CJK words
    // are kept here, and the passphrase gets NFKD only, so its case and spacing count.
    std::string password = mnemonic::normalize_bip39_text(phrase);
    std::string salt = "mnemonic" + mnemonic::normalize_text(passphrase.value_or(""), true);
    bytes seed = pbkdf2_sha512(password, salt);
    // OPENSSL_cleanse rather than memset, which a compiler may drop when the buffer is not read
    // again.
    OPENSSL_cleanse(password.data(), password.size());
    OPENSSL_cleanse(salt.data(), salt.size());
    return seed;
}

// The first value tells whether the checksum holds, the second whether every word is in the list.
// An unknown word ends the test with both false; a wrong word count gives false and true.
std::pair<bool, bool> Mnemonic::is_checksum_valid(std::string_view phrase) const {
    const auto& indices = wordlist_indices();
    auto words = split_blanks(mnemonic::normalize_bip39_text(phrase));
    std::vector<int> digits;
    digits.reserve(words.size());
    for (const auto& w : words) {
        auto it = indices.find(w);
        if (it == indices.end())
            return {false, false};
        digits.push_back(it->second);
    }
    const size_t n = words.size();
    if (n != 12 && n != 15 && n != 18 && n != 21 && n != 24)
        return {false, true};
    // 11 bits per word: 32·c entropy bits followed by the c checksum bits.
    const size_t c = n / 3;
    // Words are packed most significant bit first, without gaps. Twelve words make 132 bits in 17
    // bytes, of which the last has 4 unused low bits that stay zero.
    bytes bits((11 * n + 7) / 8, 0);
    size_t pos = 0;
    for (int d : digits)
        for (int b = 10; b >= 0; --b, ++pos)
            if ((d >> b) & 1)
                bits[pos / 8] |= uint8_t(0x80u >> (pos % 8));
    bytes hash = sha256(byte_span(bits.data(), 4 * c));
    // The checksum starts on a byte boundary, right after the 4 * c entropy bytes. With 12 words c
    // is 4, so the top 4 bits of bits[16] are compared with the top 4 of the hash; with 24 words c
    // is 8 and whole bytes are compared.
    const bool valid = (bits[4 * c] >> (8 - c)) == (hash[0] >> (8 - c));
    OPENSSL_cleanse(bits.data(), bits.size());
    OPENSSL_cleanse(hash.data(), hash.size());
    return {valid, true};
}

std::string Mnemonic::do_make_seed(const std::optional<std::string>&, std::optional<int> num_bits,
                                   const cpp_int&, RandomSource& random) const {
    // The seed type and custom entropy arguments have no effect in this format.
    if (lang() != "en" && lang() != "es")
        throw ValueError(generation_refused(lang(), "English and Spanish"));
    const int bits = num_bits.value_or(128);
    if (bits != 128 && bits != 160 && bits != 192 && bits != 224 && bits != 256)
        throw ValueError(fmt::format(
            "Strength should be one of the following [128, 160, 192, 224, 256], not {}.", bits));
    const auto& words = wordlist();
    // One checksum bit is added per 32 entropy bits: 128 gives 132 / 11 = 12 words, 256 gives 264
    // / 11 = 24.
    const size_t nwords = size_t(bits + bits / 32) / 11;
    // Every round draws fresh entropy instead of altering the last draw, since the checksum
    // depends on all of it.
    for (int iterations = 1;; ++iterations) {
        bytes data(size_t(bits) / 8);
        random.fill(data);
        bytes hash = sha256(data);
        data.push_back(hash[0]); // the first bits ÷ 32 (at most 8) bits of the hash follow
        std::vector<std::string> phrase_words;
        for (size_t w = 0; w < nwords; ++w) {
            int index = 0;
            // Collects 11 bits, high bit first, the reverse of the packing in is_checksum_valid.
            // Word 1 covers bits 11 to 21: the low 5 bits of data[1] and the high 6 bits of
            // data[2].
            for (size_t pos = w * 11; pos < w * 11 + 11; ++pos)
                index = index << 1 | ((data[pos / 8] >> (7 - pos % 8)) & 1);
            phrase_words.push_back(words[size_t(index)]);
        }
        OPENSSL_cleanse(data.data(), data.size());
        OPENSSL_cleanse(hash.data(), hash.size());
        std::string phrase = join_words(phrase_words);
        // A new phrase must not also read as a family or old phrase.
        if (mnemonic::autodetect_seed_type(phrase, lang()) == std::set<SeedType>{SeedType::BIP39}) {
            print_error("make_seed iterations:", iterations);
            return phrase;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Mnemonic_Mavrin (family format)

bytes Mnemonic_Mavrin::mnemonic_to_seed(std::string_view phrase,
                                        const std::optional<std::string>& passphrase) const {
    // This normalisation joins CJK words, so a Chinese phrase gives the same seed typed with or
    // without blanks. The salt prefix differs from the BIP39 one, which keeps the seeds of the two
    // formats apart even for the same text.
    std::string password = mnemonic::normalize_text(phrase);
    std::string salt = "mavrin" + mnemonic::normalize_text(passphrase.value_or(""), true);
    bytes seed = pbkdf2_sha512(password, salt);
    OPENSSL_cleanse(password.data(), password.size());
    OPENSSL_cleanse(salt.data(), salt.size());
    return seed;
}

std::pair<bool, bool> Mnemonic_Mavrin::is_checksum_valid(std::string_view phrase) const {
    // The two answers are independent: the checksum is taken over the text, so a phrase with words
    // outside this list can still pass it.
    return {verify_checksum_only(phrase), verify_wordlist(phrase)};
}

bool Mnemonic_Mavrin::is_seed(std::string_view phrase) const {
    return verify_checksum_only(phrase);
}

// Writes the integer in base n with the least significant digit first. With 2048 words, 4099 = 2 *
// 2048 + 3 becomes words[3] followed by words[2]. Zero gives an empty phrase.
std::string Mnemonic_Mavrin::mnemonic_encode(const cpp_int& i) const {
    const auto& words = wordlist();
    const cpp_int n = words.size();
    std::vector<std::string> out;
    for (cpp_int rest = i; rest > 0; rest /= n)
        out.push_back(words[size_t(rest % n)]);
    return join_words(out);
}

cpp_int Mnemonic_Mavrin::mnemonic_decode(std::string_view phrase) const {
    const auto& indices = wordlist_indices();
    const cpp_int n = indices.size();
    auto words = split_whitespace(phrase);
    cpp_int i = 0;
    // Runs from the last word, the most significant digit, to the first: for the digits 3, 2 it
    // computes 2 and then 2 * 2048 + 3 = 4099.
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        auto found = indices.find(*it);
        if (found == indices.end())
            throw ValueError("mnemonic_decode: a word is not in the word list");
        i = i * n + found->second;
    }
    return i;
}

// do_make_seed builds its integer as a multiple of the custom entropy, so a zero remainder shows
// that the phrase fits that number. A phrase that fails the version test is a caller's error and
// throws rather than giving false.
bool Mnemonic_Mavrin::check_seed(std::string_view phrase, const cpp_int& custom_entropy) const {
    if (!verify_checksum_only(phrase))
        throw std::logic_error("check_seed: the phrase fails the version test");
    return mnemonic_decode(mnemonic::normalize_text(phrase)) % custom_entropy == 0;
}

// The format has no separate checksum word: a phrase is valid when the HMAC-SHA512 of its
// normalised text, keyed with "Seed version", begins with the prefix in bh2u's text form. No word
// list is needed. An empty prefix would accept any phrase.
bool Mnemonic_Mavrin::verify_checksum_only(std::string_view phrase, std::string_view prefix) {
    static const bytes key = to_bytes("Seed version");
    std::string text = mnemonic::normalize_text(phrase);
    bytes mac = hmac_sha_512(key, to_bytes(text));
    const bool ok = bh2u(mac).starts_with(prefix);
    OPENSSL_cleanse(text.data(), text.size());
    return ok;
}

std::string Mnemonic_Mavrin::do_make_seed(const std::optional<std::string>& seed_type,
                                          std::optional<int> num_bits,
                                          const cpp_int& custom_entropy,
                                          RandomSource& random) const {
    if (lang() != "en" && lang() != "es" && lang() != "pt")
        throw ValueError(generation_refused(lang(), "English, Spanish, and Portuguese"));
    if (custom_entropy < 1)
        throw ValueError("custom entropy must be a positive integer");
    const std::string prefix = seed_prefix(seed_type.value_or("mavrin"));
    // Bits per word (11 for 2048 words), and whole words of them.
    const int b = int(std::bit_width(wordlist().size())) - 1;
    int bits = num_bits.value_or(132);
    // Rounds up to whole words: with 11 bits per word a request for 128 becomes 132, that is 12
    // words, and 132 stays as it is.
    bits = (bits + b - 1) / b * b;
    // The custom entropy stands for ceil(log2(custom entropy)) of the bits.
    const int k = bit_length(custom_entropy - 1);
    // At least 16 bits are drawn however large the custom entropy is. With custom entropy 1, k is
    // 0 and m equals bits; with 5, k is 3, as bit_length(4) is 3.
    const int m = std::max(16, bits - k);
    print_error("make_seed", prefix, fmt::format("adding {} bits", m));
    // Draws below this limit could give a shorter phrase and are drawn again. For m = 132 and b =
    // 11 the limit is 2^121 = 2048^11, the smallest number that needs twelve words.
    const cpp_int full_length = cpp_int(1) << (m - b);
    cpp_int entropy;
    do
        entropy = random_bits(m, random);
    while (entropy == 0 || entropy < full_length);
    // The version test cannot be aimed for, so the loop counts upwards until a phrase happens to
    // pass it. Multiplying after adding the nonce keeps every candidate a multiple of the custom
    // entropy, as check_seed expects.
    for (cpp_int nonce = 1;; ++nonce) {
        const cpp_int i = custom_entropy * (entropy + nonce);
        std::string phrase = mnemonic_encode(i);
        // Proves that the words lead back to the same integer before the phrase can be handed out.
        if (mnemonic_decode(phrase) != i)
            throw std::logic_error("make_seed: the phrase does not decode to its integer");
        // Tests with the prefix of the requested seed type, and demands that the phrase does not
        // also pass as BIP39 in this language or as an old phrase.
        if (mnemonic::autodetect_seed_type(phrase, lang(), prefix) ==
            std::set<SeedType>{SeedType::Mavrin}) {
            print_error(fmt::format("{} words", split_blanks(phrase).size()),
                        fmt::format("after {} nonces", nonce.str()));
            return phrase;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Module functions

namespace mnemonic {

// A passphrase keeps its case and spacing, because those are part of the secret; a phrase is also
// lowered, collapsed and joined between CJK characters.
std::string normalize_text(std::string_view text, bool is_passphrase) {
    std::string nfkd = unicode::nfkd(text);
    if (is_passphrase)
        return nfkd;
    return normalize_words(nfkd, true);
}

// Keeps the blanks between CJK words, which split_blanks needs to find the words again.
std::string normalize_bip39_text(std::string_view text) {
    return normalize_words(unicode::nfkd(text), false);
}

std::vector<std::string> load_wordlist(std::string_view filename) {
    const auto& files = embedded_wordlists();
    auto it = files.find(std::string(filename));
    if (it == files.end())
        throw FileNotFoundError(fmt::format("no word list named \"{}\"", filename));
    std::u32string cps = decode_utf8(it->second);
    // Phrases are looked up in NFKD form, so the list has to take it too: an accented letter such
    // as U+00E1 becomes "a" followed by U+0301 on both sides.
    std::string text = unicode::nfkd(encode_utf8(trim_whitespace(cps)));
    std::vector<std::string> words;
    size_t start = 0;
    // With <= the last line is read even without a newline after it; start then becomes
    // text.size() + 1 and ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        // Cuts a comment from '#' onwards; without one, find gives npos and the whole line stays.
        line = line.substr(0, line.find('#'));
        while (!line.empty() && (line.front() == ' ' || line.front() == '\r'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.remove_suffix(1);
        // Checked after trimming, so a blank found here is inside the word. Such an entry could
        // never match, because phrases are split at blanks.
        if (line.find(' ') != std::string_view::npos)
            throw ValueError(fmt::format("word list \"{}\" has a blank inside a word", filename));
        // Blank and comment-only lines take no index, so the words are numbered without gaps in
        // file order. Reordering a list changes what existing phrases decode to.
        if (!line.empty())
            words.push_back(normalize_words(line, true));
        start = end + 1;
    }
    return words;
}

std::set<SeedType> autodetect_seed_type(std::string_view phrase,
                                        const std::optional<std::string>& lang,
                                        std::string_view prefix) {
    // The three tests are independent and one phrase can pass several, hence a set. The generators
    // compare it with a set of exactly one type.
    std::set<SeedType> out;
    if (is_bip39_seed(phrase, lang))
        out.insert(SeedType::BIP39);
    if (is_mavrin_seed(phrase, prefix))
        out.insert(SeedType::Mavrin);
    if (is_old_seed(phrase))
        out.insert(SeedType::Old);
    return out;
}

// The classifiers answer "no" for text that is not UTF-8 rather than failing.
bool is_bip39_seed(std::string_view phrase, const std::optional<std::string>& lang) {
    // The UTF-8 test must come first, as decode_utf8 throws on malformed text further down.
    return unicode::is_valid_utf8(phrase) && Mnemonic(lang).is_checksum_valid(phrase).first;
}

bool is_mavrin_seed(std::string_view phrase, std::string_view prefix) {
    return unicode::is_valid_utf8(phrase) && Mnemonic_Mavrin::verify_checksum_only(phrase, prefix);
}

bool is_old_seed(std::string_view phrase) { return old_mnemonic::mn_is_seed(phrase); }

// Gives a single answer where autodetect_seed_type gives a set: a phrase that passes several tests
// is reported as Old before Mavrin, and as Mavrin before BIP39.
std::optional<SeedType> seed_type(std::string_view phrase) {
    if (is_old_seed(phrase))
        return SeedType::Old;
    if (is_mavrin_seed(phrase))
        return SeedType::Mavrin;
    if (is_bip39_seed(phrase))
        return SeedType::BIP39;
    return std::nullopt;
}

std::string seed_type_name(std::string_view phrase) {
    auto type = seed_type(phrase);
    return type ? seed_type_to_name(*type) : std::string();
}

bool is_seed(std::string_view phrase) { return seed_type(phrase).has_value(); }

std::string seed_type_to_name(SeedType type) {
    switch (type) {
    case SeedType::BIP39:
        return "bip39";
    case SeedType::Mavrin:
        return "mavrin";
    case SeedType::Old:
        return "old";
    }
    // Reached only by a value that is not one of the enumerators, such as a bad cast.
    throw std::logic_error("seed_type_to_name: unknown seed type");
}

// Matches exactly, including case. "standard" is an accepted alias, but seed_type_to_name gives
// "mavrin" back, so the alias does not survive a round trip.
std::optional<SeedType> seed_type_from_name(std::string_view name) {
    if (name == "bip39")
        return SeedType::BIP39;
    if (name == "mavrin" || name == "standard")
        return SeedType::Mavrin;
    if (name == "old")
        return SeedType::Old;
    return std::nullopt;
}

// Takes any name, known or not: " Standard " becomes "Mavrin", and unknown names are just put in
// title case.
std::string format_seed_type_name_for_ui(std::string_view name) {
    std::string lower = unicode::to_lower(encode_utf8(trim_whitespace(decode_utf8(name))));
    if (lower == "standard")
        lower = "mavrin";
    if (lower == "bip39")
        return "BIP39";
    // Title case: a cased character after an uncased one is upper case, the others lower.
    std::u32string cps = decode_utf8(lower);
    // Starts false so that the first letter is raised. Digits and punctuation are uncased and
    // raise the letter after them: "2fa" becomes "2Fa".
    bool previous_cased = false;
    for (char32_t& c : cps) {
        const bool cased = u_hasBinaryProperty(UChar32(c), UCHAR_CASED);
        if (cased)
            c = char32_t(previous_cased ? u_tolower(UChar32(c)) : u_totitle(UChar32(c)));
        previous_cased = cased;
    }
    return encode_utf8(cps);
}

} // namespace mnemonic
} // namespace zelvar
