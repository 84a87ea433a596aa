#!/bin/sh
# The runs of `make test`, side by side: the lint and the three CTest trees
# (each tree runs its own tests in parallel, as many at a time as
# test-jobs.sh says). Each run's
# output goes to a log of its own, and once every run has ended the logs are
# printed whole, one after another in a fixed order, then one line per run
# with its status and time. The exit status is 0 only when every run passed.
#
#   sh tools/test.sh [RUN...]   RUN: lint, native, sanitize, mingw
#                               (default: all four)
#
#   DESKPULSE_TEST_LOGS  where the logs go (default build/test-logs)
#   CTEST                the ctest to run (default ctest)
#
# The trees must be built (make test builds them first). Every run gets
# /dev/null for its input and a file for its output: Wine's services that a
# test starts inherit what they are given, and a pipe would be held open.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
logs=${DESKPULSE_TEST_LOGS:-$root/build/test-logs}
: "${CTEST:=ctest}"
runs=${*:-lint native sanitize mingw}
# shellcheck source=build-support/python-env.sh
. "$root/build-support/python-env.sh"
# shellcheck source=tools/test-jobs.sh
. "$here/test-jobs.sh"

for run in $runs; do
    case "$run" in
    lint | native | sanitize | mingw) ;;
    *) echo "test.sh: unknown run $run (lint, native, sanitize or mingw)" >&2; exit 2 ;;
    esac
done
rm -rf "$logs"
mkdir -p "$logs"
jobs=$(test_jobs)

# One run, in the background of the caller: its output in RUN.log, then
# "STATUS SECONDS" in RUN.status.
start_run() {
    (
        began=$(date +%s)
        status=0
        if [ "$1" = lint ]; then
            sh "$here/lint.sh"
        else
            "$CTEST" --preset "$1" -j "$jobs"
        fi >"$logs/$1.log" 2>&1 </dev/null || status=$?
        echo "$status $(($(date +%s) - began))" >"$logs/$1.status"
    ) &
}

echo "test.sh: $runs side by side, each tree $jobs tests at a time; logs in $logs"
for run in $runs; do
    start_run "$run"
done
wait

status=0
summary=""
for run in $runs; do
    echo "===== $run: $logs/$run.log ====="
    cat "$logs/$run.log"
    echo
    code=missing seconds="?"
    if [ -f "$logs/$run.status" ]; then
        read -r code seconds <"$logs/$run.status"
    fi
    if [ "$code" = 0 ]; then
        verdict=passed
    else
        verdict="FAILED (status $code)"
        status=1
    fi
    summary="$summary
$run: $verdict in $seconds s"
done
echo "===== summary =====$summary"
exit "$status"
