// Writes the fixtures' generated wallet (100,000 transactions, 5,000 addresses) to the path
// given, for bench/desktop_start.sh.

#include <iostream>

#include "tests/fixtures/wallet_generator.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: write_bench_wallet PATH\n";
        return 2;
    }
    zelvar::test::write_wallet_file(argv[1], zelvar::test::generate_wallet());
    return 0;
}
