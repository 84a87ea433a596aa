#!/usr/bin/python3
"""Checks tools/test.sh (make test's runs side by side) with stand-ins for
the lint and ctest.

    test_sh_test.py --source-dir DIR

test.sh is copied into a scratch checkout (with the files it sources) whose
tools/lint.sh is a stand-in;
CTEST names a stand-in ctest. Each stand-in writes a first line, sleeps (the
lint longest, mingw shortest, so that they end in another order than the
one they are printed in), writes its last line and "NAME BEGAN ENDED" to a
times file, and exits with the status its case gives it, or is killed: by
itself (a test run killed by a signal), or together with the runner of
test.sh that would write its status (a runner killed by the OOM killer, say).
The stand-in ctest also writes its arguments to a calls file. For each case:
test.sh's exit status, each run's log printed whole in the order lint,
native, sanitize, mingw, the summary line of each run, and that the runs
overlapped in time; under an affinity of 1, 2 and one processor more than
the test presets run tests at a time, each tree's ctest -j (1, 2 and the
presets' figure).

Ends with "N passed, N failed"; exit status 1 when a check failed.
"""
import argparse
import collections
import os
import re
import shutil
import sys
import tempfile

import checks
import harness

RUN_LIMIT = 60.0  # s for one test.sh call (its stand-ins sleep 2 s at the most)
ORDER = ["lint", "native", "sanitize", "mingw"]
SLEEP = {"lint": 2.0, "native": 1.5, "sanitize": 1.0, "mingw": 0.5}  # s each stand-in takes

# How a failing stand-in ends, beside an exit status of its own, and the
# verdict test.sh gives each: SIGKILL's status, or none at all.
KILLED, RUNNER_KILLED = "killed", "runner-killed"
VERDICTS = {KILLED: "FAILED (status 137)", RUNNER_KILLED: "FAILED (status missing)"}
# The test presets' tests at a time (CMakePresets.json), on a machine with
# as many processors or more.
PRESET_JOBS = 8

Case = collections.namedtuple("Case", "name runs failing status processors jobs", defaults=(None, None))
# runs: test.sh's arguments (empty: all four); failing: {run: its exit
# status, KILLED or RUNNER_KILLED}; processors: how many test.sh may run on
# (None: as many as this process), and then jobs, the tests each tree runs
# at a time.
CASES = [
    Case("all pass", [], {}, 0),
    Case("one tree fails", [], {"sanitize": 8}, 1),
    Case("the lint fails", [], {"lint": 1}, 1),
    Case("all fail", [], {"lint": 1, "native": 8, "sanitize": 8, "mingw": 8}, 1),
    Case("two chosen, one fails", ["mingw", "native"], {"mingw": 8}, 1),
    Case("a tree's tests killed by a signal", [], {"native": KILLED}, 1),
    Case("a tree's runner killed, no status written", [], {"mingw": RUNNER_KILLED}, 1),
    Case("the lint's runner killed", ["lint", "sanitize"], {"lint": RUNNER_KILLED}, 1),
    Case("on 2 processors", [], {}, 0, 2, 2),
    Case("on 1 processor", ["native", "mingw"], {}, 0, 1, 1),
    Case("on one processor more than the presets' figure", [], {}, 0, PRESET_JOBS + 1, PRESET_JOBS),
]

STAND_IN = """#!/bin/sh
# $1: the run's name, as the lint stand-in is given it or ctest's --preset NAME
name=$1
[ "$name" = --preset ] && name=$2
began=$(date +%s.%N)
[ "$1" != --preset ] || echo "$name $*" >>"$STAND_IN_CALLS"
echo "$name: first line"
case "$name" in {sleeps} esac
echo "$name: last line"
echo "$name $began $(date +%s.%N)" >>"$STAND_IN_TIMES"
status=0
case " $STAND_IN_FAILING " in *" $name="*) status=${{STAND_IN_FAILING#*$name=}}; status=${{status%% *}} ;; esac
case "$status" in
{killed}) kill -KILL $$ ;;
{runner_killed}) kill -KILL $PPID ;;
esac
exit "$status"
"""


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def make_checkout(folder, source_dir):
    """A scratch checkout: tools/test.sh as it is with what it sources, a
    stand-in lint and ctest."""
    for name in ("tools/test.sh", "tools/test-jobs.sh", "build-support/python-env.sh", "CMakePresets.json"):
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        shutil.copy(os.path.join(source_dir, name), os.path.join(folder, name))
    tools = os.path.join(folder, "tools")
    sleeps = " ".join("%s) sleep %s ;;" % (name, seconds) for name, seconds in SLEEP.items())
    script = STAND_IN.format(sleeps=sleeps, killed=KILLED, runner_killed=RUNNER_KILLED)
    write_script(os.path.join(tools, "lint.sh"), script.replace('name=$1\n', 'name=lint\n', 1))
    write_script(os.path.join(folder, "ctest"), script)


