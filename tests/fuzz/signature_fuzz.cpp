// Fuzz target: the strict DER signature parser, public-key recovery from a 65-byte message
// signature, and verify_message against a fixed key's address. The first byte picks the part.

#include "tests/fuzz/fuzz_common.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/hash.h"

namespace {

using zelvar::fuzz::fail;

const zelvar::EC_KEY& fixed_key() {
    static const zelvar::EC_KEY key(zelvar::bytes(32, 0x11));
    return key;
}

void check_der(zelvar::byte_span der) {
    const auto sig = zelvar::parse_der_signature(der);
    if (!sig)
        return;
    // Strict DER has one encoding per (r, s): what parses is written back byte for byte.
    if (zelvar::encode_der_signature(*sig) != zelvar::bytes(der.begin(), der.end()))
        fail("strict DER does not write back as its bytes", zelvar::bh2u(der));
}

void check_recovery(zelvar::byte_span input) {
    if (input.size() < 65)
        return;
    const auto sig = input.first(65);
    const zelvar::bytes digest = zelvar::sha256(input.subspan(65));
    try {
        (void)zelvar::pubkey_from_signature(sig, digest);
    } catch (const zelvar::Error&) {
    }
}

void check_verify(zelvar::byte_span input) {
    const std::string address = zelvar::Address::from_pubkey(fixed_key().GetPubKey(true))
                                    .to_full_string(zelvar::Address::FMT_CASHADDR);
    const size_t cut = std::min<size_t>(input.size(), 65);
    try {
        (void)zelvar::verify_message(address, input.first(cut), input.subspan(cut));
    } catch (const zelvar::Error&) {
    }
    // And the key's own signature of the same message always verifies.
    const auto message = input.subspan(cut);
    const zelvar::bytes own = fixed_key().sign_message(message, /*compressed=*/true);
    if (!zelvar::verify_message(address, own, message))
        fail("own message signature does not verify", zelvar::bh2u(message));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelvar::fuzz::start_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    const zelvar::byte_span input(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        check_der(input);
        break;
    case 1:
        check_recovery(input);
        break;
    default:
        check_verify(input);
        break;
    }
    return 0;
}
