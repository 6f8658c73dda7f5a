// Fuzz target: address and key texts: CashAddr and legacy addresses, Base58Check, WIF and
// minikeys, the private-key test and the BIP38 recogniser.

#include "tests/fuzz/fuzz_common.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/wallet/bip38.h"

namespace {

using zelvar::fuzz::fail;

// Holds from_string and is_valid to the same verdict on any text, then checks that an accepted
// address survives being written out. Only zelvar::Error counts as a refusal; another exception
// type escapes and ends the run as a finding.
void check_address(std::string_view text) {
    std::optional<zelvar::Address> address;
    try {
        address = zelvar::Address::from_string(text);
    } catch (const zelvar::Error&) {
        if (zelvar::Address::is_valid(text))
            fail("is_valid accepts what from_string refuses", std::string(text));
        return;
    }
    if (!zelvar::Address::is_valid(text))
        fail("is_valid refuses what from_string accepts", std::string(text));
    // Both written forms read back as the same address.
    for (int fmt : {zelvar::Address::FMT_CASHADDR, zelvar::Address::FMT_LEGACY}) {
        // Compares addresses, not texts, because the input may have been in the other form.
        const std::string written = address->to_full_string(fmt);
        if (!(zelvar::Address::from_string(written) == *address))
            fail("written address reads back differently", written);
    }
}

// One decoder reports a bad text with an empty optional, the other by throwing. The catch leaves
// strict empty, so a single comparison covers both the verdict and the bytes: two refusals compare
// equal, while one refusal or a differing payload fails.
void check_base58(std::string_view text) {
    const auto payload = zelvar::DecodeBase58Check(text);
    std::optional<zelvar::bytes> strict;
    try {
        strict = zelvar::Base58::decode_check(text);
    } catch (const zelvar::Error&) {
    }
    if (payload != strict)
        fail("the two Base58Check decoders disagree", std::string(text));
    if (payload && zelvar::DecodeBase58Check(zelvar::EncodeBase58Check(*payload)) != payload)
        fail("Base58Check payload does not survive encoding", std::string(text));
}

void check_private_key(std::string_view text) {
    bool read = false;
    try {
        const auto key = zelvar::deserialize_privkey(text);
        // Set as soon as parsing returns, so it records acceptance alone, for the comparison with
        // is_private_key below.
        read = true;
        if (key.secret.size() != 32)
            fail("private key secret is not 32 bytes", std::string(text));
    } catch (const zelvar::Error&) {
    }
    if (zelvar::is_private_key(text) != read)
        fail("is_private_key disagrees with deserialize_privkey", std::string(text));
    // This conversion stands outside any try: a text that is_minikey accepts must convert without
    // throwing.
    if (zelvar::is_minikey(text))
        (void)zelvar::minikey_to_private_key(text);
    // The parser may refuse by throwing zelvar::Error, but the two recognisers after it must
    // answer without an exception.
    try {
        (void)zelvar::parse_bip38_form(text);
    } catch (const zelvar::Error&) {
    }
    (void)zelvar::is_bip38_form(text);
    (void)zelvar::is_bip38_key(text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelvar::fuzz::start_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Bounds the cost of one input; a text of exactly 4096 bytes is still checked.
    if (size > 4096)
        return 0;
    const std::string_view text = zelvar::fuzz::as_text(data, size);
    check_address(text);
    check_base58(text);
    check_private_key(text);
    return 0;
}
