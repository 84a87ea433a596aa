#!/usr/bin/python3
"""The users' README command lines, run as users type them into cmd.exe.

    python3 readme_cmd_test.py --readme README.TXT --exe DESKPULSE.EXE --standin-dir DIR
                               --recorder-dir DIR --launcher LAUNCHER.EXE [--jobs N] [--only TEXT]

The README is read by its one reader (users_readme.py) from the build tree's
README.txt, so that what it tells users to type and what is run here cannot
part. Each row of "Delay examples" is typed as its "Type in cmd.exe" column
says (the argument itself where that is empty; "(none)": no argument), at a
cmd.exe prompt and in a .cmd file, where each "%" is written "%%", and must
give what the row says. Every other line run, and what it must give, is data
in readme_lines.py, as are the lines not run and why: the lines of "Typing
the argument", "Exit code" (with the stand-in desk.cpl, with none, and with
an applet that crashes or ends the process, also through the launcher),
"From a login script" (each block as a .cmd file, the program beside it),
and the schtasks lines of "From a scheduled task", from a .cmd file with the
recorder (schtasks_recorder.c) in the place of schtasks, first on PATH. This
driver keeps the running and the comparing.

A prompt is an interactive `wine cmd` reading a file of CRLF lines: like a
real prompt it starts a program without a console and goes on at once. A
.cmd file runs through `wine cmd /c`. Around the README's line the driver
adds only what observes it:

  what the program got    the stand-in's record, its cmdline= after the
                          program's name, against the row's argument
  the delay it asked for  Wine's relay trace of Sleep, on for the line alone
                          (set WINEDEBUG=+pid,+relay before it, -all after;
                          the prefix's RelayInclude names Sleep only): the
                          first Sleep of the program's main thread is the
                          delay, the second the hold
  whether cmd.exe waited  the line right after the README's (after the
                          errorlevel echo) copies the record with type: a copy
                          that holds the process-exit line means the program
                          had ended before cmd.exe went on
  %ERRORLEVEL%            echoed by the line right after the README's, into
                          a file (a "set" in between would reset it); or by
                          the README's own echo %ERRORLEVEL%, among cmd.exe's
                          output

A wait of LONG_WAIT ms or more is not waited out: once the trace shows the
delay (at a prompt, once cmd.exe has also returned), the run's program is
killed, found by its process name and by the WINEPREFIX and record path in
its environment. Whether cmd.exe waited then shows as whether it had already
echoed %ERRORLEVEL%; one echoed only after the kill (in a .cmd file) shows
the kill, not the program, and is not checked. The runs' Windows variables
stay inside cmd.exe (only WINEDEBUG reaches a program's own Unix
environment), so each run's record path is set in the environment of its
`wine cmd`. The runs in which the applet faults turn Wine's debugger off
(winedbg.exe=d in WINEDLLOVERRIDES), so that the fault ends the process.

What readme_lines.py lists as not run is printed as "NOT RUN <line>:
<reason>", and so are the README's claims that are not run. An indented line
of the README that the data neither runs nor lists, or an entry of the data
that matches nothing in the README any more, is a failed case of its own.

Wine's settings come from the environment (tests/support/harness.py). Python
3 standard library only. Ends with the harness's tally; exit status 1 when a
case failed.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import sys
import tempfile
import time
import types

import harness
import program_facts
import readme_lines
import record
import users_readme
import wine_trace
from harness import HOLD_MS, SLEEP, WINE_START_S, windows_path

STAGGER = 0.1        # s between the first starts: Wine processes that start together are slow
POLL = 0.05          # s between looks at a running run
LONG_WAIT = 32768    # ms: a delay this long or longer is seen in the trace, then the run is stopped
# ms CPL_STOP takes in the stand-in when a run at a prompt must show cmd.exe
# going on while the program still runs: with the hold alone (about 1 s for
# a delay of 0), cmd.exe's next two lines came after the program's end on a
# loaded machine. The program's own steps and Sleep calls are unchanged.
PROMPT_STAY_MS = 4000
TRACE_ON = "set WINEDEBUG=+pid,+relay"
TRACE_OFF = "set WINEDEBUG=-all"
PROGRAM = "deskpulse.exe"
PROMPT, SCRIPT = readme_lines.PROMPT, readme_lines.SCRIPT
# What each desk.cpl of the data means for a run: the stand-in reached or
# not, its settings, and how the applet ends the run inside its start call.
APPLETS = {
    readme_lines.STANDIN: (True, {}, None),
    readme_lines.NO_DESK: (False, {}, None),
    readme_lines.FAULT: (True, {"START_FAULT": "1"}, "fault"),
    readme_lines.EXIT_7: (True, {"START_EXIT": "7"}, "exit"),
}


def expand_program_folders(line):
    """A schtasks line as cmd.exe hands it on, the program folders'
    variables expanded as on 64-bit Windows."""
    for variable, folder in readme_lines.PROGRAM_FOLDERS:
        line = line.replace(variable, folder)
    return line


# ----------------------------------------------------------------------------
# The README's lines as cmd.exe reads them

def for_script(typed_at_prompt):
    """A prompt's line as a .cmd file needs it: each "%" written "%%"."""
    return typed_at_prompt.replace("%", "%%")


