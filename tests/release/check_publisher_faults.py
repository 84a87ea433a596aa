#!/usr/bin/python3
"""The faults a publisher makes when signing, each refused or survived as
docs/release.md says, the previous release kept.

    check_publisher_faults.py --source SOURCE_DIR --build BUILD_DIR --keys KEYS_DIR --scratch DIR

KEYS_DIR is what make_test_keys.sh made. The check makes the certificates
the faults need from its CA and intermediate (an expired leaf, one not yet
valid, one that expires soon, an expired intermediate, an impostor
intermediate with the right subject and another key, a P-256 intermediate
that issues an RSA leaf), a SoftHSM2 token (make_test_token.sh) and
timestamping servers on 127.0.0.1 (tsa.py): the authority, one that takes
the request and never answers, one that answers HTTP 500 and one that
answers garbage.

One table, FAULTS: for each, dist.sh's status, the words its last line must
hold, and that the previous release in DIR/kept is unchanged with no
staging folder left beside it. A stalling server before the authority is
survived within the bound docs/release.md states, with the authority's
timestamp in both signatures; INT and TERM while a server stalls end
dist.sh at once. Then the cases that must sign: the P-256 intermediate
(verified), the commit's time before the certificate (the signing time is
the certificate's start, the same bytes twice), and a leaf that expires soon
(a warning, none with a SIGN_EXPIRY_WARN_DAYS below its days).

The publisher's check (check_release.py, what `make check-release` runs)
with the token's certificate pinned in a folder of the check's own, CA the
test's root and TSA_CA the authority's: the release the stalling server
survived passes, both timestamps verified; a release that dist.sh signed
through a stand-in osslsigncode that turns the digest into SHA-1 is refused
with its status, SHA-1 named for the exe and the MSI.
"""
import argparse
import datetime
import os
import shutil
import signal
import subprocess
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

import checks
import release_maker
import tsa
from check_dist_failures import expect_refusal, snapshot
from check_token_signing import make_token, token_settings, verify

DAY = datetime.timedelta(days=1)
# The test certificates' start, as make_test_keys.sh makes them.
KEYS_START = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)
# A commit time before every test certificate: 1998-07-09 16:00:00 UTC.
BEFORE_THE_KEYS = 900000000
# What osslsigncode verify prints as the signing time for KEYS_START.
KEYS_START_SIGNING_TIME = "Signing time: Jan 1 00:00:00 2000 GMT"
# Each server's time limit in the cases that stall; short, so that the
# check is quick, and long enough for a loopback answer under load.
TIMESTAMP_TIMEOUT_S = 5
# docs/release.md's bound of the signing step: per file, 120 s to sign and
# for each server its time limit, each run with 5 s more for it to end;
# two files.
SIGN_BOUND_PER_FILE_S = 120
KILL_AFTER_S = 5
FILES_SIGNED = 2
# A release takes a few seconds, under 30 with the stalling servers here;
# the limit ends one that hangs, in time for the other cases to run.
DIST_TIMEOUT_S = 60
# How soon dist.sh must end after INT or TERM: it stops what it runs at
# once, with no server's time limit to wait out.
SIGNAL_END_S = 10
# How long the stalling server may take to see the first request.
STALL_SEEN_S = 60
POLL_S = 0.05
# A leaf that expires this many days after the build, and the warning
# limits on either side of it.
SOON_DAYS = 10
WARN_BELOW_DAYS = 5
# One publisher's check of a release: a few osslsigncode runs and the
# manifests' check, a few seconds; the limit ends one that hangs.
CHECK_TIMEOUT_S = 120
RELEASE_URL = "https://downloads.example.com/deskpulse/%s"
# The statuses of release_status.py, written here from its table.
SAME, CODE_SIGNING = 0, 12
# osslsigncode with a sign's "-h sha256" turned into "-h sha1", the rest
# passed on as it is; a sign without that digest is refused, so that the
# fault is planted or the release is not made.
SHA1_STAND_IN = """#!/bin/sh
planted= previous=
for argument do
    shift
    if [ "$previous" = -h ] && [ "$argument" = sha256 ]; then
        argument=sha1 planted=1
    fi
    set -- "$@" "$argument"
    previous=$argument
done
if [ "$1" = sign ] && [ -z "$planted" ]; then
    echo "osslsigncode-sha1: no -h sha256 to turn into sha1" >&2
    exit 1
fi
exec osslsigncode "$@"
"""


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def load(keys, stem):
    with open(os.path.join(keys, stem + ".pem"), "rb") as text:
        certificate = x509.load_pem_x509_certificate(text.read())
    with open(os.path.join(keys, stem + ".key"), "rb") as text:
        key = serialization.load_pem_private_key(text.read(), None)
    return certificate, key


