#!/usr/bin/python3
"""Checks that the tally (checks.py) and the harness's checks (harness.py)
can fail: every way a verdict leaves a script, given a failure, must end
that script with exit status 1 and "N passed, N failed" with the failures
counted. A fault there would report every other test's failure as a pass.

    PYTHONPATH=tests/support python3 tests/support/tally_test.py

Each row is a small script run in an interpreter of its own, as a driver
or a check script runs: the status it exits with and the last tally line it
prints are compared with the row's, written by hand; a few rows that pass
show that the failing ones fail for their failure, not for a broken script.

The rows take every path: Tally's equal, expect, no_problems, fail and end
(a failure among passes and before them), checks.finish and cannot_run,
end_cases with its first or its last case failed, Result.expect,
Result.guard and harness.checked on a check that raises, harness.report,
the shared checks (check_launcher_exit with exit code 3 where 0 is wanted,
with none printed and with the same low byte; check_hold at 900 ms and
1500 ms, outside the bounds of a 1000 ms hold; check_load;
check_start_text), wine_environment without a prefix, release_files on a
list it cannot read, and checks.py from a shell. A new way for a verdict
to leave a script gets a row here.

This script cannot trust the tally it checks: it counts its rows itself,
ends through checks.finish like every other script, and exits 1 on its own
when finish gives 0 for a failed row.
"""
import os
import re
import subprocess
import sys
import tempfile

import checks

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
ROW_LIMIT_S = 30.0  # s for one row's script: a Python start and a few calls

# What every row's script starts with.
PRELUDE = """
import collections, sys, time
import checks, harness, record
tally = checks.Tally()
Case = collections.namedtuple("Case", "name")

def result(name="the case"):
    return harness.Result(Case(name))

def cases(*results):
    sys.exit(harness.end_cases(list(results), time.monotonic()))

def event(line):
    return record.parse(line)[0][0]

LOAD = event('0.000 ms  thread 0x10 main  load dll="Z:\\\\t\\\\desk.cpl" exe="Z:\\\\t\\\\deskpulse.exe"')
CALL = event('1.000 ms  thread 0x20 other  call CPL_INIT (1)')
"""