def spans(times):
    found = {}
    with open(times) as f:
        for line in f:
            name, began, ended = line.split()
            found[name] = (float(began), float(ended))
    return found


def verdict(failing):
    """What test.sh's summary says of a run that ended as failing says (None: it passed)."""
    if failing is None:
        return "passed"
    return VERDICTS.get(failing, "FAILED (status %s)" % failing)


def check_case(tally, case, source_dir, scratch):
    what = case.name + ": "
    affinity = []
    if case.processors is not None:
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < case.processors:
            print("not run: %sthis machine gives this test %d processors" % (what, len(allowed)))
            return
        affinity = ["taskset", "-c", ",".join(map(str, allowed[:case.processors]))]
    folder = os.path.join(scratch, harness.slug(case.name))
    make_checkout(folder, source_dir)
    times, calls = os.path.join(folder, "times.txt"), os.path.join(folder, "calls.txt")
    env = dict(os.environ, CTEST=os.path.join(folder, "ctest"), STAND_IN_TIMES=times, STAND_IN_CALLS=calls,
               STAND_IN_FAILING=" ".join("%s=%s" % pair for pair in case.failing.items()),
               DESKPULSE_TEST_LOGS=os.path.join(folder, "logs"))
    out = os.path.join(folder, "test.out")
    status, _, killed = harness.run(affinity + ["sh", os.path.join(folder, "tools", "test.sh")] + case.runs, env,
                                    out, RUN_LIMIT)
    output = harness.read_output(out)
    failed_before = tally.failed
    runs = case.runs or ORDER
    tally.equal(what + "killed after %.0f s" % RUN_LIMIT, False, killed)
    tally.equal(what + "exit status", case.status, status)
    # Each log whole, in the order of the runs given, then the summary.
    wanted = []
    for name in runs:
        wanted += ["%s: first line" % name, "%s: last line" % name]
    lines = [line for line in output.splitlines() if line.endswith((": first line", ": last line"))]
    tally.equal(what + "the logs' lines, each log whole and in the order of the runs", wanted, lines)
    summary = output.split("===== summary =====", 1)[-1].splitlines()[1:]
    verdicts = [line.split(" in ")[0] for line in summary]
    tally.equal(what + "the summary's verdicts",
                ["%s: %s" % (name, verdict(case.failing.get(name))) for name in runs], verdicts)
    if case.jobs is not None:
        trees = [name for name in runs if name != "lint"]
        said = re.search(r"each tree (\d+) tests at a time", output)
        tally.equal(what + "test.sh's first line, the tests at a time", case.jobs, said and int(said.group(1)))
        with open(calls) as f:
            jobs = sorted(tuple(line.split()[:1] + line.split()[3:]) for line in f)
        tally.equal(what + "each tree's ctest -j", sorted((name, "-j", str(case.jobs)) for name in trees), jobs)
    ran = spans(times) if os.path.exists(times) else {}
    tally.equal(what + "the runs that ran", sorted(runs), sorted(ran))
    if len(ran) > 1:
        latest_start = max(began for began, _ in ran.values())
        earliest_end = min(ended for _, ended in ran.values())
        tally.equal(what + "all runs at the same time at one moment", True, latest_start < earliest_end)
    if tally.failed > failed_before:
        print("--- %s: test.sh %s printed:\n%s" % (case.name, " ".join(case.runs), output))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", required=True)
    options = parser.parse_args()
    tally = checks.Tally()
    scratch = tempfile.mkdtemp(prefix="deskpulse-test-sh-")
    try:
        for case in CASES:
            check_case(tally, case, options.source_dir, scratch)
        # A run test.sh does not know: refused before anything runs.
        out = os.path.join(scratch, "unknown.out")
        status, _, _ = harness.run(["sh", os.path.join(options.source_dir, "tools", "test.sh"), "native", "docs"],
                                   dict(os.environ, DESKPULSE_TEST_LOGS=os.path.join(scratch, "unknown-logs")),
                                   out, RUN_LIMIT)
        tally.equal("an unknown run: exit status", 2, status)
        tally.equal("an unknown run: logs made", False, os.path.exists(os.path.join(scratch, "unknown-logs")))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