# ----------------------------------------------------------------------------
# Runs through cmd.exe

class Expect:
    """What a run must show. argument: the text the program gets after its
    name (None: the program must not start, desk.cpl being missing); wait:
    the delay in ms; waited: whether cmd.exe must wait for the end;
    errorlevel: what %ERRORLEVEL% must show; crash: "fault" or "exit" when
    the applet ends the run inside its start call."""

    def __init__(self, argument, wait, waited, errorlevel, crash=None):
        self.argument, self.wait, self.waited, self.errorlevel, self.crash = (
            argument, wait, waited, errorlevel, crash)

    @property
    def long(self):
        return self.wait is not None and self.wait >= LONG_WAIT


class CmdCase:
    """One run of README lines through cmd.exe. body: the lines as the
    README has them (in a .cmd file with "%%" already); program: the index
    of the line that starts the program; echoes: the line after it is the
    README's own echo %ERRORLEVEL%; desk: the stand-in desk.cpl is reached
    through WINEPATH (else there is no desk.cpl at all); beside: the program
    is copied next to the .cmd file, for %~dp0; cd: the run starts in the
    program's folder, so that its bare name finds it."""

    def __init__(self, name, source, place, body, expect, program=0, echoes=False, desk=True, beside=False,
                 cd=True, settings=None):
        self.name = "%s [README %s]" % (name, source)
        self.place, self.body, self.expect = place, body, expect
        self.program, self.echoes, self.desk, self.beside, self.cd = program, echoes, desk, beside, cd
        self.settings = settings or {}

    def describe(self):
        return ["%s; lines: %r; stand-in settings %s; %s" % (
            self.place, self.body, self.settings or "default",
            "stand-in through WINEPATH" if self.desk else "no desk.cpl")]


class Files:
    """The files of one run, in its own folder."""

    def __init__(self, folder):
        self.folder = folder
        for name in ("record", "el", "seen", "out", "trace", "prompt", "script"):
            setattr(self, name, os.path.join(folder, {"prompt": "prompt.txt", "script": "line.cmd"}.get(
                name, name + ".txt")))


def compose(run, files, exe):
    """The lines cmd.exe reads: the README's, with the trace switched on just
    before the program's line, and right after it the errorlevel echo (the
    README's own, or one into el.txt), the copy of the record and the trace
    switched off."""
    lines = ["cd /d " + windows_path(os.path.dirname(exe))] if run.cd else []
    index = 0
    while index < len(run.body):
        line = run.body[index]
        if index != run.program:
            lines.append(line)
            index += 1
            continue
        lines += [TRACE_ON, line]
        if run.echoes:
            lines.append(run.body[index + 1])
            index += 1
        else:
            lines.append("echo el=%%ERRORLEVEL%% > %s" % windows_path(files.el))
        lines += ["type %s > %s" % (windows_path(files.record), windows_path(files.seen)), TRACE_OFF]
        index += 1
    return "".join(line + "\r\n" for line in lines)


class Watch:
    """What the driver saw while a run went on: the program's process and
    main thread (from the record's load line), its Sleep calls, when it was
    stopped and what cmd.exe had done by then."""

    def __init__(self):
        self.load = None
        self.sleeps = []
        self.stopped = False
        self.errorlevel_before_stop = None   # cmd.exe had echoed %ERRORLEVEL% when the program was stopped
        self.left = []                       # processes still alive at the end
        self.timed_out = False
        self.limit = None


