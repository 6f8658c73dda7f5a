// Fuzz target: the transaction parser on arbitrary bytes.

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_common.h"

// Parse diagnostics would only slow the search down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelvar::set_verbosity(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelvar::fuzz::check_fixed_point(zelvar::bh2u(zelvar::byte_span(data, size)));
    return 0;
}
