"""A run of deskpulse.exe against real applet code on a real display, its
figures and its checks: what the real-applet tests (tests/wine) and the
demo (tools/demo.py) share.

deskpulse.exe runs under Wine on an X display (from xvfb.py); only these runs
get DISPLAY. Each case says where the program and its desk.cpl are and how
it is started (see Case): the program alone, binding the platform's desk.cpl
by name; or the adapter desk.cpl (adapter.c) beside it, or found through
WINEPATH, which forwards every message to a real applet and records each
call with its thread and time, and with opening on answers CPL_STARTWPARMSW
by opening the applet's dialog, which then runs on the program's worker
thread until the process ends. The runs with desk.cpl use the prefix that
has it in its system folder.

While the program runs, the top-level windows of the display are listed over
and over (display.py); the adapter's load line gives the wall-clock time of
the load, so the windows and the record share one time axis; times are given
relative to the worker's CPL_INIT and to the end of the process. The
windows that desk.cpl's sheet brings, per Wine version, are in sheets.py.

Each case names the check it gets (CHECKS):
  by_name       the program alone in a folder, the platform's desk.cpl bound
                by name, no WINEPATH, under BY_NAME_DEBUG. From Wine's trace
                alone (wine_trace.py, held to real lines in fixtures/): the
                loader binds the system folder's desk.cpl on the loading
                thread; the applet's own trace shows CPL_INIT, CPL_INQUIRE
                and CPL_STARTWPARMSW on one thread that is not the loading
                thread, then CPL_STOP and CPL_EXIT on the loading thread,
                each once and in that order, with their arguments (CPL_STOP
                hands back the lData 0 that this applet stores); CPL_INIT
                comes the delay after the load, and the hold (CPL_STOP -
                CPL_INIT) lies within the stand-in runs' bounds, widened
                by TRACE_TICK, by which Wine's time stamps lag; the applet's
                process detach follows CPL_EXIT; exit code 0, no window on
                the display, no process left.
  adapter       the adapter over the platform's desk.cpl, which it opens by
                sending CPL_DBLCLK with the lData that CPL_INQUIRE gave, as
                a control panel does, when the applet answers
                CPL_STARTWPARMSW with 0: exit code 0; the "Display Settings"
                sheet (with the input method window that Wine gives the
                thread that opens it, and the windows the sheet never shows;
                names and sizes per Wine version in sheets.py) are the only
                windows of the process, none before CPL_INIT. Each window is
                judged by its X id over the whole run, from one query of its
                name, size and map state a listing (display.py): the sheet is
                made under an interim caption, sized, renamed and only then
                mapped, so a listing may see it mapped under that caption and
                it is still the one sheet; a window that only ever had
                another name, a second sheet, or a sheet that never came to
                its title fails. The sheet shows from before CPL_STOP until
                CPL_EXIT has returned, and the start call has not returned
                when the process ends; no window and no process is left; the
                times within generous bounds.
  forward_only  the adapter over an applet as it is
                (DESKPULSE_ADAPTER_OPEN=0): exit code 0, no window at all,
                and nothing sent on the worker after CPL_STARTWPARMSW's 0:
                the program does not fall back to CPL_DBLCLK.

Python 3 standard library only, plus xwininfo and xprop (x11-utils).
"""
import functools
import os
import shutil
import subprocess
import time

import harness
import program_facts
import record
import wine_trace
import sheets
from display import (Display, identify, is_desktop, processes_with, screenshot, sightings, unread,
                     wait_for_no_desktop)
from harness import EARLY_MS, HOLD_MS, KILL_GRACE_S, LATE_MS, WINE_START_S

STARTUP = 2000.0     # ms the program's start-up (after the adapter is loaded) and the thread start may take
POLL_PAUSE = 0.002   # s between window listings
GONE_WITHIN = 2.0    # s after the process ended by which its windows must be gone
QUIET_WITHIN = 15.0  # s for Wine's desktop process of an earlier run to end
LEFT_AFTER = 0.5     # s after the process ended: any process of the run still there is left behind
TRACE_TICK = 16.0    # ms by which the times of Wine's debug output may lag (its tick count)
# What the trace of the by-name runs asks of Wine: times, processes, the
# loader's choices and the platform applet's own trace of each call.
BY_NAME_DEBUG = "+timestamp,+pid,+loaddll,trace+deskcpl"
# The system folder, where Windows and Wine's loader find desk.cpl by name.
SYSTEM_DESK_CPL = "C:\\windows\\system32\\desk.cpl"