def complete_lines(path):
    """The lines of a file that a writer has finished (up to its last line
    break)."""
    text = harness.read_output(path)
    return text[:text.rfind("\n") + 1].splitlines()


def program_sleeps(files, load):
    """The Sleep calls of the program's main thread, in order."""
    pid, tid = load.number("pid"), load.tid
    return [call for call in wine_trace.relay_calls(complete_lines(files.trace), SLEEP)
            if call.pid == pid and call.tid == tid]


def loader_failure(files):
    """Wine's loader line for a program whose DLLs it could not load: the
    program's path and the status, or None."""
    return wine_trace.import_failure(complete_lines(files.trace))


def run_and_check(result, run, options, base_env, workdir, index):
    if run.place == PROMPT and run.expect.wait is not None and not run.expect.waited and not run.expect.long \
            and "STOP_MS" not in run.settings:
        run.settings = dict(run.settings, STOP_MS=str(PROMPT_STAY_MS))
    folder = os.path.join(workdir, "%03d" % index)
    os.makedirs(folder)
    files = Files(folder)
    exe = options.exe
    if run.beside:
        exe = os.path.join(folder, PROGRAM)
        shutil.copyfile(options.exe, exe)

    env = dict(base_env, DESKPULSE_STANDIN_LOG=windows_path(files.record))
    env.pop("WINEPATH", None)
    if run.desk:
        env["WINEPATH"] = os.path.abspath(options.standin_dir)
    if run.expect.crash:
        # Wine would start winedbg for the unhandled fault; "d" turns it off,
        # so that the fault ends the process at once and no debugger is left
        # holding the run's files.
        env["WINEDLLOVERRIDES"] = env.get("WINEDLLOVERRIDES", "") + ";winedbg.exe=d"
    for key, value in run.settings.items():
        env["DESKPULSE_STANDIN_" + key] = value

    text = compose(run, files, exe)
    if run.place == PROMPT:
        with open(files.prompt, "w", newline="") as f:
            f.write(text)
        command, stdin = ["wine", "cmd"], files.prompt
    else:
        with open(files.script, "w", newline="") as f:
            f.write(text)
        command, stdin = ["wine", "cmd", "/c", windows_path(files.script)], None

    watch = watch_run(run, files, env, command, stdin)
    result.output = "\n".join([
        "-- what cmd.exe read --", text.replace("\r\n", "\n").rstrip("\n"),
        "-- its output --", harness.read_output(files.out).rstrip("\n"),
        "-- Sleep calls and errors in the trace --"] + [
        line for line in complete_lines(files.trace) if "Sleep" in line or ":err:" in line or "wine:" in line])
    result.text = record.read(files.record)
    result.expect(not watch.timed_out, "run time", "cmd.exe and the program to end within %.0f s" % watch.limit,
                 "both were killed at the limit")
    result.expect(not watch.left, "processes of the run at its end", "none", watch.left)
    if run.expect.argument is None:
        check_not_started(result, run, files, exe)
    elif run.expect.crash:
        check_crash(result, run, files, watch, options, exe)
    else:
        check_program_run(result, run, files, watch, options, exe)
    check_errorlevel(result, run, files, watch)


def watch_run(run, files, env, command, stdin):
    """Starts cmd.exe and follows the run until cmd.exe has returned and the
    program has ended: stops a long wait once the trace shows it, and the
    whole run at its time limit."""
    watch = Watch()
    expect = run.expect
    limit = watch.limit = (WINE_START_S + HOLD_MS / 1000.0 + int(run.settings.get("STOP_MS", 0)) / 1000.0
                           + (0 if expect.wait is None or expect.long else expect.wait / 1000.0))
    mine = dict(WINEPREFIX=env["WINEPREFIX"], DESKPULSE_STANDIN_LOG=env["DESKPULSE_STANDIN_LOG"])
    began = time.monotonic()
    child = harness.start(command, env, files.out, err=files.trace, stdin=stdin)
    while True:
        cmd_done = child.poll() is not None
        if watch.load is None:
            events, _ = record.parse("\n".join(complete_lines(files.record)))
            watch.load = record.first(events, "load")
        if watch.load is not None and not watch.stopped:
            watch.sleeps = program_sleeps(files, watch.load)
            # A prompt that is not to wait must have returned first, so that
            # what it echoed stems from before the stop.
            if watch.sleeps and watch.sleeps[0].args[0] >= LONG_WAIT and (cmd_done or expect.waited):
                watch.errorlevel_before_stop = shown_errorlevel(run, files) is not None
                watch.left = harness.stop_processes(harness.wine_processes(PROGRAM, **mine))
                watch.stopped = True
        started = watch.load is not None or loader_failure(files) is not None
        if cmd_done and started and not harness.wine_processes(PROGRAM, **mine):
            break
        if time.monotonic() - began > limit:
            watch.timed_out = True
            break
        time.sleep(POLL)
    if watch.timed_out:
        watch.left = harness.stop_processes(harness.wine_processes(PROGRAM, **mine))
        if child.poll() is None:
            child.kill()
    child.wait()
    watch.left += harness.wine_processes("winedbg.exe", **mine)
    if watch.load is not None and not watch.stopped:
        watch.sleeps = program_sleeps(files, watch.load)
    return watch


