#!/bin/sh
# Builds the libFuzzer targets of the argument reader with clang in build/fuzz
# (the fuzz preset)
# and runs each of them for FUZZ_SECONDS (default 60) on inputs of up to 4 KiB,
# then for a quarter of that on inputs of up to 64 KiB, all targets side by
# side. Exits non-zero when any run finds a crash, a sanitizer report or a
# broken check; the input that did it is kept in build/fuzz/findings. Prints
# how many inputs each target ran.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds="${FUZZ_SECONDS:-60}"
# Short inputs find most; a shorter run with long ones covers long digit
# strings, long runs of zeros and long blank runs.
short_length=4096
long_length=65536
long_seconds=$((seconds / 4))
[ "$long_seconds" -ge 5 ] || long_seconds=5

targets="fuzz_read_number fuzz_read_radix fuzz_command_tail"

# shellcheck source=build-support/python-env.sh
. "$root/build-support/python-env.sh"
(cd "$root" && cmake --workflow --preset fuzz)

mkdir -p "$build/findings" "$build/logs"
for target in $targets; do
    "$PYTHON" "$root/tests/reader/fuzz/make_corpus.py" "$root/tests/reader/fuzz/seeds/$target.txt" "$build/seeds/$target" >/dev/null
    mkdir -p "$build/corpus/$target"
done

# run_all LABEL MAX_LEN SECONDS: runs every target at once, waits for all.
run_all() {
    label=$1; max_len=$2; time_limit=$3
    pids=""
    for target in $targets; do
        "$build/tests/reader/fuzz/$target" -max_total_time="$time_limit" -max_len="$max_len" \
            -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
            "$build/corpus/$target" "$build/seeds/$target" \
            >"$build/logs/$target-$label.log" 2>&1 &
        pids="$pids $!"
    done
    failed=""
    # shellcheck disable=SC2086  # one word a target
    set -- $targets
    for pid in $pids; do
        if ! wait "$pid"; then failed="$failed $1"; fi
        shift
    done
    for target in $targets; do
        execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$target-$label.log" | tail -n 1)
        printf '%-18s %-6s max_len %-6s %s s: %s execs\n' "$target" "$label" "$max_len" "$time_limit" "${execs:-?}"
    done
    for target in $failed; do
        echo "FINDING in $target ($label run); log: $build/logs/$target-$label.log"
        grep -E 'ERROR|fuzz check failed|runtime error|Test unit written' "$build/logs/$target-$label.log" | head -n 5
    done
    [ -z "$failed" ]
}

status=0
run_all short "$short_length" "$seconds" || status=1
run_all long "$long_length" "$long_seconds" || status=1
exit $status
