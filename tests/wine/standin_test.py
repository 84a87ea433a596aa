#!/usr/bin/python3
"""The real deskpulse.exe under Wine with the stand-in desk.cpl.

    python3 standin_test.py --exe DESKPULSE.EXE --standin-dir DIR --launcher LAUNCHER.EXE
                        [--jobs N] [--only TEXT] [--show]

deskpulse.exe runs from its own build folder; the stand-in desk.cpl stays in
its own folder and Wine finds it through WINEPATH. Each case sets the
stand-in's behaviour through DESKPULSE_STANDIN_* variables, runs the program
(through `wine deskpulse.exe ARGS`, or through launcher.exe with an exact raw
command line), and checks what the stand-in recorded: the calls, their order,
threads, arguments and times, and the exit code. Cases run in parallel. (The
runs against real applet code are realapplet_test.py's.)

Wine's settings come from the environment (CTest gives the tree's; see
tests/support/harness.py), and the shared harness there starts each run.

Times are those of the stand-in's record, in ms since desk.cpl was loaded,
which is before the program's own start-up. Lower bounds are strict, up to
EARLY_MS for the clocks; upper bounds allow LATE_MS for start-up, scheduling
and Wine on a loaded machine.

Python 3 standard library only. Ends with "N passed, N failed"; exit status 1
when a case failed.
"""
import argparse
import concurrent.futures
import os
import shutil
import sys
import tempfile
import time

import harness
import program_facts
import record
from harness import EARLY_MS, HOLD_MS, HOLD_LATE_MS, LATE_MS, WINE_START_S, WORKER_START_MS

STAGGER = 0.1   # s between the starts of parallel cases: Wine processes that start together are slow
# ms before the hold's end that a start call must take less than for the run
# to be held to its return: a call ending closer to CPL_STOP may be cut off
# by the end of the process on a loaded machine.
RETURN_MARGIN = 200


class Case:
    """One run. Exactly one of args (run as `wine deskpulse.exe *args`) and raw
    (the command line bytes, run through the launcher) is given. delay is the
    delay the command line should give, in ms; settings are the stand-in's
    DESKPULSE_STANDIN_* variables, without the prefix."""

    def __init__(self, name, delay, args=None, raw=None, **settings):
        assert (args is None) != (raw is None)
        self.name, self.delay, self.args, self.raw = name, delay, args, raw
        self.settings = {key.upper(): str(value) for key, value in settings.items()}

    def setting(self, key, default):
        value = self.settings.get(key)
        if value is None:
            return default
        return int(value, 16) if value.lower().startswith(("0x", "-0x")) else int(value)

    @property
    def init_result(self):
        return self.setting("INIT_RESULT", program_facts.STANDIN_INIT_RESULT)

    @property
    def ldata(self):
        return self.setting("LDATA", program_facts.STANDIN_LDATA) & 0xFFFFFFFF

    @property
    def stop_ms(self):
        return self.setting("STOP_MS", program_facts.STANDIN_STOP_MS)

    @property
    def start_never(self):
        return self.settings.get("START_MS") == "never"

    @property
    def start_ms(self):
        return 0 if self.start_never else self.setting("START_MS", program_facts.STANDIN_START_MS)


CASES = [
    # The applet protocol, with the stand-in's defaults and its settings.
    Case("500 through wine", 501, args=["500"]),
    Case("500 through the launcher", 501, raw=b"deskpulse.exe 500"),
    Case("CPL_INIT returns 0", 201, raw=b"deskpulse.exe 200", init_result=0),
    Case("CPL_INIT returns -1", 201, raw=b"deskpulse.exe 200", init_result=-1),
    Case("CPL_INIT returns 0x7FFFFFFF, lData 0x80000001", 101, raw=b"deskpulse.exe 100",
         init_result="0x7FFFFFFF", ldata="0x80000001"),
    Case("start call never returns", 101, raw=b"deskpulse.exe 100", start_ms="never"),
    Case("start call takes 300 ms", 101, raw=b"deskpulse.exe 100", start_ms=300),
    Case("CPL_STOP takes 700 ms", 101, raw=b"deskpulse.exe 100", stop_ms=700),
    # Exact raw command lines.
    Case("tab behind the name", 301, raw=b"prog.exe\t300"),
    Case("quoted name with spaces", 251, raw=b'"C:\\Program Files\\desk pulse.exe" 250'),
    Case("quoted name, number right behind the quote", 251, raw=b'"a b.exe"250'),
    Case("no argument", 1, raw=b"prog.exe"),
    Case("name then the byte 0x01", 1, raw=b"prog.exe\x01 900"),
    Case("space first: empty name", 1, raw=b" prog.exe 900"),
    # Radix delays.
    Case("&H1F4 through wine", 501, args=["&H1F4"]),
    Case("&H1F4", 501, raw=b"deskpulse.exe &H1F4"),
    Case("&HFFFF", 0, raw=b"deskpulse.exe &HFFFF"),
    Case("&B11", 4, raw=b"deskpulse.exe &B11"),
    Case("&O17", 16, raw=b"deskpulse.exe &O17"),
]