# (name, script, exit status, tally line, a text the output must hold).
ROWS = [
    # The tally.
    ("Tally.equal, values that differ",
     'tally.equal("a sum", 4, 5)\nsys.exit(tally.end())', 1, "0 passed, 1 failed", "FAIL a sum: wanted 4, got 5"),
    ("Tally.expect, an outcome judged false",
     'tally.expect(False, "a file", "present", "missing")\nsys.exit(tally.end())', 1, "0 passed, 1 failed",
     "FAIL a file: wanted present, got missing"),
    ("Tally.no_problems, two problems",
     'tally.no_problems("a list", ["one too many", "one missing"])\nsys.exit(tally.end())', 1,
     "0 passed, 2 failed", "FAIL a list: one missing"),
    ("Tally.fail", 'tally.fail("a step", "status 0", "status 2")\nsys.exit(tally.end())', 1, "0 passed, 1 failed",
     "FAIL a step: wanted status 0, got status 2"),
    ("Tally.end, a failure among passes",
     'tally.equal("one", 1, 1)\ntally.expect(True, "two", "2", "2")\ntally.no_problems("three", [])\n'
     'tally.equal("four", 4, 0)\nsys.exit(tally.end())', 1, "3 passed, 1 failed", "FAIL four"),
    ("Tally.end, a failure before passes",
     'tally.fail("first", "a", "b")\ntally.equal("second", 2, 2)\nsys.exit(tally.end())', 1, "1 passed, 1 failed",
     "FAIL first"),
    ("checks.finish, a failure among passes", "sys.exit(checks.finish(5, 1))", 1, "5 passed, 1 failed", ""),
    ("checks.cannot_run", 'sys.exit(checks.cannot_run("no compiler found"))', 1, "0 passed, 1 failed",
     "no compiler found"),
    ("harness.cannot_run", 'sys.exit(harness.cannot_run("wine not found"))', 1, "0 passed, 1 failed",
     "wine not found"),
    ("a Tally's checks that all pass",
     'tally.equal("one", 1, 1)\ntally.expect(True, "two", "2", "2")\ntally.no_problems("three", [])\n'
     'sys.exit(tally.end())', 0, "3 passed, 0 failed", "ok   two: 2"),
    # The cases of the drivers.
    ("end_cases, the first case fails",
     'a, b = result("first"), result("second")\na.expect(False, "a check", 1, 2)\ncases(a, b)', 1,
     "1 passed, 1 failed", ""),
    ("end_cases, the last case fails",
     'a, b, c = result("a"), result("b"), result("c")\nc.expect(False, "a check", 1, 2)\ncases(a, b, c)', 1,
     "2 passed, 1 failed", ""),
    ("Result.expect, two failures in one case",
     'r = result()\nr.expect(False, "one", 1, 2)\nr.expect(False, "two", 1, 2)\ncases(r)', 1, "0 passed, 1 failed",
     ""),
    ("Result.guard, a check that raises",
     'def checks_of(r):\n    raise KeyError("pid")\nr = result()\nr.guard(checks_of, r)\ncases(r)', 1,
     "0 passed, 1 failed", ""),
    ("harness.checked, a check that raises after a pass",
     'def checks_of(r):\n    r.expect(True, "one", 1, 1)\n    {}["CPL_STOP"]\ncases(harness.checked(Case("c"), checks_of))',
     1, "0 passed, 1 failed", ""),
    ("harness.report, a failed case",
     'r = result("the hold")\nr.expect(False, "a check", "1 ms", "2 ms")\nharness.report(r)\ncases(r)', 1,
     "0 passed, 1 failed", "FAIL  the hold"),
    ("end_cases, cases that all pass", 'r = result()\nr.expect(True, "one", 1, 1)\ncases(r, result())', 0,
     "2 passed, 0 failed", ""),
    # The checks every Windows run shares.
    ("check_launcher_exit, exit code 3 where 0 is wanted",
     'r = result()\nr.output = "exit code: 3\\n"\nharness.check_launcher_exit(r, 3)\ncases(r)', 1,
     "0 passed, 1 failed", ""),
    ("check_launcher_exit, no exit code printed",
     'r = result()\nr.output = "err:module:loader\\n"\nharness.check_launcher_exit(r, 0)\ncases(r)', 1,
     "0 passed, 1 failed", ""),
    ("check_launcher_exit, status 1 under exit code 0",
     'r = result()\nr.output = "exit code: 0\\n"\nharness.check_launcher_exit(r, 1)\ncases(r)', 1,
     "0 passed, 1 failed", ""),
    ("check_launcher_exit, exit code 1603 where 67 is wanted (the same low byte)",
     'r = result()\nr.output = "exit code: 1603\\n"\nharness.check_launcher_exit(r, 67, 67)\ncases(r)', 1,
     "0 passed, 1 failed", ""),
    ("check_launcher_exit, exit code 1603 wanted, status 67",
     'r = result()\nr.output = "exit code: 1603\\n"\nharness.check_launcher_exit(r, 67, 1603)\ncases(r)', 0,
     "1 passed, 0 failed", ""),
    # The hold is 1000 ms; its bounds must keep out 900 ms and 1500 ms, the
    # holds of a program whose hold changed by a tenth or a half.
    ("check_hold, 900 ms, below the bounds", 'r = result()\nharness.check_hold(r, 900.0)\ncases(r)', 1,
     "0 passed, 1 failed", ""),
    ("check_hold, 1500 ms, above the bounds", 'r = result()\nharness.check_hold(r, 1500.0)\ncases(r)', 1,
     "0 passed, 1 failed", ""),
    ("check_hold, 5000 ms", 'r = result()\nharness.check_hold(r, 5000.0)\ncases(r)', 1, "0 passed, 1 failed", ""),
    ("check_hold, 1000 ms", 'r = result()\nharness.check_hold(r, 1000.0)\ncases(r)', 0, "1 passed, 0 failed", ""),
    ("check_load, an empty record", 'r = result()\nharness.check_load(r, [], "/t/desk.cpl", "/t/deskpulse.exe")\n'
     'cases(r)', 1, "0 passed, 1 failed", ""),
    ("check_load, a call before the load",
     'r = result()\nharness.check_load(r, [CALL, LOAD], "/t/desk.cpl", "/t/deskpulse.exe")\ncases(r)', 1,
     "0 passed, 1 failed", ""),
    ("check_load, the applet from another folder",
     'r = result()\nharness.check_load(r, [LOAD], "/u/desk.cpl", "/t/deskpulse.exe")\ncases(r)', 1,
     "0 passed, 1 failed", ""),
    ("check_load, the load as wanted",
     'r = result()\nharness.check_load(r, [LOAD, CALL], "/t/desk.cpl", "/t/deskpulse.exe")\ncases(r)', 0,
     "1 passed, 0 failed", ""),
    # "3" and its terminating zero, as UTF-16 code units.
    ("check_start_text, the terminating zero missing",
     'r = result()\nharness.check_start_text(r, event("2.000 ms  thread 0x20 other  call CPL_STARTWPARMSW (10) '
     'units=0033"))\ncases(r)', 1, "0 passed, 1 failed", ""),
    ("check_start_text, the text as wanted",
     'r = result()\nharness.check_start_text(r, event("2.000 ms  thread 0x20 other  call CPL_STARTWPARMSW (10) '
     'units=0033,0000"))\ncases(r)', 0, "1 passed, 0 failed", ""),
    # The ways out of a driver that cannot run.
    ("wine_environment without WINEPREFIX",
     'import os\nos.environ.pop("WINEPREFIX", None)\nharness.wine_environment()\ncases(result())', 1,
     "0 passed, 1 failed", "WINEPREFIX is not set"),
    ("release_files, a list it cannot read", 'harness.release_files(sys.argv[1])\ncases(result())', 1,
     "0 passed, 1 failed", "not a GUID"),
]

