#!/usr/bin/python3
"""The front door as users call it: `make run ARGS=...` with argument texts
that a shell would take apart, and the Wine set-up without Wine.

    front_door_test.py --source-dir DIR

make runs in the source tree with its prerequisites taken as done (-o), so
that it runs tools/run.sh on the tree that CTest gives
(DESKPULSE_TREE) and builds nothing. For each text, the program must get
exactly "deskpulse.exe TEXT" as its command line (the stand-in's record, as
run.sh shows it), the delay shown and drawn must be the one worked out by
hand for that text, and make must end with status 0. Then `wine.sh up` with
no Wine on PATH must fail, so that CTest skips the tests that need Wine.

Ends with "N passed, N failed"; exit status 1 when a case failed.
"""
import argparse
import collections
import os
import re
import shutil
import sys
import tempfile
import time

import harness

Check = collections.namedtuple("Check", "name")

# (argument text, delay in ms by hand: the number plus one, rounded)
TEXTS = [
    ("&H1F4", 501),        # hexadecimal 500; "&" would put a shell command in the background
    ("0500", 501),         # decimal, not octal
    ("08", 9),             # decimal; shell arithmetic fails on it
    ("", 1),               # no argument at all
    ("5;echo hi", 6),      # ";" is the program's, and what follows the number is ignored
    ("$HOME", 1),          # no variable is expanded: not a number
    ('"500"', 1),          # a quote first: not a number
    ("500 600", 501),      # one text with a blank: the second number is ignored
]


def run_make(source_dir, text, out):
    env = harness.wine_environment()
    for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL"):
        env.pop(name, None)
    command = ["make", "-s", "-C", source_dir, "-o", "deps", "-o", "mingw", "run", "ARGS=" + text]
    status, _, killed = harness.run(command, env, out, 60)
    return status, killed, harness.read_output(out)


def check_text(source_dir, text, delay, workdir):
    result = harness.Result(Check("make run ARGS=%r" % text))
    status, killed, output = run_make(source_dir, text, os.path.join(workdir, harness.slug(text) + ".out"))
    result.output = output
    result.check(not killed and status == 0, "make's exit status", 0, "killed" if killed else status)
    wanted = "deskpulse.exe" + (" " + text if text else "")
    got = re.search(r"^  command line: (.*)$", output, re.M)
    result.check(got is not None and got.group(1) == wanted, "command line the program got", repr(wanted),
                 repr(got.group(1)) if got else "none shown")
    got = re.search(r"^  delay it gives: (\d+) ms$", output, re.M)
    result.check(got is not None and int(got.group(1)) == delay, "delay shown", delay,
                 got.group(1) if got else "none shown")
    result.check(re.search(r"^\s+exit code: 0 \(0x00000000\)$", output, re.M) is not None, "exit code shown",
                 "0", "not shown")
    timeline = os.path.join(os.environ["DESKPULSE_TREE"], "run", "timeline.svg")
    drawn = re.findall(r"delay, ([0-9.]+) ms", open(timeline, encoding="utf-8").read()) \
        if os.path.exists(timeline) else []
    result.check(drawn and float(drawn[0]) == delay, "delay drawn in the timeline", delay, drawn or "none")
    return result


def check_setup_without_wine(source_dir, workdir):
    """wine.sh up with a PATH that holds the shell's tools but no Wine."""
    result = harness.Result(Check("wine.sh up without Wine"))
    bin_dir = os.path.join(workdir, "bin")
    os.makedirs(bin_dir)
    for tool in ("sh", "dirname", "mkdir", "cat", "rm"):
        os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
    env = dict(harness.wine_environment(), PATH=bin_dir)
    out = os.path.join(workdir, "no-wine.out")
    status, _, _ = harness.run(["/bin/sh", os.path.join(source_dir, "tests", "support", "wine.sh"), "up"], env, out, 30)
    result.output = harness.read_output(out)
    result.check(status != 0, "exit status of wine.sh up", "not 0", status)
    result.check("wine not found" in result.output, "its message", "names wine as not found", result.output)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", required=True)
    options = parser.parse_args()
    missing = harness.missing_tools("make")
    if missing:
        return harness.cannot_run(missing)
    began = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="deskpulse-front-door-")
    try:
        results = [check_text(options.source_dir, text, delay, workdir) for text, delay in TEXTS]
        results.append(check_setup_without_wine(options.source_dir, workdir))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    for result in results:
        harness.report(result)
    return harness.finish(results, began)


if __name__ == "__main__":
    sys.exit(main())
