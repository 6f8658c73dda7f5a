// Fuzz target: extended keys (deserialize_xkey and its relatives) and the x_pubkey signer
// names of unsigned inputs. The first byte picks the reading; the rest is the text.

#include "tests/fuzz/fuzz_common.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/xpubkey.h"

namespace {

using zelvar::fuzz::fail;

void check_xkey(std::string_view text, bool prv) {
    zelvar::DecodedXKey key;
    try {
        key = zelvar::deserialize_xkey(text, prv);
    } catch (const zelvar::Error&) {
        return;
    }
    // Base58Check has one spelling per payload, so a key that reads writes back as its text.
    const std::string again =
        prv ? zelvar::serialize_xprv(key.xtype, key.chain_code, key.key, key.depth, key.fingerprint,
                                     key.child_number)
            : zelvar::serialize_xpub(key.xtype, key.chain_code, key.key, key.depth, key.fingerprint,
                                     key.child_number);
    if (again != text)
        fail("extended key does not write back as its text", std::string(text));
    if (prv != zelvar::is_xprv(text) || prv == zelvar::is_xpub(text))
        fail("is_xprv/is_xpub disagree with deserialize_xkey", std::string(text));
    if (!prv && zelvar::xpub_type(text) != key.xtype)
        fail("xpub_type disagrees with deserialize_xkey", std::string(text));
    if (prv)
        (void)zelvar::deserialize_xpub(zelvar::xpub_from_xprv(text));
}

void check_name(std::string_view name) {
    try {
        (void)zelvar::xpubkey_to_address(name);
    } catch (const zelvar::Error&) {
    }
    try {
        const auto [xpub, sequence] = zelvar::parse_xpubkey(name);
        if (sequence.size() != 2)
            fail("parse_xpubkey gave other than two numbers", std::string(name));
        // A name that parses is written back the same way.
        if (zelvar::get_xpubkey(xpub, sequence[0], sequence[1]) != name)
            fail("ff name does not write back as its text", std::string(name));
    } catch (const zelvar::Error&) {
    }
    try {
        (void)zelvar::old_keystore::parse_xpubkey(name);
    } catch (const zelvar::Error&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelvar::fuzz::start_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    const std::string_view text = zelvar::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        check_xkey(text, false);
        check_xkey(text, true);
        break;
    case 1:
        check_name(text);
        break;
    default:
        // Names are hex: this reading lets the search work on their bytes.
        check_name(zelvar::bh2u(zelvar::byte_span(data + 1, size - 1)));
        break;
    }
    return 0;
}
