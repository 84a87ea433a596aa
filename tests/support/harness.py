"""The shared harness of the drivers that run Windows programs under Wine.

Every driver (tests/wine, tests/users_readme) keeps its own table of cases and its
own checks (those of the runs against real applets, which the demo shares,
are in realapplet.py), and takes the rest from here: the Wine
environment, starting a program with its output in files, finding and
stopping the Windows processes of one run, the checks that every applet
record shares, and the report. The record itself is read by record.py
beside this file, Wine's debug output by wine_trace.py.

Wine's settings come from the environment: CTest gives every Wine test the
tree's settings (tests/support/wine.sh env), and the wine_up fixture has
started the tree's wineserver before. A driver run by hand needs the same,
e.g. `eval "$(sh tests/support/wine.sh env | sed 's/^/export /')"` and
`sh tests/support/wine.sh up`.

    python3 harness.py launch LAUNCHER PROGRAM ARGUMENT_TEXT

runs PROGRAM under Wine with the exact command line "deskpulse.exe
ARGUMENT_TEXT" through the launcher, in this process, with its output where
this process has it (for the tools; see tools/tree.sh).

Wine's output always goes to a file, never to a pipe: Wine's background
services inherit the pipe and the reader would wait forever.

Python 3 standard library only.
"""
import contextlib
import os
import runpy
import shutil
import signal
import subprocess
import sys
import time

import checks
import program_facts
import record

HOLD_MS = float(program_facts.HOLD_MS)
EARLY_MS = 0.5       # ms a wait may seem short by, between Sleep's clock and the record's
LATE_MS = 500.0      # ms of start-up, scheduling and Wine overhead allowed on top of a wait
WINE_START_S = 10.0  # s a Wine process may take to start and end, beyond the program's own time
KILL_GRACE_S = 15.0  # s past a run's limit before the harness kills it
# ms the new worker may take to run its first code after CreateThread
# returns: 32 ms seen beside stress-ng at the core count (make soak).
WORKER_START_MS = 50.0
# How far CPL_STOP - CPL_INIT may stray from the hold. Short: CPL_INIT comes
# after the hold began, by the worker's start and its CoInitialize (47 ms
# seen under load); where a record has the worker's thread start, the hold
# is measured from there instead. Long: the main thread's wake-up from Sleep on a loaded
# machine. A hold the tests were not told of lands clearly outside rather
# than on a bound: HOLD_LATE_MS stays well below the 500 ms of 1500 for 1000,
# HOLD_EARLY_MS below the 100 ms of 900.
HOLD_EARLY_MS = WORKER_START_MS
HOLD_LATE_MS = 250.0

HERE = os.path.dirname(os.path.abspath(__file__))

# The settings that each driver's applet reads; a driver sets its own per run,
# and none leaks in from the caller's environment.
APPLET_SETTING_PREFIXES = ("DESKPULSE_STANDIN_", "DESKPULSE_ADAPTER_")


def windows_path(path):
    """The Windows name of a Unix path through Wine's Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def slug(name):
    """A file name made from a case name."""
    return "".join(c if c.isalnum() else "_" for c in name)


def missing_tools(*tools):
    """A message naming the first tool not on PATH, or None."""
    for tool in ("wine", "wineserver") + tools:
        if shutil.which(tool) is None:
            return "%s not found: install what build-support/install-deps.sh lists" % tool
    return None


# A driver that cannot run at all reports one failed case and its status.
cannot_run = checks.cannot_run


def release_files(source_dir):
    """The release's files in order, as File records (name, component, guid),
    read from build-support/release/files.txt by the build's own reader."""
    reader = os.path.join(source_dir, "build-support", "release", "release_files.py")
    reader_globals = runpy.run_path(reader)
    try:
        return reader_globals["read"]()
    except SystemExit as error:   # a list it cannot read: the script cannot run
        raise SystemExit(cannot_run(str(error)))


def wine_settings(prefix):
    """Wine's settings for a run in prefix, as tests/support/wine.sh env
    prints them (the one place that writes them), as {name: value}."""
    env = dict(os.environ, DESKPULSE_WINE_PREFIX=prefix)
    printed = subprocess.run(["sh", os.path.join(HERE, "wine.sh"), "env"], env=env, check=True,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in printed.splitlines())


# What no Wine run gets from the caller's environment, as wine-settings.sh
# applies Wine's settings: an X display (only the runs that start their own
# set one) and TMPDIR (Debian 13's Wine 10 aborts whenever it is set).
NOT_FOR_WINE = ("DISPLAY", "WAYLAND_DISPLAY", "TMPDIR")


def wine_environment(**settings):
    """The environment for a Wine run: the caller's, which must hold the
    tree's Wine settings, without any applet settings, X display or TMPDIR
    (as wine-settings.sh applies them), plus settings (name=value)."""
    env = dict(os.environ)
    if not env.get("WINEPREFIX"):
        raise SystemExit(cannot_run("WINEPREFIX is not set: run this through ctest, or take the tree's settings "
                                    "from tests/support/wine.sh env"))
    for name in list(env):
        if name.startswith(APPLET_SETTING_PREFIXES) or name in NOT_FOR_WINE:
            del env[name]
    env.update({name: str(value) for name, value in settings.items()})
    return env