class Case:
    """One run of deskpulse.exe ARG; delay is the delay ARG gives, in ms.
    applet is the real applet, a file of the system folder. Where the
    program and its desk.cpl are (placement):
      winepath  the program in its build folder, the adapter over applet in
                its own, found through WINEPATH (the tree's prefix);
      beside    a copy of the program with the adapter beside it, which
                loads the system's applet by its full path;
      alone     a copy of the program alone in a folder: the loader binds the
                system's desk.cpl by name, and Wine's trace tells the calls.
    opens: the adapter opens the applet's sheet (CPL_DBLCLK) when the applet
    does not handle CPL_STARTWPARMSW; else it only forwards. check: the name
    of the check the case gets (CHECKS). launcher: started through the
    launcher with the exact command line "deskpulse.exe ARG" (the windows
    are then told apart by WM_CLASS, not by the pid of the process started),
    else as `wine deskpulse.exe ARG`. The runs with desk.cpl use the prefix
    that has it in its system folder."""

    def __init__(self, name, check, applet, opens, arg, delay, placement="winepath", launcher=False):
        self.name, self.check, self.applet, self.opens = name, check, applet, opens
        self.arg, self.delay, self.placement, self.launcher = arg, delay, placement, launcher

# --- One run ---------------------------------------------------------------

class RunResult(harness.Result):
    def __init__(self, case):
        super().__init__(case)
        self.exe = self.dll = None  # the program run and the desk.cpl it must load (None: the system's)
        self.status = None
        self.events = []
        self.samples = []
        self.launched = None
        self.exit_lower = self.exit_upper = None  # the process ended in between (Unix time, s)
        self.left = []             # processes of the run still there LEFT_AFTER s after the end
        self.desktop = []          # Wine desktop processes of the run, and when they ended
        self.lingering = []        # processes of the run still there at the very end
        self.shots = {}            # name: (path, began, ended)
        self.anchor = None         # Unix time of the record's 0
        self.display = None
        self.sheet = None          # the windows of the applet's sheet (a row of sheets.BY_WINE), if it has one

    def unix(self, event):
        return self.anchor + event.t / 1000.0


def read_anchor(text):
    """The wall-clock time of the record's 0, from the load line's unix_us."""
    events, _ = record.parse(text)
    load = record.first(events, "load")
    if load is None or "unix_us" not in load.fields:
        return None
    return int(load.fields["unix_us"]) / 1e6


