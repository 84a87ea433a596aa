#!/usr/bin/python3
"""Reads the record that the test applets write (the stand-in desk.cpl,
standin.c, and the adapter over a real applet, adapter.c; the writer is
applet_record.c and the format is described in applet_record.h, all beside
this file) and shows it for people, or gives the measured times of a run.

    python3 record.py show RECORD [EXIT_CODE]
    python3 record.py figures RECORD

show prints what the applet saw, one line per CPlApplet call with its time and
thread, then the timings of the run and, when given, the exit code (for
tools/run.sh). figures prints the run's measured times, one "name value"
line each (for tools/measure.sh; see figures()). The drivers and the harness
import this module to parse records and time runs.

The delay is worked out in one place, delay_of_command_line(), by the
reader's exact model (reader_model.py beside this file, held bit for bit
against the program's own reader by the differential test in
tests/reader/model), so that every argument the program accepts gives the
delay the program waits. This folder is on PYTHONPATH (CTest sets it for
every test; tools/tree.sh for the tools). Python 3 standard library only.
"""
import re
import sys

import reader_model

# "<ms> ms  thread 0x<tid> <main|other>  <event> <details>"
_LINE = re.compile(r"^\s*(?P<t>\d+\.\d{3}) ms\s+thread (?P<tid>0x[0-9a-fA-F]+) (?P<role>main|other)\s+"
                   r"(?P<event>[a-z]+)(?:\s+(?P<rest>.*))?$")
# "CPL_INIT (1) key=value ..."
_CALL = re.compile(r"^(?P<name>\w+) \((?P<msg>\d+)\)(?P<rest>.*)$")
# key=value, key="quoted value"
_FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')
_ESCAPE = re.compile(r'\\(u[0-9a-fA-F]{4}|x[0-9a-fA-F]{2}|.)')


def printable(text):
    """Shows control characters and non-ASCII as \\xHH (or \\uXXXX)."""
    return "".join(c if " " <= c < "\x7f" else "\\x%02x" % ord(c) if ord(c) < 256 else "\\u%04x" % ord(c)
                   for c in text)


def unescape(text):
    """Undoes the escapes of the text= and cmdline= fields; gives a str whose
    code points are the UTF-16 units or the bytes."""
    def one(match):
        code = match.group(1)
        if len(code) > 1:
            return chr(int(code[1:], 16))
        return code
    return _ESCAPE.sub(one, text)


class Event:
    """One record line: t (ms since load), tid, main (the loading thread?),
    event (load, attach, call, return, leave, detach; the adapter's answer,
    send and real), name and msg for the lines that name a message, fields
    (key to value; quoted values without their quotes, still escaped), line
    (as written)."""

    def __init__(self, t, tid, main, event, name, msg, fields, line):
        self.t, self.tid, self.main, self.event = t, tid, main, event
        self.name, self.msg, self.fields, self.line = name, msg, fields, line

    def number(self, key):
        """A field as an unsigned 32-bit number (hexadecimal behind 0x)."""
        value = self.fields[key]
        return int(value, 16) if value.lower().startswith("0x") else int(value) & 0xFFFFFFFF

    def signed(self, key):
        value = self.number(key)
        return value - (1 << 32) if value >= 1 << 31 else value

    def __repr__(self):
        return self.line


def parse(text):
    """Gives (events, stray lines) of a record's text."""
    events, stray = [], []
    for line in text.splitlines():
        match = _LINE.match(line)
        if not match:
            if line.strip():
                stray.append(line)
            continue
        rest = match.group("rest") or ""
        name = msg = None
        call = _CALL.match(rest)  # calls and returns, and other lines that name a message
        if call:
            name, msg, rest = call.group("name"), int(call.group("msg")), call.group("rest")
        fields = {}
        for key, value in _FIELD.findall(rest):
            fields[key] = value[1:-1] if value.startswith('"') else value
        events.append(Event(float(match.group("t")), int(match.group("tid"), 16), match.group("role") == "main",
                            match.group("event"), name, msg, fields, line))
    return events, stray


def calls(events):
    """The calls in order, each paired with its return event (or None)."""
    pairs, open_calls = [], {}
    for event in events:
        if event.event == "call":
            pair = [event, None]
            pairs.append(pair)
            open_calls[event.tid] = pair
        elif event.event == "return" and event.tid in open_calls:
            open_calls.pop(event.tid)[1] = event
    return [tuple(pair) for pair in pairs]


def first(events, kind, name=None, tid=None):
    for event in events:
        if event.event == kind and (name is None or event.name == name) and (tid is None or event.tid == tid):
            return event
    return None


# The stand-in keeps at most this many bytes of the command line; a longer one
# was cut short and gives no delay.
RECORDED_COMMAND_LINE = 1024


def delay_of_command_line(command_line):
    """The delay in ms that a process with this command line (bytes) waits."""
    tail = reader_model.command_tail(command_line)
    return reader_model.delay(reader_model.read_number(tail))


def recorded_delay(events):
    """The delay that the load line's command line gives, or None when the
    record has no load line or cut the command line short."""
    load = first(events, "load")
    if load is None or "cmdline" not in load.fields:
        return None
    command_line = unescape(load.fields["cmdline"]).encode("latin-1")
    if len(command_line) >= RECORDED_COMMAND_LINE:
        return None
    return delay_of_command_line(command_line)