def run_case(index, case, options, env, workdir):
    time.sleep(index * STAGGER if index < options.jobs else 0)
    return harness.checked(case, run_and_check, options, env, workdir)


def run_and_check(result, options, env, workdir):
    case = result.case
    log = os.path.join(workdir, harness.slug(case.name) + ".record")
    out = os.path.join(workdir, harness.slug(case.name) + ".out")
    env = dict(env, DESKPULSE_STANDIN_LOG=harness.windows_path(log))
    for key, value in case.settings.items():
        env["DESKPULSE_STANDIN_" + key] = value

    limit = (case.delay + HOLD_MS + case.stop_ms) / 1000.0 + WINE_START_S
    if case.raw is None:
        command = ["wine", options.exe] + case.args
    else:
        command = harness.launcher_command(options.launcher, options.exe, case.raw, limit)
    status, wall, killed = harness.run(command, env, out, limit)
    result.expect(not killed, "run time", "the run to end within %.0f s" % (limit + harness.KILL_GRACE_S),
                 "it was killed")
    result.output = harness.read_output(out)
    result.text = record.read(log)

    if case.raw is None:
        result.expect(status == 0, "exit status (low byte of the exit code)", 0, status)
    else:
        harness.check_launcher_exit(result, status)
    result.expect(wall <= limit, "wall-clock time of the run", "<= %.1f s" % limit, "%.1f s" % wall)
    check_record(result, options)


def check_record(result, options):
    """Checks the stand-in's record of one run: the load, the order of the
    calls, then their threads, arguments, times and the end. Missing or
    misplaced load or call lines stop the checks that need them."""
    events, stray = record.parse(result.text)
    result.expect(not stray, "record lines", "only stand-in lines", stray)
    load = check_load(result, events, options)
    if load is None:
        return
    calls = check_call_order(result, events)
    if calls is None:
        return
    check_threads(result, load, calls)
    check_arguments(result, calls)
    check_timing(result, events, calls)
    check_end(result, events, calls)


class Calls:
    """The CPlApplet calls of a run that came in the wanted order: each by
    name, with its return event (None when it did not return), and the
    worker's calls in order."""

    def __init__(self, pairs, worker_names):
        self.byname = {call.name: (call, done) for call, done in pairs}
        self.all = [call for call, _ in pairs]
        self.worker = [self.byname[name][0] for name in worker_names]

    def __getitem__(self, name):
        return self.byname[name]


def check_load(result, events, options):
    """The first line: the stand-in loaded on the main thread, from its own
    folder through WINEPATH (not beside the program), into deskpulse.exe,
    with the exact command line. Gives the load event, or None."""
    return harness.check_load(result, events, os.path.join(options.standin_dir, "desk.cpl"), options.exe,
                              result.case.raw)


def check_call_order(result, events):
    """The CPlApplet messages in order: CPL_INIT, CPL_INQUIRE and
    CPL_STARTWPARMSW from the worker (only CPL_INIT when it returns 0), then
    CPL_STOP and CPL_EXIT. Gives the calls, or None when the order is wrong."""
    pairs = record.calls(events)
    names = [call.name for call, _ in pairs]
    wanted_names = program_facts.calls(result.case.init_result != 0)
    if not result.expect(names == wanted_names, "calls in order", wanted_names, names):
        return None
    return Calls(pairs, wanted_names[:-len(program_facts.MAIN_CALLS)])