def run_once(case, options, env, workdir, shots=()):
    """Runs the case, watching the display; shots: (name, path, when) with
    when "mid-hold" (CPL_INIT plus half the hold) or "after-end"."""
    run = RunResult(case)
    run.display = options.display
    if case.launcher and not run.expect(options.launcher is not None, "the launcher",
                                       "--launcher given (the case starts through it)", "none"):
        return run
    if case.applet == sheets.APPLET:
        run.sheet = options.sheet
    log = os.path.join(workdir, harness.slug(case.name) + ".record")
    out = os.path.join(workdir, harness.slug(case.name) + ".out")
    for path in (log, out):
        if os.path.exists(path):
            os.remove(path)
    # The record's name marks the run's processes, by name alone in the
    # runs that have no adapter to write it.
    marker = harness.windows_path(log)
    env = dict(env)
    env.update(DESKPULSE_ADAPTER_LOG=marker, DESKPULSE_ADAPTER_APPLET=case.applet,
               DESKPULSE_ADAPTER_OPEN="1" if case.opens else "0", DISPLAY=options.display)
    place(run, case, options)
    if case.applet == "desk.cpl":
        env["WINEPREFIX"] = options.desk_prefix
    if case.placement != "winepath":
        env.pop("WINEPATH", None)
    if case.placement == "alone":
        env["WINEDEBUG"] = BY_NAME_DEBUG

    busy = wait_for_no_desktop(env["WINEPREFIX"], QUIET_WITHIN)
    if not run.expect(not busy, "Wine's desktop process before the run", "none (it would keep this run off the display)",
                     busy):
        return run

    display = Display(options.display)
    limit = (case.delay + HOLD_MS) / 1000.0 + WINE_START_S
    pending = [shot for shot in shots if shot[2] == "mid-hold"]
    taking = []
    init_unix = None
    run.launched = time.time()
    with open(out, "wb") as sink:
        child = subprocess.Popen(command_of(case, run, options, limit), stdin=subprocess.DEVNULL, stdout=sink,
                                 stderr=subprocess.STDOUT, env=env)
        alive = run.launched
        while True:
            now = time.time()
            if run.exit_upper is None:
                if child.poll() is not None:
                    run.exit_lower, run.exit_upper = alive, now
                else:
                    alive = now
                    if now - run.launched > limit + KILL_GRACE_S:
                        child.kill()
                        child.wait()
                        run.expect(False, "run time", "the run to end within %.0f s" % (limit + KILL_GRACE_S),
                                  "it was killed")
            run.samples.append(display.sample(child.pid))
            if pending and init_unix is None:
                init_unix = init_time(log)
            for shot in list(pending):
                if init_unix is not None and time.time() >= init_unix + HOLD_MS / 2000.0:
                    # The sheet's own window when it is up, else the screen.
                    shown = [w.wid for w in run.samples[-1].windows.values() if w.name == title(run) and w.viewable]
                    began = time.time()
                    taking.append([shot, began, screenshot(options.display, shot[1], (shown or ["root"])[0]), None])
                    pending.remove(shot)
            for taken in taking:
                if taken[3] is None and taken[2].poll() is not None:
                    taken[3] = time.time()
            if run.exit_upper is not None:
                since = time.time() - run.exit_upper
                last = run.samples[-2:]
                if since >= GONE_WITHIN or (since >= 0.3 and len(last) == 2 and not any(s.windows for s in last)):
                    break
            time.sleep(POLL_PAUSE)
    run.status = child.returncode
    for shot, began, process, ended in taking:
        process.wait(timeout=30)
        run.shots[shot[0]] = (shot[1], began, ended or time.time())
    for name, path, when in shots:
        if when == "after-end":
            began = time.time()
            screenshot(options.display, path).wait(timeout=30)
            run.shots[name] = (path, began, time.time())

    # The processes of the run: all that carry its record's name in their
    # environment (the program, and whatever it started).
    time.sleep(max(0.0, run.exit_upper + LEFT_AFTER - time.time()))
    run.left = [p for p in processes_with("DESKPULSE_ADAPTER_LOG", marker) if not is_desktop(p[1])]
    deadline = time.monotonic() + QUIET_WITHIN
    desktops = {}
    while True:
        now = processes_with("DESKPULSE_ADAPTER_LOG", marker)
        for pid, command in now:
            if is_desktop(command):
                desktops.setdefault(pid, [command, None])
        for pid, entry in desktops.items():
            if entry[1] is None and pid not in [p for p, _ in now]:
                entry[1] = time.time()
        if not now or time.monotonic() >= deadline:
            break
        time.sleep(0.05)
    run.lingering = now
    run.desktop = [(pid, command, ended) for pid, (command, ended) in desktops.items()]

    with open(out, "rb") as f:
        run.output = f.read().decode("utf-8", "replace")
    if case.launcher:
        # The launcher's own status holds the low byte only; it prints the code.
        run.status = harness.launcher_exit_code(run.output)
    run.text = record.read(log)
    run.events, stray = record.parse(run.text)
    run.anchor = read_anchor(run.text)
    run.expect(not stray, "record lines", "only adapter lines", stray)
    return run


def place(run, case, options):
    """Sets run.exe and run.dll, the program and the desk.cpl it must load,
    copying them into a folder of the run's own where the case wants it."""
    if case.placement == "winepath":
        run.exe, run.dll = options.exe, os.path.join(options.adapter_dir, "desk.cpl")
        return
    folder = os.path.join(options.work_dir, harness.slug(case.name))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    run.exe = os.path.join(folder, "deskpulse.exe")
    shutil.copyfile(options.exe, run.exe)
    if case.placement == "beside":
        run.dll = os.path.join(folder, "desk.cpl")
        shutil.copyfile(os.path.join(options.adapter_dir, "desk.cpl"), run.dll)
    else:
        run.dll = None


