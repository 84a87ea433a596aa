#!/usr/bin/python3
"""The front door as users call it: `make run ARGS=...` with argument texts
that a shell would take apart, and the Wine set-up without Wine.

    front_door_test.py --source-dir DIR

make runs in the source tree with its prerequisites taken as done (-o), so
that it runs tools/run.sh on the tree that CTest gives
(DESKPULSE_TREE) and builds nothing. For each text, the program must get
exactly "deskpulse.exe TEXT" as its command line (the stand-in's record, as
run.sh shows it), the delay shown and drawn must be the one worked out by
hand for that text, and make must end with status 0. The make runs share a
TMPDIR of the test's own, where run.sh's scratch folder must be gone after
each run; Wine itself never gets it (wine-settings.sh). The runs share the
Wine prefix that CTest gives them, apart from the tree's (the fixture
front_door_wine makes it and leaves no wineserver of it running), with its
desktop held as the tree's prefix has it: each run starts the prefix's
wineserver, Wine's services, the desktop and its holder, and when make
ends, nothing of the prefix may be left running (no process whose
environment names the prefix, this test's own apart).

Then: `make run` with no DESKPULSE_TREE runs the checkout's build/mingw (when
that is the tree under test; otherwise the case is listed as not run); a run
whose program ends with exit code 3 (the stand-in's start call ends the
process) fails make run, which says why; a make run interrupted while its
program runs (SIGINT to its process group, as Ctrl-C) leaves nothing of the
prefix running; run.sh refuses a second argument and runs nothing; a make
run while the prefix's wineserver is up already (`wine.sh up`, as the tests
of the tree's prefix have it) uses it, leaves it running and says so, and
`wine.sh down` then leaves nothing; nothing of the prefix is left once all
have run; and `wine.sh up` with no Wine on PATH must fail, so that CTest
skips the tests that need Wine.

Ends with "N passed, N failed"; exit status 1 when a case failed.
"""
import argparse
import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import harness

Case = collections.namedtuple("Case", "name")
# The file that a "$(shell touch ...)" in ARGS would make, were make to expand it.
PLANTED = "deskpulse-planted-by-make"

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
    # make's own syntax is not make's either: nothing is run, and no file is
    # made in make's folder (PLANTED)
    ("$(shell touch deskpulse-planted-by-make)", 1),
]


# How long the prefix's processes may take to be gone once their wineserver
# is stopped: Wine's programs end when it does, each on its own.
GONE_WITHIN_S = 10

# How long one make run may take, its Wine started and stopped included.
MAKE_WITHIN_S = 60
# How long an interrupted run's program may take to show up, Wine's start-up
# included; the hold keeps it running long after.
PROGRAM_SEEN_WITHIN_S = 30

# Where run.sh makes its scratch folder, under TMPDIR.
SCRATCH_PREFIX = "deskpulse-run."


def scratch_folders(tmp):
    return {name for name in os.listdir(tmp) if name.startswith(SCRATCH_PREFIX)}


def prefix_processes_now():
    """(pid, name) of the processes of the runs' prefix: those whose
    environment names it, this test's own process apart."""
    prefix = harness.wine_environment()["WINEPREFIX"]
    return [(pid, name) for pid, name, _ in harness.processes(WINEPREFIX=prefix) if pid != os.getpid()]


def wineservers():
    return [pid for pid, name in prefix_processes_now() if name.startswith("wineserver")]


def prefix_processes():
    """The processes of the runs' prefix (prefix_processes_now) that are
    still there GONE_WITHIN_S after the call; at once when there are none."""
    deadline = time.monotonic() + GONE_WITHIN_S
    while True:
        left = prefix_processes_now()
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.1)


def expect_nothing_left(result, after):
    left = prefix_processes()
    result.expect(not left, "processes of the prefix after %s" % after, "none within %d s" % GONE_WITHIN_S,
                  left)


