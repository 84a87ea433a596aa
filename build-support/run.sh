#!/bin/sh
# Runs deskpulse.exe under Wine with the stand-in desk.cpl and shows what the
# applet saw: one line per CPlApplet call, in order, with its time and thread,
# then the delay, the hold and the exit code. `make run ARGS="500"` builds the
# mingw tree and calls this with ARGS; the arguments are passed on unchanged.
# The record and a picture of the run's timeline (timeline.py, with
# python3-matplotlib) stay in $DESKPULSE_BUILD/run/.
#
#   sh build-support/run.sh [ARGUMENT...]
#
# The program runs from its own build folder; the stand-in stays in its own,
# tests/standin of the same tree, and Wine finds it through WINEPATH.
# Overrides from the environment:
#   DESKPULSE_BUILD     the build folder (default: build in the source tree)
#   DESKPULSE_MINGW     the mingw tree (default: $DESKPULSE_BUILD/mingw)
#   WINEPREFIX          the Wine prefix (default: $DESKPULSE_BUILD/wineprefix)
#   DESKPULSE_STANDIN_* the stand-in's behaviour (tests/standin/standin.c);
#                       DESKPULSE_STANDIN_LOG is set here.
# The exit status is the program's (Unix keeps only the low byte of it).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/mingw-tree.sh"
standin=$tree/tests/standin

for file in "$exe" "$standin/desk.cpl"; do
    if [ ! -f "$file" ]; then
        echo "run.sh: $file is missing; build it first (make mingw)" >&2
        exit 1
    fi
done
if [ -e "$(dirname "$exe")/desk.cpl" ]; then
    echo "run.sh: a desk.cpl lies beside deskpulse.exe; the stand-in belongs in $standin only" >&2
    exit 1
fi

# The prefix, if missing, with a wineserver whose output is not ours.
[ -f "$WINEPREFIX/system.reg" ] || sh "$here/wine-up.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/deskpulse-run.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
: >"$work/record.txt"
DESKPULSE_STANDIN_LOG="Z:$(printf '%s' "$work/record.txt" | sed 's|/|\\|g')"
export DESKPULSE_STANDIN_LOG
export WINEPATH="$standin"

echo "running $exe $*"
echo "  WINEPREFIX=$WINEPREFIX"
echo "  WINEPATH=$WINEPATH"
# Wine's own output goes to a file: a wineserver that this run starts keeps
# its output open after the program ends.
status=0
wine "$exe" "$@" </dev/null >"$work/wine.out" 2>&1 || status=$?
echo

"$PYTHON" "$root/tests/e2e/record.py" show "$work/record.txt"
if [ -s "$work/wine.out" ]; then
    echo
    echo "wine's output:"
    sed 's/^/  /' "$work/wine.out"
fi
echo "exit code: $status"

# The record and its timeline, kept. The delay is drawn apart from the
# start-up when the argument is a plain whole number (the delay is it plus one).
keep=$DESKPULSE_BUILD/run
mkdir -p "$keep"
cp "$work/record.txt" "$keep/record.txt"
delay=""
case "$*" in
    "") delay=1 ;;
    *[!0-9]*) ;;
    ?|??|???|????|?????|??????|???????|????????|?????????) delay=$(($* + 1)) ;;
esac
if "$PYTHON" "$root/build-support/timeline.py" "$keep/record.txt" "$keep/timeline.svg" \
        ${delay:+--delay "$delay"} --command "make run ARGS=\"$*\"" >"$keep/timeline.out" 2>&1; then
    echo "record and timeline: $keep/record.txt, $keep/timeline.svg"
else
    echo "record: $keep/record.txt (no timeline: $(tail -n 1 "$keep/timeline.out"))"
fi
exit "$status"
