#!/bin/sh
# Shows what a user sees: runs deskpulse.exe under Wine on a virtual X display
# with the adapter desk.cpl over Wine's joy.cpl (tests/realapplet), whose
# "Game Controllers" sheet opens on the program's worker thread. Writes to
# $DESKPULSE_BUILD/demo/:
#   mid-hold.png   the screen in the middle of the hold (CPL_INIT + 500 ms)
#   after-end.png  the screen after the process has ended
#   timeline.txt   when the sheet appeared and vanished, relative to CPL_INIT
#                  and to the end of the process, with the applet calls
#   record.txt     the adapter's record of the run
# `make demo ARGS="500"` builds the mingw tree and calls this with ARGS, one
# whole number (default 500). The Xvfb is this run's own and is stopped after.
#
#   DESKPULSE_BUILD  the build folder (default: build in the source tree)
#   DESKPULSE_MINGW  the mingw tree (default: $DESKPULSE_BUILD/mingw)
#   WINEPREFIX       the Wine prefix (default: $DESKPULSE_BUILD/wineprefix)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/mingw-tree.sh"
adapter=$tree/tests/realapplet/adapter

for file in "$exe" "$adapter/desk.cpl"; do
    if [ ! -f "$file" ]; then
        echo "demo.sh: $file is missing; build it first (make mingw)" >&2
        exit 1
    fi
done
if [ $# -gt 1 ]; then
    echo "demo.sh: one argument, a whole number of milliseconds (got $*)" >&2
    exit 2
fi

out=$DESKPULSE_BUILD/demo
mkdir -p "$out"
rm -f "$out/mid-hold.png" "$out/after-end.png" "$out/timeline.txt" "$out/record.txt"
exec "$PYTHON" "$root/tests/realapplet/realapplet_test.py" --exe "$exe" \
    --adapter-dir "$adapter" --own-display --demo "$out" --arg "${1:-500}"
