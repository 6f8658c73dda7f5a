// The main of the test binaries: the program's start-up around the test run.

#include <gtest/gtest.h>

#include "tests/fixtures/test_startup.h"

int main(int argc, char** argv) {
    return zelvar::test::run_test_process(argc, argv, [] { return RUN_ALL_TESTS(); });
}
