#!/bin/sh
# Runs the screenshot program ($1) on virtual X screens, writing into $2; 77 (skipped) when
# xvfb-run is not installed. The two themes run side by side, each on a server of its own, as
# the program mostly waits for each screen to settle.
set -eu
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not installed: skipped"; exit 77; }
# -n before -a: the search for a free server number starts there.
shots() {
    xvfb-run -n "$1" -a -s "-screen 0 1280x800x24" "$2" --out "$3" --theme "$4"
}
shots 99 "$1" "$2" light &
light=$!
shots 149 "$1" "$2" dark &
dark=$!
status=0
wait "$light" || status=1
wait "$dark" || status=1
exit "$status"
