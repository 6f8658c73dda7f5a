#!/bin/bash
# Start-up cost of the command line: `version`, `help`, an offline `getbalance` on a small wallet
# and a `getbalance` through a running daemon of the same data folder, each run under the timer
# given after the program (called as `TIMER... PROGRAM ARGS...`), or once without one. Each
# `getbalance` is followed by its floor under the same timer: an empty C program for the offline
# one, a C client sending the same request to the same daemon for the other (both built in the
# benchmarks' folder, bench/startup_*_floor.c). The timer may run its command many times (a
# paired timer can take the floor as its second command: the floors' command lines are printed).
#
# Usage: bench/startup.sh PROGRAM [TIMER ...]
#   bench/startup.sh build/zelvar /usr/bin/time -f '%e s %M KB'
#   bench/startup.sh build/zelvar perf stat -r 50
set -euo pipefail
if [ $# -lt 1 ]; then
    echo "usage: $0 PROGRAM [TIMER ...]" >&2
    exit 2
fi
program=$(realpath "$1")
shift
floors=$(dirname "$program")/bench
for floor in startup_empty_floor startup_client_floor; do
    if [ ! -x "$floors/$floor" ]; then
        echo "$0: $floors/$floor is missing (configure with -DZELVAR_BENCH=ON and build it)" >&2
        exit 2
    fi
done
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

floor() {
    echo "== floor: $*"
    "${timer[@]}" "$@"
}

timed version
timed help
timed -D "$data" -w "$wallet" getbalance
floor "$floors/startup_empty_floor"

"$program" -D "$data" setconfig offline true >/dev/null
"$program" -D "$data" daemon start 2>/dev/null
"$program" -D "$data" daemon load_wallet -w "$wallet" >/dev/null
timed -D "$data" -w "$wallet" getbalance
# The options the command line sends for this call, in the order it writes them.
request='{"id":1,"jsonrpc":"2.0","method":"run_cmdline","params":[{"cmd":"getbalance","cwd":"'$PWD'",'
request+='"forget_config":false,"portable":false,"scalenet":false,"testnet":false,"testnet4":false,'
request+='"verbose":false,"wallet_path":"'$wallet'","zelvar_path":"'$data'"}]}'
floor "$floors/startup_client_floor" "$data" "$request"