def issue(subject, key, issuer, issuer_key, start, end, ca):
    builder = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(issuer.subject)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(start).not_valid_after(end))
    if ca:
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True) \
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
    else:
        builder = builder.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True) \
            .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True) \
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def pem(path, *certificates):
    with open(path, "wb") as out:
        out.write(b"".join(certificate.public_bytes(serialization.Encoding.PEM) for certificate in certificates))
    return path


def p12(path, key, certificate, password_file):
    """A PKCS#12 file of the leaf and its key as openssl pkcs12 -export, and
    the tools a publisher exports from, write it: the certificate's bag marked
    with its key's id. (Debian 13's cryptography writes no such mark, and
    openssl then finds no certificate of the key in it.)"""
    parts = path + ".parts.pem"
    with open(parts, "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))
        out.write(certificate.public_bytes(serialization.Encoding.PEM))
    try:
        subprocess.run(["openssl", "pkcs12", "-export", "-in", parts, "-name", "signer", "-passout",
                        "file:" + password_file, "-out", path], check=True, capture_output=True,
                       stdin=subprocess.DEVNULL)
    finally:
        os.remove(parts)
    return path


def make_certificates(keys, folder, password_file):
    """The faults' certificates, each a PKCS#12 file with its leaf and key,
    and the SIGN_CHAIN files: by case."""
    os.makedirs(folder)
    now = datetime.datetime.now(datetime.timezone.utc)
    far = KEYS_START + 36500 * DAY
    root, root_key = load(keys, "ca")
    intermediate, intermediate_key = load(keys, "intermediate")
    made = {}

    def leaf(stem, start, end, issuer=intermediate, issuer_key=intermediate_key):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        certificate = issue("deskpulse test " + stem, key, issuer, issuer_key, start, end, False)
        made[stem] = p12(os.path.join(folder, stem + ".p12"), key, certificate, password_file)
        return certificate

    leaf("expired-leaf", KEYS_START, now - 2 * DAY)
    leaf("future-leaf", now + 10 * DAY, far)
    leaf("soon-leaf", KEYS_START, now + SOON_DAYS * DAY)
    # The intermediate's own key and subject, expired: leaf-only.p12's chain.
    expired = issue("deskpulse test intermediate", intermediate_key, root, root_key, KEYS_START, now - 2 * DAY, True)
    made["expired-intermediate-chain"] = pem(os.path.join(folder, "expired-intermediate-chain.pem"), expired, root)
    # The right subject, another key, issued by the real root.
    impostor_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    impostor = issue("deskpulse test intermediate", impostor_key, root, root_key, KEYS_START, far, True)
    made["impostor-chain"] = pem(os.path.join(folder, "impostor-chain.pem"), impostor, root)
    # An ECDSA intermediate (P-256) under the RSA root, issuing an RSA leaf.
    ec_key = ec.generate_private_key(ec.SECP256R1())
    ec_intermediate = issue("deskpulse test p256 intermediate", ec_key, root, root_key, KEYS_START, far, True)
    made["p256-chain"] = pem(os.path.join(folder, "p256-chain.pem"), ec_intermediate, root)
    leaf("p256-leaf", KEYS_START, far, ec_intermediate, ec_key)
    return made


def run_dist(source, tree, folder, settings, log_path, interrupt=None, stall=None):
    """dist.sh into folder with settings: its status, output and seconds.
    interrupt: a signal sent once the stalling server has taken a request;
    the seconds are then those from the signal to the end."""
    started = [time.monotonic()]

    def send_interrupt(process):
        deadline = time.monotonic() + STALL_SEEN_S
        while stall["connections"] == 0 and process.poll() is None and time.monotonic() < deadline:
            time.sleep(POLL_S)
        started[0] = time.monotonic()
        process.send_signal(interrupt)

    status, output = release_maker.run(source, tree, folder, settings, log_path, timeout_s=DIST_TIMEOUT_S,
                                       while_running=send_interrupt if interrupt is not None else None)
    return status, output, time.monotonic() - started[0]


def main():
    parser = argparse.ArgumentParser()
    for option in ("--source", "--build", "--keys", "--scratch"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    keys, scratch = os.path.abspath(args.keys), os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    made = make_certificates(keys, os.path.join(scratch, "certificates"), os.path.join(keys, "password.txt"))
    token = make_token(args.source, keys, os.path.join(scratch, "token"))
    authority = tsa.start(keys, os.path.join(scratch, "tsa"))
    faulty = {kind: tsa.start_faulty(kind) for kind in ("stall", "http-500", "garbage")}
    try:
        tally = checks.Tally()
        faults(tally, args, keys, scratch, made, token, authority, faulty)
        signed(tally, args, keys, scratch, made, token, authority, faulty)
    finally:
        tsa.stop(authority)
        for server in faulty.values():
            tsa.stop(server)
    return tally.end()


def p12_settings(keys, made, leaf, chain):
    return {"SIGN_PKCS12": made.get(leaf) or os.path.join(keys, leaf + ".p12"),
            "SIGN_PASSWORD_FILE": os.path.join(keys, "password.txt"),
            "SIGN_CHAIN": made.get(chain) or os.path.join(keys, chain + ".pem")}


def faults(tally, args, keys, scratch, made, token, authority, faulty):
    kept = os.path.join(scratch, "kept")

    def previous_release():
        """The release each case must leave alone, made anew after a case
        that replaced it, so that one fault shows in its own case alone."""
        why = release_maker.make(args.source, args.build, kept, p12_settings(keys, made, "signer", "intermediate-chain"),
                                 kept + ".log")
        if why:
            raise SystemExit(checks.cannot_run(why))
        return snapshot(kept)

    before = previous_release()

    def by_token(*servers):
        return dict(token_settings(token, keys, [faulty[server]["url"] if server in faulty else authority["url"]
                                                 for server in servers]),
                    SIGN_TIMESTAMP_TIMEOUT=str(TIMESTAMP_TIMEOUT_S))

    # (case, settings, a signal sent while the stalling server holds the
    # request, the status wanted, the words the last line must hold)
    table = [
        ("an expired leaf", p12_settings(keys, made, "expired-leaf", "intermediate-chain"), None, 1,
         ["expired: the certificate 'CN=deskpulse test expired-leaf'", "valid from 2000-01-01 00:00:00 UTC to "]),
        ("a leaf not yet valid", p12_settings(keys, made, "future-leaf", "intermediate-chain"), None, 1,
         ["not yet valid: the certificate 'CN=deskpulse test future-leaf'", "valid from "]),
        ("an expired intermediate", p12_settings(keys, made, "leaf-only", "expired-intermediate-chain"), None, 1,
         ["expired: the certificate 'CN=deskpulse test intermediate'", "valid from 2000-01-01 00:00:00 UTC to "]),
        ("an impostor intermediate with the right subject", p12_settings(keys, made, "leaf-only", "impostor-chain"),
         None, 1, ["chain incomplete", "the issuer 'CN=deskpulse test intermediate'"]),
        ("the wrong PIN", dict(by_token("authority"), SIGN_PIN_FILE=os.path.join(scratch, "wrong-pin.txt")), None, 1,
         ["signing deskpulse.exe failed: PIN incorrect"]),
        ("a server that answers HTTP 500", by_token("http-500"), None, 1,
         # OpenSSL 3.0 names the status (HTTP error 500), 3.5 the answer's
         # fault (HTTP error (missing content type)).
         ["timestamping deskpulse.exe failed", "HTTP error"]),
        ("a server that answers garbage", by_token("garbage"), None, 1,
         ["timestamping deskpulse.exe failed", "not a valid RFC 3161 answer"]),
        ("a server that stalls, alone", by_token("stall"), None, 1,
         ["timestamping deskpulse.exe failed", "timed out after %d s" % TIMESTAMP_TIMEOUT_S]),
        ("INT while a server stalls", dict(by_token("stall"), SIGN_TIMESTAMP_TIMEOUT="300"), signal.SIGINT, 130,
         ["interrupted"]),
        ("TERM while a server stalls", dict(by_token("stall"), SIGN_TIMESTAMP_TIMEOUT="300"), signal.SIGTERM, 143,
         ["stopped (TERM)"]),
    ]
    with open(os.path.join(scratch, "wrong-pin.txt"), "w") as text:
        text.write("not-the-pin\n")
    for case, settings, interrupt, wanted_status, words in table:
        faulty["stall"]["connections"] = 0
        status, output, seconds = run_dist(args.source, args.build, kept, settings,
                                           os.path.join(scratch, checks_slug(case) + ".log"), interrupt,
                                           faulty["stall"])
        last = output.strip().splitlines()[-1] if output.strip() else ""
        missing = [word for word in words if word not in last]
        tally.expect(status == wanted_status and not missing, case + ": the status and dist's last line",
                     "status %d, a line holding %s" % (wanted_status, words), "status %d: %s" % (status, last))
        expect_refusal(tally, case, status, output, words[0], token["pin"], kept, before)
        if snapshot(kept) != before:
            before = previous_release()
        if interrupt is not None:
            tally.expect(seconds < SIGNAL_END_S, case + ": ended at once",
                         "within %d s of the signal" % SIGNAL_END_S, "%.1f s" % seconds)


def signed(tally, args, keys, scratch, made, token, authority, faulty):
    """The cases that sign."""
    ca, tsa_ca = os.path.join(keys, "ca.pem"), os.path.join(keys, "tsa-ca.pem")
    with open(os.path.join(args.build, "CMakeCache.txt")) as cache:
        version = [line.split("=", 1)[1].strip() for line in cache if line.startswith("CMAKE_PROJECT_VERSION:")][0]
    # The address a published release's manifests name (the placeholder
    # dist.sh gives without it is refused by the publishing check).
    release_url = RELEASE_URL % version

    def release(label, settings):
        folder = os.path.join(scratch, checks_slug(label))
        status, output, seconds = run_dist(args.source, args.build, folder, settings, folder + ".log")
        tally.expect(status == 0, label + ": dist.sh", "status 0",
                     "status %d: %s" % (status, output.strip().splitlines()[-1:]))
        left = [entry for entry in os.listdir(scratch) if entry.startswith(".dist-staging")]
        tally.expect(not left, label + ": staging folders left", "none", left or "none")
        return folder, output, seconds

    def verified(label, folder, wanted_lines):
        if not os.path.isdir(folder):
            tally.expect(False, label + ": the release to verify", folder, "none made")
            return
        for name in sorted(os.listdir(folder)):
            if name.endswith(".msi") or name.endswith(".zip"):
                path = os.path.join(folder, name)
                if name.endswith(".zip"):
                    subprocess.run([sys.executable, "-m", "zipfile", "-e", path, folder + "-unpacked"], check=True)
                    path = os.path.join(folder + "-unpacked", "deskpulse.exe")
                status, text = verify(path, ca, tsa_ca, path + ".verify.log")
                lines = [" ".join(line.split()) for line in text.splitlines()]
                missing = [line for line in wanted_lines if line not in lines]
                tally.expect(status == 0 and not missing, "%s: osslsigncode verify of %s" % (label, name),
                             "status 0 and %s" % wanted_lines, "status %d, lacking %s" % (status, missing))

    # A stalling server, then the authority: both files timestamped by the
    # authority, each after the stalling server's time limit.
    settings = dict(token_settings(token, keys, [faulty["stall"]["url"], authority["url"]]),
                    SIGN_TIMESTAMP_TIMEOUT=str(TIMESTAMP_TIMEOUT_S), RELEASE_URL=release_url)
    before = len(authority["requests"])
    folder, output, seconds = release("a stalling server then a good one", settings)
    bound = FILES_SIGNED * (SIGN_BOUND_PER_FILE_S + KILL_AFTER_S + 2 * (TIMESTAMP_TIMEOUT_S + KILL_AFTER_S))
    tally.expect(FILES_SIGNED * TIMESTAMP_TIMEOUT_S <= seconds < bound,
                 "a stalling server then a good one: seconds", "at least %d (a wait per file) and below the "
                 "bound, %d" % (FILES_SIGNED * TIMESTAMP_TIMEOUT_S, bound), "%.1f" % seconds)
    named = [line for line in output.splitlines() if line.startswith("dist: timestamp of")]
    wanted_named = ["dist: timestamp of %s from %s: %s" % (what, url, result)
                    for what in ("deskpulse.exe", "deskpulse-VERSION-win32.msi")
                    for url, result in ((faulty["stall"]["url"], "timed out after %d s" % TIMESTAMP_TIMEOUT_S),
                                        (authority["url"], "ok"))]
    tally.equal("a stalling server then a good one: each attempt named",
                [line.replace("VERSION", version) for line in wanted_named], named)
    tally.equal("a stalling server then a good one: the authority's answers", [0, 0], authority["requests"][before:])
    verified("a stalling server then a good one", folder, ["Timestamp Server Signature verification: ok",
                                                           "Signature verification: ok"])

    # The publisher's check of that release, as `make check-release CA=
    # TSA_CA=` runs it, with the token's certificate pinned: it passes, each
    # signature's timestamp verified against the authority's root.
    pins = os.path.join(scratch, "pinned-token")
    os.makedirs(pins)
    shutil.copyfile(token["certificate"], os.path.join(pins, "token-signer.pem"))
    zip_name, msi_name = "deskpulse-%s-win32.zip" % version, "deskpulse-%s-win32.msi" % version
    labels = [msi_name, "deskpulse.exe (in %s)" % zip_name]
    status, output = check_release(args.source, folder, pins, ca, tsa_ca, folder + ".check-release.log")
    stamped = sorted(label for label in labels for line in output.splitlines()
                     if line.startswith("ok   %s: signed by the pinned token-signer.pem" % label)
                     and line.endswith("timestamp verified against %s" % tsa_ca))
    tally.expect(status == SAME and stamped == sorted(labels) and "may be published" in output,
                 "a stalling server then a good one: check_release.py with CA and TSA_CA",
                 "status 0, the timestamps of %s verified" % labels,
                 "status %d, the timestamps of %s verified (see %s)" % (status, stamped, folder + ".check-release.log"))

    # A SHA-1 digest planted in the signing step: dist.sh signs, and the
    # publisher's check refuses both files, naming the digest.
    stand_in = os.path.join(scratch, "bin", "osslsigncode-sha1")
    os.makedirs(os.path.dirname(stand_in), exist_ok=True)
    with open(stand_in, "w") as out:
        out.write(SHA1_STAND_IN)
    os.chmod(stand_in, 0o755)
    settings = dict(token_settings(token, keys, [authority["url"]]), OSSLSIGNCODE=stand_in,
                    OSSLSIGNCODE_OF_RECORD="osslsigncode",
                    RELEASE_URL=release_url)
    folder, _, _ = release("a SHA-1 digest planted in the signing step", settings)
    status, output = check_release(args.source, folder, pins, ca, tsa_ca, folder + ".check-release.log")
    refused = sorted(label for label in labels for line in output.splitlines()
                     if line.startswith("FAIL %s: signed with a SHA-1 digest" % label))
    last = output.strip().splitlines()[-1:] or ["no output"]
    tally.expect(status == CODE_SIGNING and refused == sorted(labels) and "SHA-1" in last[0],
                 "a SHA-1 digest planted in the signing step: check_release.py",
                 "status %d, %s refused for SHA-1, named in its last line" % (CODE_SIGNING, labels),
                 "status %d, %s refused for SHA-1: %s" % (status, refused, last[0]))

    # An ECDSA intermediate issuing the leaf.
    folder, _, _ = release("a P-256 intermediate", p12_settings(keys, made, "p256-leaf", "p256-chain"))
    verified("a P-256 intermediate", folder, ["Signature verification: ok"])

    # The commit's time before the certificate: signed at its start, twice
    # the same bytes.
    sums = []
    for number in (1, 2):
        folder, output, _ = release("a commit before the certificate %d" % number,
                                    dict(p12_settings(keys, made, "signer", "intermediate-chain"),
                                         SOURCE_DATE_EPOCH=str(BEFORE_THE_KEYS)))
        sums_path = os.path.join(folder, "SHA256SUMS")
        if os.path.exists(sums_path):
            with open(sums_path) as text:
                sums.append(text.read())
    verified("a commit before the certificate", folder, [KEYS_START_SIGNING_TIME, "Signature verification: ok"])
    same = len(sums) == 2 and sums[0] == sums[1]
    tally.expect(same, "a commit before the certificate: two releases' SHA256SUMS", "the same",
                 "the same" if same else "different, or not made")

    # A leaf that expires soon: a warning, and none below its days.
    soon = p12_settings(keys, made, "soon-leaf", "intermediate-chain")
    for label, settings, warned in (("a leaf that expires soon", soon, True),
                                    ("a leaf that expires soon, SIGN_EXPIRY_WARN_DAYS=%d" % WARN_BELOW_DAYS,
                                     dict(soon, SIGN_EXPIRY_WARN_DAYS=str(WARN_BELOW_DAYS)), False)):
        _, output, _ = release(label, settings)
        lines = [line for line in output.splitlines() if "warning: the certificate 'CN=deskpulse test soon-leaf'"
                 in line and "within 30 days" in line]
        tally.expect(bool(lines) == warned, label + ": the warning", "one within 30 days" if warned else "none",
                     lines or "none")


def check_release(source, folder, pins, ca, tsa_ca, log_path):
    """The publisher's check (what `make check-release` runs) on folder,
    with the certificates of pins: its status and output."""
    script = os.path.join(source, "build-support", "release", "check_release.py")
    with open(log_path, "w+") as log:
        status = subprocess.run([sys.executable, script, "--pinned", pins, "--ca", ca, "--tsa-ca", tsa_ca, "--",
                                 folder], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                timeout=CHECK_TIMEOUT_S).returncode
        log.seek(0)
        return status, log.read()


def checks_slug(label):
    return "".join(c if c.isalnum() else "-" for c in label)


if __name__ == "__main__":
    sys.exit(main())