def command_of(case, run, options, limit):
    """`wine deskpulse.exe ARG`; for a case started through the launcher,
    the launcher with the exact command line "deskpulse.exe ARG", so that any
    argument text reaches the program as it is (Wine would quote an argument
    that holds blanks). The windows are then told apart by WM_CLASS, not by
    the launcher's pid."""
    if not case.launcher:
        return ["wine", run.exe, case.arg]
    raw = harness.program_command_line(case.arg.encode("latin-1"))
    return harness.launcher_command(options.launcher, run.exe, raw, limit)


def title(run):
    """The name of the sheet that the run's applet opens, or None."""
    return run.sheet["title"] if run.sheet else None


def init_time(log):
    """The Unix time of the worker's CPL_INIT, once the record has it."""
    text = record.read(log)
    if not text:
        return None
    anchor = read_anchor(text)
    init = record.first(record.parse(text)[0], "call", "CPL_INIT")
    return anchor + init.t / 1000.0 if anchor is not None and init else None


# --- What a run showed -------------------------------------------------------

def protocol(run, options):
    """The record's facts: load line, calls from the program, their answers.
    Gives a dict, or None when the record is too broken to go on. The load
    line must name the adapter where the run put it or found it (run.dll)
    and the program, and for a run through the launcher the exact command
    line."""
    events = run.events
    raw = harness.program_command_line(run.case.arg.encode("latin-1")) if run.case.launcher else None
    load = harness.check_load(run, events, run.dll, run.exe, raw)
    if load is None:
        return None
    if not run.expect(run.anchor is not None, "load line", "a unix_us field", load.line):
        return None
    facts = {"load": load}
    real = record.first(events, "real")
    run.expect(real is not None and "module" in real.fields, "the real applet", "loaded (module=)",
              real.line if real else "no real line")
    if real is not None and run.case.applet == "desk.cpl":
        path = real.fields.get("applet", "")  # written as it is, not escaped
        run.expect(path.lower() == SYSTEM_DESK_CPL.lower(), "the real applet's file", SYSTEM_DESK_CPL, path)
    pairs = record.calls(events)
    facts["names"] = [call.name for call, _ in pairs]
    facts["byname"] = {call.name: (call, done) for call, done in pairs}
    facts["answers"] = {event.name: event for event in events if event.event == "answer"}
    facts["sends"] = [event for event in events if event.event == "send"]
    facts["detach"] = record.first(events, "detach")
    return facts


