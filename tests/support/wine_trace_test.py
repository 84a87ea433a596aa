#!/usr/bin/python3
"""Checks wine_trace.py against lines that Wine 8 and Wine 10 printed.

The files in fixtures/ are excerpts, in their order, of real runs under
WINEDEBUG=+timestamp,+loaddll,trace+deskcpl (with +pid where the name says
so), with Wine 10's desk.cpl in the prefix's C:\\windows\\system32:

  first-run.txt      deskpulse.exe 0, the prefix's first run: Wine's services
                     start in the same output and come first
  cafe-pid-run.txt   deskpulse.exe 1 from a folder "cafe é", whose name Wine
                     writes as \\\\cafe \\00e9 (an escape beside a hex-looking word)
  long-path-run.txt  deskpulse.exe 1 from a folder so deep that Wine cuts its
                     path short ("..." after the quote)
  control-desk.txt   wine control.exe desk.cpl,,3 on a virtual display: every
                     call on the program's main thread, a window handle, the
                     applet's other traced functions

and of runs of deskpulse.exe with the stand-in desk.cpl from a .cmd file
under WINEDEBUG=+pid,+relay, with RelayInclude naming Sleep alone:

  relay-sleep-run.txt  deskpulse.exe 500: the delay's and the hold's Sleep on
                       the main thread, Wine's desktop process (another pid)
                       in between, DLL entry points and window procedures
  relay-fault-run.txt  deskpulse.exe 0 with the applet faulting on the worker:
                       the hold's Sleep never returns

and of the loader's line for a program whose desk.cpl is missing, as Wine 8
and Wine 10 write it:

  import-failure-wine8.txt   err:module:LdrInitializeThunk
  import-failure-wine10.txt  err:module:loader_init

Run it as a script; it prints each failed check with what it wanted and what
it got, and exits non-zero when any failed.
"""

import os
import sys

import checks
import wine_trace
from wine_trace import Call, DllMain, Module, RelayCall

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
APP = "Z:\\work\\wt-desk-cpl\\build\\desk-try\\"
DESK = "C:\\windows\\system32\\desk.cpl"
CPL = 0x10000000

tally = checks.Tally()
equal = tally.equal


def program_calls(pid, main, worker, start_param2, times):
    """The program's five calls: three on the worker, two on the main thread."""
    init, inquire, start, stop, end = times
    return [
        Call(init[0], pid, worker, 0, 1, "CPL_INIT", 0, 0, init[1]),
        Call(inquire[0], pid, worker, 0, 3, "CPL_INQUIRE", 0, 0x403008, inquire[1]),
        Call(start[0], pid, worker, 0, 10, "CPL_STARTWPARMSW", 0, start_param2, start[1]),
        Call(stop[0], pid, main, 0, 6, "CPL_STOP", 0, 0, stop[1]),
        Call(end[0], pid, main, 0, 7, "CPL_EXIT", 0, 0, end[1]),
    ]


