#!/usr/bin/python3
"""End-to-end runs of deskpulse.exe against real applet code on a real display.

    python3 realapplet_test.py --exe DESKPULSE.EXE --adapter-dir DIR --desk-prefix PREFIX
                               --work-dir DIR --display-file STATE [--launcher LAUNCHER.EXE]
                               [--check by_name|adapter|forward_only] [--only TEXT] [--show]

The cases, each with the check it gets; the run and the checks are the
harness's (tests/support/realapplet.py, which says what each check asks).
The display is the one in STATE (from xvfb.py; the CTest fixture makes it).
  by_name       the program alone in a folder, arguments 0, 1 and 500.
  adapter       the adapter beside a copy of the program over the platform's
                desk.cpl, arguments 0, 1 and 500 as `wine deskpulse.exe ARG`,
                and 500 through the launcher (the demo's way), whose
                windows are known by their WM_CLASS.
  forward_only  Wine's appwiz.cpl, inetcpl.cpl and joy.cpl through WINEPATH,
                and the platform's desk.cpl beside the program, as they are.

Ends with the harness's tally; exit status 1 when a case failed.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import harness
import sheets
import xvfb
from realapplet import CHECKS, Case, add_run_options, check_run, report, run_once

CASES = [
    Case("desk.cpl by name, argument 0", "by_name", "desk.cpl", False, "0", 1, "alone"),
    Case("desk.cpl by name, argument 1", "by_name", "desk.cpl", False, "1", 2, "alone"),
    Case("desk.cpl by name, argument 500", "by_name", "desk.cpl", False, "500", 501, "alone"),
    Case("desk.cpl opened, argument 0", "adapter", "desk.cpl", True, "0", 1, "beside"),
    Case("desk.cpl opened, argument 1", "adapter", "desk.cpl", True, "1", 2, "beside"),
    Case("desk.cpl opened, argument 500", "adapter", "desk.cpl", True, "500", 501, "beside"),
    Case("desk.cpl opened through the launcher, argument 500", "adapter", "desk.cpl", True, "500", 501, "beside",
         launcher=True),
    Case("appwiz.cpl as it is", "forward_only", "appwiz.cpl", False, "100", 101),
    Case("inetcpl.cpl as it is", "forward_only", "inetcpl.cpl", False, "100", 101),
    Case("joy.cpl as it is", "forward_only", "joy.cpl", False, "100", 101),
    Case("desk.cpl as it is", "forward_only", "desk.cpl", False, "100", 101, "beside"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_run_options(parser)
    parser.add_argument("--display-file", required=True, help="the state file of xvfb.py up: the display to use")
    parser.add_argument("--check", choices=sorted(CHECKS), help="run only the cases that get this check")
    parser.add_argument("--only", help="run the cases whose name holds this text")
    options = parser.parse_args()
    missing = harness.missing_tools("xwininfo", "xprop")
    if missing:
        return harness.cannot_run(missing)
    try:
        options.display, pid = xvfb.read_state(options.display_file)
    except (OSError, KeyError, ValueError) as error:
        return harness.cannot_run("no display: %s (the xvfb_up test makes it)" % error)
    env = harness.wine_environment(WINEPATH=os.path.abspath(options.adapter_dir))
    print("WINEPREFIX=%s, WINEPATH=%s, DISPLAY=%s (Xvfb pid %d)" % (env["WINEPREFIX"], env["WINEPATH"],
                                                                    options.display, pid))
    cases = [c for c in CASES if (not options.check or c.check == options.check)
             and (not options.only or options.only in c.name)]
    began = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="deskpulse-realapplet-")
    try:
        try:
            options.sheet = sheets.of_platform(env, os.path.join(workdir, "wine-version.out"))
        except RuntimeError as error:
            return harness.cannot_run(str(error))
        runs = [check_run(run_once(case, options, env, workdir), options) for case in cases]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    for run in runs:
        report(run, options)
    return harness.end_cases(runs, began)


if __name__ == "__main__":
    sys.exit(main())
