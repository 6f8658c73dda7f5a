#pragma once
// The main of the desktop's benchmarks: quiet like the others, with an application object on
// the offscreen platform unless another one is asked for.

#include <cstdlib>

#include <QApplication>
#include <benchmark/benchmark.h>

#include "zelvar/base/util.h"

// `then` runs after the benchmarks, while the application object lives: what they left that
// needs it goes there.
#define ZELVAR_QT_BENCHMARK_MAIN_THEN(then)                                                        \
    int main(int argc, char** argv) {                                                              \
        zelvar::set_verbosity(false);                                                              \
        setenv("QT_QPA_PLATFORM", "offscreen", 0);                                                 \
        QApplication app(argc, argv);                                                              \
        benchmark::Initialize(&argc, argv);                                                        \
        benchmark::RunSpecifiedBenchmarks();                                                       \
        benchmark::Shutdown();                                                                     \
        then;                                                                                      \
        return 0;                                                                                  \
    }
#define ZELVAR_QT_BENCHMARK_MAIN() ZELVAR_QT_BENCHMARK_MAIN_THEN((void)0)