def check_common(run, options, facts):
    """What every case shares: the adapter's settings, the calls in order on
    their threads, the times, the exit code and the end."""
    case, check = run.case, run.expect
    load = facts["load"]
    check(load.fields.get("applet") == case.applet and load.fields.get("open") == ("1" if case.opens else "0"),
          "adapter settings", "applet=%s open=%d" % (case.applet, case.opens),
          "applet=%s open=%s" % (load.fields.get("applet"), load.fields.get("open")))
    check(run.status == 0, "exit status (low byte of the exit code)", 0, run.status)

    init_answer = facts["answers"].get("CPL_INIT")
    opened = init_answer is not None and init_answer.signed("result") != 0
    wanted = program_facts.calls(opened)
    if not check(facts["names"] == wanted, "calls from the program, in order", wanted, facts["names"]):
        return False
    byname = facts["byname"]
    init = byname["CPL_INIT"][0]
    stop, stop_done = byname["CPL_STOP"]
    exit_call, exit_done = byname["CPL_EXIT"]
    worker = [byname[name][0] for name in wanted[:-len(program_facts.MAIN_CALLS)]]
    check(len({c.tid for c in worker}) == 1 and not any(c.main for c in worker), "worker's calls",
          "on one thread, not the main one", ["0x%x %s" % (c.tid, "main" if c.main else "other") for c in worker])
    check(stop.main and exit_call.main, "CPL_STOP and CPL_EXIT", "on the main thread",
          "0x%x and 0x%x" % (stop.tid, exit_call.tid))
    if "CPL_INQUIRE" in byname:
        inquired = facts["answers"].get("CPL_INQUIRE")
        if inquired is not None and "lData" in inquired.fields:
            check(stop.number("lParam2") == inquired.number("lData"), "CPL_STOP lParam2",
                  "the lData that CPL_INQUIRE gave, 0x%08x" % inquired.number("lData"), stop.fields.get("lParam2"))
        start = byname["CPL_STARTWPARMSW"][0]
        harness.check_start_text(run, start)

    # Times: in the record, ms since load; the whole run by the Unix clock.
    check(init.t >= case.delay - EARLY_MS, "CPL_INIT", ">= %g ms after load (the delay)" % case.delay, "%.3f ms" % init.t)
    check(init.t <= case.delay + STARTUP, "CPL_INIT", "<= %g ms after load (delay and start-up)"
          % (case.delay + STARTUP), "%.3f ms" % init.t)
    harness.check_hold(run, stop.t - init.t)
    check(exit_done is not None and stop_done is not None, "CPL_STOP and CPL_EXIT", "returned",
          "%s, %s" % (stop_done and stop_done.line, exit_done and exit_done.line))
    detach = facts["detach"]
    if check(detach is not None and detach.fields.get("reason") == "process-exit" and detach.main,
             "process detach", "on the main thread, reason=process-exit", detach and detach.line):
        end = exit_done.t if exit_done else exit_call.t
        check(0 <= detach.t - end <= LATE_MS, "process end", "0 .. %g ms after CPL_EXIT returned" % LATE_MS,
              "%.3f ms" % (detach.t - end))
    if run.exit_upper is not None:
        wall = run.exit_upper - run.launched
        limit = (case.delay + HOLD_MS) / 1000.0 + WINE_START_S
        check(wall <= limit, "the whole wine run", "<= %.1f s" % limit, "%.2f s" % wall)

    check(not unread(run.samples), "listings of the display", "every one read", unread(run.samples))

    # Nothing of the run is left.
    check(not run.left, "processes of the run %.1f s after its end" % LEFT_AFTER, "none but Wine's desktop process",
          run.left)
    check(not run.lingering, "processes of the run %.0f s after its end" % QUIET_WITHIN, "none", run.lingering)
    return True


def describe_kind(kind):
    """A kind of window (display.Kind) as a failure names it."""
    if kind.name:
        return '"%s" (shown %dx%d%s)' % (kind.name, kind.shown[0], kind.shown[1],
                                         ", first named %s" % list(kind.interim) if kind.interim else "")
    return "one without a name, %dx%d%s" % (kind.size + (", never shown" if kind.shown is None else "",))


