#!/bin/sh
# Runs a chosen set of the Windows tree's tests over and over under a CPU
# load and says, per test, how many runs it had, how many failed and what the
# first failure printed. Use it before calling any timing or display test
# settled: a test that passes on a quiet machine may still fail on a busy one.
#
#   sh tools/soak.sh [--runs N] [--load N] [--jobs N]
#                    [--tests REGEX | --label LABEL | --all]
#
#   --runs N       how many times the set runs (default 10)
#   --load N       CPU-bound workers of stress-ng beside it (default: the
#                  machine's processors, nproc); 0 for none
#   --jobs N       tests at a time, as ctest -j takes it (default: as make
#                  test runs them, see test-jobs.sh)
#   --tests REGEX  the tests, as ctest -R takes them (default: the three
#                  runs against real applets)
#   --label LABEL  the tests of a CTest label instead, as ctest -L takes it
#   --all          every test of the tree, as `ctest --preset mingw` runs it
#
# Each run is one `ctest` over the set, with the fixtures it needs, so every
# run starts its own Wine and display as `make test` does. Failures are not
# run again. The runs' logs and JUnit files stay in $DESKPULSE_TREE/soak/.
#   DESKPULSE_TREE  the Windows build tree (default: build/mingw of this
#                   checkout); `make soak` builds it first
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
: "${DESKPULSE_TREE:=$root/build/mingw}"
# shellcheck source=build-support/python-env.sh
. "$root/build-support/python-env.sh"

runs=10
load=$(nproc)
# shellcheck source=tools/test-jobs.sh
. "$here/test-jobs.sh"
jobs=$(test_jobs)
select_by=-R
selection='^realapplet_(adapter|by_name|forward_only)$'
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs=${2:?--runs needs a number}; shift 2 ;;
    --load) load=${2:?--load needs a number}; shift 2 ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    --tests) select_by=-R; selection=${2:?--tests needs a regular expression}; shift 2 ;;
    --label) select_by=-L; selection=${2:?--label needs a label}; shift 2 ;;
    --all) select_by=""; selection=""; shift ;;
    *) echo "soak.sh: unknown argument $1 (see the first lines of $0)" >&2; exit 2 ;;
    esac
done
case "$runs$load$jobs" in
*[!0-9]*) echo "soak.sh: --runs, --load and --jobs take whole numbers" >&2; exit 2 ;;
esac
[ "$jobs" -ge 1 ] || { echo "soak.sh: --jobs takes 1 or more" >&2; exit 2; }
# The selection as ctest's arguments: none for the whole tree.
if [ -n "$select_by" ]; then
    set -- "$select_by" "$selection"
    plan="ctest $select_by '$selection'"
else
    set --
    plan="ctest, every test"
fi
if [ ! -f "$DESKPULSE_TREE/CTestTestfile.cmake" ]; then
    echo "soak.sh: $DESKPULSE_TREE is not a built Windows tree; build it first (make mingw)" >&2
    exit 1
fi
if [ "$load" -gt 0 ] && ! command -v stress-ng >/dev/null; then
    echo "soak.sh: stress-ng not found: install it (build-support/install-deps.sh)" >&2
    exit 1
fi

logs=$DESKPULSE_TREE/soak
rm -rf "$logs"
mkdir -p "$logs"

stress=""
stop_stress() {
    if [ -n "$stress" ]; then
        kill "$stress" 2>/dev/null || true
        wait "$stress" 2>/dev/null || true
        stress=""
    fi
}
trap stop_stress EXIT
trap 'stop_stress; exit 130' INT TERM
if [ "$load" -gt 0 ]; then
    echo "load: stress-ng --cpu $load (nproc $(nproc))"
    stress-ng --cpu "$load" >"$logs/stress-ng.log" 2>&1 &
    stress=$!
    sleep 2  # its workers at full speed before the first run
else
    echo "load: none (nproc $(nproc))"
fi
echo "tests: $plan, $jobs at a time, $runs runs, logs in $logs"
echo "uptime before: $(uptime)"

began=$(date +%s)
run=1
while [ "$run" -le "$runs" ]; do
    status=0
    ctest --test-dir "$DESKPULSE_TREE" -j "$jobs" "$@" --output-junit "$logs/run-$run.xml" \
        >"$logs/run-$run.log" 2>&1 </dev/null || status=$?
    echo "run $run of $runs: ctest status $status"
    run=$((run + 1))
done
echo "uptime after: $(uptime)"
stop_stress
echo "$runs runs in $(($(date +%s) - began)) s"

"$PYTHON" - "$logs" "$runs" <<'EOF_SUMMARY'
"""Per test: runs, failures, and the output of its first failure."""
import os
import sys
import xml.etree.ElementTree as ElementTree

logs, runs = sys.argv[1], int(sys.argv[2])
tally = {}  # test: [runs, failures, (run, output) of the first failure]
unread = []
for number in range(1, runs + 1):
    path = os.path.join(logs, "run-%d.xml" % number)
    try:
        cases = ElementTree.parse(path).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError) as error:
        unread.append("run %d: no JUnit file (%s); see run-%d.log" % (number, error, number))
        continue
    for case in cases:
        entry = tally.setdefault(case.get("name"), [0, 0, None])
        entry[0] += 1
        if case.get("status") not in ("run", "pass", None) or case.find("failure") is not None:
            entry[1] += 1
            if entry[2] is None:
                out = case.find("system-out")
                entry[2] = (number, out.text if out is not None and out.text else "(no output)")

width = max([len(name) for name in tally] + [4])
print()
print("%-*s %5s %8s" % (width, "test", "runs", "failures"))
for name, (count, failures, _) in tally.items():
    print("%-*s %5d %8d" % (width, name, count, failures))
for name, (_, _, first) in tally.items():
    if first is not None:
        print("\n--- %s: first failure, run %d ---" % (name, first[0]))
        print(first[1].rstrip())
for line in unread:
    print(line)
sys.exit(1 if unread or any(entry[1] for entry in tally.values()) else 0)
EOF_SUMMARY
