#!/usr/bin/python3
"""Makes the release zip with build-support/dist.sh into a scratch folder and
reads it back: exactly the release's files in the order of
build-support/release/files.txt (the stand-in desk.cpl, or any other DLL,
never), and that list itself the one written here by hand, the executable byte for byte as
built, README.txt with CRLF line endings and the text of the source tree, and
every entry stamped with SOURCE_DATE_EPOCH and no extra fields.

Usage: check_zip.py SOURCE_DIR BUILD_DIR EXE SCRATCH_DIR VERSION

VERSION is the project version, which names the zip; README.txt is compared
with the copy that the build made from dist-readme/README.txt.in.
"""
import os
import shutil
import subprocess
import sys
import time
import zipfile

import harness

# The release's files, written here by hand and not read from the list, so
# that a file that drops out of the list (or comes in unasked) is seen: a
# file added to the release is added here too.
WANTED_NAMES = ["deskpulse.exe", "README.txt"]

# A time far from any build's own: 2023-11-14 22:13:20 UTC. Even, since zip
# keeps time in 2-second steps.
EPOCH = 1700000000

# The mode every entry is stored with, whatever the umask of the build.
WANTED_MODE = 0o100644


def make_zip(source_dir, build_dir, scratch, version):
    shutil.rmtree(scratch, ignore_errors=True)
    env = dict(os.environ, DESKPULSE_TREE=build_dir, DESKPULSE_DIST_DIR=scratch,
               SOURCE_DATE_EPOCH=str(EPOCH))
    subprocess.run(["sh", os.path.join(source_dir, "build-support", "dist.sh")], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(scratch, f"deskpulse-{version}-win32.zip")


def check_readme(text, source_text, problems):
    if b"\n" in text.replace(b"\r\n", b""):
        problems.append("README.txt: a line ends in LF alone; wanted CRLF on every line")
    if b"\r" in text.replace(b"\r\n", b""):
        problems.append("README.txt: a lone CR")
    if not text.endswith(b"\r\n"):
        problems.append("README.txt: wanted CRLF at the end of the last line")
    if text.replace(b"\r\n", b"\n") != source_text.replace(b"\r\n", b"\n"):
        problems.append("README.txt: its text differs from the build's dist-readme/README.txt")
    if any(byte > 0x7F for byte in text):
        problems.append("README.txt: wanted plain ASCII, which every Windows editor shows alike")


def main():
    source_dir, build_dir, exe_path, scratch, version = sys.argv[1:6]
    path = make_zip(source_dir, build_dir, scratch, version)
    problems = []
    listed = [entry.name for entry in harness.release_files(source_dir)]
    if listed != WANTED_NAMES:
        problems.append(f"build-support/release/files.txt: wanted {WANTED_NAMES}, got {listed}")
    with zipfile.ZipFile(path) as archive:
        entries = archive.infolist()
        names = [entry.filename for entry in entries]
        if names != listed:
            problems.append(f"entries: wanted the list's {listed}, got {names}")
        libraries = [name for name in names if name.lower().endswith((".cpl", ".dll"))]
        if libraries:
            problems.append(f"libraries in the release: {libraries}; wanted none (the stand-in applet is a test's)")

        stamp = time.gmtime(EPOCH)[:6]
        for entry in entries:
            if entry.date_time != stamp:
                problems.append(f"{entry.filename}: time stamp wanted {stamp}, got {entry.date_time}")
            if entry.extra:
                problems.append(f"{entry.filename}: wanted no extra fields, got {entry.extra!r}")
            mode = entry.external_attr >> 16
            if mode != WANTED_MODE:
                problems.append(f"{entry.filename}: mode wanted {WANTED_MODE:o}, got {mode:o}")

        if "deskpulse.exe" in names:
            with open(exe_path, "rb") as exe:
                if archive.read("deskpulse.exe") != exe.read():
                    problems.append(f"deskpulse.exe in the zip differs from {exe_path}")
        if "README.txt" in names:
            with open(os.path.join(build_dir, "dist-readme", "README.txt"), "rb") as source:
                check_readme(archive.read("README.txt"), source.read(), problems)

    print(f"{path}: {names}")
    for problem in problems:
        print("FAIL " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
