#pragma once
// The benchmarks' main at the program's default verbosity: the library writes diagnostics
// unless told otherwise, and a benchmark that measures its own logging measures the wrong thing.

#include <benchmark/benchmark.h>

#include "zelvar/base/util.h"

#define ZELVAR_QUIET_BENCHMARK_MAIN()                                                              \
    int main(int argc, char** argv) {                                                              \
        zelvar::set_verbosity(false);                                                              \
        benchmark::Initialize(&argc, argv);                                                        \
        benchmark::RunSpecifiedBenchmarks();                                                       \
        benchmark::Shutdown();                                                                     \
        return 0;                                                                                  \
    }
