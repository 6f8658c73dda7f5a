#!/bin/sh
# Installs what is missing, builds into build/, then runs every test.
set -eu
cd "$(dirname "$0")"
./scripts/install-deps.sh
./scripts/build.sh
if [ -d ../shared/vectors ]; then
    ZELVAR_VECTORS="$(cd ../shared/vectors && pwd)"
    export ZELVAR_VECTORS
fi
export QT_QPA_PLATFORM=offscreen
exec ctest --test-dir build --output-on-failure -j "$(nproc)"