class Result:
    """The outcome of one case: failures as (what, wanted, came), the
    program's output and the applet's record."""

    def __init__(self, case):
        self.case = case
        self.failures = []
        self.output = ""
        self.text = ""
        self.summary = ""   # one line of figures for the report, when the driver has them

    def expect(self, ok, what, wanted, came):
        if not ok:
            self.failures.append((what, wanted, came))
        return ok

    def guard(self, run_checks, *args):
        """Runs run_checks(*args); an error in them (a broken record, say)
        fails the case instead of the whole driver."""
        try:
            run_checks(*args)
        except Exception as error:  # noqa: BLE001  (any error is the case's failure)
            self.expect(False, "the checks to run to their end", "no error", "%s: %s" % (type(error).__name__, error))


def checked(case, run_checks, *args):
    """The Result of case, with run_checks(result, *args) run on it under
    Result.guard."""
    result = Result(case)
    result.guard(run_checks, result, *args)
    return result


def program_command_line(argument_text):
    """The exact command line "deskpulse.exe ARGUMENT_TEXT" (bytes), just
    "deskpulse.exe" for an empty text."""
    return b"deskpulse.exe" + (b" " + argument_text if argument_text else b"")


def launcher_command(launcher, program, raw, timeout_s=None, wide=False):
    """The command that starts program through the launcher with the exact
    command line raw (bytes), ended by the launcher after timeout_s (never
    when None). wide: raw is UTF-8, and the launcher hands it over in
    Unicode (CreateProcessW), as Windows starts programs."""
    limit = ["--timeout-ms", str(int(timeout_s * 1000))] if timeout_s is not None else []
    return ["wine", launcher] + limit + (["--wide"] if wide else []) + [windows_path(program), "hex:" + raw.hex()]


def start(command, env, out, err=None, stdin=None):
    """Starts command with its standard output in the file out and its
    standard error in the file err (with the output when err is None),
    reading the file stdin (nothing when None). Gives the Popen, without
    waiting: for drivers that watch a run while it goes on."""
    with contextlib.ExitStack() as files:
        sink = files.enter_context(open(out, "wb"))
        errors = files.enter_context(open(err, "wb")) if err is not None else subprocess.STDOUT
        source = files.enter_context(open(stdin, "rb")) if stdin is not None else subprocess.DEVNULL
        return subprocess.Popen(command, stdin=source, stdout=sink, stderr=errors, env=env)


def run(command, env, out, timeout_s):
    """Runs command with its output in the file out, killing it timeout_s
    plus a grace after its start. Gives (status, wall seconds, killed)."""
    began = time.monotonic()
    killed = False
    child = start(command, env, out)
    try:
        status = child.wait(timeout=timeout_s + KILL_GRACE_S)
    except subprocess.TimeoutExpired:
        child.kill()
        status = child.wait()
        killed = True
    return status, time.monotonic() - began, killed


def file_system_view(pid="self"):
    """What tells the file system that process pid sees: its root folder
    and its mount namespace, as (device, inode) pairs."""
    root, mounts = os.stat("/proc/%s/root" % pid), os.stat("/proc/%s/ns/mnt" % pid)
    return (root.st_dev, root.st_ino), (mounts.st_dev, mounts.st_ino)


def processes(**environment):
    """(pid, name, command line) of every process that sees the file system
    as this one does and whose environment holds every NAME=value given.
    The name is /proc/PID/comm: for a Windows program Wine's name of its
    executable, cut to 15 characters. A process under another root or in
    another mount namespace (a tree in a chroot that has this tree's folder
    mounted at the same path, say) may carry the same paths in its
    environment, but they name other files, another wineserver and its
    desktop: it is never one of this tree's."""
    wanted = {("%s=%s" % pair).encode() for pair in environment.items()}
    own = file_system_view()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                variables = set(f.read().split(b"\0"))
            if not wanted <= variables or file_system_view(entry) != own:
                continue
            with open("/proc/%s/comm" % entry, "rb") as f:
                name = f.read().rstrip(b"\n").decode("utf-8", "replace")
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            continue  # gone meanwhile
        found.append((int(entry), name, command))
    return found


def wine_processes(image, **environment):
    """The Unix ids of the running Windows processes of the program image
    (deskpulse.exe, say) whose environment holds every NAME=value given:
    Wine names each process after its executable, and a Windows program
    keeps the Unix environment of the wine command that began its process
    tree, whatever cmd.exe sets inside. Give the run's WINEPREFIX and a
    variable of that run's own: other trees and runs start the same program
    at the same time."""
    return [pid for pid, name, _ in processes(**environment) if name == image[:15]]


def stop_processes(pids, seconds=WINE_START_S):
    """Kills the processes pids (SIGKILL) and waits, at most seconds, until
    each is gone or a zombie. Gives those still alive at the end."""
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + seconds
    while True:
        alive = [pid for pid in pids if _alive(pid)]
        if not alive or time.monotonic() >= deadline:
            return alive
        time.sleep(0.05)


