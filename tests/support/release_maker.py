"""The one way a test makes a release: build-support/dist.sh of a source
tree, for a build tree, into a folder, with the given settings over a clean
environment, its output in a log file.

    status, output = release_maker.run(source, tree, folder, settings, log)
    why = release_maker.make(source, tree, folder, settings, log)

run gives dist.sh's status and what it said, for the checks that judge a
refusal; make gives None when the release was made, else one line, "make
dist failed: ...", with the status and the log's name, then the last
lines it holds, for the check to report once through its tally (checks.cannot_run,
or one counted failure). Neither raises: a dist.sh that cannot start, or
that runs past its time, is a status like any other.
Python 3 standard library only."""
import os
import subprocess
import time

# What dist.sh (and the tools it runs) read from the environment: a check
# gives its own, and none leaks in from the caller's, nor make's own from a
# make that runs the tests.
SETTING_PREFIXES = ("SIGN_", "GPG_", "DESKPULSE_")
SETTINGS = ("SOURCE_DATE_EPOCH", "RELEASE_URL", "RELEASE_HOMEPAGE", "REPOSITORY_URL", "WIXL", "OSSLSIGNCODE",
            "OSSLSIGNCODE_OF_RECORD", "GNUPGHOME", "GPG", "GPGV", "TZ", "MAKEFLAGS", "MFLAGS", "MAKELEVEL")
# One release, signing and timestamping included, takes well under a minute
# on a loaded machine; past this it is stuck.
DIST_TIMEOUT_S = 600
# The status given for a command that could not start, as the shell's.
NOT_STARTED = 127
# The lines of the log that a failure names.
TAIL_LINES = 5


def environment(tree, folder, settings=None, unset=()):
    """The caller's environment without any release setting or any name in
    unset, then DESKPULSE_TREE=tree and DESKPULSE_DIST_DIR=folder (each only
    when given), then settings."""
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(SETTING_PREFIXES) and name not in SETTINGS and name not in unset}
    if tree is not None:
        env["DESKPULSE_TREE"] = tree
    if folder is not None:
        env["DESKPULSE_DIST_DIR"] = folder
    env.update(settings or {})
    return env


def run(source, tree, folder, settings, log_path, command=None, cwd=None, unset=(), timeout_s=DIST_TIMEOUT_S,
        while_running=None):
    """Runs source's build-support/dist.sh (or command, in cwd) with
    environment(tree, folder, settings, unset), stdin empty and stdout and
    stderr in log_path. while_running, when given, is called with the
    process once it has started (to watch it or send it a signal) before the
    wait. Gives (status, output): the exit status, negative for a signal
    (-9 when killed timeout_s after its start, NOT_STARTED when it could
    not start), each of those last two with a line that says so at the end
    of the output."""
    command = command or ["sh", os.path.join(source, "build-support", "dist.sh")]
    env = environment(tree, folder, settings, unset)
    with open(log_path, "w+", encoding="utf-8", errors="replace") as log:
        deadline = time.monotonic() + timeout_s
        try:
            process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT)
        except OSError as error:
            return NOT_STARTED, "%s: not started: %s" % (command[0], error.strerror)
        killed = ""
        try:
            if while_running is not None:
                while_running(process)
            status = process.wait(timeout=max(0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            killed = "\n%s: killed after %d s" % (command[0], timeout_s)
        finally:
            if process.poll() is None:
                process.kill()
                status = process.wait()
        log.seek(0)
        return status, log.read() + killed


def failure(status, output, log_path):
    """What a check reports of a release not made: "make dist failed", the
    status, the log, then the log's last lines."""
    tail = output.strip().splitlines()[-TAIL_LINES:]
    return "make dist failed: status %s (log %s)%s" % (status, log_path, "".join("\n    " + line for line in tail)
                                                       if tail else ", no output")


def make(source, tree, folder, settings, log_path, **options):
    """A release that a check needs in order to run: None once made, else
    failure()'s line. options as for run."""
    status, output = run(source, tree, folder, settings, log_path, **options)
    return None if status == 0 else failure(status, output, log_path)
