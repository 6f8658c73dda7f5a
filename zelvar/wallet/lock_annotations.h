#pragma once
// clang's thread-safety attributes under their usual names, for the locks of the wallet file;
// they vanish for compilers without the analysis. Each name is defined only when no other
// header has defined it.

#if defined(__clang__)
#define ZELVAR_WALLET_TSA(x) __attribute__((x))
#else
#define ZELVAR_WALLET_TSA(x)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) ZELVAR_WALLET_TSA(guarded_by(x))
#endif
#ifndef REQUIRES
#define REQUIRES(...) ZELVAR_WALLET_TSA(requires_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) ZELVAR_WALLET_TSA(locks_excluded(__VA_ARGS__))
#endif