def split_command_line(command_line):
    """The program's name in a command line (without its quotes) and the
    argument text: what follows the name and one space."""
    if command_line.startswith('"'):
        end = command_line.find('"', 1)
        end = len(command_line) if end < 0 else end
        name, rest = command_line[1:end], command_line[end + 1:]
    else:
        name = re.match(r"[^ \t]*", command_line).group()
        rest = command_line[len(name):]
    return name, rest[1:] if rest.startswith(" ") else rest


def check_program_run(result, run, files, watch, options, exe):
    """A run with the stand-in: what the program got, its delay and hold,
    whether cmd.exe waited, and that it ran to its end (unless stopped)."""
    check, expect = result.expect, run.expect
    events, _ = record.parse(result.text)
    load = harness.check_load(result, events, os.path.join(options.standin_dir, "desk.cpl"), exe)
    if load is None:
        return
    check_command_line(result, load, exe)
    delay = watch.sleeps[0].args[0] if watch.sleeps else None
    check(delay == expect.wait, "delay asked of Sleep (the program's first Sleep)", "%s ms" % expect.wait,
          "%s ms" % delay if delay is not None else "no Sleep call: %r" % watch.sleeps)
    notes = ['got "%s"' % split_command_line(record.unescape(load.fields.get("cmdline", "")))[1],
             "Sleep %s ms" % delay]

    if watch.stopped:
        waited = not watch.errorlevel_before_stop
        notes.append("stopped during the wait")
        check(waited == expect.waited, "cmd.exe when the program was stopped",
              "still on the line (no errorlevel echo yet)" if expect.waited else "gone on (errorlevel echoed)",
              "still on the line" if waited else "gone on")
    else:
        hold = watch.sleeps[1] if len(watch.sleeps) > 1 else None
        check(hold is not None and hold.args[0] == HOLD_MS and hold.result is not None, "the hold (second Sleep)",
              "Sleep(%d), returned" % HOLD_MS, hold)
        detach = record.first(events, "detach")
        check(detach is not None and detach is events[-1] and detach.main
              and detach.fields.get("reason") == "process-exit" and record.first(events, "return", "CPL_EXIT"),
              "the end of the run", "CPL_EXIT returned, then the process detach on the main thread last",
              events[-1].line)
        seen, _ = record.parse(harness.read_output(files.seen))
        waited = record.first(seen, "detach") is not None
        check(waited == expect.waited, "cmd.exe went on",
              "after the program ended" if expect.waited else "while the program ran",
              "after it ended" if waited else "while it ran")
    notes.append("waited" if waited else "did not wait")
    result.summary = ", ".join(notes)


def check_command_line(result, load, exe):
    """The argument text after the program's name, and the name: as typed
    (deskpulse.exe) or the program's whole path (start and %~dp0 give it)."""
    name, argument = split_command_line(record.unescape(load.fields.get("cmdline", "")))
    wanted = result.case.expect.argument
    result.expect(argument == wanted, "argument the program got", repr(wanted), repr(argument))
    names = (PROGRAM, windows_path(exe).lower())
    result.expect(name.lower() in names, "program name on its command line", " or ".join(names), repr(name))


def check_not_started(result, run, files, exe):
    """No desk.cpl: Wine's loader could not import it and the program never
    ran (no record)."""
    check = result.expect
    check(not result.text, "stand-in record", "none (no desk.cpl to load)", result.text)
    failure = loader_failure(files)
    check(failure is not None and failure[0].lower() == windows_path(exe).lower() and failure[1] == 0xC0000135,
          "Wine's loader", "failed to import the DLLs of %s, status c0000135" % windows_path(exe), failure)
    result.summary = "not started (c0000135)"


