#!/bin/sh
# Shows what a user sees: runs deskpulse.exe under Wine on a virtual X display
# with the platform's own desk.cpl (Wine 10's, in the system folder of the
# tree's desk prefix) behind the adapter (tests/support/adapter.c), which opens its
# "Display Settings" sheet on the program's worker thread; then opens the
# same sheet with `control.exe desk.cpl,,3`, as a user would, and closes it
# after a few seconds. Writes to $DESKPULSE_TREE/demo/:
#   mid-hold.png   the sheet in the middle of the hold (CPL_INIT + half the hold),
#                  cropped to its own window
#   after-end.png  the screen after the process has ended
#   timeline.txt   when the sheet appeared and vanished, relative to CPL_INIT
#                  and to the end of the process, with the applet calls, and
#                  how long the program and control.exe each left it open
#   record.txt     the adapter's record of the run
# With RUNS=N in the environment: N runs instead, each checked as the tests
# check it, and a table of them (demo.py says what it shows).
#
#   sh tools/demo.sh [ARGUMENT_TEXT]     (default 500)
#   RUNS=10 sh tools/demo.sh 500
#
# The program gets exactly ARGUMENT_TEXT after its name, through the
# launcher. `make demo ARGS="500"` builds the mingw tree and calls this with
# ARGS. The Xvfb is this run's own and is stopped after. DESKPULSE_TREE: see
# tree.sh.
#
# As run.sh does, it leaves nothing of its own running: the desk prefix's
# wineserver, when this run started it, is stopped at the end (on a failure
# or an interrupt too); one that was up already (the real-applet tests' of
# the same tree) is left running, which its last line says.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/tree.sh
. "$here/tree.sh"

need "$exe" "$launcher" "$adapter/desk.cpl"
one_argument_text "$@"
desk_prefix=$DESKPULSE_TREE/wineprefix-desk
out=$DESKPULSE_TREE/demo
mkdir -p "$out"
# desk_prefix.sh up makes the file started when it started the prefix's
# wineserver.
started=$out/wineserver-started
rm -f "$started"
# shellcheck disable=SC2317  # reached through the traps below
end_demo() {
    if [ -e "$started" ]; then
        DESKPULSE_WINE_PREFIX=$desk_prefix sh "$support/desk_prefix.sh" down ||
            echo "demo.sh: could not stop the wineserver of $desk_prefix" >&2
        rm -f "$started"
    fi
}
trap end_demo EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
DESKPULSE_WINE_PREFIX=$desk_prefix sh "$support/desk_prefix.sh" up "$started" >/dev/null

rm -f "$out/mid-hold.png" "$out/after-end.png" "$out/timeline.txt" "$out/record.txt"
status=0
"$PYTHON" "$here/demo.py" --exe "$exe" --launcher "$launcher" \
    --adapter-dir "$adapter" --desk-prefix "$desk_prefix" --work-dir "$out/runs" \
    --out "$out" --arg "${1-500}" ${RUNS:+--runs "$RUNS"} || status=$?
if [ ! -e "$started" ]; then
    echo "left running: the wineserver of $desk_prefix, which was up before this run" \
        "(DESKPULSE_WINE_PREFIX=$desk_prefix sh tests/support/desk_prefix.sh down stops it)"
fi
exit "$status"
