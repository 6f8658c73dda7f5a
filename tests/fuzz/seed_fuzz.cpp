// Fuzz target: seed phrases: detection of the seed kind, the BIP39 checksum and the family's own
// checksum over every word list, the old phrases, and the text normalisation they share.

#include <map>
#include <memory>

#include "tests/fuzz/fuzz_common.h"
#include "zelvar/wallet/mnemonic.h"

namespace {

using zelvar::fuzz::fail;

struct Lists {
    std::string lang;
    zelvar::Mnemonic bip39;
    zelvar::Mnemonic_Mavrin mavrin;
};

// Built once: the objects keep their word lists loaded between inputs.
const std::vector<std::unique_ptr<Lists>>& all_lists() {
    static const auto lists = [] {
        std::vector<std::unique_ptr<Lists>> v;
        for (const auto& lang : zelvar::MnemonicBase::list_languages())
            v.push_back(std::make_unique<Lists>(
                Lists{lang, zelvar::Mnemonic(lang), zelvar::Mnemonic_Mavrin(lang)}));
        return v;
    }();
    return lists;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelvar::fuzz::start_up();
    (void)all_lists();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024)
        return 0;
    const std::string_view phrase = zelvar::fuzz::as_text(data, size);
    try {
        const auto kind = zelvar::mnemonic::seed_type(phrase);
        const std::string name = zelvar::mnemonic::seed_type_name(phrase);
        if (kind.has_value() != !name.empty() ||
            (kind && zelvar::mnemonic::seed_type_to_name(*kind) != name))
            fail("seed_type and seed_type_name disagree", std::string(phrase));
        if (kind && !zelvar::mnemonic::autodetect_seed_type(phrase).contains(*kind))
            fail("autodetect_seed_type misses the seed's kind", std::string(phrase));
        (void)zelvar::mnemonic::is_old_seed(phrase);
        (void)zelvar::mnemonic::is_mavrin_seed(phrase);
        (void)zelvar::mnemonic::normalize_bip39_text(phrase);
    } catch (const zelvar::Error&) {
        // Ill-formed UTF-8 is refused as a ValueError.
        return 0;
    }
    for (const auto& lists : all_lists()) {
        try {
            (void)zelvar::mnemonic::is_bip39_seed(phrase, lists->lang);
            const auto [bip39_ok, bip39_words] = lists->bip39.is_checksum_valid(phrase);
            if (bip39_ok && !bip39_words)
                fail("BIP39 checksum valid over words outside the list", std::string(phrase));
            (void)lists->mavrin.is_checksum_valid(phrase);
            (void)lists->bip39.verify_wordlist(phrase);
            (void)lists->bip39.get_suggestions(phrase);
        } catch (const zelvar::Error&) {
        }
    }
    try {
        (void)zelvar::MnemonicBase::detect_language(phrase);
    } catch (const zelvar::Error&) {
    }
    return 0;
}
