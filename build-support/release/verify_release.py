#!/usr/bin/python3
"""Checks a published release against its source and its pinned keys:
rebuilds it from the commit its build record names and compares every file
byte for byte.

    verify_release.py RELEASE_DIR [--repository REPO] [--keys DIR] [--ca CA.pem]
                      [--allow-unsigned] [--attestations N] [--keep DIR] [--scratch DIR]
    verify_release.py --attest RELEASE_DIR [the same options]

`make verify-release RELEASE=DIR` and `make attest RELEASE=DIR` run it. In
order:
  1. refuses a release folder that is empty or holds anything but plain
     files and folders (a symbolic link is refused, never followed), or a
     file it cannot read;
  2. reads the build record, the release's bill of materials
     (deskpulse-VERSION-win32.cdx.json, written by sbom.py), and checks
     the release against it and against SHA256SUMS: every file there with
     the SHA-256 they give, every published file listed in SHA256SUMS, the
     files inside the zip too (read as streams, each under
     ZIP_ENTRY_MAX_BYTES), nothing at the top that a release does not hold;
  3. checks SHA256SUMS.asc with gpgv against a keyring made from the
     publisher's pinned keys alone (KEYS/publisher, default the keys/ folder
     of the checkout this script belongs to), never the caller's keyring; a
     release without it passes only with --allow-unsigned, and says so;
  4. checks the rebuilders' attestations beside it (SHA256SUMS.*.asc) the
     same way against KEYS/builders: --attestations N wants at least N good
     ones, each key counted once;
  5. checks the Authenticode signatures of the exe and the MSI
     (check_authenticode);
  6. clones REPO (default: the repository this script belongs to), checks
     that the record's version is the commit's project() version and says
     whether vVERSION is a tag of that commit there;
  7. builds deskpulse.exe in the clone and makes the release with the
     recorded time, download address and repository address. A signed
     release's exe and MSI are compared with their signatures removed; then
     the rebuild takes the published signatures (attach_signature.sh stands
     in for osslsigncode), so that the whole signed release is compared too;
  8. prints for each file "same" or "differs"; where files differ, both
     paths, what diffoscope (and for an MSI, msiinfo) says of each pair, and
     the tools whose installed versions are not the recorded ones.

With --attest, a release that passes every check gets the builder's
detached signature of its SHA256SUMS, SHA256SUMS.FINGERPRINT.asc, written
beside it: the key is GPG_KEY_ID in GPG_HOME, or GPG_KEY_FILE, its
passphrase in GPG_PASSPHRASE_FILE (release/sign_sums.sh signs).

The exit status is one of release_status.py's, named on the last line.
"""
import argparse
import difflib
import errno
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import authenticode  # noqa: E402  (beside this script)
import release_status as status  # noqa: E402
import sbom  # noqa: E402
from digests import ZIP_ENTRY_MAX_BYTES, copy_capped, sha256_stream  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(ROOT, "build-support", "release")
SUMS = "SHA256SUMS"
SUMS_SIGNATURE = "SHA256SUMS.asc"
# A rebuilder's attestation: a detached signature of SHA256SUMS whose name
# holds the builder's fingerprint.
ATTESTATION = re.compile(r"^SHA256SUMS\.(.+)\.asc$")
MANIFESTS = "manifests"
EXE = "deskpulse.exe"
# What the Windows tree's build of the executable may take; it is the first
# build of a fresh tree.
BUILD_WITHIN_S = 900
# gpg, gpgv, osslsigncode and msiinfo on one small file.
TOOL_WITHIN_S = 120
# diffoscope on one pair of release files (it takes well under a second).
DIFFOSCOPE_WITHIN_S = 300
READ_CHUNK_BYTES = 1024 * 1024
# Lines of one diagnostic (diffoscope's or msiinfo's) printed for a pair.
DIAGNOSTIC_LINES_MAX = 300


class Stop(Exception):
    """Ends the check with a message and an exit status."""

    def __init__(self, code, message):
        Exception.__init__(self, message)
        self.code = code


def reason(error):
    return error.strerror or str(error)


