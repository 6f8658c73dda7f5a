#!/bin/sh
# Installs what is missing, builds into build/, then runs the program with the arguments.
set -eu
cd "$(dirname "$0")"
./scripts/install-deps.sh
./scripts/build.sh >&2
exec build/zelvar "$@"
