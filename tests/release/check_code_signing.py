#!/usr/bin/python3
"""The one trust rule for Authenticode signatures (authenticode.py) and the
publisher's check of a finished release (check_release.py,
`make check-release`), over a table of signed files and one of releases.

    check_code_signing.py --source SOURCE_DIR --build BUILD_DIR --keys KEYS_DIR --scratch DIR

KEYS_DIR is what make_test_keys.sh made. The check starts the tests'
timestamping authority on 127.0.0.1 (tsa.py), makes a release with
build-support/dist.sh signed with the test's certificate and timestamped,
and pins that certificate in a folder of its own. The genuine bytes of the
exe and the MSI (the release's, their signatures removed) are then signed
again with osslsigncode for each fault: a look-alike certificate (the
pinned one's name, from the same CA), an expired one (pinned), SHA-1, no
timestamp. Each file, the exe and the MSI, must give:

  passes   the release's signatures, with CA and TSA_CA and without;
  fails    the look-alike, with CA and without; CA another root; a
           chain without its intermediate, with CA and without; an
           expired signer; no timestamp when TSA_CA asks for one; a
           timestamp checked against another root; SHA-1; a byte changed
           after signing; nothing pinned.

Each case wants its status (release_status.py) and the words its message
must hold: the file's name and the cause, a certificate by the fingerprint
openssl gives for it. Then whole releases through check_release.py: the
good one passes; another root; an MSI re-signed by the look-alike; an
unsigned release, refused, then passed when asked; a manifest with a wrong
hash; a symlink; a zip entry over the cap. And `make check-release` as a
publisher runs it, on a folder whose name holds shell metacharacters
($(shell ...), $(...), backquotes, ";" and quotes): the name reaches the
check as it is, and runs nothing that it would plant.
"""
import argparse
import os
import shutil
import subprocess
import sys
import zipfile

import checks
import release_maker
import tsa
from check_signatures import cabinet_byte, changed_copy, code_byte

# A release takes a few seconds; the limit ends one that hangs, under load.
DIST_TIMEOUT_S = 180
# One check of a release: a few osslsigncode runs and the manifests' check.
CHECK_TIMEOUT_S = 120
# The statuses of release_status.py, written here from its table.
SAME, USAGE, CODE_SIGNING, UNSAFE_INPUT, MANIFESTS = 0, 2, 12, 13, 16
RELEASE_URL = "https://downloads.example.com/deskpulse/%s"
# The cap check_release.py puts on a zip entry, and a little more.
OVER_CAP_BYTES = 64 * 1024 * 1024 + 1
# Fault certificates from the test's CA, with serials of their own.
FIRST_SERIAL = "1000"
VALID = ("20000101000000Z", "21000101000000Z")
EXPIRED = ("20010101000000Z", "20020101000000Z")
PINNED_NAME = "deskpulse test signer"


def run(command, log, **options):
    with open(log, "w+") as out:
        status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                **options).returncode
        out.seek(0)
        return status, out.read()


def make_release(source, build, folder, keys, log, settings):
    why = release_maker.make(source, build, folder, settings, log, timeout_s=DIST_TIMEOUT_S)
    if why:
        raise SystemExit(checks.cannot_run(why))
    names = sorted(os.listdir(folder))
    return ([name for name in names if name.endswith(".zip")][0],
            [name for name in names if name.endswith(".msi")][0])


def certificate(keys, work, name, dates):
    """A code-signing certificate from the test's CA with the pinned one's
    name, its PKCS#12 file (the test keys' password) and its PEM."""
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(os.path.join(work, "serial")):
        with open(os.path.join(work, "openssl.cnf"), "w") as out, open(os.path.join(keys, "openssl.cnf")) as config:
            out.write(config.read())
        open(os.path.join(work, "index.txt"), "w").close()
        with open(os.path.join(work, "serial"), "w") as out:
            out.write(FIRST_SERIAL + "\n")
    log = os.path.join(work, name + ".log")
    steps = [
        ["openssl", "req", "-new", "-newkey", "rsa:3072", "-nodes", "-keyout", name + ".key", "-subj",
         "/CN=" + PINNED_NAME, "-out", name + ".csr"],
        ["openssl", "ca", "-batch", "-config", "openssl.cnf", "-cert", os.path.join(keys, "ca.pem"), "-keyfile",
         os.path.join(keys, "ca.key"), "-in", name + ".csr", "-out", name + ".pem", "-extensions", "codesign",
         "-startdate", dates[0], "-enddate", dates[1], "-notext"],
        ["openssl", "pkcs12", "-export", "-inkey", name + ".key", "-in", name + ".pem", "-certfile",
         os.path.join(keys, "ca.pem"), "-passout", "file:" + os.path.join(keys, "password.txt"), "-out",
         name + ".p12"],
    ]
    for step in steps:
        status, output = run(step, log, cwd=work)
        if status != 0:
            raise SystemExit(checks.cannot_run("cannot make the certificate %s: %s" % (name, output.strip()[-300:])))
    return os.path.join(work, name + ".p12"), os.path.join(work, name + ".pem")