def open_release_file(path):
    """A file of the release, opened for reading without following a
    symbolic link; anything but a plain file is refused."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise Stop(status.UNSAFE_INPUT, "%s is a symbolic link: refused, not followed" % path)
        raise Stop(status.UNSAFE_INPUT, "cannot read %s: %s" % (path, reason(error)))
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise Stop(status.UNSAFE_INPUT, "%s is not a plain file: refused" % path)
    return os.fdopen(fd, "rb")


def sha256_of(path, release_file=True):
    try:
        with (open_release_file(path) if release_file else open(path, "rb")) as data:
            return sha256_stream(data)
    except OSError as error:
        raise Stop(status.UNSAFE_INPUT, "cannot read %s: %s" % (path, reason(error)))


def release_files(release):
    """Every file under release, as paths relative to it; refuses a symbolic
    link, anything but plain files and folders, a folder it cannot read,
    and an empty release."""
    found = []

    def walk(folder):
        try:
            entries = sorted(os.scandir(folder), key=lambda entry: entry.name)
        except OSError as error:
            raise Stop(status.UNSAFE_INPUT, "cannot read the folder %s: %s" % (folder, reason(error)))
        for entry in entries:
            if entry.is_symlink():
                raise Stop(status.UNSAFE_INPUT, "%s is a symbolic link: refused, not followed" % entry.path)
            if entry.is_dir(follow_symlinks=False):
                walk(entry.path)
            elif entry.is_file(follow_symlinks=False):
                found.append(os.path.relpath(entry.path, release))
            else:
                raise Stop(status.UNSAFE_INPUT, "%s is not a plain file: refused" % entry.path)

    try:
        mode = os.lstat(release).st_mode
    except OSError as error:
        raise Stop(status.USAGE, "%s: %s" % (release, reason(error)))
    if stat.S_ISLNK(mode):
        raise Stop(status.UNSAFE_INPUT, "%s is a symbolic link: refused, not followed" % release)
    if not stat.S_ISDIR(mode):
        raise Stop(status.USAGE, "%s is not a folder" % release)
    walk(release)
    if not found:
        raise Stop(status.UNSAFE_INPUT, "%s is empty: there is no release to check" % release)
    return found


def run(command, log, cwd=None, env=None, timeout=TOOL_WITHIN_S):
    """Runs command with its output in log; its exit status, or a text that
    says why it did not run to its end."""
    with open(log, "ab") as out:
        out.write(("$ %s\n" % " ".join(command)).encode())
        out.flush()
        try:
            return subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return "killed after %d s" % timeout
        except OSError as error:
            return "cannot run %s: %s" % (command[0], reason(error))


def capture(command, what, timeout=TOOL_WITHIN_S, env=None):
    """command's exit status and output (stdout, stderr); a tool that cannot
    run at all stops the check (TOOL_FAILED)."""
    try:
        done = subprocess.run(command, capture_output=True, text=True, errors="replace", stdin=subprocess.DEVNULL,
                              timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        raise Stop(status.TOOL_FAILED, "%s (%s) did not end within %d s" % (what, command[0], timeout))
    except OSError as error:
        raise Stop(status.TOOL_FAILED, "cannot run %s (%s): %s" % (what, command[0], reason(error)))
    return done.returncode, done.stdout, done.stderr


def find_record(release, top):
    records = sorted(name for name in top if name.endswith(".cdx.json"))
    if not records:
        raise Stop(status.BAD_RECORD, "%s holds no build record (a *.cdx.json bill of materials)" % release)
    if len(records) > 1:
        raise Stop(status.BAD_RECORD, "%s holds more than one build record: %s" % (release, ", ".join(records)))
    path = os.path.join(release, records[0])
    try:
        record = sbom.read_record(path)
    except ValueError as error:
        raise Stop(status.BAD_RECORD, "cannot read the build record %s: %s" % (path, error))
    kinds = [name[-4:] for name in record["files"]]
    if sorted(kinds) != [".msi", ".zip"]:
        raise Stop(status.BAD_RECORD, "the build record %s names the release files %s, not one zip and one MSI"
                   % (path, ", ".join(record["files"])))
    if not record["commit"]:
        raise Stop(status.BAD_RECORD, "the build record %s names no commit: the release was not made from a git "
                   "checkout, so nothing says what to rebuild" % path)
    return records[0], record


def read_sums(path):
    """SHA256SUMS as (digest, name) pairs; a line not as sha256sum writes it,
    or a name that leaves the folder, is named by its number."""
    sums = []
    with open_release_file(path) as data:
        text = data.read(READ_CHUNK_BYTES + 1)
    if len(text) > READ_CHUNK_BYTES:
        raise Stop(status.TAMPERED, "%s is over %d bytes: not the checksums of a release" % (path, READ_CHUNK_BYTES))
    lines = text.decode("utf-8", "replace").split("\n")
    for number, line in enumerate(lines[:-1] if lines[-1] == "" else lines, 1):
        digest, _, name = line.partition("  ")
        if not re.fullmatch(r"[0-9a-f]{64}", digest) or not name or name.startswith("/") or ".." in name.split("/"):
            raise Stop(status.TAMPERED, "%s: line %d is not a line as sha256sum writes it for a file of the "
                       "release" % (path, number))
        sums.append((digest, name))
    return sums


def zip_entries(path):
    """Each entry of the zip, name to SHA-256, read as a stream: an entry
    that inflates past ZIP_ENTRY_MAX_BYTES stops the check."""
    hashes = {}
    with open_release_file(path) as data, zipfile.ZipFile(data) as archive:
        for info in archive.infolist():
            over = Stop(status.UNSAFE_INPUT, "%s: the entry %s inflates to more than %d MiB, the cap on an entry "
                        "(ZIP_ENTRY_MAX_BYTES): refused" % (path, info.filename, ZIP_ENTRY_MAX_BYTES // 2**20))
            if info.file_size > ZIP_ENTRY_MAX_BYTES:
                raise over
            digest = hashlib.sha256()
            with archive.open(info) as entry:
                if not copy_capped(entry, digest.update, ZIP_ENTRY_MAX_BYTES):
                    raise over
            hashes[info.filename] = digest.hexdigest()
    return hashes


def extract_entry(zip_path, name, target):
    """One entry of a zip that zip_entries has read (so under the cap) into
    target."""
    with open_release_file(zip_path) as data, zipfile.ZipFile(data) as archive, \
            archive.open(name) as entry, open(target, "wb") as out:
        shutil.copyfileobj(entry, out, READ_CHUNK_BYTES)


def is_attestation(name):
    return name != SUMS_SIGNATURE and ATTESTATION.match(name) is not None


def check_against_record(release, files, record_name, record):
    """The release's files against its record and SHA256SUMS; the names of
    the zip and the MSI and the hashes of the zip's entries."""
    top = {name.split("/", 1)[0] for name in files}
    wanted = set(record["files"]) | {record_name, SUMS, MANIFESTS}
    missing = sorted(wanted - top)
    added = sorted(name for name in top - wanted - {SUMS_SIGNATURE} if not is_attestation(name))
    if missing or added:
        said = (["missing: " + ", ".join(missing)] if missing else []) + (
            ["added: " + ", ".join(added)] if added else [])
        raise Stop(status.FILE_SET, "%s is not the release its record describes; %s" % (release, "; ".join(said)))
    tampered = []
    for name, digest in record["files"].items():
        actual = sha256_of(os.path.join(release, name))
        if actual != digest:
            tampered.append("%s: its SHA-256 is %s, the build record gives %s" % (name, actual, digest))
    zip_name = [name for name in record["files"] if name.endswith(".zip")][0]
    msi_name = [name for name in record["files"] if name.endswith(".msi")][0]
    try:
        entries = zip_entries(os.path.join(release, zip_name))
    except (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError) as error:
        entries = {}
        tampered.append("%s cannot be read as a zip: %s" % (zip_name, error))
    for name, digest in record["payload"].items():
        actual = entries.get(name, "absent")
        if actual != digest:
            tampered.append("%s in %s: its SHA-256 is %s, the build record gives %s" % (name, zip_name, actual,
                                                                                     digest))
    listed = set()
    for digest, name in read_sums(os.path.join(release, SUMS)):
        listed.add(name)
        if name in files:
            actual = sha256_of(os.path.join(release, name))
        elif name in entries:
            actual = entries[name]
        else:
            actual = "absent"
        if actual != digest:
            tampered.append("%s: its SHA-256 is %s, %s gives %s" % (name, actual, SUMS, digest))
    unlisted = sorted(name for name in files if name not in listed and name != SUMS and name != SUMS_SIGNATURE
                      and not is_attestation(name))
    if unlisted:
        tampered.append("%s lists no checksum for %s" % (SUMS, ", ".join(unlisted)))
    if tampered:
        raise Stop(status.TAMPERED, "the release does not match its own record, so it was changed after it was "
                   "made:\n  " + "\n  ".join(tampered))
    return zip_name, msi_name, entries


