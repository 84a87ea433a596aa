#!/usr/bin/python3
"""Checks tools/debian13.sh, the runs in the Debian 13 root: what a
command inside sees, and that every way a run ends leaves nothing mounted
under the root and no process in it.

  PYTHONPATH=tests/support /usr/bin/python3 tests/platform/debian13_test.py

The runs are interrupted with SIGTERM, SIGINT and SIGHUP, each started
with the three at their defaults, whatever this script was started with: a
long `make test-debian13` is often started as
`sh -c 'nohup make test-debian13 &'`, which ignores SIGINT (a background
job of a shell without job control) and SIGHUP (nohup), and an ignored
signal stays ignored through every exec, where sh cannot trap it. The
mounts are read from the kernel's mount table after each.

Needs root and makes the root when the shared cache has none (minutes, and
the network); `make test-debian13` runs it after the suite, when the root is
there. Prints each failed check with what it wanted and what it got, and
exits non-zero when any failed.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import checks

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "tools", "debian13.sh")

FIRST_RUN = 3600.0  # s a run may take when it has to make the root and install its packages
SETTLE = 60.0       # s for a warm run to have its mounts up, or to end after a signal

# The signals the cases interrupt a run with. A run started with one of
# them ignored keeps it ignored through every exec, and sh cannot even trap
# it: `sh -c 'nohup make test-debian13 &'` starts this script with SIGINT
# ignored (a shell without job control does so for a background job) and
# SIGHUP ignored (nohup). The runs get them at their defaults, as a run from
# a terminal does, whatever this script was started with.
INTERRUPTS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

tally = checks.Tally()
equal = tally.equal


def default_interrupts():
    """In a run's process before its exec: the interrupts at their defaults."""
    for signo in INTERRUPTS:
        signal.signal(signo, signal.SIG_DFL)


def the_root():
    out = subprocess.run(["sh", SCRIPT, "--print-root"], capture_output=True, text=True, check=True).stdout
    return out.strip()


def mounts_under(root):
    """The mount points under root, from the kernel's own table."""
    with open("/proc/self/mountinfo") as f:
        targets = [line.split()[4] for line in f]
    return sorted(t for t in targets if t.startswith(root + "/"))


def processes_in(root):
    """(pid, name) of each process whose root directory is root."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/root" % entry) == root:
                    with open("/proc/%s/comm" % entry) as f:
                        found.append((int(entry), f.read().strip()))
            except OSError:
                pass  # gone meanwhile
    return found


class Run:
    """The script with command, in a session of its own, so that a signal
    sent here reaches the script alone, with the interrupts at their
    defaults; its output in files (whatever it leaves running would hold a
    pipe open)."""

    def __init__(self, folder, name, *command, **env):
        self.out, self.err = (os.path.join(folder, name + suffix) for suffix in (".out", ".err"))
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.child = subprocess.Popen(["sh", SCRIPT] + list(command), env=dict(os.environ, **env),
                                          stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True,
                                          preexec_fn=default_interrupts)

    def wait(self, seconds):
        """The exit status, or "still running" after seconds (then killed)."""
        try:
            return self.child.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()
            return "still running after %.0f s" % seconds

    def output(self):
        with open(self.out) as out, open(self.err) as err:
            return out.read(), err.read()


def wait_for(ok, seconds):
    deadline = time.monotonic() + seconds
    while not ok():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def left_clean(what, root):
    equal(what + ": nothing mounted under the root", [], mounts_under(root))
    equal(what + ": no process in the root", [], processes_in(root))


def started(root):
    """Whether the command of the runs below, sleep, runs in the root."""
    return wait_for(lambda: any(name == "sleep" for _, name in processes_in(root)), SETTLE)


def main():
    if os.geteuid() != 0:
        return checks.cannot_run("needs root: the runs mount into the root")
    root = the_root()
    folder = tempfile.mkdtemp(prefix="debian13-test.")

    # What a command inside sees: Debian 13 and Wine 10, the checkout at its
    # own path, a build/ that is not the host's, no TMPDIR even when the
    # caller has one, and its status passed on.
    host_build = os.stat(os.path.join(ROOT, "build"))
    probe = ('. /etc/os-release; echo "$VERSION_CODENAME"; wine --version; pwd; '
             'stat -c %d:%i build; echo "${TMPDIR-unset}"; exit 3')
    run = Run(folder, "command", "sh", "-c", probe, TMPDIR="/tmp")
    status = run.wait(FIRST_RUN)
    out, err = run.output()
    lines = out.splitlines() + [None] * 5
    equal("a command: its status passed on", 3, status)
    if status != 3:
        print("  stderr was:\n" + err)
    equal("a command: the release", "trixie", lines[0])
    equal("a command: Wine 10", True, (lines[1] or "").startswith("wine-10."))
    equal("a command: in the checkout, at its own path", ROOT, lines[2])
    equal("a command: build/ is the root's own, not the host's", True,
          lines[3] not in (None, "%d:%d" % (host_build.st_dev, host_build.st_ino)))
    equal("a command: TMPDIR", "unset", lines[4])
    left_clean("a command", root)

    # Interrupted while the command runs: the script ends with the signal's
    # status and takes everything off.
    for signo in INTERRUPTS:
        what = "interrupted by %s" % signo.name
        run = Run(folder, signo.name, "sleep", "600")
        equal(what + ": the command started", True, started(root))
        equal(what + ": its mounts up", True, bool(mounts_under(root)))
        run.child.send_signal(signo)
        status = run.wait(SETTLE)
        equal(what + ": status", 128 + signo, status)
        if status != 128 + signo:
            print("  stderr was:\n" + run.output()[1])
        left_clean(what, root)

    # A run that waits for the lock and is interrupted there leaves the run
    # that holds it alone: its command, its mounts.
    holder = Run(folder, "holder", "sleep", "600")
    equal("waiting: the holder's command started", True, started(root))
    held = mounts_under(root)
    waiter = Run(folder, "waiter", "true")
    equal("waiting: the second run waits", True,
          wait_for(lambda: "waiting for another run" in waiter.output()[1], SETTLE))
    waiter.child.send_signal(signal.SIGTERM)
    equal("waiting: the second run's status", 128 + signal.SIGTERM, waiter.wait(SETTLE))
    equal("waiting: the holder's mounts", held, mounts_under(root))
    equal("waiting: the holder's command", True, any(name == "sleep" for _, name in processes_in(root)))
    holder.child.send_signal(signal.SIGTERM)
    equal("waiting: the holder's status", 128 + signal.SIGTERM, holder.wait(SETTLE))
    left_clean("waiting", root)

    # The script killed outright (its command running on) cannot clean up;
    # the next run takes off what it left, mounts and processes, before its
    # own command.
    run = Run(folder, "killed", "sleep", "600")
    equal("killed: the command started", True, started(root))
    run.child.kill()
    run.child.wait()
    equal("killed: its mounts and process are left", (True, True),
          (bool(mounts_under(root)), bool(processes_in(root))))
    run = Run(folder, "after", "true")
    status = run.wait(SETTLE)
    err = run.output()[1]
    equal("the run after: status", 0, status)
    equal("the run after: says it ended what was left", True, "ending the processes a run before left" in err)
    left_clean("the run after", root)
    shutil.rmtree(folder, ignore_errors=True)
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