# Per fixture: the program and its loader, desk.cpl's load, the calls, DllMain,
# other modules worth naming, and the line numbers left stray.
RUNS = [
    dict(
        file="first-run.txt",
        program="deskpulse.exe",
        loader=Module(438145, None, 0x24, APP + "app\\deskpulse.exe", "native", 0x400000, True, 10),
        desk=Module(438159, None, 0x24, DESK, "builtin", CPL, True, 13),
        calls=program_calls(None, 0x24, 0x100, 0xc50ee0, [
            (438245, 17), (438245, 18), (438245, 19), (439231, 20), (439245, 21)]),
        dll_mains=[DllMain(438241, None, 0x24, CPL, 1, 16), DllMain(439245, None, 0x24, CPL, 0, 22)],
        modules={4: Module(437848, None, 0x50, "C:\\windows\\system32\\winex11.drv", "builtin", None, False, 4)},
        stray=[5, 6, 7, 8],
    ),
    dict(
        file="cafe-pid-run.txt",
        program="deskpulse.exe",
        loader=Module(713487, 0x20, 0x24, APP + "cafe \u00e9\\deskpulse.exe", "native", 0x400000, True, 5),
        desk=Module(713512, 0x20, 0x24, DESK, "builtin", CPL, True, 7),
        calls=program_calls(0x20, 0x24, 0xfc, 0xc50ee0, [
            (713608, 10), (713608, 11), (713608, 12), (714594, 13), (714608, 14)]),
        dll_mains=[DllMain(713602, 0x20, 0x24, CPL, 1, 9), DllMain(714609, 0x20, 0x24, CPL, 0, 15)],
        modules={6: Module(713508, 0x30, 0x34, "C:\\windows\\system32\\uxtheme.dll", "builtin", 0x70D80000, True, 6)},
        stray=[2, 3, 4],
    ),
    dict(
        file="long-path-run.txt",
        program="deskpulse.exe",
        loader=None,  # the cut path ends in "...", not in the program's name
        desk=Module(714842, 0x100, 0x104, DESK, "builtin", CPL, True, 3),
        calls=program_calls(0x100, 0x104, 0x108, 0xc51270, [
            (714920, 5), (714920, 6), (714920, 7), (715919, 8), (715919, 9)]),
        dll_mains=[DllMain(714914, 0x100, 0x104, CPL, 1, 4), DllMain(715920, 0x100, 0x104, CPL, 0, 10)],
        modules={2: Module(714826, 0x100, 0x104,
                           APP + "long\\" + "\\".join(["d" * 60] * 3) + "\\" + "d" * 57 + "...",
                           "native", 0x400000, True, 2)},
        stray=[1],
    ),
    dict(
        file="control-desk.txt",
        program="control.exe",
        loader=Module(479557, 0xfc, 0x100, "C:\\windows\\system32\\control.exe", "builtin", 0x400000, True, 2),
        desk=Module(479665, 0xfc, 0x100, DESK, "builtin", CPL, True, 4),
        calls=[
            Call(479665, 0xfc, 0x100, 0x10020, 1, "CPL_INIT", 0, 0, 6),
            Call(479665, 0xfc, 0x100, 0x10020, 2, "CPL_GETCOUNT", 0, 0, 7),
            Call(479665, 0xfc, 0x100, 0x10020, 3, "CPL_INQUIRE", 0, 0x60f954, 8),
            Call(479666, 0xfc, 0x100, 0x10020, 10, "CPL_STARTWPARMSW", 0, 0x71962c, 9),
            Call(479666, 0xfc, 0x100, 0x10020, 5, "CPL_DBLCLK", 0, 0, 10),
        ],
        dll_mains=[DllMain(479665, 0xfc, 0x100, CPL, 1, 5)],
        modules={
            1: Module(479165, 0x4c, 0x50, "C:\\windows\\system32\\imm32.dll", "builtin", 0x67500000, True, 1),
            3: Module(479570, 0xfc, 0x100,
                      "C:\\windows\\winsxs\\x86_microsoft.windows.common-controls_6595b64144ccf1df"
                      "_6.0.2600.2982_none_deadbeef\\comctl32.dll", "builtin", 0x67BC0000, True, 3),
        },
        stray=[11, 12, 13, 14, 15],
    ),
]

for run in RUNS:
    name = run["file"]
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        lines = f.read().splitlines()
    trace = wine_trace.parse(lines)
    equal(name + ": the program's loader (its main thread)", run["loader"], trace.loader(run["program"]))
    equal(name + ": desk.cpl's load", run["desk"], trace.loader("DESK.CPL"))
    equal(name + ": CPlApplet calls", run["calls"], trace.calls)
    equal(name + ": DllMain calls", run["dll_mains"], trace.dll_mains)
    by_line = {m.line: m for m in trace.modules}
    for line, module in run["modules"].items():
        equal("%s: module on line %d" % (name, line), module, by_line.get(line))
    equal(name + ": stray lines", [(n, lines[n - 1]) for n in run["stray"]],
          [tuple(s) for s in trace.stray])
    equal(name + ": every line is one event or stray", len(lines),
          len(trace.modules) + len(trace.calls) + len(trace.dll_mains) + len(trace.stray))

