#!/usr/bin/python3
"""The publisher's check of a finished release, before it is published.

    check_release.py RELEASE_DIR [--ca ROOT.pem] [--tsa-ca ROOT.pem] [--pinned DIR] [--allow-unsigned]

`make check-release RELEASE=DIR [CA=ROOT.pem TSA_CA=ROOT.pem] [ALLOW_UNSIGNED=1]`
runs it. Every Authenticode signature of the release, the MSI's and the
deskpulse.exe's inside the zip, is checked by the one trust rule
(authenticode.py: the signer pinned in keys/codesign/, the chain against
--ca alone, SHA-2 digests, with --tsa-ca a timestamp that verifies); then
the manifests by the publishing check. An unsigned release passes only
with --allow-unsigned, and the output says so.

Each check prints a line: "ok" and what held, or "FAIL" and the file and
the cause. The exit status is the first failure's, from the one table of
the release checks (release_status.py); 0 when all held.
"""
import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import authenticode  # noqa: E402  (beside this script)
from digests import ZIP_ENTRY_MAX_BYTES, copy_capped  # noqa: E402
import publish_check  # noqa: E402  (beside this script)
from release_status import (FILE_SET, MANIFESTS, NAMES, SAME, TOOL_FAILED,  # noqa: E402
                            UNSAFE_INPUT, USAGE)

ROOT = authenticode.ROOT
# What inside a zip is signed: Windows programs and libraries.
SIGNED_KINDS = (".exe", ".dll", ".msi")


def top_files(release):
    """The release's top-level files by name; a symlink or anything but a
    plain file or folder is refused, never followed."""
    found = {}
    for name in sorted(os.listdir(release)):
        mode = os.lstat(os.path.join(release, name)).st_mode
        if stat.S_ISLNK(mode) or not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
            raise ValueError("%s in %s is not a plain file or folder (a symlink?), and is not followed"
                             % (name, release))
        if stat.S_ISREG(mode):
            found[name] = os.path.join(release, name)
    return found


def extract(archive, entry, out):
    """Writes one zip entry to out, as a stream and no further than
    ZIP_ENTRY_MAX_BYTES; False when it is larger."""
    if entry.file_size > ZIP_ENTRY_MAX_BYTES:
        return False
    with archive.open(entry) as source, open(out, "wb") as target:
        return copy_capped(source, target.write, ZIP_ENTRY_MAX_BYTES)


def signed_files(release, files, work):
    """The files to check, as (how to name it, its path): the exes and
    MSIs at the top, and those inside each zip, written to work. Raises
    ValueError for a zip that cannot be read or an entry over the cap."""
    found = [(name, path) for name, path in files.items() if name.lower().endswith(SIGNED_KINDS)]
    for zip_name, path in files.items():
        if not zip_name.lower().endswith(".zip"):
            continue
        try:
            with zipfile.ZipFile(path) as archive:
                for number, entry in enumerate(archive.infolist()):
                    if entry.is_dir() or not entry.filename.lower().endswith(SIGNED_KINDS):
                        continue
                    out = os.path.join(work, "%d-%s" % (number, os.path.basename(entry.filename)))
                    label = "%s (in %s)" % (entry.filename, zip_name)
                    if not extract(archive, entry, out):
                        raise ValueError("%s is over %d bytes unpacked, more than any program of the release"
                                         % (label, ZIP_ENTRY_MAX_BYTES))
                    found.append((label, out))
        except (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError) as error:
            raise ValueError("%s cannot be read as a zip: %s" % (zip_name, authenticode.one_line(error)))
    return found


def not_signed(path):
    """Whether the file is an exe or MSI without a signature; one that
    cannot be read as either is left to the check, which says so."""
    try:
        return not authenticode.signed(path)
    except ValueError:
        return False


def manifest_problems(release):
    """The publishing check's problems with the release's manifests, one
    line each."""
    return publish_check.problems(release)


def check_release(args, out):
    """Every check on the release, in order; the failures as (status, line)."""
    release = os.path.abspath(args.release)
    if not os.path.isdir(release) or os.path.islink(release):
        return [(USAGE, "%s is not a folder" % args.release)]
    failures = []
    try:
        files = top_files(release)
    except (OSError, ValueError) as error:
        return [(UNSAFE_INPUT, authenticode.one_line(error))]
    work = tempfile.mkdtemp(prefix="deskpulse-check-release.")
    try:
        try:
            signed = signed_files(release, files, work)
        except ValueError as error:
            return [(UNSAFE_INPUT, str(error))]
        except OSError as error:
            return [(UNSAFE_INPUT, "a file of %s cannot be read: %s" % (release, error.strerror))]
        if not signed:
            return [(FILE_SET, "%s holds no exe or MSI to check (no zip with deskpulse.exe, no .msi)" % release)]
        try:
            unsigned = [label for label, path in signed if not_signed(path)]
        except (OSError, subprocess.TimeoutExpired):
            return [(TOOL_FAILED, "%s cannot run (install osslsigncode)" % authenticode.OSSLSIGNCODE)]
        if args.allow_unsigned and len(unsigned) == len(signed):
            out("ok   unsigned, as asked (ALLOW_UNSIGNED): no Authenticode signature is checked in %s"
                % ", ".join(unsigned))
        else:
            for label, path in signed:
                status, message = authenticode.check(path, args.ca, args.tsa_ca, args.pinned, name=label)
                if status == SAME:
                    out("ok   " + message)
                else:
                    if label in unsigned and len(unsigned) == len(signed):
                        message += "; the release is unsigned (ALLOW_UNSIGNED=1 checks it as such)"
                    failures.append((status, message))
                    out("FAIL " + message)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    problems = manifest_problems(release)
    for problem in problems:
        failures.append((MANIFESTS, "the manifests: " + problem))
        out("FAIL the manifests: " + problem)
    if not problems:
        out("ok   the manifests pass the publishing check")
    return failures


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("release")
    parser.add_argument("--ca", help="the root every signature's chain must verify against")
    parser.add_argument("--tsa-ca", help="the root every timestamp must verify against; a timestamp is then "
                        "required")
    parser.add_argument("--pinned", help="the folder of pinned code-signing certificates (default: %s)"
                        % authenticode.PINNED_DIR)
    parser.add_argument("--allow-unsigned", action="store_true", help="pass a release whose files are unsigned")
    args = parser.parse_args(argv[1:])

    def out(line):
        print(line, flush=True)
    failures = check_release(args, out)
    if not failures:
        out("check-release: %s may be published" % args.release)
        return SAME
    status = failures[0][0]
    print("check-release: %s: %s (status %d, %s)" % (args.release, failures[0][1], status, NAMES[status]),
          file=sys.stderr, flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
