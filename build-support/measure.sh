#!/bin/sh
# Measures real runs of deskpulse.exe under Wine with the stand-in applet: for
# each delay argument, how long after desk.cpl was loaded the worker sends
# CPL_INIT (the program's start-up plus the delay plus the thread start), and
# how long the hold lasts (CPL_STOP minus CPL_INIT), over several runs each.
# Times come from the stand-in's record, in ms since the DLL was loaded.
#
#   sh build-support/measure.sh [DELAY...]      (default: 0 1 500)
#
#   DESKPULSE_BUILD_DIR  Windows build tree with deskpulse.exe and the stand-in
#                        (default build/mingw)
#   RUNS                 runs per delay (default 5)
#   PYTHON               the interpreter for tests/e2e/record.py (see
#                        python-env.sh)
#   WINEPREFIX           as for the other Wine scripts (see wine-env.sh); its
#                        wineserver is left running (wine-down.sh stops it)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="${DESKPULSE_BUILD_DIR:-$here/build/mingw}"
runs="${RUNS:-5}"
exe="$build/src/applet/windows/deskpulse.exe"
standin_dir="$build/tests/standin"
[ $# -gt 0 ] || set -- 0 1 500

for file in "$exe" "$standin_dir/desk.cpl"; do
    if [ ! -f "$file" ]; then
        echo "measure: $file is missing; build the Windows tree first" >&2
        exit 1
    fi
done

. "$here/build-support/wine-env.sh"
. "$here/build-support/python-env.sh"
sh "$here/build-support/wine-up.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# min, median and max of the numbers on standard input, one a line.
summary() {
    sort -n | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "no runs"; exit }
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "min %9.1f  median %9.1f  max %9.1f", v[1], m, v[NR] }'
}

echo "deskpulse.exe under Wine, stand-in applet, $runs runs per delay (ms)"
for delay in "$@"; do
    : >"$scratch/init" && : >"$scratch/hold" && : >"$scratch/wall" && : >"$scratch/startup"
    run=1
    while [ "$run" -le "$runs" ]; do
        log="$scratch/record-$run.txt"
        rm -f "$log"
        start=$(date +%s%N)
        DESKPULSE_STANDIN_LOG="Z:$log" WINEPATH="$standin_dir" wine "$exe" "$delay" </dev/null >/dev/null 2>&1 || true
        end=$(date +%s%N)
        echo "$(( (end - start) / 1000000 ))" >>"$scratch/wall"
        # The figures of the record, read by the same reader as the tests'.
        "$PYTHON" "$here/tests/e2e/record.py" figures "$log" "$delay" >"$scratch/figures" 2>/dev/null || true
        sed -n 's/^cpl_init //p' "$scratch/figures" >>"$scratch/init"
        sed -n 's/^hold //p' "$scratch/figures" >>"$scratch/hold"
        sed -n 's/^not_delay //p' "$scratch/figures" >>"$scratch/startup"
        run=$((run + 1))
    done
    printf 'delay %-6s CPL_INIT after load: %s\n' "$delay" "$(summary <"$scratch/init")"
    [ ! -s "$scratch/startup" ] ||
        printf '             of it not the delay:  %s\n' "$(summary <"$scratch/startup")"
    printf '             hold (STOP - INIT):   %s\n' "$(summary <"$scratch/hold")"
    printf '             whole wine run:       %s\n' "$(summary <"$scratch/wall")"
done
