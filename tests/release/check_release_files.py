#!/usr/bin/python3
"""The reader of the release's file list (build-support/release/
release_files.py) over small lists of its own: the names, components and
GUIDs in order, comments and blank lines left out, and each kind of broken
list refused with a message that names the line or the repeated value.

    check_release_files.py SOURCE_DIR SCRATCH_DIR

Ends with the tally, "N passed, N failed".
"""
import os
import shutil
import subprocess
import sys

import checks

GUID_A = "3c6f1d0e-8a4b-4b0e-9f51-6d2a7c1e9b30"
GUID_B = "a2f84c57-1e3d-4f6a-8b29-0c5d7e4f1a86"

# (what, the list's text, the names it gives or None, text its refusal holds)
CASES = [
    ("two files with a comment and a blank line",
     "# a comment\n\none.exe  One  %s   # after a file\ntwo.txt Two %s\n" % (GUID_A, GUID_B),
     ["one.exe", "two.txt"], None),
    ("a line of two fields", "one.exe One\n", None, ":1: wanted NAME COMPONENT GUID"),
    ("a GUID that is none", "one.exe One 3c6f1d0e-8a4b\n", None, ":1: '3c6f1d0e-8a4b' is not a GUID"),
    ("a name with a folder", "\nbin/one.exe One %s\n" % GUID_A, None, ":2: 'bin/one.exe' is not a plain file name"),
    ("one name twice", "one.exe One %s\none.exe Two %s\n" % (GUID_A, GUID_B), None, "name one.exe given more than once"),
    ("one GUID twice", "one.exe One %s\ntwo.txt Two %s\n" % (GUID_A, GUID_A), None,
     "guid %s given more than once" % GUID_A),
    ("one GUID twice, in two cases", "one.exe One %s\ntwo.txt Two %s\n" % (GUID_A, GUID_A.upper()), None,
     "guid %s given more than once" % GUID_A),
    ("comments alone", "# nothing\n", None, "no files"),
]


def main():
    source_dir, scratch = sys.argv[1:3]
    reader = os.path.join(source_dir, "build-support", "release", "release_files.py")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    tally = checks.Tally()
    for index, (what, text, names, refusal) in enumerate(CASES):
        path = os.path.join(scratch, "files-%d.txt" % index)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        # As dist.sh runs it: the names, one a line, or a refusal on stderr.
        run = subprocess.run([sys.executable, reader, path], capture_output=True, text=True)
        if names is not None:
            tally.equal(what + ": status, names", (0, names), (run.returncode, run.stdout.split("\n")[:-1]))
        else:
            tally.expect(run.returncode != 0 and refusal in run.stderr, what, "refused with %r" % refusal,
                         "status %d, %r" % (run.returncode, run.stderr.strip()))
    shutil.rmtree(scratch, ignore_errors=True)
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