def sha256_fingerprint(pem):
    """openssl's SHA-256 fingerprint of a certificate, without colons."""
    said = subprocess.run(["openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha256"], capture_output=True,
                          text=True, check=True).stdout
    return said.strip().split("=", 1)[1].replace(":", "").upper()


def osslsigncode(arguments, log):
    status, output = run(["osslsigncode"] + arguments, log)
    if status != 0:
        raise SystemExit(checks.cannot_run("osslsigncode %s failed: %s" % (arguments[0], output.strip()[-300:])))


def unsigned(path, out, log):
    osslsigncode(["remove-signature", "-in", path, "-out", out], log)
    return out


def signed(plain, out, p12, keys, log, digest="sha256", server=None):
    arguments = ["sign", "-pkcs12", p12, "-readpass", os.path.join(keys, "password.txt"), "-h", digest]
    if server:
        arguments += ["-ts", server]
    osslsigncode(arguments + ["-in", plain, "-out", out], log)
    return out


def exe_from(zip_path, out):
    with zipfile.ZipFile(zip_path) as archive, open(out, "wb") as exe:
        exe.write(archive.read("deskpulse.exe"))
    return out


def words_missing(text, words):
    return [word for word in words if word not in text]


def file_cases(tally, args, faults, pins, fingerprints):
    import authenticode  # build-support/release, on the path from main
    ca, tsa_ca = os.path.join(args.keys, "ca.pem"), os.path.join(args.keys, "tsa-ca.pem")
    other = os.path.join(args.keys, "other-ca.pem")
    # (case, which file, pinned folder, CA, TSA_CA, status, words the message must hold)
    cases = [
        ("the release's signature, CA and TSA_CA", "good", "pinned", ca, tsa_ca, SAME,
         ["signer.pem", fingerprints["signer"], "timestamp verified"]),
        ("the release's signature, no CA", "good", "pinned", None, None, SAME, ["signer.pem", fingerprints["signer"]]),
        ("re-signed by a look-alike from the same CA, with CA", "look-alike", "pinned", ca, tsa_ca, CODE_SIGNING,
         ["not pinned", fingerprints["look-alike"]]),
        ("re-signed by a look-alike from the same CA, no CA", "look-alike", "pinned", None, None, CODE_SIGNING,
         ["not pinned", fingerprints["look-alike"]]),
        ("CA another root", "good", "pinned", other, tsa_ca, CODE_SIGNING, ["does not lead to " + other]),
        ("a chain without its intermediate, with CA", "leaf-only", "pinned-leaf-only", ca, tsa_ca, CODE_SIGNING,
         ["does not lead to " + ca]),
        ("a chain without its intermediate, no CA", "leaf-only", "pinned-leaf-only", None, None, CODE_SIGNING,
         ["does not lead to"]),
        ("an expired signer, timestamped", "expired", "pinned-expired", ca, tsa_ca, CODE_SIGNING,
         ["had expired", "timestamp"]),
        ("no timestamp, TSA_CA given", "untimestamped", "pinned", ca, tsa_ca, CODE_SIGNING, ["no timestamp"]),
        ("the timestamp against another root", "good", "pinned", ca, other, CODE_SIGNING,
         ["timestamp does not verify", other]),
        # The tests' authority answers SHA-2 requests only: no TSA_CA.
        ("a SHA-1 signature", "sha1", "pinned", ca, None, CODE_SIGNING, ["SHA-1"]),
        ("a byte changed after signing", "changed", "pinned", ca, tsa_ca, CODE_SIGNING, ["changed after"]),
        ("nothing pinned", "good", "nothing-pinned", ca, tsa_ca, CODE_SIGNING,
         ["nothing is pinned", fingerprints["signer"]]),
    ]
    for case, kind, pinned, root, tsa_root, wanted, words in cases:
        for which in ("exe", "MSI"):
            path = faults[kind][which]
            label = "%s-%s" % (which, kind)
            status, message = authenticode.check(path, root, tsa_root, pins[pinned], name=label)
            missing = words_missing(message, [label] + words)
            lines = len(message.splitlines())
            tally.expect(status == wanted and not missing and lines == 1, "%s, the %s" % (case, which),
                         "status %d and one line holding %s" % (wanted, [label] + words),
                         "status %d, %d line(s): %s" % (status, lines, message))


