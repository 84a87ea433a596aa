#!/usr/bin/python3
"""Makes the release zip with build-support/dist.sh into a scratch folder and
reads it back: exactly the release's files in the order of
build-support/release/files.txt (the stand-in desk.cpl, or any other DLL,
never), and that list itself the one written here by hand; the executable
byte for byte as built, README.txt with CRLF line endings and the text of
the source tree, and every entry stamped with SOURCE_DATE_EPOCH and no extra
fields. Ends with the tally, "N passed, N failed".

Usage: check_zip.py SOURCE_DIR BUILD_DIR EXE SCRATCH_DIR VERSION

VERSION is the project version, which names the zip; README.txt is compared
with the copy that the build made from dist-readme/README.txt.in.
"""
import os
import shutil
import sys
import time
import zipfile

import checks
import harness
import release_maker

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
    """The zip dist.sh makes and None, or None and why dist.sh failed."""
    shutil.rmtree(scratch, ignore_errors=True)
    why = release_maker.make(source_dir, build_dir, scratch, {"SOURCE_DATE_EPOCH": str(EPOCH)}, scratch + ".log")
    return (None, why) if why else (os.path.join(scratch, f"deskpulse-{version}-win32.zip"), None)


def readme_problems(text, source_text):
    problems = []
    if b"\n" in text.replace(b"\r\n", b""):
        problems.append("a line ends in LF alone; wanted CRLF on every line")
    if b"\r" in text.replace(b"\r\n", b""):
        problems.append("a lone CR; wanted CR only before LF")
    if not text.endswith(b"\r\n"):
        problems.append("wanted CRLF at the end of the last line")
    if text.replace(b"\r\n", b"\n") != source_text.replace(b"\r\n", b"\n"):
        problems.append("its text differs from the build's dist-readme/README.txt; wanted the same")
    if any(byte > 0x7F for byte in text):
        problems.append("wanted plain ASCII, which every Windows editor shows alike")
    return problems


def main():
    source_dir, build_dir, exe_path, scratch, version = sys.argv[1:6]
    path, why = make_zip(source_dir, build_dir, scratch, version)
    if why:
        return checks.cannot_run(why)
    tally = checks.Tally()
    listed = [entry.name for entry in harness.release_files(source_dir)]
    tally.equal("the release's files (build-support/release/files.txt)", WANTED_NAMES, listed)
    with zipfile.ZipFile(path) as archive:
        entries = archive.infolist()
        names = [entry.filename for entry in entries]
        print(f"{path}: {names}")
        tally.equal("entries, in the list's order", listed, names)
        libraries = [name for name in names if name.lower().endswith((".cpl", ".dll"))]
        tally.equal("libraries in the release (the stand-in applet is a test's)", [], libraries)

        stamp = time.gmtime(EPOCH)[:6]
        for entry in entries:
            tally.equal(f"{entry.filename}: time stamp", stamp, entry.date_time)
            tally.equal(f"{entry.filename}: extra fields", b"", entry.extra)
            tally.equal(f"{entry.filename}: mode", oct(WANTED_MODE), oct(entry.external_attr >> 16))

        if "deskpulse.exe" in names:
            with open(exe_path, "rb") as exe:
                same = archive.read("deskpulse.exe") == exe.read()
            tally.expect(same, "deskpulse.exe in the zip", f"the bytes of {exe_path}",
                         "the same bytes" if same else "other bytes")
        if "README.txt" in names:
            with open(os.path.join(build_dir, "dist-readme", "README.txt"), "rb") as source:
                tally.no_problems("README.txt", readme_problems(archive.read("README.txt"), source.read()))
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