# Single lines: the prefix without +timestamp or +pid, large tick counts, and
# lines that only look like events.
LINES = [
    ("no timestamp, no pid",
     "0118:trace:deskcpl:CPlApplet hwnd 00000000, command 1, param1 0, param2 0",
     Call(None, None, 0x118, 0, 1, "CPL_INIT", 0, 0, 1)),
    ("pid without timestamp",
     "011c:0124:trace:deskcpl:CPlApplet hwnd 00000000, command 3, param1 0, param2 0x403008",
     Call(None, 0x11c, 0x124, 0, 3, "CPL_INQUIRE", 0, 0x403008, 1)),
    ("a tick count past a day, milliseconds with a leading zero",
     "123456.007:0114:trace:deskcpl:CPlApplet hwnd 00000000, command 6, param1 0x1, param2 0x20",
     Call(123456007, None, 0x114, 0, 6, "CPL_STOP", 1, 0x20, 1)),
    ("a second after boot (1.005 s is not a float's 1004.99... ms)",
     "1.005:0114:trace:deskcpl:CPlApplet hwnd 00000000, command 7, param1 0, param2 0",
     Call(1005, None, 0x114, 0, 7, "CPL_EXIT", 0, 0, 1)),
    ("a command without a name",
     "440.960:0118:trace:deskcpl:CPlApplet hwnd 00000000, command 11, param1 0, param2 0",
     Call(440960, None, 0x118, 0, 11, None, 0, 0, 1)),
    ("a CPlApplet line cut short", "441.944:0114:trace:deskcpl:CPlApplet hwnd 00000000, command 6, param1 0",
     None),
    ("the applet's own window procedure",
     "479.699:00fc:0100:trace:deskcpl:desktop_dialog_proc hwnd 0002006A, msg 0x30, wparam 0x20a0053, lparam 0",
     None),
    ("a loaddll line of another form",
     "437.624:002c:trace:loaddll:build_module Loaded something else", None),
    ("a warning on the applet's channel",
     "440.960:0118:warn:deskcpl:CPlApplet hwnd 00000000, command 1, param1 0, param2 0", None),
]
for what, line, wanted in LINES:
    trace = wine_trace.parse([line])
    events = trace.modules + trace.calls + trace.dll_mains
    equal(what, [wanted] if wanted else [], events)
    equal(what + " (stray)", [] if wanted else [(1, line)], [tuple(s) for s in trace.stray])

# debugstr_w's escapes, as they stand in the trace text.
UNQUOTED = [
    (r'L"C:\\windows\\system32\\desk.cpl"', "C:\\windows\\system32\\desk.cpl"),
    (r'L"C:\\00e9\\cafe"', "C:\\00e9\\cafe"),   # folders named 00e9 and cafe
    (r'L"caf\00e9 \0041"', "caf\u00e9 A"),
    (r'L"say \"hi\"\n"', 'say "hi"\n'),
    (r'L"C:\\dir"...', "C:\\dir..."),
]
for text, wanted in UNQUOTED:
    equal("unquote(%s)" % text, wanted, wine_trace.unquote(text))
for text in ('"plain"', 'L"open', "L"):
    try:
        got = wine_trace.unquote(text)
    except ValueError:
        got = ValueError
    equal("unquote(%s) refused" % text, ValueError, got)

# The relay trace: Sleep's calls and returns, paired on their thread.
SLEEP = ("KERNEL32.Sleep", "KERNELBASE.Sleep")
RELAY_RUNS = [
    ("relay-sleep-run.txt", [
        RelayCall(None, 0x468, 0x59c, "KERNEL32.Sleep", (0x1f5,), 0x4013dd, 0, 11, 12),
        RelayCall(None, 0x468, 0x59c, "KERNEL32.Sleep", (0x3e8,), 0x401414, 0, 13, 18),
    ]),
    ("relay-fault-run.txt", [
        RelayCall(None, 0x610, 0x5d4, "KERNEL32.Sleep", (1,), 0x4013dd, 0, 5, 6),
        RelayCall(None, 0x610, 0x5d4, "KERNEL32.Sleep", (0x3e8,), 0x401414, None, 7, None),
    ]),
]
for name, wanted in RELAY_RUNS:
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        lines = f.read().splitlines()
    equal(name + ": Sleep calls", wanted, wine_trace.relay_calls(lines, SLEEP))
    # DLL entry points, TLS callbacks and window procedures are no calls.
    equal(name + ": every relayed call", wanted, wine_trace.relay_calls(lines))