def release_cases(tally, args, scratch, good, zip_name, msi_name, faults, pins, unsigned_release):
    from digests import sha256  # build-support/release, on the path from main
    script = os.path.join(args.source, "build-support", "release", "check_release.py")
    ca, tsa_ca = os.path.join(args.keys, "ca.pem"), os.path.join(args.keys, "tsa-ca.pem")
    other = os.path.join(args.keys, "other-ca.pem")

    def copy(name):
        folder = os.path.join(scratch, "releases", name)
        shutil.copytree(good, folder, symlinks=True)
        return folder

    resigned = copy("msi-look-alike")
    shutil.copyfile(faults["look-alike"]["MSI"], os.path.join(resigned, msi_name))
    wrong_hash = copy("wrong-hash")
    scoop = os.path.join(wrong_hash, "manifests", "scoop", "deskpulse.json")
    with open(scoop) as text:
        manifest = text.read()
    digest = sha256(os.path.join(good, zip_name))
    with open(scoop, "w") as text:
        text.write(manifest.replace(digest, "0" * 64))
    linked = copy("symlink")
    os.symlink(os.path.join(good, msi_name), os.path.join(linked, "extra.msi"))
    bomb = copy("over-cap")
    with zipfile.ZipFile(os.path.join(bomb, zip_name), "w", zipfile.ZIP_DEFLATED) as archive:
        with archive.open("deskpulse.exe", "w", force_zip64=True) as entry:
            block = b"\0" * (1024 * 1024)
            for _ in range(OVER_CAP_BYTES // len(block)):
                entry.write(block)
            entry.write(b"\0" * (OVER_CAP_BYTES % len(block)))
    in_zip = "deskpulse.exe (in %s)" % zip_name
    # (case, release, options, status, words the output must hold)
    cases = [
        ("the good release", good, ["--ca", ca, "--tsa-ca", tsa_ca], SAME,
         ["ok   " + msi_name, "ok   " + in_zip, "ok   the manifests", "may be published"]),
        ("another root", good, ["--ca", other], CODE_SIGNING,
         ["FAIL %s: its chain does not lead" % msi_name, "FAIL %s: its chain does not lead" % in_zip]),
        ("the MSI re-signed by the look-alike", resigned, ["--ca", ca, "--tsa-ca", tsa_ca], CODE_SIGNING,
         ["FAIL %s: signed by a certificate that is not pinned" % msi_name, "ok   " + in_zip]),
        ("an unsigned release", unsigned_release, [], CODE_SIGNING,
         ["FAIL %s has no Authenticode signature" % msi_name, "ALLOW_UNSIGNED"]),
        ("an unsigned release, allowed", unsigned_release, ["--allow-unsigned"], SAME,
         ["unsigned, as asked", "ok   the manifests"]),
        ("a manifest with a wrong hash", wrong_hash, ["--ca", ca], MANIFESTS,
         ["ok   " + msi_name, "FAIL the manifests: ", "0" * 64]),
        ("a symlink in the release", linked, ["--ca", ca], UNSAFE_INPUT, ["extra.msi", "not followed"]),
        ("a zip entry over the cap", bomb, ["--ca", ca], UNSAFE_INPUT, [in_zip, "over %d bytes" % (OVER_CAP_BYTES - 1)]),
        ("no such folder", os.path.join(scratch, "nowhere"), [], USAGE, ["is not a folder"]),
    ]
    for case, folder, options, wanted, words in cases:
        log = os.path.join(scratch, "check-release-%s.log" % "".join(c if c.isalnum() else "-" for c in case))
        status, output = run([sys.executable, script, "--pinned", pins["pinned"]] + options + [folder], log,
                             timeout=CHECK_TIMEOUT_S)
        missing = words_missing(output, words)
        tally.expect(status == wanted and not missing, "check_release.py, " + case,
                     "status %d and output holding %s" % (wanted, words),
                     "status %d, missing %s (see %s)" % (status, missing, log))


def make_cases(tally, args, scratch, good, msi_name):
    """`make check-release` with the repository's own pinned folder, on a
    folder whose name holds shell metacharacters."""
    # Each way a value could run something, each leaving a file of its own
    # in the scratch folder: the path spans folders, and copytree makes them.
    planted = [os.path.join(scratch, "planted-" + kind) for kind in ("make", "substitution", "backquote", "list")]
    odd = os.path.join(scratch, "releases", "odd $(shell touch %s) $(touch %s) `touch %s`;touch %s 'x\"" % tuple(
        planted))
    shutil.copytree(good, odd)
    repository_pins = [name for name in os.listdir(os.path.join(args.source, "keys", "codesign"))
                       if name.endswith(".pem")]
    cause = "is not pinned" if repository_pins else "nothing is pinned"
    env = {name: value for name, value in os.environ.items()
           if name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "CA", "TSA_CA", "ALLOW_UNSIGNED")}
    for case, settings, words in [
            ("a release folder with metacharacters", ["RELEASE=" + odd], [cause, "%s: %s" % (odd, msi_name)]),
            ("no RELEASE", [], ["usage: make check-release RELEASE=DIR"])]:
        log = os.path.join(scratch, "make-%s.log" % "".join(c if c.isalnum() else "-" for c in case))
        status, output = run(["make", "-s", "-C", args.source, "check-release"] + settings, log, env=env,
                             timeout=CHECK_TIMEOUT_S)
        missing = words_missing(output, words)
        tally.expect(status != 0 and not missing, "make check-release, " + case,
                     "a non-zero status and output holding %s" % words,
                     "status %d, missing %s (see %s)" % (status, missing, log))
    made = [path for path in planted if os.path.exists(path)]
    tally.expect(not made, "the metacharacters in RELEASE", "nothing run", made or "nothing run")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--source", "--build", "--keys", "--scratch"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    args.keys = os.path.abspath(args.keys)
    sys.path.insert(0, os.path.join(args.source, "build-support", "release"))
    scratch = os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(os.path.join(scratch, "releases"))
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    tally = checks.Tally()
    log = os.path.join(scratch, "osslsigncode.log")

    version_line = [line for line in open(os.path.join(args.build, "CMakeCache.txt"))
                    if line.startswith("CMAKE_PROJECT_VERSION:STATIC=")]
    url = RELEASE_URL % version_line[0].strip().split("=", 1)[1]
    authority = tsa.start(args.keys, os.path.join(scratch, "tsa"))
    try:
        good = os.path.join(scratch, "good")
        zip_name, msi_name = make_release(args.source, args.build, good, args.keys, os.path.join(scratch, "good.log"), {
            "SIGN_PKCS12": os.path.join(args.keys, "signer.p12"),
            "SIGN_PASSWORD_FILE": os.path.join(args.keys, "password.txt"),
            "SIGN_TIMESTAMP_URL": authority["url"], "RELEASE_URL": url})
        unsigned_release = os.path.join(scratch, "unsigned")
        make_release(args.source, args.build, unsigned_release, args.keys, os.path.join(scratch, "unsigned.log"),
                     {"RELEASE_URL": url})

        pins = {name: os.path.join(scratch, name)
                for name in ("pinned", "pinned-expired", "pinned-leaf-only", "nothing-pinned")}
        for folder in pins.values():
            os.makedirs(folder)
        shutil.copyfile(os.path.join(args.keys, "signer.pem"), os.path.join(pins["pinned"], "signer.pem"))
        look_alike, look_alike_pem = certificate(args.keys, os.path.join(work, "certificates"), "look-alike", VALID)
        expired, expired_pem = certificate(args.keys, os.path.join(work, "certificates"), "expired", EXPIRED)
        shutil.copyfile(expired_pem, os.path.join(pins["pinned-expired"], "expired.pem"))
        shutil.copyfile(os.path.join(args.keys, "leaf-only.pem"), os.path.join(pins["pinned-leaf-only"], "leaf-only.pem"))
        fingerprints = {"signer": sha256_fingerprint(os.path.join(args.keys, "signer.pem")),
                        "look-alike": sha256_fingerprint(look_alike_pem)}

        signer = os.path.join(args.keys, "signer.p12")
        genuine = {"exe": exe_from(os.path.join(good, zip_name), os.path.join(work, "good.exe")),
                   "MSI": os.path.join(good, msi_name)}
        faults = {"good": genuine}
        for which, path in genuine.items():
            suffix = ".exe" if which == "exe" else ".msi"
            plain = unsigned(path, os.path.join(work, "plain" + suffix), log)
            for kind, p12, options in [("look-alike", look_alike, {"server": authority["url"]}),
                                       ("expired", expired, {"server": authority["url"]}),
                                       ("untimestamped", signer, {}),
                                       # The leaf alone, without the intermediate that issued it.
                                       ("leaf-only", os.path.join(args.keys, "leaf-only.p12"),
                                        {"server": authority["url"]}),
                                       ("sha1", signer, {"digest": "sha1"})]:
                faults.setdefault(kind, {})[which] = signed(plain, os.path.join(work, kind + suffix), p12, args.keys,
                                                            log, **options)
            offset = code_byte(path) if which == "exe" else cabinet_byte(path)
            faults.setdefault("changed", {})[which] = changed_copy(path, offset, os.path.join(work, "changed" + suffix))

        file_cases(tally, args, faults, pins, fingerprints)
        release_cases(tally, args, scratch, good, zip_name, msi_name, faults, pins, unsigned_release)
        make_cases(tally, args, scratch, good, msi_name)
    finally:
        tsa.stop(authority)
    return tally.end()


if __name__ == "__main__":
    sys.exit(main())