def timings(events):
    """The times a run is measured by, in ms since load, each None when the
    record lacks its line: worker_start (the thread attach of the thread that
    sent CPL_INIT), init and stop (the CPL_INIT and CPL_STOP calls), hold
    (CPL_STOP minus CPL_INIT)."""
    init = first(events, "call", "CPL_INIT")
    stop = first(events, "call", "CPL_STOP")
    attach = first(events, "attach", tid=init.tid) if init else None
    return {
        "worker_start": attach.t if attach else None,
        "init": init.t if init else None,
        "stop": stop.t if stop else None,
        "hold": stop.t - init.t if init and stop else None,
    }


def figures(text, out=sys.stdout):
    """One line "name value" for each figure a measured run gives: delay
    (what the recorded command line gives), cpl_init (CPL_INIT after load),
    hold (CPL_STOP - CPL_INIT) and not_delay (what is left of cpl_init once
    the delay is taken off)."""
    events, _ = parse(text)
    times = timings(events)
    delay = recorded_delay(events)
    if delay is not None:
        out.write("delay %d\n" % delay)
    if times["init"] is not None:
        out.write("cpl_init %.3f\n" % times["init"])
    if times["hold"] is not None:
        out.write("hold %.3f\n" % times["hold"])
    if times["init"] is not None and delay is not None:
        out.write("not_delay %.3f\n" % (times["init"] - delay))


def show(text, exit_code=None, out=sys.stdout):
    events, stray = parse(text)
    load = first(events, "load")
    pairs = calls(events)
    init = first(events, "call", "CPL_INIT")
    worker = init.tid if init else None

    def who(event):
        if event.main:
            return "0x%04x main  " % event.tid
        return "0x%04x %-6s" % (event.tid, "worker" if event.tid == worker else "other")

    if load is None:
        out.write("the stand-in desk.cpl was not loaded (no record)\n")
    else:
        f = load.fields
        out.write("stand-in desk.cpl loaded from %s\n" % f.get("dll", "?"))
        out.write("  into %s\n" % f.get("exe", "?"))
        out.write("  command line: %s\n" % printable(unescape(f.get("cmdline", ""))))
        delay = recorded_delay(events)
        if delay is not None:
            out.write("  delay it gives: %d ms\n" % delay)
        start = f.get("start_ms")
        start = "never returns" if start == "never" else "takes %s ms" % start
        if "start_exit" in f:
            start = "ends the process with code %s" % f["start_exit"]
        if "start_fault" in f:
            start = "faults (an access violation)"
        out.write("  settings: CPL_INIT returns %s, lData %s, the start call %s, CPL_STOP takes %s ms\n"
                  % (f.get("init_result"), f.get("ldata"), start, f.get("stop_ms")))
        out.write("\n  %10s  %-13s  %-17s %s\n" % ("ms", "thread", "message", "arguments -> result"))
    for call, done in pairs:
        f = call.fields
        hwnd = int(f.get("hwnd", "0"), 16)
        args = "hwnd=%s applet=%d" % ("null" if hwnd == 0 else "0x%08x" % hwnd, call.number("lParam1"))
        if call.name == "CPL_STARTWPARMSW" and "text" in f:
            args += ' text="%s" (%s)' % (f["text"], f.get("units", ""))
        elif call.name == "CPL_INQUIRE":
            args += " info at 0x%08x" % call.number("lParam2")
        else:
            args += " lParam2=0x%08x" % call.number("lParam2")
        if done is None:
            result = "-> (had not returned when the process ended)"
        else:
            result = "-> %d" % done.signed("result")
            if call.name == "CPL_INQUIRE" and "lData" in done.fields:
                result += ", stored lData 0x%08x" % done.number("lData")
            took = done.t - call.t
            if took >= 1.0:
                result += ", took %.3f ms" % took
        out.write("  %10.3f  %s  %-17s %s %s\n" % (call.t, who(call), call.name, args, result))
    if stray:
        out.write("\nother lines in the record:\n")
        for line in stray:
            out.write("  %s\n" % line)

    out.write("\n")
    times = timings(events)
    if times["worker_start"] is not None:
        out.write("worker thread started %.3f ms after load\n" % times["worker_start"])
    if times["init"] is not None:
        out.write("CPL_INIT %.3f ms after load\n" % times["init"])
    if times["hold"] is not None:
        out.write("CPL_STOP - CPL_INIT = %.3f ms (the hold)\n" % times["hold"])
    detach = first(events, "detach")
    if detach:
        out.write("process ended %.3f ms after load (%s)\n" % (detach.t, detach.fields.get("reason", "?")))
    elif load:
        out.write("no process-detach line: the process did not end through ExitProcess\n")
    if exit_code is not None:
        out.write("exit code: %s\n" % exit_code)


def read(path):
    """The text of a record file; empty when there is none."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


USAGE = "usage: record.py show RECORD [EXIT_CODE]\n       record.py figures RECORD\n"


def main(argv):
    if len(argv) < 3 or (argv[1], len(argv)) not in (("show", 3), ("show", 4), ("figures", 3)):
        sys.stderr.write(USAGE)
        return 2
    text = read(argv[2])
    if argv[1] == "show":
        show(text, argv[3] if len(argv) == 4 else None)
    else:
        figures(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
