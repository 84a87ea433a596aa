#!/usr/bin/python3
"""`make dist` as users run it: in a fresh clone of the source tree, plain
`make dist` with nothing set (no SOURCE_DATE_EPOCH, no tree, no output
folder), twice in a row, and dist/SHA256SUMS read after each.

    check_user_dist.py SOURCE_DIR SCRATCH_DIR

The clone is made with git from SOURCE_DIR, and the working-tree contents of
SOURCE_DIR's tracked files are copied over it, so that what is checked is
the tree as it stands. After each `make dist`:
  - it ends with status 0;
  - SHA256SUMS lists every regular file under dist/ but itself, the
    manifests too, each once, then deskpulse.exe, the executable inside the zip; every line is
    "HASH  NAME" as sha256sum writes it, and every hash is the file's (the
    executable's as unpacked from the zip);
  - the zip's entries carry the time of the clone's last commit, the default
    when SOURCE_DATE_EPOCH is not set.
The second run must leave the same SHA256SUMS as the first. Each run's
bill of materials must record the clone's tree as git sees it (clean, or
modified when the tree under test has changes); then a tracked file that
goes into no release file (CHANGED) is changed, and a third `make dist`
must record the tree as modified.

Ends with "N passed, N failed"; exit status 1 when a check failed.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

import checks  # tests/support, on PYTHONPATH
import release_maker

sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "build-support",
                                "release"))
from digests import sha256  # noqa: E402

MAKE_WITHIN = 600  # s for one `make dist`, the first of which builds the Windows tree
SUMS = "SHA256SUMS"
# A tracked file that no release file is made from, and the record's
# property that says whether the tracked files were as committed.
CHANGED = os.path.join("docs", "measurements.md")
SOURCE_TREE = "deskpulse:build:source-tree"
EXE = "deskpulse.exe"
# A line as sha256sum writes it for a file in text mode: 64 hex digits, two
# blanks, the name.
SUM_LINE = re.compile(r"^([0-9a-f]{64})  (\S.*)$")
# What make and the build may take from the caller's environment and users do
# not set: every variable the project's scripts read, and make's own.
UNSET = ("SOURCE_DATE_EPOCH", "DESKPULSE_TREE", "DESKPULSE_DIST_DIR", "MAKEFLAGS", "MFLAGS", "MAKELEVEL",
         "WINEPREFIX", "WINEDEBUG", "WINEPATH", "DISPLAY", "PYTHONPATH", "PYTHONDONTWRITEBYTECODE")


def git(*args, cwd):
    return subprocess.run(["git"] + list(args), cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                          capture_output=True).stdout


def make_clone(source_dir, clone):
    """A clone of source_dir with its tracked files as they stand there."""
    shutil.rmtree(clone, ignore_errors=True)
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", source_dir, clone], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    for name in git("ls-files", "-z", cwd=source_dir).decode().split("\0"):
        path = os.path.join(source_dir, name)
        if name and os.path.isfile(path) and not os.path.islink(path):
            # A file added but not yet committed has no folder in the clone.
            os.makedirs(os.path.dirname(os.path.join(clone, name)), exist_ok=True)
            shutil.copy2(path, os.path.join(clone, name))


def run_make_dist(clone, log):
    """`make dist` in clone, with no release setting and nothing in UNSET:
    its status and output."""
    return release_maker.run(clone, None, None, {}, log, command=["make", "dist"], cwd=clone, unset=UNSET,
                             timeout_s=MAKE_WITHIN)


def recorded_tree(dist):
    """The source tree's state as the release's bill of materials records it."""
    records = glob.glob(os.path.join(dist, "*.cdx.json"))
    if len(records) != 1:
        return "%d bills of materials" % len(records)
    with open(records[0]) as text:
        properties = json.load(text)["metadata"].get("properties", [])
    return {item["name"]: item["value"] for item in properties}.get(SOURCE_TREE)


def check_dist(report, what, dist, commit_time, unpacked):
    """SHA256SUMS against the files of dist and the exe inside the zip."""
    path = os.path.join(dist, SUMS)
    if not report.equal("%s: %s" % (what, SUMS), "present", "present" if os.path.isfile(path) else "missing"):
        return None
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    lines = text.split("\n")
    report.equal("%s: %s ends with one newline" % (what, SUMS), "", lines.pop() if lines else None)
    listed = []
    for line in lines:
        match = SUM_LINE.match(line)
        if report.expect(match is not None, "%s: line of %s" % (what, SUMS), "HASH  NAME, as sha256sum writes it",
                         repr(line)):
            listed.append(match.groups())
    files = sorted(os.path.relpath(os.path.join(top, name), dist) for top, _, names in os.walk(dist)
                   for name in names if name != SUMS and os.path.isfile(os.path.join(top, name))
                   and not os.path.islink(os.path.join(top, name)))
    names = [name for _, name in listed]
    report.expect(sorted(names[:-1]) == files and names[-1:] == [EXE], "%s: names in %s" % (what, SUMS),
                  "the files of dist/ %s, each once, then %s" % (files, EXE), repr(names))
    zips = [name for name in files if re.fullmatch(r"deskpulse-.*-win32\.zip", name)]
    if not report.equal("%s: zips in dist/" % what, 1, len(zips)):
        return text
    shutil.rmtree(unpacked, ignore_errors=True)
    with zipfile.ZipFile(os.path.join(dist, zips[0])) as archive:
        archive.extract(EXE, unpacked)
        # Zip keeps local time in 2-second steps, so an odd second is stored
        # as the even one before or after it; dist.sh packs with TZ=UTC.
        wanted = {time.gmtime(commit_time + step)[:6] for step in (-1, 0, 1) if (commit_time + step) % 2 == 0}
        report.expect(all(info.date_time in wanted for info in archive.infolist()),
                      "%s: time stamps of the zip's entries" % what,
                      "the last commit's, %s, to zip's 2-second step: %s"
                      % (time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(commit_time)), sorted(wanted)),
                      repr(sorted({info.date_time for info in archive.infolist()})))
    for index, (digest, name) in enumerate(listed):
        last = index == len(listed) - 1
        target = os.path.join(unpacked, EXE) if last and name == EXE else os.path.join(dist, name)
        actual = sha256(target) if os.path.isfile(target) else "no such file"
        report.equal("%s: hash of %s%s" % (what, name, " (unpacked from the zip)" if target.startswith(unpacked)
                                            else ""), actual, digest)
    return text


def main(argv):
    if len(argv) != 3:
        return checks.cannot_run("usage: check_user_dist.py SOURCE_DIR SCRATCH_DIR")
    source_dir, scratch = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    report = checks.Tally()
    clone = os.path.join(scratch, "deskpulse")
    try:
        make_clone(source_dir, clone)
    except (OSError, subprocess.CalledProcessError) as error:
        report.fail("a clone of %s" % source_dir, "made with git", error)
        return report.end()
    commit_time = int(git("log", "-1", "--format=%ct", cwd=clone).decode().strip())
    as_cloned = "modified" if git("status", "--porcelain", "--untracked-files=no", cwd=clone).strip() else "clean"
    sums = []
    for run, tree in ((1, as_cloned), (2, as_cloned), (3, "modified")):
        what = "make dist, run %d" % run
        if run == 3:
            with open(os.path.join(clone, CHANGED), "a") as text:
                text.write("A line added after the commit.\n")
        log = os.path.join(scratch, "make-dist-%d.log" % run)
        status, output = run_make_dist(clone, log)
        if status != 0:
            print(output[-4000:])
        if not report.expect(status == 0, "%s: exit status" % what, "0",
                             "0" if status == 0 else release_maker.failure(status, output, log)):
            return report.end()
        sums.append(check_dist(report, what, os.path.join(clone, "dist"), commit_time,
                               os.path.join(scratch, "unpacked")))
        report.equal("%s: the source tree its bill of materials records" % what, tree,
                     recorded_tree(os.path.join(clone, "dist")))
    report.expect(sums[0] == sums[1], "%s of the second run" % SUMS, "the same as the first, %r" % sums[0],
                  repr(sums[1]))
    shutil.rmtree(scratch, ignore_errors=True)
    return report.end()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