def check_adapter(run, options, facts):
    check = run.expect
    byname, answers = facts["byname"], facts["answers"]
    init = byname["CPL_INIT"][0]
    start, start_done = byname["CPL_STARTWPARMSW"]
    stop = byname["CPL_STOP"][0]
    exit_done = byname["CPL_EXIT"][1]

    # The sheet opens inside the start call and is still open at the end.
    check(answers.get("CPL_STARTWPARMSW") is not None and answers["CPL_STARTWPARMSW"].signed("result") == 0,
          "the real applet's answer to CPL_STARTWPARMSW", 0,
          answers.get("CPL_STARTWPARMSW") and answers["CPL_STARTWPARMSW"].line)
    sends = facts["sends"]
    inquired = answers.get("CPL_INQUIRE")
    lData = inquired.number("lData") if inquired is not None and "lData" in inquired.fields else None
    if check(len(sends) == 1 and sends[0].name == "CPL_DBLCLK" and sends[0].tid == start.tid, "the adapter's own",
             "one CPL_DBLCLK on the worker", [e.line for e in sends]):
        check(sends[0].number("lParam1") == 0 and sends[0].number("lParam2") == lData, "CPL_DBLCLK arguments",
              "applet 0, lData %s" % lData, sends[0].line)
    check(start_done is None and "CPL_DBLCLK" not in answers, "the start call",
          "still inside CPL_DBLCLK when the process ended", start_done and start_done.line)

    # The windows: the sheet and the IME window come with the applet, after
    # CPL_INIT; the program has none of its own.
    init_unix, stop_unix = run.unix(init), run.unix(stop)
    exit_unix = run.unix(exit_done) if exit_done else None
    seen = sightings(run.samples)
    # Each window is judged by its id over the whole run: the sheet is the one
    # window that comes to the sheet's title, by way of its interim captions
    # only; every other window must be one of the others the sheet brings.
    if not check(run.sheet is not None, "the sheet's windows", "known for %s (sheets.py)" % sheets.APPLET,
                 "none for %s" % run.case.applet):
        return
    kinds = sheets.kinds(run.sheet)
    found, strays = identify(seen, kinds)
    check(not strays, "windows of the process", "only %s" % ", ".join(describe_kind(k) for k in kinds),
          [(s.history(), why) for s, why in strays])
    early = [s.window for s in seen for sample in run.samples
             if sample.after < init_unix and s.window.wid in sample.windows]
    check(not early, "windows of the process before CPL_INIT", "none", early)
    check(any(sample.after < init_unix for sample in run.samples), "listings before CPL_INIT", "at least one",
          "none")
    opened = found["sheet"]
    if not check(len(opened) == 1 and opened[0].shown_first is not None, "the applet's sheet",
                 'one window that comes to "%s", shown' % title(run), [s.history() for s in opened]):
        return
    dialog = opened[0]
    ms = lambda t: "%.1f ms after CPL_INIT" % ((t - init_unix) * 1000)  # noqa: E731
    check(dialog.shown_first.after < stop_unix, "the applet's sheet", "shown before CPL_STOP (%s)" % ms(stop_unix),
          "first shown in the listing that ended %s" % ms(dialog.shown_first.after))
    if exit_unix is not None:
        gap = [sample for sample in run.samples if dialog.shown_first.before <= sample.before
               and sample.after <= exit_unix and not (dialog.window.wid in sample.windows
                                                      and sample.windows[dialog.window.wid].viewable)]
        check(not gap, "the applet's sheet", "shown from its first showing until CPL_EXIT returned (%s)"
              % ms(exit_unix), "not shown in the listings of %s" % [ms(g.before) for g in gap])
    if run.exit_upper is not None:
        late = [s.window for s in seen if s.after_last is None or s.after_last.before > run.exit_upper + GONE_WITHIN]
        check(not late, "windows of the process after its end", "gone within %.0f s" % GONE_WITHIN, late)
        final = run.samples[-1]
        check(not final.windows and final.before > run.exit_upper, "the last listing, after the end",
              "no window of the process", list(final.windows.values()))


def check_forward_only(run, options, facts):
    check = run.expect
    byname, answers = facts["byname"], facts["answers"]
    if "CPL_STARTWPARMSW" in byname:
        start, start_done = byname["CPL_STARTWPARMSW"]
        answer = answers.get("CPL_STARTWPARMSW")
        check(answer is not None and answer.signed("result") == 0, "the real applet's answer to CPL_STARTWPARMSW",
              0, answer and answer.line)
        if check(start_done is not None and start_done.signed("result") == 0, "the start call", "returned 0",
                 start_done and start_done.line):
            later = [event for event in run.events if event.tid == start.tid and event.t >= start_done.t
                     and event is not start_done]
            check([event.event for event in later] == ["leave"], "on the worker after CPL_STARTWPARMSW's 0",
                  "nothing but the thread's end", [event.line for event in later])
    check(not facts["sends"] and all(e.name != "CPL_DBLCLK" for e in run.events), "CPL_DBLCLK", "never sent",
          [e.line for e in run.events if e.name == "CPL_DBLCLK"])
    seen = sightings(run.samples)
    check(not seen, "windows of the process", "none", [s.window for s in seen])


