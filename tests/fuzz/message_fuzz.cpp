// Fuzz target: decryption of "BIE1" messages with a fixed key. The first byte picks whether the
// rest is the Base64 text itself or the bytes after the "BIE1" magic (encoded here), so that the
// search reaches past the text layer.

#include <algorithm>

#include "tests/fuzz/fuzz_common.h"
#include "zelvar/base/base64.h"
#include "zelvar/chain/bitcoin.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelvar::fuzz::start_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192)
        return 0;
    static const zelvar::EC_KEY key(zelvar::bytes(32, 0x22));
    std::string text;
    if (data[0] % 2 == 0) {
        text = zelvar::fuzz::as_text(data + 1, size - 1);
    } else {
        // Sized once and filled: g++ 12 misreads an insert after a short initialiser list
        // as an out-of-bounds move (-Warray-bounds).
        zelvar::bytes raw(4 + size - 1);
        std::copy_n("BIE1", 4, raw.begin());
        std::copy(data + 1, data + size, raw.begin() + 4);
        text = zelvar::base64_encode(raw);
    }
    try {
        (void)key.decrypt_message(text);
    } catch (const zelvar::Error&) {
    }
    return 0;
}
