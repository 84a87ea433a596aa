#!/usr/bin/python3
"""Shows what a user sees: deskpulse.exe with the platform's desk.cpl on a
virtual display, its "Display Settings" sheet, and the same sheet opened by
control.exe; or a series of runs with a table.

    python3 demo.py --exe DESKPULSE.EXE --launcher LAUNCHER.EXE --adapter-dir DIR
                    --desk-prefix PREFIX --work-dir DIR --out DIR [--arg TEXT] [--runs N]

One run of the real-applet tests' adapter case (the harness's
tests/support/realapplet.py: the adapter beside a copy of the program, over
the platform's desk.cpl, which it opens on the program's worker thread), with
the exact command line "deskpulse.exe TEXT" through the launcher (default
TEXT 500), on an Xvfb of its own. Writes to the folder --out:
  mid-hold.png   the sheet in the middle of the hold (CPL_INIT + half the hold),
                 cropped to its own window
  after-end.png  the screen after the process has ended
  timeline.txt   when the sheet appeared and vanished, relative to CPL_INIT
                 and to the end of the process, with the applet calls, and
                 how long the program and control.exe each left it open
  record.txt     the adapter's record of the run
With --runs N: N such runs, each with the test's checks, and a table of exit
codes, when the sheet appeared and vanished and what was left.

tools/demo.sh (make demo) calls this. Python 3 standard library only, plus
xwininfo and xprop (x11-utils) and ImageMagick's import.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import harness
import record
import sheets
import xvfb
from display import Display, sightings, wait_for_no_desktop
from realapplet import (GONE_WITHIN, POLL_PAUSE, QUIET_WITHIN, Case, add_run_options, check_run, difference, figures,
                        report, run_once, span, title)


def delay_of(arg):
    """The delay that the argument text arg gives the program."""
    return record.delay_of_command_line(harness.program_command_line(arg.encode("latin-1")))


CONTROL_OPEN_FOR = 3.0  # s the demo leaves control.exe's sheet open before it closes it
CONTROL_SHOWN_WITHIN = 20.0  # s for control.exe to show its sheet


def control_run(options, env, workdir):
    """`wine control.exe desk.cpl,,3` in the platform applet's prefix, the way
    a user opens the Display page: its sheet stays until someone closes it,
    so the demo ends the process CONTROL_OPEN_FOR seconds after the sheet was
    first seen. Gives (the sheet's sighting or None, Unix time it was closed,
    a failure or None)."""
    env = dict(env, WINEPREFIX=options.desk_prefix, DISPLAY=options.display)
    env.pop("WINEPATH", None)
    busy = wait_for_no_desktop(options.desk_prefix, QUIET_WITHIN)
    if busy:
        return None, None, "Wine's desktop process of an earlier run is still there: %s" % busy
    display = Display(options.display)
    samples = []
    closed = None
    with open(os.path.join(workdir, "control.out"), "wb") as sink:
        child = subprocess.Popen(["wine", "control.exe", "desk.cpl,,3"], stdin=subprocess.DEVNULL, stdout=sink,
                                 stderr=subprocess.STDOUT, env=env)
        began = time.time()
        first_shown = None
        while True:
            samples.append(display.sample(child.pid, "control.exe"))
            if first_shown is None and any(w.name == options.sheet["title"] and w.viewable
                                           for w in samples[-1].windows.values()):
                first_shown = samples[-1].after
            now = time.time()
            if closed is None and ((first_shown and now >= first_shown + CONTROL_OPEN_FOR)
                                   or now - began > CONTROL_SHOWN_WITHIN or child.poll() is not None):
                closed = now
                child.kill()
                child.wait()
            if closed is not None and (not samples[-1].windows or now - closed > GONE_WITHIN):
                break
            time.sleep(POLL_PAUSE)
    found = [s for s in sightings(samples) if options.sheet["title"] in s.names and s.shown_first]
    if not found:
        return None, closed, "control.exe showed no %s sheet within %.0f s" % (options.sheet["title"],
                                                                               CONTROL_SHOWN_WITHIN)
    return found[0], closed, None


def open_for(sighting):
    """How long a sheet was shown, in ms: the bounds from the listings
    around its first and its last showing."""
    first, last = sighting.shown_first, sighting.shown_last
    after = sighting.after_shown
    before = sighting.before_shown
    low = (last.before - first.after) * 1000.0
    high = ((after.after if after else last.after) - (before.before if before else first.before)) * 1000.0
    return low, high


def demo(options, env, workdir):
    os.makedirs(options.out, exist_ok=True)
    case = Case("demo", "adapter", sheets.APPLET, True, options.arg, delay_of(options.arg), "beside", launcher=True)
    shots = [("mid-hold", os.path.join(options.out, "mid-hold.png"), "mid-hold"),
             ("after-end", os.path.join(options.out, "after-end.png"), "after-end")]
    run = check_run(run_once(case, options, env, workdir, shots), options)
    text = timeline_text(run)

    # The same sheet opened the way a user opens it, for comparison.
    control, closed, failure = control_run(options, env, workdir)
    ours = [s for s in sightings(run.samples) if title(run) in s.names and s.shown_first]
    lines = ["", "How long each left the %s sheet open (ms, between two listings):" % title(run)]
    if ours:
        lines.append("  %-34s %s (the program's hold of %d ms)" % ("deskpulse.exe %s" % options.arg,
                                                                   span(open_for(ours[0])), harness.HOLD_MS))
    if control is not None:
        lines.append("  %-34s %s (until this demo closed it, %.0f s after it was first seen)"
                     % ("control.exe desk.cpl,,3", span(open_for(control)), CONTROL_OPEN_FOR))
    if failure:
        lines.append("  control.exe desk.cpl,,3: %s" % failure)
    text += "\n".join(lines) + "\n"

    with open(os.path.join(options.out, "timeline.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(options.out, "record.txt"), "w") as f:
        f.write(run.text)
    sys.stdout.write(text)
    for name, (path, _, _) in sorted(run.shots.items()):
        print("%s: %s" % (name, path))
    return 1 if run.failures or failure else 0


def timeline_text(run):
    """The demo's timeline: what happened, in ms relative to the worker's
    CPL_INIT and to the end of the process (when the Unix process was first
    seen to have ended). What the display showed is known between two
    listings; both are given."""
    f = figures(run)
    if f is None:
        return "no record: the program did not load the adapter\n"
    end = f["exit"][1] if f["exit"] else None
    base = f["init"]
    rows = []

    def at(value, what):
        if value is not None:
            rows.append((value, what))

    ms = lambda event: (run.unix(event) - base) * 1000.0  # noqa: E731
    at((run.launched - base) * 1000, "wine started")
    for event in run.events:
        who = "main" if event.main else "worker"
        if event.event == "load":
            at(ms(event), "desk.cpl (the adapter) loaded, before the program's own start-up")
        elif event.event == "call":
            at(ms(event), "%s: %s" % (who, event.name))
        elif event.event == "real":
            at(ms(event), "%s: the adapter has loaded %s" % (who, run.case.applet))
        elif event.event == "send":
            at(ms(event), "%s: the adapter sends %s %s; the sheet runs inside it" % (who, run.case.applet, event.name))
        elif event.event == "detach":
            at(ms(event), "main: the process ends (ExitProcess, the adapter's process detach)")
    if f["exit"]:
        at(f["exit"][1], "the Unix process seen ended (between %s)" % span(f["exit"]))
    for s, appeared, vanished in f["windows"]:
        name = "/".join(sorted({shape[0] for shape in s.shown_as} if s.shown_as else s.names)) or "(no name)"
        sizes = " ".join("%dx%d" % shape[1:] for shape in s.shown_as) or "%dx%d" % (s.window.width, s.window.height)
        shown = "shown" if s.shown_first else "made, never shown,"
        at(appeared[1], 'window "%s" %s %s (between %s)' % (name, shown, sizes, span(appeared)))
        if vanished[1] is not None:
            at(vanished[1], 'window "%s" gone (between %s)' % (name, span(vanished)))
    for name, (path, began, ended) in run.shots.items():
        at((began - base) * 1000, "screenshot %s (taken between %s)"
           % (os.path.basename(path), span(((began - base) * 1000, (ended - base) * 1000))))
    rows.sort(key=lambda row: row[0])
    lines = ["deskpulse.exe %s under Wine, the adapter desk.cpl over the system's %s, on Xvfb %s"
             % (run.case.arg, run.case.applet, run.display),
             "exit code %s" % run.status,
             "",
             "%10s %12s  %s" % ("ms from", "ms from", ""),
             "%10s %12s  %s" % ("CPL_INIT", "process end", "")]
    for value, what in rows:
        lines.append("%+10.1f %12s  %s" % (value, "%+.1f" % (value - end) if end is not None else "?", what))
    if f["appeared"]:
        lines += ["",
                  "the sheet appeared %s ms after CPL_INIT and vanished %s ms after CPL_INIT," % (
                      span(f["appeared"]), span(f["vanished"])),
                  "that is %s ms after ExitProcess and %s ms after the Unix process was seen ended" % (
                      span(f["vanished"], f["detach"]) if f["detach"] is not None else "?",
                      span(difference(f["vanished"], f["exit"])) if f["exit"] else "?")]
    if run.failures:
        lines += ["", "checks that failed:"]
        lines += ["  %s: wanted %s, came %s" % item for item in run.failures]
    else:
        lines += ["", "all checks of the run passed (the real-applet tests' adapter check)"]
    return "\n".join(lines) + "\n"


def table(runs):
    """The series: per run its exit code and, in ms, when the sheet was shown
    and gone, relative to CPL_INIT and to the end of the process (ExitProcess,
    from the record; the Unix process seen ended), and what was left."""
    row = "%3s %4s %8s %17s %18s %12s %14s %18s %15s  %s"
    print()
    print(row % ("run", "exit", "CPL_INIT", "sheet shown", "sheet gone", "ExitProcess", "sheet gone", "Unix process",
                 "sheet gone", "left behind"))
    print(row % ("", "code", "after", "after CPL_INIT", "after CPL_INIT", "after", "after", "seen ended",
                 "after it", ""))
    print(row % ("", "", "load", "", "", "CPL_INIT", "ExitProcess", "after CPL_INIT", "", ""))
    for number, run in enumerate(runs, 1):
        f = figures(run) or {}
        appeared = f.get("appeared") or (None, None)
        vanished = f.get("vanished") or (None, None)
        end = f.get("exit") or (None, None)
        detach = f.get("detach")
        left = ["window %s" % s.window for s, _, v in f.get("windows", []) if v[1] is None]
        left += ["process %d %s" % p for p in run.left + run.lingering]
        print(row % (number, run.status, "%.1f" % f["init_ms"] if f else "?", span(appeared), span(vanished),
                     "%+.1f" % detach if detach is not None else "?",
                     span(vanished, detach) if detach is not None else "?", span(end),
                     span(difference(vanished, end)), ", ".join(left) or "nothing"))
    ends = [ended - run.exit_upper for run in runs if run.exit_upper for _, _, ended in run.desktop if ended]
    if ends:
        print("Wine's desktop process (explorer.exe), started by each run, ended %.0f .. %.0f ms after the process"
              % (min(ends) * 1000, max(ends) * 1000))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_run_options(parser, launcher_required=True)
    parser.add_argument("--out", required=True, help="where the pictures, the timeline and the record go")
    parser.add_argument("--arg", default="500", help="the program's argument text (default 500)")
    parser.add_argument("--runs", type=int, help="N runs with a table, in place of the pictures")
    options = parser.parse_args()
    missing = harness.missing_tools("xwininfo", "xprop", "import")
    if missing:
        print(missing)
        return 1
    env = harness.wine_environment(WINEPATH=os.path.abspath(options.adapter_dir))
    state_dir = tempfile.mkdtemp(prefix="deskpulse-xvfb-")
    state = os.path.join(state_dir, "xvfb.state")
    workdir = tempfile.mkdtemp(prefix="deskpulse-demo-")
    try:
        options.sheet = sheets.of_platform(env, os.path.join(workdir, "wine-version.out"))
        options.display, pid = xvfb.start(state)
        print("WINEPREFIX=%s, DISPLAY=%s (Xvfb pid %d)" % (options.desk_prefix, options.display, pid))
        if options.runs:
            return series(options, env, workdir)
        return demo(options, env, workdir)
    finally:
        message, _ = xvfb.stop(state)
        print(message)
        shutil.rmtree(state_dir, ignore_errors=True)
        shutil.rmtree(workdir, ignore_errors=True)


def series(options, env, workdir):
    """options.runs runs of the adapter case, each checked and reported, then
    the table. Exit status 1 when a run failed its checks."""
    runs = []
    for number in range(1, options.runs + 1):
        case = Case("run %d: desk.cpl opened, argument %s" % (number, options.arg), "adapter", sheets.APPLET, True,
                    options.arg, delay_of(options.arg), "beside", launcher=True)
        runs.append(check_run(run_once(case, options, env, workdir), options))
        report(runs[-1], options)
    table(runs)
    return 1 if any(run.failures for run in runs) else 0


if __name__ == "__main__":
    sys.exit(main())
