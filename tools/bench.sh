#!/bin/sh
# Builds the number reader's benchmark natively (the bench preset, build/bench),
# runs it and prints strtold's time over ReadNumber's for every text: a ratio
# under 1 means ReadNumber was the slower one on that text. Extra arguments go
# to the benchmark (e.g. --benchmark_min_time=0.05 for a quick look).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/bench"
# shellcheck source=build-support/python-env.sh
. "$here/build-support/python-env.sh"

(cd "$here" && cmake --workflow --preset bench)

results="$build/read_number_bench.json"
# Repetitions give a median that one noisy run cannot move much.
"$build/bench/read_number_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$results" --benchmark_out_format=json "$@"
echo
"$PYTHON" "$here/bench/ratios.py" "$results"
