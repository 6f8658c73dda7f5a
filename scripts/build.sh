#!/bin/sh
# Configures build/ once (Ninja, release) and builds everything; prints the build's wall time
# and whether the compiler cache served it.
set -eu
cd "$(dirname "$0")/.."
if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
start=$(date +%s)
cmake --build build
end=$(date +%s)
cache="without ccache"
if grep -q '^CCACHE_PROGRAM:FILEPATH=.*ccache$' build/CMakeCache.txt; then
    case "${CCACHE_DISABLE:-}" in
    "" | 0 | false | no) cache="with ccache" ;;
    *) cache="without ccache (CCACHE_DISABLE is set)" ;;
    esac
fi
echo "build: $((end - start)) s wall, $cache" >&2