# The shell scripts' way out: checks.py PASSED FAILED.
COMMAND_ROWS = [
    ("checks.py 2 1, a shell script's failure among passes", ["2", "1"], 1, "2 passed, 1 failed"),
    ("checks.py 3 0", ["3", "0"], 0, "3 passed, 0 failed"),
    ("checks.py with a count that is not a number", ["2", ""], 1, "0 passed, 1 failed"),
    ("checks.py with one count", ["2"], 1, "0 passed, 1 failed"),
]

TALLY_LINE = re.compile(r"\d+ passed, \d+ failed\Z")


def run(command, env):
    """(status, output) of command, killed after ROW_LIMIT_S."""
    try:
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=ROW_LIMIT_S)
    except subprocess.TimeoutExpired:
        return "killed after %.0f s" % ROW_LIMIT_S, ""
    return done.returncode, done.stdout


def judge(name, command, env, status, tally_line, shows):
    """Whether the row ran as wanted; prints FAIL with what was wanted and what came otherwise."""
    came_status, output = run(command, env)
    lines = [line for line in output.splitlines() if TALLY_LINE.match(line)]
    came = (came_status, lines[-1] if lines else "no tally line")
    wanted = (status, tally_line)
    if came == wanted and shows in output:
        print("ok   %s: exit status %s, %s" % (name, came_status, came[1]))
        return True
    print("FAIL %s: wanted exit status %d and \"%s\"%s, got exit status %s and \"%s\"; it printed:"
          % (name, status, tally_line, ' and "%s" printed' % shows if shows else "", came_status, came[1]))
    for line in output.splitlines():
        print("       " + line)
    return False


def main():
    env = dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    outcomes = []
    with tempfile.TemporaryDirectory(prefix="deskpulse-tally-test.") as scratch:
        # A source tree whose list of release files has a line with a broken GUID.
        release = os.path.join(scratch, "build-support", "release")
        os.makedirs(release)
        with open(os.path.join(SOURCE_DIR, "build-support", "release", "release_files.py")) as f:
            reader = f.read()
        with open(os.path.join(release, "release_files.py"), "w") as f:
            f.write(reader)
        with open(os.path.join(release, "files.txt"), "w") as f:
            f.write("deskpulse.exe Program 0000-not-a-guid\n")
        for name, script, status, tally_line, shows in ROWS:
            command = [sys.executable, "-c", PRELUDE + script, scratch]
            outcomes.append(judge(name, command, env, status, tally_line, shows))
    for name, arguments, status, tally_line in COMMAND_ROWS:
        command = [sys.executable, os.path.join(HERE, "checks.py")] + arguments
        outcomes.append(judge(name, command, env, status, tally_line, ""))
    failed = outcomes.count(False)
    status = checks.finish(len(outcomes) - failed, failed)
    if failed and status != 1:
        print("FAIL checks.finish: wanted exit status 1 for %d failed, got %r" % (failed, status))
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