def check_threads(result, load, calls):
    """The worker's calls on one thread that is not the loading one; CPL_STOP
    and CPL_EXIT on the main (loading) thread."""
    check = result.expect
    stop, exit_call = calls["CPL_STOP"][0], calls["CPL_EXIT"][0]
    tids = sorted({call.tid for call in calls.worker})
    check(len(tids) == 1, "worker's calls on one thread", "one thread", ["0x%x" % t for t in tids])
    check(all(not call.main and call.tid != load.tid for call in calls.worker), "worker thread",
          "not the main thread 0x%x" % load.tid, ["0x%x" % c.tid for c in calls.worker])
    check(stop.main and exit_call.main and stop.tid == load.tid == exit_call.tid,
          "thread of CPL_STOP and CPL_EXIT", "the main thread 0x%x" % load.tid,
          "0x%x and 0x%x" % (stop.tid, exit_call.tid))


def check_arguments(result, calls):
    """What each call carried and what the applet's answers made of the rest:
    null owner and applet 0 throughout, the CPL_INIT result, the lData that
    CPL_INQUIRE stored and CPL_STOP carries, the start text, and whether
    the start call returned as the stand-in was told to."""
    case, check = result.case, result.expect
    init, init_done = calls["CPL_INIT"]
    stop = calls["CPL_STOP"][0]
    exit_call = calls["CPL_EXIT"][0]
    for call in calls.all:
        check(call.number("hwnd") == 0, call.name + " hwndCPl", "null", call.fields.get("hwnd"))
        check(call.number("lParam1") == 0, call.name + " lParam1 (applet)", 0, call.fields.get("lParam1"))
    check(init.number("lParam2") == 0, "CPL_INIT lParam2", 0, init.fields.get("lParam2"))
    check(exit_call.number("lParam2") == 0, "CPL_EXIT lParam2", 0, exit_call.fields.get("lParam2"))
    check(init_done is not None and init_done.signed("result") == case.init_result, "CPL_INIT result",
          case.init_result, init_done and init_done.signed("result"))
    wanted_ldata = 0 if case.init_result == 0 else case.ldata
    check(stop.number("lParam2") == wanted_ldata, "CPL_STOP lParam2 (lData)", "0x%08x" % wanted_ldata,
          stop.fields.get("lParam2"))
    if case.init_result == 0:
        return
    inquire, inquire_done = calls["CPL_INQUIRE"]
    check(inquire.number("lParam2") != 0, "CPL_INQUIRE lParam2", "the address of appletInfo", "null")
    check(inquire_done is not None and inquire_done.number("lData") == case.ldata, "lData stored by CPL_INQUIRE",
          "0x%08x" % case.ldata, inquire_done and inquire_done.fields.get("lData"))
    start, start_done = calls["CPL_STARTWPARMSW"]
    harness.check_start_text(result, start)
    check(start.fields.get("text") == program_facts.START_TEXT, "start text", '"%s"' % program_facts.START_TEXT,
          '"%s"' % start.fields.get("text"))
    if case.start_never:
        check(start_done is None, "start call", "still inside when the process ended",
              start_done and start_done.line)
    elif case.start_ms < HOLD_MS - RETURN_MARGIN:
        check(start_done is not None, "start call", "returned", "no return line")


def check_timing(result, events, calls):
    """Times in ms since load: the worker starts after the delay, CPL_STOP
    comes a hold after it, CPL_STOP takes as long as the stand-in was told,
    and CPL_EXIT follows its return."""
    case, check = result.case, result.expect
    init = calls["CPL_INIT"][0]
    stop, stop_done = calls["CPL_STOP"]
    exit_call = calls["CPL_EXIT"][0]
    delay, early, late = case.delay, EARLY_MS, LATE_MS
    times = record.timings(events)
    started = times["worker_start"] if times["worker_start"] is not None else init.t
    result.summary = ("worker start %.1f ms, CPL_INIT %.1f ms after load; CPL_STOP - worker start %.1f ms,"
                      " CPL_STOP - CPL_INIT %.1f ms" % (started, init.t, stop.t - started, stop.t - init.t))
    check(times["worker_start"] is not None, "worker's thread-attach line", "present", "missing")
    check(started >= delay - early, "worker start", ">= %g ms after load (the delay)" % delay, "%.3f ms" % started)
    check(init.t <= delay + late, "CPL_INIT", "<= %g ms after load" % (delay + late), "%.3f ms" % init.t)
    check(stop.t >= delay + HOLD_MS - early, "CPL_STOP", ">= %g ms after load (delay and hold)" % (delay + HOLD_MS),
          "%.3f ms" % stop.t)
    check(HOLD_MS - WORKER_START_MS - early <= stop.t - started <= HOLD_MS + HOLD_LATE_MS, "CPL_STOP - worker start (the hold)",
          "%g .. %g ms" % (HOLD_MS - WORKER_START_MS - early, HOLD_MS + HOLD_LATE_MS), "%.3f ms" % (stop.t - started))
    # The hold from the worker's first code: CPL_INIT follows the worker's
    # CoInitialize, which takes tens of ms on a loaded machine.
    harness.check_hold(result, stop.t - started, since="worker start")
    if check(stop_done is not None, "CPL_STOP", "returned", "no return line"):
        took = stop_done.t - stop.t
        check(case.stop_ms - early <= took <= case.stop_ms + late, "time CPL_STOP took",
              "%g .. %g ms" % (case.stop_ms - early, case.stop_ms + late), "%.3f ms" % took)
        check(exit_call.t >= stop_done.t, "CPL_EXIT", "after CPL_STOP returned (%.3f ms)" % stop_done.t,
              "%.3f ms" % exit_call.t)


