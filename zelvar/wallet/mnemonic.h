#pragma once
// Seed phrases: normalisation, recognition of their kind (BIP39, the family format, old
// phrases), generation, checksum tests and the 64-byte BIP32 seed they stand for.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "zelvar/base/util.h"
#include "zelvar/base/version.h"
#include "zelvar/crypto/random.h"

namespace zelvar {

enum class SeedType { BIP39 = 1, Mavrin = 2, Old = 3 };

// A loaded word list: the words in list order and each word's index.
struct Wordlist {
    std::vector<std::string> words;
    std::unordered_map<std::string, int> word_indices;
};

class NotImplementedError : public Error {
  public:
    explicit NotImplementedError(const std::string& text) : Error(text) {}
};

// A phrase object bound to one language; the word list is shared by all objects of that
// language and loaded again once none uses it.
class MnemonicBase : public PrintError {
  public:
    using Data = Wordlist;

    // The language is cut to its first two letters, lower case; unknown or absent gives "en".
    explicit MnemonicBase(const std::optional<std::string>& lang = std::nullopt);

    const std::string& lang() const { return lang_; }
    const std::vector<std::string>& wordlist() const { return data_->words; }
    const std::unordered_map<std::string, int>& wordlist_indices() const {
        return data_->word_indices;
    }

    // The words that start with the prefix, in list order.
    std::vector<std::string> get_suggestions(std::string_view prefix) const;

    static std::vector<std::string> list_languages();

    // Bytes are taken as UTF-8 (ill-formed UTF-8 is a ValueError).
    static std::string normalize_text(std::string_view text, bool is_passphrase = false);
    static std::string normalize_text(byte_span text, bool is_passphrase = false);

    // The first language of list_languages() whose list holds the phrase's first word;
    // ValueError "Language not detected" when none does.
    static std::string detect_language(std::string_view phrase);
    // (every word is in the list, language used). An absent language is detected, "en" when
    // detection fails.
    static std::pair<bool, std::string>
    is_wordlist_valid(std::string_view phrase,
                      const std::optional<std::string>& lang = std::nullopt);

    // Every word of the normalised phrase is in this object's list.
    bool verify_wordlist(std::string_view phrase) const;

    virtual bool is_seed(std::string_view phrase) const;

    // The 64-byte BIP32 seed of the phrase.
    virtual bytes
    mnemonic_to_seed(std::string_view phrase,
                     const std::optional<std::string>& passphrase = std::nullopt) const;

    // A new phrase. Absent arguments take the class's defaults (BIP39: 128 bits; family format:
    // kind "mavrin", 132 bits); the custom entropy is used by the family format only.
    std::string make_seed(const std::optional<std::string>& seed_type = std::nullopt,
                          std::optional<int> num_bits = std::nullopt,
                          const boost::multiprecision::cpp_int& custom_entropy = 1,
                          RandomSource& random = system_random()) const;

    // (checksum valid, every word in the list).
    virtual std::pair<bool, bool> is_checksum_valid(std::string_view phrase) const;

  protected:
    virtual std::string do_make_seed(const std::optional<std::string>& seed_type,
                                     std::optional<int> num_bits,
                                     const boost::multiprecision::cpp_int& custom_entropy,
                                     RandomSource& random) const;
    [[noreturn]] void not_implemented(const char* operation) const;

  private:
    std::string lang_;
    std::shared_ptr<const Wordlist> data_;
};

// BIP39 phrases, as the published standard. Unlike the other kinds, blanks between CJK
// characters are kept, so Japanese phrases written by other wallets keep their checksum and
// seed.
class Mnemonic : public MnemonicBase {
  public:
    using MnemonicBase::MnemonicBase;

    bytes
    mnemonic_to_seed(std::string_view phrase,
                     const std::optional<std::string>& passphrase = std::nullopt) const override;
    std::pair<bool, bool> is_checksum_valid(std::string_view phrase) const override;

  protected:
    // Only "en" and "es" generate; 128, 160, 192, 224 or 256 bits.
    std::string do_make_seed(const std::optional<std::string>& seed_type,
                             std::optional<int> num_bits,
                             const boost::multiprecision::cpp_int& custom_entropy,
                             RandomSource& random) const override;
};

// The wallet family's own phrases: any text whose HMAC carries the version prefix.
class Mnemonic_Mavrin : public MnemonicBase {
  public:
    using MnemonicBase::MnemonicBase;

    bytes
    mnemonic_to_seed(std::string_view phrase,
                     const std::optional<std::string>& passphrase = std::nullopt) const override;
    std::pair<bool, bool> is_checksum_valid(std::string_view phrase) const override;
    bool is_seed(std::string_view phrase) const override;

    // Base-n digits, least significant first, one word each (0 gives an empty phrase).
    std::string mnemonic_encode(const boost::multiprecision::cpp_int& i) const;
    // ValueError when a word is not in the list.
    boost::multiprecision::cpp_int mnemonic_decode(std::string_view phrase) const;

    // The phrase passes the version test (std::logic_error otherwise) and its integer is a
    // multiple of the custom entropy.
    bool check_seed(std::string_view phrase,
                    const boost::multiprecision::cpp_int& custom_entropy) const;

    static bool verify_checksum_only(std::string_view phrase,
                                     std::string_view prefix = SEED_PREFIX);

  protected:
    // Only "en", "es" and "pt" generate; the kind must be "standard" or "mavrin".
    std::string do_make_seed(const std::optional<std::string>& seed_type,
                             std::optional<int> num_bits,
                             const boost::multiprecision::cpp_int& custom_entropy,
                             RandomSource& random) const override;
};

namespace mnemonic {

// NFKD; unless a passphrase: lower case, white space runs to one blank, trimmed, and blanks
// between two CJK characters removed.
std::string normalize_text(std::string_view text, bool is_passphrase = false);
// The BIP39 form: as normalize_text but blanks between CJK characters stay.
std::string normalize_bip39_text(std::string_view text);

// The words of the embedded list file, per the list-file format. ValueError for a line with a
// blank inside, FileNotFoundError for an unknown file.
std::vector<std::string> load_wordlist(std::string_view filename);

// Every kind the phrase satisfies (possibly none, possibly several).
std::set<SeedType> autodetect_seed_type(std::string_view phrase,
                                        const std::optional<std::string>& lang = std::nullopt,
                                        std::string_view prefix = SEED_PREFIX);
bool is_bip39_seed(std::string_view phrase, const std::optional<std::string>& lang = std::nullopt);
bool is_mavrin_seed(std::string_view phrase, std::string_view prefix = SEED_PREFIX);
bool is_old_seed(std::string_view phrase);

// The first kind that matches in the order old, family format, BIP39 (English list).
std::optional<SeedType> seed_type(std::string_view phrase);
// "old", "mavrin", "bip39", or "" when none matches.
std::string seed_type_name(std::string_view phrase);
bool is_seed(std::string_view phrase);

// "bip39", "mavrin", "old".
std::string seed_type_to_name(SeedType type);
// "bip39", "mavrin", "standard" (as Mavrin), "old"; absent for anything else.
std::optional<SeedType> seed_type_from_name(std::string_view name);

// Trimmed, lower case, "standard" → "mavrin"; then "BIP39", or the title-case form.
std::string format_seed_type_name_for_ui(std::string_view name);

} // namespace mnemonic
} // namespace zelvar
