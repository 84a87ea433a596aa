#!/usr/bin/python3
"""The release signed with a key that never leaves its token, timestamped.

    check_token_signing.py --source SOURCE_DIR --build BUILD_DIR --keys KEYS_DIR
                           --scratch DIR --trust-check TRUST_CHECK.EXE
    check_token_signing.py --source SOURCE_DIR --build BUILD_DIR --keys KEYS_DIR --make-signed DIR

KEYS_DIR is what make_test_keys.sh made. The check makes a SoftHSM2 token
with a key generated inside it and its certificate issued by the test's
intermediate CA (make_test_token.sh), and starts a
timestamping authority on 127.0.0.1 (tsa.py); SIGN_TIMESTAMP_URL names a
port where nothing answers first and the authority second. Then it makes
the release with build-support/dist.sh through a stand-in osslsigncode that
records its arguments, and, while dist.sh runs, reads every process's
command line and looks for key files. It wants:

  - the exe and the MSI verify with osslsigncode against the test's CA,
    and their timestamps against the authority's CA (not against another
    CA); both are SHA-256 signatures, and each carries the whole chain:
    the token's certificate, the intermediate and the root;
  - Wine's WinVerifyTrust gives 0 for the exe, and the MSI installs in
    the tree's Wine prefix (the signed program, byte for byte) and is
    removed again;
  - the PIN on no command line (osslsigncode's arguments or any process's)
    and in none of dist.sh's output; osslsigncode reads it with -readpass;
  - no key file made while dist.sh runs, and no file outside the token
    that holds the token's key;
  - each file signed, then timestamped by one server at a time (the dead
    one, then the authority), each in an osslsigncode run of its own;
  - the authority asked once for each signature, after the dead server;
  - no line about a missing timestamp; with a PKCS#12 file that holds the
    leaf alone and SIGN_CHAIN beside it, exactly one such line, and the
    chain whole in the signature.

And each bad input refused, the previous release kept as it was: the
token's certificate without the intermediate (the message names it), a
chain without its root (names the root), the wrong PIN, a timestamping
server that is down, a key that is no PKCS#11 URI, a PKCS#12 file and a
token at once.

--make-signed makes the token-signed, timestamped release alone, with its
deskpulse.exe beside it, for the runs of the signed program.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.serialization import pkcs12

import checks
import release_maker
import tsa
from check_dist_failures import expect_refusal, snapshot
from check_signatures import trust, TRUST_NAMES, TRUST_OK, unpack, WINE_TIMEOUT
from harness import windows_path

MODULE = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN_KEY = "pkcs11:token=deskpulse-test;object=signer;type=private"
TOKEN_CERT = "pkcs11:token=deskpulse-test;object=signer;type=cert"
NO_TIMESTAMP = "signed without a timestamp"
# A release takes a few seconds; the limit ends one that hangs, under load.
DIST_TIMEOUT = 180  # s
# How often the running processes' command lines are read, and how often the
# trees are searched for key files, while dist.sh runs.
PROC_POLL = 0.01  # s
SCAN_POLL = 0.5  # s
# A key file is a few kilobytes; larger files are not read when searching.
MAX_KEY_FILE = 64 * 1024  # bytes
KEY_SUFFIXES = (".p12", ".pfx", ".key", ".pk8")
# The certificates each signature must carry, by their subjects.
TOKEN_CHAIN = ["CN=deskpulse test token signer", "CN=deskpulse test intermediate", "CN=deskpulse test ca"]
LEAF_ONLY_CHAIN = ["CN=deskpulse test leaf-only", "CN=deskpulse test intermediate", "CN=deskpulse test ca"]

WRAPPER = """#!/bin/sh
# Records osslsigncode's arguments, one a line, then runs it.
{{ printf '%s\\n' "$@"; echo --end--; }} >>'{log}'
exec osslsigncode "$@"
"""


def make_token(source, keys, folder):
    subprocess.run(["sh", os.path.join(source, "tests", "release", "make_test_token.sh"), folder, keys], check=True)
    with open(os.path.join(folder, "pin.txt")) as text:
        pin = text.read().strip()
    return {"folder": folder, "store": os.path.join(folder, "tokens"), "pin": pin,
            "conf": os.path.join(folder, "softhsm2.conf"), "pin_file": os.path.join(folder, "pin.txt"),
            "certificate": os.path.join(folder, "signer.pem")}


def token_settings(token, keys, servers):
    settings = {"SOFTHSM2_CONF": token["conf"], "SIGN_PKCS11_MODULE": MODULE, "SIGN_PKCS11_KEY": TOKEN_KEY,
                "SIGN_PKCS11_CERT": TOKEN_CERT, "SIGN_PIN_FILE": token["pin_file"],
                "SIGN_CHAIN": os.path.join(keys, "intermediate-chain.pem")}
    if servers:
        settings["SIGN_TIMESTAMP_URL"] = " ".join(servers)
    return settings


def key_file(path):
    """Whether the file holds a private key: PEM, DER or PKCS#12."""
    try:
        if os.path.getsize(path) > MAX_KEY_FILE or os.path.islink(path):
            return False
        with open(path, "rb") as content:
            data = content.read()
    except OSError:
        return False
    if b"PRIVATE KEY-----" in data or path.endswith(KEY_SUFFIXES):
        return True
    try:
        serialization.load_der_private_key(data, None)
    except TypeError:  # an encrypted key
        return True
    except ValueError:
        return False
    return True