def gpg_program(name):
    return os.environ.get(name.upper(), name)


def pinned_keyring(folder, work, what):
    """A keyring made from the keys pinned in folder (one armoured public key
    a file, named by its fingerprint) and their fingerprints; a file whose
    key is not the one its name gives is refused."""
    names = sorted(name for name in os.listdir(folder) if name.endswith(".asc")) if os.path.isdir(folder) else []
    home = tempfile.mkdtemp(prefix="gpg.", dir=work)
    keyring = os.path.join(work, "%s.gpg" % what)
    fingerprints = []
    with open(keyring, "wb") as out:
        for name in names:
            path = os.path.join(folder, name)
            code, said, _ = capture([gpg_program("gpg"), "--homedir", home, "--batch", "--with-colons",
                                     "--show-keys", path], "gpg")
            fprs = [line.split(":")[9] for line, before in zip(said.split("\n")[1:], said.split("\n"))
                    if line.startswith("fpr:") and before.startswith("pub:")]
            if code != 0 or fprs != [name[:-4].upper()]:
                raise Stop(status.UNTRUSTED_KEY, "the pinned key file %s does not hold the one key %s its name gives "
                           "(it holds %s)" % (path, name[:-4], ", ".join(fprs) or "none that gpg reads"))
            try:
                with open(path, "rb") as text:
                    done = subprocess.run([gpg_program("gpg"), "--homedir", home, "--batch", "--dearmor"],
                                          stdin=text, capture_output=True, timeout=TOOL_WITHIN_S)
            except (OSError, subprocess.TimeoutExpired) as error:
                raise Stop(status.TOOL_FAILED, "cannot run gpg --dearmor on %s: %s" % (path, error))
            if done.returncode != 0:
                raise Stop(status.TOOL_FAILED, "gpg --dearmor cannot read the pinned key file %s" % path)
            out.write(done.stdout)
            fingerprints.append(fprs[0])
    return keyring, fingerprints, home


