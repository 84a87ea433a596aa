#!/usr/bin/python3
"""Checks the Xvfb of xvfb.py on a server of its own: up writes the state
with a display that takes clients, the server keeps what its clients left
on it when the last of them leaves (no reset: the display watcher's short
xwininfo and xprop runs are often its only clients), and down stops it and
removes the state.

The state kept is a property of the root window, which a server reset
drops: one xprop sets it and leaves, and later xprop runs, each the only
client while it runs, read it back over a while.

Run it as a script; it prints each failed check with what it wanted and what
it got, and exits non-zero when any failed. Needs Xvfb and xprop.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import checks
import harness
import xvfb

PROPERTY = "DESKPULSE_XVFB_TEST"
VALUE = "kept"
READS = 4           # reads of the property after its setter left
READ_PAUSE = 0.4    # s between them: a server that resets does so as soon as its last client is gone


def xprop(display, *args):
    """Runs xprop on display (an X client: a pipe is fine); gives (status, output)."""
    done = subprocess.run(["xprop", "-display", display] + list(args), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=30)
    return done.returncode, (done.stdout + done.stderr).strip()


def check_server(report, state):
    try:
        display, pid = xvfb.start(state)
    except RuntimeError as error:
        report.fail("xvfb.py up", "a display", str(error))
        return
    report.equal("the state file names the server", (display, pid), xvfb.read_state(state))
    report.equal("the server's process", True, xvfb.is_xvfb(pid))
    status, output = xprop(display, "-root", "-f", PROPERTY, "8s", "-set", PROPERTY, VALUE)
    report.equal("xprop -set on the root window (%s)" % output, 0, status)
    wanted = '%s(STRING) = "%s"' % (PROPERTY, VALUE)
    for number in range(1, READS + 1):
        time.sleep(READ_PAUSE)
        status, output = xprop(display, "-root", PROPERTY)
        report.equal("the root's property, read %d of %d, its setter gone" % (number, READS), (0, wanted),
                     (status, output))
    message, ok = xvfb.stop(state)
    report.equal("xvfb.py down (%s)" % message, True, ok)
    report.equal("the server after down", False, xvfb.is_xvfb(pid))
    report.equal("the state file after down", False, os.path.exists(state))


def main():
    for tool in ("Xvfb", "xprop"):
        if shutil.which(tool) is None:
            return harness.cannot_run("%s not found: install what build-support/install-deps.sh lists" % tool)
    report = checks.Tally()
    folder = tempfile.mkdtemp(prefix="deskpulse-xvfb-test-")
    state = os.path.join(folder, "xvfb.state")
    try:
        check_server(report, state)
    finally:
        xvfb.stop(state)
        shutil.rmtree(folder, ignore_errors=True)
    return report.end()


if __name__ == "__main__":
    sys.exit(main())