def files_under(roots, skip):
    for root in roots:
        for parent, dirs, files in os.walk(root):
            dirs[:] = [name for name in dirs if os.path.join(parent, name) not in skip]
            for name in files:
                yield os.path.join(parent, name)


def new_key_files(roots, skip, since_ns, own, token_key):
    """The key files made after since_ns: any under own, the folder that
    dist.sh's staging and release are in, and any under roots that holds
    the token's key (other checks may make keys of their own meanwhile).
    token_key: (its public numbers, the test keys' password)."""
    found = []
    for path in files_under(roots, skip):
        try:
            if os.lstat(path).st_mtime_ns < since_ns:
                continue
        except OSError:
            continue
        if key_file(path) and (path.startswith(own + os.sep) or holds_key(path, *token_key)):
            found.append(path)
    return found


def holds_key(path, public_numbers, password):
    """Whether a key file holds the key whose public numbers are given. The
    checks beside this one make and remove files under the same trees (the
    rebuild check's scratch clones): one gone meanwhile holds nothing."""
    try:
        with open(path, "rb") as content:
            data = content.read()
    except OSError:
        return False
    keys = []
    for loader in (serialization.load_pem_private_key, serialization.load_der_private_key):
        try:
            keys.append(loader(data, None))
        except (TypeError, ValueError):
            pass
    try:
        keys.append(pkcs12.load_key_and_certificates(data, password)[0])
    except ValueError:
        pass
    return any(key is not None and key.public_key().public_numbers() == public_numbers for key in keys)


def command_lines():
    """Every process's command line, by pid."""
    seen = {}
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as text:
                    seen[pid] = text.read().replace(b"\0", b" ")
            except OSError:
                pass
    return seen


def watched_dist(source, tree, folder, settings, log_path, pin, roots, skip, own, token_key):
    """Runs dist.sh; meanwhile reads every command line for the PIN and
    searches roots for key files made after the start (new_key_files).
    Gives the status, the output, the command lines that held the PIN and
    the key files."""
    started = time.time_ns()
    pinned, keys = set(), set()

    def watch(process):
        deadline = time.monotonic() + DIST_TIMEOUT
        next_scan = 0.0
        while process.poll() is None and time.monotonic() < deadline:
            pinned.update(line for line in command_lines().values() if pin.encode() in line)
            if time.monotonic() >= next_scan:
                keys.update(new_key_files(roots, skip, started, own, token_key))
                next_scan = time.monotonic() + SCAN_POLL
            time.sleep(PROC_POLL)

    status, output = release_maker.run(source, tree, folder, settings, log_path, timeout_s=DIST_TIMEOUT,
                                       while_running=watch)
    return status, output, sorted(pinned), sorted(keys)


def verify(path, ca, tsa_ca, log):
    with open(log, "w+") as out:
        status = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", tsa_ca, "-in", path],
                                stdout=out, stderr=subprocess.STDOUT).returncode
        out.seek(0)
        return status, out.read()