def make_run(source_dir, text, tmp, **settings):
    """The command and environment of make run ARGS=text with TMPDIR tmp and
    the settings (name=value; None removes one)."""
    env = harness.wine_environment(TMPDIR=tmp)
    for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL"):
        env.pop(name, None)
    for name, value in settings.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return ["make", "-s", "-C", source_dir, "-o", "deps", "-o", "mingw", "run", "ARGS=" + text], env


def run_make(source_dir, text, out, tmp, **settings):
    """Runs make run ARGS=text (make_run); gives (status, killed, output, the
    scratch folders of run.sh that the run left in tmp)."""
    command, env = make_run(source_dir, text, tmp, **settings)
    before = scratch_folders(tmp)
    status, _, killed = harness.run(command, env, out, MAKE_WITHIN_S)
    return status, killed, harness.read_output(out), sorted(scratch_folders(tmp) - before)


def check_text(source_dir, text, delay, workdir, tmp):
    result = harness.Result(Case("make run ARGS=%r" % text))
    status, killed, output, left = run_make(source_dir, text, os.path.join(workdir, harness.slug(text) + ".out"), tmp)
    result.output = output
    result.expect(not killed and status == 0, "make's exit status", 0, "killed" if killed else status)
    result.expect(not left, "run.sh's scratch folders in TMPDIR after the run", "none", left)
    planted = os.path.join(source_dir, PLANTED)
    result.expect(not os.path.exists(planted), "a file made by make's expansion of ARGS", "none",
                  planted if os.path.exists(planted) else "none")
    if os.path.exists(planted):
        os.remove(planted)
    expect_nothing_left(result, "make ended")
    said = [line for line in output.splitlines() if line.startswith("left running: ")]
    result.expect(not said, "what make run says it left running", "nothing", said)
    wanted = "deskpulse.exe" + (" " + text if text else "")
    got = re.search(r"^  command line: (.*)$", output, re.M)
    result.expect(got is not None and got.group(1) == wanted, "command line the program got", repr(wanted),
                 repr(got.group(1)) if got else "none shown")
    got = re.search(r"^  delay it gives: (\d+) ms$", output, re.M)
    result.expect(got is not None and int(got.group(1)) == delay, "delay shown", delay,
                 got.group(1) if got else "none shown")
    result.expect(re.search(r"^\s+exit code: 0 \(0x00000000\)$", output, re.M) is not None, "exit code shown",
                 "0", "not shown")
    timeline = os.path.join(os.environ["DESKPULSE_TREE"], "run", "timeline.svg")
    drawn = re.findall(r"delay, ([0-9.]+) ms", open(timeline, encoding="utf-8").read()) \
        if os.path.exists(timeline) else []
    result.expect(drawn and float(drawn[0]) == delay, "delay drawn in the timeline", delay, drawn or "none")
    return result


def check_default_tree(source_dir, workdir, tmp):
    """make run with no DESKPULSE_TREE: the checkout's build/mingw. Gives
    None when the tree under test is another one."""
    default = os.path.join(source_dir, "build", "mingw")
    if os.path.realpath(os.environ["DESKPULSE_TREE"]) != os.path.realpath(default):
        print("NOT RUN  make run with its default tree: the tree under test is %s, not %s"
              % (os.environ["DESKPULSE_TREE"], default))
        return None
    result = harness.Result(Case("make run ARGS=500 with its default tree"))
    status, killed, output, left = run_make(source_dir, "500", os.path.join(workdir, "default-tree.out"), tmp,
                                            DESKPULSE_TREE=None)
    result.output = output
    result.expect(not killed and status == 0, "make's exit status", 0, "killed" if killed else status)
    exe = os.path.join(default, "src", "applet", "windows", "deskpulse.exe")
    ran = re.search(r"^running (.*) with the command line: (.*)$", output, re.M)
    result.expect(ran is not None and ran.groups() == (exe, "deskpulse.exe 500"), "the program run",
                 "%s, deskpulse.exe 500" % exe, ran.groups() if ran else "no running line")
    result.expect(not left, "run.sh's scratch folders in TMPDIR after the run", "none", left)
    expect_nothing_left(result, "make ended")
    return result


