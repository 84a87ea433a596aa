#!/usr/bin/python3
"""The schtasks recorder keeps what it was given, byte for byte.

    python3 recorder_test.py --recorder SCHTASKS.EXE --launcher LAUNCHER.EXE

Runs the recorder (schtasks_recorder.c) under Wine through the shared
launcher (tests/support/launcher.c), which hands it exact raw command lines, one after another into one
log: the log must then hold each command line as one CRLF line, in order,
with the quotes, "\\", "&", "^", "%" and blanks just as they were passed, and
every run must end with 0. A run with DESKPULSE_RECORDER_LOG unset, and one
whose log cannot be created, must end with 1 and leave no line behind.

Wine's settings come from the environment, through the shared harness
(tests/support/harness.py); output goes to files, never to pipes. Python 3 standard library only; ends with the
tally, "N passed, N failed", exit status 1 when a check failed.
"""
import argparse
import os
import sys
import tempfile

import checks
import harness
from harness import windows_path

LOG_VARIABLE = "DESKPULSE_RECORDER_LOG"

# Command lines as cmd.exe hands them on from the users' README, and the
# characters a shell or runtime would be tempted to change.
COMMAND_LINES = [
    b'schtasks /create /tn "deskpulse" /sc onlogon /tr "\\"C:\\Program Files\\deskpulse\\deskpulse.exe\\" 500"',
    b'schtasks /create /tn "deskpulse" /sc onlogon /tr "C:\\Tools\\deskpulse.exe &H1F4"',
    b'schtasks /run /tn "deskpulse"',
    b'schtasks /create /tr C:\\Tools\\deskpulse.exe ^&H10%% ',
    b'  schtasks\t/delete  /tn deskpulse /f \t ',
    b'"C:\\Windows\\System32\\schtasks.exe" /query',
]


def run(options, env, command_line, workdir, name):
    """Runs the recorder with COMMAND_LINE; gives the exit code the launcher
    printed (None when it printed none) and its output."""
    out = os.path.join(workdir, name + ".out")
    harness.run(harness.launcher_command(options.launcher, options.recorder, command_line, 30), env, out, 30)
    output = harness.read_output(out)
    return harness.launcher_exit_code(output), output


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--launcher", required=True)
    options = parser.parse_args()

    env = harness.wine_environment()
    env.pop(LOG_VARIABLE, None)
    tally = checks.Tally()

    with tempfile.TemporaryDirectory(prefix="deskpulse-recorder-") as workdir:
        log = os.path.join(workdir, "calls.log")
        recording = dict(env, **{LOG_VARIABLE: windows_path(log)})
        for index, command_line in enumerate(COMMAND_LINES):
            code, output = run(options, recording, command_line, workdir, "line%d" % index)
            tally.equal("command line %r: exit code" % command_line, 0, code if code is not None
                        else "none: %r" % output)
        wanted = b"".join(line + b"\r\n" for line in COMMAND_LINES)
        with open(log, "rb") as f:
            got = f.read()
        tally.equal("the log's lines", wanted.split(b"\r\n"), got.split(b"\r\n"))

        # No record, no success: the variable unset, or a log in a folder
        # that does not exist.
        missing = os.path.join(workdir, "no such folder", "calls.log")
        for name, run_env, path in (("unset", env, None),
                                    ("uncreatable", dict(env, **{LOG_VARIABLE: windows_path(missing)}), missing)):
            code, output = run(options, run_env, b"schtasks /run /tn deskpulse", workdir, name)
            tally.equal("log %s: exit code" % name, 1, code if code is not None else "none: %r" % output)
            if path is not None:
                tally.equal("log %s: a file at %s" % (name, path), False, os.path.exists(path))

    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
