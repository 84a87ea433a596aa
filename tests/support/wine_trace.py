"""Reads Wine's debug output for runs of the program with the platform's desk.cpl.

The runs set WINEDEBUG=+timestamp,+loaddll,trace+deskcpl, and +pid when the
output must tell processes apart. Each line then starts with a prefix:

    [SECONDS.MMM:][PID:]TID:CLASS:CHANNEL:FUNCTION MESSAGE

for instance (Wine 8 with Wine 10's desk.cpl in C:\\windows\\system32):

    440.400:0114:trace:loaddll:build_module Loaded L"C:\\\\windows\\\\system32\\\\desk.cpl" at 10000000: builtin
    440.456:0114:trace:deskcpl:DllMain instance 10000000, reason 1, reserved 0021FD24
    440.960:0118:trace:deskcpl:CPlApplet hwnd 00000000, command 1, param1 0, param2 0
    443.722:0128:0130:trace:deskcpl:CPlApplet hwnd 00000000, command 3, param1 0, param2 0x403008

The time is Wine's tick count (milliseconds since the machine booted), the
ids are hexadecimal. Every thread and process id is unique within one
wineserver, so a thread id names one thread even without +pid; +pid adds the
process, which is the only way to tell which process a line came from when
Wine's own services (started by the first run on a prefix) write to the same
output. The program's main thread is the one that loaded its .exe.

parse() turns such output into events: modules loaded and unloaded, the
applet's DllMain and CPlApplet calls, and every other line as stray.

import_failure() finds the loader's line for a program that could not
start for want of a DLL, in either Wine's form.

relay_calls() reads the relay trace instead (WINEDEBUG=+relay, +pid when
processes share the output): with the registry value
HKCU\\Software\\Wine\\Debug\\RelayInclude naming a few functions, Wine writes
a line when one of them is called and another when it returns, after the
same prefix:

    0164:0168:Call KERNEL32.Sleep(000001f5) ret=004013dd
    0164:0168:Ret  KERNEL32.Sleep() retval=00000000 ret=004013dd

the arguments as 32-bit hex words, ret= the caller's return address. Under
+relay Wine also writes the calls of DLL entry points, TLS callbacks and
window procedures ("Call PE DLL (...)", "Call window proc ..."), whatever
RelayInclude says; they name no DLL.function and are left out.
"""

import re
from typing import Iterable, List, NamedTuple, Optional, Tuple

COMMAND_NAMES = {
    1: "CPL_INIT", 2: "CPL_GETCOUNT", 3: "CPL_INQUIRE", 4: "CPL_SELECT",
    5: "CPL_DBLCLK", 6: "CPL_STOP", 7: "CPL_EXIT", 8: "CPL_NEWINQUIRE",
    9: "CPL_STARTWPARMSA", 10: "CPL_STARTWPARMSW",
}

PREFIX = re.compile(
    r"(?:(?P<sec>\d+)\.(?P<ms>\d{3}):)?(?:(?P<pid>[0-9a-f]{4,8}):)?(?P<tid>[0-9a-f]{4,8}):"
    r"(?P<cls>trace|fixme|warn|err):(?P<channel>[^:\s]+):(?P<function>\S+) (?P<message>.*)")
LOADED = re.compile(r'Loaded (?P<path>L".*"(?:\.\.\.)?) at (?P<base>[0-9A-Fa-f]+): (?P<kind>native|builtin)')
UNLOADED = re.compile(r'Unloaded module (?P<path>L".*"(?:\.\.\.)?) : (?P<kind>native|builtin)')
CALL = re.compile(r"hwnd (?P<hwnd>[0-9A-Fa-f]+), command (?P<command>\d+), "
                  r"param1 (?P<param1>0|0x[0-9a-f]+), param2 (?P<param2>0|0x[0-9a-f]+)")
DLLMAIN = re.compile(r"instance (?P<instance>[0-9A-Fa-f]+), reason (?P<reason>\d+), "
                     r"reserved (?P<reserved>[0-9A-Fa-f]+)")