def gpgv(keyring, home, signature, signed):
    """The status lines of gpgv's check of signature over signed, against
    keyring alone: a list of (keyword, arguments). A gpgv that cannot run
    or says nothing stops the check (TOOL_FAILED)."""
    code, said, _ = capture([gpg_program("gpgv"), "--homedir", home, "--keyring", keyring, "--status-fd", "1",
                             signature, signed], "gpgv")
    lines = [line.split()[1:] for line in said.split("\n") if line.startswith("[GNUPG:] ")]
    lines = [(words[0], words[1:]) for words in lines if words]
    if not lines:
        raise Stop(status.TOOL_FAILED, "gpgv (%s) ended with status %s and gave no status lines: it cannot check "
                   "%s" % (gpg_program("gpgv"), code, signature))
    return lines


def judge_signature(lines, pinned):
    """(fingerprint, None) for a good signature by a pinned key, else (the
    key's id or fingerprint, status, cause)."""
    by_word = {}
    for word, arguments in lines:
        by_word.setdefault(word, arguments)
    if "BADSIG" in by_word:
        return by_word["BADSIG"][0], status.BAD_SIGNATURE, "a BAD signature: %s is not what the key signed" % SUMS
    for word, cause in (("REVKEYSIG", "the key is revoked"), ("EXPKEYSIG", "the key has expired"),
                        ("EXPSIG", "the signature has expired")):
        if word in by_word:
            return by_word[word][0], status.UNTRUSTED_KEY, "a signature, but %s" % cause
    if "NO_PUBKEY" in by_word:
        return by_word["NO_PUBKEY"][0], status.UNTRUSTED_KEY, "a signature by a key that is not pinned"
    if "ERRSIG" in by_word:
        return by_word["ERRSIG"][0], status.BAD_SIGNATURE, "a signature that cannot be checked"
    if "VALIDSIG" in by_word and "GOODSIG" in by_word:
        arguments = by_word["VALIDSIG"]
        primary = arguments[9] if len(arguments) > 9 else arguments[0]
        if primary in pinned:
            return primary, None, None
        return primary, status.UNTRUSTED_KEY, "a signature by a key that is not pinned"
    return "no key", status.BAD_SIGNATURE, "no OpenPGP signature that gpgv reads"


def check_sums_signature(release, keys, allow_unsigned, work, out):
    """SHA256SUMS.asc against the publisher's pinned keys; True when signed."""
    signature = os.path.join(release, SUMS_SIGNATURE)
    if not os.path.lexists(signature):
        if allow_unsigned:
            out("unsigned  %s is absent: checked as an unsigned release, as asked (--allow-unsigned, "
                "ALLOW_UNSIGNED=1); nothing says who published it" % SUMS_SIGNATURE)
            return False
        raise Stop(status.NO_SIGNATURE, "%s is missing: nothing says who published the release; to check it as "
                   "an unsigned release, give --allow-unsigned (ALLOW_UNSIGNED=1)" % signature)
    folder = os.path.join(keys, "publisher")
    keyring, pinned, home = pinned_keyring(folder, work, "publisher")
    if not pinned:
        raise Stop(status.UNTRUSTED_KEY, "%s is signed, but no publisher key is pinned in %s: this build has no "
                   "publisher key, so no signature counts" % (signature, folder))
    key, code, cause = judge_signature(gpgv(keyring, home, signature, os.path.join(release, SUMS)), pinned)
    if code is not None:
        raise Stop(code, "%s: %s (key %s); the publisher's pinned keys are %s in %s"
                   % (signature, cause, key, ", ".join(pinned), folder))
    out("same      %s: a good signature by the pinned publisher key %s (%s)" % (
        SUMS_SIGNATURE, key, os.path.join(folder, key + ".asc")))
    return True


def check_attestations(release, files, keys, wanted, work, out):
    """The rebuilders' attestations beside the release against the pinned
    builder keys: at least wanted good ones, each key counted once."""
    names = sorted(name for name in files if is_attestation(name))
    if not names and not wanted:
        return
    folder = os.path.join(keys, "builders")
    keyring, pinned, home = pinned_keyring(folder, work, "builders")
    counted, refused = [], []
    for name in names:
        key, code, cause = judge_signature(gpgv(keyring, home, os.path.join(release, name),
                                                os.path.join(release, SUMS)), pinned)
        if code is None and key in counted:
            refused.append("%s: the key %s again, counted once" % (name, key))
        elif code is None and key not in ATTESTATION.match(name).group(1).upper():
            refused.append("%s: signed by the key %s, which its name does not give" % (name, key))
        elif code is None:
            counted.append(key)
            out("same      %s: a good attestation by the pinned builder key %s" % (name, key))
        else:
            refused.append("%s: %s (key %s)" % (name, cause, key))
    for line in refused:
        out("refused   " + line)
    if len(counted) < wanted:
        raise Stop(status.ATTESTATIONS, "%d good attestation%s by pinned builder keys (%s), %d wanted%s; the "
                   "pinned builder keys are %s in %s" % (
                       len(counted), "" if len(counted) == 1 else "s", ", ".join(counted) or "none", wanted,
                       "".join("\n  not counted: " + line for line in refused), ", ".join(pinned) or "none",
                       folder))
    if wanted:
        out("same      %d good attestations, %d wanted" % (len(counted), wanted))