def check_failed_run(source_dir, workdir, tmp):
    """The stand-in's start call ends the process with exit code 3."""
    result = harness.Result(Case("make run ARGS=5, the program ending with exit code 3"))
    status, killed, output, left = run_make(source_dir, "5", os.path.join(workdir, "exit-3.out"), tmp,
                                            DESKPULSE_STANDIN_START_EXIT="3")
    result.output = output
    result.expect(not killed and status not in (0, None), "make's exit status", "not 0",
                 "killed" if killed else status)
    reason = "run.sh: the run failed: deskpulse.exe ended with exit code 3 (0x00000003), exit status 3"
    result.expect(reason in output.splitlines(), "the reason printed", repr(reason),
                 [line for line in output.splitlines() if "run.sh" in line] or "no line of run.sh")
    result.expect(not left, "run.sh's scratch folders in TMPDIR after the run", "none", left)
    expect_nothing_left(result, "make ended")
    return result


def check_interrupted(source_dir, workdir, tmp):
    """make run interrupted while its program runs, as a terminal's Ctrl-C
    does it: SIGINT to make's whole process group (the prefix's wineserver
    and services run in sessions of their own and never get it). make must
    fail, and nothing of the prefix nor run.sh's scratch folder be left."""
    result = harness.Result(Case("make run ARGS=5000 interrupted while the program runs"))
    command, env = make_run(source_dir, "5000", tmp)
    before = scratch_folders(tmp)
    out = os.path.join(workdir, "interrupted.out")
    with open(out, "wb") as sink:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT, env=env,
                                 start_new_session=True)
    deadline = time.monotonic() + PROGRAM_SEEN_WITHIN_S
    seen = False
    while not seen and child.poll() is None and time.monotonic() < deadline:
        seen = any(name == "deskpulse.exe" for _, name in prefix_processes_now())
        time.sleep(0.1)
    result.expect(seen, "deskpulse.exe running", "within %d s" % PROGRAM_SEEN_WITHIN_S,
                  "make ended first" if child.poll() is not None else "not seen")
    os.killpg(child.pid, signal.SIGINT)
    try:
        status = child.wait(timeout=MAKE_WITHIN_S)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        status = child.wait()
        result.expect(False, "make after SIGINT", "ended within %d s" % MAKE_WITHIN_S, "killed")
    result.output = harness.read_output(out)
    result.expect(status != 0, "make's exit status after SIGINT", "not 0", status)
    expect_nothing_left(result, "make was interrupted")
    left = sorted(scratch_folders(tmp) - before)
    result.expect(not left, "run.sh's scratch folders in TMPDIR after the run", "none", left)
    return result


def check_second_argument(source_dir, workdir, tmp):
    """run.sh takes the argument text as one argument; two are refused."""
    result = harness.Result(Case("run.sh with two arguments"))
    out = os.path.join(workdir, "two-arguments.out")
    before = scratch_folders(tmp)
    status, _, killed = harness.run(["sh", os.path.join(source_dir, "tools", "run.sh"), "500", "600"],
                                    harness.wine_environment(TMPDIR=tmp), out, 60)
    result.output = harness.read_output(out)
    result.expect(not killed and status == 2, "exit status", 2, "killed" if killed else status)
    result.expect("one argument, the argument text (got 2)" in result.output, "its message",
                 "one argument, the argument text (got 2)", result.output)
    result.expect("running " not in result.output and scratch_folders(tmp) == before, "what it did", "ran nothing",
                 result.output)
    return result


