#!/usr/bin/python3
"""A virtual X display for the real-applet runs.

    python3 xvfb.py up STATE     starts Xvfb on a free display and writes
                                 "display=:N pid=P" to STATE
    python3 xvfb.py down STATE   stops the Xvfb that STATE names, by its pid

Xvfb picks the display number itself (-displayfd), so that runs side by side
never take the same one, and says it when it is ready to accept clients. It
runs in a session of its own with its output in STATE.log, so that it outlives
the setup and holds no pipe of whoever started it. The real-applet tests
(tests/wine) and tools/demo.py use it.

-noreset: by default an X server resets itself whenever its last client
leaves, and drops every client that connects while it does. The display
watcher's short xwininfo and xprop runs are often its only clients, so without
it the server resets between two listings, and on a busy machine, where a
reset takes long, Wine's desktop process connecting then fails to open the
display: its X driver does not load, and the program's applet can open no
window at all (seen as "Initialization of winex11.drv failed" in Wine's
trace, and as xwininfo's "unable to open display" in about one run of ten of
four xwininfo at once beside a CPU load).

Debian's xvfb-run does not serve here: it keeps its server only as long as
the one command it wraps, while CTest's fixture needs a display that outlives
the set-up test, serves several tests and is stopped by a cleanup test of its
own; and its -a guesses a free display number by trying, which two build
trees starting side by side can both guess, where -displayfd lets the server
take one that is free.
As a script it ends through the harness's one tally (checks.py). Python 3
standard library only.
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import time

import checks

SCREEN = "1280x1024x24"
READY_WITHIN = 20.0  # s for Xvfb to take its display
STOP_WITHIN = 5.0    # s for Xvfb to end on SIGTERM, before SIGKILL


def start(state):
    """Starts Xvfb, writes STATE and gives (display, pid)."""
    if not shutil.which("Xvfb"):
        raise RuntimeError("Xvfb not found: install xvfb (build-support/install-deps.sh)")
    os.makedirs(os.path.dirname(os.path.abspath(state)), exist_ok=True)
    read_end, write_end = os.pipe()
    with open(state + ".log", "wb") as log:
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN, "-nolisten", "tcp",
                                   "-noreset"], stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(write_end,),
                                  start_new_session=True)
    os.close(write_end)
    answer = b""
    deadline = time.monotonic() + READY_WITHIN
    try:
        while not answer.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                raise RuntimeError("Xvfb gave no display number within %.0f s" % READY_WITHIN)
            chunk = os.read(read_end, 64)
            if not chunk:
                raise RuntimeError("Xvfb ended without a display (exit status %s); see %s.log"
                                   % (server.poll(), state))
            answer += chunk
    except RuntimeError:
        stop_pid(server.pid)
        raise
    finally:
        os.close(read_end)
    display = ":" + answer.decode().strip()
    with open(state, "w") as f:
        f.write("display=%s pid=%d\n" % (display, server.pid))
    return display, server.pid


def read_state(state):
    """Gives (display, pid) from STATE."""
    with open(state) as f:
        fields = dict(item.split("=", 1) for item in f.read().split())
    return fields["display"], int(fields["pid"])


def is_xvfb(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0]) == b"Xvfb"
    except OSError:
        return False


def stop_pid(pid):
    """Ends the Xvfb with this pid; gives whether it is gone."""
    if not is_xvfb(pid):
        return True
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + STOP_WITHIN
    while time.monotonic() < deadline:
        reap(pid)
        if not is_xvfb(pid):
            return True
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    time.sleep(0.2)
    reap(pid)
    return not is_xvfb(pid)


def reap(pid):
    """Collects the exit status when the server is our own child."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def stop(state):
    """Stops the Xvfb that STATE names and removes STATE; gives a message and
    whether it went well."""
    try:
        display, pid = read_state(state)
    except (OSError, KeyError, ValueError):
        return "no Xvfb to stop (%s is missing or unreadable)" % state, True
    gone = stop_pid(pid)
    if gone:
        os.remove(state)
        return "stopped Xvfb %s (pid %d)" % (display, pid), True
    return "Xvfb %s (pid %d) is still running after SIGKILL" % (display, pid), False


def main(argv):
    """up and down are the real-applet tests' set-up and clean-up: each ends
    through the tally, one check."""
    if len(argv) != 3 or argv[1] not in ("up", "down"):
        return checks.cannot_run("usage: xvfb.py up|down STATE")
    tally = checks.Tally()
    if argv[1] == "up":
        try:
            display, pid = start(argv[2])
            tally.expect(True, "Xvfb up", "a display", "%s (pid %d), screen %s" % (display, pid, SCREEN))
        except RuntimeError as error:
            tally.fail("Xvfb up", "a display", str(error))
        return tally.end()
    message, ok = stop(argv[2])
    tally.expect(ok, "Xvfb down", "no Xvfb left", message)
    return tally.end()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