def check_crash(result, run, files, watch, options, exe):
    """The applet ends the run inside the start call: with a fault, or with
    ExitProcess of its own. Then the start call never returns, the main
    thread never gets to CPL_STOP, and its hold ends with the process."""
    check = result.expect
    events, _ = record.parse(result.text)
    load = harness.check_load(result, events, os.path.join(options.standin_dir, "desk.cpl"), exe)
    if load is None:
        return
    check_command_line(result, load, exe)
    start = check_crash_record(result, events)
    delay = watch.sleeps[0].args[0] if watch.sleeps else None
    check(delay == run.expect.wait, "delay asked of Sleep", "%s ms" % run.expect.wait, delay)
    # The start call comes a fraction of a millisecond after CreateThread has
    # returned, so on a busy machine the process may end before the main
    # thread has called Sleep for its hold: the hold, if it began, is
    # Sleep(HOLD_MS) and never returned, and no other Sleep follows.
    holds = watch.sleeps[1:]
    check(len(holds) <= 1 and all(hold.args[0] == HOLD_MS and hold.result is None for hold in holds),
          "the hold (second Sleep)", "Sleep(%d) that the process ended inside, or none begun yet" % HOLD_MS, holds)
    if run.expect.crash == "fault" and start is not None:
        fault = re.search(r"Unhandled page fault on write access to 00000000 .*\(thread ([0-9a-f]{4,8})\)",
                          harness.read_output(files.trace))
        check(fault is not None and int(fault.group(1), 16) == start.tid, "Wine's fault report",
              "a write fault at 0 on the worker 0x%x" % start.tid, fault.group(0) if fault else "none")
    result.summary = "Sleep %s ms, the applet's %s in the start call" % (delay, run.expect.crash)


def check_crash_record(result, events):
    """The record of a crash in the start call: CPL_INIT and CPL_INQUIRE
    returned on the worker, CPL_STARTWPARMSW called and never returned, no
    CPL_STOP or CPL_EXIT. For the applet's own exit the process detach comes
    on the worker. Gives the start call, or None."""
    check, crash = result.expect, result.case.expect.crash
    pairs = record.calls(events)
    names = [(call.name, done is not None) for call, done in pairs]
    wanted = [(name, name != program_facts.WORKER_CALLS[-1]) for name in program_facts.WORKER_CALLS]
    if not check(names == wanted, "calls (name, returned)", wanted, names):
        return None
    start = pairs[2][0]
    detach = record.first(events, "detach")
    if crash == "exit":
        check(detach is not None and detach.tid == start.tid and detach.fields.get("reason") == "process-exit",
              "process detach", "on the worker 0x%x, reason=process-exit" % start.tid, detach)
    return start


def shown_errorlevel(run, files):
    """What %ERRORLEVEL% showed right after the line, None before cmd.exe
    got there: the README's own echo prints it among cmd.exe's output (behind
    the prompt, when there is one), the driver's goes into el.txt. A text
    that is not one number comes back as it stands."""
    if run.echoes:
        shown = [m.group(1) for m in (re.fullmatch(r"(?:[A-Za-z]:\\[^>]*>)*(-?\d+)\s*", line)
                                      for line in complete_lines(files.out)) if m]
        if not shown:
            return None
        return int(shown[0]) if len(shown) == 1 else "%d numbers printed: %r" % (len(shown), shown)
    if not os.path.exists(files.el):
        return None
    text = harness.read_output(files.el)
    match = re.fullmatch(r"el=(-?\d+)\s*", text)
    return int(match.group(1)) if match else "el.txt: %r" % text


def check_errorlevel(result, run, files, watch):
    """%ERRORLEVEL% as the README says, unless cmd.exe echoed it only after
    the program was stopped: then it shows the stop, not the program."""
    if watch.stopped and not watch.errorlevel_before_stop:
        result.summary += ", %ERRORLEVEL% not checked (echoed after the stop)"
        return
    wanted = run.expect.errorlevel
    if wanted >= 1 << 31:
        wanted -= 1 << 32   # %ERRORLEVEL% is signed
    came = shown_errorlevel(run, files)
    result.expect(came == wanted, "%ERRORLEVEL%", wanted, came if came is not None else "not echoed")
    result.summary += ", %%ERRORLEVEL%% %s" % came


