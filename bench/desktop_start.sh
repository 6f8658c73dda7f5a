#!/bin/bash
# Start-up cost of the desktop, each beside its floor, as whole processes ended by a probe once
# what the user first sees is painted (offscreen):
#   small:  the program opening a small wallet, to its window painted, beside a stock Qt program
#           showing one QMainWindow;
#   large:  the program opening the fixtures' 100,000-transaction wallet, to its History list
#           painted with every row, beside a stock Qt program parsing the same file as JSON and
#           showing a 100,000-row stock view.
# Each is run under the timer given after the build folder (called as `TIMER... COMMAND...`), or
# once without one. With --commands, nothing is run: the four commands are printed, one a line
# after their name, for a timer that runs two of them in turn.
#
# Usage: bench/desktop_start.sh [--commands] BUILD_DIR [TIMER ...]
#   bench/desktop_start.sh build /usr/bin/time -f '%e s %M KB'
set -euo pipefail
print_only=
if [ "${1:-}" = --commands ]; then
    print_only=1
    shift
fi
if [ $# -lt 1 ]; then
    echo "usage: $0 [--commands] BUILD_DIR [TIMER ...]" >&2
    exit 2
fi
build=$(realpath "$1")
shift
timer=("$@")

# Kept between runs: writing the large wallet takes a while.
dir=${DESKTOP_START_DIR:-/tmp/zelvar-desktop-start}
data="$dir/data"
mkdir -p "$dir/home" "$data/wallets"
small="$data/wallets/small_wallet"
large="$data/wallets/large_wallet"
export HOME="$dir/home"
if [ ! -e "$small" ]; then
    "$build/zelvar" -D "$data" restore -o -W "" -w "$small" "abandon abandon abandon abandon \
abandon abandon abandon abandon abandon abandon abandon about" >/dev/null 2>&1
fi
if [ ! -e "$large" ]; then
    "$build/bench/write_bench_wallet" "$large"
fi

run_env=(env "HOME=$HOME" QT_QPA_PLATFORM=offscreen "LD_PRELOAD=$build/bench/desktop_start_probe.so")
declare -A commands=(
    [small]="${run_env[*]} DESKTOP_START_ROWS=0 $build/zelvar -D $data -w $small gui -o"
    [small_floor]="${run_env[*]} DESKTOP_START_ROWS=0 $build/bench/desktop_start_floor window"
    [large]="${run_env[*]} DESKTOP_START_ROWS=100000 $build/zelvar -D $data -w $large gui -o"
    [large_floor]="${run_env[*]} DESKTOP_START_ROWS=100000 $build/bench/desktop_start_floor history $large"
)
for name in small small_floor large large_floor; do
    if [ -n "$print_only" ]; then
        echo "$name ${commands[$name]}"
    else
        echo "== $name"
        # shellcheck disable=SC2086 # the command is split into words on purpose
        "${timer[@]}" ${commands[$name]}
    fi
done