def _alive(pid):
    """Whether pid is a process that has not ended (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            state = f.read().rsplit(b")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in (b"Z", b"X")


# Sleep as Wine's relay trace names it, and where the prefix's registry
# keeps the functions the trace is limited to.
SLEEP = ("KERNEL32.Sleep", "KERNELBASE.Sleep")
RELAY_KEY = "HKCU\\Software\\Wine\\Debug"


def relay_only(functions, env, out):
    """Limits Wine's relay trace (WINEDEBUG=+relay) to functions, in the
    prefix's registry; out takes reg's output. Gives an error text, or None."""
    status, _, killed = run(["wine", "reg", "add", RELAY_KEY, "/v", "RelayInclude", "/t", "REG_SZ",
                             "/d", ";".join(functions), "/f"], env, out, WINE_START_S)
    if status != 0 or killed:
        return "wine reg add %s RelayInclude: status %s: %s" % (RELAY_KEY, status, read_output(out))
    return None


def read_output(path):
    """The text of an output file, with Windows' CRLF line ends made LF."""
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r\n", "\n")
    except OSError:
        return ""


def launcher_exit_code(output):
    """The whole exit code that the launcher printed, or None."""
    printed = [line for line in output.splitlines() if line.startswith("exit code: ")]
    return int(printed[-1].split()[2]) if printed else None


def check_launcher_exit(result, status, wanted=0):
    """The exit code through the launcher, which prints it whole (a Unix
    status keeps only its low byte)."""
    code = launcher_exit_code(result.output)
    result.expect(code == wanted, "exit code (launcher)", wanted,
                 code if code is not None else "none printed: %r" % result.output)
    if code == wanted:
        result.expect(status == wanted & 0xFF, "exit status of the launcher (low byte)", wanted & 0xFF, status)
    return code


def check_load(result, events, dll, exe, raw=None):
    """The record's first line: the applet loaded on the main thread, from
    dll (a Unix path), into exe, and with the command line raw (bytes) when
    given. Gives the load event, or None when the record has none first."""
    check = result.expect
    load = record.first(events, "load")
    if not check(load is not None and events[0] is load and load.main, "first record line",
                 "a load line of the main thread", events[0].line if events else "empty record"):
        return None
    wanted_dll = windows_path(dll)
    came = load.fields.get("dll", "")
    check(came.lower() == wanted_dll.lower(), "desk.cpl loaded from", wanted_dll, came)
    came = load.fields.get("exe", "")
    check(came.lower() == windows_path(exe).lower(), "program run", windows_path(exe), came)
    if raw is not None:
        wanted = raw.decode("latin-1")
        came = record.unescape(load.fields.get("cmdline", ""))
        check(came == wanted, "command line the program got", repr(wanted), repr(came))
    return load


def check_start_text(result, start_call):
    """CPL_STARTWPARMSW carries the wide start text: its code units, the
    terminating zero included."""
    wanted = program_facts.start_text_units()
    came = start_call.fields.get("units")
    result.expect(came == wanted, "start text code units", wanted, came)


def check_hold(result, hold, lag=0.0, since="CPL_INIT"):
    """CPL_STOP - since (CPL_INIT, or the worker's start), hold ms, within the
    hold's own bounds, widened by lag ms for clocks that lag (a tick count)."""
    low, high = HOLD_MS - HOLD_EARLY_MS - lag, HOLD_MS + HOLD_LATE_MS + lag
    result.expect(low <= hold <= high, "CPL_STOP - %s (the hold, HOLD_MS = %d in program_facts.py)" % (since, HOLD_MS),
                 "%g .. %g ms" % (low, high), "%.3f ms" % hold)


def report(result, describe=None, show=False):
    """Prints PASS or FAIL with the case's name and summary; for a failure
    what each failed check wanted and got, describe's lines (the case's
    settings), the output and the record."""
    name = result.case.name
    summary = " (%s)" % result.summary if result.summary else ""
    if not result.failures:
        print("PASS  %s%s" % (name, summary))
        if show and result.text:
            record.show(result.text)
        return
    print("FAIL  %s%s" % (name, summary))
    for line in describe(result.case) if describe else ():
        print("      " + line)
    for what, wanted, came in result.failures:
        print("      %s: wanted %s, came %s" % (what, wanted, came))
    for title, text in (("output", result.output), ("record", result.text)):
        if text.strip():
            print("      %s:" % title)
            for line in text.splitlines():
                print("        " + line)


def end_cases(results, began):
    """Prints how many cases ran and for how long, then the one tally of
    them (checks.finish), and gives the exit status: 1 when a case failed."""
    failed = sum(1 for result in results if result.failures)
    print("%d cases in %.1f s" % (len(results), time.monotonic() - began))
    return checks.finish(len(results) - failed, failed)


def main(argv):
    if len(argv) != 5 or argv[1] != "launch":
        sys.stderr.write("usage: harness.py launch LAUNCHER PROGRAM ARGUMENT_TEXT\n")
        return 2
    _, _, launcher, program, text = argv
    command = launcher_command(launcher, program, program_command_line(os.fsencode(text)))
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