RELAY_LINES = [
    ("no pid", ["059c:Call KERNEL32.Sleep(000001f5) ret=004013dd",
                "059c:Ret  KERNEL32.Sleep() retval=00000000 ret=004013dd"],
     None, [RelayCall(None, None, 0x59c, "KERNEL32.Sleep", (0x1f5,), 0x4013dd, 0, 1, 2)]),
    ("a time stamp, two arguments, no return",
     ["1234.005:0020:0024:Call KERNEL32.WaitForSingleObject(00000024,ffffffff) ret=00401200"],
     None, [RelayCall(1234005, 0x20, 0x24, "KERNEL32.WaitForSingleObject", (0x24, 0xffffffff), 0x401200,
                      None, 1, None)]),
    ("no arguments", ["0024:Call KERNEL32.GetTickCount() ret=00401200",
                      "0024:Ret  KERNEL32.GetTickCount() retval=0001e240 ret=00401200"],
     None, [RelayCall(None, None, 0x24, "KERNEL32.GetTickCount", (), 0x401200, 123456, 1, 2)]),
    ("nested on one thread, another thread in between", [
        "0020:0024:Call KERNEL32.Sleep(00000001) ret=00401000",
        "0020:0028:Call KERNEL32.Sleep(00000002) ret=00401000",
        "0020:0024:Call KERNELBASE.Sleep(00000001) ret=7b600010",
        "0020:0024:Ret  KERNELBASE.Sleep() retval=00000000 ret=7b600010",
        "0020:0024:Ret  KERNEL32.Sleep() retval=00000000 ret=00401000"],
     SLEEP, [RelayCall(None, 0x20, 0x24, "KERNEL32.Sleep", (1,), 0x401000, 0, 1, 5),
             RelayCall(None, 0x20, 0x28, "KERNEL32.Sleep", (2,), 0x401000, None, 2, None),
             RelayCall(None, 0x20, 0x24, "KERNELBASE.Sleep", (1,), 0x7b600010, 0, 3, 4)]),
    ("a return of another function or caller closes nothing", [
        "0024:Call KERNEL32.Sleep(00000001) ret=00401000",
        "0024:Ret  KERNEL32.SleepEx() retval=00000000 ret=00401000",
        "0024:Ret  KERNEL32.Sleep() retval=00000000 ret=00409999"],
     None, [RelayCall(None, None, 0x24, "KERNEL32.Sleep", (1,), 0x401000, None, 1, None)]),
    ("the same return in another process closes nothing", [
        "0020:0024:Call KERNEL32.Sleep(00000001) ret=00401000",
        "0030:0024:Ret  KERNEL32.Sleep() retval=00000000 ret=00401000"],
     None, [RelayCall(None, 0x20, 0x24, "KERNEL32.Sleep", (1,), 0x401000, None, 1, None)]),
    ("other functions left out", ["0024:Call KERNEL32.SleepEx(00000001,00000000) ret=00401000"], SLEEP, []),
    ("a call cut short", ["0020:0024:Call KERNEL32.Sleep(000001"], None, []),
    ("behind other text on the line", ["Z:\\>0020:0024:Call KERNEL32.Sleep(00000001) ret=00401000"], None, []),
]
for what, lines, functions, wanted in RELAY_LINES:
    equal("relay: " + what, wanted, wine_trace.relay_calls(lines, functions))

# The loader's line for a program without its desk.cpl, as each Wine
# writes it (deskpulse.exe alone in a folder, WINEDEBUG=+pid), and lines
# that are not it.
ALONE = "Z:\\tmp\\deskpulse-alone\\deskpulse.exe"
for name in ("import-failure-wine8.txt", "import-failure-wine10.txt"):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        equal(name + ": the import failure", (ALONE, 0xC0000135), wine_trace.import_failure(f))
IMPORT_LINES = [
    ("another status", ['0020:0024:err:module:loader_init Importing dlls for L"C:\\a.exe" failed, status c0000142'],
     ("C:\\a.exe", 0xC0000142)),
    ("no pid, CRLF", ['0024:err:module:LdrInitializeThunk Importing dlls for L"C:\\a.exe" failed, status c0000135\r\n'],
     ("C:\\a.exe", 0xC0000135)),
    ("import_dll's line alone", ['0020:0024:err:module:import_dll Library desk.cpl (which is needed by L"C:\\a.exe")'
                                 ' not found'], None),
    ("another function", ['0020:0024:err:module:load_dll Importing dlls for L"C:\\a.exe" failed, status c0000135'],
     None),
    ("a warning, not an error",
     ['0020:0024:warn:module:loader_init Importing dlls for L"C:\\a.exe" failed, status c0000135'], None),
    ("cut short", ['0020:0024:err:module:loader_init Importing dlls for L"C:\\a.exe" failed, status c00001'], None),
]
for what, lines, wanted in IMPORT_LINES:
    equal("import failure: " + what, wanted, wine_trace.import_failure(lines))

sys.exit(tally.end())
