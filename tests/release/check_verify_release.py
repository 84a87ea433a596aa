#!/usr/bin/python3
"""The rebuild check (build-support/release/verify_release.py) on good and
bad releases.

    check_verify_release.py --source SOURCE_DIR --keys KEYS_DIR --scratch DIR

Makes a repository of its own from SOURCE_DIR's tracked files as they stand
(a clone, with the working tree's changes committed), builds its Windows
tree from scratch and makes two releases from it: unsigned, with no
download address given, and signed with the test's code-signing
certificate and GnuPG key (KEYS_DIR, from make_test_keys.sh), with one. Then runs the check on each case of CASES, each on a
copy of one release with one thing done to it, and wants its exit status
and the names it must print. The cases that pass the record's own checks
rebuild the commit, about ten seconds each.

Ends with "N passed, N failed"; exit status 1 when a check failed.
"""
import argparse
import collections
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import zipfile

import checks

# The check's exit statuses, as its documentation gives them.
SAME, DIFFERS, FILE_SET, NO_COMMIT, BAD_RECORD, TAMPERED = 0, 1, 4, 5, 3, 6
RUN_WITHIN = 900  # s for one check, a rebuild of a fresh tree included
COMPILER = "i686-w64-mingw32-g++-posix"
# The Debian package of the import libraries the exe is linked with.
IMPORT_LIBRARIES = "mingw-w64-i686-dev"
FORGED_VERSION = "99.0-forged"
EXE = "deskpulse.exe"
# The signed release is made with a download address, the unsigned one
# without: the rebuild must give each the same (the MSI links to it, when given).
SIGNED_RELEASE_URL = "https://downloads.example.com/deskpulse/1.3.0"

Case = collections.namedtuple("Case", "name release change status")


def release_file(folder, suffix):
    return [name for name in os.listdir(folder) if name.endswith(suffix)][0]