def check_end(result, events, calls):
    """CPL_EXIT returns and the process ends through ExitProcess right after:
    the process detach is the record's last line, soon after CPL_EXIT."""
    check = result.expect
    exit_call, exit_done = calls["CPL_EXIT"]
    check(exit_done is not None, "CPL_EXIT", "returned", "no return line")
    detach = record.first(events, "detach")
    if check(detach is not None and detach is events[-1], "last record line", "the process detach",
             events[-1].line):
        check(detach.main and detach.fields.get("reason") == "process-exit", "process detach",
              "main thread, reason=process-exit", detach.line)
        end = exit_done.t if exit_done else exit_call.t
        check(detach.t - end <= LATE_MS, "process end", "<= %g ms after CPL_EXIT" % LATE_MS,
              "%.3f ms after" % (detach.t - end))


def check_layout(options):
    """No desk.cpl beside deskpulse.exe and none in the prefix's system
    folder (Wine 10 puts its own there): the stand-in must be found through
    WINEPATH."""
    result = harness.Result(Case("no desk.cpl beside deskpulse.exe or in system32", 0, args=[]))
    system = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows", "system32")
    result.expect(not os.path.exists(os.path.join(system, "desk.cpl")), "the prefix's system folder",
                  "no desk.cpl in " + system, "one")
    folder = os.path.dirname(os.path.abspath(options.exe))
    beside = sorted(name for name in os.listdir(folder) if name.lower() == "desk.cpl")
    result.expect(not beside, "files beside %s" % options.exe, "no desk.cpl", beside)
    standin = os.path.join(options.standin_dir, "desk.cpl")
    result.expect(os.path.isfile(standin), "stand-in", "a file " + standin, "missing")
    result.expect(os.path.abspath(options.standin_dir) != folder, "stand-in folder",
                 "not the program's folder", options.standin_dir)
    return result


def describe(case):
    if case.raw is not None:
        return ["command line %r, stand-in settings %s" % (case.raw, case.settings or "default")]
    return ["arguments %r, stand-in settings %s" % (case.args, case.settings or "default")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True, help="deskpulse.exe, run from its own folder")
    parser.add_argument("--standin-dir", required=True, help="the folder of the stand-in desk.cpl")
    parser.add_argument("--launcher", required=True, help="launcher.exe")
    parser.add_argument("--jobs", type=int, default=min(10, os.cpu_count() or 4))
    parser.add_argument("--only", help="run the cases whose name holds this text")
    parser.add_argument("--show", action="store_true", help="show every record")
    options = parser.parse_args()
    missing = harness.missing_tools()
    if missing:
        return harness.cannot_run(missing)

    env = harness.wine_environment(WINEPATH=os.path.abspath(options.standin_dir))
    print("WINEPREFIX=%s, WINEPATH=%s" % (env["WINEPREFIX"], env["WINEPATH"]))
    cases = [case for case in CASES if not options.only or options.only in case.name]
    results = [check_layout(options)]
    began = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="deskpulse-standin-")
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
            results += list(pool.map(lambda pair: run_case(*pair, options, env, workdir), enumerate(cases)))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    for result in results:
        harness.report(result, describe, options.show)
    return harness.end_cases(results, began)


if __name__ == "__main__":
    sys.exit(main())