# ----------------------------------------------------------------------------
# The applet's crash through the launcher, which prints the whole exit code

class LauncherCase:
    def __init__(self, name, source, expect, code, settings):
        self.name = "%s [README %s]" % (name, source)
        self.expect, self.code, self.settings = expect, code, settings

    def describe(self):
        return ["through the launcher; stand-in settings %s" % self.settings]


def launch_and_check(result, case, options, base_env, workdir, index):
    folder = os.path.join(workdir, "%03d" % index)
    os.makedirs(folder)
    log, out = os.path.join(folder, "record.txt"), os.path.join(folder, "out.txt")
    env = dict(base_env, WINEPATH=os.path.abspath(options.standin_dir), DESKPULSE_STANDIN_LOG=windows_path(log))
    env["WINEDLLOVERRIDES"] = env.get("WINEDLLOVERRIDES", "") + ";winedbg.exe=d"
    for key, value in case.settings.items():
        env["DESKPULSE_STANDIN_" + key] = value
    raw = ("%s %s" % (PROGRAM, case.expect.argument)).encode()
    status, wall, killed = harness.run(harness.launcher_command(options.launcher, options.exe, raw, WINE_START_S),
                                       env, out, WINE_START_S)
    result.output = harness.read_output(out)
    result.text = record.read(log)
    result.expect(not killed, "run time", "the run to end within %.0f s" % WINE_START_S, "it was killed")
    harness.check_launcher_exit(result, status, case.code)
    events, _ = record.parse(result.text)
    if harness.check_load(result, events, os.path.join(options.standin_dir, "desk.cpl"), options.exe, raw):
        check_crash_record(result, events)
    left = harness.wine_processes("winedbg.exe", WINEPREFIX=env["WINEPREFIX"], DESKPULSE_STANDIN_LOG=windows_path(log))
    result.expect(not left, "winedbg processes of the run", "none", left)
    code = harness.launcher_exit_code(result.output)
    result.summary = "exit code %s in %.1f s" % ("0x%X" % code if code is not None else "none", wall)


# ----------------------------------------------------------------------------
# The schtasks lines, with the recorder in the place of schtasks

class SchtasksCase:
    def __init__(self, lines, tasks):
        self.name = ".cmd: the schtasks lines, with the recorder [README lines %s]" % ", ".join(
            str(number) for number, _ in lines)
        self.lines = lines   # (line number, text)
        self.tasks = tasks   # the /tr texts that schtasks must get, in order

    def describe(self):
        return ["lines %r" % [text for _, text in self.lines]]


