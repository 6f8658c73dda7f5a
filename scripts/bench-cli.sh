#!/bin/sh
# Times command-line runs: 50 each of `version` (the process start-up, the floor), an offline
# `getbalance`, and `getbalance` against a running daemon with the "abandon" wallet loaded.
# Prints the mean of each and the ratio to the floor. With a second build folder (an earlier
# commit's build), `version` of this build is also timed against that build's.
# Usage: scripts/bench-cli.sh [build dir] [floor build dir]
set -eu
BUILD=${1:-build}
FLOOR_BUILD=${2:-}
Z="$BUILD/zelvar"
D=$(mktemp -d)
trap '"$Z" -D "$D" daemon stop >/dev/null 2>&1 || true; rm -rf "$D"' EXIT
export HOME="$D/home" LC_ALL=C
mkdir -p "$HOME"
WORDS="abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"
printf '\n' | "$Z" -D "$D" restore -o "$WORDS" >/dev/null 2>&1
"$Z" -D "$D" setconfig offline true >/dev/null

mean_ms() { # command... → mean milliseconds of 50 runs
    start=$(date +%s%N)
    i=0
    while [ $i -lt 50 ]; do "$@" >/dev/null 2>&1; i=$((i + 1)); done
    end=$(date +%s%N)
    echo $(((end - start) / 50 / 1000000))
}

floor=$(mean_ms "$Z" -D "$D" version)
if [ -n "$FLOOR_BUILD" ]; then
    earlier=$(mean_ms "$FLOOR_BUILD/zelvar" -D "$D" version)
    echo "version: ${floor} ms; on $FLOOR_BUILD: ${earlier} ms ($(awk "BEGIN{printf \"%.2f\", $floor/$earlier}")x)"
fi
offline=$(mean_ms "$Z" -D "$D" getbalance)
"$Z" -D "$D" daemon start >/dev/null 2>&1
"$Z" -D "$D" daemon load_wallet >/dev/null
daemon=$(mean_ms "$Z" -D "$D" getbalance)
echo "version (floor): ${floor} ms"
echo "offline getbalance: ${offline} ms ($(awk "BEGIN{printf \"%.2f\", $offline/$floor}")x)"
echo "daemon getbalance: ${daemon} ms ($(awk "BEGIN{printf \"%.2f\", $daemon/$floor}")x)"