def check_server_up_before(source_dir, workdir, tmp):
    """A wineserver of the prefix up before make run, as the tree's tests
    have theirs (wine.sh up): the run uses it and leaves it running, and
    wine.sh down, the one command that stops it, leaves nothing."""
    result = harness.Result(Case("make run ARGS=5 beside the prefix's wineserver, then wine.sh down"))
    wine_sh = os.path.join(source_dir, "tests", "support", "wine.sh")
    env = harness.wine_environment()
    status, _, killed = harness.run(["sh", wine_sh, "up"], env, os.path.join(workdir, "up.out"), 120)
    result.expect(not killed and status == 0, "wine.sh up's exit status", 0, "killed" if killed else status)
    before = wineservers()
    result.expect(len(before) == 1, "the prefix's wineservers after wine.sh up", "one", before)
    status, killed, output, _ = run_make(source_dir, "5", os.path.join(workdir, "server-up.out"), tmp)
    result.output = output
    result.expect(not killed and status == 0, "make's exit status", 0, "killed" if killed else status)
    after = wineservers()
    result.expect(before and after == before, "the prefix's wineservers after make ended", before, after)
    said = [line for line in output.splitlines() if line.startswith("left running: ")]
    wanted = "left running: the wineserver of %s, which was up before this run" % env["WINEPREFIX"]
    result.expect(len(said) == 1 and said[0].startswith(wanted), "what make run says it left running",
                  repr(wanted + " ..."), said or "nothing")
    status, _, killed = harness.run(["sh", wine_sh, "down"], env, os.path.join(workdir, "down.out"), 60)
    result.expect(not killed and status == 0, "wine.sh down's exit status", 0, "killed" if killed else status)
    expect_nothing_left(result, "wine.sh down")
    return result


def check_nothing_left(workdir):
    """Nothing of the prefix may be running once all the runs have ended;
    whatever is, is stopped (found without the runs' TMPDIR, as the runs'
    Wine was started: Debian's Wine 8 looks for a prefix's server under
    TMPDIR, and Debian 13's Wine 10 aborts with one set)."""
    result = harness.Result(Case("nothing of the prefix left after the runs"))
    left = prefix_processes_now()
    result.expect(not left, "processes of the prefix", "none", left)
    if left:
        harness.run(["wineserver", "-k"], harness.wine_environment(), os.path.join(workdir, "wineserver-k.out"), 30)
    return result


def check_setup_without_wine(source_dir, workdir):
    """wine.sh up with a PATH that holds the shell's tools but no Wine."""
    result = harness.Result(Case("wine.sh up without Wine"))
    bin_dir = os.path.join(workdir, "bin")
    os.makedirs(bin_dir)
    for tool in ("sh", "dirname", "mkdir", "cat", "rm"):
        os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
    env = dict(harness.wine_environment(), PATH=bin_dir)
    out = os.path.join(workdir, "no-wine.out")
    status, _, _ = harness.run(["/bin/sh", os.path.join(source_dir, "tests", "support", "wine.sh"), "up"], env, out, 30)
    result.output = harness.read_output(out)
    result.expect(status != 0, "exit status of wine.sh up", "not 0", status)
    result.expect("wine not found" in result.output, "its message", "names wine as not found", result.output)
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
        tmp = os.path.join(workdir, "tmp")
        os.makedirs(tmp)
        try:
            results = [check_text(options.source_dir, text, delay, workdir, tmp) for text, delay in TEXTS]
            results += [result for result in (check_default_tree(options.source_dir, workdir, tmp),) if result]
            results.append(check_failed_run(options.source_dir, workdir, tmp))
            results.append(check_interrupted(options.source_dir, workdir, tmp))
            results.append(check_second_argument(options.source_dir, workdir, tmp))
            results.append(check_server_up_before(options.source_dir, workdir, tmp))
        finally:
            left = check_nothing_left(workdir)
        results.append(left)
        results.append(check_setup_without_wine(options.source_dir, workdir))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    for result in results:
        harness.report(result)
    return harness.end_cases(results, began)


if __name__ == "__main__":
    sys.exit(main())
