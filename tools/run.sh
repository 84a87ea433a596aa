#!/bin/sh
# Runs deskpulse.exe under Wine with the stand-in desk.cpl and shows what the
# applet saw: one line per CPlApplet call, in order, with its time and thread,
# then the delay, the hold and the exit code.
#
#   sh tools/run.sh [ARGUMENT_TEXT]
#
# The program gets exactly ARGUMENT_TEXT as the text after its name: the
# command line is "deskpulse.exe ARGUMENT_TEXT" (just "deskpulse.exe" when
# there is none), passed as it is by the launcher, so that no shell, C
# runtime or Wine quoting changes it. `make run ARGS="500"` builds the mingw
# tree and calls this with ARGS. The record and a picture of the run's
# timeline (timeline.py, with python3-matplotlib) stay in $DESKPULSE_TREE/run/.
#
# The program runs from its own build folder; the stand-in stays in its own,
# tests/support/standin of the same tree, and Wine finds it through WINEPATH.
# Overrides from the environment:
#   DESKPULSE_TREE      the Windows build tree (see tree.sh)
#   DESKPULSE_STANDIN_* the stand-in's behaviour (tests/support/standin.c);
#                       DESKPULSE_STANDIN_LOG is set here.
# The exit status is the program's (Unix keeps only the low byte of it; the
# launcher's line shows the whole code).
#
# The run leaves nothing of its own running: when the prefix had no
# wineserver before it, the run's wineserver and all under it (Wine's
# services, the desktop and its holder) are stopped when it ends, on a
# failure or an interrupt too. A wineserver that was up already (the tests'
# of the same tree, or `sh tests/support/wine.sh up` for a quicker loop of
# runs) serves the run and is left running, which the run's last lines say.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
# The scratch folder goes under the caller's TMPDIR, which Wine's settings
# (tree.sh) then take away from Wine.
scratch_parent=${TMPDIR:-/tmp}
# shellcheck source=tools/tree.sh
. "$here/tree.sh"

need "$exe" "$launcher" "$standin/desk.cpl"
one_argument_text "$@"
if [ -e "$(dirname "$exe")/desk.cpl" ]; then
    echo "run.sh: a desk.cpl lies beside deskpulse.exe; the stand-in belongs in $standin only" >&2
    exit 1
fi
work=$(mktemp -d "$scratch_parent/deskpulse-run.XXXXXX")
# wine.sh up makes the file started when it started the prefix's wineserver.
# shellcheck disable=SC2317  # reached through the traps below
end_run() {
    if [ -e "$work/started" ]; then
        sh "$support/wine.sh" down || echo "run.sh: could not stop the wineserver of $WINEPREFIX" >&2
    fi
    rm -rf "$work"
}
trap end_run EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
sh "$support/wine.sh" up "$work/started"
: >"$work/record.txt"
DESKPULSE_STANDIN_LOG="Z:$(printf '%s' "$work/record.txt" | sed 's|/|\\|g')"
export DESKPULSE_STANDIN_LOG
export WINEPATH="$standin"

echo "running $exe with the command line: deskpulse.exe${1:+ $1}"
echo "  WINEPREFIX=$WINEPREFIX"
echo "  WINEPATH=$WINEPATH"
# Wine's own output goes to a file: a wineserver keeps its output open after
# the program ends.
status=0
launch_program "${1-}" >"$work/wine.out" 2>&1 || status=$?
echo

"$PYTHON" "$support/record.py" show "$work/record.txt"
if [ -s "$work/wine.out" ]; then
    echo
    echo "launcher and wine:"
    sed 's/^/  /' "$work/wine.out"
fi

# The record and its timeline, kept; timeline.py takes the delay from the
# record's command line.
keep=$DESKPULSE_TREE/run
mkdir -p "$keep"
cp "$work/record.txt" "$keep/record.txt"
if "$PYTHON" "$here/timeline.py" "$keep/record.txt" "$keep/timeline.svg" \
        --command "make run ARGS=\"${1-}\"" >"$keep/timeline.out" 2>&1; then
    echo "record and timeline: $keep/record.txt, $keep/timeline.svg"
else
    echo "record: $keep/record.txt (no timeline: $(tail -n 1 "$keep/timeline.out"))"
fi
if [ ! -e "$work/started" ]; then
    echo "left running: the wineserver of $WINEPREFIX, which was up before this run (sh tests/support/wine.sh down stops it)"
fi
if [ "$status" -ne 0 ]; then
    code=$(sed -n 's/\r$//; s/^exit code: //p' "$work/wine.out" | tail -n 1)
    echo "run.sh: the run failed: ${code:+deskpulse.exe ended with exit code $code, }exit status $status" >&2
fi
exit "$status"
