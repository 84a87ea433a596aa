#!/usr/bin/python3
"""A release that cannot be made says why and leaves the previous one alone.

    check_dist_failures.py SOURCE_DIR BUILD_DIR KEYS_DIR SCRATCH_DIR

Makes a release with build-support/dist.sh into SCRATCH_DIR/dist, then runs
dist.sh again once for each bad input (a missing certificate, a file that
is no certificate, the wrong password, a certificate that is not for code
signing, a missing wixl, a missing osslsigncode, a wixl that fails; for
SHA256SUMS.asc a missing key file or GnuPG home, a key that is not there,
a wrong passphrase and none). Each run must exit
non-zero with a message that names the fault, never show the password, and
leave SCRATCH_DIR/dist byte for byte and time for time as it was, with no
staging folder left beside it. KEYS_DIR is what make_test_keys.sh made.
"""
import os
import shutil
import sys

import checks
import release_maker

# (case, settings over the good ones, a text the message must hold); KEYS
# stands for the keys' folder, SCRATCH for the scratch folder.
CASES = [
    ("missing certificate", {"SIGN_PKCS12": "SCRATCH/nowhere.p12"}, "does not exist"),
    ("not a certificate", {"SIGN_PKCS12": "SCRATCH/not-a-certificate.p12"}, "or the wrong password"),
    ("wrong password", {"SIGN_PASSWORD_FILE": "SCRATCH/wrong-password.txt"}, "or the wrong password"),
    ("missing password file", {"SIGN_PASSWORD_FILE": "SCRATCH/nowhere.txt"}, "does not exist"),
    ("not for code signing", {"SIGN_PKCS12": "KEYS/no-codesigning.p12"}, "not for code signing: the certificate"),
    ("a chain without its intermediate", {"SIGN_PKCS12": "KEYS/leaf-only.p12"},
     "the issuer 'CN=deskpulse test intermediate' of 'CN=deskpulse test leaf-only'"),
    ("a chain without its root", {"SIGN_PKCS12": "KEYS/leaf-only.p12", "SIGN_CHAIN": "KEYS/intermediate.pem"},
     "the issuer 'CN=deskpulse test ca' of 'CN=deskpulse test intermediate'"),
    # timeout(1) would take 0 as no limit.
    ("a time limit of 0 s", {"SIGN_TIMESTAMP_TIMEOUT": "0"}, "SIGN_TIMESTAMP_TIMEOUT is not a whole number"),
    ("warning days that are no number", {"SIGN_EXPIRY_WARN_DAYS": "a month"},
     "SIGN_EXPIRY_WARN_DAYS is not a whole number"),
    ("missing wixl", {"WIXL": "SCRATCH/bin/wixl"}, "wixl not found"),
    ("missing osslsigncode", {"OSSLSIGNCODE": "SCRATCH/bin/osslsigncode"}, "osslsigncode not found"),
    # A wixl that fails once the executable is signed and the zip made.
    ("wixl fails", {"WIXL": "false"}, "wixl failed with status 1"),
    # The GnuPG key for SHA256SUMS.asc; FINGERPRINT stands for the test key's.
    ("missing GnuPG key file", {"GPG_KEY_ID": "FINGERPRINT", "GPG_KEY_FILE": "SCRATCH/nowhere.asc"},
     "does not exist"),
    ("missing GnuPG home", {"GPG_KEY_ID": "FINGERPRINT", "GPG_HOME": "SCRATCH/no-home"}, "does not exist"),
    ("no such GnuPG key", {"GPG_KEY_ID": "nobody@example.invalid", "GPG_KEY_FILE": "KEYS/gnupg-key.asc",
                           "GPG_PASSPHRASE_FILE": "KEYS/password.txt"}, "no key nobody@example.invalid"),
    ("wrong GnuPG passphrase", {"GPG_KEY_ID": "FINGERPRINT", "GPG_KEY_FILE": "KEYS/gnupg-key.asc",
                                "GPG_PASSPHRASE_FILE": "SCRATCH/wrong-password.txt"}, "a wrong passphrase"),
    ("no GnuPG passphrase", {"GPG_KEY_ID": "FINGERPRINT", "GPG_KEY_FILE": "KEYS/gnupg-key.asc"},
     "none given for a key that has one"),
]


def snapshot(folder):
    """Every entry under folder with its bytes, mode and modification time."""
    seen = {}
    for parent, dirs, files in os.walk(folder):
        for name in sorted(dirs + files):
            path = os.path.join(parent, name)
            info = os.lstat(path)
            data = None
            if os.path.isfile(path):
                with open(path, "rb") as content:
                    data = content.read()
            seen[os.path.relpath(path, folder)] = (info.st_mode, info.st_mtime_ns, data)
    return seen


def main():
    source_dir, build_dir, keys, scratch = sys.argv[1:5]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    dist = os.path.join(scratch, "dist")
    with open(os.path.join(keys, "password.txt")) as text:
        password = text.read().strip()
    with open(os.path.join(keys, "gnupg-fingerprint.txt")) as text:
        fingerprint = text.read().strip()
    with open(os.path.join(scratch, "wrong-password.txt"), "w") as text:
        text.write("not-the-password\n")
    with open(os.path.join(scratch, "not-a-certificate.p12"), "w") as text:
        text.write("plain text, not PKCS#12\n")

    why = release_maker.make(source_dir, build_dir, dist, {}, os.path.join(scratch, "dist.log"))
    if why:
        return checks.cannot_run(why)
    before = snapshot(dist)
    signed = {"SIGN_PKCS12": os.path.join(keys, "signer.p12"), "SIGN_PASSWORD_FILE": os.path.join(keys, "password.txt")}

    tally = checks.Tally()
    for case, settings, wanted in CASES:
        env = dict(signed)
        for name, value in settings.items():
            env[name] = value.replace("SCRATCH", scratch).replace("KEYS", keys).replace("FINGERPRINT", fingerprint)
        status, output = release_maker.run(source_dir, build_dir, dist, env,
                                           os.path.join(scratch, case.replace(" ", "-") + ".log"))
        expect_refusal(tally, case, status, output, wanted, password, dist, before)
    return tally.end()


def expect_refusal(tally, case, status, output, wanted, secret, dist, before):
    """Counts one refused release: a non-zero exit, a message that names
    the fault, the password or PIN (secret) never shown, the previous
    release in dist as before, and no staging folder left beside it."""
    problems = []
    if status == 0:
        problems.append("exit status wanted non-zero, got 0")
    if wanted not in output:
        problems.append("message wanted to hold %r" % wanted)
    if secret in output:
        problems.append("the password or PIN appears in the output")
    if snapshot(dist) != before:
        problems.append("the previous release was changed")
    left = [name for name in os.listdir(os.path.dirname(dist)) if name.startswith(".dist-staging")]
    if left:
        problems.append("staging folders left: %s" % left)
    message = output.strip().splitlines()[-1] if output.strip() else "no message"
    tally.expect(not problems, case, "a refusal that names %r, the previous release kept" % wanted,
                 "status %d, %s%s" % (status, message, "".join("\n     " + problem for problem in problems)))


if __name__ == "__main__":
    sys.exit(main())