def check_authenticode(name, path, ca, keys, out):
    """The Authenticode signature of one published file, by the one trust
    rule of the release checks (authenticode.py): the signer is a
    certificate pinned in KEYS/codesign, the signature fits the file's bytes
    and is SHA-256, and with ca, its chain verifies against that root alone.
    False for a file without one; a signature that fails stops the check."""
    try:
        if not authenticode.signed(path):
            return False
    except ValueError as error:
        raise Stop(status.CODE_SIGNING, "%s: %s" % (name, error))
    except (OSError, subprocess.TimeoutExpired) as error:
        raise Stop(status.TOOL_FAILED, "osslsigncode cannot run on %s: %s" % (name, error))
    code, message = authenticode.check(path, ca=ca, pinned_dir=os.path.join(keys, "codesign"), name=name)
    if code != status.SAME:
        raise Stop(code, message)
    out("same      %s" % message)
    return True


def git_output(source, *args):
    done = subprocess.run(["git", "-C", source] + list(args), capture_output=True, text=True, errors="replace",
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout


def clone(repository, commit, source, log):
    if run(["git", "clone", "-q", "--no-checkout", repository, source], log) != 0:
        raise Stop(status.NO_COMMIT, "cannot clone %s (see %s)" % (repository, log))
    if git_output(source, "cat-file", "-e", commit + "^{commit}")[0] != 0:
        raise Stop(status.NO_COMMIT, "the recorded commit %s is not in %s: a clone of it lacks it (was it pushed?)"
                   % (commit, repository))
    if run(["git", "-C", source, "checkout", "-q", "--detach", commit], log) != 0:
        raise Stop(status.NO_COMMIT, "cannot check out %s in the clone (see %s)" % (commit, log))


def check_source(source, repository, record, out):
    """The record's version against the commit's project() version; whether
    vVERSION is a tag of the commit."""
    commit, version = record["commit"], record["version"]
    code, text = git_output(source, "show", commit + ":CMakeLists.txt")
    found = re.search(r"\bproject\s*\(\s*deskpulse\b[^)]*?\bVERSION\s+([0-9][0-9.]*)", text) if code == 0 else None
    if found is None:
        raise Stop(status.SOURCE, "commit %s has no CMakeLists.txt with a project() version" % commit)
    if found.group(1) != version:
        raise Stop(status.SOURCE, "the build record gives the version %s, but commit %s's project() version is %s"
                   % (version, commit, found.group(1)))
    out("source    the record's version %s is commit %s's project() version" % (version, commit))
    tags = git_output(source, "tag", "--points-at", commit)[1].split()
    if "v" + version in tags:
        out("source    v%s is a tag of commit %s in %s" % (version, commit, repository))
    else:
        out("source    v%s is not a tag of commit %s in %s%s" % (
            version, commit, repository, " (its tags: %s)" % ", ".join(tags) if tags else " (it has no tag)"))
    out("source    the record gives the repository %s" % (record["repository"] or "(none)"))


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
        raise Stop(status.BUILD_FAILED, "cannot make the stand-in certificate (see %s)" % log)
    return p12, password


def extract_signature(signed, signatures, kind, log):
    """The signature of a published file and the certificates it carries,
    for attach_signature.sh; False when the file is not signed."""
    sig = os.path.join(signatures, kind + ".sig")
    if run(["osslsigncode", "extract-signature", "-in", signed, "-out", sig], log) != 0:
        return False
    if run(["openssl", "pkcs7", "-inform", "DER", "-in", sig, "-print_certs", "-out", sig + ".pem"], log) != 0:
        raise Stop(status.CODE_SIGNING, "the signature of %s cannot be read (see %s)" % (os.path.basename(signed),
                                                                                         log))
    return True


def rebuild(source, record, out_dir, signatures, scratch, log):
    # Nothing of the caller's release settings reaches the rebuild: it takes
    # the record's, and never signs with a key of the caller's.
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("SIGN_", "GPG_")) and name not in (
               "SOURCE_DATE_EPOCH", "DESKPULSE_TREE", "DESKPULSE_DIST_DIR", "MAKEFLAGS", "RELEASE_URL",
               "RELEASE_HOMEPAGE", "REPOSITORY_URL")}
    tree = os.path.join(source, "build", "mingw")
    for step in (["cmake", "--preset", "mingw"], ["cmake", "--build", tree, "--target", "deskpulse"]):
        code = run(step, log, cwd=source, env=env, timeout=BUILD_WITHIN_S)
        if code != 0:
            raise Stop(status.BUILD_FAILED, "the rebuild failed at `%s` (%s; see %s)" % (" ".join(step), code, log))
    env.update(SOURCE_DATE_EPOCH=str(record["epoch"]), DESKPULSE_TREE=tree, DESKPULSE_DIST_DIR=out_dir)
    if record["release_url"]:
        env["RELEASE_URL"] = record["release_url"]
    if record["release_homepage"]:
        env["RELEASE_HOMEPAGE"] = record["release_homepage"]
    if record["repository"]:
        env["REPOSITORY_URL"] = record["repository"]
    if signatures:
        p12, password = stand_in_signer(scratch, log)
        # The record names the osslsigncode that the stand-in runs.
        env.update(SIGN_PKCS12=p12, SIGN_PASSWORD_FILE=password, DESKPULSE_SIGNATURES=signatures,
                   OSSLSIGNCODE=os.path.join(source, "build-support", "release", "attach_signature.sh"),
                   OSSLSIGNCODE_OF_RECORD=os.environ.get("OSSLSIGNCODE", "osslsigncode"))
    code = run(["sh", os.path.join(source, "build-support", "dist.sh")], log, cwd=source, env=env,
               timeout=BUILD_WITHIN_S)
    if code != 0:
        raise Stop(status.BUILD_FAILED, "the rebuild's dist.sh failed (%s; see %s)" % (code, log))
    return os.path.join(tree, "src", "applet", "windows", EXE)