def carried_certificates(path, scratch):
    """The subjects of the certificates a signature carries."""
    signature = os.path.join(scratch, os.path.basename(path) + ".p7")
    if os.path.exists(signature):
        os.remove(signature)
    subprocess.run(["osslsigncode", "extract-signature", "-pem", "-in", path, "-out", signature],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    printed = subprocess.run(["openssl", "pkcs7", "-in", signature, "-print_certs", "-noout"], capture_output=True,
                             text=True, check=True).stdout
    return [line.split("=", 1)[1].strip().replace("CN = ", "CN=") for line in printed.splitlines()
            if line.startswith("subject=")]


def osslsigncode_runs(log_path):
    """Each recorded osslsigncode run's arguments."""
    if not os.path.exists(log_path):
        return []
    with open(log_path) as text:
        lines = text.read().splitlines()
    runs, current = [], []
    for line in lines:
        if line == "--end--":
            runs.append(current)
            current = []
        else:
            current.append(line)
    return runs


def option_values(arguments, option):
    return [arguments[i + 1] for i, value in enumerate(arguments[:-1]) if value == option]


def check_good_release(tally, label, folder, output, keys, scratch, chain, servers, live):
    """The release's signatures: verified, timestamped when servers were
    given, SHA-256, with the whole chain."""
    exe, msi = unpack(folder)
    no_timestamp = [line for line in output.splitlines() if NO_TIMESTAMP in line]
    tally.expect(len(no_timestamp) == (0 if servers else 1), label + ": lines about a missing timestamp",
                 "none" if servers else "exactly one", no_timestamp or "none")
    for kind, path in (("exe", exe), ("MSI", msi)):
        status, text = verify(path, os.path.join(keys, "ca.pem"), os.path.join(keys, "tsa-ca.pem"),
                              os.path.join(scratch, "verify-%s-%s.log" % (checks_slug(label), kind)))
        # The lines as words, for the exe's and the MSI's spacing differ.
        lines = [" ".join(line.split()) for line in text.splitlines()]
        found = [line for line in lines if "verification:" in line or line.startswith("Message digest algorithm")
                 or line == "Timestamp is not available"]
        wanted = ["Message digest algorithm : SHA256",
                  "Timestamp Server Signature verification: ok" if servers else "Timestamp is not available",
                  "Signature verification: ok"]
        missing = [line for line in wanted if line not in found]
        tally.expect(status == 0 and not missing, "%s: osslsigncode verify of the %s" % (label, kind),
                     "status 0 and " + "; ".join(wanted), "status %d, %s" % (status, "; ".join(found)))
        if servers:
            status, text = verify(path, os.path.join(keys, "ca.pem"), os.path.join(keys, "other-ca.pem"),
                                  os.path.join(scratch, "verify-%s-%s-other.log" % (checks_slug(label), kind)))
            refused = "Timestamp Server Signature verification: failed" in text
            tally.expect(refused, "%s: the %s's timestamp against another CA" % (label, kind),
                         "Timestamp Server Signature verification: failed",
                         [line.strip() for line in text.splitlines() if "Timestamp Server" in line] or "no such line")
        # A signature's certificates are a set, kept in DER order.
        carried = carried_certificates(path, scratch)
        tally.equal("%s: the certificates the %s's signature carries" % (label, kind), sorted(chain), sorted(carried))
    if live is not None:
        tally.equal(label + ": what the timestamping authority answered (openssl's status per request)", [0, 0],
                    live["requests"])
    return exe, msi


def checks_slug(label):
    return "".join(c if c.isalnum() else "-" for c in label)


def install(tally, scratch, exe, msi):
    """The signed MSI installed in the tree's Wine prefix and removed again:
    the installed program is the signed one, byte for byte."""
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    drive = os.path.join(env["WINEPREFIX"], "drive_c")
    installed = [os.path.join(drive, folder, "deskpulse", "deskpulse.exe")
                 for folder in ("Program Files", "Program Files (x86)")]
    steps = [("/i", windows_path(msi), "/qn", "/norestart"), ("/x", windows_path(msi), "/qn", "/norestart")]
    for number, arguments in enumerate(steps):
        with open(os.path.join(scratch, "msiexec-%d.log" % number), "w") as log:
            status = subprocess.run(["wine", "msiexec"] + list(arguments), stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, env=env, timeout=WINE_TIMEOUT).returncode
        tally.expect(status == 0, "msiexec %s of the token-signed MSI" % arguments[0], "status 0", "status %d" % status)
        if number == 0:
            with open(exe, "rb") as signed:
                wanted = signed.read()
            found = [path for path in installed if os.path.exists(path)]
            same = False
            if len(found) == 1:
                with open(found[0], "rb") as copy:
                    same = copy.read() == wanted
            tally.expect(same, "the installed program", "the signed deskpulse.exe, byte for byte",
                         "the same" if same else (found or "no deskpulse.exe installed"))
    left = [path for path in installed if os.path.exists(path)]
    tally.expect(not left, "after msiexec /x", "no deskpulse.exe left", left or "none left")


def make_signed(args):
    """The token-signed, timestamped release alone."""
    folder = os.path.abspath(args.make_signed)
    work = folder + ".work"
    for path in (folder, work):
        shutil.rmtree(path, ignore_errors=True)
    token = make_token(args.source, args.keys, os.path.join(work, "token"))
    authority = tsa.start(args.keys, os.path.join(work, "tsa"))
    try:
        why = release_maker.make(args.source, args.build, folder, token_settings(token, args.keys, [authority["url"]]),
                                 folder + ".log")
    finally:
        tsa.stop(authority)
    if why:
        return checks.cannot_run(why)
    exe, _ = unpack(folder)
    tally = checks.Tally()
    status, text = verify(exe, os.path.join(args.keys, "ca.pem"), os.path.join(args.keys, "tsa-ca.pem"),
                          folder + "-verify.log")
    lines = [" ".join(line.split()) for line in text.splitlines()]
    wanted = ["Timestamp Server Signature verification: ok", "Signature verification: ok"]
    tally.expect(status == 0 and all(line in lines for line in wanted),
                 "osslsigncode verify of the signed release's %s" % exe, "status 0 and " + "; ".join(wanted),
                 "status %d, %s" % (status, "; ".join(line for line in lines if "verification:" in line)))
    return tally.end()


def main():
    parser = argparse.ArgumentParser()
    for option in ("--source", "--build", "--keys"):
        parser.add_argument(option, required=True)
    parser.add_argument("--scratch")
    parser.add_argument("--trust-check")
    parser.add_argument("--make-signed", metavar="DIR")
    args = parser.parse_args()
    args.keys = os.path.abspath(args.keys)
    if args.make_signed:
        return make_signed(args)
    scratch = os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(os.path.join(scratch, "bin"))
    tally = checks.Tally()

    token = make_token(args.source, args.keys, os.path.join(scratch, "token"))
    with open(token["certificate"], "rb") as text:
        token_public = x509.load_pem_x509_certificate(text.read()).public_key().public_numbers()
    with open(os.path.join(args.keys, "password.txt"), "rb") as text:
        password = text.read().strip()
    roots = sorted({os.path.abspath(args.source), os.path.abspath(args.build), scratch})
    # The token's own store is where the key lives.
    skip = {token["store"]}
    holding = [path for path in files_under(roots, skip) if key_file(path) and holds_key(path, token_public, password)]
    tally.expect(not holding, "files outside the token that hold its key, before the release", "none",
                 holding or "none")

    args_log = os.path.join(scratch, "osslsigncode-args.txt")
    wrapper = os.path.join(scratch, "bin", "osslsigncode")
    with open(wrapper, "w") as out:
        out.write(WRAPPER.format(log=args_log))
    os.chmod(wrapper, 0o755)

    authority = tsa.start(args.keys, os.path.join(scratch, "tsa"))
    dead, held = tsa.closed_url()
    try:
        servers = [dead, authority["url"]]
        folder = os.path.join(scratch, "token-signed")
        log = os.path.join(scratch, "token-signed.log")
        status, output, pinned, made_keys = watched_dist(args.source, args.build, folder,
                                                         dict(token_settings(token, args.keys, servers),
                                                              OSSLSIGNCODE=wrapper),
                                                         log, token["pin"], roots, skip, scratch,
                                                         (token_public, password))
        tally.expect(status == 0, "the token-signed release", "status 0",
                     "status 0: %s" % output.strip().splitlines()[-1:] if status == 0
                     else release_maker.failure(status, output, log))
        tally.expect(token["pin"] not in output, "the PIN in dist.sh's output", "absent",
                     "absent" if token["pin"] not in output else "printed")
        tally.expect(not pinned, "command lines that held the PIN while dist.sh ran", "none", pinned or "none")
        tally.expect(not made_keys, "key files made while dist.sh ran", "none", made_keys or "none")
        holding = [path for path in files_under(roots, skip)
                   if key_file(path) and holds_key(path, token_public, password)]
        tally.expect(not holding, "files outside the token that hold its key, after the release", "none",
                     holding or "none")
        if status != 0:
            # What follows reads the release, and makes others like it.
            return tally.end()
        runs = osslsigncode_runs(args_log)
        # Each file is signed, then timestamped by one server at a time, in order.
        tally.equal("osslsigncode's commands and servers, in order",
                    [["sign", []]] + [["add", [server]] for server in servers] + [["sign", []]] +
                    [["add", [server]] for server in servers],
                    [[arguments[0] if arguments else None, option_values(arguments, "-ts")] for arguments in runs])
        for number, arguments in enumerate(runs):
            what = "osslsigncode run %d" % (number + 1)
            if arguments[:1] == ["sign"]:
                tally.equal(what + ": -h", ["sha256"], option_values(arguments, "-h"))
                tally.equal(what + ": -readpass", [token["pin_file"]], option_values(arguments, "-readpass"))
                tally.equal(what + ": -key", [TOKEN_KEY], option_values(arguments, "-key"))
            tally.equal(what + ": -pass", [], option_values(arguments, "-pass"))
            tally.expect(not any(token["pin"] in value for value in arguments), what + ": the PIN in its arguments",
                         "absent", "absent" if not any(token["pin"] in value for value in arguments) else "present")
        exe, msi = check_good_release(tally, "token-signed", folder, output, args.keys, scratch, TOKEN_CHAIN,
                                      servers, authority)
        result, chain = trust(args.trust_check, exe, scratch, "token-signed")
        tally.expect(result == TRUST_OK, "WinVerifyTrust, the token-signed exe", TRUST_NAMES[TRUST_OK],
                     TRUST_NAMES.get(result, "0x%08x" % result if result is not None else "no result"))
        install(tally, scratch, exe, msi)

        # A PKCS#12 file with the leaf alone, completed by SIGN_CHAIN; no server.
        folder = os.path.join(scratch, "leaf-only")
        log = os.path.join(scratch, "leaf-only.log")
        status, output = release_maker.run(args.source, args.build, folder, {
            "SIGN_PKCS12": os.path.join(args.keys, "leaf-only.p12"),
            "SIGN_PASSWORD_FILE": os.path.join(args.keys, "password.txt"),
            "SIGN_CHAIN": os.path.join(args.keys, "intermediate-chain.pem")}, log)
        tally.expect(status == 0, "leaf-only PKCS#12 with SIGN_CHAIN", "status 0",
                     "status 0: %s" % output.strip().splitlines()[-1:] if status == 0
                     else release_maker.failure(status, output, log))
        if status == 0:
            check_good_release(tally, "leaf-only PKCS#12 with SIGN_CHAIN", folder, output, args.keys, scratch,
                               LEAF_ONLY_CHAIN, [], None)

        refusals(tally, args, scratch, token, authority, dead)
    finally:
        tsa.stop(authority)
        held.close()
    return tally.end()


def refusals(tally, args, scratch, token, authority, dead):
    """Each bad input: a non-zero exit, a message that names the fault, the
    PIN never shown, and the previous release kept as it was."""
    dist = os.path.join(scratch, "kept")
    good = token_settings(token, args.keys, [authority["url"]])
    why = release_maker.make(args.source, args.build, dist, good, dist + ".log")
    if why:
        tally.fail("the release each refusal must keep", "made", why)
        return
    before = snapshot(dist)
    wrong_pin = os.path.join(scratch, "wrong-pin.txt")
    with open(wrong_pin, "w") as text:
        text.write("not-the-pin\n")
    without_root = os.path.join(args.keys, "intermediate.pem")
    cases = [
        # (case, settings over the good ones (None: left out), a text the message must hold)
        ("the token's certificate without its intermediate", {"SIGN_CHAIN": None},
         "the issuer 'CN=deskpulse test intermediate' of 'CN=deskpulse test token signer'"),
        ("a chain without its root", {"SIGN_CHAIN": without_root},
         "the issuer 'CN=deskpulse test ca' of 'CN=deskpulse test intermediate'"),
        ("the wrong PIN", {"SIGN_PIN_FILE": wrong_pin}, "signing deskpulse.exe failed: PIN incorrect"),
        ("a timestamping server that is down", {"SIGN_TIMESTAMP_URL": dead},
         "timestamping deskpulse.exe failed: no server gave a timestamp (connection refused)"),
        ("a key that is no PKCS#11 URI", {"SIGN_PKCS11_KEY": os.path.join(scratch, "signer.key")},
         "SIGN_PKCS11_KEY is not a PKCS#11 URI"),
        ("a PKCS#12 file and a token at once", {"SIGN_PKCS12": os.path.join(args.keys, "signer.p12"),
                                                "SIGN_PASSWORD_FILE": os.path.join(args.keys, "password.txt")},
         "SIGN_PKCS12 and SIGN_PKCS11_MODULE are both given"),
        ("no PIN file", {"SIGN_PIN_FILE": None}, "SIGN_PIN_FILE is not given"),
    ]
    for case, changes, wanted in cases:
        settings = dict(good)
        for name, value in changes.items():
            if value is None:
                settings.pop(name, None)
            else:
                settings[name] = value
        status, output = release_maker.run(args.source, args.build, dist, settings,
                                           os.path.join(scratch, checks_slug(case) + ".log"))
        expect_refusal(tally, case, status, output, wanted, token["pin"], dist, before)


if __name__ == "__main__":
    sys.exit(main())