def sha256_of(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def rewrite_sums(folder, digests):
    """SHA256SUMS with the lines of the names in digests made to agree with
    them, as a forger would."""
    path = os.path.join(folder, "SHA256SUMS")
    with open(path) as text:
        lines = text.read().splitlines()
    for index, line in enumerate(lines):
        name = line.split("  ", 1)[1]
        if name in digests:
            lines[index] = digests[name] + "  " + name
    with open(path, "w") as text:
        text.write("\n".join(lines) + "\n")


def rewrite_record(folder, edit):
    """The record read, edit(bom) done to it, written back and SHA256SUMS
    made to agree: only the rebuild can tell. The record's name."""
    name = release_file(folder, ".cdx.json")
    path = os.path.join(folder, name)
    with open(path) as text:
        bom = json.load(text, object_pairs_hook=collections.OrderedDict)
    edit(bom)
    with open(path, "w") as text:
        text.write(json.dumps(bom, indent=2) + "\n")
    rewrite_sums(folder, {name: sha256_of(path)})
    return name


def flip_byte(path, offset):
    with open(path, "r+b") as data:
        data.seek(offset)
        byte = data.read(1)[0]
        data.seek(offset)
        data.write(bytes([byte ^ 0x01]))


def change_exe_in_zip(folder):
    """One byte of deskpulse.exe changed inside the zip, the zip written anew
    with the same entries otherwise."""
    path = os.path.join(folder, release_file(folder, ".zip"))
    with zipfile.ZipFile(path) as archive:
        entries = [(info, archive.read(info.filename)) for info in archive.infolist()]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for info, data in entries:
            if info.filename == EXE:
                data = bytearray(data)
                data[0x400] ^= 0x01  # a byte of the code, past the headers
                data = bytes(data)
            archive.writestr(info, data)
    with open(path, "wb") as data:
        data.write(out.getvalue())
    return [EXE, release_file(folder, ".zip")]


def change_zip(folder):
    name = release_file(folder, ".zip")
    flip_byte(os.path.join(folder, name), os.path.getsize(os.path.join(folder, name)) // 2)
    return [name]


def change_msi(folder):
    name = release_file(folder, ".msi")
    flip_byte(os.path.join(folder, name), os.path.getsize(os.path.join(folder, name)) // 2)
    return [name]


def forge_package(folder, named, wanted):
    """The record gives another version of the package component that
    named(component) picks; the names the check must print."""
    def edit(bom):
        for component in bom["components"]:
            if named(component):
                component["version"] = FORGED_VERSION
                component["purl"] = component["purl"].split("@")[0] + "@" + FORGED_VERSION + "?" + \
                    component["purl"].split("?", 1)[1]
    return [rewrite_record(folder, edit), wanted, FORGED_VERSION]


def forge_compiler(folder):
    """The record gives another version of the C++ compiler's package."""
    return forge_package(folder, lambda component: any(
        item["name"] == "deskpulse:tool:command" and os.path.basename(item["value"]) == COMPILER
        for item in component.get("properties", [])), COMPILER)


def forge_import_libraries(folder):
    """The record gives another version of the import libraries' package."""
    return forge_package(folder, lambda component: component["name"] == IMPORT_LIBRARIES, IMPORT_LIBRARIES)


def forge_exe(folder):
    """One byte of the exe changed in the zip, and the record and SHA256SUMS
    made to agree with the new zip and exe."""
    change_exe_in_zip(folder)
    zip_name = release_file(folder, ".zip")
    with zipfile.ZipFile(os.path.join(folder, zip_name)) as archive:
        digests = {EXE: hashlib.sha256(archive.read(EXE)).hexdigest(),
                   zip_name: sha256_of(os.path.join(folder, zip_name))}
    rewrite_sums(folder, digests)

    def walk(components):
        for component in components:
            yield component
            yield from walk(component.get("components", []))

    def edit(bom):
        for component in walk(bom["components"]):
            if component["name"] in digests:
                component["hashes"] = [{"alg": "SHA-256", "content": digests[component["name"]]}]
    rewrite_record(folder, edit)
    return ["differs   %s (in the zip)" % EXE, "differs   " + zip_name]


def forge_signed_exe(folder):
    """forge_exe on a signed release, without the SHA256SUMS.asc that would
    give the forgery away: the exe's signature no longer fits its bytes
    (though it fits the rebuilt exe, which is the one it signed)."""
    os.remove(os.path.join(folder, "SHA256SUMS.asc"))
    return forge_exe(folder) + ["differs   %s (in the zip), its signature removed" % EXE,
                                "differs   %s: its signature fits its bytes" % EXE]


def remove_msi(folder):
    name = release_file(folder, ".msi")
    os.remove(os.path.join(folder, name))
    return [name]


def add_file(folder):
    with open(os.path.join(folder, "notes.txt"), "w") as text:
        text.write("not part of the release\n")
    return ["notes.txt"]


def truncate_record(folder):
    name = release_file(folder, ".cdx.json")
    with open(os.path.join(folder, name), "r+b") as data:
        data.truncate(os.path.getsize(os.path.join(folder, name)) // 2)
    return [name]


def record_without_epoch(folder):
    name = release_file(folder, ".cdx.json")
    path = os.path.join(folder, name)
    with open(path) as text:
        bom = json.load(text)
    bom["metadata"]["properties"] = [p for p in bom["metadata"]["properties"]
                                     if p["name"] != "deskpulse:build:source-date-epoch"]
    with open(path, "w") as text:
        json.dump(bom, text, indent=2)
    return [name, "source-date-epoch"]


def remove_record(folder):
    os.remove(os.path.join(folder, release_file(folder, ".cdx.json")))
    return ["build record"]


def unchanged(folder):
    return []


def other_signature(folder):
    """The signed release's SHA256SUMS.asc beside the unsigned release's
    SHA256SUMS, which it does not sign."""
    shutil.copy(os.path.join(os.path.dirname(folder), "signed", "SHA256SUMS.asc"), folder)
    return ["SHA256SUMS.asc"]


# The release each case starts from, what is done to it (which gives the
# names the output must hold) and the exit status wanted. "lacking" runs the
# unsigned release against a repository without its commit.
CASES = [
    Case("unsigned, as made", "unsigned", unchanged, SAME),
    Case("signed, as made", "signed", unchanged, SAME),
    Case("one byte of the exe changed", "unsigned", change_exe_in_zip, TAMPERED),
    Case("one byte of the zip changed", "unsigned", change_zip, TAMPERED),
    Case("one byte of the MSI changed", "unsigned", change_msi, TAMPERED),
    Case("one byte of the signed MSI changed", "signed", change_msi, TAMPERED),
    Case("the record gives another compiler version", "unsigned", forge_compiler, DIFFERS),
    Case("the record gives another version of the import libraries", "unsigned", forge_import_libraries, DIFFERS),
    Case("the exe changed, the record and SHA256SUMS made to agree", "unsigned", forge_exe, DIFFERS),
    Case("the signed exe changed, the record and SHA256SUMS made to agree", "signed", forge_signed_exe, DIFFERS),
    Case("a SHA256SUMS.asc that signs other checksums", "unsigned", other_signature, TAMPERED),
    Case("the MSI missing", "unsigned", remove_msi, FILE_SET),
    Case("a file added", "signed", add_file, FILE_SET),
    Case("the record cut short", "unsigned", truncate_record, BAD_RECORD),
    Case("the record without its time", "unsigned", record_without_epoch, BAD_RECORD),
    Case("no record", "unsigned", remove_record, BAD_RECORD),
    Case("a repository that lacks the commit", "lacking", unchanged, NO_COMMIT),
]


def git(*args, cwd):
    return subprocess.run(["git"] + list(args), cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True).stdout.strip()


def make_origin(source, origin):
    """A repository whose last commit holds SOURCE's tracked files as they
    stand; its commit."""
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", source, origin], check=True, stdin=subprocess.DEVNULL)
    for name in git("ls-files", "-z", cwd=source).split("\0"):
        path = os.path.join(source, name)
        if name and os.path.isfile(path) and not os.path.islink(path):
            os.makedirs(os.path.dirname(os.path.join(origin, name)), exist_ok=True)
            shutil.copy2(path, os.path.join(origin, name))
    git("add", "-A", cwd=origin)
    if git("status", "--porcelain", cwd=origin):
        git("-c", "user.name=release check", "-c", "user.email=check@example.invalid", "commit", "-q", "-m",
            "The tree under test", cwd=origin)
    return git("rev-parse", "HEAD", cwd=origin)


def clean_environment():
    return {name: value for name, value in os.environ.items()
            if not name.startswith(("SIGN_", "GPG_", "DESKPULSE_TREE", "DESKPULSE_DIST"))
            and name not in ("SOURCE_DATE_EPOCH", "RELEASE_URL", "WIXL", "OSSLSIGNCODE", "GNUPGHOME", "MAKEFLAGS")}


def make_releases(origin, keys, scratch):
    log = os.path.join(scratch, "origin-build.log")
    env = clean_environment()
    with open(log, "wb") as out:
        for step in (["cmake", "--preset", "mingw"], ["cmake", "--build", "build/mingw", "--target", "deskpulse"]):
            if subprocess.run(step, cwd=origin, env=env, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT).returncode != 0:
                return "`%s` failed; see %s" % (" ".join(step), log)
        with open(os.path.join(keys, "gnupg-fingerprint.txt")) as text:
            fingerprint = text.read().strip()
        signing = dict(SIGN_PKCS12=os.path.join(keys, "signer.p12"),
                       SIGN_PASSWORD_FILE=os.path.join(keys, "password.txt"), GPG_KEY_ID=fingerprint,
                       GPG_KEY_FILE=os.path.join(keys, "gnupg-key.asc"),
                       GPG_PASSPHRASE_FILE=os.path.join(keys, "password.txt"), RELEASE_URL=SIGNED_RELEASE_URL)
        for kind, extra in (("unsigned", {}), ("signed", signing)):
            run_env = dict(env, DESKPULSE_DIST_DIR=os.path.join(scratch, kind), **extra)
            if subprocess.run(["sh", "build-support/dist.sh"], cwd=origin, env=run_env, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=subprocess.STDOUT).returncode != 0:
                return "dist.sh (%s) failed; see %s" % (kind, log)
    return None


def run_check(source, release, repository, scratch, keys):
    env = dict(clean_environment(), GNUPGHOME=os.path.join(keys, "gnupg"))
    log = scratch + ".log"
    with open(log, "wb") as out:
        try:
            status = subprocess.run([sys.executable, os.path.join(source, "build-support", "release",
                                                                  "verify_release.py"),
                                     release, "--repository", repository, "--scratch", scratch],
                                    env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    timeout=RUN_WITHIN).returncode
        except subprocess.TimeoutExpired:
            status = "killed after %d s" % RUN_WITHIN
    with open(log, encoding="utf-8", errors="replace") as text:
        return status, text.read()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for option in ("--source", "--keys", "--scratch"):
        parser.add_argument(option, required=True)
    args = parser.parse_args(argv[1:])
    source, keys, scratch = (os.path.abspath(path) for path in (args.source, args.keys, args.scratch))
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    report = checks.Tally()
    origin = os.path.join(scratch, "origin")
    commit = make_origin(source, origin)
    failed = make_releases(origin, keys, scratch)
    if failed:
        report.fail("the releases to check", "made", failed)
        return report.end()
    lacking = os.path.join(scratch, "lacking")
    os.makedirs(lacking)
    git("init", "-q", cwd=lacking)
    git("-c", "user.name=release check", "-c", "user.email=check@example.invalid", "commit", "-q",
        "--allow-empty", "-m", "Another history", cwd=lacking)

    for number, case in enumerate(CASES, 1):
        folder = os.path.join(scratch, "case-%02d" % number)
        shutil.copytree(os.path.join(scratch, "signed" if case.release == "signed" else "unsigned"), folder)
        names = case.change(folder)
        if case.release == "lacking":
            names = [commit]
        if case.release == "signed" and case.status == SAME:
            with open(os.path.join(keys, "gnupg-fingerprint.txt")) as text:
                names = ["a good signature by the key " + text.read().strip()]
        status, output = run_check(source, folder, lacking if case.release == "lacking" else origin,
                                   folder + "-scratch", keys)
        unnamed = [name for name in names if name not in output]
        ok = status == case.status and not unnamed
        if case.status == SAME:
            listed = sorted(os.path.relpath(os.path.join(top, name), folder)
                            for top, _, files in os.walk(folder) for name in files if name != "SHA256SUMS.asc")
            unnamed = [name for name in listed if "same      " + name not in output]
            ok = ok and not unnamed and "differs" not in output
        report.expect(ok, case.name, "exit status %s%s" % (case.status, ", naming " + ", ".join(unnamed)
                                                           if unnamed else ""),
                      "exit status %s; it said:\n%s" % (status, output.rstrip()) if not ok else
                      "exit status %s, %s named" % (status, ", ".join(names) or "every file the same"))
    return report.end()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
