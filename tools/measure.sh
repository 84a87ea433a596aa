#!/bin/sh
# Measures real runs of deskpulse.exe under Wine with the stand-in applet: for
# each delay argument, how long after desk.cpl was loaded the worker sends
# CPL_INIT (the program's start-up plus the delay plus the thread start), and
# how long the hold lasts (CPL_STOP minus CPL_INIT), over several runs each.
# Times come from the stand-in's record, in ms since the DLL was loaded.
#
#   sh tools/measure.sh [DELAY...]      (default: 0 1 500)
#
#   DESKPULSE_TREE  the Windows build tree (see tree.sh); its
#                   wineserver is left running (wine.sh down stops it)
#   RUNS            runs per delay (default 5)
#
# Each argument is the program's whole argument text, passed as it is by the
# launcher, as run.sh does.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/tree.sh
. "$here/tree.sh"
runs="${RUNS:-5}"
[ $# -gt 0 ] || set -- 0 1 500

need "$exe" "$launcher" "$standin/desk.cpl"
sh "$support/wine.sh" up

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
        DESKPULSE_STANDIN_LOG="Z:$log" WINEPATH="$standin" launch_program "$delay" >/dev/null 2>&1 || true
        end=$(date +%s%N)
        echo "$(( (end - start) / 1000000 ))" >>"$scratch/wall"
        # The figures of the record, read by the same reader as the tests'.
        "$PYTHON" "$support/record.py" figures "$log" >"$scratch/figures" 2>/dev/null || true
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