# debugstr_w's escapes: \\ \" \n \r \t, and \XXXX (four hex digits) for the rest.
ESCAPE = re.compile(r'\\(?:([\\"])|([nrt])|([0-9a-fA-F]{4}))')


class Module(NamedTuple):
    """A +loaddll line: a module loaded (or, with loaded False, unloaded)."""
    time_ms: Optional[int]
    pid: Optional[int]
    tid: int
    path: str            # a Windows path with single backslashes; ends in ... if Wine cut it
    kind: str            # "native" or "builtin"
    base: Optional[int]  # the load address; None for an unload
    loaded: bool
    line: int            # 1-based line number in the output


class Call(NamedTuple):
    """One CPlApplet call as the applet traced it on entry."""
    time_ms: Optional[int]
    pid: Optional[int]
    tid: int
    hwnd: int
    command: int
    name: Optional[str]  # CPL_INIT... for the commands 1 to 10
    param1: int
    param2: int
    line: int


class DllMain(NamedTuple):
    """The applet's DllMain: reason 1 when it is loaded, 0 when unloaded."""
    time_ms: Optional[int]
    pid: Optional[int]
    tid: int
    instance: int
    reason: int
    line: int


class Stray(NamedTuple):
    """Any other line: another channel, another function of the applet, Wine's own notes."""
    line: int
    text: str


class Trace(NamedTuple):
    modules: List[Module]
    calls: List[Call]
    dll_mains: List[DllMain]
    stray: List[Stray]

    def loader(self, name: str) -> Optional[Module]:
        """The first load of the module whose file name is `name` (any case): its
        pid and tid name the process and the thread that loaded it; for the
        program's .exe that thread is the main thread. A path that Wine cut
        short (about 290 characters and more) matches no name."""
        name = name.lower()
        for module in self.modules:
            if module.loaded and module.path.rsplit("\\", 1)[-1].lower() == name:
                return module
        return None


def unquote(text: str) -> str:
    """The string that debugstr_w printed as L"...": a long one that it cut
    short, printed as L"..."..., comes back with ... at its end."""
    cut = text.endswith('"...')
    if cut:
        text = text[:-3]
    if not (text.startswith('L"') and text.endswith('"') and len(text) >= 3):
        raise ValueError("not a debugstr_w string: %r" % text)

    def one(match):
        quoted, control, code = match.groups()
        if quoted:
            return quoted
        if control:
            return {"n": "\n", "r": "\r", "t": "\t"}[control]
        return chr(int(code, 16))
    return ESCAPE.sub(one, text[2:-1]) + ("..." if cut else "")


def parse(lines: Iterable[str]) -> Trace:
    """Events from Wine's output, given as lines (a file object or a list)."""
    trace = Trace([], [], [], [])
    for number, raw in enumerate(lines, 1):
        text = raw.rstrip("\r\n")
        event = _event(number, text)
        if isinstance(event, Module):
            trace.modules.append(event)
        elif isinstance(event, Call):
            trace.calls.append(event)
        elif isinstance(event, DllMain):
            trace.dll_mains.append(event)
        else:
            trace.stray.append(Stray(number, text))
    return trace


def _event(number, text):
    prefix = PREFIX.fullmatch(text)
    if not prefix:
        return None
    p = prefix.groupdict()
    when = int(p["sec"]) * 1000 + int(p["ms"]) if p["sec"] is not None else None
    pid = int(p["pid"], 16) if p["pid"] is not None else None
    tid = int(p["tid"], 16)
    channel, function, message = p["channel"], p["function"], p["message"]
    if p["cls"] == "trace" and channel == "loaddll":
        match = LOADED.fullmatch(message) or UNLOADED.fullmatch(message)
        if match:
            base = match.groupdict().get("base")
            return Module(when, pid, tid, unquote(match["path"]), match["kind"],
                          int(base, 16) if base else None, base is not None, number)
    if p["cls"] == "trace" and channel == "deskcpl" and function == "CPlApplet":
        match = CALL.fullmatch(message)
        if match:
            command = int(match["command"])
            return Call(when, pid, tid, int(match["hwnd"], 16), command, COMMAND_NAMES.get(command),
                        int(match["param1"], 16), int(match["param2"], 16), number)
    if p["cls"] == "trace" and channel == "deskcpl" and function == "DllMain":
        match = DLLMAIN.fullmatch(message)
        if match:
            return DllMain(when, pid, tid, int(match["instance"], 16), int(match["reason"]), number)
    return None