def check_by_name(run, options):
    """The program alone in its folder, the system's desk.cpl bound by name:
    what Wine's trace shows of the loader and of the applet's own calls."""
    case, check = run.case, run.expect
    folder = os.path.dirname(run.exe)
    check(sorted(os.listdir(folder)) == ["deskpulse.exe"], "the program's folder", "deskpulse.exe alone",
          sorted(os.listdir(folder)))
    check(run.status == 0, "exit status (low byte of the exit code)", 0, run.status)
    trace = wine_trace.parse(run.output.splitlines())
    program = trace.loader("deskpulse.exe")
    if not check(program is not None and program.path.lower() == harness.windows_path(run.exe).lower(),
                 "the program's load in Wine's trace", harness.windows_path(run.exe),
                 program.path if program else "no loaddll line for deskpulse.exe"):
        return
    pid, main = program.pid, program.tid
    desks = [m for m in trace.modules if m.loaded and m.pid == pid and m.path.lower().endswith("\\desk.cpl")]
    check([m.path.lower() for m in desks] == [SYSTEM_DESK_CPL.lower()], "desk.cpl bound by the loader",
          [SYSTEM_DESK_CPL], [m.path for m in desks])
    check(all(m.tid == main for m in desks), "desk.cpl loaded", "on the main thread, with the program",
          ["0x%x" % m.tid for m in desks])

    calls = [c for c in trace.calls if c.pid == pid]
    wanted = program_facts.calls()
    if not check([c.name for c in calls] == wanted, "the applet's calls, in order", wanted,
                 [c.name for c in calls]):
        return
    init, inquire, start, stop, exit_call = calls
    worker = {c.tid for c in (init, inquire, start)}
    check(len(worker) == 1 and main not in worker, "CPL_INIT, CPL_INQUIRE and CPL_STARTWPARMSW",
          "on one thread that is not the loading thread 0x%x" % main, ["0x%x" % t for t in sorted(worker)])
    check(stop.tid == main and exit_call.tid == main, "CPL_STOP and CPL_EXIT", "on the loading thread 0x%x" % main,
          "0x%x and 0x%x" % (stop.tid, exit_call.tid))
    check(all(c.hwnd == 0 and c.param1 == 0 for c in calls), "owner and applet of every call", "null and 0",
          [(c.name, c.hwnd, c.param1) for c in calls if c.hwnd or c.param1])
    check(init.param2 == 0 and exit_call.param2 == 0, "lParam2 of CPL_INIT and CPL_EXIT", "0 and 0",
          "%#x and %#x" % (init.param2, exit_call.param2))
    check(inquire.param2 != 0 and start.param2 != 0, "lParam2 of CPL_INQUIRE and CPL_STARTWPARMSW",
          "the record and the start text", "%#x and %#x" % (inquire.param2, start.param2))
    # The platform's applet stores lData 0 in CPL_INQUIRE; CPL_STOP hands it back.
    check(stop.param2 == 0, "CPL_STOP lParam2", "0, the lData that the applet stored", "%#x" % stop.param2)

    # Times by Wine's tick count, which may lag by up to a tick: from the
    # program's load, which comes before its start-up and the delay.
    since_load = init.time_ms - program.time_ms
    check(case.delay - TRACE_TICK <= since_load <= case.delay + STARTUP, "CPL_INIT after the program's load",
          "%g .. %g ms" % (case.delay - TRACE_TICK, case.delay + STARTUP), "%d ms" % since_load)
    # The stand-in runs' bounds, widened by the tick that either time may lag.
    hold = stop.time_ms - init.time_ms
    harness.check_hold(run, hold, TRACE_TICK)
    ends = [d for d in trace.dll_mains if d.pid == pid and d.reason == 0]
    check(len(ends) == 1 and ends[0].tid == main and ends[0].line > exit_call.line, "the applet's process detach",
          "once, on the main thread, after CPL_EXIT", ends)
    run.summary = "exit code %s; ms after the program's load on thread, by Wine's ticks: %s; hold %d ms; left: %s" % (
        run.status, ", ".join("%s %+d 0x%x%s" % (c.name, c.time_ms - program.time_ms, c.tid,
                                                 " (loading)" if c.tid == main else "") for c in calls), hold,
        run.left + run.lingering or "nothing")

    seen = sightings(run.samples)
    check(not seen, "windows of the process", "none", [s.window for s in seen])
    check(not unread(run.samples), "listings of the display", "every one read", unread(run.samples))
    check(not run.left, "processes of the run %.1f s after its end" % LEFT_AFTER, "none but Wine's desktop process",
          run.left)
    check(not run.lingering, "processes of the run %.0f s after its end" % QUIET_WITHIN, "none", run.lingering)


# --- Reports -----------------------------------------------------------------

