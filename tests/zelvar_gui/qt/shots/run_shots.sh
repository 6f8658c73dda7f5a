#!/bin/sh
# Runs the screenshot program ($1) on a virtual X screen, writing into $2; 77 (skipped) when
# xvfb-run is not installed.
set -eu
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not installed: skipped"; exit 77; }
exec xvfb-run -a -s "-screen 0 1280x800x24" "$1" --out "$2"
