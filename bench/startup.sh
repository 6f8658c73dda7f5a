#!/bin/bash
# Start-up cost of the command line: `version`, `help`, an offline `getbalance` on a small wallet
# and a `getbalance` through a running daemon of the same data folder, each run under the timer
# given after the program (called as `TIMER... PROGRAM ARGS...`), or once without one.
#
# Usage: bench/startup.sh PROGRAM [TIMER ...]
#   bench/startup.sh build/zelvar /usr/bin/time -f '%e s %M KB'
set -euo pipefail
if [ $# -lt 1 ]; then
    echo "usage: $0 PROGRAM [TIMER ...]" >&2
    exit 2
fi
program=$(realpath "$1")
shift
timer=("$@")

dir=$(mktemp -d)
data="$dir/data"
cleanup() {
    "$program" -D "$data" daemon stop >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap cleanup EXIT
# The program's configuration, the daemon's included, stays inside the temporary folder.
export HOME="$dir/home"
mkdir -p "$HOME"

"$program" -D "$data" restore -o -W "" "abandon abandon abandon abandon abandon abandon abandon \
abandon abandon abandon abandon about" >/dev/null 2>&1
wallet="$data/wallets/default_wallet"

timed() {
    echo "== zelvar $*"
    "${timer[@]}" "$program" "$@"
}

timed version
timed help
timed -D "$data" -w "$wallet" getbalance

"$program" -D "$data" setconfig offline true >/dev/null
"$program" -D "$data" daemon start 2>/dev/null
"$program" -D "$data" daemon load_wallet -w "$wallet" >/dev/null
timed -D "$data" -w "$wallet" getbalance
