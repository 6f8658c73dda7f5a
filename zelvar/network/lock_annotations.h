#pragma once
// Clang's thread-safety annotations for the locks of this folder; other compilers ignore them.
// Each name is defined only when no other header has defined it already.

#if defined(__clang__)
#define ZELVAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELVAR_THREAD_ANNOTATION(x)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) ZELVAR_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef REQUIRES
#define REQUIRES(...) ZELVAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) ZELVAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
