#!/usr/bin/python3
"""Checks a published release against its source: rebuilds it from the
commit its build record names and compares every file byte for byte.

    verify_release.py RELEASE_DIR [--repository REPO] [--scratch DIR] [--ca CA.pem]

`make verify-release RELEASE=DIR` runs it. In order:
  1. reads the build record, the release's bill of materials
     (deskpulse-VERSION-win32.cdx.json, written by sbom.py);
  2. checks the release against its own record: every file the record
     and SHA256SUMS name is there with the SHA-256 they give, the files
     inside the zip too, nothing at the top that a release does not hold;
     and SHA256SUMS.asc, when there, with gpg --verify (the caller's
     GnuPG keys);
  3. clones REPO (default: the repository this script belongs to) into a
     scratch folder and checks out the recorded commit;
  4. builds deskpulse.exe there and makes the release with the recorded
     time and download address. A signed release's exe and MSI are
     compared with their signatures removed (osslsigncode
     remove-signature); then the rebuild takes the published signatures
     (attach_signature.sh stands in for osslsigncode), so that the whole
     signed release can be compared too, and each signature is checked on
     its own: that it fits its file, and with --ca, that it verifies
     against that root;
  5. prints for each file "same" or "differs"; where something differs,
     the tools whose installed versions are not the recorded ones.

Exit status: 0 all the same; 1 a file differs; 2 wrong use; 3 the record
cannot be read; 4 files missing or added; 5 the clone lacks the commit;
6 a file does not match the release's own record (tampered); 7 the rebuild
itself failed.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sbom  # noqa: E402  (beside this script)

SAME, DIFFERS, USAGE, BAD_RECORD, FILE_SET, NO_COMMIT, TAMPERED, BUILD_FAILED = range(8)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SUMS = "SHA256SUMS"
SUMS_SIGNATURE = "SHA256SUMS.asc"
MANIFESTS = "manifests"
EXE = "deskpulse.exe"
# What the Windows tree's build of the executable may take; it is the first
# build of a fresh tree.
BUILD_WITHIN = 900  # s


class Stop(Exception):
    """Ends the check with a message and an exit status."""

    def __init__(self, status, message):
        Exception.__init__(self, message)
        self.status = status


def sha256(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def run(command, log, cwd=None, env=None, timeout=None):
    """Runs command with its output in log; its exit status."""
    with open(log, "ab") as out:
        out.write(("$ %s\n" % " ".join(command)).encode())
        out.flush()
        try:
            return subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return "killed after %d s" % timeout


def find_record(release):
    records = sorted(name for name in os.listdir(release) if name.endswith(".cdx.json"))
    if not records:
        raise Stop(BAD_RECORD, "%s holds no build record (a *.cdx.json bill of materials)" % release)
    if len(records) > 1:
        raise Stop(BAD_RECORD, "%s holds more than one build record: %s" % (release, ", ".join(records)))
    path = os.path.join(release, records[0])
    try:
        record = sbom.read_record(path)
    except ValueError as error:
        raise Stop(BAD_RECORD, "cannot read the build record %s: %s" % (path, error))
    kinds = [name[-4:] for name in record["files"]]
    if sorted(kinds) != [".msi", ".zip"]:
        raise Stop(BAD_RECORD, "the build record %s names the release files %s, not one zip and one MSI"
                   % (path, ", ".join(record["files"])))
    if not record["commit"]:
        raise Stop(BAD_RECORD, "the build record %s names no commit: the release was not made from a git "
                   "checkout, so nothing says what to rebuild" % path)
    return records[0], record


def read_sums(path):
    sums = []
    with open(path, encoding="utf-8", errors="replace") as text:
        for line in text:
            digest, _, name = line.rstrip("\n").partition("  ")
            if len(digest) != 64 or not name:
                raise Stop(TAMPERED, "%s: %r is not a line as sha256sum writes it" % (path, line))
            sums.append((digest, name))
    return sums


def zip_entries(path):
    with zipfile.ZipFile(path) as archive:
        return {info.filename: archive.read(info.filename) for info in archive.infolist()}


def check_against_record(release, record_name, record, out):
    """Step 2: the release's files against its record and SHA256SUMS; the
    names of the zip and MSI."""
    top = set(os.listdir(release))
    wanted = set(record["files"]) | {record_name, SUMS, MANIFESTS}
    missing = sorted(wanted - top)
    added = sorted(top - wanted - {SUMS_SIGNATURE})
    if missing or added:
        said = (["missing: " + ", ".join(missing)] if missing else []) + (
            ["added: " + ", ".join(added)] if added else [])
        raise Stop(FILE_SET, "%s is not the release its record describes; %s" % (release, "; ".join(said)))
    tampered = []
    for name, digest in record["files"].items():
        actual = sha256(os.path.join(release, name))
        if actual != digest:
            tampered.append("%s: its SHA-256 is %s, the build record gives %s" % (name, actual, digest))
    zips = [name for name in record["files"] if name.endswith(".zip")]
    try:
        entries = zip_entries(os.path.join(release, zips[0])) if zips else {}
    except (zipfile.BadZipFile, zlib.error, EOFError) as error:
        entries = {}
        tampered.append("%s cannot be read as a zip: %s" % (zips[0], error))
    for name, digest in record["payload"].items():
        actual = hashlib.sha256(entries[name]).hexdigest() if name in entries else "absent"
        if actual != digest:
            tampered.append("%s in %s: its SHA-256 is %s, the build record gives %s" % (name, zips[0], actual, digest))
    for digest, name in read_sums(os.path.join(release, SUMS)):
        if name in entries and name not in top:
            actual = hashlib.sha256(entries[name]).hexdigest()
        elif name in top:
            actual = sha256(os.path.join(release, name))
        else:
            actual = "absent"
        if actual != digest:
            tampered.append("%s: its SHA-256 is %s, %s gives %s" % (name, actual, SUMS, digest))
    if tampered:
        raise Stop(TAMPERED, "the release does not match its own record, so it was changed after it was made:\n  "
                   + "\n  ".join(tampered))
    if SUMS_SIGNATURE in top:
        check_sums_signature(release, out)
    return zips[0], [name for name in record["files"] if name.endswith(".msi")][0], entries


def check_sums_signature(release, out):
    """SHA256SUMS.asc with the caller's GnuPG keys: a bad signature is a
    changed file; a key the caller does not have is said, not failed."""
    done = subprocess.run(["gpg", "--batch", "--status-fd", "1", "--verify",
                           os.path.join(release, SUMS_SIGNATURE), os.path.join(release, SUMS)],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    status = done.stdout.split("\n")
    good = [line.split()[2] for line in status if line.startswith("[GNUPG:] VALIDSIG ")]
    if good:
        out("same      %s: a good signature by the key %s; check that fingerprint against the one the "
            "publisher gives" % (SUMS_SIGNATURE, good[0]))
    elif any(line.startswith("[GNUPG:] NO_PUBKEY ") for line in status):
        out("unchecked %s: the signer's key is not among your GnuPG keys (gpg --import it first)" % SUMS_SIGNATURE)
    else:
        raise Stop(TAMPERED, "%s does not verify %s: %s" % (SUMS_SIGNATURE, SUMS, done.stderr.strip()))


def clone(repository, commit, source, log):
    if run(["git", "clone", "-q", "--no-checkout", repository, source], log) != 0:
        raise Stop(NO_COMMIT, "cannot clone %s (see %s)" % (repository, log))
    known = subprocess.run(["git", "-C", source, "cat-file", "-e", commit + "^{commit}"], capture_output=True,
                           stdin=subprocess.DEVNULL)
    if known.returncode != 0:
        raise Stop(NO_COMMIT, "the recorded commit %s is not in %s: a clone of it lacks it (was it pushed?)"
                   % (commit, repository))
    if run(["git", "-C", source, "checkout", "-q", "--detach", commit], log) != 0:
        raise Stop(NO_COMMIT, "cannot check out %s in the clone (see %s)" % (commit, log))


def extract_signature(signed, signatures, kind, log):
    """The signature of a published file and the certificates it carries,
    for attach_signature.sh; False when the file is not signed."""
    sig = os.path.join(signatures, kind + ".sig")
    if run(["osslsigncode", "extract-signature", "-in", signed, "-out", sig], log) != 0:
        return False
    if run(["openssl", "pkcs7", "-inform", "DER", "-in", sig, "-print_certs", "-out", sig + ".pem"], log) != 0:
        raise Stop(TAMPERED, "the signature of %s cannot be read (see %s)" % (os.path.basename(signed), log))
    return True


def stand_in_signer(scratch, log):
    """A throwaway certificate for signing code and its password file: dist.sh
    wants one before it signs, and attach_signature.sh never uses it."""
    key, cert, p12, password = (os.path.join(scratch, name) for name in
                                ("stand-in.key", "stand-in.pem", "stand-in.p12", "stand-in.pass"))
    with open(password, "w") as text:
        text.write("stand-in\n")
    made = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                "-subj", "/CN=rebuild stand-in", "-days", "1", "-addext", "extendedKeyUsage=codeSigning"], log)
    if made == 0:
        made = run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12,
                    "-passout", "file:" + password], log)
    if made != 0:
        raise Stop(BUILD_FAILED, "cannot make the stand-in certificate (see %s)" % log)
    return p12, password


def rebuild(source, record, out_dir, signatures, scratch, log):
    env = {name: value for name, value in os.environ.items()
           if name not in ("SOURCE_DATE_EPOCH", "DESKPULSE_TREE", "DESKPULSE_DIST_DIR", "MAKEFLAGS")}
    tree = os.path.join(source, "build", "mingw")
    for step in (["cmake", "--preset", "mingw"], ["cmake", "--build", tree, "--target", "deskpulse"]):
        status = run(step, log, cwd=source, env=env, timeout=BUILD_WITHIN)
        if status != 0:
            raise Stop(BUILD_FAILED, "the rebuild failed at `%s` (%s; see %s)" % (" ".join(step), status, log))
    env.pop("RELEASE_URL", None)
    env.update(SOURCE_DATE_EPOCH=str(record["epoch"]), DESKPULSE_TREE=tree, DESKPULSE_DIST_DIR=out_dir)
    if record["release_url"]:
        env["RELEASE_URL"] = record["release_url"]
    if signatures:
        p12, password = stand_in_signer(scratch, log)
        # The record names the osslsigncode that the stand-in runs.
        env.update(SIGN_PKCS12=p12, SIGN_PASSWORD_FILE=password, DESKPULSE_SIGNATURES=signatures,
                   OSSLSIGNCODE=os.path.join(source, "build-support", "release", "attach_signature.sh"),
                   OSSLSIGNCODE_OF_RECORD=env.get("OSSLSIGNCODE", "osslsigncode"))
    status = run(["sh", os.path.join(source, "build-support", "dist.sh")], log, cwd=source, env=env,
                 timeout=BUILD_WITHIN)
    if status != 0:
        raise Stop(BUILD_FAILED, "the rebuild's dist.sh failed (%s; see %s)" % (status, log))
    return os.path.join(tree, "src", "applet", "windows", EXE)


def files_under(folder):
    found = set()
    for top, _, names in os.walk(folder):
        for name in names:
            found.add(os.path.relpath(os.path.join(top, name), folder))
    return found


def unsigned_copy(path, work, log):
    """path with its signature removed, or path itself when it has none."""
    target = os.path.join(work, "unsigned-" + os.path.basename(path))
    if os.path.exists(target):
        os.remove(target)
    if run(["osslsigncode", "remove-signature", "-in", path, "-out", target], log) != 0:
        return path
    return target


def compare(release, rebuilt, zip_name, msi_name, published_entries, rebuilt_exe, signed, work, log, out, ca):
    differs = []

    def report(what, same):
        out("%-9s %s" % ("same" if same else "differs", what))
        if not same:
            differs.append(what)

    published, made = files_under(release) - {SUMS_SIGNATURE}, files_under(rebuilt)
    if published != made:
        said = []
        if made - published:
            said.append("missing: " + ", ".join(sorted(made - published)))
        if published - made:
            said.append("added: " + ", ".join(sorted(published - made)))
        raise Stop(FILE_SET, "%s does not hold the files its rebuild gives; %s" % (release, "; ".join(said)))
    if signed:
        exe_path = os.path.join(work, "published-" + EXE)
        with open(exe_path, "wb") as data:
            data.write(published_entries[EXE])
        with open(unsigned_copy(exe_path, work, log), "rb") as a, open(rebuilt_exe, "rb") as b:
            report(EXE + " (in the zip), its signature removed", a.read() == b.read())
        with open(unsigned_copy(os.path.join(release, msi_name), work, log), "rb") as a, \
                open(unsigned_copy(os.path.join(rebuilt, msi_name), work, log), "rb") as b:
            report(msi_name + ", its signature removed", a.read() == b.read())
        # Each signature against the published bytes it signs, the
        # certificates it carries standing for the root: whether it fits.
        signatures = os.path.join(work, "signatures")
        for name, path, kind in ((EXE, exe_path, "exe"), (msi_name, os.path.join(release, msi_name), "msi")):
            fits = run(["osslsigncode", "verify", "-CAfile", os.path.join(signatures, kind + ".sig.pem"),
                        "-in", path], log) == 0
            report("%s: its signature fits its bytes" % name, fits)
        unattached = os.path.join(signatures, "unattached.txt")
        if os.path.exists(unattached):
            with open(unattached) as text:
                for kind in text.read().split():
                    out("differs   the published %s signature does not fit the rebuilt file" % kind)
                    differs.append(kind + " signature")
        else:
            out("same      the published signatures fit the rebuilt %s and %s%s" % (
                EXE, msi_name, "" if ca else "; give a root (--ca, CA=) to check whom they name"))
        if ca:
            for name, path in ((EXE, exe_path), (msi_name, os.path.join(release, msi_name))):
                trusted = run(["osslsigncode", "verify", "-CAfile", ca, "-in", path], log) == 0
                report("%s's signature against %s" % (name, ca), trusted)
    rebuilt_entries = zip_entries(os.path.join(rebuilt, zip_name))
    for name in sorted(set(published_entries) | set(rebuilt_entries)):
        report("%s (in the zip)" % name, published_entries.get(name) == rebuilt_entries.get(name))
    for name in sorted(made):
        with open(os.path.join(release, name), "rb") as a, open(os.path.join(rebuilt, name), "rb") as b:
            report(name, a.read() == b.read())
    return differs


def tool_differences(record):
    """Each recorded tool, and each recorded Debian package, whose
    installed version is another, as a line."""
    lines, named = [], set()
    for tool in record["tools"]:
        try:
            installed = sbom.tool_versions([tool["command"]])[0]
        except SystemExit:
            installed = {"package": tool["package"], "version": "not installed"}
        if (installed["package"], installed["version"]) != (tool["package"], tool["version"]):
            lines.append("%s: the record gives %s %s, installed is %s %s" % (
                tool["name"], tool["package"], tool["version"], installed["package"], installed["version"]))
            named.add(tool["package"].split(":")[0])
    for package in record.get("packages", []):
        if package["name"] in named:
            continue
        installed = package_version(package["name"], package["arch"])
        if installed != package["version"]:
            lines.append("%s (%s): the record gives %s, installed is %s" % (
                package["name"], package["arch"], package["version"], installed))
    return lines


def package_version(name, arch):
    """The installed version of a Debian package of that architecture, or
    "not installed"."""
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Status}\t${Version}", "%s:%s" % (name, arch)],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    status, _, version = done.stdout.partition("\t")
    return version if done.returncode == 0 and status.endswith(" installed") and version else "not installed"


def verify(args, out):
    release = os.path.abspath(args.release)
    if not os.path.isdir(release):
        raise Stop(USAGE, "%s is not a folder" % release)
    record_name, record = find_record(release)
    out("build record: %s: commit %s, SOURCE_DATE_EPOCH %d" % (record_name, record["commit"], record["epoch"]))
    if record["source_tree"] != "clean":
        out("note: the release was made from a tree with changes against that commit; the rebuild may differ")
    zip_name, msi_name, entries = check_against_record(release, record_name, record, out)
    out("same      every file as its record and %s give it" % SUMS)

    scratch = os.path.abspath(args.scratch) if args.scratch else tempfile.mkdtemp(prefix="deskpulse-verify.")
    try:
        os.makedirs(scratch, exist_ok=True)
        log = os.path.join(scratch, "rebuild.log")
        source = os.path.join(scratch, "source")
        shutil.rmtree(source, ignore_errors=True)
        clone(args.repository, record["commit"], source, log)
        work = os.path.join(scratch, "work")
        shutil.rmtree(work, ignore_errors=True)
        signatures = os.path.join(work, "signatures")
        os.makedirs(signatures)
        exe_path = os.path.join(work, "published-" + EXE)
        with open(exe_path, "wb") as data:
            data.write(entries.get(EXE, b""))
        signed_exe = extract_signature(exe_path, signatures, "exe", log)
        signed_msi = extract_signature(os.path.join(release, msi_name), signatures, "msi", log)
        signed = signed_exe or signed_msi
        out("rebuilding commit %s in %s (%s)" % (record["commit"], source, "signed with the published signatures"
                                                 if signed else "no Authenticode signatures"))
        rebuilt = os.path.join(scratch, "rebuilt")
        shutil.rmtree(rebuilt, ignore_errors=True)
        rebuilt_exe = rebuild(source, record, rebuilt, signatures if signed else None, scratch, log)
        differs = compare(release, rebuilt, zip_name, msi_name, entries, rebuilt_exe, signed, work, log, out,
                          args.ca)
    finally:
        if not args.scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    if differs:
        tools = tool_differences(record)
        if tools:
            out("the installed tools are not the recorded ones:")
            for line in tools:
                out("  " + line)
        else:
            out("every recorded tool is installed at its recorded version: the difference is in the files")
        raise Stop(DIFFERS, "the rebuild differs from the release: %s" % ", ".join(differs))
    out("the rebuild of %s gives every file of %s byte for byte" % (record["commit"], release))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("release")
    parser.add_argument("--repository", default=ROOT, help="the repository to clone (default: %(default)s)")
    parser.add_argument("--scratch", help="the folder to rebuild in, kept afterwards (default: a temporary one)")
    parser.add_argument("--ca", help="a root certificate that the signatures must verify against")
    args = parser.parse_args(argv[1:])

    def out(line):
        print(line, flush=True)
    try:
        verify(args, out)
    except Stop as stop:
        print("verify-release: %s" % stop, file=sys.stderr, flush=True)
        return stop.status
    return SAME


if __name__ == "__main__":
    sys.exit(main(sys.argv))