def files_under(folder):
    found = set()
    for top, _, names in os.walk(folder):
        for name in names:
            found.add(os.path.relpath(os.path.join(top, name), folder))
    return found


def unsigned_copy(path, work, log, which):
    """path with its signature removed, or path itself when it has none."""
    target = os.path.join(work, "%s-unsigned-%s" % (which, os.path.basename(path)))
    if os.path.exists(target):
        os.remove(target)
    if run(["osslsigncode", "remove-signature", "-in", path, "-out", target], log) != 0:
        return path
    return target


def print_lines(lines, out):
    for line in lines[:DIAGNOSTIC_LINES_MAX]:
        out("    " + line)
    if len(lines) > DIAGNOSTIC_LINES_MAX:
        out("    ... %d more lines" % (len(lines) - DIAGNOSTIC_LINES_MAX))


def msiinfo_lines(path, *args):
    code, said, _ = capture(["msiinfo"] + list(args) + [path], "msiinfo")
    return said.split("\n") if code == 0 else ["(msiinfo %s failed with %s)" % (" ".join(args), code)]


def explain(published, rebuilt, kept, out):
    """Why two files differ: both paths, diffoscope --text of the pair, and
    for an MSI a diff of msiinfo's summary and tables. Byte equality stays
    the verdict; a tool that is missing is named."""
    out("  published: %s" % published)
    out("  rebuilt:   %s%s" % (rebuilt, "" if kept else " (removed at the end; KEEP=DIR, --keep DIR, keeps it)"))
    if shutil.which("diffoscope"):
        try:
            done = subprocess.run(["diffoscope", "--text", "-", published, rebuilt], capture_output=True, text=True,
                                  errors="replace", stdin=subprocess.DEVNULL, timeout=DIFFOSCOPE_WITHIN_S)
            out("  diffoscope --text:")
            print_lines(done.stdout.rstrip("\n").split("\n"), out)
        except subprocess.TimeoutExpired:
            out("  diffoscope did not end within %d s" % DIFFOSCOPE_WITHIN_S)
    else:
        out("  diffoscope is not installed (Debian's diffoscope, with --no-install-recommends): it would say "
            "where the two differ")
    if not published.endswith(".msi"):
        return
    if not shutil.which("msiinfo"):
        out("  msiinfo is not installed (Debian's msitools): it would show the two packages' summaries and tables")
        return
    pairs = [("msiinfo suminfo", msiinfo_lines(published, "suminfo"), msiinfo_lines(rebuilt, "suminfo"))]
    tables = sorted(set(msiinfo_lines(published, "tables")) | set(msiinfo_lines(rebuilt, "tables")) - {""})
    for table in tables:
        pairs.append(("msiinfo export %s" % table, msiinfo_lines(published, "export", table),
                      msiinfo_lines(rebuilt, "export", table)))
    for what, a, b in pairs:
        diff = list(difflib.unified_diff(a, b, "published", "rebuilt", lineterm="", n=1))
        if diff:
            out("  %s differs:" % what)
            print_lines(diff, out)