def figures(run):
    """The run's times in ms: a dict with init (Unix s), appeared and vanished
    (low, high) relative to CPL_INIT, and the ends (detach, exit) relative to
    CPL_INIT; None for what the run did not show."""
    if run.anchor is None:
        return None
    init = record.first(run.events, "call", "CPL_INIT")
    if init is None:
        return None
    base = run.unix(init)
    ms = lambda t: (t - base) * 1000.0  # noqa: E731
    out = {"init": base, "init_ms": init.t, "appeared": None, "vanished": None, "windows": []}
    detach = record.first(run.events, "detach")
    out["detach"] = ms(run.unix(detach)) if detach else None
    out["exit"] = (ms(run.exit_lower), ms(run.exit_upper)) if run.exit_upper else None
    for name in ("CPL_STOP", "CPL_EXIT"):
        call = record.first(run.events, "call", name)
        out[name] = ms(run.unix(call)) if call else None
    for s in sightings(run.samples):
        # A window appears when it is first shown (mapped), or, never shown,
        # when it first exists; it vanishes when it is no longer shown.
        first, before = (s.shown_first, s.before_shown) if s.shown_first else (s.first, s.before_first)
        last, after = (s.shown_last, s.after_shown) if s.shown_last else (s.last, s.after_last)
        appeared = (ms(before.before) if before else None, ms(first.after))
        vanished = (ms(last.before), ms(after.after) if after else None)
        out["windows"].append((s, appeared, vanished))
        if title(run) in s.names and s.shown_first:
            out["appeared"], out["vanished"] = appeared, vanished
    return out


def span(pair, offset=0.0):
    low, high = pair
    show = lambda v: "?" if v is None else "%+.1f" % (v - offset)  # noqa: E731
    return "%s .. %s" % (show(low), show(high))


def difference(later, earlier):
    """The bounds of b - a for a in the span earlier and b in the span later."""
    if None in later or None in earlier:
        return (None, None)
    return (later[0] - earlier[1], later[1] - earlier[0])


def summary(run):
    f = figures(run)
    if f is None:
        return "(no record to time)"
    parts = ["CPL_INIT %.1f ms after load" % f["init_ms"]]
    if f["appeared"]:
        parts.append("sheet appeared %s ms, vanished %s ms after CPL_INIT" % (span(f["appeared"]), span(f["vanished"])))
        if f["detach"] is not None:
            parts.append("vanished %s ms after ExitProcess" % span(f["vanished"], f["detach"]))
        if f["exit"]:
            parts.append("%s ms after the Unix process was seen ended" % span(difference(f["vanished"], f["exit"])))
    if f["exit"]:
        parts.append("process ended %s ms after CPL_INIT" % span(f["exit"]))
    return "; ".join(parts)


def describe(case):
    return ["argument %r, applet %s, %s" % (case.arg, case.applet, "opened" if case.opens else "forward only")]


def report(run, options):
    if run.case.placement != "alone":
        run.summary = summary(run)
    harness.report(run, describe, options.show)


# --- Main --------------------------------------------------------------------

def after_common(check, run, options):
    """check(run, options, facts) for a case with the adapter, once the
    record's facts are read and what every such case shares has passed."""
    facts = protocol(run, options)
    if facts is not None and check_common(run, options, facts):
        check(run, options, facts)


# The check that each case names, by its name.
CHECKS = {"by_name": check_by_name, "adapter": functools.partial(after_common, check_adapter),
          "forward_only": functools.partial(after_common, check_forward_only)}


def check_run(run, options):
    if run.failures:  # the run could not be made
        return run
    run.guard(CHECKS[run.case.check], run, options)
    return run


def add_run_options(parser, launcher_required=False):
    """The options that run_once reads, for the tests' driver and
    tools/demo.py; the caller adds display (the X display) and sheet (the
    platform's row of sheets.BY_WINE, sheets.of_platform)."""
    parser.add_argument("--exe", required=True, help="deskpulse.exe, run from its own folder")
    parser.add_argument("--adapter-dir", required=True, help="the folder of the adapter desk.cpl")
    parser.add_argument("--desk-prefix", required=True, help="the Wine prefix with the platform's desk.cpl in its "
                                                             "system folder (tests/support/desk_prefix.sh)")
    parser.add_argument("--work-dir", required=True, help="where the runs' copies of the program go")
    parser.add_argument("--launcher", required=launcher_required, help="launcher.exe, for the cases that start the "
                                                                       "program through it")
    parser.add_argument("--show", action="store_true", help="show every record")