# The loader's line for a program whose DLLs it could not import, written
# from LdrInitializeThunk by Wine 8 and from loader_init by Wine 10.
IMPORT_FAILED = re.compile(r'(?:(?P<pid>[0-9a-f]{4,8}):)?(?P<tid>[0-9a-f]{4,8}):err:module:'
                           r'(?:LdrInitializeThunk|loader_init) Importing dlls for (?P<path>L".*") failed, '
                           r'status (?P<status>[0-9a-f]{8})')


def import_failure(lines: Iterable[str]) -> Optional[Tuple[str, int]]:
    """The program and the status of the first line in lines where Wine's
    loader says it could not import a program's DLLs, or None."""
    for raw in lines:
        match = IMPORT_FAILED.search(raw.rstrip("\r\n"))
        if match and match.end() == len(raw.rstrip("\r\n")):
            return unquote(match["path"]), int(match["status"], 16)
    return None


RELAY = re.compile(
    r"(?:(?P<sec>\d+)\.(?P<ms>\d{3}):)?(?:(?P<pid>[0-9a-f]{4,8}):)?(?P<tid>[0-9a-f]{4,8}):"
    r"(?:Call (?P<called>\w+\.\w+)\((?P<args>(?:[0-9a-f]{8}(?:,[0-9a-f]{8})*)?)\)"
    r"|Ret  (?P<returned>\w+\.\w+)\(\) retval=(?P<result>[0-9a-f]{8})) ret=(?P<caller>[0-9a-f]{8})")


class RelayCall(NamedTuple):
    """One relayed call: its function as Wine names it (KERNEL32.Sleep), its
    arguments, the caller's return address, and what it returned (None when
    the output has no return line for it: it was still running when the
    output ended, or its thread or process ended inside it)."""
    time_ms: Optional[int]
    pid: Optional[int]
    tid: int
    function: str
    args: Tuple[int, ...]
    caller: int
    result: Optional[int]
    line: int                   # 1-based line number of the call
    return_line: Optional[int]  # and of its return


def relay_calls(lines: Iterable[str], functions: Optional[Iterable[str]] = None) -> List[RelayCall]:
    """The relayed calls in the output (given as lines), in the order they
    were made, of the named functions only when functions is given. A
    return line closes the latest call still open on its thread that has the
    same function and caller; calls nest on a thread, never cross."""
    wanted = set(functions) if functions is not None else None
    calls = []
    open_calls = {}  # (pid, tid) -> indices into calls, innermost last
    for number, raw in enumerate(lines, 1):
        match = RELAY.fullmatch(raw.rstrip("\r\n"))
        if not match:
            continue
        function = match["called"] or match["returned"]
        if wanted is not None and function not in wanted:
            continue
        when = int(match["sec"]) * 1000 + int(match["ms"]) if match["sec"] is not None else None
        pid = int(match["pid"], 16) if match["pid"] is not None else None
        tid = int(match["tid"], 16)
        caller = int(match["caller"], 16)
        stack = open_calls.setdefault((pid, tid), [])
        if match["called"]:
            args = tuple(int(word, 16) for word in match["args"].split(",")) if match["args"] else ()
            stack.append(len(calls))
            calls.append(RelayCall(when, pid, tid, function, args, caller, None, number, None))
            continue
        for depth in range(len(stack) - 1, -1, -1):
            call = calls[stack[depth]]
            if call.function == function and call.caller == caller:
                calls[stack[depth]] = call._replace(result=int(match["result"], 16), return_line=number)
                del stack[depth:]
                break
    return calls