def compare(release, published_files, rebuilt, zip_name, msi_name, published_entries, rebuilt_exe, signed, work,
            log, out, kept):
    differs = []

    def report(what, same, pair=None):
        out("%-9s %s" % ("same" if same else "differs", what))
        if not same:
            differs.append(what)
            if pair:
                explain(pair[0], pair[1], kept, out)

    published = {name for name in published_files if name != SUMS_SIGNATURE and not is_attestation(name)}
    made = files_under(rebuilt)
    if published != made:
        said = []
        if made - published:
            said.append("missing: " + ", ".join(sorted(made - published)))
        if published - made:
            said.append("added: " + ", ".join(sorted(published - made)))
        raise Stop(status.FILE_SET, "%s does not hold the files its rebuild gives; %s" % (release, "; ".join(said)))
    exe_path = os.path.join(work, "published-" + EXE)
    if signed:
        unsigned_exe = unsigned_copy(exe_path, work, log, "published")
        report(EXE + " (in the zip), its signature removed",
               sha256_of(unsigned_exe, False) == sha256_of(rebuilt_exe, False), (unsigned_exe, rebuilt_exe))
        pair = (unsigned_copy(os.path.join(release, msi_name), work, log, "published"),
                unsigned_copy(os.path.join(rebuilt, msi_name), work, log, "rebuilt"))
        report(msi_name + ", its signature removed", sha256_of(pair[0], False) == sha256_of(pair[1], False), pair)
        unattached = os.path.join(work, "signatures", "unattached.txt")
        if os.path.exists(unattached):
            with open(unattached) as text:
                for kind in text.read().split():
                    out("differs   the published %s signature does not attach to the rebuilt file: the rebuild is "
                        "not the file that was signed" % kind)
                    differs.append(kind + " signature")
        else:
            out("same      the published signatures attach to the rebuilt %s and %s" % (EXE, msi_name))
    rebuilt_entries = zip_entries(os.path.join(rebuilt, zip_name))
    for name in sorted(set(published_entries) | set(rebuilt_entries)):
        same = published_entries.get(name) == rebuilt_entries.get(name)
        pair = None
        if name == EXE and not same and EXE in rebuilt_entries:
            pair = (exe_path, os.path.join(work, "rebuilt-" + EXE))
            extract_entry(os.path.join(rebuilt, zip_name), EXE, pair[1])
        report("%s (in the zip)" % name, same, pair)
    for name in sorted(made):
        a, b = os.path.join(release, name), os.path.join(rebuilt, name)
        report(name, sha256_of(a) == sha256_of(b, False), (a, b))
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


def attest(release, record, work, out):
    """The builder's detached signature of SHA256SUMS beside the release,
    named with the key's fingerprint."""
    key_id = os.environ.get("GPG_KEY_ID", "")
    if not key_id:
        raise Stop(status.USAGE, "--attest needs the builder's key: GPG_KEY_ID, with GPG_HOME or GPG_KEY_FILE")
    home = tempfile.mkdtemp(prefix="gpg.", dir=work)
    key_file = os.environ.get("GPG_KEY_FILE", "")
    if key_file:
        command = [gpg_program("gpg"), "--homedir", home, "--batch", "--with-colons", "--show-keys", key_file]
    else:
        builder_home = os.environ.get("GPG_HOME") or os.environ.get("GNUPGHOME") or os.path.expanduser("~/.gnupg")
        command = [gpg_program("gpg"), "--homedir", builder_home, "--batch", "--with-colons", "--list-keys", "--",
                   key_id]
    code, said, _ = capture(command, "gpg")
    lines = said.split("\n")
    fprs = [line.split(":")[9] for before, line in zip(lines, lines[1:])
            if line.startswith("fpr:") and before.startswith(("pub:", "sec:"))]
    if code != 0 or len(fprs) != 1:
        raise Stop(status.USAGE, "the key %s is not one key in %s" % (key_id, key_file or "the GnuPG home"))
    target = os.path.join(release, "%s.%s.asc" % (SUMS, fprs[0]))
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(record["epoch"]))
    log = os.path.join(work, "attest.log")
    code = run(["sh", os.path.join(HERE, "sign_sums.sh"), os.path.join(release, SUMS), target], log, env=env)
    if code != 0:
        raise Stop(status.TOOL_FAILED, "signing %s with the key %s failed (%s)" % (SUMS, fprs[0], log))
    out("attested  %s: the builder key %s signs %s" % (target, fprs[0], SUMS))


def package_version(name, arch):
    """The installed version of a Debian package of that architecture, or
    "not installed"."""
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Status}\t${Version}", "%s:%s" % (name, arch)],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    status, _, version = done.stdout.partition("\t")
    return version if done.returncode == 0 and status.endswith(" installed") and version else "not installed"


