#!/bin/sh
# Shows what a user sees: runs deskpulse.exe under Wine on a virtual X display
# with the adapter desk.cpl over Wine's joy.cpl (tests/realapplet), whose
# "Game Controllers" sheet opens on the program's worker thread. Writes to
# $DESKPULSE_TREE/demo/:
#   mid-hold.png   the screen in the middle of the hold (CPL_INIT + 500 ms)
#   after-end.png  the screen after the process has ended
#   timeline.txt   when the sheet appeared and vanished, relative to CPL_INIT
#                  and to the end of the process, with the applet calls
#   record.txt     the adapter's record of the run
#
#   sh build-support/demo.sh [ARGUMENT_TEXT]     (default 500)
#
# The program gets exactly ARGUMENT_TEXT after its name, through the
# launcher. `make demo ARGS="500"` builds the mingw tree and calls this with
# ARGS. The Xvfb is this run's own and is stopped after. DESKPULSE_TREE: see
# mingw-tree.sh.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/mingw-tree.sh"

need "$exe" "$launcher" "$adapter/desk.cpl"
if [ $# -gt 1 ]; then
    echo "demo.sh: one argument, the argument text (got $#)" >&2
    exit 2
fi
sh "$here/wine.sh" up

out=$DESKPULSE_TREE/demo
mkdir -p "$out"
rm -f "$out/mid-hold.png" "$out/after-end.png" "$out/timeline.txt" "$out/record.txt"
exec "$PYTHON" "$root/tests/realapplet/realapplet_test.py" --exe "$exe" --launcher "$launcher" \
    --adapter-dir "$adapter" --own-display --demo "$out" --arg "${1-500}"
