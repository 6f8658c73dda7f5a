#pragma once
// What the fuzz targets share: the process start-up, the failure report, and the transaction
// targets' property that hex that parses is written back as a fixed point.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zelvar/chain/transaction.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/slp/slp.h"

namespace zelvar::fuzz {

// The start-up the program does before it parses anything; parse diagnostics would only slow
// the search down.
inline void start_up() {
    set_verbosity(false);
    init_ecc();
    slp::register_protocols();
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what, const std::string& hex) {
    std::fprintf(stderr, "fuzz property violated: %s\nhex: %s\n", what, hex.c_str());
    std::abort();
}

// Parses `hex`; when that succeeds, serialise → parse → serialise must give the same hex, and
// the derived views must not throw anything but zelvar::Error.
inline void check_fixed_point(const std::string& hex) {
    Transaction tx(hex);
    if (!tx.raw())
        return; // empty text stands for no transaction
    try {
        tx.inputs();
    } catch (const Error&) {
        return; // not a transaction
    }
    // It parsed: everything below must work, except that the estimate form may refuse.
    std::string first;
    try {
        tx.signature_count();
        if (tx.is_complete() && !tx.txid())
            fail("complete transaction without txid", hex);
        (void)nlohmann::json(deserialize(hex)).dump();
        first = tx.serialize();
        Transaction again(first);
        const std::string second = again.serialize();
        Transaction third(second);
        if (third.serialize() != second)
            fail("serialise-parse-serialise is not a fixed point", hex);
    } catch (const Error& e) {
        fail(e.what(), hex);
    }
    try {
        (void)tx.serialize(/*estimate_size=*/true);
    } catch (const Error&) {
    }
}

} // namespace zelvar::fuzz