def verify(args, out):
    release = os.path.abspath(args.release)
    if args.keep and os.path.exists(args.keep) and os.listdir(args.keep):
        raise Stop(status.USAGE, "%s (--keep, KEEP) is not empty: the rebuilt release goes into a new folder"
                   % args.keep)
    files = release_files(release)
    top = {name.split("/", 1)[0] for name in files}
    record_name, record = find_record(release, top)
    out("build record: %s: commit %s, SOURCE_DATE_EPOCH %d" % (record_name, record["commit"], record["epoch"]))
    if record["source_tree"] != "clean":
        out("note: the release was made from a tree with changes against that commit; the rebuild may differ")
    zip_name, msi_name, entries = check_against_record(release, files, record_name, record)
    out("same      every file as its record and %s give it" % SUMS)

    scratch = os.path.abspath(args.scratch) if args.scratch else tempfile.mkdtemp(prefix="deskpulse-verify.")
    try:
        os.makedirs(scratch, exist_ok=True)
        work = os.path.join(scratch, "work")
        shutil.rmtree(work, ignore_errors=True)
        signatures = os.path.join(work, "signatures")
        os.makedirs(signatures)
        log = os.path.join(scratch, "rebuild.log")
        gpg_signed = check_sums_signature(release, args.keys, args.allow_unsigned, work, out)
        check_attestations(release, files, args.keys, args.attestations, work, out)

        exe_path = os.path.join(work, "published-" + EXE)
        extract_entry(os.path.join(release, zip_name), EXE, exe_path)
        signed_exe = check_authenticode(EXE + " (in the zip)", exe_path, args.ca, args.keys, out)
        signed_msi = check_authenticode(msi_name, os.path.join(release, msi_name), args.ca, args.keys, out)
        signed = signed_exe or signed_msi
        if signed:
            extract_signature(exe_path, signatures, "exe", log)
            extract_signature(os.path.join(release, msi_name), signatures, "msi", log)
        elif args.ca:
            raise Stop(status.CODE_SIGNING, "a root was given (--ca, CA=), but neither %s nor %s carries an "
                       "Authenticode signature" % (EXE, msi_name))

        source = os.path.join(scratch, "source")
        shutil.rmtree(source, ignore_errors=True)
        clone(args.repository, record["commit"], source, log)
        check_source(source, args.repository, record, out)
        out("rebuilding commit %s in %s (%s)" % (record["commit"], source, "signed with the published signatures"
                                                 if signed else "no Authenticode signatures"))
        rebuilt = os.path.join(scratch, "rebuilt")
        shutil.rmtree(rebuilt, ignore_errors=True)
        rebuilt_exe = rebuild(source, record, rebuilt, signatures if signed else None, scratch, log)
        if args.keep:
            keep = os.path.abspath(args.keep)
            os.makedirs(os.path.dirname(keep), exist_ok=True)
            if os.path.exists(keep):
                os.rmdir(keep)
            shutil.copytree(rebuilt, keep)
            rebuilt = keep
            out("kept      the rebuilt release in %s" % keep)
        differs = compare(release, files, rebuilt, zip_name, msi_name, entries, rebuilt_exe, signed, work, log,
                          out, bool(args.keep or args.scratch))
        if differs:
            tools = tool_differences(record)
            if tools:
                out("the installed tools are not the recorded ones:")
                for line in tools:
                    out("  " + line)
            else:
                out("every recorded tool is installed at its recorded version: the difference is in the files")
            raise Stop(status.DIFFERS, "the rebuild differs from the release: %s" % ", ".join(differs))
        out("the rebuild of %s gives every file of %s byte for byte%s" % (
            record["commit"], release, "" if gpg_signed else "; UNSIGNED: no signature says who published it"))
        if args.attest:
            attest(release, record, work, out)
    finally:
        if not args.scratch:
            shutil.rmtree(scratch, ignore_errors=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("release")
    parser.add_argument("--repository", default=ROOT, help="the repository to clone (default: %(default)s)")
    parser.add_argument("--keys", default=os.path.join(ROOT, "keys"),
                        help="the pinned keys: publisher/ and builders/ (default: %(default)s)")
    parser.add_argument("--ca", help="a root certificate that the Authenticode signatures must verify against")
    parser.add_argument("--allow-unsigned", action="store_true", help="check a release without SHA256SUMS.asc")
    parser.add_argument("--attestations", type=int, default=0,
                        help="how many good rebuilders' attestations by pinned builder keys are wanted")
    parser.add_argument("--attest", action="store_true",
                        help="after a rebuild that gives every file the same, sign SHA256SUMS as a builder")
    parser.add_argument("--keep", help="a new folder to keep the rebuilt release in")
    parser.add_argument("--scratch", help="the folder to rebuild in, kept afterwards (default: a temporary one)")
    try:
        args = parser.parse_args(argv[1:])
    except SystemExit as exit:
        return status.USAGE if exit.code else status.SAME

    def out(line):
        print(line, flush=True)
    try:
        verify(args, out)
        code = status.SAME
    except Stop as stop:
        print("verify-release: %s" % stop, file=sys.stderr, flush=True)
        code = stop.code
    except OSError as error:
        print("verify-release: %s%s" % (reason(error), ": %s" % error.filename if error.filename else ""),
              file=sys.stderr, flush=True)
        code = status.TOOL_FAILED
    print("verify-release: exit status %d (%s)" % (code, status.NAMES[code]), file=sys.stderr, flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