def argv(command_line):
    """The arguments that the C runtime's rules make of a command line:
    blanks part them outside quotes; 2n backslashes and a quote give n
    backslashes and open or close the quotes, 2n+1 and a quote give n and
    the quote itself; other backslashes stand as they are."""
    args, current, quoted, have, at = [], "", False, False, 0
    while at < len(command_line):
        c = command_line[at]
        if c == "\\":
            run = len(re.match(r"\\*", command_line[at:]).group())
            if command_line[at + run:at + run + 1] == '"':
                current += "\\" * (run // 2)
                if run % 2:
                    current += '"'
                    at += run + 1
                    have = True
                    continue
                at += run
                continue
            current += "\\" * run
            at += run
            have = True
            continue
        if c == '"':
            quoted = not quoted
            have = True
        elif c in " \t" and not quoted:
            if have:
                args.append(current)
            current, have = "", False
        else:
            current += c
            have = True
        at += 1
    if have:
        args.append(current)
    return args


def schtasks_and_check(result, case, options, base_env, workdir, index, rows):
    check = result.expect
    folder = os.path.join(workdir, "%03d" % index)
    os.makedirs(folder)
    log, out, script = (os.path.join(folder, name) for name in ("calls.log", "out.txt", "line.cmd"))
    lines = ["@echo off", 'set "ProgramFiles(x86)=%s"' % dict(readme_lines.PROGRAM_FOLDERS)["%ProgramFiles(x86)%"],
             "set PATH=%s;%%PATH%%" % windows_path(options.recorder_dir)] + [t for _, t in case.lines]
    with open(script, "w", newline="") as f:
        f.write("".join(line + "\r\n" for line in lines))
    env = dict(base_env, DESKPULSE_RECORDER_LOG=windows_path(log))
    status, wall, killed = harness.run(["wine", "cmd", "/c", windows_path(script)], env, out, WINE_START_S)
    result.output = harness.read_output(out)
    check(not killed and status == 0, "wine cmd /c", "exit status 0", "killed" if killed else status)
    try:
        with open(log, "rb") as f:
            got = f.read().decode("latin-1").split("\r\n")
    except OSError:
        got = ["(no log)"]
    result.text = "\n".join(got)
    wanted = [expand_program_folders(t) for _, t in case.lines] + [""]
    check(got == wanted, "command lines the recorder got, in order (as typed, the program folders' variables "
          "expanded)", wanted, got)

    # Each /tr, read by the C runtime's rules as schtasks reads it, is the
    # task's command line; its argument is one that the delay table gives.
    tasks = []
    for line in got:
        args = argv(line)
        if "/tr" in args[:-1]:
            tasks.append(args[args.index("/tr") + 1])
    check(tasks == case.tasks, "the /tr texts schtasks gets", case.tasks, tasks)
    for task in tasks:
        argument = split_command_line(task)[1]
        row = next((row for row in rows if row.argument == argument), None)
        check(row is not None, "the task's argument %r" % argument, "a row of Delay examples", "none")
    result.summary = "%d lines recorded, /tr texts %s" % (len(got) - 1, " | ".join(tasks))


# ----------------------------------------------------------------------------
# From the README and the data to the runs

def plan(readme_text):
    """What to run: each row of the delay table at a prompt and in a .cmd
    file, and the runs, launcher runs and schtasks lines of readme_lines.py;
    the NOT RUN lines; and the errors: indented README lines that the data
    neither runs nor lists, and entries of the data that match nothing in
    the README."""
    sections = users_readme.read_sections(readme_text)
    flat_text = users_readme.flat(readme_text)
    rows, errors = users_readme.delay_table(sections)
    not_run, runs = [], []
    for row in rows:
        source = "line %d" % row.number
        typed = (PROGRAM + " " + row.typed_form).rstrip()
        for place, line, waited in ((PROMPT, typed, False), (SCRIPT, for_script(typed), True)):
            runs.append(CmdCase("%s: %s" % (place, line), source, place, [line],
                            Expect(row.argument, row.wait, waited, 0)))

    # Every indented line, by section and text, with its line number.
    indented = {}
    for section in sections:
        for block in users_readme.indented_blocks(section):
            for number, text in block:
                indented.setdefault((section.title, text), number)
    covered = set()

    def stands(section, lines, what):
        """Whether each line is an indented line of section; an error if not."""
        missing = [line for line in lines if (section, line) not in indented]
        if missing:
            errors.append("%s: %s %r, which the README no longer has" % (section, what, missing))
            return False
        covered.update((section, line) for line in lines)
        return True

    for entry in readme_lines.RUNS:
        if entry.quote is not None:
            if users_readme.flat(entry.quote) not in flat_text or not (entry.own_line or entry.lines[0] in entry.quote):
                errors.append("%s no longer says %r" % (entry.section, entry.quote))
                continue
            source = "%s, the text" % entry.section
        elif stands(entry.section, entry.lines, "the run of"):
            source = "line %d" % indented[(entry.section, entry.lines[0])]
        else:
            continue
        desk, settings, crash = APPLETS[entry.applet]
        place, body = entry.place, list(entry.lines)
        if place == readme_lines.PROMPT_IN_SCRIPT:
            place, body = SCRIPT, [for_script(line) for line in body]
        name = "%s%s: %s" % (place, "" if entry.applet == readme_lines.STANDIN else ", " + entry.applet,
                             " / ".join(body))
        runs.append(CmdCase(name, source, place, body,
                        Expect(entry.argument, entry.wait, entry.waited, entry.errorlevel, crash=crash),
                        program=entry.program, echoes=entry.echoes, desk=desk, beside=entry.beside,
                        cd=not entry.beside, settings=settings))

    launcher_cases = []
    for quote, applet, argument, wait, code in readme_lines.LAUNCHER_RUNS:
        if users_readme.flat(quote) not in flat_text:
            errors.append("Exit code no longer says %r" % quote)
            continue
        _, settings, crash = APPLETS[applet]
        launcher_cases.append(LauncherCase("launcher, %s: %s %s" % (applet, PROGRAM, argument), "Exit code, the text",
                                           Expect(argument, wait, None, None, crash=crash), code, settings))

    section, lines, tasks = readme_lines.SCHTASKS
    schtasks = None
    if stands(section, lines, "the schtasks lines"):
        schtasks = SchtasksCase([(indented[(section, line)], line) for line in lines], tasks)
        not_run += ["NOT RUN %s: %s" % (line, readme_lines.SCHEDULER) for line in lines]

    version = users_readme.title_version(readme_text) or "(no version in the title)"
    for section, line, reason in readme_lines.NOT_RUN:
        line = line.replace("@VERSION@", version)
        if stands(section, [line], "the line not run"):
            not_run.append("NOT RUN %s: %s" % (line, reason))
    for section, pattern, reason in readme_lines.NOT_RUN_PATTERNS:
        matched = [key for key in indented if key[0] == section and key not in covered
                   and re.fullmatch(pattern, key[1])]
        if not matched:
            errors.append("%s: the lines not run by the pattern %r match no line of the README" % (section, pattern))
        covered.update(matched)
        not_run += ["NOT RUN %s: %s" % (text, reason) for _, text in matched]
    for (section, text), number in sorted(indented.items(), key=lambda item: item[1]):
        if (section, text) not in covered:
            errors.append("line %d (%s): %r is neither run nor listed as not run in readme_lines.py"
                          % (number, section or "before the first heading", text))

    for quote, reason in readme_lines.UNTESTED_CLAIMS:
        if users_readme.flat(quote) in flat_text:
            not_run.append("NOT RUN %s: %s" % (quote, reason))
        else:
            errors.append("the README no longer says %r (listed as not run)" % quote)
    return rows, runs, launcher_cases, schtasks, not_run, errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readme", required=True, help="the users' README.txt of the build tree")
    parser.add_argument("--exe", required=True, help="deskpulse.exe; its folder holds no desk.cpl")
    parser.add_argument("--standin-dir", required=True, help="the folder of the stand-in desk.cpl")
    parser.add_argument("--recorder-dir", required=True, help="the folder of the recorder schtasks.exe")
    parser.add_argument("--launcher", required=True, help="launcher.exe")
    parser.add_argument("--jobs", type=int, default=min(12, os.cpu_count() or 4))
    parser.add_argument("--only", help="run the cases whose name holds this text")
    options = parser.parse_args()
    missing = harness.missing_tools()
    if missing:
        return harness.cannot_run(missing)

    with open(options.readme, encoding="utf-8") as f:
        readme_text = f.read()
    rows, runs, launcher_cases, schtasks, not_run, errors = plan(readme_text)
    for line in not_run:
        print(line)
    for error in errors:
        print("FAIL  README: " + error)

    env = harness.wine_environment()
    env.pop("DESKPULSE_RECORDER_LOG", None)
    print("WINEPREFIX=%s, %d rows of Delay examples" % (env["WINEPREFIX"], len(rows)))
    # Each job: the checks of a run, and the run.
    jobs = [(run_and_check, run) for run in runs] + [(launch_and_check, case) for case in launcher_cases]
    if schtasks is not None:
        jobs.append((lambda *a: schtasks_and_check(*a, rows), schtasks))
    jobs = [(fn, case) for fn, case in jobs if not options.only or options.only in case.name]

    began = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="deskpulse-readme-")
    results = []
    try:
        problem = harness.relay_only(SLEEP, env, os.path.join(workdir, "reg.txt"))
        if problem:
            return harness.cannot_run("FAIL  " + problem)

        def one(index, job):
            time.sleep(index * STAGGER if index < options.jobs else 0)
            checks, case = job
            return harness.checked(case, checks, case, options, env, workdir, index)

        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
            results = list(pool.map(lambda pair: one(*pair), enumerate(jobs)))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    for result in results:
        harness.report(result, lambda case: case.describe())
    # Each mismatch between the README and readme_lines.py (printed above)
    # is a failed case of its own.
    for error in errors:
        mismatch = harness.Result(types.SimpleNamespace(name="the README against readme_lines.py"))
        mismatch.expect(False, "README", "each line run or listed as not run, as readme_lines.py has it", error)
        results.append(mismatch)
    return harness.end_cases(results, began)


if __name__ == "__main__":
    sys.exit(main())
