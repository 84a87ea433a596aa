#!/usr/bin/python3
"""Checks tools/soak.sh on a scratch CTest tree of its own, with a stand-in
for stress-ng.

    soak_test.py --source-dir DIR

The scratch tree (a CTestTestfile.cmake written here) has a test that
passes, one that fails with a known line, and two that each sleep a second
and write when they began and ended, so that a run shows whether they ran at
the same time. The stand-in stress-ng, first on PATH, writes its arguments
and its pid and sleeps until it is stopped. For each case: soak.sh's exit
status, its table (runs and failures per test), the failing test's output
under "first failure", the load it started (or none), that the load is gone
when soak.sh has ended, and whether the two sleeping tests overlapped.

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

RUN_LIMIT = 120.0  # s for one soak.sh call on the scratch tree (a few runs of four tiny tests)
FAILING_LINE = "the failing test wanted 1 and got 2"

Case = collections.namedtuple("Case", "name arguments status load table overlap")
# load: the stand-in's arguments, or None when none may start; table: {test:
# (runs, failures)}; overlap: whether the sleeping tests must overlap (True),
# must not (False), or are not run (None).
CPUS = len(os.sched_getaffinity(0))  # what nproc counts
CASES = [
    Case("a chosen set, default load", ["--runs", "2", "--tests", "^(pass|fail)$"], 1,
         ["--cpu", str(CPUS)], {"pass": (2, 0), "fail": (2, 2)}, None),
    Case("no load", ["--runs", "1", "--load", "0", "--tests", "^pass$"], 0,
         None, {"pass": (1, 0)}, None),
    Case("a label, given load", ["--runs", "3", "--load", "3", "--label", "good"], 0,
         ["--cpu", "3"], {"pass": (3, 0)}, None),
    Case("the whole tree, default jobs", ["--runs", "1", "--load", "0", "--all"], 1,
         None, {"pass": (1, 0), "fail": (1, 1), "sleep_a": (1, 0), "sleep_b": (1, 0)}, True),
    Case("the whole tree, one job", ["--runs", "1", "--load", "0", "--all", "--jobs", "1"], 1,
         None, {"pass": (1, 0), "fail": (1, 1), "sleep_a": (1, 0), "sleep_b": (1, 0)}, False),
]


def cmake_quote(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def make_tree(tree, times):
    """The scratch CTest tree; the sleeping tests append "NAME BEGAN ENDED"
    (seconds since the epoch) to times."""
    os.makedirs(tree)
    sleeper = 'began=$(date +%%s.%%N); sleep 1; echo "$0 $began $(date +%%s.%%N)" >>%s' % times
    tests = [("pass", "echo the passing test"), ("fail", "echo %s; exit 1" % FAILING_LINE),
             ("sleep_a", sleeper), ("sleep_b", sleeper)]
    with open(os.path.join(tree, "CTestTestfile.cmake"), "w") as f:
        for name, script in tests:
            f.write("add_test(%s /bin/sh -c %s %s)\n" % (name, cmake_quote(script), name))
        f.write("set_tests_properties(pass PROPERTIES LABELS good)\n")


def make_stress(bin_dir, log):
    os.makedirs(bin_dir)
    path = os.path.join(bin_dir, "stress-ng")
    with open(path, "w") as f:
        f.write('#!/bin/sh\necho "$$ $*" >>%s\nexec sleep 300\n' % log)
    os.chmod(path, 0o755)


def table_of(output):
    """soak.sh's table: {test: (runs, failures)}, from the header line on."""
    lines = output.splitlines()
    header = [i for i, line in enumerate(lines) if line.split() == ["test", "runs", "failures"]]
    rows = {}
    for line in lines[header[0] + 1:] if header else []:
        row = re.fullmatch(r"(\S+)\s+(\d+)\s+(\d+)", line)
        if not row:
            break
        rows[row.group(1)] = (int(row.group(2)), int(row.group(3)))
    return rows


def overlapped(times):
    """Whether the two sleeping tests' runs shared any time."""
    spans = []
    with open(times) as f:
        for line in f:
            _, began, ended = line.split()
            spans.append((float(began), float(ended)))
    if len(spans) != 2:
        return "%d runs recorded" % len(spans)
    (a_began, a_ended), (b_began, b_ended) = spans
    return a_began < b_ended and b_began < a_ended


def check_case(tally, case, source_dir, scratch):
    failed_before = tally.failed
    folder = os.path.join(scratch, harness.slug(case.name))
    tree, times, stress_log = (os.path.join(folder, name) for name in ("tree", "times.txt", "stress.txt"))
    make_tree(tree, times)
    make_stress(os.path.join(folder, "bin"), stress_log)
    env = dict(os.environ, DESKPULSE_TREE=tree, PATH=os.path.join(folder, "bin") + os.pathsep + os.environ["PATH"])
    out = os.path.join(folder, "soak.out")
    status, _, killed = harness.run(["sh", os.path.join(source_dir, "tools", "soak.sh")] + case.arguments,
                                    env, out, RUN_LIMIT)
    output = harness.read_output(out)
    print("--- %s: soak.sh %s" % (case.name, " ".join(case.arguments)))
    what = case.name + ": "
    tally.equal(what + "killed after %.0f s" % RUN_LIMIT, False, killed)
    tally.equal(what + "exit status", case.status, status)
    tally.equal(what + "runs and failures per test", case.table, table_of(output))
    if case.table.get("fail", (0, 0))[1]:
        first = output.split("--- fail: first failure", 1)
        tally.equal(what + "the failing test's output under its first failure", True,
                    len(first) == 2 and FAILING_LINE in first[1])
    started = []
    if os.path.exists(stress_log):
        with open(stress_log) as f:
            started = [line.split() for line in f]
    tally.equal(what + "stress-ng's arguments", [case.load] if case.load else [],
                [fields[1:] for fields in started])
    still = [int(fields[0]) for fields in started if alive(int(fields[0]))]
    tally.equal(what + "stress-ng still running after soak.sh ended", [], still)
    harness.stop_processes(still)
    if case.overlap is not None:
        tally.equal(what + "the two sleeping tests ran at the same time", case.overlap, overlapped(times))
    if tally.failed > failed_before:
        print(output)


def alive(pid):
    """Whether pid runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] not in (b"Z", b"X")
    except (OSError, IndexError):
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", required=True)
    options = parser.parse_args()
    if shutil.which("ctest") is None:
        return checks.cannot_run("ctest not found: install what build-support/install-deps.sh lists")
    tally = checks.Tally()
    scratch = tempfile.mkdtemp(prefix="deskpulse-soak-test-")
    try:
        for case in CASES:
            check_case(tally, case, options.source_dir, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
